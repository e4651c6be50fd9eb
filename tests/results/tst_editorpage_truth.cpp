// What an editor page sends, explains, edits and says, against a real server:
// statements read as the session reads strings, what Explain Analyze keeps,
// and which statement "All rows" runs again.
#include "EditorPageFixture.h"
#include "FileBytes.h"

#include "results/PlanView.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QLabel>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::waitIdle;
using test::waitUntil;

namespace {

QString summaryOf(PlanView *plan)
{
    auto *label = plan->findChild<QLabel *>();
    return label ? label->text() : QString();
}

// The page explains or runs the statement the caret is in (at the text's start).
void putAtStart(EditorPage &page, const QString &text)
{
    page.editor()->setText(text);
    page.editor()->setModified(false);
    page.editor()->setCursorPosition(qint64(0));
}

} // namespace

class TestEditorPageTruth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    void stringsAreReadAsTheSessionReadsThem_data();
    void stringsAreReadAsTheSessionReadsThem();
    void explainAnalyzeSaysWhatItKeeps();
    void allRowsRunsTheStatementShown();
};

void TestEditorPageTruth::stringsAreReadAsTheSessionReadsThem_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("session") << QStringLiteral("session");
    QTest::newRow("database") << QStringLiteral("database");
    QTest::newRow("role") << QStringLiteral("role");
}

// With standard_conforming_strings off, 'x\' ' is one string to the server.
// Read the standard way, the text after it would be part of a string: a
// DELETE or COMMIT there went out with the statement at the caret.
void TestEditorPageTruth::stringsAreReadAsTheSessionReadsThem()
{
    QFETCH(QString, where);
    EditorPageFixture f(QStringLiteral("ep_strings"));
    const test::PgTestServer &pg = test::PgTestServer::instance();
    QVERIFY(f.exec("CREATE TABLE side (x int); INSERT INTO side VALUES (1), (2);"
                   "CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
    if (where == QStringLiteral("database"))
        QVERIFY(pg.exec(f.database, "ALTER DATABASE " + f.database.toUtf8() + " SET standard_conforming_strings = off"));
    else if (where == QStringLiteral("role"))
        QVERIFY(pg.exec(f.database, "ALTER ROLE " + pg.user.toUtf8() + " IN DATABASE " + f.database.toUtf8()
                                        + " SET standard_conforming_strings = off"));
    auto page = f.page(f.connect());
    if (where == QStringLiteral("session"))
        QVERIFY(runScript(*page, QStringLiteral("SET standard_conforming_strings = off")));
    QCOMPARE(page->connection()->parameterStatus("standard_conforming_strings"), QByteArray("off"));
    PlanView *plan = page->resultPanel()->planView();
    ResultModel *model = page->resultPanel()->resultView()->model();
    const QStringList bothRows{QStringLiteral("2")};

    // Explain explains the first statement only.
    putAtStart(*page, QStringLiteral("SELECT 'x\\' '; DELETE FROM side WHERE x = 1; SELECT ' a '"));
    qsizetype from = messagesOf(*page).size();
    page->explain(false);
    QVERIFY(waitIdle(*page));
    QString log = messagesOf(*page).mid(from);
    QCOMPARE(f.column("SELECT count(*) FROM side"), bothRows);
    QVERIFY2(log.contains(QStringLiteral("Explained: SELECT 'x\\' ' (")), qPrintable(log));

    // Explain Analyze: a COMMIT hidden the same way would end its transaction.
    putAtStart(*page, QStringLiteral("SELECT 'x\\' '; DELETE FROM side WHERE x = 1; COMMIT; SELECT ' a '"));
    page->explain(true);
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT count(*) FROM side"), bothRows);
    QCOMPARE(page->connection()->transactionStatus(), 0);
    QVERIFY2(summaryOf(plan).startsWith(QStringLiteral("Executed and rolled back")), qPrintable(summaryOf(plan)));

    // Run Statement sends the statement at the caret, not the next line too.
    putAtStart(*page, QStringLiteral("SELECT 'O\\'Brien' AS name;\nDELETE FROM side WHERE x = 1;"));
    from = messagesOf(*page).size();
    page->run();
    QVERIFY(waitIdle(*page));
    log = messagesOf(*page).mid(from);
    QCOMPARE(f.column("SELECT count(*) FROM side"), bothRows);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->value(0, 0), std::optional<QByteArray>("O'Brien"));
    QVERIFY2(log.contains(QStringLiteral("SELECT 'O\\'Brien' AS name: 1 row(s)")), qPrintable(log));

    // A second reading of the table behind such a string: each row shows the
    // key of one row beside the name of another, so nothing may be edited.
    QVERIFY(runScript(*page, QStringLiteral("SELECT a.id, b.name FROM items a JOIN (SELECT 'x\\' ' AS s, * FROM "
                                            "items) b ON b.id = a.id % 3 + 1 ORDER BY a.id --'")));
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->value(0, 1), std::optional<QByteArray>("two"));
    QVERIFY(waitUntil([&] { return !model->editTarget().error.isEmpty() || !model->editTarget().keyColumns.empty(); }));
    QVERIFY2(model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));

    // Plain strings without a backslash read the same either way: such rows stay editable.
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items WHERE name <> 'it''s' ORDER BY id")));
    QVERIFY(waitUntil([&] { return !model->editTarget().error.isEmpty() || !model->editTarget().keyColumns.empty(); }));
    QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));

    // A query read under the other setting: one string with the standard
    // reading, three statements with backslash escapes. Exporting every row
    // runs it again only when it changes nothing as the server now reads it.
    // The query turns the setting off itself: a later SET would replace its rows.
    QVERIFY(runScript(*page, QStringLiteral("SET standard_conforming_strings = on")));
    QVERIFY(runScript(*page, QStringLiteral("SELECT set_config('standard_conforming_strings', 'off', false) AS s, "
                                            "'x\\'\n'; DELETE FROM side WHERE x = 1; SELECT '\n' AS a --'")));
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(page->connection()->parameterStatus("standard_conforming_strings"), QByteArray("off"));
    from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), f.dir.filePath(QStringLiteral("again.csv")));
    QVERIFY(waitIdle(*page));
    log = messagesOf(*page).mid(from);
    QCOMPARE(f.column("SELECT count(*) FROM side"), bothRows);
    QVERIFY2(log.contains(QStringLiteral("so it is not run again to export every row")), qPrintable(log));
}

