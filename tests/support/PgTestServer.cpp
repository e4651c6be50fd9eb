/*
 * Reads the test cluster's settings once from the KEY=VALUE file named by TELLMORA_PG_ENV, builds
 * libpq conninfo strings from them and runs blocking helpers. instance() fills a function-local
 * static on first use, and available() treats port 0 (no file, unreadable file, or missing or
 * non-numeric port) as no server. exec and column each open and finish their own connection, so
 * nothing is kept between calls. createDatabase and dropDatabase work through exec on the postgres
 * database.
 */
#include "PgTestServer.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QUuid>

#include <libpq-fe.h>

namespace tellmora::test {

namespace {

// Each trimmed line is split at its first '=', so "A=b=c" gives key A and value "b=c". Lines with
// no '=' or a leading '=' are skipped. A repeated key keeps its last value.
QHash<QString, QString> readEnvFile()
{
    QHash<QString, QString> values;
    const QByteArray path = qgetenv("TELLMORA_PG_ENV");
    if (path.isEmpty())
        return values;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

// Wraps the value in single quotes and puts a backslash before quotes and backslashes, as conninfo
// values require: O'Brien becomes 'O\'Brien'. Checking the UTF-8 bytes one by one works because
// multibyte sequences never contain these ASCII bytes.
QByteArray quoteValue(const QString &value)
{
    QByteArray out = "'";
    for (char c : value.toUtf8()) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

const PgTestServer &PgTestServer::instance()
{
    static const PgTestServer server = [] {
        PgTestServer s;
        const auto v = readEnvFile();
        s.host = v.value(QStringLiteral("TELLMORA_PG_HOST"));
        s.port = v.value(QStringLiteral("TELLMORA_PG_PORT")).toInt();
        s.superUser = v.value(QStringLiteral("TELLMORA_PG_SUPERUSER"));
        s.superPassword = v.value(QStringLiteral("TELLMORA_PG_SUPERPASSWORD"));
        s.user = v.value(QStringLiteral("TELLMORA_PG_USER"));
        s.password = v.value(QStringLiteral("TELLMORA_PG_PASSWORD"));
        s.binDir = v.value(QStringLiteral("TELLMORA_PG_BIN"));
        return s;
    }();
    return server;
}

bool PgTestServer::available()
{
    return instance().port != 0;
}

QByteArray PgTestServer::conninfo(const QString &database, bool superuser) const
{
    // connect_timeout=10 limits each connection attempt to ten seconds.
    return "host=" + quoteValue(host) + " port=" + QByteArray::number(port) + " dbname="
        + quoteValue(database) + " user=" + quoteValue(superuser ? superUser : user)
        + " password=" + quoteValue(superuser ? superPassword : password) + " connect_timeout=10";
}

bool PgTestServer::exec(const QString &database, const QByteArray &sql, QString *error,
                        bool superuser) const
{
    PGconn *conn = PQconnectdb(conninfo(database, superuser).constData());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        if (error)
            *error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    } else {
        PGresult *res = PQexec(conn, sql.constData());
        const auto status = PQresultStatus(res);
        // An empty SQL text counts as success, as do both commands and queries.
        ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
        if (!ok && error)
            *error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        PQclear(res);
    }
    PQfinish(conn);
    return ok;
}

QStringList PgTestServer::column(const QString &database, const QByteArray &sql, bool superuser) const
{
    QStringList out;
    PGconn *conn = PQconnectdb(conninfo(database, superuser).constData());
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult *res = PQexec(conn, sql.constData());
        // With several statements, PQexec returns only the last result, so only its rows are read.
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(res); ++r)
                out << QString::fromUtf8(PQgetvalue(res, r, 0));
        }
        PQclear(res);
    }
    PQfinish(conn);
    return out;
}

QString PgTestServer::createDatabase(const QString &prefix) const
{
    // Example: prefix "MyTest" gives "mytest_" followed by the first 12 hex digits of a fresh
    // UUID. Lowercasing keeps the quoted name equal to unquoted references, which PostgreSQL folds
    // to lowercase.
    const QString name = prefix.toLower() + QLatin1Char('_')
        + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QString error;
    if (!exec(QStringLiteral("postgres"), "CREATE DATABASE \"" + name.toUtf8() + "\"", &error))
        qFatal("could not create test database %s: %s", qPrintable(name), qPrintable(error));
    return name;
}

void PgTestServer::dropDatabase(const QString &name) const
{
    // FORCE ends sessions still connected. Failures are ignored.
    exec(QStringLiteral("postgres"), "DROP DATABASE IF EXISTS \"" + name.toUtf8() + "\" WITH (FORCE)");
}

} // namespace tellmora::test
