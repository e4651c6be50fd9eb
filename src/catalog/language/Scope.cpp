/*
 * Finds the row sources a SQL text names by scanning its tokens, for when no parse tree is at
 * hand, and also holds small helpers over libpg_query's JSON tree. makeTokens drops whitespace and
 * comments, and tokenScope then scans the tokens once. Each WITH hands off to readWithList, which
 * reads the CTE names. Each FROM, JOIN, UPDATE, INTO or USING hands off to readItemList, unless
 * opensNoItems shows that the word opens no item list. Both readers append to the same Scope and
 * never move the outer scan's index, so the scan still reaches the words inside CTE bodies and
 * subqueries.
 */
#include "catalog/language/Scope.h"

#include "catalog/language/TokenWords.h"
#include "catalog/language/TreeNodes.h"

#include "sql/Keywords.h"

#include <QHash>
#include <QJsonDocument>

#include <pg_query.h>

#include <array>

namespace tellmora::catalog::scope {

namespace {

using sql::TokenKind;

// Words that end a FROM item, so none of them is ever taken as a table name or an alias;
// endsFromItem checks them only on keyword and identifier tokens.
constexpr std::array<const char *, 31> fromItemTerminators = {
    "where", "join", "inner", "left", "right", "full", "cross", "natural",
    "on", "using", "group", "order", "having", "limit", "offset", "window",
    "union", "except", "intersect", "set", "values", "returning", "for", "fetch",
    "tablesample", "select", "lateral", "when", "default", "do", "into",
};

// Functions whose argument syntax uses FROM without naming a row source.
constexpr std::array<const char *, 4> fromInArguments = {"extract", "substring", "trim", "overlay"};

bool isWord(const Tokens &t, int j, const char *word)
{
    return isWordAt(t, j, word);
}

bool isMark(const Tokens &t, int j, char c)
{
    return isMarkAt(t, j, c);
}

// Index after the group opened by the mark ( at j; the count when it never closes.
int afterGroup(const Tokens &t, int j)
{
    // Callers pass j at an opening mark, so depth reaches one at once. For "( a , ( b ) )" it goes
    // 1, 2, 1, 0, and the index after the last mark is returned.
    int depth = 0;
    for (int k = j; k < t.count(); ++k) {
        if (isMark(t, k, '('))
            ++depth;
        else if (isMark(t, k, ')') && --depth == 0)
            return k + 1;
    }
    return t.count();
}

// Names inside the group at j, appended to columns; returns the index after it.
int readColumnGroup(const Tokens &t, int j, QStringList &columns)
{
    const int end = afterGroup(t, j);
    // Every name in the group is taken, including those inside nested groups.
    for (int k = j + 1; k < end; ++k) {
        if (isNameAt(t, k))
            columns.append(normalizeAt(t, k));
    }
    return end;
}

// Reads "WITH [RECURSIVE] t(a, b) AS [NOT] [MATERIALIZED] (...), u AS (...)". Columns come only
// from an explicit list, and the body is skipped here because the outer scan goes through it
// anyway. A name not followed by AS ends the list without adding that entry.
void readWithList(const Tokens &t, int i, Scope &scope)
{
    int j = i + 1;
    if (isWord(t, j, "recursive"))
        ++j;
    while (isNameAt(t, j)) {
        Source entry;
        entry.alias = normalizeAt(t, j);
        entry.derived = true;
        ++j;
        if (isMark(t, j, '('))
            j = readColumnGroup(t, j, entry.columns);
        if (!isWord(t, j, "as"))
            return;
        ++j;
        if (isWord(t, j, "not"))
            ++j;
        if (isWord(t, j, "materialized"))
            ++j;
        if (isMark(t, j, '('))
            j = afterGroup(t, j);
        scope.ctes.push_back(std::move(entry));
        if (!isMark(t, j, ','))
            return;
        ++j;
    }
}

void readItemList(const Tokens &t, int i, Scope &scope)
{
    // Only FROM takes a comma-separated list. After INTO or UPDATE, a group following the name is
    // a column list and not a function call's arguments.
    const bool several = isWord(t, i, "from");
    const bool columnList = isWord(t, i, "into") || isWord(t, i, "update");
    int j = i + 1;
    for (;;) {
        if (isWord(t, j, "only"))
            ++j;
        else if (isWord(t, j, "lateral"))
            ++j;
        Source source;
        if (isMark(t, j, '(')) {
            source.derived = true;
            j = afterGroup(t, j);
        } else if (isNameAt(t, j)) {
            // A terminator here means the list ended, as in "FROM t WHERE".
            if (endsFromItem(t, j))
                return;
            QStringList parts{normalizeAt(t, j)};
            int last = j;
            ++j;
            while (isMark(t, j, '.') && isNameAt(t, j + 1)) {
                parts.append(normalizeAt(t, j + 1));
                last = j + 1;
                j += 2;
            }
            source.name = parts.last();
            if (parts.size() >= 2)
                source.schema = parts[parts.size() - 2];
            source.alias = source.name;
            // The location and length are those of the last name part, so for "s.t" they point at
            // t.
            source.location = t.tokens[size_t(last)].start;
            source.length = t.tokens[size_t(last)].length;
            // "f(1) y" becomes a derived source with no schema, whose alias defaults to f until an
            // alias word replaces it.
            if (!columnList && isMark(t, j, '(')) {
                source.derived = true;
                source.schema.clear();
                j = afterGroup(t, j);
            }
        } else {
            return;
        }
        if (isWord(t, j, "as"))
            ++j;
        if (canBeAlias(t, j)) {
            source.alias = normalizeAt(t, j);
            ++j;
            if (isMark(t, j, '('))
                j = readColumnGroup(t, j, source.columns);
        }
        // A subquery written without an alias has an empty alias and is dropped.
        if (!source.alias.isEmpty())
            scope.sources.push_back(std::move(source));
        if (!several || !isMark(t, j, ','))
            return;
        ++j;
    }
}

// Words that open an item list without naming a source: FOR [NO KEY] UPDATE
// (a locking clause), IS [NOT] DISTINCT FROM, and FROM inside the arguments of
// EXTRACT, SUBSTRING, TRIM and OVERLAY.
bool opensNoItems(const Tokens &t, int i, const std::vector<int> &openParens)
{
    // FOR UPDATE and FOR NO KEY UPDATE are locking clauses, not UPDATE targets.
    if (isWord(t, i, "update"))
        return isWord(t, i - 1, "for") || isWord(t, i - 1, "key");
    if (!isWord(t, i, "from"))
        return false;
    if (isWord(t, i - 1, "distinct"))
        return true;
    if (openParens.empty())
        return false;
    // openParens holds the index of the innermost open mark, so the token before it is the
    // function that owns the group, as in "extract(year from d)".
    const int before = openParens.back() - 1;
    for (const char *function : fromInArguments) {
        if (isWord(t, before, function))
            return true;
    }
    return false;
}

} // namespace

Tokens makeTokens(QByteArrayView text)
{
    Tokens result;
    result.size = text.size();
    result.data = text.data();
    sql::LexState state;
    std::vector<sql::Token> all = sql::tokenize(text, state);
    // A guess that about half the tokens are blanks or comments; it only sizes the first
    // allocation.
    result.tokens.reserve(all.size() / 2 + 1);
    for (const sql::Token &token : all) {
        if (token.kind != TokenKind::Whitespace && token.kind != TokenKind::Comment)
            result.tokens.push_back(token);
    }
    return result;
}

bool endsFromItem(const Tokens &tokens, int index)
{
    if (index < 0 || index >= tokens.count())
        return false;
    const TokenKind kind = tokens.tokens[size_t(index)].kind;
    if (kind != TokenKind::Keyword && kind != TokenKind::Identifier)
        return false;
    const QByteArrayView text = tokens.text(index);
    for (const char *word : fromItemTerminators) {
        if (equalsWord(text, word))
            return true;
    }
    return false;
}

bool canBeAlias(const Tokens &tokens, int index)
{
    // Quoted identifiers are always accepted as aliases. Keywords are accepted only when
    // unreserved, so "FROM t name" takes name but "FROM t where" does not.
    if (index < 0 || index >= tokens.count() || endsFromItem(tokens, index))
        return false;
    const TokenKind kind = tokens.tokens[size_t(index)].kind;
    if (kind == TokenKind::Identifier || kind == TokenKind::QuotedIdentifier)
        return true;
    if (kind == TokenKind::Keyword)
        return sql::keywordCategory(tokens.text(index)) == sql::UnreservedKeyword;
    return false;
}

Scope tokenScope(const Tokens &tokens)
{
    Scope scope;
    std::vector<int> openParens;
    for (int i = 0; i < tokens.count(); ++i) {
        if (isMark(tokens, i, '(')) {
            openParens.push_back(i);
            continue;
        }
        // An unmatched closing mark is ignored rather than left to drive the stack below empty.
        if (isMark(tokens, i, ')')) {
            if (!openParens.empty())
                openParens.pop_back();
            continue;
        }
        if (isWord(tokens, i, "with")) {
            readWithList(tokens, i, scope);
        } else if (isWord(tokens, i, "from") || isWord(tokens, i, "join") || isWord(tokens, i, "update")
                   || isWord(tokens, i, "into") || isWord(tokens, i, "using")) {
            if (!opensNoItems(tokens, i, openParens))
                readItemList(tokens, i, scope);
        }
    }
    return scope;
}

std::optional<QJsonObject> parse(const QByteArray &sql)
{
    PgQueryParseResult result = pg_query_parse(sql.constData());
    std::optional<QJsonObject> tree;
    // QByteArray copies the parser's text, so the result can be freed right after this.
    if (!result.error && result.parse_tree)
        tree = QJsonDocument::fromJson(QByteArray(result.parse_tree)).object();
    pg_query_free_parse_result(result);
    return tree;
}

QStringList stringList(const QJsonArray &list)
{
    return stringListOf(list);
}

QStringList targetNames(const QJsonObject &selectStmt)
{
    return targetNamesOf(selectStmt);
}

Source rangeVarSource(const QJsonObject &rangeVar)
{
    return rangeVarSourceOf(rangeVar);
}

QJsonObject unwrap(const QJsonObject &node, const char *key)
{
    return unwrapOf(node, key);
}

QList<QStringView> splitTopLevel(QStringView text)
{
    QList<QStringView> parts;
    int depth = 0;
    bool quoted = false;
    qsizetype from = 0;
    // A quote toggles the quoted state, so a doubled quote inside a quoted name flips it twice and
    // leaves it unchanged. "a, f(b, c), \"x,y\"" splits into "a", "f(b, c)" and "\"x,y\"".
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('('))
            ++depth;
        else if (!quoted && c == QLatin1Char(')'))
            --depth;
        else if (!quoted && depth == 0 && c == QLatin1Char(',')) {
            parts << text.sliced(from, i - from).trimmed();
            from = i + 1;
        }
    }
    // The piece after the last top-level comma is always added, so empty text yields one empty
    // part and a trailing comma yields an empty last part.
    parts << text.sliced(from).trimmed();
    return parts;
}

