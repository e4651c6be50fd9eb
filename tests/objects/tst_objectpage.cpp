// The object page against a real server session: tabs, lazy diagram,
// reconnects, dropped objects, late answers and the diagram export.
#include "DialogRobot.h"
#include "PgTestServer.h"
#include "Wait.h"

#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"
#include "objects/ErdItems.h"
#include "objects/ErdView.h"
#include "objects/ObjectPage.h"
#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "session/Session.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace tellmora;
using catalog::ObjectKind;
using test::PgTestServer;

namespace {

// The fixture serves several tests. app.parent and app.child are joined by a foreign key, so
// child's diagram has two tables. app.plain has three columns and no keys, giving "Columns (3)"
// and a one-table diagram. The table named with markup checks that headers show plain text.
// app.answer is the function page's object. trap.pg_constraint is readable by everyone and has the
// catalog table's name, so a search path that lists trap first makes unqualified pg_constraint
// queries find it instead.
const char fixture[] = R"sql(
CREATE SCHEMA app;
CREATE TABLE app.parent (id integer PRIMARY KEY);
CREATE TABLE app.plain (a integer, b text, c date);
CREATE TABLE app.child (id integer PRIMARY KEY, parent_id integer REFERENCES app.parent);
CREATE TABLE app."<b>bold</b>" (x integer);
CREATE FUNCTION app.answer() RETURNS integer LANGUAGE sql AS 'SELECT 42';
CREATE SCHEMA trap;
CREATE TABLE trap.pg_constraint (nothing integer);
GRANT USAGE ON SCHEMA trap TO PUBLIC;
GRANT SELECT ON trap.pg_constraint TO PUBLIC;
)sql";

// Joins the tab titles with '|' so a single comparison checks both their order and their counts.
// It needs the page to have a child QTabWidget named "tabs".
QString tabTexts(const ObjectPage &page)
{
    const auto *tabs = page.findChild<QTabWidget *>(QStringLiteral("tabs"));
    QStringList out;
    for (int i = 0; i < tabs->count(); ++i)
        out << tabs->tabText(i);
    return out.join(QLatin1Char('|'));
}

QLabel *label(const ObjectPage &page, const char *name)
{
    return page.findChild<QLabel *>(QLatin1String(name));
}

QTabWidget *tabs(const ObjectPage &page)
{
    return page.findChild<QTabWidget *>(QStringLiteral("tabs"));
}

// A page counts as showing its detail only when all three hold: a detail title has arrived, the
// tab widget is visible and it has at least one tab. Message states such as "Reconnecting…" or a
// dropped object hide the tabs, so this stays false for them.
bool showsDetail(const ObjectPage &page)
{
    return !page.detail().title.isEmpty() && !tabs(page)->isHidden() && tabs(page)->count() > 0;
}

// Picks the tab by its title rather than its index, because tab positions depend on the object's
// kind. A page without a Diagram tab is left as it was. Making the tab current is what starts the
// lazy diagram load in the tests below.
void showDiagramTab(ObjectPage &page)
{
    QTabWidget *t = tabs(page);
    for (int i = 0; i < t->count(); ++i) {
        if (t->tabText(i) == QLatin1String("Diagram"))
            t->setCurrentIndex(i);
    }
}

} // namespace

// Each test gets a fresh, connected Session from init(), and cleanup() destroys it. Pages are
// built on that session and must be gone before cleanup runs. The stack pages go at the end of
// their test; the other pages are freed by their parent window or by an explicit delete.
class TestObjectPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void tablePageTabsAndLazyDiagram();
    void partitionedTableIsTheDiagramsFocus();
    void functionPageAndPlainTextHeader();
    void notConnectedAndNothingToShow();
    void reconnectIgnoresTheOldBatch();
    void lateFailureAfterDisconnect();
    void droppedObjectKeepsTitle();
    void failedDiagramQueryIsShown();
    void exportAndCopy();
    void exportCompletesNamesAndAsksBeforeReplacing();
    void exportWhileTheSceneIsBuilt();
    void refreshShortcutStaysInThePage();
    void closedPageFreesTheSession();

