/*
 * Tests of the main window's page handling and remembered state, run without a database. Each test
 * builds a MainWindow and fills it with StubPage objects or asks it for result, object and editor
 * pages. It then checks where pages land across the main tab area and detached PageWindows, which
 * titles, actions and help keywords follow them, and what reaches QSettings on quit. Before every
 * test, init clears the settings store and routes https URLs to a UrlCatcher, so each test starts
 * from default settings and can read the links the window would have opened in a browser. One test
 * runs the built program as a child process instead of building a window.
 */
#include "AppTestEnv.h"
#include "StubPage.h"
#include "Wait.h"
#include "app/FileBrowser.h"
#include "app/MainWindow.h"
#include "app/PageTabWidget.h"
#include "app/PageWindow.h"

#include "results/ResultPage.h"

#include "objects/ObjectPage.h"
#include "session/Session.h"

#include "results/EditorPage.h"
#include <QMessageBox>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QScopeGuard>
#include <QSplitter>
#include <QTabWidget>

using namespace tellmora;

namespace {

// Receives the URLs that QDesktopServices is asked to open for the scheme registered in init. open
// is invoked by name from the handler registration, so it has to stay a slot taking a const QUrl
// reference.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL handed to open, in arrival order; init empties it before each test.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// A default-constructed QSettings addresses the application's own store, the one the window writes
// window/... keys to, so a test can read back what the window saved.
QSettings appSettings()
{
    return QSettings();
}

} // namespace

// Qt Test calls init before each private slot and runs the slots in declaration order. The catcher
// member lives as long as this object, so the handler registered in init stays valid for every
// test.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void askpassModeOfTheProgram();
    void leftTabIsRemembered();
    void detachGeometryCountsOpenWindows();
    void smallFrameGetsTheMinimumSize();
    void moveBackRemovesTheEmptiedWindow();
    void closingPagesAndTheLastTab();
    void titlesFollowPages();
    void activeTabsFollowTheActiveWindow();
    void refusedQuitWritesNoSettings();
    void acceptedQuitSavesStateAndReleasesPages();
    void unreadableSettingsAreNotRewritten();
    void destructionDeletesEachWindowOnce();
    void manualWithoutHelpFileOpensTheWebPage();
    void monitoringRequestsReuseResultPages();
    void editorPagesAndFiles();
    void objectRequestsReuseObjectPages();
    void objectPagesOfOtherDatabasesAreOtherPages();

private:
    // Registered as the https handler in init; after showHelp it holds the URL the window asked to
    // open.
    UrlCatcher catcher;
};

void TestMainWindow::init()
{
    // Wiping the whole store first keeps a remembered tab, geometry or splitter state from one
    // test from changing the starting point of the next.
    QSettings().clear();
    // Without this, a help request in a test would go to the desktop's browser; with it, the URL
    // lands in catcher.urls instead.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    // The catcher outlives each test, so its list has to be emptied here.
    catcher.urls.clear();
}

