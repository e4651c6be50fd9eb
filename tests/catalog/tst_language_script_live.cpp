// Marks and completion for scripts whose names come from their own earlier
// statements, alias lists and nested queries, against a real server's catalog;
// the server itself says which scripts are valid.
#include "PgTestServer.h"

#include "catalog/Snapshot.h"
#include "catalog/language/Completion.h"
#include "catalog/language/Semantic.h"
#include "pg/Result.h"

#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using catalog::SemanticSpan;
using test::PgTestServer;

namespace {

// Prefix of the diagnostic text for a relation the snapshot doesn't know; notLoaded appends the
// relation name after it.
const QString missing = QStringLiteral("Not in the catalog loaded when connecting: ");
// Separates a column's type from the relation and column it comes from. The middle dot is outside
// ASCII, so the literal is decoded as UTF-8.
const QString dot = QString::fromUtf8(" \u00b7 ");

// "slice: text" for each column mark and diagnostic of the script.
QStringList checkedMarks(const QByteArray &script, const std::vector<SemanticSpan> &spans)
{
    // Each entry is the marked slice of the script, a colon, and the span's text, in the order
    // analyzeScript returns the spans.
    QStringList out;
    for (const SemanticSpan &span : spans) {
        // Only column marks and the two diagnostic kinds are kept, so the expected lists in the
        // data rows ignore every other kind of span. start and length index bytes of the script,
        // which is why the slice is cut from the QByteArray before decoding.
        if (span.kind == SemanticSpan::Column || span.kind == SemanticSpan::UnknownRelation
            || span.kind == SemanticSpan::UnknownColumn)
            out << QString::fromUtf8(script.mid(span.start, span.length)) + QLatin1String(": ") + span.text;
    }
    return out;
}

// Expected mark for a known column, where the relation is named without its schema. For example,
// col("phone", "text", "customers") gives "phone: text · customers.phone".
QString col(const char *name, const char *type, const char *relation)
{
    return QLatin1String(name) + QLatin1String(": ") + QLatin1String(type) + dot + QLatin1String(relation)
        + QLatin1Char('.') + QLatin1String(name);
}

QString noColumn(const char *name, const char *relation)
{
    return QLatin1String(name) + QLatin1String(": ") + QLatin1String(relation) + QLatin1String(" has no column ")
        + QLatin1String(name);
}

// Expected diagnostic for a relation name that resolves to nothing, e.g. "clinets: Not in the
// catalog loaded when connecting: clinets".
QString notLoaded(const char *name)
{
    return QLatin1String(name) + QLatin1String(": ") + missing + QLatin1String(name);
}

} // namespace

// Checks the analyzer and completion against one catalog snapshot taken after setup. Each script
// is also run on the server inside a transaction that is rolled back, so the snapshot and the
// database stay as setup left them for every row.
class TestLanguageScriptLive : public QObject
{
    Q_OBJECT

