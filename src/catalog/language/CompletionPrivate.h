#pragma once

// What the files of completion share: the marker that stands in for the word
// at the caret, what a walk of the parse tree of the marked text finds there,
// and the row shapes the catalog gives row sources and composite values.

#include "catalog/Snapshot.h"
#include "catalog/language/Completion.h"
#include "catalog/language/Scope.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tellmora::catalog::completion {

using Context = Completion::Context;
using scope::Source;

// The name put in place of the word at the caret, found again in the parse tree.
const QString &cursorMarker();

// (ref).a.b.marker: the column reference in the parentheses and the fields
// selected from it before the marker. ref is empty when the expression in the
// parentheses is no column reference.
struct FieldSelection
{
    QStringList ref;
    QStringList fields;
};

struct TreeContext
{
    Context context = Context::Statement;
    QStringList qualifiers;
    std::optional<Source> target;
    bool targetColumnsOnly = false;
    std::vector<Source> sources;
    std::vector<Source> ctes;
    // With the Member context: the marker selects a field of a composite value.
    std::optional<FieldSelection> selection;
    // The marker is in a JOIN's USING list: the join's left-hand item, whose
    // columns in common with the target come first.
    QJsonObject joinLeft;
};

struct TreeWalker
{
    TreeContext *context = nullptr;
    const Snapshot *snapshot = nullptr;
    std::vector<std::pair<QString, QString>> path; // (node type, key)
};

// The fields of the composite type that format_type writes as typeText: a
// composite type of the catalog or the row type of a relation; null for others.
const std::vector<Snapshot::Column> *compositeFields(const Snapshot &snapshot, const QString &typeText);

// The columns a function yields as a row source: its TABLE (...) list, or
// those of the table whose row type it returns; none when the catalog cannot
// tell (a scalar result is one column named like the alias, left to the caller).
std::optional<QStringList> functionColumns(const Snapshot &snapshot, const QString &schema, const QString &name);

// The alias and output columns of one FROM item and of the items it joins.
void fromItemColumns(const QJsonObject &item, const Snapshot &snapshot, const std::vector<Source> &ctes,
                     std::vector<std::pair<QString, QStringList>> &out);

// Walks the parse tree below value, found under key, into w's context.
void walkCompletionTree(TreeWalker &w, const QJsonValue &value, const QString &key);

} // namespace tellmora::catalog::completion
