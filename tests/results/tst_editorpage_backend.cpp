// What runs again for rows an editor page shows, and what the page sends on
// its own, against a real server. "All rows" runs the rows' query again only
// on the backend the rows were read on, under the settings they were read
// under, and not once a temporary table they may come from may have ended
// with their transaction; rows whose table was never known end with their
// backend however their fetch ended; the page's own queries never become the
// first query of the user's transaction; and a lost connection names a
// transaction only when the user had one open.
#include "EditorPageFixture.h"

#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>

#include <signal.h>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::runStep;
using test::shownMessage;
using test::startScript;
using test::viewOf;
using test::waitIdle;
using test::waitReady;
using test::waitTargetDecided;

namespace {

const QByteArray publicItems = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                               "INSERT INTO items VALUES (1, 'one'), (2, 'two');";
const QString temporaryItems = QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);\n"
                                              "INSERT INTO items SELECT g, 'temp ' || g FROM generate_series(1, 3000) g;");
const QString selectItems = QStringLiteral("SELECT id, name FROM items ORDER BY id");
// Rows of no one table: the page does not look up whether they are a temporary one's.
const QString joinItems = QStringLiteral("SELECT t.id, t.name, p.name AS public_name FROM items t "
                                         "LEFT JOIN public.items p USING (id) ORDER BY t.id");
const QStringList publicRows{QStringLiteral("1,one"), QStringLiteral("2,two")};

const QString mayBeTemporary = QStringLiteral("These rows may have been read from a temporary table, which ended "
                                              "with its connection; run the query again to see what the server "
                                              "holds.");
const QString endedConnection = QStringLiteral("These rows were read on a connection that has ended, so their query "
                                               "may read other tables or rows now. Run the query again to export "
                                               "every row.");
const QString noQuery = QStringLiteral("There is no query to run again for the export.");
const QString transactionLost = QStringLiteral("The transaction that was open ended with the connection");

// public.items with "one" and "two"; staging.items with "staging one".
bool makeItems(const EditorPageFixture &f)
{
    const test::PgTestServer &pg = test::PgTestServer::instance();
    return f.exec(publicItems) && pg.exec(f.database, "CREATE SCHEMA staging AUTHORIZATION " + pg.user.toUtf8())
        && f.exec("CREATE TABLE staging.items (id int PRIMARY KEY, name text);"
                  "INSERT INTO staging.items VALUES (1, 'staging one');");
}

// Exports every row of the query shown to path: what Messages said meanwhile.
QString exportAll(EditorPage &page, const QString &path)
{
    const qsizetype from = messagesOf(page).size();
    page.exportAll(catalog::ExportOptions(), path);
    if (!waitIdle(page))
        return QStringLiteral("the export never ended");
    return messagesOf(page).mid(from);
}

// The rows of an export file, without its header; empty without a file.
QStringList exportedRows(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1);
}

// An advisory lock held by a connection of the test's own: a statement that
// takes it waits on the server, its backend's pid in pg_stat_activity.
struct Gate
{
    explicit Gate(const EditorPageFixture &f, int key)
    {
        holder.open(test::PgTestServer::instance().conninfo(f.database, false));
        held = test::waitForState(holder, pg::Connection::Ready)
            && holder.execute("SELECT pg_advisory_lock(" + QByteArray::number(key) + ")")
            && test::waitForState(holder, pg::Connection::Ready);
    }
    ~Gate() { holder.close(); }
    pg::Connection holder;
    bool held = false;
};

// Stops the page's backend (SIGSTOP) as the statement with that command tag
// ends, before the page sends the job that follows it: that job then waits
// unanswered, as on a stalled server, until resume().
class Freezer
{
public:
    explicit Freezer(EditorPage &page)
        : m_page(page)
    {
    }
    ~Freezer() { resume(); }
    Freezer(const Freezer &) = delete;
    Freezer &operator=(const Freezer &) = delete;

