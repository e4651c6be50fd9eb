#include "catalog/rows/Export.h"

#include "catalog/names/Names.h"
#include "sql/Check.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QStringConverter>

#include <algorithm>
#include <type_traits>

namespace tellmora::catalog {

namespace {

const char *const Context = "tellmora::catalog";

// Long exports are assembled in a buffer and handed on in blocks, at line
// ends only so that no character is split between two blocks: one stream
// call per field costs more than the formatting itself. A QString buffer
// (the text table) goes to the stream. A QByteArray buffer keeps the stored
// bytes (CSV, tab-separated, SQL): with a UTF-8 stream on a device they go to
// the device as they are, so values that are not UTF-8 (a SQL_ASCII
// database) are written as stored, never replaced; a stream on a string, or
// in another encoding, gets the text decoded.
template <class Buffer>
class Sink
{
    static constexpr bool Bytes = std::is_same_v<Buffer, QByteArray>;

public:
    explicit Sink(QTextStream &stream)
        : stream(stream),
          device(Bytes && stream.string() == nullptr && stream.encoding() == QStringConverter::Utf8 ? stream.device()
                                                                                                  : nullptr)
    {
        if (device)
            stream.flush(); // what the stream holds goes first
        buffer.reserve(Block + 1024);
    }
    ~Sink() { flush(); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    Buffer &out() { return buffer; }
    void endLine()
    {
        if constexpr (Bytes)
            buffer += '\n';
        else
            buffer += QLatin1Char('\n');
        if (buffer.size() >= Block)
            flush();
    }
    void flush()
    {
        if (buffer.isEmpty())
            return;
        if constexpr (Bytes) {
            if (device)
                device->write(buffer); // a failure stays with the device for the caller
            else
                stream << QString::fromUtf8(buffer);
        } else {
            stream << buffer;
        }
        buffer.clear();
    }

private:
    static constexpr qsizetype Block = 1 << 16;
    QTextStream &stream;
    QIODevice *device;
    Buffer buffer;
};

std::vector<int> exportColumns(const pg::RowStore &store, const ExportOptions &options)
{
    if (!options.columns.empty())
        return options.columns;
    std::vector<int> columns(store.columns.size());
    for (size_t c = 0; c < columns.size(); ++c)
        columns[c] = int(c);
    return columns;
}

std::vector<int> exportRowIndexes(const pg::RowStore &store, const ExportOptions &options)
{
    std::vector<int> rows;
    if (options.rows.empty()) {
        int n = store.rowCount;
        if (options.maxRows > 0 && options.maxRows < n)
            n = options.maxRows;
        rows.resize(size_t(n));
        for (int r = 0; r < n; ++r)
            rows[size_t(r)] = r;
        return rows;
    }
    for (const int r : options.rows) {
        if (r < 0 || r >= store.rowCount)
            continue;
        if (options.maxRows > 0 && int(rows.size()) >= options.maxRows)
            break;
        rows.push_back(r);
    }
    return rows;
}

bool isControl(char16_t c)
{
    return c < 0x20 || c == 0x7f;
}

// The first or last character of UTF-8 bytes is white space (Unicode white
// space, as QChar::isSpace). Bytes that are not UTF-8 are no white space.
bool endIsSpace(QByteArrayView text, bool last)
{
    if (text.isEmpty())
        return false;
    const uchar edge = uchar(last ? text.back() : text.front());
    if (edge < 0x80)
        return QChar::isSpace(char32_t(edge));
    qsizetype from = 0;
    qsizetype length = std::min<qsizetype>(4, text.size());
    if (last) {
        from = text.size() - 1;
        while (from > 0 && from > text.size() - 4 && (uchar(text[from]) & 0xc0) == 0x80)
            --from;
        length = text.size() - from;
    }
    const QString decoded = QString::fromUtf8(text.sliced(from, length));
    if (decoded.isEmpty())
        return false;
    const char32_t c = last ? QStringView(decoded).toUcs4().back() : QStringView(decoded).toUcs4().front();
    return c != 0xfffd && QChar::isSpace(c);
}

// What a CSV field must not hold unquoted: the delimiter, a quote, a line
// break or any other control character.
class FieldRules
{
public:
    explicit FieldRules(QChar delimiter) : delimiter(QString(delimiter).toUtf8())
    {
        for (int b = 0; b < 256; ++b)
            special[b] = isControl(char16_t(b)) || b == '"';
        if (this->delimiter.size() == 1)
            special[uchar(this->delimiter[0])] = true;
    }

