// ResultView: its record model, how it is built (actions, layout, signals),
// and what its pages show: the grid, the text, the record and column widths.

#include "results/ResultView.h"

#include "browser/Icons.h"
#include "results/CellDelegate.h"
#include "results/PlainToolTips.h"
#include "results/ResultTextView.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace tellmora {

RecordModel::RecordModel(ResultModel *source, QObject *parent)
    : QAbstractTableModel(parent)
    , m_source(source)
{
}

RecordModel::~RecordModel() = default;

int RecordModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || m_row < 0)
        return 0;
    return m_source->columnCount();
}

int RecordModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant RecordModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || m_row < 0 || m_row >= m_source->rowCount())
        return {};
    if (index.column() == 1)
        return m_source->data(m_source->index(m_row, index.row()), role);
    if (role == Qt::DisplayRole)
        return m_source->headerData(index.row(), Qt::Horizontal, Qt::DisplayRole);
    return {};
}

QVariant RecordModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QCoreApplication::translate("QAbstractTableModel", "Column")
                        : QCoreApplication::translate("QAbstractTableModel", "Value");
}

void RecordModel::setRow(int row)
{
    beginResetModel();
    m_row = row;
    endResetModel();
}

namespace {

// Labels that show server texts, SQL and catalog names never interpret markup.
QLabel *plainLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Whether every digit of the font is as wide as the others: then a number is
// as wide as any other of as many digits (fonts do not kern digits).
bool digitsEvenlyWide(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(u'0');
    for (char16_t digit = u'1'; digit <= u'9'; ++digit)
        if (metrics.horizontalAdvance(QChar(digit)) != zero)
            return false;
    return true;
}

// The header of row numbers. Qt sizes a header from its first and last
// hundred sections, a style pass each, every time the row count changes,
// which is on every chunk of a stream. In a font whose digits are all as wide,
// a number is as wide as any other of as many digits: one pass per length.
class RowNumberHeader : public QHeaderView
{
public:
    explicit RowNumberHeader(QWidget *parent)
        : QHeaderView(Qt::Vertical, parent)
    {
        // As the table's own header.
        setSectionsClickable(true);
        setHighlightSections(true);
    }

protected:
    QSize sectionSizeFromContents(int logicalIndex) const override
    {
        const QString text = model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
        const bool number = !text.isEmpty()
            && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!number || !evenDigits())
            return QHeaderView::sectionSizeFromContents(logicalIndex);
        const auto known = m_sizes.find(text.size());
        if (known != m_sizes.end())
            return known->second;
        const QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
        m_sizes.emplace(text.size(), size);
        return size;
    }

    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            m_sizes.clear();
            m_evenDigits.reset();
        }
        QHeaderView::changeEvent(event);
    }

private:
    // Qt measures a section's text in bold.
    bool evenDigits() const
    {
        if (!m_evenDigits) {
            QFont bold = font();
            bold.setBold(true);
            m_evenDigits = digitsEvenlyWide(bold);
        }
        return *m_evenDigits;
    }

    mutable std::map<qsizetype, QSize> m_sizes; // by number of digits
    mutable std::optional<bool> m_evenDigits;
};

} // namespace