    QString m_database;
    // One connection for the whole test case. It loads the snapshot and then runs every script and
    // query the rows check.
    PGconn *m_conn = nullptr;
    // Loaded once in initTestCase, after the schema is created. The scripts' own DDL is never
    // applied to it, so any change a script makes must come from the analyzer reading that script.
    std::shared_ptr<const catalog::Snapshot> m_snapshot;

private slots:
    void initTestCase()
    {
        // Runs before anything else here, because every later step needs a server.
        TELLMORA_REQUIRE_PG();
        const PgTestServer &server = PgTestServer::instance();
        // A fresh database per run, so the tables below are the only user objects in the snapshot.
        m_database = server.createDatabase(QStringLiteral("scriptnames"));
        QString error;
        // The hr and app schemas give tables that are off the default search path. clicks inherits
        // from events for the parent-table row. The functions cover attribute notation,
        // set-returning results, SETOF a table, and OUT parameters with and without names. Any
        // statement failing stops the test with the server's error text.
        QVERIFY2(server.exec(m_database,
                             "CREATE SCHEMA hr; CREATE SCHEMA app;"
                             "CREATE TABLE customers (id int PRIMARY KEY, name text, email text);"
                             "CREATE TABLE orders (id int PRIMARY KEY, customer_id int, total numeric(10,2));"
                             "CREATE TABLE hr.employees (id int, salary numeric);"
                             "CREATE TABLE app.users (id int, first text, last text);"
                             "CREATE TABLE events (id int); CREATE TABLE clicks (x int) INHERITS (events);"
                             "CREATE FUNCTION full_name(app.users) RETURNS text LANGUAGE sql"
                             "  AS 'SELECT $1.first || '' '' || $1.last';"
                             "CREATE FUNCTION tasks_of(int) RETURNS TABLE(id int, \"Title\" text) LANGUAGE sql"
                             "  AS 'SELECT 1, ''x''::text';"
                             "CREATE FUNCTION recent_orders() RETURNS SETOF orders LANGUAGE sql"
                             "  AS 'SELECT * FROM orders';"
                             "CREATE FUNCTION pair(OUT int, OUT label text) LANGUAGE sql AS 'SELECT 1, ''x''::text';"
                             "CREATE FUNCTION one(OUT int) LANGUAGE sql AS 'SELECT 1';"
                             "CREATE FUNCTION trio(int, OUT text, OUT named int, INOUT bool) LANGUAGE sql"
                             "  AS 'SELECT ''x''::text, 1, true';",
                             &error),
                 qPrintable(error));
        m_conn = PQconnectdb(server.conninfo(m_database).constData());
        QCOMPARE(PQstatus(m_conn), CONNECTION_OK);
        std::vector<pg::Result> results;
        // The snapshot query is sent asynchronously and drained with PQgetResult so each
        // statement's result is kept separately. PQexec would return only the last one.
        QVERIFY(PQsendQuery(m_conn, catalog::snapshotQuery().constData()));
        // The loop ends when PQgetResult returns null, that is, when the whole query has finished.
        while (PGresult *result = PQgetResult(m_conn))
            results.emplace_back(result);
        // A null snapshot means the results could not be parsed, and the QVERIFY below stops the
        // test case there.
        m_snapshot = catalog::parseSnapshot(results, PQserverVersion(m_conn));
        QVERIFY(m_snapshot);
    }

    void cleanupTestCase()
    {
        // Both guards let cleanup run even when initTestCase stopped before connecting or before
        // creating the database.
        if (m_conn)
            PQfinish(m_conn);
        if (!m_database.isEmpty())
            PgTestServer::instance().dropDatabase(m_database);
    }

