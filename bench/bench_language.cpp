// Semantic analysis of a 5,000-statement script against a 5,000-table,
// 50,000-column snapshot, next to pg_query_parse alone over the same
// statements; then the 60 visible lines around the middle of a 50,000-line
// script, as the editor asks for them.
// Times are CPU time of the benchmark thread.
// Usage: bench_language [rounds] [whole|window|analysis]
#include "LanguageBenchData.h"

#include "catalog/language/ParseFacts.h"
#include "catalog/language/Semantic.h"
#include "catalog/language/Scope.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QElapsedTimer>

#include <pg_query.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tellmora;

namespace {

// CPU time of this thread: the machine is shared, so wall-clock time would
// mostly measure the neighbours.
class CpuTimer
{
public:
    // Same start/restart/nsecsElapsed shape as QElapsedTimer, so the loops below use it the same
    // way.
    void start() { m_start = now(); }
    void restart() { start(); }
    qint64 nsecsElapsed() const { return now() - m_start; }

private:
    static qint64 now()
    {
        timespec t{};
        // Counts only CPU time this thread used; time spent waiting or in other threads does not
        // count.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    qint64 m_start = 0;
};

// Takes a copy so the caller's order stays; nearest rank with rounding, e.g. 50 values and p =
// 0.95 give index 0.95 * 49 + 0.5 = 47.05, i.e. 47; the min keeps p above 1 in range. Callers pass
// non-empty vectors.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    // At least one round; 3 when no argument is given.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // "whole" or "window" runs only that part (for profiling).
    const QByteArray part = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    const catalog::Snapshot snapshot = bench::generatedSnapshot(5000, 10);

    // Fixed seed, so every run analyses the same script.
    QRandomGenerator rng(20261212);
    QByteArray script;
    for (int i = 0; i < 5000; ++i)
        script += bench::generatedStatement(rng, 5000, i);
    std::vector<QByteArray> statements;
    // Only Sql spans go to pg_query_parse; analyzeScript below gets the whole script text instead.
    for (const sql::StatementSpan &span : sql::splitStatements(script)) {
        if (span.kind == sql::StatementSpan::Kind::Sql)
            statements.push_back(script.mid(span.start, span.length));
    }

    if (part == "analysis") {
        // analyzeScript alone, for a profiler.
        size_t spans = 0;
        for (int round = 0; round < rounds; ++round)
            spans += catalog::analyzeScript(script, &snapshot, 0, -1).size();
        std::printf("%zu spans\n", spans);
        return 0;
    }
    // Runs for "whole", for no second argument and for any word other than window or analysis.
    if (part != "window") {
    // Each step keeps its fastest round; 1e300 is larger than any measured time.
    double bestParse = 1e300;
    double bestAnalysis = 1e300;
    size_t spans = 0;
    for (int round = 0; round < rounds; ++round) {
        CpuTimer timer;
        timer.start();
        for (const QByteArray &statement : statements) {
            // Each result is freed at once so memory stays flat across 5,000 statements;
            // statements that fail to parse are still timed.
            PgQueryParseResult result = pg_query_parse(statement.constData());
            pg_query_free_parse_result(result);
        }
        bestParse = std::min(bestParse, timer.nsecsElapsed() / 1e6);
        timer.restart();
        spans = catalog::analyzeScript(script, &snapshot, 0, -1).size();
        bestAnalysis = std::min(bestAnalysis, timer.nsecsElapsed() / 1e6);
    }
    std::printf("script: %zu statements, %lld bytes; snapshot: %zu tables, 50000 columns\n", statements.size(),
                static_cast<long long>(script.size()), snapshot.relations.size());
    std::printf("pg_query_parse alone: %8.1f ms (best of %d)\n", bestParse, rounds);
    std::printf("analyzeScript whole:  %8.1f ms, %zu spans\n", bestAnalysis, spans);
    // Both are best-of-rounds, so the ratio compares the two fastest runs.
    std::printf("ratio analysis/parse: %8.2f (goal <= 2)\n", bestAnalysis / bestParse);
    // Where the time goes: the two steps every analysed statement takes.
    double bestTokenize = 1e300;
    double bestTree = 1e300;
    double bestDocumentFacts = 1e300;
    double bestCompactFacts = 1e300;
    double bestTextFacts = 1e300;
    size_t facts = 0;
    // Each step is timed on its own over the same statements; the counters keep each step's
    // results in use.
    for (int round = 0; round < rounds; ++round) {
        CpuTimer timer;
        timer.start();
        size_t tokens = 0;
        for (const QByteArray &statement : statements) {
            // A fresh LexState for each statement, so each is tokenized from the starting state.
            sql::LexState state;
            tokens += sql::tokenize(statement, state).size();
        }
        bestTokenize = std::min(bestTokenize, timer.nsecsElapsed() / 1e6);
        timer.restart();
        size_t trees = 0;
        for (const QByteArray &statement : statements)
            trees += catalog::scope::parse(statement).has_value();
        bestTree = std::min(bestTree, timer.nsecsElapsed() / 1e6);
        timer.restart();
        for (const QByteArray &statement : statements)
            facts += catalog::parseFacts(statement, catalog::FactsReader::JsonDocument).has_value();
        bestDocumentFacts = std::min(bestDocumentFacts, timer.nsecsElapsed() / 1e6);
        timer.restart();
        for (const QByteArray &statement : statements)
            facts += catalog::parseFacts(statement, catalog::FactsReader::Compact).has_value();
        bestCompactFacts = std::min(bestCompactFacts, timer.nsecsElapsed() / 1e6);
        timer.restart();
        for (const QByteArray &statement : statements)
            facts += catalog::parseFacts(statement, catalog::FactsReader::Text).has_value();
        bestTextFacts = std::min(bestTextFacts, timer.nsecsElapsed() / 1e6);
        if (tokens == 0 || trees == 0)
            std::printf("nothing tokenized or parsed\n");
    }
    std::printf("  of which sql::tokenize alone:            %8.1f ms\n", bestTokenize);
    std::printf("  scope::parse (parse + QJsonDocument):    %8.1f ms\n", bestTree);
    std::printf("  parse + facts through a QJsonDocument:   %8.1f ms (%.2f x parse)\n", bestDocumentFacts,
                bestDocumentFacts / bestParse);
    std::printf("  parse + facts through the compact tree:  %8.1f ms (%.2f x parse)\n", bestCompactFacts,
                bestCompactFacts / bestParse);
    std::printf("  parse + facts read from the text:        %8.1f ms (%.2f x parse)\n", bestTextFacts,
                bestTextFacts / bestParse);
    }
    if (part == "whole")
        return 0;

