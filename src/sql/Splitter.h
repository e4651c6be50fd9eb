#pragma once

#include "sql/Tokenizer.h"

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

// Statements, meta-commands and COPY data of a psql script, in the order psql
// runs them. That is text order, except that what follows a COPY ... FROM STDIN
// on the COPY's own line runs after the COPY's data: its spans come after the
// data span. Spans never overlap. Plain strings are read as strings says.
std::vector<StatementSpan> splitStatements(const QByteArray &text,
                                           PlainStrings strings = PlainStrings::Standard);

// The functions below take spans that come from splitStatements(text).

// The same spans, except that a statement whose parts "\;" joins (psql sends
// them as one query) becomes one Sql span per part, each but the last
// terminated, for readers that take one statement at a time.
std::vector<StatementSpan> splitChains(const QByteArray &text, std::vector<StatementSpan> spans,
                                       PlainStrings strings = PlainStrings::Standard);

// Indexes into spans, ordered by position in the text.
std::vector<size_t> textOrder(const std::vector<StatementSpan> &spans);

// Just past what ended span index: the ';' of a statement ended by one, the
// \g-family command that sent it; for any other span its own end.
qint64 terminatorEnd(const QByteArray &text, const std::vector<StatementSpan> &spans, size_t index);

// For a CopyData span: the index of the span whose data it is (the COPY
// statement, also when a \g-family command sent it, or the \copy command);
// -1 for any other span.
int copyDataOwner(const QByteArray &text, const std::vector<StatementSpan> &spans, size_t index);

// Index of the span a caret at byte offset position belongs to, or -1.
int statementAt(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position);

} // namespace tellmora::sql