    bool breaksRecord(QByteArrayView text) const
    {
        for (const char c : text)
            if (special[uchar(c)])
                return true;
        return delimiter.size() > 1 && text.contains(delimiter);
    }

    const QByteArray delimiter;

private:
    bool special[256];
};

void quotedField(QByteArray &out, QByteArrayView text)
{
    out += '"';
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// Quoted when the field breaks the record, starts or ends with white space,
// reads back as NULL (the NULL text itself), or, alone on its line, is "\."
// (the end-of-data line of COPY and psql). The empty string is quoted unless
// a NULL text keeps it apart from NULL.
void csvField(QByteArray &out, QByteArrayView text, const FieldRules &rules, bool alone,
              QByteArrayView nullText = {})
{
    if (text.isEmpty() && !nullText.isEmpty())
        return;
    if (text.isEmpty() || text == nullText || rules.breaksRecord(text) || endIsSpace(text, false)
        || endIsSpace(text, true) || (alone && text == QByteArrayView("\\.")))
        quotedField(out, text);
    else
        out += text;
}

void writeDelimited(const pg::RowStore &store, const ExportOptions &options, QTextStream &stream)
{
    const FieldRules rules(options.format == ExportFormat::Csv ? options.delimiter : QChar(u'\t'));
    const QByteArray &delimiter = rules.delimiter;
    const std::vector<int> columns = exportColumns(store, options);
    const std::vector<int> rows = exportRowIndexes(store, options);
    const bool alone = columns.size() == 1;
    const QByteArray nullText = options.nullText.toUtf8();
    Sink<QByteArray> sink(stream);
    QByteArray &out = sink.out();
    if (options.header) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                out += delimiter;
            csvField(out, store.columns[size_t(columns[i])].nameBytes, rules, alone);
        }
        sink.endLine();
    }
    // A NULL text holding the delimiter, a quote or a line break would split
    // or break the record; it is then written quoted.
    QByteArray nullField;
    if (rules.breaksRecord(nullText))
        quotedField(nullField, nullText);
    else
        nullField = nullText;
    for (const int r : rows) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                out += delimiter;
            const int c = columns[i];
            if (store.isNull(r, c))
                out += nullField;
            else
                csvField(out, store.value(r, c), rules, alone, nullText);
        }
        sink.endLine();
    }
}

// Cut to the limit without splitting a surrogate pair.
QString truncatedCell(const QString &text, int limit)
{
    if (limit <= 0 || text.size() <= limit)
        return text;
    qsizetype keep = std::max(1, limit - 1);
    if (keep < text.size() && text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

// Tabs become spaces, line feeds "\n", carriage returns vanish and other
// control characters show as their control pictures, so one row stays one line.
QString tableCellText(const pg::RowStore &store, int row, int column, const QString &nullText, int limit)
{
    if (store.isNull(row, column))
        return truncatedCell(nullText, limit);
    QByteArrayView bytes = store.value(row, column);
    // Under a limit only the start is read, cut at a character boundary: a
    // value of hundreds of megabytes is never decoded whole to show a line.
    bool cutShort = false;
    if (limit > 0 && bytes.size() > qsizetype(limit) * 4 + 4) {
        qsizetype keep = qsizetype(limit) * 4 + 4;
        while (keep > 0 && (uchar(bytes.at(keep)) & 0xc0) == 0x80)
            --keep;
        bytes = bytes.first(keep);
        cutShort = true;
    }
    const QString value = QString::fromUtf8(bytes);
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u == u'\t')
            out += QLatin1String("    ");
        else if (u == u'\r')
            continue;
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u < 0x20)
            out += QChar(char16_t(0x2400 + u));
        else if (u == 0x7f)
            out += QChar(char16_t(0x2421));
        else
            out += c;
    }
    if (cutShort && out.size() < limit)
        return out + QChar(0x2026); // more bytes follow all the same
    if (cutShort && out.size() == limit)
        return truncatedCell(out + QChar(0x2026), limit);
    return truncatedCell(out, limit);
}

