// Rows an editor page shows hold only in the connection and the transaction
// they were read in: switching the connection, rolling the transaction back,
// losing it with the connection or reconnecting ends them, so that no save,
// Run Again or "All rows" reaches rows the user never saw. Rows of a
// temporary table end with its backend; rows a later statement of their text
// may have changed stay read-only; a save runs as the role the rows were
// read as, or not at all.
#include "EditorPageFixture.h"

#include "config/ProfileStore.h"
#include "results/ResultModel.h"
#include "results/ResultView.h"
#include "pg/Connection.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QScopeGuard>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::readEditable;
using test::runScript;
using test::shownMessage;
using test::viewOf;
using test::waitIdle;
using test::waitReady;
using test::waitTargetDecided;

namespace {

// The setup each test appends its INSERT to; the primary key on id is what lets a read of the
// table be editable and a saved change find its row again.
const QByteArray itemsTable = "CREATE TABLE items (id int PRIMARY KEY, name text);";
// Ordered by id so that row 0 of the grid is always id 1 and row 1 is id 2, which the positional
// comparisons of shownNames rely on.
const QString selectItems = QStringLiteral("SELECT * FROM items ORDER BY id");

// Answers the page's questions with the buttons given in turn, Cancel once they run out.
struct Answers
{
    // Consumed from the front, one button per question; once it is empty, every further question
    // is answered with Cancel, so an unexpected question keeps the page as it was instead of
    // dropping anything.
    QList<QMessageBox::StandardButton> answers;
    // Every question's text, in the order asked, including the ones answered by Cancel; tests
    // compare it with an empty list to prove no question was asked, or with its size to count
    // them.
    QStringList texts;

    // Given to the page through std::ref, so the page calls this very object and the test sees the
    // texts it records and the answers it still holds.
    QAbstractButton *operator()(QMessageBox &box)
    {
        texts << box.text();
        // QMessageBox::button gives null when the box has no button of that kind.
        return box.button(answers.isEmpty() ? QMessageBox::Cancel : answers.takeFirst());
    }
};

// The rows' names as the grid shows them.
QStringList shownNames(const EditorPage &page)
{
    // Column 1 is name in every query this is used with; a NULL cell reads as the text NULL so
    // that it still appears in the list.
    const ResultModel &model = *viewOf(page).model();
    QStringList names;
    for (int r = 0; r < model.rowCount(); ++r)
        names << QString::fromUtf8(model.value(r, 1).value_or("NULL"));
    return names;
}

// What a user can still do to rows that are gone: change a cell and save,
// Run Again, export every row. None of it may reach the server.
// Callers check QTest::currentTestFailed() after it.
void tryEverything(EditorPage &page, const QString &exportPath)
{
    // Acts on the grid's own model, the same one the page saves, refreshes and exports from.
    ResultModel &model = *viewOf(page).model();
    // Rows that have ended leave no row to edit, and read-only rows carry an error, so at most one
    // change, to row 0's name, is ever made here.
    if (model.rowCount() > 0 && model.editTarget().error.isEmpty())
        model.setValue(0, 1, QByteArray("EDITED"));
    // Each step waits for the page to go idle before the next, so a save still under way cannot
    // overlap the Run Again or the export that follow.
    page.saveChanges(false);
    QVERIFY(waitIdle(page));
    // Refreshing the view is the Run Again a user would click.
    viewOf(page).refresh();
    QVERIFY(waitIdle(page));
    // Default export options with a path the caller owns; callers check afterwards that no file
    // was written.
    page.exportAll(catalog::ExportOptions(), exportPath);
    QVERIFY(waitIdle(page));
}

} // namespace

// QtTest runs the private slots in declaration order, and each slot named with a _data suffix
// supplies the rows for the slot of the same name without it.
class TestEditorPageContext : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any other slot.
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void switchingTheConnectionEndsTheRows_data();
    void switchingTheConnectionEndsTheRows();
    void endedTransactionEndsItsRows_data();
    void endedTransactionEndsItsRows();
    void savedInTransactionThenRolledBack();
    void disconnectedThenConnectedAgain();
    void temporaryRowsEndWithTheirBackend_data();
    void temporaryRowsEndWithTheirBackend();
    void temporaryRowsNotLookedUpEndToo_data();
    void temporaryRowsNotLookedUpEndToo();
    void laterDoOrCallLeavesRowsReadOnly_data();
    void laterDoOrCallLeavesRowsReadOnly();
    void saveRunsAsTheRoleTheRowsWereReadAs_data();
    void saveRunsAsTheRoleTheRowsWereReadAs();
    void disconnectAsksAboutRowEdits_data();
    void disconnectAsksAboutRowEdits();
    void rollBackIsDoneWhenAnswered_data();
    void rollBackIsDoneWhenAnswered();
    void connectAfterFailureAsksAboutRowEdits();
};

// True goes through the connection box to a second profile's own session; false keeps the one
// session and only names another database on it through changeConnection.
void TestEditorPageContext::switchingTheConnectionEndsTheRows_data()
{
    QTest::addColumn<bool>("otherProfile");
    QTest::newRow("another profile, chosen in the box") << true;
    QTest::newRow("another database of the same profile") << false;
}

