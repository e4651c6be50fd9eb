#pragma once

#include "results/PlainToolTips.h"

#include <QCache>
#include <QFont>
#include <QString>

#include <memory>

class QTextLayout;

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
// draws items its own way, goes to the style. The laid out texts of the last
// cells painted (a few screens of them) are kept, for a grid repaints the same
// cells as rows arrive, as the selection moves and as the window is shown.
class CellDelegate : public PlainToolTipDelegate
{
public:
    explicit CellDelegate(QObject *parent = nullptr);
    ~CellDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

    // False when `option` is not a one-line text cell the fast path draws
    // exactly as `style` would; nothing is painted then.
    bool paintPlainText(QPainter *painter, const QStyleOptionViewItem &option, const QStyle *style) const;

private:
    // What decides how a text is laid out and placed in its cell.
    struct TextKey
    {
        QString text;
        QFont font;
        int width;
        int height;
        int alignment;
        int direction;
        int elide;
        bool wrap;
        bool operator==(const TextKey &other) const = default;
        friend size_t qHash(const TextKey &key, size_t seed = 0)
        {
            return qHashMulti(seed, key.text, key.font, key.width, key.height, key.alignment, key.direction,
                              key.elide, key.wrap);
        }
    };
    struct ShownText; // the layout to draw and its place, or that the style draws it

    mutable QCache<TextKey, ShownText> m_texts;
};

} // namespace tellmora
