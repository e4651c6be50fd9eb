#include "catalog/language/ScriptState.h"

#include "catalog/language/Scope.h"
#include "catalog/language/TokenWords.h"
#include "sql/Bytes.h"

#include <array>
#include <cstring>

namespace tellmora::catalog {

namespace {

using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using scope::normalizeAt;
using sql::TokenKind;

// text holds the word, which contains an underscore, ASCII case ignored.
bool containsWord(QByteArrayView text, const char *word)
{
    const qsizetype n = qsizetype(qstrlen(word));
    const qsizetype underscore = qsizetype(std::strchr(word, '_') - word);
    const char *data = text.data();
    const char *end = data + text.size();
    // Underscores are rarer than letters: only the places around one are compared.
    for (const char *at = data + underscore; at < end;) {
        at = static_cast<const char *>(std::memchr(at, '_', size_t(end - at)));
        if (!at)
            return false;
        const qsizetype start = (at - data) - underscore;
        if (start + n <= text.size() && scope::equalsWord(text.sliced(start, n), word))
            return true;
        ++at;
    }
    return false;
}

// The kinds of relation that ALTER and DROP can name here, and the IF EXISTS
// that may follow; k moves past the words, relkinds tells what they name.
bool readRelationKind(const Tokens &t, int &k, QLatin1StringView &relkinds)
{
    if (isWordAt(t, k, "table")) {
        relkinds = QLatin1StringView("rp");
        ++k;
    } else if (isWordAt(t, k, "view") || isWordAt(t, k, "sequence")) {
        relkinds = QLatin1StringView(isWordAt(t, k, "view") ? "v" : "");
        ++k;
    } else if ((isWordAt(t, k, "materialized") && isWordAt(t, k + 1, "view"))
               || (isWordAt(t, k, "foreign") && isWordAt(t, k + 1, "table"))) {
        relkinds = QLatin1StringView(isWordAt(t, k, "foreign") ? "f" : "m");
        k += 2;
    } else {
        return false;
    }
    if (isWordAt(t, k, "if") && isWordAt(t, k + 1, "exists"))
        k += 2;
    return true;
}

// An ALTER or DROP of a relation: its tokens, where its name starts and the
// kinds of relation the statement may name.
struct RelationStatement
{
    Tokens tokens;
    int name = 1;
    QLatin1StringView relkinds;
};

std::optional<RelationStatement> relationStatement(QByteArrayView statement)
{
    RelationStatement read{scope::makeTokens(statement), 1, {}};
    if (!readRelationKind(read.tokens, read.name, read.relkinds))
        return std::nullopt;
    return read;
}

// The first tokens of a long statement, none cut by the limit.
Tokens leadingTokens(QByteArrayView statement, qsizetype limit)
{
    if (statement.size() <= limit)
        return scope::makeTokens(statement);
    Tokens tokens = scope::makeTokens(statement.first(limit));
    while (!tokens.tokens.empty() && tokens.tokens.back().start + tokens.tokens.back().length > limit - 8)
        tokens.tokens.pop_back();
    return tokens;
}

// The elements of CREATE SCHEMA name CREATE TABLE ... CREATE VIEW ...: each
// from its CREATE to the next element.
struct SchemaElement
{
    QString name;   // of a table, view or sequence; empty for the rest
    bool table = false;
    qsizetype start = 0;
    qsizetype end = 0;
};

struct SchemaElements
{
    QString schema;
    std::vector<SchemaElement> elements;
};

SchemaElements schemaElements(QByteArrayView statement)
{
    SchemaElements result;
    if (!ScriptState::mayCreateSchema(statement))
        return result;
    const Tokens t = scope::makeTokens(statement);
    if (!isWordAt(t, 1, "schema"))
        return result;
    int k = 2;
    if (isWordAt(t, k, "if"))
        return result; // takes no elements
    if (isWordAt(t, k, "authorization")) {
        if (!isNameAt(t, k + 1))
            return result;
        result.schema = normalizeAt(t, k + 1);
        k += 2;
    } else {
        if (!isNameAt(t, k))
            return result;
        result.schema = normalizeAt(t, k);
        ++k;
        if (isWordAt(t, k, "authorization"))
            k += 2;
    }
    int depth = 0;
    for (int i = k; i < t.count(); ++i) {
        depth += isMarkAt(t, i, '(') ? 1 : isMarkAt(t, i, ')') ? -1 : 0;
        if (depth != 0 || !(isWordAt(t, i, "create") || isWordAt(t, i, "grant")))
            continue;
        const qsizetype start = t.tokens[size_t(i)].start;
        if (!result.elements.empty())
            result.elements.back().end = start;
        SchemaElement element;
        element.start = start;
        element.end = t.size;
        int j = i + 1;
        while (isWordAt(t, j, "or") || isWordAt(t, j, "replace") || isWordAt(t, j, "temp")
               || isWordAt(t, j, "temporary") || isWordAt(t, j, "unlogged") || isWordAt(t, j, "recursive"))
            ++j;
        if (isWordAt(t, i, "create")
            && (isWordAt(t, j, "table") || isWordAt(t, j, "view") || isWordAt(t, j, "sequence"))) {
            element.table = isWordAt(t, j, "table");
            ++j;
            if (isWordAt(t, j, "if"))
                j += 3;
            while (isNameAt(t, j) && isMarkAt(t, j + 1, '.'))
                j += 2;
            if (isNameAt(t, j))
                element.name = normalizeAt(t, j);
        }
        result.elements.push_back(std::move(element));
    }
    return result;
}

// A dotted name at k: its last part and the part before it; k moves past it.
bool readName(const Tokens &t, int &k, QString &schema, QString &name)
{
    if (!isNameAt(t, k))
        return false;
    QStringList parts{normalizeAt(t, k)};
    ++k;
    while (isMarkAt(t, k, '.') && isNameAt(t, k + 1)) {
        parts.append(normalizeAt(t, k + 1));
        k += 2;
    }
    name = parts.last();
    schema = parts.size() >= 2 ? parts[parts.size() - 2] : QString();
    return true;
}

// Words after which a column definition's type has ended.
constexpr std::array<const char *, 14> columnConstraintWords = {
    "constraint", "not", "null", "default", "primary", "unique", "check", "references",
    "collate", "generated", "compression", "storage", "deferrable", "initially",
};

// The type of a column definition from k to end, written as format_type would
// for the common forms: lower case, one blank between words.
QString typeText(const Tokens &t, int k, int end)
{
    QString text;
    bool lastWord = false;
    for (int i = k; i < end; ++i) {
        if (isMarkAt(t, i, ',') && i == k)
            break;
        bool stop = false;
        for (const char *word : columnConstraintWords)
            stop = stop || isWordAt(t, i, word);
        if (stop)
            break;
        const TokenKind kind = t.tokens[size_t(i)].kind;
        const bool word = kind == TokenKind::Keyword || kind == TokenKind::Identifier
            || kind == TokenKind::QuotedIdentifier || kind == TokenKind::Number;
        QString part = QString::fromUtf8(t.text(i));
        if (kind == TokenKind::Keyword || kind == TokenKind::Identifier)
            part = part.toLower();
        if (word && lastWord)
            text += QLatin1Char(' ');
        text += part;
        lastWord = word;
    }
    if (const QString name = scope::serverTypeName(text); name != text)
        return name;
    for (const char *prefix : {"varchar(", "decimal(", "char("}) {
        if (text.startsWith(QLatin1String(prefix))) {
            const QString base =
                scope::serverTypeName(QString::fromLatin1(prefix).chopped(1)).section(QLatin1Char('('), 0, 0);
            return base + text.mid(qsizetype(qstrlen(prefix)) - 1);
        }
    }
    return text;
}

} // namespace

ScriptState::ScriptState(const Snapshot &snapshot)
    : m_snapshot(snapshot)
    , m_searchPath(snapshot.searchPath)
{
}

ScriptState::Named ScriptState::named(const QString &name) const
{
    Named named;
    if (!m_overrides.isEmpty()) {
        const auto found = m_overrides.constFind(name);
        if (found != m_overrides.constEnd())
            named.overrides = &*found;
    }
    // A few lookups (the lines on screen) are cheaper than an index of the whole catalog.
    if (!m_firstOfName && ++m_linearLookups > linearLookups) {
        const size_t n = m_snapshot.relations.size();
        m_firstOfName.emplace();
        m_firstOfName->reserve(qsizetype(n));
        m_nextOfName.assign(n, -1);
        for (size_t i = n; i-- > 0;) {
            int &first = (*m_firstOfName)[m_snapshot.relations[i].name];
            m_nextOfName[i] = first - 1;
            first = int(i) + 1;
        }
    }
    named.linear = !m_firstOfName;
    if (m_firstOfName)
        named.first = m_firstOfName->value(name) - 1;
    return named;
}

const Snapshot::Relation *ScriptState::inSchema(const QString &schema, const QString &name, const Named &named) const
{
    if (named.overrides) {
        for (const auto &[overriddenSchema, index] : *named.overrides) {
            if (overriddenSchema == schema)
                return index < 0 ? nullptr : &m_relations[size_t(index)];
        }
    }
    if (named.linear) {
        for (const Snapshot::Relation &relation : m_snapshot.relations) {
            if (relation.schema == schema && relation.name == name)
                return &relation;
        }
        return nullptr;
    }
    for (int i = named.first; i >= 0; i = m_nextOfName[size_t(i)]) {
        if (m_snapshot.relations[size_t(i)].schema == schema)
            return &m_snapshot.relations[size_t(i)];
    }
    return nullptr;
}

const Snapshot::Relation *ScriptState::inSchema(const QString &schema, const QString &name) const
{
    return inSchema(schema, name, named(name));
}

const Snapshot::Relation *ScriptState::relation(const QString &schema, const QString &name, bool *unknown)
{
    if (unknown)
        *unknown = false;
    resolvePending(name);
    if (m_shadowed.contains(name)) {
        if (unknown)
            *unknown = true;
        return nullptr;
    }
    // The name's entries are found once for every schema asked about.
    const Named entries = named(name);
    if (!schema.isEmpty())
        return inSchema(schema, name, entries);
    if (m_temporary) {
        if (const Snapshot::Relation *found = inSchema(QStringLiteral("pg_temp"), name, entries))
            return found;
    }
    for (const QString &pathSchema : m_searchPath) {
        if (const Snapshot::Relation *found = inSchema(pathSchema, name, entries))
            return found;
    }
    if (unknown)
        *unknown = m_pathUncertain;
    return nullptr;
}

void ScriptState::shadow(const QString &name)
{
    m_shadowed.insert(name);
    m_pending.remove(name);
}

void ScriptState::resolvePending(const QString &name)
{
    const auto found = m_pending.constFind(name);
    if (found == m_pending.constEnd())
        return;
    const PendingCreate pending = *found;
    m_pending.erase(found);
    if (!applyCreateTable(pending.statement, name, pending.schema))
        m_shadowed.insert(name);
}

void ScriptState::setOverride(const QString &schema, const QString &name, int index)
{
    std::vector<std::pair<QString, int>> &bySchema = m_overrides[name];
    for (auto &[overriddenSchema, overridden] : bySchema) {
        if (overriddenSchema == schema) {
            overridden = index;
            return;
        }
    }
    bySchema.emplace_back(schema, index);
}

void ScriptState::put(Snapshot::Relation relation)
{
    m_shadowed.remove(relation.name);
    m_removed.remove(relation.name);
    setOverride(relation.schema, relation.name, int(m_relations.size()));
    m_relations.push_back(std::move(relation));
}

void ScriptState::remove(const QString &schema, const QString &name)
{
    setOverride(schema, name, -1);
}

void ScriptState::apply(QByteArrayView statement, const std::optional<QString> &createdName)
{
    if (createdName) {
        // Its columns are the script's, read when the name is first looked up; until
        // then, and when they cannot be read, nothing about it is checked.
        QString schema;
        for (const QString &pathSchema : m_searchPath) {
            if (pathSchema != QLatin1String("pg_catalog")) {
                schema = pathSchema;
                break;
            }
        }
        m_pending.insert(*createdName, {statement, schema});
        m_removed.remove(*createdName);
        return;
    }
    const bool changesCatalog = scope::startsWithWord(statement, "create") || scope::startsWithWord(statement, "alter")
        || scope::startsWithWord(statement, "drop");
    // A function the script created may make again what was removed.
    if (!m_removed.isEmpty() && !changesCatalog && callsCreatedFunction(statement))
        unremoveAll();
    if (scope::startsWithWord(statement, "begin") || scope::startsWithWord(statement, "start") || scope::startsWithWord(statement, "commit")
        || scope::startsWithWord(statement, "end") || scope::startsWithWord(statement, "rollback") || scope::startsWithWord(statement, "abort")
        || scope::startsWithWord(statement, "savepoint"))
        applyTransaction(statement);
    else if (scope::startsWithWord(statement, "alter"))
        applyAlter(statement);
    else if (scope::startsWithWord(statement, "drop"))
        applyDrop(statement);
    else if (scope::startsWithWord(statement, "create"))
        applyCreate(statement);
    else if (scope::startsWithWord(statement, "do") || scope::startsWithWord(statement, "call")
             || scope::startsWithWord(statement, "execute")) {
        // May make again, where the script cannot be read, what was removed.
        unremoveAll();
    }
    else if (scope::startsWithWord(statement, "with"))
        applyWith(statement);
    else if (scope::startsWithWord(statement, "set"))
        applySet(statement, false);
    else if (scope::startsWithWord(statement, "reset"))
        applySet(statement, true);
    else if (!m_pathUncertain && scope::startsWithWord(statement, "select") && containsWord(statement, "set_config")
             && containsWord(statement, "search_path")) {
        m_pathUncertain = true;
        ++m_generation;
    }
}

bool ScriptState::applyCreateTable(QByteArrayView statement, const QString &createdName,
                                   const QString &pathSchema)
{
    const Tokens t = scope::makeTokens(statement);
    int k = 1;
    bool temporary = false;
    while (isWordAt(t, k, "global") || isWordAt(t, k, "local") || isWordAt(t, k, "temp")
           || isWordAt(t, k, "temporary") || isWordAt(t, k, "unlogged")) {
        temporary = temporary || isWordAt(t, k, "temp") || isWordAt(t, k, "temporary");
        ++k;
    }
    if (!isWordAt(t, k, "table"))
        return false;
    ++k;
    const bool ifNotExists = isWordAt(t, k, "if") && isWordAt(t, k + 1, "not") && isWordAt(t, k + 2, "exists");
    if (ifNotExists)
        k += 3;
    QString schema;
    QString name;
    if (!readName(t, k, schema, name) || name != createdName || !isMarkAt(t, k, '('))
        return false;
    Snapshot::Relation created;
    created.name = name;
    created.schema = temporary ? QStringLiteral("pg_temp") : !schema.isEmpty() ? schema : pathSchema;
    if (created.schema.isEmpty())
        return false;
    if (created.schema == QLatin1String("pg_catalog"))
        return true; // refused: nothing is created there
    if (ifNotExists && !temporary) {
        // Dropped or made unknown before: whether it did anything cannot be told.
        if (m_shadowed.contains(name))
            return false;
        // Already there: the statement did nothing.
        if (inSchema(created.schema, name))
            return true;
    }
    // The elements between the parentheses, separated by commas outside nested ones.
    int depth = 0;
    int element = k + 1;
    int i = k;
    for (; i < t.count(); ++i) {
        const bool open = isMarkAt(t, i, '(');
        const bool close = isMarkAt(t, i, ')');
        depth += open ? 1 : close ? -1 : 0;
        if (!(depth == 1 && isMarkAt(t, i, ',')) && !(depth == 0 && close))
            continue;
        if (element < i) {
            // Constraints name no column; LIKE copies columns not seen here.
            if (isWordAt(t, element, "like"))
                return false;
            const bool constraint = isWordAt(t, element, "constraint") || isWordAt(t, element, "primary")
                || isWordAt(t, element, "unique") || isWordAt(t, element, "check")
                || isWordAt(t, element, "foreign") || isWordAt(t, element, "exclude");
            if (!constraint) {
                if (!isNameAt(t, element))
                    return false;
                created.columns.push_back({normalizeAt(t, element), typeText(t, element + 1, i)});
            }
        }
        element = i + 1;
        if (depth == 0)
            break;
    }
    if (i >= t.count())
        return false;
    // Inherited columns and a column list for AS are not read.
    for (int j = i + 1; j < t.count(); ++j) {
        if (isWordAt(t, j, "inherits") || isWordAt(t, j, "as") || isWordAt(t, j, "of"))
            return false;
    }
    m_temporary = m_temporary || temporary;
    put(std::move(created));
    return true;
}

ScriptState::Saved ScriptState::save() const
{
    return {m_searchPath, m_pathUncertain, m_temporary, m_shadowed, m_pending, m_overrides, m_creates.size(), m_removed, m_sessionPath};
}

QSet<QString> ScriptState::madeSince(const Saved &saved) const
{
    auto liveIn = [](const Overrides &overrides, const QString &name, const QString &schema, int index) {
        const auto found = overrides.constFind(name);
        if (found == overrides.constEnd())
            return false;
        for (const auto &[savedSchema, savedIndex] : *found) {
            if (savedSchema == schema && savedIndex == index)
                return true;
        }
        return false;
    };
    QSet<QString> made;
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (!saved.pending.contains(it.key()))
            made.insert(it.key());
    }
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it) {
        if (saved.pending.contains(it.key()))
            continue;
        for (const auto &[schema, index] : it.value()) {
            if (index >= 0 && !liveIn(saved.overrides, it.key(), schema, index))
                made.insert(it.key());
        }
    }
    return made;
}

