/*
 * Tests the SQL lexer inside a real QsciScintilla editor. Each case loads UTF-8 bytes, has the
 * probe helpers style the editor, and compares per-byte styles, per-line fold levels or per-line
 * states with expected values. Other cases call SqlLexer::encode/decode and
 * SqlLexer::foldDepthAfter directly on sql::tokenize output, with no editor involved. The edit
 * cases style only a range near each change and then compare with an editor styled from scratch,
 * so they exercise how the lexer resumes from the state stored for the previous line.
 */
#include "LexerProbe.h"

#include "editor/SqlLexer.h"
#include "sql/Tokenizer.h"

#include <QApplication>
#include <QFontDatabase>
#include <QtTest>

#include <Qsci/qsciscintilla.h>

#include <memory>

using namespace tellmora;
using probe::Sci;

// Registers QList<int> with Qt's meta-type system so foldLevels_data can use it as a column type.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Short aliases keep the expected fold levels readable: a line's level is written B + depth, and H
// is OR'd in when the next line sits deeper. For example, (B + 2) | H means depth 2 on a line that
// opens a fold.
constexpr int H = Sci::SC_FOLDLEVELHEADERFLAG;
constexpr int B = Sci::SC_FOLDLEVELBASE;

// Builds the reference editor: a new editor that styles the given bytes from scratch.
// editsMatchFreshEditor also uses it as the baseline for comparison. UTF-8 mode is set before the
// text is loaded, so the style array stays indexed by byte offset into `text`.
std::unique_ptr<QsciScintilla> makeEditor(const QByteArray &text)
{
    auto editor = std::make_unique<QsciScintilla>();
    editor->setUtf8(true);
    // The lexer is constructed with the editor as its parent before any text arrives, so the first
    // colourise pass already uses it.
    editor->setLexer(new SqlLexer(editor.get()));
    probe::setUtf8Text(*editor, text);
    probe::colourise(*editor);
    return editor;
}

const QByteArray functionScript = "CREATE FUNCTION f() RETURNS int AS $$\n"
                                  "BEGIN\n"
                                  "  RETURN 1;\n"
                                  "END;\n"
                                  "$$ LANGUAGE plpgsql;\n"
                                  "select 1;";

// A DO block whose body has a CREATE TABLE IF NOT EXISTS, which must not deepen the fold. It also
// has a real IF ... END IF, which must deepen it.
const QByteArray doScript = "DO $$\n"
                            "BEGIN\n"
                            "  CREATE TABLE IF NOT EXISTS t (a int);\n"
                            "  IF x > 0 THEN\n"
                            "    NULL;\n"
                            "  END IF;\n"
                            "END $$;\n"
                            "select 1;";

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows for the slot of the same
// name.
class TestSqlLexer : public QObject
{
    Q_OBJECT

private slots:
    void stylesInEditor_data();
    void stylesInEditor();
    void foldLevels_data();
    void foldLevels();
    void blockCommentLineStates();
    void bodyTokensAreStyledAsSql();
    void gluedClosingTagEndsBody();
    void encodeDecode();
    void foldDepthAfterTable_data();
    void foldDepthAfterTable();
    void editsMatchFreshEditor();
    void unchangedEndStateStopsAfterTheLine();
    void changedEndStateRestylesOnward();
    void deepCommentResumesAsStored();
    void descriptionsAndColours();
};

