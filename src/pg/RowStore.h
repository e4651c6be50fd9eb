#pragma once

#include "pg/Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <libpq-fe.h>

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
    };

    struct Chunk
    {
        QByteArray data;              // every cell's bytes, row by row, nothing between them
        std::vector<qint64> offsets;  // rows * columns + 1 start positions in data; 64-bit so
                                      // a chunk may exceed 2 GiB
        std::vector<bool> nulls;      // one bit per cell
        int rows = 0;
    };

    void append(const Result &result);
    void clear();

    QByteArrayView value(int row, int column) const;
    bool isNull(int row, int column) const;
    // The chunk holding the row, and the cell's index within that chunk.
    std::pair<const Chunk *, qsizetype> cell(int row, int column) const;

    // Bytes held by the chunks' buffers (capacity, not size).
    qint64 memoryUsed() const;

    std::vector<Column> columns;
    std::vector<Chunk> chunks;
    std::vector<int> chunkStarts;
    int rowCount = 0;
};

} // namespace tellmora::pg
