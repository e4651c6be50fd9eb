/*
 * Unit tests for ConnectionProfile: its default fields, the display name it builds, and the libpq
 * connection string that conninfo() writes. Each string is checked both as exact bytes and as what
 * PQconninfoParse reads back from it. Helpers parse strings through libpq, write temporary
 * password and service files with a chosen mode, and set environment variables only for the length
 * of a scope, so the password-file tests see just the PGPASSFILE, PGPASSWORD and related values
 * their rows choose. Most tests are data-driven: each _data slot fills rows that the matching slot
 * fetches by column name. One test needs a live server from PgTestServer and creates, then drops,
 * its own role and database.
 */
#include "config/ConnectionProfile.h"

#include "PgTestServer.h"

#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <libpq-fe.h>
#include <sys/stat.h>

#include <optional>

using tellmora::config::ConnectionProfile;
using tellmora::config::Endpoint;

using Params = QMap<QString, QString>;

namespace {

// What libpq itself reads from the string: every keyword that got a value.
// An unparsable string gives a map holding only "<error>".
Params parse(const QByteArray& conninfo)
{
    // PQconninfoParse hands back an error message here on failure, and the caller owns it; it is
    // freed at once because only the fact of failure is reported.
    char* error = nullptr;
    // libpq returns an entry for every keyword it knows, with val null where the string set
    // nothing, and it reads no environment variables or files; so the map shows only what the
    // string itself carries.
    PQconninfoOption* options = PQconninfoParse(conninfo.constData(), &error);
    Params params;
    if (!options) {
        PQfreemem(error);
        // The marker has an empty value; callers look for it with contains().
        params.insert(QStringLiteral("<error>"), QString());
        return params;
    }
    // The options array ends at the entry whose keyword is null.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val)
            params.insert(QString::fromUtf8(o->keyword), QString::fromUtf8(o->val));
    }
    // Freed only after every value has been copied into a QString.
    PQconninfoFree(options);
    return params;
}

// The keywords a default profile writes, as parse() returns them; user and password are absent
// because empty values are left out of the string. extraParameters uses this as its base map.
Params defaultParams()
{
    return {
        {"host", "localhost"},
        {"port", "5432"},
        {"dbname", "postgres"},
        {"sslmode", "prefer"},
        {"application_name", "Tellmora"},
        {"connect_timeout", "10"},
    };
}

// A password file holding lines, readable as mode says; its path, or empty.
QString writePasswordFile(const QTemporaryDir& dir, const QString& name, const QByteArray& lines, int mode)
{
    // The file lives inside the temporary directory and goes away with it.
    const QString path = dir.filePath(name);
    QFile file(path);
    // A short write counts as failure, so the caller's check on an empty path catches it.
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size())
        return {};
    file.close();
    // The mode matters: the row with 0640 expects the file to be ignored for being open to other
    // users, so rows choose 0600 to have it read. A failed chmod also gives an empty path.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0 ? path : QString();
}

// Sets environment variables (an empty value unsets one) until it goes.
class EnvironmentScope {
public:
    // Each variable's earlier state is saved before it is changed, so the destructor can put back
    // either its old value or its absence.
    explicit EnvironmentScope(const QList<std::pair<QByteArray, QByteArray>>& values)
    {
        for (const auto& [name, value] : values) {
            saved.append({name, qEnvironmentVariableIsSet(name.constData())
                                    ? std::optional(qgetenv(name.constData()))
                                    : std::nullopt});
            // An empty value can only unset a variable, never set it to an empty string.
            if (value.isEmpty())
                qunsetenv(name.constData());
            else
                qputenv(name.constData(), value);
        }
    }
    // Restores every saved variable, putting back the old value or unsetting one that was not set
    // before.
    ~EnvironmentScope()
    {
        for (const auto& [name, value] : saved) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

private:
    // Each variable's name with its value before the scope, or nullopt when it was unset.
    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved;
};

} // namespace