void TestSqlLexer::stylesInEditor_data()
{
    QTest::addColumn<QByteArray>("text");
    // `from` picks a later occurrence of the needle. In the qualifier row, indexOf("t", 0) would
    // hit the t of "select" at byte 5, so from = 7 lands on the qualifier t at byte 7.
    QTest::addColumn<QByteArray>("needle"); // first occurrence after `from`
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("style");

    const QByteArray dotted = "select t.name, 1 from t;";
    QTest::newRow("select keyword") << dotted << QByteArray("select") << 0 << int(SqlLexer::Keyword);
    QTest::newRow("qualifier") << dotted << QByteArray("t") << 7 << int(SqlLexer::Identifier);
    QTest::newRow("dot") << dotted << QByteArray(".") << 0 << int(SqlLexer::Punctuation);
    QTest::newRow("name after dot") << dotted << QByteArray("name") << 0 << int(SqlLexer::Identifier);
    QTest::newRow("comma") << dotted << QByteArray(",") << 0 << int(SqlLexer::Punctuation);
    QTest::newRow("number") << dotted << QByteArray("1") << 0 << int(SqlLexer::Number);
    QTest::newRow("from keyword") << dotted << QByteArray("from") << 0 << int(SqlLexer::Keyword);

    const QByteArray types = "create table x (a int, b varchar(10), c text);";
    QTest::newRow("int") << types << QByteArray("int") << 0 << int(SqlLexer::Type);
    QTest::newRow("varchar") << types << QByteArray("varchar") << 0 << int(SqlLexer::Type);
    QTest::newRow("text") << types << QByteArray("text") << 0 << int(SqlLexer::Type);
    QTest::newRow("table") << types << QByteArray("table") << 0 << int(SqlLexer::Keyword);
    // An unreserved keyword gets its own style, separate from reserved keywords.
    QTest::newRow("abort") << QByteArray("abort;") << QByteArray("abort") << 0 << int(SqlLexer::UnreservedKeyword);
    // A reserved word right after a dot is a column name, so it is styled as an identifier. The
    // next row shows that a comment between the dot and the word does not break this.
    QTest::newRow("reserved after dot") << QByteArray("select s.order from s") << QByteArray("order") << 0
                                        << int(SqlLexer::Identifier);
    QTest::newRow("comment between dot and word")
        << QByteArray("select s. /* c */ order from s") << QByteArray("order") << 0 << int(SqlLexer::Identifier);
    // A dot at the end of the previous line does not carry over: the second "select", found from
    // byte 2 past the first, stays a keyword.
    QTest::newRow("dot on the line before") << QByteArray("select s.\nselect") << QByteArray("select") << 2
                                            << int(SqlLexer::Keyword);

    // Covers comments, plain and E'' strings (the backslash-escaped quote keeps the string open),
    // positional parameters, psql variables, quoted identifiers, operators, an unrecognised byte
    // and a psql meta-command on its own line.
    const QByteArray mixed = "-- note\nselect 'a', E'b\\'', $1, :v, :'w', \"Q\", a + b, x{;\n\\echo hi";
    QTest::newRow("line comment") << mixed << QByteArray("-- note") << 0 << int(SqlLexer::Comment);
    QTest::newRow("string") << mixed << QByteArray("'a'") << 0 << int(SqlLexer::String);
    QTest::newRow("escape string") << mixed << QByteArray("E'b") << 0 << int(SqlLexer::String);
    QTest::newRow("parameter") << mixed << QByteArray("$1") << 0 << int(SqlLexer::Parameter);
    QTest::newRow("psql variable") << mixed << QByteArray(":v") << 0 << int(SqlLexer::PsqlVariable);
    QTest::newRow("quoted psql variable") << mixed << QByteArray(":'w'") << 0 << int(SqlLexer::PsqlVariable);
    QTest::newRow("quoted identifier") << mixed << QByteArray("\"Q\"") << 0 << int(SqlLexer::QuotedIdentifier);
    QTest::newRow("operator") << mixed << QByteArray("+") << 0 << int(SqlLexer::Operator);
    QTest::newRow("unknown byte") << mixed << QByteArray("{") << 0 << int(SqlLexer::Unknown);
    QTest::newRow("psql command") << mixed << QByteArray("\\echo hi") << 0 << int(SqlLexer::PsqlCommand);
    // Starting at byte 8 skips the space inside "-- note\n" (bytes 0 to 7), so the needle is the
    // space after "select".
    QTest::newRow("whitespace") << mixed << QByteArray(" ") << 8 << int(SqlLexer::Default);

    // The $x$ string spans a line break. Its contents get DollarString on both lines, while both
    // tags get DollarQuote; from = 9 skips the opening tag at byte 7 and finds the closing one.
    const QByteArray dollar = "select $x$a\nb$x$;";
    QTest::newRow("dollar quote") << dollar << QByteArray("$x$") << 0 << int(SqlLexer::DollarQuote);
    QTest::newRow("dollar string across lines") << dollar << QByteArray("b") << 8 << int(SqlLexer::DollarString);
    QTest::newRow("closing dollar quote") << dollar << QByteArray("$x$") << 9 << int(SqlLexer::DollarQuote);

    const QByteArray comment = "select 1 /* a\nselect\n*/, 2";
    // from = 5 skips the "select" at byte 0 and finds the one on the comment's middle line, which
    // must be styled as comment.
    QTest::newRow("block comment inner line") << comment << QByteArray("select") << 5 << int(SqlLexer::Comment);
    QTest::newRow("after block comment") << comment << QByteArray("2") << 0 << int(SqlLexer::Number);

    // psql reads SQL after "\\;" on the same line.
    const QByteArray chain = "select 1 \\; select 'x' from t";
    // The backslash-semicolon is a psql command token. The SQL after it on the same line is still
    // lexed as SQL, so the second select (found from byte 10) is a keyword.
    QTest::newRow("backslash semicolon") << chain << QByteArray("\\;") << 0 << int(SqlLexer::PsqlCommand);
    QTest::newRow("keyword after a chain") << chain << QByteArray("select") << 10 << int(SqlLexer::Keyword);
    QTest::newRow("string after a chain") << chain << QByteArray("'x'") << 0 << int(SqlLexer::String);

    // The two-byte UTF-8 letter must not shift styles, so the later "from" still carries the
    // keyword style at its byte offsets.
    QTest::newRow("multibyte identifier") << QByteArray("select \xc3\xa4pfel from t") << QByteArray("from") << 0
                                          << int(SqlLexer::Keyword);
}

