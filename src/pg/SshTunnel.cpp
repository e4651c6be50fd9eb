#include "pg/SshTunnel.h"
#include "pg/AskpassServer.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tellmora::pg {

namespace {

// Agent login hands ssh no secret, whatever the caller passed.
QString secretOf(const SshTunnel::Options &options)
{
    return options.auth == SshTunnel::Auth::Agent ? QString() : options.password;
}

// Whether a process has begun to end, from the kernel's own record: it closes its files (the
// forwarded connections among them) before it is seen to have ended.
bool exitBegun(qint64 pid)
{
#if defined(Q_OS_LINUX)
    // Unknown is not ending: the forward itself tells then.
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.read(4096);
    // "pid (name) state ppid pgrp session tty tpgid flags ...": the name may hold anything.
    const qsizetype end = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(end + 1).simplified().split(' ');
    if (end < 0 || fields.size() < 7)
        return false;
    constexpr qulonglong exiting = 0x4; // PF_EXITING
    return fields.at(0) == "Z" || fields.at(0) == "X" || (fields.at(6).toULongLong() & exiting) != 0;
#else
    Q_UNUSED(pid);
    return false;
#endif
}

// ssh writes nothing else to its standard output with -N; bound it all the same.
constexpr qsizetype maxStdout = 4096;

} // namespace

SshTunnel::SshTunnel(QObject *parent)
    : QObject(parent)
{
    m_startTimer.setSingleShot(true);
    connect(&m_startTimer, &QTimer::timeout, this, &SshTunnel::onStartTimeout);
}

SshTunnel::~SshTunnel()
{
    stop();
}

void SshTunnel::start(const Options &options)
{
    stop();
    m_lastError.clear();
    m_stdout.clear();
    m_stderr.clear();

    {
        QTcpServer server;
        m_localPort = server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
        server.close();
    }
    if (m_localPort == 0) {
        fail(tr("No free local port for the SSH tunnel"));
        return;
    }
    if (options.auth == Auth::Key && options.keyFile.isEmpty()) {
        fail(tr("Key authentication is chosen, but no key file is set"));
        return;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString secret = secretOf(options);
    if (!secret.isEmpty()) {
        // Everything ssh starts inherits its environment: it carries only where
        // and how to ask, which answers nobody but this ssh's askpass child.
        m_askpass = new AskpassServer(this);
        if (!m_askpass->listen()) {
            fail(tr("Could not prepare the answer to ssh's prompt: %1").arg(m_askpass->errorString()));
            return;
        }
        m_askpass->setSecret(secret.toLocal8Bit(),
                             options.auth == Auth::Key ? AskpassServer::Secret::Passphrase
                                                       : AskpassServer::Secret::Password,
                             options.user, options.keyFile, options.host);
        m_askpass->setAskpassProgram(options.askpassProgram);
        environment.insert(QStringLiteral("SSH_ASKPASS"), options.askpassProgram);
        environment.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        environment.insert(QStringLiteral("TELLMORA_ASKPASS"), m_askpass->socketPath());
        environment.insert(QStringLiteral("TELLMORA_ASKPASS_TOKEN"), QString::fromLatin1(m_askpass->token()));
    }

    m_process = new QProcess(this);
    m_process->setProcessEnvironment(environment);
    m_process->setStandardInputFile(QProcess::nullDevice());

    connect(m_process, &QProcess::readyReadStandardOutput, this, &SshTunnel::onStandardOutput);
    connect(m_process, &QProcess::readyReadStandardError, this, &SshTunnel::onStandardError);
    connect(m_process, &QProcess::finished, this, &SshTunnel::onProcessFinished);
    connect(m_process, &QProcess::errorOccurred, this, &SshTunnel::onProcessError);

    const QPointer<SshTunnel> self(this);
    setState(State::Starting);
    // A listener may have stopped, restarted or deleted the tunnel meanwhile.
    if (!self || m_state != State::Starting || !m_process)
        return;
    m_startTimer.start(options.timeoutMs);
    m_process->start(options.program, arguments(options, m_localPort), QIODevice::ReadWrite);
    if (m_askpass && m_process)
        m_askpass->setSshProcessId(m_process->processId());
}

void SshTunnel::stop()
{
    m_startTimer.stop();
    delete std::exchange(m_askpass, nullptr);
    if (m_process) {
        QProcess *process = std::exchange(m_process, nullptr);
        process->disconnect(this);
        process->kill();
        process->waitForFinished(1000);
        process->deleteLater();
    }
    if (m_state == State::Starting || m_state == State::Ready)
        setState(State::Stopped);
}

bool SshTunnel::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

void SshTunnel::checkListening(QObject *context, std::function<void(bool listening)> done)
{
    const QPointer<QObject> alive(context);
    if (!isRunning() || exitBegun(m_process->processId())) {
        QMetaObject::invokeMethod(
            this, [alive, done = std::move(done)] { if (alive) done(false); }, Qt::QueuedConnection);
        return;
    }
    // A connection to the forward that sends nothing: ssh opens a channel for it and closes it
    // again, and the server does not complain of a connection that never spoke.
    auto *socket = new QTcpSocket(this);
    connect(context, &QObject::destroyed, socket, &QObject::deleteLater);
    auto answer = [socket, alive, done = std::move(done)](bool listening) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        if (alive)
            done(listening);
    };
    connect(socket, &QTcpSocket::connected, context, [answer] { answer(true); });
    // Only a refusal says that nothing listens; another error (no descriptor left) says nothing
    // of ssh, and waiting for its end then could wait for ever.
    connect(socket, &QTcpSocket::errorOccurred, context, [answer](QAbstractSocket::SocketError error) {
        answer(error != QAbstractSocket::ConnectionRefusedError);
    });
    socket->connectToHost(QHostAddress::LocalHost, quint16(m_localPort));
}

