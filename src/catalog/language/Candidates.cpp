/*
 * Builds SQL completion candidates from a catalog snapshot, keywords and snippets, then ranks
 * them. Each add function filters by schema scope and passes every label through admitCandidate.
 * admitCandidate scores the label with fuzzyMatch against the collector's prefix and drops repeats
 * of the same label and kind. Accepted items collect in the CandidateCollector. rankCollected must
 * come last: it keeps the best maxItems, fills in any deferred function details for those kept
 * only, and empties the collector's item lists. fuzzyMatch places a match in one of four score
 * bands: prefix (800 to 1000), word-start chain (601 to 700), contiguous substring (500 minus its
 * offset) and scattered subsequence (301 to 400).
 */
#include "catalog/language/Candidates.h"

#include "sql/Keywords.h"

#include <QCoreApplication>
#include <QHash>

#include <algorithm>

namespace tellmora::catalog {

namespace {

// Sentinel for an unreachable table cell, far below any real score, so the checks against it at
// 181 and 189 never confuse it with a real path.
constexpr int noMatch = -(1 << 30);
constexpr size_t maxItems = 200;

bool isUpper(QChar c)
{
    // ASCII letters are tested directly; only characters from 128 up pay for a Unicode category
    // lookup.
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c.unicode() >= 128 && c.category() == QChar::Letter_Uppercase);
}

bool isLower(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c.unicode() >= 128 && c.category() == QChar::Letter_Lowercase);
}

void completeFunction(CompletionItem &item, const Snapshot::Function &function)
{
    item.insertText = scope::quoted(function.name);
    item.detail = function.name + QLatin1Char('(') + function.arguments + QStringLiteral(") \u2192 ") + function.result;
}

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 128)
            return false;
    }
    return true;
}

QChar asciiLower(QChar c)
{
    // Lowers only A to Z, so it is used only after both strings are known to be ASCII.
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + 32) : c;
}

// A word starts at the first character, after a space, tab, dot or underscore, or at a camelCase
// hump: in "orderId" the 'I' at 5 starts a word because 'r' before it is lower case.
bool isWordStart(const QString &text, qsizetype k)
{
    if (k == 0)
        return true;
    const QChar before = text[k - 1];
    if (before == QLatin1Char(' ') || before == QLatin1Char('\t') || before == QLatin1Char('.')
        || before == QLatin1Char('_'))
        return true;
    return isUpper(text[k]) && isLower(before);
}

const QHash<QString, int> &keywordWeights()
{
    // Built once on first call. Keywords missing from these rows get weight 0 through value() in
    // addKeywords.
    static const QHash<QString, int> weights = [] {
        const struct
        {
            int weight;
            const char *words;
        } rows[] = {
            {40, "select from where"},
            {38, "join and"},
            {36, "or order group by"},
            {34, "limit on as"},
            {32, "left"},
            {30, "inner having insert into values update set delete not null is in"},
            {28, "like distinct"},
            {26, "ilike union offset returning with create"},
            {24, "alter drop table"},
            {22, "view index between exists asc desc"},
            {20, "cross full right outer using true false case"},
            {18, "when then else end"},
        };
        QHash<QString, int> out;
        for (const auto &row : rows) {
            // All space-separated words in a row share that row's weight.
            for (const QString &word : QString::fromLatin1(row.words).split(QLatin1Char(' ')))
                out.insert(word, row.weight);
        }
        return out;
    }();
    return weights;
}

bool isSystemSchema(const QString &schema)
{
    return schema == QLatin1String("pg_catalog") || schema == QLatin1String("information_schema");
}

bool inScope(const Snapshot &snapshot, const QString &objectSchema, const QString &schema)
{
    // With no schema typed, objects of any schema on the search path qualify; otherwise only that
    // exact schema.
    return schema.isEmpty() ? snapshot.searchPath.contains(objectSchema) : objectSchema == schema;
}

} // namespace

