// The server itself judges our quoting: keywords as column names, and psql
// variable literals under either setting of standard_conforming_strings.
#include "PgTestServer.h"

#include "sql/Keywords.h"
#include "sql/PsqlVariables.h"
#include "sql/Splitter.h"

#include <QtTest>

#include <libpq-fe.h>

using namespace tellmora::sql;
using tellmora::test::PgTestServer;

// Each slot runs against one connection and one scratch database made in initTestCase and removed
// in cleanupTestCase, so the slots share the server session and whatever settings earlier slots
// leave on it.
class SqlServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void keywordsAsColumnNames();
    void literalsMeanTheValue_data();
    void literalsMeanTheValue();
    void statementsEndWhereTheServerEndsThem_data();
    void statementsEndWhereTheServerEndsThem();

private:
    // Stays null if initTestCase stops before connecting; cleanupTestCase checks for null before
    // calling PQfinish.
    PGconn *conn = nullptr;
    // Empty until createDatabase returns a name; cleanupTestCase drops the database only when this
    // is non-empty.
    QString database;

    // Runs one statement; returns the error text, empty on success.
    QString run(const QByteArray &sql)
    {
        PGresult *res = PQexec(conn, sql.constData());
        const ExecStatusType status = PQresultStatus(res);
        QString error;
        // Both plain commands and row-returning statements count as success. Any other status
        // yields the server's message with the trailing newline trimmed, so callers can compare
        // the result against an empty QString.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        PQclear(res);
        return error;
    }
};

void SqlServerTest::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    database = PgTestServer::instance().createDatabase(QStringLiteral("sqlquote"));
    QVERIFY(!database.isEmpty());
    conn = PQconnectdb(PgTestServer::instance().conninfo(database).constData());
    QVERIFY2(PQstatus(conn) == CONNECTION_OK, PQerrorMessage(conn));
    // The literal test sends UTF-8 bytes and compares the returned bytes exactly, so the session
    // encoding must be UTF-8 in both directions.
    QCOMPARE(run("SET client_encoding = 'UTF8'"), QString());
}

void SqlServerTest::cleanupTestCase()
{
    if (conn)
        PQfinish(conn);
    if (!database.isEmpty())
        PgTestServer::instance().dropDatabase(database);
}

