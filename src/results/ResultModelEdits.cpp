// ResultModel's pending changes: edited cells, deleted and new rows, and the
// row edits they make.

#include "results/ResultModel.h"

#include <QStringList>

#include <algorithm>

namespace tellmora {

void ResultModel::setEditTarget(const catalog::EditTarget &target)
{
    if (!target.keyColumns.empty()) {
        m_sortColumn = -1;
        applySort();
    }
    m_editTarget = target;
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    emit editTargetChanged();
}

void ResultModel::setValue(int row, int column, const Cell &value)
{
    if (row < m_fetched) {
        const int f = fetchedRow(row);
        const bool fetchedNull = m_rows.isNull(f, column);
        const bool same = value ? (!fetchedNull && m_rows.value(f, column) == QByteArrayView(*value)) : fetchedNull;
        if (same)
            m_edits.erase({f, column});
        else
            m_edits[{f, column}] = value;
    } else {
        m_newRows[size_t(row - m_fetched)][size_t(column)] = value;
    }
    const QModelIndex changed = index(row, column);
    emit dataChanged(changed, changed);
    emit changesChanged();
}

void ResultModel::setNull(const QList<QModelIndex> &indexes)
{
    for (const QModelIndex &index : indexes)
        if (flags(index) & Qt::ItemIsEditable)
            setValue(index.row(), index.column(), std::nullopt);
}

int ResultModel::addRow()
{
    const int r = rowCount();
    beginInsertRows({}, r, r);
    m_newRows.emplace_back(size_t(columnCount()));
    endInsertRows();
    emit changesChanged();
    return r;
}

void ResultModel::toggleDeleted(const QList<int> &rows)
{
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end(), std::greater<int>());
    for (const int row : sorted) {
        if (row >= m_fetched) {
            beginRemoveRows({}, row, row);
            m_newRows.erase(m_newRows.begin() + (row - m_fetched));
            endRemoveRows();
            continue;
        }
        const int f = fetchedRow(row);
        if (!m_deletedRows.erase(f))
            m_deletedRows.insert(f);
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    emit changesChanged();
}

bool ResultModel::hasChanges() const
{
    return !m_edits.empty() || !m_deletedRows.empty() || !m_newRows.empty();
}

std::vector<ResultModel::Cell> ResultModel::keyValues(int fetchedRow) const
{
    std::vector<Cell> values;
    for (const int column : m_editTarget.keyColumns)
        values.push_back(m_rows.isNull(fetchedRow, column) ? Cell()
                                                           : Cell(m_rows.value(fetchedRow, column).toByteArray()));
    return values;
}

std::vector<catalog::RowEdit> ResultModel::changes() const
{
    return collectChanges(nullptr);
}

QString ResultModel::conflictingChanges() const
{
    QString conflict;
    collectChanges(&conflict);
    return conflict;
}

std::vector<catalog::RowEdit> ResultModel::collectChanges(QString *conflict) const
{
    // Rows are told apart by their key values: the edit target makes sure
    // they identify one row of the table. Each row of the table gets one
    // Delete or one Update, at the place of the first grid row that shows it.
    std::map<std::vector<Cell>, int> firstRow; // key values -> the first grid row changing that row
    std::map<std::vector<Cell>, size_t> updates; // key values -> index in out
    auto refuse = [&](int first, int second, const std::vector<Cell> &key) {
        if (!conflict || !conflict->isEmpty())
            return;
        QStringList parts;
        for (size_t i = 0; i < key.size() && i < m_editTarget.keyColumns.size(); ++i) {
            const size_t column = size_t(m_editTarget.keyColumns[i]);
            const QString value = key[i] ? QString::fromUtf8(*key[i]) : QStringLiteral("NULL");
            parts << m_editTarget.columnNames[column] + QStringLiteral(" = ") + value;
        }
        *conflict = tr("Rows %1 and %2 show the same row of %3 (%4) and change it differently; change it in "
                       "one of them only. Nothing was saved.")
                        .arg(first + 1)
                        .arg(second + 1)
                        .arg(m_editTarget.schema + QLatin1Char('.') + m_editTarget.table, parts.join(QLatin1String(", ")));
    };

    std::vector<catalog::RowEdit> out;
    for (const int row : m_deletedRows) {
        std::vector<Cell> key = keyValues(row);
        if (firstRow.emplace(key, row).second)
            out.push_back({catalog::RowEdit::Delete, std::move(key), {}});
    }
    for (auto it = m_edits.begin(); it != m_edits.end();) {
        const int row = it->first.first;
        std::vector<catalog::CellChange> cells;
        for (; it != m_edits.end() && it->first.first == row; ++it)
            cells.push_back({it->first.second, it->second});
        if (m_deletedRows.count(row))
            continue;
        std::vector<Cell> key = keyValues(row);
        const auto [first, isFirst] = firstRow.emplace(key, row);
        if (isFirst) {
            updates.emplace(key, out.size());
            out.push_back({catalog::RowEdit::Update, std::move(key), std::move(cells)});
            continue;
        }
        const auto update = updates.find(key);
        if (update == updates.end()) { // the row is deleted in another grid row
            refuse(std::min(first->second, row), std::max(first->second, row), key);
            continue;
        }
        // Changes of other columns join the first row's; one column set to two values is a conflict.
        std::vector<catalog::CellChange> &merged = out[update->second].cells;
        for (const catalog::CellChange &cell : cells) {
            const auto same = std::find_if(merged.begin(), merged.end(),
                                           [&](const catalog::CellChange &c) { return c.column == cell.column; });
            if (same == merged.end())
                merged.push_back(cell);
            else if (same->value != cell.value)
                refuse(first->second, row, key);
        }
        std::sort(merged.begin(), merged.end(),
                  [](const catalog::CellChange &l, const catalog::CellChange &r) { return l.column < r.column; });
    }
    for (const auto &newRow : m_newRows) {
        catalog::RowEdit edit{catalog::RowEdit::Insert, {}, {}};
        for (size_t c = 0; c < newRow.size(); ++c)
            if (newRow[c])
                edit.cells.push_back({int(c), *newRow[c]});
        out.push_back(std::move(edit));
    }
    return out;
}

void ResultModel::discardChanges()
{
    beginResetModel();
    m_edits.clear();
    m_deletedRows.clear();
    m_newRows.clear();
    endResetModel();
    emit changesChanged();
}

int ResultModel::markChangesSaved()
{
    // What the grid shows becomes the rows, so that exports, copies, the
    // sort and the text read the saved values: deleted rows go, edits
    // replace what was read, and added rows join them, but those with a
    // cell the server filled in (DEFAULT), whose value is not known here.
    std::vector<int> kept; // fetched rows, then added ones (from m_fetched on)
    for (int f = 0; f < m_fetched; ++f)
        if (!m_deletedRows.count(f))
            kept.push_back(f);
    int unknown = 0;
    for (size_t n = 0; n < m_newRows.size(); ++n) {
        const auto &cells = m_newRows[n];
        if (std::all_of(cells.begin(), cells.end(), [](const std::optional<Cell> &cell) { return cell.has_value(); }))
            kept.push_back(m_fetched + int(n));
        else
            ++unknown;
    }
    pg::RowStore saved = m_rows.fromCells(int(kept.size()), [&](int r, int c) -> std::optional<QByteArrayView> {
        const int row = kept[size_t(r)];
        const Cell *cell = nullptr;
        if (row >= m_fetched) {
            cell = &*m_newRows[size_t(row - m_fetched)][size_t(c)];
        } else if (const auto edit = m_edits.find({row, c}); edit != m_edits.end()) {
            cell = &edit->second;
        } else {
            if (m_rows.isNull(row, c))
                return std::nullopt;
            return m_rows.value(row, c);
        }
        return *cell ? std::optional<QByteArrayView>(QByteArrayView(**cell)) : std::nullopt;
    });
    beginResetModel();
    m_rows = std::move(saved);
    m_fetched = m_rows.rowCount;
    m_edits.clear();
    m_deletedRows.clear();
    m_newRows.clear();
    m_notUtf8.clear();
    m_order.clear();
    endResetModel();
    applySort();
    emit changesChanged();
    return unknown;
}

} // namespace tellmora
