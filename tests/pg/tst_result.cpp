/*
 * Checks Result, a value wrapper over a libpq PGresult, and RowStore, which gathers the rows of
 * many results into chunks that are either copied byte buffers or kept results read in place.
 * makeResult builds PGresults through libpq's own constructors, so every test runs without a
 * server. The tests cover Result's defaults for null handles and out-of-range indexes, and how
 * RowStore fixes its columns from the first result that has any. They also check how a row number
 * is found across chunks, where chunks split and switch to 64-bit offsets, which results are kept
 * rather than copied, and how copyRows reproduces cells from every kind of chunk.
 */
#include "pg/Result.h"
#include "pg/RowStore.h"

#include <QtTest>

#include <limits>
#include <optional>
#include <vector>

using tellmora::pg::Result;
using tellmora::pg::RowStore;

namespace {

using Cell = std::optional<QByteArray>;
using Row = std::vector<Cell>;

// One column of a fabricated result; type, table and tableColumn are Oids and positions passed
// through unchanged, so tests can check that they come back.
struct ColumnDef
{
    QByteArray name;
    Oid type = 23;
    Oid table = 0;
    int tableColumn = 0;
};

// A result built without a server, the way libpq would hand it out.
Result makeResult(const std::vector<ColumnDef> &columns, const std::vector<Row> &rows,
                  ExecStatusType status = PGRES_TUPLES_OK)
{
    // A null connection is allowed here: the result carries no connection state, only the status
    // given.
    PGresult *raw = PQmakeEmptyPGresult(nullptr, status);
    std::vector<PGresAttDesc> attributes;
    for (const ColumnDef &c : columns) {
        // Fields in libpq's PGresAttDesc order: name, table, column number, format 0 (text), type,
        // and -1 for both type length and modifier; the const_cast only satisfies the C signature.
        attributes.push_back(PGresAttDesc{const_cast<char *>(c.name.constData()), c.table,
                                          c.tableColumn, 0, c.type, -1, -1});
    }
    // A command result with no columns skips attribute setup entirely, as in the PGRES_COMMAND_OK
    // case of columnsComeFromTheFirstResultWithColumns.
    if (!attributes.empty())
        PQsetResultAttrs(raw, int(attributes.size()), attributes.data());
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const Cell &cell = rows[r][c];
            // PQsetvalue is given an explicit length, so embedded zero bytes survive; a null
            // pointer with length -1 marks SQL NULL, distinct from a zero-length value.
            if (cell)
                PQsetvalue(raw, int(r), int(c), const_cast<char *>(cell->constData()),
                           int(cell->size()));
            else
                PQsetvalue(raw, int(r), int(c), nullptr, -1);
        }
    }
    // The raw pointer goes to Result; later tests expect the PGresult to be gone once the last
    // Result copy leaves scope.
    return Result(raw);
}

// n rows of two columns: the running row number, and its text or NULL on every 7th row.
Result numberedRows(int first, int n)
{
    std::vector<Row> rows;
    // Row i holds "i" and "vi", except rows 0, 7, 14 and so on, whose second cell is NULL.
    for (int i = first; i < first + n; ++i)
        rows.push_back({QByteArray::number(i), i % 7 == 0 ? Cell() : Cell("v" + QByteArray::number(i))});
    // Both columns name table 16384, at positions 1 and 2.
    return makeResult({{"id", 23, 16384, 1}, {"label", 25, 16384, 2}}, rows);
}

} // namespace

class ResultTest : public QObject
{
    Q_OBJECT

private slots:
    // A default Result and Result(nullptr) behave alike: status is fatal error, counts are zero,
    // every text is empty and any cell reads as NULL, so callers need no null check.
    void nullHandle()
    {
        const Result empty;
        QCOMPARE(empty.status(), int(PGRES_FATAL_ERROR));
        QVERIFY(empty.isError());
        QVERIFY(!empty.isChunk());
        QCOMPARE(empty.rowCount(), 0);
        QCOMPARE(empty.columnCount(), 0);
        QVERIFY(empty.columnName(0).isEmpty());
        QVERIFY(empty.commandTag().isEmpty());
        QVERIFY(empty.errorMessage().isEmpty());
        QVERIFY(empty.sqlState().isEmpty());
        QCOMPARE(empty.errorPosition(), 0);
        QVERIFY(empty.value(0, 0).isEmpty());
        QVERIFY(empty.isNull(0, 0));

        const Result fromNull(nullptr);
        QCOMPARE(fromNull.status(), int(PGRES_FATAL_ERROR));

        // Appending a result without columns leaves the store untouched.
        RowStore store;
        store.append(empty);
        QVERIFY(store.columns.empty());
        QCOMPARE(store.rowCount, 0);
    }