// Both databases hold an items table with the same ids but different names, so any name that turns
// up in the grid, the export or the server tells which database it came from.
void TestEditorPageContext::switchingTheConnectionEndsTheRows()
{
    QFETCH(bool, otherProfile);
    EditorPageFixture f(QStringLiteral("ctx_a"));
    const test::PgTestServer &pg = test::PgTestServer::instance();
    // The scope guard drops the second database even when a failed check returns from the test
    // early.
    const QString other = pg.createDatabase(QStringLiteral("ctx_b"));
    const auto dropOther = qScopeGuard([&] { pg.dropDatabase(other); });
    // Lets the test user create items in the new database's public schema.
    pg.exec(other, "GRANT ALL ON SCHEMA public TO " + pg.user.toUtf8());
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'staging one'), (2, 'staging two');"));
    QVERIFY(pg.exec(other, itemsTable + "INSERT INTO items VALUES (1, 'prod one'), (2, 'prod two');", nullptr, false));
    const QStringList prod{QStringLiteral("prod one"), QStringLiteral("prod two")};
    const QStringList staging{QStringLiteral("staging one"), QStringLiteral("staging two")};

    // A copy of the fixture's profile with a fresh id, its own name and the second database; the
    // name is what the box shows for it.
    config::ConnectionProfile second = f.profile;
    second.id = QUuid::createUuid();
    second.name = QStringLiteral("production");
    second.database = other;
    // The browser is rebuilt after the save, so the new one reads both profiles from the settings.
    if (otherProfile) {
        f.browser.reset();
        config::ProfileStore(*f.settings).save(second);
        f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    }
    // When the profile is the same, target stays the first session and only the database name
    // tells the two apart.
    Session *session = f.connect();
    Session *target = session;
    if (otherProfile) {
        f.browser->connectProfile(second.id);
        // Connecting the second profile is asynchronous; the test waits until both sessions are
        // listed and takes the one that is not the first as target.
        QVERIFY(test::waitUntil([&] { return f.browser->connectedSessions().size() == 2; }));
        for (Session *s : f.browser->connectedSessions())
            if (s != session)
                target = s;
    }
    auto page = f.page(session);
    auto *box = page->findChild<QComboBox *>();
    Answers answers;
    page->prompts.box = std::ref(answers);
    const QString nameA = QStringLiteral("test server");
    // For the same profile the box text is the profile's name, a slash and the database name, and
    // the message quotes it that way too.
    const QString nameB = otherProfile ? QStringLiteral("production") : QStringLiteral("test server/") + other;
    // Switches as the user does: a key press in the box, or the call other paths make.
    auto switchTo = [&](bool toB) {
        // changeConnection's result is returned as it is: true when the page switched.
        if (!otherProfile)
            return page->changeConnection(session, toB ? other : QString());
        const int wanted = box->findText(toB ? nameB : nameA);
        // The page is shown and the box focused so that the key press reaches the box as a user's
        // would.
        page->show();
        box->setFocus();
        // One Down or Up moves the box by one entry toward the wanted one; the result is true only
        // if the page now runs on the expected session, and false when a Cancel kept it where it
        // was.
        QTest::keyClick(box, wanted > box->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
        return page->session() == (toB ? target : session);
    };
    // A path that must never be created by any of the attempts below.
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    ResultModel *model = viewOf(*page).model();
    // Applies only after the rows have ended, since it also expects an empty grid: both databases
    // keep their original names, no file exists, and Messages has never said Saved.
    auto unchanged = [&] {
        QCOMPARE(pg.column(other, "SELECT name FROM items ORDER BY id"), prod);
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), staging);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(model->rowCount(), 0);
        QVERIFY2(!messagesOf(*page).contains(QStringLiteral("Saved")), qPrintable(messagesOf(*page)));
    };

    // A's rows, then B: the rows go, saying where they came from, and
    // nothing left to save, run again or export reaches B.
    QVERIFY(readEditable(*page, selectItems));
    // With no edits pending, the switch goes ahead without a question.
    QVERIFY(switchTo(true));
    QVERIFY(answers.texts.isEmpty());
    QVERIFY(waitReady(*page));
    // tryEverything's own checks return only from the helper, so the test stops here itself when
    // one of them failed.
    tryEverything(*page, path);
    unchanged();
    if (QTest::currentTestFailed())
        return;
    // The message names the connection the rows came from first, then the one now in use.
    QCOMPARE(shownMessage(*page),
             QStringLiteral("These rows were read on %1; this page now uses %2. Run the query to read rows there.")
                 .arg(nameA, nameB));

    // B's rows with a pending edit, then back to A: the switch asks first,
    // and Cancel keeps the connection, the box's choice, the rows and the edit.
    QVERIFY(readEditable(*page, selectItems));
    QCOMPARE(shownNames(*page), prod);
    model->setValue(0, 1, QByteArray("EDITED"));
    const QString shownBefore = box->currentText();
    QVERIFY(!switchTo(false));
    QCOMPARE(answers.texts, QStringList{QStringLiteral("Switching the connection discards the row changes not saved yet.")});
    // After the Cancel the page still runs on B's session, and the box has been put back to B's
    // entry although a key was pressed in it.
    QCOMPARE(page->session(), target);
    QCOMPARE(box->currentText(), shownBefore);
    QVERIFY(model->hasChanges());
    // The rows are still B's, with the pending edit on row 0: EDITED stands where prod one was.
    QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("EDITED"), QStringLiteral("prod two")}));
    QVERIFY(waitReady(*page));

    // Discard: the switch goes ahead, and the edit with the rows.
    answers.answers = {QMessageBox::Discard};
    QVERIFY(switchTo(false));
    QVERIFY(waitReady(*page));
    QVERIFY(!model->hasChanges());
    QCOMPARE(shownMessage(*page),
             QStringLiteral("These rows were read on %1; this page now uses %2. Run the query to read rows there.")
                 .arg(nameB, nameA));
    tryEverything(*page, path);
    unchanged();
    if (QTest::currentTestFailed())
        return;

    // By way of "(not connected)": nothing could save the edit there, so it
    // is asked about; Discard drops it, and the rows wait without a
    // connection with nothing running for them; B then asks about an edit
    // typed since and ends them.
    answers.texts.clear();
    // The answers list was cleared so that only this part's questions are counted.
    QVERIFY(readEditable(*page, selectItems));
    model->setValue(0, 1, QByteArray("EDITED"));
    answers.answers = {QMessageBox::Discard};
    // A null session is the page's (not connected) state; the edit is asked about because no
    // connection could save it there.
    QVERIFY(page->changeConnection(nullptr, QString()));
    QCOMPARE(answers.texts, QStringList{QStringLiteral("Switching the connection discards the row changes not saved yet.")});
    QVERIFY(!model->hasChanges());
    // Unlike a switch to another connection, going to (not connected) keeps both rows, now without
    // their edit.
    QCOMPARE(model->rowCount(), 2);
    answers.texts.clear();
    model->setValue(0, 1, QByteArray("EDITED"));
    // An edit typed without a connection; "All rows" starts nothing and writes no file.
    page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(!page->isRunning());
    QVERIFY(!QFile::exists(path));
    answers.answers = {QMessageBox::Discard};
    // Back to B, with the database name in the same-profile case; exactly one question, about the
    // edit just typed, and Discard ends the rows.
    QVERIFY(page->changeConnection(target, otherProfile ? QString() : other));
    QCOMPARE(answers.texts.size(), 1);
    QVERIFY(waitReady(*page));
    tryEverything(*page, path);
    unchanged();
    // Destroyed before returning because locals go in reverse order: answers, declared after the
    // page, would otherwise be destroyed first while the page still holds a reference to it.
    page.reset();
}

