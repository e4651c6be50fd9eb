// What the Results tab of an editor page shows after a run whose last
// statement returned no rows: a command tag or an error replaces the rows of
// an earlier run, with their edit target, their pending edits and the query
// that Run Again, a save and "All rows" would run again.
#include "EditorPageFixture.h"
#include "WaitBoxExit.h"

#include "config/ProfileStore.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/ExportDialog.h"
#include "results/SaveChangesDialog.h"
#include "TcpProxy.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTimer>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QToolButton>

#include <libpq-fe.h>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::startScript;
using test::waitIdle;

namespace {

const QString customers = QStringLiteral("SELECT * FROM shop.customers ORDER BY id");
// Why rows whose table was not known end with their backend.
const QString mayBeTemporary = QStringLiteral("These rows may have been read from a temporary table, which ended "
                                              "with its connection; run the query again to see what the server "
                                              "holds.");

// The parts of a result view that tell the user what it holds and offers.
struct Shown
{
    explicit Shown(ResultView *view)
        : view(view)
    {
    }
    QString title() const { return label("titleLabel")->text(); }
    QString footer() const { return label("statusLabel")->text(); }
    // The footer, its row count and time left out, as "start|end".
    bool footerIs(const QString &shape) const
    {
        const QStringList ends = shape.split(QLatin1Char('|'));
        return footer().startsWith(ends.at(0)) && footer().endsWith(ends.at(1));
    }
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

// Whether that backend waits for the advisory lock of that key. pg_locks holds
// the request for as long as the wait lasts; pg_stat_activity's wait event is
// cleared whenever the backend wakes in its wait (its deadlock check, a signal
// from another backend's DROP DATABASE), which a busy machine may show.
bool waitsForAdvisoryLock(const EditorPageFixture &f, const QByteArray &pid, int key)
{
    return f.column("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = "
                    + QByteArray::number(key) + " AND pid = " + pid)
        == QStringList{QStringLiteral("1")};
}

// A page on a database that holds shop.customers, and its Results tab.
struct CustomersPage
{
    explicit CustomersPage(const QString &prefix)
        : f(prefix)
    {
        const test::PgTestServer &pg = test::PgTestServer::instance();
        if (!pg.exec(f.database, "CREATE SCHEMA shop AUTHORIZATION " + pg.user.toUtf8())
            || !f.exec("CREATE TABLE shop.customers (id int PRIMARY KEY, name text);"
                       "INSERT INTO shop.customers SELECT g, 'c' || g FROM generate_series(1, 5) g;"))
            qFatal("shop.customers was not made");
        page = f.page(f.connect());
        view = page->resultPanel()->resultView();
        model = view->model();
        shown.view = view;
    }

    // Waits until the page's statement sleeps on the server.
    bool waitForSleep() const
    {
        const QByteArray pid = QByteArray::number(page->connection()->backendPid());
        return test::waitForExternal([&] {
            return f.column("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid
                            + " AND wait_event = 'PgSleep'")
                == QStringList{QStringLiteral("1")};
        });
    }

    EditorPageFixture f;
    std::unique_ptr<EditorPage> page;
    ResultView *view = nullptr;
    ResultModel *model = nullptr;
    Shown shown{nullptr};
};

// Answers the next export dialog with every row, into that file.
void answerExportDialog(QObject *context, const QString &path)
{
    QTimer::singleShot(0, context, [path] {
        auto *dialog = qobject_cast<ExportDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QComboBox *>(QStringLiteral("rows"))->setCurrentIndex(ExportDialog::All);
        dialog->findChild<QLineEdit *>(QStringLiteral("path"))->setText(path);
        dialog->accept();
    });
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
    void editsReplacedInATransactionAreNeverSaved();
    void aSaveWhoseQueryFailsAgainShowsThatFailure();
    void aLaterPartOfAJoinedTextFails_data();
    void aLaterPartOfAJoinedTextFails();
    void aLaterPartOfAJoinedTextIsCancelled_data();
    void aLaterPartOfAJoinedTextIsCancelled();
    void rowsThenALostConnection_data();
    void rowsThenALostConnection();
    void aLaterPartEndsWithTheConnection_data();
    void aLaterPartEndsWithTheConnection();
    void aCommitLostOnItsWay_data();
    void aCommitLostOnItsWay();
    void aCommitBeforeSwitchingLostOnItsWay();
    void aCommitCutByDisconnect_data();
    void aCommitCutByDisconnect();
    void aFirstFetchEndsWithItsConnection_data();
    void aFirstFetchEndsWithItsConnection();
    void whatEndsWithTheConnectionIsNamed_data();
    void whatEndsWithTheConnectionIsNamed();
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
    CustomersPage c(QStringLiteral("ep_outcome"));
    QStringList asked; // every question box and dialog the page put up
    c.page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        asked << box.text();
        return nullptr;
    };
    QString proposed;
    c.page->prompts.dialog = [&](QDialog &dialog) {
        asked << dialog.windowTitle();
        proposed = static_cast<SaveChangesDialog &>(dialog).statementText();
        return int(QDialog::Rejected);
    };
    c.view->setViewMode(ResultView::ViewMode(mode));

