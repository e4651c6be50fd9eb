// What runs again for the rows an editor page shows, against a real server:
// "All rows" and the grid's refresh after Save run the rows' query again in
// a read-only transaction, so the server refuses what it would write, and
// only under the settings the server recorded for the rows; rows whose
// edits a new connection could not save end with their backend, or make
// Reconnect ask first.
#include "EditorPageFixture.h"

#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::runStep;
using test::viewOf;
using test::waitIdle;
using test::waitReady;
using test::waitTargetDecided;

namespace {

constexpr int TransactionOpen = 2;

// public.items with "one" and "two", staging.items with "staging one";
// writers the query may call: a SQL function that inserts, a plpgsql
// INSERT … RETURNING, a sequence, a view that calls the first, and a
// function that inserts at its 1500th row only.
bool makeTables(const EditorPageFixture &f)
{
    const test::PgTestServer &pg = test::PgTestServer::instance();
    return f.exec("CREATE TABLE items (id int PRIMARY KEY, name text);"
                  "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
                  "CREATE TABLE audit (at int);"
                  "CREATE FUNCTION add_audit() RETURNS int LANGUAGE sql AS "
                  "'INSERT INTO audit VALUES (1) RETURNING 1';"
                  "CREATE TABLE tickets (id serial PRIMARY KEY);"
                  "CREATE FUNCTION take_ticket() RETURNS TABLE (ticket int) LANGUAGE plpgsql AS "
                  "$$BEGIN RETURN QUERY INSERT INTO tickets DEFAULT VALUES RETURNING id; END$$;"
                  "CREATE SEQUENCE s;"
                  "CREATE FUNCTION use_staging() RETURNS text LANGUAGE sql AS "
                  "$$SELECT set_config('search_path', 'staging, public', true)$$;"
                  "CREATE VIEW audited AS SELECT id, add_audit() AS audit FROM items;"
                  "CREATE FUNCTION late(i int) RETURNS int LANGUAGE plpgsql AS "
                  "$$BEGIN IF i = 1500 THEN INSERT INTO audit VALUES (i); END IF; RETURN i; END$$;")
        && pg.exec(f.database, "CREATE SCHEMA staging AUTHORIZATION " + pg.user.toUtf8())
        && f.exec("CREATE TABLE staging.items (id int PRIMARY KEY, name text);"
                  "INSERT INTO staging.items VALUES (1, 'staging one');");
}

// Rows in audit, rows in tickets, and the sequence's last value (0: unused).
const QByteArray writes = "SELECT (SELECT count(*) FROM audit) || '/' || (SELECT count(*) FROM tickets) || '/' || "
                          "(SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM s)";

// A role of the test's own database (roles are the cluster's), which the
// page's role may become; row-level security shows it the row with id 1.
struct Role
{
    Role(const EditorPageFixture &f)
        : database(f.database)
        , name(f.database.toUtf8() + "_clerk")
    {
        const test::PgTestServer &pg = test::PgTestServer::instance();
        made = pg.exec(database, "CREATE ROLE " + name + "; GRANT " + name + " TO " + pg.user.toUtf8())
            && f.exec("GRANT SELECT, UPDATE ON items, staging.items TO " + name
                      + "; GRANT USAGE ON SCHEMA staging TO " + name
                      + "; ALTER TABLE items ENABLE ROW LEVEL SECURITY; CREATE POLICY clerk ON items TO " + name
                      + " USING (id = 1)");
    }
    ~Role()
    {
        const test::PgTestServer &pg = test::PgTestServer::instance();
        pg.exec(database, "DROP OWNED BY " + name + "; DROP ROLE " + name);
    }
    QString database;
    QByteArray name;
    bool made = false;
};

QString since(EditorPage &page, qsizetype from)
{
    return messagesOf(page).mid(from);
}

QString exportAll(EditorPage &page, const QString &path)
{
    const qsizetype from = messagesOf(page).size();
    page.exportAll(catalog::ExportOptions(), path);
    if (!waitIdle(page))
        return QStringLiteral("the export never ended");
    return since(page, from);
}

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no file)");
}

QStringList column(const ResultModel &model, int column)
{
    QStringList values;
    for (int r = 0; r < model.rowCount(); ++r)
        values << QString::fromUtf8(model.value(r, column).value_or("NULL"));
    return values;
}

