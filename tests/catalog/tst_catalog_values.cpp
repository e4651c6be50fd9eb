// Pure catalog functions: kinds, folders, snapshot parsing, monitoring table.
#include "FakeResult.h"

#include "catalog/Folders.h"
#include "catalog/Monitoring.h"
#include "catalog/ObjectKind.h"
#include "catalog/Snapshot.h"

#include <QDataStream>
#include <QVariant>
#include <QtTest>

using namespace tellmora;
using catalog::Folder;
using catalog::ObjectKind;
using test::Cell;
using test::fakeResult;
using test::Row;

// Registers Folder with Qt's meta-type system, so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(catalog::Folder)

namespace {

// A NULL cell for fakeResult rows, as opposed to v(""), which is an empty value that is not NULL.
const Cell null = std::nullopt;

Cell v(const char *text)
{
    return QByteArray(text);
}

} // namespace

// Table-driven checks of catalog functions that need no server; where results are needed, they are
// built by fakeResult from a column count and rows of cells.
class CatalogValuesTest : public QObject
{
    Q_OBJECT

private slots:
    void kindNames_data();
    void kindNames();
    void relationKinds_data();
    void relationKinds();
    void kindTravelsAsInt32();
    void foldersOfKind_data();
    void foldersOfKind();
    void folderTitles();
    void folderQueries();
    void parseFolderShapes();
    void parseFolderRows_data();
    void parseFolderRows();

    void textArrays_data();
    void textArrays();
    void snapshotRejectsIncompleteAnswers();
    void snapshotFromResults();
    void findRelation_data();
    void findRelation();
    void snapshotQueryText();

    void monitoringTable();
    void monitoringVersions_data();
    void monitoringVersions();
};

void CatalogValuesTest::kindNames_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    const char *names[] = {"database", "schema", "table", "partitioned table", "view",
                           "materialized view", "foreign table", "sequence", "function",
                           "procedure", "aggregate", "type", "domain", "column", "constraint",
                           "index", "trigger", "policy", "extension", "publication",
                           "event trigger", "role", "tablespace"};
    // 23 kinds, 0-22, each named in enum order. One past either end, -1 and 23, must give a null
    // QString, which the second QCOMPARE in kindNames tells apart from an empty one.
    for (int i = 0; i < 23; ++i)
        QTest::addRow("%d", i) << i << QString::fromLatin1(names[i]);
    QTest::addRow("-1") << -1 << QString();
    QTest::addRow("23") << 23 << QString();
}

void CatalogValuesTest::kindNames()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    const QString got = catalog::kindName(static_cast<ObjectKind>(kind));
    QCOMPARE(got, name);
    // QString equality treats null and empty as equal, so nullness is compared on its own.
    QCOMPARE(got.isNull(), name.isNull());
}

void CatalogValuesTest::relationKinds_data()
{
    QTest::addColumn<char>("letter");
    QTest::addColumn<ObjectKind>("kind");
    // Only S, f, i, m, p and v map to kinds of their own. Every other letter, including lower-case
    // s, upper-case P and NUL, falls back to Table.
    QTest::newRow("r") << 'r' << ObjectKind::Table;
    QTest::newRow("t") << 't' << ObjectKind::Table;
    QTest::newRow("c") << 'c' << ObjectKind::Table;
    QTest::newRow("I") << 'I' << ObjectKind::Table;
    QTest::newRow("x") << 'x' << ObjectKind::Table;
    QTest::newRow("nul") << '\0' << ObjectKind::Table;
    QTest::newRow("S") << 'S' << ObjectKind::Sequence;
    QTest::newRow("s") << 's' << ObjectKind::Table;
    QTest::newRow("f") << 'f' << ObjectKind::ForeignTable;
    QTest::newRow("i") << 'i' << ObjectKind::Index;
    QTest::newRow("m") << 'm' << ObjectKind::MaterializedView;
    QTest::newRow("p") << 'p' << ObjectKind::PartitionedTable;
    QTest::newRow("P") << 'P' << ObjectKind::Table;
    QTest::newRow("v") << 'v' << ObjectKind::View;
}

void CatalogValuesTest::relationKinds()
{
    QFETCH(char, letter);
    QFETCH(ObjectKind, kind);
    QCOMPARE(catalog::relationKind(letter), kind);
}