QString serverTypeName(const QString &spelling)
{
    // Maps short or alternate spellings to the names the server writes, for example int8 to bigint
    // and char to character(1).
    static const QHash<QString, QString> names = {
        {QStringLiteral("int"), QStringLiteral("integer")},
        {QStringLiteral("int4"), QStringLiteral("integer")},
        {QStringLiteral("serial"), QStringLiteral("integer")},
        {QStringLiteral("serial4"), QStringLiteral("integer")},
        {QStringLiteral("int8"), QStringLiteral("bigint")},
        {QStringLiteral("bigserial"), QStringLiteral("bigint")},
        {QStringLiteral("serial8"), QStringLiteral("bigint")},
        {QStringLiteral("int2"), QStringLiteral("smallint")},
        {QStringLiteral("smallserial"), QStringLiteral("smallint")},
        {QStringLiteral("serial2"), QStringLiteral("smallint")},
        {QStringLiteral("float8"), QStringLiteral("double precision")},
        {QStringLiteral("float"), QStringLiteral("double precision")},
        {QStringLiteral("float4"), QStringLiteral("real")},
        {QStringLiteral("bool"), QStringLiteral("boolean")},
        {QStringLiteral("decimal"), QStringLiteral("numeric")},
        {QStringLiteral("varchar"), QStringLiteral("character varying")},
        {QStringLiteral("char"), QStringLiteral("character(1)")},
        {QStringLiteral("timestamptz"), QStringLiteral("timestamp with time zone")},
        {QStringLiteral("timestamp"), QStringLiteral("timestamp without time zone")},
        {QStringLiteral("timetz"), QStringLiteral("time with time zone")},
        {QStringLiteral("time"), QStringLiteral("time without time zone")},
    };
    // A spelling not in the table comes back unchanged, so text stays text.
    return names.value(spelling, spelling);
}

} // namespace tellmora::catalog::scope
