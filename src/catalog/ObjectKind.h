#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace tellmora::catalog {

// Kinds of database objects. The numbers are fixed: they travel in signals,
// QVariant values and QDataStream (as a 32-bit integer).
enum class ObjectKind : qint32 {
    Database = 0,
    Schema = 1,
    Table = 2,
    PartitionedTable = 3,
    View = 4,
    MaterializedView = 5,
    ForeignTable = 6,
    Sequence = 7,
    Function = 8,
    Procedure = 9,
    Aggregate = 10,
    Type = 11,
    Domain = 12,
    Column = 13,
    Constraint = 14,
    Index = 15,
    Trigger = 16,
    Policy = 17,
    Extension = 18,
    Publication = 19,
    EventTrigger = 20,
    Role = 21,
    Tablespace = 22,
};

// Lower-case display name ("partitioned table"); a null string outside the 23 kinds.
QString kindName(ObjectKind kind);

// Kind of a pg_class.relkind letter; letters without a kind of their own are tables.
ObjectKind relationKind(char relkind);

// Whether an object of that kind has a page of its own with details (every kind
// but Column); false outside the 23 kinds.
bool hasDetails(ObjectKind kind);

} // namespace tellmora::catalog

Q_DECLARE_METATYPE(tellmora::catalog::ObjectKind)
