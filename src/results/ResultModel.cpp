// ResultModel: the rows as they arrive and what the grid shows of each cell.

#include "results/ResultModel.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

namespace tellmora {

namespace {

constexpr int DisplayLimit = 500;
// Enough UTF-8 for more than DisplayLimit UTF-16 units, whatever the characters.
constexpr qsizetype DisplayBytes = 4 * DisplayLimit + 4;
constexpr int ToolTipBytes = 2000;

// Columns of these types are right-aligned in the grid.
bool isNumericOid(Oid type)
{
    switch (type) {
    case 20: case 21: case 23: case 26: case 700: case 701: case 790: case 1700:
        return true;
    default:
        return false;
    }
}

// Example: a 600-unit text keeps 500 units (499 if unit 500 would split a surrogate pair) plus
// "…". Each newline becomes a return-arrow glyph, so a cell stays on one line.
QString cutDisplay(QString text)
{
    if (text.size() > DisplayLimit) {
        qsizetype keep = DisplayLimit;
        if (text.at(keep - 1).isHighSurrogate())
            --keep; // never leave half a surrogate pair
        text.truncate(keep);
        text += QChar(0x2026);
    }
    text.replace(QLatin1Char('\n'), QChar(0x21B5));
    return text;
}

} // namespace

ResultModel::ResultModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int ResultModel::rowCount(const QModelIndex &parent) const
{
    // Only announced fetched rows count here, so chunks held back by appendDeferred stay out of
    // views. New rows follow them.
    return parent.isValid() ? 0 : m_fetched + int(m_newRows.size());
}

int ResultModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.columns.size());
}

ResultModel::Cell ResultModel::value(int row, int column) const
{
    // For a fetched row, a pending edit comes before the stored value. For a new row, a cell never
    // set gives nullopt, just like NULL.
    if (row < m_fetched) {
        const int f = fetchedRow(row);
        const auto edit = m_edits.find({f, column});
        if (edit != m_edits.end())
            return edit->second;
        if (m_rows.isNull(f, column))
            return std::nullopt;
        return m_rows.value(f, column).toByteArray();
    }
    const std::optional<Cell> &cell = m_newRows[size_t(row - m_fetched)][size_t(column)];
    return cell ? *cell : std::nullopt;
}

bool ResultModel::isEdited(int row, int column) const
{
    if (row < m_fetched)
        return m_edits.count({fetchedRow(row), column}) > 0;
    // A new-row cell counts as edited once it is set, even if it is set to NULL.
    return m_newRows[size_t(row - m_fetched)][size_t(column)].has_value();
}

