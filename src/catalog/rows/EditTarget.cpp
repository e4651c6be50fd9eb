#include "catalog/rows/EditTarget.h"

#include "catalog/language/Scope.h"
#include "catalog/language/TreeNodes.h"
#include "catalog/rows/Export.h"
#include "catalog/names/Names.h"
#include "sql/Tokenizer.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <set>

namespace tellmora::catalog {

namespace {

// "{23,1186}", as an array of OIDs prints.
std::vector<unsigned> typeList(QByteArrayView text)
{
    std::vector<unsigned> types;
    if (text.startsWith('{') && text.endsWith('}'))
        for (const QByteArray &item : text.sliced(1, text.size() - 2).toByteArray().split(','))
            if (const unsigned type = item.toUInt(); type != 0)
                types.push_back(type);
    return types;
}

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

// Dates and timestamps in ISO form ("2024-12-01 ...") mean the same under
// every DateStyle; the other styles' texts ("01/12/2024") are read back by
// the DateStyle in force when they are sent, which the user may have changed.
bool dateStyleFree(const pg::RowStore &rows, int column)
{
    switch (rows.columns[size_t(column)].type) {
    case 1082: // date
    case 1114: // timestamp
    case 1184: // timestamptz
        break;
    default:
        return true;
    }
    for (int r = 0; r < rows.rowCount; ++r) {
        if (rows.isNull(r, column))
            continue;
        const QByteArrayView text = rows.value(r, column);
        if (text == "infinity" || text == "-infinity")
            continue;
        qsizetype digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits < 4 || text.size() < digits + 6 || text[digits] != '-' || text[digits + 3] != '-')
            return false;
    }
    return true;
}

// Inside ranges, arrays and composites dates print by the DateStyle in force
// as each row is printed, which the statement itself may change midway: the
// texts of the other styles ("01/12/2024", "01.12.2024", "12-01-2024", "Sun
// Dec 01 ...") give such rows away.
bool isoDatesInside(const pg::RowStore &rows, int column)
{
    static const QRegularExpression otherStyle(
        QStringLiteral("(?<![0-9])[0-9]{2}[/.-][0-9]{2}[/.-][0-9]{4}|\\b(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)\\b"));
    for (int r = 0; r < rows.rowCount; ++r)
        if (!rows.isNull(r, column) && otherStyle.match(QString::fromUtf8(rows.value(r, column))).hasMatch())
            return false;
    return true;
}

// Types whose text depends on a setting the server does not report, so that
// a change of it can go unseen between reading a key and sending it back:
// object names are qualified by search_path (a name it does not find is then
// refused, read as an OID), money is written by lc_monetary.
enum class UnreportedSetting { None, SearchPath, Monetary };

UnreportedSetting unreportedSetting(unsigned type)
{
    switch (type) {
    case 24:   // regproc
    case 2202: // regprocedure
    case 2203: // regoper
    case 2204: // regoperator
    case 2205: // regclass
    case 2206: // regtype
    case 3734: // regconfig
    case 3769: // regdictionary
    case 4089: // regnamespace
    case 4096: // regrole
    case 4191: // regcollation
        return UnreportedSetting::SearchPath;
    case 790: // money
        return UnreportedSetting::Monetary;
    default:
        return UnreportedSetting::None;
    }
}

constexpr unsigned IntervalType = 1186;

// Of the texts the four IntervalStyles print, one form reads differently
// under another style: sql_standard's negative day and time without signs of
// their own ("-1 2:03:04"), whose leading sign covers the time only when
// sql_standard reads it back. Every other printed form carries its signs on
// its fields (or starts with "P", or is never negative up front), so it reads
// alike under every style. The form is found inside arrays, ranges and
// composites too (never after a digit, as in a date's "2024-12-01 10:00");
// a text field that merely looks like it refuses too much, never too little.
// A zero time reads alike either way. The first such text, or an empty one.
QString intervalReadDifferently(const pg::RowStore &rows, int column)
{
    static const QRegularExpression signedDay(
        QStringLiteral("(?<![0-9])-[0-9]+ ([0-9]+:[0-9]{2}:[0-9]{2}(?:\\.[0-9]+)?)"));
    static const QRegularExpression nonZero(QStringLiteral("[1-9]"));
    for (int r = 0; r < rows.rowCount; ++r) {
        if (rows.isNull(r, column))
            continue;
        const QString text = QString::fromUtf8(rows.value(r, column));
        for (QRegularExpressionMatchIterator it = signedDay.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.captured(1).contains(nonZero))
                return match.captured(0);
        }
    }
    return QString();
}

