/*
 * Fills a catalog snapshot by hand so language tests see a fixed set of schemas, relations of each
 * relkind, overloaded functions and types, with public searched before pg_catalog.
 */
#pragma once

// A small hand-made catalog snapshot for language tests.
#include "catalog/Snapshot.h"

namespace tellmora::test {

inline catalog::Snapshot languageSnapshot()
{
    using catalog::Snapshot;
    Snapshot s;
    // 150000 is the PQserverVersion form of version 15.
    s.serverVersion = 150000;
    s.searchPath = {"public", "pg_catalog"};
    s.schemas = {"pg_catalog", "public", "sales"};
    s.relations.push_back({100, "public", "t", 'r', {{"id", "integer"}, {"name", "text"}}});
    s.relations.push_back({101, "public", "orders", 'r', {{"id", "integer"}, {"total", "numeric(10,2)"}}});
    s.relations.push_back({102, "public", "v", 'v', {{"x", "integer"}}});
    // A mixed-case name and a partitioned table ('p'), in a schema that is off the search path.
    s.relations.push_back({103, "sales", "Mixed", 'p', {{"Id", "bigint"}}});
    s.relations.push_back({104, "sales", "fx", 'f', {}});
    s.relations.push_back({105, "sales", "mv", 'm', {{"a", "text"}}});
    s.relations.push_back({1259, "pg_catalog", "pg_class", 'r', {{"oid", "oid"}, {"relname", "name"}}});
    s.functions.push_back({"pg_catalog", "count", "\"any\"", "bigint", 'a'});
    // There are two count overloads: one taking "any" and one with an empty argument list.
    s.functions.push_back({"pg_catalog", "count", "", "bigint", 'a'});
    s.functions.push_back({"public", "f", "integer", "integer", 'f'});
    s.functions.push_back({"sales", "g", "text", "void", 'f'});
    s.types.push_back({"pg_catalog", "integer"});
    s.types.push_back({"public", "mood"});
    s.types.push_back({"sales", "sales.money2"});
    return s;
}

} // namespace tellmora::test
