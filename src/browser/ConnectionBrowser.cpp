#include "browser/ConnectionBrowser.h"

#include "browser/BrowserDelegate.h"
#include "browser/BrowserModel.h"
#include "browser/ConnectionDialog.h"
#include "browser/Icons.h"
#include "catalog/Monitoring.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScopedValueRollback>
#include <QStringList>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <utility>

namespace tellmora {

namespace {

using config::PasswordMode;
using config::PasswordStore;
using Secret = PasswordStore::Secret;
using Auth = config::SshTunnelSettings::Auth;
using NodeType = BrowserModel::NodeType;

// Either SSH secret names the profile's one SSH entry when it is removed, whatever login it answers.
constexpr Secret sshEntry = Secret::SshPassword;

// Profile names, server messages and paths must read as the literal text in
// every label of a dialog, never as markup.
void showLabelsAsPlainText(QWidget *dialog)
{
    const QList<QLabel *> labels = dialog->findChildren<QLabel *>();
    for (QLabel *label : labels)
        label->setTextFormat(Qt::PlainText);
}

QMessageBox *messageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                        QMessageBox::StandardButtons buttons, QWidget *parent)
{
    auto *box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    return box;
}

bool isLive(const Session *session)
{
    return session
        && (session->state() == Session::Connecting || session->state() == Session::Connected);
}

bool isConnected(const Session *session)
{
    return session && session->state() == Session::Connected;
}

} // namespace

ConnectionBrowser::ConnectionBrowser(QSettings &settings, bool useKeychain, QWidget *parent)
    : QWidget(parent)
    , settings(settings)
    , profileStore(settings)
    , passwordStore(new config::PasswordStore(settings, useKeychain, this))
    , model(new BrowserModel(this))
    , view(new QTreeView(this))
{
    model->setProfiles(profileStore.load());

    view->setModel(model);
    view->setItemDelegate(new BrowserDelegate(view));
    view->setHeaderHidden(true);
    view->setUniformRowHeights(true);
    view->setExpandsOnDoubleClick(false);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(view, &QTreeView::customContextMenuRequested, this, &ConnectionBrowser::showContextMenu);
    connect(view, &QTreeView::activated, this, &ConnectionBrowser::onActivated);

    createActions();
    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ConnectionBrowser::updateActions);

    auto *toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(16, 16));
    toolBar->addAction(newAction);
    toolBar->addAction(editAction);
    toolBar->addSeparator();
    toolBar->addAction(connectAction);
    toolBar->addAction(reconnectAction);
    toolBar->addAction(disconnectAction);
    toolBar->addAction(refreshAction);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(view);

    updateActions();
}

// The sessions go with the browser as its children; their last state changes
// must not reach a browser that is half destroyed.
ConnectionBrowser::~ConnectionBrowser()
{
    for (const auto &[id, session] : sessions)
        QObject::disconnect(session, nullptr, this, nullptr);
}

// ---------------------------------------------------------------- actions

