#include "results/ResultView.h"

#include "browser/Icons.h"
#include "results/CellDelegate.h"
#include "results/ExportDialog.h"
#include "results/PlainToolTips.h"
#include "results/ResultTextView.h"
#include "results/SaveFile.h"
#include "catalog/names/Names.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTabBar>
#include <QTableView>
#include <QTextStream>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

namespace tellmora {

RecordModel::RecordModel(ResultModel *source, QObject *parent)
    : QAbstractTableModel(parent)
    , source(source)
{
}

RecordModel::~RecordModel() = default;

int RecordModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || m_row < 0)
        return 0;
    return source->columnCount();
}

int RecordModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant RecordModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || m_row < 0 || m_row >= source->rowCount())
        return {};
    if (index.column() == 1)
        return source->data(source->index(m_row, index.row()), role);
    if (role == Qt::DisplayRole)
        return source->headerData(index.row(), Qt::Horizontal, Qt::DisplayRole);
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

} // namespace

ResultView::ResultView(QWidget *parent)
    : QWidget(parent)
    , titleLabel(plainLabel(this))
    , statusLabel(plainLabel(this))
    , runAgainButton(new QToolButton(this))
    , stopButton(new QToolButton(this))
    , stack(new QStackedWidget(this))
    , grid(new QTableView(this))
    , textView(new ResultTextView(this))
    , recordPage(new QWidget(this))
    , recordTable(new QTableView(recordPage))
    , recordModel(nullptr)
    , viewTabs(new QTabBar(this))
    , recordLabel(plainLabel(recordPage))
    , editButton(new QToolButton(this))
    , exportButton(new QToolButton(this))
    , previousRowAction(nullptr)
    , nextRowAction(nullptr)
    , messageLabel(plainLabel(this))
    , m_model(new ResultModel(this))
    , editingLabel(plainLabel(this))
    , editToolBar(new QToolBar(this))
    , flushTimer(new QTimer(this))
{
    flushTimer->setSingleShot(true);
    connect(flushTimer, &QTimer::timeout, this, [this] { flushPending(); });
    recordModel = new RecordModel(m_model, this);
    for (auto [object, name] : std::initializer_list<std::pair<QObject *, const char *>>{
             {titleLabel, "titleLabel"}, {statusLabel, "statusLabel"}, {grid, "grid"}, {textView, "textView"},
             {recordTable, "recordTable"}, {recordLabel, "recordLabel"}, {messageLabel, "messageLabel"},
             {editingLabel, "editingLabel"}, {editToolBar, "editToolBar"}, {viewTabs, "viewTabs"},
             {stopButton, "stopButton"}, {editButton, "editButton"}, {exportButton, "exportButton"}})
        object->setObjectName(QLatin1String(name));
    QFont bold = titleLabel->font();
    bold.setWeight(QFont::Bold);
    titleLabel->setFont(bold);

    createActions();
    buildLayout();
    connectSignals();

    setMessage(tr("Run a statement with Ctrl+Enter, or double-click an item under DBA Tools or System Info."), false);
    updateEditing();
}

