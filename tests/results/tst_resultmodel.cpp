/*
 * Tests ResultModel, the grid model for query results, using rows built with test::typedResult
 * from column definitions (a name and an optional type number) and optional byte cells. The
 * sorting tests cover numeric and size-aware order, NULLs last, NaN, values beyond double
 * precision, and agreement with a collator on large random data, including the parallel sort path.
 * Further tests cover chunks appended while sorted, including deferred rows that appear only once
 * announced. The rest cover display formatting, editing against an EditTarget that yields RowEdit
 * lists, merging edits for rows that share a key, and background colours on a dark palette.
 */
#include "results/ResultModel.h"
#include "../catalog/TypedResult.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCollator>
#include <QFont>
#include <QSignalSpy>
#include <QtTest>

#if defined(TELLMORA_ICU_COLLATION)
#include <unicode/ucol.h>
#endif

#include <algorithm>

using namespace tellmora;
using test::ColumnDef;
using test::TypedCell;

namespace {

// Wraps bytes as a non-NULL cell; a default-constructed TypedCell stands for SQL NULL.
TypedCell v(const QByteArray &text)
{
    return text;
}

// Collects the display text of column c in the order the model currently shows its rows.
QStringList column(const ResultModel &model, int c)
{
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.data(model.index(r, c)).toString();
    return out;
}

// A target for public.items keyed by column 0. The third column has an empty name, and the editing
// test shows that such a column cannot be edited even though readOnly is false for it.
catalog::EditTarget itemsTarget()
{
    catalog::EditTarget t;
    t.schema = QStringLiteral("public");
    t.table = QStringLiteral("items");
    t.columnNames = {QStringLiteral("id"), QStringLiteral("name"), QString()};
    t.readOnly = {false, false, false};
    t.keyColumns = {0};
    return t;
}

} // namespace

