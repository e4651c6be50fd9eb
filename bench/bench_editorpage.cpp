// Runs a generated psql script of small statements (\set, INSERT, UPDATE and
// SELECT of a few rows with :var uses) through an editor page, and the same
// script with psql -X -q -f against the same server, and prints the ratio and
// the longest event-loop stall of the page's run beside that of an idle loop;
// then the same for a batch of 50 statements, where a run's fixed cost shows.
//
//   bench_editorpage [--statements N] [--runs N]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV
// (bench/run-editorpage starts one).

#include "BenchSupport.h"
#include "EditorPageFixture.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tellmora;
using tellmora::test::PgTestServer;
using tellmora::bench::idleStallMs;
using tellmora::bench::median;

namespace {

QByteArray script(int statements)
{
    QByteArray text;
    for (int i = 0; i < statements; ++i) {
        const int id = i / 4 + 1;
        switch (i % 4) {
        case 0:
            text += "\\set id " + QByteArray::number(id) + "\n";
            break;
        case 1:
            text += "INSERT INTO bench_rows (id, label, amount) VALUES (:id, 'row ' || :id, :id * 1.5);\n";
            break;
        case 2:
            text += "UPDATE bench_rows SET amount = amount + 1 WHERE id = :id;\n";
            break;
        case 3:
            text += "SELECT id, label, amount FROM bench_rows WHERE id BETWEEN :id - 2 AND :id;\n";
            break;
        }
    }
    return text;
}

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct PageRun
{
    double ms = 0;
    double cpuMs = 0; // of this process while the page ran
    double maxStallMs = 0;
    QString error;
};

PageRun runPage(EditorPage &page, const QByteArray &text)
{
    PageRun run;
    page.editor()->setText(QString::fromUtf8(text));
    page.editor()->selectAll();
    // A script is in the editor before it runs: its analysis on the pool
    // threads has ended and the editor has taken the result.
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    bool running = true;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (running)
            run.maxStallMs = std::max(run.maxStallMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    QObject context;
    QObject::connect(&page, &EditorPage::runningChanged, &context, [&](bool now) {
        if (!now) {
            run.ms = clock.nsecsElapsed() / 1e6;
            running = false;
            loop.quit();
        }
    });
    ticker.start();
    clock.start();
    sinceTick.start();
    const double cpuBefore = cpuMs();
    page.run();
    if (page.isRunning())
        loop.exec();
    run.cpuMs = cpuMs() - cpuBefore;
    ticker.stop();
    return run;
}

double runPsql(const PgTestServer &pg, const QString &db, const QString &file, QString *error)
{
    QProcess psql;
    psql.setProgram(pg.binDir + QStringLiteral("/psql"));
    psql.setArguments({QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-f"), file,
                       QStringLiteral("host=%1 port=%2 dbname=%3 user=%4 sslmode=disable")
                           .arg(pg.host).arg(pg.port).arg(db, pg.user)});
    // The password comes from the fixture's pgpass file, never a command line.
    psql.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    psql.start();
    if (!psql.waitForFinished(600000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        *error = QString::fromLocal8Bit(psql.readAllStandardError()).trimmed();
        if (error->isEmpty())
            *error = psql.errorString();
        return -1;
    }
    const QByteArray errors = psql.readAllStandardError();
    if (!errors.isEmpty()) {
        *error = QString::fromLocal8Bit(errors).trimmed();
        return -1;
    }
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    int statements = 6000;
    int runs = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--statements"))
            statements = std::max(4, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
    }
    if (!PgTestServer::available()) {
        std::fprintf(stderr, "no test server: set TELLMORA_PG_ENV (bench/run-editorpage does)\n");
        return 2;
    }
    const PgTestServer &pg = PgTestServer::instance();
    test::EditorPageFixture f(QStringLiteral("bench_editorpage"));
    const QByteArray reset = "DROP TABLE IF EXISTS bench_rows;"
                             "CREATE TABLE bench_rows (id int PRIMARY KEY, label text, amount numeric)";
    auto page = f.page(f.connect());
    // On screen, as a user has it: what the page shows is painted as it runs.
    page->resize(1200, 900);
    page->show();
    QApplication::processEvents();

    // One script measured in `runs` runs after a warm-up; false on a failure.
    auto measure = [&](int count, int runs, bool verbose, const char *goalNote) {
        const QByteArray text = script(count);
        const QString file = root.filePath(QStringLiteral("script-%1.sql").arg(count));
        {
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
                return false;
        }
        std::vector<double> ours, cpu, psqlTimes, stalls, idles;
        QString error;
        for (int i = 0; i <= runs; ++i) {
            if (!f.exec(reset))
                return false;
            const PageRun run = runPage(*page, text);
            const QStringList rows = f.column("SELECT count(*) FROM bench_rows");
            if (rows != QStringList{QString::number((count + 2) / 4)}) { // one INSERT in four statements
                std::fprintf(stderr, "the page's run left %s rows\n", qPrintable(rows.value(0)));
                return false;
            }
            if (!f.exec(reset))
                return false;
            const double psqlMs = runPsql(pg, f.database, file, &error);
            if (psqlMs < 0) {
                std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
                return false;
            }
            if (i == 0)
                continue; // warm-up
            const double idle = idleStallMs(std::max(run.ms, 50.0));
            ours.push_back(run.ms);
            cpu.push_back(run.cpuMs);
            psqlTimes.push_back(psqlMs);
            stalls.push_back(run.maxStallMs);
            idles.push_back(idle);
            if (verbose)
                std::printf("run %d: page %.1f ms (%.1f ms CPU), psql %.1f ms, longest stall %.2f ms (idle loop %.2f ms)\n",
                            i, run.ms, run.cpuMs, psqlMs, run.maxStallMs, idle);
        }
        const double oursMs = median(ours);
        const double psqlMs = median(psqlTimes);
        const double ratio = oursMs / psqlMs;
        const double worst = *std::max_element(stalls.begin(), stalls.end());
        const double idleWorst = *std::max_element(idles.begin(), idles.end());
        std::printf("\nstatements %d (a quarter each \\set, INSERT, UPDATE, SELECT), %d runs\n", count, runs);
        std::printf("page (median)              %.1f ms (%.1f ms CPU)\n", oursMs, median(cpu));
        std::printf("psql -X -q -f (median)     %.1f ms%s\n", psqlMs, goalNote);
        std::printf("ratio                      %.2f  (goal <= 1.30) %s\n", ratio, ratio <= 1.3 ? "ok" : "MISSED");
        std::printf("longest event-loop stall   %.2f ms (goal <= 50) %s; idle loop %.2f ms\n", worst,
                    worst <= 50 ? "ok" : "MISSED", idleWorst);
        return true;
    };
    if (!measure(statements, runs, true, ""))
        return 1;
    // A small batch: the fixed cost of a run against psql's whole run, its connection included.
    if (!measure(50, std::max(runs, 9), false, " (including its connection)"))
        return 1;
    return 0;
}
