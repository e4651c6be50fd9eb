#include "AppTestEnv.h"
#include "PgTestServer.h"
#include "app/HelpWindow.h"
#include "app/MainWindow.h"
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#if TELLMORA_WITH_RESULT_PAGE
#include "results/ResultModel.h"
#include "results/ResultPage.h"
#include "results/ResultView.h"
#endif
#include "session/Session.h"

#include <QSettings>
#include <QStandardPaths>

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

    // The manual window stays open after Quit; a plain window stands in when no manual was built.
    const QString manual = QStringLiteral(TELLMORA_BUILT_MANUAL);
    if (QFileInfo::exists(manual)) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(data);
        QVERIFY(QFile::copy(manual, data + QStringLiteral("/tellmora.qch")));
    }
    QWidget other;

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
    QList<ResultPage *> resultPages;
    for (WorkspacePage *page : window.pages()) {
        if (auto *result = qobject_cast<ResultPage *>(page))
            resultPages.append(result);
    }
    QCOMPARE(resultPages.size(), 2);
    ResultModel *rows = resultPages.first()->view()->model();
    QTRY_COMPARE_WITH_TIMEOUT(rows->rowCount(), 1, 10000);
    QCOMPARE(rows->data(rows->index(0, 0)).toString(), QStringLiteral("42"));
    // Its own connection counts as a second backend of the profile.
    QTRY_COMPARE_WITH_TIMEOUT(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("2")}, 10000);
#endif

    window.showHelp();
    QPointer<QWidget> manualWindow = HelpWindow::current();
#if TELLMORA_WITH_RESULT_PAGE
    // The result page is current: the manual opens at its keyword.
    if (manualWindow)
        QVERIFY(HelpWindow::current()->browser()->source().path().endsWith(QStringLiteral("/results.html")));
#endif
    if (!manualWindow) {
        QVERIFY(!QFileInfo::exists(manual));
        other.show();
        manualWindow = &other;
    }
    QVERIFY(window.close());
    QVERIFY(manualWindow && manualWindow->isVisible());
    QTRY_VERIFY(session.isNull());
    QVERIFY(!window.connections());
    QTRY_COMPARE_WITH_TIMEOUT(pg.column(QStringLiteral("postgres"), backends), QStringList{QStringLiteral("0")}, 10000);
    QVERIFY(manualWindow && manualWindow->isVisible());
    if (manualWindow != &other)
        manualWindow->close();
}

TELLMORA_APP_TEST_MAIN(TestMainWindowLive)
#include "tst_mainwindow_live.moc"