void CatalogValuesTest::kindTravelsAsInt32()
{
    // The meta-type is registered under its fully qualified name.
    QCOMPARE(QByteArray(QMetaType::fromType<ObjectKind>().name()),
             QByteArray("tellmora::catalog::ObjectKind"));

    const QVariant variant = QVariant::fromValue(ObjectKind::EventTrigger);
    QCOMPARE(variant.value<ObjectKind>(), ObjectKind::EventTrigger);
    // Kinds compare by their enum values, so View, an earlier kind, sorts before Role.
    QVERIFY(ObjectKind::View < ObjectKind::Role);

    QByteArray bytes;
    {
        // The inner block ends the stream's life before the bytes are compared.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << ObjectKind::Tablespace;
    }
    // The kind goes out as a four-byte integer in QDataStream's default big-endian order, not as a
    // single byte.
    QCOMPARE(bytes, QByteArray("\x00\x00\x00\x16", 4));
    QDataStream in(bytes);
    // Starts from a different kind, so the read is seen to change the value.
    ObjectKind back = ObjectKind::Database;
    in >> back;
    QCOMPARE(back, ObjectKind::Tablespace);
}

void CatalogValuesTest::foldersOfKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<std::vector<Folder>>("folders");
    const std::vector<Folder> relationFolders = {Folder::Columns, Folder::Constraints,
                                                 Folder::Indexes, Folder::Triggers,
                                                 Folder::Policies};
    // One entry for each kind up to 24. Only kinds 0-6, database to foreign table, are given
    // folders here; every later kind, and -1, expects none.
    std::vector<std::vector<Folder>> expected(25);
    expected[0] = {Folder::Schemas, Folder::Extensions, Folder::Publications,
                   Folder::EventTriggers};
    expected[1] = {Folder::Tables,    Folder::Views,      Folder::MaterializedViews,
                   Folder::ForeignTables, Folder::Sequences, Folder::Functions,
                   Folder::Procedures, Folder::Aggregates, Folder::Types,
                   Folder::Domains};
    expected[2] = relationFolders;
    expected[3] = relationFolders;
    // A partitioned table has the table folders plus Partitions, in last place.
    expected[3].push_back(Folder::Partitions);
    expected[4] = {Folder::Columns, Folder::Triggers};
    expected[5] = {Folder::Columns, Folder::Indexes};
    expected[6] = {Folder::Columns, Folder::Constraints, Folder::Triggers};
    for (int kind = -1; kind <= 23; ++kind) {
        // -1 cannot index the vector, so it takes the empty list directly.
        const auto folders = kind < 0 ? std::vector<Folder>{} : expected[static_cast<size_t>(kind)];
        QTest::addRow("%d %s", kind, qPrintable(catalog::kindName(static_cast<ObjectKind>(kind))))
            << kind << folders;
    }
}

void CatalogValuesTest::foldersOfKind()
{
    QFETCH(int, kind);
    QFETCH(std::vector<Folder>, folders);
    QVERIFY(catalog::foldersOf(static_cast<ObjectKind>(kind)) == folders);
}

void CatalogValuesTest::folderTitles()
{
    // Titles listed in Folder order, 0-22.
    const char *titles[] = {"Databases",   "Roles",           "Tablespaces",
                            "Schemas",     "Extensions",      "Publications",
                            "Event Triggers", "Tables",       "Views",
                            "Materialized Views", "Foreign Tables", "Sequences",
                            "Functions",   "Procedures",      "Aggregates",
                            "Types",       "Domains",         "Columns",
                            "Constraints", "Indexes",         "Triggers",
                            "Policies",    "Partitions"};
    for (int f = 0; f < 23; ++f)
        QCOMPARE(catalog::folderTitle(static_cast<Folder>(f)), QString::fromLatin1(titles[f]));
    // Folders out of range on either side give a null title.
    QVERIFY(catalog::folderTitle(static_cast<Folder>(23)).isNull());
    QVERIFY(catalog::folderTitle(static_cast<Folder>(-1)).isNull());
}

