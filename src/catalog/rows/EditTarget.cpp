#include "catalog/rows/EditTarget.h"

#include "catalog/rows/Export.h"
#include "catalog/names/Names.h"

#include <map>
#include <set>

namespace tellmora::catalog {

namespace {

QByteArray sqlLiteral(const std::optional<QByteArray> &value)
{
    if (!value)
        return QByteArrayLiteral("NULL");
    return sqlStringLiteral(*value);
}

QByteArray columnName(const EditTarget &target, int column)
{
    return scope::quoted(target.columnNames[size_t(column)]).toUtf8();
}

QByteArray keyCondition(const EditTarget &target, const RowEdit &edit)
{
    QByteArray out = " WHERE ";
    for (size_t i = 0; i < target.keyColumns.size(); ++i) {
        if (i > 0)
            out += " AND ";
        out += columnName(target, target.keyColumns[i]);
        out += " = ";
        out += sqlLiteral(i < edit.keyValues.size() ? edit.keyValues[i] : std::nullopt);
    }
    return out;
}

} // namespace

unsigned sourceTable(const pg::RowStore &rows, QString *error)
{
    std::set<unsigned> tables;
    for (const pg::RowStore::Column &column : rows.columns)
        if (column.table != 0)
            tables.insert(column.table);
    if (tables.size() == 1)
        return *tables.begin();
    if (error)
        *error = tables.empty() ? QStringLiteral("The result does not come from a table.")
                                : QStringLiteral("The result has columns from several tables.");
    return 0;
}

QByteArray editTargetQuery(unsigned oid)
{
    const QByteArray id = QByteArray::number(oid);
    return "SELECT n.nspname, c.relname, c.relkind, coalesce((SELECT i.indkey::text FROM pg_index i "
           "WHERE i.indrelid = c.oid AND i.indisprimary), '') FROM pg_class c JOIN pg_namespace n "
           "ON n.oid = c.relnamespace WHERE c.oid = "
        + id
        + ";SELECT a.attnum, a.attname, a.attgenerated <> '' OR a.attidentity = 'a' FROM pg_attribute a "
          "WHERE a.attrelid = "
        + id + " AND a.attnum > 0 AND NOT a.attisdropped;";
}

EditTarget editTarget(const pg::RowStore &rows, const std::vector<pg::Result> &results)
{
    EditTarget target;
    const unsigned oid = sourceTable(rows, &target.error);
    if (oid == 0)
        return target;
    if (results.size() != 2 || results[0].isError() || results[1].isError() || results[0].rowCount() != 1
        || results[0].columnCount() < 4 || results[1].columnCount() < 3) {
        target.error = QStringLiteral("The table could not be looked up.");
        return target;
    }
    const pg::Result &relation = results[0];
    target.schema = QString::fromUtf8(relation.value(0, 0));
    target.table = QString::fromUtf8(relation.value(0, 1));
    const QByteArray kind = relation.value(0, 2);
    if (kind != "r" && kind != "p") {
        target.error = QStringLiteral("%1.%2 is not a table.").arg(target.schema, target.table);
        return target;
    }

    struct Attribute
    {
        QString name;
        bool readOnly = false;
    };
    std::map<int, Attribute> attributes;
    const pg::Result &columns = results[1];
    for (int r = 0; r < columns.rowCount(); ++r)
        attributes[columns.value(r, 0).toInt()] = {QString::fromUtf8(columns.value(r, 1)),
                                                   columns.value(r, 2) == "t"};

    const size_t count = rows.columns.size();
    target.columnNames.assign(count, QString());
    target.readOnly.assign(count, false);
    std::map<int, int> carriers; // attnum -> first result column showing it
    for (size_t c = 0; c < count; ++c) {
        const pg::RowStore::Column &column = rows.columns[c];
        if (column.table != oid)
            continue;
        const auto found = attributes.find(column.tableColumn);
        if (found == attributes.end())
            continue;
        target.columnNames[c] = found->second.name;
        target.readOnly[c] = found->second.readOnly;
        carriers.emplace(column.tableColumn, int(c));
    }

    const QString key = QString::fromUtf8(relation.value(0, 3)).trimmed();
    if (key.isEmpty()) {
        target.error = QStringLiteral("%1.%2 has no primary key.").arg(target.schema, target.table);
        return target;
    }
    std::vector<int> keyColumns;
    QStringList missing;
    for (const QString &part : key.split(QLatin1Char(' '))) {
        const int attnum = part.toInt();
        const auto carrier = carriers.find(attnum);
        if (carrier != carriers.end()) {
            keyColumns.push_back(carrier->second);
        } else {
            const auto found = attributes.find(attnum);
            missing << (found == attributes.end() ? QString() : found->second.name);
        }
    }
    if (!missing.isEmpty()) {
        target.error = QStringLiteral("The result lacks the primary key column(s) %1.")
                           .arg(missing.join(QLatin1String(", ")));
        return target;
    }
    target.keyColumns = std::move(keyColumns);
    return target;
}

QList<QByteArray> dmlStatements(const EditTarget &target, const std::vector<RowEdit> &edits)
{
    const QByteArray table = scope::quoted(target.schema).toUtf8() + '.' + scope::quoted(target.table).toUtf8();
    QList<QByteArray> statements;
    for (const RowEdit &edit : edits) {
        switch (edit.kind) {
        case RowEdit::Delete:
            statements << "DELETE FROM " + table + keyCondition(target, edit);
            break;
        case RowEdit::Update: {
            if (edit.cells.empty())
                break;
            QByteArray sql = "UPDATE " + table + " SET ";
            for (size_t i = 0; i < edit.cells.size(); ++i) {
                if (i > 0)
                    sql += ", ";
                sql += columnName(target, edit.cells[i].column) + " = " + sqlLiteral(edit.cells[i].value);
            }
            statements << sql + keyCondition(target, edit);
            break;
        }
        case RowEdit::Insert: {
            if (edit.cells.empty()) {
                statements << "INSERT INTO " + table + " DEFAULT VALUES";
                break;
            }
            QByteArray names;
            QByteArray values;
            for (size_t i = 0; i < edit.cells.size(); ++i) {
                if (i > 0) {
                    names += ", ";
                    values += ", ";
                }
                names += columnName(target, edit.cells[i].column);
                values += sqlLiteral(edit.cells[i].value);
            }
            statements << "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
            break;
        }
        }
    }
    return statements;
}

bool changedOneRow(const QByteArray &commandTag)
{
    return commandTag == "INSERT 0 1" || commandTag == "UPDATE 1" || commandTag == "DELETE 1";
}

} // namespace tellmora::catalog
