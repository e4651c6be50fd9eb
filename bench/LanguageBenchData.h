/*
 * Builds a synthetic catalog snapshot and random SQL statements naming its tables, for the
 * language benchmarks. generatedSnapshot spreads tables over public and schemas s0 to s8 by index
 * modulo 10. tableRef applies the same rule, so every reference names a table of the snapshot.
 * generatedStatement takes its table indexes and statement shape from the caller's generator, so a
 * seeded generator repeats the same script.
 */
#pragma once

// Generated catalogs and scripts for the language benchmarks.
#include "catalog/Snapshot.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace tellmora::bench {

// tables tables of columnsPerTable columns in ten schemas, plus a few thousand functions.
inline catalog::Snapshot generatedSnapshot(int tables, int columnsPerTable)
{
    catalog::Snapshot s;
    s.serverVersion = 150000;
    s.searchPath = {"public", "pg_catalog"};
    s.schemas = {"pg_catalog", "public"};
    for (int i = 0; i < 9; ++i)
        s.schemas << QStringLiteral("s%1").arg(i);
    s.relations.reserve(size_t(tables));
    for (int t = 0; t < tables; ++t) {
        catalog::Snapshot::Relation r;
        r.oid = quint32(16384 + t);
        // Every tenth table goes to public and the rest to s0..s8: t = 23 lands in s2, t = 30 in
        // public.
        r.schema = t % 10 == 0 ? QStringLiteral("public") : QStringLiteral("s%1").arg(t % 10 - 1);
        r.name = QStringLiteral("table_%1").arg(t);
        // Indexes divisible by 7, 0 included, become views.
        r.relkind = t % 7 == 0 ? 'v' : 'r';
        // Column 0 is named id; columns whose index is a multiple of 3 are integer, so id and
        // col_3 are integer while col_1 and col_2 are text.
        for (int c = 0; c < columnsPerTable; ++c)
            r.columns.push_back({c == 0 ? QStringLiteral("id") : QStringLiteral("col_%1").arg(c),
                                 c % 3 ? QStringLiteral("text") : QStringLiteral("integer")});
        s.relations.push_back(std::move(r));
    }
    for (int f = 0; f < 3000; ++f)
        s.functions.push_back({QStringLiteral("pg_catalog"), QStringLiteral("fn_%1").arg(f), "integer", "integer", 'f'});
    s.functions.push_back({"pg_catalog", "count", "\"any\"", "bigint", 'a'});
    s.functions.push_back({"pg_catalog", "sum", "numeric", "numeric", 'a'});
    s.functions.push_back({"pg_catalog", "now", "", "timestamp with time zone", 'f'});
    s.functions.push_back({"pg_catalog", "lower", "text", "text", 'f'});
    for (int t = 0; t < 200; ++t)
        s.types.push_back({QStringLiteral("pg_catalog"), QStringLiteral("type_%1").arg(t)});
    return s;
}

inline QByteArray tableRef(int t)
{
    const QByteArray name = "table_" + QByteArray::number(t);
    // public tables stay unqualified because public is first on the snapshot's search path:
    // tableRef(30) is "table_30", tableRef(23) is "s2.table_23".
    return t % 10 == 0 ? name : "s" + QByteArray::number(t % 10 - 1) + "." + name;
}

// One statement of a mixed script, ending in ";\n".
inline QByteArray generatedStatement(QRandomGenerator &rng, int tables, int n)
{
    const int a = int(rng.bounded(tables));
    const int b = int(rng.bounded(tables));
    const QByteArray id = QByteArray::number(n);
    // Each call draws in a fixed order, two table indexes and then the shape, so a seeded sequence
    // stays reproducible.
    switch (rng.bounded(8)) {
    case 0:
        // The literal 'a;b' puts a semicolon inside a string, within a statement.
        return "SELECT x.id, x.col_1, y.col_2, count(*) AS n\n  FROM " + tableRef(a) + " x\n  JOIN " + tableRef(b)
            + " y ON y.id = x.id\n WHERE x.col_3 > 10 AND lower(y.col_4) <> 'a;b'\n GROUP BY 1, 2, 3 ORDER BY n DESC;\n";
    case 1:
        return "WITH recent AS (\n  SELECT id, col_1 FROM " + tableRef(a) + " WHERE col_2 IS NOT NULL\n)\n"
               "SELECT r.id, r.col_1, t.col_5\n  FROM recent r\n  JOIN " + tableRef(b) + " t ON t.id = r.id;\n";
    case 2:
        return "INSERT INTO " + tableRef(a) + " (id, col_1, col_2) VALUES (" + id + ", 'x', 'y');\n";
    case 3:
        return "UPDATE " + tableRef(a) + " SET col_1 = 'v', col_2 = now()::text\n WHERE id = " + id + ";\n";
    case 4:
        return "DELETE FROM " + tableRef(a) + " d USING " + tableRef(b) + " u WHERE d.id = u.id AND u.col_3 = 1;\n";
    case 5:
        return "CREATE TABLE IF NOT EXISTS work_" + id + " (id integer PRIMARY KEY, label text, qty numeric(10,2));\n";
    case 6:
        // This case and the default carry dollar-quoted bodies holding semicolons, newlines and a
        // # line.
        return "CREATE OR REPLACE FUNCTION util_" + id + "(x integer) RETURNS integer\nLANGUAGE plpgsql AS $body$\n"
               "BEGIN\n  RETURN x * 2;\nEND\n$body$;\n";
    default:
        return "CREATE FUNCTION py_" + id + "(x integer) RETURNS integer LANGUAGE plpython3u AS $$\n"
               "# doubles\nreturn x * 2\n$$;\n";
    }
}

} // namespace tellmora::bench
