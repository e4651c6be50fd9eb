// A COMMIT on its way when the page gives up its connection (closing it,
// "(not connected)", Disconnect, Reconnect), against a server whose COMMIT
// waits for a synchronous standby that is not there: nothing can roll it
// back, so nothing may offer to. The page waits for it in the box that has
// Stop Waiting, and says what the answer was.
#include "EditorPageFixture.h"
#include "StoppedBackend.h"
#include "TcpProxy.h"
#include "WaitBoxExit.h"

#include "pg/Connection.h"
#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::modelOf;
using test::runScript;
using test::waitIdle;
using test::waitReady;
using test::waitTargetDecided;

namespace {

const QByteArray itemsTable = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                              "INSERT INTO items VALUES (1, 'one'), (2, 'two');";
const QStringList committed{QStringLiteral("changed"), QStringLiteral("two")};
const QString unknown = QStringLiteral("whether the server committed the transaction is unknown");

// Answers every question of the page as the user in the report did: Stop
// and Roll Back, or Roll Back, wherever offered; notes titles and texts.
struct RollBackAnswers
{
    QStringList titles;
    QStringList texts;

    QAbstractButton *operator()(QMessageBox &box)
    {
        titles << box.windowTitle();
        texts << box.text();
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::DestructiveRole)
                return button;
        }
        return box.button(QMessageBox::Discard) ? box.button(QMessageBox::Discard) : box.button(QMessageBox::Ok);
    }
};

// Acts when the box of the commit wait shows: the server's wait for the
// standby is cancelled from a connection of the test's own, so the COMMIT is
// answered, with the server's warning.
class CancelWhenShown : public QObject
{
public:
    CancelWhenShown(const EditorPageFixture &f, int pid) : m_f(f), m_pid(pid) { qApp->installEventFilter(this); }
    ~CancelWhenShown() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (event->type() != QEvent::Show || !box || box->windowTitle() != QLatin1String("Committing"))
            return false;
        ++shown;
        QMetaObject::invokeMethod(
            this,
            [this] {
                QCOMPARE(m_f.column("SELECT pg_cancel_backend(" + QByteArray::number(m_pid) + ")"),
                         QStringList{QStringLiteral("t")});
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    const EditorPageFixture &m_f;
    int m_pid;
};

// Resumes a stopped backend when the box of the commit wait shows.
class ResumeWhenShown : public QObject
{
public:
    explicit ResumeWhenShown(test::StoppedBackend &backend) : m_backend(backend) { qApp->installEventFilter(this); }
    ~ResumeWhenShown() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (event->type() != QEvent::Show || !box || box->windowTitle() != QLatin1String("Committing"))
            return false;
        ++shown;
        QMetaObject::invokeMethod(this, [this] { m_backend.resume(); }, Qt::QueuedConnection);
        return false;
    }

private:
    test::StoppedBackend &m_backend;
};

bool messagesShown(const EditorPage &page)
{
    const ResultPanel *tabs = page.resultPanel();
    return tabs->tabText(tabs->currentIndex()).remove(QLatin1Char('&')) == QLatin1String("Messages");
}

// Sends the UPDATE of row 1 and its COMMIT in the way named; the COMMIT is
// on its way when this returns.
void sendCommit(const EditorPageFixture &f, EditorPage &page, const QString &sender)
{
    const QString update = QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1");
    if (sender == QLatin1String("Save")) {
        ResultModel &model = modelOf(page);
        QVERIFY(runScript(page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
        QVERIFY(waitTargetDecided(model));
        QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
        model.setValue(0, 1, QByteArray("changed"));
        page.saveChanges(false);
        return;
    }
    if (sender == QLatin1String("COMMIT PREPARED")) {
        // The PREPARE would wait for the standby too.
        QVERIFY(runScript(page, QStringLiteral("SET synchronous_commit = off")));
        QVERIFY(runScript(page, QStringLiteral("BEGIN")));
        QVERIFY(runScript(page, update));
        QVERIFY(runScript(page, QStringLiteral("PREPARE TRANSACTION '%1'").arg(f.database)));
        QVERIFY(runScript(page, QStringLiteral("SET synchronous_commit = on")));
        test::startScript(page, QStringLiteral("COMMIT PREPARED '%1'").arg(f.database));
        return;
    }
    page.beginAction->trigger();
    QVERIFY(waitIdle(page));
    QVERIFY(runScript(page, update));
    QCOMPARE(page.connection()->transactionStatus(), 2);
    if (sender == QLatin1String("toolbar after rows"))
        QVERIFY(runScript(page, QStringLiteral("SELECT count(*) FROM items")));
    if (sender.startsWith(QLatin1String("toolbar")))
        page.commitAction->trigger();
    else
        test::startScript(page, sender);
}

} // namespace

class TestEditorPageCommitWait : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void commitOnItsWayIsWaitedFor_data();
    void commitOnItsWayIsWaitedFor();
    void commitAnsweredCleanlyLetsTheCloseGoOn_data();
    void commitAnsweredCleanlyLetsTheCloseGoOn();
    void runningStatementQuestionIsTitledForIt();
    void prepareOnItsWayIsWaitedFor_data();
    void prepareOnItsWayIsWaitedFor();
    void commitSentWhileAskedIsNotRolledBack_data();
    void commitSentWhileAskedIsNotRolledBack();
    void commitWarningSaidOnce_data();
    void commitWarningSaidOnce();
    void busyQuestionLooksAgainAfterItsYes_data();
    void busyQuestionLooksAgainAfterItsYes();
    void saveEndedWhileDiscardWasAsked_data();
    void saveEndedWhileDiscardWasAsked();
    void closeQuestionsCommitAnsweredWithAWarning_data();
    void closeQuestionsCommitAnsweredWithAWarning();
    void saveInTheOpenTransactionIsNotFinal_data();
    void saveInTheOpenTransactionIsNotFinal();
};

void TestEditorPageCommitWait::commitOnItsWayIsWaitedFor_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("answered");
    const QStringList senders{QStringLiteral("toolbar"),          QStringLiteral("Save"), QStringLiteral("COMMIT"),
                              QStringLiteral("END"),              QStringLiteral("COMMIT AND CHAIN"),
                              QStringLiteral("COMMIT PREPARED")};
    const QStringList actions{QStringLiteral("close"), QStringLiteral("(not connected)"), QStringLiteral("Disconnect"),
                              QStringLiteral("Reconnect")};
    for (const QString &sender : senders) {
        for (const QString &action : actions)
            QTest::addRow("%s, %s, Stop Waiting", qPrintable(sender), qPrintable(action)) << sender << action << false;
    }
    for (const QString &action : actions)
        QTest::addRow("toolbar, %s, answered", qPrintable(action)) << QStringLiteral("toolbar") << action << true;
    for (const QString &sender : senders.mid(1))
        QTest::addRow("%s, close, answered", qPrintable(sender)) << sender << QStringLiteral("close") << true;
}

