// The profile's own connection (the tree's and the catalog's) ends while
// editor pages use theirs, against a real server: by the server's
// idle_session_timeout, or by pg_terminate_backend of that backend alone.
// The pages keep their connections, their transactions and their running
// statements; a page whose own backend ends too says so, as always.
#include "EditorPageFixture.h"

#include "browser/BrowserModel.h"
#include "pg/QueryRunner.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QThread>
#include <QTreeView>

#include <optional>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::runStep;
using test::startScript;
using test::waitIdle;
using test::waitReady;
using test::waitUntil;

namespace {

const QByteArray itemsTable = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                              "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');";
constexpr int gateLock = 4711;

// Runs sql on the runner and waits for its outcome: the error text, empty on success.
QString runAndWait(pg::QueryRunner &runner, const QByteArray &sql)
{
    std::optional<QString> error;
    QObject context;
    runner.run(sql, &context, [&error](const pg::QueryOutcome &outcome) { error = outcome.error; });
    if (!waitUntil([&] { return error.has_value(); }))
        return QStringLiteral("no answer");
    return *error;
}

// Whether that backend waits for a lock now.
bool waitsForLock(const EditorPageFixture &f, int pid)
{
    return f.column("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
                    + QByteArray::number(pid))
        == QStringList{QStringLiteral("1")};
}

QString connectionBoxText(const EditorPage &page)
{
    return page.findChild<QComboBox *>()->currentText();
}

} // namespace

class TestEditorPageProfileEnded : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void pagesKeepTheirConnections_data();
    void pagesKeepTheirConnections();
    void pagesFailWithTheServer_data();
    void pagesFailWithTheServer();
};

void TestEditorPageProfileEnded::pagesKeepTheirConnections_data()
{
    QTest::addColumn<bool>("timeout");
    QTest::newRow("idle_session_timeout") << true;
    QTest::newRow("pg_terminate_backend") << false;
}

