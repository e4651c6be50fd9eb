#include "AskpassTestMain.h"
#include "OutcomeText.h"
#include "PgTestServer.h"
#include "SshTestServer.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "session/Session.h"

#include <QFileInfo>
#include <QUuid>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

using tellmora::Session;
using tellmora::config::ConnectionProfile;
using tellmora::config::SshTunnelSettings;
using tellmora::pg::Connection;
using tellmora::pg::QueryOutcome;
using tellmora::pg::QueryRunner;
using tellmora::test::PgTestServer;
using tellmora::test::firstCell;
using tellmora::test::SshTestServer;

namespace {

// Records every state change of a session.
struct StateLog
{
    QList<Session::State> states;
    explicit StateLog(Session &session)
    {
        QObject::connect(&session, &Session::stateChanged, &session,
                         [this](Session::State state) { states << state; });
    }
};

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

private:
    QString m_db;
    QString m_otherDb;

    // A profile for the test server's superuser with an application name of
    // its own, so that its server connections can be counted.
    ConnectionProfile profile(const QString &database) const
    {
        const auto &pg = PgTestServer::instance();
        ConnectionProfile p;
        p.host = pg.host;
        p.port = pg.port;
        p.database = database;
        p.user = pg.superUser;
        p.sslMode = QStringLiteral("disable");
        p.applicationName = QStringLiteral("session-test-")
            + QUuid::createUuid().toString(QUuid::Id128).left(12);
        return p;
    }

    Session::Credentials credentials() const
    {
        return Session::Credentials{PgTestServer::instance().superPassword, QString()};
    }

    int serverConnections(const ConnectionProfile &p) const
    {
        const QStringList count = PgTestServer::instance().column(
            QStringLiteral("postgres"),
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = '"
                + p.applicationName.toUtf8() + "'");
        return count.isEmpty() ? -1 : count.front().toInt();
    }

    static bool waitConnected(Session &session)
    {
        return QTest::qWaitFor([&] { return session.state() != Session::Connecting; }, 20000)
            && session.state() == Session::Connected;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        const auto &pg = PgTestServer::instance();
        m_db = pg.createDatabase(QStringLiteral("session"));
        m_otherDb = pg.createDatabase(QStringLiteral("session_other"));
    }

    void cleanupTestCase()
    {
        if (!m_db.isEmpty())
            PgTestServer::instance().dropDatabase(m_db);
        if (!m_otherDb.isEmpty())
            PgTestServer::instance().dropDatabase(m_otherDb);
    }

