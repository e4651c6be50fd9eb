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
#include <QSaveFile>

#include <algorithm>

namespace tellmora {

namespace {

// What the server says of the settings that the names and rows of a query
// depend on: each as it stands and as a new connection of the profile gets
// it. The role has no reset value to read: a new connection logs in as the
// role this backend authenticated as. The client encoding is the
// connection's own on every connection, and named here it would make the
// connection take the text for one that may change it.
const QByteArray settingsText =
    "SELECT name, setting, reset_val FROM pg_settings WHERE name IN ('DateStyle', 'IntervalStyle', 'TimeZone', "
    "'standard_conforming_strings', 'search_path') "
    "UNION ALL SELECT 'role', current_user::text, "
    "(SELECT usename::text FROM pg_stat_activity WHERE pid = pg_backend_pid()) "
    "UNION ALL SELECT 'session_authorization', session_user::text, "
    "(SELECT usename::text FROM pg_stat_activity WHERE pid = pg_backend_pid())";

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
    context.backend = m_backendSerial;
    // Rows read in a transaction show what it changed: they hold only while it does.
    const int status = m_connection->transactionStatus();
    if (status == TransactionActive || status == TransactionUnknown) {
        // The connection ended, or is being closed, before the text did: what
        // held when it was sent. (Rows of a text that failed later are read-only.)
        context.inTransaction = m_statusBeforeJob != TransactionIdle;
    } else {
        context.inTransaction = status != TransactionIdle;
    }
    context.transactionChangedAfter = m_textRowsTransactionChanged;
    context.settingsUnknown = tr("they were not read");
    context.fetched = m_textRowsFetched;
    m_rowsContext = context;
}

bool EditorPage::rowsReadHere() const
{
    return m_rowsContext && m_session && m_rowsContext->session == m_session
        && m_rowsContext->database == effectiveDatabase();
}

bool EditorPage::rowsOnTheirBackend() const
{
    return m_connection->state() == pg::Connection::Ready && m_rowsContext
        && m_rowsContext->backend == m_backendSerial;
}

bool EditorPage::rowsEndWith(const Session *session, const QString &database) const
{
    if (!m_rowsContext)
        return false;
    // Any change closes the page's connection, and with it the transaction
    // and the temporary tables.
    if (m_rowsContext->inTransaction || m_rowsContext->temporary != RowsContext::Temporary::No)
        return true;
    // Rows that can be edited end too when their edits could not be saved
    // on a new connection, which they would outlive.
    if (!notSaveableElsewhere().isEmpty())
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
                              tr("Switching the connection discards the row changes not saved yet."),
                              tr("switching the connection"));
}

bool EditorPage::maybeDiscardEditsAtSessionClose(Session::Closing closing, const QString &what)
{
    m_resultPanel->resultView()->commitTypedCell();
    if (!m_resultPanel->resultView()->model()->hasChanges() || savingEdits())
        return true;
    switch (closing) {
    case Session::Closing::Disconnect:
        return askDiscardRowEdits(tr("Disconnect"), tr("Disconnecting discards the row changes not saved yet in %1.")
                                                        .arg(titleText(false)),
                                  what);
    case Session::Closing::Delete:
        return askDiscardRowEdits(tr("Delete Connection"),
                                  tr("Deleting the connection discards the row changes not saved yet in %1.")
                                      .arg(titleText(false)),
                                  what);
    case Session::Closing::Connect:
        return askDiscardRowEdits(tr("Connect"), tr("Connecting again replaces the failed connection and discards "
                                                    "the row changes not saved yet in %1.")
                                                     .arg(titleText(false)),
                                  what);
    case Session::Closing::Reconnect:
        // Rows read outside a transaction from a permanent table outlive the
        // reconnect, and their changes can still be saved afterwards.
        if (!rowsEndWith(m_session, m_database))
            return true;
        return askDiscardRowEdits(tr("Reconnect"), tr("Reconnecting discards the row changes not saved yet in %1, "
                                                      "whose rows end with the connection they were read on.")
                                                       .arg(titleText(false)),
                                  what);
    }
    return false;
}

// Changes a save is sending are the busy editors' question, and what became
// of them is told when the connection goes.
bool EditorPage::savingEdits() const
{
    const auto endsSave = [](const Job &job) { return job.endsSave; };
    return m_current && (m_current->endsSave || std::any_of(m_queue.begin(), m_queue.end(), endsSave));
}

bool EditorPage::askDiscardRowEdits(const QString &title, const QString &text, const QString &what)
{
    QPointer<EditorPage> self(this);
    // A save may make them final while the question is open.
    const Asked asked = asking();
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Discard | QMessageBox::Cancel, this);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Cancel);
    QAbstractButton *clicked = ask(box);
    if (!self || !box)
        return false;
    const bool discard = clicked && clicked == box->button(QMessageBox::Discard);
    delete box;
    return discard && (what.isEmpty() || answerHolds(asked, what));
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

