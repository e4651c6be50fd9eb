#include "results/EditorPage.h"
#include "config/SettingsFile.h"

#include "browser/ConnectionBrowser.h"
#include "browser/Icons.h"
#include "editor/SqlEditor.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveFile.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSaveFile>
#include <QSettings>
#include <QSplitter>
#include <QStringDecoder>
#include <QStyle>
#include <QTextStream>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>
#include <utility>

namespace tellmora {

namespace {

const char *const lastDirectoryKey = "files/lastDirectory";

// A CR LF pair anywhere. By memchr: the general search for a two-byte
// pattern took a third of a second on a 100 MB script.
bool hasCrLf(const QByteArray &bytes)
{
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const auto *cr = static_cast<const char *>(std::memchr(at, '\r', size_t(end - at)));
        if (!cr || cr + 1 >= end)
            return false;
        if (cr[1] == '\n')
            return true;
        at = cr + 1;
    }
    return false;
}

constexpr int DatabaseRole = Qt::UserRole + 1;

} // namespace

EditorPage::Job::Sink::Sink() = default;
EditorPage::Job::Sink::~Sink() = default;

EditorPage::EditorPage(ConnectionBrowser *browser, const QString &title, QWidget *parent)
    : WorkspacePage(parent)
    , m_browser(browser)
    , m_baseTitle(title)
    , m_editor(new SqlEditor(this))
    , m_resultPanel(new ResultPanel(this))
    , m_connectionBox(new QComboBox(this))
    , m_statusLabel(new QLabel(this))
    , m_transactionLabel(new QLabel(this))
    , m_connection(new pg::Connection(this))
{
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setObjectName(QStringLiteral("pageStatusLabel"));
    m_transactionLabel->setObjectName(QStringLiteral("transactionLabel"));

    createActions();
    buildLayout();
    connectSignals();

    updateSessions();
    updateActions();
    updateStatus();
}

void EditorPage::createActions()
{
    auto makeAction = [this](const QString &text, const QIcon &icon, const QKeySequence &shortcut,
                             const QString &toolTip) {
        auto *action = new QAction(icon, text, this);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        QString tip = toolTip;
        if (tip.isEmpty()) {
            tip = QString(text).remove(QLatin1Char('&'));
            if (!shortcut.isEmpty())
                tip = tr("%1 (%2)").arg(tip, shortcut.toString(QKeySequence::NativeText));
        }
        action->setToolTip(tip);
        addAction(action);
        return action;
    };
    runAction = makeAction(tr("&Run Statement"), Icons::themed(QStringLiteral("media-playback-start")),
                           QKeySequence(Qt::CTRL | Qt::Key_Return), {});
    explainAction = makeAction(tr("&Explain"), Icons::themed(QStringLiteral("view-list-tree")),
                               QKeySequence(Qt::CTRL | Qt::Key_E), {});
    explainAnalyzeAction = makeAction(tr("Explain &Analyze"), Icons::themed(QStringLiteral("chronometer")),
                                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), {});
    cancelAction = makeAction(tr("&Cancel"), Icons::themed(QStringLiteral("process-stop")),
                              QKeySequence(Qt::CTRL | Qt::Key_Period), {});
    beginAction = makeAction(tr("&Begin"), {}, {}, tr("Begin a transaction"));
    commitAction = makeAction(tr("C&ommit"), {}, {}, tr("Commit the transaction"));
    rollbackAction = makeAction(tr("Ro&llback"), {}, {}, tr("Roll the transaction back"));
    reconnectAction = makeAction(tr("Reco&nnect"), Icons::reconnect(), {},
                                 tr("Close the connection to this server and open it again, e.g. when the "
                                    "network left a statement hanging"));
    disconnectAction = makeAction(tr("&Disconnect"), Icons::disconnect(), {}, tr("Disconnect from this server"));
    connect(runAction, &QAction::triggered, this, &EditorPage::run);
    connect(explainAction, &QAction::triggered, this, [this] { explain(false); });
    connect(explainAnalyzeAction, &QAction::triggered, this, [this] { explain(true); });
    connect(cancelAction, &QAction::triggered, this, &EditorPage::cancel);
    connect(beginAction, &QAction::triggered, this, &EditorPage::begin);
    connect(commitAction, &QAction::triggered, this, &EditorPage::commit);
    connect(rollbackAction, &QAction::triggered, this, &EditorPage::rollback);
    connect(reconnectAction, &QAction::triggered, this, [this] {
        // A copy: the browser may delete the session while its question is open.
        if (m_session && this->m_browser) {
            const QUuid id = m_session->profile().id;
            this->m_browser->reconnectProfile(id, true);
        }
    });
    connect(disconnectAction, &QAction::triggered, this, [this] {
        if (m_session && this->m_browser) {
            const QUuid id = m_session->profile().id;
            this->m_browser->disconnectProfile(id, true);
        }
    });
    // Ctrl with the keypad's Enter runs as well.
    auto *enterRun = new QAction(this);
    enterRun->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter)));
    enterRun->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(enterRun);
    connect(enterRun, &QAction::triggered, this, &EditorPage::run);
}

