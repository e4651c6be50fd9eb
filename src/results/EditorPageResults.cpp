// Where what a statement returns goes: its rows and footer to the grid (or
// held there while a later statement of the batch may replace them), its
// message or failure in their place, and an export's rows to its file.

#include "results/EditorPage.h"

#include "catalog/rows/EditTarget.h"
#include "catalog/rows/Export.h"
#include "pg/RowStore.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveFile.h"
#include "results/StatementText.h"

#include <QSaveFile>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace tellmora {

void EditorPage::finishStatement(const Job &job, qint64 elapsed)
{
    ResultView *view = m_resultPanel->resultView();
    const int status = m_connection->transactionStatus();
    if (!m_batchFailed
        && ((status == TransactionIdle
             && (m_lastTag.startsWith("CREATE") || m_lastTag.startsWith("ALTER") || m_lastTag.startsWith("DROP")))
            || m_lastTag == "COMMIT"))
        reloadSnapshot();

    const QString ms = tr(" (%1 ms)").arg(elapsed);
    const int n = int(qMin<qint64>(m_rowsFetched, std::numeric_limits<int>::max()));
    const int kept = int(qMin<qint64>(m_rowsKept, std::numeric_limits<int>::max()));
    // Rows that arrived after the cap was passed are counted, not kept.
    const bool dropped = m_rowsKept < m_rowsFetched;
    const QString shown = dropped ? tr("; the first %n are shown", nullptr, kept) : QString();
    if (m_stoppedAtLimit && m_cancelledAtLimit) {
        // The row cap's cancel stopped the statement: it did not complete, and
        // nothing it changed was kept. Inside a transaction that is now aborted.
        if (status == TransactionFailed) {
            m_batchFailed = true;
            log(preview(job.sql) + tr(": cancelled after %n row(s) at the row limit; the transaction is now "
                                      "aborted: roll it back", nullptr, n) + ms,
                true);
        } else if (!statement::isReadOnly(job.sql, job.strings)) {
            log(preview(job.sql) + tr(": cancelled after %n row(s) at the row limit; nothing it changed was kept",
                                      nullptr, n) + ms,
                true);
        } else {
            log(preview(job.sql) + tr(": stopped after %n row(s); the statement was cancelled at the row limit",
                                      nullptr, n) + shown + ms);
        }
    } else if (!m_batchFailed) {
        QString line = preview(job.sql);
        if (m_rowsShown)
            line += tr(": %n row(s)", nullptr, n) + shown;
        else if (!m_lastTag.isEmpty())
            line += QStringLiteral(": ") + QString::fromUtf8(m_lastTag);
        log(line + ms);
    }

    const bool cut = (m_stoppedAtLimit && m_cancelledAtLimit) || dropped;
    // Rows shown before an error are only the first part of the result,
    // unless their result set had ended and a later part of the text failed.
    const bool broken = !m_failedState.isEmpty();
    const bool complete = !cut && (!broken || m_failedAfterRows);
    if (m_rowsShown) {
        QString footer;
        // A cancel the user asked for says so, with the rows that reached the grid.
        if (m_failedState == "57014" && !m_stoppedAtLimit && complete)
            footer = tr("%n row(s), %1 ms; a later part of the text was cancelled", nullptr, n).arg(elapsed);
        else if (m_failedState == "57014" && !m_stoppedAtLimit)
            footer = tr("Cancelled after %n row(s), %1 ms: the rows are partial", nullptr, kept).arg(elapsed);
        else if (cut)
            footer = tr("First %n row(s), %1 ms", nullptr, kept).arg(elapsed);
        else if (complete && broken)
            footer = tr("%n row(s), %1 ms; a later part of the text failed", nullptr, n).arg(elapsed);
        else if (broken)
            footer = tr("Failed after %n row(s), %1 ms: the rows are partial", nullptr, n).arg(elapsed);
        else
            footer = tr("%n row(s), %1 ms", nullptr, n).arg(elapsed);
        if (m_holding && m_held) {
            m_held->finished = true;
            m_held->status = footer;
            m_held->allFetched = complete;
        } else {
            view->finish(footer);
            view->setAllRowsFetched(complete);
        }
    } else if (!m_batchFailed) {
        const QString message = m_lastTag.isEmpty()
            ? tr("Done in %1 ms.").arg(elapsed)
            : tr("%1 in %2 ms.").arg(QString::fromUtf8(m_lastTag)).arg(elapsed);
        if (std::any_of(m_queue.begin(), m_queue.end(), [](const Job &j) { return j.kind == Job::Kind::Statement; })) {
            hold(HeldRows{job, {}, true, message, !cut, true});
        } else {
            showWithoutRows(job, message, false);
        }
    } else if (job.refresh && !m_rowsShown) {
        log(m_failedState == "25006"
                ? tr("The query of the saved rows writes to the database, so the server refused to run it again "
                     "read-only: the saved rows stay shown as saved, read-only. Run the query again to see what the "
                     "server holds.")
                : tr("The query of the saved rows could not be run again: the saved rows stay shown as saved, "
                     "read-only. Run the query again to see what the server holds."),
            true);
        noteSavedRowsLeftOut();
    } else {
        view->setAllRowsFetched(!cut);
    }
    // The grid shows this statement's rows, also when it failed or was
    // cancelled on the way: running "the last query" again must mean it.
    if (m_rowsShown) {
        m_lastQuery = job;
        m_lastQuery->refresh = false;
        m_lastQuery->ownTransaction = false;
        noteRowsRead();
        // Read again in a read-only transaction of the page's own: not one of the user's.
        if (job.ownTransaction)
            m_rowsContext->inTransaction = false;
        m_lastQueryMisread = m_connection->textMayBeMisread();
        m_lastQuerySettingsSent = m_settingsSent;
        m_lastQuerySettings = keySettings();
        // What the server says of the rows' settings is read after their text,
        // and holds for them only if nothing changed them after the rows.
        if (m_textRowsFollowed || m_failedAfterRows)
            m_rowsSettingsUnknown = tr("other statements followed them in their text");
        else if (m_batchFailed && statement::holdsSeveralStatements(job.sql, job.strings))
            // Its failure undid what statements before the rows set.
            m_rowsSettingsUnknown = tr("the text that showed them failed");
        else if (m_lastQuerySettingsSent != m_lastQuerySettings)
            m_rowsSettingsUnknown = tr("a setting changed while they were read");
        else
            m_rowsSettingsUnknown.clear();
        if (!m_rowsSettingsUnknown.isEmpty())
            m_rowsContext->settingsUnknown = m_rowsSettingsUnknown;
        noteTextEnded(job);
        m_lastQueryChangedLater = m_textRowsChangedLater;
    }
    if (m_rowsShown && endRowsRolledBackInText())
        return;
    // Rows of a failed run are not looked up; misread ones still get their
    // reason (lookUpEditTarget sends nothing for them).
    if (m_rowsShown && (!m_batchFailed || m_lastQueryMisread)) {
        // A later statement of the batch that shows rows replaces these: the
        // lookup then waits for the end of the batch, for the rows still shown.
        const bool laterStatements = std::any_of(m_queue.begin(), m_queue.end(),
                                                 [](const Job &j) { return j.kind == Job::Kind::Statement; });
        if (laterStatements)
            m_lookupDeferred = true;
        else
            lookUpEditTarget();
    } else if (m_rowsShown) {
        readRowsSettings();
        checkTemporaryTables();
    }
}

