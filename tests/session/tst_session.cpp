/*
 * Tests Session against a live PostgreSQL test server and, for the tunnel cases, a real sshd
 * started per test. Each test builds a Session from a ConnectionProfile and Credentials, calls
 * open(), and waits on the session's state. It then checks the states recorded by StateLog, the
 * runners handed out per database, snapshots, the endpoint, and which child objects remain.
 * profile() gives each session a unique application name, so serverConnections() can count its
 * backends in pg_stat_activity. SshOnPath puts the server's ssh wrapper first on PATH for as long
 * as it lives, and PasswordCatcher holds a port to prove no bytes reach it. initTestCase creates
 * the two databases the tests share, and cleanupTestCase drops them.
 */
#include "AskpassTestMain.h"
#include "OutcomeText.h"
#include "PgTestServer.h"
#include "SshTestServer.h"
#include "Wait.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "config/ProfileStore.h"
#include "session/Session.h"

#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>

#include <algorithm>
#include <memory>
#include <optional>

using tellmora::Session;
using tellmora::config::ConnectionProfile;
using tellmora::config::ProfileStore;
using tellmora::config::SshTunnelSettings;
using tellmora::pg::Connection;
using tellmora::pg::QueryOutcome;
using tellmora::pg::QueryRunner;
using tellmora::pg::SshTunnel;
using tellmora::test::PgTestServer;
using tellmora::test::firstCell;
using tellmora::test::SshTestServer;

namespace {

// Records every state change of a session.
struct StateLog
{
    // States in emission order; tests compare the whole list, so any extra or missing emission
    // fails them.
    QList<Session::State> states;
    explicit StateLog(Session &session)
    {
        // The session is the context object, so the connection goes with the session; the log only
        // sees changes made after it is built, which is why some tests create it after open().
        QObject::connect(&session, &Session::stateChanged, &session,
                         [this](Session::State state) { states << state; });
    }
};

// The session runs "ssh" from the search path: the server's client wrapper
// goes first there, so that nothing reads or writes ~/.ssh.
class SshOnPath
{
public:
    // PATH is saved before it is changed so the destructor can put back exactly the old value.
    explicit SshOnPath(const SshTestServer &server)
        : m_oldPath(qgetenv("PATH"))
    {
        const QFileInfo wrapper(server.sshProgram());
        // The wrapper can only replace the system ssh if its file is named ssh, since the session
        // looks the program up by that name; tests stop unless ok() holds.
        m_ok = wrapper.fileName() == QStringLiteral("ssh");
        // The wrapper's directory goes in front with a ':' separator, so it is searched first: a
        // wrapper at /tmp/x/ssh and PATH /usr/bin give /tmp/x:/usr/bin.
        qputenv("PATH", QFile::encodeName(wrapper.absolutePath()) + ':' + m_oldPath);
    }
    // Restoring in the destructor also covers a test that returns early from a failed QVERIFY.
    ~SshOnPath() { qputenv("PATH", m_oldPath); }
    // Copying is deleted so that one object alone owns the restore of PATH.
    SshOnPath(const SshOnPath &) = delete;
    SshOnPath &operator=(const SshOnPath &) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_oldPath;
    bool m_ok = false;
};

// A local listener that plays a PostgreSQL server asking for a clear-text
// password, and keeps every byte it is sent.
class PasswordCatcher : public QTcpServer
{
public:
    // Counts accepted sockets; squattedTunnelPortGetsNoPassword requires this to stay 0.
    int connections = 0;
    // Bytes from every socket are appended to one buffer, so a single contains() check covers all
    // of them.
    QByteArray received;

    PasswordCatcher()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several.
            while (QTcpSocket *socket = nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // Checked before appending, so the reply goes out only on the very first read
                    // that brings data, across all sockets.
                    const bool first = received.isEmpty();
                    received += socket->readAll();
                    if (first) // AuthenticationCleartextPassword
                        socket->write(QByteArray("R\0\0\0\x08\0\0\0\x03", 9));
                });
            }
        });
    }
};

} // namespace

// The databases named by m_db and m_otherDb are created once in initTestCase and shared by every
// test.
class SessionTest : public QObject
{
    Q_OBJECT

private:
    // Stays empty if creation did not happen, which cleanupTestCase checks before dropping.
    QString m_db;
    QString m_otherDb;

    // A profile for the test server's superuser with an application name of
    // its own, so that its server connections can be counted.
    ConnectionProfile profile(const QString &database) const
    {
        // The server's host, port and superuser are taken from the shared test server instance.
        const auto &pg = PgTestServer::instance();
        ConnectionProfile p;
        p.host = pg.host;
        p.port = pg.port;
        p.database = database;
        p.user = pg.superUser;
        p.sslMode = QStringLiteral("disable");
        // Twelve hex characters of a fresh UUID make the name unique per profile, so backends of
        // other sessions are never counted with this one.
        p.applicationName = QStringLiteral("session-test-")
            + QUuid::createUuid().toString(QUuid::Id128).left(12);
        return p;
    }

