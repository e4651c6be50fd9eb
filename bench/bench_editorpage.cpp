// Runs a generated psql script of small statements (\set, INSERT, UPDATE and
// SELECT of a few rows with :var uses) through a connected editor page, until
// every statement's line is shown in its Messages log, and the same script
// through a psql already connected to the same server (\i), and prints the
// ratio and the event-loop stalls of the page's runs beside those of an idle
// loop run as long; then the same for a batch of 50 statements, where a run's
// fixed cost shows.
//
//   bench_editorpage [--statements N] [--runs N] [--trace] [--trace-over MS] [--trace-small]
//
// Stalls: this machine is a VM whose idle loop alone stalls 20-190 ms now and
// then, while the thread shows neither waiting for a CPU nor sleeping (the
// host does not run the virtual CPU; no clock inside sees it). A single
// longest stall is therefore mostly the machine's. What the page causes
// comes back in every run, so the goal is read on the median of the runs'
// longest stalls, printed beside the idle loop's measured the same way, with
// the worst run and the spread of all stalls for both.
//
// --trace prints each stall over 20 ms (--trace-over MS) with the events that
// ran in it; --trace-small also sums the shorter ones by receiver and type.
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV
// (bench/run-editorpage starts one).

#include "BenchSupport.h"
#include "EditorPageFixture.h"
#include "Wait.h"

#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"
#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <unistd.h>
#include <vector>

using namespace tellmora;
using tellmora::test::PgTestServer;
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

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Time this thread waited for a CPU while it could run (the scheduler's own
// account): a stall made of that is the machine's, not the page's.
double runQueueMs()
{
    static const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[128];
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = 0;
    unsigned long long running = 0, waiting = 0;
    std::sscanf(text, "%llu %llu", &running, &waiting);
    return waiting / 1e6;
}

// One event the GUI thread's loop delivered (or, for the shorter ones, a
// sum by receiver and type).
struct Delivered
{
    QByteArray what;
    double ms = 0;
    double cpuMs = 0; // for a sum: how many
};

// Times every event its loop delivers while tracing, to say what ran in a stall.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool tracing = false;
    double traceOverMs = 20; // the stalls printed
    bool smallKinds = false; // the shorter events summed by receiver and type too
    std::vector<Delivered> ran; // events of 1 ms or more since the last tick
    int smallCount = 0;         // and the shorter ones
    double smallMs = 0;
    std::map<QByteArray, Delivered> smallByKind;
    std::map<QByteArray, Delivered> wholeRun; // every event of a run by receiver and type

    void clearTrace()
    {
        ran.clear();
        smallCount = 0;
        smallMs = 0;
        smallByKind.clear();
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (tracing && smallKinds && depth > 0 && event->type() == QEvent::Paint) {
            // What a window's update paints, by widget.
            QElapsedTimer clock;
            clock.start();
            const QByteArray what = QByteArrayLiteral("  paint ") + receiver->metaObject()->className();
            const bool result = QApplication::notify(receiver, event);
            const double ms = clock.nsecsElapsed() / 1e6;
            for (Delivered *kind : {&smallByKind[what], &wholeRun[what]}) {
                kind->ms += ms;
                kind->cpuMs += 1;
            }
            return result;
        }
        if (!tracing || depth > 0)
            return QApplication::notify(receiver, event);
        // Described before delivery: the event may delete its receiver.
        QByteArray what = QByteArray::number(int(event->type())) + ' ';
        for (QObject *o = receiver; o; o = o->parent()) {
            what += o->metaObject()->className();
            if (!o->objectName().isEmpty())
                what += '(' + o->objectName().toUtf8() + ')';
            if (o->parent())
                what += '<';
        }
        ++depth;
        const double cpu = threadCpuMs();
        QElapsedTimer clock;
        clock.start();
        const bool result = QApplication::notify(receiver, event);
        const double ms = clock.nsecsElapsed() / 1e6;
        --depth;
        if (smallKinds) {
            Delivered &kind = wholeRun[what];
            kind.ms += ms;
            kind.cpuMs += 1;
        }
        if (ms >= 1) {
            ran.push_back({what, ms, threadCpuMs() - cpu});
        } else {
            ++smallCount;
            smallMs += ms;
            if (smallKinds) {
                Delivered &kind = smallByKind[what];
                kind.ms += ms;
                kind.cpuMs += 1;
            }
        }
        return result;
    }

private:
    int depth = 0;
};