void CatalogValuesTest::folderQueries()
{
    // Folders 0-6 take no parent; 7-22 must have their placeholder filled in.
    for (int f = 0; f < 23; ++f) {
        const auto folder = static_cast<Folder>(f);
        // 2200 serves as the parent oid in every folder text.
        const QByteArray sql = catalog::folderQuery(folder, 2200);
        QVERIFY2(sql.startsWith("SELECT "), qPrintable(catalog::folderTitle(folder)));
        // No %1 placeholder may be left unfilled in any text.
        QVERIFY(!sql.contains("%1"));
        // The top-level folders ignore the parent, so their text for 2200 equals their text for 0.
        if (f < 7)
            QCOMPARE(sql, catalog::folderQuery(folder, 0));
        else
            QVERIFY2(sql.contains(" = 2200 "), qPrintable(catalog::folderTitle(folder)));
    }
    // The Tables folder lists the schema's ordinary and partitioned tables.
    QVERIFY(catalog::folderQuery(Folder::Tables, 2200)
                .contains("WHERE c.relnamespace = 2200 AND c.relkind IN ('r', 'p')"));
    QCOMPARE(catalog::folderQuery(Folder::Databases, 2200),
             QByteArray("SELECT d.oid, d.datname, NULL, NULL, false FROM pg_database d WHERE "
                        "d.datallowconn AND NOT d.datistemplate ORDER BY 2"));
    // The largest quint32 must print as an unsigned number; a signed conversion would print a
    // minus sign, which the next check rules out.
    const QByteArray columns = catalog::folderQuery(Folder::Columns, 4294967295u);
    QVERIFY(columns.contains("a.attrelid = 4294967295 AND"));
    QVERIFY(!columns.contains('-'));
    // Folders out of range give an empty text.
    QVERIFY(catalog::folderQuery(static_cast<Folder>(23), 1).isEmpty());
    QVERIFY(catalog::folderQuery(static_cast<Folder>(-1), 1).isEmpty());
}

void CatalogValuesTest::parseFolderShapes()
{
    // A default Result, a four-column result and a five-column result with no rows all give no
    // items.
    QVERIFY(catalog::parseFolder(Folder::Tables, pg::Result()).empty());
    QVERIFY(catalog::parseFolder(Folder::Tables,
                                 fakeResult(4, {{v("1"), v("t"), null, v("r")}}))
                .empty());
    QVERIFY(catalog::parseFolder(Folder::Tables, fakeResult(5, {})).empty());

    // Rows come back in result order, whatever their names.
    const auto items = catalog::parseFolder(
        Folder::Schemas, fakeResult(6, {{v("20"), v("zeta"), null, null, v("f"), v("extra")},
                                        {v("10"), v("alpha"), null, null, v("t"), null}}));
    QCOMPARE(items.size(), size_t(2));
    QCOMPARE(items[0].name, QStringLiteral("zeta"));
    QCOMPARE(items[0].oid, 20u);
    QCOMPARE(items[1].name, QStringLiteral("alpha"));
    QVERIFY(items[1].system);
}

