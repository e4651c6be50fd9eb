#pragma once

#include "catalog/Snapshot.h"
#include "config/ConnectionProfile.h"
#include "pg/Connection.h"
#include "pg/SshTunnel.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace tellmora {

namespace pg {
class QueryRunner;
}

// One connected profile: the connection to its database, one more connection
// per other database asked for, a query runner on each, the optional SSH
// tunnel in front of them and the latest catalog snapshot of each database.
//
// The main connection ending after it was Connected (a server's
// idle_session_timeout, pg_terminate_backend) fails the session and releases
// its own connections and snapshots, but a running tunnel stays: the editor
// pages' own connections go through it and live on. Nothing reconnects by
// itself; reconnect(), open(), close() and the destructor stop the tunnel,
// and the tunnel's own failure fails the session as always.
class Session : public QObject
{
    Q_OBJECT

public:
    enum State { Disconnected = 0, Connecting = 1, Connected = 2, Failed = 3 };
    Q_ENUM(State)

    struct Credentials
    {
        QString password;   // database password
        QString sshSecret;  // SSH password or key passphrase
    };

    struct Database
    {
        pg::Connection *connection = nullptr;
        pg::QueryRunner *runner = nullptr;
    };

    Session(const config::ConnectionProfile &profile, const Credentials &credentials,
            QObject *parent = nullptr);
    ~Session() override;

    void open();
    void reconnect();
    void close();

    // The runner of that database's connection (empty name: the profile's
    // database), opened on first use; null unless Connected and not closing.
    pg::QueryRunner *runner(const QString &database);

    std::shared_ptr<const catalog::Snapshot> snapshot(const QString &database);
    void reloadSnapshot(const QString &database);

    // What closes the session's connections, for the questions its pages ask
    // first: what ends differs, and the words. Connect: a failed session is
    // replaced by a new one.
    enum class Closing { Disconnect, Delete, Reconnect, Connect };

    // What an editor page does before the session closes under it: mayClose
    // asks its own questions (true: go on); asking is called as the busy
    // editors' question is asked, and returns the look the page takes again
    // after its Yes, since the page runs on while it is open (true: go on).
    struct CloseHooks
    {
        std::function<bool(Closing)> mayClose;
        std::function<std::function<bool()>(Closing)> asking;
    };

    // Remembers an editor page's own connection, to count it as busy, and
    // its hooks.
    void attach(pg::Connection *connection, CloseHooks hooks = {});
    void detach(pg::Connection *connection);
    int busyConnections() const;
    // Asks the pages of the attached connections in turn, then confirm (the
    // busy editors' question) when given, after whose Yes each page looks
    // again: false at the first that would keep the session.
    bool mayClose(Closing closing, const std::function<bool()> &confirm = {});
    int serverVersion() const;

    // What the tunnel of a profile is started with.
    static pg::SshTunnel::Options tunnelOptions(const config::ConnectionProfile &profile,
                                                const Credentials &credentials);

    const config::ConnectionProfile &profile() const { return m_profile; }
    const Credentials &credentials() const { return m_credentials; }
    State state() const { return m_state; }
    QString lastError() const { return m_lastError; }
    // Failed after having been Connected: the profile's connection ended,
    // rather than could not be made.
    bool connectionEnded() const { return m_state == Failed && m_ended; }
    const config::Endpoint &endpoint() const { return m_endpoint; }

signals:
    void stateChanged(tellmora::Session::State state);
    void snapshotChanged(const QString &database);

private:
    void start();
    void openMainConnection();
    void addDatabase(const QString &database);
    void onMainStateChanged(tellmora::pg::Connection::State state);
    void onTunnelStateChanged(tellmora::pg::SshTunnel::State state);
    void fail(const QString &text, bool keepTunnel = false);
    void setState(State state);
    void closeConnections(bool keepTunnel = false);
    QString resolve(const QString &database) const;
    void snapshotParsed(const QString &name, std::shared_ptr<const catalog::Snapshot> parsed);

    const config::ConnectionProfile m_profile;
    const Credentials m_credentials;
    State m_state = Disconnected;
    bool m_closing = false;
    bool m_ended = false;
    QString m_lastError;
    pg::SshTunnel *m_tunnel = nullptr;
    config::Endpoint m_endpoint;
    std::map<QString, Database> m_connections;
    std::map<QString, std::shared_ptr<const catalog::Snapshot>> m_snapshots;
    std::set<QString> m_loading;
    std::set<QString> m_reloadAgain;
    quint64 m_snapshotEpoch = 0; // raised whenever the connections close
    struct Attached
    {
        QPointer<pg::Connection> connection;
        CloseHooks hooks;
    };
    QList<Attached> m_attached;
};

} // namespace tellmora
