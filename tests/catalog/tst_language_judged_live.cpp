// Scripts whose statements the real server runs one by one, as a user would:
// the statements it accepts get no diagnostic, the misspelled ones it refuses
// still do, and tool tips name the overload the server would call.
#include "PgTestServer.h"

#include "catalog/Snapshot.h"
#include "catalog/language/Semantic.h"
#include "pg/Result.h"
#include "sql/Splitter.h"

#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using catalog::SemanticSpan;
using test::PgTestServer;

namespace {

// Closes the connection with PQfinish when the owning Conn goes out of scope, so a connection
// opened in a block is gone by the block's end.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Does not check the outcome: PQconnectdb returns an object even for a failed connect, so callers
// read PQstatus on the result themselves.
Conn openConn(const QString &database)
{
    return Conn(PQconnectdb(PgTestServer::instance().conninfo(database).constData()));
}

// Must match the analysis's own wording character for character, because notLoaded builds the
// expected diagnostics from it and QCOMPARE compares whole strings.
const QString missing = QStringLiteral("Not in the catalog loaded when connecting: ");

// "slice: text" for the spans of the given kinds.
QStringList marksOf(const QByteArray &script, const std::vector<SemanticSpan> &spans,
                    std::initializer_list<SemanticSpan::Kind> kinds)
{
    // Keeps the spans in the order analyzeScript returns them, so each row's expected list must
    // follow that order; start and length are byte offsets into script, and the slice is decoded
    // as UTF-8 only after it is cut.
    QStringList out;
    for (const SemanticSpan &span : spans) {
        // Spans of any kind not listed, such as tool tips for relations or columns, are dropped
        // here.
        if (std::find(kinds.begin(), kinds.end(), span.kind) != kinds.end())
            out << QString::fromUtf8(script.mid(span.start, span.length)) + QLatin1String(": ") + span.text;
    }
    return out;
}

// Gives the expected mark for an unknown column, the slice first; for example noColumn("relnmae",
// "pg_catalog.pg_class") gives "relnmae: pg_catalog.pg_class has no column relnmae".
QString noColumn(const QString &name, const char *relation)
{
    return name + QLatin1String(": ") + QLatin1String(relation) + QLatin1String(" has no column ") + name;
}

// For example notLoaded("payments") gives "payments: Not in the catalog loaded when connecting:
// payments".
QString notLoaded(const QString &name)
{
    return name + QLatin1String(": ") + missing + name;
}

// A name of 70 bytes whose 63rd byte starts a two-byte character: the server keeps 62 bytes.
const QByteArray longName = QByteArray(62, 'k') + "\xc3\xa9" + QByteArray(6, 'z');
// Differs from longName only after its 62nd byte, so the server cuts both to the same name; the
// rows use it as a column of orders, so the cut is checked on columns as well as tables.
const QByteArray longNameOther = QByteArray(62, 'k') + "\xc3\xa9" + QByteArray(6, 'y');
// Exactly what the server keeps of longName and longNameOther, so a script that spells it names
// the same object.
const QByteArray longNameKept = QByteArray(62, 'k');
// Also 62 bytes, so the server keeps it whole, but its last byte differs from longNameKept, so it
// names nothing that exists.
const QByteArray longNameTypo = QByteArray(61, 'k') + "x";

} // namespace

// Each data row is checked twice: against analyzeScript run on the snapshot loaded once, and
// against the live server, whose refused statements must be exactly the ones the row lists.
class TestLanguageJudgedLive : public QObject
{
    Q_OBJECT

    QString m_base;
    // Loaded from m_base in initTestCase; the scripts only ever run on copies, so every row is
    // analysed against the same starting catalog.
    std::shared_ptr<const catalog::Snapshot> m_snapshot;
    // Counts the copies made so far; each copy is named after m_base with the next count appended,
    // for example m_base + "_1", then m_base + "_2".
    int m_copies = 0;

