/*
 * Runs against a live PostgreSQL server to check how quitting the main window ends everything a
 * connection profile opened, while another top-level window keeps the application running. It
 * saves a profile whose password comes from a temporary pgpass file and connects it through the
 * connection browser. On that session it opens a result page, an editor page whose table row is
 * edited, saved and exported, and an object page whose diagram is exported. Along the way it
 * counts the profile's backends in pg_stat_activity by application name. The quit is first
 * cancelled, then answered with Commit, after which sessions, pages and backends are gone and the
 * open transaction's change is in the table.
 */
#include "AppTestEnv.h"
#include "PgTestServer.h"
#include "Wait.h"
#include "app/HelpWindow.h"
#include "app/MainWindow.h"
#include "app/PageTabWidget.h"
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#include "objects/ErdView.h"
#include "objects/ObjectPage.h"
#include "editor/SqlEditor.h"
#include "pg/Connection.h"
#include "results/EditorPage.h"
#include "results/ResultPanel.h"
#include "results/SaveChangesDialog.h"
#include "results/ResultModel.h"
#include "results/ResultPage.h"
#include "results/ResultView.h"
#include "session/Session.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTabWidget>
#include <QXmlStreamReader>
#include <QStandardPaths>

using namespace tellmora;
using tellmora::test::PgTestServer;

namespace {

QString messagesOf(const EditorPage &page)
{
    // flushLog runs first so pending log lines reach the messages widget before its text is read.
    page.resultPanel()->flushLog();
    return page.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->toPlainText();
}

bool waitIdle(EditorPage &page)
{
    // Returns whether, within waitUntil's limit, the page stopped running and its connection
    // became Ready.
    return tellmora::test::waitUntil(
        [&] { return !page.isRunning() && page.connection()->state() == pg::Connection::Ready; });
}

// Runs the whole script as typed into the editor.
bool runScript(EditorPage &page, const QString &script)
{
    page.editor()->setText(script);
    page.editor()->setModified(false); // the close question is about the transaction, not the script
    // Selecting all the text makes run take the whole script, as the comment above says.
    page.editor()->selectAll();
    page.run();
    return waitIdle(page);
}

} // namespace

class TestMainWindowLive : public QObject
{
    Q_OBJECT

private slots:
    void quitEndsSessionsWhileAnotherWindowStaysOpen();
};

