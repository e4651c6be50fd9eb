// Quitting right after "Stop and Roll Back": the statement must not commit
// because the program ended before the server had stopped it.
#include "EditorPageFixture.h"
#include "StoppedBackend.h"
#include "TcpProxy.h"
#include "WaitBoxExit.h"

#include "app/MainWindow.h"
#include "pg/Connection.h"

#include <QAbstractButton>
#include <QMessageBox>

using namespace tellmora;
using namespace tellmora::test;

class TestQuitAfterRollback : public QObject
{
    Q_OBJECT

private slots:
    void quitWaitsForTheStoppedStatement();
    void quitNowEndsTheWait();
};

namespace {

QAbstractButton *stopAndRollBack(QMessageBox &box)
{
    for (QAbstractButton *button : box.buttons()) {
        if (button->text().remove(QLatin1Char('&')) == QLatin1String("Stop and Roll Back"))
            return button;
    }
    return nullptr;
}

} // namespace

// The first cancel request is lost on the way (the proxy holds it): the page
// gives up waiting for it and closes its connection, and only the request
// sent again after that close stops the INSERT. The last step of the program
// waits for that; when it returns the INSERT is over on the server, and
// freeing the lock afterwards commits nothing.
void TestQuitAfterRollback::quitWaitsForTheStoppedStatement()
{
    TELLMORA_REQUIRE_PG();
    EditorPageFixture f(QStringLiteral("quit_rollback"));
    QVERIFY(f.exec("CREATE TABLE side (x int)"));
    const auto &pg = PgTestServer::instance();
    Proxy proxy(quint16(pg.port));
    QVERIFY(proxy.listen());
    {
        QFile pass(f.dir.filePath(QStringLiteral("pgpass")));
        QVERIFY(pass.open(QIODevice::Append));
        pass.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(proxy.port()).arg(pg.user, pg.password).toUtf8());
    }
    f.profile.port = proxy.port();
    config::ProfileStore(*f.settings).save(f.profile);
    f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    auto page = f.page(f.connect());

    pg::Connection holder;
    holder.open(pg.conninfo(f.database, false));
    QVERIFY(waitUntil([&] { return holder.state() != pg::Connection::Connecting; }));
    QVERIFY(holder.execute("SELECT pg_advisory_lock(73)"));
    QVERIFY(waitUntil([&] { return holder.state() != pg::Connection::Busy; }));

    page->editor()->setText(QStringLiteral("INSERT INTO side SELECT 5 FROM pg_advisory_lock(73)"));
    page->editor()->setModified(false);
    page->run();
    QVERIFY(page->isRunning());
    const QByteArray pid = QByteArray::number(page->connection()->backendPid());
    const QByteArray waiting = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " + pid;
    // The server's view of its backend is announced by no event here: look again now and then.
    QVERIFY(waitUntil([&] { return f.column(waiting) == QStringList{"1"}; }, SafetyNetMs, 100));

    proxy.holdNextConnection();
    page->prompts.box = stopAndRollBack;
    QVERIFY(page->maybeClose());
    page.reset();
    f.browser.reset(); // the window and its sessions are gone, as at the end of a run
    QCOMPARE(pg::Connection::cancelledStatementsEnding(), 1);

    MainWindow::finishCancelledStatements();
    // The program could end now: the INSERT no longer waits for the lock.
    QCOMPARE(f.column(waiting), QStringList{"0"});
    QCOMPARE(pg::Connection::cancelledStatementsEnding(), 0);
    holder.close();
    QCOMPARE(f.column("SELECT count(*) FROM side"), QStringList{"0"});
}

// A server that answers nothing cannot stop the statement, and the last
// step would wait for it up to the connection's time limit, ten minutes
// here. Its box offers Quit Now (a stray Escape does nothing), which leaves
// the statement to the server there and then.
void TestQuitAfterRollback::quitNowEndsTheWait()
{
    TELLMORA_REQUIRE_PG();
    EditorPageFixture f(QStringLiteral("quit_now"));
    f.profile.connectTimeout = 600;
    config::ProfileStore(*f.settings).save(f.profile);
    f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    auto page = f.page(f.connect());
    const int pid = page->connection()->backendPid();
    startScript(*page, QStringLiteral("SELECT pg_sleep(600)"));
    QVERIFY(page->isRunning());
    const QByteArray sleeping = "SELECT wait_event FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid);
    QVERIFY(waitForExternal([&] { return f.column(sleeping) == QStringList{QStringLiteral("PgSleep")}; }));
    StoppedBackend backend(pid);
    QVERIFY(backend.stopped());
    page->prompts.box = stopAndRollBack;
    QVERIFY(page->maybeClose());
    page.reset();
    f.browser.reset();
    QCOMPARE(pg::Connection::cancelledStatementsEnding(), 1);

    WaitBoxExit quitNow(QStringLiteral("Quitting"), QStringLiteral("&Quit Now"));
    MainWindow::finishCancelledStatements();
    QVERIFY2(!backend.resumedByNet(), "the program waited until the backend answered");
    QCOMPARE(quitNow.shown, 1);
    QVERIFY(quitNow.stillShownAfterEscape);
    QCOMPARE(pg::Connection::cancelledStatementsEnding(), 1);

    // Running again, the backend gets the cancel still being sent.
    backend.resume();
    QVERIFY(waitForExternal([] { return pg::Connection::cancelledStatementsEnding() == 0; }));
    QVERIFY(waitForExternal([&] { return f.column(sleeping).isEmpty(); }));
}

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    qputenv("HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tellmora-test"));
    QApplication::setOrganizationName(QStringLiteral("tellmora.org"));
    TestQuitAfterRollback test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quitafterrollback.moc"
