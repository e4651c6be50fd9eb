/*
 * Checks the SQL tokenizer, keyword lookup, built-in type names and identifier quoting without a
 * server. Most rows tokenize a text from a given LexState, then compare describe's compact listing
 * and the state left afterwards. In that listing, kind code and text are joined by a colon, tokens
 * are separated by bars, and body tokens carry a plus after the kind. The helpers covers and
 * compareLineByLine check that tokens tile the text with no gaps. They also check that feeding the
 * text one line at a time, with the LexState carried along, gives the same per-byte kinds and the
 * same final state as one pass, so a caller can resume at any line.
 */
#include "SqlTestUtil.h"

#include "sql/Keywords.h"
#include "sql/ScanKeywords.h"
#include "sql/Tokenizer.h"

#include <QtTest>

using namespace tellmora::sql;
using namespace tellmora::sql::test;
using Mode = LexState::Mode;

// Registers LexState as a metatype so it can serve as a QTest data column in continuations_data
// and be read back with QFETCH.
Q_DECLARE_METATYPE(LexState)

namespace {

// Builds a default LexState with only mode and commentDepth changed, used as the start or expected
// end state in data rows.
LexState inMode(Mode mode, int depth = 0)
{
    LexState s;
    s.mode = mode;
    s.commentDepth = depth;
    return s;
}

// Per byte: kind and body flag.
std::vector<int> perByte(qint64 size, const std::vector<Token> &tokens, qint64 offset = 0)
{
    // Each byte gets kind * 2 + inBody, so kind 3 inside a body is stored as 7 and outside as 6. A
    // byte no token touches stays -1. offset shifts positions when tokens are relative to a slice.
    std::vector<int> out(static_cast<size_t>(size), -1);
    for (const Token &t : tokens)
        for (qint64 i = t.start; i < t.start + t.length; ++i)
            out[static_cast<size_t>(offset + i)] = int(t.kind) * 2 + int(t.inBody);
    return out;
}

// Tokens cover the text exactly, each at least one byte.
bool covers(const std::vector<Token> &tokens, qint64 size)
{
    qint64 at = 0;
    for (const Token &t : tokens) {
        // A start that differs from the running end catches both gaps and overlaps, and the length
        // test rejects empty tokens.
        if (t.start != at || t.length < 1)
            return false;
        at += t.length;
    }
    // Catches token lists that stop short of the text or run past it.
    return at == size;
}

// Tokenizing line by line with the carried state agrees with the whole text.
void compareLineByLine(const QByteArray &text)
{
    LexState whole;
    const auto expected = perByte(text.size(), tokenize(text, whole));
    LexState carried;
    std::vector<int> actual(static_cast<size_t>(text.size()), -1);
    qint64 start = 0;
    while (start < text.size()) {
        // Each line keeps its '\n', so every byte belongs to exactly one line. For "a\nb" the
        // lines are "a\n" and then "b", which runs to the end.
        qint64 end = text.indexOf('\n', start);
        end = end < 0 ? text.size() : end + 1;
        const QByteArrayView line = QByteArrayView(text).sliced(start, end - start);
        const auto tokens = tokenize(line, carried);
        // Token offsets from tokenize are relative to the line passed in, which is why covers
        // checks from 0 and the part is copied at start.
        QVERIFY(covers(tokens, line.size()));
        const auto part = perByte(line.size(), tokens);
        std::copy(part.begin(), part.end(), actual.begin() + start);
        start = end;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i])
            QFAIL(qPrintable(QStringLiteral("byte %1 differs in: %2").arg(i).arg(visible(text))));
    }
    // Equal bytes are not enough on their own: the state after the last line must also match,
    // including any open mode, comment depth or body tag.
    QVERIFY(carried == whole);
}

} // namespace

class TokenizerTest : public QObject
{
    Q_OBJECT

private slots:
    void tokens_data();
    void tokens();
    void bodies_data();
    void bodies();
    void continuations_data();
    void continuations();
    void emptyTextKeepsState();
    void resumableLineByLine_data();
    void resumableLineByLine();
    void randomBytes();
    void keywordCategories_data();
    void keywordCategories();
    void keywordList();
    void builtinTypeNames_data();
    void builtinTypeNames();
    void quoting_data();
    void quoting();
    void statementBeingTyped_data();
    void statementBeingTyped();
    void backslashEscapes_data();
    void backslashEscapes();
};