void TestEditorPageProfileEnded::pagesKeepTheirConnections()
{
    QFETCH(bool, timeout);
    EditorPageFixture f(QStringLiteral("profile_ended"));
    QVERIFY(f.exec(itemsTable));
    const test::PgTestServer &pg = test::PgTestServer::instance();

    // The test's own connection holds what the others wait for: a lock
    // that keeps the profile's connection busy, so it is not idle before
    // the pages are at work, and row 2, which the running page's UPDATE waits for.
    pg::Connection holder;
    pg::QueryRunner holderRunner(&holder);
    holder.open(pg.conninfo(f.database, false));
    QCOMPARE(runAndWait(holderRunner, "SELECT pg_advisory_lock(" + QByteArray::number(gateLock) + ")"), QString());
    QCOMPARE(runAndWait(holderRunner, "BEGIN; UPDATE items SET name = 'held' WHERE id = 2"), QString());

    // The database ends connections idle for a second; only the profile's
    // own connection starts while that holds, and its first query waits for
    // the lock. The server may end it while it is idle before that query
    // arrives (a slow machine): then it connects again and tries once more.
    if (timeout)
        QVERIFY(pg.exec(f.database, "ALTER DATABASE " + f.database.toUtf8() + " SET idle_session_timeout = '1s'"));
    Session *session = f.connect();
    QObject gateContext;
    int mainPid = 0;
    for (int attempt = 0; attempt < 10 && !mainPid; ++attempt) {
        if (session->state() != Session::Connected) {
            qDeleteAll(f.browser->findChildren<QMessageBox *>());
            f.browser->reconnectProfile(f.profile.id, false);
            QVERIFY(waitUntil([&] { return session->state() != Session::Connecting; }));
            continue;
        }
        pg::QueryRunner *main = session->runner(QString());
        QVERIFY(main && main->connection);
        const int pid = main->connection->backendPid();
        main->run("SELECT pg_advisory_lock(" + QByteArray::number(gateLock) + ")", &gateContext,
                  [](const pg::QueryOutcome &) {});
        QVERIFY(test::waitForExternal([&] { return session->state() != Session::Connected || waitsForLock(f, pid); }));
        if (session->state() == Session::Connected)
            mainPid = pid;
    }
    QVERIFY(mainPid);
    if (timeout)
        QVERIFY(pg.exec(f.database, "ALTER DATABASE " + f.database.toUtf8() + " RESET idle_session_timeout"));

    // A page inside a transaction, one whose UPDATE waits for row 2, one idle,
    // and one in a transaction whose own backend will end too.
    auto inTransaction = f.page(session, QStringLiteral("Transaction"));
    QVERIFY(runStep(*inTransaction, QStringLiteral("begin")));
    QVERIFY(runStep(*inTransaction, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    QCOMPARE(inTransaction->connection()->transactionStatus(), 2);
    auto running = f.page(session, QStringLiteral("Running"));
    startScript(*running, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 2"));
    QVERIFY(f.waitForLock(running->connection()->backendPid()));
    auto idle = f.page(session, QStringLiteral("Idle"));
    auto doomed = f.page(session, QStringLiteral("Doomed"));
    QVERIFY(runStep(*doomed, QStringLiteral("begin")));
    QVERIFY(runStep(*doomed, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 3")));

    // The profile's connection ends.
    QCOMPARE(runAndWait(holderRunner, "SELECT pg_advisory_unlock(" + QByteArray::number(gateLock) + ")"), QString());
    if (!timeout)
        QVERIFY(pg.exec(f.database, "SELECT pg_terminate_backend(" + QByteArray::number(mainPid) + ")"));
    QVERIFY(waitUntil([&] { return session->state() == Session::Failed; }));
    QVERIFY(session->connectionEnded());
    QVERIFY(f.backendGone(mainPid));
    if (timeout)
        QVERIFY2(session->lastError().contains(QStringLiteral("idle-session timeout")), qPrintable(session->lastError()));

    // Each page keeps its connection and says why, and what brings the profile back.
    const QString ended = QStringLiteral("The connection of test server used for the tree and the catalog ended: ")
        + session->lastError().trimmed();
    const QString reconnect = QStringLiteral("Reconnect connects test server again: it asks first about pages with "
                                             "a transaction open or a statement running, and this page then "
                                             "reconnects too.");
    const struct
    {
        EditorPage *page;
        QString kept;
    } pages[] = {
        {inTransaction.get(), QStringLiteral("This page keeps its own connection, with its open transaction.")},
        {running.get(), QStringLiteral("This page keeps its own connection, with its running statement.")},
        {idle.get(), QStringLiteral("This page keeps its own connection.")},
    };
    for (const auto &entry : pages) {
        const QString messages = messagesOf(*entry.page);
        QVERIFY2(messages.contains(ended) && messages.contains(entry.kept + QLatin1Char(' ') + reconnect),
                 qPrintable(messages));
        QVERIFY2(!messages.contains(QStringLiteral("failed")) && !messages.contains(QStringLiteral("ended with the "
                                                                                                    "connection")),
                 qPrintable(messages));
        QCOMPARE(connectionBoxText(*entry.page), QStringLiteral("test server"));
    }
    QCOMPARE(inTransaction->connection()->state(), pg::Connection::Ready);
    QCOMPARE(inTransaction->connection()->transactionStatus(), 2);
    QVERIFY(inTransaction->commitAction->isEnabled());
    QVERIFY(running->isRunning());
    QVERIFY(idle->runAction->isEnabled());

    // The tree and the browser's box say the connection ended, and what brings it back.
    auto *tree = f.browser->findChild<QTreeView *>();
    const QModelIndex row = tree->model()->index(0, 0);
    QCOMPARE(row.data(BrowserModel::DetailRole).toString(), QStringLiteral("connection ended"));
    QVERIFY2(row.data(Qt::ToolTipRole).toString().contains(
                 QStringLiteral("Reconnect connects again; open editor pages have connections of their own.")),
             qPrintable(row.data(Qt::ToolTipRole).toString()));
    const QList<QMessageBox *> boxes = f.browser->findChildren<QMessageBox *>();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0]->windowTitle(), QStringLiteral("Connection Ended"));
    QCOMPARE(boxes[0]->text(), QStringLiteral("The connection of test server used for the tree and the catalog ended."));
    QVERIFY(boxes[0]->informativeText().contains(
        QStringLiteral("Reconnect connects test server again. Open editor pages have connections of their own: "
                       "their Messages say whether they still have them.")));

    // Reconnect asks about the pages with a transaction open or a statement
    // running; declined, it leaves everything as it is.
    QCOMPARE(session->busyConnections(), 3);
    QStringList asked;
    f.browser->confirmHook = [&asked](const QString &question) {
        asked << question;
        return false;
    };
    inTransaction->reconnectAction->trigger();
    QCOMPARE(asked.size(), 1);
    QVERIFY2(asked[0].startsWith(QStringLiteral("3 ")) && asked[0].contains(QStringLiteral(
                 " on test server have a transaction open or a statement running. Reconnecting rolls them back.")),
             qPrintable(asked[0]));
    QCOMPARE(session->state(), Session::Failed);
    QCOMPARE(inTransaction->connection()->transactionStatus(), 2);
    QVERIFY(running->isRunning());
    f.browser->confirmHook = nullptr;

    // The statement that waited ends as it would have; the transaction commits.
    QCOMPARE(runAndWait(holderRunner, "ROLLBACK"), QString());
    QVERIFY(waitIdle(*running));
    QVERIFY2(!messagesOf(*running).contains(QStringLiteral("ERROR")), qPrintable(messagesOf(*running)));
    QVERIFY(runStep(*inTransaction, QStringLiteral("commit")));
    QCOMPARE(inTransaction->connection()->transactionStatus(), 0);
    QVERIFY(runScript(*idle, QStringLiteral("SELECT 1")));
    QCOMPARE(idle->connection()->state(), pg::Connection::Ready);
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("changed"), QStringLiteral("changed"), QStringLiteral("three")}));

    // A page whose own backend ends too says so, with how to get back.
    const int doomedPid = doomed->connection()->backendPid();
    QVERIFY(pg.exec(f.database, "SELECT pg_terminate_backend(" + QByteArray::number(doomedPid) + ")"));
    QVERIFY(waitUntil([&] { return doomed->connection()->state() == pg::Connection::Failed; }));
    const QString doomedMessages = messagesOf(*doomed);
    QVERIFY2(doomedMessages.contains(QStringLiteral("The transaction that was open ended with the connection"))
                 && doomedMessages.contains(QStringLiteral("Not connected: use Reconnect to connect to test server "
                                                           "again; this page then reconnects too.")),
             qPrintable(doomedMessages));
    QCOMPARE(connectionBoxText(*doomed), QStringLiteral("test server (not connected)"));
    QVERIFY(!doomed->runAction->isEnabled());

    // Reconnect brings the profile back, and every page with it.
    f.browser->reconnectProfile(f.profile.id, false);
    QVERIFY(waitUntil([&] { return session->state() == Session::Connected; }));
    for (EditorPage *page : {inTransaction.get(), running.get(), idle.get(), doomed.get()})
        QVERIFY(waitReady(*page));
    QVERIFY(runScript(*doomed, QStringLiteral("SELECT 1")));
    QCOMPARE(f.column("SELECT name FROM items WHERE id = 3"), QStringList{QStringLiteral("three")});
}

