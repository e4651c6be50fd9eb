#include "catalog/language/Completion.h"

#include "catalog/language/TokenWords.h"
#include "catalog/language/TreeNodes.h"
#include "sql/Embedded.h"
#include "sql/Keywords.h"
#include "sql/Tokenizer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace tellmora::catalog {

namespace {

using Context = Completion::Context;
using scope::Source;
using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using sql::TokenKind;

const QString &cursorMarker()
{
    static const QString marker = QStringLiteral("tellmora_cursor");
    return marker;
}

constexpr std::array<const char *, 18> expressionKeywords = {
    "select", "where", "on", "by", "having", "set", "returning", "when", "then",
    "else", "and", "or", "not", "case", "distinct", "values", "in", "using",
};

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

struct CompletionRequest
{
    QByteArray text;
    qint64 cursor = 0;
    const Snapshot *snapshot = nullptr;
    std::vector<Source> sources;
    std::vector<Source> ctes;
};

// (ref).a.b.marker: the column reference in the parentheses and the fields
// selected from it before the marker. ref is empty when the expression in the
// parentheses is no column reference.
struct FieldSelection
{
    QStringList ref;
    QStringList fields;
};

struct TreeContext
{
    Context context = Context::Statement;
    QStringList qualifiers;
    std::optional<Source> target;
    bool targetColumnsOnly = false;
    std::vector<Source> sources;
    std::vector<Source> ctes;
    // With the Member context: the marker selects a field of a composite value.
    std::optional<FieldSelection> selection;
    // The marker is in a JOIN's USING list: the join's left-hand item, whose
    // columns in common with the target come first.
    QJsonObject joinLeft;
};

struct TreeWalker
{
    TreeContext *context = nullptr;
    const Snapshot *snapshot = nullptr;
    std::vector<std::pair<QString, QString>> path; // (node type, key)
};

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

QStringList namesOf(const QJsonObject &object, const char *key)
{
    return scope::stringList(object.value(QLatin1String(key)).toArray());
}

// The first word of "name type", unquoted as the server writes it.
QString leadingName(const QString &text)
{
    if (text.startsWith(QLatin1Char('"'))) {
        QString name;
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text[i] == QLatin1Char('"')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                    name += QLatin1Char('"');
                    ++i;
                    continue;
                }
                break;
            }
            name += text[i];
        }
        return name;
    }
    return text.section(QLatin1Char(' '), 0, 0);
}

// The relation whose row type format_type writes as typeText: bare when the
// search path finds it, else qualified.
const Snapshot::Relation *rowTypeRelation(const Snapshot &snapshot, const QString &typeText)
{
    for (const Snapshot::Relation &relation : snapshot.relations) {
        const QString bare = scope::quoted(relation.name);
        if (typeText == bare ? snapshot.findRelation(QString(), relation.name) == &relation
                             : typeText == scope::quoted(relation.schema) + QLatin1Char('.') + bare)
            return &relation;
    }
    return nullptr;
}

// The fields of the composite type that format_type writes as typeText: a
// composite type of the catalog or the row type of a relation; null for others.
const std::vector<Snapshot::Column> *compositeFields(const Snapshot &snapshot, const QString &typeText)
{
    for (const Snapshot::Type &type : snapshot.types) {
        // The type's own text is qualified already when the search path misses it.
        if (!type.fields.empty()
            && (typeText == type.name || typeText == scope::quoted(type.schema) + QLatin1Char('.') + type.name))
            return &type.fields;
    }
    if (const Snapshot::Relation *relation = rowTypeRelation(snapshot, typeText))
        return &relation->columns;
    return nullptr;
}

