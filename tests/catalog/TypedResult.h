/*
 * Works like fakeResult, but each column's name, type oid and source table and column come from a
 * ColumnDef, so code that reads column metadata can be tested without a server. typedStore puts
 * one such result into a RowStore.
 */
#pragma once

#include "pg/Result.h"
#include "pg/RowStore.h"

#include <QByteArray>

#include <libpq-fe.h>

#include <optional>
#include <vector>

namespace tellmora::test {

struct ColumnDef
{
    QByteArray name;
    // Defaults to 25, the text type, so a plain text column needs only a name.
    Oid type = 25;
    // 0, together with tableColumn 0, means the column comes from no table, as for a computed
    // expression.
    Oid table = 0;
    int tableColumn = 0;
};

using TypedCell = std::optional<QByteArray>; // nullopt is SQL NULL

// A result built without a server, with column names, types and sources.
inline pg::Result typedResult(const std::vector<ColumnDef> &columns,
                              const std::vector<std::vector<TypedCell>> &rows)
{
    PGresult *result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    std::vector<QByteArray> names;
    for (const ColumnDef &c : columns)
        names.push_back(c.name);
    std::vector<PGresAttDesc> attributes(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        PGresAttDesc &a = attributes[c];
        a.name = names[c].data();
        a.tableid = columns[c].table;
        a.columnid = columns[c].tableColumn;
        a.format = 0;
        a.typid = columns[c].type;
        a.typlen = -1;
        a.atttypmod = -1;
    }
    PQsetResultAttrs(result, int(columns.size()), attributes.data());
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < columns.size() && c < rows[r].size(); ++c) {
            const TypedCell &cell = rows[r][c];
            if (cell)
                PQsetvalue(result, int(r), int(c), const_cast<char *>(cell->constData()), int(cell->size()));
            else
                PQsetvalue(result, int(r), int(c), nullptr, -1);
        }
    return pg::Result(result);
}

// Wraps one typedResult in a fresh RowStore through a single append.
inline pg::RowStore typedStore(const std::vector<ColumnDef> &columns,
                               const std::vector<std::vector<TypedCell>> &rows)
{
    pg::RowStore store;
    store.append(typedResult(columns, rows));
    return store;
}

} // namespace tellmora::test
