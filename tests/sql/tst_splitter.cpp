/*
 * Tests the script splitter. splitStatements cuts a script into spans of SQL, backslash commands
 * and COPY data, each with a start, a length and a terminated flag. statementAt tells which span a
 * cursor position belongs to, splitChains cuts SQL spans further at \;, and textOrder lists span
 * indexes in text order. Most cases compare the describe string of the spans, so each row shows
 * the whole result at once. The random test checks the rules that must hold for any input.
 */
#include "SqlTestUtil.h"

#include "sql/Splitter.h"

#include <QtTest>

using namespace tellmora::sql;
using namespace tellmora::sql::test;

class SplitterTest : public QObject
{
    Q_OBJECT

private slots:
    void spans_data();
    void spans();
    void statementAtPosition_data();
    void statementAtPosition();
    void chainParts_data();
    void chainParts();
    void randomBytes();
    void backslashEscapes_data();
    void backslashEscapes();
};

void SplitterTest::spans_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("two statements") << QByteArray("select 1; select 2;") << "S+[select 1] S+[select 2]";
    QTest::newRow("trailing unterminated") << QByteArray("select 1; select 2; select 3")
                                           << "S+[select 1] S+[select 2] S-[select 3]";
    // None of these semicolons split: quotes, dollar quotes with or without a tag, an E string
    // whose \' is escaped, parentheses, a line comment and nested block comments. Only the ; after
    // from t ends the statement.
    QTest::newRow("semicolons that do not split")
        << QByteArray("select ';', \";\", $$ ; $$, $f$ ; $f$, E'\\';', (select 1; select 2) -- ;\n"
                      "/* ; /* ; */ ; */ from t;")
        << "S+[select ';', \";\", $$ ; $$, $f$ ; $f$, E'\\';', (select 1; select 2) -- ;\\n/* ; /* ; */ ; */ from t]";
    // Comments and blanks around a statement are left out of its span, while those inside it stay.
    // Empty statements give no span.
    QTest::newRow("comments outside")
        << QByteArray("-- lead\n/* c */ select /* in */ 1 /* after */ ; -- tail")
        << "S+[select /* in */ 1]";
    QTest::newRow("only comments and semicolons") << QByteArray(" ;; -- x\n/* y */ ;") << "";
    // Inside BEGIN ATOMIC a ; does not split, and the END of a CASE does not close the block; a
    // plain BEGIN is an ordinary statement.
    QTest::newRow("begin atomic")
        << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
                      "SELECT CASE WHEN true THEN 1 END; END; select 2;")
        << "S+[CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
           "SELECT CASE WHEN true THEN 1 END; END] S+[select 2]";
    QTest::newRow("plain begin") << QByteArray("begin; select 1; end;") << "S+[begin] S+[select 1] S+[end]";
    // The data span starts after the COPY line's end and keeps the final newline of the last row,
    // but not the \. line. CRLF endings are kept as they are.
    QTest::newRow("copy lf") << QByteArray("COPY t FROM STDIN;\n1\n2\n\\.\nselect 1;")
                             << "S+[COPY t FROM STDIN] D+[1\\n2\\n] S+[select 1]";
    QTest::newRow("copy crlf") << QByteArray("copy t from stdin;\r\n1\r\n2\r\n\\.\r\nselect 1;")
                               << "S+[copy t from stdin] D+[1\\r\\n2\\r\\n] S+[select 1]";
    // What follows the COPY on its line runs after the data, as in psql.
    QTest::newRow("copy rest of line") << QByteArray("copy t (a) from stdin with (format csv); x\na;b\n\\.")
                                       << "S+[copy t (a) from stdin with (format csv)] D+[a;b\\n] S-[x]";
    // So the span list is not in text order here, and each COPY on one line takes the next data
    // block in turn.
    QTest::newRow("copy rest of line in order")
        << QByteArray("COPY t FROM STDIN; DROP TABLE x; select 42\n1\n2\n\\.\nselect 3;")
        << "S+[COPY t FROM STDIN] D+[1\\n2\\n] S+[DROP TABLE x] S-[select 42] S+[select 3]";
    QTest::newRow("two copies on one line")
        << QByteArray("copy a from stdin; copy b from stdin; select 7;\n1\n\\.\n2\n3\n\\.\nselect 1;")
        << "S+[copy a from stdin] D+[1\\n] S+[copy b from stdin] D+[2\\n3\\n] S+[select 7] S+[select 1]";
    // With no data a COPY still gets a data span, empty and unterminated. A line such as \.x, with
    // more after the \., does not end the data.
    QTest::newRow("copy rest of line at the end") << QByteArray("COPY t FROM STDIN; select 1")
                                                  << "S+[COPY t FROM STDIN] D-[] S-[select 1]";
    QTest::newRow("copy rest of line without terminator")
        << QByteArray("COPY t FROM STDIN; select 1;\r\n1\r\n") << "S+[COPY t FROM STDIN] D-[1\\r\\n] S+[select 1]";
    QTest::newRow("rest of line after g") << QByteArray("copy t from stdin \\g \\echo after\n5\n\\.\nx")
                                          << "S+[copy t from stdin] M+[\\g] D+[5\\n] M+[\\echo after] S-[x]";
    QTest::newRow("copy at end") << QByteArray("COPY t FROM STDIN;") << "S+[COPY t FROM STDIN] D-[]";
    QTest::newRow("copy without terminator") << QByteArray("COPY t FROM STDIN;\n1\n\\.x\n")
                                             << "S+[COPY t FROM STDIN] D-[1\\n\\.x\\n]";
    // An empty block followed by its \. line is terminated.
    QTest::newRow("empty data") << QByteArray("COPY t FROM STDIN;\n\\.\n") << "S+[COPY t FROM STDIN] D+[]";
    // Only COPY ... FROM STDIN at the start of a statement reads data; TO STDOUT, a file source,
    // or these words later in a statement do not.
    QTest::newRow("copy to stdout") << QByteArray("COPY t TO STDOUT;\n1\n") << "S+[COPY t TO STDOUT] S-[1]";
    QTest::newRow("copy from file") << QByteArray("COPY t FROM 'file';\n1") << "S+[COPY t FROM 'file'] S-[1]";
    QTest::newRow("not a copy") << QByteArray("select copy from stdin;\n1") << "S+[select copy from stdin] S-[1]";
    // \g and \gx end the statement before them even without a ;, and take the rest of their line
    // as arguments. Other commands leave that statement unterminated.
    QTest::newRow("g ends statement") << QByteArray("select 1 \\g") << "S+[select 1] M+[\\g]";
    QTest::newRow("gx with argument") << QByteArray("select 1 \\gx out.txt\nselect 2;")
                                      << "S+[select 1] M+[\\gx out.txt] S+[select 2]";
    QTest::newRow("other command") << QByteArray("select 1\n\\d") << "S-[select 1] M+[\\d]";
    // A double backslash ends a command's arguments so SQL can follow on the same line, and a new
    // backslash starts the next command.
    QTest::newRow("set then sql") << QByteArray("\\set x 'a b' \\\\ select :x;") << "M+[\\set x 'a b'] S+[select :x]";
    QTest::newRow("two echoes") << QByteArray("\\echo one \\echo two") << "M+[\\echo one] M+[\\echo two]";
    // Quoted arguments keep their quotes and escapes, and trailing blanks are trimmed. An unclosed
    // quote stops at the line end and keeps its inner blanks.
    QTest::newRow("quoted arguments") << QByteArray("\\echo 'a\\'b' \"c\"\"d\" `e`  \nx")
                                      << "M+[\\echo 'a\\'b' \"c\"\"d\" `e`] S-[x]";
    QTest::newRow("unclosed quote") << QByteArray("\\echo 'abc  \nx") << "M+[\\echo 'abc  ] S-[x]";
    // \! takes the rest of its line, less the trailing blanks.
    QTest::newRow("whole line") << QByteArray("\\! ls -la   \nselect 1;") << "M+[\\! ls -la] S+[select 1]";
    QTest::newRow("whole line at end") << QByteArray("\\?") << "M+[\\?]";
    // \copy reads data only when the source is the bare word stdin, not the quoted 'stdin'. A COPY
    // sent by \g reads its data after the \g line.
    QTest::newRow("backslash copy") << QByteArray("\\copy t from stdin\n1\n\\.\n") << "M+[\\copy t from stdin] D+[1\\n]";
    QTest::newRow("backslash copy quoted") << QByteArray("\\copy t from 'stdin'\n1") << "M+[\\copy t from 'stdin'] S-[1]";
    QTest::newRow("g sends copy") << QByteArray("copy t from stdin \\g\n1\n\\.\nx;")
                                  << "S+[copy t from stdin] M+[\\g] D+[1\\n] S+[x]";
    // A \; does not end the statement at this level; splitChains cuts it later.
    QTest::newRow("backslash semicolon") << QByteArray("select 1 \\; select 2;") << "S+[select 1 \\; select 2]";
    // psql sends a "\;" chain as one query; the data of a COPY anywhere in it
    // are the lines after the chain.
    QTest::newRow("copy second in a chain") << QByteArray("select 1 \\; COPY t FROM STDIN;\n1\n\\.\nselect 2;")
                                            << "S+[select 1 \\; COPY t FROM STDIN] D+[1\\n] S+[select 2]";
    QTest::newRow("copy first in a chain") << QByteArray("copy t from stdin \\; select 1;\n1\n\\.\n")
                                           << "S+[copy t from stdin \\; select 1] D+[1\\n]";
    QTest::newRow("copy word later in a part") << QByteArray("select 1 \\; select copy from stdin;\n1")
                                               << "S+[select 1 \\; select copy from stdin] S-[1]";
    QTest::newRow("chain inside parentheses") << QByteArray("select (1 \\; copy t from stdin);\n1")
                                              << "S+[select (1 \\; copy t from stdin)] S-[1]";
    // A double-quoted name that is never closed is one being typed: it ends
    // with its word instead of taking in every statement after it.
    QTest::newRow("unclosed quoted name") << QByteArray("select \"C from t;\nselect 2;")
                                          << "S+[select \"C from t] S+[select 2]";
    // With nothing after the quote the name is empty and ends at once, so the ; then splits.
    QTest::newRow("unclosed quoted name at the end") << QByteArray("select 1;\nselect \"C") << "S+[select 1] S-[select \"C]";
    QTest::newRow("unclosed quoted name alone") << QByteArray("select \";select 2") << "S+[select \"] S-[select 2]";
    QTest::newRow("quoted name over lines") << QByteArray("select \"a\nb;\" from t; select 2;")
                                            << "S+[select \"a\\nb;\" from t] S+[select 2]";
    // A doubled quote inside an unclosed name does not close it, and the name still ends with its
    // word.
    QTest::newRow("unclosed doubled quote") << QByteArray("select \"a\"\"b;\nselect 2;")
                                            << "S+[select \"a\"\"b] S+[select 2]";
    // A backslash followed by a blank is a command with an empty name that takes the rest of the
    // line.
    QTest::newRow("empty command") << QByteArray("x \\ y") << "S-[x] M+[\\ y]";
    // An unclosed dollar quote runs to the end and leaves the statement unterminated.
    QTest::newRow("unclosed dollar") << QByteArray("select $a$ ; x") << "S-[select $a$ ; x]";
}

