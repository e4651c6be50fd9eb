// Edit targets, generated row statements and exports against the real server.
#include "PgTestServer.h"
#include "Psql.h"
#include "Wait.h"

#include "catalog/rows/EditTarget.h"
#include "catalog/rows/Export.h"
#include "pg/Connection.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using namespace tellmora::catalog;
using test::PgTestServer;

namespace {

// Lets a unique_ptr own a libpq connection and close it with PQfinish when it is reset or goes out
// of scope, so early test returns do not leak server sessions.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Runs a whole script of one or more statements and returns one Result per server result, in
// order; if the query cannot be sent, the vector comes back empty.
std::vector<pg::Result> runAll(PGconn *conn, const QByteArray &sql)
{
    std::vector<pg::Result> results;
    // PQsendQuery uses the simple query protocol, which accepts several semicolon-separated
    // statements in one string, so setup scripts go in one call.
    if (!PQsendQuery(conn, sql.constData()))
        return results;
    // PQgetResult returns null only after the last result of the command; the loop drains it all,
    // and libpq accepts no new query on this connection before that.
    while (PGresult *result = PQgetResult(conn))
        results.emplace_back(result);
    return results;
}

// Keeps only the last result. The server stops a multi-statement string at its first error and
// that error is the final result, so one isError check covers a whole script. With no results it
// returns a default Result.
pg::Result runOne(PGconn *conn, const QByteArray &sql)
{
    auto results = runAll(conn, sql);
    return results.empty() ? pg::Result() : results.back();
}

// Reads one statement's whole result at once through libpq, unlike fetchAsTheProgram, which goes
// through pg::Connection.
pg::RowStore fetch(PGconn *conn, const QByteArray &sql)
{
    pg::RowStore store;
    store.append(runOne(conn, sql));
    return store;
}

// Rows as the program reads them: through its own connection, in chunks.
pg::RowStore fetchAsTheProgram(const QString &database, const QByteArray &sql)
{
    // On any failure the store comes back empty or partial: a connect that never leaves
    // Connecting, a state other than Ready, or an execute that returns false.
    pg::RowStore store;
    pg::Connection connection;
    connection.open(PgTestServer::instance().conninfo(database));
    if (!test::waitUntil([&] { return connection.state() != pg::Connection::Connecting; })
        || connection.state() != pg::Connection::Ready)
        return store;
    // Set by queryFinished and polled below; every chunk is appended before the query counts as
    // done.
    bool finished = false;
    // Error results are logged and still appended, so the caller sees every result the connection
    // emitted.
    QObject::connect(&connection, &pg::Connection::resultReady, [&](const pg::Result &result) {
        if (result.isError())
            qWarning("%s", qPrintable(result.errorMessage()));
        store.append(result);
    });
    QObject::connect(&connection, &pg::Connection::queryFinished, [&] { finished = true; });
    if (connection.execute(sql, 2))
        test::waitUntil([&] { return finished; });
    return store;
}

// Loads text through COPY FROM STDIN, the way a user loads an exported file.
QString copyIn(PGconn *conn, const QByteArray &command, const QByteArray &data)
{
    // PQexec on a COPY FROM STDIN command returns PGRES_COPY_IN when the server waits for data;
    // any other status means the command did not start, and its message is returned.
    pg::Result start(PQexec(conn, command.constData()));
    if (start.status() != PGRES_COPY_IN)
        return start.errorMessage();
    // All data goes in a single chunk. The null error message ends the copy normally; a non-null
    // one would abort it.
    PQputCopyData(conn, data.constData(), int(data.size()));
    PQputCopyEnd(conn, nullptr);
    // The first result after the end of data tells whether the COPY succeeded. The rest are
    // drained so the connection is idle for the next call.
    pg::Result end(PQgetResult(conn));
    while (PGresult *more = PQgetResult(conn))
        PQclear(more);
    return end.isError() ? end.errorMessage() : QString();
}

// Writes an export the way the program does: a UTF-8 text stream on a save file.
bool exportToFile(const pg::RowStore &rows, const ExportOptions &options, const QString &path)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // export leaves no partial file at the path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    exportRows(rows, options, stream);
    stream.flush();
    // Both the flush and the commit must succeed for true; the commit moves the written text into
    // place.
    return file.flush() && file.commit();
}

// Runs psql on the database the way a user reads an export back; its output or error.
bool psql(const QString &database, const QStringList &args, const QByteArray &clientEncoding, QString *output)
{
    // The client encoding tells psql and the server how to read the file's bytes. For a SQL_ASCII
    // client in a SQL_ASCII database, the server converts nothing.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PGCLIENTENCODING"), QString::fromLatin1(clientEncoding));
    // Statements with bytes that are not UTF-8 stay out of the cluster's
    // statement statistics, which tests in UTF-8 databases read.
    env.insert(QStringLiteral("PGOPTIONS"), QStringLiteral("-c pg_stat_statements.track=none"));
    const test::PsqlRun run = test::runPsql(database, args, env);
    *output = run.out + run.err;
    return run.ok;
}

// Eight rows for the export round trips: quotes and double quotes, escape strings with newline, CR
// and tab, NaN and infinities, a tiny negative numeric, bytea with a backslash byte and an empty
// bytea, arrays with commas, NULL and a quoted "NULL", jsonb null and an empty array, both int8
// limits, empty text, NULL text, the word NULL, padded text and non-ASCII with a control
// character.
const char *const Values =
    "INSERT INTO src VALUES "
    "(1, 'it''s \"quoted\"', 1.5, 12345678901234567890.123456789012345, '\\x00ff5c27'::bytea, "
    "'{\"a,b\",NULL,\"c\\\\d\"}', true, '{\"k\": \"v\\\\n\"}', 9223372036854775807),"
    "(2, E'two\\nlines\\r\\nand\\ttab', 'NaN', 'NaN', '', '{}', false, 'null', -9223372036854775808),"
    "(3, '', 'Infinity', '-0.000000000000000000001', NULL, NULL, NULL, NULL, NULL),"
    "(4, NULL, '-Infinity', 0, '\\x'::bytea, '{\"\"}', NULL, '[]', 0),"
    "(5, E'back\\\\slash \\\\'' x', 1e-300, 1e30, NULL, '{\"NULL\"}', NULL, NULL, 1),"
    "(6, ' lead and trail ', 2, 2, NULL, NULL, NULL, NULL, 2),"
    "(7, 'NULL', 3, 3, NULL, NULL, NULL, NULL, 3),"
    "(8, 'Ünï €😀 \u0007bell', 4, 4, NULL, NULL, NULL, NULL, 4)";

