/*
 * Tests SqlEditor's byte-based text handling: where a statement begins and ends around a position,
 * when completion is allowed near COPY data, how a selection or the caret is cut into pieces to
 * run, how errors and the current statement are marked with Scintilla indicators 9 and 8, how the
 * caret maps to byte offsets, how wide the line-number margin is, and how colours follow the
 * application palette. Static helpers are fed tables of byte offsets; everything else goes through
 * the Editor subclass, which loads raw UTF-8 bytes and reads state back with Scintilla messages.
 */
#include "Wait.h"
#include "editor/SqlEditor.h"
#include "editor/SqlLexer.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QtTest>

using namespace tellmora;
using Sci = QsciScintillaBase;

namespace {

// Opens the protected parts of the editor to the tests.
class Editor : public SqlEditor
{
public:
    using SqlEditor::errors;
    using SqlEditor::revision;
    using SqlEditor::updateStatementMark;

    // SCI_SETTEXT takes the bytes as they are, so every offset in the tables below is a byte
    // offset into exactly this text, with no QString conversion in between.
    void setBytes(const QByteArray &text) { SendScintilla(SCI_SETTEXT, text.constData()); }
    // The caller picks the style message; colour messages return Scintilla's packed BGR value,
    // which fromBgr unpacks.
    long style(int style, unsigned int message) const { return SendScintilla(message, static_cast<unsigned long>(style)); }
    bool indicatorAt(int indicator, qint64 position) const
    {
        // Scintilla reports the indicator's value at one byte; any non-zero value counts as
        // covered.
        return SendScintilla(SCI_INDICATORVALUEAT, static_cast<unsigned long>(indicator), long(position)) != 0;
    }
    // [start, end) ranges covered by an indicator.
    QList<QPair<qint64, qint64>> indicatorRanges(int indicator) const
    {
        QList<QPair<qint64, qint64>> ranges;
        const qint64 length = SendScintilla(SCI_GETLENGTH);
        qint64 start = -1;
        // The loop runs one step past the last byte and treats that step as uncovered, so a range
        // reaching the document's end is still closed: with 5 bytes and bytes 2 to 4 covered, the
        // step at 5 appends {2, 5}.
        for (qint64 i = 0; i <= length; ++i) {
            const bool on = i < length && indicatorAt(indicator, i);
            if (on && start < 0)
                start = i;
            if (!on && start >= 0) {
                ranges.append({start, i});
                start = -1;
            }
        }
        return ranges;
    }
    // Margin 0 is the one these tests treat as the line-number margin; its width is in pixels.
    int marginWidth() const { return int(SendScintilla(SCI_GETMARGINWIDTHN, 0UL)); }
    QByteArray styleFont(int style) const
    {
        // The zeroed buffer makes the font name read back end at a NUL, and QByteArray takes the
        // bytes up to it.
        char buffer[256] = {};
        SendScintilla(SCI_STYLEGETFONT, static_cast<unsigned long>(style), static_cast<void *>(buffer));
        return QByteArray(buffer);
    }
};

// Scintilla packs a colour as 0xBBGGRR, red in the low byte: 0x2040ff unpacks to QColor(255, 64,
// 32).
QColor fromBgr(long value)
{
    return QColor(int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff));
}

// Its Base, at lightness 30, lies far below the 128 the test asks of the light palette; the dark
// checks compare against its Base and Text.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 45));
    palette.setColor(QPalette::WindowText, QColor(220, 220, 220));
    palette.setColor(QPalette::Base, QColor(30, 30, 30));
    palette.setColor(QPalette::Text, QColor(221, 221, 221));
    palette.setColor(QPalette::Button, QColor(45, 45, 45));
    palette.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    return palette;
}

// Makes count - 1 lines that each end in a newline, so Scintilla counts count lines, the last one
// empty: lines(3) gives two lines of text and a third empty one.
QByteArray lines(int count)
{
    QByteArray text;
    for (int i = 1; i < count; ++i)
        text += "select 1;\n";
    return text;
}

using Pieces = std::vector<SqlEditor::Piece>;

// Pieces are compared as strings so a failing QCOMPARE prints both lists readably; "-" stands for
// a piece with no COPY data.
QString describe(const Pieces &pieces)
{
    QStringList parts;
    for (const SqlEditor::Piece &piece : pieces) {
        parts << QStringLiteral("{%1 @%2 meta=%3 copy=%4}")
                     .arg(QString::fromUtf8(piece.sql))
                     .arg(piece.offset)
                     .arg(piece.metaCommand)
                     .arg(piece.copyData ? QString::fromUtf8(*piece.copyData) : QStringLiteral("-"));
    }
    return parts.join(QLatin1Char(' '));
}

