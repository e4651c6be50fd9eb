#include "results/CellDelegate.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QToolTip>

#include <limits>

namespace tellmora {

namespace {

// A line edit lays its whole text out on every change: past this many
// characters opening and typing would stall the program for seconds.
constexpr qsizetype EditLimit = 1 << 18;

} // namespace

QWidget *CellDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const
{
    const qsizetype length = index.data(Qt::EditRole).toString().size();
    if (length > EditLimit) {
        // Cutting it would change the value: no editor at all.
        QToolTip::showText(parent->mapToGlobal(option.rect.bottomLeft()),
                           QCoreApplication::translate("tellmora::ResultView",
                                                       "This value is too long to edit here (%1 characters).")
                               .arg(length),
                           parent, option.rect);
        return nullptr;
    }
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