ResultView::ResultView(QWidget *parent)
    : QWidget(parent)
    , m_titleLabel(plainLabel(this))
    , m_statusLabel(plainLabel(this))
    , m_runAgainButton(new QToolButton(this))
    , m_stopButton(new QToolButton(this))
    , m_stack(new QStackedWidget(this))
    , m_grid(new QTableView(this))
    , m_textView(new ResultTextView(this))
    , m_recordPage(new QWidget(this))
    , m_recordTable(new QTableView(m_recordPage))
    , m_recordModel(nullptr)
    , m_viewTabs(new QTabBar(this))
    , m_recordLabel(plainLabel(m_recordPage))
    , m_editButton(new QToolButton(this))
    , m_exportButton(new QToolButton(this))
    , m_previousRowAction(nullptr)
    , m_nextRowAction(nullptr)
    , m_messageLabel(plainLabel(this))
    , m_model(new ResultModel(this))
    , m_editingLabel(plainLabel(this))
    , m_editToolBar(new QToolBar(this))
    , m_flushTimer(new QTimer(this))
{
    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, [this] { flushPending(); });
    m_recordModel = new RecordModel(m_model, this);
    for (auto [object, name] : std::initializer_list<std::pair<QObject *, const char *>>{
             {m_titleLabel, "titleLabel"}, {m_statusLabel, "statusLabel"}, {m_grid, "grid"}, {m_textView, "textView"},
             {m_recordTable, "recordTable"}, {m_recordLabel, "recordLabel"}, {m_messageLabel, "messageLabel"},
             {m_editingLabel, "editingLabel"}, {m_editToolBar, "editToolBar"}, {m_viewTabs, "viewTabs"},
             {m_stopButton, "stopButton"}, {m_editButton, "editButton"}, {m_exportButton, "exportButton"}})
        object->setObjectName(QLatin1String(name));
    QFont bold = m_titleLabel->font();
    bold.setWeight(QFont::Bold);
    m_titleLabel->setFont(bold);

    createActions();
    buildLayout();
    connectSignals();

    setMessage(m_hint, false);
    updateEditing();
}

