/*
 * Exercises a libpq-backed Connection against a live PostgreSQL server: opening, running query
 * texts, chunked and sliced results, COPY in and out, cancel requests, the forced UTF-8 client
 * encoding, and failure reporting. Recorder turns each signal into a short string such as
 * "state:3", "chunk:1000", "result:2" or "finished", and most tests compare that list with the
 * order they expect. initTestCase creates one shared database with the items and copied tables,
 * which later tests read or truncate. The openReady and run helpers spin the event loop until a
 * state or queryFinished arrives. main doubles as a child process when a marker variable is set,
 * so that one test can check that the program exits while a cancel request is stuck.
 */
#include "Wait.h"
#include "pg/Connection.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include "PgTestServer.h"
#include "TcpProxy.h"

#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QThreadPool>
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
    // Every signal in emission order. A chunk is written as "chunk:" plus its row count, any other
    // result as "result:" plus its libpq status, so PGRES_TUPLES_OK gives "result:2". States and
    // the end of a query text are written as "state:N" and "finished".
    QStringList events;
    // Copies of every result, chunks included, in the order they came. Tests index into it after
    // run() has reset it, so index 0 is the first result of the current text. These copies stay
    // readable after the connection is gone.
    std::vector<Result> results;
    // Notices are kept apart from events because they arrive queued, so their timing relative to
    // the other signals is not fixed; mixing them in would make the event lists unstable.
    QStringList notices;

    // Only signals emitted after construction are seen. Most tests build the Recorder after
    // openReady, which is why their event lists start at "state:3" (Busy) instead of Connecting
    // and Ready.
    explicit Recorder(Connection *connection)
    {
        QObject::connect(connection, &Connection::resultReady, [this](const Result &result) {
            results.push_back(result);
            // isChunk separates partial row sets from the result that ends a statement. A 1000-row
            // chunk records its size ("chunk:1000"), while an ending result records its status,
            // whose own row count may be 0.
            events << (result.isChunk() ? QStringLiteral("chunk:%1").arg(result.rowCount())
                                        : QStringLiteral("result:%1").arg(result.status()));
        });
        QObject::connect(connection, &Connection::stateChanged, [this](Connection::State state) {
            // The state is recorded as its integer. In the tests 0 is Disconnected, 1 Connecting,
            // 2 Ready and 3 Busy, so expected lists can be written as plain strings.
            events << QStringLiteral("state:%1").arg(int(state));
        });
        QObject::connect(connection, &Connection::queryFinished,
                         [this] { events << QStringLiteral("finished"); });
        QObject::connect(connection, &Connection::notice,
                         [this](const QString &message) { notices << message; });
    }
    // Clears all three lists, so that each query text is judged on its own events and result
    // indices restart at zero.
    void reset()
    {
        events.clear();
        results.clear();
        notices.clear();
    }
    // Counts as finished once any "finished" entry is present. The cancelFailure test counts the
    // entries instead, because it sends two texts without a reset.
    bool finished() const { return events.contains(QStringLiteral("finished")); }
};

// Conninfo for a QTcpServer that accepts the socket but never replies, so libpq stays in its
// connect phase. sslmode=disable keeps libpq from waiting on an SSL negotiation first. The extra
// options go last, and an empty extra leaves the defaults, such as the thirty-second limit checked
// later.
QByteArray silentServerConninfo(const QTcpServer &server, const QByteArray &extra)
{
    return "host=127.0.0.1 port=" + QByteArray::number(server.serverPort())
        + " user=nobody dbname=nothing sslmode=disable " + extra;
}

using tellmora::test::Proxy;

// The parent puts its proxy's port in this variable. main switches to stuckCancelChild as soon as
// the variable is set.
constexpr char stuckCancelPort[] = "TELLMORA_STUCK_CANCEL_PORT";
// Tags the child's backend in pg_stat_activity, so the parent can terminate it afterwards: once
// the child exits, the cancel never arrives and the backend would keep sleeping.
constexpr char stuckCancelApplication[] = "tellmora_stuck_cancel";

// Run as a child process: a cancel request through a proxy that never answers
// it, then the program ends at once. Exiting must not wait for the request.
int stuckCancelChild(int argc, char **argv)
{
    // The child needs its own application object, since Connection does its work through the event
    // loop that waitUntil spins.
    QCoreApplication app(argc, argv);
    const auto &pg = PgTestServer::instance();
    const QByteArray port = qgetenv(stuckCancelPort);
    auto *connection = new Connection;
    // The port is appended after the test server's conninfo so that the connection goes through
    // the parent's proxy. The long connect_timeout keeps a slow proxy from failing the connect
    // before the cancel can be tried.
    connection->open(pg.conninfo(QStringLiteral("postgres")) + " port=" + port
                     + " connect_timeout=600 application_name=" + stuckCancelApplication);
    // Each failing step returns its own code, from 2 to 5, so a nonzero exit code seen by the
    // parent tells which step broke. Only a clean run returns 0.
    if (!tellmora::test::waitUntil([&] { return connection->state() != Connection::Connecting; })
        || connection->state() != Connection::Ready
        || !connection->execute("SELECT pg_sleep(60)"))
        return 2;
    // The cancel must meet a running statement, so the child first polls another session until the
    // backend shows as active.
    const QByteArray active = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = "
        + QByteArray::number(connection->backendPid());
    if (!tellmora::test::waitForExternal(
            [&] { return pg.column(QStringLiteral("postgres"), active) == QStringList{"1"}; }))
        return 3;
    if (!connection->cancel())
        return 4;
    // The parent reads this line to learn that the cancel has been sent. fflush is needed because
    // stdout is a pipe here and would otherwise stay buffered until exit.
    printf("cancel under way\n");
    fflush(stdout);
    // The parent answers once its proxy holds the request.
    QFile input;
    // Blocks until the parent writes "end", which it does only after its proxy has taken the
    // cancel connection, so the request is certainly stuck when the connection is ended.
    if (!input.open(stdin, QIODevice::ReadOnly) || input.readLine().trimmed() != "end")
        return 5;
    // The parent passes its data row's ending as argv[1]. "close" closes explicitly, and any other
    // argument deletes the connection.
    if (argc > 1 && qstrcmp(argv[1], "close") == 0)
        connection->close();
    else
        delete connection;  // leaves the request to finish on its own
    // Returning here destroys the application and ends the process. The parent asserts a normal
    // exit with code 0 while the cancel request is still unanswered.
    return 0;
}

} // namespace