    // The indices of the statements of the script that the server refuses,
    // run one by one on a fresh copy of the database.
    QList<int> refusedStatements(const QByteArray &script)
    {
        // Copying from m_base as a template gives each script the untouched fixture, so the DROP
        // and ALTER statements of one row cannot leak into the next; PostgreSQL refuses the copy
        // while another session is connected to the template.
        const QString copy = m_base + QLatin1String("_") + QString::number(++m_copies);
        QString error;
        // A failed copy stops the whole run, since no refused list could be compared without it.
        if (!PgTestServer::instance().exec(QStringLiteral("postgres"),
                                           "CREATE DATABASE \"" + copy.toUtf8() + "\" TEMPLATE \""
                                               + m_base.toUtf8() + "\"",
                                           &error))
            qFatal("could not copy the database: %s", qPrintable(error));
        // Holds 0-based positions in the statement list from splitStatements, in the same form as
        // the refused column of the data rows.
        QList<int> refused;
        {
            // Scoped to this block so the connection is closed before dropDatabase runs; the
            // server will not drop a database that still has a session.
            const Conn conn = openConn(copy);
            if (PQstatus(conn.get()) != CONNECTION_OK)
                qFatal("could not connect: %s", PQerrorMessage(conn.get()));
            const std::vector<sql::StatementSpan> statements = sql::splitStatements(script);
            for (int i = 0; i < int(statements.size()); ++i) {
                // Each statement is cut from the script by its byte span and sent on its own, as a
                // user running them one by one would; inside a transaction the script began, one
                // failure makes the server refuse every later statement until the transaction
                // ends.
                const QByteArray statement = script.mid(statements[size_t(i)].start, statements[size_t(i)].length);
                PGresult *result = PQexec(conn.get(), statement.constData());
                const ExecStatusType status = PQresultStatus(result);
                // Anything other than returned rows or a completed command counts as refused;
                // PQresultStatus on a null result also reads as a fatal error, so a lost result
                // counts as refused too.
                if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
                    refused << i;
                // Notices, such as the one for a skipped CREATE ... IF NOT EXISTS, leave the
                // status at PGRES_COMMAND_OK and so do not count as refused.
                PQclear(result);
            }
        }
        // Runs only after conn has gone out of scope, for the reason given where it is opened.
        PgTestServer::instance().dropDatabase(copy);
        return refused;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        const PgTestServer &server = PgTestServer::instance();
        m_base = server.createDatabase(QStringLiteral("judged"));
        // Made again in UTF-8 whatever the cluster's default, so names cut where the server cuts them.
        server.dropDatabase(m_base);
        QString error;
        // PostgreSQL accepts an encoding or locale that differs from the cluster default only when
        // the template is template0; the 'C' collation and ctype keep the new database the same on
        // any cluster.
        QVERIFY2(server.exec(QStringLiteral("postgres"),
                             "CREATE DATABASE \"" + m_base.toUtf8()
                                 + "\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'",
                             &error),
                 qPrintable(error));
        // Fixture the data rows refer to by name: orders has exactly 4 columns, which the "kept"
        // row of createdNames expects, and products has numeric(10,2) and varchar(40) columns,
        // which the overload rows use.
        QVERIFY2(server.exec(m_base,
                             "CREATE SCHEMA hr; CREATE SCHEMA app;"
                             "CREATE TABLE customers (id int PRIMARY KEY, name text, email text);"
                             "CREATE TABLE orders (id int PRIMARY KEY, customer_id int, status text, qty int);"
                             "CREATE TABLE products (id int, price numeric(10,2), name varchar(40));"
                             "CREATE TABLE payments (id int, amount numeric);"
                             "CREATE TABLE hr.employees (id int, salary numeric);"
                             "CREATE TABLE app.users (id int, first text, last text);"
                             "CREATE TABLE app.files (id int, mime text);",
                             &error),
                 qPrintable(error));
        // This connection is local, so it is closed when initTestCase returns, before any copy of
        // m_base is made from it as a template.
        const Conn conn = openConn(m_base);
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        std::vector<pg::Result> results;
        // Sent with PQsendQuery and drained with PQgetResult, because the snapshot query can hold
        // several statements and PQexec keeps only the last result; the loop ends when PQgetResult
        // returns null.
        QVERIFY(PQsendQuery(conn.get(), catalog::snapshotQuery().constData()));
        while (PGresult *result = PQgetResult(conn.get()))
            results.emplace_back(result);
        // A null snapshot means it could not be parsed, and QVERIFY then fails the test case.
        m_snapshot = catalog::parseSnapshot(results, PQserverVersion(conn.get()));
        QVERIFY(m_snapshot);
    }

    void cleanupTestCase()
    {
        // m_base stays empty when initTestCase stops before createDatabase, and then there is
        // nothing to drop.
        if (!m_base.isEmpty())
            PgTestServer::instance().dropDatabase(m_base);
    }

