// ScriptState: the effects of ALTER and DROP on relations, and of renaming a
// schema.

#include "catalog/language/ScriptState.h"

#include "catalog/language/ScriptStatePrivate.h"

namespace tellmora::catalog {

using namespace scriptstate;

namespace {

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

} // namespace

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
    bool known = true; // its columns, as columnsKnown
    bool touched = false;
    auto resolve = [&]() -> std::optional<Snapshot::Relation> & {
        if (!touched) {
            touched = true;
            if (const Snapshot::Relation *found = relation(schema, name, &unknown)) {
                changed = *found;
                known = columnsKnown(*found);
            }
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
            if (!column && startsTableConstraint(t, a))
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
        put(std::move(*changed), known);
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
    std::vector<std::pair<Snapshot::Relation, bool>> moved; // with columnsKnown
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it) {
        for (const auto &[schema, index] : it.value()) {
            if (schema == from && index >= 0)
                moved.emplace_back(m_relations[size_t(index)], columnsKnown(m_relations[size_t(index)]));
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
            moved.emplace_back(relation, columnsKnown(relation));
    }
    for (auto &[relation, known] : moved) {
        setOverride(from, relation.name, -1);
        relation.schema = to;
        setOverride(to, relation.name, int(m_relations.size()));
        m_relations.push_back(std::move(relation));
        if (m_unreadable && known)
            m_knownSince.insert(&m_relations.back());
    }
}

} // namespace tellmora::catalog
