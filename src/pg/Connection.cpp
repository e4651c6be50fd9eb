#include "pg/Connection.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <climits>
#include <utility>
#include <vector>

#ifdef LIBPQ_HAS_ASYNC_CANCEL
#include <QDeadlineTimer>
#include <poll.h>
#endif

namespace tellmora::pg {

namespace {

// COPY data goes to libpq in pieces of this size, each after a complete flush.
constexpr qsizetype copyPiece = 65536;
// Results still taken from libpq once the connection is found lost.
constexpr int drainLimit = 16;

#ifdef LIBPQ_HAS_ASYNC_CANCEL
// Completes a cancel request whose connection was closed meanwhile, so that it
// still reaches the server. Runs on a pool thread and may block there.
void finishCancel(PGcancelConn *request, PostgresPollingStatusType last)
{
    const QDeadlineTimer deadline(30000);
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

} // namespace

Connection::Connection(QObject *parent)
    : QObject(parent)
    , m_socketWatcher(this)
    , m_connectTimer(this)
    , m_cancelWatcher(this)
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_state == Connecting)
            fail(tr("Timed out connecting to the server"));
    });
    connect(&m_socketWatcher, &SocketWatcher::activated, this, &Connection::onSocketActivity);
    connect(&m_cancelWatcher, &SocketWatcher::activated, this, &Connection::pollCancel);
}

Connection::~Connection()
{
    cleanUp();
}

void Connection::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

QString Connection::connectionError() const
{
    return m_connection ? QString::fromUtf8(PQerrorMessage(m_connection)).trimmed() : QString();
}

void Connection::watch(bool read, bool write)
{
    const int fd = m_connection ? PQsocket(m_connection) : -1;
    if (fd < 0) {
        fail(tr("Connection has no socket"));
        return;
    }
    m_socketWatcher.watch(fd, read, write);
}

void Connection::cleanUp()
{
    m_connectTimer.stop();
    m_socketWatcher.stop();
    m_cancelWatcher.stop();
    releaseCancel();
    if (m_connection) {
        PQfinish(m_connection);
        m_connection = nullptr;
    }
    m_copyOutActive = false;
    m_copyInActive = false;
    m_copyOffset = 0;
    m_copyData.reset();
    m_fatalNotice.clear();
    m_deferredSql.reset();
#ifdef LIBPQ_HAS_CHUNK_MODE
    if (m_taggedFinal) {
        PQclear(m_taggedFinal);
        m_taggedFinal = nullptr;
    }
#else
    m_chunkRows = 0;
    if (m_chunk) {
        PQclear(m_chunk);
        m_chunk = nullptr;
    }
#endif
}

void Connection::fail(const QString &text)
{
    cleanUp();
    m_lastError = text;
    setState(Failed);
}

void Connection::close()
{
    cleanUp();
    m_lastError.clear();
    setState(Disconnected);
}

void Connection::open(const QByteArray &conninfo)
{
    QPointer<Connection> self(this);
    close();
    if (!self)
        return;
    m_lastError.clear();

    m_connection = PQconnectStart(conninfo.constData());
    if (!m_connection) {
        fail(tr("Could not allocate connection"));
        return;
    }
    PQsetNoticeReceiver(m_connection, &Connection::receiveNotice, this);
    if (PQstatus(m_connection) == CONNECTION_BAD) {
        fail(connectionError());
        return;
    }

    // libpq leaves connect_timeout to the caller in non-blocking mode.
    qint64 limit = 30000;
    if (PQconninfoOption *options = PQconninfo(m_connection)) {
        for (const PQconninfoOption *option = options; option->keyword; ++option) {
            if (qstrcmp(option->keyword, "connect_timeout") != 0 || !option->val || !*option->val)
                continue;
            bool ok = false;
            const qint64 seconds = QByteArray(option->val).trimmed().toLongLong(&ok, 10);
            limit = ok ? qBound<qint64>(LLONG_MIN / 2000, seconds, LLONG_MAX / 2000) * 1000 : 0;
            break;
        }
        PQconninfoFree(options);
    }
    if (limit >= 1)
        m_connectTimer.start(int(qMin<qint64>(limit, INT_MAX)));

    setState(Connecting);
    if (!self || m_state != Connecting)
        return;
    watch(false, true);
}