QVariant ResultModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const int row = index.row();
    const int column = index.column();
    const bool fetched = row < m_fetched;
    // A new-row cell never given a value is shown as DEFAULT, because the server fills it in.
    const bool notSet = !fetched && !m_newRows[size_t(row - m_fetched)][size_t(column)].has_value();

    // The shown bytes without copying them; a view asks for many roles per cell.
    auto shown = [&]() -> std::optional<QByteArrayView> {
        if (!fetched) {
            const std::optional<Cell> &cell = m_newRows[size_t(row - m_fetched)][size_t(column)];
            if (!cell || !*cell)
                return std::nullopt;
            return QByteArrayView(**cell);
        }
        const int f = fetchedRow(row);
        // With no pending edits, this skips the map lookup that every role would otherwise pay
        // for.
        if (!m_edits.empty()) {
            const auto edit = m_edits.find({f, column});
            if (edit != m_edits.end())
                return edit->second ? std::optional<QByteArrayView>(QByteArrayView(*edit->second)) : std::nullopt;
        }
        if (m_rows.isNull(f, column))
            return std::nullopt;
        return m_rows.value(f, column);
    };

    switch (role) {
    // Example: for a 10 MB cell, only the first 2004 bytes are decoded, and cutDisplay then keeps
    // 500 units.
    case Qt::DisplayRole: {
        if (notSet)
            return QStringLiteral("DEFAULT");
        const auto bytes = shown();
        if (!bytes)
            return QStringLiteral("NULL");
        // Only the bytes that can be shown are decoded: a cell may hold hundreds of megabytes.
        return cutDisplay(QString::fromUtf8(bytes->first(std::min<qsizetype>(bytes->size(), DisplayBytes))));
    }
    // The editor gets the whole value. NULL gives a null QString, which setData turns back into
    // NULL.
    case Qt::EditRole: {
        const auto bytes = shown();
        return bytes ? QString::fromUtf8(*bytes) : QString();
    }
    case Qt::ToolTipRole: {
        const auto bytes = shown();
        if (!bytes)
            return {};
        QString tip = QString::fromUtf8(bytes->first(std::min<qsizetype>(bytes->size(), ToolTipBytes)));
        // Only fetched cells are checked: new and edited values come from editor text, which is
        // encoded to UTF-8.
        if (fetched && notUtf8(fetchedRow(row), column))
            tip += QStringLiteral("\n\n") + notUtf8Reason();
        return tip;
    }
    case Qt::FontRole: {
        // Only cells that differ get a font: a font per cell costs the view a
        // font lookup for every cell it paints or measures.
        const bool italic = !shown();
        const bool struck = fetched && !m_deletedRows.empty() && m_deletedRows.count(fetchedRow(row));
        if (!italic && !struck)
            return {};
        QFont font;
        font.setItalic(italic);
        font.setStrikeOut(struck);
        return font;
    }
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(
            (size_t(column) < m_numericColumns.size() && m_numericColumns[size_t(column)] ? Qt::AlignRight
                                                                                          : Qt::AlignLeft)
            | Qt::AlignVCenter));
    // Unchanged fetched cells have no background. Otherwise deleted wins over edited, and
    // everything in a new row gets the third colour. A Base colour lightness under 128 picks the
    // dark shades.
    case Qt::BackgroundRole: {
        const bool deleted = fetched && !m_deletedRows.empty() && m_deletedRows.count(fetchedRow(row));
        const bool edited = fetched && !deleted && !m_edits.empty() && m_edits.count({fetchedRow(row), column});
        if (fetched && !deleted && !edited)
            return {};
        const bool dark = QGuiApplication::palette().color(QPalette::Base).lightness() < 128;
        if (deleted)
            return QColor(dark ? "#6e2828" : "#ffd7d7");
        if (edited)
            return QColor(dark ? "#6e5f1e" : "#fff3be");
        return QColor(dark ? "#285a32" : "#d7f5d7");
    }
    case Qt::ForegroundRole:
        // NULL and DEFAULT are drawn in the disabled text colour, besides the italic from
        // FontRole.
        if (!shown())
            return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
        return {};
    default:
        return {};
    }
}

bool ResultModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // This refuses any cell that flags() keeps read-only: deleted rows, non-UTF-8 cells, key-less
    // targets.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    // A null variant stands for NULL, and so does a variant holding a null
    // string (what data() gives an editor for NULL): Qt 6 does not count that
    // variant as null.
    const bool null = value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isNull());
    setValue(index.row(), index.column(), null ? Cell() : Cell(value.toString().toUtf8()));
    return true;
}

QVariant ResultModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal) {
        if (section < 0 || size_t(section) >= m_rows.columns.size())
            return {};
        return m_rows.columns[size_t(section)].name;
    }
    if (section < 0 || section >= rowCount())
        return {};
    // Fetched rows are numbered by position, so a sorted grid still reads 1, 2, 3. New rows show
    // "*": with 3 fetched rows and one new row, the header reads 1, 2, 3, *.
    return section < m_fetched ? QVariant(section + 1) : QVariant(QStringLiteral("*"));
}