void EditorPage::buildLayout()
{
    m_connectionBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_connectionBox->setToolTip(tr("Connection this editor runs statements on"));
    connect(m_connectionBox, &QComboBox::activated, this, &EditorPage::onConnectionChosen);

    auto *toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(16, 16));
    toolBar->addWidget(m_connectionBox);
    toolBar->addAction(reconnectAction);
    toolBar->addAction(disconnectAction);
    toolBar->addSeparator();
    toolBar->addAction(runAction);
    toolBar->addAction(explainAction);
    toolBar->addAction(explainAnalyzeAction);
    toolBar->addAction(cancelAction);
    toolBar->addSeparator();
    toolBar->addWidget(m_transactionLabel);
    toolBar->addWidget(m_statusLabel);
    for (QAction *action : {beginAction, commitAction, rollbackAction}) {
        toolBar->addAction(action);
        if (auto *button = qobject_cast<QToolButton *>(toolBar->widgetForAction(action)))
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(m_editor);
    splitter->addWidget(m_resultPanel);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter);
}

void EditorPage::connectSignals()
{
    connect(m_connection, &pg::Connection::resultReady, this, &EditorPage::onResult);
    connect(m_connection, &pg::Connection::queryFinished, this, &EditorPage::onFinished);
    connect(m_connection, &pg::Connection::stateChanged, this, &EditorPage::onConnectionState);
    connect(m_connection, &pg::Connection::notice, this, [this](const QString &text) {
        // A FATAL notice ends the connection and becomes its failure's text,
        // which is logged (in red) when the failure arrives.
        if ((!m_failureLogged.isEmpty() && text == m_failureLogged) || text.startsWith(QLatin1String("FATAL:"))
            || text.startsWith(QLatin1String("PANIC:")))
            return;
        log(text);
    });
    connect(m_connection, &pg::Connection::cancelFailed, this, [this](const QString &message) {
        log(tr("The cancel request failed: %1. The statement was not cancelled and may still be running.")
                .arg(message),
            true);
    });
    if (m_browser)
        connect(m_browser, &ConnectionBrowser::sessionsChanged, this, &EditorPage::updateSessions);
    connect(m_editor, &QsciScintilla::modificationChanged, this, &WorkspacePage::titleChanged);
    ResultView *view = m_resultPanel->resultView();
    connect(view, &ResultView::saveRequested, this, [this] { saveChanges(true); });
    connect(view, &ResultView::exportAllRequested, this, &EditorPage::exportAll);
    connect(m_editor, &SqlEditor::objectActivated, this,
            [this](quint32 oid, catalog::ObjectKind kind, const QString &) {
                if (m_session)
                    emit objectRequested(m_session, m_database, kind, oid);
            });

    m_editor->snapshotProvider = [page = QPointer<EditorPage>(this)]() -> std::shared_ptr<const catalog::Snapshot> {
        if (!page || !page->m_session)
            return {};
        return page->m_session->snapshot(page->m_database);
    };
}