    // A new query's rows replace pending edits without a question: the way
    // every result without rows must replace them too.
    showCustomers(*c.page);
    c.model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(c.model->hasChanges());
    QVERIFY(runScript(*c.page, QStringLiteral("SELECT 2 AS other")));
    QVERIFY(!c.model->hasChanges());
    QVERIFY(asked.isEmpty());

    showCustomers(*c.page);
    c.model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(runScript(*c.page, script));
    QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char('\n'))));

    // The body and the header tell the last statement's result.
    if (error)
        QVERIFY2(messagesOf(*c.page).contains(QStringLiteral("division by zero")), qPrintable(messagesOf(*c.page)));
    QVERIFY2(c.shown.message().startsWith(message), qPrintable(c.shown.message()));
    QCOMPARE(c.shown.title(), title);
    // Nothing of the customers' rows is left: no footer, no edit target,
    // no pending edit, nothing to edit or export, nothing to run again.
    QCOMPARE(c.model->columnCount(), 0);
    QVERIFY(!c.model->hasChanges());
    QVERIFY(c.model->editTarget().table.isEmpty());
    QVERIFY2(!c.shown.editingShown(), qPrintable(c.shown.editing()));
    QVERIFY2(!c.shown.footer().contains(QStringLiteral("row(s)")), qPrintable(c.shown.footer()));
    QVERIFY(!c.shown.editEnabled());
    QVERIFY(!c.shown.exportEnabled());
    QVERIFY(!c.shown.action("runAgainAction")->isEnabled());
    QVERIFY(!c.page->lastQueryJob());
    if (mode == ResultView::Record)
        QVERIFY(c.view->findChild<QLabel *>(QStringLiteral("recordLabel"))->text().isEmpty());

    // Add Row and Save propose no statement for the table.
    QAction *addRow = c.shown.action("list-add");
    QVERIFY(!addRow->isEnabled());
    addRow->trigger();
    c.page->saveChanges(true);
    QVERIFY(!c.page->isRunning());
    QVERIFY2(proposed.isEmpty(), qPrintable(proposed));
    QVERIFY(asked.isEmpty());

    // "All rows" does not run the customers query again.
    const QString path = c.f.dir.filePath(QStringLiteral("all.csv"));
    const qsizetype from = messagesOf(*c.page).size();
    c.page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(waitIdle(*c.page));
    const QString log = messagesOf(*c.page).mid(from);
    QVERIFY2(!log.contains(QStringLiteral("Exporting every row")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("There is no query to run again for the export.")), qPrintable(log));
    QVERIFY(!QFile::exists(path));

    // The next query's rows are shown and editable as always.
    showCustomers(*c.page);
    QCOMPARE(c.model->value(0, 0), std::optional<QByteArray>("1"));
}

// Nothing is sent, so nothing replaces the rows shown.
void TestEditorPageOutcome::aRunOfMetaCommandsOnlyKeepsTheRows()
{
    CustomersPage c(QStringLiteral("ep_outcome_meta"));
    showCustomers(*c.page);
    c.model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(runScript(*c.page, QStringLiteral("\\set n 5\n")));
    QVERIFY(messagesOf(*c.page).contains(QStringLiteral("Nothing to run here")));
    QVERIFY(c.model->hasChanges());
    QCOMPARE(c.model->editTarget().table, QStringLiteral("customers"));
    QVERIFY(c.page->lastQueryJob());
}

