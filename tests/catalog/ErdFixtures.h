#pragma once

#include "catalog/diagram/Erd.h"

#include <QFile>
#include <QString>

#include <initializer_list>

namespace tellmora::test {

// A table for diagram tests: key columns written "name:type:flags" with flags
// p (primary key), f (foreign key) and n (not null).
inline catalog::ErdNode erdTable(quint32 oid, const QString &schema, const QString &name,
                                 std::initializer_list<const char *> columns = {}, int omitted = 0)
{
    catalog::ErdNode node;
    node.oid = oid;
    node.schema = schema;
    node.name = name;
    node.omittedColumns = omitted;
    for (const char *column : columns) {
        const QStringList parts = QString::fromUtf8(column).split(QLatin1Char(':'));
        catalog::ErdColumn c;
        c.name = parts.value(0);
        c.type = parts.value(1);
        const QString flags = parts.value(2);
        c.primaryKey = flags.contains(QLatin1Char('p'));
        c.foreignKey = flags.contains(QLatin1Char('f'));
        c.notNull = flags.contains(QLatin1Char('n'));
        node.columns.push_back(c);
    }
    return node;
}

inline catalog::ErdEdge erdKey(const QString &name, quint32 from, quint32 to, const QStringList &fromColumns = {},
                               const QStringList &toColumns = {}, bool mandatory = false)
{
    return catalog::ErdEdge{name, from, to, fromColumns, toColumns, mandatory};
}

// An expected-output file of tests/data; TELLMORA_WRITE_EXPECTED=1 rewrites it
// from the actual text first (review the change with git diff).
inline QString expectedText(const QString &name, const QString &actual)
{
    QFile file(QStringLiteral(TELLMORA_TEST_DATA "/") + name);
    if (qEnvironmentVariableIsSet("TELLMORA_WRITE_EXPECTED") && file.open(QIODevice::WriteOnly))
        file.write(actual.toUtf8());
    file.close();
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing expected file %1>").arg(name);
    return QString::fromUtf8(file.readAll());
}

} // namespace tellmora::test
