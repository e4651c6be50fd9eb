/*
 * Copies the rows of libpq results into compact chunks, each one byte buffer with a start offset
 * and a null bit per cell, or keeps a whole result in place when its cells are few and large.
 * append measures every row's bytes first, then either hands the result to appendKept or cuts it
 * at row boundaries into chunks that appendChunk fills. push records each chunk's first row in
 * chunkStarts, so that cell() can find a row's chunk by binary search. copyRows and fromCells
 * build a new store from cells given one at a time, split by the same rule.
 */
#include "pg/RowStore.h"

#include <algorithm>
#include <cstring>

namespace tellmora::pg {

namespace {

// A chunk of rows × columns cells with room for their offsets, 64-bit when wide.
RowStore::Chunk sizedChunk(int rows, size_t columns, bool wide)
{
    RowStore::Chunk chunk;
    chunk.rows = rows;
    // The cell count is taken in size_t so that rows × columns cannot overflow int. Offsets get
    // one extra closing entry, so cell k's length is offsets[k+1] - offsets[k]: 2 rows × 3 columns
    // give 7 offsets.
    const size_t cells = size_t(rows) * columns;
    if (wide)
        chunk.wideOffsets.resize(cells + 1);
    else
        chunk.offsets.resize(cells + 1);
    chunk.nulls.resize(cells);
    return chunk;
}

void setOffset(RowStore::Chunk &chunk, size_t k, qint64 at)
{
    // A chunk made wide has an empty offsets vector, and that emptiness picks the vector to write.
    // A narrow chunk holds at most the clamped limit of 0xffffffff bytes, so the 32-bit cast keeps
    // the value.
    if (chunk.offsets.empty())
        chunk.wideOffsets[k] = at;
    else
        chunk.offsets[k] = quint32(at);
}

} // namespace

void RowStore::append(const Result &result)
{
    const int columnCount = result.columnCount();
    if (columnCount == 0)
        return;

    // Column metadata comes only from the first result that has columns; later results reuse it.
    if (columns.empty()) {
        columns.reserve(size_t(columnCount));
        for (int c = 0; c < columnCount; ++c) {
            const char *label = PQfname(result.handle.get(), c);
            columns.push_back(Column{result.columnName(c), result.columnType(c),
                                     result.columnTypeModifier(c), result.columnTable(c),
                                     result.columnTableColumn(c), QByteArray(label ? label : "")});
        }
    }

    const int rows = result.rowCount();
    // A result whose column count differs from the stored columns adds no rows.
    if (rows == 0 || size_t(columnCount) != columns.size())
        return;

    // The shape is known to be valid here, so the cells are read straight from
    // the PGresult: one exact reservation per buffer and no per-cell copies.
    const PGresult *raw = result.handle.get();
    // Each row's byte total is summed before any copy; PQgetlength gives 0 for a NULL cell. These
    // totals decide both keeping and splitting.
    std::vector<qint64> rowBytes(size_t(rows), 0);
    qint64 total = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columnCount; ++c)
            rowBytes[size_t(r)] += PQgetlength(raw, r, c);
        total += rowBytes[size_t(r)];
    }
    // Both bounds must hold. With the defaults, 10 rows × 2 columns of 2 MB pass (at least 1 MiB
    // and at least 1024 × 20 bytes), while 100000 rows × 10 columns of 2 MB fail the average test,
    // which would need 1,024,000,000 bytes.
    if (total >= keepBytes && total >= keepCellBytes * qint64(rows) * columnCount) {
        appendKept(result, total);
        return;
    }

    const qint64 limit = std::clamp<qint64>(chunkLimit, 1, MaxChunkBytes);
    int first = 0;
    while (first < rows) {
        // The rows that fit under the limit (at least one).
        qint64 bytes = 0;
        int end = first;
        while (end < rows) {
            // The first row always enters a chunk, so a row over the limit forms a chunk alone,
            // and bytes > limit makes it wide. With limit 100 and rows of 60, 50 and 120 bytes,
            // the chunks are {60}, {50} and {120, wide}.
            if (end > first && bytes + rowBytes[size_t(end)] > limit)
                break;
            bytes += rowBytes[size_t(end)];
            ++end;
        }
        appendChunk(raw, first, end, bytes, bytes > limit);
        first = end;
    }
}

void RowStore::appendChunk(const PGresult *raw, int first, int end, qint64 bytes, bool wide)
{
    const int columnCount = int(columns.size());
    Chunk chunk = sizedChunk(end - first, columns.size(), wide);
    const size_t cells = chunk.nulls.size();
    chunk.data.reserve(qsizetype(bytes)); // exact: resize then stays within it
    chunk.data.resize(qsizetype(bytes));
    char *out = chunk.data.data();
    qint64 at = 0;
    size_t k = 0;
    for (int r = first; r < end; ++r) {
        for (int c = 0; c < columnCount; ++c, ++k) {
            // NULL cells get an offset too, equal to the next cell's start, so their value reads
            // as empty.
            setOffset(chunk, k, at);
            if (PQgetisnull(raw, r, c)) {
                chunk.nulls[k] = true;
                continue;
            }
            const int length = PQgetlength(raw, r, c);
            std::memcpy(out + at, PQgetvalue(raw, r, c), size_t(length));
            at += length;
        }
    }
    // The closing offset, at index cells, equals the bytes copied.
    setOffset(chunk, cells, at);
    push(std::move(chunk));
}

