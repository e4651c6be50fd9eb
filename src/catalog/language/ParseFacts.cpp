// The facts of one parse tree: the walk that gathers them, written once for
// the three readers of the parser's JSON (the text in place, the compact
// copy and QJsonDocument), and parsing a statement to read them.

#include "catalog/language/ParseFacts.h"

#include "catalog/language/TreeNodes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>

#include <pg_query.h>

#include <algorithm>
#include <cstring>

namespace tellmora::catalog {

namespace {

template <class Object>
qint64 locationOf(const Object &node)
{
    const auto location = node.value(QLatin1String("location"));
    return location.isUndefined() ? -1 : qint64(location.toDouble());
}

// Fields declared with one fixed node type carry no wrapping key.
template <class Name>
QLatin1StringView fixedFieldTypeName(const Name &key)
{
    if (key == QLatin1String("rel") || key == QLatin1String("view") || key == QLatin1String("relation")
        || key == QLatin1String("sequence"))
        return QLatin1StringView("RangeVar");
    if (key == QLatin1String("into") || key == QLatin1String("intoClause"))
        return QLatin1StringView("IntoClause");
    return {};
}

QString fixedFieldType(const QString &key)
{
    return QString(fixedFieldTypeName(key));
}

// QString's order for ASCII names.
bool keyLess(QLatin1StringView l, QLatin1StringView r)
{
    const int c = std::memcmp(l.data(), r.data(), size_t(std::min(l.size(), r.size())));
    return c < 0 || (c == 0 && l.size() < r.size());
}

// The text walk's path: names that point into the parser's JSON text.
struct TextPathEntry
{
    QLatin1StringView nodeType;
    QLatin1StringView key;
};

template <class Entry>
bool isDefinition(const std::vector<Entry> &path)
{
    const auto &key = path.back().key;
    if (key == QLatin1String("sequence") || key == QLatin1String("view") || key == QLatin1String("rel"))
        return true;
    if (key != QLatin1String("relation") || path.size() < 2)
        return false;
    // A foreign table's create statement sits unwrapped under "base".
    const auto &below = path[path.size() - 2].nodeType;
    return below == QLatin1String("CreateStmt") || below == QLatin1String("CreateForeignTableStmt");
}

template <class Name>
bool opensScope(const Name &nodeType)
{
    return nodeType == QLatin1String("SelectStmt") || nodeType == QLatin1String("InsertStmt")
        || nodeType == QLatin1String("UpdateStmt") || nodeType == QLatin1String("DeleteStmt")
        || nodeType == QLatin1String("MergeStmt");
}

// The query level the node at the top of path stands in; opens a new one for a query node.
template <class Entry, class Name>
int enterScope(ParseFacts &facts, const std::vector<Entry> &path, const Name &nodeType)
{
    const size_t depth = path.size() - 1;
    while (!facts.openScopes.empty() && facts.openScopes.back().depth >= depth)
        facts.openScopes.pop_back();
    const int outer = facts.openScopes.empty() ? -1 : facts.openScopes.back().scope;
    if (!opensScope(nodeType))
        return outer;
    const int scope = int(facts.scopeParents.size());
    facts.scopeParents.push_back(outer);
    facts.openScopes.push_back({scope, depth});
    return scope;
}

// An integer too long for integer is a bigint while it fits one; the rest are numeric.
QString floatConstantType(const QString &text)
{
    bool integral = false;
    text.toLongLong(&integral);
    return integral ? QStringLiteral("bigint") : QStringLiteral("numeric");
}

// A literal's type as the server first reads it; a quoted string's is not known yet.
template <class Object>
CallArgument callArgument(const Object &node)
{
    CallArgument argument;
    if (node.contains(QLatin1String("A_Const"))) {
        const auto constant = node.value(QLatin1String("A_Const")).toObject();
        if (constant.contains(QLatin1String("ival")))
            argument.type = QStringLiteral("integer");
        else if (constant.contains(QLatin1String("fval")))
            argument.type = floatConstantType(
                constant.value(QLatin1String("fval")).toObject().value(QLatin1String("fval")).toString());
        else if (constant.contains(QLatin1String("boolval")))
            argument.type = QStringLiteral("boolean");
    } else if (node.contains(QLatin1String("TypeCast"))) {
        const auto typeName = node.value(QLatin1String("TypeCast")).toObject().value(QLatin1String("typeName")).toObject();
        const QStringList names = scope::stringList(typeName.value(QLatin1String("names")).toArray());
        // An array type or a schema other than the catalog's is left unknown.
        if (!names.isEmpty() && !typeName.contains(QLatin1String("arrayBounds"))
            && (names.size() == 1 || names.first() == QLatin1String("pg_catalog")))
            argument.type = names.last() == QLatin1String("bpchar") ? QStringLiteral("character")
                                                                   : scope::serverTypeName(names.last());
    } else if (node.contains(QLatin1String("ColumnRef"))) {
        argument.column = locationOf(node.value(QLatin1String("ColumnRef")).toObject());
    }
    return argument;
}

void addSource(ParseFacts &facts, scope::Source source, int scope)
{
    facts.sources.push_back(std::move(source));
    facts.sourceScopes.push_back(scope);
}

// One body for every reader: the JSON values, the compact copy and the text answer to the same calls.
template <class Object, class Entry, class Name>
void visitNodeOf(ParseFacts &facts, const std::vector<Entry> &path, const Name &nodeType, const Object &node)
{
    const int scope = enterScope(facts, path, nodeType);
    if (nodeType == QLatin1String("DefElem")) {
        if (node.value(QLatin1String("defname")).toString() == QLatin1String("language")) {
            facts.language = node.value(QLatin1String("arg"))
                                 .toObject()
                                 .value(QLatin1String("String"))
                                 .toObject()
                                 .value(QLatin1String("sval"))
                                 .toString();
        }
    } else if (nodeType == QLatin1String("RangeVar")) {
        // FOR UPDATE OF x names an item of the FROM list (often an alias), not a relation.
        if (path.size() >= 2 && path[path.size() - 2].nodeType == QLatin1String("LockingClause"))
            return;
        RelationMention mention;
        mention.schema = node.value(QLatin1String("schemaname")).toString();
        mention.name = node.value(QLatin1String("relname")).toString();
        mention.location = locationOf(node);
        mention.definition = isDefinition(path);
        mention.scope = scope;
        mention.temporary = node.value(QLatin1String("relpersistence")).toString() == QLatin1String("t");
        if (!mention.definition)
            addSource(facts, scope::rangeVarSource(node), scope);
        facts.relations.push_back(std::move(mention));
    } else if (nodeType == QLatin1String("FuncCall")) {
        CallMention call;
        call.name = scope::stringList(node.value(QLatin1String("funcname")).toArray());
        call.location = locationOf(node);
        call.star = node.contains(QLatin1String("agg_star"));
        const auto arguments = node.value(QLatin1String("args")).toArray();
        for (const auto &argument : arguments)
            call.arguments.push_back(callArgument(argument.toObject()));
        facts.calls.push_back(std::move(call));
    } else if (nodeType == QLatin1String("ColumnRef")) {
        const auto fields = node.value(QLatin1String("fields")).toArray();
        ColumnMention mention;
        mention.fields = scope::stringList(fields);
        mention.star = !fields.isEmpty() && fields.last().toObject().contains(QLatin1String("A_Star"));
        mention.location = locationOf(node);
        mention.scope = scope;
        facts.columns.push_back(std::move(mention));
    } else if (nodeType == QLatin1String("CommonTableExpr")) {
        scope::Source source;
        source.alias = node.value(QLatin1String("ctename")).toString();
        source.derived = true;
        source.columns = scope::stringList(node.value(QLatin1String("aliascolnames")).toArray());
        if (source.columns.isEmpty()) {
            source.columns = scope::targetNames(
                scope::unwrap(node.value(QLatin1String("ctequery")).toObject(), "SelectStmt"));
        }
        facts.ctes.push_back(std::move(source));
        facts.cteScopes.push_back(scope);
    } else if (nodeType == QLatin1String("RangeSubselect") || nodeType == QLatin1String("RangeFunction")) {
        scope::Source source = scope::aliasSource(node);
        if (source.columns.isEmpty()) {
            if (nodeType == QLatin1String("RangeSubselect")) {
                source.columns = scope::targetNames(
                    scope::unwrap(node.value(QLatin1String("subquery")).toObject(), "SelectStmt"));
            } else if (!source.alias.isEmpty()) {
                source.columns = QStringList{source.alias};
            }
        }
        if (!source.alias.isEmpty())
            addSource(facts, std::move(source), scope);
    } else if (nodeType == QLatin1String("InsertStmt")) {
        // ON CONFLICT ... DO UPDATE reads the proposed row as excluded, shaped like the target.
        if (node.contains(QLatin1String("onConflictClause"))) {
            scope::Source excluded = scope::rangeVarSource(node.value(QLatin1String("relation")).toObject());
            excluded.alias = QStringLiteral("excluded");
            excluded.columns.clear();
            excluded.location = -1;
            addSource(facts, std::move(excluded), scope);
        }
    }
}

template <class Value>
void walkTree(ParseFacts &facts, std::vector<PathEntry> &path, const Value &value)
{
    if (value.isArray()) {
        const auto array = value.toArray();
        for (const auto &element : array)
            walkTree<Value>(facts, path, element);
        return;
    }
    if (!value.isObject())
        return;
    const auto object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const Value member = it.value();
        QString nodeType;
        if (member.isObject())
            nodeType = scope::isNodeTypeKey(key) ? key : fixedFieldType(key);
        if (nodeType.isEmpty()) {
            walkTree<Value>(facts, path, member);
            continue;
        }
        path.push_back({nodeType, key});
        visitNodeOf(facts, path, nodeType, member.toObject());
        walkTree<Value>(facts, path, member);
        path.pop_back();
    }
}

// The facts of the first statement of a parse result's tree.
template <class Object>
ParseFacts factsOfTree(const Object &root)
{
    ParseFacts facts;
    using Value = decltype(root.value(QLatin1String("stmts")));
    const Value member = root.value(QLatin1String("stmts")).toArray().first().toObject().value(QLatin1String("stmt"));
    const auto statement = member.toObject();
    if (!statement.isEmpty())
        facts.statementType = statement.begin().key();
    std::vector<PathEntry> path;
    // A member that is no object walks like an empty one: to nothing.
    walkTree<Value>(facts, path, member);
    return facts;
}

// The walk above over the parser's text: the same visits in the same order,
// with names that point into the text. Only members that hold an object or an
// array can lead to a visit, so only those are put in key order.
class TextWalk
{
public:
    explicit TextWalk(const tree::Text &text) : m_text(text), m_data(text.data()) {}