// The braces follow Piece's field order, sql, copy data, offset, meta flag, which differs from
// this function's argument order.
SqlEditor::Piece piece(const QByteArray &sql, qint64 offset, bool meta = false,
                       std::optional<QByteArray> copyData = std::nullopt)
{
    return SqlEditor::Piece{sql, copyData, offset, meta};
}

} // namespace

// Each _data function fills a table whose rows the test of the same name runs one by one.
class TestSqlEditor : public QObject
{
    Q_OBJECT

private slots:
    void statementBounds_data();
    void statementBounds();
    void completionBounds_data();
    void completionBounds();
    void piecesOfSelection_data();
    void piecesOfSelection();
    void piecesAtCaret_data();
    void piecesAtCaret();
    void markError_data();
    void markError();
    void keystrokeClearsErrors();
    void statementMark();
    void cursorByBytes();
    void marginWidth();
    void paletteSwitch();
};

void TestSqlEditor::statementBounds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");

    const QByteArray two = "select 1; select 2";
    // In "select 1; select 2" the ';' is byte 8. A statement with more text after it is expected
    // to end at ';' + 2, here 10, and the next to start at ';' + 1, here 9, while the last runs to
    // the end, 18; byte 9 falls in both.
    QTest::newRow("space after first ;") << two << qint64(12) << qint64(9) << qint64(18);
    QTest::newRow("inside first") << two << qint64(3) << qint64(0) << qint64(10);
    QTest::newRow("just before ;") << two << qint64(8) << qint64(0) << qint64(10);
    // A caret on byte 9, right after the ';', gets only the one-byte range [9, 10).
    QTest::newRow("just after ;") << two << qint64(9) << qint64(9) << qint64(10);
    QTest::newRow("end of text") << two << qint64(18) << qint64(9) << qint64(18);
    const QByteArray three = "select 1;\n\nselect 2;\nselect 3;";
    // In the three-statement text the newlines at 9 and 10 lie between the first two; caret 10
    // gets [9, 11), and caret 14 in "select 2;", whose ';' is byte 19, gets [9, 21).
    QTest::newRow("blank line between") << three << qint64(10) << qint64(9) << qint64(11);
    QTest::newRow("middle statement") << three << qint64(14) << qint64(9) << qint64(21);
    // Empty text yields the empty range [0, 0).
    QTest::newRow("empty text") << QByteArray() << qint64(0) << qint64(0) << qint64(0);
    // The ';' inside the comment is skipped: the real one is byte 17, so caret 17 gets [0, 19) and
    // caret 19, on the "x", gets [18, 20).
    QTest::newRow("comment before ;") << QByteArray("select 1 /* ; */ ; x") << qint64(17) << qint64(0)
                                      << qint64(19);
    QTest::newRow("after comment and ;") << QByteArray("select 1 /* ; */ ; x") << qint64(19) << qint64(18)
                                         << qint64(20);
    // \g ends the statement: the range is not carried to the next statement's ';'.
    const QByteArray gset = "select 1 \\g\nselect 2;";
    // Here "\g" ends at byte 10, so the second statement starts at the newline, 11, and runs to
    // the end, 21.
    QTest::newRow("after \\g") << gset << qint64(15) << qint64(11) << qint64(21);
    // A meta-command ends with its line: the newline at 7 starts the next range, which runs to the
    // end, 16.
    QTest::newRow("meta-command") << QByteArray("\\echo x\nselect 1") << qint64(9) << qint64(7) << qint64(16);
    // The ';' after "\\" ends the statement, although it is not the next byte.
    QTest::newRow("command after double backslash") << QByteArray("select 1 \\\\;\n\\d t") << qint64(15)
                                                    << qint64(12) << qint64(17);
    // Completion works on the part of a "\\;" chain that holds the caret.
    const QByteArray chain = "SELECT 1 \\; SELECT * FROM on";
    // The "\;" sits at bytes 9 and 10: the second part runs from 11 to the end, 28, and the first
    // part, like a caret on the "\;" itself at 10, ends at 12.
    QTest::newRow("second part of a chain") << chain << qint64(chain.size()) << qint64(11) << qint64(chain.size());
    QTest::newRow("first part of a chain") << chain << qint64(3) << qint64(0) << qint64(12);
    QTest::newRow("between the parts") << chain << qint64(10) << qint64(0) << qint64(12);
    // A quoted name being typed takes in its word, not the statements after it.
    const QByteArray typing = "select \"C from t;\nselect 2;";
    // The ';' at 16 still ends the statement although the quote opened at 7 is not closed, giving
    // [0, 18) for caret 9.
    QTest::newRow("unclosed quoted name") << typing << qint64(9) << qint64(0) << qint64(18);
}

void TestSqlEditor::statementBounds()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, position);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    const auto bounds = SqlEditor::statementBounds(text, position);
    QCOMPARE(bounds.first, start);
    QCOMPARE(bounds.second, end);
}

