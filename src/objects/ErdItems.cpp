#include "objects/ErdItems.h"

#include <QCoreApplication>
#include <QGraphicsScene>
#include <QGraphicsSceneHelpEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTextDocument>
#include <QThread>
#include <QToolTip>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tellmora {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("tellmora::ErdView", text);
}

QPalette paletteOf(const QGraphicsItem *item)
{
    return item->scene() ? item->scene()->palette() : QPalette();
}

// p × first + q × second per channel, opaque.
QColor mix(const QPalette &palette, QPalette::ColorRole first, double p, QPalette::ColorRole second, double q)
{
    const QColor a = palette.color(QPalette::Current, first);
    const QColor b = palette.color(QPalette::Current, second);
    QColor out;
    out.setRgbF(static_cast<float>(std::clamp(p * a.redF() + q * b.redF(), 0.0, 1.0)),
                static_cast<float>(std::clamp(p * a.greenF() + q * b.greenF(), 0.0, 1.0)),
                static_cast<float>(std::clamp(p * a.blueF() + q * b.blueF(), 0.0, 1.0)), 1.0f);
    return out;
}

QColor outlineColour(const QPalette &palette)
{
    return mix(palette, QPalette::Base, 0.65, QPalette::Text, 0.35);
}

QColor bandColour(const QPalette &palette, bool focus)
{
    return focus ? mix(palette, QPalette::Base, 0.65, QPalette::Highlight, 0.35)
                 : mix(palette, QPalette::Base, 0.3, QPalette::Window, 0.7);
}

QColor lineColour(const QPalette &palette)
{
    return mix(palette, QPalette::Base, 0.45, QPalette::Text, 0.55);
}

// Between a mark's bars or prongs: a mark is left out on screen below a pixel of it.
constexpr double markDetail = 5;

double clampSlot(double slot)
{
    return std::clamp(slot, 0.15, 0.85);
}

// Middle height of the row that shows column `name`, or the box's vertical centre.
double rowY(const ErdTableItem *box, const QRectF &rect, const QStringList &columns)
{
    double y = rect.center().y();
    if (!columns.isEmpty()) {
        const catalog::ErdMetrics &m = box->metrics();
        const int shown = m.shownColumns(box->node());
        for (int i = 0; i < shown; ++i) {
            if (box->node().columns[static_cast<size_t>(i)].name == columns.front()) {
                y = rect.top() + m.headerHeight + m.rowHeight * (i + 0.5);
                break;
            }
        }
    }
    return std::min(y, rect.bottom() - 2);
}

// Far out, where the lines are a mesh of hairlines: through the path's
// points, without flattening every curve across the diagram.
QPolygonF cornersOf(const QPainterPath &path)
{
    QPolygonF points;
    points.reserve(path.elementCount());
    for (int i = 0; i < path.elementCount(); ++i) {
        if (path.elementAt(i).isCurveTo())
            i = std::min(i + 2, path.elementCount() - 1); // to the curve's end point
        points << QPointF(path.elementAt(i));
    }
    return points;
}

// The segments between consecutive corners.
void appendSegments(QList<QLineF> &segments, const QPointF *begin, const QPointF *end)
{
    for (const QPointF *p = begin + 1; p < end; ++p)
        segments.append(QLineF(p[-1], *p));
}

QPointF unit(QPointF v)
{
    const double length = std::hypot(v.x(), v.y());
    return length > 0 ? v / length : QPointF(1, 0);
}

} // namespace

QString plainTextToolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

void ErdScene::noteChange(const QGraphicsItem *item)
{
    // A scene being destroyed is no longer a diagram's.
    if (auto *diagram = dynamic_cast<ErdScene *>(item->scene()))
        ++diagram->m_changes;
}

void ErdScene::paintedByView(QPainter *painter, QWidget *viewport)
{
    // With no items this only does what a paint through the scene does
    // first: the whole-scene update it waited for is done, new items are
    // polished. Until then the scene would drop every update.
    drawItems(painter, 0, nullptr, nullptr, viewport);
}

void ErdScene::helpEvent(QGraphicsSceneHelpEvent *event)
{
    QString text;
    for (const QGraphicsItem *item : items(event->scenePos(), Qt::IntersectsItemShape, Qt::DescendingOrder)) {
        text = toolTipOf(item);
        if (!text.isEmpty())
            break;
    }
    QToolTip::showText(text.isEmpty() ? QPoint() : event->screenPos(), text, event->widget());
    event->setAccepted(!text.isEmpty());
}