// Every byte of the needle must carry the expected style, not just its first byte. The QVERIFY
// catches a row whose needle does not occur in the text.
void TestSqlLexer::stylesInEditor()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, needle);
    QFETCH(int, from);
    QFETCH(int, style);

    const auto editor = makeEditor(text);
    const QByteArray styles = probe::styles(*editor);
    const qsizetype at = text.indexOf(needle, from);
    QVERIFY(at >= 0);
    for (qsizetype i = at; i < at + needle.size(); ++i)
        QCOMPARE(int(styles[i]), style);
}

void TestSqlLexer::foldLevels_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<int>>("levels");

    // Continuation lines of an open statement sit at depth 1, and the line after the semicolon
    // drops back to the base level.
    QTest::newRow("three-line statement") << QByteArray("select a,\n  b\nfrom t;\nselect 1;")
                                          << QList<int>{B | H, B + 1, B + 1, B};
    QTest::newRow("function body") << functionScript
                                   << QList<int>{B | H, (B + 2) | H, B + 3, B + 3, B + 2, B};
    QTest::newRow("do block with IF") << doScript
                                      << QList<int>{B | H, (B + 2) | H, B + 3, (B + 3) | H, B + 4, B + 4, B + 3, B};
    QTest::newRow("block comment") << QByteArray("select 1; /* a\nb\nc\nd */ select 2;\nselect 3;")
                                   << QList<int>{B | H, B + 1, B + 1, B + 1, B};
    // A transaction BEGIN ends with a semicolon and opens no block, so no line is a fold header.
    QTest::newRow("transaction begin") << QByteArray("BEGIN;\nselect 1;\nCOMMIT;") << QList<int>{B, B, B};
    QTest::newRow("begin atomic")
        << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1;\nEND;\nselect 2;")
        << QList<int>{B | H, (B + 1) | H, B + 2, B + 2, B};
    // CASE adds a level on top of the statement, giving depth 2 inside it; END takes it back to 1
    // until the semicolon.
    QTest::newRow("case") << QByteArray("select case\n  when a then 1\nend\nfrom t;")
                          << QList<int>{B | H, B + 2, B + 2, B + 1};
    QTest::newRow("parentheses") << QByteArray("select (\n1\n);") << QList<int>{B | H, B + 2, B + 2};
    // An empty line inside an open statement keeps the statement's depth.
    QTest::newRow("empty lines keep depth") << QByteArray("select\n\n1;\n") << QList<int>{B | H, B + 1, B + 1, B};
    // A psql meta-command line is not a statement and opens no fold.
    QTest::newRow("psql command opens nothing") << QByteArray("\\set x 1\nselect 1;") << QList<int>{B, B};
}