// The columns a function yields as a row source: its TABLE (...) list, or
// those of the table whose row type it returns; none when the catalog cannot
// tell (a scalar result is one column named like the alias, left to the caller).
std::optional<QStringList> functionColumns(const Snapshot &snapshot, const QString &schema, const QString &name)
{
    const Snapshot::Function *function = nullptr;
    for (const Snapshot::Function &candidate : snapshot.functions) {
        if (candidate.name == name
            && (schema.isEmpty() ? snapshot.searchPath.contains(candidate.schema) : candidate.schema == schema)) {
            function = &candidate;
            break;
        }
    }
    if (!function)
        return std::nullopt;
    QString result = function->result.trimmed();
    if (result.startsWith(QLatin1String("SETOF ")))
        result = result.mid(6).trimmed();
    if (result.startsWith(QLatin1String("TABLE(")) && result.endsWith(QLatin1Char(')'))) {
        QStringList columns;
        for (const QStringView column : scope::splitTopLevel(QStringView(result).sliced(6, result.size() - 7)))
            columns << leadingName(column.toString());
        return columns;
    }
    if (!function->outputs.isEmpty())
        return function->outputs;
    if (const Snapshot::Relation *relation = rowTypeRelation(snapshot, result)) {
        QStringList columns;
        for (const Snapshot::Column &column : relation->columns)
            columns << column.name;
        return columns;
    }
    return std::nullopt;
}

QStringList selectColumns(const QJsonObject &select, const Snapshot &snapshot, const std::vector<Source> &ctes);

// The alias and output columns of one FROM item and of the items it joins.
void fromItemColumns(const QJsonObject &item, const Snapshot &snapshot, const std::vector<Source> &ctes,
                     std::vector<std::pair<QString, QStringList>> &out)
{
    if (item.contains(QLatin1String("JoinExpr"))) {
        const QJsonObject join = item.value(QLatin1String("JoinExpr")).toObject();
        fromItemColumns(join.value(QLatin1String("larg")).toObject(), snapshot, ctes, out);
        fromItemColumns(join.value(QLatin1String("rarg")).toObject(), snapshot, ctes, out);
    } else if (item.contains(QLatin1String("RangeVar"))) {
        const Source source = scope::rangeVarSource(item.value(QLatin1String("RangeVar")).toObject());
        QStringList columns;
        const auto cte = std::find_if(ctes.begin(), ctes.end(), [&](const Source &c) { return c.alias == source.name; });
        if (source.schema.isEmpty() && cte != ctes.end()) {
            columns = cte->columns;
        } else if (const Snapshot::Relation *relation = snapshot.findRelation(source.schema, source.name)) {
            for (const Snapshot::Column &column : sourceColumnsOf(*relation, source.columns))
                columns << column.name;
        }
        out.emplace_back(source.alias, columns);
    } else if (item.contains(QLatin1String("RangeSubselect"))) {
        const QJsonObject node = item.value(QLatin1String("RangeSubselect")).toObject();
        Source source = scope::aliasSource(node);
        if (source.columns.isEmpty())
            source.columns = selectColumns(scope::unwrap(node.value(QLatin1String("subquery")).toObject(), "SelectStmt"),
                                           snapshot, ctes);
        out.emplace_back(source.alias, source.columns);
    }
}

// The output columns of a SELECT; * and t.* are read from its FROM list as
// far as the catalog knows it.
QStringList selectColumns(const QJsonObject &select, const Snapshot &snapshot, const std::vector<Source> &ctes)
{
    if (select.contains(QLatin1String("larg")))
        return selectColumns(scope::unwrap(select.value(QLatin1String("larg")).toObject(), "SelectStmt"), snapshot,
                             ctes);
    QStringList names;
    std::optional<std::vector<std::pair<QString, QStringList>>> items;
    const QJsonArray targets = select.value(QLatin1String("targetList")).toArray();
    for (const QJsonValue &element : targets) {
        const QJsonObject target = element.toObject().value(QLatin1String("ResTarget")).toObject();
        const QJsonArray fields =
            target.value(QLatin1String("val")).toObject().value(QLatin1String("ColumnRef")).toObject().value(QLatin1String("fields")).toArray();
        const bool star = target.value(QLatin1String("name")).toString().isEmpty() && !fields.isEmpty()
            && fields.last().toObject().contains(QLatin1String("A_Star"));
        if (!star) {
            QJsonObject single;
            single.insert(QLatin1String("targetList"), QJsonArray{element});
            names << scope::targetNames(single);
            continue;
        }
        if (!items) {
            items.emplace();
            for (const QJsonValue &from : select.value(QLatin1String("fromClause")).toArray())
                fromItemColumns(from.toObject(), snapshot, ctes, *items);
        }
        const QStringList qualifier = scope::stringList(fields);
        for (const auto &[alias, columns] : *items) {
            if (qualifier.isEmpty() || qualifier.last() == alias)
                names << columns;
        }
    }
    return names;
}

