// Giving up an editor page's connection (closing the page, switching it, or
// Reconnect of its profile) against a real server: a server that does not
// answer never keeps the page waiting for good, and Reconnect asks before it
// ends rows whose changes are not saved yet.
#include "EditorPageFixture.h"
#include "StoppedBackend.h"
#include "WaitBoxExit.h"

#include "pg/Connection.h"
#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QScopeGuard>

using namespace tellmora;
using test::EditorPageFixture;
using test::StoppedBackend;
using test::messagesOf;
using test::modelOf;
using test::runScript;
using test::waitIdle;
using test::waitTargetDecided;
using test::waitReady;

namespace {

const QByteArray itemsTable = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                              "INSERT INTO items VALUES (1, 'one'), (2, 'two');";
const QStringList unchanged{QStringLiteral("one"), QStringLiteral("two")};

// Answers the page's questions by role (Commit: accept; Roll Back and Stop
// and Roll Back: destructive; anything else: Cancel), or by a standard
// button; notes each text.
struct Answers
{
    QList<QMessageBox::ButtonRole> roles;
    QList<QMessageBox::StandardButton> buttons;
    QStringList texts;

    QAbstractButton *operator()(QMessageBox &box)
    {
        texts << box.text();
        if (!buttons.isEmpty())
            return box.button(buttons.takeFirst());
        const QMessageBox::ButtonRole role = roles.isEmpty() ? QMessageBox::RejectRole : roles.takeFirst();
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == role)
                return button;
        }
        return box.button(QMessageBox::Cancel);
    }
};

// The page's connection opened with a transaction holding an UPDATE of row 1.
bool openTransaction(EditorPage &page)
{
    return runScript(page, QStringLiteral("BEGIN")) && runScript(page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1"))
        && page.connection()->transactionStatus() == 2;
}

} // namespace

class TestEditorPageClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void rollBackGivesUpOnAServerThatDoesNotAnswer_data();
    void rollBackGivesUpOnAServerThatDoesNotAnswer();
    void waitForTheRollBackIsNotEnteredTwice_data();
    void waitForTheRollBackIsNotEnteredTwice();
    void commitWaitOffersAWayOut_data();
    void commitWaitOffersAWayOut();
    void reconnectAsksAboutRowEdits_data();
    void reconnectAsksAboutRowEdits();
    void reconnectAsksEveryPageBeforeAnyChangeGoes();
};

void TestEditorPageClose::rollBackGivesUpOnAServerThatDoesNotAnswer_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("closing");
    QTest::newRow("transaction open, closing") << QStringLiteral("open") << true;
    QTest::newRow("transaction open, (not connected)") << QStringLiteral("open") << false;
    QTest::newRow("transaction failed, closing") << QStringLiteral("failed") << true;
    QTest::newRow("statement running, closing") << QStringLiteral("running") << true;
    QTest::newRow("statement running, (not connected)") << QStringLiteral("running") << false;
}

// Roll Back (or Stop and Roll Back) answered for a backend that answers
// nothing: the page waits a short while, then closes its connection, which
// ends the transaction on the server too, and says so. The close or switch
// goes ahead while the backend is still stopped; once it runs again it
// finds the connection closed, and nothing of the transaction stays.
void TestEditorPageClose::rollBackGivesUpOnAServerThatDoesNotAnswer()
{
    QFETCH(QString, state);
    QFETCH(bool, closing);
    EditorPageFixture f(QStringLiteral("close_rollback"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    const int pid = page->connection()->backendPid();
    QVERIFY(openTransaction(*page));
    if (state == QLatin1String("failed")) {
        QVERIFY(runScript(*page, QStringLiteral("SELECT 1/0")));
        QCOMPARE(page->connection()->transactionStatus(), 3);
    } else if (state == QLatin1String("running")) {
        test::startScript(*page, QStringLiteral("SELECT pg_sleep(600)"));
        QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("PgSleep")));
    }
    Answers answers;
    answers.roles = {QMessageBox::DestructiveRole};
    page->prompts.box = std::ref(answers);
    QVERIFY(test::waitForExternal([] { return pg::Connection::cancelledStatementsEnding() == 0; }));
    StoppedBackend backend(pid);
    QVERIFY(backend.stopped());

    const bool agreed = closing ? page->maybeClose() : page->changeConnection(nullptr, QString());
    QVERIFY(agreed);
    QVERIFY2(!backend.resumedByNet(), "the page waited until the backend answered");
    QVERIFY(backend.stopped());
    QCOMPARE(answers.texts.size(), 1);
    // Only a statement of the user's is still stopped and seen to its end
    // (which Quit waits for); the ROLLBACK not answered just goes with the
    // connection, as the transaction does.
    QCOMPARE(pg::Connection::cancelledStatementsEnding(), state == QLatin1String("running") ? 1 : 0);
    QVERIFY(!page->isRunning());
    const QString messages = messagesOf(*page);
    const QString why = state == QLatin1String("running")
        ? QStringLiteral("The server did not stop the statement within 5 seconds, so the connection to test server "
                         "was closed.")
        : QStringLiteral("The server did not answer the ROLLBACK within 5 seconds, so the connection to test server "
                         "was closed.");
    QVERIFY2(messages.contains(why), qPrintable(messages));
    QVERIFY2(messages.contains(QStringLiteral("The transaction that was open ended with the connection: the server "
                                              "rolls back whatever it had not committed.")),
             qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("Rolled back before")), qPrintable(messages));
    if (closing) {
        // A page that stays after all (a later page's Cancel) connects anew.
        QVERIFY(waitReady(*page));
        QVERIFY(page->connection()->backendPid() != pid);
        QCOMPARE(page->connection()->transactionStatus(), 0);
        page.reset();
    } else {
        QVERIFY(!page->session());
        QCOMPARE(page->connection()->state(), pg::Connection::Disconnected);
    }

    backend.resume();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), unchanged);
    QVERIFY(test::waitForExternal([] { return pg::Connection::cancelledStatementsEnding() == 0; }));
}

