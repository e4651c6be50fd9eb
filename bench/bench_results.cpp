// Result model and row export against the command-line tools users compare them with:
//   - sorting 1,000,000 fetched rows by an int column, by a 20-40 character text column and
//     by codes that share their start ('ORDER-2024-' || lpad(n, 7, '0')), against GNU
//     sort -n and sort -f on the same values;
//   - writing those rows as CSV from the row store, against psql's \copy (files compared as CSV);
//   - the model's memory beyond its row store.
//
//   bench_results [--rows N]
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV (bench/run-results starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"

#include "catalog/rows/Export.h"
#include "pg/Result.h"
#include "pg/RowStore.h"
#include "results/ResultModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <libpq-fe.h>
#include <malloc.h>

#include <cstdio>
#include <vector>

using namespace tellmora;
using test::PgTestServer;

namespace {

// Runs the query through a cursor inside BEGIN/COMMIT and keeps every FETCH of up to 1000 rows as
// its own pg::Result. Errors from BEGIN or DECLARE are discarded with PQclear, so a bad query
// makes the first FETCH fail and the vector comes back empty.
std::vector<pg::Result> fetchChunks(PGconn *conn, const QByteArray &sql)
{
    std::vector<pg::Result> chunks;
    PQclear(PQexec(conn, "BEGIN"));
    PQclear(PQexec(conn, ("DECLARE c NO SCROLL CURSOR FOR " + sql).constData()));
    for (;;) {
        // The loop stops at the first error or empty fetch. For example, 2500 rows give chunks of
        // 1000, 1000 and 500, and a fourth FETCH returns 0 rows.
        pg::Result r(PQexec(conn, "FETCH 1000 FROM c"));
        if (r.isError() || r.rowCount() == 0)
            break;
        chunks.push_back(r);
    }
    PQclear(PQexec(conn, "COMMIT"));
    return chunks;
}

// Returns the wall-clock milliseconds of the whole process, start-up included, or -1 with its
// stderr text in error when it runs over 600 s or exits non-zero. LC_ALL=C.UTF-8 gives sort
// byte-order collation rather than the user's locale, and PGPASSWORD lets psql log in without a
// prompt.
double runTool(const QString &program, const QStringList &args, const QString &input, QString *error)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("PGPASSWORD"), PgTestServer::instance().superPassword);
    process.setProcessEnvironment(env);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    // Standard output is discarded, so no output file is written, while stderr stays readable for
    // the error text.
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        *error = QString::fromLocal8Bit(process.readAllStandardError());
        return -1;
    }
    return clock.nsecsElapsed() / 1e6;
}

// RFC 4180 records; enough for comparing two exports of the same rows.
std::vector<QStringList> parseCsv(const QString &text)
{
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // A doubled quote inside a quoted field yields one quote, so a,"b ""c""",d
                // followed by a newline becomes the record a | b "c" | d. A quote outside quotes
                // only switches modes and never reaches the field.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"'))
                    field += c, ++i;
                else
                    quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            record << field;
            field.clear();
        } else if (c == QLatin1Char('\n')) {
            // A record is closed only at a newline, so a last line without one is not added. A
            // carriage return is kept as part of the last field.
            record << field;
            field.clear();
            records.push_back(record);
            record.clear();
        } else {
            field += c;
        }
    }
    return records;
}

// Sums glibc's mallinfo2 counts of bytes in allocated ordinary blocks (uordblks) and in mmapped
// blocks (hblkhd). Callers take differences of two calls.
size_t heapInUse()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd; // small blocks and mmapped ones
}

} // namespace