// A value the text table shows as stored: printable ASCII within the limit.
bool showsAsStored(QByteArrayView bytes, int limit)
{
    if (limit > 0 && bytes.size() > limit)
        return false;
    for (const char c : bytes)
        if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
            return false;
    return true;
}

// Column widths count UTF-16 units, as the text is shown.
qsizetype tableCellWidth(const pg::RowStore &store, int row, int column, const QString &nullText, int limit)
{
    if (!store.isNull(row, column) && showsAsStored(store.value(row, column), limit))
        return store.value(row, column).size();
    return tableCellText(store, row, column, nullText, limit).size();
}

// The text table written as text, in blocks to a stream.
class TextTableToStream
{
public:
    explicit TextTableToStream(QTextStream &stream) : sink(stream) {}
    void reserve(qsizetype) {}
    void text(const QString &text) { sink.out() += text; }
    void text(QLatin1String text) { sink.out() += text; }
    void repeat(char c, qsizetype n) { sink.out() += QString(n, QLatin1Char(c)); }
    // Returns the cell's width.
    qsizetype cell(const pg::RowStore &store, int row, int column, const QString &nullText, int limit)
    {
        const QString text = tableCellText(store, row, column, nullText, limit);
        sink.out() += text;
        return text.size();
    }
    void endLine() { sink.endLine(); }

private:
    Sink<QString> sink;
};

// The same text built at once as UTF-8, for an editor that holds UTF-8:
// values shown as stored are copied, not decoded and encoded again.
class TextTableToBytes
{
public:
    explicit TextTableToBytes(QByteArray &out) : out(out) {}
    void reserve(qsizetype size) { out.reserve(size); }
    void text(const QString &text) { out += text.toUtf8(); }
    void text(QLatin1String text) { out += QByteArrayView(text.data(), text.size()); }
    void repeat(char c, qsizetype n) { out.append(n, c); }
    qsizetype cell(const pg::RowStore &store, int row, int column, const QString &nullText, int limit)
    {
        if (!store.isNull(row, column) && showsAsStored(store.value(row, column), limit)) {
            out += store.value(row, column);
            return store.value(row, column).size();
        }
        const QString text = tableCellText(store, row, column, nullText, limit);
        out += text.toUtf8();
        return text.size();
    }
    void endLine() { out += '\n'; }

private:
    QByteArray &out;
};

template <typename Out>
void writeTextTable(const pg::RowStore &store, const ExportOptions &options, Out &out)
{
    const std::vector<int> columns = exportColumns(store, options);
    const std::vector<int> rows = exportRowIndexes(store, options);
    const QString nullText = options.nullText.isEmpty() ? QStringLiteral("[NULL]") : options.nullText;
    const int limit = options.maxColumnWidth;
    const size_t n = columns.size();

    std::vector<QString> names(n);
    std::vector<qsizetype> widths(n);
    std::vector<bool> numeric(n);
    for (size_t i = 0; i < n; ++i) {
        const pg::RowStore::Column &column = store.columns[size_t(columns[i])];
        names[i] = truncatedCell(column.name, limit);
        widths[i] = names[i].size();
        numeric[i] = isNumericType(column.type);
    }
    for (const int r : rows)
        for (size_t i = 0; i < n; ++i)
            widths[i] = std::max(widths[i], tableCellWidth(store, r, columns[i], nullText, limit));
    // Each line is as wide as every other, in UTF-16 units: as many bytes
    // when the text is ASCII.
    qsizetype line = n > 0 ? 3 * qsizetype(n - 1) + 1 : 1;
    for (const qsizetype width : widths)
        line += width;
    out.reserve(line * (qsizetype(rows.size()) + 3));

    if (options.header) {
        for (size_t i = 0; i < n; ++i) {
            if (i > 0)
                out.text(QLatin1String(" | "));
            out.text(names[i]);
            if (i + 1 < n)
                out.repeat(' ', widths[i] - names[i].size());
        }
        out.endLine();
        for (size_t i = 0; i < n; ++i) {
            if (i > 0)
                out.text(QLatin1String("-+-"));
            out.repeat('-', widths[i]);
        }
        out.endLine();
    }
    for (const int r : rows) {
        for (size_t i = 0; i < n; ++i) {
            if (i > 0)
                out.text(QLatin1String(" | "));
            if (numeric[i] && !store.isNull(r, columns[i])) {
                out.repeat(' ', widths[i] - tableCellWidth(store, r, columns[i], nullText, limit));
                out.cell(store, r, columns[i], nullText, limit);
            } else {
                const qsizetype width = out.cell(store, r, columns[i], nullText, limit);
                if (i + 1 < n)
                    out.repeat(' ', widths[i] - width);
            }
        }
        out.endLine();
    }
    const qsizetype asked = options.rowsAsked >= 0 ? options.rowsAsked
                            : options.rows.empty() ? store.rowCount
                                                   : qsizetype(options.rows.size());
    const qsizetype missing = asked - qsizetype(rows.size());
    if (missing > 0) {
        out.text(missing == 1 ? QCoreApplication::translate(Context, "… 1 more row")
                              : QCoreApplication::translate(Context, "… %1 more rows").arg(missing));
        out.endLine();
    }
}