void Connection::onSocketActivity()
{
    switch (m_state) {
    case Connecting:
        pollConnect();
        break;
    case Ready:
    case Busy:
        readInput();
        break;
    default:
        break;
    }
}

void Connection::pollConnect()
{
    switch (PQconnectPoll(m_connection)) {
    case PGRES_POLLING_FAILED:
        fail(connectionError());
        break;
    case PGRES_POLLING_READING:
        watch(true, false);
        break;
    case PGRES_POLLING_WRITING:
        watch(false, true);
        break;
    case PGRES_POLLING_OK:
        m_connectTimer.stop();
        if (PQsetnonblocking(m_connection, 1) != 0) {
            fail(connectionError());
            return;
        }
        watch(true, false);
        if (m_state == Connecting)
            setState(Ready);
        break;
    default:
        break;
    }
}

bool Connection::execute(const QByteArray &sql, int chunkRows, std::optional<QByteArray> copyData)
{
    if (m_state != Ready)
        return false;
    m_copyData = std::move(copyData);
    if (cancelUnderWay()) {
        // The cancel request could still arrive while this text runs: hold it
        // back until the request has completed.
        m_deferredSql = sql;
        m_deferredChunkRows = chunkRows;
    } else {
        if (!sendQuery(sql, chunkRows)) {
            connectionLost();
            return false;
        }
        watch(true, PQflush(m_connection) == 1);
        if (m_state != Ready)
            return false;
    }
    setState(Busy);
    return true;
}

bool Connection::sendQuery(const QByteArray &sql, int chunkRows)
{
    if (!PQsendQuery(m_connection, sql.constData()))
        return false;
#ifdef LIBPQ_HAS_CHUNK_MODE
    if (chunkRows > 0)
        PQsetChunkedRowsMode(m_connection, chunkRows);
#else
    m_chunkRows = chunkRows > 0 && PQsetSingleRowMode(m_connection) ? chunkRows : 0;
#endif
    return true;
}

void Connection::readInput()
{
    const bool deferred = m_deferredSql.has_value();
    bool pending = false;
    if (m_state == Busy && !deferred) {
        const int flushed = PQflush(m_connection);
        if (flushed < 0) {
            connectionLost();
            return;
        }
        pending = flushed == 1;
    }
    if (!PQconsumeInput(m_connection)) {
        connectionLost();
        return;
    }
    while (PGnotify *notification = PQnotifies(m_connection))
        PQfreemem(notification);

    if (m_state == Busy && !deferred) {
        watch(true, pending);
        processResults();
    } else if (PQstatus(m_connection) == CONNECTION_BAD) {
        connectionLost();
    }
}

bool Connection::emitResult(const Result &result)
{
    QPointer<Connection> self(this);
    emit resultReady(result);
    return self && m_state == Busy;
}

void Connection::processResults()
{
    QPointer<Connection> self(this);
    while (self && m_state == Busy && !m_deferredSql) {
        if (m_copyOutActive) {
            char *buffer = nullptr;
            int length = 0;
            while ((length = PQgetCopyData(m_connection, &buffer, 1)) > 0) {
                PQfreemem(buffer);
                buffer = nullptr;
            }
            if (length == 0)
                return;
            m_copyOutActive = false;
        }
        if (m_copyInActive && !sendCopyData())
            return;
        if (m_state != Busy || PQisBusy(m_connection))
            return;

        PGresult *raw = PQgetResult(m_connection);
        if (!raw) {
#ifndef LIBPQ_HAS_CHUNK_MODE
            if (m_chunk) {
                emitResult(takeChunk());
                continue;
            }
#endif
            setState(Ready);
            if (self)
                emit queryFinished();
            return;
        }
        if (!takeResult(raw))
            return;
    }
}

