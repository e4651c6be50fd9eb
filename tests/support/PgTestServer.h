#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tellmora::test {

// The throw-away cluster started by the "pg" CTest fixture. Setup helpers here
// use blocking libpq on purpose: they prepare fixtures, they are not under test.
struct PgTestServer
{
    QString host;
    int port = 0;
    QString superUser;
    QString superPassword;
    QString user;
    QString password;
    QString binDir;

    // Reads the fixture's environment file; fails the calling test when absent.
    static const PgTestServer &instance();
    static bool available();

    // A conninfo string for the database, as the superuser or the ordinary role.
    QByteArray conninfo(const QString &database, bool superuser = true) const;

    // Runs SQL (several statements allowed); returns false and sets error on failure.
    bool exec(const QString &database, const QByteArray &sql, QString *error = nullptr,
              bool superuser = true) const;
    // First column of every row of a query, as text; empty on failure.
    QStringList column(const QString &database, const QByteArray &sql, bool superuser = true) const;

    // A fresh database with a unique name beginning with prefix, owned by the superuser.
    QString createDatabase(const QString &prefix) const;
    void dropDatabase(const QString &name) const;
};

// A QVERIFY-friendly guard: fails the test with the reason when the server is missing.
#define TELLMORA_REQUIRE_PG()                                                              \
    do {                                                                                   \
        if (!::tellmora::test::PgTestServer::available())                                  \
            QFAIL("the PostgreSQL test fixture is not running (run the tests through ctest)"); \
    } while (false)

} // namespace tellmora::test
