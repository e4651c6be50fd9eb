// The job queue of an editor page: everything the page sends to the server
// runs here, one job at a time, in queue order, on the page's own connection.

#include "results/EditorPage.h"

#include "catalog/plan/Plan.h"
#include "catalog/rows/EditTarget.h"
#include "catalog/rows/Export.h"
#include "editor/SqlEditor.h"
#include "pg/RowStore.h"
#include "results/PlanView.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveFile.h"
#include "results/StatementText.h"
#include "sql/Tokenizer.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <QStringList>

namespace tellmora {

namespace {

const QByteArray explainPrefix = "EXPLAIN (FORMAT JSON) ";
const QByteArray explainAnalyzePrefix = "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) ";

int chunkRows(EditorPage::Job::Kind kind)
{
    switch (kind) {
    case EditorPage::Job::Kind::Statement:
    case EditorPage::Job::Kind::ExportAll:
        return 1000;
    case EditorPage::Job::Kind::Explain:
    case EditorPage::Job::Kind::Transaction:
    case EditorPage::Job::Kind::EditTargetLookup:
    case EditorPage::Job::Kind::SaveChange:
    case EditorPage::Job::Kind::RoleCheck:
    case EditorPage::Job::Kind::TemporaryCheck:
    case EditorPage::Job::Kind::SettingsRecord:
    case EditorPage::Job::Kind::SettingsCheck:
        return 0;
    }
    return 0;
}

bool hasRows(const pg::Result &result)
{
    return (result.isChunk() || result.status() == PGRES_TUPLES_OK) && result.columnCount() > 0;
}

// What QString::simplified() makes of an ASCII text, read only up to its
// first limit + 1 characters; false for a text that is not ASCII that far.
template<qsizetype limit>
bool simplifiedAscii(QByteArrayView sql, QString *out)
{
    char16_t text[limit + 1];
    qsizetype size = 0;
    bool blank = false;
    for (const char c : sql) {
        const uchar u = uchar(c);
        if (u >= 0x80)
            return false;
        if (u == ' ' || (u >= '\t' && u <= '\r')) {
            blank = size > 0;
            continue;
        }
        if (blank) {
            text[size++] = u' ';
            blank = false;
            if (size > limit)
                break;
        }
        text[size++] = char16_t(u);
        if (size > limit)
            break;
    }
    *out = QString(reinterpret_cast<const QChar *>(text), size);
    return true;
}

} // namespace

QString EditorPage::preview(const QByteArray &sql)
{
    // Made for every statement run: a script's text is mostly ASCII, and
    // only its start is shown.
    constexpr qsizetype shown = 60;
    QString text;
    if (!simplifiedAscii<shown>(sql, &text))
        text = QString::fromUtf8(sql).simplified();
    if (text.size() <= shown)
        return text;
    text.truncate(shown);
    text.append(QChar(0x2026));
    return text;
}

EditorPage::Job EditorPage::transactionJob(const QByteArray &sql, const QString &doneMessage)
{
    Job job;
    job.kind = Job::Kind::Transaction;
    job.sql = sql;
    job.doneMessage = doneMessage;
    job.reloadsSnapshot = sql == "COMMIT";
    return job;
}

sql::PlainStrings EditorPage::plainStrings() const
{
    // Servers report the setting at the start and after every change, SET
    // and set_config included, so this is how the next text will be read.
    return m_connection->parameterStatus("standard_conforming_strings") == "off"
        ? sql::PlainStrings::BackslashEscapes
        : sql::PlainStrings::Standard;
}

QByteArray EditorPage::substitute(const QByteArray &sql, Job &job)
{
    // "\;" goes to the server as ";", as psql sends it; then the variables.
    std::vector<sql::PsqlVariables::Replacement> semicolons;
    // Tokenizing for "\;" was a quarter of preparing a long script's run, and
    // a text without those two bytes together has none.
    const QByteArray unescaped =
        sql.contains("\\;") ? statement::unescapeSemicolons(sql, &semicolons, job.strings) : sql;
    std::vector<sql::PsqlVariables::Replacement> substituted;
    QStringList missing;
    const QByteArray result = m_variables.substitute(unescaped, &substituted, &missing, job.strings);
    job.replacements = semicolons.empty() ? std::move(substituted)
                                          : statement::composeReplacements(semicolons, substituted);
    for (const QString &name : std::as_const(missing))
        log(tr("psql variable :%1 is not set; left as it is.").arg(name));
    return result;
}

bool EditorPage::refuseUndecodedBytes(const std::vector<SqlEditor::Piece> &pieces)
{
    // The replacement character shown for a byte of the file that is not
    // UTF-8, or for a NUL: sent, the server would store the character itself.
    // Bytes that are not UTF-8 do not fit into the UTF-8 text the server is
    // told it gets, and a NUL fits into no query text at all.
    if (!m_undecodedFile)
        return false;
    static const QByteArray replacement = QByteArrayLiteral("\xEF\xBF\xBD");
    const QString file = QFileInfo(m_filePath).fileName();
    bool refused = false;
    for (const SqlEditor::Piece &piece : pieces) {
        const qsizetype at = piece.sql.indexOf(replacement);
        const bool inData = at < 0 && piece.copyData && piece.copyData->contains(replacement);
        if (at < 0 && !inData)
            continue;
        if (!refused)
            m_editor->clearErrors();
        refused = true;
        // COPY data follows its statement in the document.
        const qint64 position = inData
            ? m_editor->utf8Text().indexOf(*piece.copyData, piece.offset + piece.sql.size())
                + piece.copyData->indexOf(replacement)
            : piece.offset + at;
        const long line = m_editor->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION,
                                                  static_cast<unsigned long>(position)) + 1;
        const QString message = inData
            ? tr("The COPY data on line %1 holds \uFFFD, which stands for a byte of %2 that is not UTF-8 or for "
                 "a NUL byte: sent, the character itself would be stored. Write the intended text there.")
                  .arg(line)
                  .arg(file)
            : tr("Line %1 holds \uFFFD, which stands for a byte of %2 that is not UTF-8 or for a NUL byte: sent, "
                 "the character itself would be stored. Write the intended text there.")
                  .arg(line)
                  .arg(file);
        log(message, true);
        m_editor->markError(position, message);
    }
    if (!refused)
        return false;
    log(tr("Nothing was run."), true);
    m_resultPanel->showMessages();
    return true;
}

