// The fast paths of the language library give what the plain ones give: the
// facts walk reads the parser's output straight from its text on the hot path,
// through a compact tree, and through QJsonDocument for callers that hold JSON
// values; analysis with a kept script outline and on several threads; completion ranking that
// completes only the kept items.
#include "catalog/language/Candidates.h"
#include "catalog/language/ParseFacts.h"
#include "catalog/language/Semantic.h"
#include "catalog/language/TreeNodes.h"
#include "sql/Splitter.h"

#include "../../bench/LanguageBenchData.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

#include <pg_query.h>

using namespace tellmora;
using namespace tellmora::catalog;

namespace {

// The C++ string literals of a source file, adjacent ones joined, unescaped.
QList<QByteArray> literalsOf(const QByteArray &source)
{
    QList<QByteArray> out;
    QByteArray current;
    bool joining = false;
    qsizetype i = 0;
    while (i < source.size()) {
        const char c = source[i];
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            i = source.indexOf('\n', i);
            if (i < 0)
                break;
            continue;
        }
        if (c == '\'' && i + 2 < source.size()) { // a character literal
            i = source.indexOf('\'', i + (source[i + 1] == '\\' ? 3 : 2)) + 1;
            if (i <= 0)
                break;
            continue;
        }
        if (c != '"') {
            if (joining && !QByteArrayView(" \t\r\n").contains(c)) {
                out << current;
                current.clear();
                joining = false;
            }
            ++i;
            continue;
        }
        if (i > 0 && source[i - 1] == 'R') { // raw strings are not used for SQL here
            i = source.indexOf(")\"", i) + 2;
            continue;
        }
        for (++i; i < source.size() && source[i] != '"'; ++i) {
            if (source[i] != '\\') {
                current += source[i];
                continue;
            }
            const char e = source[++i];
            current += e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e;
        }
        ++i;
        joining = true;
    }
    if (joining)
        out << current;
    return out;
}

QString describe(const ParseFacts &f)
{
    QStringList parts{f.statementType, f.language};
    for (const RelationMention &m : f.relations)
        parts << QStringLiteral("R %1.%2@%3%4").arg(m.schema, m.name).arg(m.location).arg(m.definition ? "!" : "");
    for (const ColumnMention &m : f.columns)
        parts << QStringLiteral("C %1%2@%3").arg(m.fields.join('.'), m.star ? ".*" : "").arg(m.location);
    for (const CallMention &m : f.calls)
        parts << QStringLiteral("F %1@%2").arg(m.name.join('.')).arg(m.location);
    for (const scope::Source &s : f.sources)
        parts << QStringLiteral("S %1 %2.%3(%4)").arg(s.alias, s.schema, s.name, s.columns.join(','));
    for (const scope::Source &s : f.ctes)
        parts << QStringLiteral("W %1(%2)").arg(s.alias, s.columns.join(','));
    return parts.join(QLatin1String(" | "));
}

// The fast readers, each checked against QJsonDocument.
constexpr FactsReader fastReaders[] = {FactsReader::Text, FactsReader::Compact};

// The parser's JSON for sql; empty when it does not parse.
QByteArray parserJson(const QByteArray &sql)
{
    PgQueryParseResult result = pg_query_parse(sql.constData());
    QByteArray json;
    if (!result.error && result.parse_tree)
        json = result.parse_tree;
    pg_query_free_parse_result(result);
    return json;
}

// Each fast reader gives QJsonDocument's facts, or refuses the text where
// mayRefuse (then parseFacts falls back to QJsonDocument).
void compareReaders(const QByteArray &sql, bool mayRefuse)
{
    const QByteArray json = parserJson(sql);
    const std::optional<ParseFacts> document = parseFacts(sql, FactsReader::JsonDocument);
    QCOMPARE(document.has_value(), !json.isEmpty());
    if (!document)
        return;
    QVERIFY(readFacts(json, FactsReader::JsonDocument) == document);
    for (const FactsReader reader : fastReaders) {
        const std::optional<ParseFacts> fast = readFacts(json, reader);
        QVERIFY2(fast || mayRefuse, sql.left(200).constData());
        if (fast && !(*fast == *document))
            QCOMPARE(describe(*fast), describe(*document));
        QVERIFY2(!fast || *fast == *document, sql.left(200).constData());
        QVERIFY(parseFacts(sql, reader) == document);
    }
}

