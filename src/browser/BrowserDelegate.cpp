/*
 * Paints a browser row as its name followed by a fainter detail text, and widens the size hint so
 * that detail fits. Rows whose DetailRole is empty go to the stock delegate unchanged. For other
 * rows, the style draws the background, icon and focus with the label blanked, and then the name
 * and detail are drawn by hand into the style's text rectangle. paint and sizeHint both use
 * DetailGap, so the width that is measured matches the width that is painted.
 */
#include "browser/BrowserDelegate.h"

#include "browser/BrowserModel.h"

#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

namespace tellmora {

namespace {
// Pixels between the end of the name and the start of the detail, both when painting and when
// sizing.
constexpr int DetailGap = 8;
}

BrowserDelegate::BrowserDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

void BrowserDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const
{
    const QString detail = index.data(BrowserModel::DetailRole).toString();
    if (detail.isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();

    const QString name = opt.text;
    // The text is cleared so the style draws the selection, icon and background but no label; the
    // label is painted below in two parts.
    opt.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    const QRect textRect =
        style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget).adjusted(2, 0, -2, 0);

    painter->save();
    painter->setFont(opt.font);

    const bool selected = opt.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        (opt.state & QStyle::State_Enabled) ? QPalette::Active : QPalette::Disabled;
    const QColor base =
        opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);

    QColor nameColor = base;
    const QVariant foreground = index.data(Qt::ForegroundRole);
    // A colour from the model (red for a failed connection, grey for system objects) is used only
    // when the row is not selected, so selected text keeps the highlighted-text contrast.
    if (!selected && foreground.canConvert<QColor>()) {
        const QColor color = foreground.value<QColor>();
        if (color.isValid())
            nameColor = color;
    }

    const QFontMetrics metrics(opt.font);
    const QString shownName = metrics.elidedText(name, Qt::ElideRight, textRect.width());
    painter->setPen(nameColor);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);

    // Example: the name takes 120 px, plus the 8 px gap, is 128; in a 200 px text rect the detail
    // gets the remaining 72 px and is elided. If the name fills the rect, the detail is skipped.
    const int used = metrics.horizontalAdvance(shownName) + DetailGap;
    if (used < textRect.width()) {
        const QRect detailRect = textRect.adjusted(used, 0, 0, 0);
        QColor faint = base;
        faint.setAlphaF(0.55f);
        painter->setPen(faint);
        painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(detail, Qt::ElideRight, detailRect.width()));
    }
    painter->restore();
}

QSize BrowserDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QString detail = index.data(BrowserModel::DetailRole).toString();
    // Only the width grows, by the detail's advance plus the gap; the height stays as the base
    // delegate gives it.
    if (!detail.isEmpty())
        size.rwidth() += option.fontMetrics.horizontalAdvance(detail) + DetailGap;
    return size;
}

} // namespace tellmora