// An empty reason marks the case in which the rows must survive.
void TestEditorPageContext::endedTransactionEndsItsRows_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("reason");
    const QString rolledBack = QStringLiteral("These rows were read in a transaction that was rolled back; run the "
                                              "query again to see what the server holds.");
    const QString lost = QStringLiteral("These rows were read in a transaction that ended with its connection; run "
                                        "the query again to see what the server holds.");
    // Both rollback cases end the rows with the same text; both cases that lose the backend end
    // them with the other text.
    QTest::newRow("toolbar Rollback") << QStringLiteral("rollback") << rolledBack;
    QTest::newRow("ROLLBACK joined to the query in one text") << QStringLiteral("text") << rolledBack;
    QTest::newRow("Reconnect") << QStringLiteral("reconnect") << lost;
    QTest::newRow("server ends the backend, then Reconnect") << QStringLiteral("terminate") << lost;
    QTest::newRow("toolbar Commit keeps them, also through a Reconnect") << QStringLiteral("commit") << QString();
}

// The swap of the two names is visible only inside the transaction.
void TestEditorPageContext::endedTransactionEndsItsRows()
{
    // The items table starts with id 1 'one' and id 2 'two'.
    QFETCH(QString, end);
    QFETCH(QString, reason);
    EditorPageFixture f(QStringLiteral("ctx_tx"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();

    // The toolbar's Begin; 2 is the status this file reads while a transaction is open, 0 after it
    // has ended and 3 after a statement failed in it.
    page->beginAction->trigger();
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    // The swap, worked through: id 1 becomes -1 and then 2, id 2 becomes -2 and then 1, so ordered
    // by id the names read two, one only inside this transaction.
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET id = -id; UPDATE items SET id = 3 + id")));
    const QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    if (end == QLatin1String("text")) {
        // The query and a ROLLBACK run as one text: the rows are read, and the transaction they
        // were read in ends within that same run.
        QVERIFY(runScript(*page, query + QStringLiteral(" \\; ROLLBACK")));
    } else {
        QVERIFY(readEditable(*page, query));
        // The grid shows the swapped order, two, one, which only this transaction can see.
        QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
    }

    if (end == QLatin1String("rollback")) {
        page->rollbackAction->trigger();
    } else if (end == QLatin1String("commit")) {
        page->commitAction->trigger();
    } else if (end != QLatin1String("text")) {
        if (end == QLatin1String("terminate")) {
            // The backend is ended from a second connection to the server, using the pid of the
            // page's own connection, before the reconnect.
            const QByteArray pid = QByteArray::number(page->connection()->backendPid());
            QVERIFY(test::PgTestServer::instance().exec(f.database, "SELECT pg_terminate_backend(" + pid + ")"));
        }
        QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    }
    QVERIFY(waitReady(*page));

    // Only the Commit case keeps the rows; the other cases continue below.
    if (reason.isEmpty()) {
        // Committed: the rows are what the server holds, and stay editable.
        QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
        // Rows read outside any transaction outlive a Reconnect to the same database.
        QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
        QVERIFY(waitReady(*page));
        QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
        // Row 0 is id 1, shown as two; the save renames it, and the server then reads TWO, one by
        // id.
        model->setValue(0, 1, QByteArray("TWO"));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("TWO"), QStringLiteral("one")}));
        return;
    }
    // The grid is emptied and the reason is shown both on the page and in Messages.
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(shownMessage(*page), reason);
    QVERIFY(messagesOf(*page).contains(reason));
    tryEverything(*page, f.dir.filePath(QStringLiteral("all.csv")));
    if (QTest::currentTestFailed())
        return;
    // The swap never reached the server: one, two, in id order.
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    QCOMPARE(model->rowCount(), 0);
}

void TestEditorPageContext::savedInTransactionThenRolledBack()
{
    // Checks that saving inside a transaction still ties the rows to that transaction, even though
    // they were read before it began.
    EditorPageFixture f(QStringLiteral("ctx_save"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();

    // Rows read before the transaction, saved inside it.
    QVERIFY(readEditable(*page, selectItems));
    // Begin comes after the read and before the save, so the save's change belongs to the open
    // transaction.
    page->beginAction->trigger();
    QVERIFY(waitIdle(*page));
    model->setValue(0, 1, QByteArray("ONE"));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QVERIFY(messagesOf(*page).contains(QStringLiteral("Saved 1 change(s) in the open transaction.")));
    // After the save the test waits until the edit target lists key columns again before reading
    // the grid.
    QVERIFY(test::waitUntil([&] { return !model->editTarget().keyColumns.empty(); }));
    QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("ONE"), QStringLiteral("two")}));

    page->rollbackAction->trigger();
    QVERIFY(waitReady(*page));
    // The roll back undid the save: the server still holds one, two.
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    // The grid no longer shows, editable, a value the server does not have.
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(shownMessage(*page).contains(QStringLiteral("rolled back")));
}