void EditorPage::run()
{
    if (m_connection->state() != pg::Connection::Ready || m_current)
        return;
    const sql::PlainStrings strings = plainStrings();
    const std::vector<SqlEditor::Piece> pieces = m_editor->piecesToRun(strings);
    if (refuseUndecodedBytes(pieces))
        return;
    std::deque<Job> jobs;
    for (const SqlEditor::Piece &piece : pieces) {
        if (piece.metaCommand) {
            QString output;
            if (!m_variables.apply(piece.sql, &output))
                log(tr("Skipped psql command: %1").arg(preview(piece.sql)));
            else if (!output.isEmpty())
                log(output);
            continue;
        }
        Job job;
        job.strings = strings;
        job.sql = substitute(piece.sql, job);
        job.copyData = piece.copyData;
        job.offset = piece.offset;
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) {
        log(tr("Nothing to run here: put the cursor in a statement or select some."));
        return;
    }
    m_resultPanel->showResults();
    start(std::move(jobs));
}

void EditorPage::explain(bool analyze)
{
    if (m_connection->state() != pg::Connection::Ready || m_current)
        return;
    PlanView *planView = m_resultPanel->planView();
    const sql::PlainStrings strings = plainStrings();
    const std::vector<SqlEditor::Piece> pieces = m_editor->piecesToRun(strings);
    if (pieces.size() != 1 || pieces.front().metaCommand || pieces.front().copyData) {
        planView->showMessage(tr("Put the cursor in one SQL statement, or select one, to explain it."), true);
        m_resultPanel->showPlan();
        return;
    }
    if (refuseUndecodedBytes(pieces))
        return;
    const SqlEditor::Piece &piece = pieces.front();
    const QByteArray &prefix = analyze ? explainAnalyzePrefix : explainPrefix;
    Job job;
    job.kind = Job::Kind::Explain;
    job.strings = strings;
    job.sql = prefix + substitute(piece.sql, job);
    job.offset = piece.offset;
    job.prefixLength = int(prefix.size());
    if (statement::holdsSeveralStatements(QByteArrayView(job.sql).sliced(job.prefixLength), strings)) {
        // "\;" or a variable's value joined statements: EXPLAIN would explain
        // the first and run the rest, outside any transaction.
        planView->showMessage(tr("This piece holds more than one statement (joined with \\; or by a variable's "
                                 "value); EXPLAIN takes one. Nothing was run."),
                              true);
        m_resultPanel->showPlan();
        return;
    }

    std::deque<Job> jobs;
    if (!analyze) {
        jobs.push_back(std::move(job));
    } else {
        // EXPLAIN ANALYZE really runs the statement: its effects are undone.
        auto wrapper = [](const QByteArray &sql, bool afterFailure) {
            Job w = transactionJob(sql, QString());
            w.runAfterFailure = afterFailure;
            w.reloadsSnapshot = false;
            return w;
        };
        const int status = m_connection->transactionStatus();
        if (status == TransactionIdle) {
            jobs.push_back(wrapper("BEGIN", false));
            jobs.push_back(std::move(job));
            jobs.push_back(wrapper("ROLLBACK", true));
        } else if (status == TransactionOpen) {
            jobs.push_back(wrapper("SAVEPOINT tellmora_explain", false));
            jobs.push_back(std::move(job));
            jobs.push_back(wrapper("ROLLBACK TO SAVEPOINT tellmora_explain", true));
            jobs.push_back(wrapper("RELEASE SAVEPOINT tellmora_explain", true));
        } else {
            planView->showMessage(
                tr("The current transaction has failed; roll it back before running EXPLAIN ANALYZE."), true);
            m_resultPanel->showPlan();
            return;
        }
    }
    planView->showMessage(tr("Explaining…"), false);
    m_resultPanel->showPlan();
    start(std::move(jobs));
}