    // False when the text holds what the other readers would read otherwise
    // (an escaped, non-ASCII or repeated key).
    bool run(ParseFacts &facts)
    {
        m_facts = &facts;
        const tree::TextValue member = m_text.root()
                                           .toObject()
                                           .value(QLatin1String("stmts"))
                                           .toArray()
                                           .first()
                                           .toObject()
                                           .value(QLatin1String("stmt"));
        if (member.isObject()) {
            QLatin1StringView first;
            forEachMember(member.position(), [&](QLatin1StringView key, quint32) {
                if (first.isNull() || keyLess(key, first))
                    first = key;
            });
            if (m_failed)
                return false;
            if (!first.isNull())
                facts.statementType = QString(first);
        }
        if (member.isObject() || member.isArray())
            walk(member.position());
        return !m_failed;
    }

private:
    struct Member
    {
        QLatin1StringView key;
        quint32 value;
    };

    // Calls f(key, value position) for each member of the object opened at open, in text order.
    template <class F>
    void forEachMember(quint32 open, F &&f)
    {
        const quint32 close = m_text.closeOf(open);
        quint32 at = m_text.skipBlanks(open + 1);
        quint64 seen = 0; // a cheap signature of the keys so far: repeats are rare and checked in full
        const size_t first = m_keys.size();
        while (at < close) {
            if (m_data[at] != '"') {
                m_failed = true;
                break;
            }
            const quint32 keyEnd = m_text.stringEnd(at);
            const QLatin1StringView key(m_data + at + 1, qsizetype(keyEnd) - at - 2);
            if (key.isEmpty() || m_text.isEscaped(at)
                || (m_text.hasHighBytes() && tree::hasHighBytes(QByteArrayView(key.data(), key.size())))) {
                m_failed = true;
                break;
            }
            const quint64 bit = quint64(1)
                << ((uchar(key.data()[0]) * 7 + uchar(key.data()[key.size() - 1]) + key.size()) & 63);
            if (seen & bit) {
                for (size_t k = first; k < m_keys.size(); ++k)
                    m_failed = m_failed || m_keys[k] == key;
            }
            seen |= bit;
            m_keys.push_back(key);
            const quint32 colon = m_text.skipBlanks(keyEnd);
            if (colon >= close || m_data[colon] != ':') {
                m_failed = true;
                break;
            }
            const quint32 value = m_text.skipBlanks(colon + 1);
            f(key, value);
            at = m_text.skipBlanks(m_text.valueEnd(value));
            if (at < close && m_data[at] == ',')
                at = m_text.skipBlanks(at + 1);
        }
        m_keys.resize(first);
    }

