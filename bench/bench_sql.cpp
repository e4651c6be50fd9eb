// Throughput in MB/s of sql::tokenize and sql::splitStatements on a generated
// 10 MB script, next to libpg_query's pg_query_scan on the same text.
// Usage: bench_sql [megabytes] [rounds]
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <pg_query.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace tellmora::sql;

namespace {

// The fixed seed 4711 makes the script identical on every run of the same size. Eight templates
// are appended until the size is reached, so the text can exceed the size by one template, which
// is what the extra 4096 reserved bytes cover. Each template gets the next number as id, so names
// differ from statement to statement.
QByteArray generateScript(qint64 size)
{
    QRandomGenerator rng(4711);
    QByteArray out;
    out.reserve(size + 4096);
    int n = 0;
    while (out.size() < size) {
        const QByteArray id = QByteArray::number(++n);
        // bounded(8) returns 0 to 7, so the default branch handles 7.
        switch (rng.bounded(8)) {
        case 0:
            out += "SELECT a.id, b.\"Display Name\", count(*) AS n, sum(a.amount::numeric(12,2))\n"
                   "  FROM sales.orders_" + id + " a\n  JOIN public.customers b ON a.customer_id = b.id\n"
                   " WHERE a.created_at > now() - interval '3 days' AND b.note <> 'it''s; fine'\n"
                   " GROUP BY 1, 2 ORDER BY n DESC LIMIT 50;\n";
            break;
        case 1:
            out += "INSERT INTO audit.log (id, message, payload) VALUES (" + id
                + ", E'line\\none; \\'quoted\\'', '{\"k\": [1, 2.5e3, -7]}'::jsonb);\n";
            break;
        case 2:
            // Line comments carry a semicolon, which a splitter must not treat as the end of a
            // statement.
            out += "-- housekeeping for batch " + id + ": keep this; it explains the next statement\n";
            break;
        case 3:
            out += "/* block comment " + id + "\n * spans lines; has 'quotes' and $$dollars$$\n */\n";
            break;
        case 4:
            // The function body is dollar-quoted with $body$ and contains semicolons, line
            // comments and a nested $$ string.
            out += "CREATE OR REPLACE FUNCTION util.f_" + id + "(x integer, y text DEFAULT 'n/a')\n"
                   "RETURNS integer LANGUAGE plpgsql AS $body$\nDECLARE\n  s text := 'abc';\n"
                   "  total numeric := 0.0;\nBEGIN\n  IF x > 0 THEN\n    RETURN x * 2; -- double it\n"
                   "  END IF;\n  FOR i IN 1..10 LOOP\n    total := total + i / 3.0;\n  END LOOP;\n"
                   "  RAISE NOTICE 'total %', $$nested; text$$ || s;\n  RETURN 0;\nEND\n$body$;\n";
            break;
        case 5:
            out += "UPDATE accounts SET balance = balance + 10.50, updated = current_timestamp\n"
                   " WHERE id = $1 AND \"Quoted Col\" IS NOT NULL AND tags @> ARRAY['a','b'];\n";
            break;
        case 6:
            out += "DO $$\nBEGIN\n  PERFORM pg_sleep(0);\n  EXECUTE 'select ' || quote_literal('x;y');\nEND $$;\n";
            break;
        default:
            out += "SELECT 'x' || $tag$ dollar string ; with semicolon $tag$, 31, 1000, .5e-3\n"
                   "  FROM generate_series(1, " + id + ") AS g(n) WHERE n % 7 = 0;\n";
            break;
        }
    }
    return out;
}

// Best of rounds, in seconds.
double best(int rounds, const std::function<void()> &work)
{
    // Keeps the fastest of the rounds. With 0 rounds the result stays 1e300, and the printed
    // throughput is near zero.
    double result = 1e300;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        result = std::min(result, timer.nsecsElapsed() / 1e9);
    }
    return result;
}