void EditorPage::cancel()
{
    if (!m_current || !m_connection->cancel())
        return;
    // The rows still on their way are not shown; they are counted. An export's rows
    // all go to its file, or none.
    if (m_current->kind == Job::Kind::Statement)
        m_connection->skipRows();
    log(tr("Cancelling…"));
}

void EditorPage::start(std::deque<Job> jobs)
{
    m_editor->clearErrors();
    m_queue = std::move(jobs);
    m_batchOwnsTransaction = !m_queue.empty() && m_queue.front().kind == Job::Kind::Transaction
        && m_queue.front().sql.startsWith("BEGIN");
    m_rerunOpen = false;
    m_savedRowsLeftOut = 0;
    m_lookupDeferred = false;
    m_batchFailed = false;
    // Announced before the first job goes out, so that a job refused at once
    // ends the batch with runningChanged(false) as the last word.
    QPointer<EditorPage> self(this);
    emit runningChanged(true);
    if (self)
        startNext();
}

void EditorPage::startNext()
{
    auto skipped = [this](const Job &job) {
        if (job.endsRerun)
            return !m_rerunOpen;
        if (job.onlyAfterFailure)
            return !m_batchFailed;
        return m_batchFailed && !job.runAfterFailure;
    };
    while (!m_queue.empty() && skipped(m_queue.front()))
        m_queue.pop_front();
    if (m_queue.empty())
        showHeld();
    if (m_queue.empty() && m_lookupDeferred) {
        m_lookupDeferred = false;
        lookUpEditTarget();
        for (Job &job : m_queue)
            job.runAfterFailure = true;
    }
    if (m_queue.empty()) {
        finishAll();
        return;
    }
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_rowsShown = false;
    m_rowsFetched = 0;
    m_rowsKept = 0;
    m_resultEnded = false;
    m_failedAfterRows = false;
    m_holding = false;
    m_lastTag.clear();
    m_lookupResults.clear();
    m_lookupError.clear();
    m_stoppedAtLimit = false;
    m_cancelledAtLimit = false;
    m_failedState.clear();
    m_statusBeforeJob = m_connection->transactionStatus();
    m_current->strings = plainStrings();
    m_settingsSent = keySettings();
    if (m_current->kind == Job::Kind::SaveChange) {
        // An earlier statement of the save (a trigger, a function it calls)
        // may have changed a setting the next key is read under.
        const QString changed = keySettingsChanged(m_current->keySettings, m_current->keySettings);
        if (!changed.isEmpty()) {
            log(changed, true);
            m_resultPanel->showMessages();
            m_batchFailed = true;
            onFinished();
            return;
        }
    }
    m_timer.restart();
    // The EXPLAIN prefix covers one statement: should our reading of the text
    // miss a second one, the server refuses the text instead of running it.
    const bool sent = m_current->kind == Job::Kind::Explain
        ? m_connection->executeOneStatement(m_current->sql, chunkRows(m_current->kind))
        : m_connection->execute(m_current->sql, chunkRows(m_current->kind), m_current->copyData);
    if (sent) {
        // Whatever an open question is answered, this cannot be undone.
        if (commitInFlight()) {
            ++m_finalsSent;
            m_lastFinalSaved = m_current->endsSave;
            m_lastFinalEnd = FinalEnd::OnItsWay;
            m_lastFinalWarnings.clear();
            m_lastFinalWarned = false;
            m_current->sentAsFinal = true;
        }
        updateActions();
        updateStatus();
        return;
    }
    log(tr("Could not run the statement: %1").arg(m_connection->lastError()), true);
    m_batchFailed = true;
    if (m_connection->state() == pg::Connection::Ready) {
        // Refused before sending (a NUL byte): the job fails as a server error
        // would, so the batch's roll-back jobs still run.
        onFinished();
        return;
    }
    m_current.reset();
    showHeld();
    finishAll();
}

