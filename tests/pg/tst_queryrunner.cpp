#include "OutcomeText.h"
#include "PgTestServer.h"
#include "Wait.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

using tellmora::pg::Connection;
using tellmora::pg::QueryOutcome;
using tellmora::pg::QueryRunner;
using tellmora::test::PgTestServer;
using tellmora::test::firstCell;

namespace {

// A conninfo that is refused at once: a port that was free a moment ago.
QByteArray refusedConninfo()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return "host=127.0.0.1 port=" + QByteArray::number(port) + " connect_timeout=5";
}

} // namespace

class QueryRunnerTest : public QObject
{
    Q_OBJECT

private:
    QString m_db;

    // A connection that is Ready, owned by the caller.
    std::unique_ptr<Connection> readyConnection()
    {
        auto connection = std::make_unique<Connection>(nullptr);
        connection->open(PgTestServer::instance().conninfo(m_db));
        if (!tellmora::test::waitUntil([&] { return connection->state() != Connection::State::Connecting; })
            || connection->state() != Connection::State::Ready)
            qWarning("connect failed: %s", qPrintable(connection->lastError()));
        return connection;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        m_db = PgTestServer::instance().createDatabase(QStringLiteral("runner"));
        QVERIFY(!m_db.isEmpty());
        QVERIFY(PgTestServer::instance().exec(m_db, "CREATE TABLE marks(n int)"));
    }

    void cleanupTestCase()
    {
        if (!m_db.isEmpty())
            PgTestServer::instance().dropDatabase(m_db);
    }

    // Jobs given while connecting wait, then run in queue order, each callback
    // after its own query; a job queued from a callback on an empty queue
    // starts inside that callback, else it waits behind the older jobs.
    void jobsRunInOrder()
    {
        Connection connection(nullptr);
        QueryRunner runner(&connection);
        QObject context;
        QStringList log;
        bool startedInCallback = false;

        connection.open(PgTestServer::instance().conninfo(m_db));
        QCOMPARE(connection.state(), Connection::State::Connecting);

        runner.run("SELECT 1", &context, [&](const QueryOutcome &o) {
            log << firstCell(o);
            // Two jobs still wait: this one goes behind them.
            runner.run("SELECT 4", &context, [&](const QueryOutcome &o) {
                log << firstCell(o);
                // The queue is empty now: this one is sent at once.
                runner.run("SELECT 5", &context,
                           [&](const QueryOutcome &o) { log << firstCell(o); });
                startedInCallback = connection.state() == Connection::State::Busy;
            });
        });
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { log << firstCell(o); });
        runner.run("SELECT 3", &context, [&](const QueryOutcome &o) { log << firstCell(o); });
        QVERIFY(log.isEmpty());

