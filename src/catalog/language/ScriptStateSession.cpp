// ScriptState: what the session holds apart from relations: transactions and
// savepoints (what ROLLBACK returns to) and the search path.

#include "catalog/language/ScriptState.h"

#include "catalog/language/ScriptStatePrivate.h"

namespace tellmora::catalog {

using namespace scriptstate;

// Captures everything a rollback returns to. Of the CREATE statements only their count is kept,
// because restore cuts m_creates back to that count rather than copying the list.
ScriptState::Saved ScriptState::save() const
{
    return {m_searchPath, m_pathUncertain, m_temporary, m_shadowed, m_pending, m_overrides, m_creates.size(),
            m_removed, m_sessionPath, m_unreadable, m_knownSince, m_unreadableRuns};
}

// Names that hold a table now but did not at saved, which a rollback to saved must mark removed.
// These are pending tables absent from saved.pending, and override entries with a non-negative
// index that saved.overrides lacks for that name and schema.
QSet<QString> ScriptState::madeSince(const Saved &saved) const
{
    // True when that exact schema and index pair was already recorded for the name in the saved
    // overrides.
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
        // Where a statement before saved may have made the name unseen, IF NOT
        // EXISTS may have found it there: it may still be there after the rollback.
        if (it->mayExistUnseen && saved.unreadable)
            continue;
        if (!saved.pending.contains(it.key()))
            made.insert(it.key());
    }
    // Names already pending at saved are skipped here; the loop above has judged them.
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
    // The function sets were filled from statements past the saved count, and some of those are
    // now cut off. Clearing the sets and setting m_createsRead to zero makes readCreates rebuild
    // them from the kept statements on the next question.
    if (m_createsRead > saved.creates) {
        m_functions.clear();
        m_functionBytes.clear();
        m_createsRead = 0;
    }
    m_creates.resize(saved.creates);
    m_removed = saved.removed;
    m_sessionPath = saved.sessionPath;
    m_unreadable = saved.unreadable;
    m_knownSince = saved.knownSince;
    m_unreadableRuns = saved.unreadableRuns;
    ++m_generation;
}

// A rolled-back transaction leaves the catalog as it was at its start.
void ScriptState::applyTransaction(QByteArrayView statement)
{
    const Tokens t = scope::makeTokens(statement);
    // A new transaction: the state now is what a full ROLLBACK returns to. Savepoints of an
    // earlier transaction and any held session path are dropped.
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
        // The last TO in the statement decides, so ROLLBACK TRANSACTION TO SAVEPOINT s and
        // ROLLBACK TO s both find s. Without a TO, the whole transaction is rolled back.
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
                    // made is taken before restore, because restore replaces the pending and
                    // override maps it compares. The savepoint itself stays in m_savepoints, so it
                    // can be rolled back to again.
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

void ScriptState::applySet(QByteArrayView statement, bool reset)
{
    const Tokens t = scope::makeTokens(statement);
    int k = 1;
    // RESET search_path and RESET ALL return to the snapshot's path as a session-level change;
    // other RESET targets are ignored.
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
        // Both SET search_path TO x and SET search_path = x assign. Any other form, such as FROM
        // CURRENT, leaves the path untouched.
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
    // Example: SET search_path TO app, '$user' yields items [app] with uncertain set, and then
    // pg_catalog is put in front: [pg_catalog, app]. Commas and semicolons are skipped; other
    // tokens make the path uncertain without adding an item.
    for (; k < t.count(); ++k) {
        if (isMarkAt(t, k, ',') || isMarkAt(t, k, ';'))
            continue;
        const TokenKind kind = t.tokens[size_t(k)].kind;
        QString item;
        if (kind == TokenKind::String) {
            const QByteArrayView text = t.text(k);
            // A string that does not open with a plain single quote is not unquoted here; it makes
            // the path uncertain instead.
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
    // The server searches pg_catalog first when the path leaves it out, so it is put in front.
    // When it is named explicitly, it keeps its place.
    if (!items.contains(QLatin1String("pg_catalog")))
        items.prepend(QStringLiteral("pg_catalog"));
    setPath(items, uncertain, local);
}

// local means SET LOCAL, whose value lasts only until the transaction ends.
void ScriptState::setPath(const QStringList &schemas, bool uncertain, bool local)
{
    if (local && !m_transaction) {
        // Outside a transaction the script began, whether one is open cannot be told.
        m_searchPath = schemas;
        m_pathUncertain = true;
        ++m_generation;
        return;
    }
    // The first SET LOCAL in a transaction keeps the session path for COMMIT to return to. A plain
    // SET while that value is kept updates it, so after COMMIT the later session setting holds.
    if (local && !m_sessionPath)
        m_sessionPath = Path{m_searchPath, m_pathUncertain};
    else if (!local && m_sessionPath)
        m_sessionPath = Path{schemas, uncertain};
    m_searchPath = schemas;
    m_pathUncertain = uncertain;
    ++m_generation;
}

} // namespace tellmora::catalog
