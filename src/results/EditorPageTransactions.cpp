// Batches an editor page builds on its queue: transaction control, the
// question before the connection is given up, saving edited rows and
// exporting every row of the last query.

#include "results/EditorPage.h"

#include "app/WaitBox.h"
#include "catalog/rows/EditTarget.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveChangesDialog.h"
#include "results/SaveFile.h"
#include "results/StatementText.h"

#include <QAbstractButton>
#include <QAction>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStringList>
#include <QStringConverter>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace tellmora {

namespace {

// How long Roll Back, answered before the page gives up its connection, waits
// for the server to stop a running statement and to answer the ROLLBACK. A
// server that is there does both within milliseconds, over a slow link or a
// tunnel within a second or two; past that the page closes the connection
// instead, which rolls the transaction back all the same, rather than keep
// the user waiting on a server that may never answer (a frozen network, a
// stalled server, a statement that ignores the cancel).
constexpr int rollBackWaitMs = 5000;
// A COMMIT may rightly take long (a big transaction, a synchronous standby):
// after this a box says that the page is waiting for it, with a way out.
constexpr int commitWaitShownMs = 1000;

QString commitWaitingText(const QString &page, const QString &what)
{
    return EditorPage::tr("Waiting for the server to commit the transaction of %1.\n\nStop Waiting closes the "
                          "connection instead: whether the transaction was committed is then unknown, and %2 is "
                          "called off.")
        .arg(page, what);
}

QString prepareWaitingText(const QString &page, const QString &what)
{
    return EditorPage::tr("Waiting for the server to prepare the transaction of %1 (PREPARE TRANSACTION).\n\nStop "
                          "Waiting closes the connection instead: whether the transaction was prepared, and so stays "
                          "on the server, is then unknown, and %2 is called off.")
        .arg(page, what);
}

// The action as a sentence begins with it.
QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

} // namespace

void EditorPage::begin()
{
    if (beginAction->isEnabled())
        start({transactionJob("BEGIN", tr("Transaction started."))});
}

void EditorPage::commit()
{
    if (commitAction->isEnabled())
        start({transactionJob("COMMIT", tr("Committed."))});
}

void EditorPage::rollback()
{
    if (rollbackAction->isEnabled())
        start({transactionJob("ROLLBACK", tr("Rolled back."))});
}