    void marks_data()
    {
        QTest::addColumn<QByteArray>("script");
        // Whether the server runs the whole script without an error inside a transaction. marks()
        // checks this separately from the expected marks.
        QTest::addColumn<bool>("valid");
        // Expected output of checkedMarks, in the order the slices appear in the script.
        QTest::addColumn<QStringList>("expected");

        // Columns added, renamed and dropped earlier in the script.
        QTest::newRow("added column") << QByteArray("ALTER TABLE customers ADD COLUMN phone text;\n"
                                                    "SELECT c.phone FROM customers c")
                                      << true << QStringList{col("phone", "text", "customers")};
        // The misspelled name gets a diagnostic and no column mark, even though the added column
        // is known.
        QTest::newRow("added column misspelled") << QByteArray("ALTER TABLE customers ADD COLUMN phone text;\n"
                                                               "SELECT c.phnoe FROM customers c")
                                                 << false << QStringList{noColumn("phnoe", "public.customers")};
        QTest::newRow("renamed column") << QByteArray("ALTER TABLE customers RENAME COLUMN email TO mail;\n"
                                                      "SELECT c.mail FROM customers c")
                                        << true << QStringList{col("mail", "text", "customers")};
        // The short form RENAME email TO mail, without COLUMN, must also be read as a column
        // rename.
        QTest::newRow("old name of renamed column") << QByteArray("ALTER TABLE customers RENAME email TO mail;\n"
                                                                  "SELECT c.email FROM customers c")
                                                    << false << QStringList{noColumn("email", "public.customers")};
        // Two actions in one ALTER: the drop and the add must both take effect before the SELECT.
        QTest::newRow("dropped and added in one statement")
            << QByteArray("ALTER TABLE customers DROP COLUMN email, ADD COLUMN born date NOT NULL DEFAULT now();\n"
                          "SELECT c.name, c.born FROM customers c")
            << true << QStringList{col("name", "text", "customers"), col("born", "date", "customers")};
        QTest::newRow("dropped column") << QByteArray("ALTER TABLE customers DROP COLUMN email;\n"
                                                      "SELECT c.email FROM customers c")
                                        << false << QStringList{noColumn("email", "public.customers")};
        // The column added to events gets no entry of either kind for c.at. The child's own column
        // x is marked, and y gets a diagnostic naming public.clicks.
        QTest::newRow("column added to a parent table") << QByteArray("ALTER TABLE events ADD COLUMN at date;\n"
                                                                      "SELECT c.at, c.x, c.y FROM clicks c")
                                                        << false
                                                        << QStringList{col("x", "integer", "clicks"),
                                                                       noColumn("y", "public.clicks")};
        // A constraint name is not a column, so c.u is still unknown after ADD CONSTRAINT u.
        QTest::newRow("no names changed") << QByteArray("ALTER TABLE ONLY customers ADD CONSTRAINT u UNIQUE (email), "
                                                        "ALTER COLUMN name SET NOT NULL;\n"
                                                        "SELECT c.email, c.u FROM customers c")
                                          << false
                                          << QStringList{col("email", "text", "customers"),
                                                         noColumn("u", "public.customers")};
        // The trailing WHERE makes the server reject the script, but the marks before it must
        // still be produced.
        QTest::newRow("unfinished statement after") << QByteArray("ALTER TABLE customers ADD COLUMN phone text;\n"
                                                                  "SELECT c.phone FROM customers c WHERE")
                                                    << false << QStringList{col("phone", "text", "customers")};
        // ROLLBACK undoes the drop, so email resolves to the loaded column again, while the typo
        // emial is still reported.
        QTest::newRow("rolled back") << QByteArray("BEGIN;\nALTER TABLE customers DROP COLUMN email;\nROLLBACK;\n"
                                                   "SELECT c.email, c.emial FROM customers c")
                                     << false
                                     << QStringList{col("email", "text", "customers"),
                                                    noColumn("emial", "public.customers")};
        // Only the drop made after the savepoint is undone; the column a added before it stays.
        QTest::newRow("rolled back to a savepoint")
            << QByteArray("BEGIN;\nALTER TABLE customers ADD COLUMN a int;\nSAVEPOINT s;\n"
                          "ALTER TABLE customers DROP COLUMN email;\nROLLBACK TO SAVEPOINT s;\n"
                          "SELECT c.email, c.a FROM customers c")
            << true << QStringList{col("email", "text", "customers"), col("a", "integer", "customers")};
        // Effects apply only to statements after them, so phone is unknown in the SELECT that
        // comes first.
        QTest::newRow("added column unseen before") << QByteArray("SELECT c.phone FROM customers c;\n"
                                                                  "ALTER TABLE customers ADD COLUMN phone text")
                                                    << false << QStringList{noColumn("phone", "public.customers")};

        // Relations renamed, moved, created and dropped.
        QTest::newRow("renamed table") << QByteArray("ALTER TABLE customers RENAME TO clients;\n"
                                                     "SELECT * FROM clients")
                                       << true << QStringList{};
        // After a rename the relation keeps its columns, and diagnostics name it by its new name.
        QTest::newRow("renamed table keeps columns") << QByteArray("ALTER TABLE customers RENAME TO clients;\n"
                                                                   "SELECT k.email, k.nmae FROM clients k")
                                                     << false
                                                     << QStringList{col("email", "text", "clients"),
                                                                    noColumn("nmae", "public.clients")};
        QTest::newRow("renamed table misspelled") << QByteArray("ALTER TABLE customers RENAME TO clients;\n"
                                                                "SELECT * FROM clinets")
                                                  << false << QStringList{notLoaded("clinets")};
        // The column mark names the relation without its schema and shows the declared type
        // numeric(10,2).
        QTest::newRow("moved table") << QByteArray("ALTER TABLE orders SET SCHEMA hr;\n"
                                                   "SELECT o.total FROM hr.orders o")
                                     << true << QStringList{col("total", "numeric(10,2)", "orders")};
        // Types come out in the server's spelling: serial becomes integer and varchar(20) becomes
        // character varying(20). The table constraint c adds no column.
        QTest::newRow("created table") << QByteArray("CREATE TABLE notes (id serial PRIMARY KEY, body varchar(20) "
                                                     "NOT NULL, CONSTRAINT c CHECK (body <> ''));\n"
                                                     "SELECT n.id, n.body FROM notes n")
                                       << true
                                       << QStringList{col("id", "integer", "notes"),
                                                      col("body", "character varying(20)", "notes")};
        QTest::newRow("created table misspelled") << QByteArray("CREATE TABLE notes (id int, body text);\n"
                                                                "SELECT n.bdy FROM notes n")
                                                  << false << QStringList{noColumn("bdy", "public.notes")};
        // With LIKE, the expected list is empty: c.email gets neither a mark nor a diagnostic.
        QTest::newRow("created like another") << QByteArray("CREATE TABLE c2 (LIKE customers);\n"
                                                            "SELECT c.email FROM c2 c")
                                              << true << QStringList{};
        // The only mark is on id inside the AS query, pointing at customers.id; c.k in the second
        // statement gets no entry.
        QTest::newRow("created as a query") << QByteArray("CREATE TABLE c3 AS SELECT id AS k FROM customers;\n"
                                                          "SELECT c.k FROM c3 c")
                                            << true << QStringList{col("id", "integer", "customers")};
        // IF NOT EXISTS on a table that already exists changes nothing, so zz stays unknown and
        // email stays known.
        QTest::newRow("created if not there") << QByteArray("CREATE TABLE IF NOT EXISTS customers (zz int);\n"
                                                            "SELECT c.email, c.zz FROM customers c")
                                              << false
                                              << QStringList{col("email", "text", "customers"),
                                                             noColumn("zz", "public.customers")};
        // The new definition replaces the dropped one, so o.x resolves.
        QTest::newRow("dropped and created again") << QByteArray("DROP TABLE orders CASCADE;\n"
                                                                 "CREATE TABLE orders (x int);\n"
                                                                 "SELECT o.x FROM orders o")
                                                   << true << QStringList{col("x", "integer", "orders")};
        QTest::newRow("dropped table") << QByteArray("DROP TABLE IF EXISTS orders, customers CASCADE;\n"
                                                     "SELECT 1")
                                       << true << QStringList{};
        // A temporary table comes first on the search path, ahead of public.customers.
        QTest::newRow("temporary table first") << QByteArray("CREATE TEMP TABLE customers (x int);\n"
                                                             "SELECT c.x FROM customers c")
                                               << true << QStringList{col("x", "integer", "customers")};
        // The temporary table hides the public one's columns entirely, and the diagnostic names
        // pg_temp.customers.
        QTest::newRow("temporary table hides columns") << QByteArray("CREATE TEMP TABLE customers (x int);\n"
                                                                     "SELECT c.email FROM customers c")
                                                       << false
                                                       << QStringList{noColumn("email", "pg_temp.customers")};
        // Tables with no temporary table of the same name still resolve to public.
        QTest::newRow("other tables beside a temporary one") << QByteArray("CREATE TEMP TABLE customers (x int);\n"
                                                                           "SELECT o.totl FROM orders o")
                                                             << false << QStringList{noColumn("totl", "public.orders")};

        // The search path the script sets.
        QTest::newRow("search path") << QByteArray("SET search_path TO hr, public;\n"
                                                   "SELECT e.salary FROM employees e")
                                     << true << QStringList{col("salary", "numeric", "employees")};
        // The table is found through hr, so the diagnostic names hr.employees.
        QTest::newRow("search path misspelled column") << QByteArray("SET search_path TO hr, public;\n"
                                                                     "SELECT e.salray FROM employees e")
                                                       << false << QStringList{noColumn("salray", "hr.employees")};
        QTest::newRow("search path misspelled table") << QByteArray("SET search_path TO hr, public;\n"
                                                                    "SELECT * FROM employes")
                                                      << false << QStringList{notLoaded("employes")};
        // Without a SET, employees lives only in hr, which is off the default path, so the
        // relation is unknown.
        QTest::newRow("not on the search path") << QByteArray("SELECT * FROM employees")
                                                << false << QStringList{notLoaded("employees")};
        // The quoted form 'hr' sets the path to hr alone, so public.customers is no longer found.
        QTest::newRow("search path without public") << QByteArray("SET search_path = 'hr';\n"
                                                                  "SELECT * FROM customers")
                                                    << false << QStringList{notLoaded("customers")};
        // The "$user" entry must be accepted, and hr after it still finds employees.
        QTest::newRow("search path with the user's schema") << QByteArray("SET search_path TO \"$user\", hr;\n"
                                                                          "SELECT * FROM employees")
                                                            << true << QStringList{};
        // RESET returns to the default path, so hr drops out again.
        QTest::newRow("search path reset") << QByteArray("SET search_path TO hr, public;\n"
                                                         "RESET search_path;\n"
                                                         "SELECT * FROM employees")
                                           << false << QStringList{notLoaded("employees")};

        // Column alias lists and attribute notation.
        QTest::newRow("alias column list") << QByteArray("SELECT x.a, x.b, x.email FROM customers AS x(a, b)")
                                           << true
                                           << QStringList{col("a", "integer", "customers"),
                                                          col("b", "text", "customers"),
                                                          col("email", "text", "customers")};
        // The alias list renames the first column, so its old name id is gone.
        QTest::newRow("alias column list hides old name") << QByteArray("SELECT x.id FROM customers AS x(a, b)")
                                                          << false << QStringList{noColumn("id", "public.customers")};
        // u.full_name resolves to the function that takes app.users, so it gets no entry of either
        // kind.
        QTest::newRow("attribute notation") << QByteArray("SELECT u.full_name FROM app.users u")
                                            << true << QStringList{};
        QTest::newRow("attribute notation misspelled") << QByteArray("SELECT u.fullname FROM app.users u")
                                                       << false << QStringList{noColumn("fullname", "app.users")};

        // Nested queries resolve innermost first.
        QTest::newRow("inner id") << QByteArray("SELECT id FROM orders WHERE customer_id IN (SELECT id FROM customers)")
                                  << true
                                  << QStringList{col("id", "integer", "orders"),
                                                 col("customer_id", "integer", "orders"),
                                                 col("id", "integer", "customers")};
        // The inner alias o stands for customers inside the subquery, so o.email resolves there,
        // not against orders.
        QTest::newRow("inner alias hides outer")
            << QByteArray("SELECT o.id FROM orders o WHERE EXISTS (SELECT 1 FROM customers o WHERE o.email = 'x')")
            << true << QStringList{col("id", "integer", "orders"), col("email", "text", "customers")};
        // The outer alias o is visible inside the subquery, and its misspelled column is reported
        // against public.orders.
        QTest::newRow("outer alias inside")
            << QByteArray("SELECT o.id FROM orders o WHERE EXISTS (SELECT 1 FROM customers c WHERE c.id = o.custmer_id)")
            << false
            << QStringList{col("id", "integer", "orders"), col("id", "integer", "customers"),
                           noColumn("custmer_id", "public.orders")};
        // excluded takes the columns of the INSERT target, customers.
        QTest::newRow("excluded") << QByteArray("INSERT INTO customers (id, name) VALUES (1, 'a') "
                                                "ON CONFLICT (id) DO UPDATE SET name = excluded.name")
                                  << true << QStringList{col("name", "text", "customers")};
        QTest::newRow("excluded misspelled") << QByteArray("INSERT INTO customers (id, name) VALUES (1, 'a') "
                                                           "ON CONFLICT (id) DO UPDATE SET name = excluded.nmae")
                                             << false << QStringList{noColumn("nmae", "public.customers")};
        // A WITH entry built from SELECT * gets no entry of either kind for b.id.
        QTest::newRow("WITH entry of SELECT *") << QByteArray("WITH b AS (SELECT * FROM orders) SELECT b.id FROM b")
                                                << true << QStringList{};
        // The quoted mixed-case output of the set-returning function gets no entry of either kind.
        QTest::newRow("set-returning function") << QByteArray("SELECT t.\"Title\" FROM tasks_of(1) t")
                                                << true << QStringList{};
    }