void TestEditorPageClose::waitForTheRollBackIsNotEnteredTwice_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("the page is closed again") << QStringLiteral("close");
    QTest::newRow("another connection is chosen") << QStringLiteral("switch");
    QTest::newRow("the profile is disconnected") << QStringLiteral("disconnect");
    QTest::newRow("the page is deleted") << QStringLiteral("delete");
}

// While the page waits for its ROLLBACK the window keeps serving events (it
// repaints), and what can happen meanwhile does no harm: a second close or
// switch is refused at once without a question, the first carries on; a
// Disconnect ends the wait, as the connection goes; a page deleted
// meanwhile is not touched again.
void TestEditorPageClose::waitForTheRollBackIsNotEnteredTwice()
{
    QFETCH(QString, meanwhile);
    EditorPageFixture f(QStringLiteral("close_twice"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    QPointer<EditorPage> guard(page.get());
    page->show();
    QVERIFY(test::waitForExposed(page.get()));
    const int pid = page->connection()->backendPid();
    QVERIFY(openTransaction(*page));
    Answers answers;
    answers.roles = {QMessageBox::DestructiveRole};
    page->prompts.box = std::ref(answers);
    StoppedBackend backend(pid);
    QVERIFY(backend.stopped());

    struct Painted : QObject
    {
        bool asked = false;
        bool painted = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            painted = painted || (asked && event->type() == QEvent::Paint);
            return false;
        }
    } paints;
    page->installEventFilter(&paints);
    std::optional<bool> again;
    // Runs once the question was answered and the wait began.
    QTimer::singleShot(0, page.get(), [&] {
        paints.asked = true;
        page->update();
        if (meanwhile == QLatin1String("close"))
            again = page->maybeClose();
        else if (meanwhile == QLatin1String("switch"))
            again = page->changeConnection(nullptr, QString());
        else if (meanwhile == QLatin1String("disconnect"))
            again = f.browser->disconnectProfile(f.profile.id, false);
        else
            QTimer::singleShot(0, [&] { page.reset(); });
    });
    const bool agreed = guard->maybeClose();
    QVERIFY(!backend.resumedByNet());
    QVERIFY(backend.stopped());
    if (meanwhile == QLatin1String("delete")) {
        QVERIFY(!agreed);
        QVERIFY(!guard);
    } else {
        QVERIFY(agreed);
        QVERIFY(again.has_value());
        QCOMPARE(*again, meanwhile == QLatin1String("disconnect"));
        QCOMPARE(answers.texts.size(), 1);
        // A Disconnect ends the wait there and then.
        QVERIFY(paints.painted || meanwhile == QLatin1String("disconnect"));
        if (meanwhile == QLatin1String("disconnect")) {
            QVERIFY(!page->session());
            QVERIFY2(messagesOf(*page).contains(QStringLiteral("The connection to test server was closed to disconnect.")),
                     qPrintable(messagesOf(*page)));
        } else {
            QCOMPARE(page->session(), session);
        }
        page->removeEventFilter(&paints);
        page.reset();
    }
    backend.resume();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), unchanged);
}

void TestEditorPageClose::commitWaitOffersAWayOut_data()
{
    QTest::addColumn<bool>("closing");
    QTest::newRow("closing") << true;
    QTest::newRow("(not connected)") << false;
}

