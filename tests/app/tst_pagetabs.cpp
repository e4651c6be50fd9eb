/*
 * Exercises PageTabWidget and PageWindow with StubPage pages on real widgets. It covers ownership
 * on add and take, tab labels that follow a page's title, tooltip and colour, and the context menu
 * whose entries emit the detach and move-back signals. It also covers the emptied signal when the
 * last page leaves, and how closing a window asks its pages one by one. QPointer guards check
 * which objects end up deleted. A tab widget owns the pages it holds; after takePage their parent
 * is cleared, so the test either adds the page elsewhere or deletes it.
 */
#include "AppTestEnv.h"
#include "StubPage.h"
#include "Wait.h"
#include "app/PageTabWidget.h"
#include "app/PageWindow.h"

#include <QTextDocument>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTabBar>
#include <QTimer>
#include <QtTest>

using namespace tellmora;

namespace {

// Texts of the context menu that showContextMenu opens at pos, as popupTexts collects them. An
// empty list means no menu appeared, and trigger names the entry to activate, which is how the
// detach and move-back signals get fired.
QStringList contextMenuAt(PageTabWidget &tabs, QPoint pos, const QString &trigger = {})
{
    return popupTexts([&] { tabs.showContextMenu(pos); }, trigger);
}

// Centre of the tab's rectangle in tab bar coordinates, used both for the context menu position
// and to aim at a tab.
QPoint middleOfTab(PageTabWidget &tabs, int index)
{
    return tabs.tabBar()->tabRect(index).center();
}

} // namespace

class TestPageTabs : public QObject
{
    Q_OBJECT

private slots:
    void addAndTakeKeepOwnership();
    void tabTextToolTipAndIcon();
    void contextMenus();
    void detachAndMoveBack();
    void closingTheLastTabEmpties();
    void windowCloseStopsAtFirstRefusal();
    void windowCloseSkipsPagesGoneMeanwhile();
    void windowTitleFollowsCurrentPage();
};

void TestPageTabs::addAndTakeKeepOwnership()
{
    PageTabWidget tabs;
    auto *a = new StubPage(QStringLiteral("a"));
    auto *b = new StubPage(QStringLiteral("b"));
    tabs.addPage(a);
    tabs.addPage(b);
    // The page added last becomes current.
    QCOMPARE(tabs.currentPage(), b);
    QCOMPARE(tabs.pages(), (QList<WorkspacePage *>{a, b}));
    QVERIFY(tabs.isAncestorOf(a));

    // Tab contents that are not pages are skipped.
    tabs.addTab(new QWidget, QStringLiteral("plain"));
    QCOMPARE(tabs.pages().size(), 2);

    tabs.takePage(a);
    QCOMPARE(a->parent(), nullptr);
    QCOMPARE(tabs.pages(), (QList<WorkspacePage *>{b}));
    // Taking a page that has no tab here still clears its parent.
    QWidget other;
    a->setParent(&other);
    tabs.takePage(a);
    QCOMPARE(a->parent(), nullptr);
    delete a;

    // Deleting the tab widget deletes the pages still inside it, so the guard on b turns null at
    // once.
    QPointer<WorkspacePage> guardB(b);
    { PageTabWidget *owner = new PageTabWidget; owner->addPage(b); delete owner; }
    QVERIFY(guardB.isNull());
}