// QtTest runs these private slots in declaration order; each foo_data slot fills the row table
// that foo then runs once per row.
class TestConnectionProfile : public QObject {
    Q_OBJECT

private slots:
    void defaults();
    void displayName_data();
    void displayName();
    void exactStrings_data();
    void exactStrings();
    void quoteValue_data();
    void quoteValue();
    void fieldsCannotInjectKeywords_data();
    void fieldsCannotInjectKeywords();
    void extraParameters_data();
    void extraParameters();
    void connectsWithAwkwardValues();
    void passwordFileThroughTunnel_data();
    void passwordFileThroughTunnel();
    void passwordFileOnlyForTheServerItNames_data();
    void passwordFileOnlyForTheServerItNames();
    void passwordFileOfAServiceThroughTunnel_data();
    void passwordFileOfAServiceThroughTunnel();
};

void TestConnectionProfile::defaults()
{
    // A default-constructed profile, checked field by field, including the SSH tunnel settings and
    // the null id.
    const ConnectionProfile p;
    QVERIFY(p.id.isNull());
    QCOMPARE(p.host, QStringLiteral("localhost"));
    QCOMPARE(p.port, 5432);
    QCOMPARE(p.database, QStringLiteral("postgres"));
    QVERIFY(p.user.isEmpty());
    QCOMPARE(p.passwordMode, tellmora::config::PasswordMode::Save);
    QCOMPARE(p.sslMode, QStringLiteral("prefer"));
    QCOMPARE(p.applicationName, QStringLiteral("Tellmora"));
    QCOMPARE(p.connectTimeout, 10);
    QCOMPARE(p.ssh.port, 22);
    QCOMPARE(p.ssh.auth, tellmora::config::SshTunnelSettings::Auth::Agent);
    QCOMPARE(p.ssh.passwordMode, tellmora::config::PasswordMode::Save);
    QVERIFY(!p.ssh.enabled);
}

void TestConnectionProfile::displayName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("expected");

    QTest::newRow("named") << "Prod" << "bob" << "db1" << 5433 << "app" << "Prod";
    // The name is trimmed of spaces and tabs before use.
    QTest::newRow("name trimmed") << "  Prod db \t" << "bob" << "db1" << 5432 << "app" << "Prod db";
    // A name of only blanks counts as no name, so the name falls back to user@host:port/database.
    QTest::newRow("blank name") << "   " << "bob" << "db1" << 5433 << "app" << "bob@db1:5433/app";
    // With no user the "user@" part is dropped, and with port 5432 the ":port" part is dropped,
    // leaving "db1/app".
    QTest::newRow("no user, default port") << "" << "" << "db1" << 5432 << "app" << "db1/app";
    // Unlike the name, user, host and database are used untrimmed, spaces included.
    QTest::newRow("fields not trimmed") << "" << " u " << " h" << 5432 << "d " << " u @ h/d ";
    // Port 0 is still written; in these rows only 5432 is left out.
    QTest::newRow("port 0") << "" << "" << "h" << 0 << "d" << "h:0/d";
}

void TestConnectionProfile::displayName()
{
    ConnectionProfile p;
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, database);
    p.name = name;
    p.user = user;
    p.host = host;
    p.port = port;
    p.database = database;
    // QTEST compares against the "expected" column of the current row.
    QTEST(p.displayName(), "expected");
}

