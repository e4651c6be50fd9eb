#pragma once

#include "catalog/Snapshot.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <vector>
#include <optional>

namespace tellmora::catalog {

// What a script's own statements have done to the catalog so far, read in
// script order: relations created, altered, renamed, moved or dropped, and
// SET search_path. A statement is checked against the snapshot as the
// statements before it left it. What cannot be modelled makes the name
// unknown, and an unknown name is never reported missing.
class ScriptState
{
public:
    explicit ScriptState(const Snapshot &snapshot);

    // The relation schema.name denotes now (an empty schema follows the
    // search path), or null; unknown is set when the script changed that name
    // in a way that is not modelled, the search path cannot be known, or a
    // statement the analysis cannot read may have made it.
    const Snapshot::Relation *relation(const QString &schema, const QString &name, bool *unknown);
    // Whether the columns of a relation that relation() gave are all it has:
    // false for those that a statement the analysis cannot read (a DO block,
    // CALL) may have altered, that is every one made before it.
    bool columnsKnown(const Snapshot::Relation &relation) const
    {
        return !m_unreadable || m_knownSince.contains(&relation);
    }
    // The schema a CREATE makes a relation of that schema (empty when
    // unqualified) in: the session's temporary one for a temporary relation or
    // one named into pg_temp, else the schema named or the first of the path;
    // empty when the search path cannot be known.
    QString creationSchema(const QString &schema, bool temporary) const;
    // The table a CREATE TABLE statement of that name makes, when its columns
    // can be read and it makes one: not when the name is taken already, where
    // the statement does nothing or fails. Reads the state the statement runs in.
    std::optional<Snapshot::Relation> tableCreatedBy(QByteArrayView statement, const QString &name) const;

    const QStringList &searchPath() const { return m_searchPath; }
    // Temporary relations of the script come before every schema of the path.
    bool hasTemporary() const { return m_temporary; }
    bool pathUncertain() const { return m_pathUncertain; }
    bool shadowed(const QString &name) const { return m_shadowed.contains(name) || m_pending.contains(name); }
    // Reads the columns of a relation the script created under that name, if
    // not done yet; call before asking about the name.
    void resolvePending(const QString &name);
    // A column of that name was added or renamed to it: tables that inherit
    // from the altered one (which the snapshot does not tell) may have it.
    bool columnAdded(const QString &name) const { return m_addedColumns.contains(name); }
    // The script created a function of that name, which x.name may call.
    bool functionCreated(const QString &name) const;
    // The script took that name away (dropped, renamed or rolled back what it
    // named) and has not made it again since: where the lookup finds nothing,
    // that is certain, whatever the script creates later.
    bool removed(const QString &name) const { return m_removed.contains(name); }

    // The effects of one SQL statement; createdName is the relation it
    // creates (CREATE TABLE/VIEW/SEQUENCE, SELECT INTO), if any.
    void apply(QByteArrayView statement, const std::optional<QString> &createdName);

    // The relations a CREATE SCHEMA statement creates with it, by bare name.
    static QStringList schemaElementNames(QByteArrayView statement);
    // A CREATE statement may be CREATE SCHEMA (false: it is not); read from
    // its first bytes alone.
    static bool mayCreateSchema(QByteArrayView statement);

