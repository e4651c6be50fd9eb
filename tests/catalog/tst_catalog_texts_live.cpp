// The catalog texts against the real server: the diagram queries give the same
// rows as their plain form with one correlated count per table, and foreign
// keys the server copies for partitions are never shown as declared ones.
#include "CatalogTexts.h"
#include "PgTestServer.h"
#include "Psql.h"

#include "catalog/Folders.h"
#include "catalog/details/Details.h"
#include "catalog/diagram/Erd.h"
#include "pg/Result.h"

#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using catalog::ErdScope;
using test::PgTestServer;

namespace {

// As the ordinary role, which the object pages connect as.
std::vector<pg::Result> runAll(const QString &database, const std::vector<QByteArray> &texts, QString *error)
{
    // The results come back one per text, in the order of texts, and the callers index them by
    // that position: [0] is the tables query and [1] the key query.
    return test::runCatalogTexts(database, false, texts, error);
}

// Every row as one line: cells joined by a separator, NULL marked.
QStringList rowsOf(const pg::Result &result)
{
    // A NULL cell is written as "<null>", so it gives a different line from an empty string. Cells
    // are joined with '|', so a whole row compares as one string.
    QStringList rows;
    for (int r = 0; r < result.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < result.columnCount(); ++c)
            cells << (result.isNull(r, c) ? QStringLiteral("<null>") : QString::fromUtf8(result.value(r, c)));
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// Names are collected in result order, so comparing two lists checks both the names and their
// order.
QStringList columnsOf(const pg::Result &result)
{
    QStringList names;
    for (int c = 0; c < result.columnCount(); ++c)
        names << result.columnName(c);
    return names;
}

// The diagram queries in their plain form, a correlated count of the other
// columns for every table, with the same rule for declared keys. The program's
// texts must return exactly these rows.
std::vector<QByteArray> plainDiagramQueries(ErdScope scope, quint32 oid)
{
    // Drops pg_catalog, information_schema and every schema whose name starts with pg_, so
    // database scope covers only the user's schemas.
    const QByteArray filter = "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_'";
    const QByteArray id = QByteArray::number(oid);
    // Shared by all scopes. It gives one row per primary-key or declared-foreign-key column of
    // each involved table. The LEFT JOIN keeps a table with no key columns as one row whose column
    // cells are NULL, and coalesce turns those flags into false. dk.loose (a and c after b is
    // dropped, no keys) gives one row with others = 2; dk.empty gives one row with others = 0.
    const QByteArray tail =
        "tables AS (  SELECT cl.oid, n.nspname, cl.relname FROM involved i   JOIN pg_class cl ON cl.oid = i.oid"
        "   JOIN pg_namespace n ON n.oid = cl.relnamespace), cols AS (  SELECT t.oid AS reloid, a.attnum, a.attname,"
        "     format_type(a.atttypid, a.atttypmod) AS coltype, a.attnotnull,"
        "     EXISTS (SELECT 1 FROM pg_constraint pc WHERE pc.conrelid = t.oid"
        "       AND pc.contype = 'p' AND a.attnum = ANY (pc.conkey)) AS primary_key,"
        "     EXISTS (SELECT 1 FROM pg_constraint fc WHERE fc.conrelid = t.oid"
        "       AND fc.contype = 'f' AND fc.conparentid = 0 AND a.attnum = ANY (fc.conkey)) AS foreign_key"
        "   FROM tables t   JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped)"
        " SELECT t.oid, t.nspname, t.relname, c.attname, c.coltype,   coalesce(c.primary_key, false),"
        " coalesce(c.foreign_key, false),   coalesce(c.attnotnull, false),   (SELECT count(*) FROM cols o"
        "    WHERE o.reloid = t.oid AND NOT (o.primary_key OR o.foreign_key)) AS others"
        " FROM tables t LEFT JOIN cols c ON c.reloid = t.oid AND (c.primary_key OR c.foreign_key)"
        " ORDER BY t.nspname, t.relname, c.attnum";
    // head defines the mine and involved CTEs that tail reads; condition limits the key query to
    // the scope.
    QByteArray head;
    QByteArray condition;
    switch (scope) {
    // Database scope: every ordinary, partitioned or foreign table outside the system schemas.
    // involved is just mine, so no table is added through its keys.
    case ErdScope::Database:
        head = "WITH mine AS (  SELECT cl.oid FROM pg_class cl JOIN pg_namespace n ON n.oid = cl.relnamespace"
               "  WHERE cl.relkind IN ('r', 'p', 'f') AND " + filter + "), involved AS (SELECT oid FROM mine), ";
        condition = "c.conrelid IN (SELECT cl.oid FROM pg_class cl JOIN pg_namespace n ON n.oid = cl.relnamespace"
                    " WHERE " + filter + ")";
        break;
    case ErdScope::Schema:
        // Schema scope: the schema's tables plus the tables their declared keys reference, which
        // may lie in other schemas. Tables that reference into the schema from outside are not
        // added.
        head = "WITH mine AS (  SELECT cl.oid FROM pg_class cl WHERE cl.relnamespace = " + id
               + "    AND cl.relkind IN ('r', 'p', 'f')), involved AS (  SELECT oid FROM mine"
                 "  UNION SELECT c.confrelid FROM pg_constraint c JOIN mine m ON m.oid = c.conrelid"
                 "    WHERE c.contype = 'f' AND c.conparentid = 0), ";
        // The keys whose referencing table lies in the schema, whatever that table's relkind.
        condition = "c.conrelid IN (SELECT cl.oid FROM pg_class cl WHERE cl.relnamespace = " + id + ")";
        break;
    case ErdScope::Table:
        // Table scope: the table itself plus every table it references, or that references it,
        // through a declared key. The oid is taken as given even for a view such as dk.a_view,
        // which the tables CTE still finds in pg_class.
        head = "WITH involved AS (  SELECT " + id + "::oid AS oid  UNION SELECT c.confrelid FROM pg_constraint c"
               "    WHERE c.contype = 'f' AND c.conparentid = 0 AND c.conrelid = " + id
               + "  UNION SELECT c.conrelid FROM pg_constraint c"
                 "    WHERE c.contype = 'f' AND c.conparentid = 0 AND c.confrelid = " + id + "), ";
        // Keys with the table on either end. The conparentid rule comes from the keys text it is
        // appended to.
        condition = "c.conrelid = " + id + " OR c.confrelid = " + id;
        break;
    }
    // Each declared foreign key with its referencing and referenced column names, joined by commas
    // in key order through WITH ORDINALITY. pair_fk gives "x,y" and, for the referenced primary
    // key of dk.pairs, "a,b".
    const QByteArray keys =
        "SELECT c.conname, c.conrelid, c.confrelid,   (SELECT string_agg(a.attname, ',' ORDER BY k.ord)"
        "    FROM unnest(c.conkey) WITH ORDINALITY k(attnum, ord)"
        "    JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum),"
        "   (SELECT string_agg(a.attname, ',' ORDER BY k.ord)    FROM unnest(c.confkey) WITH ORDINALITY k(attnum, ord)"
        "    JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum = k.attnum)"
        " FROM pg_constraint c WHERE c.contype = 'f' AND c.conparentid = 0 AND (";
    // Two texts, the tables query first and the key query second, the order the test expects from
    // catalog::erdQueries.
    return {head + tail, keys + condition + ") ORDER BY c.conname"};
}

// A shop whose keys reference and live on partitioned tables: orders declares
// two keys (one to the partitioned regions), visits one key on a partitioned
// table that references regions too.
const char fixture[] = R"sql(
CREATE SCHEMA dk;
CREATE SCHEMA other;
CREATE TABLE dk.regions (code text PRIMARY KEY, title text) PARTITION BY LIST (code);
CREATE TABLE dk.regions_north PARTITION OF dk.regions FOR VALUES IN ('n');
CREATE TABLE dk.regions_south PARTITION OF dk.regions FOR VALUES IN ('s');
CREATE TABLE dk.accounts (id integer PRIMARY KEY, name text NOT NULL, note text);
CREATE TABLE dk.orders (id integer PRIMARY KEY, region text NOT NULL REFERENCES dk.regions,
  account_id integer REFERENCES dk.accounts, placed date, total numeric(10,2));
CREATE TABLE dk.visits (id integer, at date, region text REFERENCES dk.regions, PRIMARY KEY (id, at))
  PARTITION BY RANGE (at);
CREATE TABLE dk.visits_2025 PARTITION OF dk.visits FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE dk.visits_2026 PARTITION OF dk.visits FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
CREATE TABLE dk.tree (id integer PRIMARY KEY, parent integer REFERENCES dk.tree, label text);
CREATE TABLE dk.pairs (a integer, b integer, c text, d text, PRIMARY KEY (a, b));
CREATE TABLE dk.pair_refs (x integer NOT NULL, y integer NOT NULL, z integer, note text,
  CONSTRAINT pair_fk FOREIGN KEY (x, y) REFERENCES dk.pairs);
CREATE TABLE dk.loose (a integer, b text, c text);
ALTER TABLE dk.loose DROP COLUMN b;
CREATE TABLE dk.empty ();
CREATE TABLE other."Mixed Case" (id integer PRIMARY KEY, account_id integer NOT NULL REFERENCES dk.accounts,
  "Some Text" text);
CREATE TABLE other.refs_orders (id integer PRIMARY KEY, order_id integer REFERENCES dk.orders);
CREATE VIEW dk.a_view AS SELECT 1 AS x;
)sql";

} // namespace

