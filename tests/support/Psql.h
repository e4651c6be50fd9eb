#pragma once

#include "PgTestServer.h"
#include "Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tellmora::test {

struct PsqlRun
{
    bool ok = false; // exited by itself with status 0
    QString out;
    QString err;
};

// Runs the cluster's psql on the database as the superuser, the way a user reads
// something back: no psqlrc, quiet, stopping at the first error. extra adds to
// the environment (client encoding, server options).
inline PsqlRun runPsql(const QString &database, const QStringList &args,
                       const QProcessEnvironment &extra = QProcessEnvironment())
{
    const PgTestServer &pg = PgTestServer::instance();
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), pg.superPassword);
    env.insert(extra);
    process.setProcessEnvironment(env);
    process.start(pg.binDir + QStringLiteral("/psql"),
                  QStringList{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                              QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), pg.host, QStringLiteral("-p"),
                              QString::number(pg.port), QStringLiteral("-U"), pg.superUser, QStringLiteral("-d"),
                              database}
                      + args);
    PsqlRun run;
    const bool finished = process.waitForFinished(SafetyNetMs);
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    if (!finished)
        run.err += QStringLiteral("psql did not finish: ") + process.errorString();
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

} // namespace tellmora::test
