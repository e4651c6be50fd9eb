#include "EditorPageFixture.h"
#include "FileBytes.h"
#include "FullFileSystem.h"
#include "TcpProxy.h"
#include "Wait.h"

#include "catalog/Snapshot.h"
#include "pg/Connection.h"
#include "results/PlanView.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/SaveChangesDialog.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>

#include <libpq-fe.h>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::readAll;
using test::runScript;
using test::startScript;
using test::waitIdle;
using test::writeFile;

namespace {

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The lines of the Messages log that came after the given count of characters.
QString messagesSince(const EditorPage &page, qsizetype from)
{
    return messagesOf(page).mid(from);
}

// Answers each question box with the button whose text (without '&') is
// given, records what the boxes said, and runs an optional step first.
struct BoxAnswers
{
    QStringList answers; // button texts, taken in order; missing: Cancel
    QStringList titles;
    QStringList texts;
    QList<QStringList> buttons;
    std::function<void()> during;

    QAbstractButton *operator()(QMessageBox &box)
    {
        titles << box.windowTitle();
        texts << box.text();
        QStringList names;
        for (QAbstractButton *button : box.buttons())
            names << button->text().remove(QLatin1Char('&'));
        buttons << names;
        if (during)
            std::exchange(during, nullptr)();
        const QString wanted = answers.isEmpty() ? QStringLiteral("Cancel") : answers.takeFirst();
        for (QAbstractButton *button : box.buttons())
            if (button->text().remove(QLatin1Char('&')) == wanted)
                return button;
        return nullptr;
    }
};

} // namespace

class TestEditorPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    void constructionTitleAndConnectionBox();
    void unconnectedPageHintIsTrue();
    void resultsHintFollowsTheConnection();
    void rowCapIsReportedTruthfully();
    void resultSetsOfOneStatementTextKeepTheirOwnGrid();
    void rowsThatALaterStatementReplaces();
    void failureSkipsTheRestAndMarksTheScript();
    void variablesMetaCommandsAndSeparators();
    void explainAnalyzeLeavesNoTrace();
    void transactionsAndSnapshotReloads();
    void statusShowsWhereTheBatchEnded();
    void logIsCompleteWhenTheBatchEnds();
    void savingEditedRows();
    void savingSurvivesAKilledBackend();
    void savedEditsAreNeverSavedTwice();
    void aSaveRefusedLocallyRollsBack();
    void saveSummaryReadsRightInEveryForm_data();
    void saveSummaryReadsRightInEveryForm();
    void selfJoinRowsAreReadOnly();
    void dataChangingQueriesAreNotRunAgain();
    void cancelKeepsRowsAndSparesTheNextStatement();
    void exportAllRows();
    void editTargetLookupKeepsTheTransaction();
    void closingWithAnOpenTransaction();
    void nestedLoopsSurviveDestruction();
    void reconnectAndDisconnect();
    void scriptFiles();
    void fullDiskKeepsOldFiles();
    void nulInAScriptFile();
    void lostConnectionIsToldAsItIs_data();
    void lostConnectionIsToldAsItIs();
    void cancelThatFailsIsSaid();
};

void TestEditorPage::constructionTitleAndConnectionBox()
{
    EditorPageFixture f(QStringLiteral("ep_title"));
    Session *session = f.connect();
    auto page = f.page(session);
    QCOMPARE(page->title(), QStringLiteral("Script 1 · test server"));
    QCOMPARE(page->color(), QColor(QStringLiteral("#2e7d32")));
    // The log names the connection, not the page.
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Connecting to test server…")));
    WAIT_VERIFY(messagesOf(*page).contains(QStringLiteral("Connected to test server.")));
    auto *box = page->findChild<QComboBox *>();
    QCOMPARE(box->count(), 2);
    QCOMPARE(box->itemText(0), QStringLiteral("(not connected)"));
    QCOMPARE(box->currentText(), QStringLiteral("test server"));
    QVERIFY(page->runAction->isEnabled());
    QVERIFY(page->beginAction->isEnabled());
    QVERIFY(!page->commitAction->isEnabled());
    QVERIFY(!page->cancelAction->isEnabled());
    QCOMPARE(page->runAction->toolTip(),
             QStringLiteral("Run Statement (%1)").arg(QKeySequence(Qt::CTRL | Qt::Key_Return).toString(
                 QKeySequence::NativeText)));
    QCOMPARE(page->commitAction->toolTip(), QStringLiteral("Commit the transaction"));

    // Another database of the same server shows in the title and the box.
    const QString other = test::PgTestServer::instance().createDatabase(QStringLiteral("ep_other"));
    BoxAnswers answers;
    page->prompts.box = std::ref(answers);
    QVERIFY(page->changeConnection(session, other));
    QVERIFY(answers.titles.isEmpty());
    QCOMPARE(page->title(), QStringLiteral("Script 1 · test server/") + other);
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    QCOMPARE(box->currentText(), QStringLiteral("test server/") + other);
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Connecting to test server/%1…").arg(other)));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Connected to test server/%1.").arg(other)));
    // The same choice again asks nothing and changes nothing.
    QVERIFY(page->changeConnection(session, other));
    QVERIFY(answers.titles.isEmpty());
    QVERIFY(page->changeConnection(session, QString()));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    test::PgTestServer::instance().dropDatabase(other);

    // Choosing "(not connected)" in the box detaches the page; choosing the
    // server again attaches it.
    emit box->activated(0);
    QCOMPARE(page->session(), nullptr);
    QCOMPARE(page->connection()->state(), pg::Connection::Disconnected);
    QCOMPARE(page->title(), QStringLiteral("Script 1"));
    QVERIFY(!page->runAction->isEnabled());
    QCOMPARE(box->itemText(1), QStringLiteral("test server"));
    emit box->activated(1);
    QCOMPARE(page->session(), session);
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    QCOMPARE(box->currentIndex(), 1);
    // With a transaction open the switch asks first; Cancel keeps everything.
    // The question names the page without the tab's unsaved mark.
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    page->editor()->append(QStringLiteral("\n"));
    QCOMPARE(page->title(), QStringLiteral("Script 1* · test server"));
    emit box->activated(0);
    QCOMPARE(answers.texts.last(), QStringLiteral("Script 1 · test server has a transaction open. Commit it before "
                                                  "switching the connection, or roll it back?"));
    QCOMPARE(page->session(), session);
    QCOMPARE(box->currentIndex(), 1);
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QVERIFY(runScript(*page, QStringLiteral("ROLLBACK")));

    // Ctrl+Return runs from inside the editor.
    page->show();
    QVERIFY(tellmora::test::waitForExposed(page.get()));
    page->editor()->setText(QStringLiteral("SELECT 'by key' AS k"));
    page->editor()->setFocus();
    QTest::keyClick(page->editor()->viewport(), Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(waitIdle(*page));
    WAIT_VERIFY(messagesOf(*page).contains(QStringLiteral("SELECT 'by key' AS k: 1 row(s)")));
}

void TestEditorPage::unconnectedPageHintIsTrue()
{
    EditorPageFixture f(QStringLiteral("ep_hint"));
    EditorPage page(f.browser.get(), QStringLiteral("Script 1"), nullptr);
    QVERIFY(!page.runAction->isEnabled());
    const QString hint = page.findChild<QLabel *>(QStringLiteral("messageLabel"))->text();
    // The key the Run button shows, and what to do first on a page without a connection.
    QVERIFY2(hint.contains(page.runAction->shortcut().toString(QKeySequence::NativeText)), qPrintable(hint));
    QVERIFY2(hint.contains(QStringLiteral("once the page has a connection")), qPrintable(hint));
}

// The empty Results tab asks for a connection only while the page has none;
// once something was shown there, no hint replaces it.
void TestEditorPage::resultsHintFollowsTheConnection()
{
    EditorPageFixture f(QStringLiteral("ep_hint_on"));
    auto page = f.page(f.connect());
    Session *session = page->session();
    const QLabel *message = page->findChild<QLabel *>(QStringLiteral("messageLabel"));
    const auto *stack = qobject_cast<const QStackedWidget *>(message->parentWidget());
    QVERIFY(stack);
    const QString key = page->runAction->shortcut().toString(QKeySequence::NativeText);
    const auto showsHint = [&](bool connected) {
        const QString hint = message->text();
        return stack->currentWidget() == message && hint.startsWith(QStringLiteral("Run a statement with ") + key)
               && hint.contains(QStringLiteral("once the page has a connection")) != connected;
    };
    QVERIFY2(showsHint(true), qPrintable(message->text()));

    QVERIFY(page->changeConnection(nullptr, QString()));
    QVERIFY2(showsHint(false), qPrintable(message->text()));
    QVERIFY(page->changeConnection(session, QString()));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    QVERIFY2(showsHint(true), qPrintable(message->text()));

    QVERIFY(runScript(*page, QStringLiteral("SELECT 1 AS one")));
    QCOMPARE(page->resultPanel()->resultView()->model()->rowCount(), 1);
    QVERIFY(page->changeConnection(nullptr, QString()));
    QVERIFY(stack->currentWidget() != message);
    QCOMPARE(page->resultPanel()->resultView()->model()->rowCount(), 1);
}

