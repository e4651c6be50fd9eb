// The main window and detached page windows against the test server, driven by
// real key presses: which window a key acts on, and what closing asks first.
#include "AppTestEnv.h"
#include "DialogRobot.h"
#include "KeyPresses.h"
#include "PgTestServer.h"
#include "StoppedBackend.h"
#include "Wait.h"
#include "app/MainWindow.h"
#include "app/PageTabWidget.h"
#include "app/PageWindow.h"
#include "browser/BrowserModel.h"
#include "browser/ConnectionBrowser.h"
#include "catalog/ObjectKind.h"
#include "config/ProfileStore.h"
#include "editor/SqlEditor.h"
#include "pg/Connection.h"
#include "results/EditorPage.h"
#include "results/ResultModel.h"
#include "results/ResultPage.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "session/Session.h"

#include <QComboBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTabBar>
#include <QTableView>
#include <QTreeView>

#include <optional>

using namespace tellmora;
using tellmora::test::PgTestServer;
using tellmora::test::activate;
using tellmora::test::clickButtonOf;
using tellmora::test::KeyAnswers;
using tellmora::test::press;
using tellmora::test::quit;

namespace {

bool waitIdle(EditorPage &page)
{
    return test::waitUntil(
        [&] { return !page.isRunning() && page.connection()->state() == pg::Connection::Ready; });
}

QString messagesOf(const EditorPage &page)
{
    page.resultPanel()->flushLog();
    return page.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->toPlainText();
}

void writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

// Runs a text on the page to its end.
bool runOn(EditorPage &page, const QString &sql)
{
    page.editor()->setText(sql);
    page.editor()->setModified(false);
    page.editor()->selectAll();
    page.run();
    return waitIdle(page);
}

// The server's word for what the page's backend is doing.
QString backendState(const QString &database, const EditorPage &page)
{
    return PgTestServer::instance()
        .column(database, "SELECT state FROM pg_stat_activity WHERE pid = "
                              + QByteArray::number(page.connection()->backendPid()))
        .value(0);
}

} // namespace

class TestWindowKeys : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void openAndSaveActOnTheWindowOfTheKey();
    void pendingRowEditsAskBeforeClosing();
    void everyPageIsAskedOnce();
    void cellBeingTypedIsAskedAbout();
    void rollBackAnsweredAtCloseIsDone();
    void disconnectAsksAboutRowEdits();
    void givingUpOnAServerThatDoesNotAnswer_data();
    void givingUpOnAServerThatDoesNotAnswer();
    void quitWaitsForACommitOnItsWay();
    void reconnectAsksAboutRowEdits();
    void failedSessionAsksInConnectsWords();

private:
    // A main window whose profile is connected to a fresh database; its first
    // page ("Script 1") was made before, without a connection.
    std::unique_ptr<MainWindow> window;
    QString database;
    QTemporaryDir dir;

    // Ctrl+N in the main window: a new editor page on the session, ready.
    EditorPage *newPage();
    // A page whose grid holds the rows of items, editable.
    EditorPage *pageWithRows();
    // A page whose grid holds a row changed but not saved.
    EditorPage *pageWithRowEdit();
};

void TestWindowKeys::init()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &pg = PgTestServer::instance();
    database = pg.createDatabase(QStringLiteral("window_keys"));
    QVERIFY(pg.exec(database, "GRANT ALL ON SCHEMA public TO " + pg.user.toUtf8()));
    const QString passFile = dir.filePath(QStringLiteral("pgpass"));
    writeScript(passFile, QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(pg.port).arg(pg.user, pg.password).toUtf8());
    QFile::setPermissions(passFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    qputenv("PGPASSFILE", QFile::encodeName(passFile));

    config::ConnectionProfile profile;
    profile.name = database;
    profile.host = pg.host;
    profile.port = pg.port;
    profile.database = database;
    profile.user = pg.user;
    profile.sslMode = QStringLiteral("disable");
    profile.passwordMode = config::PasswordMode::None;
    {
        QSettings settings;
        QVERIFY(config::ProfileStore(settings).save(profile));
    }
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(test::waitForExposed(window.get()));
    QVERIFY(activate(window.get()));
    window->connections()->connectProfile(profile.id);
    WAIT_VERIFY(!window->connections()->connectedSessions().empty());
}

void TestWindowKeys::cleanup()
{
    window.reset();
    test::drainPosted();
    if (!database.isEmpty())
        PgTestServer::instance().dropDatabase(std::exchange(database, QString()));
}

EditorPage *TestWindowKeys::newPage()
{
    if (!activate(window.get()))
        return nullptr;
    press(window.get(), QKeySequence::New);
    auto *page = qobject_cast<EditorPage *>(window->mainTabWidget()->currentPage());
    if (!page || !page->session() || !test::waitForState(*page->connection(), pg::Connection::Ready))
        return nullptr;
    return page;
}

