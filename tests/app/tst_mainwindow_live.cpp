#include "AppTestEnv.h"
#include "PgTestServer.h"
#include "app/MainWindow.h"
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#if TELLMORA_WITH_RESULT_PAGE
#include "results/ResultPage.h"
#endif
#include "session/Session.h"

#include <QSettings>

using namespace tellmora;
using tellmora::test::PgTestServer;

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
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(pg.port).arg(pg.user, pg.password).toUtf8());
    }
    qputenv("PGPASSFILE", QFile::encodeName(passFile));

    config::ConnectionProfile profile;
    profile.name = QStringLiteral("live");
    profile.host = pg.host;
    profile.port = pg.port;
    profile.database = QStringLiteral("postgres");
    profile.user = pg.user;
    profile.passwordMode = config::PasswordMode::None;
    profile.applicationName = QStringLiteral("tellmora-quit-test");
    {
        QSettings settings;
        config::ProfileStore(settings).save(profile);
    }
    const QByteArray backends =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tellmora-quit-test'";

    // Stands in for the manual window: a top-level window that stays open.
    QWidget other;
    other.show();

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.connections()->connectProfile(profile.id);
    QTRY_VERIFY_WITH_TIMEOUT(!window.connections()->connectedSessions().empty(), 20000);
    QPointer<Session> session = window.connections()->connectedSessions().front();
    QTRY_COMPARE(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("1")});

#if TELLMORA_WITH_RESULT_PAGE
    // A monitoring request of the session opens a result page; the same SQL without session is another page.
    window.showResult(session, QStringLiteral("Now"), "SELECT 42 AS answer");
    window.showResult(nullptr, QStringLiteral("Now"), "SELECT 42 AS answer");
    window.showResult(session, QStringLiteral("Again"), "SELECT 42 AS answer");
    int resultPages = 0;
    for (WorkspacePage *page : window.pages())
        resultPages += qobject_cast<ResultPage *>(page) ? 1 : 0;
    QCOMPARE(resultPages, 2);
    // Its own connection counts as a second backend of the profile.
    QTRY_COMPARE_WITH_TIMEOUT(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("2")}, 10000);
#endif

    QVERIFY(window.close());
    QVERIFY(other.isVisible());
    QTRY_VERIFY(session.isNull());
    QVERIFY(!window.connections());
    QTRY_COMPARE_WITH_TIMEOUT(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("0")}, 10000);
}

TELLMORA_APP_TEST_MAIN(TestMainWindowLive)
#include "tst_mainwindow_live.moc"
