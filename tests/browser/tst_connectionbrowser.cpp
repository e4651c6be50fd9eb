/*
 * Tests the connection browser end to end against a live PostgreSQL test server and, for tunnels,
 * a local sshd whose ssh client wrapper is put first on PATH. Each test builds a Fixture that
 * gives the browser its own INI settings file, plus a second password store over the same settings
 * so the test can plant and read secrets. A DialogRobot answers prompts, questions and dialogs and
 * records what was shown. Tests drive the browser through its tree view, actions and public
 * methods, then wait for session states and store answers, because connects and secret jobs finish
 * asynchronously. The same program runs with secrets in the settings file or, when an environment
 * variable asks, in a real Secret Service.
 */
#include "AskpassTestMain.h"
#include "DialogRobot.h"
#include "PgTestServer.h"
#include "SecretService.h"
#include "SshTestServer.h"
#include "Wait.h"

#include "browser/BrowserModel.h"
#include "browser/ConnectionBrowser.h"
#include "browser/ConnectionDialog.h"
#include "catalog/Monitoring.h"
#include "catalog/ObjectKind.h"
#include "config/PasswordStore.h"
#include "config/ProfileStore.h"
#include "pg/Connection.h"
#include "session/Session.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>

#include <memory>
#include <optional>

using namespace tellmora;
using config::ConnectionProfile;
using config::PasswordMode;
using Auth = config::SshTunnelSettings::Auth;
using Secret = config::PasswordStore::Secret;
using NodeType = BrowserModel::NodeType;
using test::DialogRobot;
using test::PgTestServer;
using test::SshTestServer;

// Readable failure output for compared secrets.
char *toString(const std::optional<QString> &value)
{
    // QTest uses this overload when a QCOMPARE of optional strings fails. Quoting the value lets
    // an empty string ("") be told apart from no value (<nothing>). QTest frees the returned
    // buffer with delete[], which is why the absent case is copied with qstrdup rather than
    // returned as a literal.
    return value ? QTest::toString(QLatin1Char('"') + *value + QLatin1Char('"'))
                 : qstrdup("<nothing>");
}

namespace {

// Shared expected value for "no secret". QCOMPARE needs both sides to have the same type, so tests
// compare against this std::optional<QString> rather than against std::nullopt.
const std::optional<QString> nothing;

// The keyring run of this program keeps secrets in a real Secret Service;
// the plain run in the settings file.
bool useKeychain()
{
    // Only the exact value 1 selects the keyring run. An unset or non-numeric variable reads as 0,
    // which means the plain settings-file run.
    return qEnvironmentVariableIntValue("TELLMORA_TEST_KEYCHAIN") == 1;
}

// Used to make the server refuse authentication, and to check that failure notices do not echo
// what the user typed.
const QString wrongPassword = QStringLiteral("not-the-password");

using test::keyringHolds;

// Builds an unsaved profile that points at the shared test server with SSL disabled. The caller
// chooses the name and optionally the database; the default database is "postgres". No password is
// set here: tests supply one through Fixture::add or through prompts.
ConnectionProfile serverProfile(const QString &name, const QString &database = QStringLiteral("postgres"))
{
    const PgTestServer &server = PgTestServer::instance();
    ConnectionProfile p;
    p.name = name;
    p.host = server.host;
    p.port = server.port;
    p.database = database;
    p.user = server.user;
    p.sslMode = QStringLiteral("disable");
    return p;
}

// A browser over a settings file of its own, with a second password store on
// the same settings through which the test sets and reads secrets.
struct Fixture
{
    // Member order matters here. Members are initialised in declaration order, and the settings
    // member's initialiser calls dir.filePath, so the directory must be declared and created
    // first.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<config::PasswordStore> store;
    std::unique_ptr<ConnectionBrowser> browser;

    Fixture()
        : settings(std::make_unique<QSettings>(dir.filePath(QStringLiteral("settings.ini")),
                                               QSettings::IniFormat))
        , store(std::make_unique<config::PasswordStore>(*settings, useKeychain()))
    {
    }
    // The destructor body runs before any member is destroyed, so the browser goes while the
    // settings object, the store and the temporary directory still exist.
    ~Fixture() { browser.reset(); }

    // Saves the profile to the settings, then writes each given secret, waiting for each write to
    // finish. The profile id is returned for later lookups; a nullopt secret writes nothing at
    // all.
    QUuid add(ConnectionProfile p, std::optional<QString> password = std::nullopt,
              std::optional<QString> sshSecret = std::nullopt)
    {
        // Profiles added before open() are loaded by the browser. A profile added after open()
        // must also be added to the model, as secondConnectWhileCollecting does.
        config::ProfileStore(*settings).save(p);
        if (password)
            write(p.id, Secret::Database, *password);
        // Saved for the login the profile uses, as the browser saves it.
        if (sshSecret)
            write(p.id, config::PasswordStore::sshSecret(p.ssh.auth), *sshSecret);
        return p.id;
    }

    // Blocks until the store's callback reports where the secret went. A timeout, or a secret that
    // landed somewhere other than this run expects (for example, the keyring run falling back to
    // the settings file), aborts the whole test program through qFatal.
    void write(const QUuid &id, Secret which, const QString &text)
    {
        QObject context;
        std::optional<bool> inKeychain;
        // The callback captures locals by reference, which is why this method waits for it before
        // returning.
        store->write(id, which, text, &context, [&](bool stored) { inKeychain = stored; });
        if (!tellmora::test::waitUntil([&] { return inKeychain.has_value(); }))
            qFatal("a secret was not written");
        if (*inKeychain != useKeychain())
            qFatal("the secret did not go where the test expects it");
    }

    // Reads a secret through the fixture's own store and waits for the answer. The result is
    // nullopt when nothing is stored; an empty stored string comes back as an empty QString, not
    // nullopt.
    std::optional<QString> secret(const QUuid &id, Secret which)
    {
        QObject context;
        bool done = false;
        std::optional<QString> value;
        store->read(id, which, &context, [&](std::optional<QString> answer) {
            value = answer;
            done = true;
        });
        if (!tellmora::test::waitUntil([&] { return done; }))
            qFatal("a secret read got no answer");
        return value;
    }

    // The SSH secret saved for either login.
    std::optional<QString> sshSecret(const QUuid &id)
    {
        // The passphrase slot is checked first and the password slot only if it is empty. Tests
        // that expect "nothing" therefore need both slots empty.
        const std::optional<QString> passphrase = secret(id, Secret::SshPassphrase);
        return passphrase ? passphrase : secret(id, Secret::SshPassword);
    }

    // Reloads the profiles from the settings on every call, so the answer reflects what was
    // written to disk, not what the model shows.
    bool profileSaved(const QUuid &id) const
    {
        const std::vector<ConnectionProfile> saved = config::ProfileStore(*settings).load();
        return std::any_of(saved.begin(), saved.end(),
                           [&](const ConnectionProfile &p) { return p.id == id; });
    }

    ConnectionBrowser &open()
    {
        // Each call builds a fresh browser and drops any earlier one. The size gives the tree
        // enough room that rows, and the empty space below them, can be hit by menuAt.
        browser = std::make_unique<ConnectionBrowser>(*settings, useKeychain(), nullptr);
        browser->resize(420, 700);
        browser->show();
        // The view must be exposed before visualRect and the viewport height give the real
        // positions used for context menus.
        if (!tellmora::test::waitForExposed(browser.get()))
            qFatal("the browser was not shown");
        return *browser;
    }

    // findChild returns the first match. The tests rely on the browser owning exactly one model
    // and one tree view.
    BrowserModel *model() const { return browser->findChild<BrowserModel *>(); }
    QTreeView *view() const { return browser->findChild<QTreeView *>(); }
    Session *session(const QUuid &id) const { return model()->session(id); }
    // A profile without a session reports Disconnected, so waits need no separate case for "no
    // session".
    Session::State state(const QUuid &id) const
    {
        const Session *s = session(id);
        return s ? s->state() : Session::Disconnected;
    }

    QAction *action(const QString &text) const
    {
        // Looks actions up by their exact text, mnemonic ampersand included. For example,
        // "&Connect" matches but "Connect" does not.
        const QList<QAction *> actions = browser->actions();
        for (QAction *a : actions) {
            if (a->text() == text)
                return a;
        }
        // qFatal ends the program, so no return is needed after it.
        qFatal("no action %s", qPrintable(text));
    }

    // Emits the view's activated signal directly, without mouse or keyboard events, so the
    // browser's activation handler runs at once and in the same way on every platform.
    void activate(const QModelIndex &index) { emit view()->activated(index); }

    QModelIndex expandTo(const QModelIndex &parent, const QString &label)
    {
        return test::expandTo(*view(), parent, label);
    }

    // The first child row of a row, once it is there; invalid on timeout.
    QModelIndex firstChild(const QModelIndex &parent)
    {
        // Expanding starts loading the children. The wait's result is ignored on purpose: on
        // timeout the row count is still 0 and index(0, 0) returns an invalid index, which the
        // caller's comparisons then catch.
        view()->expand(parent);
        (void)tellmora::test::waitUntil([&] { return model()->rowCount(parent) > 0; });
        return model()->index(0, 0, parent);
    }

    // Right-click at the row (or at empty space for an invalid index): the menu's items.
    QStringList menuAt(DialogRobot &robot, const QModelIndex &index)
    {
        // Default point for empty space: 5 px from the left and 5 px above the viewport's bottom
        // edge, below the last row. For example, a 680 px viewport gives (5, 675).
        QPoint pos(5, view()->viewport()->height() - 5);
        if (index.isValid()) {
            // Making the row current before asking for the menu lets the menu, and the enabled
            // state of the actions, follow the clicked row.
            view()->setCurrentIndex(index);
            view()->scrollTo(index);
            pos = view()->visualRect(index).center();
        }
        const qsizetype before = robot.menus.size();
        // The robot records each menu's items. A disabled item appears in parentheses and a
        // separator appears as "-", as the menus test's expected lists show.
        emit view()->customContextMenuRequested(pos);
        return robot.menus.size() > before ? robot.menus.last() : QStringList{QStringLiteral("<none>")};
    }
};

// Every state a session passes through.
struct StateLog
{
    QList<Session::State> states;
    // The session is the connection's context object, so the connection ends when the session is
    // destroyed. Only state changes made after the log was built are recorded.
    explicit StateLog(Session *session)
    {
        QObject::connect(session, &Session::stateChanged, session,
                         [this](Session::State state) { states << state; });
    }
};

} // namespace

// Test slots run in declaration order. initTestCase prepares a password file, a scratch database
// with one table and the shared sshd; cleanupTestCase undoes them.
class ConnectionBrowserTest : public QObject
{
    Q_OBJECT

private:
    // Holds the libpq password file for the whole run.
    QTemporaryDir m_dir;
    // Name of the scratch database, or empty if it could not be created. cleanupTestCase uses it
    // to decide whether to drop the database.
    QString m_database;
    std::unique_ptr<SshTestServer> m_ssh;
    // PATH as it was before the sshd wrapper directory was prepended.
    QByteArray m_oldPath;