void ConnectionBrowser::createActions()
{
    auto make = [this](const QIcon &icon, const QString &text) {
        auto *action = new QAction(icon, text, this);
        addAction(action);
        return action;
    };
    // Desktops without a freedesktop icon theme (macOS, bare X servers) would
    // show the commands as bare text, which overflows the panel's tool bar.
    newAction = make(Icons::themed(QStringLiteral("list-add"), QStyle::SP_FileDialogNewFolder), tr("&New Connection…"));
    editAction = make(Icons::themed(QStringLiteral("document-edit"), QStyle::SP_FileDialogDetailedView),
                      tr("&Edit Connection…"));
    duplicateAction = make(Icons::themed(QStringLiteral("edit-copy")), tr("D&uplicate Connection"));
    deleteAction = make(Icons::themed(QStringLiteral("edit-delete"), QStyle::SP_TrashIcon), tr("&Delete Connection"));
    deleteAction->setShortcut(QKeySequence::Delete);
    deleteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connectAction = make(Icons::themed(QStringLiteral("network-connect"), QStyle::SP_DriveNetIcon), tr("&Connect"));
    disconnectAction = make(Icons::themed(QStringLiteral("network-disconnect")), tr("Dis&connect"));
    reconnectAction = make(QIcon(), tr("Reco&nnect"));
    reconnectAction->setToolTip(
        tr("Close the connection and open it again, e.g. when the network left it hanging"));
    disconnectAction->setIcon(Icons::disconnect());
    reconnectAction->setIcon(Icons::reconnect());
    refreshAction = make(Icons::themed(QStringLiteral("view-refresh"), QStyle::SP_BrowserReload), tr("&Refresh"));
    refreshAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_R)});
    refreshAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    openEditorAction = make(Icons::themed(QStringLiteral("document-new"), QStyle::SP_FileIcon), tr("Open SQL &Editor"));
    detailsAction = make(Icons::themed(QStringLiteral("dialog-information"), QStyle::SP_MessageBoxInformation),
                         tr("&Details"));

    connect(newAction, &QAction::triggered, this, &ConnectionBrowser::newConnection);
    connect(editAction, &QAction::triggered, this, &ConnectionBrowser::editConnection);
    connect(duplicateAction, &QAction::triggered, this, &ConnectionBrowser::duplicateConnection);
    connect(deleteAction, &QAction::triggered, this, &ConnectionBrowser::deleteConnection);
    connect(connectAction, &QAction::triggered, this, [this] { connectProfile(currentProfile()); });
    connect(disconnectAction, &QAction::triggered, this,
            [this] { disconnectProfile(currentProfile(), true); });
    connect(reconnectAction, &QAction::triggered, this,
            [this] { reconnectProfile(currentProfile(), true); });
    connect(refreshAction, &QAction::triggered, this, &ConnectionBrowser::refreshCurrent);
    connect(openEditorAction, &QAction::triggered, this, [this] {
        QString database;
        if (Session *session = currentSession(&database))
            emit editorRequested(session, database);
    });
    connect(detailsAction, &QAction::triggered, this,
            [this] { showDetails(view->currentIndex()); });
}

void ConnectionBrowser::updateActions()
{
    const QModelIndex current = view->currentIndex();
    const QUuid id = currentProfile();
    const Session *session = model->session(id);
    const bool live = isLive(session);
    const bool connected = isConnected(session);
    const QVariant kind = current.data(BrowserModel::KindRole);

    editAction->setEnabled(!id.isNull());
    duplicateAction->setEnabled(!id.isNull());
    deleteAction->setEnabled(!id.isNull());
    connectAction->setEnabled(!id.isNull() && !live);
    disconnectAction->setEnabled(live);
    reconnectAction->setEnabled(session && session->state() != Session::Disconnected);
    refreshAction->setEnabled(connected);
    openEditorAction->setEnabled(connected);
    detailsAction->setEnabled(connected && kind.isValid()
                              && catalog::hasDetails(kind.value<catalog::ObjectKind>()));
}

void ConnectionBrowser::showContextMenu(const QPoint &pos)
{
    const QModelIndex at = view->indexAt(pos);
    QMenu menu(this);
    if (!at.isValid()) {
        menu.addAction(newAction);
    } else {
        const auto type = at.data(BrowserModel::NodeTypeRole).value<NodeType>();
        if (type == NodeType::Connection) {
            menu.addAction(connectAction);
            menu.addAction(reconnectAction);
            menu.addAction(disconnectAction);
        }
        if ((type == NodeType::Connection || type == NodeType::Database)
            && openEditorAction->isEnabled())
            menu.addAction(openEditorAction);
        if (detailsAction->isEnabled())
            menu.addAction(detailsAction);
        if (refreshAction->isEnabled())
            menu.addAction(refreshAction);
        if (type == NodeType::Connection) {
            menu.addSeparator();
            menu.addAction(editAction);
            menu.addAction(duplicateAction);
            menu.addAction(deleteAction);
            menu.addSeparator();
            menu.addAction(newAction);
        } else if (reconnectAction->isEnabled()) {
            menu.addSeparator();
            menu.addAction(reconnectAction);
            menu.addAction(disconnectAction);
        }
    }
    if (!menu.isEmpty())
        menu.exec(view->viewport()->mapToGlobal(pos));
}