void TestPageTabs::tabTextToolTipAndIcon()
{
    PageTabWidget tabs;
    auto *page = new StubPage(QStringLiteral("Script 1"));
    page->setToolTip(QStringLiteral("/tmp/a.sql"));
    tabs.addPage(page);
    QCOMPARE(tabs.tabText(0), QStringLiteral("Script 1"));
    QCOMPARE(tabs.tabToolTip(0), Qt::convertFromPlainText(QStringLiteral("/tmp/a.sql"), Qt::WhiteSpaceNormal));
    QVERIFY(tabs.tabIcon(0).isNull());

    // The tab only changes when updatePage runs. This connection is its only trigger here, so
    // setColor must also emit titleChanged for the icon to appear and vanish below.
    connect(page, &WorkspacePage::titleChanged, &tabs, [&] { tabs.updatePage(page); });
    page->setColor(QColor(QStringLiteral("#3366cc")));
    QVERIFY(!tabs.tabIcon(0).isNull());
    page->setTitle(QStringLiteral("renamed"));
    QCOMPARE(tabs.tabText(0), QStringLiteral("renamed"));
    // Names from outside show as they are: '&' is no mnemonic, a path no markup.
    page->setToolTip(QStringLiteral("/tmp/<b>x</b>.sql"));
    page->setTitle(QStringLiteral("R&D <i>"));
    // The '&' is doubled so the tab bar shows it literally instead of using it as a mnemonic.
    QCOMPARE(tabs.tabText(0), QStringLiteral("R&&D <i>"));
    QVERIFY(tabs.tabToolTip(0).contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    page->setColor(QColor());
    QVERIFY(tabs.tabIcon(0).isNull());

    // A page held elsewhere is left alone.
    StubPage stranger(QStringLiteral("elsewhere"));
    tabs.updatePage(&stranger);
    QCOMPARE(tabs.count(), 1);
}

void TestPageTabs::contextMenus()
{
    PageTabWidget main;
    // With isMain set the menu offers only Move to New Window. The PageWindow's tabs below also
    // list Move to Main Window.
    main.isMain = true;
    auto *page = new StubPage(QStringLiteral("only"));
    main.addPage(page);
    main.resize(600, 300);
    main.show();
    QVERIFY(tellmora::test::waitForExposed(&main));

    // Beside the last tab: no menu.
    const QRect last = main.tabBar()->tabRect(0);
    // A point 40 pixels past the right edge of the only tab lies over no tab, so no menu opens.
    QVERIFY(contextMenuAt(main, QPoint(last.right() + 40, last.center().y())).isEmpty());

    QSignalSpy detach(&main, &PageTabWidget::detachRequested);
    QCOMPARE(contextMenuAt(main, middleOfTab(main, 0), QStringLiteral("Move to New Window")),
             QStringList{QStringLiteral("Move to New Window")});
    QCOMPARE(detach.size(), 1);
    QCOMPARE(detach.at(0).at(0).value<WorkspacePage *>(), page);

    PageWindow window;
    window.tabs()->addPage(new StubPage(QStringLiteral("detached")));
    window.show();
    QVERIFY(tellmora::test::waitForExposed(&window));
    QSignalSpy back(window.tabs(), &PageTabWidget::moveToMainRequested);
    QCOMPARE(contextMenuAt(*window.tabs(), middleOfTab(*window.tabs(), 0), QStringLiteral("Move to Main Window")),
             (QStringList{QStringLiteral("Move to New Window"), QStringLiteral("Move to Main Window")}));
    QCOMPARE(back.size(), 1);
}

void TestPageTabs::detachAndMoveBack()
{
    // What the main window does with the signals: take from one holder, add to another.
    PageTabWidget main;
    main.isMain = true;
    auto *a = new StubPage(QStringLiteral("a"));
    auto *b = new StubPage(QStringLiteral("b"));
    main.addPage(a);
    main.addPage(b);

    QPointer<PageWindow> window = new PageWindow;
    // The window deletes itself once its tabs empty, as the main window wires it. Because this is
    // deleteLater, the check after the move back must wait for the event loop.
    connect(window->tabs(), &PageTabWidget::emptied, window, &QObject::deleteLater);
    main.takePage(a);
    window->tabs()->addPage(a);
    QCOMPARE(window->tabs()->pages(), (QList<WorkspacePage *>{a}));
    QCOMPARE(window->windowTitle(), QStringLiteral("a"));
    QCOMPARE(main.pages(), (QList<WorkspacePage *>{b}));

    QSignalSpy emptied(window->tabs(), &PageTabWidget::emptied);
    window->tabs()->takePage(a);
    main.addPage(a);
    QCOMPARE(emptied.size(), 1);
    QCOMPARE(main.pages(), (QList<WorkspacePage *>{b, a}));
    WAIT_VERIFY(window.isNull());
    QCOMPARE(a->parentWidget()->parentWidget(), &main); // the tab widget's page stack
}

void TestPageTabs::closingTheLastTabEmpties()
{
    PageTabWidget tabs;
    auto *a = new StubPage(QStringLiteral("a"));
    auto *b = new StubPage(QStringLiteral("b"));
    tabs.addPage(a);
    tabs.addPage(b);
    QSignalSpy emptied(&tabs, &PageTabWidget::emptied);
    QSignalSpy closeRequested(&tabs, &QTabWidget::tabCloseRequested);
    // The close button asks; the holder decides.
    auto *button = tabs.tabBar()->tabButton(1, QTabBar::RightSide);
    if (!button)
        button = tabs.tabBar()->tabButton(1, QTabBar::LeftSide);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(closeRequested.size(), 1);
    QCOMPARE(closeRequested.at(0).at(0).toInt(), 1);

    tabs.takePage(b);
    delete b;
    // emptied fires only when the last page leaves, not on every take.
    QCOMPARE(emptied.size(), 0);
    tabs.takePage(a);
    delete a;
    QCOMPARE(emptied.size(), 1);
    QCOMPARE(tabs.currentPage(), nullptr);
}

void TestPageTabs::windowCloseStopsAtFirstRefusal()
{
    auto *window = new PageWindow;
    QPointer<PageWindow> guard(window);
    StubPage *pages[3];
    QList<WorkspacePage *> currentWhenAsked;
    for (int i = 0; i < 3; ++i) {
        pages[i] = new StubPage(QStringLiteral("p%1").arg(i));
        // Each page records which page is current when it is asked. This shows the window brings
        // each page to the front before asking it.
        pages[i]->onAsk = [&, window](StubPage *) { currentWhenAsked.append(window->tabs()->currentPage()); };
        window->tabs()->addPage(pages[i]);
    }
    pages[1]->allowClose = false;
    window->show();
    // p1 refuses, so the loop stops there. p2 is never asked, all three tabs stay, the window
    // stays visible and close returns false.
    QVERIFY(!window->close());
    QVERIFY(guard);
    QCOMPARE(currentWhenAsked, (QList<WorkspacePage *>{pages[0], pages[1]}));
    QCOMPARE(pages[2]->asked, 0);
    QCOMPARE(window->tabs()->count(), 3);
    QVERIFY(window->isVisible());

    pages[1]->allowClose = true;
    QPointer<WorkspacePage> first(pages[0]);
    // Once every page agrees, the window goes away, and the pages it held go with it.
    QVERIFY(window->close());
    WAIT_VERIFY(guard.isNull());
    QVERIFY(first.isNull());
}

void TestPageTabs::windowCloseSkipsPagesGoneMeanwhile()
{
    auto *window = new PageWindow;
    QPointer<PageWindow> guard(window);
    auto *a = new StubPage(QStringLiteral("a"));
    auto *b = new StubPage(QStringLiteral("b"));
    auto *c = new StubPage(QStringLiteral("c"));
    for (StubPage *p : {a, b, c})
        window->tabs()->addPage(p);
    // While a asks its question, b goes away (as in a nested event loop).
    a->onAsk = [b](StubPage *) { delete b; };
    window->show();
    QVERIFY(window->close());
    QCOMPARE(c->asked, 1);
    WAIT_VERIFY(guard.isNull());
}

void TestPageTabs::windowTitleFollowsCurrentPage()
{
    PageWindow window;
    auto *a = new StubPage(QStringLiteral("first"));
    auto *b = new StubPage(QStringLiteral("second"));
    window.tabs()->addPage(a);
    window.tabs()->addPage(b);
    QCOMPARE(window.windowTitle(), QStringLiteral("second"));
    window.tabs()->setCurrentWidget(a);
    QCOMPARE(window.windowTitle(), QStringLiteral("first"));
    window.tabs()->takePage(a);
    window.tabs()->takePage(b);
    // With no page left, the title falls back to an empty string.
    QCOMPARE(window.windowTitle(), QString());
    delete a;
    delete b;
}

// Builds the application and runs each private slot as a test.
QTEST_MAIN(TestPageTabs)
#include "tst_pagetabs.moc"