void TestSqlLexer::foldLevels()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<int>, levels);
    const auto editor = makeEditor(text);
    QCOMPARE(probe::levels(*editor), levels);
}

void TestSqlLexer::blockCommentLineStates()
{
    const auto editor = makeEditor("select 1; /* a /* b\nc */\nd */ select 2;\n");
    const QList<int> states = probe::lineStates(*editor);
    QCOMPARE(states.size(), 4);
    const sql::LexState first = SqlLexer::decode(states[0]);
    QCOMPARE(first.mode, sql::LexState::Mode::BlockComment);
    QCOMPARE(first.commentDepth, 2);
    const sql::LexState second = SqlLexer::decode(states[1]);
    QCOMPARE(second.mode, sql::LexState::Mode::BlockComment);
    QCOMPARE(second.commentDepth, 1);
    // A normal state with nothing open encodes as 0, as encodeDecode confirms.
    QCOMPARE(states[2], 0);
}

void TestSqlLexer::bodyTokensAreStyledAsSql()
{
    const auto editor = makeEditor(functionScript);
    const QByteArray styles = probe::styles(*editor);
    // Inside the $$ body, words are lexed as SQL: RETURN and BEGIN get keyword styles, and the
    // first "1;" is the body's RETURN value.
    QCOMPARE(int(styles[functionScript.indexOf("RETURN")]), int(SqlLexer::UnreservedKeyword));
    QCOMPARE(int(styles[functionScript.indexOf("BEGIN")]), int(SqlLexer::UnreservedKeyword));
    QCOMPARE(int(styles[functionScript.indexOf("1;")]), int(SqlLexer::Number));
    QCOMPARE(int(styles[functionScript.indexOf("$$")]), int(SqlLexer::DollarQuote));
    QCOMPARE(int(styles[functionScript.lastIndexOf("$$")]), int(SqlLexer::DollarQuote));

    // The state stored for the BEGIN line still records the open body tag, yet its mode is Normal
    // because body text is lexed as SQL rather than as a string.
    const sql::LexState inBody = SqlLexer::decode(probe::lineStates(*editor)[1]);
    QCOMPARE(inBody.bodyTag, QByteArray("$$"));
    QCOMPARE(inBody.mode, sql::LexState::Mode::Normal);
}

// The server ends a body at the first closing tag, also one glued to a word:
// nothing after it is coloured, folded or kept open as body text.
void TestSqlLexer::gluedClosingTagEndsBody()
{
    const QByteArray text = "CREATE FUNCTION t() RETURNS bool LANGUAGE sql\n"
                            "AS $$SELECT true$$;\n"
                            "SELECT 1;\n";
    const auto editor = makeEditor(text);
    const QByteArray styles = probe::styles(*editor);
    QCOMPARE(int(styles[text.indexOf("$$;")]), int(SqlLexer::DollarQuote));
    QCOMPARE(probe::levels(*editor), (QList<int>{B | H, B + 1, B, B}));
    const QList<int> states = probe::lineStates(*editor);
    for (int line = 1; line < states.size(); ++line)
        QCOMPARE(states[line], 0);

    const qsizetype select = text.lastIndexOf("SELECT 1");
    sql::LexState whole;
    // tokenize advances the state it is given by reference. Once the whole text is consumed, that
    // state must be back to the default, meaning no body is left open.
    for (const sql::Token &token : sql::tokenize(text, whole)) {
        if (token.start >= select)
            QVERIFY(!token.inBody);
    }
    QCOMPARE(whole, sql::LexState());
}

