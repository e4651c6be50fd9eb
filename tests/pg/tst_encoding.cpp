// Client encodings against a real server: a SQL_ASCII database read as stored,
// and every way text can come back decoded under another encoding said so.

#include "pg/Connection.h"
#include "pg/ConnectionPrivate.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include "PgTestServer.h"
#include "Wait.h"

#include <QtTest>

#include <vector>

using tellmora::pg::Connection;
using tellmora::pg::Result;
using tellmora::pg::RowStore;
using tellmora::test::PgTestServer;
using tellmora::test::waitUntil;

namespace {

struct Outcome
{
    std::vector<Result> results;
    QStringList notices;
    bool finished = false;
};

// Runs one query text to its end, then lets the queued notices arrive.
bool run(Connection &connection, const QByteArray &sql, Outcome &outcome, int chunkRows = 0)
{
    outcome = Outcome();
    QMetaObject::Connection results = QObject::connect(&connection, &Connection::resultReady,
                                                       [&](const Result &result) { outcome.results.push_back(result); });
    QMetaObject::Connection finished
        = QObject::connect(&connection, &Connection::queryFinished, [&] { outcome.finished = true; });
    QMetaObject::Connection notices = QObject::connect(&connection, &Connection::notice,
                                                       [&](const QString &text) { outcome.notices << text; });
    bool ok = connection.execute(sql, chunkRows) && waitUntil([&] { return outcome.finished; });
    tellmora::test::drainPosted();
    QObject::disconnect(results);
    QObject::disconnect(finished);
    QObject::disconnect(notices);
    return ok;
}

bool openReady(Connection &connection, const QByteArray &conninfo)
{
    connection.open(conninfo);
    return waitUntil([&] { return connection.state() != Connection::Connecting; })
        && connection.state() == Connection::Ready;
}

// A database of the given encoding, dropped with the object.
struct EncodedDatabase
{
    QString name;
    explicit EncodedDatabase(const QString &prefix, const QByteArray &encoding)
    {
        const auto &pg = PgTestServer::instance();
        name = pg.createDatabase(prefix);
        pg.dropDatabase(name);
        // Statements with bytes that are not UTF-8 stay out of the cluster's
        // statement statistics, which other tests read from UTF8 databases.
        if (!pg.exec(QStringLiteral("postgres"), "CREATE DATABASE " + name.toUtf8() + " ENCODING '" + encoding
                         + "' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
            || !pg.exec(QStringLiteral("postgres"),
                        "ALTER DATABASE " + name.toUtf8() + " SET pg_stat_statements.track = none"))
            qFatal("could not create a %s database", encoding.constData());
    }
    ~EncodedDatabase() { PgTestServer::instance().dropDatabase(name); }
};

} // namespace

class EncodingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    // A SQL_ASCII database holds bytes in no known encoding: they are read and
    // written as stored, never refused, never replaced.
    void sqlAsciiDatabaseIsReadAsStored()
    {
        const auto &pg = PgTestServer::instance();
        const EncodedDatabase db(QStringLiteral("enc_ascii"), "SQL_ASCII");
        // The column name's byte goes as it is: the helper's connection talks SQL_ASCII here.
        QVERIFY(pg.exec(db.name, QByteArray("CREATE TABLE t (id int PRIMARY KEY, s text, \"caf") + "\xe9"
                                     + "\" text);"
                                       "INSERT INTO t VALUES (1, E'caf\\xe9', E'na\\xefve \\xff'), (2, 'plain', NULL)"));
        Connection connection;
        QVERIFY(openReady(connection, pg.conninfo(db.name)));
        QCOMPARE(connection.clientEncoding(), QByteArray("SQL_ASCII"));
        Outcome outcome;
        QVERIFY(run(connection, "SELECT * FROM t ORDER BY id", outcome));
        QCOMPARE(outcome.results.size(), size_t(1));
        QVERIFY2(!outcome.results[0].isError(), qPrintable(outcome.results[0].errorMessage()));
        RowStore rows;
        rows.append(outcome.results[0]);
        QCOMPARE(rows.rowCount, 2);
        QCOMPARE(rows.value(0, 1).toByteArray(), QByteArray("caf\xe9"));
        QCOMPARE(rows.value(0, 2).toByteArray(), QByteArray("na\xefve \xff"));
        QCOMPARE(rows.columns[2].nameBytes, QByteArray("caf\xe9"));
        QVERIFY(outcome.notices.isEmpty());
        QVERIFY(!connection.textMayBeMisread());

        // Text typed here is UTF-8, and stored as those bytes.
        QVERIFY(run(connection, "INSERT INTO t VALUES (3, 'é', NULL)", outcome));
        QVERIFY(!outcome.results.at(0).isError());
        QCOMPARE(pg.column(db.name, "SELECT encode(convert_to(s, 'SQL_ASCII'), 'hex') FROM t WHERE id = 3"),
                 QStringList{QStringLiteral("c3a9")});

        // A statement that asks for UTF8 gets SQL_ASCII back, with the reason.
        QVERIFY(run(connection, "SET client_encoding TO 'UTF8'", outcome));
        QCOMPARE(outcome.notices.size(), 1);
        QVERIFY2(outcome.notices[0].contains(QStringLiteral("changed to UTF8 and has been set back to SQL_ASCII")),
                 qPrintable(outcome.notices[0]));
        QVERIFY(run(connection, "SELECT s FROM t WHERE id = 1", outcome));
        QCOMPARE(outcome.results.at(0).value(0, 0), QByteArray("caf\xe9"));

        // Other databases still talk UTF8.
        const EncodedDatabase latin1(QStringLiteral("enc_latin"), "LATIN1");
        QVERIFY(openReady(connection, pg.conninfo(latin1.name)));
        QCOMPARE(connection.clientEncoding(), QByteArray("UTF8"));
        QVERIFY(run(connection, "SELECT 'é'::text, current_setting('client_encoding')", outcome));
        QCOMPARE(outcome.results.at(0).value(0, 0), QByteArray("é"));
        QCOMPARE(outcome.results.at(0).value(0, 1), QByteArray("UTF8"));
        // The server converts what it sends: no false word of misread text.
        QVERIFY2(outcome.notices.isEmpty(), qPrintable(outcome.notices.join(QLatin1Char('\n'))));
        QVERIFY(!connection.textMayBeMisread());
        connection.close();
    }