void TestConnectionProfile::exactStrings_data()
{
    // Password and database are the extra arguments to conninfo(); endpointHost and endpointPort
    // form the Endpoint, where an empty host and port 0 mean no tunnel.
    QTest::addColumn<ConnectionProfile>("profile");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("endpointHost");
    QTest::addColumn<int>("endpointPort");
    QTest::addColumn<QByteArray>("expected");

    const ConnectionProfile plain;
    // The keywords come in a fixed order, every value single-quoted, and with no user or password
    // keyword when those are empty.
    QTest::newRow("default profile")
        << plain << "" << "" << "" << 0
        << QByteArray("host='localhost' port='5432' dbname='postgres' sslmode='prefer' "
                      "application_name='Tellmora' connect_timeout='10'");

    ConnectionProfile full;
    full.host = "db.internal";
    full.port = 5433;
    full.database = "app";
    full.user = "bob";
    full.sslMode = "verify-full";
    full.sslRootCert = "/etc/ca.pem";
    full.sslCert = "/home/bob/c.pem";
    full.sslKey = "/home/bob/k.pem";
    full.applicationName = "O'Brien\\x";
    full.connectTimeout = 0;
    full.extraParameters = "  options='-c work_mem=64MB'  ";
    QTest::newRow("every field")
        << full << "s3cr'et" << "" << "" << 0
        << QByteArray("host='db.internal' port='5433' dbname='app' user='bob' password='s3cr\\'et' "
                      "sslmode='verify-full' sslrootcert='/etc/ca.pem' sslcert='/home/bob/c.pem' "
                      "sslkey='/home/bob/k.pem' application_name='O\\'Brien\\\\x' connect_timeout='0' "
                      "options='-c work_mem=64MB'");

    ConnectionProfile tunnelled;
    tunnelled.host = "db.internal";
    tunnelled.port = 5433;
    // With an endpoint, host keeps the server's name, hostaddr takes the endpoint's address and
    // port becomes 40123 instead of 5433; the database argument "other" replaces dbname. A
    // passfile path is appended that a later test checks names no existing file.
    QTest::newRow("endpoint replaces the port, keeps the host")
        << tunnelled << "" << "other" << "127.0.0.1" << 40123
        << QByteArray("host='db.internal' hostaddr='127.0.0.1' port='40123' dbname='other' "
                      "sslmode='prefer' application_name='Tellmora' connect_timeout='10' "
                      "passfile='/dev/null/none'");

    // Empty strings drop their keyword entirely; port and connect_timeout are numbers and are
    // always written, and blank extra parameters add nothing.
    ConnectionProfile bare;
    bare.host.clear();
    bare.database.clear();
    bare.sslMode.clear();
    bare.applicationName.clear();
    bare.extraParameters = "   ";
    QTest::newRow("empty values are left out")
        << bare << "" << "" << "" << 0 << QByteArray("port='5432' connect_timeout='10'");

    ConnectionProfile spaces;
    spaces.user = " ";
    // Emptiness is judged on the raw value, so a user of one space and a password of two spaces
    // are written with their spaces.
    QTest::newRow("a value of spaces is written")
        << spaces << "  " << "" << "" << 0
        << QByteArray("host='localhost' port='5432' dbname='postgres' user=' ' password='  ' "
                      "sslmode='prefer' application_name='Tellmora' connect_timeout='10'");

    ConnectionProfile unicode;
    unicode.user = QString::fromUtf8("zoë");
    // QString values are written as their UTF-8 bytes inside the quotes.
    QTest::newRow("non-ASCII as UTF-8")
        << unicode << QString::fromUtf8("пароль") << "" << "" << 0
        << QByteArray("host='localhost' port='5432' dbname='postgres' user='zo\xc3\xab' "
                      "password='\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c' sslmode='prefer' "
                      "application_name='Tellmora' connect_timeout='10'");
}

void TestConnectionProfile::exactStrings()
{
    QFETCH(ConnectionProfile, profile);
    QFETCH(QString, password);
    QFETCH(QString, database);
    QFETCH(QString, endpointHost);
    QFETCH(int, endpointPort);
    // An empty endpoint host with port 0 takes the no-tunnel path.
    const QByteArray info = profile.conninfo(password, database, Endpoint{endpointHost, endpointPort});
    QTEST(info, "expected");
    // Beyond matching the bytes, the string must also parse in libpq.
    QVERIFY(!parse(info).contains(QStringLiteral("<error>")));
    // The display name keeps the profile's own database.
    if (!database.isEmpty())
        QVERIFY(!profile.displayName().contains(database));
}