void TokenizerTest::tokens_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    // endMode is the mode tokenize leaves in the state. An unfinished string, comment or dollar
    // string leaves its mode so the next call resumes inside it.
    QTest::addColumn<int>("endMode");

    const int normal = int(Mode::Normal);
    QTest::newRow("keyword number") << QByteArray("select 1") << "kw:select|ws:' '|num:1" << normal;
    QTest::newRow("case of keywords") << QByteArray("Select SELECT foo")
                                      << "kw:Select|ws:' '|kw:SELECT|ws:' '|id:foo" << normal;
    QTest::newRow("unterminated string") << QByteArray("'abc") << "str:'abc" << int(Mode::String);
    QTest::newRow("doubled quote") << QByteArray("'it''s'") << "str:'it''s'" << normal;
    QTest::newRow("escape string") << QByteArray("E'a\\'b' x") << "str:E'a\\'b'|ws:' '|id:x" << normal;
    QTest::newRow("escape string open") << QByteArray("e'a\\'") << "str:e'a\\'" << int(Mode::EscapeString);
    // A string after a line break goes on with the one before, read the same way.
    QTest::newRow("escape string continued") << QByteArray("E'a'\n'b\\'c'; x")
                                             << "str:E'a'|ws:'\\n'|str:'b\\'c'|pun:;|ws:' '|id:x" << normal;
    QTest::newRow("continued after a comment") << QByteArray("E'a' -- c\n  'b\\'c'; x")
                                               << "str:E'a'|ws:' '|com:-- c|ws:'\\n  '|str:'b\\'c'|pun:;|ws:' '|id:x"
                                               << normal;
    // Continuation needs a line break between the strings. Here 'b\' is read as a standard string
    // and closes at the quote after the backslash.
    QTest::newRow("not continued on one line") << QByteArray("E'a' 'b\\' x") << "str:E'a'|ws:' '|str:'b\\'|ws:' '|id:x"
                                               << normal;
    // A block comment between the strings stops continuation, whereas the line comment in the row
    // above does not.
    QTest::newRow("not continued after a block comment")
        << QByteArray("E'a' /* c */\n'b\\' x") << "str:E'a'|ws:' '|com:/* c */|ws:'\\n'|str:'b\\'|ws:' '|id:x" << normal;
    QTest::newRow("standard string backslash") << QByteArray("'a\\' x") << "str:'a\\'|ws:' '|id:x" << normal;
    QTest::newRow("B X N strings") << QByteArray("B'10' x'1F' N'n'")
                                   << "str:B'10'|ws:' '|str:x'1F'|ws:' '|str:N'n'" << normal;
    // U& starts a Unicode form only when a quote follows it, so u&x splits into an identifier, an
    // operator and an identifier.
    QTest::newRow("unicode forms") << QByteArray("U&'d\\0061' u&\"x\" u&x")
                                   << "str:U&'d\\0061'|ws:' '|qid:u&\"x\"|ws:' '|id:u|op:&|id:x" << normal;
    QTest::newRow("quoted identifier") << QByteArray("\"a\"\"b\".c") << "qid:\"a\"\"b\"|pun:.|id:c" << normal;
    QTest::newRow("nested comment") << QByteArray("/* a /* b */ c */ d") << "com:/* a /* b */ c */|ws:' '|id:d" << normal;
    QTest::newRow("inner comment open") << QByteArray("/* a /* b") << "com:/* a /* b" << int(Mode::BlockComment);
    QTest::newRow("line comment") << QByteArray("x -- c\r\ny") << "id:x|ws:' '|com:-- c|ws:'\\r\\n'|id:y" << normal;
    QTest::newRow("operator then comment") << QByteArray("+--x") << "op:+|com:--x" << normal;
    QTest::newRow("operator before block comment") << QByteArray("<=/**/") << "op:<=|com:/**/" << normal;
    // A parameter ends with its digits, so $1a gives $1 followed by the identifier a.
    QTest::newRow("parameters") << QByteArray("$1 $1a") << "par:$1|ws:' '|par:$1|id:a" << normal;
    QTest::newRow("tagged delimiter") << QByteArray("$a1$") << "dq:$a1$" << int(Mode::DollarString);
    // Without a second dollar sign there is no tag: the lone $ is an unknown token and the rest is
    // an ordinary identifier.
    QTest::newRow("dollar without close") << QByteArray("$abc") << "unk:$|id:abc" << normal;
    QTest::newRow("dollar at end") << QByteArray("x $") << "id:x|ws:' '|unk:$" << normal;
    QTest::newRow("dollar string") << QByteArray("SELECT $$x$$") << "kw:SELECT|ws:' '|dq:$$|ds:x|dq:$$" << normal;
    QTest::newRow("other tag inside") << QByteArray("$a$ $$ $a$") << "dq:$a$|ds: $$ |dq:$a$" << normal;
    QTest::newRow("cast") << QByteArray("a::int") << "id:a|op:::|kw:int" << normal;
    QTest::newRow("assignment") << QByteArray("x:=1") << "id:x|op::=|num:1" << normal;
    QTest::newRow("variables") << QByteArray(":v :'v' :\"v\"") << "var::v|ws:' '|var::'v'|ws:' '|var::\"v\"" << normal;
    // A colon followed by a digit, or with nothing after it, is plain punctuation, not a variable
    // reference.
    QTest::newRow("colon digit") << QByteArray(":1 x:") << "pun::|num:1|ws:' '|id:x|pun::" << normal;
    // An unclosed quoted variable is split into a colon and an open string, leaving String mode,
    // so the next line can close it as a string.
    QTest::newRow("variable unclosed") << QByteArray(":'v") << "pun::|str:'v" << int(Mode::String);
    QTest::newRow("variable across lines") << QByteArray(":'v\n'") << "pun::|str:'v\\n'" << normal;
    QTest::newRow("psql command") << QByteArray("\\set x 1\nselect 'a\\b'")
                                  << "cmd:\\set x 1|ws:'\\n'|kw:select|ws:' '|str:'a\\b'" << normal;
    // psql sends "\;" as ';' and reads on: what follows is SQL.
    QTest::newRow("backslash semicolon") << QByteArray("SELECT 1 \\; SELECT * FROM on")
                                         << "kw:SELECT|ws:' '|num:1|ws:' '|cmd:\\;|ws:' '|kw:SELECT|ws:' '|op:*|ws:' '"
                                            "|kw:FROM|ws:' '|kw:on"
                                         << normal;
    QTest::newRow("backslash semicolons glued") << QByteArray("a\\;\\;'x'\\;") << "id:a|cmd:\\;|cmd:\\;|str:'x'|cmd:\\;"
                                                << normal;
    // Inside a psql backslash command, \; is just part of the command text up to the line end.
    QTest::newRow("semicolon inside a command") << QByteArray("\\echo a \\; b\nc")
                                                << "cmd:\\echo a \\; b|ws:'\\n'|id:c" << normal;
    // A number token runs through underscores and radix prefixes. A prefix with wrong or no
    // digits, as in 0b12 and 0x, still forms one number token.
    QTest::newRow("numbers") << QByteArray("1.5e-3 .5 1_000 0x1F 0b12 0x")
                             << "num:1.5e-3|ws:' '|num:.5|ws:' '|num:1_000|ws:' '|num:0x1F|ws:' '|num:0b12|ws:' '|num:0x"
                             << normal;
    // The second dot stops the number, so 1..2 gives two numbers and two dots rather than a
    // decimal.
    QTest::newRow("range dots") << QByteArray("1..2") << "num:1|pun:.|pun:.|num:2" << normal;
    // An e with no exponent digits is not part of the number and becomes an identifier, while a
    // trailing dot stays in the number.
    QTest::newRow("exponent without digits") << QByteArray("1e 1.x 2.") << "num:1|id:e|ws:' '|num:1.|id:x|ws:' '|num:2." << normal;
    QTest::newRow("nul and brace") << QByteArray("\0{", 2) << "pun:\\0|unk:{" << normal;
    QTest::newRow("utf8 word") << QByteArray("s\xc3\xa9lect \xc3\xa9") << "id:s\xc3\xa9lect|ws:' '|id:\xc3\xa9" << normal;
    QTest::newRow("punctuation") << QByteArray("f(a[1],b);") << "id:f|pun:(|id:a|pun:[|num:1|pun:]|pun:,|id:b|pun:)|pun:;" << normal;
}