private:
    // Resolves a table name to its oid over the test server's own connection, not the session.
    // Quoted names work as in SQL, for example app."<b>bold</b>". The first value of the result is
    // read as unsigned.
    unsigned oidOf(const char *name) const
    {
        return PgTestServer::instance()
            .column(m_db, QByteArray("SELECT '") + name + "'::regclass::oid")
            .value(0)
            .toUInt();
    }

    // Name of the database created once in initTestCase and dropped in cleanupTestCase.
    QString m_db;
    // Recreated for every test by init(), so one test's reconnect or close does not carry over to
    // the next.
    std::unique_ptr<Session> m_session;
};

void TestObjectPage::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    m_db = PgTestServer::instance().createDatabase(QStringLiteral("objectpage"));
    QString error;
    QVERIFY2(PgTestServer::instance().exec(m_db, fixture, &error), qPrintable(error));
    QCoreApplication::setOrganizationName(QStringLiteral("tellmora-tests"));
    // The process id in the application name gives each run its own QSettings store, so the
    // lastDirectory value written by exportAndCopy is not shared between runs and is cleared at
    // the end.
    QCoreApplication::setApplicationName(QStringLiteral("objectpage-") + QString::number(QCoreApplication::applicationPid()));
}

void TestObjectPage::cleanupTestCase()
{
    // Clears the settings this process wrote before the database is dropped.
    QSettings().clear();
    if (!m_db.isEmpty())
        PgTestServer::instance().dropDatabase(m_db);
}

void TestObjectPage::init()
{
    const auto &pg = PgTestServer::instance();
    config::ConnectionProfile p;
    p.host = pg.host;
    p.port = pg.port;
    p.database = m_db;
    p.user = pg.user;
    p.sslMode = QStringLiteral("disable");
    // tablePageTabsAndLazyDiagram compares the page's colour with this value, 0x33 0x66 0xcc.
    p.color = QStringLiteral("#3366cc");
    m_session = std::make_unique<Session>(p, Session::Credentials{pg.password, QString()});
    m_session->open();
    // Waits until the session leaves Connecting and then requires Connected, so a failed
    // connection fails here and not inside a test.
    QVERIFY(tellmora::test::waitUntil([&] { return m_session->state() != Session::Connecting; }));
    QCOMPARE(m_session->state(), Session::Connected);
}

void TestObjectPage::cleanup()
{
    m_session.reset();
}

void TestObjectPage::tablePageTabsAndLazyDiagram()
{
    // The empty name argument makes the page title "Loading…" until the detail arrives.
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.plain"), QString());
    QCOMPARE(page.title(), QStringLiteral("Loading…"));
    QCOMPARE(page.color(), QColor(0x33, 0x66, 0xcc));
    QSignalSpy titles(&page, &ObjectPage::titleChanged);
    WAIT_VERIFY(showsDetail(page));
    QCOMPARE(page.title(), QStringLiteral("app.plain"));
    // The spy is created after the constructor set "Loading…", so exactly one change is counted:
    // the one to the loaded name.
    QCOMPARE(titles.count(), 1);
    QCOMPARE(label(page, "headerLabel")->text(), QStringLiteral("app.plain  ·  table"));
    QVERIFY(label(page, "messageLabel")->isHidden());
    // An empty Indexes tab shows its bare title; Policies is hidden when empty.
    QCOMPARE(tabTexts(page), QStringLiteral("Overview|Columns (3)|Indexes|Constraints|Triggers|Diagram"));

    // The diagram queries run only when the Diagram tab is first shown.
    tellmora::test::drainPosted();
    QVERIFY(page.graph().nodes.empty());
    QVERIFY(page.erdView()->graph().nodes.empty());
    showDiagramTab(page);
    // app.plain has no foreign keys, so its diagram holds only itself.
    WAIT_COMPARE(page.erdView()->graph().nodes.size(), size_t(1));
    QCOMPARE(page.graph().focus, oidOf("app.plain"));

    // A refresh while the Diagram tab is current loads it again and keeps the tab.
    page.refresh();
    // The tab is current before the refresh and still current once the answers have been applied.
    WAIT_COMPARE(tabs(page)->tabText(tabs(page)->currentIndex()), QStringLiteral("Diagram"));

    // Columns (3) stays current across a refresh with the same count, and moves
    // to the first tab when the count changed.
    tabs(page)->setCurrentIndex(1);
    // The same column count keeps the tab title "Columns (3)", so index 1 stays current.
    page.refresh();
    WAIT_VERIFY(showsDetail(page));
    QCOMPARE(tabs(page)->currentIndex(), 1);
    QVERIFY(PgTestServer::instance().exec(m_db, "ALTER TABLE app.plain ADD COLUMN d integer"));
    const int before = tabs(page)->count();
    // Adding column d changes the title to "Columns (4)". The page then moves to tab 0 while
    // keeping the same number of tabs.
    page.refresh();
    WAIT_COMPARE(tabTexts(page).section('|', 1, 1), QStringLiteral("Columns (4)"));
    QCOMPARE(tabs(page)->currentIndex(), 0);
    QCOMPARE(tabs(page)->count(), before);
    // Drops the column again so later tests still see three columns in app.plain.
    QVERIFY(PgTestServer::instance().exec(m_db, "ALTER TABLE app.plain DROP COLUMN d"));

    // Double-clicking a neighbour asks for a table page of it.
    ObjectPage child(m_session.get(), QString(), ObjectKind::Table, oidOf("app.child"), QStringLiteral("app.child"));
    QSignalSpy requests(&child, &ObjectPage::objectRequested);
    WAIT_VERIFY(showsDetail(child));
    showDiagramTab(child);
    // Two nodes: app.child and the app.parent it refers to.
    WAIT_COMPARE(child.erdView()->graph().nodes.size(), size_t(2));
    // Emitting the view's signal stands in for a double click on the parent's table. The request
    // carries the kind at argument 2 and the oid at argument 3.
    emit child.erdView()->tableActivated(oidOf("app.parent"));
    QCOMPARE(requests.count(), 1);
    QCOMPARE(requests.at(0).at(2).value<ObjectKind>(), ObjectKind::Table);
    QCOMPARE(requests.at(0).at(3).toUInt(), oidOf("app.parent"));
}

