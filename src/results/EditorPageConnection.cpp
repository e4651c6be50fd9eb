// An editor page's connection: the sessions it can use, changing and
// dropping them, the status and actions that follow them, and the title and
// colour the page takes from its connection.

#include "results/EditorPage.h"

#include "browser/ConnectionBrowser.h"
#include "browser/Icons.h"
#include "editor/SqlEditor.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/StatementText.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

namespace tellmora {

namespace {

constexpr int DatabaseRole = Qt::UserRole + 1;

// What closes the session under the page, as the page's sentences name it.
QString sessionClosingText(Session::Closing closing)
{
    switch (closing) {
    case Session::Closing::Disconnect:
        return EditorPage::tr("disconnecting");
    case Session::Closing::Delete:
        return EditorPage::tr("deleting the connection");
    case Session::Closing::Reconnect:
        return EditorPage::tr("reconnecting");
    case Session::Closing::Connect:
        return EditorPage::tr("connecting again");
    }
    return QString();
}

} // namespace

// Titles and colour ----------------------------------------------------------

// The profile's name, with the page's database when it is not the profile's own.
QString EditorPage::connectionName(const Session &session, const QString &database)
{
    QString text = session.profile().displayName();
    if (!database.isEmpty() && database != session.profile().database)
        text += QLatin1Char('/') + database;
    return text;
}

QString EditorPage::displayName() const
{
    return m_filePath.isEmpty() ? m_baseTitle : QFileInfo(m_filePath).fileName();
}

QString EditorPage::title() const
{
    return titleText(m_editor->isModified());
}

// Sentences name the page without the unsaved mark, which only the tab shows.
QString EditorPage::titleText(bool modifiedMark) const
{
    QString text = displayName();
    if (modifiedMark)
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

QString EditorPage::databaseOf(const Session &session, const QString &database)
{
    return database.isEmpty() ? session.profile().database : database;
}

QString EditorPage::effectiveDatabase() const
{
    return m_session ? databaseOf(*m_session, m_database) : m_database;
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
    m_keptConnection = false;
    if (m_session && (m_current || holdsTransaction(m_connection->transactionStatus()))) {
        // Asked before (the switch's question, or Disconnect's): what was on
        // its way ends with the connection, as with Reconnect.
        const QString name = m_session->profile().displayName();
        dropConnection(session ? tr("The connection to %1 was closed to switch the connection.").arg(name)
                               : tr("The connection to %1 was closed to disconnect.").arg(name));
    } else if (m_current) {
        // The cancel request still reaches the server after the close below.
        m_connection->cancel();
        finishAll();
    }
    endRowsOfOtherConnection(session, database);
    ResultModel *model = m_resultPanel->resultView()->model();
    if (!session && model->hasChanges()) {
        // Without a connection nothing can save them, and the profile
        // connected again is another session: asked about before.
        model->discardChanges();
        log(tr("The row changes not saved yet were discarded."));
    }
    m_queue.clear();
    m_connection->close();

    if (m_session) {
        disconnect(m_session, nullptr, this, nullptr);
        m_session->detach(m_connection);
    }
    m_session = session;
    m_database = database;

    if (m_session) {
        Session::CloseHooks hooks;
        hooks.mayClose = [page = QPointer<EditorPage>(this)](Session::Closing closing) {
            // A COMMIT on its way is seen to its end before anything is
            // asked: the busy editors' question would call it rolled back.
            if (page && !page->awaitCommitBefore(sessionClosingText(closing), false))
                return !page;
            return !page || page->maybeDiscardEditsAtSessionClose(closing, sessionClosingText(closing));
        };
        hooks.asking = [page = QPointer<EditorPage>(this)](Session::Closing closing) -> std::function<bool()> {
            if (!page)
                return {};
            return [page, asked = page->asking(), closing] {
                return !page || page->answerHolds(asked, sessionClosingText(closing));
            };
        };
        m_session->attach(m_connection, std::move(hooks));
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
    // A close or switch already waiting for the server decides.
    if (m_endingTransaction)
        return false;
    QPointer<EditorPage> self(this);
    QPointer<Session> target(session);
    // A COMMIT on its way first: a save's own may make the row edits final.
    if (!awaitCommitBefore(tr("switching the connection"), false) || !self)
        return false;
    if (!maybeDiscardEdits(session, database))
        return false;
    const bool agreed = maybeEndTransaction(tr("switching the connection"), false);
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
        // The running statement's FATAL error has said it already; what libpq
        // adds about a server that closed the connection is no news.
        if (!failureLogged(error))
            log(error, true);
        m_failureLogged = error;
        if (commitInFlight())
            log(lostCommitText(), true);
        else
            noteLostTransaction(statusAtLoss(m_knownTransactionStatus));
        m_knownTransactionStatus = TransactionIdle;
        // Only this page's connection ended (or it outlived the profile's):
        // reconnecting the session brings the page back.
        if (m_session && (m_session->state() == Session::Connected || m_keptConnection))
            log(notConnectedText(m_session->profile().displayName()));
        if (m_current) {
            showCurrentFailure(error);
            finishAll();
        }
    } else if (state == pg::Connection::Ready && !m_current) {
        m_failureLogged.clear();
        log(tr("Connected to %1.").arg(m_session ? connectionName(*m_session, m_database) : titleText(false)));
        if (m_session)
            m_session->snapshot(m_database);
    }
    if (state == pg::Connection::Ready)
        m_knownTransactionStatus = m_connection->transactionStatus();
    if (state == pg::Connection::Disconnected || state == pg::Connection::Failed)
        endRowsOfLostTransaction();
    updateActions();
    updateStatus();
    // The box named the session connected for this page's sake alone.
    if (state == pg::Connection::Failed && m_keptConnection)
        updateSessions();
}

void EditorPage::updateSessions()
{
    if (m_session) {
        const Session::State state = m_session->state();
        if (state == Session::Disconnected) {
            setSession(nullptr, QString());
            return;
        }
        if (state != Session::Failed)
            m_keptConnection = false;
        if (state == Session::Connecting && !m_reconnecting) {
            m_reconnecting = true;
            const QString name = m_session->profile().displayName();
            // Asked about before (Reconnect's question), they end with their rows.
            const ResultModel *model = m_resultPanel->resultView()->model();
            const bool changed = model->hasChanges();
            dropConnection(tr("The connection to %1 was closed to reconnect.").arg(name));
            if (changed && !model->hasChanges())
                log(tr("The row changes not saved yet were discarded."));
            log(tr("Reconnecting to %1…").arg(name));
        } else if (state == Session::Failed && !m_reconnecting && !m_keptConnection) {
            const QString name = m_session->profile().displayName();
            if (m_session->connectionEnded()) {
                // A server that stops ends every backend at once: this one's
                // end may be here already, and is read before the page says
                // it keeps its connection.
                const QPointer<EditorPage> self(this);
                const pg::Connection::State before = m_connection->state();
                m_connection->readArrived();
                if (!self || !m_session)
                    return;
                if (before != pg::Connection::Failed && m_connection->state() == pg::Connection::Failed)
                    log(notConnectedText(name));
            }
            const pg::Connection::State own = m_connection->state();
            if (m_session->connectionEnded() && own != pg::Connection::Failed
                && own != pg::Connection::Disconnected) {
                // Only the profile's own connection ended (a server that ends
                // idle sessions, a terminated backend): this one is in use
                // and stays, with what it holds, until it fails itself or
                // the user ends it.
                m_keptConnection = true;
                logProfileConnectionEnded(name);
            } else {
                // The server or the tunnel is gone; nothing reconnects until the
                // user does. The page follows when the session is back.
                m_reconnecting = true;
                if (own == pg::Connection::Failed) {
                    m_connection->close(); // its own failure is logged already, and what to do
                } else {
                    // The running statement's FATAL error may have given the reason.
                    const QString reason = m_session->lastError();
                    const bool told = failureLogged(reason);
                    dropConnection(connectionFailedText(name, told ? QString() : reason),
                                   told ? connectionFailedText(name, reason) : QString());
                    log(notConnectedText(name));
                }
                // A user who edits the profile to mend the failure needs Connect, not Reconnect.
                log(tr("Reconnect uses the settings %1 was opened with; changes made to it since apply at "
                       "Connect, which replaces the failed connection (choose it again in this page's box then).")
                        .arg(name));
            }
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
        // A page that kept its connection when the profile's ended is still connected.
        const bool kept = own && m_keptConnection && m_connection->state() != pg::Connection::Failed
            && m_connection->state() != pg::Connection::Disconnected;
        if (session->state() == Session::Connecting)
            label = tr("%1 (reconnecting…)").arg(label);
        else if (session->state() != Session::Connected && !kept)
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

bool EditorPage::failureLogged(const QString &text) const
{
    return !m_failureLogged.isEmpty()
        && text.section(QLatin1Char('\n'), 0, 0) == m_failureLogged.section(QLatin1Char('\n'), 0, 0);
}

QString EditorPage::notConnectedText(const QString &name) const
{
    return tr("Not connected: use Reconnect to connect to %1 again; this page then reconnects too.").arg(name);
}

void EditorPage::logProfileConnectionEnded(const QString &name)
{
    const QString reason = m_session->lastError().trimmed();
    log(reason.isEmpty()
            ? tr("The connection of %1 used for the tree and the catalog ended.").arg(name)
            : tr("The connection of %1 used for the tree and the catalog ended: %2").arg(name, reason));
    const bool transaction = holdsTransaction(statusAtLoss(m_connection->transactionStatus()));
    const bool running = m_current.has_value();
    QString kept;
    if (transaction && running)
        kept = tr("This page keeps its own connection, with its open transaction and its running statement.");
    else if (transaction)
        kept = tr("This page keeps its own connection, with its open transaction.");
    else if (running)
        kept = tr("This page keeps its own connection, with its running statement.");
    else
        kept = tr("This page keeps its own connection.");
    log(kept + QLatin1Char(' ')
        + tr("Reconnect connects %1 again: it asks first about pages with a transaction open or a statement "
             "running, and this page then reconnects too.")
              .arg(name));
}

QString EditorPage::connectionFailedText(const QString &name, const QString &reason) const
{
    return reason.isEmpty() ? tr("The connection to %1 failed.").arg(name)
                            : tr("The connection to %1 failed: %2").arg(name, reason);
}

int EditorPage::statusAtLoss(int status) const
{
    // The read-only transaction the page opened to run a query again, with
    // no transaction of the user's open, holds nothing to roll back.
    if (m_current && m_batchOwnsTransaction && m_rerunOpen)
        return TransactionIdle;
    if (status != TransactionActive || !m_current)
        return status;
    // What the page sends on its own opens no transaction of the user's: a
    // catalog query's text runs in one that ends with it, and a save or an
    // EXPLAIN ANALYZE outside a transaction ends the one it began, up to its
    // last job.
    if (m_current->kind != Job::Kind::Statement || m_current->ownTransaction)
        return m_batchOwnsTransaction ? TransactionIdle : m_statusBeforeJob;
    if (holdsTransaction(m_statusBeforeJob)
        || statement::holdsSeveralStatements(m_current->sql, m_current->strings))
        return m_statusBeforeJob == TransactionFailed ? TransactionFailed : TransactionOpen;
    return TransactionIdle;
}

void EditorPage::noteLostTransaction(int status)
{
    if (holdsTransaction(status))
        log(tr("The transaction that was open ended with the connection: the server rolls back whatever it had "
               "not committed."),
            true);
}

bool EditorPage::commitInFlight() const
{
    if (!m_current || m_current->kind == Job::Kind::Explain)
        return false;
    // A prepared transaction is made final whatever the session's own.
    if (statement::commitsPrepared(m_current->sql, m_current->strings))
        return true;
    if (!statement::mayCommit(m_current->sql, m_current->strings)
        && !statement::preparesTransaction(m_current->sql, m_current->strings))
        return false;
    // A lone COMMIT outside an open transaction commits nothing; a text that
    // holds more may have opened the transaction it commits.
    return m_statusBeforeJob == TransactionOpen
        || statement::holdsSeveralStatements(m_current->sql, m_current->strings);
}

bool EditorPage::prepareInFlight() const
{
    return commitInFlight() && statement::preparesTransaction(m_current->sql, m_current->strings)
        && !statement::mayCommit(m_current->sql, m_current->strings)
        && !statement::commitsPrepared(m_current->sql, m_current->strings);
}

QString EditorPage::lostCommitText() const
{
    if (prepareInFlight())
        return tr("The connection ended while a PREPARE TRANSACTION was on its way: whether the server prepared the "
                  "transaction, which then stays on the server after the connection, is unknown. Once reconnected, "
                  "look for it in pg_prepared_xacts.");
    return tr("The connection ended while a COMMIT was on its way: whether the server committed the transaction "
              "is unknown. Once reconnected, run the query again to see what the server holds.");
}

void EditorPage::dropConnection(const QString &message, const QString &shown)
{
    const int status = statusAtLoss(m_connection->state() == pg::Connection::Failed
                                        ? m_knownTransactionStatus
                                        : m_connection->transactionStatus());
    const bool commitLost = commitInFlight();
    const QString lost = commitLost ? lostCommitText() : QString();
    // The reason first, then what it ended.
    log(message, true);
    if (m_current) {
        // Left running, a statement would still commit on the server. A
        // ROLLBACK has nothing to stop, and the close ends the transaction
        // all the same: cancelled, it would only be seen to its end for
        // nothing, keeping the program waiting at quit.
        const bool rollingBack = m_current->kind == Job::Kind::Transaction && m_current->sql.startsWith("ROLLBACK");
        if (!rollingBack)
            m_connection->cancel();
        showCurrentFailure(shown.isEmpty() ? message : shown);
        finishAll();
    }
    m_queue.clear();
    m_connection->close();
    m_knownTransactionStatus = TransactionIdle;
    if (commitLost)
        log(lost, true);
    else
        noteLostTransaction(status);
}

void EditorPage::updateActions()
{
    const bool idle = m_connection->state() == pg::Connection::Ready && !m_current;
    const int status = m_connection->transactionStatus();
    const bool running = m_current.has_value();
    const bool mayBegin = idle && status == TransactionIdle;
    const bool mayCommit = idle && status == TransactionOpen;
    const bool mayRollBack = idle && (status == TransactionOpen || status == TransactionFailed);
    const bool session = !m_session.isNull();
    // Called a few times per statement, with the same answer while a script runs.
    const int shown = int(idle) | int(running) << 1 | int(mayBegin) << 2 | int(mayCommit) << 3 | int(mayRollBack) << 4
        | int(session) << 5;
    if (shown == m_actionsShown)
        return;
    m_actionsShown = shown;
    runAction->setEnabled(idle);
    explainAction->setEnabled(idle);
    explainAnalyzeAction->setEnabled(idle);
    cancelAction->setEnabled(running);
    beginAction->setEnabled(mayBegin);
    commitAction->setEnabled(mayCommit);
    rollbackAction->setEnabled(mayRollBack);
    reconnectAction->setEnabled(session);
    disconnectAction->setEnabled(session);
    m_resultPanel->resultView()->setHint(
        m_session ? tr("Run a statement with Ctrl+Return, or double-click an entry under DBA Tools or System Info "
                       "of a connected server.")
                  : tr("Run a statement with Ctrl+Return once the page has a connection (choose one at the left "
                       "of its tool bar), or double-click an entry under DBA Tools or System Info of a connected "
                       "server."));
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

    const bool failed = status == TransactionFailed;
    // Called a few times per statement: the pixmap is made again only when it changes.
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    const QString key = QStringLiteral("%1/%2/%3").arg(failed).arg(size).arg(devicePixelRatioF());
    if (m_transactionLabel->property("iconKey").toString() != key) {
        m_transactionLabel->setPixmap(Icons::transaction(failed).pixmap(QSize(size, size), devicePixelRatioF()));
        m_transactionLabel->setProperty("iconKey", key);
    }
    m_transactionLabel->setEnabled(holdsTransaction(status));
    if (failed)
        m_transactionLabel->setToolTip(tr("Transaction failed: roll it back"));
    else if (status == TransactionActive || status == TransactionOpen)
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

} // namespace tellmora