void EditorPage::beginRows(const Job &job)
{
    ResultView *view = m_resultPanel->resultView();
    Job copy = job;
    copy.refresh = false;
    copy.ownTransaction = false;
    view->setRerun([page = QPointer<EditorPage>(this), copy = std::move(copy)] {
        if (!page || page->m_connection->state() != pg::Connection::Ready || page->m_current)
            return;
        // Only on the connection the rows were read on.
        if (!page->rowsReadHere())
            return;
        page->start({copy});
    });
    view->begin(preview(job.sql));
}

void EditorPage::hold(HeldRows next)
{
    dropHeld();
    m_held = std::move(next);
    if (!m_heldTimer) {
        m_heldTimer = new QTimer(this);
        m_heldTimer->setSingleShot(true);
        connect(m_heldTimer, &QTimer::timeout, this, &EditorPage::showHeld);
    }
    if (!m_heldTimer->isActive())
        m_heldTimer->start(100);
}

void EditorPage::showHeld()
{
    if (!m_held)
        return;
    HeldRows rows = std::move(*m_held);
    m_held.reset();
    ResultView *view = m_resultPanel->resultView();
    if (rows.message) {
        showWithoutRows(rows.job, rows.status, false);
        return;
    }
    if (!rows.finished)
        m_holding = false; // the rest of the current statement's rows go to the view
    beginRows(rows.job);
    for (const pg::Result &result : rows.results)
        view->append(result);
    if (rows.finished) {
        view->finish(rows.status);
        view->setAllRowsFetched(rows.allFetched);
    }
}

