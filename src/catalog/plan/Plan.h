#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

namespace tellmora::catalog {

// One node of an EXPLAIN plan; children are held by value.
struct PlanNode
{
    QString operation;
    QString object;
    QStringList details;
    double startupCost = 0;
    double totalCost = 0;
    double planRows = 0;
    int planWidth = 0;
    std::optional<double> actualStartupTime; // per loop, milliseconds
    std::optional<double> actualTotalTime;
    std::optional<double> actualRows;
    std::optional<double> actualLoops;
    double selfValue = 0; // own time (analysed) or own cost
    double share = 0;     // selfValue / the plan's total, 0 to 1
    QMap<QString, QVariant> properties;
    std::vector<PlanNode> children;
};

struct Plan
{
    PlanNode root;
    bool analyzed = false;
    std::optional<double> planningTime;
    std::optional<double> executionTime;
};

// The server's JSON plan (EXPLAIN (FORMAT JSON)); nothing with the reason on failure.
std::optional<Plan> parsePlan(const QByteArray &json, QString *error);
// The plan as indented text, ending with a line break; empty for an empty plan.
QString planText(const Plan &plan);

} // namespace tellmora::catalog
