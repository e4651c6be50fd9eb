// Fetches 1,000,000 rows through pg::Connection in chunks into a ResultView
// (model, grid, header sizing) and reports:
//   - the longest event-loop stall while rows arrive, beside the same figure of an idle loop;
//   - the time until the first rows are painted, against the time the first chunk takes to arrive;
//   - scrolling the grid from top to bottom in 100 page steps, the slowest step;
//   - the longest stall while 1,664 columns x 300 rows, then one 200 MB cell, arrive.
//
//   bench_resultview [--rows N]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV (bench/run-resultview starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"

#include "pg/Connection.h"
#include "pg/Result.h"
#include "results/ResultView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace tellmora;
using test::PgTestServer;
using tellmora::bench::idleStallMs;

namespace {

// Notes when the first paint of the grid that shows rows begins and ends:
// the rows are on screen when the viewport's paint event has been handled.
class PaintClock : public QApplication
{
public:
    using QApplication::QApplication;

    QAbstractItemView *grid = nullptr;
    const QElapsedTimer *clock = nullptr;
    double beganMs = -1;
    double endedMs = -1;

    void watch(QAbstractItemView *view, const QElapsedTimer *elapsed)
    {
        grid = view;
        clock = elapsed;
        beganMs = endedMs = -1;
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!grid || receiver != grid->viewport() || event->type() != QEvent::Paint || endedMs >= 0
            || grid->model()->rowCount() == 0)
            return QApplication::notify(receiver, event);
        beganMs = clock->nsecsElapsed() / 1e6;
        const bool handled = QApplication::notify(receiver, event);
        endedMs = clock->nsecsElapsed() / 1e6;
        return handled;
    }
};

// One query streamed into a shown result view, with a 1 ms ticker beside it.
struct Stream
{
    int rows = 0;
    double totalMs = 0;
    double firstChunkMs = -1;
    double firstPaintBeganMs = -1;
    double firstRowsPaintedMs = -1;
    double worstStall = 0;
    double worstAt = 0;
    double worstAfterFirstPaint = 0;  // stalls that began once the first rows were on screen
    double appendMs = 0;
    double worstAppend = 0;
    bool ok = true;
};

