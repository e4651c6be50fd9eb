// Semantic analysis of one statement: which relations, columns and functions
// its names denote in the catalog as the script has left it, and the marks
// that say so.

#include "catalog/language/Semantic.h"
#include "catalog/language/SemanticAnalysis.h"

#include "catalog/language/Candidates.h"
#include "catalog/language/ParseFacts.h"
#include "catalog/language/Scope.h"
#include "catalog/language/ScriptState.h"
#include "catalog/language/TokenWords.h"
#include "sql/Bytes.h"
#include "sql/Embedded.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstring>

namespace tellmora::catalog {

using namespace semantic;

namespace {

using scope::Source;
using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using scope::normalizeAt;
using sql::TokenKind;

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

} // namespace

namespace semantic {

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

} // namespace semantic

namespace {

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
    } else if (a.state->columnsKnown(relation) && !isSystemColumn(name) && !a.state->columnAdded(name)
               && !a.state->functionCreated(name) && !isAttributeFunction(a, relation, name)) {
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

// The name a CREATE statement gives its relation denotes what stands at the
// place it creates in, or else what it creates there: never a relation of
// that name further along the search path.
void markDefinition(StatementAnalysis &a, const QString &statementType, const RelationMention &mention, int index)
{
    // CREATE SCHEMA makes its elements in its own schema, which the tree leaves unnamed.
    if (statementType == QLatin1String("CreateSchemaStmt"))
        return;
    const QString schema = a.state->creationSchema(mention.schema, mention.temporary);
    if (schema.isEmpty())
        return;
    if (const Snapshot::Relation *relation = relationNamed(a, schema, mention.name)) {
        // Replaced, kept by IF NOT EXISTS, or in the way: the statement is about it.
        addTokenSpan(a, SemanticSpan::Relation, index, a.lookup->relationText(*relation), relation);
        return;
    }
    if (statementType != QLatin1String("CreateStmt"))
        return;
    // A new table, not in the catalog yet: no oid to open. Where something
    // unseen may hold the name, CREATE fails or, with IF NOT EXISTS, is not read.
    if (const std::optional<Snapshot::Relation> created = a.state->tableCreatedBy(a.text, mention.name))
        addTokenSpan(a, SemanticSpan::Relation, index, relationTooltip(*created), &*created);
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
        if (mention.definition) {
            markDefinition(a, facts.statementType, mention, index);
            continue;
        }
        if (mention.schema.isEmpty() && cteNamed(a, mention.name, mention.scope)) {
            addTokenSpan(a, SemanticSpan::CteReference, index, QStringLiteral("WITH query"));
            continue;
        }
        bool unknown = false;
        if (const Snapshot::Relation *relation = relationNamed(a, mention.schema, mention.name, &unknown)) {
            // A relation the script creates is no catalog object yet (it has no oid).
            if (relation->oid != 0)
                addTokenSpan(a, SemanticSpan::Relation, index, a.lookup->relationText(*relation), relation);
        } else if (query && !unknown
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

} // namespace

namespace semantic {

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

} // namespace semantic

} // namespace tellmora::catalog
