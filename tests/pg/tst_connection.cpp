#include "pg/Connection.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include "PgTestServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <vector>

using tellmora::pg::Connection;
using tellmora::pg::Result;
using tellmora::pg::RowStore;
using tellmora::test::PgTestServer;

namespace {

// Everything a connection emits, in order.
struct Recorder
{
    QStringList events;
    std::vector<Result> results;
    QStringList notices;

    explicit Recorder(Connection *connection)
    {
        QObject::connect(connection, &Connection::resultReady, [this](const Result &result) {
            results.push_back(result);
            events << (result.isChunk() ? QStringLiteral("chunk:%1").arg(result.rowCount())
                                        : QStringLiteral("result:%1").arg(result.status()));
        });
        QObject::connect(connection, &Connection::stateChanged, [this](Connection::State state) {
            events << QStringLiteral("state:%1").arg(int(state));
        });
        QObject::connect(connection, &Connection::queryFinished,
                         [this] { events << QStringLiteral("finished"); });
        QObject::connect(connection, &Connection::notice,
                         [this](const QString &message) { notices << message; });
    }
    void reset()
    {
        events.clear();
        results.clear();
        notices.clear();
    }
    bool finished() const { return events.contains(QStringLiteral("finished")); }
};

QByteArray silentServerConninfo(const QTcpServer &server, const QByteArray &extra)
{
    return "host=127.0.0.1 port=" + QByteArray::number(server.serverPort())
        + " user=nobody dbname=nothing sslmode=disable " + extra;
}

} // namespace

class ConnectionTest : public QObject
{
    Q_OBJECT

    QString db;
    QByteArray conninfo;

    // Opens a connection and waits until it is Ready.
    bool openReady(Connection &connection)
    {
        connection.open(conninfo);
        if (!QTest::qWaitFor([&] { return connection.state() != Connection::Connecting; }, 15000))
            return false;
        return connection.state() == Connection::Ready;
    }

    // Runs one query text and waits for queryFinished; the recorder holds what came.
    bool run(Connection &connection, Recorder &recorder, const QByteArray &sql, int chunkRows = 0,
             std::optional<QByteArray> copyData = std::nullopt)
    {
        recorder.reset();
        if (!connection.execute(sql, chunkRows, std::move(copyData)))
            return false;
        return QTest::qWaitFor([&] { return recorder.finished(); }, 30000);
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        qunsetenv("PGCONNECT_TIMEOUT");
        const auto &pg = PgTestServer::instance();
        db = pg.createDatabase(QStringLiteral("pgconn"));
        conninfo = pg.conninfo(db);
        QVERIFY(pg.exec(db,
                        "CREATE TABLE items(id int PRIMARY KEY, label text);"
                        "INSERT INTO items SELECT g, CASE WHEN g % 7 = 0 THEN NULL"
                        " WHEN g % 11 = 0 THEN '' ELSE 'item ' || g END"
                        " FROM generate_series(1, 2500) g;"
                        "CREATE TABLE copied(a int, b text);"
                        // The server stops reading for a moment at the first row, so that the
                        // socket fills up and the client has to wait for writability.
                        "CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS"
                        " $$BEGIN IF NEW.a = 1 THEN PERFORM pg_sleep(0.5); END IF; RETURN NEW; END$$;"
                        "CREATE TRIGGER stall BEFORE INSERT ON copied FOR EACH ROW EXECUTE FUNCTION stall();"));
    }

    void cleanupTestCase()
    {
        if (!db.isEmpty())
            PgTestServer::instance().dropDatabase(db);
    }

    // CI runs the suite against two libpq versions: the log shows which one ran,
    // and the library loaded must be the one whose header chose the code path.
    void libpqInUse()
    {
#if defined(LIBPQ_HAS_CHUNK_MODE) && defined(LIBPQ_HAS_ASYNC_CANCEL)
        const char *path = "chunked rows and non-blocking cancel of libpq";
        QVERIFY(PQlibVersion() >= 170000);
#elif !defined(LIBPQ_HAS_CHUNK_MODE) && !defined(LIBPQ_HAS_ASYNC_CANCEL)
        const char *path = "single-row chunks and pool-thread cancel";
#else
        const char *path = "mixed";
        QFAIL("libpq has only one of chunked rows and non-blocking cancel");
#endif
        qInfo("libpq %d loaded; code path: %s", PQlibVersion(), path);
    }