    // A 50,000-line script; the 60 lines around points near its middle.
    QByteArray longScript;
    // Byte offset where each line starts; the leading 0 is the first line.
    std::vector<qint64> lineStarts{0};
    QRandomGenerator rng2(7);
    // Appends statements until 50,000 line starts are known; each inner scan starts at the last
    // known line start, and the check keeps the offsets strictly increasing.
    for (int i = 0; lineStarts.size() < 50000; ++i) {
        longScript += bench::generatedStatement(rng2, 5000, i);
        for (qsizetype at = longScript.indexOf('\n', lineStarts.back()); at >= 0 && lineStarts.size() < 50001;
             at = longScript.indexOf('\n', at + 1))
            if (at + 1 > lineStarts.back())
                lineStarts.push_back(at + 1);
    }
    double bestSplit = 1e300;
    for (int round = 0; round < rounds; ++round) {
        CpuTimer timer;
        timer.start();
        const size_t n = sql::splitStatements(longScript).size();
        bestSplit = std::min(bestSplit, timer.nsecsElapsed() / 1e6);
        if (n == 0)
            std::printf("no statements\n");
    }
    std::printf("splitStatements alone over the long script: %.2f ms\n", bestSplit);
    // Without the outline: every call splits the whole text again.
    std::vector<double> unkept;
    for (int i = 0; i < 50; ++i) {
        const size_t first = 25000 - 30 + size_t(i * 7 % 400);
        CpuTimer timer;
        timer.start();
        // Byte offsets of the window's first line and of the line just past it.
        catalog::analyzeScript(longScript, &snapshot, lineStarts[first], lineStarts[first + 60]);
        unkept.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("each call outlining the whole text again: median %.2f ms, p95 %.2f ms\n", percentile(unkept, 0.5),
                percentile(unkept, 0.95));
    // As the editor does: the outline of the unchanged text is kept between calls.
    CpuTimer outlineTimer;
    outlineTimer.start();
    // Done once here, outside the per-window timings below, as the editor does once per edit.
    const catalog::ScriptOutline outline = catalog::outlineScript(longScript, true);
    const double outlineMs = outlineTimer.nsecsElapsed() / 1e6;
    std::printf("outline of the text (split and created names, once per edit): %.2f ms\n", outlineMs);
    std::vector<double> times;
    // 200 windows here against 50 for the two other loops; the windows repeat the same 400-line
    // spread.
    for (int i = 0; i < 200; ++i) {
        const size_t first = 25000 - 30 + size_t(i * 7 % 400);
        const qint64 from = lineStarts[first];
        const qint64 to = lineStarts[first + 60];
        CpuTimer timer;
        timer.start();
        const auto result = catalog::analyzeScript(longScript, outline, &snapshot, from, to);
        times.push_back(timer.nsecsElapsed() / 1e6);
        if (result.empty())
            std::printf("no spans at line %zu\n", first);
    }
    std::vector<double> bare;
    for (int i = 0; i < 50; ++i) {
        const size_t first = 25000 - 30 + size_t(i * 7 % 400);
        CpuTimer timer;
        timer.start();
        // No snapshot, so this measures splitting and body analysis without catalog lookups.
        catalog::analyzeScript(longScript, nullptr, lineStarts[first], lineStarts[first + 60]);
        bare.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("the same without a snapshot (split + bodies only): median %.2f ms\n", percentile(bare, 0.5));
    // lineStarts.size() can be 50,000 or 50,001, since the inner scan may add one entry past the
    // outer loop's limit.
    std::printf("60 visible lines of %zu (%lld bytes), outline kept: median %.2f ms, p95 %.2f ms (goal p95 <= 5 ms)\n",
                lineStarts.size(), static_cast<long long>(longScript.size()), percentile(times, 0.5),
                percentile(times, 0.95));
    return 0;
}
