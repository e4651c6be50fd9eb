#pragma once

#include "catalog/rows/EditTarget.h"
#include "pg/Result.h"
#include "pg/RowStore.h"

#include <QAbstractTableModel>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tellmora {

// The table model of every result grid: the rows of one statement as they
// arrive, a sort order of its own, and pending edits of an editable result.
// Model rows are the fetched rows (through the sort order), then new rows.
class ResultModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using Cell = std::optional<QByteArray>; // nullopt: NULL

    explicit ResultModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    void clear();
    // One result (a chunk) of the current statement.
    void append(const pg::Result &result);
    // Copies the chunk's rows now but announces them only with announceRows(),
    // so a view streaming a large result relayouts a few times a second.
    void appendDeferred(const pg::Result &result);
    bool announceRows(); // false when nothing was waiting
    void setEditTarget(const catalog::EditTarget &target);

    const pg::RowStore &rows() const { return m_rows; }
    const catalog::EditTarget &editTarget() const { return m_editTarget; }
    // The fetched row shown at each position; empty means fetched order.
    const std::vector<int> &order() const { return m_order; }
    int fetchedRowCount() const { return m_fetched; }

    // The cell as shown; nullopt for NULL and for an unset cell of a new row.
    Cell value(int row, int column) const;
    bool isEdited(int row, int column) const;
    void setValue(int row, int column, const Cell &value);
    void setNull(const QList<QModelIndex> &indexes);
    int addRow();
    void toggleDeleted(const QList<int> &rows);
    bool hasChanges() const;
    // One edit per table row: grid rows that show one row of the table (a
    // join can repeat it) give one statement together when their changes agree.
    std::vector<catalog::RowEdit> changes() const;
    // Why the pending changes cannot be saved as they are: two grid rows show
    // one row of the table and change it differently. Empty when they can.
    QString conflictingChanges() const;
    void discardChanges();
    // The pending changes were saved: what the grid shows becomes the rows,
    // no longer pending. Returns how many added rows are left out, having
    // cells the server filled in.
    int markChangesSaved();

signals:
    void changesChanged();
    void editTargetChanged();

private:
    void applySort();
    bool editable() const { return !m_editTarget.keyColumns.empty(); }
    int fetchedRow(int row) const { return m_order.empty() ? row : m_order[size_t(row)]; }
    std::vector<Cell> keyValues(int fetchedRow) const;
    std::vector<catalog::RowEdit> collectChanges(QString *conflict) const;
    // The fetched cell holds bytes that are not UTF-8; such a cell is read-only.
    bool notUtf8(int fetchedRow, int column) const;
    static QString notUtf8Reason();

    pg::RowStore m_rows;
    std::vector<bool> m_numericColumns;
    catalog::EditTarget m_editTarget;
    std::map<std::pair<int, int>, Cell> m_edits; // (fetched row, column), ordered for changes()
    mutable std::map<std::pair<int, int>, bool> m_notUtf8; // large cells checked so far
    std::set<int> m_deletedRows;
    std::vector<std::vector<std::optional<Cell>>> m_newRows; // outer nullopt: not set
    std::vector<int> m_order;
    int m_fetched = 0; // fetched rows announced to views; the store may hold more
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

} // namespace tellmora