// Commit answered for a backend that answers nothing: the page waits for as
// long as the user wants, in a box that says so and that a stray Escape does
// not close. Stop Waiting closes the connection; Messages says that whether
// the transaction was committed is unknown (the server may still read the
// COMMIT sent), and the page stays, on its session, connected anew. A second
// close asks nothing, as no transaction is open.
void TestEditorPageClose::commitWaitOffersAWayOut()
{
    QFETCH(bool, closing);
    EditorPageFixture f(QStringLiteral("close_commit"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    const int pid = page->connection()->backendPid();
    QVERIFY(openTransaction(*page));
    Answers answers;
    answers.roles = {QMessageBox::AcceptRole};
    page->prompts.box = std::ref(answers);
    test::WaitBoxExit stop(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));
    StoppedBackend backend(pid);
    QVERIFY(backend.stopped());

    const bool agreed = closing ? page->maybeClose() : page->changeConnection(nullptr, QString());
    QVERIFY(!agreed);
    QVERIFY2(!backend.resumedByNet(), "the page waited until the backend answered");
    QCOMPARE(stop.shown, 1);
    QVERIFY(stop.stillShownAfterEscape);
    // It names what Stop Waiting calls off.
    QVERIFY2(stop.text.endsWith(closing ? QStringLiteral("and closing it is called off.")
                                        : QStringLiteral("and switching the connection is called off.")),
             qPrintable(stop.text));
    QCOMPARE(answers.texts.size(), 1);
    QCOMPARE(page->session(), session);
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(QStringLiteral("Stopped waiting for the COMMIT: the connection to test server was closed.")),
             qPrintable(messages));
    QVERIFY2(messages.contains(QStringLiteral("whether the server committed the transaction is unknown")),
             qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("Committed before")), qPrintable(messages));
    QVERIFY(waitReady(*page));
    QVERIFY(page->connection()->backendPid() != pid);
    answers.texts.clear();
    QVERIFY(page->maybeClose());
    QVERIFY(answers.texts.isEmpty());
    page.reset();

    backend.resume();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
}

void TestEditorPageClose::reconnectAsksAboutRowEdits_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<bool>("fromPage");
    QTest::newRow("temporary table, the page's Reconnect") << QStringLiteral("temporary") << true;
    QTest::newRow("temporary table, the tree's Reconnect") << QStringLiteral("temporary") << false;
    QTest::newRow("in a transaction, the page's Reconnect") << QStringLiteral("transaction") << true;
    QTest::newRow("in a transaction, the tree's Reconnect") << QStringLiteral("transaction") << false;
    QTest::newRow("permanent table, the page's Reconnect") << QStringLiteral("permanent") << true;
    QTest::newRow("permanent table, the tree's Reconnect") << QStringLiteral("permanent") << false;
}

// Reconnect ends rows of a temporary table and rows read in a transaction:
// with changes not saved yet it asks first, as Disconnect does. Cancel
// keeps the connection, the transaction and the change; Discard then waits
// for the busy editors' question, whose No keeps everything too; Yes
// reconnects, and Messages says the change was discarded. Rows that outlive
// the reconnect keep their change without a question, and it still saves.
void TestEditorPageClose::reconnectAsksAboutRowEdits()
{
    QFETCH(QString, rows);
    QFETCH(bool, fromPage);
    EditorPageFixture f(QStringLiteral("close_reconnect"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    // A second page on the profile, without changes, is not asked.
    auto quiet = f.page(session, QStringLiteral("Script 2"));
    Answers answers;
    page->prompts.box = std::ref(answers);
    quiet->prompts.box = std::ref(answers);
    QStringList busyAsked;
    bool busyAnswer = true;
    f.browser->confirmHook = [&](const QString &question) {
        busyAsked << question;
        return busyAnswer;
    };
    QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    if (rows == QLatin1String("temporary")) {
        QVERIFY(runScript(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);"
                                                "INSERT INTO items VALUES (1, 'temp one'), (2, 'temp two');")));
    } else if (rows == QLatin1String("transaction")) {
        QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    }
    ResultModel &model = modelOf(*page);
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(model));
    QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
    model.setValue(0, 1, QByteArray("EDITED"));
    QVERIFY(model.hasChanges());
    const int pid = page->connection()->backendPid();
    const auto reconnect = [&] {
        if (fromPage)
            page->reconnectAction->trigger();
        else
            f.browser->reconnectProfile(f.profile.id, true);
    };
    const auto kept = [&] {
        QCOMPARE(session->state(), Session::Connected);
        QCOMPARE(page->connection()->state(), pg::Connection::Ready);
        QCOMPARE(page->connection()->backendPid(), pid);
        QCOMPARE(page->connection()->transactionStatus(), rows == QLatin1String("transaction") ? 2 : 0);
        QVERIFY(model.hasChanges());
        QCOMPARE(model.data(model.index(0, 1)).toString(), QStringLiteral("EDITED"));
    };

    if (rows == QLatin1String("permanent")) {
        reconnect();
        QVERIFY(answers.texts.isEmpty());
        QVERIFY(test::waitUntil([&] { return page->connection()->backendPid() != pid; }));
        QVERIFY(waitReady(*page));
        QVERIFY(model.hasChanges());
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("EDITED"), QStringLiteral("two")}));
        return;
    }

    const QString question = QStringLiteral("Reconnecting discards the row changes not saved yet in Script 1 · test "
                                            "server, whose rows end with the connection they were read on.");
    answers.buttons = {QMessageBox::Cancel};
    reconnect();
    QCOMPARE(answers.texts, QStringList{question});
    QVERIFY(busyAsked.isEmpty());
    test::drainPosted();
    kept();
    if (QTest::currentTestFailed())
        return;

    const bool busy = rows == QLatin1String("transaction");
    busyAnswer = false;
    answers.buttons = {QMessageBox::Discard};
    reconnect();
    QCOMPARE(answers.texts.size(), 2);
    QCOMPARE(busyAsked.size(), busy ? 1 : 0);
    if (busy) {
        test::drainPosted();
        kept();
        if (QTest::currentTestFailed())
            return;
        busyAnswer = true;
        answers.buttons = {QMessageBox::Discard};
        reconnect();
        QCOMPARE(answers.texts.size(), 3);
        QCOMPARE(busyAsked.size(), 2);
    }
    QVERIFY(test::waitUntil([&] { return page->connection()->backendPid() != pid; }));
    QVERIFY(waitReady(*page));
    QVERIFY(!model.hasChanges());
    QCOMPARE(model.rowCount(), 0);
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The row changes not saved yet were discarded.")),
             qPrintable(messagesOf(*page)));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), unchanged);
}