        WAIT_COMPARE(log.size(), 5);
        QCOMPARE(log, (QStringList{"1", "2", "3", "4", "5"}));
        QVERIFY(startedInCallback);
        QCOMPARE(connection.state(), Connection::State::Ready);
    }

    // A script of three statements whose second fails: two results, the error
    // taken from the error result, and the third statement never runs.
    void scriptStopsAtFirstError()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        QObject context;
        std::optional<QueryOutcome> outcome;
        runner.run("INSERT INTO marks VALUES (1); SELECT 1/0; INSERT INTO marks VALUES (3)",
                   &context, [&](const QueryOutcome &o) { outcome = o; });
        WAIT_VERIFY(outcome.has_value());
        QCOMPARE(outcome->results.size(), size_t(2));
        QVERIFY(!outcome->results[0].isError());
        QVERIFY(outcome->results[1].isError());
        QCOMPARE(outcome->sqlState, QByteArray("22012"));
        QCOMPARE(outcome->error, outcome->results[1].errorMessage());
        QVERIFY2(outcome->error.contains("division by zero"), qPrintable(outcome->error));

        // Successful job: empty error and SQLSTATE.
        std::optional<QueryOutcome> count;
        runner.run("SELECT count(*) FROM marks WHERE n = 3", &context,
                   [&](const QueryOutcome &o) { count = o; });
        WAIT_VERIFY(count.has_value());
        QVERIFY(count->error.isEmpty());
        QVERIFY(count->sqlState.isEmpty());
        QCOMPARE(firstCell(*count), QStringLiteral("0"));
    }

    // A text with a NUL byte fails alone, with the reason; the queue goes on
    // and the connection stays usable.
    void nulByteFailsOnlyItsJob()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        QObject context;
        QStringList log;
        const auto record = [&](const QueryOutcome &o) { log << firstCell(o); };
        runner.run("SELECT 'one'", &context, record);
        runner.run(QByteArray("SELECT 'two'\0; DROP TABLE marks", 31), &context, record);
        runner.run("SELECT 'three' FROM (SELECT count(*) FROM marks) c", &context, record);  // marks is still there
        WAIT_COMPARE(log.size(), 3);
        QCOMPARE(log, (QStringList{"one", "error: The query text contains a NUL byte (at character 13); nothing was sent",
                                   "three"}));
        QCOMPARE(connection->state(), Connection::State::Ready);
    }

    // A context deleted while its query runs gets nothing; the next job runs.
    // A job with a null context runs but is never answered.
    void deadContextIsNotCalled()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        auto doomed = std::make_unique<QObject>();
        QObject context;
        int doomedCalls = 0;
        int nullCalls = 0;
        std::optional<QueryOutcome> after;

        runner.run("SELECT pg_sleep(0.2)", doomed.get(), [&](const QueryOutcome &) { ++doomedCalls; });
        runner.run("INSERT INTO marks VALUES (42)", nullptr, [&](const QueryOutcome &) { ++nullCalls; });
        runner.run("SELECT count(*) FROM marks WHERE n = 42", &context,
                   [&](const QueryOutcome &o) { after = o; });
        QCOMPARE(connection->state(), Connection::State::Busy);
        doomed.reset();

        WAIT_VERIFY(after.has_value());
        QCOMPARE(firstCell(*after), QStringLiteral("1"));
        QCOMPARE(doomedCalls, 0);
        QCOMPARE(nullCalls, 0);
    }

    // The contexts of a running and a waiting job go (a page closed while its
    // query runs): the running query is cancelled, the waiting one never
    // sent, and the next job's outcome follows at once, not after the
    // abandoned query's end.
    void abandonedJobsLeaveTheConnection()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        auto running = std::make_unique<QObject>();
        auto waiting = std::make_unique<QObject>();
        QObject context;
        int abandonedCalls = 0;
        std::optional<QueryOutcome> after;
        runner.run("SELECT pg_sleep(600)", running.get(), [&](const QueryOutcome &) { ++abandonedCalls; });
        runner.run("INSERT INTO marks VALUES (7)", waiting.get(), [&](const QueryOutcome &) { ++abandonedCalls; });
        runner.run("SELECT count(*) FROM marks WHERE n = 7", &context, [&](const QueryOutcome &o) { after = o; });
        QCOMPARE(connection->state(), Connection::State::Busy);
        running.reset();
        waiting.reset();

        WAIT_VERIFY(after.has_value());
        QVERIFY2(after->error.isEmpty(), qPrintable(after->error));
        QCOMPARE(firstCell(*after), QStringLiteral("0"));
        QCOMPARE(abandonedCalls, 0);
        QCOMPARE(connection->state(), Connection::State::Ready);
    }

    // Closing with one running and two waiting jobs answers all three with
    // "Disconnected" inside close(), running job first, each once; a job
    // queued from those callbacks survives and runs after a reopen.
    void closeFailsQueuedJobs()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        QObject context;
        QStringList log;
        QStringList late;

        runner.run("SELECT pg_sleep(5)", &context, [&](const QueryOutcome &o) {
            log << QStringLiteral("1 ") + o.error;
            QVERIFY(o.results.empty());
            QVERIFY(o.sqlState.isEmpty());
            runner.run("SELECT 'late'", &context, [&](const QueryOutcome &o) { late << firstCell(o); });
        });
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { log << QStringLiteral("2 ") + o.error; });
        runner.run("SELECT 3", &context, [&](const QueryOutcome &o) { log << QStringLiteral("3 ") + o.error; });
        QCOMPARE(connection->state(), Connection::State::Busy);

        connection->close();
        QCOMPARE(log, (QStringList{"1 Disconnected", "2 Disconnected", "3 Disconnected"}));
        QVERIFY(late.isEmpty());

        connection->open(PgTestServer::instance().conninfo(m_db));
        WAIT_COMPARE(late, QStringList{"late"});
        QCOMPARE(log.size(), 3);
    }

    // A connect failure answers the waiting jobs with the connection's text,
    // inside the state change; later jobs on the failed connection are
    // answered after run() returns, with that text and no SQLSTATE.
    void failedConnectionFailsJobs()
    {
        Connection connection(nullptr);
        QueryRunner runner(&connection);
        QObject context;
        QStringList log;

        connection.open(refusedConninfo());
        runner.run("SELECT 1", &context, [&](const QueryOutcome &o) { log << o.error; });
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { log << o.error; });
        WAIT_COMPARE(connection.state(), Connection::State::Failed);
        const QString text = connection.lastError();
        QVERIFY(!text.isEmpty());
        QCOMPARE(log, (QStringList{text, text}));

        std::optional<QueryOutcome> later;
        runner.run("SELECT 3", &context, [&](const QueryOutcome &o) { later = o; });
        QVERIFY(!later.has_value());
        WAIT_VERIFY(later.has_value());
        QCOMPARE(later->error, text);
        QVERIFY(later->sqlState.isEmpty());
        QVERIFY(later->results.empty());
    }

    // The deferred failure of a job given to a failed connection must not
    // hit jobs of the same runner after the connection was reopened.
    void reopenBeforeDeferredFailure()
    {
        Connection connection(nullptr);
        QueryRunner runner(&connection);
        QObject context;
        connection.open(refusedConninfo());
        WAIT_COMPARE(connection.state(), Connection::State::Failed);

        QStringList log;
        runner.run("SELECT 1", &context, [&](const QueryOutcome &o) { log << firstCell(o); });
        // Reopening passes through Disconnected, which answers the first job.
        connection.open(PgTestServer::instance().conninfo(m_db));
        QCOMPARE(log, QStringList{"error: Disconnected"});
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { log << firstCell(o); });
        WAIT_COMPARE(log.size(), 2);
        QCOMPARE(log.at(1), QStringLiteral("2"));
    }

    // A connection object that is gone: "Not connected", after run() returns.
    void vanishedConnection()
    {
        auto connection = std::make_unique<Connection>(nullptr);
        QueryRunner runner(connection.get());
        connection.reset();
        QVERIFY(runner.connection.isNull());
        QObject context;
        std::optional<QueryOutcome> outcome;
        runner.run("SELECT 1", &context, [&](const QueryOutcome &o) { outcome = o; });
        QVERIFY(!outcome.has_value());
        WAIT_VERIFY(outcome.has_value());
        QCOMPARE(outcome->error, QStringLiteral("Not connected"));
    }

    // The server ending the backend while a job runs and another waits: both
    // are answered once with failure texts, and the connection is Failed.
    void backendTerminated()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        QObject context;
        QStringList errors;
        const int pid = connection->backendPid();
        QVERIFY(pid > 0);

        runner.run("SELECT pg_sleep(30)", &context, [&](const QueryOutcome &o) { errors << o.error; });
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { errors << o.error; });
        QVERIFY(PgTestServer::instance().exec(
            "postgres", "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));

        WAIT_COMPARE(connection->state(), Connection::State::Failed);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).contains("terminating connection"), qPrintable(errors.at(0)));
        QCOMPARE(errors.at(1), connection->lastError());
        QVERIFY(!errors.at(1).isEmpty());
        tellmora::test::drainPosted();
        QCOMPARE(errors.size(), 2);
    }

    // Listeners that delete the runner or the connection from a callback.
    void callbacksDeleteThings_data()
    {
        QTest::addColumn<QString>("victim");
        QTest::addColumn<bool>("viaClose");
        QTest::newRow("runner after query") << "runner" << false;
        QTest::newRow("runner while failing") << "runner" << true;
        QTest::newRow("connection after query") << "connection" << false;
        QTest::newRow("connection while failing") << "connection" << true;
    }

    void callbacksDeleteThings()
    {
        QFETCH(QString, victim);
        QFETCH(bool, viaClose);

        auto connection = readyConnection();
        auto runner = std::make_unique<QueryRunner>(connection.get());
        QObject context;
        int first = 0;
        QStringList rest;

        runner->run("SELECT 1", &context, [&](const QueryOutcome &) {
            ++first;
            if (victim == QLatin1String("runner"))
                runner.reset();
            else
                connection.reset();
        });
        runner->run("SELECT 2", &context, [&](const QueryOutcome &o) { rest << o.error; });
        runner->run("SELECT 3", &context, [&](const QueryOutcome &o) { rest << o.error; });

        if (viaClose)
            connection->close();
        WAIT_COMPARE(first, 1);
        // Anything the runner would still do starts in a queued pass, and a statement it
        // sent would leave the connection busy.
        tellmora::test::drainPosted();
        if (connection)
            QVERIFY(connection->state() != Connection::State::Busy);

        if (victim == QLatin1String("runner")) {
            QVERIFY(!runner);
            // Jobs already collected for failing are still answered; queued
            // ones of a deleted runner are dropped.
            const QStringList expected = viaClose ? QStringList{"Disconnected", "Disconnected"}
                                                  : QStringList{};
            QCOMPARE(rest, expected);
        } else {
            QVERIFY(!connection);
            QVERIFY(runner->connection.isNull());
            if (viaClose) {
                QCOMPARE(rest, (QStringList{"Disconnected", "Disconnected"}));
            } else {
                // The others wait on a vanished connection; the next run fails all.
                QVERIFY(rest.isEmpty());
                runner->run("SELECT 4", &context, [&](const QueryOutcome &o) { rest << o.error; });
                WAIT_COMPARE(rest, (QStringList{"Not connected", "Not connected", "Not connected"}));
            }
        }
    }

    // A callback that closes the connection: the jobs behind it are answered
    // "Disconnected" at once and nothing else starts.
    void callbackClosesConnection()
    {
        auto connection = readyConnection();
        QueryRunner runner(connection.get());
        QObject context;
        QStringList log;
        runner.run("SELECT 1", &context, [&](const QueryOutcome &o) {
            log << firstCell(o);
            connection->close();
            log << QStringLiteral("closed");
        });
        runner.run("SELECT 2", &context, [&](const QueryOutcome &o) { log << firstCell(o); });
        WAIT_COMPARE(log.size(), 3);
        QCOMPARE(log, (QStringList{"1", "error: Disconnected", "closed"}));
        QCOMPARE(connection->state(), Connection::State::Disconnected);
    }
};

QTEST_GUILESS_MAIN(QueryRunnerTest)
#include "tst_queryrunner.moc"
