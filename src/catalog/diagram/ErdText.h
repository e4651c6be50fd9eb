#pragma once

#include "catalog/diagram/Erd.h"

#include <QString>

namespace tellmora::catalog {

// The diagram as text for other tools, tables and keys in graph order; every
// line ends with a line feed. Names are passed through printableText first.

// Graphviz DOT: one HTML-like table per table, crow's-foot arrow ends, one
// dashed cluster per schema when there are several.
QString erdToDot(const ErdGraph &graph);

// A Mermaid erDiagram.
QString erdToMermaid(const ErdGraph &graph);

} // namespace tellmora::catalog
