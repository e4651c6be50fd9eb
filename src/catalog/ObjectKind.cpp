/*
 * Maps object kinds to display names and pg_class relkind letters to kinds, and decides which
 * kinds get a detail page. kindName and hasDetails share one name table and the same bounds check
 * on the enum's integer value.
 */
#include "catalog/ObjectKind.h"

#include <array>

namespace tellmora::catalog {

namespace {

// Indexed by the ObjectKind number, so this order must follow the enum exactly; both range checks
// use its size of 23.
constexpr std::array<const char *, 23> kindNames = {
    "database",  "schema",     "table",       "partitioned table", "view",
    "materialized view", "foreign table", "sequence", "function", "procedure",
    "aggregate", "type",       "domain",      "column",            "constraint",
    "index",     "trigger",    "policy",      "extension",         "publication",
    "event trigger", "role",   "tablespace",
};

} // namespace

QString kindName(ObjectKind kind)
{
    const auto index = static_cast<qint32>(kind);
    if (index < 0 || index >= static_cast<qint32>(kindNames.size()))
        return {};
    return QString::fromLatin1(kindNames[static_cast<size_t>(index)]);
}

ObjectKind relationKind(char relkind)
{
    switch (relkind) {
    case 'S': return ObjectKind::Sequence;
    case 'f': return ObjectKind::ForeignTable;
    case 'i': return ObjectKind::Index;
    case 'm': return ObjectKind::MaterializedView;
    case 'p': return ObjectKind::PartitionedTable;
    case 'v': return ObjectKind::View;
    // Plain tables ('r') land here, along with any letter not listed above.
    default: return ObjectKind::Table;
    }
}

bool hasDetails(ObjectKind kind)
{
    const auto index = static_cast<qint32>(kind);
    if (index < 0 || index >= static_cast<qint32>(kindNames.size()))
        return false;
    return kind != ObjectKind::Column;
}

} // namespace tellmora::catalog