// A partitioned table's page marks its own table and lays the diagram out
// around it, as a plain table's does.
void TestObjectPage::partitionedTableIsTheDiagramsFocus()
{
    QString error;
    // Builds a partitioned table that refers to parted.owners and is referred to by parted.notes,
    // plus one partition.
    QVERIFY2(PgTestServer::instance().exec(
                 m_db,
                 "CREATE SCHEMA parted;"
                 "CREATE TABLE parted.owners (id integer PRIMARY KEY);"
                 "CREATE TABLE parted.events (id integer, at date, owner_id integer REFERENCES parted.owners,"
                 "  PRIMARY KEY (id, at)) PARTITION BY RANGE (at);"
                 "CREATE TABLE parted.events_2024 PARTITION OF parted.events"
                 "  FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');"
                 "CREATE TABLE parted.notes (id integer PRIMARY KEY, event_id integer, event_at date,"
                 "  FOREIGN KEY (event_id, event_at) REFERENCES parted.events);",
                 &error),
             qPrintable(error));
    const unsigned events = oidOf("parted.events");
    ObjectPage page(m_session.get(), QString(), ObjectKind::PartitionedTable, events, QString());
    page.resize(900, 700);
    WAIT_VERIFY(showsDetail(page));
    QCOMPARE(page.title(), QStringLiteral("parted.events"));
    showDiagramTab(page);
    ErdView *view = page.erdView();
    // Waits for three table items and for building to end, because the scene fills in over time.
    // The partition events_2024 is not among the three items.
    WAIT_VERIFY(view->tableItems().size() == 3 && !view->isBuilding());
    QCOMPARE(page.graph().focus, events);
    QVERIFY(view->tableItems().value(events)->isFocus());
    QVERIFY(!view->tableItems().value(oidOf("parted.owners"))->isFocus());
    // The table in the middle: the one it refers to above, the one referring to it below.
    const QRectF own = view->focusBox();
    QVERIFY(!own.isNull());
    // Scene y grows downward: the referenced owners box ends above the focus box, and the
    // referring notes box starts below it.
    QVERIFY(view->tableItems().value(oidOf("parted.owners"))->sceneBox().bottom() < own.top());
    QVERIFY(view->tableItems().value(oidOf("parted.notes"))->sceneBox().top() > own.bottom());
    // The schema is dropped so the other tests' catalogs stay as the fixture made them.
    QVERIFY(PgTestServer::instance().exec(m_db, "DROP SCHEMA parted CASCADE"));
}

