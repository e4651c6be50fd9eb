#include "pg/AskpassServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tellmora::pg {

namespace {

// A token line and ssh's prompt: far below this.
constexpr qsizetype maxRequest = 16 * 1024;
// The askpass process waits this long for the program's answer at most.
constexpr int answerWaitMs = 120000;

// The parent of a process, from the kernel's own record; 0 when it cannot be read.
qint64 parentOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.read(4096);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(end + 1).simplified().split(' ');
    bool ok = false;
    const qint64 parent = fields.size() > 1 ? fields.at(1).toLongLong(&ok) : 0;
    return ok ? parent : 0;
}

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

} // namespace

AskpassServer::AskpassServer(QObject *parent)
    : QObject(parent)
{
}

AskpassServer::~AskpassServer()
{
    // The socket closes before its folder goes.
    delete m_server;
    m_secret.fill('\0');
}

QString AskpassServer::socketPath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("askpass")) : QString();
}

bool AskpassServer::listen()
{
    // The user's runtime folder when there is one (memory only, owner-only); the
    // new folder inside is owner-only either way.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QFileInfo(base).isDir())
        base = QDir::tempPath();
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tellmora-askpass-XXXXXX"));
    if (!m_dir->isValid()) {
        m_error = m_dir->errorString();
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        m_error = m_server->errorString();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &AskpassServer::onNewConnection);
    m_token = QByteArray(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(m_token.begin(), m_token.end());
    m_token = m_token.toHex();
    return true;
}

void AskpassServer::setSecret(const QByteArray &secret, Secret kind, const QString &user, const QString &keyFile)
{
    m_secret = secret;
    m_kind = kind;
    m_user = user;
    m_keyFile = keyFile;
}

void AskpassServer::setAskpassProgram(const QString &program)
{
    // As the kernel names a running program: symbolic links resolved.
    m_program = QFileInfo(program).canonicalFilePath();
}

void AskpassServer::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void AskpassServer::onReadyRead(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    // The request is "<token>\n<prompt>\0"; it is read whole before anything is decided.
    const QByteArray pending = socket->peek(maxRequest + 1);
    const qsizetype end = pending.indexOf('\0');
    if (end < 0) {
        if (pending.size() > maxRequest)
            socket->abort();
        return;
    }
    const QByteArray request = socket->read(end + 1).chopped(1);
    const qsizetype newline = request.indexOf('\n');
    const bool answer = newline >= 0 && mayAnswer(socket, request.left(newline), request.mid(newline + 1));
    if (answer) {
        m_answered = true;
        socket->write('+' + m_secret);
    }
    // No answer is an empty reply: the askpass process prints nothing and fails.
    socket->disconnectFromServer();
}

bool AskpassServer::mayAnswer(QLocalSocket *socket, const QByteArray &token, const QByteArray &prompt) const
{
    if (m_answered || m_secret.isEmpty() || m_sshPid <= 0 || !sameBytes(token, m_token))
        return false;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0
        || peer.uid != ::geteuid() || peer.pid <= 0)
        return false;
    // ssh runs the askpass program as its own child. A jump host's ssh asks
    // through a child of its own; a ProxyCommand and the local command's shell
    // are children of ssh that run other programs.
    if (parentOf(peer.pid) != m_sshPid || m_program.isEmpty()
        || QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(peer.pid)) != m_program)
        return false;
    return promptMatches(prompt, m_kind, m_user, m_keyFile);
}

bool AskpassServer::promptMatches(const QByteArray &prompt, Secret kind, const QString &user, const QString &keyFile)
{
    switch (kind) {
    case Secret::Passphrase: {
        if (keyFile.isEmpty())
            return false;
        QString file = keyFile;
        if (file.startsWith(QLatin1String("~/")))
            file = QDir::homePath() + file.mid(1);
        // ssh shows at most the first 100 bytes of the file name.
        return prompt == "Enter passphrase for key '" + file.toLocal8Bit().left(100) + "': ";
    }
    case Secret::Password: {
        static const QByteArray passwordEnd = "'s password: ";
        static const QByteArray interactiveEnd = ") Password: ";
        QByteArray login;
        if (prompt.endsWith(passwordEnd))
            login = prompt.chopped(passwordEnd.size());
        else if (prompt.startsWith('(') && prompt.endsWith(interactiveEnd))
            login = prompt.mid(1, prompt.size() - 1 - interactiveEnd.size());
        else
            return false;
        const qsizetype at = login.indexOf('@');
        if (at <= 0 || at + 1 >= login.size())
            return false;
        for (const char c : login) {
            if (static_cast<unsigned char>(c) <= ' ')
                return false;
        }
        return user.isEmpty() || login.left(at) == user.toLocal8Bit();
    }
    }
    return false;
}

std::optional<std::string> AskpassServer::ask(const char *socketPath, const char *token, const char *prompt)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof address.sun_path)
        return std::nullopt;
    std::strcpy(address.sun_path, socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    std::string request = token ? token : "";
    request += '\n';
    request += prompt ? prompt : "";
    request += '\0';
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += std::size_t(n);
    }

    std::string reply;
    char buffer[1024];
    // Only a reply the program ended itself counts: never half of one.
    bool whole = false;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, answerWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        reply.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (!whole || reply.empty() || reply.front() != '+')
        return std::nullopt;
    return reply.substr(1);
}

} // namespace tellmora::pg