void ConnectionBrowser::onActivated(const QModelIndex &index)
{
    auto toggle = [this, &index] { view->setExpanded(index, !view->isExpanded(index)); };
    switch (index.data(BrowserModel::NodeTypeRole).value<NodeType>()) {
    case NodeType::Connection: {
        const QUuid id = index.data(BrowserModel::ProfileIdRole).toUuid();
        const Session *session = model->session(id);
        if (isConnected(session))
            toggle();
        else if (model->profile(id) && (!session || !isLive(session)))
            connectProfile(id);
        break;
    }
    case NodeType::Object: {
        const QVariant kind = index.data(BrowserModel::KindRole);
        if (kind.isValid() && catalog::hasDetails(kind.value<catalog::ObjectKind>()))
            showDetails(index);
        else
            toggle();
        break;
    }
    case NodeType::Monitoring: {
        Session *session = model->sessionOf(index);
        const int i = index.data(BrowserModel::MonitoringIndexRole).toInt();
        const std::vector<catalog::MonitoringQuery> &queries = catalog::monitoringQueries();
        if (!session || i < 0 || i >= int(queries.size()) || !session->runner(QString()))
            break;
        const catalog::MonitoringQuery &query = queries[size_t(i)];
        emit monitoringRequested(session, query.title, query.sql(session->serverVersion()));
        break;
    }
    case NodeType::Database:
    case NodeType::Folder:
    case NodeType::Group:
    case NodeType::Message:
        toggle();
        break;
    }
}

void ConnectionBrowser::showDetails(const QModelIndex &index)
{
    Session *session = model->sessionOf(index);
    const QVariant kind = index.data(BrowserModel::KindRole);
    if (!isConnected(session) || !kind.isValid())
        return;
    const auto objectKind = kind.value<catalog::ObjectKind>();
    if (!catalog::hasDetails(objectKind))
        return;
    emit objectRequested(session, index.data(BrowserModel::DatabaseRole).toString(), objectKind,
                         index.data(BrowserModel::OidRole).toUInt(), index.data().toString());
}

void ConnectionBrowser::refreshCurrent()
{
    const QModelIndex current = view->currentIndex();
    if (current.isValid())
        model->refresh(current);
}

QUuid ConnectionBrowser::currentProfile() const
{
    const QModelIndex current = view->currentIndex();
    return current.isValid() ? current.data(BrowserModel::ProfileIdRole).toUuid() : QUuid();
}

// ---------------------------------------------------------------- sessions

std::vector<Session *> ConnectionBrowser::connectedSessions() const
{
    std::vector<Session *> result;
    for (const auto &[id, session] : sessions) {
        if (isConnected(session))
            result.push_back(session);
    }
    std::sort(result.begin(), result.end(), [](const Session *a, const Session *b) {
        return QString::compare(a->profile().displayName(), b->profile().displayName(),
                                Qt::CaseInsensitive)
            < 0;
    });
    return result;
}

Session *ConnectionBrowser::currentSession(QString *database) const
{
    const QModelIndex current = view->currentIndex();
    Session *session = model->session(currentProfile());
    if (!isConnected(session))
        return nullptr;
    if (database)
        *database = current.data(BrowserModel::DatabaseRole).toString();
    return session;
}

// ---------------------------------------------------------------- profiles

