// Which rows of a grid an editor page lets the user edit and save, against a
// real server: rows whose key may name another row stay read-only, and one
// row of a table shown twice is never changed twice.
#include "EditorPageFixture.h"

#include "results/ResultModel.h"
#include "results/ResultView.h"

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::waitIdle;
using test::waitTargetDecided;

namespace {

QString cell(const ResultModel &model, int row, int column)
{
    const ResultModel::Cell value = model.value(row, column);
    return value ? QString::fromUtf8(*value) : QStringLiteral("NULL");
}

// The rows of a one-column query, run on the page itself (its temporary tables are its own).
QStringList pageColumn(EditorPage &page, const QString &sql)
{
    if (!runScript(page, sql))
        return {QStringLiteral("the query did not end")};
    const ResultModel &model = *page.resultPanel()->resultView()->model();
    QStringList values;
    for (int r = 0; r < model.rowCount(); ++r)
        values << cell(model, r, 0);
    return values;
}

const QString readTwice = QStringLiteral("more than once, so a row may show columns of different rows of it.");

// Saves the page's pending changes without asking; what Messages gained meanwhile.
QString saveLog(EditorPage &page)
{
    const qsizetype from = messagesOf(page).size();
    page.saveChanges(false);
    return waitIdle(page) ? messagesOf(page).mid(from) : QStringLiteral("the save did not end");
}

const QString runAgain = QStringLiteral(", so their keys may name other rows. Nothing was saved; run the query again "
                                        "to edit them.");

} // namespace

