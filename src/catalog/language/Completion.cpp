/*
 * Computes completion proposals for SQL text at a caret. complete clamps the caret and hands the
 * request to collectCompletions. That function finds the word at the caret and refuses to complete
 * inside comments and strings. It passes a routine or DO body in SQL to completeInBody, which runs
 * it again on the body's statement alone. Otherwise it puts a marker in place of the word and
 * tries to parse the text, so the walked tree gives the context, row sources and CTEs. When no
 * parse keeps the marker, scanTokens guesses the context from nearby keywords. The candidates for
 * that context go into one CandidateCollector and rankCollected orders them.
 */
#include "catalog/language/Completion.h"

#include "catalog/language/CompletionPrivate.h"
#include "catalog/language/TokenWords.h"
#include "sql/Embedded.h"
#include "sql/Keywords.h"
#include "sql/Tokenizer.h"

#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tellmora::catalog {

using namespace completion;

namespace {

using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using sql::TokenKind;

// scanTokens treats these words as starting a place where an expression (columns, functions) goes.
constexpr std::array<const char *, 18> expressionKeywords = {
    "select", "where", "on", "by", "having", "set", "returning", "when", "then",
    "else", "and", "or", "not", "case", "distinct", "values", "in", "using",
};

// After these words scanTokens expects a relation name.
constexpr std::array<const char *, 8> relationKeywords = {
    "from", "join", "update", "into", "table", "truncate", "only", "lateral",
};

template <size_t N>
bool isOneOf(const Tokens &t, int i, const std::array<const char *, N> &words)
{
    for (const char *word : words) {
        if (isWordAt(t, i, word))
            return true;
    }
    return false;
}

// sources and ctes are filled by collectCompletions before addMemberCandidates, rowColumns and
// selectedFields read them.
struct CompletionRequest
{
    QByteArray text;
    qint64 cursor = 0;
    const Snapshot *snapshot = nullptr;
    std::vector<Source> sources;
    std::vector<Source> ctes;
};

// True when the token can close an operand, so the next word is an operator or clause keyword
// (Statement) rather than an expression. Unreserved keywords count because they can be names.
bool endsOperand(const Tokens &t, int i)
{
    const sql::Token &token = t.tokens[size_t(i)];
    switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::QuotedIdentifier:
    case TokenKind::String:
    case TokenKind::Number:
    case TokenKind::Parameter:
        return true;
    case TokenKind::Keyword:
        return sql::keywordCategory(t.text(i)) == sql::UnreservedKeyword;
    case TokenKind::Whitespace:
    case TokenKind::Comment:
    case TokenKind::DollarQuote:
    case TokenKind::DollarString:
    case TokenKind::Operator:
    case TokenKind::Punctuation:
    case TokenKind::PsqlVariable:
    case TokenKind::PsqlCommand:
    case TokenKind::Unknown:
        break;
    }
    return isMarkAt(t, i, ')');
}

// The quoted name ends with its own closing quote: "a""b" does, "a"" does not.
bool closesQuotedName(QByteArrayView token)
{
    // Counts the trailing quotes. For "a""b" that is 1, which is odd, so it is closed. For "a"" it
    // is 2, so it is open. For "", the opening quote is among the 2 and is dropped, leaving 1, so
    // it is closed.
    qsizetype quotes = 0;
    while (quotes < token.size() && token[token.size() - 1 - quotes] == '"')
        ++quotes;
    const qsizetype opening = token.indexOf('"');
    // The quotes at the end, less the opening one when they include it.
    if (opening >= token.size() - quotes)
        quotes -= 1;
    return quotes % 2 == 1;
}

// Where the word that the caret stands in or after ends, at most at limit: a
// quoted name still being typed runs to the end of its text, but only what is
// typed around the caret is replaced.
qint64 wordEnd(const QByteArray &text, qint64 caret, qint64 limit)
{
    // Stops at the first non-word byte or at limit, whichever comes first.
    qint64 i = caret;
    while (i < limit) {
        const char ch = text[i];
        if (!sql::isWordByte(ch))
            break;
        ++i;
    }
    return i;
}

Completion noCompletion(qint64 cursor)
{
    Completion none;
    // An empty replacement at the caret with no items.
    none.replaceFrom = none.replaceTo = cursor;
    return none;
}

