#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <libpq-fe.h>

#include <memory>

namespace tellmora::pg {

// A cheap, shareable handle on one libpq result. Copies share the PGresult,
// which is freed with PQclear when the last copy goes. All cell values are in
// libpq's text format.
//
// Row and column indexes are checked before libpq sees them: libpq reports a
// bad index through the notice hooks of the connection that made the result,
// and that connection may be long gone when the result is read.
class Result
{
public:
    Result() = default;
    // Takes ownership of the PGresult (null gives an empty handle).
    explicit Result(PGresult *result);

    // PQresultStatus; PGRES_FATAL_ERROR (7) for an empty handle. A chunk of
    // rows has a status of its own that depends on the libpq version: test
    // isChunk() instead.
    int status() const;
    // Bad response, non-fatal or fatal error; true for an empty handle.
    bool isError() const;
    // A part of a longer row set delivered in chunked mode; the row set ends
    // with a result of status PGRES_TUPLES_OK that carries the command tag.
    bool isChunk() const;

    int rowCount() const;
    int columnCount() const;
    QString columnName(int column) const;
    Oid columnType(int column) const;
    int columnTypeModifier(int column) const;
    Oid columnTable(int column) const;
    int columnTableColumn(int column) const;

    bool isNull(int row, int column) const;
    // The cell's bytes (any byte may occur); empty for NULL.
    QByteArray value(int row, int column) const;
    // The same bytes in place, valid while this result lives: reading
    // thousands of rows without a copy of each cell.
    QByteArrayView valueView(int row, int column) const;

    // The command tag with its row count, e.g. "INSERT 0 3".
    QByteArray commandTag() const;
    // The whole error text libpq composes, trimmed.
    QString errorMessage() const;
    QByteArray sqlState() const;
    // 1-based character position of the error in the query text, 0 when none.
    int errorPosition() const;

    // Rows of this row set that the connection counted without handing them out
    // (Connection::skipRows); set on the result that ends the row set.
    qint64 skippedRows() const { return skipped; }

private:
    friend class RowStore;  // copies cells straight from the PGresult
    friend class Connection; // reports the rows it skipped

    bool validColumn(int column) const;
    bool validCell(int row, int column) const;

    std::shared_ptr<PGresult> handle;
    qint64 skipped = 0;
};

} // namespace tellmora::pg

Q_DECLARE_METATYPE(tellmora::pg::Result)
