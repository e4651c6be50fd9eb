#pragma once

#include <QStyledItemDelegate>

namespace tellmora {

// Paints a browser row as its name followed by a fainter detail text.
class BrowserDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit BrowserDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace tellmora
