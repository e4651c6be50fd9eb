#include "config/ConnectionProfile.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

namespace tellmora::config {

namespace {

// One field of a password file line against a value, as libpq matches it:
// "*" matches anything, a backslash escapes the next character. Returns the
// rest of the line after the field's colon, or null.
const char* matchPasswordField(const char* field, const char* value)
{
    if (field[0] == '*' && field[1] == ':')
        return field + 2;
    bool escaped = false;
    while (*field) {
        if (*field == '\\' && !escaped) {
            ++field;
            escaped = true;
        }
        if (*field == ':' && !*value && !escaped)
            return field + 1;
        escaped = false;
        if (!*value || *field != *value)
            return nullptr;
        ++field;
        ++value;
    }
    return nullptr;
}

// The password libpq's password file rules give for a server, or nothing: the
// file must be a plain file that only its owner may read or write; the first
// line whose host, port, database and user fields match counts.
QByteArray passwordFromFile(const QString& path, const QByteArray& host, const QByteArray& port,
                            const QByteArray& database, const QByteArray& user)
{
    if (database.isEmpty() || user.isEmpty())
        return {};
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    if (::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode)
        || (status.st_mode & (S_IRWXG | S_IRWXO)))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray fileHost = host.isEmpty() ? QByteArray("localhost") : host;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const char* rest = matchPasswordField(line.constData(), fileHost.constData());
        if (rest)
            rest = matchPasswordField(rest, port.constData());
        if (rest)
            rest = matchPasswordField(rest, database.constData());
        if (rest)
            rest = matchPasswordField(rest, user.constData());
        if (!rest)
            continue;
        QByteArray password;
        for (const char* c = rest; *c && *c != ':'; ++c) {
            if (*c == '\\' && c[1])
                ++c;
            password += *c;
        }
        return password;
    }
    return {};
}

// The operating system's name for the user this program runs as.
QByteArray systemUserName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size_t(size > 0 ? size : 16384), '\0');
    struct passwd entry = {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QByteArray(found->pw_name);
}

// Names that mean the machine itself: a password file line for one of them is
// a line for a server of the user's own machine.
bool isLoopbackHost(const QString& host)
{
    const QString name = host.trimmed().toLower();
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('@'))
        || name == QLatin1String("localhost") || name == QLatin1String("localhost.")
        || name.endsWith(QLatin1String(".localhost")) || name.endsWith(QLatin1String(".localhost.")))
        return true;
    const QByteArray text = name.toLatin1();
    unsigned char v4[4] = {};
    if (::inet_pton(AF_INET, text.constData(), v4) == 1)
        return v4[0] == 127;
    unsigned char v6[16] = {};
    if (::inet_pton(AF_INET6, text.constData(), v6) != 1)
        return false;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(v6, v6 + 16, one) || (std::equal(v6, v6 + 12, mapped) && v6[12] == 127);
}

// Empty values are left out so that libpq's own default applies.
void appendConninfoParam(QByteArray& conninfo, const char* keyword, const QString& value)
{
    if (value.isEmpty())
        return;
    if (!conninfo.isEmpty())
        conninfo += ' ';
    conninfo += keyword;
    conninfo += '=';
    conninfo += quoteConninfoValue(value);
}

} // namespace

QByteArray quoteConninfoValue(const QString& value)
{
    return quoteConninfoBytes(value.toUtf8());
}