void TestConnectionProfile::quoteValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << "abc" << QByteArray("'abc'");
    QTest::newRow("empty") << "" << QByteArray("''");
    QTest::newRow("quote") << "a'b" << QByteArray("'a\\'b'");
    QTest::newRow("backslash") << "a\\b" << QByteArray("'a\\\\b'");
    // The trailing backslash is doubled, so it cannot escape the closing quote.
    QTest::newRow("trailing backslash") << "ab\\" << QByteArray("'ab\\\\'");
    // Spaces and '=' need no escaping inside the quotes.
    QTest::newRow("spaces and equals") << " a = b " << QByteArray("' a = b '");
    QTest::newRow("non-ASCII") << QString::fromUtf8("é") << QByteArray("'\xc3\xa9'");
}

void TestConnectionProfile::quoteValue()
{
    QFETCH(QString, value);
    QTEST(tellmora::config::quoteConninfoValue(value), "expected");
}

// Every field except the extra parameters must reach libpq as exactly one value of its own
// keyword, whatever characters it holds.
void TestConnectionProfile::fieldsCannotInjectKeywords_data()
{
    QTest::addColumn<QString>("value");
    // Each value tries to close its quoted value early or to leave a backslash that swallows the
    // closing quote.
    QTest::newRow("quote then keyword") << "x' host='evil";
    QTest::newRow("escaped quote trick") << "x\\' host=evil '";
    QTest::newRow("backslash before quote") << "x\\\\' sslmode='disable";
    QTest::newRow("trailing backslash") << "x\\";
    QTest::newRow("lone quote") << "'";
    QTest::newRow("spaces and equals") << "a b=c d";
    QTest::newRow("tab and newline") << "a\tb\nc=d";
    QTest::newRow("only spaces") << "   ";
    QTest::newRow("non-ASCII") << QString::fromUtf8("пароль ' 名前 \\ ë");
}

void TestConnectionProfile::fieldsCannotInjectKeywords()
{
    QFETCH(QString, value);

    ConnectionProfile p;
    p.host = value;
    p.user = value;
    p.sslRootCert = value;
    p.sslCert = value;
    p.sslKey = value;
    p.sslMode = value;
    p.applicationName = value;
    // The same value goes in as password, database argument and endpoint host, with port 7, so
    // every quoted field is exercised in one string.
    const Params params = parse(p.conninfo(value, value, Endpoint{value, 7}));
    const Params expected = {
        {"host", value},        {"hostaddr", value},   {"port", "7"},
        {"dbname", value},      {"user", value},       {"password", value},
        {"sslmode", value},     {"sslrootcert", value}, {"sslcert", value},
        {"sslkey", value},      {"application_name", value}, {"connect_timeout", "10"},
    };
    // Comparing whole maps proves no extra keyword appeared and every value came back unchanged;
    // hostaddr carries the endpoint host.
    QCOMPARE(params, expected);

    // The profile's own database, without a database argument.
    p.database = value;
    // An empty database argument falls back to the profile's own database, here the awkward value.
    QCOMPARE(parse(p.conninfo(QString(), QString(), Endpoint{})).value("dbname"), value);
}

void TestConnectionProfile::extraParameters_data()
{
    QTest::addColumn<QString>("extra");
    // The keywords the extra parameters add or change, laid over defaultParams().
    QTest::addColumn<Params>("changes");

    QTest::newRow("none") << "" << Params{};
    // Whitespace alone, tab included, adds nothing.
    QTest::newRow("blank") << " \t " << Params{};
    QTest::newRow("new keyword") << " keepalives=0 " << Params{{"keepalives", "0"}};
    // The extra parameters come after the built keywords, and libpq keeps the last value of a
    // repeated keyword, so sslmode=require replaces prefer; a quoted value with a space parses as
    // one value.
    QTest::newRow("overrides a built keyword")
        << "sslmode=require application_name='x y'"
        << Params{{"sslmode", "require"}, {"application_name", "x y"}};
}

void TestConnectionProfile::extraParameters()
{
    QFETCH(QString, extra);
    QFETCH(Params, changes);
    ConnectionProfile p;
    p.extraParameters = extra;
    Params expected = defaultParams();
    // QMap::insert(map) overwrites keys already present, so overrides replace the defaults.
    expected.insert(changes);
    QCOMPARE(parse(p.conninfo(QString(), QString(), Endpoint{})), expected);
}