// A statement that ends with the connection returned that failure: the rows
// of an earlier run do not stay editable behind it.
void TestEditorPageOutcome::lostConnectionReplacesTheRows()
{
    CustomersPage c(QStringLiteral("ep_outcome_lost"));
    showCustomers(*c.page);
    c.model->setValue(0, 1, QByteArray("edited"));

    startScript(*c.page, QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY(c.waitForSleep());
    const QByteArray pid = QByteArray::number(c.page->connection()->backendPid());
    QVERIFY(test::PgTestServer::instance().exec(c.f.database, "SELECT pg_terminate_backend(" + pid + ")"));
    WAIT_COMPARE(c.page->connection()->state(), pg::Connection::Failed);
    QVERIFY(!c.page->isRunning());
    QCOMPARE(c.shown.title(), QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY2(c.shown.message().contains(QStringLiteral("terminating connection")), qPrintable(c.shown.message()));
    QCOMPARE(c.model->columnCount(), 0);
    QVERIFY(!c.model->hasChanges());
    QVERIFY(!c.shown.editEnabled());
    QVERIFY(!c.page->lastQueryJob());
}

// Inside an open transaction: the edits a command replaced are not saved by
// a later Save, nor kept by the commit.
void TestEditorPageOutcome::editsReplacedInATransactionAreNeverSaved()
{
    CustomersPage c(QStringLiteral("ep_outcome_tx"));
    QVERIFY(runScript(*c.page, QStringLiteral("BEGIN")));
    showCustomers(*c.page);
    QCOMPARE(c.page->connection()->transactionStatus(), 2); // open
    c.model->setValue(0, 1, QByteArray("edited"));
    QVERIFY(runScript(*c.page, QStringLiteral("UPDATE shop.customers SET name = 'two' WHERE id = 2")));
    QVERIFY(!c.model->hasChanges());
    c.page->saveChanges(false);
    QVERIFY(!c.page->isRunning());
    QVERIFY(runScript(*c.page, QStringLiteral("COMMIT")));
    QVERIFY(!messagesOf(*c.page).contains(QStringLiteral("Saved")));
    QCOMPARE(c.f.column("SELECT name FROM shop.customers WHERE id IN (1, 2) ORDER BY id"),
             (QStringList{QStringLiteral("c1"), QStringLiteral("two")}));
}

// The save is done; the query run again to show the saved rows fails.
// Messages shows that failure; the saved rows stay shown as saved,
// read-only, and nothing is left to save a second time.
void TestEditorPageOutcome::aSaveWhoseQueryFailsAgainShowsThatFailure()
{
    CustomersPage c(QStringLiteral("ep_outcome_save"));
    const QString query =
        QStringLiteral("SELECT id, name FROM shop.customers WHERE 1/(length(name) - 4) IS NOT NULL ORDER BY id");
    QVERIFY(runScript(*c.page, query));
    WAIT_VERIFY2(!c.model->editTarget().keyColumns.empty(), qPrintable(c.model->editTarget().error));
    c.model->setValue(0, 1, QByteArray("boom"));
    const qsizetype from = messagesOf(*c.page).size();
    c.page->saveChanges(false);
    QVERIFY(waitIdle(*c.page));
    const QString log = messagesOf(*c.page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("division by zero")), qPrintable(log));
    QCOMPARE(c.f.column("SELECT name FROM shop.customers WHERE id = 1"), QStringList{QStringLiteral("boom")});
    QVERIFY2(log.contains(QStringLiteral("the saved rows stay shown as saved, read-only. Run the query again to see "
                                         "what the server holds.")),
             qPrintable(log));
    QCOMPARE(c.shown.title(), EditorPage::preview(query.toUtf8()));
    QCOMPARE(c.model->value(0, 1), std::optional<QByteArray>("boom"));
    QVERIFY(!c.model->hasChanges());
    QVERIFY(c.model->editTarget().keyColumns.empty());
    QVERIFY(!c.shown.editEnabled());
}

void TestEditorPageOutcome::aLaterPartOfAJoinedTextFails_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("footer"); // what it starts and ends with, split at "|"
    QTest::addColumn<bool>("complete");

    QTest::newRow("after the rows") << customers + QStringLiteral(" \\; SELECT 1/0") << 5
                                    << QStringLiteral("5 row(s), |; a later part of the text failed") << true;
    QTest::newRow("after the rows and a command")
        << customers + QStringLiteral(" \\; SET application_name = 'x' \\; SELECT 1/0") << 5
        << QStringLiteral("5 row(s), |; a later part of the text failed") << true;
    // Past one chunk of rows, so that rows arrive before the error with either libpq.
    QTest::newRow("on the way")
        << QStringLiteral("SELECT 1 AS a \\; SELECT 6/(1500-g) AS q FROM generate_series(1,3000) g") << -1
        << QStringLiteral("Failed after |: the rows are partial") << false;
}

// Rows of a joined text whose later part failed are that result set whole:
// the footer says what failed without calling them partial, and "All rows"
// writes them rather than running the text again. They stay read-only, as
// the rows of every failed run do.
void TestEditorPageOutcome::aLaterPartOfAJoinedTextFails()
{
    QFETCH(QString, script);
    QFETCH(int, rows);
    QFETCH(QString, footer);
    QFETCH(bool, complete);
    CustomersPage c(QStringLiteral("ep_outcome_joined"));
    showCustomers(*c.page);
    QVERIFY(runScript(*c.page, script));
    QVERIFY(messagesOf(*c.page).contains(QStringLiteral("division by zero")));
    if (rows >= 0)
        QCOMPARE(c.model->rowCount(), rows);
    QVERIFY(c.model->rowCount() > 0);
    QVERIFY2(c.shown.footerIs(footer), qPrintable(c.shown.footer()));
    QVERIFY(c.model->editTarget().keyColumns.empty());
    QVERIFY(!c.shown.editEnabled());
    QVERIFY(c.shown.exportEnabled());

    const QString path = c.f.dir.filePath(QStringLiteral("all.csv"));
    const qsizetype from = messagesOf(*c.page).size();
    answerExportDialog(this, path);
    c.view->exportWithDialog();
    QVERIFY(waitIdle(*c.page));
    const QString log = messagesOf(*c.page).mid(from);
    // Partial rows: "All rows" means running the text again (here refused,
    // as it holds two statements); whole ones are written as they are.
    QVERIFY2(log.contains(QStringLiteral("every row")) != complete, qPrintable(log));
    QCOMPARE(QFile::exists(path), complete);
    if (complete) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count('\n'), rows + 1);
    }
}