    // Each script holds statements the server accepts, which must get no
    // diagnostic, and misspelled ones it refuses, which must.
    void scriptState_data()
    {
        // "refused" lists the 0-based statements the server must reject, and "expected" lists the
        // marks for unknown relations and columns, in the order the analysis gives them.
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QList<int>>("refused");
        QTest::addColumn<QStringList>("expected");

        // The server refuses the first three changes to system catalogs (statements 0 to 2), so
        // the analysis must not apply them: pg_namespace keeps its name in statement 3, and only
        // the misspelled column in statement 5 gets a mark.
        QTest::newRow("system catalog left as it is")
            << QByteArray("ALTER TABLE pg_class DROP COLUMN relname;\n"
                          "DROP TABLE pg_catalog.pg_attribute;\n"
                          "ALTER TABLE pg_namespace RENAME TO ns;\n"
                          "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace;\n"
                          "SELECT a.attname FROM pg_attribute a;\n"
                          "SELECT c.relnmae FROM pg_class c")
            << QList<int>{0, 1, 2, 5} << QStringList{noColumn("relnmae", "pg_catalog.pg_class")};
        // A function taking an app.users row makes u.initials valid attribute notation, so only
        // the misspelled u.intials in statement 2 gets a mark.
        QTest::newRow("attribute notation on a function of the script")
            << QByteArray("CREATE FUNCTION initials(u app.users) RETURNS text LANGUAGE sql "
                          "AS $$SELECT left(u.first, 1) || left(u.last, 1)$$;\n"
                          "SELECT u.initials FROM app.users u;\n"
                          "SELECT u.intials FROM app.users u")
            << QList<int>{2} << QStringList{noColumn("intials", "app.users")};
        // The CREATE makes a table named after the 62 bytes the server keeps, and statement 1
        // reaches it through the full spelling; longNameTypo names no table (statement 2),
        // longNameOther becomes a column of orders (statements 3 and 4), and o.longNameTypo is no
        // column of orders (statement 5).
        QTest::newRow("names over 63 bytes")
            << QByteArray("CREATE TABLE " + longName + " (id int);\n"
                          "SELECT t.id FROM " + longName + " t;\n"
                          "SELECT * FROM " + longNameTypo + ";\n"
                          "ALTER TABLE orders ADD COLUMN " + longNameOther + " int;\n"
                          "SELECT o." + longNameOther + " FROM orders o;\n"
                          "SELECT o." + longNameTypo + " FROM orders o")
            << QList<int>{2, 5}
            << QStringList{notLoaded(QString::fromUtf8(longNameTypo)),
                           noColumn(QString::fromUtf8(longNameTypo), "public.orders")};
        QTest::newRow("the kept part of a long name") // both spellings name the same table
            << QByteArray("CREATE TABLE " + longName + " (id int);\n"
                          "SELECT t.id FROM " + longNameKept + " t")
            << QList<int>{} << QStringList{};
        // The elements of CREATE SCHEMA make billing.bills and billing.big; after SET search_path,
        // the unqualified name bills reaches billing.bills, and only amuont gets a mark.
        QTest::newRow("tables of CREATE SCHEMA")
            << QByteArray("CREATE SCHEMA billing CREATE TABLE bills (id int, amount numeric) "
                          "CREATE VIEW big AS SELECT 1 AS one;\n"
                          "SELECT b.amount FROM billing.bills b;\n"
                          "SELECT v.one FROM billing.big v;\n"
                          "SET search_path TO billing, public;\n"
                          "SELECT b.id FROM bills b;\n"
                          "SELECT b.amuont FROM billing.bills b")
            << QList<int>{5} << QStringList{noColumn("amuont", "billing.bills")};
        // After the rename, only people.employees exists, so statement 2 is refused for its
        // misspelled column and statement 3 for the old schema name.
        QTest::newRow("renamed schema")
            << QByteArray("ALTER SCHEMA hr RENAME TO people;\n"
                          "SELECT e.salary FROM people.employees e;\n"
                          "SELECT e.salray FROM people.employees e;\n"
                          "SELECT * FROM hr.employees")
            << QList<int>{2, 3}
            << QStringList{noColumn("salray", "people.employees"), notLoaded(QStringLiteral("employees"))};
        // The WITH named orders hides the table only inside the sub-select, so o.status_zz is
        // still checked against public.orders.
        QTest::newRow("WITH inside a sub-select")
            << QByteArray("SELECT o.status, (WITH orders AS (SELECT 2 AS y) SELECT max(q.y) FROM orders q) "
                          "FROM orders o;\n"
                          "SELECT o.status_zz, (WITH orders AS (SELECT 2 AS y) SELECT max(q.y) FROM orders q) "
                          "FROM orders o")
            << QList<int>{1} << QStringList{noColumn("status_zz", "public.orders")};

        // Names the script took away.
        QTest::newRow("dropped table")
            << QByteArray("DROP TABLE public.payments;\n"
                          "SELECT * FROM payments;\n"
                          "CREATE TABLE payments (x int);\n"
                          "SELECT p.x FROM payments p")
            << QList<int>{1} << QStringList{notLoaded(QStringLiteral("payments"))};
        // The table is made again through EXECUTE inside a DO block, which the analysis cannot
        // follow, so the last SELECT must get no mark.
        QTest::newRow("made again where the analysis cannot see")
            << QByteArray("DROP TABLE payments;\n"
                          "DO $$BEGIN EXECUTE 'CREATE TABLE payments (y int)'; END$$;\n"
                          "SELECT * FROM payments")
            << QList<int>{} << QStringList{};
        // Calling mk() makes payments again on the server, so the SELECT after it must get no mark
        // even though the script dropped the table.
        QTest::newRow("made again by a function the script created")
            << QByteArray("CREATE FUNCTION mk() RETURNS void LANGUAGE sql AS $$ CREATE TABLE payments (id int) $$;\n"
                          "DROP TABLE payments;\n"
                          "SELECT mk();\n"
                          "SELECT id FROM payments")
            << QList<int>{} << QStringList{};
        // The server refuses DROP VIEW on a table (statement 0), so payments keeps its columns and
        // p.amount gets no mark.
        QTest::newRow("drop of the wrong kind does nothing")
            << QByteArray("DROP VIEW payments;\n"
                          "SELECT p.amount FROM payments p")
            << QList<int>{0} << QStringList{};
        // After the rename, the table answers only to clients; statement 2 uses the old name and
        // is refused.
        QTest::newRow("old name after RENAME TO")
            << QByteArray("ALTER TABLE customers RENAME TO clients;\n"
                          "SELECT c.email FROM clients c;\n"
                          "SELECT * FROM customers")
            << QList<int>{2} << QStringList{notLoaded(QStringLiteral("customers"))};
        // drafts exists only until ROLLBACK, so it resolves in statement 2 and is unknown in
        // statement 4.
        QTest::newRow("rolled-back CREATE")
            << QByteArray("BEGIN;\n"
                          "CREATE TABLE drafts (id int);\n"
                          "SELECT d.id FROM drafts d;\n"
                          "ROLLBACK;\n"
                          "SELECT * FROM drafts")
            << QList<int>{4} << QStringList{notLoaded(QStringLiteral("drafts"))};
        // SET LOCAL lasts until COMMIT: employees resolves through hr inside the transaction,
        // while after it customers resolves in public again and employees does not.
        QTest::newRow("SET LOCAL ends with COMMIT")
            << QByteArray("BEGIN;\n"
                          "SET LOCAL search_path TO hr;\n"
                          "SELECT e.salary FROM employees e;\n"
                          "COMMIT;\n"
                          "SELECT c.email FROM customers c;\n"
                          "SELECT * FROM employees")
            << QList<int>{5} << QStringList{notLoaded(QStringLiteral("employees"))};
        // SET LOCAL outside a transaction the script began leaves the path unknown:
        // what an unqualified DROP or RENAME takes away cannot be told.
        QTest::newRow("DROP on an uncertain path")
            << QByteArray("SET LOCAL search_path TO hr;\n"
                          "DROP TABLE IF EXISTS employees;\n"
                          "SELECT e.salary FROM hr.employees e")
            << QList<int>{} << QStringList{};
        // As in the row before, hr.employees survives on the server, and the analysis must not
        // report it gone or renamed.
        QTest::newRow("RENAME on an uncertain path")
            << QByteArray("SET LOCAL search_path TO hr;\n"
                          "ALTER TABLE IF EXISTS employees RENAME TO staff;\n"
                          "SELECT e.salary FROM hr.employees e")
            << QList<int>{} << QStringList{};
        // ROLLBACK TO a undoes the plain SET made after the savepoint, and COMMIT then ends the
        // SET LOCAL, so the path falls back to the default and employees in statement 7 is
        // unknown.
        QTest::newRow("SET rolled back to a savepoint after SET LOCAL")
            << QByteArray("BEGIN;\n"
                          "SET LOCAL search_path TO hr;\n"
                          "SAVEPOINT a;\n"
                          "SET search_path TO app;\n"
                          "ROLLBACK TO a;\n"
                          "COMMIT;\n"
                          "SELECT c.email FROM customers c;\n"
                          "SELECT * FROM employees")
            << QList<int>{7} << QStringList{notLoaded(QStringLiteral("employees"))};
        // SELECT INTO under a WITH makes payments again with column a, while the INSERT under a
        // WITH makes nothing, so only customers_zz gets a mark.
        QTest::newRow("SELECT INTO under WITH makes a dropped name again")
            << QByteArray("DROP TABLE payments;\n"
                          "WITH q AS (SELECT 1 AS a) SELECT a INTO payments FROM q;\n"
                          "SELECT p.a FROM payments p;\n"
                          "WITH q AS (SELECT 1 AS a) INSERT INTO orders (id) SELECT a FROM q;\n"
                          "SELECT * FROM customers_zz")
            << QList<int>{4} << QStringList{notLoaded(QStringLiteral("customers_zz"))};
        // A DO block may create, alter or rename anything: what it may have
        // touched is not checked, what the script makes after it is.
        QTest::newRow("made and altered in DO blocks")
            << QByteArray("DO $$ BEGIN CREATE TABLE IF NOT EXISTS migrations_done (id int); END $$;\n"
                          "SELECT id FROM migrations_done;\n"
                          "DO $fn$ BEGIN EXECUTE 'CREATE TABLE made (a int)'; END $fn$;\n"
                          "SELECT m.a FROM made m;\n"
                          "DO $$ BEGIN ALTER TABLE app.files RENAME COLUMN mime TO mime_type; END $$;\n"
                          "SELECT f.mime_type FROM app.files f;\n"
                          "CREATE TABLE notes (body text);\n"
                          "SELECT n.bdy FROM notes n")
            << QList<int>{7} << QStringList{noColumn(QStringLiteral("bdy"), "public.notes")};
        // A table made before a DO block and first looked up after it.
        QTest::newRow("made, then altered in a DO block")
            << QByteArray("CREATE TABLE drafts (id int);\n"
                          "DO $$ BEGIN ALTER TABLE drafts ADD COLUMN title text; END $$;\n"
                          "SELECT d.title FROM drafts d")
            << QList<int>{} << QStringList{};
        // COMMIT keeps what the DO block made, so scratch must get no mark afterwards.
        QTest::newRow("DO block committed")
            << QByteArray("BEGIN;\n"
                          "DO $$ BEGIN CREATE TEMP TABLE scratch (k int); END $$;\n"
                          "COMMIT;\n"
                          "SELECT s.k FROM scratch s")
            << QList<int>{} << QStringList{};
        // The ROLLBACK undoes only the IF NOT EXISTS inside the transaction, not the table the
        // earlier DO block may have made, so drafts must get no mark.
        QTest::newRow("made again if not there, rolled back")
            << QByteArray("DO $$ BEGIN CREATE TABLE IF NOT EXISTS drafts (id int); END $$;\n"
                          "BEGIN;\n"
                          "CREATE TABLE IF NOT EXISTS drafts (id int);\n"
                          "ROLLBACK;\n"
                          "SELECT * FROM drafts")
            << QList<int>{} << QStringList{};
        // The DO block is undone along with the transaction, so drafts is unknown again in
        // statement 3, and the misspelled column in statement 4 shows that checking goes on after
        // a rolled-back DO block.
        QTest::newRow("DO block rolled back")
            << QByteArray("BEGIN;\n"
                          "DO $$ BEGIN CREATE TABLE drafts (id int); END $$;\n"
                          "ROLLBACK;\n"
                          "SELECT * FROM drafts;\n"
                          "SELECT c.emial FROM customers c")
            << QList<int>{3, 4}
            << QStringList{notLoaded(QStringLiteral("drafts")), noColumn(QStringLiteral("emial"), "public.customers")};
        // The server skips a second CREATE ... IF NOT EXISTS with a notice.
        QTest::newRow("temporary table made twice")
            << QByteArray("CREATE TEMP TABLE IF NOT EXISTS tt (a int);\n"
                          "CREATE TEMPORARY TABLE IF NOT EXISTS tt (b int);\n"
                          "SELECT x.a FROM tt x;\n"
                          "SELECT x.b FROM tt x")
            << QList<int>{3} << QStringList{noColumn(QStringLiteral("b"), "pg_temp.tt")};
        // Tables made in pg_temp, quoted or not, are found before the public tables of the same
        // name, so o.status is checked against the one-column pg_temp.orders.
        QTest::newRow("made in pg_temp")
            << QByteArray("CREATE TABLE pg_temp.orders (x int);\n"
                          "SELECT o.x FROM orders o;\n"
                          "CREATE TABLE \"pg_temp\".products (y int);\n"
                          "SELECT p.y FROM products p;\n"
                          "SELECT o.status FROM orders o")
            << QList<int>{4} << QStringList{noColumn(QStringLiteral("status"), "pg_temp.orders")};
        // exclude is taken as a column name both in a column list and after ADD, while EXCLUDE
        // followed by USING or a parenthesis starts a constraint, so f.exclude and c.exclude
        // resolve and only exclued gets a mark.
        QTest::newRow("column named exclude")
            << QByteArray("CREATE TABLE flags (id int, exclude boolean, EXCLUDE USING btree (id WITH =));\n"
                          "SELECT f.exclude FROM flags f;\n"
                          "ALTER TABLE customers ADD exclude int, ADD EXCLUDE (id WITH =);\n"
                          "SELECT c.exclude FROM customers c;\n"
                          "SELECT f.exclued FROM flags f")
            << QList<int>{4} << QStringList{noColumn(QStringLiteral("exclued"), "public.flags")};
        // COMMIT ends the SET LOCAL but keeps the plain SET made in the same transaction, so after
        // it the path is hr, public and employees resolves to hr.employees.
        QTest::newRow("SET inside, SET LOCAL after")
            << QByteArray("BEGIN;\n"
                          "SET search_path TO hr, public;\n"
                          "SET LOCAL search_path TO public;\n"
                          "COMMIT;\n"
                          "SELECT e.salary FROM employees e;\n"
                          "SELECT e.salray FROM employees e")
            << QList<int>{5} << QStringList{noColumn("salray", "hr.employees")};
    }