bool EditorPage::maybeEndTransaction(const QString &what, bool closing)
{
    // A close or switch already waiting for the server decides.
    if (m_endingTransaction)
        return false;
    QPointer<EditorPage> self(this);
    // Nothing can roll back a COMMIT on its way: it is seen to its end.
    if (!awaitCommitBefore(what, false) || !self)
        return false;
    const int status = m_connection->transactionStatus();
    const bool running = m_current.has_value();
    if (!running && status != TransactionOpen && status != TransactionFailed)
        return true;

    QString question;
    if (running) {
        // While a statement runs the server reports no transaction status:
        // what the stop undoes depends on the status before the statement.
        if (m_statusBeforeJob == TransactionOpen || m_statusBeforeJob == TransactionFailed)
            question = tr("A statement is still running in %1. Stop it before %2? Anything it changed is rolled "
                          "back.");
        else
            question = tr("A statement is still running in %1. Stop it before %2? It is rolled back only if the "
                          "server stops it before it finishes; statements that already finished stay "
                          "committed.");
    } else if (status == TransactionOpen) {
        question = tr("%1 has a transaction open. Commit it before %2, or roll it back?");
    } else {
        question = tr("The transaction in %1 has failed; it is rolled back before %2.");
    }
    question = question.arg(titleText(false), what);

    // The queue runs on while the question is open: a COMMIT behind the
    // running statement may go out before the answer, and nothing rolls it back.
    const Asked asked = asking();
    m_endingTransaction = true;
    const auto ending = qScopeGuard([self] {
        if (self)
            self->m_endingTransaction = false;
    });
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, running ? tr("Statement Running") : tr("Open Transaction"), question,
                        QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton *commitButton = nullptr;
    if (status == TransactionOpen && !running)
        commitButton = box->addButton(tr("&Commit"), QMessageBox::AcceptRole);
    QPushButton *rollbackButton =
        box->addButton(running ? tr("&Stop and Roll Back") : tr("&Roll Back"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    QAbstractButton *clicked = ask(box);
    if (!self || !box)
        return false;
    const bool commitChosen = clicked && clicked == commitButton;
    const bool rollbackChosen = clicked && clicked == rollbackButton;
    delete box;
    if (!commitChosen && !rollbackChosen)
        return false;
    // The user decides again on what the page does now.
    if (!answerHolds(asked, what))
        return false;

    if (rollbackChosen) {
        const bool done = rollBackBefore(what);
        if (done && self)
            m_endedAtQuestion = Ended::RolledBack;
        return done && self;
    }

    // The transaction may have ended while the question was open.
    if (!m_current && m_connection->transactionStatus() == TransactionIdle)
        return true;
    Job job = transactionJob("COMMIT", tr("Committed before %1.").arg(what));
    job.reloadsSnapshot = true;
    bool completed = false;
    bool sent = false;
    if (!runAndWait({job}, &completed, &sent, QDeadlineTimer(QDeadlineTimer::Forever),
                    commitWaitingText(titleText(false), what)))
        return false;
    if (m_current) {
        // The user stopped waiting: the COMMIT's outcome goes with the connection.
        giveUpConnection(tr("Stopped waiting for the COMMIT: the connection to %1 was closed."));
        m_resultPanel->showMessages();
        return false;
    }
    if (completed && m_connection->transactionStatus() == TransactionIdle) {
        m_endedAtQuestion = Ended::Committed;
        // Committed with the server's warning (a standby that did not
        // confirm it), which the job logged: a page about to close stays,
        // so that it can be read.
        if (!closing || m_lastFinalWarnings.isEmpty())
            return true;
        log(tr("The page stays open, so that this can be read."));
        m_resultPanel->showMessages();
        return false;
    }
    m_resultPanel->showMessages();
    // Ended with the connection, the COMMIT may still have been carried out.
    const bool unknown = sent && m_connection->state() != pg::Connection::Ready;
    QPointer<QMessageBox> warning = new QMessageBox(
        QMessageBox::Warning, tr("Commit Failed"),
        unknown ? tr("The connection ended during the commit: whether the transaction was committed is unknown; "
                     "see Messages.")
                : tr("The transaction could not be committed; see Messages."),
        QMessageBox::Ok, this);
    warning->setTextFormat(Qt::PlainText);
    ask(warning);
    delete warning;
    return false;
}

bool EditorPage::answerHolds(const Asked &asked, const QString &what)
{
    if (m_finalsSent == asked.finalsSent && !commitInFlight())
        return true;
    QPointer<EditorPage> self(this);
    // The answer was to a question that no longer holds: what went out is
    // seen to its end, never cut, and the user decides again. A question's
    // own guard is not that of another close.
    m_endingTransaction = false;
    awaitCommitBefore(what, false);
    if (!self)
        return false;
    // Said as the server answered: committed, failed, or unknown once the
    // wait was stopped or the connection lost.
    const bool saved = m_lastFinalSaved;
    QString text;
    switch (m_current ? FinalEnd::OnItsWay : m_lastFinalEnd) {
    case FinalEnd::Committed:
        text = saved ? tr("The row changes being saved were sent while the question was open: they were not "
                          "discarded, and %1 is called off.")
                     : tr("A COMMIT was sent while the question was open: nothing was rolled back, and %1 is called "
                          "off.");
        break;
    case FinalEnd::Failed:
        text = saved ? tr("The row changes being saved were sent while the question was open, and the save failed: "
                          "%1 is called off.")
                     : tr("A COMMIT was sent while the question was open, and it failed: %1 is called off.");
        break;
    case FinalEnd::OnItsWay:
        text = saved ? tr("The row changes being saved were sent while the question was open: whether the server "
                          "holds them is unknown, and %1 is called off.")
                     : tr("A COMMIT was sent while the question was open: whether the server committed it is "
                          "unknown, and %1 is called off.");
        break;
    }
    log(text.arg(what), true);
    m_resultPanel->showMessages();
    return false;
}

bool EditorPage::awaitCommitBefore(const QString &what, bool closing)
{
    if (!commitInFlight())
        return true;
    if (m_endingTransaction)
        return false;
    const bool preparing = prepareInFlight();
    QPointer<EditorPage> self(this);
    m_endingTransaction = true;
    m_commitOutcomeAwaited = true;
    const auto ending = qScopeGuard([self] {
        if (!self)
            return;
        self->m_endingTransaction = false;
        self->m_commitOutcomeAwaited = false;
        self->releaseHeldWarnings();
    });
    // The connection is given up once the COMMIT has ended, so nothing after
    // it is sent. A save's roll-back has nothing left to do: a COMMIT ends
    // the transaction whatever its answer.
    const bool dropped =
        std::any_of(m_queue.begin(), m_queue.end(), [](const Job &job) { return !job.onlyAfterFailure; });
    m_queue.clear();
    if (dropped)
        log(tr("The statements after the COMMIT are not run: %1 waits for its answer.").arg(what));

    // The answer: an error, or warnings with the COMMIT tag (a synchronous
    // standby that did not confirm it in time).
    bool ended = false;
    bool failed = false;
    QObject watch;
    connect(m_connection, &pg::Connection::resultReady, &watch, [&ended, &failed](const pg::Result &result) {
        failed = failed || (!ended && result.isError());
    });
    connect(m_connection, &pg::Connection::queryFinished, &watch, [&ended] { ended = true; });
    if (!waitForBatchEnd(QDeadlineTimer(QDeadlineTimer::Forever),
                         preparing ? prepareWaitingText(titleText(false), what)
                                   : commitWaitingText(titleText(false), what),
                         nullptr))
        return false;
    if (m_current) {
        // The user stopped waiting: the COMMIT's outcome goes with the connection.
        giveUpConnection(preparing
                             ? tr("Stopped waiting for the PREPARE TRANSACTION: the connection to %1 was closed.")
                             : tr("Stopped waiting for the COMMIT: the connection to %1 was closed."));
        m_resultPanel->showMessages();
        return false;
    }
    const QStringList warnings = m_lastFinalWarnings;
    const bool answered = ended && !failed && m_connection->state() == pg::Connection::Ready;
    if (answered && warnings.isEmpty() && preparing) {
        // Neither committed nor rolled back: it waits on the server for COMMIT PREPARED or ROLLBACK PREPARED.
        log(tr("Prepared before %1: the transaction stays on the server until it is committed or rolled back as "
               "prepared.")
                .arg(what));
        return true;
    }
    if (answered && warnings.isEmpty()) {
        log(tr("Committed before %1.").arg(what));
        m_endedAtQuestion = Ended::Committed;
        return true;
    }
    m_resultPanel->showMessages();
    if (answered) {
        if (!m_lastFinalWarned)
            logCommitWarnings(preparing ? tr("Prepared, with the server's warning: %1")
                                        : tr("Committed, with the server's warning: %1"),
                              warnings);
        // A page that stays says it; one about to close stays, so that it can be read.
        if (!closing)
            return true;
        log(tr("The page stays open, so that this can be read."));
        return false;
    }
    // The error, or the lost connection with its unknown outcome, is logged.
    if (!closing)
        return true;
    QString failure;
    if (preparing)
        failure = failed ? tr("The transaction could not be prepared; see Messages.")
                         : tr("The connection ended during the PREPARE TRANSACTION: whether the transaction was "
                              "prepared is unknown; see Messages.");
    else
        failure = failed ? tr("The transaction could not be committed; see Messages.")
                         : tr("The connection ended during the commit: whether the transaction was committed is "
                              "unknown; see Messages.");
    QPointer<QMessageBox> warning = new QMessageBox(
        QMessageBox::Warning, preparing ? tr("Prepare Failed") : tr("Commit Failed"), failure, QMessageBox::Ok, this);
    warning->setTextFormat(Qt::PlainText);
    ask(warning);
    delete warning;
    return false;
}

void EditorPage::closeCancelled()
{
    // The log said what was done "before closing it": the page stays after all.
    switch (std::exchange(m_endedAtQuestion, Ended::Nothing)) {
    case Ended::Nothing:
        break;
    case Ended::RolledBack:
        log(tr("%1 was then cancelled: the page stays open, and its transaction stays rolled back.")
                .arg(capitalized(m_closingFor)));
        break;
    case Ended::Committed:
        log(tr("%1 was then cancelled: the page stays open, and its transaction stays committed.")
                .arg(capitalized(m_closingFor)));
        break;
    }
}

bool EditorPage::rollBackBefore(const QString &what)
{
    QPointer<EditorPage> self(this);
    // One bound for the stop and the ROLLBACK together: the user waits at most this long.
    const QDeadlineTimer deadline(rollBackWaitMs);
    if (m_current) {
        // The statement is stopped first; the rest of its batch never runs.
        m_queue.clear();
        bool cancelFailed = false;
        QObject watch; // a failure inside cancel() counts too
        connect(m_connection, &pg::Connection::cancelFailed, &watch, [&cancelFailed] { cancelFailed = true; });
        cancel();
        if (!self || !waitForBatchEnd(deadline, QString(), &cancelFailed))
            return false;
        if (m_current) {
            // The server did not hear the cancel, or did not act on it in
            // time: the connection goes, and with it the transaction; the
            // close sends the cancel again and sees the statement end.
            giveUpConnection(cancelFailed ? tr("The statement could not be stopped, so the connection to %1 was closed.")
                                          : tr("The server did not stop the statement within %1 seconds, so the "
                                               "connection to %2 was closed.")
                                                .arg(rollBackWaitMs / 1000));
            return true;
        }
    }
    if (!holdsTransaction(m_connection->transactionStatus()))
        return true;
    bool completed = false;
    bool sent = false;
    if (!runAndWait({transactionJob("ROLLBACK", tr("Rolled back before %1.").arg(what))}, &completed, &sent, deadline))
        return false;
    if (m_current) {
        giveUpConnection(tr("The server did not answer the ROLLBACK within %1 seconds, so the connection to %2 "
                            "was closed.")
                             .arg(rollBackWaitMs / 1000));
        return true;
    }
    // A ROLLBACK lost with the connection is done all the same: the server
    // rolls back when the connection goes, and the lost connection says so.
    if (!holdsTransaction(m_connection->transactionStatus()) || m_connection->state() != pg::Connection::Ready)
        return true;
    m_resultPanel->showMessages();
    return false;
}

void EditorPage::giveUpConnection(const QString &message)
{
    // Closing the connection tells the server to roll back what it holds; the
    // lost transaction, or COMMIT, is logged after the reason.
    dropConnection(message.arg(m_session ? m_session->profile().displayName() : titleText(false)));
    // The page connects anew, unless its session is away.
    if (m_session && m_session->state() == Session::Connected && !m_reconnecting) {
        openConnection();
    } else if (m_session && m_session->state() == Session::Failed && !m_reconnecting) {
        // It had kept its connection when the profile's ended: it now
        // follows the session back, as the other pages do.
        m_keptConnection = false;
        m_reconnecting = true;
        log(notConnectedText(m_session->profile().displayName()));
        updateSessions();
    }
}

bool EditorPage::runAndWait(std::deque<Job> jobs, bool *completed, bool *sent, const QDeadlineTimer &deadline,
                            const QString &waiting)
{
    QPointer<EditorPage> self(this);
    bool done = false;
    m_onBatchEnd = [&done](bool ended) { done = ended; };
    start(std::move(jobs));
    *sent = self && m_current;
    if (*sent && !waitForBatchEnd(deadline, waiting, nullptr))
        return false;
    if (!self)
        return false;
    m_onBatchEnd = nullptr;
    *completed = done;
    return true;
}

bool EditorPage::waitForBatchEnd(const QDeadlineTimer &deadline, const QString &waiting, bool *cancelFailed)
{
    QPointer<EditorPage> self(this);
    if (!m_current)
        return true;
    QEventLoop loop;
    connect(this, &EditorPage::runningChanged, &loop, [&loop](bool running) {
        if (!running)
            loop.quit();
    });
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    if (cancelFailed) {
        connect(m_connection, &pg::Connection::cancelFailed, &loop, [&loop, cancelFailed] {
            *cancelFailed = true;
            loop.quit();
        });
    }
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!deadline.isForever())
        limit.start(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
    // A COMMIT answered at once shows no box.
    QTimer shown;
    shown.setSingleShot(true);
    QPointer<QMessageBox> box;
    if (!waiting.isEmpty()) {
        // The page as context: a page deleted in this loop can leave the quit
        // and this timeout in one pass of the event loop, and no box may then
        // be made for it.
        connect(&shown, &QTimer::timeout, this, [this, &loop, &box, &waiting] {
            box = new WaitBox(tr("Committing"), waiting, this);
            QPushButton *stop = box->addButton(tr("&Stop Waiting"), QMessageBox::DestructiveRole);
            connect(stop, &QPushButton::clicked, &loop, &QEventLoop::quit);
            box->setWindowModality(Qt::ApplicationModal);
            box->show();
        });
        shown.start(commitWaitShownMs);
    }
    if (!cancelFailed || !*cancelFailed)
        loop.exec();
    delete box.data();
    return !self.isNull();
}

void EditorPage::saveChanges(bool confirm)
{
    ResultModel *model = m_resultPanel->resultView()->model();
    if (!model->hasChanges() || model->editTarget().keyColumns.empty())
        return;
    if (m_current) {
        log(tr("Wait for the running statement before saving."), true);
        m_resultPanel->showMessages();
        return;
    }
    if (m_connection->state() != pg::Connection::Ready) {
        log(m_session ? tr("The page is not connected to %1; nothing was saved.")
                            .arg(connectionName(*m_session, m_database))
                      : tr("The page has no connection; nothing was saved."),
            true);
        m_resultPanel->showMessages();
        return;
    }
    if (!rowsReadHere()) {
        log(tr("These rows were not read on this page's connection; nothing was saved."), true);
        return;
    }
    const catalog::EditTarget target = model->editTarget();
    const QList<QByteArray> statements = catalog::dmlStatements(target, model->changes());
    const int status = m_connection->transactionStatus();
    if (status == TransactionFailed) {
        log(tr("The current transaction has failed; roll it back before saving."), true);
        return;
    }
    // The keys name their rows under the settings they were read under; the
    // up-front checks of the edit target cover the settings the server does
    // not report.
    const QString changed = keySettingsChanged(m_lastQuerySettingsSent, m_lastQuerySettings);
    if (!changed.isEmpty()) {
        log(changed, true);
        m_resultPanel->showMessages();
        return;
    }
    const QString conflict = model->conflictingChanges();
    if (!conflict.isEmpty()) {
        // Two statements for one row would each report one changed row, and the last would win unseen.
        log(conflict, true);
        m_resultPanel->showMessages();
        return;
    }
    const bool inTransaction = status == TransactionOpen;
    if (confirm) {
        QPointer<EditorPage> self(this);
        QPointer<SaveChangesDialog> dialog = new SaveChangesDialog(
            target.schema + QLatin1Char('.') + target.table, statements, inTransaction, this);
        const int answer = runDialog(dialog);
        if (!self || !dialog)
            return;
        delete dialog;
        if (answer != QDialog::Accepted)
            return;
        // The rows may have ended (with their transaction or connection) while the dialog was open.
        if (!rowsReadHere()) {
            log(tr("The rows went while the dialog was open; nothing was saved."), true);
            return;
        }
    }

    const int n = int(statements.size());
    std::deque<Job> batch;
    batch.push_back(transactionJob(inTransaction ? "SAVEPOINT tellmora_save" : "BEGIN", QString()));
    // The role may have changed since the rows were read (a SET LOCAL ROLE
    // ended with its transaction, say) in ways no reading of the texts sent
    // can follow: the server says which role the save would run as.
    Job roleCheck;
    roleCheck.kind = Job::Kind::RoleCheck;
    roleCheck.sql = "SELECT current_user";
    roleCheck.readAs = target.role;
    batch.push_back(std::move(roleCheck));
    for (const QByteArray &statement : statements) {
        Job change;
        change.kind = Job::Kind::SaveChange;
        change.sql = statement;
        change.keySettings = m_lastQuerySettings;
        batch.push_back(std::move(change));
    }
    Job finish = transactionJob(inTransaction ? "RELEASE SAVEPOINT tellmora_save" : "COMMIT",
                                inTransaction ? tr("Saved %n change(s) in the open transaction.", nullptr, n)
                                              : tr("Saved %n change(s).", nullptr, n));
    finish.reloadsSnapshot = false;
    finish.endsSave = true;
    batch.push_back(std::move(finish));
    auto rollbackJob = [](const QByteArray &sql) {
        Job job = transactionJob(sql, QString());
        job.onlyAfterFailure = true;
        return job;
    };
    if (inTransaction) {
        batch.push_back(rollbackJob("ROLLBACK TO SAVEPOINT tellmora_save"));
        batch.push_back(rollbackJob("RELEASE SAVEPOINT tellmora_save"));
    } else {
        batch.push_back(rollbackJob("ROLLBACK"));
    }
    // The edited rows are shown afresh by running their query again where
    // "All rows" may run it, read-only, after the save is final: a refresh
    // that cannot run, or fails, leaves the saved rows shown as saved.
    const QString refusal = m_lastQuery ? rerunRefusal(false) : QString();
    if (m_lastQuery && refusal.isEmpty())
        std::ranges::move(rerunBatch(*m_lastQuery, false), std::back_inserter(batch));
    start(std::move(batch));
    if (!refusal.isEmpty() && m_current) {
        m_onBatchEnd = [this, refusal](bool completed) {
            if (!completed)
                return;
            log(refusal);
            noteSavedRowsLeftOut();
        };
    }
}

QString EditorPage::rerunRefusal(bool exporting) const
{
    // Run again, the query must read what the rows were read from: on
    // another backend, or under other settings, its names may name other
    // tables (a temporary one, another schema on the search path) or rows
    // (another role under row-level security). The server's record of the
    // settings decides, compared again as the re-run begins; the text is
    // read only for what it shows plainly.
    const auto refusal = [exporting](const QString &forExport, const QString &forRefresh) {
        return exporting ? forExport
                         : tr("The saved rows stay shown as saved, read-only, and their query was not run again: "
                              "%1 Run the query again to see what the server holds.")
                               .arg(forRefresh);
    };
    if (!rowsOnTheirBackend())
        return refusal(tr("These rows were read on a connection that has ended, so their query may read other tables "
                          "or rows now. Run the query again to export every row."),
                       tr("they were read on a connection that has ended, so it may read other tables or rows now."));
    if (!statement::isReadOnly(m_lastQuery->sql, plainStrings()))
        return refusal(tr("%1 may change data, so it is not run again to export every row; export the rows shown "
                          "instead.")
                           .arg(preview(m_lastQuery->sql)),
                       tr("it may change data."));
    // Settings it changes as it runs hold in the record read after it, not
    // while it read its rows.
    if (statement::callsSetConfig(m_lastQuery->sql, m_lastQuery->strings))
        return refusal(tr("%1 changes settings, so run again it may read other tables or rows than these; export "
                          "the rows shown instead.")
                           .arg(preview(m_lastQuery->sql)),
                       tr("it changes settings."));
    if (!m_rowsContext->settings)
        return refusal(tr("The settings these rows were read under are not known (%1), so run again their query may "
                          "read other tables or rows than these; export the rows shown instead.")
                           .arg(m_rowsContext->settingsUnknown),
                       tr("the settings they were read under are not known (%1).").arg(m_rowsContext->settingsUnknown));
    if (m_rowsContext->temporaryMayHaveEnded)
        return refusal(tr("These rows may have been read from a temporary table that ended as their transaction "
                          "committed (ON COMMIT DROP), so their query may read other tables or rows now. Run the "
                          "query again to export every row."),
                       tr("they may have been read from a temporary table that ended as their transaction "
                          "committed."));
    return QString();
}

void EditorPage::noteSavedRowsLeftOut()
{
    if (const int n = std::exchange(m_savedRowsLeftOut, 0))
        log(tr("%n added row(s) are not shown: the server filled in cells of theirs that were left to their "
               "default. Run the query again to see them.",
               nullptr, n));
}

// The query runs in a read-only transaction, so that the server refuses
// what it would write (a function's INSERT, nextval): one of the page's
// own, rolled back; inside the user's, a savepoint rolled back to, which
// leaves that transaction as it was. Its first query checks the settings.
std::deque<EditorPage::Job> EditorPage::rerunBatch(Job job, bool exporting) const
{
    const bool inTransaction = m_connection->transactionStatus() == TransactionOpen;
    const auto wrapper = [](const QByteArray &sql, bool opens, bool ends) {
        Job w = transactionJob(sql, QString());
        w.opensRerun = opens;
        w.endsRerun = ends;
        return w;
    };
    std::deque<Job> jobs;
    if (inTransaction) {
        jobs.push_back(wrapper("SAVEPOINT tellmora_rerun", true, false));
        jobs.push_back(wrapper("SET LOCAL transaction_read_only = on", false, false));
    } else {
        jobs.push_back(wrapper("BEGIN READ ONLY", true, false));
    }
    Job check;
    check.kind = Job::Kind::SettingsCheck;
    check.sql = settingsQuery();
    check.settings = *m_rowsContext->settings;
    check.refresh = !exporting;
    check.sink = job.sink;
    jobs.push_back(std::move(check));
    job.refresh = !exporting;
    job.ownTransaction = !inTransaction;
    jobs.push_back(std::move(job));
    if (inTransaction) {
        jobs.push_back(wrapper("ROLLBACK TO SAVEPOINT tellmora_rerun", false, true));
        jobs.push_back(wrapper("RELEASE SAVEPOINT tellmora_rerun", false, true));
    } else {
        jobs.push_back(wrapper("ROLLBACK", false, true));
    }
    return jobs;
}

namespace {

const char *const KeySettingNames[] = {"DateStyle", "IntervalStyle", "TimeZone", "client_encoding",
                                       "standard_conforming_strings"};

} // namespace

QList<QByteArray> EditorPage::keySettings() const
{
    QList<QByteArray> values;
    values.reserve(std::size(KeySettingNames));
    for (const char *name : KeySettingNames)
        values << m_connection->parameterStatus(name);
    return values;
}

QString EditorPage::keySettingsChanged(const QList<QByteArray> &sent, const QList<QByteArray> &ended) const
{
    const QList<QByteArray> now = keySettings();
    for (qsizetype i = 0; i < now.size(); ++i) {
        const QString name = QString::fromLatin1(KeySettingNames[i]);
        const QString read = QString::fromUtf8(ended.value(i));
        if (sent.value(i) != ended.value(i))
            return tr("%1 changed while these rows were read (from %2 to %3), so their keys may name other rows. "
                      "Nothing was saved; run the query again to edit them.")
                .arg(name, QString::fromUtf8(sent.value(i)), read);
        if (now[i] != ended.value(i))
            return tr("%1 has changed since these rows were read (from %2 to %3), so their keys may name other rows. "
                      "Nothing was saved; run the query again to edit them.")
                .arg(name, read, QString::fromUtf8(now[i]));
    }
    return QString();
}

void EditorPage::exportAll(const catalog::ExportOptions &options, const QString &path)
{
    if (!m_lastQuery) {
        log(tr("There is no query to run again for the export."), true);
        return;
    }
    if (!rowsReadHere()) {
        log(tr("The rows shown were not read on this page's connection; connect to %1 to export every row.")
                .arg(m_rowsContext ? m_rowsContext->name : QString()),
            true);
        m_resultPanel->showMessages();
        return;
    }
    if (m_current) {
        log(tr("Wait for the running statement before exporting."), true);
        return;
    }
    const QString refusal = rerunRefusal(true);
    if (!refusal.isEmpty()) {
        log(refusal, true);
        m_resultPanel->showMessages();
        return;
    }
    auto sink = std::make_shared<Job::Sink>();
    sink->options = options;
    sink->options.rows.clear();
    sink->options.maxRows = 0;
    sink->path = path;
    sink->file = std::make_unique<QSaveFile>(path);
    QString error;
    if (!openSaveFile(*sink->file, QIODevice::WriteOnly | QIODevice::Text, &error)) {
        log(tr("Could not write %1: %2").arg(path, error), true);
        return;
    }
    sink->stream = std::make_unique<QTextStream>(sink->file.get());
    sink->stream->setEncoding(QStringConverter::Utf8);

    Job job = *m_lastQuery;
    job.kind = Job::Kind::ExportAll;
    job.doneMessage.clear();
    job.sink = std::move(sink);
    log(tr("Exporting every row of %1 to %2…").arg(preview(job.sql), path));
    m_resultPanel->showMessages();
    start(rerunBatch(std::move(job), true));
}

} // namespace tellmora