void RowStore::appendKept(const Result &result, qint64 bytes)
{
    Chunk chunk;
    chunk.rows = result.rowCount();
    // The copied Result shares the PGresult, which then lives as long as the chunk. sourceBytes
    // feeds memoryUsed.
    chunk.source = result;
    chunk.sourceBytes = bytes;
    push(std::move(chunk));
}

void RowStore::push(Chunk &&chunk)
{
    // chunkStarts stays ascending, one first global row per chunk, which cell() relies on.
    chunkStarts.push_back(rowCount);
    rowCount += chunk.rows;
    chunks.push_back(std::move(chunk));
}

RowStore RowStore::copyRows(const std::vector<int> &rows, qsizetype cellBytes) const
{
    // Row r of the new store is row rows[r] of this one.
    return fromCells(int(rows.size()), [&](int r, int c) -> std::optional<QByteArrayView> {
        if (isNull(rows[size_t(r)], c))
            return std::nullopt;
        const QByteArrayView bytes = value(rows[size_t(r)], c);
        // With cellBytes 10, a 25-byte cell keeps its first 10 bytes.
        return cellBytes > 0 && bytes.size() > cellBytes ? bytes.first(cellBytes) : bytes;
    });
}

RowStore RowStore::fromCells(int rows, const CellSource &cell) const
{
    RowStore out;
    out.chunkLimit = chunkLimit;
    out.keepBytes = keepBytes;
    out.keepCellBytes = keepCellBytes;
    out.columns = columns;
    const int columnCount = int(columns.size());
    int next = 0;
    while (next < rows) {
        // One chunk for as many rows as its 32-bit offsets address; a row
        // past that alone in a chunk with wide offsets.
        qint64 bytes = 0;
        int end = next;
        for (; end < rows; ++end) {
            qint64 row = 0;
            for (int c = 0; c < columnCount; ++c)
                row += cell(end, c).value_or(QByteArrayView()).size();
            if (end > next && bytes + row > chunkLimit)
                break;
            bytes += row;
        }
        Chunk chunk = sizedChunk(end - next, size_t(columnCount), bytes > chunkLimit);
        const size_t cells = chunk.nulls.size();
        chunk.data.reserve(qsizetype(bytes));
        size_t k = 0;
        for (int r = next; r < end; ++r) {
            for (int c = 0; c < columnCount; ++c, ++k) {
                setOffset(chunk, k, chunk.data.size());
                if (const std::optional<QByteArrayView> shown = cell(r, c))
                    chunk.data.append(*shown);
                else
                    chunk.nulls[k] = true;
            }
        }
        setOffset(chunk, cells, chunk.data.size());
        out.push(std::move(chunk));
        next = end;
    }
    return out;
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
    // upper_bound finds the first chunk starting after the row, and the chunk before it holds the
    // row. With chunkStarts {0, 100, 250}, row 120 gives index 1, local row 20 and k = 20 ×
    // columns + column. The row must be in range.
    const auto after = std::upper_bound(chunkStarts.begin(), chunkStarts.end(), row);
    const size_t index = size_t(after - chunkStarts.begin()) - 1;
    const qsizetype local = qsizetype(row - chunkStarts[index]);
    return {&chunks[index], local * qsizetype(columns.size()) + column};
}

QByteArrayView RowStore::value(int row, int column) const
{
    const auto [chunk, k] = cell(row, column);
    // The layout is chosen by what the chunk holds: narrow offsets, a kept result, or else wide
    // offsets.
    if (!chunk->offsets.empty()) {
        const quint32 begin = chunk->offsets[size_t(k)];
        return QByteArrayView(chunk->data.constData() + begin, qsizetype(chunk->offsets[size_t(k) + 1] - begin));
    }
    if (const PGresult *raw = chunk->source.handle.get()) {
        // The local row comes back from k = local × columns + column.
        const int local = int(k / qsizetype(columns.size()));
        return QByteArrayView(PQgetvalue(raw, local, column), PQgetlength(raw, local, column));
    }
    const qint64 begin = chunk->wideOffsets[size_t(k)];
    return QByteArrayView(chunk->data.constData() + begin, qsizetype(chunk->wideOffsets[size_t(k) + 1] - begin));
}

bool RowStore::isNull(int row, int column) const
{
    const auto [chunk, k] = cell(row, column);
    // A kept chunk has no nulls vector, so the PGresult answers.
    if (const PGresult *raw = chunk->source.handle.get())
        return PQgetisnull(raw, int(k / qsizetype(columns.size())), column);
    return chunk->nulls[size_t(k)];
}

qint64 RowStore::memoryUsed() const
{
    qint64 total = 0;
    for (const Chunk &chunk : chunks) {
        total += chunk.data.capacity();
        total += qint64(chunk.offsets.capacity() * sizeof(quint32));
        total += qint64(chunk.wideOffsets.capacity() * sizeof(qint64));
        // The null bits are counted in whole 8-byte words: 100 bits count as 16 bytes.
        total += qint64((chunk.nulls.capacity() + 63) / 64 * 8);
        if (chunk.source.handle) {
            // libpq's layout: a terminating NUL and a length and pointer per
            // cell, a pointer per row.
            const qint64 cells = qint64(chunk.rows) * qint64(columns.size());
            // For a kept 10 × 2 result on a 64-bit build, this adds 20 × 13 = 260 bytes for the
            // cells and 10 × 8 = 80 bytes for the rows.
            total += chunk.sourceBytes + cells * qint64(1 + sizeof(int) + sizeof(char *))
                + chunk.rows * qint64(sizeof(void *));
        }
    }
    return total;
}

} // namespace tellmora::pg
