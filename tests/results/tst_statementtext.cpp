/*
 * Table-driven tests fix how the statement-text helpers classify SQL text and rewrite it: whether
 * it only reads, may commit, prepares a transaction, changes the role for the session or only the
 * transaction, or calls set_config. Each _data slot declares columns and rows, and the slot of the
 * same name without the suffix fetches them by column name and compares one statement:: call
 * against the expected value. Rows place the key words inside strings, comments, quoted names and
 * dollar-quoted bodies, where they must not count. Later tests cover the "\;" rewrite, composing
 * its replacement list with psql variable substitution so offsets map back, converting character
 * counts to byte counts, and strings read with backslash escapes.
 */
#include "results/StatementText.h"

#include <QtTest>

using namespace tellmora;
using Replacement = sql::PsqlVariables::Replacement;

// The slots are defined inline; QtTest runs each _data slot before its test and runs the test once
// per row.
class TestStatementText : public QObject
{
    Q_OBJECT

private slots:
    // Text counts as read-only only if every statement in it reads; a data-changing CTE, SELECT
    // INTO, a nextval call or a FOR UPDATE lock each make it not read-only.
    void readOnly_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("select") << QByteArray("SELECT * FROM t") << true;
        QTest::newRow("lower case, comment first") << QByteArray("-- hi\nselect 1") << true;
        QTest::newRow("parenthesised union") << QByteArray("(SELECT 1) UNION (SELECT 2)") << true;
        QTest::newRow("table") << QByteArray("TABLE t") << true;
        QTest::newRow("values") << QByteArray("VALUES (1), (2)") << true;
        QTest::newRow("show") << QByteArray("SHOW work_mem") << true;
        QTest::newRow("with select") << QByteArray("WITH a AS (SELECT 1) SELECT * FROM a") << true;
        // The write words sit in a string and a quoted name, so only the SELECT is seen.
        QTest::newRow("words in strings") << QByteArray("SELECT 'delete', \"update\" FROM t") << true;
        QTest::newRow("insert") << QByteArray("INSERT INTO t VALUES (1)") << false;
        QTest::newRow("update returning") << QByteArray("UPDATE t SET a = 1 RETURNING *") << false;
        QTest::newRow("delete returning") << QByteArray("DELETE FROM t RETURNING *") << false;
        QTest::newRow("with delete") << QByteArray("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d") << false;
        QTest::newRow("select into") << QByteArray("SELECT * INTO copy FROM t") << false;
        QTest::newRow("create table as") << QByteArray("CREATE TABLE c AS SELECT 1") << false;
        QTest::newRow("nextval") << QByteArray("SELECT nextval('s')") << false;
        QTest::newRow("for update") << QByteArray("SELECT * FROM t FOR UPDATE") << false;
        // A later statement in the same text decides too: one write anywhere makes the whole text
        // not read-only.
        QTest::newRow("joined statement") << QByteArray("SELECT 1; DELETE FROM t") << false;
        // psql's escaped separator "\;" still splits statements, so the DELETE after it is read as
        // its own statement.
        QTest::newRow("escaped separator") << QByteArray("SELECT 1 \\; DELETE FROM t") << false;
        // Blank text has no statement, and the expected answer for it is false, not read-only.
        QTest::newRow("empty") << QByteArray("  ") << false;
    }
    void readOnly()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, readOnly);
        QCOMPARE(statement::isReadOnly(sql), readOnly);
    }

    // Rows expect true for a top-level COMMIT or END anywhere in a joined text, not only as its
    // last statement, and false for ROLLBACK and for COMMIT PREPARED.
    void mayCommit_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("commits");
        QTest::newRow("commit") << QByteArray("COMMIT") << true;
        QTest::newRow("end, lower case, comment first") << QByteArray("/* done */ end work") << true;
        QTest::newRow("commit and chain") << QByteArray("commit and chain") << true;
        QTest::newRow("last of a joined text") << QByteArray("BEGIN; INSERT INTO t VALUES (1); COMMIT") << true;
        QTest::newRow("rollback") << QByteArray("ROLLBACK") << false;
        // An END that closes a CASE expression is not a transaction end.
        QTest::newRow("case end") << QByteArray("SELECT CASE WHEN a THEN 1 END FROM t") << false;
        QTest::newRow("a column named commit") << QByteArray("SELECT commit FROM t") << false;
        QTest::newRow("in a string") << QByteArray("SELECT 'x'; SELECT ';COMMIT'") << false;
        // The END inside a dollar-quoted DO body is text of the body.
        QTest::newRow("in a body") << QByteArray("DO $$BEGIN NULL; END$$") << false;
        QTest::newRow("commit prepared") << QByteArray("COMMIT PREPARED 'x'") << false;
        // A comment between COMMIT and PREPARED still makes it COMMIT PREPARED, which does not
        // count.
        QTest::newRow("commit prepared, joined") << QByteArray("SELECT 1; commit /* c */ prepared 'x'") << false;
        QTest::newRow("commit, then more") << QByteArray("COMMIT; SELECT 1") << true;
        // Inside BEGIN ATOMIC the semicolons do not end the outer statement, and both the CASE's
        // END and the body's closing END belong to the procedure, so nothing here commits.
        QTest::newRow("an atomic body") << QByteArray("CREATE PROCEDURE p() BEGIN ATOMIC SELECT CASE WHEN true "
                                                      "THEN 1 END; END; SELECT 1") << false;
        // Here the body closes at its first END, so the final END stands alone and ends the
        // transaction.
        QTest::newRow("end after an atomic body")
            << QByteArray("CREATE PROCEDURE p() BEGIN ATOMIC SELECT 1; END; END") << true;
    }
    void mayCommit()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, commits);
        QCOMPARE(statement::mayCommit(sql), commits);
    }

    // Only the two words PREPARE TRANSACTION, in any case and with comments between them, count;
    // PREPARE of a named statement does not.
    void preparesTransaction_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("prepares");
        QTest::newRow("prepare transaction") << QByteArray("PREPARE TRANSACTION 'x'") << true;
        QTest::newRow("lower case, last of a joined text")
            << QByteArray("begin; update t set a = 1; prepare /* p */ transaction 'x'") << true;
        QTest::newRow("a prepared statement") << QByteArray("PREPARE q (int) AS SELECT $1") << false;
        QTest::newRow("in a string") << QByteArray("SELECT 'PREPARE TRANSACTION x'") << false;
        QTest::newRow("commit prepared") << QByteArray("COMMIT PREPARED 'x'") << false;
        QTest::newRow("a column named prepare") << QByteArray("SELECT prepare, transaction FROM t") << false;
    }
    void preparesTransaction()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, prepares);
        QCOMPARE(statement::preparesTransaction(sql), prepares);
        // Every row here also must not count as a commit, so PREPARE TRANSACTION and COMMIT
        // PREPARED stay out of mayCommit.
        QVERIFY(!statement::mayCommit(sql));
    }

    // Rows expect true for SET ROLE or SESSION AUTHORIZATION in any scope, the
    // session_authorization setting, RESET of these or RESET ALL, DISCARD ALL, and any set_config
    // call.
    void changesRole_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("changes");
        QTest::newRow("set role") << QByteArray("SET ROLE clerk") << true;
        QTest::newRow("set local role, lower case") << QByteArray("set local role clerk") << true;
        QTest::newRow("set session role, comment between") << QByteArray("SET SESSION /* x */ ROLE clerk") << true;
        QTest::newRow("set role to") << QByteArray("SET role TO clerk") << true;
        // A quoted setting name "ROLE" names the role setting too.
        QTest::newRow("quoted setting name") << QByteArray("SET \"ROLE\" = clerk") << true;
        QTest::newRow("set session authorization") << QByteArray("SET SESSION AUTHORIZATION clerk") << true;
        QTest::newRow("set local session authorization")
            << QByteArray("SET LOCAL SESSION AUTHORIZATION DEFAULT") << true;
        QTest::newRow("the setting session_authorization")
            << QByteArray("SET session_authorization = clerk") << true;
        QTest::newRow("the setting session_authorization, local and quoted")
            << QByteArray("SET LOCAL \"session_authorization\" TO DEFAULT") << true;
        QTest::newRow("reset session_authorization") << QByteArray("RESET session_authorization") << true;
        QTest::newRow("reset role") << QByteArray("RESET ROLE") << true;
        QTest::newRow("reset session authorization") << QByteArray("RESET SESSION AUTHORIZATION") << true;
        QTest::newRow("reset all") << QByteArray("RESET ALL") << true;
        QTest::newRow("discard all") << QByteArray("DISCARD ALL") << true;
        // A set_config call counts even inside an UPDATE, and with a setting name other than role.
        QTest::newRow("set_config") << QByteArray("UPDATE t SET a = set_config('role', 'clerk', false)") << true;
        QTest::newRow("joined after rows") << QByteArray("SELECT * FROM t; SET ROLE clerk") << true;
        QTest::newRow("joined with an escaped separator") << QByteArray("SELECT * FROM t \\; reset role") << true;
        QTest::newRow("another setting") << QByteArray("SET DateStyle = ISO; RESET search_path") << false;
        QTest::newRow("session characteristics")
            << QByteArray("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY") << false;
        // A setting whose name only contains "role" is a different setting.
        QTest::newRow("a setting named like it") << QByteArray("SET session_replication_role = replica") << false;
        QTest::newRow("discard plans") << QByteArray("DISCARD PLANS") << false;
        QTest::newRow("words in strings and columns")
            << QByteArray("SELECT 'SET ROLE x', role FROM t; SELECT ';RESET ALL'") << false;
        QTest::newRow("in a function body")
            << QByteArray("CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$SET ROLE clerk$$") << false;
        // Texts are tried for the words first, in any case.
        QTest::newRow("reset all, mixed case") << QByteArray("ReSeT aLl") << true;
        QTest::newRow("discard all, mixed case") << QByteArray("Discard All") << true;
        QTest::newRow("set session authorization, mixed case") << QByteArray("set Session Authorization x") << true;
        QTest::newRow("set_config, upper case") << QByteArray("SELECT SET_CONFIG('x.y', '1', false)") << true;
        // The quick word check finds "reset" and "all" (the latter inside "ball"), yet no RESET
        // ALL statement is there, so the full reading must still answer false.
        QTest::newRow("reset and all, no change") << QByteArray("RESET search_path; SELECT * FROM ball") << false;
    }
    void changesRole()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, changes);
        QCOMPARE(statement::changesRole(sql), changes);
    }

    // Only changes that last until the transaction ends count: the LOCAL forms, and set_config
    // whose third argument is true or an expression rather than the literal false.
    void changesRoleForTransaction_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("changes");
        QTest::newRow("set local role") << QByteArray("SET LOCAL ROLE clerk; SELECT * FROM t") << true;
        QTest::newRow("set local session authorization")
            << QByteArray("set local session authorization clerk") << true;
        QTest::newRow("set local session_authorization") << QByteArray("SET LOCAL session_authorization = x") << true;
        QTest::newRow("set_config") << QByteArray("SELECT set_config('role', 'clerk', true) \\; SELECT 1") << true;
        // A subquery as the third argument cannot be known in advance, and the row expects it to
        // count as local.
        QTest::newRow("set_config, local by an expression")
            << QByteArray("SELECT set_config('role', 'clerk', (SELECT x FROM t)) \\; SELECT 1") << true;
        // Literal FALSE makes the change last for the session, so it is not transaction-scoped.
        QTest::newRow("set_config for the session")
            << QByteArray("SELECT set_config('Interval' || 'Style', lower('X'), FALSE) \\; SELECT 1") << false;
        // Without LOCAL, SET ROLE lasts for the session; RESET ROLE likewise.
        QTest::newRow("set role") << QByteArray("SET ROLE clerk; SELECT * FROM t") << false;
        QTest::newRow("set session role") << QByteArray("SET SESSION ROLE clerk") << false;
        QTest::newRow("reset role") << QByteArray("RESET ROLE") << false;
        QTest::newRow("set local of another setting") << QByteArray("SET LOCAL DateStyle = ISO") << false;
        QTest::newRow("set local role, mixed case") << QByteArray("Set Local Role clerk") << true;
        QTest::newRow("set_config, mixed case") << QByteArray("SELECT Set_Config('role', 'clerk', TRUE)") << true;
    }
    void changesRoleForTransaction()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, changes);
        QCOMPARE(statement::changesRoleForTransaction(sql), changes);
    }

    // The rows' own statement read again: a call of set_config changes
    // settings as it runs.
    void callsSetConfig_data()
    {
        // Any set_config call in the statement's own text counts, whatever its third argument,
        // case or schema prefix; SET LOCAL statements do not count here.
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("setConfig");
        QTest::newRow("set local") << QByteArray("SET LOCAL search_path = staging, public") << false;
        QTest::newRow("set local, lower case, comment between")
            << QByteArray("set /* x */ local work_mem to '1MB'") << false;
        QTest::newRow("set local role") << QByteArray("SET LOCAL ROLE clerk") << false;
        QTest::newRow("set local, joined after rows") << QByteArray("SELECT * FROM t \\; SET LOCAL a.b = 1") << false;
        QTest::newRow("set_config for the transaction")
            << QByteArray("SELECT set_config('search_path', 'staging', true)") << true;
        QTest::newRow("set_config, local by an expression")
            << QByteArray("SELECT set_config('search_path', 'x', (SELECT b FROM t))") << true;
        QTest::newRow("set_config for the session")
            << QByteArray("SELECT id, set_config('search_path', 'x', false) FROM t") << true;
        QTest::newRow("set_config, upper case") << QByteArray("SELECT SET_CONFIG('a.b', '1', TRUE)") << true;
        QTest::newRow("set_config, schema-qualified")
            << QByteArray("SELECT pg_catalog.set_config('search_path', 'x', FALSE)") << true;
        QTest::newRow("set for the session") << QByteArray("SET search_path = staging") << false;
        QTest::newRow("set session") << QByteArray("SET SESSION search_path = staging") << false;
        QTest::newRow("reset") << QByteArray("RESET search_path") << false;
        QTest::newRow("set transaction") << QByteArray("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE") << false;
        // set_config_name is a column, and the ";set_config(" after the separator lies inside a
        // string.
        QTest::newRow("words in strings and columns")
            << QByteArray("SELECT 'SET LOCAL x = 1', set_config_name FROM t; SELECT ';set_config('") << false;
        // Calls inside a DO body or a CREATE FUNCTION's SET clause are not calls made by the
        // statement itself.
        QTest::newRow("in a function body")
            << QByteArray("DO $$BEGIN SET LOCAL search_path = x; PERFORM set_config('a.b', '1', true); END$$") << false;
        QTest::newRow("a function's own setting")
            << QByteArray("CREATE FUNCTION f() RETURNS int LANGUAGE sql SET search_path = x AS 'SELECT 1'") << false;
    }
    void callsSetConfig()
    {
        QFETCH(QByteArray, sql);
        QFETCH(bool, setConfig);
        QCOMPARE(statement::callsSetConfig(sql), setConfig);
    }

    // The "sent" column is the text with each "\;" outside strings, comments and dollar quotes
    // turned into ";", and "changes" counts those rewrites.
    void unescapeSemicolons_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("changes");
        QTest::newRow("none") << QByteArray("SELECT 1") << QByteArray("SELECT 1") << 0;
        // The backslash is dropped, so the text sent is one byte shorter: "SELECT 1 \; SELECT 2"
        // becomes "SELECT 1 ; SELECT 2" with one replacement.
        QTest::newRow("one") << QByteArray("SELECT 1 \\; SELECT 2") << QByteArray("SELECT 1 ; SELECT 2") << 1;
        // The middle "\;" lies inside a string and stays, so only the outer two are rewritten.
        QTest::newRow("two on one line") << QByteArray("SELECT 1 \\; SELECT '\\;' \\; SELECT 3")
                                          << QByteArray("SELECT 1 ; SELECT '\\;' ; SELECT 3") << 2;
        QTest::newRow("in a string") << QByteArray("SELECT 'a\\;b'") << QByteArray("SELECT 'a\\;b'") << 0;
        QTest::newRow("in a comment") << QByteArray("SELECT 1 -- \\;\n") << QByteArray("SELECT 1 -- \\;\n") << 0;
        QTest::newRow("in dollar quotes") << QByteArray("SELECT $$\\;$$") << QByteArray("SELECT $$\\;$$") << 0;
        // Backslashes, but never one right before a ';'.
        QTest::newRow("backslash, blank, semicolon") << QByteArray("SELECT 1 \\ ; SELECT 2")
                                                     << QByteArray("SELECT 1 \\ ; SELECT 2") << 0;
        QTest::newRow("a meta-command after") << QByteArray("SELECT 1; \\gset") << QByteArray("SELECT 1; \\gset") << 0;
        // The E-string holds ';' and an escaped backslash and closes; the ";\x" after it is a
        // semicolon followed by a backslash, not an escaped separator.
        QTest::newRow("semicolon, then backslash") << QByteArray("SELECT E';\\\\' ;\\x")
                                                   << QByteArray("SELECT E';\\\\' ;\\x") << 0;
    }
    void unescapeSemicolons()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QByteArray, sent);
        QFETCH(int, changes);
        // Each rewrite adds one entry, later used to map offsets in the sent text back to the
        // written one.
        std::vector<Replacement> replacements;
        QCOMPARE(statement::unescapeSemicolons(sql, &replacements), sent);
        QCOMPARE(int(replacements.size()), changes);
        // The editor page skips the call for a text without "\;": it would change nothing.
        if (!sql.contains("\\;"))
            QVERIFY(sent == sql && changes == 0);
    }

    // A position in the text sent maps back through both rewrites.
    void composedOffsets()
    {
        sql::PsqlVariables variables;
        QString output;
        // Defines variable v through a psql meta-command, so that :v is substituted below.
        QVERIFY(variables.apply("\\set v 1234567890", &output));
        const QByteArray written = "SELECT 1 \\; SELECT :v + x";
        std::vector<Replacement> semicolons;
        const QByteArray unescaped = statement::unescapeSemicolons(written, &semicolons);
        std::vector<Replacement> substituted;
        // The two-byte ":v" becomes ten bytes, so later positions move by +8 after the -1 from the
        // dropped backslash.
        const QByteArray sent = variables.substitute(unescaped, &substituted, nullptr);
        QCOMPARE(sent, QByteArray("SELECT 1 ; SELECT 1234567890 + x"));
        // Merging both lists lets one lookup map a position in the text sent straight back to the
        // written text.
        const std::vector<Replacement> all = statement::composeReplacements(semicolons, substituted);
        // Worked: " x" starts at 30 in the text sent, so x is at 31; it maps back to 24 in the
        // written text (31 - 8 + 1).
        const qint64 x = sent.indexOf(" x") + 1;
        QCOMPARE(sql::PsqlVariables::originalOffset(x, all), written.indexOf(" x") + 1);
        // The start of the substituted value, 18, maps to the start of ":v" at 19 in the written
        // text.
        QCOMPARE(sql::PsqlVariables::originalOffset(sent.indexOf("1234"), all), written.indexOf(":v"));
        // Offset 0 comes before every replacement and stays unchanged.
        QCOMPARE(sql::PsqlVariables::originalOffset(0, all), 0);
    }

    // The server's error position counts characters; the editor counts bytes.
    void characterBytes()
    {
        // UTF-8 sizes of the characters are 1, 4, 2, 3 and 1 bytes, so the byte offsets after 0 to
        // 5 characters are 0, 1, 5, 7, 10 and 11.
        const QByteArray text = QStringLiteral("a\U0001F600é\u20acb").toUtf8();
        QCOMPARE(statement::characterBytes(text, 0), qint64(0));
        QCOMPARE(statement::characterBytes(text, 1), qint64(1));
        QCOMPARE(statement::characterBytes(text, 2), qint64(5));
        QCOMPARE(statement::characterBytes(text, 3), qint64(7));
        QCOMPARE(statement::characterBytes(text, 4), qint64(10));
        QCOMPARE(statement::characterBytes(text, 5), qint64(11));
        // A count past the end gives the full length, 11, rather than running past it.
        QCOMPARE(statement::characterBytes(text, 50), qint64(11));
    }

    // Read with backslash escapes (standard_conforming_strings off), a
    // string may end where the standard reading sees it go on.
    void backslashEscapes()
    {
        // Passing this mode as the last argument reads a backslash inside a plain string as
        // escaping the next character.
        const sql::PlainStrings escapes = sql::PlainStrings::BackslashEscapes;
        // In the standard reading the DELETE sits inside a string; with escapes "\'" does not end
        // the string, the next quote does, and the DELETE becomes a live statement.
        const QByteArray hidden = "SELECT 'x\\' '; DELETE FROM t; SELECT ' a '";
        QVERIFY(statement::isReadOnly(hidden));
        QVERIFY(!statement::isReadOnly(hidden, escapes));
        // With escapes, "\'" and "\\" both stay inside their strings, so the text still only
        // reads.
        QVERIFY(statement::isReadOnly("SELECT 'O\\'Brien', 'a\\\\' FROM t", escapes));

        // "\;" inside such a string is part of it.
        const QByteArray chained = "SELECT 'a\\' \\; b' \\; SELECT 2";
        // In the standard reading 'a\' closes at its second quote, so the first "\;" is rewritten
        // and the second falls inside the string opened after b; with escapes it is the other way
        // round.
        QCOMPARE(statement::unescapeSemicolons(chained, nullptr), QByteArray("SELECT 'a\\' ; b' \\; SELECT 2"));
        QCOMPARE(statement::unescapeSemicolons(chained, nullptr, escapes), QByteArray("SELECT 'a\\' \\; b' ; SELECT 2"));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no widgets needed.
QTEST_GUILESS_MAIN(TestStatementText)
#include "tst_statementtext.moc"
