#pragma once

#include "results/PlainToolTips.h"

namespace tellmora {

// The delegate of the result grid: plain tool tips, and a cell editor that
// never changes a value by being opened and closed. The editor holds the whole
// value (no length limit), and only text the user changed goes back to the
// model, so leaving an editor untouched keeps a NULL, a DEFAULT cell or a
// value the editor cannot show exactly as it was.
class CellDelegate : public PlainToolTipDelegate
{
public:
    using PlainToolTipDelegate::PlainToolTipDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
};

} // namespace tellmora
