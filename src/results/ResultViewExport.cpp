// ResultView's exports: to a file through the dialog, and to the clipboard.

#include "results/ResultView.h"

#include "catalog/names/Names.h"
#include "results/ExportDialog.h"
#include "results/SaveFile.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QSaveFile>
#include <QTableView>
#include <QTextStream>

#include <algorithm>
#include <set>

namespace tellmora {

// Only the format and, when the model's edit target names a table, a table name are filled in;
// without a table the name keeps its default. The schema, when there is one, is joined with a dot.
catalog::ExportOptions ResultView::exportOptions(catalog::ExportFormat format) const
{
    catalog::ExportOptions options;
    options.format = format;
    const catalog::EditTarget &target = m_model->editTarget();
    if (!target.table.isEmpty()) {
        // Each part quoted on its own, so a dot inside a name stays part of it.
        const QString table = catalog::scope::quoted(target.table);
        options.tableName = target.schema.isEmpty() ? table : catalog::scope::quoted(target.schema) + QLatin1Char('.') + table;
    }
    return options;
}

std::vector<int> ResultView::selectedRows() const
{
    // selectedIndexes gives one index per selected cell, so a row with several selected cells
    // would come back several times; the set keeps each row once.
    std::set<int> seen;
    std::vector<int> rows;
    for (const QModelIndex &index : m_grid->selectionModel()->selectedIndexes())
        if (seen.insert(index.row()).second)
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    // The selection holds grid positions, and order maps each one to a row of the model; a
    // position past the end of order stays as it is. For example, grid rows 0 and 2 with order {5,
    // 3, 1} become 5 and 1. Sorting happens before the mapping, so the result follows grid order,
    // not model order.
    const std::vector<int> &order = m_model->order();
    for (int &r : rows)
        if (size_t(r) < order.size())
            r = order[size_t(r)];
    return rows;
}

bool ResultView::exportTo(const catalog::ExportOptions &options, const QString &path, QString *error) const
{
    // Rows still waiting to be announced are announced first, as every entry point here does.
    flushPending();
    QSaveFile file(path);
    if (!openSaveFile(file, QIODevice::WriteOnly | QIODevice::Text, error))
        return false;
    QTextStream stream(&file);
    catalog::exportRows(m_model->rows(), options, stream);
    stream.flush();
    // A failed write leaves the old file as it was.
    return commitSaveFile(file, error);
}

void ResultView::exportWithDialog()
{
    flushPending();
    // No columns means no result set at all; a result with columns but zero rows still reaches the
    // dialog.
    if (m_model->columnCount() == 0) {
        QMessageBox::information(this, tr("Export"), tr("There are no rows to export."));
        return;
    }
    ExportDialog::Counts counts;
    counts.fetched = m_model->rowCount();
    counts.selected = int(selectedRows().size());
    counts.partial = !m_allRowsFetched;
    ExportDialog dialog(counts, exportOptions(catalog::ExportFormat::SqlInsert).tableName, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    catalog::ExportOptions options = dialog.options();
    const int scope = dialog.scope();
    if (scope == ExportDialog::Selected)
        options.rows = selectedRows();
    // All differs from the fetched rows only while more rows remain. The view holds only the
    // fetched ones, so it hands the export on through exportAllRequested.
    const bool all = scope == ExportDialog::All && !m_allRowsFetched;
    // An empty row list, whether the scope is Fetched or Selected with nothing selected, falls
    // back to every row in grid order.
    if (options.rows.empty() && !all)
        options.rows = m_model->order();
    if (all) {
        if (dialog.toClipboard())
            QMessageBox::information(this, tr("Export"),
                                     tr("Only the rows that were fetched can be copied to the clipboard. Save them "
                                        "to a file instead."));
        else
            emit exportAllRequested(options, dialog.path());
        return;
    }
    if (dialog.toClipboard()) {
        QApplication::clipboard()->setText(catalog::exportRows(m_model->rows(), options));
        return;
    }
    QString error;
    if (!exportTo(options, dialog.path(), &error))
    {
        QMessageBox box(QMessageBox::Warning, tr("Export"), tr("Could not write %1: %2").arg(dialog.path(), error),
                        QMessageBox::Ok, this);
        // Plain text, so that a path or error containing markup characters is shown as written.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

void ResultView::copyAs(catalog::ExportFormat format)
{
    flushPending();
    if (m_model->columnCount() == 0)
        return;
    catalog::ExportOptions options = exportOptions(format);
    options.rows = selectedRows();
    // With nothing selected, the copy takes every row in grid order.
    if (options.rows.empty())
        options.rows = m_model->order();
    QApplication::clipboard()->setText(catalog::exportRows(m_model->rows(), options));
}

} // namespace tellmora
