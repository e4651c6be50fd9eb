/*
 * Sets up and runs a private sshd for tests. start() discards any earlier server and folder, makes
 * a fresh temporary folder, lets prepareFiles() create the keys with ssh-keygen and write the
 * server and client configuration, an empty known-hosts file and an ssh wrapper, then launches
 * sshd on a port from freePort() and polls until it greets. Every path getter builds on
 * directory(), so before start() they return names with an empty folder part. stop() only ends
 * sshd: the folder and its log stay until the next start() or destruction. endLogins() finds
 * sshd's children through /proc and signals them.
 */
#include "SshTestServer.h"
#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tellmora::test {

namespace {

// Keeps a path with spaces as one value in ssh_config.
QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Truncates, writes and closes before setting permissions; false when the open, a short write or
// the permission change fails. Empty content gives an empty file, as for known_hosts.
bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return file.setPermissions(permissions);
}

// A missing file and an empty one both give an empty array; addClientConfig relies on this to
// refuse before start().
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Listening on port 0 lets the system pick a free port, which is released when server goes out of
// scope, so another process may take it before sshd binds it; start() retries that case. 0 when
// listening fails.
int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

} // namespace

// m_user stays empty when the effective user has no passwd entry, and start() then refuses.
SshTestServer::SshTestServer()
{
    if (const passwd *entry = ::getpwuid(::geteuid()))
        m_user = QString::fromLocal8Bit(entry->pw_name);
}

// Ends sshd; m_dir's destructor then removes the folder.
SshTestServer::~SshTestServer()
{
    stop();
}

QString SshTestServer::directory() const
{
    return m_dir ? m_dir->path() : QString();
}

QString SshTestServer::keyFile() const
{
    return directory() + QStringLiteral("/client_protected");
}

QString SshTestServer::plainKeyFile() const
{
    return directory() + QStringLiteral("/client_plain");
}

QString SshTestServer::knownHostsFile() const
{
    return directory() + QStringLiteral("/known_hosts");
}

QString SshTestServer::sshProgram() const
{
    return directory() + QStringLiteral("/ssh");
}

QString SshTestServer::clientConfigFile() const
{
    return directory() + QStringLiteral("/ssh_config");
}

QString SshTestServer::baseClientConfig() const
{
    // ssh reads only this file (-F): no user or system configuration, no agent,
    // and a known-hosts file of the server's own.
    return QStringLiteral(
        "Host *\n"
        "  UserKnownHostsFile %1\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  IdentityAgent none\n"
        "  UpdateHostKeys no\n"
        "  ControlMaster no\n"
        "  ControlPath none\n").arg(quoted(knownHostsFile()));
}

// The blocks go first because ssh keeps the first value it reads for each option, so they win over
// "Host *". False when the file is empty or unreadable, which is the case before start().
bool SshTestServer::addClientConfig(const QString &hostBlocks)
{
    const QByteArray current = readFile(clientConfigFile());
    return !current.isEmpty()
        && writeFile(clientConfigFile(), hostBlocks.toLocal8Bit() + '\n' + current,
                     QFile::ReadOwner | QFile::WriteOwner);
}

QString SshTestServer::log() const
{
    return QString::fromLocal8Bit(readFile(directory() + QStringLiteral("/sshd.log")));
}

bool SshTestServer::isRunning() const
{
    return m_sshd && m_sshd->state() == QProcess::Running;
}

// Only processes whose parent is sshd are signalled, so the listening server itself keeps running.
bool SshTestServer::endLogins()
{
    if (!isRunning())
        return false;
    const qint64 server = m_sshd->processId();
    bool ended = false;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString &pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold anything, the fields after it do not.
        const QByteArray line = stat.readAll();
        // Splitting after the last ")" plus the space: field 0 is the state, field 1 the parent
        // pid.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == server && ::kill(pid.toInt(), SIGTERM) == 0)
            ended = true;
    }
    return ended;
}