void ConnectionBrowser::newConnection()
{
    config::ConnectionProfile profile;
    profile.user = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    std::optional<QString> password;
    std::optional<QString> sshSecret;
    if (!editProfile(profile, password, sshSecret))
        return;
    if (!profileStore.save(profile)) {
        reportStoreError();
        return;
    }
    storeSecrets(profile, password, sshSecret);
    model->addProfile(profile);
    view->setCurrentIndex(model->profileIndex(profile.id));
}

void ConnectionBrowser::editConnection()
{
    const config::ConnectionProfile *found = model->profile(currentProfile());
    if (!found)
        return;
    config::ConnectionProfile profile = *found;
    std::optional<QString> password;
    std::optional<QString> sshSecret;
    if (!editProfile(profile, password, sshSecret))
        return;
    // Deleted while the dialog was open: saving would bring it back.
    if (!model->profile(profile.id))
        return;
    if (!profileStore.save(profile)) {
        reportStoreError();
        return;
    }
    storeSecrets(profile, password, sshSecret);
    model->updateProfile(profile);
}

void ConnectionBrowser::duplicateConnection()
{
    const config::ConnectionProfile *found = model->profile(currentProfile());
    if (!found)
        return;
    config::ConnectionProfile copy = *found;
    const QUuid source = copy.id;
    copy.id = QUuid();
    copy.name = tr("%1 (copy)").arg(found->displayName());
    if (!profileStore.save(copy)) {
        reportStoreError();
        return;
    }

    const QUuid target = copy.id;
    // The SSH secret answers one login at most: the read for the other finds nothing.
    for (const Secret which : {Secret::Database, Secret::SshPassword, Secret::SshPassphrase}) {
        passwordStore->read(source, which, this, [this, target, which](std::optional<QString> value) {
            // The copy may have been deleted before the secret arrived.
            if (value && model->profile(target))
                saveSecret(target, which, *value);
        });
    }
    model->addProfile(copy);
    view->setCurrentIndex(model->profileIndex(target));
}

void ConnectionBrowser::deleteConnection()
{
    const config::ConnectionProfile *found = model->profile(currentProfile());
    if (!found)
        return;
    const QUuid id = found->id;
    QPointer<QMessageBox> box = messageBox(
        QMessageBox::Question, tr("Delete Connection"),
        tr("Delete the connection %1 and its saved passwords?").arg(found->displayName()),
        QMessageBox::Yes | QMessageBox::No, this);
    const int answer = box->exec();
    delete box.data();
    if (answer != QMessageBox::Yes)
        return;
    {
        const QScopedValueRollback<Session::Closing> deleting(closingFor, Session::Closing::Delete);
        if (!disconnectProfile(id, true))
            return;
    }
    // The profile first: secrets of a profile the settings file keeps stay with it.
    if (!profileStore.remove(id)) {
        reportStoreError();
        return;
    }
    removeSecrets(id, found->displayName(), {Secret::Database, sshEntry});
    model->removeProfile(id);
    updateActions();
}