class TestEditorPageRows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    // The server cuts names to 63 bytes and reads pg_temp as the session's
    // temporary schema: each of these statements reads the table twice, and
    // the grid shows id 1 beside row 2's name.
    void namesAsTheServerResolvesThem_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("query");
        const QString name70(70, QLatin1Char('l'));
        const QString name63(63, QLatin1Char('l'));
        const QString join = QStringLiteral("SELECT a.id, b.name FROM %1 a JOIN %2 b ON b.id = a.id + 1 ORDER BY a.id");
        QTest::newRow("the kept name and a longer spelling") << name70 << join.arg(name63, name70);
        QTest::newRow("two longer spellings") << name70 << join.arg(name70, name70 + QStringLiteral("zzz"));
        const QString e40 = QLatin1Char('"') + QString(40, QChar(0xe9)) + QLatin1Char('"');
        const QString e31 = QLatin1Char('"') + QString(31, QChar(0xe9)) + QLatin1Char('"');
        QTest::newRow("cut at a character boundary") << e40 << join.arg(e31, e40);
        QTest::newRow("pg_temp") << QStringLiteral("TEMP tmp_items")
                                 << join.arg(QStringLiteral("tmp_items"), QStringLiteral("pg_temp.tmp_items"));
    }
    void namesAsTheServerResolvesThem()
    {
        QFETCH(QString, table);
        QFETCH(QString, query);
        EditorPageFixture f(QStringLiteral("ep_names"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        const bool temporary = table.startsWith(QLatin1String("TEMP "));
        const QString name = temporary ? table.mid(5) : table;
        QVERIFY(runScript(*page, QStringLiteral("CREATE %1 TABLE %2 (id int PRIMARY KEY, name text);"
                                                "INSERT INTO %2 VALUES (1, 'one'), (2, 'two');")
                                     .arg(temporary ? QStringLiteral("TEMP") : QString(), name)));
        QVERIFY(runScript(*page, query));
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("1"));
        QCOMPARE(cell(*model, 0, 1), QStringLiteral("two"));
        QVERIFY(waitTargetDecided(*model));
        QVERIFY2(model->editTarget().keyColumns.empty(), "the rows are editable");
        QVERIFY2(model->editTarget().error.endsWith(readTwice), qPrintable(model->editTarget().error));
        QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));

        // Nothing can be saved from these rows.
        model->setValue(0, 1, QByteArray("changed"));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QVERIFY(!messagesOf(*page).contains(QStringLiteral("Saved")));
        QCOMPARE(pageColumn(*page, QStringLiteral("SELECT id || '=' || name FROM %1 ORDER BY id").arg(name)),
                 (QStringList{QStringLiteral("1=one"), QStringLiteral("2=two")}));
    }

    // A key whose text depends on extra_float_digits, inside a range type:
    // at 0 both keys show [0.3,1). A composite key's text reads back as an
    // anonymous record, which the server refuses. Both are refused up front;
    // an array of a composite type is written back and stays editable.
    void keysWhoseTextMayNotFindTheirRow()
    {
        EditorPageFixture f(QStringLiteral("ep_keys"));
        QVERIFY(f.exec("CREATE TYPE floatrange AS RANGE (subtype = float8);"
                       "CREATE TABLE ranges (k floatrange PRIMARY KEY, v text);"
                       "INSERT INTO ranges VALUES ('[0.3,1)', 'a'), (floatrange(0.1::float8 + 0.2::float8, 1), 'b');"
                       "CREATE TYPE pair AS (n int, s text);"
                       "CREATE TABLE pairs (k pair PRIMARY KEY, v text);"
                       "INSERT INTO pairs VALUES ((1, 'x'), 'a'), ((2, 'y'), 'b');"
                       "CREATE TABLE pair_lists (k pair[] PRIMARY KEY, v text);"
                       "INSERT INTO pair_lists VALUES (ARRAY[(1, 'x')::pair], 'a'), (ARRAY[(2, 'y')::pair], 'b');"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();

        QVERIFY(runScript(*page, QStringLiteral("SET extra_float_digits = 0; SELECT k, v FROM ranges ORDER BY v")));
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("[0.3,1)"));
        QCOMPARE(cell(*model, 1, 0), QStringLiteral("[0.3,1)"));
        QVERIFY(waitTargetDecided(*model));
        QCOMPARE(model->editTarget().error, QStringLiteral("The primary key column k holds floating-point numbers, "
                                                           "whose text may not identify exactly one row."));
        model->setValue(1, 1, QByteArray("changed"));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT v FROM ranges ORDER BY v"), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM pairs ORDER BY v")));
        QVERIFY(waitTargetDecided(*model));
        QCOMPARE(model->editTarget().error, QStringLiteral("The primary key column k is of a composite type, whose "
                                                           "text cannot be sent back to find its row."));

        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM pair_lists ORDER BY v")));
        QVERIFY(waitTargetDecided(*model));
        QCOMPARE(model->editTarget().error, QString());
        model->setValue(1, 1, QByteArray("changed"));
        const qsizetype from = messagesOf(*page).size();
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QVERIFY2(messagesOf(*page).mid(from).contains(QStringLiteral("Saved 1 change(s).")), qPrintable(messagesOf(*page)));
        QCOMPARE(f.column("SELECT v FROM pair_lists ORDER BY k"), (QStringList{QStringLiteral("a"), QStringLiteral("changed")}));
    }

    // Under IntervalStyle sql_standard, -1 2:03:04 is -1 day -2:03:04; the
    // other styles read it as -1 day +2:03:04, the other row's key. Such a
    // key is read-only, whether the style stays, changes before the save, or
    // changed for one row only inside the statement that printed it.
    void intervalKeysUnderAnotherStyle()
    {
        EditorPageFixture f(QStringLiteral("ep_intervals"));
        QVERIFY(f.exec("CREATE DOMAIN span AS interval;"
                       "CREATE TABLE iv (k interval PRIMARY KEY, v text);"
                       "INSERT INTO iv VALUES ('-1 day -02:03:04', 'a'), ('-1 day +02:03:04', 'b');"
                       "CREATE TABLE spans (k span PRIMARY KEY, v text);"
                       "INSERT INTO spans SELECT k, v FROM iv;"
                       "CREATE TABLE span_lists (k interval[] PRIMARY KEY, v text);"
                       "INSERT INTO span_lists SELECT ARRAY[k], v FROM iv;"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        const QStringList before{QStringLiteral("a"), QStringLiteral("b")};
        const QString refused = QStringLiteral("The primary key column k shows an interval as -1 2:03:04, which reads "
                                               "as another interval under another IntervalStyle, so its text may "
                                               "name another row.");

        QVERIFY(runScript(*page, QStringLiteral("SET IntervalStyle = sql_standard")));
        for (const char *table : {"iv", "spans", "span_lists"}) {
            QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM %1 ORDER BY v").arg(QLatin1String(table))));
            QVERIFY(waitTargetDecided(*model));
            QVERIFY2(model->editTarget().error == refused, qPrintable(table + (": " + model->editTarget().error)));
            QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));
        }
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("{\"-1 2:03:04\"}"));

        // The steps: nothing is saved, and row b keeps its value.
        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM iv ORDER BY v")));
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("-1 2:03:04"));
        QCOMPARE(cell(*model, 1, 0), QStringLiteral("+0-0 -1 +2:03:04"));
        QVERIFY(waitTargetDecided(*model));
        model->setValue(0, 1, QByteArray("changed"));
        QVERIFY(runScript(*page, QStringLiteral("SET IntervalStyle = postgres")));
        QVERIFY(!saveLog(*page).contains(QStringLiteral("Saved")));
        QCOMPARE(f.column("SELECT v FROM iv ORDER BY k"), before);

        // The style changes for one row inside the statement and is back
        // when it ends: no reported setting differs, the text still shows it.
        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v, set_config('IntervalStyle', CASE v WHEN 'a' THEN "
                                                "'sql_standard' ELSE 'postgres' END, false) FROM iv ORDER BY v")));
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("-1 2:03:04"));
        QCOMPARE(cell(*model, 1, 0), QStringLiteral("-1 days +02:03:04"));
        QCOMPARE(page->connection()->parameterStatus("IntervalStyle"), QByteArray("postgres"));
        QVERIFY(waitTargetDecided(*model));
        QCOMPARE(model->editTarget().error, refused);
        model->setValue(0, 1, QByteArray("changed"));
        QVERIFY(!saveLog(*page).contains(QStringLiteral("Saved")));
        QCOMPARE(f.column("SELECT v FROM iv ORDER BY k"), before);

        // Printed in a form every style reads alike, the same keys edit and
        // save the row shown.
        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM iv ORDER BY v")));
        QCOMPARE(cell(*model, 0, 0), QStringLiteral("-1 days -02:03:04"));
        QVERIFY(waitTargetDecided(*model));
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(0, 1, QByteArray("changed"));
        const QString log = saveLog(*page);
        QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
        QCOMPARE(f.column("SELECT k::text || '=' || v FROM iv ORDER BY k"),
                 (QStringList{QStringLiteral("-1 days -02:03:04=changed"), QStringLiteral("-1 days +02:03:04=b")}));
    }

    // Object names are qualified by search_path and money is written by
    // lc_monetary; the server reports neither, so such keys are read-only.
    void keysThatFollowUnreportedSettings_data()
    {
        QTest::addColumn<QByteArray>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("regclass") << QByteArray("CREATE TABLE t1 (); "
                                                "CREATE TABLE keys (k regclass PRIMARY KEY, v text); "
                                                "INSERT INTO keys VALUES ('t1', 'a'), ('pg_class', 'b')")
                                  << QStringLiteral("The primary key column k holds object names (regclass, regtype "
                                                    "and the like), whose text depends on search_path, so it may "
                                                    "name another row or none.");
        QTest::newRow("money") << QByteArray("CREATE TABLE keys (k money PRIMARY KEY, v text); "
                                             "INSERT INTO keys VALUES (1, 'a'), (2, 'b')")
                               << QStringLiteral("The primary key column k holds money, whose text depends on "
                                                 "lc_monetary, so it may name another row.");
    }
    void keysThatFollowUnreportedSettings()
    {
        QFETCH(QByteArray, setup);
        QFETCH(QString, error);
        EditorPageFixture f(QStringLiteral("ep_unreported"));
        QVERIFY(f.exec(setup));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        QVERIFY(runScript(*page, QStringLiteral("SET search_path = pg_catalog; SELECT k, v FROM public.keys ORDER BY v")));
        QVERIFY(waitTargetDecided(*model));
        QCOMPARE(model->editTarget().error, error);
        QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));
        if (QTest::currentDataTag() == QLatin1String("regclass"))
            QCOMPARE(cell(*model, 0, 0), QStringLiteral("public.t1")); // "t1" once search_path is reset
        model->setValue(0, 1, QByteArray("changed"));
        QVERIFY(runScript(*page, QStringLiteral("RESET search_path")));
        QVERIFY(!saveLog(*page).contains(QStringLiteral("Saved")));
        QCOMPARE(f.column("SELECT v FROM keys ORDER BY v"), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // Keys that read alike under any style, saved after a setting the server
    // reports has changed since they were read: refused, the setting named,
    // until the query runs again. The rows stay shown each way.
    void savedOnlyUnderTheSettingsOfTheRead_data()
    {
        QTest::addColumn<QString>("before");  // its own run, ahead of the query
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("then");    // the page's Rollback or Commit, or nothing
        QTest::addColumn<QString>("changed"); // the start of the refusal; empty: the rows are gone
        // Empty: the rows went with the transaction, and nothing is left to save.
        QTest::newRow("DateStyle set in a transaction rolled back")
            << QStringLiteral("BEGIN; SET DateStyle = 'ISO, DMY'") << QStringLiteral("SELECT d, v FROM days ORDER BY v")
            << QStringLiteral("rollback") << QString();
        QTest::newRow("TimeZone set for a transaction committed")
            << QStringLiteral("BEGIN; SET LOCAL TimeZone = 'Asia/Kolkata'")
            << QStringLiteral("SELECT t, v FROM stamps ORDER BY v") << QStringLiteral("commit")
            << QStringLiteral("TimeZone has changed since these rows were read (from Asia/Kolkata to ");
        QTest::newRow("IntervalStyle set by a function in the query's text")
            << QString()
            << QStringLiteral("SELECT set_config('Interval' || 'Style', 'sql_standard', false) \\; "
                              "SELECT k, v FROM spans ORDER BY v")
            << QString()
            << QStringLiteral("IntervalStyle changed while these rows were read (from postgres to sql_standard)");
    }
    void savedOnlyUnderTheSettingsOfTheRead()
    {
        QFETCH(QString, before);
        QFETCH(QString, query);
        QFETCH(QString, then);
        QFETCH(QString, changed);
        EditorPageFixture f(QStringLiteral("ep_settings"));
        QVERIFY(f.exec("CREATE TABLE days (d date PRIMARY KEY, v text);"
                       "INSERT INTO days VALUES ('2024-12-01', 'a'), ('2024-01-12', 'b');"
                       "CREATE TABLE stamps (t timestamptz PRIMARY KEY, v text);"
                       "INSERT INTO stamps VALUES ('2024-12-01 10:00+01', 'a'), ('2024-12-01 11:00+01', 'b');"
                       "CREATE TABLE spans (k interval PRIMARY KEY, v text);"
                       "INSERT INTO spans VALUES ('1 day 02:03:04', 'a'), ('-1 day', 'b');"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        const char *table = query.contains(QLatin1String("days")) ? "days"
                            : query.contains(QLatin1String("stamps")) ? "stamps" : "spans";
        auto values = [&] { return f.column(QByteArray("SELECT v FROM ") + table + " ORDER BY v"); };
        auto read = [&] {
            QVERIFY(runScript(*page, query));
            QCOMPARE(model->rowCount(), 2);
            QVERIFY(waitTargetDecided(*model));
            QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
            model->setValue(0, 1, QByteArray("changed"));
        };

        if (!before.isEmpty())
            QVERIFY(runScript(*page, before));
        read();
        if (then == QLatin1String("rollback"))
            page->rollback();
        else if (then == QLatin1String("commit"))
            page->commit();
        QVERIFY(waitIdle(*page));
        QString log = saveLog(*page);
        if (changed.isEmpty()) {
            QCOMPARE(model->rowCount(), 0);
        } else {
            QVERIFY2(log.contains(changed) && log.trimmed().endsWith(runAgain), qPrintable(log));
            QVERIFY(model->hasChanges());
        }
        QVERIFY(!log.contains(QStringLiteral("Saved")));
        QCOMPARE(values(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

        // Read again under the settings now in force, the change saves.
        read();
        log = saveLog(*page);
        QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
        QCOMPARE(values(), (QStringList{QStringLiteral("b"), QStringLiteral("changed")}));
    }

    // A statement of the save itself may change a setting (here a trigger):
    // the keys after it are not sent, and nothing of the save is kept.
    void settingChangedDuringTheSave()
    {
        EditorPageFixture f(QStringLiteral("ep_save_settings"));
        QVERIFY(f.exec("CREATE TABLE days (d date PRIMARY KEY, v text);"
                       "INSERT INTO days VALUES ('2024-12-01', 'a'), ('2024-01-12', 'b');"
                       "CREATE FUNCTION restyle() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                       "PERFORM set_config('DateStyle', 'ISO, DMY', false); RETURN NEW; END$$;"
                       "CREATE TRIGGER restyle BEFORE UPDATE ON days FOR EACH ROW EXECUTE FUNCTION restyle();"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        QVERIFY(runScript(*page, QStringLiteral("SELECT d, v FROM days ORDER BY v")));
        QVERIFY(waitTargetDecided(*model));
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(0, 1, QByteArray("first"));
        model->setValue(1, 1, QByteArray("second"));
        const QString log = saveLog(*page);
        QVERIFY2(log.contains(QStringLiteral("DateStyle has changed since these rows were read (from ISO, MDY to ISO, "
                                             "DMY)")
                              + runAgain),
                 qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("Saved")));
        QCOMPARE(f.column("SELECT v FROM days ORDER BY v"), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(page->connection()->parameterStatus("DateStyle"), QByteArray("ISO, MDY"));
    }

    // A join that repeats a table row shows it in two grid rows: changes that
    // disagree are refused with the rows named, changes that agree are one
    // statement.
    void oneTableRowShownTwice()
    {
        EditorPageFixture f(QStringLiteral("ep_twice_shown"));
        QVERIFY(f.exec("CREATE TABLE items (id int PRIMARY KEY, name text, note text);"
                       "INSERT INTO items VALUES (1, 'one', ''), (2, 'two', '');"));
        auto page = f.page(f.connect());
        ResultModel *model = page->resultPanel()->resultView()->model();
        const QString query =
            QStringLiteral("SELECT i.id, i.name, i.note FROM items i CROSS JOIN generate_series(1, 2) g ORDER BY i.id, g");
        auto fetch = [&] {
            QVERIFY(runScript(*page, query));
            QCOMPARE(model->rowCount(), 4);
            QVERIFY(waitTargetDecided(*model));
            QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        };
        auto table = [&] { return f.column("SELECT id || '=' || name || '/' || note FROM items ORDER BY id"); };
        auto save = [&] {
            const qsizetype from = messagesOf(*page).size();
            page->saveChanges(false);
            return waitIdle(*page) ? messagesOf(*page).mid(from) : QStringLiteral("the save did not end");
        };
        const QStringList before{QStringLiteral("1=one/"), QStringLiteral("2=two/")};

        // Two names for one row: nothing is sent.
        fetch();
        model->setValue(0, 1, QByteArray("first"));
        model->setValue(1, 1, QByteArray("second"));
        QString log = save();
        QVERIFY2(log.contains(QStringLiteral("Rows 1 and 2 show the same row of public.items (id = 1) and change it "
                                             "differently; change it in one of them only. Nothing was saved.")),
                 qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("Saved")));
        QVERIFY(model->hasChanges());
        QCOMPARE(table(), before);

        // Deleted in one grid row, changed in the other.
        model->discardChanges();
        model->toggleDeleted({3});
        model->setValue(2, 2, QByteArray("kept?"));
        log = save();
        QVERIFY2(log.contains(QStringLiteral("Rows 3 and 4 show the same row of public.items (id = 2)")), qPrintable(log));
        QCOMPARE(table(), before);

        // Changes that agree: one statement per table row.
        model->discardChanges();
        model->setValue(0, 1, QByteArray("uno"));
        model->setValue(1, 1, QByteArray("uno"));
        model->setValue(1, 2, QByteArray("noted"));
        log = save();
        QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
        QCOMPARE(table(), (QStringList{QStringLiteral("1=uno/noted"), QStringLiteral("2=two/")}));

        // One row deleted through both of its grid rows.
        fetch();
        model->toggleDeleted({2, 3});
        log = save();
        QVERIFY2(log.contains(QStringLiteral("Saved 1 change(s).")), qPrintable(log));
        QCOMPARE(table(), QStringList{QStringLiteral("1=uno/noted")});
    }
};

QTEST_MAIN(TestEditorPageRows)
#include "tst_editorpage_rows.moc"