// The exit code is the number of failed comparisons: a sort run that failed, a psql run that
// failed, or CSV files that differ. It is 2 when no database was prepared.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int rowsWanted = tellmora::bench::rowsArgument(argc, argv);
    const QString db = tellmora::bench::fetchRowsDatabase(QStringLiteral("bench_results"), rowsWanted, true, "run-results");
    if (db.isEmpty())
        return 2;
    const PgTestServer &pg = PgTestServer::instance();
    QString error;
    const QByteArray sql = "SELECT id, label, amount, at, flag, n FROM fetch_rows";
    PGconn *conn = PQconnectdb(pg.conninfo(db).constData());
    // Both queries are fetched before any timing starts, and the connection is closed right after.
    // The chunks hold all rows for the rest of the run.
    const std::vector<pg::Result> chunks = fetchChunks(conn, sql);
    // Values that share their first 11 characters, in scrambled order.
    const std::vector<pg::Result> codeChunks =
        fetchChunks(conn, "SELECT 'ORDER-2024-' || lpad(n::text, 7, '0') AS code FROM fetch_rows");
    PQfinish(conn);
    QTemporaryDir dir;

    // Memory: the row store alone, then the model over the same chunks.
    const size_t before = heapInUse();
    size_t storeBytes = 0;
    qint64 storeUsed = 0, rawBytes = 0, cells = 0;
    {
        // The store lives only in this block, so its memory is released before the model's
        // baseline is taken. rawBytes sums the cell bytes of its chunks, and memoryUsed is what
        // the store itself reports.
        pg::RowStore store;
        for (const pg::Result &r : chunks)
            store.append(r);
        storeBytes = heapInUse() - before;
        storeUsed = store.memoryUsed();
        for (const pg::RowStore::Chunk &chunk : store.chunks)
            rawBytes += chunk.data.size();
        // The product is taken in qint64 so a large --rows value cannot overflow int.
        cells = qint64(store.rowCount) * qint64(store.columns.size());
    }
    const size_t beforeModel = heapInUse();
    ResultModel model;
    for (const pg::Result &r : chunks)
        model.append(r);
    const int rows = model.rowCount();
    // This sort runs before the measurement so that the order vector it builds counts toward
    // modelBytes. The same sort(-1) call follows every timed sort below.
    model.sort(5, Qt::AscendingOrder); // the order vector is part of the model's cost
    const size_t modelBytes = heapInUse() - beforeModel;
    model.sort(-1);

    // Sorting: the values written to files for sort(1).
    int failures = 0;
    // Writes the column's values one per line to a file named after the case, then times
    // model.sort on the column against GNU sort on that file. The ratio is ours / tool, so a value
    // below 1 means the model was faster. The tool's time includes process start-up and reading
    // the file.
    auto sortCase = [&](ResultModel &model, int column, const char *name, const QStringList &sortArgs) {
        const int rows = model.rowCount();
        const QString file = dir.filePath(QString::fromLatin1(name));
        {
            QFile out(file);
            out.open(QIODevice::WriteOnly);
            QByteArray data;
            for (int r = 0; r < rows; ++r) {
                data += model.rows().value(r, column).toByteArray();
                data += '\n';
            }
            out.write(data);
        }
        QElapsedTimer clock;
        clock.start();
        model.sort(column, Qt::AscendingOrder);
        const double ours = clock.nsecsElapsed() / 1e6;
        model.sort(-1);
        const double tool = runTool(QStringLiteral("sort"), sortArgs + QStringList{file}, QString(), &error);
        if (tool < 0) {
            std::fprintf(stderr, "sort failed: %s\n", qPrintable(error));
            ++failures;
            return;
        }
        std::printf("sort by %-6s %8.1f ms   GNU sort %s %8.1f ms   ratio %.2f (goal <= 1.0)\n", name, ours,
                    qPrintable(sortArgs.join(' ')), tool, ours / tool);
    };
    // -n compares the int column numerically, and -f folds case for the text and code columns.
    sortCase(model, 5, "int", {QStringLiteral("-n")});
    sortCase(model, 1, "text", {QStringLiteral("-f")});
    {
        // The code rows get their own model, which is destroyed as soon as its case has run.
        ResultModel codes;
        for (const pg::Result &r : codeChunks)
            codes.append(r);
        sortCase(codes, 0, "prefix", {QStringLiteral("-f")});
    }

    // CSV export from the row store against psql's \copy of the same query.
    const QString oursFile = dir.filePath(QStringLiteral("ours.csv"));
    const QString psqlFile = dir.filePath(QStringLiteral("psql.csv"));
    QElapsedTimer clock;
    // The timing covers opening the file, the export, the flush and QSaveFile's commit, which
    // moves the finished temporary file into place.
    clock.start();
    {
        QSaveFile file(oursFile);
        file.open(QIODevice::WriteOnly);
        QTextStream stream(&file);
        catalog::exportRows(model.rows(), catalog::ExportOptions(), stream);
        stream.flush();
        file.commit();
    }
    const double oursExport = clock.nsecsElapsed() / 1e6;
    // psql runs with -X so no startup file changes its output. \copy with csv header writes the
    // file on the client side, so both files hold a header record.
    const double psqlExport = runTool(
        pg.binDir + QStringLiteral("/psql"),
        {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), pg.host, QStringLiteral("-p"),
         QString::number(pg.port), QStringLiteral("-U"), pg.superUser, QStringLiteral("-d"), db, QStringLiteral("-c"),
         QStringLiteral("\\copy (%1) to '%2' csv header").arg(QString::fromUtf8(sql), psqlFile)},
        QString(), &error);
    if (psqlExport < 0) {
        std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
        ++failures;
    } else {
        QFile a(oursFile), b(psqlFile);
        a.open(QIODevice::ReadOnly);
        b.open(QIODevice::ReadOnly);
        // Files are compared as parsed records, so quoting differences with the same content still
        // count as equal: "a",b and a,b both give the record a | b.
        const bool equal = parseCsv(QString::fromUtf8(a.readAll())) == parseCsv(QString::fromUtf8(b.readAll()));
        std::printf("CSV export   %8.1f ms   psql \\copy %8.1f ms   ratio %.2f (goal <= 1.5), files %s\n",
                    oursExport, psqlExport, oursExport / psqlExport, equal ? "equal as CSV" : "DIFFER");
        failures += equal ? 0 : 1;
    }
    // Per-row overhead is (modelBytes − storeBytes) / rows. For example, a 40 MB model and a 30 MB
    // store over 1,000,000 rows give 10 bytes per row.
    std::printf("memory: row store %.1f MB, model %.1f MB for %d rows: %.1f bytes per row beyond the store "
                "(goal <= 16)\n",
                storeBytes / 1e6, modelBytes / 1e6, rows, (double(modelBytes) - double(storeBytes)) / rows);
    // Per-cell overhead is (memoryUsed − raw bytes) / cells, and 0 when there are no cells. For
    // example, 27,000,000 bytes of overhead over 6,000,000 cells gives 4.5, which still prints
    // "ok".
    const double perCell = cells ? double(storeUsed - rawBytes) / double(cells) : 0;
    std::printf("row store: %lld bytes for %lld raw cell bytes in %lld cells: raw + %.2f bytes per cell "
                "(goal <= 4.5) %s\n",
                static_cast<long long>(storeUsed), static_cast<long long>(rawBytes), static_cast<long long>(cells),
                perCell, perCell <= 4.5 ? "ok" : "MISSED");
    pg.dropDatabase(db);
    return failures;
}
