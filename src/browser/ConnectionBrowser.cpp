/*
 * Drives the connections panel: a tree view over BrowserModel, one set of actions shared by the
 * tool bar and the context menu, and the flows that create, edit, duplicate and delete saved
 * profiles and open, reconnect and close their sessions. New, edited and duplicated profiles are
 * written to ProfileStore first and only then handed to ProfileSecrets and the model, so a refused
 * save leaves both unchanged. Connecting runs startConnect, which collects secrets asynchronously,
 * then openSession, which creates the Session, records it in sessions and gives it to the model;
 * disconnectProfile undoes those steps. Modal questions run their own event loops, so after each
 * one the code looks the session or profile up again rather than trusting what it held before.
 * Editors, monitoring queries and object details are requested through signals.
 */
#include "browser/ConnectionBrowser.h"

#include "browser/BrowserDelegate.h"
#include "browser/BrowserModel.h"
#include "browser/ConnectionDialog.h"
#include "browser/Icons.h"
#include "browser/PlainBoxes.h"
#include "catalog/Monitoring.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScopedValueRollback>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace tellmora {

namespace {

using Secret = config::PasswordStore::Secret;
using NodeType = BrowserModel::NodeType;

// Connecting counts as live as well as Connected: a second connect must not start while one is
// opening, and Disconnect stays enabled for it.
bool isLive(const Session *session)
{
    return session
        && (session->state() == Session::Connecting || session->state() == Session::Connected);
}

// Only Connected counts here: a Connecting or Failed session leaves refresh, editors and details
// unavailable.
bool isConnected(const Session *session)
{
    return session && session->state() == Session::Connected;
}

} // namespace

// The secrets lookup reaches model through this only when it is called. Members are initialised in
// declaration order, secrets before model, so a call during construction would find model not yet
// set.
ConnectionBrowser::ConnectionBrowser(QSettings &settings, bool useKeychain, QWidget *parent)
    : QWidget(parent)
    , settings(settings)
    , profileStore(settings)
    , secrets(new ProfileSecrets(
          settings, useKeychain, [this](const QUuid &id) { return model->profile(id); }, this))
    , model(new BrowserModel(this))
    , view(new QTreeView(this))
{
    model->setProfiles(profileStore.load());

    view->setModel(model);
    view->setItemDelegate(new BrowserDelegate(view));
    view->setHeaderHidden(true);
    view->setUniformRowHeights(true);
    // Activation is handled by onActivated, which toggles expansion itself and connects a
    // connection row that is not connected; the view's own double-click expansion would act on top
    // of that.
    view->setExpandsOnDoubleClick(false);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(view, &QTreeView::customContextMenuRequested, this, &ConnectionBrowser::showContextMenu);
    connect(view, &QTreeView::activated, this, &ConnectionBrowser::onActivated);

    // Must run before the lines below: the action pointers are null until createActions sets them,
    // and the tool bar and updateActions both use them.
    createActions();
    // The selection model exists only once setModel has run.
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

    // Sets the starting enabled state for a view that has no current row yet.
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
    // Each action is also added to the widget itself, so shortcuts with WidgetWithChildrenShortcut
    // fire while focus is anywhere inside the panel.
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
    // Limits Delete to the panel and its children, so the key pressed in another widget does not
    // delete a profile.
    deleteAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connectAction = make(Icons::themed(QStringLiteral("network-connect"), QStyle::SP_DriveNetIcon), tr("&Connect"));
    disconnectAction = make(Icons::themed(QStringLiteral("network-disconnect")), tr("Dis&connect"));
    reconnectAction = make(QIcon(), tr("Reco&nnect"));
    reconnectAction->setToolTip(
        tr("Close the connection and open it again, e.g. when the network left it hanging"));
    // These icons replace the themed and empty ones passed to make.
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
    // Connect, Disconnect and Reconnect act on the profile that currentProfile reads from the
    // current row; the boolean return of the last two is not needed here.
    connect(connectAction, &QAction::triggered, this, [this] { connectProfile(currentProfile()); });
    connect(disconnectAction, &QAction::triggered, this,
            [this] { disconnectProfile(currentProfile(), true); });
    connect(reconnectAction, &QAction::triggered, this,
            [this] { reconnectProfile(currentProfile(), true); });
    connect(refreshAction, &QAction::triggered, this, &ConnectionBrowser::refreshCurrent);
    // currentSession yields a session only when it is Connected, and fills database from the row's
    // DatabaseRole.
    connect(openEditorAction, &QAction::triggered, this, [this] {
        QString database;
        if (Session *session = currentSession(&database))
            emit editorRequested(session, database);
    });
    connect(detailsAction, &QAction::triggered, this,
            [this] { showDetails(view->currentIndex()); });
}

