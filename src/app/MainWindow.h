#pragma once

#include "catalog/ObjectKind.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QUrl>

class QSplitter;
class QTabWidget;

namespace tellmora {

class ConnectionBrowser;
class EditorPage;
class FileBrowser;
class PageTabWidget;
class PageWindow;
class Session;
class WorkspacePage;

// The one main window: the left panel (connections and files), the main page
// tabs, the detached page windows with the bookkeeping of where each page
// lives, the menus, the saved window state and the ordered shutdown.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The project's web page: the About box, and the Manual command without a manual.
    static const QUrl projectUrl;

    // The last step before the program ends, once every window has gone: a
    // statement stopped with "Stop and Roll Back" is rolled back only once the
    // server has stopped it, so while one is still being stopped a small
    // window says so and the program waits (each for at most its connection's
    // time limit), unless the user chooses Quit Now there. Returns at once
    // when there is none.
    static void finishCancelledStatements();

    // A new editor page in `into` (the main tabs when null).
    EditorPage *newEditor(Session *session, const QString &database, PageTabWidget *into = nullptr);
    void showResult(Session *session, const QString &title, const QByteArray &sql);
    void showObject(Session *session, const QString &database, catalog::ObjectKind kind, unsigned oid,
                    const QString &name);
    // Opens a script in the tabs the window keys act on now (openFile(path)),
    // or in `into`: into its blank current editor page, else a new page on
    // the connection of its current editor page. An open file is shown instead.
    EditorPage *openFile(const QString &path);
    EditorPage *openFile(const QString &path, PageTabWidget *into);
    // Asks for scripts, over the window the key was pressed in, and opens them there.
    void openFile();
    void saveCurrent();
    void showHelp();
    void showAbout();
    void updateActions();
    QString helpKeyword() const;

    WorkspacePage *currentPage() const;
    EditorPage *currentEditor() const;
    QList<WorkspacePage *> pages() const;
    QList<PageWindow *> pageWindows() const { return windows; }
    PageTabWidget *tabsOf(const WorkspacePage *page) const;
    void addPage(WorkspacePage *page, PageTabWidget *into = nullptr);
    void updateTab(WorkspacePage *page);
    PageWindow *detachPage(WorkspacePage *page);
    void movePage(WorkspacePage *page, PageTabWidget *target);
    void showPage(WorkspacePage *page);
    bool closePage(WorkspacePage *page);
    bool closePage(int index);

    PageTabWidget *mainTabWidget() const { return mainTabs; }
    QTabWidget *leftTabWidget() const { return leftTabs; }
    FileBrowser *files() const { return fileBrowser; }
    ConnectionBrowser *connections() const;
    // The tabs the window keys (Open, Save, Save As, Close Tab, Manual) act
    // on: those of the active detached page window, else the main window's.
    // Each key reads it once, as it is pressed: a dialog it shows may leave
    // another window active.
    PageTabWidget *activeTabs() const;
    QAction *saveAction() const { return fileSaveAction; }
    QAction *saveAsAction() const { return fileSaveAsAction; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setupMenus();
    void watchTabs(PageTabWidget *tabs);
    void forgetPageWindow(PageWindow *window);
    void releaseWorkspace();
    void followSessions();

    QSettings settings;
    QSplitter *splitter;
    QTabWidget *leftTabs;
    QPointer<ConnectionBrowser> browser;
    FileBrowser *fileBrowser;
    PageTabWidget *mainTabs;
    QList<PageWindow *> windows;
    QAction *fileSaveAction = nullptr;
    QAction *fileSaveAsAction = nullptr;
    QList<QAction *> pageWindowActions;
    int scriptCounter = 0;
};

} // namespace tellmora