    void arm(const QByteArray &tag)
    {
        pg::Connection *connection = m_page.connection();
        m_pid = connection->backendPid();
        m_results = QObject::connect(connection, &pg::Connection::resultReady, connection,
                                     [this, tag](const pg::Result &result) {
                                         if (m_frozen || result.isChunk() || result.commandTag() != tag)
                                             return;
                                         m_frozen = ::kill(m_pid, SIGSTOP) == 0;
                                     });
        m_states = QObject::connect(connection, &pg::Connection::stateChanged, connection,
                                    [this](pg::Connection::State state) {
                                        if (m_frozen && state == pg::Connection::Busy)
                                            m_sent = true;
                                    });
    }
    // The backend is stopped and the page has sent it the next job.
    bool waitSent() { return test::waitUntil([this] { return m_sent; }); }
    void resume()
    {
        QObject::disconnect(m_results);
        QObject::disconnect(m_states);
        if (m_frozen)
            ::kill(m_pid, SIGCONT);
        m_frozen = false;
    }

private:
    EditorPage &m_page;
    pid_t m_pid = 0;
    bool m_frozen = false;
    bool m_sent = false;
    QMetaObject::Connection m_results;
    QMetaObject::Connection m_states;
};

// Answers a question about row changes with Discard.
QAbstractButton *discard(QMessageBox &box)
{
    return box.button(QMessageBox::Discard);
}

enum class Cut {
    FetchKilled,    // the server ends the backend while rows arrive, then Reconnect
    FetchReconnect, // Reconnect while rows arrive
    Asking,         // Reconnect while the page asks about the rows' table
    Killed,         // the server ends the backend after the rows, then Reconnect
    Reconnect,      // Reconnect after the rows
};

} // namespace

class TestEditorPageBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void allRowsOnlyOnTheirBackend_data();
    void allRowsOnlyOnTheirBackend();
    void allRowsUnderTheirSettingsAndTables_data();
    void allRowsUnderTheirSettingsAndTables();
    void isolationLevelStaysSettable_data();
    void isolationLevelStaysSettable();
    void snapshotIsTakenByTheUsersFirstQuery_data();
    void snapshotIsTakenByTheUsersFirstQuery();
    void lostConnectionNamesOnlyTheUsersTransaction_data();
    void lostConnectionNamesOnlyTheUsersTransaction();
};

void TestEditorPageBackend::allRowsOnlyOnTheirBackend_data()
{
    QTest::addColumn<bool>("temporary"); // a temporary items, else staging.items first on the search path
    QTest::addColumn<QString>("query");
    QTest::addColumn<Cut>("cut");
    // The fetch stops at the row with id 1500, on a lock the test holds.
    const QString gated = QStringLiteral("SELECT id, name, CASE WHEN id = 1500 THEN pg_advisory_lock(51)::text END "
                                         "AS gate FROM items");
    const QString gatedJoin = QStringLiteral("SELECT t.id, t.name, p.name AS public_name, CASE WHEN t.id = 1500 THEN "
                                             "pg_advisory_lock(51)::text END AS gate FROM items t LEFT JOIN LATERAL "
                                             "(SELECT name FROM public.items WHERE id = t.id) p ON true");
    QTest::newRow("temporary table, fetch cut off by the server") << true << gated << Cut::FetchKilled;
    QTest::newRow("temporary table, fetch cut off by Reconnect") << true << gated << Cut::FetchReconnect;
    QTest::newRow("joined with a permanent table, fetch cut off by Reconnect")
        << true << gatedJoin << Cut::FetchReconnect;
    QTest::newRow("temporary table, Reconnect during the table lookup") << true << selectItems << Cut::Asking;
    QTest::newRow("joined with a permanent table, Reconnect during the temporary-table check")
        << true << joinItems << Cut::Asking;
    QTest::newRow("search_path, then Reconnect") << false << selectItems << Cut::Reconnect;
    QTest::newRow("search_path, then the server ends the backend") << false << selectItems << Cut::Killed;
}