void TestEditorPage::rowCapIsReportedTruthfully()
{
    EditorPageFixture f(QStringLiteral("ep_cap"));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();
    // Wide rows keep the server from finishing before the cancel arrives.
    const QString capped = QStringLiteral("SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 250000) g");
    qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, capped + QStringLiteral(";\nSELECT 42 AS answer;\n")));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("the statement was cancelled at the row limit")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("SELECT 42 AS answer: 1 row(s)")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("canceling statement")));

    // Alone, the grid keeps what arrived and says it is only the first rows.
    page->editor()->setText(capped);
    page->run();
    QVERIFY(waitIdle(*page));
    QVERIFY(view->model()->rowCount() >= 100000);
    QVERIFY(view->model()->rowCount() < 250000);
    bool firstRows = false;
    for (QLabel *label : view->findChildren<QLabel *>())
        firstRows = firstRows || label->text().startsWith(QStringLiteral("First "));
    QVERIFY(firstRows);

    // Narrow rows arrive faster than the cancel: the grid stops taking them
    // at the cap, and the log says how many arrived.
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SELECT g FROM generate_series(1, 5000000) g")));
    log = messagesSince(*page, from);
    QVERIFY2(view->model()->rowCount() >= 100000 && view->model()->rowCount() < 101000,
             qPrintable(QString::number(view->model()->rowCount())));
    QVERIFY2(log.contains(QStringLiteral("the statement was cancelled at the row limit"))
                 || log.contains(QStringLiteral(": 5000000 row(s)")),
             qPrintable(log));
    const QString keptRows = QString::number(view->model()->rowCount());
    QVERIFY2(log.contains(QStringLiteral("stopped after %1 row(s);").arg(keptRows))
                 || log.contains(QStringLiteral("; the first %1 are shown").arg(keptRows)),
             qPrintable(log));

    // Inside a transaction the cancel aborts it, and the page says so.
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("BEGIN;\n") + capped + QStringLiteral(";\nSELECT 'skipped';\n")));
    log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("the transaction is now aborted")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("skipped")));
    QCOMPARE(page->connection()->transactionStatus(), 3);
    QVERIFY(page->rollbackAction->isEnabled());
    QVERIFY(!page->commitAction->isEnabled());
    bool failedShown = false;
    for (QLabel *label : page->findChildren<QLabel *>())
        failedShown = failedShown || label->toolTip() == QStringLiteral("Transaction failed: roll it back");
    QVERIFY(failedShown);
    page->rollback();
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 0);

    // A data-changing statement is never reported as done when the cap's
    // cancel stopped it. The server may also finish it before the cancel
    // lands (a RETURNING query sends its rows only once it is done): then
    // every row is in, and the log says so.
    QVERIFY(f.exec("CREATE TABLE sink (g int)"));
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO sink SELECT g FROM generate_series(1, 120000) g RETURNING *")));
    log = messagesSince(*page, from);
    const QString kept = f.column("SELECT count(*) FROM sink").value(0);
    if (log.contains(QStringLiteral("nothing it changed was kept")))
        QCOMPARE(kept, QStringLiteral("0"));
    else
        QVERIFY2(log.contains(QStringLiteral(": 120000 row(s)")) && kept == QStringLiteral("120000"), qPrintable(log));
}

void TestEditorPage::resultSetsOfOneStatementTextKeepTheirOwnGrid()
{
    EditorPageFixture f(QStringLiteral("ep_sets"));
    QVERIFY(f.exec("CREATE TABLE a (id int PRIMARY KEY, name text);"
                   "CREATE TABLE b (id int PRIMARY KEY, name text);"
                   "INSERT INTO a VALUES (1, 'a one'), (2, 'a two');"
                   "INSERT INTO b VALUES (1, 'b one');"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    // One job, two result sets: the grid shows the last one alone, editable as its own table.
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM a WHERE id = 2 \\; SELECT id, name FROM b WHERE id = 1")));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty() || !model->editTarget().error.isEmpty());
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->value(0, 1), std::optional<QByteArray>("b one"));
    QCOMPARE(model->editTarget().table, QStringLiteral("b"));

    model->setValue(0, 1, QByteArray("b edited"));
    page->prompts.dialog = [](QDialog &) { return int(QDialog::Accepted); };
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT name FROM a ORDER BY id"), (QStringList{QStringLiteral("a one"), QStringLiteral("a two")}));
    QCOMPARE(f.column("SELECT name FROM b ORDER BY id"), QStringList{QStringLiteral("b edited")});

    // An empty first result set, and a command between: still only the last rows.
    QVERIFY(runScript(*page, QStringLiteral("SELECT id FROM a WHERE false \\; UPDATE a SET name = name WHERE false "
                                            "\\; SELECT name, id FROM a ORDER BY id")));
    QCOMPARE(model->columnCount(), 2);
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->value(1, 0), std::optional<QByteArray>("a two"));
}

void TestEditorPage::rowsThatALaterStatementReplaces()
{
    EditorPageFixture f(QStringLiteral("ep_replaced"));
    QVERIFY(f.exec("CREATE TABLE t (id int PRIMARY KEY, name text); INSERT INTO t VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();
    ResultModel *model = view->model();
    auto footer = [&] { return view->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(); };
    auto title = [&] { return view->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(); };

    // The last statement's rows, footer and lookup; every statement logged.
    qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1 AS first;\nSELECT 2 AS second, 3 AS third;\n"
                                            "SELECT id, name FROM t ORDER BY id;\n")));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("SELECT 1 AS first: 1 row(s)"))
                 && log.contains(QStringLiteral("SELECT 2 AS second, 3 AS third: 1 row(s)"))
                 && log.contains(QStringLiteral("SELECT id, name FROM t ORDER BY id: 2 row(s)")),
             qPrintable(log));
    QCOMPARE(title(), QStringLiteral("SELECT id, name FROM t ORDER BY id"));
    QVERIFY(footer().startsWith(QStringLiteral("2 row(s), ")));
    WAIT_COMPARE(model->editTarget().table, QStringLiteral("t"));

    // A command last: its message is shown, and no older rows linger behind it.
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1 AS first;\nUPDATE t SET name = name WHERE id = 1;\n")));
    const QLabel *messageLabel = view->findChild<QLabel *>(QStringLiteral("messageLabel"));
    QVERIFY(messageLabel->text().startsWith(QStringLiteral("UPDATE 1 in ")));
    QCOMPARE(model->columnCount(), 0);

    // However long the command takes. A second connection's row lock keeps the UPDATE
    // waiting, so the batch dwells on the earlier rows and shows them; the command's
    // message then replaces them, with no edit state of theirs left behind.
    {
        pg::Connection holder;
        holder.open(test::PgTestServer::instance().conninfo(f.database, false));
        WAIT_COMPARE(holder.state(), pg::Connection::Ready);
        QVERIFY(holder.execute("BEGIN; SELECT id FROM t WHERE id = 1 FOR UPDATE"));
        WAIT_COMPARE(holder.state(), pg::Connection::Ready);
        startScript(*page,
                    QStringLiteral("SELECT id, name FROM t ORDER BY id;\nUPDATE t SET name = name WHERE id = 1;\n"));
        const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
            + QByteArray::number(page->connection()->backendPid());
        WAIT_EXTERNAL_COMPARE(f.column(waiting), QStringList{QStringLiteral("1")});
        WAIT_COMPARE(model->rowCount(), 2);
        QVERIFY(page->isRunning());
        QVERIFY(holder.execute("COMMIT"));
        QVERIFY(waitIdle(*page));
        QVERIFY(messageLabel->text().startsWith(QStringLiteral("UPDATE 1 in ")));
        QCOMPARE(model->columnCount(), 0);
        QVERIFY(model->editTarget().table.isEmpty());
    }

    // A statement that fails after some rows: the later ones are skipped, so
    // its rows and its title are what the view shows.
    QVERIFY(runScript(*page, QStringLiteral("SELECT 6 / (3 - g) AS q FROM generate_series(1, 5) g;\nSELECT 'skipped';\n")));