    void walk(quint32 at)
    {
        if (m_data[at] == '[') {
            const tree::TextArray array(&m_text, at);
            for (auto it = array.begin(); it != array.end(); ++it) {
                const char c = m_data[(*it).position()];
                if (c == '{' || c == '[')
                    walk((*it).position());
            }
            return;
        }
        const size_t base = m_members.size();
        forEachMember(at, [&](QLatin1StringView key, quint32 value) {
            if (m_data[value] == '{' || m_data[value] == '[')
                m_members.push_back({key, value});
        });
        // Insertion sort: objects hold a few containers at most.
        for (size_t i = base + 1; i < m_members.size(); ++i) {
            const Member moving = m_members[i];
            size_t j = i;
            for (; j > base && keyLess(moving.key, m_members[j - 1].key); --j)
                m_members[j] = m_members[j - 1];
            m_members[j] = moving;
        }
        for (size_t i = base; i < m_members.size() && !m_failed; ++i) {
            const Member member = m_members[i];
            QLatin1StringView nodeType;
            if (m_data[member.value] == '{') {
                const char first = member.key.data()[0];
                nodeType = first >= 'A' && first <= 'Z' ? member.key : fixedFieldTypeName(member.key);
            }
            if (nodeType.isEmpty()) {
                walk(member.value);
                continue;
            }
            m_path.push_back({nodeType, member.key});
            visitNodeOf(*m_facts, m_path, nodeType, tree::TextObject(&m_text, member.value));
            walk(member.value);
            m_path.pop_back();
        }
        m_members.resize(base);
    }