EditorPage::~EditorPage()
{
    // No result, end-of-job or state slot may run while the members go.
    disconnect(m_connection, nullptr, this, nullptr);
    m_onBatchEnd = nullptr;
}

// Titles and colour ----------------------------------------------------------

namespace {

// The profile's name, with the page's database when it is not the profile's own.
QString connectionName(const Session &session, const QString &database)
{
    QString text = session.profile().displayName();
    if (!database.isEmpty() && database != session.profile().database)
        text += QLatin1Char('/') + database;
    return text;
}

} // namespace

QString EditorPage::displayName() const
{
    return m_filePath.isEmpty() ? m_baseTitle : QFileInfo(m_filePath).fileName();
}

QString EditorPage::title() const
{
    QString text = displayName();
    if (m_editor->isModified())
        text += QLatin1Char('*');
    if (m_session)
        text += QStringLiteral(" · ") + connectionName(*m_session, m_database);
    return text;
}

QColor EditorPage::color() const
{
    if (!m_session)
        return {};
    return QColor::fromString(m_session->profile().color);
}

QString EditorPage::effectiveDatabase() const
{
    if (!m_database.isEmpty() || !m_session)
        return m_database;
    return m_session->profile().database;
}

// Sessions and the connection ------------------------------------------------

void EditorPage::openConnection()
{
    if (!m_session)
        return;
    m_connection->open(m_session->profile().conninfo(m_session->credentials().password, m_database,
                                                     m_session->endpoint()));
}

void EditorPage::setSession(Session *session, const QString &database)
{
    m_reconnecting = false;
    if (m_current) {
        // The cancel request still reaches the server after the close below.
        m_connection->cancel();
        finishAll();
    }
    m_queue.clear();
    m_connection->close();

    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    m_database = database;

    if (m_session) {
        m_session->attach(m_connection);
        connect(m_session, &Session::stateChanged, this, &EditorPage::updateSessions);
        connect(m_session, &Session::snapshotChanged, this, &EditorPage::onSnapshotChanged);
        log(tr("Connecting to %1…").arg(connectionName(*m_session, m_database)));
        openConnection();
    }
    updateSessions();
    updateActions();
    updateStatus();
    emit titleChanged();
}

bool EditorPage::changeConnection(Session *session, const QString &database)
{
    if (session == m_session.data() && database == m_database)
        return true;
    QPointer<EditorPage> self(this);
    QPointer<Session> target(session);
    const bool agreed = maybeEndTransaction(tr("switching the connection"));
    if (!self || !agreed)
        return false;
    // The chosen session may have gone while the question was open.
    setSession(target, target ? database : QString());
    return true;
}

void EditorPage::onSnapshotChanged(const QString &database)
{
    if (database == effectiveDatabase())
        m_editor->refreshSemantics();
}

void EditorPage::onConnectionState(pg::Connection::State state)
{
    if (state == pg::Connection::Failed) {
        const QString error = m_connection->lastError();
        m_failureLogged = error;
        log(error, true);
        noteLostTransaction(m_knownTransactionStatus);
        m_knownTransactionStatus = 0;
        if (m_current) {
            m_resultPanel->resultView()->showError(error);
            finishAll();
        }
    } else if (state == pg::Connection::Ready && !m_current) {
        m_failureLogged.clear();
        log(tr("Connected to %1.").arg(m_session ? connectionName(*m_session, m_database) : title()));
        if (m_session)
            m_session->snapshot(m_database);
    }
    if (state == pg::Connection::Ready)
        m_knownTransactionStatus = m_connection->transactionStatus();
    updateActions();
    updateStatus();
}

