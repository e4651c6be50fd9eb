#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

class QTcpSocket;

namespace tellmora::pg {

// A local port forward through the system's ssh client. The tunnel picks a free
// port on 127.0.0.1, runs ssh as a child process and probes the port until the
// forward accepts connections.
class SshTunnel : public QObject
{
    Q_OBJECT

public:
    enum class State { Stopped = 0, Starting = 1, Ready = 2, Failed = 3 };
    Q_ENUM(State)

    struct Options
    {
        QString host;
        int port = 22;
        QString user;
        QString keyFile;
        QString password;
        QString targetHost;
        int targetPort = 5432;
        int timeoutMs = 30000;
        QString program = QStringLiteral("ssh");
        QString askpassProgram;
    };

    explicit SshTunnel(QObject *parent = nullptr);
    ~SshTunnel() override;

    void start(const Options &options);
    void stop();

    State state() const { return m_state; }
    QString lastError() const { return m_lastError; }
    int localPort() const { return m_localPort; }

    static QStringList arguments(const Options &options, int localPort);
    QString sshError() const;

    // True when this process was started by ssh as its askpass program and has
    // already written its answer; the caller then exits with status 0.
    static bool handleAskpass();

signals:
    void stateChanged(tellmora::pg::SshTunnel::State state);

private:
    void probe();
    void onProbeConnected();
    void onProbeError(QAbstractSocket::SocketError error);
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
    QTcpSocket *m_probeSocket = nullptr;
    QByteArray m_stderr;
    QTimer m_probeTimer;
    QTimer m_startTimer;
};

} // namespace tellmora::pg