    // Grows whenever the search path changed: every earlier answer may be stale.
    int generation() const { return m_generation; }

private:
    const Snapshot::Relation *inSchema(const QString &schema, const QString &name) const;
    // What the script and the snapshot hold under one name.
    struct Named
    {
        const std::vector<std::pair<QString, int>> *overrides = nullptr;
        int first = -1;      // first snapshot relation of that name, -1: none
        bool linear = false; // no index yet: search the snapshot
    };
    Named named(const QString &name) const;
    const Snapshot::Relation *inSchema(const QString &schema, const QString &name, const Named &named) const;
    enum class CreateOutcome { Unknown, Nothing, Created };
    // What CREATE TABLE does to the state: created is the table it makes.
    // mayExistUnseen: a statement that could not be read may have made the name.
    CreateOutcome readCreateTable(QByteArrayView statement, const QString &createdName, const QString &pathSchema,
                                  bool mayExistUnseen, Snapshot::Relation &created) const;
    // known: no statement the analysis cannot read ran since it (see columnsKnown).
    bool applyCreateTable(QByteArrayView statement, const QString &createdName, const QString &pathSchema,
                          bool mayExistUnseen, bool known = true);
    // Where an unqualified CREATE makes its relation, as far as the path tells.
    QString firstPathSchema() const;
    bool mayExistUnseen(const QString &name) const { return m_unreadable && !m_removed.contains(name); }
    void applyCreate(QByteArrayView statement);
    void applyAlter(QByteArrayView statement);
    void applyDrop(QByteArrayView statement);
    void renameSchema(const QString &from, const QString &to);
    bool systemCatalog(const QString &schema, const QString &name);
    void applySet(QByteArrayView statement, bool reset);
    void shadow(const QString &name);
    // known: its columns are all it has (see columnsKnown).
    void put(Snapshot::Relation relation, bool known = true);
    void setOverride(const QString &schema, const QString &name, int index);
    void remove(const QString &schema, const QString &name);
    void applyTransaction(QByteArrayView statement);
    // Makes every removed name unknown: something the analysis cannot read may have made it again.
    void unremoveAll();
    // A statement ran that may create, alter, rename or drop anything unseen.
    void applyUnreadable();
    bool callsCreatedFunction(QByteArrayView statement) const;
    void readCreates() const;

    static constexpr int linearLookups = 32;
    const Snapshot &m_snapshot;
    QStringList m_searchPath;
    bool m_pathUncertain = false;
    bool m_temporary = false;
    QSet<QString> m_shadowed;                 // bare names of unknown shape
    QSet<QString> m_addedColumns;
    // CREATE statements that may make functions, read only when a name is
    // asked about: most scripts never need them.
    std::vector<QByteArrayView> m_creates;
    mutable QSet<QString> m_functions;
    mutable std::vector<QByteArray> m_functionBytes; // the same names in UTF-8, for byte scans
    mutable size_t m_createsRead = 0;
    QSet<QString> m_removed;
    // Since a statement the analysis cannot read, names not found may exist
    // and the columns of relations made before it may differ; m_knownSince
    // holds the relations made after it from what the script shows.
    bool m_unreadable = false;
    QSet<const Snapshot::Relation *> m_knownSince;
    // How many such statements ran: a CREATE read later than it ran knows
    // its columns only when none ran in between.
    int m_unreadableRuns = 0;
    // The session's search path while SET LOCAL holds another until the transaction ends.
    struct Path
    {
        QStringList schemas;
        bool uncertain = false;
    };
    std::optional<Path> m_sessionPath;
    void applyWith(QByteArrayView statement);
    void setPath(const QStringList &schemas, bool uncertain, bool local);
    struct PendingCreate
    {
        QByteArrayView statement;
        QString schema; // where an unqualified name is created
        bool mayExistUnseen = false;
        int unreadableRuns = 0; // m_unreadableRuns when it ran
    };
    QHash<QString, PendingCreate> m_pending;
    // name -> (schema, index in m_relations or -1: gone); by name, so that a
    // lookup builds no key
    using Overrides = QHash<QString, std::vector<std::pair<QString, int>>>;
    Overrides m_overrides;
    std::deque<Snapshot::Relation> m_relations; // stable addresses
    // Snapshot relations by name: the first index + 1 of a name, then the next
    // of the same name; built once enough lookups have asked.
    mutable std::optional<QHash<QString, int>> m_firstOfName;
    mutable std::vector<int> m_nextOfName;
    mutable int m_linearLookups = 0;

    // What ROLLBACK returns to. m_relations only grows, so saved indices stay valid.
    struct Saved
    {
        QStringList searchPath;
        bool pathUncertain = false;
        bool temporary = false;
        QSet<QString> shadowed;
        QHash<QString, PendingCreate> pending;
        Overrides overrides;
        size_t creates = 0;
        QSet<QString> removed;
        std::optional<Path> sessionPath;
        bool unreadable = false;
        QSet<const Snapshot::Relation *> knownSince;
        int unreadableRuns = 0;
    };
    Saved save() const;
    // The names that hold a relation now but did not when saved was taken.
    QSet<QString> madeSince(const Saved &saved) const;
    void restore(const Saved &saved);
    std::optional<Saved> m_transaction;
    QHash<QString, Saved> m_savepoints;
    int m_generation = 0;
};

} // namespace tellmora::catalog