// Whatever sent the COMMIT, the page asks nothing before its answer: no
// question offers or promises a roll back, not the page's, not the row
// edits' and not the busy editors'. It waits in the Committing box. Stop
// Waiting closes the connection, calls the action off and says the outcome
// is unknown. An answer lets the action go on, the page saying that the
// transaction was committed locally with the server's warning; a page about
// to close stays instead, so that this can be read. Either way the server
// has the UPDATE: it was never the page's to roll back.
void TestEditorPageCommitWait::commitOnItsWayIsWaitedFor()
{
    QFETCH(QString, sender);
    QFETCH(QString, action);
    QFETCH(bool, answered);
    EditorPageFixture f(QStringLiteral("commit_wait"));
    QVERIFY(f.exec(itemsTable));
    const auto prepared = qScopeGuard([&] {
        if (sender == QLatin1String("COMMIT PREPARED"))
            test::PgTestServer::instance().exec(f.database, "ROLLBACK PREPARED '" + f.database.toUtf8() + "'");
    });
    Session *session = f.connect();
    auto page = f.page(session);
    QPointer<EditorPage> guard(page.get());
    const int pid = page->connection()->backendPid();
    QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    RollBackAnswers answers;
    page->prompts.box = std::ref(answers);
    QStringList busyAsked;
    f.browser->confirmHook = [&](const QString &question) {
        busyAsked << question;
        return true;
    };

    sendCommit(f, *page, sender);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(page->isRunning());
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("SyncRep")));
    const qsizetype askedBefore = answers.texts.size();
    std::optional<test::WaitBoxExit> stop;
    std::optional<CancelWhenShown> cancel;
    if (answered)
        cancel.emplace(f, pid);
    else
        stop.emplace(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));

    bool agreed = false;
    if (action == QLatin1String("close"))
        agreed = page->maybeClose();
    else if (action == QLatin1String("(not connected)"))
        agreed = page->changeConnection(nullptr, QString());
    else if (action == QLatin1String("Disconnect"))
        agreed = f.browser->disconnectProfile(f.profile.id, true);
    else
        agreed = f.browser->reconnectProfile(f.profile.id, true);
    QVERIFY(guard);

    // Nothing was asked before the answer or the Stop Waiting.
    QVERIFY2(answers.texts.size() == askedBefore || answered, qPrintable(answers.texts.join(QLatin1Char('\n'))));
    QVERIFY2(busyAsked.isEmpty() || answered, qPrintable(busyAsked.join(QLatin1Char('\n'))));
    QCOMPARE(answered ? cancel->shown : stop->shown, 1);
    const QString messages = messagesOf(*page);
    if (!answered) {
        QVERIFY(stop->stillShownAfterEscape);
        QVERIFY(!agreed);
        QVERIFY2(messages.contains(unknown), qPrintable(messages));
        QVERIFY2(messages.contains(QStringLiteral("Stopped waiting for the COMMIT: the connection to test server was closed.")),
                 qPrintable(messages));
        QVERIFY(messagesShown(*page));
        QCOMPARE(page->session(), session);
        QCOMPARE(session->state(), Session::Connected);
        QVERIFY(waitReady(*page));
        QVERIFY(page->connection()->backendPid() != pid);
    } else {
        // The answer came: "committed locally", in the page's words and the server's.
        QVERIFY2(messages.contains(QStringLiteral("Committed, with the server's warning: WARNING:  canceling "
                                                  "wait for synchronous replication")),
                 qPrintable(messages));
        QVERIFY2(messages.contains(QStringLiteral("The transaction has already committed locally")),
                 qPrintable(messages));
        QVERIFY2(!messages.contains(QStringLiteral("Rolled back before")), qPrintable(messages));
        QVERIFY(messagesShown(*page));
        const bool chained = sender == QLatin1String("COMMIT AND CHAIN");
        if (action == QLatin1String("close")) {
            // Closed, the page would take the warning with it.
            QVERIFY(!agreed);
            QVERIFY2(messages.contains(QStringLiteral("The page stays open, so that this can be read.")),
                     qPrintable(messages));
            QCOMPARE(answers.texts.size(), askedBefore);
            QCOMPARE(page->connection()->transactionStatus(), chained ? 2 : 0);
        } else {
            QVERIFY(agreed);
            if (action == QLatin1String("(not connected)")) {
                QVERIFY(!page->session());
            } else if (action == QLatin1String("Disconnect")) {
                QVERIFY(!page->session());
                QVERIFY(f.browser->connectedSessions().empty());
            } else {
                QVERIFY(test::waitUntil([&] { return page->connection()->backendPid() != pid; }));
                QVERIFY(waitReady(*page));
            }
        }
    }
    if (sender == QLatin1String("Save"))
        QVERIFY(!modelOf(*page).hasChanges() || !answered);
    page.reset();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
}

