#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tellmora::test {

// A private OpenSSH server on 127.0.0.1 at a free port, for tests that open SSH
// tunnels. Everything it uses lives in its own temporary folder: host key,
// authorized keys, two client keys (one protected by a random passphrase, one
// without), and a known-hosts file. sshProgram() runs the real ssh client with a
// configuration of that folder only, so tests never read or write ~/.ssh.
// The server accepts logins of the user the tests run as.
class SshTestServer
{
public:
    SshTestServer();
    ~SshTestServer();
    SshTestServer(const SshTestServer &) = delete;
    SshTestServer &operator=(const SshTestServer &) = delete;

    // Set before start(). Password and keyboard-interactive logins are offered
    // (and always refused: the test account's password is unknown); off by default.
    void setOfferPasswordLogin(bool offer) { m_offerPassword = offer; }
    // Whether the client keys are in the server's authorized keys; on by default.
    void setAuthorizeClientKeys(bool authorize) { m_authorizeKeys = authorize; }

    // Creates the keys and starts sshd; false with errorString() on failure.
    bool start();
    void stop();
    bool isRunning() const;
    // Ends the server's side of every open login (TERM to its processes, as an administrator
    // or a dropped network would); false when there was none.
    bool endLogins();
    QString errorString() const { return m_error; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString directory() const;
    QString keyFile() const;
    QString passphrase() const { return m_passphrase; }
    QString plainKeyFile() const;
    QString knownHostsFile() const;
    QString sshProgram() const;
    // The configuration sshProgram() reads, which also reaches a jump host's ssh.
    QString clientConfigFile() const;
    // Puts host blocks (ProxyJump, ProxyCommand, Hostname ...) before the
    // configuration's own "Host *" part; after start().
    bool addClientConfig(const QString &hostBlocks);
    // The server's own log (sshd -e), for diagnosing a failed test.
    QString log() const;

    // A known-hosts line for this server with a freshly made key that is not
    // the server's: written to knownHostsFile(), it makes ssh see a changed key.
    QString foreignHostKeyLine() const;

private:
    bool prepareFiles();
    QString baseClientConfig() const;
    bool run(const QString &program, const QStringList &arguments, QString *output = nullptr) const;
    bool waitUntilListening();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_sshd;
    QString m_user;
    QString m_passphrase;
    QString m_error;
    int m_port = 0;
    bool m_offerPassword = false;
    bool m_authorizeKeys = true;
};

} // namespace tellmora::test