// Edits the name of the row with id 1 and saves: what Messages said meanwhile.
QString editAndSave(EditorPage &page, const QByteArray &name)
{
    ResultModel &model = *viewOf(page).model();
    const qsizetype from = messagesOf(page).size();
    model.setValue(0, 1, name);
    page.saveChanges(false);
    if (!waitIdle(page))
        return QStringLiteral("the save never ended");
    return since(page, from);
}

struct Answer
{
    QMessageBox::StandardButton button;
    int asked = 0;
    QAbstractButton *operator()(QMessageBox &box)
    {
        ++asked;
        return box.button(button);
    }
};

} // namespace

class TestEditorPageRerun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void rerunWritesNothing_data();
    void rerunWritesNothing();
    void allRowsUnderTheServersSettings_data();
    void allRowsUnderTheServersSettings();
    void refreshOnlyOnTheRowsBackend_data();
    void refreshOnlyOnTheRowsBackend();
    void reconnectKeepsOnlySaveableEdits_data();
    void reconnectKeepsOnlySaveableEdits();
    void rowsShownAfterSaveAreTheSavedOnes();
    void rerunCancelledOrCut_data();
    void rerunCancelledOrCut();
};

void TestEditorPageRerun::rerunWritesNothing_data()
{
    QTest::addColumn<bool>("refresh");      // Save's refresh, else "All rows"
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("inTransaction"); // the toolbar's Begin and an INSERT of the user's first
    QTest::addColumn<QString>("written");   // the writes of the query's own run
    const QString audit = QStringLiteral("SELECT add_audit()");
    const QString ticket = QStringLiteral("SELECT * FROM take_ticket()");
    const QString nextval = QStringLiteral("SELECT \"nextval\"('s')");
    // Rows of items, so editable; the writer runs in the WHERE clause.
    const QString auditRows = QStringLiteral("SELECT id, name FROM items WHERE add_audit() = 1 ORDER BY id");
    const QString ticketRows =
        QStringLiteral("SELECT id, name FROM items WHERE EXISTS (SELECT FROM take_ticket()) ORDER BY id");
    const QString nextvalRows = QStringLiteral("SELECT id, name FROM items WHERE \"nextval\"('s') > 0 ORDER BY id");
    const QString plain = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    for (const bool inTransaction : {false, true}) {
        const char *where = inTransaction ? ", in the user's transaction" : "";
        QTest::addRow("All rows, SQL function that inserts%s", where) << false << audit << inTransaction
                                                                     << QStringLiteral("1/0/0");
        QTest::addRow("All rows, plpgsql INSERT RETURNING%s", where) << false << ticket << inTransaction
                                                                     << QStringLiteral("0/1/0");
        QTest::addRow("All rows, quoted nextval%s", where) << false << nextval << inTransaction
                                                           << QStringLiteral("0/0/1");
        QTest::addRow("All rows, plain SELECT%s", where) << false << plain << inTransaction << QStringLiteral("0/0/0");
        QTest::addRow("All rows, view that calls a writer%s", where)
            << false << QStringLiteral("SELECT * FROM audited") << inTransaction << QStringLiteral("2/0/0");
        // Refused after rows were on their way to the file.
        QTest::addRow("All rows, writes at the 1500th row%s", where)
            << false << QStringLiteral("SELECT i, late(i) FROM generate_series(1, 3000) i") << inTransaction
            << QStringLiteral("1/0/0");
        QTest::addRow("refresh, SQL function that inserts%s", where) << true << auditRows << inTransaction
                                                                     << QStringLiteral("2/0/0");
        QTest::addRow("refresh, plpgsql INSERT RETURNING%s", where) << true << ticketRows << inTransaction
                                                                    << QStringLiteral("0/1/0");
        QTest::addRow("refresh, quoted nextval%s", where) << true << nextvalRows << inTransaction
                                                          << QStringLiteral("0/0/2");
        QTest::addRow("refresh, plain SELECT%s", where) << true << plain << inTransaction << QStringLiteral("0/0/0");
    }
}

