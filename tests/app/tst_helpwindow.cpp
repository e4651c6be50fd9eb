/*
 * Tests the manual window against a tiny help collection built at start with the qhelpgenerator
 * tool: where the manual file is looked for and in what order, that the window is reused and the
 * file registered anew only when its path changes, how keywords map to pages, history, navigation
 * in the contents, which links go to the desktop, and that standard keys act on the window where
 * they are pressed. A UrlCatcher handles web, file and mail links, so tests can read what was
 * handed out. cleanup closes any manual window and removes the installed copy, so each test
 * installs the manual itself.
 */
#include "AppTestEnv.h"
#include "DialogRobot.h"
#include "StubPage.h"
#include "Wait.h"
#include "app/FileBrowser.h"
#include "app/HelpWindow.h"
#include "app/MainWindow.h"
#include "app/PageTabWidget.h"
#include "app/PageWindow.h"
#include "results/EditorPage.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHelpContentWidget>
#include <QHelpEngine>
#include <QProcess>
#include <QStandardPaths>
#include <QToolBar>

using namespace tellmora;

namespace {

// Records the URLs handed to the desktop instead of starting a browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Appended in call order; cleanup empties it between tests.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Five pages: Results and Diagrams sit under Start in the contents, two keywords (one with an id),
// and Upper.html is listed only as a file.
const char *tinyProject = R"(<?xml version="1.0" encoding="UTF-8"?>
<QtHelpProject version="1.0">
  <namespace>org.tellmora.test</namespace>
  <virtualFolder>doc</virtualFolder>
  <filterSection>
    <toc>
      <section title="Start" ref="index.html">
        <section title="Results" ref="results.html"/>
        <section title="Diagrams" ref="diagrams.html#export"/>
      </section>
    </toc>
    <keywords>
      <keyword name="the editor" id="editor" ref="editor.html"/>
      <keyword name="diagrams" ref="diagrams.html#export"/>
    </keywords>
    <files>
      <file>index.html</file><file>editor.html</file><file>diagrams.html</file>
      <file>results.html</file><file>Upper.html</file>
    </files>
  </filterSection>
</QtHelpProject>
)";

// Creates missing parent folders first, so pages can go into a new source folder.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QString pathOf(const QUrl &url)
{
    // Compared by decoded path, so checks do not depend on the scheme or host of the help URL.
    return url.path(QUrl::FullyDecoded);
}

} // namespace

class TestHelpWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void candidatesInOrder();
    void noManualNoWindow();
    void besideTheProgramWinsOverShare();
    void registersOnceAndAgainWhenMoved();
    void keywords_data();
    void keywords();
    void backAndForwardFollowHistory();
    void contentsOpenOnOneClickAndKeys();
    void onlyWebLinksLeaveTheWindow();
    void keysActOnTheirOwnWindow();

private:
    QTemporaryDir work;
    QString manual; // the built tiny manual
    UrlCatcher catcher;
    // The file name the window looks for in each candidate folder.
    QString installed(const QString &dir) { return dir + QStringLiteral("/tellmora.qch"); }
    // QFile::copy does not overwrite, so installing twice into one folder fails the test unless
    // the copy was removed in between.
    void install(const QString &dir) { QDir().mkpath(dir); QVERIFY(QFile::copy(manual, installed(dir))); }
    QString dataHome() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
};

void TestHelpWindow::initTestCase()
{
    const QString source = work.path() + QStringLiteral("/src");
    writeFile(source + QStringLiteral("/tiny.qhp"), tinyProject);
    for (const char *page : {"index", "editor", "diagrams", "results", "Upper"}) {
        writeFile(source + QLatin1Char('/') + QLatin1String(page) + QStringLiteral(".html"),
                  QByteArray("<html><body><h1 id=\"export\">") + page + "</h1></body></html>");
    }
    manual = work.path() + QStringLiteral("/tiny.qch");
    QProcess generator;
    // The tool path comes from the TELLMORA_QHELPGENERATOR macro; the test fails if the tool does
    // not exit with 0 in time.
    generator.start(QStringLiteral(TELLMORA_QHELPGENERATOR), {source + QStringLiteral("/tiny.qhp"), QStringLiteral("-o"), manual});
    QVERIFY(generator.waitForFinished(test::SafetyNetMs));
    QCOMPARE(generator.exitCode(), 0);
    QVERIFY(QFileInfo::exists(manual));
    // The slot is named as a string, so it must stay a slot called open taking a QUrl.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
}