    Session::Credentials credentials() const
    {
        // The first element is the database password; the second stays empty here because these
        // profiles use no tunnel, while the tunnel tests put the key's passphrase there.
        return Session::Credentials{PgTestServer::instance().superPassword, QString()};
    }

    int serverConnections(const ConnectionProfile &p) const
    {
        // Runs on the test server's own connection to the postgres database; the application name
        // holds only letters, digits and '-', so it goes into the literal as it is.
        const QStringList count = PgTestServer::instance().column(
            QStringLiteral("postgres"),
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = '"
                + p.applicationName.toUtf8() + "'");
        // Returns -1 when no row came back, so a failed count never matches an expected 0.
        return count.isEmpty() ? -1 : count.front().toInt();
    }

    // A profile for the test database through the given sshd, with its
    // passphrase-protected key.
    ConnectionProfile tunnelProfile(const SshTestServer &ssh) const
    {
        // Built on the plain profile, so the database, user and application name match; host and
        // port stay the server's own and become the tunnel's target.
        ConnectionProfile p = profile(m_db);
        // The tunnel's start limit is a safety net here, not something a loaded machine may reach.
        p.connectTimeout = tellmora::test::SafetyNetMs / 1000;
        p.ssh.enabled = true;
        p.ssh.host = ssh.host();
        p.ssh.port = ssh.port();
        p.ssh.user = ssh.user();
        // Key authentication uses the passphrase passed as the credentials' second element.
        p.ssh.auth = SshTunnelSettings::Auth::Key;
        p.ssh.keyFile = ssh.keyFile();
        return p;
    }

    static bool waitConnected(Session &session)
    {
        // Returns false as soon as the state leaves Connecting for anything but Connected, so a
        // Failed session does not wait out the whole limit.
        return tellmora::test::waitUntil([&] { return session.state() != Session::Connecting; })
            && session.state() == Session::Connected;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        const auto &pg = PgTestServer::instance();
        // The returned name is the one used later, both by the tests and by cleanupTestCase.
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
        // Before open() there is no runner at all, not even for the main database.
        QVERIFY(!session.runner(QString()));

        session.open();
        // open() returns with the state already Connecting, and runner() still refuses until
        // Connected.
        QCOMPARE(session.state(), Session::Connecting);
        QVERIFY(!session.runner(QString()));
        QVERIFY(waitConnected(session));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        QVERIFY(session.lastError().isEmpty());
        // Without a tunnel the endpoint stays empty; sshTunnel shows it set to the tunnel's local
        // side.
        QVERIFY(session.endpoint().host.isEmpty());
        // The number follows PostgreSQL's integer version form, so 110000 means version 11.0 or
        // later.
        QVERIFY(session.serverVersion() >= 110000);

        QueryRunner *main = session.runner(QString());
        QVERIFY(main);
        // Naming the profile's own database returns the main runner, the same one as the empty
        // string.
        QCOMPARE(session.runner(m_db), main);
        // Only the main runner's backend exists so far.
        QCOMPARE(serverConnections(p), 1);

        // The first request for another database creates a separate runner; asking again returns
        // that one instead of a new one.
        QueryRunner *other = session.runner(m_otherDb);
        QVERIFY(other);
        QVERIFY(other != main);
        QCOMPARE(session.runner(m_otherDb), other);

        QObject context;
        std::optional<QueryOutcome> mainDb, otherDb;
        main->run("SELECT current_database()", &context, [&](const QueryOutcome &o) { mainDb = o; });
        other->run("SELECT current_database()", &context, [&](const QueryOutcome &o) { otherDb = o; });
        WAIT_VERIFY(mainDb && otherDb);
        QCOMPARE(firstCell(*mainDb), m_db);
        QCOMPARE(firstCell(*otherDb), m_otherDb);
        // The second backend appears once the other runner has run its query.
        QCOMPARE(serverConnections(p), 2);
        // Each runner's Connection is a child of the session, which is how tests count them here
        // and below.
        QCOMPARE(session.findChildren<Connection *>().size(), 2);

        session.close();
        // close() emits Disconnected before it returns, with no event loop needed.
        QCOMPARE(log.states.last(), Session::Disconnected);
        QVERIFY(!session.runner(QString()));
        // Backends leave pg_stat_activity asynchronously, so this waits on the server instead of
        // checking once.
        WAIT_EXTERNAL_COMPARE(serverConnections(p), 0);
    }

