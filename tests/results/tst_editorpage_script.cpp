// How an editor page reads the script it runs, against a real server: where
// a server error is marked, and which data a COPY in a "\;" chain is given.
#include "EditorPageFixture.h"

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;

class TestEditorPageScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    // The server counts its error position in characters; the editor in
    // bytes, and a character outside the BMP is two UTF-16 units.
    void errorMarkAfterWideCharacters_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("emoji") << QStringLiteral("SELECT '\U0001F600\U0001F600' || nosuchcol");
        QTest::newRow("accents and emoji") << QStringLiteral("SELECT 'é\U0001F600ü' AS a, nosuchcol");
        QTest::newRow("after a chain") << QStringLiteral("SELECT '\U0001F600' \\; SELECT '\U0001F600' || nosuchcol");
        QTest::newRow("after a variable") << QStringLiteral("\\set v '\U0001F600\U0001F600\U0001F600'\n"
                                                           "SELECT :'v' || '\U0001F600' || nosuchcol;");
    }
    void errorMarkAfterWideCharacters()
    {
        QFETCH(QString, script);
        EditorPageFixture f(QStringLiteral("ep_position"));
        auto page = f.page(f.connect());
        QVERIFY(runScript(*page, script));
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("column \"nosuchcol\" does not exist")),
                 qPrintable(messagesOf(*page)));
        const qint64 at = script.toUtf8().indexOf("nosuchcol");
        QVERIFY(page->editor()->hasErrorAt(at));
        QVERIFY(page->editor()->hasErrorAt(at + 8));
        QVERIFY(!page->editor()->hasErrorAt(at - 2));
    }

    // psql feeds the lines after a "\;" chain to a COPY anywhere in it.
    void copyInAChain()
    {
        EditorPageFixture f(QStringLiteral("ep_copychain"));
        QVERIFY(f.exec("CREATE TABLE side (x int, y text)"));
        auto page = f.page(f.connect());
        const qsizetype from = messagesOf(*page).size();
        QVERIFY(runScript(*page, QStringLiteral("INSERT INTO side VALUES (1, 'a') \\; COPY side FROM STDIN;\n"
                                                "2\tb\n3\tc\n\\.\n"
                                                "SELECT count(*) FROM side;\n")));
        const QString log = messagesOf(*page).mid(from);
        QVERIFY2(!log.contains(QStringLiteral("No data for COPY FROM STDIN")), qPrintable(log));
        QCOMPARE(f.column("SELECT x || y FROM side ORDER BY x"),
                 (QStringList{QStringLiteral("1a"), QStringLiteral("2b"), QStringLiteral("3c")}));
    }
};

QTEST_MAIN(TestEditorPageScript)
#include "tst_editorpage_script.moc"
