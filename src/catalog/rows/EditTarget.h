#pragma once

#include "pg/Result.h"
#include "pg/RowStore.h"
#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace tellmora::catalog {

// The table behind an editable result; a default one is not editable.
struct EditTarget
{
    QString schema;
    QString table;
    std::vector<QString> columnNames; // per result column; empty when not from the table
    std::vector<bool> readOnly;       // per result column: generated or identity ALWAYS
    std::vector<int> keyColumns;      // result columns of the primary key, in key order
    QString error;                    // why the result is not editable
    // Known from the lookup even when not editable: the table is in the
    // session's temporary schema, and the role (current_user) it ran as.
    bool temporary = false;
    QString role;
};

struct CellChange
{
    int column = 0;
    std::optional<QByteArray> value; // nullopt: NULL
};

// One pending change of one row, in the server's text form.
struct RowEdit
{
    enum Kind : int { Update = 0, Insert = 1, Delete = 2 };
    Kind kind = Update;
    std::vector<std::optional<QByteArray>> keyValues; // fetched key values, key order
    std::vector<CellChange> cells;                    // ascending by column
};

// The one table the result's columns come from, or 0 with the reason.
unsigned sourceTable(const pg::RowStore &rows, QString *error);
// Two catalog statements (relation, key, whether its schema is the session's
// temporary one and the current role; then columns and what their types
// hold) in one text.
QByteArray editTargetQuery(unsigned oid);
// The target from the rows, the two results of editTargetQuery and the
// statement that produced the rows (as sent, its plain strings read as the
// server read them). Editable only when every row provably shows one row of
// the table: the statement reads the table once, and the key's text
// identifies that row exactly and reads back as a key, whatever the settings
// when it is sent back (it must not depend on search_path, lc_monetary,
// extra_float_digits or array_nulls, and must read alike under every
// DateStyle and IntervalStyle).
EditTarget editTarget(const pg::RowStore &rows, const std::vector<pg::Result> &results,
                      const QByteArray &statement, sql::PlainStrings strings = sql::PlainStrings::Standard);
// One statement per edit that needs one, without semicolons. Literals mean the
// same under either setting of standard_conforming_strings.
QList<QByteArray> dmlStatements(const EditTarget &target, const std::vector<RowEdit> &edits);
// The command tag says exactly one row was inserted, updated or deleted.
bool changedOneRow(const QByteArray &commandTag);

} // namespace tellmora::catalog
