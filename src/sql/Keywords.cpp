#include "sql/Keywords.h"

#include "sql/Bytes.h"
#include "sql/ScanKeywords.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tellmora::sql {

namespace {

constexpr qsizetype MaxNameBytes = 63;

// Lower-cases ASCII letters into buf (NUL-terminated); false when the word is
// empty, longer than a name may be, or holds a NUL.
bool foldInto(QByteArrayView word, char (&buf)[MaxNameBytes + 1])
{
    const qsizetype n = word.size();
    if (n == 0 || n > MaxNameBytes)
        return false;
    const char *d = word.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = d[i];
        if (c == '\0') // no name holds a NUL; it would cut the comparison short
            return false;
        buf[i] = toLowerAscii(c);
    }
    buf[n] = '\0';
    return true;
}

constexpr const char *BuiltinTypeNames[] = {
    "anyarray", "anyelement", "bigint", "bigserial", "bit", "bool", "boolean", "box",
    "bytea", "char", "character", "cidr", "circle", "cstring", "date", "daterange",
    "decimal", "double", "event_trigger", "float", "float4", "float8", "inet", "int",
    "int2", "int4", "int4range", "int8", "int8range", "integer", "interval", "json",
    "jsonb", "jsonpath", "line", "lseg", "macaddr", "macaddr8", "money", "name",
    "numeric", "numrange", "oid", "path", "pg_lsn", "point", "polygon", "real",
    "record", "regclass", "regnamespace", "regproc", "regprocedure", "regrole", "regtype", "serial",
    "serial2", "serial4", "serial8", "smallint", "smallserial", "text", "time", "timestamp",
    "timestamptz", "timetz", "trigger", "tsquery", "tsrange", "tstzrange", "tsvector", "txid_snapshot",
    "uuid", "varbit", "varchar", "void", "xid", "xid8", "xml",
};
static_assert(std::size(BuiltinTypeNames) == 79);

} // namespace

std::optional<KeywordCategory> keywordCategory(QByteArrayView word)
{
    // No keyword is longer than the list's own maximum; skip the lookup early.
    if (word.size() > ScanKeywords.max_kw_len)
        return std::nullopt;
    char buf[MaxNameBytes + 1];
    if (!foldInto(word, buf))
        return std::nullopt;
    // What ScanKeywordLookup does, minus its strlen: the list's own perfect
    // hash gives the only candidate entry.
    const int index = ScanKeywords.hash(buf, size_t(word.size()));
    if (index < 0 || index >= ScanKeywords.num_keywords
        || std::strcmp(ScanKeywords.kw_string + ScanKeywords.kw_offsets[index], buf) != 0)
        return std::nullopt;
    return KeywordCategory(ScanKeywordCategories[index]);
}

std::vector<QByteArray> keywords()
{
    std::vector<QByteArray> result;
    result.reserve(size_t(ScanKeywords.num_keywords));
    for (int i = 0; i < ScanKeywords.num_keywords; ++i)
        result.emplace_back(ScanKeywords.kw_string + ScanKeywords.kw_offsets[i]);
    return result;
}

bool isBuiltinTypeName(QByteArrayView word)
{
    char buf[MaxNameBytes + 1];
    if (!foldInto(word, buf))
        return false;
    return std::binary_search(std::begin(BuiltinTypeNames), std::end(BuiltinTypeNames), buf,
                              [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
}

bool needsQuoting(QByteArrayView identifier)
{
    const qsizetype n = identifier.size();
    if (n == 0)
        return true;
    const char *d = identifier.data();
    if (!(d[0] == '_' || (d[0] >= 'a' && d[0] <= 'z')))
        return true;
    for (qsizetype i = 1; i < n; ++i) {
        const char c = d[i];
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '$'))
            return true;
    }
    const auto category = keywordCategory(identifier);
    return category && *category != UnreservedKeyword;
}

} // namespace tellmora::sql
