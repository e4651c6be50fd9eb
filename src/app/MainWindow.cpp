/*
 * The main window: left tabs with the connection and file browsers, and a PageTabWidget of
 * workspace pages (editors, results, object pages) that can move into detached PageWindows and
 * back. Pages enter through addPage, are found by tabsOf across the main tabs and the windows
 * list, and leave through closePage, which asks the page first and keeps at least one editor in
 * the main tabs. Menu actions act on activeTabs(), the tabs of whichever of these windows is
 * active, so the same keys work in detached windows. On close each page is asked in turn, the
 * window state is stored, and releaseWorkspace deletes the pages before the browser that holds
 * their sessions.
 */
#include "app/MainWindow.h"
#include "config/SettingsFile.h"

#include "app/FileBrowser.h"
#include "app/HelpWindow.h"
#include "app/PageTabWidget.h"
#include "app/PageWindow.h"
#include "app/WaitBox.h"
#include "app/WorkspacePage.h"
#include "session/Session.h"
#include "pg/Connection.h"

#include "browser/ConnectionBrowser.h"
#include "browser/Icons.h"
#include "results/EditorPage.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "results/ResultPage.h"
#include "objects/ObjectPage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tellmora {

namespace {
// Keys in the shared settings file, next to those the browsers store.
const QString geometryKey = QStringLiteral("window/geometry");
const QString splitterKey = QStringLiteral("window/mainSplitter");
const QString leftTabKey = QStringLiteral("window/leftTab");
const QString lastDirectoryKey = QStringLiteral("files/lastDirectory");
} // namespace

// The manual's fallback when none is installed, and the link in the About box.
const QUrl MainWindow::projectUrl(QStringLiteral("https://tellmora.org/"));

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , splitter(new QSplitter(Qt::Horizontal, this))
    , leftTabs(new QTabWidget(splitter))
{
    // Both browsers keep a reference to the window's settings object and write their own keys to
    // it.
    browser = new ConnectionBrowser(settings, true, leftTabs);
    fileBrowser = new FileBrowser(settings, leftTabs);
    mainTabs = new PageTabWidget(splitter);

    leftTabs->setDocumentMode(true);
    leftTabs->setTabPosition(QTabWidget::West);
    leftTabs->addTab(browser, Icons::themed(QStringLiteral("network-server-database")), tr("Connections"));
    leftTabs->addTab(fileBrowser, Icons::themed(QStringLiteral("folder")), tr("Files"));
    // Restored before the connect below, so restoring does not write the same value back.
    leftTabs->setCurrentIndex(settings.value(leftTabKey, 0).toInt());
    connect(leftTabs, &QTabWidget::currentChanged, this, [this](int index) { config::rememberSetting(settings, leftTabKey, index); });

    // The file browser is in the main window: its files open there.
    connect(fileBrowser, &FileBrowser::fileActivated, this,
            [this](const QString &path) { openFile(path, mainTabs); });

    splitter->addWidget(leftTabs);
    splitter->addWidget(mainTabs);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);

    mainTabs->isMain = true;
    watchTabs(mainTabs);

    // Switching to an editor tab puts the caret in its text.
    connect(mainTabs, &QTabWidget::currentChanged, this, [this] {
        if (auto *editor = qobject_cast<EditorPage *>(mainTabs->currentPage()))
            editor->editor()->setFocus(Qt::OtherFocusReason);
    });

    // activeTabs() depends on which window is active, so the save actions are re-evaluated
    // whenever the focus moves, between windows too.
    connect(qApp, &QApplication::focusChanged, this, &MainWindow::updateActions);

    // browser is a guarded pointer; the connects need the raw object.
    auto *connectionBrowser = browser.data();
    connect(connectionBrowser, &ConnectionBrowser::editorRequested, this,
            [this](Session *session, const QString &database) { newEditor(session, database); });
    connect(connectionBrowser, &ConnectionBrowser::monitoringRequested, this, &MainWindow::showResult);
    connect(connectionBrowser, &ConnectionBrowser::sessionsChanged, this, &MainWindow::followSessions);
    connect(connectionBrowser, &ConnectionBrowser::objectRequested, this, &MainWindow::showObject);

    setupMenus();
    statusBar();

    // The window starts with one empty editor, on a session newEditor picks.
    newEditor(nullptr, QString());

    resize(1280, 800);
    splitter->setSizes({320, 960});
    // The saved geometry and splitter state override these defaults; with nothing stored they
    // stay.
    restoreGeometry(settings.value(geometryKey).toByteArray());
    splitter->restoreState(settings.value(splitterKey).toByteArray());
}