QByteArray SshTunnel::readyMarker()
{
    return QByteArrayLiteral("tellmora-ssh-forward-ready");
}

QStringList SshTunnel::arguments(const Options &options, int localPort)
{
    const bool batch = secretOf(options).isEmpty();
    QStringList args{QStringLiteral("-N"), QStringLiteral("-T"),
                     QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
                     QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30"),
                     QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
                     QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                     QStringLiteral("-o"),
                     QStringLiteral("ConnectTimeout=") + QString::number(std::max(1, options.timeoutMs / 1000)),
                     QStringLiteral("-o"),
                     batch ? QStringLiteral("BatchMode=yes") : QStringLiteral("BatchMode=no"),
                     QStringLiteral("-o"), QStringLiteral("NumberOfPasswordPrompts=1")};
    // With an agent or a key the secret is a key passphrase at most: no server
    // password or keyboard-interactive prompt may ever receive it.
    if (options.auth != Auth::Password) {
        args << QStringLiteral("-o") << QStringLiteral("PasswordAuthentication=no")
             << QStringLiteral("-o") << QStringLiteral("KbdInteractiveAuthentication=no");
    }
    // ssh runs its local command only after every forward listens, and with
    // ExitOnForwardFailure it ends instead when one cannot: the marker on its
    // standard output is ssh's own word that the port is its listener. A shared
    // connection would leave the forward to another ssh process: none here.
    args << QStringLiteral("-o") << QStringLiteral("ControlPath=none")
         << QStringLiteral("-o") << QStringLiteral("PermitLocalCommand=yes")
         << QStringLiteral("-o")
         << QStringLiteral("LocalCommand=echo ") + QString::fromLatin1(readyMarker());
    const QString target = options.targetHost.contains(QLatin1Char(':'))
                               ? QLatin1Char('[') + options.targetHost + QLatin1Char(']')
                               : options.targetHost;
    // Built in one step: a host may hold '%' (an IPv6 zone), which arg() would read.
    args << QStringLiteral("-L")
         << QStringLiteral("127.0.0.1:") + QString::number(localPort) + QLatin1Char(':') + target
                + QLatin1Char(':') + QString::number(options.targetPort);
    args << QStringLiteral("-p") << QString::number(options.port);
    if (options.auth == Auth::Key && !options.keyFile.isEmpty()) {
        args << QStringLiteral("-i") << options.keyFile << QStringLiteral("-o")
             << QStringLiteral("IdentitiesOnly=yes");
    }
    if (!options.user.isEmpty())
        args << QStringLiteral("-l") << options.user;
    args << QStringLiteral("--") << options.host;
    return args;
}

QString SshTunnel::sshError() const
{
    QStringList lines;
    for (const QByteArray &piece : m_stderr.split('\n')) {
        const QString line = QString::fromLocal8Bit(piece).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("Warning: Permanently added")))
            continue;
        lines << line;
    }
    if (lines.isEmpty())
        return tr("ssh exited unexpectedly");
    return lines.join(QLatin1Char('\n'));
}

std::optional<int> SshTunnel::handleAskpass(int argc, char *argv[])
{
    // Runs before any application object exists: plain C library calls only.
    const char *socketPath = std::getenv("TELLMORA_ASKPASS");
    if (socketPath == nullptr)
        return std::nullopt;
    std::optional<std::string> answer
        = AskpassServer::ask(socketPath, std::getenv("TELLMORA_ASKPASS_TOKEN"), argc > 1 ? argv[1] : "");
    // Nothing written and a failure: ssh then gives up this prompt with its own message.
    if (!answer)
        return 1;
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    std::fputc('\n', stdout);
    const bool written = std::fflush(stdout) == 0;
    AskpassServer::wipe(answer->data(), answer->size());
    return written ? 0 : 1;
}

void SshTunnel::onStandardOutput()
{
    if (!m_process)
        return;
    const QByteArray chunk = m_process->readAllStandardOutput();
    if (m_state != State::Starting)
        return;
    m_stdout += chunk;
    const QList<QByteArray> lines = m_stdout.split('\n');
    // The last piece may be a line still being written.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines.at(i).trimmed() == readyMarker()) {
            m_stdout.clear();
            m_startTimer.stop();
            delete std::exchange(m_askpass, nullptr);
            setState(State::Ready);
            return;
        }
    }
    if (m_stdout.size() > maxStdout)
        m_stdout = m_stdout.right(readyMarker().size() + 2);
}

void SshTunnel::onStandardError()
{
    if (m_process)
        m_stderr += m_process->readAllStandardError();
}

void SshTunnel::onProcessError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart || !m_process)
        return;
    fail(tr("Could not run ssh: %1").arg(m_process->errorString()));
}

void SshTunnel::onProcessFinished()
{
    if (!m_process)
        return;
    m_stderr += m_process->readAllStandardError();
    if (m_state == State::Ready)
        fail(tr("The SSH tunnel closed: %1").arg(sshError()));
    else
        fail(sshError());
}

void SshTunnel::onStartTimeout()
{
    fail(tr("Timed out opening the SSH tunnel"));
}

void SshTunnel::fail(const QString &text)
{
    m_lastError = text;
    const State before = m_state;
    // Held at Failed while stopping, so stop() reports no Stopped in between.
    m_state = State::Failed;
    stop();
    if (before != State::Failed)
        emit stateChanged(m_state);
}

void SshTunnel::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

} // namespace tellmora::pg