// The settings file refused a change (it could not be read cleanly, and writing
// it back would lose what it holds): say so rather than show what was not saved.
void ConnectionBrowser::reportStoreError()
{
    QMessageBox *box = messageBox(QMessageBox::Warning, tr("Connection Not Saved"),
                                  profileStore.error(), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Saves a secret; when the keychain refuses it (a locked keyring whose unlock
// was cancelled, say), it goes to the settings file in plain text, and the
// user is told so, as the connection dialog tells when no keychain answers.
void ConnectionBrowser::saveSecret(const QUuid &id, Secret which, const QString &text)
{
    const bool keychain = passwordStore->usesKeychain();
    passwordStore->write(id, which, text, this, [this, id, which, keychain](bool inKeychain) {
        // Without a keychain from the start the dialog has said where secrets go;
        // a profile deleted meanwhile kept nothing.
        const config::ConnectionProfile *profile = model->profile(id);
        if (inKeychain || !keychain || !profile)
            return;
        const QString name = profile->displayName();
        QString text;
        if (!config::ProfileStore::settingsProblem(settings).isEmpty())
            text = PasswordStore::isSsh(which)
                ? tr("The keychain did not store the SSH password or key passphrase for %1, and the settings "
                     "file could not be read cleanly, so it is not saved.")
                : tr("The keychain did not store the password for %1, and the settings file could not be "
                     "read cleanly, so it is not saved.");
        else
            text = PasswordStore::isSsh(which)
                ? tr("The keychain did not store the SSH password or key passphrase for %1: it is stored in "
                     "plain text in the settings file, which only you can read and write.")
                : tr("The keychain did not store the password for %1: it is stored in plain text in the "
                     "settings file, which only you can read and write.");
        QMessageBox *box = messageBox(QMessageBox::Warning, tr("Password Not in Keychain"), text.arg(name),
                                      QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

// Removes saved secrets of a profile. A keychain that keeps any of them (a locked
// keyring keeps its entries) would keep them silently: the user is told, once for
// the profile, which entries to remove there.
void ConnectionBrowser::removeSecrets(const QUuid &id, const QString &name, const QList<Secret> &which)
{
    if (which.isEmpty())
        return;
    struct Outcome
    {
        qsizetype pending = 0;
        QList<Secret> kept;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->pending = which.size();
    for (const Secret secret : which) {
        passwordStore->remove(id, secret, this, [this, id, name, secret, outcome](bool removed) {
            if (!removed)
                outcome->kept << secret;
            if (--outcome->pending > 0 || outcome->kept.isEmpty())
                return;
            std::sort(outcome->kept.begin(), outcome->kept.end());
            // The entries as the Secret Service names them: QtKeychain gives each the attribute
            // "server" (the service) and "user" (the key).
            const QString service = PasswordStore::keychainService;
            QStringList entries;
            QStringList commands;
            for (const Secret kept : std::as_const(outcome->kept)) {
                const QString key = PasswordStore::keychainKey(id, kept);
                entries << (PasswordStore::isSsh(kept) ? tr("%1 (the SSH password or key passphrase)")
                                                       : tr("%1 (the password)"))
                               .arg(key);
                commands << QStringLiteral("secret-tool clear server %1 user %2").arg(service, key);
            }
            const QString text =
                tr("The keychain did not remove the saved secrets of %1 (it may be locked). It still holds "
                   "these entries, each with the attribute server \"%2\" and the attribute user:\n%3\n"
                   "Unlock the keychain and remove them there, e.g. in the desktop's password manager or "
                   "with:")
                    .arg(name, service, entries.join(QLatin1Char('\n')));
            QMessageBox *box = messageBox(QMessageBox::Warning, tr("Password Still in Keychain"), text,
                                          QMessageBox::Ok, this);
            // The commands are to be copied: each on a line of its own, never
            // broken inside (the box widens instead), and all of it selectable.
            box->setInformativeText(commands.join(QLatin1Char('\n')));
            showLabelsAsPlainText(box);
            const QList<QLabel *> labels = box->findChildren<QLabel *>();
            for (QLabel *label : labels)
                label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            if (auto *shown = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
                shown->setWordWrap(false);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
    }
}

bool ConnectionBrowser::editProfile(config::ConnectionProfile &profile,
                                    std::optional<QString> &password,
                                    std::optional<QString> &sshSecret)
{
    QPointer<ConnectionDialog> dialog = new ConnectionDialog(profile, passwordStore, this);
    // An open or failed session keeps its own copy of the profile; the dialog says so.
    const Session *session = model->session(profile.id);
    dialog->setSessionState(session ? session->state() : Session::Disconnected);
    const int result = dialog->exec();
    if (!dialog)
        return false;
    const bool accepted = result == QDialog::Accepted;
    if (accepted) {
        const QUuid id = profile.id;
        profile = dialog->profile();
        profile.id = id;
        password = dialog->password();
        sshSecret = dialog->sshSecret();
    }
    delete dialog.data();
    return accepted;
}

void ConnectionBrowser::storeSecrets(const config::ConnectionProfile &profile,
                                     const std::optional<QString> &password,
                                     const std::optional<QString> &sshSecret)
{
    // A secret decided here replaces one typed at a prompt that still waits for
    // its session to connect.
    const auto unsaved = unsavedSecrets.find(profile.id);
    QList<Secret> removed;
    if (profile.passwordMode != PasswordMode::Save) {
        removed << Secret::Database;
        if (unsaved != unsavedSecrets.end())
            unsaved->second.savePassword = false;
    } else if (password) {
        saveSecret(profile.id, Secret::Database, *password);
        if (unsaved != unsavedSecrets.end())
            unsaved->second.savePassword = false;
    }

    const config::SshTunnelSettings &ssh = profile.ssh;
    if (!ssh.enabled || ssh.auth == Auth::Agent || ssh.passwordMode != PasswordMode::Save) {
        removed << sshEntry;
        if (unsaved != unsavedSecrets.end())
            unsaved->second.saveSshSecret = false;
    } else if (sshSecret) {
        saveSecret(profile.id, PasswordStore::sshSecret(ssh.auth), *sshSecret);
        if (unsaved != unsavedSecrets.end())
            unsaved->second.saveSshSecret = false;
    } else if (passwordStore->savedSsh(profile.id) != PasswordStore::sshSecret(ssh.auth)) {
        // Saved for the other login (the authentication changed), or for none known: it
        // answers nothing now, and is not kept. A secret typed at a prompt for this very
        // login is still saved once its session connects.
        removed << sshEntry;
    }
    removeSecrets(profile.id, profile.displayName(), removed);
}

// ---------------------------------------------------------------- connect flow

void ConnectionBrowser::connectProfile(const QUuid &id)
{
    const config::ConnectionProfile *profile = model->profile(id);
    if (!profile || isLive(model->session(id)))
        return;
    startConnect(*profile);
}

void ConnectionBrowser::startConnect(const config::ConnectionProfile &profile)
{
    const QUuid id = profile.id;
    if (!collecting.insert(id).second)
        return;
    credentials(profile, [this, id](std::optional<Collected> collected) {
        collecting.erase(id);
        openSession(id, collected);
    });
}

void ConnectionBrowser::credentials(const config::ConnectionProfile &profile,
                                    CollectedCallback callback)
{
    auto collected = std::make_shared<Collected>();
    auto sshStep = [this, id = profile.id, ssh = profile.ssh, collected, callback] {
        askSshSecret(id, ssh, collected, callback);
    };
    if (profile.passwordMode == PasswordMode::None) {
        sshStep();
        return;
    }
    secret(profile, Secret::Database, profile.passwordMode,
           tr("Password for %1:").arg(profile.displayName()),
           [collected, sshStep, callback](std::optional<QString> value, bool typed) {
               if (!value) {
                   callback(std::nullopt);
                   return;
               }
               collected->credentials.password = *value;
               collected->savePassword = typed;
               sshStep();
           });
}

void ConnectionBrowser::askSshSecret(const QUuid &id, const config::SshTunnelSettings &ssh,
                                     const std::shared_ptr<Collected> &collected,
                                     const CollectedCallback &callback)
{
    const config::ConnectionProfile *profile = model->profile(id);
    if (!profile || !ssh.enabled || ssh.auth == Auth::Agent
        || (ssh.auth == Auth::Key && ssh.passwordMode != PasswordMode::Save)) {
        callback(*collected);
        return;
    }
    const QString prompt = ssh.auth == Auth::Password
        ? tr("SSH password for %1@%2:").arg(ssh.user, ssh.host)
        : tr("Passphrase for %1:").arg(ssh.keyFile);
    const Secret which = PasswordStore::sshSecret(ssh.auth);
    secret(*profile, which, ssh.passwordMode, prompt,
           [collected, callback, which](std::optional<QString> value, bool typed) {
               if (!value) {
                   callback(std::nullopt);
                   return;
               }
               collected->credentials.sshSecret = *value;
               collected->saveSshSecret = typed;
               collected->sshSecret = which;
               callback(*collected);
           });
}

void ConnectionBrowser::secret(const config::ConnectionProfile &profile, Secret which,
                               PasswordMode mode, const QString &prompt, SecretCallback done)
{
    if (mode != PasswordMode::Save) {
        promptSecret(mode, prompt, done);
        return;
    }
    passwordStore->read(profile.id, which, this,
                        [this, mode, prompt, done = std::move(done)](std::optional<QString> value) {
                            // A saved empty secret is used as it is, without asking.
                            if (value)
                                done(value, false);
                            else
                                promptSecret(mode, prompt, done);
                        });
}

void ConnectionBrowser::promptSecret(PasswordMode mode, const QString &prompt,
                                     const SecretCallback &done)
{
    QPointer<QInputDialog> dialog = new QInputDialog(this);
    dialog->setWindowTitle(tr("Password"));
    // The label is the line edit's buddy: a '&' in a name would become a shortcut.
    dialog->setLabelText(QString(prompt).replace(QLatin1Char('&'), QStringLiteral("&&")));
    dialog->setTextValue(QString());
    dialog->setTextEchoMode(QLineEdit::Password);
    showLabelsAsPlainText(dialog);
    const int result = dialog->exec();
    // The browser, and the dialog with it, went away while the prompt was open.
    if (!dialog)
        return;
    const QString text = dialog->textValue();
    delete dialog.data();
    if (result != QDialog::Accepted) {
        done(std::nullopt, false);
        return;
    }
    // Typed under mode Save: kept once the session has proved it right.
    done(text, mode == PasswordMode::Save);
}

void ConnectionBrowser::openSession(const QUuid &id, const std::optional<Collected> &collected)
{
    const config::ConnectionProfile *profile = model->profile(id);
    if (!collected || !profile)
        return;
    // Another flow got there first: never close a live session, whose editors
    // would be rolled back without a word.
    const auto existing = sessions.find(id);
    if (existing != sessions.end() && isLive(existing->second))
        return;
    if (existing != sessions.end()) {
        // The failed session goes, and with it what its pages could still
        // save once reconnected: asked in Connect's words; Cancel keeps it.
        const QScopedValueRollback<Session::Closing> replacing(closingFor, Session::Closing::Connect);
        if (!disconnectProfile(id, true))
            return;
        // The questions ran event loops of their own.
        const auto again = sessions.find(id);
        profile = model->profile(id);
        if (!profile || (again != sessions.end() && isLive(again->second)))
            return;
    }
    disconnectProfile(id, false);

    auto *session = new Session(*profile, collected->credentials, this);
    sessions[id] = session;
    if (collected->savePassword || collected->saveSshSecret)
        unsavedSecrets[id] = *collected;
    connect(session, &Session::stateChanged, this,
            [this, id](Session::State state) { onSessionStateChanged(id, state); });
    model->setSession(id, session);
    session->open();
    updateActions();
}

bool ConnectionBrowser::disconnectProfile(const QUuid &id, bool confirm)
{
    auto found = sessions.find(id);
    if (found == sessions.end())
        return true;
    Session *session = found->second;
    // Pages with row changes not saved yet ask first, then the busy ones.
    QPointer<Session> asked(session);
    if (confirm && !session->mayClose(closingFor))
        return false;
    if (confirm && asked && !confirmBusy(session, closingFor))
        return false;
    // The questions ran event loops of their own; the session may be gone by now.
    found = sessions.find(id);
    if (found == sessions.end() || found->second != session)
        return true;

    sessions.erase(found);
    unsavedSecrets.erase(id);
    QObject::disconnect(session, nullptr, this, nullptr);
    model->setSession(id, nullptr);
    session->close();
    session->deleteLater();
    updateActions();
    emit sessionsChanged();
    return true;
}

bool ConnectionBrowser::reconnectProfile(const QUuid &id, bool confirm)
{
    const auto found = sessions.find(id);
    if (found != sessions.end()) {
        Session *session = found->second;
        // Pages whose rows end with the connection ask about their row
        // changes not saved yet first, then the busy ones, as at Disconnect.
        QPointer<Session> asked(session);
        if (confirm && !session->mayClose(Session::Closing::Reconnect))
            return false;
        if (confirm && asked && !confirmBusy(session, Session::Closing::Reconnect))
            return false;
        const auto again = sessions.find(id);
        if (again == sessions.end() || again->second != session)
            return true;
        session->reconnect();
        updateActions();
        return true;
    }
    const config::ConnectionProfile *profile = model->profile(id);
    if (!profile || isLive(model->session(id)))
        return true;
    startConnect(*profile);
    return true;
}

bool ConnectionBrowser::confirmBusy(const Session *session, Session::Closing closing)
{
    const int busy = session->busyConnections();
    if (busy == 0)
        return true;
    // Each names what the user asked for.
    QString title;
    QString verb;
    switch (closing) {
    case Session::Closing::Disconnect:
        title = tr("Disconnect");
        verb = tr("Disconnecting");
        break;
    case Session::Closing::Delete:
        title = tr("Delete Connection");
        verb = tr("Deleting the connection");
        break;
    case Session::Closing::Reconnect:
        title = tr("Reconnect");
        verb = tr("Reconnecting");
        break;
    case Session::Closing::Connect:
        title = tr("Connect");
        verb = tr("Connecting again");
        break;
    }
    const QString question =
        tr("%n editor(s) on %1 have a transaction open or a statement running. "
           "%2 rolls them back. Go on anyway?",
           nullptr, busy)
            .arg(session->profile().displayName(), verb);
    if (confirmHook)
        return confirmHook(question);
    QPointer<QMessageBox> box =
        messageBox(QMessageBox::Warning, title, question, QMessageBox::Yes | QMessageBox::Cancel, this);
    box->setDefaultButton(QMessageBox::Cancel);
    const int answer = box->exec();
    delete box.data();
    return answer == QMessageBox::Yes;
}

void ConnectionBrowser::onSessionStateChanged(const QUuid &id, Session::State state)
{
    updateActions();
    emit sessionsChanged();
    switch (state) {
    case Session::Connected:
        saveTypedSecrets(id);
        view->expand(model->profileIndex(id));
        break;
    case Session::Failed: {
        const Session *session = model->session(id);
        if (!session)
            break;
        QMessageBox *box = messageBox(
            QMessageBox::Warning, tr("Connection Failed"),
            tr("Could not connect to %1.").arg(session->profile().displayName()),
            QMessageBox::Ok, this);
        box->setInformativeText(session->lastError());
        showLabelsAsPlainText(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        break;
    }
    case Session::Connecting:
    case Session::Disconnected:
        break;
    }
}

// Secrets typed at a prompt under mode Save, now that the server took them.
void ConnectionBrowser::saveTypedSecrets(const QUuid &id)
{
    const auto found = unsavedSecrets.find(id);
    if (found == unsavedSecrets.end())
        return;
    const Collected typed = found->second;
    unsavedSecrets.erase(found);
    const config::ConnectionProfile *profile = model->profile(id);
    if (!profile)
        return;
    if (typed.savePassword && profile->passwordMode == PasswordMode::Save)
        saveSecret(id, Secret::Database, typed.credentials.password);
    // Typed for the login the profile still uses: an edit meanwhile may have changed it.
    const config::SshTunnelSettings &ssh = profile->ssh;
    if (typed.saveSshSecret && ssh.enabled && ssh.auth != Auth::Agent
        && ssh.passwordMode == PasswordMode::Save && typed.sshSecret == PasswordStore::sshSecret(ssh.auth))
        saveSecret(id, typed.sshSecret, typed.credentials.sshSecret);
}

} // namespace tellmora
