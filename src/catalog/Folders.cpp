/*
 * Describes each folder of the catalog browser tree by a title, a catalog query with five columns
 * and the kind of object its rows stand for, all held in one table indexed by the Folder value.
 * foldersOf says which folders hang under a row of a given kind, folderQuery fills the chosen
 * folder's query with that row's oid, and parseFolder turns the answer back into items. The title,
 * query and parse lookups all go through info, so a Folder value outside the table yields a null
 * title, an empty query or items with the default kind, never a read past the table.
 */
#include "catalog/Folders.h"

#include "pg/Result.h"

#include <array>

namespace tellmora::catalog {

namespace {

// One row of folderTable. Every query selects, in this order, an identifier, a name, a detail, a
// relkind text and a system flag, and parseFolder reads them by that position.
struct FolderInfo
{
    const char *title;
    // Queries for objects inside a parent carry "%1" where the parent's oid goes. The first seven
    // entries (Databases through Event Triggers) have none, so the parent oid passed for them
    // changes nothing.
    const char *sql;
    // The kind every row gets, except in Tables and Partitions, where parseFolder takes it from
    // the relkind column instead.
    ObjectKind kind;
};

// Indexed by the Folder value.
const std::array<FolderInfo, 23> folderTable = {{
    {"Databases",
     "SELECT d.oid, d.datname, NULL, NULL, false FROM pg_database d WHERE d.datallowconn AND "
     "NOT d.datistemplate ORDER BY 2",
     ObjectKind::Database},
    {"Roles",
     "SELECT r.oid, r.rolname, concat_ws(', ', CASE WHEN r.rolsuper THEN 'superuser' END, CASE "
     "WHEN r.rolcanlogin THEN 'login' END), NULL, r.rolname ~ '^pg_' FROM pg_roles r ORDER BY 5, "
     "2",
     ObjectKind::Role},
    {"Tablespaces",
     "SELECT t.oid, t.spcname, pg_tablespace_location(t.oid), NULL, t.spcname ~ '^pg_' FROM "
     "pg_tablespace t ORDER BY 2",
     ObjectKind::Tablespace},
    {"Schemas",
     "SELECT n.oid, n.nspname, NULL, NULL, n.nspname IN ('pg_catalog', 'information_schema') "
     "FROM pg_namespace n WHERE n.nspname !~ '^pg_(toast|temp_|toast_temp_)' ORDER BY 5, 2",
     ObjectKind::Schema},
    {"Extensions",
     "SELECT e.oid, e.extname, e.extversion, NULL, false FROM pg_extension e ORDER BY 2",
     ObjectKind::Extension},
    {"Publications",
     "SELECT p.oid, p.pubname, NULL, NULL, false FROM pg_publication p ORDER BY 2",
     ObjectKind::Publication},
    {"Event Triggers",
     "SELECT e.oid, e.evtname, e.evtevent, NULL, false FROM pg_event_trigger e ORDER BY 2",
     ObjectKind::EventTrigger},
    {"Tables",
     "SELECT c.oid, c.relname, NULL, c.relkind::text, false FROM pg_class c WHERE c.relnamespace "
     "= %1 AND c.relkind IN ('r', 'p') AND NOT c.relispartition ORDER BY 2",
     ObjectKind::Table},
    {"Views",
     "SELECT c.oid, c.relname, NULL, NULL, false FROM pg_class c WHERE c.relnamespace = %1 AND "
     "c.relkind = 'v' ORDER BY 2",
     ObjectKind::View},
    {"Materialized Views",
     "SELECT c.oid, c.relname, NULL, NULL, false FROM pg_class c WHERE c.relnamespace = %1 AND "
     "c.relkind = 'm' ORDER BY 2",
     ObjectKind::MaterializedView},
    {"Foreign Tables",
     "SELECT c.oid, c.relname, NULL, NULL, false FROM pg_class c WHERE c.relnamespace = %1 AND "
     "c.relkind = 'f' AND NOT c.relispartition ORDER BY 2",
     ObjectKind::ForeignTable},
    {"Sequences",
     "SELECT c.oid, c.relname, NULL, NULL, false FROM pg_class c WHERE c.relnamespace = %1 AND "
     "c.relkind = 'S' ORDER BY 2",
     ObjectKind::Sequence},
    {"Functions",
     "SELECT p.oid, p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', "
     "pg_get_function_result(p.oid), NULL, false FROM pg_proc p WHERE p.pronamespace = %1 AND "
     "p.prokind IN ('f', 'w') AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.classid = "
     "'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'i') ORDER BY 2",
     ObjectKind::Function},
    {"Procedures",
     "SELECT p.oid, p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', NULL, "
     "NULL, false FROM pg_proc p WHERE p.pronamespace = %1 AND p.prokind = 'p' ORDER BY 2",
     ObjectKind::Procedure},
    {"Aggregates",
     "SELECT p.oid, p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', "
     "pg_get_function_result(p.oid), NULL, false FROM pg_proc p WHERE p.pronamespace = %1 AND "
     "p.prokind = 'a' ORDER BY 2",
     ObjectKind::Aggregate},
    {"Types",
     "SELECT t.oid, t.typname, CASE t.typtype WHEN 'b' THEN 'base' WHEN 'c' THEN 'composite' WHEN "
     "'e' THEN 'enum' WHEN 'r' THEN 'range' WHEN 'p' THEN 'pseudo' END, NULL, false FROM pg_type "
     "t WHERE t.typnamespace = %1 AND t.typtype IN ('b', 'c', 'e', 'r', 'p') AND (t.typrelid = 0 "
     "OR (SELECT c.relkind FROM pg_class c WHERE c.oid = t.typrelid) = 'c') AND NOT EXISTS "
     "(SELECT FROM pg_type e WHERE e.oid = t.typelem AND e.typarray = t.oid) ORDER BY 2",
     ObjectKind::Type},
    {"Domains",
     "SELECT t.oid, t.typname, format_type(t.typbasetype, t.typtypmod), NULL, false FROM pg_type "
     "t WHERE t.typnamespace = %1 AND t.typtype = 'd' ORDER BY 2",
     ObjectKind::Domain},
    {"Columns",
     "SELECT a.attnum, a.attname, format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull "
     "THEN ' not null' ELSE '' END, NULL, false FROM pg_attribute a WHERE a.attrelid = %1 AND "
     "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
     ObjectKind::Column},
    {"Constraints",
     "SELECT c.oid, c.conname, CASE c.contype WHEN 'p' THEN 'primary key' WHEN 'u' THEN 'unique' "
     "WHEN 'f' THEN 'foreign key' WHEN 'c' THEN 'check' WHEN 'x' THEN 'exclusion' WHEN 't' THEN "
     "'trigger' END, NULL, false FROM pg_constraint c WHERE c.conrelid = %1 AND c.contype <> 'n' "
     // Not the keys the server adds per partition of a referenced partitioned table.
     "AND NOT (c.contype = 'f' AND c.conparentid <> 0 AND EXISTS (SELECT FROM pg_constraint p "
     "WHERE p.oid = c.conparentid AND p.conrelid = c.conrelid)) "
     "ORDER BY 2",
     ObjectKind::Constraint},
    {"Indexes",
     "SELECT i.indexrelid, c.relname, CASE WHEN i.indisprimary THEN 'primary key' WHEN "
     "i.indisunique THEN 'unique' END, NULL, false FROM pg_index i JOIN pg_class c ON c.oid = "
     "i.indexrelid WHERE i.indrelid = %1 ORDER BY 2",
     ObjectKind::Index},
    {"Triggers",
     "SELECT t.oid, t.tgname, NULL, NULL, false FROM pg_trigger t WHERE t.tgrelid = %1 AND NOT "
     "t.tgisinternal ORDER BY 2",
     ObjectKind::Trigger},
    {"Policies",
     "SELECT p.oid, p.polname, CASE p.polcmd WHEN '*' THEN 'all' WHEN 'r' THEN 'select' WHEN 'a' "
     "THEN 'insert' WHEN 'w' THEN 'update' WHEN 'd' THEN 'delete' END, NULL, false FROM "
     "pg_policy p WHERE p.polrelid = %1 ORDER BY 2",
     ObjectKind::Policy},
    {"Partitions",
     "SELECT c.oid, c.relname, pg_get_expr(c.relpartbound, c.oid), c.relkind::text, false FROM "
     "pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = %1 ORDER BY 2",
     ObjectKind::Table},
}};

// Maps a Folder to its table row by its integer value, which holds only while the enum's numbers
// follow the table's order. A value cast from 23 or -1 gets nullptr.
const FolderInfo *info(Folder folder)
{
    const auto index = static_cast<int>(folder);
    if (index < 0 || index >= static_cast<int>(folderTable.size()))
        return nullptr;
    return &folderTable[static_cast<size_t>(index)];
}

} // namespace

// Container kinds list their folders in display order. A PartitionedTable gets the Table folders
// plus Partitions, and every other kind is a leaf with none.
std::vector<Folder> foldersOf(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Database:
        return {Folder::Schemas, Folder::Extensions, Folder::Publications, Folder::EventTriggers};
    case ObjectKind::Schema:
        return {Folder::Tables,     Folder::Views,      Folder::MaterializedViews,
                Folder::ForeignTables, Folder::Sequences, Folder::Functions,
                Folder::Procedures, Folder::Aggregates, Folder::Types,
                Folder::Domains};
    case ObjectKind::Table:
        return {Folder::Columns, Folder::Constraints, Folder::Indexes, Folder::Triggers,
                Folder::Policies};
    case ObjectKind::PartitionedTable:
        return {Folder::Columns,  Folder::Constraints, Folder::Indexes,
                Folder::Triggers, Folder::Policies,    Folder::Partitions};
    case ObjectKind::View:
        return {Folder::Columns, Folder::Triggers};
    case ObjectKind::MaterializedView:
        return {Folder::Columns, Folder::Indexes};
    case ObjectKind::ForeignTable:
        return {Folder::Columns, Folder::Constraints, Folder::Triggers};
    case ObjectKind::Sequence:
    case ObjectKind::Function:
    case ObjectKind::Procedure:
    case ObjectKind::Aggregate:
    case ObjectKind::Type:
    case ObjectKind::Domain:
    case ObjectKind::Column:
    case ObjectKind::Constraint:
    case ObjectKind::Index:
    case ObjectKind::Trigger:
    case ObjectKind::Policy:
    case ObjectKind::Extension:
    case ObjectKind::Publication:
    case ObjectKind::EventTrigger:
    case ObjectKind::Role:
    case ObjectKind::Tablespace:
        return {};
    }
    // Reached only for a value cast from an integer that names no kind.
    return {}; // a value outside the kinds
}

