#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;
class QTemporaryDir;

namespace tellmora::pg {

// Hands one SSH tunnel's secret to the askpass process of its own ssh, and to
// nothing else. ssh passes its environment to everything it starts (a jump
// host's ssh, a ProxyCommand, the shell of its LocalCommand), so the secret is
// never put there: the environment holds only the path of a socket in a private
// folder and a random token. The askpass process sends the token and ssh's
// prompt over that socket. It gets the secret only when the token is right, it
// runs the askpass program as a direct child of the tunnel's ssh (a jump host's
// ssh asks through its own askpass child; a ProxyCommand or the local command's
// shell runs another program), the prompt is the configured login's own, and
// nothing was answered before; everything else gets no answer. Where the system
// cannot tell which process asks, a password prompt must also name the
// profile's host.
class AskpassServer : public QObject
{
    Q_OBJECT

public:
    // What the secret is, which decides the one prompt it may answer.
    enum class Secret { Password, Passphrase };

    explicit AskpassServer(QObject *parent = nullptr);
    ~AskpassServer() override;

    // Opens the socket in a new owner-only folder inside the user's runtime
    // folder (XDG_RUNTIME_DIR), or inside the temp folder when that one cannot
    // hold it; false with errorString(), naming each folder tried, on failure.
    bool listen();
    QString errorString() const { return m_error; }
    QString socketPath() const;
    QByteArray token() const { return m_token; }

    // The secret and the login it belongs to: the login user (empty: whatever ssh
    // chooses) for a password, the key file as given to ssh for a passphrase;
    // the host as the profile names it, for systems that cannot tell who asks.
    void setSecret(const QByteArray &secret, Secret kind, const QString &user, const QString &keyFile,
                   const QString &host);
    // The ssh process whose askpass children may ask, and the program they run;
    // 0 or a program that is not there answers nobody.
    void setSshProcessId(qint64 pid) { m_sshPid = pid; }
    void setAskpassProgram(const QString &program);
    // Whether the one answer has been given.
    bool answered() const { return m_answered; }

    // Whether the system tells which process asks, its parent and its program
    // (Linux, macOS); elsewhere a password prompt must also name the profile's host.
    static bool knowsAskingProcess();

    // Whether ssh's prompt text is the one the secret belongs to: for a password
    // "user@host's password: " (or keyboard-interactive's "(user@host) Password: "),
    // with the configured user when one is set. The host is the name ssh resolved
    // (a Hostname or HostKeyAlias of the user's configuration), which only the
    // tunnel's own ssh can show: any is taken from it where the asking process
    // is known (an empty host); elsewhere it must be the given host. For a
    // passphrase "Enter passphrase for key '<file>': " with the key file ssh was given,
    // a leading "~" taken as ssh takes it, cut where ssh cuts it.
    static bool promptMatches(const QByteArray &prompt, Secret kind, const QString &user, const QString &keyFile,
                              const QString &host = QString());

    // The askpass side, run before any application object exists: sends the token
    // and prompt to the socket and returns the answer, or nothing when refused or
    // when the program cannot be reached. Plain system calls only.
    static std::optional<std::string> ask(const char *socketPath, const char *token, const char *prompt);
    // Overwrites the bytes of a secret in a way the compiler keeps.
    static void wipe(char *bytes, std::size_t size);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    bool mayAnswer(QLocalSocket *socket, const QByteArray &token, const QByteArray &prompt) const;
    // Opens the socket in a new folder inside base; the reason when it cannot.
    std::optional<QString> listenIn(const QString &base);

    std::unique_ptr<QTemporaryDir> m_dir;
    QLocalServer *m_server = nullptr;
    QByteArray m_token;
    QByteArray m_secret;
    Secret m_kind = Secret::Password;
    QString m_user;
    QString m_keyFile;
    QString m_host;
    qint64 m_sshPid = 0;
    QString m_program;
    bool m_answered = false;
    QString m_error;
};

} // namespace tellmora::pg