// An array prints a NULL element as a bare NULL and an element that is the
// string "NULL" quoted; with array_nulls off, a setting the server does not
// report, the bare one reads as that string (or fails to read), so the key
// names another row or none. Arrays inside composites print alike. A text
// field that merely holds such a word refuses too much, never too little.
bool nullElementInside(const pg::RowStore &rows, int column)
{
    static const QRegularExpression nullElement(QStringLiteral("(?<=[{,])NULL(?=[,}])"));
    for (int r = 0; r < rows.rowCount; ++r)
        if (!rows.isNull(r, column) && nullElement.match(QString::fromUtf8(rows.value(r, column))).hasMatch())
            return true;
    return false;
}

// Why the texts of a key column, made of the types in parts, may name
// another row when sent back under other settings than they were read
// under; empty when they read alike under any. Dates and timestamps read
// alike in ISO form only (DateStyle; timestamptz then carries its offset, so
// TimeZone does not matter); intervals unless in sql_standard's ambiguous
// form (IntervalStyle); object names and money never (search_path and
// lc_monetary, which the server does not report); arrays unless no element
// is NULL (array_nulls, unreported too). bytea reads back in either
// form of bytea_output; floats (extra_float_digits) are refused before this,
// and literals are written to read alike under standard_conforming_strings.
QString settingDependence(const pg::RowStore &rows, int column, const QString &name,
                          const std::vector<unsigned> &parts, bool holdsDates, bool isoDates, bool holdsArrays)
{
    if (!dateStyleFree(rows, column) || (holdsDates && !(isoDates && isoDatesInside(rows, column))))
        return QStringLiteral("The primary key column %1 is not shown in ISO form, so its text may name another "
                              "row once DateStyle changes.")
            .arg(name);
    for (const unsigned part : parts) {
        switch (unreportedSetting(part)) {
        case UnreportedSetting::None:
            break;
        case UnreportedSetting::SearchPath:
            return QStringLiteral("The primary key column %1 holds object names (regclass, regtype and the like), "
                                  "whose text depends on search_path, so it may name another row or none.")
                .arg(name);
        case UnreportedSetting::Monetary:
            return QStringLiteral("The primary key column %1 holds money, whose text depends on lc_monetary, so it "
                                  "may name another row.")
                .arg(name);
        }
    }
    if (holdsArrays && nullElementInside(rows, column))
        return QStringLiteral("The primary key column %1 holds an array with a NULL element, which reads as the "
                              "string NULL when array_nulls is off, so its text may name another row or none.")
            .arg(name);
    if (std::find(parts.begin(), parts.end(), IntervalType) != parts.end()) {
        const QString text = intervalReadDifferently(rows, column);
        if (!text.isEmpty())
            return QStringLiteral("The primary key column %1 shows an interval as %2, which reads as another "
                                  "interval under another IntervalStyle, so its text may name another row.")
                .arg(name, text);
    }
    return QString();
}

// How often a statement reads rows of one table: from its words when they
// name the table once, else from its parse tree, where a WITH query counts as
// often as it is read and the names of FOR UPDATE OF are no reads. Names are
// compared as the server resolves them: cut to the length it keeps, and
// pg_temp meaning the session's temporary schema.
class TableReads
{
public:
    TableReads(const QString &schema, const QString &table, bool temporarySchema, sql::PlainStrings strings)
        : m_schema(scope::truncatedName(schema))
        , m_table(scope::truncatedName(table))
        , m_temporarySchema(temporarySchema)
        , m_strings(strings)
    {
    }

    // 0, 1 or 2 (twice or more); nothing when the text does not parse.
    std::optional<int> count(const QByteArray &statement)
    {
        // Parsing a statement of megabytes takes seconds; its tokens settle
        // the common case at once.
        if (namedOnce(statement))
            return 1;
        // The parser reads strings the standard way: where the server read a
        // backslash as an escape, its tree may not be the statement that ran.
        if (m_strings == sql::PlainStrings::BackslashEscapes && sql::hasBackslashInPlainString(statement))
            return std::nullopt;
        const tree::ParsedText parsed(statement);
        if (!parsed.isValid())
            return std::nullopt;
        Reads top;
        walk(parsed.root(), top);
        std::set<QString> open;
        return total(top, open);
    }

private:
    static constexpr int Many = 2;