// The server refuses the query's writes in the read-only transaction: only
// its own run wrote, nothing reaches the file, and the user's transaction
// goes on as it was, its earlier work kept and not aborted.
void TestEditorPageRerun::rerunWritesNothing()
{
    QFETCH(bool, refresh);
    QFETCH(QString, query);
    QFETCH(bool, inTransaction);
    QFETCH(QString, written);
    EditorPageFixture f(QStringLiteral("rerun_writes"));
    QVERIFY(makeTables(f));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    const bool plain = written == QLatin1String("0/0/0");
    if (inTransaction) {
        QVERIFY(runStep(*page, QStringLiteral("begin")));
        QVERIFY(runScript(*page, QStringLiteral("INSERT INTO audit VALUES (99)")));
    }
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(*page));
    QVERIFY(model->rowCount() > 0);

    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    QString log;
    if (refresh) {
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        log = editAndSave(*page, "EDITED");
        QVERIFY2(log.contains(inTransaction ? QStringLiteral("Saved 1 change(s) in the open transaction.")
                                            : QStringLiteral("Saved 1 change(s).")),
                 qPrintable(log));
        QCOMPARE(column(*model, 1).value(0), QStringLiteral("EDITED"));
        QVERIFY(!model->hasChanges());
        if (plain) {
            // Read again: editable again.
            QVERIFY(waitTargetDecided(*page));
            QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(log));
        } else {
            // Shown as saved, read-only.
            QVERIFY2(log.contains(QStringLiteral("in a read-only transaction")), qPrintable(log));
            QVERIFY2(log.contains(QStringLiteral("the saved rows stay shown as saved, read-only. Run the query again "
                                                 "to see what the server holds.")),
                     qPrintable(log));
            QVERIFY(model->editTarget().keyColumns.empty());
            QCOMPARE(model->rowCount(), 2);
        }
    } else {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old\n");
        old.close();
        log = exportAll(*page, path);
        if (plain) {
            QVERIFY2(log.contains(QStringLiteral("Exported 2 rows")), qPrintable(log));
            QCOMPARE(fileText(path), QByteArray("id,name\n1,one\n2,two\n"));
        } else {
            QVERIFY2(log.contains(QStringLiteral("in a read-only transaction")), qPrintable(log));
            QVERIFY2(log.contains(QStringLiteral("export the rows shown instead")), qPrintable(log));
            QCOMPARE(fileText(path), QByteArray("old\n"));
        }
    }

    if (inTransaction) {
        QCOMPARE(page->connection()->transactionStatus(), TransactionOpen);
        QVERIFY(runScript(*page, QStringLiteral("SHOW transaction_read_only")));
        QCOMPARE(model->value(0, 0), std::optional<QByteArray>("off"));
        QVERIFY(runStep(*page, QStringLiteral("commit")));
        QVERIFY2(messagesOf(*page).endsWith(QStringLiteral("Committed.\n"))
                     || messagesOf(*page).contains(QStringLiteral("Committed.")),
                 qPrintable(messagesOf(*page)));
    }
    // The user's own INSERT in the transaction is there: it was committed.
    const QStringList parts = written.split(QLatin1Char('/'));
    const QString expected = QStringLiteral("%1/%2/%3")
                                 .arg(parts[0].toInt() + (inTransaction ? 1 : 0))
                                 .arg(parts[1], parts[2]);
    QCOMPARE(f.column(writes), QStringList{expected});
    if (refresh)
        QCOMPARE(f.column("SELECT name FROM items WHERE id = 1"), QStringList{QStringLiteral("EDITED")});
}