#ifdef LIBPQ_HAS_CHUNK_MODE
    // Chunked rows: libpq drops the chunk it had not handed out when the error
    // comes, so no row of it arrives; no older rows are shown either.
    QCOMPARE(model->rowCount(), 0);
#else
    QCOMPARE(title(), QStringLiteral("SELECT 6 / (3 - g) AS q FROM generate_series(1, 5) g"));
    QCOMPARE(model->columnCount(), 1);
    QVERIFY(model->rowCount() <= 2);
#endif
    QVERIFY(!messagesOf(*page).contains(QStringLiteral("'skipped'")));
}

void TestEditorPage::failureSkipsTheRestAndMarksTheScript()
{
    EditorPageFixture f(QStringLiteral("ep_fail"));
    QVERIFY(f.exec("CREATE TABLE side (x int)"));
    auto page = f.page(f.connect());
    const QString script = QStringLiteral("\\set v 1234567890\n"
                                          "INSERT INTO side VALUES (1);\n"
                                          "SELECT :v + nosuchcolumn FROM side;\n"
                                          "INSERT INTO side VALUES (3);\n");
    const qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, script));
    QCOMPARE(f.column("SELECT x FROM side ORDER BY x"), QStringList{QStringLiteral("1")});
    const QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("column \"nosuchcolumn\" does not exist")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("SELECT 1234567890 + nosuchcolumn FROM side:")));
    QVERIFY(!log.contains(QStringLiteral("VALUES (3)")));
    const qint64 at = script.toUtf8().indexOf("nosuchcolumn");
    QVERIFY(page->editor()->hasErrorAt(at));
    QVERIFY(!page->editor()->hasErrorAt(at - 5));
    // The error shows in the result view.
    bool shown = false;
    for (QLabel *label : page->resultPanel()->resultView()->findChildren<QLabel *>())
        shown = shown || label->text().contains(QStringLiteral("nosuchcolumn"));
    QVERIFY(shown);
    // The next run clears the marks.
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1")));
    QVERIFY(!page->editor()->hasErrorAt(at));
}

void TestEditorPage::variablesMetaCommandsAndSeparators()
{
    EditorPageFixture f(QStringLiteral("ep_vars"));
    QVERIFY(f.exec("CREATE TABLE side (x int)"));
    auto page = f.page(f.connect());
    qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("\\set n 5\nSELECT :n AS n;\n\\echo done\n")));
    QString log = messagesSince(*page, from);
    QVERIFY(log.indexOf(QStringLiteral("done")) < log.indexOf(QStringLiteral("SELECT 5 AS n: 1 row(s)")));
    QCOMPARE(page->resultPanel()->resultView()->model()->data(page->resultPanel()->resultView()->model()->index(0, 0)),
             QVariant(QStringLiteral("5")));

    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("\\set only 1\n")));
    QVERIFY(messagesSince(*page, from)
                .contains(QStringLiteral("Nothing to run here: put the cursor in a statement or select some.")));

    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SELECT :missing AS m")));
    log = messagesSince(*page, from);
    QVERIFY(log.contains(QStringLiteral("psql variable :missing is not set; left as it is.")));
    QVERIFY(log.contains(QStringLiteral("syntax error")));

    // "\;" joins two statements into one query, as in psql.
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO side VALUES (7) \\; INSERT INTO side VALUES (8);")));
    QVERIFY2(!messagesSince(*page, from).contains(QStringLiteral("syntax error")), qPrintable(messagesOf(*page)));
    QCOMPARE(f.column("SELECT x FROM side ORDER BY x"), (QStringList{QStringLiteral("7"), QStringLiteral("8")}));

    // An unknown meta-command is skipped; an empty result shows its columns.
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("\\d side\nSELECT x FROM side WHERE false;")));
    log = messagesSince(*page, from);
    QVERIFY(log.contains(QStringLiteral("Skipped psql command: \\d side")));
    QVERIFY(log.contains(QStringLiteral("SELECT x FROM side WHERE false: 0 row(s)")));
    QCOMPARE(page->resultPanel()->resultView()->model()->columnCount(), 1);
    QVERIFY(page->lastQueryJob().has_value());
}

// The Messages log holds the batch's last line when the batch ends, not a
// log timer's period later.
void TestEditorPage::logIsCompleteWhenTheBatchEnds()
{
    EditorPageFixture f(QStringLiteral("ep_logend"));
    auto page = f.page(f.connect());
    const auto *messages = page->findChild<QPlainTextEdit *>(QStringLiteral("messages"));
    QString atEnd;
    connect(page.get(), &EditorPage::runningChanged, page.get(), [&](bool running) {
        if (!running)
            atEnd = messages->toPlainText();
    });
    page->editor()->setText(QStringLiteral("SELECT 1 AS a;\nSELECT 'last' AS k;\n"));
    page->editor()->selectAll();
    page->run();
    QVERIFY(waitIdle(*page));
    QVERIFY2(atEnd.contains(QStringLiteral("SELECT 'last' AS k: 1 row(s)")), qPrintable(atEnd));
}

