#pragma once

// What the files of pg::Connection share: constants and helpers that more
// than one of connecting, running queries, encoding and cancelling use.

#include <QByteArrayView>
#include <QThreadPool>

#include <libpq-fe.h>

#include <atomic>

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

} // namespace tellmora::pg::detail
