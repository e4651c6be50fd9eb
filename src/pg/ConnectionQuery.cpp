// pg::Connection's query texts: sending them (and COPY data), taking their
// results in slices of the event loop, chunking rows, and a lost connection.

#include "pg/Connection.h"
#include "pg/ConnectionPrivate.h"

#include <QElapsedTimer>
#include <QPointer>

#include <poll.h>

#include <utility>

namespace tellmora::pg {

using namespace detail;

namespace {

// COPY data goes to libpq in pieces of this size, each after a complete flush.
constexpr qsizetype copyPiece = 65536;
// Results still taken from libpq once the connection is found lost.
constexpr int drainLimit = 16;

} // namespace

bool Connection::execute(const QByteArray &sql, int chunkRows, std::optional<QByteArray> copyData)
{
    if (m_state != Ready)
        return false;
    // libpq sends a text only up to its first NUL byte: the server would run a
    // shorter statement than the one given.
    if (const qsizetype nul = sql.indexOf('\0'); nul >= 0) {
        m_lastError = tr("The query text contains a NUL byte (at character %1); nothing was sent")
                          .arg(QString::fromUtf8(sql.left(nul)).size() + 1);
        return false;
    }
    m_lastError.clear();
    m_copyData = std::move(copyData);
    m_textCameBack = false;
    m_textNotUtf8 = false;
    m_textMisread = false;
    m_warnings.clear();
    m_textMayChangeEncoding = mayChangeEncoding(sql);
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

bool Connection::executeOneStatement(const QByteArray &sql, int chunkRows)
{
    m_oneStatement = true;
    const bool accepted = execute(sql, chunkRows);
    // Sent or refused, the flag is spent; a text held back behind a cancel
    // request keeps it until it goes out.
    m_oneStatement = accepted && m_deferredSql.has_value();
    return accepted;
}

bool Connection::sendQuery(const QByteArray &sql, int chunkRows)
{
    // Without parameters the extended protocol sends the same text, but the
    // server parses it as one statement and refuses a second.
    const bool sent = std::exchange(m_oneStatement, false)
        ? PQsendQueryParams(m_connection, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
        : PQsendQuery(m_connection, sql.constData());
    if (!sent)
        return false;
    m_queryResults = 0;
    m_queryRows = false;
    m_skipRows = false;
    m_skippedRows = 0;
    // A cancel asked for the text before concerns this one no more.
    m_cancelRequested = false;
    m_cancelRepeatTimer.stop();
#ifdef LIBPQ_HAS_CHUNK_MODE
    if (chunkRows > 0)
        PQsetChunkedRowsMode(m_connection, chunkRows);
#else
    m_chunkRows = chunkRows > 0 && PQsetSingleRowMode(m_connection) ? chunkRows : 0;
#endif
    return true;
}

void Connection::readArrived()
{
    // A server's end comes as its FATAL, then the close, each read once: a
    // few rounds see both, and never spin on rows that keep coming.
    const QPointer<Connection> self(this);
    for (int round = 0; round < 4 && (m_state == Ready || m_state == Busy); ++round) {
        pollfd descriptor{PQsocket(m_connection), POLLIN, 0};
        if (descriptor.fd < 0 || ::poll(&descriptor, 1, 0) <= 0)
            return;
        readInput();
        if (!self)
            return;
    }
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
    ++m_queryResults;
    m_queryRows = m_queryRows || result.rowCount() > 0;
    m_textCameBack = m_textCameBack || m_queryResults > 1 || m_queryRows || result.isError();
    QPointer<Connection> self(this);
    emit resultReady(result);
    return self && m_state == Busy;
}

void Connection::resumeLater()
{
    if (m_resumeQueued)
        return;
    m_resumeQueued = true;
    // Dropped with the connection; a connection closed meanwhile has nothing to resume.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_resumeQueued = false;
            if (m_state == Busy)
                processResults();
        },
        Qt::QueuedConnection);
}

void Connection::processResults()
{
    QPointer<Connection> self(this);
    // One socket read can bring thousands of rows: they are handed out in
    // slices so that the window is never held up for long.
    QElapsedTimer slice;
    slice.start();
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
            if (!m_encodingChangedTo && !talksOwnEncoding()) {
                if (!resetEncoding())
                    return;
                continue;
            }
            reportEncoding();
            setState(Ready);
            if (self)
                emit queryFinished();
            return;
        }
        if (m_encodingChangedTo) {
            // The results of the connection's own SET are not the caller's.
            if (PQresultStatus(raw) == PGRES_FATAL_ERROR && m_encodingResetError.isEmpty())
                m_encodingResetError = QString::fromUtf8(PQresultErrorMessage(raw)).trimmed();
            PQclear(raw);
            continue;
        }
        const int emitted = m_queryResults;
        if (!takeResult(raw))
            return;
        if (m_queryResults != emitted && slice.nsecsElapsed() >= m_sliceNs) {
            resumeLater();
            return;
        }
    }
}