void SplitterTest::spans()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QCOMPARE(describe(text, splitStatements(text)), expected);
}

void SplitterTest::statementAtPosition_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("expected");

    // -1 means the position belongs to no statement, as in a text that holds only a comment.
    QTest::newRow("no spans") << QByteArray("  -- x\n") << 3 << -1;
    QTest::newRow("before first byte") << QByteArray("select 1;") << 0 << 0;
    // After a statement ends, the rest of its line, up to and including the newline at 12, still
    // belongs to it; the next line starts the next statement.
    QTest::newRow("after semicolon") << QByteArray("select 1;   \nselect 2;") << 9 << 0;
    QTest::newRow("later on the line") << QByteArray("select 1;   \nselect 2;") << 12 << 0;
    QTest::newRow("next line start") << QByteArray("select 1;   \nselect 2;") << 13 << 1;
    // A blank line between statements belongs to none, while leading blanks on a line belong to
    // the statement that starts there.
    QTest::newRow("empty line between") << QByteArray("select 1;\n\nselect 2;") << 10 << -1;
    QTest::newRow("same line before") << QByteArray("select 1;\n   select 2;") << 11 << 1;
    // A ; on its own line, even after a comment, belongs to the statement it ends.
    QTest::newRow("semicolon on its own line") << QByteArray("select 1\n;\nselect 2;") << 10 << 0;
    QTest::newRow("semicolon inside comment after") << QByteArray("select 1 -- ;\n;\n") << 14 << 0;
    // Positions in COPY data and on its \. line resolve to the COPY statement at index 0, never to
    // the data span.
    QTest::newRow("inside copy data") << QByteArray("COPY t FROM STDIN;\n1\n2\n\\.\n") << 21 << 0;
    QTest::newRow("on copy terminator") << QByteArray("COPY t FROM STDIN;\n1\n\\.\n") << 22 << 0;
    QTest::newRow("meta command") << QByteArray("select 1;\n\\d t\n") << 12 << 1;
    // A position past the end still resolves to the statement before it.
    QTest::newRow("past the end") << QByteArray("select 1;  ") << 40 << 0;
    // A statement sent by \g owns the command and the rest of its line.
    QTest::newRow("on g") << QByteArray("select 1 \\g\nselect 2;") << 10 << 0;
    QTest::newRow("after g") << QByteArray("select 1 \\g  \nselect 2;") << 13 << 0;
    // The spans here are S, M, S, so the line after \g, starting at 12, is index 2, and a blank
    // line there belongs to none.
    QTest::newRow("line after g") << QByteArray("select 1 \\g\nselect 2;") << 12 << 2;
    QTest::newRow("blank line after g") << QByteArray("select 1 \\g\n\nselect 2;") << 12 << -1;
    QTest::newRow("data after g") << QByteArray("copy t from stdin \\g\n1\n\\.\n") << 21 << 0;
    // After a ; the \g sends nothing from before it, so position 11 lands on the command's own
    // span.
    QTest::newRow("g after semicolon stays alone") << QByteArray("select 1; \\g") << 11 << 1;
    QTest::newRow("backslash copy data") << QByteArray("\\copy t from stdin\n1\n\\.\n") << 19 << 0;
    QTest::newRow("on g sending copy") << QByteArray("copy t from stdin \\g\n1\n\\.\n") << 19 << 0;
    // The ';' after "\\" ended the statement: the command on the next line is its own.
    QTest::newRow("command after double backslash") << QByteArray("select 1 \\\\;\n\\d t") << 15 << 1;
    QTest::newRow("line end after double backslash") << QByteArray("select 1 \\\\;  \n\\d t") << 13 << 0;
    // The \g at 15, on the line after a comment, still belongs to select 1.
    QTest::newRow("g after a comment") << QByteArray("select 1 -- c\n\\g\nselect 2;") << 15 << 0;
    // The spans are COPY 0, data 1, DROP TABLE 2 and select 1 3. The DROP at 22 and its line end
    // at 32 give 2, the data row at 33 gives 0, and the select at 39 gives 3.
    const QByteArray restOfLine = "COPY t FROM STDIN; DROP TABLE x;\n1\n\\.\nselect 1;";
    QTest::newRow("copy before the rest of its line") << restOfLine << 3 << 0;
    QTest::newRow("rest of the copy's line") << restOfLine << 22 << 2;
    QTest::newRow("end of the copy's line") << restOfLine << 32 << 2;
    QTest::newRow("data before the rest of the line") << restOfLine << 33 << 0;
    QTest::newRow("after data and rest of line") << restOfLine << 39 << 3;
}

