/*
 * Tests the export dialog: which fields each format enables, whether the NULL placeholder matches
 * what catalog::exportRows writes from the dialog's own options, the row scopes and their notes,
 * option defaults and delimiter filtering, the remembered last format, and the file chooser that
 * OK opens when no path is given. Each test builds a dialog from a three-value brace list and a
 * table name, then reaches its widgets by object name through child and drives them directly. The
 * remembered format is shared by every dialog, so the test that changes it sets it back to Csv at
 * its end.
 */
#include "../catalog/TypedResult.h"

#include "results/ExportDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

using namespace tellmora;
using catalog::ExportFormat;

namespace {

// Looks a widget up by object name and stops the whole run with qFatal if it is missing, so a
// renamed widget fails loudly instead of being dereferenced as null.
template <typename T>
T *child(QDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no %s", name);
    return widget;
}

// The OK button of the dialog's button box named "buttons".
QPushButton *ok(QDialog &dialog)
{
    return child<QDialogButtonBox>(dialog, "buttons")->button(QDialogButtonBox::Ok);
}

} // namespace

class TestExportDialog : public QObject
{
    Q_OBJECT

private slots:
    // Expects Csv because lastFormatRememberedExceptAfterCancel, which changes the shared format,
    // runs later and restores Csv before it ends.
    void firstDialogStartsAtCsv()
    {
        ExportDialog dialog({10, 0, false}, QString(), nullptr);
        QCOMPARE(dialog.format(), ExportFormat::Csv);
        QCOMPARE(child<QComboBox>(dialog, "rows")->currentText(), QStringLiteral("Fetched rows (10)"));
        // With false as the third value, the All rows entry shows the same count as the fetched
        // rows.
        QCOMPARE(child<QComboBox>(dialog, "rows")->itemText(2), QStringLiteral("All rows (10)"));
        QCOMPARE(dialog.size(), QSize(520, 420));
    }