    // The test server's real password, which every connect that should succeed uses.
    QString good() const { return PgTestServer::instance().password; }

    // Builds on serverProfile and sends the connection through the shared sshd. keyFile is empty
    // for password logins. The 60-second timeout leaves room for the ssh handshake and any prompt
    // answered along the way.
    ConnectionProfile sshProfile(const QString &name, Auth auth, PasswordMode mode,
                                 const QString &keyFile) const
    {
        ConnectionProfile p = serverProfile(name);
        p.ssh.enabled = true;
        p.ssh.host = m_ssh->host();
        p.ssh.port = m_ssh->port();
        p.ssh.user = m_ssh->user();
        p.ssh.auth = auth;
        p.ssh.keyFile = keyFile;
        p.ssh.passwordMode = mode;
        p.connectTimeout = 60;
        return p;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        const PgTestServer &server = PgTestServer::instance();
        // The temporary directory must exist before the password file is written inside it.
        QVERIFY(m_dir.isValid());
        // Mode "No password" leaves the password to libpq's password file.
        QFile passfile(m_dir.filePath(QStringLiteral("pgpass")));
        // Lines use libpq's password-file format, host:port:database:user:password. Wildcards
        // match any host, port and database.
        QVERIFY(passfile.open(QIODevice::WriteOnly));
        // Any port: a tunnel's local port stands in for the server's.
        passfile.write(QStringLiteral("*:*:*:%1:%2\n").arg(server.user, server.password).toUtf8());
        passfile.close();
        // libpq ignores a password file that group or others can read, so the file is made
        // readable and writable by the owner only.
        passfile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // libpq reads the password file named by PGPASSFILE. Profiles in mode None rely on it for
        // their password.
        qputenv("PGPASSFILE", QFile::encodeName(passfile.fileName()));

        // createDatabase returns an empty name on failure, which the next check catches.
        m_database = server.createDatabase(QStringLiteral("panel"));
        QVERIFY(!m_database.isEmpty());
        QString error;
        // The table gives the tree a Tables group with one table, items, whose columns id and
        // label are used by the menu and activation tests.
        QVERIFY2(server.exec(m_database, "CREATE TABLE items (id int PRIMARY KEY, label text)", &error),
                 qPrintable(error));

        // Tunnels run "ssh" from the search path: the test server's client
        // wrapper comes first there, so nothing reads or writes ~/.ssh.
        m_ssh = std::make_unique<SshTestServer>();
        QVERIFY2(m_ssh->start(), qPrintable(m_ssh->errorString()));
        const QFileInfo wrapper(m_ssh->sshProgram());
        // The wrapper must be called exactly "ssh", or a lookup of "ssh" on the search path would
        // find the system client instead.
        QCOMPARE(wrapper.fileName(), QStringLiteral("ssh"));
        m_oldPath = qgetenv("PATH");
        // ':' is the Unix PATH separator; the wrapper's directory goes first so it wins the
        // lookup.
        qputenv("PATH", QFile::encodeName(wrapper.absolutePath()) + ':' + m_oldPath);
    }

    void cleanupTestCase()
    {
        // An empty saved PATH means initTestCase stopped before changing it, so there is nothing
        // to put back.
        if (!m_oldPath.isEmpty())
            qputenv("PATH", m_oldPath);
        m_ssh.reset();
        if (!m_database.isEmpty())
            PgTestServer::instance().dropDatabase(m_database);
    }

    void hasDetails()
    {
        // Kinds 0 to 22 have details except Column. The values -1 and 23 lie just outside that
        // range and must report none; for example, kind 23 gives expected = false because 23 < 23
        // fails.
        for (int kind = -1; kind <= 23; ++kind) {
            const bool expected = kind >= 0 && kind < 23 && kind != int(catalog::ObjectKind::Column);
            QVERIFY2(catalog::hasDetails(catalog::ObjectKind(kind)) == expected,
                     qPrintable(QString::number(kind)));
        }
    }

    // Context menus and enabled commands for a profile without a session, with a
    // Failed one and with a Connected one, on every kind of row.
    void menus()
    {
        Fixture f;
        const QUuid idle = f.add(serverProfile(QStringLiteral("a idle")));
        ConnectionProfile broken = serverProfile(QStringLiteral("b broken"));
        // Port 1 is expected to refuse the connection, so activating this profile ends in Failed.
        broken.port = 1; // nothing listens there
        // With mode None no password prompt comes before the failure, and the robot has no answers
        // queued.
        broken.passwordMode = PasswordMode::None;
        const QUuid failed = f.add(broken);
        const QUuid live = f.add(serverProfile(QStringLiteral("c live"), m_database), good());
        f.open();
        DialogRobot robot;

        const QString connect = QStringLiteral("&Connect");
        const QString reconnect = QStringLiteral("Reco&nnect");
        const QString disconnect = QStringLiteral("Dis&connect");
        const QString editor = QStringLiteral("Open SQL &Editor");
        const QString details = QStringLiteral("&Details");
        const QString refresh = QStringLiteral("&Refresh");
        const QStringList profileCommands{QStringLiteral("-"), QStringLiteral("&Edit Connection…"),
                                          QStringLiteral("D&uplicate Connection"),
                                          QStringLiteral("&Delete Connection"), QStringLiteral("-"),
                                          QStringLiteral("&New Connection…")};
        // Formats an item the way the robot records a disabled menu entry; for example,
        // off("Dis&connect") gives "(Dis&connect)".
        auto off = [](const QString &text) { return QLatin1Char('(') + text + QLatin1Char(')'); };
        // Every row below a connected profile's row ends with a separator and the enabled
        // Reconnect and Disconnect.
        const QStringList tail{QStringLiteral("-"), reconnect, disconnect};

        // A right-click on empty space offers only New Connection.
        QCOMPARE(f.menuAt(robot, QModelIndex()), QStringList{QStringLiteral("&New Connection…")});
        // Without a session, Connect is enabled while Reconnect and Disconnect are disabled, and
        // no editor or refresh entries are offered.
        QCOMPARE(f.menuAt(robot, f.model()->profileIndex(idle)),
                 QStringList({connect, off(reconnect), off(disconnect)}) + profileCommands);

        f.activate(f.model()->profileIndex(failed));
        WAIT_COMPARE(f.state(failed), Session::Failed);
        // A Failed session keeps its object, so Reconnect becomes enabled; Disconnect stays
        // disabled.
        QCOMPARE(f.menuAt(robot, f.model()->profileIndex(failed)),
                 QStringList({connect, reconnect, off(disconnect)}) + profileCommands);

        f.activate(f.model()->profileIndex(live));
        WAIT_COMPARE(f.state(live), Session::Connected);
        const QModelIndex liveRow = f.model()->profileIndex(live);
        // A successful connect from activation also expands the profile's row.
        QVERIFY(f.view()->isExpanded(liveRow));
        QCOMPARE(f.menuAt(robot, liveRow),
                 QStringList({off(connect), reconnect, disconnect, editor, refresh}) + profileCommands);

        const QModelIndex database = f.expandTo(liveRow, m_database);
        QVERIFY(database.isValid());
        // Only the database, schema and table rows offer Details; group rows such as Schemas offer
        // just Refresh.
        QCOMPARE(f.menuAt(robot, database), QStringList({editor, details, refresh}) + tail);
        const QModelIndex schemas = f.expandTo(database, QStringLiteral("Schemas"));
        QCOMPARE(f.menuAt(robot, schemas), QStringList{refresh} + tail);
        const QModelIndex schema = f.expandTo(schemas, QStringLiteral("public"));
        QCOMPARE(f.menuAt(robot, schema), QStringList({details, refresh}) + tail);
        const QModelIndex tables = f.expandTo(schema, QStringLiteral("Tables"));
        const QModelIndex table = f.expandTo(tables, QStringLiteral("items"));
        QCOMPARE(f.menuAt(robot, table), QStringList({details, refresh}) + tail);
        const QModelIndex columns = f.expandTo(table, QStringLiteral("Columns"));
        const QModelIndex column = f.expandTo(columns, QStringLiteral("id"));
        QVERIFY(column.isValid());
        // Checks that the row really is a column, since the column case depends on Column having
        // no details.
        QCOMPARE(column.data(BrowserModel::KindRole).value<catalog::ObjectKind>(),
                 catalog::ObjectKind::Column);
        QCOMPARE(f.menuAt(robot, column), QStringList{refresh} + tail);
        const QModelIndex group = f.expandTo(liveRow, QStringLiteral("DBA Tools"));
        QCOMPARE(f.menuAt(robot, group), QStringList{refresh} + tail);
        // Entries under a tools group are loaded on expansion, so firstChild waits for them to
        // appear.
        const QModelIndex monitoring = f.firstChild(f.expandTo(liveRow, QStringLiteral("System Info")));
        QCOMPARE(monitoring.data(BrowserModel::NodeTypeRole).value<NodeType>(), NodeType::Monitoring);
        QCOMPARE(f.menuAt(robot, monitoring), QStringList{refresh} + tail);

        // Exactly one failure was reported, as plain text.
        QCOMPARE(robot.notices.size(), 1);
        QCOMPARE(robot.notices[0].title, QStringLiteral("Connection Failed"));
        QCOMPARE(robot.notices[0].text, QStringLiteral("Could not connect to b broken."));
        // The reason for the failure goes in the informative text, separate from the short
        // message.
        QVERIFY(!robot.notices[0].informativeText.isEmpty());
        QVERIFY(robot.notices[0].plainText);
    }

