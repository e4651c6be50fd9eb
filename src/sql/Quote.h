#pragma once

#include <QString>

namespace tellmora::catalog::scope {

// The identifier as generated SQL writes it: unchanged when the server would
// read it back as the same name, otherwise in double quotes with inner double
// quotes doubled. Kept parser-free so the row and DML writers can share it.
QString quoted(const QString &name);

} // namespace tellmora::catalog::scope