void TestMainWindowLive::quitEndsSessionsWhileAnotherWindowStaysOpen()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &pg = PgTestServer::instance();
    // The profile asks for no password; libpq reads it from a private pgpass file.
    QTemporaryDir dir;
    const QString passFile = dir.path() + QStringLiteral("/pgpass");
    {
        QFile file(passFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Owner-only permissions: libpq ignores a password file that group or others can read.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // One line in host:port:database:user:password form, with * matching any database.
        file.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(pg.port).arg(pg.user, pg.password).toUtf8());
    }
    qputenv("PGPASSFILE", QFile::encodeName(passFile));

    config::ConnectionProfile profile;
    profile.name = QStringLiteral("live");
    profile.host = pg.host;
    profile.port = pg.port;
    profile.database = QStringLiteral("postgres");
    profile.user = pg.user;
    // With PasswordMode None the program asks for nothing, so the login rests on the pgpass file.
    profile.passwordMode = config::PasswordMode::None;
    // The application name is what the backends query counts.
    profile.applicationName = QStringLiteral("tellmora-quit-test");
    {
        QSettings settings;
        config::ProfileStore(settings).save(profile);
    }
    const QByteArray backends =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tellmora-quit-test'";

    QVERIFY(pg.exec(QStringLiteral("postgres"),
                    "DROP TABLE IF EXISTS frame_child, frame_parent;"
                    "CREATE TABLE frame_parent (id int PRIMARY KEY);"
                    "CREATE TABLE frame_child (id int PRIMARY KEY, parent int REFERENCES frame_parent);"));
    // frame_child's oid, used below to open its object page; zero would mean the lookup failed.
    const unsigned childOid = pg.column(QStringLiteral("postgres"), "SELECT 'frame_child'::regclass::oid").value(0).toUInt();
    QVERIFY(childOid != 0);
    // The manual window stays open after Quit; a plain window stands in when no manual was built.
    const QString manual = QStringLiteral(TELLMORA_BUILT_MANUAL);
    // When a manual was built, it is copied into the application data location as tellmora.qch.
    if (QFileInfo::exists(manual)) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(data);
        QVERIFY(QFile::copy(manual, data + QStringLiteral("/tellmora.qch")));
    }
    // Declared before window, so it outlives it; it is shown only if no manual window opens.
    QWidget other;

    MainWindow window;
    window.show();
    QVERIFY(tellmora::test::waitForExposed(&window));
    window.connections()->connectProfile(profile.id);
    WAIT_VERIFY(!window.connections()->connectedSessions().empty());
    QPointer<Session> session = window.connections()->connectedSessions().front();
    // One backend after connecting: the session's own.
    WAIT_EXTERNAL_COMPARE(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("1")});

    // A monitoring request of the session opens a result page; the same SQL without session is another page.
    window.showResult(session, QStringLiteral("Now"), "SELECT 42 AS answer");
    window.showResult(nullptr, QStringLiteral("Now"), "SELECT 42 AS answer");
    window.showResult(session, QStringLiteral("Again"), "SELECT 42 AS answer");
    QList<ResultPage *> resultPages;
    for (WorkspacePage *page : window.pages()) {
        if (auto *result = qobject_cast<ResultPage *>(page))
            resultPages.append(result);
    }
    QCOMPARE(resultPages.size(), 2);
    ResultModel *rows = resultPages.first()->view()->model();
    WAIT_COMPARE(rows->rowCount(), 1);
    QCOMPARE(rows->data(rows->index(0, 0)).toString(), QStringLiteral("42"));
    // Its own connection counts as a second backend of the profile.
    WAIT_EXTERNAL_COMPARE(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("2")});

    // An editor on the session: query a keyed table, edit a cell, save, export every row.
    QVERIFY(pg.exec(QStringLiteral("postgres"),
                    "DROP TABLE IF EXISTS frame_items;"
                    "CREATE TABLE frame_items (id int PRIMARY KEY, name text);"
                    "INSERT INTO frame_items VALUES (1, 'one'), (2, 'two, too');"));
    // The program logs in as the test role, which must own what it edits.
    QVERIFY(pg.exec(QStringLiteral("postgres"),
                    QStringLiteral("ALTER TABLE frame_items OWNER TO \"%1\"").arg(pg.user).toUtf8()));
    QPointer<EditorPage> editor = window.newEditor(session, QString());
    QVERIFY(editor);
    QCOMPARE(window.mainTabWidget()->currentPage(), static_cast<WorkspacePage *>(editor.data()));
    QCOMPARE(editor->session(), session.data());
    WAIT_STATE(*editor->connection(), pg::Connection::Ready);
    QStringList boxTexts;
    QString answer; // the button a person would click in the next question
    // Answers each question box with the button whose text, with & removed, equals answer. answer
    // is cleared as it is read, so one set answer serves one box, and a box asked while it is
    // empty gets nullptr, which the first close below takes as cancel.
    editor->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        boxTexts << box.text();
        const QString wanted = std::exchange(answer, QString());
        for (QAbstractButton *button : box.buttons()) {
            if (button->text().remove(QLatin1Char('&')) == wanted)
                return button;
        }
        return nullptr;
    };
    ResultModel *edited = editor->resultPanel()->resultView()->model();
    const QString query = QStringLiteral("SELECT id, name FROM frame_items ORDER BY id");
    QVERIFY(runScript(*editor, query));
    WAIT_VERIFY2(edited->rowCount() == 2, qPrintable(messagesOf(*editor)));
    QCOMPARE(edited->data(edited->index(1, 1)).toString(), QStringLiteral("two, too"));
    // Non-empty key columns make the result editable, and the cell's flags show it.
    WAIT_VERIFY(!edited->editTarget().keyColumns.empty());
    QVERIFY(edited->flags(edited->index(0, 1)) & Qt::ItemIsEditable);
    QVERIFY(edited->setData(edited->index(0, 1), QStringLiteral("uno \"quoted\"")));
    QVERIFY(edited->hasChanges());
    QString statements;
    // The save dialog is accepted without being shown, and its statement text is kept for the
    // check below.
    editor->prompts.dialog = [&](QDialog &dialog) {
        statements = static_cast<SaveChangesDialog &>(dialog).statementText();
        return int(QDialog::Accepted);
    };
    editor->saveChanges(true);
    QVERIFY(waitIdle(*editor));
    QVERIFY2(statements.startsWith(QStringLiteral("UPDATE ")), qPrintable(statements));
    QVERIFY2(messagesOf(*editor).contains(QStringLiteral("Saved 1 change(s).")), qPrintable(messagesOf(*editor)));
    QCOMPARE(pg.column(QStringLiteral("postgres"), "SELECT name FROM frame_items ORDER BY id"),
             (QStringList{QStringLiteral("uno \"quoted\""), QStringLiteral("two, too")}));
    WAIT_VERIFY(!edited->hasChanges());
    // Status 0, libpq's idle value, shows the save left no transaction open; 2 below is
    // in-transaction.
    QCOMPARE(editor->connection()->transactionStatus(), 0);

    const QString csvPath = dir.path() + QStringLiteral("/items.csv");
    editor->exportAll(catalog::ExportOptions(), csvPath);
    QVERIFY(waitIdle(*editor));
    QVERIFY2(messagesOf(*editor).contains(QStringLiteral("Exported 2 rows to ") + csvPath), qPrintable(messagesOf(*editor)));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // CSV quoting: inner quotes are doubled inside a quoted field, and the field with a comma is
    // quoted.
    QCOMPARE(csv.readAll(), QByteArray("id,name\n1,\"uno \"\"quoted\"\"\"\n2,\"two, too\"\n"));
    csv.close();

    // A transaction left open for the quit below: only the Commit answer there keeps its change.
    QVERIFY(runScript(*editor, QStringLiteral("BEGIN; UPDATE frame_items SET name = 'at quit' WHERE id = 2;")));
    // The UPDATE stays uncommitted in the editor's open transaction.
    QCOMPARE(editor->connection()->transactionStatus(), 2);
    // The editor's own connection is a third backend of the profile.
    WAIT_EXTERNAL_COMPARE(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("3")});

    // The table's object page: details, then its diagram, exported as SVG.
    window.showObject(session, QStringLiteral("postgres"), catalog::ObjectKind::Table, childOid, QStringLiteral("frame_child"));
    auto *objectPage = qobject_cast<ObjectPage *>(window.mainTabWidget()->currentPage());
    QVERIFY(objectPage);
    WAIT_VERIFY(!objectPage->detail().title.isEmpty());
    auto *tabs = objectPage->findChild<QTabWidget *>();
    QVERIFY(tabs);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i).startsWith(QStringLiteral("Diagram")))
            tabs->setCurrentIndex(i);
    }
    // Two nodes: frame_child and frame_parent, which it references.
    WAIT_COMPARE(objectPage->graph().nodes.size(), std::size_t(2));
    const QString svg = dir.path() + QStringLiteral("/frame.svg");
    // The file question is answered with the svg path and no dialog.
    objectPage->setSaveFileAsker([&](QWidget *, const QString &, const QString &, const QString &) { return svg; });
    QString svgFilter;
    for (const QString &filter : ErdView::fileFilters()) {
        if (filter.contains(QStringLiteral("*.svg")))
            svgFilter = filter;
    }
    // The exported SVG must parse as XML and name frame_child in its text.
    objectPage->exportDiagram(svgFilter);
    QFile svgFile(svg);
    QVERIFY(svgFile.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svgFile);
    bool mentionsChild = false;
    while (!xml.atEnd()) {
        xml.readNext();
        mentionsChild |= xml.isCharacters() && xml.text().contains(QStringLiteral("frame_child"));
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QVERIFY(mentionsChild);
    QCOMPARE(window.helpKeyword(), QStringLiteral("diagrams"));
    // The Manual command should open at the result page's keyword below.
    window.showPage(resultPages.first());
    window.showHelp();
    // null when no manual window opened.
    QPointer<QWidget> manualWindow = HelpWindow::current();
    // The result page is current: the manual opens at its keyword.
    if (manualWindow)
        QVERIFY(HelpWindow::current()->browser()->source().path().endsWith(QStringLiteral("/results.html")));
    if (!manualWindow) {
        QVERIFY(!QFileInfo::exists(manual));
        other.show();
        manualWindow = &other;
    }
    // Cancel keeps the window, the page and its transaction.
    QVERIFY(!window.close());
    QCOMPARE(boxTexts.size(), 1);
    QVERIFY2(boxTexts.first().contains(QStringLiteral("has a transaction open")), qPrintable(boxTexts.first()));
    QVERIFY(editor && window.isVisible());
    QCOMPARE(editor->connection()->transactionStatus(), 2);
    // Commit answers the second question; the emptied answer shows the box was asked.
    answer = QStringLiteral("Commit");
    QVERIFY(window.close());
    QCOMPARE(boxTexts.size(), 2);
    QVERIFY(answer.isEmpty());
    // After the quit the other window is still shown, and the session, the connection panel, every
    // backend and the editor page are gone.
    QVERIFY(manualWindow && manualWindow->isVisible());
    WAIT_VERIFY(session.isNull());
    QVERIFY(!window.connections());
    WAIT_EXTERNAL_COMPARE(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("0")});
    WAIT_VERIFY(editor.isNull());
    // Commit kept the transaction's change: row 2 now reads at quit.
    QCOMPARE(pg.column(QStringLiteral("postgres"), "SELECT name FROM frame_items ORDER BY id"),
             (QStringList{QStringLiteral("uno \"quoted\""), QStringLiteral("at quit")}));
    QVERIFY(manualWindow && manualWindow->isVisible());
    // other is closed by its own destructor when the test returns.
    if (manualWindow != &other)
        manualWindow->close();
}

// Supplies the test program's main for this class; the moc include is needed for the Q_OBJECT
// class declared in this .cpp.
TELLMORA_APP_TEST_MAIN(TestMainWindowLive)
#include "tst_mainwindow_live.moc"