    const tree::Text &m_text;
    const char *m_data;
    ParseFacts *m_facts = nullptr;
    bool m_failed = false;
    std::vector<TextPathEntry> m_path;
    std::vector<Member> m_members; // the containers of the objects on the path, in key order
    std::vector<QLatin1StringView> m_keys;
};

} // namespace

void visitNode(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType,
               const QJsonObject &node)
{
    visitNodeOf(facts, path, nodeType, node);
}

void visitNode(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType,
               const tree::Object &node)
{
    visitNodeOf(facts, path, nodeType, node);
}

void walkParseTree(ParseFacts &facts, std::vector<PathEntry> &path, const QJsonValue &value)
{
    walkTree(facts, path, value);
}

void walkParseTree(ParseFacts &facts, std::vector<PathEntry> &path, const tree::Value &value)
{
    walkTree(facts, path, value);
}

std::optional<ParseFacts> readFacts(QByteArrayView json, FactsReader reader)
{
    switch (reader) {
    case FactsReader::Text: {
        // Kept per thread: its index only grows, so reading allocates nothing once warm.
        thread_local tree::Text text;
        // ... up to a point: one huge statement's index (four bytes a byte) is
        // not kept on every analysis thread.
        constexpr qsizetype KeptIndex = qsizetype(1) << 20;
        const auto shrink = qScopeGuard([&] {
            if (json.size() > KeptIndex)
                text = tree::Text();
        });
        ParseFacts facts;
        if (text.read(json) && TextWalk(text).run(facts))
            return facts;
        return std::nullopt;
    }
    case FactsReader::Compact: {
        tree::Document document;
        if (document.read(json))
            return factsOfTree(document.root().toObject());
        return std::nullopt;
    }
    case FactsReader::JsonDocument:
        return factsOfTree(QJsonDocument::fromJson(json.toByteArray()).object());
    }
    return std::nullopt;
}

std::optional<ParseFacts> parseFacts(const QByteArray &sql, FactsReader reader)
{
    PgQueryParseResult result = pg_query_parse(sql.constData());
    std::optional<ParseFacts> facts;
    if (!result.error && result.parse_tree) {
        const QByteArrayView json(result.parse_tree);
        facts = readFacts(json, reader);
        if (!facts)
            facts = readFacts(json, FactsReader::JsonDocument);
    }
    pg_query_free_parse_result(result);
    return facts;
}

} // namespace tellmora::catalog