    void lifecycle()
    {
        Connection connection;
        Recorder recorder(&connection);
        QCOMPARE(connection.state(), Connection::Disconnected);
        QVERIFY(!connection.execute("SELECT 1"));
        QVERIFY(!connection.cancel());
        QCOMPARE(connection.transactionStatus(), 4);
        QCOMPARE(connection.serverVersion(), 0);

        connection.open(conninfo);
        QCOMPARE(connection.state(), Connection::Connecting);
        QVERIFY(!connection.execute("SELECT 1"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Ready, 15000);
        QVERIFY(connection.lastError().isEmpty());
        QVERIFY(connection.serverVersion() >= 110000);
        QVERIFY(connection.backendPid() > 0);
        QCOMPARE(connection.transactionStatus(), 0);
        QVERIFY(!connection.cancel());  // nothing is running

        QVERIFY(connection.execute("BEGIN"));
        QCOMPARE(connection.state(), Connection::Busy);
        QVERIFY(!connection.execute("SELECT 1"));  // one text at a time
        QTRY_VERIFY(recorder.finished());
        QCOMPARE(connection.transactionStatus(), 2);

        recorder.reset();
        connection.close();
        QCOMPARE(recorder.events, QStringList{"state:0"});
        QCOMPARE(connection.transactionStatus(), 4);
        QVERIFY(!connection.execute("SELECT 1"));
        recorder.reset();
        connection.close();  // the same state again: no signal
        QVERIFY(recorder.events.isEmpty());
    }

    void signalOrder_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QStringList>("expected");
        const QString tuples = QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK));
        const QString fatal = QStringLiteral("result:%1").arg(int(PGRES_FATAL_ERROR));
        const QString command = QStringLiteral("result:%1").arg(int(PGRES_COMMAND_OK));
        QTest::newRow("two statements")
            << QByteArray("SELECT 1; SELECT 2") << QStringList{tuples, tuples, "state:2", "finished"};
        QTest::newRow("empty query")
            << QByteArray("") << QStringList{QStringLiteral("result:%1").arg(int(PGRES_EMPTY_QUERY)),
                                             "state:2", "finished"};
        QTest::newRow("error stops the script")
            << QByteArray("SET search_path = public; SELECT 1/0; SELECT 3")
            << QStringList{command, fatal, "state:2", "finished"};
    }
    void signalOrder()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QStringList, expected);
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(connection.execute(sql));
        QTRY_VERIFY(recorder.finished());
        QCOMPARE(recorder.events.mid(1), expected);  // after state:3 (Busy)
        QCOMPARE(recorder.events.first(), QStringLiteral("state:3"));
    }

    void errorFields()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "SELECT * FROM no_such_table"));
        QCOMPARE(recorder.results.size(), size_t(1));
        const Result &missing = recorder.results[0];
        QVERIFY(missing.isError());
        QCOMPARE(missing.sqlState(), QByteArray("42P01"));
        QCOMPARE(missing.errorPosition(), 15);
        QVERIFY(missing.errorMessage().startsWith("ERROR:"));
        QVERIFY(!missing.errorMessage().endsWith('\n'));

        QVERIFY(run(connection, recorder, "SELECT 1/0"));
        QCOMPARE(recorder.results.at(0).sqlState(), QByteArray("22012"));
        QCOMPARE(recorder.results.at(0).errorPosition(), 0);
    }

    void chunkedRows()
    {
        const auto &pg = PgTestServer::instance();
        const Oid items = pg.column(db, "SELECT 'items'::regclass::oid").value(0).toUInt();
        QVERIFY(items != 0);

        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "SELECT id, label, id * 2 AS doubled FROM items ORDER BY id", 1000));
        QCOMPARE(recorder.events,
                 (QStringList{"state:3", "chunk:1000", "chunk:1000", "chunk:500",
                              QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK)), "state:2", "finished"}));
        const Result &last = recorder.results.back();
        QCOMPARE(last.rowCount(), 0);
        QCOMPARE(last.commandTag(), QByteArray("SELECT 2500"));

        RowStore store;
        for (const Result &result : recorder.results) {
            QCOMPARE(result.columnCount(), 3);
            QCOMPARE(result.columnName(1), QStringLiteral("label"));
            QCOMPARE(result.columnTable(0), items);
            QCOMPARE(result.columnTableColumn(1), 2);
            QCOMPARE(result.columnTable(2), Oid(0));
            QCOMPARE(result.columnType(1), Oid(25));
            store.append(result);
        }
        QCOMPARE(store.rowCount, 2500);
        QCOMPARE(store.chunkStarts, (std::vector<int>{0, 1000, 2000}));
        QCOMPARE(store.columns[0].table, items);
        for (int row : {0, 6, 10, 999, 1000, 1539, 2499}) {
            const int id = row + 1;
            QCOMPARE(store.value(row, 0), QByteArrayView(QByteArray::number(id)));
            QCOMPARE(store.isNull(row, 1), id % 7 == 0);
            const QByteArray label = id % 7 == 0 || id % 11 == 0 ? QByteArray() : "item " + QByteArray::number(id);
            QCOMPARE(store.value(row, 1), QByteArrayView(label));
            QCOMPARE(store.value(row, 2), QByteArrayView(QByteArray::number(id * 2)));
        }

        // chunkRows 0: one whole result.
        QVERIFY(run(connection, recorder, "SELECT id FROM items", 0));
        QCOMPARE(recorder.results.size(), size_t(1));
        QVERIFY(!recorder.results[0].isChunk());
        QCOMPARE(recorder.results[0].rowCount(), 2500);

        // The chunk setting lasts one query text: the next query gets whole results.
        QVERIFY(run(connection, recorder, "SELECT id FROM items ORDER BY id", 1000));
        QCOMPARE(recorder.results.size(), size_t(4));
        QVERIFY(run(connection, recorder, "SELECT id FROM items"));
        QCOMPARE(recorder.results.size(), size_t(1));

        // Rows without columns, chunked: nothing to show; whatever chunks come
        // (libpq's own chunked mode sends them, single rows cannot carry them),
        // the final result ends the row set with its tag.
        QVERIFY(run(connection, recorder, "SELECT FROM generate_series(1, 5)", 2));
        QCOMPARE(recorder.results.back().commandTag(), QByteArray("SELECT 5"));
        for (size_t i = 0; i + 1 < recorder.results.size(); ++i)
            QVERIFY(recorder.results[i].isChunk() && recorder.results[i].columnCount() == 0);
    }

    void errorAfterSomeRowsComesAfterThem()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "SELECT 1000 / (1000 - g) FROM generate_series(1, 2500) g", 1000));
        const QString error = QStringLiteral("result:%1").arg(int(PGRES_FATAL_ERROR));