// The names of a list of String nodes, or none when another node is among them.
std::optional<QStringList> namesOnly(const QJsonArray &list)
{
    const QStringList names = scope::stringList(list);
    if (names.size() != list.size())
        return std::nullopt;
    return names;
}

// Reads (ref).a.b, nested parentheses included, into selection; false when
// the innermost expression is no column reference or a subscript comes between.
bool readSelection(const QJsonObject &expression, FieldSelection &selection)
{
    if (expression.contains(QLatin1String("ColumnRef"))) {
        const auto ref = namesOnly(
            expression.value(QLatin1String("ColumnRef")).toObject().value(QLatin1String("fields")).toArray());
        if (!ref)
            return false;
        selection.ref = *ref;
        return true;
    }
    const QJsonObject indirection = expression.value(QLatin1String("A_Indirection")).toObject();
    if (indirection.isEmpty() || !readSelection(indirection.value(QLatin1String("arg")).toObject(), selection))
        return false;
    const auto fields = namesOnly(indirection.value(QLatin1String("indirection")).toArray());
    if (!fields)
        return false;
    selection.fields << *fields;
    return true;
}

// ALTER TABLE ... ALTER, DROP and the like of a column name the column in "name".
bool namesColumn(const QString &subtype)
{
    static const QStringList subtypes = {
        QStringLiteral("AT_ColumnDefault"),  QStringLiteral("AT_DropNotNull"),
        QStringLiteral("AT_SetNotNull"),     QStringLiteral("AT_DropExpression"),
        QStringLiteral("AT_SetStatistics"),  QStringLiteral("AT_SetOptions"),
        QStringLiteral("AT_ResetOptions"),   QStringLiteral("AT_SetStorage"),
        QStringLiteral("AT_SetCompression"), QStringLiteral("AT_DropColumn"),
        QStringLiteral("AT_AlterColumnType"), QStringLiteral("AT_AlterColumnGenericOptions"),
        QStringLiteral("AT_AddIdentity"),    QStringLiteral("AT_SetIdentity"),
        QStringLiteral("AT_DropIdentity"),
    };
    return subtypes.contains(subtype);
}