// One column list for src and dst, so the tables have the same column types and EXCEPT ALL can
// compare them row for row.
const char *const Table =
    "(id int PRIMARY KEY, t text, f float8, n numeric, b bytea, a text[], bo bool, j jsonb, big int8)";

} // namespace

// Runs against a database created for this test case. The shared connection keeps session settings
// between test functions, so each function that sets DateStyle, IntervalStyle, extra_float_digits
// or standard_conforming_strings resets it before it ends.
class TestRowsLive : public QObject
{
    Q_OBJECT

    QString database;
    // The shared session that most helpers use. It is closed in cleanupTestCase before the
    // database is dropped.
    Conn conn;

    // Returns the first column of the first row as an int, or -1 when the statement fails, so a
    // failure never looks like a valid count of 0 or 1.
    int count(const QByteArray &sql)
    {
        const pg::Result r = runOne(conn.get(), sql);
        return r.isError() ? -1 : r.value(0, 0).toInt();
    }

    // The rows of a table as text, in one string: -0 and 0 differ here.
    QByteArray rowsText(const char *table, PGconn *on = nullptr)
    {
        // Casting the row alias t to text gives each whole row's text. Sorting by that text makes
        // the string independent of storage order. Comparing text tells -0 from 0, which compare
        // equal as float8.
        const pg::Result r = runOne(on ? on : conn.get(),
                                    QByteArray("SELECT string_agg(t::text, '|' ORDER BY t::text) FROM ") + table + " t");
        return r.isError() ? QByteArray("error: ") + r.errorMessage().toUtf8() : r.value(0, 0);
    }

    // The two tables hold the same rows (NaN equals NaN for the server).
    int differences(const char *a, const char *b)
    {
        // Counts the rows in a but not b plus those in b but not a. EXCEPT ALL keeps duplicates,
        // so 0 means both hold the same multiset of rows, judged by the server's own equality.
        return count(QByteArray("SELECT count(*) FROM ((TABLE ") + a + " EXCEPT ALL TABLE " + b
                     + ") UNION ALL (TABLE " + b + " EXCEPT ALL TABLE " + a + ")) d");
    }

    // The target of a statement's rows, as the editor page finds it.
    EditTarget target(const QByteArray &sql)
    {
        // Mirrors the editor's steps. First fetch the rows. Then sourceTable finds the table from
        // the column metadata, and 0 means none. Finally editTargetQuery for that table is run and
        // its results are passed to editTarget with the rows and the statement.
        const pg::RowStore rows = fetch(conn.get(), sql);
        QString error;
        const unsigned oid = sourceTable(rows, &error);
        // No source table: the target carries only the error and no key columns.
        if (oid == 0) {
            EditTarget t;
            t.error = error;
            return t;
        }
        return editTarget(rows, runAll(conn.get(), editTargetQuery(oid)), sql);
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        database = PgTestServer::instance().createDatabase(QStringLiteral("rows"));
        conn.reset(PQconnectdb(PgTestServer::instance().conninfo(database).constData()));
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        // One table per case. Order has quoted reserved names and a key (a, b) declared in another
        // order than its columns. gen has identity and generated columns, part is partitioned,
        // nokey has no key and vw is a view. items serves self-joins. In floats, 0.1 + 0.2 is not
        // exactly 0.3 as float8, so both keys can exist. days holds date keys, and My Schema.Mixed
        // needs quoting everywhere.
        const char *setup =
            "SET client_min_messages = warning;"
            "CREATE TABLE \"Order\" (b int, a text, \"select\" text, \"user\" text, PRIMARY KEY (a, b));"
            "CREATE TABLE gen (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, d int GENERATED BY DEFAULT AS "
            "IDENTITY, x int, y int GENERATED ALWAYS AS (x * 2) STORED);"
            "CREATE TABLE part (id int PRIMARY KEY, v text) PARTITION BY RANGE (id);"
            "CREATE TABLE part1 PARTITION OF part FOR VALUES FROM (0) TO (100);"
            "CREATE TABLE nokey (x int, y int);"
            "CREATE VIEW vw AS SELECT * FROM gen;"
            "CREATE TABLE items (id int PRIMARY KEY, name text);"
            "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');"
            "CREATE TABLE floats (k float8 PRIMARY KEY, v text);"
            "INSERT INTO floats VALUES (0.3, 'first'), (0.1::float8 + 0.2::float8, 'second');"
            "CREATE TABLE days (d date PRIMARY KEY, t timestamptz, v text);"
            "INSERT INTO days VALUES ('2024-12-01', '2024-12-01 10:00+01', 'first'), "
            "('2024-01-12', '2024-01-12 10:00+01', 'second'), ('infinity', NULL, 'last');"
            "CREATE SCHEMA \"My Schema\";"
            "CREATE TABLE \"My Schema\".\"Mixed\" (\"Id\" int PRIMARY KEY, \"Order\" text, \"user\" text, "
            "\"select\" text);";
        // One batch; since an error ends the batch and is its last result, this single check
        // covers every statement above.
        QVERIFY(!runOne(conn.get(), setup).isError());
    }

    // The server refuses to drop a database while a session is connected to it, so the shared
    // connection is closed first.
    void cleanupTestCase()
    {
        conn.reset();
        if (!database.isEmpty())
            PgTestServer::instance().dropDatabase(database);
    }

