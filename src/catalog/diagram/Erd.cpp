/*
 * Builds the two catalog queries for an entity-relationship diagram, turns their results into an
 * ErdGraph and supplies the lookups and box sizes that layouts and writers use. erdQueries yields
 * the tables query and the foreign-key query. parseErdTables must run on the first result before
 * addErdKeys runs on the second, because a key is kept only when both of its tables are already
 * nodes. ErdNodeIndex lets ErdGraph::node find a node by oid and rebuilds itself whenever the node
 * list has moved or changed its length. printableText replaces characters that the written diagram
 * formats cannot carry.
 */
#include "catalog/diagram/Erd.h"

#include "pg/Result.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace tellmora::catalog {

namespace {

// Leaves out pg_catalog, information_schema and every schema whose name starts with pg_. The
// Database scope uses it for both the tables and the keys.
const char systemSchemaFilter[] =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_'";

// Only the foreign keys the user declared (conparentid = 0) count: the server
// copies each key onto the partitions of the referencing table and once per
// partition of a referenced partitioned table.
const char tablesTail[] =
    "tables AS ("
    "  SELECT cl.oid, n.nspname, cl.relname FROM involved i "
    "  JOIN pg_class cl ON cl.oid = i.oid "
    "  JOIN pg_namespace n ON n.oid = cl.relnamespace), "
    "cols AS ("
    "  SELECT t.oid AS reloid, a.attnum, a.attname, "
    "    format_type(a.atttypid, a.atttypmod) AS coltype, a.attnotnull, "
    "    EXISTS (SELECT 1 FROM pg_constraint pc WHERE pc.conrelid = t.oid "
    "      AND pc.contype = 'p' AND a.attnum = ANY (pc.conkey)) AS primary_key, "
    "    EXISTS (SELECT 1 FROM pg_constraint fc WHERE fc.conrelid = t.oid "
    "      AND fc.contype = 'f' AND fc.conparentid = 0 AND a.attnum = ANY (fc.conkey)) AS foreign_key "
    "  FROM tables t "
    "  JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped), "
    // Counted once per table in one pass: a count per table rescanning cols
    // grew with the square of the tables.
    "others AS ("
    "  SELECT reloid, count(*) AS others FROM cols "
    "  WHERE NOT (primary_key OR foreign_key) GROUP BY reloid) "
    "SELECT t.oid, t.nspname, t.relname, c.attname, c.coltype, "
    "  coalesce(c.primary_key, false), coalesce(c.foreign_key, false), "
    "  coalesce(c.attnotnull, false), coalesce(o.others, 0) AS others "
    "FROM tables t LEFT JOIN cols c ON c.reloid = t.oid AND (c.primary_key OR c.foreign_key) "
    "LEFT JOIN others o ON o.reloid = t.oid "
    "ORDER BY t.nspname, t.relname, c.attnum";

// Result columns: 0 key name, 1 referencing table, 2 referenced table, 3 and 4 the column names of
// each side, joined by commas in key order (WITH ORDINALITY keeps conkey's order). The text ends
// with an open parenthesis that erdQueries closes after the scope's condition, so an OR in the
// condition stays bound inside it.
const char keysHead[] =
    "SELECT c.conname, c.conrelid, c.confrelid, "
    "  (SELECT string_agg(a.attname, ',' ORDER BY k.ord) "
    "   FROM unnest(c.conkey) WITH ORDINALITY k(attnum, ord) "
    "   JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum), "
    "  (SELECT string_agg(a.attname, ',' ORDER BY k.ord) "
    "   FROM unnest(c.confkey) WITH ORDINALITY k(attnum, ord) "
    "   JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum = k.attnum) "
    "FROM pg_constraint c WHERE c.contype = 'f' AND c.conparentid = 0 AND (";

// A NULL cell gives an empty QString rather than the bytes of the cell.
QString cellText(const pg::Result &result, int row, int column)
{
    if (result.isNull(row, column))
        return {};
    return QString::fromUtf8(result.valueView(row, column));
}

// Text that does not parse as an unsigned number gives 0, which matches no table and equals the
// "no focus" value.
quint32 cellOid(const pg::Result &result, int row, int column)
{
    bool ok = false;
    const uint value = result.valueView(row, column).toUInt(&ok);
    return ok ? value : 0;
}

// The server writes a boolean as "t" or "f" in text form, so any other text, NULL included, reads
// as false.
bool cellFlag(const pg::Result &result, int row, int column)
{
    return result.valueView(row, column) == "t";
}

// The focus table first, then by qualified name regardless of case, then by
// oid. The names are made once: made in every comparison they cost more than
// the sort itself at tens of thousands of tables.
void sortNodes(std::vector<ErdNode> &nodes, quint32 focus)
{
    // at is the node's index before sorting, so the nodes can be moved into place once the keys
    // are ordered.
    struct Key
    {
        bool focus;
        QString name;
        quint32 oid;
        size_t at;
    };
    std::vector<Key> keys;
    keys.reserve(nodes.size());
    // A focus of 0 marks no node, even one whose oid failed to parse to 0.
    for (size_t i = 0; i < nodes.size(); ++i)
        keys.push_back({focus != 0 && nodes[i].oid == focus, qualifiedName(nodes[i]), nodes[i].oid, i});
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        // true sorts first, so the focus table leads the list.
        if (a.focus != b.focus)
            return a.focus;
        const int byName = a.name.compare(b.name, Qt::CaseInsensitive);
        if (byName != 0)
            return byName < 0;
        return a.oid < b.oid;
    });
    // Moving the nodes into a new vector changes nodes.data(), so the next ErdNodeIndex lookup
    // rebuilds its positions.
    std::vector<ErdNode> sorted;
    sorted.reserve(nodes.size());
    for (const Key &k : keys)
        sorted.push_back(std::move(nodes[k.at]));
    nodes = std::move(sorted);
}

