#pragma once

#include "catalog/diagram/Erd.h"

namespace tellmora::catalog {

// Pure layouts of a diagram: every table of the graph gets one placement.

// Tables in layers below the tables they reference, few crossings, bend points
// for lines through intermediate layers; from 151 tables on a plain grid.
ErdLayout layeredLayout(const ErdGraph &graph, const ErdMetrics &metrics);

// One layered layout per schema, each in a titled frame, the frames packed in rows.
ErdLayout clusteredLayout(const ErdGraph &graph, const ErdMetrics &metrics);

// The centre table in the middle, what it references above, what references it
// below, every other table to its right, on rings.
ErdLayout starLayout(const ErdGraph &graph, const ErdMetrics &metrics);

// Star with a focus table, clustered with several schemas, layered otherwise.
ErdLayout layoutFor(const ErdGraph &graph, const ErdMetrics &metrics);

} // namespace tellmora::catalog
