// Semantic marks of scripts against a hand-made snapshot, through libpg_query.
#include "LanguageFixture.h"

#include "catalog/language/Semantic.h"

#include <QtTest>

using namespace tellmora;
using catalog::SemanticSpan;

namespace {

// Counts ASCII letters, digits, underscore and any byte of 0x80 or above as word bytes, so the
// bytes of UTF-8 names never act as boundaries.
bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || (static_cast<unsigned char>(c) >= 0x80);
}

// Which whole-word occurrence of needle starts at start (1-based), or 0.
int occurrence(const QByteArray &script, const QByteArray &needle, qint64 start)
{
    // n counts only whole-word matches, and only those up to start.
    int n = 0;
    // Each search resumes one byte after the last match, so overlapping matches are also examined.
    for (qsizetype at = script.indexOf(needle); at >= 0; at = script.indexOf(needle, at + 1)) {
        // The boundary check applies only on the side where the needle itself has a word byte, so
        // a slice such as "\"Mixed\"" matches next to any character.
        const bool before = at == 0 || !isWordByte(script[at - 1]) || !isWordByte(needle.front());
        const qsizetype end = at + needle.size();
        const bool after = end >= script.size() || !isWordByte(script[end]) || !isWordByte(needle.back());
        if (!before || !after)
            continue;
        ++n;
        // In "SELECT t.nosuch, t.id FROM t", the final t is the third whole-word "t": the t inside
        // SELECT is upper case, so it never matches, and that gives "R t#3".
        if (at == start)
            return n;
    }
    // When no whole-word match starts at start, 0 is returned and describe() prints "#0".
    return 0;
}