void TestSqlEditor::completionBounds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<bool>("completes");

    // The COPY line is bytes 0 to 17 with its newline at 18; the data line "sel" is 19 to 21, its
    // newline 22, and the "\." terminator starts at 23. Completion is refused from the start of
    // the data through the start of the terminator's line, and allowed again in the last "sel",
    // which ends at 29.
    const QByteArray copy = "COPY t FROM STDIN;\nsel\n\\.\nsel";
    QTest::newRow("on the copy statement") << copy << qint64(4) << true;
    QTest::newRow("end of the copy's line") << copy << qint64(18) << true;
    QTest::newRow("start of a data line") << copy << qint64(19) << false;
    QTest::newRow("end of a data line") << copy << qint64(22) << false;
    QTest::newRow("new line before the terminator") << copy << qint64(23) << false;
    QTest::newRow("after the data") << copy << qint64(copy.size()) << true;
    // Without a terminator every line after the COPY is data, so the caret at 19 on the empty line
    // gets nothing; while the COPY line has no newline yet, as at 18 in the next row, completion
    // still works.
    QTest::newRow("open data at the end") << QByteArray("COPY t FROM STDIN;\n") << qint64(19) << false;
    QTest::newRow("no data line yet") << QByteArray("COPY t FROM STDIN;") << qint64(18) << true;
    // A COPY in a "\;" chain still turns the following lines into data: the caret at 34, at the
    // end of "sel", gets nothing.
    QTest::newRow("copy in a chain") << QByteArray("select 1 \\; copy t from stdin;\nsel") << qint64(34) << false;
}

void TestSqlEditor::completionBounds()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, position);
    QFETCH(bool, completes);
    const auto bounds = SqlEditor::completionBounds(text, position);
    QCOMPARE(bounds.has_value(), completes);
    // Where completion is allowed, its range must be exactly the statement range for the same
    // position.
    if (bounds)
        QVERIFY(*bounds == SqlEditor::statementBounds(text, position));
}

void TestSqlEditor::piecesOfSelection_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<bool>("byRange"); // pieces(from, to) instead of a selection and piecesToRun
    QTest::addColumn<QString>("expected");

    // The script is "select 1;" at 0 to 8, "\echo x" at 10 to 16 and "select 2;" from 18; a
    // selection from 0 to 17 stops at the newline, so the last statement is left out. Pieces lose
    // their ';', and the meta-command is flagged.
    const QByteArray script = "select 1;\n\\echo x\nselect 2;";
    QTest::newRow("statement and meta-command")
        << script << qint64(0) << qint64(17) << false
        << describe({piece("select 1", 0), piece("\\echo x", 10, true)});
    // A selection made backwards, anchor 17 and caret 0, yields the same pieces.
    QTest::newRow("backwards selection") << script << qint64(17) << qint64(0) << false
                                         << describe({piece("select 1", 0), piece("\\echo x", 10, true)});
    QTest::newRow("whole script") << script << qint64(0) << qint64(script.size()) << false
                                  << describe({piece("select 1", 0), piece("\\echo x", 10, true), piece("select 2", 18)});
    // A selection starting at 3 cuts the first statement to "ect 1" at offset 3; the second piece
    // starts at 10, after the space that follows the ';'.
    QTest::newRow("starts inside a statement") << QByteArray("select 1; select 2;") << qint64(3) << qint64(19) << false
                                               << describe({piece("ect 1", 3), piece("select 2", 10)});
    // Starting at 10 makes the closing quote at 11 the first quote seen, so it opens a string that
    // takes in the ';' after it: the whole rest is one piece, its ';' kept.
    QTest::newRow("starts inside a string") << QByteArray("select 'a;b'; select 2;") << qint64(10) << qint64(23)
                                            << true << describe({piece("b'; select 2;", 10)});
    // The data lines "1\n2\n", bytes 19 to 22, ride with the COPY piece; the "\." at 23 and its
    // newline are consumed, so the next piece is "select 1" at 26.
    const QByteArray copy = "COPY t FROM STDIN;\n1\n2\n\\.\nselect 1;";
    QTest::newRow("copy with data") << copy << qint64(0) << qint64(copy.size()) << false
                                    << describe({piece("COPY t FROM STDIN", 0, false, QByteArray("1\n2\n")),
                                                 piece("select 1", 26)});
    // Without the COPY in the range, the data are read as a plain statement "1\n2" at 19, and the
    // terminator as a meta-command at 23.
    QTest::newRow("data without its statement") << copy << qint64(19) << qint64(copy.size()) << true
                                                << describe({piece("1\n2", 19), piece("\\.", 23, true), piece("select 1", 26)});
    // The data belong to the COPY that \g sends, not to the \g.
    const QByteArray sentCopy = "copy t from stdin \\g\n1\n2\n\\.\nselect 1;";
    // The COPY ends at 16, "\g" is bytes 18 and 19, and the data run from 21 to 24, so "select 1"
    // starts at 28.
    QTest::newRow("copy sent by g") << sentCopy << qint64(0) << qint64(sentCopy.size()) << false
                                    << describe({piece("copy t from stdin", 0, false, QByteArray("1\n2\n")),
                                                 piece("\\g", 18, true), piece("select 1", 28)});
    // The rest of the COPY's line runs after the data, as in psql.
    const QByteArray restOfLine = "COPY t FROM STDIN; DROP TABLE x; select 2\n1\n\\.\nselect 1;";
    // "DROP TABLE x" at 19 and "select 2" at 33 come after the COPY piece, which takes "1\n" from
    // the next line; "select 1" starts at 47.
    QTest::newRow("rest of the copy's line") << restOfLine << qint64(0) << qint64(restOfLine.size()) << false
                                             << describe({piece("COPY t FROM STDIN", 0, false, QByteArray("1\n")),
                                                          piece("DROP TABLE x", 19), piece("select 2", 33),
                                                          piece("select 1", 47)});
    // The é takes bytes 8 and 9, so the second statement's offset is 13, not the 12 a character
    // count would give.
    QTest::newRow("multibyte offsets") << QByteArray("select '\xc3\xa9';\nselect 2;") << qint64(0) << qint64(22)
                                       << true
                                       << describe({piece("select '\xc3\xa9'", 0), piece("select 2", 13)});
    // An empty range and an empty document both yield no pieces.
    QTest::newRow("empty range") << script << qint64(4) << qint64(4) << true << describe({});
    QTest::newRow("empty document") << QByteArray() << qint64(0) << qint64(0) << true << describe({});
}