// float4 and float8 keep a negative zero; unquoted it reads back as the integer 0.
bool isNegativeZero(QByteArrayView text)
{
    if (!text.startsWith('-'))
        return false;
    for (const char c : text.sliced(1)) {
        if (c == 'e' || c == 'E')
            break;
        if (c != '0' && c != '.')
            return false;
    }
    return true;
}

void sqlValue(QByteArray &out, const pg::RowStore &store, int row, int column)
{
    if (store.isNull(row, column)) {
        out += "NULL";
        return;
    }
    const QByteArrayView bytes = store.value(row, column);
    const Oid type = store.columns[size_t(column)].type;
    if (type == 16)
        out += bytes == QByteArrayView("t") ? "true" : "false";
    else if (isNumericType(type) && isNumberLiteral(bytes) && !((type == 700 || type == 701) && isNegativeZero(bytes)))
        out += bytes;
    else
        out += sqlStringLiteral(bytes);
}

// A column name as generated SQL writes it; a name that is not UTF-8 keeps its
// bytes, in double quotes.
QByteArray quotedName(const pg::RowStore::Column &column)
{
    if (QByteArrayView(column.nameBytes).isValidUtf8())
        return scope::quoted(QString::fromUtf8(column.nameBytes)).toUtf8();
    QByteArray out;
    quotedField(out, column.nameBytes);
    return out;
}

void writeInserts(const pg::RowStore &store, const ExportOptions &options, QTextStream &stream)
{
    const std::vector<int> columns = exportColumns(store, options);
    if (columns.empty())
        return;
    const std::vector<int> rows = exportRowIndexes(store, options);
    if (rows.empty())
        return;
    QByteArray head = "INSERT INTO " + qualifiedTableName(options.tableName).toUtf8() + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            head += ", ";
        head += quotedName(store.columns[size_t(columns[i])]);
    }
    head += ") VALUES";
    const bool bulk = options.format == ExportFormat::SqlBulkInsert;
    const size_t perStatement = bulk && options.rowsPerStatement > 1 ? size_t(options.rowsPerStatement) : 1;

    Sink<QByteArray> sink(stream);
    QByteArray &out = sink.out();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % perStatement == 0) {
            out += head;
            if (bulk)
                sink.endLine();
            else
                out += ' ';
        }
        if (bulk)
            out += "    ";
        out += '(';
        for (size_t k = 0; k < columns.size(); ++k) {
            if (k > 0)
                out += ", ";
            sqlValue(out, store, rows[i], columns[k]);
        }
        out += ')';
        out += (i + 1) % perStatement != 0 && i + 1 != rows.size() ? ',' : ';';
        sink.endLine();
    }
}