void TestHelpWindow::cleanup()
{
    if (HelpWindow *window = HelpWindow::current()) {
        window->close();
        // Waited for, since current() may still return the window right after close().
        WAIT_VERIFY(!HelpWindow::current());
    }
    QFile::remove(installed(dataHome()));
    catcher.urls.clear();
}

void TestHelpWindow::candidatesInOrder()
{
    // Order checked: beside the program, then each given data folder, then share and Resources
    // relative to the program, with the .. left uncleaned.
    QCOMPARE(HelpWindow::helpFileCandidates(QStringLiteral("/opt/t/bin"), {QStringLiteral("/d1"), QStringLiteral("/d2")}),
             (QStringList{QStringLiteral("/opt/t/bin/tellmora.qch"), QStringLiteral("/d1/tellmora.qch"),
                          QStringLiteral("/d2/tellmora.qch"), QStringLiteral("/opt/t/bin/../share/tellmora/tellmora.qch"),
                          QStringLiteral("/opt/t/bin/../Resources/tellmora.qch")}));
}

void TestHelpWindow::noManualNoWindow()
{
    // Relies on no copy of the manual at any candidate place at this point.
    QCOMPARE(HelpWindow::helpFilePath(), QString());
    QVERIFY(!HelpWindow::show(QStringLiteral("editor")));
    QVERIFY(!HelpWindow::current());
    QVERIFY(QApplication::topLevelWidgets().isEmpty() || !qobject_cast<HelpWindow *>(QApplication::topLevelWidgets().first()));
}

void TestHelpWindow::besideTheProgramWinsOverShare()
{
    const QString program = QCoreApplication::applicationDirPath();
    const QString share = program + QStringLiteral("/../share/tellmora");
    install(share);
    install(dataHome());
    // Removes what this test put into the build tree, also on failure.
    struct Cleanup { QString a, b; ~Cleanup() { QFile::remove(a); QFile::remove(b); QDir().rmpath(QFileInfo(b).absolutePath()); } }
        cleanupFiles{installed(program), installed(share)};
    // With copies in both, the data folder wins over share; once removed, share is found; a copy
    // beside the program then wins over share.
    QCOMPARE(HelpWindow::helpFilePath(), QDir::cleanPath(installed(dataHome())));
    QFile::remove(installed(dataHome()));
    QCOMPARE(HelpWindow::helpFilePath(), QDir::cleanPath(installed(share)));
    install(program);
    QCOMPARE(HelpWindow::helpFilePath(), QDir::cleanPath(installed(program)));
}

void TestHelpWindow::registersOnceAndAgainWhenMoved()
{
    install(dataHome());
    QVERIFY(HelpWindow::show(QStringLiteral("editor")));
    QPointer<HelpWindow> first = HelpWindow::current();
    QVERIFY(first);
    // The engine registered the manual from the data folder.
    QCOMPARE(first->helpEngine()->documentationFileName(QStringLiteral("org.tellmora.test")), installed(dataHome()));
    // Asking again reuses the window.
    QVERIFY(HelpWindow::show(QStringLiteral("diagrams")));
    // Asking again returns the same window and moves it to the new page.
    QCOMPARE(HelpWindow::current(), first.data());
    QVERIFY(pathOf(first->browser()->source()).endsWith(QStringLiteral("/diagrams.html")));
    first->close();
    WAIT_VERIFY(first.isNull());

    // The same path again: still one registration, a fresh window.
    QVERIFY(HelpWindow::show(QString()));
    QVERIFY(HelpWindow::current());
    // Exactly one documentation is registered, though the same file was opened twice.
    QCOMPARE(HelpWindow::current()->helpEngine()->registeredDocumentations(), QStringList{QStringLiteral("org.tellmora.test")});
    HelpWindow::current()->close();
    WAIT_VERIFY(!HelpWindow::current());

    // Moved to another of the places: registered anew under the new path.
    const QString other = QStandardPaths::standardLocations(QStandardPaths::AppDataLocation).last();
    QVERIFY(other != dataHome());
    QFile::remove(installed(dataHome()));
    install(other);
    QVERIFY(HelpWindow::show(QString()));
    QCOMPARE(HelpWindow::current()->helpEngine()->documentationFileName(QStringLiteral("org.tellmora.test")),
             installed(other));
    HelpWindow::current()->close();
    WAIT_VERIFY(!HelpWindow::current());
    QFile::remove(installed(other));
}