void TestObjectPage::functionPageAndPlainTextHeader()
{
    // ::regproc resolves the function's name to its oid, much as ::regclass does for tables.
    const unsigned function = PgTestServer::instance().column(m_db, "SELECT 'app.answer'::regproc::oid").value(0).toUInt();
    ObjectPage page(m_session.get(), QString(), ObjectKind::Function, function, QStringLiteral("answer"));
    WAIT_VERIFY(showsDetail(page));
    QCOMPARE(tabTexts(page), QStringLiteral("Overview|Definition"));
    // A function page has no diagram, so erdView() returns null.
    QVERIFY(!page.erdView());

    ObjectPage bold(m_session.get(), QString(), ObjectKind::Table, oidOf("app.\"<b>bold</b>\""), QString());
    WAIT_VERIFY(showsDetail(bold));
    // Both labels use plain text, so the markup in the table's name is shown literally and not
    // rendered as bold.
    QCOMPARE(label(bold, "headerLabel")->textFormat(), Qt::PlainText);
    QCOMPARE(label(bold, "headerLabel")->text(), QStringLiteral("app.<b>bold</b>  ·  table"));
    QCOMPARE(label(bold, "messageLabel")->textFormat(), Qt::PlainText);
}

void TestObjectPage::notConnectedAndNothingToShow()
{
    // With a null session, the page shows only the message and its colour is invalid.
    ObjectPage none(nullptr, QString(), ObjectKind::Table, 1, QStringLiteral("t"));
    QCOMPARE(label(none, "messageLabel")->text(), QStringLiteral("Not connected."));
    QVERIFY(none.color().isValid() == false);
    // A Column page is not loaded at all. Its message is not red: the style sheet stays empty,
    // unlike the dropped object's message.
    ObjectPage column(m_session.get(), QString(), ObjectKind::Column, 1, QStringLiteral("c"));
    QCOMPARE(label(column, "messageLabel")->text(), QStringLiteral("Nothing is shown for this kind of object."));
    QVERIFY(label(column, "messageLabel")->styleSheet().isEmpty());
}

void TestObjectPage::reconnectIgnoresTheOldBatch()
{
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.plain"), QString());
    WAIT_VERIFY(showsDetail(page));
    // The refresh leaves a batch in flight when reconnect() starts. After the session is Connected
    // again, the page must show fresh detail and not an error from that old batch.
    page.refresh(); // a batch in flight
    QSignalSpy states(m_session.get(), &Session::stateChanged);
    m_session->reconnect();
    QCOMPARE(label(page, "messageLabel")->text(), QStringLiteral("Reconnecting…"));
    QVERIFY(label(page, "messageLabel")->styleSheet().isEmpty());
    // While the session reconnects, the tabs are hidden and only the neutral message is shown.
    QVERIFY(tabs(page)->isHidden());
    WAIT_STATE(*m_session, Session::Connected);
    WAIT_VERIFY(showsDetail(page));
    QVERIFY(label(page, "messageLabel")->isHidden());
    QCOMPARE(page.title(), QStringLiteral("app.plain"));
}

void TestObjectPage::lateFailureAfterDisconnect()
{
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.plain"), QString());
    WAIT_VERIFY(showsDetail(page));
    page.refresh(); // answers of this batch fail with "Disconnected"
    // Closing the session while the refresh batch waits makes its answers fail. drainPosted then
    // delivers those answers.
    m_session->close();
    tellmora::test::drainPosted();
    // The late failures must not replace the plain "Not connected." with a red error.
    QCOMPARE(label(page, "messageLabel")->text(), QStringLiteral("Not connected."));
    QVERIFY(label(page, "messageLabel")->styleSheet().isEmpty());
}

void TestObjectPage::droppedObjectKeepsTitle()
{
    QVERIFY(PgTestServer::instance().exec(m_db, "CREATE TABLE app.gone (x integer)"));
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.gone"), QString());
    WAIT_VERIFY(showsDetail(page));
    // The table is dropped after it was shown, so the refresh finds nothing.
    QVERIFY(PgTestServer::instance().exec(m_db, "DROP TABLE app.gone"));
    page.refresh();
    WAIT_COMPARE(label(page, "messageLabel")->text(), QStringLiteral("app.gone is not there any more."));
    QCOMPARE(label(page, "messageLabel")->styleSheet(), QStringLiteral("color: #c62828;"));
    // The title and the red message both use the name learned before the drop.
    QCOMPARE(page.title(), QStringLiteral("app.gone"));
    QVERIFY(tabs(page)->isHidden());

    // Never found: the red message names it "Loading…".
    ObjectPage lost(m_session.get(), QString(), ObjectKind::Table, 4000000000u, QString());
    WAIT_COMPARE(label(lost, "messageLabel")->text(), QStringLiteral("Loading… is not there any more."));
}