// Appends the entries of more whose alias is not among list's aliases yet.
void mergeByAlias(std::vector<Source> &list, const std::vector<Source> &more)
{
    for (const Source &source : more) {
        // The first entry for an alias wins, so sources found in the tree take precedence over the
        // token scan's.
        const bool known = std::any_of(list.begin(), list.end(), [&](const Source &s) { return s.alias == source.alias; });
        if (!known)
            list.push_back(source);
    }
}

Completion collectCompletions(CompletionRequest &r);

// The body of a routine or DO block is SQL unless its LANGUAGE clause (outside
// the body, before or after it) names another language.
bool bodyIsSql(const QByteArray &text, const std::vector<sql::Token> &all)
{
    // Only tokens outside the body are looked at. The first name or single-quoted string after
    // LANGUAGE decides. With no LANGUAGE clause the body counts as SQL.
    bool afterLanguage = false;
    for (const sql::Token &token : all) {
        if (token.inBody || token.kind == TokenKind::Whitespace || token.kind == TokenKind::Comment)
            continue;
        const QByteArrayView bytes(text.constData() + token.start, token.length);
        if (afterLanguage) {
            QString name;
            if (scope::isName(token.kind))
                name = scope::normalize(bytes, token.kind);
            else if (token.kind == TokenKind::String && bytes.size() >= 2 && bytes.startsWith('\'')
                     && bytes.endsWith('\''))
                name = QString::fromUtf8(bytes.sliced(1, bytes.size() - 2));
            if (!name.isEmpty())
                return sql::embeddedLanguage(name) == sql::EmbeddedLanguage::Sql;
        }
        afterLanguage = (token.kind == TokenKind::Keyword || token.kind == TokenKind::Identifier)
            && scope::equalsWord(bytes, "language");
    }
    return true;
}

Completion completeInBody(const CompletionRequest &r, const std::vector<sql::Token> &all)
{
    const QByteArray &text = r.text;
    const qint64 c = r.cursor;
    // Dollar quotes and semicolons inside the body bound the segment. The last boundary ending at
    // or before the caret sets the start; the first one starting at or after it sets the end. In
    // DO $$ select 1; sel| $$ the segment is " sel" up to the closing $$.
    qint64 segStart = 0;
    qint64 segEnd = text.size();
    for (const sql::Token &token : all) {
        const bool semicolon = token.kind == TokenKind::Punctuation && token.length == 1 && token.inBody
            && text[token.start] == ';';
        if (token.kind != TokenKind::DollarQuote && !semicolon)
            continue;
        const qint64 end = token.start + token.length;
        if (c < end && c <= token.start) {
            segEnd = token.start;
            break;
        }
        if (c >= end)
            segStart = end;
    }
    // The inner request has no sources of its own; its offsets are shifted back into the full text
    // afterwards.
    CompletionRequest inner;
    inner.text = text.mid(segStart, segEnd - segStart);
    inner.cursor = std::clamp<qint64>(c - segStart, 0, inner.text.size());
    inner.snapshot = r.snapshot;
    Completion result = collectCompletions(inner);
    result.replaceFrom += segStart;
    result.replaceTo += segStart;
    return result;
}

// The table of ALTER [FOREIGN] TABLE [IF EXISTS] [ONLY] name.
std::optional<Source> alteredTable(const Tokens &s)
{
    // The name search starts after ALTER.
    int i = 1;
    if (!isWordAt(s, 0, "alter"))
        return std::nullopt;
    if (isWordAt(s, i, "foreign"))
        ++i;
    if (!isWordAt(s, i++, "table"))
        return std::nullopt;
    if (isWordAt(s, i, "if") && isWordAt(s, i + 1, "exists"))
        i += 2;
    if (isWordAt(s, i, "only"))
        ++i;
    if (!isNameAt(s, i))
        return std::nullopt;
    Source table;
    table.name = scope::normalizeAt(s, i);
    // In s.t the first name becomes the schema.
    if (isMarkAt(s, i + 1, '.') && isNameAt(s, i + 2)) {
        table.schema = table.name;
        table.name = scope::normalizeAt(s, i + 2);
    }
    table.alias = table.name;
    return table;
}