FuzzyResult fuzzyMatch(const QString &pattern, const QString &text)
{
    FuzzyResult result;
    if (pattern.isEmpty()) {
        result.score = 1;
        return result;
    }
    // Most names of a large catalog do not hold the pattern at all. For
    // ASCII text (where lower-casing maps one character to one) say so, or
    // find the prefix match, before building anything: the table below scores
    // exactly the subsequences.
    if (isAscii(pattern) && isAscii(text)) {
        const qsizetype e = pattern.size();
        const qsizetype f = text.size();
        qsizetype i = 0;
        // Greedy case-insensitive walk: i counts pattern characters found in order, so i < e means
        // the pattern is not a subsequence.
        for (qsizetype c = 0; c < f && i < e; ++c) {
            if (asciiLower(text[c]) == asciiLower(pattern[i]))
                ++i;
        }
        if (i < e)
            return result;
        // A prefix match scores 1000 minus the extra length, floored at 800: "sel" in "select"
        // gives 1000 + 3 - 6 = 997.
        qsizetype same = 0;
        while (same < e && asciiLower(text[same]) == asciiLower(pattern[same]))
            ++same;
        if (same == e) {
            result.score = int(std::max<qsizetype>(800, 1000 + e - f));
            for (qsizetype k = 0; k < e; ++k)
                result.positions.push_back(k);
            return result;
        }
    }
    const QString lp = pattern.toLower();
    const QString lt = text.toLower();
    const qsizetype e = lp.size();
    const qsizetype f = text.size();
    // The same prefix rule again, for strings that skipped the ASCII path.
    if (lt.startsWith(lp)) {
        result.score = int(std::max<qsizetype>(800, 1000 + lp.size() - lt.size()));
        for (qsizetype i = 0; i < lp.size(); ++i)
            result.positions.push_back(i);
        return result;
    }
    // A pattern longer than the text cannot be a subsequence of it.
    if (e > f)
        return result;

    // Subsequence table, compared per character after QChar lower-casing.
    auto same = [&](qsizetype c, qsizetype i) { return text[c].toLower() == pattern[i].toLower(); };
    // Row i is pattern character i and column c is text position c. A cell holds the best score of
    // a match ending with that character at that position, and back holds the column of the
    // previous pattern character.
    std::vector<int> score(size_t(e * f), noMatch);
    std::vector<int> back(size_t(e * f), -1);
    auto cell = [&](qsizetype i, qsizetype c) { return size_t(i * f + c); };
    // Column 0 is seeded here because the loop starts at column 1. Position 0 always counts as a
    // word start, hence 34.
    if (same(0, 0))
        score[cell(0, 0)] = 34;
    for (qsizetype i = 0; i < e; ++i) {
        // For the first pattern character, skipped leading text costs nothing. Later rows start
        // with no reachable predecessor.
        int m = i == 0 ? 0 : noMatch;
        int v = -1;
        for (qsizetype c = 1; c < f; ++c) {
            // m carries the best predecessor seen so far in this row, losing 2 for each text
            // column skipped since. An unreachable m stays at noMatch.
            const int u = m > noMatch ? m - 2 : m;
            const int t = i > 0 ? score[cell(i - 1, c - 1)] : 0;
            // Taking the diagonal cell records c - 1 as the predecessor column, for the adjacency
            // bonus and the walk back.
            if (t > u) {
                m = t;
                v = i > 0 ? int(c - 1) : -1;
            } else {
                m = u;
            }
            if (m > noMatch && same(c, i)) {
                // A matched character earns 34 at a word start and 16 elsewhere, plus 12 when it
                // directly follows the previous matched character.
                int s = m + (isWordStart(text, c) ? 34 : 16);
                if (i > 0 && v == c - 1)
                    s += 12;
                score[cell(i, c)] = s;
                back[cell(i, c)] = v;
            }
        }
    }
    int best = noMatch;
    qsizetype bestColumn = -1;
    for (qsizetype c = 0; c < f; ++c) {
        if (score[cell(e - 1, c)] > best) {
            best = score[cell(e - 1, c)];
            bestColumn = c;
        }
    }
    if (best <= noMatch)
        return result;
    // 46 is the most one character can earn (34 + 12), so n is a percentage of the ideal. "oi" in
    // "order_id": 'o' at 0 scores 34; 'i' at 6 gets 34 minus 2 for each of the five columns
    // skipped past 1, plus 34 for its word start, which is 58; n = 5800 / 92 = 63.
    const int n = std::clamp(int(qint64(best) * 100 / (e * 46)), 1, 100);
    std::vector<qint64> subsequence(static_cast<size_t>(e));
    qsizetype column = bestColumn;
    // Walks the back pointers from the best last-row cell to recover one position per pattern
    // character.
    for (qsizetype i = e - 1; i >= 0; --i) {
        subsequence[size_t(i)] = column;
        column = back[cell(i, column)];
    }

    std::vector<qint64> chain;
    qsizetype k = 0;
    // Greedy pass placing each pattern character at the next word start holding it. "oi" in
    // "order_id" finds 0 and 6, so the score is 600 + 63 = 663.
    for (qsizetype i = 0; i < e; ++i) {
        qsizetype l = k;
        while (l < f && !(lt[l] == lp[i] && isWordStart(text, l)))
            ++l;
        if (l >= f)
            break;
        chain.push_back(l);
        k = l + 1;
    }
    if (qsizetype(chain.size()) == e) {
        result.score = 600 + n;
        result.positions = std::move(chain);
        return result;
    }
    // A contiguous substring ranks by how early it begins: "ab" in "xab" starts at 1 and scores
    // 499.
    const qsizetype at = lt.indexOf(lp);
    if (at >= 0) {
        result.score = int(500 - at);
        for (qsizetype i = 0; i < e; ++i)
            result.positions.push_back(at + i);
        return result;
    }
    // Otherwise the score is a scattered subsequence, reported with the table's best positions.
    result.score = 300 + n;
    result.positions = std::move(subsequence);
    return result;
}