    void activationAndRequests()
    {
        Fixture f;
        const QUuid idle = f.add(serverProfile(QStringLiteral("idle")));
        const QUuid live = f.add(serverProfile(QStringLiteral("live"), m_database), good());
        ConnectionBrowser &browser = f.open();
        QSignalSpy editors(&browser, &ConnectionBrowser::editorRequested);
        QSignalSpy objects(&browser, &ConnectionBrowser::objectRequested);
        QSignalSpy monitoring(&browser, &ConnectionBrowser::monitoringRequested);

        QString database = QStringLiteral("untouched");
        f.view()->setCurrentIndex(f.model()->profileIndex(idle));
        // For a profile without a session, currentSession returns null and leaves the
        // out-parameter untouched.
        QCOMPARE(browser.currentSession(&database), nullptr);
        QCOMPARE(database, QStringLiteral("untouched"));
        QVERIFY(browser.connectedSessions().empty());

        const QModelIndex liveRow = f.model()->profileIndex(live);
        f.activate(liveRow);
        WAIT_COMPARE(f.state(live), Session::Connected);
        Session *session = f.session(live);
        QVERIFY(f.view()->isExpanded(liveRow));
        // Activating an already connected profile row toggles its expansion instead of connecting
        // again.
        f.activate(liveRow);
        QVERIFY(!f.view()->isExpanded(liveRow));
        f.activate(liveRow);
        QVERIFY(f.view()->isExpanded(liveRow));

        f.view()->setCurrentIndex(liveRow);
        QCOMPARE(browser.currentSession(&database), session);
        // A profile row yields an empty database name, not the profile's database.
        QCOMPARE(database, QString());
        f.action(QStringLiteral("Open SQL &Editor"))->trigger();
        QCOMPARE(editors.size(), 1);
        // editorRequested carries the session, then the database name.
        QCOMPARE(editors[0][0].value<Session *>(), session);
        QCOMPARE(editors[0][1].toString(), QString());

        const QModelIndex databaseRow = f.expandTo(liveRow, m_database);
        f.view()->setCurrentIndex(databaseRow);
        QCOMPARE(browser.currentSession(&database), session);
        QCOMPARE(database, m_database);
        f.action(QStringLiteral("&Details"))->trigger();
        QCOMPARE(objects.size(), 1);
        // objectRequested carries the session, database name, object kind, OID and object name, in
        // that order.
        QCOMPARE(objects[0][1].toString(), m_database);
        QCOMPARE(objects[0][2].value<catalog::ObjectKind>(), catalog::ObjectKind::Database);
        QCOMPARE(objects[0][3].toUInt(), 0u); // without the server's list of databases
        QCOMPARE(objects[0][4].toString(), m_database);

        // An object row with details opens its page; a column row only toggles.
        const QModelIndex schema = f.expandTo(f.expandTo(databaseRow, QStringLiteral("Schemas")),
                                              QStringLiteral("public"));
        f.activate(schema);
        QCOMPARE(objects.size(), 2);
        QCOMPARE(objects[1][0].value<Session *>(), session);
        QCOMPARE(objects[1][2].value<catalog::ObjectKind>(), catalog::ObjectKind::Schema);
        // The OID sent is the one the row itself holds, and it is non-zero for a schema.
        QCOMPARE(objects[1][3].toUInt(), schema.data(BrowserModel::OidRole).toUInt());
        QVERIFY(objects[1][3].toUInt() > 0);
        QCOMPARE(objects[1][4].toString(), QStringLiteral("public"));
        const QModelIndex table = f.expandTo(f.expandTo(schema, QStringLiteral("Tables")),
                                             QStringLiteral("items"));
        const QModelIndex column = f.expandTo(f.expandTo(table, QStringLiteral("Columns")),
                                              QStringLiteral("label"));
        f.activate(column);
        // The column row has no details page, so the request count stays at 2.
        QCOMPARE(objects.size(), 2);

        // A monitoring entry asks for its title and the SQL for this server.
        const QModelIndex entry = f.firstChild(f.expandTo(liveRow, QStringLiteral("DBA Tools")));
        f.activate(entry);
        QCOMPARE(monitoring.size(), 1);
        // MonitoringIndexRole is the row's position in catalog::monitoringQueries().
        const int i = entry.data(BrowserModel::MonitoringIndexRole).toInt();
        const catalog::MonitoringQuery &query = catalog::monitoringQueries()[size_t(i)];
        QCOMPARE(monitoring[0][0].value<Session *>(), session);
        QCOMPARE(monitoring[0][1].toString(), query.title);
        // The SQL is chosen for the server version the session reports.
        QCOMPARE(monitoring[0][2].toByteArray(), query.sql(session->serverVersion()));
        // Server versions use libpq's numbering: 150000 is major version 15.0, so the server must
        // be version 15 or newer.
        QVERIFY(session->serverVersion() >= 150000);
    }

    void connectedSessionsInNameOrder()
    {
        Fixture f;
        // "Beta" is capitalised and connected before "alpha". In raw code-point order 'B' (66)
        // sorts before 'a' (97), so alpha coming first shows the sort ignores case and ignores
        // connect order.
        const QUuid beta = f.add(serverProfile(QStringLiteral("Beta")), good());
        const QUuid alpha = f.add(serverProfile(QStringLiteral("alpha")), good());
        // gamma is never connected, so it must not appear among the connected sessions.
        f.add(serverProfile(QStringLiteral("gamma")), good());
        ConnectionBrowser &browser = f.open();
        QSignalSpy changes(&browser, &ConnectionBrowser::sessionsChanged);
        browser.connectProfile(beta);
        browser.connectProfile(alpha);
        WAIT_VERIFY(f.state(alpha) == Session::Connected
                    && f.state(beta) == Session::Connected);
        const std::vector<Session *> sessions = browser.connectedSessions();
        QCOMPARE(sessions.size(), size_t(2));
        QCOMPARE(sessions[0], f.session(alpha));
        QCOMPARE(sessions[1], f.session(beta));
        // At least four changes are expected: Connecting and Connected for each of the two
        // sessions.
        QVERIFY(changes.size() >= 4); // Connecting and Connected of each

        const qsizetype before = changes.size();
        QPointer<Session> gone = f.session(beta);
        QVERIFY(browser.disconnectProfile(beta, true));
        // Disconnecting signals exactly once, and does so before returning.
        QCOMPARE(changes.size(), before + 1);
        QCOMPARE(f.session(beta), nullptr);
        QCOMPARE(browser.connectedSessions().size(), size_t(1));
        // The session object is destroyed later, not inside disconnectProfile, so the guarded
        // pointer is waited on rather than checked at once.
        WAIT_VERIFY(!gone);
    }

    // How each secret mode collects the secrets, against the real server.
    void secretModes_data()
    {
        QTest::addColumn<int>("mode");
        // "-" means no secret is planted. An empty string is a real, empty stored secret.
        QTest::addColumn<QString>("stored");    // "-": nothing stored
        QTest::addColumn<QString>("ssh");       // "", "key-ask", "password-none"
        QTest::addColumn<QStringList>("answers"); // "<cancel>" cancels
        QTest::addColumn<QStringList>("prompts");
        // True when the session exists as soon as activation returns, that is, when no
        // asynchronous store read comes before it.
        QTest::addColumn<bool>("inside");       // the session exists when activation returns
        QTest::addColumn<QString>("state");     // "none", "Connected", "Failed", "any"
        QTest::addColumn<QString>("storedAfter");
        QTest::addColumn<QStringList>("promptsAgain"); // on a second connect
        const QString good = PgTestServer::instance().password;
        // The profile name holds markup and an ampersand, so the exact prompt also proves the name
        // is shown literally.
        const QString db = QStringLiteral("Password for <b>R&D</b> test:");
        const int save = int(PasswordMode::Save);
        const int ask = int(PasswordMode::Ask);
        const int none = int(PasswordMode::None);

        // Mode None asks nothing and saves nothing; the password comes from the password file.
        QTest::newRow("none") << none << "-" << "" << QStringList() << QStringList() << true
                              << "Connected" << "-" << QStringList();
        QTest::newRow("save, stored") << save << good << "" << QStringList() << QStringList()
                                      << false << "Connected" << good << QStringList();
        // An empty stored secret still counts as saved: nothing is asked and the empty string is
        // what the session gets and keeps.
        QTest::newRow("save, stored empty") << save << "" << "" << QStringList() << QStringList()
                                            << false << "Connected" << "" << QStringList();
        // Typed under Save, the accepted password is stored and not asked again on the next
        // connect.
        QTest::newRow("save, nothing stored")
            << save << "-" << "" << QStringList{good} << QStringList{db} << false << "Connected"
            << good << QStringList();
        // A cancelled prompt creates no session, stores nothing and asks again on the next
        // connect.
        QTest::newRow("save, nothing stored, cancelled")
            << save << "-" << "" << QStringList{"<cancel>"} << QStringList{db} << false << "none"
            << "-" << QStringList{db};
        // A refused password ends in Failed, is not stored, and is asked for again on the next
        // connect.
        QTest::newRow("save, refused password")
            << save << "-" << "" << QStringList{wrongPassword} << QStringList{db} << false
            << "Failed" << "-" << QStringList{db};
        // Mode Ask prompts on every connect and stores nothing.
        QTest::newRow("ask") << ask << "-" << "" << QStringList{good} << QStringList{db} << true
                             << "Connected" << "-" << QStringList{db};
        // The key opens the tunnel without any prompt in this row, and the database password comes
        // from the password file.
        QTest::newRow("ssh key, ask") << none << "-" << "key-ask" << QStringList() << QStringList()
                                      << true << "Connected" << "-" << QStringList();
        // The SSH password is asked for and used but never stored under mode None. The state is
        // "any" because this sshd may refuse the login.
        QTest::newRow("ssh password, none")
            << none << "-" << "password-none" << QStringList{"x"}
            << QStringList{"SSH password for %sshuser@127.0.0.1:"} << true << "any" << "-"
            << QStringList{"SSH password for %sshuser@127.0.0.1:"};
    }

    void secretModes()
    {
        QFETCH(int, mode);
        QFETCH(QString, stored);
        QFETCH(QString, ssh);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, prompts);
        QFETCH(bool, inside);
        QFETCH(QString, state);
        QFETCH(QString, storedAfter);
        QFETCH(QStringList, promptsAgain);

        // Markup and an ampersand in the name check that prompts show it as plain text.
        ConnectionProfile p = serverProfile(QStringLiteral("<b>R&D</b> test"));
        if (ssh == QLatin1String("key-ask"))
            p = sshProfile(p.name, Auth::Key, PasswordMode::Ask, m_ssh->plainKeyFile());
        else if (ssh == QLatin1String("password-none"))
            p = sshProfile(p.name, Auth::Password, PasswordMode::None, QString());
        // "%sshuser" in the data rows stands for the sshd's user, which is known only at run time.
        prompts.replaceInStrings(QStringLiteral("%sshuser"), m_ssh->user());
        promptsAgain.replaceInStrings(QStringLiteral("%sshuser"), m_ssh->user());
        // The mode is set after any sshProfile call, because sshProfile rebuilds the profile from
        // serverProfile.
        p.passwordMode = PasswordMode(mode);
        Fixture f;
        const QUuid id = f.add(p, stored == QLatin1String("-") ? std::nullopt
                                                                : std::optional<QString>(stored));
        f.open();
        DialogRobot robot;
        // "<cancel>" becomes nullopt, which the robot answers as Cancel. The queue is rebuilt for
        // the second connect so both connects see the same answers.
        auto queueAnswers = [&] {
            robot.promptAnswers.clear();
            for (const QString &answer : answers) {
                robot.promptAnswers << (answer == QLatin1String("<cancel>")
                                            ? std::nullopt
                                            : std::optional<QString>(answer));
            }
        };
        queueAnswers();