// Called as the page's connection ends (closed or failed), and its backend
// with it. Also rows of a temporary table end: run again on another backend,
// the same names read another table, or none; and rows not known not to.
void EditorPage::endRowsOfLostTransaction()
{
    ++m_backendSerial;
    if (!m_rowsContext)
        return;
    if (m_rowsContext->inTransaction) {
        endRows(tr("These rows were read in a transaction that ended with its connection; run the query again to "
                   "see what the server holds."));
        return;
    }
    switch (m_rowsContext->temporary) {
    case RowsContext::Temporary::No: {
        // A new connection cannot save their edits: none may be kept, or made.
        const QString setting = notSaveableElsewhere();
        if (!setting.isEmpty())
            endRows(tr("These rows were read under %1, which a new connection does not have, so changes to them "
                       "could not be saved there; run the query again to see what the server holds.")
                        .arg(setting));
        break;
    }
    case RowsContext::Temporary::Unknown:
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
    m_textRowsTransactionChanged = false;
    m_textRowsFetched = false;
    m_textRowsFollowed = false;
    m_textRowsSnapshot = false;
}

// A ROLLBACK later in the same text (joined with \; or by a variable's value)
// ends the transaction the rows were read in, explicit or the text's own.
// A DO or CALL later in it may change the rows unseen, and the role they were
// read as may change after them, while their table is looked up once the
// whole text has run: either makes them read-only.
void EditorPage::noteTextTag(const QByteArray &tag)
{
    if (m_textRowsEnded) {
        m_textRowsTransactionChanged = m_textRowsTransactionChanged || statement::tagEndsTransaction(tag);
        m_textRowsFollowed = true;
    }
    if (!m_textRowsEnded) {
        m_textRowsEnded = true; // the tag of the rows' own statement
        m_textRowsFetched = tag.startsWith("FETCH");
        // SHOW, FETCH, EXPLAIN and CALL take no snapshot of their own.
        m_textRowsSnapshot = tag.startsWith("SELECT") || tag.startsWith("INSERT") || tag.startsWith("UPDATE")
            || tag.startsWith("DELETE") || tag.startsWith("MERGE");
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
    // Only a lookup that found the table answers whether it is a temporary
    // one (the schema comes with that answer); else that stays unknown.
    if (m_rowsContext && !target.schema.isEmpty())
        m_rowsContext->temporary = target.temporary ? RowsContext::Temporary::Yes : RowsContext::Temporary::No;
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
        // The rows outlive their transaction, and the settings set for it.
        m_rowsContext->inTransaction = false;
        // So may their temporary table (ON COMMIT DROP): the check below then
        // answers for the tables left, not for theirs.
        m_rowsContext->temporaryMayHaveEnded = m_rowsContext->temporary != RowsContext::Temporary::No;
        // Asked now, outside any transaction, whether they may outlive
        // their backend too.
        if (m_rowsContext->temporary == RowsContext::Temporary::Unknown)
            checkTemporaryTables();
        return;
    }
    endRows(rolledBack());
}

// The table behind the rows shown, and whether a temporary one ----------------

void EditorPage::lookUpEditTarget()
{
    ResultModel *model = m_resultPanel->resultView()->model();
    // Read-only for that reason; whether from a temporary table is asked
    // instead, where the check may run.
    auto notLookedUp = [this, model](const QString &reason) {
        catalog::EditTarget target;
        target.error = reason;
        model->setEditTarget(target);
        readRowsSettings();
        checkTemporaryTables();
    };
    if (m_lastQueryMisread) {
        // An edit starts from the text shown: saved, it would write the
        // misread characters over what is stored.
        notLookedUp(tr("The client encoding may have changed while these rows were read, so their text may have "
                       "been decoded under another encoding: they are read-only."));
        return;
    }
    if (m_rowsContext && m_rowsContext->fetched) {
        // Never editable, so their table is not looked up: in a transaction
        // a FETCH from a cursor held from an earlier one takes no snapshot,
        // and the lookup would take the transaction's.
        notLookedUp(tr("Rows returned by FETCH are read-only: which rows of the cursor's table they are is not "
                       "known. Run the cursor's query to edit them."));
        return;
    }
    QString reason;
    const unsigned oid = catalog::sourceTable(model->rows(), &reason);
    if (oid == 0) {
        notLookedUp(reason);
        return;
    }
    Job job;
    job.kind = Job::Kind::EditTargetLookup;
    job.sql = catalog::editTargetQuery(oid);
    const int status = m_connection->transactionStatus();
    if (status == TransactionOpen && m_rowsContext && m_rowsContext->transactionChangedAfter) {
        // The transaction open now began after the rows' own ended: the
        // lookup would be its first query, take its snapshot and fix its
        // isolation level.
        notLookedUp(tr("A statement later in the same text ended the transaction these rows were read in, so the "
                       "table behind them was not looked up: they are read-only. Run the query on its own to edit "
                       "them."));
        return;
    }
    // The settings the rows were read under come with the lookup, in one round trip.
    job.readsSettings = maySendSettingsQuery();
    if (job.readsSettings)
        job.sql += settingsText + ';';
    if (status == TransactionOpen) {
        // The rows' own statement ran in this transaction, so the lookup
        // changes nothing it sees; failing, it must not abort it.
        job.sql = "SAVEPOINT tellmora_lookup;" + job.sql + "RELEASE SAVEPOINT tellmora_lookup";
    } else if (status != TransactionIdle) {
        notLookedUp(tr("The transaction has failed; the table behind the rows was not looked up."));
        return;
    }
    m_queue.push_front(std::move(job));
}

// Rows whose table is not looked up (a failed run, columns of several
// tables or of none) may still come from a temporary table: run again on
// the next backend, their query would read another table of that name.
// Asked only outside a transaction, as one of its own: in the user's, it
// would take the snapshot and count as its first query. Rows read in a
// transaction end with it, and are asked about when it commits and keeps
// them; until an answer comes, they end with their backend.
void EditorPage::checkTemporaryTables()
{
    if (!m_rowsContext || m_connection->transactionStatus() != TransactionIdle)
        return;
    Job job;
    job.kind = Job::Kind::TemporaryCheck;
    job.sql = "SELECT EXISTS (SELECT FROM pg_class WHERE relnamespace = pg_my_temp_schema())";
    job.runAfterFailure = true;
    m_queue.push_front(std::move(job));
}

void EditorPage::noteLookupResult(const pg::Result &result)
{
    if (result.isError())
        m_lookupError = result.errorMessage();
    else if (result.status() == PGRES_TUPLES_OK)
        m_lookupResults.push_back(result);
}

// A catalog query that failed inside its savepoint never leaves the user's
// transaction aborted.
void EditorPage::restoreLookupSavepoint(const Job &job)
{
    if (m_connection->transactionStatus() == TransactionFailed && job.sql.startsWith("SAVEPOINT")) {
        Job restore = transactionJob("ROLLBACK TO SAVEPOINT tellmora_lookup; RELEASE SAVEPOINT tellmora_lookup",
                                     QString());
        restore.runAfterFailure = true;
        m_queue.push_front(std::move(restore));
    }
}

void EditorPage::finishLookup(const Job &job)
{
    ResultModel *model = m_resultPanel->resultView()->model();
    if (!m_lookupError.isEmpty()) {
        // Visible, and never left behind as an aborted transaction.
        log(tr("Could not look up the table behind the rows; they stay read-only: %1").arg(m_lookupError), true);
        restoreLookupSavepoint(job);
    }
    if (job.readsSettings) {
        // The settings' result follows the lookup's two.
        std::vector<pg::Result> settings;
        if (m_lookupError.isEmpty() && m_lookupResults.size() == 3) {
            settings.push_back(m_lookupResults.back());
            m_lookupResults.pop_back();
        }
        if (m_rowsContext) {
            m_rowsContext->settings = settingsOf(settings);
            if (!m_rowsContext->settings)
                m_rowsContext->settingsUnknown = tr("the page could not read them");
        }
    }
    // The lookup runs for the rows of lastQuery: their statement decides
    // whether each row shows one row of the table.
    const Job shown = m_lastQuery.value_or(Job());
    catalog::EditTarget target = catalog::editTarget(model->rows(), m_lookupResults, shown.sql, shown.strings);
    noteRowsTable(target);
    model->setEditTarget(target);
}

void EditorPage::finishTemporaryCheck()
{
    // Not answered (cancelled, say): still not known.
    if (!m_rowsContext || !m_lookupError.isEmpty() || m_lookupResults.size() != 1
        || m_lookupResults.front().rowCount() != 1)
        return;
    m_rowsContext->temporary = m_lookupResults.front().value(0, 0) == "t" ? RowsContext::Temporary::Maybe
                                                                          : RowsContext::Temporary::No;
}

// The settings the rows were read under -------------------------------------

QByteArray EditorPage::settingsQuery()
{
    return settingsText;
}

// Read once the text that showed the rows has ended, as the server has them
// then; never where the page sends nothing of its own (in a transaction
// whose snapshot no statement took), nor after other statements of their
// text, which may have changed them.
bool EditorPage::maySendSettingsQuery()
{
    if (!m_rowsContext || m_rowsContext->settings)
        return false;
    QString reason = m_rowsSettingsUnknown;
    const int status = m_connection->transactionStatus();
    if (reason.isEmpty() && status == TransactionOpen
        && (!m_textRowsSnapshot || m_rowsContext->transactionChangedAfter))
        reason = tr("they were read in a transaction by a statement that takes no snapshot, where the page sends "
                    "no query of its own");
    else if (reason.isEmpty() && status != TransactionIdle && status != TransactionOpen)
        reason = tr("the transaction has failed");
    if (!reason.isEmpty()) {
        m_rowsContext->settingsUnknown = reason;
        return false;
    }
    return true;
}

void EditorPage::readRowsSettings()
{
    if (!maySendSettingsQuery())
        return;
    Job job;
    job.kind = Job::Kind::SettingsRecord;
    job.sql = settingsText;
    if (m_connection->transactionStatus() == TransactionOpen)
        job.sql = "SAVEPOINT tellmora_lookup;" + job.sql + ";RELEASE SAVEPOINT tellmora_lookup";
    job.runAfterFailure = true;
    m_queue.push_front(std::move(job));
}

void EditorPage::finishSettingsRecord(const Job &job)
{
    if (!m_lookupError.isEmpty())
        restoreLookupSavepoint(job);
    if (!m_rowsContext)
        return;
    m_rowsContext->settings = m_lookupError.isEmpty() ? settingsOf(m_lookupResults) : std::nullopt;
    if (!m_rowsContext->settings)
        m_rowsContext->settingsUnknown = tr("the page could not read them");
}

std::optional<std::vector<EditorPage::Job::Setting>>
EditorPage::settingsOf(const std::vector<pg::Result> &results) const
{
    if (results.size() != 1 || results.front().columnCount() != 3 || results.front().rowCount() < 1)
        return std::nullopt;
    const pg::Result &result = results.front();
    std::vector<Job::Setting> settings;
    for (int row = 0; row < result.rowCount(); ++row)
        settings.push_back({result.value(row, 0), result.value(row, 1), result.value(row, 2)});
    return settings;
}

namespace {

QString settingName(const QByteArray &name)
{
    if (name == "role")
        return EditorPage::tr("The role");
    if (name == "session_authorization")
        return EditorPage::tr("The session user");
    return QString::fromUtf8(name);
}

} // namespace

QString EditorPage::settingsChanged(const std::vector<Job::Setting> &read, const std::vector<Job::Setting> &now) const
{
    for (const Job::Setting &setting : read) {
        const auto same = std::find_if(now.begin(), now.end(),
                                       [&](const Job::Setting &s) { return s.name == setting.name; });
        const QByteArray value = same == now.end() ? QByteArray() : same->value;
        if (same == now.end() || value != setting.value)
            return tr("%1 has changed since these rows were read (from %2 to %3)")
                .arg(settingName(setting.name), QString::fromUtf8(setting.value), QString::fromUtf8(value));
    }
    return QString();
}

void EditorPage::finishSettingsCheck(const Job &job)
{
    if (m_batchFailed)
        return;
    const std::optional<std::vector<Job::Setting>> now =
        m_lookupError.isEmpty() ? settingsOf(m_lookupResults) : std::nullopt;
    const QString changed = now ? settingsChanged(job.settings, *now)
                                : tr("The settings that hold now could not be read (%1)").arg(m_lookupError);
    if (changed.isEmpty())
        return;
    m_batchFailed = true;
    if (job.refresh) {
        log(tr("%1, so their query may read other tables or rows now and was not run again: the saved rows stay "
               "shown as saved, read-only. Run the query again to see what the server holds.")
                .arg(changed),
            true);
        noteSavedRowsLeftOut();
    } else {
        log(tr("%1, so their query may read other tables or rows now; export the rows shown instead.").arg(changed),
            true);
        if (job.sink) {
            job.sink->file->cancelWriting();
            log(tr("Export of %1 was not written.").arg(job.sink->path), true);
        }
    }
    m_resultPanel->showMessages();
}

QString EditorPage::notSaveableElsewhere() const
{
    // Only rows that have edits, or may get them, are concerned.
    const ResultModel *model = m_resultPanel->resultView()->model();
    if (!m_rowsContext || (!model->hasChanges() && model->editTarget().keyColumns.empty()))
        return QString();
    if (!m_rowsContext->settings)
        return tr("settings that are not known (%1)").arg(m_rowsContext->settingsUnknown);
    // Saves name their table with its schema: the search path does not matter.
    for (const Job::Setting &setting : *m_rowsContext->settings) {
        if (setting.name == "search_path" || setting.value == setting.reset)
            continue;
        if (setting.name == "role")
            return tr("the role %1").arg(QString::fromUtf8(setting.value));
        if (setting.name == "session_authorization")
            return tr("the session user %1").arg(QString::fromUtf8(setting.value));
        return tr("%1 %2").arg(QString::fromUtf8(setting.name), QString::fromUtf8(setting.value));
    }
    return QString();
}

} // namespace tellmora