    // Wrong password: Failed with the server's text, nothing left open;
    // open() again goes through Disconnected.
    void loginRefused()
    {
        Session session(profile(m_db), Session::Credentials{QStringLiteral("wrong"), QString()});
        StateLog log(session);
        session.open();
        // The refusal arrives asynchronously from the server, so the state is waited for.
        WAIT_COMPARE(session.state(), Session::Failed);
        QVERIFY2(session.lastError().contains("password authentication failed"),
                 qPrintable(session.lastError()));
        QVERIFY(!session.runner(QString()));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Failed}));

        session.open();
        // The second open() first emits Disconnected, then Connecting, as the third and fourth
        // entries, and clears the old error.
        QCOMPARE(log.states.mid(2, 2),
                 (QList<Session::State>{Session::Disconnected, Session::Connecting}));
        QVERIFY(session.lastError().isEmpty());
        WAIT_COMPARE(session.state(), Session::Failed);
    }

    // A database that does not exist fails only its own jobs; the session
    // stays Connected and keeps the failed entry.
    void otherDatabaseFails()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        // A runner is handed out even for a database that does not exist; the failure only shows
        // in its jobs.
        QueryRunner *missing = session.runner(QStringLiteral("no_such_database_here"));
        QVERIFY(missing);
        QObject context;
        std::optional<QueryOutcome> first, second;
        missing->run("SELECT 1", &context, [&](const QueryOutcome &o) { first = o; });
        WAIT_VERIFY(first.has_value());
        // The job's outcome carries the server's error text.
        QVERIFY2(first->error.contains("does not exist"), qPrintable(first->error));
        QCOMPARE(session.state(), Session::Connected);
        // The failed entry is kept: the same runner comes back, and its next job fails with the
        // same text instead of a fresh attempt.
        QCOMPARE(session.runner(QStringLiteral("no_such_database_here")), missing);
        missing->run("SELECT 1", &context, [&](const QueryOutcome &o) { second = o; });
        WAIT_VERIFY(second.has_value());
        QCOMPARE(second->error, first->error);
    }

    // Calls during a running load coalesce into exactly one more load.
    void snapshotLoadsCoalesce_data()
    {
        // Each row makes the repeat calls one way: through reloadSnapshot(), or through
        // snapshot(), which starts a load while none is stored.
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

        // snapshot() returns null while nothing is loaded and starts a load.
        QVERIFY(!session.snapshot(QString())); // starts the first load
        // Three calls while the first load runs; the empty string and m_db both name the main
        // database, so all three fold into one pending load, giving two snapshotChanged signals in
        // all.
        for (int i = 0; i < 3; ++i) {
            if (viaSnapshot)
                QVERIFY(!session.snapshot(m_db));
            else
                session.reloadSnapshot(i == 1 ? m_db : QString());
        }
        // Exactly two loads are expected: the first one and the single coalesced one.
        WAIT_COMPARE(changed.size(), 2);
        // A third load would have been queued by the second one's callback,
        // so it would finish before a job queued now.
        QObject context;
        bool marker = false;
        session.runner(QString())->run("SELECT 1", &context, [&](const QueryOutcome &) { marker = true; });
        WAIT_VERIFY(marker);
        // The signal names m_db even when the call used the empty string.
        QCOMPARE(changed, (QStringList{m_db, m_db}));

        const auto snapshot = session.snapshot(QString());
        QVERIFY(snapshot);
        // The empty string and m_db share one snapshot object.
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
        // The first call starts a load and the second leaves one pending.
        session.reloadSnapshot(QString());
        session.reloadSnapshot(QString());
        // close() answers the running load "Disconnected"; the pending load must not then start a
        // connection of its own.
        session.close();
        // A load started from the failed one's callback would leave a
        // connection behind.
        WAIT_COMPARE(session.findChildren<Connection *>().size(), 0);
        // Neither load stored anything or emitted snapshotChanged.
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
        // Starts a load; the null return is ignored and the signal is waited for.
        session.snapshot(QString());
        WAIT_COMPARE(changed.size(), 1);
        QVERIFY(session.snapshot(QString()));

        // Created here so it records only the states reconnect() emits.
        StateLog log(session);
        // A QPointer because the old runner is deleted later, which the test waits for below.
        QPointer<QueryRunner> oldRunner = session.runner(QString());
        QObject context;
        QStringList answers;
        // One job still running on the server and one queued behind it, so both kinds of pending
        // job are covered.
        oldRunner->run("SELECT pg_sleep(10)", &context, [&](const QueryOutcome &o) { answers << o.error; });
        oldRunner->run("SELECT 2", &context, [&](const QueryOutcome &o) { answers << o.error; });

        session.reconnect();
        // Both jobs are answered before reconnect() returns, without an event loop.
        QCOMPARE(answers, (QStringList{"Disconnected", "Disconnected"}));
        // reconnect() emits no Disconnected or Failed, only Connecting so far.
        QCOMPARE(log.states, QList<Session::State>{Session::Connecting});
        QVERIFY(!session.runner(QString()));
        QVERIFY(waitConnected(session));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        // The old runner is deleted after reconnect() returns, not inside it.
        WAIT_VERIFY(oldRunner.isNull());
        QVERIFY(session.runner(QString()));

        // The snapshot went with the old connections; a new one is loaded.
        QVERIFY(!session.snapshot(QString()));
        WAIT_COMPARE(changed.size(), 2);
        // Once the old backends end on the server, only the new main connection remains.
        WAIT_EXTERNAL_COMPARE(serverConnections(p), 1);
    }

    // The server ending the main backend fails the session with its text.
    void mainBackendTerminated()
    {
        Session session(profile(m_db), credentials());
        session.open();
        QVERIFY(waitConnected(session));
        // Opens a second connection, so the failure must release that one too, as the last check
        // shows.
        session.runner(m_otherDb);
        StateLog log(session);
        // The main backend's process id on the server, terminated below from a separate admin
        // connection.
        const int pid = session.runner(QString())->connection->backendPid();
        QVERIFY(pid > 0);
        QVERIFY(PgTestServer::instance().exec(
            QStringLiteral("postgres"), "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
        WAIT_COMPARE(session.state(), Session::Failed);
        // Only Failed is emitted, with no Disconnected before it.
        QCOMPARE(log.states, QList<Session::State>{Session::Failed});
        QVERIFY2(session.lastError().contains("terminating connection due to administrator command"),
                 qPrintable(session.lastError()));
        QVERIFY(!session.runner(QString()));
        WAIT_COMPARE(session.findChildren<Connection *>().size(), 0);
    }

    // Attached connections count when busy or inside a transaction (also a
    // failed one); idle ones, deleted ones and duplicates do not.
    void busyConnections()
    {
        Session session(profile(m_db), credentials());
        QObject context;
        const QByteArray conninfo = PgTestServer::instance().conninfo(m_db);
        // The test owns these connections; deleting one below makes the session stop counting it.
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < 5; ++i) {
            connections.push_back(std::make_unique<Connection>());
            connections.back()->open(conninfo);
        }
        WAIT_VERIFY(std::all_of(connections.begin(), connections.end(),
                                             [](const auto &c) { return c->state() == Connection::Ready; }));
        // Single-shot, so later queries on the same connection do not touch the captured local
        // flag.
        auto runScript = [](Connection &c, const QByteArray &sql) {
            bool done = false;
            QObject::connect(&c, &Connection::queryFinished, &c, [&] { done = true; },
                             Qt::SingleShotConnection);
            c.execute(sql);
            return tellmora::test::waitUntil([&] { return done; });
        };
        // Connection 0 stays idle, 1 and 4 sit in a transaction, 2 in a failed one, and 3 runs a
        // sleep that is not waited for.
        QVERIFY(runScript(*connections[1], "BEGIN"));
        QVERIFY(runScript(*connections[2], "BEGIN; SELECT 1/0"));
        QVERIFY(runScript(*connections[4], "BEGIN"));
        QVERIFY(connections[3]->execute("SELECT pg_sleep(2)"));

        for (auto &c : connections)
            session.attach(c.get());
        // Attaching connection 1 a second time is a duplicate and must not be counted twice.
        session.attach(connections[1].get());
        // The test shows the values: 0 when idle, 2 inside a transaction, 3 inside a failed one.
        QCOMPARE(connections[0]->transactionStatus(), 0);
        QCOMPARE(connections[1]->transactionStatus(), 2);
        QCOMPARE(connections[2]->transactionStatus(), 3);
        // Four busy: connections 1, 2, 3 and 4; connection 0 is idle, and the duplicate counts
        // once.
        QCOMPARE(session.busyConnections(), 4);

        connections[4].reset();
        // Deleting connection 4 drops it from the count: 3.
        QCOMPARE(session.busyConnections(), 3);
        connections[3]->close();
        // Closed connection 3 is no longer busy: 2.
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
        // Waits for the other connection to be Ready so its jobs are queued on an open connection.
        WAIT_VERIFY(other->connection->state() == Connection::Ready);
        // QPointers so the objects' state can be checked right after close() and their deletion
        // observed later.
        QPointer<Connection> mainConnection = main->connection.data();
        QPointer<Connection> otherConnection = other->connection.data();

        QStringList events;
        QObject context;
        connect(&session, &Session::stateChanged, &context,
                [&](Session::State state) { events << QStringLiteral("state %1").arg(int(state)); });
        // Each answer checks that runner() already refuses during teardown, and calls
        // reloadSnapshot() to show that nothing new starts from inside a callback.
        auto answer = [&](const QString &database) {
            return [&, database](const QueryOutcome &o) {
                events << database + QLatin1Char(' ') + o.error;
                QVERIFY(!session.runner(QString()));
                QVERIFY(!session.runner(QStringLiteral("another")));
                session.reloadSnapshot(QString());
            };
        };
        // The main runner gets one job; the other runner gets two, so it produces two answers.
        main->run("SELECT pg_sleep(10)", &context, answer(m_db));
        other->run("SELECT pg_sleep(10)", &context, answer(m_otherDb));
        other->run("SELECT 1", &context, answer(m_otherDb));

        session.close();
        QStringList expected;
        // Connections close in ascending order of database name; for example if m_db sorts first,
        // the events are m_db once, m_otherDb twice, then the state.
        const QString first = qMin(m_db, m_otherDb);
        const QString second = qMax(m_db, m_otherDb);
        expected << first + " Disconnected";
        if (first == m_otherDb)
            expected << first + " Disconnected";
        expected << second + " Disconnected";
        if (second == m_otherDb)
            expected << second + " Disconnected";
        // close() ends in Disconnected, which shows up as state 0 here.
        expected << QStringLiteral("state 0");
        QCOMPARE(events, expected);

        QVERIFY(mainConnection && otherConnection);
        // Right after close() the connections still exist but are Disconnected; deletion is
        // deferred.
        QCOMPARE(mainConnection->state(), Connection::Disconnected);
        QCOMPARE(otherConnection->state(), Connection::Disconnected);
        QVERIFY(session.endpoint().host.isEmpty());
        QCOMPARE(session.endpoint().port, 0);
        WAIT_VERIFY(!mainConnection && !otherConnection);
        // Nothing at all is left as a child of the session.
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

        // PATH must hold the wrapper before open() runs ssh.
        const SshOnPath path(ssh);
        QVERIFY(path.ok());

        ConnectionProfile p = tunnelProfile(ssh);
        // Large enough that the tunnel's start limit in milliseconds exceeds int.
        p.connectTimeout = 3000000;
        Session session(p, Session::Credentials{PgTestServer::instance().superPassword, ssh.passphrase()});
        StateLog log(session);
        session.open();
        QCOMPARE(session.state(), Session::Connecting);
        QVERIFY(session.endpoint().host.isEmpty());
        // No database connection before the tunnel is Ready.
        QCOMPARE(session.findChildren<Connection *>().size(), 0);
        if (!tellmora::test::waitUntil([&] { return session.state() != Session::Connecting; })
            || session.state() != Session::Connected)
            QFAIL(qPrintable(QStringLiteral("not connected: %1\nsshd log:\n%2")
                                 .arg(session.lastError(), ssh.log())));
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        // The endpoint is the tunnel's local side, on a port other than the server's.
        QCOMPARE(session.endpoint().host, QStringLiteral("127.0.0.1"));
        QVERIFY(session.endpoint().port > 0);
        QVERIFY(session.endpoint().port != PgTestServer::instance().port);

        QObject context;
        std::optional<QueryOutcome> outcome;
        session.runner(QString())->run("SELECT inet_server_port()", &context,
                                       [&](const QueryOutcome &o) { outcome = o; });
        WAIT_VERIFY(outcome.has_value());
        // inet_server_port() reports the server's real port, proving the query went through the
        // forward.
        QCOMPARE(firstCell(*outcome), QString::number(PgTestServer::instance().port));

        session.close();
        QVERIFY(session.endpoint().host.isEmpty());
        QCOMPARE(log.states.last(), Session::Disconnected);

        // A wrong passphrase: the tunnel fails, and with it the session,
        // before any database connection was made.
        Session refused(p, Session::Credentials{PgTestServer::instance().superPassword,
                                                QStringLiteral("not the passphrase")});
        refused.open();
        WAIT_COMPARE(refused.state(), Session::Failed);
        QVERIFY2(refused.lastError().startsWith(QStringLiteral("SSH tunnel: ")),
                 qPrintable(refused.lastError()));
        // The error text does not echo the passphrase.
        QVERIFY(!refused.lastError().contains(QStringLiteral("not the passphrase")));
        QVERIFY(refused.endpoint().host.isEmpty());
        // The tunnel and its process leave the session's children as well.
        WAIT_COMPARE(refused.findChildren<QObject *>().size(), 0);
    }

    // A profile without a password of its own, through a tunnel: the user's
    // password file line for the server's own host and port applies, though
    // libpq connects to the tunnel's local port.
    void sshTunnelWithPasswordFile()
    {
        SshTestServer ssh;
        QVERIFY2(ssh.start(), qPrintable(ssh.errorString()));
        const SshOnPath path(ssh);
        QVERIFY(path.ok());
        const auto &pg = PgTestServer::instance();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("pgpass")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Owner-only permissions, since libpq ignores a password file that others can read.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // A libpq password file line, host:port:database:user:password, for the server's real host
        // and port, not the tunnel's.
        file.write(pg.host.toUtf8() + ':' + QByteArray::number(pg.port) + ':' + m_db.toUtf8() + ':'
                   + pg.superUser.toUtf8() + ':' + pg.superPassword.toUtf8() + '\n');
        file.close();
        // Whether the variable was set is kept apart from its value, so the guard restores an
        // unset variable as unset, even on an early return.
        const bool wasSet = qEnvironmentVariableIsSet("PGPASSFILE");
        const QByteArray old = qgetenv("PGPASSFILE");
        qputenv("PGPASSFILE", QFile::encodeName(file.fileName()));
        const auto restore = qScopeGuard([&] {
            if (wasSet)
                qputenv("PGPASSFILE", old);
            else
                qunsetenv("PGPASSFILE");
        });

        ConnectionProfile p = tunnelProfile(ssh);
        // The profile has no password, and the credentials carry none, so only the file can supply
        // it.
        p.passwordMode = tellmora::config::PasswordMode::None;
        Session session(p, Session::Credentials{QString(), ssh.passphrase()});
        session.open();
        if (!waitConnected(session))
            QFAIL(qPrintable(QStringLiteral("not connected: %1\nsshd log:\n%2").arg(session.lastError(), ssh.log())));
        // The session really went through the tunnel's port.
        QVERIFY(session.endpoint().port != pg.port);
        QObject context;
        std::optional<QueryOutcome> outcome;
        session.runner(QString())->run("SELECT current_user", &context, [&](const QueryOutcome &o) { outcome = o; });
        WAIT_VERIFY(outcome.has_value());
        // current_user proves the login succeeded with the password from the file.
        QCOMPARE(firstCell(*outcome), pg.superUser);
    }

    // ssh ending under a Connected session fails the session with the
    // tunnel's text, and releases everything, however late ssh's end is
    // reported after the forwarded connection closed.
    void sshEndsAfterConnected_data()
    {
        // Three ways ssh ends: SIGTERM, SIGKILL, or the sshd ending the login while ssh gets
        // SIGTERM.
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("serverSide");
        QTest::newRow("ssh ends") << int(SIGTERM) << false;
        QTest::newRow("ssh is killed") << int(SIGKILL) << false;
        QTest::newRow("the server ends the login") << int(SIGTERM) << true;
    }

    void sshEndsAfterConnected()
    {
        QFETCH(int, signal);
        QFETCH(bool, serverSide);
        SshTestServer ssh;
        QVERIFY2(ssh.start(), qPrintable(ssh.errorString()));
        const SshOnPath path(ssh);
        QVERIFY(path.ok());

        Session session(tunnelProfile(ssh),
                        Session::Credentials{PgTestServer::instance().superPassword, ssh.passphrase()});
        StateLog log(session);
        session.open();
        if (!tellmora::test::waitUntil([&] { return session.state() != Session::Connecting; })
            || session.state() != Session::Connected)
            QFAIL(qPrintable(QStringLiteral("not connected: %1\nsshd log:\n%2").arg(session.lastError(), ssh.log())));

        // The tunnel is a child of the session and ssh's QProcess a child of the tunnel; this is
        // how the test reaches ssh's process id.
        const auto *tunnel = session.findChild<SshTunnel *>();
        QVERIFY(tunnel);
        const QProcess *process = tunnel->findChild<QProcess *>();
        QVERIFY(process && process->processId() > 0);
        QObject context;
        std::optional<QueryOutcome> waiting;
        // ssh's end comes before the query is queued; the query must still receive an error
        // outcome.
        if (serverSide)
            QVERIFY(ssh.endLogins());
        else
            QCOMPARE(::kill(static_cast<pid_t>(process->processId()), signal), 0);
        session.runner(QString())->run("SELECT pg_sleep(30)", &context,
                                       [&](const QueryOutcome &o) { waiting = o; });

        WAIT_COMPARE(session.state(), Session::Failed);
        // Exactly these three states, with no Disconnected in between.
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Connected, Session::Failed}));
        // The text marks the tunnel as the cause.
        QVERIFY2(session.lastError().startsWith(QStringLiteral("SSH tunnel: The SSH tunnel closed: ")),
                 qPrintable(session.lastError()));
        QVERIFY(waiting.has_value());
        QVERIFY(!waiting->error.isEmpty());
        QVERIFY(!session.runner(QString()));
        QVERIFY(session.endpoint().host.isEmpty());
        // All children go, tunnel and process included.
        WAIT_COMPARE(session.findChildren<QObject *>().size(), 0);
    }

    // A connection through a tunnel whose ssh lives on fails for its own reason:
    // once the session has given ssh the chance to report an end, it fails with
    // the connection's text. A connect that failed lets the tunnel go with
    // everything else; a connection that ended after it was made keeps it for
    // the pages' own connections, which go on through it, until the session
    // closes.
    void connectionFailsBehindLiveTunnel_data()
    {
        QTest::addColumn<bool>("wrongPassword");
        QTest::newRow("login refused") << true;
        QTest::newRow("backend terminated") << false;
    }

    void connectionFailsBehindLiveTunnel()
    {
        QFETCH(bool, wrongPassword);
        SshTestServer ssh;
        QVERIFY2(ssh.start(), qPrintable(ssh.errorString()));
        const SshOnPath path(ssh);
        QVERIFY(path.ok());

        const QString password = wrongPassword ? QStringLiteral("wrong") : PgTestServer::instance().superPassword;
        Session session(tunnelProfile(ssh), Session::Credentials{password, ssh.passphrase()});
        StateLog log(session);
        session.open();
        // The tunnel exists right after open(), before any database connection.
        const auto *tunnel = session.findChild<SshTunnel *>();
        QVERIFY(tunnel);
        const QProcess *process = tunnel->findChild<QProcess *>();
        QVERIFY(process && process->processId() > 0);
        // The pid is kept because the process object is gone by the end; kill with signal 0 then
        // only checks whether the process exists.
        const qint64 sshPid = process->processId();
        QList<Session::State> expected{Session::Connecting};
        QString reason = QStringLiteral("password authentication failed");
        // A page's own connection, opened as pages open theirs.
        Connection page;
        QueryRunner pageRunner(&page);
        if (!wrongPassword) {
            if (!waitConnected(session))
                QFAIL(qPrintable(QStringLiteral("not connected: %1\nsshd log:\n%2").arg(session.lastError(), ssh.log())));
            expected << Session::Connected;
            // Built from the session's endpoint, so the page connects through the same tunnel.
            page.open(session.profile().conninfo(password, QString(), session.endpoint()));
            WAIT_VERIFY(page.state() == Connection::Ready || page.state() == Connection::Failed);
            QCOMPARE(page.state(), Connection::Ready);
            reason = QStringLiteral("terminating connection due to administrator command");
            // Terminates the session's main backend, not the page's.
            const int pid = session.runner(QString())->connection->backendPid();
            QVERIFY(pid > 0);
            QVERIFY(PgTestServer::instance().exec(
                QStringLiteral("postgres"), "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
        }
        expected << Session::Failed;

        // Waits until the state has left both Connecting and Connected.
        WAIT_VERIFY(session.state() != Session::Connecting && session.state() != Session::Connected);
        QCOMPARE(log.states, expected);
        QVERIFY2(session.lastError().contains(reason), qPrintable(session.lastError()));
        // The cause is the connection's own text, not the tunnel's.
        QVERIFY2(!session.lastError().startsWith(QStringLiteral("SSH tunnel")), qPrintable(session.lastError()));
        QVERIFY(!session.runner(QString()));
        // True only when the connection had been made before it ended.
        QCOMPARE(session.connectionEnded(), !wrongPassword);
        if (!wrongPassword) {
            // The tunnel stays, and the page's connection works through it.
            QVERIFY(::kill(static_cast<pid_t>(sshPid), 0) == 0);
            QCOMPARE(session.endpoint().host, QStringLiteral("127.0.0.1"));
            std::optional<QueryOutcome> outcome;
            QObject context;
            pageRunner.run("SELECT 41 + 1", &context, [&outcome](const QueryOutcome &o) { outcome = o; });
            WAIT_VERIFY(outcome.has_value());
            QVERIFY2(outcome->error.isEmpty(), qPrintable(outcome->error));
            QCOMPARE(firstCell(*outcome), QStringLiteral("42"));
            QCOMPARE(page.state(), Connection::Ready);
            // Closing the session ends the tunnel, and the page's connection with it.
            session.close();
            // Closing stops ssh, so the page's forwarded connection drops and fails.
            WAIT_COMPARE(page.state(), Connection::Failed);
        }
        QVERIFY(session.endpoint().host.isEmpty());
        // The session stopped ssh itself.
        QVERIFY(::kill(static_cast<pid_t>(sshPid), 0) == -1);
        WAIT_COMPARE(session.findChildren<QObject *>().size(), 0);
    }

    // Another process takes the tunnel's local port before ssh binds it: the
    // session never connects there, so no byte of the database password
    // reaches it, and the user sees the tunnel's failure.
    void squattedTunnelPortGetsNoPassword()
    {
        SshTestServer ssh;
        QVERIFY2(ssh.start(), qPrintable(ssh.errorString()));
        const SshOnPath path(ssh);
        QVERIFY(path.ok());

        const QString password = PgTestServer::instance().superPassword;
        QVERIFY(!password.isEmpty());
        Session session(tunnelProfile(ssh), Session::Credentials{password, ssh.passphrase()});
        StateLog log(session);
        session.open();
        const auto *tunnel = session.findChild<SshTunnel *>();
        // The local port is chosen before ssh binds it.
        QVERIFY(tunnel && tunnel->localPort() > 0);
        // ssh is still logging in: the port is free to take.
        PasswordCatcher squatter;
        // Binding the tunnel's local port on localhost while ssh is still logging in makes ssh's
        // forwarding fail.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, static_cast<quint16>(tunnel->localPort())));

        WAIT_VERIFY(session.state() != Session::Connecting);
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Failed}));
        QVERIFY2(session.lastError().startsWith(QStringLiteral("SSH tunnel: ")), qPrintable(session.lastError()));
        // The error names the forwarding failure.
        QVERIFY2(session.lastError().contains(QStringLiteral("forwarding")), qPrintable(session.lastError()));
        // Handles queued events, so a late connect attempt would be counted before the checks.
        tellmora::test::drainPosted();
        QCOMPARE(squatter.connections, 0);
        // Not even part of the password reached the squatter.
        QVERIFY(!squatter.received.contains(password.toUtf8()));
        QCOMPARE(session.findChildren<Connection *>().size(), 0);
    }

    // What a profile's SSH settings hand to the tunnel.
    void tunnelOptions_data()
    {
        QTest::addColumn<int>("auth");
        QTest::addColumn<int>("connectTimeout");
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("passwordPromptsShut");
        QTest::addColumn<bool>("batch");
        // Rows check the timeout too: seconds times 1000, 0 or negative gives 30000, and 3000000
        // is capped at INT_MAX.
        const auto agent = int(SshTunnelSettings::Auth::Agent);
        const auto key = int(SshTunnelSettings::Auth::Key);
        const auto password = int(SshTunnelSettings::Auth::Password);
        QTest::newRow("agent drops secret and key file")
            << agent << 10 << QString() << QString() << 10000 << true << true;
        // Key auth keeps both the key file and the passphrase, and leaves batch mode off so the
        // passphrase can be asked for.
        QTest::newRow("key keeps both") << key << 7 << "/keys/id" << "secret" << 7000 << true << false;
        // Password auth drops the key file and leaves password prompts open.
        QTest::newRow("password drops key file")
            << password << 1 << QString() << "secret" << 1000 << false << false;
        QTest::newRow("timeout 0 gives the default") << key << 0 << "/keys/id" << "secret" << 30000 << true << false;
        QTest::newRow("negative timeout gives the default")
            << password << -3 << QString() << "secret" << 30000 << false << false;
        QTest::newRow("huge timeout is capped")
            << agent << 3000000 << QString() << QString() << int(INT_MAX) << true << true;
    }

    void tunnelOptions()
    {
        QFETCH(int, auth);
        QFETCH(int, connectTimeout);
        QFETCH(QString, keyFile);
        QFETCH(QString, password);
        QFETCH(int, timeoutMs);
        QFETCH(bool, passwordPromptsShut);
        QFETCH(bool, batch);

        ConnectionProfile p;
        p.host = QStringLiteral("db.internal");
        p.port = 6543;
        p.connectTimeout = connectTimeout;
        p.ssh.enabled = true;
        p.ssh.host = QStringLiteral("bastion");
        p.ssh.port = 2222;
        p.ssh.user = QStringLiteral("alice");
        p.ssh.auth = SshTunnelSettings::Auth(auth);
        p.ssh.keyFile = QStringLiteral("/keys/id");
        // The database password never reaches the options; their password is the credentials'
        // second element.
        const SshTunnel::Options options =
            Session::tunnelOptions(p, Session::Credentials{QStringLiteral("db pw"), QStringLiteral("secret")});
        QCOMPARE(options.host, QStringLiteral("bastion"));
        QCOMPARE(options.port, 2222);
        QCOMPARE(options.user, QStringLiteral("alice"));
        QCOMPARE(int(options.auth), auth);
        QCOMPARE(options.keyFile, keyFile);
        QCOMPARE(options.password, password);
        QCOMPARE(options.targetHost, QStringLiteral("db.internal"));
        QCOMPARE(options.targetPort, 6543);
        QCOMPARE(options.timeoutMs, timeoutMs);
        QCOMPARE(options.program, QStringLiteral("ssh"));
        // The test binary itself is the askpass program handed to ssh.
        QCOMPARE(options.askpassProgram, QCoreApplication::applicationFilePath());

        // 40000 is the local port passed for the forward.
        const QStringList args = SshTunnel::arguments(options, 40000);
        QCOMPARE(args.contains(QStringLiteral("PasswordAuthentication=no")), passwordPromptsShut);
        QCOMPARE(args.contains(QStringLiteral("KbdInteractiveAuthentication=no")), passwordPromptsShut);
        QCOMPARE(args.contains(QStringLiteral("BatchMode=yes")), batch);
        QCOMPARE(args.contains(QStringLiteral("-i")), !keyFile.isEmpty());
        // No secret appears in ssh's command line.
        QVERIFY(!args.join(QLatin1Char(' ')).contains(QStringLiteral("secret")));
    }

    // A Key profile without a key file, as a hand-edited settings file can
    // hold: the session fails with a clear text before ssh runs.
    void keyProfileWithoutKeyFileIsRefused()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            QFile file(dir.filePath(QStringLiteral("settings.ini")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One profile in INI form, with keys grouped under its id by backslash separators; it
            // has Key auth but no key file entry.
            file.write("[connections]\n" + id.toLatin1() + "\\name=hand edited\n" + id.toLatin1()
                       + "\\ssh\\enabled=true\n" + id.toLatin1() + "\\ssh\\host=127.0.0.1\n" + id.toLatin1()
                       + "\\ssh\\auth=key\n" + id.toLatin1() + "\\ssh\\passwordMode=ask\n");
        }
        QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        // Loading yields that single profile with Key auth and an empty key file.
        const auto profiles = ProfileStore(settings).load();
        QCOMPARE(profiles.size(), std::size_t(1));
        QCOMPARE(profiles.front().ssh.auth, SshTunnelSettings::Auth::Key);
        QVERIFY(profiles.front().ssh.keyFile.isEmpty());

        Session session(profiles.front(), Session::Credentials{QString(), QStringLiteral("a passphrase")});
        StateLog log(session);
        session.open();
        // Fails before open() returns, with no wait, since ssh is never started.
        QCOMPARE(session.state(), Session::Failed);
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Failed}));
        QCOMPARE(session.lastError(),
                 QStringLiteral("SSH tunnel: Key authentication is chosen, but no key file is set"));
        // Nothing the failed open() made is left behind.
        WAIT_COMPARE(session.findChildren<QObject *>().size(), 0);
    }
};

TELLMORA_TEST_GUILESS_MAIN_WITH_ASKPASS(SessionTest)
#include "tst_session.moc"