// Standard input is the null device so a helper never waits on a prompt; output and errors are
// merged. On timeout the process is killed and the result is false; otherwise success means a
// normal exit with code 0.
bool SshTestServer::run(const QString &program, const QStringList &arguments, QString *output) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(SafetyNetMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool SshTestServer::prepareFiles()
{
    const QString dir = directory();
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    const QString ssh = QStandardPaths::findExecutable(QStringLiteral("ssh"));
    if (keygen.isEmpty() || ssh.isEmpty()) {
        m_error = QStringLiteral("ssh or ssh-keygen is not installed");
        return false;
    }

    // A fresh random passphrase per server: no fixed secret in the test suite.
    m_passphrase = QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 36)
                                       + QByteArray::number(QRandomGenerator::system()->generate64(), 36));

    // An empty passphrase after -N makes an unprotected key, as for the host key and the plain
    // client key.
    const auto keygenArgs = [&](const QString &file, const QString &passphrase) {
        return QStringList{QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                           QStringLiteral("-C"), QStringLiteral("tellmora-test"),
                           QStringLiteral("-N"), passphrase, QStringLiteral("-f"), file};
    };
    if (!run(keygen, keygenArgs(dir + QStringLiteral("/host_ed25519"), QString()))
        || !run(keygen, keygenArgs(keyFile(), m_passphrase))
        || !run(keygen, keygenArgs(plainKeyFile(), QString()))) {
        m_error = QStringLiteral("ssh-keygen failed");
        return false;
    }

    // With m_authorizeKeys off, authorized_keys is still written but empty, so key logins are
    // refused.
    QByteArray authorized;
    if (m_authorizeKeys)
        authorized = readFile(keyFile() + QStringLiteral(".pub")) + readFile(plainKeyFile() + QStringLiteral(".pub"));
    const QByteArray offer = m_offerPassword ? "yes" : "no";
    // %2 switches password and keyboard-interactive logins together; StrictModes no keeps sshd
    // from checking the folder's ownership and modes.
    const QString sshdConfig = QStringLiteral(
        "HostKey %1/host_ed25519\n"
        "PidFile %1/sshd.pid\n"
        "AuthorizedKeysFile %1/authorized_keys\n"
        "PermitRootLogin prohibit-password\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication %2\n"
        "KbdInteractiveAuthentication %2\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "AllowTcpForwarding local\n"
        "X11Forwarding no\n"
        "AllowAgentForwarding no\n"
        "PermitTTY no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "UseDNS no\n"
        "MaxStartups 100\n"
        "LogLevel VERBOSE\n").arg(dir, QString::fromLatin1(offer));
    const QString sshConfig = baseClientConfig();
    // The wrapper passes -F, so the real ssh reads clientConfigFile() and no other configuration.
    const QString wrapper = QStringLiteral("#!/bin/sh\nexec '%1' -F '%2' \"$@\"\n").arg(ssh, clientConfigFile());

    const auto ownerRW = QFile::ReadOwner | QFile::WriteOwner;
    if (!writeFile(dir + QStringLiteral("/authorized_keys"), authorized, ownerRW)
        || !writeFile(dir + QStringLiteral("/sshd_config"), sshdConfig.toLocal8Bit(), ownerRW)
        || !writeFile(clientConfigFile(), sshConfig.toLocal8Bit(), ownerRW)
        || !writeFile(knownHostsFile(), QByteArray(), ownerRW)
        || !writeFile(sshProgram(), wrapper.toLocal8Bit(), ownerRW | QFile::ExeOwner)) {
        m_error = QStringLiteral("could not write the server's files");
        return false;
    }
    return true;
}