// The controls of the header and the editing tool bar, and their actions.
void ResultView::createActions()
{
    m_runAgainAction = new QAction(Icons::themed(QStringLiteral("view-refresh")), tr("Run Again"), this);
    m_runAgainAction->setObjectName(QStringLiteral("runAgainAction"));
    m_runAgainAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_runAgainAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_runAgainAction->setEnabled(false);
    addAction(m_runAgainAction);
    connect(m_runAgainAction, &QAction::triggered, this, &ResultView::refresh);
    m_runAgainAction->setToolTip(tr("Run again"));
    m_runAgainButton->setDefaultAction(m_runAgainAction);
    m_runAgainButton->setToolTip(tr("Run again"));
    m_runAgainButton->setAutoRaise(true);

    m_stopButton->setText(tr("Stop"));
    m_stopButton->setIcon(Icons::themed(QStringLiteral("process-stop")));
    m_stopButton->setToolTip(tr("Stop the query"));
    m_stopButton->setAutoRaise(true);
    m_stopButton->hide();
    connect(m_stopButton, &QToolButton::clicked, this, &ResultView::stop);

    m_editToolBar->setIconSize(QSize(16, 16));
    m_editToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto editAction = [this](const char *icon, const QString &text, const QKeySequence &key) {
        QAction *action = m_editToolBar->addAction(Icons::themed(QLatin1String(icon)), text);
        action->setObjectName(QLatin1String(icon));
        if (!key.isEmpty())
            action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        m_grid->addAction(action);
        return action;
    };
    m_addRowAction = editAction("list-add", tr("Add Row"), QKeySequence(Qt::CTRL | Qt::Key_Insert));
    connect(m_addRowAction, &QAction::triggered, this, [this] {
        const int row = m_model->addRow();
        m_grid->setCurrentIndex(m_model->index(row, 0));
        m_grid->scrollToBottom();
    });
    m_deleteRowsAction = editAction("list-remove", tr("Delete Rows"), QKeySequence(QKeySequence::Delete));
    connect(m_deleteRowsAction, &QAction::triggered, this, [this] {
        QList<int> rows;
        std::set<int> seen;
        for (const QModelIndex &index : m_grid->selectionModel()->selectedIndexes())
            if (seen.insert(index.row()).second)
                rows << index.row();
        m_model->toggleDeleted(rows);
    });
    m_setNullAction = editAction("edit-clear", tr("Set NULL"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    connect(m_setNullAction, &QAction::triggered, this,
            [this] { m_model->setNull(m_grid->selectionModel()->selectedIndexes()); });
    m_saveAction = editAction("document-save", tr("Save"), QKeySequence());
    connect(m_saveAction, &QAction::triggered, this, &ResultView::saveRequested);
    m_discardAction = editAction("edit-undo", tr("Discard"), QKeySequence());
    connect(m_discardAction, &QAction::triggered, m_model, &ResultModel::discardChanges);

    m_editButton->setText(tr("Edit"));
    m_editButton->setIcon(Icons::themed(QStringLiteral("document-edit")));
    m_editButton->setToolTip(tr("Show the editing tools"));
    m_editButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_editButton->setCheckable(true);
    m_editButton->setAutoRaise(true);
    connect(m_editButton, &QToolButton::toggled, this, &ResultView::updateEditing);

    m_previousRowAction
        = new QAction(Icons::themed(QStringLiteral("go-up"), QStyle::SP_ArrowUp), tr("Previous Row"), this);
    connect(m_previousRowAction, &QAction::triggered, this, [this] { stepRecord(-1); });
    m_nextRowAction = new QAction(Icons::themed(QStringLiteral("go-down"), QStyle::SP_ArrowDown), tr("Next Row"), this);
    connect(m_nextRowAction, &QAction::triggered, this, [this] { stepRecord(1); });

    m_exportButton->setText(tr("Export"));
    m_exportButton->setIcon(Icons::themed(QStringLiteral("document-save-as")));
    m_exportButton->setToolTip(tr("Save or copy the rows"));
    m_exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_exportButton->setAutoRaise(true);
    m_exportButton->setEnabled(false); // until a result with columns arrives
    m_exportButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_exportButton);
    menu->addAction(tr("&Export…"), this, &ResultView::exportWithDialog);
    menu->addSeparator();
    for (const catalog::ExportFormat format :
         {catalog::ExportFormat::Csv, catalog::ExportFormat::TextTable, catalog::ExportFormat::SqlInsert})
        menu->addAction(tr("Copy as %1").arg(catalog::formatName(format)), this, [this, format] { copyAs(format); });
    m_exportButton->setMenu(menu);
}

// Header, view tabs, the pages of the stack and the footer.
void ResultView::buildLayout()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(4, 2, 4, 2);
    header->addWidget(m_titleLabel);
    header->addStretch();
    header->addWidget(m_editButton);
    header->addWidget(m_exportButton);
    header->addWidget(m_stopButton);
    header->addWidget(m_runAgainButton);
    layout->addLayout(header);
    layout->addWidget(m_editToolBar);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_viewTabs->setShape(QTabBar::RoundedWest);
    m_viewTabs->setExpanding(false);
    m_viewTabs->setDrawBase(false);
    m_viewTabs->addTab(tr("Grid"));
    m_viewTabs->addTab(tr("Text"));
    m_viewTabs->setTabToolTip(1, tr("The rows as text, to copy out; Alt+drag selects a block"));
    m_viewTabs->addTab(tr("Record"));
    m_viewTabs->setTabToolTip(2, tr("One row at a time"));
    body->addWidget(m_viewTabs, 0, Qt::AlignTop);
    body->addWidget(m_stack, 1);
    layout->addLayout(body, 1);
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(4, 2, 4, 2);
    footer->addWidget(m_editingLabel);
    footer->addStretch();
    footer->addWidget(m_statusLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addLayout(footer);

    m_grid->setVerticalHeader(new RowNumberHeader(m_grid));
    m_grid->setModel(m_model);
    m_grid->setItemDelegate(new CellDelegate(m_grid));
    m_grid->setAlternatingRowColors(true);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    m_grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Sizing to contents looks at the first rows only, so the first chunk of a
    // large result shows without a pause.
    m_grid->horizontalHeader()->setResizeContentsPrecision(100);
    m_grid->verticalHeader()->setDefaultSectionSize(m_grid->fontMetrics().height() + 6);
    m_grid->installEventFilter(this);

    auto *recordLayout = new QVBoxLayout(m_recordPage);
    recordLayout->setContentsMargins(0, 0, 0, 0);
    recordLayout->setSpacing(0);
    recordLayout->addWidget(m_recordTable);
    auto *recordBar = new QHBoxLayout;
    recordBar->setContentsMargins(4, 0, 4, 2);
    auto *recordTools = new QToolBar(m_recordPage);
    recordTools->setIconSize(QSize(16, 16));
    recordTools->addAction(m_previousRowAction);
    recordTools->addAction(m_nextRowAction);
    recordBar->addWidget(recordTools);
    recordBar->addWidget(m_recordLabel);
    recordBar->addStretch();
    recordLayout->addLayout(recordBar);
    m_recordTable->setModel(m_recordModel);
    m_recordTable->setItemDelegate(new PlainToolTipDelegate(m_recordTable));
    m_recordTable->setAlternatingRowColors(true);
    m_recordTable->verticalHeader()->hide();
    m_recordTable->horizontalHeader()->setStretchLastSection(true);
    m_recordTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_recordTable->verticalHeader()->setDefaultSectionSize(m_recordTable->fontMetrics().height() + 6);

    m_messageLabel->setWordWrap(true);
    m_messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_messageLabel->setMargin(8);

    m_stack->addWidget(m_grid);
    m_stack->addWidget(m_textView);
    m_stack->addWidget(m_recordPage);
    m_stack->addWidget(m_messageLabel);
}

// Model and view signals, connected in the order their receivers must run.
void ResultView::connectSignals()
{
    connect(m_model, &ResultModel::changesChanged, this, &ResultView::updateEditing);
    connect(m_model, &ResultModel::editTargetChanged, this, &ResultView::updateEditing);
    connect(m_viewTabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index == m_viewMode)
            return;
        m_viewMode = ViewMode(index);
        if (m_viewTabs->currentIndex() != index)
            m_viewTabs->setCurrentIndex(index);
        updateView(false);
    });
    auto sizeOnce = [this] {
        if (m_columnsSized || m_model->columnCount() == 0)
            return;
        m_columnsSized = m_model->rowCount() > 0;
        sizeColumns();
    };
    connect(m_model, &QAbstractItemModel::modelReset, this, sizeOnce);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, sizeOnce);
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (m_viewMode == Record || current.isValid())
                    updateRecord();
            });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_textStale = true;
        // A result without columns (none yet, a command, an error) has nothing to export.
        m_exportButton->setEnabled(m_model->columnCount() > 0);
        updateView(false);
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { m_textStale = true; });
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] {
        m_textStale = true;
        if (m_viewMode != Grid)
            updateView(false);
    });
    connect(m_model, &QAbstractItemModel::dataChanged, this, [this] {
        m_textStale = true;
        if (m_viewMode == Record)
            updateRecord();
    });
}

