#pragma once

#include "pg/Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <libpq-fe.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tellmora::pg {

// Compact, append-only copy of the rows of one or more results (for example
// the chunks of one query), so that the PGresults need not be kept. Reading
// does not check bounds: row and column must be valid.
class RowStore
{
public:
    struct Column
    {
        QString name;
        Oid type = 0;
        int typeModifier = -1;
        Oid table = 0;        // 0 when not a plain table column
        int tableColumn = 0;
        QByteArray nameBytes; // the label as the server sent it (name may have lost bytes
                              // that are not UTF-8, as from a SQL_ASCII database)
    };

    // A result whose cells hold more bytes than chunkLimit is split into
    // several chunks at row boundaries, so that 32-bit offsets address every
    // byte. Only a single row larger than the limit gets a chunk of its own
    // with 64-bit offsets (wideOffsets, then offsets stays empty).
    //
    // A result of few, large cells is not copied at all: the chunk keeps the
    // result itself (source) and reads its cells from there, so a value of
    // hundreds of megabytes costs no second copy on arrival. Such a chunk has
    // no data, offsets or nulls of its own.
    struct Chunk
    {
        QByteArray data;                  // every cell's bytes, row by row, nothing between them
        std::vector<quint32> offsets;     // rows * columns + 1 start positions in data
        std::vector<qint64> wideOffsets;  // the same, for a one-row chunk past the limit
        std::vector<bool> nulls;          // one bit per cell
        int rows = 0;
        Result source;                    // the kept result, for a chunk read in place
        qint64 sourceBytes = 0;           // the kept result's cell bytes
    };

    // The most cell bytes one chunk with 32-bit offsets holds; tests lower it.
    static constexpr qint64 MaxChunkBytes = 0xffffffffLL;
    qint64 chunkLimit = MaxChunkBytes;
    // A result is kept in place, not copied, when its cells hold at least
    // keepBytes bytes and keepCellBytes per cell on average (libpq's own
    // overhead of about 17 bytes a cell is then small). Tests lower both.
    qint64 keepBytes = 1 << 20;
    qint64 keepCellBytes = 1024;

    void append(const Result &result);
    void clear();

    QByteArrayView value(int row, int column) const;
    bool isNull(int row, int column) const;
    // The chunk holding the row, and the cell's index within that chunk.
    std::pair<const Chunk *, qsizetype> cell(int row, int column) const;

    // Bytes held by the chunks' buffers (capacity, not size).
    qint64 memoryUsed() const;

    // A store of just these rows, in this order, each cell cut to at most
    // cellBytes bytes (0 or less: whole): what a view of a few thousand rows
    // hands to a worker instead of a copy of every row's offsets.
    RowStore copyRows(const std::vector<int> &rows, qsizetype cellBytes) const;
    // A store of rows given cell by cell (nullopt: NULL), with these columns
    // and this store's chunk limit.
    using CellSource = std::function<std::optional<QByteArrayView>(int row, int column)>;
    RowStore fromCells(int rows, const CellSource &cell) const;

    std::vector<Column> columns;
    std::vector<Chunk> chunks;
    std::vector<int> chunkStarts;
    int rowCount = 0;

private:
    void appendChunk(const PGresult *raw, int first, int end, qint64 bytes, bool wide);
    void appendKept(const Result &result, qint64 bytes);
    void push(Chunk &&chunk);
};

} // namespace tellmora::pg