// The state is packed into one int. From the asserts below, the low 3 bits hold the mode, bits 3
// to 6 hold the comment depth, two 11-bit fields at bits 7 and 18 hold tag indices, and
// bodyContext sits from bit 29 upward.
void TestSqlLexer::encodeDecode()
{
    QCOMPARE(SqlLexer::encode(sql::LexState()), 0);
    QCOMPARE(SqlLexer::decode(0), sql::LexState());

    sql::LexState deep;
    deep.mode = sql::LexState::Mode::BlockComment;
    deep.commentDepth = 20;
    const int encoded = SqlLexer::encode(deep);
    // A depth of 20 is capped at 15 (the 4-bit maximum): 1 | 15 << 3 = 1 + 120 = 121.
    QCOMPARE(encoded, 1 | 15 << 3);
    QCOMPARE(SqlLexer::decode(encoded).commentDepth, 15);

    sql::LexState full;
    full.mode = sql::LexState::Mode::DollarString;
    full.dollarTag = "$inner$";
    full.bodyTag = "$body$";
    full.bodyContext = 2;
    const int packed = SqlLexer::encode(full);
    QVERIFY(packed >= 0); // bit 31 stays clear
    QCOMPARE(packed & 0x7, 5);
    QCOMPARE(packed >> 29, 2);
    // Both tag fields are non-zero for these tags, so neither can be mistaken for the empty field
    // of a default state.
    QVERIFY(((packed >> 7) & 0x7ff) != 0);
    QVERIFY(((packed >> 18) & 0x7ff) != 0);
    QCOMPARE(SqlLexer::decode(packed), full);
    // A delimiter keeps its index.
    QCOMPARE(SqlLexer::encode(full), packed);
    sql::LexState swapped = full;
    std::swap(swapped.dollarTag, swapped.bodyTag);
    const int swappedPacked = SqlLexer::encode(swapped);
    QCOMPARE((swappedPacked >> 7) & 0x7ff, (packed >> 18) & 0x7ff);
    QCOMPARE(SqlLexer::decode(swappedPacked), swapped);
}

// Each row gives one line of text, an optional body tag that is open at the line's start, the fold
// depth at that start, and the expected depth after the line.
void TestSqlLexer::foldDepthAfterTable_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("bodyTag"); // open body at the line's start
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("after");

    QTest::newRow("transaction begin") << QByteArray("BEGIN;") << QByteArray() << 0 << 0;
    QTest::newRow("begin atomic") << QByteArray("BEGIN ATOMIC") << QByteArray() << 1 << 2;
    QTest::newRow("body begin") << QByteArray("BEGIN") << QByteArray("$$") << 1 << 2;
    QTest::newRow("if not exists in body") << QByteArray("CREATE TABLE IF NOT EXISTS t") << QByteArray("$$") << 2 << 2;
    QTest::newRow("if exists in body") << QByteArray("DROP TABLE IF EXISTS t;") << QByteArray("$$") << 2 << 2;
    QTest::newRow("if not found in body") << QByteArray("IF NOT FOUND THEN") << QByteArray("$$") << 2 << 3;
    QTest::newRow("if in body") << QByteArray("IF a THEN") << QByteArray("$$") << 2 << 3;
    QTest::newRow("end if") << QByteArray("END IF;") << QByteArray("$$") << 3 << 2;
    QTest::newRow("loop and end loop") << QByteArray("LOOP END LOOP;") << QByteArray("$$") << 2 << 2;
    // Outside a body, an unfinished statement leaves depth 1 whatever its words. That holds even
    // for a lone ")", while "BEGIN;" and psql commands leave 0.
    QTest::newRow("if outside a body") << QByteArray("select if") << QByteArray() << 0 << 1;
    QTest::newRow("case end") << QByteArray("select case when a then 1 end") << QByteArray() << 0 << 1;
    QTest::newRow("end case in body") << QByteArray("END CASE;") << QByteArray("$$") << 3 << 2;
    QTest::newRow("semicolon in body") << QByteArray("RETURN 1;") << QByteArray("$$") << 1 << 1;
    QTest::newRow("closing body") << QByteArray("$$ LANGUAGE sql") << QByteArray("$$") << 1 << 1;
    QTest::newRow("close paren at top") << QByteArray(")") << QByteArray() << 0 << 1;
    // A line holding only a comment leaves the depth unchanged.
    QTest::newRow("comment only") << QByteArray("-- x") << QByteArray() << 3 << 3;
    QTest::newRow("psql command") << QByteArray("\\echo x") << QByteArray() << 0 << 0;
}

