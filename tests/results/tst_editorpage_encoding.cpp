// Bytes that are not the text they seem, through a real editor page on a real
// server: SQL_ASCII data, rows read under a changed client encoding, and
// script files that were not UTF-8.

#include "EditorPageFixture.h"
#include "FileBytes.h"

#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QMessageBox>
#include <QtTest>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::readAll;
using test::runScript;
using test::waitIdle;
using test::writeFile;

namespace {

// The fixture's database made again in another encoding, before anyone connects.
void recreateAs(EditorPageFixture &f, const QByteArray &encoding)
{
    const auto &pg = test::PgTestServer::instance();
    pg.dropDatabase(f.database);
    // Statements with bytes that are not UTF-8 stay out of the cluster's
    // statement statistics, which other tests read from UTF8 databases.
    if (!pg.exec(QStringLiteral("postgres"), "CREATE DATABASE \"" + f.database.toUtf8() + "\" ENCODING '" + encoding
                     + "' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
        || !pg.exec(QStringLiteral("postgres"),
                    "ALTER DATABASE \"" + f.database.toUtf8() + "\" SET pg_stat_statements.track = none")
        || !pg.exec(f.database, "GRANT ALL ON SCHEMA public TO " + pg.user.toUtf8()))
        qFatal("could not make a %s database", encoding.constData());
}

bool editable(const ResultModel &model, int row, int column)
{
    return model.flags(model.index(row, column)) & Qt::ItemIsEditable;
}

} // namespace

class TestEditorPageEncoding : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    // A SQL_ASCII database's bytes are shown, kept and exported as stored;
    // the cells that are not UTF-8 cannot be edited, the others can.
    void sqlAsciiRowsKeepTheirBytes()
    {
        EditorPageFixture f(QStringLiteral("epe_ascii"));
        recreateAs(f, "SQL_ASCII");
        QVERIFY(f.exec("CREATE TABLE t (id int PRIMARY KEY, s text, n text);"
                       "INSERT INTO t VALUES (1, E'caf\\xe9', 'one'), (2, 'ok', 'two');"
                       "CREATE TABLE k (code text PRIMARY KEY, v text); INSERT INTO k VALUES (E'k\\xe9y', 'old')"));
        auto page = f.page(f.connect());
        ResultView *view = page->resultPanel()->resultView();
        ResultModel *model = view->model();

        QVERIFY(runScript(*page, QStringLiteral("SELECT id, s, n FROM t ORDER BY id")));
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->value(0, 1), std::optional<QByteArray>("caf\xe9"));
        QCOMPARE(model->data(model->index(0, 1)).toString(), QStringLiteral("caf\uFFFD"));
        QVERIFY(!model->editTarget().keyColumns.empty());
        QVERIFY(!editable(*model, 0, 1));
        QVERIFY(model->data(model->index(0, 1), Qt::ToolTipRole).toString().contains(QStringLiteral("not valid UTF-8")));
        QVERIFY(editable(*model, 0, 2));
        QVERIFY(editable(*model, 1, 1));
        QVERIFY(!model->setData(model->index(0, 1), QStringLiteral("café")));

        // Exported as stored, from the grid and by running the query again.
        const QByteArray expected("id,s,n\n1,caf\xe9,one\n2,ok,two\n");
        const QString shown = f.dir.filePath(QStringLiteral("shown.csv"));
        QString error;
        QVERIFY2(view->exportTo(catalog::ExportOptions(), shown, &error), qPrintable(error));
        QCOMPARE(readAll(shown), expected);
        const QString all = f.dir.filePath(QStringLiteral("all.csv"));
        page->exportAll(catalog::ExportOptions(), all);
        QVERIFY(waitIdle(*page));
        QCOMPARE(readAll(all), expected);