class TestResultModel : public QObject
{
    Q_OBJECT

private slots:
    void sorting_data()
    {
        QTest::addColumn<QList<QByteArray>>("cells"); // "<NULL>" is SQL NULL
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<QStringList>("expected");
        const QByteArray N = "<NULL>";
        // Digit strings compare by value rather than character by character, so "9" comes before
        // "10" and "100".
        QTest::newRow("numeric text") << QList<QByteArray>{"10", "9", "100"} << true << QStringList{"9", "10", "100"};
        // Sizes compare by unit as well as number: 500 B, then 8192 bytes, then 16 kB, then 1 MB.
        QTest::newRow("sizes") << QList<QByteArray>{"8192 bytes", "16 kB", "1 MB", "500 B"} << true
                               << QStringList{"500 B", "8192 bytes", "16 kB", "1 MB"};
        // Mixed text compares digit runs numerically and ignores case, so "item2" precedes "Item3"
        // and "item10", and the plain number "10" comes first.
        QTest::newRow("mixed text") << QList<QByteArray>{"item10", "abc", "item2", "10", "Item3"} << true
                                    << QStringList{"10", "abc", "item2", "Item3", "item10"};
        // An empty string is treated as text and sorts before the numbers instead of being parsed
        // as a value.
        QTest::newRow("empty string is text") << QList<QByteArray>{"5", "", "40"} << true
                                              << QStringList{"", "5", "40"};
        QTest::newRow("null last ascending") << QList<QByteArray>{N, "2", N, "1"} << true
                                             << QStringList{"1", "2", "NULL", "NULL"};
        QTest::newRow("null last descending") << QList<QByteArray>{N, "2", N, "1"} << false
                                              << QStringList{"2", "1", "NULL", "NULL"};
        // NaN sorts after every number, including Infinity, but still before NULL; descending puts
        // NaN first and NULL still last.
        QTest::newRow("nan after numbers") << QList<QByteArray>{"NaN", "1", "-Infinity", "NaN", "Infinity", N, "0"}
                                           << true
                                           << QStringList{"-Infinity", "0", "1", "Infinity", "NaN", "NaN", "NULL"};
        QTest::newRow("nan first descending") << QList<QByteArray>{"1", "NaN", "2"} << false
                                              << QStringList{"NaN", "2", "1"};
        // These integers differ below double precision and still order exactly, and -0 sorts
        // before 0.1.
        QTest::newRow("beyond 2^53") << QList<QByteArray>{"9007199254740993", "9007199254740992", "-0",
                                                          "9007199254740994", "0.10000000000000000001", "0.1"}
                                     << true
                                     << QStringList{"-0", "0.1", "0.10000000000000000001", "9007199254740992",
                                                    "9007199254740993", "9007199254740994"};
        // numeric values past double's range: finite ones stay between the infinities.
        const QByteArray huge = "1" + QByteArray(400, '0');
        // Numbers with hundreds of digits overflow double, yet they still order by value and stay
        // between -Infinity and Infinity.
        QTest::newRow("beyond double") << QList<QByteArray>{"Infinity", huge, "-" + huge, "-Infinity", huge + "1"}
                                       << true
                                       << QStringList{"-Infinity", QString::fromLatin1("-" + huge),
                                                      QString::fromLatin1(huge), QString::fromLatin1(huge + "1"),
                                                      "Infinity"};
        QTest::newRow("big numerics") << QList<QByteArray>{"-12345678901234567890.5", "-12345678901234567890.25",
                                                           "12345678901234567891"}
                                      << true
                                      << QStringList{"-12345678901234567890.5", "-12345678901234567890.25",
                                                     "12345678901234567891"};
    }
    void sorting()
    {
        QFETCH(QList<QByteArray>, cells);
        QFETCH(bool, ascending);
        QFETCH(QStringList, expected);
        std::vector<std::vector<TypedCell>> rows;
        for (const QByteArray &c : cells)
            rows.push_back({c == "<NULL>" ? TypedCell() : v(c)});
        ResultModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.append(test::typedResult({{"v"}}, rows));
        model.sort(0, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
        QCOMPARE(column(model, 0), expected);
        // The vertical header follows the shown order.
        QCOMPARE(model.headerData(0, Qt::Vertical).toInt(), 1);
    }

    // Text sorts agree with QCollator (numeric, case-insensitive) on many rows
    // (the sort takes its parallel path from 100000), ties keep their fetched
    // order and NULLs stay last, in both directions.
    void textSortAgreesWithTheCollator()
    {
        const char *const parts[] = {"a", "A", "b", "é", "É", "e", "z", "Z", "1", "01", "2", "10", "007", " ",
                                     "-", "_", "ß", "ss", "ö", "o", "\xff", "item", "Item", "ǆ", "😀"};
        const int partCount = int(sizeof parts / sizeof *parts);
        std::vector<std::vector<TypedCell>> rows;
        quint32 seed = 12345;
        // A linear congruential generator with a fixed seed makes the 120000 rows identical on
        // every run, so a failure can be reproduced.
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (int r = 0; r < 120000; ++r) {
            // About one row in fifty has a NULL text cell. The second column holds the row's
            // fetched index.
            if (next() % 50 == 0) {
                rows.push_back({TypedCell(), v(QByteArray::number(r))});
                continue;
            }
            QByteArray text;
            const int length = int(next() % 5);
            for (int i = 0; i < length; ++i)
                text += parts[(next() >> 8) % partCount];
            rows.push_back({v(text), v(QByteArray::number(r))});
        }
        ResultModel model;
        model.append(test::typedResult({{"t"}, {"r", 23}}, rows));
        // In the C locale the expected order is built with an English collator instead, matching
        // numeric mode and case-insensitive comparison.
        QCollator collator(QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale());
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            model.sort(0, order);
            // order() lists fetched row indices in the order they are shown.
            const std::vector<int> &shown = model.order();
            QCOMPARE(shown.size(), rows.size());
            bool inNulls = false;
            for (size_t i = 0; i < shown.size(); ++i) {
                const bool isNull = !rows[size_t(shown[i])][0].has_value();
                // Once a NULL is seen, every later row must be NULL too, which keeps NULLs last in
                // both directions.
                QVERIFY2(!inNulls || isNull, "a value after a NULL");
                inNulls = isNull;
                if (i == 0 || isNull)
                    continue;
                const int a = shown[i - 1];
                const int b = shown[i];
                if (!rows[size_t(a)][0].has_value())
                    continue;
                const int c = collator.compare(QString::fromUtf8(*rows[size_t(a)][0]), QString::fromUtf8(*rows[size_t(b)][0]));
                const int directed = order == Qt::AscendingOrder ? c : -c;
                // Equal keys must keep their fetched order; that is the stability check.
                QVERIFY2(directed < 0 || (directed == 0 && a < b),
                         qPrintable(QStringLiteral("%1 before %2").arg(QString::fromUtf8(*rows[size_t(a)][0]),
                                                                      QString::fromUtf8(*rows[size_t(b)][0]))));
            }
        }
    }

#if defined(TELLMORA_ICU_COLLATION)
    // The text sort orders exactly as comparing each pair with the collator's
    // UTF-8 comparison does (ties in fetched order, NULLs last), on values that
    // share long starts, hold numbers, differ in case or accents only, are
    // empty, ill-formed or long, on the small path and the parallel one.
    void textSortMatchesPairwiseCollation_data()
    {
        QTest::addColumn<int>("rowCount");
        QTest::newRow("few") << 3000;
        QTest::newRow("parallel") << 110000;
    }
    void textSortMatchesPairwiseCollation()
    {
        QFETCH(int, rowCount);
        const char *const starts[] = {"ORDER-2024-", "order-2024-", "https://example.com/items/",
                                      "/home/user/projects/", "user@example.org", "file", "", "Ä", "a"};
        // The byte sequences mix decomposed and precomposed accents, digit forms, punctuation, and
        // the ill-formed UTF-8 named in the comment above.
        const char *const parts[] = {"a",  "A",  "é",    "e\xcc\x81", "É",    "1",    "01",   "001", "10",
                                     "9",  "99", "0",    ".",           "-",    " ",    "_",    "ß",   "ss",
                                     "ö",  "Z",  "\xff", "\xe2\x82",   "\xed\xa0\x80", "\xc0\xaf", "😀", "ǆ",
                                     "1.5", "½", "x", "Item", "item"};
        const int startCount = int(sizeof starts / sizeof *starts);
        const int partCount = int(sizeof parts / sizeof *parts);
        std::vector<std::vector<TypedCell>> rows;
        quint32 seed = 777;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (int r = 0; r < rowCount; ++r) {
            // One pick decides the row's shape: one in 40 rows is NULL, the start is chosen by
            // pick % startCount, and one in 3 rows gets a seven-digit zero-padded number.
            const quint32 pick = next() >> 8;
            if (pick % 40 == 0) {
                rows.push_back({TypedCell()});
                continue;
            }
            QByteArray text = starts[pick % startCount];
            if (pick % 3 == 0)
                text += QByteArray::number((next() >> 8) % 100000).rightJustified(7, '0');
            const int length = int((next() >> 8) % 4);
            for (int i = 0; i < length; ++i)
                text += parts[(next() >> 8) % partCount];
            if (pick % 997 == 0) // a key past any fixed buffer
                text += QByteArray(300, 'q') + "é";
            rows.push_back({text});
        }
        ResultModel model;
        model.append(test::typedResult({{"t"}}, rows));

        const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
        UErrorCode status = U_ZERO_ERROR;
        // BCP 47 names use hyphens, while ICU locale IDs use underscores.
        UCollator *collator =
            ucol_open(locale.bcp47Name().replace(QLatin1Char('-'), QLatin1Char('_')).toLatin1().constData(), &status);
        QVERIFY(U_SUCCESS(status));
        // Normalisation makes decomposed and precomposed accents equal, and secondary strength
        // ignores case but not accents. Numeric collation orders digit runs by value, and
        // non-ignorable alternate handling keeps spaces and punctuation significant.
        ucol_setAttribute(collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
        ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
        QVERIFY(U_SUCCESS(status));
        // Compares the raw UTF-8 bytes of two non-NULL cells, which is how ill-formed input
        // reaches the collator unchanged.
        auto collate = [&](int a, int b) {
            UErrorCode s = U_ZERO_ERROR;
            const QByteArray &x = *rows[size_t(a)][0];
            const QByteArray &y = *rows[size_t(b)][0];
            return int(ucol_strcollUTF8(collator, x.data(), int32_t(x.size()), y.data(), int32_t(y.size()), &s));
        };
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            std::vector<int> expected(rows.size());
            for (size_t r = 0; r < rows.size(); ++r)
                expected[r] = int(r);
            // stable_sort keeps equal keys in fetched order. The comparator never puts a NULL
            // first, so NULLs end last whether the sort is ascending or descending.
            std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
                if (!rows[size_t(a)][0])
                    return false;
                if (!rows[size_t(b)][0])
                    return true;
                const int c = collate(a, b);
                return order == Qt::AscendingOrder ? c < 0 : c > 0;
            });
            model.sort(0, order);
            if (model.order() != expected) {
                // Reports only the first position where the model's order differs, with both rows'
                // texts.
                const auto at = std::mismatch(expected.begin(), expected.end(), model.order().begin());
                const int got = *at.second;
                const int want = *at.first;
                QFAIL(qPrintable(QStringLiteral("at %1: row %2 (%3) where row %4 (%5) belongs")
                                     .arg(at.first - expected.begin())
                                     .arg(got)
                                     .arg(QString::fromUtf8(rows[size_t(got)][0].value_or("NULL")))
                                     .arg(want)
                                     .arg(QString::fromUtf8(rows[size_t(want)][0].value_or("NULL")))));
            }
        }
        ucol_close(collator);
    }
