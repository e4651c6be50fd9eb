#pragma once

#include "catalog/language/Scope.h"

#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <vector>

// Reading libpg_query's JSON parse tree, shared by the facts walk and completion.
namespace tellmora::catalog::scope {

// A member key that names a node type: it starts with an upper-case letter.
inline bool isNodeTypeKey(const QString &key)
{
    if (key.isEmpty())
        return false;
    const QChar first = key.front();
    if (first.unicode() < 128)
        return first >= QLatin1Char('A') && first <= QLatin1Char('Z');
    return first.category() == QChar::Letter_Uppercase;
}

} // namespace tellmora::catalog::scope

// A compact read-only copy of libpg_query's JSON text, read without building a
// QJsonDocument: the analysis of a whole script reads thousands of trees, and
// the document costs several times the parse itself. Its classes answer to
// the QJsonValue / QJsonObject / QJsonArray calls the facts walk makes, so one
// walk body serves both; members iterate in key order, as QJsonObject's do.
namespace tellmora::catalog::tree {

class Document;

class Value
{
public:
    Value() = default;
    Value(const Document *document, quint32 index) : m_document(document), m_index(index) {}
    bool isUndefined() const;
    bool isNull() const;
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    bool isDouble() const;
    bool isBool() const;
    class Object toObject() const;
    class Array toArray() const;
    QString toString() const;
    double toDouble(double fallback = 0) const;
    int toInt(int fallback = 0) const;
    bool toBool(bool fallback = false) const;
    QJsonValue toJson() const;

private:
    friend class Object;
    friend class Array;
    const Document *m_document = nullptr;
    quint32 m_index = 0;
};

class Array
{
public:
    class const_iterator
    {
    public:
        const_iterator(const Document *document, quint32 index) : m_document(document), m_index(index) {}
        Value operator*() const { return Value(m_document, m_index); }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

    private:
        const Document *m_document;
        quint32 m_index;
    };

    Array() = default;
    Array(const Document *document, quint32 first, quint32 count)
        : m_document(document), m_first(first), m_count(count)
    {
    }
    qsizetype size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    Value at(qsizetype i) const;
    Value first() const { return at(0); }
    Value last() const { return at(qsizetype(m_count) - 1); }
    const_iterator begin() const { return {m_document, m_first}; }
    const_iterator end() const { return {m_document, m_first + m_count}; }
    QJsonArray toJson() const;

private:
    const Document *m_document = nullptr;
    quint32 m_first = 0;
    quint32 m_count = 0;
};

class Object
{
public:
    class const_iterator
    {
    public:
        const_iterator(const Document *document, quint32 index) : m_document(document), m_index(index) {}
        const QString &key() const;
        Value value() const { return Value(m_document, m_index); }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

    private:
        const Document *m_document;
        quint32 m_index;
    };

    Object() = default;
    Object(const Document *document, quint32 first, quint32 count)
        : m_document(document), m_first(first), m_count(count)
    {
    }
    qsizetype size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    Value value(QLatin1StringView key) const;
    bool contains(QLatin1StringView key) const { return !value(key).isUndefined(); }
    const_iterator begin() const { return {m_document, m_first}; }
    const_iterator end() const { return {m_document, m_first + m_count}; }
    QJsonObject toJson() const;

private:
    const Document *m_document = nullptr;
    quint32 m_first = 0;
    quint32 m_count = 0;
};

class Document
{
public:
    enum Type : quint8 { Null, False, True, Number, String, EscapedString, ArrayNode, ObjectNode };
    struct Node
    {
        Type type = Null;
        quint16 keyLength = 0; // an object member's key, in the text
        quint32 keyOffset = 0;
        quint32 key = 0; // its index in m_keys
        quint32 a = 0;   // text offset, or first child
        quint32 b = 0;   // text length, or child count
    };

    // Reads json (which must outlive the document); false when it is not
    // JSON this reader takes, and then the document is empty.
    bool read(QByteArrayView json);
    Value root() const { return m_nodes.empty() ? Value() : Value(this, quint32(m_nodes.size() - 1)); }

    const Node *node(quint32 index) const { return index < m_nodes.size() ? &m_nodes[index] : nullptr; }
    QByteArrayView text(const Node &n) const { return m_text.sliced(n.a, n.b); }
    const QString &keyName(quint32 key) const;
    QByteArrayView keyText(const Node &n) const { return m_text.sliced(n.keyOffset, n.keyLength); }

private:
    bool readValue(Node &out, int depth);
    bool readString(Node &out);
    void skipSpace();

