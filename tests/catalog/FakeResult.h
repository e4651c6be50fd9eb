/*
 * Builds a libpq result in memory so tests can parse query output without a server. Every column
 * is a text column named c0, c1 and so on, cells are set row by row, and the result is returned
 * wrapped in pg::Result.
 */
#pragma once

#include "pg/Result.h"

#include <QByteArray>

#include <libpq-fe.h>

#include <optional>
#include <vector>

namespace tellmora::test {

using Cell = std::optional<QByteArray>; // nullopt is SQL NULL
using Row = std::vector<Cell>;

// A result built without a server: text columns, the given rows, any status.
inline pg::Result fakeResult(int columns, const std::vector<Row> &rows,
                             ExecStatusType status = PGRES_TUPLES_OK)
{
    PGresult *result = PQmakeEmptyPGresult(nullptr, status);
    if (columns > 0) {
        // Names are gathered before any pointer into them is taken, and they must stay alive until
        // PQsetResultAttrs has run.
        std::vector<QByteArray> names;
        std::vector<PGresAttDesc> attributes(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c)
            names.push_back("c" + QByteArray::number(c));
        for (int c = 0; c < columns; ++c) {
            PGresAttDesc &a = attributes[static_cast<size_t>(c)];
            a.name = names[static_cast<size_t>(c)].data();
            a.tableid = 0;
            a.columnid = 0;
            a.format = 0;
            a.typid = 25; // text
            a.typlen = -1;
            a.atttypmod = -1;
        }
        PQsetResultAttrs(result, columns, attributes.data());
    }
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const Row &row = rows[static_cast<size_t>(r)];
        // Cells past the column count are ignored, and a short row leaves its later cells unset.
        // For example, with columns 2 the row {a, b, c} sets only c0 and c1.
        for (int c = 0; c < columns && c < static_cast<int>(row.size()); ++c) {
            const Cell &cell = row[static_cast<size_t>(c)];
            if (cell)
                PQsetvalue(result, r, c, const_cast<char *>(cell->constData()),
                           static_cast<int>(cell->size()));
            else
                PQsetvalue(result, r, c, nullptr, -1);
        }
    }
    return pg::Result(result);
}

} // namespace tellmora::test