// ---------------------------------------------------------------- table box

ErdTableItem::ErdTableItem(const catalog::ErdNode &node, const catalog::ErdMetrics &metrics, bool focus)
    : m_node(node), m_metrics(metrics), m_focus(focus), m_size(metrics.sizeOf(node))
{
    setFlags(ItemIsMovable | ItemIsSelectable | ItemSendsGeometryChanges);
    setCacheMode(DeviceCoordinateCache);
    setZValue(1);
}

QString ErdTableItem::plainToolTip() const
{
    QStringList lines{catalog::qualifiedName(m_node)};
    for (const catalog::ErdColumn &c : m_node.columns) {
        QString note;
        if (c.primaryKey)
            note = tr("  (primary key)");
        else if (c.foreignKey)
            note = tr("  (foreign key)");
        lines << QStringLiteral("%1  %2%3").arg(c.name, c.type, note);
    }
    if (m_node.omittedColumns > 0)
        lines << tr("and %1 columns that are not keys").arg(m_node.omittedColumns);
    return lines.join(QLatin1Char('\n'));
}

ErdTableItem::~ErdTableItem()
{
    ErdScene::noteChange(this);
    // Lines go first, while this box can still answer their geometry.
    const std::vector<ErdEdgeItem *> lines = std::exchange(m_lines, {});
    for (ErdEdgeItem *line : lines)
        delete line;
}

QRectF ErdTableItem::boundingRect() const
{
    return QRectF(-1, -1, m_size.width() + 2, m_size.height() + 2);
}

QVariant ErdTableItem::itemChange(GraphicsItemChange change, const QVariant &value)
{
    if (change == ItemPositionChange) {
        for (ErdEdgeItem *line : m_lines)
            line->boxMoving();
    } else if (change == ItemPositionHasChanged) {
        for (ErdEdgeItem *line : m_lines)
            line->boxMoved();
        ErdScene::noteChange(this);
        if (scene())
            scene()->update();
    } else if (change == ItemSelectedHasChanged && scene()) {
        // Far out the view paints a box without the scene knowing where: a
        // box's own update would go to where the scene last saw it painted.
        scene()->update(sceneBoundingRect());
    }
    return QGraphicsItem::itemChange(change, value);
}

void ErdTableItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    const QPalette palette = paletteOf(this);
    const double w = m_size.width();
    const double h = m_size.height();
    const double header = m_metrics.headerHeight;
    const double pad = m_metrics.padding;
    const bool selected = option->state & QStyle::State_Selected;
    const QColor outline = outlineColour(palette);
    const QColor muted = mix(palette, QPalette::Base, 0.4, QPalette::Text, 0.6);
    const QColor text = palette.color(QPalette::Current, QPalette::Text);
    // Far out a title is a few pixels high and cannot be read: boxes alone
    // show the diagram's shape, and paint in a fraction of the time.
    const double lod = QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    // On screen a box paints through its device cache (export turns that off).
    const bool farOut = (widget != nullptr || cacheMode() != NoCache) && lod < farOutDetail;

    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(selected ? palette.color(QPalette::Current, QPalette::Highlight) : outline,
                         selected || m_focus ? 2 : 1, Qt::SolidLine));
    painter->setBrush(palette.color(QPalette::Current, QPalette::Base));
    painter->drawRoundedRect(QRectF(0, 0, w, h), 4, 4);

    const QColor band = bandColour(palette, m_focus);
    painter->setPen(Qt::NoPen);
    painter->setBrush(band);
    painter->drawRoundedRect(QRectF(0, 0, w, header), 4, 4);
    painter->fillRect(QRectF(0, header - 4, w, 4), band);
    painter->setPen(QPen(outline, 1));
    painter->drawLine(QPointF(0, header), QPointF(w, header));
    if (farOut)
        return;

    const QFont base = painter->font();
    QFont bold = base;
    bold.setWeight(QFont::Bold);
    painter->setFont(bold);
    painter->setPen(text);
    const QRectF titleRect(pad, 0, w - 2 * pad, header);
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(m_node.name, Qt::ElideRight, static_cast<int>(w - 2 * pad)));
    painter->setFont(base);

    if (lod < 0.55)
        return;

    const int shown = m_metrics.shownColumns(m_node);
    const double rowWidth = w - 2 * pad;
    for (int k = 0; k < shown; ++k) {
        const catalog::ErdColumn &c = m_node.columns[static_cast<size_t>(k)];
        const QRectF row(pad, header + k * m_metrics.rowHeight, rowWidth, m_metrics.rowHeight);
        QFont nameFont = base;
        nameFont.setWeight(c.primaryKey ? QFont::Bold : QFont::Normal);
        nameFont.setItalic(c.foreignKey);
        painter->setFont(nameFont);
        painter->setPen(text);
        painter->drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(c.name, Qt::ElideRight, static_cast<int>(0.6 * rowWidth)));
        painter->setFont(base);
        painter->setPen(muted);
        painter->drawText(row, Qt::AlignRight | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(c.type, Qt::ElideRight, static_cast<int>(0.4 * rowWidth)));
    }
    const int remaining = static_cast<int>(m_node.columns.size()) - shown + m_node.omittedColumns;
    if (remaining > 0) {
        QFont italic = base;
        italic.setItalic(true);
        painter->setFont(italic);
        painter->setPen(muted);
        const QRectF row(pad, header + shown * m_metrics.rowHeight, rowWidth, m_metrics.rowHeight);
        painter->drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
                          remaining == 1 ? tr("+ 1 column") : tr("+ %1 columns").arg(remaining));
        painter->setFont(base);
    }
}