void ScriptState::restore(const Saved &saved)
{
    m_searchPath = saved.searchPath;
    m_pathUncertain = saved.pathUncertain;
    m_temporary = saved.temporary;
    m_shadowed = saved.shadowed;
    m_pending = saved.pending;
    m_overrides = saved.overrides;
    if (m_createsRead > saved.creates) {
        m_functions.clear();
        m_functionBytes.clear();
        m_createsRead = 0;
    }
    m_creates.resize(saved.creates);
    m_removed = saved.removed;
    m_sessionPath = saved.sessionPath;
    ++m_generation;
}

// A rolled-back transaction leaves the catalog as it was at its start.
void ScriptState::applyTransaction(QByteArrayView statement)
{
    const Tokens t = scope::makeTokens(statement);
    if (isWordAt(t, 0, "begin") || isWordAt(t, 0, "start")) {
        m_transaction = save();
        m_savepoints.clear();
        m_sessionPath.reset();
    } else if (isWordAt(t, 0, "commit") || isWordAt(t, 0, "end")) {
        m_transaction.reset();
        m_savepoints.clear();
        // SET LOCAL ends with the transaction.
        if (m_sessionPath) {
            m_searchPath = m_sessionPath->schemas;
            m_pathUncertain = m_sessionPath->uncertain;
            m_sessionPath.reset();
            ++m_generation;
        }
    } else if (isWordAt(t, 0, "savepoint") && isNameAt(t, 1)) {
        if (m_transaction)
            m_savepoints.insert(normalizeAt(t, 1), save());
    } else if (isWordAt(t, 0, "rollback") || isWordAt(t, 0, "abort")) {
        int to = -1;
        for (int i = 1; i < t.count(); ++i) {
            if (isWordAt(t, i, "to"))
                to = i;
        }
        if (to >= 0) {
            int name = isWordAt(t, to + 1, "savepoint") ? to + 2 : to + 1;
            if (isNameAt(t, name)) {
                const auto found = m_savepoints.constFind(normalizeAt(t, name));
                if (found != m_savepoints.constEnd()) {
                    const QSet<QString> made = madeSince(*found);
                    restore(*found);
                    m_removed.unite(made);
                }
            }
        } else if (!isWordAt(t, 1, "prepared") && m_transaction) {
            const QSet<QString> made = madeSince(*m_transaction);
            restore(*m_transaction);
            m_removed.unite(made);
            m_transaction.reset();
            m_savepoints.clear();
            m_sessionPath.reset();
        }
    }
}