    void accessorsAndCopiesShareOneResult()
    {
        // Row 0 holds a 4-byte value with a zero byte inside, plus a NULL; row 1 holds an empty
        // non-NULL cell and "7".
        const Result result = makeResult({{"name", 25, 1234, 3}, {"n", 23}},
                                         {{Cell(QByteArray("é\0x", 4)), Cell()}, {Cell(""), Cell("7")}});
        const Result copy = result;  // shares the PGresult; both stay readable
        QCOMPARE(copy.status(), int(PGRES_TUPLES_OK));
        QVERIFY(!copy.isError());
        QCOMPARE(copy.rowCount(), 2);
        QCOMPARE(copy.columnCount(), 2);
        QCOMPARE(copy.columnName(0), QString::fromUtf8("name"));
        QCOMPARE(copy.columnType(0), Oid(25));
        QCOMPARE(copy.columnTable(0), Oid(1234));
        QCOMPARE(copy.columnTableColumn(0), 3);
        QCOMPARE(copy.value(0, 0), QByteArray("é\0x", 4));  // embedded zero byte kept
        QVERIFY(copy.isNull(0, 1));
        QVERIFY(copy.value(0, 1).isEmpty());
        // Row 1 column 0 is empty but not NULL; only isNull tells it apart from row 0 column 1.
        QVERIFY(!copy.isNull(1, 0));
        QVERIFY(copy.value(1, 0).isEmpty());
        // Out-of-range indexes answer libpq's defaults without consulting libpq.
        QVERIFY(copy.columnName(2).isEmpty());
        QVERIFY(copy.columnName(-1).isEmpty());
        QCOMPARE(copy.columnType(9), Oid(0));
        QVERIFY(copy.isNull(2, 0));
        QVERIFY(copy.value(0, 5).isEmpty());
    }