void CatalogValuesTest::parseFolderRows_data()
{
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<Row>("row");
    QTest::addColumn<ObjectKind>("kind");
    QTest::addColumn<quint32>("oid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("system");

    // Cells are oid, name, detail, relkind and system. In Tables and Partitions a one-letter
    // relkind picks the kind; a NULL or longer relkind gives Table.
    QTest::newRow("table r") << Folder::Tables << Row{v("16384"), v("t"), null, v("r"), v("f")}
                             << ObjectKind::Table << 16384u << "t" << "" << false;
    QTest::newRow("table p") << Folder::Tables << Row{v("1"), v("t"), null, v("p"), v("f")}
                             << ObjectKind::PartitionedTable << 1u << "t" << "" << false;
    QTest::newRow("table null relkind")
        << Folder::Tables << Row{v("1"), v("t"), null, null, v("f")} << ObjectKind::Table << 1u
        << "t" << "" << false;
    QTest::newRow("table long relkind")
        << Folder::Tables << Row{v("1"), v("t"), null, v("pp"), v("f")} << ObjectKind::Table << 1u
        << "t" << "" << false;
    // A partition may be a foreign table; its partition bound is the detail.
    QTest::newRow("partition f")
        << Folder::Partitions << Row{v("7"), v("p_us"), v("FOR VALUES IN ('us')"), v("f"), v("f")}
        << ObjectKind::ForeignTable << 7u << "p_us" << "FOR VALUES IN ('us')" << false;
    QTest::newRow("partition p") << Folder::Partitions << Row{v("7"), v("x"), null, v("p"), v("f")}
                                 << ObjectKind::PartitionedTable << 7u << "x" << "" << false;
    // Other folders ignore relkind and take their kind from the folder.
    QTest::newRow("view ignores relkind")
        << Folder::Views << Row{v("5"), v("v"), null, v("p"), v("f")} << ObjectKind::View << 5u
        << "v" << "" << false;
    QTest::newRow("foreign tables ignore relkind")
        << Folder::ForeignTables << Row{v("5"), v("ft"), null, v("r"), v("f")}
        << ObjectKind::ForeignTable << 5u << "ft" << "" << false;
    QTest::newRow("column") << Folder::Columns
                            << Row{v("3"), v("id"), v("integer not null"), null, v("false")}
                            << ObjectKind::Column << 3u << "id" << "integer not null" << false;
    QTest::newRow("system role")
        << Folder::Roles << Row{v("3373"), v("pg_monitor"), null, null, v("t")}
        << ObjectKind::Role << 3373u << "pg_monitor" << "" << true;
    // system needs exactly "t", so "true" leaves it false.
    QTest::newRow("system must be exactly t")
        << Folder::Roles << Row{v("10"), v("x"), v("login"), null, v("true")} << ObjectKind::Role
        << 10u << "x" << "login" << false;
    // An oid that is NULL, not a number or negative gives 0; 4294967295 is kept, and one past it
    // gives 0.
    QTest::newRow("null oid") << Folder::Indexes << Row{null, v("i"), v("unique"), null, null}
                              << ObjectKind::Index << 0u << "i" << "unique" << false;
    QTest::newRow("text oid") << Folder::Domains << Row{v("abc"), v("d"), v("integer"), null, v("f")}
                              << ObjectKind::Domain << 0u << "d" << "integer" << false;
    QTest::newRow("negative oid") << Folder::Policies << Row{v("-1"), v("p"), v("all"), null, v("f")}
                                  << ObjectKind::Policy << 0u << "p" << "all" << false;
    QTest::newRow("largest oid")
        << Folder::Sequences << Row{v("4294967295"), v("s"), null, null, v("f")}
        << ObjectKind::Sequence << 4294967295u << "s" << "" << false;
    QTest::newRow("oid past 32 bits")
        << Folder::Sequences << Row{v("4294967296"), v("s"), null, null, v("f")}
        << ObjectKind::Sequence << 0u << "s" << "" << false;
    // The name's bytes are read as UTF-8.
    QTest::newRow("utf-8 name")
        << Folder::Functions << Row{v("9"), v("gr\xc3\xbc\xc3\x9f(a integer)"), v("text"), null, v("f")}
        << ObjectKind::Function << 9u << QString::fromUtf8("grüß(a integer)") << "text" << false;
    // Folder 23 is out of range, and its rows fall back to Table even though relkind reads p.
    QTest::newRow("folder out of range")
        << static_cast<Folder>(23) << Row{v("1"), v("x"), null, v("p"), v("f")}
        << ObjectKind::Table << 1u << "x" << "" << false;

    // Folders whose kind is fixed. Each row carries relkind p to show that it is ignored.
    const std::pair<Folder, ObjectKind> fixed[] = {
        {Folder::Databases, ObjectKind::Database},    {Folder::Tablespaces, ObjectKind::Tablespace},
        {Folder::Schemas, ObjectKind::Schema},        {Folder::Extensions, ObjectKind::Extension},
        {Folder::Publications, ObjectKind::Publication},
        {Folder::EventTriggers, ObjectKind::EventTrigger},
        {Folder::MaterializedViews, ObjectKind::MaterializedView},
        {Folder::Procedures, ObjectKind::Procedure},  {Folder::Aggregates, ObjectKind::Aggregate},
        {Folder::Types, ObjectKind::Type},            {Folder::Constraints, ObjectKind::Constraint},
        {Folder::Triggers, ObjectKind::Trigger},
    };
    for (const auto &[folder, kind] : fixed) {
        QTest::addRow("kind of %s", qPrintable(catalog::folderTitle(folder)))
            << folder << Row{v("1"), v("n"), null, v("p"), v("f")} << kind << 1u << "n" << ""
            << false;
    }
}

void CatalogValuesTest::parseFolderRows()
{
    QFETCH(Folder, folder);
    QFETCH(Row, row);
    QFETCH(ObjectKind, kind);
    QFETCH(quint32, oid);
    QFETCH(QString, name);
    QFETCH(QString, detail);
    QFETCH(bool, system);

    // Each row is wrapped in a five-column result.
    const auto items = catalog::parseFolder(folder, fakeResult(5, {row}));
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items[0].kind, kind);
    QCOMPARE(items[0].oid, oid);
    QCOMPARE(items[0].name, name);
    QCOMPARE(items[0].detail, detail);
    QCOMPARE(items[0].system, system);
}

