// Semantic analysis of a 5,000-statement script against a 5,000-table,
// 50,000-column snapshot, next to pg_query_parse alone over the same
// statements; then the 60 visible lines around the middle of a 50,000-line
// script, as the editor asks for them.
// Times are CPU time of the benchmark thread, except where wall-clock time is
// said: analysis runs on several threads.
// Usage: bench_language [rounds] [whole|window|analysis]
#include "LanguageBenchData.h"

#include "catalog/language/ParseFacts.h"
#include "catalog/language/Semantic.h"
#include "catalog/language/Scope.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QElapsedTimer>
#include <QThread>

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
    void start() { m_start = now(); }
    void restart() { start(); }
    qint64 nsecsElapsed() const { return now() - m_start; }

private:
    static qint64 now()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    qint64 m_start = 0;
};

// CPU time of every thread of the process: analysis uses several.
class ProcessCpuTimer
{
public:
    void start()
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        m_start = qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    qint64 nsecsElapsed() const
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec - m_start;
    }

private:
    qint64 m_start = 0;
};

// What the user waits for.
class WallTimer
{
public:
    void start() { m_timer.start(); }
    void restart() { m_timer.restart(); }
    qint64 nsecsElapsed() const { return m_timer.nsecsElapsed(); }

private:
    QElapsedTimer m_timer;
};

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // "whole" or "window" runs only that part (for profiling).
    const QByteArray part = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    const catalog::Snapshot snapshot = bench::generatedSnapshot(5000, 10);

    QRandomGenerator rng(20261212);
    QByteArray script;
    for (int i = 0; i < 5000; ++i)
        script += bench::generatedStatement(rng, 5000, i);
    std::vector<QByteArray> statements;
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
    if (part != "window") {
    // The anchor is pg_query_parse alone on one thread. Analysis runs on
    // analysisThreads() threads: the wall-clock ratio is what the user waits
    // for, the CPU ratio counts the CPU time of every thread of the process.
    const int threads = catalog::analysisThreads(statements.size());
    // As the whole-script entry point does, outline included.
    auto analyse = [&](int count) {
        return catalog::analyzeScript(script, catalog::outlineScript(script, true), &snapshot, 0, -1, count).size();
    };
    // The first call starts the analysis threads; a running editor has them.
    WallTimer coldTimer;
    coldTimer.start();
    size_t spans = analyse(0);
    const double coldWall = coldTimer.nsecsElapsed() / 1e6;
    std::vector<double> parseWall, parseCpu, wall, cpu, callerCpu, serialWall, serialCpu;
    for (int round = 0; round < rounds; ++round) {
        WallTimer wallTimer;
        CpuTimer timer;
        ProcessCpuTimer processTimer;
        wallTimer.start();
        timer.start();
        for (const QByteArray &statement : statements) {
            PgQueryParseResult result = pg_query_parse(statement.constData());
            pg_query_free_parse_result(result);
        }
        parseCpu.push_back(timer.nsecsElapsed() / 1e6);
        parseWall.push_back(wallTimer.nsecsElapsed() / 1e6);
        wallTimer.restart();
        processTimer.start();
        timer.restart();
        const size_t parallelSpans = analyse(0);
        wall.push_back(wallTimer.nsecsElapsed() / 1e6);
        callerCpu.push_back(timer.nsecsElapsed() / 1e6);
        wallTimer.restart();
        timer.restart();
        spans = analyse(1);
        serialCpu.push_back(timer.nsecsElapsed() / 1e6);
        serialWall.push_back(wallTimer.nsecsElapsed() / 1e6);
        // The threads free what they prepared after analysis has returned:
        // their CPU is counted up to the end of the one-thread run, less that run.
        cpu.push_back(processTimer.nsecsElapsed() / 1e6 - serialCpu.back());
        if (parallelSpans != spans)
            std::printf("the threads and one thread gave different marks: %zu / %zu\n", parallelSpans, spans);
    }
    const double parseMs = percentile(parseWall, 0.5);
    const double parseCpuMs = percentile(parseCpu, 0.5);
    std::printf("script: %zu statements, %lld bytes; snapshot: %zu tables, 50000 columns\n", statements.size(),
                static_cast<long long>(script.size()), snapshot.relations.size());
    std::printf("medians of %d rounds, interleaved; %d threads (this one included) of %d\n", rounds, threads,
                QThread::idealThreadCount());
    std::printf("pg_query_parse alone, one thread:   wall %8.1f ms, CPU %8.1f ms\n", parseMs, parseCpuMs);
    std::printf("analyzeScript on %d threads:         wall %8.1f ms, CPU %8.1f ms (all threads), %zu spans\n",
                threads, percentile(wall, 0.5), percentile(cpu, 0.5), spans);
    std::printf("  of which the calling thread:      CPU %8.1f ms (the in-order pass and what it read itself)\n",
                percentile(callerCpu, 0.5));
    std::printf("analyzeScript on one thread:        wall %8.1f ms, CPU %8.1f ms\n", percentile(serialWall, 0.5),
                percentile(serialCpu, 0.5));
    std::printf("first call (starts the threads):    wall %8.1f ms\n", coldWall);
    std::printf("wall-clock ratio, %d threads / parse: %6.2f (goal <= 2)\n", threads,
                percentile(wall, 0.5) / parseMs);
    std::printf("CPU ratio, %d threads / parse:        %6.2f\n", threads, percentile(cpu, 0.5) / parseCpuMs);
    std::printf("ratio, one thread / parse:           %6.2f\n", percentile(serialCpu, 0.5) / parseCpuMs);
    const double bestParse = *std::min_element(parseCpu.begin(), parseCpu.end());
    // Where threads start to pay: the first n statements alone, on one
    // thread and on the threads analysis would use for the whole script.
    std::printf("first n statements, wall medians: n, one thread, %d threads, analysisThreads(n)\n", threads);
    for (const int n : {16, 32, 64, 128, 256, 1024}) {
        const qsizetype end = script.indexOf(";\n", [&] {
            qsizetype at = 0;
            for (int i = 0; i < n - 1; ++i)
                at = script.indexOf(";\n", at) + 2;
            return at;
        }()) + 2;
        const QByteArray part = script.first(end);
        const catalog::ScriptOutline partOutline = catalog::outlineScript(part, true);
        std::vector<double> one, many;
        for (int round = 0; round < std::max(rounds, 5) * 4; ++round) {
            WallTimer timer;
            timer.start();
            catalog::analyzeScript(part, partOutline, &snapshot, 0, -1, 1);
            one.push_back(timer.nsecsElapsed() / 1e6);
            timer.restart();
            catalog::analyzeScript(part, partOutline, &snapshot, 0, -1, threads);
            many.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::printf("  %5d %8.3f ms %8.3f ms %3d\n", n, percentile(one, 0.5), percentile(many, 0.5),
                    catalog::analysisThreads(size_t(n)));
    }
    // Where the time goes: the two steps every analysed statement takes.
    double bestTokenize = 1e300;
    double bestTree = 1e300;
    double bestDocumentFacts = 1e300;
    double bestCompactFacts = 1e300;
    double bestTextFacts = 1e300;
    size_t facts = 0;
    for (int round = 0; round < rounds; ++round) {
        CpuTimer timer;
        timer.start();
        size_t tokens = 0;
        for (const QByteArray &statement : statements) {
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
    std::vector<qint64> lineStarts{0};
    QRandomGenerator rng2(7);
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
        catalog::analyzeScript(longScript, &snapshot, lineStarts[first], lineStarts[first + 60]);
        unkept.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("each call outlining the whole text again: median %.2f ms, p95 %.2f ms\n", percentile(unkept, 0.5),
                percentile(unkept, 0.95));
    // As the editor does: the outline of the unchanged text is kept between calls.
    CpuTimer outlineTimer;
    outlineTimer.start();
    const catalog::ScriptOutline outline = catalog::outlineScript(longScript, true);
    const double outlineMs = outlineTimer.nsecsElapsed() / 1e6;
    std::printf("outline of the text (split and created names, once per edit): %.2f ms\n", outlineMs);
    std::vector<double> times;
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
        catalog::analyzeScript(longScript, nullptr, lineStarts[first], lineStarts[first + 60]);
        bare.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("the same without a snapshot (split + bodies only): median %.2f ms\n", percentile(bare, 0.5));
    std::printf("60 visible lines of %zu (%lld bytes), outline kept: median %.2f ms, p95 %.2f ms (goal p95 <= 5 ms)\n",
                lineStarts.size(), static_cast<long long>(longScript.size()), percentile(times, 0.5),
                percentile(times, 0.95));
    return 0;
}
