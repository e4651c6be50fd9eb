#include "catalog/language/Semantic.h"

#include "catalog/language/Candidates.h"
#include "catalog/language/ParseFacts.h"
#include "catalog/language/Scope.h"
#include "catalog/language/ScriptState.h"
#include "catalog/language/TokenWords.h"
#include "sql/Bytes.h"
#include "sql/Embedded.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

namespace tellmora::catalog {

namespace {

using scope::Source;
using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using scope::normalizeAt;
using sql::TokenKind;

constexpr std::array<const char *, 10> createModifiers = {
    "or", "replace", "temp", "temporary", "unlogged", "global", "local", "materialized", "recursive", "foreign",
};

// Every table has them, but the snapshot lists only user columns.
constexpr std::array<const char *, 6> systemColumns = {"ctid", "xmin", "xmax", "cmin", "cmax", "tableoid"};

bool isSystemColumn(const QString &name)
{
    for (const char *column : systemColumns) {
        if (name == QLatin1String(column))
            return true;
    }
    return false;
}

QString relationTooltip(const Snapshot::Relation &relation)
{
    const char *kind = "table";
    switch (relation.relkind) {
    case 'f': kind = "foreign table"; break;
    case 'm': kind = "materialized view"; break;
    case 'v': kind = "view"; break;
    case 'p': kind = "partitioned table"; break;
    default: break;
    }
    // Written out rather than through arg(): a name may hold "%1".
    const QString count = QString::number(relation.columns.size());
    QString text;
    text.reserve(qsizetype(std::strlen(kind)) + relation.schema.size() + relation.name.size() + count.size() + 12);
    text += QLatin1String(kind);
    text += QLatin1Char(' ');
    text += relation.schema;
    text += QLatin1Char('.');
    text += relation.name;
    text += QLatin1String(", ");
    text += count;
    text += QLatin1String(" columns");
    return text;
}

QString columnTextOf(const Snapshot::Relation &relation, const QString &type, const QString &name)
{
    QString text;
    text.reserve(type.size() + relation.name.size() + name.size() + 4);
    text += type;
    text += QStringLiteral(" \u00b7 ");
    text += relation.name;
    text += QLatin1Char('.');
    text += name;
    return text;
}

// Catalog lookups for one analysis: relations as the script has left them
// (ScriptState), functions through a name index built once a call has asked
// often enough to pay for it, and the tool tips of what was found.
class Lookup
{
public:
    Lookup(const Snapshot &snapshot, ScriptState &state)
        : m_snapshot(snapshot)
        , m_state(state)
    {
    }

    // unknown, when given, is set when the script made the name one that
    // cannot be checked (then the answer is null).
    const Snapshot::Relation *relation(const QString &schema, const QString &name, bool *unknown = nullptr)
    {
        // A statement asks once per name (relationNamed); names seldom repeat
        // across statements, so a memo here would cost more than it saves.
        return m_state.relation(schema, name, unknown);
    }

    // The tool tips of relations and functions, written once a call: catalog
    // entries and the script's own relations never change once made.
    QString relationText(const Snapshot::Relation &relation)
    {
        QString &text = m_relationTexts[&relation];
        if (text.isNull())
            text = relationTooltip(relation);
        return text;
    }

    QString functionText(const Snapshot::Function &function)
    {
        QString &text = m_functionTexts[&function];
        if (text.isNull()) {
            text = QStringLiteral("%1.%2(%3) \u2192 %4")
                       .arg(function.schema, function.name, function.arguments, function.result);
        }
        return text;
    }

    // A column of a relation as analysis shows it; name is the name the source gives it.
    QString columnText(const Snapshot::Relation &relation, const Snapshot::Column &column, const QString &name)
    {
        if (&column < relation.columns.data() || &column >= relation.columns.data() + relation.columns.size()
            || name != column.name)
            return columnTextOf(relation, column.type, name);
        QString &text = m_columnTexts[&column];
        if (text.isNull())
            text = columnTextOf(relation, column.type, name);
        return text;
    }

    // The functions of that name, on the search path when schema is empty, in
    // the snapshot's order.
    const std::vector<const Snapshot::Function *> &functions(const QString &schema, const QString &name)
    {
        syncWithScript();
        const QString key = schema + QChar(0) + name;
        const auto memo = m_functionMemo.constFind(key);
        if (memo != m_functionMemo.constEnd())
            return *memo;
        return *m_functionMemo.insert(key, findFunctions(schema, name));
    }

private:
    // Answers given before a statement changed the search path are stale.
    void syncWithScript()
    {
        if (m_generation != m_state.generation()) {
            m_generation = m_state.generation();
            m_functionMemo.clear();
        }
    }

    std::vector<const Snapshot::Function *> findFunctions(const QString &schema, const QString &name)
    {
        auto matches = [&](const Snapshot::Function &function) {
            if (function.name != name)
                return false;
            return schema.isEmpty() ? m_state.searchPath().contains(function.schema) : function.schema == schema;
        };
        std::vector<const Snapshot::Function *> found;
        if (!m_functionIndex) {
            if (++m_functionLookups <= linearLookups) {
                for (const Snapshot::Function &function : m_snapshot.functions) {
                    if (matches(function))
                        found.push_back(&function);
                }
                return found;
            }
            m_functionIndex.emplace();
            for (size_t i = 0; i < m_snapshot.functions.size(); ++i)
                (*m_functionIndex)[m_snapshot.functions[i].name].push_back(int(i));
        }
        const auto indices = m_functionIndex->constFind(name);
        if (indices == m_functionIndex->constEnd())
            return found;
        for (int index : *indices) {
            if (matches(m_snapshot.functions[size_t(index)]))
                found.push_back(&m_snapshot.functions[size_t(index)]);
        }
        return found;
    }