        f.activate(f.model()->profileIndex(id));
        if (inside)
            QVERIFY(f.session(id));
        // "none" is the cancelled case: after every prompt is answered, no session and no Session
        // object may exist.
        if (state == QLatin1String("none")) {
            // Wait until every prompt was shown and answered.
            WAIT_COMPARE(robot.prompts.size(), prompts.size());
            QVERIFY(robot.promptAnswers.isEmpty());
            QCOMPARE(f.session(id), nullptr);
            QVERIFY(f.browser->findChildren<Session *>().isEmpty());
        } else {
            WAIT_VERIFY(f.session(id));
            Session *session = f.session(id);
            // Waits for a final state first, because a session may still be Connecting when it
            // first appears.
            WAIT_VERIFY(session->state() == Session::Connected
                        || session->state() == Session::Failed);
            if (state != QLatin1String("any"))
                QCOMPARE(QVariant::fromValue(session->state()).toString(), state);
            // A successful connect shows no notice; a failed one shows exactly one.
            if (session->state() == Session::Connected)
                WAIT_COMPARE(robot.notices.size(), 0);
            else
                WAIT_COMPARE(robot.notices.size(), 1);
            // The expected password is chosen in this order. Under mode None it is empty.
            // Otherwise a planted secret wins, and failing that the first typed answer. For
            // example, the row "ask" with no planted secret expects good; the cancelled row never
            // reaches this branch.
            const QString expectedPassword = mode == int(PasswordMode::None) ? QString()
                : stored != QLatin1String("-")                               ? stored
                                                                             : answers.value(0);
            QCOMPARE(session->credentials().password, expectedPassword);
            QCOMPARE(session->credentials().sshSecret,
                     ssh == QLatin1String("password-none") ? QStringLiteral("x") : QString());
        }
        QCOMPARE(robot.prompts, prompts);
        // Every prompt must be shown as plain text, so the markup in the name is not interpreted.
        QVERIFY(!robot.promptsPlain.contains(false));
        QCOMPARE(f.secret(id, Secret::Database),
                 storedAfter == QLatin1String("-") ? std::nullopt : std::optional<QString>(storedAfter));
        // No row stores an SSH secret, including the SSH password typed under mode None.
        QCOMPARE(f.sshSecret(id), nothing);