void TestObjectPage::failedDiagramQueryIsShown()
{
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.child"), QString());
    WAIT_VERIFY(showsDetail(page));
    // A search path that hides the catalog's pg_constraint breaks the diagram queries.
    bool set = false;
    // Runs on the session's runner for the default database, which the page's queries also use.
    // With trap searched first, the diagram queries' pg_constraint resolves to the fixture's empty
    // table, and they fail.
    m_session->runner(QString())->run("SET search_path = trap, pg_catalog", &page,
                                      [&](const pg::QueryOutcome &o) { set = o.error.isEmpty(); });
    WAIT_VERIFY(set);
    showDiagramTab(page);
    auto *message = page.findChild<QLabel *>(QStringLiteral("diagramMessage"));
    WAIT_VERIFY(!message->isHidden());
    QVERIFY(message->text().startsWith(QStringLiteral("Could not load the diagram: ")));
    // A failed diagram query leaves the view's graph empty and shows the error text in
    // diagramMessage.
    QVERIFY(page.erdView()->graph().nodes.empty());
}

void TestObjectPage::exportAndCopy()
{
    QCOMPARE(ObjectPage::proposedFileName(QStringLiteral("a/b:c"), ErdView::fileFilters()[1]), QStringLiteral("a_b_c.png"));
    QCOMPARE(ObjectPage::proposedFileName(QStringLiteral("x\\*?\"<>|y"), ErdView::fileFilters()[3]),
             QStringLiteral("x_______y.dot"));

    QTemporaryDir dir;
    // The stored last directory is where the proposed name is placed.
    QSettings().setValue(QStringLiteral("files/lastDirectory"), dir.path());
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.child"), QString());
    WAIT_VERIFY(showsDetail(page));
    QString proposed;
    // The asker stands in for the file dialog. It records the proposed path and returns a name
    // without a suffix, which the page completes to chosen.dot.
    page.setSaveFileAsker([&](QWidget *, const QString &, const QString &path, const QString &) {
        proposed = path;
        return dir.filePath(QStringLiteral("chosen"));
    });
    // Nothing to export before the diagram is there; the menu's actions are disabled.
    page.exportDiagram(ErdView::fileFilters()[3]);
    QVERIFY(proposed.isEmpty());
    auto *menu = page.findChild<QMenu *>(QStringLiteral("diagramExportMenu"));
    // aboutToShow is where the menu sets which actions are enabled, so it is emitted before the
    // actions are checked.
    emit menu->aboutToShow();
    for (QAction *action : menu->actions())
        QVERIFY(action->isSeparator() || !action->isEnabled());

    showDiagramTab(page);
    WAIT_COMPARE(page.erdView()->graph().nodes.size(), size_t(2));
    emit menu->aboutToShow();
    QVERIFY(page.findChild<QAction *>(QStringLiteral("copyMermaid"))->isEnabled());
    page.exportDiagram(ErdView::fileFilters()[3]);
    // The proposal joins the last directory with the page title and the filter's suffix.
    QCOMPARE(proposed, QDir(dir.path()).filePath(QStringLiteral("app.child.dot")));
    QFile written(dir.filePath(QStringLiteral("chosen.dot")));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(written.readAll()), catalog::erdToDot(page.erdView()->graph()));

    page.findChild<QAction *>(QStringLiteral("copyMermaid"))->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), catalog::erdToMermaid(page.erdView()->graph()));
    page.findChild<QAction *>(QStringLiteral("copyGraphviz"))->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), catalog::erdToDot(page.erdView()->graph()));
}