// Each referencing column must be a listed column with notNull set. A column that is not among the
// listed key columns makes the key optional. An empty list gives true.
bool isMandatory(const ErdNode &from, const QStringList &columns)
{
    for (const QString &name : columns) {
        const auto it = std::find_if(from.columns.begin(), from.columns.end(),
                                     [&](const ErdColumn &c) { return c.name == name; });
        if (it == from.columns.end() || !it->notNull)
            return false;
    }
    return true;
}

} // namespace

// Both the rebuild and the lookup run under the lock, because the cached positions are shared by
// const callers. try_emplace keeps the first index of a repeated oid, so duplicates resolve to the
// earliest node. The oid check after the map lookup catches a list whose pointer and length are
// unchanged but whose contents were edited or reordered.
const ErdNode *ErdNodeIndex::find(const std::vector<ErdNode> &nodes, quint32 oid) const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_indexed != nodes.data() || m_count != nodes.size()) {
        m_positions.clear();
        m_positions.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i)
            m_positions.try_emplace(nodes[i].oid, i);
        m_indexed = nodes.data();
        m_count = nodes.size();
    }
    const auto it = m_positions.find(oid);
    if (it != m_positions.end() && nodes[it->second].oid == oid)
        return &nodes[it->second];
    // An oid changed in place since the index was made: look through the list.
    for (const ErdNode &n : nodes) {
        if (n.oid == oid)
            return &n;
    }
    return nullptr;
}

const ErdNode *ErdGraph::node(quint32 oid) const
{
    return nodeIndex.find(nodes, oid);
}

// Builds the text afresh on each call, so callers that compare many times cache it, as sortNodes
// does.
QString qualifiedName(const ErdNode &node)
{
    return node.schema + QLatin1Char('.') + node.name;
}

// Example: 12 key columns with maxColumns 8 gives 8. With maxColumns 0, all 12 are shown.
int ErdMetrics::shownColumns(const ErdNode &node) const
{
    const int listed = static_cast<int>(node.columns.size());
    return maxColumns > 0 ? std::min(listed, maxColumns) : listed;
}

// The width comes from the widest text in character cells. The title counts, and so does each
// shown column as name plus type plus 3 cells. Example at charWidth 7: "customer_id" (11) and
// "integer" (7) make 21 cells, or 147. Adding 2 × 8 padding gives 163, which lies inside 140..280.
// A summary row is added when columns are cut off or other columns exist. Two columns with 5
// others give 3 rows, so the height is 26 + 3 × 18 + 8 = 88.
QSizeF ErdMetrics::sizeOf(const ErdNode &node) const
{
    const int shown = shownColumns(node);
    double text = charWidth * static_cast<double>(qualifiedName(node).size());
    for (int k = 0; k < shown; ++k) {
        const ErdColumn &c = node.columns[static_cast<size_t>(k)];
        text = std::max(text, charWidth * static_cast<double>(c.name.size() + c.type.size() + 3));
    }
    double width = text + 2 * padding;
    if (width < minWidth)
        width = minWidth;
    else if (width > maxWidth)
        width = maxWidth;
    int rows = shown;
    if (shown < static_cast<int>(node.columns.size()) || node.omittedColumns > 0)
        ++rows;
    return {width, headerHeight + rowHeight * rows + padding};
}

