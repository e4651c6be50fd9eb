// Semantic analysis of a whole script: each statement read from its own
// text, on several threads when the script is long, then checked in order
// against the catalog as the statements before it left it.

#include "catalog/language/Semantic.h"
#include "catalog/language/SemanticAnalysis.h"

#include "catalog/language/ScriptState.h"
#include "sql/Splitter.h"

#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace tellmora::catalog {

using namespace semantic;

namespace {

// Below this many statements, handing work to other threads costs more than it saves.
constexpr size_t parallelFrom = 64;
// Each thread gets at least this many statements' worth of work.
constexpr size_t statementsPerThread = 32;

// Analysis's own threads: the global pool runs the completion and the
// analysis jobs themselves, and a job that filled it with its own parts could
// starve them.
class AnalysisPool : public QThreadPool
{
public:
    AnalysisPool() { setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1)); }
};

Q_GLOBAL_STATIC(AnalysisPool, analysisPool)

// Statements prepared ahead of the sequential pass by the analysis pool. The
// pass takes them in order; one that no thread has begun it prepares itself,
// so it never waits on a job still queued: a busy pool (two analyses at once)
// slows it down but cannot stall it. The threads keep at most aheadLimit
// statements ahead of the pass, in a ring of slots, so a huge script does not
// hold every statement's tokens and facts at once. The jobs share ownership,
// so one that starts after the pass has finished finds nothing left.
class PreparedQueue
{
public:
    struct Item
    {
        qint64 start = 0;
        qint64 length = 0;
    };

    PreparedQueue(const QByteArray &script, std::vector<Item> items)
        : m_script(script)
        , m_items(std::move(items))
        , m_ring(std::max<size_t>(1, std::min(m_items.size(), aheadLimit)))
        , m_slots(new Slot[m_ring])
    {
        for (size_t i = 0; i < m_ring; ++i)
            m_slots[i].state.store(stateOf(i, Free), std::memory_order_relaxed);
        m_spent.reserve(std::min(m_items.size(), keptLimit));
    }

    static void startWorkers(const std::shared_ptr<PreparedQueue> &queue, int count)
    {
        for (int i = 0; i < count; ++i)
            analysisPool()->start([queue] { queue->work(); });
    }

    PreparedStatement take(size_t index)
    {
        Slot &slot = m_slots[index % m_ring];
        if (claim(slot, index)) {
            prepare(index);
        } else {
            const quint64 ready = stateOf(index, Ready);
            for (quint64 state = slot.state.load(std::memory_order_acquire); state != ready;
                 state = slot.state.load(std::memory_order_acquire))
                slot.state.wait(state, std::memory_order_acquire);
        }
        PreparedStatement prepared = std::move(slot.value);
        slot.value = PreparedStatement();
        // The slot now waits for the statement a ring further on.
        slot.state.store(stateOf(index + m_ring, Free), std::memory_order_release);
        m_taken.store(index + 1, std::memory_order_release);
        // Threads that ran a ring ahead wait; waking them for every statement would cost more.
        if ((index + 1) % wakeEvery == 0)
            m_taken.notify_all();
        return prepared;
    }

    // No thread starts on another statement.
    void stop()
    {
        m_stopped.store(true, std::memory_order_relaxed);
        m_next.store(m_items.size(), std::memory_order_relaxed);
        m_taken.store(std::numeric_limits<size_t>::max() / 2, std::memory_order_release);
        m_taken.notify_all();
    }

    // What a statement's analysis leaves, freed with the queue (up to a
    // limit): most of it was allocated by the other threads, and freeing it
    // here would contend for their allocator's locks.
    void keep(StatementAnalysis &&analysis, PreparedStatement &&prepared)
    {
        if (m_spent.size() < keptLimit)
            m_spent.push_back({std::move(analysis), std::move(prepared)});
    }

    // Frees the queue on one of its threads, once its jobs are done with it.
    static void release(std::shared_ptr<PreparedQueue> &&queue)
    {
        queue->stop();
        if (!analysisPool.isDestroyed())
            analysisPool()->start([queue = std::move(queue)]() mutable { queue.reset(); });
    }

private:
    static constexpr size_t aheadLimit = 1024;
    static constexpr size_t keptLimit = 8192;
    static constexpr size_t wakeEvery = 128;
    enum State : quint64 { Free, Busy, Ready };
    // A slot's state names the statement it holds, so a thread that was slow
    // to claim a statement the pass has already taken cannot claim its slot.
    static quint64 stateOf(size_t index, State state) { return quint64(index) * 4 + state; }

    struct Slot
    {
        std::atomic<quint64> state{0};
        PreparedStatement value;
    };

    static bool claim(Slot &slot, size_t index)
    {
        quint64 expected = stateOf(index, Free);
        return slot.state.compare_exchange_strong(expected, stateOf(index, Busy), std::memory_order_acquire);
    }

