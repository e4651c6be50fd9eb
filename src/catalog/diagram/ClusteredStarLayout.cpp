/*
 * Lays out an entity–relationship diagram in one of two ways. clusteredLayout runs layeredLayout
 * on each schema's own subgraph and packs the results in rows as framed clusters. starLayout puts
 * one table in the middle, the tables it references above, those referencing it below and the rest
 * to its right. layoutFor picks the star when a focus node exists, clusters when nodes span
 * several schemas, and one layered layout otherwise. Both return geometry shifted so that its
 * bounds begin at the origin.
 */
#include "catalog/diagram/Layout.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tellmora::catalog {

namespace {

// Above this many nodes, clustering is skipped and the whole graph goes to one layered layout.
constexpr size_t clusterLimit = 150;

QRectF unite(const QRectF &a, const QRectF &b)
{
    // A null rect counts as no bounds yet, so the first rect is taken as is rather than united
    // with the origin.
    return a.isNull() ? b : a.united(b);
}

// Sorted by table name ignoring case, every oid once (a seen-set: repeats need
// not be adjacent when names differ only in case), without the centre.
std::vector<quint32> normalizeGroup(const ErdGraph &graph, std::vector<quint32> group, quint32 centre)
{
    // Nodes missing from the graph are ordered by oid instead of by name.
    std::stable_sort(group.begin(), group.end(), [&graph](quint32 a, quint32 b) {
        const ErdNode *na = graph.node(a);
        const ErdNode *nb = graph.node(b);
        if (!na || !nb)
            return a < b;
        return qualifiedName(*na).compare(qualifiedName(*nb), Qt::CaseInsensitive) < 0;
    });
    std::vector<quint32> out;
    QSet<quint32> seen;
    for (quint32 oid : group) {
        if (oid == centre || seen.contains(oid))
            continue;
        seen.insert(oid);
        out.push_back(oid);
    }
    return out;
}

struct StarGeometry
{
    double cW = 0;
    double cH = 0;
    double stepX = 0;
    double stepY = 0;
};

// Spreads the group over concentric elliptical rings, at most five per ring, each ring covering
// angle±spread. Example n=7: rings 2, perRing 4. Ring one holds four at f 0, 1/3, 2/3 and 1, and
// ring two holds three at f 0, 0.5 and 1. A lone member sits at f 0.5, on the angle itself.
void placeGroup(const ErdGraph &graph, const ErdMetrics &metrics, const StarGeometry &g,
                const std::vector<quint32> &group, double angle, double spread,
                std::vector<ErdPlacement> &out)
{
    const int n = static_cast<int>(group.size());
    if (n == 0)
        return;
    const int rings = std::max((n + 4) / 5, 1);
    const int perRing = (n + rings - 1) / rings;
    for (int i = 0; i < n; ++i) {
        const ErdNode *node = graph.node(group[static_cast<size_t>(i)]);
        if (!node)
            continue;
        const int r = i / perRing;
        const int k = r + 1;
        const int m = std::min(n - r * perRing, perRing);
        const int j = i - r * perRing;
        const double f = m == 1 ? 0.5 : static_cast<double>(j) / (m - 1);
        const double theta = angle - spread + 2 * spread * f;
        // Radii grow by one step per ring out from the centre table's half size, with the vertical
        // step scaled by 0.8. Each table is centred on its point of the ellipse.
        const double rx = g.stepX * k + g.cW / 2;
        const double ry = 0.8 * g.stepY * k + g.cH / 2;
        const QSizeF size = metrics.sizeOf(*node);
        out.push_back({node->oid, QRectF(std::cos(theta) * rx - size.width() / 2,
                                         std::sin(theta) * ry - size.height() / 2, size.width(),
                                         size.height())});
    }
}

// Up to 40 passes push apart any pair whose rects, grown by half the gaps, touch, stopping after a
// pass with no move. Placement 0 is the centre table: it never moves, and its neighbour takes the
// full 2u push.
void removeOverlaps(std::vector<ErdPlacement> &placements, const ErdMetrics &metrics)
{
    const double push = metrics.columnGap / 2 + 4;
    for (int pass = 0; pass < 40; ++pass) {
        bool moved = false;
        for (size_t i = 0; i < placements.size(); ++i) {
            for (size_t j = i + 1; j < placements.size(); ++j) {
                const QRectF grown = placements[i].rect.adjusted(-metrics.columnGap / 2, -metrics.layerGap / 2,
                                                                 metrics.columnGap / 2, metrics.layerGap / 2);
                if (!placements[j].rect.intersects(grown))
                    continue;
                QPointF d = placements[j].rect.center() - placements[i].rect.center();
                // Coinciding centres have no direction, so the pair is pushed apart along x.
                if (d.x() == 0 && d.y() == 0)
                    d = QPointF(1, 0);
                const QPointF u = d / std::hypot(d.x(), d.y()) * push;
                if (i == 0) {
                    placements[j].rect.translate(2 * u);
                } else {
                    placements[i].rect.translate(-u);
                    placements[j].rect.translate(u);
                }
                moved = true;
            }
        }
        if (!moved)
            break;
    }
}

} // namespace