#ifdef LIBPQ_HAS_CHUNK_MODE
        // libpq's own chunked mode drops the rows of a chunk it has not handed out.
        QCOMPARE(recorder.events, (QStringList{"state:3", error, "state:2", "finished"}));
#else
        QCOMPARE(recorder.events, (QStringList{"state:3", "chunk:999", error, "state:2", "finished"}));
        QCOMPARE(recorder.results.front().value(998, 0), QByteArray("1000"));
#endif
        QCOMPARE(recorder.results.back().sqlState(), QByteArray("22012"));
        QCOMPARE(connection.state(), Connection::Ready);
    }

    void copyIn()
    {
        const auto &pg = PgTestServer::instance();
        QVERIFY(pg.exec(db, "TRUNCATE copied"));
        QByteArray data;
        const QByteArray filler(60, 'x');
        for (int i = 1; i <= 100000; ++i)
            data += QByteArray::number(i) + '\t' + filler + '\n';
        QVERIFY(data.size() > 6'000'000);

        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN", 0, data));
        QCOMPARE(recorder.results.size(), size_t(2));
        QCOMPARE(recorder.results[0].status(), int(PGRES_COPY_IN));
        QCOMPARE(recorder.results[1].status(), int(PGRES_COMMAND_OK));
        QCOMPARE(recorder.results[1].commandTag(), QByteArray("COPY 100000"));
        QCOMPARE(pg.column(db, "SELECT count(*) || ':' || sum(a) || ':' || sum(length(b)) FROM copied"),
                 QStringList{"100000:5000050000:6000000"});

        // The data serves one COPY: a second one in the same text has none.
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN; COPY copied FROM STDIN", 0,
                    QByteArray("1\tone\n")));
        QCOMPARE(recorder.results.size(), size_t(4));
        QCOMPARE(recorder.results[1].commandTag(), QByteArray("COPY 1"));
        QVERIFY(recorder.results[3].isError());
        QVERIFY(recorder.results[3].errorMessage().contains("No data for COPY FROM STDIN"));

        // Data the server rejects: an ordinary error result, and the connection goes on.
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN", 0, QByteArray("1\tone\nnot a number\tx\n")));
        QCOMPARE(recorder.results.size(), size_t(2));
        QCOMPARE(recorder.results[1].sqlState(), QByteArray("22P02"));
        QCOMPARE(connection.state(), Connection::Ready);
        QVERIFY(run(connection, recorder, "SELECT 1"));
        QVERIFY(!recorder.results.at(0).isError());
    }

    void copyInWithoutData()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN"));
        QCOMPARE(recorder.results.size(), size_t(2));
        QCOMPARE(recorder.results[0].status(), int(PGRES_COPY_IN));
        QVERIFY(recorder.results[1].isError());
        QVERIFY2(recorder.results[1].errorMessage().contains("No data for COPY FROM STDIN"),
                 qPrintable(recorder.results[1].errorMessage()));
        QCOMPARE(connection.state(), Connection::Ready);

        QVERIFY(run(connection, recorder, "SELECT 42"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("42"));
    }

    void copyOutIsDrained()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "COPY (SELECT g, repeat('y', 40) FROM generate_series(1, 50000) g) TO STDOUT; SELECT 7"));
        QCOMPARE(recorder.results.size(), size_t(3));
        QCOMPARE(recorder.results[0].status(), int(PGRES_COPY_OUT));
        QCOMPARE(recorder.results[1].status(), int(PGRES_COMMAND_OK));
        QCOMPARE(recorder.results[1].commandTag(), QByteArray("COPY 50000"));
        QCOMPARE(recorder.results[2].value(0, 0), QByteArray("7"));
        QCOMPARE(connection.state(), Connection::Ready);
    }

    void noticesArriveQueued()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        // The notice and the end of the statement come in one read unless the
        // network splits them, so only the delivery itself is checked here.
        QVERIFY(run(connection, recorder, "DO $$BEGIN RAISE NOTICE 'hello there'; END$$"));
        QTRY_COMPARE(recorder.notices, QStringList{"NOTICE:  hello there"});
    }

    void cancelLongStatement()
    {
        const auto &pg = PgTestServer::instance();
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QSignalSpy cancelFailed(&connection, &Connection::cancelFailed);
        QVERIFY(connection.execute("SELECT pg_sleep(30)"));
        const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = "
            + QByteArray::number(connection.backendPid());
        QTRY_COMPARE_WITH_TIMEOUT(pg.column(db, waiting), QStringList{"1"}, 10000);

        QVERIFY(connection.cancel());
        QVERIFY(!connection.cancel());  // one request at a time
        QTRY_VERIFY_WITH_TIMEOUT(recorder.finished(), 15000);
        QCOMPARE(recorder.results.size(), size_t(1));
        QCOMPARE(recorder.results[0].sqlState(), QByteArray("57014"));
        QCOMPARE(connection.state(), Connection::Ready);
        QCOMPARE(cancelFailed.count(), 0);

        QVERIFY(run(connection, recorder, "SELECT 'after'"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("after"));
    }

    // A cancel request that is still under way when its statement ends must
    // not hit the statement sent next.
    void statementAfterCancelIsNotCancelled()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        for (int round = 0; round < 12; ++round) {
            std::vector<Result> second;
            bool sent = false;
            bool done = false;
            auto onFinished = connect(&connection, &Connection::queryFinished, this, [&] {
                if (sent) {
                    done = true;
                    return;
                }
                sent = true;
                QVERIFY(connection.execute("SELECT pg_sleep(0.3), 'second'"));
            });
            auto onResult = connect(&connection, &Connection::resultReady, this, [&](const Result &result) {
                if (sent)
                    second.push_back(result);
            });
            QVERIFY(connection.execute("SELECT 1"));
            QVERIFY(connection.cancel());
            QTRY_VERIFY_WITH_TIMEOUT(done, 15000);
            disconnect(onFinished);
            disconnect(onResult);
            QCOMPARE(second.size(), size_t(1));
            QVERIFY2(!second[0].isError(), qPrintable(second[0].errorMessage()));
            QCOMPARE(second[0].value(0, 1), QByteArray("second"));
            QCOMPARE(connection.state(), Connection::Ready);
        }
    }

    void cancelSurvivesClose()
    {
        // The request still reaches the server after the connection is closed.
        const auto &pg = PgTestServer::instance();
        auto *connection = new Connection;
        QVERIFY(openReady(*connection));
        const QByteArray pid = QByteArray::number(connection->backendPid());
        QVERIFY(pg.exec(db, "CREATE TABLE IF NOT EXISTS marks(n int)"));
        QVERIFY(connection->execute("SELECT pg_sleep(20); INSERT INTO marks VALUES (1)"));
        const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + pid;
        QTRY_COMPARE_WITH_TIMEOUT(pg.column(db, waiting), QStringList{"1"}, 10000);
        QVERIFY(connection->cancel());
        delete connection;
        // Closing alone would leave the sleep running to its end.
        QTRY_COMPARE_WITH_TIMEOUT(pg.column(db, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid),
                                  QStringList{"0"}, 10000);
        QCOMPARE(pg.column(db, "SELECT count(*) FROM marks"), QStringList{"0"});
    }

    void terminatedWhileIdle()
    {
        const auto &pg = PgTestServer::instance();
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QString errorAtFailure;
        connect(&connection, &Connection::stateChanged, this, [&](Connection::State state) {
            if (state == Connection::Failed)
                errorAtFailure = connection.lastError();
        });
        QVERIFY(pg.exec("postgres", "SELECT pg_terminate_backend(" + QByteArray::number(connection.backendPid()) + ")"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Failed, 10000);
        QVERIFY2(connection.lastError().startsWith("FATAL:") &&
                     connection.lastError().contains("terminating connection due to administrator command"),
                 qPrintable(connection.lastError()));
        QCOMPARE(errorAtFailure, connection.lastError());  // set before the signal
        QCOMPARE(connection.transactionStatus(), 4);
        QCOMPARE(connection.serverVersion(), 0);
        QTRY_VERIFY(recorder.notices.contains(connection.lastError()));
        recorder.reset();
        QVERIFY(!connection.execute("SELECT 1"));
        QVERIFY(!connection.cancel());
        QVERIFY(recorder.events.isEmpty());

        // A failed connection opens again: Disconnected first, then Connecting.
        recorder.reset();
        connection.open(conninfo);
        QCOMPARE(recorder.events.mid(0, 2), (QStringList{"state:0", "state:1"}));
        QVERIFY(connection.lastError().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Ready, 15000);
    }

    void terminatedWhileBusy()
    {
        const auto &pg = PgTestServer::instance();
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(connection.execute("SELECT pg_sleep(30)"));
        const QByteArray pid = QByteArray::number(connection.backendPid());
        QTRY_COMPARE_WITH_TIMEOUT(
            pg.column(db, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + pid),
            QStringList{"1"}, 10000);
        QVERIFY(pg.exec("postgres", "SELECT pg_terminate_backend(" + pid + ")"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Failed, 10000);
        QVERIFY(!recorder.finished());
        QVERIFY(!recorder.results.empty());
        QCOMPARE(recorder.results.front().sqlState(), QByteArray("57P01"));
        QVERIFY(!connection.lastError().isEmpty());
    }

    void listenerEndsTheConnection_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("chunkRows");
        for (const char *action : {"close", "delete", "reopen"}) {
            QTest::newRow(action) << QString::fromLatin1(action) << 0;
            QTest::newRow(QByteArray(action) + " on a chunk") << QString::fromLatin1(action) << 100;
        }
    }
    void listenerEndsTheConnection()
    {
        QFETCH(QString, action);
        QFETCH(int, chunkRows);
        QPointer<Connection> connection = new Connection;
        QVERIFY(openReady(*connection));
        int results = 0;
        int finished = 0;
        connect(connection, &Connection::queryFinished, this, [&] { ++finished; });
        connect(connection, &Connection::resultReady, this, [&](const Result &) {
            ++results;
            if (action == "close")
                connection->close();
            else if (action == "delete")
                delete connection.data();
            else
                connection->open(conninfo);
        });
        QVERIFY(connection->execute("SELECT g FROM generate_series(1, 1000) g; SELECT 2; SELECT 3", chunkRows));
        QTRY_COMPARE(results, 1);
        QTest::qWait(300);
        QCOMPARE(results, 1);
        QCOMPARE(finished, 0);
        if (action == "delete") {
            QVERIFY(connection.isNull());
            return;
        }
        if (action == "close")
            QCOMPARE(connection->state(), Connection::Disconnected);
        else
            QTRY_COMPARE_WITH_TIMEOUT(connection->state(), Connection::Ready, 15000);
        delete connection.data();
    }

    // queryFinished follows the Ready state change while the object exists,
    // whatever a listener of that change did to it.
    void finishedAfterListenerClosesOnReady()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        connect(&connection, &Connection::stateChanged, this, [&](Connection::State state) {
            if (state == Connection::Ready)
                connection.close();
        });
        QVERIFY(connection.execute("SELECT 1"));
        QTRY_VERIFY(recorder.finished());
        QCOMPARE(recorder.events, (QStringList{"state:3", QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK)),
                                               "state:2", "state:0", "finished"}));
        QCOMPARE(connection.state(), Connection::Disconnected);
    }

    void badIndexesNeverReachTheConnection()
    {
        // libpq reports a bad index through the notice hooks of the connection
        // that made the result, and results outlive their connections.
        auto connection = std::make_unique<Connection>();
        QVERIFY(openReady(*connection));
        Recorder recorder(connection.get());
        QVERIFY(run(*connection, recorder, "SELECT 1 AS a; SELECT g FROM generate_series(1, 5) g", 2));
        const std::vector<Result> kept = recorder.results;
        QCOMPARE(kept.size(), size_t(6));  // chunk, end; chunk, chunk, chunk, end
        const auto readBadIndexes = [&] {
            for (const Result &result : kept) {
                QVERIFY(result.columnName(7).isEmpty());
                QVERIFY(result.value(99, 0).isEmpty());
                QVERIFY(result.isNull(0, 4));
                QCOMPARE(result.columnType(-1), Oid(0));
                QCOMPARE(result.columnTableColumn(3), 0);
            }
        };
        readBadIndexes();
        QTest::qWait(50);
        QCOMPARE(recorder.notices, QStringList());

        connection.reset();
        readBadIndexes();
        QCOMPARE(kept[0].value(0, 0), QByteArray("1"));
        QCOMPARE(kept[2].value(1, 0), QByteArray("2"));
    }

    void connectTimeLimit_data()
    {
        QTest::addColumn<QByteArray>("option");
        QTest::addColumn<int>("limit");
        QTest::newRow("five seconds") << QByteArray("connect_timeout=5") << 5000;
        QTest::newRow("zero means none") << QByteArray("connect_timeout=0") << 0;
        QTest::newRow("negative means none") << QByteArray("connect_timeout=-3") << 0;
        QTest::newRow("not a number means none") << QByteArray("connect_timeout=soon") << 0;
        QTest::newRow("absent means thirty") << QByteArray() << 30000;
    }
    void connectTimeLimit()
    {
        QFETCH(QByteArray, option);
        QFETCH(int, limit);
        QTcpServer silent;  // accepts, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Connection connection;
        connection.open(silentServerConninfo(silent, option));
        QCOMPARE(connection.state(), Connection::Connecting);
        const QList<QTimer *> timers = connection.findChildren<QTimer *>();
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers[0]->isActive(), limit > 0);
        if (limit > 0)
            QCOMPARE(timers[0]->interval(), limit);
    }

    void connectTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Connection connection;
        QSignalSpy states(&connection, &Connection::stateChanged);
        connection.open(silentServerConninfo(silent, "connect_timeout=1"));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Failed, 5000);
        QCOMPARE(connection.lastError(), QStringLiteral("Timed out connecting to the server"));
        QCOMPARE(states.count(), 2);  // Connecting, Failed
    }

    void badPassword()
    {
        auto pg = PgTestServer::instance();
        const QString secret = QStringLiteral("wrong-%1-secret").arg(QCoreApplication::applicationPid());
        pg.password = secret;
        Connection connection;
        connection.open(pg.conninfo(db, false));
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Failed, 15000);
        QVERIFY2(connection.lastError().contains("password authentication failed"),
                 qPrintable(connection.lastError()));
        QVERIFY(!connection.lastError().contains(secret));
        QVERIFY(!connection.lastError().endsWith('\n'));
    }

    void unreachableServerFails()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();  // nothing listens there now
        Connection connection;
        connection.open("host=127.0.0.1 port=" + QByteArray::number(port) + " user=x dbname=x connect_timeout=5");
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), Connection::Failed, 10000);
        QVERIFY2(connection.lastError().contains("refused"), qPrintable(connection.lastError()));
    }
};

QTEST_GUILESS_MAIN(ConnectionTest)
#include "tst_connection.moc"