// libpq and the server accept quotes, backslashes, spaces and non-ASCII in the user, the
// password, the database and the application name exactly as they were typed.
void TestConnectionProfile::connectsWithAwkwardValues()
{
    TELLMORA_REQUIRE_PG();
    const auto& server = tellmora::test::PgTestServer::instance();
    // Eight characters of a fresh UUID keep the role and database names from colliding with those
    // of earlier runs.
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QString database = QString::fromUtf8("db 'x' \\ ë %1").arg(suffix);
    const QString role = QString::fromUtf8("o'bri\\en zoë %1").arg(suffix);
    const QString password = QString::fromUtf8("p'a\\ss wörd=1 '");
    // SQL string literal: single quotes are doubled.
    auto sqlLiteral = [](QString s) { return QStringLiteral("'") + s.replace("'", "''") + "'"; };
    // SQL quoted identifier: double quotes are doubled, so quotes, backslashes and spaces stay
    // part of the name.
    auto sqlIdent = [](QString s) { return QStringLiteral("\"") + s.replace("\"", "\"\"") + "\""; };
    QString error;
    QVERIFY2(server.exec(QStringLiteral("postgres"),
                         (QStringLiteral("CREATE ROLE ") + sqlIdent(role) + " LOGIN PASSWORD "
                          + sqlLiteral(password))
                             .toUtf8(),
                         &error),
             qPrintable(error));
    QVERIFY2(server.exec(QStringLiteral("postgres"),
                         ("CREATE DATABASE " + sqlIdent(database)).toUtf8(), &error),
             qPrintable(error));

    // The profile names postgres, but the database argument switches to the new database, so the
    // test also proves that argument reaches the server.
    ConnectionProfile p;
    p.host = server.host;
    p.port = server.port;
    p.user = role;
    p.database = QStringLiteral("postgres");
    p.sslMode = QStringLiteral("disable");
    // The server keeps only printable ASCII in application_name.
    p.applicationName = QStringLiteral("app 'x' \\ y");
    const QByteArray info = p.conninfo(password, database, Endpoint{});

    // The connection object is released with PQfinish whether or not the connection worked.
    PGconn* conn = PQconnectdb(info.constData());
    const bool ok = PQstatus(conn) == CONNECTION_OK;
    QStringList got;
    if (ok) {
        PGresult* r = PQexec(conn, "SELECT current_user, current_database(), "
                                   "current_setting('application_name')");
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
            // Collects user, database and application name from the one result row.
            for (int c = 0; c < 3; ++c)
                got << QString::fromUtf8(PQgetvalue(r, 0, c));
        }
        PQclear(r);
    }
    PQfinish(conn);
    // Cleanup runs before the checks because a failing QVERIFY returns at once and would otherwise
    // leave the role and database behind.
    server.dropDatabase(database);
    server.exec(QStringLiteral("postgres"), ("DROP ROLE " + sqlIdent(role)).toUtf8());

    QVERIFY2(ok, "connection with quoted values failed");
    // All three values must come back exactly as they were put in.
    QCOMPARE(got, (QStringList{role, database, p.applicationName}));
}

