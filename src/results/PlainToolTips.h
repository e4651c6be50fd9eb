#pragma once

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>

namespace tellmora {

// Cell tool tips show values, server texts and SQL as they are: Qt would take
// a text such as "<b>x</b>" or an <img> tag for markup.
class PlainToolTipDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        if (!event || !view || event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
        QToolTip::showText(event->globalPos(), text.isEmpty() ? QString() : Qt::convertFromPlainText(text), view,
                           option.rect);
        event->setAccepted(!text.isEmpty());
        return event->isAccepted();
    }
};

} // namespace tellmora