void TestEditorPageCommitWait::commitAnsweredCleanlyLetsTheCloseGoOn_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("the backend runs again") << true;
    QTest::newRow("Stop Waiting") << false;
}

// A frozen backend holds the toolbar's COMMIT: the page asks nothing and
// waits. Once the backend runs again the COMMIT is answered without a
// warning, and the close goes on, having said so; Stop Waiting instead
// gives up the connection, keeps the page and says the outcome is unknown.
void TestEditorPageCommitWait::commitAnsweredCleanlyLetsTheCloseGoOn()
{
    QFETCH(bool, answered);
    EditorPageFixture f(QStringLiteral("commit_frozen"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    const int pid = page->connection()->backendPid();
    RollBackAnswers answers;
    page->prompts.box = std::ref(answers);
    page->beginAction->trigger();
    QVERIFY(waitIdle(*page));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    test::StoppedBackend backend(pid);
    QVERIFY(backend.stopped());
    page->commitAction->trigger();
    QVERIFY(page->isRunning());
    std::optional<ResumeWhenShown> resume;
    std::optional<test::WaitBoxExit> stop;
    if (answered)
        resume.emplace(backend);
    else
        stop.emplace(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));

    const bool agreed = page->maybeClose();
    QVERIFY2(!backend.resumedByNet(), "the page waited for the safety net");
    QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join(QLatin1Char('\n'))));
    QCOMPARE(agreed, answered);
    const QString messages = messagesOf(*page);
    if (answered) {
        QCOMPARE(resume->shown, 1);
        QVERIFY2(messages.contains(QStringLiteral("Committed.")), qPrintable(messages));
        QVERIFY2(messages.contains(QStringLiteral("Committed before closing it.")), qPrintable(messages));
        QCOMPARE(page->connection()->transactionStatus(), 0);
        // A later page's Cancel keeps it after all: it says what became of its transaction.
        page->closeCancelled();
        QVERIFY2(messagesOf(*page).contains(QStringLiteral("its transaction stays committed")),
                 qPrintable(messagesOf(*page)));
    } else {
        QCOMPARE(stop->shown, 1);
        QVERIFY2(messages.contains(unknown), qPrintable(messages));
        QVERIFY2(!messages.contains(QStringLiteral("Committed")), qPrintable(messages));
        QCOMPARE(page->session(), session);
    }
    page.reset();
    backend.resume();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    if (answered)
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
    QVERIFY(test::waitForExternal([] { return pg::Connection::cancelledStatementsEnding() == 0; }));
}