void TokenizerTest::tokens()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QFETCH(int, endMode);
    LexState state;
    const auto tokens = tokenize(text, state);
    QCOMPARE(describe(text, tokens), expected);
    QVERIFY(covers(tokens, text.size()));
    QCOMPARE(int(state.mode), endMode);
}

void TokenizerTest::bodies_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    // bodyTag is the tag of a function body still open after the text; it is empty when every body
    // was closed or none began.
    QTest::addColumn<QByteArray>("bodyTag");

    // A dollar quote right after AS opens a body. Its contents are tokenized as SQL and marked as
    // body tokens, while the delimiters themselves are not.
    QTest::newRow("function body")
        << QByteArray("RETURNS int AS $$ select 1; $$ LANGUAGE sql")
        << "kw:RETURNS|ws:' '|kw:int|ws:' '|kw:AS|ws:' '|dq:$$|ws+:' '|kw+:select|ws+:' '|num+:1|pun+:;|ws+:' '"
           "|dq:$$|ws:' '|kw:LANGUAGE|ws:' '|kw:sql"
        << QByteArray();
    // A string between AS and the dollar quote breaks the context, so $$ select $$ is a plain
    // dollar string whose contents are one ds token.
    QTest::newRow("string between AS and body") << QByteArray("AS 'x' $$ select $$")
                                                << "kw:AS|ws:' '|str:'x'|ws:' '|dq:$$|ds: select |dq:$$" << QByteArray();
    QTest::newRow("comment keeps context") << QByteArray("as /* c */\n$f$ x $f$")
                                           << "kw:as|ws:' '|com:/* c */|ws:'\\n'|dq:$f$|ws+:' '|id+:x|ws+:' '|dq:$f$"
                                           << QByteArray();
    QTest::newRow("do language")
        << QByteArray("DO LANGUAGE plpgsql $$ begin end $$")
        << "kw:DO|ws:' '|kw:LANGUAGE|ws:' '|id:plpgsql|ws:' '|dq:$$|ws+:' '|kw+:begin|ws+:' '|kw+:end|ws+:' '|dq:$$"
        << QByteArray();
    // Inside a body, the closing tag cuts off an open string, and the text after the tag is read
    // outside the body.
    QTest::newRow("string meets body tag") << QByteArray("DO $$ 'abc$$ x")
                                           << "kw:DO|ws:' '|dq:$$|ws+:' '|str+:'abc|dq:$$|ws:' '|id:x" << QByteArray();
    QTest::newRow("escape string meets body tag") << QByteArray("DO $$ E'a\\$$ x")
                                                  << "kw:DO|ws:' '|dq:$$|ws+:' '|str+:E'a\\|dq:$$|ws:' '|id:x" << QByteArray();
    // The server ends a body at the first closing tag, wherever it stands.
    QTest::newRow("word glued to tag") << QByteArray("DO $$ x$$ y")
                                       << "kw:DO|ws:' '|dq:$$|ws+:' '|id+:x|dq:$$|ws:' '|id:y" << QByteArray();
    QTest::newRow("glued tag then statement")
        << QByteArray("AS $$SELECT true$$; SELECT 1;")
        << "kw:AS|ws:' '|dq:$$|kw+:SELECT|ws+:' '|kw+:true|dq:$$|pun:;|ws:' '|kw:SELECT|ws:' '|num:1|pun:;"
        << QByteArray();
    // $x$a$ holds no tag starting at its first dollar sign, so that $ is unknown, x is an
    // identifier, and $a$ closes the body.
    QTest::newRow("tag inside a delimiter") << QByteArray("DO $a$ $x$a$ y")
                                            << "kw:DO|ws:' '|dq:$a$|ws+:' '|unk+:$|id+:x|dq:$a$|ws:' '|id:y"
                                            << QByteArray();
    QTest::newRow("variable glued to tag") << QByteArray("DO $$ :v$$ y")
                                           << "kw:DO|ws:' '|dq:$$|ws+:' '|var+::v|dq:$$|ws:' '|id:y" << QByteArray();
    // The tag cuts the quoted variable's string after 'a. The '' after the tag is then a separate
    // empty string outside the body.
    QTest::newRow("quoted variable over tag") << QByteArray("DO $$ :'a$$'' y")
                                              << "kw:DO|ws:' '|dq:$$|ws+:' '|pun+::|str+:'a|dq:$$|str:''|ws:' '|id:y"
                                              << QByteArray();
    QTest::newRow("dollar string in body") << QByteArray("DO $b$ select $$ ; $$ $b$")
                                           << "kw:DO|ws:' '|dq:$b$|ws+:' '|kw+:select|ws+:' '|dq:$$|ds+: ; |dq:$$|ws+:' '|dq:$b$"
                                           << QByteArray();
    // An inner $$ string opened in a $b$ body is still ended by $b$, and the body closes with it.
    QTest::newRow("dollar string meets body tag") << QByteArray("DO $b$ $$ x $b$ y")
                                                  << "kw:DO|ws:' '|dq:$b$|ws+:' '|dq:$$|ds+: x |dq:$b$|ws:' '|id:y"
                                                  << QByteArray();
    QTest::newRow("comments meet body tag") << QByteArray("do $$ -- a $$ do $$ /* b $$;")
                                            << "kw:do|ws:' '|dq:$$|ws+:' '|com+:-- a |dq:$$|ws:' '|kw:do|ws:' '|dq:$$|ws+:' '|com+:/* b |dq:$$|pun:;"
                                            << QByteArray();
    QTest::newRow("quoted identifier meets body tag") << QByteArray("do $$ \"x$$.")
                                                      << "kw:do|ws:' '|dq:$$|ws+:' '|qid+:\"x|dq:$$|pun:." << QByteArray();
    QTest::newRow("backslash semicolon in body") << QByteArray("do $$ a \\; b $$ c")
                                                 << "kw:do|ws:' '|dq:$$|ws+:' '|id+:a|ws+:' '|cmd+:\\;|ws+:' '|id+:b|ws+:' '|dq:$$|ws:' '|id:c"
                                                 << QByteArray();
    QTest::newRow("psql command meets tag") << QByteArray("do $$ \\x $$ y")
                                            << "kw:do|ws:' '|dq:$$|ws+:' '|cmd+:\\x |dq:$$|ws:' '|id:y" << QByteArray();
    // The body is still open at the end, so the state keeps its tag while the mode stays Normal.
    QTest::newRow("body stays open") << QByteArray("AS $fn$\nbegin") << "kw:AS|ws:' '|dq:$fn$|ws+:'\\n'|kw+:begin"
                                     << QByteArray("$fn$");
}