    // The analysis and the live run are compared separately, so a failure shows whether the marks
    // or the server's answers differ from the row.
    void scriptState()
    {
        QFETCH(QByteArray, script);
        QFETCH(QList<int>, refused);
        QFETCH(QStringList, expected);
        // Only the unknown-relation and unknown-column marks are compared here; tool tips of other
        // kinds are checked in the other tests.
        QCOMPARE(marksOf(script, catalog::analyzeScript(script, m_snapshot.get(), 0, -1),
                         {SemanticSpan::UnknownRelation, SemanticSpan::UnknownColumn}),
                 expected);
        QCOMPARE(refusedStatements(script), refused);
    }

    // The name a CREATE statement gives describes the table it creates, or
    // the one that keeps the name.
    void createdNames_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        // A temporary table is placed in pg_temp, so its tool tip names pg_temp.orders with its
        // one column and not public.orders.
        QTest::newRow("temporary") << QByteArray("CREATE TEMP TABLE orders (x int)")
                                   << QStringList{"orders: table pg_temp.orders, 1 columns"};
        QTest::newRow("in pg_temp") << QByteArray("CREATE TABLE pg_temp.customers (k int, v text)")
                                    << QStringList{"customers: table pg_temp.customers, 2 columns"};
        QTest::newRow("in another schema") << QByteArray("CREATE TABLE app.orders (x int)")
                                           << QStringList{"orders: table app.orders, 1 columns"};
        // IF NOT EXISTS on a table that already exists keeps the existing one, so the tool tip
        // describes public.orders with its 4 columns and not the one column written here.
        QTest::newRow("kept") << QByteArray("CREATE TABLE IF NOT EXISTS orders (x int)")
                              << QStringList{"orders: table public.orders, 4 columns"};
    }

    void createdNames()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, expected);
        // Only Relation spans are compared, and every script of these rows must be accepted by the
        // server.
        QCOMPARE(marksOf(script, catalog::analyzeScript(script, m_snapshot.get(), 0, -1), {SemanticSpan::Relation}),
                 expected);
        QCOMPARE(refusedStatements(script), QList<int>{});
    }

    // The tool tip of a call names the overload the server calls, or none.
    void overloads_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        // Separates each call's signature from its return type in the expected tool tips.
        const QString arrow = QString::fromUtf8(" \u2192 ");
        // Two arguments, a numeric column and an integer literal, pick round(numeric, integer)
        // among the overloads of round.
        QTest::newRow("argument count") << QByteArray("SELECT round(p.price, 1) FROM products p")
                                        << QStringList{"round: pg_catalog.round(numeric, integer)" + arrow + "numeric"};
        // Literals 1 and 2 are typed integer, so the integer overload is chosen and its
        // set-returning result shows as SETOF integer.
        QTest::newRow("literal types") << QByteArray("SELECT generate_series(1, 2)")
                                       << QStringList{"generate_series: pg_catalog.generate_series(integer, integer)"
                                                      + arrow + "SETOF integer"};
        // 5000000000 and -5000000000 fall outside integer, whose range ends at 2147483647, so both
        // are typed bigint; 1.5 has a fraction and is typed numeric.
        QTest::newRow("integer too long for integer")
            << QByteArray("SELECT abs(5000000000), abs(-5000000000), abs(1.5)")
            << QStringList{"abs: pg_catalog.abs(bigint)" + arrow + "bigint",
                           "abs: pg_catalog.abs(bigint)" + arrow + "bigint",
                           "abs: pg_catalog.abs(numeric)" + arrow + "numeric"};
        // The argument type comes from the orders.qty column; the tool tip shows that sum over
        // integer returns bigint.
        QTest::newRow("column type") << QByteArray("SELECT sum(o.qty) FROM orders o")
                                     << QStringList{"sum: pg_catalog.sum(integer)" + arrow + "bigint"};
        // A text argument matches lower(text) exactly, and that overload must win over any
        // polymorphic candidate of the same name.
        QTest::newRow("exact over polymorphic") << QByteArray("SELECT lower(c.name) FROM customers c")
                                                << QStringList{"lower: pg_catalog.lower(text)" + arrow + "text"};
        // The (10,2) modifier of products.price does not take part in the choice: the argument
        // counts as numeric, and one argument picks round(numeric).
        QTest::newRow("column type with a modifier") << QByteArray("SELECT round(p.price) FROM products p")
                                                     << QStringList{"round: pg_catalog.round(numeric)" + arrow
                                                                    + "numeric"};
        // A varchar(40) column is matched against the text overloads of upper and lower.
        QTest::newRow("string column as text") << QByteArray("SELECT upper(p.name), lower(p.name) FROM products p")
                                               << QStringList{"upper: pg_catalog.upper(text)" + arrow + "text",
                                                              "lower: pg_catalog.lower(text)" + arrow + "text"};
        // The cast, not the column's integer type, decides the argument type, so abs(bigint) is
        // chosen.
        QTest::newRow("cast") << QByteArray("SELECT abs(o.qty::bigint) FROM orders o")
                              << QStringList{"abs: pg_catalog.abs(bigint)" + arrow + "bigint"};
        // count(*) is shown as the overload with no arguments.
        QTest::newRow("count(*)") << QByteArray("SELECT count(*) FROM orders")
                                  << QStringList{"count: pg_catalog.count()" + arrow + "bigint"};
        // The analysis gives no Function span for this call, so the tool tip list must stay empty.
        QTest::newRow("cannot be told") << QByteArray("SELECT max(s.x) FROM (SELECT 1 AS x) s")
                                        << QStringList{};
        // now has a single overload, which is named whatever its arguments.
        QTest::newRow("one of that name") << QByteArray("SELECT now()")
                                          << QStringList{"now: pg_catalog.now()" + arrow
                                                         + "timestamp with time zone"};
    }

    void overloads()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, expected);
        // Only Function spans are compared, and every script of these rows must be accepted by the
        // server.
        QCOMPARE(marksOf(script, catalog::analyzeScript(script, m_snapshot.get(), 0, -1), {SemanticSpan::Function}),
                 expected);
        QCOMPARE(refusedStatements(script), QList<int>{});
    }
};

// Makes a main that runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestLanguageJudgedLive)
#include "tst_language_judged_live.moc"