MainWindow::~MainWindow()
{
    // Stops focus changes from calling updateActions while the window is being taken apart.
    disconnect(qApp, nullptr, this, nullptr);
    // Also runs when closeEvent has already queued it; a second run finds no detached windows and
    // no pages.
    releaseWorkspace();
    // The file browser borrows the settings object, which goes before the
    // window's children would: delete it here, while the settings still exist.
    delete fileBrowser;
    fileBrowser = nullptr;
}

// Deletes the detached windows and every page, then the connection browser
// with its sessions: pages always end before the sessions they use.
void MainWindow::releaseWorkspace()
{
    // The list is emptied first, so nothing that runs while a window is deleted sees a window
    // being deleted.
    const QList<PageWindow *> listed = std::exchange(windows, {});
    for (PageWindow *window : listed) {
        // Without these disconnects, deleting a window's pages would fire tab signals into this
        // half-closed window.
        disconnect(window->tabs(), nullptr, this, nullptr);
        disconnect(window, nullptr, this, nullptr);
        delete window;
    }
    disconnect(mainTabs, nullptr, this, nullptr);
    // Deleting a page removes it from the tab widget, so index 0 is always the next one.
    while (mainTabs->count() > 0)
        delete mainTabs->widget(0);
    // Removing the connections tab must not store another current left tab.
    disconnect(leftTabs, nullptr, this, nullptr);
    // The browser goes last, after every page that used one of its sessions.
    delete browser;
}

ConnectionBrowser *MainWindow::connections() const
{
    return browser.data();
}

void MainWindow::setupMenus()
{
    QMenu *fileMenu = menuBar()->addMenu(tr("&File"));
    // Only when a connection browser exists; its action creates profiles there.
    if (auto *connectionBrowser = connections())
        fileMenu->addAction(connectionBrowser->newAction);

    QAction *newEditorAction = fileMenu->addAction(Icons::themed(QStringLiteral("document-new")),
                                                   tr("New SQL &Editor"));
    newEditorAction->setShortcut(QKeySequence::New);
    connect(newEditorAction, &QAction::triggered, this, [this] { newEditor(nullptr, QString()); });

    QAction *openAction = fileMenu->addAction(Icons::themed(QStringLiteral("document-open")), tr("&Open File…"));
    openAction->setShortcut(QKeySequence::Open);
    // qOverload<> picks openFile() with no arguments, the one with the dialog.
    connect(openAction, &QAction::triggered, this, qOverload<>(&MainWindow::openFile));

    fileSaveAction = fileMenu->addAction(Icons::themed(QStringLiteral("document-save")), tr("&Save"));
    fileSaveAction->setShortcut(QKeySequence::Save);
    // Saves the script or the result grid's edits, depending on the focus.
    connect(fileSaveAction, &QAction::triggered, this, &MainWindow::saveCurrent);

    fileSaveAsAction = fileMenu->addAction(Icons::themed(QStringLiteral("document-save-as")), tr("Save &As…"));
    fileSaveAsAction->setShortcut(QKeySequence::SaveAs);
    connect(fileSaveAsAction, &QAction::triggered, this, [this] {
        if (EditorPage *editor = currentEditor())
            editor->saveAs();
    });

    QAction *closeTabAction = fileMenu->addAction(tr("&Close Tab"));
    closeTabAction->setShortcut(QKeySequence::Close);
    connect(closeTabAction, &QAction::triggered, this, [this] {
        if (WorkspacePage *page = currentPage())
            closePage(page);
    });

    fileMenu->addSeparator();
    QAction *quitAction = fileMenu->addAction(tr("&Quit"));
    quitAction->setShortcut(QKeySequence::Quit);
    // close() goes through closeEvent, so every page is asked before the program quits.
    connect(quitAction, &QAction::triggered, this, &QWidget::close);

    QMenu *helpMenu = menuBar()->addMenu(tr("&Help"));
    QAction *manualAction = helpMenu->addAction(Icons::themed(QStringLiteral("help-contents")), tr("&Manual"));
    manualAction->setShortcut(QKeySequence::HelpContents);
    connect(manualAction, &QAction::triggered, this, &MainWindow::showHelp);
    // These keys work in the main window and in each detached page window
    // (detachPage adds them there), and act on the pages of the window they
    // were pressed in; other windows, the manual among them, keep their keys.
    pageWindowActions = {openAction, fileSaveAction, fileSaveAsAction, closeTabAction, manualAction};
    helpMenu->addSeparator();
    connect(helpMenu->addAction(tr("&About Tellmora")), &QAction::triggered, this, &MainWindow::showAbout);
    connect(helpMenu->addAction(tr("About &Qt")), &QAction::triggered, qApp, &QApplication::aboutQt);

    // Sets the enabled state once the actions exist.
    updateActions();
}

