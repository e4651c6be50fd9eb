// Completion context, candidates, ranking and snippets, through libpg_query.
#include "LanguageFixture.h"

#include "catalog/language/Completion.h"
#include "sql/Keywords.h"

#include <QtConcurrent>
#include <QtTest>

using namespace tellmora;
using catalog::Completion;
using catalog::CompletionItem;
using Kind = CompletionItem::Kind;

// Registers std::vector<qint64> with Qt's meta-type system so that a QTest data column can hold
// it. The positions column in fuzzy_data and its QFETCH in fuzzy need this to compile.
Q_DECLARE_METATYPE(std::vector<qint64>)

namespace {

// Text with one '|' marking the caret.
Completion completeAt(const QByteArray &marked, const catalog::Snapshot &snapshot)
{
    // The caret is the byte offset of the '|' marker, which becomes the offset into the text once
    // the marker is removed. Every test text must contain exactly one marker. For "SELECT sel|"
    // the caret is 10, and the context test expects the range "7-10".
    const qsizetype caret = marked.indexOf('|');
    QByteArray text = marked;
    text.remove(caret, 1);
    return catalog::complete(text, caret, snapshot);
}

// Returns the labels of the first count items in rank order, or fewer if the list is shorter. A
// comparison against an exact list therefore also pins the list's length when count reaches past
// its end. Passing 200 takes the whole list, because ranking keeps no more than 200 items.
QStringList labels(const Completion &c, int count)
{
    QStringList out;
    for (size_t i = 0; i < c.items.size() && int(i) < count; ++i)
        out << c.items[i].label;
    return out;
}

// Flattens an item so whole lists compare as strings, in the form
// kind|label|insertText|detail|score. The three-string arg fills %2, %3 and %4 in one call, and
// the score fills %5. For example, "8|id|id|integer · t|101" is a column item with kind 8.
QString itemText(const CompletionItem &item)
{
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(int(item.kind))
        .arg(item.label, item.insertText, item.detail)
        .arg(item.score);
}

// The language snapshot with composite values and tables to name columns of.
catalog::Snapshot compositeSnapshot()
{
    // Starts from the shared language fixture, so orders, t, the sales relations and the fixture's
    // types stay available beside the additions.
    catalog::Snapshot s = test::languageSnapshot();
    // Each users column serves one field test: home is composite, box has a schema-qualified
    // quoted type, and last has the row type of table t. The tags array and the integer id must
    // yield no fields.
    s.relations.push_back({110, "public", "users", 'r',
                           {{"id", "integer"}, {"home", "address"}, {"box", "sales.\"Box\""},
                            {"last", "t"}, {"tags", "address[]"}}});
    // products exists for the ALTER TABLE, DROP and RENAME column rows.
    s.relations.push_back(
        {111, "public", "products", 'r', {{"id", "integer"}, {"name", "text"}, {"price", "numeric"}}});
    // invoices shares id and total with orders but not order_id, which lets the USING rows check
    // that shared columns are ranked first.
    s.relations.push_back({112, "public", "invoices", 'r',
                           {{"id", "integer"}, {"order_id", "integer"}, {"total", "numeric(10,2)"}}});
    // format_type qualifies a type that the search path misses, and quotes where it must.
    s.types.push_back({"public", "address", {{"street", "text"}, {"city", "text"}, {"geo", "geo"}}});
    // geo is a composite nested inside address, reached by "(u.home).geo." and by the
    // nested-parentheses row.
    s.types.push_back({"public", "geo", {{"lat", "double precision"}, {"lon", "double precision"}}});
    // The type's name is stored exactly as the box column spells its type, so the lookup must
    // match the quoted, qualified text. Width is mixed case, and the expected order "depth, Width"
    // shows that fields sort regardless of case.
    s.types.push_back({"sales", "sales.\"Box\"", {{"Width", "integer"}, {"depth", "integer"}}});
    return s;
}

} // namespace