// What the text reader answers for value, against QJsonDocument's answer.
void compareWithJson(const tree::TextValue &value, const QJsonValue &expected, const QString &where)
{
    const QByteArray at = where.toUtf8();
    QVERIFY2(value.isUndefined() == expected.isUndefined(), at.constData());
    QVERIFY2(value.isObject() == expected.isObject(), at.constData());
    QVERIFY2(value.isArray() == expected.isArray(), at.constData());
    QVERIFY2(value.isString() == expected.isString(), at.constData());
    QVERIFY2(value.isDouble() == expected.isDouble(), at.constData());
    QVERIFY2(value.isBool() == expected.isBool(), at.constData());
    QVERIFY2(value.isNull() == expected.isNull(), at.constData());
    QCOMPARE(value.toString(), expected.toString());
    QCOMPARE(value.toDouble(-7), expected.toDouble(-7));
    if (expected.isObject()) {
        const QJsonObject object = expected.toObject();
        const tree::TextObject text = value.toObject();
        QCOMPARE(text.isEmpty(), object.isEmpty());
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QByteArray key = it.key().toLatin1();
            QVERIFY(text.contains(QLatin1StringView(key)));
            compareWithJson(text.value(QLatin1StringView(key)), it.value(), where + QLatin1Char('.') + it.key());
        }
        QVERIFY(!text.contains(QLatin1StringView("absent")));
    } else if (expected.isArray()) {
        const QJsonArray array = expected.toArray();
        const tree::TextArray text = value.toArray();
        QCOMPARE(text.size(), array.size());
        QCOMPARE(text.isEmpty(), array.isEmpty());
        qsizetype i = 0;
        for (const tree::TextValue element : text) {
            compareWithJson(element, array.at(i), where + QStringLiteral("[%1]").arg(i));
            ++i;
        }
        if (!array.isEmpty()) {
            compareWithJson(text.first(), array.first(), where + QStringLiteral(".first"));
            compareWithJson(text.last(), array.last(), where + QStringLiteral(".last"));
        }
    }
}

} // namespace

class TestLanguageFastPaths : public QObject
{
    Q_OBJECT

private slots:
    // Every statement of the language tests' sources and of the benchmark
    // script: the same facts from both readers.
    void bothReadersAgreeOnTheCorpora()
    {
        QList<QByteArray> statements;
        const QDir dir(QStringLiteral(TELLMORA_TEST_SOURCE_DIR));
        const QStringList files = dir.entryList({QStringLiteral("tst_*.cpp")}, QDir::Files);
        for (const QString &name : files) {
            if (!name.contains(QLatin1String("language")) && !name.contains(QLatin1String("scope"))
                && !name.contains(QLatin1String("semantic")) && !name.contains(QLatin1String("completion")))
                continue;
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const QByteArray &literal : literalsOf(file.readAll())) {
                statements << literal;
                for (const sql::StatementSpan &span : sql::splitStatements(literal)) {
                    if (span.kind == sql::StatementSpan::Kind::Sql && span.length < literal.size())
                        statements << literal.mid(span.start, span.length);
                }
            }
        }
        QRandomGenerator rng(20261212);
        for (int i = 0; i < 400; ++i)
            statements << bench::generatedStatement(rng, 5000, i);