int fuzzyScore(const QString &pattern, const QString &text)
{
    return fuzzyMatch(pattern, text).score;
}

std::vector<qint64> fuzzyMatchPositions(const QString &pattern, const QString &text)
{
    return fuzzyMatch(pattern, text).positions;
}

const std::vector<Snippet> &snippets()
{
    // "$|" in a body marks where the cursor goes. Titles are translated once, on the first call,
    // and then kept.
    static const std::vector<Snippet> list = [] {
        const struct
        {
            const char *trigger;
            const char *body;
            const char *title;
        } rows[] = {
            {"sf", "SELECT * FROM $|", QT_TRANSLATE_NOOP("tellmora::catalog", "Select everything")},
            {"scf", "SELECT count(1) FROM $|", QT_TRANSLATE_NOOP("tellmora::catalog", "Count the rows")},
            {"sfw", "SELECT * FROM $| WHERE ", QT_TRANSLATE_NOOP("tellmora::catalog", "Select with a condition")},
            {"sfl", "SELECT * FROM $| LIMIT 100", QT_TRANSLATE_NOOP("tellmora::catalog", "Select the first rows")},
            {"ins", "INSERT INTO $| () VALUES ()", QT_TRANSLATE_NOOP("tellmora::catalog", "Insert a row")},
            {"upd", "UPDATE $| SET  WHERE ", QT_TRANSLATE_NOOP("tellmora::catalog", "Update rows")},
            {"del", "DELETE FROM $| WHERE ", QT_TRANSLATE_NOOP("tellmora::catalog", "Delete rows")},
            {"ct", "CREATE TABLE $| (\n)", QT_TRANSLATE_NOOP("tellmora::catalog", "Create a table")},
            {"ctas", "CREATE TABLE $| AS\nSELECT ", QT_TRANSLATE_NOOP("tellmora::catalog", "Create a table from a query")},
            {"cte", "WITH q AS (\n    $|\n)\nSELECT * FROM q", QT_TRANSLATE_NOOP("tellmora::catalog", "Query with a WITH clause")},
            {"ea", "EXPLAIN (ANALYZE, BUFFERS) $|", QT_TRANSLATE_NOOP("tellmora::catalog", "Explain and run")},
            {"tx", "BEGIN;\n$|\nCOMMIT;", QT_TRANSLATE_NOOP("tellmora::catalog", "Transaction")},
        };
        std::vector<Snippet> out;
        for (const auto &row : rows) {
            out.push_back({QString::fromLatin1(row.trigger), QString::fromLatin1(row.body),
                           QCoreApplication::translate("tellmora::catalog", row.title)});
        }
        return out;
    }();
    return list;
}