    void marks()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, valid);
        QFETCH(QStringList, expected);
        // 0 and -1 are passed to analyzeScript unchanged, here and in the other tests.
        QCOMPARE(checkedMarks(script, catalog::analyzeScript(script, m_snapshot.get(), 0, -1)), expected);

        // The server agrees that the script is valid, or not.
        PQclear(PQexec(m_conn, "BEGIN"));
        // PQexec runs the statements of the script in order and stops at the first error. The
        // result it returns is for the last statement that ran.
        PGresult *result = PQexec(m_conn, script.constData());
        // A script counts as run if its last statement either returned rows or completed as a
        // command.
        const bool ran = PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK;
        // The message is read before ROLLBACK is sent, because running ROLLBACK would replace the
        // connection's error message.
        const QByteArray message = PQerrorMessage(m_conn);
        PQclear(result);
        PQclear(PQexec(m_conn, "ROLLBACK"));
        QVERIFY2(ran == valid, message.constData());
    }

    // Valid statements with nested queries, joins and the script's own objects get no diagnostic.
    void validScriptsUnmarked()
    {
        // Each script mixes nested queries, reused aliases, LATERAL, set operations, DML with
        // extra FROM or USING sources, MERGE, system columns, and objects created earlier in the
        // same script. Each must get no diagnostic from the analyzer and must also run on the
        // server.
        const char *scripts[] = {
            "SELECT c.id FROM customers c WHERE c.id IN (SELECT o.customer_id FROM orders o "
            "WHERE o.total > (SELECT avg(o.total) FROM orders o))",
            "SELECT c.name, l.total FROM customers c, LATERAL (SELECT o.total FROM orders o "
            "WHERE o.customer_id = c.id LIMIT 1) l",
            "SELECT id FROM customers UNION SELECT id FROM orders ORDER BY id",
            "UPDATE orders o SET total = 0 FROM customers c WHERE c.id = o.customer_id AND c.email IS NULL",
            "DELETE FROM orders o USING customers c WHERE c.id = o.customer_id AND c.name = 'x'",
            "MERGE INTO orders o USING customers c ON o.customer_id = c.id WHEN MATCHED THEN UPDATE SET total = 1",
            "WITH x AS (SELECT c.id FROM customers c) SELECT x.id FROM x JOIN orders o ON o.customer_id = x.id",
            "SELECT (SELECT count(*) FROM orders o WHERE o.customer_id = c.id) FROM customers c",
            "INSERT INTO orders (id, customer_id) SELECT c.id, c.id FROM customers c",
            "SELECT o.*, c.* FROM orders o JOIN customers c ON c.id = o.customer_id",
            "SELECT x.a FROM (SELECT 1 AS a) x WHERE EXISTS (SELECT 1 FROM customers x WHERE x.email = 'e')",
            "SELECT c.ctid, c.xmin FROM customers c",
            "CREATE VIEW v1 AS SELECT c.id AS cid FROM customers c;\nSELECT v.cid FROM v1 v",
            "CREATE TABLE n1 (a int);\nALTER TABLE n1 ADD COLUMN b text;\nALTER TABLE n1 RENAME a TO a2;\n"
            "SELECT n.a2, n.b FROM n1 n",
            "CREATE TEMP TABLE orders AS SELECT 1 AS only_one;\nSELECT o.only_one FROM orders o",
            "SELECT * INTO TEMP o2 FROM orders;\nSELECT o.total FROM o2 o",
            "CREATE SCHEMA s9;\nCREATE TABLE s9.t (q int);\nSET search_path TO s9;\nSELECT t.q FROM t",
            "SET search_path TO hr;\nSELECT e.salary FROM employees e;\nSET search_path TO DEFAULT;\n"
            "SELECT c.email FROM customers c",
            "ALTER TABLE orders RENAME TO orders_old;\nCREATE TABLE orders (k int);\n"
            "SELECT o.k, p.total FROM orders o, orders_old p",
        };
        for (const char *text : scripts) {
            const QByteArray script(text);
            QStringList diagnostics;
            for (const SemanticSpan &span : catalog::analyzeScript(script, m_snapshot.get(), 0, -1)) {
                // Column marks are allowed here; only the two diagnostic kinds fail the check.
                if (span.kind == SemanticSpan::UnknownRelation || span.kind == SemanticSpan::UnknownColumn)
                    diagnostics << span.text;
            }
            // On failure, the message shows the script followed by each diagnostic on its own
            // line.
            QVERIFY2(diagnostics.isEmpty(), qPrintable(script + "\n" + diagnostics.join(QLatin1Char('\n'))));
            // As in marks(), the script runs in a transaction that is rolled back, so later
            // scripts see the schema from setup.
            PQclear(PQexec(m_conn, "BEGIN"));
            PGresult *result = PQexec(m_conn, script.constData());
            const bool ran = PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK;
            const QByteArray message = PQerrorMessage(m_conn);
            PQclear(result);
            PQclear(PQexec(m_conn, "ROLLBACK"));
            QVERIFY2(ran, qPrintable(script + "\n" + message));
        }
    }

    // Every cut of a script full of effects is analysed and completed without a fault.
    void everyPrefix()
    {
        // The script touches schemas s and a that don't exist, and uses ONLY with *, several ALTER
        // actions at once, SET LOCAL, RESET ALL, set_config, an alias column list, and a nested
        // query that reuses the alias k.
        const QByteArray script =
            "CREATE TEMP TABLE IF NOT EXISTS t1 (a int, \"B\" varchar(3)[], CONSTRAINT k PRIMARY KEY (a));\n"
            "CREATE TABLE s.t2 (LIKE customers) INHERITS (orders);\n"
            "ALTER TABLE IF EXISTS ONLY customers * RENAME COLUMN email TO mail, ADD IF NOT EXISTS z int, "
            "DROP COLUMN IF EXISTS name, SET SCHEMA hr;\n"
            "ALTER TABLE hr.customers RENAME TO c2; DROP VIEW IF EXISTS a.b, c;\n"
            "SET LOCAL search_path = 'x', \"$user\", pg_temp; RESET ALL; SET SESSION search_path TO DEFAULT;\n"
            "SELECT set_config('search_path', 'hr', false);\n"
            "SELECT k.a, c.mail, x.q FROM t1 k, c2 c, customers AS x(q) WHERE EXISTS (SELECT k.a FROM orders k);\n"
            "INSERT INTO c2 VALUES (1) ON CONFLICT DO UPDATE SET z = excluded.z;\n";
        int marks = 0;
        // Cuts run from the empty prefix to the whole script, so they fall inside keywords, quoted
        // identifiers and strings. The script is ASCII, so no cut splits a character.
        for (qsizetype cut = 0; cut <= script.size(); ++cut) {
            const QByteArray part = script.left(cut);
            marks += int(catalog::analyzeScript(part, m_snapshot.get(), 0, -1).size());
            // The caret sits at the end of each prefix. The result is discarded, because this step
            // only checks that completion returns without a fault.
            catalog::complete(part, cut, *m_snapshot);
        }
        // Confirms that analysis produced spans for at least some prefixes, so the loop did not
        // pass by producing nothing at all.
        QVERIFY(marks > 0);
    }

    void completion_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Expected column labels in case-insensitive alphabetical order, for example id before
        // Title. offeredColumns returns the items in the order complete gives them.
        QTest::addColumn<QStringList>("columns");
        // The alias list renames the first two columns and keeps email under its own name.
        QTest::newRow("alias column list") << QByteArray("SELECT x.| FROM customers AS x(a, b)")
                                           << QStringList{"a", "b", "email"};
        QTest::newRow("WITH entry of SELECT *") << QByteArray("WITH b AS (SELECT * FROM orders) SELECT b.| FROM b")
                                                << QStringList{"customer_id", "id", "total"};
        // o.* expands to all columns of orders, and c.name is added to them.
        QTest::newRow("WITH entry of o.* and more")
            << QByteArray("WITH b AS (SELECT o.*, c.name FROM orders o JOIN customers c ON c.id = o.customer_id) "
                          "SELECT b.| FROM b")
            << QStringList{"customer_id", "id", "name", "total"};
        QTest::newRow("sub-select of SELECT *") << QByteArray("SELECT s.| FROM (SELECT * FROM customers) s")
                                                << QStringList{"email", "id", "name"};
        QTest::newRow("excluded") << QByteArray("INSERT INTO customers (id, name) VALUES (1, 'a') "
                                                "ON CONFLICT (id) DO UPDATE SET name = excluded.|")
                                  << QStringList{"email", "id", "name"};
        QTest::newRow("function returning a table") << QByteArray("SELECT t.| FROM tasks_of(1) t")
                                                    << QStringList{"id", "Title"};
        QTest::newRow("function returning rows of a table") << QByteArray("SELECT r.| FROM recent_orders() r")
                                                            << QStringList{"customer_id", "id", "total"};
        // Output names of a function that is already in the server's catalog.
        QTest::newRow("OUT parameters of a catalog function") << QByteArray("SELECT e.| FROM jsonb_each('{}') e")
                                                              << QStringList{"key", "value"};
        // For a function returning a scalar, the alias itself is the one column offered.
        QTest::newRow("scalar function") << QByteArray("SELECT g.| FROM generate_series(1, 3) g")
                                         << QStringList{"g"};
        // The trailing WHERE leaves the statement unfinished, and completion must still offer the
        // function's outputs.
        QTest::newRow("unfinished, token scan") << QByteArray("SELECT t.| FROM tasks_of(1) t WHERE")
                                                << QStringList{"id", "Title"};
    }

    void completion()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, columns);
        // offeredColumns strips the | and completes at its position.
        QCOMPARE(offeredColumns(text), columns);
    }

    // A catalog function's unnamed outputs: the names offered are those the server gives.
    void unnamedOutputs_data()
    {
        // No expected list here: the server's own column names for each call are what completion
        // must offer.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("two outputs, one unnamed") << QByteArray("SELECT p.| FROM pair() p");
        QTest::newRow("single unnamed output") << QByteArray("SELECT o.| FROM one() o");
        // The IN parameters add no outputs, while the INOUT parameter does.
        QTest::newRow("IN before unnamed outputs") << QByteArray("SELECT t.| FROM trio(1, true) t");
    }

    void unnamedOutputs()
    {
        QFETCH(QByteArray, text);
        const qsizetype caret = text.indexOf('|');
        QByteArray query = text;
        // Replacing the caret with * turns the text into a query whose result columns are exactly
        // the function's outputs.
        query.replace(caret, 1, "*");
        // This plain SELECT changes nothing, so it runs outside a transaction.
        PGresult *result = PQexec(m_conn, query.constData());
        QStringList expected;
        for (int i = 0; i < PQnfields(result); ++i)
            expected << QString::fromUtf8(PQfname(result, i));
        // The status is read before the result is freed. The QVERIFY then comes after PQclear, so
        // a failing check doesn't return before the result is freed.
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        QVERIFY(ok);
        // Sorted case-insensitively to match the order completion gives its items.
        expected.sort(Qt::CaseInsensitive);
        QCOMPARE(offeredColumns(text), expected);
    }

private:
    // The columns completion offers where | stands in text.
    QStringList offeredColumns(QByteArray text) const
    {
        // The caret's byte offset becomes the cursor position once the | is removed.
        const qsizetype caret = text.indexOf('|');
        text.remove(caret, 1);
        const catalog::Completion result = catalog::complete(text, caret, *m_snapshot);
        QStringList got;
        for (const catalog::CompletionItem &item : result.items) {
            // Only column items count; completion may also offer other kinds of items at the same
            // place.
            if (item.kind == catalog::CompletionItem::Kind::Column)
                got << item.label;
        }
        return got;
    }
};

QTEST_GUILESS_MAIN(TestLanguageScriptLive)
#include "tst_language_script_live.moc"