void ScriptState::applyAlter(QByteArrayView statement)
{
    std::optional<RelationStatement> read = relationStatement(statement);
    if (!read) {
        const Tokens t = leadingTokens(statement, 1024);
        if (isWordAt(t, 1, "schema") && isNameAt(t, 2) && isWordAt(t, 3, "rename") && isWordAt(t, 4, "to")
            && isNameAt(t, 5))
            renameSchema(normalizeAt(t, 2), normalizeAt(t, 5));
        return;
    }
    const Tokens &t = read->tokens;
    int k = read->name;
    if (isWordAt(t, k, "only"))
        ++k;
    if (isWordAt(t, k, "all") && isWordAt(t, k + 1, "in"))
        return;
    QString schema;
    QString name;
    if (!readName(t, k, schema, name) || systemCatalog(schema, name))
        return;
    if (isMarkAt(t, k, '*'))
        ++k;

    // Looked up only for an action that changes names: most ALTER statements change none.
    bool unknown = false;
    std::optional<Snapshot::Relation> changed;
    bool touched = false;
    auto resolve = [&]() -> std::optional<Snapshot::Relation> & {
        if (!touched) {
            touched = true;
            if (const Snapshot::Relation *found = relation(schema, name, &unknown))
                changed = *found;
        }
        return changed;
    };

    // The actions, separated by commas outside parentheses.
    int end = t.count();
    while (k < end) {
        int actionEnd = k;
        for (int depth = 0; actionEnd < end; ++actionEnd) {
            if (isMarkAt(t, actionEnd, '('))
                ++depth;
            else if (isMarkAt(t, actionEnd, ')'))
                --depth;
            else if (depth == 0 && (isMarkAt(t, actionEnd, ',') || isMarkAt(t, actionEnd, ';')))
                break;
        }
        int a = k;
        k = actionEnd + 1;
        if (isWordAt(t, a, "rename")) {
            ++a;
            if (isWordAt(t, a, "to") && isNameAt(t, a + 1)) {
                const QString newName = normalizeAt(t, a + 1);
                if (resolve()) {
                    remove(changed->schema, changed->name);
                    // On a path that may not be the server's, another relation may have been renamed.
                    if (schema.isEmpty() && m_pathUncertain)
                        shadow(changed->name);
                    else
                        m_removed.insert(changed->name);
                    changed->name = newName;
                } else {
                    shadow(name);
                    shadow(newName);
                }
                continue;
            }
            if (isWordAt(t, a, "constraint"))
                continue;
            if (isWordAt(t, a, "column"))
                ++a;
            if (isNameAt(t, a) && isWordAt(t, a + 1, "to") && isNameAt(t, a + 2)) {
                const QString to = normalizeAt(t, a + 2);
                m_addedColumns.insert(to); // inheriting tables follow
                if (resolve()) {
                    const QString from = normalizeAt(t, a);
                    for (Snapshot::Column &column : changed->columns) {
                        if (column.name == from)
                            column.name = to;
                    }
                }
            }
        } else if (isWordAt(t, a, "add")) {
            ++a;
            const bool column = isWordAt(t, a, "column");
            if (column)
                ++a;
            if (!column
                && (isWordAt(t, a, "constraint") || isWordAt(t, a, "primary") || isWordAt(t, a, "unique")
                    || isWordAt(t, a, "check") || isWordAt(t, a, "foreign") || isWordAt(t, a, "exclude")))
                continue;
            if (isWordAt(t, a, "if") && isWordAt(t, a + 1, "not") && isWordAt(t, a + 2, "exists"))
                a += 3;
            if (isNameAt(t, a)) {
                const QString added = normalizeAt(t, a);
                m_addedColumns.insert(added); // inheriting tables and partitions get it too
                if (resolve()) {
                    bool exists = false;
                    for (const Snapshot::Column &c : changed->columns)
                        exists = exists || c.name == added;
                    if (!exists)
                        changed->columns.push_back({added, typeText(t, a + 1, actionEnd)});
                }
            }
        } else if (isWordAt(t, a, "drop")) {
            ++a;
            if (isWordAt(t, a, "constraint"))
                continue;
            if (isWordAt(t, a, "column"))
                ++a;
            if (isWordAt(t, a, "if") && isWordAt(t, a + 1, "exists"))
                a += 2;
            if (isNameAt(t, a) && resolve()) {
                const QString dropped = normalizeAt(t, a);
                std::erase_if(changed->columns, [&](const Snapshot::Column &c) { return c.name == dropped; });
            }
        } else if (isWordAt(t, a, "set") && isWordAt(t, a + 1, "schema") && isNameAt(t, a + 2)) {
            if (resolve()) {
                remove(changed->schema, changed->name);
                changed->schema = normalizeAt(t, a + 2);
            } else {
                shadow(name);
            }
        }
    }
    if (!touched)
        return;
    if (changed)
        put(std::move(*changed));
    else if (!unknown)
        shadow(name); // a relation made where the snapshot cannot see (a function, a DO block)
}