    void editTargets()
    {

        // Composite key shown in the opposite order: key columns in key order.
        EditTarget t = target("SELECT \"select\", b, a FROM \"Order\"");
        QCOMPARE(t.error, QString());
        QCOMPARE(t.schema, QStringLiteral("public"));
        QCOMPARE(t.table, QStringLiteral("Order"));
        // The key is (a, b). a is result column 2 and b is column 1, which gives {2, 1}.
        QCOMPARE(t.keyColumns, (std::vector<int>{2, 1}));
        QCOMPARE(t.columnNames, (std::vector<QString>{"select", "b", "a"}));

        t = target("SELECT b, \"user\" FROM \"Order\"");
        // Only the missing key columns are named, in key order: a here, and a, b when both are
        // missing.
        QCOMPARE(t.error, QStringLiteral("The result lacks the primary key column(s) a."));
        t = target("SELECT \"user\" FROM \"Order\"");
        QCOMPARE(t.error, QStringLiteral("The result lacks the primary key column(s) a, b."));

        // Generated and identity ALWAYS are read-only, identity BY DEFAULT is not;
        // a column shown twice is named twice and the first one carries the key.
        t = target("SELECT id, d, x, y, id AS again, 1 AS one FROM gen");
        QCOMPARE(t.error, QString());
        // id is ALWAYS identity (true), d is BY DEFAULT (false), x is plain (false), y is
        // generated (true), and the repeated id is true as well. The constant is false and has no
        // name.
        QCOMPARE(t.readOnly, (std::vector<bool>{true, false, false, true, true, false}));
        QCOMPARE(t.columnNames, (std::vector<QString>{"id", "d", "x", "y", "id", ""}));
        // Only the first showing of id, at index 0, is a key column, although id also appears at
        // index 4.
        QCOMPARE(t.keyColumns, (std::vector<int>{0}));

        // A partitioned table is accepted and named as its parent.
        t = target("SELECT * FROM part");
        QCOMPARE(t.error, QString());
        QCOMPARE(t.table, QStringLiteral("part"));

        // Either message passes; each call runs the statement again.
        QVERIFY(target("SELECT * FROM vw").error.endsWith(QStringLiteral("is not a table."))
                || target("SELECT * FROM vw").error == QStringLiteral("The result does not come from a table."));
        QCOMPARE(target("SELECT * FROM nokey").error, QStringLiteral("public.nokey has no primary key."));
        // An implicit cross join that shows columns of two tables has no single target.
        QCOMPARE(target("SELECT g.x, o.a FROM gen g, \"Order\" o").error,
                 QStringLiteral("The result has columns from several tables."));
        // Joining another table is allowed as long as every shown column comes from gen.
        QCOMPARE(target("SELECT g.x, g.id FROM gen g JOIN \"Order\" o ON true").error, QString());
        QCOMPARE(target("SELECT 1, now()").error, QStringLiteral("The result does not come from a table."));
    }

    // Each row must show one row of the table: libpq names a column's table,
    // not which reading of it, so a statement that reads the table twice is
    // read-only. Probing set operations shows what the server reports.
    void editTargetsOfOneRow()
    {
        const QString twice = QStringLiteral("The statement reads public.items more than once, so a row may show "
                                             "columns of different rows of it.");
        // Item 1's row shows item 2's name: editing it must not be keyed on item 1.
        const QByteArray selfJoin =
            "SELECT a.id, a.name, b.name AS next_name FROM items a JOIN items b ON b.id = a.id + 1 ORDER BY a.id";
        const pg::RowStore joined = fetch(conn.get(), selfJoin);
        QCOMPARE(joined.columns[2].table, joined.columns[0].table); // what libpq tells cannot tell them apart
        EditTarget t = target(selfJoin);
        QCOMPARE(t.error, twice);
        // A refused target has no key columns, so no row of it can be addressed.
        QVERIFY(t.keyColumns.empty());
        // A CTE read twice through two aliases gets the same refusal as a direct self-join.
        QCOMPARE(target("WITH c AS (SELECT id, name FROM items) SELECT x.id, y.name FROM c x JOIN c y ON y.id = x.id + 1")
                     .error,
                 twice);
        // A set operation's columns name no table.
        QCOMPARE(target("SELECT id, name FROM items WHERE id = 1 UNION ALL SELECT 2, 'x'").error,
                 QStringLiteral("The result does not come from a table."));

        // Read once: editable, however the columns are written.
        for (const QByteArray &sql : {QByteArray("SELECT items.id, items.name FROM public.items ORDER BY 1"),
                                      QByteArray("WITH c AS (SELECT * FROM items) SELECT * FROM c"),
                                      QByteArray("SELECT * FROM items FOR UPDATE OF items"),
                                      QByteArray("SELECT i.id, i.name FROM items i JOIN gen g ON g.x = i.id")}) {
            t = target(sql);
            QVERIFY2(t.error.isEmpty(), qPrintable(QString::fromUtf8(sql) + QStringLiteral(": ") + t.error));
            // id is the first column in every statement, so the key sits at index 0.
            QCOMPARE(t.keyColumns, std::vector<int>{0});
        }
    }

