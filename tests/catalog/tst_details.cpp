// Object detail queries and their parsing, on results built without a server.
#include "FakeResult.h"

#include "catalog/details/Details.h"

#include <QtTest>

using namespace tellmora;
using catalog::ObjectKind;
using test::fakeResult;
using test::Row;


namespace {

// A result whose columns carry the given names.
pg::Result named(const QList<QByteArray> &columns, const std::vector<Row> &rows)
{
    // Builds a tuples-OK result by hand so the detail parser can be tested without a server; every
    // column gets the same type id, a variable length (-1) and no type modifier.
    PGresult *result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    std::vector<PGresAttDesc> attributes(static_cast<size_t>(columns.size()));
    for (qsizetype c = 0; c < columns.size(); ++c) {
        PGresAttDesc &a = attributes[static_cast<size_t>(c)];
        // Zero the descriptor first so that fields not set below, such as table and column ids,
        // start at zero rather than holding garbage.
        a = PGresAttDesc{};
        a.name = const_cast<char *>(columns[c].constData());
        a.typid = 25;
        a.typlen = -1;
        a.atttypmod = -1;
    }
    PQsetResultAttrs(result, static_cast<int>(columns.size()), attributes.data());
    // A row may hold fewer cells than there are columns; only the cells it holds are set.
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < static_cast<int>(rows[static_cast<size_t>(r)].size()); ++c) {
            const auto &cell = rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
            // An empty optional becomes a NULL field (null pointer, length -1), while an empty
            // byte array stays a non-NULL empty string, which the section test checks.
            PQsetvalue(result, r, c, cell ? const_cast<char *>(cell->constData()) : nullptr,
                       cell ? static_cast<int>(cell->size()) : -1);
        }
    }
    return pg::Result(result);
}

// Condenses each section to "title:rowcount", e.g. "Columns:2", so a whole section list can be
// compared with a single QCOMPARE.
QStringList sectionTitles(const catalog::ObjectDetail &d)
{
    QStringList out;
    for (const auto &s : d.sections)
        out << QStringLiteral("%1:%2").arg(s.title).arg(s.rows.size());
    return out;
}

} // namespace

class TestDetails : public QObject
{
    Q_OBJECT

private slots:
    void tableShapes_data();
    void tableShapes();
    void splicing();
    void emptyAndMissingResults();
    void overviewAndTitle_data();
    void overviewAndTitle();
    void sectionsHiddenShownAndCounted();
};

void TestDetails::tableShapes_data()
{
    QTest::addColumn<ObjectKind>("kind");
    QTest::addColumn<int>("texts");
    // Each letter describes one query text in order: the first is always the overview, then 'd'
    // for a definition, 'H' for a section hidden when empty, and 'S' for a section shown even when
    // empty.
    QTest::addColumn<QString>("shape"); // o overview, d definition, S section, H hidden section
    QTest::newRow("database") << ObjectKind::Database << 2 << "oH";
    QTest::newRow("schema") << ObjectKind::Schema << 2 << "oS";
    QTest::newRow("table") << ObjectKind::Table << 6 << "oSSSSH";
    QTest::newRow("partitioned table") << ObjectKind::PartitionedTable << 6 << "oSSSSH";
    QTest::newRow("foreign table") << ObjectKind::ForeignTable << 6 << "oSSSSH";
    QTest::newRow("view") << ObjectKind::View << 4 << "oSHd";
    QTest::newRow("materialized view") << ObjectKind::MaterializedView << 4 << "oSHd";
    QTest::newRow("sequence") << ObjectKind::Sequence << 1 << "o";
    QTest::newRow("function") << ObjectKind::Function << 2 << "od";
    QTest::newRow("procedure") << ObjectKind::Procedure << 2 << "od";
    QTest::newRow("aggregate") << ObjectKind::Aggregate << 2 << "oH";
    QTest::newRow("type") << ObjectKind::Type << 4 << "oHHH";
    QTest::newRow("domain") << ObjectKind::Domain << 4 << "oHHH";
    QTest::newRow("column") << ObjectKind::Column << 0 << "";
    QTest::newRow("constraint") << ObjectKind::Constraint << 1 << "o";
    QTest::newRow("index") << ObjectKind::Index << 3 << "oSd";
    QTest::newRow("trigger") << ObjectKind::Trigger << 2 << "od";
    QTest::newRow("policy") << ObjectKind::Policy << 1 << "o";
    QTest::newRow("extension") << ObjectKind::Extension << 2 << "oS";
    QTest::newRow("publication") << ObjectKind::Publication << 2 << "oS";
    QTest::newRow("event trigger") << ObjectKind::EventTrigger << 1 << "o";
    QTest::newRow("role") << ObjectKind::Role << 3 << "oHH";
    QTest::newRow("tablespace") << ObjectKind::Tablespace << 2 << "oH";
    // A kind value outside the enum, like a negative one, must yield no queries at all rather than
    // falling through to some real kind.
    QTest::newRow("outside the kinds") << ObjectKind(23) << 0 << "";
    QTest::newRow("negative") << ObjectKind(-1) << 0 << "";
}

