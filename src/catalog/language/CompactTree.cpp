// tree::Document and its values: the compact copy of the parser's JSON text
// that the facts walk and completion read.

#include "catalog/language/TreeNodes.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace tellmora::catalog::tree {

namespace {

// Keys come from a small vocabulary: each thread keeps one QString per key,
// in an open-addressing table (QHash's seeded hash costs more than the rest
// of the reading).
const QString &internedKey(QByteArrayView bytes)
{
    struct Slot
    {
        QByteArray bytes;
        QString name;
    };
    // Per-thread, so no locking is needed; the size stays a power of two, so masking a hash with
    // size - 1 gives a slot index.
    thread_local std::vector<Slot> table(1024);
    thread_local size_t used = 0;
    // 32-bit FNV-1a over the raw key bytes.
    auto hashOf = [](QByteArrayView text) {
        quint32 h = 2166136261u;
        for (const char c : text)
            h = (h ^ uchar(c)) * 16777619u;
        return h;
    };
    // Probes the chain for the key and returns its name when found. On a miss, if one more entry
    // keeps the table at most half full, it falls through to insert; otherwise it doubles and
    // rehashes and probes again. With 1024 slots the 512th key fits (2 * 512 <= 1024); the 513th
    // doubles the table to 2048.
    for (;;) {
        const size_t mask = table.size() - 1;
        for (size_t i = hashOf(bytes) & mask;; i = (i + 1) & mask) {
            Slot &slot = table[i];
            // A null byte array marks an empty slot, which ends the probe chain.
            if (slot.bytes.isNull())
                break;
            if (QByteArrayView(slot.bytes) == bytes)
                return slot.name;
        }
        if (2 * (used + 1) <= table.size())
            break;
        // The empty doubled table is swapped in and each old slot is moved to its new linear-probe
        // position.
        std::vector<Slot> old(table.size() * 2);
        old.swap(table);
        for (Slot &slot : old) {
            if (slot.bytes.isNull())
                continue;
            size_t i = hashOf(slot.bytes) & (table.size() - 1);
            while (!table[i].bytes.isNull())
                i = (i + 1) & (table.size() - 1);
            table[i] = std::move(slot);
        }
    }
    // The key is known to be absent here, so it goes into the first empty slot of its chain.
    const size_t mask = table.size() - 1;
    size_t i = hashOf(bytes) & mask;
    while (!table[i].bytes.isNull())
        i = (i + 1) & mask;
    ++used;
    // Latin-1 decoding is exact because readValue only interns keys without high bytes.
    table[i] = {bytes.toByteArray(), QString::fromLatin1(bytes)};
    return table[i].name;
}

bool isValidUtf8(QByteArrayView text)
{
    // Text without high bytes is taken as is. Other text must survive a UTF-8 decode and re-encode
    // byte for byte, which fails when the decoder had to replace a sequence.
    return !hasHighBytes(text) || QString::fromUtf8(text).toUtf8() == text;
}

} // namespace

const QString &Document::keyName(quint32 key) const
{
    // key is the index into m_keys that readValue stored in the member node.
    return m_keys[key];
}

