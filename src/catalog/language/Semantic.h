#pragma once

#include "catalog/Snapshot.h"
#include "sql/Splitter.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace tellmora::catalog {

// One semantic mark over a script.
struct SemanticSpan
{
    // The editor draws kind + 10 as its indicator.
    enum Kind : qint32 {
        Relation = 0,
        CteReference = 1,
        Column = 2,
        Function = 3,
        UnknownRelation = 4,
        UnknownColumn = 5,
        EmbeddedBody = 6,
        EmbeddedKeyword = 7,
        EmbeddedString = 8,
        EmbeddedComment = 9,
        EmbeddedNumber = 10,
    };

    Kind kind = Relation;
    qint64 start = 0;  // byte offset in the script
    qint64 length = 0; // at least 1
    QString text;      // tool tip or diagnostic; plain text, never markup
    quint32 oid = 0;   // Relation only
    char relkind = 0;  // Relation only

    friend bool operator==(const SemanticSpan &, const SemanticSpan &) = default;
};

// The marks of every statement that touches [from, to] (to < 0: the end),
// sorted by start. snapshot may be null: then only routine bodies are marked.
std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const Snapshot *snapshot, qint64 from,
                                        qint64 to);

// What analysis reads from the whole script before it looks at any part: its
// statements and the relations it creates. Kept while the text is unchanged,
// so that scrolling does not split the whole text again.
struct ScriptOutline
{
    std::vector<sql::StatementSpan> statements;
    std::vector<std::optional<QString>> created; // per statement; empty unless asked for
    QSet<QString> createdNames;
};

// withCreatedNames: needed when analysis will have a snapshot.
ScriptOutline outlineScript(const QByteArray &script, bool withCreatedNames);

// As above, with the outline of this very script.
std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to);

// As above on that many threads, this one included (0: analysisThreads of the
// statements analysed). The marks are the same on any number.
std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to, int threads);

// The threads analysis uses for that many statements, this one included:
// each reads its statements' text and parses them, and this one checks them
// in order against the catalog as the script leaves it.
int analysisThreads(size_t statements);

} // namespace tellmora::catalog
