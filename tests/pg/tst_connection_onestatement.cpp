// Texts that must be one statement go out so that the server itself refuses a
// second, and the settings the server reports can be read back.
#include "pg/Connection.h"
#include "pg/Result.h"

#include "PgTestServer.h"
#include "Wait.h"

#include <QtTest>

#include <vector>

using tellmora::pg::Connection;
using tellmora::pg::Result;
using tellmora::test::PgTestServer;
using tellmora::test::waitUntil;

// Each test opens its own Connection to the database made in initTestCase, whose table side holds
// two rows, so count() reading "2" shows that no DELETE sent by a test ever ran.
class ConnectionOneStatementTest : public QObject
{
    Q_OBJECT

    QString db;

    bool openReady(Connection &connection)
    {
        connection.open(PgTestServer::instance().conninfo(db, false));
        // Fails both when the wait for the state to leave Connecting times out and when connecting
        // ends in a state other than Ready.
        return waitUntil([&] { return connection.state() != Connection::Connecting; })
            && connection.state() == Connection::Ready;
    }

    // Sends the text one way or the other and gathers its results.
    std::vector<Result> run(Connection &connection, const QByteArray &sql, bool oneStatement)
    {
        std::vector<Result> results;
        bool finished = false;
        // The slots below capture locals by reference, so they are tied to this local object, and
        // its destruction disconnects them before run returns.
        QObject context;
        connect(&connection, &Connection::resultReady, &context,
                [&](const Result &result) { results.push_back(result); });
        connect(&connection, &Connection::queryFinished, &context, [&] { finished = true; });
        const bool sent = oneStatement ? connection.executeOneStatement(sql) : connection.execute(sql);
        // A text that was not sent or never finished yields no results, so the callers' size
        // checks fail instead of passing on a partial set.
        if (!sent || !waitUntil([&] { return finished; }))
            results.clear();
        return results;
    }

    QString count() const
    {
        // Read through the test server's helper rather than the connection under test, so the
        // count holds even if that connection is left mid-query.
        return PgTestServer::instance().column(db, "SELECT count(*) FROM side").value(0);
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        const auto &pg = PgTestServer::instance();
        db = pg.createDatabase(QStringLiteral("pgone"));
        // Two rows, which count() is compared against after each test.
        QVERIFY(pg.exec(db, "CREATE TABLE side (x int); INSERT INTO side VALUES (1), (2);"
                            "GRANT ALL ON side TO " + pg.user.toUtf8()));
    }

    void cleanupTestCase()
    {
        // db stays empty when initTestCase stopped before creating the database, and then there is
        // nothing to drop.
        if (!db.isEmpty())
            PgTestServer::instance().dropDatabase(db);
    }

    void secondStatementIsRefused()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        std::vector<Result> results = run(connection, "SELECT 42 AS answer", true);
        QCOMPARE(results.size(), size_t(1));
        QCOMPARE(results[0].value(0, 0), QByteArray("42"));

        // Whatever made the text hold two statements, nothing of it runs.
        results = run(connection, "SELECT 1; DELETE FROM side", true);
        QCOMPARE(results.size(), size_t(1));
        // 42601 is the SQLSTATE for a syntax error: the server refuses the whole text, so the
        // SELECT yields no rows and only this error comes back.
        QCOMPARE(results[0].sqlState(), QByteArray("42601"));
        QCOMPARE(count(), QStringLiteral("2"));

        // The ordinary way still takes several.
        results = run(connection, "SELECT 1; SELECT 2", false);
        QCOMPARE(results.size(), size_t(2));
    }

    // A text held back while a cancel request is under way goes out the same
    // way once the request has completed; the next text goes out as it was asked.
    void heldBackTextKeepsItsWay()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        // Repeated because the next text is held back only when it is sent while the cancel
        // request is still under way, and that depends on timing.
        for (int round = 0; round < 12; ++round) {
            std::vector<Result> refused;
            std::vector<Result> plain;
            int stage = 0;
            QObject context;
            connect(&connection, &Connection::resultReady, &context, [&](const Result &result) {
                if (stage == 1)
                    refused.push_back(result);
                else if (stage == 2)
                    plain.push_back(result);
            });
            // The first finish (of the cancelled SELECT 1) sends the one-statement text, the
            // second sends the plain one, and the third ends the round, so each text goes out from
            // inside this slot.
            connect(&connection, &Connection::queryFinished, &context, [&] {
                ++stage;
                if (stage == 1)
                    QVERIFY(connection.executeOneStatement("SELECT 1; DELETE FROM side"));
                else if (stage == 2)
                    QVERIFY(connection.execute("SELECT 1; SELECT 2"));
            });
            QVERIFY(connection.execute("SELECT 1"));
            QVERIFY(connection.cancel());
            QVERIFY(waitUntil([&] { return stage == 3; }));
            QCOMPARE(refused.size(), size_t(1));
            QCOMPARE(refused[0].sqlState(), QByteArray("42601"));
            QCOMPARE(plain.size(), size_t(2));
            // A second result that is not an error shows the plain text was not sent the
            // one-statement way.
            QVERIFY(!plain[1].isError());
        }
        QCOMPARE(count(), QStringLiteral("2"));
    }

    void reportedSettingsFollowChanges()
    {
        Connection connection;
        // Before open nothing has been reported, so any name reads as empty.
        QCOMPARE(connection.parameterStatus("standard_conforming_strings"), QByteArray());
        QVERIFY(openReady(connection));
        QCOMPARE(connection.parameterStatus("standard_conforming_strings"), QByteArray("on"));
        QCOMPARE(run(connection, "SET standard_conforming_strings = off", false).size(), size_t(1));
        QCOMPARE(connection.parameterStatus("standard_conforming_strings"), QByteArray("off"));
        // The change made through set_config, not SET, is reported back too.
        QCOMPARE(run(connection, "SELECT set_config('standard_conforming_strings', 'on', false)", true).size(),
                 size_t(1));
        QCOMPARE(connection.parameterStatus("standard_conforming_strings"), QByteArray("on"));
        QCOMPARE(connection.parameterStatus("no_such_setting"), QByteArray());
    }
};

QTEST_GUILESS_MAIN(ConnectionOneStatementTest)
#include "tst_connection_onestatement.moc"
