#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace tellmora::pg {
class Result;
}

namespace tellmora::catalog {

// An immutable picture of one database's catalog, shared between threads as
// std::shared_ptr<const Snapshot>; nothing changes it after parseSnapshot.
struct Snapshot
{
    struct Column
    {
        QString name;
        QString type; // as format_type writes it, modifier included
    };

    struct Relation
    {
        quint32 oid = 0;
        QString schema;
        QString name;
        char relkind = 'r'; // 'r', 'p', 'v', 'm' or 'f'
        std::vector<Column> columns;
    };

    struct Function
    {
        QString schema;
        QString name;
        QString arguments; // identity argument list
        QString result;
        char kind = 'f'; // pg_proc.prokind
        // The names of its OUT and INOUT parameters: the columns of the rows
        // it returns; empty when it has none.
        QStringList outputs = {};
    };

    struct Type
    {
        QString schema;
        QString name; // format_type(oid, NULL)
        // The attributes of a composite type in order; empty for other types.
        std::vector<Column> fields = {};
    };

    int serverVersion = 0;
    QStringList searchPath;
    QStringList schemas;
    std::vector<Relation> relations;
    std::vector<Function> functions;
    std::vector<Type> types;

    // Exact, case-sensitive lookup; an empty schema searches the search path in order.
    const Relation *findRelation(const QString &schema, const QString &name) const;
};

// The six-statement catalog query, sent as one simple query.
QByteArray snapshotQuery();

// The snapshot built from the six results of snapshotQuery(), or null.
std::shared_ptr<const Snapshot> parseSnapshot(const std::vector<pg::Result> &results,
                                              int serverVersion);

// Elements of a one-dimensional array literal in text form ("{a,\"b c\"}").
QStringList parseTextArray(const QString &text);

} // namespace tellmora::catalog