void SplitterTest::statementAtPosition()
{
    QFETCH(QByteArray, text);
    QFETCH(int, position);
    QFETCH(int, expected);
    QCOMPARE(statementAt(text, splitStatements(text), position), expected);
}

void SplitterTest::chainParts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    // Parts before a \; are terminated, and the last part takes its statement's flag, so an open
    // statement gives an open last part.
    QTest::newRow("no chain") << QByteArray("select 1; select 2") << "S+[select 1] S-[select 2]";
    QTest::newRow("two parts") << QByteArray("select 1 \\; select 2;") << "S+[select 1] S+[select 2]";
    QTest::newRow("last part open") << QByteArray("select 1 \\;select * from on") << "S+[select 1] S-[select * from on]";
    QTest::newRow("three parts and a command")
        << QByteArray("a\\;b \\; c \\g\n\\echo x") << "S+[a] S+[b] S+[c] M+[\\g] M+[\\echo x]";
    // Empty parts give no span. A \; inside strings, dollar quotes, parentheses or BEGIN ATOMIC
    // does not cut, and data spans pass through unchanged after their chain's parts.
    QTest::newRow("empty parts") << QByteArray("\\; \\; select 1 \\; ;") << "S+[select 1]";
    QTest::newRow("not in strings or parentheses")
        << QByteArray("select '\\;', $$\\;$$, (1 \\; 2) \\; select 3")
        << "S+[select '\\;', $$\\;$$, (1 \\; 2)] S-[select 3]";
    QTest::newRow("not in begin atomic")
        << QByteArray("create function f() returns int begin atomic select 1 \\; end \\; select 2;")
        << "S+[create function f() returns int begin atomic select 1 \\; end] S+[select 2]";
    QTest::newRow("copy data kept") << QByteArray("select 1 \\; copy t from stdin;\n1\n\\.\n")
                                    << "S+[select 1] S+[copy t from stdin] D+[1\\n]";
}

