// Helpers shared by the benchmarks that run against the test server.
#pragma once

#include "PgTestServer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tellmora::bench {

// A 1 ms timer on an idle loop for the given time: what the machine alone
// does to the loop's responsiveness (other processes, a virtual CPU that is
// not scheduled), to be read beside the stalls measured under load.
inline double idleStallMs(double durationMs)
{
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    double worst = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        worst = std::max(worst, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
        if (clock.nsecsElapsed() / 1e6 >= durationMs)
            loop.quit();
    });
    clock.start();
    sinceTick.start();
    ticker.start();
    loop.exec();
    return worst;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The table the fetch benchmarks read, `rows` rows of mixed types, analysed.
// withN adds an int column in scrambled order, for sorting.
inline bool createFetchRows(const test::PgTestServer &pg, const QString &db, int rows, bool withN, QString *error)
{
    const QByteArray setup =
        "CREATE TABLE fetch_rows(id int, label text, amount numeric, at timestamptz, flag bool"
        + QByteArray(withN ? ", n int" : "")
        + ");"
          "INSERT INTO fetch_rows SELECT i, substr(md5(i::text) || md5((i + 1)::text), 1, 20 + i % 21),"
          " round((i::bigint * 7919 % 1000003) / 100.0, 2),"
          " timestamptz '2024-01-01 00:00:00+00' + i * interval '37 seconds', i % 3 = 0"
        + QByteArray(withN ? ", (i::bigint * 7919 % 1000003)::int" : "") + " FROM generate_series(1, "
        + QByteArray::number(rows) + ") AS i";
    return pg.exec(db, setup, error) && pg.exec(db, "VACUUM ANALYZE fetch_rows", error);
}

// A fresh database holding fetch_rows of the given size; empty, after saying
// why on stderr, when the test server is missing or the set-up fails.
inline QString fetchRowsDatabase(const QString &prefix, int rows, bool withN, const char *runScript)
{
    if (!test::PgTestServer::available()) {
        std::fprintf(stderr, "no test server: set TELLMORA_PG_ENV (bench/%s does)\n", runScript);
        return QString();
    }
    const test::PgTestServer &pg = test::PgTestServer::instance();
    const QString db = pg.createDatabase(prefix);
    QString error;
    if (!createFetchRows(pg, db, rows, withN, &error)) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(error));
        pg.dropDatabase(db);
        return QString();
    }
    return db;
}

// psql started and logged in ahead of the timing, the way a connected page is
// ready before it runs: a timing then holds only psql running the texts.
// Output goes to /dev/null, as with -f and a null standard output.
class ConnectedPsql
{
public:
    // arguments: how to reach the server (-h, -p, -U, -d or a connection
    // string), the environment: how to log in.
    bool start(const QString &program, QStringList arguments, const QProcessEnvironment &environment,
               QString *error)
    {
        process.setProgram(program);
        arguments << QStringLiteral("-X") << QStringLiteral("-q") << QStringLiteral("-A") << QStringLiteral("-t");
        process.setArguments(arguments);
        process.setProcessEnvironment(environment);
        process.start();
        return process.waitForStarted() && finishes("\\echo tellmora-ready\n", "tellmora-ready\n", error);
    }
    ~ConnectedPsql()
    {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(60000))
                process.kill();
            process.waitForFinished();
        }
    }

    // Milliseconds for the statements of the file, -1 with *error on a failure.
    double runFile(const QString &file, QString *error)
    {
        const QByteArray marker = "tellmora-done-" + QByteArray::number(++runs);
        QElapsedTimer clock;
        clock.start();
        const QByteArray commands = "\\o /dev/null\n\\i '" + QFile::encodeName(file) + "'\n\\o\n\\echo " + marker + "\n";
        if (!finishes(commands, marker + "\n", error))
            return -1;
        return clock.nsecsElapsed() / 1e6;
    }

private:
    // Sends the commands and reads until the marker line; errors on standard error fail it.
    bool finishes(const QByteArray &commands, const QByteArray &marker, QString *error)
    {
        process.write(commands);
        QByteArray out;
        while (!out.endsWith(marker)) {
            if (!process.waitForReadyRead(-1)) {
                *error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
                if (error->isEmpty())
                    *error = process.errorString();
                return false;
            }
            out += process.readAllStandardOutput();
        }
        const QByteArray errors = process.readAllStandardError();
        if (!errors.isEmpty()) {
            *error = QString::fromLocal8Bit(errors).trimmed();
            return false;
        }
        return true;
    }

    QProcess process;
    int runs = 0;
};

// The value of --rows N among the arguments, else the default.
inline int rowsArgument(int argc, char **argv, int fallback = 1000000)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rows")
            fallback = QByteArray(argv[i + 1]).toInt();
    return fallback;
}

} // namespace tellmora::bench