        // Another cell of the row is saved; the stored bytes beside it stay.
        QVERIFY(model->setData(model->index(0, 2), QStringLiteral("uno")));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("Saved 1 change(s).")), qPrintable(messagesOf(*page)));
        QCOMPARE(f.column("SELECT encode(convert_to(s, 'SQL_ASCII'), 'hex') || ' ' || n FROM t ORDER BY id"),
                 (QStringList{QStringLiteral("636166e9 uno"), QStringLiteral("6f6b two")}));

        // A key that is not UTF-8 still names its row: it is sent as stored.
        QVERIFY(runScript(*page, QStringLiteral("SELECT code, v FROM k")));
        QVERIFY(!model->editTarget().keyColumns.empty());
        QVERIFY(!editable(*model, 0, 0));
        QVERIFY(model->setData(model->index(0, 1), QStringLiteral("new")));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT encode(convert_to(code, 'SQL_ASCII'), 'hex') || ' ' || v FROM k"),
                 QStringList{QStringLiteral("6be979 new")});

        // Changes name columns as UTF-8 text: a column whose name is not stays
        // as it is, and a key column whose name is not makes the rows read-only.
        QVERIFY(f.exec(QByteArray("CREATE TABLE named (id int PRIMARY KEY, \"caf") + "\xe9" + "\" text, ok text);"
                       + "INSERT INTO named VALUES (1, 'a', 'b');"
                       + "CREATE TABLE keyed (\"k" + "\xe9" + "\" int PRIMARY KEY, v text);"
                       + "INSERT INTO keyed VALUES (1, 'a')"));
        QVERIFY(runScript(*page, QStringLiteral("SELECT * FROM named")));
        QVERIFY(!model->editTarget().keyColumns.empty());
        QVERIFY(!editable(*model, 0, 1));
        QVERIFY(editable(*model, 0, 2));
        QVERIFY(runScript(*page, QStringLiteral("SELECT * FROM keyed")));
        QVERIFY(model->editTarget().keyColumns.empty());
        QVERIFY2(model->editTarget().error.contains(QStringLiteral("not valid UTF-8")),
                 qPrintable(model->editTarget().error));
    }

    // Rows read while the client encoding was changed may show other
    // characters than are stored: they are read-only, and the page says why.
    // Where no word of the text names the setting and the encoding is back
    // to UTF8 when the text ends, bytes that are not UTF-8 give it away: in
    // t, 'é' read as LATIN1 is not UTF-8, and 'Ã©' read so shows as 'é'.
    void rowsReadUnderAnotherEncodingAreReadOnly_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("misread");
        QTest::newRow("changed before the rows")
            << QStringLiteral("SET client_encoding TO 'LATIN1' \\; SELECT id, s FROM w") << true;
        QTest::newRow("changed and set back around the rows")
            << QStringLiteral("SET client_encoding = 'LATIN1' \\; SELECT id, s FROM w \\; SET client_encoding = 'UTF8'")
            << true;
        QTest::newRow("set_config, no word of the setting")
            << QStringLiteral("DO $$BEGIN PERFORM set_config('client_' || 'encoding','LATIN1',false); END$$ \\; "
                              "SELECT k, v FROM t ORDER BY v \\; "
                              "DO $$BEGIN PERFORM set_config('client_' || 'encoding','UTF8',false); END$$")
            << true;
        QTest::newRow("one row in a late chunk")
            << QStringLiteral("DO $$BEGIN PERFORM set_config('client_' || 'encoding','LATIN1',false); END$$ \\; "
                              "SELECT id, s FROM many ORDER BY id \\; "
                              "DO $$BEGIN PERFORM set_config('client_' || 'encoding','UTF8',false); END$$")
            << true;
        QTest::newRow("functions that call set_config")
            << QStringLiteral("SELECT k, v FROM t CROSS JOIN use_encoding('LATIN1') ORDER BY v \\; "
                              "CALL use_encoding_proc('UTF8')")
            << true;
        QTest::newRow("a notice of a function with its own encoding")
            << QStringLiteral("SELECT id, s, latin1_notice() FROM w") << true;
        QTest::newRow("read as UTF-8") << QStringLiteral("SELECT id, s FROM w") << false;
        QTest::newRow("read as UTF-8, no-op set_config")
            << QStringLiteral("DO $$BEGIN PERFORM set_config('client_' || 'encoding','UTF8',false); END$$ \\; "
                              "SELECT k, v FROM t ORDER BY v")
            << false;
    }
    void rowsReadUnderAnotherEncodingAreReadOnly()
    {
        QFETCH(QString, script);
        QFETCH(bool, misread);
        EditorPageFixture f(QStringLiteral("epe_misread"));
        QVERIFY(f.exec("CREATE TABLE w (id int PRIMARY KEY, s text); INSERT INTO w VALUES (1, 'café');"
                       "CREATE TABLE t (k text PRIMARY KEY, v text); INSERT INTO t VALUES ('Ã©', 'a'), ('é', 'b');"
                       "CREATE TABLE many (id int PRIMARY KEY, s text); INSERT INTO many SELECT i, "
                       "CASE i WHEN 2500 THEN 'é' ELSE 'x' END FROM generate_series(1, 3000) i;"
                       "CREATE FUNCTION latin1_notice() RETURNS int LANGUAGE plpgsql SET client_encoding = 'LATIN1' "
                       "AS $$ BEGIN RAISE NOTICE 'déjà vu'; RETURN 1; END $$;"
                       "CREATE FUNCTION use_encoding(e text) RETURNS void LANGUAGE sql "
                       "AS $$ SELECT set_config('client_encoding', e, false) $$;"
                       "CREATE PROCEDURE use_encoding_proc(e text) LANGUAGE plpgsql "
                       "AS $$ BEGIN PERFORM set_config('client_encoding', e, false); END $$"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        QVERIFY(runScript(*page, script));
        test::drainPosted();
        QVERIFY(model->rowCount() > 0);
        for (int row = 0; row < model->rowCount(); ++row)
            QCOMPARE(editable(*model, row, 1), !misread);
        QCOMPARE(model->editTarget().keyColumns.empty(), misread);
        const QString before = f.column("SELECT k || '=' || v FROM t ORDER BY k").join(QLatin1Char(' '));
        if (!misread)
            return;
        QVERIFY2(model->editTarget().error.contains(QStringLiteral("client encoding")),
                 qPrintable(model->editTarget().error));
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("may be shown wrongly")), qPrintable(messagesOf(*page)));
        // An edit is refused, and a save has nothing to write.
        QVERIFY(!model->setData(model->index(0, 1), QStringLiteral("edited")));
        // Exported, the rows are the bytes that came, none replaced.
        if (script.contains(QStringLiteral("FROM t ORDER BY v"))) {
            const QString shown = f.dir.filePath(QStringLiteral("shown.csv"));
            QString error;
            QVERIFY2(page->resultPanel()->resultView()->exportTo(catalog::ExportOptions(), shown, &error),
                     qPrintable(error));
            QCOMPARE(readAll(shown), QByteArray("k,v\n\xc3\xa9,a\n\xe9,b\n"));
        }
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QVERIFY2(!messagesOf(*page).contains(QStringLiteral("Saved")), qPrintable(messagesOf(*page)));
        QCOMPARE(f.column("SELECT s FROM w"), QStringList{QStringLiteral("café")});
        QCOMPARE(f.column("SELECT k || '=' || v FROM t ORDER BY k").join(QLatin1Char(' ')), before);
    }

    // Rows misread and then an error in the same run: the rows are the
    // first part of a failed run, and Messages still says that their text
    // may be shown wrongly.
    void misreadRowsBeforeAnErrorAreSaid_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("one text, the setting named")
            << QStringLiteral("BEGIN \\; SET client_encoding = 'LATIN1' \\; SELECT 'xé' \\; SELECT 1/0");
        QTest::newRow("one text, no word of the setting")
            << QStringLiteral("BEGIN \\; DO $$BEGIN PERFORM set_config('client_' || 'encoding','LATIN1',true); END$$ "
                              "\\; SELECT 'xé' \\; DO $$BEGIN PERFORM set_config('client_' || 'encoding','UTF8',true); "
                              "END$$ \\; SELECT 1/0");
    }
    void misreadRowsBeforeAnErrorAreSaid()
    {
        QFETCH(QString, script);
        EditorPageFixture f(QStringLiteral("epe_misread_error"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        QVERIFY(runScript(*page, script));
        test::drainPosted();
        const QString log = messagesOf(*page);
        QVERIFY2(log.contains(QStringLiteral("division by zero")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("may be shown wrongly")), qPrintable(log));
        QVERIFY(model->editTarget().keyColumns.empty());
        QVERIFY2(model->editTarget().error.contains(QStringLiteral("client encoding")),
                 qPrintable(model->editTarget().error));
        QVERIFY(runScript(*page, QStringLiteral("ROLLBACK")));
        QVERIFY(runScript(*page, QStringLiteral("SELECT 'é'")));
        QCOMPARE(model->value(0, 0), std::optional<QByteArray>("é"));
    }

    // Bytes of a script file that the editor shows as U+FFFD are never sent
    // as that character: Run and Explain refuse the text, naming the line.
    void undecodableScriptBytesAreNotRun_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("NUL in a string")
            << QByteArray("INSERT INTO t VALUES ('fine');\nINSERT INTO t VALUES ('a") + '\0' + QByteArray("b');\n");
        QTest::newRow("Latin-1 byte") << QByteArray("INSERT INTO t VALUES ('fine');\nINSERT INTO t VALUES ('caf\xe9');\n");
        QTest::newRow("in COPY data")
            << QByteArray("INSERT INTO t VALUES ('fine');\nCOPY t FROM STDIN;\ncaf\xe9\n\\.\n");
    }
    void undecodableScriptBytesAreNotRun()
    {
        QFETCH(QByteArray, bytes);
        EditorPageFixture f(QStringLiteral("epe_script"));
        QVERIFY(f.exec("CREATE TABLE t (s text)"));
        auto page = f.page(f.connect());
        const QString path = f.dir.filePath(QStringLiteral("script.sql"));
        writeFile(path, bytes);
        QString error;
        QVERIFY(page->openFile(path, &error));

        page->editor()->selectAll();
        page->run();
        QVERIFY(waitIdle(*page));
        const QString log = messagesOf(*page);
        QVERIFY2(log.contains(QStringLiteral("Nothing was run.")), qPrintable(log));
        const int line = bytes.contains("COPY") ? 3 : 2;
        QVERIFY2(log.contains(QStringLiteral("line %1 holds \uFFFD").arg(line), Qt::CaseInsensitive), qPrintable(log));
        QVERIFY(page->editor()->hasErrorAt(page->editor()->utf8Text().indexOf("\xEF\xBF\xBD")));
        QCOMPARE(f.column("SELECT count(*) FROM t"), QStringList{QStringLiteral("0")});

        // EXPLAIN ANALYZE would run it too.
        const qint64 second = page->editor()->utf8Text().indexOf('\n') + 1;
        page->editor()->setCursorPosition(second + 3);
        page->explain(true);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT count(*) FROM t"), QStringList{QStringLiteral("0")});

        // The first statement alone runs.
        page->editor()->setCursorPosition(qint64(3));
        page->run();
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT s FROM t"), QStringList{QStringLiteral("fine")});

        // Saved with the user's consent, the text is the file's: it runs as it stands.
        page->editor()->append(QStringLiteral("\n"));
        page->prompts.box = [](QMessageBox &box) { return box.button(QMessageBox::Save); };
        QVERIFY(page->save());
        QCOMPARE(readAll(path).count("\xEF\xBF\xBD"), 1);
        page->editor()->setCursorPosition(second + 3);
        page->run();
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT count(*) FROM t"), QStringList{QStringLiteral("2")});
    }
};

QTEST_MAIN(TestEditorPageEncoding)
#include "tst_editorpage_encoding.moc"