void EditorPage::updateSessions()
{
    if (m_session) {
        const Session::State state = m_session->state();
        if (state == Session::Disconnected) {
            setSession(nullptr, QString());
            return;
        }
        if (state == Session::Connecting && !m_reconnecting) {
            m_reconnecting = true;
            const QString name = m_session->profile().displayName();
            dropConnection(tr("The connection to %1 was closed to reconnect.").arg(name));
            log(tr("Reconnecting to %1…").arg(name));
        } else if (state == Session::Failed && !m_reconnecting) {
            // The server or the tunnel is gone; nothing reconnects until the
            // user does. The page follows when the session is back.
            m_reconnecting = true;
            const QString name = m_session->profile().displayName();
            if (m_connection->state() == pg::Connection::Failed)
                m_connection->close(); // its own failure is logged already
            else
                dropConnection(m_session->lastError().isEmpty()
                                   ? tr("The connection to %1 failed.").arg(name)
                                   : tr("The connection to %1 failed: %2").arg(name, m_session->lastError()));
            log(tr("Not connected: use Reconnect to connect to %1 again; this page then reconnects too.")
                    .arg(name));
        } else if (state == Session::Connected && m_reconnecting) {
            m_reconnecting = false;
            openConnection();
        }
    } else if (m_connection->state() != pg::Connection::Disconnected) {
        m_connection->close();
    }

    const QSignalBlocker blocker(m_connectionBox);
    m_connectionBox->clear();
    m_connectionBox->addItem(tr("(not connected)"));
    std::vector<Session *> sessions;
    if (m_browser)
        sessions = m_browser->connectedSessions();
    if (m_session && std::find(sessions.begin(), sessions.end(), m_session.data()) == sessions.end())
        sessions.push_back(m_session);
    for (Session *session : sessions) {
        const bool own = session == m_session.data();
        QString label = session->profile().displayName();
        if (own && !m_database.isEmpty() && m_database != session->profile().database)
            label += QLatin1Char('/') + m_database;
        if (session->state() == Session::Connecting)
            label = tr("%1 (reconnecting…)").arg(label);
        else if (session->state() != Session::Connected)
            label = tr("%1 (not connected)").arg(label);
        m_connectionBox->addItem(Icons::connection(session->profile().color, true), label);
        const int index = m_connectionBox->count() - 1;
        m_connectionBox->setItemData(index, QVariant::fromValue(QPointer<Session>(session)), Qt::UserRole);
        m_connectionBox->setItemData(index, own ? m_database : QString(), DatabaseRole);
        if (own)
            m_connectionBox->setCurrentIndex(index);
    }
    if (!m_session)
        m_connectionBox->setCurrentIndex(0);
    updateTargetColor();
    updateActions();
}

void EditorPage::onConnectionChosen(int index)
{
    const QPointer<Session> session = m_connectionBox->itemData(index, Qt::UserRole).value<QPointer<Session>>();
    const QString database = m_connectionBox->itemData(index, DatabaseRole).toString();
    QPointer<EditorPage> self(this);
    if (!changeConnection(session, database) && self)
        updateSessions();
}

void EditorPage::noteLostTransaction(int status)
{
    if (status == 1 || status == 2 || status == 3)
        log(tr("The transaction that was open ended with the connection: the server rolls back whatever it had "
               "not committed."),
            true);
}

void EditorPage::dropConnection(const QString &message)
{
    const int status = m_connection->state() == pg::Connection::Failed ? m_knownTransactionStatus
                                                                          : m_connection->transactionStatus();
    if (m_current) {
        // Left running, a statement would still commit on the server.
        m_connection->cancel();
        m_resultPanel->resultView()->showError(message);
        finishAll();
    }
    m_queue.clear();
    m_connection->close();
    m_knownTransactionStatus = 0;
    log(message, true);
    noteLostTransaction(status);
}

void EditorPage::updateActions()
{
    const bool idle = m_connection->state() == pg::Connection::Ready && !m_current;
    const int status = m_connection->transactionStatus();
    runAction->setEnabled(idle);
    explainAction->setEnabled(idle);
    explainAnalyzeAction->setEnabled(idle);
    cancelAction->setEnabled(m_current.has_value());
    beginAction->setEnabled(idle && status == 0);
    commitAction->setEnabled(idle && status == 2);
    rollbackAction->setEnabled(idle && (status == 2 || status == 3));
    reconnectAction->setEnabled(!m_session.isNull());
    disconnectAction->setEnabled(!m_session.isNull());
}