void TestEditorPage::explainAnalyzeLeavesNoTrace()
{
    EditorPageFixture f(QStringLiteral("ep_explain"));
    QVERIFY(f.exec("CREATE TABLE side (x int); INSERT INTO side VALUES (1), (2)"));
    auto page = f.page(f.connect());
    PlanView *plan = page->resultPanel()->planView();

    page->editor()->setText(QStringLiteral("DELETE FROM side"));
    page->explain(true);
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT count(*) FROM side"), QStringList{QStringLiteral("2")});
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Explained: DELETE FROM side")));
    QCOMPARE(page->resultPanel()->currentWidget(), plan);

    // Inside a transaction: a savepoint, and the transaction stays open.
    page->begin();
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    page->explain(true);
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    // A failing statement still runs the roll-back jobs.
    page->editor()->setText(QStringLiteral("DELETE FROM nosuchtable"));
    page->explain(true);
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    page->editor()->setText(QStringLiteral("DELETE FROM side"));
    page->commit();
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT count(*) FROM side"), QStringList{QStringLiteral("2")});

    // The error position of the statement, not the prefix, is marked.
    page->editor()->setText(QStringLiteral("SELECT nosuch FROM side"));
    page->explain(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(page->editor()->hasErrorAt(7));

    // In a failed transaction nothing runs.
    QVERIFY(runScript(*page, QStringLiteral("BEGIN; SELECT 1/0;")));
    QCOMPARE(page->connection()->transactionStatus(), 3);
    page->editor()->setText(QStringLiteral("DELETE FROM side"));
    page->explain(true);
    QVERIFY(!page->isRunning());
    QVERIFY(plan->findChild<QLabel *>() != nullptr);
    page->rollback();
    QVERIFY(waitIdle(*page));

    // Two statements cannot be explained.
    page->editor()->setText(QStringLiteral("SELECT 1; SELECT 2;"));
    page->editor()->selectAll();
    page->explain(false);
    QVERIFY(!page->isRunning());

    // Nor two joined into one piece, by "\;" or by a variable's value: the
    // prefix would cover the first and the server run the second.
    QVERIFY(runScript(*page, QStringLiteral("\\set v '1; DELETE FROM side'")));
    for (const QString &piece : {QStringLiteral("SELECT 1 \\; DELETE FROM side WHERE x = 1"),
                                 QStringLiteral("SELECT :v")}) {
        for (const bool analyze : {false, true}) {
            page->editor()->setText(piece);
            page->editor()->setCursorPosition(qint64(0));
            page->explain(analyze);
            QVERIFY2(!page->isRunning(), qPrintable(piece));
            QVERIFY(waitIdle(*page));
            QCOMPARE(f.column("SELECT count(*) FROM side"), QStringList{QStringLiteral("2")});
            auto *label = plan->findChild<QLabel *>();
            QVERIFY(label);
            QVERIFY2(label->text().contains(QStringLiteral("more than one statement")), qPrintable(label->text()));
        }
    }
    // A ';' inside a string or a trailing one is no second statement.
    page->editor()->setText(QStringLiteral("SELECT ';' || x FROM side;"));
    page->editor()->setCursorPosition(qint64(0));
    const qsizetype before = messagesOf(*page).size();
    page->explain(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesSince(*page, before).contains(QStringLiteral("Explained: SELECT ';' || x FROM side")));
}

void TestEditorPage::transactionsAndSnapshotReloads()
{
    EditorPageFixture f(QStringLiteral("ep_tx"));
    Session *session = f.connect();
    auto page = f.page(session);
    auto known = [&](const char *table) {
        const std::shared_ptr<const catalog::Snapshot> snapshot = session->snapshot(QString());
        return snapshot && snapshot->findRelation(QStringLiteral("public"), QString::fromLatin1(table));
    };
    WAIT_VERIFY(session->snapshot(QString()) != nullptr);

    // A CREATE in autocommit reloads the catalog snapshot.
    QVERIFY(runScript(*page, QStringLiteral("CREATE TABLE made_outside (x int)")));
    WAIT_VERIFY(known("made_outside"));

    page->begin();
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Transaction started.")));
    QVERIFY(page->commitAction->isEnabled());
    QVERIFY(!page->beginAction->isEnabled());
    QVERIFY(runScript(*page, QStringLiteral("CREATE TABLE made_inside (x int)")));
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1")));
    // The COMMIT reloads it, and the new table appears.
    page->commit();
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Committed.")));
    WAIT_VERIFY(known("made_inside"));
    QCOMPARE(page->connection()->transactionStatus(), 0);

    page->begin();
    QVERIFY(waitIdle(*page));
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO made_inside VALUES (1)")));
    page->rollback();
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Rolled back.")));
    QCOMPARE(f.column("SELECT count(*) FROM made_inside"), QStringList{QStringLiteral("0")});
}

// The status line and the transaction mark are drawn once a statement's
// follow-up is known, not between its reply and its end: whatever way a batch
// ends, they show the connection as it is then.
void TestEditorPage::statusShowsWhereTheBatchEnded()
{
    EditorPageFixture f(QStringLiteral("ep_status"));
    QVERIFY(f.exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1), (2)"));
    auto page = f.page(f.connect());
    auto *status = page->findChild<QLabel *>(QStringLiteral("pageStatusLabel"));
    auto *mark = page->findChild<QLabel *>(QStringLiteral("transactionLabel"));
    QVERIFY(status && mark);
    const QString autocommit = QStringLiteral("Not in transaction (autocommit)");
    const QString inTransaction = QStringLiteral("In transaction: commit or roll it back");
    const QString failed = QStringLiteral("Transaction failed: roll it back");
    QCOMPARE(status->text(), QString());
    QCOMPARE(mark->toolTip(), autocommit);

    struct Case
    {
        const char *script;
        int transaction; // the connection's status afterwards
        bool markOn;
        QString tip;
    };
    const Case cases[] = {
        {"SELECT 1; UPDATE t SET id = id; SELECT 2", 0, false, autocommit},
        // The last job is the lookup of the table behind the rows.
        {"SELECT 1; SELECT * FROM t", 0, false, autocommit},
        {"SELECT 1; SELECT 1/0; SELECT 3", 0, false, autocommit},
        {"BEGIN; SELECT * FROM t", 2, true, inTransaction},
        {"SELECT 1; SELECT 1/0", 3, true, failed},
        {"ROLLBACK", 0, false, autocommit},
        {"BEGIN; INSERT INTO t VALUES (3); COMMIT", 0, false, autocommit},
    };
    for (const Case &c : cases) {
        QVERIFY(runScript(*page, QString::fromLatin1(c.script)));
        QCOMPARE(page->connection()->transactionStatus(), c.transaction);
        QVERIFY2(status->text().isEmpty(), c.script);
        QVERIFY2(mark->isEnabled() == c.markOn, c.script);
        QCOMPARE(mark->toolTip(), c.tip);
    }

    // While a statement runs.
    page->editor()->setText(QStringLiteral("SELECT pg_sleep(0.2)"));
    page->editor()->selectAll();
    page->run();
    QCOMPARE(status->text(), QStringLiteral("Running…"));
    QVERIFY(mark->isEnabled());
    QVERIFY(waitIdle(*page));
    QCOMPARE(status->text(), QString());
    QVERIFY(!mark->isEnabled());
}

void TestEditorPage::savingEditedRows()
{
    EditorPageFixture f(QStringLiteral("ep_save"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');"
                   "CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "IF NEW.name = 'bad' THEN RAISE EXCEPTION 'bad name'; END IF; RETURN NEW; END $$;"
                   "CREATE TRIGGER refuse BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION refuse_bad();"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    const QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    auto fetch = [&] {
        QVERIFY(runScript(*page, query));
        WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    };

    // Two updates in autocommit: BEGIN, UPDATE, UPDATE, COMMIT, then the query again.
    fetch();
    model->setValue(0, 1, QByteArray("uno"));
    model->setValue(1, 1, QByteArray("dos"));
    QVERIFY(model->hasChanges());
    // The dialog shows the statements; Cancel keeps everything.
    QString summary;
    QString statements;
    page->prompts.dialog = [&](QDialog &dialog) {
        auto &save = static_cast<SaveChangesDialog &>(dialog);
        summary = save.summary();
        statements = save.statementText();
        return int(QDialog::Rejected);
    };
    page->saveChanges(true);
    QVERIFY(!page->isRunning());
    QCOMPARE(summary, QStringLiteral("These 2 statements will change public.items and commit."));
    QCOMPARE(statements.count(QLatin1Char('\n')), 1);
    QVERIFY(statements.startsWith(QStringLiteral("UPDATE ")));
    QVERIFY(statements.endsWith(QLatin1Char(';')));
    QVERIFY(model->hasChanges());

    page->prompts.dialog = [](QDialog &) { return int(QDialog::Accepted); };
    qsizetype from = messagesOf(*page).size();
    page->saveChanges(true);
    QVERIFY(waitIdle(*page));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Saved 2 change(s).")), qPrintable(log));
    QVERIFY(log.contains(query + QStringLiteral(": 3 row(s)")));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("uno"), QStringLiteral("dos"), QStringLiteral("three")}));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    QVERIFY(!model->hasChanges());
    QCOMPARE(model->value(0, 1), std::optional<QByteArray>("uno"));

    // A key that matches no row: everything rolls back, the edits stay.
    QVERIFY(f.exec("DELETE FROM items WHERE id = 3"));
    model->setValue(0, 1, QByteArray("first"));
    model->setValue(2, 1, QByteArray("gone"));
    from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("changed UPDATE 0 instead of one row; nothing was saved.")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("Saved")));
    QVERIFY(model->hasChanges());
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("uno"), QStringLiteral("dos")}));
    QCOMPARE(page->connection()->transactionStatus(), 0);

    // A trigger that fails on the second row: nothing is saved.
    fetch();
    model->setValue(0, 1, QByteArray("fine"));
    model->setValue(1, 1, QByteArray("bad"));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("bad name")));
    QVERIFY(model->hasChanges());
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("uno"), QStringLiteral("dos")}));

    // Inside an open transaction: a savepoint, and the transaction stays open.
    fetch();
    page->begin();
    QVERIFY(waitIdle(*page));
    model->setValue(0, 1, QByteArray("in tx"));
    page->prompts.dialog = [&](QDialog &dialog) {
        summary = static_cast<SaveChangesDialog &>(dialog).summary();
        return int(QDialog::Accepted);
    };
    from = messagesOf(*page).size();
    page->saveChanges(true);
    QVERIFY(waitIdle(*page));
    QCOMPARE(summary, QStringLiteral("This statement will change public.items in the open transaction; "
                                     "commit it to keep the change."));
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("Saved 1 change(s) in the open transaction.")));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QVERIFY(page->commitAction->isEnabled());
    // A failing change inside the transaction keeps it usable.
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    model->setValue(1, 1, QByteArray("bad"));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    page->commit();
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("in tx"), QStringLiteral("dos")}));

    // In a failed transaction nothing is saved. A failing EXPLAIN fails it
    // and leaves the rows (a failing statement would replace them).
    QVERIFY(runScript(*page, query));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    model->setValue(0, 1, QByteArray("never"));
    page->begin();
    QVERIFY(waitIdle(*page));
    page->editor()->setText(QStringLiteral("SELECT nosuchcolumn FROM items"));
    page->editor()->setCursorPosition(qint64(0));
    page->explain(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 3);
    page->saveChanges(false);
    QVERIFY(!page->isRunning());
    QVERIFY(messagesOf(*page).contains(QStringLiteral("The current transaction has failed; roll it back before saving.")));
    QVERIFY(model->hasChanges());
}

