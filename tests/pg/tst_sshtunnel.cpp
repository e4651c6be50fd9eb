#include "AskpassTestMain.h"
#include "PgTestServer.h"
#include "SshTestServer.h"
#include "Wait.h"
#include "pg/AskpassServer.h"
#include "pg/SshTunnel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using tellmora::pg::SshTunnel;
using tellmora::test::PgTestServer;
using tellmora::test::SshTestServer;
using State = SshTunnel::State;

Q_DECLARE_METATYPE(SshTunnel::Options)

namespace {

QList<State> states(const QSignalSpy &spy)
{
    QList<State> list;
    for (const QList<QVariant> &args : spy)
        list << args.at(0).value<State>();
    return list;
}

// Waits until the tunnel leaves Starting.
void waitSettled(const SshTunnel &tunnel)
{
    (void)tellmora::test::waitUntil([&] { return tunnel.state() != State::Starting; });
}

QProcess *sshProcess(const SshTunnel &tunnel)
{
    return tunnel.findChild<QProcess *>(QString(), Qt::FindDirectChildrenOnly);
}

bool processGone(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

void dropDeferred()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &content, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return !executable
        || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Sets environment variables for the scope (a tunnel hands ssh the environment
// it finds at start()), restoring what was there.
class ScopedEnvironment
{
public:
    ScopedEnvironment &set(const char *name, const QByteArray &value)
    {
        m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, value);
        return *this;
    }
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name, it->value);
            else
                qunsetenv(it->name);
        }
    }

private:
    struct Saved
    {
        const char *name;
        QByteArray value;
        bool wasSet;
    };
    QList<Saved> m_saved;
};

// One line of the askpass log a test program keeps (see AskpassTestMain.h).
struct AskpassRecord
{
    int status = -1;
    QByteArray prompt;
    QByteArray answer;
};

QList<AskpassRecord> askpassRecords(const QString &path)
{
    QList<AskpassRecord> records;
    for (const QByteArray &line : readAll(path).split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() == 3)
            records.append({fields.at(0).toInt(), fields.at(1), fields.at(2)});
    }
    return records;
}

// Folders the askpass socket cannot go in, each for its own reason.
enum class Unusable { Unwritable, TooLong, NotAFolder, Missing };

// Makes such a folder inside scratch and returns its path; empty when it could not.
QString unusableFolder(Unusable kind, const QString &scratch)
{
    switch (kind) {
    case Unusable::Unwritable: {
        // As su leaves XDG_RUNTIME_DIR: another account's folder. Root writes
        // past every mode, but never in /proc.
        if (::geteuid() == 0)
            return QStringLiteral("/proc");
        const QString path = scratch + QStringLiteral("/read-only");
        return QDir().mkdir(path) && QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner) ? path
                                                                                                      : QString();
    }
    case Unusable::TooLong: {
        // A socket's path fits in about 100 bytes.
        const QString path = scratch + QLatin1Char('/') + QString(110, QLatin1Char('d'));
        return QDir().mkdir(path) ? path : QString();
    }
    case Unusable::NotAFolder: {
        const QString path = scratch + QStringLiteral("/file");
        return writeAll(path, "not a folder") ? path : QString();
    }
    case Unusable::Missing: return scratch + QStringLiteral("/missing");
    }
    return QString();
}

// A started program's environment. QProcess reports the start when exec has
// closed the parent's pipe, a moment before the kernel lays out the new
// program's arguments and environment: until then both read as empty. The
// wait runs no events, so the tunnel cannot move on meanwhile.
QByteArray environmentOf(qint64 pid)
{
    const QDeadlineTimer net(tellmora::test::SafetyNetMs);
    QByteArray environment;
    while ((environment = readAll(QStringLiteral("/proc/%1/environ").arg(pid))).isEmpty() && !net.hasExpired())
        QThread::yieldCurrentThread();
    return environment;
}

