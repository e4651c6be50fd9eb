// Row export writer and generated row statements, without a server.
#include "catalog/rows/EditTarget.h"
#include "catalog/rows/Export.h"
#include "catalog/names/Names.h"
#include "TypedResult.h"

#include <QtTest>

using namespace tellmora;
using namespace tellmora::catalog;
using test::ColumnDef;
using test::TypedCell;

namespace {

// A cell with no value, which every format under test must show as its NULL form rather than as an
// empty string.
const TypedCell Null = std::nullopt;

// Builds a cell from C text; the bytes run only up to the first zero byte, so cells that must hold
// exact bytes, such as an emoji or bytes that are not UTF-8, are built with QByteArray directly.
TypedCell v(const char *text)
{
    return QByteArray(text);
}

// A store with the columns id and name and no source table, shared by the insert and empty-result
// cases; the numbers beside the names are the column types the writers look at.
pg::RowStore idName(const std::vector<std::vector<TypedCell>> &rows)
{
    return test::typedStore({{"id", 23}, {"name", 25}}, rows);
}

// The two results of the edit target's catalog query for a table with the
// key id and a column name.
std::vector<pg::Result> lookup(const QString &schema, const QString &table, bool temporarySchema = false)
{
    // The first result is one row naming the schema and the table, with temporarySchema turning
    // its fifth field from f to t; the second holds one row per column, numbered 1 and 2, each
    // with a one-part type list in braces.
    return {test::typedResult({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}},
                              {{schema.toUtf8(), table.toUtf8(), v("r"), v("1"), v(temporarySchema ? "t" : "f"), v("t")}}),
            test::typedResult({{"n"}, {"name"}, {"ro"}, {"fl"}, {"co"}, {"dt"}, {"parts"}, {"ar"}},
                              {{v("1"), v("id"), v("f"), v("f"), v("f"), v("f"), v("{23}"), v("f")},
                               {v("2"), v("name"), v("f"), v("f"), v("f"), v("f"), v("{25}"), v("f")}})};
}

// The same for public.t with the key k, made of the types in parts, and v.
// Of the types the cases use, 1007 (int[]), 1009 (text[]), 1187, 2211 and
// 791 are arrays.
std::vector<pg::Result> keyLookup(const QByteArray &parts)
{
    // The ar field of k is set from parts: any listed array type among its entries makes it t.
    bool arrays = false;
    // Drops the braces and splits on commas; for example "{1186,1187}" gives 1186 and 1187, and
    // 1187 is listed, so arrays becomes true, while "{1186,16501}" leaves it false.
    for (const QByteArray &part : parts.mid(1, parts.size() - 2).split(','))
        arrays = arrays || QByteArrayList{"1007", "1009", "1187", "2211", "791"}.contains(part);
    // The table is always public.t, so the key cases differ only in the type list of k and its
    // array flag; v stays a plain one-part column.
    return {test::typedResult({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}},
                              {{v("public"), v("t"), v("r"), v("1"), v("f"), v("t")}}),
            test::typedResult({{"n"}, {"name"}, {"ro"}, {"fl"}, {"co"}, {"dt"}, {"parts"}, {"ar"}},
                              {{v("1"), v("k"), v("f"), v("f"), v("f"), v("f"), parts, v(arrays ? "t" : "f")},
                               {v("2"), v("v"), v("f"), v("f"), v("f"), v("f"), v("{25}"), v("f")}})};
}

// Options with every field at its default except the format; the cases then change single fields
// on the copy they get back.
ExportOptions with(ExportFormat format)
{
    ExportOptions o;
    o.format = format;
    return o;
}

} // namespace