void TestSqlLexer::foldDepthAfterTable()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, bodyTag);
    QFETCH(int, depth);
    QFETCH(int, after);

    sql::LexState state;
    state.bodyTag = bodyTag;
    // The start state is copied first, because tokenize moves `state` to the state at the end of
    // the line. foldDepthAfter needs the state as it was at the line's start.
    const sql::LexState atStart = state;
    const std::vector<sql::Token> tokens = sql::tokenize(line, state);
    QCOMPARE(SqlLexer::foldDepthAfter(tokens, line, depth, atStart), after);
}

// After each edit, style only what a view near the edit would ask for, then
// compare everything with an editor that styled the same text from scratch.
void TestSqlLexer::editsMatchFreshEditor()
{
    QByteArray base;
    base += "select 1;\n"; // 0
    base += "select 'a' as x;\n"; // 1
    base += functionScript + "\n"; // 2..7
    base += doScript + "\n"; // 8..15
    for (int i = 0; i < 20; ++i)
        base += "select a, b from t where c = " + QByteArray::number(i) + ";\n";
    base += "/* outer\n inner */ select 3;\n"; // 36, 37
    base += "CREATE FUNCTION g() RETURNS int AS\n$$ select 1 $$ LANGUAGE sql;\n"; // 38, 39
    base += "select 2;";

    QsciScintilla editor;
    editor.setUtf8(true);
    editor.setLexer(new SqlLexer(&editor));
    probe::setUtf8Text(editor, base);
    probe::colourise(editor);

    // Styles only from the start of the first touched line to the end of the last one, like a view
    // near the edit would ask. Any restyling beyond that range must come from the lexer itself.
    auto insert = [&](long position, const QByteArray &bytes) {
        editor.SendScintilla(Sci::SCI_INSERTTEXT, static_cast<unsigned long>(position), bytes.constData());
        const int line = int(editor.SendScintilla(Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position)));
        const int lastLine =
            int(editor.SendScintilla(Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position + bytes.size())));
        probe::colourise(editor, probe::lineStart(editor, line), probe::lineEnd(editor, lastLine));
    };
    auto remove = [&](long position, long length) {
        editor.SendScintilla(Sci::SCI_DELETERANGE, static_cast<unsigned long>(position), length);
        const int line = int(editor.SendScintilla(Sci::SCI_LINEFROMPOSITION, static_cast<unsigned long>(position)));
        probe::colourise(editor, probe::lineStart(editor, line), probe::lineEnd(editor, line));
    };
    // Reads the buffer bytes directly, with the length taken from the editor, so the text is not
    // cut at an embedded NUL.
    auto text = [&] { return QByteArray(static_cast<const char *>(editor.SendScintillaPtrResult(Sci::SCI_GETCHARACTERPOINTER)),
                                        editor.SendScintilla(Sci::SCI_GETLENGTH)); };
    // Compares byte by byte first so a failure names the first differing offset. Both editors hold
    // the same text, so their style arrays have the same length.
    auto check = [&](const char *step) {
        const auto fresh = makeEditor(text());
        const QByteArray styles = probe::styles(editor);
        const QByteArray freshStyles = probe::styles(*fresh);
        for (qsizetype i = 0; i < styles.size(); ++i) {
            if (styles[i] != freshStyles[i])
                QFAIL(qPrintable(QStringLiteral("%1: style differs at byte %2").arg(QLatin1String(step)).arg(i)));
        }
        if (probe::levels(editor) != probe::levels(*fresh))
            QFAIL(qPrintable(QStringLiteral("%1: fold levels differ").arg(QLatin1String(step))));
        if (probe::lineStates(editor) != probe::lineStates(*fresh))
            QFAIL(qPrintable(QStringLiteral("%1: line states differ").arg(QLatin1String(step))));
    };
    auto lineAt = [&](int line) { return probe::lineStart(editor, line); };

    check("initial");
    insert(lineAt(1), "/*");
    check("open comment");
    insert(lineAt(12), "*/");
    check("close comment");
    remove(lineAt(1), 2);
    check("remove opening");
    remove(text().indexOf("*/"), 2);
    check("remove closing");

    // Byte 7 of a generated line is just after "select ". The $$ there opens a dollar string that
    // the second $$ closes four lines later.
    insert(lineAt(18) + 7, "$$");
    check("open dollar string");
    insert(lineAt(22) + 7, "$$");
    check("close dollar string");
    remove(text().indexOf("$$", lineAt(18)), 2);
    check("remove first dollar");
    remove(text().indexOf("$$", lineAt(18)), 2);
    check("remove second dollar");

    // Type a statement inside the function body, one keystroke at a time.
    long at = text().indexOf("  RETURN 1;");
    // Iterating a QByteArray yields its bytes without a terminating NUL. Each byte is one insert,
    // and the check after it verifies the resumed state after every keystroke.
    for (const char c : QByteArray("  x := (1 + 2);\n  IF x THEN\n")) {
        insert(at++, QByteArray(1, c));
        check("typing in body");
    }
    for (const char c : QByteArray("  END IF;\n")) {
        insert(at++, QByteArray(1, c));
        check("typing END IF");
    }
    // Close the body early, then take it back.
    const long bodyEnd = text().indexOf("  RETURN 1;");
    insert(bodyEnd, "$$;\n");
    check("early body end");
    remove(bodyEnd, 4);
    check("body end removed");

    // Nest a comment inside an open one: only the depth in the line state changes.
    insert(lineAt(36) + 3, "/*");
    check("nested comment");
    remove(lineAt(36) + 3, 2);
    check("nested comment removed");
    // Without AS the next line's $$ opens a plain string, not a body.
    const long as = text().indexOf(" AS\n$$");
    remove(as, 3);
    check("AS removed");
    insert(as, " AS");
    check("AS restored");

    // Join two lines, then split them again.
    const long newline = probe::lineEnd(editor, 3);
    remove(newline, 1);
    check("join lines");
    insert(newline, "\n");
    check("split lines");

    // An unterminated string opened and closed again.
    insert(lineAt(20), "'");
    // A lone quote opens a string that runs on past its line until it is removed again.
    check("open string");
    remove(lineAt(20), 1);
    check("close string");
}