// Starts the built program with one prompt argument and the askpass variables set. It passes when
// the program ends normally with exit code 1 and writes nothing to standard output.
void TestMainWindow::askpassModeOfTheProgram()
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removing every display variable leaves the child no window system to open a window on; the
    // binary itself comes from TELLMORA_BINARY.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // Asked where no tunnel listens: no answer, no window, and a secret left in
    // the environment is not one the program hands out.
    env.insert(QStringLiteral("TELLMORA_ASKPASS"), QStringLiteral("/nonexistent/tellmora-askpass"));
    env.insert(QStringLiteral("TELLMORA_ASKPASS_SECRET"), QStringLiteral("s3 cret"));
    program.setProcessEnvironment(env);
    program.start(qEnvironmentVariable("TELLMORA_BINARY"), {QStringLiteral("Passphrase for key:")});
    // SafetyNetMs bounds the wait, so a child that never ends fails the test instead of blocking
    // the run.
    QVERIFY(program.waitForFinished(test::SafetyNetMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    // Empty standard output means no answer to the prompt was printed.
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
}

// The tab picked in the first window is expected back in a second window, and under window/leftTab
// in the store, once the first has been destroyed at the end of the inner block.
void TestMainWindow::leftTabIsRemembered()
{
    {
        MainWindow window;
        // With the store cleared by init the window starts on index 0, Connections, with Files at
        // index 1.
        QCOMPARE(window.leftTabWidget()->currentIndex(), 0);
        QCOMPARE(window.leftTabWidget()->tabText(0), QStringLiteral("Connections"));
        QCOMPARE(window.leftTabWidget()->tabText(1), QStringLiteral("Files"));
        window.leftTabWidget()->setCurrentIndex(1);
    }
    MainWindow again;
    QCOMPARE(again.leftTabWidget()->currentIndex(), 1);
    QCOMPARE(appSettings().value(QStringLiteral("window/leftTab")).toInt(), 1);
}

void TestMainWindow::detachGeometryCountsOpenWindows()
{
    MainWindow window;
    window.move(100, 50);
    window.show();
    QVERIFY(tellmora::test::waitForExposed(&window));
    // Subtracts the window decoration (frame size minus client size) so that the outer frame, not
    // the client area, measures exactly 1000×500. The detached sizes and offsets below are
    // measured from that frame.
    window.resize(QSize(1000, 500) - (window.frameGeometry().size() - window.size()));
    const QRect frame = window.frameGeometry();
    QCOMPARE(frame.size(), QSize(1000, 500));
    StubPage *pages[4];
    for (int i = 0; i < 4; ++i) {
        pages[i] = new StubPage(QStringLiteral("p%1").arg(i));
        window.addPage(pages[i]);
    }

    PageWindow *first = window.detachPage(pages[0]);
    QVERIFY(first);
    // From a 1000×500 frame the first detached window is 600×350. It is placed at the frame's
    // top-left plus (120,120) while no other page window is open; the second gets (160,160), 40
    // more for the one already open.
    QCOMPARE(first->size(), QSize(600, 350));
    QCOMPARE(first->pos(), frame.topLeft() + QPoint(120, 120));
    QCOMPARE(first->windowTitle(), QStringLiteral("p0"));
    // isMain is false for the tabs of a detached window, and tabsOf now finds page 0 there.
    QCOMPARE(first->tabs()->isMain, false);
    QCOMPARE(window.tabsOf(pages[0]), first->tabs());

    // Held by a QPointer because this window is deleted later, once its last page moves on.
    QPointer<PageWindow> second = window.detachPage(pages[1]);
    QCOMPARE(second->pos(), frame.topLeft() + QPoint(160, 160));
    QCOMPARE(window.pageWindows(), (QList<PageWindow *>{first, second}));

    // The window is deleted after close only once the event loop has run, hence the guard polled
    // by WAIT_VERIFY.
    QPointer<PageWindow> firstGuard(first);
    first->close();
    WAIT_VERIFY(firstGuard.isNull());
    QCOMPARE(window.pageWindows(), QList<PageWindow *>{second});
    PageWindow *third = window.detachPage(pages[2]);
    // Only second is open now, so n is 1 and third gets the same (160,160) that second got while
    // first was still open.
    QCOMPARE(third->pos(), frame.topLeft() + QPoint(160, 160)); // n counts open windows

    // A page of a detached window moves on into a further window; the emptied one goes.
    PageWindow *fourth = window.detachPage(pages[1]);
    QVERIFY(fourth);
    // second held only pages[1], so moving that page out empties and removes the window.
    WAIT_VERIFY(second.isNull());
    QCOMPARE(window.pageWindows(), (QList<PageWindow *>{third, fourth}));

    // Pages nobody holds: nothing happens.
    StubPage stray(QStringLiteral("stray"));
    // A page no window holds, and a null page, give nullptr from detachPage and false from
    // closePage.
    QCOMPARE(window.detachPage(&stray), nullptr);
    QVERIFY(!window.closePage(&stray));
    QVERIFY(!window.closePage(nullptr));
}

void TestMainWindow::smallFrameGetsTheMinimumSize()
{
    MainWindow window;
    window.show();
    QVERIFY(tellmora::test::waitForExposed(&window));
    // Frame 700×400, measured the same way as in detachGeometryCountsOpenWindows.
    window.resize(QSize(700, 400) - (window.frameGeometry().size() - window.size()));
    auto *page = new StubPage(QStringLiteral("only"));
    window.addPage(page);
    PageWindow *detached = window.detachPage(page);
    // A frame this small yields the minimum detached size, 500×350, rather than one taken from the
    // frame.
    QCOMPARE(detached->size(), QSize(500, 350));
    // Detaching the last page of the main tabs leaves them empty.
    while (WorkspacePage *left = window.mainTabWidget()->currentPage())
        window.detachPage(left);
    QCOMPARE(window.mainTabWidget()->count(), 0);
}

void TestMainWindow::moveBackRemovesTheEmptiedWindow()
{
    MainWindow window;
    // Counted before adding, because a fresh window may already hold pages of its own.
    const int before = window.mainTabWidget()->count();
    auto *page = new StubPage(QStringLiteral("traveller"));
    window.addPage(page);
    QPointer<PageWindow> detached = window.detachPage(page);
    QVERIFY(detached);
    // The tab menu's "Move to Main Window" of the detached tabs.
    emit detached->tabs()->moveToMainRequested(page);
    // The page is back in the main tabs and current there; its old window, now empty, is deleted
    // later.
    QCOMPARE(window.tabsOf(page), window.mainTabWidget());
    QCOMPARE(window.mainTabWidget()->currentPage(), page);
    WAIT_VERIFY(detached.isNull());
    QVERIFY(window.pageWindows().isEmpty());
    // Moving to where it already is changes nothing.
    window.movePage(page, window.mainTabWidget());
    QCOMPARE(window.mainTabWidget()->count(), before + 1);
}

void TestMainWindow::closingPagesAndTheLastTab()
{
    MainWindow window;
    auto *keep = new StubPage(QStringLiteral("keep"));
    // With allowClose false a StubPage refuses when asked; asked counts the questions it received.
    keep->allowClose = false;
    auto *go = new StubPage(QStringLiteral("go"));
    window.addPage(keep);
    window.addPage(go);
    QPointer<StubPage> goGuard(go);

    // One question, a refusal, a false result, and the page stays in the main tabs.
    QVERIFY(!window.closePage(keep));
    QCOMPARE(keep->asked, 1);
    QCOMPARE(window.tabsOf(keep), window.mainTabWidget());

    // The tab's close button goes through closePage.
    emit window.mainTabWidget()->tabCloseRequested(window.mainTabWidget()->indexOf(go));
    QVERIFY(goGuard.isNull());

    // Closing the only page of a detached window removes the window.
    auto *lone = new StubPage(QStringLiteral("lone"));
    window.addPage(lone);
    QPointer<PageWindow> detached = window.detachPage(lone);
    // lone was the only page of its window, so closing it succeeds and the window goes too.
    QVERIFY(window.closePage(lone));
    WAIT_VERIFY(detached.isNull());
    QVERIFY(window.pageWindows().isEmpty());

    // Once keep agrees, closing it succeeds.
    keep->allowClose = true;
    QVERIFY(window.closePage(0));
    // Without editor pages built in, an emptied main tab area stays empty.
    QVERIFY(window.mainTabWidget()->count() <= 1);
}

void TestMainWindow::titlesFollowPages()
{
    MainWindow window;
    auto *a = new StubPage(QStringLiteral("a"));
    auto *b = new StubPage(QStringLiteral("b"));
    window.addPage(a);
    window.addPage(b);
    PageWindow *detached = window.detachPage(a);
    window.movePage(b, detached->tabs());
    detached->tabs()->setCurrentWidget(a);
    // The detached window's title is the title of its current page, a.
    QCOMPARE(detached->windowTitle(), QStringLiteral("a"));

    a->setTitle(QStringLiteral("a2"));
    QCOMPARE(detached->windowTitle(), QStringLiteral("a2"));
    QCOMPARE(detached->tabs()->tabText(detached->tabs()->indexOf(a)), QStringLiteral("a2"));
    // Renaming b, which is not current, changes its tab text but not the window title.
    b->setTitle(QStringLiteral("b2"));
    QCOMPARE(detached->windowTitle(), QStringLiteral("a2"));
    QCOMPARE(detached->tabs()->tabText(detached->tabs()->indexOf(b)), QStringLiteral("b2"));
    // A page colour shows as an icon on the page's tab.
    b->setColor(Qt::red);
    QVERIFY(!detached->tabs()->tabIcon(detached->tabs()->indexOf(b)).isNull());
}

void TestMainWindow::activeTabsFollowTheActiveWindow()
{
    MainWindow window;
    window.show();
    auto *main = new StubPage(QStringLiteral("main"));
    auto *away = new StubPage(QStringLiteral("away"));
    window.addPage(main);
    window.addPage(away);
    PageWindow *detached = window.detachPage(away);
    // currentPage follows the active window: the detached window's current page while it is
    // active, the main tabs' page once the main window is.
    QApplication::setActiveWindow(detached);
    WAIT_VERIFY(detached->isActiveWindow());
    QCOMPARE(window.currentPage(), away);
    QApplication::setActiveWindow(&window);
    WAIT_VERIFY(window.isActiveWindow());
    QCOMPARE(window.currentPage(), main);
    // Stub pages are no editor pages: Save and Save As stay disabled.
    QVERIFY(!window.saveAction()->isEnabled());
    QVERIFY(!window.saveAsAction()->isEnabled());
    // Stub pages give no help keyword.
    QCOMPARE(window.helpKeyword(), QString());
}

void TestMainWindow::refusedQuitWritesNoSettings()
{
    MainWindow window;
    window.show();
    QVERIFY(tellmora::test::waitForExposed(&window));
    QList<WorkspacePage *> order;
    // record notes each page in the order the window asks it.
    auto record = [&](StubPage *page) { order.append(page); };
    auto *first = new StubPage(QStringLiteral("first"));
    auto *second = new StubPage(QStringLiteral("second"));
    auto *inWindow = new StubPage(QStringLiteral("in window"));
    auto *refuses = new StubPage(QStringLiteral("refuses"));
    for (StubPage *page : {first, second, inWindow, refuses}) {
        page->onAsk = record;
        window.addPage(page);
    }
    // inWindow sits in a detached window, so it would be asked only after every main tab, and the
    // refusal comes before that.
    window.detachPage(inWindow);
    refuses->allowClose = false;
    // first is made current so the test can see that second is brought to the front before its own
    // question.
    window.mainTabWidget()->setCurrentWidget(first);
    // Each page is brought to the front before it is asked.
    second->onAsk = [&](StubPage *page) {
        order.append(page);
        QCOMPARE(window.mainTabWidget()->currentPage(), second);
    };

    // The quit stops at the first refusal: first, second and refuses are asked in tab order, and
    // close returns false.
    QVERIFY(!window.close());
    QCOMPARE(order, (QList<WorkspacePage *>{first, second, refuses}));
    QCOMPARE(inWindow->asked, 0); // windows come after the main tabs
    QVERIFY(window.isVisible());
    // The window stays visible and its detached window stays open.
    QCOMPARE(window.pageWindows().size(), 1);
    // A refused quit writes neither geometry nor splitter state.
    QVERIFY(!appSettings().contains(QStringLiteral("window/geometry")));
    QVERIFY(!appSettings().contains(QStringLiteral("window/mainSplitter")));
}

void TestMainWindow::acceptedQuitSavesStateAndReleasesPages()
{
    QByteArray splitterState;
    {
        MainWindow window;
        // This geometry is the size the next window must restore.
        window.setGeometry(30, 40, 1100, 700);
        window.show();
        QVERIFY(tellmora::test::waitForExposed(&window));
        auto *splitter = qobject_cast<QSplitter *>(window.centralWidget());
        // Sizes 250 and 850 give a splitter state that the store and the next window must
        // reproduce byte for byte.
        splitter->setSizes({250, 850});
        splitterState = splitter->saveState();
        QPointer<StubPage> inMain = new StubPage(QStringLiteral("main"));
        auto *detachedPage = new StubPage(QStringLiteral("detached"));
        QPointer<StubPage> detachedGuard(detachedPage);
        window.addPage(inMain);
        window.addPage(detachedPage);
        QPointer<PageWindow> detached = window.detachPage(detachedPage);

        QVERIFY(window.close());
        // An accepted close first hides the main and detached windows, before they are deleted.
        QVERIFY(!window.isVisible());
        QVERIFY(detached && !detached->isVisible());
        // Pages, windows and the connection panel go at once, not when the event
        // loop ends (an open manual window keeps the loop running).
        WAIT_VERIFY(detached.isNull());
        WAIT_VERIFY(inMain.isNull());
        // Checked without a wait: once detached is gone, the page it held is gone too.
        QVERIFY(detachedGuard.isNull());
        QVERIFY(window.pageWindows().isEmpty());
        QVERIFY(appSettings().contains(QStringLiteral("window/geometry")));
        QCOMPARE(appSettings().value(QStringLiteral("window/mainSplitter")).toByteArray(), splitterState);
    }
    MainWindow again;
    // The new window restores 1100×700 from the geometry saved at quit.
    QCOMPARE(again.size(), QSize(1100, 700));
    auto *splitter = qobject_cast<QSplitter *>(again.centralWidget());
    QCOMPARE(splitter->saveState(), splitterState);
}

// A settings file that could not be read cleanly is left as it is, byte for
// byte, through a whole run: start, file browser, left tab, quit.
void TestMainWindow::unreadableSettingsAreNotRewritten()
{
    // The path of the store the window will use; the file is written there before any window
    // exists.
    const QString path = QSettings().fileName();
    // The run below changes both values this file holds, browserFilter and leftTab, so any write
    // would show up in the bytes.
    const QByteArray bytes = "; written by hand\n[files]\nbrowserFilter=*.sql\nthis line has no equals sign\n"
                             "[window]\nleftTab=0\n";
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // Removes the hand-written file when the test ends, whether it passed or failed.
    const auto removeFile = qScopeGuard([&] { QFile::remove(path); });
    {
        MainWindow window;
        window.show();
        QVERIFY(tellmora::test::waitForExposed(&window));
        QVERIFY(window.files()->setPath(QDir::tempPath()));
        window.files()->setFilter(QStringLiteral("*.txt"));
        // The left tab widget is found as the QTabWidget with its tabs on the West side and
        // switched to index 1, the change that would otherwise be saved as window/leftTab.
        const QList<QTabWidget *> tabWidgets = window.findChildren<QTabWidget *>();
        for (QTabWidget *tabs : tabWidgets) {
            if (tabs->tabPosition() == QTabWidget::West)
                tabs->setCurrentIndex(1);
        }
        window.resize(900, 600);
        QVERIFY(window.close());
        // Posted events are run before and after the window is destroyed, so anything it posted
        // for later has run before the file is read back.
        test::drainPosted();
    }
    test::drainPosted();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
}

void TestMainWindow::destructionDeletesEachWindowOnce()
{
    QList<QObject *> destroyed;
    QList<QPointer<StubPage>> pages;
    {
        MainWindow window;
        for (int i = 0; i < 4; ++i) {
            auto *page = new StubPage(QStringLiteral("p%1").arg(i));
            pages.append(page);
            window.addPage(page);
        }
        for (int i = 0; i < 3; ++i) {
            PageWindow *detached = window.detachPage(pages[i]);
            // The list is captured by reference and outlives every window, so each destroyed
            // signal is recorded.
            connect(detached, &QObject::destroyed, this, [&destroyed](QObject *object) { destroyed.append(object); });
        }
        QCOMPARE(window.pageWindows().size(), 3);
    }
    // Three signals for three windows, and the set of three distinct objects shows that no window
    // appears twice.
    QCOMPARE(destroyed.size(), 3);
    QCOMPARE(QSet<QObject *>(destroyed.begin(), destroyed.end()).size(), 3);
    // The fourth page, never detached, is released along with the main window.
    for (const QPointer<StubPage> &page : pages)
        QVERIFY(page.isNull());
}

void TestMainWindow::manualWithoutHelpFileOpensTheWebPage()
{
    MainWindow window;
    QCOMPARE(window.helpKeyword(), QStringLiteral("editor")); // the start page
    // Detaching every page leaves the main tabs with no current page.
    while (WorkspacePage *page = window.mainTabWidget()->currentPage())
        window.detachPage(page);
    // With the main window active and no page, it is the main window that answers helpKeyword, and
    // the answer is empty.
    QApplication::setActiveWindow(&window);
    QCOMPARE(window.helpKeyword(), QString());
    // The empty keyword makes showHelp ask for projectUrl, which the https handler from init
    // records.
    window.showHelp();
    QCOMPARE(catcher.urls, QList<QUrl>{MainWindow::projectUrl});
}

void TestMainWindow::monitoringRequestsReuseResultPages()
{
    MainWindow window;
    const int before = window.mainTabWidget()->count();
    // With a null session the window opens a ResultPage for the title and SQL, one tab more than
    // before.
    window.showResult(nullptr, QStringLiteral("Sessions"), "SELECT 1");
    QCOMPARE(window.mainTabWidget()->count(), before + 1);
    auto *page = qobject_cast<ResultPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(page);
    QCOMPARE(window.helpKeyword(), QStringLiteral("results"));
    // A result page leaves Save disabled.
    QVERIFY(!window.saveAction()->isEnabled());

    // The same session and SQL under another title: the open page, brought to the front.
    auto *other = new StubPage(QStringLiteral("other"));
    window.addPage(other);
    // The page is now in a detached window, and a stub is current in the main tabs.
    PageWindow *detached = window.detachPage(page);
    window.showResult(nullptr, QStringLiteral("Renamed"), "SELECT 1");
    // before + 2 counts the result page and other: the request found the open page by session and
    // SQL, ignored the new title, and made it current in its own window.
    QCOMPARE(window.pages().size(), before + 2);
    QCOMPARE(detached->tabs()->currentPage(), page);
    // Other SQL (one byte more): a second page, always in the main tabs.
    window.showResult(nullptr, QStringLiteral("Sessions"), "SELECT 1 ");
    QCOMPARE(window.pages().size(), before + 3);
    // The new page is current in the main tabs, and it is not the detached page.
    QVERIFY(qobject_cast<ResultPage *>(window.mainTabWidget()->currentPage()) != page);
}

void TestMainWindow::objectRequestsReuseObjectPages()
{
    MainWindow window;
    const int before = window.pages().size();
    // A table with oid 4711 in database shop gets an ObjectPage whose help keyword is diagrams.
    window.showObject(nullptr, QStringLiteral("shop"), catalog::ObjectKind::Table, 4711, QStringLiteral("orders"));
    auto *page = qobject_cast<ObjectPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(page);
    QCOMPARE(window.helpKeyword(), QStringLiteral("diagrams"));
    PageWindow *detached = window.detachPage(page);
    window.addPage(new StubPage(QStringLiteral("in front")));

    // Same session, kind and oid (the name is not compared): the open page comes to the front.
    window.showObject(nullptr, QStringLiteral("shop"), catalog::ObjectKind::Table, 4711, QString());
    // before + 2 counts the object page and the stub; the detached page was found and made current
    // in its own window.
    QCOMPARE(window.pages().size(), before + 2);
    QCOMPARE(detached->tabs()->currentPage(), page);
    // Another kind or oid: new pages.
    window.showObject(nullptr, QStringLiteral("shop"), catalog::ObjectKind::View, 4711, QStringLiteral("v"));
    window.showObject(nullptr, QStringLiteral("shop"), catalog::ObjectKind::Table, 4712, QStringLiteral("t"));
    // The View kind and the oid 4712 each differ from the first request, so two new pages give
    // before + 4.
    QCOMPARE(window.pages().size(), before + 4);

    // A page's own request goes through the same routing.
    emit page->objectRequested(nullptr, QStringLiteral("shop"), catalog::ObjectKind::Table, 4712);
    QCOMPARE(window.pages().size(), before + 4);
    emit page->objectRequested(nullptr, QStringLiteral("shop"), catalog::ObjectKind::Table, 4713);
    QCOMPARE(window.pages().size(), before + 5);
    // Without a session the reconnect and disconnect requests are dropped.
    emit page->reconnectRequested(nullptr);
    emit page->disconnectRequested(nullptr);
}

void TestMainWindow::objectPagesOfOtherDatabasesAreOtherPages()
{
    // Schema public has oid 2200 in every database: db_b's must not bring back db_a's page.
    MainWindow window;
    const int before = window.pages().size();
    window.showObject(nullptr, QStringLiteral("db_a"), catalog::ObjectKind::Schema, 2200, QStringLiteral("public"));
    auto *first = qobject_cast<ObjectPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(first);
    window.showObject(nullptr, QStringLiteral("db_b"), catalog::ObjectKind::Schema, 2200, QStringLiteral("public"));
    auto *second = qobject_cast<ObjectPage *>(window.mainTabWidget()->currentPage());
    // The same kind and oid in another database name make a different page.
    QVERIFY(second && second != first);
    QCOMPARE(second->database(), QStringLiteral("db_b"));
    QCOMPARE(window.pages().size(), before + 2);
    // The key is the database, not the name: db_a with no name brings back first and adds nothing.
    window.showObject(nullptr, QStringLiteral("db_a"), catalog::ObjectKind::Schema, 2200, QString());
    QCOMPARE(window.mainTabWidget()->currentPage(), first);
    QCOMPARE(window.pages().size(), before + 2);

    // With a session an empty database name is the profile's database.
    config::ConnectionProfile profile;
    profile.database = QStringLiteral("shop");
    Session session(profile, Session::Credentials{});
    // With a session and an empty database name the page is keyed by the profile's database, shop,
    // so it is neither first nor second.
    window.showObject(&session, QString(), catalog::ObjectKind::Schema, 2200, QStringLiteral("public"));
    auto *own = qobject_cast<ObjectPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(own && own != first && own != second);
    // Naming shop outright matches the page opened with the empty name.
    window.showObject(&session, QStringLiteral("shop"), catalog::ObjectKind::Schema, 2200, QString());
    QCOMPARE(window.mainTabWidget()->currentPage(), own);
    // db_a under this session is a new page rather than first, which was opened without a session,
    // so the session is part of the match; that makes four pages.
    window.showObject(&session, QStringLiteral("db_a"), catalog::ObjectKind::Schema, 2200, QString());
    QVERIFY(window.mainTabWidget()->currentPage() != own);
    QCOMPARE(window.pages().size(), before + 4);
    // The pages go before the session they were given.
    for (WorkspacePage *page : window.pages()) {
        if (qobject_cast<ObjectPage *>(page))
            window.closePage(page);
    }
}

void TestMainWindow::editorPagesAndFiles()
{
    // Two script files, a.sql and b.sql, each holding SELECT 1;.
    QTemporaryDir dir;
    const QString a = dir.path() + QStringLiteral("/a.sql");
    const QString b = dir.path() + QStringLiteral("/b.sql");
    for (const QString &path : {a, b}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("SELECT 1;\n");
    }
    MainWindow window;
    window.show();
    QApplication::setActiveWindow(&window);
    // The window starts with an editor page named Script 1, and Save is enabled for it.
    auto *start = qobject_cast<EditorPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(start);
    QCOMPARE(start->title(), QStringLiteral("Script 1"));
    QVERIFY(window.saveAction()->isEnabled());

    // No session anywhere: a second page without connection.
    EditorPage *second = window.newEditor(nullptr, QString());
    // Only the first eight characters are compared; the title may carry more after them.
    QCOMPARE(second->title().left(8), QStringLiteral("Script 2"));
    QCOMPARE(second->session(), nullptr);

    // A blank current page takes the file; the same file again is the same page.
    QCOMPARE(window.openFile(a), second);
    QCOMPARE(second->filePath(), a);
    PageWindow *detached = window.detachPage(second);
    // Even with the main window active, opening the same file finds the page in its detached
    // window and makes it current there.
    QApplication::setActiveWindow(&window);
    QCOMPARE(window.openFile(a), second);
    QCOMPARE(detached->tabs()->currentPage(), second);

    // A file that cannot be read leaves a new empty page behind and warns.
    window.mainTabWidget()->setCurrentWidget(start);
    // Given text, start is no longer blank, so it cannot take the file.
    start->editor()->setText(QStringLiteral("SELECT 2;"));
    const int before = window.pages().size();
    QString warning;
    // A zero-time timer fires once the warning box's modal loop is running; it reads the box's
    // title and text, then closes the box so openFile can return.
    QTimer::singleShot(0, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            warning = box->windowTitle() + QLatin1Char('|') + box->text();
            box->close();
        }
    });
    QCOMPARE(window.openFile(dir.path() + QStringLiteral("/missing.sql")), nullptr);
    QVERIFY2(warning.startsWith(QStringLiteral("Open File|Could not open ")), qPrintable(warning));
    // The unreadable file still leaves one more page behind.
    QCOMPARE(window.pages().size(), before + 1);

    // Save with the focus in the SQL editor saves the script of the current editor page.
    EditorPage *pageB = window.openFile(b);
    QVERIFY(pageB && pageB != start);
    QCOMPARE(window.mainTabWidget()->currentPage(), pageB);
    pageB->editor()->setText(QStringLiteral("SELECT 3;\n"));
    // With the focus in the SQL editor, saveCurrent writes pageB's text to b.
    pageB->editor()->setFocus();
    window.saveCurrent();
    QFile saved(b);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("SELECT 3;\n"));

    // Closing every page of the main tabs refills them with a fresh editor page.
    start->editor()->setModified(false);
    // Tabs are closed at index 0 until one is left, then the last; the main tabs refill with a
    // fresh EditorPage, so the count is 1 again.
    while (window.mainTabWidget()->count() > 1)
        QVERIFY(window.closePage(0));
    QVERIFY(window.closePage(0));
    QCOMPARE(window.mainTabWidget()->count(), 1);
    QVERIFY(qobject_cast<EditorPage *>(window.mainTabWidget()->currentPage()));
}

// Supplies the test program's main for this class; the moc include follows because the Q_OBJECT
// classes are declared in this .cpp.
TELLMORA_APP_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