    // The quick check of row bytes reads cells in words: a byte that is not
    // UTF-8 is found at every place in cells of every length, and UTF-8 is
    // never taken for anything else.
    void rowBytesAreCheckedWhole()
    {
        using tellmora::pg::detail::validUtf8;
        QVERIFY(validUtf8("", 0));
        for (qsizetype size = 1; size <= 40; ++size) {
            const QByteArray ascii(size, 'a');
            QVERIFY(validUtf8(ascii.constData(), size));
            for (qsizetype at = 0; at < size; ++at) {
                QByteArray bytes = ascii;
                bytes[at] = '\xe9';
                QVERIFY2(!validUtf8(bytes.constData(), size), qPrintable(QStringLiteral("%1 at %2").arg(size).arg(at)));
                if (at + 1 < size) {
                    bytes[at + 1] = '\xa9'; // é: c3 a9
                    bytes[at] = '\xc3';
                    QVERIFY(validUtf8(bytes.constData(), size));
                    // A sequence cut short at the cell's end.
                    QVERIFY(!validUtf8(bytes.constData(), at + 1));
                }
            }
        }
        // Whole characters of every length pass at every place; overlong
        // forms, surrogates, code points past U+10FFFF, lone continuation
        // bytes and 4-byte characters cut short do not.
        const struct
        {
            QByteArray bytes;
            bool valid;
        } sequences[] = {
            {"\xc3\xa9", true},        {"\xe6\xbc\xa2", true},    {"\xf0\x9f\x98\x80", true},
            {"\xf4\x8f\xbf\xbf", true}, {"\xc0\x80", false},        {"\xe0\x80\xaf", false},
            {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false}, {"\x80", false},
            {"\xf0\x9f\x98", false},    {"\xf8\x88\x80\x80\x80", false},
        };
        for (const auto &sequence : sequences) {
            for (qsizetype before = 0; before <= 17; ++before) {
                for (qsizetype after : {0, 1, 9}) {
                    const QByteArray bytes = QByteArray(before, 'a') + sequence.bytes + QByteArray(after, 'b');
                    QVERIFY2(validUtf8(bytes.constData(), bytes.size()) == sequence.valid,
                             bytes.toHex(' ').constData());
                }
            }
        }
    }