void TokenizerTest::bodies()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QFETCH(QByteArray, bodyTag);
    LexState state;
    const auto tokens = tokenize(text, state);
    QCOMPARE(describe(text, tokens), expected);
    QCOMPARE(state.bodyTag, bodyTag);
    // Every row ends in Normal mode at depth 0, even when a body is left open: whatever the body
    // tag cut off is not carried as an open string or comment.
    QCOMPARE(state.mode, Mode::Normal);
    QCOMPARE(state.commentDepth, 0);
}

void TokenizerTest::continuations_data()
{
    QTest::addColumn<LexState>("start");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<LexState>("end");

    QTest::newRow("string closes") << inMode(Mode::String) << QByteArray("def' x") << "str:def'|ws:' '|id:x" << LexState();
    QTest::newRow("escape string closes") << inMode(Mode::EscapeString) << QByteArray("\\'x' y")
                                          << "str:\\'x'|ws:' '|id:y" << LexState();
    QTest::newRow("identifier closes") << inMode(Mode::QuotedIdentifier) << QByteArray("a\"b")
                                       << "qid:a\"|id:b" << LexState();
    QTest::newRow("ends at depth 2") << LexState() << QByteArray("/* a /* b") << "com:/* a /* b"
                                     << inMode(Mode::BlockComment, 2);
    QTest::newRow("depth 2 to 1") << inMode(Mode::BlockComment, 2) << QByteArray("a */ b")
                                  << "com:a */ b" << inMode(Mode::BlockComment, 1);
    QTest::newRow("depth 1 closes") << inMode(Mode::BlockComment, 1) << QByteArray("*/x") << "com:*/|id:x" << LexState();

    LexState dollar = inMode(Mode::DollarString);
    // dollarTag holds the whole delimiter with its dollar signs, so only $q$ closes the string and
    // a $$ inside it is text.
    dollar.dollarTag = "$q$";
    QTest::newRow("dollar string closes") << dollar << QByteArray("x $q$;") << "ds:x |dq:$q$|pun:;" << LexState();
    QTest::newRow("dollar string stays") << dollar << QByteArray("x $$") << "ds:x $$" << dollar;

    LexState body;
    body.bodyTag = "$$";
    // Inside a body, tokens before the closing $$ carry the body mark, and closing the body
    // returns the state to its default.
    QTest::newRow("body closes") << body << QByteArray("end; $$ ;") << "kw+:end|pun+:;|ws+:' '|dq:$$|ws:' '|pun:;" << LexState();
    LexState stringInBody = body;
    stringInBody.mode = Mode::String;
    QTest::newRow("body tag ends string") << stringInBody << QByteArray("ab$$x") << "str+:ab|dq:$$|id:x" << LexState();
    LexState commentInBody = body;
    commentInBody.mode = Mode::BlockComment;
    commentInBody.commentDepth = 3;
    // The body tag ends even a comment nested three deep, and the state returns fully to its
    // default.
    QTest::newRow("body tag ends comment") << commentInBody << QByteArray("$$") << "dq:$$" << LexState();
    LexState dollarInBody = body;
    dollarInBody.mode = Mode::DollarString;
    dollarInBody.dollarTag = "$x$";
    QTest::newRow("body tag ends dollar string") << dollarInBody << QByteArray("a $$") << "ds+:a |dq:$$" << LexState();

    LexState context;
    context.bodyContext = 2;
    LexState afterLanguage;
    afterLanguage.bodyContext = 1;
    // From bodyContext 2, whitespace and a language name move the state to bodyContext 1 with
    // nothing else set.
    QTest::newRow("language name") << context << QByteArray(" plpgsql") << "ws:' '|id:plpgsql" << afterLanguage;
    LexState afterAs;
    afterAs.bodyTag = "$$";
    // A context carried across a line break still applies: from bodyContext 1, the $$ on the next
    // line opens a body, leaving bodyTag set and bodyContext back at 0.
    QTest::newRow("context carried over") << afterLanguage << QByteArray("\n$$") << "ws:'\\n'|dq:$$" << afterAs;
}