// A running statement that is no COMMIT is asked about as before, under a
// title that says what is asked; it promises a roll back only of what a
// transaction open before it holds.
void TestEditorPageCommitWait::runningStatementQuestionIsTitledForIt()
{
    EditorPageFixture f(QStringLiteral("commit_running"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    const int pid = page->connection()->backendPid();
    QStringList titles;
    QStringList texts;
    QStringList buttons;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        titles << box.windowTitle();
        texts << box.text();
        for (QAbstractButton *button : box.buttons())
            buttons << button->text();
        return box.button(QMessageBox::Cancel);
    };

    test::startScript(*page, QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("PgSleep")));
    QVERIFY(!page->maybeClose());
    QCOMPARE(titles, QStringList{QStringLiteral("Statement Running")});
    QVERIFY2(texts.last().contains(QStringLiteral("It is rolled back only if the server stops it before it finishes")),
             qPrintable(texts.last()));
    QVERIFY(buttons.contains(QStringLiteral("&Stop and Roll Back")));
    QVERIFY(!buttons.contains(QStringLiteral("&Commit")));
    page->cancel();
    QVERIFY(waitIdle(*page));

    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    test::startScript(*page, QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("PgSleep")));
    QVERIFY(!page->changeConnection(nullptr, QString()));
    QCOMPARE(titles.last(), QStringLiteral("Statement Running"));
    QVERIFY2(texts.last().endsWith(QStringLiteral("Anything it changed is rolled back.")), qPrintable(texts.last()));
    page->cancel();
    QVERIFY(waitIdle(*page));
    QCOMPARE(page->connection()->transactionStatus(), 3);

    QVERIFY(!page->maybeClose());
    QCOMPARE(titles.last(), QStringLiteral("Open Transaction"));
    QCOMPARE(session->state(), Session::Connected);
}

void TestEditorPageCommitWait::prepareOnItsWayIsWaitedFor_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("Stop Waiting") << false;
    QTest::newRow("answered") << true;
}

// A PREPARE TRANSACTION waits for the standby as a COMMIT does, and once
// prepared the transaction outlives the connection: no roll back may be
// promised for it either. The close waits, and says what became of it.
void TestEditorPageCommitWait::prepareOnItsWayIsWaitedFor()
{
    QFETCH(bool, answered);
    EditorPageFixture f(QStringLiteral("prepare_wait"));
    QVERIFY(f.exec(itemsTable));
    const QByteArray gid = f.database.toUtf8();
    const auto prepared = qScopeGuard(
        [&] { test::PgTestServer::instance().exec(f.database, "ROLLBACK PREPARED '" + gid + "'"); });
    Session *session = f.connect();
    auto page = f.page(session);
    const int pid = page->connection()->backendPid();
    RollBackAnswers answers;
    page->prompts.box = std::ref(answers);
    QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    test::startScript(*page, QStringLiteral("PREPARE TRANSACTION '%1'").arg(f.database));
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("SyncRep")));
    std::optional<test::WaitBoxExit> stop;
    std::optional<CancelWhenShown> cancel;
    if (answered)
        cancel.emplace(f, pid);
    else
        stop.emplace(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));

    QVERIFY(!page->maybeClose());
    QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join(QLatin1Char('\n'))));
    QCOMPARE(answered ? cancel->shown : stop->shown, 1);
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(answered ? QStringLiteral("Prepared, with the server's warning")
                                        : QStringLiteral("whether the server prepared the transaction")),
             qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("Committed")), qPrintable(messages));
    page.reset();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT gid FROM pg_prepared_xacts WHERE gid = '" + gid + "'"), QStringList{f.database});
}

void TestEditorPageCommitWait::commitSentWhileAskedIsNotRolledBack_data()
{
    QTest::addColumn<bool>("waiting");
    QTest::newRow("the COMMIT waits for the standby") << true;
    QTest::newRow("the COMMIT is answered") << false;
}