Qt::ItemFlags ResultModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags base = QAbstractTableModel::flags(index);
    if (!index.isValid() || !editable())
        return base;
    const size_t column = size_t(index.column());
    // A column with no table column name behind it cannot be written back.
    if (column >= m_editTarget.columnNames.size() || m_editTarget.columnNames[column].isEmpty())
        return base;
    if (column < m_editTarget.readOnly.size() && m_editTarget.readOnly[column])
        return base;
    // The deleted-row and UTF-8 checks apply to fetched rows only; every cell of a new row stays
    // editable.
    if (index.row() < m_fetched && m_deletedRows.count(fetchedRow(index.row())))
        return base;
    if (index.row() < m_fetched && notUtf8(fetchedRow(index.row()), index.column()))
        return base;
    return base | Qt::ItemIsEditable;
}

QString ResultModel::notUtf8Reason()
{
    return tr("These bytes are not valid UTF-8 (the \uFFFD stand for them), so the cell is read-only: an edit "
              "would replace them.");
}

bool ResultModel::notUtf8(int fetchedRow, int column) const
{
    // A SQL_ASCII database's values are passed on as stored, whatever their
    // encoding. Large values are checked once; small ones cost less to check
    // than to look up.
    constexpr qsizetype checkedAlways = 4096;
    if (m_rows.isNull(fetchedRow, column))
        return false;
    const QByteArrayView bytes = m_rows.value(fetchedRow, column);
    // Cells of up to 4096 bytes are validated on every call. Larger ones are validated once and
    // cached in the mutable m_notUtf8 by (fetched row, column); clear() and markChangesSaved()
    // empty the cache.
    if (bytes.size() <= checkedAlways)
        return !bytes.isValidUtf8();
    const auto known = m_notUtf8.find({fetchedRow, column});
    if (known != m_notUtf8.end())
        return known->second;
    const bool invalid = !bytes.isValidUtf8();
    m_notUtf8.emplace(std::make_pair(fetchedRow, column), invalid);
    return invalid;
}

void ResultModel::clear()
{
    beginResetModel();
    m_rows.clear();
    m_numericColumns.clear();
    m_editTarget = {};
    m_notUtf8.clear();
    m_edits.clear();
    m_deletedRows.clear();
    m_newRows.clear();
    m_order.clear();
    m_fetched = 0;
    endResetModel();
    // The signals come after the reset ends, so their receivers see the empty model.
    emit changesChanged();
    emit editTargetChanged();
}

void ResultModel::append(const pg::Result &result)
{
    appendDeferred(result);
    announceRows();
}

void ResultModel::appendDeferred(const pg::Result &result)
{
    if (result.columnCount() == 0)
        return;
    // The first chunk with columns sets the column set, so it resets the model and announces its
    // rows through the reset, not through an insert.
    if (m_rows.columns.empty()) {
        beginResetModel();
        m_rows.append(result);
        m_fetched = m_rows.rowCount;
        m_numericColumns.clear();
        for (const pg::RowStore::Column &column : m_rows.columns)
            m_numericColumns.push_back(isNumericOid(column.type));
        endResetModel();
        applySort();
        return;
    }
    // A later chunk with no rows or another column count is dropped. A matching chunk is stored
    // but stays hidden until announceRows.
    if (result.rowCount() == 0 || size_t(result.columnCount()) != m_rows.columns.size())
        return;
    m_rows.append(result);
}

bool ResultModel::announceRows()
{
    const int n = m_fetched;
    const int total = m_rows.rowCount;
    if (total == n)
        return false;
    // Example: with 100 rows announced and 250 stored, rows 100 to 249 are inserted. While sorted,
    // they join the end of m_order, so the order covers every fetched row before applySort sorts
    // again.
    beginInsertRows({}, n, total - 1);
    m_fetched = total;
    if (!m_order.empty())
        for (int r = n; r < total; ++r)
            m_order.push_back(r);
    endInsertRows();
    applySort();
    return true;
}

} // namespace tellmora