// Linear search. The first placement with that oid wins.
const ErdPlacement *ErdLayout::placement(quint32 oid) const
{
    for (const ErdPlacement &p : placements) {
        if (p.oid == oid)
            return &p;
    }
    return nullptr;
}

// Returns a copy of the points.
std::vector<QPointF> ErdLayout::route(quint32 from, quint32 to) const
{
    for (const ErdRoute &r : routes) {
        if (r.from == from && r.to == to)
            return r.points;
    }
    return {};
}

// The return after the switch covers a value outside the listed enumerators.
bool hasDiagram(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Database:
    case ObjectKind::Schema:
    case ObjectKind::Table:
    case ObjectKind::PartitionedTable:
    case ObjectKind::ForeignTable:
        return true;
    case ObjectKind::View:
    case ObjectKind::MaterializedView:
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
        return false;
    }
    return false;
}

// Each scope first names the tables it involves in the "involved" CTE that tablesTail reads, then
// a condition choosing the foreign keys. Database involves every table, partitioned table and
// foreign table outside the system schemas. Schema adds the tables that the schema's tables
// reference, from any schema. Table adds the tables it references and those that reference it. The
// key conditions do not filter by relkind; addErdKeys drops keys whose ends are not nodes.
std::vector<QByteArray> erdQueries(ErdScope scope, quint32 oid)
{
    // The oid enters the SQL as a decimal number, so only digits are spliced into the text.
    const QByteArray id = QByteArray::number(oid);
    QByteArray tables;
    QByteArray condition;
    switch (scope) {
    case ErdScope::Database:
        tables = QByteArray("WITH mine AS ("
                            "  SELECT cl.oid FROM pg_class cl JOIN pg_namespace n ON n.oid = cl.relnamespace"
                            "  WHERE cl.relkind IN ('r', 'p', 'f') AND ")
                 + systemSchemaFilter + "), involved AS (SELECT oid FROM mine), ";
        condition = QByteArray("c.conrelid IN (SELECT cl.oid FROM pg_class cl JOIN pg_namespace n "
                               "ON n.oid = cl.relnamespace WHERE ")
                    + systemSchemaFilter + ")";
        break;
    case ErdScope::Schema:
        tables = "WITH mine AS ("
                 "  SELECT cl.oid FROM pg_class cl WHERE cl.relnamespace = "
                 + id
                 + "    AND cl.relkind IN ('r', 'p', 'f')), "
                   "involved AS ("
                   "  SELECT oid FROM mine"
                   "  UNION SELECT c.confrelid FROM pg_constraint c JOIN mine m ON m.oid = c.conrelid"
                   "    WHERE c.contype = 'f' AND c.conparentid = 0), ";
        condition = "c.conrelid IN (SELECT cl.oid FROM pg_class cl WHERE cl.relnamespace = " + id + ")";
        break;
    case ErdScope::Table:
        tables = "WITH involved AS ("
                 "  SELECT " + id + "::oid AS oid"
                 "  UNION SELECT c.confrelid FROM pg_constraint c"
                 "    WHERE c.contype = 'f' AND c.conparentid = 0 AND c.conrelid = " + id
                 + "  UNION SELECT c.conrelid FROM pg_constraint c"
                   "    WHERE c.contype = 'f' AND c.conparentid = 0 AND c.confrelid = " + id + "), ";
        condition = "c.conrelid = " + id + " OR c.confrelid = " + id;
        break;
    }
    // Element 0 is the tables query and element 1 the keys query. The closing parenthesis ends the
    // condition group that keysHead opened.
    return {tables + tablesTail, keysHead + condition + ") ORDER BY c.conname"};
}