// With public.items holding "one" and "two", the same names read another
// table on another backend: a temporary one is gone, and the search path is
// the profile's again. Rows of a temporary table end with their backend
// however their fetch ended; rows of a permanent one stay, but "All rows"
// does not run their query again there.
void TestEditorPageBackend::allRowsOnlyOnTheirBackend()
{
    QFETCH(bool, temporary);
    QFETCH(QString, query);
    QFETCH(Cut, cut);
    EditorPageFixture f(QStringLiteral("backend_all"));
    const test::PgTestServer &pg = test::PgTestServer::instance();
    QVERIFY(makeItems(f));
    auto page = f.page(f.connect());
    page->prompts.box = discard;
    ResultModel *model = viewOf(*page).model();
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    const int pid = page->connection()->backendPid();
    QVERIFY(runScript(*page, temporary ? temporaryItems : QStringLiteral("SET search_path = staging, public")));

    Gate gate(f, 51);
    QVERIFY(gate.held);
    Freezer freezer(*page);
    switch (cut) {
    case Cut::FetchKilled:
    case Cut::FetchReconnect:
        startScript(*page, query);
        QVERIFY(test::waitUntil([&] { return model->rowCount() >= 1000; }));
        QVERIFY(f.waitForLock(pid));
        break;
    case Cut::Asking:
        freezer.arm("SELECT 3000");
        startScript(*page, query);
        QVERIFY(freezer.waitSent());
        QCOMPARE(model->rowCount(), 3000);
        break;
    case Cut::Killed:
    case Cut::Reconnect:
        // On their own backend the rows' query runs again as it ran.
        QVERIFY(runScript(*page, query));
        QVERIFY(waitTargetDecided(*page));
        QVERIFY2(exportAll(*page, path).contains(QStringLiteral("Exported 1 rows")), qPrintable(messagesOf(*page)));
        QCOMPARE(exportedRows(path), QStringList{QStringLiteral("1,staging one")});
        QVERIFY(QFile::remove(path));
        break;
    }
    const QStringList shown = [&] {
        QStringList names;
        for (int r = 0; r < model->rowCount(); ++r)
            names << QString::fromUtf8(model->value(r, 1).value_or("NULL"));
        return names;
    }();
    if (cut == Cut::FetchKilled || cut == Cut::Killed) {
        QVERIFY(pg.exec(f.database, "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
        WAIT_COMPARE(page->connection()->state(), pg::Connection::Failed);
    }
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    freezer.resume();
    gate.holder.close();
    QVERIFY(waitReady(*page));
    QVERIFY(page->connection()->backendPid() != pid);

    const QString log = exportAll(*page, path);
    QVERIFY2(!QFile::exists(path), qPrintable(log));
    if (temporary) {
        QCOMPARE(model->columnCount(), 0);
        QCOMPARE(shownMessage(*page), mayBeTemporary);
        QVERIFY2(messagesOf(*page).contains(mayBeTemporary), qPrintable(messagesOf(*page)));
        QVERIFY2(log.contains(noQuery), qPrintable(log));
        return;
    }
    // Read from a permanent table outside a transaction: they stay, and a
    // save would still find them by key; their query reads public.items now.
    QCOMPARE(shown, QStringList{QStringLiteral("staging one")});
    QCOMPARE(model->rowCount(), 1);
    QVERIFY2(log.contains(endedConnection), qPrintable(log));
    QVERIFY(runScript(*page, query));
    QVERIFY2(exportAll(*page, path).contains(QStringLiteral("Exported 2 rows")), qPrintable(messagesOf(*page)));
    QCOMPARE(exportedRows(path), publicRows);
}

void TestEditorPageBackend::allRowsUnderTheirSettingsAndTables_data()
{
    // "begin" and "commit" are the toolbar's; "again" runs the query again.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("exported"); // empty: refused
    QTest::addColumn<QString>("refusal");
    const QStringList staging{QStringLiteral("1,staging one")};
    const QString setLocal = QStringLiteral("SET LOCAL search_path = staging, public");
    const QString ended = QStringLiteral("search_path has changed since these rows were read (from staging, public "
                                         "to \"$user\", public), so their query may read other tables or rows now; "
                                         "export the rows shown instead.");
    const QString begin = QStringLiteral("begin");
    const QString commit = QStringLiteral("commit");
    QTest::newRow("SET LOCAL in the toolbar's transaction, then its Commit")
        << QStringList{begin, setLocal} << selectItems << QStringList{commit} << QStringList() << ended;
    QTest::newRow("set_config for the transaction, then the toolbar's Commit")
        << QStringList{begin, QStringLiteral("SELECT set_config('search_path', 'staging, public', true)")}
        << selectItems << QStringList{commit} << QStringList() << ended;
    const QString setConfig = QStringLiteral("SELECT id, name, set_config('search_path', 'staging, public', false) "
                                             "AS path FROM items ORDER BY id");
    QTest::newRow("set_config in the rows' own statement")
        << QStringList() << setConfig << QStringList() << QStringList()
        << EditorPage::preview(setConfig.toUtf8())
            + QStringLiteral(" changes settings, so run again it may read other tables or rows than these; export "
                             "the rows shown instead.");
    // The settings the rows were read under still hold.
    QTest::newRow("SET search_path in an earlier run")
        << QStringList{QStringLiteral("SET search_path = staging, public")} << selectItems << QStringList()
        << staging << QString();
    QTest::newRow("SET LOCAL in the open transaction, before its end")
        << QStringList{begin, setLocal} << selectItems << QStringList() << staging << QString();
    QTest::newRow("SET LOCAL, Commit, then the query again")
        << QStringList{begin, setLocal} << selectItems << QStringList{commit, QStringLiteral("again")}
        << publicRows << QString();

    // A temporary table may end with the transaction it was read in.
    const QString dropped = QStringLiteral("These rows may have been read from a temporary table that ended as their "
                                           "transaction committed (ON COMMIT DROP), so their query may read other "
                                           "tables or rows now. Run the query again to export every row.");
    const QString onCommitDrop = QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text) ON COMMIT "
                                                "DROP;\nINSERT INTO items VALUES (1, 'temp one');");
    QTest::newRow("temporary table ON COMMIT DROP, then the toolbar's Commit")
        << QStringList{begin, onCommitDrop} << selectItems << QStringList{commit} << QStringList() << dropped;
    QTest::newRow("rows of no one table over it, then the toolbar's Commit")
        << QStringList{begin, onCommitDrop} << joinItems << QStringList{commit} << QStringList() << dropped;
    QTest::newRow("a permanent table, then the toolbar's Commit")
        << QStringList{begin} << selectItems << QStringList{commit} << publicRows << QString();
    QTest::newRow("temporary table ON COMMIT DROP, before the Commit")
        << QStringList{begin, onCommitDrop} << selectItems << QStringList() << QStringList{QStringLiteral("1,temp one")}
        << QString();
}