    // Three chunks of 1000, 1000 and 37 rows; each row is probed at a chunk edge.
    void chunkLookup_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("localRow");
        QTest::newRow("first") << 0 << 0 << 0;
        QTest::newRow("end of first chunk") << 999 << 0 << 999;
        QTest::newRow("start of second") << 1000 << 1 << 0;
        QTest::newRow("end of second") << 1999 << 1 << 999;
        QTest::newRow("start of third") << 2000 << 2 << 0;
        QTest::newRow("last") << 2036 << 2 << 36;
    }
    void chunkLookup()
    {
        QFETCH(int, row);
        QFETCH(int, chunk);
        QFETCH(int, localRow);
        RowStore store;
        store.append(numberedRows(0, 1000));
        store.append(numberedRows(1000, 1000));
        store.append(numberedRows(2000, 37));
        // Each append of a result with rows starts a chunk, and chunkStarts records its first
        // global row.
        QCOMPARE(store.chunkStarts, (std::vector<int>{0, 1000, 2000}));
        QCOMPARE(store.rowCount, 2037);
        QCOMPARE(store.chunks.size(), size_t(3));

        const auto [found, index] = store.cell(row, 1);
        QCOMPARE(found, &store.chunks[size_t(chunk)]);
        // The index counts cells inside the chunk, row-major: row 1999 is local row 999 of chunk
        // 1, so column 1 is cell 999 × 2 + 1 = 1999; row 2036 gives 36 × 2 + 1 = 73.
        QCOMPARE(index, qsizetype(localRow) * 2 + 1);
        QCOMPARE(store.value(row, 0), QByteArrayView(QByteArray::number(row)));
        QCOMPARE(store.isNull(row, 1), row % 7 == 0);
        if (row % 7 != 0)
            QCOMPARE(store.value(row, 1), QByteArrayView("v" + QByteArray::number(row)));
    }

    void nullAndEmptyDifferOnlyInTheNullBit()
    {
        RowStore store;
        // A NULL, an empty string and "x" in one row: three cells, one byte of data.
        store.append(makeResult({{"a", 25}, {"b", 25}, {"c", 25}}, {{Cell(), Cell(""), Cell("x")}}));
        QVERIFY(store.value(0, 0).isEmpty());
        QVERIFY(store.value(0, 1).isEmpty());
        QVERIFY(store.isNull(0, 0));
        QVERIFY(!store.isNull(0, 1));
        QCOMPARE(store.value(0, 2), QByteArrayView("x"));
        // offsets holds cells + 1 boundaries; both the NULL and the empty cell span 0..0 and "x"
        // spans 0..1, so only the null bits separate the first two.
        QCOMPARE(store.chunks[0].offsets, (std::vector<quint32>{0, 0, 0, 1}));
    }

    void columnsComeFromTheFirstResultWithColumns()
    {
        RowStore store;
        // A command result has no columns and cannot fix the layout.
        store.append(makeResult({}, {}, PGRES_COMMAND_OK));  // a command: nothing
        QVERIFY(store.columns.empty());

        store.append(makeResult({{"id", 23, 77, 1}, {"name", 25, 77, 2}}, {}));  // no rows yet
        QCOMPARE(store.columns.size(), size_t(2));
        QCOMPARE(store.columns[1].name, QStringLiteral("name"));
        QCOMPARE(store.columns[1].type, Oid(25));
        QCOMPARE(store.columns[1].table, Oid(77));
        QCOMPARE(store.columns[1].tableColumn, 2);
        QCOMPARE(store.rowCount, 0);
        QVERIFY(store.chunks.empty());

        // Another column count: dropped. Same count, other names: kept under the first names.
        store.append(makeResult({{"x", 23}}, {{Cell("1")}}));
        QCOMPARE(store.rowCount, 0);
        // Same column count as the first layout, so the row is accepted and read under the names
        // "id" and "name".
        store.append(makeResult({{"p", 25}, {"q", 25}}, {{Cell("a"), Cell("b")}}));
        QCOMPARE(store.rowCount, 1);
        QCOMPARE(store.columns[0].name, QStringLiteral("id"));
        QCOMPARE(store.value(0, 1), QByteArrayView("b"));

        // clear() forgets the layout too, so the next result with columns sets it afresh.
        store.clear();
        QCOMPARE(store.rowCount, 0);
        QVERIFY(store.columns.empty() && store.chunks.empty() && store.chunkStarts.empty());
        store.append(makeResult({{"only", 16}}, {{Cell("t")}}));
        QCOMPARE(store.columns.size(), size_t(1));
        QCOMPARE(store.columns[0].name, QStringLiteral("only"));
        QCOMPARE(store.value(0, 0), QByteArrayView("t"));
    }

    void viewsSurviveLaterAppendsAndTheResult()
    {
        RowStore store;
        QByteArrayView first;
        {
            const Result result = makeResult({{"t", 25}}, {{Cell("kept bytes")}});
            // The store copies the cell bytes out, so the view taken next outlives the Result.
            store.append(result);
            first = store.value(0, 0);
        }  // the PGresult is gone: the store holds copies
        for (int i = 0; i < 50; ++i)
            store.append(makeResult({{"t", 25}}, {{Cell("more")}}));
        QCOMPARE(store.rowCount, 51);
        QCOMPARE(first, QByteArrayView("kept bytes"));
        // The address is unchanged after 50 more appends, so later appends never move bytes
        // already stored.
        QCOMPARE(store.value(0, 0).constData(), first.constData());
    }

    // For 1000 rows × 2 cells: offsets take 2001 × 4 = 8004 bytes and null bits 32 words × 8 = 256
    // bytes on top of the raw data.
    void memoryUsedCountsEveryBuffer()
    {
        RowStore store;
        QCOMPARE(store.memoryUsed(), qint64(0));
        store.append(numberedRows(0, 1000));
        const RowStore::Chunk &chunk = store.chunks[0];
        const qint64 cells = 2000;
        const qint64 raw = chunk.data.size();
        // Exact reservations: the data itself, 4 bytes of offset per cell (plus one)
        // and the null bits rounded up to whole 64-bit words.
        QCOMPARE(store.memoryUsed(), raw + (cells + 1) * 4 + (cells + 63) / 64 * 8);
        // The overhead, 8260 bytes here, stays below 4.5 bytes per cell, 9000 in all.
        QVERIFY(store.memoryUsed() <= raw + 4.5 * cells);
    }

    // Chunks split at row boundaries below the limit, so that 32-bit offsets
    // reach every byte; a row alone past the limit gets 64-bit offsets. The
    // real limit is 4 GiB; the rule is the same for a small one.
    void chunksSplitBelowTheLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<int>>("sizes");      // bytes of the second cell of each row
        QTest::addColumn<QList<int>>("starts");     // expected chunkStarts
        QTest::addColumn<QList<bool>>("wide");      // expected wide chunks
        // Rows are "rNN" (3 bytes) plus the second cell.
        QTest::newRow("no split") << RowStore::MaxChunkBytes << QList<int>{2, 2, 2, 2} << QList<int>{0}
                                  << QList<bool>{false};
        // Each row is 3 + 2 = 5 bytes; two rows fill a 10-byte chunk exactly, so rows 2 and 3 open
        // the second.
        QTest::newRow("exactly full") << qint64(10) << QList<int>{2, 2, 2, 2} << QList<int>{0, 2}
                                      << QList<bool>{false, false};
        // With a 9-byte limit two 5-byte rows no longer fit, so every row gets its own chunk.
        QTest::newRow("one byte short") << qint64(9) << QList<int>{2, 2, 2, 2} << QList<int>{0, 1, 2, 3}
                                        << QList<bool>{false, false, false, false};
        // Row 1 (43 bytes) stands alone with wide offsets; rows 2 and 3 share 10 bytes; row 4, 3
        // bytes with its NULL cell, would make 13 and starts a chunk.
        QTest::newRow("a row past the limit") << qint64(12) << QList<int>{2, 40, 2, 2, -1} << QList<int>{0, 1, 2, 4}
                                              << QList<bool>{false, true, false, false};
        // A 1-byte limit is passed by every row, even the 3-byte row with a NULL, so each row is a
        // wide chunk of its own.
        QTest::newRow("every row past it") << qint64(1) << QList<int>{5, -1, 7} << QList<int>{0, 1, 2}
                                           << QList<bool>{true, true, true};
    }
    // A -1 in sizes makes that row's second cell NULL.
    void chunksSplitBelowTheLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(QList<int>, sizes);
        QFETCH(QList<int>, starts);
        QFETCH(QList<bool>, wide);
        std::vector<Row> rows;
        for (int r = 0; r < sizes.size(); ++r) {
            const QByteArray id = QByteArray("r") + QByteArray::number(r).rightJustified(2, '0');
            rows.push_back({id, sizes[r] < 0 ? Cell() : Cell(QByteArray(sizes[r], char('a' + r)))});
        }
        RowStore store;
        store.chunkLimit = limit;
        store.append(makeResult({{"id", 25}, {"v", 25}}, rows));
        // The second append always gets a chunk of its own; the checks below drop that last chunk
        // and its start.
        store.append(makeResult({{"id", 25}, {"v", 25}}, {{Cell("last"), Cell("x")}}));
        QCOMPARE(store.rowCount, int(sizes.size()) + 1);
        QList<int> gotStarts(store.chunkStarts.begin(), store.chunkStarts.end() - 1);
        QCOMPARE(gotStarts, starts);
        QList<bool> gotWide;
        for (size_t i = 0; i + 1 < store.chunks.size(); ++i) {
            const RowStore::Chunk &chunk = store.chunks[i];
            gotWide << !chunk.wideOffsets.empty();
            QVERIFY(chunk.offsets.empty() != chunk.wideOffsets.empty());
            // A chunk may pass the limit only when it holds a single row.
            QVERIFY(chunk.data.size() <= limit || chunk.rows == 1);
        }
        QCOMPARE(gotWide, wide);
        for (int r = 0; r < sizes.size(); ++r) {
            QCOMPARE(store.value(r, 0), QByteArrayView(rows[size_t(r)][0].value()));
            QCOMPARE(store.isNull(r, 1), sizes[r] < 0);
            QCOMPARE(store.value(r, 1).toByteArray(), rows[size_t(r)][1].value_or(QByteArray()));
        }
        QCOMPARE(store.value(store.rowCount - 1, 0), QByteArrayView("last"));
    }

    // A result of few, large cells is kept and read in place instead of being
    // copied. Every way of storing a result must read back the same.
    void keptResultsReadLikeCopies()
    {
        // The binary value has embedded zero and high bytes, to show kept cells keep exact
        // lengths.
        const std::vector<ColumnDef> columns{{"a", 25}, {"b", 17}, {"c", 25}};
        const QByteArray binary("\0\xff\x01 \xc3\x28", 6);
        const std::vector<Result> results{
            makeResult(columns, {{Cell(), Cell(""), Cell("x")}}),
            makeResult(columns, {{Cell(QByteArray(300, 'p')), Cell(binary), Cell()},
                                 {Cell(""), Cell(), Cell(QByteArray(5000, 'q'))},
                                 {Cell(), Cell(), Cell()}}),
            makeResult(columns, {}),  // no rows
            makeResult(columns, {{Cell("1"), Cell("2"), Cell("3")}, {Cell(QByteArray(250, 'r')), Cell("4"), Cell("")}}),
            makeResult({{"other", 25}}, {{Cell("dropped")}}),
            makeResult(columns, {{Cell(QByteArray(40000, 's')), Cell(binary), Cell()}}),
        };
        RowStore copied;
        // With the maximum threshold no result is ever large enough to keep, so everything is
        // copied.
        copied.keepBytes = std::numeric_limits<qint64>::max();
        RowStore kept;
        // Zero thresholds keep every result with rows.
        kept.keepBytes = 0;
        kept.keepCellBytes = 0;
        // Kept, copied and split chunks side by side.
        RowStore mixed;
        // Result 1 (5306 bytes over 9 cells) and result 5 (over 40000 bytes over 3 cells) pass
        // both limits; result 3 (254 bytes) does not, and its 251-byte second row passes
        // chunkLimit, so it splits into two copied chunks, the second wide.
        mixed.keepBytes = 1000;
        mixed.keepCellBytes = 100;
        mixed.chunkLimit = 200;
        for (const Result &result : results) {
            copied.append(result);
            kept.append(result);
            mixed.append(result);
        }
        const auto keptChunks = [](const RowStore &store) {
            QList<bool> list;
            for (const RowStore::Chunk &chunk : store.chunks)
                list << bool(chunk.source.rowCount());
            return list;
        };
        // Four chunks: the result without rows and the result with another column count add none.
        QCOMPARE(keptChunks(copied), (QList<bool>{false, false, false, false}));
        QCOMPARE(keptChunks(kept), (QList<bool>{true, true, true, true}));
        QCOMPARE(keptChunks(mixed), (QList<bool>{false, true, false, false, true}));
        // 1 + 3 + 2 + 1 rows; the dropped result adds nothing.
        QCOMPARE(copied.rowCount, 7);
        for (const RowStore *store : {&kept, &mixed}) {
            QCOMPARE(store->rowCount, copied.rowCount);
            QCOMPARE(store->columns.size(), size_t(3));
            for (int r = 0; r < copied.rowCount; ++r) {
                for (int c = 0; c < 3; ++c) {
                    QCOMPARE(store->isNull(r, c), copied.isNull(r, c));
                    QCOMPARE(store->value(r, c), copied.value(r, c));
                    QCOMPARE(store->value(r, c).size(), copied.value(r, c).size());
                }
            }
        }
        QVERIFY(!mixed.chunks[3].wideOffsets.empty());
        // Row 6 is the only row of the last result, read straight from its kept PGresult.
        QCOMPARE(kept.value(6, 1).toByteArray(), binary);
        // Kept results count toward memoryUsed with their own bytes.
        QVERIFY(kept.memoryUsed() > 40000 + 5000);
    }

    // A copy of some rows, in any order, from kept, copied and split chunks:
    // each cell as it was, cut to the byte limit, NULL and empty apart; more
    // bytes than one chunk addresses go to further chunks.
    void copiedRowsReadLikeTheirSource()
    {
        const std::vector<ColumnDef> columns{{"a", 25}, {"b", 17}};
        RowStore store;
        store.keepBytes = 1000;
        store.keepCellBytes = 100;
        store.chunkLimit = 200;
        // Under keepBytes, so these rows are copied.
        store.append(makeResult(columns, {{Cell("1"), Cell()}, {Cell(""), Cell("two")}}));
        // 3004 bytes over 2 cells passes both limits, so this result is kept.
        store.append(makeResult(columns, {{Cell(QByteArray(3000, 'k')), Cell("kept")}}));
        store.append(makeResult(columns, {{Cell(QByteArray(150, 'w')), Cell("x")}, {Cell("y"), Cell()}}));
        QCOMPARE(store.rowCount, 5);
        // Out of order and with row 2 twice: each entry yields one row of the copy.
        const std::vector<int> rows{4, 2, 0, 2, 3, 1};
        // A limit of 0 copies cells whole; 100 cuts the 3000- and 150-byte cells to their first
        // 100 bytes.
        for (const qsizetype limit : {qsizetype(0), qsizetype(100)}) {
            const RowStore copy = store.copyRows(rows, limit);
            QCOMPARE(copy.rowCount, int(rows.size()));
            QCOMPARE(copy.columns.size(), store.columns.size());
            QCOMPARE(copy.columns[1].nameBytes, QByteArray("b"));
            QVERIFY(copy.chunks.size() > 1); // 150 + 3000 bytes cannot share a 200-byte chunk
            for (size_t i = 0; i < rows.size(); ++i) {
                for (int c = 0; c < 2; ++c) {
                    QCOMPARE(copy.isNull(int(i), c), store.isNull(rows[i], c));
                    const QByteArrayView source = store.value(rows[i], c);
                    QCOMPARE(copy.value(int(i), c), limit > 0 ? source.first(std::min(limit, source.size())) : source);
                }
            }
        }
        // An empty row list gives an empty store.
        QCOMPARE(store.copyRows({}, 0).rowCount, 0);
    }

    // The default rule keeps only results whose cells are large on average,
    // so that libpq's per-cell overhead never weighs on narrow rows.
    void whichResultsAreKept_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cellBytes");
        QTest::addColumn<bool>("emptyRow");  // one more row with an empty cell
        QTest::addColumn<bool>("keep");
        // These expectations put the default total threshold at exactly 1 MiB: one byte less and
        // the result is copied.
        QTest::newRow("one cell of 1 MiB") << 1 << (1 << 20) << false << true;
        QTest::newRow("a byte less") << 1 << (1 << 20) - 1 << false << false;
        QTest::newRow("1 KiB cells, 1 MiB") << 1024 << 1024 << false << true;
        // The extra empty cell leaves the total at 1 MiB but pulls the average per cell below 1024
        // bytes, so the result is copied.
        QTest::newRow("the same and one empty cell") << 1024 << 1024 << true << false;
        QTest::newRow("narrow rows") << 1000 << 20 << false << false;
    }
    void whichResultsAreKept()
    {
        QFETCH(int, rows);
        QFETCH(int, cellBytes);
        QFETCH(bool, emptyRow);
        QFETCH(bool, keep);
        // One column, so each row is a single cell of cellBytes bytes.
        std::vector<Row> cells(size_t(rows), Row{Cell(QByteArray(cellBytes, 'k'))});
        if (emptyRow)
            cells.push_back(Row{Cell(QByteArray())});
        RowStore store;
        QByteArrayView first;
        {
            store.append(makeResult({{"v", 25}}, cells));
            first = store.value(0, 0);
        }  // a kept result lives on in the store
        QCOMPARE(store.chunks.size(), size_t(1));
        const RowStore::Chunk &chunk = store.chunks[0];
        // A kept chunk points at its source result and has no data buffer of its own; a copied one
        // is the reverse.
        QCOMPARE(bool(chunk.source.rowCount()), keep);
        QCOMPARE(chunk.data.isEmpty(), keep);
        QCOMPARE(first.size(), qsizetype(cellBytes));
        QVERIFY(first.startsWith("kkk") && first.endsWith("kkk"));
        // Either way the cell bytes are counted, whether in the kept result or in the copy.
        QVERIFY(store.memoryUsed() >= qint64(rows) * cellBytes);
    }
};

QTEST_GUILESS_MAIN(ResultTest)
#include "tst_result.moc"