// Each private slot is one test; QtTest runs a slot once per row of the _data slot with the same
// name, and QFETCH reads that row's columns by name.
class TestRows : public QObject
{
    Q_OBJECT

private slots:
    void quoting_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // A name stays bare only when it reads back as itself unquoted.
        QTest::newRow("plain") << "users" << "users";
        // Capitals are quoted because unquoted names fold to lower case.
        QTest::newRow("upper") << "Users" << "\"Users\"";
        // Reserved words, column-name keywords and type-function keywords are quoted; an
        // unreserved keyword such as abort below is not.
        QTest::newRow("reserved") << "user" << "\"user\"";
        QTest::newRow("column-name keyword") << "int" << "\"int\"";
        QTest::newRow("type-func keyword") << "left" << "\"left\"";
        QTest::newRow("unreserved") << "abort" << "abort";
        // A dollar sign is allowed after the first character, while a leading digit forces quotes.
        QTest::newRow("dollar") << "a$1" << "a$1";
        QTest::newRow("digit first") << "1abc" << "\"1abc\"";
        // An inner double quote is doubled inside the quotes, so a"b c becomes "a""b c".
        QTest::newRow("inner quote") << "a\"b c" << "\"a\"\"b c\"";
        // An empty name becomes two quote marks, since an empty bare name could not be read back.
        QTest::newRow("empty") << "" << "\"\"";
        // quoted does not cut long names; cutting to the server's limit is truncatedName's job,
        // checked in serverNameLength.
        QTest::newRow("long") << QString(70, QLatin1Char('a')) << QString(70, QLatin1Char('a'));
        QTest::newRow("non-ascii") << "näme" << "\"näme\"";
    }
    void quoting()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(scope::quoted(name), expected);
    }

    void tableNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // A dotted name is quoted part by part, and a bare single part stays bare.
        QTest::newRow("plain") << "t" << "t";
        QTest::newRow("qualified") << "public.items" << "public.items";
        QTest::newRow("mixed case") << "My.Table" << "\"My\".\"Table\"";
        // An already quoted part is kept as written, including the dot inside it, so the name
        // still has two parts.
        QTest::newRow("pre-quoted part") << "public.\"a.b\"" << "public.\"a.b\"";
        // Text that is not a valid name becomes one whole quoted identifier, so nothing in it can
        // end the statement.
        QTest::newRow("injection") << "t (x) VALUES (1); DROP TABLE u; --"
                                   << "\"t (x) VALUES (1); DROP TABLE u; --\"";
        // With unbalanced quotes the whole text is quoted as one name and every quote doubled:
        // "a"b" becomes """a""b""".
        QTest::newRow("broken quotes") << "\"a\"b\"" << "\"\"\"a\"\"b\"\"\"";
    }
    void tableNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(qualifiedTableName(name), expected);
    }

    void names()
    {
        QCOMPARE(formatName(ExportFormat::Tsv), QStringLiteral("Tab-separated"));
        // An unknown format value gives an empty name but the suffix txt, so a save dialog still
        // gets a suffix.
        QCOMPARE(formatName(ExportFormat(9)), QString());
        QCOMPARE(fileSuffix(ExportFormat::SqlBulkInsert), QStringLiteral("sql"));
        QCOMPARE(fileSuffix(ExportFormat(9)), QStringLiteral("txt"));
        QCOMPARE(fileFilter(ExportFormat::Csv), QStringLiteral("CSV (*.csv)"));
        // Only the listed type numbers are checked here; numeric types decide right alignment in
        // the text table.
        QVERIFY(isNumericType(1700) && isNumericType(26) && !isNumericType(790) && !isNumericType(25));
        // ExportOptions must be known to Qt's meta-type system.
        QVERIFY(QMetaType::fromType<ExportOptions>().isValid());
    }

    void csvFields()
    {
        // The header a,b must be quoted like any field that holds the separator.
        const pg::RowStore store = test::typedStore(
            {{"a,b"}, {"v"}},
            {{v("1"), v("plain")}, {v("2"), v("with,comma")}, {v("3"), v("say \"hi\"")}, {v("4"), v("two\nlines")},
             {v("5"), v("cr\rhere")}, {v("6"), v(" lead")}, {v("7"), v("trail\t")}, {v("8"), v("in side")},
             {v("9"), Null}, {v("10"), v("")}, {v("11"), v("bell\x07")}, {v("12"), v("NULL")}});
        // A field is quoted when it holds a comma, quote, line feed, carriage return, a control
        // character, or white space at either end; inner spaces stay bare. With an empty NULL
        // text, NULL is written as nothing and an empty string as "", so the two stay apart.
        QCOMPARE(exportRows(store, with(ExportFormat::Csv)),
                 QStringLiteral("\"a,b\",v\n1,plain\n2,\"with,comma\"\n3,\"say \"\"hi\"\"\"\n4,\"two\nlines\"\n"
                                "5,\"cr\rhere\"\n6,\" lead\"\n7,\"trail\t\"\n8,in side\n9,\n10,\"\"\n11,\"bell\x07\"\n"
                                "12,NULL\n"));
        ExportOptions o = with(ExportFormat::Csv);
        o.nullText = QStringLiteral("NULL");
        o.header = false;
        // rows picks rows by index in the order given: 8, 9 and 11 are the rows with ids 9, 10 and
        // 12.
        o.rows = {8, 9, 11};
        // Once the NULL text is NULL, the stored string NULL in row 12 is quoted so it cannot be
        // read as a null, while the empty string in row 10 goes out bare.
        QCOMPARE(exportRows(store, o), QStringLiteral("9,NULL\n10,\n12,\"NULL\"\n"));
        o.format = ExportFormat::Tsv;
        o.rows = {6, 7, 1};
        o.nullText.clear();
        // In TSV the tab is the separator, so trail<tab> is quoted and with,comma is not; the rows
        // come out in the order 6, 7, 1.
        QCOMPARE(exportRows(store, o), QStringLiteral("7\t\"trail\t\"\n8\tin side\n2\twith,comma\n"));

        // A NULL text that would split or break the record is quoted.
        o.rows = {8};
        // Each pair is a NULL text and the line expected for the null in row 8; quotes in the NULL
        // text are doubled, and a comma is left bare in TSV.
        const std::pair<QString, QString> nulls[] = {{QStringLiteral("a\tb"), QStringLiteral("9\t\"a\tb\"\n")},
                                                     {QStringLiteral("\"x\""), QStringLiteral("9\t\"\"\"x\"\"\"\n")},
                                                     {QStringLiteral("n\nl"), QStringLiteral("9\t\"n\nl\"\n")},
                                                     {QStringLiteral("a,b"), QStringLiteral("9\ta,b\n")}};
        for (const auto &[nullText, expected] : nulls) {
            o.nullText = nullText;
            QCOMPARE(exportRows(store, o), expected);
        }
        o.format = ExportFormat::Csv;
        o.nullText = QStringLiteral("a,b");
        // The same comma NULL text is quoted in CSV, where the comma is the separator.
        QCOMPARE(exportRows(store, o), QStringLiteral("9,\"a,b\"\n"));
    }

    void textTable()
    {
        // Three rows with a tab, a CRLF and NULLs in several places, and an n column whose type
        // the writer treats as numeric.
        const pg::RowStore store = test::typedStore(
            {{"id", 23}, {"name", 25}, {"n", 1700}},
            {{v("1"), v("a\tb"), v("10.5")}, {v("22"), v("x\r\ny"), Null}, {v("3"), Null, v("7")}});
        // Columns are as wide as their widest shown value, here [NULL] for name; id and n are
        // right-aligned. The tab is shown as spaces and CRLF as the two characters \n, so every
        // row stays on one line.
        QCOMPARE(exportRows(store, with(ExportFormat::TextTable)),
                 QStringLiteral("id | name   | n\n"
                                "---+--------+-------\n"
                                " 1 | a    b |   10.5\n"
                                "22 | x\\ny   | [NULL]\n"
                                " 3 | [NULL] |      7\n"));
        ExportOptions o = with(ExportFormat::TextTable);
        // With maxRows 2 of three rows, one row is left out and the footer counts it, using the
        // singular.
        o.maxRows = 2;
        o.header = false;
        QVERIFY(exportRows(store, o).endsWith(QStringLiteral("… 1 more row\n")));
        o.maxRows = 1;
        // With maxRows 1 the footer counts two rows and uses the plural.
        QVERIFY(exportRows(store, o).endsWith(QStringLiteral("… 2 more rows\n")));
        o.maxRows = 0;
        // A cell longer than maxColumnWidth keeps width minus one characters and ends in an
        // ellipsis: x\ny becomes x\… and [NULL] becomes [N….
        o.maxColumnWidth = 3;
        o.rows = {1};
        QCOMPARE(exportRows(store, o), QStringLiteral("22 | x\\… | [N…\n"));
    }

    void textTableKeepsTextWellFormed()
    {
        // A cut never splits a surrogate pair; control characters show as pictures.
        const pg::RowStore store = test::typedStore({{"v"}}, {{QByteArray("a😀bc")}, {v("esc\x1b")}});
        ExportOptions o = with(ExportFormat::TextTable);
        o.header = false;
        o.maxColumnWidth = 3;
        o.rows = {0};
        const QString cut = exportRows(store, o);
        // With width 3, a plus the whole pair plus the ellipsis would be too wide, and the pair is
        // never split, so only a and the ellipsis remain.
        QCOMPARE(cut, QStringLiteral("a…\n"));
        o.maxColumnWidth = 0;
        o.rows = {1};
        // The escape character is shown as its Unicode control picture U+241B rather than sent
        // raw.
        QCOMPARE(exportRows(store, o), QStringLiteral("esc\u241b\n"));
    }

    // The text table built as UTF-8 for the Text page is the text table's
    // text, byte for byte: values copied as stored and values that are shown
    // otherwise (control characters, other scripts, cut, not UTF-8, NULL).
    void textTableBytesAreTheText()
    {
        // The store mixes values copied as stored with values that are shown otherwise: a
        // non-ASCII header, tabs, CRLF, an emoji, bytes that are not UTF-8, control characters,
        // NULLs, and long cells, one ending in a two-byte character past 3000 bytes.
        const pg::RowStore store = test::typedStore(
            {{"id", 23}, {QByteArray("näme"), 25}, {"n", 1700}, {"note", 25}},
            {{v("1"), v("plain"), v("10.5"), v("tab\there")},
             {v("22"), QByteArray("caf\xc3\xa9"), Null, v("line\r\nbreak")},
             {v("333"), QByteArray("a\xf0\x9f\x98\x80" "bc"), v("-7"), QByteArray("bad \xff\xfe bytes")},
             {v("4"), Null, v("0"), v("esc\x1b del\x7f")},
             {v("5"), v("abcde"), v("12345"), QByteArray(5000, 'x')},
             {v("6"), v(""), v("1"), QByteArray(3000, 'x') + "\xc3\xa9"}});
        // Each width, from none through widths that fall inside multibyte characters, is checked
        // with and without a header.
        for (const int limit : {0, 3, 5, 6, 40}) {
            for (const bool header : {true, false}) {
                ExportOptions o = with(ExportFormat::TextTable);
                o.header = header;
                o.maxColumnWidth = limit;
                // The direct UTF-8 builder must give exactly the bytes of the QString table
                // converted to UTF-8.
                QCOMPARE(textTableUtf8(store, o), exportRows(store, o).toUtf8());
                o.nullText = QStringLiteral("∅");
                // The second check adds a non-ASCII NULL text, rows out of order and a row limit,
                // so the footer and picked rows are compared as well.
                o.rows = {5, 3, 1};
                o.maxRows = 2;
                QCOMPARE(textTableUtf8(store, o), exportRows(store, o).toUtf8());
            }
        }
        const pg::RowStore none = test::typedStore({{"id", 23}}, {});
        // A result with no rows still gives the header and its rule.
        QCOMPARE(textTableUtf8(none, with(ExportFormat::TextTable)), QByteArray("id\n--\n"));
    }

    // Values that would not read back as themselves unquoted: white space at
    // either end by Unicode's rule, and "\\." alone on its line (the end of COPY
    // data), in values and in the header; a float's negative zero in SQL.
    void valuesThatNeedQuotes_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("quoted");
        // These Unicode white-space characters at either end force quotes just as an ASCII space
        // does.
        QTest::newRow("no-break space first") << QByteArray("\xc2\xa0x") << true;
        QTest::newRow("next line last") << QByteArray("x\xc2\x85") << true;
        QTest::newRow("ideographic space last") << QByteArray("x\xe3\x80\x80") << true;
        // Letters at the ends leave the field bare even though spaces lie inside it.
        QTest::newRow("letters at both ends") << QByteArray("\xc3\xa9 x \xf0\x9f\x98\x80") << false;
        // Bytes that are not UTF-8 at the ends are not treated as white space.
        QTest::newRow("not UTF-8 at the ends") << QByteArray("\xff x \xe9") << false;
        // The two characters backslash and dot alone on a line end COPY data, so they are quoted.
        QTest::newRow("end-of-data line") << QByteArray("\\.") << true;
        QTest::newRow("longer than the end line") << QByteArray("\\.x") << false;
    }
    void valuesThatNeedQuotes()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, quoted);
        const pg::RowStore one = test::typedStore({{"v"}}, {{v(value)}});
        const QString text = exportRows(one, with(ExportFormat::Csv));
        const QString field = QString::fromUtf8(value);
        // The expected text is the header v, then the field wrapped in quotes only when quoted is
        // set.
        QCOMPARE(text, QStringLiteral("v\n") + (quoted ? QLatin1Char('"') + field + QLatin1Char('"') : field)
                           + QLatin1Char('\n'));
        // With a second column the end-of-data line cannot occur.
        if (value == "\\.") {
            const pg::RowStore two = test::typedStore({{"\\."}, {"w"}}, {{v(value), v("1")}});
            // Here the field shares its line with a separator, so neither the header nor the value
            // needs quotes.
            QCOMPARE(exportRows(two, with(ExportFormat::Csv)), QStringLiteral("\\.,w\n\\.,1\n"));
            const pg::RowStore header = test::typedStore({{"\\."}}, {});
            // A single-column header that is exactly backslash-dot is quoted too, since it would
            // stand alone on its line.
            QCOMPARE(exportRows(header, with(ExportFormat::Csv)), QStringLiteral("\"\\.\"\n"));
        }
    }

    void floatSignsSurviveSql()
    {
        // Negative zero in the f8 and f4 columns is written as a quoted string, while -0 in the
        // numeric and integer columns, a plain zero in f4 and -0.5 stay bare numbers.
        const pg::RowStore store = test::typedStore({{"f8", 701}, {"f4", 700}, {"n", 1700}, {"i", 23}},
                                                    {{v("-0"), v("-0"), v("-0"), v("-0")},
                                                     {v("-0.0e0"), v("0"), v("-0.5"), v("0")}});
        ExportOptions o = with(ExportFormat::SqlInsert);
        o.tableName = QStringLiteral("t");
        QCOMPARE(exportRows(store, o), QStringLiteral("INSERT INTO t (f8, f4, n, i) VALUES ('-0', '-0', -0, -0);\n"
                                                      "INSERT INTO t (f8, f4, n, i) VALUES ('-0.0e0', 0, -0.5, 0);\n"));
    }

    void inserts()
    {
        const pg::RowStore two = idName({{v("1"), v("a")}, {v("2"), Null}});
        ExportOptions o = with(ExportFormat::SqlInsert);
        o.tableName = QStringLiteral("t");
        // Numbers go out bare, text as a quoted literal and NULL as the keyword, one statement per
        // row.
        QCOMPARE(exportRows(two, o), QStringLiteral("INSERT INTO t (id, name) VALUES (1, 'a');\n"
                                                    "INSERT INTO t (id, name) VALUES (2, NULL);\n"));
        o.format = ExportFormat::SqlBulkInsert;
        // The bulk form writes one statement with each row indented by four spaces and the rows
        // joined by commas.
        QCOMPARE(exportRows(two, o), QStringLiteral("INSERT INTO t (id, name) VALUES\n    (1, 'a'),\n    (2, NULL);\n"));

        std::vector<std::vector<TypedCell>> many;
        for (int i = 0; i < 250; ++i)
            many.push_back({QByteArray::number(i), v("x")});
        // 250 rows make three bulk statements, so the writer splits long inputs into several
        // INSERTs, each ending with its own semicolon.
        const QString bulk = exportRows(idName(many), o);
        QCOMPARE(bulk.count(QStringLiteral("INSERT INTO")), 3);
        QCOMPARE(bulk.count(QStringLiteral(";\n")), 3);
        QVERIFY(bulk.endsWith(QStringLiteral("    (249, 'x');\n")));

        // Column names that need quoting, a boolean column, special float values, text with a
        // quote and a backslash, and a money-like column.
        const pg::RowStore odd = test::typedStore(
            {{"Order", 701}, {"user", 16}, {"select", 25}, {"m", 790}},
            {{v("NaN"), v("f"), v("it's \\ here"), v("$1.00")}, {v("-Infinity"), v("t"), v(""), Null},
             {v("1.5e-07"), v("x"), v("plain"), v("$2.00")}});
        o.format = ExportFormat::SqlInsert;
        o.tableName = QStringLiteral("My Table");
        // NaN and -Infinity are quoted strings while 1.5e-07 is bare; f becomes false, t true and
        // x false. A backslash makes the literal an E string with it doubled and the quote
        // doubled. The table name My Table is quoted.
        QCOMPARE(exportRows(odd, o),
                 QStringLiteral("INSERT INTO \"My Table\" (\"Order\", \"user\", \"select\", m) VALUES ('NaN', false, "
                                "E'it''s \\\\ here', '$1.00');\n"
                                "INSERT INTO \"My Table\" (\"Order\", \"user\", \"select\", m) VALUES ('-Infinity', "
                                "true, '', NULL);\n"
                                "INSERT INTO \"My Table\" (\"Order\", \"user\", \"select\", m) VALUES (1.5e-07, false, "
                                "'plain', '$2.00');\n"));
    }

    void emptyResults()
    {
        const pg::RowStore none = idName({});
        // With no rows, CSV still writes its header and the text table its header and rule.
        QCOMPARE(exportRows(none, with(ExportFormat::Csv)), QStringLiteral("id,name\n"));
        QCOMPARE(exportRows(none, with(ExportFormat::TextTable)), QStringLiteral("id | name\n---+-----\n"));
        // The SQL formats write nothing at all when there are no rows.
        QCOMPARE(exportRows(none, with(ExportFormat::SqlInsert)), QString());
        QCOMPARE(exportRows(none, with(ExportFormat::SqlBulkInsert)), QString());
        // A store with no columns gives empty output even in CSV.
        QCOMPARE(exportRows(pg::RowStore(), with(ExportFormat::Csv)), QString());
        // An unknown format gives an empty string rather than a guess.
        QCOMPARE(exportRows(idName({{v("1"), v("a")}}), with(ExportFormat(7))), QString());
        ExportOptions o = with(ExportFormat::Csv);
        // Indices out of range, such as -1 and 5, are skipped, and a repeated index writes the row
        // again, so two copies of row 0 appear.
        o.rows = {-1, 5, 0, 0};
        o.header = false;
        QCOMPARE(exportRows(idName({{v("1"), v("a")}}), o), QStringLiteral("1,a\n1,a\n"));
    }

    void sourceTables()
    {
        QString error = QStringLiteral("untouched");
        // The third value of each column spec is what sourceTable returns; the column c without
        // one is ignored, and on success the error text is left as it was.
        QCOMPARE(sourceTable(test::typedStore({{"a", 23, 500, 1}, {"b", 23, 500, 2}, {"c"}}, {}), &error), 500u);
        QCOMPARE(error, QStringLiteral("untouched"));
        // When no column has a source table the result is 0 and the error says so.
        QCOMPARE(sourceTable(test::typedStore({{"a"}}, {}), &error), 0u);
        QCOMPARE(error, QStringLiteral("The result does not come from a table."));
        // Columns from two tables also give 0, with their own message.
        QCOMPARE(sourceTable(test::typedStore({{"a", 23, 500, 1}, {"b", 23, 501, 1}}, {}), &error), 0u);
        QCOMPARE(error, QStringLiteral("The result has columns from several tables."));
        // A null error pointer is accepted and the result is still 0.
        QCOMPARE(sourceTable(test::typedStore({{"a"}}, {}), nullptr), 0u);
    }

    void statements()
    {
        EditTarget target;
        target.schema = QStringLiteral("public");
        target.table = QStringLiteral("items");
        target.columnNames = {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("Order")};
        target.readOnly = {false, false, false};
        target.keyColumns = {0};
        // Seven edits giving five statements: the update with no changed columns and the edit of
        // unknown kind 5 produce none.
        const std::vector<RowEdit> edits{
            {RowEdit::Delete, {QByteArray("7")}, {}},
            {RowEdit::Update, {QByteArray("7")}, {{1, std::nullopt}}},
            {RowEdit::Update, {QByteArray("8")}, {}},
            {RowEdit::Update, {QByteArray("o'k")}, {{1, QByteArray("a\\'b")}, {2, QByteArray("")}}},
            {RowEdit::Insert, {}, {}},
            {RowEdit::Insert, {}, {{0, QByteArray("9")}, {2, std::nullopt}}},
            {RowEdit::Kind(5), {}, {}},
        };
        const QList<QByteArray> expected{
            "DELETE FROM public.items WHERE id = '7'",
            "UPDATE public.items SET name = NULL WHERE id = '7'",
            "UPDATE public.items SET name = E'a\\\\''b', \"Order\" = '' WHERE id = 'o''k'",
            "INSERT INTO public.items DEFAULT VALUES",
            "INSERT INTO public.items (id, \"Order\") VALUES ('9', NULL)",
        };
        QCOMPARE(dmlStatements(target, edits), expected);
        target.schema = QStringLiteral("My Schema");
        target.table = QStringLiteral("select");
        // Schema and table are quoted as needed, each part on its own: the space in My Schema and
        // the keyword select.
        QCOMPARE(dmlStatements(target, {edits[0]}).value(0),
                 QByteArray("DELETE FROM \"My Schema\".\"select\" WHERE id = '7'"));
    }

    void oneRowTags()
    {
        // Only tags reporting exactly one row pass; INSERT carries an extra field before the
        // count.
        QVERIFY(changedOneRow("INSERT 0 1"));
        QVERIFY(changedOneRow("UPDATE 1"));
        QVERIFY(changedOneRow("DELETE 1"));
        // A count of 0, 2 or 10, an empty tag and a trailing space are all rejected, so a reply is
        // matched exactly.
        for (const char *tag : {"UPDATE 0", "UPDATE 2", "INSERT 0 2", "", "DELETE 10", "UPDATE 1 "})
            QVERIFY2(!changedOneRow(tag), tag);
    }

    // A key's text must name its row whatever the settings are when it is
    // sent back. Intervals: only sql_standard's negative day and unsigned
    // time reads otherwise under another IntervalStyle (-1 2:03:04 is
    // -1 day -2:03:04 there and -1 day +2:03:04 elsewhere). Object names
    // follow search_path and money lc_monetary, which the server does not
    // report: never identifying.
    void keyTextsUnderAnySetting_data()
    {
        QTest::addColumn<QByteArray>("parts");
        QTest::addColumn<uint>("type");
        QTest::addColumn<QByteArrayList>("keys");
        QTest::addColumn<QString>("error");
        // Builds the interval message for the key text that failed, so each row can state which
        // text is refused.
        const auto interval = [](const char *text) {
            return QStringLiteral("The primary key column k shows an interval as %1, which reads as another "
                                  "interval under another IntervalStyle, so its text may name another row.")
                .arg(QLatin1String(text));
        };
        const QString names = QStringLiteral("The primary key column k holds object names (regclass, regtype and the "
                                             "like), whose text depends on search_path, so it may name another row "
                                             "or none.");
        const QString money = QStringLiteral("The primary key column k holds money, whose text depends on "
                                             "lc_monetary, so it may name another row.");
        auto row = [](const char *name, const char *parts, uint type, QByteArrayList keys, const QString &error) {
            QTest::newRow(name) << QByteArray(parts) << type << keys << error;
        };
        // In the postgres style every part carries its own sign, so both texts read the same under
        // any style.
        row("postgres style", "{1186}", 1186, {"-1 days -02:03:04", "-1 days +02:03:04"}, QString());
        row("sql_standard, negative day and time", "{1186}", 1186, {"+0-0 -1 +2:03:04", "-1 2:03:04"},
            interval("-1 2:03:04"));
        // When every field has its own sign, as in the later one, the text is not ambiguous.
        row("sql_standard, signs on every field", "{1186}", 1186, {"+0-0 -1 +2:03:04", "-1-0 +1 -0:00:01"},
            QString());
        // A zero time has no sign to lose, so a negative day with 0:00:00 is kept, while one
        // microsecond more is refused below.
        row("sql_standard, negative day and zero time", "{1186}", 1186, {"-1 0:00:00"}, QString());
        row("sql_standard, a microsecond", "{1186}", 1186, {"-1 0:00:00.000001"}, interval("-1 0:00:00.000001"));
        row("sql_standard, many days and hours", "{1186}", 1186, {"-123 45:06:07.5"}, interval("-123 45:06:07.5"));
        row("sql_standard, positive day and time", "{1186}", 1186, {"1 2:03:04"}, QString());
        row("sql_standard, years and months", "{1186}", 1186, {"-1-2"}, QString());
        row("sql_standard, time only", "{1186}", 1186, {"-2:03:04"}, QString());
        row("postgres_verbose", "{1186}", 1186, {"@ 1 day 2 hours 3 mins 4 secs ago", "@ 1 day -2 hours ago"},
            QString());
        row("iso_8601", "{1186}", 1186, {"P-1DT-2H-3M-4S", "P-1DT2H3M4S"}, QString());
        // The refusal follows the key's type list through a domain, an array, a range and a
        // composite down to the interval inside.
        row("domain over interval", "{1186,16500}", 1186, {"-1 2:03:04"}, interval("-1 2:03:04"));
        row("array of intervals", "{1186,1187}", 1187, {"{\"1 0:00:00\",\"-1 2:03:04\"}"},
            interval("-1 2:03:04"));
        row("range of intervals", "{1186,16501}", 16501, {"[\"-1 2:03:04\",\"1 0:00:00\")"},
            interval("-1 2:03:04"));
        // An interval inside a composite is accepted when its text, here 1 day, reads the same
        // under every style.
        row("a date beside an interval", "{1114,1186,16502}", 16502, {"(\"2024-12-01 10:00:00\",\"1 day\")"},
            QString());
        // Object names are refused whether shown as a name or as a number.
        row("regclass", "{2205}", 2205, {"items"}, names);
        row("regclass by OID", "{2205}", 2205, {"16384"}, names);
        row("array of regtype", "{2206,2211}", 2211, {"{integer}"}, names);
        row("domain over regrole", "{4096,16503}", 4096, {"postgres"}, names);
        row("money", "{790}", 790, {"$1.00"}, money);
        row("array of money", "{790,791}", 791, {"{$1.00}"}, money);
        // Text that only looks like an interval or an array is plain text and always accepted.
        row("text that looks like an interval", "{25}", 25, {"-1 2:03:04"}, QString());
        const QString nulls = QStringLiteral("The primary key column k holds an array with a NULL element, which "
                                             "reads as the string NULL when array_nulls is off, so its text may "
                                             "name another row or none.");
        // One unquoted NULL element among the keys is enough to refuse the column, even though the
        // other key quotes its NULL.
        row("array with a NULL element", "{25,1009}", 1009, {"{x,\"NULL\"}", "{x,NULL}"}, nulls);
        row("array whose first element is NULL", "{23,1007}", 1007, {"{NULL,1}"}, nulls);
        row("NULL in an array inside a composite", "{25,1009,16504}", 16504, {"(1,\"{NULL}\")"}, nulls);
        // A quoted "NULL" and words that merely contain NULL are not NULL elements, so this column
        // is kept.
        row("array with the string NULL", "{25,1009}", 1009, {"{x,\"NULL\"}", "{NULL1,xNULL}"}, QString());
        row("text that looks like an array", "{25}", 25, {"{x,NULL}"}, QString());
        // bytea reads back from either output form, so both are accepted.
        row("bytea, either output", "{17}", 17, {"\\x00ff", "\\000\\377"}, QString());
    }
    void keyTextsUnderAnySetting()
    {
        QFETCH(QByteArray, parts);
        QFETCH(uint, type);
        QFETCH(QByteArrayList, keys);
        QFETCH(QString, error);
        std::vector<std::vector<TypedCell>> rows;
        for (const QByteArray &key : keys)
            rows.push_back({key, v("x")});
        // Both columns come from table 900 as columns 1 and 2, and keyLookup makes k the table's
        // key with the row's type list.
        const pg::RowStore store = test::typedStore({{"k", Oid(type), 900, 1}, {"v", 25, 900, 2}}, rows);
        const EditTarget t = editTarget(store, keyLookup(parts), "SELECT k, v FROM t");
        QCOMPARE(t.error, error);
        // A refused key leaves the target with no key columns; an accepted one keeps it.
        QCOMPARE(t.keyColumns.empty(), !error.isEmpty());
    }

    // Editable only when the statement reads the table once; a WITH query
    // counts as often as it is read.
    void oneReadOfTheTable_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::addColumn<QString>("error");
        const QString twice = QStringLiteral("The statement reads public.items more than once, so a row may show "
                                             "columns of different rows of it.");
        const QString unknown =
            QStringLiteral("The statement could not be analysed to make sure each row shows one row of public.items.");
        auto row = [](const char *name, const char *sql, const QString &error) {
            QTest::newRow(name) << QByteArray(sql) << error;
        };
        // The table is counted as public.items whether or not the schema is written, and aliases
        // do not matter.
        row("plain", "SELECT id, name FROM items", QString());
        row("qualified", "SELECT i.id, i.name FROM public.items i JOIN tags t ON t.item = i.id", QString());
        // A table of the same name in another schema is another table and is not counted.
        row("other schema not counted", "SELECT id, name FROM items JOIN other.items o USING (id)", QString());
        // Naming the table after FOR UPDATE OF does not count as a second read, nor does
        // TABLESAMPLE or RETURNING.
        row("for update of", "SELECT * FROM items FOR UPDATE OF items", QString());
        row("tablesample", "SELECT * FROM items TABLESAMPLE SYSTEM (50)", QString());
        row("returning", "UPDATE items SET name = upper(name) RETURNING id, name", QString());
        row("returning with another read",
            "UPDATE items SET name = n.name FROM items n WHERE n.id = items.id + 1 RETURNING items.id, n.name", twice);
        row("insert from itself", "INSERT INTO items SELECT id + 10, name FROM items RETURNING *", twice);
        row("with read once", "WITH c AS (SELECT * FROM items) SELECT * FROM c", QString());
        // A WITH query that is never read adds no read, even though it names the table.
        row("with not read", "WITH c AS (SELECT * FROM items) SELECT * FROM items", QString());
        // A recursive WITH query over other rows may be read twice, since it does not read the
        // table.
        row("recursive elsewhere",
            "WITH RECURSIVE n AS (SELECT 1 AS k UNION ALL SELECT k + 1 FROM n WHERE k < 3) "
            "SELECT i.* FROM items i JOIN n ON i.id = n.k JOIN n m ON m.k = i.id",
            QString());
        row("self-join", "SELECT a.id, a.name, b.name FROM items a JOIN items b ON b.id = a.id + 1", twice);
        row("subquery", "SELECT * FROM items WHERE id IN (SELECT id FROM items)", twice);
        // A WITH query over the table counts once for each time it is read, also when read through
        // another WITH query.
        row("with read twice", "WITH c AS (SELECT * FROM items) SELECT x.id, y.name FROM c x, c y", twice);
        row("with through with", "WITH c AS (SELECT * FROM items), d AS (SELECT * FROM c) SELECT * FROM d, d e",
            twice);
        row("recursive over the table",
            "WITH RECURSIVE r AS (SELECT id, name FROM items UNION ALL SELECT r.id + 1, r.name FROM r WHERE r.id < 9) "
            "SELECT * FROM r",
            twice);
        // An escaped spelling of the name, with the default or a UESCAPE character, still counts
        // as the table.
        row("escaped name", "SELECT a.id, b.name FROM items a, U&\"\\0069tems\" b", twice);
        row("escaped name, own escape", "SELECT a.id, b.name FROM items a, U&\"!0069tems\" UESCAPE '!' b", twice);
        // Text the parser here does not know (newer grammar) is settled by its words when it can be.
        row("named once, not parsed", "SELECT id, name FROM items WHERE", QString());
        // Text that fails to parse is accepted only when its words settle the count; a WITH query
        // in unparsed text cannot be settled this way.
        row("does not parse", "WITH c AS (SELECT * FROM items) SELECT * FROM c WHERE", unknown);
        // A statement that never names the table cannot be matched to it and gets the unknown
        // message.
        row("not named", "SELECT id, name FROM things", unknown);
    }
    void oneReadOfTheTable()
    {
        QFETCH(QByteArray, statement);
        QFETCH(QString, error);
        const pg::RowStore rows = test::typedStore({{"id", 23, 900, 1}, {"name", 25, 900, 2}}, {});
        const EditTarget t = editTarget(rows, lookup("public", "items"), statement);
        QCOMPARE(t.error, error);
        QCOMPARE(t.keyColumns.empty(), !error.isEmpty());
        // The column names come from the lookup even when the statement is refused.
        QCOMPARE(t.columnNames, (std::vector<QString>{"id", "name"}));
    }

    void serverNameLength_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kept");
        const QString a63(63, QLatin1Char('a'));
        const QString e31 = QString(31, QChar(0xe9));
        QTest::newRow("short") << "items" << "items";
        QTest::newRow("63 bytes") << a63 << a63;
        // A name is cut to 63 bytes of UTF-8, the server's limit.
        QTest::newRow("70 bytes") << QString(70, QLatin1Char('a')) << a63;
        // 31 two-byte characters are 62 bytes: the 32nd would end past 63.
        QTest::newRow("two-byte characters") << QString(40, QChar(0xe9)) << e31;
        // At three bytes each, 21 characters fill exactly 63 bytes.
        QTest::newRow("three-byte characters") << QString(30, QChar(0x20ac)) << QString(21, QChar(0x20ac));
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
        // 60 ASCII bytes plus a four-byte emoji would make 64, so the emoji is dropped whole
        // rather than split.
        QTest::newRow("four-byte character on the edge")
            << QString(60, QLatin1Char('a')) + emoji + QLatin1String("b") << QString(60, QLatin1Char('a'));
        // With 59 bytes before it the emoji ends at exactly 63 and is kept, while the b after it
        // is cut.
        QTest::newRow("four-byte character within") << QString(59, QLatin1Char('a')) + emoji + QLatin1String("b")
                                                    << QString(59, QLatin1Char('a')) + emoji;
        QTest::newRow("empty") << QString() << QString();
    }
    void serverNameLength()
    {
        QFETCH(QString, name);
        QFETCH(QString, kept);
        QCOMPARE(scope::truncatedName(name), kept);
        // Whatever the input, the kept name never passes 63 bytes of UTF-8.
        QVERIFY(kept.toUtf8().size() <= 63);
    }

    // A table name is compared as the server resolves it: cut to 63 bytes,
    // and pg_temp standing for the session's own temporary schema.
    void readsCountedAsTheServerResolvesNames_data()
    {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("temporary");
        QTest::addColumn<QByteArray>("statement");
        QTest::addColumn<bool>("editable");
        const QByteArray name70(70, 'l');
        const QString name63(63, QLatin1Char('l'));
        auto row = [](const char *name, const QString &schema, const QString &table, bool temporary,
                      const QByteArray &sql, bool editable) {
            QTest::newRow(name) << schema << table << temporary << sql << editable;
        };
        // Both the table and the name in the statement are 63 l's once cut, so the 70-letter
        // spelling names the table.
        row("long name once", "public", name63, false, "SELECT id, name FROM " + name70, true);
        // The 70-letter name and the same name plus zzz both cut to the same 63 bytes, so the
        // table is read twice.
        row("long name and a longer spelling", "public", name63, false,
            "SELECT a.id, b.name FROM " + name70 + " a JOIN " + name70 + "zzz b ON b.id = a.id + 1", false);
        row("the kept name and a longer spelling", "public", name63, false,
            "SELECT a.id, b.name FROM " + name63.toUtf8() + " a JOIN " + name70 + " b ON b.id = a.id + 1", false);
        // A quoted schema name is cut as well, so the 70-letter schema matches the 63-letter
        // schema.
        row("long quoted schema", name63, "items", false,
            "SELECT a.id, b.name FROM items a JOIN \"" + name70 + "\".items b ON b.id = a.id + 1", false);
        const QString e31(31, QChar(0xe9));
        // 40 two-byte characters cut to the 31 that fit, the same as the table's name, so the
        // table is read twice.
        row("cut at a character boundary", "public", e31, false,
            "SELECT a.id, b.name FROM \"" + QString(31, QChar(0xe9)).toUtf8() + "\" a JOIN \""
                + QString(40, QChar(0xe9)).toUtf8() + "\" b ON b.id = a.id + 1",
            false);
        // When the looked-up schema is temporary, pg_temp names it, so this join reads the table
        // twice.
        row("pg_temp is the temporary schema", "pg_temp_3", "tmp_items", true,
            "SELECT a.id, b.name FROM tmp_items a JOIN pg_temp.tmp_items b ON b.id = a.id + 1", false);
        row("pg_temp alone", "pg_temp_3", "tmp_items", true, "SELECT id, name FROM pg_temp.tmp_items", true);
        row("the temporary schema by its name", "pg_temp_3", "tmp_items", true,
            "SELECT a.id, b.name FROM pg_temp.tmp_items a JOIN pg_temp_3.tmp_items b ON b.id = a.id + 1", false);
        // For a table outside the temporary schema, pg_temp.tmp_items is another table, so the
        // statement reads the target once.
        row("pg_temp is not another schema", "public", "tmp_items", false,
            "SELECT a.id, b.name FROM tmp_items a JOIN pg_temp.tmp_items b ON b.id = a.id + 1", true);
    }
    void readsCountedAsTheServerResolvesNames()
    {
        QFETCH(QString, schema);
        QFETCH(QString, table);
        QFETCH(bool, temporary);
        QFETCH(QByteArray, statement);
        QFETCH(bool, editable);
        const pg::RowStore rows = test::typedStore({{"id", 23, 900, 1}, {"name", 25, 900, 2}}, {});
        const EditTarget t = editTarget(rows, lookup(schema, table, temporary), statement);
        QCOMPARE(t.keyColumns.empty(), !editable);
        if (!editable)
            QCOMPARE(t.error, QStringLiteral("The statement reads %1.%2 more than once, so a row may show columns of "
                                             "different rows of it.")
                                  .arg(schema, table));
    }

    void lookupShapes()
    {
        // Lookup results that are not as expected give the lookup error.
        const pg::RowStore rows = test::typedStore({{"id", 23, 900, 1}}, {});
        // An empty list of lookup results gives the general lookup error rather than failing.
        QCOMPARE(editTarget(rows, {}, "SELECT id FROM v").error, QStringLiteral("The table could not be looked up."));
        // A table result with no rows is treated the same way, even when the column result is well
        // formed.
        const pg::Result noRow = test::typedResult({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}, {});
        const pg::Result columns = test::typedResult({{"n"}, {"name"}, {"ro"}, {"fl"}, {"co"}, {"dt"}, {"parts"}, {"ar"}},
                                                     {{v("1"), v("id"), v("f"), v("f"), v("f"), v("f"), v("{23}"), v("f")}});
        QCOMPARE(editTarget(rows, {noRow, columns}, "SELECT id FROM v").error, QStringLiteral("The table could not be looked up."));
        const pg::Result view =
            test::typedResult({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}, {{v("s"), v("V w"), v("v"), v(""), v("f"), v("t")}});
        // This table row differs from the ones lookup builds, and the result is refused as not a
        // table.
        const EditTarget t = editTarget(rows, {view, columns}, "SELECT id FROM \"V w\"");
        // The message names the schema and table without quoting them, even with a space in the
        // name.
        QCOMPARE(t.error, QStringLiteral("s.V w is not a table."));
        QCOMPARE(t.table, QStringLiteral("V w"));
        // The table name is kept for the caller, while the column names stay empty in this case.
        QVERIFY(t.columnNames.empty());
    }
};

// Runs TestRows under QCoreApplication, so no display is needed; the moc include is required
// because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestRows)
#include "tst_rows.moc"