int admitCandidate(CandidateCollector &collector, CompletionItem::Kind kind, const QString &label)
{
    // A score of 0 is the no-match result. An empty prefix scores 1, so every label passes.
    int score = fuzzyMatch(collector.prefix, label).score;
    if (score == 0)
        return 0;
    // A case-sensitive prefix gets 10 more than one that matches only when case is ignored.
    if (!collector.prefix.isEmpty() && label.startsWith(collector.prefix))
        score += 10;
    static_assert(sizeof(kind) <= sizeof(int));
    Q_ASSERT(int(kind) >= 0 && int(kind) < 64);
    // Each label keeps one bit per kind, so the same name may appear once as a table and once as a
    // schema, but never twice with one kind.
    quint64 &kinds = collector.seen[label];
    const quint64 bit = quint64(1) << (int(kind) & 63);
    if (kinds & bit)
        return 0;
    kinds |= bit;
    return score;
}

namespace {

// Room for `more` items, when every candidate of a list is going to be one.
void reserveItems(CandidateCollector &collector, size_t more)
{
    // pendingFunctions runs parallel to items, so it is sized from the item count.
    collector.items.reserve(collector.items.size() + more);
    collector.seen.reserve(collector.seen.size() + more);
    if (collector.deferDetails)
        collector.pendingFunctions.reserve(collector.items.size() + more);
}

} // namespace

void addCandidate(CandidateCollector &collector, CompletionItem::Kind kind, const QString &label,
                  const QString &insertText, const QString &detail, int boost, int cursorOffset)
{
    if (const int score = admitCandidate(collector, kind, label))
        collector.items.push_back({kind, label, insertText, detail, cursorOffset, score + boost});
}

void addKeywords(CandidateCollector &collector, bool lowerCase, int boost)
{
    const QHash<QString, int> &weights = keywordWeights();
    for (const QByteArray &word : sql::keywords()) {
        const QString lower = QString::fromLatin1(word);
        const QString label = lowerCase ? lower : lower.toUpper();
        addCandidate(collector, CompletionItem::Kind::Keyword, label, label, QString(), boost + weights.value(lower));
    }
}

void addRelations(CandidateCollector &collector, const Snapshot &snapshot, const std::vector<scope::Source> &ctes,
                  const QString &schema)
{
    if (collector.prefix.isEmpty()) // nothing typed: every relation becomes an item
        reserveItems(collector, snapshot.relations.size() + snapshot.schemas.size() + ctes.size());
    for (const Snapshot::Relation &relation : snapshot.relations) {
        if (!inScope(snapshot, relation.schema, schema))
            continue;
        CompletionItem::Kind kind = CompletionItem::Kind::Table;
        const char *word = "table";
        // Kinds not listed here are offered as plain tables.
        switch (relation.relkind) {
        case 'f': kind = CompletionItem::Kind::ForeignTable; word = "foreign table"; break;
        case 'v': kind = CompletionItem::Kind::View; word = "view"; break;
        case 'm': kind = CompletionItem::Kind::MaterializedView; word = "materialized view"; break;
        default: break;
        }
        if (const int score = admitCandidate(collector, kind, relation.name)) {
            // Relations outside pg_catalog and information_schema get 50 more. A cursor offset of
            // -1 means no cursor placement.
            collector.items.push_back({kind, relation.name, scope::quoted(relation.name),
                                       relation.schema + QLatin1Char(' ') + QLatin1String(word), -1,
                                       score + (isSystemSchema(relation.schema) ? 0 : 50)});
        }
    }
    // After "schema." only that schema's relations make sense, so CTEs and schema names are
    // skipped.
    if (!schema.isEmpty())
        return;
    for (const scope::Source &cte : ctes)
        addCandidate(collector, CompletionItem::Kind::CommonTableExpression, cte.alias, scope::quoted(cte.alias),
                     QStringLiteral("WITH query"), 60);
    for (const QString &name : snapshot.schemas)
        addCandidate(collector, CompletionItem::Kind::Schema, name, scope::quoted(name), QStringLiteral("schema"),
                     isSystemSchema(name) ? 0 : 20);
}