// The title is the Latin-1 text from the table, unchanged; an out-of-range folder gives a null
// QString.
QString folderTitle(Folder folder)
{
    const FolderInfo *folderInfo = info(folder);
    return folderInfo ? QString::fromLatin1(folderInfo->title) : QString();
}

QByteArray folderQuery(Folder folder, quint32 parentOid)
{
    const FolderInfo *folderInfo = info(folder);
    if (!folderInfo)
        return {};
    // Only a decimal number ever goes into the text.
    QByteArray sql(folderInfo->sql);
    // replace changes every occurrence in place and returns the array. For example, parentOid
    // 16384 on the Views query gives "WHERE c.relnamespace = 16384 AND ...". The number is an
    // unsigned value written in base 10, so only digits are spliced in.
    return sql.replace("%1", QByteArray::number(parentOid, 10));
}

std::vector<FolderItem> parseFolder(Folder folder, const pg::Result &result)
{
    std::vector<FolderItem> items;
    // A result with fewer than five columns gives no items, rather than reading columns that are
    // not there.
    if (result.columnCount() < 5)
        return items;

    const FolderInfo *folderInfo = info(folder);
    // Tables lists relkinds r and p, and Partitions lists any child relation, so these two folders
    // send relkind in column 3 and their kind comes from it.
    const bool kindFromRelkind = folder == Folder::Tables || folder == Folder::Partitions;
    const int rows = result.rowCount();
    items.reserve(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        FolderItem item;
        bool ok = false;
        // Column 0 is parsed as decimal, and a row whose first column does not parse gets oid 0.
        // For Columns this holds the attribute number, and for Indexes the index relation's oid.
        const uint oid = result.value(row, 0).toUInt(&ok, 10);
        item.oid = ok ? oid : 0;
        item.name = QString::fromUtf8(result.value(row, 1));
        item.detail = QString::fromUtf8(result.value(row, 2));
        if (kindFromRelkind) {
            const QByteArray relkind = result.value(row, 3);
            // A partition that is a foreign table arrives in Partitions with relkind "f" and
            // becomes ForeignTable. A "p" becomes PartitionedTable, so it later gets its own
            // Partitions folder. Anything else, such as "r", is a plain Table.
            if (relkind == "p")
                item.kind = ObjectKind::PartitionedTable;
            else if (relkind == "f")
                item.kind = ObjectKind::ForeignTable;
            else
                item.kind = ObjectKind::Table;
        } else if (folderInfo) {
            // With no table row, the kind stays at FolderItem's default, Table.
            item.kind = folderInfo->kind;
        }
        // PostgreSQL sends a true boolean as "t" in text form, so only that marks a system object.
        // For example, a role whose name begins with pg_ is marked system. Queries whose fifth
        // column is the literal false never set it.
        item.system = result.value(row, 4) == "t";
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace tellmora::catalog