void TestHelpWindow::keywords_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<QString>("page");
    QTest::newRow("identifier") << "editor" << "/editor.html";
    QTest::newRow("keyword") << "diagrams" << "/diagrams.html";
    QTest::newRow("page name") << "results" << "/results.html";
    // Page names match case sensitively: upper does not find Upper.html and falls back to the
    // start page.
    QTest::newRow("page name, other case") << "upper" << "/index.html";
    QTest::newRow("unknown") << "nothing" << "/index.html";
    QTest::newRow("empty") << "" << "/index.html";
}

void TestHelpWindow::keywords()
{
    QFETCH(QString, keyword);
    QFETCH(QString, page);
    install(dataHome());
    QVERIFY(HelpWindow::show(keyword));
    HelpWindow *window = HelpWindow::current();
    QVERIFY(pathOf(window->browser()->source()).endsWith(page));
    QCOMPARE(window->browser()->source().scheme(), QStringLiteral("qthelp"));
    // The page really loaded from the help engine, and nothing was handed to the desktop.
    QVERIFY(!window->browser()->toPlainText().isEmpty());
    QVERIFY(catcher.urls.isEmpty());
}

void TestHelpWindow::backAndForwardFollowHistory()
{
    install(dataHome());
    QVERIFY(HelpWindow::show(QString()));
    HelpWindow *window = HelpWindow::current();
    QCOMPARE(window->windowTitle(), QStringLiteral("Tellmora Manual"));
    auto *toolBar = window->findChild<QToolBar *>();
    QVERIFY(toolBar);
    // The first two toolbar actions are back and forward; both start disabled on the first page.
    QAction *back = toolBar->actions().at(0);
    QAction *forward = toolBar->actions().at(1);
    QVERIFY(!back->isEnabled());
    QVERIFY(!forward->isEnabled());
    QVERIFY(window->openPage(QStringLiteral("results")));
    QVERIFY(back->isEnabled());
    back->trigger();
    QVERIFY(pathOf(window->browser()->source()).endsWith(QStringLiteral("/index.html")));
    QVERIFY(forward->isEnabled());
    QVERIFY(!back->isEnabled());
}

// An entry of Contents opens on a single click, as in other help viewers, and
// as the arrow keys reach it; taking the focus alone opens nothing.
void TestHelpWindow::contentsOpenOnOneClickAndKeys()
{
    install(dataHome());
    QVERIFY(HelpWindow::show(QStringLiteral("editor")));
    HelpWindow *window = HelpWindow::current();
    QVERIFY(test::waitForActive(window));
    QHelpContentWidget *contents = window->helpEngine()->contentWidget();
    QAbstractItemModel *model = contents->model();
    // Waited for because the contents model fills in on its own: one top entry with two children.
    WAIT_VERIFY(model->rowCount() == 1 && model->rowCount(model->index(0, 0)) == 2);
    contents->expandAll();
    const QModelIndex start = model->index(0, 0);
    const QModelIndex results = model->index(0, 0, start);
    const QModelIndex diagrams = model->index(1, 0, start);
    QCOMPARE(results.data().toString(), QStringLiteral("Results"));
    const auto shown = [window] { return pathOf(window->browser()->source()); };
    QVERIFY(shown().endsWith(QStringLiteral("/editor.html")));

    // Taking the focus alone must leave the page as it is.
    contents->setFocus(Qt::TabFocusReason);
    QVERIFY(shown().endsWith(QStringLiteral("/editor.html")));

    QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, contents->visualRect(results).center());
    QVERIFY(shown().endsWith(QStringLiteral("/results.html")));
    QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, contents->visualRect(diagrams).center());
    QVERIFY(shown().endsWith(QStringLiteral("/diagrams.html")));
    QCOMPARE(window->browser()->source().fragment(), QStringLiteral("export"));

    // A click on the current entry opens it again after a link led elsewhere.
    QVERIFY(window->openPage(QStringLiteral("index")));
    QTest::mouseClick(contents->viewport(), Qt::LeftButton, {}, contents->visualRect(diagrams).center());
    QVERIFY(shown().endsWith(QStringLiteral("/diagrams.html")));

    // Up from Diagrams reaches Results, then Start, which opens index.html.
    QTest::keyClick(contents, Qt::Key_Up);
    QVERIFY(shown().endsWith(QStringLiteral("/results.html")));
    QTest::keyClick(contents, Qt::Key_Up);
    QVERIFY(shown().endsWith(QStringLiteral("/index.html")));
    // Back goes to the entry before.
    QAction *back = window->findChild<QToolBar *>()->actions().at(0);
    // History holds the pages opened from the contents, so back returns to Results.
    back->trigger();
    QVERIFY(shown().endsWith(QStringLiteral("/results.html")));
}