    static constexpr int linearLookups = 32;
    const Snapshot &m_snapshot;
    ScriptState &m_state;
    int m_generation = 0;
    int m_functionLookups = 0;
    std::optional<QHash<QString, std::vector<int>>> m_functionIndex;
    QHash<QString, std::vector<const Snapshot::Function *>> m_functionMemo;
    QHash<const Snapshot::Relation *, QString> m_relationTexts;
    QHash<const Snapshot::Function *, QString> m_functionTexts;
    QHash<const Snapshot::Column *, QString> m_columnTexts;
};

struct StatementAnalysis
{
    QByteArrayView text;
    qint64 offset = 0;
    const Snapshot *snapshot = nullptr;
    const QSet<QString> *createdNames = nullptr;
    std::vector<SemanticSpan> *spans = nullptr;
    Tokens tokens;
    std::vector<Source> sources;
    std::vector<Source> ctes;
    std::vector<int> sourceScopes; // query level of each source; empty: all at the statement's
    std::vector<int> scopeParents;
    std::vector<int> cteScopes; // empty: every WITH entry is seen everywhere
    // The types of the columns resolved so far, by the location of their mention.
    std::vector<std::pair<qint64, QString>> columnTypes;
    Lookup *lookup = nullptr;
    const ScriptState *state = nullptr;
    // What each entry of sources denotes, found when first asked: the answers
    // do not change within a statement, and a column asks for every source.
    struct SourceRelation
    {
        bool known = false;
        const Snapshot::Relation *relation = nullptr;
    };
    std::vector<SourceRelation> sourceRelations;
    // The names this statement looked up: a relation and its mention ask for the same.
    struct Answer
    {
        QString schema;
        QString name;
        const Snapshot::Relation *relation = nullptr;
        bool unknown = false;
    };
    std::vector<Answer> answers;
};

// The relation schema.name denotes for this statement (see Lookup::relation).
const Snapshot::Relation *relationNamed(StatementAnalysis &a, const QString &schema, const QString &name,
                                        bool *unknown = nullptr)
{
    for (const StatementAnalysis::Answer &answer : a.answers) {
        if (answer.name == name && answer.schema == schema) {
            if (unknown)
                *unknown = answer.unknown;
            return answer.relation;
        }
    }
    bool unknownName = false;
    const Snapshot::Relation *relation = a.lookup->relation(schema, name, &unknownName);
    a.answers.push_back({schema, name, relation, unknownName});
    if (unknown)
        *unknown = unknownName;
    return relation;
}

void addSpan(StatementAnalysis &a, SemanticSpan::Kind kind, qint64 start, qint64 length, const QString &text,
             const Snapshot::Relation *relation = nullptr)
{
    if (start < 0 || length <= 0)
        return;
    SemanticSpan span;
    span.kind = kind;
    span.start = start + a.offset;
    span.length = length;
    span.text = text;
    if (relation) {
        span.oid = relation->oid;
        span.relkind = relation->relkind;
    }
    a.spans->push_back(std::move(span));
}

void addTokenSpan(StatementAnalysis &a, SemanticSpan::Kind kind, int index, const QString &text,
                  const Snapshot::Relation *relation = nullptr)
{
    const sql::Token &token = a.tokens.tokens[size_t(index)];
    addSpan(a, kind, token.start, token.length, text, relation);
}

// The tokens of a dotted name: a few parts at most, kept off the heap.
using NameParts = QVarLengthArray<int, 8>;

NameParts nameTokens(const Tokens &tokens, int i)
{
    NameParts parts;
    if (i < 0 || i >= tokens.count())
        return parts;
    while (isNameAt(tokens, i)) {
        parts.push_back(i);
        if (isMarkAt(tokens, i + 1, '.') && i + 2 < tokens.count())
            i += 2;
        else
            break;
    }
    return parts;
}

const Snapshot::Column *findColumn(const Snapshot::Relation &relation, const QString &name)
{
    for (const Snapshot::Column &column : relation.columns) {
        if (column.name == name)
            return &column;
    }
    return nullptr;
}

int sourceScope(const StatementAnalysis &a, size_t index)
{
    return index < a.sourceScopes.size() ? a.sourceScopes[index] : -1;
}

// The query level enclosing scope; -1 (the statement's own) has none (-2).
int outerScope(const StatementAnalysis &a, int scope)
{
    if (scope < 0)
        return -2;
    return size_t(scope) < a.scopeParents.size() ? a.scopeParents[size_t(scope)] : -1;
}

// The WITH entry of that name seen from a query level: one of that level's or
// of a level around it (a WITH inside a sub-select names nothing outside it).
const Source *cteNamed(const StatementAnalysis &a, const QString &name, int scope)
{
    for (size_t i = 0; i < a.ctes.size(); ++i) {
        if (a.ctes[i].alias != name)
            continue;
        if (i >= a.cteScopes.size())
            return &a.ctes[i];
        for (int level = scope; level >= -1; level = outerScope(a, level)) {
            if (level == a.cteScopes[i])
                return &a.ctes[i];
        }
    }
    return nullptr;
}

// The query level of a source of the statement; -1 for any other.
int scopeOf(const StatementAnalysis &a, const Source &source)
{
    const Source *first = a.sources.data();
    if (&source < first || &source >= first + a.sources.size())
        return -1;
    return sourceScope(a, size_t(&source - first));
}

bool namesCte(const StatementAnalysis &a, const Source &source)
{
    return source.schema.isEmpty() && cteNamed(a, source.name, scopeOf(a, source));
}

// The sources a qualifier denotes in the innermost level that has any.
std::vector<const Source *> sourcesNamed(const StatementAnalysis &a, const QString &qualifier, int scope = -1)
{
    std::vector<const Source *> result;
    for (int level = scope; level >= -1; level = outerScope(a, level)) {
        for (size_t i = 0; i < a.sources.size(); ++i) {
            const Source &source = a.sources[i];
            if (source.alias != qualifier || sourceScope(a, i) != level)
                continue;
            const Source *candidate = &source;
            if (source.schema.isEmpty()) {
                if (const Source *cte = cteNamed(a, source.name, level))
                    candidate = cte;
            }
            if (std::find(result.begin(), result.end(), candidate) == result.end())
                result.push_back(candidate);
        }
        if (!result.empty())
            return result;
    }
    if (result.empty()) {
        if (const Source *cte = cteNamed(a, qualifier, scope))
            result.push_back(cte);
    }
    return result;
}

// The relation a non-derived source names, unless it names a WITH entry.
const Snapshot::Relation *relationOf(StatementAnalysis &a, const Source &source)
{
    if (source.derived)
        return nullptr;
    const Source *first = a.sources.data();
    if (&source < first || &source >= first + a.sources.size())
        return namesCte(a, source) ? nullptr : relationNamed(a, source.schema, source.name);
    a.sourceRelations.resize(a.sources.size());
    StatementAnalysis::SourceRelation &known = a.sourceRelations[size_t(&source - first)];
    if (!known.known) {
        known.known = true;
        known.relation = namesCte(a, source) ? nullptr : relationNamed(a, source.schema, source.name);
    }
    return known.relation;
}

// The column a source with that column alias list calls name: the first
// aliases rename the relation's first columns.
const Snapshot::Column *sourceColumn(const Snapshot::Relation &relation, const QStringList &aliases,
                                     const QString &name)
{
    if (aliases.isEmpty())
        return findColumn(relation, name);
    for (size_t i = 0; i < relation.columns.size(); ++i) {
        const QString &shown = qsizetype(i) < aliases.size() ? aliases[qsizetype(i)] : relation.columns[i].name;
        if (shown == name)
            return &relation.columns[i];
    }
    return nullptr;
}

// x.name may call a function name(x) of the relation's row type (attribute notation).
bool isAttributeFunction(const StatementAnalysis &a, const Snapshot::Relation &relation, const QString &name)
{
    const QString bare = scope::quoted(relation.name);
    const QString qualified = scope::quoted(relation.schema) + QLatin1Char('.') + bare;
    for (const Snapshot::Function &function : a.snapshot->functions) {
        if (function.name != name || !a.state->searchPath().contains(function.schema))
            continue;
        const QString arguments = function.arguments.trimmed();
        if (arguments.contains(QLatin1Char(',')))
            continue;
        for (const QString &type : {bare, qualified}) {
            if (arguments == type || arguments.endsWith(QLatin1Char(' ') + type))
                return true;
        }
    }
    return false;
}

// Marks a column of a relation that was found, or says that it lacks it.
const Snapshot::Column *checkColumn(StatementAnalysis &a, const Snapshot::Relation &relation, const QString &name,
                                    int index, const QStringList &aliases = {})
{
    if (const Snapshot::Column *column = sourceColumn(relation, aliases, name)) {
        addTokenSpan(a, SemanticSpan::Column, index, a.lookup->columnText(relation, *column, name));
        return column;
    } else if (!isSystemColumn(name) && !a.state->columnAdded(name) && !a.state->functionCreated(name)
               && !isAttributeFunction(a, relation, name)) {
        addTokenSpan(a, SemanticSpan::UnknownColumn, index,
                     QStringLiteral("%1.%2 has no column %3").arg(relation.schema, relation.name, name));
    }
    return nullptr;
}

void markBody(StatementAnalysis &a, const std::vector<sql::Token> &all, const QString &statementLanguage)
{
    const Tokens &t = a.tokens;
    bool routine = false;
    if (isWordAt(t, 0, "create")) {
        for (int i = 0; i <= 5; ++i)
            routine = routine || isWordAt(t, i, "function") || isWordAt(t, i, "procedure");
    }
    const bool doBlock = isWordAt(t, 0, "do");
    if (!routine && !doBlock)
        return;
    QString language = statementLanguage;
    if (language.isEmpty())
        language = doBlock ? QStringLiteral("plpgsql") : QStringLiteral("sql");
    const sql::EmbeddedLanguage family = sql::embeddedLanguage(language);
    if (family == sql::EmbeddedLanguage::Sql)
        return;

    qint64 bodyStart = -1;
    qint64 bodyEnd = -1;
    bool dollarQuoted = false;
    for (const sql::Token &token : all) {
        if (!token.inBody)
            continue;
        if (bodyStart < 0)
            bodyStart = token.start;
        bodyEnd = token.start + token.length;
        dollarQuoted = true;
    }
    if (bodyStart < 0) {
        for (int i = 0; i + 1 < t.count(); ++i) {
            if (!isWordAt(t, i, "as"))
                continue;
            const sql::Token &next = t.tokens[size_t(i + 1)];
            if (next.kind == TokenKind::String) {
                bodyStart = next.start + 1;
                bodyEnd = next.start + next.length - 1;
                break;
            }
            // A dollar-quoted body that was not lexed as SQL: its text between the delimiters.
            const sql::Token *content = &next;
            if (next.kind == TokenKind::DollarQuote && i + 2 < t.count())
                content = &t.tokens[size_t(i + 2)];
            if (content->kind == TokenKind::DollarString) {
                bodyStart = content->start;
                bodyEnd = content->start + content->length;
                dollarQuoted = true;
                break;
            }
        }
    }
    if (family != sql::EmbeddedLanguage::Other)
        dollarQuoted = true;
    if (bodyStart < 0 || bodyEnd <= bodyStart || !dollarQuoted)
        return;
    addSpan(a, SemanticSpan::EmbeddedBody, bodyStart, bodyEnd - bodyStart, language);
    const QByteArrayView body = a.text.sliced(bodyStart, bodyEnd - bodyStart);
    for (const sql::EmbeddedToken &token : sql::tokenizeEmbedded(body, family)) {
        SemanticSpan::Kind kind = SemanticSpan::EmbeddedNumber;
        switch (token.kind) {
        case sql::EmbeddedToken::Kind::Keyword: kind = SemanticSpan::EmbeddedKeyword; break;
        case sql::EmbeddedToken::Kind::String: kind = SemanticSpan::EmbeddedString; break;
        case sql::EmbeddedToken::Kind::Comment: kind = SemanticSpan::EmbeddedComment; break;
        case sql::EmbeddedToken::Kind::Number: kind = SemanticSpan::EmbeddedNumber; break;
        }
        addSpan(a, kind, bodyStart + token.start, token.length, QString());
    }
}

void analyzeTokens(StatementAnalysis &a)
{
    scope::Scope found = scope::tokenScope(a.tokens);
    a.sources = std::move(found.sources);
    a.ctes = std::move(found.ctes);
    for (const Source &source : a.sources) {
        if (source.location < 0)
            continue;
        if (namesCte(a, source)) {
            addSpan(a, SemanticSpan::CteReference, source.location, source.length, QStringLiteral("WITH query"));
        } else if (!source.derived) {
            const Snapshot::Relation *relation = relationNamed(a, source.schema, source.name);
            if (relation && relation->oid != 0)
                addSpan(a, SemanticSpan::Relation, source.location, source.length, a.lookup->relationText(*relation),
                        relation);
        }
    }
    const Tokens &t = a.tokens;
    for (int i = 0; i + 2 < t.count(); ++i) {
        if (!isNameAt(t, i) || !isMarkAt(t, i + 1, '.') || !isNameAt(t, i + 2) || isMarkAt(t, i - 1, '.'))
            continue;
        const std::vector<const Source *> matches = sourcesNamed(a, normalizeAt(t, i));
        if (matches.size() != 1)
            continue;
        const Snapshot::Relation *relation = relationOf(a, *matches.front());
        if (!relation)
            continue;
        const QString name = normalizeAt(t, i + 2);
        if (const Snapshot::Column *column = sourceColumn(*relation, matches.front()->columns, name))
            addTokenSpan(a, SemanticSpan::Column, i + 2, a.lookup->columnText(*relation, *column, name));
    }
}

// Index of the significant token that starts at location, or -1.
int tokenAt(const Tokens &t, qint64 location)
{
    const auto it = std::lower_bound(t.tokens.begin(), t.tokens.end(), location,
                                     [](const sql::Token &token, qint64 at) { return token.start < at; });
    if (it == t.tokens.end() || it->start != location)
        return -1;
    return int(it - t.tokens.begin());
}

const Snapshot::Column *resolveColumn(StatementAnalysis &a, const ColumnMention &mention);

void markColumn(StatementAnalysis &a, const ColumnMention &mention)
{
    if (const Snapshot::Column *column = resolveColumn(a, mention))
        a.columnTypes.emplace_back(mention.location, column->type);
}

// Marks a column mention; the catalog column it names, if any.
const Snapshot::Column *resolveColumn(StatementAnalysis &a, const ColumnMention &mention)
{
    // A star reference names no column; its qualifier is not one either.
    if (mention.star)
        return nullptr;
    const NameParts names = nameTokens(a.tokens, tokenAt(a.tokens, mention.location));
    const qsizetype n = mention.fields.size();
    if (n == 0 || n > qsizetype(names.size()))
        return nullptr;
    const int index = names[size_t(n - 1)];
    const QString &name = mention.fields[n - 1];
    if (n == 1) {
        // Innermost query first: a sub-select's own sources hide the outer ones.
        for (int level = mention.scope; level >= -1; level = outerScope(a, level)) {
            for (size_t i = 0; i < a.sources.size(); ++i) {
                if (sourceScope(a, i) != level)
                    continue;
                const Source &source = a.sources[i];
                if (const Snapshot::Relation *relation = relationOf(a, source)) {
                    if (const Snapshot::Column *column = sourceColumn(*relation, source.columns, name)) {
                        addTokenSpan(a, SemanticSpan::Column, index, a.lookup->columnText(*relation, *column, name));
                        return column;
                    }
                    continue;
                }
                if (source.columns.contains(name)) {
                    addTokenSpan(a, SemanticSpan::Column, index, source.alias);
                    return nullptr;
                }
            }
        }
        return nullptr;
    }
    if (n == 2) {
        const std::vector<const Source *> matches = sourcesNamed(a, mention.fields[0], mention.scope);
        if (matches.size() != 1)
            return nullptr;
        const Source &source = *matches.front();
        if (const Snapshot::Relation *relation = relationOf(a, source))
            return checkColumn(a, *relation, name, index, source.columns);
        if (source.columns.contains(name))
            addTokenSpan(a, SemanticSpan::Column, index, source.alias);
        return nullptr;
    }
    if (const Snapshot::Relation *relation = relationNamed(a, mention.fields[n - 3], mention.fields[n - 2]))
        return checkColumn(a, *relation, name, index);
    return nullptr;
}

// The name tokens at a call's location spell its name, or the end of it (the
// parser qualifies EXTRACT, SUBSTRING and the like with pg_catalog). It also
// makes calls of its own out of keywords that spell no name (NOT LIKE ...
// ESCAPE calls like_escape at NOT, AT TIME ZONE calls timezone at AT, TRIM
// calls btrim): those are no function written in the text.
bool writtenAs(const Tokens &t, const NameParts &names, const QStringList &name)
{
    const qsizetype written = qsizetype(names.size());
    if (written > name.size())
        return false;
    for (qsizetype i = 0; i < written; ++i) {
        const QString &part = name[name.size() - written + i];
        const QString text = normalizeAt(t, names[size_t(i)]);
        // The parser cuts names to 63 bytes.
        if (text != part && !(part.toUtf8().size() >= 63 && text.startsWith(part)))
            return false;
    }
    return true;
}

// The parameters of an identity argument list ("n integer, VARIADIC \"any\"").
QList<QStringView> parameters(const QString &arguments)
{
    if (arguments.trimmed().isEmpty())
        return {};
    return scope::splitTopLevel(arguments);
}

// How a known argument type fits a parameter: 2 exactly, 1 through a
// polymorphic parameter, 0 not at all.
int fitOf(QStringView parameter, const QString &type)
{
    if (parameter == type || parameter.endsWith(QString(QLatin1Char(' ') + type)))
        return 2;
    const QStringView last = parameter.sliced(parameter.lastIndexOf(QLatin1Char(' ')) + 1);
    // The string types read as text without a cast.
    if (last == QLatin1String("text")
        && (type == QLatin1String("character varying") || type == QLatin1String("character")))
        return 1;
    if (last == QLatin1String("\"any\"") || last == QLatin1String("anyelement") || last == QLatin1String("anynonarray")
        || last == QLatin1String("anycompatible") || last == QLatin1String("anycompatiblenonarray"))
        return 1;
    if (last == QLatin1String("anyarray") || last == QLatin1String("anycompatiblearray"))
        return type.endsWith(QLatin1String("[]")) ? 1 : 0;
    if (last == QLatin1String("anyrange") || last == QLatin1String("anycompatiblerange"))
        return type.endsWith(QLatin1String("range")) ? 1 : 0;
    if (last == QLatin1String("anymultirange") || last == QLatin1String("anycompatiblemultirange"))
        return type.endsWith(QLatin1String("multirange")) ? 1 : 0;
    return 0;
}

// A column's type without its modifier, as parameters are written:
// numeric(10,2) is numeric, timestamp(3) with time zone is timestamp with time zone.
QString withoutModifier(const QString &type)
{
    const qsizetype open = type.indexOf(QLatin1Char('('));
    if (open < 0)
        return type;
    const qsizetype close = type.indexOf(QLatin1Char(')'), open);
    if (close < 0)
        return type;
    return type.left(open) + type.mid(close + 1);
}

// The type of an argument, when a literal, a cast or a resolved column tells it.
QString argumentType(const StatementAnalysis &a, const CallArgument &argument)
{
    if (argument.column < 0)
        return argument.type;
    for (const auto &[location, type] : a.columnTypes) {
        if (location == argument.column)
            return withoutModifier(type);
    }
    return {};
}

// The overload a call names: the ones that take that many arguments, then
// among them the one that fits the known argument types best. None when that
// cannot be told.
const Snapshot::Function *chooseOverload(const StatementAnalysis &a,
                                         const std::vector<const Snapshot::Function *> &candidates,
                                         const CallMention &call)
{
    if (candidates.size() <= 1)
        return candidates.empty() ? nullptr : candidates.front();
    const qsizetype given = qsizetype(call.arguments.size());
    std::vector<const Snapshot::Function *> counted;
    std::vector<const Snapshot::Function *> longer; // may have defaults for the rest
    for (const Snapshot::Function *function : candidates) {
        if (call.star) {
            // The catalog writes the argument list of count(*) as *.
            if (function->arguments == QLatin1String("*") || function->arguments.isEmpty())
                counted.push_back(function);
            else
                longer.push_back(function);
            continue;
        }
        const auto params = parameters(function->arguments);
        const bool variadic = !params.isEmpty() && params.last().startsWith(QLatin1String("VARIADIC "));
        if (params.size() == given || (variadic && given >= params.size() - 1))
            counted.push_back(function);
        else if (params.size() > given)
            longer.push_back(function);
    }
    if (counted.empty())
        return longer.size() == 1 ? longer.front() : nullptr;
    if (counted.size() == 1)
        return counted.front();

    QVarLengthArray<QString, 8> types;
    for (const CallArgument &argument : call.arguments)
        types.push_back(argumentType(a, argument));
    const Snapshot::Function *best = nullptr;
    int bestScore = -1;
    bool tie = false;
    for (const Snapshot::Function *function : counted) {
        const auto params = parameters(function->arguments);
        int score = 0;
        bool fits = true;
        for (qsizetype i = 0; i < types.size() && fits; ++i) {
            if (types[i].isEmpty())
                continue;
            const int fit = fitOf(params[std::min(i, params.size() - 1)], types[i]);
            fits = fit > 0;
            score += fit;
        }
        if (!fits)
            continue;
        if (score > bestScore) {
            best = function;
            bestScore = score;
            tie = false;
        } else if (score == bestScore) {
            tie = true;
        }
    }
    return tie ? nullptr : best;
}

void analyzeTree(StatementAnalysis &a, ParseFacts &facts)
{
    static const QSet<QString> queries = {QStringLiteral("SelectStmt"), QStringLiteral("InsertStmt"),
                                          QStringLiteral("UpdateStmt"), QStringLiteral("DeleteStmt"),
                                          QStringLiteral("MergeStmt")};
    const bool query = queries.contains(facts.statementType);
    a.sources = std::move(facts.sources);
    a.ctes = std::move(facts.ctes);
    a.sourceScopes = std::move(facts.sourceScopes);
    a.scopeParents = std::move(facts.scopeParents);
    a.cteScopes = std::move(facts.cteScopes);

    for (const RelationMention &mention : facts.relations) {
        const NameParts names = nameTokens(a.tokens, tokenAt(a.tokens, mention.location));
        if (names.empty())
            continue;
        const int index = names.back();
        if (mention.schema.isEmpty() && cteNamed(a, mention.name, mention.scope)) {
            addTokenSpan(a, SemanticSpan::CteReference, index, QStringLiteral("WITH query"));
            continue;
        }
        bool unknown = false;
        if (const Snapshot::Relation *relation = relationNamed(a, mention.schema, mention.name, &unknown)) {
            // A relation the script creates is no catalog object yet (it has no oid).
            if (relation->oid != 0)
                addTokenSpan(a, SemanticSpan::Relation, index, a.lookup->relationText(*relation), relation);
        } else if (query && !unknown && !mention.definition
                   && (!a.createdNames->contains(mention.name) || a.state->removed(mention.name))) {
            addTokenSpan(a, SemanticSpan::UnknownRelation, index,
                         QStringLiteral("Not in the catalog loaded when connecting: %1").arg(mention.name));
        }
    }

    for (const ColumnMention &mention : facts.columns)
        markColumn(a, mention);

    for (const CallMention &call : facts.calls) {
        const NameParts names = nameTokens(a.tokens, tokenAt(a.tokens, call.location));
        if (names.empty() || call.name.isEmpty() || !writtenAs(a.tokens, names, call.name))
            continue;
        const QString &name = call.name.last();
        const QString schema = call.name.size() >= 2 ? call.name[call.name.size() - 2] : QString();
        if (const Snapshot::Function *function = chooseOverload(a, a.lookup->functions(schema, name), call))
            addTokenSpan(a, SemanticSpan::Function, names.back(), a.lookup->functionText(*function));
    }
}

// What analysis reads from a statement's own text: its tokens, the parser's
// facts and the marks of a routine body. None of it depends on the statements
// before it, so the statements of a long script are read on several threads.
struct PreparedStatement
{
    Tokens tokens; // the significant ones
    std::optional<ParseFacts> facts;
    std::vector<SemanticSpan> bodySpans;
};

PreparedStatement prepareStatement(QByteArrayView text, qint64 offset)
{
    PreparedStatement prepared;
    StatementAnalysis a;
    a.text = text;
    a.offset = offset;
    a.spans = &prepared.bodySpans;

    // Tokens of the statement as written; significant ones become a.tokens.
    const std::vector<sql::Token> all = sql::tokenizeStatement(a.text);
    a.tokens.size = a.text.size();
    a.tokens.data = a.text.data();
    a.tokens.tokens.reserve(all.size() / 2 + 1);
    for (const sql::Token &token : all) {
        if (token.kind != TokenKind::Whitespace && token.kind != TokenKind::Comment)
            a.tokens.tokens.push_back(token);
    }

    // psql variables read as a number of the same length, so offsets hold.
    QByteArray masked = a.text.toByteArray();
    for (const sql::Token &token : all) {
        if (token.kind != TokenKind::PsqlVariable || token.inBody)
            continue;
        masked[token.start] = '1';
        for (qint64 i = token.start + 1; i < token.start + token.length; ++i)
            masked[i] = ' ';
    }

    prepared.facts = parseFacts(masked);

    QString language;
    if (prepared.facts) {
        language = prepared.facts->language;
    } else {
        for (int i = 0; i + 1 < a.tokens.count(); ++i) {
            if (isWordAt(a.tokens, i, "language") && isNameAt(a.tokens, i + 1)) {
                language = normalizeAt(a.tokens, i + 1);
                break;
            }
        }
    }
    markBody(a, all, language);
    prepared.tokens = std::move(a.tokens);
    return prepared;
}

// The marks that depend on the catalog as the statements before left it.
void analyzeStatement(StatementAnalysis &a, PreparedStatement &prepared)
{
    a.tokens = std::move(prepared.tokens);
    a.spans->insert(a.spans->end(), std::make_move_iterator(prepared.bodySpans.begin()),
                    std::make_move_iterator(prepared.bodySpans.end()));
    if (!a.snapshot)
        return;
    if (prepared.facts)
        analyzeTree(a, *prepared.facts);
    else
        analyzeTokens(a);
}

// Follows a dotted name from index i; the index of its last part.
int dottedEnd(const Tokens &t, int i)
{
    while (isMarkAt(t, i + 1, '.') && i + 2 < t.count())
        i += 2;
    return i;
}

// The relation a CREATE TABLE/VIEW/SEQUENCE or SELECT INTO statement makes.
// nullopt in needMore when the tokens seen so far cannot decide.
std::optional<QString> createdName(const Tokens &t, bool whole, bool &needMore)
{
    needMore = false;
    auto reached = [&](int index) {
        if (!whole && index + 2 >= t.count())
            needMore = true;
    };
    int name = -1;
    if (isWordAt(t, 0, "create")) {
        int k = 1;
        auto isModifier = [&](int i) {
            for (const char *word : createModifiers) {
                if (isWordAt(t, i, word))
                    return true;
            }
            return false;
        };
        while (isModifier(k))
            ++k;
        reached(k);
        if (isWordAt(t, k, "table") || isWordAt(t, k, "view") || isWordAt(t, k, "sequence")) {
            const int start = isWordAt(t, k + 1, "if") ? k + 4 : k + 1;
            name = dottedEnd(t, start);
            reached(name);
        }
    } else if (isWordAt(t, 0, "select")) {
        int k = 1;
        while (k < t.count() && !isWordAt(t, k, "into") && !isWordAt(t, k, "from"))
            ++k;
        reached(k);
        if (isWordAt(t, k, "into")) {
            ++k;
            while (isWordAt(t, k, "temp") || isWordAt(t, k, "temporary") || isWordAt(t, k, "unlogged")
                   || isWordAt(t, k, "table"))
                ++k;
            name = dottedEnd(t, k);
            reached(name);
        }
    }
    if (needMore || !isNameAt(t, name))
        return std::nullopt;
    return normalizeAt(t, name);
}

// The first significant tokens of a statement made only of plain words, the
// marks . ( ) , ; * and comments, as the tokenizer would give them. False when
// anything else comes first (strings, quoted names, numbers, operators,
// variables): then only the tokenizer can tell.
bool scanPlainTokens(QByteArrayView s, int maxTokens, Tokens &out, bool &whole)
{
    const qsizetype n = s.size();
    out.size = n;
    out.data = s.data();
    qsizetype i = 0;
    // Tokens before a construct that is not plain are still exact.
    auto partial = [&whole] {
        whole = false;
        return true;
    };
    while (i < n && out.count() < maxTokens) {
        const char c = s[i];
        if (sql::isSpace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    i += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++i;
                }
            }
            if (depth != 0) {
                whole = true; // the comment runs to the end
                return true;
            }
        } else if (sql::isWordStart(c)) {
            qsizetype j = i + 1;
            while (j < n && sql::isWordByte(s[j]))
                ++j;
            // E'..', B'..', X'..', N'..' and U&'..' / U&".." are not plain words.
            if (j < n && (s[j] == '\'' || s[j] == '&'))
                return partial();
            out.tokens.push_back({TokenKind::Identifier, i, j - i, false});
            i = j;
        } else if (c == '.' || c == '(' || c == ')' || c == ',' || c == ';' || c == '*') {
            if (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')
                return partial();
            out.tokens.push_back({TokenKind::Punctuation, i, 1, false});
            ++i;
        } else {
            return partial();
        }
    }
    whole = i >= n;
    return true;
}

// Only a statement's first tokens decide what it creates, so long statements
// are read in growing prefixes rather than whole, and only CREATE and SELECT
// statements are read at all.
std::optional<QString> collectCreatedName(QByteArrayView statement)
{
    if (!scope::startsWithWord(statement, "create") && !scope::startsWithWord(statement, "select"))
        return std::nullopt;
    {
        Tokens plain;
        bool whole = false;
        bool needMore = false;
        if (scanPlainTokens(statement, 48, plain, whole)) {
            const std::optional<QString> name = createdName(plain, whole, needMore);
            if (!needMore)
                return name;
        }
    }
    for (qint64 limit = 64;; limit *= 2) {
        const bool whole = limit >= statement.size();
        const QByteArrayView part = whole ? statement : statement.first(limit);
        Tokens tokens = scope::makeTokens(part);
        if (!whole) {
            // A token cut by the limit (or read with too little lookahead) is not trusted.
            while (!tokens.tokens.empty() && tokens.tokens.back().start + tokens.tokens.back().length > limit - 8)
                tokens.tokens.pop_back();
        }
        bool needMore = false;
        const std::optional<QString> name = createdName(tokens, whole, needMore);
        if (name || !needMore)
            return name;
    }
}

// CREATE SCHEMA s CREATE TABLE t ... creates t too.
void addSchemaElementNames(QByteArrayView statement, QSet<QString> &names)
{
    if (!ScriptState::mayCreateSchema(statement))
        return;
    for (const QString &name : ScriptState::schemaElementNames(statement))
        names.insert(name);
}

// Below this many statements, handing work to other threads costs more than it saves.
constexpr size_t parallelFrom = 64;
// Each thread gets at least this many statements' worth of work.
constexpr size_t statementsPerThread = 32;

// Analysis's own threads: the global pool runs the completion and the
// analysis jobs themselves, and a job that filled it with its own parts could
// starve them.
class AnalysisPool : public QThreadPool
{
public:
    AnalysisPool() { setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1)); }
};