void TestSqlEditor::piecesOfSelection()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(bool, byRange);
    QFETCH(QString, expected);

    Editor editor;
    editor.setBytes(text);
    if (byRange) {
        QCOMPARE(describe(editor.pieces(from, to)), expected);
    } else {
        editor.selectRange(from, to);
        QCOMPARE(describe(editor.piecesToRun()), expected);
    }
}

void TestSqlEditor::piecesAtCaret_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("caret");
    QTest::addColumn<QString>("expected");

    // The COPY is bytes 10 to 27 and its data 29 to 36: a caret in the data, at 33, or on the
    // statement, at 12, yields the COPY with its data, while a caret after the terminator yields
    // "select 1" at 40.
    const QByteArray copy = "select 0;\nCOPY t FROM STDIN;\n1\tx\n2\ty\n\\.\nselect 1;";
    QTest::newRow("caret inside copy data")
        << copy << qint64(copy.indexOf("2\ty")) << describe({piece("COPY t FROM STDIN", 10, false, QByteArray("1\tx\n2\ty\n"))});
    QTest::newRow("caret on the copy statement")
        << copy << qint64(12) << describe({piece("COPY t FROM STDIN", 10, false, QByteArray("1\tx\n2\ty\n"))});
    QTest::newRow("caret after the data") << copy << qint64(copy.size()) << describe({piece("select 1", 40)});
    QTest::newRow("empty document") << QByteArray() << qint64(0) << describe({});
    // A caret on the empty line between statements, at 10, runs nothing.
    QTest::newRow("blank line between") << QByteArray("select 1;\n\nselect 2;") << qint64(10) << describe({});
    // Spaces after the ';' on the same line still belong to the statement, so caret 11 runs
    // "select 1".
    QTest::newRow("after ; on the same line") << QByteArray("select 1;   \nselect 2;") << qint64(11)
                                              << describe({piece("select 1", 0)});
    // Caret 12 is inside "\echo hi", which starts at 10 and runs as a meta-command.
    QTest::newRow("meta-command") << QByteArray("select 1;\n\\echo hi\n") << qint64(12)
                                  << describe({piece("\\echo hi", 10, true)});
    // A document of comments only has nothing to run.
    QTest::newRow("only comments") << QByteArray("-- nothing\n") << qint64(3) << describe({});
    const QByteArray sentCopy = "copy t from stdin \\g\n1\n2\n\\.\nselect 1;";
    const QString sentCopyPiece = describe({piece("copy t from stdin", 0, false, QByteArray("1\n2\n"))});
    // The caret on the COPY at 3, on "\g" at 19 or in the data at 23 yields only the COPY with its
    // data, with no separate piece for the "\g".
    QTest::newRow("on a copy sent by g") << sentCopy << qint64(3) << sentCopyPiece;
    QTest::newRow("on the g sending a copy") << sentCopy << qint64(19) << sentCopyPiece;
    QTest::newRow("in the data of a copy sent by g") << sentCopy << qint64(23) << sentCopyPiece;
    const QByteArray restOfLine = "COPY t FROM STDIN; DROP TABLE x;\n1\n\\.\n";
    // On the COPY, the rest of its line is not run; on that rest, at 25, only "DROP TABLE x" at 19
    // is.
    QTest::newRow("copy before the rest of its line")
        << restOfLine << qint64(2) << describe({piece("COPY t FROM STDIN", 0, false, QByteArray("1\n"))});
    QTest::newRow("rest of the copy's line") << restOfLine << qint64(25) << describe({piece("DROP TABLE x", 19)});
    // The caret at 15 is past the ';' at 11, so only "\d t" at 13 runs.
    QTest::newRow("command after double backslash") << QByteArray("select 1 \\\\;\n\\d t") << qint64(15)
                                                    << describe({piece("\\d t", 13, true)});
    // psql sends a chain as one query and feeds a COPY in it the lines after it.
    const QByteArray chain = "SELECT 1 \\; COPY t FROM STDIN;\n1\n\\.\n";
    // The whole chain, "\;" included, becomes one piece, and the data line is attached to it.
    QTest::newRow("copy second in a chain") << chain << qint64(3)
                                            << describe({piece("SELECT 1 \\; COPY t FROM STDIN", 0, false, QByteArray("1\n"))});
    // The two é take bytes 8 to 11, so "select 2" starts at byte 15 and caret 16 falls inside it.
    QTest::newRow("multibyte text before the caret")
        << QByteArray("select '\xc3\xa9\xc3\xa9';\nselect 2;") << qint64(16) << describe({piece("select 2", 15)});
}

