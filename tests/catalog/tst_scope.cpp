// Name normalizing and quoting, the token scan and the parse-tree facts.
#include "catalog/language/ParseFacts.h"
#include "catalog/language/Scope.h"

#include <QtConcurrent>
#include <QtTest>

using namespace tellmora;
using namespace tellmora::catalog;
using sql::TokenKind;

namespace {

// Formats one source as "alias=schema.name(columns)/d". The schema and its dot are left out when
// the schema is empty, the parentheses when there are no columns, and "/d" is added only for
// derived sources. For example, alias g, no schema, name generate_series, column n and derived
// give "g=generate_series(n)/d".
QString describe(const scope::Source &s)
{
    QString out = s.alias + QLatin1Char('=');
    if (!s.schema.isEmpty())
        out += s.schema + QLatin1Char('.');
    out += s.name;
    if (!s.columns.isEmpty())
        out += QLatin1Char('(') + s.columns.join(QLatin1Char(',')) + QLatin1Char(')');
    if (s.derived)
        out += QLatin1String("/d");
    return out;
}

// Keeps the sources in their given order, so a comparison against an expected list also checks the
// order in which sources were found.
QStringList describe(const std::vector<scope::Source> &sources)
{
    QStringList out;
    for (const scope::Source &s : sources)
        out << describe(s);
    return out;
}

// Turns SQL into ParseFacts through the real parser. If the parse fails, the facts are returned
// without being walked, so every list stays as default-constructed.
ParseFacts factsOf(const QByteArray &sql)
{
    ParseFacts facts;
    const std::optional<QJsonObject> tree = scope::parse(sql);
    if (!tree)
        return facts;
    // Only the first statement of the tree is walked, so each row of facts_data holds a single
    // statement.
    const QJsonObject stmt =
        tree->value("stmts").toArray().first().toObject().value("stmt").toObject();
    // The statement type is the key of the statement node's first member, for example "SelectStmt"
    // for a SELECT, as factsLocations checks.
    facts.statementType = stmt.begin().key();
    // The walk starts at the statement root with an empty path.
    std::vector<PathEntry> path;
    walkParseTree(facts, path, stmt);
    return facts;
}

// Renders relations space-separated as [schema.]name, with "/def" for mentions that define a
// relation. For example, "CREATE TABLE n AS SELECT * FROM o" gives "n/def o".
QString relationsOf(const ParseFacts &facts)
{
    QStringList out;
    for (const RelationMention &r : facts.relations)
        out << (r.schema.isEmpty() ? QString() : r.schema + QLatin1Char('.')) + r.name
                   + (r.definition ? QLatin1String("/def") : QLatin1String(""));
    return out.join(QLatin1Char(' '));
}

// Joins each column's field parts with dots and appends "*" for star mentions, so "t.*" comes back
// as "t.*" and a bare "*" as "*".
QString columnsOf(const ParseFacts &facts)
{
    QStringList out;
    for (const ColumnMention &c : facts.columns)
        out << (c.fields + (c.star ? QStringList{"*"} : QStringList{})).join(QLatin1Char('.'));
    return out.join(QLatin1Char(' '));
}

// Each call is rendered as its name parts joined by dots, space-separated, in the order the walk
// recorded them.
QString callsOf(const ParseFacts &facts)
{
    QStringList out;
    for (const CallMention &c : facts.calls)
        out << c.name.join(QLatin1Char('.'));
    return out.join(QLatin1Char(' '));
}

} // namespace

