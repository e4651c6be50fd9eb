/*
 * Wraps a libpq PGresult in a shared handle, so copies of a Result share one result, freed by
 * PQclear when the last copy goes. Each accessor first checks the handle and, where given, the row
 * and column, and answers an empty or neutral value rather than calling libpq out of range. A
 * Result made from null reports PGRES_FATAL_ERROR with no rows or columns.
 */
#include "pg/Result.h"

#include <cstring>

namespace tellmora::pg {

Result::Result(PGresult *result)
{
    if (result)
        handle = std::shared_ptr<PGresult>(result, PQclear);
}

bool Result::validColumn(int column) const
{
    // The handle test comes first, so PQnfields never sees a null result.
    return handle && column >= 0 && column < PQnfields(handle.get());
}

bool Result::validCell(int row, int column) const
{
    // validColumn has already proved the handle non-null before PQntuples is called.
    return validColumn(column) && row >= 0 && row < PQntuples(handle.get());
}

int Result::status() const
{
    return handle ? int(PQresultStatus(handle.get())) : int(PGRES_FATAL_ERROR);
}

bool Result::isError() const
{
    const int s = status();
    // A nonfatal error and a bad response count as errors too, so QueryRunner takes the first of
    // any of them as the job's error.
    return s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR || s == PGRES_FATAL_ERROR;
}

bool Result::isChunk() const
{
    if (!handle)
        return false;
    const int s = PQresultStatus(handle.get());
#ifdef LIBPQ_HAS_CHUNK_MODE
    return s == PGRES_TUPLES_CHUNK || s == PGRES_SINGLE_TUPLE;
#else
    // Without chunked mode the connection gathers single-row results into
    // results of this status; libpq's own single rows are never handed out.
    return s == PGRES_SINGLE_TUPLE;
#endif
}

int Result::rowCount() const
{
    return handle ? PQntuples(handle.get()) : 0;
}

int Result::columnCount() const
{
    return handle ? PQnfields(handle.get()) : 0;
}

QString Result::columnName(int column) const
{
    return validColumn(column) ? QString::fromUtf8(PQfname(handle.get(), column)) : QString();
}

Oid Result::columnType(int column) const
{
    return validColumn(column) ? PQftype(handle.get(), column) : InvalidOid;
}

int Result::columnTypeModifier(int column) const
{
    return validColumn(column) ? PQfmod(handle.get(), column) : 0;
}

Oid Result::columnTable(int column) const
{
    return validColumn(column) ? PQftable(handle.get(), column) : InvalidOid;
}

int Result::columnTableColumn(int column) const
{
    return validColumn(column) ? PQftablecol(handle.get(), column) : 0;
}

bool Result::isNull(int row, int column) const
{
    // libpq answers 1 for a cell that does not exist.
    return validCell(row, column) ? PQgetisnull(handle.get(), row, column) != 0 : true;
}

QByteArray Result::value(int row, int column) const
{
    return valueView(row, column).toByteArray();
}

QByteArrayView Result::valueView(int row, int column) const
{
    if (!validCell(row, column))
        return {};
    // The view points into the shared PGresult and stays valid only while some Result holding it
    // lives; value() copies it out.
    return QByteArrayView(PQgetvalue(handle.get(), row, column), PQgetlength(handle.get(), row, column));
}

QByteArray Result::commandTag() const
{
    return handle ? QByteArray(PQcmdStatus(handle.get())) : QByteArray();
}

QString Result::errorMessage() const
{
    return handle ? QString::fromUtf8(PQresultErrorMessage(handle.get())).trimmed() : QString();
}

QByteArray Result::sqlState() const
{
    return handle ? QByteArray(PQresultErrorField(handle.get(), PG_DIAG_SQLSTATE)) : QByteArray();
}

int Result::errorPosition() const
{
    if (!handle)
        return 0;
    const char *field = PQresultErrorField(handle.get(), PG_DIAG_STATEMENT_POSITION);
    if (!field)
        return 0;
    bool ok = false;
    // The server counts the position in characters from 1, so 0 stands for no position, absent or
    // unparsable.
    const int position = QByteArray(field).toInt(&ok, 10);
    return ok ? position : 0;
}

} // namespace tellmora::pg
