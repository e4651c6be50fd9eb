#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace tellmora::catalog {

// One read-only diagnostic query offered under a connected server.
struct MonitoringQuery
{
    int group = 0; // 0: "DBA Tools", 1: "System Info"
    QString id;
    QString title;
    QString description;
    QByteArray (*sql)(int serverVersion) = nullptr; // text for that server version (0: unknown)
};

// The fixed table of monitoring queries; built once, the same object on every call.
const std::vector<MonitoringQuery> &monitoringQueries();

} // namespace tellmora::catalog
