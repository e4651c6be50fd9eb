#include "sql/PsqlVariables.h"

#include <QtTest>

using namespace tellmora::sql;

using Variables = QMap<QString, QString>;
using Replacements = std::vector<PsqlVariables::Replacement>;

namespace {

// Writes one offset,length,replacementLength triple per replacement, joined by ';'. Offset and
// length locate the reference in the original text, and replacementLength is the byte count of the
// text that replaced it.
QString render(const Replacements &replacements)
{
    QStringList parts;
    for (const auto &r : replacements)
        parts << QStringLiteral("%1,%2,%3").arg(r.offset).arg(r.length).arg(r.replacementLength);
    return parts.join(QLatin1Char(';'));
}

} // namespace

class PsqlVariablesTest : public QObject
{
    Q_OBJECT

private slots:
    void apply_data();
    void apply();
    void substitute_data();
    void substitute();
    void missingNamesAccumulate();
    void originalOffsets();
    void notInStringsReadWithEscapes();
};

void PsqlVariablesTest::apply_data()
{
    QTest::addColumn<Variables>("before");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<Variables>("after");
    QTest::addColumn<QString>("output"); // "<unchanged>" when the output is left alone

    const Variables none;
    const QString unchanged = QStringLiteral("<unchanged>");
    // Single quotes are removed but double quotes stay in the value. Inside single quotes '' gives
    // one quote, and a backslash escape gives the control character or, for an unknown letter such
    // as q, the letter itself.
    QTest::newRow("quoted value") << none << QByteArray("\\set a 'hello world'") << true
                                  << Variables{{"a", "hello world"}} << unchanged;
    QTest::newRow("double quotes kept") << none << QByteArray("\\set b \"q r\"") << true
                                        << Variables{{"b", "\"q r\""}} << unchanged;
    QTest::newRow("doubled quote") << none << QByteArray("\\set c 'it''s'") << true << Variables{{"c", "it's"}} << unchanged;
    QTest::newRow("escapes") << none << QByteArray("\\set d 'a\\tb\\n\\r\\q'") << true
                             << Variables{{"d", "a\tb\n\rq"}} << unchanged;
    // An argument goes on past a closing quote, and several arguments are joined with nothing
    // between them.
    QTest::newRow("argument goes on after quote") << none << QByteArray("\\set e 'a b'c") << true
                                                  << Variables{{"e", "a bc"}} << unchanged;
    QTest::newRow("arguments joined") << none << QByteArray("\\set x one two three") << true
                                      << Variables{{"x", "onetwothree"}} << unchanged;
    // \set with a name alone stores the empty string. :x:x reads the current map, giving 55.
    QTest::newRow("empty value") << Variables{{"x", "1"}} << QByteArray("\\set x") << true << Variables{{"x", ""}} << unchanged;
    QTest::newRow("interpolated value") << Variables{{"x", "5"}} << QByteArray("\\set y :x:x") << true
                                        << Variables{{"x", "5"}, {"y", "55"}} << unchanged;
    // Names that are not set, such as w, are skipped without failing.
    QTest::newRow("unset two") << Variables{{"x", "1"}, {"y", "2"}, {"z", "3"}} << QByteArray("\\unset x y w") << true
                               << Variables{{"z", "3"}} << unchanged;
    // -n is taken as an option and not printed. References to unset names are echoed as written.
    QTest::newRow("echo -n") << none << QByteArray("\\echo -n hi there") << true << none << "hi there";
    QTest::newRow("echo variable") << Variables{{"x", "5"}} << QByteArray("\\echo :x") << true << Variables{{"x", "5"}} << "5";
    QTest::newRow("echo unset variable") << none << QByteArray("\\echo :x :'x'") << true << none << ":x :'x'";
    // A literal holding a backslash comes out as E'...' with the backslash doubled and with no
    // leading blank, whereas substitute adds a blank before the E. An identifier doubles its inner
    // double quotes.
    QTest::newRow("echo literal without blank") << Variables{{"v", "a\\b"}} << QByteArray("\\echo :'v'") << true
                                                << Variables{{"v", "a\\b"}} << "E'a\\\\b'";
    QTest::newRow("echo identifier") << Variables{{"v", "a\"b"}} << QByteArray("\\echo :\"v\"") << true
                                     << Variables{{"v", "a\"b"}} << "\"a\"\"b\"";
    // A backslash left at the end of an unclosed quote is kept.
    QTest::newRow("echo trailing backslash") << none << QByteArray("\\echo 'a\\") << true << none << "a\\";
    // A bare \set lists the map sorted by name, one entry per line, with each value single-quoted
    // and inner quotes doubled; an empty map prints nothing.
    QTest::newRow("list") << Variables{{"b", "it's"}, {"a", "1"}} << QByteArray("\\set") << true
                          << Variables{{"a", "1"}, {"b", "it's"}} << "a = '1'\nb = 'it''s'";
    QTest::newRow("list empty") << none << QByteArray("\\set  ") << true << none << "";
    // Command names are case-sensitive and only these three are handled. An unhandled line leaves
    // both the map and the output untouched.
    QTest::newRow("upper case") << none << QByteArray("\\SET x 1") << false << none << unchanged;
    QTest::newRow("gset") << none << QByteArray("\\gset") << false << none << unchanged;
    QTest::newRow("no backslash") << none << QByteArray("set x 1") << false << none << unchanged;
    QTest::newRow("backslash alone") << none << QByteArray("\\") << false << none << unchanged;
    QTest::newRow("empty") << none << QByteArray() << false << none << unchanged;
}

