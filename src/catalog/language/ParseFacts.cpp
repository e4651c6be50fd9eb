#include "catalog/language/ParseFacts.h"

#include "catalog/language/TreeNodes.h"

#include <QJsonArray>

namespace tellmora::catalog {

namespace {

qint64 locationOf(const QJsonObject &node)
{
    const QJsonValue location = node.value(QLatin1String("location"));
    return location.isUndefined() ? -1 : qint64(location.toDouble());
}

// Fields declared with one fixed node type carry no wrapping key.
QString fixedFieldType(const QString &key)
{
    if (key == QLatin1String("rel") || key == QLatin1String("view") || key == QLatin1String("relation")
        || key == QLatin1String("sequence"))
        return QStringLiteral("RangeVar");
    if (key == QLatin1String("into") || key == QLatin1String("intoClause"))
        return QStringLiteral("IntoClause");
    return {};
}

bool isDefinition(const std::vector<PathEntry> &path)
{
    const QString &key = path.back().key;
    if (key == QLatin1String("sequence") || key == QLatin1String("view") || key == QLatin1String("rel"))
        return true;
    if (key != QLatin1String("relation") || path.size() < 2)
        return false;
    // A foreign table's create statement sits unwrapped under "base".
    const QString &below = path[path.size() - 2].nodeType;
    return below == QLatin1String("CreateStmt") || below == QLatin1String("CreateForeignTableStmt");
}

bool opensScope(const QString &nodeType)
{
    return nodeType == QLatin1String("SelectStmt") || nodeType == QLatin1String("InsertStmt")
        || nodeType == QLatin1String("UpdateStmt") || nodeType == QLatin1String("DeleteStmt")
        || nodeType == QLatin1String("MergeStmt");
}

// The query level the node at the top of path stands in; opens a new one for a query node.
int enterScope(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType)
{
    const size_t depth = path.size() - 1;
    while (!facts.openScopes.empty() && facts.openScopes.back().depth >= depth)
        facts.openScopes.pop_back();
    const int outer = facts.openScopes.empty() ? -1 : facts.openScopes.back().scope;
    if (!opensScope(nodeType))
        return outer;
    const int scope = int(facts.scopeParents.size());
    facts.scopeParents.push_back(outer);
    facts.openScopes.push_back({scope, depth});
    return scope;
}

void addSource(ParseFacts &facts, scope::Source source, int scope)
{
    facts.sources.push_back(std::move(source));
    facts.sourceScopes.push_back(scope);
}

} // namespace

void visitNode(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType,
               const QJsonObject &node)
{
    const int scope = enterScope(facts, path, nodeType);
    if (nodeType == QLatin1String("DefElem")) {
        if (node.value(QLatin1String("defname")).toString() == QLatin1String("language")) {
            facts.language = node.value(QLatin1String("arg"))
                                 .toObject()
                                 .value(QLatin1String("String"))
                                 .toObject()
                                 .value(QLatin1String("sval"))
                                 .toString();
        }
    } else if (nodeType == QLatin1String("RangeVar")) {
        // FOR UPDATE OF x names an item of the FROM list (often an alias), not a relation.
        if (path.size() >= 2 && path[path.size() - 2].nodeType == QLatin1String("LockingClause"))
            return;
        RelationMention mention;
        mention.schema = node.value(QLatin1String("schemaname")).toString();
        mention.name = node.value(QLatin1String("relname")).toString();
        mention.location = locationOf(node);
        mention.definition = isDefinition(path);
        if (!mention.definition)
            addSource(facts, scope::rangeVarSource(node), scope);
        facts.relations.push_back(std::move(mention));
    } else if (nodeType == QLatin1String("FuncCall")) {
        facts.calls.push_back(
            {scope::stringList(node.value(QLatin1String("funcname")).toArray()), locationOf(node)});
    } else if (nodeType == QLatin1String("ColumnRef")) {
        const QJsonArray fields = node.value(QLatin1String("fields")).toArray();
        ColumnMention mention;
        mention.fields = scope::stringList(fields);
        mention.star = !fields.isEmpty() && fields.last().toObject().contains(QLatin1String("A_Star"));
        mention.location = locationOf(node);
        mention.scope = scope;
        facts.columns.push_back(std::move(mention));
    } else if (nodeType == QLatin1String("CommonTableExpr")) {
        scope::Source source;
        source.alias = node.value(QLatin1String("ctename")).toString();
        source.derived = true;
        source.columns = scope::stringList(node.value(QLatin1String("aliascolnames")).toArray());
        if (source.columns.isEmpty()) {
            source.columns = scope::targetNames(
                scope::unwrap(node.value(QLatin1String("ctequery")).toObject(), "SelectStmt"));
        }
        facts.ctes.push_back(std::move(source));
    } else if (nodeType == QLatin1String("RangeSubselect") || nodeType == QLatin1String("RangeFunction")) {
        scope::Source source = scope::aliasSource(node);
        if (source.columns.isEmpty()) {
            if (nodeType == QLatin1String("RangeSubselect")) {
                source.columns = scope::targetNames(
                    scope::unwrap(node.value(QLatin1String("subquery")).toObject(), "SelectStmt"));
            } else if (!source.alias.isEmpty()) {
                source.columns = QStringList{source.alias};
            }
        }
        if (!source.alias.isEmpty())
            addSource(facts, std::move(source), scope);
    } else if (nodeType == QLatin1String("InsertStmt")) {
        // ON CONFLICT ... DO UPDATE reads the proposed row as excluded, shaped like the target.
        if (node.contains(QLatin1String("onConflictClause"))) {
            scope::Source excluded = scope::rangeVarSource(node.value(QLatin1String("relation")).toObject());
            excluded.alias = QStringLiteral("excluded");
            excluded.columns.clear();
            excluded.location = -1;
            addSource(facts, std::move(excluded), scope);
        }
    }
}

void walkParseTree(ParseFacts &facts, std::vector<PathEntry> &path, const QJsonValue &value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            walkParseTree(facts, path, element);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue member = it.value();
        QString nodeType;
        if (member.isObject())
            nodeType = scope::isNodeTypeKey(key) ? key : fixedFieldType(key);
        if (nodeType.isEmpty()) {
            walkParseTree(facts, path, member);
            continue;
        }
        path.push_back({nodeType, key});
        visitNode(facts, path, nodeType, member.toObject());
        walkParseTree(facts, path, member);
        path.pop_back();
    }
}

} // namespace tellmora::catalog
