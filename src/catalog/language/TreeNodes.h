#pragma once

#include "catalog/language/Scope.h"

#include <QJsonArray>
#include <QJsonObject>

// Reading libpg_query's JSON parse tree, shared by the facts walk and completion.
namespace tellmora::catalog::scope {

// A member key that names a node type: it starts with an upper-case letter.
inline bool isNodeTypeKey(const QString &key)
{
    if (key.isEmpty())
        return false;
    const QChar first = key.front();
    if (first.unicode() < 128)
        return first >= QLatin1Char('A') && first <= QLatin1Char('Z');
    return first.category() == QChar::Letter_Uppercase;
}

// A derived source named by the node's "alias" object, with its column aliases.
inline Source aliasSource(const QJsonObject &node)
{
    const QJsonObject alias = node.value(QLatin1String("alias")).toObject();
    Source source;
    source.alias = alias.value(QLatin1String("aliasname")).toString();
    source.derived = true;
    source.columns = stringList(alias.value(QLatin1String("colnames")).toArray());
    return source;
}

} // namespace tellmora::catalog::scope