void TestEditorPageOutcome::aLaterPartOfAJoinedTextIsCancelled_data()
{
    QTest::addColumn<bool>("flushed"); // the rows reach the page before the cancel
    QTest::newRow("rows shown") << true;
    // The server sends them only with the cancel's error: they are skipped, and counted.
    QTest::newRow("rows on their way") << false;
}

// The same for a cancel that stops a later part.
void TestEditorPageOutcome::aLaterPartOfAJoinedTextIsCancelled()
{
    QFETCH(bool, flushed);
    CustomersPage c(QStringLiteral("ep_outcome_cancel"));
    // A notice makes the server send what it holds.
    startScript(*c.page, customers + QStringLiteral(" \\; DO $$BEGIN %1 PERFORM pg_sleep(600); END$$")
                             .arg(flushed ? QStringLiteral("RAISE NOTICE 'sleeping';") : QString()));
    QVERIFY(c.waitForSleep());
    if (flushed)
        WAIT_VERIFY(messagesOf(*c.page).contains(QStringLiteral("sleeping")));
    c.page->cancel();
    QVERIFY(waitIdle(*c.page));
    QVERIFY(messagesOf(*c.page).contains(QStringLiteral("canceling statement due to user request")));
    QCOMPARE(c.view->model()->rowCount(), flushed ? 5 : 0);
    const QString footer = flushed ? QStringLiteral("5 row(s), |; a later part of the text was cancelled")
                                   : QStringLiteral("Cancelled after 0 row(s), |: the rows are partial");
    QVERIFY2(c.shown.footerIs(footer), qPrintable(c.shown.footer()));
    QVERIFY(!c.shown.editEnabled());
}

void TestEditorPageOutcome::rowsThenALostConnection_data()
{
    QTest::addColumn<bool>("earlierRows"); // the page showed other rows before
    QTest::addColumn<bool>("row");         // the server sends a row before it ends the connection
    QTest::addColumn<bool>("session");     // the server ends the profile's session first
    QTest::newRow("fresh page") << false << true << false;
    QTest::newRow("after a query") << true << true << false;
    QTest::newRow("no row, after a query") << true << false << false;
    QTest::newRow("the session too") << true << true << true;
    QTest::newRow("no row, the session too") << true << false << true;
}

// The server sends a row, then ends the page's connection. The row's
// statement never ended, so nothing told what it read (a temporary table
// would have ended with the backend): the row goes, saying so, and nothing
// is left to export or run again. Without a row the error replaces what was
// shown.
void TestEditorPageOutcome::rowsThenALostConnection()
{
    QFETCH(bool, earlierRows);
    QFETCH(bool, row);
    QFETCH(bool, session);
    const bool rowSent = row;
#ifdef LIBPQ_HAS_CHUNK_MODE
    // Chunked rows: libpq drops the chunk it had not handed out when the
    // connection ends, so the row never arrives and the error replaces what was shown.
    row = false;
#endif
    CustomersPage c(QStringLiteral("ep_outcome_rowlost"));
    if (earlierRows)
        showCustomers(*c.page);
    // Every other client of the database is the session's.
    const QString others = QStringLiteral("(SELECT count(pg_terminate_backend(pid))::int FROM pg_stat_activity WHERE "
                                          "pid <> pg_backend_pid() AND datname = current_database())");
    const QString ends = session ? QStringLiteral("pg_terminate_backend(pg_backend_pid() + 0 * %1)").arg(others)
                                 : QStringLiteral("pg_terminate_backend(pg_backend_pid())");
    const QString script = rowSent ? QStringLiteral("SELECT %1").arg(ends)
                               : QStringLiteral("DO $$BEGIN PERFORM %1; PERFORM pg_sleep(600); END$$").arg(ends);
    const qsizetype from = messagesOf(*c.page).size();
    startScript(*c.page, script);
    WAIT_VERIFY(!c.page->isRunning());
    if (session)
        WAIT_COMPARE(c.page->session()->state(), Session::Failed);
    else
        QCOMPARE(c.page->connection()->state(), pg::Connection::Failed);
    QCOMPARE(c.shown.title(), EditorPage::preview(script.toUtf8()));
    auto *stack = c.view->findChild<QStackedWidget *>();

    // Messages: the server's reason once, then what to do.
    QString log = messagesOf(*c.page).mid(from);
    // Read before the page's own end, the profile's end is told in a line of
    // its own, with the same reason.
    if (session)
        log.remove(QRegularExpression(QStringLiteral("The connection of [^\n]* used for the tree and the "
                                                     "catalog ended[^\n]*")));
    QCOMPARE(log.count(QStringLiteral("terminating connection due to administrator command")), 1);
    QCOMPARE(log.count(QStringLiteral("Not connected: use Reconnect to connect to test server again")), 1);
    if (!session) // the session's end gives up a statement still running
        QVERIFY2(!log.contains(QStringLiteral("ended with the connection")), qPrintable(log));

    if (!row) {
        QVERIFY2(c.shown.message().contains(QStringLiteral("terminating connection")), qPrintable(c.shown.message()));
        QCOMPARE(stack->currentWidget(), c.view->findChild<QWidget *>(QStringLiteral("messageLabel")));
        QVERIFY2(!c.shown.footer().contains(QStringLiteral("Running")), qPrintable(c.shown.footer()));
        QCOMPARE(c.model->columnCount(), 0);
        QVERIFY(!c.shown.exportEnabled());
        QVERIFY(!c.page->lastQueryJob());
    } else {
        QCOMPARE(c.shown.message(), mayBeTemporary);
        QVERIFY2(log.contains(mayBeTemporary), qPrintable(log));
        QCOMPARE(stack->currentWidget(), c.view->findChild<QWidget *>(QStringLiteral("messageLabel")));
        QCOMPARE(c.model->columnCount(), 0);
        QVERIFY(!c.shown.exportEnabled());
        QVERIFY(!c.page->lastQueryJob());
    }

    // Reconnecting brings the page back; the footer stays as it ended.
    const QString footer = c.shown.footer();
    QVERIFY(c.f.browser->reconnectProfile(c.f.profile.id, false));
    WAIT_COMPARE(c.page->connection()->state(), pg::Connection::Ready);
    QCOMPARE(c.shown.footer(), footer);
    QVERIFY(runScript(*c.page, QStringLiteral("SELECT 1")));
    QVERIFY(c.shown.footer().startsWith(QStringLiteral("1 row(s), ")));
}

