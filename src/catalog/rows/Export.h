#pragma once

#include "pg/RowStore.h"

#include <QChar>
#include <QMetaType>
#include <QString>
#include <QTextStream>

#include <vector>

namespace tellmora::catalog {

enum class ExportFormat : int { Csv = 0, Tsv = 1, TextTable = 2, SqlInsert = 3, SqlBulkInsert = 4 };

struct ExportOptions
{
    ExportFormat format = ExportFormat::Csv;
    bool header = true;                    // CSV, tab-separated, text table
    QChar delimiter = QLatin1Char(',');    // CSV only; tab-separated always uses a tab
    QString nullText;                      // empty: the format's own NULL form
    // The table the SQL formats name; may be schema-qualified. Every part that
    // is not already a well-formed quoted identifier is quoted on output.
    QString tableName = QStringLiteral("table_name");
    int rowsPerStatement = 100;            // bulk INSERT; below 2 means one row per statement
    int maxColumnWidth = 0;                // text table; 0 or less: no limit
    int maxRows = 0;                       // 0 or less: no limit
    std::vector<int> rows;                 // row-store rows in output order; empty: all
    // Text table: the rows its closing "… n more rows" line counts against,
    // when the store holds only the first of them; -1: those of rows or the store.
    qsizetype rowsAsked = -1;
    std::vector<int> columns;              // row-store columns in output order; empty: all
};

// Writes the rows in the chosen format; every line ends with "\n". Nothing is
// written without columns or for an unknown format. Write errors stay with the
// stream's device. CSV, tab-separated and SQL keep the stored bytes of values
// and column names when the stream writes UTF-8 to a device, also bytes that
// are not UTF-8; the text table and a stream on a string get decoded text.
void exportRows(const pg::RowStore &store, const ExportOptions &options, QTextStream &stream);
QString exportRows(const pg::RowStore &store, const ExportOptions &options);
// The text table (whatever options.format says) as UTF-8: the bytes of the
// text exportRows gives for it.
QByteArray textTableUtf8(const pg::RowStore &store, const ExportOptions &options);

QString formatName(ExportFormat format);
QString fileSuffix(ExportFormat format);
QString fileFilter(ExportFormat format);
bool isNumericType(unsigned oid);

// A table name as generated SQL writes it: split at dots outside double
// quotes; a part already written as a quoted identifier stays, every other
// part goes through the identifier quoting.
QString qualifiedTableName(const QString &name);

// A string literal that means the same under either setting of
// standard_conforming_strings: E'...' with backslashes doubled when the text
// has a backslash, quotes doubled in both forms.
QByteArray sqlStringLiteral(QByteArrayView bytes);

// The text is a plain number literal the server reads as a number
// (no NaN or Infinity, which must be quoted).
bool isNumberLiteral(QByteArrayView text);

} // namespace tellmora::catalog

Q_DECLARE_METATYPE(tellmora::catalog::ExportOptions)