void EditorPage::showWithoutRows(const Job &job, const QString &text, bool error)
{
    // The statement returned a command tag or an error, and that is what the
    // view shows: it replaces the rows shown before, of this run or an earlier
    // one, as a new statement's rows would (begin drops their pending edits
    // and edit target). Their query goes too, so that neither Run Again, a
    // save's re-run nor "All rows" runs a statement whose rows are not shown.
    m_held.reset();
    m_lookupDeferred = false;
    m_lastQuery.reset();
    m_rowsContext.reset();
    ResultView *view = m_resultPanel->resultView();
    view->setRerun({});
    view->begin(preview(job.sql));
    view->finish(QString());
    view->setAllRowsFetched(true);
    if (error)
        view->showError(text);
    else
        view->showMessage(text);
}

void EditorPage::showCurrentFailure(const QString &message)
{
    // The running statement returned this failure. Rows it was showing stay,
    // as the first part of its result; any other rows go. Any other job
    // leaves the view's rows as they are: a failed save keeps its edits,
    // unless its COMMIT was sent and may have made them final; so does a
    // save's refresh before its first rows, as when it fails.
    if (m_current && m_current->refresh && !m_rowsShown)
        m_resultPanel->resultView()->showError(message);
    else if (m_current && m_current->kind == Job::Kind::Statement && (!m_rowsShown || m_holding))
        showWithoutRows(*m_current, message, true);
    else if (m_current && m_current->kind == Job::Kind::Statement)
        finishStatementAtLoss();
    else if (m_current && m_current->endsSave && commitInFlight())
        // The save may be on the server: its edits must not stay pending for
        // a second Save to apply again, so its rows go as a ROLLBACK's do.
        showWithoutRows(*m_current, message + QLatin1Char('\n') + lostCommitText(), true);
    else
        m_resultPanel->resultView()->showError(message);
}

void EditorPage::finishStatementAtLoss()
{
    // The connection ended after the statement's rows: they end as those of
    // a statement that failed on the way, with a final footer, and stay the
    // same in the grid, the text, the record view and the export.
    const Job job = std::move(*m_current);
    m_current.reset();
    m_batchFailed = true;
    if (m_failedState.isEmpty()) {
        m_failedState = "08006"; // connection failure
        // Rows whose result set had ended are whole: a later part failed.
        m_failedAfterRows = m_resultEnded;
    }
    finishStatement(job, m_timer.elapsed());
}

void EditorPage::dropHeld()
{
    if (!m_held)
        return;
    const bool rows = !m_held->message;
    m_held.reset();
    if (!rows)
        return;
    // The view shows something newer; rows left in its model from earlier
    // would not be the rows of the last query.
    ResultModel *model = m_resultPanel->resultView()->model();
    if (model->columnCount() > 0)
        model->clear();
}

void EditorPage::finishExport(const Job &job, qint64 elapsed)
{
    if (!job.sink)
        return;
    Job::Sink &sink = *job.sink;
    sink.stream->flush();
    if (m_batchFailed) {
        sink.file->cancelWriting();
        log(tr("Export of %1 was not written.").arg(sink.path), true);
        if (m_failedState == "25006")
            log(tr("%1 writes to the database, so the server refused to run it again read-only; export the rows "
                   "shown instead.")
                    .arg(preview(job.sql)),
                true);
        return;
    }
    QString error;
    if (commitSaveFile(*sink.file, &error))
        log(tr("Exported %1 rows to %2 (%3 ms).").arg(sink.rowsWritten).arg(sink.path).arg(elapsed));
    else
        log(tr("Could not write %1: %2").arg(sink.path, error), true);
}

} // namespace tellmora