void PsqlVariablesTest::apply()
{
    QFETCH(Variables, before);
    QFETCH(QByteArray, command);
    QFETCH(bool, handled);
    QFETCH(Variables, after);
    QFETCH(QString, output);

    PsqlVariables vars;
    vars.variables = before;
    // The marker shows whether apply wrote to the output at all.
    QString out = QStringLiteral("<unchanged>");
    QCOMPARE(vars.apply(command, &out), handled);
    QCOMPARE(vars.variables, after);
    QCOMPARE(out, output);

    // A fresh object given a null output must change the map the same way, so the variable update
    // does not depend on output being asked for.
    PsqlVariables again;
    again.variables = before;
    QCOMPARE(again.apply(command, nullptr), handled); // no output wanted
    QCOMPARE(again.variables, after);
}

void PsqlVariablesTest::substitute_data()
{
    QTest::addColumn<Variables>("vars");
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("replacements");
    QTest::addColumn<QStringList>("missing");

    // 7,7,2 is the reference at byte 7, :answer of 7 bytes, replaced by the 2 bytes of 42. In the
    // next row :'name' becomes the 10-byte 'O''Brien'.
    QTest::newRow("plain") << Variables{{"answer", "42"}} << QByteArray("select :answer") << QByteArray("select 42")
                           << "7,7,2" << QStringList();
    const Variables obrien{{"name", "O'Brien"}};
    QTest::newRow("literal") << obrien << QByteArray("select :'name'") << QByteArray("select 'O''Brien'") << "7,7,10"
                             << QStringList();
    QTest::newRow("identifier") << obrien << QByteArray("select :\"name\"") << QByteArray("select \"O'Brien\"")
                                << "7,7,9" << QStringList();
    // Here the 4 bytes of :'v' become 8 bytes: a blank, then E'a\\b'.
    QTest::newRow("literal with backslash") << Variables{{"v", "a\\b"}} << QByteArray("select :'v'")
                                            << QByteArray("select  E'a\\\\b'") << "7,4,8" << QStringList();
    // Lengths are counted in UTF-8 bytes. The reference is a colon, four letters, a two-byte
    // character and e, 8 bytes in all, and the value is 2 bytes.
    QTest::newRow("utf8") << Variables{{QStringLiteral("straße"), QStringLiteral("ü")}}
                          << QByteArray("select :stra\xc3\x9f" "e;") << QByteArray("select \xc3\xbc;") << "7,8,2"
                          << QStringList();
    // Offsets are positions in the original text, so the second reference is recorded at 5 even
    // though 22 starts at 4 in the result.
    QTest::newRow("two") << Variables{{"a", "1"}, {"b", "22"}} << QByteArray(":a + :b") << QByteArray("1 + 22")
                         << "0,2,1;5,2,2" << QStringList();
    // Quoted text, dollar quotes, the :: cast, quoted names, both comment forms and a backslash
    // command line are all left unchanged.
    const QByteArray untouched("select ':x', $$ :x $$, 1::int, \":x\" -- :x\n/* :x */ \\echo :x");
    QTest::newRow("not references") << Variables{{"x", "1"}} << untouched << untouched << "" << QStringList();
    const QByteArray body("CREATE FUNCTION f() RETURNS int AS $$ select :x $$ LANGUAGE sql");
    QTest::newRow("function body") << Variables{{"x", "1"}} << body << body << "" << QStringList();
    // Counting bytes, the :x after select sits at 20; the one inside the DO body stays.
    QTest::newRow("after the body") << Variables{{"x", "1"}} << QByteArray("do $$ :x $$; select :x")
                                    << QByteArray("do $$ :x $$; select 1") << "20,2,1" << QStringList();
    // Each missing name is listed once, in order of first use and without its quotes, and a failed
    // reference stays as written. Lookup is case-sensitive.
    QTest::newRow("missing once") << Variables() << QByteArray("select :x, :x, :'y'")
                                  << QByteArray("select :x, :x, :'y'") << "" << QStringList{"x", "y"};
    QTest::newRow("case-sensitive") << Variables{{"X", "1"}} << QByteArray("select :x") << QByteArray("select :x") << ""
                                    << QStringList{"x"};
}

