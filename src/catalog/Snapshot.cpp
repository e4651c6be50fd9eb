/*
 * Builds the catalog snapshot from one multi-statement query. snapshotQuery supplies six SELECTs,
 * and parseSnapshot reads their results strictly by position: search path, schemas, relations,
 * columns, functions, types. Small helpers turn cells into text, oids and single letters with
 * fallbacks, and parseTextArray decodes the array literals several statements return. Columns are
 * joined to relations by oid through a temporary map, so relations must be read first.
 * findRelation then resolves names against the finished snapshot.
 */
#include "catalog/Snapshot.h"

#include "pg/Result.h"

#include <unordered_map>

namespace tellmora::catalog {

namespace {

// libpq's PGRES_TUPLES_OK; the status is compared as the integer pg::Result reports.
constexpr int tuplesOk = 2;

QString text(const pg::Result &result, int row, int column)
{
    return QString::fromUtf8(result.value(row, column));
}

quint32 oidAt(const pg::Result &result, int row, int column)
{
    bool ok = false;
    const uint value = result.value(row, column).toUInt(&ok, 10);
    // An empty or non-numeric cell gives 0 instead of failing the parse.
    return ok ? value : 0;
}

char firstByte(const pg::Result &result, int row, int column, char fallback)
{
    const QByteArray value = result.value(row, column);
    // An empty cell gives the caller's fallback, e.g. 'r' for relkind, so the relation reads as a
    // table.
    return value.isEmpty() ? fallback : value.at(0);
}

} // namespace

QByteArray snapshotQuery()
{
    // Built on the first call and reused afterwards. The statement order here fixes the result
    // indexes parseSnapshot expects. Every statement but the first drops pg_toast and temporary
    // schemas with the same pattern.
    static const QByteArray query = QByteArrayLiteral(
        "SELECT current_schemas(true);"
        "SELECT n.nspname FROM pg_namespace n WHERE n.nspname !~ '^pg_(toast|temp_|toast_temp_)' "
        "ORDER BY 1;"
        "SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND n.nspname !~ "
        "'^pg_(toast|temp_|toast_temp_)' ORDER BY 2, 3;"
        "SELECT a.attrelid, a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND "
        "n.nspname !~ '^pg_(toast|temp_|toast_temp_)' ORDER BY a.attrelid, a.attnum;"
        "SELECT n.nspname, p.proname, pg_get_function_identity_arguments(p.oid), "
        "pg_get_function_result(p.oid), p.prokind, p.proargmodes, p.proargnames FROM pg_proc p "
        "JOIN pg_namespace n ON n.oid = "
        "p.pronamespace WHERE n.nspname !~ '^pg_(toast|temp_|toast_temp_)' ORDER BY 1, 2;"
        "SELECT n.nspname, format_type(t.oid, NULL), f.names, f.types FROM pg_type t JOIN pg_namespace n "
        "ON n.oid = t.typnamespace CROSS JOIN LATERAL (SELECT array_agg(a.attname ORDER BY a.attnum) AS "
        "names, array_agg(format_type(a.atttypid, a.atttypmod) ORDER BY a.attnum) AS types FROM "
        "pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped) f WHERE "
        "t.typtype IN ('b', 'c', 'd', 'e', 'r', 'm') AND t.typisdefined AND "
        "NOT EXISTS (SELECT FROM pg_type e WHERE e.oid = t.typelem AND e.typarray = t.oid) AND "
        "(t.typrelid = 0 OR (SELECT c.relkind FROM pg_class c WHERE c.oid = t.typrelid) = 'c') "
        "AND n.nspname !~ '^pg_(toast|temp_|toast_temp_)' ORDER BY 1, 2;");
    return query;
}

std::shared_ptr<const Snapshot> parseSnapshot(const std::vector<pg::Result> &results,
                                              int serverVersion)
{
    // A wrong count or any result that is not a tuple set rejects the whole snapshot, so a partial
    // catalog is never returned.
    if (results.size() != 6)
        return nullptr;
    for (const pg::Result &result : results) {
        if (result.status() != tuplesOk)
            return nullptr;
    }

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->serverVersion = serverVersion;

    const pg::Result &path = results[0];
    // current_schemas(true) gives one array, e.g. {pg_catalog,public}, which becomes the ordered
    // path findRelation walks.
    if (path.rowCount() > 0)
        snapshot->searchPath = parseTextArray(text(path, 0, 0));

    const pg::Result &schemas = results[1];
    for (int row = 0; row < schemas.rowCount(); ++row)
        snapshot->schemas.append(text(schemas, row, 0));

    const pg::Result &relations = results[2];
    // Maps each relation's oid to its index in snapshot->relations; for a repeated oid, the later
    // row wins.
    std::unordered_map<quint32, size_t> byOid;
    byOid.reserve(static_cast<size_t>(relations.rowCount()));
    snapshot->relations.reserve(static_cast<size_t>(relations.rowCount()));
    for (int row = 0; row < relations.rowCount(); ++row) {
        Snapshot::Relation relation;
        relation.oid = oidAt(relations, row, 0);
        relation.schema = text(relations, row, 1);
        relation.name = text(relations, row, 2);
        relation.relkind = firstByte(relations, row, 3, 'r');
        byOid[relation.oid] = snapshot->relations.size();
        snapshot->relations.push_back(std::move(relation));
    }

    const pg::Result &columns = results[3];
    for (int row = 0; row < columns.rowCount(); ++row) {
        // Column rows arrive ordered by relation and attnum, so appending keeps each relation's
        // columns in table order. Rows whose oid matches no relation are dropped.
        const auto found = byOid.find(oidAt(columns, row, 0));
        if (found == byOid.end())
            continue;
        snapshot->relations[found->second].columns.push_back(
            {text(columns, row, 1), text(columns, row, 2)});
    }

    const pg::Result &functions = results[4];
    snapshot->functions.reserve(static_cast<size_t>(functions.rowCount()));
    for (int row = 0; row < functions.rowCount(); ++row) {
        snapshot->functions.push_back({text(functions, row, 0), text(functions, row, 1),
                                       text(functions, row, 2), text(functions, row, 3),
                                       firstByte(functions, row, 4, 'f'), {}});
        // Modes are there only when some parameter is not IN.
        if (functions.columnCount() < 7 || functions.value(row, 5).isEmpty())
            continue;
        // modes and names are parallel arrays. Example: modes {i,o,b} with names {x,"",total} give
        // outputs column1 and total. The input x is skipped, and the unnamed OUT takes its 1-based
        // place among the outputs.
        const QStringList modes = parseTextArray(text(functions, row, 5));
        const QStringList names = parseTextArray(text(functions, row, 6));
        QStringList &outputs = snapshot->functions.back().outputs;
        // Holds only the state of the latest output, which is all the one-output check below
        // needs.
        bool unnamed = false;
        for (qsizetype i = 0; i < modes.size(); ++i) {
            if (modes[i] != QLatin1String("o") && modes[i] != QLatin1String("b"))
                continue;
            // The server names an unnamed one by its place among the outputs.
            const QString name = names.value(i);
            unnamed = name.isEmpty();
            outputs << (unnamed ? QStringLiteral("column%1").arg(outputs.size() + 1) : name);
        }
        // A single unnamed output makes a scalar function, whose column takes the alias.
        if (outputs.size() == 1 && unnamed)
            outputs.clear();
    }

    const pg::Result &types = results[5];
    snapshot->types.reserve(static_cast<size_t>(types.rowCount()));
    for (int row = 0; row < types.rowCount(); ++row) {
        snapshot->types.push_back({text(types, row, 0), text(types, row, 1)});
        // Only composite types have fields; the other rows have nulls there.
        if (types.columnCount() < 4 || types.value(row, 2).isEmpty())
            continue;
        // Two parallel arrays aggregated in attnum order; a missing type text becomes an empty
        // string through value(i).
        const QStringList names = parseTextArray(text(types, row, 2));
        const QStringList typeTexts = parseTextArray(text(types, row, 3));
        std::vector<Snapshot::Column> &fields = snapshot->types.back().fields;
        fields.reserve(size_t(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i)
            fields.push_back({names[i], typeTexts.value(i)});
    }

    return snapshot;
}

QStringList parseTextArray(const QString &text)
{
    QStringList elements;
    // Anything not wrapped in braces, including an empty cell, gives an empty list.
    if (text.size() < 2 || !text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
        return elements;

    // The characters between the braces; a backslash can only escape one of them.
    const qsizetype end = text.size() - 1;
    bool inQuotes = false;
    // Set once an element has begun, so a quoted empty element ("") is kept, while "{}" yields no
    // elements.
    bool started = false;
    QString current;
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else if (c == QLatin1Char('\\') && i + 1 < end) {
                // Inside quotes a backslash takes the next character literally, so "a\"b" gives
                // a"b. Outside quotes a backslash is kept as is.
                current.append(text.at(++i));
            } else {
                current.append(c);
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            started = true;
        } else if (c == QLatin1Char(',')) {
            elements.append(current);
            current.clear();
            started = false;
        } else {
            current.append(c);
            started = true;
        }
    }
    // The last element has no trailing comma, so it is added here. After a final comma nothing is
    // pending, so "{a,}" gives just a.
    if (started || !current.isEmpty())
        elements.append(current);
    return elements;
}

const Snapshot::Relation *Snapshot::findRelation(const QString &schema, const QString &name) const
{
    if (!schema.isEmpty()) {
        for (const Relation &relation : relations) {
            if (relation.schema == schema && relation.name == name)
                return &relation;
        }
        return nullptr;
    }
    // Path order decides. With path {app,public} and a table orders in both, the one in app is
    // returned.
    for (const QString &pathSchema : searchPath) {
        for (const Relation &relation : relations) {
            if (relation.schema == pathSchema && relation.name == name)
                return &relation;
        }
    }
    return nullptr;
}

} // namespace tellmora::catalog