// Disconnect leaves the page without a connection: the rows wait, and
// nothing runs for them; an edit made there cannot be saved, and Save says so.
// The profile connected again is a new session, whose server may have
// changed meanwhile: choosing it asks first, and then ends the rows.
void TestEditorPageContext::disconnectedThenConnectedAgain()
{
    // Unlike temporary rows, rows of an ordinary table stay when the page loses its connection;
    // they end only when a new session is chosen.
    EditorPageFixture f(QStringLiteral("ctx_again"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    Answers answers;
    page->prompts.box = std::ref(answers);
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));

    QVERIFY(readEditable(*page, selectItems));
    page->disconnectAction->trigger();
    // The disconnect completes asynchronously, so the test waits for the page to drop its session;
    // no question is asked because nothing was edited yet.
    QVERIFY(test::waitUntil([&] { return !page->session(); }));
    QVERIFY(answers.texts.isEmpty());
    model->setValue(0, 1, QByteArray("EDITED"));
    QVERIFY(model->hasChanges());
    // Save reports the missing connection instead of starting anything.
    page->saveChanges(false);
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The page has no connection; nothing was saved.")),
             qPrintable(messagesOf(*page)));
    // "All rows" without a connection neither runs nor writes the file.
    page->exportAll(catalog::ExportOptions(), path);
    QVERIFY(!page->isRunning());
    QVERIFY(!QFile::exists(path));

    // Connecting the profile again produces a new session object, not the one the rows were read
    // on.
    Session *again = f.connect();
    // Answers is empty, so the question is answered with Cancel: the page stays without a session
    // and keeps the edit.
    QVERIFY(!page->changeConnection(again, QString()));
    QCOMPARE(answers.texts, QStringList{QStringLiteral("Switching the connection discards the row changes not saved yet.")});
    QVERIFY(!page->session());
    QVERIFY(model->hasChanges());
    answers.answers = {QMessageBox::Discard};
    // With Discard the switch happens and the rows end with the earlier-connection message.
    QVERIFY(page->changeConnection(again, QString()));
    QVERIFY(waitReady(*page));
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(shownMessage(*page),
             QStringLiteral("These rows were read on an earlier connection to test server. Run the query to read "
                            "them again."));
    tryEverything(*page, path);
    if (QTest::currentTestFailed())
        return;
    // Neither the export nor the save reached the server: no file, and the names are unchanged.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

// The third case leaves for (not connected) and comes back to the very same session object, so
// even an unchanged session does not keep temporary rows.
void TestEditorPageContext::temporaryRowsEndWithTheirBackend_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("Reconnect") << QStringLiteral("reconnect");
    QTest::newRow("server ends the backend, then Reconnect") << QStringLiteral("terminate");
    QTest::newRow("(not connected), then back") << QStringLiteral("away");
}

// A temporary table hides the permanent one of its name for its own backend
// only: on the next, the rows' query, a save or "All rows" would reach
// public.items.
void TestEditorPageContext::temporaryRowsEndWithTheirBackend()
{
    QFETCH(QString, end);
    EditorPageFixture f(QStringLiteral("ctx_temp"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'public one'), (2, 'public two');"));
    Session *session = f.connect();
    auto page = f.page(session);
    ResultModel *model = viewOf(*page).model();
    // The temporary table has the same name as the permanent one and shadows it for this backend,
    // with different names in it.
    QVERIFY(runScript(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);\n"
                                            "INSERT INTO items VALUES (1, 'temp one'), (2, 'temp two');")));
    QVERIFY(readEditable(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
    QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("temp one"), QStringLiteral("temp two")}));
    // PostgreSQL names each backend's temporary schema pg_temp_ followed by a number, so this
    // proves the rows were looked up in the temporary table.
    QVERIFY(model->editTarget().schema.startsWith(QLatin1String("pg_temp_")));

    if (end == QLatin1String("away")) {
        // Temporary rows end at once when the page leaves its connection, before it returns to the
        // session.
        QVERIFY(page->changeConnection(nullptr, QString()));
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(page->changeConnection(session, QString()));
    } else {
        if (end == QLatin1String("terminate")) {
            const QByteArray pid = QByteArray::number(page->connection()->backendPid());
            QVERIFY(test::PgTestServer::instance().exec(f.database, "SELECT pg_terminate_backend(" + pid + ")"));
        }
        QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    }
    QVERIFY(waitReady(*page));
    const QString reason = QStringLiteral("These rows were read from a temporary table, which ended with its "
                                          "connection; run the query again to see what the server holds.");
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(shownMessage(*page), reason);
    QVERIFY(messagesOf(*page).contains(reason));
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    tryEverything(*page, path);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QFile::exists(path));
    QCOMPARE(model->rowCount(), 0);
    // public.items kept its own names, so nothing was saved over them.
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("public one"), QStringLiteral("public two")}));
}

void TestEditorPageContext::temporaryRowsNotLookedUpEndToo_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("inTransaction"); // read in the toolbar's transaction, then committed
    // Rows of a failed run are not looked up, and "All rows" is offered for
    // them. The error comes past libpq's first chunk of rows, which a newer
    // libpq hands out before it.
    QTest::newRow("failed partway")
        << QStringLiteral("SELECT id, name, 1 / (1501 - id) AS x FROM items ORDER BY id") << false;
    QTest::newRow("computed columns, failed partway")
        << QStringLiteral("SELECT upper(name), 1 / (1501 - id) AS x FROM items ORDER BY id") << false;
    // public.items has only ids 1 and 2, so the join gives two rows, mixing columns of the two
    // tables.
    QTest::newRow("columns of the temporary and the permanent table")
        << QStringLiteral("SELECT t.id, t.name, p.name FROM items t JOIN public.items p USING (id) ORDER BY id")
        << false;
    QTest::newRow("columns of both tables, read in a transaction committed since")
        << QStringLiteral("SELECT t.id, t.name, p.name FROM items t JOIN public.items p USING (id) ORDER BY id")
        << true;
}