void TestSqlLexer::unchangedEndStateStopsAfterTheLine()
{
    const QByteArray text = "select 1;\nselect 2;\nselect 3;\n";
    const auto editor = makeEditor(text);
    // Mark line 2 so that restyling it would show.
    editor->SendScintilla(Sci::SCI_STARTSTYLING, static_cast<unsigned long>(probe::lineStart(*editor, 2)));
    // Nine bytes is the length of "select 3;".
    editor->SendScintilla(Sci::SCI_SETSTYLING, 9UL, long(SqlLexer::Unknown));
    const int levelAfter = 0x400 | 0x17; // a level no pass would set
    editor->SendScintilla(Sci::SCI_SETFOLDLEVEL, 3UL, long(levelAfter));

    editor->SendScintilla(Sci::SCI_INSERTTEXT, 7UL, "4");
    probe::colourise(*editor, probe::lineStart(*editor, 0), probe::lineEnd(*editor, 0));
    const QByteArray styles = probe::styles(*editor);
    QCOMPARE(int(styles[7]), int(SqlLexer::Number));
    QCOMPARE(int(styles[probe::lineStart(*editor, 2)]), int(SqlLexer::Unknown));
    QCOMPARE(int(editor->SendScintilla(Sci::SCI_GETFOLDLEVEL, 3UL)), levelAfter);

    // Restyling line 1 when its end state is the stored one leaves line 2 alone too.
    editor->SendScintilla(Sci::SCI_INSERTTEXT, static_cast<unsigned long>(probe::lineStart(*editor, 1) + 7), "5");
    probe::colourise(*editor, probe::lineStart(*editor, 1), probe::lineEnd(*editor, 1));
    QCOMPARE(int(probe::styles(*editor)[probe::lineStart(*editor, 2)]), int(SqlLexer::Unknown));
}