void TestEditorPage::savedEditsAreNeverSavedTwice()
{
    // The save commits, then the query run again to show the rows fails: the
    // edits are on the server and must not stay pending for a second save.
    EditorPageFixture f(QStringLiteral("ep_twice"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                   "CREATE TABLE hits (n int);"
                   "CREATE FUNCTION count_hit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "INSERT INTO hits VALUES (1); RETURN NEW; END $$;"
                   "CREATE TRIGGER hit BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION count_hit();"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items "
                                            "WHERE 1 / (CASE WHEN name = 'boom' THEN 0 ELSE 1 END) = 1 ORDER BY id")));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    model->setValue(0, 1, QByteArray("boom"));

    qsizetype from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("division by zero")), qPrintable(log));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("boom"), QStringLiteral("two")}));
    QVERIFY(!model->hasChanges());
    QVERIFY(model->editTarget().keyColumns.empty());

    from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(!messagesSince(*page, from).contains(QStringLiteral("Saved")));
    QCOMPARE(f.column("SELECT count(*) FROM hits"), QStringList{QStringLiteral("1")});
}

void TestEditorPage::saveSummaryReadsRightInEveryForm_data()
{
    QTest::addColumn<int>("statements");
    QTest::addColumn<bool>("inTransaction");
    QTest::addColumn<QString>("summary");
    QTest::newRow("one, commits") << 1 << false << QStringLiteral("This statement will change public.items and commit.");
    QTest::newRow("two, commits") << 2 << false
                                  << QStringLiteral("These 2 statements will change public.items and commit.");
    QTest::newRow("one, in a transaction")
        << 1 << true
        << QStringLiteral("This statement will change public.items in the open transaction; commit it to keep the change.");
    QTest::newRow("three, in a transaction")
        << 3 << true
        << QStringLiteral("These 3 statements will change public.items in the open transaction; commit it to keep them.");
}

void TestEditorPage::saveSummaryReadsRightInEveryForm()
{
    QFETCH(int, statements);
    QFETCH(bool, inTransaction);
    QFETCH(QString, summary);
    QList<QByteArray> texts;
    for (int i = 1; i <= statements; ++i)
        texts << "UPDATE public.items SET name = 'x' WHERE id = " + QByteArray::number(i);
    const SaveChangesDialog dialog(QStringLiteral("public.items"), texts, inTransaction);
    QCOMPARE(dialog.summary(), summary);
    QCOMPARE(dialog.statementText().count(QLatin1Char(';')), statements);
}

void TestEditorPage::aSaveRefusedLocallyRollsBack()
{
    // A change holding a NUL byte is refused before it is sent: the save ends
    // as after a server error, rolled back, the edits pending.
    EditorPageFixture f(QStringLiteral("ep_nul"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    const QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    const QStringList before{QStringLiteral("one"), QStringLiteral("two")};

    for (const bool inTransaction : {false, true}) {
        if (inTransaction) {
            page->begin();
            QVERIFY(waitIdle(*page));
        }
        QVERIFY(runScript(*page, query));
        WAIT_VERIFY(!model->editTarget().keyColumns.empty());
        model->setValue(0, 1, QByteArray("uno"));
        model->setValue(1, 1, QByteArray("d\0s", 3));
        const qsizetype from = messagesOf(*page).size();
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        const QString log = messagesSince(*page, from);
        QVERIFY2(log.contains(QStringLiteral("NUL byte")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("Saved")), qPrintable(log));
        QVERIFY(model->hasChanges());
        QCOMPARE(page->connection()->transactionStatus(), inTransaction ? 2 : 0);
        // Nothing of the first change is left, not even inside the page's own transaction.
        QVERIFY(runScript(*page, QStringLiteral("SELECT name FROM items WHERE name = 'uno'")));
        QCOMPARE(page->resultPanel()->resultView()->model()->rowCount(), 0);
        if (inTransaction) {
            page->rollback();
            QVERIFY(waitIdle(*page));
        }
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), before);
    }
}

void TestEditorPage::selfJoinRowsAreReadOnly()
{
    // next_name of item 1's row is item 2's name: no edit may be keyed on item 1.
    EditorPageFixture f(QStringLiteral("ep_selfjoin"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    QVERIFY(runScript(*page, QStringLiteral("SELECT a.id, a.name, b.name AS next_name FROM items a "
                                            "JOIN items b ON b.id = a.id + 1 ORDER BY a.id")));
    QCOMPARE(model->rowCount(), 2);
    QVERIFY(model->editTarget().keyColumns.empty());
    QCOMPARE(model->editTarget().error, QStringLiteral("The statement reads public.items more than once, so a row "
                                                       "may show columns of different rows of it."));
    QVERIFY(!(model->flags(model->index(0, 2)) & Qt::ItemIsEditable));

    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
    QVERIFY(!model->editTarget().keyColumns.empty());
}

void TestEditorPage::savingSurvivesAKilledBackend()
{
    EditorPageFixture f(QStringLiteral("ep_kill"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                   "CREATE FUNCTION wait_for_test() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "PERFORM pg_advisory_xact_lock(4242); RETURN NEW; END $$;"
                   "CREATE TRIGGER wait BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION wait_for_test();"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());

    // The test holds the lock the trigger waits for, so the save stops in the middle.
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(4242)"));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);

    const int pid = page->connection()->backendPid();
    model->setValue(0, 1, QByteArray("uno"));
    model->setValue(1, 1, QByteArray("dos"));
    page->saveChanges(false);
    QVERIFY(page->isRunning());
    const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
        + QByteArray::number(pid);
    WAIT_EXTERNAL_COMPARE(f.column(waiting), QStringList{QStringLiteral("1")});
    QVERIFY(test::PgTestServer::instance().exec(f.database, "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
    QVERIFY(waitIdle(*page));
    WAIT_VERIFY(!page->isRunning());
    QVERIFY(model->hasChanges());
    QCOMPARE(model->changes().size(), size_t(2));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    QVERIFY(!messagesOf(*page).contains(QStringLiteral("Saved")));
}

void TestEditorPage::dataChangingQueriesAreNotRunAgain()
{
    EditorPageFixture f(QStringLiteral("ep_dml"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text, hits int DEFAULT 0);"
                   "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET hits = hits + 1 RETURNING id, name")));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    model->setValue(0, 1, QByteArray("edited"));
    qsizetype from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("was not run again")));
    QCOMPARE(f.column("SELECT hits FROM items ORDER BY id"), (QStringList{QStringLiteral("1"), QStringLiteral("1")}));
    QVERIFY(!model->hasChanges());
    QVERIFY(model->editTarget().keyColumns.empty());

    // Exporting every row would run it again: refused, and nothing is written.
    const QString path = f.dir.filePath(QStringLiteral("dml.csv"));
    from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(!page->isRunning());
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("may change data")));
    QVERIFY(!QFile::exists(path));
    QCOMPARE(f.column("SELECT hits FROM items ORDER BY id"), (QStringList{QStringLiteral("1"), QStringLiteral("1")}));
}

