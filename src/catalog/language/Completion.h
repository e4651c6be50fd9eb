#pragma once

#include "catalog/Snapshot.h"
#include "catalog/language/Candidates.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace tellmora::catalog {

// What may be typed at a caret, and which bytes a chosen proposal replaces.
struct Completion
{
    enum class Context : int {
        None = 0,
        Statement = 1,
        Relation = 2,
        Expression = 3,
        Member = 4,
        Type = 5,
        Function = 6,
    };

    Context context = Context::None;
    qint64 replaceFrom = 0; // byte offsets in the statement text
    qint64 replaceTo = 0;
    QString prefix;
    std::vector<CompletionItem> items; // ranked, at most 200
};

// Completion in text (one statement, UTF-8) at byte offset cursor. Pure.
Completion complete(const QByteArray &text, qint64 cursor, const Snapshot &snapshot);

// Unclosed parentheses of text (outside strings and comments) as that many ")".
QByteArray closingParens(const QByteArray &text);

} // namespace tellmora::catalog
