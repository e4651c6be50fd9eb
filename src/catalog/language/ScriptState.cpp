// ScriptState: what the script holds under each name (overrides of the
// snapshot, relations not yet read, names made unknown) and the dispatch of a
// statement to the effects of its kind.

#include "catalog/language/ScriptState.h"

#include "catalog/language/ScriptStatePrivate.h"

#include <cstring>

namespace tellmora::catalog {

using namespace scriptstate;

namespace {

// text holds the word, which contains an underscore, ASCII case ignored.
bool containsWord(QByteArrayView text, const char *word)
{
    // The scan compares only windows whose underscore lines up with one in the text; for
    // "set_config", n is 10 and underscore is 3.
    const qsizetype n = qsizetype(qstrlen(word));
    const qsizetype underscore = qsizetype(std::strchr(word, '_') - word);
    const char *data = text.data();
    const char *end = data + text.size();
    // Underscores are rarer than letters: only the places around one are compared.
    for (const char *at = data + underscore; at < end;) {
        // Each pass jumps to the next underscore at or after at; the first pass starts at data +
        // underscore, since a match cannot have its underscore any earlier.
        at = static_cast<const char *>(std::memchr(at, '_', size_t(end - at)));
        if (!at)
            return false;
        // The window's start is never negative, because at never falls below data + underscore; an
        // underscore at byte 20 gives a "set_config" window over bytes 17 to 26.
        const qsizetype start = (at - data) - underscore;
        if (start + n <= text.size() && scope::equalsWord(text.sliced(start, n), word))
            return true;
        // After a miss, scanning resumes just past this underscore, so a word with two underscores
        // is still tried at each of them.
        ++at;
    }
    return false;
}

} // namespace

namespace scriptstate {

// Reads a dotted name at k and leaves k just past it; the last part is the name and the one before
// it the schema, so a.b.c gives schema b and name c. A dot with no name after it is left unread at
// k.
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

// Accepts pg_temp, or pg_temp_ followed by one or more digits: pg_temp_3 is temporary, while
// pg_temp_ and pg_temp_x are not.
bool isTemporarySchema(const QString &schema)
{
    if (schema == QLatin1String("pg_temp"))
        return true;
    if (!schema.startsWith(QLatin1String("pg_temp_")) || schema.size() == 8)
        return false;
    for (qsizetype i = 8; i < schema.size(); ++i) {
        if (schema[i] < QLatin1Char('0') || schema[i] > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool startsTableConstraint(const Tokens &t, int k)
{
    // EXCLUDE starts a constraint only before ( or USING, so a column named exclude still reads as
    // a column.
    if (isWordAt(t, k, "exclude"))
        return isMarkAt(t, k + 1, '(') || isWordAt(t, k + 1, "using");
    return isWordAt(t, k, "constraint") || isWordAt(t, k, "primary") || isWordAt(t, k, "unique")
        || isWordAt(t, k, "check") || isWordAt(t, k, "foreign");
}

Tokens leadingTokens(QByteArrayView statement, qsizetype limit)
{
    if (statement.size() <= limit)
        return scope::makeTokens(statement);
    // Only the first limit bytes are tokenized; tokens ending within 8 bytes of the cut may be
    // truncated and are dropped. With a limit of 1024, a token ending at byte 1020 goes.
    Tokens tokens = scope::makeTokens(statement.first(limit));
    while (!tokens.tokens.empty() && tokens.tokens.back().start + tokens.tokens.back().length > limit - 8)
        tokens.tokens.pop_back();
    return tokens;
}

} // namespace scriptstate

// The snapshot is held by reference and must outlive the state; the search path is copied so that
// SET can change it.
ScriptState::ScriptState(const Snapshot &snapshot)
    : m_snapshot(snapshot)
    , m_searchPath(snapshot.searchPath)
{
}

ScriptState::Named ScriptState::named(const QString &name) const
{
    Named named;
    // The returned pointer refers into m_overrides and is valid only until that hash changes.
    if (!m_overrides.isEmpty()) {
        const auto found = m_overrides.constFind(name);
        if (found != m_overrides.constEnd())
            named.overrides = &*found;
    }
    // A few lookups (the lines on screen) are cheaper than an index of the whole catalog.
    if (!m_firstOfName && ++m_linearLookups > linearLookups) {
        // Built on the 33rd lookup. The first index of each name is stored plus one, so value()
        // returning 0 means none, and m_nextOfName chains later indices, ending in -1.
        const size_t n = m_snapshot.relations.size();
        m_firstOfName.emplace();
        m_firstOfName->reserve(qsizetype(n));
        m_nextOfName.assign(n, -1);
        // Walking backward puts the lowest index first: with "t" at 2 and 5, i = 5 sets next[5] =
        // -1 and first = 6, then i = 2 sets next[2] = 5 and first = 3; a lookup then visits 2,
        // then 5.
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
    // An override for the schema decides alone: index -1 hides a snapshot relation of the same
    // schema and name.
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
    // A CREATE recorded under this name is read first, since reading it may shadow the name.
    resolvePending(name);
    if (m_shadowed.contains(name)) {
        if (unknown)
            *unknown = true;
        return nullptr;
    }
    // The name's entries are found once for every schema asked about.
    const Named entries = named(name);
    if (!schema.isEmpty()) {
        const Snapshot::Relation *found = inSchema(schema, name, entries);
        if (!found && unknown)
            *unknown = mayExistUnseen(name);
        return found;
    }
    // Without a schema, the temporary schema comes first when the script made temporary relations,
    // then each path schema in order; the first hit wins.
    if (m_temporary) {
        if (const Snapshot::Relation *found = inSchema(QStringLiteral("pg_temp"), name, entries))
            return found;
    }
    for (const QString &pathSchema : m_searchPath) {
        if (const Snapshot::Relation *found = inSchema(pathSchema, name, entries))
            return found;
    }
    // Nothing was found: the name may still exist when the path is uncertain or an unreadable
    // statement may have made it.
    if (unknown)
        *unknown = m_pathUncertain || mayExistUnseen(name);
    return nullptr;
}

QString ScriptState::firstPathSchema() const
{
    // pg_catalog is skipped because relations are not created there; an empty result means the
    // path names nothing else.
    for (const QString &pathSchema : m_searchPath) {
        if (pathSchema != QLatin1String("pg_catalog"))
            return pathSchema;
    }
    return {};
}

QString ScriptState::creationSchema(const QString &schema, bool temporary) const
{
    if (temporary || isTemporarySchema(schema))
        return QStringLiteral("pg_temp");
    if (!schema.isEmpty())
        return schema;
    return m_pathUncertain ? QString() : firstPathSchema();
}

std::optional<Snapshot::Relation> ScriptState::tableCreatedBy(QByteArrayView statement, const QString &name) const
{
    Snapshot::Relation created;
    // Reads the outcome without changing the state.
    const QString pathSchema = m_pathUncertain ? QString() : firstPathSchema();
    if (readCreateTable(statement, name, pathSchema, mayExistUnseen(name), created) != CreateOutcome::Created)
        return std::nullopt;
    return created;
}

void ScriptState::shadow(const QString &name)
{
    m_shadowed.insert(name);
    // A shadowed name's pending CREATE is never read.
    m_pending.remove(name);
}

void ScriptState::resolvePending(const QString &name)
{
    const auto found = m_pending.constFind(name);
    if (found == m_pending.constEnd())
        return;
    // Copied before erasing, because erase invalidates found. The columns count as known only when
    // no unreadable statement ran between the CREATE and this read.
    const PendingCreate pending = *found;
    m_pending.erase(found);
    if (!applyCreateTable(pending.statement, name, pending.schema, pending.mayExistUnseen,
                          pending.unreadableRuns == m_unreadableRuns))
        m_shadowed.insert(name);
}

void ScriptState::setOverride(const QString &schema, const QString &name, int index)
{
    // Each name keeps at most one entry per schema; a later one replaces the earlier.
    std::vector<std::pair<QString, int>> &bySchema = m_overrides[name];
    for (auto &[overriddenSchema, overridden] : bySchema) {
        if (overriddenSchema == schema) {
            overridden = index;
            return;
        }
    }
    bySchema.emplace_back(schema, index);
}

void ScriptState::put(Snapshot::Relation relation, bool known)
{
    m_shadowed.remove(relation.name);
    m_removed.remove(relation.name);
    // The new relation's index is the size before the push; the deque keeps addresses stable, so
    // pointers in m_knownSince stay valid.
    setOverride(relation.schema, relation.name, int(m_relations.size()));
    m_relations.push_back(std::move(relation));
    if (m_unreadable && known)
        m_knownSince.insert(&m_relations.back());
}

void ScriptState::remove(const QString &schema, const QString &name)
{
    setOverride(schema, name, -1);
}

void ScriptState::apply(QByteArrayView statement, const std::optional<QString> &createdName)
{
    if (createdName) {
        // Its columns are the script's, read when the name is first looked up; until
        // then, and when they cannot be read, nothing about it is checked. An
        // earlier CREATE of the name is read first: this one may find it there.
        resolvePending(*createdName);
        // The statement is kept as a view, so its bytes must outlive the state; the path schema
        // and unreadable count are taken now, as they were when it ran.
        m_pending.insert(*createdName,
                         {statement, firstPathSchema(), mayExistUnseen(*createdName), m_unreadableRuns});
        m_removed.remove(*createdName);
        return;
    }
    // A CREATE, ALTER or DROP statement is never taken for a call of a created function.
    const bool changesCatalog = scope::startsWithWord(statement, "create") || scope::startsWithWord(statement, "alter")
        || scope::startsWithWord(statement, "drop");
    // A function the script created may make again what was removed.
    if (!m_removed.isEmpty() && !changesCatalog && callsCreatedFunction(statement))
        unremoveAll();
    // Dispatch goes by the first word, and only the first matching branch runs.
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
        applyUnreadable();
    }
    else if (scope::startsWithWord(statement, "with"))
        applyWith(statement);
    else if (scope::startsWithWord(statement, "set"))
        applySet(statement, false);
    else if (scope::startsWithWord(statement, "reset"))
        applySet(statement, true);
    else if (!m_pathUncertain && scope::startsWithWord(statement, "select") && containsWord(statement, "set_config")
             && containsWord(statement, "search_path")) {
        // A set_config of search_path can change the path to any value, so lookups by path stop
        // being certain; the generation grows so that earlier answers are dropped.
        m_pathUncertain = true;
        ++m_generation;
    }
}

void ScriptState::unremoveAll()
{
    // Each removed name becomes unknown rather than certainly gone.
    for (const QString &name : std::as_const(m_removed))
        shadow(name);
    m_removed.clear();
}

// Code the analysis cannot read (a DO body, a procedure, a prepared statement)
// may create, alter, rename or drop anything: what it may have touched is no
// longer checked.
void ScriptState::applyUnreadable()
{
    unremoveAll();
    m_unreadable = true;
    // Relations made before this statement lose their known columns; later ones are added back by
    // put.
    m_knownSince.clear();
    ++m_unreadableRuns;
}

} // namespace tellmora::catalog