void TestSqlLexer::changedEndStateRestylesOnward()
{
    const QByteArray text = "select 1;\nselect 2;\nselect 3;\nselect 4;\n";
    const auto editor = makeEditor(text);
    editor->SendScintilla(Sci::SCI_INSERTTEXT, 0UL, "/* ");
    probe::colourise(*editor, 0, probe::lineEnd(*editor, 0));
    // The comment runs to the end; every later line follows.
    const QByteArray styles = probe::styles(*editor);
    for (int line = 1; line < 4; ++line)
        QCOMPARE(int(styles[probe::lineStart(*editor, line)]), int(SqlLexer::Comment));
    QCOMPARE(probe::levels(*editor), (QList<int>{B | H, B + 1, B + 1, B + 1, B + 1}));

    // Closing it on line 2 restyles up to there and stops once states agree again.
    editor->SendScintilla(Sci::SCI_INSERTTEXT, static_cast<unsigned long>(probe::lineStart(*editor, 2)), "*/");
    probe::colourise(*editor, probe::lineStart(*editor, 2), probe::lineEnd(*editor, 2));
    const QByteArray after = probe::styles(*editor);
    QCOMPARE(int(after[probe::lineStart(*editor, 3)]), int(SqlLexer::Keyword));
    QCOMPARE(probe::levels(*editor), (QList<int>{B | H, B + 1, B + 1, B, B}));
}

void TestSqlLexer::deepCommentResumesAsStored()
{
    // 20 levels are stored as 15: a full pass and one that resumes at line 1 agree.
    const QByteArray text = "select " + QByteArray("/*").repeated(20) + "\n" + QByteArray("*/ ").repeated(16)
        + "x\nselect 1;";
    const auto editor = makeEditor(text);
    const QByteArray full = probe::styles(*editor);
    const QList<int> fullStates = probe::lineStates(*editor);
    QCOMPARE(SqlLexer::decode(fullStates[0]).commentDepth, 15);
    QCOMPARE(fullStates[1], 0);
    QCOMPARE(int(full[text.indexOf("x")]), int(SqlLexer::Identifier));

    editor->SendScintilla(Sci::SCI_STARTSTYLING, static_cast<unsigned long>(probe::lineStart(*editor, 1)));
    editor->SendScintilla(Sci::SCI_SETSTYLING, static_cast<unsigned long>(text.size() - probe::lineStart(*editor, 1)),
                          long(SqlLexer::Unknown));
    probe::colourise(*editor, probe::lineStart(*editor, 1));
    QCOMPARE(probe::styles(*editor), full);
    QCOMPARE(probe::lineStates(*editor), fullStates);
}

// Descriptions exist for styles 0 to 16, and any other number gives an empty string. With the flag
// set, styles 0, 5, 12 and the out-of-range 17 and -3 fall back to the application palette's text
// colour.
void TestSqlLexer::descriptionsAndColours()
{
    SqlLexer lexer;
    QCOMPARE(QByteArray(lexer.language()), QByteArray("PostgreSQL"));
    QCOMPARE(lexer.description(0), QStringLiteral("Default"));
    QCOMPARE(lexer.description(14), QStringLiteral("psql variable"));
    QCOMPARE(lexer.description(16), QStringLiteral("Unknown"));
    QVERIFY(lexer.description(17).isEmpty());
    QVERIFY(lexer.description(-1).isEmpty());
    QCOMPARE(SqlLexer::color(2, false), QColor(0x00, 0x33, 0xb3));
    QCOMPARE(SqlLexer::color(2, true), QColor(0x79, 0xb8, 0xff));
    QCOMPARE(SqlLexer::color(16, true), QColor(0xff, 0x6b, 0x6b));
    const QColor text = QApplication::palette().color(QPalette::Text);
    for (int style : {0, 5, 12, 17, -3})
        QCOMPARE(SqlLexer::color(style, true), text);
    // Style 1's default font is italic and style 2's is not. Style 0's font family is the system
    // fixed font.
    QVERIFY(lexer.defaultFont(1).italic());
    QVERIFY(!lexer.defaultFont(2).italic());
    // The system's fixed font is the one used; whether the installed face reports itself
    // as fixed pitch is the font's business, not ours.
    QCOMPARE(lexer.defaultFont(0).family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

// Supplies the application object that the editor widgets and QApplication::palette() need. The
// .moc include is required because the Q_OBJECT test class is declared in this .cpp file.
QTEST_MAIN(TestSqlLexer)
#include "tst_sqllexer.moc"