bool Connection::takeResult(PGresult *raw)
{
    noteText(raw, false);
#ifdef LIBPQ_HAS_CHUNK_MODE
    raw = carryCommandTag(raw);
    if (emptyChunk(raw))
        return true;
#endif
    if (skipped(raw))
        return true;
#ifndef LIBPQ_HAS_CHUNK_MODE
    if (m_chunkRows > 0 && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
        addToChunk(raw); // checks the row's text as it copies it
        if (m_chunk && PQntuples(m_chunk) >= m_chunkRows)
            return emitResult(takeChunk());
        return true;
    }
#endif
    noteRows(raw);
    Result result(raw);
#ifndef LIBPQ_HAS_CHUNK_MODE
    // A partial chunk goes out before the result that ends its row set.
    if (m_chunk && !emitResult(takeChunk()))
        return false;
#endif
    // The row set ends here: so does skipping its rows.
    result.skipped = std::exchange(m_skippedRows, 0);
    m_skipRows = false;
    switch (result.status()) {
    case PGRES_COPY_IN: {
        QString refusal;
        if (!m_copyData) {
            refusal = tr("No data for COPY FROM STDIN");
        } else if (!PQbinaryTuples(raw) && m_copyData->contains('\0')) {
            // The text and CSV formats have no way to carry a NUL byte.
            refusal = tr("The COPY data contains a NUL byte, which the text and CSV formats do not allow");
            m_copyData.reset();
        }
        if (refusal.isEmpty()) {
            m_copyInActive = true;
            m_copyOffset = 0;
        } else {
            const QByteArray reason = refusal.toUtf8();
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
    }
    case PGRES_COPY_OUT:
        m_copyOutActive = true;
        break;
    default:
        break;
    }
    return emitResult(result);
}

void Connection::skipRows()
{
    if (m_state != Busy)
        return;
    m_skipRows = true;
#ifndef LIBPQ_HAS_CHUNK_MODE
    // Rows gathered but not handed out yet are skipped too, like the rows of the
    // chunk libpq is still filling on the chunked path.
    if (m_chunk) {
        m_skippedRows += PQntuples(m_chunk);
        PQclear(std::exchange(m_chunk, nullptr));
    }
#endif
}

// While skipping, a result of rows is counted and freed without being copied or emitted.
bool Connection::skipped(PGresult *raw)
{
#ifdef LIBPQ_HAS_CHUNK_MODE
    const bool rows = PQresultStatus(raw) == PGRES_TUPLES_CHUNK;
#else
    const bool rows = PQresultStatus(raw) == PGRES_SINGLE_TUPLE;
#endif
    if (!m_skipRows || !rows)
        return false;
    m_skippedRows += PQntuples(raw);
    // Not shown, but read under the encoding of the rows that were.
    noteRows(raw);
    PQclear(raw);
    return true;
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
    // Asked for more results once the socket is gone, libpq makes up an error
    // result that repeats the loss and adds a line about the invalid socket to
    // its message. Neither is news: the loss text ends where that line starts.
    qsizetype lossLength = -1;
    // Nothing was sent for a held-back text, so there is nothing to drain;
    // the results of the connection's own SET are nobody's.
    if (m_state == Busy && !m_deferredSql && !m_encodingChangedTo) {
        int emitted = 0;
        while (emitted < drainLimit) {
            const auto known = qsizetype(qstrlen(PQerrorMessage(m_connection)));
            PGresult *raw = PQgetResult(m_connection);
            if (!raw)
                break;
            if (PQsocket(m_connection) < 0 && PQresultStatus(raw) == PGRES_FATAL_ERROR
                && !PQresultErrorField(raw, PG_DIAG_SQLSTATE)
                && qsizetype(qstrlen(PQerrorMessage(m_connection))) > known) {
                PQclear(raw);
                lossLength = known;
                break;
            }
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
            raw = carryCommandTag(raw);
            if (emptyChunk(raw))
                continue;
            const Result result(raw);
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
    if (!m_fatalNotice.isEmpty()) {
        fail(QString(m_fatalNotice));  // a copy: fail() clears the member
        return;
    }
    QByteArray text(PQerrorMessage(m_connection));
    if (lossLength >= 0)
        text.truncate(lossLength);
    fail(QString::fromUtf8(text).trimmed());
}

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

bool Connection::emptyChunk(PGresult *raw)
{
    // Rows without columns carry nothing to show, and single-row mode cannot
    // gather them into chunks: on both paths only the final result, with the
    // row count in its tag, goes out.
    if (PQresultStatus(raw) != PGRES_TUPLES_CHUNK || PQnfields(raw) != 0)
        return false;
    PQclear(raw);
    return true;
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
        // The first row's own result becomes the chunk and later rows are
        // copied into it: a row of hundreds of megabytes is then copied once,
        // by libpq, not a second time here. Like every result libpq makes, it
        // carries the connection's notice hooks; Result checks every index, so
        // they are never called once the chunk is handed out.
        noteRows(row);
        m_chunk = row;
        return;
    }
    const int target = PQntuples(m_chunk);
    // Checked here, where each cell is read anyway, rather than by noteRows.
    bool check = checksRows();
    for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(row, 0, c)) {
            PQsetvalue(m_chunk, target, c, nullptr, -1);
            continue;
        }
        char *value = PQgetvalue(row, 0, c);
        const int length = PQgetlength(row, 0, c);
        if (check && !validUtf8(value, length) && PQfformat(row, c) == 0) {
            m_textNotUtf8 = true;
            check = false;
        }
        PQsetvalue(m_chunk, target, c, value, length);
    }
    PQclear(row);
}

Result Connection::takeChunk()
{
    return Result(std::exchange(m_chunk, nullptr));
}

#endif

} // namespace tellmora::pg
