#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUuid>

namespace tellmora::config {

// How a secret is obtained. The order is shared with the connection dialog's choices.
enum class PasswordMode {
    Save = 0,
    Ask = 1,
    None = 2,
};

struct SshTunnelSettings {
    // The order is shared with the connection dialog's choices.
    enum class Auth {
        Agent = 0,
        Key = 1,
        Password = 2,
    };

    bool enabled = false;
    QString host;
    int port = 22;
    QString user;
    Auth auth = Auth::Agent;
    QString keyFile;
    PasswordMode passwordMode = PasswordMode::Save;

    bool operator==(const SshTunnelSettings&) const = default;
};

// Where the connection really goes while a tunnel is in use; an empty host means no override.
struct Endpoint {
    QString host;
    int port = 0;

    bool operator==(const Endpoint&) const = default;
};

struct ConnectionProfile {
    QUuid id;
    QString name;
    QString color;
    QString host = QStringLiteral("localhost");
    int port = 5432;
    QString database = QStringLiteral("postgres");
    QString user;
    PasswordMode passwordMode = PasswordMode::Save;
    bool showAllDatabases = false;
    QString sslMode = QStringLiteral("prefer");
    QString sslRootCert;
    QString sslCert;
    QString sslKey;
    QString applicationName = QStringLiteral("Tellmora");
    int connectTimeout = 10;
    QString extraParameters;
    SshTunnelSettings ssh;

    QString displayName() const;
    // With an endpoint (a tunnel) and no password, the password file's line for
    // the server behind the tunnel supplies one: the profile's host and port,
    // or the SSH host's name and the profile's port when the host is a name of
    // the machine itself (localhost). Lines are used only while the connection
    // really goes through the tunnel, never for an endpoint the extra
    // parameters chose, and libpq's own lookup for the local port is off.
    QByteArray conninfo(const QString& password, const QString& database,
                        const Endpoint& endpoint) const;

    bool operator==(const ConnectionProfile&) const = default;

private:
    QByteArray buildConninfo(const QByteArray& password, const QString& database,
                             const Endpoint& endpoint) const;
};

// One value in libpq's quoted keyword/value form: 'text' with \ and ' escaped.
QByteArray quoteConninfoValue(const QString& value);
// The same for bytes that are not necessarily UTF-8.
QByteArray quoteConninfoBytes(const QByteArray& bytes);

} // namespace tellmora::config

Q_DECLARE_METATYPE(tellmora::config::ConnectionProfile)
Q_DECLARE_METATYPE(tellmora::config::Endpoint)
Q_DECLARE_METATYPE(tellmora::config::PasswordMode)
Q_DECLARE_METATYPE(tellmora::config::SshTunnelSettings::Auth)
