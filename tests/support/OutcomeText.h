#pragma once

#include "pg/QueryRunner.h"

#include <QString>

namespace tellmora::test {

// First cell of a job's first result, or a marker of what came instead; lets
// tests compare whole sequences of outcomes as text.
inline QString firstCell(const pg::QueryOutcome &outcome)
{
    if (!outcome.error.isEmpty())
        return QStringLiteral("error: ") + outcome.error;
    if (outcome.results.empty() || outcome.results.front().rowCount() < 1)
        return QStringLiteral("no rows");
    return QString::fromUtf8(outcome.results.front().value(0, 0));
}

} // namespace tellmora::test