// The tests share the database created in initTestCase. Each test makes its own Connection, so one
// test's state never leaks into another.
class ConnectionTest : public QObject
{
    Q_OBJECT

    QString db;
    // libpq conninfo for the shared test database, built once in initTestCase and used by
    // openReady and by reopen actions.
    QByteArray conninfo;

    // Opens a connection and waits until it is Ready.
    bool openReady(Connection &connection)
    {
        // open() does not block; the connection stays Connecting until the event loop has worked.
        // False is returned both when waiting times out and when the connection ends Failed.
        connection.open(conninfo);
        if (!tellmora::test::waitUntil([&] { return connection.state() != Connection::Connecting; }))
            return false;
        return connection.state() == Connection::Ready;
    }

    // Runs one query text and waits for queryFinished; the recorder holds what came.
    bool run(Connection &connection, Recorder &recorder, const QByteArray &sql, int chunkRows = 0,
             std::optional<QByteArray> copyData = std::nullopt)
    {
        // Reset comes first so that the recorder holds only what this text produced.
        recorder.reset();
        // execute refuses when the connection is not Ready or the text cannot be sent, and nothing
        // is emitted then, so waiting would only time out. chunkRows 0 asks for whole results, and
        // copyData feeds a COPY FROM STDIN.
        if (!connection.execute(sql, chunkRows, std::move(copyData)))
            return false;
        return tellmora::test::waitUntil([&] { return recorder.finished(); });
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        // An inherited PGCONNECT_TIMEOUT would change the connect timer checked in
        // connectTimeLimit, where an absent option must mean thirty seconds.
        qunsetenv("PGCONNECT_TIMEOUT");
        const auto &pg = PgTestServer::instance();
        // A fresh database is used so that the fixed table names cannot clash with anything left
        // behind; cleanupTestCase drops it.
        db = pg.createDatabase(QStringLiteral("pgconn"));
        conninfo = pg.conninfo(db);
        // items holds 2500 rows whose labels follow a pattern: a multiple of 7 is NULL, else a
        // multiple of 11 is the empty string, else "item N". For example, id 14 is NULL, 22 is '',
        // 77 is NULL because the 7 test comes first, and 5 is "item 5". Tests tell NULL from empty
        // by this rule.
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
        // Skipped when database creation did not happen, for example when no server is available.
        if (!db.isEmpty())
            PgTestServer::instance().dropDatabase(db);
    }