void MainWindow::watchTabs(PageTabWidget *tabs)
{
    // A tab's close button goes through closePage too, so the page can refuse.
    connect(tabs, &QTabWidget::tabCloseRequested, this, [this, tabs](int index) {
        if (auto *page = qobject_cast<WorkspacePage *>(tabs->widget(index)))
            closePage(page);
    });
    connect(tabs, &QTabWidget::currentChanged, this, &MainWindow::updateActions);
    connect(tabs, &PageTabWidget::detachRequested, this, &MainWindow::detachPage);
    // Only the main tabs are a target here; detachPage handles the other direction.
    connect(tabs, &PageTabWidget::moveToMainRequested, this,
            [this](WorkspacePage *page) { movePage(page, mainTabs); });
}

PageTabWidget *MainWindow::activeTabs() const
{
    // The first detached window that is active wins; otherwise the main tabs are used, even while
    // another window such as the manual is active.
    for (PageWindow *window : windows) {
        if (window->isActiveWindow())
            return window->tabs();
    }
    return mainTabs;
}

WorkspacePage *MainWindow::currentPage() const
{
    return activeTabs()->currentPage();
}

EditorPage *MainWindow::currentEditor() const
{
    return qobject_cast<EditorPage *>(currentPage());
}

QList<WorkspacePage *> MainWindow::pages() const
{
    QList<WorkspacePage *> list = mainTabs->pages();
    for (PageWindow *window : windows)
        list += window->tabs()->pages();
    return list;
}

PageTabWidget *MainWindow::tabsOf(const WorkspacePage *page) const
{
    if (!page)
        return nullptr;
    // indexOf takes a non-const pointer; the page is only looked up, not changed.
    auto *widget = const_cast<WorkspacePage *>(page);
    if (mainTabs->indexOf(widget) >= 0)
        return mainTabs;
    for (PageWindow *window : windows) {
        if (window->tabs()->indexOf(widget) >= 0)
            return window->tabs();
    }
    return nullptr;
}

void MainWindow::addPage(WorkspacePage *page, PageTabWidget *into)
{
    (into ? into : mainTabs)->addPage(page);
    // updateTab looks the holder up on each change, so the tab title follows the page after it
    // moves between windows.
    connect(page, &WorkspacePage::titleChanged, this, [this, page] { updateTab(page); });
}

void MainWindow::updateTab(WorkspacePage *page)
{
    if (PageTabWidget *holder = tabsOf(page))
        holder->updatePage(page);
    for (PageWindow *window : windows) {
        // A detached window is named after its current page only.
        if (window->tabs()->currentPage() == page)
            window->setWindowTitle(page->title());
    }
}

PageWindow *MainWindow::detachPage(WorkspacePage *page)
{
    PageTabWidget *holder = tabsOf(page);
    if (!holder)
        return nullptr;
    // New windows get the page keys from setupMenus, their tab signals and clean-up when their
    // last page leaves.
    auto *window = new PageWindow;
    window->setWindowIcon(windowIcon());
    window->addActions(pageWindowActions);
    windows.append(window);
    watchTabs(window->tabs());
    // A window whose last page is gone deletes itself, and destroyed removes it from windows.
    connect(window->tabs(), &PageTabWidget::emptied, window, &QObject::deleteLater);
    connect(window, &QObject::destroyed, this, [this, window] { forgetPageWindow(window); });

    // The page is taken out before it is added, so it is in one tab widget at a time.
    holder->takePage(page);
    window->tabs()->addPage(page);
    window->setWindowTitle(page->title());

    const QRect frame = frameGeometry();
    // Three fifths of the main window, at least 500 by 350: a 1280 by 800 frame gives 768 by 480.
    window->resize(std::max(frame.width() * 3 / 5, 500), std::max(frame.height() * 3 / 5, 350));
    const int n = int(windows.size());
    // Offsets cascade with the number of windows: the first opens 120 pixels right and down of the
    // main window, the second 160.
    window->move(frame.topLeft() + QPoint(40 * n + 80, 40 * n + 80));
    window->show();
    return window;
}