// The folder of the askpass socket a process was given, from its environment.
QString askpassFolderOf(qint64 pid)
{
    for (const QByteArray &entry : environmentOf(pid).split('\0')) {
        if (entry.startsWith("TELLMORA_ASKPASS="))
            return QFileInfo(QString::fromLocal8Bit(entry.mid(17))).path();
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Unusable)

class SshTunnelTest : public QObject
{
    Q_OBJECT

    SshTestServer m_server;

    SshTunnel::Options serverOptions(const SshTestServer &server, bool withPassphrase) const
    {
        SshTunnel::Options options;
        options.host = server.host();
        options.port = server.port();
        options.user = server.user();
        options.auth = SshTunnel::Auth::Key;
        options.keyFile = withPassphrase ? server.keyFile() : server.plainKeyFile();
        if (withPassphrase)
            options.password = server.passphrase();
        options.targetHost = QStringLiteral("127.0.0.1");
        options.targetPort = PgTestServer::available() ? PgTestServer::instance().port : 5432;
        options.program = server.sshProgram();
        options.askpassProgram = QCoreApplication::applicationFilePath();
        return options;
    }

    QByteArray diagnostics(const SshTunnel &tunnel, const SshTestServer &server) const
    {
        return ("tunnel: " + tunnel.lastError() + "\nsshd log:\n" + server.log()).toLocal8Bit();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }

    void init()
    {
        // Every test starts from a server whose host key ssh has not seen yet.
        QVERIFY(writeAll(m_server.knownHostsFile(), QByteArray()));
    }

    void arguments_data()
    {
        QTest::addColumn<SshTunnel::Options>("options");
        QTest::addColumn<QStringList>("expected");

        // Everything before "-L": the timeout, batch mode and whether prompts
        // for a server password are shut vary.
        const auto head = [](const char *connectTimeout, bool batch, bool noPasswordPrompts) {
            QStringList args{"-N", "-T", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30",
                             "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new",
                             "-o", QString::fromLatin1(connectTimeout),
                             "-o", batch ? "BatchMode=yes" : "BatchMode=no",
                             "-o", "NumberOfPasswordPrompts=1"};
            if (noPasswordPrompts)
                args << "-o" << "PasswordAuthentication=no" << "-o" << "KbdInteractiveAuthentication=no";
            return args << "-o" << "ControlPath=none" << "-o" << "PermitLocalCommand=yes"
                        << "-o" << "LocalCommand=echo tellmora-ssh-forward-ready";
        };

        SshTunnel::Options agent;
        agent.host = QStringLiteral("bastion.example.org");
        agent.targetHost = QStringLiteral("db.internal");
        QTest::newRow("agent, no user") << agent << head("ConnectTimeout=30", true, true) + QStringList{
            "-L", "127.0.0.1:40123:db.internal:5432", "-p", "22", "--", "bastion.example.org"};

        // An agent login hands ssh no secret and no key, whatever it was given.
        SshTunnel::Options agentWithLeftovers = agent;
        agentWithLeftovers.password = QStringLiteral("secret-that-must-be-dropped");
        agentWithLeftovers.keyFile = QStringLiteral("/home/alice/.ssh/id_ed25519");
        QTest::newRow("agent drops secret and key file") << agentWithLeftovers
            << head("ConnectTimeout=30", true, true) + QStringList{
                   "-L", "127.0.0.1:40123:db.internal:5432", "-p", "22", "--", "bastion.example.org"};

        SshTunnel::Options password;
        password.host = QStringLiteral("10.0.0.7");
        password.port = 2222;
        password.user = QStringLiteral("alice");
        password.auth = SshTunnel::Auth::Password;
        password.password = QStringLiteral("pw-not-on-the-command-line");
        password.targetHost = QStringLiteral("::1");
        password.targetPort = 6543;
        password.timeoutMs = 1500;
        QTest::newRow("password, IPv6 target") << password << head("ConnectTimeout=1", false, false) + QStringList{
            "-L", "127.0.0.1:40123:[::1]:6543", "-p", "2222", "-l", "alice", "--", "10.0.0.7"};

        // A password login with a key file left over from an earlier choice.
        SshTunnel::Options passwordWithKeyFile = password;
        passwordWithKeyFile.keyFile = QStringLiteral("/home/alice/.ssh/id_ed25519");
        QTest::newRow("password ignores key file") << passwordWithKeyFile
            << head("ConnectTimeout=1", false, false) + QStringList{
                   "-L", "127.0.0.1:40123:[::1]:6543", "-p", "2222", "-l", "alice", "--", "10.0.0.7"};

        // Without a secret ssh cannot ask: batch mode, and password prompts stay open.
        SshTunnel::Options passwordWithoutSecret = password;
        passwordWithoutSecret.password.clear();
        QTest::newRow("password without secret") << passwordWithoutSecret
            << head("ConnectTimeout=1", true, false) + QStringList{
                   "-L", "127.0.0.1:40123:[::1]:6543", "-p", "2222", "-l", "alice", "--", "10.0.0.7"};

        SshTunnel::Options key = password;
        key.auth = SshTunnel::Auth::Key;
        key.keyFile = QStringLiteral("/home/alice/.ssh/id_ed25519");
        key.password = QStringLiteral("passphrase-not-on-the-command-line");
        key.targetHost = QStringLiteral("localhost");
        key.timeoutMs = 999;
        key.host = QStringLiteral("-oProxyCommand=evil");
        QTest::newRow("key with passphrase") << key << head("ConnectTimeout=1", false, true) + QStringList{
            "-L", "127.0.0.1:40123:localhost:6543", "-p", "2222",
            "-i", "/home/alice/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes",
            "-l", "alice", "--", "-oProxyCommand=evil"};

        // The key's passphrase is empty: batch mode, password prompts still shut.
        SshTunnel::Options keyWithoutPassphrase = key;
        keyWithoutPassphrase.password.clear();
        QTest::newRow("key without passphrase") << keyWithoutPassphrase
            << head("ConnectTimeout=1", true, true) + QStringList{
                   "-L", "127.0.0.1:40123:localhost:6543", "-p", "2222",
                   "-i", "/home/alice/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes",
                   "-l", "alice", "--", "-oProxyCommand=evil"};

        // Percent signs in the target are text, not placeholders.
        SshTunnel::Options zone = agent;
        zone.targetHost = QStringLiteral("fe80::1%2");
        zone.targetPort = 5433;
        QTest::newRow("IPv6 zone") << zone << head("ConnectTimeout=30", true, true) + QStringList{
            "-L", "127.0.0.1:40123:[fe80::1%2]:5433", "-p", "22", "--", "bastion.example.org"};
        SshTunnel::Options percent = agent;
        percent.targetHost = QStringLiteral("db%1%3");
        QTest::newRow("percent in host name") << percent << head("ConnectTimeout=30", true, true) + QStringList{
            "-L", "127.0.0.1:40123:db%1%3:5432", "-p", "22", "--", "bastion.example.org"};
    }

    void arguments()
    {
        QFETCH(SshTunnel::Options, options);
        QFETCH(QStringList, expected);
        const QStringList args = SshTunnel::arguments(options, 40123);
        QCOMPARE(args, expected);
        if (!options.password.isEmpty())
            QVERIFY(!args.join(' ').contains(options.password));
    }

    void connectTimeout_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1500") << 1500 << "ConnectTimeout=1";
        QTest::newRow("30000") << 30000 << "ConnectTimeout=30";
        QTest::newRow("30999") << 30999 << "ConnectTimeout=30";
        QTest::newRow("999") << 999 << "ConnectTimeout=1";
        QTest::newRow("0") << 0 << "ConnectTimeout=1";
        QTest::newRow("negative") << -5 << "ConnectTimeout=1";
    }

    void connectTimeout()
    {
        QFETCH(int, timeoutMs);
        QFETCH(QString, expected);
        SshTunnel::Options options;
        options.timeoutMs = timeoutMs;
        QVERIFY(SshTunnel::arguments(options, 1).contains(expected));
    }

    // What ssh leaves on standard error, through a stand-in program that
    // writes it and exits before any forward works.
    void sshErrorFromStandardError_data()
    {
        QTest::addColumn<QByteArray>("stderrText");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << QByteArray() << "ssh exited unexpectedly";
        QTest::newRow("only the new-host-key notice")
            << QByteArray("Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\r\n\r\n  \n")
            << "ssh exited unexpectedly";
        QTest::newRow("carriage returns and blank lines")
            << QByteArray("  alice@host: Permission denied (publickey).\r\n\r\nsecond line\r\n")
            << "alice@host: Permission denied (publickey).\nsecond line";
        QTest::newRow("notice among errors, no final newline")
            << QByteArray("Warning: Permanently added 'h' (ED25519) to the list of known hosts.\n"
                          "channel_setup_fwd_listener_tcpip: cannot listen to port: 5\n"
                          "Could not request local forwarding.")
            << "channel_setup_fwd_listener_tcpip: cannot listen to port: 5\nCould not request local forwarding.";
        QTest::newRow("notice text later in a line is kept")
            << QByteArray("ssh: Warning: Permanently added\n") << "ssh: Warning: Permanently added";
    }

    void sshErrorFromStandardError()
    {
        QFETCH(QByteArray, stderrText);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeAll(dir.filePath("stderr.txt"), stderrText));
        QVERIFY(writeAll(dir.filePath("fake-ssh"),
                         "#!/bin/sh\ncat '" + dir.filePath("stderr.txt").toLocal8Bit() + "' >&2\nexit 255\n", true));

        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = dir.filePath("fake-ssh");
        tunnel.start(options);
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        QCOMPARE(tunnel.lastError(), expected);
        QCOMPARE(tunnel.sshError(), expected);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
        QVERIFY(tunnel.localPort() > 0);
        dropDeferred();
        QVERIFY(!sshProcess(tunnel));
    }

    void missingProgram()
    {
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = QStringLiteral("/nonexistent/tellmora-no-ssh-here");
        tunnel.start(options);
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        QVERIFY2(tunnel.lastError().startsWith("Could not run ssh: "), qPrintable(tunnel.lastError()));
        QVERIFY(tunnel.lastError().size() > QStringLiteral("Could not run ssh: ").size());
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
        dropDeferred();
        QVERIFY(!sshProcess(tunnel));
        QVERIFY(!tunnel.findChild<QTcpSocket *>());
    }

    void timeoutKillsSshAndStopKeepsFailure()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeAll(dir.filePath("slow-ssh"), "#!/bin/sh\nexec sleep 60\n", true));
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = dir.filePath("slow-ssh");
        options.timeoutMs = 400;
        tunnel.start(options);
        QCOMPARE(tunnel.state(), State::Starting);
        QProcess *process = sshProcess(tunnel);
        QVERIFY(process);
        QVERIFY(process->waitForStarted(tellmora::test::SafetyNetMs));
        const qint64 pid = process->processId();
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        QCOMPARE(tunnel.lastError(), QStringLiteral("Timed out opening the SSH tunnel"));
        QVERIFY(processGone(pid));

        tunnel.stop();
        QCOMPARE(tunnel.state(), State::Failed);
        QCOMPARE(tunnel.lastError(), QStringLiteral("Timed out opening the SSH tunnel"));
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
    }

    void destroyingStartingTunnelStopsIt()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeAll(dir.filePath("slow-ssh"), "#!/bin/sh\nexec sleep 60\n", true));
        auto tunnel = std::make_unique<SshTunnel>();
        QSignalSpy spy(tunnel.get(), &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = dir.filePath("slow-ssh");
        tunnel->start(options);
        QProcess *process = sshProcess(*tunnel);
        QVERIFY(process && process->waitForStarted(tellmora::test::SafetyNetMs));
        const qint64 pid = process->processId();
        tunnel.reset();
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Stopped}));
        QVERIFY(processGone(pid));
    }

    // The program answers ssh's passphrase prompt, the forward works and a
    // database login goes through it.
    void passphraseKeyReachesDatabase()
    {
        TELLMORA_REQUIRE_PG();
        PgTestServer pg = PgTestServer::instance();
        const QString db = pg.createDatabase(QStringLiteral("sshtunnel"));
        QVERIFY(!db.isEmpty());

        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        const SshTunnel::Options options = serverOptions(m_server, true);
        tunnel.start(options);
        QProcess *process = sshProcess(tunnel);
        QVERIFY(process && process->waitForStarted(tellmora::test::SafetyNetMs));
        const qint64 pid = process->processId();
        // The secret is neither on ssh's command line nor in its environment.
        const QByteArray environment = environmentOf(pid);
        QVERIFY(!readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(m_server.passphrase().toUtf8()));
        QVERIFY(environment.contains("TELLMORA_ASKPASS_TOKEN="));
        QVERIFY(!environment.contains(m_server.passphrase().toUtf8()));

        waitSettled(tunnel);
        QVERIFY2(tunnel.state() == State::Ready, diagnostics(tunnel, m_server).constData());
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready}));
        QVERIFY(tunnel.lastError().isEmpty());
        QVERIFY(tunnel.localPort() > 0 && tunnel.localPort() != pg.port);
        // accept-new recorded the server's key on first contact.
        QVERIFY(readAll(m_server.knownHostsFile()).contains(QStringLiteral("[127.0.0.1]:%1").arg(m_server.port()).toUtf8()));

        pg.host = QStringLiteral("127.0.0.1");
        pg.port = tunnel.localPort();
        QCOMPARE(pg.column(db, "SELECT current_database()"), QStringList{db});
        QCOMPARE(pg.column(db, "SELECT inet_server_port()::text"),
                 QStringList{QString::number(PgTestServer::instance().port)});

        tunnel.stop();
        QCOMPARE(tunnel.state(), State::Stopped);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready, State::Stopped}));
        QVERIFY(processGone(pid));
        dropDeferred();
        QVERIFY(!sshProcess(tunnel));
        PgTestServer::instance().dropDatabase(db);
    }

    void wrongPassphraseFailsWithSshText()
    {
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options = serverOptions(m_server, true);
        options.password = QStringLiteral("wrong-") + m_server.passphrase();
        tunnel.start(options);
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        const QString error = tunnel.lastError();
        QVERIFY2(error.contains(QLatin1String("Permission denied")), diagnostics(tunnel, m_server).constData());
        QVERIFY(!error.contains(QLatin1String("Warning: Permanently added")));
        QVERIFY(!error.contains(m_server.passphrase()));
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
    }

    // XDG_RUNTIME_DIR names a folder the socket cannot go in: the socket goes
    // in a new owner-only folder in the temp folder, which is gone once ssh
    // has logged in, and nothing is left in the runtime folder.
    void unusableRuntimeFolderFallsBackToTemp_data()
    {
        QTest::addColumn<Unusable>("runtime");
        QTest::newRow("not writable") << Unusable::Unwritable;
        QTest::newRow("too long for a socket") << Unusable::TooLong;
        QTest::newRow("not a folder") << Unusable::NotAFolder;
    }

    void unusableRuntimeFolderFallsBackToTemp()
    {
        QFETCH(Unusable, runtime);
        QTemporaryDir scratch;
        QTemporaryDir temp;
        QVERIFY(scratch.isValid() && temp.isValid());
        const QString runtimeFolder = unusableFolder(runtime, scratch.path());
        QVERIFY(!runtimeFolder.isEmpty());
        ScopedEnvironment environment;
        environment.set("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder))
            .set("TMPDIR", QFile::encodeName(temp.path()));

        SshTunnel tunnel;
        tunnel.start(serverOptions(m_server, true));
        QVERIFY2(tunnel.state() == State::Starting, qPrintable(tunnel.lastError()));
        QProcess *process = sshProcess(tunnel);
        QVERIFY(process && process->waitForStarted(tellmora::test::SafetyNetMs));
        const QString folder = askpassFolderOf(process->processId());
        QCOMPARE(QFileInfo(folder).path(), QDir(temp.path()).canonicalPath());
        struct stat status{};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
        QCOMPARE(status.st_uid, ::geteuid());

        waitSettled(tunnel);
        QVERIFY2(tunnel.state() == State::Ready, diagnostics(tunnel, m_server).constData());
        QVERIFY(!QFileInfo::exists(folder));
        if (runtime == Unusable::TooLong)
            QVERIFY(QDir(runtimeFolder).isEmpty());
        tunnel.stop();
    }

    // Neither XDG_RUNTIME_DIR nor the temp folder can hold the socket: the
    // error names both, and ssh never runs.
    void noFolderForTheSocketIsNamed_data()
    {
        QTest::addColumn<Unusable>("runtime");
        QTest::addColumn<Unusable>("temp");
        QTest::newRow("not writable, temp not a folder") << Unusable::Unwritable << Unusable::NotAFolder;
        QTest::newRow("not a folder, temp too long") << Unusable::NotAFolder << Unusable::TooLong;
        QTest::newRow("too long, temp missing") << Unusable::TooLong << Unusable::Missing;
    }

    void noFolderForTheSocketIsNamed()
    {
        QFETCH(Unusable, runtime);
        QFETCH(Unusable, temp);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Each in a folder of its own: two of a kind would be one path.
        QVERIFY(QDir(scratch.path()).mkdir(QStringLiteral("runtime"))
                && QDir(scratch.path()).mkdir(QStringLiteral("temp")));
        const QString runtimeFolder = unusableFolder(runtime, scratch.filePath(QStringLiteral("runtime")));
        const QString tempFolder = unusableFolder(temp, scratch.filePath(QStringLiteral("temp")));
        QVERIFY(!runtimeFolder.isEmpty() && !tempFolder.isEmpty());
        ScopedEnvironment environment;
        environment.set("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder))
            .set("TMPDIR", QFile::encodeName(tempFolder));

        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        tunnel.start(serverOptions(m_server, true));
        QCOMPARE(tunnel.state(), State::Failed);
        const QString error = tunnel.lastError();
        QVERIFY2(error.startsWith(QLatin1String("Could not prepare the answer to ssh's prompt: ")),
                 qPrintable(error));
        // The temp folder as the system names it, symbolic links resolved, when it is there.
        const QString canonicalTemp = QDir(tempFolder).canonicalPath();
        const QString tempNamed = canonicalTemp.isEmpty() ? tempFolder : canonicalTemp;
        QVERIFY2(error.contains(runtimeFolder) && error.contains(tempNamed), qPrintable(error));
        QCOMPARE(states(spy), QList<State>{State::Failed});
        QVERIFY(!sshProcess(tunnel));
        // A folder made before the socket was refused does not stay.
        if (runtime == Unusable::TooLong)
            QVERIFY(QDir(runtimeFolder).isEmpty());
        if (temp == Unusable::TooLong)
            QVERIFY(QDir(tempFolder).isEmpty());
    }

    void killedSshAfterReadyClosesTunnel()
    {
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        tunnel.start(serverOptions(m_server, false));
        waitSettled(tunnel);
        QVERIFY2(tunnel.state() == State::Ready, diagnostics(tunnel, m_server).constData());
        const int port = tunnel.localPort();
        QProcess *process = sshProcess(tunnel);
        QVERIFY(process);
        const qint64 pid = process->processId();
        QCOMPARE(::kill(static_cast<pid_t>(pid), SIGTERM), 0);

        WAIT_COMPARE(tunnel.state(), State::Failed);
        QVERIFY2(tunnel.lastError().startsWith(QLatin1String("The SSH tunnel closed: ")),
                 qPrintable(tunnel.lastError()));
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready, State::Failed}));
        QCOMPARE(tunnel.localPort(), port);
        dropDeferred();
        QVERIFY(!sshProcess(tunnel));
    }

    // A key that is not authorised, on a server that also offers password
    // logins: the key passphrase must never reach a password prompt.
    void keyPassphraseNeverAnswersPasswordPrompt_data()
    {
        QTest::addColumn<bool>("useKey");
        QTest::addColumn<bool>("passwordPromptExpected");
        QTest::newRow("key") << true << false;
        // The control case shows the prompt log does see password prompts.
        QTest::newRow("password") << false << true;
    }

    void keyPassphraseNeverAnswersPasswordPrompt()
    {
        QFETCH(bool, useKey);
        QFETCH(bool, passwordPromptExpected);
        SshTestServer server;
        server.setOfferPasswordLogin(true);
        server.setAuthorizeClientKeys(false);
        QVERIFY2(server.start(), qPrintable(server.errorString()));

        const QString promptLog = server.directory() + QStringLiteral("/prompts.log");
        ScopedEnvironment environment;
        environment.set("TELLMORA_TEST_ASKPASS_LOG", promptLog.toLocal8Bit());

        SshTunnel tunnel;
        SshTunnel::Options options = serverOptions(server, true);
        if (!useKey) {
            options.auth = SshTunnel::Auth::Password;
            options.keyFile.clear();
        }
        tunnel.start(options);
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        QVERIFY2(tunnel.lastError().contains(QLatin1String("Permission denied")),
                 diagnostics(tunnel, server).constData());
        bool passwordPrompt = false;
        for (const AskpassRecord &record : askpassRecords(promptLog)) {
            if (!record.prompt.toLower().contains("password"))
                continue;
            passwordPrompt = true;
            // The configured login's own prompt: answered with the password.
            QVERIFY(record.status == 0 && record.answer == options.password.toUtf8());
        }
        QCOMPARE(passwordPrompt, passwordPromptExpected);
    }

    // ssh reaches the server through a jump host (ProxyJump) or a ProxyCommand
    // of the user's configuration, and runs its local command. The jump host's
    // ssh asks through the same askpass program, with a prompt that reads like
    // the configured one (same user, same address, another port): it gets no
    // answer. Nothing ssh starts finds the secret in its environment.
    void jumpHostAndProxyNeverSeeTheSecret_data()
    {
        QTest::addColumn<bool>("useKey");
        QTest::addColumn<bool>("proxyCommand");
        QTest::addColumn<bool>("bastionByKey");
        QTest::addColumn<bool>("ready");
        QTest::newRow("password, jump host asks a password") << false << false << false << false;
        QTest::newRow("key, jump host asks a password") << true << false << false << false;
        // The database host refuses every password: its prompt is answered, the login fails.
        QTest::newRow("password, jump host by key") << false << false << true << false;
        QTest::newRow("key, jump host by key") << true << false << true << true;
        QTest::newRow("password, proxy command") << false << true << true << false;
        QTest::newRow("key, proxy command") << true << true << true << true;
    }

    void jumpHostAndProxyNeverSeeTheSecret()
    {
        QFETCH(bool, useKey);
        QFETCH(bool, proxyCommand);
        QFETCH(bool, bastionByKey);
        QFETCH(bool, ready);
        // Here the jump host's prompt reads like the login's own, and the profile
        // names its host by an alias: only the asking process tells them apart.
        if (!useKey && !tellmora::pg::AskpassServer::knowsAskingProcess())
            QSKIP("the system does not tell which process asks");

        SshTestServer target;
        target.setOfferPasswordLogin(true);
        QVERIFY2(target.start(), qPrintable(target.errorString()));
        SshTestServer bastion;
        bastion.setOfferPasswordLogin(!bastionByKey);
        bastion.setAuthorizeClientKeys(bastionByKey);
        QVERIFY2(bastion.start(), qPrintable(bastion.errorString()));

        const QString dir = target.directory();
        const QString config = target.clientConfigFile();
        const QByteArray proxy = proxyCommand
            ? "  ProxyCommand ssh -F '" + config.toLocal8Bit() + "' -W %h:%p bastion\n"
            : QByteArray("  ProxyJump bastion\n");
        // The bastion's ssh gets none of the tunnel's options: it asks like ssh would.
        QVERIFY(target.addClientConfig(QString::fromLocal8Bit(
            "Host tunnel-target\n  Hostname 127.0.0.1\n" + proxy
            + "Host bastion\n  Hostname 127.0.0.1\n  Port " + QByteArray::number(bastion.port())
            + "\n  StrictHostKeyChecking accept-new\n  IdentitiesOnly yes\n  IdentityFile '"
            + bastion.plainKeyFile().toLocal8Bit() + "'\n")));

        // ssh runs the proxy and the local command through $SHELL: one that
        // writes down its environment first.
        const QString shellLog = dir + QStringLiteral("/shell.env");
        const QString shell = dir + QStringLiteral("/recording-shell");
        QVERIFY(writeAll(shell,
                         "#!/bin/sh\n{ printf '== %s\\n' \"$*\"; env; } >> '" + shellLog.toLocal8Bit()
                             + "'\nexec /bin/sh \"$@\"\n",
                         true));
        // And ssh's own environment, from the process that becomes ssh.
        const QString sshLog = dir + QStringLiteral("/ssh.env");
        const QString ssh = dir + QStringLiteral("/recording-ssh");
        QVERIFY(writeAll(ssh,
                         "#!/bin/sh\nenv > '" + sshLog.toLocal8Bit() + "'\nexec '"
                             + target.sshProgram().toLocal8Bit() + "' \"$@\"\n",
                         true));
        const QString promptLog = dir + QStringLiteral("/prompts.log");
        ScopedEnvironment environment;
        environment.set("SHELL", shell.toLocal8Bit()).set("TELLMORA_TEST_ASKPASS_LOG", promptLog.toLocal8Bit());

        SshTunnel::Options options = serverOptions(target, true);
        options.host = QStringLiteral("tunnel-target");
        options.program = ssh;
        if (!useKey) {
            options.auth = SshTunnel::Auth::Password;
            options.keyFile.clear();
            options.password = QStringLiteral("pw-") + target.passphrase();
        }
        const QByteArray secret = options.password.toUtf8();
        SshTunnel tunnel;
        tunnel.start(options);
        waitSettled(tunnel);
        const QByteArray why = diagnostics(tunnel, target) + "\nbastion log:\n" + bastion.log().toLocal8Bit();
        QVERIFY2(tunnel.state() == (ready ? State::Ready : State::Failed), why.constData());
        if (!ready)
            QVERIFY2(tunnel.lastError().contains(QLatin1String("Permission denied")), why.constData());

        const QByteArray sshEnvironment = readAll(sshLog);
        QVERIFY(sshEnvironment.contains("TELLMORA_ASKPASS_TOKEN="));
        QVERIFY(!sshEnvironment.contains(secret));
        // Once the login is over, ready or failed, the socket's folder is gone.
        QString socketPath;
        for (const QByteArray &line : sshEnvironment.split('\n')) {
            if (line.startsWith("TELLMORA_ASKPASS="))
                socketPath = QString::fromLocal8Bit(line.mid(17));
        }
        QVERIFY(socketPath.endsWith(QLatin1String("/askpass")));
        QVERIFY(!QFileInfo::exists(QFileInfo(socketPath).path()));
        tunnel.stop();

        const QByteArray configured = useKey
            ? "Enter passphrase for key '" + options.keyFile.toLocal8Bit() + "': "
            : options.user.toLocal8Bit() + "@127.0.0.1's password: ";
        int answered = 0;
        int refused = 0;
        for (const AskpassRecord &record : askpassRecords(promptLog)) {
            if (record.status == 0) {
                ++answered;
                QVERIFY(record.prompt == configured && record.answer == secret);
            } else {
                ++refused;
                QVERIFY(record.answer.isEmpty());
            }
        }
        // The database host is reached only past a jump host that let ssh in.
        QCOMPARE(answered, bastionByKey ? 1 : 0);
        QCOMPARE(refused > 0, !bastionByKey);

        const QByteArray shells = readAll(shellLog);
        // The proxy's shell: ProxyJump runs one as well.
        QVERIFY(shells.contains("== -c exec ") && shells.contains(" bastion\n"));
        QCOMPARE(shells.contains("== -c echo " + SshTunnel::readyMarker()), ready);
        QVERIFY(!shells.contains(secret));
    }

    void changedHostKeyIsRefused()
    {
        const QByteArray foreign = m_server.foreignHostKeyLine().toUtf8();
        QVERIFY(!foreign.isEmpty());
        QVERIFY(writeAll(m_server.knownHostsFile(), foreign));
        SshTunnel tunnel;
        tunnel.start(serverOptions(m_server, false));
        waitSettled(tunnel);
        QCOMPARE(tunnel.state(), State::Failed);
        QVERIFY2(tunnel.lastError().contains(QLatin1String("Host key verification failed")),
                 qPrintable(tunnel.lastError()));
        QCOMPARE(readAll(m_server.knownHostsFile()), foreign);
    }

    // Ready holds past the start timeout; a restart reports Stopped, then
    // Starting, never the old ssh's end; destruction stops with a signal.
    void readyTunnelHoldsRestartsAndStopsOnDestruction()
    {
        auto tunnel = std::make_unique<SshTunnel>();
        QSignalSpy spy(tunnel.get(), &SshTunnel::stateChanged);
        SshTunnel::Options options = serverOptions(m_server, false);
        // Long enough that a loaded machine still reaches Ready well within it.
        options.timeoutMs = 20000;
        tunnel->start(options);
        // Due after the tunnel's own start timer, even one the dispatcher coarsens.
        QTimer pastTimeout;
        pastTimeout.setTimerType(Qt::PreciseTimer);
        pastTimeout.setSingleShot(true);
        QSignalSpy timedOut(&pastTimeout, &QTimer::timeout);
        pastTimeout.start(options.timeoutMs + options.timeoutMs / 10 + 1);
        waitSettled(*tunnel);
        QVERIFY2(tunnel->state() == State::Ready, diagnostics(*tunnel, m_server).constData());
        QVERIFY(tellmora::test::waitForCount(timedOut, 1));
        QCOMPARE(tunnel->state(), State::Ready);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready}));

        const qint64 oldPid = sshProcess(*tunnel)->processId();
        spy.clear();
        options.timeoutMs = 30000;
        tunnel->start(options);
        QCOMPARE(states(spy), (QList<State>{State::Stopped, State::Starting}));
        QVERIFY(processGone(oldPid));
        waitSettled(*tunnel);
        QVERIFY2(tunnel->state() == State::Ready, diagnostics(*tunnel, m_server).constData());
        QCOMPARE(states(spy), (QList<State>{State::Stopped, State::Starting, State::Ready}));

        const qint64 pid = sshProcess(*tunnel)->processId();
        spy.clear();
        tunnel.reset();
        QCOMPARE(states(spy), QList<State>{State::Stopped});
        QVERIFY(processGone(pid));
    }

    // Someone else takes the local port before ssh binds it. A connection to
    // the port proves nothing: the tunnel waits for ssh's own word, never
    // connects to the squatter, and fails with ssh's text without ever having
    // been Ready.
    void portTakenBeforeSshBinds()
    {
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        tunnel.start(serverOptions(m_server, false));
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, static_cast<quint16>(tunnel.localPort())));
        QSignalSpy accepted(&squatter, &QTcpServer::newConnection);
        WAIT_VERIFY(tunnel.state() != State::Starting);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
        QVERIFY2(tunnel.lastError().contains(QLatin1String("forwarding")), qPrintable(tunnel.lastError()));
        // Anything that reached the listen queue would be reported by now.
        tellmora::test::drainPosted();
        QCOMPARE(accepted.count(), 0);
        QVERIFY(!squatter.hasPendingConnections());
    }

    // A stand-in ssh that holds the port but never says the forward listens:
    // the tunnel stays Starting until its time runs out.
    void listenerWithoutSshWordIsNotReady()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeAll(dir.filePath("silent-ssh"), "#!/bin/sh\necho not-the-marker\nexec sleep 60\n", true));
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = dir.filePath("silent-ssh");
        options.timeoutMs = 1500;
        tunnel.start(options);
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(tunnel.localPort())));
        QSignalSpy accepted(&listener, &QTcpServer::newConnection);
        WAIT_VERIFY(tunnel.state() != State::Starting);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Failed}));
        QCOMPARE(tunnel.lastError(), QStringLiteral("Timed out opening the SSH tunnel"));
        QCOMPARE(accepted.count(), 0);
    }

    // The marker is read as whole lines, however the output is cut.
    void readyMarkerInPieces()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeAll(dir.filePath("marker-ssh"),
                         "#!/bin/sh\nprintf 'x-tellmora-ssh-forward-ready\\ntellmora-ssh-'\nsleep 0.3\n"
                         "printf 'forward-ready\\r\\n'\nexec sleep 60\n",
                         true));
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.program = dir.filePath("marker-ssh");
        tunnel.start(options);
        WAIT_VERIFY(tunnel.state() != State::Starting);
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready}));
        tunnel.stop();
        QCOMPARE(states(spy), (QList<State>{State::Starting, State::Ready, State::Stopped}));
    }

    // Key authentication without a key file is refused before ssh runs.
    void keyWithoutKeyFileIsRefused()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString ran = dir.filePath("ran");
        QVERIFY(writeAll(dir.filePath("fake-ssh"), "#!/bin/sh\ntouch '" + ran.toLocal8Bit() + "'\n", true));
        SshTunnel tunnel;
        QSignalSpy spy(&tunnel, &SshTunnel::stateChanged);
        SshTunnel::Options options;
        options.host = QStringLiteral("unused");
        options.auth = SshTunnel::Auth::Key;
        options.password = QStringLiteral("a passphrase");
        options.program = dir.filePath("fake-ssh");
        tunnel.start(options);
        QCOMPARE(tunnel.state(), State::Failed);
        QCOMPARE(tunnel.lastError(), QStringLiteral("Key authentication is chosen, but no key file is set"));
        QCOMPARE(states(spy), QList<State>{State::Failed});
        QVERIFY(!sshProcess(tunnel));
        QVERIFY(!QFile::exists(ran));
    }

    void cleanupTestCase()
    {
        m_server.stop();
    }
};

TELLMORA_TEST_GUILESS_MAIN_WITH_ASKPASS(SshTunnelTest)

#include "tst_sshtunnel.moc"
