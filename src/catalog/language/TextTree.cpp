/*
 * Indexes a JSON text in one pass so it can be read in place without building a tree. Text::read
 * records, for each opening quote, brace or bracket, the index of its match, flags strings that
 * hold escapes, and rejects unbalanced, unterminated or control-character input. TextValue,
 * TextObject and TextArray are positions into that text, stepping from one value's end to the next
 * through the recorded matches. ParsedText feeds pg_query_parse's JSON parse tree into such a
 * Text, and strings are decoded only when read.
 */
#include "catalog/language/TreeNodes.h"

#include <pg_query.h>

#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tellmora::catalog::tree {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first quote or backslash at or after i (n or more when none): most of
// the text is in strings, so they are crossed sixteen bytes at a time.
quint32 nextQuoteOrBackslash(const char *p, quint32 i, quint32 n)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // The mask has one bit per byte, so countr_zero of a mask 0b100 gives i + 2; the scalar loop
    // below finishes the last fewer than sixteen bytes.
    for (; i + 16 <= n; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const int found =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
        if (found)
            return i + quint32(std::countr_zero(unsigned(found)));
    }
#endif
    while (i < n && p[i] != '"' && p[i] != '\\')
        ++i;
    return i;
}

} // namespace

bool hasHighBytes(QByteArrayView text)
{
    // Eight bytes at a time: the texts are mostly ASCII and this runs over all of them.
    const char *p = text.data();
    const qsizetype n = text.size();
    quint64 seen = 0;
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 word;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < n; ++i)
        seen |= uchar(p[i]);
    // Any byte of 0x80 or more sets that byte's top bit in the OR of all the words.
    return (seen & 0x8080808080808080ull) != 0;
}

QString unescapedString(QByteArrayView raw)
{
    QString out;
    out.reserve(raw.size());
    qsizetype from = 0;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\')
            continue;
        out += QString::fromUtf8(raw.sliced(from, i - from));
        const char c = raw[++i];
        switch (c) {
        case 'b': out += QLatin1Char('\b'); break;
        case 'f': out += QLatin1Char('\f'); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'u': {
            ushort code = 0;
            std::from_chars(raw.data() + i + 1, raw.data() + i + 5, code, 16);
            out += QChar(code);
            i += 4;
            break;
        }
        default: out += QLatin1Char(c); break;
        }
        from = i + 1;
    }
    out += QString::fromUtf8(raw.sliced(from));
    return out;
}

bool Text::read(QByteArrayView json)
{
    // Cleared first so that a failed read leaves root() empty.
    m_json = {};
    m_open.clear();
    // Indexes are stored in quint32 alongside escapedBit, so the text must stay below that bit.
    if (json.size() >= qsizetype(escapedBit))
        return false;
    const char *p = json.data();
    const quint32 n = quint32(json.size());
    if (m_close.size() < n)
        m_close.resize(n);
    m_highBytes = tree::hasHighBytes(json);
    // Invalid UTF-8 does not survive the round trip, so it is rejected here.
    if (m_highBytes && QString::fromUtf8(json).toUtf8() != json)
        return false;
    for (quint32 i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '"') {
            // To the closing quote, stepping over escapes.
            const quint32 open = i;
            bool escaped = false;
            // Each backslash skips itself and the byte it escapes (i + 2), so an escaped quote
            // never ends the string.
            for (i = nextQuoteOrBackslash(p, i + 1, n); i < n && p[i] != '"';
                 i = nextQuoteOrBackslash(p, i + 2, n))
                escaped = true;
            if (i >= n)
                return false;
            m_close[open] = i | (escaped ? escapedBit : 0);
        } else if (c == '{' || c == '[') {
            if (m_open.size() >= size_t(nestingLimit))
                return false;
            m_open.push_back(i);
        } else if (c == '}' || c == ']') {
            // A closer must match the kind of the innermost open bracket.
            if (m_open.empty() || p[m_open.back()] != (c == '}' ? '{' : '['))
                return false;
            m_close[m_open.back()] = i;
            m_open.pop_back();
        } else if (uchar(c) < 0x20 && !isBlank(c)) {
            return false;
        }
    }
    if (!m_open.empty())
        return false;
    m_json = json;
    const quint32 start = skipBlanks(0);
    // The document must be a single object with nothing but blanks after it.
    if (start >= n || p[start] != '{' || skipBlanks(closeOf(start) + 1) != n) {
        m_json = {};
        return false;
    }
    return true;
}