void SplitterTest::chainParts()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QCOMPARE(describe(text, splitChains(text, splitStatements(text))), expected);
}

void SplitterTest::randomBytes()
{
    // A fixed seed makes any failure repeat, and each failure message shows the script with
    // visible escapes.
    QRandomGenerator rng(7031);
    for (int round = 0; round < 3000; ++round) {
        const QByteArray text = randomScript(rng, 1 + int(rng.bounded(300)));
        const auto spans = splitStatements(text);
        for (size_t i = 0; i < spans.size(); ++i) {
            const StatementSpan &s = spans[i];
            // Out of text order only where the rest of a COPY's line follows its data.
            const bool ordered = i == 0 || s.start >= spans[i - 1].start + spans[i - 1].length
                || spans[i - 1].kind == StatementSpan::Kind::CopyData;
            if (!ordered || s.length < 0 || s.start + s.length > text.size()
                || (s.kind != StatementSpan::Kind::CopyData && s.length == 0)
                || (s.kind == StatementSpan::Kind::CopyData && i == 0))
                QFAIL(qPrintable(QStringLiteral("bad span %1 in: %2").arg(i).arg(visible(text))));
        }
        qint64 previousEnd = 0;
        // In textOrder's order no two spans overlap, data included.
        for (const size_t i : textOrder(spans)) {
            if (spans[i].start < previousEnd)
                QFAIL(qPrintable(QStringLiteral("overlapping span %1 in: %2").arg(i).arg(visible(text))));
            previousEnd = spans[i].start + spans[i].length;
        }
        // At every seventh position the index is -1 or valid, and together with the first check no
        // position resolves to a data span.
        for (qint64 pos = 0; pos <= text.size(); pos += 7) {
            const int at = statementAt(text, spans, pos);
            QVERIFY(at >= -1 && at < int(spans.size()));
            QVERIFY(at < 0 || spans[size_t(at)].kind != StatementSpan::Kind::CopyData || at == 0);
        }
        // The parts of a chain lie inside their statement, in order; nothing else changes.
        const auto parts = splitChains(text, spans);
        // k walks the parts in step with the spans: for each Sql span, the parts lying inside it
        // are taken in order, and each must be at least one byte.
        size_t k = 0;
        for (const StatementSpan &s : spans) {
            qint64 at = s.start;
            const size_t first = k;
            while (k < parts.size() && s.kind == StatementSpan::Kind::Sql && parts[k].kind == StatementSpan::Kind::Sql
                   && parts[k].start >= at && parts[k].start + parts[k].length <= s.start + s.length) {
                if (parts[k].length < 1)
                    QFAIL(qPrintable(QStringLiteral("empty part in: %1").arg(visible(text))));
                at = parts[k].start + parts[k].length;
                ++k;
            }
            // Non-Sql spans must come through unchanged at the same place. A Sql span with no
            // parts is allowed only if it contains \;, as when every part is empty.
            if (s.kind != StatementSpan::Kind::Sql) {
                if (k >= parts.size() || !(parts[k] == s))
                    QFAIL(qPrintable(QStringLiteral("span changed in: %1").arg(visible(text))));
                ++k;
            } else if (k == first && s.length > 0 && !QByteArrayView(text).sliced(s.start, s.length).contains("\\;")) {
                QFAIL(qPrintable(QStringLiteral("statement lost in: %1").arg(visible(text))));
            }
        }
        // Every part must have been matched, so none lies outside its statement.
        if (k != parts.size())
            QFAIL(qPrintable(QStringLiteral("parts out of place in: %1").arg(visible(text))));
    }
}