void TokenizerTest::continuations()
{
    QFETCH(LexState, start);
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QFETCH(LexState, end);
    LexState state = start;
    const auto tokens = tokenize(text, state);
    QCOMPARE(describe(text, tokens), expected);
    QVERIFY(state == end);
}

void TokenizerTest::emptyTextKeepsState()
{
    // The start state is deep inside a nested comment within a body, so any field that empty input
    // reset would show in the comparison.
    LexState state = inMode(Mode::BlockComment, 4);
    state.bodyTag = "$b$";
    const LexState before = state;
    QVERIFY(tokenize(QByteArrayView(), state).empty());
    QVERIFY(state == before);
}

void TokenizerTest::resumableLineByLine_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each row holds constructs that span lines, such as continued strings, nested comments,
    // bodies, quoted names, COPY data and \; separators, so the line-by-line pass must carry state
    // through them.
    QTest::newRow("escape string continued") << QByteArray("select E'a'\n\n  'b\\'\n;' x\n'c'");
    QTest::newRow("function") << QByteArray(
        "CREATE FUNCTION f(a int) RETURNS int\nLANGUAGE plpgsql\nAS $body$\n"
        "DECLARE s text := 'multi\nline '' string';\nBEGIN\n  /* outer /* inner\n  */ still */\n"
        "  RETURN $$ inner\n dollar $$ || E'esc\\'\n still';\nEND\n$body$;\n"
        "select \"quoted\nident\", :'var', :\"v\n\", $1, 1.5e3 -- tail\n");
    QTest::newRow("do block and psql") << QByteArray(
        "DO LANGUAGE plpgsql\n$$\nbegin\n  perform 'x$$;\nend $$;\n\\set x 'a b'\n"
        "copy t from stdin;\n1\t2\n\\.\nselect :x;\n");
    QTest::newRow("glued closing tag") << QByteArray(
        "CREATE FUNCTION t() RETURNS bool LANGUAGE sql\nAS $$SELECT true$$;\nSELECT 1;\n"
        "DO $$BEGIN PERFORM 1; END$$;\nselect 'x';\n");
    QTest::newRow("crlf") << QByteArray("select 'a\r\nb' as x, /* c\r\n */ 1\r\n-- z\r\n$t$\r\n$t$;\r\n");
    QTest::newRow("open at end") << QByteArray("select /* never closed\n 'x'\n");
    QTest::newRow("backslash semicolon") << QByteArray("select 1 \\; select 'a\n\\;b' \\; copy t from stdin;\n1\n\\.\n");
}

