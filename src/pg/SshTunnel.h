#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

namespace tellmora::pg {

class AskpassServer;

// A local port forward through the system's ssh client. The tunnel picks a free
// port on 127.0.0.1 and runs ssh as a child process. It is Ready only once ssh
// itself says that it listens on that port: a connection that merely succeeds
// could reach another local process that took the port first, and the database
// login (password included) would go to it.
class SshTunnel : public QObject
{
    Q_OBJECT

public:
    enum class State { Stopped = 0, Starting = 1, Ready = 2, Failed = 3 };
    Q_ENUM(State)

    enum class Auth { Agent, Key, Password };

    struct Options
    {
        QString host;
        int port = 22;
        QString user;
        // How ssh logs in. Agent hands no secret to ssh; Agent and Key never let
        // a password or keyboard-interactive prompt have the secret.
        Auth auth = Auth::Agent;
        // Used only with Key, which needs one.
        QString keyFile;
        // The login password (Password) or the key's passphrase (Key). It is in no
        // process's environment or command line: the askpass child of this
        // tunnel's ssh gets it from the running program, once, and only for the
        // configured login's password prompt or the key file's passphrase prompt.
        // A jump host's ssh, a ProxyCommand and the local command's shell get none.
        QString password;
        QString targetHost;
        int targetPort = 5432;
        int timeoutMs = 30000;
        // Must be ssh itself or exec it: only the askpass children of this very
        // process are answered.
        QString program = QStringLiteral("ssh");
        // The program's own executable; only a process running it is answered.
        QString askpassProgram;
    };

    explicit SshTunnel(QObject *parent = nullptr);
    ~SshTunnel() override;

    void start(const Options &options);
    void stop();

    State state() const { return m_state; }
    QString lastError() const { return m_lastError; }
    int localPort() const { return m_localPort; }

    // ssh is started and has not ended yet.
    bool isRunning() const;

    // Calls done(false) once ssh is seen to be ending or its forward refuses a connection (the
    // connections it forwards close before its end is reported), else done(true). Not called
    // after the tunnel has gone, nor after context.
    void checkListening(QObject *context, std::function<void(bool listening)> done);

    static QStringList arguments(const Options &options, int localPort);
    // What ssh prints (through its local command) once every forward listens.
    static QByteArray readyMarker();
    QString sshError() const;

    // When this process was started by a tunnel's ssh as its askpass program:
    // asks the running program about ssh's prompt (argv[1]), writes the answer
    // and returns the exit status (0 answered, 1 not); otherwise nothing, and
    // nothing is written.
    static std::optional<int> handleAskpass(int argc, char *argv[]);

signals:
    void stateChanged(tellmora::pg::SshTunnel::State state);

private:
    void onStandardOutput();
    void onStandardError();
    void onProcessError(QProcess::ProcessError error);
    void onProcessFinished();
    void onStartTimeout();
    void fail(const QString &text);
    void setState(State state);

    State m_state = State::Stopped;
    QString m_lastError;
    int m_localPort = 0;
    QProcess *m_process = nullptr;
    // Lives from start() until Ready or the end: no prompt comes after the login.
    AskpassServer *m_askpass = nullptr;
    QByteArray m_stdout;
    QByteArray m_stderr;
    QTimer m_startTimer;
};

} // namespace tellmora::pg