TextValue Text::root() const
{
    return m_json.isEmpty() ? TextValue() : TextValue(this, skipBlanks(0));
}

char TextValue::first() const
{
    return m_text && m_at < m_text->size() ? m_text->data()[m_at] : '\0';
}

bool TextValue::isDouble() const
{
    const char c = first();
    return c == '-' || (c >= '0' && c <= '9');
}

TextObject TextValue::toObject() const
{
    return isObject() ? TextObject(m_text, m_at) : TextObject();
}

TextArray TextValue::toArray() const
{
    return isArray() ? TextArray(m_text, m_at) : TextArray();
}

QString TextValue::toString() const
{
    if (!isString())
        return {};
    const quint32 end = m_text->stringEnd(m_at);
    // With end one past the closing quote, the length end - at - 2 drops both quotes.
    const QByteArrayView raw(m_text->data() + m_at + 1, qsizetype(end) - m_at - 2);
    if (m_text->isEscaped(m_at))
        return unescapedString(raw);
    // Without high bytes the text is ASCII, where Latin-1 and UTF-8 decode alike.
    return m_text->hasHighBytes() ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
}

double TextValue::toDouble(double fallback) const
{
    if (!isDouble())
        return fallback;
    const char *p = m_text->data();
    double number = fallback;
    // from_chars leaves number untouched on failure, so fallback is returned.
    std::from_chars(p + m_at, p + m_text->valueEnd(m_at), number);
    return number;
}

TextArray::const_iterator &TextArray::const_iterator::operator++()
{
    // Past the element and its comma, to the next element or the closing bracket.
    const quint32 at = m_text->skipBlanks(m_text->valueEnd(m_at));
    // valueEnd and the recorded matches let the step jump over a nested value without reading
    // inside it.
    m_at = at < m_text->size() && m_text->data()[at] == ',' ? m_text->skipBlanks(at + 1) : at;
    return *this;
}

TextArray::const_iterator TextArray::begin() const
{
    if (!m_text)
        return {nullptr, 0};
    return {m_text, m_text->skipBlanks(m_open + 1)};
}

TextArray::const_iterator TextArray::end() const
{
    if (!m_text)
        return {nullptr, 0};
    return {m_text, m_text->closeOf(m_open)};
}

// Counted by walking every element, so this costs time linear in the array's length.
qsizetype TextArray::size() const
{
    qsizetype count = 0;
    for (auto it = begin(); it != end(); ++it)
        ++count;
    return count;
}

TextValue TextArray::first() const
{
    return isEmpty() ? TextValue() : *begin();
}

TextValue TextArray::last() const
{
    TextValue found;
    for (auto it = begin(); it != end(); ++it)
        found = *it;
    return found;
}

bool TextObject::isEmpty() const
{
    return !m_text || m_text->data()[m_text->skipBlanks(m_open + 1)] == '}';
}

// Keys are scanned in order and compared as raw bytes, so the first of duplicate keys wins and a
// key written with escapes does not match its plain form.
TextValue TextObject::value(QLatin1StringView key) const
{
    if (!m_text)
        return {};
    const char *p = m_text->data();
    const quint32 close = m_text->closeOf(m_open);
    quint32 at = m_text->skipBlanks(m_open + 1);
    while (at < close && p[at] == '"') {
        const quint32 keyEnd = m_text->stringEnd(at);
        const quint32 colon = m_text->skipBlanks(keyEnd);
        // A key not followed by a colon ends the search with an empty value.
        if (colon >= close || p[colon] != ':')
            return {};
        const quint32 valueAt = m_text->skipBlanks(colon + 1);
        if (keyEnd - at - 2 == quint32(key.size()) && std::memcmp(p + at + 1, key.data(), size_t(key.size())) == 0)
            return TextValue(m_text, valueAt);
        at = m_text->skipBlanks(m_text->valueEnd(valueAt));
        if (at < close && p[at] == ',')
            at = m_text->skipBlanks(at + 1);
    }
    return {};
}

ParsedText::ParsedText(const QByteArray &sql)
{
    PgQueryParseResult result = pg_query_parse(sql.constData());
    if (!result.error && result.parse_tree) {
        m_json = QByteArray(result.parse_tree);
        // m_json holds the bytes the Text points into, so it must outlive m_document's use.
        m_valid = m_document.read(m_json);
    }
    // The result is freed on both success and error; on error m_valid keeps its default.
    pg_query_free_parse_result(result);
}

} // namespace tellmora::catalog::tree
