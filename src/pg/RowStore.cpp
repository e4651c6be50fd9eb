#include "pg/RowStore.h"

#include <algorithm>

namespace tellmora::pg {

void RowStore::append(const Result &result)
{
    const int columnCount = result.columnCount();
    if (columnCount == 0)
        return;

    if (columns.empty()) {
        columns.reserve(size_t(columnCount));
        for (int c = 0; c < columnCount; ++c) {
            columns.push_back(Column{result.columnName(c), result.columnType(c),
                                     result.columnTypeModifier(c), result.columnTable(c),
                                     result.columnTableColumn(c)});
        }
    }

    const int rows = result.rowCount();
    if (rows == 0 || size_t(columnCount) != columns.size())
        return;

    // The shape is known to be valid here, so the cells are read straight from
    // the PGresult: one exact reservation per buffer and no per-cell copies.
    const PGresult *raw = result.handle.get();
    Chunk chunk;
    chunk.rows = rows;
    const size_t cells = size_t(rows) * size_t(columnCount);

    qint64 bytes = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columnCount; ++c)
            bytes += PQgetlength(raw, r, c);

    chunk.data.reserve(qsizetype(bytes));
    chunk.offsets.reserve(cells + 1);
    chunk.nulls.reserve(cells);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columnCount; ++c) {
            chunk.offsets.push_back(chunk.data.size());
            chunk.nulls.push_back(PQgetisnull(raw, r, c) != 0);
            chunk.data.append(PQgetvalue(raw, r, c), PQgetlength(raw, r, c));
        }
    }
    chunk.offsets.push_back(chunk.data.size());

    chunkStarts.push_back(rowCount);
    rowCount += rows;
    chunks.push_back(std::move(chunk));
}

void RowStore::clear()
{
    columns.clear();
    chunks.clear();
    chunkStarts.clear();
    rowCount = 0;
}

std::pair<const RowStore::Chunk *, qsizetype> RowStore::cell(int row, int column) const
{
    const auto after = std::upper_bound(chunkStarts.begin(), chunkStarts.end(), row);
    const size_t index = size_t(after - chunkStarts.begin()) - 1;
    const qsizetype local = qsizetype(row - chunkStarts[index]);
    return {&chunks[index], local * qsizetype(columns.size()) + column};
}

QByteArrayView RowStore::value(int row, int column) const
{
    const auto [chunk, k] = cell(row, column);
    const qint64 begin = chunk->offsets[size_t(k)];
    const qint64 end = chunk->offsets[size_t(k) + 1];
    return QByteArrayView(chunk->data.constData() + begin, qsizetype(end - begin));
}

bool RowStore::isNull(int row, int column) const
{
    const auto [chunk, k] = cell(row, column);
    return chunk->nulls[size_t(k)];
}

qint64 RowStore::memoryUsed() const
{
    qint64 total = 0;
    for (const Chunk &chunk : chunks) {
        total += chunk.data.capacity();
        total += qint64(chunk.offsets.capacity() * sizeof(qint64));
        total += qint64((chunk.nulls.capacity() + 63) / 64 * 8);
    }
    return total;
}

} // namespace tellmora::pg