void MainWindow::movePage(WorkspacePage *page, PageTabWidget *target)
{
    PageTabWidget *holder = tabsOf(page);
    // A page that is not held anywhere, or is already in the target, stays where it is.
    if (!holder || holder == target)
        return;
    holder->takePage(page);
    target->addPage(page);
    // The window holding the target comes forward so the moved page is seen.
    QWidget *top = target->window();
    top->raise();
    top->activateWindow();
}

void MainWindow::showPage(WorkspacePage *page)
{
    PageTabWidget *holder = tabsOf(page);
    if (!holder)
        return;
    holder->setCurrentWidget(page);
    QWidget *top = holder->window();
    top->raise();
    top->activateWindow();
}

bool MainWindow::closePage(WorkspacePage *page)
{
    // Only pages held by these tab widgets are closed.
    if (!page || !tabsOf(page))
        return false;
    // The question may delete the page; the guard notices that.
    QPointer<WorkspacePage> guard(page);
    if (!page->maybeClose())
        return false;
    // The question may have run a nested event loop: look the page up again.
    if (!guard)
        return false;
    // The holder is looked up again, because the page may have moved while the question was open.
    if (PageTabWidget *holder = tabsOf(page))
        holder->takePage(page);
    delete page;
    // The main tabs are never left empty: closing the last page opens a new editor.
    if (mainTabs->count() == 0)
        newEditor(nullptr, QString());
    return true;
}

bool MainWindow::closePage(int index)
{
    // Index into the main tabs only.
    return closePage(qobject_cast<WorkspacePage *>(mainTabs->widget(index)));
}

void MainWindow::forgetPageWindow(PageWindow *window)
{
    windows.removeAll(window);
    updateActions();
}

void MainWindow::updateActions()
{
    // Null until setupMenus has run; tab signals connected before that can already call here.
    if (!fileSaveAction)
        return;
    const bool editor = currentEditor() != nullptr;
    fileSaveAction->setEnabled(editor);
    fileSaveAsAction->setEnabled(editor);
}

EditorPage *MainWindow::newEditor(Session *session, const QString &database, PageTabWidget *into)
{
    // The counter never goes down, so names stay unique: after closing Script 2 the next one is
    // still Script 3.
    ++scriptCounter;
    auto *page = new EditorPage(connections(), tr("Script %1").arg(scriptCounter), nullptr);
    connect(page, &EditorPage::objectRequested, this,
            [this](Session *s, const QString &db, catalog::ObjectKind kind, unsigned oid) {
                showObject(s, db, kind, oid, QString());
            });
    QString chosenDatabase = database;
    Session *chosen = session;
    // Chosen in order: the given session, else the browser's current one with its database, else
    // the first connected session, else none.
    if (!chosen) {
        if (ConnectionBrowser *connectionBrowser = connections()) {
            chosen = connectionBrowser->currentSession(&chosenDatabase);
            if (!chosen) {
                const std::vector<Session *> connected = connectionBrowser->connectedSessions();
                if (!connected.empty())
                    chosen = connected.front();
            }
        }
    }
    if (chosen)
        page->setSession(chosen, chosenDatabase);
    addPage(page, into);
    // Gives the new editor the keyboard focus.
    page->editor()->setFocus(Qt::OtherFocusReason);
    return page;
}

void MainWindow::showResult(Session *session, const QString &title, const QByteArray &sql)
{
    for (WorkspacePage *page : pages()) {
        auto *result = qobject_cast<ResultPage *>(page);
        // The same session and the very same SQL bytes reuse the open page and refresh it instead
        // of opening another.
        if (result && result->session() == session && result->sql() == sql) {
            showPage(result);
            result->refresh();
            return;
        }
    }
    addPage(new ResultPage(session, title, sql, nullptr));
}

// A result or object page left without a session by a Disconnect takes up its
// profile's next session once that is connected, so that the tree finds it again.
void MainWindow::followSessions()
{
    ConnectionBrowser *connectionBrowser = connections();
    if (!connectionBrowser)
        return;
    const std::vector<Session *> connected = connectionBrowser->connectedSessions();
    // Every page is offered every connected session; follow decides whether it takes one.
    for (WorkspacePage *page : pages()) {
        for (Session *session : connected) {
            if (auto *result = qobject_cast<ResultPage *>(page))
                result->follow(session);
            else if (auto *object = qobject_cast<ObjectPage *>(page))
                object->follow(session);
        }
    }
}