// The server ends every backend (as when it stops), and the pages learn of
// their own end before or after the profile's: either way each says that its
// connection ended, never that it keeps it.
void TestEditorPageProfileEnded::pagesFailWithTheServer_data()
{
    QTest::addColumn<bool>("pagesFirst");
    QTest::newRow("pages first") << true;
    QTest::newRow("profile first") << false;
}

void TestEditorPageProfileEnded::pagesFailWithTheServer()
{
    QFETCH(bool, pagesFirst);
    EditorPageFixture f(QStringLiteral("profile_gone"));
    QVERIFY(f.exec(itemsTable));
    const test::PgTestServer &pg = test::PgTestServer::instance();

    pg::Connection holder;
    pg::QueryRunner holderRunner(&holder);
    holder.open(pg.conninfo(f.database, false));
    QCOMPARE(runAndWait(holderRunner, "BEGIN; UPDATE items SET name = 'held' WHERE id = 2"), QString());

    Session *session = f.connect();
    pg::Connection *main = session->runner(QString())->connection;
    const int mainPid = main->backendPid();
    auto inTransaction = f.page(session, QStringLiteral("Transaction"));
    QVERIFY(runStep(*inTransaction, QStringLiteral("begin")));
    QVERIFY(runStep(*inTransaction, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1")));
    auto running = f.page(session, QStringLiteral("Running"));
    startScript(*running, QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 2"));
    QVERIFY(f.waitForLock(running->connection()->backendPid()));
    auto idle = f.page(session, QStringLiteral("Idle"));
    const std::vector<EditorPage *> pages{inTransaction.get(), running.get(), idle.get()};

    // Each backend is ended and gone before the call returns: what it sent
    // last waits on this side, read in the order chosen below.
    const auto terminate = [&](std::vector<int> pids) {
        QByteArray list;
        for (int pid : pids)
            list += (list.isEmpty() ? "" : ",") + QByteArray::number(pid);
        return pg.exec(f.database, "SELECT pg_terminate_backend(pid, 60000) FROM unnest(ARRAY[" + list + "]) AS pid");
    };
    std::vector<int> pagePids;
    for (EditorPage *page : pages)
        pagePids.push_back(page->connection()->backendPid());
    if (pagesFirst) {
        QVERIFY(terminate(pagePids));
        QVERIFY(waitUntil([&] {
            return std::all_of(pages.begin(), pages.end(), [](EditorPage *page) {
                return page->connection()->state() == pg::Connection::Failed;
            });
        }));
        QVERIFY(terminate({mainPid}));
        QVERIFY(waitUntil([&] { return session->state() == Session::Failed; }));
    } else {
        pagePids.push_back(mainPid);
        QVERIFY(terminate(pagePids));
        // The profile's end is read first, before any page's: no event is
        // served until it is (on a busy machine it may reach this side late).
        const QDeadlineTimer safetyNet(test::SafetyNetMs);
        while (session->state() != Session::Failed && !safetyNet.hasExpired()) {
            main->readArrived();
            QThread::yieldCurrentThread();
        }
        QCOMPARE(session->state(), Session::Failed);
    }
    QVERIFY(session->connectionEnded());

    for (EditorPage *page : pages) {
        const QString messages = messagesOf(*page);
        QVERIFY2(messages.contains(QStringLiteral("terminating connection due to administrator command"))
                     && messages.contains(QStringLiteral("Not connected: use Reconnect to connect to test server "
                                                         "again; this page then reconnects too."))
                     && !messages.contains(QStringLiteral("keeps its own connection")),
                 qPrintable(messages));
        QCOMPARE(messages.count(QStringLiteral("Not connected: use Reconnect")), 1);
        QVERIFY(page->connection()->state() != pg::Connection::Ready);
        QVERIFY(!page->isRunning());
        QCOMPARE(connectionBoxText(*page), QStringLiteral("test server (not connected)"));
    }
    QVERIFY2(messagesOf(*inTransaction).contains(QStringLiteral("The transaction that was open ended with the "
                                                                "connection")),
             qPrintable(messagesOf(*inTransaction)));

    // Reconnect brings the profile back, and every page with it.
    QCOMPARE(runAndWait(holderRunner, "ROLLBACK"), QString());
    f.browser->reconnectProfile(f.profile.id, false);
    QVERIFY(waitUntil([&] { return session->state() == Session::Connected; }));
    for (EditorPage *page : pages)
        QVERIFY(waitReady(*page));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
}

QTEST_MAIN(TestEditorPageProfileEnded)
#include "tst_editorpage_profileended.moc"