void TestEditorPageOutcome::aLaterPartEndsWithTheConnection_data()
{
    QTest::addColumn<bool>("reconnect"); // the user reconnects; else the server ends the backend
    QTest::newRow("ended by the server") << false;
    QTest::newRow("Reconnect") << true;
}

// The connection ends in a later part of a joined text, after the rows of
// an earlier part were whole: the text never ended, so their table was not
// looked up, and they end with the backend as rows of a temporary table
// would.
void TestEditorPageOutcome::aLaterPartEndsWithTheConnection()
{
    QFETCH(bool, reconnect);
    CustomersPage c(QStringLiteral("ep_outcome_laterlost"));
    // A notice makes the server send the rows it holds.
    startScript(*c.page,
                customers + QStringLiteral(" \\; DO $$BEGIN RAISE NOTICE 'sleeping'; PERFORM pg_sleep(600); END$$"));
    QVERIFY(c.waitForSleep());
    WAIT_VERIFY(messagesOf(*c.page).contains(QStringLiteral("sleeping")));
    if (reconnect) {
        QVERIFY(c.f.browser->reconnectProfile(c.f.profile.id, false));
    } else {
        const QByteArray pid = QByteArray::number(c.page->connection()->backendPid());
        QVERIFY(test::PgTestServer::instance().exec(c.f.database, "SELECT pg_terminate_backend(" + pid + ")"));
    }
    WAIT_VERIFY(!c.page->isRunning());
    QCOMPARE(c.model->columnCount(), 0);
    QCOMPARE(c.shown.message(), mayBeTemporary);
    QCOMPARE(c.view->findChild<QStackedWidget *>()->currentWidget(),
             c.view->findChild<QWidget *>(QStringLiteral("messageLabel")));
    QVERIFY(!c.shown.editEnabled() && !c.shown.exportEnabled());
    QVERIFY(!c.page->lastQueryJob());
    WAIT_COMPARE(c.page->connection()->state(), reconnect ? pg::Connection::Ready : pg::Connection::Failed);
}

namespace {

enum class Commit { Save, Toolbar, Typed, Joined, NotSent };

// A page that reaches the server through a forwarder the test can cut, on a
// database whose commits of new shop.items rows wait for a lock the test holds.
struct GatedPage
{
    GatedPage()
        : f(QStringLiteral("ep_outcome_commit"))
        , proxy(quint16(test::PgTestServer::instance().port))
    {
        const test::PgTestServer &pg = test::PgTestServer::instance();
        if (!pg.exec(f.database, "CREATE SCHEMA shop AUTHORIZATION " + pg.user.toUtf8())
            || !f.exec("CREATE TABLE shop.items (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text);"
                       "CREATE FUNCTION shop.gate() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_advisory_xact_lock(43); RETURN NULL; END$$;"
                       "CREATE CONSTRAINT TRIGGER gate AFTER INSERT ON shop.items DEFERRABLE INITIALLY DEFERRED "
                       "FOR EACH ROW EXECUTE FUNCTION shop.gate();"))
            qFatal("shop.items was not made");
        if (!proxy.listen())
            qFatal("the forwarder does not listen");
        f.connectThrough(proxy.port());
        page = f.page(f.connect());
        model = page->resultPanel()->resultView()->model();
        holder.open(pg.conninfo(f.database, false));
        if (!test::waitForState(holder, pg::Connection::Ready) || !holder.execute("SELECT pg_advisory_lock(43)")
            || !test::waitForState(holder, pg::Connection::Ready))
            qFatal("the lock was not taken");
        pid = QByteArray::number(page->connection()->backendPid());
    }
    ~GatedPage() { holder.close(); }