    // open() goes Connecting then Connected; runner("") is the main runner;
    // another database opens exactly one more connection, once.
    void openAndRunners()
    {
        const ConnectionProfile p = profile(m_db);
        Session session(p, credentials());
        StateLog log(session);
        QCOMPARE(session.state(), Session::Disconnected);
        QVERIFY(!session.runner(QString()));

        session.open();
        QCOMPARE(session.state(), Session::Connecting);
        QVERIFY(!session.runner(QString()));
        QVERIFY(waitConnected(session));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        QVERIFY(session.lastError().isEmpty());
        QVERIFY(session.endpoint().host.isEmpty());
        QVERIFY(session.serverVersion() >= 110000);

        QueryRunner *main = session.runner(QString());
        QVERIFY(main);
        QCOMPARE(session.runner(m_db), main);
        QCOMPARE(serverConnections(p), 1);

        QueryRunner *other = session.runner(m_otherDb);
        QVERIFY(other);
        QVERIFY(other != main);
        QCOMPARE(session.runner(m_otherDb), other);

        QObject context;
        std::optional<QueryOutcome> mainDb, otherDb;
        main->run("SELECT current_database()", &context, [&](const QueryOutcome &o) { mainDb = o; });
        other->run("SELECT current_database()", &context, [&](const QueryOutcome &o) { otherDb = o; });
        QTRY_VERIFY_WITH_TIMEOUT(mainDb && otherDb, 15000);
        QCOMPARE(firstCell(*mainDb), m_db);
        QCOMPARE(firstCell(*otherDb), m_otherDb);
        QCOMPARE(serverConnections(p), 2);
        QCOMPARE(session.findChildren<Connection *>().size(), 2);

        session.close();
        QCOMPARE(log.states.last(), Session::Disconnected);
        QVERIFY(!session.runner(QString()));
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(p), 0, 10000);
    }

    // Wrong password: Failed with the server's text, nothing left open;
    // open() again goes through Disconnected.
    void loginRefused()
    {
        Session session(profile(m_db), Session::Credentials{QStringLiteral("wrong"), QString()});
        StateLog log(session);
        session.open();
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), Session::Failed, 20000);
        QVERIFY2(session.lastError().contains("password authentication failed"),
                 qPrintable(session.lastError()));
        QVERIFY(!session.runner(QString()));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Failed}));

        session.open();
        QCOMPARE(log.states.mid(2, 2),
                 (QList<Session::State>{Session::Disconnected, Session::Connecting}));
        QVERIFY(session.lastError().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), Session::Failed, 20000);
    }

    // A database that does not exist fails only its own jobs; the session
    // stays Connected and keeps the failed entry.
    void otherDatabaseFails()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        QueryRunner *missing = session.runner(QStringLiteral("no_such_database_here"));
        QVERIFY(missing);
        QObject context;
        std::optional<QueryOutcome> first, second;
        missing->run("SELECT 1", &context, [&](const QueryOutcome &o) { first = o; });
        QTRY_VERIFY_WITH_TIMEOUT(first.has_value(), 15000);
        QVERIFY2(first->error.contains("does not exist"), qPrintable(first->error));
        QCOMPARE(session.state(), Session::Connected);
        QCOMPARE(session.runner(QStringLiteral("no_such_database_here")), missing);
        missing->run("SELECT 1", &context, [&](const QueryOutcome &o) { second = o; });
        QTRY_VERIFY(second.has_value());
        QCOMPARE(second->error, first->error);
    }

    // Calls during a running load coalesce into exactly one more load.
    void snapshotLoadsCoalesce_data()
    {
        QTest::addColumn<bool>("viaSnapshot");
        QTest::newRow("reloadSnapshot") << false;
        QTest::newRow("snapshot") << true;
    }

    void snapshotLoadsCoalesce()
    {
        QFETCH(bool, viaSnapshot);
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        QStringList changed;
        connect(&session, &Session::snapshotChanged, &session,
                [&](const QString &database) { changed << database; });

        QVERIFY(!session.snapshot(QString())); // starts the first load
        for (int i = 0; i < 3; ++i) {
            if (viaSnapshot)
                QVERIFY(!session.snapshot(m_db));
            else
                session.reloadSnapshot(i == 1 ? m_db : QString());
        }
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 20000);
        // A third load would have been queued by the second one's callback,
        // so it would finish before a job queued now.
        QObject context;
        bool marker = false;
        session.runner(QString())->run("SELECT 1", &context, [&](const QueryOutcome &) { marker = true; });
        QTRY_VERIFY_WITH_TIMEOUT(marker, 20000);
        QCOMPARE(changed, (QStringList{m_db, m_db}));

        const auto snapshot = session.snapshot(QString());
        QVERIFY(snapshot);
        QCOMPARE(session.snapshot(m_db), snapshot);
        QCOMPARE(snapshot->serverVersion, session.serverVersion());
        QVERIFY(snapshot->searchPath.contains(QStringLiteral("pg_catalog")));
    }

    // close() during a load: the load is answered "Disconnected" and stores
    // nothing, emits nothing, starts nothing.
    void closeDuringLoad()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        int changed = 0;
        connect(&session, &Session::snapshotChanged, &session, [&] { ++changed; });
        session.reloadSnapshot(QString());
        session.reloadSnapshot(QString());
        session.close();
        // A load started from the failed one's callback would leave a
        // connection behind.
        QTRY_COMPARE(session.findChildren<Connection *>().size(), 0);
        QCOMPARE(changed, 0);
        QVERIFY(!session.snapshot(QString()));
    }

    // reconnect() keeps the object, emits Connecting then Connected only,
    // answers the old runners' jobs "Disconnected" and drops snapshots.
    void reconnectKeepsSession()
    {
        const ConnectionProfile p = profile(m_db);
        Session session(p, credentials());
        session.open();
        QVERIFY(waitConnected(session));
        QStringList changed;
        connect(&session, &Session::snapshotChanged, &session,
                [&](const QString &database) { changed << database; });
        session.snapshot(QString());
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 20000);
        QVERIFY(session.snapshot(QString()));

        StateLog log(session);
        QPointer<QueryRunner> oldRunner = session.runner(QString());
        QObject context;
        QStringList answers;
        oldRunner->run("SELECT pg_sleep(10)", &context, [&](const QueryOutcome &o) { answers << o.error; });
        oldRunner->run("SELECT 2", &context, [&](const QueryOutcome &o) { answers << o.error; });

        session.reconnect();
        QCOMPARE(answers, (QStringList{"Disconnected", "Disconnected"}));
        QCOMPARE(log.states, QList<Session::State>{Session::Connecting});
        QVERIFY(!session.runner(QString()));
        QVERIFY(waitConnected(session));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        QTRY_VERIFY(oldRunner.isNull());
        QVERIFY(session.runner(QString()));

        // The snapshot went with the old connections; a new one is loaded.
        QVERIFY(!session.snapshot(QString()));
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections(p), 1, 10000);
    }

    // The server ending the main backend fails the session with its text.
    void mainBackendTerminated()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        session.runner(m_otherDb);
        StateLog log(session);
        const int pid = session.runner(QString())->connection->backendPid();
        QVERIFY(pid > 0);
        QVERIFY(PgTestServer::instance().exec(
            QStringLiteral("postgres"), "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), Session::Failed, 15000);
        QCOMPARE(log.states, QList<Session::State>{Session::Failed});
        QVERIFY2(session.lastError().contains("terminating connection due to administrator command"),
                 qPrintable(session.lastError()));
        QVERIFY(!session.runner(QString()));
        QTRY_COMPARE(session.findChildren<Connection *>().size(), 0);
    }

    // Attached connections count when busy or inside a transaction (also a
    // failed one); idle ones, deleted ones and duplicates do not.
    void busyConnections()
    {
        Session session(profile(m_db), credentials());
        QObject context;
        const QByteArray conninfo = PgTestServer::instance().conninfo(m_db);
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < 5; ++i) {
            connections.push_back(std::make_unique<Connection>());
            connections.back()->open(conninfo);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(connections.begin(), connections.end(),
                                             [](const auto &c) { return c->state() == Connection::Ready; }),
                                 15000);
        auto runScript = [](Connection &c, const QByteArray &sql) {
            bool done = false;
            QObject::connect(&c, &Connection::queryFinished, &c, [&] { done = true; },
                             Qt::SingleShotConnection);
            c.execute(sql);
            return QTest::qWaitFor([&] { return done; }, 15000);
        };
        QVERIFY(runScript(*connections[1], "BEGIN"));
        QVERIFY(runScript(*connections[2], "BEGIN; SELECT 1/0"));
        QVERIFY(runScript(*connections[4], "BEGIN"));
        QVERIFY(connections[3]->execute("SELECT pg_sleep(2)"));

        for (auto &c : connections)
            session.attach(c.get());
        session.attach(connections[1].get());
        QCOMPARE(connections[0]->transactionStatus(), 0);
        QCOMPARE(connections[1]->transactionStatus(), 2);
        QCOMPARE(connections[2]->transactionStatus(), 3);
        QCOMPARE(session.busyConnections(), 4);

        connections[4].reset();
        QCOMPARE(session.busyConnections(), 3);
        connections[3]->close();
        QCOMPARE(session.busyConnections(), 2);
    }

    // Teardown: connections close in name order, jobs are answered
    // "Disconnected" while runner() already refuses, then the state changes;
    // the objects go with deferred deletion.
    void teardownOrder()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        QueryRunner *main = session.runner(QString());
        QueryRunner *other = session.runner(m_otherDb);
        QTRY_VERIFY_WITH_TIMEOUT(other->connection->state() == Connection::Ready, 15000);
        QPointer<Connection> mainConnection = main->connection.data();
        QPointer<Connection> otherConnection = other->connection.data();

        QStringList events;
        QObject context;
        connect(&session, &Session::stateChanged, &context,
                [&](Session::State state) { events << QStringLiteral("state %1").arg(int(state)); });
        auto answer = [&](const QString &database) {
            return [&, database](const QueryOutcome &o) {
                events << database + QLatin1Char(' ') + o.error;
                QVERIFY(!session.runner(QString()));
                QVERIFY(!session.runner(QStringLiteral("another")));
                session.reloadSnapshot(QString());
            };
        };
        main->run("SELECT pg_sleep(10)", &context, answer(m_db));
        other->run("SELECT pg_sleep(10)", &context, answer(m_otherDb));
        other->run("SELECT 1", &context, answer(m_otherDb));

        session.close();
        QStringList expected;
        const QString first = qMin(m_db, m_otherDb);
        const QString second = qMax(m_db, m_otherDb);
        expected << first + " Disconnected";
        if (first == m_otherDb)
            expected << first + " Disconnected";
        expected << second + " Disconnected";
        if (second == m_otherDb)
            expected << second + " Disconnected";
        expected << QStringLiteral("state 0");
        QCOMPARE(events, expected);

        QVERIFY(mainConnection && otherConnection);
        QCOMPARE(mainConnection->state(), Connection::Disconnected);
        QCOMPARE(otherConnection->state(), Connection::Disconnected);
        QVERIFY(session.endpoint().host.isEmpty());
        QCOMPARE(session.endpoint().port, 0);
        QTRY_VERIFY(!mainConnection && !otherConnection);
        QCOMPARE(session.findChildren<QObject *>().size(), 0);
    }

    // Through a real sshd with a passphrase-protected key: the program answers
    // ssh's prompt itself, and the connection goes to 127.0.0.1 and the
    // tunnel's local port.
    void sshTunnel()
    {
        SshTestServer ssh;
        if (!ssh.start())
            QFAIL(qPrintable(QStringLiteral("sshd did not start: ") + ssh.errorString()));

        // The session runs "ssh" from the search path: put the server's
        // client wrapper first there, so that nothing reads or writes ~/.ssh.
        const QFileInfo wrapper(ssh.sshProgram());
        QCOMPARE(wrapper.fileName(), QStringLiteral("ssh"));
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(wrapper.absolutePath()) + ':' + oldPath);
        auto restorePath = qScopeGuard([&] { qputenv("PATH", oldPath); });

        ConnectionProfile p = profile(m_db);
        p.ssh.enabled = true;
        p.ssh.host = ssh.host();
        p.ssh.port = ssh.port();
        p.ssh.user = ssh.user();
        p.ssh.auth = SshTunnelSettings::Auth::Key;
        p.ssh.keyFile = ssh.keyFile();
        // Large enough that the tunnel's start limit in milliseconds exceeds int.
        p.connectTimeout = 3000000;
        Session session(p, Session::Credentials{PgTestServer::instance().superPassword, ssh.passphrase()});
        StateLog log(session);
        session.open();
        QCOMPARE(session.state(), Session::Connecting);
        QVERIFY(session.endpoint().host.isEmpty());
        // No database connection before the tunnel is Ready.
        QCOMPARE(session.findChildren<Connection *>().size(), 0);
        if (!QTest::qWaitFor([&] { return session.state() != Session::Connecting; }, 30000)
            || session.state() != Session::Connected)
            QFAIL(qPrintable(QStringLiteral("not connected: %1\nsshd log:\n%2")
                                 .arg(session.lastError(), ssh.log())));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        QCOMPARE(session.endpoint().host, QStringLiteral("127.0.0.1"));
        QVERIFY(session.endpoint().port > 0);
        QVERIFY(session.endpoint().port != PgTestServer::instance().port);

        QObject context;
        std::optional<QueryOutcome> outcome;
        session.runner(QString())->run("SELECT inet_server_port()", &context,
                                       [&](const QueryOutcome &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 15000);
        QCOMPARE(firstCell(*outcome), QString::number(PgTestServer::instance().port));

        session.close();
        QVERIFY(session.endpoint().host.isEmpty());
        QCOMPARE(log.states.last(), Session::Disconnected);

        // A wrong passphrase: the tunnel fails, and with it the session,
        // before any database connection was made.
        Session refused(p, Session::Credentials{PgTestServer::instance().superPassword,
                                                QStringLiteral("not the passphrase")});
        refused.open();
        QTRY_COMPARE_WITH_TIMEOUT(refused.state(), Session::Failed, 30000);
        QVERIFY2(refused.lastError().startsWith(QStringLiteral("SSH tunnel: ")),
                 qPrintable(refused.lastError()));
        QVERIFY(!refused.lastError().contains(QStringLiteral("not the passphrase")));
        QVERIFY(refused.endpoint().host.isEmpty());
        QTRY_COMPARE(refused.findChildren<QObject *>().size(), 0);
    }
};

TELLMORA_TEST_GUILESS_MAIN_WITH_ASKPASS(SessionTest)
#include "tst_session.moc"