void EditorPage::updateStatus()
{
    const pg::Connection::State state = m_connection->state();
    // Between a job's last reply and its end the job still runs, and before
    // the loop turns again the page sends the next job (Busy) or ends the
    // batch, each updating the status. Drawn now, the transaction mark would
    // go grey and back, and be painted again, for every statement of a script.
    if (state == pg::Connection::Ready && m_current)
        return;
    const int status = m_connection->transactionStatus();
    // Called a few times per statement: the widgets change only when what they show does.
    const int shown = int(state) * 8 + status;
    if (shown == m_statusShown)
        return;
    m_statusShown = shown;
    QString text;
    switch (state) {
    case pg::Connection::Disconnected:
        text = tr("Not connected");
        break;
    case pg::Connection::Connecting:
        text = tr("Connecting…");
        break;
    case pg::Connection::Ready:
        break;
    case pg::Connection::Busy:
        text = tr("Running…");
        break;
    case pg::Connection::Failed:
        text = tr("Connection failed");
        break;
    }
    if (m_statusLabel->text() != text)
        m_statusLabel->setText(text);
    const QString sheet = state == pg::Connection::Failed ? QStringLiteral("color: #c62828;") : QString();
    if (m_statusLabel->styleSheet() != sheet)
        m_statusLabel->setStyleSheet(sheet);

    const bool failed = status == 3;
    // Called a few times per statement: the pixmap is made again only when it changes.
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    const QString key = QStringLiteral("%1/%2/%3").arg(failed).arg(size).arg(devicePixelRatioF());
    if (m_transactionLabel->property("iconKey").toString() != key) {
        m_transactionLabel->setPixmap(Icons::transaction(failed).pixmap(QSize(size, size), devicePixelRatioF()));
        m_transactionLabel->setProperty("iconKey", key);
    }
    m_transactionLabel->setEnabled(status == 1 || status == 2 || status == 3);
    if (failed)
        m_transactionLabel->setToolTip(tr("Transaction failed: roll it back"));
    else if (status == 1 || status == 2)
        m_transactionLabel->setToolTip(tr("In transaction: commit or roll it back"));
    else if (state == pg::Connection::Ready)
        m_transactionLabel->setToolTip(tr("Not in transaction (autocommit)"));
    else
        m_transactionLabel->setToolTip(tr("Not in transaction"));
}

void EditorPage::updateTargetColor()
{
    QPalette palette = QApplication::palette();
    const QColor target = color();
    if (target.isValid()) {
        for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window}) {
            for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                const QColor base = palette.color(group, role);
                palette.setColor(group, role,
                                 QColor(int(base.red() * 0.75 + target.red() * 0.25),
                                        int(base.green() * 0.75 + target.green() * 0.25),
                                        int(base.blue() * 0.75 + target.blue() * 0.25)));
            }
        }
    }
    m_connectionBox->setPalette(palette);
    m_connectionBox->setProperty("connectionColor", target);
}

// Questions ------------------------------------------------------------------

QAbstractButton *EditorPage::ask(QMessageBox *box)
{
    // The box is a child of the page: when the page goes while it is open,
    // the box goes with it and the guard reads null.
    QPointer<QMessageBox> guard(box);
    if (prompts.box)
        return prompts.box(*box);
    box->exec();
    return guard ? guard->clickedButton() : nullptr;
}

int EditorPage::runDialog(QDialog *dialog)
{
    if (prompts.dialog)
        return prompts.dialog(*dialog);
    return dialog->exec();
}

bool EditorPage::maybeClose()
{
    QPointer<EditorPage> self(this);
    if (!maybeSave() || !self)
        return false;
    const bool agreed = maybeEndTransaction(tr("closing it"));
    return self && agreed;
}

// Script files ---------------------------------------------------------------

bool EditorPage::isBlank() const
{
    return m_filePath.isEmpty() && !m_editor->isModified() && m_editor->length() == 0;
}

bool EditorPage::isModified() const
{
    return m_editor->isModified();
}