    void prepare(size_t index)
    {
        const Item &item = m_items[index];
        m_slots[index % m_ring].value =
            prepareStatement(QByteArrayView(m_script.constData() + item.start, item.length), item.start);
    }

    void work()
    {
        for (;;) {
            const size_t index = m_next.fetch_add(1, std::memory_order_relaxed);
            if (index >= m_items.size())
                return;
            // Its slot is free once the pass has taken the statement a ring before.
            for (size_t taken = m_taken.load(std::memory_order_acquire); index >= taken + m_ring;
                 taken = m_taken.load(std::memory_order_acquire))
                m_taken.wait(taken, std::memory_order_acquire);
            if (m_stopped.load(std::memory_order_relaxed))
                return;
            Slot &slot = m_slots[index % m_ring];
            if (!claim(slot, index))
                continue;
            prepare(index);
            slot.state.store(stateOf(index, Ready), std::memory_order_release);
            slot.state.notify_all();
        }
    }

    const QByteArray m_script;
    const std::vector<Item> m_items;
    const size_t m_ring;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_taken{0};
    std::atomic<bool> m_stopped{false};
    struct Spent
    {
        StatementAnalysis analysis;
        PreparedStatement prepared;
    };
    std::vector<Spent> m_spent;
};

} // namespace

int analysisThreads(size_t statements)
{
    if (statements < parallelFrom)
        return 1;
    const size_t ideal = size_t(std::max(1, QThread::idealThreadCount()));
    return int(std::min(ideal, statements / statementsPerThread));
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const Snapshot *snapshot, qint64 from, qint64 to)
{
    return analyzeScript(script, outlineScript(script, snapshot != nullptr), snapshot, from, to);
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to)
{
    return analyzeScript(script, outline, snapshot, from, to, 0);
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to, int threads)
{
    if (snapshot && outline.created.size() != outline.statements.size())
        return analyzeScript(script, outlineScript(script, true), snapshot, from, to, threads);
    if (to < 0)
        to = script.size();
    const std::vector<sql::StatementSpan> &statements = outline.statements;
    const QSet<QString> &createdNames = outline.createdNames;
    const std::vector<std::optional<QString>> &created = outline.created;
    auto textOf = [&](const sql::StatementSpan &span) {
        return QByteArrayView(script.constData() + span.start, span.length);
    };
    auto analysed = [&](const sql::StatementSpan &span) {
        return span.kind == sql::StatementSpan::Kind::Sql && span.start + span.length >= from;
    };

    // What each statement reads from its own text, on several threads when there is enough of it.
    std::vector<PreparedQueue::Item> items;
    for (const sql::StatementSpan &span : statements) {
        if (span.start > to)
            break;
        if (analysed(span))
            items.push_back({span.start, span.length});
    }
    if (threads <= 0)
        threads = analysisThreads(items.size());
    threads = int(std::min(size_t(threads), items.size()));
    std::shared_ptr<PreparedQueue> queue;
    // Serial while the program exits: the pool may be gone.
    if (threads > 1 && !analysisPool.isDestroyed()) {
        queue = std::make_shared<PreparedQueue>(script, std::move(items));
        PreparedQueue::startWorkers(queue, threads - 1);
    }
    const auto release = qScopeGuard([&queue] {
        if (queue)
            PreparedQueue::release(std::move(queue));
    });

    const auto byStart = [](const SemanticSpan &l, const SemanticSpan &r) { return l.start < r.start; };
    // Each statement is checked against the catalog as the statements before it left it.
    std::vector<SemanticSpan> spans;
    std::optional<ScriptState> state;
    std::optional<Lookup> lookup;
    if (snapshot) {
        state.emplace(*snapshot);
        lookup.emplace(*snapshot, *state);
    }
    size_t next = 0;
    for (size_t i = 0; i < statements.size(); ++i) {
        const sql::StatementSpan &span = statements[i];
        if (span.start > to)
            break;
        if (span.kind != sql::StatementSpan::Kind::Sql)
            continue;
        if (analysed(span)) {
            PreparedStatement prepared = queue ? queue->take(next++) : prepareStatement(textOf(span), span.start);
            StatementAnalysis a;
            a.text = textOf(span);
            a.offset = span.start;
            a.snapshot = snapshot;
            a.createdNames = &createdNames;
            a.spans = &spans;
            a.lookup = lookup ? &*lookup : nullptr;
            a.state = state ? &*state : nullptr;
            const size_t first = spans.size();
            analyzeStatement(a, prepared);
            if (queue)
                queue->keep(std::move(a), std::move(prepared));
            // A statement's marks lie within it: sorting each statement's few is sorting them all.
            std::stable_sort(spans.begin() + qsizetype(first), spans.end(), byStart);
        }
        if (state)
            state->apply(textOf(span), created[i]);
    }
    if (!std::is_sorted(spans.begin(), spans.end(), byStart))
        std::stable_sort(spans.begin(), spans.end(), byStart);
    return spans;
}

} // namespace tellmora::catalog