// Through a tunnel libpq would look its password file up for the tunnel's local
// port; the line for the server's own host and port must apply instead, by
// libpq's rules, and only when no password is given otherwise.
void TestConnectionProfile::passwordFileThroughTunnel_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<QString>("extra");  // %1: the file
    QTest::addColumn<QString>("expected");

    // A passfile keyword for the extra parameters; %1 becomes the file's path.
    const QString file = QStringLiteral("passfile='%1'");
    const QByteArray line = "db.internal:5433:app:bob:secret\n";
    // conninfo() itself must read the line for db.internal:5433 and write its password into the
    // string.
    QTest::newRow("the server's own line") << line << 0600 << QString() << true << file << "secret";
    // An empty extra makes the test name the file through PGPASSFILE instead.
    QTest::newRow("named by PGPASSFILE") << line << 0600 << QString() << true << QString() << "secret";
    // A line for the tunnel's local port 40123 is not copied into the string.
    QTest::newRow("a line for the local port is libpq's own affair")
        << QByteArray("db.internal:40123:app:bob:local\n") << 0600 << QString() << true << file << "";
    QTest::newRow("wildcards") << QByteArray("*:5433:*:bob:star\n") << 0600 << QString() << true << file << "star";
    // The comment line and the "other" host line are skipped, and the first matching line wins
    // over a later exact one, despite CR LF endings.
    QTest::newRow("first match, comments and CR LF")
        << QByteArray("# db.internal:5433:app:bob:comment\r\nother:5433:app:bob:no\r\n"
                      "db.internal:*:app:bob:first\r\ndb.internal:5433:app:bob:second\r\n")
        << 0600 << QString() << true << file << "first";
    QTest::newRow("escapes") << QByteArray("db.internal:5433:app:bob:pa\\:ss\\\\w:rest\n") << 0600 << QString()
                             << true << file << "pa:ss\\w";
    QTest::newRow("other users' access: ignored") << line << 0640 << QString() << true << file << "";
    // A password given to conninfo() takes precedence over the file.
    QTest::newRow("the profile's password wins") << line << 0600 << "given" << true << file << "given";
    QTest::newRow("a password among the extra parameters wins")
        << line << 0600 << QString() << true << file + QStringLiteral(" password=extra") << "extra";
    // Without a tunnel conninfo() writes no password, leaving the lookup to libpq at connect time,
    // which parse() never does.
    QTest::newRow("no tunnel: libpq looks it up itself") << line << 0600 << QString() << false << file << "";
}

void TestConnectionProfile::passwordFileThroughTunnel()
{
    QFETCH(QByteArray, lines);
    QFETCH(int, mode);
    QFETCH(QString, password);
    QFETCH(bool, tunnel);
    QFETCH(QString, extra);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = writePasswordFile(dir, QStringLiteral("pass file"), lines, mode);
    QVERIFY(!path.isEmpty());
    // PGPASSFILE names the file only when extra is empty; otherwise it points at a file that does
    // not exist, so only the passfile in the extra parameters can lead to the file. PGPASSWORD is
    // unset so it cannot supply a password.
    const EnvironmentScope environment(
        {{"PGPASSFILE", extra.isEmpty() ? QFile::encodeName(path) : QByteArray("/nonexistent")},
         {"PGPASSWORD", QByteArray()}});

    ConnectionProfile p;
    p.host = QStringLiteral("db.internal");
    p.port = 5433;
    p.database = QStringLiteral("app");
    p.user = QStringLiteral("bob");
    // The path holds a space ("pass file"), so the quotes around %1 are what keep it one value.
    p.extraParameters = extra.contains(QLatin1String("%1")) ? extra.arg(path) : extra;
    const Endpoint endpoint = tunnel ? Endpoint{QStringLiteral("127.0.0.1"), 40123} : Endpoint{};
    // parse() reads no environment or files, so any password seen here was written into the string
    // by conninfo().
    const Params params = parse(p.conninfo(password, QString(), endpoint));
    QCOMPARE(params.value(QStringLiteral("password")), expected);
    if (tunnel)
        QCOMPARE(params.value(QStringLiteral("port")), QStringLiteral("40123"));
}

