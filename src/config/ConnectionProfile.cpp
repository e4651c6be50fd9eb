#include "config/ConnectionProfile.h"

namespace tellmora::config {

namespace {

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