// One gap between ticks of a 1 ms timer: how long the loop did not turn, how
// much of that the thread ran (as its clock counts: time the host took the
// virtual CPU away counts as running too) and how much it waited for a CPU;
// the rest it slept.
struct Gap
{
    double ms = 0;
    double runningMs = 0;
    double queuedMs = 0;
    int index = 0; // 0: the gap in which the run starts
    std::vector<Delivered> ran;
    int smallCount = 0;
    double smallMs = 0;
    std::map<QByteArray, Delivered> smallByKind;
};

// A 1 ms timer on the GUI thread's loop, keeping every gap between its ticks.
class LoopWatch
{
public:
    explicit LoopWatch(TimedApplication &app)
        : app(app)
    {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
    }

    void start()
    {
        gaps.clear();
        traced.clear();
        app.clearTrace();
        app.wholeRun.clear();
        since.start();
        cpu = threadCpuMs();
        queued = runQueueMs();
        ticker.start();
    }
    void stop() { ticker.stop(); }

    std::vector<double> gaps;
    Gap longest;
    std::vector<Gap> traced; // while tracing, each gap over traceOverMs

private:
    void tick()
    {
        // One reading of each clock ends this gap and starts the next: the
        // watch itself should cost the loop little.
        const double ms = since.nsecsElapsed() / 1e6;
        since.restart();
        const double cpuNow = threadCpuMs();
        const double queuedNow = runQueueMs();
        Gap gap;
        gap.ms = ms;
        gap.runningMs = cpuNow - cpu;
        gap.queuedMs = queuedNow - queued;
        cpu = cpuNow;
        queued = queuedNow;
        gap.index = int(gaps.size());
        gaps.push_back(gap.ms);
        if (app.tracing && gap.ms > app.traceOverMs) {
            gap.ran = std::move(app.ran);
            gap.smallCount = app.smallCount;
            gap.smallMs = app.smallMs;
            gap.smallByKind = std::move(app.smallByKind);
            traced.push_back(gap);
        }
        if (gap.index == 0 || gap.ms > longest.ms)
            longest = std::move(gap);
        app.clearTrace();
    }

    TimedApplication &app;
    QTimer ticker;
    QElapsedTimer since;
    double cpu = 0;
    double queued = 0;
};

struct PageRun
{
    double ms = 0;
    double cpuMs = 0; // of this process while the page ran
};

// Every statement of a run of `count` script lines has its line in the log.
bool logComplete(const QTextDocument *log, int count)
{
    static const QRegularExpression timed(QStringLiteral(": .* \\(\\d+ ms\\)$"));
    const int statements = count - (count + 3) / 4; // each fourth line is a \set
    return log->blockCount() >= statements && timed.match(log->lastBlock().text()).hasMatch();
}

