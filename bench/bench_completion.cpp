// Completion over a snapshot of 5,000 tables and 50,000 columns: the time from
// a request to the ranked list at 1,000 caret positions of a realistic script
// (after FROM, after "alias.", inside a select list, after "schema."), the
// time from Control+Space to the popup on screen, and the longest stall of
// the event loop while 200 characters are typed at 30 ms intervals.
// Run with QT_QPA_PLATFORM=offscreen. Usage: bench_completion
#include "LanguageBenchData.h"

#include "catalog/language/Completion.h"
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

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

struct Probe
{
    QByteArray script;
    qint64 caret;
    const char *kind;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const auto snapshot = std::make_shared<const catalog::Snapshot>(bench::generatedSnapshot(5000, 10));

    QRandomGenerator rng(99);
    QByteArray script;
    for (int i = 0; i < 200; ++i)
        script += bench::generatedStatement(rng, 5000, i);

    // The caret goes at the marker of one of four statements appended to the script.
    std::vector<Probe> probes;
    for (int i = 0; i < 1000; ++i) {
        const QByteArray table = bench::tableRef(int(rng.bounded(5000)));
        QByteArray statement;
        const char *kind = "";
        switch (i % 4) {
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
        default:
            statement = "SELECT * FROM s" + QByteArray::number(rng.bounded(9)) + ".tab|";
            kind = "after schema.";
            break;
        }
        const qint64 caret = script.size() + statement.indexOf('|');
        statement.remove(statement.indexOf('|'), 1);
        probes.push_back({script + statement + ";\n" + script.left(2000), caret, kind});
    }

    std::vector<double> times;
    std::vector<double> byKind[4];
    size_t empty = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto [start, end] = SqlEditor::statementBounds(probes[i].script, probes[i].caret);
        const catalog::Completion c =
            catalog::complete(probes[i].script.mid(start, end - start), probes[i].caret - start, *snapshot);
        const double ms = timer.nsecsElapsed() / 1e6;
        times.push_back(ms);
        byKind[i % 4].push_back(ms);
        empty += c.items.empty();
    }
    std::printf("completion request to ranked list, 1000 carets in a %lld-byte script: median %.2f ms, p95 %.2f ms "
                "(goal median < 5, p95 < 20); %zu empty lists\n",
                static_cast<long long>(probes[0].script.size()), percentile(times, 0.5), percentile(times, 0.95), empty);
    for (int k = 0; k < 4; ++k)
        std::printf("  %-14s median %.2f ms, p95 %.2f ms\n", probes[size_t(k)].kind, percentile(byKind[k], 0.5),
                    percentile(byKind[k], 0.95));

    // The editor: Control+Space to the popup on screen.
    SqlEditor editor;
    editor.snapshotProvider = [snapshot] { return snapshot; };
    editor.resize(800, 600);
    editor.show();
    LanguageServices &services = *editor.languageServices();
    std::vector<double> shown;
    for (int i = 0; i < 50; ++i) {
        editor.setText(QString::fromUtf8(script + "SELECT x. FROM " + bench::tableRef(i * 97) + " x;"));
        editor.setCursorPosition(qint64(script.size() + 9));
        services.popup->hide();
        QSignalSpy finished(&services.completionWatcher, &QFutureWatcherBase::finished);
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(&editor, Qt::Key_Space, Qt::ControlModifier);
        finished.wait(5000);
        if (services.popup->isVisible())
            shown.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("Control+Space to popup shown (job on the pool, shown in the watcher's slot): median %.2f ms, "
                "p95 %.2f ms (%zu of 50 shown)\n",
                shown.empty() ? 0.0 : percentile(shown, 0.5), shown.empty() ? 0.0 : percentile(shown, 0.95),
                shown.size());

    // Typing 200 characters at 30 ms intervals while a 1 ms timer measures the loop.
    editor.setText(QString::fromUtf8(script));
    editor.setCursorPosition(qint64(script.size()));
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
    const auto over = std::count_if(gaps.begin(), gaps.end(), [](double gap) { return gap > 16.0; });
    std::printf("typing 200 characters at 30 ms with completion on: longest event-loop gap %.2f ms, p99 %.2f ms, "
                "%lld of %zu gaps over 16 ms (goal: none)\n",
                *std::max_element(gaps.begin(), gaps.end()), percentile(gaps, 0.99), static_cast<long long>(over),
                gaps.size());
    return 0;
}