void Document::skipSpace()
{
    // Skips only the four JSON whitespace bytes.
    while (m_at < m_text.size()
           && (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' || m_text[m_at] == '\t'))
        ++m_at;
}

bool Document::readString(Node &out)
{
    // m_at is on the opening quote.
    const qsizetype start = ++m_at;
    bool escaped = false;
    while (m_at < m_text.size() && m_text[m_at] != '"') {
        const uchar c = uchar(m_text[m_at]);
        if (c < 0x20)
            return false;
        if (c == '\\') {
            escaped = true;
            if (++m_at >= m_text.size())
                return false;
            if (m_text[m_at] == 'u') {
                // The four digits at m_at + 1 through m_at + 4 must lie inside the text.
                if (m_at + 4 >= m_text.size())
                    return false;
                for (int k = 1; k <= 4; ++k) {
                    if (!std::isxdigit(uchar(m_text[m_at + k])))
                        return false;
                }
            } else if (!std::strchr("\"\\/bfnrt", m_text[m_at])) {
                return false;
            }
        }
        ++m_at;
    }
    if (m_at >= m_text.size())
        return false;
    const QByteArrayView content = m_text.sliced(start, m_at - start);
    if (!isValidUtf8(content))
        return false;
    ++m_at;
    // a is the offset just past the opening quote; b excludes both quotes.
    out.type = escaped ? EscapedString : String;
    out.a = quint32(start);
    out.b = quint32(content.size());
    return true;
}

// Recursive descent. A container's children collect on the shared m_scratch stack and are then
// appended to m_nodes as one block. Inner containers flush first, so a container's block lies
// after its descendants' blocks. a holds the block's first index and b its member count.
bool Document::readValue(Node &out, int depth)
{
    skipSpace();
    if (m_at >= m_text.size())
        return false;
    const char c = m_text[m_at];
    if (c == '{' || c == '[') {
        // The root container is depth 1, so nestingLimit counts the root as a level.
        if (depth + 1 > nestingLimit)
            return false;
        const bool object = c == '{';
        const char close = object ? '}' : ']';
        ++m_at;
        // Nested calls push above base and shrink the stack back to their own base, so this
        // container's children stay contiguous from here.
        const size_t base = m_scratch.size();
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == close) {
            ++m_at;
        } else {
            for (;;) {
                Node member;
                if (object) {
                    skipSpace();
                    Node key;
                    // A key must be an unescaped string without high bytes, so comparing its raw
                    // bytes and interning it as Latin-1 are exact.
                    if (m_at >= m_text.size() || m_text[m_at] != '"' || !readString(key) || key.type != String
                        || hasHighBytes(text(key)))
                        return false;
                    skipSpace();
                    if (m_at >= m_text.size() || m_text[m_at] != ':')
                        return false;
                    ++m_at;
                    if (!readValue(member, depth + 1))
                        return false;
                    // keyLength is 16 bits wide.
                    if (key.b > 0xffff)
                        return false;
                    // Each object member gets its own m_keys entry, and member.key is that entry's
                    // index.
                    member.key = quint32(m_keys.size());
                    member.keyOffset = key.a;
                    member.keyLength = quint16(key.b);
                    m_keys.push_back(internedKey(text(key)));
                } else if (!readValue(member, depth + 1)) {
                    return false;
                }
                m_scratch.push_back(member);
                skipSpace();
                if (m_at < m_text.size() && m_text[m_at] == ',') {
                    ++m_at;
                    continue;
                }
                if (m_at < m_text.size() && m_text[m_at] == close) {
                    ++m_at;
                    break;
                }
                return false;
            }
        }
        const auto first = m_scratch.begin() + qsizetype(base);
        if (object) {
            // QJsonObject keeps its keys sorted, and the walk visits them in that order.
            // Keys are plain ASCII (an escaped key is refused above), so byte order is QString's order.
            std::sort(first, m_scratch.end(),
                      [this](const Node &l, const Node &r) { return keyText(l) < keyText(r); });
            // Sorting puts equal keys next to each other, so one adjacent scan finds any
            // duplicate, and the whole document is refused.
            if (std::adjacent_find(first, m_scratch.end(), [this](const Node &l, const Node &r) {
                    return keyText(l) == keyText(r);
                }) != m_scratch.end())
                return false;
        }
        out.type = object ? ObjectNode : ArrayNode;
        out.a = quint32(m_nodes.size());
        out.b = quint32(m_scratch.size() - base);
        // The children move to m_nodes and are popped from the scratch stack, which returns it to
        // its size at entry.
        m_nodes.insert(m_nodes.end(), first, m_scratch.end());
        m_scratch.resize(base);
        return true;
    }
    if (c == '"')
        return readString(out);
    auto literal = [&](const char *word, Type type) {
        const QByteArrayView w(word);
        if (!m_text.sliced(m_at).startsWith(w))
            return false;
        m_at += w.size();
        out.type = type;
        return true;
    };
    if (c == 't')
        return literal("true", True);
    if (c == 'f')
        return literal("false", False);
    if (c == 'n')
        return literal("null", Null);
    const qsizetype start = m_at;
    // Collects bytes from the number characters; the '\0' test is needed because strchr also
    // matches the terminator. from_chars must then use the whole span: "1e3," scans and parses
    // "1e3", while "1.2.3" is refused.
    while (m_at < m_text.size() && std::strchr("+-0123456789.eE", m_text[m_at]) && m_text[m_at] != '\0')
        ++m_at;
    double number = 0;
    const auto [end, error] = std::from_chars(m_text.data() + start, m_text.data() + m_at, number);
    if (m_at == start || error != std::errc() || end != m_text.data() + m_at)
        return false;
    out.type = Number;
    out.a = quint32(start);
    out.b = quint32(m_at - start);
    return true;
}

bool Document::read(QByteArrayView json)
{
    m_text = json;
    m_at = 0;
    m_nodes.clear();
    m_scratch.clear();
    m_keys.clear();
    Node root;
    // The size limit keeps every offset within the 32-bit node fields.
    bool ok = json.size() < qsizetype(UINT32_MAX) && readValue(root, 0);
    skipSpace();
    // The whole text must be consumed, and only an object is accepted as the root.
    ok = ok && m_at == m_text.size() && root.type == ObjectNode;
    if (!ok) {
        m_nodes.clear();
        m_keys.clear();
        return false;
    }
    // The root is pushed after all other nodes, so it is always the last node.
    m_nodes.push_back(root);
    return true;
}

// A Value without a document is the undefined result of any miss.
bool Value::isUndefined() const { return !m_document; }
bool Value::isNull() const { return m_document && m_document->node(m_index)->type == Document::Null; }
bool Value::isObject() const { return m_document && m_document->node(m_index)->type == Document::ObjectNode; }
bool Value::isArray() const { return m_document && m_document->node(m_index)->type == Document::ArrayNode; }
bool Value::isDouble() const { return m_document && m_document->node(m_index)->type == Document::Number; }

bool Value::isBool() const
{
    return m_document
        && (m_document->node(m_index)->type == Document::True || m_document->node(m_index)->type == Document::False);
}

bool Value::isString() const
{
    if (!m_document)
        return false;
    const Document::Type type = m_document->node(m_index)->type;
    return type == Document::String || type == Document::EscapedString;
}

Object Value::toObject() const
{
    if (!isObject())
        return {};
    const Document::Node &n = *m_document->node(m_index);
    return Object(m_document, n.a, n.b);
}

Array Value::toArray() const
{
    if (!isArray())
        return {};
    const Document::Node &n = *m_document->node(m_index);
    return Array(m_document, n.a, n.b);
}

QString Value::toString() const
{
    if (!isString())
        return {};
    const Document::Node &n = *m_document->node(m_index);
    const QByteArrayView raw = m_document->text(n);
    // Only escaped strings pay for unescaping; plain ones decode directly from UTF-8.
    return n.type == Document::String ? QString::fromUtf8(raw) : unescapedString(raw);
}

double Value::toDouble(double fallback) const
{
    if (!isDouble())
        return fallback;
    const QByteArrayView raw = m_document->text(*m_document->node(m_index));
    double number = fallback;
    // The number text was checked by from_chars during reading, so this parse succeeds.
    std::from_chars(raw.data(), raw.data() + raw.size(), number);
    return number;
}

int Value::toInt(int fallback) const
{
    const double number = toDouble(double(fallback));
    // Only integral values convert: 3.0 gives 3, while 3.5 gives the fallback.
    return number == double(int(number)) ? int(number) : fallback;
}

bool Value::toBool(bool fallback) const
{
    return isBool() ? m_document->node(m_index)->type == Document::True : fallback;
}

QJsonValue Value::toJson() const
{
    if (!m_document)
        return QJsonValue(QJsonValue::Undefined);
    switch (m_document->node(m_index)->type) {
    case Document::Null: return QJsonValue(QJsonValue::Null);
    case Document::False: return QJsonValue(false);
    case Document::True: return QJsonValue(true);
    case Document::Number: {
        const double number = toDouble();
        // Integral values below 2^53 become qint64, so 42 stays an integer in QJson output rather
        // than a double.
        if (number == double(qint64(number)) && std::abs(number) < 9007199254740992.0)
            return QJsonValue(qint64(number));
        return QJsonValue(number);
    }
    case Document::String:
    case Document::EscapedString: return QJsonValue(toString());
    case Document::ArrayNode: return toArray().toJson();
    case Document::ObjectNode: return toObject().toJson();
    }
    return {};
}

Value Array::at(qsizetype i) const
{
    // An index out of range gives an undefined Value.
    if (i < 0 || i >= qsizetype(m_count))
        return {};
    // Array elements are consecutive nodes starting at m_first.
    return Value(m_document, m_first + quint32(i));
}

QJsonArray Array::toJson() const
{
    QJsonArray array;
    for (const Value value : *this)
        array.append(value.toJson());
    return array;
}

const QString &Object::const_iterator::key() const
{
    return m_document->keyName(m_document->node(m_index)->key);
}

Value Object::value(QLatin1StringView key) const
{
    const QByteArrayView wanted(key.data(), key.size());
    // A linear scan comparing raw key bytes; the members are sorted, but this lookup does not
    // depend on it.
    for (quint32 i = m_first; i < m_first + m_count; ++i) {
        if (m_document->keyText(*m_document->node(i)) == wanted)
            return Value(m_document, i);
    }
    return {};
}

QJsonObject Object::toJson() const
{
    QJsonObject object;
    // Keys are inserted under their interned names.
    for (auto it = begin(); it != end(); ++it)
        object.insert(it.key(), it.value().toJson());
    return object;
}

} // namespace tellmora::catalog::tree