// Rows arrive ordered by schema, name and column number, one per key column. A table without key
// columns arrives as one row with NULL in column 3. The first row of a table creates its node.
// Every row repeats the same count of other columns, so overwriting it is harmless. toInt on bad
// text gives 0.
ErdGraph parseErdTables(quint32 focus, const pg::Result &tables)
{
    ErdGraph graph;
    graph.focus = focus;
    // Node positions by oid: a search through the nodes for every row made a
    // diagram of many thousand tables take seconds.
    std::unordered_map<quint32, size_t> position;
    position.reserve(static_cast<size_t>(tables.rowCount()));
    // Schema names, column names and types repeat from table to table: one
    // shared string for each text, found by the bytes in the result.
    std::unordered_map<std::string_view, QString> shared;
    // The string_view keys point into the result's own bytes, so the map is valid only while
    // tables lives; it stays local for that reason. Copies of the stored QString share one buffer
    // through Qt's implicit sharing.
    const auto sharedText = [&](int row, int column) {
        if (tables.isNull(row, column))
            return QString();
        const QByteArrayView bytes = tables.valueView(row, column);
        const auto [it, added] = shared.try_emplace(std::string_view(bytes.data(), size_t(bytes.size())));
        if (added)
            it->second = QString::fromUtf8(bytes);
        return it->second;
    };
    for (int i = 0; i < tables.rowCount(); ++i) {
        const quint32 oid = cellOid(tables, i, 0);
        const auto [found, added] = position.try_emplace(oid, graph.nodes.size());
        if (added) {
            ErdNode node;
            node.oid = oid;
            node.schema = sharedText(i, 1);
            node.name = cellText(tables, i, 2);
            graph.nodes.push_back(std::move(node));
        }
        // Taken after any push_back, because appending can move the nodes.
        ErdNode *it = &graph.nodes[found->second];
        it->omittedColumns = tables.valueView(i, 8).toInt();
        if (tables.isNull(i, 3))
            continue;
        ErdColumn column;
        column.name = sharedText(i, 3);
        column.type = sharedText(i, 4);
        column.primaryKey = cellFlag(tables, i, 5);
        column.foreignKey = cellFlag(tables, i, 6);
        column.notNull = cellFlag(tables, i, 7);
        it->columns.push_back(std::move(column));
    }
    // Sorting runs once after all rows, so the positions map above applies only during parsing.
    sortNodes(graph.nodes, focus);
    return graph;
}

// A key whose referencing or referenced table is not a node is dropped. For example, in Schema
// scope the referencing relation may be of a kind the tables query leaves out. SkipEmptyParts
// turns a NULL column list into an empty list. mandatory is judged from the listed columns of the
// referencing node.
void addErdKeys(ErdGraph &graph, const pg::Result &keys)
{
    for (int j = 0; j < keys.rowCount(); ++j) {
        ErdEdge edge;
        edge.fromOid = cellOid(keys, j, 1);
        edge.toOid = cellOid(keys, j, 2);
        const ErdNode *from = graph.node(edge.fromOid);
        if (!from || !graph.node(edge.toOid))
            continue;
        edge.name = cellText(keys, j, 0);
        edge.fromColumns = cellText(keys, j, 3).split(QLatin1Char(','), Qt::SkipEmptyParts);
        edge.toColumns = cellText(keys, j, 4).split(QLatin1Char(','), Qt::SkipEmptyParts);
        edge.mandatory = isMandatory(*from, edge.fromColumns);
        graph.edges.push_back(std::move(edge));
    }
    // Stable sorts keep the written texts the same from run to run even where
    // two foreign keys of one table differ only in letter case.
    std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const ErdEdge &a, const ErdEdge &b) {
        // Ties on the case-insensitive name fall back to the referencing oid. Equal pairs keep the
        // query's conname order.
        const int byName = a.name.compare(b.name, Qt::CaseInsensitive);
        if (byName != 0)
            return byName < 0;
        return a.fromOid < b.fromOid;
    });
}

// An empty results vector gives an empty graph that still carries the focus. A single result gives
// nodes without edges.
ErdGraph parseErd(quint32 focus, const std::vector<pg::Result> &results)
{
    if (results.empty()) {
        ErdGraph graph;
        graph.focus = focus;
        return graph;
    }
    ErdGraph graph = parseErdTables(focus, results[0]);
    if (results.size() > 1)
        addErdKeys(graph, results[1]);
    return graph;
}

QString printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if ((code & 0xFFFE) == 0xFFFE)
                out += QChar(QChar::ReplacementCharacter);
            else
                out += text.mid(i, 2);
            ++i;
            continue;
        }
        const bool control = u < 0x20 || u == 0x7F;
        if (control || c.isSurrogate() || u == 0xFFFE || u == 0xFFFF)
            out += QChar(QChar::ReplacementCharacter);
        else
            out += c;
    }
    return out;
}

} // namespace tellmora::catalog