void TestEditorPageRerun::allRowsUnderTheServersSettings_data()
{
    // "begin" and "commit" are the toolbar's; %r is the test's role.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("refusal"); // empty: every row of the table the rows came from is exported
    const QString begin = QStringLiteral("begin");
    const QString commit = QStringLiteral("commit");
    const QString items = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    const QString searchPath = QStringLiteral("search_path has changed since these rows were read (from staging, "
                                              "public to \"$user\", public)");
    QTest::newRow("DO block set_config, then the toolbar's Commit")
        << QStringList{begin, QStringLiteral("DO $$BEGIN PERFORM set_config('search_path', 'staging, public', true); "
                                             "END$$")}
        << items << QStringList{commit} << searchPath;
    QTest::newRow("a function that sets search_path for the transaction, then the toolbar's Commit")
        << QStringList{begin, QStringLiteral("SELECT use_staging()")} << items << QStringList{commit} << searchPath;
    QTest::newRow("DO with EXECUTE 'SET LOCAL ROLE' under row-level security, then the toolbar's Commit")
        << QStringList{begin, QStringLiteral("DO $$BEGIN EXECUTE 'SET LOCAL ROLE %r'; END$$")} << items
        << QStringList{commit} << QStringLiteral("The role has changed since these rows were read (from %r to ");
    QTest::newRow("standard_conforming_strings for the transaction, then the toolbar's Commit")
        << QStringList{begin, QStringLiteral("DO $$BEGIN SET LOCAL standard_conforming_strings = off; END$$")}
        << items << QStringList{commit}
        << QStringLiteral("standard_conforming_strings has changed since these rows were read (from off to on)");
    // Settings that still hold, as the server says.
    QTest::newRow("DO block set_config before its Commit")
        << QStringList{begin, QStringLiteral("DO $$BEGIN PERFORM set_config('search_path', 'staging, public', true); "
                                             "END$$")}
        << items << QStringList() << QString();
    QTest::newRow("SET ROLE for the session") << QStringList{QStringLiteral("SET ROLE %r")} << items << QStringList()
                                              << QString();
    QTest::newRow("standard_conforming_strings off for the session")
        << QStringList{QStringLiteral("SET standard_conforming_strings = off")}
        << QStringLiteral("SELECT id, name FROM items WHERE name <> 'a\\'' ORDER BY id") << QStringList() << QString();
}

