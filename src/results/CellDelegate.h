#pragma once

#include "results/PlainToolTips.h"

namespace tellmora {

// The delegate of the result grid: plain tool tips, and a cell editor that
// never changes a value by being opened and closed. The editor holds the whole
// value, and only text the user changed goes back to the model, so leaving an
// editor untouched keeps a NULL or a DEFAULT cell as it was. A value too long
// for a line edit to handle quickly gets no editor rather than a cut one.
//
// Painting: a cell of one line of text is drawn here with what the style
// would draw (its item panel, then the text laid out once), which is the same
// picture for less work; any other cell, and every cell under a style that
// draws items its own way, goes to the style.
class CellDelegate : public PlainToolTipDelegate
{
public:
    using PlainToolTipDelegate::PlainToolTipDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

    // False when `option` is not a one-line text cell the fast path draws
    // exactly as `style` would; nothing is painted then.
    static bool paintPlainText(QPainter *painter, const QStyleOptionViewItem &option, const QStyle *style);
};

} // namespace tellmora
