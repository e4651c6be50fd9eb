/*
 * Tests the file browser against a temporary folder of scripts and a private INI settings file:
 * where it starts, how typed filters and paths are parsed, checked and stored, how going up works,
 * what activation and context menus do, and that a large folder is listed in full. Each browser is
 * built on a QSettings over the same file, so what one browser stores is what the next one reads.
 * init refills the folder and deletes the settings file before every test, so each test begins as
 * a first start.
 */
#include "AppTestEnv.h"
#include "Wait.h"
#include "app/FileBrowser.h"

#include <QComboBox>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTreeView>

using namespace tellmora;

namespace {

// Opening write-only creates the file empty, or empties it. A failed QVERIFY returns only from
// this helper, but the test is still marked failed.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// Names the tree shows under its root, sorted.
QStringList shownNames(FileBrowser &browser)
{
    QFileSystemModel *model = browser.model();
    const QModelIndex root = browser.tree()->rootIndex();
    QStringList names;
    for (int row = 0; row < model->rowCount(root); ++row)
        names.append(model->fileName(model->index(row, 0, root)));
    // Sorted so comparisons do not depend on the order the model lists rows; the sort is case
    // sensitive, so B.SQL comes before a.sql.
    names.sort();
    return names;
}

// Returns an invalid index when no row under the root has the name, for example before the model
// has listed the folder.
QModelIndex indexOfName(FileBrowser &browser, const QString &name)
{
    QFileSystemModel *model = browser.model();
    const QModelIndex root = browser.tree()->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
        const QModelIndex index = model->index(row, 0, root);
        if (model->fileName(index) == name)
            return index;
    }
    return {};
}

} // namespace

class TestFileBrowser : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firstStartShowsHomeAndSqlFiles();
    void filters_data();
    void filters();
    void typedFilterIsStoredNotListed();
    void paths_data();
    void paths();
    void storedMissingFolderFallsBackToHome();
    void upStopsAtTheRoot();
    void activationAndContextMenus();
    void largeFolderShowsEveryFile();

private:
    // One temporary folder for the whole test object; init refills it before each test.
    QTemporaryDir dir;
    QString folder;
    QString settingsPath;
};

void TestFileBrowser::init()
{
    QVERIFY(dir.isValid());
    folder = dir.path() + QStringLiteral("/scripts");
    QDir().mkpath(folder + QStringLiteral("/sub"));
    for (const char *name : {"a.sql", "B.SQL", "c.psql", "d.txt", "e.md"})
        touch(folder + QLatin1Char('/') + QLatin1String(name));
    settingsPath = dir.path() + QStringLiteral("/settings.ini");
    // With no settings file, the browser finds no stored path or filter.
    QFile::remove(settingsPath);
}

void TestFileBrowser::firstStartShowsHomeAndSqlFiles()
{
    const QString home = QDir::homePath();
    touch(home + QStringLiteral("/start.sql"));
    touch(home + QStringLiteral("/notes.txt"));
    QDir().mkpath(home + QStringLiteral("/folder"));
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings);
    QCOMPARE(browser.path(), home);
    QCOMPARE(browser.filter(), QStringLiteral("*.sql"));
    QCOMPARE(browser.filterField()->count(), 3);
    // Waited for because the model lists the folder on its own thread. start.sql shows and
    // notes.txt does not, while the folder shows in spite of the filter.
    WAIT_COMPARE(shownNames(browser), (QStringList{QStringLiteral("folder"), QStringLiteral("start.sql")}));
    QCOMPARE(settings.value(QStringLiteral("files/browserPath")).toString(), home);
    QCOMPARE(settings.value(QStringLiteral("files/browserFilter")).toString(), QStringLiteral("*.sql"));
}

void TestFileBrowser::filters_data()
{
    // Each row gives the typed filter, the patterns the model should get and the names that should
    // show.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("patterns");
    QTest::addColumn<QStringList>("shown");
    const QStringList all{"B.SQL", "a.sql", "c.psql", "d.txt", "e.md", "sub"};
    // B.SQL matches *.sql, so matching ignores case; the folder sub shows in every row, whatever
    // the patterns.
    QTest::newRow("sql, case-insensitive") << "*.sql" << QStringList{"*.sql"} << QStringList{"B.SQL", "a.sql", "sub"};
    // Commas, semicolons and blanks all separate patterns, and empty pieces are dropped.
    QTest::newRow("comma, semicolon and blanks")
        << " *.sql, *.psql;*.txt  " << QStringList{"*.sql", "*.psql", "*.txt"}
        << QStringList{"B.SQL", "a.sql", "c.psql", "d.txt", "sub"};
    QTest::newRow("empty shows all") << "" << QStringList{} << all;
    // A *.* anywhere in the text clears all patterns, the same as an empty filter.
    QTest::newRow("*.* beside others shows all") << "*.sql *.*" << QStringList{} << all;
    QTest::newRow("no match keeps folders") << "*.dump" << QStringList{"*.dump"} << QStringList{"sub"};
}