// Recomputes every action's enabled state from the current row and its profile's session; it runs
// on current-row changes, after sessions open or close, and on each session state change. Example:
// a Failed session is neither live nor connected, so Connect and Reconnect are enabled while
// Disconnect, Refresh and Open SQL Editor are not. newAction is never touched and stays enabled.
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
    // Enabled for Connecting, Connected and Failed sessions alike.
    reconnectAction->setEnabled(session && session->state() != Session::Disconnected);
    refreshAction->setEnabled(connected);
    openEditorAction->setEnabled(connected);
    // Details need a connected session and a row whose kind catalog::hasDetails accepts.
    detailsAction->setEnabled(connected && kind.isValid()
                              && catalog::hasDetails(kind.value<catalog::ObjectKind>()));
}

// Builds the menu from the shared actions, so entries keep the enabled state updateActions gave
// them for the current row. A connection row always lists Connect, Reconnect and Disconnect,
// enabled or not; the optional entries appear only when enabled.
void ConnectionBrowser::showContextMenu(const QPoint &pos)
{
    const QModelIndex at = view->indexAt(pos);
    QMenu menu(this);
    // A click on empty space offers only New Connection.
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
    // The menu can end up empty, for example on a Message row with nothing enabled; nothing is
    // shown then.
    if (!menu.isEmpty())
        menu.exec(view->viewport()->mapToGlobal(pos));
}

// Activation does what the row type suggests: a connected connection row expands or collapses, one
// without a live session connects, and a Connecting one is left alone.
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
        // Objects with details open them; other objects behave as folders.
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
        // The monitoring row's index must lie within monitoringQueries, and its session must exist
        // and return a runner for an empty database name; otherwise activation does nothing.
        if (!session || i < 0 || i >= int(queries.size()) || !session->runner(QString()))
            break;
        const catalog::MonitoringQuery &query = queries[size_t(i)];
        // The SQL text is chosen for the session's serverVersion, so the same entry may send
        // different queries to different servers.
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
    // Checked again here because detailsAction calls this with whatever row is current when it
    // fires.
    if (!isConnected(session) || !kind.isValid())
        return;
    const auto objectKind = kind.value<catalog::ObjectKind>();
    if (!catalog::hasDetails(objectKind))
        return;
    // The database, OID and display text come from the row's roles; the OID is read as an unsigned
    // value.
    emit objectRequested(session, index.data(BrowserModel::DatabaseRole).toString(), objectKind,
                         index.data(BrowserModel::OidRole).toUInt(), index.data().toString());
}

void ConnectionBrowser::refreshCurrent()
{
    const QModelIndex current = view->currentIndex();
    if (current.isValid())
        model->refresh(current);
}

// Returns a null QUuid when there is no current row; every caller treats null as no profile, and
// updateActions disables the profile actions for it.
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
    // The map is ordered by QUuid, so the result is sorted by display name ignoring case: Alpha
    // comes before beta, which comes before Gamma.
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
    // When the session is not Connected, database is left as it was and the result is null.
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
    // Prefills the user from USER, else USERNAME, else an empty string.
    profile.user = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    std::optional<QString> password;
    std::optional<QString> sshSecret;
    // The dialog reports each secret as nullopt unless the user typed in its field; storeDecided
    // receives that difference.
    if (!editProfile(profile, password, sshSecret))
        return;
    // Saving comes first: when the store refuses, no secret is stored and the model shows nothing
    // new.
    if (!profileStore.save(profile)) {
        reportStoreError();
        return;
    }
    secrets->storeDecided(profile, password, sshSecret);
    model->addProfile(profile);
    // The id is read only after save, and the model and secrets key on it.
    view->setCurrentIndex(model->profileIndex(profile.id));
}

void ConnectionBrowser::editConnection()
{
    const config::ConnectionProfile *found = model->profile(currentProfile());
    if (!found)
        return;
    // Works on a copy because the dialog's event loop may change the model while it is open.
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
    secrets->storeDecided(profile, password, sshSecret);
    model->updateProfile(profile);
}