// Streams `sql` in chunks of 1000 rows into `view`; the stall is measured from
// the query's start until `settleMs` after its end, so the paint that follows
// the last rows counts too.
Stream stream(ResultView &view, const QByteArray &conninfo, const QByteArray &sql, double settleMs)
{
    Stream s;
    auto *grid = view.findChild<QTableView *>(QStringLiteral("grid"));
    QElapsedTimer clock;
    auto *paints = static_cast<PaintClock *>(QCoreApplication::instance());
    paints->watch(grid, &clock);

    pg::Connection connection;
    QEventLoop loop;
    bool fetching = false;
    bool started = false;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double stall = sinceTick.nsecsElapsed() / 1e6;
        const double now = clock.nsecsElapsed() / 1e6;
        if (fetching && stall > s.worstStall) {
            s.worstStall = stall;
            s.worstAt = now;
        }
        if (fetching && paints->endedMs >= 0 && now - stall > paints->endedMs)
            s.worstAfterFirstPaint = std::max(s.worstAfterFirstPaint, stall);
        sinceTick.restart();
    });
    QObject::connect(&connection, &pg::Connection::stateChanged, [&](pg::Connection::State state) {
        if (state == pg::Connection::Ready && !started) {
            started = true;
            view.begin(QString::fromUtf8(sql.left(60)));
            fetching = true;
            sinceTick.restart();
            clock.start();
            connection.execute(sql, 1000, std::nullopt);
        } else if (state == pg::Connection::Failed) {
            std::fprintf(stderr, "connection failed: %s\n", qPrintable(connection.lastError()));
            s.ok = false;
            loop.quit();
        }
    });
    QObject::connect(&connection, &pg::Connection::resultReady, [&](const pg::Result &result) {
        if (result.isError()) {
            std::fprintf(stderr, "query failed: %s\n", qPrintable(result.errorMessage()));
            s.ok = false;
        }
        if (s.firstChunkMs < 0 && result.rowCount() > 0)
            s.firstChunkMs = clock.nsecsElapsed() / 1e6;
        QElapsedTimer inAppend;
        inAppend.start();
        view.append(result);
        s.appendMs += inAppend.nsecsElapsed() / 1e6;
        s.worstAppend = std::max(s.worstAppend, inAppend.nsecsElapsed() / 1e6);
    });
    QObject::connect(&connection, &pg::Connection::queryFinished, [&] {
        view.finish(QStringLiteral("done"));
        s.totalMs = clock.nsecsElapsed() / 1e6;
        QTimer::singleShot(int(settleMs), &loop, [&] {
            fetching = false;
            loop.quit();
        });
    });
    ticker.start();
    sinceTick.start();
    connection.open(conninfo);
    loop.exec();
    ticker.stop();
    s.rows = view.model()->rowCount();
    s.firstPaintBeganMs = paints->beganMs;
    s.firstRowsPaintedMs = paints->endedMs;
    paints->watch(nullptr, nullptr);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    PaintClock app(argc, argv);
    const int rowsWanted = tellmora::bench::rowsArgument(argc, argv);
    const QString db = tellmora::bench::fetchRowsDatabase(QStringLiteral("bench_view"), rowsWanted, false, "run-resultview");
    if (db.isEmpty())
        return 2;
    const PgTestServer &pg = PgTestServer::instance();

    ResultView view;
    view.resize(1200, 800);
    view.show();
    // A window is on screen, painted once, before anyone runs a query in it.
    QApplication::processEvents();
    auto *grid = view.findChild<QTableView *>(QStringLiteral("grid"));
    const Stream s = stream(view, pg.conninfo(db), "SELECT id, label, amount, at, flag FROM fetch_rows", 0);
    if (!s.ok)
        return 1;
    QApplication::processEvents();
    const double idle = idleStallMs(std::min(s.totalMs, 5000.0));

    // Scrolling: 100 steps from top to bottom, each painted before the next.
    QScrollBar *bar = grid->verticalScrollBar();
    double worstStep = 0;
    double sumSteps = 0;
    for (int i = 1; i <= 100; ++i) {
        QElapsedTimer step;
        step.start();
        bar->setValue(int(qint64(bar->maximum()) * i / 100));
        grid->viewport()->repaint();
        const double ms = step.nsecsElapsed() / 1e6;
        worstStep = std::max(worstStep, ms);
        sumSteps += ms;
    }

    std::printf("rows %d in %.0f ms (%.0f ms in ResultView::append, slowest chunk %.2f ms)\n", s.rows, s.totalMs,
                s.appendMs, s.worstAppend);
    std::printf("longest stall while rows arrive %.2f ms at %.0f ms (goal <= 20; idle loop %.2f ms); "
                "after the first rows were painted %.2f ms\n",
                s.worstStall, s.worstAt, idle, s.worstAfterFirstPaint);
    std::printf("first chunk arrived %.1f ms, first rows painted %.1f ms (paint began %.1f ms): ratio %.2f (goal < 2)\n",
                s.firstChunkMs, s.firstRowsPaintedMs, s.firstPaintBeganMs, s.firstRowsPaintedMs / s.firstChunkMs);
    std::printf("scrolling top to bottom in 100 steps: slowest %.2f ms, mean %.2f ms (goal <= 16)\n", worstStep,
                sumSteps / 100);

    // Big input: the widest result the server makes, and one huge cell. The
    // anchor is the idle loop of the same length.
    QByteArray wide = "SELECT ";
    for (int c = 1; c <= 1664; ++c)
        wide += (c > 1 ? ", " : "") + QByteArray("(g * ") + QByteArray::number(c) + ")::text AS column_"
            + QByteArray::number(c);
    wide += " FROM generate_series(1, 300) g";
    const struct
    {
        const char *name;
        QByteArray sql;
    } big[] = {{"1664 columns x 300 rows", wide}, {"one 200 MB cell", "SELECT repeat('x', 200000000) AS big"}};
    for (const auto &[name, sql] : big) {
        ResultView bigView;
        bigView.resize(1200, 800);
        bigView.show();
        QApplication::processEvents();
        const Stream b = stream(bigView, pg.conninfo(db), sql, 500);
        if (!b.ok)
            return 1;
        const double bigIdle = idleStallMs(std::min(b.totalMs + 500, 5000.0));
        std::printf("%s: %.0f ms, longest stall %.2f ms at %.0f ms (goal <= 200) %s; idle loop %.2f ms; "
                    "slowest ResultView::append %.2f ms\n",
                    name, b.totalMs, b.worstStall, b.worstAt, b.worstStall <= 200 ? "ok" : "MISSED", bigIdle,
                    b.worstAppend);
    }
    pg.dropDatabase(db);
    return 0;
}
