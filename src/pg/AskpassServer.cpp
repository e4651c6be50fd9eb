#include "pg/AskpassServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(Q_OS_MACOS)
#include <libproc.h>
#endif

namespace tellmora::pg {

namespace {

// A token line and ssh's prompt: far below this.
constexpr qsizetype maxRequest = 16 * 1024;
// The askpass process waits this long for the program's answer at most.
constexpr int answerWaitMs = 120000;

// Where the system tells which process is at the other end of a local socket,
// its parent and its executable, the askpass process must be a child of the
// tunnel's ssh running the program. Elsewhere (the BSDs) only its user is
// known: the token, the prompt of the configured login, with its host as the
// profile names it, and the one answer remain.
#if defined(Q_OS_LINUX) || defined(Q_OS_MACOS)
constexpr bool peerProcessKnown = true;
#else
constexpr bool peerProcessKnown = false;
#endif

// The user and (where the system tells) the process at the other end of a
// local socket; pid 0 when unknown.
bool peerOf(int fd, uid_t *uid, pid_t *pid)
{
    *pid = 0;
#if defined(Q_OS_LINUX)
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    *uid = peer.uid;
    *pid = peer.pid;
    return true;
#else
    gid_t gid = 0;
    if (::getpeereid(fd, uid, &gid) != 0)
        return false;
#if defined(Q_OS_MACOS)
    pid_t peer = 0;
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &peer, &length) == 0)
        *pid = peer;
#endif
    return true;
#endif
}

// The parent of a process, from the kernel's own record; 0 when it cannot be read.
qint64 parentOf(qint64 pid)
{
#if defined(Q_OS_LINUX)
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
#elif defined(Q_OS_MACOS)
    proc_bsdinfo info{};
    if (::proc_pidinfo(int(pid), PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) != PROC_PIDTBSDINFO_SIZE)
        return 0;
    return qint64(info.pbi_ppid);
#else
    Q_UNUSED(pid);
    return 0;
#endif
}

// The executable a process runs, as the kernel names it; empty when unknown.
QString programOf(qint64 pid)
{
#if defined(Q_OS_LINUX)
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
#elif defined(Q_OS_MACOS)
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int length = ::proc_pidpath(int(pid), path, sizeof path);
    return length > 0 ? QString::fromLocal8Bit(path, length) : QString();
#else
    Q_UNUSED(pid);
    return QString();
#endif
}

// The key file as ssh names it in its prompt. ssh takes a leading "~" or
// "~user" for that account's home from the password database, not from HOME,
// and drops the slashes after it; a file of an unknown user it refuses.
QByteArray sshFileName(const QString &keyFile)
{
    const QByteArray file = QFile::encodeName(keyFile);
    if (!file.startsWith('~'))
        return file;
    qsizetype slash = file.indexOf('/');
    if (slash < 0)
        slash = file.size();
    const QByteArray user = file.mid(1, slash - 1);
    const passwd *entry = user.isEmpty() ? ::getpwuid(::getuid()) : ::getpwnam(user.constData());
    if (entry == nullptr || entry->pw_dir == nullptr)
        return QByteArray();
    QByteArray path = file.mid(slash);
    while (path.startsWith('/'))
        path.remove(0, 1);
    QByteArray name(entry->pw_dir);
    if (!name.endsWith('/'))
        name += '/';
    return name + path;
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
    // temp folder when it is missing, not this user's to write (as su leaves it),
    // or too long a path for a socket. The new folder is owner-only either way.
    QStringList bases;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        bases << runtime;
    // Empty when the temp folder is not there: its name then tells which.
    QString temp = QDir::tempPath();
    if (temp.isEmpty()) {
        temp = qEnvironmentVariable("TMPDIR");
        if (temp.isEmpty())
            temp = QStringLiteral("/tmp");
    }
    if (!bases.contains(temp))
        bases << temp;

    QStringList failures;
    for (const QString &base : bases) {
        const std::optional<QString> failure = listenIn(base);
        if (!failure) {
            m_error.clear();
            connect(m_server, &QLocalServer::newConnection, this, &AskpassServer::onNewConnection);
            m_token = QByteArray(32, Qt::Uninitialized);
            QRandomGenerator::system()->generate(m_token.begin(), m_token.end());
            m_token = m_token.toHex();
            return true;
        }
        failures << tr("in %1: %2").arg(base, *failure);
    }
    m_error = failures.join(QLatin1String("; "));
    return false;
}