void TestEditorPage::cancelKeepsRowsAndSparesTheNextStatement()
{
    EditorPageFixture f(QStringLiteral("ep_cancel"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    // The query stops at row 5000 on a lock the test holds, with rows already shown.
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(77)"));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);

    page->editor()->setText(QStringLiteral(
        "SELECT g, CASE WHEN g = 5000 THEN pg_advisory_lock(77)::text END FROM generate_series(1, 1000000) g"));
    page->run();
    QVERIFY(page->isRunning());
    QVERIFY(!page->runAction->isEnabled());
    QVERIFY(page->cancelAction->isEnabled());
    WAIT_VERIFY(model->rowCount() >= 1000);
    const int shown = model->rowCount();

    // Right after the cancelled statement ends, the next one goes out.
    bool sentNext = false;
    int kept = 0;
    QString footer;
    QObject context;
    connect(page.get(), &EditorPage::runningChanged, &context, [&](bool running) {
        if (running || sentNext)
            return;
        sentNext = true;
        kept = model->rowCount();
        footer = page->resultPanel()->resultView()->findChild<QLabel *>(QStringLiteral("statusLabel"))->text();
        page->editor()->setText(QStringLiteral("SELECT 'after' AS a"));
        page->run();
    });
    const qsizetype from = messagesOf(*page).size();
    page->cancel();
    WAIT_VERIFY(sentNext);
    QVERIFY(waitIdle(*page));
    const QString log = messagesSince(*page, from);
    QVERIFY(log.contains(QStringLiteral("Cancelling…")));
    QCOMPARE(log.count(QStringLiteral("canceling statement due to user request")), 1);
    QVERIFY2(log.contains(QStringLiteral("SELECT 'after' AS a: 1 row(s)")), qPrintable(log));
    QVERIFY(kept >= shown);
    // The footer says the rows are what arrived before the cancel, not the result.
    QVERIFY2(footer.startsWith(QStringLiteral("Cancelled after %1 row(s), ").arg(kept)), qPrintable(footer));
    QVERIFY2(footer.endsWith(QStringLiteral(" ms: the rows are partial")), qPrintable(footer));
    holder.close();
}

void TestEditorPage::exportAllRows()
{
    EditorPageFixture f(QStringLiteral("ep_export"));
    QVERIFY(f.exec("CREATE TABLE doomed (x int); INSERT INTO doomed VALUES (1)"));
    auto page = f.page(f.connect());
    ResultView *view = page->resultPanel()->resultView();

    qsizetype from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), f.dir.filePath(QStringLiteral("none.csv")));
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("There is no query to run again for the export.")));

    QVERIFY(runScript(*page, QStringLiteral("SELECT g, repeat('y', 100) AS pad FROM generate_series(1, 150000) g")));
    QVERIFY(view->model()->rowCount() < 150000);
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    catalog::ExportOptions options;
    options.rows = {0, 1};
    options.maxRows = 5;
    from = messagesOf(*page).size();
    page->exportAll(options, path);
    QVERIFY(waitIdle(*page));
    QVERIFY2(messagesSince(*page, from).contains(QStringLiteral("Exported 150000 rows to ") + path),
             qPrintable(messagesOf(*page)));
    const QByteArray csv = readAll(path);
    QCOMPARE(csv.count('\n'), 150001);
    QVERIFY(csv.startsWith("g,pad\n1,"));
    QCOMPARE(csv.count("g,pad"), 1);

    // A query that fails on the way leaves an existing file as it was.
    QVERIFY(runScript(*page, QStringLiteral("SELECT x FROM doomed")));
    QVERIFY(f.exec("DROP TABLE doomed"));
    const QString kept = f.dir.filePath(QStringLiteral("kept.csv"));
    writeFile(kept, "old content\n");
    from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), kept);
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("Export of %1 was not written.").arg(kept)));
    QCOMPARE(readAll(kept), QByteArray("old content\n"));
    QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files).filter(QStringLiteral("kept")).size(), 1);

    // A folder that cannot be written: nothing runs.
    from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), f.dir.filePath(QStringLiteral("no/such/folder.csv")));
    QVERIFY(!page->isRunning());
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("Could not write ")));
}

void TestEditorPage::editTargetLookupKeepsTheTransaction()
{
    EditorPageFixture f(QStringLiteral("ep_lookup"));
    QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items VALUES (1, 'one')"));
    auto page = f.page(f.connect());
    ResultModel *model = page->resultPanel()->resultView()->model();
    page->begin();
    QVERIFY(waitIdle(*page));
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items")));
    WAIT_VERIFY(!model->editTarget().keyColumns.empty());
    QCOMPARE(page->connection()->transactionStatus(), 2);
    page->rollback();
    QVERIFY(waitIdle(*page));

    // The catalog query fails once the role may not read pg_index.
    QVERIFY(test::PgTestServer::instance().exec(f.database, "REVOKE SELECT ON pg_catalog.pg_index FROM PUBLIC"));
    page->begin();
    QVERIFY(waitIdle(*page));
    qsizetype from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items")));
    QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Could not look up the table behind the rows")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("permission denied")));
    QVERIFY(model->editTarget().keyColumns.empty());
    // The user's transaction is still open and usable.
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO items VALUES (2, 'two')")));
    page->commit();
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT count(*) FROM items"), QStringList{QStringLiteral("2")});

    // In autocommit the failure is visible as well.
    from = messagesOf(*page).size();
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items")));
    QVERIFY(messagesSince(*page, from).contains(QStringLiteral("Could not look up the table behind the rows")));
}

void TestEditorPage::closingWithAnOpenTransaction()
{
    EditorPageFixture f(QStringLiteral("ep_close"));
    QVERIFY(f.exec("CREATE TABLE side (x int);"
                   "CREATE TABLE parent (id int PRIMARY KEY);"
                   "CREATE TABLE child (id int REFERENCES parent DEFERRABLE INITIALLY DEFERRED);"));
    auto page = f.page(f.connect());
    BoxAnswers answers;
    page->prompts.box = std::ref(answers);

    // Nothing open: no question.
    QVERIFY(page->maybeClose());
    QVERIFY(answers.titles.isEmpty());

    // An open transaction: Commit runs COMMIT and the page may close.
    QVERIFY(runScript(*page, QStringLiteral("BEGIN; INSERT INTO side VALUES (1);")));
    answers.answers << QStringLiteral("Commit");
    QVERIFY(page->maybeClose());
    QCOMPARE(answers.titles.last(), QStringLiteral("Open Transaction"));
    QCOMPARE(answers.texts.last(), QStringLiteral("Script 1 · test server has a transaction open. Commit it before "
                                                  "closing it, or roll it back?"));
    QCOMPARE(sorted(answers.buttons.last()), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Commit"),
                                                          QStringLiteral("Roll Back")}));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Committed before closing it.")));
    QCOMPARE(f.column("SELECT count(*) FROM side"), QStringList{QStringLiteral("1")});

    // Cancel changes nothing.
    QVERIFY(runScript(*page, QStringLiteral("BEGIN; INSERT INTO side VALUES (2);")));
    QVERIFY(!page->maybeClose());
    QCOMPARE(page->connection()->transactionStatus(), 2);

    // A failing COMMIT keeps the page, after the warning.
    QVERIFY(runScript(*page, QStringLiteral("INSERT INTO child VALUES (99);")));
    answers.answers << QStringLiteral("Commit") << QStringLiteral("OK");
    QVERIFY(!page->maybeClose());
    QCOMPARE(answers.titles.last(), QStringLiteral("Commit Failed"));
    QCOMPARE(answers.texts.last(), QStringLiteral("The transaction could not be committed; see Messages."));

    // A failed transaction offers only Roll Back and Cancel.
    QVERIFY(runScript(*page, QStringLiteral("BEGIN; SELECT 1/0;")));
    answers.answers << QStringLiteral("Roll Back");
    QVERIFY(page->maybeClose());
    QCOMPARE(answers.texts.last(), QStringLiteral("The transaction in Script 1 · test server has failed; it is rolled "
                                                  "back before closing it."));
    QCOMPARE(sorted(answers.buttons.last()), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Roll Back")}));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Rolled back before closing it.")));

    // A running statement in autocommit: the text does not promise a roll-back
    // of what already committed, and the cancel reaches the server.
    QVERIFY(runScript(*page, QStringLiteral("ROLLBACK")));
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(99)"));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    page->editor()->setText(QStringLiteral("INSERT INTO side SELECT 5 FROM pg_advisory_lock(99)"));
    page->editor()->setModified(false);
    page->run();
    QVERIFY(page->isRunning());
    const int pid = page->connection()->backendPid();
    answers.answers << QStringLiteral("Stop and Roll Back");
    QVERIFY(page->maybeClose());
    QCOMPARE(sorted(answers.buttons.last()),
             (QStringList{QStringLiteral("Cancel"), QStringLiteral("Stop and Roll Back")}));
    QVERIFY(answers.texts.last().contains(QStringLiteral("statements that already finished stay committed")));
    page.reset();
    // The cancelled statement never inserts, even once the lock is free.
    WAIT_EXTERNAL_COMPARE(f.column("SELECT count(*) FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid)),
                          QStringList{QStringLiteral("0")});
    holder.close();
    QCOMPARE(f.column("SELECT count(*) FROM side WHERE x = 5"), QStringList{QStringLiteral("0")});
}

void TestEditorPage::nestedLoopsSurviveDestruction()
{
    EditorPageFixture f(QStringLiteral("ep_nested"));
    QVERIFY(f.exec("CREATE TABLE side (x int);"
                   "CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "PERFORM pg_advisory_xact_lock(555); RETURN NULL; END $$;"
                   "CREATE CONSTRAINT TRIGGER late AFTER INSERT ON side DEFERRABLE INITIALLY DEFERRED "
                   "FOR EACH ROW EXECUTE FUNCTION wait_at_commit();"));
    Session *session = f.connect();
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(555)"));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);

    // The page is destroyed while its COMMIT waits in the nested loop.
    {
        QPointer<EditorPage> page = f.page(session).release();
        QVERIFY(runScript(*page, QStringLiteral("BEGIN; INSERT INTO side VALUES (1);")));
        BoxAnswers answers;
        answers.answers << QStringLiteral("Commit");
        page->prompts.box = std::ref(answers);
        QObject context;
        connect(page->connection(), &pg::Connection::stateChanged, &context, [&](pg::Connection::State state) {
            if (state == pg::Connection::Busy)
                QMetaObject::invokeMethod(&context, [&] { delete page.data(); }, Qt::QueuedConnection);
        });
        QVERIFY(!page->maybeClose());
        QVERIFY(page.isNull());
    }

    // The session goes while the question is open: the answer is handled
    // without it, and the page is left without a session.
    {
        auto page = f.page(session);
        QVERIFY(runScript(*page, QStringLiteral("BEGIN; SELECT 1;")));
        BoxAnswers answers;
        answers.answers << QStringLiteral("Roll Back");
        answers.during = [&] {
            QPointer<Session> gone = session;
            f.browser->disconnectProfile(f.profile.id, false);
            WAIT_VERIFY(gone.isNull());
        };
        page->prompts.box = std::ref(answers);
        QVERIFY(page->maybeClose());
        QCOMPARE(page->session(), nullptr);
        QCOMPARE(page->connection()->state(), pg::Connection::Disconnected);
        QVERIFY(!page->runAction->isEnabled());
    }
    holder.close();
}