void TestEditorPageBackend::allRowsUnderTheirSettingsAndTables()
{
    QFETCH(QStringList, before);
    QFETCH(QString, query);
    QFETCH(QStringList, after);
    QFETCH(QStringList, exported);
    QFETCH(QString, refusal);
    EditorPageFixture f(QStringLiteral("backend_settings"));
    QVERIFY(makeItems(f));
    auto page = f.page(f.connect());
    for (const QString &step : std::as_const(before))
        QVERIFY(runStep(*page, step));
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(*page));
    for (const QString &step : std::as_const(after))
        QVERIFY(runStep(*page, step == QLatin1String("again") ? query : step));
    QVERIFY(viewOf(*page).model()->rowCount() > 0);

    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    const QString log = exportAll(*page, path);
    if (exported.isEmpty()) {
        QVERIFY2(log.contains(refusal), qPrintable(log));
        QVERIFY(!QFile::exists(path));
    } else {
        QVERIFY2(log.contains(QStringLiteral("Exported %1 rows").arg(exported.size())), qPrintable(log));
        QCOMPARE(exportedRows(path), exported);
    }
}

void TestEditorPageBackend::isolationLevelStaysSettable_data()
{
    // "begin" and "commit" are the toolbar's.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("settable"); // SET TRANSACTION ISOLATION LEVEL then succeeds
    QTest::addColumn<QString>("target"); // the rows' edit target: "editable" or its reason
    const QString begin = QStringLiteral("begin");
    const QString ended = QStringLiteral("A statement later in the same text ended the transaction these rows were "
                                         "read in, so the table behind them was not looked up: they are read-only. "
                                         "Run the query on its own to edit them.");
    QTest::newRow("toolbar Begin, SHOW")
        << QStringList{begin, QStringLiteral("SHOW transaction_isolation")} << true << QString();
    QTest::newRow("toolbar Begin, COMMIT AND CHAIN after the rows")
        << QStringList{begin, selectItems + QStringLiteral(" \\; COMMIT AND CHAIN")} << true << ended;
    QTest::newRow("COMMIT and BEGIN after the rows")
        << QStringList{selectItems + QStringLiteral(" \\; COMMIT \\; BEGIN")} << true << ended;
    QTest::newRow("COMMIT and BEGIN after rows of no table")
        << QStringList{QStringLiteral("SHOW work_mem \\; COMMIT \\; BEGIN")} << true << QString();
    QTest::newRow("rows of no table kept by the toolbar's Commit, then its Begin")
        << QStringList{begin, QStringLiteral("SHOW work_mem"), QStringLiteral("commit"), begin} << true << QString();
    // A FETCH from a cursor held from an earlier transaction takes no snapshot.
    QTest::newRow("toolbar Begin, FETCH from a held cursor")
        << QStringList{QStringLiteral("DECLARE c CURSOR WITH HOLD FOR ") + selectItems, begin,
                       QStringLiteral("FETCH ALL FROM c")}
        << true
        << QStringLiteral("Rows returned by FETCH are read-only: which rows of the cursor's table they are is not "
                          "known. Run the cursor's query to edit them.");
    // A BEGIN later in the text makes the statements before it part of its
    // transaction: the rows' own query came first, as it does in psql.
    QTest::newRow("BEGIN after the rows") << QStringList{selectItems + QStringLiteral(" \\; BEGIN")} << false
                                          << QStringLiteral("editable");
}