PageRun runPage(EditorPage &page, const QByteArray &text, int count, LoopWatch &watch)
{
    PageRun run;
    // Each run starts with an empty log, so that its lines can be counted.
    auto *messages = page.findChild<QPlainTextEdit *>(QStringLiteral("messages"));
    messages->clear();
    page.editor()->setText(QString::fromUtf8(text));
    page.editor()->selectAll();
    // A script is in the editor before it runs: its analysis on the pool
    // threads has ended and the editor has taken the result.
    LanguageServices &services = *page.editor()->languageServices();
    (void)test::waitForExternal(
        [&] { return !services.semanticTimer.isActive() && !services.semanticWatcher.isRunning(); });
    test::drainPosted();
    QElapsedTimer clock;
    watch.start();
    clock.start();
    const double cpuBefore = cpuMs();
    page.run();
    // Until the run has ended and its last statement's line is in the log.
    (void)test::waitUntil([&] { return !page.isRunning() && logComplete(messages->document(), count); });
    run.ms = clock.nsecsElapsed() / 1e6;
    // The watch goes on a few ticks more: what the run's end shows is
    // painted in the turns after.
    {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    run.cpuMs = cpuMs() - cpuBefore;
    watch.stop();
    return run;
}

// The loop with nothing to do, as long as the page's run took.
void idleLoop(double ms, LoopWatch &watch)
{
    QEventLoop loop;
    QTimer::singleShot(int(std::max(ms, 50.0)), &loop, &QEventLoop::quit);
    watch.start();
    loop.exec();
    watch.stop();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// What the user must still see after a run of the script: a log line with
// its time for every statement, and the last SELECT's rows when a SELECT ends it.
bool showsEverything(EditorPage &page, int count)
{
    page.resultPanel()->flushLog();
    const QTextDocument *log = page.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->document();
    const int statements = count - (count + 3) / 4; // each fourth line is a \set
    const QRegularExpression timed(QStringLiteral(": .* \\(\\d+ ms\\)$"));
    QTextBlock block = log->lastBlock();
    for (int i = 0; i < statements; ++i, block = block.previous()) {
        if (!block.isValid() || !timed.match(block.text()).hasMatch()) {
            std::fprintf(stderr, "the log lacks statement %d from the end: %s\n", i + 1, qPrintable(block.text()));
            return false;
        }
    }
    const int shown = page.resultPanel()->resultView()->model()->rowCount();
    if (count % 4 == 0 && shown != 3) {
        std::fprintf(stderr, "the grid shows %d rows, not the last SELECT's 3\n", shown);
        return false;
    }
    return true;
}

void printGap(const Gap &gap)
{
    std::printf("  gap %d: %.2f ms, %.2f running, %.2f waiting for a CPU; %d shorter events %.2f ms\n", gap.index,
                gap.ms, gap.runningMs, gap.queuedMs, gap.smallCount, gap.smallMs);
    for (const Delivered &d : gap.ran)
        std::printf("    %.2f ms (%.2f running) %s\n", d.ms, d.cpuMs, d.what.constData());
    for (const auto &[what, d] : gap.smallByKind)
        if (d.ms >= 0.2)
            std::printf("    %.2f ms in %d shorter: %s\n", d.ms, int(d.cpuMs), what.constData());
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    TimedApplication app(argc, argv);
    int statements = 6000;
    int runs = 7;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--trace"))
            app.tracing = true;
        else if (args[i] == QLatin1String("--trace-small"))
            app.tracing = app.smallKinds = true;
        else if (args[i] == QLatin1String("--trace-over") && i + 1 < args.size())
            app.tracing = true, app.traceOverMs = args[++i].toDouble();
        else if (args[i] == QLatin1String("--statements") && i + 1 < args.size())
            statements = std::max(4, args[++i].toInt());
        else if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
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
    LoopWatch watch(app);
    // psql connected ahead, as the page is.
    bench::ConnectedPsql psql;
    {
        QString error;
        if (!psql.start(pg.binDir + QStringLiteral("/psql"),
                        {QStringLiteral("host=%1 port=%2 dbname=%3 user=%4 sslmode=disable")
                             .arg(pg.host).arg(pg.port).arg(f.database, pg.user)},
                        QProcessEnvironment::systemEnvironment(), &error)) { // the fixture's pgpass file
            std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
            return 1;
        }
    }

    // One script measured in `runs` runs after a warm-up; false on a failure.
    auto measure = [&](int count, int runs, bool verbose) {
        const QByteArray text = script(count);
        const QString file = root.filePath(QStringLiteral("script-%1.sql").arg(count));
        {
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
                return false;
        }
        std::vector<double> ours, cpu, psqlTimes, stalls, idles, pageGaps, idleGaps;
        QString error;
        for (int i = 0; i <= runs; ++i) {
            if (!f.exec(reset))
                return false;
            const PageRun run = runPage(*page, text, count, watch);
            const Gap longest = watch.longest;
            const std::vector<Gap> traced = watch.traced;
            const std::map<QByteArray, Delivered> wholeRun = app.wholeRun;
            if (i > 0)
                pageGaps.insert(pageGaps.end(), watch.gaps.begin(), watch.gaps.end());
            const QStringList rows = f.column("SELECT count(*) FROM bench_rows");
            if (rows != QStringList{QString::number((count + 2) / 4)}) { // one INSERT in four statements
                std::fprintf(stderr, "the page's run left %s rows\n", qPrintable(rows.value(0)));
                return false;
            }
            if (!showsEverything(*page, count))
                return false;
            if (!f.exec(reset))
                return false;
            const double psqlMs = psql.runFile(file, &error);
            if (psqlMs < 0) {
                std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
                return false;
            }
            if (i == 0)
                continue; // warm-up
            idleLoop(run.ms, watch);
            idleGaps.insert(idleGaps.end(), watch.gaps.begin(), watch.gaps.end());
            ours.push_back(run.ms);
            cpu.push_back(run.cpuMs);
            psqlTimes.push_back(psqlMs);
            stalls.push_back(longest.ms);
            idles.push_back(watch.longest.ms);
            if (verbose) {
                std::printf("run %d: page %.1f ms (%.1f ms CPU), psql %.1f ms, longest stall %.2f ms (gap %d: %.2f "
                            "running, %.2f waiting for a CPU); idle loop %.2f ms\n",
                            i, run.ms, run.cpuMs, psqlMs, longest.ms, longest.index, longest.runningMs,
                            longest.queuedMs, watch.longest.ms);
                for (const Gap &gap : traced)
                    printGap(gap);
                if (app.smallKinds) {
                    std::vector<std::pair<QByteArray, Delivered>> kinds(wholeRun.begin(), wholeRun.end());
                    std::sort(kinds.begin(), kinds.end(),
                              [](const auto &a, const auto &b) { return a.second.ms > b.second.ms; });
                    std::printf("  the run's events by receiver and type, the dearest first:\n");
                    for (size_t k = 0; k < std::min<size_t>(kinds.size(), 12); ++k)
                        std::printf("    %.2f ms in %d: %s\n", kinds[k].second.ms, int(kinds[k].second.cpuMs),
                                    kinds[k].first.constData());
                }
                for (const Gap &gap : watch.traced) {
                    std::printf("  (idle loop)");
                    printGap(gap);
                }
            }
        }
        const double oursMs = median(ours);
        const double psqlMs = median(psqlTimes);
        const double ratio = oursMs / psqlMs;
        const double stall = median(stalls);
        std::printf("\nstatements %d (a quarter each \\set, INSERT, UPDATE, SELECT), %d runs\n", count, runs);
        std::printf("page (median)              %.1f ms (%.1f ms CPU)\n", oursMs, median(cpu));
        std::printf("psql, connected (median)   %.1f ms\n", psqlMs);
        std::printf("ratio                      %.2f  (goal <= 1.30) %s\n", ratio, ratio <= 1.3 ? "ok" : "MISSED");
        std::printf("longest event-loop stall   %.2f ms, median of the runs (goal <= 50) %s; idle loop %.2f ms\n",
                    stall, stall <= 50 ? "ok" : "MISSED", median(idles));
        std::printf("  worst run                %.2f ms; idle loop %.2f ms\n",
                    *std::max_element(stalls.begin(), stalls.end()), *std::max_element(idles.begin(), idles.end()));
        std::printf("  stalls p99 / p99.9       %.2f / %.2f ms; idle loop %.2f / %.2f ms\n",
                    percentile(pageGaps, 0.99), percentile(pageGaps, 0.999), percentile(idleGaps, 0.99),
                    percentile(idleGaps, 0.999));
        auto over = [](const std::vector<double> &gaps, double ms) {
            return std::count_if(gaps.begin(), gaps.end(), [ms](double g) { return g > ms; });
        };
        std::printf("  stalls over 20 / 50 ms   %td / %td; idle loop %td / %td\n", over(pageGaps, 20),
                    over(pageGaps, 50), over(idleGaps, 20), over(idleGaps, 50));
        return true;
    };
    if (!measure(statements, runs, true))
        return 1;
    // A small batch: the fixed cost of a run.
    if (!measure(50, std::max(runs, 9), false))
        return 1;
    return 0;
}