    QByteArrayView m_text;
    qsizetype m_at = 0;
    std::vector<Node> m_nodes;
    std::vector<Node> m_scratch; // members of the containers being read
    std::vector<QString> m_keys; // each member's key, shared with the thread's key cache
};

// The parse tree of one text, read into a Document that owns the parser's
// JSON text; empty (root() undefined) when the text does not parse or its
// tree is not one the reader takes.
class ParsedText
{
public:
    explicit ParsedText(const QByteArray &sql);
    ParsedText(const ParsedText &) = delete;
    ParsedText &operator=(const ParsedText &) = delete;
    bool isValid() const { return m_valid; }
    Value root() const { return m_valid ? m_document.root() : Value(); }

private:
    QByteArray m_json;
    Document m_document;
    bool m_valid = false;
};

// The parser's JSON text read in place: one pass finds where each object and
// array closes, and values are read from the text only when asked for. The
// facts walk reads every tree of a script, most of whose values it never asks
// for; a copy of the tree would cost more than the parse. Members are found by
// key; Text::walk visits containers in key order, as QJsonObject iterates.
class Text;

// The text of a JSON string's content (between its quotes) with its escapes read.
QString unescapedString(QByteArrayView raw);

// Whether any byte of the text is past ASCII.
bool hasHighBytes(QByteArrayView text);

// Qt's JSON reader refuses deeper nesting; the fallback then gives the same result.
inline constexpr int nestingLimit = 1024;

class TextObject;
class TextArray;

class TextValue
{
public:
    TextValue() = default;
    TextValue(const Text *text, quint32 at) : m_text(text), m_at(at) {}
    bool isUndefined() const { return !m_text; }
    bool isNull() const { return first() == 'n'; }
    bool isObject() const { return first() == '{'; }
    bool isArray() const { return first() == '['; }
    bool isString() const { return first() == '"'; }
    bool isBool() const { return first() == 't' || first() == 'f'; }
    bool isDouble() const;
    TextObject toObject() const;
    TextArray toArray() const;
    QString toString() const;
    double toDouble(double fallback = 0) const;
    quint32 position() const { return m_at; }

private:
    char first() const;
    const Text *m_text = nullptr;
    quint32 m_at = 0; // the value's first character
};

class TextArray
{
public:
    class const_iterator
    {
    public:
        const_iterator(const Text *text, quint32 at) : m_text(text), m_at(at) {}
        TextValue operator*() const { return TextValue(m_text, m_at); }
        const_iterator &operator++();
        bool operator!=(const const_iterator &other) const { return m_at != other.m_at; }
        bool operator==(const const_iterator &other) const { return m_at == other.m_at; }

    private:
        const Text *m_text;
        quint32 m_at; // an element's first character, or the closing bracket
    };

    TextArray() = default;
    TextArray(const Text *text, quint32 open) : m_text(text), m_open(open) {}
    bool isEmpty() const { return begin() == end(); }
    qsizetype size() const;
    TextValue first() const;
    TextValue last() const;
    const_iterator begin() const;
    const_iterator end() const;

private:
    const Text *m_text = nullptr;
    quint32 m_open = 0;
};

class TextObject
{
public:
    TextObject() = default;
    TextObject(const Text *text, quint32 open) : m_text(text), m_open(open) {}
    bool isEmpty() const;
    TextValue value(QLatin1StringView key) const;
    bool contains(QLatin1StringView key) const { return !value(key).isUndefined(); }

private:
    const Text *m_text = nullptr;
    quint32 m_open = 0;
};

class Text
{
public:
    // Indexes json, which must outlive the reading; false when it is not text
    // this reader takes (invalid UTF-8, nesting deeper than QJsonDocument
    // reads, unbalanced brackets or quotes).
    bool read(QByteArrayView json);
    TextValue root() const;