// A script's COMMIT behind a statement that waits for a lock: the close asks
// about the running statement, and while the question is open the lock goes,
// the statement ends and the COMMIT is sent. Stop and Roll Back can no longer
// be done: the page waits for the COMMIT if it is still on its way, rolls
// nothing back, says so and stays.
void TestEditorPageCommitWait::commitSentWhileAskedIsNotRolledBack()
{
    QFETCH(bool, waiting);
    EditorPageFixture f(QStringLiteral("commit_asked"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    auto holder = f.page(session);
    const int pid = page->connection()->backendPid();
    QVERIFY(runScript(*holder, QStringLiteral("SELECT pg_advisory_lock(4242)")));
    if (waiting)
        QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    test::startScript(*page, QStringLiteral("SELECT pg_advisory_xact_lock(4242);\nCOMMIT;"));
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("advisory")));
    QStringList titles;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        titles << box.windowTitle();
        if (box.windowTitle() == QLatin1String("Statement Running")) {
            [&] { QVERIFY(runScript(*holder, QStringLiteral("SELECT pg_advisory_unlock(4242)"))); }();
            if (waiting)
                [&] { QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("SyncRep"))); }();
            else
                [&] { QVERIFY(waitIdle(*page)); }();
        }
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::DestructiveRole)
                return button;
        }
        return box.button(QMessageBox::Ok);
    };
    test::WaitBoxExit stop(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));

    QVERIFY(!page->maybeClose());
    QCOMPARE(titles.first(), QStringLiteral("Statement Running"));
    QCOMPARE(stop.shown, waiting ? 1 : 0);
    const QString messages = messagesOf(*page);
    // Stop Waiting cut the COMMIT short: what the server did is unknown, and
    // the page says no more than that.
    QVERIFY2(messages.contains(waiting ? QStringLiteral("whether the server committed it is unknown, and closing it "
                                                        "is called off")
                                       : QStringLiteral("nothing was rolled back, and closing it is called off")),
             qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("Rolled back")), qPrintable(messages));
    if (waiting) {
        QVERIFY2(messages.contains(unknown), qPrintable(messages));
        QVERIFY2(!messages.contains(QStringLiteral("nothing was rolled back")), qPrintable(messages));
    }
    QVERIFY(messagesShown(*page));
    page.reset();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
}

void TestEditorPageCommitWait::commitWarningSaidOnce_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("closing");
    QTest::addColumn<bool>("noticeFirst");
    const auto rows = [](const char *name, const QString &sender, bool closing) {
        for (const bool noticeFirst : {false, true})
            QTest::addRow("%s, the warning %s the answer", name, noticeFirst ? "before" : "with")
                << sender << closing << noticeFirst;
    };
    rows("toolbar", QStringLiteral("toolbar"), false);
    rows("toolbar waited for at close", QStringLiteral("toolbar"), true);
    rows("Save waited for at close", QStringLiteral("Save"), true);
    rows("typed COMMIT waited for at close", QStringLiteral("COMMIT"), true);
    // Rows of no table, read in the transaction: once it is answered, the
    // page asks whether they may end with the backend.
    rows("toolbar after rows, waited for at close", QStringLiteral("toolbar after rows"), true);
    rows("typed COMMIT joined with a query, waited for at close",
         QStringLiteral("COMMIT \\; SELECT count(*) FROM items"), true);
}

// A COMMIT whose wait for the standby is cut short by a cancel from
// elsewhere: the page says it was committed with the server's warning, once,
// never a bare "Committed.", also when the close waits for a COMMIT whose
// own line says so (the toolbar's, a save's). The server sends the warning
// as soon as it is raised and the answer after it, so the page may read the
// two apart: the second row of each holds the answer back until the page
// has had the warning.
void TestEditorPageCommitWait::commitWarningSaidOnce()
{
    QFETCH(QString, sender);
    QFETCH(bool, closing);
    QFETCH(bool, noticeFirst);
    EditorPageFixture f(QStringLiteral("commit_warned"));
    QVERIFY(f.exec(itemsTable));
    test::Proxy proxy(quint16(test::PgTestServer::instance().port));
    proxy.byMessage = true;
    QVERIFY(proxy.listen());
    // As profiles have it: the server answers the request for encryption
    // with one byte, before its first message.
    f.profile.sslMode = QStringLiteral("prefer");
    f.connectThrough(proxy.port());
    Session *session = f.connect();
    auto page = f.page(session);
    QPointer<EditorPage> guard(page.get());
    const int pid = page->connection()->backendPid();
    QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    if (noticeFirst) {
        proxy.splitAfter("canceling wait for synchronous replication");
        QObject::connect(page->connection(), &pg::Connection::notice, &proxy, [&proxy] { proxy.releaseAnswer(); });
    }
    const QByteArray cancelWait = "SELECT pg_cancel_backend(" + QByteArray::number(pid) + ")";
    sendCommit(f, *page, sender);
    if (QTest::currentTestFailed())
        return;
    if (closing) {
        QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("SyncRep")));
        CancelWhenShown cancel(f, pid);
        // Closed, the page would take the warning with it.
        QVERIFY(!page->maybeClose());
        QVERIFY(guard);
        QCOMPARE(cancel.shown, 1);
    } else {
        QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("SyncRep")));
        QCOMPARE(f.column(cancelWait), QStringList{QStringLiteral("t")});
        QVERIFY(waitIdle(*page));
    }
    QCOMPARE(proxy.answerHeld(), false);
    // A warning read after the answer is on its way still: a statement after it flushes it.
    QVERIFY(runScript(*page, QStringLiteral("SELECT 1")));
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(QStringLiteral("Committed, with the server's warning: WARNING:  canceling wait for "
                                              "synchronous replication")),
             qPrintable(messages));
    QCOMPARE(messages.count(QStringLiteral("canceling wait for synchronous replication")), 1);
    QVERIFY2(!messages.contains(QRegularExpression(QStringLiteral("^\\S+\\s+Committed\\.$"),
                                                   QRegularExpression::MultilineOption)),
             qPrintable(messages));
    if (closing)
        QVERIFY2(messages.contains(QStringLiteral("The page stays open, so that this can be read.")),
                 qPrintable(messages));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
}