class TestScope : public QObject
{
    Q_OBJECT

private slots:
    // The token kind is stored as an int and cast back to TokenKind in normalize().
    void normalize_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        const int quoted = int(TokenKind::QuotedIdentifier);
        // Unquoted identifiers and keywords are folded to lower case.
        QTest::newRow("plain upper") << QByteArray("Users") << int(TokenKind::Identifier) << "users";
        QTest::newRow("keyword") << QByteArray("SELECT") << int(TokenKind::Keyword) << "select";
        // The server folds ASCII letters only.
        QTest::newRow("non-ascii keeps case") << QByteArray("\xc3\x84rger") << int(TokenKind::Identifier)
                                              << QString::fromUtf8("\xc3\x84rger");
        // Inside a quoted identifier a doubled quote becomes one quote and the letter case is
        // kept.
        QTest::newRow("quoted keeps case") << QByteArray("\"My\"\"T\"") << quoted << "My\"T";
        // In the U& form, a backslash and four hex digits give one code point, so "\0061" becomes
        // "a" and the result is "dat".
        QTest::newRow("U& decoded") << QByteArray("U&\"d\\0061t\"") << quoted << "dat";
        // A lower-case u& prefix is accepted too, and "\+" takes six hex digits; the result is a
        // character outside the BMP followed by "x".
        QTest::newRow("u& lower, six digits") << QByteArray("u&\"\\+01F600x\"") << quoted
                                              << QString::fromUtf8("\xf0\x9f\x98\x80x");
        // A doubled backslash in a U& name gives one literal backslash.
        QTest::newRow("U& escaped backslash") << QByteArray("U&\"a\\\\b\"") << quoted << "a\\b";
        // An escape without valid hex digits is kept as written, backslash included.
        QTest::newRow("U& bad escape kept") << QByteArray("U&\"a\\zz\"") << quoted << "a\\zz";
        // A quoted name with no closing quote still yields the text after the opening quote.
        QTest::newRow("unterminated quote") << QByteArray("\"Us") << quoted << "Us";
    }
    void normalize()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        QCOMPARE(scope::normalize(text, TokenKind(kind)), expected);
    }

    // Names from the parse tree and from tokens compare equal.
    void normalizeMatchesParser_data()
    {
        // Each name must scan as exactly one token, because normalizeMatchesParser compares token
        // 0 with the parser's relation name.
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("ascii") << QByteArray("MyTable");
        QTest::newRow("non-ascii") << QByteArray("\xc3\x84rger");
        QTest::newRow("quoted") << QByteArray("\"Mixed \"\"Q\"");
        QTest::newRow("unicode escape") << QByteArray("U&\"d\\0061t\\+0000e9\"");
    }
    void normalizeMatchesParser()
    {
        QFETCH(QByteArray, name);
        // The name goes after FROM, so the parser reports it as the only relation mention.
        const ParseFacts facts = factsOf("SELECT 1 FROM " + name);
        QCOMPARE(facts.relations.size(), size_t(1));
        const scope::Tokens tokens = scope::makeTokens(name);
        // One token is required here, so a U& name with escapes must not be split by the scanner.
        QCOMPARE(tokens.tokens.size(), size_t(1));
        QCOMPARE(scope::normalize(tokens.text(0), tokens.tokens[0].kind), facts.relations[0].name);
    }

    // quoted() leaves a name bare only if it can be read back unchanged without quotes: lower-case
    // ASCII, no leading digit, and not a reserved, column-name or type-func keyword. Unreserved
    // keywords such as name and abort stay bare, and "$" after the first character is allowed.
    void quoted_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "users" << "users";
        QTest::newRow("upper") << "Users" << "\"Users\"";
        QTest::newRow("reserved") << "user" << "\"user\"";
        QTest::newRow("column-name keyword") << "int" << "\"int\"";
        QTest::newRow("type-func keyword") << "left" << "\"left\"";
        QTest::newRow("unreserved name") << "name" << "name";
        QTest::newRow("unreserved abort") << "abort" << "abort";
        QTest::newRow("dollar") << "a$1" << "a$1";
        QTest::newRow("leading digit") << "1abc" << "\"1abc\"";
        QTest::newRow("space") << "a b" << "\"a b\"";
        QTest::newRow("inner quote") << "a\"b" << "\"a\"\"b\"";
        // An empty name still needs quotes, giving two quote characters.
        QTest::newRow("empty") << "" << "\"\"";
        // Length alone does not force quoting: 70 plain letters come back unchanged.
        QTest::newRow("70 bytes") << QString(70, QLatin1Char('a')) << QString(70, QLatin1Char('a'));
        // A non-ASCII letter forces quoting, because only ASCII folds on the server.
        QTest::newRow("non-ascii") << QString::fromUtf8("\xc3\xa4") << QString::fromUtf8("\"\xc3\xa4\"");
    }
    void quoted()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(scope::quoted(name), expected);
    }

    // Tries every TokenKind value from 0 up to Unknown. Only Keyword, Identifier and
    // QuotedIdentifier may count as names.
    void isName()
    {
        for (int k = 0; k <= int(TokenKind::Unknown); ++k) {
            const TokenKind kind = TokenKind(k);
            const bool expected = kind == TokenKind::Keyword || kind == TokenKind::Identifier
                || kind == TokenKind::QuotedIdentifier;
            QCOMPARE(scope::isName(kind), expected);
        }
    }

    // Each row gives the sources found by the token scan in order, and separately the WITH
    // entries, both in describe() form.
    void tokenScope_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("ctes");
        using L = QStringList;
        // ON and WHERE add no sources. The aliases come from AS, from a bare following name and,
        // for c, from the table name itself.
        QTest::newRow("aliases") << QByteArray("SELECT * FROM a AS x, b y JOIN c ON x.i = c.i WHERE 1=1")
                                 << L{"x=a", "y=b", "c=c"} << L{};
        QTest::newRow("schema") << QByteArray("SELECT * FROM s.t") << L{"t=s.t"} << L{};
        // A three-part name keeps its last two parts as schema and name.
        QTest::newRow("three parts") << QByteArray("SELECT * FROM db.s.t") << L{"t=s.t"} << L{};
        // A trailing dot with no name after it leaves the name t.
        QTest::newRow("lone dot") << QByteArray("SELECT * FROM t.") << L{"t=t"} << L{};
        // ONLY and LATERAL are skipped. A parenthesised subquery becomes a derived source with an
        // empty name, hence "s=/d".
        QTest::newRow("only and lateral")
            << QByteArray("SELECT * FROM ONLY t JOIN LATERAL (SELECT 1) s ON true") << L{"t=t", "s=/d"} << L{};
        // A function in FROM is a derived source named after the function, and the alias's column
        // list becomes its columns.
        QTest::newRow("function with columns")
            << QByteArray("SELECT * FROM generate_series(1, 10) AS g(n)") << L{"g=generate_series(n)/d"} << L{};
        // The schema of a function in FROM is not kept in the source.
        QTest::newRow("schema function") << QByteArray("SELECT * FROM pg_catalog.f(1) x") << L{"x=f/d"} << L{};
        // The INSERT column list is not read as an alias or as columns.
        QTest::newRow("insert columns") << QByteArray("INSERT INTO t (a, b) VALUES (1, 2)") << L{"t=t"} << L{};
        // A subquery without an alias adds no source of its own; the table inside it is still
        // reported.
        QTest::newRow("unaliased sub-select")
            << QByteArray("SELECT * FROM (SELECT * FROM inner_t) WHERE true") << L{"inner_t=inner_t"} << L{};
        QTest::newRow("update") << QByteArray("UPDATE t SET a = 1") << L{"t=t"} << L{};
        QTest::newRow("delete using") << QByteArray("DELETE FROM t USING u WHERE t.a = u.a")
                                      << L{"t=t", "u=u"} << L{};
        // Only a and b are expected; c, after the comma that ends the join, is not reported.
        QTest::newRow("join stops at comma") << QByteArray("SELECT * FROM a JOIN b, c") << L{"a=a", "b=b"}
                                             << L{};
        // RECURSIVE and NOT MATERIALIZED are skipped. Each WITH entry is listed as a derived CTE
        // with its column list, and the later FROM r, s adds plain sources.
        QTest::newRow("with list")
            << QByteArray("WITH RECURSIVE r(n) AS (SELECT 1), s AS NOT MATERIALIZED (SELECT 2) SELECT * FROM r, s")
            << L{"r=r", "s=s"} << L{"r=(n)/d", "s=/d"};
        // An entry without AS makes the whole WITH list yield nothing, including the well-formed
        // b.
        QTest::newRow("with without as") << QByteArray("WITH a (SELECT 1), b AS (SELECT 2) SELECT 1") << L{}
                                         << L{};
        // An unreserved keyword such as name may serve as an alias.
        QTest::newRow("unreserved alias") << QByteArray("SELECT * FROM t name") << L{"name=t"} << L{};
        // A reserved word after the table is not an alias.
        QTest::newRow("reserved not alias") << QByteArray("SELECT * FROM t WHERE x") << L{"t=t"} << L{};
        // A clause word such as LIMIT ends the FROM item instead of being taken as an alias.
        QTest::newRow("terminator not alias") << QByteArray("SELECT * FROM t LIMIT 1") << L{"t=t"} << L{};
        // Quoted names keep their case in the schema, the name and the alias.
        QTest::newRow("quoted names") << QByteArray("SELECT * FROM \"My\".\"T\" \"X\"") << L{"X=My.T"} << L{};
        // A subquery with no closing parenthesis still yields the table inside it.
        QTest::newRow("unbalanced") << QByteArray("SELECT * FROM (SELECT * FROM t") << L{"t=t"} << L{};
        // Words that open a list without naming a source.
        QTest::newRow("for update of") << QByteArray("SELECT * FROM t FOR UPDATE OF t SKIP LOCKED")
                                       << L{"t=t"} << L{};
        // OF after FOR NO KEY UPDATE names a lock target, not a new source, so t is listed once.
        QTest::newRow("for no key update") << QByteArray("SELECT * FROM t FOR NO KEY UPDATE OF t NOWAIT")
                                           << L{"t=t"} << L{};
        // The FROM in IS NOT DISTINCT FROM opens no FROM list, so b is not a source.
        QTest::newRow("is distinct from") << QByteArray("SELECT * FROM t WHERE a IS NOT DISTINCT FROM b")
                                          << L{"t=t"} << L{};
        // FROM inside extract() and substring() parentheses is not a FROM clause; only the outer
        // FROM t counts.
        QTest::newRow("extract") << QByteArray("SELECT extract(epoch FROM ts), substring(s FROM pos) FROM t")
                                 << L{"t=t"} << L{};
        // After the FROM inside extract(), the real FROM still reads its alias, giving x=t.
        QTest::newRow("from after extract group") << QByteArray("SELECT extract(year FROM ts) FROM t x")
                                                  << L{"x=t"} << L{};
        // UPDATE after ON CONFLICT DO names no table.
        QTest::newRow("on conflict do update") << QByteArray("INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 1")
                                               << L{"t=t"} << L{};
        // Empty input gives no sources and no WITH entries.
        QTest::newRow("empty") << QByteArray() << L{} << L{};
    }
    void tokenScope()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QStringList, sources);
        QFETCH(QStringList, ctes);
        // The token scan runs on its own here, without the parser.
        const scope::Tokens tokens = scope::makeTokens(sql);
        const scope::Scope found = scope::tokenScope(tokens);
        QCOMPARE(describe(found.sources), sources);
        QCOMPARE(describe(found.ctes), ctes);
    }

    // The location is the byte offset of the name token, not of the schema. In "SELECT * FROM
    // s.tab x", "tab" starts at 16 and has length 3.
    void tokenScopeLocations()
    {
        const QByteArray sql = "SELECT * FROM s.tab x";
        const scope::Scope found = scope::tokenScope(scope::makeTokens(sql));
        QCOMPARE(found.sources.size(), size_t(1));
        QCOMPARE(found.sources[0].location, sql.indexOf("tab"));
        QCOMPARE(found.sources[0].length, 3);
        QVERIFY(!found.sources[0].derived);
    }

    void aliasTests()
    {
        // The token indices are 0 t, 1 name, 2 user, 3 where, 4 "Q" and 5 1.
        const scope::Tokens tokens = scope::makeTokens("t name user where \"Q\" 1");
        QVERIFY(scope::canBeAlias(tokens, 1));  // unreserved keyword
        QVERIFY(!scope::canBeAlias(tokens, 2)); // reserved
        QVERIFY(!scope::canBeAlias(tokens, 3)); // terminator
        // where both refuses to be an alias and ends the FROM item.
        QVERIFY(scope::endsFromItem(tokens, 3));
        QVERIFY(scope::canBeAlias(tokens, 4));
        // A number token can never be an alias.
        QVERIFY(!scope::canBeAlias(tokens, 5));
        // Indices outside the token list, -1 and 6, give false instead of failing.
        QVERIFY(!scope::canBeAlias(tokens, -1));
        QVERIFY(!scope::canBeAlias(tokens, 6));
        QVERIFY(!scope::endsFromItem(tokens, 6));
    }

    void parseAndNodes()
    {
        // A misspelled keyword makes parse() return no tree, while empty input still gives one.
        QVERIFY(!scope::parse("SELEC 1"));
        QVERIFY(scope::parse(QByteArray()).has_value());
        const std::optional<QJsonObject> tree = scope::parse("SELECT a, t.b, c AS d, count(*), 1 FROM t");
        QVERIFY(tree);
        const QJsonObject select = scope::unwrap(
            tree->value("stmts").toArray().first().toObject().value("stmt").toObject(), "SelectStmt");
        // Only named targets are expected: a, the last field b of t.b, and the alias d. count(*)
        // and the constant 1 add no names.
        QCOMPARE(scope::targetNames(select), (QStringList{"a", "b", "d"}));

        // Without an alias or a location, the alias falls back to relname and the location is -1.
        QJsonObject rangeVar{{"relname", "t"}, {"schemaname", "s"}};
        scope::Source source = scope::rangeVarSource(rangeVar);
        QCOMPARE(source.location, -1);
        QCOMPARE(source.alias, QStringLiteral("t"));
        // Once an alias and a location are added, they override the fallbacks.
        rangeVar.insert("alias", QJsonObject{{"aliasname", "x"}});
        rangeVar.insert("location", 14);
        source = scope::rangeVarSource(rangeVar);
        QCOMPARE(source.alias, QStringLiteral("x"));
        QCOMPARE(source.schema, QStringLiteral("s"));
        QCOMPARE(source.location, 14);

        // stringList keeps only the sval of String nodes, so A_Star and Integer entries are
        // dropped.
        const QJsonArray list{QJsonObject{{"String", QJsonObject{{"sval", "a"}}}},
                              QJsonObject{{"A_Star", QJsonObject{}}}, QJsonObject{{"Integer", 1}}};
        QCOMPARE(scope::stringList(list), QStringList{"a"});
        const QJsonObject wrapped{{"SelectStmt", QJsonObject{{"x", 1}}}};
        // unwrap returns the inner object when the key matches, and the object unchanged when it
        // does not.
        QCOMPARE(scope::unwrap(wrapped, "SelectStmt"), (QJsonObject{{"x", 1}}));
        QCOMPARE(scope::unwrap(wrapped, "Other"), wrapped);
    }

    // The string columns are compared to the space-joined output of the helpers above, and sources
    // and ctes use describe().
    void facts_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QString>("relations");
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QStringList>("ctes");
        QTest::addColumn<QString>("columns");
        QTest::addColumn<QString>("calls");
        QTest::addColumn<QString>("language");
        using L = QStringList;
        // Relations appear in FROM order. The columns expect the ON clause's a.y and b.y before
        // the target list's a.x.
        QTest::newRow("join order") << QByteArray("SELECT a.x FROM s.a JOIN b ON a.y = b.y") << "s.a b"
                                    << L{"a=s.a", "b=b"} << L{} << "a.y b.y a.x" << "" << "";
        // A created table is a defining mention and adds no source.
        QTest::newRow("create table") << QByteArray("CREATE TABLE t (a int)") << "t/def" << L{} << L{} << ""
                                      << "" << "";
        QTest::newRow("insert") << QByteArray("INSERT INTO t VALUES (1)") << "t" << L{"t=t"} << L{} << "" << ""
                                << "";
        // CREATE TABLE AS lists its new table first, as a definition, and then the table it reads.
        QTest::newRow("create table as") << QByteArray("CREATE TABLE n AS SELECT * FROM o") << "n/def o"
                                         << L{"o=o"} << L{} << "*" << "" << "";
        // SELECT INTO lists the table it reads first, and the new table after it as a definition.
        QTest::newRow("select into") << QByteArray("SELECT 1 INTO n FROM o") << "o n/def" << L{"o=o"} << L{}
                                     << "" << "" << "";
        QTest::newRow("view") << QByteArray("CREATE VIEW v AS SELECT 1") << "v/def" << L{} << L{} << "" << ""
                              << "";
        // ALTER SEQUENCE counts as a definition. ALTER TABLE (below) gives a plain relation and a
        // source.
        QTest::newRow("sequence") << QByteArray("ALTER SEQUENCE q RESTART") << "q/def" << L{} << L{} << ""
                                  << "" << "";
        QTest::newRow("foreign table")
            << QByteArray("CREATE FOREIGN TABLE f (a int) SERVER srv") << "f/def" << L{} << L{} << "" << "" << "";
        // The lock target x adds no relation and no column mention.
        QTest::newRow("locking clause") << QByteArray("SELECT * FROM t x FOR UPDATE OF x SKIP LOCKED") << "t"
                                        << L{"x=t"} << L{} << "*" << "" << "";
        QTest::newRow("alter table") << QByteArray("ALTER TABLE t ADD COLUMN c int") << "t" << L{"t=t"} << L{}
                                     << "" << "" << "";
        // CTE columns come from the explicit list when there is one.
        QTest::newRow("cte with columns") << QByteArray("WITH c(x, y) AS (SELECT 1, 2) SELECT x FROM c") << "c"
                                          << L{"c=c"} << L{"c=(x,y)/d"} << "x" << "" << "";
        // Without a list, CTE columns come from the inner SELECT's target names.
        QTest::newRow("cte target names") << QByteArray("WITH c AS (SELECT 1 AS one) SELECT 1") << ""
                                          << L{} << L{"c=(one)/d"} << "" << "" << "";
        // A CTE over a non-SELECT gets no columns, while the table it reads and its RETURNING
        // column are still reported.
        QTest::newRow("cte not select") << QByteArray("WITH c AS (DELETE FROM t RETURNING a) SELECT 1") << "t"
                                        << L{"t=t"} << L{"c=/d"} << "a" << "" << "";
        QTest::newRow("sub-select") << QByteArray("SELECT * FROM (SELECT 1 AS one) AS s") << "" << L{"s=(one)/d"}
                                    << L{} << "*" << "" << "";
        // An unaliased target such as the constant 1 gives a derived source with no columns.
        QTest::newRow("unaliased sub-select") << QByteArray("SELECT * FROM (SELECT 1) q") << "" << L{"q=/d"}
                                              << L{} << "*" << "" << "";
        // With no column list, a function source takes its alias as its one column, hence
        // "g=(g)/d".
        QTest::newRow("function alias") << QByteArray("SELECT * FROM generate_series(1, 3) AS g") << ""
                                        << L{"g=(g)/d"} << L{} << "*" << "generate_series" << "";
        QTest::newRow("function columns") << QByteArray("SELECT * FROM generate_series(1, 3) AS g(n)") << ""
                                          << L{"g=(n)/d"} << L{} << "*" << "generate_series" << "";
        QTest::newRow("star and count") << QByteArray("SELECT t.*, count(*) FROM t") << "t" << L{"t=t"} << L{}
                                        << "t.*" << "count" << "";
        // The language comes from the LANGUAGE option, before or after the body.
        QTest::newRow("language") << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE plpython3u AS $$return 1$$")
                                  << "" << L{} << L{} << "" << "" << "plpython3u";
        QTest::newRow("do language") << QByteArray("DO $$ x $$ LANGUAGE plperl") << "" << L{} << L{} << "" << ""
                                     << "plperl";
    }
    void facts()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QString, relations);
        QFETCH(QStringList, sources);
        QFETCH(QStringList, ctes);
        QFETCH(QString, columns);
        QFETCH(QString, calls);
        QFETCH(QString, language);
        const ParseFacts facts = factsOf(sql);
        // Any statement that parses must have a statement type.
        QVERIFY(!facts.statementType.isEmpty());
        QCOMPARE(relationsOf(facts), relations);
        QCOMPARE(describe(facts.sources), sources);
        QCOMPARE(describe(facts.ctes), ctes);
        QCOMPARE(columnsOf(facts), columns);
        QCOMPARE(callsOf(facts), calls);
        QCOMPARE(facts.language, language);
    }

    void factsLocations()
    {
        const QByteArray sql = "SELECT a.x FROM s.a JOIN b ON a.y = b.y";
        const ParseFacts facts = factsOf(sql);
        QCOMPARE(facts.statementType, QStringLiteral("SelectStmt"));
        QCOMPARE(facts.relations[0].location, sql.indexOf("s.a"));
        // Index 2 is a.x, because the ON clause's columns were recorded first, as the "join order"
        // row shows.
        QCOMPARE(facts.columns[2].location, sql.indexOf("a.x"));
        // Both the relation and the source start at the schema, at "s.a", not at the bare name.
        QCOMPARE(facts.sources[0].location, sql.indexOf("s.a"));
    }

    // The parser keeps its memory per thread: many threads at once give the same facts.
    void threads()
    {
        // The statement mixes a CTE, a function call, a join and a comma-joined CTE reference, so
        // every facts list is filled.
        const QByteArray sql = "WITH c(x) AS (SELECT 1) SELECT a.x, f(b.y) FROM s.a JOIN b ON a.y = b.y, c";
        // The reference result is computed on this thread before any worker starts.
        const ParseFacts expected = factsOf(sql);
        QThreadPool pool;
        // 64 runs on 8 threads make parses overlap and reuse threads.
        pool.setMaxThreadCount(8);
        QList<QFuture<QString>> futures;
        for (int i = 0; i < 64; ++i) {
            // sql is captured by value, so each task works on its own copy.
            futures << QtConcurrent::run(&pool, [sql] {
                const ParseFacts f = factsOf(sql);
                // All five renderings go into one string, so any difference in any list fails the
                // comparison.
                return relationsOf(f) + '|' + columnsOf(f) + '|' + callsOf(f) + '|'
                    + describe(f.sources).join(',') + '|' + describe(f.ctes).join(',');
            });
        }
        const QString want = relationsOf(expected) + '|' + columnsOf(expected) + '|' + callsOf(expected) + '|'
            + describe(expected.sources).join(',') + '|' + describe(expected.ctes).join(',');
        // result() waits for each task in turn before comparing.
        for (QFuture<QString> &f : futures)
            QCOMPARE(f.result(), want);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestScope)
#include "tst_scope.moc"