ResultView::~ResultView()
{
    // A cell editor still open commits when the grid goes, after this part of
    // the view is gone: the model's signals no longer reach it.
    disconnect(m_model, nullptr, this, nullptr);
}

bool ResultView::eventFilter(QObject *watched, QEvent *event)
{
    // On Linux Ctrl+Insert is also Copy, which the grid claims for itself; while
    // rows can be added the grid leaves that key to Add Row (Ctrl+C still copies).
    if (watched == m_grid && event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->keyCombination() == QKeyCombination(Qt::CTRL, Qt::Key_Insert) && m_addRowAction->isEnabled()) {
            event->ignore();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ResultView::begin(const QString &title)
{
    ++m_generation;
    m_titleLabel->setText(title);
    m_flushTimer->stop();
    m_sinceFlush.invalidate();
    m_model->clear();
    m_running = true;
    m_columnsSized = false;
    m_runAgainAction->setEnabled(false);
    m_statusLabel->setText(tr("Running…"));
    m_textStale = true;
    m_textView->setUtf8Text(QByteArray()); // the last result's text is not this one's
    updateView(true);
}

namespace {
constexpr int TextCellLimit = 10000; // characters of one value on the Text page
constexpr qsizetype TextRowLimit = 10000; // rows on the Text page
}

void ResultView::updateEditing()
{
    const catalog::EditTarget &target = m_model->editTarget();
    const bool editable = !target.keyColumns.empty();
    m_viewTabs->setTabToolTip(Grid, editable ? tr("The rows in a table, editable") : tr("The rows in a table"));
    m_editButton->setEnabled(editable);
    if (!editable) {
        m_editButton->setChecked(false);
        m_editToolBar->hide();
    } else {
        if (m_model->hasChanges())
            m_editButton->setChecked(true);
        m_editToolBar->setVisible(m_editButton->isChecked());
    }
    m_editingLabel->setVisible(m_model->columnCount() > 0 && (editable || !target.error.isEmpty()));
    if (!editable) {
        m_editingLabel->setText(tr("Read-only"));
        // The reason may name a table: shown as plain text.
        m_editingLabel->setToolTip(target.error.isEmpty() ? QString() : Qt::convertFromPlainText(target.error));
    } else {
        m_editingLabel->setText(tr("Editing %1.%2").arg(target.schema, target.table));
        m_editingLabel->setToolTip(tr("Double-click a cell to change it. Changes are saved with Save."));
    }
    // The row actions keep their grid shortcuts while the tool bar is hidden:
    // they may act only on an editable result.
    m_addRowAction->setEnabled(editable);
    m_deleteRowsAction->setEnabled(editable);
    m_setNullAction->setEnabled(editable);
    m_saveAction->setEnabled(m_model->hasChanges());
    m_discardAction->setEnabled(m_model->hasChanges());
    m_grid->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                         | QAbstractItemView::AnyKeyPressed
                                   : QAbstractItemView::NoEditTriggers);
}

void ResultView::updateView(bool force)
{
    if (!force && m_stack->currentWidget() == m_messageLabel && m_model->columnCount() == 0)
        return;
    switch (m_viewMode) {
    case Record:
        updateRecord();
        m_stack->setCurrentWidget(m_recordPage);
        return;
    case Grid:
        m_stack->setCurrentWidget(m_grid);
        return;
    case Text:
        flushPending();
        if (m_textStale) {
            // Built and put into a document on a worker: for a wide result that is
            // megabytes, a third of a second and more. Rows that arrive meanwhile
            // mark the text stale again and come with the next request. A page
            // switched to starts blank rather than with a text that is no longer
            // true; one already shown keeps its text meanwhile.
            if (m_stack->currentWidget() != m_textView)
                m_textView->setUtf8Text(QByteArray());
            m_textView->loadUtf8Text(textTableSource());
            m_textStale = false;
        }
        m_stack->setCurrentWidget(m_textView);
        return;
    }
}

// What the Text page's worker builds its text from, taken here: the rows the
// page shows, copied, each value cut where the text cuts it (past that many
// bytes the text shows an ellipsis whatever follows); or, where those bytes
// would outweigh them, a copy of the whole store, whose values it shares and
// whose offsets it copies: a few huge values against millions of small ones.
std::function<QByteArray()> ResultView::textTableSource() const
{
    catalog::ExportOptions options = exportOptions(catalog::ExportFormat::TextTable);
    // A huge value on one line holds the text view for minutes; the grid's
    // copy and the export give whole values.
    options.maxColumnWidth = TextCellLimit;
    const pg::RowStore &store = m_model->rows();
    const std::vector<int> &order = m_model->order();
    const qsizetype total = order.empty() ? qsizetype(store.rowCount) : qsizetype(order.size());
    constexpr qsizetype CellBytes = qsizetype(TextCellLimit) * 4 + 5;
    const qint64 offsetBytes = qint64(store.rowCount) * qint64(store.columns.size()) * 4;
    // Where the page shows every row, sharing them all is never dearer.
    qint64 shownBytes = store.rowCount <= TextRowLimit ? offsetBytes + 1 : 0;
    std::vector<int> shown;
    for (qsizetype i = 0; i < total && qsizetype(shown.size()) < TextRowLimit && shownBytes <= offsetBytes; ++i) {
        const int r = order.empty() ? int(i) : order[size_t(i)];
        if (r < 0 || r >= store.rowCount)
            continue;
        shown.push_back(r);
        for (int c = 0; c < int(store.columns.size()); ++c)
            shownBytes += std::min(CellBytes, store.value(r, c).size());
    }
    if (shownBytes > offsetBytes) {
        options.maxRows = int(TextRowLimit);
        options.rows = order;
        return [store, options] { return catalog::textTableUtf8(store, options); };
    }
    options.rowsAsked = total;
    return [rows = store.copyRows(shown, CellBytes), options] { return catalog::textTableUtf8(rows, options); };
}

void ResultView::updateRecord()
{
    const QModelIndex current = m_grid->currentIndex();
    const int r = current.isValid() ? current.row() : (m_model->rowCount() > 0 ? 0 : -1);
    if (r != m_recordModel->row())
        m_recordModel->setRow(r);
    m_recordTable->resizeColumnToContents(0);
    m_previousRowAction->setEnabled(r > 0);
    if (r < 0) {
        m_nextRowAction->setEnabled(false);
        m_recordLabel->clear();
    } else {
        m_nextRowAction->setEnabled(r + 1 < m_model->rowCount());
        m_recordLabel->setText(tr("Row %1 of %2").arg(r + 1).arg(m_model->rowCount()));
    }
}

void ResultView::stepRecord(int delta)
{
    const int r = m_recordModel->row() + delta;
    if (r < 0 || r >= m_model->rowCount())
        return;
    const QModelIndex current = m_grid->currentIndex();
    m_grid->setCurrentIndex(m_model->index(r, current.isValid() ? current.column() : 0));
    updateRecord();
}

void ResultView::sizeColumns()
{
    // Widths from the shown text of the first rows, measured with the font
    // directly: a style pass per cell (the delegate's size hint) made the first
    // chunk of a stream, and results of a thousand columns, wait. A wide result
    // looks at fewer rows, so the whole sizing has a fixed budget of cells.
    constexpr int SizingCells = 3000;
    const int columns = m_model->columnCount();
    if (columns == 0)
        return;
    const int rows = std::min(m_model->rowCount(), std::clamp(SizingCells / columns, 1, 100));
    const QFontMetrics metrics(m_grid->font());
    // The style's text margins, the grid line, and one pixel for the text
    // layout rounding its width up.
    const int margin = 2 * (m_grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_grid) + 1)
        + (m_grid->showGrid() ? 1 : 0) + 1;
    QHeaderView *header = m_grid->horizontalHeader();
    const QFontMetrics headerMetrics = header->fontMetrics();
    const QString sample = QStringLiteral("x");
    const int headerMargin = headerWidth(0, sample) - headerMetrics.horizontalAdvance(sample);
    // Values repeat, or differ only in their digits (ids, amounts, dates),
    // and texts alike in that way are as wide: one measure serves them all.
    const bool evenDigits = digitsEvenlyWide(m_grid->font());
    QHash<QString, int> widths;
    auto width = [&](QString text) {
        if (evenDigits)
            for (QChar &ch : text)
                if (ch >= u'1' && ch <= u'9')
                    ch = u'0';
        auto known = widths.constFind(text);
        if (known == widths.cend())
            known = widths.insert(text, metrics.horizontalAdvance(text));
        return *known;
    };
    for (int c = 0; c < columns; ++c) {
        int content = 0;
        for (int r = 0; r < rows && content < 400; ++r)
            content = std::max(content, width(m_model->data(m_model->index(r, c), Qt::DisplayRole).toString()));
        const QString title = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int titleWidth = headerMargin + headerMetrics.horizontalAdvance(title);
        m_grid->setColumnWidth(c, std::max(std::min(content + margin, 400), std::min(titleWidth, 600)));
    }
}

int ResultView::headerWidth(int column, const QString &text) const
{
    QHeaderView *header = m_grid->horizontalHeader();
    QStyleOptionHeader option;
    option.initFrom(header);
    option.section = column;
    option.orientation = Qt::Horizontal;
    option.text = text;
    const QSize size = header->fontMetrics().size(0, option.text);
    return header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, size, header).width();
}

} // namespace tellmora