// Runs against a live server. initTestCase builds one database from the fixture. The data-driven
// test compares the program's diagram queries with plainDiagramQueries for each scope.
// copiedForeignKeysAreNotShown checks the diagram, the detail page and the Constraints folder
// against pg_constraint and psql.
class TestCatalogTextsLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void diagramQueriesGiveThePlainFormsRows_data();
    void diagramQueriesGiveThePlainFormsRows();
    void copiedForeignKeysAreNotShown();

private:
    quint32 oidOf(const QByteArray &sql) const
    {
        // The first cell of the answer read as unsigned. With no row, or with text that is not a
        // number, this yields 0.
        return PgTestServer::instance().column(m_db, sql).value(0).toUInt();
    }
    // The foreign-key lines psql's \d prints for a table.
    QStringList psqlForeignKeys(const QString &table) const;

    // The database made in initTestCase, shared by every test function and dropped in
    // cleanupTestCase.
    QString m_db;
};

void TestCatalogTextsLive::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    m_db = PgTestServer::instance().createDatabase(QStringLiteral("texts"));
    QString error;
    // Runs the whole fixture script at once. A failure here fails initTestCase, and then no test
    // function runs on a half-built schema.
    QVERIFY2(PgTestServer::instance().exec(m_db, fixture, &error), qPrintable(error));
}

