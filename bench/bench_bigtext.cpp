// Big input on the GUI thread: the longest event-loop stall, beside that of an
// idle loop, while
//   - an editor page opens a script of about 100 MB and shows it;
//   - a result view switches to its Text page for 1,664 columns x 300 rows;
//   - a result view switches to its Text page for one cell of 200 MB.
// Goal: no stall over 200 ms.
//
//   bench_bigtext [--script-mb N] [--cell-mb N] [--only script|columns|cell]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV (bench/run-bigtext starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"

#include "pg/Connection.h"
#include "pg/Result.h"
#include "editor/SqlEditor.h"
#include "results/EditorPage.h"
#include "results/ResultTextView.h"
#include "results/ResultView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tellmora;
using test::PgTestServer;
using tellmora::bench::idleStallMs;

namespace {

int argument(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == name)
            return QByteArray(argv[i + 1]).toInt();
    return fallback;
}

struct Stall
{
    double worstMs = 0;  // longest gap between two ticks of a 1 ms timer
    double actionMs = 0; // the action's own call
    double afterMs = 0;  // longest gap once the call had returned (timers, painting)
    double paintMs = -1; // the longest paint of the view, where measured
    double shownMs = -1;   // from the call until the new text was in the view, where measured
    double paintedMs = -1; // from the call until the view had painted it, where measured
};

// Runs action on the loop with a 1 ms ticker beside it and keeps the loop
// going for settleMs after it (delayed work: timers, painting, styling), and
// further until done() holds, however long that takes.
Stall measure(const std::function<void()> &action, double settleMs, const std::function<bool()> &done = {})
{
    Stall stall;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    bool started = false;
    bool returned = false;
    bool afterFirstTick = false;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (started)
            stall.worstMs = std::max(stall.worstMs, sinceTick.nsecsElapsed() / 1e6);
        if (afterFirstTick)
            stall.afterMs = std::max(stall.afterMs, sinceTick.nsecsElapsed() / 1e6);
        afterFirstTick = returned;
        sinceTick.restart();
        if (started && clock.nsecsElapsed() / 1e6 >= settleMs && (!done || done()))
            loop.quit();
    });
    QTimer::singleShot(20, [&] {
        started = true;
        clock.start();
        QElapsedTimer own;
        own.start();
        action();
        stall.actionMs = own.nsecsElapsed() / 1e6;
        returned = true;
    });
    sinceTick.start();
    ticker.start();
    loop.exec();
    return stall;
}

// Every result of one query, whole (no chunks).
std::vector<pg::Result> fetch(const QString &db, const QByteArray &sql)
{
    std::vector<pg::Result> results;
    pg::Connection connection;
    QEventLoop loop;
    QObject::connect(&connection, &pg::Connection::stateChanged, [&](pg::Connection::State state) {
        if (state == pg::Connection::Ready && results.empty()) {
            if (!connection.execute(sql, 0, std::nullopt))
                loop.quit();
        } else if (state == pg::Connection::Failed) {
            std::fprintf(stderr, "connection failed: %s\n", qPrintable(connection.lastError()));
            loop.quit();
        }
    });
    QObject::connect(&connection, &pg::Connection::resultReady, [&](const pg::Result &r) { results.push_back(r); });
    QObject::connect(&connection, &pg::Connection::queryFinished, [&] { loop.quit(); });
    connection.open(PgTestServer::instance().conninfo(db));
    loop.exec();
    return results;
}

// The longest paint of one widget: what of a stall is the first paint.
class PaintClock : public QObject
{
public:
    explicit PaintClock(QWidget *widget)
    {
        widget->installEventFilter(this);
    }
    double longestMs = 0;
    std::function<void()> painted; // after each paint

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        QElapsedTimer clock;
        clock.start();
        auto *widget = static_cast<QWidget *>(watched);
        widget->removeEventFilter(this);
        QCoreApplication::sendEvent(widget, event);
        widget->installEventFilter(this);
        longestMs = std::max(longestMs, clock.nsecsElapsed() / 1e6);
        if (painted)
            painted();
        return true;
    }
};

// Switching to the Text page, then scrolling it right by a page. The text is
// built after the call: the stalls count until the view has painted it,
// however long that takes.
std::pair<Stall, Stall> textPage(const std::vector<pg::Result> &results)
{
    ResultView view;
    view.resize(1200, 800);
    view.show();
    view.begin(QStringLiteral("big"));
    for (const pg::Result &r : results)
        view.append(r);
    view.finish(QStringLiteral("done"));
    QCoreApplication::processEvents();
    auto *text = view.findChild<ResultTextView *>(QStringLiteral("textView"));
    PaintClock paint(text->viewport());
    QElapsedTimer sinceCall;
    double shownMs = -1;
    double paintedMs = -1;
    QObject::connect(text, &ResultTextView::textShown, [&] {
        if (shownMs < 0)
            shownMs = sinceCall.nsecsElapsed() / 1e6;
    });
    paint.painted = [&] {
        if (shownMs >= 0 && paintedMs < 0)
            paintedMs = sinceCall.nsecsElapsed() / 1e6;
    };
    Stall shown = measure(
        [&] {
            sinceCall.start();
            view.setViewMode(ResultView::Text);
        },
        1500, [&] { return paintedMs >= 0; });
    shown.paintMs = paint.longestMs;
    shown.shownMs = shownMs;
    shown.paintedMs = paintedMs;
    paint.painted = nullptr;
    QScrollBar *bar = text->horizontalScrollBar();
    PaintClock scrollPaint(text->viewport());
    Stall scrolled = measure([&] { bar->setValue(bar->value() + bar->pageStep()); }, 1000);
    scrolled.paintMs = scrollPaint.longestMs;
    return {shown, scrolled};
}

