#pragma once

#include "catalog/Snapshot.h"
#include "catalog/language/Scope.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <unordered_map>
#include <vector>

// Completion proposals: the fuzzy matcher, the candidate groups, ranking and snippets.
namespace tellmora::catalog {

struct CompletionItem
{
    enum class Kind : int {
        Keyword = 0,
        Schema = 1,
        Table = 2,
        View = 3,
        MaterializedView = 4,
        ForeignTable = 5,
        CommonTableExpression = 6,
        SourceAlias = 7,
        Column = 8,
        Function = 9,
        Type = 10,
        Snippet = 11,
    };

    Kind kind = Kind::Keyword;
    QString label;
    QString insertText;
    QString detail;       // plain text
    int cursorOffset = -1; // caret inside insertText (UTF-16), -1: after it
    int score = 0;

    friend bool operator==(const CompletionItem &, const CompletionItem &) = default;
};

struct Snippet
{
    QString trigger;
    QString body; // "$|" marks the caret
    QString title;
};

struct FuzzyResult
{
    int score = 0; // 0: no match; 1: empty pattern
    std::vector<qint64> positions;
};

FuzzyResult fuzzyMatch(const QString &pattern, const QString &text);
int fuzzyScore(const QString &pattern, const QString &text);
std::vector<qint64> fuzzyMatchPositions(const QString &pattern, const QString &text);

const std::vector<Snippet> &snippets();

struct CandidateCollector
{
    QString prefix;
    // A plain FNV hash: thousands of labels per request, and Qt's seeded
    // string hash showed as the largest cost of a request.
    struct LabelHash
    {
        size_t operator()(const QString &label) const noexcept
        {
            quint64 h = 1469598103934665603ull;
            for (const QChar c : label)
                h = (h ^ c.unicode()) * 1099511628211ull;
            return size_t(h);
        }
    };
    std::unordered_map<QString, quint64, LabelHash> seen; // label -> the kinds listed under it (bit per kind)
    std::vector<CompletionItem> items;
    // With deferDetails, function items are listed without insert text and
    // detail; rankCollected writes them for the items it keeps. Per item, the
    // function still to be written (null: complete).
    bool deferDetails = false;
    std::vector<const Snapshot::Function *> pendingFunctions;
};

// The score of a candidate that matches the prefix and is not listed yet
// (it is then counted as listed), else 0; the caller adds boost to it.
int admitCandidate(CandidateCollector &collector, CompletionItem::Kind kind, const QString &label);

void addCandidate(CandidateCollector &collector, CompletionItem::Kind kind, const QString &label,
                  const QString &insertText, const QString &detail, int boost, int cursorOffset = -1);
void addKeywords(CandidateCollector &collector, bool lowerCase, int boost);
void addRelations(CandidateCollector &collector, const Snapshot &snapshot, const std::vector<scope::Source> &ctes,
                  const QString &schema);
void addFunctions(CandidateCollector &collector, const Snapshot &snapshot, const QString &schema, int boost);
void addSourceColumns(CandidateCollector &collector, const Snapshot &snapshot,
                      const std::vector<scope::Source> &ctes, const scope::Source &source);
// A relation's columns as a row source sees them: a column alias list
// (FROM t AS x(a, b)) renames the first ones.
std::vector<Snapshot::Column> sourceColumnsOf(const Snapshot::Relation &relation, const QStringList &aliases);
void addSourceAliases(CandidateCollector &collector, const std::vector<scope::Source> &sources);
void addTypes(CandidateCollector &collector, const Snapshot &snapshot, const QString &schema);
void addSnippets(CandidateCollector &collector, bool lowerCase);

// Best first, ties by label ignoring case, then insertion order; at most 200.
void rankItems(std::vector<CompletionItem> &items);
// Ranks the collected items as rankItems does and completes the kept ones.
std::vector<CompletionItem> rankCollected(CandidateCollector &collector);

} // namespace tellmora::catalog