// A dotted name whose suffix is no format gets the filter's; a format's suffix is
// kept. The file dialog asks about the name typed; a name the page completes gets
// the same question before anything is written.
void TestObjectPage::exportCompletesNamesAndAsksBeforeReplacing()
{
    QTemporaryDir dir;
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.child"), QString());
    WAIT_VERIFY(showsDetail(page));
    showDiagramTab(page);
    WAIT_COMPARE(page.erdView()->graph().nodes.size(), size_t(2));
    QString chosen;
    page.setSaveFileAsker([&](QWidget *, const QString &, const QString &, const QString &) { return chosen; });
    const QByteArray old("old bytes");
    // Each case gives: the name the dialog returns, the filter index, the file expected to be
    // written, its format, whether an old file is planted there first, the answer to a question,
    // whether a question is expected and whether the old bytes get replaced. "shop.customers" gets
    // .png, because "customers" is no format. "graph.gv" and "upper.SVG" keep their suffix, and
    // the format follows that suffix rather than the filter.
    const struct {
        const char *chosen;
        int filter;
        const char *target;
        const char *format;
        bool exists;
        QMessageBox::StandardButton answer; // when asked
        bool asked;
        bool written;
    } cases[] = {
        {"shop.customers", 1, "shop.customers.png", "png", false, QMessageBox::No, false, true},
        {"shop.customers", 3, "shop.customers.dot", "dot", false, QMessageBox::No, false, true},
        {"notes.txt", 4, "notes.txt.mmd", "mmd", false, QMessageBox::No, false, true},
        {"graph.gv", 3, "graph.gv", "dot", false, QMessageBox::No, false, true},
        {"upper.SVG", 1, "upper.SVG", "svg", false, QMessageBox::No, false, true},
        {"shop.customers", 1, "shop.customers.png", "png", true, QMessageBox::No, true, false},
        {"shop.customers", 1, "shop.customers.png", "png", true, QMessageBox::Yes, true, true},
        {"plain", 3, "plain.dot", "dot", true, QMessageBox::No, true, false},
        {"notes.txt", 4, "notes.txt.mmd", "mmd", true, QMessageBox::Yes, true, true},
        // The dialog itself asked about a name it returned whole.
        {"whole.svg", 0, "whole.svg", "svg", true, QMessageBox::No, false, true},
    };
    for (const auto &c : cases) {
        const QString target = dir.filePath(QLatin1String(c.target));
        // Every case starts without the target file, and a planted file holds known bytes, so
        // "written" can be judged by whether those bytes changed.
        QFile::remove(target);
        if (c.exists) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(old);
        }
        chosen = dir.filePath(QLatin1String(c.chosen));
        // The robot answers message boxes with the queued answers and records each question it was
        // asked.
        test::DialogRobot robot;
        robot.questionAnswers = {c.answer};
        page.exportDiagram(ErdView::fileFilters()[c.filter]);
        // A refused write would show its warning as one more box.
        QCOMPARE(robot.questions.size(), c.asked ? 1 : 0);
        if (c.asked) {
            QCOMPARE(robot.questions[0].title, QStringLiteral("Export Diagram"));
            QCOMPARE(robot.questions[0].text,
                     QLatin1String(c.target) + QStringLiteral(" already exists.\nDo you want to replace it?"));
            QVERIFY(robot.questions[0].plainText);
        }
        QFile file(target);
        QVERIFY2(file.open(QIODevice::ReadOnly), c.target);
        const QByteArray bytes = file.readAll();
        QVERIFY2((bytes != old) == c.written, c.target);
        // If the name as chosen exists, it must be the target itself: the page never writes the
        // uncompleted name next to the completed one.
        QVERIFY(!QFileInfo::exists(chosen) || chosen == target);
        if (!c.written)
            continue;
        const QByteArray format(c.format);
        if (format == "png")
            QVERIFY(QImage::fromData(bytes, "PNG").width() > 0);
        else if (format == "svg")
            QVERIFY(bytes.contains("<svg"));
        else if (format == "dot")
            QCOMPARE(QString::fromUtf8(bytes), catalog::erdToDot(page.erdView()->graph()));
        else
            QCOMPARE(QString::fromUtf8(bytes), catalog::erdToMermaid(page.erdView()->graph()));
    }

    // A dangling link in the completed name's place is asked about too, and left as it was.
    const QString link = dir.filePath(QStringLiteral("linked.svg"));
    const QString pointee = dir.filePath(QStringLiteral("elsewhere"));
    // A dangling link: QFileInfo::exists is false for it, yet the page still asks. Afterwards the
    // link still points at the missing file, and that file was not created.
    QVERIFY(QFile::link(pointee, link));
    chosen = dir.filePath(QStringLiteral("linked"));
    test::DialogRobot robot;
    page.exportDiagram(ErdView::fileFilters()[0]);
    QCOMPARE(robot.questions.size(), 1);
    QCOMPARE(QFileInfo(link).symLinkTarget(), pointee);
    QVERIFY(!QFileInfo::exists(pointee));
}

