#include "objects/ErdView.h"

#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"
#include "objects/ErdItems.h"
#include "objects/SvgDevice.h"
#include "results/SaveFile.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QImage>
#include <QMouseEvent>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>
#include <QWheelEvent>

#include <cmath>
#include <utility>

namespace tellmora {

namespace {

constexpr double minScale = 0.15;
constexpr double maxScale = 3.0;

bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

ErdView::ErdView(QWidget *parent) : QGraphicsView(parent), m_scene(new ErdScene(this))
{
    m_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(m_scene);
    setRenderHint(QPainter::Antialiasing);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setFrameShape(QFrame::NoFrame);
    m_buildTimer.setInterval(0);
    connect(&m_buildTimer, &QTimer::timeout, this, [this] {
        if (!m_build || buildStep(m_sliceNs))
            m_buildTimer.stop();
    });
}

ErdView::~ErdView()
{
    clearScene();
}

void ErdView::setGraph(const catalog::ErdGraph &graph)
{
    m_graph = graph;
    rebuild();
}

void ErdView::clear()
{
    m_graph = catalog::ErdGraph();
    rebuild();
}

void ErdView::restoreUpdates()
{
    if (viewportUpdateMode() != MinimalViewportUpdate) {
        setViewportUpdateMode(MinimalViewportUpdate);
        viewport()->setUpdatesEnabled(true);
        viewport()->update();
    }
}

void ErdView::clearScene()
{
    m_build.reset();
    m_buildTimer.stop();
    restoreUpdates();
    m_tables.clear();
    // Boxes and lines let go of each other first: the scene then deletes
    // every item from the front of its list. Deleted by their boxes, each
    // line was searched for through all items and through its boxes' lines,
    // and closing a diagram of many thousand tables took seconds.
    for (QGraphicsItem *item : m_scene->items(Qt::AscendingOrder)) {
        if (auto *box = qgraphicsitem_cast<ErdTableItem *>(item))
            box->releaseLines();
    }
    m_scene->clear();
    m_farOut.clear();
    m_farOut.changes = m_scene->changes();
    // The scene repaints a removed item where the view last painted it,
    // which far out it never learns.
    viewport()->update();
}

catalog::ErdMetrics ErdView::metrics() const
{
    const QFontMetricsF fm(font());
    catalog::ErdMetrics m;
    m.headerHeight = fm.height() + 10;
    m.rowHeight = fm.height() + 4;
    m.charWidth = fm.horizontalAdvance(QStringLiteral("n"));
    m.minWidth = 24 * m.charWidth;
    m.maxWidth = 46 * m.charWidth;
    m.maxColumns = 18;
    return m;
}

// What is left of a scene being built: the layout, and the lines' shared figures.
struct ErdView::Build
{
    catalog::ErdLayout layout;
    catalog::ErdMetrics metrics;
    size_t clusters = 0;   // frames added so far
    size_t placements = 0; // placements looked at so far
    size_t edges = 0;      // keys looked at so far
    bool linesReady = false;
    QHash<quint32, int> ends;
    QHash<quint32, int> handedOut;
    QHash<QPair<quint32, quint32>, size_t> routes; // first route of each (from, to)
    // Per table with a key to itself: the tables it is joined with to the
    // right minus those to the left.
    QHash<quint32, int> loopBalance;
    QRectF bounds; // of the items added, gathered as they come
};

void ErdView::rebuild()
{
    clearScene();
    if (m_graph.nodes.empty()) {
        m_scene->setSceneRect(QRectF());
        return;
    }
    startBuild(catalog::layoutFor(m_graph, metrics()));
    m_userMoved = false;
    buildStep(0);
}

void ErdView::setPlacedGraph(catalog::ErdGraph graph, catalog::ErdLayout layout)
{
    m_graph = std::move(graph);
    clearScene();
    if (m_graph.nodes.empty()) {
        m_scene->setSceneRect(QRectF());
        emit sceneBuilt();
        return;
    }
    startBuild(std::move(layout));
    // A paint between slices costs as much as the slices themselves: the
    // view shows the diagram once it is whole. Neither the scene's changes
    // nor the scroll bars that come with its size repaint it meanwhile.
    setViewportUpdateMode(NoViewportUpdate);
    viewport()->setUpdatesEnabled(false);
    m_scene->setSceneRect(m_build->layout.bounds.adjusted(-40, -40, 40, 40));
    m_userMoved = false;
    focusDiagram();
    // A slice now, the rest between events.
    if (!buildStep(m_sliceNs))
        m_buildTimer.start();
}

void ErdView::startBuild(catalog::ErdLayout layout)
{
    m_build = std::make_unique<Build>();
    m_build->layout = std::move(layout);
    m_build->metrics = metrics();
    m_tables.reserve(qsizetype(m_build->layout.placements.size()));
    m_farOut.boxes.reserve(m_build->layout.placements.size());
    m_farOut.boxRects.reserve(m_build->layout.placements.size());
    m_farOut.lines.reserve(m_graph.edges.size());
    m_farOut.lineEnds.reserve(m_graph.edges.size());
}

bool ErdView::buildStep(qint64 budgetNs)
{
    Build &b = *m_build;
    QElapsedTimer clock;
    clock.start();
    int added = 0; // every slice adds at least one item
    const auto spent = [&] { return budgetNs > 0 && added++ > 0 && clock.nsecsElapsed() >= budgetNs; };
    // The view paints nothing until the build is done. With a full update
    // pending, the scene clears the new items' marks after the slice rather
    // than noting for each where the view painted it, an allocation per
    // item that took 30 to 40 ms after every slice of a big diagram.
    if (budgetNs > 0)
        m_scene->update();

    for (; b.clusters < b.layout.clusters.size(); ++b.clusters) {
        if (spent())
            return false;
        const catalog::ErdCluster &cluster = b.layout.clusters[b.clusters];
        auto *frame = new ErdClusterItem(cluster.title, cluster.rect.size());
        frame->setPos(cluster.rect.topLeft());
        m_scene->addItem(frame);
        m_farOut.frames.push_back(frame);
        b.bounds |= frame->sceneBoundingRect();
    }
    for (; b.placements < b.layout.placements.size(); ++b.placements) {
        if (spent())
            return false;
        const catalog::ErdPlacement &p = b.layout.placements[b.placements];
        const catalog::ErdNode *node = m_graph.node(p.oid);
        if (!node || m_tables.contains(p.oid))
            continue;
        auto *box = new ErdTableItem(*node, b.metrics, node->oid == m_graph.focus);
        box->setPos(p.rect.topLeft());
        m_scene->addItem(box);
        m_tables.insert(p.oid, box);
        m_farOut.addBox(box, box->sceneBox());
        b.bounds |= box->boundingRect().translated(p.rect.topLeft()); // a box is placed, never transformed
    }

    if (!b.linesReady) {
        if (spent())
            return false;
        for (const catalog::ErdEdge &e : m_graph.edges) {
            ++b.ends[e.fromOid];
            if (e.toOid != e.fromOid)
                ++b.ends[e.toOid];
            else
                b.loopBalance.insert(e.fromOid, 0);
        }
        for (size_t i = 0; i < b.layout.routes.size(); ++i) {
            const auto key = qMakePair(b.layout.routes[i].from, b.layout.routes[i].to);
            if (!b.routes.contains(key))
                b.routes.insert(key, i);
        }
        // Every key between two boxes counts once for each end that has a loop.
        for (const catalog::ErdEdge &e : m_graph.edges) {
            if (e.fromOid == e.toOid)
                continue;
            for (const auto &[self, other] : {std::pair(e.fromOid, e.toOid), std::pair(e.toOid, e.fromOid)}) {
                const auto loop = b.loopBalance.find(self);
                if (loop == b.loopBalance.end())
                    continue;
                const ErdTableItem *box = m_tables.value(self);
                const ErdTableItem *neighbour = m_tables.value(other);
                if (box && neighbour)
                    *loop += neighbour->sceneBox().center().x() > box->sceneBox().center().x() ? 1 : -1;
            }
        }
        b.linesReady = true;
    }
    for (; b.edges < m_graph.edges.size(); ++b.edges) {
        if (spent())
            return false;
        const catalog::ErdEdge &e = m_graph.edges[b.edges];
        ErdTableItem *from = m_tables.value(e.fromOid);
        ErdTableItem *to = m_tables.value(e.toOid);
        if (!from || !to)
            continue;
        const double fromSlot = static_cast<double>(++b.handedOut[e.fromOid]) / (b.ends.value(e.fromOid) + 1);
        double toSlot = fromSlot;
        if (e.toOid != e.fromOid)
            toSlot = static_cast<double>(++b.handedOut[e.toOid]) / (b.ends.value(e.toOid) + 1);
        const bool loopOnLeft = e.fromOid == e.toOid && b.loopBalance.value(e.fromOid) > 0;
        const auto route = b.routes.constFind(qMakePair(e.fromOid, e.toOid));
        auto *line = new ErdEdgeItem(e, from, to,
                                     route == b.routes.cend() ? std::vector<QPointF>()
                                                              : b.layout.routes[route.value()].points,
                                     fromSlot, toSlot, loopOnLeft);
        m_scene->addItem(line);
        QPolygonF corners;
        b.bounds |= line->measure(&corners); // a line is not moved: its scene bounds are its bounds
        m_farOut.addLine(line, corners);
    }
    finishBuild(budgetNs > 0);
    return true;
}

void ErdView::finishBuild(bool sliced)
{
    // The bounds of every item, as itemsBoundingRect() would find them in one long pass.
    const QRectF bounds = m_build->bounds;
    m_build.reset();
    m_buildTimer.stop();
    if (sliced) {
        // The whole paint comes in an event of its own, not on top of the last slice.
        QTimer::singleShot(0, this, [this] {
            if (!m_build)
                restoreUpdates();
        });
    } else {
        restoreUpdates();
    }
    m_scene->setSceneRect(bounds.adjusted(-40, -40, 40, 40));
    if (!m_userMoved)
        focusDiagram();
    emit sceneBuilt();
}

QRectF ErdView::focusBox() const
{
    if (m_graph.focus == 0)
        return {};
    const ErdTableItem *box = m_tables.value(m_graph.focus);
    return box ? box->sceneBox() : QRectF();
}

void ErdView::setScale(double scale)
{
    setTransform(QTransform::fromScale(scale, scale));
}

void ErdView::focusDiagram()
{
    const QRectF rect = m_scene->sceneRect();
    if ((rect.width() == 0 && rect.height() == 0) || !viewport() || viewport()->width() <= 1)
        return;
    double scale = std::min(viewport()->width() / rect.width(), viewport()->height() / rect.height());
    const QRectF box = focusBox();
    const double low = box.isNull() ? minScale : 0.7;
    scale = std::clamp(scale, low, 1.0);
    setScale(scale);
    centerOn(box.isNull() ? rect.center() : box.center());
}

void ErdView::fitDiagram()
{
    const QRectF rect = m_scene->sceneRect();
    if (rect.width() != 0 || rect.height() != 0) {
        fitInView(rect, Qt::KeepAspectRatio);
        if (transform().m11() > 1)
            resetTransform();
        centerOn(rect.center());
    }
    m_userMoved = true;
}

void ErdView::resetZoom()
{
    resetTransform();
    const QRectF box = focusBox();
    centerOn(box.isNull() ? m_scene->sceneRect().center() : box.center());
    m_userMoved = true;
}

void ErdView::zoomBy(double factor)
{
    setScale(std::clamp(transform().m11() * factor, minScale, maxScale));
    m_userMoved = true;
}

void ErdView::zoomIn()
{
    zoomBy(1.25);
}

void ErdView::zoomOut()
{
    zoomBy(0.8);
}

QStringList ErdView::fileFilters()
{
    return {tr("SVG image (*.svg)"), tr("PNG image (*.png)"), tr("PDF document (*.pdf)"), tr("Graphviz (*.dot *.gv)"),
            tr("Mermaid (*.mmd)")};
}

QStringList ErdView::fileSuffixes()
{
    return {QStringLiteral("svg"), QStringLiteral("png"), QStringLiteral("pdf"),
            QStringLiteral("dot"), QStringLiteral("gv"),  QStringLiteral("mmd")};
}

QRectF ErdView::exportRect() const
{
    return m_scene->itemsBoundingRect().adjusted(-20, -20, 20, 20);
}

void ErdView::completeBuild()
{
    if (m_build)
        buildStep(0);
}

void ErdView::renderForExport(QPainter *painter, const QRectF &target)
{
    completeBuild();
    QPalette light;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        light.setColor(group, QPalette::Base, Qt::white);
        light.setColor(group, QPalette::Text, Qt::black);
        light.setColor(group, QPalette::Window, QColor(0xef, 0xef, 0xef));
        light.setColor(group, QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    }
    const QList<QGraphicsItem *> selected = m_scene->selectedItems();
    m_scene->clearSelection();
    m_scene->setPalette(light);
    for (ErdTableItem *box : std::as_const(m_tables))
        box->setCacheMode(QGraphicsItem::NoCache);

    const QRectF source = exportRect();
    painter->fillRect(target, Qt::white);
    m_scene->render(painter, target, source, Qt::KeepAspectRatio);

    for (ErdTableItem *box : std::as_const(m_tables))
        box->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    m_scene->setPalette(QPalette());
    for (QGraphicsItem *item : selected)
        item->setSelected(true);
}

bool ErdView::saveDiagram(const QString &path, QString *error)
{
    if (m_graph.nodes.empty())
        return fail(error, tr("There is no diagram to save."));
    // A save asked for while the scene is still built in slices writes the
    // whole diagram, not the part built so far.
    completeBuild();
    const QString suffix = QFileInfo(path).suffix().toLower();
    const int dpi = logicalDpiY();
    const QRectF r = exportRect();
    const double w = r.width();
    const double h = r.height();

    if (suffix == QLatin1String("png")) {
        const double l = std::min(std::sqrt(64000000.0 / (w * h)), 2.0);
        QImage image(static_cast<int>(std::lround(w * l)), static_cast<int>(std::lround(h * l)),
                     QImage::Format_ARGB32_Premultiplied);
        if (image.isNull())
            return fail(error, tr("The diagram is too big for an image."));
        const int dotsPerMetre = static_cast<int>(std::lround(dpi / 0.0254));
        image.setDotsPerMeterX(dotsPerMetre);
        image.setDotsPerMeterY(dotsPerMetre);
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        renderForExport(&painter, QRectF(0, 0, image.width(), image.height()));
        painter.end();
        const int fileDots = static_cast<int>(std::lround(l * dotsPerMetre));
        image.setDotsPerMeterX(fileDots);
        image.setDotsPerMeterY(fileDots);
        // Encoded in memory first: the PNG writer gives up on a failing file
        // without a reason (and without freeing its copy of the image).
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            return fail(error, tr("Cannot write to the file."));
        return writeFileAtomically(path, png, error);
    }
    if (suffix == QLatin1String("pdf")) {
        // Through a save file as well: a failed write, also one that only
        // shows when the painter ends, leaves an existing file untouched.
        QSaveFile file(path);
        if (!openSaveFile(file, QIODevice::WriteOnly, error))
            return false;
        QPdfWriter writer(&file);
        writer.setResolution(dpi);
        writer.setPageSize(QPageSize(QSizeF(w * 72 / dpi, h * 72 / dpi), QPageSize::Point, QString(),
                                     QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setCreator(QStringLiteral("Tellmora"));
        writer.setTitle(QFileInfo(path).completeBaseName());
        QPainter painter;
        if (!painter.begin(&writer))
            return fail(error, tr("Cannot write to the file."));
        renderForExport(&painter, QRectF(0, 0, w, h));
        if (!painter.end())
            return fail(error, tr("Cannot write to the file."));
        return commitSaveFile(file, error);
    }
    QByteArray bytes;
    if (suffix == QLatin1String("svg")) {
        SvgDevice device(QSizeF(w, h), dpi);
        QPainter painter(&device);
        renderForExport(&painter, QRectF(0, 0, w, h));
        painter.end();
        bytes = device.svg();
    } else if (suffix == QLatin1String("dot") || suffix == QLatin1String("gv")) {
        bytes = catalog::erdToDot(m_graph).toUtf8();
    } else if (suffix == QLatin1String("mmd")) {
        bytes = catalog::erdToMermaid(m_graph).toUtf8();
    } else {
        return fail(error, tr("Unknown file type: choose .svg, .png, .pdf, .dot, .gv or .mmd."));
    }
    return writeFileAtomically(path, bytes, error);
}

void ErdView::showEvent(QShowEvent *event)
{
    QGraphicsView::showEvent(event);
    if (!m_userMoved)
        focusDiagram();
}

void ErdView::resizeEvent(QResizeEvent *event)
{
    QGraphicsView::resizeEvent(event);
    if (!m_userMoved)
        focusDiagram();
}

void ErdView::wheelEvent(QWheelEvent *event)
{
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    const double factor = event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15;
    setScale(std::clamp(transform().m11() * factor, minScale, maxScale));
    m_userMoved = true;
    event->accept();
}

void ErdView::mousePressEvent(QMouseEvent *event)
{
    m_userMoved = true;
    QGraphicsView::mousePressEvent(event);
}

void ErdView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (auto *box = qgraphicsitem_cast<ErdTableItem *>(itemAt(event->position().toPoint()))) {
        if (!box->isFocus()) {
            emit tableActivated(box->node().oid);
            event->accept();
            return;
        }
    }
    QGraphicsView::mouseDoubleClickEvent(event);
}

void ErdView::paintEvent(QPaintEvent *event)
{
    const double lod = QStyleOptionGraphicsItem::levelOfDetailFromTransform(transform());
    if (lod >= farOutDetail) {
        QGraphicsView::paintEvent(event);
        return;
    }
    // Far out, where boxes show no text and lines no marks, the view draws
    // the diagram itself in a few batched calls: painted one by one, a
    // hundred thousand boxes and lines took a tenth of a second every paint.
    QPainter painter(viewport());
    painter.setRenderHints(renderHints());
    painter.setWorldTransform(viewportTransform());
    const QRectF exposed = mapToScene(event->region().boundingRect().adjusted(-2, -2, 2, 2)).boundingRect();
    if (m_farOut.changes != m_scene->changes())
        m_farOut.refresh(*m_scene);
    m_scene->paintedByView(&painter, viewport());
    drawBackground(&painter, exposed);
    paintFarOut(&painter, exposed, viewport(), m_scene->palette(), m_farOut);
    drawForeground(&painter, exposed);
}

void ErdView::changeEvent(QEvent *event)
{
    QGraphicsView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // Boxes paint from device caches that a scene update keeps: drop them,
        // now and once more after the scene has taken the new palette (it may
        // do so in an event of its own).
        const auto repaint = [this] {
            for (ErdTableItem *box : std::as_const(m_tables))
                box->update();
            m_scene->update();
        };
        repaint();
        QMetaObject::invokeMethod(this, repaint, Qt::QueuedConnection);
    }
}

} // namespace tellmora