EditorPage *TestWindowKeys::pageWithRows()
{
    EditorPage *page = newPage();
    if (!page)
        return nullptr;
    page->editor()->setText(QStringLiteral("CREATE TABLE IF NOT EXISTS items (id int PRIMARY KEY, name text);"
                                           "TRUNCATE items; INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                                           "SELECT id, name FROM items ORDER BY id;"));
    page->editor()->setModified(false);
    page->editor()->selectAll();
    page->run();
    ResultModel *rows = page->resultPanel()->resultView()->model();
    if (!waitIdle(*page) || rows->rowCount() != 2
        || !test::waitUntil([&] { return !rows->editTarget().keyColumns.empty(); })) {
        qWarning() << messagesOf(*page);
        return nullptr;
    }
    return page;
}

EditorPage *TestWindowKeys::pageWithRowEdit()
{
    EditorPage *page = pageWithRows();
    if (!page)
        return nullptr;
    ResultModel *rows = page->resultPanel()->resultView()->model();
    if (!rows->setData(rows->index(0, 1), QStringLiteral("EDITED")) || !rows->hasChanges())
        return nullptr;
    return page;
}

// Open in a detached window: the dialog over that window, the script in it, on
// the connection of its page; never into the main window's blank,
// unconnected page. Save likewise.
void TestWindowKeys::openAndSaveActOnTheWindowOfTheKey()
{
    auto *script1 = qobject_cast<EditorPage *>(window->mainTabWidget()->currentPage());
    QVERIFY(script1 && script1->isBlank() && !script1->session());
    EditorPage *typed = newPage();
    QVERIFY(typed);
    QTest::keyClicks(typed->editor(), QStringLiteral("SELECT 1;"));
    QVERIFY(typed->isModified());
    PageWindow *detached = window->detachPage(typed);
    QVERIFY(detached);
    QCOMPARE(window->mainTabWidget()->currentPage(), script1);
    QVERIFY(test::waitForExposed(detached));

    const QString opened = dir.filePath(QStringLiteral("opened.sql"));
    writeScript(opened, "SELECT 2;\n");
    const QString savedAs = dir.filePath(QStringLiteral("saved.sql"));
    test::DialogRobot robot;
    QList<QWidget *> dialogParents;
    QString answer;
    robot.onDialog = [&](QDialog *dialog) {
        dialogParents << (dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr);
        auto *files = qobject_cast<QFileDialog *>(dialog);
        if (!files) {
            dialog->reject();
            return;
        }
        files->selectFile(std::exchange(answer, QString()));
        QMetaObject::invokeMethod(files, "accept");
    };

    // Pressed in the detached window, with the typed page current there.
    for (const bool blankCurrent : {false, true}) {
        QVERIFY(activate(detached));
        detached->tabs()->currentPage()->setFocus();
        const QList<WorkspacePage *> mainBefore = window->mainTabWidget()->pages();
        const int before = detached->tabs()->count();
        answer = opened;
        dialogParents.clear();
        press(detached, QKeySequence::Open);
        QCOMPARE(dialogParents, QList<QWidget *>{detached});
        QCOMPARE(window->mainTabWidget()->pages(), mainBefore);
        QVERIFY(script1->isBlank());
        auto *page = qobject_cast<EditorPage *>(detached->tabs()->currentPage());
        QVERIFY(page);
        QCOMPARE(page->filePath(), opened);
        QCOMPARE(page->session(), typed->session());
        if (!blankCurrent) {
            // A new page beside the typed one, on its connection.
            QCOMPARE(detached->tabs()->count(), before + 1);
            QVERIFY(page != typed);
            // Closed again (Ctrl+W there) for the next round, which starts
            // from a blank page of the detached window's own.
            QVERIFY(activate(detached));
            press(detached, QKeySequence::Close);
            QCOMPARE(detached->tabs()->currentPage(), typed);
            EditorPage *blank = window->newEditor(typed->session(), typed->database());
            QVERIFY(blank && blank->isBlank());
            window->movePage(blank, detached->tabs());
            QCOMPARE(detached->tabs()->currentPage(), blank);
        } else {
            // The blank page took the script.
            QCOMPARE(detached->tabs()->count(), before);
        }
    }

    // Save of the typed, unnamed page, pressed in its window: the file dialog over it.
    detached->tabs()->setCurrentWidget(typed);
    QVERIFY(activate(detached));
    typed->editor()->setFocus();
    answer = savedAs;
    dialogParents.clear();
    press(detached, QKeySequence::Save);
    QCOMPARE(dialogParents, QList<QWidget *>{detached});
    QCOMPARE(typed->filePath(), savedAs);
    QVERIFY(!typed->isModified());
    QVERIFY(script1->isBlank() && script1->filePath().isEmpty());
    QFile saved(savedAs);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("SELECT 1;"));
}

// Row changes not saved yet are asked about before Ctrl+W, before a detached
// window closes and at Quit, after the script's own question; Cancel keeps
// the page, its changes and every window.
void TestWindowKeys::pendingRowEditsAskBeforeClosing()
{
    test::DialogRobot robot;
    const auto rowQuestions = [&robot] {
        int count = 0;
        for (const test::DialogRobot::Box &box : std::as_const(robot.questions))
            count += box.text.contains(QStringLiteral("discards the row changes not saved yet"));
        return count;
    };

    // Ctrl+W in the main window: Cancel keeps the page and its change, Discard closes it.
    QPointer<EditorPage> page = pageWithRowEdit();
    QVERIFY(page);
    ResultModel *rows = page->resultPanel()->resultView()->model();
    robot.questionAnswers = {QMessageBox::Cancel};
    QVERIFY(activate(window.get()));
    press(window.get(), QKeySequence::Close);
    QCOMPARE(robot.questions.size(), 1);
    QCOMPARE(robot.questions.first().title, QStringLiteral("Unsaved Row Changes"));
    QVERIFY2(robot.questions.first().text.startsWith(QStringLiteral("Closing ") + page->title()),
             qPrintable(robot.questions.first().text));
    QVERIFY(page && rows->hasChanges());
    QCOMPARE(rows->data(rows->index(0, 1)).toString(), QStringLiteral("EDITED"));
    robot.questionAnswers = {QMessageBox::Discard};
    QVERIFY(activate(window.get()));
    press(window.get(), QKeySequence::Close);
    QCOMPARE(rowQuestions(), 2);
    QVERIFY(!page);
    const QStringList unchanged{QStringLiteral("one"), QStringLiteral("two")};
    QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"), unchanged);

    // With a transaction open as well, the rows are asked about first; Cancel
    // in the transaction's question keeps the change and the transaction.
    robot.questions.clear();
    page = pageWithRowEdit();
    QVERIFY(page);
    rows = page->resultPanel()->resultView()->model();
    page->begin();
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    robot.questionAnswers = {QMessageBox::Discard, QMessageBox::Cancel};
    QVERIFY(activate(window.get()));
    press(window.get(), QKeySequence::Close);
    QCOMPARE(robot.questions.size(), 2);
    QCOMPARE(rowQuestions(), 1);
    QVERIFY2(robot.questions.last().text.contains(QStringLiteral("has a transaction open")),
             qPrintable(robot.questions.last().text));
    QVERIFY(page && rows->hasChanges());
    QCOMPARE(page->connection()->transactionStatus(), 2);
    robot.questionAnswers = {QMessageBox::Cancel};
    QVERIFY(activate(window.get()));
    press(window.get(), QKeySequence::Close);
    QCOMPARE(robot.questions.size(), 3);
    QCOMPARE(rowQuestions(), 2);
    QVERIFY(page && rows->hasChanges());
    QCOMPARE(page->connection()->transactionStatus(), 2);
    rows->discardChanges();
    page->rollback();
    QVERIFY(waitIdle(*page));
    QVERIFY(window->closePage(page));

    // Closing a detached window, Ctrl+W in it and its tab's close button.
    robot.questions.clear();
    page = pageWithRowEdit();
    QVERIFY(page);
    rows = page->resultPanel()->resultView()->model();
    QPointer<PageWindow> detached = window->detachPage(page);
    QVERIFY(detached && test::waitForExposed(detached.data()));
    robot.questionAnswers = {QMessageBox::Cancel};
    QVERIFY(!detached->close());
    QCOMPARE(rowQuestions(), 1);
    QVERIFY(detached && detached->isVisible() && page && rows->hasChanges());
    robot.questionAnswers = {QMessageBox::Cancel};
    QVERIFY(activate(detached));
    press(detached, QKeySequence::Close);
    QCOMPARE(rowQuestions(), 2);
    QVERIFY(detached && page && rows->hasChanges());
    // The tab's close button asks the same.
    QTabBar *bar = detached->tabs()->tabBar();
    const int index = detached->tabs()->indexOf(page);
    QWidget *closeButton = bar->tabButton(index, QTabBar::RightSide) ? bar->tabButton(index, QTabBar::RightSide)
                                                                       : bar->tabButton(index, QTabBar::LeftSide);
    QVERIFY(closeButton);
    robot.questionAnswers = {QMessageBox::Cancel};
    QTest::mouseClick(closeButton, Qt::LeftButton);
    test::drainPosted();
    QCOMPARE(rowQuestions(), 3);
    QVERIFY(detached && page && rows->hasChanges());

    // File > Quit with the script unsaved too: both are asked, in turn, and Cancel in
    // either keeps both windows, the script and the change.
    page->editor()->selectAll(false);
    QTest::keyClicks(page->editor(), QStringLiteral(" -- more"));
    QVERIFY(page->isModified());
    for (const QMessageBox::StandardButton scriptAnswer : {QMessageBox::Cancel, QMessageBox::Discard}) {
        robot.questions.clear();
        robot.questionAnswers = {scriptAnswer, QMessageBox::Cancel};
        QVERIFY(activate(window.get()));
        quit(window.get());
        QCOMPARE(robot.questions.size(), scriptAnswer == QMessageBox::Cancel ? 1 : 2);
        QVERIFY2(robot.questions.first().text.startsWith(QStringLiteral("Save the changes to ")),
                 qPrintable(robot.questions.first().text));
        QCOMPARE(rowQuestions(), scriptAnswer == QMessageBox::Cancel ? 0 : 1);
        QVERIFY(window->isVisible() && detached && detached->isVisible());
        QVERIFY(page && page->isModified() && rows->hasChanges());
    }
    robot.questions.clear();
    robot.questionAnswers = {QMessageBox::Discard, QMessageBox::Discard};
    QVERIFY(activate(window.get()));
    quit(window.get());
    QCOMPARE(robot.questions.size(), 2);
    QCOMPARE(rowQuestions(), 1);
    QVERIFY(!window->isVisible());
    WAIT_VERIFY(!page);
    QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"), unchanged);
}

// Several pages with row changes, in the main window and in a detached one:
// each is asked once, whether Quit or the window's close asks; Cancel keeps
// every page and change. Rows saved or replaced by a new Run are not asked about.
void TestWindowKeys::everyPageIsAskedOnce()
{
    test::DialogRobot robot;
    const auto rowQuestions = [&robot] {
        QStringList asked;
        for (const test::DialogRobot::Box &box : std::as_const(robot.questions)) {
            if (box.text.contains(QStringLiteral("discards the row changes not saved yet")))
                asked << box.text;
        }
        return asked;
    };
    QList<QPointer<EditorPage>> pages;
    for (int i = 0; i < 4; ++i) {
        pages << pageWithRowEdit();
        QVERIFY(pages.last());
    }
    const auto changed = [](EditorPage *page) { return page && page->resultPanel()->resultView()->model()->hasChanges(); };
    QPointer<PageWindow> detached = window->detachPage(pages[2]);
    QVERIFY(detached && test::waitForExposed(detached.data()));
    window->movePage(pages[3], detached->tabs());
    QCOMPARE(detached->tabs()->pages(), (QList<WorkspacePage *>{pages[2], pages[3]}));
    // The questions each page gets, named while all of them exist.
    QStringList questionOf;
    for (const QPointer<EditorPage> &page : std::as_const(pages))
        questionOf << QStringLiteral("Closing %1 discards the row changes not saved yet.").arg(page->title());

    // Quit: the third page's Cancel keeps everything, the first two included.
    robot.questionAnswers = {QMessageBox::Discard, QMessageBox::Discard, QMessageBox::Cancel};
    QVERIFY(activate(window.get()));
    quit(window.get());
    QCOMPARE(rowQuestions(), questionOf.mid(0, 3));
    QVERIFY(window->isVisible() && detached && detached->isVisible());
    for (const QPointer<EditorPage> &page : std::as_const(pages))
        QVERIFY(changed(page));

    // Closing the detached window: its two pages, once each.
    robot.questions.clear();
    robot.questionAnswers = {QMessageBox::Discard, QMessageBox::Discard};
    QVERIFY(activate(detached));
    QVERIFY(detached->close());
    WAIT_VERIFY(!detached);
    QCOMPARE(rowQuestions(), questionOf.mid(2, 2));
    QCOMPARE(robot.questions.size(), 2);
    QVERIFY(!pages[2] && !pages[3]);

    // Rows saved on one page and replaced by a new Run on the other: Quit asks nothing.
    EditorPage *saved = pages[0];
    saved->prompts.dialog = [](QDialog &) { return int(QDialog::Accepted); };
    saved->saveChanges(false);
    QVERIFY(waitIdle(*saved));
    QVERIFY(!changed(saved));
    EditorPage *rerun = pages[1];
    rerun->editor()->setText(QStringLiteral("SELECT id, name FROM items ORDER BY id;"));
    rerun->editor()->setModified(false);
    rerun->run();
    QVERIFY(waitIdle(*rerun));
    QVERIFY(!changed(rerun));
    robot.questions.clear();
    QVERIFY(activate(window.get()));
    quit(window.get());
    QCOMPARE(robot.questions.size(), 0);
    QVERIFY(!window->isVisible());
    const QStringList afterSave{QStringLiteral("EDITED"), QStringLiteral("two")};
    QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"), afterSave);
}

// Ctrl+W while a cell's editor still holds the typed value: the value counts
// as a change, is asked about, and Cancel keeps it.
void TestWindowKeys::cellBeingTypedIsAskedAbout()
{
    test::DialogRobot robot;
    QPointer<EditorPage> page = pageWithRows();
    QVERIFY(page);
    ResultModel *rows = page->resultPanel()->resultView()->model();
    QVERIFY(activate(window.get()));
    auto *grid = page->findChild<QTableView *>(QStringLiteral("grid"));
    QVERIFY(grid);
    grid->setFocus();
    grid->setCurrentIndex(rows->index(1, 1));
    QTest::keyClick(grid, Qt::Key_F2);
    QWidget *cell = QApplication::focusWidget();
    QVERIFY(cell && grid->isAncestorOf(cell));
    QTest::keyClick(cell, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(cell, QStringLiteral("TYPED"));
    QVERIFY(!rows->hasChanges());

    robot.questionAnswers = {QMessageBox::Cancel};
    press(window.get(), QKeySequence::Close);
    QCOMPARE(robot.questions.size(), 1);
    QCOMPARE(robot.questions.first().title, QStringLiteral("Unsaved Row Changes"));
    QVERIFY(page && rows->hasChanges());
    QCOMPARE(rows->data(rows->index(1, 1)).toString(), QStringLiteral("TYPED"));
}

// Two pages with a transaction open in one detached window: Roll Back for
// the first, then Cancel for the second keeps the window, and the first
// page's transaction is rolled back there and then, as Messages says; a
// later COMMIT stores nothing. Quit asks the same way.
void TestWindowKeys::rollBackAnsweredAtCloseIsDone()
{
    QPointer<EditorPage> first = pageWithRows();
    QPointer<EditorPage> second = newPage();
    QVERIFY(first && second);
    QPointer<PageWindow> detached = window->detachPage(first);
    QVERIFY(detached && test::waitForExposed(detached.data()));
    window->movePage(second, detached->tabs());
    const auto openTransaction = [](EditorPage *page, const QString &sql) {
        page->begin();
        QVERIFY(waitIdle(*page));
        if (!sql.isEmpty()) {
            page->editor()->setText(sql);
            page->editor()->setModified(false);
            page->editor()->selectAll();
            page->run();
            QVERIFY(waitIdle(*page));
        }
        QCOMPARE(page->connection()->transactionStatus(), 2);
    };
    const QString update = QStringLiteral("UPDATE items SET name = 'meant to be rolled back' WHERE id = 1");
    openTransaction(first, update);
    if (QTest::currentTestFailed())
        return;
    openTransaction(second, QString());
    if (QTest::currentTestFailed())
        return;
    QString rolledBack = QStringLiteral("Rolled back before closing it.");
    // The page that stays says so after the line above; the second page, which said no, did nothing.
    QString stays =
        QStringLiteral("Closing it was then cancelled: the page stays open, and its transaction stays rolled back.");
    const auto carriedOut = [&] {
        QCOMPARE(first->connection()->transactionStatus(), 0);
        QCOMPARE(backendState(database, *first), QStringLiteral("idle"));
        QCOMPARE(backendState(database, *second), QStringLiteral("idle in transaction"));
        QCOMPARE(messagesOf(*first).count(rolledBack), 1);
        QCOMPARE(messagesOf(*first).count(stays), 1);
        QVERIFY2(messagesOf(*first).indexOf(stays) > messagesOf(*first).indexOf(rolledBack), qPrintable(messagesOf(*first)));
        QVERIFY(!messagesOf(*second).contains(QStringLiteral("was then cancelled")));
        // A COMMIT typed afterwards has nothing to store.
        first->editor()->setText(QStringLiteral("COMMIT"));
        first->editor()->setModified(false);
        first->editor()->selectAll();
        first->run();
        QVERIFY(waitIdle(*first));
        QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items WHERE id = 1"),
                 QStringList{QStringLiteral("one")});
    };

    KeyAnswers keys;
    keys.answers = {QStringLiteral("Roll Back"), QStringLiteral("Escape")};
    QVERIFY(activate(detached));
    QVERIFY(!detached->close());
    QCOMPARE(keys.texts.size(), 2);
    QVERIFY(detached && detached->isVisible() && first && second);
    carriedOut();
    if (QTest::currentTestFailed())
        return;

    // Quit: the first page now in the main window, asked first, and told in the words of the quit.
    rolledBack = QStringLiteral("Rolled back before quitting.");
    stays = QStringLiteral("Quitting was then cancelled: the page stays open, and its transaction stays rolled back.");
    window->movePage(first, window->mainTabWidget());
    openTransaction(first, update);
    if (QTest::currentTestFailed())
        return;
    first->resultPanel()->flushLog();
    first->findChild<QPlainTextEdit *>(QStringLiteral("messages"))->clear();
    keys.texts.clear();
    keys.answers = {QStringLiteral("Roll Back"), QStringLiteral("Escape")};
    QVERIFY(activate(window.get()));
    quit(window.get());
    QCOMPARE(keys.texts.size(), 2);
    QVERIFY(window->isVisible() && detached && detached->isVisible() && first && second);
    carriedOut();
    second->rollback();
    QVERIFY(waitIdle(*second));
}

// Disconnect with a row change not saved yet asks first, answered with keys:
// Escape keeps the connection and the change; Discard drops the change. Delete
// Connection asks it in its own words.
void TestWindowKeys::disconnectAsksAboutRowEdits()
{
    QPointer<EditorPage> page = pageWithRowEdit();
    QVERIFY(page);
    Session *session = page->session();
    ResultModel *rows = page->resultPanel()->resultView()->model();
    KeyAnswers keys;
    keys.answers = {QStringLiteral("Escape")};
    page->disconnectAction->trigger();
    QCOMPARE(keys.texts, QStringList{QStringLiteral("Disconnecting discards the row changes not saved yet in %1.")
                                         .arg(page->title())});
    QCOMPARE(page->session(), session);
    QVERIFY(rows->hasChanges());

    ConnectionBrowser *browser = window->connections();
    const QUuid id = session->profile().id;
    QTreeView *tree = browser->findChild<QTreeView *>();
    tree->setCurrentIndex(qobject_cast<BrowserModel *>(tree->model())->profileIndex(id));
    QAction *deleteAction = nullptr;
    for (QAction *action : browser->actions())
        deleteAction = action->text() == QLatin1String("&Delete Connection") ? action : deleteAction;
    QVERIFY(deleteAction);
    keys.answers = {QStringLiteral("Yes"), QStringLiteral("Escape")};
    deleteAction->trigger();
    QCOMPARE(keys.titles.mid(1), (QStringList{QStringLiteral("Delete Connection"), QStringLiteral("Delete Connection")}));
    QCOMPARE(keys.texts.last(), QStringLiteral("Deleting the connection discards the row changes not saved yet in %1.")
                                    .arg(page->title()));
    QCOMPARE(page->session(), session);
    QVERIFY(rows->hasChanges());
    QVERIFY(browser->connectedSessions() == std::vector<Session *>{session});

    keys.answers = {QStringLiteral("Discard")};
    page->disconnectAction->trigger();
    QCOMPARE(keys.texts.size(), 4);
    WAIT_VERIFY(!page->session());
    QVERIFY(!rows->hasChanges());
    QVERIFY(window->connections()->connectedSessions().empty());
}

void TestWindowKeys::givingUpOnAServerThatDoesNotAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("how");
    QTest::newRow("Quit, Roll Back") << QStringLiteral("Roll Back") << QStringLiteral("Quit");
    QTest::newRow("Quit, Stop and Roll Back") << QStringLiteral("Stop and Roll Back") << QStringLiteral("Quit");
    QTest::newRow("Quit, Commit, then Stop Waiting") << QStringLiteral("Commit") << QStringLiteral("Quit");
    QTest::newRow("Ctrl+W, Stop and Roll Back") << QStringLiteral("Stop and Roll Back") << QStringLiteral("Close");
    QTest::newRow("Ctrl+W, Commit, then Stop Waiting") << QStringLiteral("Commit") << QStringLiteral("Close");
    QTest::newRow("(not connected), Roll Back") << QStringLiteral("Roll Back") << QStringLiteral("Switch");
    QTest::newRow("(not connected), Commit, then Stop Waiting") << QStringLiteral("Commit") << QStringLiteral("Switch");
}