void TestHelpWindow::onlyWebLinksLeaveTheWindow()
{
    install(dataHome());
    QVERIFY(HelpWindow::show(QString()));
    HelpWindow *window = HelpWindow::current();
    const QUrl before = window->browser()->source();
    // Four schemes: only https and http reach the catcher; file and mailto are neither handed out
    // nor followed in the browser.
    for (const char *link : {"https://example.org/a", "http://example.org/b", "file:///etc/passwd", "mailto:x@example.org"})
        emit window->browser()->anchorClicked(QUrl(QLatin1String(link)));
    QCOMPARE(catcher.urls, (QList<QUrl>{QUrl(QStringLiteral("https://example.org/a")), QUrl(QStringLiteral("http://example.org/b"))}));
    QCOMPARE(window->browser()->source(), before);
}

// The main window's keys act on the pages of the window they are pressed in:
// in the manual they do nothing to any page, and open no dialog.
void TestHelpWindow::keysActOnTheirOwnWindow()
{
    install(dataHome());
    MainWindow window;
    window.show();
    QVERIFY(test::waitForExposed(&window));
    QPointer<WorkspacePage> script = window.currentPage();
    QVERIFY(qobject_cast<EditorPage *>(script.data()));
    test::DialogRobot robot;
    QStringList dialogs;
    robot.onDialog = [&](QDialog *dialog) {
        dialogs << dialog->windowTitle();
        dialog->reject();
    };
    // Presses only the first key combination of the standard sequence and runs posted events, so a
    // dialog or close takes effect before the checks.
    const auto press = [](QWidget *top, QKeySequence::StandardKey key) {
        const QKeySequence sequence(key);
        if (sequence.isEmpty())
            return; // no such key on this platform
        // Sends to the focused widget if there is one, as a real key press would arrive.
        QWidget *target = top->focusWidget() ? top->focusWidget() : top;
        const QKeyCombination combination = sequence[0];
        QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
        test::drainPosted();
    };

    QVERIFY(HelpWindow::show(QStringLiteral("diagrams")));
    HelpWindow *help = HelpWindow::current();
    QApplication::setActiveWindow(help);
    QVERIFY(test::waitForActive(help));
    const QUrl shown = help->browser()->source();
    // None of these may close the script page, open a dialog or move the manual off its page.
    for (QKeySequence::StandardKey key :
         {QKeySequence::Close, QKeySequence::Save, QKeySequence::SaveAs, QKeySequence::Open, QKeySequence::HelpContents})
        press(help, key);
    QVERIFY(script);
    QCOMPARE(window.pages(), QList<WorkspacePage *>{script.data()});
    QCOMPARE(dialogs, QStringList());
    QCOMPARE(robot.questions.size(), 0);
    QCOMPARE(help->browser()->source(), shown);

    // In a detached page window they act on that window's page.
    QPointer<StubPage> away = new StubPage(QStringLiteral("away"));
    // A StubPage allows closing by default, so Close in its detached window deletes it.
    window.addPage(away);
    PageWindow *detached = window.detachPage(away);
    QApplication::setActiveWindow(detached);
    QVERIFY(test::waitForActive(detached));
    press(detached, QKeySequence::Close);
    QVERIFY(!away);
    QCOMPARE(window.pages(), QList<WorkspacePage *>{script.data()});

    // And in the main window on its page, wherever the focus is.
    QApplication::setActiveWindow(&window);
    QVERIFY(test::waitForActive(&window));
    window.leftTabWidget()->setCurrentWidget(window.files());
    window.files()->setFocus();
    // With the focus in the Files tab, Save still reaches the current script, whose Save dialog
    // the robot records and rejects.
    press(&window, QKeySequence::Save);
    QCOMPARE(dialogs, QStringList{QStringLiteral("Save SQL Script")});
    // The closed dialog may have left no window active.
    QApplication::setActiveWindow(&window);
    QVERIFY(test::waitForActive(&window));
    window.files()->setFocus();
    press(&window, QKeySequence::Close);
    QVERIFY(!script);
    // The script is closed and one page remains, not the script.
    QCOMPARE(window.pages().size(), 1);
}

TELLMORA_APP_TEST_MAIN(TestHelpWindow)
#include "tst_helpwindow.moc"