// Rows whose table is not looked up (a failed run, columns of several
// tables or none) may come from a temporary table all the same: after
// Reconnect, "All rows" would write public.items' rows as theirs.
void TestEditorPageContext::temporaryRowsNotLookedUpEndToo()
{
    // Every case reads from the temporary table, alone or joined with the permanent one.
    QFETCH(QString, query);
    QFETCH(bool, inTransaction);
    EditorPageFixture f(QStringLiteral("ctx_temp_other"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'public one'), (2, 'public two');"));
    Session *session = f.connect();
    auto page = f.page(session);
    ResultModel *model = viewOf(*page).model();
    // 1501 rows, one more than the id at which the failing queries divide by zero.
    QVERIFY(runScript(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);\n"
                                            "INSERT INTO items SELECT i, 'temp ' || i FROM generate_series(1, 1501) i;")));
    if (inTransaction) {
        page->beginAction->trigger();
        QVERIFY(waitIdle(*page));
    }
    // The result is not checked because the failing queries are expected to report an error; only
    // the rows they kept matter.
    runScript(*page, query);
    QVERIFY(waitIdle(*page));
    QVERIFY(model->rowCount() > 0);
    if (inTransaction) {
        // After the Commit the status reads 0, so the rows are no longer tied to a transaction and
        // outlive it.
        page->commitAction->trigger();
        QVERIFY(waitIdle(*page));
        QCOMPARE(page->connection()->transactionStatus(), 0);
        QVERIFY(model->rowCount() > 0);
    }
    // The reconnect is what ends the temporary table's backend.
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    QVERIFY(waitReady(*page));
    const QString reason = QStringLiteral("These rows may have been read from a temporary table, which ended with its "
                                          "connection; run the query again to see what the server holds.");
    // The wording says "may have been", since these rows were never looked up.
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(shownMessage(*page), reason);
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    tryEverything(*page, path);
    if (QTest::currentTestFailed())
        return;
    // Messages is printed on failure to show what the export did.
    QVERIFY2(!QFile::exists(path), qPrintable(messagesOf(*page)));
    QCOMPARE(model->rowCount(), 0);
}

void TestEditorPageContext::laterDoOrCallLeavesRowsReadOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    const QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    // %1 names the kind of statement that came after the rows in the same text.
    const QString reason = QStringLiteral("A %1 later in the same text may have changed these rows unseen: they are "
                                          "read-only. Run the query on its own to edit them.");
    QTest::newRow("DO after the rows")
        << query + QStringLiteral(" \\; DO $$BEGIN UPDATE items SET id = -id; UPDATE items SET id = 3 + id; END$$")
        << reason.arg(QLatin1String("DO"));
    QTest::newRow("CALL after the rows")
        << query + QStringLiteral(" \\; CALL swap()") << reason.arg(QLatin1String("CALL"));
    // With the CALL first, the rows are read after the swap and show the server's current state,
    // so they stay editable: an empty reason.
    QTest::newRow("CALL before the rows: they show what it did") << QStringLiteral("CALL swap() \\; ") + query
                                                                  << QString();
}