        int parsed = 0;
        for (const QByteArray &sql : std::as_const(statements)) {
            parsed += !parserJson(sql).isEmpty();
            compareReaders(sql, false);
            if (QTest::currentTestFailed())
                return;
        }
        // The corpora are real: hundreds of statements that parse.
        QVERIFY2(parsed > 500, QByteArray::number(parsed).constData());
    }

    // Analysis with a kept outline marks exactly what analysis from the bare text marks.
    void keptOutlineGivesTheSameMarks()
    {
        const Snapshot snapshot = bench::generatedSnapshot(50, 4);
        QRandomGenerator rng(7);
        QByteArray script = "CREATE TABLE made (a int);\nALTER TABLE table_3 RENAME TO renamed;\n"
                            "SET search_path = s1, public;\n";
        for (int i = 0; i < 60; ++i)
            script += bench::generatedStatement(rng, 50, i);
        script += "SELECT a FROM made; SELECT id FROM renamed; SELECT id FROM table_3; SELECT nope FROM table_1;\n";
        const ScriptOutline outline = outlineScript(script, true);
        const ScriptOutline bare = outlineScript(script, false);
        QVERIFY(!outline.createdNames.isEmpty());
        for (qint64 from = 0; from < script.size(); from += script.size() / 7) {
            const qint64 to = std::min(script.size(), from + 400);
            const auto expected = analyzeScript(script, &snapshot, from, to);
            QVERIFY(!expected.empty());
            QVERIFY(analyzeScript(script, outline, &snapshot, from, to) == expected);
            // An outline without created names is not enough for a snapshot: it is made again.
            QVERIFY(analyzeScript(script, bare, &snapshot, from, to) == expected);
            QVERIFY(analyzeScript(script, bare, nullptr, from, to) == analyzeScript(script, nullptr, from, to));
        }
    }

    // Statements read on several threads and checked in order mark exactly what
    // one thread marks, where each statement's marks depend on the DDL before it.
    void threadsGiveTheMarksOfOneThread()
    {
        const Snapshot snapshot = bench::generatedSnapshot(50, 4);
        QRandomGenerator rng(11);
        QByteArray script;
        // More statements than the threads may prepare ahead of the in-order pass.
        for (int i = 0; i < 130; ++i) {
            const QByteArray n = QByteArray::number(i);
            // Each round changes the catalog and then uses the change.
            script += "CREATE TABLE made_" + n + " (a int, b text);\nSELECT a, made_" + n + ".nope FROM made_" + n
                + ";\n";
            for (int j = 0; j < 3; ++j)
                script += bench::generatedStatement(rng, 50, i * 10 + j);
            switch (i % 5) {
            case 0:
                script += "ALTER TABLE table_" + QByteArray::number(i % 50) + " RENAME TO renamed_" + n
                    + ";\nSELECT id, renamed_" + n + ".nope FROM renamed_" + n + "; SELECT id FROM table_" + QByteArray::number(i % 50) + ";\n";
                break;
            case 1:
                script += "SET search_path = s" + QByteArray::number(i % 9) + ", public;\nSELECT id, col_1 FROM table_"
                    + QByteArray::number(i % 9 + 1) + ";\nRESET search_path;\n";
                break;
            case 2:
                script += "BEGIN;\nDROP TABLE made_" + n + ";\nROLLBACK;\nSELECT b FROM made_" + n + ";\n";
                break;
            case 3:
                // A psql variable, a statement the parser refuses, a body.
                script += "SELECT id FROM table_10 WHERE id = :limit;\nSELECT t.id FROM table_20 t WHERE;\n"
                          "DO $$ BEGIN PERFORM 1; END $$;\n";
                break;
            default:
                script += "ALTER TABLE made_" + n + " ADD COLUMN c int;\nSELECT c, made_" + n + ".zz FROM made_" + n + ";\n"
                          "DROP TABLE made_" + n + ";\nSELECT a FROM made_" + n + ";\n";
                break;
            }
        }
        const ScriptOutline outline = outlineScript(script, true);
        QVERIFY2(outline.statements.size() > 1050, QByteArray::number(qulonglong(outline.statements.size())).constData());
        const std::vector<SemanticSpan> serial = analyzeScript(script, outline, &snapshot, 0, -1, 1);

        // The script's own DDL shows in the marks: created, altered and renamed
        // tables' missing columns, a routine body.
        auto has = [&](SemanticSpan::Kind kind, const QString &text) {
            return std::any_of(serial.begin(), serial.end(), [&](const SemanticSpan &span) {
                return span.kind == kind && span.text.contains(text);
            });
        };
        QVERIFY(has(SemanticSpan::UnknownColumn, QStringLiteral("made_7 has no column nope")));
        QVERIFY(has(SemanticSpan::UnknownColumn, QStringLiteral("made_4 has no column zz")));
        QVERIFY(has(SemanticSpan::UnknownColumn, QStringLiteral("public.renamed_0 has no column nope")));
        QVERIFY(has(SemanticSpan::EmbeddedBody, QStringLiteral("plpython3u")));
        QVERIFY(has(SemanticSpan::Column, QStringLiteral("table_2.col_1")));

        for (const int threads : {0, 2, 3, 8, 64}) {
            QVERIFY2(analyzeScript(script, outline, &snapshot, 0, -1, threads) == serial,
                     QByteArray::number(threads).constData());
            // Windows: only the statements there are read, all before are applied.
            for (qint64 from = script.size() / 5; from < script.size(); from += script.size() / 3) {
                const qint64 to = std::min(script.size(), from + script.size() / 4);
                QVERIFY(analyzeScript(script, outline, &snapshot, from, to, threads)
                        == analyzeScript(script, outline, &snapshot, from, to, 1));
            }
            QVERIFY(analyzeScript(script, outline, nullptr, 0, -1, threads)
                    == analyzeScript(script, outline, nullptr, 0, -1, 1));
        }
        QVERIFY(analyzeScript(script, &snapshot, 0, -1) == serial);

        // Analyses that run on the global pool at once, each handing parts to
        // the analysis threads, all finish with the same marks.
        std::atomic<int> same{0};
        constexpr int jobs = 6;
        for (int i = 0; i < jobs; ++i) {
            QThreadPool::globalInstance()->start([&] {
                if (analyzeScript(script, outline, &snapshot, 0, -1, 8) == serial)
                    ++same;
            });
        }
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(same.load(), jobs);
    }

    // Ranking keeps the first 200 in the order a stable sort gives, and
    // writes the deferred function texts of those it keeps.
    void rankingKeepsTheStableOrder()
    {
        Snapshot snapshot;
        QRandomGenerator rng(5);
        const QStringList stems{"abs", "ABS", "array_agg", "Array_Length", "to_char", "to_Char", "string_agg", "st"};
        for (int i = 0; i < 900; ++i) {
            const QString name = stems[int(rng.bounded(stems.size()))] + (i % 3 ? QString::number(i % 250) : QString());
            snapshot.functions.push_back({"pg_catalog", name, QString::number(i), "integer", 'f'});
        }
        snapshot.searchPath = {"pg_catalog"};
        for (const QString &prefix : {QString(), QStringLiteral("a"), QStringLiteral("to"), QStringLiteral("sa")}) {
            for (const size_t count : {size_t(50), size_t(200), size_t(201), size_t(900)}) {
                Snapshot part = snapshot;
                part.functions.resize(count);
                CandidateCollector plain;
                plain.prefix = prefix;
                addFunctions(plain, part, QString(), 0);
                addCandidate(plain, CompletionItem::Kind::Keyword, QStringLiteral("abs"), "ABS", QString(), 0);
                std::vector<CompletionItem> expected = plain.items;
                std::stable_sort(expected.begin(), expected.end(), [](const CompletionItem &l, const CompletionItem &r) {
                    if (l.score != r.score)
                        return l.score > r.score;
                    return QString::compare(l.label, r.label, Qt::CaseInsensitive) < 0;
                });
                if (expected.size() > 200)
                    expected.resize(200);
                std::vector<CompletionItem> ranked = plain.items;
                rankItems(ranked);
                QVERIFY(ranked == expected);

                CandidateCollector deferred;
                deferred.prefix = prefix;
                deferred.deferDetails = true;
                addFunctions(deferred, part, QString(), 0);
                addCandidate(deferred, CompletionItem::Kind::Keyword, QStringLiteral("abs"), "ABS", QString(), 0);
                QVERIFY(rankCollected(deferred) == expected);
            }
        }
    }

    // What the fast readers must get right beyond plain ASCII names. Nesting deeper
    // than QJsonDocument reads may be refused: all readers then give its facts.
    void bothReadersAgreeOnTrickyText_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("mayRefuse");
        QTest::newRow("escaped quotes and backslashes")
            << QByteArray("SELECT \"a\"\"b\".x, 'it''s \\ ok', E'\\n\\t\\\\' FROM \"we\"\"ird\" w") << false;
        QTest::newRow("non-ASCII names") << QByteArray("SELECT \"Straße\".\"größe\", ünï FROM \"Straße\", 日本 n") << false;
        QTest::newRow("control characters in a literal") << QByteArray("SELECT E'\\x01\\x1f' AS c FROM t") << false;
        QTest::newRow("supplementary characters") << QByteArray("SELECT \"\xF0\x9F\x98\x80\" FROM \"\xF0\x9F\x98\x80\"") << false;
        QTest::newRow("deep nesting")
            << ("SELECT " + QByteArray("(").repeated(600) + "a" + QByteArray(")").repeated(600) + " FROM t") << false;
        QTest::newRow("very deep nesting")
            << ("SELECT " + QByteArray("(").repeated(3000) + "a" + QByteArray(")").repeated(3000) + " FROM t") << true;
        QTest::newRow("long chain") << ("SELECT a" + QByteArray(" + a").repeated(700) + " FROM t") << true;
        QTest::newRow("numbers") << QByteArray("SELECT 1.5e10, -2, 0.000001, 99999999999999999999 FROM t LIMIT 3") << false;
        QTest::newRow("language and routine")
            << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'select count(*) from s.t'") << false;
        QTest::newRow("empty statement") << QByteArray("-- nothing\n") << false;
    }

    void bothReadersAgreeOnTrickyText()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, mayRefuse);
        compareReaders(sql, mayRefuse);
    }

    // The compact tree answers like QJsonDocument for what it holds.
    void compactTreeReadsLikeJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("members in key order") << QByteArray("{\"b\":1,\"a\":[true,false,null],\"C\":{\"z\":\"x\"}}");
        QTest::newRow("escapes") << QByteArray("{\"s\":\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\",\"t\":\"\\u0041\"}");
        QTest::newRow("numbers") << QByteArray("{\"n\":[0,-1,2.5,1e3,-0.25E-2,12345678901]}");
        QTest::newRow("empty containers") << QByteArray("{\"a\":{},\"b\":[],\"c\":[{}]}");
    }

    void compactTreeReadsLikeJson()
    {
        QFETCH(QByteArray, json);
        tree::Document document;
        QVERIFY(document.read(json));
        const QJsonObject expected = QJsonDocument::fromJson(json).object();
        QCOMPARE(document.root().toObject().toJson(), expected);
        QStringList keys;
        const tree::Object root = document.root().toObject();
        for (auto it = root.begin(); it != root.end(); ++it)
            keys << it.key();
        QCOMPARE(keys, expected.keys());
    }

    // The text reader answers like QJsonDocument for every value it is asked about.
    void textTreeReadsLikeJson_data() { compactTreeReadsLikeJson_data(); }

    void textTreeReadsLikeJson()
    {
        QFETCH(QByteArray, json);
        tree::Text text;
        QVERIFY(text.read(json));
        compareWithJson(text.root(), QJsonDocument::fromJson(json).object(), QStringLiteral("root"));
        // A reader is used again for the next text, which may be shorter.
        QVERIFY(text.read(" { \"x\" : [ 1 , \"y\" ] } "));
        compareWithJson(text.root(), QJsonDocument::fromJson(" { \"x\" : [ 1 , \"y\" ] } ").object(),
                        QStringLiteral("again"));
    }

    // Text the text reader cannot index is refused; the facts then come from QJsonDocument.
    void textTreeRefusesBadText_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("truncated") << QByteArray("{\"a\":[1,2");
        QTest::newRow("trailing text") << QByteArray("{\"a\":1} x");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("too deep") << (QByteArray("{\"a\":").repeated(1100) + "1" + QByteArray("}").repeated(1100));
        QTest::newRow("unbalanced") << QByteArray("{\"a\":[1,2}}");
        QTest::newRow("unclosed string") << QByteArray("{\"a\":\"b}");
        QTest::newRow("escaped closing quote") << QByteArray("{\"a\":\"b\\\"}");
        QTest::newRow("control character") << QByteArray("{\"a\":\x01}");
    }

    void textTreeRefusesBadText()
    {
        QFETCH(QByteArray, json);
        tree::Text text;
        QVERIFY(!text.read(json));
        QVERIFY(text.root().isUndefined());
    }

    // Text that is not JSON the reader takes is refused, not half read.
    void compactTreeRefusesBadText_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("truncated") << QByteArray("{\"a\":[1,2");
        QTest::newRow("trailing text") << QByteArray("{\"a\":1} x");
        QTest::newRow("duplicate key") << QByteArray("{\"a\":1,\"a\":2}");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("bad escape") << QByteArray("{\"a\":\"\\q\"}");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("too deep") << (QByteArray("{\"a\":").repeated(1100) + "1" + QByteArray("}").repeated(1100));
    }

    void compactTreeRefusesBadText()
    {
        QFETCH(QByteArray, json);
        tree::Document document;
        QVERIFY(!document.read(json));
        QVERIFY(document.root().isUndefined());
    }
};

QTEST_GUILESS_MAIN(TestLanguageFastPaths)
#include "tst_language_fastpaths.moc"
