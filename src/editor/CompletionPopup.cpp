/*
 * Shows completion candidates in a frameless tool-tip window that never takes the focus.
 * CompletionModel holds the items and the typed prefix. The delegate paints each label with its
 * fuzzy-matched characters in bold and the detail dimmed at the right. CompletionPopup sizes the
 * list, places it at a screen point and steps its current row. The editor hands each key to
 * handleKey first: the arrow and page keys move the row, Escape hides the list, and Tab or Enter
 * accepts. Accepting hides the popup and emits accepted with a copy of the current item.
 */
#include "editor/CompletionPopup.h"

#include "browser/Icons.h"
#include "catalog/ObjectKind.h"

#include <QApplication>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace tellmora {

namespace {

// Width in pixels of every popup; it is also used to keep the popup's right edge on the screen.
constexpr int PopupWidth = 420;
// Rows shown before the list scrolls; showItems computes the height from the smaller of this and
// the row count.
constexpr int MaxVisibleRows = 12;

// Kinds without an object icon of their own borrow the nearest one: aliases and foreign tables get
// the table icon, and common table expressions get the view icon. Keywords get no icon.
QIcon completionIcon(catalog::CompletionItem::Kind kind)
{
    using Kind = catalog::CompletionItem::Kind;
    using catalog::ObjectKind;
    switch (kind) {
    case Kind::Keyword: return QIcon();
    case Kind::Schema: return Icons::object(ObjectKind::Schema);
    case Kind::Table:
    case Kind::ForeignTable:
    case Kind::SourceAlias: return Icons::object(ObjectKind::Table);
    case Kind::View:
    case Kind::MaterializedView:
    case Kind::CommonTableExpression: return Icons::object(ObjectKind::View);
    case Kind::Column: return Icons::object(ObjectKind::Column);
    case Kind::Function: return Icons::object(ObjectKind::Function);
    case Kind::Type: return Icons::object(ObjectKind::Type);
    case Kind::Snippet:
        return Icons::themed(QStringLiteral("insert-text"), QStringLiteral("format-text-code"));
    }
    // Reached only for a value outside the enumerators.
    return QIcon();
}

// Labels with the characters that match the typed prefix in bold, the
// detail elided on the left at the right edge.
class Delegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Lets the style draw the background, selection and icon with the text cleared. The label is
    // then drawn one character at a time, so each character can take its own font and colour.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QString label = index.data(Qt::DisplayRole).toString();
        const QString prefix = index.data(CompletionModel::PrefixRole).toString();

        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        opt.text.clear();
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        // Indexes into label of the characters the prefix matched; each character below is looked
        // up in this list.
        const std::vector<qint64> positions = catalog::fuzzyMatchPositions(prefix, label);
        const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const bool selected = opt.state & QStyle::State_Selected;
        const QColor plainColor = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QColor matchColor = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Link);
        QFont bold = opt.font;
        bold.setWeight(QFont::Bold);
        const QFontMetrics plainMetrics(opt.font);
        const QFontMetrics boldMetrics(bold);

        painter->save();
        int x = textRect.left();
        // Stops once x passes the text rectangle, so a long label is cut off at the edge. Each
        // character advances by the metrics of the font it was drawn in, because bold characters
        // are wider.
        for (qsizetype i = 0; i < label.size() && x < textRect.right(); ++i) {
            const bool matched = std::find(positions.begin(), positions.end(), qint64(i)) != positions.end();
            painter->setFont(matched ? bold : opt.font);
            painter->setPen(matched ? matchColor : plainColor);
            const QString ch = label.mid(i, 1);
            painter->drawText(QRect(x, textRect.top(), textRect.right() - x, textRect.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, ch);
            x += (matched ? boldMetrics : plainMetrics).horizontalAdvance(ch);
        }

        const QString detail = index.data(CompletionModel::ItemDetailRole).toString();
        if (!detail.isEmpty()) {
            const int decoration = opt.decorationSize.width();
            // The detail starts 28 pixels after the label's plain-font width. For example, a
            // 16-pixel decoration and a 100-pixel label put it at rect.left() + 144. It is
            // right-aligned and elided on the left, so its end stays visible.
            const int left = opt.rect.left() + decoration + plainMetrics.horizontalAdvance(label) + 28;
            const QRect area(left, opt.rect.top(), opt.rect.right() - 6 - left, opt.rect.height());
            // Below 30 pixels the detail is left out entirely.
            if (area.width() >= 30) {
                QColor color = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
                // Drawn at 55% opacity, so the label stays the stronger text.
                color.setAlphaF(0.55f);
                painter->setFont(opt.font);
                painter->setPen(color);
                painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter,
                                  plainMetrics.elidedText(detail, Qt::ElideLeft, area.width()));
            }
        }
        // Pairs with save() above, so the fonts and pens set per character do not carry into the
        // view's other painting.
        painter->restore();
    }
};

} // namespace

// A flat list: only the invisible root has rows.
int CompletionModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(items.size());
}

QVariant CompletionModel::data(const QModelIndex &index, int role) const
{
    // An index that is invalid or past the end gives an empty variant.
    if (!index.isValid() || index.row() < 0 || index.row() >= int(items.size()))
        return QVariant();
    const catalog::CompletionItem &item = items[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole: return item.label;
    case Qt::DecorationRole: return completionIcon(item.kind);
    // The paragraph makes the tool tip rich text, which is why the detail is escaped;
    // white-space:pre keeps its line breaks and runs of spaces.
    case Qt::ToolTipRole:
        // Catalog text, shown as plain text whatever it looks like.
        return item.detail.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(item.detail.toHtmlEscaped());
    case ItemDetailRole: return item.detail;
    // Every row reports the same prefix, the one the delegate matches the label against.
    case PrefixRole: return prefix;
    default: return QVariant();
    }
}

