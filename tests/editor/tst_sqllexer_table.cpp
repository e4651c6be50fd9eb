#include "LexerProbe.h"

#include "editor/SqlLexer.h"

#include <QtTest>

#include <Qsci/qsciscintilla.h>

#include <thread>

using namespace tellmora;
using probe::Sci;

// Runs in a process of its own: it fills the process-wide delimiter table.
class TestSqlLexerTable : public QObject
{
    Q_OBJECT

private slots:
    void concurrentInterning();
    void fullTableLosesNewDelimiters();
};

namespace {

sql::LexState dollarState(const QByteArray &tag)
{
    sql::LexState state;
    state.mode = sql::LexState::Mode::DollarString;
    state.dollarTag = tag;
    return state;
}

int dollarIndex(int lineState)
{
    return (lineState >> 7) & 0x7ff;
}

} // namespace

void TestSqlLexerTable::concurrentInterning()
{
    // Several threads interning the same delimiters agree on every index.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 200; ++i)
                seen[t].push_back(SqlLexer::encode(dollarState("$c" + QByteArray::number(i) + "$")));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (size_t t = 1; t < seen.size(); ++t)
        QCOMPARE(seen[t], seen[0]);
    std::vector<int> indexes;
    for (int state : seen[0])
        indexes.push_back(dollarIndex(state));
    std::sort(indexes.begin(), indexes.end());
    QCOMPARE(indexes.front(), 1);
    QCOMPARE(indexes.back(), 200);
    QVERIFY(std::adjacent_find(indexes.begin(), indexes.end()) == indexes.end());
}

void TestSqlLexerTable::fullTableLosesNewDelimiters()
{
    // Fill the table up to its 2047 entries (200 are in already).
    const QByteArray kept = "$keep$";
    int keptIndex = 0;
    for (int i = 200; i < 2047; ++i) {
        const QByteArray tag = i == 1000 ? kept : "$t" + QByteArray::number(i) + "$";
        const int index = dollarIndex(SqlLexer::encode(dollarState(tag)));
        QCOMPARE(index, i + 1);
        if (tag == kept)
            keptIndex = index;
    }
    QCOMPARE(dollarIndex(SqlLexer::encode(dollarState("$new$"))), 0);
    QCOMPARE(SqlLexer::decode(SqlLexer::encode(dollarState("$new$"))).dollarTag, QByteArray());
    QCOMPARE(dollarIndex(SqlLexer::encode(dollarState(kept))), keptIndex);
    QCOMPARE(SqlLexer::decode(keptIndex << 7 | 5).dollarTag, kept);
    QCOMPARE(SqlLexer::decode(2048 << 7).dollarTag, QByteArray()); // beyond the table

    // A string opened with a new delimiter is a string up to its line's end only.
    const QByteArray text = "select $new$ abc\ndef $new$;\nselect $keep$ abc\ndef $keep$;\n";
    QsciScintilla editor;
    editor.setUtf8(true);
    editor.setLexer(new SqlLexer(&editor));
    probe::setUtf8Text(editor, text);
    probe::colourise(editor);
    const QByteArray styles = probe::styles(editor);
    QCOMPARE(int(styles[text.indexOf("abc")]), int(SqlLexer::DollarString));
    QCOMPARE(int(styles[text.indexOf("def")]), int(SqlLexer::Identifier));
    const sql::LexState lost = SqlLexer::decode(int(editor.SendScintilla(Sci::SCI_GETLINESTATE, 0UL)));
    QCOMPARE(lost.mode, sql::LexState::Mode::DollarString);
    QVERIFY(lost.dollarTag.isEmpty());
    // A delimiter already in the table still works across lines.
    QCOMPARE(int(styles[text.lastIndexOf("def")]), int(SqlLexer::DollarString));
    QCOMPARE(int(styles[text.lastIndexOf(";")]), int(SqlLexer::Punctuation));
}

QTEST_MAIN(TestSqlLexerTable)
#include "tst_sqllexer_table.moc"