namespace {

// Sends the UPDATE of row 1 and what makes it final, typed after it or a
// save's own COMMIT, while the holder's transaction holds the row: the
// UPDATE waits for the lock when this returns.
void sendBehindLock(const EditorPageFixture &f, EditorPage &page, EditorPage &holder, const QString &sender)
{
    const int pid = page.connection()->backendPid();
    if (sender == QLatin1String("Save")) {
        ResultModel &model = modelOf(page);
        QVERIFY(runScript(page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
        QVERIFY(waitTargetDecided(model));
        QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
        model.setValue(0, 1, QByteArray("changed"));
    }
    QVERIFY(runScript(holder, QStringLiteral("BEGIN")));
    QVERIFY(runScript(holder, QStringLiteral("SELECT id FROM items WHERE id = 1 FOR UPDATE")));
    if (sender == QLatin1String("Save")) {
        page.saveChanges(false);
    } else {
        QVERIFY(runScript(page, QStringLiteral("BEGIN")));
        test::startScript(page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1;\nCOMMIT;"));
    }
    QVERIFY(page.isRunning());
    QVERIFY(f.waitForLock(pid));
}

// Lets the lock go, and waits until what was sent behind it has made the
// UPDATE final or waits for the standby to.
void releaseLock(const EditorPageFixture &f, EditorPage &page, EditorPage &holder, bool standby)
{
    QVERIFY(runScript(holder, QStringLiteral("ROLLBACK")));
    if (standby)
        QVERIFY(f.waitForWaitEvent(page.connection()->backendPid(), QStringLiteral("SyncRep")));
    else
        QVERIFY(waitIdle(page));
}

} // namespace

void TestEditorPageCommitWait::busyQuestionLooksAgainAfterItsYes_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("outcome");
    for (const QString &sender : {QStringLiteral("typed COMMIT"), QStringLiteral("Save")}) {
        for (const QString &action : {QStringLiteral("Disconnect"), QStringLiteral("Reconnect")}) {
            for (const QString &outcome : {QStringLiteral("answered"), QStringLiteral("Stop Waiting"),
                                          QStringLiteral("answered with a warning"), QStringLiteral("failed")})
                QTest::addRow("%s, %s, %s", qPrintable(sender), qPrintable(action), qPrintable(outcome))
                    << sender << action << outcome;
        }
    }
}

// The busy editors' question ("… Disconnecting rolls them back. Go on
// anyway?") is asked while an UPDATE waits for a row lock with a COMMIT
// behind it, typed or a save's. While it is open the lock goes and the
// COMMIT is sent: answered at once, or waiting for the standby. After the
// Yes the page looks again: it waits for the COMMIT (the Committing box),
// cuts nothing, calls the action off and says so; a save's changes are
// never called discarded. Messages says what the server did: committed,
// failed (a deferred check refuses the COMMIT), or unknown after Stop
// Waiting.
void TestEditorPageCommitWait::busyQuestionLooksAgainAfterItsYes()
{
    QFETCH(QString, sender);
    QFETCH(QString, action);
    QFETCH(QString, outcome);
    const bool standby = outcome == QLatin1String("Stop Waiting") || outcome == QLatin1String("answered with a warning");
    const bool failing = outcome == QLatin1String("failed");
    EditorPageFixture f(QStringLiteral("busy_recheck"));
    QVERIFY(f.exec(itemsTable));
    if (failing)
        QVERIFY(f.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
                       "CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON items DEFERRABLE INITIALLY DEFERRED "
                       "FOR EACH ROW EXECUTE FUNCTION refuse();"));
    Session *session = f.connect();
    auto page = f.page(session);
    auto holder = f.page(session, QStringLiteral("Holder"));
    const int pid = page->connection()->backendPid();
    if (standby)
        QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    RollBackAnswers answers;
    page->prompts.box = std::ref(answers);
    sendBehindLock(f, *page, *holder, sender);
    if (QTest::currentTestFailed())
        return;

    QStringList busyAsked;
    f.browser->confirmHook = [&](const QString &question) {
        busyAsked << question;
        releaseLock(f, *page, *holder, standby);
        return true;
    };
    std::optional<test::WaitBoxExit> stop;
    std::optional<CancelWhenShown> cancel;
    if (outcome == QLatin1String("Stop Waiting"))
        stop.emplace(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));
    else if (standby)
        cancel.emplace(f, pid);