void TestCatalogTextsLive::cleanupTestCase()
{
    // m_db stays empty when initTestCase stopped before creating the database, and then there is
    // nothing to drop.
    if (!m_db.isEmpty())
        PgTestServer::instance().dropDatabase(m_db);
}

void TestCatalogTextsLive::diagramQueriesGiveThePlainFormsRows_data()
{
    QTest::addColumn<int>("scope");
    QTest::addColumn<QByteArray>("oidQuery");
    QTest::addColumn<bool>("tables");
    // Database scope ignores the oid, so the query just yields 0. This is the one row where the
    // test allows a zero oid.
    QTest::newRow("database") << int(ErdScope::Database) << QByteArray("SELECT 0") << true;
    QTest::newRow("schema dk") << int(ErdScope::Schema) << QByteArray("SELECT 'dk'::regnamespace::oid") << true;
    QTest::newRow("schema other") << int(ErdScope::Schema) << QByteArray("SELECT 'other'::regnamespace::oid")
                                  << true;
    // public has no tables in the fixture, so the last column expects no table rows from either
    // form.
    QTest::newRow("empty schema public") << int(ErdScope::Schema)
                                         << QByteArray("SELECT 'public'::regnamespace::oid") << false;
    // Covers a plain table, a partitioned table and one of its partitions, a partitioned
    // referencing table and one of its partitions, a self-reference, a composite key, a dropped
    // column, a table with no columns, quoted mixed-case names and a view.
    for (const char *table : {"dk.orders", "dk.regions", "dk.regions_north", "dk.visits", "dk.visits_2026",
                              "dk.tree", "dk.pair_refs", "dk.loose", "dk.empty", "other.\"Mixed Case\"", "dk.a_view"}) {
        QTest::addRow("table %s", table) << int(ErdScope::Table)
                                         << QByteArray("SELECT '") + table + "'::regclass::oid" << true;
    }
    // A non-zero oid the fixture gives no object. Both forms must return no table rows for it.
    QTest::newRow("no such table") << int(ErdScope::Table) << QByteArray("SELECT 4000000000") << false;
}