void TestSqlEditor::piecesAtCaret()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, caret);
    QFETCH(QString, expected);

    Editor editor;
    editor.setBytes(text);
    editor.setCursorPosition(caret);
    QCOMPARE(describe(editor.piecesToRun()), expected);
}

void TestSqlEditor::markError_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<bool>("visible");

    const QByteArray text = "select abc from t";
    // In "select abc from t" the word is bytes 7 to 9: a mark starts at the given byte, not at the
    // word's start, and runs to the word's end, so 8 gives [8, 10).
    QTest::newRow("word start") << text << qint64(7) << qint64(7) << qint64(10) << true;
    QTest::newRow("inside a word") << text << qint64(8) << qint64(8) << qint64(10) << true;
    // A byte outside any word, such as a space or a bracket, gets a mark one character wide.
    QTest::newRow("on a space") << QByteArray("select  x") << qint64(6) << qint64(6) << qint64(7) << true;
    QTest::newRow("on punctuation") << QByteArray("select (1)") << qint64(7) << qint64(7) << qint64(8) << true;
    // '$' counts as a word byte, so "$1" at 7 gives [7, 9).
    QTest::newRow("dollar is a word byte") << QByteArray("select $1 x") << qint64(7) << qint64(7) << qint64(9) << true;
    // At or beyond the end of the eight-byte "select 1", the mark moves back onto the last
    // character, [7, 8).
    QTest::newRow("document end") << QByteArray("select 1") << qint64(8) << qint64(7) << qint64(8) << true;
    QTest::newRow("beyond the end") << QByteArray("select 1") << qint64(100) << qint64(7) << qint64(8) << true;
    // A negative position is taken as 0, marking the word "select", [0, 6).
    QTest::newRow("negative") << text << qint64(-5) << qint64(0) << qint64(6) << true;
    // In an empty document the error is still recorded as [0, 1), but nothing is drawn.
    QTest::newRow("empty document") << QByteArray() << qint64(0) << qint64(0) << qint64(1) << false;
    // Positions are bytes, but a mark covers whole characters.
    QTest::newRow("word ending in two bytes, at the end") << QByteArray("select caf\xc3\xa9") << qint64(12) << qint64(10)
                                                          << qint64(12) << true;
    // The three-byte arrow is bytes 9 to 11, and at the end it is marked whole.
    QTest::newRow("three-byte character at the end") << QByteArray("select 1 \xe2\x86\x92") << qint64(12)
                                                     << qint64(9) << qint64(12) << true;
    // A three-byte character that is not part of a word gets all three bytes, [7, 10).
    QTest::newRow("three-byte punctuation") << QByteArray("select \xe2\x86\x92 x") << qint64(7) << qint64(7)
                                            << qint64(10) << true;
    // Byte 8 is the second byte of the é at 7; the mark backs up to 7 and, é and x forming one
    // word, ends at 10.
    QTest::newRow("inside a character") << QByteArray("select \xc3\xa9x y") << qint64(8) << qint64(7) << qint64(10)
                                        << true;
    // Bytes of non-ASCII characters count as word bytes, so "été", 7 to 11, is marked whole.
    QTest::newRow("non-ASCII word") << QByteArray("select \xc3\xa9t\xc3\xa9 x") << qint64(7) << qint64(7)
                                    << qint64(12) << true;
}