// ---------------------------------------------------------------- line

ErdEdgeItem::ErdEdgeItem(const catalog::ErdEdge &edge, ErdTableItem *from, ErdTableItem *to,
                         std::vector<QPointF> route, double fromSlot, double toSlot, bool loopOnLeft)
    : m_edge(edge), m_from(from), m_to(to), m_route(std::move(route)), m_fromSlot(fromSlot), m_toSlot(toSlot),
      m_loopOnLeft(loopOnLeft)
{
    setZValue(0);
    setFlag(ItemUsesExtendedStyleOption); // paint() learns what part is exposed
    m_from->m_lines.push_back(this);
    if (m_to != m_from)
        m_to->m_lines.push_back(this);
}

ErdEdgeItem::~ErdEdgeItem()
{
    ErdScene::noteChange(this);
    for (ErdTableItem *box : {m_from, m_to}) {
        if (!box)
            continue; // released with the whole scene
        auto &lines = box->m_lines;
        lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
    }
}

void ErdTableItem::releaseLines()
{
    for (ErdEdgeItem *line : std::exchange(m_lines, {})) {
        line->m_from = nullptr;
        line->m_to = nullptr;
    }
}

QPainterPath ErdEdgeItem::edgePath() const
{
    const QRectF f = m_from->sceneBox();
    const QRectF t = m_to->sceneBox();
    QPainterPath path;
    if (m_from == m_to || m_edge.fromOid == m_edge.toOid) {
        const double x = m_loopOnLeft ? f.left() : f.right();
        const double o = m_loopOnLeft ? -40 : 40;
        const QPointF start(x, f.top() + 0.35 * f.height());
        const QPointF end(x, f.top() + 0.65 * f.height());
        path.moveTo(start);
        path.cubicTo(QPointF(x + o, start.y() - 10), QPointF(x + o, end.y() + 10), end);
        return path;
    }
    const bool above = t.center().y() < f.center().y();
    if (!m_route.empty()) {
        path.moveTo(f.left() + f.width() * clampSlot(m_fromSlot), above ? f.top() : f.bottom());
        for (const QPointF &p : m_route)
            path.lineTo(p);
        path.lineTo(t.left() + t.width() * clampSlot(m_toSlot), above ? t.bottom() : t.top());
        return path;
    }
    if (f.right() < t.left() || t.right() < f.left()) {
        const bool left = t.center().x() <= f.center().x();
        const QPointF start(left ? f.left() : f.right(), rowY(m_from, f, m_edge.fromColumns));
        const QPointF end(left ? t.right() : t.left(), rowY(m_to, t, m_edge.toColumns));
        const double d = std::max(std::abs(end.x() - start.x()) / 3, 30.0);
        path.moveTo(start);
        if (left)
            path.cubicTo(start - QPointF(d, 0), end + QPointF(d, 0), end);
        else
            path.cubicTo(start + QPointF(d, 0), end - QPointF(d, 0), end);
        return path;
    }
    const bool up = t.center().y() <= f.center().y();
    const QPointF start(f.left() + f.width() * clampSlot(m_fromSlot), up ? f.top() : f.bottom());
    const QPointF end(t.left() + t.width() * clampSlot(m_toSlot), up ? t.bottom() : t.top());
    const double d = std::max(std::abs(end.y() - start.y()) / 3, 24.0);
    path.moveTo(start);
    if (up)
        path.cubicTo(start - QPointF(0, d), end + QPointF(0, d), end);
    else
        path.cubicTo(start + QPointF(0, d), end - QPointF(0, d), end);
    return path;
}