void CatalogValuesTest::textArrays_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("elements");
    // Text in PostgreSQL's array output form: elements between braces, separated by commas, with
    // double quotes around elements that hold commas or blanks, and backslash escapes inside
    // quotes.
    QTest::newRow("search path") << "{pg_catalog,public}" << QStringList{"pg_catalog", "public"};
    QTest::newRow("empty array") << "{}" << QStringList{};
    // A trailing comma adds no element, but a leading comma gives an empty first element.
    QTest::newRow("trailing comma") << "{a,}" << QStringList{"a"};
    QTest::newRow("leading comma") << "{,a}" << QStringList{"", "a"};
    QTest::newRow("quoted empty") << "{\"\"}" << QStringList{""};
    QTest::newRow("quoted comma") << "{\"a,b\",c}" << QStringList{"a,b", "c"};
    QTest::newRow("escaped quote") << "{\"a\\\"b\"}" << QStringList{"a\"b"};
    QTest::newRow("escaped backslash") << "{\"a\\\\b\"}" << QStringList{"a\\b"};
    // An unclosed quote runs to the final brace, and a backslash followed only by that brace is
    // kept.
    QTest::newRow("backslash before final brace") << "{\"a\\}" << QStringList{"a\\"};
    // Blanks are kept, and NULL stays the four-letter text rather than becoming a missing element.
    QTest::newRow("blanks kept") << "{ a , b }" << QStringList{" a ", " b "};
    QTest::newRow("unquoted NULL") << "{NULL,x}" << QStringList{"NULL", "x"};
    // Nested arrays are not parsed, so the inner braces stay inside the elements.
    QTest::newRow("nested braces are text") << "{{1,2}}" << QStringList{"{1", "2}"};
    // A quote may open and close in the middle of an element; the parts join into one element.
    QTest::newRow("mixed quoting") << "{ab\"c d\"e}" << QStringList{"abc de"};
    QTest::newRow("unicode") << QString::fromUtf8("{\"Ünï cödé\",ß}")
                             << QStringList{QString::fromUtf8("Ünï cödé"), QString::fromUtf8("ß")};
    // Without both braces the result is empty.
    QTest::newRow("no braces") << "a,b" << QStringList{};
    QTest::newRow("no closing brace") << "{a,b" << QStringList{};
    QTest::newRow("one brace") << "{" << QStringList{};
    QTest::newRow("empty text") << "" << QStringList{};
}

void CatalogValuesTest::textArrays()
{
    QFETCH(QString, text);
    QFETCH(QStringList, elements);
    QCOMPARE(catalog::parseTextArray(text), elements);
}

namespace {

// Six hand-made results shaped like the snapshot query's answers.
std::vector<pg::Result> snapshotResults()
{
    // The answers in the order parseSnapshot reads them: search path, schemas, relations (oid,
    // schema, name, relkind), columns (relation oid, name, type), functions (seven columns) and
    // types (schema, name, field names, field types).
    return {
        fakeResult(1, {{v("{pg_catalog,public}")}}),
        fakeResult(1, {{v("other")}, {v("pg_catalog")}, {v("public")}}),
        fakeResult(4, {{v("100"), v("other"), v("t"), v("r")},
                       {v("200"), v("public"), v("T"), v("v")},
                       {v("300"), v("public"), v("t"), v("p")},
                       {v("400"), v("public"), v("blank"), null}}),
        fakeResult(3, {{v("100"), v("a"), v("integer")},
                       {v("999"), v("ghost"), v("text")},
                       {v("300"), v("x"), v("character varying(10)")},
                       {v("100"), v("b"), v("text")},
                       {v("oops"), v("nope"), v("text")}}),
        fakeResult(7, {{v("public"), v("f"), v("a integer"), v("integer"), v("f"), null, v("{a}")},
                       {v("public"), v("p"), v(""), v(""), v("p"), null, null},
                       {v("public"), v("q"), v("a integer, b text"), v("record"), null, v("{i,o,b,i}"),
                        v("{a,\"Out 1\",b,c}")}}),
        fakeResult(4, {{v("pg_catalog"), v("integer"), null, null},
                       {v("public"), v("pair"), v("{x,\"Y z\"}"), v("{integer,\"numeric(10,2)\"}")}}),
    };
}

} // namespace