Q_GLOBAL_STATIC(AnalysisPool, analysisPool)

// Statements prepared ahead of the sequential pass by the analysis pool. The
// pass takes them in order; one that no thread has begun it prepares itself,
// so it never waits on a job still queued: a busy pool (two analyses at once)
// slows it down but cannot stall it. The threads keep at most aheadLimit
// statements ahead of the pass, in a ring of slots, so a huge script does not
// hold every statement's tokens and facts at once. The jobs share ownership,
// so one that starts after the pass has finished finds nothing left.
class PreparedQueue
{
public:
    struct Item
    {
        qint64 start = 0;
        qint64 length = 0;
    };

    PreparedQueue(const QByteArray &script, std::vector<Item> items)
        : m_script(script)
        , m_items(std::move(items))
        , m_ring(std::max<size_t>(1, std::min(m_items.size(), aheadLimit)))
        , m_slots(new Slot[m_ring])
    {
        for (size_t i = 0; i < m_ring; ++i)
            m_slots[i].state.store(stateOf(i, Free), std::memory_order_relaxed);
        m_spent.reserve(std::min(m_items.size(), keptLimit));
    }

    static void startWorkers(const std::shared_ptr<PreparedQueue> &queue, int count)
    {
        for (int i = 0; i < count; ++i)
            analysisPool()->start([queue] { queue->work(); });
    }