void ScriptState::applyDrop(QByteArrayView statement)
{
    const std::optional<RelationStatement> read = relationStatement(statement);
    if (!read)
        return;
    const Tokens &t = read->tokens;
    std::vector<std::pair<QString, QString>> names;
    for (int k = read->name;;) {
        QString schema;
        QString name;
        if (!readName(t, k, schema, name))
            break;
        // The server drops all or nothing, and never a system catalog.
        if (systemCatalog(schema, name))
            return;
        names.emplace_back(std::move(schema), std::move(name));
        if (!isMarkAt(t, k, ','))
            break;
        ++k;
    }
    for (const auto &[schema, name] : names) {
        bool unknown = false;
        const Snapshot::Relation *found = relation(schema, name, &unknown);
        // Made where the snapshot cannot see, not there at all, or found on a
        // path that may not be the server's.
        if (!found || (schema.isEmpty() && m_pathUncertain)) {
            shadow(name);
            continue;
        }
        if (!read->relkinds.contains(QLatin1Char(found->relkind)))
            return; // DROP VIEW of a table and the like fail
    }
    for (const auto &[schema, name] : names) {
        if (m_shadowed.contains(name))
            continue;
        if (const Snapshot::Relation *found = relation(schema, name, nullptr)) {
            remove(found->schema, found->name);
            m_removed.insert(name);
        }
    }
}

