/*
 * Turns a plan into a Qt tree model and shows it beside a text form of the same plan. PlanModel
 * copies the plan, then flattens its nodes into a vector in depth-first pre-order, so the root is
 * row 0. Each entry keeps a pointer to its node in that copy, its parent's vector position, its
 * place under that parent and its children's positions. Each model index carries a vector position
 * as its internal id, so index() and parent() are plain lookups. PlanView puts a summary line
 * above a west-side tab bar that switches a stack between the tree and the text; setPlan fills
 * both, and showMessage empties both.
 */
#include "results/PlanView.h"

#include "results/PlainToolTips.h"
#include "results/ResultTextView.h"

#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QTreeView>
#include <QVBoxLayout>

namespace tellmora {

namespace {
// Columns 0 to 8; headerData and data give each of them a case, and column 8 (Details) is the last
// one.
constexpr int ColumnCount = 9;
}

void PlanModel::setPlan(const catalog::Plan &plan)
{
    // The copy goes into m_plan before flatten, so the row pointers point into the model's own
    // plan and stay valid until the next setPlan or clear, whatever happens to the caller's plan.
    beginResetModel();
    m_plan = plan;
    m_rows.clear();
    flatten(m_plan.root, -1, 0);
    endResetModel();
}

void PlanModel::clear()
{
    // The plan and the rows are dropped inside one reset, so no view reads a row whose node
    // pointer is gone.
    beginResetModel();
    m_plan = {};
    m_rows.clear();
    endResetModel();
}

// The node takes the next free vector position, and its parent gets that position appended to its
// children. Example: a root with children A (which has child C) and B gives root 0, A 1, C 2, B 3,
// with root's children {1, 3} and A's {2}. The parent is reached by position, so it stays correct
// when the vector grows.
void PlanModel::flatten(const catalog::PlanNode &node, int parentRow, int rowInParent)
{
    const int self = int(m_rows.size());
    m_rows.push_back({&node, parentRow, rowInParent, {}});
    if (parentRow >= 0)
        m_rows[size_t(parentRow)].children.push_back(self);
    for (size_t i = 0; i < node.children.size(); ++i)
        flatten(node.children[i], self, int(i));
}

// Only one top-level row exists, the root with id 0. Under a parent, the id is that parent's
// children[row]: in the example, row 1 under the root gives id 3 (B).
QModelIndex PlanModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column > ColumnCount - 1 || row < 0 || column < 0 || m_rows.empty())
        return {};
    if (parent.isValid()) {
        const Row &p = m_rows[size_t(parent.internalId())];
        if (size_t(row) >= p.children.size())
            return {};
        return createIndex(row, column, quintptr(p.children[size_t(row)]));
    }
    return row == 0 ? createIndex(0, column, quintptr(0)) : QModelIndex();
}

// The parent index uses the parent's place under its own parent and column 0, the column that owns
// children.
QModelIndex PlanModel::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    const int parentRow = m_rows[size_t(index.internalId())].parent;
    if (parentRow < 0)
        return {};
    return createIndex(m_rows[size_t(parentRow)].row, 0, quintptr(parentRow));
}

// Only column 0 has children, so views expand rows from the first column alone.
int PlanModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return m_rows.empty() ? 0 : 1;
    if (parent.column() != 0)
        return 0;
    return int(m_rows[size_t(parent.internalId())].children.size());
}

int PlanModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QVariant PlanModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return {};
    switch (section) {
    case 0: return tr("Operation");
    case 1: return tr("Object");
    case 2: return tr("Cost");
    case 3: return tr("Est. rows");
    case 4: return tr("Rows");
    case 5: return tr("Loops");
    case 6: return tr("Time (ms)");
    case 7: return tr("Own share");
    default: return tr("Details");
    }
}

QVariant PlanModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.internalId() >= m_rows.size())
        return {};
    const catalog::PlanNode &node = *m_rows[size_t(index.internalId())].node;
    const int column = index.column();
    // Details (column 8) list one entry per line. Every other column shows the node's properties
    // as "key: value" lines, and a value with no string form is joined as a list.
    if (role == Qt::ToolTipRole) {
        if (column == 8)
            return node.details.join(QLatin1Char('\n'));
        QStringList lines;
        for (auto it = node.properties.begin(); it != node.properties.end(); ++it) {
            const QVariant &v = it.value();
            QString value = v.toString();
            if (value.isEmpty() && v.canConvert<QStringList>())
                value = v.toStringList().join(QLatin1String(", "));
            lines << it.key() + QLatin1String(": ") + value;
        }
        return lines.join(QLatin1Char('\n'));
    }
    if (role == Qt::TextAlignmentRole && column >= 2 && column <= 7)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    // Both counts are raised to at least 1, so a zero count divides nothing by zero. Estimate 5
    // and actual 200 give a ratio of 40, which is over 10, so the cell turns orange. Estimate 0
    // and actual 3 count as 1 and 3, which stays plain.
    if (role == Qt::ForegroundRole && column == 3 && node.actualRows) {
        const double estimate = std::max(1.0, node.planRows);
        const double actual = std::max(1.0, *node.actualRows);
        if (std::max(estimate / actual, actual / estimate) > 10)
            return QColor(200, 100, 0);
        return {};
    }
    // The red grows stronger with the share: 0.5 gives alpha 120 and 1.0 gives 200. Shares of 0.05
    // or less get no colour.
    if (role == Qt::BackgroundRole && column == 7 && node.share > 0.05)
        return QColor(220, 40, 40, int(node.share * 160 + 40));
    if (role != Qt::DisplayRole)
        return {};
    switch (column) {
    case 0: return node.operation;
    case 1: return node.object;
    case 2: return QStringLiteral("%1..%2").arg(node.startupCost, 0, 'f', 2).arg(node.totalCost, 0, 'f', 2);
    case 3: return QString::number(node.planRows, 'f', 0);
    case 4: return node.actualRows ? QString::number(*node.actualRows, 'f', 0) : QString();
    case 5: return node.actualLoops ? QString::number(*node.actualLoops, 'f', 0) : QString();
    // The time is multiplied by the loop count, or by 1 when there is none. For example, 0.25 over
    // 4 loops shows "1.000".
    case 6:
        return node.actualTotalTime ? QString::number(*node.actualTotalTime * node.actualLoops.value_or(1), 'f', 3)
                                    : QString();
    case 7: return QStringLiteral("%1 %").arg(node.share * 100, 0, 'f', 1);
    case 8: return node.details.join(QLatin1String("; "));
    default: return {};
    }
}

