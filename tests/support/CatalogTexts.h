#pragma once

#include "PgTestServer.h"

#include "pg/Result.h"

#include <QByteArray>
#include <QString>

#include <libpq-fe.h>

#include <memory>
#include <vector>

namespace tellmora::test {

// Runs each catalog text on one fresh connection, as the object pages do, and
// hands every result on. The first text that gives no rows is named in error.
inline std::vector<pg::Result> runCatalogTexts(const QString &database, bool superuser,
                                               const std::vector<QByteArray> &texts, QString *error)
{
    struct ConnDeleter
    {
        void operator()(PGconn *conn) const { PQfinish(conn); }
    };
    std::unique_ptr<PGconn, ConnDeleter> conn(
        PQconnectdb(PgTestServer::instance().conninfo(database, superuser).constData()));
    std::vector<pg::Result> results;
    for (const QByteArray &sql : texts) {
        pg::Result result(PQexec(conn.get(), sql.constData()));
        if (result.status() != PGRES_TUPLES_OK && error->isEmpty())
            *error = result.errorMessage() + QStringLiteral("\n") + QString::fromUtf8(sql);
        results.push_back(result);
    }
    return results;
}

} // namespace tellmora::test