Context scanTokens(const Tokens &s, qint64 replaceFrom, const QStringList &qualifiers, const scope::Scope &scope,
                   std::optional<Source> &target, bool &columnsOnly)
{
    // Dotted qualifiers before the word always mean member access.
    if (!qualifiers.isEmpty())
        return Context::Member;
    int w = -1;
    // w is the last significant token before the word.
    for (int i = 0; i < s.count() && s.tokens[size_t(i)].start < replaceFrom; ++i)
        w = i;
    if (w < 0)
        return Context::Statement;
    // ALTER TABLE t ALTER COLUMN | and RENAME COLUMN |, which do not parse yet.
    if (isWordAt(s, w, "column")
        && (isWordAt(s, w - 1, "alter") || isWordAt(s, w - 1, "drop") || isWordAt(s, w - 1, "rename"))) {
        if (const auto table = alteredTable(s)) {
            columnsOnly = true;
            target = *table;
            return Context::Expression;
        }
    }
    // Walks back from w and skips balanced parentheses. The first unmatched '(' or top-level
    // keyword decides the context.
    int depth = 0;
    for (int k = w; k >= 0; --k) {
        if (isMarkAt(s, k, ')')) {
            ++depth;
            continue;
        }
        if (isMarkAt(s, k, '(')) {
            if (depth > 0) {
                --depth;
                continue;
            }
            // INSERT INTO t (| lists only the columns of the first row source.
            if (k >= 2 && isNameAt(s, k - 1) && isWordAt(s, k - 2, "into")) {
                columnsOnly = true;
                if (!scope.sources.empty())
                    target = scope.sources.front();
                return Context::Expression;
            }
            // Right after an open parenthesis an expression is expected.
            if (k == w)
                return Context::Expression;
            continue;
        }
        if (depth > 0)
            continue;
        if (isOneOf(s, k, relationKeywords)) {
            // A relation keyword just before the word, or a comma after FROM (FROM a, |), asks for
            // a relation. FROM t | asks for clause keywords instead.
            if (k == w || (isMarkAt(s, w, ',') && isWordAt(s, k, "from")))
                return Context::Relation;
            return Context::Statement;
        }
        if (isOneOf(s, k, expressionKeywords)) {
            if (k == w)
                return Context::Expression;
            // WHERE a | ends an operand, so keywords follow; WHERE a = | still wants an
            // expression.
            return endsOperand(s, w) ? Context::Statement : Context::Expression;
        }
    }
    return endsOperand(s, w) ? Context::Statement : Context::Expression;
}

void addMemberCandidates(CandidateCollector &collector, const CompletionRequest &r, const QStringList &qualifiers)
{
    const Snapshot &snapshot = *r.snapshot;
    // q is the qualifier nearest the dot.
    const QString &q = qualifiers.last();
    // A single qualifier is first tried as a row source alias, then as a CTE name.
    if (qualifiers.size() == 1) {
        const Source *found = nullptr;
        for (const Source &source : r.sources) {
            if (source.alias == q) {
                found = &source;
                break;
            }
        }
        if (!found) {
            for (const Source &cte : r.ctes) {
                if (cte.alias == q) {
                    found = &cte;
                    break;
                }
            }
        }
        if (found) {
            addSourceColumns(collector, snapshot, r.ctes, *found);
            return;
        }
    }
    // With one qualifier the schema is empty, and findRelation receives it that way.
    const QString schema = qualifiers.size() >= 2 ? qualifiers[qualifiers.size() - 2] : QString();
    if (const Snapshot::Relation *relation = snapshot.findRelation(schema, q)) {
        Source source;
        source.alias = relation->name;
        source.name = relation->name;
        source.schema = relation->schema;
        addSourceColumns(collector, snapshot, r.ctes, source);
        return;
    }
    // schema. offers that schema's relations and, at -20, its functions below them.
    if (qualifiers.size() == 1 && snapshot.schemas.contains(q)) {
        addRelations(collector, snapshot, r.ctes, q);
        addFunctions(collector, snapshot, q, -20);
    }
}

// The columns a row source shows, with their types where the catalog has them.
std::vector<Snapshot::Column> rowColumns(const CompletionRequest &r, const Source &source)
{
    std::vector<Snapshot::Column> columns;
    const Source *cte = nullptr;
    // An unqualified name that is not a derived source may be a CTE.
    if (!source.derived && source.schema.isEmpty()) {
        const QString &wanted = source.name.isEmpty() ? source.alias : source.name;
        const auto found =
            std::find_if(r.ctes.begin(), r.ctes.end(), [&](const Source &c) { return c.alias == wanted; });
        if (found != r.ctes.end())
            cte = &*found;
    }
    if (source.derived || cte) {
        for (const QString &name : source.derived ? source.columns : cte->columns)
            columns.push_back({name, QString()});
    } else if (const Snapshot::Relation *relation = r.snapshot->findRelation(source.schema, source.name)) {
        // A column alias list renames the leading columns through sourceColumnsOf.
        columns = source.columns.isEmpty() ? relation->columns : sourceColumnsOf(*relation, source.columns);
    }
    return columns;
}

