// The context the rows an editor page shows were read in: the connection
// (session and database), whether a transaction not committed yet, and
// whether a temporary table, which only that backend holds. Rows whose
// context ends are ended the way a statement without rows ends them.

#include "results/EditorPage.h"

#include "catalog/rows/EditTarget.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/StatementText.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <algorithm>

namespace tellmora {

namespace {

QString rolledBack()
{
    return EditorPage::tr("These rows were read in a transaction that was rolled back; run the query again to see "
                          "what the server holds.");
}

} // namespace

void EditorPage::noteRowsRead()
{
    RowsContext context;
    context.session = m_session;
    context.database = effectiveDatabase();
    context.name = m_session ? connectionName(*m_session, m_database) : QString();
    // Rows read in a transaction show what it changed: they hold only while it does.
    const int status = m_connection->transactionStatus();
    if (status == TransactionActive || status == TransactionUnknown) {
        // The connection ended, or is being closed, before the text did: what
        // held when it was sent. (Rows of a text that failed later are read-only.)
        context.inTransaction = m_statusBeforeJob != TransactionIdle;
    } else {
        context.inTransaction = status != TransactionIdle;
    }
    m_rowsContext = context;
}

bool EditorPage::rowsReadHere() const
{
    return m_rowsContext && m_session && m_rowsContext->session == m_session
        && m_rowsContext->database == effectiveDatabase();
}

bool EditorPage::rowsEndWith(const Session *session, const QString &database) const
{
    if (!m_rowsContext)
        return false;
    // Any change closes the page's connection, and with it the transaction
    // and the temporary tables.
    if (m_rowsContext->inTransaction || m_rowsContext->temporary != RowsContext::Temporary::No)
        return true;
    // Without a connection the rows stay, and nothing can run for them.
    if (!session)
        return false;
    return m_rowsContext->session.data() != session || m_rowsContext->database != databaseOf(*session, database);
}

bool EditorPage::maybeDiscardEdits(const Session *session, const QString &database)
{
    // Without a connection nothing saves them (setSession drops them).
    if (!m_resultPanel->resultView()->model()->hasChanges() || (session && !rowsEndWith(session, database)))
        return true;
    return askDiscardRowEdits(tr("Switch Connection"),
                              tr("Switching the connection discards the row changes not saved yet."));
}

bool EditorPage::maybeDiscardEditsAtDisconnect()
{
    m_resultPanel->resultView()->commitTypedCell();
    if (!m_resultPanel->resultView()->model()->hasChanges() || savingEdits())
        return true;
    return askDiscardRowEdits(tr("Disconnect"),
                              tr("Disconnecting discards the row changes not saved yet in %1.").arg(titleText(false)));
}

bool EditorPage::maybeDiscardEditsAtReconnect()
{
    m_resultPanel->resultView()->commitTypedCell();
    // Rows read outside a transaction from a permanent table outlive the
    // reconnect, and their changes can still be saved afterwards.
    if (!m_resultPanel->resultView()->model()->hasChanges() || savingEdits() || !rowsEndWith(m_session, m_database))
        return true;
    return askDiscardRowEdits(tr("Reconnect"), tr("Reconnecting discards the row changes not saved yet in %1, whose "
                                                  "rows end with the connection they were read on.")
                                                   .arg(titleText(false)));
}

// Changes a save is sending are the busy editors' question, and what became
// of them is told when the connection goes.
bool EditorPage::savingEdits() const
{
    const auto endsSave = [](const Job &job) { return job.endsSave; };
    return m_current && (m_current->endsSave || std::any_of(m_queue.begin(), m_queue.end(), endsSave));
}

bool EditorPage::askDiscardRowEdits(const QString &title, const QString &text)
{
    QPointer<EditorPage> self(this);
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Discard | QMessageBox::Cancel, this);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Cancel);
    QAbstractButton *clicked = ask(box);
    if (!self || !box)
        return false;
    const bool discard = clicked && clicked == box->button(QMessageBox::Discard);
    delete box;
    return discard;
}

void EditorPage::endRows(const QString &reason)
{
    if (!m_rowsContext)
        return;
    // The grid, its pending edits, Run Again, a save's re-run and "All rows"
    // all go with the query.
    showWithoutRows(m_lastQuery.value_or(Job()), reason, false);
    log(reason);
}

void EditorPage::endRowsOfOtherConnection(const Session *session, const QString &database)
{
    if (!session || !rowsEndWith(session, database))
        return;
    const QString now = connectionName(*session, database);
    // A profile connected again is another session under the same name: its
    // settings, and so its server, may have changed meanwhile.
    if (m_rowsContext->name == now)
        endRows(tr("These rows were read on an earlier connection to %1. Run the query to read them again.").arg(now));
    else
        endRows(tr("These rows were read on %1; this page now uses %2. Run the query to read rows there.")
                    .arg(m_rowsContext->name, now));
}

