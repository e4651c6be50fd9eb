// pg::Connection's cancel requests: sending them without blocking, repeating
// them while the statement runs on, and seeing a closed connection's
// cancelled statement to its end on a pool thread.

#include "pg/Connection.h"
#include "pg/ConnectionPrivate.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

#include <cerrno>
#include <poll.h>

namespace tellmora::pg {

using namespace detail;

namespace {

// Pauses before a cancel request is sent again while its statement runs on.
constexpr int firstCancelRepeat = 500;
constexpr int longestCancelRepeat = 4000;

#ifdef LIBPQ_HAS_ASYNC_CANCEL
// Completes a cancel request whose connection was closed meanwhile, so that it
// still reaches the server. Runs on a pool thread and may block there.
void finishCancel(PGcancelConn *request, PostgresPollingStatusType last, int timeLimit)
{
    const QDeadlineTimer deadline(timeLimit);
    while (last == PGRES_POLLING_READING || last == PGRES_POLLING_WRITING) {
        pollfd descriptor{};
        descriptor.fd = PQcancelSocket(request);
        descriptor.events = last == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (descriptor.fd < 0 || deadline.hasExpired())
            break;
        if (::poll(&descriptor, 1, int(qMax<qint64>(1, deadline.remainingTime()))) <= 0)
            break;
        last = PQcancelPoll(request);
    }
    PQcancelFinish(request);
}
#else
struct CancelOutcome
{
    bool sent = false;
    QString error;
};
#endif

// One blocking cancel request for the statement running on the connection.
void sendCancel(PGconn *connection)
{
#ifdef LIBPQ_HAS_ASYNC_CANCEL
    if (PGcancelConn *request = PQcancelCreate(connection)) {
        PQcancelBlocking(request);
        PQcancelFinish(request);
    }
#else
    if (PGcancel *request = PQgetCancel(connection)) {
        char buffer[256] = {};
        PQcancel(request, buffer, int(sizeof buffer));
        PQfreeCancel(request);
    }
#endif
}

} // namespace

namespace detail {

// The time a cancel request gets for its answer: the connection's time limit;
// a connection without one still gives up on a silent request.
int cancelLimit(int timeLimit)
{
    return timeLimit >= 1 ? timeLimit : defaultTimeLimit;
}

// Closed connections whose cancelled statement a pool thread is seeing to its end.
std::atomic<int> endingStatements{0};
// The latest time (ms since the epoch) at which one of them gives up.
std::atomic<qint64> endingUntil{0};

// Cancel requests run here, never on the global pool that the editor's jobs
// use. The pool is never destroyed: destroying a pool waits for its threads,
// and a request stuck on a frozen network must not hold up the program's exit.
QThreadPool *cancelPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(64);
        return created;
    }();
    return pool;
}

// Owns a connection that was closed while a cancel was asked for its
// statement, on a pool thread: waits for the statement to end, sending the
// request again while it runs on, then finishes the connection. The server
// then rolls back whatever the statement's transaction did. Gives up after the
// time limit, as closing at once would.
void endCancelledStatement(PGconn *connection, int timeLimit)
{
    const QDeadlineTimer deadline(timeLimit);
    int pause = firstCancelRepeat;
    QDeadlineTimer repeat(pause);
    while (!deadline.hasExpired()) {
        const int flushed = PQflush(connection);
        if (flushed < 0)
            break;
        pollfd descriptor{};
        descriptor.fd = PQsocket(connection);
        descriptor.events = short(POLLIN | (flushed == 1 ? POLLOUT : 0));
        if (descriptor.fd < 0)
            break;
        const qint64 wait = qMin(repeat.remainingTime(), deadline.remainingTime());
        const int ready = ::poll(&descriptor, 1, int(std::clamp<qint64>(wait, 0, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (descriptor.revents & ~POLLOUT)) {
            if (!PQconsumeInput(connection))
                break;
            bool ended = false;
            while (!ended && !PQisBusy(connection)) {
                PGresult *result = PQgetResult(connection);
                if (!result) {
                    ended = true;
                    break;
                }
                const ExecStatusType status = PQresultStatus(result);
                PQclear(result);
                // A COPY ends with the connection.
                ended = status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
            }
            if (ended)
                break;
        }
        if (ready == 0 && repeat.hasExpired()) {
            sendCancel(connection);
            pause = qMin(pause * 2, longestCancelRepeat);
            repeat.setRemainingTime(pause);
        }
    }
    PQfinish(connection);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Cancel requests

void Connection::startCancelTimer()
{
    m_cancelTimer.start(cancelLimit(m_timeLimit));
}

int Connection::cancelledStatementsEnding()
{
    return endingStatements.load();
}

QDeadlineTimer Connection::cancelledStatementsDeadline()
{
    return QDeadlineTimer(qMax<qint64>(0, endingUntil.load() - QDateTime::currentMSecsSinceEpoch()));
}

bool Connection::cancel()
{
    if (m_state != Busy || cancelUnderWay())
        return false;
    if (!m_cancelRequested)
        m_cancelRepeatDelay = firstCancelRepeat;
    m_cancelRepeating = false;
    m_cancelRepeatTimer.stop();
    if (!startCancelRequest())
        return false;
    m_cancelRequested = true;
    return true;
}

void Connection::cancelSent()
{
    // The statement ends with the server's cancellation error; should it run
    // on, the request came too early and is sent again.
    m_cancelRepeating = false;
    if (m_state == Busy && m_cancelRequested && !m_deferredSql) {
        m_cancelRepeatTimer.start(m_cancelRepeatDelay);
        m_cancelRepeatDelay = qMin(m_cancelRepeatDelay * 2, longestCancelRepeat);
    }
    cancelCompleted();
}

void Connection::repeatCancel()
{
    if (m_state != Busy || !m_cancelRequested || m_deferredSql || cancelUnderWay())
        return;
    m_cancelRepeating = true;
    startCancelRequest();
}

void Connection::cancelCompleted()
{
    if (!m_deferredSql || m_state != Busy)
        return;
    const QByteArray sql = *std::exchange(m_deferredSql, std::nullopt);
    if (!sendQuery(sql, m_deferredChunkRows)) {
        // Nothing of this text reached the server, so there is nothing to drain.
        fail(m_fatalNotice.isEmpty() ? connectionError() : m_fatalNotice);
        return;
    }
    watch(true, PQflush(m_connection) == 1);
}

#ifdef LIBPQ_HAS_ASYNC_CANCEL

bool Connection::cancelUnderWay() const
{
    return m_cancelConnection != nullptr;
}

bool Connection::startCancelRequest()
{
    m_cancelConnection = PQcancelCreate(m_connection);
    if (!m_cancelConnection) {
        failCancel(tr("Could not allocate cancel request"));
        return false;
    }
    if (!PQcancelStart(m_cancelConnection)) {
        failCancel(QString::fromUtf8(PQcancelErrorMessage(m_cancelConnection)).trimmed());
        return false;
    }
    m_cancelPoll = PGRES_POLLING_WRITING;
    m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), false, true);
    startCancelTimer();
    return true;
}

void Connection::pollCancel()
{
    if (!m_cancelConnection)
        return;
    m_cancelPoll = PQcancelPoll(m_cancelConnection);
    switch (m_cancelPoll) {
    case PGRES_POLLING_FAILED:
        failCancel(QString::fromUtf8(PQcancelErrorMessage(m_cancelConnection)).trimmed());
        break;
    case PGRES_POLLING_READING:
        m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), true, false);
        break;
    case PGRES_POLLING_WRITING:
        m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), false, true);
        break;
    case PGRES_POLLING_OK:
        m_cancelWatcher.stop();
        m_cancelTimer.stop();
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
        cancelSent();
        break;
    default:
        break;
    }
}