    // The page's backend waits for the gate.
    bool waiting() const { return waitsForAdvisoryLock(f, pid, 43); }
    // Frees the lock and waits until the page's old backend has gone.
    bool release()
    {
        return holder.execute("SELECT pg_advisory_unlock(43)") && test::waitForState(holder, pg::Connection::Ready)
            && test::waitForExternal([&] {
                   return f.column("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)
                       == QStringList{QStringLiteral("0")};
               });
    }
    QStringList rows() const { return f.column("SELECT count(*) FROM shop.items"); }

    EditorPageFixture f;
    test::Proxy proxy;
    std::unique_ptr<EditorPage> page;
    ResultModel *model = nullptr;
    pg::Connection holder;
    QByteArray pid;
};

} // namespace

void TestEditorPageOutcome::aCommitLostOnItsWay_data()
{
    QTest::addColumn<Commit>("commit");
    QTest::newRow("the save's") << Commit::Save;
    QTest::newRow("the toolbar's") << Commit::Toolbar;
    QTest::newRow("typed") << Commit::Typed;
    QTest::newRow("in a joined text") << Commit::Joined;
    // The connection ends before the COMMIT is sent: the outcome is known.
    QTest::newRow("not sent yet") << Commit::NotSent;
}

// The connection ends while a COMMIT waits on the server, which commits once
// the lock it waits for is free: the page cannot know, and says so; a saved
// edit is not left pending for a second Save to insert again.
void TestEditorPageOutcome::aCommitLostOnItsWay()
{
    QFETCH(Commit, commit);
    GatedPage g;
    EditorPage *page = g.page.get();
    ResultModel *model = g.model;
    const Shown shown(page->resultPanel()->resultView());

    const QString insert = QStringLiteral("INSERT INTO shop.items (name) VALUES ('new')");
    switch (commit) {
    case Commit::Save:
        QVERIFY(runScript(*page, QStringLiteral("SELECT * FROM shop.items ORDER BY id")));
        WAIT_VERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(model->addRow(), 1, QByteArray("new"));
        page->saveChanges(false);
        break;
    case Commit::Toolbar:
        page->begin();
        QVERIFY(waitIdle(*page));
        QVERIFY(runScript(*page, insert));
        page->commit();
        break;
    case Commit::Typed:
        QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
        QVERIFY(runScript(*page, insert));
        startScript(*page, QStringLiteral("COMMIT"));
        break;
    case Commit::Joined:
        startScript(*page, QStringLiteral("BEGIN \\; %1 \\; COMMIT").arg(insert));
        break;
    case Commit::NotSent:
        QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
        QVERIFY(runScript(*page, insert));
        startScript(*page, QStringLiteral("SELECT pg_advisory_lock(43)"));
        break;
    }
    QVERIFY(page->isRunning());
    WAIT_EXTERNAL_VERIFY(g.waiting());
    const qsizetype from = messagesOf(*page).size();
    g.proxy.cut();
    WAIT_VERIFY(!page->isRunning() && page->connection()->state() != pg::Connection::Busy);
    const QString log = messagesOf(*page).mid(from);
    const bool sent = commit != Commit::NotSent;
    QVERIFY2(log.contains(QStringLiteral("whether the server committed the transaction is unknown")) == sent,
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("the server rolls back whatever it had not committed")) != sent,
             qPrintable(log));

    // The server goes on: a COMMIT it got completes once the lock is free.
    // No cancel reaches it, the network being gone.
    QVERIFY(g.release());
    const QStringList held = g.rows();
    QCOMPARE(held, QStringList{sent ? QStringLiteral("1") : QStringLiteral("0")});

    if (commit == Commit::Save) {
        // Nothing is left to save again: the rows went as a ROLLBACK's do.
        QVERIFY(!model->hasChanges());
        QVERIFY(model->editTarget().keyColumns.empty());
        QCOMPARE(model->columnCount(), 0);
        QVERIFY2(shown.message().contains(QStringLiteral("is unknown")), qPrintable(shown.message()));
        QVERIFY(!shown.editEnabled());
        QVERIFY(!page->lastQueryJob());
    }
    g.proxy.reopen();
    QVERIFY(g.f.browser->reconnectProfile(g.f.profile.id, false));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(g.rows(), held);
}

