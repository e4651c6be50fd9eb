#pragma once

// What the files of pg::Connection share: constants and helpers that more
// than one of connecting, running queries, encoding and cancelling use.

#include <QByteArrayView>
#include <QThreadPool>

#include <libpq-fe.h>

#include <atomic>
#include <cstring>

namespace tellmora::pg::detail {

// Time limit when the connection string sets none.
constexpr int defaultTimeLimit = 30000;
// The client encoding of every connection, as the server names it; on a
// SQL_ASCII database the connection talks SQL_ASCII instead (see pollConnect).
constexpr char utf8[] = "UTF8";
constexpr char sqlAscii[] = "SQL_ASCII";

// Defined with the cancel requests, where they are described.
extern std::atomic<int> endingStatements;
extern std::atomic<qint64> endingUntil;

int cancelLimit(int timeLimit);
QThreadPool *cancelPool();
void endCancelledStatement(PGconn *connection, int timeLimit);
bool mayChangeEncoding(QByteArrayView sql);

// Whether the bytes are UTF-8. Cells are mostly short and ASCII: their bytes
// are gathered a word at a time (the last word overlapping the one before,
// short cells in two overlapping reads), with no branch per byte, and only
// a cell with a byte of 0x80 or more gets the full check.
inline bool validUtf8(const char *bytes, qsizetype size)
{
    quint64 high = 0;
    if (size >= 8) {
        quint64 word;
        for (qsizetype at = 0; at + 8 <= size; at += 8) {
            std::memcpy(&word, bytes + at, sizeof word);
            high |= word;
        }
        std::memcpy(&word, bytes + size - 8, sizeof word);
        high |= word;
    } else if (size >= 4) {
        quint32 first, last;
        std::memcpy(&first, bytes, sizeof first);
        std::memcpy(&last, bytes + size - 4, sizeof last);
        high = first | last;
    } else if (size >= 2) {
        quint16 first, last;
        std::memcpy(&first, bytes, sizeof first);
        std::memcpy(&last, bytes + size - 2, sizeof last);
        high = first | last;
    } else if (size == 1) {
        high = uchar(*bytes);
    }
    return !(high & 0x8080808080808080ULL) || QByteArrayView(bytes, size).isValidUtf8();
}

} // namespace tellmora::pg::detail