// Each private slot is one test function. A slot ending in _data supplies the rows for the slot of
// the same name, which reads them with QFETCH.
class TestCompletion : public QObject
{
    Q_OBJECT

private slots:
    // The expected scores form tiers: 1000 for an exact match, 997 for a prefix, the 660s for word
    // starts, the 490s for substrings and the 330s to 340s for subsequences. A failed match scores
    // 0. An empty pattern scores 1, so every candidate still passes with an empty prefix. A
    // pattern longer than its text fails outright.
    void fuzzy_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("score");
        QTest::addColumn<std::vector<qint64>>("positions");
        using P = std::vector<qint64>;
        QTest::newRow("prefix") << "sel" << "select" << 997 << P{0, 1, 2};
        QTest::newRow("prefix any case") << "sel" << "SELECT" << 997 << P{0, 1, 2};
        QTest::newRow("exact") << "sf" << "sf" << 1000 << P{0, 1};
        QTest::newRow("empty pattern") << "" << "anything" << 1 << P{};
        QTest::newRow("longer pattern") << "abc" << "ab" << 0 << P{};
        // A prefix of a 500-character text still scores 800, so a very long text does not sink a
        // prefix match below the word-start tier.
        QTest::newRow("long text floor") << "a" << QString(500, QLatin1Char('a')) << 800 << P{0};
        // The matched positions are the first letters of each word: 0 for "o" and 6 for the "b"
        // after the underscore.
        QTest::newRow("word chain") << "ob" << "order_by" << 663 << P{0, 6};
        QTest::newRow("word chain ua") << "ua" << "user_account" << 665 << P{0, 5};
        QTest::newRow("camel case") << "uA" << "userAccount" << 667 << P{0, 4};
        // Only the first occurrence counts: "at" matches at 3–4 in "created_at", not at 8–9. An
        // earlier start scores higher, 497 at offset 3 against 495 at offset 5 in the next row.
        QTest::newRow("substring") << "at" << "created_at" << 497 << P{3, 4};
        QTest::newRow("substring acc") << "acc" << "user_account" << 495 << P{5, 6, 7};
        QTest::newRow("subsequence") << "ct" << "created_at" << 347 << P{0, 4};
        QTest::newRow("subsequence xaxb") << "ab" << "xaxb" << 332 << P{1, 3};
        QTest::newRow("no match") << "zz" << "created_at" << 0 << P{};
    }
    // Both functions get the same pair, so the score and the reported positions must agree on
    // which kind of match was found.
    void fuzzy()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(int, score);
        QFETCH(std::vector<qint64>, positions);
        QCOMPARE(catalog::fuzzyScore(pattern, text), score);
        QCOMPARE(catalog::fuzzyMatchPositions(pattern, text), positions);
    }

    // addCandidate keeps a candidate only if it matches the collector's prefix. The last argument
    // is added to the match score, as the function row below shows: a base of −5 with an empty
    // prefix yields −4.
    void collector()
    {
        catalog::CandidateCollector c;
        c.prefix = QStringLiteral("SEL");
        catalog::addCandidate(c, Kind::Keyword, "SELECT", "SELECT", "", 0);
        catalog::addCandidate(c, Kind::Keyword, "select", "select", "", 0);
        QCOMPARE(c.items.size(), size_t(2));
        // "SELECT" matches the typed "SEL" letter for letter, so it scores exactly 10 more than
        // "select".
        QCOMPARE(c.items[0].score, c.items[1].score + 10); // exact-case bonus
        // Its kind and label repeat the first item, so it is dropped and its other insert text and
        // base of 50 never appear. The count stays at two after this line.
        catalog::addCandidate(c, Kind::Keyword, "SELECT", "x", "other", 50); // duplicate kind and label
        catalog::addCandidate(c, Kind::Column, "SELECT", "\"SELECT\"", "", 0); // other kind stays
        catalog::addCandidate(c, Kind::Column, "nothing", "nothing", "", 0);   // no match
        // The three calls added one item: the duplicate and the non-matching "nothing" were
        // rejected, and only the Column "SELECT" was appended, last.
        QCOMPARE(c.items.size(), size_t(3));
        QCOMPARE(c.items[2].kind, Kind::Column);

        // Two sources with a column id: one item, named after the first source.
        const catalog::Snapshot snapshot = test::languageSnapshot();
        catalog::CandidateCollector columns;
        catalog::scope::Source t;
        t.alias = t.name = QStringLiteral("t");
        catalog::scope::Source o;
        o.alias = QStringLiteral("o");
        o.name = QStringLiteral("orders");
        // The detail holds the column type, a middle dot and the source alias. Orders' id is
        // skipped because t already supplied one, while total appears with "o".
        catalog::addSourceColumns(columns, snapshot, {}, t);
        catalog::addSourceColumns(columns, snapshot, {}, o);
        QStringList got;
        for (const CompletionItem &item : columns.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{QString::fromUtf8("8|id|id|integer \u00b7 t|101"),
                                   QString::fromUtf8("8|name|name|text \u00b7 t|101"),
                                   QString::fromUtf8("8|total|total|numeric(10,2) \u00b7 o|101")}));
    }

    // Relations get a base of 50, so they score 51 with an empty prefix. pg_catalog objects get 1,
    // the WITH query 61, and schemas 1 or 21. The derived source is listed as kind 6 with its
    // mixed-case name quoted in the insert text.
    void groups()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        catalog::CandidateCollector c;
        catalog::scope::Source cte;
        cte.alias = QStringLiteral("Recent");
        cte.derived = true;
        catalog::addRelations(c, snapshot, {cte}, QString());
        QStringList got;
        for (const CompletionItem &item : c.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{"2|t|t|public table|51", "2|orders|orders|public table|51",
                                   "3|v|v|public view|51", "2|pg_class|pg_class|pg_catalog table|1",
                                   "6|Recent|\"Recent\"|WITH query|61", "1|pg_catalog|pg_catalog|schema|1",
                                   "1|public|public|schema|21", "1|sales|sales|schema|21"}));

        catalog::CandidateCollector s;
        // Naming a schema restricts the list to that schema's relations. No schemas and no WITH
        // query are offered. The list also separates table, foreign table and materialized view
        // kinds in the detail.
        catalog::addRelations(s, snapshot, {cte}, QStringLiteral("sales"));
        got.clear();
        for (const CompletionItem &item : s.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{"2|Mixed|\"Mixed\"|sales table|51", "5|fx|fx|sales foreign table|51",
                                   "4|mv|mv|sales materialized view|51"}));

        catalog::CandidateCollector types;
        // With no schema given, types and all schema names come back. Unlike relations, every
        // schema scores 1 here, while the pg_catalog integer type scores 21 against 51 for the
        // public mood type.
        catalog::addTypes(types, snapshot, QString());
        got.clear();
        for (const CompletionItem &item : types.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{"10|integer|integer|pg_catalog|21", "10|mood|mood|public|51",
                                   "1|pg_catalog|pg_catalog|schema|1", "1|public|public|schema|1",
                                   "1|sales|sales|schema|1"}));

        catalog::CandidateCollector functions;
        // A base of −5 takes each function from the empty-prefix score of 1 down to −4. The detail
        // shows the argument types and the result type after an arrow.
        catalog::addFunctions(functions, snapshot, QString(), -5);
        got.clear();
        for (const CompletionItem &item : functions.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{QString::fromUtf8("9|count|count|count(\"any\") \u2192 bigint|-4"),
                                   QString::fromUtf8("9|f|f|f(integer) \u2192 integer|-4")}));

        catalog::CandidateCollector aliases;
        catalog::scope::Source o;
        o.alias = QStringLiteral("o");
        o.name = QStringLiteral("orders");
        catalog::scope::Source t;
        t.alias = t.name = QStringLiteral("t");
        // An alias item's detail is the relation it stands for. It is left empty when the alias
        // equals the name, as for t.
        catalog::addSourceAliases(aliases, {o, t});
        got.clear();
        for (const CompletionItem &item : aliases.items)
            got << itemText(item);
        QCOMPARE(got, (QStringList{"7|o|o|orders|41", "7|t|t||41"}));
    }

    // With no prefix, every entry in sql::keywords becomes one item. Each keyword also carries its
    // own extra weight on top of the empty-pattern score of 1: 40 for SELECT, 0 for ABORT, 28 for
    // LIKE and 26 for ILIKE.
    void keywords()
    {
        catalog::CandidateCollector c;
        catalog::addKeywords(c, false, 0);
        QCOMPARE(int(c.items.size()), int(sql::keywords().size()));
        auto find = [&](const QString &label) {
            for (const CompletionItem &item : c.items)
                if (item.label == label)
                    return item.score;
            return -1;
        };
        QCOMPARE(find("SELECT"), 41);
        QCOMPARE(find("ABORT"), 1);
        QCOMPARE(find("LIKE"), 29);
        QCOMPARE(find("ILIKE"), 27);
        catalog::CandidateCollector lower;
        lower.prefix = QStringLiteral("sel");
        // The true flag produces lowercase labels. The score traces as 997 for the prefix, plus 10
        // because "select" matches the lowercase "sel" exactly, plus SELECT's weight of 40, minus
        // the base of 60, giving 987.
        catalog::addKeywords(lower, true, -60);
        QCOMPARE(lower.items.front().label, QStringLiteral("select"));
        QCOMPARE(lower.items.front().score, 997 + 10 + 40 - 60);
    }

    // rankItems sorts by score, highest first; zz at 9 leads. Equal scores then order by label
    // without regard to case: abc, ABD, abe. The two "abc" items of different kinds both survive
    // in the order shown. The fifth field is set to −1 throughout.
    void ranking()
    {
        std::vector<CompletionItem> items;
        for (const char *label : {"abe", "ABD", "abc"})
            items.push_back({Kind::Keyword, label, label, "", -1, 5});
        items.push_back({Kind::Column, "abc", "first", "", -1, 5});
        items.push_back({Kind::Column, "zz", "zz", "", -1, 9});
        catalog::rankItems(items);
        QStringList got;
        for (const CompletionItem &item : items)
            got << item.label + '/' + item.insertText;
        QCOMPARE(got, (QStringList{"zz/zz", "abc/abc", "abc/first", "ABD/ABD", "abe/abe"}));

        // 250 items with scores 0 to 249 are cut to the 200 best, so 249 through 50 remain.
        std::vector<CompletionItem> many;
        for (int i = 0; i < 250; ++i)
            many.push_back({Kind::Column, QString::number(i), "", "", -1, i});
        catalog::rankItems(many);
        QCOMPARE(many.size(), size_t(200));
        QCOMPARE(many.front().score, 249);
        QCOMPARE(many.back().score, 50);
    }

    // Twelve built-in snippets exist. The true flag selects the lowercase form. cursorOffset 14
    // equals the length of "select * from ", which leaves the caret at its end.
    void snippets()
    {
        QCOMPARE(catalog::snippets().size(), size_t(12));
        catalog::CandidateCollector c;
        c.prefix = QStringLiteral("sf");
        catalog::addSnippets(c, true);
        const CompletionItem &sf = c.items.front();
        QCOMPARE(sf.label, QStringLiteral("sf"));
        QCOMPARE(sf.insertText, QStringLiteral("select * from "));
        QCOMPARE(sf.cursorOffset, 14);
        QCOMPARE(sf.detail, QStringLiteral("Select everything"));
        catalog::CandidateCollector upper;
        upper.prefix = QStringLiteral("CTE");
        // With false, the uppercase text is used. Offset 16 is the 11 characters of "WITH q AS (",
        // then the newline, then four spaces, which puts the caret on the indented blank line
        // inside the parentheses.
        catalog::addSnippets(upper, false);
        QCOMPARE(upper.items.front().insertText, QStringLiteral("WITH q AS (\n    \n)\nSELECT * FROM q"));
        QCOMPARE(upper.items.front().cursorOffset, 16);
    }

    // range is replaceFrom–replaceTo in bytes of the text without its marker. prefix is what is
    // typed before the caret, and first is the leading labels in rank order.
    void context_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("context");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("first");
        using C = Completion::Context;
        using L = QStringList;
        QTest::newRow("empty") << QByteArray("|") << int(C::Statement) << "0-0" << ""
                               << L{"FROM", "SELECT", "WHERE", "AND", "JOIN"};
        QTest::newRow("keyword prefix") << QByteArray("SELECT sel|") << int(C::Expression) << "7-10" << "sel"
                                        << L{"select"};
        // The replaced range covers the whole word "orders", 14 to 20, while the prefix holds only
        // the "ord" before the caret.
        QTest::newRow("middle of word") << QByteArray("SELECT * FROM ord|ers") << int(C::Relation) << "14-20"
                                        << "ord" << L{"orders"};
        QTest::newRow("select list") << QByteArray("SELECT | FROM orders o") << int(C::Expression) << "7-7" << ""
                                     << L{"id", "total", "o", "count", "f"};
        QTest::newRow("member") << QByteArray("SELECT o.| FROM orders o") << int(C::Member) << "9-9" << ""
                                << L{"id", "total"};
        QTest::newRow("schema member") << QByteArray("SELECT sales.|") << int(C::Member) << "13-13" << ""
                                       << L{"fx", "Mixed", "mv", "g"};
        QTest::newRow("relation") << QByteArray("SELECT * FROM |") << int(C::Relation) << "14-14" << ""
                                  << L{"orders", "t", "v", "public", "sales", "pg_catalog", "pg_class"};
        // The WITH query declared as Recent is offered as "recent", matching how PostgreSQL folds
        // an unquoted name to lower case.
        QTest::newRow("relation with cte")
            << QByteArray("WITH Recent AS (SELECT 1 AS n) SELECT * FROM |") << int(C::Relation) << "45-45" << ""
            << L{"recent", "orders", "t", "v"};
        QTest::newRow("relation of schema") << QByteArray("SELECT * FROM sales.|") << int(C::Relation)
                                            << "20-20" << "" << L{"fx", "Mixed", "mv"};
        // Where an alias may be typed, the context is Statement and only keywords lead the list,
        // not relations or columns.
        QTest::newRow("alias position") << QByteArray("SELECT * FROM t |") << int(C::Statement) << "16-16" << ""
                                        << L{"FROM", "SELECT"};
        QTest::newRow("column alias") << QByteArray("SELECT a AS |") << int(C::Statement) << "12-12" << ""
                                      << L{"FROM", "SELECT"};
        QTest::newRow("insert columns") << QByteArray("INSERT INTO t (id, |) VALUES (1, 2)") << int(C::Expression)
                                        << "19-19" << "" << L{"id", "name"};
        QTest::newRow("insert columns open") << QByteArray("INSERT INTO t (|") << int(C::Expression) << "15-15"
                                             << "" << L{"id", "name"};
        QTest::newRow("update set") << QByteArray("UPDATE t SET | = 1") << int(C::Expression) << "13-13" << ""
                                    << L{"id", "name"};
        QTest::newRow("cast type") << QByteArray("SELECT x::|") << int(C::Type) << "10-10" << ""
                                   << L{"mood", "integer", "pg_catalog", "public", "sales"};
        QTest::newRow("column type") << QByteArray("CREATE TABLE t2 (a |)") << int(C::Type) << "19-19" << ""
                                     << L{"mood", "integer"};
        // Naming a new column has no context and offers nothing.
        QTest::newRow("new column name") << QByteArray("CREATE TABLE t2 (a int, | int)") << int(C::None)
                                         << "24-24" << "" << L{};
        QTest::newRow("function") << QByteArray("SELECT |(1)") << int(C::Function) << "7-7" << ""
                                  << L{"count", "f"};
        QTest::newRow("schema function") << QByteArray("SELECT sales.|(1)") << int(C::Function) << "13-13" << ""
                                         << L{"g"};
        QTest::newRow("third variant") << QByteArray("SELECT id, | FROM t WHERE") << int(C::Expression)
                                       << "11-11" << "" << L{"id", "name", "t"};
        QTest::newRow("token scan relation after comma")
            << QByteArray("SELECT * FROM t, | WHERE (") << int(C::Relation) << "17-17" << "" << L{"orders", "t", "v"};
        QTest::newRow("cte columns") << QByteArray("WITH c(x, y) AS (SELECT 1, 2) SELECT c.| FROM c")
                                     << int(C::Member) << "39-39" << "" << L{"x", "y"};
        QTest::newRow("sub-select columns") << QByteArray("SELECT s.| FROM (SELECT 1 AS n) s") << int(C::Member)
                                            << "9-9" << "" << L{"n"};
        // The range begins at the opening quote, offset 20, but the prefix is only "Mi". Choosing
        // an item therefore replaces the quote as well.
        QTest::newRow("quoted prefix") << QByteArray("SELECT * FROM sales.\"Mi|") << int(C::Relation) << "20-23"
                                       << "Mi" << L{"Mixed"};
        // For a U& quoted name, the range starts at the U, offset 14, and spans the five bytes
        // typed, while the prefix is just "or".
        QTest::newRow("unicode quoted prefix") << QByteArray("SELECT * FROM U&\"or|") << int(C::Relation)
                                               << "14-19" << "or" << L{"orders"};
        // After a closed quoted name, the closing quote stays in the prefix, so nothing matches
        // and the list is empty.
        QTest::newRow("closed quoted keeps quote") << QByteArray("SELECT * FROM \"t\"|") << int(C::Relation)
                                                   << "14-17" << "t\"" << L{};
        // The label carries the schema, while the insert text omits the "sales." already typed;
        // schemaTypeInsertText checks this.
        QTest::newRow("type after schema inserts once") << QByteArray("SELECT x::sales.|") << int(C::Type)
                                                        << "16-16" << "" << L{"sales.money2"};
        // A quoted name being typed in the middle of a statement: only what is
        // typed is replaced, and the rest of the statement still counts.
        QTest::newRow("quoted name mid-statement") << QByteArray("SELECT * FROM \"or| WHERE id = 1") << int(C::Relation)
                                                   << "14-17" << "or" << L{"orders"};
        QTest::newRow("quoted name before its sources") << QByteArray("SELECT \"i| FROM t WHERE id = 1")
                                                        << int(C::Expression) << "7-9" << "i" << L{"id"};
        QTest::newRow("quoted name before more lines")
            << QByteArray("SELECT * FROM \"or|\nWHERE id = 1;\nSELECT 2;") << int(C::Relation) << "14-17" << "or"
            << L{"orders"};
        QTest::newRow("quoted name closed by a later line")
            << QByteArray("SELECT \"i|\nFROM t WHERE \"id\" = 1") << int(C::Expression) << "7-9" << "i" << L{"id"};
        // The caret sits inside the unfinished name "orde": the range spans the quote and all four
        // letters, 14 to 19, but the prefix stops at the caret.
        QTest::newRow("caret inside a quoted name being typed")
            << QByteArray("SELECT * FROM \"or|de WHERE id = 1") << int(C::Relation) << "14-19" << "or" << L{"orders"};
    }
    // Besides checking the context, range, prefix and leading labels, each row checks that the
    // result never exceeds the 200-item cap.
    void context()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, context);
        QFETCH(QString, range);
        QFETCH(QString, prefix);
        QFETCH(QStringList, first);
        const catalog::Snapshot snapshot = test::languageSnapshot();
        const Completion c = completeAt(text, snapshot);
        QCOMPARE(int(c.context), context);
        QCOMPARE(QStringLiteral("%1-%2").arg(c.replaceFrom).arg(c.replaceTo), range);
        QCOMPARE(c.prefix, prefix);
        QCOMPARE(labels(c, int(first.size())), first);
        QVERIFY(c.items.size() <= 200);
    }

    // Places where a column is named, and the fields of a composite value.
    void columnsAndFields_data()
    {
        // These rows use compositeSnapshot, and the items column lists the entire result, so any
        // extra label fails the row.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("context");
        QTest::addColumn<QStringList>("items"); // all labels, in rank order
        using C = Completion::Context;
        using L = QStringList;
        const int member = int(C::Member);
        const int expression = int(C::Expression);
        // Fields of the address type are listed in name order rather than declaration order.
        QTest::newRow("field") << QByteArray("SELECT (u.home).| FROM users u") << member
                               << L{"city", "geo", "street"};
        QTest::newRow("field prefix") << QByteArray("SELECT (u.home).ci| FROM users u") << member << L{"city"};
        QTest::newRow("nested parentheses") << QByteArray("SELECT ((u.home).geo).| FROM users u") << member
                                            << L{"lat", "lon"};
        QTest::newRow("field of field") << QByteArray("SELECT (u.home).geo.| FROM users u") << member
                                        << L{"lat", "lon"};
        // An unqualified column in parentheses is resolved through the FROM list, here users.
        QTest::newRow("unqualified column") << QByteArray("SELECT (home).| FROM users") << member
                                            << L{"city", "geo", "street"};
        QTest::newRow("table.column") << QByteArray("SELECT 1 FROM users WHERE (users.home).| = 'x'") << member
                                      << L{"city", "geo", "street"};
        QTest::newRow("qualified quoted type") << QByteArray("SELECT (u.box).| FROM users u") << member
                                               << L{"depth", "Width"};
        // A column whose type is a table's row type offers that table's columns, here t's id and
        // name.
        QTest::newRow("table row type") << QByteArray("SELECT (u.last).| FROM users u") << member
                                        << L{"id", "name"};
        // A parenthesised alias yields the whole row, so every users column is offered in name
        // order.
        QTest::newRow("whole row") << QByteArray("SELECT (u).| FROM users u") << member
                                   << L{"box", "home", "id", "last", "tags"};
        QTest::newRow("third variant field") << QByteArray("SELECT (u.home).| FROM users u WHERE") << member
                                             << L{"city", "geo", "street"};
        // Each of these four rows ends in an empty list: integer is no composite, an array of a
        // composite gives no fields, a missing field stops the walk, and a function call is not
        // resolved.
        QTest::newRow("not composite") << QByteArray("SELECT (u.id).| FROM users u") << member << L{};
        QTest::newRow("array is no composite") << QByteArray("SELECT (u.tags).| FROM users u") << member << L{};
        QTest::newRow("no such field") << QByteArray("SELECT (u.home).nope.| FROM users u") << member << L{};
        QTest::newRow("not a column") << QByteArray("SELECT (now()).| FROM users u") << member << L{};

        const L product{"id", "name", "price"};
        QTest::newRow("alter column open") << QByteArray("ALTER TABLE products ALTER COLUMN |") << expression
                                           << product;
        QTest::newRow("alter column prefix") << QByteArray("ALTER TABLE products ALTER COLUMN pr|") << expression
                                             << L{"price"};
        QTest::newRow("alter column type") << QByteArray("ALTER TABLE products ALTER COLUMN | TYPE bigint")
                                           << expression << product;
        // Without the COLUMN keyword, the slot after ALTER still takes the table's columns.
        QTest::newRow("alter column set") << QByteArray("ALTER TABLE products ALTER | SET NOT NULL") << expression
                                          << product;
        QTest::newRow("drop column") << QByteArray("ALTER TABLE products DROP COLUMN |") << expression << product;
        QTest::newRow("rename column") << QByteArray("ALTER TABLE products RENAME COLUMN | TO label") << expression
                                       << product;
        // IF EXISTS, ONLY and a schema-qualified name are all passed over to find products.
        QTest::newRow("rename column open") << QByteArray("ALTER TABLE IF EXISTS ONLY public.products RENAME COLUMN |")
                                            << expression << product;
        QTest::newRow("index open") << QByteArray("CREATE INDEX ON orders (|") << expression << L{"id", "total"};
        QTest::newRow("index second") << QByteArray("CREATE INDEX ON orders (id, |)") << expression
                                      << L{"id", "total"};
        QTest::newRow("index third variant")
            << QByteArray("CREATE UNIQUE INDEX i ON public.orders USING btree (|) WHERE") << expression
            << L{"id", "total"};
        QTest::newRow("on conflict") << QByteArray("INSERT INTO t VALUES (1) ON CONFLICT (|) DO NOTHING") << expression
                                     << L{"id", "name"};
        // USING: the right-hand item's columns, those the left-hand side has too first.
        const L invoice{"id", "total", "order_id"};
        // invoices' columns come in the order id, total, order_id, because the first two also
        // exist in orders.
        QTest::newRow("using open") << QByteArray("SELECT * FROM orders o JOIN invoices i USING (|") << expression
                                    << invoice;
        QTest::newRow("using second") << QByteArray("SELECT * FROM orders o JOIN invoices i USING (id, |)")
                                      << expression << invoice;
        // The left-hand side is everything joined so far, products and orders, so both id and
        // total count as shared.
        QTest::newRow("using after a join")
            << QByteArray("SELECT * FROM products p JOIN orders o ON true JOIN invoices USING (|") << expression
            << invoice;
        // A sub-select's output columns count too: id is shared with t, so it precedes x.
        QTest::newRow("using sub-select") << QByteArray("SELECT * FROM t JOIN (SELECT 1 AS x, 2 AS id) s USING (|)")
                                          << expression << L{"id", "x"};
        QTest::newRow("using with entry")
            << QByteArray("WITH c AS (SELECT 1 AS total, 2 AS n) SELECT * FROM orders JOIN c USING (|)") << expression
            << L{"total", "n"};
    }
    // Every row in columnsAndFields_data uses compositeSnapshot.
    void columnsAndFields()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, context);
        QFETCH(QStringList, items);
        const catalog::Snapshot snapshot = compositeSnapshot();
        const Completion c = completeAt(text, snapshot);
        QCOMPARE(int(c.context), context);
        QCOMPARE(labels(c, 200), items);
    }

    // A field names its composite type; a column named for USING, its relation.
    void columnsAndFieldsDetails()
    {
        const catalog::Snapshot snapshot = compositeSnapshot();
        const Completion field = completeAt("SELECT (u.home).st| FROM users u", snapshot);
        // A field's detail is the composite type it belongs to.
        QCOMPARE(field.items.at(0).detail, QStringLiteral("address"));
        const Completion using_ = completeAt("SELECT * FROM orders o JOIN invoices i USING (|", snapshot);
        // A USING column's detail pairs its type with the alias of the right-hand item.
        QCOMPARE(using_.items.at(0).detail, QStringLiteral("integer \u00b7 i"));
        // No composite type comes in as a relation.
        QCOMPARE(labels(completeAt("SELECT * FROM addr|", snapshot), 200), QStringList{});
    }

    void schemaTypeInsertText()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        // With the schema already typed before the caret, the single item inserts only the type's
        // own name, so "sales." is not written twice.
        const Completion c = completeAt("SELECT x::sales.|", snapshot);
        QCOMPARE(c.items.size(), size_t(1));
        QCOMPARE(c.items[0].insertText, QStringLiteral("money2"));
    }

    void columnsOnlyForTarget()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        // Both texts must yield exactly id and name. Because labels stops at the end of the list,
        // no keywords, functions or other sources appear in these column slots.
        for (const QByteArray &text : {QByteArray("INSERT INTO t (id, |) VALUES (1, 2)"), QByteArray("UPDATE t SET | = 1")}) {
            const Completion c = completeAt(text, snapshot);
            QCOMPARE(labels(c, 10), (QStringList{"id", "name"}));
        }
    }

    // Every text here puts the caret where SQL completion must not run: inside a string, a
    // comment, a dollar-quoted string, or a function body in a language other than SQL.
    void noCompletion_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("inside string") << QByteArray("SELECT 'ab|c'");
        QTest::newRow("inside comment") << QByteArray("SELECT /* ab|c */ 1");
        QTest::newRow("end of line comment") << QByteArray("SELECT 1 -- x|");
        QTest::newRow("unterminated string") << QByteArray("SELECT 'abc|");
        // With a backslash before the last quote, the caret still counts as inside the string.
        QTest::newRow("backslash quote") << QByteArray("SELECT 'abc\\'|");
        QTest::newRow("dollar string") << QByteArray("SELECT $$abc|$$");
        // A body in another language is typed as it is, whichever side of it LANGUAGE stands.
        QTest::newRow("python body") << QByteArray("CREATE FUNCTION f() RETURNS int AS $$\nsel|\n$$ LANGUAGE plpython3u");
        QTest::newRow("language first") << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE plpython3u AS $$ upd|");
        QTest::newRow("perl do block") << QByteArray("DO $$ sel| $$ LANGUAGE plperl");
        QTest::newRow("language as a string") << QByteArray("CREATE FUNCTION f() RETURNS int AS $$ sel| $$ LANGUAGE 'plv8'");
    }
    // The result must be completely empty: no context, no items, a zero-width range and no prefix.
    void noCompletion()
    {
        QFETCH(QByteArray, text);
        const catalog::Snapshot snapshot = test::languageSnapshot();
        const Completion c = completeAt(text, snapshot);
        QCOMPARE(c.context, Completion::Context::None);
        QVERIFY(c.items.empty());
        QCOMPARE(c.replaceFrom, c.replaceTo);
        QVERIFY(c.prefix.isEmpty());
    }

    // Once a string or block comment is closed, completion resumes. After a closed string the
    // context is Statement; after a closed comment it is Expression.
    void goesOnAfterFinished()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        QCOMPARE(completeAt("SELECT 'abc'|", snapshot).context, Completion::Context::Statement);
        QCOMPARE(completeAt("SELECT /*x*/|", snapshot).context, Completion::Context::Expression);
    }

    // In an SQL-language body, completion works per statement inside the dollar quotes. The range
    // stays at the caret, and the body's own FROM supplies t's columns.
    void body()
    {
        const catalog::Snapshot snapshot = test::languageSnapshot();
        const QByteArray text = "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; SELECT | FROM t $$ LANGUAGE sql";
        const Completion c = completeAt(text, snapshot);
        QCOMPARE(c.context, Completion::Context::Expression);
        const qint64 caret = text.indexOf('|');
        QCOMPARE(c.replaceFrom, caret);
        QCOMPARE(c.replaceTo, caret);
        QCOMPARE(labels(c, 2), (QStringList{"id", "name"}));
        // plpgsql and a DO block without LANGUAGE are SQL too.
        for (const QByteArray &sql : {QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ sel| $$"),
                                      QByteArray("DO $$ sel| $$")})
            QCOMPARE(labels(completeAt(sql, snapshot), 1), (QStringList{"select"}));
    }

    // closingParens returns one ")" for each parenthesis left open, so "f((a), (b" needs two.
    // Parentheses inside a string are ignored. The stray ")" after the string does not cancel the
    // "(" opened after it, so one closer is still returned.
    void closingParens()
    {
        QCOMPARE(catalog::closingParens("f((a), (b"), QByteArray("))"));
        QCOMPARE(catalog::closingParens("')(' ) ("), QByteArray(")"));
    }

    // Completion keeps no state: eight pool threads give the lists one thread gives.
    void threads()
    {
        // The snapshot is built once and only read, then shared by reference with every task.
        const catalog::Snapshot snapshot = test::languageSnapshot();
        const QList<QByteArray> texts{"SELECT | FROM orders o", "SELECT * FROM |", "SELECT o.| FROM orders o",
                                      "SELECT x::|", "se|", "SELECT id, | FROM t WHERE"};
        auto run = [&snapshot](const QByteArray &text) {
            QStringList out;
            for (const CompletionItem &item : completeAt(text, snapshot).items)
                out << itemText(item);
            return out;
        };
        // The reference lists are computed on this thread first, one per text.
        QList<QStringList> expected;
        for (const QByteArray &text : texts)
            expected << run(text);
        // A local pool fixes the thread count at 8 regardless of the global pool.
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        QList<QFuture<QStringList>> futures;
        // 96 runs cycle through the six texts, so each text runs 16 times.
        for (int i = 0; i < 96; ++i)
            futures << QtConcurrent::run(&pool, run, texts[i % texts.size()]);
        // result() waits for each run to finish. Run i is compared with the reference for the same
        // text, i modulo six.
        for (int i = 0; i < futures.size(); ++i)
            QCOMPARE(futures[i].result(), expected[i % texts.size()]);
    }
};

// QTEST_GUILESS_MAIN builds main around a QCoreApplication with no GUI. The moc include is needed
// because a Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCompletion)
#include "tst_completion.moc"
