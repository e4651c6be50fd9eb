// What the Results tab of an editor page shows after a run whose last
// statement returned no rows: a command tag or an error replaces the rows of
// an earlier run, with their edit target, their pending edits and the query
// that Run Again, a save and "All rows" would run again.
#include "EditorPageFixture.h"

#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveChangesDialog.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::startScript;
using test::waitIdle;

namespace {

const QString customers = QStringLiteral("SELECT * FROM shop.customers ORDER BY id");

// The parts of a result view that tell the user what it holds and offers.
struct Shown
{
    explicit Shown(ResultView *view)
        : view(view)
    {
    }
    QString title() const { return label("titleLabel")->text(); }
    QString footer() const { return label("statusLabel")->text(); }
    QString message() const { return label("messageLabel")->text(); }
    bool editingShown() const { return !label("editingLabel")->isHidden(); }
    QString editing() const { return label("editingLabel")->text(); }
    bool editEnabled() const { return button("editButton")->isEnabled(); }
    bool exportEnabled() const { return button("exportButton")->isEnabled(); }
    QAction *action(const char *name) const { return view->findChild<QAction *>(QLatin1String(name)); }

    const QLabel *label(const char *name) const { return view->findChild<QLabel *>(QLatin1String(name)); }
    const QToolButton *button(const char *name) const { return view->findChild<QToolButton *>(QLatin1String(name)); }

    ResultView *view;
};

bool makeCustomers(const EditorPageFixture &f)
{
    const test::PgTestServer &pg = test::PgTestServer::instance();
    return pg.exec(f.database, "CREATE SCHEMA shop AUTHORIZATION " + pg.user.toUtf8())
        && f.exec("CREATE TABLE shop.customers (id int PRIMARY KEY, name text);"
                  "INSERT INTO shop.customers SELECT g, 'c' || g FROM generate_series(1, 5) g;");
}

// Runs the customers query and waits until its rows may be edited.
void showCustomers(EditorPage &page)
{
    ResultModel *model = page.resultPanel()->resultView()->model();
    QVERIFY(runScript(page, customers));
    WAIT_VERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    const Shown shown(page.resultPanel()->resultView());
    QCOMPARE(shown.title(), customers);
    QCOMPARE(shown.editing(), QStringLiteral("Editing shop.customers"));
    QVERIFY(shown.footer().startsWith(QStringLiteral("5 row(s), ")));
    QVERIFY(shown.editEnabled() && shown.exportEnabled());
}

} // namespace

class TestEditorPageOutcome : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    void lastStatementWithoutRowsReplacesTheRows_data();
    void lastStatementWithoutRowsReplacesTheRows();
    void aRunOfMetaCommandsOnlyKeepsTheRows();
    void lostConnectionReplacesTheRows();
};

void TestEditorPageOutcome::lastStatementWithoutRowsReplacesTheRows_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("title");   // the header after the run
    QTest::addColumn<QString>("message"); // what the body starts with
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("mode");

    const QString update = QStringLiteral("UPDATE shop.customers SET name = name || '!' WHERE id = 1");
    const QString set = QStringLiteral("SET application_name = 'x'");
    const QString fails = QStringLiteral("SELECT 1/0");
    const QString division = QStringLiteral("ERROR:  division by zero");
    QTest::newRow("update") << update << update << QStringLiteral("UPDATE 1 in ") << false << int(ResultView::Grid);
    QTest::newRow("set") << set << set << QStringLiteral("SET in ") << false << int(ResultView::Grid);
    QTest::newRow("error") << fails << fails << division << true << int(ResultView::Grid);
    QTest::newRow("update, record view open")
        << update << update << QStringLiteral("UPDATE 1 in ") << false << int(ResultView::Record);
    QTest::newRow("error, text view open") << fails << fails << division << true << int(ResultView::Text);
    // Statements joined into one text that returns no rows.
    QTest::newRow("commands, joined") << update + QStringLiteral(" \\; ") + set
                                      << EditorPage::preview((update + QStringLiteral(" ; ") + set).toUtf8())
                                      << QStringLiteral("SET in ") << false << int(ResultView::Grid);
    QTest::newRow("a command, then an error, joined")
        << set + QStringLiteral(" \\; ") + fails << EditorPage::preview((set + QStringLiteral(" ; ") + fails).toUtf8())
        << division << true << int(ResultView::Grid);
    // A script whose earlier statement shows rows: the later statement's result replaces them.
    QTest::newRow("rows, then a command, in a script")
        << customers + QStringLiteral(";\n") + set + QStringLiteral(";\n") << set << QStringLiteral("SET in ") << false
        << int(ResultView::Grid);
    QTest::newRow("rows, then an error, in a script")
        << customers + QStringLiteral(";\n") + fails + QStringLiteral(";\nSELECT 'skipped';\n") << fails << division
        << true << int(ResultView::Grid);
}

