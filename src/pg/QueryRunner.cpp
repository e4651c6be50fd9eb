#include "pg/QueryRunner.h"

#include <QMetaObject>

#include <utility>

namespace tellmora::pg {

QueryRunner::QueryRunner(Connection *connection, QObject *parent)
    : QObject(parent), connection(connection)
{
    if (!connection)
        return;
    // Results belong to whatever job is current; a result with no job (the
    // job was failed while the query ran) is simply dropped with the next one.
    QObject::connect(connection, &Connection::resultReady, this,
                     [this](const Result &result) { m_results.push_back(result); });
    QObject::connect(connection, &Connection::queryFinished, this, &QueryRunner::onFinished);
    QObject::connect(connection, &Connection::stateChanged, this, &QueryRunner::onStateChanged);
}

// Pending jobs are dropped unanswered: their owners are going away with us.
QueryRunner::~QueryRunner() = default;

void QueryRunner::run(const QByteArray &sql, QObject *context, Callback callback)
{
    m_queue.push_back(Job{sql, context, std::move(callback), context != nullptr});

    Connection *target = connection.data();
    if (!target || target->state() == Connection::State::Failed) {
        // Answered from the event loop, never inside run(). A connection that
        // was reopened meanwhile answers its jobs through its own state
        // changes, so nothing is failed then.
        QMetaObject::invokeMethod(
            this,
            [this] {
                Connection *now = connection.data();
                if (now && now->state() != Connection::State::Failed)
                    return;
                failAll(now ? now->lastError() : QString());
            },
            Qt::QueuedConnection);
        return;
    }
    startNext();
}

void QueryRunner::startNext()
{
    // Nobody waits for a job whose context object has gone.
    while (!m_current && !m_queue.empty() && abandoned(m_queue.front()))
        m_queue.pop_front();
    if (m_current || m_queue.empty())
        return;
    Connection *target = connection.data();
    if (!target || target->state() != Connection::State::Ready)
        return;

    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_results.clear();
    QPointer<QueryRunner> self(this);
    if (target->execute(m_current->sql, 0, std::nullopt)) {
        if (m_current && m_current->context)
            m_contextWatch = QObject::connect(m_current->context, &QObject::destroyed, this,
                                              &QueryRunner::onContextGone);
        return;
    }
    if (!self || !m_current)
        return;
    if (connection && connection->state() == Connection::State::Ready) {
        // The connection refused this text alone (a NUL byte): only this job
        // fails, and the queue goes on.
        QueryOutcome outcome;
        outcome.error = connection->lastError();
        Job job = std::move(*m_current);
        m_current.reset();
        QObject::disconnect(m_contextWatch);
        complete(job, outcome);
        if (self)
            startNext();
        return;
    }
    // A refused send fails the connection, and its state change has then
    // failed everything already; jobs queued by those callbacks must not be
    // failed a second time.
    failAll(connection ? connection->lastError() : QString());
}

void QueryRunner::onFinished()
{
    if (!m_current)
        return;

    QueryOutcome outcome;
    outcome.results = std::move(m_results);
    m_results.clear();
    for (const Result &result : outcome.results) {
        if (result.isError()) {
            outcome.error = result.errorMessage();
            outcome.sqlState = result.sqlState();
            break;
        }
    }

    Job job = std::move(*m_current);
    m_current.reset();
    QObject::disconnect(m_contextWatch);

    QPointer<QueryRunner> self(this);
    complete(job, outcome);
    if (self)
        startNext();
}

void QueryRunner::onContextGone()
{
    // The page or model that asked is gone: stop its query rather than hold
    // the connection until it ends. Its outcome (the cancellation) goes to
    // nobody, and the next job starts as soon as it arrives. Only the running
    // job's context is watched, so the signal is its end even while its
    // pointer still looks alive (a widget being destroyed).
    if (!m_current)
        return;
    m_current->contextGone = true;
    if (connection)
        connection->cancel();
}

void QueryRunner::onStateChanged(Connection::State state)
{
    switch (state) {
    case Connection::State::Disconnected:
        failAll(tr("Disconnected"));
        break;
    case Connection::State::Failed:
        failAll(connection ? connection->lastError() : QString());
        break;
    case Connection::State::Ready:
        startNext();
        break;
    case Connection::State::Connecting:
    case Connection::State::Busy:
        break;
    }
}

void QueryRunner::failAll(const QString &message)
{
    std::vector<Job> jobs;
    jobs.reserve(m_queue.size() + 1);
    if (m_current) {
        jobs.push_back(std::move(*m_current));
        m_current.reset();
        QObject::disconnect(m_contextWatch);
    }
    for (Job &job : m_queue)
        jobs.push_back(std::move(job));
    m_queue.clear();
    m_results.clear();

    QueryOutcome outcome;
    outcome.error = message.isEmpty() ? tr("Not connected") : message;

    // The runner may be deleted by a callback; the jobs live on this stack.
    for (Job &job : jobs)
        complete(job, outcome);
}

void QueryRunner::complete(Job &job, const QueryOutcome &outcome)
{
    if (!abandoned(job) && job.context && job.callback)
        job.callback(outcome);
}

} // namespace tellmora::pg