// Also rows of a temporary table: run again on another backend, the same
// names read another table, or none.
void EditorPage::endRowsOfLostTransaction()
{
    if (!m_rowsContext)
        return;
    if (m_rowsContext->inTransaction) {
        endRows(tr("These rows were read in a transaction that ended with its connection; run the query again to "
                   "see what the server holds."));
        return;
    }
    switch (m_rowsContext->temporary) {
    case RowsContext::Temporary::No:
        break;
    case RowsContext::Temporary::Maybe:
        endRows(tr("These rows may have been read from a temporary table, which ended with its connection; run the "
                   "query again to see what the server holds."));
        break;
    case RowsContext::Temporary::Yes:
        endRows(tr("These rows were read from a temporary table, which ended with its connection; run the query "
                   "again to see what the server holds."));
        break;
    }
}

void EditorPage::noteTextRows()
{
    m_textRowsOpen = true;
    m_textRowsRolledBack = false;
    m_textRowsEnded = false;
    m_textRowsChangedLater.clear();
    m_textChangesRole.reset();
}

// A ROLLBACK later in the same text (joined with \; or by a variable's value)
// ends the transaction the rows were read in, explicit or the text's own.
// A DO or CALL later in it may change the rows unseen, and the role they were
// read as may change after them, while their table is looked up once the
// whole text has run: either makes them read-only.
void EditorPage::noteTextTag(const QByteArray &tag)
{
    if (!m_textRowsEnded) {
        m_textRowsEnded = true; // the tag of the rows' own statement
    } else if (m_textRowsChangedLater.isEmpty() && m_current) {
        if (tag == "DO" || tag == "CALL") {
            m_textRowsChangedLater = tr("A %1 later in the same text may have changed these rows unseen: they are "
                                        "read-only. Run the query on its own to edit them.")
                                         .arg(QString::fromLatin1(tag));
        } else {
            if (!m_textChangesRole)
                m_textChangesRole = statement::changesRole(m_current->sql, m_current->strings);
            // The end of a transaction ends a SET LOCAL ROLE made in it,
            // earlier in the text or before it.
            const bool endsTransaction = tag == "COMMIT" || tag == "PREPARE TRANSACTION";
            if (*m_textChangesRole || (endsTransaction && m_statusBeforeJob != TransactionIdle))
                m_textRowsChangedLater = tr("A statement later in the same text may have changed the role these "
                                            "rows were read as: they are read-only. Run the query on its own to "
                                            "edit them.");
        }
    }
    if (!m_textRowsOpen)
        return;
    if (tag == "COMMIT") {
        m_textRowsOpen = false;
    } else if (tag == "ROLLBACK") {
        m_textRowsOpen = false;
        m_textRowsRolledBack = true;
    }
}

// Sent outside a transaction, several statements run in one of their own,
// which ends with the text: a role set for it (SET LOCAL) is gone before
// the rows' table is looked up.
void EditorPage::noteTextEnded(const Job &job)
{
    if (m_textRowsChangedLater.isEmpty() && m_statusBeforeJob == TransactionIdle
        && m_connection->transactionStatus() == TransactionIdle
        && statement::changesRoleForTransaction(job.sql, job.strings))
        m_textRowsChangedLater = tr("The role these rows were read as may have been set for their text's own "
                                    "transaction, which has ended: they are read-only. Run the query on its own to "
                                    "edit them.");
}

bool EditorPage::endRowsRolledBackInText()
{
    if (!m_textRowsRolledBack)
        return false;
    m_textRowsRolledBack = false;
    endRows(rolledBack());
    return true;
}

// The rows' table as looked up: rows of a temporary table end with the
// backend that holds it, and rows a later statement of their text may have
// changed, or read as a role changed after them, are not edited.
void EditorPage::noteRowsTable(catalog::EditTarget &target)
{
    if (m_rowsContext && target.temporary)
        m_rowsContext->temporary = RowsContext::Temporary::Yes;
    if (!m_lastQueryChangedLater.isEmpty() && !target.keyColumns.empty()) {
        target.keyColumns.clear();
        target.error = m_lastQueryChangedLater;
    }
}

void EditorPage::noteTransactionJob(const Job &job)
{
    if (!m_rowsContext)
        return;
    const int status = m_connection->transactionStatus();
    if (job.endsSave && !m_batchFailed && status != TransactionIdle) {
        // Saved inside the transaction: the rows now show what it changed.
        m_rowsContext->inTransaction = true;
        return;
    }
    if (!m_rowsContext->inTransaction || status != TransactionIdle)
        return;
    if (m_failedState.isEmpty() && m_lastTag == "COMMIT") {
        m_rowsContext->inTransaction = false;
        return;
    }
    endRows(rolledBack());
}

} // namespace tellmora