// The server swaps the two rows after reading them: edited as shown, "two"
// would be saved over 'one'.
void TestEditorPageContext::laterDoOrCallLeavesRowsReadOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, reason);
    EditorPageFixture f(QStringLiteral("ctx_do"));
    // A procedure doing the same swap as the DO block, so both texts change the server in the same
    // way.
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                                "CREATE PROCEDURE swap() LANGUAGE sql "
                                "AS $$UPDATE items SET id = -id; UPDATE items SET id = 3 + id$$;"));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    QVERIFY(runScript(*page, text));
    // The test waits until the page has decided whether the rows can be edited; an empty error
    // means editable.
    QVERIFY(waitTargetDecided(*page));
    QCOMPARE(model->editTarget().error, reason);
    const QStringList shown = shownNames(*page);
    // Row 1 is the second row shown, and it is edited in every case.
    model->setValue(1, 1, QByteArray("TWO"));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    const QStringList held = f.column("SELECT name FROM items ORDER BY id");
    if (reason.isEmpty()) {
        // Editable case: read after the swap, id 2 shows one and is saved as TWO, so the server
        // holds two, TWO.
        QCOMPARE(shown, (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
        QCOMPARE(held, (QStringList{QStringLiteral("two"), QStringLiteral("TWO")}));
    } else {
        // Read-only case: the rows show the state before the swap, and the held names show the
        // swap with nothing saved on top.
        QCOMPARE(shown, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
        QCOMPARE(held, (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
    }
}

void TestEditorPageContext::saveRunsAsTheRoleTheRowsWereReadAs_data()
{
    // %1 is the role the user chose, %2 the login; "begin" and "commit" are the toolbar's.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("readAsClerk");
    // Each role case is read at least once as the clerk role, and all cases but one are read as
    // that role.
    QTest::addColumn<QString>("outcome"); // "refused", "read-only", "read-only, ended" or "saved"
    const QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    // The role lasts only until the toolbar's Commit, so at save time the session is the login
    // again and the save is refused.
    QTest::newRow("SET LOCAL ROLE, then the toolbar's Commit")
        << QStringList{QStringLiteral("begin"), QStringLiteral("SET LOCAL ROLE %1")} << query
        << QStringLiteral("commit") << true << QStringLiteral("refused");
    QTest::newRow("SET ROLE, then the rows and RESET ROLE in one text")
        << QStringList{QStringLiteral("SET ROLE %1")} << query + QStringLiteral(" \\; RESET ROLE") << QString()
        << true << QStringLiteral("read-only");
    // The rows are read as the login; only the role set afterwards in the text makes them
    // read-only.
    QTest::newRow("the rows, then SET ROLE in one text")
        << QStringList() << query + QStringLiteral(" \\; SET ROLE %1") << QString() << false
        << QStringLiteral("read-only");
    QTest::newRow("SET ROLE, then the rows and RESET ALL in one text")
        << QStringList{QStringLiteral("SET ROLE %1")} << query + QStringLiteral(" \\; RESET ALL") << QString()
        << true << QStringLiteral("read-only");
    // The COMMIT later in the same text ends the local role after the rows were read, so they are
    // read-only.
    QTest::newRow("BEGIN, SET LOCAL ROLE, the rows and COMMIT in one text")
        << QStringList() << QStringLiteral("BEGIN \\; SET LOCAL ROLE %1 \\; ") + query + QStringLiteral(" \\; COMMIT")
        << QString() << true << QStringLiteral("read-only");
    QTest::newRow("SET ROLE, then the rows and SET session_authorization in one text")
        << QStringList{QStringLiteral("SET ROLE %1")} << query + QStringLiteral(" \\; SET session_authorization = %2")
        << QString() << true << QStringLiteral("read-only");
    QTest::newRow("SET ROLE, then the rows and RESET session_authorization in one text")
        << QStringList{QStringLiteral("SET ROLE %1")} << query + QStringLiteral(" \\; RESET session_authorization")
        << QString() << true << QStringLiteral("read-only");
    // Saved in the user's next transaction: the save's savepoint is rolled
    // back, and the transaction stays open and usable.
    QTest::newRow("SET LOCAL ROLE, then the toolbar's Commit and Begin")
        << QStringList{QStringLiteral("begin"), QStringLiteral("SET LOCAL ROLE %1")} << query
        << QStringLiteral("commit begin") << true << QStringLiteral("refused");
    // Several statements run in one transaction of their own: a role set
    // for it ends with the text, before the table is looked up.
    QTest::newRow("SET LOCAL ROLE and the rows in one text")
        << QStringList() << QStringLiteral("SET LOCAL ROLE %1 \\; ") + query << QString() << true
        << QStringLiteral("read-only, ended");
    QTest::newRow("set_config of the role for the transaction, then the rows in one text")
        << QStringList() << QStringLiteral("SELECT set_config('role', '%1', true) \\; ") + query << QString() << true
        << QStringLiteral("read-only, ended");
    // A session-level SET ROLE outlives its text, so the save runs as the role the rows were read
    // as.
    QTest::newRow("SET ROLE and the rows in one text: saved as that role")
        << QStringList() << QStringLiteral("SET ROLE %1 \\; ") + query << QString() << true
        << QStringLiteral("saved");
    QTest::newRow("SET ROLE, then the rows: saved as that role")
        << QStringList{QStringLiteral("SET ROLE %1")} << query << QString() << true << QStringLiteral("saved");
}

// An audit trigger records the role each change is made as.
void TestEditorPageContext::saveRunsAsTheRoleTheRowsWereReadAs()
{
    QFETCH(QStringList, before);
    QFETCH(QString, text);
    QFETCH(QString, after);
    QFETCH(bool, readAsClerk);
    QFETCH(QString, outcome);
    const test::PgTestServer &pg = test::PgTestServer::instance();
    // Empty until the fixture has made the database name, so the guard drops nothing if the test
    // stops earlier.
    QByteArray clerk;
    // Roles belong to the whole server: dropped once the database is gone.
    const auto dropClerk = qScopeGuard([&] {
        if (!clerk.isEmpty())
            pg.exec(QStringLiteral("postgres"), "DROP ROLE IF EXISTS " + clerk);
    });
    EditorPageFixture f(QStringLiteral("ctx_role"));
    // Built from the database name, so the role belongs to this test's database.
    clerk = f.database.toUtf8() + "_clerk";
    // Created in the postgres database, since roles are server-wide; membership lets the test user
    // SET ROLE to it.
    QVERIFY(pg.exec(QStringLiteral("postgres"),
                    "CREATE ROLE " + clerk + "; GRANT " + clerk + " TO " + pg.user.toUtf8()));
    // The trigger writes one audit row per updated row with current_user, so one saved change
    // leaves exactly one entry; the grants let the clerk update items and let its trigger insert
    // into audit.
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                                "CREATE TABLE audit (who text);"
                                "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql "
                                "AS $$BEGIN INSERT INTO audit VALUES (current_user); RETURN NEW; END$$;"
                                "CREATE TRIGGER note AFTER UPDATE ON items FOR EACH ROW EXECUTE FUNCTION note();"
                                "GRANT ALL ON items, audit TO " + clerk));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    const QString role = QString::fromUtf8(clerk);

    // The toolbar's Begin, or a script with the role and the login put into it.
    for (const QString &step : before) {
        if (step == QLatin1String("begin"))
            page->beginAction->trigger();
        else
            QVERIFY(runScript(*page, QString(step).replace(QLatin1String("%1"), role).replace(QLatin1String("%2"), pg.user)));
        QVERIFY(waitIdle(*page));
    }
    QVERIFY(runScript(*page, QString(text).replace(QLatin1String("%1"), role).replace(QLatin1String("%2"), pg.user)));
    QVERIFY(waitTargetDecided(*page));
    // In every case the rows read before the save are one, two.
    QCOMPARE(shownNames(*page), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    // "commit" and "commit begin" both start with the Commit; only the second opens a new
    // transaction afterwards.
    if (after.startsWith(QLatin1String("commit"))) {
        page->commitAction->trigger();
        QVERIFY(waitIdle(*page));
    }
    if (after.endsWith(QLatin1String("begin"))) {
        page->beginAction->trigger();
        QVERIFY(waitIdle(*page));
    }
    if (outcome == QLatin1String("read-only"))
        QCOMPARE(model->editTarget().error,
                 QStringLiteral("A statement later in the same text may have changed the role these rows were read "
                                "as: they are read-only. Run the query on its own to edit them."));
    if (outcome == QLatin1String("read-only, ended"))
        QCOMPARE(model->editTarget().error,
                 QStringLiteral("The role these rows were read as may have been set for their text's own transaction, "
                                "which has ended: they are read-only. Run the query on its own to edit them."));
    // Row 0 is id 1; the one saved change, if it goes through, fires the trigger once.
    model->setValue(0, 1, QByteArray("ONE"));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));

    const QStringList audit = f.column("SELECT who FROM audit");
    const QStringList names = f.column("SELECT name FROM items ORDER BY id");
    // A save made as the clerk is recorded as the clerk; a save as the login would be recorded as
    // the login.
    if (outcome == QLatin1String("saved")) {
        QCOMPARE(audit, QStringList{readAsClerk ? role : pg.user});
        QCOMPARE(names, (QStringList{QStringLiteral("ONE"), QStringLiteral("two")}));
        return;
    }
    // No audit entry and no change: the save was refused or the rows were read-only.
    QCOMPARE(audit, QStringList());
    QCOMPARE(names, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    if (after.endsWith(QLatin1String("begin"))) {
        // After a refused save the user's next transaction is neither closed nor aborted: an
        // UPDATE in it commits.
        QCOMPARE(page->connection()->transactionStatus(), 2); // still open, not aborted
        QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'in the transaction' WHERE id = 2")));
        page->commitAction->trigger();
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
                 (QStringList{QStringLiteral("one"), QStringLiteral("in the transaction")}));
    }
    // The refusal names the role the rows were read as, then the role the session has now.
    if (outcome == QLatin1String("refused"))
        QVERIFY2(messagesOf(*page).contains(
                     QStringLiteral("The role has changed since these rows were read (from %1 to %2), so row-level "
                                    "security and triggers would see another role. Nothing was saved; run the query "
                                    "again to edit them.")
                         .arg(role, pg.user)),
                 qPrintable(messagesOf(*page)));
}

void TestEditorPageContext::disconnectAsksAboutRowEdits_data()
{
    // Three ways to leave the connection; only the box way is a switch, and it asks in a switch's
    // words.
    QTest::addColumn<QString>("way");
    QTest::newRow("the page's Disconnect") << QStringLiteral("page");
    QTest::newRow("the tree's Disconnect") << QStringLiteral("tree");
    QTest::newRow("(not connected) chosen in the box") << QStringLiteral("box");
}

// Every way to disconnect drops what the page could still save: row changes
// not saved yet are asked about first, as a switch asks. Cancel keeps the
// connection, the box's choice and the change; Discard drops the change, and
// a Save then says why it saves nothing.
void TestEditorPageContext::disconnectAsksAboutRowEdits()
{
    QFETCH(QString, way);
    EditorPageFixture f(QStringLiteral("ctx_disconnect"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    Session *session = f.connect();
    auto page = f.page(session);
    // A second page on the profile, without changes, is not asked.
    auto quiet = f.page(session, QStringLiteral("Script 2"));
    auto *box = page->findChild<QComboBox *>();
    Answers answers;
    page->prompts.box = std::ref(answers);
    quiet->prompts.box = std::ref(answers);
    // Whatever the browser's confirmHook asks is answered yes, so only the page's question can
    // stop the disconnect.
    f.browser->confirmHook = [](const QString &) { return true; };
    ResultModel *model = viewOf(*page).model();
    QVERIFY(readEditable(*page, selectItems));
    model->setValue(0, 1, QByteArray("EDITED"));

    const auto disconnect = [&] {
        if (way == QLatin1String("page")) {
            page->disconnectAction->trigger();
        } else if (way == QLatin1String("tree")) {
            // The tree's Disconnect acts on the whole profile.
            f.browser->disconnectProfile(f.profile.id, true);
        } else {
            page->show();
            box->setFocus();
            // Home moves the box to its first entry.
            QTest::keyClick(box, Qt::Key_Home); // "(not connected)" comes first
        }
    };
    const QString question = way == QLatin1String("box")
        ? QStringLiteral("Switching the connection discards the row changes not saved yet.")
        : QStringLiteral("Disconnecting discards the row changes not saved yet in Script 1 · test server.");

    // Answers is empty, so this first attempt is answered with Cancel.
    disconnect();
    QCOMPARE(answers.texts, QStringList{question});
    QCOMPARE(page->session(), session);
    // The browser still lists exactly the one session; even the tree's Disconnect was undone by
    // the Cancel.
    QCOMPARE(f.browser->connectedSessions(), std::vector<Session *>{session});
    QCOMPARE(box->currentText(), QStringLiteral("test server"));
    QVERIFY(model->hasChanges());
    QVERIFY(waitReady(*page));

    answers.answers = {QMessageBox::Discard};
    disconnect();
    // Each attempt asked exactly once, so two questions in all.
    QCOMPARE(answers.texts.size(), 2);
    QVERIFY(test::waitUntil([&] { return !page->session(); }));
    QVERIFY(!model->hasChanges());
    QCOMPARE(box->currentText(), QStringLiteral("(not connected)"));
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The row changes not saved yet were discarded.")),
             qPrintable(messagesOf(*page)));

    // Since the page has no connection, the save starts nothing and says so in Messages.
    model->setValue(0, 1, QByteArray("AGAIN"));
    page->saveChanges(false);
    QVERIFY(!page->isRunning());
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The page has no connection; nothing was saved.")),
             qPrintable(messagesOf(*page)));
    // Neither the discarded edit nor the later one reached the server.
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

void TestEditorPageContext::rollBackIsDoneWhenAnswered_data()
{
    // Rows for the state the page's connection is in when the page is asked to close.
    QTest::addColumn<QString>("state");
    QTest::newRow("a transaction open") << QStringLiteral("open");
    QTest::newRow("a statement running in it") << QStringLiteral("running");
    QTest::newRow("a transaction failed") << QStringLiteral("failed");
}

// Roll Back, answered in the close question, is carried out then: a later
// question that keeps the page (Cancel elsewhere) leaves no transaction open,
// Messages says it was rolled back, and a later COMMIT stores nothing.
void TestEditorPageContext::rollBackIsDoneWhenAnswered()
{
    QFETCH(QString, state);
    EditorPageFixture f(QStringLiteral("ctx_rollback"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    auto page = f.page(f.connect());
    // The pid is taken before anything runs, to find this backend in pg_stat_activity afterwards.
    const QByteArray pid = QByteArray::number(page->connection()->backendPid());
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'meant to be rolled back' WHERE id = 1")));
    // A second, independent connection; used only in the running case, to hold a lock the page's
    // statement waits on.
    pg::Connection holder;
    if (state == QLatin1String("running")) {
        holder.open(test::PgTestServer::instance().conninfo(f.database, false));
        QVERIFY(test::waitForState(holder, pg::Connection::Ready));
        // An advisory lock held at session level by the holder; the page's identical request
        // blocks until it is released.
        QVERIFY(holder.execute("SELECT pg_advisory_lock(47)"));
        QVERIFY(test::waitForState(holder, pg::Connection::Ready));
        test::startScript(*page, QStringLiteral("SELECT pg_advisory_lock(47)"));
        // The test waits until the page's backend is shown waiting on a lock, so the statement is
        // really running when the close question comes.
        QVERIFY(test::waitForExternal([&] {
            return f.column("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " + pid)
                == QStringList{QStringLiteral("1")};
        }));
    } else if (state == QLatin1String("failed")) {
        // A division by zero fails the transaction; 3 is the status read afterwards.
        QVERIFY(runScript(*page, QStringLiteral("SELECT 1/0")));
        QCOMPARE(page->connection()->transactionStatus(), 3);
    }
    QStringList asked;
    // This answers every question with its destructive button, which is the Roll Back answer here;
    // a box without one gets null.
    page->prompts.box = [&asked](QMessageBox &box) -> QAbstractButton * {
        asked << box.text();
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::DestructiveRole)
                return button;
        }
        return nullptr;
    };
    // A single question, answered with Roll Back, and maybeClose reports the page may close.
    QVERIFY(page->maybeClose());
    QCOMPARE(asked.size(), 1);
    // The page stays, as when a later question is cancelled.
    QVERIFY(!page->isRunning());
    QCOMPARE(page->connection()->state(), pg::Connection::Ready);
    QCOMPARE(page->connection()->transactionStatus(), 0);
    QCOMPARE(f.column("SELECT state FROM pg_stat_activity WHERE pid = " + pid), QStringList{QStringLiteral("idle")});
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("Rolled back before closing it.")), qPrintable(messagesOf(*page)));
    // A COMMIT after the roll back stores nothing: id 1 keeps its name.
    QVERIFY(runScript(*page, QStringLiteral("COMMIT")));
    QCOMPARE(f.column("SELECT name FROM items WHERE id = 1"), QStringList{QStringLiteral("one")});
    // Closing the holder's session also releases its advisory lock.
    holder.close();
}