// Quit, Ctrl+W or "(not connected)" chosen in the page's box with the Home
// key, with a transaction open on a backend that answers nothing, answered
// with keys. Roll Back, and Stop and Roll Back of a statement the stopped
// backend cannot cancel, give up after a short while: the window or page
// closes, or the page is left without a connection, and the server rolls
// back once the backend runs again. Commit waits in a box whose Stop
// Waiting (Alt+S) closes the connection: the window and page stay, Messages
// says the outcome is unknown, and the same key again asks nothing.
void TestWindowKeys::givingUpOnAServerThatDoesNotAnswer()
{
    QFETCH(QString, answer);
    QFETCH(QString, how);
    QPointer<EditorPage> page = pageWithRows();
    QVERIFY(page);
    Session *session = page->session();
    const int pid = page->connection()->backendPid();
    page->begin();
    QVERIFY(waitIdle(*page));
    QVERIFY(runOn(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    if (answer == QLatin1String("Stop and Roll Back")) {
        page->editor()->setText(QStringLiteral("SELECT pg_sleep(600)"));
        page->editor()->setModified(false);
        page->editor()->selectAll();
        page->run();
        WAIT_EXTERNAL_COMPARE(PgTestServer::instance().column(
                                  database, "SELECT wait_event FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid)),
                              QStringList{QStringLiteral("PgSleep")});
    }
    KeyAnswers keys;
    keys.answers = {answer};
    if (answer == QLatin1String("Commit"))
        keys.answers << QStringLiteral("Stop Waiting");
    // At Quit with Roll Back, the blank first page has a script not saved,
    // asked about first; a second close of the window during the wait asks
    // that page nothing again.
    const bool quitting = how == QLatin1String("Quit");
    const bool again = quitting && answer == QLatin1String("Roll Back");
    struct QuitAgain : QObject
    {
        MainWindow *window = nullptr;
        std::optional<bool> closed;
        bool eventFilter(QObject *object, QEvent *event) override
        {
            auto *box = qobject_cast<QMessageBox *>(object);
            if (window && !closed && box && event->type() == QEvent::Hide
                && box->text().contains(QStringLiteral("has a transaction open")))
                QMetaObject::invokeMethod(this, [this] { closed = window->close(); }, Qt::QueuedConnection);
            return false;
        }
    } quitAgain;
    if (again) {
        auto *script1 = qobject_cast<EditorPage *>(window->mainTabWidget()->widget(0));
        QVERIFY(script1 && script1 != page && !script1->session());
        script1->editor()->setText(QStringLiteral("SELECT 1;"));
        script1->editor()->setModified(true);
        keys.answers.prepend(QStringLiteral("Discard"));
        quitAgain.window = window.get();
        qApp->installEventFilter(&quitAgain);
    }
    // The key that gives the connection up, pressed where a person would.
    const auto giveUp = [&] {
        QVERIFY(activate(window.get()));
        if (quitting) {
            quit(window.get());
        } else if (how == QLatin1String("Close")) {
            page->editor()->setFocus(Qt::MouseFocusReason);
            press(window.get(), QKeySequence::Close);
        } else {
            QComboBox *box = nullptr;
            for (QComboBox *candidate : page->findChildren<QComboBox *>())
                box = candidate->itemText(0) == QLatin1String("(not connected)") ? candidate : box;
            QVERIFY(box);
            box->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(box, Qt::Key_Home);
            test::drainPosted();
        }
    };
    test::StoppedBackend backend(pid);
    QVERIFY(backend.stopped());
    giveUp();
    qApp->removeEventFilter(&quitAgain);
    QVERIFY2(!backend.resumedByNet(), "the page waited until the backend answered");
    QVERIFY(backend.stopped());
    if (again) {
        QVERIFY2(quitAgain.closed.has_value(), "no second close");
        QCOMPARE(keys.texts.size(), 2);
        QVERIFY(keys.texts.first().startsWith(QStringLiteral("Save the changes to Script 1")));
    } else if (answer == QLatin1String("Commit")) {
        QCOMPARE(keys.texts.size(), 2);
        QVERIFY(keys.texts.last().startsWith(QStringLiteral("Waiting for the server to commit")));
        QVERIFY(window->isVisible() && page);
        QCOMPARE(page->session(), session);
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("whether the server committed the transaction is unknown")),
                 qPrintable(messagesOf(*page)));
        QVERIFY(waitIdle(*page));
        QVERIFY(page->connection()->backendPid() != pid);
        keys.texts.clear();
        giveUp();
        QVERIFY(keys.texts.isEmpty());
    } else {
        QCOMPARE(keys.texts.size(), 1);
    }
    if (how == QLatin1String("Switch")) {
        QVERIFY(page && !page->session());
        QCOMPARE(page->connection()->state(), pg::Connection::Disconnected);
    } else {
        QCOMPARE(window->isVisible(), !quitting);
        WAIT_VERIFY(!page);
    }
    backend.resume();
    WAIT_EXTERNAL_COMPARE(PgTestServer::instance().column(
                              database, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid)),
                          QStringList{QStringLiteral("0")});
    if (answer != QLatin1String("Commit"))
        QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"),
                 (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    WAIT_EXTERNAL_VERIFY(pg::Connection::cancelledStatementsEnding() == 0);
}

// Quit while the toolbar's COMMIT waits for a synchronous standby that is
// not there: Ctrl+Q asks nothing that offers a roll back, and shows the
// Committing box; Stop Waiting (Alt+S) calls the quit off. The window and the
// page stay, and Messages says the outcome is unknown; the server has the
// UPDATE, which nothing could have rolled back.
void TestWindowKeys::quitWaitsForACommitOnItsWay()
{
    QPointer<EditorPage> page = pageWithRows();
    QVERIFY(page);
    const int pid = page->connection()->backendPid();
    QVERIFY(runOn(*page, QStringLiteral("SET synchronous_commit = on")));
    page->begin();
    QVERIFY(waitIdle(*page));
    QVERIFY(runOn(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    clickButtonOf(page, page->commitAction);
    QVERIFY(page->isRunning());
    const QByteArray waiting = "SELECT wait_event FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid);
    WAIT_EXTERNAL_COMPARE(PgTestServer::instance().column(database, waiting), QStringList{QStringLiteral("SyncRep")});

    KeyAnswers keys;
    keys.answers = {QStringLiteral("Stop Waiting")};
    QVERIFY(activate(window.get()));
    quit(window.get());
    QCOMPARE(keys.titles, QStringList{QStringLiteral("Committing")});
    // The box names what Stop Waiting calls off: the quit.
    QVERIFY2(keys.texts.first().endsWith(QStringLiteral("and quitting is called off.")), qPrintable(keys.texts.first()));
    QVERIFY(window->isVisible() && page);
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("whether the server committed the transaction is unknown")),
             qPrintable(messagesOf(*page)));
    QVERIFY(waitIdle(*page));
    WAIT_EXTERNAL_COMPARE(PgTestServer::instance().column(
                              database, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid)),
                          QStringList{QStringLiteral("0")});
    QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("changed"), QStringLiteral("two")}));
}

