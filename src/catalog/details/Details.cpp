/*
 * For each object kind, produces the ordered catalog queries of an object page and turns their
 * results back into an ObjectDetail. detailQueryTable builds the table through the local Entry
 * helper, which splices the oid into text constants from DetailTexts.inc; detailQueries keeps only
 * the SQL. parseDetail rebuilds the same table to learn, by position, which result is the
 * overview, which is a definition and which sections hide when empty. The results must therefore
 * come back in table order.
 */
#include "catalog/details/Details.h"

#include "pg/Result.h"

#include <QCoreApplication>

namespace tellmora::catalog {

namespace {

#include "DetailTexts.inc"

// Uses the same context the QT_TRANSLATE_NOOP markers use, so the marked titles find their
// translations here.
QString translated(const char *text)
{
    return QCoreApplication::translate("tellmora::catalog", text);
}

// Builds one entry: pieces joined by the oid, then the suffix.
struct Entry
{
    // References to detailQueryTable's locals; an Entry never outlives that call.
    const QByteArray &id;
    std::vector<DetailQuery> &out;

    // Each piece is followed by the id, and the suffix goes last: pieces {a,b,c} with oid 42 give
    // a42b42c42 plus the suffix. A single piece therefore ends in the oid, which is how definition
    // texts close, e.g. "SELECT pg_get_viewdef(" 42 ", true)".
    void add(const char *title, std::initializer_list<const char *> pieces, const char *suffix = "",
             bool hidden = false, bool definition = false)
    {
        QByteArray sql;
        for (const char *piece : pieces)
            sql += piece + id;
        // The brace order is title, sql, isDefinition, hideWhenEmpty, the reverse of add's last
        // two parameters.
        out.push_back(DetailQuery{title, sql + suffix, definition, hidden});
    }
    void overview(const char *text) { add(nullptr, {text}); }
    void section(const char *title, const char *text, const char *suffix, bool hidden = false)
    {
        add(title, {text}, suffix, hidden);
    }
    void definition(const char *text, const char *suffix) { add(nullptr, {text}, suffix, false, true); }
};

} // namespace

QString cellText(const pg::Result &result, int row, int column)
{
    // Checked first so that SQL NULL gives a null QString, distinct from an empty string.
    if (result.isNull(row, column))
        return {};
    return QString::fromUtf8(result.value(row, column));
}

std::vector<DetailQuery> detailQueryTable(ObjectKind kind, unsigned oid)
{
    QByteArray id = QByteArray::number(oid);
    // For the database kind, oid 0 becomes a subquery for the current database, spliced wherever
    // an oid would go.
    if (kind == ObjectKind::Database && oid == 0)
        id = "(SELECT oid FROM pg_database WHERE datname = current_database())";
    std::vector<DetailQuery> out;
    Entry e{id, out};
    switch (kind) {
    case ObjectKind::Database:
        e.overview(databaseOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Settings"), databaseSettings, " ORDER BY 1, 2", true);
        break;
    case ObjectKind::Schema:
        e.overview(schemaOverview);
        // Four pieces with the id between each pair and none after the last, so this entry is
        // built by hand rather than through add.
        out.push_back(DetailQuery{QT_TRANSLATE_NOOP("tellmora::catalog", "Contents"),
                                  schemaContents1 + id + schemaContents2 + id + schemaContents3 + id + schemaContents4,
                                  false, false});
        break;
    case ObjectKind::Table:
    case ObjectKind::PartitionedTable:
    case ObjectKind::ForeignTable:
        e.overview(relationOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Columns"), relationColumns, " ORDER BY 1");
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Indexes"), relationIndexes, " ORDER BY 1");
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Constraints"), relationConstraints, " ORDER BY 2, 1");
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Triggers"), relationTriggers, " ORDER BY 1");
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Policies"), relationPolicies, " ORDER BY 1", true);
        break;
    case ObjectKind::View:
    case ObjectKind::MaterializedView:
        e.overview(relationOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Columns"), relationColumns, " ORDER BY 1");
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Indexes"), relationIndexes, " ORDER BY 1", true);
        e.definition("SELECT pg_get_viewdef(", ", true)");
        break;
    case ObjectKind::Sequence:
        e.overview(sequenceOverview);
        break;
    case ObjectKind::Function:
    case ObjectKind::Procedure:
        e.overview(routineOverview);
        e.definition("SELECT pg_get_functiondef(", ")");
        break;
    case ObjectKind::Aggregate:
        e.overview(routineOverview);
        e.add(QT_TRANSLATE_NOOP("tellmora::catalog", "Support"), {aggregateSupport1, aggregateSupport2, aggregateSupport3},
              " AND a.aggfinalfn <> 0", true);
        break;
    case ObjectKind::Type:
    case ObjectKind::Domain:
        e.overview(typeOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Values"), enumValues, " ORDER BY e.enumsortorder", true);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Attributes"), typeAttributes, " ORDER BY 1", true);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Constraints"), domainConstraints, " ORDER BY 1", true);
        break;
    // No queries at all, matching hasDetails for columns.
    case ObjectKind::Column:
        break;
    case ObjectKind::Constraint:
        e.overview(constraintOverview);
        break;
    case ObjectKind::Index:
        e.overview(indexOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Columns"), indexColumns, " ORDER BY 1");
        e.definition("SELECT pg_get_indexdef(", ")");
        break;
    case ObjectKind::Trigger:
        e.overview(triggerOverview);
        e.definition("SELECT pg_get_triggerdef(", ", true)");
        break;
    case ObjectKind::Policy:
        e.overview(policyOverview);
        break;
    case ObjectKind::Extension:
        e.overview(extensionOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Objects"), extensionObjects, " ORDER BY 1, 2");
        break;
    case ObjectKind::Publication:
        e.overview(publicationOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Tables"), publicationTables, " ORDER BY 1, 2");
        break;
    case ObjectKind::EventTrigger:
        e.overview(eventTriggerOverview);
        break;
    case ObjectKind::Role:
        e.overview(roleOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Member of"), roleMemberOf, " ORDER BY 1", true);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Members"), roleMembers, " ORDER BY 1", true);
        break;
    case ObjectKind::Tablespace:
        e.overview(tablespaceOverview);
        e.section(QT_TRANSLATE_NOOP("tellmora::catalog", "Databases"), tablespaceDatabases, " ORDER BY 1", true);
        break;
    }
    return out;
}

std::vector<QByteArray> detailQueries(ObjectKind kind, unsigned oid)
{
    std::vector<QByteArray> out;
    for (const DetailQuery &q : detailQueryTable(kind, oid))
        out.push_back(q.sql);
    return out;
}

ObjectDetail parseDetail(ObjectKind kind, const std::vector<pg::Result> &results)
{
    ObjectDetail detail;
    detail.subtitle = kindName(kind);
    // Without an overview row the object counts as not found: only the subtitle is set, and the
    // title stays empty.
    if (results.empty() || results.front().rowCount() == 0)
        return detail;

    const pg::Result &first = results.front();
    detail.overview.title = translated(QT_TRANSLATE_NOOP("tellmora::catalog", "Overview"));
    detail.overview.columns = {translated(QT_TRANSLATE_NOOP("tellmora::catalog", "Property")),
                               translated(QT_TRANSLATE_NOOP("tellmora::catalog", "Value"))};
    QString name;
    QString schema;
    // Each column of the overview row becomes a Property/Value pair named by its SQL column name,
    // with null or empty values left out. The name and schema columns also feed the title.
    for (int c = 0; c < first.columnCount(); ++c) {
        const QString column = first.columnName(c);
        const QString text = cellText(first, 0, c);
        if (column == QLatin1String("name"))
            name = text;
        else if (column == QLatin1String("schema"))
            schema = text;
        if (!text.isEmpty())
            detail.overview.rows.push_back({column, text});
    }
    // These kinds show their bare name. Others are schema-qualified when a schema came back, e.g.
    // public.orders.
    const bool bareName = kind == ObjectKind::Constraint || kind == ObjectKind::Trigger
                          || kind == ObjectKind::Policy || kind == ObjectKind::Extension;
    detail.title = bareName || schema.isEmpty() ? name : schema + QLatin1Char('.') + name;

    // Rebuilt only for flags and titles, so the oid does not matter. Entry i describes results[i],
    // and entry 0, the overview, is already read.
    const std::vector<DetailQuery> table = detailQueryTable(kind, 0);
    for (size_t i = 1; i < table.size() && i < results.size(); ++i) {
        const DetailQuery &q = table[i];
        const pg::Result &result = results[i];
        if (q.isDefinition) {
            // Only the first cell counts; the definition never becomes a section.
            if (result.rowCount() > 0 && result.columnCount() > 0)
                detail.definition = cellText(result, 0, 0);
            continue;
        }
        // Flagged sections vanish when empty; the others stay and show just their column headers.
        if (q.hideWhenEmpty && result.rowCount() == 0)
            continue;
        DetailSection section;
        section.title = translated(q.title);
        for (int c = 0; c < result.columnCount(); ++c)
            section.columns << result.columnName(c);
        for (int r = 0; r < result.rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < result.columnCount(); ++c)
                row << cellText(result, r, c);
            section.rows.push_back(row);
        }
        detail.sections.push_back(std::move(section));
    }
    return detail;
}

} // namespace tellmora::catalog