// A password file line goes only to the server it names: never to an endpoint
// the extra parameters chose, never a line for the user's own machine to a
// server behind a tunnel (libpq's own lookup, for the tunnel's local port,
// is off too); PGPASSWORD comes first; the password's bytes go as they stand.
void TestConnectionProfile::passwordFileOnlyForTheServerItNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("environmentPassword");
    QTest::addColumn<QByteArray>("expected");

    // The line for the server the profile names; every row expects it not to be used unless
    // stated.
    const QByteArray server = "db.internal:5433:app:bob:secret\n";
    // Once the extra parameters pick another port, the line for the profile's own port no longer
    // applies, nor does a line with a wildcard port.
    QTest::newRow("port among the extra parameters")
        << "db.internal" << 5433 << "port=6543" << server << QByteArray() << QByteArray();
    QTest::newRow("port among the extra parameters, a line for any port")
        << "db.internal" << 5433 << "port=6543" << QByteArray("db.internal:*:app:bob:secret\n") << QByteArray()
        << QByteArray();
    QTest::newRow("hostaddr among the extra parameters")
        << "db.internal" << 5433 << "hostaddr=10.0.0.9" << server << QByteArray() << QByteArray();
    // A line for the host chosen by the extra parameters is not used either; no password is
    // written.
    QTest::newRow("host among the extra parameters")
        << "db.internal" << 5433 << "host=other.example"
        << QByteArray("other.example:5433:app:bob:other\n") + server << QByteArray() << QByteArray();
    QTest::newRow("several hosts among the extra parameters")
        << "db.internal" << 5433 << "host=db.internal,other.example" << server << QByteArray() << QByteArray();
    // Behind the SSH tunnel a loopback host means the SSH host's machine, so a localhost line,
    // which names the user's own machine, is not used.
    QTest::newRow("a loopback line is the user's own machine")
        << "localhost" << 5432 << QString() << QByteArray("localhost:5432:app:bob:local\n") << QByteArray()
        << QByteArray();
    QTest::newRow("a loopback line with any port")
        << "localhost" << 5432 << QString() << QByteArray("localhost:*:*:*:local\n") << QByteArray()
        << QByteArray();
    QTest::newRow("127.0.0.1 behind the tunnel")
        << "127.0.0.1" << 5432 << QString() << QByteArray("127.0.0.1:5432:app:bob:local\n") << QByteArray()
        << QByteArray();
    // For a loopback server the line is looked up under the SSH host, bastion.example, and its
    // password is written.
    QTest::newRow("a loopback server is named by the SSH host")
        << "localhost" << 5432 << QString()
        << QByteArray("localhost:5432:app:bob:local\nbastion.example:5432:app:bob:remote\n") << QByteArray()
        << QByteArray("remote");
    QTest::newRow("::1 is named by the SSH host")
        << "::1" << 5432 << QString() << QByteArray("bastion.example:5432:app:bob:remote\n") << QByteArray()
        << QByteArray("remote");
    // A line of wildcards matches whatever names the server, so its password applies.
    QTest::newRow("a line for any server")
        << "localhost" << 5432 << QString() << QByteArray("*:*:*:*:star\n") << QByteArray() << QByteArray("star");
    // With PGPASSWORD set, conninfo() writes no password from the file.
    QTest::newRow("PGPASSWORD comes before the file")
        << "db.internal" << 5433 << QString() << server << QByteArray("from-env") << QByteArray();
    // The password's bytes are copied unchanged, not re-encoded from Latin-1 or checked as UTF-8.
    QTest::newRow("bytes as they stand")
        << "db.internal" << 5433 << QString() << QByteArray("db.internal:5433:app:bob:p\xe9w\n") << QByteArray()
        << QByteArray("p\xe9w");
}

void TestConnectionProfile::passwordFileOnlyForTheServerItNames()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, extra);
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, environmentPassword);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = writePasswordFile(dir, QStringLiteral("pgpass"), lines, 0600);
    QVERIFY(!path.isEmpty());
    // Held in an optional so that it can be reset right after conninfo(), leaving only that call
    // to run with these variables set.
    std::optional<EnvironmentScope> environment(
        std::in_place, QList<std::pair<QByteArray, QByteArray>>{{"PGPASSFILE", QFile::encodeName(path)},
                                                               {"PGPASSWORD", environmentPassword}});

    ConnectionProfile p;
    p.host = host;
    p.port = port;
    p.database = QStringLiteral("app");
    p.user = QStringLiteral("bob");
    p.extraParameters = extra;
    // The tunnel is on, with bastion.example as the SSH host; the endpoint is the tunnel's local
    // side.
    p.ssh.enabled = true;
    p.ssh.host = QStringLiteral("bastion.example");
    const QByteArray info = p.conninfo(QString(), QString(), Endpoint{QStringLiteral("127.0.0.1"), 40123});
    environment.reset();

    // What libpq reads from the string, byte for byte.
    PQconninfoOption *options = PQconninfoParse(info.constData(), nullptr);
    QVERIFY(options);
    QByteArray password;
    QByteArray passfile;
    // Keeps the raw bytes of password and passfile, with no conversion to QString.
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (qstrcmp(o->keyword, "password") == 0 && o->val)
            password = o->val;
        if (qstrcmp(o->keyword, "passfile") == 0 && o->val)
            passfile = o->val;
    }
    PQconninfoFree(options);
    // Compared as hex so that a failure shows the exact bytes.
    QCOMPARE(password.toHex(' '), expected.toHex(' '));
    // Without a password of ours, libpq must find no line itself, looking for
    // the tunnel's local port.
    if (expected.isEmpty() && environmentPassword.isEmpty())
        QVERIFY2(!passfile.isEmpty() && !QFile::exists(QFile::decodeName(passfile)), passfile.constData());
}