void addFunctions(CandidateCollector &collector, const Snapshot &snapshot, const QString &schema, int boost)
{
    if (collector.prefix.isEmpty())
        reserveItems(collector, snapshot.functions.size());
    for (const Snapshot::Function &function : snapshot.functions) {
        if (!inScope(snapshot, function.schema, schema))
            continue;
        // Names that do not match cost no text.
        if (const int score = admitCandidate(collector, CompletionItem::Kind::Function, function.name)) {
            // insertText and detail stay empty here and are filled either now or at rankCollected.
            collector.items.push_back({CompletionItem::Kind::Function, function.name, QString(), QString(), -1,
                                       score + boost});
            if (collector.deferDetails) {
                // Pads pendingFunctions with null pointers for the non-function items added since
                // the last function, so this pointer lands at the same index as its item. The
                // pointer refers into the snapshot, which must outlive rankCollected.
                collector.pendingFunctions.resize(collector.items.size() - 1);
                collector.pendingFunctions.push_back(&function);
            } else {
                completeFunction(collector.items.back(), function);
            }
        }
    }
}

void addSourceColumns(CandidateCollector &collector, const Snapshot &snapshot,
                      const std::vector<scope::Source> &ctes, const scope::Source &source)
{
    const scope::Source *cte = nullptr;
    // Only an unqualified source can name a CTE; it is looked up by name, or by alias when it has
    // no name.
    if (source.schema.isEmpty()) {
        const QString &wanted = source.name.isEmpty() ? source.alias : source.name;
        for (const scope::Source &entry : ctes) {
            if (entry.alias == wanted) {
                cte = &entry;
                break;
            }
        }
    }
    // Subqueries and CTEs supply their own column names, with no types, so detail shows only the
    // alias.
    if (source.derived || cte) {
        for (const QString &column : source.derived ? source.columns : cte->columns)
            addCandidate(collector, CompletionItem::Kind::Column, column, scope::quoted(column), source.alias, 100);
        return;
    }
    const Snapshot::Relation *relation = snapshot.findRelation(source.schema, source.name);
    if (!relation)
        return;
    std::vector<Snapshot::Column> renamed;
    // A column alias list renames the relation's columns by position.
    if (!source.columns.isEmpty())
        renamed = sourceColumnsOf(*relation, source.columns);
    for (const Snapshot::Column &column : source.columns.isEmpty() ? relation->columns : renamed) {
        if (const int score = admitCandidate(collector, CompletionItem::Kind::Column, column.name)) {
            collector.items.push_back({CompletionItem::Kind::Column, column.name, scope::quoted(column.name),
                                       column.type + QStringLiteral(" \u00b7 ") + source.alias, -1, score + 100});
        }
    }
}

std::vector<Snapshot::Column> sourceColumnsOf(const Snapshot::Relation &relation, const QStringList &aliases)
{
    std::vector<Snapshot::Column> columns = relation.columns;
    // Aliases rename leading columns only: columns (id, name, age) with aliases (a, b) give (a, b,
    // age). Surplus aliases are ignored.
    for (qsizetype i = 0; i < aliases.size() && size_t(i) < columns.size(); ++i)
        columns[size_t(i)].name = aliases[i];
    return columns;
}

void addSourceAliases(CandidateCollector &collector, const std::vector<scope::Source> &sources)
{
    for (const scope::Source &source : sources) {
        const QString detail = !source.name.isEmpty() && source.name != source.alias ? source.name : QString();
        addCandidate(collector, CompletionItem::Kind::SourceAlias, source.alias, scope::quoted(source.alias), detail, 40);
    }
}

void addTypes(CandidateCollector &collector, const Snapshot &snapshot, const QString &schema)
{
    for (const Snapshot::Type &type : snapshot.types) {
        if (!inScope(snapshot, type.schema, schema))
            continue;
        // format_type qualifies types outside the search path; after "schema." only the bare name is inserted.
        QString insert = type.name;
        const QString qualifier = scope::quoted(type.schema) + QLatin1Char('.');
        // The label keeps the qualified name while the inserted text drops the prefix: for schema
        // s, a type named "s.t" inserts "t", assuming the quoted form of s is just s.
        if (!schema.isEmpty() && insert.startsWith(qualifier))
            insert = insert.mid(qualifier.size());
        addCandidate(collector, CompletionItem::Kind::Type, type.name, insert, type.schema,
                     isSystemSchema(type.schema) ? 20 : 50);
    }
    if (!schema.isEmpty())
        return;
    for (const QString &name : snapshot.schemas)
        addCandidate(collector, CompletionItem::Kind::Schema, name, scope::quoted(name), QStringLiteral("schema"), 0);
}