bool Connection::takeResult(PGresult *raw)
{
#ifdef LIBPQ_HAS_CHUNK_MODE
    raw = carryCommandTag(raw);
#else
    if (m_chunkRows > 0 && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
        addToChunk(raw);
        if (m_chunk && PQntuples(m_chunk) >= m_chunkRows)
            return emitResult(takeChunk());
        return true;
    }
#endif
    const Result result(raw);
#ifndef LIBPQ_HAS_CHUNK_MODE
    // A partial chunk goes out before the result that ends its row set.
    if (m_chunk && !emitResult(takeChunk()))
        return false;
#endif
    switch (result.status()) {
    case PGRES_COPY_IN:
        if (m_copyData) {
            m_copyInActive = true;
            m_copyOffset = 0;
        } else {
            const QByteArray reason = tr("No data for COPY FROM STDIN").toUtf8();
            int flushed = PQputCopyEnd(m_connection, reason.constData());
            if (flushed >= 0)
                flushed = PQflush(m_connection);
            if (flushed < 0) {
                connectionLost();
                return false;
            }
            if (flushed == 1)
                watch(true, true);
        }
        break;
    case PGRES_COPY_OUT:
        m_copyOutActive = true;
        break;
    default:
        break;
    }
    return emitResult(result);
}

bool Connection::sendCopyData()
{
    const QByteArray &data = *m_copyData;
    while (m_copyOffset < data.size()) {
        const int flushed = PQflush(m_connection);
        if (flushed < 0) {
            connectionLost();
            return false;
        }
        if (flushed == 1) {
            watch(true, true);
            return false;
        }
        const int piece = int(qMin<qint64>(copyPiece, data.size() - m_copyOffset));
        const int put = PQputCopyData(m_connection, data.constData() + m_copyOffset, piece);
        if (put == 0) {
            watch(true, true);
            return false;
        }
        if (put < 0)
            return copyInEnded();
        m_copyOffset += piece;
    }

    const int ended = PQputCopyEnd(m_connection, nullptr);
    if (ended == 0) {
        watch(true, true);
        return false;
    }
    if (ended < 0)
        return copyInEnded();
    const int flushed = PQflush(m_connection);
    if (flushed < 0) {
        connectionLost();
        return false;
    }
    m_copyInActive = false;
    m_copyData.reset();
    watch(true, flushed == 1);
    return m_state == Busy;
}

bool Connection::copyInEnded()
{
    m_copyInActive = false;
    m_copyData.reset();
    if (PQstatus(m_connection) == CONNECTION_BAD) {
        connectionLost();
        return false;
    }
    return true;
}

void Connection::connectionLost()
{
    // Nothing was sent for a held-back text, so there is nothing to drain.
    if (m_state == Busy && !m_deferredSql) {
        int emitted = 0;
        while (emitted < drainLimit) {
            PGresult *raw = PQgetResult(m_connection);
            if (!raw)
                break;
#ifndef LIBPQ_HAS_CHUNK_MODE
            if (m_chunkRows > 0 && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
                addToChunk(raw);
                if (m_chunk && PQntuples(m_chunk) >= m_chunkRows) {
                    ++emitted;
                    if (!emitResult(takeChunk()))
                        return;
                }
                continue;
            }
            const Result result(raw);
            if (m_chunk) {
                ++emitted;
                if (!emitResult(takeChunk()))
                    return;
            }
#else
            const Result result(carryCommandTag(raw));
#endif
            ++emitted;
            if (!emitResult(result))
                return;
        }
#ifndef LIBPQ_HAS_CHUNK_MODE
        if (m_chunk && !emitResult(takeChunk()))
            return;
#endif
    }
    fail(m_fatalNotice.isEmpty() ? connectionError() : m_fatalNotice);
}