void TestSqlEditor::markError()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, position);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(bool, visible);

    Editor editor;
    editor.setBytes(text);
    editor.markError(position, QStringLiteral("boom"));
    // Exactly one error is recorded, with the adjusted range and the message as given.
    QCOMPARE(editor.errors.size(), size_t(1));
    QCOMPARE(editor.errors[0].start, start);
    QCOMPARE(editor.errors[0].end, end);
    QCOMPARE(editor.errors[0].message, QStringLiteral("boom"));
    if (visible) {
        // Indicator 9 is the one these tests read as the error underline; it must cover exactly
        // the recorded range.
        QCOMPARE(editor.indicatorRanges(9), (QList<QPair<qint64, qint64>>{{start, end}}));
        // The underline is drawn as wide as the characters it covers.
        const long left = editor.SendScintilla(Sci::SCI_POINTXFROMPOSITION, 0UL, long(start));
        const long right = editor.SendScintilla(Sci::SCI_POINTXFROMPOSITION, 0UL, long(end));
        QVERIFY2(right > left, qPrintable(QStringLiteral("%1..%2").arg(left).arg(right)));
    } else
        QVERIFY(editor.indicatorRanges(9).isEmpty());
    // hasErrorAt must agree with the recorded range for every byte; for an empty document the loop
    // does not run.
    for (qint64 i = 0; i < text.size(); ++i)
        QCOMPARE(editor.hasErrorAt(i), i >= start && i < end);
}

void TestSqlEditor::keystrokeClearsErrors()
{
    Editor editor;
    editor.setBytes("select abc from t where x = 1");
    // The error at 7 covers "abc", [7, 10), and the one at 16 covers "t", [16, 17); the gap keeps
    // them two separate indicator ranges.
    editor.markError(7, QStringLiteral("one"));
    editor.markError(16, QStringLiteral("two"));
    QCOMPARE(editor.errors.size(), size_t(2));
    QCOMPARE(editor.indicatorRanges(9).size(), 2);

    // One typed key must clear every error and its underline and raise the revision by exactly
    // one.
    const quint64 revision = editor.revision;
    editor.setCursorPosition(qint64(0));
    QTest::keyClick(&editor, Qt::Key_X);
    QCOMPARE(editor.utf8Text(), QByteArray("xselect abc from t where x = 1"));
    QVERIFY(editor.errors.empty());
    QVERIFY(editor.indicatorRanges(9).isEmpty());
    QCOMPARE(editor.revision, revision + 1);

    // clearErrors does the same without an edit.
    editor.markError(0, QStringLiteral("again"));
    editor.clearErrors();
    QVERIFY(editor.errors.empty());
    QVERIFY(editor.indicatorRanges(9).isEmpty());
    QVERIFY(!editor.hasErrorAt(0));
}

void TestSqlEditor::statementMark()
{
    // The caret signal comes with Scintilla's UI updates, which need a painted widget.
    Editor editor;
    editor.show();
    QVERIFY(tellmora::test::waitForExposed(&editor));
    // The text is "select 1;" at 0 to 8, the COPY at 10 to 27 with data through 35, and "select
    // 2;" at 36 to 44. Indicator 8 is the statement mark; it covers a statement without its ';',
    // so caret 3 gives [0, 8).
    const QByteArray text = "select 1;\nCOPY t FROM STDIN;\n1\n2\n\\.\nselect 2;";
    editor.setBytes(text);
    editor.setCursorPosition(qint64(3));
    WAIT_COMPARE(editor.indicatorRanges(8), (QList<QPair<qint64, qint64>>{{0, 8}}));

    // Caret in the COPY data: the mark covers the COPY statement.
    editor.setCursorPosition(qint64(text.indexOf("2\n")));
    WAIT_COMPARE(editor.indicatorRanges(8), (QList<QPair<qint64, qint64>>{{10, 27}}));
    // currentStatementRange reports the same range as the mark.
    QCOMPARE(editor.currentStatementRange(), (std::optional<std::pair<qint64, qint64>>{{10, 27}}));

    // A selection hides the mark; dropping it brings the mark back.
    editor.selectRange(0, 5);
    // The update is called directly so the empty mark can be checked at once, without waiting for
    // a UI update.
    editor.updateStatementMark();
    QVERIFY(editor.indicatorRanges(8).isEmpty());
    // Moving the caret to the end drops the selection and marks "select 2", [36, 44).
    editor.setCursorPosition(qint64(text.size()));
    WAIT_COMPARE(editor.indicatorRanges(8), (QList<QPair<qint64, qint64>>{{36, 44}}));

    // A caret between statements marks nothing.
    editor.setBytes("select 1;\n\nselect 2;");
    // Caret 10 is on the empty line between the two statements.
    editor.setCursorPosition(qint64(10));
    WAIT_VERIFY(editor.indicatorRanges(8).isEmpty());
    QVERIFY(!editor.currentStatementRange());

    // An empty document has no current statement either.
    editor.setBytes(QByteArray());
    editor.updateStatementMark();
    QVERIFY(!editor.currentStatementRange());

    // A large document gets the same mark, found off the GUI thread; a caret
    // that moved meanwhile is not marked with the old answer.
    QByteArray big;
    // 5 << 20 bytes is 5 MiB of filler; middle is the byte where "select 42;" starts.
    while (big.size() < (5 << 20))
        big += "select 'a filler statement of a large script';\n";
    const qint64 middle = big.size();
    big += "select 42;\n";
    editor.setBytes(big);
    // Both carets, middle + 3 and middle + 1, are inside "select 42;", so the final mark must
    // cover that statement.
    editor.setCursorPosition(middle + 3);
    editor.updateStatementMark();
    editor.setCursorPosition(middle + 1);
    editor.updateStatementMark();
    // The mark must reach middle + 5 inside "select 42", but neither the filler at middle - 5 nor
    // the newline at middle + 10, after the ';'.
    WAIT_VERIFY(editor.indicatorAt(8, middle + 5));
    QVERIFY(!editor.indicatorAt(8, middle - 5));
    QVERIFY(!editor.indicatorAt(8, middle + 10));
}

