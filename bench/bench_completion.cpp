// Completion over a snapshot of 5,000 tables and 50,000 columns plus the
// server's own functions and types (read from a throw-away server when
// TELLMORA_PG_ENV names one, as bench/run-completion does; otherwise a few
// thousand generated functions stand in): the time from a request to the ranked
// list at carets of a realistic script, per context, the time from
// Control+Space to the popup on screen, and the longest stall of the event
// loop while 200 characters are typed at 30 ms intervals.
// Run with QT_QPA_PLATFORM=offscreen. Usage: bench_completion
#include "LanguageBenchData.h"

#include "catalog/language/Completion.h"
#ifdef TELLMORA_BENCH_PG
#include "PgTestServer.h"
#include "Wait.h"
#include "pg/Result.h"

#include <libpq-fe.h>
#endif
#include "editor/CompletionPopup.h"
#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tellmora;

namespace {

// Returns the nearest-rank value after sorting a copy, rounding p*(n-1) to the nearest index. For
// 20 values and p = 0.95 the index is 0.95*19+0.5 = 18.55, truncated to 18, the 19th smallest
// value.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// One completion request: the whole script text, the caret as a byte offset into it, and the
// context label that results are grouped and printed under.
struct Probe
{
    QByteArray script;
    qint64 caret;
    const char *kind;
};

#ifdef TELLMORA_BENCH_PG
// The functions and types of a fresh database of the test server, as the
// program's own snapshot query reads them.
bool loadServerCatalog(catalog::Snapshot &into)
{
    // With no server this returns false, and the caller keeps the generated functions and types.
    if (!test::PgTestServer::available())
        return false;
    const test::PgTestServer &server = test::PgTestServer::instance();
    // A freshly created database holds only the server's built-in functions and types, and it is
    // dropped once they are read.
    const QString database = server.createDatabase(QStringLiteral("bench_completion"));
    PGconn *conn = PQconnectdb(server.conninfo(database).constData());
    std::shared_ptr<const catalog::Snapshot> real;
    // Every result of the multi-statement query is collected until PQgetResult returns null,
    // because libpq needs the results drained before the connection is finished.
    if (PQstatus(conn) == CONNECTION_OK && PQsendQuery(conn, catalog::snapshotQuery().constData())) {
        std::vector<pg::Result> results;
        while (PGresult *result = PQgetResult(conn))
            results.emplace_back(result);
        real = catalog::parseSnapshot(results, PQserverVersion(conn));
    }
    PQfinish(conn);
    server.dropDatabase(database);
    if (!real)
        return false;
    // Only functions, types and the server version are taken, so the generated 5,000 tables and
    // their columns stay in place.
    into.functions = real->functions;
    into.types = real->types;
    into.serverVersion = real->serverVersion;
    return true;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // 5,000 tables with 10 columns each give the 50,000 columns named in the printed line.
    catalog::Snapshot generated = bench::generatedSnapshot(5000, 10);
    bool real = false;
#ifdef TELLMORA_BENCH_PG
    real = loadServerCatalog(generated);
#endif
    std::printf("catalog: 5000 tables, 50000 columns, %zu functions and %zu types %s\n", generated.functions.size(),
                generated.types.size(), real ? "of the server's own pg_proc and pg_type" : "generated (no test server)");
    const auto snapshot = std::make_shared<const catalog::Snapshot>(std::move(generated));

    // A fixed seed makes the script and the probes the same on every run, so timings can be
    // compared.
    QRandomGenerator rng(99);
    QByteArray script;
    for (int i = 0; i < 200; ++i)
        script += bench::generatedStatement(rng, 5000, i);

    // The caret goes at the marker of one of four statements appended to the script.
    std::vector<Probe> probes;
    // The value i % 6 cycles through six contexts, so probe k for k < 6 carries the label of group
    // k, and byKind[i % kinds] below files each time under its own context.
    for (int i = 0; i < 1000; ++i) {
        const QByteArray table = bench::tableRef(int(rng.bounded(5000)));
        QByteArray statement;
        const char *kind = "";
        switch (i % 6) {
        case 0:
            statement = "SELECT a.id, a.col_1 FROM |";
            kind = "after FROM";
            break;
        case 1:
            statement = "SELECT x.| FROM " + table + " x JOIN " + bench::tableRef(int(rng.bounded(5000)))
                + " y ON y.id = x.id WHERE x.col_2 > 3";
            kind = "after alias.";
            break;
        case 2:
            statement = "SELECT x.id, co|, y.col_3 FROM " + table + " x JOIN " + bench::tableRef(int(rng.bounded(5000)))
                + " y ON y.id = x.id";
            kind = "select list";
            break;
        case 3:
            statement = "SELECT * FROM s" + QByteArray::number(rng.bounded(9)) + ".tab|";
            kind = "after schema.";
            break;
        case 4:
            statement = "SELECT | FROM " + table + " x";
            kind = "select, nothing typed";
            break;
        default: {
            static const char *const prefixes[] = {"ar", "to", "st", "pg", "js", "re"};
            statement = "SELECT x.id, " + QByteArray(prefixes[(i / 6) % 6]) + "| FROM " + table + " x";
            kind = "function, 2 letters";
            break;
        }
        }
        // The statement is appended after the script, so the caret is the script length plus the
        // marker's offset. In case 0 the '|' sits at offset 26, so the caret is script.size()+26;
        // the marker is then removed so it is not part of the text.
        const qint64 caret = script.size() + statement.indexOf('|');
        statement.remove(statement.indexOf('|'), 1);
        // The first 2000 bytes of the script follow the probe statement, so the caret's statement
        // sits mid-document and statementBounds has to find its end as well as its start.
        probes.push_back({script + statement + ";\n" + script.left(2000), caret, kind});
    }

    std::vector<double> times;
    constexpr int kinds = 6;
    std::vector<double> byKind[kinds];
    size_t empty = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
        QElapsedTimer timer;
        timer.start();
        // The statement split is inside the timed span, because a request pays for it too. The
        // caret is rebased to the statement's start before completion.
        const auto [start, end] = SqlEditor::statementBounds(probes[i].script, probes[i].caret);
        const catalog::Completion c =
            catalog::complete(probes[i].script.mid(start, end - start), probes[i].caret - start, *snapshot);
        const double ms = timer.nsecsElapsed() / 1e6;
        times.push_back(ms);
        byKind[i % kinds].push_back(ms);
        empty += c.items.empty();
    }
    std::printf("completion request to ranked list, 1000 carets in a %lld-byte script: median %.2f ms, p95 %.2f ms "
                "(goal for every context: median <= 2, p95 <= 10); %zu empty lists\n",
                static_cast<long long>(probes[0].script.size()), percentile(times, 0.5), percentile(times, 0.95), empty);
    for (int k = 0; k < kinds; ++k)
        std::printf("  %-22s median %.2f ms, p95 %.2f ms\n", probes[size_t(k)].kind, percentile(byKind[k], 0.5),
                    percentile(byKind[k], 0.95));