// SHOW takes no snapshot, nor does a COMMIT AND CHAIN's new transaction:
// the page's own queries there would be the transaction's first query, and
// SET TRANSACTION ISOLATION LEVEL would then fail, and the transaction with
// it, where it succeeds in psql.
void TestEditorPageBackend::isolationLevelStaysSettable()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, settable);
    QFETCH(QString, target);
    EditorPageFixture f(QStringLiteral("backend_isolation"));
    QVERIFY(f.exec(publicItems));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    for (const QString &step : std::as_const(steps))
        QVERIFY(runStep(*page, step));
    QCOMPARE(page->connection()->transactionStatus(), 2); // open
    if (target == QLatin1String("editable")) {
        QVERIFY(waitTargetDecided(*page));
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    } else if (!target.isEmpty()) {
        QCOMPARE(model->editTarget().error, target);
    }

    const qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE")));
    const QString log = messagesOf(*page).mid(from);
    QCOMPARE(log.contains(QStringLiteral("must be called before any query")), !settable);
    if (!settable)
        return;
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QVERIFY(runScript(*page, QStringLiteral("SHOW transaction_isolation")));
    QCOMPARE(model->value(0, 0), std::optional<QByteArray>("serializable"));
}

void TestEditorPageBackend::snapshotIsTakenByTheUsersFirstQuery_data()
{
    QTest::addColumn<QString>("first"); // run in the transaction before another session inserts
    QTest::newRow("SHOW") << QStringLiteral("SHOW work_mem");
    QTest::newRow("SHOW, COMMIT AND CHAIN") << QStringLiteral("SHOW work_mem \\; COMMIT AND CHAIN");
    QTest::newRow("rows, COMMIT AND CHAIN") << selectItems + QStringLiteral(" \\; COMMIT AND CHAIN");
}