void TestSqlEditor::cursorByBytes()
{
    Editor editor;
    // The two é take bytes 8 to 11, so byte 12 is the closing quote, which a character count would
    // put at 10.
    const QByteArray text = "select '\xc3\xa9\xc3\xa9' from t";
    editor.setBytes(text);
    QCOMPARE(editor.utf8Text(), text);
    editor.setCursorPosition(qint64(12));
    QCOMPARE(editor.cursorPosition(), qint64(12));
    // selectRange puts the anchor at the first byte and the caret at the second.
    editor.selectRange(2, 12);
    QCOMPARE(editor.SendScintilla(Sci::SCI_GETANCHOR), 2L);
    QCOMPARE(editor.cursorPosition(), qint64(12));
    // Setting the caret drops the selection, leaving its start and end equal.
    editor.setCursorPosition(qint64(4));
    QCOMPARE(editor.SendScintilla(Sci::SCI_GETSELECTIONSTART), editor.SendScintilla(Sci::SCI_GETSELECTIONEND));
    // The base class's line/index form is still there.
    editor.setCursorPosition(0, 1);
    QCOMPARE(editor.cursorPosition(), qint64(1));
}

void TestSqlEditor::marginWidth()
{
    Editor editor;
    // The fresh editor's margin is taken as sized for "1000"; what it adds beyond that text's
    // width is the padding every expected width reuses.
    const long padding = editor.marginWidth()
        - editor.SendScintilla(Sci::SCI_TEXTWIDTH, static_cast<unsigned long>(Sci::STYLE_LINENUMBER), "1000");
    auto widthOf = [&](const char *digits) {
        return int(editor.SendScintilla(Sci::SCI_TEXTWIDTH, static_cast<unsigned long>(Sci::STYLE_LINENUMBER), digits)
                   + padding);
    };
    const int small = editor.marginWidth();
    QVERIFY(small > 0);
    // 100 lines keep the starting width; 999 lines need "9990" and 1000 lines "10000", one more
    // digit, and going back to 3 lines shrinks the margin again.
    editor.setBytes(lines(100));
    QCOMPARE(editor.lines(), 100);
    QCOMPARE(editor.marginWidth(), small);
    editor.setBytes(lines(999));
    QCOMPARE(editor.marginWidth(), widthOf("9990"));
    editor.setBytes(lines(1000));
    QCOMPARE(editor.lines(), 1000);
    QCOMPARE(editor.marginWidth(), widthOf("10000"));
    QVERIFY(editor.marginWidth() > small);
    editor.setBytes(lines(3));
    QCOMPARE(editor.marginWidth(), small);
}