    void enabledWidgetsPerFormat_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QList<bool>>("enabled"); // header, delimiter, nullText, table, bulkRows
        // Each row's first value is an index in the format combo box, in the order csv, tsv, text,
        // insert, bulk.
        QTest::newRow("csv") << 0 << QList<bool>{true, true, true, false, false};
        QTest::newRow("tsv") << 1 << QList<bool>{true, false, true, false, false};
        QTest::newRow("text") << 2 << QList<bool>{true, false, true, false, false};
        QTest::newRow("insert") << 3 << QList<bool>{false, false, false, true, false};
        QTest::newRow("bulk") << 4 << QList<bool>{false, false, false, true, true};
    }
    void enabledWidgetsPerFormat()
    {
        QFETCH(int, format);
        QFETCH(QList<bool>, enabled);
        ExportDialog dialog({10, 2, false}, QStringLiteral("public.items"), nullptr);
        child<QComboBox>(dialog, "format")->setCurrentIndex(format);
        const QList<bool> actual{child<QCheckBox>(dialog, "header")->isEnabled(),
                                 child<QLineEdit>(dialog, "delimiter")->isEnabled(),
                                 child<QLineEdit>(dialog, "nullText")->isEnabled(),
                                 child<QLineEdit>(dialog, "table")->isEnabled(),
                                 child<QSpinBox>(dialog, "bulkRows")->isEnabled()};
        QCOMPARE(actual, enabled);
        // Each label must be enabled or disabled together with its field.
        QCOMPARE(child<QLabel>(dialog, "delimiterLabel")->isEnabled(), enabled[1]);
        QCOMPARE(child<QLabel>(dialog, "tableLabel")->isEnabled(), enabled[3]);
        QCOMPARE(child<QLabel>(dialog, "bulkLabel")->isEnabled(), enabled[4]);
    }

    // The NULL field's placeholder says what the format writes for NULL while
    // the field is empty: the dialog's own options, exported, show it.
    void nullPlaceholderPerFormat_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("csv") << 0 << QStringLiteral("nothing");
        QTest::newRow("tsv") << 1 << QStringLiteral("nothing");
        QTest::newRow("text") << 2 << QStringLiteral("[NULL]");
        QTest::newRow("insert") << 3 << QStringLiteral("NULL");
        QTest::newRow("bulk") << 4 << QStringLiteral("NULL");
    }
    void nullPlaceholderPerFormat()
    {
        QFETCH(int, format);
        QFETCH(QString, placeholder);
        // Opened at another format first: the placeholder follows the choice.
        ExportDialog dialog({1, 0, false}, QStringLiteral("t"), nullptr);
        auto *formats = child<QComboBox>(dialog, "format");
        // Going through a different index first makes the final setCurrentIndex a real change.
        // Format 2 goes 0 then 2, and every other format goes 2 then itself, so the placeholder
        // comes from the change and not from the initial state.
        formats->setCurrentIndex(format == 2 ? 0 : 2);
        formats->setCurrentIndex(format);
        QCOMPARE(child<QLineEdit>(dialog, "nullText")->placeholderText(), placeholder);

        // One column named v with a single row holding NULL.
        const pg::RowStore store = test::typedStore({{"v", 25}}, {{std::nullopt}});
        const QString out = catalog::exportRows(store, dialog.options());
        // An empty NULL field writes nothing, so the output is the header "v", then an empty line
        // for the NULL row.
        if (placeholder == QLatin1String("nothing"))
            QCOMPARE(out, QStringLiteral("v\n\n"));
        else
            QVERIFY2(out.contains(placeholder), qPrintable(out));
        // The SQL formats write NULL itself and not the text format's "[NULL]" marker, which also
        // contains "NULL".
        if (placeholder == QLatin1String("NULL"))
            QVERIFY2(!out.contains(QStringLiteral("[NULL]")), qPrintable(out));
    }

    void scopesAndNotes()
    {
        // 100000 fetched rows, none selected, and true as the third value, which changes the All
        // rows label and adds the note about the stop.
        ExportDialog dialog({100000, 0, true}, QString(), nullptr);
        auto *rows = child<QComboBox>(dialog, "rows");
        auto *note = child<QLabel>(dialog, "note");
        QCOMPARE(rows->itemText(2), QStringLiteral("All rows (runs the query again)"));
        rows->setCurrentIndex(1);
        QCOMPARE(dialog.scope(), int(ExportDialog::Selected));
        QCOMPARE(note->text(), QStringLiteral("No rows are selected."));
        // The Selected scope with no selected rows keeps OK disabled until another scope is
        // chosen.
        QVERIFY(!ok(dialog)->isEnabled());
        rows->setCurrentIndex(2);
        QVERIFY(ok(dialog)->isEnabled());
        QVERIFY(note->text().startsWith(QStringLiteral("The query was stopped at 100000 rows")));
        // A clipboard destination disables the path field and limits the export to fetched rows,
        // which the note says.
        child<QRadioButton>(dialog, "toClipboard")->setChecked(true);
        QCOMPARE(note->text(), QStringLiteral("Only fetched rows can be copied to the clipboard."));
        QVERIFY(!child<QLineEdit>(dialog, "path")->isEnabled());
        rows->setCurrentIndex(0);
        QCOMPARE(note->text(), QString());

        // With 3 selected rows the dialog opens at the Selected scope.
        ExportDialog selected({10, 3, false}, QString(), nullptr);
        QCOMPARE(selected.scope(), int(ExportDialog::Selected));
    }

    void options()
    {
        ExportDialog dialog({10, 0, false}, QString(), nullptr);
        // A cleared delimiter or table field falls back to a comma and "table_name" in options().
        child<QLineEdit>(dialog, "delimiter")->clear();
        child<QLineEdit>(dialog, "table")->clear();
        child<QLineEdit>(dialog, "nullText")->setText(QStringLiteral("\\N"));
        child<QSpinBox>(dialog, "bulkRows")->setValue(7);
        const catalog::ExportOptions o = dialog.options();
        QCOMPARE(o.delimiter, QLatin1Char(','));
        QCOMPARE(o.tableName, QStringLiteral("table_name"));
        QCOMPARE(o.nullText, QStringLiteral("\\N"));
        QCOMPARE(o.rowsPerStatement, 7);
        // options() itself leaves rows empty and maxRows at zero.
        QVERIFY(o.rows.empty() && o.maxRows == 0);

        // A quote or a line break is no delimiter; a semicolon is.
        auto *delimiter = child<QLineEdit>(dialog, "delimiter");
        // The field refuses each of these characters, so it stays empty and options() falls back
        // to a comma.
        for (const char *typed : {"\"", "\n", "\r"}) {
            delimiter->clear();
            delimiter->insert(QString::fromLatin1(typed));
            QVERIFY(delimiter->text().isEmpty());
            QCOMPARE(dialog.options().delimiter, QLatin1Char(','));
        }
        delimiter->clear();
        // keyClicks types the semicolon as a user would, which the field accepts.
        QTest::keyClicks(delimiter, QStringLiteral(";"));
        QCOMPARE(dialog.options().delimiter, QLatin1Char(';'));
    }

    void lastFormatRememberedExceptAfterCancel()
    {
        {
            ExportDialog dialog({10, 0, false}, QString(), nullptr);
            child<QComboBox>(dialog, "format")->setCurrentIndex(int(ExportFormat::SqlBulkInsert));
            child<QRadioButton>(dialog, "toClipboard")->setChecked(true);
            // The clipboard destination lets accept() succeed without a path, and the accepted
            // format becomes the remembered one.
            dialog.accept();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        {
            ExportDialog dialog({10, 0, false}, QString(), nullptr);
            QCOMPARE(dialog.format(), ExportFormat::SqlBulkInsert);
            child<QComboBox>(dialog, "format")->setCurrentIndex(int(ExportFormat::Tsv));
            // A rejected dialog leaves the remembered format at SqlBulkInsert.
            dialog.reject();
        }
        ExportDialog dialog({10, 0, false}, QString(), nullptr);
        QCOMPARE(dialog.format(), ExportFormat::SqlBulkInsert);
        // Puts the shared format back so that later dialogs start at Csv again.
        ExportDialog::setLastFormat(ExportFormat::Csv);
    }

    void okWithoutPathAsksForOne()
    {
        ExportDialog dialog({10, 0, false}, QString(), nullptr);
        QString startName;
        // accept() blocks while the modal file chooser is open, so a zero timer inspects it from
        // inside that event loop. It also scans the visible top-level widgets in case the chooser
        // is not the active modal widget.
        QTimer::singleShot(0, this, [&] {
            auto *files = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!files) {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (auto *f = qobject_cast<QFileDialog *>(w); f && f->isVisible())
                        files = f;
            }
            QVERIFY(files);
            // Reads the suggested file name, then cancels the chooser.
            startName = files->selectedFiles().value(0);
            files->reject();
        });
        dialog.accept();
        QVERIFY(startName.endsWith(QStringLiteral("result.csv")));
        // Cancelling the chooser leaves the export dialog unaccepted.
        QCOMPARE(dialog.result(), 0); // still open, not accepted
    }
};

QTEST_MAIN(TestExportDialog)
#include "tst_exportdialog.moc"