// The fields that (ref).a.b. offers, and the name of the value they belong to:
// ref is a column of a row source, alias.column, schema.table.column or a whole
// row source; every name after it selects a field of a composite type.
std::optional<std::pair<QString, std::vector<Snapshot::Column>>> selectedFields(const CompletionRequest &r,
                                                                               const FieldSelection &selection)
{
    if (selection.ref.isEmpty())
        return std::nullopt;
    QString owner;
    std::vector<Snapshot::Column> row;
    QStringList path = selection.fields;
    const QStringList qualifiers = selection.ref.mid(0, selection.ref.size() - 1);
    const QString &column = selection.ref.last();
    // An unqualified ref is a column of some row source, or else a whole source by its alias.
    if (qualifiers.isEmpty()) {
        for (const Source &source : r.sources) {
            std::vector<Snapshot::Column> columns = rowColumns(r, source);
            const auto named = [&](const Snapshot::Column &c) { return c.name == column; };
            if (std::any_of(columns.begin(), columns.end(), named)) {
                row = std::move(columns);
                break;
            }
        }
        if (row.empty()) {
            // (alias).x reads the source's whole row.
            for (const Source &source : r.sources) {
                if (source.alias == column) {
                    owner = column;
                    row = rowColumns(r, source);
                    break;
                }
            }
        } else {
            // The ref named a column, so that column is the first step of the field path.
            path.prepend(column);
        }
    } else {
        const QString &q = qualifiers.last();
        const auto source = qualifiers.size() == 1
            ? std::find_if(r.sources.begin(), r.sources.end(), [&](const Source &s) { return s.alias == q; })
            : r.sources.end();
        if (source != r.sources.end()) {
            row = rowColumns(r, *source);
        } else {
            const QString schema = qualifiers.size() >= 2 ? qualifiers[qualifiers.size() - 2] : QString();
            if (const Snapshot::Relation *relation = r.snapshot->findRelation(schema, q))
                row = relation->columns;
        }
        path.prepend(column);
    }
    // Each step must name a field of composite type; the owner becomes that type. For (t.addr).|
    // with addr of composite type T, row starts as t's columns and the path is [addr], so owner is
    // T and row holds T's fields.
    for (const QString &name : path) {
        const auto field =
            std::find_if(row.begin(), row.end(), [&](const Snapshot::Column &c) { return c.name == name; });
        if (field == row.end())
            return std::nullopt;
        const std::vector<Snapshot::Column> *fields = compositeFields(*r.snapshot, field->type);
        if (!fields)
            return std::nullopt;
        owner = field->type;
        row = *fields;
    }
    // owner stays empty when the ref named neither a column nor an alias.
    if (owner.isEmpty())
        return std::nullopt;
    return std::pair(owner, row);
}

// Ranks first the columns that the FROM item also has: in USING (...), the
// names both sides of the join share.
void preferColumnsOf(CandidateCollector &collector, const QJsonObject &item, const Snapshot &snapshot,
                     const std::vector<Source> &ctes)
{
    std::vector<std::pair<QString, QStringList>> sources;
    fromItemColumns(item, snapshot, ctes, sources);
    QSet<QString> names;
    for (const auto &[alias, columns] : sources)
        names.unite(QSet<QString>(columns.begin(), columns.end()));
    for (CompletionItem &candidate : collector.items) {
        // +20 lifts these shared columns above the others.
        if (names.contains(candidate.label))
            candidate.score += 20;
    }
}