void Connection::failCancel(const QString &text)
{
    m_cancelWatcher.stop();
    m_cancelTimer.stop();
    if (m_cancelConnection)
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
    // A repeat that fails is not news: the first request was sent.
    if (std::exchange(m_cancelRepeating, false)) {
        cancelCompleted();
        return;
    }
    QPointer<Connection> self(this);
    emit cancelFailed(text);
    if (self)
        cancelCompleted();
}

void Connection::releaseCancel()
{
    if (!m_cancelConnection)
        return;
    PGcancelConn *request = std::exchange(m_cancelConnection, nullptr);
    const PostgresPollingStatusType last = m_cancelPoll;
    const int timeLimit = cancelLimit(m_timeLimit);
    cancelPool()->start([request, last, timeLimit] { finishCancel(request, last, timeLimit); });
}

#else // blocking PQcancel on a pool thread

bool Connection::cancelUnderWay() const
{
    return m_cancelPending;
}

bool Connection::startCancelRequest()
{
    PGcancel *request = PQgetCancel(m_connection);
    if (!request) {
        failCancel(tr("Could not allocate cancel request"));
        return false;
    }
    m_cancelPending = true;
    const quint64 serial = ++m_cancelSerial;

    // The request owns its PGcancel and runs to its end even when this
    // connection is closed or deleted meanwhile: it still reaches the server.
    auto *watcher = new QFutureWatcher<CancelOutcome>(this);
    QPointer<Connection> self(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [self, watcher, serial] {
        const CancelOutcome outcome = watcher->result();
        watcher->deleteLater();
        if (!self || !self->m_cancelPending || self->m_cancelSerial != serial)
            return;
        if (outcome.sent) {
            self->m_cancelPending = false;
            self->m_cancelTimer.stop();
            self->cancelSent();
        } else {
            self->failCancel(outcome.error);
        }
    });
    startCancelTimer();
    watcher->setFuture(QtConcurrent::run(cancelPool(), [request] {
        char buffer[256] = {};
        CancelOutcome outcome;
        outcome.sent = PQcancel(request, buffer, int(sizeof buffer)) != 0;
        if (!outcome.sent)
            outcome.error = QString::fromUtf8(buffer).trimmed();
        PQfreeCancel(request);
        return outcome;
    }));
    return true;
}

void Connection::pollCancel()
{
    // The cancel socket is never watched here: the request runs on a pool thread.
}

void Connection::failCancel(const QString &text)
{
    m_cancelWatcher.stop();
    m_cancelTimer.stop();
    // An outcome that still comes for this request is ignored.
    m_cancelPending = false;
    ++m_cancelSerial;
    // A repeat that fails is not news: the first request was sent.
    if (std::exchange(m_cancelRepeating, false)) {
        cancelCompleted();
        return;
    }
    QPointer<Connection> self(this);
    emit cancelFailed(text);
    if (self)
        cancelCompleted();
}

void Connection::releaseCancel()
{
    // A running request is left to finish; its outcome no longer concerns us.
    if (m_cancelPending) {
        m_cancelPending = false;
        ++m_cancelSerial;
    }
}

#endif

} // namespace tellmora::pg