void TokenizerTest::resumableLineByLine()
{
    QFETCH(QByteArray, text);
    compareLineByLine(text);
}

void TokenizerTest::randomBytes()
{
    // A fixed seed makes every round repeatable. Each text gets a length argument from 1 to 200.
    QRandomGenerator rng(20240601);
    for (int round = 0; round < 3000; ++round) {
        const QByteArray text = randomScript(rng, 1 + int(rng.bounded(200)));
        LexState state;
        const auto tokens = tokenize(text, state);
        if (!covers(tokens, text.size()))
            QFAIL(qPrintable(QStringLiteral("tokens do not cover: %1").arg(visible(text))));
        for (const Token &t : tokens)
            QVERIFY(!(t.inBody && t.kind == TokenKind::DollarQuote));
        compareLineByLine(text);
        // Stops after the first failing text so one bad input does not report hundreds of
        // failures.
        if (QTest::currentTestFailed())
            return;
    }
}

void TokenizerTest::keywordCategories_data()
{
    QTest::addColumn<QByteArray>("word");
    // Only ASCII letters are folded for case, so É does not match. Overlong words and words with a
    // NUL byte give no category rather than matching a prefix.
    QTest::addColumn<int>("category"); // -1: not a keyword

    QTest::newRow("SELECT") << QByteArray("SELECT") << 3;
    QTest::newRow("select") << QByteArray("select") << 3;
    QTest::newRow("mixed case") << QByteArray("SeLeCt") << 3;
    QTest::newRow("abort") << QByteArray("abort") << 0;
    QTest::newRow("int") << QByteArray("int") << 1;
    QTest::newRow("left") << QByteArray("left") << 2;
    QTest::newRow("user") << QByteArray("user") << 3;
    QTest::newRow("name") << QByteArray("name") << 0;
    QTest::newRow("users") << QByteArray("users") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("non-ascii fold") << QByteArray("S\xc3\x89LECT") << -1;
    QTest::newRow("64 bytes") << QByteArray(64, 'a') << -1;
    QTest::newRow("embedded nul") << QByteArray("select\0x", 8) << -1;
}

