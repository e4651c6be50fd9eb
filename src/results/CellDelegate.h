#pragma once

#include "results/PlainToolTips.h"

namespace tellmora {

// The delegate of the result grid: plain tool tips, and a cell editor that
// never changes a value by being opened and closed. The editor holds the whole
// value, and only text the user changed goes back to the model, so leaving an
// editor untouched keeps a NULL or a DEFAULT cell as it was. A value too long
// for a line edit to handle quickly gets no editor rather than a cut one.
class CellDelegate : public PlainToolTipDelegate
{
public:
    using PlainToolTipDelegate::PlainToolTipDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
};

} // namespace tellmora