void MainWindow::showObject(Session *session, const QString &database, catalog::ObjectKind kind, unsigned oid,
                            const QString &name)
{
    // The same object: the same session, database, kind and oid (a gone session
    // counts as none). The database matters: schema public and every system
    // object have the same oid in every database. An empty name is the profile's.
    const auto databaseOf = [](Session *s, const QString &name) {
        // Empty name with a session yields the profile's database, so "" on a profile whose
        // database is "shop" matches an explicit "shop"; without a session the name stays as
        // given.
        return name.isEmpty() && s ? s->profile().database : name;
    };
    // The same rule applies to the wanted object and to each open page.
    const QString wanted = databaseOf(session, database);
    for (WorkspacePage *page : pages()) {
        auto *object = qobject_cast<ObjectPage *>(page);
        if (object && object->session() == session && databaseOf(object->session(), object->database()) == wanted
            && object->kind() == kind && object->oid() == oid) {
            showPage(object);
            object->refresh();
            return;
        }
    }
    // name is only used for a new page; a found page keeps its own.
    auto *page = new ObjectPage(session, database, kind, oid, name, nullptr);
    connect(page, &ObjectPage::objectRequested, this,
            [this](Session *s, const QString &db, catalog::ObjectKind k, unsigned o) { showObject(s, db, k, o, QString()); });
    connect(page, &ObjectPage::reconnectRequested, this, [this](Session *s) {
        // A copy: the browser may delete the session while its question is open.
        if (s && connections()) {
            // The id is copied before the call, since the browser may delete the session while its
            // question is open.
            const QUuid id = s->profile().id;
            connections()->reconnectProfile(id, true);
        }
    });
    connect(page, &ObjectPage::disconnectRequested, this, [this](Session *s) {
        // A copy: the browser may delete the session while its question is open.
        if (s && connections()) {
            const QUuid id = s->profile().id;
            connections()->disconnectProfile(id, true);
        }
    });
    addPage(page);
}

EditorPage *MainWindow::openFile(const QString &path)
{
    // Opens into the tabs of the window in use.
    return openFile(path, activeTabs());
}

EditorPage *MainWindow::openFile(const QString &path, PageTabWidget *into)
{
    // An absolute path makes a file opened through different relative paths be found as one page.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (WorkspacePage *page : pages()) {
        auto *editor = qobject_cast<EditorPage *>(page);
        if (editor && editor->filePath() == absolute) {
            showPage(editor);
            return editor;
        }
    }
    auto *page = qobject_cast<EditorPage *>(into->currentPage());
    // The current editor is reused only when blank; otherwise a new editor takes over its session
    // and database.
    if (!page || !page->isBlank()) {
        Session *session = page ? page->session() : nullptr;
        const QString database = page ? page->database() : QString();
        page = newEditor(session, database, into);
    }
    QString error;
    // On failure the warning shows over the target's window; an editor created for the file stays
    // open.
    if (!page->openFile(absolute, &error)) {
        QMessageBox::warning(into->window(), tr("Open File"), tr("Could not open %1:\n%2").arg(path, error));
        return nullptr;
    }
    return page;
}

void MainWindow::openFile()
{
    // The target is read before the dialog: when it closes, the window that
    // becomes active need not be the one the key was pressed in.
    QPointer<PageTabWidget> target = activeTabs();
    const QStringList paths =
        QFileDialog::getOpenFileNames(target->window(), tr("Open SQL Script"), settings.value(lastDirectoryKey).toString(),
                                      tr("SQL scripts (*.sql *.psql);;All files (*)"));
    for (const QString &path : paths) {
        // Its window may have gone while the dialog or a warning was open.
        openFile(path, target ? target.data() : mainTabs);
    }
    // The next dialog starts in the folder of the first file chosen.
    if (!paths.isEmpty())
        config::rememberSetting(settings, lastDirectoryKey, QFileInfo(paths.first()).absolutePath());
}

void MainWindow::saveCurrent()
{
    EditorPage *editor = currentEditor();
    if (!editor)
        return;
    ResultView *view = editor->resultPanel()->resultView();
    QWidget *focus = QApplication::focusWidget();
    // With the focus in the result grid and edits pending, Save stores the grid's edits; otherwise
    // it saves the script.
    if (focus && view && view->isAncestorOf(focus) && view->model() && view->model()->hasChanges())
        editor->saveChanges(true);
    else
        editor->save();
}