void TokenizerTest::keywordCategories()
{
    QFETCH(QByteArray, word);
    QFETCH(int, category);
    const auto actual = keywordCategory(word);
    QCOMPARE(actual.has_value() ? *actual : -1, category);
}

void TokenizerTest::keywordList()
{
    const auto list = keywords();
    // The list must match the library table's size. Each entry must be lowercase, found in either
    // case, and strictly greater than the one before, which also rules out duplicates.
    QCOMPARE(qsizetype(list.size()), qsizetype(ScanKeywords.num_keywords));
    QVERIFY(list.size() > 400);
    QCOMPARE(list.front(), QByteArray("abort"));
    for (size_t i = 0; i < list.size(); ++i) {
        QVERIFY(keywordCategory(list[i]).has_value());
        QVERIFY(keywordCategory(list[i].toUpper()).has_value());
        QCOMPARE(list[i], list[i].toLower());
        if (i > 0)
            QVERIFY(list[i - 1] < list[i]);
    }
    // The lookup agrees with the library's own on keywords, near misses and junk.
    QRandomGenerator rng(5);
    std::vector<QByteArray> probes = list;
    // Each keyword yields three near misses: a plural, the word with its last byte dropped, and
    // the upper-case word plus one random byte.
    for (const QByteArray &k : list) {
        probes.push_back(k + 's');
        probes.push_back(k.chopped(1));
        probes.push_back(k.toUpper() + QByteArray(1, char(rng.bounded(256))));
    }
    for (const QByteArray &probe : probes) {
        // The library lookup takes a C string, so empty probes and probes holding a NUL byte are
        // skipped: the C string would not match the byte array.
        if (probe.isEmpty() || probe.contains('\0'))
            continue;
        const int index = ScanKeywordLookup(probe.constData(), &ScanKeywords);
        const auto category = keywordCategory(probe);
        QCOMPARE(category.has_value(), index >= 0);
        if (category)
            QCOMPARE(*category, int(ScanKeywordCategories[index]));
    }
}

void TokenizerTest::builtinTypeNames_data()
{
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<bool>("builtin");
    QTest::newRow("first") << QByteArray("anyarray") << true;
    QTest::newRow("last") << QByteArray("xml") << true;
    QTest::newRow("upper") << QByteArray("TIMESTAMPTZ") << true;
    QTest::newRow("xid8") << QByteArray("xid8") << true;
    QTest::newRow("prefix only") << QByteArray("int3") << false;
    QTest::newRow("unknown") << QByteArray("users") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The word is 64 bytes long: int followed by 61 spaces.
    QTest::newRow("too long") << QByteArray("int") + QByteArray(61, ' ') << false;
    QTest::newRow("embedded nul") << QByteArray("int\0x", 5) << false;
}

void TokenizerTest::builtinTypeNames()
{
    QFETCH(QByteArray, word);
    QFETCH(bool, builtin);
    QCOMPARE(isBuiltinTypeName(word), builtin);
}

void TokenizerTest::quoting_data()
{
    QTest::addColumn<QByteArray>("identifier");
    QTest::addColumn<bool>("quote");
    QTest::newRow("users") << QByteArray("users") << false;
    QTest::newRow("user reserved") << QByteArray("user") << true;
    QTest::newRow("name unreserved") << QByteArray("name") << false;
    QTest::newRow("int column-name keyword") << QByteArray("int") << true;
    QTest::newRow("left type-function keyword") << QByteArray("left") << true;
    QTest::newRow("upper case") << QByteArray("Users") << true;
    QTest::newRow("digit first") << QByteArray("1abc") << true;
    QTest::newRow("dash") << QByteArray("a-b") << true;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("underscore dollar digit") << QByteArray("_a$1") << false;
    QTest::newRow("non-ascii") << QByteArray("caf\xc3\xa9") << true;
    // needsQuoting is false only for lowercase ASCII letters, digits after the first byte,
    // underscores and dollar signs, and only when the word is not one of the keyword kinds named
    // above. This 66-byte word is no keyword, so it needs no quoting.
    QTest::newRow("long keyword-like") << QByteArray("select") + QByteArray(60, 'x') << false;
}

void TokenizerTest::quoting()
{
    QFETCH(QByteArray, identifier);
    QFETCH(bool, quote);
    QCOMPARE(needsQuoting(identifier), quote);
}