void TestDetails::tableShapes()
{
    QFETCH(ObjectKind, kind);
    QFETCH(int, texts);
    QFETCH(QString, shape);
    // The table's shape must not depend on the oid, so zero, a plain value and the largest
    // unsigned value are all tried.
    for (unsigned oid : {0u, 42u, 4294967295u}) {
        const auto table = catalog::detailQueryTable(kind, oid);
        QCOMPARE(static_cast<int>(table.size()), texts);
        // The query texts and the query table must agree in count for every kind.
        QCOMPARE(static_cast<int>(catalog::detailQueries(kind, oid).size()), texts);
        QString got;
        for (size_t i = 0; i < table.size(); ++i) {
            const auto &q = table[i];
            got += i == 0 ? QChar('o') : q.isDefinition ? QChar('d') : q.hideWhenEmpty ? QChar('H') : QChar('S');
            // Only the overview and definition entries carry no title; every section entry needs
            // one to name its section.
            QCOMPARE(q.title == nullptr, i == 0 || q.isDefinition);
        }
        QCOMPARE(got, shape);
    }
    // A kind has details exactly when its table holds at least one query.
    QCOMPARE(catalog::hasDetails(kind), texts > 0);
}

void TestDetails::splicing()
{
    // The oid is spliced as decimal text at the end of each filter, before any ORDER BY.
    const auto table = catalog::detailQueries(ObjectKind::Table, 16384);
    QVERIFY(table[0].endsWith("WHERE c.oid = 16384"));
    QVERIFY(table[1].endsWith("a.attrelid = 16384 ORDER BY 1"));
    QVERIFY(table[3].endsWith("c.conrelid = 16384 ORDER BY 2, 1"));
    const QByteArray current = "(SELECT oid FROM pg_database WHERE datname = current_database())";
    // For a database, oid 0 is replaced by a subquery for the current database, while a non-zero
    // oid is spliced as it is.
    const auto database = catalog::detailQueries(ObjectKind::Database, 0);
    QVERIFY(database[0].endsWith("WHERE d.oid = " + current));
    QVERIFY(database[1].endsWith("s.setdatabase = " + current + " ORDER BY 1, 2"));
    QVERIFY(catalog::detailQueries(ObjectKind::Database, 5)[0].endsWith("WHERE d.oid = 5"));
    // Other kinds keep oid 0 literally; only the database kind treats zero specially.
    QVERIFY(catalog::detailQueries(ObjectKind::Schema, 0)[0].endsWith("n.oid = 0"));
    const QByteArray contents = catalog::detailQueries(ObjectKind::Schema, 77)[1];
    // The schema contents query repeats the oid in three filters, so every occurrence has to be
    // substituted.
    QCOMPARE(contents.count("= 77"), 3);
    QVERIFY(contents.endsWith("t.typelem = 0) s GROUP BY 1 ORDER BY 1"));
    const QByteArray support = catalog::detailQueries(ObjectKind::Aggregate, 9)[1];
    QCOMPARE(support.count("a.aggfnoid = 9"), 3);
    QVERIFY(support.endsWith("a.aggfnoid = 9 AND a.aggfinalfn <> 0"));
    // Definition queries are a single function call on the oid, and the view and trigger forms
    // pass true as a second argument.
    QCOMPARE(catalog::detailQueries(ObjectKind::View, 12)[3], QByteArray("SELECT pg_get_viewdef(12, true)"));
    QCOMPARE(catalog::detailQueries(ObjectKind::Function, 12)[1], QByteArray("SELECT pg_get_functiondef(12)"));
    QCOMPARE(catalog::detailQueries(ObjectKind::Index, 12)[2], QByteArray("SELECT pg_get_indexdef(12)"));
    QCOMPARE(catalog::detailQueries(ObjectKind::Trigger, 12)[1], QByteArray("SELECT pg_get_triggerdef(12, true)"));
}

void TestDetails::emptyAndMissingResults()
{
    // Three degenerate inputs: no results, an overview with no rows, and a default-constructed
    // result handle.
    for (const auto &results : {std::vector<pg::Result>{}, std::vector<pg::Result>{named({"name"}, {})},
                                std::vector<pg::Result>{pg::Result()}}) {
        const catalog::ObjectDetail d = catalog::parseDetail(ObjectKind::MaterializedView, results);
        QVERIFY(d.title.isEmpty());
        // The subtitle comes from the kind alone, so it is filled in even when no result carries
        // data.
        QCOMPARE(d.subtitle, QStringLiteral("materialized view"));
        QVERIFY(d.overview.title.isEmpty() && d.overview.columns.isEmpty() && d.overview.rows.empty());
        QVERIFY(d.sections.empty() && d.definition.isEmpty());
    }
}