    // With extra_float_digits at 0 both keys print as 0.3: a float key cannot
    // name the row shown, whatever the setting.
    void floatKeysAreNotIdentifying()
    {
        // The target is refused under both settings. At 0 the two keys print alike; at 1 their
        // texts differ, yet the rule still refuses, so the text alone does not decide.
        for (const char *digits : {"0", "1"}) {
            QVERIFY(!runOne(conn.get(), QByteArray("SET extra_float_digits = ") + digits).isError());
            const QByteArray sql = "SELECT k, v FROM floats ORDER BY v";
            const pg::RowStore rows = fetch(conn.get(), sql);
            // The texts are only compared at 0, where the shortest printed form makes both keys
            // read as 0.3.
            if (QByteArray(digits) == "0")
                QCOMPARE(rows.value(0, 0), rows.value(1, 0));
            // The error of sourceTable is not wanted here because the table is known to exist.
            const EditTarget t = editTarget(rows, runAll(conn.get(), editTargetQuery(sourceTable(rows, nullptr))), sql);
            QCOMPARE(t.error, QStringLiteral("The primary key column k holds floating-point numbers, whose text may "
                                             "not identify exactly one row."));
            QVERIFY(t.keyColumns.empty());
        }
        // Put back so later tests on this session print floats by the server default.
        QVERIFY(!runOne(conn.get(), "RESET extra_float_digits").isError());
    }

    // Whatever holds a float (ranges, multiranges, arrays, domains, fields of
    // composites) prints by extra_float_digits; a composite key (or a domain
    // over one) compares as an anonymous record the server cannot read back.
    // Every key that stays editable is written back by a generated UPDATE.
    void keyTypesThatHoldFloatsOrCannotBeSentBack()
    {
        QVERIFY(!runOne(conn.get(),
                        "SET client_min_messages = warning;"
                        "CREATE TYPE f8range AS RANGE (subtype = float8);"
                        "CREATE DOMAIN real_domain AS real;"
                        "CREATE TYPE with_float AS (n int, x float8);"
                        "CREATE TYPE plain_pair AS (n int, s text);"
                        "CREATE DOMAIN pair_domain AS plain_pair;"
                        "CREATE DOMAIN range_domain AS f8range;"
                        "CREATE TYPE nested AS (p plain_pair, r f8range[]);"
                        "CREATE DOMAIN regrole_domain AS regrole;"
                        "CREATE DOMAIN money_list AS money[];"
                        "CREATE DOMAIN interval_domain AS interval;"
                        "CREATE TYPE tagged AS (n int, tags text[]);")
                     .isError());
        // Expected messages, one for each reason a key column is refused.
        const QString floats = QStringLiteral("The primary key column k holds floating-point numbers, whose text may "
                                              "not identify exactly one row.");
        const QString composite = QStringLiteral("The primary key column k is of a composite type, whose text cannot "
                                                 "be sent back to find its row.");
        const QString names = QStringLiteral("The primary key column k holds object names (regclass, regtype and the "
                                             "like), whose text depends on search_path, so it may name another row "
                                             "or none.");
        const QString money = QStringLiteral("The primary key column k holds money, whose text depends on "
                                             "lc_monetary, so it may name another row.");
        const QString nulls = QStringLiteral("The primary key column k holds an array with a NULL element, which "
                                             "reads as the string NULL when array_nulls is off, so its text may "
                                             "name another row or none.");
        // type and value are SQL text. An empty error means the key stays editable and the
        // generated UPDATE must then find the row.
        struct Case
        {
            const char *type;
            const char *value;
            QString error;
        };
        // Some cases differ in one detail. The array of plain_pair passes while plain_pair itself
        // is refused. nested is refused for floats though its value holds an empty array. The two
        // text[] rows differ only in a real NULL element against the string 'NULL'.
        const Case cases[] = {
            {"float8", "0.5", floats},
            {"real[]", "'{0.5}'", floats},
            {"f8range", "'[0.3,1)'", floats},
            {"f8multirange", "'{[0.3,1)}'", floats},
            {"f8range[]", "ARRAY['[0.3,1)'::f8range]", floats},
            {"real_domain", "0.5", floats},
            {"range_domain", "'[0.3,1)'", floats},
            {"with_float", "ROW(1, 0.5)", floats},
            {"nested", "ROW(ROW(1, 'x'), '{}')", floats},
            {"plain_pair", "ROW(1, 'x')", composite},
            {"pair_domain", "ROW(1, 'x')::plain_pair", composite},
            {"plain_pair[]", "ARRAY[ROW(1, 'x')::plain_pair]", QString()},
            {"regclass", "'pg_class'", names},
            {"regtype[]", "ARRAY['integer'::regtype]", names},
            {"regrole_domain", "'pg_monitor'", names},
            {"money", "1", money},
            {"money_list", "ARRAY[1::money]", money},
            {"interval_domain", "'-1 day -02:03:04'", QString()},
            {"interval[]", "ARRAY['-1 day +02:03:04'::interval]", QString()},
            {"text[]", "ARRAY['x', NULL]", nulls},
            {"int[]", "ARRAY[NULL, 1]", nulls},
            {"tagged[]", "ARRAY[ROW(1, ARRAY['x', NULL])::tagged]", nulls},
            {"text[]", "ARRAY['x', 'NULL']", QString()},
            {"numrange", "'[0.3,1)'", QString()},
            {"int4multirange", "'{[1,3)}'", QString()},
            {"int", "1", QString()},
        };
        // Each case gets its own table, numbered, because text[] appears twice and type names
        // contain characters a table name cannot take unquoted.
        int n = 0;
        for (const Case &c : cases) {
            const QByteArray table = "key_type_" + QByteArray::number(++n);
            QVERIFY(!runOne(conn.get(), "CREATE TABLE " + table + " (k " + c.type + " PRIMARY KEY, v text);"
                                            "INSERT INTO " + table + " VALUES (" + c.value + ", 'before')")
                         .isError());
            const QByteArray sql = "SELECT k, v FROM " + table;
            const pg::RowStore rows = fetch(conn.get(), sql);
            const EditTarget t = editTarget(rows, runAll(conn.get(), editTargetQuery(sourceTable(rows, nullptr))), sql);
            QVERIFY2(t.error == c.error, qPrintable(QString::fromUtf8(c.type) + QStringLiteral(": ") + t.error));
            // A refusal and an empty key list go together; an accepted target has its key.
            QCOMPARE(t.keyColumns.empty(), !c.error.isEmpty());
            if (!c.error.isEmpty())
                continue;
            RowEdit edit;
            // The key is the fetched text of k, as the editor would send it, so the UPDATE tests
            // that this text reads back as the same value.
            edit.keyValues = {rows.value(0, 0).toByteArray()};
            edit.cells = {{1, QByteArray("after")}};
            const pg::Result update = runOne(conn.get(), dmlStatements(t, {edit}).value(0));
            QVERIFY2(!update.isError(), qPrintable(QString::fromUtf8(c.type) + QStringLiteral(": ") + update.errorMessage()));
            // UPDATE 1 shows that the key text found exactly the one row inserted.
            QCOMPARE(update.commandTag(), QByteArray("UPDATE 1"));
        }
    }