// The commit the page makes before it gives up its connection: lost on its
// way, it is not called failed.
void TestEditorPageOutcome::aCommitBeforeSwitchingLostOnItsWay()
{
    GatedPage g;
    EditorPage *page = g.page.get();
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO shop.items (name) VALUES ('new')")));
    QStringList asked;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        asked << box.text();
        if (asked.size() == 1) {
            // The commit runs in the page's own event loop: the forwarder
            // is cut from there, once the COMMIT waits on the server.
            auto *watch = new QTimer(page);
            QObject::connect(watch, &QTimer::timeout, page, [&g, watch] {
                if (!g.waiting())
                    return;
                watch->deleteLater();
                g.proxy.cut();
            });
            watch->start(test::ExternalRecheckMs);
        }
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::AcceptRole)
                return button; // Commit, then OK
        }
        return nullptr;
    };
    QVERIFY(!page->changeConnection(nullptr, QString()));
    QCOMPARE(asked.size(), 2);
    QVERIFY2(asked.at(1).contains(QStringLiteral("whether the transaction was committed is unknown")),
             qPrintable(asked.at(1)));
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("whether the server committed the transaction is unknown")),
             qPrintable(messagesOf(*page)));
    QVERIFY(g.release());
}

void TestEditorPageOutcome::aCommitCutByDisconnect_data()
{
    QTest::addColumn<Commit>("commit");
    QTest::newRow("the save's") << Commit::Save;
    QTest::newRow("the toolbar's") << Commit::Toolbar;
}

// Disconnect while a COMMIT waits on the server: nothing can roll it back,
// so the busy editors' question is not asked; the page waits in the
// Committing box, whose Stop Waiting calls the Disconnect off and cuts the
// page's connection: told as a lost COMMIT is, and a save's edits are not
// left pending.
void TestEditorPageOutcome::aCommitCutByDisconnect()
{
    QFETCH(Commit, commit);
    GatedPage g;
    EditorPage *page = g.page.get();
    ResultModel *model = g.model;
    const Shown shown(page->resultPanel()->resultView());
    if (commit == Commit::Save) {
        QVERIFY(runScript(*page, QStringLiteral("SELECT * FROM shop.items ORDER BY id")));
        WAIT_VERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(model->addRow(), 1, QByteArray("new"));
        page->saveChanges(false);
    } else {
        page->begin();
        QVERIFY(waitIdle(*page));
        QVERIFY(runScript(*page, QStringLiteral("INSERT INTO shop.items (name) VALUES ('new')")));
        page->commit();
    }
    QVERIFY(page->isRunning());
    WAIT_EXTERNAL_VERIFY(g.waiting());
    const qsizetype from = messagesOf(*page).size();
    page->prompts.box = [](QMessageBox &box) -> QAbstractButton * {
        qWarning("unexpected question: %s", qPrintable(box.text()));
        return nullptr;
    };
    QStringList busy;
    g.f.browser->confirmHook = [&busy](const QString &question) {
        busy << question;
        return true;
    };
    test::WaitBoxExit stop(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));
    QVERIFY(!g.f.browser->disconnectProfile(g.f.profile.id, true));
    QVERIFY2(busy.isEmpty(), qPrintable(busy.join(QLatin1Char('\n'))));
    QCOMPARE(stop.shown, 1);
    QVERIFY(!page->isRunning() && page->session());
    const QString log = messagesOf(*page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("Stopped waiting for the COMMIT: the connection to test server was closed.")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("whether the server committed the transaction is unknown")), qPrintable(log));
    QVERIFY2(!shown.message().startsWith(QStringLiteral("INSERT")), qPrintable(shown.message()));
    if (commit == Commit::Save) {
        QVERIFY(!model->hasChanges());
        QCOMPARE(model->columnCount(), 0);
        QVERIFY2(shown.message().contains(QStringLiteral("is unknown")), qPrintable(shown.message()));
        QVERIFY(!page->lastQueryJob());
    }
    // Whatever the server did, nothing is saved a second time.
    QVERIFY(g.release());
    const QStringList held = g.rows();
    QVERIFY(page->changeConnection(g.f.connect(), QString()));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(g.rows(), held);
}

void TestEditorPageOutcome::aFirstFetchEndsWithItsConnection_data()
{
    QTest::addColumn<bool>("toOtherProfile");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("switch to another profile, Stop and Roll Back") << true;
}