// An export asked for before the scene is whole writes the whole diagram.
void TestObjectPage::exportWhileTheSceneIsBuilt()
{
    QTemporaryDir dir;
    ObjectPage page(m_session.get(), QString(), ObjectKind::Table, oidOf("app.child"), QString());
    page.resize(800, 600);
    QVERIFY(test::waitUntil([&] { return showsDetail(page); }));
    showDiagramTab(page);
    ErdView *view = page.erdView();
    QVERIFY(test::waitUntil([&] { return !view->graph().nodes.empty() && !view->isBuilding(); }));

    // Forty synthetic tables. Each table above 1 gets an edge to (oid*7)%(oid-1)+1, which always
    // lies between 1 and oid-1. For example, oid 5 gives 35%4+1 = 4, and oid 2 gives 14%1+1 = 1,
    // so no edge points back at its own table.
    catalog::ErdGraph graph;
    for (quint32 oid = 1; oid <= 40; ++oid) {
        catalog::ErdNode table;
        table.oid = oid;
        table.schema = QStringLiteral("app");
        table.name = QStringLiteral("w%1").arg(oid);
        table.columns = {{QStringLiteral("id"), QStringLiteral("integer"), true, false, true},
                         {QStringLiteral("up"), QStringLiteral("integer"), false, true, false}};
        graph.nodes.push_back(table);
        if (oid > 1)
            graph.edges.push_back({QStringLiteral("k%1").arg(oid), oid, (oid * 7) % (oid - 1) + 1,
                                   {QStringLiteral("up")}, {QStringLiteral("id")}, false});
    }
    QString chosen;
    page.setSaveFileAsker([&](QWidget *, const QString &, const QString &, const QString &) { return chosen; });
    auto *menu = page.findChild<QMenu *>(QStringLiteral("diagramExportMenu"));
    // Triggers the menu action whose text starts with "Save as " and the upper-case suffix, such
    // as "Save as SVG". It requires that action to be enabled even while the scene is building,
    // and the file to exist afterwards.
    const auto save = [&](const QString &name) {
        chosen = dir.filePath(name);
        emit menu->aboutToShow();
        for (QAction *action : menu->actions()) {
            if (action->text().startsWith(QStringLiteral("Save as ") + QFileInfo(name).suffix().toUpper())) {
                QVERIFY(action->isEnabled());
                action->trigger();
            }
        }
        QVERIFY(QFileInfo::exists(chosen));
    };

    QSignalSpy built(view, &ErdView::sceneBuilt);
    // With one-nanosecond slices, the build spans many event-loop turns, so the scene is still
    // building when the exports below are asked for.
    view->setSliceNanoseconds(1); // an item or so per slice
    view->setPlacedGraph(graph, catalog::layoutFor(graph, view->metrics()));
    QVERIFY(view->isBuilding());
    page.findChild<QAction *>(QStringLiteral("copyMermaid"))->trigger();
    // The Mermaid copy is taken from the new graph even while its scene is still being built.
    QCOMPARE(QGuiApplication::clipboard()->text(), catalog::erdToMermaid(graph));
    save(QStringLiteral("during.svg"));
    QFile svg(chosen);
    QVERIFY(svg.open(QIODevice::ReadOnly));
    const QString svgText = QString::fromUtf8(svg.readAll());
    // Every table name appears as a text element in the SVG, so the export covers all forty
    // tables. Building has ended by then, with exactly one sceneBuilt.
    for (const catalog::ErdNode &table : graph.nodes)
        QVERIFY2(svgText.contains(QLatin1Char('>') + table.name + QStringLiteral("</text>")), qPrintable(table.name));
    QVERIFY(!view->isBuilding());
    QCOMPARE(built.count(), 1);

    // A picture saved mid-build is the one saved once the scene is whole.
    view->setPlacedGraph(graph, catalog::layoutFor(graph, view->metrics()));
    QVERIFY(view->isBuilding());
    save(QStringLiteral("during.png"));
    QVERIFY(test::waitForCount(built, 2));
    save(QStringLiteral("after.png"));
    QCOMPARE(QImage(dir.filePath(QStringLiteral("during.png"))), QImage(dir.filePath(QStringLiteral("after.png"))));
}