void ScriptState::applyCreate(QByteArrayView statement)
{
    // CREATE SCHEMA is rare and read now; the rest only when a function name is asked about.
    if (!mayCreateSchema(statement)) {
        m_creates.push_back(statement);
        return;
    }
    const SchemaElements schema = schemaElements(statement);
    for (const SchemaElement &element : schema.elements) {
        if (element.name.isEmpty())
            continue;
        const QByteArrayView text = statement.sliced(element.start, element.end - element.start);
        if (!element.table || !applyCreateTable(text, element.name, schema.schema))
            shadow(element.name);
        else
            m_removed.remove(element.name);
    }
}

void ScriptState::unremoveAll()
{
    for (const QString &name : std::as_const(m_removed))
        shadow(name);
    m_removed.clear();
}

bool ScriptState::callsCreatedFunction(QByteArrayView statement) const
{
    if (m_creates.empty())
        return false;
    readCreates();
    // A byte search: a name that merely appears costs only certainty, never a false mark.
    const QLatin1StringView text(statement.data(), statement.size());
    for (const QByteArray &function : std::as_const(m_functionBytes)) {
        if (text.contains(QLatin1StringView(function), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool ScriptState::functionCreated(const QString &name) const
{
    readCreates();
    return m_functions.contains(name);
}

void ScriptState::readCreates() const
{
    for (; m_createsRead < m_creates.size(); ++m_createsRead) {
        const QByteArrayView statement = m_creates[m_createsRead];
        // The words that matter come first: a routine's body is not read.
        Tokens t = leadingTokens(statement, 128);
        if (t.count() < 6 && statement.size() > 128)
            t = leadingTokens(statement, 1024);
        int k = 1;
        if (isWordAt(t, k, "or") && isWordAt(t, k + 1, "replace"))
            k += 2;
        if (!isWordAt(t, k, "function"))
            continue;
        ++k;
        QString schema;
        QString function;
        if (readName(t, k, schema, function) && !m_functions.contains(function)) {
            m_functions.insert(function);
            m_functionBytes.push_back(function.toUtf8());
        }
    }
}

bool ScriptState::mayCreateSchema(QByteArrayView statement)
{
    if (!scope::startsWithWord(statement, "create"))
        return false;
    qsizetype at = 6;
    while (at < statement.size() && sql::isSpace(statement[at]))
        ++at;
    const QByteArrayView rest = statement.sliced(at);
    // A comment between the words: only the tokens can tell.
    if (rest.startsWith("--") || rest.startsWith("/*"))
        return isWordAt(leadingTokens(statement, 1024), 1, "schema");
    return scope::startsWithWord(rest, "schema");
}

QStringList ScriptState::schemaElementNames(QByteArrayView statement)
{
    QStringList names;
    for (const SchemaElement &element : schemaElements(statement).elements) {
        if (!element.name.isEmpty())
            names << element.name;
    }
    return names;
}

// The server refuses to alter or drop what lies in pg_catalog.
bool ScriptState::systemCatalog(const QString &schema, const QString &name)
{
    if (schema == QLatin1String("pg_catalog"))
        return true;
    if (!schema.isEmpty() || !name.startsWith(QLatin1String("pg_")))
        return false;
    const Snapshot::Relation *found = relation(schema, name, nullptr);
    return found && found->schema == QLatin1String("pg_catalog");
}

// The relations of the schema move with it; the search path keeps the old name,
// which now names nothing.
void ScriptState::renameSchema(const QString &from, const QString &to)
{
    if (from == to || from.startsWith(QLatin1String("pg_")) || to.startsWith(QLatin1String("pg_")))
        return;
    // Tables created but not yet read are read now, in the schema they were made in.
    for (const QString &name : m_pending.keys())
        resolvePending(name);
    std::vector<Snapshot::Relation> moved;
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it) {
        for (const auto &[schema, index] : it.value()) {
            if (schema == from && index >= 0)
                moved.push_back(m_relations[size_t(index)]);
        }
    }
    for (const Snapshot::Relation &relation : m_snapshot.relations) {
        if (relation.schema != from)
            continue;
        const auto found = m_overrides.constFind(relation.name);
        bool overridden = false;
        if (found != m_overrides.constEnd()) {
            for (const auto &entry : *found)
                overridden = overridden || entry.first == from;
        }
        if (!overridden)
            moved.push_back(relation);
    }
    for (Snapshot::Relation &relation : moved) {
        setOverride(from, relation.name, -1);
        relation.schema = to;
        setOverride(to, relation.name, int(m_relations.size()));
        m_relations.push_back(std::move(relation));
    }
}

// WITH ... SELECT ... INTO name creates a table whose columns are not read here.
void ScriptState::applyWith(QByteArrayView statement)
{
    bool mayHaveInto = false;
    for (qsizetype i = 0; i + 4 <= statement.size() && !mayHaveInto; ++i)
        mayHaveInto = scope::equalsWord(statement.sliced(i, 4), "into");
    if (!mayHaveInto)
        return;
    const Tokens t = scope::makeTokens(statement);
    for (int k = 1; k < t.count(); ++k) {
        // INSERT INTO and MERGE INTO name a table that is there already.
        if (!isWordAt(t, k, "into") || isWordAt(t, k - 1, "insert") || isWordAt(t, k - 1, "merge"))
            continue;
        int at = k + 1;
        while (isWordAt(t, at, "temp") || isWordAt(t, at, "temporary") || isWordAt(t, at, "unlogged")
               || isWordAt(t, at, "table"))
            ++at;
        QString schema;
        QString name;
        if (readName(t, at, schema, name))
            shadow(name);
    }
}

void ScriptState::applySet(QByteArrayView statement, bool reset)
{
    const Tokens t = scope::makeTokens(statement);
    int k = 1;
    if (reset) {
        if (isWordAt(t, k, "search_path") || isWordAt(t, k, "all"))
            setPath(m_snapshot.searchPath, false, false);
        return;
    }
    bool local = false;
    if (isWordAt(t, k, "session")) {
        ++k;
    } else if (isWordAt(t, k, "local")) {
        local = true;
        ++k;
    }
    QStringList items;
    bool uncertain = false;
    if (isWordAt(t, k, "role") || isWordAt(t, k, "authorization")) {
        // "$user" in the search path now names another schema.
        m_pathUncertain = true;
        ++m_generation;
        return;
    }
    if (isWordAt(t, k, "schema")) {
        ++k;
    } else if (isWordAt(t, k, "search_path")) {
        ++k;
        const bool assign = isWordAt(t, k, "to")
            || (k < t.count() && t.text(k) == QByteArrayView("="));
        if (!assign)
            return;
        ++k;
    } else {
        return;
    }
    if (isWordAt(t, k, "default")) {
        setPath(m_snapshot.searchPath, false, local);
        return;
    }
    for (; k < t.count(); ++k) {
        if (isMarkAt(t, k, ',') || isMarkAt(t, k, ';'))
            continue;
        const TokenKind kind = t.tokens[size_t(k)].kind;
        QString item;
        if (kind == TokenKind::String) {
            const QByteArrayView text = t.text(k);
            if (text.size() < 2 || text.front() != '\'') {
                uncertain = true;
                continue;
            }
            item = QString::fromUtf8(text.sliced(1, text.size() - 2)).replace(QLatin1String("''"),
                                                                               QLatin1String("'"));
        } else if (scope::isName(kind)) {
            item = normalizeAt(t, k);
        } else {
            uncertain = true;
            continue;
        }
        // The user's own schema and the temporary one are not known here.
        if (item == QLatin1String("$user") || item.startsWith(QLatin1String("pg_temp")))
            uncertain = true;
        else
            items << item;
    }
    if (!items.contains(QLatin1String("pg_catalog")))
        items.prepend(QStringLiteral("pg_catalog"));
    setPath(items, uncertain, local);
}

void ScriptState::setPath(const QStringList &schemas, bool uncertain, bool local)
{
    if (local && !m_transaction) {
        // Outside a transaction the script began, whether one is open cannot be told.
        m_searchPath = schemas;
        m_pathUncertain = true;
        ++m_generation;
        return;
    }
    if (local && !m_sessionPath)
        m_sessionPath = Path{m_searchPath, m_pathUncertain};
    else if (!local && m_sessionPath)
        m_sessionPath = Path{schemas, uncertain};
    m_searchPath = schemas;
    m_pathUncertain = uncertain;
    ++m_generation;
}

} // namespace tellmora::catalog