    PreparedStatement take(size_t index)
    {
        Slot &slot = m_slots[index % m_ring];
        if (claim(slot, index)) {
            prepare(index);
        } else {
            const quint64 ready = stateOf(index, Ready);
            for (quint64 state = slot.state.load(std::memory_order_acquire); state != ready;
                 state = slot.state.load(std::memory_order_acquire))
                slot.state.wait(state, std::memory_order_acquire);
        }
        PreparedStatement prepared = std::move(slot.value);
        slot.value = PreparedStatement();
        // The slot now waits for the statement a ring further on.
        slot.state.store(stateOf(index + m_ring, Free), std::memory_order_release);
        m_taken.store(index + 1, std::memory_order_release);
        // Threads that ran a ring ahead wait; waking them for every statement would cost more.
        if ((index + 1) % wakeEvery == 0)
            m_taken.notify_all();
        return prepared;
    }

    // No thread starts on another statement.
    void stop()
    {
        m_stopped.store(true, std::memory_order_relaxed);
        m_next.store(m_items.size(), std::memory_order_relaxed);
        m_taken.store(std::numeric_limits<size_t>::max() / 2, std::memory_order_release);
        m_taken.notify_all();
    }

    // What a statement's analysis leaves, freed with the queue (up to a
    // limit): most of it was allocated by the other threads, and freeing it
    // here would contend for their allocator's locks.
    void keep(StatementAnalysis &&analysis, PreparedStatement &&prepared)
    {
        if (m_spent.size() < keptLimit)
            m_spent.push_back({std::move(analysis), std::move(prepared)});
    }