// Replaces the items and the prefix inside a begin/end reset, so attached views drop all old
// indexes and their current row. Callers set the current index again afterwards, as showItems
// does.
void CompletionModel::reset(std::vector<catalog::CompletionItem> newItems, const QString &newPrefix)
{
    beginResetModel();
    items = std::move(newItems);
    prefix = newPrefix;
    endResetModel();
}

// The ToolTip flag makes a frameless top-level window over the editor. With
// WA_ShowWithoutActivating and NoFocus the editor keeps the keyboard, so keys reach the popup only
// through handleKey.
CompletionPopup::CompletionPopup(QWidget *parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::StyledPanel);

    model = new CompletionModel(this);
    view = new QListView(this);
    view->setModel(model);
    view->setItemDelegate(new Delegate(view));
    view->setFocusPolicy(Qt::NoFocus);
    view->setUniformItemSizes(true);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setMinimumSize(1, 1); // the popup's height is set from its rows, even for one or two
    view->setFrameShape(QFrame::NoFrame); // the popup draws the frame
    // A click makes the row current and then accepts it, so accept reads the clicked item.
    connect(view, &QListView::clicked, this, &CompletionPopup::accept);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(view);
    // With no size constraint, showItems can resize the frame to any height, not just the layout's
    // hint.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
}

void CompletionPopup::showItems(std::vector<catalog::CompletionItem> items, const QString &prefix,
                                const QPoint &globalPos)
{
    model->reset(std::move(items), prefix);
    view->setCurrentIndex(model->index(0, 0));

    const int fontHeight = fontMetrics().height();
    // The row height is the larger of the font height plus 4 and the view's own hint. For example,
    // font 16, hint 18 and 5 rows give a height of 18 × 5 + 4 = 94. An empty list gives a height
    // of 4.
    const int rowHeight = std::max(fontHeight + 4, view->sizeHintForRow(0));
    const int rows = std::min(count(), MaxVisibleRows);
    const int height = rowHeight * rows + 4;

    QPoint p = globalPos;
    if (const QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect available = screen->availableGeometry();
        // When the popup would cross the bottom of the available area, it moves above the point:
        // up by a font height plus its own height plus 4.
        if (p.y() + height > available.bottom())
            p.setY(globalPos.y() - fontHeight - height - 4);
        // Shifts left so the right edge stays on the screen; it never moves right. With no screen
        // at the point, the point is used as given.
        p.setX(std::min(globalPos.x(), available.right() - PopupWidth));
    }
    resize(PopupWidth, height);
    // Qualified call, because this class's move(int) moves the selection instead.
    QWidget::move(p);
    show();
    raise();
}

// True when the popup used the key and the editor must not handle it. A hidden popup uses no key.
// Keys with Ctrl or Alt pass through, so Ctrl+Space reaches the caller.
bool CompletionPopup::handleKey(QKeyEvent *event)
{
    if (!isVisible() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return false;
    const int n = count();
    // -1 when no row is current; then Down gives (n - 1 + 1) % n = 0, the first row.
    const int row = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    switch (event->key()) {
    case Qt::Key_Escape:
        hide();
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        accept();
        return true;
    // Up and Down wrap around, and adding n keeps the operand non-negative. With 5 rows, Up on row
    // 0 gives (5 + 0 - 1) % 5 = 4, and Down on row 4 gives 10 % 5 = 0. The key is used even on an
    // empty list.
    case Qt::Key_Up:
        if (n > 0)
            setCurrentRow((n + row - 1) % n);
        return true;
    case Qt::Key_Down:
        if (n > 0)
            setCurrentRow((n + row + 1) % n);
        return true;
    // Page keys jump 10 rows and stop at the ends instead of wrapping.
    case Qt::Key_PageUp:
        if (n > 0)
            setCurrentRow(std::clamp(row - 10, 0, n - 1));
        return true;
    case Qt::Key_PageDown:
        if (n > 0)
            setCurrentRow(std::clamp(row + 10, 0, n - 1));
        return true;
    // Any other key, letters included, goes on to the editor.
    default:
        return false;
    }
}

int CompletionPopup::count() const
{
    return model->rowCount();
}

// Points into the model's vector, so the next reset invalidates it; null when no row is current.
const catalog::CompletionItem *CompletionPopup::current() const
{
    const QModelIndex index = view->currentIndex();
    if (!index.isValid() || index.row() >= count())
        return nullptr;
    return &model->items[size_t(index.row())];
}

// Steps the selection like the keys do, for callers without a key event: a delta of ±1 wraps, any
// other delta stops at the ends. An empty list is left alone.
void CompletionPopup::move(int delta)
{
    const int n = count();
    if (n == 0)
        return;
    const int row = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    if (delta == 1 || delta == -1)
        setCurrentRow((n + row + delta) % n);
    else
        setCurrentRow(std::clamp(row + delta, 0, n - 1));
}

// The item is copied before anything else, because a handler of accepted may call showItems. That
// resets the vector current() points into. Nothing is emitted when no row is current.
void CompletionPopup::accept()
{
    const catalog::CompletionItem *item = current();
    const std::optional<catalog::CompletionItem> chosen =
        item ? std::optional<catalog::CompletionItem>(*item) : std::nullopt;
    hide();
    if (chosen)
        emit accepted(*chosen);
}

// Makes the row current and scrolls it into view; an out-of-range row gives an invalid index,
// which clears the current row.
void CompletionPopup::setCurrentRow(int row)
{
    const QModelIndex index = model->index(row, 0);
    view->setCurrentIndex(index);
    view->scrollTo(index);
}

} // namespace tellmora