void TestSqlEditor::paletteSwitch()
{
    const QPalette light = QApplication::palette();
    // The test starts from a light application palette, with Base lightness of at least 128, and
    // returns to it at the end.
    QVERIFY(light.color(QPalette::Base).lightness() >= 128);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);

    Editor editor;
    editor.setBytes("select 1;\nselect (2);");
    editor.resize(400, 200);
    editor.show();
    QVERIFY(tellmora::test::waitForExposed(&editor));
    // The test waits until byte 0, in "select", is styled as a keyword, so the colours are read
    // from lexed text.
    WAIT_COMPARE(int(editor.SendScintilla(Sci::SCI_GETSTYLEAT, 0UL)), int(SqlLexer::Keyword));
    const int width = editor.marginWidth();

    // One snapshot of every colour, font and alpha the palette switch may touch, read back from
    // Scintilla.
    struct Look
    {
        QColor keywordFore, keywordBack, textFore, defaultBack, marginBack, marginFore, caretLine, braceBack,
            statementMark;
        long caretLineAlpha, statementAlpha;
        QByteArray marginFont;
        long marginSize;
    };
    auto look = [&] {
        Look l;
        l.keywordFore = fromBgr(editor.style(SqlLexer::Keyword, Sci::SCI_STYLEGETFORE));
        l.keywordBack = fromBgr(editor.style(SqlLexer::Keyword, Sci::SCI_STYLEGETBACK));
        l.textFore = fromBgr(editor.style(SqlLexer::Identifier, Sci::SCI_STYLEGETFORE));
        l.defaultBack = fromBgr(editor.style(Sci::STYLE_DEFAULT, Sci::SCI_STYLEGETBACK));
        l.marginBack = fromBgr(editor.style(Sci::STYLE_LINENUMBER, Sci::SCI_STYLEGETBACK));
        l.marginFore = fromBgr(editor.style(Sci::STYLE_LINENUMBER, Sci::SCI_STYLEGETFORE));
        l.marginFont = editor.styleFont(Sci::STYLE_LINENUMBER);
        l.marginSize = editor.style(Sci::STYLE_LINENUMBER, Sci::SCI_STYLEGETSIZE);
        l.caretLine = fromBgr(editor.SendScintilla(Sci::SCI_GETCARETLINEBACK));
        l.caretLineAlpha = editor.SendScintilla(Sci::SCI_GETCARETLINEBACKALPHA);
        l.braceBack = fromBgr(editor.style(Sci::STYLE_BRACELIGHT, Sci::SCI_STYLEGETBACK));
        l.statementMark = fromBgr(editor.SendScintilla(Sci::SCI_INDICGETFORE, 8UL));
        l.statementAlpha = editor.SendScintilla(Sci::SCI_INDICGETALPHA, 8UL);
        return l;
    };
    // These checks hold under either palette: backgrounds follow Base, identifiers follow Text,
    // keywords take the lexer's colour for the scheme, the margin keeps the system fixed font and
    // its size, and the caret line, brace highlight and statement mark use the fixed per-scheme
    // values below.
    auto checkCommon = [&](const Look &l, const QPalette &palette, bool dark) {
        const QColor base = palette.color(QPalette::Base);
        QCOMPARE(l.keywordFore, SqlLexer::color(SqlLexer::Keyword, dark));
        QCOMPARE(l.keywordBack, base);
        QCOMPARE(l.textFore, palette.color(QPalette::Text));
        QCOMPARE(l.defaultBack, base);
        QCOMPARE(l.marginFont, fixed.family().toUtf8());
        QCOMPARE(l.marginSize, long(fixed.pointSize()));
        QCOMPARE(l.caretLine, dark ? QColor(255, 255, 255) : QColor(0, 0, 0));
        QCOMPARE(l.caretLineAlpha, dark ? 18L : 10L);
        QCOMPARE(l.braceBack, dark ? QColor(80, 80, 40) : QColor(255, 240, 160));
        QCOMPARE(l.statementMark, dark ? QColor(120, 160, 255) : QColor(60, 110, 220));
        QCOMPARE(l.statementAlpha, dark ? 22L : 14L);
        // Switching palettes must not change the margin's width.
        QCOMPARE(editor.marginWidth(), width);
        // The text keeps its styling.
        QCOMPARE(int(editor.SendScintilla(Sci::SCI_GETSTYLEAT, 0UL)), int(SqlLexer::Keyword));
    };

    const Look before = look();
    checkCommon(before, light, false);

    // The test waits until the keyword colour has changed before reading the rest of the look.
    QApplication::setPalette(darkPalette());
    WAIT_COMPARE(fromBgr(editor.style(SqlLexer::Keyword, Sci::SCI_STYLEGETFORE)), SqlLexer::color(2, true));
    const Look dark = look();
    checkCommon(dark, darkPalette(), true);
    // The margin colours must change with the palette, and the dark margin background must itself
    // be dark.
    QVERIFY(dark.marginBack != before.marginBack);
    QVERIFY(dark.marginBack.lightness() < 128);
    QVERIFY(dark.marginFore != before.marginFore);

    QApplication::setPalette(light);
    WAIT_COMPARE(fromBgr(editor.style(SqlLexer::Keyword, Sci::SCI_STYLEGETFORE)), SqlLexer::color(2, false));
    const Look back = look();
    checkCommon(back, light, false);
    // Back on the light palette, the margin matches its first look exactly.
    QCOMPARE(back.marginBack, before.marginBack);
    QCOMPARE(back.marginFore, before.marginFore);
}

QTEST_MAIN(TestSqlEditor)
#include "tst_sqleditor.moc"