QRectF ErdEdgeItem::measure(QPolygonF *corners) const
{
    const QPainterPath path = edgePath();
    m_bounds = path.controlPointRect().adjusted(-8, -8, 8, 8);
    *corners = cornersOf(path);
    return m_bounds;
}

QString ErdEdgeItem::toolTipText() const
{
    return plainTextToolTip(QStringLiteral("%1\n%2 (%3) → %4 (%5)")
                                .arg(m_edge.name, catalog::qualifiedName(m_from->node()),
                                     m_edge.fromColumns.join(QStringLiteral(", ")),
                                     catalog::qualifiedName(m_to->node()), m_edge.toColumns.join(QStringLiteral(", "))));
}

QString toolTipOf(const QGraphicsItem *item)
{
    if (const auto *box = qgraphicsitem_cast<const ErdTableItem *>(item))
        return box->toolTipText();
    if (const auto *line = qgraphicsitem_cast<const ErdEdgeItem *>(item))
        return line->toolTipText();
    return item->toolTip();
}

QRectF ErdEdgeItem::boundingRect() const
{
    if (m_bounds.isNull())
        m_bounds = edgePath().controlPointRect().adjusted(-8, -8, 8, 8);
    return m_bounds;
}

void ErdEdgeItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget)
{
    constexpr double penWidth = 1.2;
    const QColor colour = lineColour(paletteOf(this));
    const QPainterPath path = edgePath();
    const double lod = QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    // A zoomed-out view is crossed by thousands of lines: on screen, a line
    // thinner than a pixel is drawn without antialiasing and a mark whose
    // parts are closer than a pixel is left out. Export renders the scene
    // without a widget and keeps full quality at any scale.
    const bool onScreen = widget != nullptr;
    const bool thin = onScreen && lod * penWidth < 1;
    painter->setRenderHint(QPainter::Antialiasing, !thin);
    // One device pixel wide then: stroking a curve thinner than a pixel
    // outlines it first, the dearest part of painting a zoomed-out diagram.
    QPen pen(colour, penWidth, Qt::SolidLine);
    pen.setCosmetic(thin);
    if (thin)
        pen.setWidth(0);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    if (onScreen && lod < farOutDetail) {
        // Segment by segment, as the view draws many lines far out, so that
        // a line looks the same whichever draws it.
        const QPolygonF corners = cornersOf(path);
        QList<QLineF> segments;
        appendSegments(segments, corners.constData(), corners.constData() + corners.size());
        painter->drawLines(segments);
    } else {
        painter->drawPath(path);
    }
    if (path.isEmpty() || (onScreen && lod * markDetail < 1))
        return;

    // Finding points along a curve is the dearest part of a line's paint,
    // and a zoomed-out diagram crosses the view with many lines whose ends
    // are elsewhere: an end mark (all within 20 of its end, a device pixel
    // more with antialiasing) is drawn only where it can touch what is painted.
    const double reach = 21 + (lod > 0 ? 2 / lod : 0);
    const QRectF exposed = option->exposedRect.adjusted(-reach, -reach, reach, reach);
    if (exposed.contains(path.elementAt(0)))
        paintStartMark(painter, path);
    if (exposed.contains(path.elementAt(path.elementCount() - 1)))
        paintEndMark(painter, path);
}