void TestEditorPage::reconnectAndDisconnect()
{
    EditorPageFixture f(QStringLiteral("ep_reconnect"));
    Session *session = f.connect();
    auto page = f.page(session);
    pg::Connection holder;
    holder.open(test::PgTestServer::instance().conninfo(f.database, false));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(31)"));
    WAIT_COMPARE(holder.state(), pg::Connection::Ready);

    const int before = page->connection()->backendPid();
    page->editor()->setText(QStringLiteral("SELECT pg_advisory_lock(31); SELECT 'never' AS n;"));
    page->editor()->selectAll();
    page->run();
    QVERIFY(page->isRunning());
    const qsizetype from = messagesOf(*page).size();
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    QVERIFY(!page->isRunning());
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    const QString log = messagesSince(*page, from);
    QVERIFY2(log.contains(QStringLiteral("The connection to test server was closed to reconnect.")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Reconnecting to test server…")));
    QVERIFY(!log.contains(QStringLiteral("never")));
    QVERIFY(page->connection()->backendPid() != before);
    bool shown = false;
    for (QLabel *label : page->resultPanel()->resultView()->findChildren<QLabel *>())
        shown = shown || label->text() == QStringLiteral("The connection to test server was closed to reconnect.");
    QVERIFY(shown);
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1")));

    // Disconnecting leaves the page without a session.
    QVERIFY(f.browser->disconnectProfile(f.profile.id, false));
    WAIT_COMPARE(page->session(), nullptr);
    auto *box = page->findChild<QComboBox *>();
    QCOMPARE(box->currentText(), QStringLiteral("(not connected)"));
    QCOMPARE(page->title(), QStringLiteral("Script 1"));
    QVERIFY(!page->runAction->isEnabled());
    QVERIFY(!page->reconnectAction->isEnabled());
    QVERIFY(!page->color().isValid());
    holder.close();
}

void TestEditorPage::scriptFiles()
{
    EditorPageFixture f(QStringLiteral("ep_files"));
    auto page = std::make_unique<EditorPage>(f.browser.get(), QStringLiteral("Script 2"), nullptr);
    BoxAnswers answers;
    page->prompts.box = std::ref(answers);
    QVERIFY(page->isBlank());
    QCOMPARE(page->title(), QStringLiteral("Script 2"));

    QString error;
    QVERIFY(!page->openFile(f.dir.filePath(QStringLiteral("missing.sql")), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(page->isBlank());

    // CR LF line ends: Windows mode, and the bytes come back unchanged.
    const QByteArray crlf = "SELECT 1;\r\nSELECT 'ä';\r\n";
    const QString crlfPath = f.dir.filePath(QStringLiteral("crlf.sql"));
    writeFile(crlfPath, crlf);
    QVERIFY(page->openFile(crlfPath, &error));
    QCOMPARE(page->editor()->eolMode(), QsciScintilla::EolWindows);
    QCOMPARE(page->title(), QStringLiteral("crlf.sql"));
    QCOMPARE(page->filePath(), QFileInfo(crlfPath).absoluteFilePath());
    QCOMPARE(page->toolTip(), page->filePath());
    QVERIFY(!page->isBlank());
    const QString copy = f.dir.filePath(QStringLiteral("copy.sql"));
    QVERIFY(page->saveFile(copy, &error));
    QCOMPARE(readAll(copy), crlf);
    QCOMPARE(page->title(), QStringLiteral("copy.sql"));

    // A file of LF line ends: Unix mode; typing marks the title.
    const QString lfPath = f.dir.filePath(QStringLiteral("lf.sql"));
    writeFile(lfPath, "SELECT 2;\n");
    QVERIFY(page->openFile(lfPath, &error));
    QCOMPARE(page->editor()->eolMode(), QsciScintilla::EolUnix);
    QCOMPARE(page->editor()->text(), QStringLiteral("SELECT 2;\n"));
    QVERIFY(!page->editor()->isUndoAvailable()); // opening is no step to undo
    page->editor()->append(QStringLiteral("SELECT 3;\n"));
    QVERIFY(page->isModified());
    QCOMPARE(page->title(), QStringLiteral("lf.sql*"));
    QVERIFY(page->save());
    QCOMPARE(readAll(lfPath), QByteArray("SELECT 2;\nSELECT 3;\n"));
    QCOMPARE(page->title(), QStringLiteral("lf.sql"));

    // Not UTF-8: said on opening; saved unchanged, its bytes stay.
    const QByteArray latin1 = "SELECT 'caf\xe9';\n";
    const QString latinPath = f.dir.filePath(QStringLiteral("latin1.sql"));
    writeFile(latinPath, latin1);
    QVERIFY(page->openFile(latinPath, &error));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("is not valid UTF-8")));
    QVERIFY(page->save());
    QCOMPARE(readAll(latinPath), latin1);
    // Changed, saving asks first; Cancel writes nothing.
    page->editor()->append(QStringLiteral("SELECT 4;\n"));
    answers.answers << QStringLiteral("Cancel");
    QVERIFY(!page->save());
    QCOMPARE(readAll(latinPath), latin1);
    QVERIFY(answers.texts.last().contains(QStringLiteral("was not valid UTF-8")));
    answers.answers << QStringLiteral("Save");
    QVERIFY(page->save());
    QCOMPARE(readAll(latinPath), QByteArray("SELECT 'caf\xef\xbf\xbd';\nSELECT 4;\n"));

    // Closing a modified script asks; Save with a cancelled file dialog keeps the page.
    auto fresh = std::make_unique<EditorPage>(f.browser.get(), QStringLiteral("Script 3"), nullptr);
    fresh->prompts.box = std::ref(answers);
    QString offeredStart = QStringLiteral("unset");
    fresh->prompts.saveFileName = [&](const QString &start) {
        offeredStart = start;
        return QString();
    };
    fresh->editor()->setText(QStringLiteral("SELECT 5"));
    answers.answers << QStringLiteral("Save");
    QVERIFY(!fresh->maybeClose());
    QCOMPARE(answers.texts.last(), QStringLiteral("Save the changes to Script 3?"));
    QCOMPARE(offeredStart, QString());
    // Save As remembers the folder; Discard lets the page close.
    const QString chosen = f.dir.filePath(QStringLiteral("chosen.sql"));
    fresh->prompts.saveFileName = [&](const QString &) { return chosen; };
    QVERIFY(fresh->saveAs());
    QCOMPARE(readAll(chosen), QByteArray("SELECT 5"));
    QCOMPARE(QSettings().value(QStringLiteral("files/lastDirectory")).toString(), QFileInfo(chosen).absolutePath());
    fresh->editor()->append(QStringLiteral(";"));
    answers.answers << QStringLiteral("Discard");
    QVERIFY(fresh->maybeClose());

    // A save that fails shows the warning.
    fresh->prompts.saveFileName = [&](const QString &) { return f.dir.filePath(QStringLiteral("no/such/x.sql")); };
    answers.answers << QStringLiteral("OK");
    QVERIFY(!fresh->saveAs());
    QCOMPARE(answers.titles.last(), QStringLiteral("Save"));
    QVERIFY(answers.texts.last().startsWith(QStringLiteral("Could not save ")));
}

void TestEditorPage::fullDiskKeepsOldFiles()
{
    const test::FullFileSystem disk;
    if (!disk.mounted())
        QSKIP(qPrintable(disk.reason));
    const QByteArray oldScript("SELECT 'the script saved before';\n");
    const QByteArray oldExport("old,export\n");
    QVERIFY(disk.put(QStringLiteral("script.sql"), oldScript));
    QVERIFY(disk.put(QStringLiteral("all.csv"), oldExport));
    QVERIFY(disk.put(QStringLiteral("shown.csv"), oldExport));
    QVERIFY(disk.fill());
    const QString script = disk.filePath(QStringLiteral("script.sql"));

    EditorPageFixture f(QStringLiteral("ep_full"));
    auto page = f.page(f.connect());
    BoxAnswers answers;
    page->prompts.box = std::ref(answers);
    QString error;
    QVERIFY(page->openFile(script, &error));
    page->editor()->append(QStringLiteral("SELECT 'a change';\n"));
    QVERIFY(page->isModified());

    // The save fails, says why, and keeps both the file and the page's changes.
    QVERIFY(!page->saveFile(script, &error));
    QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(error));
    QCOMPARE(readAll(script), oldScript);
    QVERIFY(page->isModified());
    answers.answers << QStringLiteral("OK");
    QVERIFY(!page->save());
    QCOMPARE(answers.titles.last(), QStringLiteral("Save"));
    QVERIFY2(answers.texts.last().contains(QStringLiteral("No space left on device")), qPrintable(answers.texts.last()));
    QCOMPARE(readAll(script), oldScript);

    // Exports of the rows shown and of every row: the old files stay, the reason is given.
    QVERIFY(runScript(*page, QStringLiteral("SELECT g, repeat('x', 50) AS pad FROM generate_series(1, 5000) g")));
    const QString shown = disk.filePath(QStringLiteral("shown.csv"));
    QVERIFY(!page->resultPanel()->resultView()->exportTo(catalog::ExportOptions(), shown, &error));
    QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(error));
    QCOMPARE(readAll(shown), oldExport);
    const QString all = disk.filePath(QStringLiteral("all.csv"));
    const qsizetype from = messagesOf(*page).size();
    page->exportAll(catalog::ExportOptions(), all);
    QVERIFY(waitIdle(*page));
    const QString said = messagesSince(*page, from);
    QVERIFY2(said.contains(QStringLiteral("Could not write %1: No space left on device").arg(all)), qPrintable(said));
    QVERIFY(!said.contains(QStringLiteral("Exported")));
    QCOMPARE(readAll(all), oldExport);
    QCOMPARE(QDir(QFileInfo(all).path()).entryList(QDir::Files).size(), 3); // no temporary file left
}