// Reconnect with a change of a temporary table's row not saved yet: the
// page's Reconnect button and an object page's Reconnect ask first, answered
// with keys. Escape keeps the connection and the change; Discard
// reconnects, and the rows and the change go.
void TestWindowKeys::reconnectAsksAboutRowEdits()
{
    QPointer<EditorPage> page = newPage();
    QVERIFY(page);
    ResultModel *rows = page->resultPanel()->resultView()->model();
    QVERIFY(runOn(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);"
                                        "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                                        "SELECT id, name FROM items ORDER BY id;")));
    WAIT_VERIFY(!rows->editTarget().keyColumns.empty());
    QVERIFY(rows->setData(rows->index(0, 1), QStringLiteral("EDITED")));
    const int pid = page->connection()->backendPid();
    Session *session = page->session();
    const QString question = QStringLiteral("Reconnecting discards the row changes not saved yet in %1, whose rows "
                                            "end with the connection they were read on.")
                                 .arg(page->title());
    const auto kept = [&] {
        QCOMPARE(page->connection()->backendPid(), pid);
        QCOMPARE(page->connection()->state(), pg::Connection::Ready);
        QCOMPARE(session->state(), Session::Connected);
        QVERIFY(rows->hasChanges());
    };

    // A result page of the profile follows only a Reconnect that is carried out.
    window->showResult(session, QStringLiteral("Numbers"), "SELECT 1 AS one");
    QPointer<ResultPage> result = qobject_cast<ResultPage *>(window->mainTabWidget()->currentPage());
    QVERIFY(result);
    QSignalSpy resultRuns(result->view(), &ResultView::finished);
    QVERIFY(test::waitForCount(resultRuns, 1));
    window->mainTabWidget()->setCurrentWidget(page);

    KeyAnswers keys;
    keys.answers = {QStringLiteral("Escape")};
    QVERIFY(activate(window.get()));
    clickButtonOf(page, page->reconnectAction);
    QCOMPARE(keys.texts, QStringList{question});
    test::drainPosted();
    QCOMPARE(resultRuns.size(), 1);
    QVERIFY(result && result->session() == session && result->view()->model()->rowCount() == 1);
    kept();
    if (QTest::currentTestFailed())
        return;

    // An object page of the profile reconnects it through the browser, by profile.
    const QString oid = PgTestServer::instance().column(database, "SELECT 'public'::regnamespace::oid").value(0);
    QVERIFY(!oid.isEmpty());
    window->showObject(session, QString(), catalog::ObjectKind::Schema, oid.toUInt(), QStringLiteral("public"));
    QWidget *objectPage = window->mainTabWidget()->currentPage();
    QVERIFY(objectPage && objectPage != page);
    QAction *objectReconnect = nullptr;
    for (QAction *action : objectPage->findChildren<QAction *>()) {
        if (action->text() == QLatin1String("Reconnect"))
            objectReconnect = action;
    }
    QVERIFY(objectReconnect);
    keys.answers = {QStringLiteral("Escape")};
    QVERIFY(activate(window.get()));
    clickButtonOf(objectPage, objectReconnect);
    QCOMPARE(keys.texts, (QStringList{question, question}));
    kept();
    if (QTest::currentTestFailed())
        return;

    window->mainTabWidget()->setCurrentWidget(page);
    keys.answers = {QStringLiteral("Discard")};
    QVERIFY(activate(window.get()));
    clickButtonOf(page, page->reconnectAction);
    QCOMPARE(keys.texts.size(), 3);
    WAIT_VERIFY(page->connection()->backendPid() != pid);
    QVERIFY(waitIdle(*page));
    QVERIFY(!rows->hasChanges());
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The row changes not saved yet were discarded.")),
             qPrintable(messagesOf(*page)));
    QVERIFY(test::waitForCount(resultRuns, 2));
    QVERIFY(result && result->session() == session && result->view()->model()->rowCount() == 1);
}

