/*
 * Checks the shared PostgreSQL test fixture: the superuser and the ordinary role both log in with
 * passwords on the loopback host, the ordinary role lacks superuser rights, a wrong password is
 * refused, and databases it creates are gone once dropped.
 */
#include "PgTestServer.h"

#include <QtTest>

using tellmora::test::PgTestServer;

// The fixture itself: both roles log in with passwords, only over 127.0.0.1.
class HarnessTest : public QObject
{
    Q_OBJECT
private slots:
    void rolesLogIn()
    {
        TELLMORA_REQUIRE_PG();
        const auto &pg = PgTestServer::instance();
        QCOMPARE(pg.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(pg.column("postgres", "SELECT current_user"), QStringList{pg.superUser});
        // Passing false runs the query as the ordinary role, as the expected pg.user shows.
        QCOMPARE(pg.column("postgres", "SELECT current_user", false), QStringList{pg.user});
        QCOMPARE(pg.column("postgres", "SELECT rolsuper::text FROM pg_roles WHERE rolname = current_user", false),
                 QStringList{"false"});
    }
    void wrongPasswordIsRefused()
    {
        TELLMORA_REQUIRE_PG();
        // Plain auto makes a copy, so the bad password never touches the shared instance.
        auto pg = PgTestServer::instance();
        pg.password = QStringLiteral("not-the-password");
        QString error;
        QVERIFY(!pg.exec("postgres", "SELECT 1", &error, false));
        QVERIFY2(error.contains("password authentication failed"), qPrintable(error));
    }
    void databasesAreFresh()
    {
        TELLMORA_REQUIRE_PG();
        const auto &pg = PgTestServer::instance();
        const QString db = pg.createDatabase("harness");
        QVERIFY(pg.exec(db, "CREATE TABLE t(a int)"));
        pg.dropDatabase(db);
        // An empty result means pg_database no longer lists the dropped name.
        QVERIFY(pg.column("postgres", "SELECT datname FROM pg_database WHERE datname = '" + db.toUtf8() + "'").isEmpty());
    }
};

QTEST_GUILESS_MAIN(HarnessTest)
#include "tst_harness.moc"