    // Dates inside a range, an array or a composite print by DateStyle as
    // bare ones do: outside ISO their keys may name another row later.
    void dateKeysInsideOtherTypes()
    {
        QVERIFY(!runOne(conn.get(),
                        "CREATE TYPE dated AS (d date, n int);"
                        "CREATE TABLE date_ranges (k daterange PRIMARY KEY, v text);"
                        "INSERT INTO date_ranges VALUES ('[2024-12-01,2024-12-05)', 'a');"
                        "CREATE TABLE stamp_lists (k timestamptz[] PRIMARY KEY, v text);"
                        "INSERT INTO stamp_lists VALUES ('{\"2024-12-01 10:00+01\"}', 'a');"
                        "CREATE TABLE dated_rows (k dated[] PRIMARY KEY, v text);"
                        "INSERT INTO dated_rows VALUES (ARRAY[ROW('2024-12-01', 1)::dated], 'a');")
                     .isError());
        const QString other = QStringLiteral("The primary key column k is not shown in ISO form, so its text may "
                                             "name another row once DateStyle changes.");
        // For each style, every table is checked, and only the ISO styles leave the target
        // editable.
        for (const char *style : {"ISO, DMY", "SQL, DMY", "German", "Postgres, MDY"}) {
            QVERIFY(!runOne(conn.get(), QByteArray("SET DateStyle = '") + style + "'").isError());
            const QString expected = QByteArray(style).startsWith("ISO") ? QString() : other;
            for (const char *table : {"date_ranges", "stamp_lists", "dated_rows"})
                QVERIFY2(target(QByteArray("SELECT k, v FROM ") + table).error == expected,
                         qPrintable(QString::fromUtf8(table) + QLatin1Char(' ') + QString::fromUtf8(style)));
        }
        // A statement may change DateStyle while it prints its rows: the
        // first row below shows 1 December as 01/12/2024, and the lookup
        // after it finds ISO with MDY, which reads that text as 12 January.
        QVERIFY(!runOne(conn.get(), "SET DateStyle = 'SQL, DMY';"
                                    "INSERT INTO date_ranges VALUES ('[2024-01-12,2024-05-12)', 'b')")
                     .isError());
        const QByteArray changing = "SELECT k, v, CASE WHEN v = 'b' THEN set_config('DateStyle', 'ISO, MDY', false) "
                                    "END FROM date_ranges";
        const pg::RowStore rows = fetch(conn.get(), changing);
        // The first row printed before the CASE ran set_config, so it is in SQL form. The second
        // row's set_config changed the style, and that row already prints in ISO form.
        QCOMPARE(rows.value(0, 0).toByteArray(), QByteArray("[01/12/2024,05/12/2024)"));
        QCOMPARE(rows.value(1, 0).toByteArray(), QByteArray("[2024-01-12,2024-05-12)"));
        const EditTarget t = editTarget(rows, runAll(conn.get(), editTargetQuery(sourceTable(rows, nullptr))), changing);
        // One non-ISO row is enough to refuse, although the session is in ISO form when the lookup
        // runs.
        QCOMPARE(t.error, other);
        QVERIFY(!runOne(conn.get(), "RESET DateStyle").isError());
    }

    // Fetched under DateStyle 'SQL, DMY', 01/12/2024 is 1 December; saved
    // after a change to MDY it would name 12 January. Only ISO texts identify.
    void dateKeysOnlyInIsoForm()
    {
        for (const char *style : {"ISO, DMY", "SQL, DMY", "German", "Postgres, MDY"}) {
            QVERIFY(!runOne(conn.get(), QByteArray("SET DateStyle = '") + style + "'").isError());
            QCOMPARE(target("SELECT d, v FROM days").error.isEmpty(), QByteArray(style).startsWith("ISO"));
        }
        // After the loop DateStyle is still 'Postgres, MDY', the last style set, so the same
        // statement is refused.
        QCOMPARE(target("SELECT d, v FROM days").error,
                 QStringLiteral("The primary key column d is not shown in ISO form, so its text may name another row "
                                "once DateStyle changes."));
        // After RESET the next statement is expected to be editable, so the server's default
        // DateStyle must be an ISO one.
        QVERIFY(!runOne(conn.get(), "RESET DateStyle").isError());
        // A timestamptz outside the key does not affect the target, because only key columns must
        // identify the row.
        QCOMPARE(target("SELECT d, t, v FROM days").error, QString());
    }

