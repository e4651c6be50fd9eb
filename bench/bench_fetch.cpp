// Fetches a large row set through pg::Connection in chunks into a pg::RowStore
// and compares it with psql writing the same rows to /dev/null.
//
//   bench_fetch [--rows N] [--runs N]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV
// (bench/run-fetch starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"

#include "pg/Connection.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using tellmora::pg::Connection;
using tellmora::pg::Result;
using tellmora::pg::RowStore;
using tellmora::test::PgTestServer;
using tellmora::bench::idleStallMs;
using tellmora::bench::median;

namespace {

// Passed as the second argument of Connection::execute; each resultReady signal that follows adds
// one to OurRun::chunks.
constexpr int chunkRows = 1000;

// Results of one timed pass; main treats a non-empty error as a failed run and stops the
// benchmark.
struct OurRun
{
    double connectMs = 0;
    double totalMs = 0;   // connect and fetch
    // Longest gap between two ticks of the 1 ms timer, counted only while fetching is true.
    double maxStallMs = 0;
    // From RowStore::memoryUsed; main checks it against rawBytes plus 4.5 bytes for each cell.
    qint64 memory = 0;
    // Sum of the sizes of every stored value, so memory minus rawBytes is the store's overhead.
    qint64 rawBytes = 0;
    qint64 cells = 0;
    int rows = 0;
    int chunks = 0;
    QString error;
};

// Builds a space-separated key=value connection string; psql gets it without the password, which
// it takes from PGPASSWORD instead.
QByteArray conninfo(const PgTestServer &pg, const QString &db, bool withPassword)
{
    QByteArray text = "host=" + pg.host.toUtf8() + " port=" + QByteArray::number(pg.port)
        + " dbname=" + db.toUtf8() + " user=" + pg.superUser.toUtf8() + " sslmode=disable";
    if (withPassword)
        text += " password=" + pg.superPassword.toUtf8();
    return text;
}

// Runs inside its own QEventLoop: open() leads to stateChanged(Ready), which starts the query;
// resultReady appends each chunk; queryFinished, Failed or a refused execute quits the loop.
OurRun fetchOurs(const QByteArray &info, const QByteArray &sql)
{
    OurRun run;
    Connection connection;
    RowStore store;
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    // Limits stall recording to the span from execute to queryFinished, so gaps during connecting
    // do not count.
    bool fetching = false;

    // The loop's responsiveness while rows arrive: the longest gap between
    // two ticks of a 1 ms timer.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    // If fetching and 37 ms have passed since the last tick, maxStallMs becomes at least 37; the
    // timer is restarted on every tick either way.
    auto tick = [&] {
        if (fetching)
            run.maxStallMs = std::max(run.maxStallMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    };
    QObject::connect(&ticker, &QTimer::timeout, tick);

    QObject::connect(&connection, &Connection::stateChanged, [&](Connection::State state) {
        // run.rows stays 0 until the loop ends, so once a chunk has arrived the chunks check keeps
        // a later Ready from starting the query a second time.
        if (state == Connection::Ready && !fetching && run.rows == 0 && run.chunks == 0) {
            // Measured from clock.start(), just before open(), so it is the whole connect time.
            run.connectMs = clock.nsecsElapsed() / 1e6;
            fetching = true;
            // Restarted so the first measured gap starts at the query, not at the ticker's start
            // during connecting.
            sinceTick.restart();
            if (!connection.execute(sql, chunkRows)) {
                run.error = connection.lastError();
                loop.quit();
            }
        } else if (state == Connection::Failed) {
            run.error = connection.lastError();
            loop.quit();
        }
    });
    // Error results are still appended and counted; the message makes main abort after this pass.
    QObject::connect(&connection, &Connection::resultReady, [&](const Result &result) {
        if (result.isError())
            run.error = result.errorMessage();
        store.append(result);
        ++run.chunks;
    });
    // totalMs includes connecting; the extra tick records the gap between the last timer tick and
    // the end of the fetch before fetching is cleared.
    QObject::connect(&connection, &Connection::queryFinished, [&] {
        run.totalMs = clock.nsecsElapsed() / 1e6;
        tick();
        fetching = false;
        loop.quit();
    });

    ticker.start();
    sinceTick.start();
    clock.start();
    connection.open(info);
    loop.exec();
    ticker.stop();

    // Done after totalMs is taken, so the per-cell walk below stays out of the timing; with
    // 1,000,000 rows of 5 columns it calls value() 5,000,000 times.
    run.rows = store.rowCount;
    run.memory = store.memoryUsed();
    const int columns = int(store.columns.size());
    run.cells = qint64(run.rows) * columns;
    for (int row = 0; row < run.rows; ++row) {
        for (int column = 0; column < columns; ++column)
            run.rawBytes += store.value(row, column).size();
    }
    return run;
}

// The time includes starting psql and its own connection; -X skips the startup file, -At prints
// unaligned rows without headers, and the output goes to the null device. Returns -1 with *error
// set on failure.
double fetchPsql(const PgTestServer &pg, const QString &db, const QByteArray &sql, QString *error)
{
    QProcess psql;
    psql.setProgram(pg.binDir + QStringLiteral("/psql"));
    psql.setArguments({QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-c"),
                       QString::fromUtf8(sql), QString::fromUtf8(conninfo(pg, db, false))});
    // The password goes through the environment, never on a command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), pg.superPassword);
    psql.setProcessEnvironment(env);
    psql.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    psql.start();
    // Waits at most 600,000 ms; a timeout, crash or non-zero exit counts as failure.
    if (!psql.waitForFinished(600000) || psql.exitStatus() != QProcess::NormalExit
        || psql.exitCode() != 0) {
        *error = QString::fromLocal8Bit(psql.readAllStandardError()).trimmed();
        // Falls back to QProcess's own error text when psql wrote nothing to stderr, such as when
        // it could not be started.
        if (error->isEmpty())
            *error = psql.errorString();
        return -1;
    }
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rowsWanted = 1000000;
    int runs = 3;
    const QStringList args = app.arguments();
    // Reads arguments in flag-value pairs; an unknown flag is skipped with its value and a
    // trailing lone argument is ignored. toInt gives 0 on bad input, and runs is kept at 1 or
    // more.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rows"))
            rowsWanted = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
    }

    if (!PgTestServer::available()) {
        std::fprintf(stderr, "no test server: set TELLMORA_PG_ENV (bench/run-fetch does)\n");
        // Exit code 2 for a missing server, 1 for setup, fetch or psql failures.
        return 2;
    }
    const PgTestServer &pg = PgTestServer::instance();
    const QString db = pg.createDatabase(QStringLiteral("bench_fetch"));
    QString error;
    if (!tellmora::bench::createFetchRows(pg, db, rowsWanted, false, &error)) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(error));
        pg.dropDatabase(db);
        return 1;
    }
    const QByteArray sql = "SELECT id, label, amount, at, flag FROM fetch_rows";
    const QByteArray info = conninfo(pg, db, true);

    // One untimed pass of each warms the server's cache.
    fetchOurs(info, sql);
    fetchPsql(pg, db, sql, &error);

    std::vector<double> ours, psqlTimes, stalls, idleStalls, connects;
    OurRun last;
    // Ours and psql alternate within each run, so drift in the machine's load affects both series.
    for (int i = 0; i < runs; ++i) {
        last = fetchOurs(info, sql);
        if (!last.error.isEmpty()) {
            std::fprintf(stderr, "fetch failed: %s\n", qPrintable(last.error));
            pg.dropDatabase(db);
            return 1;
        }
        const double psqlMs = fetchPsql(pg, db, sql, &error);
        if (psqlMs < 0) {
            std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
            pg.dropDatabase(db);
            return 1;
        }
        // A stall baseline for an idle loop running as long as this fetch did.
        const double idle = idleStallMs(last.totalMs);
        idleStalls.push_back(idle);
        ours.push_back(last.totalMs);
        connects.push_back(last.connectMs);
        stalls.push_back(last.maxStallMs);
        psqlTimes.push_back(psqlMs);
        std::printf("run %d: ours %.1f ms (connect %.1f ms), psql %.1f ms, "
                    "longest stall %.2f ms (idle loop %.2f ms)\n",
                    i + 1, last.totalMs, last.connectMs, psqlMs, last.maxStallMs, idle);
    }
    pg.dropDatabase(db);

    const double oursMs = median(ours);
    const double psqlMs = median(psqlTimes);
    // psqlMs is positive here, as any failed psql run has already ended the program.
    const double ratio = oursMs / psqlMs;
    const double worstStall = *std::max_element(stalls.begin(), stalls.end());
    // Overhead per cell, e.g. memory 30,000,000, raw 12,000,000, cells 5,000,000 gives 3.6 bytes;
    // memoryOk is the same test against 4.5.
    const double perCell = last.cells ? double(last.memory - last.rawBytes) / last.cells : 0;
    const bool memoryOk = last.memory <= last.rawBytes + 4.5 * double(last.cells);

    std::printf("\nrows %d in %d chunks, %lld cells\n", last.rows, last.chunks,
                static_cast<long long>(last.cells));
    std::printf("ours (median, connect included)  %.1f ms\n", oursMs);
    std::printf("psql -At -c > /dev/null (median)  %.1f ms\n", psqlMs);
    std::printf("ratio                             %.2f  (goal <= 1.30) %s\n", ratio,
                ratio <= 1.3 ? "ok" : "MISSED");
    // Rows of the last run over the median time.
    std::printf("rows per second                   %.0f\n", last.rows / (oursMs / 1000.0));
    std::printf("RowStore::memoryUsed              %lld bytes\n", static_cast<long long>(last.memory));
    std::printf("raw cell bytes                    %lld bytes (+%.2f bytes per cell; goal <= 4.5) %s\n",
                static_cast<long long>(last.rawBytes), perCell, memoryOk ? "ok" : "MISSED");
    std::printf("longest event-loop stall          %.2f ms (goal <= 50) %s; median of runs %.2f ms\n",
                worstStall, worstStall <= 50 ? "ok" : "MISSED", median(stalls));
    std::printf("idle loop, same duration          longest %.2f ms, median of runs %.2f ms "
                "(the machine's own noise)\n",
                *std::max_element(idleStalls.begin(), idleStalls.end()), median(idleStalls));
    std::printf("connect (median)                  %.1f ms\n", median(connects));
    return 0;
}
