/*
 * Tests embedded-language support. embeddedLanguage maps a procedural language name to a family,
 * and tokenizeEmbedded picks keywords, strings, comments and numbers out of a function body
 * written in that family. Expected tokens are written as kind:bytes strings joined by '|', so each
 * case reads as one line. A fuzz pass feeds random scripts to every family and checks only the
 * shape of the token list.
 */
#include "SqlTestUtil.h"

#include "sql/Embedded.h"

#include <QtTest>

using namespace tellmora::sql;
using Lang = EmbeddedLanguage;

// Lets the enum be a QTest column type and be read back with QFETCH.
Q_DECLARE_METATYPE(EmbeddedLanguage)

namespace {

// "kw:return|com:# note": every token with its bytes.
QString describe(const QByteArray &body, const std::vector<EmbeddedToken> &tokens)
{
    // Indexed by the token kind's integer value, so this order must follow the EmbeddedToken kind
    // enumerators.
    static const char *const codes[] = {"kw", "str", "com", "num"};
    QStringList parts;
    for (const EmbeddedToken &t : tokens)
        parts << QLatin1String(codes[int(t.kind)]) + QLatin1Char(':')
                + tellmora::sql::test::visible(QByteArrayView(body).sliced(t.start, t.length));
    return parts.join(QLatin1Char('|'));
}

} // namespace

class EmbeddedTest : public QObject
{
    Q_OBJECT

private slots:
    void languages_data();
    void languages();
    void tokens_data();
    void tokens();
    void randomBytes();
};

void EmbeddedTest::languages_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Lang>("family");
    // Matching ignores letter case (SQL, PLPGSQL, PLPython3U) but needs the whole name: plv8x,
    // plr2 and sqlx fall to Other, as does the empty name.
    const std::pair<const char *, Lang> cases[] = {
        {"plpgsql", Lang::Sql}, {"SQL", Lang::Sql}, {"PLPGSQL", Lang::Sql}, {"plpython3u", Lang::Python},
        {"PLPython3U", Lang::Python}, {"plperlu", Lang::Perl}, {"pltclu", Lang::Tcl}, {"plv8", Lang::JavaScript},
        {"plv8x", Lang::Other}, {"pljs", Lang::JavaScript}, {"plluau", Lang::Lua}, {"plr", Lang::R},
        {"plr2", Lang::Other}, {"plsh", Lang::Shell}, {"c", Lang::Other}, {"internal", Lang::Other},
        {"", Lang::Other}, {"sqlx", Lang::Other},
    };
    for (const auto &[name, family] : cases)
        QTest::newRow(*name ? name : "empty") << QString::fromUtf8(name) << family;
}

void EmbeddedTest::languages()
{
    QFETCH(QString, name);
    QFETCH(Lang, family);
    QCOMPARE(embeddedLanguage(name), family);
}

void EmbeddedTest::tokens_data()
{
    QTest::addColumn<Lang>("language");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    // In Python only True is a keyword, not true. x1 is one identifier, so its digit is no number,
    // and identifiers are not reported at all.
    QTest::newRow("python") << Lang::Python << QByteArray("return x # note\nTrue true x1 2")
                            << "kw:return|com:# note|kw:True|num:2";
    QTest::newRow("python triple") << Lang::Python << QByteArray("s = '''a\n'b'\n''' + \"c\" + 'd'")
                                   << "str:'''a\\n'b'\\n'''|str:\"c\"|str:'d'";
    // An unclosed Python quote ends at the line break, so the next line's if is still a keyword;
    // in Perl the same kind of string runs on to the end.
    QTest::newRow("python unclosed stops at line") << Lang::Python << QByteArray("'abc\nif")
                                                   << "str:'abc|kw:if";
    QTest::newRow("python escaped quote") << Lang::Python << QByteArray("'a\\'b' or") << "str:'a\\'b'|kw:or";
    QTest::newRow("perl unclosed runs on") << Lang::Perl << QByteArray("my $x = 'abc\nif") << "kw:my|str:'abc\\nif";
    QTest::newRow("perl comment") << Lang::Perl << QByteArray("# x\nshift") << "com:# x|kw:shift";
    // A Tcl double-quoted string runs across the line break.
    QTest::newRow("tcl") << Lang::Tcl << QByteArray("proc f {} { return \"a\nb\" }")
                         << "kw:proc|kw:return|str:\"a\\nb\"";
    // A JavaScript single-quoted string stops at the line break, and the lone quote after y opens
    // a second string that runs to the end. Block comments and backquote strings span lines.
    QTest::newRow("javascript")
        << Lang::JavaScript << QByteArray("/* c\n */ const s = `a\nb`; // t\nreturn 3.14 + 0x1F + 'x\ny'")
        << "com:/* c\\n */|kw:const|str:`a\\nb`|com:// t|kw:return|num:3.14|num:0x1F|str:'x|str:'";
    // Lua long brackets make both a multi-line comment after -- and a multi-line string; an
    // unclosed one runs to the end.
    QTest::newRow("lua") << Lang::Lua << QByteArray("--[[ a\n]] local s = [[x\ny]] -- z\nend")
                         << "com:--[[ a\\n]]|kw:local|str:[[x\\ny]]|com:-- z|kw:end";
    QTest::newRow("lua unclosed long string") << Lang::Lua << QByteArray("[[abc") << "str:[[abc";
    // In R, TRUE and NA are keywords while true is not, and 1e5 is a single number.
    QTest::newRow("r") << Lang::R << QByteArray("TRUE true 1e5 NA # c") << "kw:TRUE|num:1e5|kw:NA|com:# c";
    // Shell words such as echo count as keywords, and the $1 stays inside its quoted string.
    QTest::newRow("shell") << Lang::Shell << QByteArray("if x; then echo \"$1\"; fi\ncase a in esac")
                           << "kw:if|kw:then|kw:echo|str:\"$1\"|kw:fi|kw:case|kw:in|kw:esac";
    // The literal is split after the escape so the 1 is not read as part of the hex escape.
    // Letters, digits and underscores joined into a word give no token, not even if3.
    QTest::newRow("utf8 word and digits") << Lang::Python << QByteArray("\xc3\xa9" "1 _2 if3") << "";
    // The Sql and Other families give no tokens at all.
    QTest::newRow("sql") << Lang::Sql << QByteArray("select 'x' -- c") << "";
    QTest::newRow("other") << Lang::Other << QByteArray("return 1") << "";
    QTest::newRow("empty") << Lang::Python << QByteArray() << "";
}

void EmbeddedTest::tokens()
{
    QFETCH(Lang, language);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(describe(body, tokenizeEmbedded(body, language)), expected);
}

void EmbeddedTest::randomBytes()
{
    // A fixed seed makes any failure repeat.
    QRandomGenerator rng(991);
    for (int round = 0; round < 2000; ++round) {
        const QByteArray body = tellmora::sql::test::randomScript(rng, 1 + int(rng.bounded(200)));
        // Runs every family from 0 to Other, which relies on Other being the last enumerator.
        for (int l = 0; l <= int(Lang::Other); ++l) {
            qint64 at = 0;
            for (const EmbeddedToken &t : tokenizeEmbedded(body, Lang(l))) {
                // Tokens must be non-empty, lie inside the body, and come in order without
                // overlap; at holds the end of the previous token.
                QVERIFY(t.start >= at && t.length >= 1 && t.start + t.length <= body.size());
                at = t.start + t.length;
            }
        }
    }
}

QTEST_APPLESS_MAIN(EmbeddedTest)
#include "tst_embedded.moc"