int Connection::transactionStatus() const
{
    return m_connection ? int(PQtransactionStatus(m_connection)) : int(PQTRANS_UNKNOWN);
}

int Connection::serverVersion() const
{
    return m_connection ? PQserverVersion(m_connection) : 0;
}

int Connection::backendPid() const
{
    return m_connection ? PQbackendPID(m_connection) : 0;
}

void Connection::receiveNotice(void *arg, const PGresult *result)
{
    auto *self = static_cast<Connection *>(arg);
    const QString text = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (qstrcmp(severity, "FATAL") == 0 || qstrcmp(severity, "PANIC") == 0))
        self->m_fatalNotice = text;
    // libpq calls this from inside its own calls: never reach listeners from here.
    // The queued call is dropped with the connection if it is deleted first.
    QMetaObject::invokeMethod(self, [self, text] { emit self->notice(text); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Cancel requests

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

bool Connection::cancel()
{
    if (m_state != Busy || cancelUnderWay())
        return false;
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
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
        cancelCompleted();
        break;
    default:
        break;
    }
}

void Connection::failCancel(const QString &text)
{
    m_cancelWatcher.stop();
    if (m_cancelConnection)
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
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
    QThreadPool::globalInstance()->start([request, last] { finishCancel(request, last); });
}

#else // blocking PQcancel on a pool thread

bool Connection::cancelUnderWay() const
{
    return m_cancelPending;
}

bool Connection::cancel()
{
    if (m_state != Busy || cancelUnderWay())
        return false;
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
            self->cancelCompleted();
        } else {
            self->failCancel(outcome.error);
        }
    });
    watcher->setFuture(QtConcurrent::run([request] {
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
    m_cancelPending = false;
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

// ---------------------------------------------------------------------------
// Chunked rows

#ifdef LIBPQ_HAS_CHUNK_MODE

PGresult *Connection::carryCommandTag(PGresult *raw)
{
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_CHUNK) {
        if (*PQcmdStatus(raw) && !m_taggedFinal)
            m_taggedFinal = PQcopyResult(raw, PG_COPYRES_ATTRS);  // status TUPLES_OK, no rows
        return raw;
    }
    PGresult *tagged = std::exchange(m_taggedFinal, nullptr);
    if (tagged && status == PGRES_TUPLES_OK && PQntuples(raw) == 0 && !*PQcmdStatus(raw)) {
        PQclear(raw);
        return tagged;
    }
    if (tagged)
        PQclear(tagged);
    return raw;
}

#else // single-row mode gathered into chunks

void Connection::addToChunk(PGresult *row)
{
    const int columns = PQnfields(row);
    if (columns == 0) {
        // A row without columns cannot be stored in a result of our own; such a
        // row set carries nothing to show, so only its final result goes out.
        PQclear(row);
        return;
    }
    if (!m_chunk) {
        // No connection is given, so the chunk carries no notice hooks that
        // could outlive this object.
        m_chunk = PQmakeEmptyPGresult(nullptr, PGRES_SINGLE_TUPLE);
        if (m_chunk) {
            std::vector<PGresAttDesc> attributes(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                attributes[size_t(c)] = PGresAttDesc{PQfname(row, c), PQftable(row, c),
                                                     PQftablecol(row, c), PQfformat(row, c),
                                                     PQftype(row, c), PQfsize(row, c),
                                                     PQfmod(row, c)};
            }
            PQsetResultAttrs(m_chunk, columns, attributes.data());
        }
    }
    if (m_chunk) {
        const int target = PQntuples(m_chunk);
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(row, 0, c))
                PQsetvalue(m_chunk, target, c, nullptr, -1);
            else
                PQsetvalue(m_chunk, target, c, PQgetvalue(row, 0, c), PQgetlength(row, 0, c));
        }
    }
    PQclear(row);
}

Result Connection::takeChunk()
{
    return Result(std::exchange(m_chunk, nullptr));
}

#endif

} // namespace tellmora::pg