    // CI runs the suite against two libpq versions: the log shows which one ran,
    // and the library loaded must be the one whose header chose the code path.
    void libpqInUse()
    {
#if defined(LIBPQ_HAS_CHUNK_MODE) && defined(LIBPQ_HAS_ASYNC_CANCEL)
        const char *path = "chunked rows and non-blocking cancel of libpq";
        // PQlibVersion encodes the major version times 10000, so 170000 is libpq 17, where both
        // features exist.
        QVERIFY(PQlibVersion() >= 170000);
#elif !defined(LIBPQ_HAS_CHUNK_MODE) && !defined(LIBPQ_HAS_ASYNC_CANCEL)
        const char *path = "single-row chunks and pool-thread cancel";
#else
        const char *path = "mixed";
        // Fails the run so that a library with only one of the two features is never tested as if
        // it had both.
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
        // 4 is libpq's PQTRANS_UNKNOWN, reported while there is no live connection; 0 below is
        // PQTRANS_IDLE and 2 is PQTRANS_INTRANS after BEGIN.
        QCOMPARE(connection.transactionStatus(), 4);
        QCOMPARE(connection.serverVersion(), 0);

        connection.open(conninfo);
        QCOMPARE(connection.state(), Connection::Connecting);
        // A text is refused while still Connecting; execute needs the Ready state.
        QVERIFY(!connection.execute("SELECT 1"));
        WAIT_STATE(connection, Connection::Ready);
        QVERIFY(connection.lastError().isEmpty());
        // The version is in libpq's number form, so 110000 requires a server of at least major
        // version 11.
        QVERIFY(connection.serverVersion() >= 110000);
        QVERIFY(connection.backendPid() > 0);
        QCOMPARE(connection.transactionStatus(), 0);
        QVERIFY(!connection.cancel());  // nothing is running

        QVERIFY(connection.execute("BEGIN"));
        QCOMPARE(connection.state(), Connection::Busy);
        QVERIFY(!connection.execute("SELECT 1"));  // one text at a time
        WAIT_VERIFY(recorder.finished());
        QCOMPARE(connection.transactionStatus(), 2);

        recorder.reset();
        connection.close();
        // close() emits exactly one state change to Disconnected and no queryFinished, even though
        // BEGIN left a transaction open.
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
        // The expected strings embed libpq's numeric statuses, which keeps them in step with
        // Recorder's "result:%1" format.
        const QString tuples = QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK));
        const QString fatal = QStringLiteral("result:%1").arg(int(PGRES_FATAL_ERROR));
        const QString command = QStringLiteral("result:%1").arg(int(PGRES_COMMAND_OK));
        QTest::newRow("two statements")
            << QByteArray("SELECT 1; SELECT 2") << QStringList{tuples, tuples, "state:2", "finished"};
        QTest::newRow("empty query")
            << QByteArray("") << QStringList{QStringLiteral("result:%1").arg(int(PGRES_EMPTY_QUERY)),
                                             "state:2", "finished"};
        // After the division error the server skips the rest of the text, so there is no result
        // for SELECT 3: only the SET's command result and the error come.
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
        WAIT_VERIFY(recorder.finished());
        // The recorder is built after openReady, so the first event is the change to Busy;
        // everything after it is compared with the data row.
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
        // The position is 1-based in characters: "SELECT * FROM " is 14 characters, so the table
        // name starts at 15.
        QCOMPARE(missing.errorPosition(), 15);
        QVERIFY(missing.errorMessage().startsWith("ERROR:"));
        QVERIFY(!missing.errorMessage().endsWith('\n'));

        QVERIFY(run(connection, recorder, "SELECT 1/0"));
        QCOMPARE(recorder.results.at(0).sqlState(), QByteArray("22012"));
        // 22012 is division_by_zero. That error has no position, and the connection reports 0
        // then.
        QCOMPARE(recorder.results.at(0).errorPosition(), 0);
    }

    void chunkedRows()
    {
        const auto &pg = PgTestServer::instance();
        // The table's oid is read from the server so that the columnTable checks have a real value
        // to match.
        const Oid items = pg.column(db, "SELECT 'items'::regclass::oid").value(0).toUInt();
        QVERIFY(items != 0);

        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(run(connection, recorder, "SELECT id, label, id * 2 AS doubled FROM items ORDER BY id", 1000));
        // 2500 rows in chunks of 1000 give 1000, 1000 and 500, then a separate ending result that
        // carries the command tag.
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
            // columnTableColumn is the column's number in its table, so label, the second column
            // of items, is 2. The computed doubled column has table 0, and 25 is the text type's
            // oid.
            QCOMPARE(result.columnTableColumn(1), 2);
            QCOMPARE(result.columnTable(2), Oid(0));
            QCOMPARE(result.columnType(1), Oid(25));
            store.append(result);
        }
        QCOMPARE(store.rowCount, 2500);
        // chunkStarts records the first row index of each appended chunk, so rows 999 and 1000
        // below straddle the first boundary.
        QCOMPARE(store.chunkStarts, (std::vector<int>{0, 1000, 2000}));
        QCOMPARE(store.columns[0].table, items);
        // The rows are picked to hit each label rule. Row 6 is id 7 (NULL), row 10 is id 11 (empty
        // but not NULL), row 1539 is id 1540, a multiple of both 7 and 11 and so NULL; rows 0,
        // 999, 1000 and 2499 cover the chunk edges.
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

        // Rows without columns, chunked: nothing to show, so on either libpq
        // path only the final result comes, with the row count in its tag.
        QVERIFY(run(connection, recorder, "SELECT FROM generate_series(1, 5); SELECT 1 AS a", 2));
        QCOMPARE(recorder.events,
                 (QStringList{"state:3", QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK)), "chunk:1",
                              QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK)), "state:2", "finished"}));
        QCOMPARE(recorder.results[0].commandTag(), QByteArray("SELECT 5"));
        QCOMPARE(recorder.results[0].columnCount(), 0);
    }

    // Results are handed out in slices, the event loop running between them.
    // A connection that pauses after every result must hand out exactly what
    // one that hands out everything at once does.
    void resultsComeTheSameInSlices_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<int>("chunkRows");
        QTest::newRow("chunks") << QByteArray("SELECT id, label, id * 2 FROM items ORDER BY id") << 1000;
        QTest::newRow("chunks of one row") << QByteArray("SELECT id, label FROM items WHERE id <= 30 ORDER BY id") << 1;
        QTest::newRow("whole results") << QByteArray("SELECT 1 AS a; SELECT label FROM items ORDER BY id") << 0;
        QTest::newRow("several statements, chunked")
            << QByteArray("SELECT g FROM generate_series(1, 2100) g; SELECT 'x' AS t; "
                          "INSERT INTO copied SELECT 2, 'b' WHERE false; SELECT id FROM items WHERE id < 3 ORDER BY id")
            << 1000;
        QTest::newRow("error after some rows")
            << QByteArray("SELECT 1000 / (1500 - g) FROM generate_series(1, 2500) g") << 500;
        QTest::newRow("error stops the script") << QByteArray("SELECT 1; SELECT 1/0; SELECT 3") << 10;
        QTest::newRow("rows without columns") << QByteArray("SELECT FROM generate_series(1, 5); SELECT 1 AS a") << 2;
        QTest::newRow("copy out then rows")
            << QByteArray("COPY (SELECT g FROM generate_series(1, 20000) g) TO STDOUT; SELECT 7 AS seven") << 100;
        QTest::newRow("encoding set back")
            << QByteArray("SELECT 1 AS before; SET client_encoding TO 'LATIN1'; SELECT 2 AS after") << 1;
    }
    void resultsComeTheSameInSlices()
    {
        QFETCH(QByteArray, sql);
        QFETCH(int, chunkRows);
        const auto describe = [](const Recorder &recorder) {
            QStringList lines = recorder.events;
            for (const Result &result : recorder.results) {
                QStringList cells;
                for (int r = 0; r < result.rowCount(); ++r)
                    for (int c = 0; c < result.columnCount(); ++c)
                        cells << (result.isNull(r, c) ? QStringLiteral("<null>") : QString::fromUtf8(result.value(r, c)));
                lines << QStringLiteral("%1 %2x%3 [%4] %5 %6")
                             .arg(result.status())
                             .arg(result.rowCount())
                             .arg(result.columnCount())
                             .arg(QString::fromUtf8(result.commandTag()), QString::fromUtf8(result.sqlState()),
                                  cells.join(QLatin1Char('|')));
            }
            return lines;
        };

        // A slice of a billion results hands everything out in one pass, while 0 pauses after
        // every result. The same text on both must give identical descriptions.
        Connection whole;
        whole.setResultSlice(1'000'000'000);
        QVERIFY(openReady(whole));
        Recorder wholeRecorder(&whole);
        QVERIFY(run(whole, wholeRecorder, sql, chunkRows));

        Connection sliced;
        sliced.setResultSlice(0);
        QVERIFY(openReady(sliced));
        Recorder slicedRecorder(&sliced);
        // A call queued by the first result's listener runs before the next
        // results come (a partial chunk and the result that ends its row set
        // go out together): the loop had its turn in between.
        QStringList order;
        QObject::connect(&sliced, &Connection::resultReady, &sliced, [&](const Result &) {
            // Only the first result queues the call. Its position in order shows how many results
            // went out before the loop got a turn.
            if (order.isEmpty())
                QMetaObject::invokeMethod(&sliced, [&] { order << QStringLiteral("queued"); }, Qt::QueuedConnection);
            order << QStringLiteral("result");
        });
        QObject::connect(&sliced, &Connection::queryFinished, &sliced, [&] { order << QStringLiteral("finished"); });
        QVERIFY(run(sliced, slicedRecorder, sql, chunkRows));

        // With a single result there would be nothing to slice, so each data row must produce at
        // least two.
        QVERIFY(wholeRecorder.results.size() > 1);
        QCOMPARE(describe(slicedRecorder), describe(wholeRecorder));
        QCOMPARE(order.count(QStringLiteral("result")), int(wholeRecorder.results.size()));
        // At most one further result, the partial chunk handed out with its ending result, may
        // come before the queued call runs.
        QVERIFY2(order.indexOf(QStringLiteral("queued")) <= 2, qPrintable(order.mid(0, 6).join(QLatin1Char(' '))));
        QCOMPARE(sliced.state(), Connection::Ready);
        // A sliced connection must end truly Ready and accept the next text, with no leftover
        // result pending.
        QVERIFY(run(sliced, slicedRecorder, "SELECT 'next'", 0));
        QCOMPARE(slicedRecorder.results.back().value(0, 0), QByteArray("next"));
    }

    void errorAfterSomeRowsComesAfterThem()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        // g reaches 1000 at row 1000, so the division fails after 999 good rows, which fit in one
        // chunk of 1000 that is never filled.
        QVERIFY(run(connection, recorder, "SELECT 1000 / (1000 - g) FROM generate_series(1, 2500) g", 1000));
        const QString error = QStringLiteral("result:%1").arg(int(PGRES_FATAL_ERROR));
#ifdef LIBPQ_HAS_CHUNK_MODE
        // libpq's own chunked mode drops the rows of a chunk it has not handed out.
        QCOMPARE(recorder.events, (QStringList{"state:3", error, "state:2", "finished"}));
#else
        QCOMPARE(recorder.events, (QStringList{"state:3", "chunk:999", error, "state:2", "finished"}));
        // The last good row is g = 999, and 1000 / (1000 - 999) is 1000.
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
        // Each line is a number, a tab, 60 filler bytes and a newline, so the data exceeds 6 MB
        // and fills the socket while the stall trigger pauses the server at row 1.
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
        // The sum of 1 to 100000 is 5000050000, and 100000 labels of 60 bytes total 6000000, so
        // the check proves every row arrived intact.
        QCOMPARE(pg.column(db, "SELECT count(*) || ':' || sum(a) || ':' || sum(length(b)) FROM copied"),
                 QStringList{"100000:5000050000:6000000"});

        // The data serves one COPY: a second one in the same text has none.
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN; COPY copied FROM STDIN", 0,
                    QByteArray("1\tone\n")));
        // Four results: COPY_IN and "COPY 1" for the first COPY, then COPY_IN and an error for the
        // second, which gets no data.
        QCOMPARE(recorder.results.size(), size_t(4));
        QCOMPARE(recorder.results[1].commandTag(), QByteArray("COPY 1"));
        QVERIFY(recorder.results[3].isError());
        QVERIFY(recorder.results[3].errorMessage().contains("No data for COPY FROM STDIN"));

        // Data the server rejects: an ordinary error result, and the connection goes on.
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN", 0, QByteArray("1\tone\nnot a number\tx\n")));
        QCOMPARE(recorder.results.size(), size_t(2));
        // 22P02 is invalid_text_representation, from "not a number" in an int column. The whole
        // COPY fails, so its first good line is not kept either.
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
        // Without data, the COPY still starts (COPY_IN) and then ends with an error result instead
        // of hanging while waiting for input.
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
        // COPY TO STDOUT data is read and discarded; only the COPY_OUT marker, the "COPY 50000"
        // command result and the following SELECT come out.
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
        // The notice text keeps libpq's severity prefix and two spaces, and WAIT_COMPARE allows
        // for its queued delivery.
        WAIT_COMPARE(recorder.notices, QStringList{"NOTICE:  hello there"});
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
        // The cancel is sent only once another session sees the backend running the sleep; earlier
        // it could be dropped, as cancelThatArrivesTooEarly shows.
        WAIT_EXTERNAL_COMPARE(pg.column(db, waiting), QStringList{"1"});

        QVERIFY(connection.cancel());
        QVERIFY(!connection.cancel());  // one request at a time
        WAIT_VERIFY(recorder.finished());
        QCOMPARE(recorder.results.size(), size_t(1));
        // 57014 is query_canceled, and the cancelled text still ends with queryFinished and Ready.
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
        // A late cancel hitting the next statement is a race, so it is tried twelve times. The
        // second statement sleeps 0.3 s so that a stray cancel would have a running statement to
        // hit.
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
                // Sent from within queryFinished, so the second statement starts as soon as the
                // first ends, while the cancel may still be in flight.
                QVERIFY(connection.execute("SELECT pg_sleep(0.3), 'second'"));
            });
            auto onResult = connect(&connection, &Connection::resultReady, this, [&](const Result &result) {
                if (sent)
                    second.push_back(result);
            });
            QVERIFY(connection.execute("SELECT 1"));
            QVERIFY(connection.cancel());
            WAIT_VERIFY(done);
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
        WAIT_EXTERNAL_COMPARE(pg.column(db, waiting), QStringList{"1"});
        QVERIFY(connection->cancel());
        // Deleting the connection right after the cancel closes its socket. The check below proves
        // that the cancel still ended the backend's sleep.
        delete connection;
        // Closing alone would leave the sleep running to its end.
        WAIT_EXTERNAL_COMPARE(pg.column(db, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid),
                              QStringList{"0"});
        // The INSERT after the sleep would only run if the sleep had finished normally, so zero
        // rows show the cancel stopped the text.
        QCOMPARE(pg.column(db, "SELECT count(*) FROM marks"), QStringList{"0"});
    }

    // A cancel request that reaches the server before the backend has read the
    // statement is dropped there. The statement must still be stopped: while
    // the connection lives (the request is sent again), and when it is closed
    // right after asking (as a page does when the user closes it with "Stop and
    // Roll Back"), in which case nothing may be left waiting on the server.
    void cancelThatArrivesTooEarly_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("kept open") << QString();
        QTest::newRow("closed") << QStringLiteral("close");
        QTest::newRow("deleted") << QStringLiteral("delete");
    }
    void cancelThatArrivesTooEarly()
    {
        QFETCH(QString, ending);
        const auto &pg = PgTestServer::instance();
        QVERIFY(pg.exec(db, "CREATE TABLE IF NOT EXISTS early_marks(n int); TRUNCATE early_marks"));
        Connection holder;
        QVERIFY(openReady(holder));
        Recorder held(&holder);
        // The holder takes advisory lock 4711, so the watched INSERT blocks on it and stays
        // running until cancelled.
        QVERIFY(run(holder, held, "SELECT pg_advisory_lock(4711)"));

        Proxy proxy(quint16(pg.port), 100);
        QVERIFY(proxy.listen());
        auto connection = std::make_unique<Connection>();
        connection->open(pg.conninfo(db) + " port=" + QByteArray::number(proxy.port()));
        WAIT_STATE(*connection, Connection::Ready);
        const QByteArray pid = QByteArray::number(connection->backendPid());
        Recorder recorder(connection.get());

        // With the proxy holding the statement back, the cancel request reaches an idle backend
        // and is dropped, which is the case under test.
        proxy.hold();
        QVERIFY(connection->execute("INSERT INTO early_marks SELECT 1 FROM pg_advisory_lock(4711)"));
        QVERIFY(connection->cancel());
        // The request has been answered, and dropped: the backend was idle.
        WAIT_COMPARE(proxy.ended, 1);
        proxy.release();
        const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " + pid;
        if (ending.isEmpty()) {
            WAIT_VERIFY(recorder.finished());
            QCOMPARE(recorder.results.size(), size_t(1));
            QCOMPARE(recorder.results[0].sqlState(), QByteArray("57014"));
            QCOMPARE(connection->state(), Connection::Ready);
        } else {
            // The statement is on the server before the connection goes.
            WAIT_EXTERNAL_COMPARE(pg.column(db, waiting), QStringList{"1"});
            if (ending == QStringLiteral("close"))
                connection->close();
            else
                connection.reset();
            WAIT_EXTERNAL_COMPARE(pg.column(db, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid),
                                  QStringList{"0"});
        }
        // The lock is freed only after the checks. Zero rows in early_marks prove the INSERT never
        // ran in any variant, rather than merely finishing late.
        QVERIFY(run(holder, held, "SELECT pg_advisory_unlock(4711)"));
        QCOMPARE(pg.column(db, "SELECT count(*) FROM early_marks"), QStringList{"0"});
    }

    // Every value goes in and comes out as UTF-8, whatever the database's
    // encoding, the connection string, the environment, or a SET typed later.
    void talksUtf8Only()
    {
        const auto &pg = PgTestServer::instance();
        const QString latin1 = db + QStringLiteral("_latin1");
        QVERIFY(pg.exec(QStringLiteral("postgres"), "DROP DATABASE IF EXISTS " + latin1.toUtf8()));
        // A LATIN1 database with C collation; template0 is required to create a database whose
        // encoding differs from the template's.
        QVERIFY(pg.exec(QStringLiteral("postgres"), "CREATE DATABASE " + latin1.toUtf8()
                            + " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"));
        const QByteArray oldEnvironment = qgetenv("PGCLIENTENCODING");
        // The environment, the conninfo and the database all ask for LATIN1; the checks below show
        // that the values still arrive as UTF-8.
        qputenv("PGCLIENTENCODING", "LATIN1");
        Connection connection;
        connection.open(pg.conninfo(latin1) + " client_encoding=LATIN1");
        // Restored right after open(), since libpq reads the variable while building the
        // connection and later tests must not inherit it.
        qputenv("PGCLIENTENCODING", oldEnvironment);
        WAIT_STATE(connection, Connection::Ready);
        Recorder recorder(&connection);

        QVERIFY(run(connection, recorder, "CREATE TABLE words (w text); INSERT INTO words VALUES ('ü')"));
        QVERIFY(run(connection, recorder, "SELECT 'é'::text, w, convert_to(w, 'LATIN1') FROM words"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("é"));
        QCOMPARE(recorder.results.at(0).value(0, 1), QByteArray("ü"));
        QCOMPARE(recorder.results.at(0).value(0, 2), QByteArray("\\xfc"));  // stored as one LATIN1 byte

        // A statement that changes the encoding: it is set back before the
        // query is reported finished, and the user is told.
        QVERIFY(run(connection, recorder, "SET client_encoding TO 'LATIN1'"));
        QCOMPARE(recorder.events, (QStringList{"state:3", QStringLiteral("result:%1").arg(int(PGRES_COMMAND_OK)),
                                               "state:2", "finished"}));
        WAIT_COMPARE(recorder.notices.size(), 1);
        QVERIFY2(recorder.notices[0].contains(QStringLiteral("changed to LATIN1 and has been set back to UTF8")),
                 qPrintable(recorder.notices[0]));
        QVERIFY(run(connection, recorder, "SELECT 'é'::text, current_setting('client_encoding')"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("é"));
        QCOMPARE(recorder.results.at(0).value(0, 1), QByteArray("UTF8"));

        // Rows of the same query text may have come in the other encoding:
        // the message says so.
        QVERIFY(run(connection, recorder, "SELECT set_config('client_encoding', 'LATIN1', false), 'é'::text"));
        WAIT_COMPARE(recorder.notices.size(), 1);
        QVERIFY2(recorder.notices[0].contains(QStringLiteral("may be shown wrongly")), qPrintable(recorder.notices[0]));
        QVERIFY(run(connection, recorder, "SHOW client_encoding"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("UTF8"));

        // A failed transaction refuses the SET: the message says that it could
        // not be set back, and the next statement tries again.
        QVERIFY(run(connection, recorder, "BEGIN; SET client_encoding TO 'LATIN1'; SAVEPOINT s; SELECT 1/0"));
        WAIT_COMPARE(recorder.notices.size(), 1);
        QVERIFY2(recorder.notices[0].contains(QStringLiteral("could not be set back")), qPrintable(recorder.notices[0]));
        QCOMPARE(connection.transactionStatus(), 3);
        // Rolling back to the savepoint keeps the SET, which came before it, but revives the
        // transaction, so the retried set-back now succeeds.
        QVERIFY(run(connection, recorder, "ROLLBACK TO SAVEPOINT s"));
        WAIT_COMPARE(recorder.notices.size(), 1);
        QVERIFY2(recorder.notices[0].contains(QStringLiteral("has been set back")), qPrintable(recorder.notices[0]));
        QVERIFY(run(connection, recorder, "ROLLBACK"));
        QVERIFY(run(connection, recorder, "SELECT 'é'::text"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("é"));
        QVERIFY(recorder.notices.isEmpty());
        connection.close();
        QVERIFY(pg.exec(QStringLiteral("postgres"), "DROP DATABASE " + latin1.toUtf8()));
    }

    void terminatedWhileIdle()
    {
        const auto &pg = PgTestServer::instance();
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QString errorAtFailure;
        // The error is captured inside the signal, which proves lastError is already set when
        // Failed is announced.
        connect(&connection, &Connection::stateChanged, this, [&](Connection::State state) {
            if (state == Connection::Failed)
                errorAtFailure = connection.lastError();
        });
        QVERIFY(pg.exec("postgres", "SELECT pg_terminate_backend(" + QByteArray::number(connection.backendPid()) + ")"));
        WAIT_COMPARE(connection.state(), Connection::Failed);
        QVERIFY2(connection.lastError().startsWith("FATAL:") &&
                     connection.lastError().contains("terminating connection due to administrator command"),
                 qPrintable(connection.lastError()));
        QCOMPARE(errorAtFailure, connection.lastError());  // set before the signal
        QCOMPARE(connection.transactionStatus(), 4);
        QCOMPARE(connection.serverVersion(), 0);
        // The loss message is also delivered as a notice, queued, hence the wait.
        WAIT_VERIFY(recorder.notices.contains(connection.lastError()));
        recorder.reset();
        QVERIFY(!connection.execute("SELECT 1"));
        QVERIFY(!connection.cancel());
        QVERIFY(recorder.events.isEmpty());

        // A failed connection opens again: Disconnected first, then Connecting.
        recorder.reset();
        connection.open(conninfo);
        // Reopening from Failed first steps to Disconnected and then to Connecting, and lastError
        // is cleared on the way.
        QCOMPARE(recorder.events.mid(0, 2), (QStringList{"state:0", "state:1"}));
        QVERIFY(connection.lastError().isEmpty());
        WAIT_STATE(connection, Connection::Ready);
    }

    void terminatedWhileBusy()
    {
        const auto &pg = PgTestServer::instance();
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        QVERIFY(connection.execute("SELECT pg_sleep(30)"));
        const QByteArray pid = QByteArray::number(connection.backendPid());
        const QByteArray active = "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid = " + pid;
        WAIT_EXTERNAL_COMPARE(pg.column(db, active), QStringList{"1"});
        QVERIFY(pg.exec("postgres", "SELECT pg_terminate_backend(" + pid + ")"));
        WAIT_COMPARE(connection.state(), Connection::Failed);
        // A connection lost mid-text never emits queryFinished; the only result is the server's
        // 57P01 (admin_shutdown) error.
        QVERIFY(!recorder.finished());
        QCOMPARE(recorder.results.size(), size_t(1));
        QCOMPARE(recorder.results.front().sqlState(), QByteArray("57P01"));
        // The loss text: the server's message and libpq's account of the
        // closed connection, without libpq's remark about the dropped socket.
        const QString lost = connection.lastError();
        QVERIFY2(lost.startsWith("FATAL:  terminating connection due to administrator command\n")
                     && lost.contains("server closed the connection unexpectedly")
                     && lost.endsWith("before or while processing the request."),
                 qPrintable(lost));
    }

    // Skipped rows are counted, never handed out, on the chunked and the single-row path
    // alike; skipping ends with its row set, and the next text is not skipped.
    void skippedRowsAreCounted()
    {
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        bool skip = true;
        // skipRows is called from the first chunk's listener, so every later row of that row set
        // is counted instead of handed out.
        connect(&connection, &Connection::resultReady, this, [&](const Result &result) {
            if (skip && result.isChunk())
                connection.skipRows();
        });
        QVERIFY(run(connection, recorder,
                    "SELECT g FROM generate_series(1, 10000) g; SELECT g FROM generate_series(1, 500) g", 100));
        const QString rowSetEnd = QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK));
        QCOMPARE(recorder.events,
                 (QStringList{"state:3", "chunk:100", rowSetEnd, "chunk:100", rowSetEnd, "state:2", "finished"}));
        QCOMPARE(recorder.results[0].value(0, 0), QByteArray("1"));
        // Of 10000 rows the first chunk of 100 is kept, so 9900 are skipped; the tag still reports
        // the full "SELECT 10000".
        QCOMPARE(recorder.results[1].skippedRows(), qint64(9900));
        QCOMPARE(recorder.results[1].commandTag(), QByteArray("SELECT 10000"));
        QCOMPARE(recorder.results[2].value(0, 0), QByteArray("1"));
        // Skipping ends with the first row set, so the second statement's first chunk is handed
        // out and the remaining 400 of its 500 rows are skipped.
        QCOMPARE(recorder.results[3].skippedRows(), qint64(400));

        skip = false;
        QVERIFY(run(connection, recorder, "SELECT g FROM generate_series(1, 250) g", 100));
        // With skipping off, 250 rows in chunks of 100 give 100, 100 and 50, and the ending result
        // counts no skipped rows.
        QCOMPARE(recorder.events,
                 (QStringList{"state:3", "chunk:100", "chunk:100", "chunk:50", rowSetEnd, "state:2", "finished"}));
        QCOMPARE(recorder.results.back().skippedRows(), qint64(0));

        // Idle, there is nothing to skip: the next text is handed out whole.
        connection.skipRows();
        QVERIFY(run(connection, recorder, "SELECT g FROM generate_series(1, 150) g", 100));
        QCOMPARE(recorder.events,
                 (QStringList{"state:3", "chunk:100", "chunk:50", rowSetEnd, "state:2", "finished"}));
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
        // QPointer turns null when the listener deletes the connection, which the delete branch
        // checks instead of touching freed memory.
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
        WAIT_COMPARE(results, 1);
        // The rest of the batch would go on in a queued pass: deliver it.
        tellmora::test::drainPosted();
        // Whatever the listener did, the rest of the batch (the remaining rows, SELECT 2 and
        // SELECT 3) is dropped, and no queryFinished follows.
        QCOMPARE(results, 1);
        QCOMPARE(finished, 0);
        if (action == "delete") {
            QVERIFY(connection.isNull());
            return;
        }
        if (action == "close") {
            QCOMPARE(connection->state(), Connection::Disconnected);
        } else {
            // After reopening, the new connection becomes Ready with no result or queryFinished
            // left over from the old text.
            WAIT_STATE(*connection, Connection::Ready);
            QCOMPARE(results, 1);
            QCOMPARE(finished, 0);
        }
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
        WAIT_VERIFY(recorder.finished());
        // The listener's close puts state:0 between Ready and finished, yet queryFinished still
        // comes last.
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
        // SELECT 1 gives a one-row chunk and its end; five rows in chunks of 2 give chunks of 2, 2
        // and 1, then the end: six results.
        QCOMPARE(kept.size(), size_t(6));  // chunk, end; chunk, chunk, chunk, end
        // Every index is out of range for its result: column 7 or 4, row 99, column -1, and column
        // 3 of at most one column.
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
        tellmora::test::drainPosted(); // notices are delivered queued
        // No libpq warning about the bad indexes reaches the connection's notice signal, so the
        // reads are not reported at all.
        QCOMPARE(recorder.notices, QStringList());

        // The results must stay readable once their connection is destroyed; the value checks
        // below read rows from both statements.
        connection.reset();
        readBadIndexes();
        QCOMPARE(kept[0].value(0, 0), QByteArray("1"));
        QCOMPARE(kept[2].value(1, 0), QByteArray("2"));
    }

    // Names are looked up before libpq starts, and go to libpq as hostaddr
    // beside the name, entry by entry, with the port list kept in step.
    void hostNameLookup_data()
    {
        QTest::addColumn<QByteArray>("hosts");
        QTest::addColumn<QByteArray>("ports");  // %1: the server's port, %2: a closed one
        QTest::addColumn<QString>("failure");    // empty: the connection becomes Ready
        QTest::newRow("name") << QByteArray("localhost") << QByteArray("%1") << QString();
        QTest::newRow("unknown name, then a known one")
            << QByteArray("no-such-host.invalid,localhost") << QByteArray("%1") << QString();
        QTest::newRow("port list in step")
            << QByteArray("localhost,127.0.0.1,localhost") << QByteArray("%2,%2,%1") << QString();
        QTest::newRow("unknown name") << QByteArray("no-such-host.invalid") << QByteArray("%1")
                                      << QStringLiteral("Could not look up the host name \"no-such-host.invalid\": ");
        QTest::newRow("unknown name, then a closed port")
            << QByteArray("no-such-host.invalid,localhost") << QByteArray("%2")
            << QStringLiteral("Could not look up the host name \"no-such-host.invalid\": ");
    }
    void hostNameLookup()
    {
        QFETCH(QByteArray, hosts);
        QFETCH(QByteArray, ports);
        QFETCH(QString, failure);
        const auto &pg = PgTestServer::instance();
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // Listening and then closing yields a local port that nothing listens on, used as %2 for
        // the entries that must fail.
        const QByteArray closed = QByteArray::number(probe.serverPort());
        probe.close();
        // No password in the string: it comes from a password file, which
        // libpq matches on the host name, so the name must still reach it.
        QTemporaryFile passwords;
        QVERIFY(passwords.open());
        // The password file matches the literal host name "localhost", so the test passes only if
        // the name is handed to libpq alongside the looked-up address.
        passwords.write("localhost:*:*:" + pg.superUser.toUtf8() + ':' + pg.superPassword.toUtf8() + '\n');
        passwords.flush();
        qputenv("PGPASSFILE", passwords.fileName().toLocal8Bit());
        // The placeholders are replaced in a copy, so "%2,%2,%1" becomes the closed port twice and
        // then the server's port, one port per host entry.
        const QByteArray portList = QByteArray(ports).replace("%1", QByteArray::number(pg.port)).replace("%2", closed);

        Connection connection;
        connection.open("host='" + hosts + "' port='" + portList + "' dbname=postgres user=" + pg.superUser.toUtf8()
                        + " sslmode=disable connect_timeout=60");  // covers a slow resolver
        QCOMPARE(connection.state(), Connection::Connecting);  // nothing resolved inside open()
        WAIT_VERIFY(connection.state() != Connection::Connecting);
        qunsetenv("PGPASSFILE");
        if (failure.isEmpty()) {
            QVERIFY2(connection.state() == Connection::Ready, qPrintable(connection.lastError()));
            Recorder recorder(&connection);
            QVERIFY(run(connection, recorder, "SELECT 1"));
        } else {
            QCOMPARE(connection.state(), Connection::Failed);
            // A name that cannot be looked up fails with that message, even when a later entry is
            // known but its port is closed.
            QVERIFY2(connection.lastError().startsWith(failure), qPrintable(connection.lastError()));
        }
    }

    // libpq sends a text only up to a NUL byte: such a text is refused whole.
    void nulBytesAreRefused()
    {
        const auto &pg = PgTestServer::instance();
        QVERIFY(pg.exec(db, "CREATE TABLE nul_target(id int); INSERT INTO nul_target VALUES (1), (2), (3)"));
        Connection connection;
        QVERIFY(openReady(connection));
        Recorder recorder(&connection);
        // The explicit length of 37 keeps the NUL and the text after it. "DELETE FROM nul_target"
        // is 22 characters, so the NUL is character 23.
        const QByteArray sql("DELETE FROM nul_target\0 WHERE id = 1", 37);
        QVERIFY(!connection.execute(sql));
        // A refused text leaves the connection Ready and emits nothing, and the next successful
        // run clears lastError again.
        QCOMPARE(connection.state(), Connection::Ready);
        QCOMPARE(connection.lastError(),
                 QStringLiteral("The query text contains a NUL byte (at character 23); nothing was sent"));
        QVERIFY(recorder.events.isEmpty());
        QVERIFY(run(connection, recorder, "SELECT count(*) FROM nul_target"));
        QCOMPARE(recorder.results.at(0).value(0, 0), QByteArray("3"));
        QVERIFY(connection.lastError().isEmpty());

        // COPY data: text and CSV cannot carry a NUL byte; binary can.
        QVERIFY(pg.exec(db, "TRUNCATE copied"));
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN", 0, QByteArray("1\ta\0b\n", 6)));
        QCOMPARE(recorder.results.size(), size_t(2));
        QVERIFY2(recorder.results[1].errorMessage().contains(
                     "The COPY data contains a NUL byte, which the text and CSV formats do not allow"),
                 qPrintable(recorder.results[1].errorMessage()));
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN (FORMAT csv)", 0, QByteArray("2,\"a\0b\"\n", 8)));
        QVERIFY(recorder.results.at(1).errorMessage().contains("NUL byte"));

        // Binary COPY starts with an 11-byte signature; the fields below follow it, so one row of
        // int 7 and text "x" is loaded.
        QByteArray binary("PGCOPY\n\xff\r\n\0", 11);
        binary += QByteArray(8, '\0');                              // flags, header extension
        binary += QByteArray("\0\x02", 2);                          // two fields
        binary += QByteArray("\0\0\0\x04\0\0\0\x07", 8);           // int 7
        binary += QByteArray("\0\0\0\x01", 4) + "x";                // text "x"
        binary += QByteArray("\xff\xff", 2);                        // end
        QVERIFY(run(connection, recorder, "COPY copied FROM STDIN (FORMAT binary)", 0, binary));
        QVERIFY2(!recorder.results.at(1).isError(), qPrintable(recorder.results.at(1).errorMessage()));
        // The binary data holds NUL bytes in every length field and is still accepted, unlike text
        // and CSV.
        QCOMPARE(pg.column(db, "SELECT a || b FROM copied"), QStringList{"7x"});
    }

    // A cancel request that fails, by refusal or by silence within the time
    // limit, reports cancelFailed; a statement held back for it still runs.
    void cancelFailure_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("refused") << true;
        QTest::newRow("no answer") << false;
    }
    void cancelFailure()
    {
        QFETCH(bool, refused);
        const auto &pg = PgTestServer::instance();
        // The limit is short so that a silent request fails soon. On a busy
        // machine the connect itself may outlast it, which is not what this
        // test is about: it then connects again, through a new proxy whose
        // first connection is again the one forwarded.
        std::unique_ptr<Proxy> proxy;
        Connection connection;
        // Each attempt makes a new proxy, since its first connection is the one forwarded; only a
        // connect that timed out may be retried.
        for (int attempt = 0; attempt < 20 && connection.state() != Connection::Ready; ++attempt) {
            proxy = std::make_unique<Proxy>(quint16(pg.port), 1);
            QVERIFY(proxy->listen());
            connection.open(pg.conninfo(db) + " port=" + QByteArray::number(proxy->port()) + " connect_timeout=5");
            WAIT_VERIFY(connection.state() != Connection::Connecting);
            QVERIFY2(connection.state() == Connection::Ready
                         || connection.lastError() == QStringLiteral("Timed out connecting to the server"),
                     qPrintable(connection.lastError()));
        }
        QCOMPARE(connection.state(), Connection::Ready);
        // Once the proxy stops listening, the cancel request cannot connect, which is the refused
        // case.
        if (refused)
            proxy->stopListening();

        Recorder recorder(&connection);
        QStringList failures;
        connect(&connection, &Connection::cancelFailed, this, [&](const QString &message) {
            failures << message;
            recorder.events << QStringLiteral("cancelFailed");
        });
        connect(&connection, &Connection::queryFinished, this, [&] {
            // The second text is sent from the first text's queryFinished, while the cancel may
            // still be pending.
            if (recorder.results.size() == 1)
                QVERIFY(connection.execute("SELECT 'second'"));
        });
        QVERIFY(connection.execute("SELECT 'first'"));
        connection.cancel();  // may fail at once when refused
        if (!refused) {
            // In the silent case the proxy takes the cancel as its second connection and never
            // answers it. No global pool thread is busy, so the wait does not occupy the shared
            // pool.
            WAIT_COMPARE(proxy->connections, 2);
            QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        }
        WAIT_VERIFY(recorder.events.count(QStringLiteral("finished")) == 2);
        QCOMPARE(failures.size(), 1);
        QVERIFY(!failures[0].isEmpty());
        if (!refused) {
            QCOMPARE(failures[0], QStringLiteral("The server did not answer the cancel request within 5 s"));
            // Held back until the request had failed, then sent.
            QCOMPARE(recorder.events.mid(recorder.events.indexOf(QStringLiteral("cancelFailed"))),
                     (QStringList{"cancelFailed", QStringLiteral("result:%1").arg(int(PGRES_TUPLES_OK)),
                                  "state:2", "finished"}));
        }
        // Both texts complete with their values: the failed cancel stopped neither the first nor
        // the held-back second.
        QCOMPARE(recorder.results.size(), size_t(2));
        QCOMPARE(recorder.results[0].value(0, 0), QByteArray("first"));
        QCOMPARE(recorder.results[1].value(0, 0), QByteArray("second"));
        QCOMPARE(connection.state(), Connection::Ready);
    }

    // A cancel request stuck on a frozen network holds up neither close()
    // nor the end of the program, and keeps the global thread pool free.
    void stuckCancelDoesNotHoldUpExit_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("deleted") << QStringLiteral("delete");
        QTest::newRow("closed") << QStringLiteral("close");
    }
    void stuckCancelDoesNotHoldUpExit()
    {
        QFETCH(QString, ending);
        const auto &pg = PgTestServer::instance();
        Proxy proxy(quint16(pg.port), 1);
        QVERIFY(proxy.listen());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(stuckCancelPort), QString::number(proxy.port()));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child is this same program with the ending as argument; the marker variable in its
        // environment makes main run stuckCancelChild.
        child.start(QCoreApplication::applicationFilePath(), {ending});
        QVERIFY(child.waitForStarted());
        WAIT_VERIFY(child.canReadLine() || child.state() == QProcess::NotRunning);
        QCOMPARE(child.readLine(), QByteArray("cancel under way\n"));
        // The child's cancel request is the proxy's second connection and is held there, so "end"
        // is written only once it is stuck.
        WAIT_COMPARE(proxy.connections, 2);  // the request waits at the proxy
        child.write("end\n");
        WAIT_VERIFY(child.state() == QProcess::NotRunning);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The child's sleeping backend, tagged by application name, is terminated so that it does
        // not run on for its full sixty seconds.
        pg.exec("postgres", QByteArray("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                       " WHERE application_name = '") + stuckCancelApplication + "'");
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
        // The timer is found by object name; its interval is the limit in milliseconds, so
        // connect_timeout=5 gives 5000.
        const auto *timer = connection.findChild<QTimer *>(QStringLiteral("connectTimer"));
        QVERIFY(timer);
        // A limit of zero, a negative number or a non-number means no timer at all, and an absent
        // option gives thirty seconds.
        QCOMPARE(timer->isActive(), limit > 0);
        if (limit > 0)
            QCOMPARE(timer->interval(), limit);
    }

    void connectTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        Connection connection;
        QSignalSpy states(&connection, &Connection::stateChanged);
        connection.open(silentServerConninfo(silent, "connect_timeout=1"));
        WAIT_COMPARE(connection.state(), Connection::Failed);
        QCOMPARE(connection.lastError(), QStringLiteral("Timed out connecting to the server"));
        // Exactly two state changes: Connecting on open and Failed when the one-second timer
        // fires.
        QCOMPARE(states.count(), 2);  // Connecting, Failed
    }

    void badPassword()
    {
        // A copy of the shared server settings, so the wrong password stays local to this test.
        auto pg = PgTestServer::instance();
        // The process id makes the secret unique, so its absence from the error text is a
        // meaningful check.
        const QString secret = QStringLiteral("wrong-%1-secret").arg(QCoreApplication::applicationPid());
        pg.password = secret;
        Connection connection;
        connection.open(pg.conninfo(db, false));
        WAIT_COMPARE(connection.state(), Connection::Failed);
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
        WAIT_COMPARE(connection.state(), Connection::Failed);
        // The probe's port was just freed, so the connect is refused rather than timing out.
        QVERIFY2(connection.lastError().contains("refused"), qPrintable(connection.lastError()));
    }
};

int main(int argc, char **argv)
{
    // Checked before any QCoreApplication exists, because the child builds its own application
    // object.
    if (qEnvironmentVariableIsSet(stuckCancelPort))
        return stuckCancelChild(argc, argv);
    QCoreApplication app(argc, argv);
    ConnectionTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_connection.moc"
