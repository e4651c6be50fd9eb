/*
 * Reads the server's JSON EXPLAIN output into a tree of PlanNode values and prints that tree back
 * as indented text. parsePlan parses the JSON with QJsonDocument and builds the nodes recursively
 * with parsePlanNode. computeShares must run after the whole tree is built, because each node's
 * own value subtracts its children's values. planText prints every node, its details and its
 * children through appendPlanLines.
 */
#include "catalog/plan/Plan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace tellmora::catalog {

namespace {

// Numbers keep up to 15 significant digits, arrays are joined by commas recursively (a Sort Key
// list reads "a, b"), objects become compact JSON, and null or undefined become empty.
QString text(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 15);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue &element : value.toArray())
            parts << text(element);
        return parts.join(QLatin1String(", "));
    }
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    }
    return {};
}

// Actual Total Time is per loop, so it is multiplied by the loop count: 0.5 ms over 4 loops gives
// 2. Without actual figures the estimated total cost is used.
double nodeValue(const PlanNode &node)
{
    if (node.actualTotalTime)
        return *node.actualTotalTime * node.actualLoops.value_or(1);
    return node.totalCost;
}

PlanNode parsePlanNode(const QJsonObject &object, bool analyzed)
{
    PlanNode node;
    const QString joinType = object.value(QLatin1String("Join Type")).toString();
    QString operation = object.value(QLatin1String("Node Type")).toString();
    // Hash Join with Join Type Left becomes "Hash Left Join"; Nested Loop has no " Join" to chop,
    // so it becomes "Nested Loop Left Join".
    if (!joinType.isEmpty() && joinType != QLatin1String("Inner")) {
        if (operation.endsWith(QLatin1String(" Join")))
            operation.chop(5);
        operation += QLatin1Char(' ') + joinType + QLatin1String(" Join");
    }
    const QString strategy = object.value(QLatin1String("Strategy")).toString();
    if (operation == QLatin1String("Aggregate") && !strategy.isEmpty() && strategy != QLatin1String("Plain"))
        operation = strategy + QLatin1String(" Aggregate");
    if (object.value(QLatin1String("Parallel Aware")).toBool())
        operation.prepend(QLatin1String("Parallel "));
    node.operation = operation;

    // The target is the schema-qualified relation, or else the first name present among CTE,
    // function, subplan and table function. A differing alias is then appended and an index added
    // with "using", as in "public.t x using t_pkey".
    const QString relation = object.value(QLatin1String("Relation Name")).toString();
    QString target;
    if (!relation.isEmpty()) {
        const QString schema = object.value(QLatin1String("Schema")).toString();
        target = schema.isEmpty() ? relation : schema + QLatin1Char('.') + relation;
    } else {
        for (const char *key : {"CTE Name", "Function Name", "Subplan Name", "Table Function Name"}) {
            target = object.value(QLatin1String(key)).toString();
            if (!target.isEmpty())
                break;
        }
    }
    const QString alias = object.value(QLatin1String("Alias")).toString();
    if (!alias.isEmpty() && alias != relation && alias != target)
        target += QLatin1Char(' ') + alias;
    const QString index = object.value(QLatin1String("Index Name")).toString();
    if (!index.isEmpty())
        target = target.isEmpty() ? index : target + QLatin1String(" using ") + index;
    node.object = target;

    node.startupCost = object.value(QLatin1String("Startup Cost")).toDouble();
    node.totalCost = object.value(QLatin1String("Total Cost")).toDouble();
    node.planRows = object.value(QLatin1String("Plan Rows")).toDouble();
    node.planWidth = object.value(QLatin1String("Plan Width")).toInt();

    // A node without Actual Loops leaves the actual optionals empty, and nodeValue then falls back
    // to its cost.
    if (analyzed && object.contains(QLatin1String("Actual Loops"))) {
        node.actualStartupTime = object.value(QLatin1String("Actual Startup Time")).toDouble();
        node.actualTotalTime = object.value(QLatin1String("Actual Total Time")).toDouble();
        node.actualRows = object.value(QLatin1String("Actual Rows")).toDouble();
        node.actualLoops = object.value(QLatin1String("Actual Loops")).toDouble();
    }

    // Only these keys become detail lines, in this fixed order, whatever order the object holds
    // them in.
    for (const char *key : {"Hash Cond", "Merge Cond", "Join Filter", "Index Cond", "Recheck Cond", "TID Cond",
                            "Filter", "One-Time Filter", "Sort Key", "Group Key", "Presorted Key", "Cache Key"}) {
        const QLatin1String name(key);
        if (object.contains(name))
            node.details << name + QLatin1String(": ") + text(object.value(name));
    }
    // A missing key reads as 0, so the line appears only for a positive count.
    const double removed = object.value(QLatin1String("Rows Removed by Filter")).toDouble();
    if (removed > 0)
        node.details << QStringLiteral("Rows Removed by Filter: %1").arg(removed, 0, 'g', 6);

    // Every member except the child list is kept, and computeShares later reads Parent
    // Relationship from here.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != QLatin1String("Plans"))
            node.properties.insert(it.key(), it.value().toVariant());
    for (const QJsonValue &child : object.value(QLatin1String("Plans")).toArray())
        node.children.push_back(parsePlanNode(child.toObject(), analyzed));
    return node;
}