// A session that failed under a page with a change of a permanent table's
// row not saved yet: the page's Reconnect keeps the change without a
// question, and it saves once connected again. Connect of the failed
// profile replaces the session, which ends the change: it asks first in
// Connect's own words, answered with keys; Escape keeps the change.
void TestWindowKeys::failedSessionAsksInConnectsWords()
{
    QPointer<EditorPage> page = pageWithRowEdit();
    QVERIFY(page);
    Session *session = page->session();
    ResultModel *rows = page->resultPanel()->resultView()->model();
    ConnectionBrowser *browser = window->connections();
    const QUuid id = session->profile().id;
    QAction *connectAction = nullptr;
    for (QAction *action : browser->actions())
        connectAction = action->text() == QLatin1String("&Connect") ? action : connectAction;
    QVERIFY(connectAction);
    // The server ends every backend of the session (the page's own goes with it).
    const auto fail = [&] {
        QVERIFY(PgTestServer::instance().exec(database,
                                              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
        WAIT_COMPARE(session->state(), Session::Failed);
        QVERIFY(rows->hasChanges());
    };
    fail();
    if (QTest::currentTestFailed())
        return;

    KeyAnswers keys;
    QVERIFY(activate(window.get()));
    clickButtonOf(page, page->reconnectAction);
    QVERIFY(waitIdle(*page));
    QVERIFY(keys.texts.isEmpty());
    QCOMPARE(page->session(), session);
    page->prompts.dialog = [](QDialog &) { return int(QDialog::Accepted); };
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(!rows->hasChanges());
    QCOMPARE(PgTestServer::instance().column(database, "SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("EDITED"), QStringLiteral("two")}));
    // Read on the ended backend, the saved rows stay shown as saved,
    // read-only: the query run again reads them to edit.
    QVERIFY(!rows->setData(rows->index(1, 1), QStringLiteral("EDITED AGAIN")));
    page->editor()->setText(QStringLiteral("SELECT id, name FROM items ORDER BY id"));
    page->editor()->setModified(false);
    page->editor()->selectAll();
    page->run();
    QVERIFY(waitIdle(*page));
    QVERIFY(test::waitUntil([&] { return !rows->editTarget().keyColumns.empty(); }));
    QVERIFY(rows->setData(rows->index(1, 1), QStringLiteral("EDITED AGAIN")));
    fail();
    if (QTest::currentTestFailed())
        return;
    // The browser's notice that the connection ended, answered with Escape.
    WAIT_COMPARE(keys.titles, QStringList{QStringLiteral("Connection Ended")});
    keys.titles.clear();
    keys.texts.clear();
    QTreeView *tree = browser->findChild<QTreeView *>();
    tree->setCurrentIndex(qobject_cast<BrowserModel *>(tree->model())->profileIndex(id));
    QVERIFY(connectAction->isEnabled());
    keys.answers = {QStringLiteral("Escape")};
    connectAction->trigger();
    QCOMPARE(keys.titles, QStringList{QStringLiteral("Connect")});
    QCOMPARE(keys.texts, QStringList{QStringLiteral("Connecting again replaces the failed connection and discards the "
                                                    "row changes not saved yet in %1.")
                                         .arg(page->title())});
    QCOMPARE(page->session(), session);
    QVERIFY(rows->hasChanges());
    QVERIFY(browser->connectedSessions().empty());

    const QPointer<Session> failed(session);
    keys.answers = {QStringLiteral("Discard")};
    connectAction->trigger();
    QCOMPARE(keys.texts.size(), 2);
    WAIT_VERIFY(!failed && !browser->connectedSessions().empty());
    QVERIFY(page && !page->session() && !rows->hasChanges());
}

TELLMORA_APP_TEST_MAIN(TestWindowKeys)
#include "tst_windowkeys.moc"