void TestObjectPage::refreshShortcutStaysInThePage()
{
    // The page shares a window with a line edit, so key presses can be sent to widgets inside and
    // outside the page.
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    auto *page = new ObjectPage(m_session.get(), QString(), ObjectKind::Table, oidOf("app.plain"), QString());
    auto *elsewhere = new QLineEdit;
    layout->addWidget(page);
    layout->addWidget(elsewhere);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(tellmora::test::waitForActive(&window));
    WAIT_VERIFY(showsDetail(*page));
    QCOMPARE(tabTexts(*page).section('|', 1, 1), QStringLiteral("Columns (3)"));
    QVERIFY(PgTestServer::instance().exec(m_db, "ALTER TABLE app.plain ADD COLUMN d integer"));

    // Outside the page the keys do not reach it.
    elsewhere->setFocus();
    WAIT_VERIFY(elsewhere->hasFocus());
    QTest::keyClick(elsewhere, Qt::Key_R, Qt::ControlModifier);
    bool marked = false;
    // A marker job on the same runner, with the test object as its context.
    m_session->runner(QString())->run("SELECT 1", this, [&](const pg::QueryOutcome &) { marked = true; });
    WAIT_VERIFY(marked); // anything a refresh had queued before this has answered
    // The title is still "Columns (3)", so Ctrl+R typed in the line edit did not refresh the page.
    QCOMPARE(tabTexts(*page).section('|', 1, 1), QStringLiteral("Columns (3)"));

    // Inside it they refresh the page.
    tabs(*page)->setFocus();
    WAIT_VERIFY(tabs(*page)->hasFocus());
    QTest::keyClick(tabs(*page), Qt::Key_R, Qt::ControlModifier);
    WAIT_COMPARE(tabTexts(*page).section('|', 1, 1), QStringLiteral("Columns (4)"));
    // Drops the added column again so the fixture stays as other tests expect it.
    QVERIFY(PgTestServer::instance().exec(m_db, "ALTER TABLE app.plain DROP COLUMN d"));
}

// A page closed while its query waits on a lock stops that query: the session's
// connection answers the next job at once, though the lock is still held.
void TestObjectPage::closedPageFreesTheSession()
{
    using test::waitUntil;
    // A second connection opens a transaction and holds an ACCESS EXCLUSIVE lock on app.plain, so
    // the page's queries on that table block. PQTRANS_INTRANS confirms the transaction is still
    // open.
    pg::Connection holder;
    holder.open(PgTestServer::instance().conninfo(m_db));
    QVERIFY(waitUntil([&] { return holder.state() != pg::Connection::Connecting; }));
    QCOMPARE(holder.state(), pg::Connection::Ready);
    QVERIFY(holder.execute("BEGIN; LOCK TABLE app.plain IN ACCESS EXCLUSIVE MODE"));
    QVERIFY(waitUntil([&] { return holder.state() != pg::Connection::Busy; }));
    QCOMPARE(holder.transactionStatus(), int(PQTRANS_INTRANS));

    pg::QueryRunner *runner = m_session->runner(QString());
    QVERIFY(runner && runner->connection);
    // Counts the server backends of the session's own connection that are waiting on a lock. "1"
    // means the page's query is blocked, and "0" means nothing from it still waits.
    const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
        + QByteArray::number(runner->connection->backendPid());
    auto *page = new ObjectPage(m_session.get(), QString(), ObjectKind::Table, oidOf("app.plain"), QString());
    // The server's view of its backend is announced by no event here: look again now and then.
    QVERIFY(waitUntil([&] { return PgTestServer::instance().column(m_db, waiting) == QStringList{"1"}; },
                      test::SafetyNetMs, 100));
    QVERIFY(!showsDetail(*page));
    // Deleting the page while its query is blocked must stop that query on the server.
    delete page;

    QObject context;
    std::optional<pg::QueryOutcome> answer;
    runner->run("SELECT 1", &context, [&](const pg::QueryOutcome &outcome) { answer = outcome; });
    QVERIFY(waitUntil([&] { return answer.has_value(); }));
    QVERIFY2(answer->error.isEmpty(), qPrintable(answer->error));
    // The new job is answered with 1 while the lock is still held, so the blocked query is no
    // longer in the way.
    QCOMPARE(answer->results.back().value(0, 0), QByteArray("1"));
    // The lock was never given up: the page's query was stopped, not answered.
    QCOMPARE(holder.transactionStatus(), int(PQTRANS_INTRANS));
    QCOMPARE(PgTestServer::instance().column(m_db, waiting), QStringList{"0"});
    holder.close();
}

QTEST_MAIN(TestObjectPage)
#include "tst_objectpage.moc"
