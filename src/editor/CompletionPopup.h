#pragma once

#include "catalog/language/Candidates.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QPoint>

#include <vector>

class QKeyEvent;
class QListView;

namespace tellmora {

// The rows of the completion popup.
class CompletionModel : public QAbstractListModel
{
    Q_OBJECT

public:
    static constexpr int ItemDetailRole = Qt::UserRole + 1; // 257
    static constexpr int PrefixRole = Qt::UserRole + 2;     // 258

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    void reset(std::vector<catalog::CompletionItem> newItems, const QString &newPrefix);

    std::vector<catalog::CompletionItem> items;
    QString prefix;
};

// A frameless list under the word being typed; never takes the focus. The
// editor offers it every key press first.
class CompletionPopup : public QFrame
{
    Q_OBJECT

public:
    explicit CompletionPopup(QWidget *parent);

    void showItems(std::vector<catalog::CompletionItem> items, const QString &prefix, const QPoint &globalPos);
    bool handleKey(QKeyEvent *event);
    int count() const;
    const catalog::CompletionItem *current() const;
    using QFrame::move;
    void move(int delta);
    void accept();

    QListView *view = nullptr;
    CompletionModel *model = nullptr;

signals:
    void accepted(const catalog::CompletionItem &item);

private:
    void setCurrentRow(int row);
};

} // namespace tellmora