void CatalogValuesTest::snapshotRejectsIncompleteAnswers()
{
    auto results = snapshotResults();
    // All six answers together are accepted. None, five or seven answers are rejected.
    QVERIFY(catalog::parseSnapshot(results, 150000));

    QVERIFY(!catalog::parseSnapshot({}, 150000));
    auto five = results;
    five.pop_back();
    QVERIFY(!catalog::parseSnapshot(five, 150000));
    auto seven = results;
    seven.push_back(fakeResult(1, {}));
    QVERIFY(!catalog::parseSnapshot(seven, 150000));

    // Replacing any one answer with an error, a command-only status, an empty-query status or a
    // default Result rejects the whole snapshot.
    for (size_t i = 0; i < results.size(); ++i) {
        for (ExecStatusType status : {PGRES_FATAL_ERROR, PGRES_COMMAND_OK, PGRES_EMPTY_QUERY}) {
            auto broken = results;
            broken[i] = fakeResult(0, {}, status);
            QVERIFY(!catalog::parseSnapshot(broken, 150000));
        }
        auto empty = results;
        empty[i] = pg::Result();
        QVERIFY(!catalog::parseSnapshot(empty, 150000));
    }
}

void CatalogValuesTest::snapshotFromResults()
{
    // The server version passes through unchanged, here 150007.
    const auto snapshot = catalog::parseSnapshot(snapshotResults(), 150007);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->serverVersion, 150007);
    QCOMPARE(snapshot->searchPath, (QStringList{"pg_catalog", "public"}));
    QCOMPARE(snapshot->schemas, (QStringList{"other", "pg_catalog", "public"}));

    // All four relations are kept in result order, including the one with a NULL relkind.
    QCOMPARE(snapshot->relations.size(), size_t(4));
    const auto &t = snapshot->relations[0];
    QCOMPARE(t.oid, 100u);
    QCOMPARE(t.schema, QStringLiteral("other"));
    QCOMPARE(t.name, QStringLiteral("t"));
    QCOMPARE(t.relkind, 'r');
    // Columns attach to their relation by oid: oid 100 gets a and b even though a column of oid
    // 300 lies between them. The row for 999, which has no relation, and the row for "oops", which
    // is not a number, attach to nothing.
    QCOMPARE(t.columns.size(), size_t(2));
    QCOMPARE(t.columns[0].name, QStringLiteral("a"));
    QCOMPARE(t.columns[0].type, QStringLiteral("integer"));
    QCOMPARE(t.columns[1].name, QStringLiteral("b"));
    QCOMPARE(snapshot->relations[1].relkind, 'v');
    QVERIFY(snapshot->relations[1].columns.empty());
    QCOMPARE(snapshot->relations[2].columns.size(), size_t(1));
    QCOMPARE(snapshot->relations[2].columns[0].type, QStringLiteral("character varying(10)"));
    // A NULL relkind becomes 'r'.
    QCOMPARE(snapshot->relations[3].relkind, 'r'); // empty relkind

    QCOMPARE(snapshot->functions.size(), size_t(3));
    QCOMPARE(snapshot->functions[0].arguments, QStringLiteral("a integer"));
    QCOMPARE(snapshot->functions[0].result, QStringLiteral("integer"));
    QCOMPARE(snapshot->functions[1].kind, 'p');
    // A NULL prokind becomes 'f'.
    QCOMPARE(snapshot->functions[2].kind, 'f'); // empty prokind
    // OUT and INOUT parameters are the columns of the rows a function returns.
    QVERIFY(snapshot->functions[0].outputs.isEmpty());
    // For the third function, the modes {i,o,b,i} line up with the names {a,"Out 1",b,c}, and only
    // the o and b positions are kept, giving "Out 1" and b. A function with NULL modes has no
    // outputs.
    QCOMPARE(snapshot->functions[2].outputs, (QStringList{"Out 1", "b"}));

    QCOMPARE(snapshot->types.size(), size_t(2));
    QCOMPARE(snapshot->types[1].schema, QStringLiteral("public"));
    QCOMPARE(snapshot->types[1].name, QStringLiteral("pair"));
    // A composite type's fields in order, with their types; none for other types.
    QVERIFY(snapshot->types[0].fields.empty());
    const auto &fields = snapshot->types[1].fields;
    QCOMPARE(fields.size(), size_t(2));
    QCOMPARE(fields[0].name, QStringLiteral("x"));
    QCOMPARE(fields[0].type, QStringLiteral("integer"));
    QCOMPARE(fields[1].name, QStringLiteral("Y z"));
    QCOMPARE(fields[1].type, QStringLiteral("numeric(10,2)"));

    // No rows anywhere: an empty but valid snapshot.
    std::vector<pg::Result> empty = {fakeResult(1, {}), fakeResult(1, {}), fakeResult(4, {}),
                                     fakeResult(3, {}), fakeResult(5, {}), fakeResult(2, {})};
    const auto bare = catalog::parseSnapshot(empty, 0);
    QVERIFY(bare);
    QVERIFY(bare->searchPath.isEmpty());
    QVERIFY(bare->relations.empty() && bare->functions.empty() && bare->types.empty());
}