    // Each of the four IntervalStyles prints a key; the rule keeps it only
    // when the generated UPDATE finds that very row under each of the four,
    // and refuses it only when some style reads it as another interval.
    void intervalKeysUnderEveryStyle()
    {
        // Twelve intervals, each with mixed signs, fractions or year-month parts, checked under
        // four styles: 48 cases in all.
        const QByteArrayList values{"-1 day -02:03:04", "-1 day +02:03:04", "-1 day", "-3 days -1 sec",
                                    "-1 day -00:00:00.000001", "-1 year -2 mons", "-1 year +2 mons -3 days +04:05:06",
                                    "1 year 2 mons 3 days 04:05:06.5", "-02:03:04", "-1 mon 3 days", "0",
                                    "1 day -1 sec"};
        // label names each row apart from its key text, so a lookup can be checked against the row
        // it should find.
        QByteArray insert = "CREATE TABLE interval_keys (k interval PRIMARY KEY, label int, v text);"
                            "INSERT INTO interval_keys VALUES ";
        for (qsizetype i = 0; i < values.size(); ++i)
            insert += (i > 0 ? ", ('" : "('") + values[i] + "', " + QByteArray::number(i) + ", '')";
        QVERIFY(!runOne(conn.get(), insert).isError());
        const QByteArrayList styles{"postgres", "postgres_verbose", "sql_standard", "iso_8601"};
        int refused = 0;
        for (const QByteArray &printed : styles) {
            for (qsizetype i = 0; i < values.size(); ++i) {
                // Set again on each pass, because the refused branch below leaves IntervalStyle at
                // the last style it probed.
                QVERIFY(!runOne(conn.get(), "SET IntervalStyle = " + printed).isError());
                const QByteArray label = QByteArray::number(i);
                const QByteArray sql = "SELECT k, v FROM interval_keys WHERE label = " + label;
                const pg::RowStore rows = fetch(conn.get(), sql);
                const QByteArray text = rows.value(0, 0).toByteArray();
                const EditTarget t = editTarget(rows, runAll(conn.get(), editTargetQuery(sourceTable(rows, nullptr))), sql);
                const QString what = QString::fromUtf8(printed + ": " + text);
                if (!t.error.isEmpty()) {
                    ++refused;
                    // The refusal quotes the key text it refuses.
                    QVERIFY2(t.error.contains(QString::fromUtf8(text)), qPrintable(what + QStringLiteral(" ") + t.error));
                    bool readOtherwise = false;
                    for (const QByteArray &reading : styles) {
                        QVERIFY(!runOne(conn.get(), "SET IntervalStyle = " + reading).isError());
                        // A refusal is only justified if some reading style finds no row, or more
                        // than one, for that label and text.
                        readOtherwise = readOtherwise
                            || count("SELECT count(*) FROM interval_keys WHERE label = " + label + " AND k = '"
                                     + text + "'") != 1;
                    }
                    QVERIFY2(readOtherwise, qPrintable(what + QStringLiteral(" is refused, yet reads alike")));
                    continue;
                }
                RowEdit edit;
                edit.keyValues = {text};
                edit.cells = {{1, QByteArray("hit")}};
                const QByteArray update = dmlStatements(t, {edit}).value(0);
                for (const QByteArray &reading : styles) {
                    // SET LOCAL inside a transaction lasts only until ROLLBACK, which undoes both
                    // the update and the style, so every reading starts from the same table.
                    QVERIFY(!runOne(conn.get(), "BEGIN; SET LOCAL IntervalStyle = " + reading).isError());
                    const pg::Result result = runOne(conn.get(), update);
                    const pg::Result hit = runOne(conn.get(), "SELECT string_agg(label::text, ',') FROM interval_keys "
                                                              "WHERE v = 'hit'");
                    QVERIFY(!runOne(conn.get(), "ROLLBACK").isError());
                    // The update must change one row, and that row must be the one with this
                    // label.
                    QVERIFY2(result.commandTag() == "UPDATE 1" && hit.value(0, 0) == label,
                             qPrintable(what + QStringLiteral(" read under ") + QString::fromUtf8(reading)
                                        + QStringLiteral(" changed ") + QString::fromUtf8(hit.value(0, 0))));
                }
            }
        }
        // sql_standard prints three of them as a negative day with an unsigned time.
        QCOMPARE(refused, 3);
        QVERIFY(!runOne(conn.get(), "RESET IntervalStyle").isError());
    }