namespace {

// What a script file gives the editor.
struct ScriptText
{
    QByteArray text; // UTF-8 for the editor, without NUL bytes
    // The file's bytes where the text shows them otherwise: saved back unchanged.
    std::optional<QByteArray> undecoded;
    bool crlf = false;
    bool invalid = false; // not valid UTF-8
    bool hadNul = false;
    QString error; // the file could not be read
};

ScriptText scriptText(const QByteArray &bytes)
{
    ScriptText script;
    script.crlf = hasCrLf(bytes);
    if (!bytes.startsWith("\xEF\xBB\xBF") && !bytes.contains('\0') && bytes.isValidUtf8()) {
        // Already the editor's own encoding: handed over as they are, neither
        // decoded nor encoded again.
        script.text = bytes;
        return script;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    // The editor ends its text at a NUL: shown whole, each NUL as U+FFFD,
    // never cut short (a cut DELETE would lose its WHERE).
    script.invalid = decoder.hasError();
    script.hadNul = bytes.contains('\0');
    if (script.hadNul)
        text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    // Shown with replacement characters, but the bytes are kept: saving the
    // unchanged text writes them back as they were.
    if (script.invalid || script.hadNul)
        script.undecoded = bytes;
    script.text = text.toUtf8();
    return script;
}

} // namespace

bool EditorPage::openFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // What the text needs once it is in the editor.
    const auto opened = [this](const ScriptText &script) {
        m_editor->setEolMode(script.crlf ? QsciScintilla::EolWindows : QsciScintilla::EolUnix);
        m_undecodedFile = script.undecoded;
        m_fileHadNul = script.hadNul;
        if (script.invalid) {
            log(tr("%1 is not valid UTF-8: the bytes that are not are shown as \uFFFD, and statements that hold "
                   "one are not run. While the text is not changed, saving keeps the file's bytes; after a change, "
                   "saving asks first.")
                    .arg(m_filePath),
                true);
        }
        if (script.hadNul) {
            log(tr("%1 holds NUL bytes, which no statement can contain: each is shown as \uFFFD, and "
                   "statements that hold one are not run. While the text is not changed, saving keeps the file's "
                   "bytes; after a change, saving asks first.")
                    .arg(m_filePath),
                true);
        }
        if (m_undecodedFile)
            m_resultPanel->showMessages();
    };
    const auto named = [this](const QString &filePath) {
        m_filePath = filePath;
        setToolTip(m_filePath);
        emit titleChanged();
    };

    if (file.size() < SqlEditor::backgroundLoadSize) {
        const ScriptText script = scriptText(file.readAll());
        m_editor->setUtf8Text(script.text);
        named(absolute);
        opened(script);
        return true;
    }

    // A large script is read, checked and put into a document on a worker;
    // the page takes the file's name now and its text when it is ready.
    file.close();
    m_undecodedFile.reset();
    m_fileHadNul = false;
    named(absolute);
    auto script = std::make_shared<ScriptText>();
    m_editor->loadText(
        [script, absolute] {
            QFile file(absolute);
            if (!file.open(QIODevice::ReadOnly)) {
                script->error = file.errorString();
                return QByteArray();
            }
            *script = scriptText(file.readAll());
            if (file.error() != QFileDevice::NoError) {
                script->error = file.errorString();
                return QByteArray();
            }
            return std::exchange(script->text, QByteArray());
        },
        [this, script, opened, named](bool ok) {
            if (ok && script->error.isEmpty()) {
                opened(*script);
                return;
            }
            // Nothing was read: the page no longer stands for the file, so that
            // saving cannot empty it.
            const QString failed = m_filePath;
            named(QString());
            log(tr("Could not open %1: %2")
                    .arg(failed, ok ? script->error : tr("the text does not fit in memory")),
                true);
            m_resultPanel->showMessages();
        });
    return true;
}