    // Every read of the table names it with a word not followed by ".", so
    // one such word proves at most one read, unless a WITH query is read
    // twice or a name is written in a way this scan does not decode.
    bool namedOnce(const QByteArray &statement) const
    {
        sql::LexState state;
        state.plainStrings = m_strings;
        const std::vector<sql::Token> tokens = sql::tokenize(statement, state);
        auto text = [&](const sql::Token &t) { return QByteArrayView(statement.constData() + t.start, t.length); };
        int named = 0;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const sql::Token &t = tokens[i];
            if (t.kind == sql::TokenKind::Unknown)
                return false;
            if (!scope::isName(t.kind))
                continue;
            const QString name = scope::normalize(text(t), t.kind);
            if (t.kind != sql::TokenKind::QuotedIdentifier
                && (name == QLatin1String("with") || name == QLatin1String("uescape")))
                return false;
            if (!sameName(name, m_table))
                continue;
            size_t next = i + 1;
            while (next < tokens.size()
                   && (tokens[next].kind == sql::TokenKind::Whitespace || tokens[next].kind == sql::TokenKind::Comment))
                ++next;
            if (next < tokens.size() && text(tokens[next]) == ".")
                continue; // a qualifier
            if (++named > 1)
                return false;
        }
        return named == 1;
    }

    // The server keeps names cut to 63 bytes; the catalog's name is cut by
    // the database's encoding, the text's by UTF-8, so both are cut again
    // here. In other encodings this may take two names for one: a read too
    // many, never one too few.
    static bool sameName(const QString &written, const QString &stored)
    {
        return scope::truncatedName(written) == stored;
    }

    bool isTargetSchema(const QString &schema) const
    {
        return schema.isEmpty() || sameName(schema, m_schema)
            || (m_temporarySchema && schema == QLatin1String("pg_temp"));
    }

    struct Reads
    {
        int table = 0;
        std::map<QString, int> names; // unqualified names read, WITH queries among them
    };

    void walk(const tree::Value &value, Reads &reads)
    {
        if (value.isArray()) {
            for (const tree::Value element : value.toArray())
                walk(element, reads);
            return;
        }
        if (!value.isObject())
            return;
        const tree::Object object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() == QLatin1String("lockedRels"))
                continue;
            // The table of INSERT, UPDATE and DELETE sits under "relation"
            // without the wrapping key a list element has.
            const bool unwrapped = it.key() == QLatin1String("relation")
                && it.value().toObject().contains(QLatin1String("relname"));
            if (unwrapped || it.key() == QLatin1String("RangeVar")) {
                const tree::Object rangeVar = it.value().toObject();
                const QString schema = rangeVar.value(QLatin1String("schemaname")).toString();
                const QString name = rangeVar.value(QLatin1String("relname")).toString();
                if (sameName(name, m_table) && isTargetSchema(schema))
                    ++reads.table;
                if (schema.isEmpty())
                    ++reads.names[name];
                continue;
            }
            if (it.key() == QLatin1String("CommonTableExpr")) {
                // Two WITH queries of one name count as one that does what both do.
                const tree::Object cte = it.value().toObject();
                walk(cte.value(QLatin1String("ctequery")), m_bodies[cte.value(QLatin1String("ctename")).toString()]);
                continue;
            }
            walk(it.value(), reads);
        }
    }

    // Whether the WITH query reads the table, itself or through others.
    bool reaches(const QString &name, std::set<QString> &seen) const
    {
        const auto body = m_bodies.find(name);
        if (body == m_bodies.end() || !seen.insert(name).second)
            return false;
        if (body->second.table > 0)
            return true;
        for (const auto &entry : body->second.names)
            if (reaches(entry.first, seen))
                return true;
        return false;
    }

    int total(const Reads &reads, std::set<QString> &open) const
    {
        int n = reads.table;
        for (const auto &[name, times] : reads.names) {
            const auto body = m_bodies.find(name);
            if (body == m_bodies.end())
                continue;
            int each = 0;
            if (open.count(name)) {
                // A recursive WITH query: each step may read the table again.
                std::set<QString> seen;
                each = reaches(name, seen) ? Many : 0;
            } else {
                open.insert(name);
                each = total(body->second, open);
                open.erase(name);
            }
            n += times * each;
            if (n >= Many)
                return Many;
        }
        return std::min(n, Many);
    }

    QString m_schema;
    QString m_table;
    bool m_temporarySchema = false;
    sql::PlainStrings m_strings;
    std::map<QString, Reads> m_bodies; // WITH queries by name
};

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
    // Per column: whether its type is or holds float4 or float8 (through
    // domains, arrays, ranges, multiranges and composite fields); whether
    // it is a composite type, itself or under domains only (its text compares
    // as an anonymous record, which the server cannot read); whether it
    // holds dates or timestamps inside another type, whose texts followed
    // the DateStyle of the session, reported with the relation; and every
    // type it is made of, itself included; and whether any of them is an
    // array (a NULL element reads otherwise under array_nulls). A
    // multirange's range is read through to_jsonb: servers before 14 have no
    // such column.
    return "SELECT n.nspname, c.relname, c.relkind, coalesce((SELECT i.indkey::text FROM pg_index i "
           "WHERE i.indrelid = c.oid AND i.indisprimary), ''), n.oid = pg_my_temp_schema(), "
           "current_setting('DateStyle') LIKE 'ISO%', current_user FROM pg_class c "
           "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = "
        + id
        + ";WITH RECURSIVE parts(top, part, bare) AS (SELECT a.atttypid, a.atttypid, true FROM pg_attribute a "
          "WHERE a.attrelid = "
        + id
        + " AND a.attnum > 0 AND NOT a.attisdropped UNION SELECT p.top, x.part, p.bare AND x.bare FROM parts p "
          "JOIN pg_type t ON t.oid = p.part CROSS JOIN LATERAL (SELECT t.typbasetype, true WHERE t.typbasetype <> 0 "
          "UNION ALL SELECT t.typelem, false WHERE t.typelem <> 0 "
          "UNION ALL SELECT r.rngsubtype, false FROM pg_range r WHERE r.rngtypid = t.oid "
          "UNION ALL SELECT r.rngtypid, false FROM pg_range r WHERE (to_jsonb(r) ->> 'rngmultitypid')::oid = t.oid "
          "UNION ALL SELECT f.atttypid, false FROM pg_attribute f WHERE f.attrelid = t.typrelid AND t.typrelid <> 0 "
          "AND f.attnum > 0 AND NOT f.attisdropped) x(part, bare)) "
          "SELECT a.attnum, a.attname, a.attgenerated <> '' OR a.attidentity = 'a', "
          "EXISTS (SELECT FROM parts p WHERE p.top = a.atttypid AND p.part IN (700, 701)), "
          "EXISTS (SELECT FROM parts p JOIN pg_type t ON t.oid = p.part WHERE p.top = a.atttypid AND p.bare "
          "AND t.typtype = 'c'), "
          "EXISTS (SELECT FROM parts p WHERE p.top = a.atttypid AND NOT p.bare AND p.part IN (1082, 1114, 1184)), "
          "ARRAY(SELECT DISTINCT p.part FROM parts p WHERE p.top = a.atttypid ORDER BY 1)::text, "
          "EXISTS (SELECT FROM parts p JOIN pg_type t ON t.oid = p.part WHERE p.top = a.atttypid "
          "AND t.typcategory = 'A') "
          "FROM pg_attribute a WHERE a.attrelid = "
        + id + " AND a.attnum > 0 AND NOT a.attisdropped;";
}