void TestDetails::overviewAndTitle_data()
{
    QTest::addColumn<ObjectKind>("kind");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("title");
    QTest::newRow("table") << ObjectKind::Table << "public" << "public.t";
    // With an empty schema the title falls back to the bare name instead of ".t".
    QTest::newRow("table, empty schema") << ObjectKind::Table << "" << "t";
    // These kinds are titled by their bare name even when a schema value is present.
    QTest::newRow("trigger") << ObjectKind::Trigger << "public" << "t";
    QTest::newRow("constraint") << ObjectKind::Constraint << "public" << "t";
    QTest::newRow("policy") << ObjectKind::Policy << "public" << "t";
    QTest::newRow("extension") << ObjectKind::Extension << "public" << "t";
}

void TestDetails::overviewAndTitle()
{
    QFETCH(ObjectKind, kind);
    QFETCH(QString, schema);
    QFETCH(QString, title);
    // The cells test the dropping rules: comment is NULL and tablespace is empty, so both are left
    // out, while "blank" holds only spaces and is kept unchanged.
    const auto overview = named({"name", "schema", "owner", "comment", "blank", "tablespace"},
                                {Row{"t", schema.toUtf8(), "alice", std::nullopt, "  ", ""}});
    const catalog::ObjectDetail d = catalog::parseDetail(kind, {overview});
    QCOMPARE(d.title, title);
    QCOMPARE(d.overview.title, QStringLiteral("Overview"));
    QCOMPARE(d.overview.columns, (QStringList{"Property", "Value"}));
    QStringList rows;
    for (const auto &r : d.overview.rows)
        rows << r.join('=');
    // Rows keep the result's column order; schema appears only when the test row sets it.
    QStringList expected{"name=t"};
    if (!schema.isEmpty())
        expected << "schema=" + schema;
    expected << "owner=alice" << "blank=  ";
    QCOMPARE(rows, expected);

    // A role has no schema column: its bare name.
    QCOMPARE(catalog::parseDetail(ObjectKind::Role, {named({"name"}, {Row{"admin"}})}).title, QStringLiteral("admin"));
}

void TestDetails::sectionsHiddenShownAndCounted()
{
    const auto overview = named({"name", "schema"}, {Row{"t", "s"}});
    // Cells cover a NULL default and an empty but non-NULL name, which must stay distinguishable
    // after parsing.
    const auto columns = named({"#", "name", "default"}, {Row{"1", "id", std::nullopt}, Row{"2", "", "0"}});
    const auto none = named({"name"}, {});
    // Table: Columns, Indexes (empty, shown), Constraints, Triggers, Policies (empty, hidden).
    catalog::ObjectDetail d = catalog::parseDetail(ObjectKind::Table, {overview, columns, none, none, none, none});
    QCOMPARE(sectionTitles(d), (QStringList{"Columns:2", "Indexes:0", "Constraints:0", "Triggers:0"}));
    QCOMPARE(d.sections[0].columns, (QStringList{"#", "name", "default"}));
    QVERIFY(d.sections[0].rows[0][2].isNull());
    QVERIFY(!d.sections[0].rows[1][1].isNull() && d.sections[0].rows[1][1].isEmpty());

    // Fewer results than texts: missing sections absent; more: extras ignored.
    d = catalog::parseDetail(ObjectKind::Table, {overview, columns});
    QCOMPARE(sectionTitles(d), (QStringList{"Columns:2"}));
    // A sequence has just the overview query, so the extra results produce no sections.
    d = catalog::parseDetail(ObjectKind::Sequence, {overview, columns, columns});
    QVERIFY(d.sections.empty());

    // A view: hidden empty Indexes; a definition query without rows gives no definition.
    d = catalog::parseDetail(ObjectKind::View, {overview, columns, none, none});
    QCOMPARE(sectionTitles(d), (QStringList{"Columns:2"}));
    QVERIFY(d.definition.isEmpty());
    // The definition is taken from the first cell without trimming, so the leading space survives.
    d = catalog::parseDetail(ObjectKind::View, {overview, columns, none, named({"pg_get_viewdef"}, {Row{" SELECT 1;"}})});
    QCOMPARE(d.definition, QStringLiteral(" SELECT 1;"));
    // A failed query stands as an empty handle: a shown section without rows or columns.
    d = catalog::parseDetail(ObjectKind::Index, {overview, pg::Result(), pg::Result()});
    QCOMPARE(sectionTitles(d), (QStringList{"Columns:0"}));
    QVERIFY(d.definition.isEmpty());
}

// Runs the test object without creating a GUI application.
QTEST_GUILESS_MAIN(TestDetails)
#include "tst_details.moc"