void TestCatalogTextsLive::diagramQueriesGiveThePlainFormsRows()
{
    QFETCH(int, scope);
    QFETCH(QByteArray, oidQuery);
    QFETCH(bool, tables);
    const auto s = static_cast<ErdScope>(scope);
    const quint32 oid = oidOf(oidQuery);
    // Catches a misspelt name in a data row, since the regclass cast then fails and oidOf returns
    // 0.
    QVERIFY(oid != 0 || s == ErdScope::Database);

    QString error;
    const auto ours = runAll(m_db, catalog::erdQueries(s, oid), &error);
    // Both runs report into the same error string, which is checked once after both.
    const auto plain = runAll(m_db, plainDiagramQueries(s, oid), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(ours.size(), std::size_t(2));
    // The tables query: the same columns and rows in the same order.
    QCOMPARE(columnsOf(ours[0]), columnsOf(plain[0]));
    QCOMPARE(rowsOf(ours[0]), rowsOf(plain[0]));
    // Keeps the two forms from agreeing only because both returned nothing.
    QCOMPARE(ours[0].rowCount() > 0, tables);
    // The key query: the same rows (keys of one name may come in either order).
    QCOMPARE(columnsOf(ours[1]), columnsOf(plain[1]));
    QStringList ourKeys = rowsOf(ours[1]);
    QStringList plainKeys = rowsOf(plain[1]);
    ourKeys.sort();
    plainKeys.sort();
    QCOMPARE(ourKeys, plainKeys);
}

QStringList TestCatalogTextsLive::psqlForeignKeys(const QString &table) const
{
    // psql's \d prints the table description as sections, each headed by an unindented line, with
    // the section's entries indented under it.
    const test::PsqlRun psql = test::runPsql(m_db, {QStringLiteral("-c"), QStringLiteral("\\d ") + table});
    // A single "psql failed" entry makes the caller's check fail and print the error, rather than
    // comparing key counts against nothing.
    if (!psql.ok)
        return {QStringLiteral("psql failed: ") + psql.err};
    QStringList keys;
    bool inKeys = false;
    for (const QString &line : psql.out.split(QLatin1Char('\n'))) {
        // Each unindented line starts a new section, so collection switches on only under the
        // foreign-key header and off again at the next header; the indented lines in between are
        // the key lines, each a key name followed by its definition.
        if (!line.startsWith(QLatin1Char(' ')))
            inKeys = line == QStringLiteral("Foreign-key constraints:");
        else if (inKeys)
            keys << line.trimmed();
    }
    return keys;
}

void TestCatalogTextsLive::copiedForeignKeysAreNotShown()
{
    // The server keeps copies: orders has one key per partition of regions besides
    // its own, and each visits partition a copy of visits' key and its copies.
    QCOMPARE(PgTestServer::instance()
                 .column(m_db, "SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND connamespace = "
                               "'dk'::regnamespace")
                 .value(0),
             QStringLiteral("11"));

    QString error;
    // Diagram of the database: one line per declared key, none for partitions.
    const auto database = runAll(m_db, catalog::erdQueries(ErdScope::Database, 0), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // 0 is passed as the focus oid for a whole-database diagram.
    const catalog::ErdGraph graph = catalog::parseErd(0, database);
    QStringList edges;
    for (const catalog::ErdEdge &e : graph.edges)
        edges << QStringLiteral("%1 %2->%3").arg(e.name, catalog::qualifiedName(*graph.node(e.fromOid)),
                                                  catalog::qualifiedName(*graph.node(e.toOid)));
    // Seven edges, one per key written in the fixture: none of the 11 dk constraints counted above
    // that are copies, on orders or on the visits partitions, appear.
    QCOMPARE(edges, (QStringList{QStringLiteral("Mixed Case_account_id_fkey other.Mixed Case->dk.accounts"),
                                 QStringLiteral("orders_account_id_fkey dk.orders->dk.accounts"),
                                 QStringLiteral("orders_region_fkey dk.orders->dk.regions"),
                                 QStringLiteral("pair_fk dk.pair_refs->dk.pairs"),
                                 QStringLiteral("refs_orders_order_id_fkey other.refs_orders->dk.orders"),
                                 QStringLiteral("tree_parent_fkey dk.tree->dk.tree"),
                                 QStringLiteral("visits_region_fkey dk.visits->dk.regions")}));
    // A partition's columns are keys only where its own table declared them.
    const catalog::ErdNode *partition = graph.node(oidOf("SELECT 'dk.visits_2026'::regclass::oid"));
    QVERIFY(partition);
    QCOMPARE(partition->columns.size(), std::size_t(2));
    QCOMPARE(partition->omittedColumns, 1);

    // Diagram of a referenced partition: the key references its parent, not it.
    const quint32 north = oidOf("SELECT 'dk.regions_north'::regclass::oid");
    const catalog::ErdGraph partitionGraph =
        catalog::parseErd(north, runAll(m_db, catalog::erdQueries(ErdScope::Table, north), &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(partitionGraph.nodes.size(), std::size_t(1));
    QVERIFY(partitionGraph.edges.empty());

    // The Constraints section and the browser's Constraints folder list the
    // foreign keys psql's \d lists, for a plain table and for a partition.
    for (const char *table : {"dk.orders", "dk.visits", "dk.visits_2026"}) {
        const quint32 oid = oidOf(QByteArray("SELECT '") + table + "'::regclass::oid");
        const QStringList psqlKeys = psqlForeignKeys(QString::fromLatin1(table));
        QVERIFY2(!psqlKeys.isEmpty() && !psqlKeys.first().startsWith(QStringLiteral("psql failed")),
                 qPrintable(psqlKeys.join(QLatin1Char('\n'))));

        const auto texts = catalog::detailQueries(catalog::ObjectKind::Table, oid);
        const catalog::ObjectDetail detail =
            catalog::parseDetail(catalog::ObjectKind::Table, runAll(m_db, texts, &error));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList sectionKeys;
        for (const catalog::DetailSection &section : detail.sections) {
            if (section.title != QStringLiteral("Constraints"))
                continue;
            for (const QStringList &row : section.rows) {
                // In a Constraints row, cell 1 holds the constraint kind and cell 2 its
                // definition.
                if (row.value(1) == QStringLiteral("foreign key"))
                    sectionKeys << row.value(2);
            }
        }
        QCOMPARE(sectionKeys.size(), psqlKeys.size());
        // psql prints the key name before the definition, so each definition must match the end of
        // some psql line, not the whole line.
        for (const QString &definition : sectionKeys) {
            QVERIFY2(std::any_of(psqlKeys.begin(), psqlKeys.end(),
                                 [&](const QString &line) { return line.endsWith(definition); }),
                     qPrintable(table + QStringLiteral(": ") + definition));
        }

        // The table's Constraints folder. Items whose detail reads "foreign key" are counted
        // against the same psql list.
        const auto folder = runAll(m_db, {catalog::folderQuery(catalog::Folder::Constraints, oid)}, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        int folderKeys = 0;
        for (const catalog::FolderItem &item : catalog::parseFolder(catalog::Folder::Constraints, folder.front()))
            folderKeys += item.detail == QStringLiteral("foreign key") ? 1 : 0;
        QCOMPARE(folderKeys, psqlKeys.size());
    }
}

QTEST_GUILESS_MAIN(TestCatalogTextsLive)
#include "tst_catalog_texts_live.moc"