std::optional<QString> AskpassServer::listenIn(const QString &base)
{
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tellmora-askpass-XXXXXX"));
    if (!m_dir->isValid()) {
        const QString reason = m_dir->errorString();
        m_dir.reset();
        return reason;
    }
    // The askpass process connects by this path, which must end inside sun_path.
    if (QFile::encodeName(socketPath()).size() >= qsizetype(sizeof(sockaddr_un::sun_path))) {
        m_dir.reset();
        return tr("the path is too long for a socket");
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        const QString reason = m_server->errorString();
        // The socket closes before its folder goes.
        delete std::exchange(m_server, nullptr);
        m_dir.reset();
        return reason;
    }
    return std::nullopt;
}

void AskpassServer::setSecret(const QByteArray &secret, Secret kind, const QString &user, const QString &keyFile,
                              const QString &host)
{
    m_secret = secret;
    m_kind = kind;
    m_user = user;
    m_keyFile = keyFile;
    m_host = host;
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
        // Written as it is: no copy of the secret is left behind.
        socket->write("+", 1);
        socket->write(m_secret);
    }
    // No answer is an empty reply: the askpass process prints nothing and fails.
    socket->disconnectFromServer();
}

bool AskpassServer::mayAnswer(QLocalSocket *socket, const QByteArray &token, const QByteArray &prompt) const
{
    if (m_answered || m_secret.isEmpty() || m_sshPid <= 0 || !sameBytes(token, m_token))
        return false;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peerOf(int(socket->socketDescriptor()), &uid, &pid) || uid != ::geteuid())
        return false;
    if (!peerProcessKnown)
        return promptMatches(prompt, m_kind, m_user, m_keyFile, m_host);
    // ssh runs the askpass program as its own child. A jump host's ssh asks
    // through a child of its own; a ProxyCommand and the local command's shell
    // are children of ssh that run other programs.
    if (pid <= 0 || parentOf(pid) != m_sshPid || m_program.isEmpty() || programOf(pid) != m_program)
        return false;
    return promptMatches(prompt, m_kind, m_user, m_keyFile);
}

bool AskpassServer::knowsAskingProcess()
{
    return peerProcessKnown;
}

bool AskpassServer::promptMatches(const QByteArray &prompt, Secret kind, const QString &user, const QString &keyFile,
                                  const QString &host)
{
    switch (kind) {
    case Secret::Passphrase: {
        const QByteArray file = sshFileName(keyFile);
        if (file.isEmpty())
            return false;
        // ssh shows at most the first 100 bytes of the file name, even in the middle of a character.
        return prompt == "Enter passphrase for key '" + file.left(100) + "': ";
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
        // A host name holds no '@'; a user name may.
        const qsizetype at = login.lastIndexOf('@');
        if (at <= 0 || at + 1 >= login.size())
            return false;
        for (const char c : login) {
            if (static_cast<unsigned char>(c) <= ' ')
                return false;
        }
        if (!user.isEmpty() && login.left(at) != user.toLocal8Bit())
            return false;
        if (host.isEmpty())
            return true;
        // ssh shows the host in lower case, an IPv6 address without brackets.
        QString wanted = host;
        if (wanted.startsWith(QLatin1Char('[')) && wanted.endsWith(QLatin1Char(']')))
            wanted = wanted.mid(1, wanted.size() - 2);
        return QString::fromLocal8Bit(login.mid(at + 1)).compare(wanted, Qt::CaseInsensitive) == 0;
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return std::nullopt;
    // A program that hung up ends the request, not this process.
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
#if defined(MSG_NOSIGNAL)
    constexpr int sendFlags = MSG_NOSIGNAL;
#else
    constexpr int sendFlags = 0;
#endif
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    std::string request = token ? token : "";
    request += '\n';
    request += prompt ? prompt : "";
    request += '\0';
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, sendFlags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += std::size_t(n);
    }

    std::string reply;
    // Room for any secret at once: growing would leave copies behind.
    reply.reserve(4096);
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
    wipe(buffer, sizeof buffer);
    if (!whole || reply.empty() || reply.front() != '+') {
        wipe(reply.data(), reply.size());
        return std::nullopt;
    }
    reply.erase(0, 1);
    return reply;
}

void AskpassServer::wipe(char *bytes, std::size_t size)
{
    volatile char *target = bytes;
    for (std::size_t i = 0; i < size; ++i)
        target[i] = '\0';
}

} // namespace tellmora::pg