QByteArray quoteConninfoBytes(const QByteArray& utf8)
{
    QByteArray quoted;
    quoted.reserve(utf8.size() + 2);
    quoted += '\'';
    for (const char c : utf8) {
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

QString ConnectionProfile::displayName() const
{
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    QString text;
    if (!user.isEmpty())
        text += user + QLatin1Char('@');
    text += host;
    if (port != 5432)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + database;
    return text;
}

QByteArray ConnectionProfile::conninfo(const QString& password, const QString& database,
                                       const Endpoint& endpoint) const
{
    QByteArray info = buildConninfo(password.toUtf8(), database, endpoint);
    if (!password.isEmpty() || endpoint.host.isEmpty())
        return info;

    // Through a tunnel libpq would look the password file up for the profile's
    // host name and the tunnel's local port: a line for the user's own machine
    // ("localhost:*:...") would then send a local password to the server behind
    // the tunnel. libpq is kept from using such a line, and the lookup made
    // here applies only while the connection really goes through the tunnel,
    // to the server the line names. The extra parameters may name the file, the user or the
    // database, carry a password of their own, or move the connection elsewhere.
    PQconninfoOption* options = PQconninfoParse(info.constData(), nullptr);
    if (!options)
        return info;  // libpq reports why when it is given the string
    std::map<std::string, QByteArray> values;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val)
            values[option->keyword] = QByteArray(option->val);
    }
    PQconninfoFree(options);
    // libpq's order: a password given in the string, then PGPASSWORD, then the file.
    if (!values["password"].isEmpty() || !qgetenv("PGPASSWORD").isEmpty())
        return info;

    QByteArray file = values["passfile"];
    if (file.isEmpty())
        file = qgetenv("PGPASSFILE");
    const QString path = file.isEmpty() ? QDir::homePath() + QStringLiteral("/.pgpass") : QFile::decodeName(file);
    QByteArray user = values["user"];
    if (user.isEmpty())
        user = qgetenv("PGUSER");
    if (user.isEmpty())
        user = systemUserName();
    QByteArray dbname = values["dbname"];
    if (dbname.isEmpty())
        dbname = qgetenv("PGDATABASE");
    if (dbname.isEmpty())
        dbname = user;

    const bool throughTunnel = values["hostaddr"] == endpoint.host.toUtf8()
        && values["port"] == QByteArray::number(endpoint.port) && values["host"] == host.toUtf8();
    if (throughTunnel) {
        // A server on the SSH host's own loopback is named by the SSH host.
        const QString server = isLoopbackHost(host) ? ssh.host : host;
        const QByteArray found = passwordFromFile(path, server.toUtf8(), QByteArray::number(port), dbname, user);
        if (!found.isEmpty())
            return buildConninfo(found, database, endpoint);
    }
    // libpq's own lookup would be for the tunnel's local port, with a file, a
    // user or a database a service or the environment may have chosen in ways
    // not seen here: it is always off, by naming a file that cannot exist (one
    // under a device file).
    info += " passfile='/dev/null/none'";
    return info;
}

QByteArray ConnectionProfile::buildConninfo(const QByteArray& password, const QString& database,
                                            const Endpoint& endpoint) const
{
    QByteArray info;
    appendConninfoParam(info, "host", host);
    if (!endpoint.host.isEmpty()) {
        appendConninfoParam(info, "hostaddr", endpoint.host);
        appendConninfoParam(info, "port", QString::number(endpoint.port));
    } else {
        appendConninfoParam(info, "port", QString::number(port));
    }
    appendConninfoParam(info, "dbname", database.isEmpty() ? this->database : database);
    appendConninfoParam(info, "user", user);
    if (!password.isEmpty()) {
        // The password's bytes as they stand (a password file need not be UTF-8).
        info += " password=";
        info += quoteConninfoBytes(password);
    }
    appendConninfoParam(info, "sslmode", sslMode);
    appendConninfoParam(info, "sslrootcert", sslRootCert);
    appendConninfoParam(info, "sslcert", sslCert);
    appendConninfoParam(info, "sslkey", sslKey);
    appendConninfoParam(info, "application_name", applicationName);
    appendConninfoParam(info, "connect_timeout", QString::number(connectTimeout));
    // The user's own keyword=value pairs, as written; they come last so they win.
    const QString extra = extraParameters.trimmed();
    if (!extra.isEmpty()) {
        info += ' ';
        info += extra.toUtf8();
    }
    return info;
}

} // namespace tellmora::config