void SqlServerTest::keywordsAsColumnNames()
{
    // For each keyword, needsQuoting decides whether it is wrapped in double quotes. The five
    // statements then use it as a column name in a definition, an insert target, an assignment and
    // expression, a plain and a table-qualified select item, and a sort key.
    const auto words = keywords();
    QVERIFY(!words.empty());
    QStringList failures;
    int quoted = 0;
    for (const QByteArray &word : words) {
        const bool quote = needsQuoting(word);
        // The bool adds 0 or 1, so this counts the quoted words for the check at the end.
        quoted += quote;
        const QByteArray id = quote ? '"' + word + '"' : word;
        const QByteArray statements[] = {
            "CREATE TEMP TABLE kw (" + id + " int)",
            "INSERT INTO kw (" + id + ") VALUES (1)",
            "UPDATE kw SET " + id + " = " + id + " + 1 WHERE " + id + " IS NOT NULL",
            "SELECT " + id + ", t." + id + " FROM kw AS t ORDER BY " + id,
            "DROP TABLE kw",
        };
        for (const QByteArray &sql : statements) {
            const QString error = run(sql);
            if (!error.isEmpty()) {
                failures << QString::fromUtf8(sql) + QLatin1String(": ") + error;
                // The break skips this word's own DROP TABLE, so a leftover kw is dropped here.
                // Otherwise every later CREATE TEMP TABLE kw would fail and be reported against
                // the wrong words.
                run("DROP TABLE IF EXISTS kw");
                break;
            }
        }
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    // Both sides of the rule were exercised.
    QVERIFY(quoted > 0 && quoted < int(words.size()));
}

void SqlServerTest::literalsMeanTheValue_data()
{
    QTest::addColumn<QString>("value");
    // Each value must survive substitution under both settings: backslashes that would be escapes
    // when standard_conforming_strings is off, doubled quotes, an E'' prefix inside the text,
    // control characters, multibyte UTF-8, and the empty string.
    QTest::newRow("quotes and backslashes") << QStringLiteral("it's \\ \"x\" \\\\ '' \\' E'\\n' end\\");
    QTest::newRow("only quotes") << QStringLiteral("O'Brien said ''hi''");
    QTest::newRow("backslash escapes") << QStringLiteral("\\x41\\u0041\\101\\t");
    QTest::newRow("control and utf8") << QStringLiteral("tab\there\nline \u00e9\u4e2d");
    QTest::newRow("empty") << QString();
}

void SqlServerTest::literalsMeanTheValue()
{
    QFETCH(QString, value);
    PsqlVariables vars;
    vars.variables.insert(QStringLiteral("v"), value);
    // A zero-length identifier is not allowed, so the empty value gets no column name.
    const QByteArray sql = vars.substitute(value.isEmpty() ? "SELECT :'v' = $1::text, :'v'::text"
                                                           : "SELECT :'v' = $1::text, :'v'::text AS :\"v\"",
                                           nullptr, nullptr);
    // The value is also bound as parameter $1, so the server compares the substituted literal with
    // bytes that never went through SQL quoting. The equality column must come back as "t".
    const QByteArray raw = value.toUtf8();
    const char *params[] = {raw.constData()};

    // The same substituted SQL runs under both settings. The quoting chosen by substitute has to
    // yield the same value whether or not backslashes in plain strings are escapes.
    for (const char *setting : {"on", "off"}) {
        QCOMPARE(run(QByteArray("SET standard_conforming_strings = ") + setting), QString());
        // No parameter types are given, so the server infers them; the $1::text cast fixes the
        // type. The final 0 asks for text results, so a boolean comes back as "t" or "f".
        PGresult *res = PQexecParams(conn, sql.constData(), 1, nullptr, params, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
        const QString error = QString::fromUtf8(PQresultErrorMessage(res));
        // The values are copied into QByteArrays before PQclear, because PQgetvalue and PQfname
        // return pointers owned by res.
        const QByteArray equal = ok ? QByteArray(PQgetvalue(res, 0, 0)) : QByteArray();
        const QByteArray text = ok ? QByteArray(PQgetvalue(res, 0, 1)) : QByteArray();
        const QByteArray column = ok ? QByteArray(PQfname(res, 1)) : QByteArray();
        PQclear(res);
        QVERIFY2(ok, qPrintable(QString::fromUtf8(sql) + QLatin1String(": ") + error));
        QCOMPARE(equal, QByteArray("t"));
        QCOMPARE(text, raw);
        // The empty value got no alias, so its column name is whatever the server chose, and the
        // check is skipped.
        if (!raw.isEmpty())
            QCOMPARE(column, raw);
    }
}

void SqlServerTest::statementsEndWhereTheServerEndsThem_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("statements");

    // The statements column is how many pieces the splitter must return. For this row, with
    // backslash escapes on, 'x\' ' is one string holding x, a quote and a space. The pieces are
    // that SELECT, SELECT 1 and SELECT ' a ', which makes 3.
    QTest::newRow("escaped quote") << QByteArray("off") << QByteArray("SELECT 'x\\' '; SELECT 1; SELECT ' a '") << 3;
    QTest::newRow("next line") << QByteArray("off") << QByteArray("SELECT 'O\\'Brien' AS name;\nSELECT 2;") << 2;
    QTest::newRow("national") << QByteArray("off") << QByteArray("SELECT N'a\\'; b'; SELECT 2") << 2;
    QTest::newRow("escaped backslash") << QByteArray("off") << QByteArray("SELECT 'a\\\\'; SELECT 'b'") << 2;
    QTest::newRow("continued") << QByteArray("off") << QByteArray("SELECT 'a\\''\n'b;'; SELECT 2") << 2;
    QTest::newRow("escape string") << QByteArray("off") << QByteArray("SELECT E'a\\'; b', 'c'; SELECT 2") << 2;
    QTest::newRow("standard") << QByteArray("on") << QByteArray("SELECT 'x\\'; SELECT 2") << 2;
    QTest::newRow("escape string continued") << QByteArray("on")
                                             << QByteArray("SELECT E'a'\n'b\\'c'; SELECT 2; SELECT 'x'") << 3;
    QTest::newRow("continued after a comment") << QByteArray("on")
                                               << QByteArray("SELECT E'a' -- c\n  'b\\'; c'; SELECT 2") << 2;
    QTest::newRow("bit string continued") << QByteArray("off") << QByteArray("SELECT B'1'\n'0'; SELECT 'x\\''") << 2;
    QTest::newRow("standard continued") << QByteArray("on")
                                        << QByteArray("SELECT 'x\\'\n'; SELECT 1; SELECT '\n' AS a --'") << 1;
}

// Each piece the splitter cuts, read as the setting says, is one statement
// that the server runs without error; together they are the whole text.
void SqlServerTest::statementsEndWhereTheServerEndsThem()
{
    QFETCH(QByteArray, setting);
    QFETCH(QByteArray, text);
    QFETCH(int, statements);
    QCOMPARE(run("SET standard_conforming_strings = " + setting), QString());
    // The server setting and the splitter's reading of plain strings are kept in step for each
    // row.
    const PlainStrings strings = setting == "off" ? PlainStrings::BackslashEscapes : PlainStrings::Standard;
    const std::vector<StatementSpan> spans = splitStatements(text, strings);
    QCOMPARE(int(spans.size()), statements);
    for (const StatementSpan &span : spans) {
        const QByteArray piece = text.mid(span.start, span.length);
        // PQsendQuery uses the simple protocol, which accepts several statements and returns one
        // result for each. Draining PQgetResult until it returns null counts them and leaves the
        // connection ready for the next piece.
        QVERIFY(PQsendQuery(conn, piece.constData()));
        int results = 0;
        QString error;
        while (PGresult *res = PQgetResult(conn)) {
            ++results;
            // Every row contains only SELECTs, so any status other than rows returned, an empty
            // query included, is recorded as an error.
            if (PQresultStatus(res) != PGRES_TUPLES_OK)
                error = QString::fromUtf8(PQresultErrorMessage(res));
            PQclear(res);
        }
        QVERIFY2(error.isEmpty(), qPrintable(QString::fromUtf8(piece) + QLatin1String(": ") + error));
        QVERIFY2(results == 1, qPrintable(QString::fromUtf8(piece)));
    }
    // Puts the session back to the server default after each row that changed the setting.
    QCOMPARE(run("RESET standard_conforming_strings"), QString());
}

QTEST_APPLESS_MAIN(SqlServerTest)
#include "tst_sqlserver.moc"