ErdLayout clusteredLayout(const ErdGraph &graph, const ErdMetrics &metrics)
{
    if (graph.nodes.empty())
        return {};
    if (graph.nodes.size() > clusterLimit)
        return layeredLayout(graph, metrics);

    // Distinct names, compared case-sensitively, then ordered ignoring case.
    QStringList schemas;
    for (const ErdNode &n : graph.nodes) {
        if (!schemas.contains(n.schema, Qt::CaseSensitive))
            schemas.append(n.schema);
    }
    std::stable_sort(schemas.begin(), schemas.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });

    struct Entry
    {
        QString schema;
        ErdLayout layout;
    };
    std::vector<Entry> entries;
    double area = 0;
    double widest = 0;
    for (const QString &schema : schemas) {
        ErdGraph sub;
        for (const ErdNode &n : graph.nodes) {
            if (n.schema == schema)
                sub.nodes.push_back(n);
        }
        // Only edges with both ends in this schema are kept, so edges across schemas get no route.
        for (const ErdEdge &e : graph.edges) {
            const ErdNode *from = graph.node(e.fromOid);
            const ErdNode *to = graph.node(e.toOid);
            if (from && to && from->schema == schema && to->schema == schema)
                sub.edges.push_back(e);
        }
        ErdLayout layout = layeredLayout(sub, metrics);
        area += layout.bounds.width() * layout.bounds.height();
        widest = std::max(widest, layout.bounds.width());
        entries.push_back({schema, std::move(layout)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.layout.bounds.height() > b.layout.bounds.height();
    });

    const double margin = 3 * metrics.padding;
    // The row limit is the wider of the widest cluster and twice the square root of the total
    // area. Clusters of 400×300 and 200×100 give an area of 140000, so the limit is about 748.
    const double rowLimit = std::max(widest, 2 * std::sqrt(area));
    ErdLayout result;
    double x = 0;
    double y = 0;
    double rowHeight = 0;
    for (const Entry &entry : entries) {
        const QRectF &b = entry.layout.bounds;
        const double fw = b.width() + 2 * margin;
        const double fh = metrics.headerHeight + b.height() + 2 * margin;
        // A new row starts only when the row already holds a cluster, so a cluster wider than the
        // limit still gets a row of its own.
        if (x > 0 && x + fw > rowLimit) {
            y += rowHeight + metrics.layerGap;
            x = 0;
            rowHeight = 0;
        }
        // Moves the cluster so its bounds' top-left sits inside the frame, below the header band
        // and the margin.
        const QPointF delta(x + margin - b.x(), y + metrics.headerHeight + margin - b.y());
        for (const ErdPlacement &p : entry.layout.placements)
            result.placements.push_back({p.oid, p.rect.translated(delta)});
        for (const ErdRoute &r : entry.layout.routes) {
            ErdRoute moved{r.from, r.to, {}};
            moved.points.reserve(r.points.size());
            for (const QPointF &pt : r.points)
                moved.points.push_back(pt + delta);
            result.routes.push_back(std::move(moved));
        }
        const QRectF frame(x, y, fw, fh);
        result.clusters.push_back({entry.schema, frame});
        result.bounds = unite(result.bounds, frame);
        x += fw + metrics.columnGap;
        rowHeight = std::max(rowHeight, fh);
    }
    return result;
}