// A service (named among the extra parameters or by PGSERVICE) may choose the
// password file or the user: libpq itself must still find no line for the
// tunnel's local port.
void TestConnectionProfile::passwordFileOfAServiceThroughTunnel_data()
{
    // The line written under the service's section; %1 becomes the password file's path.
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("serviceInExtra");

    QTest::newRow("the service names the password file") << QByteArray("passfile=%1") << "alice" << false;
    // The profile's user is empty here, so the user comes from the service.
    QTest::newRow("the service names the user") << QByteArray("user=alice") << QString() << false;
    QTest::newRow("service among the extra parameters") << QByteArray("passfile=%1") << "alice" << true;
}

void TestConnectionProfile::passwordFileOfAServiceThroughTunnel()
{
    QFETCH(QByteArray, service);
    QFETCH(QString, user);
    QFETCH(bool, serviceInExtra);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A localhost line for alice with any port: exactly what libpq's own lookup for the tunnel's
    // local port would match, giving "local".
    const QString path = writePasswordFile(dir, QStringLiteral("pgpass"), "localhost:*:*:alice:local\n", 0600);
    QVERIFY(!path.isEmpty());
    // A service file with one section; "tunnelled" is chosen either by PGSERVICE or by the extra
    // parameters.
    const QByteArray section = "[tunnelled]\n" + QByteArray(service).replace("%1", QFile::encodeName(path)) + '\n';
    const QString services = writePasswordFile(dir, QStringLiteral("services"), section, 0600);
    QVERIFY(!services.isEmpty());
    // When the service does not name the password file, PGPASSFILE does, so the file is in reach
    // either way.
    const QByteArray passFile = service.contains("passfile") ? QByteArray() : QFile::encodeName(path);
    // HOME points at the temporary directory so lookups relative to the home directory stay inside
    // it; PGUSER is unset so the user comes from the profile or the service.
    const EnvironmentScope environment({{"HOME", QFile::encodeName(dir.path())},
                                        {"PGPASSFILE", passFile},
                                        {"PGPASSWORD", QByteArray()},
                                        {"PGUSER", QByteArray()},
                                        {"PGSERVICEFILE", QFile::encodeName(services)},
                                        {"PGSERVICE", serviceInExtra ? QByteArray() : QByteArray("tunnelled")}});

    ConnectionProfile p;
    p.host = QStringLiteral("localhost");
    p.database = QStringLiteral("app");
    p.user = user;
    p.extraParameters = serviceInExtra ? QStringLiteral("service=tunnelled") : QString();
    p.ssh.enabled = true;
    p.ssh.host = QStringLiteral("bastion.example");
    const QByteArray info = p.conninfo(QString(), QString(), Endpoint{QStringLiteral("127.0.0.1"), 40123});

    // libpq settles the password before it connects: ask it.
    PGconn *connection = PQconnectStart(info.constData());
    QVERIFY(connection);
    const QByteArray sent = PQpass(connection);
    PQfinish(connection);
    // An empty password shows libpq used no line from the file, whichever way the service led to
    // it.
    QCOMPARE(sent, QByteArray());
}

// Builds a main() without a GUI that runs every private slot; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestConnectionProfile)
#include "tst_connectionprofile.moc"