void addSnippets(CandidateCollector &collector, bool lowerCase)
{
    for (const Snippet &snippet : snippets()) {
        QString body = lowerCase ? snippet.body.toLower() : snippet.body;
        // indexOf gives -1 when there is no marker, and that becomes the cursor offset. For
        // "SELECT * FROM $|" it is 14, the end after removal. Snippets match on their trigger,
        // such as "sf".
        const int mark = int(body.indexOf(QLatin1String("$|")));
        if (mark >= 0)
            body.remove(mark, 2);
        addCandidate(collector, CompletionItem::Kind::Snippet, snippet.trigger, body, snippet.title, 40, mark);
    }
}

namespace {

// The indices of items in rank order, at most maxItems of them.
std::vector<quint32> rankOrder(const std::vector<CompletionItem> &items)
{
    // Higher score first, then label ignoring case.
    auto before = [](const CompletionItem &l, const CompletionItem &r) {
        if (l.score != r.score)
            return l.score > r.score;
        return QString::compare(l.label, r.label, Qt::CaseInsensitive) < 0;
    };
    std::vector<quint32> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    // Ties keep their order of arrival, as a stable sort would.
    auto ranked = [&](quint32 l, quint32 r) {
        if (before(items[l], items[r]))
            return true;
        if (before(items[r], items[l]))
            return false;
        // Falling back to arrival index makes the order total, so equal items keep the order in
        // which they were collected.
        return l < r;
    };
    // With more than maxItems items, partial_sort puts only the top maxItems in order and the rest
    // are cut.
    if (order.size() <= maxItems) {
        std::sort(order.begin(), order.end(), ranked);
    } else {
        // Only the first maxItems are kept: choose them without sorting the rest.
        std::partial_sort(order.begin(), order.begin() + qsizetype(maxItems), order.end(), ranked);
        order.resize(maxItems);
    }
    return order;
}

} // namespace

std::vector<CompletionItem> rankCollected(CandidateCollector &collector)
{
    // Item text is moved out, so collector.items cannot be reused after this call.
    std::vector<CompletionItem> &items = collector.items;
    std::vector<CompletionItem> kept;
    const std::vector<quint32> order = rankOrder(items);
    kept.reserve(order.size());
    for (const quint32 i : order) {
        kept.push_back(std::move(items[i]));
        // Items added after the last deferred function lie past pendingFunctions, and null entries
        // mark non-function items. Only the kept items pay for building function text.
        if (i < collector.pendingFunctions.size() && collector.pendingFunctions[i])
            completeFunction(kept.back(), *collector.pendingFunctions[i]);
    }
    // The per-label seen masks are not cleared here.
    items.clear();
    collector.pendingFunctions.clear();
    return kept;
}

void rankItems(std::vector<CompletionItem> &items)
{
    auto before = [](const CompletionItem &l, const CompletionItem &r) {
        if (l.score != r.score)
            return l.score > r.score;
        return QString::compare(l.label, r.label, Qt::CaseInsensitive) < 0;
    };
    // Plain vectors up to maxItems are stable-sorted in place. Longer ones are cut to maxItems
    // with the same ordering and tie rule as rankOrder.
    if (items.size() <= maxItems) {
        std::stable_sort(items.begin(), items.end(), before);
        return;
    }
    // Only the first maxItems are kept: choose them without sorting the rest.
    // Ties keep their order of arrival, as the stable sort would.
    std::vector<quint32> order(items.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = quint32(i);
    std::partial_sort(order.begin(), order.begin() + qsizetype(maxItems), order.end(), [&](quint32 l, quint32 r) {
        if (before(items[l], items[r]))
            return true;
        if (before(items[r], items[l]))
            return false;
        return l < r;
    });
    std::vector<CompletionItem> kept;
    kept.reserve(maxItems);
    for (size_t i = 0; i < maxItems; ++i)
        kept.push_back(std::move(items[order[i]]));
    items = std::move(kept);
}

} // namespace tellmora::catalog