EditTarget editTarget(const pg::RowStore &rows, const std::vector<pg::Result> &results,
                      const QByteArray &statement, sql::PlainStrings strings)
{
    EditTarget target;
    const unsigned oid = sourceTable(rows, &target.error);
    if (oid == 0)
        return target;
    if (results.size() != 2 || results[0].isError() || results[1].isError() || results[0].rowCount() != 1
        || results[0].columnCount() < 6 || results[1].columnCount() < 8) {
        target.error = QStringLiteral("The table could not be looked up.");
        return target;
    }
    const pg::Result &relation = results[0];
    target.schema = QString::fromUtf8(relation.value(0, 0));
    target.table = QString::fromUtf8(relation.value(0, 1));
    target.temporary = relation.value(0, 4) == "t";
    if (relation.columnCount() > 6)
        target.role = QString::fromUtf8(relation.value(0, 6));
    const QByteArray kind = relation.value(0, 2);
    // Names are written back as UTF-8 text: a name whose bytes are not (in a
    // SQL_ASCII database) would name another table or column, or none.
    if (!relation.value(0, 0).isValidUtf8() || !relation.value(0, 1).isValidUtf8()) {
        target.error = QStringLiteral("The name of %1.%2 is not valid UTF-8, so changes could not name it.")
                           .arg(target.schema, target.table);
        return target;
    }
    if (kind != "r" && kind != "p") {
        target.error = QStringLiteral("%1.%2 is not a table.").arg(target.schema, target.table);
        return target;
    }

    struct Attribute
    {
        QString name;
        bool readOnly = false;
        bool holdsFloats = false; // its text depends on extra_float_digits
        bool composite = false;   // a key of it cannot be written back
        bool holdsDates = false;  // inside ranges, arrays or composites, printed by DateStyle
        bool nameNotUtf8 = false;
        std::vector<unsigned> parts; // the types it is made of, itself included
        bool holdsArrays = false;    // itself or any of its parts
    };
    std::map<int, Attribute> attributes;
    const pg::Result &columns = results[1];
    for (int r = 0; r < columns.rowCount(); ++r) {
        const QByteArray name = columns.value(r, 1);
        attributes[columns.value(r, 0).toInt()] = {QString::fromUtf8(name),
                                                   columns.value(r, 2) == "t" || !name.isValidUtf8(),
                                                   columns.value(r, 3) == "t", columns.value(r, 4) == "t",
                                                   columns.value(r, 5) == "t", !name.isValidUtf8(),
                                                   typeList(columns.value(r, 6)), columns.value(r, 7) == "t"};
    }
    // The DateStyle at the end of the statement; its rows' texts are checked too.
    const bool isoDates = relation.value(0, 5) == "t";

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
    std::vector<const Attribute *> keyAttributes;
    QStringList missing;
    for (const QString &part : key.split(QLatin1Char(' '))) {
        const int attnum = part.toInt();
        const auto carrier = carriers.find(attnum);
        const auto found = attributes.find(attnum);
        if (carrier != carriers.end() && found != attributes.end()) {
            keyColumns.push_back(carrier->second);
            keyAttributes.push_back(&found->second);
        } else {
            missing << (found == attributes.end() ? QString() : found->second.name);
        }
    }
    if (!missing.isEmpty()) {
        target.error = QStringLiteral("The result lacks the primary key column(s) %1.")
                           .arg(missing.join(QLatin1String(", ")));
        return target;
    }
    // A key literal must name exactly the row shown, whatever the session's
    // settings were when the rows were fetched and are when it is sent back,
    // and the server must be able to read it back.
    for (size_t i = 0; i < keyColumns.size(); ++i) {
        const int c = keyColumns[i];
        if (keyAttributes[i]->nameNotUtf8) {
            target.error = QStringLiteral("The name of the primary key column %1 is not valid UTF-8, so changes "
                                          "could not name it.")
                               .arg(target.columnNames[size_t(c)]);
            return target;
        }
        if (keyAttributes[i]->holdsFloats) {
            target.error = QStringLiteral("The primary key column %1 holds floating-point numbers, whose text "
                                          "may not identify exactly one row.")
                               .arg(target.columnNames[size_t(c)]);
            return target;
        }
        if (keyAttributes[i]->composite) {
            target.error = QStringLiteral("The primary key column %1 is of a composite type, whose text cannot be "
                                          "sent back to find its row.")
                               .arg(target.columnNames[size_t(c)]);
            return target;
        }
        const QString dependence = settingDependence(rows, c, target.columnNames[size_t(c)], keyAttributes[i]->parts,
                                                     keyAttributes[i]->holdsDates, isoDates,
                                                     keyAttributes[i]->holdsArrays);
        if (!dependence.isEmpty()) {
            target.error = dependence;
            return target;
        }
    }
    // libpq names a column's table, not which reading of it: in a self-join a
    // column may come from another row than the key shown beside it.
    const std::optional<int> reads
        = TableReads(target.schema, target.table, target.temporary, strings).count(statement);
    if (!reads || *reads == 0) {
        target.error = QStringLiteral("The statement could not be analysed to make sure each row shows one row "
                                      "of %1.%2.")
                           .arg(target.schema, target.table);
        return target;
    }
    if (*reads > 1) {
        target.error = QStringLiteral("The statement reads %1.%2 more than once, so a row may show columns of "
                                      "different rows of it.")
                           .arg(target.schema, target.table);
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
