#pragma once

#include "catalog/plan/Plan.h"

#include <QAbstractItemModel>
#include <QWidget>

#include <vector>

class QLabel;
class QStackedWidget;
class QTabBar;
class QTreeView;

namespace tellmora {

class ResultTextView;

// The nodes of one plan as a tree with nine columns.
class PlanModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    using QAbstractItemModel::QAbstractItemModel;

    void setPlan(const catalog::Plan &plan);
    void clear();

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        const catalog::PlanNode *node = nullptr;
        int parent = -1;
        int row = 0;
        std::vector<int> children;
    };

    void flatten(const catalog::PlanNode &node, int parentRow, int rowInParent);

    catalog::Plan m_plan;
    std::vector<Row> m_rows; // depth-first pre-order; row 0 is the root
};

// The "Plan" tab: a summary line over the plan as a tree or as text.
class PlanView : public QWidget
{
    Q_OBJECT

public:
    enum ViewMode { Tree = 0, Text = 1 };

    explicit PlanView(QWidget *parent = nullptr);

    void setPlan(const catalog::Plan &plan);
    void showMessage(const QString &text, bool error);
    void setViewMode(ViewMode mode);
    ViewMode viewMode() const { return m_viewMode; }

private:
    QLabel *summaryLabel;
    QTabBar *tabBar;
    QStackedWidget *stack;
    QTreeView *tree;
    ResultTextView *textView;
    PlanModel *model;
    ViewMode m_viewMode = Tree;
};

} // namespace tellmora
