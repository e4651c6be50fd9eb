#pragma once

#include "catalog/ObjectKind.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace tellmora::pg {
class Result;
}

// What an object page shows of one object: the catalog queries per kind and
// the parser of their results. Pure functions on values.
namespace tellmora::catalog {

// One entry of a kind's query table.
struct DetailQuery
{
    const char *title = nullptr; // untranslated section title; null for overview and definition
    QByteArray sql;              // finished text, the oid spliced in
    bool isDefinition = false;   // row 0, column 0 is the definition text
    bool hideWhenEmpty = false;  // no section when the result has no rows
};

// One table of an object page.
struct DetailSection
{
    QString title;
    QStringList columns;
    std::vector<QStringList> rows; // SQL NULL is a null QString
};

struct ObjectDetail
{
    QString title;    // empty when the object was not found
    QString subtitle; // the kind's name
    DetailSection overview;
    std::vector<DetailSection> sections;
    QString definition;
};

// The queries of one object, overview first; empty for column and for values
// outside the kinds. For the database kind an oid of 0 means the current database.
std::vector<DetailQuery> detailQueryTable(ObjectKind kind, unsigned oid);

// The SQL of every entry of detailQueryTable, in order.
std::vector<QByteArray> detailQueries(ObjectKind kind, unsigned oid);

// The detail of the i-th result for the i-th text of detailQueries; missing
// results give missing sections, extra ones are ignored.
ObjectDetail parseDetail(ObjectKind kind, const std::vector<pg::Result> &results);

// Null for SQL NULL, otherwise the cell's bytes decoded as UTF-8.
QString cellText(const pg::Result &result, int row, int column);

} // namespace tellmora::catalog