    // The editor: Control+Space to the popup on screen.
    SqlEditor editor;
    // The editor's completion reads the same snapshot as the direct measurements above.
    editor.snapshotProvider = [snapshot] { return snapshot; };
    editor.resize(800, 600);
    editor.show();
    LanguageServices &services = *editor.languageServices();
    std::vector<double> shown;
    for (int i = 0; i < 50; ++i) {
        // "SELECT x." is 9 bytes long, so caret script.size()+9 sits right after the dot of the
        // appended statement.
        editor.setText(QString::fromUtf8(script + "SELECT x. FROM " + bench::tableRef(i * 97) + " x;"));
        editor.setCursorPosition(qint64(script.size() + 9));
        // The popup is hidden first, so its visibility afterwards reflects only this key press.
        services.popup->hide();
        // The spy is created before the key click so that the watcher's finished signal cannot be
        // missed. The wait is bounded, and an iteration whose popup never shows is left out of the
        // figures.
        QSignalSpy finished(&services.completionWatcher, &QFutureWatcherBase::finished);
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(&editor, Qt::Key_Space, Qt::ControlModifier);
        (void)finished.wait(tellmora::test::SafetyNetMs);
        if (services.popup->isVisible())
            shown.push_back(timer.nsecsElapsed() / 1e6);
    }
    // percentile indexes into its vector, so an empty list is printed as 0 rather than passed in.
    std::printf("Control+Space to popup shown (job on the pool, shown in the watcher's slot): median %.2f ms, "
                "p95 %.2f ms (%zu of 50 shown)\n",
                shown.empty() ? 0.0 : percentile(shown, 0.5), shown.empty() ? 0.0 : percentile(shown, 0.95),
                shown.size());

    // Typing 200 characters at 30 ms intervals while a 1 ms timer measures the loop.
    editor.setText(QString::fromUtf8(script));
    editor.setCursorPosition(qint64(script.size()));
    // The sentence is repeated so that at least 200 characters exist before it is cut to exactly
    // 200.
    const QByteArray typed = QByteArray("SELECT x.id, x.col_1, y.col_2 FROM s1.table_1 x JOIN s2.table_2 y ON y.id = x.id "
                                        "WHERE x.col_3 > 10 AND y.col_4 <> 0 ORDER BY x.col_5, y.col_6 LIMIT 100 ")
                                 .repeated(2)
                                 .left(200);
    int next = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    std::vector<double> gaps;
    QTimer tick;
    // A precise 1 ms timer records the time between its timeouts. Any gap well above 1 ms is time
    // the event loop spent busy elsewhere, such as in typing or completion work.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back((now - lastTick) / 1e6);
        lastTick = now;
    });
    QTimer typer;
    typer.setInterval(30);
    QEventLoop loop;
    // Each 30 ms tick types one character, and the loop quits on the first tick after the last
    // one. Spaces go through as a Key_Space click and every other character as text.
    QObject::connect(&typer, &QTimer::timeout, [&] {
        if (next >= typed.size()) {
            loop.quit();
            return;
        }
        const char c = typed[next++];
        if (c == ' ')
            QTest::keyClick(&editor, Qt::Key_Space);
        else
            QTest::keyClicks(&editor, QString(QLatin1Char(c)));
    });
    tick.start();
    typer.start();
    loop.exec();
    tick.stop();
    // 16 ms is used as the threshold for a visible stall, and the goal is that no gap goes over
    // it.
    const auto over = std::count_if(gaps.begin(), gaps.end(), [](double gap) { return gap > 16.0; });
    std::printf("typing 200 characters at 30 ms with completion on: longest event-loop gap %.2f ms, p99 %.2f ms, "
                "%lld of %zu gaps over 16 ms (goal: none)\n",
                *std::max_element(gaps.begin(), gaps.end()), percentile(gaps, 0.99), static_cast<long long>(over),
                gaps.size());
    return 0;
}