// A fresh page's first rows are on their way when the page loses their
// connection. Cut off by Disconnect, their statement never ended, so nothing
// told what they were read from: they end with the backend, as rows of a
// temporary table do. Rows of the old database never stay on a page that now
// uses another, and no footer is left running.
void TestEditorPageOutcome::aFirstFetchEndsWithItsConnection()
{
    QFETCH(bool, toOtherProfile);
    EditorPageFixture f(QStringLiteral("ep_outcome_fetch"));
    config::ConnectionProfile second = f.profile;
    second.id = QUuid::createUuid();
    second.name = QStringLiteral("second");
    f.browser.reset();
    config::ProfileStore(*f.settings).save(second);
    f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    Session *session = f.connect();
    f.browser->connectProfile(second.id);
    QVERIFY(test::waitUntil([&] { return f.browser->connectedSessions().size() == 2; }));
    Session *other = f.browser->connectedSessions().front() == session ? f.browser->connectedSessions().back()
                                                                       : f.browser->connectedSessions().front();
    auto page = f.page(session);
    const Shown shown(page->resultPanel()->resultView());
    ResultModel *model = page->resultPanel()->resultView()->model();
    const QByteArray pid = QByteArray::number(page->connection()->backendPid());

    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    QVERIFY(test::waitForState(holder, pg::Connection::Ready));
    QVERIFY(holder.execute("SELECT pg_advisory_lock(48)"));
    QVERIFY(test::waitForState(holder, pg::Connection::Ready));
    startScript(*page, QStringLiteral("SELECT g, CASE WHEN g = 1500 THEN pg_advisory_lock(48)::text END "
                                      "FROM generate_series(1, 3000) g"));
    QVERIFY(test::waitUntil([&] { return model->rowCount() >= 1000; }));
    WAIT_EXTERNAL_VERIFY(waitsForAdvisoryLock(f, pid, 48));
    QCOMPARE(shown.footer(), QStringLiteral("Running…"));
    const qsizetype from = messagesOf(*page).size();
    if (toOtherProfile) {
        page->prompts.box = [](QMessageBox &box) -> QAbstractButton * {
            for (QAbstractButton *button : box.buttons()) {
                if (box.buttonRole(button) == QMessageBox::DestructiveRole)
                    return button; // Stop and Roll Back
            }
            return nullptr;
        };
        QVERIFY(page->changeConnection(other, QString()));
        QCOMPARE(page->session(), other);
    } else {
        f.browser->confirmHook = [](const QString &) { return true; };
        QVERIFY(f.browser->disconnectProfile(f.profile.id, true));
        QVERIFY(!page->session());
    }
    QVERIFY(!page->isRunning());
    QVERIFY2(!shown.footer().contains(QStringLiteral("Running")), qPrintable(shown.footer()));
    const QString log = messagesOf(*page).mid(from);
    QCOMPARE(model->columnCount(), 0);
    // Stopped, the statement ends on its connection, which then says that no
    // temporary table was there; cut off, nothing says.
    const QString reason = toOtherProfile ? QStringLiteral("These rows were read on test server; this page now uses "
                                                           "second. Run the query to read rows there.")
                                          : mayBeTemporary;
    QCOMPARE(shown.message(), reason);
    QVERIFY2(log.contains(reason), qPrintable(log));
    if (!toOtherProfile)
        QVERIFY2(log.contains(QStringLiteral("The connection to test server was closed to disconnect.")),
                 qPrintable(log));
    QVERIFY(!shown.editEnabled() && !shown.exportEnabled());
    QVERIFY(!page->lastQueryJob());
    holder.close();
}

void TestEditorPageOutcome::whatEndsWithTheConnectionIsNamed_data()
{
    QTest::addColumn<bool>("exporting");
    QTest::addColumn<bool>("disconnecting");
    QTest::newRow("an autocommit SELECT, Reconnect") << false << false;
    QTest::newRow("an All rows export, Reconnect") << true << false;
    QTest::newRow("an All rows export, Disconnect") << true << true;
}

// Reconnect or Disconnect while a statement runs in autocommit: no
// transaction is said to have ended, and an export says it was not written.
void TestEditorPageOutcome::whatEndsWithTheConnectionIsNamed()
{
    QFETCH(bool, exporting);
    QFETCH(bool, disconnecting);
    CustomersPage c(QStringLiteral("ep_outcome_named"));
    const QByteArray pid = QByteArray::number(c.page->connection()->backendPid());
    const QString query = QStringLiteral("SELECT id FROM shop.customers WHERE pg_advisory_xact_lock(49) IS NOT NULL");
    if (exporting)
        QVERIFY(runScript(*c.page, query));
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(c.f.database, false));
    QVERIFY(test::waitForState(holder, pg::Connection::Ready));
    QVERIFY(holder.execute("SELECT pg_advisory_lock(49)"));
    QVERIFY(test::waitForState(holder, pg::Connection::Ready));
    const QString path = c.f.dir.filePath(QStringLiteral("all.csv"));
    const qsizetype from = messagesOf(*c.page).size();
    if (exporting)
        c.page->exportAll(catalog::ExportOptions(), path);
    else
        startScript(*c.page, query);
    QVERIFY(c.page->isRunning());
    WAIT_EXTERNAL_VERIFY(waitsForAdvisoryLock(c.f, pid, 49));
    if (disconnecting)
        QVERIFY(c.f.browser->disconnectProfile(c.f.profile.id, false));
    else
        QVERIFY(c.f.browser->reconnectProfile(c.f.profile.id, false));
    QVERIFY(!c.page->isRunning());
    const QString log = messagesOf(*c.page).mid(from);
    QVERIFY2(!log.contains(QStringLiteral("The transaction that was open")), qPrintable(log));
    QVERIFY2(log.contains(disconnecting ? QStringLiteral("The connection to test server was closed to disconnect.")
                                        : QStringLiteral("The connection to test server was closed to reconnect.")),
             qPrintable(log));
    QCOMPARE(log.contains(QStringLiteral("Export of %1 was not written.").arg(path)), exporting);
    QVERIFY(!QFile::exists(path));
    holder.close();
}

QTEST_MAIN(TestEditorPageOutcome)
#include "tst_editorpage_outcome.moc"