// Statement-aligned pieces of at most about chunk bytes (the scanner wants a C string).
std::vector<QByteArray> pieces(const QByteArray &text, qint64 chunk)
{
    // Each piece runs from start to just past the first ";\n" found at or after start + chunk, or
    // to the end of the text. For example, with a 256 KiB chunk and the next ";\n" at offset
    // 262,200, the first piece ends at 262,202.
    std::vector<QByteArray> out;
    qint64 start = 0;
    while (start < text.size()) {
        qint64 end = std::min<qint64>(text.size(), start + chunk);
        if (end < text.size()) {
            const qint64 cut = text.indexOf(";\n", end);
            end = cut < 0 ? text.size() : cut + 2;
        }
        out.push_back(text.mid(start, end - start));
        start = end;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // The size is in MiB, with a default of 10 MiB and 5 rounds. A non-numeric argument reads as
    // 0, which gives an empty script.
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const QByteArray text = generateScript(megabytes * 1024 * 1024);
    const double mb = text.size() / (1024.0 * 1024.0);

    size_t tokenCount = 0;
    // Each round starts from a fresh LexState, so no round inherits state from the one before.
    const double tTokenize = best(rounds, [&] {
        LexState state;
        tokenCount = tokenize(text, state).size();
    });

    size_t lineTokens = 0;
    // A single LexState is carried from line to line, so block comments and dollar-quoted bodies
    // that span lines keep their state. lineTokens is reset each round, so the last round's count
    // is the one printed.
    const double tLines = best(rounds, [&] {
        LexState state;
        lineTokens = 0;
        qint64 start = 0;
        while (start < text.size()) {
            qint64 end = text.indexOf('\n', start);
            end = end < 0 ? text.size() : end + 1;
            lineTokens += tokenize(QByteArrayView(text).sliced(start, end - start), state).size();
            start = end;
        }
    });

    size_t spanCount = 0;
    const double tSplit = best(rounds, [&] { spanCount = splitStatements(text).size(); });

    // The scanner is tried on the whole text first, in pieces when it refuses.
    std::vector<QByteArray> scanInput{text};
    {
        // One untimed probe decides the input. The whole text is used if the scanner accepts it,
        // and 256 KiB pieces otherwise.
        PgQueryScanResult r = pg_query_scan(text.constData());
        const bool failed = r.error != nullptr;
        if (failed)
            std::printf("pg_query_scan refused the whole text (%s); scanning in pieces\n", r.error->message);
        pg_query_free_scan_result(r);
        if (failed)
            scanInput = pieces(text, 256 * 1024);
    }
    size_t scanErrors = 0;
    // Each piece is scanned separately, and every piece the scanner rejects adds one to
    // scanErrors.
    const double tScan = best(rounds, [&] {
        scanErrors = 0;
        for (const QByteArray &piece : scanInput) {
            PgQueryScanResult r = pg_query_scan(piece.constData());
            scanErrors += r.error != nullptr;
            pg_query_free_scan_result(r);
        }
    });

    std::printf("script: %.2f MB, %zu tokens, %zu spans, best of %d rounds\n", mb, tokenCount, spanCount, rounds);
    std::printf("tokenize (whole)        %8.1f MB/s  %7.1f ms\n", mb / tTokenize, tTokenize * 1e3);
    std::printf("tokenize (line by line) %8.1f MB/s  %7.1f ms  (%zu tokens)\n", mb / tLines, tLines * 1e3, lineTokens);
    std::printf("splitStatements         %8.1f MB/s  %7.1f ms\n", mb / tSplit, tSplit * 1e3);
    std::printf("pg_query_scan           %8.1f MB/s  %7.1f ms  (%zu piece(s), %zu error(s))\n", mb / tScan,
                tScan * 1e3, scanInput.size(), scanErrors);
    // Each ratio is scan time divided by our time, so a value above 1 means our function was
    // faster.
    std::printf("tokenize / scan: %.1fx   split / scan: %.1fx\n", tScan / tTokenize, tScan / tSplit);
    return 0;
}