// Each page of the profile is asked in turn, also one on another database
// of the profile; a Cancel on any of them keeps every page as it was, its
// connection and its changes, even those a page before it agreed to
// discard. A page whose rows outlive the reconnect is not asked.
void TestEditorPageClose::reconnectAsksEveryPageBeforeAnyChangeGoes()
{
    EditorPageFixture f(QStringLiteral("close_every_page"));
    QVERIFY(f.exec(itemsTable));
    const test::PgTestServer &pg = test::PgTestServer::instance();
    const QString other = pg.createDatabase(QStringLiteral("close_every_other"));
    const auto dropOther = qScopeGuard([&] { pg.dropDatabase(other); });
    QVERIFY(pg.exec(other, "GRANT ALL ON SCHEMA public TO " + pg.user.toUtf8()));
    QVERIFY(pg.exec(other, itemsTable, nullptr, false));
    Session *session = f.connect();
    auto first = f.page(session);
    auto second = std::make_unique<EditorPage>(f.browser.get(), QStringLiteral("Script 2"), nullptr);
    second->setSession(session, other);
    QVERIFY(waitReady(*second));
    auto permanent = std::make_unique<EditorPage>(f.browser.get(), QStringLiteral("Script 3"), nullptr);
    permanent->setSession(session, other);
    QVERIFY(waitReady(*permanent));
    Answers answers;
    f.browser->confirmHook = [](const QString &) { return true; };
    const std::vector<EditorPage *> pages{first.get(), second.get(), permanent.get()};
    std::vector<int> pids;
    for (EditorPage *page : pages) {
        page->prompts.box = std::ref(answers);
        if (page != permanent.get())
            QVERIFY(runScript(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);"
                                                    "INSERT INTO items VALUES (1, 'temp one'), (2, 'temp two');")));
        QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
        ResultModel &model = modelOf(*page);
        QVERIFY(waitTargetDecided(model));
        QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
        model.setValue(0, 1, QByteArray("EDITED"));
        pids.push_back(page->connection()->backendPid());
    }

    answers.buttons = {QMessageBox::Discard, QMessageBox::Cancel};
    QVERIFY(!f.browser->reconnectProfile(f.profile.id, true));
    QCOMPARE(answers.texts.size(), 2);
    QVERIFY2(answers.texts.at(1).contains(QStringLiteral("Script 2")), qPrintable(answers.texts.at(1)));
    test::drainPosted();
    QCOMPARE(session->state(), Session::Connected);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        QCOMPARE(pages[i]->connection()->backendPid(), pids[i]);
        QVERIFY(modelOf(*pages[i]).hasChanges());
    }

    answers.buttons = {QMessageBox::Discard, QMessageBox::Discard};
    QVERIFY(f.browser->reconnectProfile(f.profile.id, true));
    QCOMPARE(answers.texts.size(), 4);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        QVERIFY(test::waitUntil([&] { return pages[i]->connection()->backendPid() != pids[i]; }));
        QVERIFY(waitReady(*pages[i]));
        QCOMPARE(modelOf(*pages[i]).hasChanges(), pages[i] == permanent.get());
    }
}

QTEST_MAIN(TestEditorPageClose)
#include "tst_editorpage_close.moc"
