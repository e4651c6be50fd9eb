#pragma once

#include "catalog/ObjectKind.h"

#include <QByteArray>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace tellmora::pg {
class Result;
}

// Entity-relationship diagram data: what the catalog queries deliver, the box
// metrics shared by layouts and view, and the records a layout hands on.
// Coordinates are scene coordinates: x to the right, y downwards.
namespace tellmora::catalog {

enum class ErdScope : int {
    Table = 0,    // one table with every table it references and that references it
    Schema = 1,   // the tables of one schema and every table they reference
    Database = 2, // every table outside the system schemas
};

// One primary-key or foreign-key column of a table.
struct ErdColumn
{
    QString name;
    QString type; // format_type with its modifier
    bool primaryKey = false;
    bool foreignKey = false;
    bool notNull = false;
};

struct ErdNode
{
    quint32 oid = 0;
    QString schema;
    QString name;
    std::vector<ErdColumn> columns; // key columns only, in column-number order
    int omittedColumns = 0;         // the table's other columns, not listed
};

// One foreign key, from the referencing to the referenced table.
struct ErdEdge
{
    QString name;
    quint32 fromOid = 0;
    quint32 toOid = 0;
    QStringList fromColumns;
    QStringList toColumns;
    bool mandatory = false; // every referencing column is a listed NOT NULL column
};

// Where each oid's first node stands in a node list: made on the first
// look-up and again whenever the list has moved or changed its length. A
// copy starts empty. Look-ups from several threads are safe.
class ErdNodeIndex
{
public:
    ErdNodeIndex() = default;
    // Never throwing, so that a graph moves rather than copies where a move
    // must not throw (a future handing its result over).
    ErdNodeIndex(const ErdNodeIndex &) noexcept {}
    ErdNodeIndex &operator=(const ErdNodeIndex &) noexcept { return *this; }

    const ErdNode *find(const std::vector<ErdNode> &nodes, quint32 oid) const;

private:
    mutable std::mutex m_lock;
    mutable std::unordered_map<quint32, size_t> m_positions;
    mutable const ErdNode *m_indexed = nullptr;
    mutable size_t m_count = 0;
};

struct ErdGraph
{
    quint32 focus = 0; // 0: no focus table
    std::vector<ErdNode> nodes;
    std::vector<ErdEdge> edges;
    ErdNodeIndex nodeIndex;

    // The first node with that oid, or null; constant time.
    const ErdNode *node(quint32 oid) const;
};

// "schema.name"; the dot stays when the schema is empty.
QString qualifiedName(const ErdNode &node);

struct ErdMetrics
{
    double headerHeight = 26;
    double rowHeight = 18;
    double padding = 8;
    double minWidth = 140;
    double maxWidth = 280;
    double charWidth = 7;
    double columnGap = 40;
    double layerGap = 90;
    int maxColumns = 0; // most column rows in a box; 0 or less: all

    // The box size of a table; layouts and the drawn box both use it.
    QSizeF sizeOf(const ErdNode &node) const;
    // How many of the node's columns its box shows.
    int shownColumns(const ErdNode &node) const;
};

struct ErdPlacement
{
    quint32 oid = 0;
    QRectF rect;
};

// Bend points of one foreign-key line, from the referencing towards the referenced box.
struct ErdRoute
{
    quint32 from = 0;
    quint32 to = 0;
    std::vector<QPointF> points;
};

// A schema frame of the clustered layout.
struct ErdCluster
{
    QString title;
    QRectF rect;
};

struct ErdLayout
{
    std::vector<ErdPlacement> placements;
    std::vector<ErdRoute> routes;
    std::vector<ErdCluster> clusters;
    QRectF bounds;

    const ErdPlacement *placement(quint32 oid) const;
    // The points of the first route for exactly (from, to); empty when none.
    std::vector<QPointF> route(quint32 from, quint32 to) const;
};

// Database, schema, table, partitioned table and foreign table have a diagram.
bool hasDiagram(ObjectKind kind);

// Element 0: the tables query; element 1: the foreign-key query. oid is the
// table's for Table, the schema's for Schema, unused for Database.
std::vector<QByteArray> erdQueries(ErdScope scope, quint32 oid);

// The graph of the two queries' results (the second is optional).
ErdGraph parseErd(quint32 focus, const std::vector<pg::Result> &results);
// The same in two steps, the first while the keys are still on their way:
// the tables query's nodes, then the foreign-key query's edges between them.
ErdGraph parseErdTables(quint32 focus, const pg::Result &tables);
void addErdKeys(ErdGraph &graph, const pg::Result &keys);

// Names from the catalog may hold characters that no XML, DOT or Mermaid text
// can carry (control characters, lone surrogates, non-characters): each becomes
// U+FFFD so that every written diagram stays well-formed.
QString printableText(const QString &text);

} // namespace tellmora::catalog