// The keywords name pages of the manual that openKeyword looks for; other pages open at the index.
QString MainWindow::helpKeyword() const
{
    WorkspacePage *page = currentPage();
    if (!page)
        return {};
    if (qobject_cast<EditorPage *>(page))
        return QStringLiteral("editor");
    if (qobject_cast<ObjectPage *>(page))
        return QStringLiteral("diagrams");
    if (qobject_cast<ResultPage *>(page))
        return QStringLiteral("results");
    return {};
}

void MainWindow::showHelp()
{
    // Without an installed manual, the project site opens in the browser.
    if (!HelpWindow::show(helpKeyword()))
        QDesktopServices::openUrl(projectUrl);
}

void MainWindow::showAbout()
{
    QMessageBox::about(
        this, tr("About Tellmora"),
        tr("<h3>Tellmora %1</h3>"
           "<p>A desktop client for PostgreSQL: connection profiles, SQL scripts with completion, "
           "editable results, query plans, object pages and diagrams.</p>"
           "<p><a href=\"%2\">%2</a></p>")
            .arg(QCoreApplication::applicationVersion().toHtmlEscaped(), projectUrl.toString().toHtmlEscaped()));
}

void MainWindow::finishCancelledStatements()
{
    // Nothing pending: quitting goes on at once.
    if (pg::Connection::cancelledStatementsEnding() == 0)
        return;
    // A statement that waits (on a lock, say) runs on after its connection
    // closed, and one outside a transaction then commits: until the server
    // has stopped it, the program goes on asking it to. A server that does
    // not answer would keep the user here up to the connection's time limit
    // (minutes, if so set): the box offers a way out.
    WaitBox note(tr("Quitting"), tr("Waiting for the server to stop the statements that were cancelled…"));
    note.setInformativeText(tr("Quit Now leaves them to the server: a statement it has not stopped yet may still "
                               "run to its end and keep what it changed outside a transaction."));
    QEventLoop loop;
    // Quit Now ends the loop, leaving the remaining statements to the server.
    QPushButton *now = note.addButton(tr("&Quit Now"), QMessageBox::DestructiveRole);
    connect(now, &QPushButton::clicked, &loop, &QEventLoop::quit);
    note.show();
    // Nothing announces the end of a worker thread's task: look again now and then.
    const QDeadlineTimer deadline = pg::Connection::cancelledStatementsDeadline();
    QTimer check;
    // Checked every 50 ms; the loop ends when no cancelled statement is left or the deadline has
    // passed.
    connect(&check, &QTimer::timeout, &loop, [&loop, &deadline] {
        if (pg::Connection::cancelledStatementsEnding() == 0 || deadline.hasExpired())
            loop.quit();
    });
    check.start(50);
    loop.exec();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The list is taken once; a page gone during an earlier page's question is skipped.
    QList<QPointer<WorkspacePage>> asked;
    for (WorkspacePage *page : pages())
        asked.append(page);
    QList<QPointer<WorkspacePage>> agreed;
    // Each page comes forward before its question, so the user sees what is asked about.
    for (const QPointer<WorkspacePage> &page : asked) {
        if (!page)
            continue;
        showPage(page);
        if (!page->maybeQuit()) {
            // One refusal stops the quit: pages that already agreed are told it was cancelled, and
            // the window stays open.
            for (const QPointer<WorkspacePage> &stays : std::as_const(agreed)) {
                if (stays)
                    stays->closeCancelled();
            }
            event->ignore();
            return;
        }
        agreed.append(page);
    }
    // The geometry and splitter are stored only once the quit goes ahead.
    config::rememberSetting(settings, geometryKey, saveGeometry());
    config::rememberSetting(settings, splitterKey, splitter->saveState());
    // Detached windows are hidden at once and deleted later; their tab signals are cut so they
    // cannot call back here.
    for (PageWindow *window : windows) {
        disconnect(window->tabs(), nullptr, this, nullptr);
        window->hide();
        window->deleteLater();
    }
    // Accepted: the actual teardown runs in releaseWorkspace, queued on the event loop.
    event->accept();
    // An open manual window keeps the process running: end pages, sessions,
    // connections and tunnels now rather than when the loop ends.
    QMetaObject::invokeMethod(this, &MainWindow::releaseWorkspace, Qt::QueuedConnection);
}

} // namespace tellmora