    // Frees the queue on one of its threads, once its jobs are done with it.
    static void release(std::shared_ptr<PreparedQueue> &&queue)
    {
        queue->stop();
        if (!analysisPool.isDestroyed())
            analysisPool()->start([queue = std::move(queue)]() mutable { queue.reset(); });
    }

private:
    static constexpr size_t aheadLimit = 1024;
    static constexpr size_t keptLimit = 8192;
    static constexpr size_t wakeEvery = 128;
    enum State : quint64 { Free, Busy, Ready };
    // A slot's state names the statement it holds, so a thread that was slow
    // to claim a statement the pass has already taken cannot claim its slot.
    static quint64 stateOf(size_t index, State state) { return quint64(index) * 4 + state; }

    struct Slot
    {
        std::atomic<quint64> state{0};
        PreparedStatement value;
    };

    static bool claim(Slot &slot, size_t index)
    {
        quint64 expected = stateOf(index, Free);
        return slot.state.compare_exchange_strong(expected, stateOf(index, Busy), std::memory_order_acquire);
    }

    void prepare(size_t index)
    {
        const Item &item = m_items[index];
        m_slots[index % m_ring].value =
            prepareStatement(QByteArrayView(m_script.constData() + item.start, item.length), item.start);
    }

    void work()
    {
        for (;;) {
            const size_t index = m_next.fetch_add(1, std::memory_order_relaxed);
            if (index >= m_items.size())
                return;
            // Its slot is free once the pass has taken the statement a ring before.
            for (size_t taken = m_taken.load(std::memory_order_acquire); index >= taken + m_ring;
                 taken = m_taken.load(std::memory_order_acquire))
                m_taken.wait(taken, std::memory_order_acquire);
            if (m_stopped.load(std::memory_order_relaxed))
                return;
            Slot &slot = m_slots[index % m_ring];
            if (!claim(slot, index))
                continue;
            prepare(index);
            slot.state.store(stateOf(index, Ready), std::memory_order_release);
            slot.state.notify_all();
        }
    }