Completion collectCompletions(CompletionRequest &r)
{
    const QByteArray &text = r.text;
    const qint64 c = r.cursor;

    // 1. The word at the caret.
    qint64 replaceFrom = c;
    qint64 replaceTo = c;
    TokenKind caretKind = TokenKind::Unknown;
    sql::LexState state;
    const std::vector<sql::Token> all = sql::tokenize(text, state);
    // Picks the token the caret is inside or directly after (start < c <= end).
    for (const sql::Token &token : all) {
        const qint64 end = token.start + token.length;
        if (token.start >= c || end < c)
            continue;
        const QByteArrayView bytes(text.constData() + token.start, token.length);
        if (token.kind == TokenKind::Comment || token.kind == TokenKind::String
            || (token.kind == TokenKind::DollarString && !token.inBody)) {
            // The caret strictly inside a comment, string or non-body dollar string, or right
            // after a line comment, gets nothing. After a closed string or block comment,
            // completion goes on.
            if (c < end || bytes.startsWith("--"))
                return noCompletion(c);
            // A string that is too short, has no closing quote, or ends in an escaped quote is
            // still open.
            if (token.kind == TokenKind::String
                && (bytes.size() < 2 || !bytes.endsWith("'") || bytes.endsWith("\\'")))
                return noCompletion(c);
            if (token.kind == TokenKind::Comment && !bytes.endsWith("*/"))
                return noCompletion(c);
            if (token.kind == TokenKind::DollarString)
                return noCompletion(c);
        }
        // The caret in a routine body completes against the body alone.
        if (token.inBody) {
            // A body in Python, Perl and the like is typed as it is.
            if (!bodyIsSql(text, all))
                return noCompletion(c);
            return completeInBody(r, all);
        }
        if (scope::isName(token.kind)) {
            replaceFrom = token.start;
            replaceTo = end;
            caretKind = token.kind;
            // A quoted name still being typed: never closed, or closed only
            // by a quote on a later line, which is another name's.
            if (token.kind == TokenKind::QuotedIdentifier
                && (!closesQuotedName(bytes) || bytes.sliced(c - token.start).contains('\n')))
                replaceTo = wordEnd(text, c, end);
        }
    }

    // 2. The typed prefix, inside the quotes of a quoted name.
    qint64 prefixStart = replaceFrom;
    if (caretKind == TokenKind::QuotedIdentifier) {
        // Skips the U& of a Unicode-escaped name and the opening quote, so the prefix is the text
        // typed inside the quotes.
        if (prefixStart + 1 < text.size() && (text[prefixStart] == 'U' || text[prefixStart] == 'u')
            && text[prefixStart + 1] == '&')
            prefixStart += 2;
        if (prefixStart < text.size() && text[prefixStart] == '"')
            prefixStart += 1;
    }
    Completion result;
    result.replaceFrom = replaceFrom;
    result.replaceTo = replaceTo;
    // An empty prefix is used when the caret is at or before the prefix start.
    result.prefix = c > prefixStart ? QString::fromUtf8(text.constData() + prefixStart, c - prefixStart) : QString();

    // 3, 4. Significant tokens and the dotted qualifiers before the word.
    const Tokens s = scope::makeTokens(text);
    QStringList qualifiers;
    int k = -1;
    // Walks back over name '.' pairs: in s.t.| the qualifiers become [s, t].
    for (int i = 0; i < s.count() && s.tokens[size_t(i)].start < replaceFrom; ++i)
        k = i;
    while (k >= 1 && isMarkAt(s, k, '.') && s.tokens[size_t(k)].start < replaceFrom && isNameAt(s, k - 1)) {
        qualifiers.prepend(scope::normalizeAt(s, k - 1));
        k -= 2;
    }

    // 5. The text with the marker in place of the word.
    const QByteArray marker = cursorMarker().toUtf8();
    const QByteArray head = text.left(replaceFrom);
    const QByteArray marked = head + marker + text.mid(replaceTo);
    const QByteArray cut = head + marker;
    // Tries the text as is, the text with its open parentheses closed, and the text cut at the
    // marker and closed. The first parse whose output still holds the marker is walked.
    const QByteArray variants[] = {marked, marked + closingParens(marked), cut + closingParens(cut)};
    std::optional<TreeContext> tree;
    for (const QByteArray &variant : variants) {
        const std::optional<QJsonObject> parsed = scope::parse(variant);
        // Serialising the tree finds out whether the parse kept the marker.
        if (!parsed || !QJsonDocument(*parsed).toJson(QJsonDocument::Compact).contains(marker))
            continue;
        tree.emplace();
        TreeWalker walker;
        walker.context = &*tree;
        walker.snapshot = r.snapshot;
        walkCompletionTree(walker, *parsed, QString());
        break;
    }

    // 6-8. Row sources and the context.
    const scope::Scope tokenScope = scope::tokenScope(s);
    std::optional<Source> target;
    bool columnsOnly = false;
    std::optional<FieldSelection> selection;
    QJsonObject joinLeft;
    if (tree) {
        result.context = tree->context;
        if (!tree->qualifiers.isEmpty())
            qualifiers = tree->qualifiers;
        r.sources = tree->sources;
        // Sources from the tree come first; the token scan only adds aliases the tree did not
        // find.
        mergeByAlias(r.sources, tokenScope.sources);
        r.ctes = tree->ctes;
        mergeByAlias(r.ctes, tokenScope.ctes);
        target = tree->target;
        columnsOnly = tree->targetColumnsOnly;
        selection = tree->selection;
        joinLeft = tree->joinLeft;
    } else {
        r.sources = tokenScope.sources;
        r.ctes = tokenScope.ctes;
        result.context = scanTokens(s, replaceFrom, qualifiers, tokenScope, target, columnsOnly);
    }
    // A function found by the token scan alone: its result columns, when the catalog knows them.
    for (Source &source : r.sources) {
        // Functions used as row sources get their result columns from the catalog.
        if (source.derived && !source.name.isEmpty() && source.columns.isEmpty()) {
            if (const auto columns = functionColumns(*r.snapshot, source.schema, source.name))
                source.columns = *columns;
        }
    }

    // 9-11. Candidates for the context, ranked.
    const bool lowerCase = !result.prefix.isEmpty() && result.prefix == result.prefix.toLower();
    const Snapshot &snapshot = *r.snapshot;
    const QString firstQualifier = qualifiers.isEmpty() ? QString() : qualifiers.first();
    CandidateCollector collector;
    // Function details are written only for the items that survive ranking.
    collector.deferDetails = true;
    collector.prefix = result.prefix;
    switch (result.context) {
    case Context::None:
        break;
    case Context::Statement:
        addKeywords(collector, lowerCase, 0);
        // At statement level, snippets are offered only once something is typed.
        if (!result.prefix.isEmpty())
            addSnippets(collector, lowerCase);
        break;
    case Context::Relation:
        addRelations(collector, snapshot, r.ctes, firstQualifier);
        break;
    case Context::Expression:
        // For a column list such as INSERT INTO t ( or ALTER TABLE t ALTER COLUMN, only the
        // target's columns are offered.
        if (columnsOnly && target) {
            addSourceColumns(collector, snapshot, r.ctes, *target);
            if (!joinLeft.isEmpty())
                preferColumnsOf(collector, joinLeft, snapshot, r.ctes);
            break;
        }
        for (const Source &source : r.sources)
            addSourceColumns(collector, snapshot, r.ctes, source);
        addSourceAliases(collector, r.sources);
        addFunctions(collector, snapshot, QString(), 0);
        if (!result.prefix.isEmpty()) {
            // Keywords at -60 rank below columns and functions in an expression.
            addKeywords(collector, lowerCase, -60);
            addSnippets(collector, lowerCase);
        }
        break;
    case Context::Member:
        if (selection) {
            // A field selection offers the fields of the owning composite type as if they were
            // columns of a derived source.
            if (const auto fields = selectedFields(r, *selection)) {
                Source value;
                value.alias = fields->first;
                value.derived = true;
                for (const Snapshot::Column &field : fields->second)
                    value.columns << field.name;
                addSourceColumns(collector, snapshot, r.ctes, value);
            }
        } else if (!qualifiers.isEmpty()) {
            addMemberCandidates(collector, r, qualifiers);
        }
        break;
    case Context::Type:
        addTypes(collector, snapshot, firstQualifier);
        break;
    case Context::Function:
        addFunctions(collector, snapshot, firstQualifier, 0);
        break;
    }
    result.items = rankCollected(collector);
    return result;
}

} // namespace

// Counts the unclosed '(' through the tokenizer, so parentheses in strings and comments are
// ignored and a stray ')' never goes below zero: f(a, (b gives "))".
QByteArray closingParens(const QByteArray &text)
{
    sql::LexState state;
    int depth = 0;
    for (const sql::Token &token : sql::tokenize(text, state)) {
        if (token.kind != TokenKind::Punctuation || token.length != 1)
            continue;
        if (text[token.start] == '(')
            ++depth;
        else if (text[token.start] == ')' && depth > 0)
            --depth;
    }
    return QByteArray(depth, ')');
}

Completion complete(const QByteArray &text, qint64 cursor, const Snapshot &snapshot)
{
    CompletionRequest request;
    request.text = text;
    // The caret is clamped into the text, so offsets past either end are tolerated.
    request.cursor = std::clamp<qint64>(cursor, 0, text.size());
    request.snapshot = &snapshot;
    return collectCompletions(request);
}

} // namespace tellmora::catalog