void report(const char *what, const Stall &stall, double idle, bool &allMet)
{
    const bool met = stall.worstMs <= 200;
    allMet = allMet && met;
    std::printf("%-38s longest stall %7.1f ms (goal <= 200) %s; the call itself %7.1f ms, longest stall after it "
                "%6.1f ms; idle loop %.2f ms\n",
                what, stall.worstMs, met ? "ok" : "MISSED", stall.actionMs, stall.afterMs, idle);
    if (stall.paintMs >= 0)
        std::printf("%-38s first paint %.1f ms\n", "", stall.paintMs);
    if (stall.shownMs >= 0)
        std::printf("%-38s text shown after %.1f ms, painted after %.1f ms\n", "", stall.shownMs, stall.paintedMs);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int scriptMb = argument(argc, argv, "--script-mb", 100);
    const int cellMb = argument(argc, argv, "--cell-mb", 200);
    QByteArray only;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--only")
            only = argv[i + 1];
    const auto wanted = [&](const char *part) { return only.isEmpty() || only == part; };
    if (!PgTestServer::available()) {
        std::fprintf(stderr, "no test server: set TELLMORA_PG_ENV (bench/run-bigtext does)\n");
        return 2;
    }
    const PgTestServer &pg = PgTestServer::instance();
    const QString db = pg.createDatabase(QStringLiteral("bench_bigtext"));
    bool allMet = true;

    // A script of ordinary statements, about scriptMb MB.
    QTemporaryDir dir;
    if (wanted("script")) {
        const QString path = dir.filePath(QStringLiteral("big.sql"));
        {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return 2;
            QByteArray block;
            for (int i = 0; i < 1000; ++i)
                block += "INSERT INTO items (id, name, note) VALUES (" + QByteArray::number(i)
                    + ", 'item " + QByteArray::number(i) + "', 'a note that makes the line longer'); -- c\n";
            const qint64 target = qint64(scriptMb) << 20;
            for (qint64 written = 0; written < target; written += block.size())
                file.write(block);
        }
        {
            EditorPage page(nullptr, QStringLiteral("Script 1"));
            page.resize(1200, 800);
            page.show();
            QCoreApplication::processEvents();
            const double idle = idleStallMs(1000);
            QString error;
            // A large script arrives after the call: the stalls count until
            // its text is shown, however long that takes.
            QElapsedTimer sinceCall;
            double shownMs = -1;
            const auto shown = [&] {
                if (shownMs < 0 && !page.editor()->isLoading() && page.editor()->length() > 0)
                    shownMs = sinceCall.nsecsElapsed() / 1e6;
                return shownMs >= 0;
            };
            QObject::connect(page.editor(), &QsciScintilla::linesChanged, shown);
            const Stall stall = measure(
                [&] {
                    sinceCall.start();
                    page.openFile(path, &error);
                },
                1000, shown);
            report(qPrintable(QStringLiteral("open a %1 MB script").arg(scriptMb)), stall, idle, allMet);
            std::printf("%-38s text shown after %.1f ms (%lld bytes)\n", "", shownMs,
                        static_cast<long long>(page.editor()->length()));
            page.editor()->setModified(false);
        }
    }

    if (wanted("columns")) {
        QByteArray sql = "SELECT ";
        for (int c = 1; c <= 1664; ++c)
            sql += (c > 1 ? ", " : "") + QByteArray("g + ") + QByteArray::number(c) + " AS col_"
                + QByteArray::number(c);
        sql += " FROM generate_series(1, 300) g";
        const std::vector<pg::Result> results = fetch(db, sql);
        const double idle = idleStallMs(1000);
        const auto [shown, scrolled] = textPage(results);
        report("Text page, 1,664 columns x 300 rows", shown, idle, allMet);
        report("  scrolled right by a page", scrolled, idle, allMet);
    }
    if (wanted("cell")) {
        const std::vector<pg::Result> results =
            fetch(db, "SELECT 1 AS id, repeat('x', " + QByteArray::number(qint64(cellMb) << 20) + ") AS big");
        const double idle = idleStallMs(1000);
        report(qPrintable(QStringLiteral("Text page, one cell of %1 MB").arg(cellMb)), textPage(results).first, idle,
               allMet);
    }
    pg.dropDatabase(db);
    std::printf("goal (no stall over 200 ms): %s\n", allMet ? "met" : "MISSED");
    return 0;
}
