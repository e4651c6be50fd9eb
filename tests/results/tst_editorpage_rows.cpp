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

namespace {

// Waits until the edit target of the rows shown has been looked up.
bool targetSettled(const ResultModel &model)
{
    return test::waitUntil(
        [&] { return !model.editTarget().keyColumns.empty() || !model.editTarget().error.isEmpty(); });
}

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
        QVERIFY(targetSettled(*model));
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
        QVERIFY(targetSettled(*model));
        QCOMPARE(model->editTarget().error, QStringLiteral("The primary key column k holds floating-point numbers, "
                                                           "whose text may not identify exactly one row."));
        model->setValue(1, 1, QByteArray("changed"));
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT v FROM ranges ORDER BY v"), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM pairs ORDER BY v")));
        QVERIFY(targetSettled(*model));
        QCOMPARE(model->editTarget().error, QStringLiteral("The primary key column k is of a composite type, whose "
                                                           "text cannot be sent back to find its row."));

        QVERIFY(runScript(*page, QStringLiteral("SELECT k, v FROM pair_lists ORDER BY v")));
        QVERIFY(targetSettled(*model));
        QCOMPARE(model->editTarget().error, QString());
        model->setValue(1, 1, QByteArray("changed"));
        const qsizetype from = messagesOf(*page).size();
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QVERIFY2(messagesOf(*page).mid(from).contains(QStringLiteral("Saved 1 change(s).")), qPrintable(messagesOf(*page)));
        QCOMPARE(f.column("SELECT v FROM pair_lists ORDER BY k"), (QStringList{QStringLiteral("a"), QStringLiteral("changed")}));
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
            QVERIFY(targetSettled(*model));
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