// After the server went away, Connect replaces the failed session: its
// pages lose the row changes Reconnect would still save, so they ask first,
// in Connect's words. Cancel keeps the session and the change; Discard
// drops the change and connects.
void TestEditorPageContext::connectAfterFailureAsksAboutRowEdits()
{
    EditorPageFixture f(QStringLiteral("ctx_failconnect"));
    QVERIFY(f.exec(itemsTable + "INSERT INTO items VALUES (1, 'one'), (2, 'two');"));
    Session *session = f.connect();
    auto page = f.page(session);
    Answers answers;
    page->prompts.box = std::ref(answers);
    ResultModel *model = viewOf(*page).model();
    QVERIFY(readEditable(*page, selectItems));
    model->setValue(0, 1, QByteArray("EDITED"));
    // Ends every backend of the database except the one running this query, the page's among them,
    // so the session fails.
    QVERIFY(test::PgTestServer::instance().exec(
        f.database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()"));
    QVERIFY(test::waitUntil([&] { return session->state() == Session::Failed; }));
    QVERIFY(model->hasChanges());
    const QString question = QStringLiteral("Connecting again replaces the failed connection and discards the row "
                                            "changes not saved yet in Script 1 · test server.");

    // Answers is empty, so the question is answered with Cancel.
    f.browser->connectProfile(f.profile.id);
    QVERIFY(test::waitUntil([&] { return !answers.texts.isEmpty(); }));
    QCOMPARE(answers.texts, QStringList{question});
    // Posted events are processed first, so nothing still queued can change the state being
    // checked.
    test::drainPosted();
    QCOMPARE(page->session(), session);
    // The failed session no longer counts as connected, and Cancel started no new one.
    QVERIFY(f.browser->connectedSessions().empty());
    QVERIFY(model->hasChanges());
    // Reconnect, as Messages said, still saves it.
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    QVERIFY(waitReady(*page));
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("EDITED"), QStringLiteral("two")}));

    // A fresh read after the save, and a new edit on row 1, id 2.
    QVERIFY(readEditable(*page, selectItems));
    model->setValue(1, 1, QByteArray("LOST"));
    QVERIFY(test::PgTestServer::instance().exec(
        f.database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()"));
    QVERIFY(test::waitUntil([&] { return session->state() == Session::Failed; }));
    answers.texts.clear();
    answers.answers = {QMessageBox::Discard};
    // With Discard the connect goes ahead: a new session is listed and the failed one is dropped.
    f.browser->connectProfile(f.profile.id);
    QVERIFY(test::waitUntil([&] { return !f.browser->connectedSessions().empty(); }));
    QCOMPARE(answers.texts, QStringList{question});
    // The page did not move to the new session; it is left without one and without the edit.
    QVERIFY(!page->session());
    QVERIFY(!model->hasChanges());
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The row changes not saved yet were discarded.")),
             qPrintable(messagesOf(*page)));
}

// Generates the main function that creates the application object and runs the slots above in
// order.
QTEST_MAIN(TestEditorPageContext)
#include "tst_editorpage_context.moc"