void TestFileBrowser::filters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, patterns);
    QFETCH(QStringList, shown);
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings);
    QVERIFY(browser.setPath(folder));
    browser.setFilter(filter);
    // filter() keeps the text as typed, blanks included, while the model gets the split patterns.
    QCOMPARE(browser.filter(), filter);
    QCOMPARE(browser.model()->nameFilters(), patterns);
    WAIT_COMPARE(shownNames(browser), shown);
    QCOMPARE(settings.value(QStringLiteral("files/browserFilter")).toString(), filter);
}

void TestFileBrowser::typedFilterIsStoredNotListed()
{
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        FileBrowser browser(settings);
        browser.filterField()->lineEdit()->selectAll();
        QTest::keyClicks(browser.filterField()->lineEdit(), QStringLiteral("*.psql"));
        QTest::keyClick(browser.filterField()->lineEdit(), Qt::Key_Return);
        // A typed filter is applied and stored, yet the list keeps its three entries.
        QCOMPARE(browser.filterField()->count(), 3);
        QCOMPARE(browser.model()->nameFilters(), QStringList{QStringLiteral("*.psql")});
    }
    // The first browser and its QSettings are gone by now, so this reads the stored filter from
    // the file.
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser again(settings);
    QCOMPARE(again.filter(), QStringLiteral("*.psql"));
    QCOMPARE(again.model()->nameFilters(), QStringList{QStringLiteral("*.psql")});
}

void TestFileBrowser::paths_data()
{
    QTest::addColumn<QString>("typed"); // relative to the test folder; "@" stands for it
    QTest::addColumn<bool>("shown");
    QTest::newRow("blanks around a folder") << "  @/sub  " << true;
    QTest::newRow("dot-dot resolved") << "@/sub/.." << true;
    // Resolved against the process's working folder, not the folder the browser shows.
    QTest::newRow("relative to the working folder") << "." << true;
    QTest::newRow("a file") << "@/a.sql" << false;
    QTest::newRow("nothing there") << "@/missing" << false;
    QTest::newRow("empty") << "   " << false;
}

void TestFileBrowser::paths()
{
    QFETCH(QString, typed);
    QFETCH(bool, shown);
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings);
    QVERIFY(browser.setPath(folder));
    const QString text = QString(typed).replace(QLatin1Char('@'), folder);
    browser.folderField()->setText(text);
    QTest::keyClick(browser.folderField(), Qt::Key_Return);
    if (shown) {
        // Blanks trimmed, made absolute and cleaned, so @/sub/.. becomes the test folder itself.
        const QString absolute = QDir::cleanPath(QFileInfo(text.trimmed()).absoluteFilePath());
        QCOMPARE(browser.path(), absolute);
        QCOMPARE(settings.value(QStringLiteral("files/browserPath")).toString(), absolute);
        // The field shows the accepted path with the platform's separators.
        QCOMPARE(browser.folderField()->text(), QDir::toNativeSeparators(absolute));
        QVERIFY(browser.folderField()->styleSheet().isEmpty());
    } else {
        // A rejected path leaves both the shown path and the stored one as they were.
        QCOMPARE(browser.path(), folder);
        QCOMPARE(settings.value(QStringLiteral("files/browserPath")).toString(), folder);
        QCOMPARE(browser.folderField()->text(), text); // the typed text stays, in red
        QCOMPARE(browser.folderField()->styleSheet(), QStringLiteral("color: #c62828;"));
        // The next good folder clears the red.
        QVERIFY(browser.setPath(folder + QStringLiteral("/sub")));
        QVERIFY(browser.folderField()->styleSheet().isEmpty());
    }
}

void TestFileBrowser::storedMissingFolderFallsBackToHome()
{
    QSettings settings(settingsPath, QSettings::IniFormat);
    // Points the stored path at a folder that was never made.
    settings.setValue(QStringLiteral("files/browserPath"), dir.path() + QStringLiteral("/gone"));
    FileBrowser browser(settings);
    QCOMPARE(browser.path(), QDir::homePath());
    // The home fallback is also written back over the missing path.
    QCOMPARE(settings.value(QStringLiteral("files/browserPath")).toString(), QDir::homePath());

    // Set on the same QSettings object, so the next browser sees it without a sync.
    settings.setValue(QStringLiteral("files/browserPath"), folder);
    FileBrowser second(settings);
    QCOMPARE(second.path(), folder);
}