    const bool agreed = action == QLatin1String("Disconnect") ? f.browser->disconnectProfile(f.profile.id, true)
                                                              : f.browser->reconnectProfile(f.profile.id, true);
    QCOMPARE(busyAsked.size(), 1);
    QVERIFY(!agreed);
    QCOMPARE(page->session(), session);
    QCOMPARE(session->state(), Session::Connected);
    QVERIFY2(answers.texts.isEmpty(), qPrintable(answers.texts.join(QLatin1Char('\n'))));
    const QString messages = messagesOf(*page);
    const bool saved = sender == QLatin1String("Save");
    QString calledOff;
    if (outcome == QLatin1String("Stop Waiting"))
        calledOff = saved ? QStringLiteral("whether the server holds them is unknown, and %1 is called off.")
                          : QStringLiteral("whether the server committed it is unknown, and %1 is called off.");
    else if (failing)
        calledOff = saved ? QStringLiteral("and the save failed: %1 is called off.")
                          : QStringLiteral("and it failed: %1 is called off.");
    else
        calledOff = saved ? QStringLiteral("they were not discarded, and %1 is called off.")
                          : QStringLiteral("nothing was rolled back, and %1 is called off.");
    calledOff = calledOff.arg(action == QLatin1String("Disconnect") ? QStringLiteral("disconnecting")
                                                                    : QStringLiteral("reconnecting"));
    QVERIFY2(messages.contains(calledOff), qPrintable(messages));
    if (outcome != QLatin1String("answered") && outcome != QLatin1String("answered with a warning"))
        QVERIFY2(!messages.contains(QStringLiteral("nothing was rolled back")) && !messages.contains(QStringLiteral("not discarded")),
                 qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("were discarded")), qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("Rolled back")), qPrintable(messages));
    QVERIFY(messagesShown(*page));
    if (outcome == QLatin1String("Stop Waiting")) {
        QCOMPARE(stop->shown, 1);
        QVERIFY2(messages.contains(unknown), qPrintable(messages));
        QVERIFY(waitReady(*page));
    } else {
        // Nothing cut it: the page keeps its backend.
        if (standby) {
            QCOMPARE(cancel->shown, 1);
            QVERIFY2(messages.contains(QStringLiteral("Committed, with the server's warning")), qPrintable(messages));
        }
        QCOMPARE(page->connection()->backendPid(), pid);
        QCOMPARE(page->connection()->transactionStatus(), 0);
        if (failing)
            QVERIFY2(messages.contains(QStringLiteral("refused at commit")), qPrintable(messages));
        // A failed save keeps its edits to be saved again.
        if (saved)
            QCOMPARE(modelOf(*page).hasChanges(), failing);
    }
    page.reset();
    holder.reset();
    QVERIFY(test::waitForExternal([&] { return f.backendGone(pid); }));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             failing ? (QStringList{QStringLiteral("one"), QStringLiteral("two")}) : committed);
}

void TestEditorPageCommitWait::saveEndedWhileDiscardWasAsked_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("close") << QStringLiteral("close");
    QTest::newRow("switch to another database") << QStringLiteral("switch");
}

// A save waits for a row lock; closing the page, or switching it to another
// database, asks whether to discard the row changes not saved yet. While
// the question is open the lock goes and the save commits. Discard no
// longer holds: nothing was discarded, the action is called off, and the
// page stays with its log saying so.
void TestEditorPageCommitWait::saveEndedWhileDiscardWasAsked()
{
    QFETCH(QString, action);
    EditorPageFixture f(QStringLiteral("save_recheck"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    auto holder = f.page(session, QStringLiteral("Holder"));
    QPointer<EditorPage> guard(page.get());
    sendBehindLock(f, *page, *holder, QStringLiteral("Save"));
    if (QTest::currentTestFailed())
        return;
    QStringList titles;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        titles << box.windowTitle();
        if (box.button(QMessageBox::Discard))
            releaseLock(f, *page, *holder, false);
        return box.button(QMessageBox::Discard) ? box.button(QMessageBox::Discard) : box.button(QMessageBox::Cancel);
    };

    const bool agreed =
        action == QLatin1String("close") ? page->maybeClose() : page->changeConnection(session, QStringLiteral("postgres"));
    QCOMPARE(titles, QStringList{action == QLatin1String("close") ? QStringLiteral("Unsaved Row Changes")
                                                                  : QStringLiteral("Switch Connection")});
    QVERIFY(!agreed);
    QVERIFY(guard);
    QCOMPARE(page->database(), QString());
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(messages));
    QVERIFY2(messages.contains(QStringLiteral("they were not discarded, and %1 is called off.")
                                   .arg(action == QLatin1String("close") ? QStringLiteral("closing it")
                                                                         : QStringLiteral("switching the connection"))),
             qPrintable(messages));
    QVERIFY(messagesShown(*page));
    QVERIFY(!modelOf(*page).hasChanges());
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
}

