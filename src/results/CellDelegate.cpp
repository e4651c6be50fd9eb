#include "results/CellDelegate.h"

#include <QLineEdit>

#include <limits>

namespace tellmora {

QWidget *CellDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    QWidget *editor = PlainToolTipDelegate::createEditor(parent, option, index);
    // A line edit keeps 32767 characters by default and cuts the rest.
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->setMaxLength(std::numeric_limits<int>::max());
    return editor;
}

void CellDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    // Untouched, a line edit hands back "" for NULL: nothing was edited.
    if (auto *line = qobject_cast<QLineEdit *>(editor); line && !line->isModified())
        return;
    PlainToolTipDelegate::setModelData(editor, model, index);
}

} // namespace tellmora