// In REPEATABLE READ the first query takes the snapshot: a row another
// session inserts before the user's first query of the transaction is seen.
void TestEditorPageBackend::snapshotIsTakenByTheUsersFirstQuery()
{
    QFETCH(QString, first);
    EditorPageFixture f(QStringLiteral("backend_snapshot"));
    QVERIFY(f.exec(publicItems));
    auto page = f.page(f.connect());
    QVERIFY(runScript(*page, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ")));
    QVERIFY(runScript(*page, first));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QVERIFY(f.exec("INSERT INTO items VALUES (3, 'three')"));
    QVERIFY(runScript(*page, QStringLiteral("SELECT count(*) FROM items")));
    QCOMPARE(viewOf(*page).model()->value(0, 0), std::optional<QByteArray>("3"));
}

void TestEditorPageBackend::lostConnectionNamesOnlyTheUsersTransaction_data()
{
    // The job cut off: the page's "lookup", "check" or a save's "role" check,
    // the statement of an "explain" analyze, which the page wraps, or the
    // roll-back that ends the wrapping ("explain's end").
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("inTransaction"); // the toolbar's Begin first
    QTest::newRow("the table lookup") << QStringLiteral("lookup") << false;
    QTest::newRow("the temporary-table check") << QStringLiteral("check") << false;
    QTest::newRow("a save's role check") << QStringLiteral("role") << false;
    QTest::newRow("Explain Analyze") << QStringLiteral("explain") << false;
    QTest::newRow("Explain Analyze's roll-back") << QStringLiteral("explain's end") << false;
    QTest::newRow("the table lookup, in the user's transaction") << QStringLiteral("lookup") << true;
    QTest::newRow("a save's role check, in the user's transaction") << QStringLiteral("role") << true;
    QTest::newRow("Explain Analyze, in the user's transaction") << QStringLiteral("explain") << true;
    QTest::newRow("Explain Analyze's roll-back, in the user's transaction")
        << QStringLiteral("explain's end") << true;
}

// Reconnect while the page's own job waits on the server: the transaction a
// save opens for itself, or none, is not the user's; told that one ended, a
// user may run again a write that was committed.
void TestEditorPageBackend::lostConnectionNamesOnlyTheUsersTransaction()
{
    QFETCH(QString, job);
    QFETCH(bool, inTransaction);
    EditorPageFixture f(QStringLiteral("backend_loss"));
    QVERIFY(f.exec(publicItems));
    auto page = f.page(f.connect());
    page->prompts.box = discard;
    ResultModel *model = viewOf(*page).model();
    if (inTransaction)
        QVERIFY(runStep(*page, QStringLiteral("begin")));
    // Committed before the job: the log must not call it rolled back.
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'kept' WHERE id = 2")));

    Freezer freezer(*page);
    if (job == QLatin1String("role")) {
        QVERIFY(runScript(*page, selectItems));
        QVERIFY(waitTargetDecided(*page));
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(0, 1, QByteArray("EDITED"));
        freezer.arm(inTransaction ? "SAVEPOINT" : "BEGIN");
        page->saveChanges(false);
    } else if (job.startsWith(QLatin1String("explain"))) {
        page->editor()->setText(QStringLiteral("DELETE FROM items WHERE id = 1"));
        page->editor()->setModified(false);
        freezer.arm(job == QLatin1String("explain") ? (inTransaction ? "SAVEPOINT" : "BEGIN") : "EXPLAIN");
        page->explain(true);
    } else {
        const bool lookup = job == QLatin1String("lookup");
        freezer.arm(lookup ? "SELECT 2" : "SELECT 1");
        startScript(*page, lookup ? selectItems : QStringLiteral("SELECT 1 AS one"));
    }
    QVERIFY(freezer.waitSent());
    QVERIFY(page->isRunning());
    const qsizetype from = messagesOf(*page).size();
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    freezer.resume();
    const QString log = messagesOf(*page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("The connection to test server was closed to reconnect.")), qPrintable(log));
    QVERIFY2(log.contains(transactionLost) == inTransaction, qPrintable(log));
    QVERIFY(waitReady(*page));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("one"), inTransaction ? QStringLiteral("two") : QStringLiteral("kept")}));
    if (job == QLatin1String("role") && !inTransaction) {
        // Nothing was saved; the edit waits, and saves on the new connection.
        QVERIFY(model->hasChanges());
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
                 (QStringList{QStringLiteral("EDITED"), QStringLiteral("kept")}));
    }
}

QTEST_MAIN(TestEditorPageBackend)
#include "tst_editorpage_backend.moc"