// A part written as "..." with every inner quote doubled.
bool isQuotedIdentifier(QStringView part)
{
    if (part.size() < 3 || part.front() != QLatin1Char('"') || part.back() != QLatin1Char('"'))
        return false;
    for (qsizetype i = 1; i + 1 < part.size(); ++i) {
        if (part[i] != QLatin1Char('"'))
            continue;
        if (i + 2 < part.size() && part[i + 1] == QLatin1Char('"'))
            ++i;
        else
            return false;
    }
    return true;
}

} // namespace

void exportRows(const pg::RowStore &store, const ExportOptions &options, QTextStream &stream)
{
    if (store.columns.empty())
        return;
    switch (options.format) {
    case ExportFormat::Csv:
    case ExportFormat::Tsv:
        writeDelimited(store, options, stream);
        return;
    case ExportFormat::TextTable: {
        TextTableToStream out(stream);
        writeTextTable(store, options, out);
        return;
    }
    case ExportFormat::SqlInsert:
    case ExportFormat::SqlBulkInsert:
        writeInserts(store, options, stream);
        return;
    }
}

QString exportRows(const pg::RowStore &store, const ExportOptions &options)
{
    QString text;
    QTextStream stream(&text, QIODevice::ReadWrite);
    exportRows(store, options, stream);
    stream.flush();
    return text;
}

QByteArray textTableUtf8(const pg::RowStore &store, const ExportOptions &options)
{
    QByteArray bytes;
    if (store.columns.empty())
        return bytes;
    TextTableToBytes out(bytes);
    writeTextTable(store, options, out);
    return bytes;
}

QString formatName(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Csv:
        return QCoreApplication::translate(Context, "CSV");
    case ExportFormat::Tsv:
        return QCoreApplication::translate(Context, "Tab-separated");
    case ExportFormat::TextTable:
        return QCoreApplication::translate(Context, "Text table");
    case ExportFormat::SqlInsert:
        return QCoreApplication::translate(Context, "SQL INSERT");
    case ExportFormat::SqlBulkInsert:
        return QCoreApplication::translate(Context, "SQL bulk INSERT");
    }
    TELLMORA_CHECK(false, return {});
}

QString fileSuffix(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Csv:
        return QStringLiteral("csv");
    case ExportFormat::Tsv:
        return QStringLiteral("tsv");
    case ExportFormat::TextTable:
        return QStringLiteral("txt");
    case ExportFormat::SqlInsert:
    case ExportFormat::SqlBulkInsert:
        return QStringLiteral("sql");
    }
    TELLMORA_CHECK(false, return QStringLiteral("txt"));
}

QString fileFilter(ExportFormat format)
{
    return QStringLiteral("%1 (*.%2)").arg(formatName(format), fileSuffix(format));
}

bool isNumericType(unsigned oid)
{
    switch (oid) {
    case 20: case 21: case 23: case 26: case 700: case 701: case 1700:
        return true;
    default:
        return false;
    }
}

QString qualifiedTableName(const QString &name)
{
    QStringList parts;
    qsizetype start = 0;
    bool inQuotes = false;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name.at(i) == QLatin1Char('"'))
            inQuotes = !inQuotes;
        if (i == name.size() || (!inQuotes && name.at(i) == QLatin1Char('.'))) {
            const QStringView part = QStringView(name).mid(start, i - start);
            parts << (isQuotedIdentifier(part) ? part.toString() : scope::quoted(part.toString()));
            start = i + 1;
        }
    }
    return parts.join(QLatin1Char('.'));
}

QByteArray sqlStringLiteral(QByteArrayView bytes)
{
    const bool escape = bytes.contains('\\');
    QByteArray out;
    out.reserve(bytes.size() + 3);
    if (escape)
        out += 'E';
    out += '\'';
    for (const char c : bytes) {
        if (c == '\'' || (escape && c == '\\'))
            out += c;
        out += c;
    }
    out += '\'';
    return out;
}

bool isNumberLiteral(QByteArrayView text)
{
    // [-+]digits[.digits][e[-+]digits] or [-+].digits...
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == '-' || text[i] == '+'))
        ++i;
    qsizetype digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '-' || text[i] == '+'))
            ++i;
        qsizetype exponent = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i, ++exponent;
        if (exponent == 0)
            return false;
    }
    return i == n;
}

} // namespace tellmora::catalog