void PsqlVariablesTest::substitute()
{
    QFETCH(Variables, vars);
    QFETCH(QByteArray, sql);
    QFETCH(QByteArray, expected);
    QFETCH(QString, replacements);
    QFETCH(QStringList, missing);

    PsqlVariables variables;
    variables.variables = vars;
    Replacements actual;
    QStringList actualMissing;
    QCOMPARE(variables.substitute(sql, &actual, &actualMissing), expected);
    QCOMPARE(render(actual), replacements);
    QCOMPARE(actualMissing, missing);
    // Null output pointers must give the same text.
    QCOMPARE(variables.substitute(sql, nullptr, nullptr), expected);
}

void PsqlVariablesTest::missingNamesAccumulate()
{
    PsqlVariables vars;
    vars.variables.insert(QStringLiteral("a"), QStringLiteral("1"));
    // The lists passed in are appended to, not cleared: the earlier replacement stays first, and y
    // is not added twice.
    Replacements replacements{{100, 1, 1}};
    QStringList missing{QStringLiteral("y")};
    vars.substitute(":a :y :z", &replacements, &missing);
    QCOMPARE(missing, (QStringList{"y", "z"}));
    QCOMPARE(render(replacements), QStringLiteral("100,1,1;0,2,1"));
}

void PsqlVariablesTest::originalOffsets()
{
    // Positions up to a replacement's start are unchanged. A position inside the new text maps to
    // the reference's start (8 to 7), and one at or after its end shifts by length minus
    // replacementLength (9 + 5 = 14).
    const Replacements one{{7, 7, 2}}; // "select :answer" -> "select 42"
    QCOMPARE(PsqlVariables::originalOffset(0, one), 0);
    QCOMPARE(PsqlVariables::originalOffset(6, one), 6);
    QCOMPARE(PsqlVariables::originalOffset(7, one), 7);
    QCOMPARE(PsqlVariables::originalOffset(8, one), 7);
    QCOMPARE(PsqlVariables::originalOffset(9, one), 14);

    // Shifts add up. Position 2 in 1 + 22 lies after the first replacement, so it gains 1 and maps
    // to 3; position 6 is past both and maps to 6 + 1 + 0 = 7. An empty list maps every position
    // to itself.
    const Replacements two{{0, 2, 1}, {5, 2, 2}}; // ":a + :b" -> "1 + 22"
    QCOMPARE(PsqlVariables::originalOffset(0, two), 0);
    QCOMPARE(PsqlVariables::originalOffset(2, two), 3);
    QCOMPARE(PsqlVariables::originalOffset(4, two), 5);
    QCOMPARE(PsqlVariables::originalOffset(5, two), 5);
    QCOMPARE(PsqlVariables::originalOffset(6, two), 7);
    QCOMPARE(PsqlVariables::originalOffset(3, {}), 3);
}

// With standard_conforming_strings off, a reference after 'x\' is still
// inside the string, where psql leaves it alone.
void PsqlVariablesTest::notInStringsReadWithEscapes()
{
    PsqlVariables vars;
    vars.variables.insert(QStringLiteral("v"), QStringLiteral("1; DELETE FROM t"));
    // By default 'x\' closes at the second quote, so the first :v is replaced and ', :v starts an
    // unclosed string. With BackslashEscapes the \' is escaped, the string runs to the quote after
    // :v, and only the last :v is replaced.
    const QByteArray sql = "SELECT 'x\\' :v ', :v";
    QCOMPARE(vars.substitute(sql, nullptr, nullptr), QByteArray("SELECT 'x\\' 1; DELETE FROM t ', :v"));
    QCOMPARE(vars.substitute(sql, nullptr, nullptr, PlainStrings::BackslashEscapes),
             QByteArray("SELECT 'x\\' :v ', 1; DELETE FROM t"));
}

QTEST_APPLESS_MAIN(PsqlVariablesTest)
#include "tst_psqlvariables.moc"