void inspectParseNode(TreeWalker &w, const QString &type, const QJsonObject &o)
{
    TreeContext &c = *w.context;
    const QString &marker = cursorMarker();
    if (type == QLatin1String("RangeVar")) {
        if (o.value(QLatin1String("relname")).toString() == marker) {
            c.context = Context::Relation;
            const QString schema = o.value(QLatin1String("schemaname")).toString();
            c.qualifiers = schema.isEmpty() ? QStringList() : QStringList{schema};
        } else {
            c.sources.push_back(scope::rangeVarSource(o));
        }
    } else if (type == QLatin1String("TypeName")) {
        const QStringList names = namesOf(o, "names");
        const qsizetype at = names.indexOf(marker);
        if (at >= 0) {
            c.context = Context::Type;
            c.qualifiers = names.mid(0, at);
            if (c.qualifiers == QStringList{QStringLiteral("pg_catalog")})
                c.qualifiers.clear();
        }
    } else if (type == QLatin1String("FuncCall")) {
        const QStringList names = namesOf(o, "funcname");
        if (!names.isEmpty() && names.last() == marker) {
            c.context = Context::Function;
            c.qualifiers = names.mid(0, names.size() - 1);
        }
    } else if (type == QLatin1String("ColumnRef")) {
        const QStringList fields = namesOf(o, "fields");
        if (!fields.isEmpty() && fields.last() == marker) {
            c.context = fields.size() == 1 ? Context::Expression : Context::Member;
            c.qualifiers = fields.mid(0, fields.size() - 1);
        }
    } else if (type == QLatin1String("ResTarget")) {
        if (o.value(QLatin1String("name")).toString() == marker) {
            const size_t n = w.path.size();
            const bool columnOfTarget = n >= 2
                && ((w.path[n - 2].first == QLatin1String("InsertStmt") && w.path[n - 1].second == QLatin1String("cols"))
                    || (w.path[n - 2].first == QLatin1String("UpdateStmt")
                        && w.path[n - 1].second == QLatin1String("targetList")));
            if (columnOfTarget) {
                c.context = Context::Expression;
                c.targetColumnsOnly = true;
            } else {
                c.context = Context::Statement;
            }
        }
    } else if (type == QLatin1String("A_Indirection")) {
        // (expr).a.marker: a field of expr's composite type, nothing else.
        QStringList before;
        bool plain = true;
        for (const QJsonValue &entry : o.value(QLatin1String("indirection")).toArray()) {
            const QJsonObject string = entry.toObject().value(QLatin1String("String")).toObject();
            const QString name = string.value(QLatin1String("sval")).toString();
            if (name != marker) {
                plain = plain && !string.isEmpty();
                before << name;
                continue;
            }
            c.context = Context::Member;
            c.qualifiers.clear();
            FieldSelection selection;
            if (plain && readSelection(o.value(QLatin1String("arg")).toObject(), selection))
                selection.fields << before;
            else
                selection = FieldSelection();
            c.selection = std::move(selection);
            break;
        }
    } else if (type == QLatin1String("AlterTableCmd")) {
        if (o.value(QLatin1String("name")).toString() == marker
            && namesColumn(o.value(QLatin1String("subtype")).toString())) {
            c.context = Context::Expression;
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("RenameStmt")) {
        if (o.value(QLatin1String("subname")).toString() == marker
            && o.value(QLatin1String("renameType")).toString() == QLatin1String("OBJECT_COLUMN")) {
            c.context = Context::Expression;
            c.target = scope::rangeVarSource(o.value(QLatin1String("relation")).toObject());
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("IndexElem")) {
        // A column of the indexed table, or of the target of ON CONFLICT (...).
        if (o.value(QLatin1String("name")).toString() == marker) {
            c.context = Context::Expression;
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("JoinExpr")) {
        if (namesOf(o, "usingClause").contains(marker)) {
            // USING names columns of both sides: those of the right-hand item, the
            // ones in common with the left-hand side first.
            c.context = Context::Expression;
            c.qualifiers.clear();
            c.joinLeft = o.value(QLatin1String("larg")).toObject();
            const QJsonObject right = o.value(QLatin1String("rarg")).toObject();
            if (right.contains(QLatin1String("RangeVar"))) {
                c.target = scope::rangeVarSource(right.value(QLatin1String("RangeVar")).toObject());
                c.targetColumnsOnly = true;
            } else {
                std::vector<std::pair<QString, QStringList>> items;
                fromItemColumns(right, *w.snapshot, c.ctes, items);
                Source joined;
                joined.derived = true;
                for (const auto &[alias, columns] : items) {
                    if (joined.alias.isEmpty())
                        joined.alias = alias;
                    for (const QString &column : columns) {
                        if (!joined.columns.contains(column))
                            joined.columns << column;
                    }
                }
                c.targetColumnsOnly = !joined.columns.isEmpty();
                if (c.targetColumnsOnly)
                    c.target = std::move(joined);
            }
        }
    } else if (type == QLatin1String("InsertStmt") || type == QLatin1String("UpdateStmt")
               || type == QLatin1String("AlterTableStmt") || type == QLatin1String("IndexStmt")) {
        c.target = scope::rangeVarSource(o.value(QLatin1String("relation")).toObject());
        // ON CONFLICT ... DO UPDATE reads the proposed row as excluded, shaped like the target.
        if (o.contains(QLatin1String("onConflictClause"))) {
            Source excluded = *c.target;
            excluded.alias = QStringLiteral("excluded");
            excluded.columns.clear();
            c.sources.push_back(std::move(excluded));
        }
    } else if (type == QLatin1String("RangeFunction")) {
        Source source = scope::aliasSource(o);
        const QJsonArray functions = o.value(QLatin1String("functions")).toArray();
        if (functions.size() == 1) {
            const QJsonArray items =
                functions.first().toObject().value(QLatin1String("List")).toObject().value(QLatin1String("items")).toArray();
            const QStringList name =
                namesOf(items.first().toObject().value(QLatin1String("FuncCall")).toObject(), "funcname");
            if (!name.isEmpty()) {
                source.name = name.last();
                source.schema = name.size() >= 2 ? name[name.size() - 2] : QString();
            }
        }
        if (source.columns.isEmpty()) {
            for (const QJsonValue &column : o.value(QLatin1String("coldeflist")).toArray())
                source.columns << column.toObject().value(QLatin1String("ColumnDef")).toObject().value(QLatin1String("colname")).toString();
        }
        if (source.columns.isEmpty() && !source.name.isEmpty() && w.snapshot) {
            if (const auto columns = functionColumns(*w.snapshot, source.schema, source.name))
                source.columns = *columns;
        }
        if (source.columns.isEmpty() && !source.alias.isEmpty())
            source.columns = QStringList{source.alias};
        if (!source.alias.isEmpty() && source.alias != marker)
            c.sources.push_back(std::move(source));
    } else if (type == QLatin1String("RangeSubselect")) {
        Source source = scope::aliasSource(o);
        if (source.columns.isEmpty())
            source.columns = selectColumns(scope::unwrap(o.value(QLatin1String("subquery")).toObject(), "SelectStmt"),
                                           *w.snapshot, c.ctes);
        if (!source.alias.isEmpty() && source.alias != marker)
            c.sources.push_back(std::move(source));
    } else if (type == QLatin1String("CommonTableExpr")) {
        Source source;
        source.alias = o.value(QLatin1String("ctename")).toString();
        source.derived = true;
        source.columns = namesOf(o, "aliascolnames");
        if (source.columns.isEmpty())
            source.columns = selectColumns(scope::unwrap(o.value(QLatin1String("ctequery")).toObject(), "SelectStmt"),
                                           *w.snapshot, c.ctes);
        c.ctes.push_back(std::move(source));
    } else if (type == QLatin1String("ColumnDef")) {
        if (o.value(QLatin1String("colname")).toString() == marker)
            c.context = Context::None;
    }
}

void walkCompletionTree(TreeWalker &w, const QJsonValue &value, const QString &key)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            walkCompletionTree(w, element, key);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString k = it.key();
        const QJsonValue v = it.value();
        if (v.isObject() && scope::isNodeTypeKey(k)) {
            w.path.emplace_back(k, key);
            inspectParseNode(w, k, v.toObject());
            walkCompletionTree(w, v, k);
            w.path.pop_back();
        } else if (v.isObject() && (k == QLatin1String("relation") || k == QLatin1String("typeName"))) {
            const QString type = k == QLatin1String("relation") ? QStringLiteral("RangeVar") : QStringLiteral("TypeName");
            w.path.emplace_back(type, key);
            inspectParseNode(w, type, v.toObject());
            walkCompletionTree(w, v, key);
            w.path.pop_back();
        } else {
            if (k == QLatin1String("aliasname") && v.isString() && v.toString() == cursorMarker())
                w.context->context = Context::Statement;
            walkCompletionTree(w, v, k);
        }
    }
}

// The quoted name ends with its own closing quote: "a""b" does, "a"" does not.
bool closesQuotedName(QByteArrayView token)
{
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
    none.replaceFrom = none.replaceTo = cursor;
    return none;
}

// Appends the entries of more whose alias is not among list's aliases yet.
void mergeByAlias(std::vector<Source> &list, const std::vector<Source> &more)
{
    for (const Source &source : more) {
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
    if (!qualifiers.isEmpty())
        return Context::Member;
    int w = -1;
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
            if (k >= 2 && isNameAt(s, k - 1) && isWordAt(s, k - 2, "into")) {
                columnsOnly = true;
                if (!scope.sources.empty())
                    target = scope.sources.front();
                return Context::Expression;
            }
            if (k == w)
                return Context::Expression;
            continue;
        }
        if (depth > 0)
            continue;
        if (isOneOf(s, k, relationKeywords)) {
            if (k == w || (isMarkAt(s, w, ',') && isWordAt(s, k, "from")))
                return Context::Relation;
            return Context::Statement;
        }
        if (isOneOf(s, k, expressionKeywords)) {
            if (k == w)
                return Context::Expression;
            return endsOperand(s, w) ? Context::Statement : Context::Expression;
        }
    }
    return endsOperand(s, w) ? Context::Statement : Context::Expression;
}

