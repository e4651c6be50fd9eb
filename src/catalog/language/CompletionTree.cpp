// Completion: the parse tree of the text with the marker in place of the
// word at the caret: the context the marker stands in, the row sources and
// CTEs around it with their columns, as far as the catalog knows them.

#include "catalog/language/CompletionPrivate.h"

#include "catalog/language/TreeNodes.h"

#include <QJsonArray>

#include <algorithm>

namespace tellmora::catalog::completion {

namespace {

// Reads the array under key as names through scope::stringList; a missing key reads as an empty
// array.
QStringList namesOf(const QJsonObject &object, const char *key)
{
    return scope::stringList(object.value(QLatin1String(key)).toArray());
}

// The first word of "name type", unquoted as the server writes it.
QString leadingName(const QString &text)
{
    // A quoted name runs to its closing quote, with each doubled quote kept as one, so "a""b" int
    // gives a"b; a name with no closing quote takes the rest of the text.
    if (text.startsWith(QLatin1Char('"'))) {
        QString name;
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text[i] == QLatin1Char('"')) {
                // A doubled quote inside the name is an escaped quote, not the end of the name.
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
    // An unquoted name ends at the first space, so id integer gives id; text without a space is
    // returned whole.
    return text.section(QLatin1Char(' '), 0, 0);
}

// The relation whose row type format_type writes as typeText: bare when the
// search path finds it, else qualified.
const Snapshot::Relation *rowTypeRelation(const Snapshot &snapshot, const QString &typeText)
{
    // A bare quoted name matches only if the search-path lookup resolves that name to this very
    // relation, so a relation shadowed by one of the same name in an earlier schema needs the
    // schema-qualified text to match.
    for (const Snapshot::Relation &relation : snapshot.relations) {
        const QString bare = scope::quoted(relation.name);
        if (typeText == bare ? snapshot.findRelation(QString(), relation.name) == &relation
                             : typeText == scope::quoted(relation.schema) + QLatin1Char('.') + bare)
            return &relation;
    }
    // No relation matches: typeText is no row type the catalog knows.
    return nullptr;
}

// The output columns of a SELECT; * and t.* are read from its FROM list as
// far as the catalog knows it.
QStringList selectColumns(const QJsonObject &select, const Snapshot &snapshot, const std::vector<Source> &ctes)
{
    // A set operation such as UNION takes its column names from its left arm, recursing through
    // nested set operations.
    if (select.contains(QLatin1String("larg")))
        return selectColumns(scope::unwrap(select.value(QLatin1String("larg")).toObject(), "SelectStmt"), snapshot,
                             ctes);
    QStringList names;
    // The FROM items' columns are gathered lazily, once, at the first star, and reused for any
    // further star.
    std::optional<std::vector<std::pair<QString, QStringList>>> items;
    const QJsonArray targets = select.value(QLatin1String("targetList")).toArray();
    for (const QJsonValue &element : targets) {
        const QJsonObject target = element.toObject().value(QLatin1String("ResTarget")).toObject();
        // The fields of the target's value when it is a column reference; empty otherwise.
        const QJsonArray fields =
            target.value(QLatin1String("val")).toObject().value(QLatin1String("ColumnRef")).toObject().value(QLatin1String("fields")).toArray();
        // A star target has no output name and ends in A_Star, as in * or t.*.
        const bool star = target.value(QLatin1String("name")).toString().isEmpty() && !fields.isEmpty()
            && fields.last().toObject().contains(QLatin1String("A_Star"));
        if (!star) {
            // The one target is wrapped in a targetList of its own so scope::targetNames yields
            // its names alone, keeping them in order between star expansions.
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
        // An empty qualifier (plain *) takes the columns of every FROM item; otherwise only items
        // whose alias equals its last name, so s.t.* matches alias t.
        const QStringList qualifier = scope::stringList(fields);
        for (const auto &[alias, columns] : *items) {
            if (qualifier.isEmpty() || qualifier.last() == alias)
                names << columns;
        }
    }
    // Names are kept in target order and may repeat.
    return names;
}

// The names of a list of String nodes, or none when another node is among them.
std::optional<QStringList> namesOnly(const QJsonArray &list)
{
    // scope::stringList yields fewer names than entries when an entry is no String node, such as a
    // star or subscript; that mismatch makes the list unusable.
    const QStringList names = scope::stringList(list);
    if (names.size() != list.size())
        return std::nullopt;
    return names;
}

// Reads (ref).a.b, nested parentheses included, into selection; false when
// the innermost expression is no column reference or a subscript comes between.
bool readSelection(const QJsonObject &expression, FieldSelection &selection)
{
    // Base case: the innermost expression is a column reference made only of names.
    if (expression.contains(QLatin1String("ColumnRef"))) {
        const auto ref = namesOnly(
            expression.value(QLatin1String("ColumnRef")).toObject().value(QLatin1String("fields")).toArray());
        if (!ref)
            return false;
        selection.ref = *ref;
        return true;
    }
    // Otherwise it must be an A_Indirection whose argument is read first, so fields append
    // outermost last: ((r).a).b gives ref r and fields a, b.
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
    // Built once; the ALTER TABLE subcommands whose name field holds a column name.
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

// Called for each node before its children are walked, so a parent's target is already set when a
// child is inspected. A node holding the marker sets the context, overwriting what earlier nodes
// set. Other nodes add row sources and CTEs.
void inspectParseNode(TreeWalker &w, const QString &type, const QJsonObject &o)
{
    TreeContext &c = *w.context;
    const QString &marker = cursorMarker();
    // The marker as a relation name asks for relations, within the given schema if any; any other
    // RangeVar is a row source in scope.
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
        // The names before the marker qualify the type.
        const qsizetype at = names.indexOf(marker);
        if (at >= 0) {
            c.context = Context::Type;
            c.qualifiers = names.mid(0, at);
            // A lone pg_catalog qualifier is cleared, so that case is handled like an unqualified
            // type name.
            if (c.qualifiers == QStringList{QStringLiteral("pg_catalog")})
                c.qualifiers.clear();
        }
    } else if (type == QLatin1String("FuncCall")) {
        // Only the last name of a function can be the marker; the names before it qualify it.
        const QStringList names = namesOf(o, "funcname");
        if (!names.isEmpty() && names.last() == marker) {
            c.context = Context::Function;
            c.qualifiers = names.mid(0, names.size() - 1);
        }
    } else if (type == QLatin1String("ColumnRef")) {
        const QStringList fields = namesOf(o, "fields");
        if (!fields.isEmpty() && fields.last() == marker) {
            // A lone marker is a plain expression; with names before it, as in t.marker, it is a
            // member of those qualifiers.
            c.context = fields.size() == 1 ? Context::Expression : Context::Member;
            c.qualifiers = fields.mid(0, fields.size() - 1);
        }
    } else if (type == QLatin1String("ResTarget")) {
        // The path's last entry is this ResTarget with the key it was found under, the one before
        // it its parent: an INSERT column list or an UPDATE SET target names a target column, any
        // other is an output alias.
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
        // plain stays true only while every entry before the marker is a String node.
        bool plain = true;
        for (const QJsonValue &entry : o.value(QLatin1String("indirection")).toArray()) {
            const QJsonObject string = entry.toObject().value(QLatin1String("String")).toObject();
            const QString name = string.value(QLatin1String("sval")).toString();
            if (name != marker) {
                // A non-String entry has no sval and reads as an empty name.
                plain = plain && !string.isEmpty();
                before << name;
                continue;
            }
            c.context = Context::Member;
            // The selection carries the path to the field, so no qualifiers are kept.
            c.qualifiers.clear();
            FieldSelection selection;
            // A subscript before the marker, or an argument that is no column reference, leaves an
            // empty selection whose ref is empty.
            if (plain && readSelection(o.value(QLatin1String("arg")).toObject(), selection))
                selection.fields << before;
            else
                selection = FieldSelection();
            c.selection = std::move(selection);
            // Only the first marker among the entries counts.
            break;
        }
    } else if (type == QLatin1String("AlterTableCmd")) {
        // Only subcommands that name a column; the target was set from the enclosing
        // AlterTableStmt.
        if (o.value(QLatin1String("name")).toString() == marker
            && namesColumn(o.value(QLatin1String("subtype")).toString())) {
            c.context = Context::Expression;
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("RenameStmt")) {
        if (o.value(QLatin1String("subname")).toString() == marker
            && o.value(QLatin1String("renameType")).toString() == QLatin1String("OBJECT_COLUMN")) {
            c.context = Context::Expression;
            // RenameStmt sets no target elsewhere, so the renamed column's relation becomes the
            // target here.
            c.target = scope::rangeVarSource(o.value(QLatin1String("relation")).toObject());
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("IndexElem")) {
        // A column of the indexed table, or of the target of ON CONFLICT (...).
        if (o.value(QLatin1String("name")).toString() == marker) {
            // The target was set by the enclosing IndexStmt or InsertStmt.
            c.context = Context::Expression;
            c.targetColumnsOnly = true;
        }
    } else if (type == QLatin1String("JoinExpr")) {
        if (namesOf(o, "usingClause").contains(marker)) {
            // USING names columns of both sides: those of the right-hand item, the
            // ones in common with the left-hand side first.
            c.context = Context::Expression;
            c.qualifiers.clear();
            // The left-hand item is kept as parsed, to rank the columns it shares with the target.
            c.joinLeft = o.value(QLatin1String("larg")).toObject();
            const QJsonObject right = o.value(QLatin1String("rarg")).toObject();
            // A plain table on the right becomes the target directly.
            if (right.contains(QLatin1String("RangeVar"))) {
                c.target = scope::rangeVarSource(right.value(QLatin1String("RangeVar")).toObject());
                c.targetColumnsOnly = true;
            } else {
                std::vector<std::pair<QString, QStringList>> items;
                fromItemColumns(right, *w.snapshot, c.ctes, items);
                Source joined;
                joined.derived = true;
                for (const auto &[alias, columns] : items) {
                    // The alias is the first non-empty one among the joined items.
                    if (joined.alias.isEmpty())
                        joined.alias = alias;
                    for (const QString &column : columns) {
                        // A column name that appears in several joined items is kept once, at its
                        // first place.
                        if (!joined.columns.contains(column))
                            joined.columns << column;
                    }
                }
                // The target is set only when some column is known; otherwise any earlier target
                // stays.
                c.targetColumnsOnly = !joined.columns.isEmpty();
                if (c.targetColumnsOnly)
                    c.target = std::move(joined);
            }
        }
    } else if (type == QLatin1String("InsertStmt") || type == QLatin1String("UpdateStmt")
               || type == QLatin1String("AlterTableStmt") || type == QLatin1String("IndexStmt")) {
        // The statement's own relation is the target.
        c.target = scope::rangeVarSource(o.value(QLatin1String("relation")).toObject());
        // ON CONFLICT ... DO UPDATE reads the proposed row as excluded, shaped like the target.
        if (o.contains(QLatin1String("onConflictClause"))) {
            // excluded is a copy of the target renamed and with its column list cleared, so none
            // of the target's own column list carries over.
            Source excluded = *c.target;
            excluded.alias = QStringLiteral("excluded");
            excluded.columns.clear();
            c.sources.push_back(std::move(excluded));
        }
    } else if (type == QLatin1String("RangeFunction")) {
        // Columns come, in order of preference, from the alias column list, the column definition
        // list, the catalog's function, and last the alias as one column for a scalar result.
        Source source = scope::aliasSource(o);
        const QJsonArray functions = o.value(QLatin1String("functions")).toArray();
        // Only a single function call gives the source a name; the second-to-last name of its
        // function name is its schema.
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
        // A source without an alias, or aliased by the marker, is not added.
        if (!source.alias.isEmpty() && source.alias != marker)
            c.sources.push_back(std::move(source));
    } else if (type == QLatin1String("RangeSubselect")) {
        // Its columns are the alias column list, or else the subquery's output columns.
        Source source = scope::aliasSource(o);
        if (source.columns.isEmpty())
            source.columns = selectColumns(scope::unwrap(o.value(QLatin1String("subquery")).toObject(), "SelectStmt"),
                                           *w.snapshot, c.ctes);
        if (!source.alias.isEmpty() && source.alias != marker)
            c.sources.push_back(std::move(source));
    } else if (type == QLatin1String("CommonTableExpr")) {
        // A CTE's columns are its column list, or else its query's output columns; it is kept
        // apart from sources so FROM items can resolve names against it.
        Source source;
        source.alias = o.value(QLatin1String("ctename")).toString();
        source.derived = true;
        source.columns = namesOf(o, "aliascolnames");
        if (source.columns.isEmpty())
            source.columns = selectColumns(scope::unwrap(o.value(QLatin1String("ctequery")).toObject(), "SelectStmt"),
                                           *w.snapshot, c.ctes);
        c.ctes.push_back(std::move(source));
    } else if (type == QLatin1String("ColumnDef")) {
        // The marker names a new column being defined, so nothing is proposed.
        if (o.value(QLatin1String("colname")).toString() == marker)
            c.context = Context::None;
    }
}

} // namespace

const QString &cursorMarker()
{
    // Built once; each call returns the same string.
    static const QString marker = QStringLiteral("tellmora_cursor");
    return marker;
}

const std::vector<Snapshot::Column> *compositeFields(const Snapshot &snapshot, const QString &typeText)
{
    // Types without fields are skipped; composite types of the catalog are tried before the row
    // types of relations.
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

// The first function in catalog order with that name in the given schema, or, with no schema, in
// any schema on the search path; overloads past the first are not looked at.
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
    // SETOF is stripped, so SETOF t is read like t.
    if (result.startsWith(QLatin1String("SETOF ")))
        result = result.mid(6).trimmed();
    // The slice drops TABLE( and the closing parenthesis; each top-level item's leading name is a
    // column, so TABLE(id integer) gives id.
    if (result.startsWith(QLatin1String("TABLE(")) && result.endsWith(QLatin1Char(')'))) {
        QStringList columns;
        for (const QStringView column : scope::splitTopLevel(QStringView(result).sliced(6, result.size() - 7)))
            columns << leadingName(column.toString());
        return columns;
    }
    // Else the function's outputs list when it has one.
    if (!function->outputs.isEmpty())
        return function->outputs;
    // Else the columns of the relation whose row type is the result.
    if (const Snapshot::Relation *relation = rowTypeRelation(snapshot, result)) {
        QStringList columns;
        for (const Snapshot::Column &column : relation->columns)
            columns << column.name;
        return columns;
    }
    return std::nullopt;
}

void fromItemColumns(const QJsonObject &item, const Snapshot &snapshot, const std::vector<Source> &ctes,
                     std::vector<std::pair<QString, QStringList>> &out)
{
    // Left side before right, so out follows the join's order.
    if (item.contains(QLatin1String("JoinExpr"))) {
        const QJsonObject join = item.value(QLatin1String("JoinExpr")).toObject();
        fromItemColumns(join.value(QLatin1String("larg")).toObject(), snapshot, ctes, out);
        fromItemColumns(join.value(QLatin1String("rarg")).toObject(), snapshot, ctes, out);
    } else if (item.contains(QLatin1String("RangeVar"))) {
        const Source source = scope::rangeVarSource(item.value(QLatin1String("RangeVar")).toObject());
        QStringList columns;
        const auto cte = std::find_if(ctes.begin(), ctes.end(), [&](const Source &c) { return c.alias == source.name; });
        // An unqualified name matching a CTE takes the CTE's columns ahead of a catalog relation
        // of the same name.
        if (source.schema.isEmpty() && cte != ctes.end()) {
            columns = cte->columns;
        } else if (const Snapshot::Relation *relation = snapshot.findRelation(source.schema, source.name)) {
            for (const Snapshot::Column &column : sourceColumnsOf(*relation, source.columns))
                columns << column.name;
        }
        // The item is listed even when its columns are unknown, so its alias still counts.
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

// Walks in pre-order: a node is inspected before its children, and path holds each node's type
// with the key it was found under while its subtree is walked.
void walkCompletionTree(TreeWalker &w, const QJsonValue &value, const QString &key)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            walkCompletionTree(w, element, key);
        return;
    }
    // Scalars hold no nodes.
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
            // A table alias typed as the marker is a new name, so the context falls back to
            // Statement before the subtree is walked.
            if (k == QLatin1String("aliasname") && v.isString() && v.toString() == cursorMarker())
                w.context->context = Context::Statement;
            walkCompletionTree(w, v, k);
        }
    }
}

} // namespace tellmora::catalog::completion
