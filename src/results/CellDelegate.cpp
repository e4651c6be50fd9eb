#include "results/CellDelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

#include <limits>
#include <memory>
#include <utility>

namespace tellmora {

namespace {

// A line edit lays its whole text out on every change: past this many
// characters opening and typing would stall the program for seconds.
constexpr qsizetype EditLimit = 1 << 18;

// What the kept layouts may cost, counted in characters: a screen of cells
// several times over, and a few megabytes of glyphs at most.
constexpr qsizetype KeptCharacters = 1 << 18;
constexpr qsizetype KeptOverhead = 32; // a layout's own share, in characters

// Styles that leave a view item to QCommonStyle: an item panel, then the text
// in the whole cell less a focus margin on each side. Others may draw items
// their own way, and style sheets do.
bool drawsItemsPlainly(const QStyle *style)
{
    if (style->inherits("QStyleSheetStyle"))
        return false;
    const QString name = style->name();
    return name.compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0;
}

// The text of a view item laid out as QCommonStyle lays it out to draw it,
// elided where it is too wide, and its top from the top of `textRect`; null
// when the style draws more than that one line: a text of several lines (one
// wrapped at a word included), or a line taller than its row or too wide and
// not to be elided, which the style clips.
std::unique_ptr<QTextLayout> layOutPlainText(const QStyleOptionViewItem &opt, const QRect &textRect, bool wrap,
                                             int *top)
{
    // U+009C marks length variants, which the style's and the font
    // metrics' elision read differently.
    if (opt.text.contains(QChar(0x9c)))
        return nullptr;
    QTextOption textOption;
    textOption.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
    textOption.setTextDirection(opt.direction);
    textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
    auto layOut = [&](QTextLayout &layout) {
        // Keeps the shaped glyphs for drawing, which would shape them again.
        layout.setCacheEnabled(true);
        layout.setTextOption(textOption);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(textRect.width());
        line.setPosition(QPointF(0, 0));
        const bool more = layout.createLine().isValid();
        layout.endLayout();
        return std::pair{line, more};
    };
    auto layout = std::make_unique<QTextLayout>(opt.text, opt.font);
    const auto [line, more] = layOut(*layout);
    const bool fits = line.naturalTextWidth() <= textRect.width();
    if (more || line.height() > textRect.height() || (!fits && opt.textElideMode == Qt::ElideNone))
        return nullptr;
    // Placed vertically by the first layout's bounds, as the style does.
    const QSize size = layout->boundingRect().size().toSize();
    *top = QStyle::alignedRect(Qt::LayoutDirectionAuto, opt.displayAlignment, size, textRect).top() - textRect.y();
    if (fits)
        return layout;
    auto elided = std::make_unique<QTextLayout>(
        QFontMetrics(opt.font).elidedText(opt.text, opt.textElideMode, textRect.width()), opt.font);
    layOut(*elided);
    return elided;
}

} // namespace

struct CellDelegate::ShownText
{
    std::unique_ptr<QTextLayout> layout; // null: the style draws this text
    int top = 0;                         // from the top of the text's rectangle
};

CellDelegate::CellDelegate(QObject *parent)
    : PlainToolTipDelegate(parent)
    , m_texts(KeptCharacters)
{
}

CellDelegate::~CellDelegate() = default;

void CellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    if (!paintPlainText(painter, opt, style))
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, option.widget);
}

// What QCommonStyle draws for a view item that shows one line of text and
// nothing else, without its pass that measures the text to place it in a cell
// it fills anyway. A text that fits is laid out once here, where the style
// lays it out three times on every paint.
bool CellDelegate::paintPlainText(QPainter *painter, const QStyleOptionViewItem &opt, const QStyle *style) const
{
    using Feature = QStyleOptionViewItem::ViewItemFeature;
    constexpr auto others = QStyleOptionViewItem::ViewItemFeatures(Feature::HasCheckIndicator)
        | Feature::HasDecoration;
    if (!(opt.features & Feature::HasDisplay) || (opt.features & others) || opt.text.isEmpty()
        || !opt.showDecorationSelected
        || (opt.decorationPosition != QStyleOptionViewItem::Left
            && opt.decorationPosition != QStyleOptionViewItem::Right)
        || (opt.state & (QStyle::State_Editing | QStyle::State_HasFocus)) || !drawsItemsPlainly(style))
        return false;

    const QWidget *widget = opt.widget;
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect = opt.rect.adjusted(margin, 0, -margin, 0);
    const bool wrap = opt.features & Feature::WrapText;
    TextKey key{opt.text,
                opt.font,
                textRect.width(),
                textRect.height(),
                int(opt.displayAlignment),
                int(opt.direction),
                int(opt.textElideMode),
                wrap};
    // A new layout is kept once drawn: the cache may drop it on insertion.
    const ShownText *shown = m_texts.object(key);
    std::unique_ptr<ShownText> made;
    if (!shown) {
        made = std::make_unique<ShownText>();
        made->layout = layOutPlainText(opt, textRect, wrap, &made->top);
        shown = made.get();
    }
    const bool plain = shown->layout != nullptr;
    if (plain) {
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
        QPalette::ColorGroup group = opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
            group = QPalette::Inactive;
        const QPen pen = painter->pen();
        painter->setPen(opt.palette.color(
            group, opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        shown->layout->draw(painter, QPointF(textRect.x(), textRect.y() + shown->top));
        painter->setPen(pen);
    }
    if (made) {
        const qsizetype cost = opt.text.size() + KeptOverhead;
        m_texts.insert(std::move(key), made.release(), cost);
    }
    return plain;
}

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
