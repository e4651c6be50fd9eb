#include "config/ConnectionProfile.h"

#include <QDir>
#include <QFile>

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const QByteArray utf8 = value.toUtf8();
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
    QByteArray info = buildConninfo(password, database, endpoint);
    if (!password.isEmpty() || endpoint.host.isEmpty())
        return info;

    // Through a tunnel libpq would look the password file up for the tunnel's
    // local port, where no line of the user's matches: the lookup is made here
    // for the server's own host and port, by libpq's rules, and the password
    // found is passed on. The extra parameters may name the file, the user or
    // the database, or carry a password of their own.
    PQconninfoOption* options = PQconninfoParse(info.constData(), nullptr);
    if (!options)
        return info;
    std::map<std::string, QByteArray> values;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (option->val)
            values[option->keyword] = QByteArray(option->val);
    }
    PQconninfoFree(options);
    if (!values["password"].isEmpty())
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
    const QByteArray found = passwordFromFile(path, values["host"], QByteArray::number(port), dbname, user);
    if (found.isEmpty())
        return info;
    return buildConninfo(QString::fromUtf8(found), database, endpoint);
}

QByteArray ConnectionProfile::buildConninfo(const QString& password, const QString& database,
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
    appendConninfoParam(info, "password", password);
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
