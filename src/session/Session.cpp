#include "session/Session.h"

#include "pg/QueryRunner.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace tellmora {

Session::Session(const config::ConnectionProfile &profile, const Credentials &credentials,
                 QObject *parent)
    : QObject(parent), m_profile(profile), m_credentials(credentials)
{
}

Session::~Session()
{
    closeConnections();
}

void Session::open()
{
    closeConnections();
    setState(Disconnected);
    start();
}

void Session::reconnect()
{
    setState(Connecting);
    closeConnections();
    start();
}

void Session::close()
{
    closeConnections();
    setState(Disconnected);
}

QString Session::resolve(const QString &database) const
{
    return database.isEmpty() ? m_profile.database : database;
}

pg::QueryRunner *Session::runner(const QString &database)
{
    if (m_state != Connected || m_closing)
        return nullptr;
    const QString name = resolve(database);
    auto found = m_connections.find(name);
    if (found != m_connections.end())
        return found->second.runner;
    addDatabase(name);
    found = m_connections.find(name);
    return found != m_connections.end() ? found->second.runner : nullptr;
}

std::shared_ptr<const catalog::Snapshot> Session::snapshot(const QString &database)
{
    const QString name = resolve(database);
    const auto found = m_snapshots.find(name);
    if (found != m_snapshots.end())
        return found->second;
    reloadSnapshot(name);
    return nullptr;
}

void Session::reloadSnapshot(const QString &database)
{
    const QString name = resolve(database);
    pg::QueryRunner *target = runner(name);
    if (!target)
        return;
    if (m_loading.count(name)) {
        m_reloadAgain.insert(name);
        return;
    }
    m_loading.insert(name);
    const int version = serverVersion();
    target->run(catalog::snapshotQuery(), this,
                [this, name, version](const pg::QueryOutcome &outcome) {
                    if (!outcome.error.isEmpty()) {
                        snapshotParsed(name, nullptr);
                        return;
                    }
                    // Parsing the catalog of a big database takes long enough to
                    // freeze the window: a worker parses, the outcome comes back
                    // here unless the connections were closed meanwhile.
                    using Watcher = QFutureWatcher<std::shared_ptr<const catalog::Snapshot>>;
                    auto *watcher = new Watcher(this);
                    const quint64 epoch = m_snapshotEpoch;
                    connect(watcher, &Watcher::finished, this, [this, watcher, name, epoch] {
                        watcher->deleteLater();
                        if (epoch == m_snapshotEpoch)
                            snapshotParsed(name, watcher->result());
                    });
                    watcher->setFuture(QtConcurrent::run([results = outcome.results, version] {
                        return catalog::parseSnapshot(results, version);
                    }));
                });
}

void Session::snapshotParsed(const QString &name, std::shared_ptr<const catalog::Snapshot> parsed)
{
    m_loading.erase(name);
    const bool again = m_reloadAgain.erase(name) > 0;
    QPointer<Session> self(this);
    if (parsed) {
        m_snapshots[name] = std::move(parsed);
        emit snapshotChanged(name);
    }
    if (self && again)
        reloadSnapshot(name);
}

void Session::attach(pg::Connection *connection, CloseHooks hooks)
{
    m_attached.removeIf([](const Attached &entry) { return entry.connection.isNull(); });
    if (!connection)
        return;
    for (Attached &entry : m_attached) {
        if (entry.connection.data() == connection) {
            entry.hooks = std::move(hooks);
            return;
        }
    }
    m_attached.append(Attached{connection, std::move(hooks)});
}

void Session::detach(pg::Connection *connection)
{
    m_attached.removeIf(
        [connection](const Attached &entry) { return entry.connection.isNull() || entry.connection == connection; });
}

int Session::busyConnections() const
{
    int busy = 0;
    for (const Attached &entry : m_attached) {
        const pg::Connection *connection = entry.connection.data();
        if (!connection)
            continue;
        const int status = connection->transactionStatus();
        if (status == 1 || status == 2 || status == 3
            || connection->state() == pg::Connection::State::Busy)
            ++busy;
    }
    return busy;
}

bool Session::mayClose(Closing closing, const std::function<bool()> &confirm)
{
    // A copy: a question runs an event loop, in which pages may come and go.
    const QList<Attached> asked = m_attached;
    QPointer<Session> self(this);
    const auto stillAttached = [this](const QPointer<pg::Connection> &connection) {
        return connection && std::any_of(m_attached.begin(), m_attached.end(), [&connection](const Attached &now) {
                   return now.connection == connection;
               });
    };
    for (const Attached &entry : asked) {
        if (!self)
            return true;
        if (stillAttached(entry.connection) && entry.hooks.mayClose && !entry.hooks.mayClose(closing))
            return false;
    }
    if (!self || !confirm)
        return true;
    // What each page runs as the question is asked; the answer is to that.
    std::vector<std::pair<QPointer<pg::Connection>, std::function<bool()>>> looks;
    for (const Attached &entry : m_attached) {
        if (entry.connection && entry.hooks.asking)
            looks.emplace_back(entry.connection, entry.hooks.asking(closing));
    }
    if (!confirm())
        return false;
    for (const auto &[connection, look] : looks) {
        if (!self)
            return true;
        if (stillAttached(connection) && look && !look())
            return false;
    }
    return true;
}

int Session::serverVersion() const
{
    const auto found = m_connections.find(m_profile.database);
    if (found == m_connections.end() || !found->second.connection)
        return 0;
    return found->second.connection->serverVersion();
}

