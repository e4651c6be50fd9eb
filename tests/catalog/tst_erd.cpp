// Diagram records, parsing, box metrics, layouts and the DOT and Mermaid texts.
#include "ErdFixtures.h"
#include "FakeResult.h"

#include "catalog/diagram/Erd.h"
#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"

#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <cmath>

using namespace tellmora;
using catalog::ErdGraph;
using catalog::ErdLayout;
using catalog::ErdMetrics;
using test::erdKey;
using test::erdTable;
using test::fakeResult;
using test::Row;

// Registers both types with Qt's meta-type system so they can serve as QTest data columns and be
// read back with QFETCH.
Q_DECLARE_METATYPE(tellmora::catalog::ErdGraph)
Q_DECLARE_METATYPE(tellmora::catalog::ErdNode)

namespace {

// "oid:x,y,w,h" per placement, in placement order.
QStringList describe(const ErdLayout &layout)
{
    QStringList out;
    for (const auto &p : layout.placements) {
        // Coordinates use QString::arg's default 'g' formatting, so whole numbers print without
        // decimals and 110.5 prints as 110.5. The expected strings in the layout tests depend on
        // this.
        out << QStringLiteral("%1:%2,%3,%4,%5")
                   .arg(p.oid)
                   .arg(p.rect.x())
                   .arg(p.rect.y())
                   .arg(p.rect.width())
                   .arg(p.rect.height());
    }
    return out;
}

QString describe(const std::vector<QPointF> &points)
{
    QStringList out;
    // Produces "x,y" pairs joined by single spaces, such as "180,141" for a one-point route.
    for (const QPointF &p : points)
        out << QStringLiteral("%1,%2").arg(p.x()).arg(p.y());
    return out.join(QLatin1Char(' '));
}

// Builds a graph from literal nodes and keys. focus defaults to 0, which none of the tables built
// in these tests use as an oid, so such graphs have no focused table.
ErdGraph graphOf(std::vector<catalog::ErdNode> nodes, std::vector<catalog::ErdEdge> edges = {}, quint32 focus = 0)
{
    ErdGraph g;
    g.focus = focus;
    g.nodes = std::move(nodes);
    g.edges = std::move(edges);
    return g;
}

// Tables t001..tNNN in one schema, oids 1..n.
ErdGraph manyTables(int n, const QString &schema = QStringLiteral("s"))
{
    ErdGraph g;
    for (int i = 1; i <= n; ++i)
        g.nodes.push_back(erdTable(static_cast<quint32>(i), schema, QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0'))));
    return g;
}

ErdGraph randomGraph(QRandomGenerator &random, int tables, int keys)
{
    ErdGraph g = manyTables(tables);
    for (int k = 0; k < keys; ++k) {
        // Both ends are drawn independently from 1 to tables, so self-references and repeated
        // pairs occur alongside ordinary keys.
        const auto from = static_cast<quint32>(random.bounded(tables) + 1);
        const auto to = static_cast<quint32>(random.bounded(tables) + 1);
        g.edges.push_back(erdKey(QStringLiteral("fk%1").arg(k), from, to));
    }
    return g;
}

// Checks that each placement names a graph node, appears once, lies inside the bounds (allowing
// 1e-9 for rounding) and has exactly the size that default ErdMetrics gives that node. The final
// count comparison then proves that every node was placed exactly once.
void checkOnePlacementEach(const ErdGraph &graph, const ErdLayout &layout)
{
    QSet<quint32> seen;
    for (const auto &p : layout.placements) {
        QVERIFY2(!seen.contains(p.oid), qPrintable(QStringLiteral("placed twice: %1").arg(p.oid)));
        seen.insert(p.oid);
        QVERIFY(graph.node(p.oid));
        QVERIFY(layout.bounds.adjusted(-1e-9, -1e-9, 1e-9, 1e-9).contains(p.rect));
        QCOMPARE(p.rect.size(), ErdMetrics().sizeOf(*graph.node(p.oid)));
    }
    QCOMPARE(seen.size(), static_cast<qsizetype>(graph.nodes.size()));
}

void checkNoOverlap(const ErdLayout &layout)
{
    // Compares every pair of placed boxes once, i before j, and names both oids in the failure
    // message.
    for (size_t i = 0; i < layout.placements.size(); ++i) {
        for (size_t j = i + 1; j < layout.placements.size(); ++j) {
            QVERIFY2(!layout.placements[i].rect.intersects(layout.placements[j].rect),
                     qPrintable(QStringLiteral("%1 overlaps %2").arg(layout.placements[i].oid).arg(layout.placements[j].oid)));
        }
    }
}

} // namespace

class TestErd : public QObject
{
    Q_OBJECT

private slots:
    void parseTablesAndKeys();
    void parseEdgeCases();
    void nodeAndEdgeOrder();
    void boxSize_data();
    void boxSize();
    void recordsLookups();
    void queriesSpliceTheOid();

    void layeredSmallGraphs_data();
    void layeredSmallGraphs();
    void layeredRoutes();
    void layeredShiftsLeftmostBoxToZero();
    void layeredInvariantsOnRandomGraphs();
    void gridFrom151Tables();

    void layoutChoice();
    void clusteredFrames();
    void clusteredEdgeCases();
    void starGroups();
    void starPlacesBothWayTableOnce();
    void starRings();

    void dotAndMermaidGolden();
    void emptyTexts();
    void textsEscapeNames();
    void mermaidKeyWordsAndPercent();
    void mermaidIdentifiers();
};

void TestErd::parseTablesAndKeys()
{
    // Tables: oid, schema, name, column, type, pk, fk, not null, others.
    const auto tables = fakeResult(9, {
        Row{"20", "public", "orders", "id", "integer", "t", "f", "t", "2"},
        Row{"20", "public", "orders", "customer_id", "integer", "f", "t", "t", "2"},
        Row{"20", "public", "orders", "region", "text", "f", "t", "f", "2"},
        Row{"10", "public", "customers", "id", "integer", "t", "f", "t", "4"},
        Row{"30", "public", "notes", std::nullopt, std::nullopt, "f", "f", "f", "3"},
    });
    const auto keys = fakeResult(5, {
        Row{"orders_customer_fk", "20", "10", "customer_id", "id"},
        Row{"orders_region_fk", "20", "10", "customer_id,region", "id,region"},
        Row{"dangling_fk", "20", "99", "customer_id", "id"},
    });
    // The first result holds table columns and the second holds foreign keys. Column rows with the
    // same oid become one node.
    const ErdGraph g = catalog::parseErd(20, {tables, keys});
    QCOMPARE(g.focus, 20u);
    QCOMPARE(g.nodes.size(), size_t(3));
    // Focus first, then by qualified name.
    QCOMPARE(g.nodes[0].oid, 20u);
    QCOMPARE(g.nodes[1].name, QStringLiteral("customers"));
    QCOMPARE(g.nodes[2].name, QStringLiteral("notes"));
    const catalog::ErdNode &orders = g.nodes[0];
    QCOMPARE(orders.columns.size(), size_t(3));
    // omittedColumns comes from the last field of the table's rows, "2" here, and not from the
    // number of rows seen.
    QCOMPARE(orders.omittedColumns, 2);
    QVERIFY(orders.columns[0].primaryKey && !orders.columns[0].foreignKey && orders.columns[0].notNull);
    QVERIFY(!orders.columns[2].notNull && orders.columns[2].foreignKey);
    // notes has one row with a NULL column and type. It yields a node with no columns but with its
    // count of 3 omitted ones.
    QVERIFY(g.nodes[2].columns.empty());
    QCOMPARE(g.nodes[2].omittedColumns, 3);

    QCOMPARE(g.edges.size(), size_t(2)); // the key to a table outside the graph is dropped
    QCOMPARE(g.edges[0].name, QStringLiteral("orders_customer_fk"));
    // Mandatory because its single column, customer_id, is marked not null.
    QVERIFY(g.edges[0].mandatory);
    QCOMPARE(g.edges[1].fromColumns, (QStringList{"customer_id", "region"}));
    QVERIFY(!g.edges[1].mandatory); // region may be NULL
}

void TestErd::parseEdgeCases()
{
    // With no results the graph is empty but still keeps the focus it was given.
    QVERIFY(catalog::parseErd(5, {}).nodes.empty());
    QCOMPARE(catalog::parseErd(5, {}).focus, 5u);

    // Only the tables result; an empty handle counts as no rows; a bad oid reads 0.
    const auto tables = fakeResult(9, {Row{"x", "s", "a", "id", "int", "t", "f", "t", "zz"},
                                       Row{"7", "s", "b", "a,b", "int", "f", "t", "t", "0"},
                                       Row{"8", "s", "self", "parent", "int", "f", "t", "t", "0"}});
    ErdGraph g = catalog::parseErd(0, {tables});
    QCOMPARE(g.nodes.size(), size_t(3));
    // The row with oid "x" becomes a node with oid 0, and its others field "zz" reads as 0 omitted
    // columns.
    QVERIFY(g.node(0));
    QCOMPARE(g.node(0)->omittedColumns, 0);
    QVERIFY(g.edges.empty());
    // A default-constructed pg::Result in the keys position adds no edges.
    QCOMPARE(catalog::parseErd(0, {tables, pg::Result()}).edges.size(), size_t(0));

    // A column named "a,b" splits into names that match no column: not mandatory.
    // A NULL column list is empty and so mandatory; a self-reference stays.
    const auto keys = fakeResult(5, {Row{"comma_fk", "7", "8", "a,b", "id"},
                                     Row{"null_fk", "7", "8", std::nullopt, std::nullopt},
                                     Row{"self_fk", "8", "8", "parent", "id"}});
    g = catalog::parseErd(0, {tables, keys});
    QCOMPARE(g.edges.size(), size_t(3));
    QVERIFY(!g.edges[0].mandatory);
    QVERIFY(g.edges[1].mandatory);
    QVERIFY(g.edges[1].fromColumns.isEmpty());
    QCOMPARE(g.edges[2].fromOid, g.edges[2].toOid);
    QVERIFY(g.edges[2].mandatory);
}

void TestErd::nodeAndEdgeOrder()
{
    const auto tables = fakeResult(9, {Row{"5", "s", "zzz", std::nullopt, std::nullopt, "f", "f", "f", "0"},
                                       Row{"4", "s", "B", std::nullopt, std::nullopt, "f", "f", "f", "0"},
                                       Row{"3", "s", "a", std::nullopt, std::nullopt, "f", "f", "f", "0"},
                                       Row{"2", "S", "a", std::nullopt, std::nullopt, "f", "f", "f", "0"}});
    const auto keys = fakeResult(5, {Row{"b_fk", "4", "3", "", ""}, Row{"A_fk", "5", "3", "", ""},
                                     Row{"a_fk", "3", "4", "", ""}});
    // Names compare without regard to case. By code point, s.B (oid 4) would come before s.a (oid
    // 3), yet 3 comes before 4 in the expected order.
    ErdGraph g = catalog::parseErd(5, {tables, keys});
    QStringList order;
    for (const auto &n : g.nodes)
        order << QString::number(n.oid);
    QCOMPARE(order.join(','), QStringLiteral("5,2,3,4")); // focus first; S.a and s.a by oid
    QStringList edges;
    for (const auto &e : g.edges)
        edges << e.name;
    QCOMPARE(edges.join(','), QStringLiteral("a_fk,A_fk,b_fk")); // equal names: lower fromOid first
    // With focus 0 no node is moved to the front, so S.a with oid 2 leads, winning its tie with
    // s.a by oid.
    g = catalog::parseErd(0, {tables});
    QCOMPARE(g.nodes.front().oid, 2u);
}

void TestErd::boxSize_data()
{
    QTest::addColumn<catalog::ErdNode>("node");
    QTest::addColumn<int>("maxColumns");
    QTest::addColumn<QSizeF>("size");
    // 26 header + 18 per row + 8 padding; width 7 per character + 16, clamped to [140, 280].
    QTest::newRow("no columns, short name") << erdTable(1, "s", "abcdef") << 0 << QSizeF(140, 34);
    // Worked: "s.abcdef" has 8 characters, and 7 * 8 + 16 = 72 is clamped up to 140, while no rows
    // give a height of 26 + 8 = 34. In this row the one omitted column adds an 18-high row, making
    // 52.
    QTest::newRow("no key columns, others") << erdTable(1, "s", "abcdef", {}, 1) << 0 << QSizeF(140, 52);
    // "s." plus 58 characters makes 60, and 7 * 60 + 16 = 436 is clamped down to 280.
    QTest::newRow("60-character name") << erdTable(1, "s", QString(58, 'x')) << 0 << QSizeF(280, 34);
    const auto three = erdTable(1, "s", "t", {"a:int:p", "b:int:f", "c:character varying(20):f"});
    // With maxColumns 0 all three columns are shown. The widest row gives 7 * 25 + 16 = 191, and
    // the height is 26 + 54 + 8 = 88.
    QTest::newRow("three shown") << three << 0 << QSizeF(7 * (1 + 21 + 3) + 16, 26 + 3 * 18 + 8);
    // Limited to two columns, the hidden one is counted in one extra row, so the height stays 88.
    // The widest shown row no longer reaches 140, so the width falls to the minimum.
    QTest::newRow("two shown, one more row") << three << 2 << QSizeF(140, 26 + 3 * 18 + 8);
}

void TestErd::boxSize()
{
    QFETCH(catalog::ErdNode, node);
    QFETCH(int, maxColumns);
    QFETCH(QSizeF, size);
    ErdMetrics m;
    m.maxColumns = maxColumns;
    QCOMPARE(m.sizeOf(node), size);
}

void TestErd::recordsLookups()
{
    // With an empty schema the qualified name still carries the dot.
    QCOMPARE(catalog::qualifiedName(erdTable(1, "", "t")), QStringLiteral(".t"));
    ErdLayout layout;
    layout.routes.push_back({1, 2, {QPointF(1, 1)}});
    // Routes are looked up by direction: (1, 2) finds the route, while (2, 1) does not.
    QCOMPARE(layout.route(1, 2).size(), size_t(1));
    QVERIFY(layout.route(2, 1).empty());
    // A missing placement yields a null pointer.
    QVERIFY(!layout.placement(3));

    // Node look-ups find the first node of an oid, and follow the list as it
    // grows, moves to a copy or has an oid changed in place.
    ErdGraph g;
    g.nodes = {erdTable(7, "s", "first"), erdTable(8, "s", "b"), erdTable(7, "s", "second")};
    QCOMPARE(g.node(7)->name, QStringLiteral("first"));
    QVERIFY(!g.node(9));
    g.nodes.push_back(erdTable(9, "s", "added"));
    QCOMPARE(g.node(9)->name, QStringLiteral("added"));
    const ErdGraph copy = g;
    // The copy's look-up points into the copy's own vector, not into g's.
    QCOMPARE(copy.node(8), &copy.nodes[1]);
    g.nodes[1].oid = 10;
    QCOMPARE(g.node(10)->name, QStringLiteral("b"));
    // Changing an oid in g leaves the copy unaffected.
    QCOMPARE(copy.node(8)->name, QStringLiteral("b"));
    g.nodes.erase(g.nodes.begin());
    // Once the first oid-7 node is erased, the look-up finds the other one.
    QCOMPARE(g.node(7)->name, QStringLiteral("second"));

    using catalog::ObjectKind;
    for (auto kind : {ObjectKind::Database, ObjectKind::Schema, ObjectKind::Table, ObjectKind::PartitionedTable,
                      ObjectKind::ForeignTable})
        QVERIFY(catalog::hasDiagram(kind));
    // Values outside the declared kinds, such as 23 and -1, report no diagram, just like views and
    // tablespaces.
    for (auto kind : {ObjectKind::View, ObjectKind::MaterializedView, ObjectKind::Tablespace, ObjectKind(23),
                      ObjectKind(-1)})
        QVERIFY(!catalog::hasDiagram(kind));
}

void TestErd::queriesSpliceTheOid()
{
    // Uses the largest 32-bit oid to show that it is printed as the unsigned decimal 4294967295 in
    // both the tables query and the keys query.
    const auto table = catalog::erdQueries(catalog::ErdScope::Table, 4294967295u);
    QCOMPARE(table.size(), size_t(2));
    QVERIFY(table[0].startsWith("WITH involved AS (  SELECT 4294967295::oid AS oid  UNION"));
    QVERIFY(table[1].endsWith("(c.conrelid = 4294967295 OR c.confrelid = 4294967295) ORDER BY c.conname"));
    const auto schema = catalog::erdQueries(catalog::ErdScope::Schema, 2200);
    QVERIFY(schema[0].contains("cl.relnamespace = 2200    AND cl.relkind IN ('r', 'p', 'f'))"));
    const auto database = catalog::erdQueries(catalog::ErdScope::Database, 99);
    // The database scope ignores the oid: 99 appears in neither query.
    QVERIFY(!database[0].contains("99") && !database[1].contains("99"));
    // Every scope shares the tail.
    for (const auto &q : {table, schema, database})
        QVERIFY(q[0].endsWith("ORDER BY t.nspname, t.relname, c.attnum"));
}

void TestErd::layeredSmallGraphs_data()
{
    QTest::addColumn<ErdGraph>("graph");
    QTest::addColumn<QStringList>("placements");
    const auto a = erdTable(1, "s", "a");
    const auto b = erdTable(2, "s", "b");
    const auto c = erdTable(3, "s", "c");
    // Boxes of 140 x 34; layers 34 + 90 apart.
    QTest::newRow("empty") << ErdGraph() << QStringList();
    QTest::newRow("single") << graphOf({a}) << QStringList{"1:0,0,140,34"};
    // The second component starts at x 220, which is the 140-wide first box plus an 80 gap.
    // Placements come out in oid order although b was listed first.
    QTest::newRow("two components") << graphOf({b, a}) << QStringList{"1:0,0,140,34", "2:220,0,140,34"};
    // Referenced tables sit above the tables that reference them: c is in the top layer at y 0, b
    // at 124 and a at 248.
    QTest::newRow("chain a->b->c") << graphOf({a, b, c}, {erdKey("ab", 1, 2), erdKey("bc", 2, 3)})
                                   << QStringList{"1:0,248,140,34", "2:0,124,140,34", "3:0,0,140,34"};
    QTest::newRow("self and double keys change nothing")
        << graphOf({a, b}, {erdKey("aa", 1, 1), erdKey("ab", 1, 2), erdKey("ab2", 1, 2)})
        << QStringList{"1:0,124,140,34", "2:0,0,140,34"};
    QTest::newRow("mutual: earlier one below") << graphOf({a, b}, {erdKey("ab", 1, 2), erdKey("ba", 2, 1)})
                                               << QStringList{"1:0,124,140,34", "2:0,0,140,34"};
    QTest::newRow("cycle a->b->c->a") << graphOf({a, b, c}, {erdKey("ab", 1, 2), erdKey("bc", 2, 3), erdKey("ca", 3, 1)})
                                      << QStringList{"1:0,248,140,34", "2:0,124,140,34", "3:0,0,140,34"};
    // Key ac skips a layer, so a dummy takes the middle layer beside b, and a and c move right to
    // 110.5.
    QTest::newRow("long line gets a dummy")
        << graphOf({a, b, c}, {erdKey("ab", 1, 2), erdKey("ac", 1, 3), erdKey("bc", 2, 3)})
        << QStringList{"1:110.5,248,140,34", "2:0,124,140,34", "3:110.5,0,140,34"};
}

void TestErd::layeredSmallGraphs()
{
    QFETCH(ErdGraph, graph);
    QFETCH(QStringList, placements);
    const ErdLayout layout = catalog::layeredLayout(graph, ErdMetrics());
    QCOMPARE(describe(layout), placements);
    // Layered layouts have no frames. Their bounds equal the union of all boxes, or a zero
    // rectangle when nothing is placed.
    QVERIFY(layout.clusters.empty());
    if (graph.nodes.empty()) {
        QCOMPARE(layout.bounds, QRectF(0, 0, 0, 0));
        return;
    }
    QRectF united;
    for (const auto &p : layout.placements)
        united = united.isNull() ? p.rect : united.united(p.rect);
    QCOMPARE(layout.bounds, united);
}

void TestErd::layeredRoutes()
{
    const auto a = erdTable(1, "s", "a");
    const auto b = erdTable(2, "s", "b");
    const auto c = erdTable(3, "s", "c");
    ErdLayout layout = catalog::layeredLayout(graphOf({a, b, c}, {erdKey("ab", 1, 2), erdKey("ac", 1, 3), erdKey("bc", 2, 3)}),
                                              ErdMetrics());
    // Only ac spans more than one layer. ab and bc join adjacent layers and get no route.
    QCOMPARE(layout.routes.size(), size_t(1));
    // y 141 is layer 1's top at 124 plus half of a 34-high box.
    QCOMPARE(describe(layout.route(1, 3)), QStringLiteral("180,141")); // middle of layer 1
    QVERIFY(layout.route(3, 1).empty());

    // The reversed key of a cycle spans two layers and gets no route.
    layout = catalog::layeredLayout(graphOf({a, b, c}, {erdKey("ab", 1, 2), erdKey("bc", 2, 3), erdKey("ca", 3, 1)}),
                                    ErdMetrics());
    QVERIFY(layout.routes.empty());

    // A line over four layers: three points going up; two components each keep their own.
    ErdGraph chain = manyTables(10);
    for (quint32 i = 1; i < 5; ++i)
        chain.edges.push_back(erdKey(QStringLiteral("c%1").arg(i), i, i + 1));
    chain.edges.push_back(erdKey("long", 1, 5));
    for (quint32 i = 6; i < 9; ++i)
        chain.edges.push_back(erdKey(QStringLiteral("d%1").arg(i), i, i + 1));
    chain.edges.push_back(erdKey("long2", 6, 9));
    layout = catalog::layeredLayout(chain, ErdMetrics());
    QCOMPARE(layout.routes.size(), size_t(2));
    const auto points = layout.route(1, 5);
    QCOMPARE(points.size(), size_t(3));
    QVERIFY(points[0].y() > points[1].y() && points[1].y() > points[2].y());
    const QRectF second = layout.placement(6)->rect.united(layout.placement(9)->rect);
    for (const QPointF &p : layout.route(6, 9))
        QVERIFY(p.x() >= second.left() - 1 && p.x() <= second.right() + 200);
    // The second component is placed entirely to the right of the first.
    QVERIFY(layout.placement(6)->rect.left() > layout.placement(1)->rect.right());
}

void TestErd::layeredShiftsLeftmostBoxToZero()
{
    // A wide table referenced by two narrow ones sits between them; the
    // narrow table that references a third one pulls its layer left.
    ErdGraph g = graphOf({erdTable(1, "s", "a"), erdTable(2, "s", "b"), erdTable(3, "s", QString(40, 'w')),
                          erdTable(4, "s", "d")},
                         {erdKey("a3", 1, 3), erdKey("b3", 2, 3), erdKey("d1", 4, 1)});
    const ErdLayout layout = catalog::layeredLayout(g, ErdMetrics());
    // With a wide referenced box between narrow ones, the smallest x among all boxes must still be
    // exactly 0.
    double least = 1e9;
    for (const auto &p : layout.placements)
        least = std::min(least, p.rect.x());
    QCOMPARE(least, 0.0);
    checkNoOverlap(layout);
}

void TestErd::layeredInvariantsOnRandomGraphs()
{
    // The fixed seed 17 makes the 30 random graphs the same on every run. bounded(1, 151) yields 1
    // to 150 tables, below the 151 that triggers the grid, with up to twice as many keys.
    QRandomGenerator random(17);
    for (int round = 0; round < 30; ++round) {
        const int tables = random.bounded(1, 151);
        const ErdGraph g = randomGraph(random, tables, random.bounded(0, tables * 2 + 1));
        const ErdLayout layout = catalog::layeredLayout(g, ErdMetrics());
        checkOnePlacementEach(g, layout);
        checkNoOverlap(layout);
        // Layered placements come out in strictly increasing oid order.
        for (size_t i = 1; i < layout.placements.size(); ++i)
            QVERIFY(layout.placements[i - 1].oid < layout.placements[i].oid);
        QSet<QPair<quint32, quint32>> routed;
        for (const auto &r : layout.routes) {
            // Each (from, to) pair gets at most one route, and every route rises, with y falling
            // from point to point.
            QVERIFY(!routed.contains({r.from, r.to}));
            routed.insert({r.from, r.to});
            for (size_t k = 1; k < r.points.size(); ++k)
                QVERIFY(r.points[k - 1].y() > r.points[k].y());
        }
        // A second run on the same graph must give identical placements.
        QCOMPARE(describe(catalog::layeredLayout(g, ErdMetrics())), describe(layout));
    }
}

void TestErd::gridFrom151Tables()
{
    // Reverse the oids so that name order and oid order differ.
    ErdGraph g = manyTables(151);
    for (auto &n : g.nodes)
        n.oid = 1000 - n.oid;
    g.nodes.back().omittedColumns = 2; // a taller box in the last row
    const ErdLayout layout = catalog::layeredLayout(g, ErdMetrics());
    QCOMPARE(layout.placements.size(), size_t(151));
    // oid 999 is t001, so the grid follows name order.
    QCOMPARE(layout.placements[0].oid, 999u); // name order
    // Thirteen boxes fit per row, 180 apart (140 wide plus 40). Index 12 ends the first row, and
    // index 13 starts the second at y 124.
    QCOMPARE(layout.placements[12].rect.topLeft(), QPointF(12 * 180, 0));
    QCOMPARE(layout.placements[13].rect.topLeft(), QPointF(0, 124));
    QCOMPARE(layout.placements[143].rect.topLeft(), QPointF(0, 11 * 124));
    // 151 = 11 * 13 + 8, so the last box sits in row 11 at column 7. Its two omitted columns add
    // one row, giving 34 + 18 = 52.
    QCOMPARE(layout.placements[150].rect, QRectF(7 * 180, 11 * 124, 140, 52));
    QVERIFY(layout.routes.empty());
    // The bounds reach the right edge of column 12 and the bottom of the taller last box.
    QCOMPARE(layout.bounds, QRectF(0, 0, 12 * 180 + 140, 11 * 124 + 52));
    checkNoOverlap(layout);
    checkOnePlacementEach(g, layout);

    // Removing one table leaves 150, below the grid threshold. Their lowest oid is 1000 - 150 =
    // 850.
    g.nodes.pop_back();
    QVERIFY(catalog::layeredLayout(g, ErdMetrics()).placements[0].oid < 900u); // layered: oid order
}

void TestErd::layoutChoice()
{
    const auto a = erdTable(1, "s", "a");
    const auto b = erdTable(2, "t", "b");
    const auto c = erdTable(3, "s", "c");
    ErdMetrics m;
    // Focus present: star, whose first placement is the centre.
    ErdLayout layout = catalog::layoutFor(graphOf({a, b}, {}, 2), m);
    QCOMPARE(layout.placements.front().oid, 2u);
    QVERIFY(layout.clusters.empty());
    // Focus missing, two schemas: clustered.
    layout = catalog::layoutFor(graphOf({a, b}, {}, 9), m);
    // Focus 9 matches no node, so the two schemas s and t get a frame each.
    QCOMPARE(layout.clusters.size(), size_t(2));
    // Sales and sales are two schemas.
    layout = catalog::layoutFor(graphOf({erdTable(1, "Sales", "a"), erdTable(2, "sales", "b")}), m);
    QCOMPARE(layout.clusters.size(), size_t(2));
    // One schema: layered.
    layout = catalog::layoutFor(graphOf({a, c}), m);
    QCOMPARE(describe(layout), (QStringList{"1:0,0,140,34", "3:220,0,140,34"}));
    // Every layout function returns no placements for an empty graph.
    QVERIFY(catalog::layoutFor(ErdGraph(), m).placements.empty());
    QVERIFY(catalog::clusteredLayout(ErdGraph(), m).placements.empty());
    QVERIFY(catalog::starLayout(ErdGraph(), m).placements.empty());
}

void TestErd::clusteredFrames()
{
    // Equal heights keep the name order; the row limit 2 * sqrt(2 * 140 * 34)
    // is below two frames of 188, so the second frame starts a new row.
    ErdGraph g = graphOf({erdTable(2, "b", "y"), erdTable(1, "a", "x")});
    ErdLayout layout = catalog::clusteredLayout(g, ErdMetrics());
    QCOMPARE(layout.clusters.size(), size_t(2));
    QCOMPARE(layout.clusters[0].title, QStringLiteral("a"));
    // Worked: the frame is 24 + 140 + 24 = 188 wide. Its box sits 50 below the frame top and 24
    // above its bottom, so 50 + 34 + 24 = 108. The next frame starts 90 lower, at 198, and its box
    // at 248.
    QCOMPARE(layout.clusters[0].rect, QRectF(0, 0, 188, 108));
    QCOMPARE(layout.clusters[1].rect, QRectF(0, 198, 188, 108));
    QCOMPARE(describe(layout), (QStringList{"1:24,50,140,34", "2:24,248,140,34"}));
    QCOMPARE(layout.bounds, QRectF(0, 0, 188, 306));

    // The tallest schema comes first; a key across schemas gets no route, one inside does.
    g = graphOf({erdTable(1, "a", "x"), erdTable(2, "b", "p"), erdTable(3, "b", "q"), erdTable(4, "b", "r")},
                {erdKey("pr", 2, 4), erdKey("pq", 2, 3), erdKey("qr", 3, 4), erdKey("xp", 1, 2)});
    layout = catalog::clusteredLayout(g, ErdMetrics());
    // Inside b the keys put p below q below r in three layers, which makes b's frame the tallest.
    QCOMPARE(layout.clusters[0].title, QStringLiteral("b"));
    // Only p to r, which skips q's layer, needs a route. x to p crosses schemas and gets none.
    QCOMPARE(layout.routes.size(), size_t(1));
    QCOMPARE(layout.routes[0].from, 2u);
    QVERIFY(layout.route(1, 2).empty());
    checkOnePlacementEach(g, layout);
    for (const auto &p : layout.placements) {
        // Schema b's frame is at index 0 and a's at index 1.
        const auto &frame = layout.clusters[g.node(p.oid)->schema == "b" ? 0 : 1].rect;
        QVERIFY(frame.contains(p.rect));
    }
    // A single schema called directly: one frame around the layered layout.
    layout = catalog::clusteredLayout(graphOf({erdTable(1, "a", "x")}), ErdMetrics());
    QCOMPARE(layout.clusters.size(), size_t(1));
}

void TestErd::clusteredEdgeCases()
{
    ErdGraph g = manyTables(75, "one");
    ErdGraph other = manyTables(76, "two");
    for (auto &n : other.nodes) {
        n.oid += 1000;
        g.nodes.push_back(n);
    }
    ErdLayout layout = catalog::clusteredLayout(g, ErdMetrics());
    // 75 + 76 = 151 tables fall back to the grid even across two schemas. One fewer gives frames
    // again.
    QVERIFY(layout.clusters.empty()); // 151 tables: the grid
    QCOMPARE(layout.placements.size(), size_t(151));
    g.nodes.pop_back();
    layout = catalog::clusteredLayout(g, ErdMetrics());
    QCOMPARE(layout.clusters.size(), size_t(2));
    for (const auto &c : layout.clusters)
        QCOMPARE(c.rect.x() == 0 || c.rect.x() > 0, true);
    QCOMPARE(layout.clusters.front().rect.x(), 0.0);
}

void TestErd::starGroups()
{
    // Centre c references r; f references c; o is unrelated.
    const ErdGraph g = graphOf({erdTable(1, "s", "c"), erdTable(2, "s", "r"), erdTable(3, "s", "f"), erdTable(4, "s", "o")},
                               {erdKey("cr", 1, 2), erdKey("fc", 3, 1), erdKey("cc", 1, 1)}, 1);
    const ErdLayout layout = catalog::starLayout(g, ErdMetrics());
    checkOnePlacementEach(g, layout);
    QCOMPARE(layout.placements.front().oid, 1u);
    const QPointF centre = layout.placement(1)->rect.center();
    // The table the centre references lies above it, the one referencing it lies below, and the
    // unrelated one lies to its right. The self-key cc adds nothing.
    QVERIFY(layout.placement(2)->rect.center().y() < centre.y());
    QVERIFY(layout.placement(3)->rect.center().y() > centre.y());
    QVERIFY(layout.placement(4)->rect.center().x() > centre.x());
    QVERIFY(layout.routes.empty() && layout.clusters.empty());
    // Boxes and bounds are shifted so that the top-left corner is the origin.
    QCOMPARE(layout.bounds.topLeft(), QPointF(0, 0));

    // One referenced table: straight above at rx 215, ry 0.8 * 124 + 17.
    const ErdLayout two = catalog::starLayout(graphOf({erdTable(1, "s", "c"), erdTable(2, "s", "r")},
                                                      {erdKey("cr", 1, 2)}, 1),
                                              ErdMetrics());
    QVERIFY(std::abs(two.placement(1)->rect.x() - 0) < 1e-9);
    // 0.8 * 124 = 99.2, plus 17 (half a box height), gives 116.2 for the centre's top. r's top is
    // 0, so the height is 116.2 + 34 = 150.2.
    QVERIFY(std::abs(two.placement(1)->rect.y() - 116.2) < 1e-9);
    QVERIFY(std::abs(two.placement(2)->rect.x()) < 1e-9);
    QVERIFY(std::abs(two.placement(2)->rect.y()) < 1e-9);
    QVERIFY(std::abs(two.bounds.height() - (116.2 + 34)) < 1e-9);
}

void TestErd::starPlacesBothWayTableOnce()
{
    const ErdGraph g = graphOf({erdTable(1, "s", "c"), erdTable(2, "s", "both"), erdTable(3, "s", "ref")},
                               {erdKey("c2", 1, 2), erdKey("c2b", 1, 2), erdKey("2c", 2, 1), erdKey("3c", 3, 1)}, 1);
    const ErdLayout layout = catalog::starLayout(g, ErdMetrics());
    checkOnePlacementEach(g, layout);
    // Table 2 is both referenced by the centre and referencing it, and two keys point to it.
    // checkOnePlacementEach proves it is placed once, and it lands above, where referenced tables
    // go.
    QVERIFY(layout.placement(2)->rect.center().y() < layout.placement(1)->rect.center().y());
}

void TestErd::starRings()
{
    // Eleven tables that reference the centre: three rings of 4, 4 and 3 below it.
    ErdGraph g = manyTables(12);
    g.focus = 1;
    for (quint32 i = 2; i <= 12; ++i)
        g.edges.push_back(erdKey(QStringLiteral("k%1").arg(i), i, 1));
    const ErdLayout layout = catalog::starLayout(g, ErdMetrics());
    checkOnePlacementEach(g, layout);
    const QPointF centre = layout.placement(1)->rect.center();
    QMap<int, int> ringSizes;
    for (quint32 i = 2; i <= 12; ++i) {
        const QPointF d = layout.placement(i)->rect.center() - centre;
        QVERIFY(d.y() > 0);
        // Distances from the centre are rounded to the nearest 10 units. At least three different
        // values show that the referencing tables are spread over several rings.
        ++ringSizes[qRound(std::hypot(d.x() / 1.0, d.y()) / 10)];
    }
    QVERIFY(ringSizes.size() >= 3);
    QCOMPARE(layout.bounds.topLeft(), QPointF(0, 0));
    for (const auto &p : layout.placements)
        QVERIFY(layout.bounds.adjusted(-1e-9, -1e-9, 1e-9, 1e-9).contains(p.rect));
}

void TestErd::dotAndMermaidGolden()
{
    // The graph mixes two schemas, a key to oid 99 outside the graph, a self-key and a key naming
    // the column "gone", which no table has. Each text is compared with what test::expectedText
    // gives for its file.
    ErdGraph g = graphOf(
        {erdTable(30, "sales", "orders", {"id:integer:pn", "customer_id:integer:fn", "created at:timestamp with time zone:p"}, 3),
         erdTable(10, "public", "customers", {"id:integer:pn"}, 1),
         erdTable(20, "sales", "lines", {"order_id:integer:pf", "no:integer:pn"}),
         erdTable(40, "sales", "tree", {"parent:integer:f"})},
        {erdKey("lines_order_fk", 20, 30, {"order_id"}, {"id"}, false),
         erdKey("orders_customer_fk", 30, 10, {"customer_id"}, {"id"}, true),
         erdKey("outside_fk", 30, 99, {"id"}, {"id"}, true), erdKey("tree_parent_fk", 40, 40, {"parent"}, {}, false),
         erdKey("tree_missing_fk", 40, 30, {"gone"}, {"id"}, false)},
        30);
    { const QString dot = catalog::erdToDot(g); QCOMPARE(dot, test::expectedText("erd/two-schemas.dot", dot)); }
    { const QString mmd = catalog::erdToMermaid(g); QCOMPARE(mmd, test::expectedText("erd/two-schemas.mmd", mmd)); }
    // Clearing the focus and removing customers, the only table in public, leaves a single schema.
    g.focus = 0;
    g.nodes.erase(g.nodes.begin() + 1);
    { const QString dot = catalog::erdToDot(g); QCOMPARE(dot, test::expectedText("erd/one-schema.dot", dot)); }
}

void TestErd::emptyTexts()
{
    // Even an empty graph gets the full DOT header and closing brace, while the Mermaid text is
    // only its first line.
    QCOMPARE(catalog::erdToDot(ErdGraph()),
             QStringLiteral("digraph erd {\n"
                            "    graph [rankdir=BT, nodesep=0.5, ranksep=0.8, fontname=\"Helvetica\", fontsize=11];\n"
                            "    node [shape=plaintext, fontname=\"Helvetica\", fontsize=10];\n"
                            "    edge [dir=both, color=\"#666666\", arrowsize=0.9];\n"
                            "\n"
                            "\n"
                            "}\n"));
    QCOMPARE(catalog::erdToMermaid(ErdGraph()), QStringLiteral("erDiagram\n"));
}

void TestErd::textsEscapeNames()
{
    // The name mixes characters that each format must escape with a control character, a newline
    // and a lone surrogate.
    const QString odd = QStringLiteral("a\"b\\c<d&e") + QChar(0x01) + QStringLiteral("\nf") + QChar(0xD800) + QStringLiteral("é");
    const ErdGraph g = graphOf({erdTable(1, "s", odd, {QByteArray("x:integer:p").constData()})},
                               {erdKey(odd, 1, 1, {"x"}, {"x"})});
    const QString dot = catalog::erdToDot(g);
    const QString clean = QStringLiteral("a\"b\\c<d&e\uFFFD\uFFFDf\uFFFDé");
    // In the DOT tooltip the quote and backslash get backslashes, and the control character,
    // newline and surrogate each become U+FFFD.
    QVERIFY2(dot.contains(QStringLiteral("tooltip=\"s.a\\\"b\\\\c<d&e\uFFFD\uFFFDf\uFFFDé\"")), qPrintable(dot));
    // The HTML-like label uses entities for the quote, < and &, and leaves the backslash alone.
    QVERIFY(dot.contains(QStringLiteral("<B>s.a&quot;b\\c&lt;d&amp;e\uFFFD\uFFFDf\uFFFDé</B>")));
    const QString mermaid = catalog::erdToMermaid(g);
    // Mermaid refuses a backslash or "%" in an entity title: entity codes stand in.
    QVERIFY2(mermaid.contains(QStringLiteral("[\"s.a#quot;b#92;c<d&e\uFFFD\uFFFDf\uFFFDé\"] {")), qPrintable(mermaid));
    // The relationship label codes the quote as #quot; but keeps the backslash.
    QVERIFY(mermaid.contains(QStringLiteral(": \"a#quot;b\\c<d&e\uFFFD\uFFFDf\uFFFDé\"\n")));
    // Neither output may contain a surrogate or any character below 0x20 other than newline.
    for (const QString &text : {dot, mermaid}) {
        for (QChar c : text)
            QVERIFY2(!c.isSurrogate() && (c.unicode() >= 0x20 || c == QLatin1Char('\n')), qPrintable(QString::number(c.unicode(), 16) + text));
    }
    Q_UNUSED(clean);
}

void TestErd::mermaidKeyWordsAndPercent()
{
    // Mermaid reads PK, FK and UK (any case) as key marks before a hyphen,
    // bracket or parenthesis too; as types or names they get an underscore.
    const ErdGraph g = graphOf({erdTable(1, "s", "100% done", {"pk:uk:p", "Fk-1:pk(2):", "pkey:ukraine:", "uk[]:text:"})});
    // Worked: "100% done" becomes the id s_100__done, with the space and the percent sign each
    // turning into an underscore, and the title codes % as #37;. In "pk:uk:p", type uk and name pk
    // gain underscores, the p flag adds PK, and the originals "pk uk" follow in quotes. pkey and
    // ukraine stay as they are.
    QCOMPARE(catalog::erdToMermaid(g), QStringLiteral("erDiagram\n"
                                                      "    s_100__done[\"s.100#37; done\"] {\n"
                                                      "        _uk _pk PK \"pk uk\"\n"
                                                      "        _pk(2) _Fk-1 \"Fk-1 pk(2)\"\n"
                                                      "        ukraine pkey\n"
                                                      "        text _uk[] \"uk[] text\"\n"
                                                      "    }\n"));

    // A title or label with "direction", a blank and TB/BT/LR/RL would be read
    // as a direction statement; the blank goes as its code.
    const ErdGraph d = graphOf({erdTable(1, "s", QString::fromUtf8("Direction LR\u00a0direction\u00a0tb"))},
                               {erdKey("direction   TB", 1, 1)});
    // Only the blank right after a "direction" is coded. In the title, the space after "Direction"
    // becomes #32;, the no-break space before the second "direction" stays, and the one after it
    // becomes #160;. Of the three spaces in the key label, only the first is coded.
    QCOMPARE(catalog::erdToMermaid(d), QStringLiteral("erDiagram\n"
                                                      "    s_Direction_LR_direction_tb[\"s.Direction#32;LR\u00a0direction#160;tb\"] {\n"
                                                      "    }\n"
                                                      "    s_Direction_LR_direction_tb |o--o{ s_Direction_LR_direction_tb : \"direction#32;  TB\"\n"));
}

void TestErd::mermaidIdentifiers()
{
    const ErdGraph g = graphOf({erdTable(5, "a", "b_c", {"2nd value:character varying(255):", "v:integer[]:"}),
                                erdTable(6, "a_b", "c"), erdTable(7, "1st", "t")},
                               {erdKey("gone", 5, 9)});
    // a.b_c and a_b.c both map to a_b_c, so the second gets _6 appended. A leading digit gains an
    // underscore, as in _1st_t and _2nd_value. Names changed this way keep their original in
    // quotes, while "integer[] v" needs none. The key to oid 9, outside the graph, produces no
    // line.
    QCOMPARE(catalog::erdToMermaid(g), QStringLiteral("erDiagram\n"
                                                      "    a_b_c[\"a.b_c\"] {\n"
                                                      "        character_varying(255) _2nd_value \"2nd value character varying(255)\"\n"
                                                      "        integer[] v\n"
                                                      "    }\n"
                                                      "    a_b_c_6[\"a_b.c\"] {\n"
                                                      "    }\n"
                                                      "    _1st_t[\"1st.t\"] {\n"
                                                      "    }\n"));
}

QTEST_GUILESS_MAIN(TestErd)
#include "tst_erd.moc"