void TestEditorPageCommitWait::closeQuestionsCommitAnsweredWithAWarning_data()
{
    QTest::addColumn<bool>("rowsRead");
    QTest::newRow("nothing read") << false;
    // Once it is answered, the page asks whether they may end with the backend.
    QTest::newRow("rows of no table read in the transaction") << true;
}

// The close question's Commit, whose COMMIT waits for the standby until the
// wait is cancelled from elsewhere: committed with the server's warning,
// the page stays open so that the warning can be read.
void TestEditorPageCommitWait::closeQuestionsCommitAnsweredWithAWarning()
{
    QFETCH(bool, rowsRead);
    EditorPageFixture f(QStringLiteral("close_warned"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    QPointer<EditorPage> guard(page.get());
    const int pid = page->connection()->backendPid();
    QVERIFY(runScript(*page, QStringLiteral("SET synchronous_commit = on")));
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    if (rowsRead)
        QVERIFY(runScript(*page, QStringLiteral("SELECT count(*) FROM items")));
    QStringList titles;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        titles << box.windowTitle();
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == QMessageBox::AcceptRole)
                return button;
        }
        return box.button(QMessageBox::Cancel);
    };
    CancelWhenShown cancel(f, pid);

    QVERIFY(!page->maybeClose());
    QVERIFY(guard);
    QCOMPARE(titles, QStringList{QStringLiteral("Open Transaction")});
    QCOMPARE(cancel.shown, 1);
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(QStringLiteral("Committed, with the server's warning")), qPrintable(messages));
    QVERIFY2(messages.contains(QStringLiteral("The page stays open, so that this can be read.")), qPrintable(messages));
    QVERIFY(messagesShown(*page));
    QCOMPARE(page->connection()->transactionStatus(), 0);
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), committed);
}

void TestEditorPageCommitWait::saveInTheOpenTransactionIsNotFinal_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("close") << QStringLiteral("close");
    QTest::newRow("switch to another database") << QStringLiteral("switch");
}

// A save inside the user's transaction ends with RELEASE SAVEPOINT, which
// makes nothing final. When it goes out while the row changes' question is
// open, Discard still holds: nothing is called off, and the transaction's
// own question, which the changes are now part of, follows.
void TestEditorPageCommitWait::saveInTheOpenTransactionIsNotFinal()
{
    QFETCH(QString, action);
    EditorPageFixture f(QStringLiteral("save_in_transaction"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    auto holder = f.page(session, QStringLiteral("Holder"));
    QPointer<EditorPage> guard(page.get());
    const int pid = page->connection()->backendPid();
    ResultModel &model = modelOf(*page);
    QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
    QVERIFY(waitTargetDecided(model));
    QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
    model.setValue(0, 1, QByteArray("changed"));
    QVERIFY(runScript(*holder, QStringLiteral("BEGIN")));
    QVERIFY(runScript(*holder, QStringLiteral("SELECT id FROM items WHERE id = 1 FOR UPDATE")));
    page->saveChanges(false);
    QVERIFY(page->isRunning());
    QVERIFY(f.waitForLock(pid));

    QStringList titles;
    page->prompts.box = [&](QMessageBox &box) -> QAbstractButton * {
        titles << box.windowTitle();
        if (box.button(QMessageBox::Discard)) {
            releaseLock(f, *page, *holder, false);
            return box.button(QMessageBox::Discard);
        }
        return box.button(QMessageBox::Cancel);
    };
    const bool agreed = action == QLatin1String("close") ? page->maybeClose()
                                                         : page->changeConnection(session, QStringLiteral("postgres"));
    QVERIFY(!agreed);
    QVERIFY(guard);
    QCOMPARE(titles, (QStringList{action == QLatin1String("close") ? QStringLiteral("Unsaved Row Changes")
                                                                   : QStringLiteral("Switch Connection"),
                                  QStringLiteral("Open Transaction")}));
    const QString messages = messagesOf(*page);
    QVERIFY2(messages.contains(QStringLiteral("Saved 1 change(s) in the open transaction.")), qPrintable(messages));
    QVERIFY2(!messages.contains(QStringLiteral("called off")), qPrintable(messages));
    QCOMPARE(page->connection()->transactionStatus(), 2);
    QCOMPARE(page->connection()->backendPid(), pid);
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

QTEST_MAIN(TestEditorPageCommitWait)
#include "tst_editorpage_commitwait.moc"
