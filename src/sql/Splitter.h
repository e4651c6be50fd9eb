#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace tellmora::sql {

struct StatementSpan
{
    enum class Kind : int {
        Sql = 0,
        MetaCommand = 1,
        CopyData = 2,
    };

    qint64 start = 0;
    qint64 length = 0;
    Kind kind = Kind::Sql;
    // Sql: ended by ';' or a \g-family command. MetaCommand: always.
    // CopyData: ended by the line "\.".
    bool terminated = false;

    friend bool operator==(const StatementSpan &, const StatementSpan &) = default;
};

// Statements, meta-commands and COPY data of a psql script, in text order.
std::vector<StatementSpan> splitStatements(const QByteArray &text);

// Index of the span a caret at byte offset position belongs to, or -1.
// spans must come from splitStatements(text).
int statementAt(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position);

} // namespace tellmora::sql
