// The server itself judges our quoting: keywords as column names, and psql
// variable literals under either setting of standard_conforming_strings.
#include "PgTestServer.h"

#include "sql/Keywords.h"
#include "sql/PsqlVariables.h"

#include <QtTest>

#include <libpq-fe.h>

using namespace tellmora::sql;
using tellmora::test::PgTestServer;

class SqlServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void keywordsAsColumnNames();
    void literalsMeanTheValue_data();
    void literalsMeanTheValue();

private:
    PGconn *conn = nullptr;
    QString database;

    // Runs one statement; returns the error text, empty on success.
    QString run(const QByteArray &sql)
    {
        PGresult *res = PQexec(conn, sql.constData());
        const ExecStatusType status = PQresultStatus(res);
        QString error;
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
    const auto words = keywords();
    QVERIFY(!words.empty());
    QStringList failures;
    int quoted = 0;
    for (const QByteArray &word : words) {
        const bool quote = needsQuoting(word);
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
    const QByteArray raw = value.toUtf8();
    const char *params[] = {raw.constData()};

    for (const char *setting : {"on", "off"}) {
        QCOMPARE(run(QByteArray("SET standard_conforming_strings = ") + setting), QString());
        PGresult *res = PQexecParams(conn, sql.constData(), 1, nullptr, params, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
        const QString error = QString::fromUtf8(PQresultErrorMessage(res));
        const QByteArray equal = ok ? QByteArray(PQgetvalue(res, 0, 0)) : QByteArray();
        const QByteArray text = ok ? QByteArray(PQgetvalue(res, 0, 1)) : QByteArray();
        const QByteArray column = ok ? QByteArray(PQfname(res, 1)) : QByteArray();
        PQclear(res);
        QVERIFY2(ok, qPrintable(QString::fromUtf8(sql) + QLatin1String(": ") + error));
        QCOMPARE(equal, QByteArray("t"));
        QCOMPARE(text, raw);
        if (!raw.isEmpty())
            QCOMPARE(column, raw);
    }
}

QTEST_APPLESS_MAIN(SqlServerTest)
#include "tst_sqlserver.moc"
