#pragma once

#include "catalog/diagram/Erd.h"

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainterPath>

#include <vector>

// The graphics items of the diagram view. Only ErdView creates them; the
// declarations are shared with its tests.
namespace tellmora {

class ErdClusterItem;
class ErdEdgeItem;
class ErdTableItem;

// Below this level of detail a box shows no text and a line is drawn
// through its points: the view is far out.
constexpr double farOutDetail = 0.3;

// A tool tip that Qt shows as plain text whatever the names in it look like.
QString plainTextToolTip(const QString &text);

// What the items' tool tips say, asked of them only where the pointer rests.
QString toolTipOf(const QGraphicsItem *item);

// The diagram's scene. Tool tips are made where the pointer rests, and a
// box that moves or a box or line deleted on its own is counted: a view's
// far-out geometry knows when it is stale.
class ErdScene : public QGraphicsScene
{
public:
    using QGraphicsScene::QGraphicsScene;
    quint64 changes() const { return m_changes; }
    // Counts a change of `item`'s scene, if that is a diagram's.
    static void noteChange(const QGraphicsItem *item);
    // Tells the scene that a view painted it without asking its items.
    void paintedByView(QPainter *painter, QWidget *viewport);

protected:
    void helpEvent(QGraphicsSceneHelpEvent *event) override;

private:
    quint64 m_changes = 0;
};

// One table box: title band and key columns, sized by ErdMetrics::sizeOf.
// A box owns the lines attached to it in the sense that deleting the box
// deletes them first, so no line ever points to a deleted box.
class ErdTableItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 101 };

    ErdTableItem(const catalog::ErdNode &node, const catalog::ErdMetrics &metrics, bool focus);
    ~ErdTableItem() override;
    ErdTableItem(const ErdTableItem &) = delete;
    ErdTableItem &operator=(const ErdTableItem &) = delete;

    const catalog::ErdNode &node() const { return m_node; }
    const catalog::ErdMetrics &metrics() const { return m_metrics; }
    bool isFocus() const { return m_focus; }
    QSizeF size() const { return m_size; }
    // The box in scene coordinates: a box is a top-level item, never transformed.
    QRectF sceneBox() const { return QRectF(pos(), m_size); }
    // The tool tip's first line and the rows as plain text.
    QString plainToolTip() const;
    // The tool tip as the view shows it. Made when asked for: made for every
    // box, tool tips took half the time of building a big diagram's scene.
    QString toolTipText() const { return plainTextToolTip(plainToolTip()); }

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

    // Before a whole scene goes: the box forgets its lines and they forget
    // their boxes, so that neither deletes nor searches for the other. A
    // table that many keys reference made that search quadratic.
    void releaseLines();

private:
    friend class ErdEdgeItem;
    QVariant itemChange(GraphicsItemChange change, const QVariant &value) override;

    catalog::ErdNode m_node;
    catalog::ErdMetrics m_metrics;
    bool m_focus;
    QSizeF m_size;
    std::vector<ErdEdgeItem *> m_lines;
};

// One foreign-key line between two boxes, recomputed from their positions.
class ErdEdgeItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 102 };

    ErdEdgeItem(const catalog::ErdEdge &edge, ErdTableItem *from, ErdTableItem *to, std::vector<QPointF> route,
                double fromSlot, double toSlot, bool loopOnLeft);
    ~ErdEdgeItem() override;
    ErdEdgeItem(const ErdEdgeItem &) = delete;
    ErdEdgeItem &operator=(const ErdEdgeItem &) = delete;

    const catalog::ErdEdge &edge() const { return m_edge; }
    ErdTableItem *fromBox() const { return m_from; }
    ErdTableItem *toBox() const { return m_to; }
    const std::vector<QPointF> &route() const { return m_route; }
    double fromSlot() const { return m_fromSlot; }
    double toSlot() const { return m_toSlot; }
    bool loopOnLeft() const { return m_loopOnLeft; }

    // The line's geometry in scene coordinates, from the boxes' current positions.
    QPainterPath edgePath() const;
    // The bounds, kept, and the far-out corners (the path's ends and
    // corners, each curve drawn straight), from one path.
    QRectF measure(QPolygonF *corners) const;
    // The key's name, its tables and columns, made when asked for.
    QString toolTipText() const;

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    friend class ErdTableItem;
    // The bounds are kept: a view that paints or finds items asks for them
    // for every line, and each answer would build the line's path.
    void boxMoving()
    {
        prepareGeometryChange();
        m_bounds = QRectF();
    }
    void boxMoved() { m_bounds = QRectF(); }
    void paintStartMark(QPainter *painter, const QPainterPath &path) const;
    void paintEndMark(QPainter *painter, const QPainterPath &path) const;

    catalog::ErdEdge m_edge;
    ErdTableItem *m_from;
    ErdTableItem *m_to;
    std::vector<QPointF> m_route;
    double m_fromSlot;
    double m_toSlot;
    bool m_loopOnLeft;
    mutable QRectF m_bounds; // null until asked for after a move
};

// A dashed schema frame with its title.
class ErdClusterItem : public QGraphicsItem
{
public:
    enum { Type = UserType + 103 };

    ErdClusterItem(const QString &title, const QSizeF &size);

    QString title() const { return m_title; }
    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    QString m_title;
    QSizeF m_size;
};

// What a far-out paint reads, in arrays: every box's rectangle and every
// line's corners. Read from the items, a paint took a cache miss or two for
// each of a hundred thousand items.
struct ErdFarOut
{
    std::vector<ErdClusterItem *> frames;
    std::vector<ErdEdgeItem *> lines;
    std::vector<ErdTableItem *> boxes;
    std::vector<QRectF> boxRects; // with boxes
    std::vector<QPointF> corners; // every line's, one after another
    std::vector<size_t> lineEnds; // with lines: where its corners end
    quint64 changes = 0;          // the scene's count they were read at

    void addLine(ErdEdgeItem *line, const QPolygonF &lineCorners);
    void addBox(ErdTableItem *box, const QRectF &rect);
    // Reads the scene's items and their geometry again.
    void refresh(const ErdScene &scene);
    void clear() { *this = ErdFarOut(); }
};

// Paints what of the diagram meets `exposed` (scene coordinates) as a far-out
// view shows it: frames, then lines, then boxes, each kind in a few batched
// calls; a selected box and the focus table's are painted by their items.
void paintFarOut(QPainter *painter, const QRectF &exposed, QWidget *widget, const QPalette &palette,
                 const ErdFarOut &diagram);

} // namespace tellmora