        // Again: a saved secret is not asked for, an asked one is asked again.
        QVERIFY(f.browser->disconnectProfile(id, true));
        robot.prompts.clear();
        queueAnswers();
        f.activate(f.model()->profileIndex(id));
        WAIT_COMPARE(robot.prompts.size(), promptsAgain.size());
        QCOMPARE(robot.prompts, promptsAgain);
        // Only rows expected to connect wait for Connected again; for the others the prompt
        // comparison is the check.
        if (state == QLatin1String("Connected"))
            WAIT_COMPARE(f.state(id), Session::Connected);
    }

    // Secrets typed under mode Save are written once the server took them.
    void typedSecretWrittenAfterConnected()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("later")));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        robot.promptAnswers << good();
        // The plain-text store shows at once what was written.
        const QString key = config::PasswordStore::fallbackKey(id, Secret::Database);
        bool sawConnecting = false;
        bool storedWhileConnecting = false;
        bool connected = false;
        // The check runs on every sessionsChanged. Any sighting of the saved key while the session
        // is Connecting would show the secret was written before the server accepted it.
        connect(&browser, &ConnectionBrowser::sessionsChanged, this, [&] {
            const Session *s = f.session(id);
            if (s && s->state() == Session::Connecting) {
                sawConnecting = true;
                storedWhileConnecting = storedWhileConnecting || f.settings->contains(key);
            }
            if (s && s->state() == Session::Connected)
                connected = true;
        });
        browser.connectProfile(id);
        WAIT_VERIFY(connected);
        QVERIFY(sawConnecting);
        QVERIFY(!storedWhileConnecting);
        // The write follows Connected asynchronously, so the read is retried until it finds the
        // password.
        WAIT_COMPARE(f.secret(id, Secret::Database), std::optional<QString>(good()));
    }

    // A refused password is reported once and never saved; Reconnect keeps the
    // session object and asks nothing.
    void refusedPasswordAndReconnect()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("refused")));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        robot.promptAnswers << wrongPassword;
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Failed);
        WAIT_COMPARE(robot.notices.size(), 1);
        QVERIFY2(robot.notices[0].informativeText.contains(QStringLiteral("password authentication failed")),
                 qPrintable(robot.notices[0].informativeText));
        // The failure text must not contain the typed password.
        QVERIFY(!robot.notices[0].informativeText.contains(wrongPassword));
        QCOMPARE(f.secret(id, Secret::Database), nothing);
        // The box went away by itself once closed.
        WAIT_VERIFY(browser.findChildren<QMessageBox *>().isEmpty());

        Session *session = f.session(id);
        // The log is attached after the first failure, so it holds only what Reconnect does.
        StateLog log(session);
        // Reconnect reuses the session and the credentials it already holds. The prompt count
        // stays at 1 and the session passes only through Connecting to Failed.
        QVERIFY(browser.reconnectProfile(id, true));
        QCOMPARE(f.session(id), session);
        WAIT_COMPARE(session->state(), Session::Failed);
        QCOMPARE(log.states, (QList<Session::State>{Session::Connecting, Session::Failed}));
        WAIT_COMPARE(robot.notices.size(), 2);
        QCOMPARE(robot.prompts.size(), 1);
        QCOMPARE(f.secret(id, Secret::Database), nothing);

        // Connect runs the whole flow again and replaces the Failed session.
        QPointer<Session> failed = session;
        robot.promptAnswers << good();
        f.activate(f.model()->profileIndex(id));
        WAIT_COMPARE(f.state(id), Session::Connected);
        // Connect builds a new session in place of the Failed one, and the old object is then
        // destroyed.
        QVERIFY(f.session(id) != session);
        WAIT_VERIFY(!failed);
        // Connect collects secrets again, so a second prompt is shown.
        QCOMPARE(robot.prompts.size(), 2);
        WAIT_COMPARE(f.secret(id, Secret::Database), std::optional<QString>(good()));

        session = f.session(id);
        StateLog again(session);
        QVERIFY(browser.reconnectProfile(id, true));
        QCOMPARE(f.session(id), session);
        WAIT_STATE(*session, Session::Connected);
        QCOMPARE(again.states, (QList<Session::State>{Session::Connecting, Session::Connected}));
        QCOMPARE(robot.notices.size(), 2);
        // No editors are attached, so neither Reconnect nor Connect asks any question.
        QVERIFY(robot.questions.isEmpty());
    }

    // A connect that arrives while the profile is already connecting or
    // connected leaves that session alone.
    void secondConnectLeavesLiveSession()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("twice")), good());
        ConnectionBrowser &browser = f.open();
        // Every session the browser ever registered for the profile.
        QList<Session *> seen;
        bool lostOne = false;
        // Records each distinct session the profile had. lostOne catches a moment when a second
        // connect briefly removed the registered session.
        connect(&browser, &ConnectionBrowser::sessionsChanged, this, [&] {
            Session *s = f.session(id);
            if (!s)
                lostOne = true;
            else if (!seen.contains(s))
                seen << s;
        });
        // Both flows wait for the stored password before either has a session.
        browser.connectProfile(id);
        browser.connectProfile(id);
        // The stored password is read asynchronously, so right after both calls no session exists
        // yet.
        QCOMPARE(f.session(id), nullptr);
        WAIT_COMPARE(f.state(id), Session::Connected);
        QCOMPARE(seen.size(), 1);
        QVERIFY(!lostOne);
        QPointer<Session> first = seen.front();
        QCOMPARE(f.session(id), first.data());
        QCOMPARE(browser.findChildren<Session *>().size(), 1);

        // A connect and an activation on a Connected profile keep the same session; the activation
        // only toggles the row's expansion.
        browser.connectProfile(id);
        f.activate(f.model()->profileIndex(id));
        QCOMPARE(f.session(id), first.data());
        QCOMPARE(first->state(), Session::Connected);
    }

    // Connect pressed again while the first request still waits for its
    // secrets: one prompt, one session.
    void secondConnectWhileCollecting()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("impatient")));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        // Two answers are queued but only one may be consumed: a second prompt would take the
        // spare answer and show up in the prompt count.
        robot.promptAnswers << good() << good();
        browser.connectProfile(id);
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        f.action(QStringLiteral("&Connect"))->trigger();
        // Reconnect returns true while the first flow is still collecting its secrets, yet it must
        // not start a second flow.
        QVERIFY(browser.reconnectProfile(id, true));
        WAIT_COMPARE(f.state(id), Session::Connected);
        QCOMPARE(robot.prompts.size(), 1);
        QCOMPARE(browser.findChildren<Session *>().size(), 1);

        // A cancelled flow lets the next request ask again.
        ConnectionProfile other = serverProfile(QStringLiteral("patient"));
        config::ProfileStore(*f.settings).save(other);
        // The browser is already open, so the new profile must be added to the model as well as
        // saved to the settings.
        f.model()->addProfile(other);
        // The lone nullopt answer cancels the only prompt.
        robot.promptAnswers = {std::nullopt};
        browser.connectProfile(other.id);
        WAIT_COMPARE(robot.prompts.size(), 2);
        // A cancelled flow leaves no session behind.
        QCOMPARE(f.session(other.id), nullptr);
        robot.promptAnswers = {good()};
        browser.connectProfile(other.id);
        WAIT_COMPARE(f.state(other.id), Session::Connected);
        QCOMPARE(robot.prompts.size(), 3);
    }

    // Delete, Disconnect and Reconnect ask before they roll back busy editors.
    void busyEditors()
    {
        Fixture f;
        // An SSH secret is planted even though SSH is off, so the test can check that deleting
        // removes both secrets.
        const QUuid id = f.add(serverProfile(QStringLiteral("busy")), good(), QStringLiteral("ssh-secret"));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Connected);
        Session *session = f.session(id);

        pg::Connection editor;
        // The editor's connection goes to the session's endpoint, the way an editor page would
        // connect.
        editor.open(session->profile().conninfo(good(), QString(), session->endpoint()));
        WAIT_STATE(editor, pg::Connection::Ready);
        QVERIFY(editor.execute("BEGIN"));
        WAIT_COMPARE(editor.transactionStatus(), 2); // in a transaction
        // Attaching an editor that is inside a transaction makes it count as busy.
        session->attach(&editor);
        QCOMPARE(session->busyConnections(), 1);

        // Without the hook the question is a warning box; Cancel keeps the session.
        robot.questionAnswers << QMessageBox::Cancel;
        // Answering Cancel refuses the disconnect: the call returns false and the session stays.
        QVERIFY(!browser.disconnectProfile(id, true));
        QCOMPARE(robot.questions.size(), 1);
        QCOMPARE(robot.questions[0].title, QStringLiteral("Disconnect"));
        QCOMPARE(robot.questions[0].text,
                 QStringLiteral("1 editor(s) on busy have a transaction open or a statement running. "
                                "Disconnecting rolls them back. Go on anyway?"));
        QVERIFY(robot.questions[0].plainText);
        QCOMPARE(f.session(id), session);

        QStringList asked;
        bool answer = false;
        // With confirmHook set, the rollback question goes to the hook instead of a warning box;
        // the hook's return value is the answer.
        browser.confirmHook = [&](const QString &question) {
            asked << question;
            return answer;
        };
        // The hook says no, so Reconnect returns false and the session stays Connected.
        QVERIFY(!browser.reconnectProfile(id, true));
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked[0].contains(QStringLiteral("Reconnecting rolls them back")));
        QCOMPARE(session->state(), Session::Connected);

        // Delete: Yes to deleting, No to rolling back: everything stays.
        robot.questionAnswers << QMessageBox::Yes;
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        f.action(QStringLiteral("&Delete Connection"))->trigger();
        QCOMPARE(robot.questions.size(), 2);
        QCOMPARE(robot.questions[1].title, QStringLiteral("Delete Connection"));
        QCOMPARE(robot.questions[1].text,
                 QStringLiteral("Delete the connection busy and its saved passwords?"));
        QCOMPARE(asked.size(), 2);
        QVERIFY(asked[1].contains(QStringLiteral("Deleting the connection rolls them back")));
        QVERIFY(f.model()->profile(id));
        QVERIFY(f.profileSaved(id));
        QCOMPARE(f.session(id), session);
        QCOMPARE(session->state(), Session::Connected);
        QCOMPARE(f.secret(id, Secret::Database), std::optional<QString>(good()));
        QCOMPARE(f.sshSecret(id), std::optional<QString>(QStringLiteral("ssh-secret")));

        // The box of that second question is Delete Connection's, not Disconnect's.
        browser.confirmHook = nullptr;
        // Without the hook, Delete asks two boxes: Yes confirms the delete and Cancel refuses the
        // rollback. That brings the total to 4.
        robot.questionAnswers << QMessageBox::Yes << QMessageBox::Cancel;
        f.action(QStringLiteral("&Delete Connection"))->trigger();
        QCOMPARE(robot.questions.size(), 4);
        QCOMPARE(robot.questions[3].title, QStringLiteral("Delete Connection"));
        QCOMPARE(robot.questions[3].text,
                 QStringLiteral("1 editor(s) on busy have a transaction open or a statement running. "
                                "Deleting the connection rolls them back. Go on anyway?"));
        QVERIFY(f.model()->profile(id));
        QCOMPARE(f.session(id), session);
        // Disconnect's own question keeps its title.
        robot.questionAnswers << QMessageBox::Cancel;
        QVERIFY(!browser.disconnectProfile(id, true));
        QCOMPARE(robot.questions.size(), 5);
        QCOMPARE(robot.questions[4].title, QStringLiteral("Disconnect"));
        browser.confirmHook = [&](const QString &question) {
            asked << question;
            return answer;
        };

        // Yes to both: the profile, both secrets and the session go.
        answer = true;
        QPointer<Session> gone = session;
        robot.questionAnswers << QMessageBox::Yes;
        f.action(QStringLiteral("&Delete Connection"))->trigger();
        // Only the rollback question reaches the hook; the delete confirmation is a box.
        QCOMPARE(asked.size(), 3);
        QVERIFY(!f.model()->profile(id));
        QVERIFY(!f.profileSaved(id));
        QCOMPARE(f.session(id), nullptr);
        WAIT_VERIFY(!gone);
        QCOMPARE(f.secret(id, Secret::Database), nothing);
        QCOMPARE(f.sshSecret(id), nothing);
    }

    void duplicate()
    {
        Fixture f;
        ConnectionProfile prod = serverProfile(QStringLiteral("prod"));
        prod.color = QStringLiteral("#aa0000");
        const QUuid source = f.add(prod, QStringLiteral("db-secret"), QStringLiteral("ssh-secret"));
        ConnectionProfile unnamed = serverProfile(QString());
        const QUuid unnamedId = f.add(unnamed);
        f.open();
        DialogRobot robot;

        f.view()->setCurrentIndex(f.model()->profileIndex(source));
        f.action(QStringLiteral("D&uplicate Connection"))->trigger();
        // After Duplicate, the copy becomes the current row, which is how the test finds its id.
        const QUuid copy = f.view()->currentIndex().data(BrowserModel::ProfileIdRole).toUuid();
        QVERIFY(!copy.isNull() && copy != source);
        const ConnectionProfile *copied = f.model()->profile(copy);
        QVERIFY(copied);
        QCOMPARE(copied->name, QStringLiteral("prod (copy)"));
        QCOMPARE(copied->color, prod.color);
        QVERIFY(f.profileSaved(copy));
        // Secrets are copied asynchronously after the copy is saved, so the reads are retried
        // until they arrive.
        WAIT_COMPARE(f.secret(copy, Secret::Database), std::optional<QString>(QStringLiteral("db-secret")));
        WAIT_COMPARE(f.sshSecret(copy), std::optional<QString>(QStringLiteral("ssh-secret")));
        // Copying leaves the source's secrets in place.
        QCOMPARE(f.secret(source, Secret::Database), std::optional<QString>(QStringLiteral("db-secret")));

        // An unnamed profile's copy takes its built name; no secrets, none copied.
        f.view()->setCurrentIndex(f.model()->profileIndex(unnamedId));
        f.action(QStringLiteral("D&uplicate Connection"))->trigger();
        const QUuid unnamedCopy = f.view()->currentIndex().data(BrowserModel::ProfileIdRole).toUuid();
        const PgTestServer &server = PgTestServer::instance();
        // An unnamed profile takes the built name user@host:port/database, and the copy adds "
        // (copy)". For example, user postgres on localhost:5432 gives
        // "postgres@localhost:5432/postgres (copy)".
        QCOMPARE(f.model()->profile(unnamedCopy)->name,
                 QStringLiteral("%1@%2:%3/postgres (copy)").arg(server.user, server.host).arg(server.port));

        // A copy deleted before its secrets arrived gets none.
        f.view()->setCurrentIndex(f.model()->profileIndex(source));
        f.action(QStringLiteral("D&uplicate Connection"))->trigger();
        const QUuid doomed = f.view()->currentIndex().data(BrowserModel::ProfileIdRole).toUuid();
        QVERIFY(doomed != source && doomed != copy);
        // Deleting the copy at once, while its secrets are still being read from the source, must
        // leave it with no secrets.
        robot.questionAnswers << QMessageBox::Yes;
        f.action(QStringLiteral("&Delete Connection"))->trigger();
        QVERIFY(!f.model()->profile(doomed));
        // Reads after the copy's reads: once they answered, so had the copy's.
        QCOMPARE(f.secret(source, Secret::Database), std::optional<QString>(QStringLiteral("db-secret")));
        QCOMPARE(f.sshSecret(source), std::optional<QString>(QStringLiteral("ssh-secret")));
        QCOMPARE(f.secret(doomed, Secret::Database), nothing);
        QCOMPARE(f.sshSecret(doomed), nothing);
        QVERIFY(!f.profileSaved(doomed));
        // The unnamed source had no secrets, so its copy has none.
        QVERIFY(f.secret(unnamedCopy, Secret::Database) == std::nullopt);

        // The same with the copy gone before the event loop ran once: the
        // secret reads surely answer after it.
        f.view()->setCurrentIndex(f.model()->profileIndex(source));
        f.action(QStringLiteral("D&uplicate Connection"))->trigger();
        const QUuid early = f.view()->currentIndex().data(BrowserModel::ProfileIdRole).toUuid();
        QVERIFY(early != source);
        // The copy is removed directly from the model and the settings, without the Delete action
        // and before the event loop runs.
        f.model()->removeProfile(early);
        config::ProfileStore(*f.settings).remove(early);
        QCOMPARE(f.secret(source, Secret::Database), std::optional<QString>(QStringLiteral("db-secret")));
        QCOMPARE(f.sshSecret(source), std::optional<QString>(QStringLiteral("ssh-secret")));
        QCOMPARE(f.secret(early, Secret::Database), nothing);
        QCOMPARE(f.sshSecret(early), nothing);
        QVERIFY(!f.profileSaved(early));
    }

    void newAndEdit_data()
    {
        QTest::addColumn<QStringList>("environment"); // NAME=value, or NAME for unset
        QTest::addColumn<QString>("user");
        // USER is preferred to USERNAME.
        QTest::newRow("USER") << QStringList{"USER=ann", "USERNAME=bob"} << "ann";
        // An empty USER still wins and gives an empty user, rather than falling back to USERNAME.
        QTest::newRow("USER empty") << QStringList{"USER=", "USERNAME=bob"} << "";
        // An entry without '=' means that variable is unset.
        QTest::newRow("USERNAME") << QStringList{"USER", "USERNAME=bob"} << "bob";
        QTest::newRow("neither") << QStringList{"USER", "USERNAME"} << "";
    }

    void newAndEdit()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, user);
        Fixture f;
        const QUuid saved = f.add(serverProfile(QStringLiteral("saved")), QStringLiteral("old"));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;

        const QByteArray oldUser = qgetenv("USER");
        const QByteArray oldUserName = qgetenv("USERNAME");
        const bool hadUser = qEnvironmentVariableIsSet("USER");
        const bool hadUserName = qEnvironmentVariableIsSet("USERNAME");
        // The guard puts USER and USERNAME back when the function returns, including on an early
        // return from a failed check.
        auto restore = qScopeGuard([&] {
            hadUser ? qputenv("USER", oldUser) : qunsetenv("USER");
            hadUserName ? qputenv("USERNAME", oldUserName) : qunsetenv("USERNAME");
        });
        for (const QString &entry : environment) {
            // The split is at the first '='. For example, "USER=" gives name USER and an empty
            // value, while "USER" unsets the variable.
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            if (eq < 0)
                qunsetenv(qPrintable(entry));
            else
                qputenv(qPrintable(entry.left(eq)), entry.mid(eq + 1).toUtf8());
        }

        // New: the form starts from the defaults and the login name.
        ConnectionProfile shown;
        // Runs when the New Connection dialog shows. A failed check inside the lambda only returns
        // from the lambda, and QtTest still records the failure.
        robot.onDialog = [&](QDialog *dialog) {
            auto *form = qobject_cast<ConnectionDialog *>(dialog);
            QVERIFY(form);
            QCOMPARE(form->windowTitle(), QStringLiteral("New Connection"));
            shown = form->profile();
            form->findChild<QLineEdit *>(QStringLiteral("name"))->setText(QStringLiteral("fresh"));
            // The password is typed as key clicks, the way a user would enter it.
            QTest::keyClicks(form->findChild<QLineEdit *>(QStringLiteral("password")),
                             QStringLiteral("typed"));
            form->accept();
        };
        browser.newAction->trigger();
        QCOMPARE(shown.user, user);
        QCOMPARE(shown.host, QStringLiteral("localhost"));
        QCOMPARE(shown.port, 5432);
        QCOMPARE(shown.database, QStringLiteral("postgres"));
        QCOMPARE(shown.applicationName, QStringLiteral("Tellmora"));
        QCOMPARE(shown.passwordMode, PasswordMode::Save);
        // The new profile becomes the current row.
        const QUuid fresh = f.view()->currentIndex().data(BrowserModel::ProfileIdRole).toUuid();
        QVERIFY(!fresh.isNull() && fresh != saved);
        QCOMPARE(f.model()->profile(fresh)->name, QStringLiteral("fresh"));
        QVERIFY(f.profileSaved(fresh));
        WAIT_COMPARE(f.secret(fresh, Secret::Database), std::optional<QString>(QStringLiteral("typed")));

        // Cancelled: nothing changes.
        robot.onDialog = [](QDialog *dialog) { dialog->reject(); };
        // A rejected dialog must add no row.
        const int rows = f.model()->rowCount();
        browser.newAction->trigger();
        QCOMPARE(f.model()->rowCount(), rows);

        // Edit with the password untouched keeps the saved one.
        f.view()->setCurrentIndex(f.model()->profileIndex(saved));
        robot.onDialog = [](QDialog *dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Edit Connection"));
            dialog->findChild<QLineEdit *>(QStringLiteral("name"))->setText(QStringLiteral("renamed"));
            dialog->accept();
        };
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        QCOMPARE(f.model()->profile(saved)->name, QStringLiteral("renamed"));
        // A password field left untouched keeps the saved secret.
        QCOMPARE(f.secret(saved, Secret::Database), std::optional<QString>(QStringLiteral("old")));

        // Switching to Ask removes it.
        robot.onDialog = [](QDialog *dialog) {
            // The combo index is taken to equal the PasswordMode value, here the index of Ask.
            dialog->findChild<QComboBox *>(QStringLiteral("passwordMode"))->setCurrentIndex(int(PasswordMode::Ask));
            dialog->accept();
        };
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        QCOMPARE(f.model()->profile(saved)->passwordMode, PasswordMode::Ask);
        // The secret is removed asynchronously after the edit is accepted.
        WAIT_COMPARE(f.secret(saved, Secret::Database), nothing);
        const std::vector<ConnectionProfile> stored = config::ProfileStore(*f.settings).load();
        QVERIFY(std::any_of(stored.begin(), stored.end(), [&](const ConnectionProfile &p) {
            return p.id == saved && p.name == QStringLiteral("renamed") && p.passwordMode == PasswordMode::Ask;
        }));
    }

    // A settings file that could not be read cleanly is never rewritten: new,
    // edited, duplicated and deleted profiles are refused with the store's
    // reason, and the panel shows nothing that was not saved.
    void damagedSettingsFile()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("kept")), QStringLiteral("secret"));
        const QString path = f.settings->fileName();
        // The store refers to the settings object, so the store is dropped first. Dropping the
        // settings then releases the file before the test appends to it.
        f.store.reset();
        f.settings.reset();
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        // A line without '=' is what makes the file unreadable for the browser's profile store.
        file.write("this line has no equals sign\n");
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A snapshot of the damaged file; at the end the file must be byte-for-byte unchanged.
        const QByteArray bytes = file.readAll();
        file.close();
        f.settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        f.store = std::make_unique<config::PasswordStore>(*f.settings, useKeychain());
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        // The profile that was already saved still loads and shows.
        QCOMPARE(f.model()->rowCount(), 1);
        // Returns an empty Box when no notice was shown yet, so reading its fields stays valid.
        auto lastNotice = [&] { return robot.notices.isEmpty() ? DialogRobot::Box() : robot.notices.last(); };

        robot.onDialog = [](QDialog *dialog) {
            dialog->findChild<QLineEdit *>(QStringLiteral("name"))->setText(QStringLiteral("fresh"));
            dialog->accept();
        };
        browser.newAction->trigger();
        WAIT_COMPARE(robot.notices.size(), 1);
        QCOMPARE(lastNotice().title, QStringLiteral("Connection Not Saved"));
        QVERIFY2(lastNotice().text.contains(QStringLiteral("could not be read cleanly")),
                 qPrintable(lastNotice().text));
        QCOMPARE(f.model()->rowCount(), 1);

        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        // Each refused change shows exactly one notice, so the count grows by one per attempt.
        WAIT_COMPARE(robot.notices.size(), 2);
        QCOMPARE(f.model()->profile(id)->name, QStringLiteral("kept"));

        f.action(QStringLiteral("D&uplicate Connection"))->trigger();
        WAIT_COMPARE(robot.notices.size(), 3);
        QCOMPARE(f.model()->rowCount(), 1);

        robot.questionAnswers << QMessageBox::Yes;
        f.action(QStringLiteral("&Delete Connection"))->trigger();
        WAIT_COMPARE(robot.notices.size(), 4);
        QVERIFY(f.model()->profile(id));
        // The refused delete also leaves the stored password in place.
        QCOMPARE(f.secret(id, Secret::Database), std::optional<QString>(QStringLiteral("secret")));

        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
    }

    // Through the real sshd: a key with a passphrase, asked once and saved once
    // the session is up; a wrong one is reported and not saved; a cancelled
    // prompt creates no session.
    void sshTunnel()
    {
        Fixture f;
        // The database password is planted, so the only prompt is the key passphrase.
        const QUuid id = f.add(sshProfile(QStringLiteral("tunnel"), Auth::Key, PasswordMode::Save,
                                          m_ssh->keyFile()),
                               good());
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        const QString prompt = QStringLiteral("Passphrase for %1:").arg(m_ssh->keyFile());

        robot.promptAnswers << QStringLiteral("not the passphrase");
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Failed);
        WAIT_COMPARE(robot.notices.size(), 1);
        // Failures from the tunnel are prefixed "SSH tunnel: ", and the typed passphrase must not
        // appear in them.
        QVERIFY2(robot.notices[0].informativeText.startsWith(QStringLiteral("SSH tunnel: ")),
                 qPrintable(robot.notices[0].informativeText));
        QVERIFY(!robot.notices[0].informativeText.contains(QStringLiteral("not the passphrase")));
        QCOMPARE(f.sshSecret(id), nothing);

        robot.promptAnswers << m_ssh->passphrase();
        browser.connectProfile(id);
        WAIT_VERIFY(f.state(id) == Session::Connected);
        // One passphrase prompt per connect: the failed passphrase was not kept.
        QCOMPARE(robot.prompts, QStringList({prompt, prompt}));
        Session *session = f.session(id);
        QCOMPARE(session->endpoint().host, QStringLiteral("127.0.0.1"));
        QVERIFY(session->endpoint().port != PgTestServer::instance().port);
        // The passphrase is stored only after Connected, so the read is retried.
        WAIT_COMPARE(f.sshSecret(id), std::optional<QString>(m_ssh->passphrase()));
        QCOMPARE(f.secret(id, Secret::Database), std::optional<QString>(good()));

        // Saved now: the next connect asks nothing.
        QVERIFY(browser.disconnectProfile(id, true));
        browser.connectProfile(id);
        WAIT_VERIFY(f.state(id) == Session::Connected);
        // With the passphrase now saved, the next connect adds no prompt.
        QCOMPARE(robot.prompts.size(), 2);
    }

    // A saved SSH secret answers only the login it was saved for. Through the real dialog and
    // an sshd that offers password logins: once the authentication changed, or when the login
    // of a saved secret is not known (an older build saved it), the field shows no saved
    // secret, neither Test Connection nor Connect hands it to ssh (the server sees no password
    // tried), OK drops it, and Connect asks as for a profile without one.
    void sshSecretOnlyForItsLogin_data()
    {
        // from and to are Auth values, also used as indexes into the dialog's sshAuth combo.
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("recorded"); // the secret's login is recorded beside it
        QTest::addColumn<bool>("typed");    // the old login's secret is typed in the field too
        QTest::newRow("key passphrase, then password") << int(Auth::Key) << int(Auth::Password) << true << false;
        QTest::newRow("password, then key") << int(Auth::Password) << int(Auth::Key) << true << false;
        // Same login both times, but with its recorded login removed, the secret's login is
        // unknown.
        QTest::newRow("password of unknown login") << int(Auth::Password) << int(Auth::Password) << false << false;
        QTest::newRow("passphrase typed, then password") << int(Auth::Key) << int(Auth::Password) << true << true;
        QTest::newRow("password typed, then key") << int(Auth::Password) << int(Auth::Key) << true << true;
    }

    void sshSecretOnlyForItsLogin()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, recorded);
        QFETCH(bool, typed);
        // A separate sshd that offers password logins. Its log shows whether any password was
        // tried.
        SshTestServer server;
        server.setOfferPasswordLogin(true);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // This server's ssh wrapper comes first on the search path while the test runs.
        const QByteArray path = qgetenv("PATH");
        // Restores the PATH captured above when the test returns, whether or not it passed.
        auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
        qputenv("PATH", QFile::encodeName(QFileInfo(server.sshProgram()).absolutePath()) + ':' + path);

        ConnectionProfile p = serverProfile(QStringLiteral("switched"));
        p.ssh.enabled = true;
        p.ssh.host = server.host();
        p.ssh.port = server.port();
        p.ssh.user = server.user();
        p.ssh.auth = Auth(from);
        p.ssh.keyFile = server.keyFile();
        p.ssh.passwordMode = PasswordMode::Save;
        p.connectTimeout = 60;
        Fixture f;
        // The test account's password is unknown to everyone: sshd refuses any.
        const QString oldSecret = from == int(Auth::Key) ? server.passphrase() : QStringLiteral("ssh-password");
        const QUuid id = f.add(p, good(), oldSecret);
        // Removing the recorded login makes the saved secret's login unknown.
        if (!recorded)
            f.settings->remove(config::PasswordStore::sshLoginKey(id));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        // A key login first proves that the saved passphrase works for the login it was saved for.
        if (from == int(Auth::Key)) {
            // Saved for the key, the passphrase opens the tunnel without a question.
            browser.connectProfile(id);
            WAIT_COMPARE(f.state(id), Session::Connected);
            QVERIFY(robot.prompts.isEmpty());
            QVERIFY(browser.disconnectProfile(id, true));
        }
        // Only log lines written after this point are checked for password attempts.
        const qsizetype logStart = server.log().size();

        QString placeholderBefore;
        QString placeholderAfter;
        QString textAfter;
        QString status;
        robot.onDialog = [&](QDialog *dialog) {
            auto *secret = dialog->findChild<QLineEdit *>(QStringLiteral("sshSecret"));
            placeholderBefore = secret->placeholderText();
            // Typed for the old login, it is not the new one's either.
            if (typed)
                QTest::keyClicks(secret, oldSecret);
            dialog->findChild<QComboBox *>(QStringLiteral("sshAuth"))->setCurrentIndex(to);
            placeholderAfter = secret->placeholderText();
            textAfter = secret->text();
            auto *test = dialog->findChild<QPushButton *>(QStringLiteral("testButton"));
            test->click();
            // The Test button is disabled while a test runs; its becoming enabled again marks the
            // end.
            if (!test::waitUntil([&] { return test->isEnabled(); }))
                qFatal("Test Connection did not end");
            status = qobject_cast<ConnectionDialog *>(dialog)->testStatus();
            dialog->accept();
        };
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        // A recorded login shows the saved-secret placeholder before the switch; an unknown login
        // shows none.
        QCOMPARE(placeholderBefore, recorded ? QStringLiteral("Saved (type to change)") : QString());
        QCOMPARE(placeholderAfter, QString());
        // Without the secret, the test connection fails at the tunnel.
        QVERIFY2(status.startsWith(QStringLiteral("SSH tunnel: ")), qPrintable(status));
        // No password was tried at the server.
        QVERIFY2(!server.log().mid(logStart).contains(QStringLiteral("Failed password")), qPrintable(server.log()));
        QCOMPARE(textAfter, QString());
        QCOMPARE(f.model()->profile(id)->ssh.auth, Auth(to));

        // OK dropped it: no login finds it, and the store holds no entry.
        QCOMPARE(f.sshSecret(id), nothing);
        // In the keyring run, the keyring is polled from outside the program until the entry is
        // gone; in the plain run, the settings key must be absent.
        if (useKeychain())
            QVERIFY(test::waitForExternal([&] { return !keyringHolds(id, Secret::SshPassword); }));
        else
            QVERIFY(!f.settings->contains(config::PasswordStore::fallbackKey(id, Secret::SshPassword)));

        // Cancelling the prompt ends the connect with no session.
        robot.promptAnswers << std::nullopt;
        browser.connectProfile(id);
        WAIT_COMPARE(robot.prompts.size(), 1);
        // The prompt matches the new login: an SSH password prompt for user@host, or a passphrase
        // prompt for the key file.
        QCOMPARE(robot.prompts[0], to == int(Auth::Password)
                                       ? QStringLiteral("SSH password for %1@%2:").arg(server.user(), server.host())
                                       : QStringLiteral("Passphrase for %1:").arg(server.keyFile()));
        QCOMPARE(f.session(id), nullptr);
        QVERIFY2(!server.log().mid(logStart).contains(QStringLiteral("Failed password")), qPrintable(server.log()));
    }

    // An open session keeps the profile it was opened with, Reconnect too: editing a connected
    // profile says that the changes apply at its next Connect, and only then.
    void editOfConnectedProfileIsTold()
    {
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("open"), m_database), good());
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        QList<bool> noted;
        QString note;
        QString database = m_database;
        // Records whether the open-session note was visible for each edit, and the note's last
        // text. Then it sets the database field from the variable below and accepts.
        robot.onDialog = [&](QDialog *dialog) {
            auto *label = dialog->findChild<QLabel *>(QStringLiteral("openSessionNote"));
            QVERIFY(label);
            noted << label->isVisibleTo(dialog);
            note = label->text();
            QCOMPARE(label->textFormat(), Qt::PlainText);
            dialog->findChild<QLineEdit *>(QStringLiteral("database"))->setText(database);
            dialog->accept();
        };
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        QAction *edit = f.action(QStringLiteral("&Edit Connection…"));
        // The first edit happens before any session exists, so the note is hidden.
        edit->trigger();
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Connected);
        database = QStringLiteral("postgres");
        edit->trigger();
        QCOMPARE(noted, (QList<bool>{false, true}));
        QCOMPARE(note, QStringLiteral("This connection is open: the changes apply at the next Connect (Disconnect, "
                                      "then Connect). Until then the open connection, its editor pages and "
                                      "Reconnect keep the settings it was opened with."));
        QCOMPARE(f.model()->profile(id)->database, QStringLiteral("postgres"));
        Session *session = f.session(id);
        // The model has the edited database, but the open session keeps the profile it was opened
        // with.
        QCOMPARE(session->profile().database, m_database);
        // Reconnect also uses the session's own copy, so the database does not change.
        QVERIFY(browser.reconnectProfile(id, true));
        WAIT_STATE(*session, Session::Connected);
        QCOMPARE(session->profile().database, m_database);

        QVERIFY(browser.disconnectProfile(id, true));
        edit->trigger();
        // After Disconnect no session exists, so the note is hidden again and the next Connect
        // uses the edited profile.
        QCOMPARE(noted, (QList<bool>{false, true, false}));
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Connected);
        QCOMPARE(f.session(id)->profile().database, QStringLiteral("postgres"));

        // A failed session keeps its copy too: editing it to mend the failure says that
        // Connect applies the change, and Reconnect, which tries the old copy again, fails again.
        QVERIFY(browser.disconnectProfile(id, true));
        database = QStringLiteral("no_such_database");
        edit->trigger();
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Failed);
        database = m_database;
        edit->trigger();
        // The five edits, in order: before connecting (hidden), while connected (shown), after
        // disconnect (hidden), setting the bad database after disconnect (hidden), and on the
        // Failed session (shown).
        QCOMPARE(noted, (QList<bool>{false, true, false, false, true}));
        QCOMPARE(note, QStringLiteral("This connection failed: the changes apply at the next Connect, which replaces "
                                      "it. Reconnect tries again with the settings it was opened with."));
        session = f.session(id);
        QVERIFY(browser.reconnectProfile(id, true));
        WAIT_COMPARE(session->state(), Session::Failed);
        // Reconnect retries the Failed session's own copy, which still names the missing database.
        QCOMPARE(session->profile().database, QStringLiteral("no_such_database"));
        browser.connectProfile(id);
        WAIT_COMPARE(f.state(id), Session::Connected);
        QCOMPARE(f.session(id)->profile().database, m_database);
    }

    void sshPromptCancelled()
    {
        Fixture f;
        const QUuid id = f.add(sshProfile(QStringLiteral("cancelled"), Auth::Key, PasswordMode::Save,
                                          m_ssh->keyFile()));
        ConnectionBrowser &browser = f.open();
        DialogRobot robot;
        // The database password is asked first and answered; the key passphrase is asked second
        // and cancelled.
        robot.promptAnswers << good() << std::nullopt;
        browser.connectProfile(id);
        WAIT_COMPARE(robot.prompts.size(), 2);
        QCOMPARE(robot.prompts[0], QStringLiteral("Password for cancelled:"));
        QCOMPARE(robot.prompts[1], QStringLiteral("Passphrase for %1:").arg(m_ssh->keyFile()));
        QCOMPARE(f.session(id), nullptr);
        QVERIFY(browser.findChildren<Session *>().isEmpty());
        // The typed database password was never proved, so it was not kept.
        QCOMPARE(f.secret(id, Secret::Database), nothing);
        QCOMPARE(f.sshSecret(id), nothing);
    }

    // A keychain that refuses a write (its unlock prompt was not answered): the
    // secret goes to the settings file in plain text, and the user is told.
    // Runs only in its own keyring run, since it leaves that keyring locked.
    void keychainRefusalIsTold()
    {
        // These keyring tests lock the default keyring, so they run only in a dedicated keyring
        // run.
        if (!useKeychain() || !qEnvironmentVariableIsSet("TELLMORA_TEST_KEYCHAIN_REFUSAL"))
            QSKIP("runs in the keyring run made for it");
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("refusing")));
        ConnectionBrowser &browser = f.open();
        auto *store = browser.findChild<config::PasswordStore *>();
        QVERIFY(store && store->usesKeychain());
        // One answer from the keychain before it is locked: it works.
        QObject context;
        bool answered = false;
        // A read answered before locking shows the keychain works, so a later fallback comes from
        // the lock alone.
        store->read(id, Secret::Database, &context, [&](std::optional<QString>) { answered = true; });
        QVERIFY(test::waitUntil([&] { return answered; }));
        QVERIFY(store->usesKeychain());

        // Locked, a write asks the desktop to unlock it; no prompt can show here,
        // which is the same answer as Cancel.
        if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
            QSKIP("gdbus is not installed");
        // Locks the default collection through the Secret Service.
        QVERIFY(test::callSecretService(QStringLiteral("Lock"),
                                        {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")}));

        DialogRobot robot;
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        robot.onDialog = [](QDialog *dialog) {
            QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("password")), QStringLiteral("typed"));
            dialog->accept();
        };
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        // The warning follows the failed write asynchronously.
        QVERIFY(test::waitUntil([&] { return !robot.notices.isEmpty(); }));
        QCOMPARE(robot.notices.size(), 1);
        QCOMPARE(robot.notices[0].title, QStringLiteral("Password Not in Keychain"));
        QCOMPARE(robot.notices[0].text,
                 QStringLiteral("The keychain did not store the password for refusing: it is stored in plain text "
                                "in the settings file, which only you can read and write."));
        QVERIFY(robot.notices[0].plainText);
        // What the message says is where the secret is.
        QSettings file(f.settings->fileName(), QSettings::IniFormat);
        QCOMPARE(file.value(config::PasswordStore::fallbackKey(id, Secret::Database)).toString(),
                 QStringLiteral("typed"));
        // The mask covers the group and other permission bits, so the settings file must be
        // readable and writable only by its owner.
        QCOMPARE(QFileInfo(f.settings->fileName()).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // Edit Connection finds out whether a password is saved without reading it from the
    // keychain: a locked keyring is not asked to unlock (no prompt can show here, so a read
    // would fail and the field stay blank), and neither Cancel nor OK changes what is saved.
    // Runs only in its own keyring run, since it leaves that keyring locked.
    void editAsksNothingOfALockedKeyring()
    {
        if (!useKeychain() || !qEnvironmentVariableIsSet("TELLMORA_TEST_KEYCHAIN_REFUSAL"))
            QSKIP("runs in the keyring run made for it");
        if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
            QSKIP("gdbus is not installed");
        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("locked")), QStringLiteral("db"));
        f.open();
        QVERIFY(keyringHolds(id, Secret::Database));
        QVERIFY(test::callSecretService(QStringLiteral("Lock"),
                                        {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")}));

        DialogRobot robot;
        // The dialog is opened twice: first cancelled, then accepted.
        for (const bool accept : {false, true}) {
            QString shown;
            robot.onDialog = [&](QDialog *dialog) {
                const QLineEdit *password = dialog->findChild<QLineEdit *>(QStringLiteral("password"));
                (void)test::waitUntil([&] { return !password->placeholderText().isEmpty(); });
                shown = password->placeholderText();
                if (accept)
                    dialog->accept();
                else
                    dialog->reject();
            };
            f.view()->setCurrentIndex(f.model()->profileIndex(id));
            f.action(QStringLiteral("&Edit Connection…"))->trigger();
            QCOMPARE(shown, QStringLiteral("Saved (type to change)"));
        }
        // Lets any deferred notice arrive before checking that none was shown.
        test::drainPosted();
        QVERIFY(robot.notices.isEmpty());
        QCOMPARE(f.model()->profile(id)->passwordMode, PasswordMode::Save);
        QVERIFY(keyringHolds(id, Secret::Database));
        QVERIFY(!QSettings(f.settings->fileName(), QSettings::IniFormat)
                     .contains(config::PasswordStore::fallbackKey(id, Secret::Database)));
    }

    // A locked keyring keeps its entries when asked to remove them, and the keychain
    // library calls that done. Delete Connection and a password no longer saved tell the
    // user which entries are left; a removal that worked, or found nothing, says nothing.
    // Runs only in its own keyring run, since it leaves that keyring locked.
    void keptSecretIsTold()
    {
        if (!useKeychain() || !qEnvironmentVariableIsSet("TELLMORA_TEST_KEYCHAIN_REFUSAL"))
            QSKIP("runs in the keyring run made for it");
        if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
            QSKIP("gdbus or secret-tool is not installed");
        // SSH profiles with password login and mode Save, so deletion involves an SSH secret slot.
        // The .invalid host never resolves, and no test here connects.
        const auto withSsh = [](const QString &name) {
            ConnectionProfile p = serverProfile(name);
            p.ssh.enabled = true;
            p.ssh.host = QStringLiteral("bastion.invalid");
            p.ssh.auth = Auth::Password;
            p.ssh.passwordMode = PasswordMode::Save;
            return p;
        };
        Fixture f;
        // removed has both secrets and is deleted before locking, so it is removed quietly.
        const QUuid removed = f.add(withSsh(QStringLiteral("removed")), QStringLiteral("db"), QStringLiteral("ssh"));
        // bare has no secrets and is deleted before locking.
        const QUuid bare = f.add(withSsh(QStringLiteral("bare")));
        // lockedBare has no secrets and is deleted after locking; with nothing to remove it must
        // say nothing.
        const QUuid lockedBare = f.add(withSsh(QStringLiteral("locked bare")));
        // kept has both secrets and is deleted after locking; its notice must list both entries.
        const QUuid kept = f.add(withSsh(QStringLiteral("kept")), QStringLiteral("db"), QStringLiteral("ssh"));
        // changed has only a database password and switches to Ask after locking, which gives a
        // one-entry notice.
        const QUuid changed = f.add(serverProfile(QStringLiteral("changed")), QStringLiteral("db"));
        // unsaved switches to Ask before locking, so its password is removed quietly.
        const QUuid unsaved = f.add(serverProfile(QStringLiteral("unsaved")), QStringLiteral("db"));
        QVERIFY(keyringHolds(removed, Secret::Database) && keyringHolds(kept, Secret::SshPassword));
        f.open();
        DialogRobot robot;
        // Answers Yes to the delete confirmation and checks that the profile left the settings,
        // whatever happened to its secrets.
        const auto remove = [&](const QUuid &id) {
            f.view()->setCurrentIndex(f.model()->profileIndex(id));
            robot.questionAnswers << QMessageBox::Yes;
            f.action(QStringLiteral("&Delete Connection"))->trigger();
            QVERIFY(!f.profileSaved(id));
        };

        const auto stopSaving = [&](const QUuid &id) {
            robot.onDialog = [](QDialog *dialog) {
                dialog->findChild<QComboBox *>(QStringLiteral("passwordMode"))->setCurrentIndex(int(PasswordMode::Ask));
                dialog->accept();
            };
            f.view()->setCurrentIndex(f.model()->profileIndex(id));
            f.action(QStringLiteral("&Edit Connection…"))->trigger();
        };

        remove(removed);
        remove(bare);
        stopSaving(unsaved);
        // Waits until the unlocked removals really emptied the keyring, so locking cannot affect
        // them.
        QVERIFY(test::waitForExternal([&] {
            return !keyringHolds(removed, Secret::Database) && !keyringHolds(removed, Secret::SshPassword)
                && !keyringHolds(unsaved, Secret::Database);
        }));

        QVERIFY(test::callSecretService(QStringLiteral("Lock"),
                                        {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")}));
        // Nothing to remove is nothing kept, locked or not.
        remove(lockedBare);
        remove(kept);
        // Removals answer in the order they were made: this is the first answer that speaks.
        QVERIFY(test::waitUntil([&] { return !robot.notices.isEmpty(); }));
        QCOMPARE(robot.notices.size(), 1);
        QCOMPARE(robot.notices[0].title, QStringLiteral("Password Still in Keychain"));
        // The entries are named by the attributes the keyring really has, with the command
        // that removes each (the keyring test runs it).
        const QString keptKey = config::PasswordStore::keychainKey(kept, Secret::Database);
        const QString keptSshKey = config::PasswordStore::keychainKey(kept, Secret::SshPassword);
        QCOMPARE(robot.notices[0].text,
                 QStringLiteral("The keychain did not remove the saved secrets of kept (it may be locked). It "
                                "still holds these entries, each with the attribute server \"tellmora\" and the "
                                "attribute user:\n"
                                "%1 (the password)\n%2 (the SSH password or key passphrase)\n"
                                "Unlock the keychain and remove them there, e.g. in the desktop's password "
                                "manager or with:")
                     .arg(keptKey, keptSshKey));
        // The commands come each on a line of its own, whole, to be selected and copied.
        QCOMPARE(robot.notices[0].informativeText, QStringLiteral("secret-tool clear server tellmora user %1\n"
                                                                  "secret-tool clear server tellmora user %2")
                                                       .arg(keptKey, keptSshKey));
        QVERIFY(robot.notices[0].plainText);
        // The notice's text can be selected and its lines are kept whole, so the commands can be
        // copied.
        QVERIFY(robot.notices[0].selectable);
        QVERIFY(robot.notices[0].linesWhole);
        // What the message says is what the keyring holds.
        QVERIFY(keyringHolds(kept, Secret::Database));
        QVERIFY(keyringHolds(kept, Secret::SshPassword));

        // The password of a profile no longer saved: the same, for that one entry.
        stopSaving(changed);
        QVERIFY(test::waitUntil([&] { return robot.notices.size() > 1; }));
        QCOMPARE(robot.notices.size(), 2);
        QCOMPARE(robot.notices[1].text,
                 QStringLiteral("The keychain did not remove the saved secrets of changed (it may be locked). It "
                                "still holds these entries, each with the attribute server \"tellmora\" and the "
                                "attribute user:\n"
                                "%1 (the password)\nUnlock the keychain and remove them there, e.g. in the "
                                "desktop's password manager or with:")
                     .arg(config::PasswordStore::keychainKey(changed, Secret::Database)));
        QCOMPARE(robot.notices[1].informativeText, QStringLiteral("secret-tool clear server tellmora user %1")
                                                       .arg(config::PasswordStore::keychainKey(changed, Secret::Database)));
        QVERIFY(robot.notices[1].selectable);
        QVERIFY(keyringHolds(changed, Secret::Database));
        // The mode change is kept even though the old password stayed in the keyring.
        QCOMPARE(f.model()->profile(changed)->passwordMode, PasswordMode::Ask);
    }

    // A keychain that fails one write is still the keychain: the dialog does not say
    // there is none, and the next password goes to the keychain again.
    void keychainFailureCountsForOneWrite()
    {
        if (!useKeychain() || !qEnvironmentVariableIsSet("TELLMORA_TEST_KEYCHAIN_REFUSAL"))
            QSKIP("runs in the keyring run made for it");
        // The keychain writes to its default collection; without one for a moment, a write fails.
        if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
            QSKIP("gdbus is not installed");
        // The object path of the current default collection, kept so the alias can be pointed back
        // at it.
        const QString collection = test::defaultCollection();
        QVERIFY2(collection.startsWith(QStringLiteral("/org/freedesktop/secrets/collection/")), qPrintable(collection));
        using test::callSecretService;

        Fixture f;
        const QUuid id = f.add(serverProfile(QStringLiteral("failing")));
        ConnectionBrowser &browser = f.open();
        auto *store = browser.findChild<config::PasswordStore *>();
        QVERIFY(store && store->usesKeychain());
        // Keychain jobs run one at a time: once this read has answered, the stores' own
        // first looks have too, and the keychain's connection is set up.
        QCOMPARE(f.secret(id, Secret::Database), nothing);
        // Puts the default alias back if the test returns early; dismissed once the test has
        // restored it itself.
        auto restore = qScopeGuard(
            [&] { callSecretService(QStringLiteral("SetAlias"), {QStringLiteral("default"), collection}); });

        DialogRobot robot;
        QList<bool> warned;
        QStringList typed{QStringLiteral("first"), QStringLiteral("second")};
        robot.onDialog = [&](QDialog *dialog) {
            // Records whether the dialog shows its no-keychain warning; it must not, even after a
            // failed write.
            warned << dialog->findChild<QLabel *>(QStringLiteral("keychainWarning"))->isVisibleTo(dialog);
            // Only the first dialog removes the default collection.
            if (warned.size() == 1) {
                // The dialog looks in the Secret Service for a saved password, which sets the
                // default alias again: the collection goes once that look has answered (the
                // service answers one caller in order).
                std::optional<bool> held;
                QObject context;
                // Waits for the dialog's own look at the keychain to finish before removing the
                // alias, so that look cannot set the alias again afterwards.
                store->holds(id, Secret::Database, &context, [&](bool answer) { held = answer; });
                (void)test::waitUntil([&] { return held.has_value(); });
                (void)callSecretService(QStringLiteral("SetAlias"), {QStringLiteral("default"), QStringLiteral("/")});
            }
            // Types "first" in the first dialog and "second" in the next.
            QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("password")), typed.takeFirst());
            dialog->accept();
        };
        f.view()->setCurrentIndex(f.model()->profileIndex(id));
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        QVERIFY(test::waitUntil([&] { return !robot.notices.isEmpty(); }));
        QCOMPARE(robot.notices[0].title, QStringLiteral("Password Not in Keychain"));
        QCOMPARE(robot.notices[0].text,
                 QStringLiteral("The keychain did not store the password for failing: it is stored in plain text "
                                "in the settings file, which only you can read and write."));
        // The failed write's password went to the settings file.
        QCOMPARE(QSettings(f.settings->fileName(), QSettings::IniFormat)
                     .value(config::PasswordStore::fallbackKey(id, Secret::Database))
                     .toString(),
                 QStringLiteral("first"));
        // One failed write does not switch the store away from the keychain.
        QVERIFY(store->usesKeychain());

        // With the default collection back, the next write can reach the keychain.
        QVERIFY(callSecretService(QStringLiteral("SetAlias"), {QStringLiteral("default"), collection}));
        restore.dismiss();
        f.action(QStringLiteral("&Edit Connection…"))->trigger();
        QCOMPARE(warned, (QList<bool>{false, false}));
        // Stored in the keychain, the password leaves the settings file.
        QVERIFY(test::waitForExternal([&] {
            return !QSettings(f.settings->fileName(), QSettings::IniFormat)
                        .contains(config::PasswordStore::fallbackKey(id, Secret::Database));
        }));
        QCOMPARE(f.secret(id, Secret::Database), std::optional<QString>(QStringLiteral("second")));
        test::drainPosted();
        // The second, successful write shows no further notice.
        QCOMPARE(robot.notices.size(), 1);
    }
};

TELLMORA_TEST_MAIN_WITH_ASKPASS(ConnectionBrowserTest)
#include "tst_connectionbrowser.moc"