// Children are finished first. A node's own value is its measure minus its children's, clamped at
// zero, and SubPlan and InitPlan children are not subtracted. Example: 10 ms with children of 3
// and 4 ms gives 3; with a total of 20 the share is 0.15. The share is capped at 1 and is 0 when
// the total is not positive.
void computeShares(PlanNode &node, double total)
{
    double sum = 0;
    for (PlanNode &child : node.children) {
        computeShares(child, total);
        const QString relationship = child.properties.value(QStringLiteral("Parent Relationship")).toString();
        if (relationship != QLatin1String("SubPlan") && relationship != QLatin1String("InitPlan"))
            sum += nodeValue(child);
    }
    node.selfValue = std::max(0.0, nodeValue(node) - sum);
    node.share = total > 0 ? std::min(1.0, node.selfValue / total) : 0;
}

void appendPlanLines(const PlanNode &node, int indent, QStringList &lines)
{
    // The root has no prefix. A child at indent 6 gets two spaces plus "->  ", so its operation
    // starts at column 6, and each level deeper adds 6 more.
    const QString prefix = indent <= 0 ? QString() : QString(std::max(indent - 4, 0), QLatin1Char(' ')) + QLatin1String("->  ");
    QString line = prefix + node.operation;
    if (!node.object.isEmpty())
        line += QLatin1String(" on ") + node.object;
    line += QStringLiteral("  (cost=%1..%2 rows=%3 width=%4)")
                .arg(node.startupCost, 0, 'f', 2)
                .arg(node.totalCost, 0, 'f', 2)
                .arg(qint64(node.planRows))
                .arg(node.planWidth);
    // The actual part needs time, rows and loops all set; a missing startup time prints as 0.
    if (node.actualTotalTime && node.actualRows && node.actualLoops)
        line += QStringLiteral(" (actual time=%1..%2 rows=%3 loops=%4)")
                    .arg(node.actualStartupTime.value_or(0), 0, 'f', 3)
                    .arg(*node.actualTotalTime, 0, 'f', 3)
                    .arg(*node.actualRows, 0, 'g', 6)
                    .arg(qint64(*node.actualLoops));
    lines << line;
    const QString detailIndent(indent + 2, QLatin1Char(' '));
    for (const QString &detail : node.details)
        lines << detailIndent + detail;
    for (const PlanNode &child : node.children)
        appendPlanLines(child, indent + 6, lines);
}

} // namespace

std::optional<Plan> parsePlan(const QByteArray &json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    // An empty top-level array yields an empty object, which then fails the Plan check.
    const QJsonObject top = document.isArray() ? document.array().at(0).toObject() : document.object();
    if (!top.contains(QLatin1String("Plan"))) {
        if (error)
            *error = QStringLiteral("No plan in the output");
        return std::nullopt;
    }
    const QJsonObject planObject = top.value(QLatin1String("Plan")).toObject();
    Plan plan;
    // Whether the plan was analysed is decided from the root alone, and parsePlanNode applies that
    // to every node.
    plan.analyzed = planObject.contains(QLatin1String("Actual Loops"));
    plan.root = parsePlanNode(planObject, plan.analyzed);
    if (top.contains(QLatin1String("Planning Time")))
        plan.planningTime = top.value(QLatin1String("Planning Time")).toDouble();
    if (top.contains(QLatin1String("Execution Time")))
        plan.executionTime = top.value(QLatin1String("Execution Time")).toDouble();
    // The total is the root's own measure, so each share is a fraction of the whole plan's time or
    // cost.
    computeShares(plan.root, nodeValue(plan.root));
    return plan;
}

QString planText(const Plan &plan)
{
    // A default Plan, whose root has no operation, prints as nothing.
    if (plan.root.operation.isEmpty())
        return {};
    QStringList lines;
    appendPlanLines(plan.root, 0, lines);
    if (plan.planningTime)
        lines << QStringLiteral("Planning Time: %1 ms").arg(*plan.planningTime, 0, 'f', 3);
    if (plan.executionTime)
        lines << QStringLiteral("Execution Time: %1 ms").arg(*plan.executionTime, 0, 'f', 3);
    // The empty last element makes the joined text end with a line break.
    lines << QString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace tellmora::catalog