    const char *data() const { return m_json.data(); }
    quint32 size() const { return quint32(m_json.size()); }
    bool hasHighBytes() const { return m_highBytes; }
    // Where the object, array or string opened at open closes.
    quint32 closeOf(quint32 open) const { return m_close[open] & ~escapedBit; }
    // The string whose opening quote is at open holds an escape.
    bool isEscaped(quint32 open) const { return (m_close[open] & escapedBit) != 0; }
    // The first non-blank character at or after at (the parser writes no blanks).
    quint32 skipBlanks(quint32 at) const
    {
        const char *p = m_json.data();
        const quint32 n = size();
        while (at < n && (p[at] == ' ' || p[at] == '\n' || p[at] == '\r' || p[at] == '\t'))
            ++at;
        return at;
    }
    // The end of the string whose opening quote is at at (one past its closing quote).
    quint32 stringEnd(quint32 at) const { return closeOf(at) + 1; }
    // The end of the value that starts at at (one past its last character).
    quint32 valueEnd(quint32 at) const
    {
        const char *p = m_json.data();
        const quint32 n = size();
        if (at >= n)
            return n;
        const char c = p[at];
        if (c == '{' || c == '[' || c == '"')
            return closeOf(at) + 1;
        while (at < n && p[at] != ',' && p[at] != '}' && p[at] != ']' && p[at] != ' ' && p[at] != '\n'
               && p[at] != '\r' && p[at] != '\t')
            ++at;
        return at;
    }

private:
    static constexpr quint32 escapedBit = 0x80000000u;
    QByteArrayView m_json;
    bool m_highBytes = false;
    std::vector<quint32> m_close; // by the position of the opening bracket or quote
    std::vector<quint32> m_open;  // the brackets being read
};

} // namespace tellmora::catalog::tree

namespace tellmora::catalog::scope {

// The name helpers, written once for both trees (QJsonObject or tree::Object).
template <class Array>
QStringList stringListOf(const Array &list)
{
    QStringList names;
    for (const auto &element : list) {
        const auto string = element.toObject().value(QLatin1String("String")).toObject();
        if (!string.isEmpty())
            names.append(string.value(QLatin1String("sval")).toString());
    }
    return names;
}

template <class Object>
QStringList targetNamesOf(const Object &selectStmt)
{
    QStringList names;
    const auto targets = selectStmt.value(QLatin1String("targetList")).toArray();
    for (const auto &element : targets) {
        const auto target = element.toObject().value(QLatin1String("ResTarget")).toObject();
        QString name = target.value(QLatin1String("name")).toString();
        if (name.isEmpty()) {
            const auto ref = target.value(QLatin1String("val")).toObject().value(QLatin1String("ColumnRef")).toObject();
            const QStringList fields = stringListOf(ref.value(QLatin1String("fields")).toArray());
            if (!fields.isEmpty())
                name = fields.last();
        }
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

template <class Object>
Source rangeVarSourceOf(const Object &rangeVar)
{
    Source source;
    source.schema = rangeVar.value(QLatin1String("schemaname")).toString();
    source.name = rangeVar.value(QLatin1String("relname")).toString();
    const QString alias = rangeVar.value(QLatin1String("alias")).toObject().value(QLatin1String("aliasname")).toString();
    source.alias = alias.isEmpty() ? source.name : alias;
    // FROM t AS x(a, b) renames t's first columns.
    source.columns =
        stringListOf(rangeVar.value(QLatin1String("alias")).toObject().value(QLatin1String("colnames")).toArray());
    const auto location = rangeVar.value(QLatin1String("location"));
    if (!location.isUndefined())
        source.location = location.isDouble() ? qint64(location.toDouble()) : 0;
    return source;
}

template <class Object>
Object unwrapOf(const Object &node, const char *key)
{
    const auto member = node.value(QLatin1String(key));
    return member.isObject() ? member.toObject() : node;
}

// A derived source named by the node's "alias" object, with its column aliases.
template <class Object>
Source aliasSourceOf(const Object &node)
{
    const auto alias = node.value(QLatin1String("alias")).toObject();
    Source source;
    source.alias = alias.value(QLatin1String("aliasname")).toString();
    source.derived = true;
    source.columns = stringListOf(alias.value(QLatin1String("colnames")).toArray());
    return source;
}

inline Source aliasSource(const QJsonObject &node) { return aliasSourceOf(node); }
inline QStringList stringList(const tree::Array &list) { return stringListOf(list); }
inline QStringList targetNames(const tree::Object &selectStmt) { return targetNamesOf(selectStmt); }
inline Source rangeVarSource(const tree::Object &rangeVar) { return rangeVarSourceOf(rangeVar); }
inline tree::Object unwrap(const tree::Object &node, const char *key) { return unwrapOf(node, key); }
inline Source aliasSource(const tree::Object &node) { return aliasSourceOf(node); }
inline QStringList stringList(const tree::TextArray &list) { return stringListOf(list); }
inline QStringList targetNames(const tree::TextObject &selectStmt) { return targetNamesOf(selectStmt); }
inline Source rangeVarSource(const tree::TextObject &rangeVar) { return rangeVarSourceOf(rangeVar); }
inline tree::TextObject unwrap(const tree::TextObject &node, const char *key) { return unwrapOf(node, key); }
inline Source aliasSource(const tree::TextObject &node) { return aliasSourceOf(node); }

} // namespace tellmora::catalog::scope
