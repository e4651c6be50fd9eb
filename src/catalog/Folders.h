#pragma once

#include "catalog/ObjectKind.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace tellmora::pg {
class Result;
}

namespace tellmora::catalog {

// The folders of the browser tree, in their fixed order.
enum class Folder : int {
    Databases = 0,
    Roles = 1,
    Tablespaces = 2,
    Schemas = 3,
    Extensions = 4,
    Publications = 5,
    EventTriggers = 6,
    Tables = 7,
    Views = 8,
    MaterializedViews = 9,
    ForeignTables = 10,
    Sequences = 11,
    Functions = 12,
    Procedures = 13,
    Aggregates = 14,
    Types = 15,
    Domains = 16,
    Columns = 17,
    Constraints = 18,
    Indexes = 19,
    Triggers = 20,
    Policies = 21,
    Partitions = 22,
};

// One object listed by a folder query (one result row).
struct FolderItem
{
    ObjectKind kind = ObjectKind::Table;
    quint32 oid = 0;     // for Columns the attribute number, for Indexes the index's relation oid
    QString name;
    QString detail;      // empty when the column is NULL
    bool system = false;
};

// Folders shown under a tree row of that kind, in display order; empty for leaves.
std::vector<Folder> foldersOf(ObjectKind kind);

// The folder's title; a null string outside the 23 folders.
QString folderTitle(Folder folder);

// The folder's catalog query with "%1" replaced by the parent oid; empty outside the 23 folders.
QByteArray folderQuery(Folder folder, quint32 parentOid);

// Items of a folder query's five-column answer, in row order.
std::vector<FolderItem> parseFolder(Folder folder, const pg::Result &result);

} // namespace tellmora::catalog