// A NUL ends the editor's text: the file is shown whole, never cut, and never
// run or saved as the cut text.
void TestEditorPage::nulInAScriptFile()
{
    EditorPageFixture f(QStringLiteral("ep_nul"));
    QVERIFY(f.exec("CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3)"));
    auto page = f.page(f.connect());
    BoxAnswers answers;
    page->prompts.box = std::ref(answers);
    const QByteArray bytes("DELETE FROM t\0 WHERE id = 1;\n", 29);
    const QString path = f.dir.filePath(QStringLiteral("nul.sql"));
    writeFile(path, bytes);
    QString error;
    QVERIFY(page->openFile(path, &error));
    QCOMPARE(page->editor()->text(), QStringLiteral("DELETE FROM t\uFFFD WHERE id = 1;\n"));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("holds NUL bytes")));
    QVERIFY(!page->isModified());

    page->editor()->selectAll();
    page->run();
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT count(*) FROM t"), QStringList{QStringLiteral("3")});

    // Unchanged, the file's own bytes are saved.
    QVERIFY(page->save());
    QCOMPARE(readAll(path), bytes);
    // Changed, saving asks first.
    page->editor()->append(QStringLiteral("SELECT 1;\n"));
    answers.answers << QStringLiteral("Cancel");
    QVERIFY(!page->save());
    QCOMPARE(readAll(path), bytes);
    QVERIFY(answers.texts.last().contains(QStringLiteral("held NUL bytes")));
}

// The server ends the connections: the page says so once, says the open
// transaction is gone, and promises no reconnect that nobody started.
void TestEditorPage::lostConnectionIsToldAsItIs_data()
{
    QTest::addColumn<bool>("pageFirst");
    QTest::newRow("the page's connection ends first") << true;
    QTest::newRow("the session's connection ends first") << false;
}

void TestEditorPage::lostConnectionIsToldAsItIs()
{
    QFETCH(bool, pageFirst);
    EditorPageFixture f(QStringLiteral("ep_lost"));
    Session *session = f.connect();
    auto page = f.page(session);
    QVERIFY(runScript(*page, QStringLiteral("BEGIN; CREATE TABLE gone (x int);")));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    const qsizetype from = messagesOf(*page).size();
    const QByteArray pagePid = QByteArray::number(page->connection()->backendPid());
    const QByteArray terminate = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                 "current_database() AND pid <> pg_backend_pid() AND pid ";
    if (pageFirst) {
        QVERIFY(test::PgTestServer::instance().exec(f.database, terminate + "= " + pagePid));
        WAIT_COMPARE(page->connection()->state(), pg::Connection::Failed);
    }
    QVERIFY(test::PgTestServer::instance().exec(f.database, terminate + "<> " + pagePid));
    WAIT_COMPARE(session->state(), Session::Failed);
    if (!pageFirst) {
        // Only the profile's connection has ended: the page keeps its own,
        // with its transaction, until the server ends that one too.
        QCOMPARE(page->connection()->transactionStatus(), 2);
        QVERIFY(test::PgTestServer::instance().exec(f.database, terminate + "= " + pagePid));
    }
    WAIT_VERIFY(messagesSince(*page, from).contains(QStringLiteral("use Reconnect")));
    // Reconnect keeps the settings it was opened with: a fix made in Edit
    // Connection needs Connect, and the page says so where the user looks
    // (a connection that ended after it was made needs no such fix).
    if (pageFirst)
        QVERIFY2(messagesSince(*page, from).contains(QStringLiteral("changes made to it since apply at Connect")),
                 qPrintable(messagesSince(*page, from)));
    // A FATAL notice queued behind the failure is not logged again.
    test::drainPosted();
    QString log = messagesSince(*page, from);
    // The profile's end, told before the page's own, carries the same reason.
    log.remove(QRegularExpression(
        QStringLiteral("The connection of [^\\n]* used for the tree and the catalog ended[^\\n]*")));
    QVERIFY2(log.count(QStringLiteral("terminating connection due to administrator command")) == 1, qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("to reconnect")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("Reconnecting")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("The transaction that was open ended with the connection")), qPrintable(log));
    QVERIFY(!page->runAction->isEnabled());

    // Reconnecting the profile brings the page back.
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Ready);
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1")));
    QCOMPARE(f.column("SELECT count(*) FROM pg_class WHERE relname = 'gone'"), QStringList{QStringLiteral("0")});
}

// On a frozen network the cancel request never gets an answer: the page says
// that it failed rather than "Cancelling…" for ever.
void TestEditorPage::cancelThatFailsIsSaid()
{
    EditorPageFixture f(QStringLiteral("ep_cancelfail"));
    const auto &pg = test::PgTestServer::instance();
    test::Proxy proxy(quint16(pg.port));
    QVERIFY(proxy.listen());
    {
        QFile pass(f.dir.filePath(QStringLiteral("pgpass")));
        QVERIFY(pass.open(QIODevice::Append));
        pass.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(proxy.port()).arg(pg.user, pg.password).toUtf8());
    }
    f.profile.port = proxy.port();
    config::ProfileStore(*f.settings).save(f.profile);
    f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    auto page = f.page(f.connect());
    pg::Connection holder;
    holder.open(pg.conninfo(f.database, false));
    WAIT_STATE(holder, pg::Connection::Ready);
    QVERIFY(holder.execute("SELECT pg_advisory_lock(41)"));
    WAIT_STATE(holder, pg::Connection::Ready);

    page->editor()->setText(QStringLiteral("SELECT pg_advisory_lock(41)"));
    page->run();
    QVERIFY(page->isRunning());
    // The page's own backend: other tests wait on advisory locks of their own meanwhile.
    const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
        + QByteArray::number(page->connection()->backendPid());
    WAIT_EXTERNAL_COMPARE(f.column(waiting), QStringList{QStringLiteral("1")});
    // The cancel request goes to the proxy, which now refuses it.
    proxy.stopListening();
    const qsizetype from = messagesOf(*page).size();
    page->cancel();
    WAIT_VERIFY(messagesSince(*page, from).contains(QStringLiteral("The cancel request failed")));
    QVERIFY(page->isRunning());
    QVERIFY(holder.execute("SELECT pg_advisory_unlock(41)"));
    QVERIFY(waitIdle(*page));
    holder.close();
}

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    qputenv("HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tellmora-test"));
    QApplication::setOrganizationName(QStringLiteral("tellmora.org"));
    TestEditorPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_editorpage.moc"