const char *kindLetter(SemanticSpan::Kind kind)
{
    // Each kind maps to a short code: upper case for catalog marks, lower case for marks inside
    // embedded bodies.
    switch (kind) {
    case SemanticSpan::Relation: return "R";
    case SemanticSpan::CteReference: return "Q";
    case SemanticSpan::Column: return "C";
    case SemanticSpan::Function: return "F";
    case SemanticSpan::UnknownRelation: return "UR";
    case SemanticSpan::UnknownColumn: return "UC";
    case SemanticSpan::EmbeddedBody: return "B";
    case SemanticSpan::EmbeddedKeyword: return "k";
    case SemanticSpan::EmbeddedString: return "s";
    case SemanticSpan::EmbeddedComment: return "c";
    case SemanticSpan::EmbeddedNumber: return "n";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

// "kind slice[#n] text": the slice is the marked bytes, n which whole-word
// occurrence of it the mark starts at (left out for the first).
QStringList describe(const QByteArray &script, const std::vector<SemanticSpan> &spans)
{
    QStringList out;
    for (const SemanticSpan &span : spans) {
        // The slice is the marked bytes taken as they are from the script, so a quoted name keeps
        // its quotes.
        const QByteArray slice = script.mid(span.start, span.length);
        QString line = QLatin1String(kindLetter(span.kind)) + QLatin1Char(' ') + QString::fromUtf8(slice);
        const int n = occurrence(script, slice, span.start);
        // The first occurrence gets no suffix; any other value, 0 included, is printed as "#n".
        if (n != 1)
            line += QLatin1Char('#') + QString::number(n);
        // The tooltip text is appended only when there is some, so marks without text end at the
        // slice.
        if (!span.text.isEmpty())
            line += QLatin1Char(' ') + span.text;
        out << line;
    }
    return out;
}

// The prefix of every unknown-relation tooltip, followed by the name as written.
const QString unknown = QStringLiteral("Not in the catalog loaded when connecting: ");
// Tooltip for the fixture's table t, used by many rows below.
const QString tableT = QStringLiteral("table public.t, 2 columns");

} // namespace

class TestSemantic : public QObject
{
    Q_OBJECT

private slots:
    // Each row lists every mark of the whole script in the order analyzeScript returns them.
    void withSnapshot_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        using L = QStringList;
        // A name missing from the snapshot gets an unknown-relation mark whose text ends with that
        // name.
        QTest::newRow("unknown table") << QByteArray("SELECT * FROM nosuch") << L{"UR nosuch " + unknown + "nosuch"};
        // The one expected mark is on the CREATE's name, occurrence 1; the later SELECT's nosuch
        // is expected to get no mark.
        QTest::newRow("created before") << QByteArray("CREATE TABLE nosuch (a int);\nSELECT * FROM nosuch;")
                                        << L{"R nosuch table public.nosuch, 1 columns"};
        // A CREATE later in the script keeps the earlier SELECT from being flagged. UNLOGGED and
        // IF NOT EXISTS are skipped, and the schema s comes from the qualified name.
        QTest::newRow("created after")
            << QByteArray("SELECT * FROM nosuch;\nCREATE UNLOGGED TABLE IF NOT EXISTS s.nosuch (a int);")
            << L{"R nosuch#2 table s.nosuch, 1 columns"};
        // Created views and sequences, and the SELECT that reads them, are expected to produce no
        // marks.
        QTest::newRow("created view and sequence")
            << QByteArray("CREATE OR REPLACE TEMP VIEW vv AS SELECT 1;\nCREATE SEQUENCE sq;\nSELECT * FROM vv, sq")
            << L{};
        // Only the read table t is marked; made, created by SELECT INTO, gets no mark on either
        // statement.
        QTest::newRow("select into")
            << QByteArray("SELECT * INTO TEMP TABLE made FROM t;\nSELECT * FROM made") << L{"R t " + tableT};
        // A created foreign table, and the SELECT from it, are expected to produce no marks.
        QTest::newRow("foreign table defines") << QByteArray("CREATE FOREIGN TABLE ft (a int) SERVER x;\nSELECT * FROM ft")
                                               << L{};
        // DROP and ALTER of a name the catalog lacks get no unknown-relation mark.
        QTest::newRow("drop and alter") << QByteArray("DROP TABLE nosuch;\nALTER TABLE nosuch ADD COLUMN a int;")
                                        << L{};
        // s.t is not the fixture's public.t, so it is unknown; the mark covers only "t", and the
        // text names only t.
        QTest::newRow("insert into s.t") << QByteArray("INSERT INTO s.t VALUES (1)") << L{"UR t " + unknown + "t"};
        // A qualified unknown column gets UC. A known one gets C with its type and owner, and the
        // relation's mark follows them here.
        QTest::newRow("unknown column") << QByteArray("SELECT t.nosuch, t.id FROM t")
                                        << L{"UC nosuch public.t has no column nosuch",
                                             QString::fromUtf8("C id integer \u00b7 t.id"), "R t#3 " + tableT};
        // An unqualified column not found anywhere gets no UC mark.
        QTest::newRow("unqualified unknown column") << QByteArray("SELECT nosuch FROM t") << L{"R t " + tableT};
        // An unqualified column is looked up across every FROM relation and resolves to
        // orders.total.
        QTest::newRow("unqualified column")
            << QByteArray("SELECT total FROM t, orders")
            << L{QString::fromUtf8("C total numeric(10,2) \u00b7 orders.total"), "R t " + tableT,
                 "R orders table public.orders, 2 columns"};
        // System columns get neither C nor UC.
        QTest::newRow("system columns") << QByteArray("SELECT t.ctid, t.xmin, t.tableoid FROM t") << L{"R t#4 " + tableT};
        // The alias named in the lock clause adds no marks.
        QTest::newRow("locked alias") << QByteArray("SELECT * FROM t x FOR NO KEY UPDATE OF x SKIP LOCKED")
                                      << L{"R t " + tableT};
        // A column through alias x resolves to t's column.
        QTest::newRow("alias") << QByteArray("SELECT x.id FROM t AS x")
                               << L{QString::fromUtf8("C id integer \u00b7 t.id"), "R t " + tableT};
        // schema.table.column resolves like table.column, and unknown columns still get UC.
        QTest::newRow("schema.table.column") << QByteArray("SELECT public.t.id, public.t.nope FROM public.t")
                                             << L{QString::fromUtf8("C id integer \u00b7 t.id"),
                                                  "UC nope public.t has no column nope", "R t#3 " + tableT};
        // The "one" in c.one is the second whole-word "one", and the FROM c is the third "c". The
        // column's text is the CTE name, and the CTE reference gets Q.
        QTest::newRow("cte") << QByteArray("WITH c AS (SELECT 1 AS one) SELECT c.one FROM c")
                             << L{"C one#2 c", "Q c#3 WITH query"};
        // A sub-select column is marked with its alias as text, and no type.
        QTest::newRow("sub-select") << QByteArray("SELECT s.n FROM (SELECT 1 AS n) AS s") << L{"C n s"};
        // Two sources sharing alias x leave x.id unmarked, while both tables are still marked.
        QTest::newRow("ambiguous qualifier")
            << QByteArray("SELECT x.id FROM t x JOIN orders x ON true")
            << L{"R t " + tableT, "R orders table public.orders, 2 columns"};
        // t.* gets no column mark.
        QTest::newRow("star") << QByteArray("SELECT t.* FROM t") << L{"R t#2 " + tableT};
        // A function mark's text is the signature with its result type.
        QTest::newRow("count") << QByteArray("SELECT count(*) FROM t")
                               << L{QString::fromUtf8("F count pg_catalog.count() \u2192 bigint"),
                                    "R t " + tableT};
        // Only sales.g is expected to be marked; the unqualified g and nofunc get no mark of any
        // kind.
        QTest::newRow("qualified function") << QByteArray("SELECT sales.g('x'), g('y'), nofunc(1)")
                                            << L{QString::fromUtf8("F g sales.g(text) \u2192 void")};
        // The relkind decides the wording of the text. The mark on the quoted name covers the
        // quotes, while the text shows the name unquoted.
        QTest::newRow("kinds and one column")
            << QByteArray("SELECT * FROM v, sales.\"Mixed\", sales.fx, sales.mv")
            << L{"R v view public.v, 1 columns", "R \"Mixed\" partitioned table sales.Mixed, 1 columns",
                 "R fx foreign table sales.fx, 0 columns", "R mv materialized view sales.mv, 1 columns"};
        // pg_catalog relations are found without a schema.
        QTest::newRow("catalog relation")
            << QByteArray("SELECT relname FROM pg_class")
            << L{QString::fromUtf8("C relname name \u00b7 pg_class.relname"),
                 "R pg_class table pg_catalog.pg_class, 2 columns"};
        // A statement that ends mid-name still gets marks.
        QTest::newRow("token mode") << QByteArray("SELECT t.id FROM t WHERE t.")
                                    << L{QString::fromUtf8("C id integer \u00b7 t.id"), "R t#2 " + tableT};
        // In that mode an unknown relation gets no UR mark.
        QTest::newRow("token mode unknown is silent") << QByteArray("SELECT * FROM nosuch WHERE") << L{};
        // The last expected mark is "C name text · t.name", built by replacing the type in a
        // copied string. The psql variables themselves get no marks.
        QTest::newRow("psql variables masked")
            << QByteArray("SELECT :v, :'w', t.id FROM t WHERE name = :\"x\"")
            << L{QString::fromUtf8("C id integer \u00b7 t.id"), "R t#2 " + tableT,
                 QString::fromUtf8("C name integer \u00b7 t.name").replace("integer", "text")};
        // Backslash commands get no marks, and the SQL between them is still analysed.
        QTest::newRow("meta-commands") << QByteArray("\\set v 1\nSELECT * FROM t;\n\\echo :v\n")
                                       << L{"R t " + tableT};
        // Only the relation and the WHERE column id are expected; the column assigned by SET gets
        // no mark.
        QTest::newRow("update set") << QByteArray("UPDATE t SET name = 'x' WHERE id = 1")
                                    << L{"R t " + tableT, QString::fromUtf8("C id integer \u00b7 t.id")};
        // Text after "\\;" is SQL, each part a statement of its own.
        QTest::newRow("chain") << QByteArray("SELECT t.id FROM t \\; SELECT o.nope FROM orders o \\; SELECT * FROM nosuch;")
                               << L{QString::fromUtf8("C id integer \u00b7 t.id"), "R t#2 " + tableT,
                                    "UC nope public.orders has no column nope", "R orders table public.orders, 2 columns",
                                    "UR nosuch " + unknown + "nosuch"};
        // A table created in one part of a "\;" chain is known in the next part.
        QTest::newRow("chain creates") << QByteArray("CREATE TABLE made (a int) \\; SELECT * FROM made")
                                       << L{"R made table public.made, 1 columns"};
        // A quoted name being typed keeps to its own statement.
        QTest::newRow("unclosed quoted name")
            << QByteArray("SELECT \"C FROM t WHERE t.id = 1;\nSELECT * FROM nosuch;\nSELECT t.nope FROM t;")
            << L{"R t " + tableT, QString::fromUtf8("C id integer \u00b7 t.id"), "UR nosuch " + unknown + "nosuch",
                 "UC nope public.t has no column nope", "R t#4 " + tableT};
    }
    void withSnapshot()
    {
        // The same data columns serve scriptEffects, which calls this slot directly.
        QFETCH(QByteArray, script);
        QFETCH(QStringList, expected);
        const catalog::Snapshot snapshot = test::languageSnapshot();
        // Offsets 0 to -1 cover the whole script.
        QCOMPARE(describe(script, catalog::analyzeScript(script, &snapshot, 0, -1)), expected);
    }

    // What earlier statements of the script made, altered or may have made
    // without the analysis seeing it.
    void scriptEffects_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        using L = QStringList;
        // The "x" in the SELECT is the second whole-word x, after the column in the CREATE.
        const QString x = QString::fromUtf8("C x#2 integer \u00b7 orders.x");

        // A DO block or a procedure may create, alter or rename anything: names not
        // found and columns of relations made before it are no longer checked.
        QTest::newRow("table made in a DO block")
            << QByteArray("DO $$ BEGIN CREATE TABLE IF NOT EXISTS migrations_done (id int); END $$;\n"
                          "SELECT id FROM migrations_done;")
            << L{};
        // Once a DO block has run, even a schema-qualified unknown name gets no mark, and its
        // columns are not checked.
        QTest::newRow("table made by EXECUTE in a DO block")
            << QByteArray("DO $fn$ BEGIN EXECUTE 'CREATE TABLE made (a int)'; END $fn$;\n"
                          "SELECT m.a FROM sales.made m")
            << L{};
        // The table inside the DO body is its first t; the SELECT's t is #2. It is still marked,
        // but x.label is not checked.
        QTest::newRow("column renamed in a DO block")
            << QByteArray("DO LANGUAGE plpgsql $$ BEGIN ALTER TABLE t RENAME COLUMN name TO label; END $$;\n"
                          "SELECT x.label FROM t x")
            << L{"R t#2 " + tableT};
        // An ALTER after the DO block is applied: the ALTER's t shows the snapshot's 2 columns,
        // the SELECT's t shows 3, and c is known. label is still not checked.
        QTest::newRow("altered after a DO block")
            << QByteArray("DO $$ BEGIN NULL; END $$;\nALTER TABLE t ADD COLUMN c int;\nSELECT x.label, x.c FROM t x")
            << L{"R t " + tableT, QString::fromUtf8("C c#2 integer \u00b7 t.c"), "R t#2 table public.t, 3 columns"};
        // A CREATE is read when its name is first looked up, maybe after a DO
        // block that followed it: its columns are known only up to that block.
        QTest::newRow("made before a DO block, looked up after it")
            << QByteArray("CREATE TABLE n (a int);\nDO $$ BEGIN ALTER TABLE n ADD b int; END $$;\nSELECT x.b FROM n x")
            << L{"R n table public.n, 1 columns"};
        // CALL is treated like a DO block. A temporary table lands in pg_temp, and x.b is not
        // checked.
        QTest::newRow("temporary, made before a DO block, looked up after it")
            << QByteArray("CREATE TEMP TABLE n (a int);\nCALL add_b();\nSELECT x.b FROM n x")
            << L{"R n table pg_temp.n, 1 columns"};
        // The second CREATE's name is the third n; it keeps the one-column table from before. The
        // SELECT's n is not expected to get a mark, and x.b is not checked.
        QTest::newRow("made before a DO block, kept by a CREATE after it")
            << QByteArray("CREATE TABLE n (a int);\nDO $$ BEGIN ALTER TABLE n ADD b int; END $$;\n"
                          "CREATE TABLE IF NOT EXISTS n (c int);\nSELECT x.b FROM n x")
            << L{"R n table public.n, 1 columns", "R n#3 table public.n, 1 columns"};
        // A DO block inside a rolled-back transaction no longer counts, so x.b is checked and gets
        // UC.
        QTest::newRow("made before a DO block rolled back")
            << QByteArray("CREATE TABLE n (a int);\nBEGIN;\nDO $$ BEGIN ALTER TABLE n ADD b int; END $$;\nROLLBACK;\n"
                          "SELECT x.b FROM n x")
            << L{"R n table public.n, 1 columns", "UC b#2 public.n has no column b"};
        // After CALL an unknown table gets no UR, and o.label is not checked, while orders is
        // still marked.
        QTest::newRow("procedure called")
            << QByteArray("CALL make_tables();\nSELECT * FROM made;\nSELECT o.label FROM orders o")
            << L{"R orders table public.orders, 2 columns"};
        // A DROP after the DO block is still applied, so t becomes unknown again.
        QTest::newRow("dropped after a DO block")
            << QByteArray("DO $$ BEGIN NULL; END $$;\nDROP TABLE t;\nSELECT * FROM t")
            << L{"UR t#2 " + unknown + "t"};
        // A table created after the DO block is fully known, so n.b gets UC.
        QTest::newRow("created after a DO block")
            << QByteArray("DO $$ BEGIN NULL; END $$;\nCREATE TABLE n (a int);\nSELECT n.a, n.b FROM n")
            << L{"R n table public.n, 1 columns", QString::fromUtf8("C a#2 integer \u00b7 n.a"),
                 "UC b public.n has no column b"};
        // The DO block may already have made n, so IF NOT EXISTS gives no known column list and
        // nothing is marked.
        QTest::newRow("made again after a DO block if not there")
            << QByteArray("DO $$ BEGIN CREATE TABLE n (a int); END $$;\nCREATE TABLE IF NOT EXISTS n (b int);\n"
                          "SELECT n.a FROM n")
            << L{};
        // Comments before a lower-case do do not hide it.
        QTest::newRow("comment before a DO block")
            << QByteArray("SELECT 1;\n-- once\n/* only */ do $$ BEGIN CREATE TABLE made (a int); END $$;\n"
                          "SELECT * FROM made")
            << L{};
        // The rolled-back DO block no longer excuses made, the SELECT's "made" (#2), and column
        // checks resume for t.
        QTest::newRow("DO block rolled back")
            << QByteArray("BEGIN;\nDO $$ BEGIN CREATE TABLE made (a int); END $$;\nROLLBACK;\n"
                          "SELECT * FROM made;\nSELECT x.nope FROM t x")
            << L{"UR made#2 " + unknown + "made", "UC nope public.t has no column nope", "R t " + tableT};
        // A committed DO block keeps excusing unknown names.
        QTest::newRow("DO block committed")
            << QByteArray("BEGIN;\nDO $$ BEGIN CREATE TABLE made (a int); END $$;\nCOMMIT;\nSELECT * FROM made")
            << L{};
        // IF NOT EXISTS may have found the table a DO block made: rolled back, it is still there.
        QTest::newRow("made again if not there, rolled back")
            << QByteArray("DO $$ BEGIN CREATE TABLE made (a int); END $$;\nBEGIN;\n"
                          "CREATE TABLE IF NOT EXISTS made (a int);\nROLLBACK;\nSELECT * FROM made")
            << L{};
        // A rollback to a savepoint taken after the DO block keeps the DO block's effect.
        QTest::newRow("made again if not there, rolled back to a savepoint")
            << QByteArray("BEGIN;\nDO $$ BEGIN CREATE TABLE made (a int); END $$;\nSAVEPOINT s;\n"
                          "CREATE TABLE IF NOT EXISTS made (a int);\nROLLBACK TO s;\nCOMMIT;\nSELECT * FROM made")
            << L{};
        // The DO block itself is rolled back, so made is unknown at its third occurrence.
        QTest::newRow("made in a DO block, then again if not there, all rolled back")
            << QByteArray("BEGIN;\nDO $$ BEGIN CREATE TABLE made (a int); END $$;\n"
                          "CREATE TABLE IF NOT EXISTS made (a int);\nROLLBACK;\nSELECT * FROM made")
            << L{"UR made#3 " + unknown + "made"};

        // A second CREATE ... IF NOT EXISTS of a temporary table does nothing.
        QTest::newRow("temporary table made twice")
            << QByteArray("CREATE TEMP TABLE IF NOT EXISTS tt (a int);\n"
                          "CREATE TEMPORARY TABLE IF NOT EXISTS tt (b int);\nSELECT x.a, x.b FROM tt x")
            << L{"R tt table pg_temp.tt, 1 columns", "R tt#2 table pg_temp.tt, 1 columns",
                 QString::fromUtf8("C a#2 integer \u00b7 tt.a"), "UC b#2 pg_temp.tt has no column b"};

        // A table created in pg_temp is temporary and comes first on the path.
        QTest::newRow("created in pg_temp")
            << QByteArray("CREATE TABLE pg_temp.orders (x int);\nSELECT o.x FROM orders o")
            << L{"R orders table pg_temp.orders, 1 columns", x};
        // An upper-case schema name folds to pg_temp.
        QTest::newRow("created in PG_TEMP")
            << QByteArray("CREATE TABLE PG_TEMP.orders (x int);\nSELECT o.x FROM orders o")
            << L{"R orders table pg_temp.orders, 1 columns", x};
        // The temporary orders hides public.orders, so id, which only the catalog table has, gets
        // UC.
        QTest::newRow("created in \"pg_temp\"")
            << QByteArray("CREATE TABLE \"pg_temp\".orders (x int);\nSELECT o.x, o.id FROM orders o")
            << L{"R orders table pg_temp.orders, 1 columns", x, "UC id pg_temp.orders has no column id"};
        // A numbered pg_temp_N schema is reported as pg_temp.
        QTest::newRow("created in pg_temp_3")
            << QByteArray("CREATE TABLE pg_temp_3.orders (x int);\nSELECT o.x FROM orders o")
            << L{"R orders table pg_temp.orders, 1 columns", x};
        // pg_temporal is an ordinary schema not on the path, so the SELECT's orders is the
        // catalog's, and x gets UC there.
        QTest::newRow("created in a schema named like pg_temp")
            << QByteArray("CREATE TABLE pg_temporal.orders (x int);\nSELECT o.x FROM orders o")
            << L{"R orders table pg_temporal.orders, 1 columns", "UC x#2 public.orders has no column x",
                 "R orders#2 table public.orders, 2 columns"};

        // EXCLUDE starts a constraint only when USING or "(" follows it.
        QTest::newRow("column named exclude")
            << QByteArray("CREATE TABLE f (id int, exclude text, EXCLUDE USING btree (id WITH =), "
                          "EXCLUDE (id WITH =));\nSELECT f.exclude, f.nope FROM f")
            << L{"R f table public.f, 2 columns", QString::fromUtf8("C exclude#2 text \u00b7 f.exclude"),
                 "UC nope public.f has no column nope"};
        // In ALTER TABLE, "ADD exclude int" adds a column, while "ADD EXCLUDE (" adds a
        // constraint; t ends with 3 columns.
        QTest::newRow("column named exclude added")
            << QByteArray("ALTER TABLE t ADD exclude int, ADD EXCLUDE (id WITH =);\nSELECT x.exclude, x.id FROM t x")
            << L{"R t " + tableT, QString::fromUtf8("C exclude#2 integer \u00b7 t.exclude"),
                 QString::fromUtf8("C id#2 integer \u00b7 t.id"), "R t#2 table public.t, 3 columns"};

        // The name a CREATE statement gives is the relation it creates.
        QTest::newRow("temporary table beside a catalog one")
            << QByteArray("CREATE TEMP TABLE orders (x int)") << L{"R orders table pg_temp.orders, 1 columns"};
        // The mark describes the new table in sales, not the catalog's public.orders.
        QTest::newRow("table in another schema than a catalog one")
            << QByteArray("CREATE TABLE sales.orders (x int, y text)") << L{"R orders table sales.orders, 2 columns"};
        // IF NOT EXISTS keeps the catalog table, so the mark shows public.orders with its 2
        // columns.
        QTest::newRow("catalog table kept by IF NOT EXISTS")
            << QByteArray("CREATE TABLE IF NOT EXISTS orders (x int)") << L{"R orders table public.orders, 2 columns"};
        // A created temporary view gets no mark.
        QTest::newRow("temporary view beside a catalog one")
            << QByteArray("CREATE TEMP VIEW v AS SELECT 1 AS x") << L{};
        // OR REPLACE marks the catalog's existing view v.
        QTest::newRow("view replaced") << QByteArray("CREATE OR REPLACE VIEW v AS SELECT 1 AS x")
                                       << L{"R v view public.v, 1 columns"};
    }
    // QFETCH reads this test's own rows, which have the same column names as withSnapshot_data.
    void scriptEffects() { withSnapshot(); }

    // Only the last statement in range: the CREATE statements before it are read all the same.
    void createdTwiceBeforeTheRange_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("temporary") << QByteArray("CREATE TEMP TABLE IF NOT EXISTS tt (a int);\n"
                                                 "CREATE TEMP TABLE IF NOT EXISTS tt (b int);\n");
        // The plain variant depends on IF NOT EXISTS leaving the first tt in place.
        QTest::newRow("plain") << QByteArray("CREATE TABLE tt (a int);\nCREATE TABLE IF NOT EXISTS tt (b int);\n");
    }
    void createdTwiceBeforeTheRange()
    {
        QFETCH(QByteArray, script);
        const catalog::Snapshot snapshot = test::languageSnapshot();
        // from is the length before the SELECT is appended, so only the SELECT lies in the range.
        const qint64 from = script.size();
        script += "SELECT x.a, x.b FROM tt x";
        QStringList marks;
        for (const QString &line : describe(script, catalog::analyzeScript(script, &snapshot, from, -1)))
            marks << line.section(QLatin1Char(' '), 0, 1);
        // a and b are each the second whole-word occurrence, after the column in the first CREATE.
        // b is unknown because the second CREATE changed nothing.
        QCOMPARE(marks, (QStringList{"C a#2", "UC b#2"}));
    }

    // Tool tips show names as they are, even names that look like placeholders.
    void tooltipsKeepNamesAsWritten()
    {
        // A mutable copy, so a relation can be added to it.
        catalog::Snapshot snapshot = test::languageSnapshot();
        // Adds a table and a column whose names contain "%" sequences.
        snapshot.relations.push_back({200, "public", "odd%1", 'r', {{"c%2", "integer"}}});
        const QByteArray script = "SELECT \"c%2\" FROM \"odd%1\"";
        QStringList texts;
        for (const catalog::SemanticSpan &span : catalog::analyzeScript(script, &snapshot, 0, -1))
            texts << span.text;
        // The expected texts keep "%1" and "%2" as written, in both the column mark and the
        // relation mark.
        QCOMPARE(texts, (QStringList{QString::fromUtf8("integer \u00b7 odd%1.c%2"), "table public.odd%1, 1 columns"}));
    }

    // Calls the parser makes up from keywords spell no function name in the
    // text: no function mark on NOT, AT, SIMILAR or TRIM.
    void keywordCalls_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        using L = QStringList;
        QTest::newRow("not like escape") << QByteArray("SELECT 'a' NOT LIKE 'b' ESCAPE '!'") << L{};
        QTest::newRow("like escape") << QByteArray("SELECT 'a' LIKE 'b' ESCAPE '!', 'a' NOT ILIKE 'b' ESCAPE '!'")
                                     << L{};
        QTest::newRow("similar to") << QByteArray("SELECT 'a' SIMILAR TO 'b', 'a' NOT SIMILAR TO 'b' ESCAPE '#'")
                                    << L{};
        // AT TIME ZONE adds no mark; only the explicit now() is marked.
        QTest::newRow("at time zone") << QByteArray("SELECT now() AT TIME ZONE 'UTC'") << L{"F now"};
        QTest::newRow("trim") << QByteArray("SELECT trim(both 'x' from 'xax'), trim(leading from ' a')") << L{};
        // Functions called by name are marked, including the ones the keyword forms above map to.
        QTest::newRow("written by name") << QByteArray("SELECT btrim('x'), pg_catalog.like_escape('a', 'b'), timezone('UTC', now())")
                                         << L{"F btrim", "F like_escape", "F timezone", "F now"};
        // SQL-syntax calls whose keyword is the function's own name keep their mark.
        QTest::newRow("extract and substring") << QByteArray("SELECT extract(year FROM now()), substring('abc' FROM 2)")
                                               << L{"F extract", "F now", "F substring"};
        // Four "now" marks plus OVERLAPS, each distinguished by its occurrence number.
        QTest::newRow("overlaps") << QByteArray("SELECT (now(), now()) OVERLAPS (now(), now())")
                                  << L{"F now", "F now#2", "F OVERLAPS", "F now#3", "F now#4"};
    }
    void keywordCalls()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, expected);
        // Adds pg_catalog entries for each function a keyword form might map to, so that a missing
        // mark cannot come from a lookup failure.
        catalog::Snapshot snapshot = test::languageSnapshot();
        for (const char *name : {"like_escape", "timezone", "btrim", "ltrim", "similar_to_escape", "extract",
                                 "substring", "overlaps", "now"})
            snapshot.functions.push_back({"pg_catalog", name, "text", "text", 'f'});
        QStringList marks;
        for (const QString &line : describe(script, catalog::analyzeScript(script, &snapshot, 0, -1))) {
            // Only function marks are kept, trimmed to their kind and slice.
            if (line.startsWith(QLatin1String("F ")))
                marks << line.section(QLatin1Char(' '), 0, 1);
        }
        QCOMPARE(marks, expected);
    }

    // A body mark covers the body bytes and carries the language as its text. Marks for keywords,
    // strings, comments and numbers inside the body follow it.
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("expected");
        using L = QStringList;
        // The body includes its trailing newline, so the line shows "\n" before the language.
        QTest::newRow("plpython3u")
            << QByteArray("CREATE FUNCTION f() RETURNS int AS $$return 1 # c\n$$ LANGUAGE plpython3u")
            << L{"B return 1 # c\n plpython3u", "k return", "n 1", "c # c"};
        QTest::newRow("language first")
            << QByteArray("CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE plpython3u AS $b$'s'$b$")
            << L{"B 's' plpython3u", "s 's'"};
        // plpgsql and sql bodies get no body marks here.
        QTest::newRow("plpgsql") << QByteArray("CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql")
                                 << L{};
        QTest::newRow("sql") << QByteArray("CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql") << L{};
        QTest::newRow("plain do") << QByteArray("DO $$ BEGIN NULL; END $$") << L{};
        QTest::newRow("do plperl") << QByteArray("DO $$my $x = 1;$$ LANGUAGE plperl")
                                   << L{"B my $x = 1; plperl", "k my", "n 1"};
        // A C function given as file and symbol strings gets no marks.
        QTest::newRow("language c file") << QByteArray("CREATE FUNCTION f() RETURNS int AS 'lib', 'sym' LANGUAGE c")
                                         << L{};
        // A dollar-quoted C body gets a body mark but no marks inside it.
        QTest::newRow("language c dollars") << QByteArray("CREATE FUNCTION f() RETURNS int AS $$lib\n$$ LANGUAGE c")
                                            << L{"B lib\n c"};
        // The body is still marked when the routine's header fails to parse.
        QTest::newRow("unparsable routine")
            << QByteArray("CREATE FUNCTION f( RETURNS int AS $$return 1$$ LANGUAGE plpython3u")
            << L{"B return 1 plpython3u", "k return", "n 1"};
        // A single-quoted body is marked without its quotes.
        QTest::newRow("procedure quoted string python")
            << QByteArray("CREATE PROCEDURE p() AS 'pass' LANGUAGE plpython3u") << L{"B pass plpython3u", "k pass"};
    }
    void bodies()
    {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, expected);
        // Without a snapshot, only body marks can appear.
        QCOMPARE(describe(script, catalog::analyzeScript(script, nullptr, 0, -1)), expected);
        // A snapshot adds catalog marks but never changes the body marks.
        const catalog::Snapshot snapshot = test::languageSnapshot();
        QStringList bodyOnly;
        // Function marks that the snapshot adds are dropped; the remaining marks must match the
        // no-snapshot run exactly.
        for (const QString &line : describe(script, catalog::analyzeScript(script, &snapshot, 0, -1))) {
            if (!line.startsWith(QLatin1String("F ")))
                bodyOnly << line;
        }
        QCOMPARE(bodyOnly, expected);
    }

    void bodyFirstAtSameStart()
    {
        // A body whose first word is a keyword, so two marks start at the same byte.
        const QByteArray script = "DO $$return 1$$ LANGUAGE plpython3u";
        const auto spans = catalog::analyzeScript(script, nullptr, 0, -1);
        QCOMPARE(spans.size(), size_t(3));
        QCOMPARE(spans[0].kind, SemanticSpan::EmbeddedBody);
        QCOMPARE(spans[1].kind, SemanticSpan::EmbeddedKeyword);
        QCOMPARE(spans[0].start, spans[1].start);
        // The body mark starts at "return" and has length 8, the size of "return 1".
        QCOMPARE(spans[0].start, script.indexOf("return"));
        QCOMPARE(spans[0].length, 8);
    }

    // Checks the oid and relkind on a relation mark, both taken from the fixture's sales.mv.
    void relationFields()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        const QByteArray script = "SELECT 1;\nSELECT * FROM sales.mv";
        const auto spans = catalog::analyzeScript(script, &snapshot, 0, -1);
        // "SELECT 1" adds no marks, so the one span is for mv.
        QCOMPARE(spans.size(), size_t(1));
        QCOMPARE(spans[0].start, script.indexOf("mv"));
        QCOMPARE(spans[0].length, 2);
        QCOMPARE(spans[0].oid, 105u);
        QCOMPARE(spans[0].relkind, 'm');
    }

    void ranges_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<QStringList>("expected");
        // Statements (without their ';'): [0,15) [20,40) [42,62).
        QTest::newRow("all") << qint64(0) << qint64(-1)
                             << QStringList{"R t " + tableT, "UR nosuch " + unknown + "nosuch",
                                            "R orders table public.orders, 2 columns"};
        // A range inside the second statement selects only that statement.
        QTest::newRow("second only") << qint64(25) << qint64(30) << QStringList{"UR nosuch " + unknown + "nosuch"};
        // A range that starts at the first statement's end offset, 15, still selects it.
        QTest::newRow("touches first at its end") << qint64(15) << qint64(18) << QStringList{"R t " + tableT};
        // A range of zero width at 42, where the third statement starts, selects that statement.
        QTest::newRow("touches last at its start")
            << qint64(42) << qint64(42) << QStringList{"R orders table public.orders, 2 columns"};
        // A range lying wholly in the blank lines between statements selects none.
        QTest::newRow("none") << qint64(16) << qint64(19) << QStringList{};
        // A start past the end of the script gives no marks.
        QTest::newRow("past the end") << qint64(500) << qint64(-1) << QStringList{};
    }
    void ranges()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(QStringList, expected);
        // The three blank lines make the offsets given in ranges_data.
        const QByteArray script = "SELECT * FROM t;\n\n\n\nSELECT * FROM nosuch;\nSELECT * FROM orders;";
        const catalog::Snapshot snapshot = test::languageSnapshot();
        QCOMPARE(describe(script, catalog::analyzeScript(script, &snapshot, from, to)), expected);
    }

    void noSnapshotNoCatalogMarks()
    {
        // Without a snapshot a script with no embedded body gets no marks, and empty input gets
        // none either.
        QVERIFY(catalog::analyzeScript("SELECT t.x FROM nosuch t", nullptr, 0, -1).empty());
        QVERIFY(catalog::analyzeScript(QByteArray(), nullptr, 0, -1).empty());
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestSemantic)
#include "tst_semantic.moc"