void TestEditorPageTruth::explainAnalyzeSaysWhatItKeeps()
{
    EditorPageFixture f(QStringLiteral("ep_keeps"));
    QVERIFY(f.exec("CREATE SEQUENCE s"));
    auto page = f.page(f.connect());
    PlanView *plan = page->resultPanel()->planView();
    putAtStart(*page, QStringLiteral("SELECT nextval('s')"));
    page->explain(true);
    QVERIFY(waitIdle(*page));
    // The rollback did not take the value back, and the summary says so.
    QCOMPARE(f.column("SELECT last_value FROM s"), QStringList{QStringLiteral("1")});
    QCOMPARE(f.column("SELECT nextval('s')"), QStringList{QStringLiteral("2")});
    const QString summary = summaryOf(plan);
    QVERIFY2(summary.startsWith(QStringLiteral("Executed and rolled back (sequence values it took and other "
                                               "non-transactional effects are kept) · total cost ")),
             qPrintable(summary));
}

// The grid shows the first rows of a statement that failed or was cancelled
// on the way: "All rows" runs that statement again, never an earlier one.
void TestEditorPageTruth::allRowsRunsTheStatementShown()
{
    EditorPageFixture f(QStringLiteral("ep_allrows"));
    QVERIFY(f.exec("CREATE TABLE earlier (what text); INSERT INTO earlier VALUES ('old');"));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();
    auto footer = [&] { return view->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(); };

    QVERIFY(runScript(*page, QStringLiteral("SELECT what FROM earlier")));
    // Past one chunk of rows, so that rows arrive before the error with either libpq.
    const QString failing =
        QStringLiteral("SELECT 'shown' AS what, 6/(1500-g) AS q FROM generate_series(1,3000) g");
    QVERIFY(runScript(*page, failing));
    QVERIFY2(footer().startsWith(QStringLiteral("Failed after ")), qPrintable(footer()));
    const QString failedPath = f.dir.filePath(QStringLiteral("failed.csv"));
    qsizetype from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), failedPath);
    QVERIFY(waitIdle(*page));
    QString log = messagesOf(*page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("Exporting every row of %1").arg(EditorPage::preview(failing.toUtf8()))),
             qPrintable(log));
    // It fails again, as it did: no file, and never the earlier query's rows.
    QVERIFY2(log.contains(QStringLiteral("division by zero")), qPrintable(log));
    QVERIFY(!QFile::exists(failedPath));

    // Cancelled after some rows (the statement waits on a lock the test holds).
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    QVERIFY(waitUntil([&] { return holder.state() == pg::Connection::Ready; }));
    QVERIFY(holder.execute("SELECT pg_advisory_lock(78)"));
    QVERIFY(waitUntil([&] { return holder.state() == pg::Connection::Ready; }));
    QVERIFY(runScript(*page, QStringLiteral("SELECT what FROM earlier")));
    const QString cancelled =
        QStringLiteral("SELECT g, CASE WHEN g = 1500 THEN pg_advisory_lock(78)::text END AS l FROM generate_series(1, 3000) g");
    page->editor()->setText(cancelled);
    page->editor()->setCursorPosition(qint64(0));
    page->run();
    QVERIFY(waitUntil([&] { return view->model()->rowCount() >= 1000; }));
    page->cancel();
    QVERIFY(waitIdle(*page));
    QVERIFY2(footer().startsWith(QStringLiteral("Cancelled after ")), qPrintable(footer()));
    QVERIFY(holder.execute("SELECT pg_advisory_unlock(78)"));
    QVERIFY(waitUntil([&] { return holder.state() == pg::Connection::Ready; }));

    const QString path = f.dir.filePath(QStringLiteral("cancelled.csv"));
    from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(waitIdle(*page));
    log = messagesOf(*page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("Exported 3000 rows to ") + path), qPrintable(log));
    const QByteArray csv = test::readAll(path);
    QVERIFY(csv.startsWith("g,l\n1,"));
    QCOMPARE(csv.count('\n'), 3001);
    holder.close();
}

QTEST_MAIN(TestEditorPageTruth)
#include "tst_editorpage_truth.moc"
