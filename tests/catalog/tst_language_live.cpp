// Identifier quoting and analysis tool tips judged by the real server.
#include "PgTestServer.h"

#include "catalog/Snapshot.h"
#include "catalog/language/Semantic.h"
#include "catalog/names/Names.h"
#include "pg/Result.h"
#include "sql/Keywords.h"
#include "sql/ScanKeywords.h"

#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using test::PgTestServer;

namespace {

// Closes the connection with PQfinish when the owning Conn goes out of scope.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Frees a result with PQclear when the owning Res goes out of scope, so every early return in
// scalar still releases it.
struct ResultDeleter
{
    void operator()(PGresult *result) const { PQclear(result); }
};
using Res = std::unique_ptr<PGresult, ResultDeleter>;

// Warns without stopping and still returns the connection, so the caller's own PQstatus check
// reports the failure.
Conn openConn(const QString &database)
{
    Conn conn(PQconnectdb(PgTestServer::instance().conninfo(database).constData()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        qWarning("connect failed: %s", PQerrorMessage(conn.get()));
    return conn;
}

// The single value of the last statement of sql, or the error text after "!".
QString scalar(PGconn *conn, const QString &sql)
{
    // PQexec with several statements returns the result of the last one only, so "BEGIN; ...;
    // SELECT ..." yields the SELECT's row; on error, the message is read from the connection.
    Res result(PQexec(conn, sql.toUtf8().constData()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        return QLatin1Char('!') + QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    // Anything but exactly one row of one column gives "!shape", which no expected answer can
    // equal.
    if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 1)
        return QStringLiteral("!shape");
    return QString::fromUtf8(PQgetvalue(result.get(), 0, 0));
}

} // namespace

class TestLanguageLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    // Every keyword of the parser's list works as a column name once quoted.
    void everyKeywordAsColumn()
    {
        // Every name runs in its own transaction that is rolled back, so the temporary table kw is
        // made afresh each time.
        const Conn conn = openConn(QStringLiteral("postgres"));
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        const std::vector<QByteArray> words = sql::keywords();
        // Checks that the list matches the parser's keyword table in count, so no keyword is left
        // untested.
        QCOMPARE(int(words.size()), ScanKeywords.num_keywords);
        QStringList names;
        for (const QByteArray &word : words)
            names << QString::fromLatin1(word);
        // Names whose case, bytes or first character need quotes.
        names << QStringLiteral("MiXed") << QStringLiteral("a\"b") << QStringLiteral("1abc")
              << QStringLiteral("a b") << QString::fromUtf8("\xc3\xa4rger") << QStringLiteral("a$1");
        for (const QString &name : names) {
            // The quoted name is used in CREATE, INSERT, UPDATE and SELECT; the answer must read
            // "2|" plus the name, for example "2|MiXed": the value 1 raised by the UPDATE, then
            // the name as pg_attribute stores it.
            const QString q = catalog::scope::quoted(name);
            const QString sql = QStringLiteral("BEGIN; CREATE TEMP TABLE kw (%1 int); INSERT INTO kw (%1) VALUES (1); "
                                               "UPDATE kw SET %1 = kw.%1 + 1; "
                                               "SELECT %1 || '|' || (SELECT attname FROM pg_attribute "
                                               "WHERE attrelid = 'kw'::regclass AND attnum = 1) FROM kw")
                                    .arg(q);
            const QString answer = scalar(conn.get(), sql);
            // Sent after every name, failed or not, so the next name never starts inside an
            // aborted transaction.
            Res rollback(PQexec(conn.get(), "ROLLBACK"));
            QCOMPARE(answer, QStringLiteral("2|") + name);
        }
    }

    // Tool tips carry the server's own type and signature texts.
    void tooltipsFromLoadedSnapshot()
    {
        const PgTestServer &server = PgTestServer::instance();
        const QString database = server.createDatabase(QStringLiteral("language"));
        QString error;
        // The search_path set on the database takes effect for sessions started after it, so the
        // connection opened next resolves ledger, recent and total through acct.
        QVERIFY2(server.exec(database,
                             "CREATE SCHEMA acct;"
                             "CREATE TABLE acct.ledger (id bigint PRIMARY KEY, amount numeric(12,2), "
                             "  noted timestamp(3) with time zone, tags varchar(20)[]);"
                             "CREATE VIEW acct.recent AS SELECT id FROM acct.ledger;"
                             "CREATE FUNCTION acct.total(n integer, label text DEFAULT 'x') RETURNS numeric "
                             "  LANGUAGE sql AS 'SELECT 1::numeric';"
                             "ALTER DATABASE " + catalog::scope::quoted(database).toUtf8()
                                 + " SET search_path = acct, public;",
                             &error),
                 qPrintable(error));
        const Conn conn = openConn(database);
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        std::vector<pg::Result> results;
        QVERIFY(PQsendQuery(conn.get(), catalog::snapshotQuery().constData()));
        while (PGresult *result = PQgetResult(conn.get()))
            results.emplace_back(result);
        const auto snapshot = catalog::parseSnapshot(results, PQserverVersion(conn.get()));
        QVERIFY(snapshot);

        // Mixes columns with type modifiers, calls with and without a schema, an unknown column, a
        // table and a view, so every kind of tool tip is checked.
        const QByteArray script = "SELECT l.amount, l.noted, l.tags, total(1), acct.total(2, 'y'), l.nope "
                                  "FROM ledger l JOIN recent r ON r.id = l.id";
        QStringList got;
        for (const catalog::SemanticSpan &span : catalog::analyzeScript(script, snapshot.get(), 0, -1))
            got << QString::fromUtf8(script.mid(span.start, span.length)) + QLatin1String(": ") + span.text;
        // Type and signature texts are the server's own, such as character varying(20)[]; the
        // DEFAULT of label is not shown in the signature.
        const QStringList expected{
            QString::fromUtf8("amount: numeric(12,2) \u00b7 ledger.amount"),
            QString::fromUtf8("noted: timestamp(3) with time zone \u00b7 ledger.noted"),
            QString::fromUtf8("tags: character varying(20)[] \u00b7 ledger.tags"),
            QString::fromUtf8("total: acct.total(n integer, label text) \u2192 numeric"),
            QString::fromUtf8("total: acct.total(n integer, label text) \u2192 numeric"),
            QStringLiteral("nope: acct.ledger has no column nope"),
            QStringLiteral("ledger: table acct.ledger, 4 columns"),
            QStringLiteral("recent: view acct.recent, 1 columns"),
            QString::fromUtf8("id: bigint \u00b7 recent.id"),
            QString::fromUtf8("id: bigint \u00b7 ledger.id"),
        };
        QCOMPARE(got, expected);
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        // The connection must be closed before dropDatabase, since the server will not drop a
        // database with an open session; conn is const, hence the cast.
        const_cast<Conn &>(conn).reset();
        server.dropDatabase(database);
    }
};

QTEST_GUILESS_MAIN(TestLanguageLive)
#include "tst_language_live.moc"