void CatalogValuesTest::findRelation_data()
{
    QTest::addColumn<QStringList>("searchPath");
    QTest::addColumn<QString>("schema");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected"); // index into relations, -1 for none

    const QStringList path{"pg_catalog", "public"};
    // An unqualified name walks the search path in order. Within a schema, the first relation in
    // vector order wins whatever its relkind, so public.t finds index 2, the view, not index 3.
    QTest::newRow("path finds public") << path << "" << "t" << 2;
    QTest::newRow("explicit other") << path << "other" << "t" << 0;
    QTest::newRow("explicit public") << path << "public" << "t" << 2;
    // Names match exactly: "T" finds only the upper-case table, and a quoted name is not unquoted.
    QTest::newRow("case differs") << path << "" << "T" << 1;
    QTest::newRow("case differs, no such") << path << "" << "U" << -1;
    QTest::newRow("quoted not unquoted") << path << "" << "\"t\"" << -1;
    // Schema names match by case too.
    QTest::newRow("schema case differs") << path << "Public" << "t" << -1;
    QTest::newRow("path order wins") << QStringList{"other", "public"} << "" << "t" << 0;
    QTest::newRow("not on path") << QStringList{"pg_catalog"} << "" << "t" << -1;
    QTest::newRow("empty path") << QStringList{} << "" << "t" << -1;
    // A named schema is searched whether or not it is on the path.
    QTest::newRow("schema off path") << QStringList{} << "other" << "t" << 0;
    QTest::newRow("unknown schema") << path << "nope" << "t" << -1;
}

void CatalogValuesTest::findRelation()
{
    QFETCH(QStringList, searchPath);
    QFETCH(QString, schema);
    QFETCH(QString, name);
    QFETCH(int, expected);

    catalog::Snapshot snapshot;
    snapshot.searchPath = searchPath;
    snapshot.relations = {{1, "other", "t", 'r', {}},
                          {2, "public", "T", 'r', {}},
                          {3, "public", "t", 'v', {}},
                          {4, "public", "t", 'r', {}}};
    // The result points into snapshot.relations, so the check compares addresses, not contents.
    const catalog::Snapshot::Relation *found = snapshot.findRelation(schema, name);
    if (expected < 0)
        QVERIFY(!found);
    else
        QCOMPARE(found, &snapshot.relations[static_cast<size_t>(expected)]);
}

void CatalogValuesTest::snapshotQueryText()
{
    const QByteArray sql = catalog::snapshotQuery();
    // The exact length pins the whole text; any change to the query text must update this number.
    QCOMPARE(sql.size(), 1622);
    // Five ";SELECT " joins mean six statements, one for each answer parseSnapshot expects.
    QCOMPARE(sql.count(";SELECT "), 5);
    QVERIFY(sql.startsWith("SELECT current_schemas(true);"));
    QVERIFY(sql.endsWith(" ORDER BY 1, 2;"));
}

