/*
 * Quotes an identifier only when needsQuoting requires it, wrapping it in double quotes and
 * doubling inner ones, so a"b becomes "a""b".
 */
#include "sql/Quote.h"

#include "sql/Keywords.h"

namespace tellmora::catalog::scope {

QString quoted(const QString &name)
{
    if (!sql::needsQuoting(name.toUtf8()))
        return name;
    QString out;
    out.reserve(name.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : name) {
        if (c == QLatin1Char('"'))
            out += QLatin1Char('"');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace tellmora::catalog::scope