    // Rows that do not come as text (a binary cursor's) are not checked as
    // text; rows skipped past the row cap are, as they came under the same
    // encoding as the rows shown before them.
    void rowsCheckedAreTheTextRows_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("misread");
        QTest::addColumn<int>("chunkRows");
        QTest::addColumn<bool>("skip");
        const QByteArray binary("BEGIN; DECLARE c BINARY CURSOR FOR SELECT 128::int4, 'é'::text, 1.5::float8 "
                                "FROM generate_series(1, 3); FETCH ALL FROM c; COMMIT");
        QTest::newRow("binary cursor, whole") << binary << false << 0 << false;
        QTest::newRow("binary cursor, chunked") << binary << false << 2 << false;
        // The row shown reads as 'é' in LATIN1 ('Ã©'): only the row skipped
        // after it gives the encoding away.
        const QByteArray capped("SELECT use_encoding('LATIN1'); "
                                "SELECT CASE WHEN i <= 1000 THEN 'Ã©' ELSE 'é' END FROM generate_series(1, 3000) i; "
                                "SELECT use_encoding('UTF8')");
        QTest::newRow("skipped past the cap") << capped << true << 1000 << true;
        QTest::newRow("skipped past the cap, UTF-8")
            << QByteArray("SELECT CASE WHEN i <= 1000 THEN 'Ã©' ELSE 'é' END FROM generate_series(1, 3000) i")
            << false << 1000 << true;
        // The name comes with the rows, and the error that ends them is not
        // the end of a row set that carries it: the encoding is rolled back
        // with the transaction, and nothing else tells. (libpq drops a chunk
        // that an error cuts short: there nothing of it is shown.)
#ifdef LIBPQ_HAS_CHUNK_MODE
        const bool rowBeforeError = false;
#else
        const bool rowBeforeError = true;
#endif
        QTest::newRow("a column name, then an error")
            << QByteArray("SELECT use_encoding('LATIN1'); SELECT 1 / (2 - i) AS \"é\" FROM generate_series(1, 3) i")
            << rowBeforeError << 1000 << false;
    }
    void rowsCheckedAreTheTextRows()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, misread);
        QFETCH(int, chunkRows);
        QFETCH(bool, skip);
        const auto &pg = PgTestServer::instance();
        const QString db = pg.createDatabase(QStringLiteral("enc_rows"));
        QVERIFY(pg.exec(db, "CREATE FUNCTION use_encoding(e text) RETURNS void LANGUAGE sql "
                            "AS $$ SELECT set_config('client_encoding', e, false) $$"));
        Connection connection;
        QVERIFY(openReady(connection, pg.conninfo(db)));
        qsizetype shown = 0;
        QMetaObject::Connection skipping = connect(&connection, &Connection::resultReady, [&](const Result &result) {
            shown += result.rowCount();
            if (skip && result.isChunk())
                connection.skipRows();
        });
        Outcome outcome;
        QVERIFY(run(connection, sql, outcome, chunkRows));
        QObject::disconnect(skipping);
        if (skip)
            QVERIFY2(shown < 3000, qPrintable(QString::number(shown)));
        else if (QTest::currentDataTag() == QByteArrayView("a column name, then an error"))
            QCOMPARE(shown > 1, misread); // use_encoding's row, and the one before the error
        const bool said = outcome.notices.filter(QStringLiteral("may be shown wrongly")).size() == 1;
        QVERIFY2(said == misread, qPrintable(outcome.notices.join(QLatin1Char('\n'))));
        QCOMPARE(connection.textMayBeMisread(), misread);
        connection.close();
        pg.dropDatabase(db);
    }

    // Text that may have been decoded under another client encoding is said
    // to be so: also when the change was undone within the query text, was
    // rolled back with an error, or lasted only for a function's call.
    void misreadTextIsSaid_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("misread");
        QTest::addColumn<int>("chunkRows");
        QTest::newRow("notice while changed")
            << QByteArray("DO $$ BEGIN PERFORM set_config('client_encoding', 'LATIN1', false); "
                          "RAISE NOTICE 'café'; END $$")
            << true << 0;
        QTest::newRow("exception while changed")
            << QByteArray("DO $$ BEGIN PERFORM set_config('client_encoding', 'LATIN1', false); "
                          "RAISE EXCEPTION 'café'; END $$")
            << true << 0;
        QTest::newRow("changed and set back in one text")
            << QByteArray("SET client_encoding = 'LATIN1'; SELECT 'xé'; SET client_encoding = 'UTF8'") << true << 0;
        QTest::newRow("SET NAMES and back")
            << QByteArray("SET NAMES 'LATIN1'; SELECT 'xé'; SET SESSION NAMES 'UTF8'") << true << 0;
        QTest::newRow("function with its own encoding") << QByteArray("SELECT latin1_notice()") << true << 0;
        QTest::newRow("plain text") << QByteArray("SELECT 'xé', pg_client_encoding(); DO $$ BEGIN "
                                                  "RAISE NOTICE 'café'; END $$")
                                    << false << 0;
        QTest::newRow("a column called names") << QByteArray("SELECT 1 AS names") << false << 0;
        QTest::newRow("a column called names, assigned")
            << QByteArray("CREATE TEMP TABLE p (id int, names text); INSERT INTO p VALUES (1, 'a'); "
                          "UPDATE p SET names = 'é' RETURNING names; UPDATE p SET\n  names\t= 'x', id = 2")
            << false << 0;
        QTest::newRow("reading the setting")
            << QByteArray("SHOW client_encoding; SELECT current_setting( 'client_encoding'), 'é'") << false << 0;
        QTest::newRow("changed through pg_settings and back")
            << QByteArray("UPDATE pg_settings SET setting = 'LATIN1' WHERE name = 'client_encoding'; SELECT 'xé'; "
                          "RESET client_encoding")
            << true << 0;
        // No word of these texts names the setting, and the server reports
        // nothing, as the encoding is UTF8 again when the text ends: only
        // bytes that are not UTF-8 show that text was decoded otherwise.
        QTest::newRow("rows while changed by set_config, no word of it")
            << QByteArray("DO $$BEGIN PERFORM set_config('client_' || 'encoding','LATIN1',false); END$$; "
                          "SELECT 'xé'::text; "
                          "DO $$BEGIN PERFORM set_config('client_' || 'encoding','UTF8',false); END$$")
            << true << 0;
        QTest::newRow("rows while changed by a function")
            << QByteArray("SELECT use_encoding('LATIN1'); SELECT 'x', 'é'::text; SELECT use_encoding('UTF8')")
            << true << 0;
        QTest::newRow("a column name while changed by a procedure")
            << QByteArray("CALL use_encoding_proc('LATIN1'); SELECT 1 AS \"é\"; CALL use_encoding_proc('UTF8')")
            << true << 0;
        QTest::newRow("a late chunk while changed")
            << QByteArray("SELECT use_encoding('LATIN1'); SELECT CASE WHEN i = 2500 THEN 'é' ELSE 'x' END "
                          "FROM generate_series(1, 3000) i; SELECT use_encoding('UTF8')")
            << true << 1000;
        QTest::newRow("rows, then an error, in a transaction")
            << QByteArray("BEGIN; SET client_encoding = 'LATIN1'; SELECT 'xé'; SELECT 1/0") << true << 0;
        QTest::newRow("plain rows in chunks")
            << QByteArray("SELECT 'é' || i FROM generate_series(1, 3000) i") << false << 1000;
        QTest::newRow("only the change") << QByteArray("SET client_encoding = 'LATIN1'") << false << 0;
    }
    void misreadTextIsSaid()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, misread);
        QFETCH(int, chunkRows);
        const auto &pg = PgTestServer::instance();
        const QString db = pg.createDatabase(QStringLiteral("enc_misread"));
        QVERIFY(pg.exec(db, "CREATE FUNCTION latin1_notice() RETURNS int LANGUAGE plpgsql "
                            "SET client_encoding = 'LATIN1' AS $$ BEGIN RAISE NOTICE 'café'; RETURN 1; END $$;"
                            "CREATE FUNCTION use_encoding(e text) RETURNS void LANGUAGE sql "
                            "AS $$ SELECT set_config('client_encoding', e, false) $$;"
                            "CREATE PROCEDURE use_encoding_proc(e text) LANGUAGE plpgsql "
                            "AS $$ BEGIN PERFORM set_config('client_encoding', e, false); END $$"));
        Connection connection;
        QVERIFY(openReady(connection, pg.conninfo(db)));
        Outcome outcome;
        QVERIFY(run(connection, sql, outcome, chunkRows));
        const bool said = outcome.notices.filter(QStringLiteral("may be shown wrongly")).size() == 1;
        QVERIFY2(said == misread, qPrintable(outcome.notices.join(QLatin1Char('\n'))));
        QCOMPARE(connection.textMayBeMisread(), misread);
        if (misread) {
            // The word comes after the text it is about.
            QVERIFY(outcome.notices.last().contains(QStringLiteral("may be shown wrongly")));
        }
        // The connection talks UTF8 again (once a failed transaction is
        // rolled back), and the next text is read rightly.
        if (connection.transactionStatus() != PQTRANS_IDLE)
            QVERIFY(run(connection, "ROLLBACK", outcome));
        QVERIFY(run(connection, "SELECT 'é'::text", outcome));
        QCOMPARE(outcome.results.at(0).value(0, 0), QByteArray("é"));
        QVERIFY(!connection.textMayBeMisread());
        QVERIFY(outcome.notices.isEmpty());
        connection.close();
        pg.dropDatabase(db);
    }
};

QTEST_GUILESS_MAIN(EncodingTest)
#include "tst_encoding.moc"