bool SshTestServer::start()
{
    // Replacing m_dir below deletes the previous folder with its keys and log.
    stop();
    m_error.clear();
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tellmora-sshd-XXXXXX"));
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (m_user.isEmpty()) {
        m_error = QStringLiteral("the current user has no account entry");
        return false;
    }
    if (!prepareFiles())
        return false;

    QString sshd = QStandardPaths::findExecutable(QStringLiteral("sshd"),
                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                                   QStringLiteral("/sbin")});
    if (sshd.isEmpty()) {
        m_error = QStringLiteral("sshd is not installed");
        return false;
    }
    // Run as root, sshd needs its privilege separation folder.
    if (::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd")))
        ::mkdir("/run/sshd", 0755);

    // Up to five tries. Only a port lost between freePort() and sshd's bind ("Address already in
    // use" in the log) leads to another try; a zero port also uses up a try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        if (m_port == 0)
            continue;
        m_sshd = std::make_unique<QProcess>();
        m_sshd->setProcessChannelMode(QProcess::MergedChannels);
        m_sshd->setStandardInputFile(QProcess::nullDevice());
        // Appending keeps the lines of earlier tries in the same log.
        m_sshd->setStandardOutputFile(directory() + QStringLiteral("/sshd.log"), QIODevice::Append);
        // A test that crashes or is killed by its timeout takes its server with it.
        m_sshd->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_sshd->start(sshd, {QStringLiteral("-D"), QStringLiteral("-e"),
                             QStringLiteral("-f"), directory() + QStringLiteral("/sshd_config"),
                             QStringLiteral("-p"), QString::number(m_port),
                             QStringLiteral("-o"), QStringLiteral("ListenAddress=127.0.0.1")});
        // A server that cannot even be launched is not retried.
        if (!m_sshd->waitForStarted(SafetyNetMs)) {
            m_error = QStringLiteral("sshd did not start: %1").arg(m_sshd->errorString());
            m_sshd.reset();
            return false;
        }
        if (waitUntilListening())
            return true;
        // stop() drops the process; the log file stays for the check below and the message.
        stop();
        if (!log().contains(QLatin1String("Address already in use")))
            break;
    }
    // Also reached after five tries, with the whole log attached.
    m_error = QStringLiteral("sshd did not come up:\n%1").arg(log());
    return false;
}

bool SshTestServer::waitUntilListening()
{
    // Nothing tells this process when sshd starts listening: try again now and then,
    // each try waiting on its own socket's answer.
    bool listening = false;
    // A server that has exited ends the wait at once, with listening left false.
    const bool settled = waitForExternal([&] {
        if (m_sshd->state() != QProcess::Running)
            return true;
        // Each look opens a new connection and waits until at least four bytes arrive or the
        // connection drops; sshd's greeting begins with "SSH-", so a port that accepts without
        // that greeting does not count.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(m_port));
        (void)waitUntil([&] {
            return socket.state() == QAbstractSocket::UnconnectedState || socket.bytesAvailable() >= 4;
        });
        listening = socket.bytesAvailable() >= 4 && socket.peek(4) == "SSH-";
        socket.abort();
        return listening;
    });
    return settled && listening;
}

// Asks politely first, then kills after 5 s.
void SshTestServer::stop()
{
    if (!m_sshd)
        return;
    m_sshd->terminate();
    if (!m_sshd->waitForFinished(5000)) {
        m_sshd->kill();
        m_sshd->waitForFinished(2000);
    }
    m_sshd.reset();
}

QString SshTestServer::foreignHostKeyLine() const
{
    // A fresh random name each call, so ssh-keygen never finds an existing file, and with input on
    // the null device it cannot be asked to overwrite.
    const QString file = directory() + QStringLiteral("/foreign_%1").arg(QRandomGenerator::global()->generate());
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (!run(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                      QString(), QStringLiteral("-f"), file}))
        return QString();
    // A .pub line is "type key comment"; only the first two parts are kept.
    const QStringList parts = QString::fromLatin1(readFile(file + QStringLiteral(".pub"))).split(QLatin1Char(' '));
    if (parts.size() < 2)
        return QString();
    return QStringLiteral("[127.0.0.1]:%1 %2 %3\n").arg(m_port).arg(parts[0], parts[1].trimmed());
}

} // namespace tellmora::test
