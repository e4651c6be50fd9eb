#pragma once

// What the files of semantic analysis share: the catalog lookups of one
// analysis, the state of one statement's analysis, and what is read from a
// statement's own text before the catalog is asked.

#include "catalog/language/ParseFacts.h"
#include "catalog/language/Scope.h"
#include "catalog/language/ScriptState.h"
#include "catalog/language/Semantic.h"

#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tellmora::catalog::semantic {

using scope::Source;
using scope::Tokens;

// The tool tips Lookup writes.
QString relationTooltip(const Snapshot::Relation &relation);
QString columnTextOf(const Snapshot::Relation &relation, const QString &type, const QString &name);

// Catalog lookups for one analysis: relations as the script has left them
// (ScriptState), functions through a name index built once a call has asked
// often enough to pay for it, and the tool tips of what was found.
class Lookup
{
public:
    Lookup(const Snapshot &snapshot, ScriptState &state)
        : m_snapshot(snapshot)
        , m_state(state)
    {
    }

    // unknown, when given, is set when the script made the name one that
    // cannot be checked (then the answer is null).
    const Snapshot::Relation *relation(const QString &schema, const QString &name, bool *unknown = nullptr)
    {
        // A statement asks once per name (relationNamed); names seldom repeat
        // across statements, so a memo here would cost more than it saves.
        return m_state.relation(schema, name, unknown);
    }

    // The tool tips of relations and functions, written once a call: catalog
    // entries and the script's own relations never change once made.
    QString relationText(const Snapshot::Relation &relation)
    {
        QString &text = m_relationTexts[&relation];
        if (text.isNull())
            text = relationTooltip(relation);
        return text;
    }

    QString functionText(const Snapshot::Function &function)
    {
        QString &text = m_functionTexts[&function];
        if (text.isNull()) {
            text = QStringLiteral("%1.%2(%3) \u2192 %4")
                       .arg(function.schema, function.name, function.arguments, function.result);
        }
        return text;
    }

    // A column of a relation as analysis shows it; name is the name the source gives it.
    QString columnText(const Snapshot::Relation &relation, const Snapshot::Column &column, const QString &name)
    {
        if (&column < relation.columns.data() || &column >= relation.columns.data() + relation.columns.size()
            || name != column.name)
            return columnTextOf(relation, column.type, name);
        QString &text = m_columnTexts[&column];
        if (text.isNull())
            text = columnTextOf(relation, column.type, name);
        return text;
    }

    // The functions of that name, on the search path when schema is empty, in
    // the snapshot's order.
    const std::vector<const Snapshot::Function *> &functions(const QString &schema, const QString &name)
    {
        syncWithScript();
        const QString key = schema + QChar(0) + name;
        const auto memo = m_functionMemo.constFind(key);
        if (memo != m_functionMemo.constEnd())
            return *memo;
        return *m_functionMemo.insert(key, findFunctions(schema, name));
    }

private:
    // Answers given before a statement changed the search path are stale.
    void syncWithScript()
    {
        if (m_generation != m_state.generation()) {
            m_generation = m_state.generation();
            m_functionMemo.clear();
        }
    }

    std::vector<const Snapshot::Function *> findFunctions(const QString &schema, const QString &name)
    {
        auto matches = [&](const Snapshot::Function &function) {
            if (function.name != name)
                return false;
            return schema.isEmpty() ? m_state.searchPath().contains(function.schema) : function.schema == schema;
        };
        std::vector<const Snapshot::Function *> found;
        if (!m_functionIndex) {
            if (++m_functionLookups <= linearLookups) {
                for (const Snapshot::Function &function : m_snapshot.functions) {
                    if (matches(function))
                        found.push_back(&function);
                }
                return found;
            }
            m_functionIndex.emplace();
            for (size_t i = 0; i < m_snapshot.functions.size(); ++i)
                (*m_functionIndex)[m_snapshot.functions[i].name].push_back(int(i));
        }
        const auto indices = m_functionIndex->constFind(name);
        if (indices == m_functionIndex->constEnd())
            return found;
        for (int index : *indices) {
            if (matches(m_snapshot.functions[size_t(index)]))
                found.push_back(&m_snapshot.functions[size_t(index)]);
        }
        return found;
    }

    static constexpr int linearLookups = 32;
    const Snapshot &m_snapshot;
    ScriptState &m_state;
    int m_generation = 0;
    int m_functionLookups = 0;
    std::optional<QHash<QString, std::vector<int>>> m_functionIndex;
    QHash<QString, std::vector<const Snapshot::Function *>> m_functionMemo;
    QHash<const Snapshot::Relation *, QString> m_relationTexts;
    QHash<const Snapshot::Function *, QString> m_functionTexts;
    QHash<const Snapshot::Column *, QString> m_columnTexts;
};

struct StatementAnalysis
{
    QByteArrayView text;
    qint64 offset = 0;
    const Snapshot *snapshot = nullptr;
    const QSet<QString> *createdNames = nullptr;
    std::vector<SemanticSpan> *spans = nullptr;
    Tokens tokens;
    std::vector<Source> sources;
    std::vector<Source> ctes;
    std::vector<int> sourceScopes; // query level of each source; empty: all at the statement's
    std::vector<int> scopeParents;
    std::vector<int> cteScopes; // empty: every WITH entry is seen everywhere
    // The types of the columns resolved so far, by the location of their mention.
    std::vector<std::pair<qint64, QString>> columnTypes;
    Lookup *lookup = nullptr;
    const ScriptState *state = nullptr;
    // What each entry of sources denotes, found when first asked: the answers
    // do not change within a statement, and a column asks for every source.
    struct SourceRelation
    {
        bool known = false;
        const Snapshot::Relation *relation = nullptr;
    };
    std::vector<SourceRelation> sourceRelations;
    // The names this statement looked up: a relation and its mention ask for the same.
    struct Answer
    {
        QString schema;
        QString name;
        const Snapshot::Relation *relation = nullptr;
        bool unknown = false;
    };
    std::vector<Answer> answers;
};

// What analysis reads from a statement's own text: its tokens, the parser's
// facts and the marks of a routine body. None of it depends on the statements
// before it, so the statements of a long script are read on several threads.
struct PreparedStatement
{
    Tokens tokens; // the significant ones
    std::optional<ParseFacts> facts;
    std::vector<SemanticSpan> bodySpans;
};

PreparedStatement prepareStatement(QByteArrayView text, qint64 offset);
void analyzeStatement(StatementAnalysis &a, PreparedStatement &prepared);

} // namespace tellmora::catalog::semantic