void Session::start()
{
    m_lastError.clear();
    m_ended = false;
    setState(Connecting);
    // A listener of the change may already have closed the session again.
    if (m_state != Connecting)
        return;

    if (!m_profile.ssh.enabled) {
        openMainConnection();
        return;
    }

    const pg::SshTunnel::Options options = tunnelOptions(m_profile, m_credentials);
    m_tunnel = new pg::SshTunnel(this);
    connect(m_tunnel, &pg::SshTunnel::stateChanged, this, &Session::onTunnelStateChanged);
    // May fail (and release the tunnel) inside the call: nothing may use it afterwards.
    m_tunnel->start(options);
}

pg::SshTunnel::Options Session::tunnelOptions(const config::ConnectionProfile &profile,
                                              const Credentials &credentials)
{
    using Auth = config::SshTunnelSettings::Auth;
    const config::SshTunnelSettings &ssh = profile.ssh;
    pg::SshTunnel::Options options;
    options.host = ssh.host;
    options.port = ssh.port;
    options.user = ssh.user;
    // The kind goes to the tunnel as it is: it decides which prompts may see the secret,
    // and a Key profile without a key file is refused there rather than guessed at.
    switch (ssh.auth) {
    case Auth::Agent: options.auth = pg::SshTunnel::Auth::Agent; break;
    case Auth::Key: options.auth = pg::SshTunnel::Auth::Key; break;
    case Auth::Password: options.auth = pg::SshTunnel::Auth::Password; break;
    }
    if (ssh.auth == Auth::Key)
        options.keyFile = ssh.keyFile;
    if (ssh.auth != Auth::Agent)
        options.password = credentials.sshSecret;
    options.targetHost = profile.host;
    options.targetPort = profile.port;
    if (profile.connectTimeout >= 1)
        options.timeoutMs = int(std::min<qint64>(qint64(profile.connectTimeout) * 1000, INT_MAX));
    options.askpassProgram = QCoreApplication::applicationFilePath();
    return options;
}

void Session::onTunnelStateChanged(pg::SshTunnel::State state)
{
    if (!m_tunnel)
        return;
    if (state == pg::SshTunnel::State::Failed) {
        fail(tr("SSH tunnel: %1").arg(m_tunnel->lastError()));
    } else if (state == pg::SshTunnel::State::Ready && m_state == Connecting) {
        m_endpoint.host = QStringLiteral("127.0.0.1");
        m_endpoint.port = m_tunnel->localPort();
        openMainConnection();
    }
}

void Session::openMainConnection()
{
    addDatabase(m_profile.database);
    const auto found = m_connections.find(m_profile.database);
    if (found == m_connections.end())
        return;
    pg::Connection *connection = found->second.connection;
    connect(connection, &pg::Connection::stateChanged, this, &Session::onMainStateChanged);
    // A connection that failed inside open() has already signalled.
    onMainStateChanged(connection->state());
}

void Session::addDatabase(const QString &database)
{
    auto *connection = new pg::Connection(this);
    auto *queryRunner = new pg::QueryRunner(connection, this);
    m_connections[database] = Database{connection, queryRunner};
    connection->open(m_profile.conninfo(m_credentials.password, database, m_endpoint));
}

void Session::onMainStateChanged(pg::Connection::State state)
{
    const auto found = m_connections.find(m_profile.database);
    if (found == m_connections.end())
        return;
    if (state == pg::Connection::State::Failed) {
        pg::Connection *connection = found->second.connection;
        const QString text = connection->lastError();
        if (m_tunnel && m_tunnel->isRunning()) {
            // ssh ending closes the forwarded connection before it reports its own end, which
            // has the better text. A forward that no longer listens is ssh ending: the tunnel's
            // failure fails the session on its own. One that listens still carries the pages'
            // connections, and only this one ended.
            const QPointer<pg::Connection> failed(connection);
            m_tunnel->checkListening(this, [this, failed, text](bool listening) {
                const auto again = m_connections.find(m_profile.database);
                if (!listening || !failed || again == m_connections.end() || again->second.connection != failed)
                    return;
                fail(text, true);
            });
            return;
        }
        fail(text, true);
    } else if (state == pg::Connection::State::Ready && m_state == Connecting) {
        setState(Connected);
    }
}

void Session::fail(const QString &text, bool keepTunnel)
{
    // Only the main connection ending after it was made leaves the tunnel to
    // the pages' connections; a connect that failed lets it go, and the
    // tunnel's own end (also while Failed) fails the pages' connections too.
    m_ended = keepTunnel && m_state == Connected;
    m_lastError = text;
    closeConnections(m_ended);
    setState(Failed);
}

void Session::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void Session::closeConnections(bool keepTunnel)
{
    m_closing = true;

    std::map<QString, Database> connections;
    connections.swap(m_connections);
    for (auto &[name, database] : connections) {
        Q_UNUSED(name);
        disconnect(database.connection, nullptr, this, nullptr);
        // The runner answers its waiting and running jobs with "Disconnected" here.
        database.connection->close();
        database.runner->deleteLater();
        database.connection->deleteLater();
    }

    if (m_tunnel && !(keepTunnel && m_tunnel->isRunning())) {
        pg::SshTunnel *tunnel = m_tunnel;
        m_tunnel = nullptr;
        disconnect(tunnel, nullptr, this, nullptr);
        tunnel->stop();
        tunnel->deleteLater();
    }

    // The endpoint names the tunnel while it runs.
    if (!m_tunnel)
        m_endpoint = config::Endpoint();
    m_snapshots.clear();
    m_loading.clear();
    m_reloadAgain.clear();
    ++m_snapshotEpoch; // a snapshot still being parsed is dropped
    m_closing = false;
}

} // namespace tellmora