void TestFileBrowser::upStopsAtTheRoot()
{
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings);
    QVERIFY(browser.setPath(folder + QStringLiteral("/sub")));
    browser.goUp();
    QCOMPARE(browser.path(), folder);
    // The root has no parent, so going up from / stays at /.
    QVERIFY(browser.setPath(QStringLiteral("/")));
    browser.goUp();
    QCOMPARE(browser.path(), QStringLiteral("/"));
}

void TestFileBrowser::activationAndContextMenus()
{
    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings);
    // Shown and exposed so the tree has real geometry for visualRect and context menus.
    browser.resize(300, 500);
    browser.show();
    QVERIFY(tellmora::test::waitForExposed(&browser));
    QVERIFY(browser.setPath(folder));
    WAIT_VERIFY(indexOfName(browser, QStringLiteral("a.sql")).isValid());
    WAIT_VERIFY(indexOfName(browser, QStringLiteral("sub")).isValid());

    QSignalSpy activated(&browser, &FileBrowser::fileActivated);
    QTreeView *tree = browser.tree();
    const QModelIndex file = indexOfName(browser, QStringLiteral("a.sql"));
    const QModelIndex sub = indexOfName(browser, QStringLiteral("sub"));
    tree->setCurrentIndex(file);
    // Return on a file emits fileActivated with its full path; on a folder it emits nothing, so
    // the count stays at 1.
    QTest::keyClick(tree, Qt::Key_Return);
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.at(0).at(0).toString(), folder + QStringLiteral("/a.sql"));
    tree->setCurrentIndex(sub);
    QTest::keyClick(tree, Qt::Key_Return);
    QCOMPARE(activated.size(), 1);

    // The model sorts and fills in file details on its own time, so rows may move between
    // one click and the next: each point is found when it is clicked.
    const auto on = [&](const QString &name) { return tree->visualRect(indexOfName(browser, name)).center(); };
    // The menu on a file holds only Open, and the count reaching 2 with the same path shows that
    // choosing Open activates the file.
    QCOMPARE(popupTexts([&] { browser.showContextMenu(on(QStringLiteral("a.sql"))); }, QStringLiteral("Open")),
             QStringList{QStringLiteral("Open")});
    QCOMPARE(activated.size(), 2);
    QCOMPARE(activated.at(1).at(0).toString(), folder + QStringLiteral("/a.sql"));
    // A point near the bottom left of the viewport, past the rows, gets no menu.
    QVERIFY(popupTexts([&] { browser.showContextMenu(QPoint(5, tree->viewport()->height() - 5)); }).isEmpty());
    QCOMPARE(popupTexts([&] { browser.showContextMenu(on(QStringLiteral("sub"))); }, QStringLiteral("Show from Here")),
             QStringList{QStringLiteral("Show from Here")});
    // Show from Here makes the clicked folder the browser's path.
    QCOMPARE(browser.path(), folder + QStringLiteral("/sub"));
}

void TestFileBrowser::largeFolderShowsEveryFile()
{
    const QString big = dir.path() + QStringLiteral("/big");
    QVERIFY(QDir().mkpath(big));
    // Names are padded to four digits, so s0000 to s2999 sort in number order as text.
    const int count = 3000;
    for (int i = 0; i < count; ++i)
        touch(big + QStringLiteral("/s%1.sql").arg(i, 4, 10, QLatin1Char('0')));
    // The one .txt file is left out by the default *.sql filter, so exactly count rows should
    // show.
    touch(big + QStringLiteral("/skipped.txt"));

    QSettings settings(settingsPath, QSettings::IniFormat);
    FileBrowser browser(settings, nullptr);
    QFileSystemModel *model = browser.model();
    // Spied before setPath so the directoryLoaded signal for the folder cannot be missed.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    QVERIFY(browser.setPath(big));
    const QModelIndex root = browser.tree()->rootIndex();
    // The model lists the folder on a thread of its own, in batches, and says when it is done.
    const auto listed = [&] {
        for (const QList<QVariant> &arguments : std::as_const(loaded)) {
            if (arguments.value(0).toString() == big)
                return true;
        }
        return false;
    };
    WAIT_VERIFY(listed());
    // Asks for any rows the model has not yet handed to the view.
    if (model->canFetchMore(root))
        model->fetchMore(root);
    // Runs the posted events so batches already queued reach the model before the count.
    tellmora::test::drainPosted();
    QCOMPARE(model->rowCount(root), count);
    const QStringList names = shownNames(browser);
    QCOMPARE(names.first(), QStringLiteral("s0000.sql"));
    QCOMPARE(names.last(), QStringLiteral("s2999.sql"));
}

TELLMORA_APP_TEST_MAIN(TestFileBrowser)
#include "tst_filebrowser.moc"