void ErdEdgeItem::paintStartMark(QPainter *painter, const QPainterPath &path) const
{
    // Referencing end: crow's foot and a circle (zero or many).
    const QPointF s = path.pointAtPercent(0);
    const QPointF u = unit(path.pointAtPercent(0.06) - s);
    const QPointF n(-u.y(), u.x());
    const QPointF a = s + 12 * u;
    painter->drawLine(a, s);
    painter->drawLine(a, s + 5.5 * n);
    painter->drawLine(a, s - 5.5 * n);
    painter->drawEllipse(s + 16 * u, 3.5, 3.5);
}

void ErdEdgeItem::paintEndMark(QPainter *painter, const QPainterPath &path) const
{
    // Referenced end: a bar, then a second bar (exactly one) or a circle (zero or one).
    const QPointF e = path.pointAtPercent(1);
    const QPointF v = unit(path.pointAtPercent(0.94) - e);
    const QPointF m(-v.y(), v.x());
    painter->drawLine(e + 8 * v - 5 * m, e + 8 * v + 5 * m);
    if (m_edge.mandatory)
        painter->drawLine(e + 13 * v - 5 * m, e + 13 * v + 5 * m);
    else
        painter->drawEllipse(e + 16 * v, 3.5, 3.5);
}

// ---------------------------------------------------------------- frame

ErdClusterItem::ErdClusterItem(const QString &title, const QSizeF &size) : m_title(title), m_size(size)
{
    setZValue(-1);
    setToolTip(plainTextToolTip(title));
}

QRectF ErdClusterItem::boundingRect() const
{
    return QRectF(QPointF(0, 0), m_size);
}

void ErdClusterItem::paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *)
{
    const QPalette palette = paletteOf(this);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(mix(palette, QPalette::Base, 0.75, QPalette::Text, 0.25), 1, Qt::DashLine));
    painter->setBrush(mix(palette, QPalette::Base, 0.5, QPalette::Window, 0.5));
    painter->drawRoundedRect(boundingRect(), 6, 6);
    QFont bold = painter->font();
    bold.setWeight(QFont::Bold);
    painter->setFont(bold);
    painter->setPen(mix(palette, QPalette::Base, 0.25, QPalette::Text, 0.75));
    painter->drawText(QRectF(8, 4, m_size.width() - 16, 20), Qt::AlignLeft | Qt::AlignVCenter, m_title);
}

// ---------------------------------------------------------------- far out