// The controls of the header and the editing tool bar, and their actions.
void ResultView::createActions()
{
    runAgainAction = new QAction(Icons::themed(QStringLiteral("view-refresh")), tr("Run Again"), this);
    runAgainAction->setObjectName(QStringLiteral("runAgainAction"));
    runAgainAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    runAgainAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    runAgainAction->setEnabled(false);
    addAction(runAgainAction);
    connect(runAgainAction, &QAction::triggered, this, &ResultView::refresh);
    runAgainAction->setToolTip(tr("Run again"));
    runAgainButton->setDefaultAction(runAgainAction);
    runAgainButton->setToolTip(tr("Run again"));
    runAgainButton->setAutoRaise(true);

    stopButton->setText(tr("Stop"));
    stopButton->setIcon(Icons::themed(QStringLiteral("process-stop")));
    stopButton->setToolTip(tr("Stop the query"));
    stopButton->setAutoRaise(true);
    stopButton->hide();
    connect(stopButton, &QToolButton::clicked, this, &ResultView::stop);

    editToolBar->setIconSize(QSize(16, 16));
    editToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto editAction = [this](const char *icon, const QString &text, const QKeySequence &key) {
        QAction *action = editToolBar->addAction(Icons::themed(QLatin1String(icon)), text);
        action->setObjectName(QLatin1String(icon));
        if (!key.isEmpty())
            action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        grid->addAction(action);
        return action;
    };
    addRowAction = editAction("list-add", tr("Add Row"), QKeySequence(Qt::CTRL | Qt::Key_Insert));
    connect(addRowAction, &QAction::triggered, this, [this] {
        const int row = m_model->addRow();
        grid->setCurrentIndex(m_model->index(row, 0));
        grid->scrollToBottom();
    });
    deleteRowsAction = editAction("list-remove", tr("Delete Rows"), QKeySequence(QKeySequence::Delete));
    connect(deleteRowsAction, &QAction::triggered, this, [this] {
        QList<int> rows;
        std::set<int> seen;
        for (const QModelIndex &index : grid->selectionModel()->selectedIndexes())
            if (seen.insert(index.row()).second)
                rows << index.row();
        m_model->toggleDeleted(rows);
    });
    setNullAction = editAction("edit-clear", tr("Set NULL"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    connect(setNullAction, &QAction::triggered, this,
            [this] { m_model->setNull(grid->selectionModel()->selectedIndexes()); });
    saveAction = editAction("document-save", tr("Save"), QKeySequence());
    connect(saveAction, &QAction::triggered, this, &ResultView::saveRequested);
    discardAction = editAction("edit-undo", tr("Discard"), QKeySequence());
    connect(discardAction, &QAction::triggered, m_model, &ResultModel::discardChanges);

    editButton->setText(tr("Edit"));
    editButton->setIcon(Icons::themed(QStringLiteral("document-edit")));
    editButton->setToolTip(tr("Show the editing tools"));
    editButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    editButton->setCheckable(true);
    editButton->setAutoRaise(true);
    connect(editButton, &QToolButton::toggled, this, &ResultView::updateEditing);

    previousRowAction
        = new QAction(Icons::themed(QStringLiteral("go-up"), QStyle::SP_ArrowUp), tr("Previous Row"), this);
    connect(previousRowAction, &QAction::triggered, this, [this] { stepRecord(-1); });
    nextRowAction = new QAction(Icons::themed(QStringLiteral("go-down"), QStyle::SP_ArrowDown), tr("Next Row"), this);
    connect(nextRowAction, &QAction::triggered, this, [this] { stepRecord(1); });

    exportButton->setText(tr("Export"));
    exportButton->setIcon(Icons::themed(QStringLiteral("document-save-as")));
    exportButton->setToolTip(tr("Save or copy the rows"));
    exportButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    exportButton->setAutoRaise(true);
    exportButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(exportButton);
    menu->addAction(tr("&Export…"), this, &ResultView::exportWithDialog);
    menu->addSeparator();
    for (const catalog::ExportFormat format :
         {catalog::ExportFormat::Csv, catalog::ExportFormat::TextTable, catalog::ExportFormat::SqlInsert})
        menu->addAction(tr("Copy as %1").arg(catalog::formatName(format)), this, [this, format] { copyAs(format); });
    exportButton->setMenu(menu);
}

// Header, view tabs, the pages of the stack and the footer.
void ResultView::buildLayout()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(4, 2, 4, 2);
    header->addWidget(titleLabel);
    header->addStretch();
    header->addWidget(editButton);
    header->addWidget(exportButton);
    header->addWidget(stopButton);
    header->addWidget(runAgainButton);
    layout->addLayout(header);
    layout->addWidget(editToolBar);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    viewTabs->setShape(QTabBar::RoundedWest);
    viewTabs->setExpanding(false);
    viewTabs->setDrawBase(false);
    viewTabs->addTab(tr("Grid"));
    viewTabs->setTabToolTip(0, tr("The rows in a table, editable"));
    viewTabs->addTab(tr("Text"));
    viewTabs->setTabToolTip(1, tr("The rows as text, to copy out; Alt+drag selects a block"));
    viewTabs->addTab(tr("Record"));
    viewTabs->setTabToolTip(2, tr("One row at a time"));
    body->addWidget(viewTabs, 0, Qt::AlignTop);
    body->addWidget(stack, 1);
    layout->addLayout(body, 1);
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(4, 2, 4, 2);
    footer->addWidget(editingLabel);
    footer->addStretch();
    footer->addWidget(statusLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addLayout(footer);

    grid->setModel(m_model);
    grid->setItemDelegate(new CellDelegate(grid));
    grid->setAlternatingRowColors(true);
    grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Sizing to contents looks at the first rows only, so the first chunk of a
    // large result shows without a pause.
    grid->horizontalHeader()->setResizeContentsPrecision(100);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->installEventFilter(this);

    auto *recordLayout = new QVBoxLayout(recordPage);
    recordLayout->setContentsMargins(0, 0, 0, 0);
    recordLayout->setSpacing(0);
    recordLayout->addWidget(recordTable);
    auto *recordBar = new QHBoxLayout;
    recordBar->setContentsMargins(4, 0, 4, 2);
    auto *recordTools = new QToolBar(recordPage);
    recordTools->setIconSize(QSize(16, 16));
    recordTools->addAction(previousRowAction);
    recordTools->addAction(nextRowAction);
    recordBar->addWidget(recordTools);
    recordBar->addWidget(recordLabel);
    recordBar->addStretch();
    recordLayout->addLayout(recordBar);
    recordTable->setModel(recordModel);
    recordTable->setItemDelegate(new PlainToolTipDelegate(recordTable));
    recordTable->setAlternatingRowColors(true);
    recordTable->verticalHeader()->hide();
    recordTable->horizontalHeader()->setStretchLastSection(true);
    recordTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    recordTable->verticalHeader()->setDefaultSectionSize(recordTable->fontMetrics().height() + 6);

    messageLabel->setWordWrap(true);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel->setMargin(8);

    stack->addWidget(grid);
    stack->addWidget(textView);
    stack->addWidget(recordPage);
    stack->addWidget(messageLabel);
}

// Model and view signals, connected in the order their receivers must run.
void ResultView::connectSignals()
{
    connect(m_model, &ResultModel::changesChanged, this, &ResultView::updateEditing);
    connect(m_model, &ResultModel::editTargetChanged, this, &ResultView::updateEditing);
    connect(viewTabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index == m_viewMode)
            return;
        m_viewMode = ViewMode(index);
        if (viewTabs->currentIndex() != index)
            viewTabs->setCurrentIndex(index);
        updateView(false);
    });
    auto sizeOnce = [this] {
        if (columnsSized || m_model->columnCount() == 0)
            return;
        columnsSized = m_model->rowCount() > 0;
        sizeColumns();
    };
    connect(m_model, &QAbstractItemModel::modelReset, this, sizeOnce);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, sizeOnce);
    connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (m_viewMode == Record || current.isValid())
                    updateRecord();
            });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        textStale = true;
        updateView(false);
    });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { textStale = true; });
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] {
        textStale = true;
        if (m_viewMode != Grid)
            updateView(false);
    });
    connect(m_model, &QAbstractItemModel::dataChanged, this, [this] {
        textStale = true;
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
    if (watched == grid && event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->keyCombination() == QKeyCombination(Qt::CTRL, Qt::Key_Insert) && addRowAction->isEnabled()) {
            event->ignore();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ResultView::begin(const QString &title)
{
    ++generation;
    titleLabel->setText(title);
    flushTimer->stop();
    sinceFlush.invalidate();
    m_model->clear();
    running = true;
    columnsSized = false;
    runAgainAction->setEnabled(false);
    statusLabel->setText(tr("Running…"));
    textStale = true;
    updateView(true);
}

namespace {
constexpr int FlushIntervalMs = 100;
constexpr int TextCellLimit = 10000; // characters of one value on the Text page
}

ResultModel *ResultView::model() const
{
    flushPending();
    return m_model;
}

void ResultView::append(const pg::Result &result)
{
    // Rows are copied at once; the grid learns of them at most about ten
    // times a second, so a fast stream does not relayout and repaint the
    // grid for every chunk. The first rows are shown at once.
    const bool first = m_model->rowCount() == 0;
    m_model->appendDeferred(result);
    if (!sinceFlush.isValid() || sinceFlush.elapsed() >= FlushIntervalMs) {
        flushPending();
        sinceFlush.start();
        // Paint the first rows now rather than after the chunks queued behind them.
        if (first && m_model->rowCount() > 0 && grid->isVisible())
            grid->viewport()->repaint();
        return;
    }
    if (!flushTimer->isActive())
        flushTimer->start(int(std::max<qint64>(0, FlushIntervalMs - sinceFlush.elapsed())));
}

void ResultView::flushPending() const
{
    flushTimer->stop();
    if (m_model->announceRows())
        sinceFlush.start();
}

void ResultView::finish(const QString &status)
{
    flushPending();
    running = false;
    stopButton->hide();
    updateView(false);
    runAgainAction->setEnabled(bool(rerun));
    statusLabel->setText(status);
    emit finished();
}

void ResultView::showMessage(const QString &text)
{
    setMessage(text, false);
}

void ResultView::showError(const QString &text)
{
    stopButton->hide();
    setMessage(text, true);
}

void ResultView::setMessage(const QString &text, bool error)
{
    messageLabel->setText(text);
    // A style sheet repolishes the label even when it is the same.
    const QString style = error ? QStringLiteral("color: #c62828;") : QString();
    if (messageLabel->styleSheet() != style)
        messageLabel->setStyleSheet(style);
    stack->setCurrentWidget(messageLabel);
}

void ResultView::setRerun(std::function<void()> function)
{
    rerun = std::move(function);
    runAgainAction->setEnabled(bool(rerun) && !running);
}

void ResultView::run(pg::QueryRunner *queryRunner, const QString &title, const QByteArray &query)
{
    runner = queryRunner;
    sql = query;
    titleLabel->setText(title);
    rerun = [this] { rerunQuery(); };
    runAgainAction->setEnabled(!running);
    rerunQuery();
}

void ResultView::rerunQuery()
{
    if (!runner) {
        stopButton->hide();
        setMessage(tr("Not connected"), true);
        return;
    }
    const qint64 mine = ++generation;
    running = true;
    runAgainAction->setEnabled(false);
    statusLabel->setText(tr("Running…"));
    stopButton->show();
    updateView(true);
    QElapsedTimer timer;
    timer.start();
    runner->run(sql, this, [this, mine, timer](const pg::QueryOutcome &outcome) {
        if (mine != generation)
            return;
        showOutcome(outcome, timer.elapsed());
    });
}

void ResultView::refresh()
{
    if (!rerun || running)
        return;
    if (m_model->hasChanges()
        && QMessageBox::question(this, tr("Run Again"),
                                 tr("Running the query again discards the changes not saved yet."),
                                 QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::NoButton)
            != QMessageBox::Discard)
        return;
    rerun();
}

void ResultView::stop()
{
    if (running && runner && runner->connection)
        runner->connection->cancel();
}

void ResultView::showOutcome(const pg::QueryOutcome &outcome, qint64 elapsedMs)
{
    QString status;
    if (!outcome.error.isEmpty()) {
        m_model->clear();
        stopButton->hide();
        setMessage(outcome.error, true);
        status = tr("%1 ms").arg(elapsedMs);
    } else {
        begin(titleLabel->text());
        if (!outcome.results.empty())
            m_model->append(outcome.results.back());
        status = tr("%n row(s), %1 ms", nullptr, m_model->rowCount()).arg(elapsedMs);
    }
    running = false;
    stopButton->hide();
    updateView(false);
    runAgainAction->setEnabled(bool(rerun));
    statusLabel->setText(status);
    emit finished();
}

void ResultView::setViewMode(ViewMode mode)
{
    if (mode == m_viewMode)
        return;
    m_viewMode = mode;
    if (viewTabs->currentIndex() != int(mode))
        viewTabs->setCurrentIndex(int(mode));
    updateView(false);
}

void ResultView::setSortable(bool sortable)
{
    grid->horizontalHeader()->setSortIndicatorClearable(true);
    grid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    grid->setSortingEnabled(sortable);
}

void ResultView::setAllRowsFetched(bool fetched)
{
    allRowsFetched = fetched;
}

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
    std::set<int> seen;
    std::vector<int> rows;
    for (const QModelIndex &index : grid->selectionModel()->selectedIndexes())
        if (seen.insert(index.row()).second)
            rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    const std::vector<int> &order = m_model->order();
    for (int &r : rows)
        if (size_t(r) < order.size())
            r = order[size_t(r)];
    return rows;
}

bool ResultView::exportTo(const catalog::ExportOptions &options, const QString &path, QString *error) const
{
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
    if (m_model->columnCount() == 0) {
        QMessageBox::information(this, tr("Export"), tr("There are no rows to export."));
        return;
    }
    ExportDialog::Counts counts;
    counts.fetched = m_model->rowCount();
    counts.selected = int(selectedRows().size());
    counts.partial = !allRowsFetched;
    ExportDialog dialog(counts, exportOptions(catalog::ExportFormat::SqlInsert).tableName, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    catalog::ExportOptions options = dialog.options();
    const int scope = dialog.scope();
    if (scope == ExportDialog::Selected)
        options.rows = selectedRows();
    const bool all = scope == ExportDialog::All && !allRowsFetched;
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
    if (options.rows.empty())
        options.rows = m_model->order();
    QApplication::clipboard()->setText(catalog::exportRows(m_model->rows(), options));
}

void ResultView::updateEditing()
{
    const catalog::EditTarget &target = m_model->editTarget();
    const bool editable = !target.keyColumns.empty();
    editButton->setEnabled(editable);
    if (!editable) {
        editButton->setChecked(false);
        editToolBar->hide();
    } else {
        if (m_model->hasChanges())
            editButton->setChecked(true);
        editToolBar->setVisible(editButton->isChecked());
    }
    editingLabel->setVisible(m_model->columnCount() > 0 && (editable || !target.error.isEmpty()));
    if (!editable) {
        editingLabel->setText(tr("Read-only"));
        // The reason may name a table: shown as plain text.
        editingLabel->setToolTip(target.error.isEmpty() ? QString() : Qt::convertFromPlainText(target.error));
    } else {
        editingLabel->setText(tr("Editing %1.%2").arg(target.schema, target.table));
        editingLabel->setToolTip(tr("Double-click a cell to change it. Changes are saved with Save."));
    }
    // The row actions keep their grid shortcuts while the tool bar is hidden:
    // they may act only on an editable result.
    addRowAction->setEnabled(editable);
    deleteRowsAction->setEnabled(editable);
    setNullAction->setEnabled(editable);
    saveAction->setEnabled(m_model->hasChanges());
    discardAction->setEnabled(m_model->hasChanges());
    grid->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                         | QAbstractItemView::AnyKeyPressed
                                   : QAbstractItemView::NoEditTriggers);
}

void ResultView::updateView(bool force)
{
    if (!force && stack->currentWidget() == messageLabel && m_model->columnCount() == 0)
        return;
    switch (m_viewMode) {
    case Record:
        updateRecord();
        stack->setCurrentWidget(recordPage);
        return;
    case Grid:
        stack->setCurrentWidget(grid);
        return;
    case Text:
        flushPending();
        if (textStale) {
            catalog::ExportOptions options = exportOptions(catalog::ExportFormat::TextTable);
            options.maxRows = 10000;
            // A huge value on one line holds the text view for minutes; the
            // grid's copy and the export give whole values.
            options.maxColumnWidth = TextCellLimit;
            options.rows = m_model->order();
            textView->setText(catalog::exportRows(m_model->rows(), options));
            textStale = false;
        }
        stack->setCurrentWidget(textView);
        return;
    }
}

void ResultView::updateRecord()
{
    const QModelIndex current = grid->currentIndex();
    const int r = current.isValid() ? current.row() : (m_model->rowCount() > 0 ? 0 : -1);
    if (r != recordModel->row())
        recordModel->setRow(r);
    recordTable->resizeColumnToContents(0);
    previousRowAction->setEnabled(r > 0);
    if (r < 0) {
        nextRowAction->setEnabled(false);
        recordLabel->clear();
    } else {
        nextRowAction->setEnabled(r + 1 < m_model->rowCount());
        recordLabel->setText(tr("Row %1 of %2").arg(r + 1).arg(m_model->rowCount()));
    }
}

void ResultView::stepRecord(int delta)
{
    const int r = recordModel->row() + delta;
    if (r < 0 || r >= m_model->rowCount())
        return;
    const QModelIndex current = grid->currentIndex();
    grid->setCurrentIndex(m_model->index(r, current.isValid() ? current.column() : 0));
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
    const QFontMetrics metrics(grid->font());
    // The style's text margins, the grid line, and one pixel for the text
    // layout rounding its width up.
    const int margin = 2 * (grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1)
        + (grid->showGrid() ? 1 : 0) + 1;
    QHeaderView *header = grid->horizontalHeader();
    const QFontMetrics headerMetrics = header->fontMetrics();
    const QString sample = QStringLiteral("x");
    const int headerMargin = headerWidth(0, sample) - headerMetrics.horizontalAdvance(sample);
    for (int c = 0; c < columns; ++c) {
        int content = 0;
        for (int r = 0; r < rows && content < 400; ++r)
            content = std::max(content, metrics.horizontalAdvance(
                                            m_model->data(m_model->index(r, c), Qt::DisplayRole).toString()));
        const QString title = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int titleWidth = headerMargin + headerMetrics.horizontalAdvance(title);
        grid->setColumnWidth(c, std::max(std::min(content + margin, 400), std::min(titleWidth, 600)));
    }
}

int ResultView::headerWidth(int column, const QString &text) const
{
    QHeaderView *header = grid->horizontalHeader();
    QStyleOptionHeader option;
    option.initFrom(header);
    option.section = column;
    option.orientation = Qt::Horizontal;
    option.text = text;
    const QSize size = header->fontMetrics().size(0, option.text);
    return header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, size, header).width();
}

} // namespace tellmora