void TestEditorPageRerun::allRowsUnderTheServersSettings()
{
    QFETCH(QStringList, before);
    QFETCH(QString, query);
    QFETCH(QStringList, after);
    QFETCH(QString, refusal);
    EditorPageFixture f(QStringLiteral("rerun_settings"));
    QVERIFY(makeTables(f));
    Role role(f);
    QVERIFY(role.made);
    const QString r = QString::fromUtf8(role.name);
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    for (const QString &step : std::as_const(before))
        QVERIFY(runStep(*page, QString(step).replace(QLatin1String("%r"), r)));
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(*page));
    const QStringList shown = column(*model, 1);
    QVERIFY(!shown.isEmpty());
    for (const QString &step : std::as_const(after))
        QVERIFY(runStep(*page, step));
    QCOMPARE(column(*model, 1), shown);

    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    const QString log = exportAll(*page, path);
    if (!refusal.isEmpty()) {
        QVERIFY2(log.contains(QString(refusal).replace(QLatin1String("%r"), r)), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("export the rows shown instead")), qPrintable(log));
        QVERIFY(!QFile::exists(path));
        return;
    }
    QVERIFY2(log.contains(QStringLiteral("Exported %1 rows").arg(shown.size())), qPrintable(log));
    QStringList rows;
    for (int i = 0; i < shown.size(); ++i)
        rows << QString::fromUtf8(model->value(i, 0).value_or("NULL")) + QLatin1Char(',') + shown[i];
    QCOMPARE(QString::fromUtf8(fileText(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(1), rows);
}

void TestEditorPageRerun::refreshOnlyOnTheRowsBackend_data()
{
    QTest::addColumn<bool>("killed"); // the server ends the page's backend, else Reconnect
    QTest::newRow("Reconnect") << false;
    QTest::newRow("the server ends the backend") << true;
}

// Rows of staging.items read under a search path of the session, kept
// across a new backend: the save writes staging.items, and the grid is not
// filled with public.items, read again on the new backend.
void TestEditorPageRerun::refreshOnlyOnTheRowsBackend()
{
    QFETCH(bool, killed);
    EditorPageFixture f(QStringLiteral("rerun_backend"));
    QVERIFY(makeTables(f));
    auto page = f.page(f.connect());
    Answer answer{QMessageBox::Cancel};
    page->prompts.box = std::ref(answer);
    ResultModel *model = viewOf(*page).model();
    QVERIFY(runScript(*page, QStringLiteral("SET search_path = staging, public")));
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items ORDER BY id")));
    QVERIFY(waitTargetDecided(*page));
    QCOMPARE(column(*model, 1), QStringList{QStringLiteral("staging one")});
    model->setValue(0, 1, QByteArray("EDITED"));
    const int pid = page->connection()->backendPid();
    if (killed) {
        QVERIFY(test::PgTestServer::instance().exec(f.database,
                                                    "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
        WAIT_COMPARE(page->connection()->state(), pg::Connection::Failed);
        QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    } else {
        // Saveable on a new connection: no question.
        QVERIFY(f.browser->reconnectProfile(f.profile.id, true));
        QCOMPARE(answer.asked, 0);
    }
    QVERIFY(waitReady(*page));
    QVERIFY(page->connection()->backendPid() != pid);
    QVERIFY(model->hasChanges());

    const qsizetype from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    const QString log = since(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("they were read on a connection that has ended")), qPrintable(log));
    QCOMPARE(f.column("SELECT name FROM staging.items"), QStringList{QStringLiteral("EDITED")});
    QCOMPARE(f.column("SELECT name FROM public.items ORDER BY id"),
             (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    // Shown as saved, read-only.
    QCOMPARE(column(*model, 1), QStringList{QStringLiteral("EDITED")});
    QVERIFY(!model->hasChanges());
    QVERIFY(model->editTarget().keyColumns.empty());
}

void TestEditorPageRerun::reconnectKeepsOnlySaveableEdits_data()
{
    QTest::addColumn<QString>("setting"); // run before the rows; %r is the test's role
    QTest::addColumn<QString>("named");   // in the reason the rows end with; empty: saveable
    QTest::newRow("TimeZone") << QStringLiteral("SET TimeZone = 'Asia/Tokyo'") << QStringLiteral("TimeZone Asia/Tokyo");
    QTest::newRow("DateStyle") << QStringLiteral("SET DateStyle = 'German'") << QStringLiteral("DateStyle German, DMY");
    QTest::newRow("SET ROLE") << QStringLiteral("SET ROLE %r") << QStringLiteral("the role %r");
    QTest::newRow("search_path") << QStringLiteral("SET search_path = staging, public") << QString();
    QTest::newRow("nothing changed") << QString() << QString();
}

// Edits of rows read under settings or a role that a new connection does
// not have could never be saved after Reconnect: it asks first, and Cancel
// keeps rows, edits and connection; a lost connection ends them.
void TestEditorPageRerun::reconnectKeepsOnlySaveableEdits()
{
    QFETCH(QString, setting);
    QFETCH(QString, named);
    EditorPageFixture f(QStringLiteral("rerun_reconnect"));
    QVERIFY(makeTables(f));
    Role role(f);
    QVERIFY(role.made);
    const QString r = QString::fromUtf8(role.name);
    named.replace(QLatin1String("%r"), r);
    auto page = f.page(f.connect());
    Answer answer{QMessageBox::Cancel};
    page->prompts.box = std::ref(answer);
    ResultModel *model = viewOf(*page).model();
    if (!setting.isEmpty())
        QVERIFY(runScript(*page, setting.replace(QLatin1String("%r"), r)));
    const QString query = setting.contains(QLatin1String("staging")) ? QStringLiteral("SELECT id, name FROM items")
                                                                     : QStringLiteral("SELECT id, name FROM items "
                                                                                      "WHERE id = 1");
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(*page));
    QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    model->setValue(0, 1, QByteArray("EDITED"));
    const int pid = page->connection()->backendPid();

    if (named.isEmpty()) {
        QVERIFY(f.browser->reconnectProfile(f.profile.id, true));
        QCOMPARE(answer.asked, 0);
        QVERIFY(waitReady(*page));
        QVERIFY(page->connection()->backendPid() != pid);
        QVERIFY(model->hasChanges());
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM staging.items UNION ALL SELECT name FROM public.items WHERE id = 1 "
                          "ORDER BY 1"),
                 setting.isEmpty() ? (QStringList{QStringLiteral("EDITED"), QStringLiteral("staging one")})
                                   : (QStringList{QStringLiteral("EDITED"), QStringLiteral("one")}));
        return;
    }

    // Cancel keeps everything as it was.
    QVERIFY(!f.browser->reconnectProfile(f.profile.id, true));
    QCOMPARE(answer.asked, 1);
    QCOMPARE(page->connection()->backendPid(), pid);
    QVERIFY(model->hasChanges());
    QCOMPARE(column(*model, 1).value(0), QStringLiteral("EDITED"));

    // Discard ends them with the connection.
    answer.button = QMessageBox::Discard;
    QVERIFY(f.browser->reconnectProfile(f.profile.id, true));
    QCOMPARE(answer.asked, 2);
    QVERIFY(waitReady(*page));
    QVERIFY(!model->hasChanges());
    QCOMPARE(model->columnCount(), 0);
    QVERIFY2(messagesOf(*page).contains(named), qPrintable(messagesOf(*page)));

    // A lost connection asks nothing, and keeps no edit that no step can save.
    QVERIFY(runScript(*page, setting));
    QVERIFY(runScript(*page, query));
    QVERIFY(waitTargetDecided(*page));
    model->setValue(0, 1, QByteArray("EDITED"));
    const int second = page->connection()->backendPid();
    QVERIFY(test::PgTestServer::instance().exec(f.database,
                                                "SELECT pg_terminate_backend(" + QByteArray::number(second) + ")"));
    WAIT_COMPARE(page->connection()->state(), pg::Connection::Failed);
    QVERIFY(!model->hasChanges());
    QCOMPARE(model->columnCount(), 0);
    QCOMPARE(answer.asked, 2);
    QCOMPARE(f.column("SELECT name FROM public.items WHERE id = 1"), QStringList{QStringLiteral("one")});
}

// A save whose refresh does not run leaves the saved rows shown; what the
// grid shows of them is what an export or a copy of the rows shown holds,
// and what a sort orders: the edits, without the deleted row, and the added
// row whose every value is known.
void TestEditorPageRerun::rowsShownAfterSaveAreTheSavedOnes()
{
    EditorPageFixture f(QStringLiteral("rerun_saved"));
    QVERIFY(makeTables(f));
    QVERIFY(f.exec("CREATE TABLE notes (id serial PRIMARY KEY, body text);"
                   "INSERT INTO notes (body) VALUES ('a'), ('b'), ('c')"));
    auto page = f.page(f.connect());
    ResultView &view = viewOf(*page);
    ResultModel *model = view.model();
    // Its refresh writes, so the server refuses it.
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, body FROM notes WHERE add_audit() = 1 ORDER BY id")));
    QVERIFY(waitTargetDecided(*page));
    QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    model->setValue(0, 1, QByteArray("A2"));
    model->setValue(2, 1, std::nullopt);
    model->toggleDeleted({1});
    const int added = model->addRow();
    model->setValue(added, 0, QByteArray("10"));
    model->setValue(added, 1, QByteArray("ten"));
    model->setValue(model->addRow(), 1, QByteArray("by default"));
    const qsizetype from = messagesOf(*page).size();
    page->saveChanges(false);
    QVERIFY(waitIdle(*page));
    const QString log = since(*page, from);
    QVERIFY2(log.contains(QStringLiteral("Saved 5 change(s).")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("in a read-only transaction")), qPrintable(log));
    QCOMPARE(f.column("SELECT id || ':' || coalesce(body, 'NULL') FROM notes ORDER BY id"),
             (QStringList{QStringLiteral("1:A2"), QStringLiteral("3:NULL"), QStringLiteral("4:by default"),
                          QStringLiteral("10:ten")}));

    const QByteArray shown = "id,body\n1,A2\n3,\n10,ten\n";
    const QString path = f.dir.filePath(QStringLiteral("shown.csv"));
    QString error;
    QVERIFY2(view.exportTo(catalog::ExportOptions(), path, &error), qPrintable(error));
    QCOMPARE(fileText(path), shown);
    view.copyAs(catalog::ExportFormat::Csv);
    QCOMPARE(QApplication::clipboard()->text().toUtf8(), shown);
    QVERIFY(!model->hasChanges());
    QCOMPARE(column(*model, 0), (QStringList{QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("10")}));
    QCOMPARE(column(*model, 1), (QStringList{QStringLiteral("A2"), QStringLiteral("NULL"), QStringLiteral("ten")}));
    for (int r = 0; r < model->rowCount(); ++r)
        QVERIFY(!model->data(model->index(r, 1), Qt::BackgroundRole).isValid());
    QVERIFY2(log.contains(QStringLiteral("1 added row(s) are not shown")), qPrintable(log));
    // Sorted by the edited column: by the saved values.
    model->sort(1, Qt::DescendingOrder);
    QCOMPARE(column(*model, 1), (QStringList{QStringLiteral("ten"), QStringLiteral("A2"), QStringLiteral("NULL")}));
}

void TestEditorPageRerun::rerunCancelledOrCut_data()
{
    QTest::addColumn<bool>("refresh");       // Save's refresh, else "All rows"
    QTest::addColumn<bool>("inTransaction"); // the toolbar's Begin and an INSERT of the user's first
    QTest::addColumn<bool>("lost");          // the server ends the backend, else Cancel
    for (const bool refresh : {false, true})
        for (const bool inTransaction : {false, true})
            for (const bool lost : {false, true})
                QTest::addRow("%s%s, %s", refresh ? "refresh" : "All rows",
                              inTransaction ? " in the user's transaction" : "", lost ? "connection lost" : "Cancel")
                    << refresh << inTransaction << lost;
}

// The query run again is stopped while it waits: nothing reaches the file,
// the user's transaction goes on as it was after a Cancel, and rows saved
// outside a transaction stay shown as saved.
void TestEditorPageRerun::rerunCancelledOrCut()
{
    QFETCH(bool, refresh);
    QFETCH(bool, inTransaction);
    QFETCH(bool, lost);
    EditorPageFixture f(QStringLiteral("rerun_cut"));
    QVERIFY(makeTables(f));
    QVERIFY(f.exec("CREATE TABLE slow (x int)"));
    auto page = f.page(f.connect());
    ResultModel *model = viewOf(*page).model();
    if (inTransaction) {
        QVERIFY(runStep(*page, QStringLiteral("begin")));
        QVERIFY(runScript(*page, QStringLiteral("INSERT INTO audit VALUES (99)")));
    }
    // Slow only once slow has a row.
    QVERIFY(runScript(*page, QStringLiteral("SELECT id, name FROM items WHERE (SELECT CASE WHEN EXISTS (SELECT FROM "
                                            "slow) THEN pg_sleep(600) END) IS NULL ORDER BY id")));
    QVERIFY(waitTargetDecided(*page));
    QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
    QVERIFY(f.exec("INSERT INTO slow VALUES (1)"));
    const int pid = page->connection()->backendPid();
    const QString path = f.dir.filePath(QStringLiteral("all.csv"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old\n");
    old.close();
    if (refresh) {
        model->setValue(0, 1, QByteArray("EDITED"));
        page->saveChanges(false);
    } else {
        page->exportAll(catalog::ExportOptions(), path);
    }
    QVERIFY(f.waitForWaitEvent(pid, QStringLiteral("PgSleep")));
    if (lost)
        QVERIFY(test::PgTestServer::instance().exec(f.database,
                                                    "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")"));
    else
        page->cancel();
    QVERIFY(waitIdle(*page));
    QCOMPARE(fileText(path), QByteArray("old\n"));
    if (refresh && !inTransaction)
        QCOMPARE(column(*model, 1), (QStringList{QStringLiteral("EDITED"), QStringLiteral("two")}));
    if (lost) {
        // Only the page's own read-only transaction ended with the
        // connection: nothing the user had open is said to be rolled back.
        const QString log = test::messagesOf(*page);
        QCOMPARE(log.contains(QStringLiteral("The transaction that was open ended with the connection")),
                 inTransaction);
        return;
    }
    QCOMPARE(page->connection()->transactionStatus(), inTransaction ? TransactionOpen : 0);
    if (inTransaction) {
        QVERIFY(runScript(*page, QStringLiteral("SHOW transaction_read_only")));
        QCOMPARE(model->value(0, 0), std::optional<QByteArray>("off"));
        QVERIFY(runStep(*page, QStringLiteral("commit")));
        QCOMPARE(f.column("SELECT count(*) FROM audit"), QStringList{QStringLiteral("1")});
    }
}

QTEST_MAIN(TestEditorPageRerun)
#include "tst_editorpage_rerun.moc"