// With standard_conforming_strings off a backslash in '...' and N'...'
// escapes the next byte, as psql reads it; B'...', X'...' and U&'...' take no
// escapes under either setting.
void SplitterTest::backslashEscapes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("standard");
    QTest::addColumn<QString>("escapes");

    // In the standard reading 'x\' closes early, so the later quotes pair differently and the
    // whole text becomes one unclosed span. With escapes the \' stays inside the string and the
    // semicolons split.
    QTest::newRow("escaped quote")
        << QByteArray("select 'x\\' '; delete from side; select ' a '")
        << "S-[select 'x\\' '; delete from side; select ' a ']"
        << "S+[select 'x\\' '] S+[delete from side] S-[select ' a ']";
    QTest::newRow("next line") << QByteArray("select 'O\\'Brien' as name;\ndelete from side;")
                               << "S-[select 'O\\'Brien' as name;\\ndelete from side;]"
                               << "S+[select 'O\\'Brien' as name] S+[delete from side]";
    // A doubled backslash closes the string the same way in both modes.
    QTest::newRow("escaped backslash") << QByteArray("select 'a\\\\'; select 2")
                                       << "S+[select 'a\\\\'] S-[select 2]" << "S+[select 'a\\\\'] S-[select 2]";
    // Here the standard reading ends n'a\' at its second quote, leaving b' to open a string that
    // runs to the end; e'...' keeps \' escaped in both modes.
    QTest::newRow("national") << QByteArray("select n'a\\'; b'; select 2") << "S+[select n'a\\'] S-[b'; select 2]"
                              << "S+[select n'a\\'; b'] S-[select 2]";
    QTest::newRow("bit and hex") << QByteArray("select b'1\\'; select x'f\\'; select 2")
                                 << "S+[select b'1\\'] S+[select x'f\\'] S-[select 2]"
                                 << "S+[select b'1\\'] S+[select x'f\\'] S-[select 2]";
    QTest::newRow("unicode") << QByteArray("select u&'a\\'; select 2") << "S+[select u&'a\\'] S-[select 2]"
                             << "S+[select u&'a\\'] S-[select 2]";
    QTest::newRow("escape string") << QByteArray("select e'a\\'; b'; select 2") << "S+[select e'a\\'; b'] S-[select 2]"
                                   << "S+[select e'a\\'; b'] S-[select 2]";
    // The mode also decides whether a \; lies inside a string when chains are cut.
    QTest::newRow("chained") << QByteArray("select 'a\\' \\; b' \\; select 2")
                             << "S+[select 'a\\'] S-[b' \\; select 2]" << "S+[select 'a\\' \\; b'] S-[select 2]";
}

void SplitterTest::backslashEscapes()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, standard);
    QFETCH(QString, escapes);
    // With no mode given the results must match the standard column. In the escaping run the same
    // mode goes to both calls, so chains are cut by the same reading of strings.
    QCOMPARE(describe(text, splitChains(text, splitStatements(text))), standard);
    const PlainStrings escaping = PlainStrings::BackslashEscapes;
    QCOMPARE(describe(text, splitChains(text, splitStatements(text, escaping), escaping)), escapes);
}

QTEST_APPLESS_MAIN(SplitterTest)
#include "tst_splitter.moc"