PlanView::PlanView(QWidget *parent)
    : QWidget(parent)
    , summaryLabel(new QLabel(this))
    , tabBar(new QTabBar(this))
    , stack(new QStackedWidget(this))
    , tree(new QTreeView(this))
    , textView(new ResultTextView(this))
    , model(new PlanModel(this))
{
    summaryLabel->setMargin(4);
    summaryLabel->setWordWrap(true);
    summaryLabel->setTextFormat(Qt::PlainText); // server texts are never markup
    summaryLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    tree->setModel(model);
    // Node properties and details can hold '<', which the default tool tip would read as markup.
    tree->setItemDelegate(new PlainToolTipDelegate(tree));
    tree->setAlternatingRowColors(true);
    tree->setUniformRowHeights(true);
    tree->header()->setStretchLastSection(true);

    // Tab indexes equal the ViewMode values (Tree 0, Text 1), so currentChanged can cast its index
    // straight to a mode.
    tabBar->setShape(QTabBar::RoundedWest);
    tabBar->setExpanding(false);
    tabBar->setDrawBase(false);
    tabBar->addTab(tr("Tree"));
    tabBar->setTabToolTip(0, tr("The plan as a tree, with costs and timings"));
    tabBar->addTab(tr("Text"));
    tabBar->setTabToolTip(1, tr("The plan as text, the way psql prints it"));
    connect(tabBar, &QTabBar::currentChanged, this, [this](int index) { setViewMode(ViewMode(index)); });

    stack->addWidget(tree);
    stack->addWidget(textView);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(summaryLabel, 0);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(tabBar, 0, Qt::AlignTop);
    body->addWidget(stack, 1);
    layout->addLayout(body);

    showMessage(tr("Explain a statement with Ctrl+E, or Ctrl+Shift+E to also run it."), false);
}

void PlanView::showMessage(const QString &text, bool error)
{
    model->clear();
    textView->setText(QString());
    summaryLabel->setStyleSheet(error ? QStringLiteral("color: #c62828;") : QString());
    summaryLabel->setText(text);
}

void PlanView::setPlan(const catalog::Plan &plan)
{
    model->setPlan(plan);
    tree->expandAll();
    // Rows, Loops and Time only have values in an analyzed plan.
    for (const int column : {4, 5, 6})
        tree->setColumnHidden(column, !plan.analyzed);
    // Column 8 is not resized here; it takes the remaining width as the stretched last section.
    for (int column = 0; column <= 7; ++column)
        tree->resizeColumnToContents(column);
    QStringList parts;
    // A rollback undoes the statement's changes to data, not what no
    // transaction undoes: nextval and setval, for one, stay done.
    parts << (plan.analyzed ? tr("Executed and rolled back (sequence values it took and other non-transactional "
                                 "effects are kept)")
                            : tr("Estimated plan"));
    parts << tr("total cost %1").arg(plan.root.totalCost, 0, 'f', 2);
    if (plan.planningTime)
        parts << tr("planning %1 ms").arg(*plan.planningTime, 0, 'f', 3);
    if (plan.executionTime)
        parts << tr("execution %1 ms").arg(*plan.executionTime, 0, 'f', 3);
    // This removes the error colour that showMessage may have set.
    summaryLabel->setStyleSheet(QString());
    summaryLabel->setText(parts.join(QStringLiteral(" \u00b7 ")));
    textView->setText(catalog::planText(plan));
}

void PlanView::setViewMode(ViewMode mode)
{
    m_viewMode = mode;
    // The check stops the loop: setting the index emits currentChanged, which calls back here.
    if (tabBar->currentIndex() != int(mode))
        tabBar->setCurrentIndex(int(mode));
    stack->setCurrentWidget(mode == Text ? static_cast<QWidget *>(textView) : tree);
}

} // namespace tellmora