void EditorPage::finishAll()
{
    // Ended early (a refused job, a lost connection) counts as not completed.
    const bool completed = !m_batchFailed && m_queue.empty() && !m_current;
    m_queue.clear();
    if (m_current && m_current->kind == Job::Kind::ExportAll && m_current->sink) {
        // Ended early (Reconnect, Disconnect, a lost connection): no file.
        m_current->sink->file->cancelWriting();
        log(tr("Export of %1 was not written.").arg(m_current->sink->path), true);
    }
    m_current.reset();
    releaseHeldWarnings();
    // Ended by a lost connection: its error is what the view shows.
    m_held.reset();
    m_holding = false;
    updateActions();
    updateStatus();
    // The batch's last lines show as it ends, not a log timer's period later.
    m_resultPanel->flushLog();
    QPointer<EditorPage> self(this);
    if (auto done = std::exchange(m_onBatchEnd, nullptr))
        done(completed);
    if (self)
        emit runningChanged(false);
}

void EditorPage::onResult(const pg::Result &result)
{
    if (!m_current)
        return;
    Job &job = *m_current;
    // Rows the connection skipped, after a cancel or past the cap, count as arrived.
    m_rowsFetched += result.skippedRows();
    if (job.kind == Job::Kind::EditTargetLookup || job.kind == Job::Kind::TemporaryCheck
        || job.kind == Job::Kind::SettingsRecord || job.kind == Job::Kind::SettingsCheck) {
        noteLookupResult(result);
        return;
    }
    ResultView *view = m_resultPanel->resultView();
    if (result.isError()) {
        if (m_stoppedAtLimit && result.sqlState() == "57014") {
            m_cancelledAtLimit = true;
            return;
        }
        m_batchFailed = true;
        if (m_failedState.isEmpty()) {
            m_failedState = result.sqlState().isEmpty() ? QByteArray("?") : result.sqlState();
            // A later part of a joined text failed: the rows shown are its whole result set.
            m_failedAfterRows = m_rowsShown && m_resultEnded;
        }
        const QString message = result.errorMessage();
        log(message, true);
        // The server ends the connection after a FATAL error: the failure
        // that follows repeats it.
        if (message.startsWith(QLatin1String("FATAL:")) || message.startsWith(QLatin1String("PANIC:")))
            m_failureLogged = message;
        const int position = result.errorPosition();
        if (position > job.prefixLength)
            markError(job, position - job.prefixLength, message);
        if (job.kind == Job::Kind::Explain) {
            m_resultPanel->planView()->showMessage(message, true);
        } else if (job.kind == Job::Kind::Statement && !m_rowsShown && !job.refresh) {
            // (A save's refresh that fails leaves the saved rows shown.)
            showWithoutRows(job, message, true);
            m_resultPanel->showResults();
        }
        return;
    }
    switch (job.kind) {
    case Job::Kind::Statement:
        if (hasRows(result)) {
            // Every result set of the job's text gets a grid of its own: the
            // rows of one statement never show under another's columns.
            if (!m_rowsShown || m_resultEnded) {
                if (!m_rowsShown) {
                    // Rows that a later statement of the batch replaces are
                    // kept out of the view unless the batch dwells on them.
                    m_holding = std::any_of(m_queue.begin(), m_queue.end(),
                                          [](const Job &j) { return j.kind == Job::Kind::Statement; });
                }
                m_rowsShown = true;
                m_resultEnded = false;
                // Rows skipped before this result are its own row set's.
                m_rowsFetched = result.skippedRows();
                m_rowsKept = 0;
                m_lookupDeferred = false; // those rows are gone from the grid
                noteTextRows();
                if (m_holding) {
                    hold(HeldRows{job, {}, false, QString(), true, false});
                } else {
                    m_held.reset();
                    beginRows(job);
                }
            }
            m_rowsFetched += result.rowCount();
            // Past the cap the rows still on their way are counted, not kept.
            if (m_rowsKept < m_rowLimit) {
                m_rowsKept += result.rowCount();
                if (m_holding && m_held)
                    m_held->results.push_back(result);
                else
                    view->append(result);
            }
            if (m_rowsFetched >= m_rowLimit) {
                if (!m_stoppedAtLimit && m_connection->cancel())
                    m_stoppedAtLimit = true;
                // Past the cap the rest of the row set is only counted: the
                // connection need not copy it.
                if (result.isChunk())
                    m_connection->skipRows();
            }
        }
        if (!result.isChunk()) {
            m_lastTag = result.commandTag();
            m_resultEnded = true;
            noteTextTag(m_lastTag);
        }
        break;
    case Job::Kind::Explain:
        if (result.status() == PGRES_TUPLES_OK && result.rowCount() > 0) {
            QString error;
            if (const std::optional<catalog::Plan> plan = catalog::parsePlan(result.value(0, 0), &error))
                m_resultPanel->planView()->setPlan(*plan);
            else
                m_resultPanel->planView()->showMessage(error, true);
        }
        break;
    case Job::Kind::Transaction:
    case Job::Kind::SaveChange:
        m_lastTag = result.commandTag();
        break;
    case Job::Kind::RoleCheck:
        if (result.status() == PGRES_TUPLES_OK)
            m_lookupResults.push_back(result);
        break;
    case Job::Kind::ExportAll:
        if (job.sink && result.rowCount() > 0) {
            pg::RowStore store;
            store.append(result);
            catalog::ExportOptions options = job.sink->options;
            options.header = options.header && job.sink->rowsWritten == 0;
            catalog::exportRows(store, options, *job.sink->stream);
            job.sink->rowsWritten += result.rowCount();
        }
        break;
    case Job::Kind::EditTargetLookup:
    case Job::Kind::TemporaryCheck:
    case Job::Kind::SettingsRecord:
    case Job::Kind::SettingsCheck:
        break;
    }
}