void addMemberCandidates(CandidateCollector &collector, const CompletionRequest &r, const QStringList &qualifiers)
{
    const Snapshot &snapshot = *r.snapshot;
    const QString &q = qualifiers.last();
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
    const QString schema = qualifiers.size() >= 2 ? qualifiers[qualifiers.size() - 2] : QString();
    if (const Snapshot::Relation *relation = snapshot.findRelation(schema, q)) {
        Source source;
        source.alias = relation->name;
        source.name = relation->name;
        source.schema = relation->schema;
        addSourceColumns(collector, snapshot, r.ctes, source);
        return;
    }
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
    for (const sql::Token &token : all) {
        const qint64 end = token.start + token.length;
        if (token.start >= c || end < c)
            continue;
        const QByteArrayView bytes(text.constData() + token.start, token.length);
        if (token.kind == TokenKind::Comment || token.kind == TokenKind::String
            || (token.kind == TokenKind::DollarString && !token.inBody)) {
            if (c < end || bytes.startsWith("--"))
                return noCompletion(c);
            if (token.kind == TokenKind::String
                && (bytes.size() < 2 || !bytes.endsWith("'") || bytes.endsWith("\\'")))
                return noCompletion(c);
            if (token.kind == TokenKind::Comment && !bytes.endsWith("*/"))
                return noCompletion(c);
            if (token.kind == TokenKind::DollarString)
                return noCompletion(c);
        }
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
        if (prefixStart + 1 < text.size() && (text[prefixStart] == 'U' || text[prefixStart] == 'u')
            && text[prefixStart + 1] == '&')
            prefixStart += 2;
        if (prefixStart < text.size() && text[prefixStart] == '"')
            prefixStart += 1;
    }
    Completion result;
    result.replaceFrom = replaceFrom;
    result.replaceTo = replaceTo;
    result.prefix = c > prefixStart ? QString::fromUtf8(text.constData() + prefixStart, c - prefixStart) : QString();

    // 3, 4. Significant tokens and the dotted qualifiers before the word.
    const Tokens s = scope::makeTokens(text);
    QStringList qualifiers;
    int k = -1;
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
    const QByteArray variants[] = {marked, marked + closingParens(marked), cut + closingParens(cut)};
    std::optional<TreeContext> tree;
    for (const QByteArray &variant : variants) {
        const std::optional<QJsonObject> parsed = scope::parse(variant);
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
    collector.deferDetails = true;
    collector.prefix = result.prefix;
    switch (result.context) {
    case Context::None:
        break;
    case Context::Statement:
        addKeywords(collector, lowerCase, 0);
        if (!result.prefix.isEmpty())
            addSnippets(collector, lowerCase);
        break;
    case Context::Relation:
        addRelations(collector, snapshot, r.ctes, firstQualifier);
        break;
    case Context::Expression:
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
            addKeywords(collector, lowerCase, -60);
            addSnippets(collector, lowerCase);
        }
        break;
    case Context::Member:
        if (selection) {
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
    request.cursor = std::clamp<qint64>(cursor, 0, text.size());
    request.snapshot = &snapshot;
    return collectCompletions(request);
}

} // namespace tellmora::catalog