// tokenizeStatement reads a quoted identifier that never closes only up to the end of its word, so
// a name being typed does not swallow the rest of the line. Every other token matches tokenize.
void TokenizerTest::statementBeingTyped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    // A quoted name that is never closed ends with its word.
    QTest::newRow("name being typed") << QByteArray("select \"Cu from t") << "kw:select|ws:' '|qid:\"Cu|ws:' '|kw:from|ws:' '|id:t";
    QTest::newRow("unicode name being typed") << QByteArray("u&\"a1$ b") << "qid:u&\"a1$|ws:' '|id:b";
    QTest::newRow("quote alone") << QByteArray("x \"") << "id:x|ws:' '|qid:\"";
    // Closed names, and strings, are read as tokenize reads them.
    QTest::newRow("closed over lines") << QByteArray("\"a\nb\" c") << "qid:\"a\\nb\"|ws:' '|id:c";
    QTest::newRow("string being typed") << QByteArray("'ab c") << "str:'ab c";
    QTest::newRow("inside a body") << QByteArray("do $$ \"x y$$ z") << "kw:do|ws:' '|dq:$$|ws+:' '|qid+:\"x y|dq:$$|ws:' '|id:z";
}

void TokenizerTest::statementBeingTyped()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    const auto tokens = tokenizeStatement(text);
    QCOMPARE(describe(text, tokens), expected);
    QVERIFY(covers(tokens, text.size()));
}

// With standard_conforming_strings off the server reads '...' and N'...' as
// it reads E'...'; B'...', X'...' and U&'...' never take backslash escapes.
void TokenizerTest::backslashEscapes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("endMode");

    const int normal = int(Mode::Normal);
    QTest::newRow("escaped quote") << QByteArray("'x\\' '; y") << "str:'x\\' '|pun:;|ws:' '|id:y" << normal;
    QTest::newRow("escaped backslash") << QByteArray("'a\\\\' x") << "str:'a\\\\'|ws:' '|id:x" << normal;
    QTest::newRow("doubled quote") << QByteArray("'it''s'") << "str:'it''s'" << normal;
    QTest::newRow("national") << QByteArray("N'a\\'b' x") << "str:N'a\\'b'|ws:' '|id:x" << normal;
    // With this setting, an unclosed plain string leaves EscapeString mode, so the next line goes
    // on reading backslashes as escapes.
    QTest::newRow("open") << QByteArray("'a\\'") << "str:'a\\'" << int(Mode::EscapeString);
    QTest::newRow("bit hex unicode") << QByteArray("B'1\\' X'f\\' U&'a\\' x")
                                     << "str:B'1\\'|ws:' '|str:X'f\\'|ws:' '|str:U&'a\\'|ws:' '|id:x" << normal;
    QTest::newRow("semicolon in a string") << QByteArray("'a\\'; \\; b'") << "str:'a\\'; \\; b'" << normal;
}

void TokenizerTest::backslashEscapes()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QFETCH(int, endMode);
    LexState state;
    state.plainStrings = PlainStrings::BackslashEscapes;
    const auto tokens = tokenize(text, state);
    QCOMPARE(describe(text, tokens), expected);
    QCOMPARE(int(state.mode), endMode);
    // tokenize must leave the plainStrings setting in the state unchanged.
    QCOMPARE(state.plainStrings, PlainStrings::BackslashEscapes);

    // Line by line with the carried state: a string open at a line's end
    // goes on with the same reading.
    const QByteArray lines = "select 'a\\'\nb', 'c\n'; d\n";
    LexState whole;
    whole.plainStrings = PlainStrings::BackslashEscapes;
    QCOMPARE(describe(lines, tokenize(lines, whole)),
             QStringLiteral("kw:select|ws:' '|str:'a\\'\\nb'|pun:,|ws:' '|str:'c\\n'|pun:;|ws:' '|id:d|ws:'\\n'"));
    LexState carried;
    carried.plainStrings = PlainStrings::BackslashEscapes;
    QStringList kinds;
    for (const QByteArray &line : {QByteArray("select 'a\\'\n"), QByteArray("b', 'c\n"), QByteArray("'; d\n")})
        for (const Token &t : tokenize(line, carried))
            kinds << QLatin1String(kindCode(t.kind));
    QCOMPARE(kinds.join(QLatin1Char(',')), QStringLiteral("kw,ws,str,str,pun,ws,str,str,pun,ws,id,ws"));
    QVERIFY(carried == whole);
}

QTEST_APPLESS_MAIN(TokenizerTest)
#include "tst_tokenizer.moc"