void EditorPage::onFinished()
{
    if (!m_current)
        return;
    const Job job = std::move(*m_current);
    m_current.reset();
    const qint64 elapsed = m_timer.elapsed();
    // Answered: committed, or failed (a COMMIT of a failed transaction
    // reports ROLLBACK). A connection lost meanwhile leaves it unknown.
    if (job.sentAsFinal && m_connection->state() == pg::Connection::Ready) {
        m_lastFinalEnd = m_failedState.isEmpty() && m_lastTag != "ROLLBACK" ? FinalEnd::Committed : FinalEnd::Failed;
        m_lastFinalWarnings = m_connection->warnings();
    }
    QPointer<EditorPage> self(this);

    switch (job.kind) {
    case Job::Kind::Statement:
        finishStatement(job, elapsed);
        break;
    case Job::Kind::Explain:
        if (!m_batchFailed)
            log(tr("Explained: %1 (%2 ms)").arg(preview(job.sql.mid(job.prefixLength))).arg(elapsed));
        break;
    case Job::Kind::Transaction:
        if (job.endsSave && !m_batchFailed) {
            // The edits are on the server now: left pending, a second save
            // (after a failed re-run, or none) would apply them again.
            // They stay shown as saved, read-only, until the rows are read again.
            ResultModel *model = m_resultPanel->resultView()->model();
            m_savedRowsLeftOut = model->markChangesSaved();
            catalog::EditTarget readOnly;
            readOnly.error = tr("Saved; run the query again to edit these rows.");
            model->setEditTarget(readOnly);
        }
        if (job.opensRerun && m_failedState.isEmpty())
            m_rerunOpen = true;
        noteTransactionJob(job);
        break;
    case Job::Kind::EditTargetLookup:
        finishLookup(job);
        break;
    case Job::Kind::RoleCheck: {
        // Asked inside the save's transaction, before it writes anything:
        // row-level security and triggers see the role the rows were read as.
        const bool answered = m_lookupResults.size() == 1 && m_lookupResults.front().rowCount() == 1;
        const QString now = answered ? QString::fromUtf8(m_lookupResults.front().value(0, 0)) : QString();
        if (!m_batchFailed && (!answered || now != job.readAs)) {
            m_batchFailed = true;
            log(tr("The role has changed since these rows were read (from %1 to %2), so row-level security and "
                   "triggers would see another role. Nothing was saved; run the query again to edit them.")
                    .arg(job.readAs, now),
                true);
            m_resultPanel->showMessages();
        }
        break;
    }
    case Job::Kind::TemporaryCheck:
        finishTemporaryCheck();
        break;
    case Job::Kind::SettingsRecord:
        finishSettingsRecord(job);
        break;
    case Job::Kind::SettingsCheck:
        finishSettingsCheck(job);
        break;
    case Job::Kind::SaveChange:
        if (!m_batchFailed && !catalog::changedOneRow(m_lastTag)) {
            m_batchFailed = true;
            log(tr("%1 changed %2 instead of one row; nothing was saved.")
                    .arg(preview(job.sql), QString::fromUtf8(m_lastTag)),
                true);
        }
        break;
    case Job::Kind::ExportAll:
        finishExport(job, elapsed);
        break;
    }
    if (!self)
        return;
    if (!job.doneMessage.isEmpty() && !m_batchFailed) {
        // A COMMIT the server warned about (a standby that did not confirm
        // it) is not simply committed.
        if (job.kind == Job::Kind::Transaction && job.sql == "COMMIT" && !m_connection->warnings().isEmpty()) {
            logCommitWarnings(tr("Committed, with the server's warning: %1"), m_connection->warnings());
            m_lastFinalWarned = m_lastFinalWarned || job.sentAsFinal;
        } else {
            log(job.doneMessage);
        }
    }
    releaseHeldWarnings();
    if (job.reloadsSnapshot && !m_batchFailed)
        reloadSnapshot();
    startNext();
}

void EditorPage::markError(const Job &job, int position, const QString &message)
{
    if (job.offset < 0)
        return;
    // The server's position counts characters (code points) of what it got.
    const QByteArrayView text = QByteArrayView(job.sql).sliced(std::min<qsizetype>(job.prefixLength, job.sql.size()));
    const qint64 byteLength = statement::characterBytes(text, position < 2 ? 0 : position - 1);
    const qint64 mapped = sql::PsqlVariables::originalOffset(byteLength, job.replacements);
    m_editor->markError(job.offset + mapped, message);
}

void EditorPage::reloadSnapshot()
{
    if (m_session)
        m_session->reloadSnapshot(m_database);
}

} // namespace tellmora