void ConnectionBrowser::duplicateConnection()
{
    const config::ConnectionProfile *found = model->profile(currentProfile());
    if (!found)
        return;
    config::ConnectionProfile copy = *found;
    const QUuid source = copy.id;
    // A null id makes this a new profile for the store, which gives it its own id on save.
    copy.id = QUuid();
    copy.name = tr("%1 (copy)").arg(found->displayName());
    if (!profileStore.save(copy)) {
        reportStoreError();
        return;
    }

    const QUuid target = copy.id;
    // The SSH secret answers one login at most: the read for the other finds nothing.
    for (const Secret which : {Secret::Database, Secret::SshPassword, Secret::SshPassphrase}) {
        secrets->store()->read(source, which, this, [this, target, which](std::optional<QString> value) {
            // The copy may have been deleted before the secret arrived.
            if (value && model->profile(target))
                secrets->save(target, which, *value);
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
    QPointer<QMessageBox> box = plainMessageBox(
        QMessageBox::Question, tr("Delete Connection"),
        tr("Delete the connection %1 and its saved passwords?").arg(found->displayName()),
        QMessageBox::Yes | QMessageBox::No, this);
    // exec runs its own event loop; the QPointer turns into null if the box is destroyed
    // meanwhile, and deleting null does nothing.
    const int answer = box->exec();
    delete box.data();
    if (answer != QMessageBox::Yes)
        return;
    {
        // For this disconnect only, the busy question speaks of deleting the connection; the
        // rollback restores closingFor when the block ends. If the user keeps the session, the
        // profile is not deleted.
        const QScopedValueRollback<Session::Closing> deleting(closingFor, Session::Closing::Delete);
        if (!disconnectProfile(id, true))
            return;
    }
    // The profile first: secrets of a profile the settings file keeps stay with it.
    if (!profileStore.remove(id)) {
        reportStoreError();
        return;
    }
    secrets->removeAll(id, found->displayName());
    model->removeProfile(id);
    updateActions();
}

// The settings file refused a change (it could not be read cleanly, and writing
// it back would lose what it holds): say so rather than show what was not saved.
void ConnectionBrowser::reportStoreError()
{
    // Opened without blocking; the box deletes itself when closed.
    QMessageBox *box = plainMessageBox(QMessageBox::Warning, tr("Connection Not Saved"), profileStore.error(),
                                       QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool ConnectionBrowser::editProfile(config::ConnectionProfile &profile,
                                    std::optional<QString> &password,
                                    std::optional<QString> &sshSecret)
{
    // Held in a QPointer because exec's event loop may destroy the dialog along with this widget;
    // a dialog gone by then counts as rejected.
    QPointer<ConnectionDialog> dialog = new ConnectionDialog(profile, secrets->store(), this);
    // An open or failed session keeps its own copy of the profile; the dialog says so.
    const Session *session = model->session(profile.id);
    dialog->setSessionState(session ? session->state() : Session::Disconnected);
    const int result = dialog->exec();
    if (!dialog)
        return false;
    const bool accepted = result == QDialog::Accepted;
    if (accepted) {
        // The caller's id is put back over the one dialog->profile() returns, so an edit never
        // changes which profile it saves to.
        const QUuid id = profile.id;
        profile = dialog->profile();
        profile.id = id;
        password = dialog->password();
        sshSecret = dialog->sshSecret();
    }
    delete dialog.data();
    return accepted;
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
    // insert fails while a flow for this profile is still collecting; the second request is
    // dropped instead of stacking another prompt.
    if (!collecting.insert(id).second)
        return;
    // The callback clears the collecting mark before anything else, so a later request can start
    // again; an empty result makes openSession return without a session.
    secrets->collect(profile, [this, id](std::optional<ProfileSecrets::Collected> collected) {
        collecting.erase(id);
        openSession(id, collected);
    });
}

// Runs when secret collection finishes, which may be long after the request, so both the profile
// and any session are looked up afresh.
void ConnectionBrowser::openSession(const QUuid &id, const std::optional<ProfileSecrets::Collected> &collected)
{
    const config::ConnectionProfile *profile = model->profile(id);
    if (!collected || !profile)
        return;
    // Another flow got there first: never close a live session, whose editors
    // would be rolled back without a word.
    const auto existing = sessions.find(id);
    if (existing != sessions.end() && isLive(existing->second))
        return;
    // Reached only for a session that exists but is not live, such as a Failed one.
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
    // Closes, without asking, a non-live session that appeared while the questions ran; in every
    // other case it finds no session and returns at once.
    disconnectProfile(id, false);

    auto *session = new Session(*profile, collected->credentials, this);
    sessions[id] = session;
    // The secrets typed during collection are kept under this id; onSessionStateChanged passes
    // them to saveTyped once connected, and disconnectProfile forgets them.
    secrets->keepTyped(id, *collected);
    connect(session, &Session::stateChanged, this,
            [this, id](Session::State state) { onSessionStateChanged(id, state); });
    // The model receives the session before open, so the first state change already finds
    // model->session(id).
    model->setSession(id, session);
    session->open();
    updateActions();
}

// Returns true when there is nothing to close. Closing first removes the map entry and typed
// secrets, then cuts the session's signals so its last state changes do not reach
// onSessionStateChanged, then detaches it from the model.
bool ConnectionBrowser::disconnectProfile(const QUuid &id, bool confirm)
{
    auto found = sessions.find(id);
    if (found == sessions.end())
        return true;
    Session *session = found->second;
    // Pages with row changes not saved yet ask first, then the busy ones;
    // after a Yes the pages look again at what ran on meanwhile.
    const Session::Closing closing = closingFor;
    if (confirm && !session->mayClose(closing, [this, session, closing] { return confirmBusy(session, closing); }))
        return false;
    // The questions ran event loops of their own; the session may be gone by now.
    found = sessions.find(id);
    if (found == sessions.end() || found->second != session)
        return true;

    sessions.erase(found);
    secrets->forgetTyped(id);
    QObject::disconnect(session, nullptr, this, nullptr);
    model->setSession(id, nullptr);
    session->close();
    // deleteLater rather than delete, so code still on the stack for the session can finish before
    // it goes.
    session->deleteLater();
    updateActions();
    emit sessionsChanged();
    return true;
}

// Returns false only when the user keeps the session. A session that exists reconnects in place
// after the same questions as Disconnect; without one, this behaves like Connect and returns true.
bool ConnectionBrowser::reconnectProfile(const QUuid &id, bool confirm)
{
    const auto found = sessions.find(id);
    if (found != sessions.end()) {
        Session *session = found->second;
        // Pages whose rows end with the connection ask about their row
        // changes not saved yet first, then the busy ones, as at Disconnect.
        if (confirm && !session->mayClose(Session::Closing::Reconnect, [this, session] {
                return confirmBusy(session, Session::Closing::Reconnect);
            }))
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

// No busy editors means no question. Example: two busy editors on prod and a Delete give "2
// editor(s) on prod have a transaction open or a statement running. Deleting the connection rolls
// them back. Go on anyway?".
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
    // confirmHook, when set, answers in place of the message box.
    if (confirmHook)
        return confirmHook(question);
    QPointer<QMessageBox> box =
        plainMessageBox(QMessageBox::Warning, title, question, QMessageBox::Yes | QMessageBox::Cancel, this);
    // Cancel is the default button, so pressing Enter keeps the editors.
    box->setDefaultButton(QMessageBox::Cancel);
    const int answer = box->exec();
    delete box.data();
    return answer == QMessageBox::Yes;
}

// Every state change refreshes the actions and tells listeners the sessions changed before the
// state itself is handled.
void ConnectionBrowser::onSessionStateChanged(const QUuid &id, Session::State state)
{
    updateActions();
    emit sessionsChanged();
    switch (state) {
    case Session::Connected:
        // Typed secrets are passed to saveTyped only after they have produced a connection.
        secrets->saveTyped(id);
        view->expand(model->profileIndex(id));
        break;
    case Session::Failed: {
        const Session *session = model->session(id);
        // The session may already have been detached from the model when the failure is handled.
        if (!session)
            break;
        const QString name = session->profile().displayName();
        // Ended after it was connected (a server that ends idle sessions, a
        // terminated backend): what brings it back differs from a connect that failed.
        const bool ended = session->connectionEnded();
        QMessageBox *box = plainMessageBox(
            QMessageBox::Warning, ended ? tr("Connection Ended") : tr("Connection Failed"),
            ended ? tr("The connection of %1 used for the tree and the catalog ended.").arg(name)
                  : tr("Could not connect to %1.").arg(name),
            QMessageBox::Ok, this);
        box->setInformativeText(
            ended ? tr("%1\n\nReconnect connects %2 again. Open editor pages have connections of their own: their "
                       "Messages say whether they still have them.")
                        .arg(session->lastError().trimmed(), name)
                  : session->lastError());
        showLabelsAsPlainText(box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Opened without blocking and deleted on close, so a failure does not stop the event loop.
        box->open();
        break;
    }
    case Session::Connecting:
    case Session::Disconnected:
        break;
    }
}

} // namespace tellmora