void CatalogValuesTest::monitoringTable()
{
    const auto &queries = catalog::monitoringQueries();
    // Every call returns the same table object.
    QCOMPARE(&queries, &catalog::monitoringQueries());
    const QStringList ids{"sessions",        "locks",          "blocking",
                          "long-running",    "overview",       "settings",
                          "database-sizes",  "largest-tables", "cache-hit",
                          "index-usage",     "vacuum",         "vacuum-progress",
                          "replication",     "replication-slots", "checkpoints",
                          "wal",             "io",             "top-statements"};
    QCOMPARE(queries.size(), size_t(18));
    for (size_t i = 0; i < queries.size(); ++i) {
        const auto &query = queries[i];
        QCOMPARE(query.id, ids[static_cast<qsizetype>(i)]);
        // The first four entries are group 0 and all the rest group 1.
        QCOMPARE(query.group, i < 4 ? 0 : 1);
        QVERIFY(!query.title.isEmpty());
        QVERIFY(!query.description.isEmpty());
        QVERIFY(query.sql);
        // Entries 0-13 give the same text for every server version, 0 included. Entries 14-17
        // depend on the version and are checked in monitoringVersions.
        if (i < 14) {
            const QByteArray text = query.sql(0);
            QVERIFY(text.startsWith("SELECT "));
            for (int version : {90600, 100000, 130000, 140000, 150007, 160000, 170002, 180000})
                QCOMPARE(query.sql(version), text);
        }
    }
    QCOMPARE(queries[2].title, QStringLiteral("Blocked Sessions"));
    QCOMPARE(queries[17].description,
             QStringLiteral("Most expensive statements; needs the pg_stat_statements extension"));
}

void CatalogValuesTest::monitoringVersions_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("contains");

    const QByteArray bgwriter = "FROM pg_stat_bgwriter";
    const QByteArray checkpointer = "SELECT * FROM pg_stat_checkpointer";
    // Checkpoints read pg_stat_bgwriter below 170000 and pg_stat_checkpointer from 170000 on;
    // version 0 takes the older branch.
    for (int version : {0, 90624, 160000, 169999})
        QTest::addRow("checkpoints %d", version) << 14 << version << bgwriter;
    for (int version : {170000, 170002, 180000})
        QTest::addRow("checkpoints %d", version) << 14 << version << checkpointer;

    // WAL needs 140000. Below that the text gives a message row instead of statistics.
    for (int version : {0, 130000, 139999})
        QTest::addRow("wal %d", version) << 15 << version
                                         << QByteArray("'Requires PostgreSQL 14 or later' AS message");
    for (int version : {140000, 150007, 170000})
        QTest::addRow("wal %d", version) << 15 << version << QByteArray("SELECT * FROM pg_stat_wal");

    // I/O statistics need 160000, with the same message row below that.
    for (int version : {0, 150007, 159999})
        QTest::addRow("io %d", version) << 16 << version
                                        << QByteArray("'Requires PostgreSQL 16 or later' AS message");
    for (int version : {160000, 170002})
        QTest::addRow("io %d", version) << 16 << version << QByteArray("FROM pg_stat_io WHERE");

    for (int version : {0, 120000, 129999})
        QTest::addRow("top %d", version) << 17 << version
                                         << QByteArray("'Requires PostgreSQL 13 or later' AS message");
    for (int version : {130000, 150007, 170002})
        QTest::addRow("top %d", version) << 17 << version << QByteArray("FROM %I.pg_stat_statements ");
}

void CatalogValuesTest::monitoringVersions()
{
    QFETCH(int, index);
    QFETCH(int, version);
    QFETCH(QByteArray, contains);
    // The data rows use only entries 14-17.
    const QByteArray sql = catalog::monitoringQueries()[static_cast<size_t>(index)].sql(version);
    // On failure the whole generated text is printed.
    QVERIFY2(sql.contains(contains), sql.constData());
}

QTEST_APPLESS_MAIN(CatalogValuesTest)
#include "tst_catalog_values.moc"
