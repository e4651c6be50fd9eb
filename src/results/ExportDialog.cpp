/*
 * Collects how query result rows are exported: which rows, which format and its options, and
 * whether they go to a file or the clipboard. The constructor fills the row and format lists from
 * the counts and the last accepted format. Each change of format, row scope or destination reruns
 * updateEnabled, which enables only the fields the chosen format reads and disables OK when the
 * chosen scope has no rows. After the dialog is accepted, callers read scope, options, toClipboard
 * and path. Accept asks for a path when writing to a file and remembers the format for the next
 * dialog.
 */
#include "results/ExportDialog.h"

#include "ui_ExportDialog.h"

#include <QFileDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace tellmora {

namespace {
// Shared by every dialog in the process. It is set on accept or through setLastFormat, and the
// constructor preselects it.
catalog::ExportFormat lastFormat = catalog::ExportFormat::Csv;
}

ExportDialog::ExportDialog(const Counts &counts, const QString &table, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ExportDialog)
    , counts(counts)
{
    ui->setupUi(this);
    // A quote or a line break as delimiter would make fields that no CSV reader splits back.
    ui->delimiter->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^\"\\r\\n]")), ui->delimiter));
    ui->rows->addItem(tr("Fetched rows (%1)").arg(counts.fetched), int(Fetched));
    ui->rows->addItem(tr("Selected rows (%1)").arg(counts.selected), int(Selected));
    // After a partial fetch the fetched count is not the total, so no number is shown.
    ui->rows->addItem(counts.partial ? tr("All rows (runs the query again)") : tr("All rows (%1)").arg(counts.fetched),
                      int(All));
    // Preselects selected rows when there are any. For example, 3 selected rows gives index 1, and
    // 0 gives fetched rows at index 0.
    ui->rows->setCurrentIndex(counts.selected > 0 ? 1 : 0);

    // Each enum value from 0 up to SqlBulkInsert becomes an item, with its integer as item data,
    // which format() and findData convert back.
    for (int f = 0; f <= int(catalog::ExportFormat::SqlBulkInsert); ++f)
        ui->format->addItem(catalog::formatName(catalog::ExportFormat(f)), f);
    ui->format->setCurrentIndex(ui->format->findData(int(lastFormat)));
    if (!table.isEmpty())
        ui->table->setText(table);

    connect(ui->buttons, &QDialogButtonBox::accepted, this, &ExportDialog::accept);
    connect(ui->buttons, &QDialogButtonBox::rejected, this, &ExportDialog::reject);
    connect(ui->format, &QComboBox::currentIndexChanged, this, &ExportDialog::updateEnabled);
    connect(ui->rows, &QComboBox::currentIndexChanged, this, &ExportDialog::updateEnabled);
    connect(ui->toFile, &QRadioButton::toggled, this, &ExportDialog::updateEnabled);
    connect(ui->browse, &QPushButton::clicked, this, &ExportDialog::browse);
    // Runs once so the initial state matches the preselected format and scope before any signal
    // fires.
    updateEnabled();
}

ExportDialog::~ExportDialog()
{
    delete ui;
}

int ExportDialog::scope() const
{
    return ui->rows->currentData().toInt();
}

catalog::ExportFormat ExportDialog::format() const
{
    return catalog::ExportFormat(ui->format->currentData().toInt());
}

catalog::ExportOptions ExportDialog::options() const
{
    catalog::ExportOptions o;
    o.format = format();
    o.header = ui->header->isChecked();
    const QString delimiter = ui->delimiter->text();
    // Only the first character is used, and an empty field falls back to a comma.
    o.delimiter = delimiter.isEmpty() ? QLatin1Char(',') : delimiter.front();
    o.nullText = ui->nullText->text();
    o.tableName = ui->table->text().isEmpty() ? QStringLiteral("table_name") : ui->table->text();
    o.rowsPerStatement = ui->bulkRows->value();
    return o;
}

bool ExportDialog::toClipboard() const
{
    return ui->toClipboard->isChecked();
}

QString ExportDialog::path() const
{
    return ui->path->text();
}

void ExportDialog::updateEnabled()
{
    const int f = int(format());
    ui->header->setEnabled(f < 3);
    const bool csv = format() == catalog::ExportFormat::Csv;
    ui->delimiterLabel->setEnabled(csv);
    ui->delimiter->setEnabled(csv);
    const bool sql = format() == catalog::ExportFormat::SqlInsert || format() == catalog::ExportFormat::SqlBulkInsert;
    ui->nullLabel->setEnabled(!sql);
    ui->nullText->setEnabled(!sql);
    // What each format writes for NULL while the field is left empty.
    switch (format()) {
    case catalog::ExportFormat::Csv:
    case catalog::ExportFormat::Tsv:
        ui->nullText->setPlaceholderText(tr("nothing"));
        break;
    case catalog::ExportFormat::TextTable:
        ui->nullText->setPlaceholderText(QStringLiteral("[NULL]"));
        break;
    case catalog::ExportFormat::SqlInsert:
    case catalog::ExportFormat::SqlBulkInsert:
        ui->nullText->setPlaceholderText(QStringLiteral("NULL"));
        break;
    }
    ui->tableLabel->setEnabled(sql);
    ui->table->setEnabled(sql);
    const bool bulk = format() == catalog::ExportFormat::SqlBulkInsert;
    ui->bulkLabel->setEnabled(bulk);
    ui->bulkRows->setEnabled(bulk);
    ui->path->setEnabled(ui->toFile->isChecked());
    ui->browse->setEnabled(ui->toFile->isChecked());

    // An empty selected scope disables OK below. A partial query with the All scope only gets a
    // note, which differs between clipboard and file.
    const bool noneSelected = scope() == Selected && counts.selected == 0;
    if (noneSelected)
        ui->note->setText(tr("No rows are selected."));
    else if (scope() == All && counts.partial)
        ui->note->setText(toClipboard() ? tr("Only fetched rows can be copied to the clipboard.")
                                        : tr("The query was stopped at %1 rows; all of them means running it again "
                                             "and writing the rows as they arrive.")
                                              .arg(counts.fetched));
    else
        ui->note->clear();
    ui->buttons->button(QDialogButtonBox::Ok)->setEnabled(!noneSelected);
}

void ExportDialog::browse()
{
    QString start = ui->path->text();
    // With no path typed, the suggested name is "result." plus the current format's suffix.
    if (start.isEmpty())
        start = QStringLiteral("result.") + catalog::fileSuffix(format());
    const QString chosen =
        QFileDialog::getSaveFileName(this, tr("Export Rows"), start, catalog::fileFilter(format()));
    // A cancelled save dialog returns an empty string, so the current path is left untouched.
    if (!chosen.isEmpty())
        ui->path->setText(chosen);
}

void ExportDialog::accept()
{
    // Writing to a file with no path opens the save dialog. Cancelling it keeps this dialog open
    // and leaves lastFormat unchanged.
    if (!toClipboard() && ui->path->text().isEmpty()) {
        browse();
        if (ui->path->text().isEmpty())
            return;
    }
    // Stored only on a successful accept, so a rejected dialog does not change the next default.
    lastFormat = format();
    QDialog::accept();
}

// Lets callers preset the format the next dialog opens with.
void ExportDialog::setLastFormat(catalog::ExportFormat format)
{
    lastFormat = format;
}

} // namespace tellmora