    void dmlRoundTrips_data()
    {
        QTest::addColumn<bool>("standard");
        // Each row runs the whole test, once with standard_conforming_strings on and once off, so
        // the generated literals must read right under both.
        QTest::newRow("standard_conforming_strings on") << true;
        QTest::newRow("standard_conforming_strings off") << false;
    }
    void dmlRoundTrips()
    {
        QFETCH(bool, standard);
        QVERIFY(!runOne(conn.get(), QByteArray("SET standard_conforming_strings = ") + (standard ? "on" : "off"))
                     .isError());
        // Warnings for backslashes in ordinary literals are silenced while the setting is off. The
        // TRUNCATE gives each data row an empty table.
        QVERIFY(!runOne(conn.get(), "SET escape_string_warning = off; TRUNCATE \"My Schema\".\"Mixed\"").isError());

        // Seven values: a single quote, backslashes next to a quote, text that would end a literal
        // and drop gen if quoting failed, non-ASCII text, the empty string, NULL, and control
        // characters.
        const QList<std::optional<QByteArray>> values{
            QByteArray("it's"),
            QByteArray("back\\slash\\' quote"),
            QByteArray("\\'); DROP TABLE gen; --"),
            QByteArray("Ünï €😀"),
            QByteArray(""),
            std::nullopt,
            QByteArray("line\nbreak\ttab"),
        };
        const EditTarget mixed =
            target("SELECT \"Id\", \"Order\", \"user\", \"select\" FROM \"My Schema\".\"Mixed\"");
        QCOMPARE(mixed.error, QString());

        // Runs the generated statements in order and stops at the first one that fails or does not
        // change exactly one row. It returns that statement with the error and command tag, or an
        // empty string when all succeeded.
        auto run = [this, &mixed](const std::vector<RowEdit> &edits) {
            for (const QByteArray &sql : dmlStatements(mixed, edits)) {
                const pg::Result r = runOne(conn.get(), sql);
                if (r.isError() || !changedOneRow(r.commandTag()))
                    return QString::fromUtf8(sql) + QStringLiteral(": ") + r.errorMessage()
                        + QString::fromUtf8(r.commandTag());
            }
            return QString();
        };

        // Insert each value into all three odd columns, keyed by a text key too.
        std::vector<RowEdit> inserts;
        // Row i gets the key Id = i, and the same value goes into the three columns with reserved
        // or mixed-case names.
        for (int i = 0; i < values.size(); ++i)
            inserts.push_back({RowEdit::Insert, {},
                               {{0, QByteArray::number(i)}, {1, values[i]}, {2, values[i]}, {3, values[i]}}});
        QCOMPARE(run(inserts), QString());
        QCOMPARE(count("SELECT count(*) FROM gen WHERE false"), 0); // gen still exists

        pg::RowStore back = fetch(conn.get(), "SELECT \"Id\", \"Order\", \"user\", \"select\" FROM "
                                              "\"My Schema\".\"Mixed\" ORDER BY \"Id\"");
        // Seven inserts give seven rows, read back in Id order so row i holds values[i].
        QCOMPARE(back.rowCount, int(values.size()));
        for (int i = 0; i < values.size(); ++i)
            for (int c = 1; c < 4; ++c) {
                QCOMPARE(back.isNull(i, c), !values[i].has_value());
                if (values[i])
                    QCOMPARE(back.value(i, c).toByteArray(), *values[i]);
            }

        // Update by a key value, then delete: addressed by the fetched values.
        std::vector<RowEdit> updates;
        for (int i = 0; i < values.size(); ++i)
            updates.push_back({RowEdit::Update, {QByteArray::number(i)},
                               {{1, values[(i + 1) % values.size()]}, {3, std::nullopt}}});
        QCOMPARE(run(updates), QString());
        back = fetch(conn.get(), "SELECT \"Order\", \"select\" FROM \"My Schema\".\"Mixed\" ORDER BY \"Id\"");
        for (int i = 0; i < values.size(); ++i) {
            const auto &expected = values[(i + 1) % values.size()];
            QCOMPARE(back.isNull(i, 0), !expected.has_value());
            if (expected)
                QCOMPARE(back.value(i, 0).toByteArray(), *expected);
            QVERIFY(back.isNull(i, 1));
        }
        // Deleting the row with key 2 leaves 7 - 1 = 6 rows.
        QCOMPARE(run({{RowEdit::Delete, {QByteArray("2")}, {}}}), QString());
        QCOMPARE(count("SELECT count(*) FROM \"My Schema\".\"Mixed\""), int(values.size()) - 1);

        // A key that matches nothing, and one statement touching two rows.
        QVERIFY(!changedOneRow(runOne(conn.get(), "UPDATE \"My Schema\".\"Mixed\" SET \"user\" = 'x' WHERE false")
                                   .commandTag()));
        const pg::Result two =
            runOne(conn.get(), "UPDATE \"My Schema\".\"Mixed\" SET \"user\" = 'x' WHERE \"Id\" IN (0, 1)");
        QCOMPARE(two.commandTag(), QByteArray("UPDATE 2"));
        QVERIFY(!changedOneRow(two.commandTag()));
        // Put back to on for later tests; the result is not checked.
        runOne(conn.get(), "SET standard_conforming_strings = on");
    }