    const QByteArray m_script;
    const std::vector<Item> m_items;
    const size_t m_ring;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_taken{0};
    std::atomic<bool> m_stopped{false};
    struct Spent
    {
        StatementAnalysis analysis;
        PreparedStatement prepared;
    };
    std::vector<Spent> m_spent;
};

} // namespace

int analysisThreads(size_t statements)
{
    if (statements < parallelFrom)
        return 1;
    const size_t ideal = size_t(std::max(1, QThread::idealThreadCount()));
    return int(std::min(ideal, statements / statementsPerThread));
}

ScriptOutline outlineScript(const QByteArray &script, bool withCreatedNames)
{
    ScriptOutline outline;
    outline.statements = sql::splitChains(script, sql::splitStatements(script));
    const std::vector<sql::StatementSpan> &statements = outline.statements;
    auto textOf = [&](const sql::StatementSpan &span) {
        return QByteArrayView(script.constData() + span.start, span.length);
    };

    // Relations created anywhere in the script are never reported missing.
    QSet<QString> &createdNames = outline.createdNames;
    std::vector<std::optional<QString>> &created = outline.created;
    if (withCreatedNames) {
        created.resize(statements.size());
        for (size_t i = 0; i < statements.size(); ++i) {
            if (statements[i].kind != sql::StatementSpan::Kind::Sql)
                continue;
            created[i] = collectCreatedName(textOf(statements[i]));
            if (created[i])
                createdNames.insert(*created[i]);
            else
                addSchemaElementNames(textOf(statements[i]), createdNames);
        }
    }
    return outline;
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const Snapshot *snapshot, qint64 from, qint64 to)
{
    return analyzeScript(script, outlineScript(script, snapshot != nullptr), snapshot, from, to);
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to)
{
    return analyzeScript(script, outline, snapshot, from, to, 0);
}