void TestEditorPageOutcome::lastStatementWithoutRowsReplacesTheRows()
{
    QFETCH(QString, script);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(bool, error);
    QFETCH(int, mode);
    EditorPageFixture f(QStringLiteral("ep_outcome"));
    QVERIFY(makeCustomers(f));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();
    ResultModel *model = view->model();
    const Shown shown(view);
    QStringList asked; // every question box and dialog the page put up
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        asked << box.text();
        return nullptr;
    };
    QString proposed;
    page->prompts.dialog = [&](QDialog &dialog) {
        asked << dialog.windowTitle();
        proposed = static_cast<SaveChangesDialog &>(dialog).statementText();
        return int(QDialog::Rejected);
    };
    view->setViewMode(ResultView::ViewMode(mode));

    // A new query's rows replace pending edits without a question: the way
    // every result without rows must replace them too.
    showCustomers(*page);
    model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(model->hasChanges());
    QVERIFY(runScript(*page, QStringLiteral("SELECT 2 AS other")));
    QVERIFY(!model->hasChanges());
    QVERIFY(asked.isEmpty());

    showCustomers(*page);
    model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(runScript(*page, script));
    QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char('\n'))));

    // The body and the header tell the last statement's result.
    if (error)
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("division by zero")), qPrintable(messagesOf(*page)));
    QVERIFY2(shown.message().startsWith(message), qPrintable(shown.message()));
    QCOMPARE(shown.title(), title);
    // Nothing of the customers' rows is left: no footer, no edit target,
    // no pending edit, nothing to edit or export, nothing to run again.
    QCOMPARE(model->columnCount(), 0);
    QVERIFY(!model->hasChanges());
    QVERIFY(model->editTarget().table.isEmpty());
    QVERIFY2(!shown.editingShown(), qPrintable(shown.editing()));
    QVERIFY2(!shown.footer().contains(QStringLiteral("row(s)")), qPrintable(shown.footer()));
    QVERIFY(!shown.editEnabled());
    QVERIFY(!shown.exportEnabled());
    QVERIFY(!shown.action("runAgainAction")->isEnabled());
    QVERIFY(!page->lastQueryJob());
    if (mode == ResultView::Record)
        QVERIFY(view->findChild<QLabel *>(QStringLiteral("recordLabel"))->text().isEmpty());

    // Add Row and Save propose no statement for the table.
    QAction *addRow = shown.action("list-add");
    QVERIFY(!addRow->isEnabled());
    addRow->trigger();
    page->saveChanges(true);
    QVERIFY(!page->isRunning());
    QVERIFY2(proposed.isEmpty(), qPrintable(proposed));
    QVERIFY(asked.isEmpty());

    // "All rows" does not run the customers query again.
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    const qsizetype from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(waitIdle(*page));
    const QString log = messagesOf(*page).mid(from);
    QVERIFY2(!log.contains(QStringLiteral("Exporting every row")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("There is no query to run again for the export.")), qPrintable(log));
    QVERIFY(!QFile::exists(path));

    // The next query's rows are shown and editable as always.
    showCustomers(*page);
    QCOMPARE(model->value(0, 0), std::optional<QByteArray>("1"));
}

// Nothing is sent, so nothing replaces the rows shown.
void TestEditorPageOutcome::aRunOfMetaCommandsOnlyKeepsTheRows()
{
    EditorPageFixture f(QStringLiteral("ep_outcome_meta"));
    QVERIFY(makeCustomers(f));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    showCustomers(*page);
    model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(runScript(*page, QStringLiteral("\\set n 5\n")));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Nothing to run here")));
    QVERIFY(model->hasChanges());
    QCOMPARE(model->editTarget().table, QStringLiteral("customers"));
    QVERIFY(page->lastQueryJob());
}

// A statement that ends with the connection returned that failure: the rows
// of an earlier run do not stay editable behind it.
void TestEditorPageOutcome::lostConnectionReplacesTheRows()
{
    EditorPageFixture f(QStringLiteral("ep_outcome_lost"));
    QVERIFY(makeCustomers(f));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();
    ResultModel *model = view->model();
    const Shown shown(view);
    showCustomers(*page);
    model->setValue(0, 1, QByteArray("edited"));

    const QByteArray pid = QByteArray::number(page->connection()->backendPid());
    startScript(*page, QStringLiteral("SELECT pg_sleep(600)"));
    WAIT_EXTERNAL_COMPARE(f.column("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid
                                   + " AND wait_event = 'PgSleep'"),
                          QStringList{QStringLiteral("1")});
    QVERIFY(test::PgTestServer::instance().exec(f.database, "SELECT pg_terminate_backend(" + pid + ")"));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Failed);
    QVERIFY(!page->isRunning());
    QCOMPARE(shown.title(), QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY2(shown.message().contains(QStringLiteral("terminating connection")), qPrintable(shown.message()));
    QCOMPARE(model->columnCount(), 0);
    QVERIFY(!model->hasChanges());
    QVERIFY(!shown.editEnabled());
    QVERIFY(!page->lastQueryJob());
}

QTEST_MAIN(TestEditorPageOutcome)
#include "tst_editorpage_outcome.moc"