#endif

    void chunksWhileSorted()
    {
        ResultModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The sort column and direction chosen before any rows exist still apply to rows that
        // arrive later.
        model.sort(0, Qt::DescendingOrder); // remembered before any rows
        // A chunk with columns but no rows sets the column count without inserting anything.
        model.append(test::typedResult({{"n", 23}, {"t"}}, {}));
        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.rowCount(), 0);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        model.append(test::typedResult({{"n", 23}, {"t"}}, {{v("1"), v("a")}, {v("3"), v("c")}}));
        // Sorted descending, the row ("3", "c") is shown first, so this persistent index starts at
        // row 0.
        QPersistentModelIndex three = model.index(0, 1);
        QCOMPARE(three.data().toString(), QStringLiteral("c"));
        model.append(test::typedResult({{"n", 23}, {"t"}}, {{v("2"), v("b")}, {v("4"), v("d")}}));
        // Each chunk with rows is reported with one rowsInserted signal, placed at its sorted
        // position.
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(column(model, 0), (QStringList{"4", "3", "2", "1"}));
        // After "4" is inserted ahead of it, the persistent index moves to row 1 and still refers
        // to the same cell.
        QCOMPARE(three.row(), 1);
        QCOMPARE(three.data().toString(), QStringLiteral("c"));
        // Fetched indices in shown order: "4" was fetched fourth (index 3), "3" second (1), "2"
        // third (2) and "1" first (0).
        QCOMPARE(model.order(), (std::vector<int>{3, 1, 2, 0}));
        // Rows copied ahead of their announcement stay invisible until announced.
        model.appendDeferred(test::typedResult({{"n", 23}, {"t"}}, {{v("7"), v("g")}}));
        model.appendDeferred(test::typedResult({{"n", 23}, {"t"}}, {{v("0"), v("z")}}));
        QCOMPARE(model.rowCount(), 4);
        // announceRows reports whether it had pending rows to make visible; a second call finds
        // none.
        QVERIFY(model.announceRows());
        QVERIFY(!model.announceRows());
        QCOMPARE(column(model, 0), (QStringList{"7", "4", "3", "2", "1", "0"}));
        QCOMPARE(three.data().toString(), QStringLiteral("c"));
        // A negative column returns to fetched order, which includes the deferred rows in the
        // order they were appended.
        model.sort(-1);
        QCOMPARE(column(model, 0), (QStringList{"1", "3", "2", "4", "7", "0"}));
        model.sort(0, Qt::DescendingOrder);
        // A chunk of another shape or without rows adds nothing.
        model.append(test::typedResult({{"x"}}, {{v("9")}}));
        // A default pg::Result is a chunk without rows.
        model.append(pg::Result());
        QCOMPARE(model.rowCount(), 6);

        // The sort column survives clear() and applies to the next statement.
        model.clear();
        model.append(test::typedResult({{"n", 23}}, {{v("1")}, {v("5")}}));
        QCOMPARE(column(model, 0), (QStringList{"5", "1"}));
        // Sorting by a column that does not exist returns to fetched order.
        model.sort(7, Qt::AscendingOrder);
        QCOMPARE(column(model, 0), (QStringList{"1", "5"}));
        // In fetched order the order list is empty rather than holding the identity order.
        QVERIFY(model.order().empty());
    }

    void display()
    {
        ResultModel model;
        const QByteArray exact(500, 'x');
        // The limit is 500 UTF-16 units: 499 'y' plus a two-unit character would end mid-pair at
        // 500, so the text stops after 499 and gains U+2026.
        const QByteArray longer = QByteArray(499, 'y') + "😀z";
        model.append(test::typedResult({{"n", 1700}, {"t"}},
                                       {{v("1"), v(exact)}, {TypedCell(), v(longer)}, {v("2"), v("a\nb")}}));
        QCOMPARE(model.data(model.index(0, 1)).toString().size(), 500);
        // Cut before a surrogate pair rather than through it.
        QCOMPARE(model.data(model.index(1, 1)).toString(), QString(499, QLatin1Char('y')) + QChar(0x2026));
        // The display shows a newline as U+21B5, while the edit text and the tooltip keep the raw
        // value.
        QCOMPARE(model.data(model.index(2, 1)).toString(), QStringLiteral("a\u21b5b"));
        QCOMPARE(model.data(model.index(2, 1), Qt::EditRole).toString(), QStringLiteral("a\nb"));
        QCOMPARE(model.data(model.index(2, 1), Qt::ToolTipRole).toString(), QStringLiteral("a\nb"));
        QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("NULL"));
        // A NULL's edit text is a null QString, which is what lets setData tell NULL apart from an
        // empty string. A NULL gets no tooltip, and it is shown italic with its own foreground.
        QVERIFY(model.data(model.index(1, 0), Qt::EditRole).toString().isNull());
        QVERIFY(!model.data(model.index(1, 0), Qt::ToolTipRole).isValid());
        QVERIFY(model.data(model.index(1, 0), Qt::FontRole).value<QFont>().italic());
        QVERIFY(model.data(model.index(1, 0), Qt::ForegroundRole).isValid());
        QVERIFY(!model.data(model.index(0, 0), Qt::ForegroundRole).isValid());
        // The column with a type number is right-aligned and the untyped one left-aligned.
        QCOMPARE(model.data(model.index(0, 0), Qt::TextAlignmentRole).value<Qt::Alignment>(),
                 Qt::AlignRight | Qt::AlignVCenter);
        QCOMPARE(model.data(model.index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>(),
                 Qt::AlignLeft | Qt::AlignVCenter);
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("t"));
        // Data for a row past the end is an invalid QVariant.
        QVERIFY(!model.data(model.index(9, 0)).isValid());
    }

    void editing()
    {
        ResultModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.append(test::typedResult({{"id", 23}, {"name"}, {"expr"}},
                                       {{v("1"), v("a"), v("x")}, {v("2"), TypedCell(), v("y")}, {v("3"), v("c"), v("z")}}));
        model.sort(0, Qt::DescendingOrder);
        QCOMPARE(column(model, 0), (QStringList{"3", "2", "1"}));
        // Without an edit target, no cell is editable.
        QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsEditable));

        // A target with a key brings back the fetched order and forgets the sort column.
        QSignalSpy targetChanged(&model, &ResultModel::editTargetChanged);
        // Setting a target with key columns emits editTargetChanged once and drops the sort, so
        // the grid shows rows in fetched order again.
        model.setEditTarget(itemsTarget());
        QCOMPARE(targetChanged.count(), 1);
        QCOMPARE(column(model, 0), (QStringList{"1", "2", "3"}));
        model.sort(0, Qt::DescendingOrder); // ignored while editable
        QCOMPARE(column(model, 0), (QStringList{"1", "2", "3"}));
        QVERIFY(model.flags(model.index(0, 1)) & Qt::ItemIsEditable);
        // The column with an empty name stays read-only.
        QVERIFY(!(model.flags(model.index(0, 2)) & Qt::ItemIsEditable));

        QSignalSpy changed(&model, &ResultModel::changesChanged);
        QVERIFY(model.setData(model.index(0, 1), QStringLiteral("new")));
        QVERIFY(model.hasChanges());
        QVERIFY(model.isEdited(0, 1));
        QVERIFY(model.data(model.index(0, 1), Qt::BackgroundRole).isValid());
        // Setting a cell back to its fetched value removes the change instead of recording an
        // edit.
        QVERIFY(model.setData(model.index(0, 1), QStringLiteral("a"))); // back to the fetched value
        QVERIFY(!model.hasChanges());
        model.setValue(1, 1, std::nullopt); // NULL to NULL records nothing
        QVERIFY(!model.hasChanges());
        QCOMPARE(changed.count(), 3);
        // The edit text of a NULL cell handed back unchanged stays NULL (a null
        // string stands for NULL); an empty text is ''.
        const QModelIndex nullCell = model.index(1, 1);
        QVERIFY(model.setData(nullCell, nullCell.data(Qt::EditRole)));
        QVERIFY(!model.hasChanges());
        QVERIFY(model.setData(nullCell, QString::fromLatin1("")));
        QCOMPARE(model.value(1, 1), std::optional<QByteArray>(QByteArray("")));
        model.setValue(1, 1, std::nullopt);
        QVERIFY(!model.hasChanges());
        QVERIFY(!model.setData(model.index(0, 2), QStringLiteral("no")));
        // Only the edit role is accepted by setData.
        QVERIFY(!model.setData(model.index(0, 1), QStringLiteral("no"), Qt::DisplayRole));

        model.setValue(2, 1, QByteArray("C"));
        model.setValue(0, 1, QByteArray("A"));
        model.setValue(0, 0, QByteArray("10")); // changes the key: still addressed by the fetched key
        model.setValue(1, 1, QByteArray("B"));
        model.toggleDeleted({1});
        // A row marked deleted can no longer be edited and is drawn struck out.
        QVERIFY(!(model.flags(model.index(1, 1)) & Qt::ItemIsEditable));
        QVERIFY(model.data(model.index(1, 0), Qt::FontRole).value<QFont>().strikeOut());
        // addRow appends after the shown rows and returns the new row's index. Its header shows
        // "*", and its cells show an italic "DEFAULT" until they are set.
        const int added = model.addRow();
        QCOMPARE(added, 3);
        QCOMPARE(model.headerData(3, Qt::Vertical).toString(), QStringLiteral("*"));
        QCOMPARE(model.data(model.index(3, 0)).toString(), QStringLiteral("DEFAULT"));
        QVERIFY(model.data(model.index(3, 0), Qt::FontRole).value<QFont>().italic());
        model.setValue(3, 1, std::nullopt);
        QVERIFY(model.isEdited(3, 1) && !model.isEdited(3, 0));
        model.addRow();

        // The list holds deletes first, then updates in row order, then inserts. The deleted row 1
        // yields no update even though its name was set to "B". The update for row 0 is keyed by
        // the fetched id "1", not the new "10". The second new row, left untouched, inserts with
        // no cells.
        const std::vector<catalog::RowEdit> edits = model.changes();
        QCOMPARE(edits.size(), size_t(5));
        QCOMPARE(edits[0].kind, catalog::RowEdit::Delete);
        QCOMPARE(edits[0].keyValues, (std::vector<std::optional<QByteArray>>{QByteArray("2")}));
        QCOMPARE(edits[1].kind, catalog::RowEdit::Update);
        QCOMPARE(edits[1].keyValues, (std::vector<std::optional<QByteArray>>{QByteArray("1")}));
        QCOMPARE(edits[1].cells.size(), size_t(2));
        QCOMPARE(edits[1].cells[0].column, 0);
        QCOMPARE(edits[1].cells[1].value, std::optional<QByteArray>("A"));
        QCOMPARE(edits[2].keyValues, (std::vector<std::optional<QByteArray>>{QByteArray("3")}));
        QCOMPARE(edits[3].kind, catalog::RowEdit::Insert);
        QCOMPARE(edits[3].cells.size(), size_t(1));
        QVERIFY(!edits[3].cells[0].value.has_value());
        QVERIFY(edits[4].cells.empty());

        // Deleting a new row removes it for good; deleting a fetched row twice restores it.
        model.toggleDeleted({4, 1, 1});
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.changes().size(), size_t(4));
        QCOMPARE(model.changes()[0].kind, catalog::RowEdit::Delete);
        // Discarding drops new rows and all edits but keeps the edit target.
        model.discardChanges();
        QVERIFY(!model.hasChanges());
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.editTarget().table, QStringLiteral("items"));

        // setNull ignores cells that are not editable.
        model.setNull({model.index(0, 1), model.index(0, 2)});
        QCOMPARE(model.changes().size(), size_t(1));
        QCOMPARE(model.changes()[0].cells.size(), size_t(1));
        QVERIFY(!model.value(0, 1).has_value());
        // clear() also forgets the edit target, so a new result starts out read-only.
        model.clear();
        QVERIFY(model.editTarget().keyColumns.empty());
        QVERIFY(!model.hasChanges());
    }

    // Grid rows with one key show one row of the table: their changes become
    // one edit, in the place of the first of them, or a conflict naming both.
    void rowsThatShowOneTableRow()
    {
        ResultModel model;
        // Rows 0 and 2 both carry id 1, so they show the same table row.
        model.append(test::typedResult({{"id", 23}, {"name"}, {"expr"}},
                                       {{v("1"), v("a"), v("x")}, {v("2"), v("b"), v("y")}, {v("1"), v("a"), v("z")}}));
        model.setEditTarget(itemsTarget());
        model.setValue(2, 1, QByteArray("A"));
        model.setValue(1, 1, QByteArray("B"));
        // The edits to rows 2 and 0 merge into one update at row 0's place, with columns 0 and 1
        // in column order, and no conflict is reported.
        model.setValue(0, 0, QByteArray("10"));
        QCOMPARE(model.conflictingChanges(), QString());
        std::vector<catalog::RowEdit> edits = model.changes();
        QCOMPARE(edits.size(), size_t(2));
        QCOMPARE(edits[0].keyValues, (std::vector<std::optional<QByteArray>>{QByteArray("1")}));
        QCOMPARE(edits[0].cells.size(), size_t(2));
        QCOMPARE(edits[0].cells[0].column, 0);
        QCOMPARE(edits[0].cells[0].value, std::optional<QByteArray>("10"));
        QCOMPARE(edits[0].cells[1].column, 1);
        QCOMPARE(edits[0].cells[1].value, std::optional<QByteArray>("A"));
        QCOMPARE(edits[1].keyValues, (std::vector<std::optional<QByteArray>>{QByteArray("2")}));

        // Row 0 now sets name to NULL while row 2 sets it to "A". The conflict message numbers the
        // rows from 1 and shows the key.
        model.setValue(0, 1, std::nullopt);
        QCOMPARE(model.conflictingChanges(),
                 QStringLiteral("Rows 1 and 3 show the same row of public.items (id = 1) and change it differently; "
                                "change it in one of them only. Nothing was saved."));
    }

    void darkBackgrounds()
    {
        ResultModel model;
        model.append(test::typedResult({{"id", 23}, {"name"}, {"e"}}, {{v("1"), v("a"), v("x")}}));
        model.setEditTarget(itemsTarget());
        model.toggleDeleted({0});
        // Deleted rows are light red on the default palette.
        QCOMPARE(model.data(model.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor("#ffd7d7"));
        QPalette dark = QApplication::palette();
        dark.setColor(QPalette::Base, QColor(20, 20, 20));
        // Background colours follow the application's Base colour at the time data() is asked for,
        // so the same cell turns dark red without the model being reset.
        QApplication::setPalette(dark);
        QCOMPARE(model.data(model.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor("#6e2828"));
        model.addRow();
        QCOMPARE(model.data(model.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor("#285a32"));
        // Restores the default palette so it does not leak into anything that runs after this
        // test.
        QApplication::setPalette(QPalette());
    }
};

QTEST_MAIN(TestResultModel)
#include "tst_resultmodel.moc"