std::vector<SemanticSpan> analyzeScript(const QByteArray &script, const ScriptOutline &outline,
                                        const Snapshot *snapshot, qint64 from, qint64 to, int threads)
{
    if (snapshot && outline.created.size() != outline.statements.size())
        return analyzeScript(script, outlineScript(script, true), snapshot, from, to, threads);
    if (to < 0)
        to = script.size();
    const std::vector<sql::StatementSpan> &statements = outline.statements;
    const QSet<QString> &createdNames = outline.createdNames;
    const std::vector<std::optional<QString>> &created = outline.created;
    auto textOf = [&](const sql::StatementSpan &span) {
        return QByteArrayView(script.constData() + span.start, span.length);
    };
    auto analysed = [&](const sql::StatementSpan &span) {
        return span.kind == sql::StatementSpan::Kind::Sql && span.start + span.length >= from;
    };

    // What each statement reads from its own text, on several threads when there is enough of it.
    std::vector<PreparedQueue::Item> items;
    for (const sql::StatementSpan &span : statements) {
        if (span.start > to)
            break;
        if (analysed(span))
            items.push_back({span.start, span.length});
    }
    if (threads <= 0)
        threads = analysisThreads(items.size());
    threads = int(std::min(size_t(threads), items.size()));
    std::shared_ptr<PreparedQueue> queue;
    // Serial while the program exits: the pool may be gone.
    if (threads > 1 && !analysisPool.isDestroyed()) {
        queue = std::make_shared<PreparedQueue>(script, std::move(items));
        PreparedQueue::startWorkers(queue, threads - 1);
    }
    const auto release = qScopeGuard([&queue] {
        if (queue)
            PreparedQueue::release(std::move(queue));
    });

    const auto byStart = [](const SemanticSpan &l, const SemanticSpan &r) { return l.start < r.start; };
    // Each statement is checked against the catalog as the statements before it left it.
    std::vector<SemanticSpan> spans;
    std::optional<ScriptState> state;
    std::optional<Lookup> lookup;
    if (snapshot) {
        state.emplace(*snapshot);
        lookup.emplace(*snapshot, *state);
    }
    size_t next = 0;
    for (size_t i = 0; i < statements.size(); ++i) {
        const sql::StatementSpan &span = statements[i];
        if (span.start > to)
            break;
        if (span.kind != sql::StatementSpan::Kind::Sql)
            continue;
        if (analysed(span)) {
            PreparedStatement prepared = queue ? queue->take(next++) : prepareStatement(textOf(span), span.start);
            StatementAnalysis a;
            a.text = textOf(span);
            a.offset = span.start;
            a.snapshot = snapshot;
            a.createdNames = &createdNames;
            a.spans = &spans;
            a.lookup = lookup ? &*lookup : nullptr;
            a.state = state ? &*state : nullptr;
            const size_t first = spans.size();
            analyzeStatement(a, prepared);
            if (queue)
                queue->keep(std::move(a), std::move(prepared));
            // A statement's marks lie within it: sorting each statement's few is sorting them all.
            std::stable_sort(spans.begin() + qsizetype(first), spans.end(), byStart);
        }
        if (state)
            state->apply(textOf(span), created[i]);
    }
    if (!std::is_sorted(spans.begin(), spans.end(), byStart))
        std::stable_sort(spans.begin(), spans.end(), byStart);
    return spans;
}

} // namespace tellmora::catalog
