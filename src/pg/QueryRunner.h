#pragma once

#include "pg/Connection.h"
#include "pg/Result.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace tellmora::pg {

// Everything one job produced: its results in arrival order, and the first
// error (message and SQLSTATE) or the reason the job could not run.
struct QueryOutcome
{
    std::vector<Result> results;
    QString error;        // empty on success
    QByteArray sqlState;  // of the first error result; empty otherwise
};

// Runs queued query texts one at a time, in order, on one connection. A job's
// callback runs only while its context object exists, and at most once. A job
// whose context object goes is not run to its end for nobody: a waiting one is
// dropped, a running one is cancelled, so the jobs behind it are not held up.
class QueryRunner : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(const QueryOutcome &)>;

    struct Job
    {
        QByteArray sql;
        QPointer<QObject> context;
        Callback callback;
        // Queued with a context object (a job queued without one still runs).
        bool guarded = false;
        // The context object has announced its end. A widget does so before
        // its guarded pointers are cleared, so the pointer alone cannot tell.
        bool contextGone = false;
    };

    QueryRunner(Connection *connection, QObject *parent = nullptr);
    ~QueryRunner() override;

    void run(const QByteArray &sql, QObject *context, Callback callback);

    // The connection this runner drives (not owned); null once it is gone.
    // Holders read it to cancel the running job.
    const QPointer<Connection> connection;

private:
    void startNext();
    void onFinished();
    void onStateChanged(tellmora::pg::Connection::State state);
    void failAll(const QString &message);
    void onContextGone();
    static void complete(Job &job, const QueryOutcome &outcome);
    static bool abandoned(const Job &job) { return job.guarded && (job.contextGone || !job.context); }

    std::deque<Job> m_queue;
    std::optional<Job> m_current;
    std::vector<Result> m_results;
    // Follows the end of the running job's context object.
    QMetaObject::Connection m_contextWatch;
};

} // namespace tellmora::pg