ErdLayout starLayout(const ErdGraph &graph, const ErdMetrics &metrics)
{
    if (graph.nodes.empty())
        return {};
    // Without a matching focus node, the first node becomes the centre.
    const ErdNode *centre = graph.node(graph.focus);
    if (!centre)
        centre = &graph.nodes.front();

    std::vector<quint32> referenced;
    std::vector<quint32> referencing;
    for (const ErdEdge &e : graph.edges) {
        if (e.fromOid == e.toOid)
            continue;
        if (e.fromOid == centre->oid)
            referenced.push_back(e.toOid);
        else if (e.toOid == centre->oid)
            referencing.push_back(e.fromOid);
    }
    referenced = normalizeGroup(graph, std::move(referenced), centre->oid);
    referencing = normalizeGroup(graph, std::move(referencing), centre->oid);
    // A table that both references the centre and is referenced by it is placed
    // once, above the centre with the tables the centre references.
    const QSet<quint32> above(referenced.begin(), referenced.end());
    referencing.erase(std::remove_if(referencing.begin(), referencing.end(),
                                     [&above](quint32 oid) { return above.contains(oid); }),
                      referencing.end());
    const QSet<quint32> below(referencing.begin(), referencing.end());

    // Nodes not linked directly to the centre, each once.
    std::vector<quint32> others;
    QSet<quint32> placedOthers;
    for (const ErdNode &n : graph.nodes) {
        if (n.oid == centre->oid || above.contains(n.oid) || below.contains(n.oid) || placedOthers.contains(n.oid))
            continue;
        placedOthers.insert(n.oid);
        others.push_back(n.oid);
    }

    StarGeometry g;
    const QSizeF centreSize = metrics.sizeOf(*centre);
    g.cW = centreSize.width();
    g.cH = centreSize.height();
    double maxW = 0;
    double maxH = 0;
    for (const ErdNode &n : graph.nodes) {
        const QSizeF size = metrics.sizeOf(n);
        maxW = std::max(maxW, size.width());
        maxH = std::max(maxH, size.height());
    }
    // Steps come from the largest table in the graph: three quarters of its width plus the column
    // gap.
    g.stepX = 0.75 * maxW + metrics.columnGap;
    g.stepY = maxH + metrics.layerGap;

    ErdLayout layout;
    layout.placements.push_back({centre->oid, QRectF(-g.cW / 2, -g.cH / 2, g.cW, g.cH)});
    // With y growing downward, -π/2 points up and π/2 down. The centre must be pushed first, since
    // removeOverlaps holds index 0 fixed.
    placeGroup(graph, metrics, g, referenced, -std::numbers::pi / 2, 1.15, layout.placements);
    placeGroup(graph, metrics, g, referencing, std::numbers::pi / 2, 1.15, layout.placements);
    placeGroup(graph, metrics, g, others, 0, 0.6, layout.placements);
    removeOverlaps(layout.placements, metrics);

    for (const ErdPlacement &p : layout.placements)
        layout.bounds = unite(layout.bounds, p.rect);
    const QPointF origin = layout.bounds.topLeft();
    for (ErdPlacement &p : layout.placements)
        p.rect.translate(-origin);
    layout.bounds.translate(-origin);
    return layout;
}

ErdLayout layoutFor(const ErdGraph &graph, const ErdMetrics &metrics)
{
    // A focus of zero, or one missing from the graph, does not choose the star.
    if (graph.focus != 0 && graph.node(graph.focus))
        return starLayout(graph, metrics);
    for (const ErdNode &n : graph.nodes) {
        if (n.schema != graph.nodes.front().schema)
            return clusteredLayout(graph, metrics);
    }
    return layeredLayout(graph, metrics);
}

} // namespace tellmora::catalog