bool EditorPage::saveFile(const QString &path, QString *error)
{
    // Never the empty text of a script still loading, nor of one that could
    // not be read in the end.
    if (m_editor->isLoading()) {
        const QString opening = m_filePath;
        m_editor->finishLoading();
        if (m_filePath != opening) {
            if (error)
                *error = tr("%1 could not be read.").arg(opening);
            return false;
        }
    }
    const bool keepBytes = m_undecodedFile && !m_editor->isModified();
    // A failed write leaves the old file as it was and the page modified.
    if (!writeFileAtomically(path, keepBytes ? *m_undecodedFile : m_editor->utf8Text(), error))
        return false;
    if (!keepBytes)
        m_undecodedFile.reset();
    m_editor->setModified(false);
    m_filePath = QFileInfo(path).absoluteFilePath();
    setToolTip(m_filePath);
    emit titleChanged();
    return true;
}

namespace {

// A script that was not valid UTF-8 and has changed loses its undecodable
// bytes when saved: only with the user's consent.
bool mayReplaceBytes(EditorPage *page, const std::optional<QByteArray> &undecoded, bool hadNul,
                     const QString &path, const std::function<QAbstractButton *(QMessageBox *)> &ask)
{
    if (!undecoded || !page->isModified())
        return true;
    const QString text = hadNul ? EditorPage::tr("%1 held NUL bytes when it was opened. Saving the changed text "
                                                 "writes each of them as the character \uFFFD. Save anyway?")
                                : EditorPage::tr("%1 was not valid UTF-8 when it was opened. "
                                                 "Saving the changed text writes every byte "
                                                 "that was not as the character \uFFFD. Save "
                                                 "anyway?");
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, EditorPage::tr("Save"), text.arg(path),
                                                QMessageBox::Save | QMessageBox::Cancel, page);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Cancel);
    QAbstractButton *clicked = ask(box);
    if (!box)
        return false;
    const bool save = clicked && clicked == box->button(QMessageBox::Save);
    delete box;
    return save;
}

} // namespace

bool EditorPage::save()
{
    // What the question below depends on is known once the script is in.
    m_editor->finishLoading();
    if (m_filePath.isEmpty())
        return saveAs();
    QPointer<EditorPage> self(this);
    if (!mayReplaceBytes(this, m_undecodedFile, m_fileHadNul, m_filePath, [this](QMessageBox *box) { return ask(box); })
        || !self)
        return false;
    QString error;
    if (saveFile(m_filePath, &error))
        return true;
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, tr("Save"),
                                                tr("Could not save %1:\n%2").arg(m_filePath, error),
                                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    ask(box);
    delete box;
    return false;
}

bool EditorPage::saveAs()
{
    QString start = m_filePath;
    if (start.isEmpty()) {
        QSettings settings;
        start = settings.value(QLatin1String(lastDirectoryKey)).toString();
    }
    QPointer<EditorPage> self(this);
    const QString chosen = prompts.saveFileName
        ? prompts.saveFileName(start)
        : QFileDialog::getSaveFileName(this, tr("Save SQL Script"), start, tr("SQL scripts (*.sql);;All files (*)"));
    if (!self || chosen.isEmpty())
        return false;
    {
        QSettings settings;
        config::rememberSetting(settings, QLatin1String(lastDirectoryKey), QFileInfo(chosen).absolutePath());
    }
    if (!mayReplaceBytes(this, m_undecodedFile, m_fileHadNul, chosen, [this](QMessageBox *box) { return ask(box); })
        || !self)
        return false;
    QString error;
    if (saveFile(chosen, &error))
        return true;
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, tr("Save"),
                                                tr("Could not save %1:\n%2").arg(chosen, error),
                                                QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    ask(box);
    delete box;
    return false;
}

bool EditorPage::maybeSave()
{
    if (!m_editor->isModified())
        return true;
    QPointer<EditorPage> self(this);
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, tr("Unsaved Changes"),
                                                tr("Save the changes to %1?").arg(displayName()),
                                                QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                                this);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Save);
    QAbstractButton *clicked = ask(box);
    if (!self || !box)
        return false;
    const QMessageBox::StandardButton answer = clicked ? box->standardButton(clicked) : QMessageBox::Cancel;
    delete box;
    if (answer == QMessageBox::Save)
        return save();
    return answer == QMessageBox::Discard;
}

void EditorPage::log(const QString &text, bool error)
{
    m_resultPanel->log(text, error);
}

} // namespace tellmora