namespace {

// Far out, thousands of lines cross the view, each hundreds of pixels long:
// filling their pixels is most of a paint. Bands of the view are drawn at
// once on several threads, each into an image of its own.
void drawHairlines(QPainter *painter, const QRectF &exposed, const QList<QLineF> &segments, const QColor &colour)
{
    const QPen pen(colour, 0); // one device pixel, without antialiasing: a solid colour
    const int threads = std::min(QThread::idealThreadCount(), 8);
    // Bands of whole device pixels, so that each image is put back pixel for pixel.
    const double ratio = painter->device()->devicePixelRatioF();
    const QRectF area = painter->worldTransform().mapRect(exposed);
    const int left = int(std::floor(area.left() * ratio));
    const int top = int(std::floor(area.top() * ratio));
    const QRect device(left, top, int(std::ceil(area.right() * ratio)) - left,
                       int(std::ceil(area.bottom() * ratio)) - top);
    if (threads < 2 || segments.size() < 2000 || device.height() < 2 * threads) {
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(pen);
        painter->drawLines(segments);
        return;
    }
    const QTransform world = painter->worldTransform();
    std::vector<QRect> bands;
    for (int k = 0; k < threads; ++k) {
        const int top = device.top() + device.height() * k / threads;
        const int bottom = device.top() + device.height() * (k + 1) / threads;
        bands.emplace_back(device.left(), top, device.width(), bottom - top);
    }
    std::vector<QImage> images(bands.size());
    QtConcurrent::blockingMap(images, [&](QImage &image) {
        const QRect &band = bands[static_cast<size_t>(&image - images.data())];
        image = QImage(band.size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setPen(pen);
        p.setTransform(world * QTransform::fromTranslate(-band.left() / ratio, -band.top() / ratio));
        p.drawLines(segments);
    });
    painter->save();
    painter->resetTransform();
    for (size_t k = 0; k < bands.size(); ++k)
        painter->drawImage(QPointF(bands[k].topLeft()) / ratio, images[k]);
    painter->restore();
}

} // namespace

void ErdFarOut::addLine(ErdEdgeItem *line, const QPolygonF &lineCorners)
{
    Q_ASSERT(lineCorners.size() >= 2); // a path has its start and end
    lines.push_back(line);
    corners.insert(corners.end(), lineCorners.begin(), lineCorners.end());
    lineEnds.push_back(corners.size());
}

void ErdFarOut::addBox(ErdTableItem *box, const QRectF &rect)
{
    boxes.push_back(box);
    boxRects.push_back(rect);
}

void ErdFarOut::refresh(const ErdScene &scene)
{
    clear();
    changes = scene.changes();
    for (QGraphicsItem *item : scene.items(Qt::AscendingOrder)) {
        if (auto *box = qgraphicsitem_cast<ErdTableItem *>(item)) {
            addBox(box, box->sceneBox());
        } else if (auto *line = qgraphicsitem_cast<ErdEdgeItem *>(item)) {
            QPolygonF corners;
            line->measure(&corners);
            addLine(line, corners);
        } else if (auto *frame = qgraphicsitem_cast<ErdClusterItem *>(item)) {
            frames.push_back(frame);
        }
    }
}

void paintFarOut(QPainter *painter, const QRectF &exposed, QWidget *widget, const QPalette &palette,
                 const ErdFarOut &diagram)
{
    painter->save();
    const double lod = QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    QStyleOptionGraphicsItem option;
    const auto paintItem = [&](QGraphicsItem *item) {
        painter->save();
        painter->translate(item->pos());
        option.state = item->isSelected() ? QStyle::State_Selected : QStyle::State_None;
        option.exposedRect = exposed.translated(-item->pos()) & item->boundingRect();
        item->paint(painter, &option, widget);
        painter->restore();
    };

    for (ErdClusterItem *frame : diagram.frames) {
        if (frame->sceneBoundingRect().intersects(exposed))
            paintItem(frame);
    }

    // Lines are hairlines through their corners; where their end marks still
    // show, each line paints itself.
    if (lod * markDetail >= 1) {
        for (ErdEdgeItem *line : diagram.lines) {
            if (line->boundingRect().intersects(exposed))
                paintItem(line);
        }
    } else {
        QList<QLineF> segments;
        size_t begin = 0;
        const QPointF *points = diagram.corners.data();
        for (const size_t end : diagram.lineEnds) { // a line has two corners or more
            double left = points[begin].x(), right = left, top = points[begin].y(), bottom = top;
            for (size_t i = begin + 1; i < end; ++i) {
                left = std::min(left, points[i].x());
                right = std::max(right, points[i].x());
                top = std::min(top, points[i].y());
                bottom = std::max(bottom, points[i].y());
            }
            if (right >= exposed.left() && left <= exposed.right() && bottom >= exposed.top()
                && top <= exposed.bottom()) {
                appendSegments(segments, points + begin, points + end);
            }
            begin = end;
        }
        drawHairlines(painter, exposed, segments, lineColour(palette));
    }

    // Boxes are their outline and title band, without the text that cannot be read.
    QList<QRectF> bodies;
    QList<QRectF> bands;
    QList<QLineF> rules;
    std::vector<ErdTableItem *> ownPaint;
    for (size_t i = 0; i < diagram.boxes.size(); ++i) {
        const QRectF &r = diagram.boxRects[i];
        if (!r.adjusted(-1, -1, 1, 1).intersects(exposed))
            continue;
        ErdTableItem *box = diagram.boxes[i];
        if (box->isSelected() || box->isFocus()) {
            ownPaint.push_back(box);
            continue;
        }
        const double header = box->metrics().headerHeight;
        bodies.append(r);
        bands.append(QRectF(r.x(), r.y(), r.width(), header));
        rules.append(QLineF(r.left(), r.top() + header, r.right(), r.top() + header));
    }
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(Qt::NoPen);
    painter->setBrush(palette.color(QPalette::Current, QPalette::Base));
    painter->drawRects(bodies);
    painter->setBrush(bandColour(palette, false));
    painter->drawRects(bands);
    painter->setPen(QPen(outlineColour(palette), 0));
    painter->setBrush(Qt::NoBrush);
    painter->drawRects(bodies);
    painter->drawLines(rules);
    painter->restore();
    for (ErdTableItem *box : ownPaint)
        paintItem(box);
}

} // namespace tellmora