    void exportsReadBack_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::newRow("standard_conforming_strings on") << true;
        QTest::newRow("standard_conforming_strings off") << false;
    }
    void exportsReadBack()
    {
        QFETCH(bool, standard);
        // Values runs before the SET below, under the setting the previous test left, which is
        // reset to on at the end of each row.
        QVERIFY(!runOne(conn.get(), QByteArray("SET escape_string_warning = off; DROP TABLE IF EXISTS src, dst;"
                                               "CREATE TABLE src ")
                                        + Table + "; CREATE TABLE dst " + Table + ";" + Values)
                     .isError());
        QVERIFY(!runOne(conn.get(), QByteArray("SET standard_conforming_strings = ") + (standard ? "on" : "off"))
                     .isError());
        const pg::RowStore rows = fetch(conn.get(), "SELECT * FROM src ORDER BY id");
        // Values inserts eight rows.
        QCOMPARE(rows.rowCount, 8);

        // CSV with the default options (empty NULL text) and with a NULL word.
        ExportOptions csv;
        // The default CSV options must load through COPY with a header line and yield the same
        // rows as src.
        QCOMPARE(copyIn(conn.get(), "COPY dst FROM STDIN (FORMAT csv, HEADER true)", exportRows(rows, csv).toUtf8()),
                 QString());
        QCOMPARE(differences("src", "dst"), 0);
        runOne(conn.get(), "TRUNCATE dst");
        // A NULL word and another delimiter, given to COPY the same way.
        csv.nullText = QStringLiteral("NULL");
        csv.delimiter = QLatin1Char(';');
        QCOMPARE(copyIn(conn.get(), "COPY dst FROM STDIN (FORMAT csv, HEADER true, DELIMITER ';', NULL 'NULL')",
                        exportRows(rows, csv).toUtf8()),
                 QString());
        QCOMPARE(differences("src", "dst"), 0);

        // Both INSERT forms, run as scripts, into a table whose name needs quotes.
        for (const ExportFormat format : {ExportFormat::SqlInsert, ExportFormat::SqlBulkInsert}) {
            // LIKE dst gives the quoted-name table the same columns, so differences can compare it
            // with src.
            runOne(conn.get(), "DROP TABLE IF EXISTS \"Dst Table\"; CREATE TABLE \"Dst Table\" (LIKE dst)");
            ExportOptions sql;
            sql.format = format;
            // With eight rows and three per statement, the bulk form must split the rows across
            // several statements.
            sql.rowsPerStatement = 3;
            sql.tableName = QStringLiteral("Dst Table");
            // The export is run as one script. An error ends it and is the last result, so it
            // fails this check.
            const pg::Result r = runOne(conn.get(), exportRows(rows, sql).toUtf8());
            QVERIFY2(!r.isError(), qPrintable(r.errorMessage()));
            QCOMPARE(differences("src", "\"Dst Table\""), 0);
        }
        runOne(conn.get(), "SET standard_conforming_strings = on");
    }

    // Files read back with psql hold what the table held: a float's negative
    // zero, a lone "\\." value (COPY's end-of-data line), and in a SQL_ASCII
    // database the stored bytes of values and column names that are not UTF-8.
    void exportsReadBackWithPsql_data()
    {
        QTest::addColumn<bool>("sqlAscii");
        QTest::newRow("UTF8 database") << false;
        QTest::newRow("SQL_ASCII database") << true;
    }
    void exportsReadBackWithPsql()
    {
        QFETCH(bool, sqlAscii);
        const PgTestServer &pg = PgTestServer::instance();
        QString db = database;
        Conn own;
        // The generated name is reused: the database is dropped and made again as SQL_ASCII with C
        // locales. template0 is needed because the encoding differs from the default template's,
        // and dropDatabase at the end still matches the name.
        if (sqlAscii) {
            db = pg.createDatabase(QStringLiteral("rows_ascii"));
            QVERIFY(pg.exec(QStringLiteral("postgres"), QByteArray("DROP DATABASE ") + db.toUtf8()));
            QVERIFY(pg.exec(QStringLiteral("postgres"), QByteArray("CREATE DATABASE ") + db.toUtf8()
                                                            + " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' "
                                                              "TEMPLATE template0"));
            own.reset(PQconnectdb(pg.conninfo(db).constData()));
            QCOMPARE(PQstatus(own.get()), CONNECTION_OK);
            // Confirms the session reports SQL_ASCII, so the non-UTF-8 bytes below stay in the
            // database as they are.
            QCOMPARE(QByteArray(PQparameterStatus(own.get(), "server_encoding")), QByteArray("SQL_ASCII"));
            // Like the PGOPTIONS in psql, this keeps statements with non-UTF-8 bytes out of the
            // statement statistics.
            QVERIFY(!runOne(own.get(), "SET pg_stat_statements.track = none").isError());
        }
        PGconn *c = sqlAscii ? own.get() : conn.get();
        const QByteArray encoding = sqlAscii ? "SQL_ASCII" : "UTF8";
        // Latin-1 bytes (not UTF-8) in a column name and in values of the SQL_ASCII database.
        const QByteArray name = sqlAscii ? QByteArray("caf\xe9") : QByteArray("caf\xc3\xa9");
        const QByteArray text = sqlAscii ? QByteArray("na\xefve \xff") : QByteArray("na\xc3\xafve");
        // '-0' and '-0.0' both store a negative zero. In the C source the E'' literal becomes
        // E'\\.', which stores the two characters backslash and dot.
        QVERIFY(!runOne(c, "DROP TABLE IF EXISTS src, dst, lone, lone_dst;"
                           "CREATE TABLE src (id int, f8 float8, f4 float4, \"" + name + "\" text);"
                           "CREATE TABLE dst (LIKE src); CREATE TABLE lone (t text); CREATE TABLE lone_dst (LIKE lone);"
                           "INSERT INTO src VALUES (1, '-0', '-0', '" + text + "'), (2, '-0.0', 0, E'\\\\.'),"
                           "(3, 1.5, -2.5e-3, NULL);"
                           "INSERT INTO lone VALUES ('a'), (E'\\\\.'), ('b'), ('" + text + "')")
                     .isError());
        // Rows 1 and 2 both hold negative zero, so their f8 text is -0 and the count is 2.
        QCOMPARE(runOne(c, "SELECT count(*) FROM src WHERE f8::text = '-0'").value(0, 0), QByteArray("2"));
        const pg::RowStore rows = fetchAsTheProgram(db, "SELECT * FROM src ORDER BY id");
        const pg::RowStore lone = fetchAsTheProgram(db, "SELECT * FROM lone");
        QCOMPARE(rows.rowCount, 3);
        QCOMPARE(lone.rowCount, 4);
        QTemporaryDir dir;
        QString output;
        // Empties a target table before each load, so every reload starts with no rows.
        auto reload = [&](const char *table) { runOne(c, QByteArray("TRUNCATE ") + table); };

        // CSV through psql's \copy, the header checked against the column names.
        for (const char *table : {"src", "lone"}) {
            const bool isLone = QByteArray(table) == "lone";
            const QString file = dir.filePath(QString::fromLatin1(table) + QStringLiteral(".csv"));
            ExportOptions csv;
            QVERIFY(exportToFile(isLone ? lone : rows, csv, file));
            const QString target = isLone ? QStringLiteral("lone_dst") : QStringLiteral("dst");
            reload(isLone ? "lone_dst" : "dst");
            QVERIFY2(psql(db, {QStringLiteral("-c"), QStringLiteral("\\copy %1 from '%2' (format csv, header match)").arg(target, file)},
                          encoding, &output),
                     qPrintable(output));
            // Compared as row text on the same session, so a negative zero read back as 0 would
            // show as a difference.
            QCOMPARE(rowsText(isLone ? "lone_dst" : "dst", c), rowsText(table, c));
        }

        // Both INSERT forms run by psql -f.
        for (const ExportFormat format : {ExportFormat::SqlInsert, ExportFormat::SqlBulkInsert}) {
            reload("dst");
            ExportOptions sql;
            sql.format = format;
            sql.tableName = QStringLiteral("dst");
            // Both formats write to the same path; the save file replaces the previous export.
            const QString file = dir.filePath(QStringLiteral("src.sql"));
            QVERIFY(exportToFile(rows, sql, file));
            QVERIFY2(psql(db, {QStringLiteral("-f"), file}, encoding, &output), qPrintable(output));
            QCOMPARE(rowsText("dst", c), rowsText("src", c));
        }
        // Closes the SQL_ASCII session before the drop, since the server refuses to drop a
        // database in use. For the UTF8 row there is nothing to close.
        own.reset();
        if (sqlAscii)
            pg.dropDatabase(db);
    }
};

// Runs the tests with a QCoreApplication and no GUI. The moc include supplies the meta-object code
// for this Q_OBJECT class, which is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestRowsLive)
#include "tst_rows_live.moc"
