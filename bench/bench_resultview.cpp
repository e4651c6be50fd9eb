// Fetches 1,000,000 rows through pg::Connection in chunks into a ResultView
// (model, grid, header sizing) and reports:
//   - the longest event-loop stall while rows arrive, beside the same figure of an idle loop;
//   - the time until the first rows are painted, against the time the first chunk takes to arrive;
//   - scrolling the grid from top to bottom in 100 page steps, the slowest step.
//
//   bench_resultview [--rows N]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV (bench/run-resultview starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"

#include "pg/Connection.h"
#include "pg/Result.h"
#include "results/ResultView.h"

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

// Notes the first paint of the grid that shows rows.
class PaintWatch : public QObject
{
public:
    PaintWatch(ResultView *view, QElapsedTimer *clock) : view(view), clock(clock) {}
    double firstRowsPaintedMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && firstRowsPaintedMs < 0 && view->model()->rowCount() > 0)
            firstRowsPaintedMs = clock->nsecsElapsed() / 1e6;
        return QObject::eventFilter(watched, event);
    }

private:
    ResultView *view;
    QElapsedTimer *clock;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int rowsWanted = tellmora::bench::rowsArgument(argc, argv);
    const QString db = tellmora::bench::fetchRowsDatabase(QStringLiteral("bench_view"), rowsWanted, false, "run-resultview");
    if (db.isEmpty())
        return 2;
    const PgTestServer &pg = PgTestServer::instance();

    ResultView view;
    view.resize(1200, 800);
    view.show();
    auto *grid = view.findChild<QTableView *>(QStringLiteral("grid"));
    QElapsedTimer clock;
    PaintWatch watch(&view, &clock);
    grid->viewport()->installEventFilter(&watch);

    pg::Connection connection;
    QEventLoop loop;
    bool fetching = false;
    double firstChunkMs = -1;
    double worstStall = 0;
    double appendMs = 0;
    double worstAppend = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    double worstAt = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (fetching && sinceTick.nsecsElapsed() / 1e6 > worstStall) {
            worstStall = sinceTick.nsecsElapsed() / 1e6;
            worstAt = clock.nsecsElapsed() / 1e6;
        }
        sinceTick.restart();
    });
    QObject::connect(&connection, &pg::Connection::stateChanged, [&](pg::Connection::State state) {
        if (state == pg::Connection::Ready && !fetching && firstChunkMs < 0) {
            view.begin(QStringLiteral("SELECT * FROM fetch_rows"));
            fetching = true;
            sinceTick.restart();
            clock.start();
            connection.execute("SELECT id, label, amount, at, flag FROM fetch_rows", 1000, std::nullopt);
        } else if (state == pg::Connection::Failed) {
            std::fprintf(stderr, "connection failed: %s\n", qPrintable(connection.lastError()));
            loop.quit();
        }
    });
    QObject::connect(&connection, &pg::Connection::resultReady, [&](const pg::Result &result) {
        if (firstChunkMs < 0 && result.rowCount() > 0)
            firstChunkMs = clock.nsecsElapsed() / 1e6;
        QElapsedTimer inAppend;
        inAppend.start();
        view.append(result);
        appendMs += inAppend.nsecsElapsed() / 1e6;
        worstAppend = std::max(worstAppend, inAppend.nsecsElapsed() / 1e6);
    });
    QObject::connect(&connection, &pg::Connection::queryFinished, [&] {
        view.finish(QStringLiteral("done"));
        fetching = false;
        loop.quit();
    });
    ticker.start();
    sinceTick.start();
    connection.open(pg.conninfo(db));
    loop.exec();
    const double totalMs = clock.nsecsElapsed() / 1e6;
    ticker.stop();
    const int rows = view.model()->rowCount();
    QApplication::processEvents();
    const double idle = idleStallMs(std::min(totalMs, 5000.0));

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

    std::printf("rows %d in %.0f ms (%.0f ms in ResultView::append, slowest chunk %.2f ms)\n", rows, totalMs,
                appendMs, worstAppend);
    std::printf("longest stall while rows arrive %.2f ms at %.0f ms (goal <= 50; idle loop %.2f ms)\n", worstStall,
                worstAt, idle);
    std::printf("first chunk arrived %.1f ms, first rows painted %.1f ms: ratio %.2f (goal < 2)\n", firstChunkMs,
                watch.firstRowsPaintedMs, watch.firstRowsPaintedMs / firstChunkMs);
    std::printf("scrolling top to bottom in 100 steps: slowest %.2f ms, mean %.2f ms (goal <= 16)\n", worstStep,
                sumSteps / 100);
    pg.dropDatabase(db);
    return 0;
}
