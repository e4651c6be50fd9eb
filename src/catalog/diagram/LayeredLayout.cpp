/*
 * Computes box positions and line bend points for the diagram. Graphs of up to 150 tables get a
 * layered drawing in which referenced tables sit above the tables that reference them. The stages
 * are: nodes in name order, one edge per table pair, cycle reversal by depth-first search,
 * longest-path layers, dummy nodes on lines that skip layers, and connected components. Each
 * component then has its crossings reduced, gets x and y coordinates and routes through its
 * dummies, and is placed to the right of the previous one. LayeredContext carries the nodes, edges
 * and scratch arrays through every stage. Larger graphs get a plain grid without routes.
 */
#include "catalog/diagram/Layout.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <deque>

namespace tellmora::catalog {

namespace {

// From 151 tables on, the grid layout is used instead.
constexpr int gridThreshold = 151;

// upper holds neighbours in the layer above (referenced tables or dummies), lower those below.
// order is the position within its layer list, which the median sweeps read. A dummy keeps a width
// and height of 1.
struct LayerNode
{
    quint32 oid = 0; // 0 for a dummy node
    double width = 1;
    double height = 1;
    std::vector<int> upper;
    std::vector<int> lower;
    int layer = 0;
    int order = 0;
    double x = 0;
    double y = 0;
};

// dummies lists the chain of dummy nodes from the referenced towards the referencing table; it
// stays empty when the two tables are in adjacent layers.
struct LayerEdge
{
    int upper = 0; // the referenced table
    int lower = 0; // the referencing table
    std::vector<int> dummies; // top to bottom
};

// index maps an oid to its first node. position and fenwick are sized to all nodes, dummies
// included, only after step 5.
struct LayeredContext
{
    const ErdGraph &graph;
    const ErdMetrics &metrics;
    std::vector<LayerNode> nodes;
    std::vector<LayerEdge> edges;
    QHash<quint32, int> index;
    // Scratch for countCrossings: position of a node in the lower list, -1 elsewhere.
    std::vector<int> position;
    std::vector<int> fenwick;
};

bool contains(const std::vector<int> &list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

void removeAll(std::vector<int> &list, int value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

enum class Mark { Unvisited, InProgress, Finished };

// Depth-first along upper links. An upper neighbour still InProgress closes a cycle, so the pair
// (node, t) is recorded to be reversed later; the links are not changed during the search.
// Recursion depth can reach the number of tables.
void breakCycles(const LayeredContext &ctx, int node, std::vector<Mark> &marks,
                 std::vector<std::pair<int, int>> &found)
{
    marks[static_cast<size_t>(node)] = Mark::InProgress;
    for (int t : ctx.nodes[static_cast<size_t>(node)].upper) {
        switch (marks[static_cast<size_t>(t)]) {
        case Mark::Unvisited:
            breakCycles(ctx, t, marks, found);
            break;
        case Mark::InProgress:
            found.emplace_back(node, t);
            break;
        case Mark::Finished:
            break;
        }
    }
    marks[static_cast<size_t>(node)] = Mark::Finished;
}

// Lines between the two layers that cross: noted pairs (i, j) with i1 < i2 and
// j1 > j2, counted as inversions with a Fenwick tree instead of comparing every
// pair; lines that share an end do not cross.
int countCrossings(LayeredContext &ctx, const std::vector<int> &upperList,
                   const std::vector<int> &lowerList)
{
    if (upperList.empty() || lowerList.empty())
        return 0;
    // Nodes outside lowerList keep -1 from the assign in step 5 and from the reset at the end, so
    // lines into other layers are ignored.
    for (size_t j = 0; j < lowerList.size(); ++j)
        ctx.position[static_cast<size_t>(lowerList[j])] = static_cast<int>(j);
    const int size = static_cast<int>(lowerList.size());
    std::fill(ctx.fenwick.begin(), ctx.fenwick.begin() + size + 1, 0);
    int seen = 0;
    long long crossings = 0;
    std::vector<int> row;
    for (int u : upperList) {
        row.clear();
        for (int v : ctx.nodes[static_cast<size_t>(u)].lower) {
            const int j = ctx.position[static_cast<size_t>(v)];
            if (j >= 0)
                row.push_back(j);
        }
        // Lines of an earlier upper node with a greater lower position cross these.
        for (int j : row) {
            int atMost = 0;
            for (int k = j + 1; k > 0; k -= k & -k)
                atMost += ctx.fenwick[static_cast<size_t>(k)];
            crossings += seen - atMost;
        }
        // The row's own ends are added only after all of them were counted, so lines from one
        // upper node never count against each other.
        for (int j : row) {
            for (int k = j + 1; k <= size; k += k & -k)
                ++ctx.fenwick[static_cast<size_t>(k)];
            ++seen;
        }
    }
    for (int v : lowerList)
        ctx.position[static_cast<size_t>(v)] = -1;
    return static_cast<int>(crossings);
}

// How many crossings exchanging two neighbours of a layer saves, left having
// line ends `left` and right `right` above (sorted positions): their lines
// cross now where a left end lies right of a right end, and after the exchange
// where it lies left of one; equal ends never cross.
long long swapGain(const std::vector<int> &left, const std::vector<int> &right)
{
    // Example: left has ends {2} and right has {0, 2}. Now, right's end 0 lies left of 2, giving
    // 1. After the swap, no right end lies beyond 2, giving 0. The gain is 1, so the swap pays.
    // The equal ends at 2 count in neither.
    long long now = 0;
    long long after = 0;
    for (int x : left) {
        const auto lower = std::lower_bound(right.begin(), right.end(), x);
        const auto upper = std::upper_bound(lower, right.end(), x);
        now += lower - right.begin();
        after += right.end() - upper;
    }
    return now - after;
}

// Takes a copy to sort. For an even count it returns the upper middle value. Callers pass a
// non-empty list only.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Six rounds alternate between downward sweeps, which order layers 1 onwards by the median order
// of their upper neighbours, and upward sweeps, which order layers from the second-lowest up by
// their lower neighbours. A node without neighbours on that side keeps its current order as its
// key. The stable sort keeps tied nodes in place. Each round ends with swaps of neighbours
// measured against the layer above.
void reduceCrossings(LayeredContext &ctx, std::vector<std::vector<int>> &layers)
{
    const int count = static_cast<int>(layers.size());
    auto renumber = [&](const std::vector<int> &list) {
        for (size_t p = 0; p < list.size(); ++p)
            ctx.nodes[static_cast<size_t>(list[p])].order = static_cast<int>(p);
    };
    for (int r = 0; r < 6; ++r) {
        const bool down = r % 2 == 0;
        auto sweepOne = [&](std::vector<int> &list) {
            std::vector<std::pair<double, int>> keyed;
            keyed.reserve(list.size());
            for (int v : list) {
                const LayerNode &node = ctx.nodes[static_cast<size_t>(v)];
                const std::vector<int> &side = down ? node.upper : node.lower;
                if (side.empty()) {
                    keyed.emplace_back(node.order, v);
                    continue;
                }
                std::vector<double> orders;
                orders.reserve(side.size());
                for (int w : side)
                    orders.push_back(ctx.nodes[static_cast<size_t>(w)].order);
                keyed.emplace_back(median(std::move(orders)), v);
            }
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (size_t p = 0; p < keyed.size(); ++p)
                list[p] = keyed[p].second;
            renumber(list);
        };
        if (down) {
            for (int k = 1; k < count; ++k)
                sweepOne(layers[static_cast<size_t>(k)]);
        } else {
            for (int k = count - 2; k >= 0; --k)
                sweepOne(layers[static_cast<size_t>(k)]);
        }

        for (int k = 1; k < count; ++k) {
            std::vector<int> &list = layers[static_cast<size_t>(k)];
            const std::vector<int> &above = layers[static_cast<size_t>(k - 1)];
            if (list.size() < 2)
                continue;
            if (countCrossings(ctx, above, list) == 0)
                continue; // no exchange can do better
            // Exchanging two neighbours changes only the crossings between their
            // own lines, so the candidate has fewer crossings than the current
            // order exactly when swapGain says so; each node's line ends in the
            // layer above are kept sorted beside the list.
            for (size_t p = 0; p < above.size(); ++p)
                ctx.position[static_cast<size_t>(above[p])] = static_cast<int>(p);
            std::vector<std::vector<int>> ends(list.size());
            for (size_t p = 0; p < list.size(); ++p) {
                for (int w : ctx.nodes[static_cast<size_t>(list[p])].upper) {
                    const int at = ctx.position[static_cast<size_t>(w)];
                    if (at >= 0)
                        ends[p].push_back(at);
                }
                std::sort(ends[p].begin(), ends[p].end());
            }
            for (int w : above)
                ctx.position[static_cast<size_t>(w)] = -1;
            bool exchanged = true;
            // Each swap has a positive gain, so it strictly lowers this layer pair's crossings,
            // and the loop ends once no neighbours gain.
            while (exchanged) {
                exchanged = false;
                for (size_t p = 1; p < list.size(); ++p) {
                    if (swapGain(ends[p - 1], ends[p]) > 0) {
                        std::swap(list[p - 1], list[p]);
                        std::swap(ends[p - 1], ends[p]);
                        exchanged = true;
                    }
                }
            }
            renumber(list);
        }
    }
}

// Layers start packed from x 0 with columnGap between boxes. Four passes then alternate downwards
// and upwards, pulling each node towards the median centre of its neighbours on that side. The
// move is clamped between the node's left neighbour, already moved in this pass, and its right
// neighbour, not yet moved. Example: a left neighbour at 0 with width 160 and a gap of 40 gives
// left = 200.
void placeX(LayeredContext &ctx, const std::vector<std::vector<int>> &layers)
{
    const double gap = ctx.metrics.columnGap;
    for (const auto &list : layers) {
        double x = 0;
        for (int v : list) {
            LayerNode &node = ctx.nodes[static_cast<size_t>(v)];
            node.x = x;
            x += node.width + gap;
        }
    }
    const int count = static_cast<int>(layers.size());
    for (int q = 0; q < 4; ++q) {
        const bool down = q % 2 == 0;
        for (int step = 0; step < count; ++step) {
            const auto &list = layers[static_cast<size_t>(down ? step : count - 1 - step)];
            for (size_t k = 0; k < list.size(); ++k) {
                LayerNode &node = ctx.nodes[static_cast<size_t>(list[k])];
                const std::vector<int> &side = down ? node.upper : node.lower;
                if (side.empty())
                    continue;
                std::vector<double> centres;
                centres.reserve(side.size());
                for (int w : side) {
                    const LayerNode &n = ctx.nodes[static_cast<size_t>(w)];
                    centres.push_back(n.x + n.width / 2);
                }
                const double target = median(std::move(centres)) - node.width / 2;
                double left = -HUGE_VAL;
                double right = HUGE_VAL;
                if (k > 0) {
                    const LayerNode &prev = ctx.nodes[static_cast<size_t>(list[k - 1])];
                    left = prev.x + prev.width + gap;
                }
                if (k + 1 < list.size())
                    right = ctx.nodes[static_cast<size_t>(list[k + 1])].x - node.width - gap;
                // When the neighbours leave less room than the node needs, it stays where it is.
                if (left > right)
                    continue;
                node.x = target < left ? left : (target > right ? right : target);
            }
        }
    }
}

ErdLayout layeredCoreLayout(LayeredContext &ctx)
{
    const ErdGraph &graph = ctx.graph;
    const ErdMetrics &metrics = ctx.metrics;

    // 1. Node order.
    std::vector<const ErdNode *> tables;
    tables.reserve(graph.nodes.size());
    for (const ErdNode &n : graph.nodes)
        tables.push_back(&n);
    // Name order, then oid, so the layout does not depend on the graph's node order, including the
    // focus table's place at the front.
    std::sort(tables.begin(), tables.end(), [](const ErdNode *a, const ErdNode *b) {
        const int byName = qualifiedName(*a).compare(qualifiedName(*b), Qt::CaseInsensitive);
        return byName != 0 ? byName < 0 : a->oid < b->oid;
    });
    for (const ErdNode *t : tables) {
        LayerNode node;
        node.oid = t->oid;
        const QSizeF size = metrics.sizeOf(*t);
        node.width = size.width();
        node.height = size.height();
        // A repeated oid still gets its own LayerNode, but lookups reach only the first one.
        if (!ctx.index.contains(t->oid))
            ctx.index.insert(t->oid, static_cast<int>(ctx.nodes.size()));
        ctx.nodes.push_back(std::move(node));
    }
    const int tableCount = static_cast<int>(ctx.nodes.size());

    // 2. Edges, at most one per ordered pair of distinct tables.
    for (const ErdEdge &e : graph.edges) {
        // Self-references are skipped, and several keys between the same two tables collapse into
        // one link.
        if (e.fromOid == e.toOid)
            continue;
        const auto from = ctx.index.constFind(e.fromOid);
        const auto to = ctx.index.constFind(e.toOid);
        if (from == ctx.index.cend() || to == ctx.index.cend())
            continue;
        const int f = *from;
        const int t = *to;
        if (contains(ctx.nodes[static_cast<size_t>(f)].upper, t))
            continue;
        ctx.nodes[static_cast<size_t>(f)].upper.push_back(t);
        ctx.nodes[static_cast<size_t>(t)].lower.push_back(f);
        ctx.edges.push_back(LayerEdge{t, f, {}});
    }

    // 3. Cycle breaking: all searches first, then every found pair is reversed.
    {
        // All searches finish before any link is reversed, so the marks describe the unchanged
        // graph. When the reverse link already exists, the pair just loses one direction. The
        // LayerEdge keeps its original ends, so a reversed edge gets bottom - top below 2 in step
        // 5 and neither dummies nor a route.
        std::vector<Mark> marks(static_cast<size_t>(tableCount), Mark::Unvisited);
        std::vector<std::pair<int, int>> found;
        for (int i = 0; i < tableCount; ++i) {
            if (marks[static_cast<size_t>(i)] == Mark::Unvisited)
                breakCycles(ctx, i, marks, found);
        }
        for (const auto &[v, t] : found) {
            LayerNode &nv = ctx.nodes[static_cast<size_t>(v)];
            LayerNode &nt = ctx.nodes[static_cast<size_t>(t)];
            removeAll(nv.upper, t);
            removeAll(nt.lower, v);
            if (!contains(nt.upper, v)) {
                nt.upper.push_back(v);
                nv.lower.push_back(t);
            }
        }
    }

    // 4. Layers: longest path from the top.
    {
        // Nodes without upper neighbours start at layer 0. Each node ends one layer below its
        // lowest upper neighbour, once all its upper neighbours have been taken.
        std::vector<int> remaining(static_cast<size_t>(tableCount));
        std::deque<int> queue;
        for (int i = 0; i < tableCount; ++i) {
            remaining[static_cast<size_t>(i)] = static_cast<int>(ctx.nodes[static_cast<size_t>(i)].upper.size());
            if (remaining[static_cast<size_t>(i)] == 0)
                queue.push_back(i);
        }
        while (!queue.empty()) {
            const int taken = queue.front();
            queue.pop_front();
            const int layer = ctx.nodes[static_cast<size_t>(taken)].layer;
            for (int r : ctx.nodes[static_cast<size_t>(taken)].lower) {
                LayerNode &node = ctx.nodes[static_cast<size_t>(r)];
                node.layer = std::max(node.layer, layer + 1);
                if (--remaining[static_cast<size_t>(r)] == 0)
                    queue.push_back(r);
            }
        }
    }

    // 5. Dummy nodes for lines through intermediate layers.
    for (LayerEdge &e : ctx.edges) {
        // Example: the upper table at layer 0 and the lower at layer 3 get dummies at layers 1 and
        // 2, chained upper → d1 → d2 → lower. The direct links are removed afterwards.
        const int top = ctx.nodes[static_cast<size_t>(e.upper)].layer;
        const int bottom = ctx.nodes[static_cast<size_t>(e.lower)].layer;
        if (bottom - top < 2)
            continue;
        int prev = e.upper;
        for (int l = top + 1; l < bottom; ++l) {
            const int d = static_cast<int>(ctx.nodes.size());
            LayerNode dummy;
            dummy.layer = l;
            dummy.upper.push_back(prev);
            ctx.nodes.push_back(std::move(dummy));
            ctx.nodes[static_cast<size_t>(prev)].lower.push_back(d);
            e.dummies.push_back(d);
            prev = d;
        }
        ctx.nodes[static_cast<size_t>(prev)].lower.push_back(e.lower);
        ctx.nodes[static_cast<size_t>(e.lower)].upper.push_back(prev);
        removeAll(ctx.nodes[static_cast<size_t>(e.lower)].upper, e.upper);
        removeAll(ctx.nodes[static_cast<size_t>(e.upper)].lower, e.lower);
    }

    const size_t total = ctx.nodes.size();
    ctx.position.assign(total, -1);
    ctx.fenwick.assign(total + 1, 0);

    // 6. Components, found in node index order.
    std::vector<int> component(total, -1);
    std::vector<std::vector<int>> components;
    // A breadth-first walk over both link lists. Members are sorted so that layer lists start in
    // index order: tables in name order, then dummies.
    for (size_t start = 0; start < total; ++start) {
        if (component[start] >= 0)
            continue;
        const int id = static_cast<int>(components.size());
        std::vector<int> members{static_cast<int>(start)};
        component[start] = id;
        for (size_t k = 0; k < members.size(); ++k) {
            const LayerNode &node = ctx.nodes[static_cast<size_t>(members[k])];
            for (const auto *list : {&node.upper, &node.lower}) {
                for (int w : *list) {
                    if (component[static_cast<size_t>(w)] < 0) {
                        component[static_cast<size_t>(w)] = id;
                        members.push_back(w);
                    }
                }
            }
        }
        std::sort(members.begin(), members.end());
        components.push_back(std::move(members));
    }

    ErdLayout layout;
    double offset = 0;
    for (size_t c = 0; c < components.size(); ++c) {
        const std::vector<int> &members = components[c];
        // 7.1 Layer lists.
        int low = ctx.nodes[static_cast<size_t>(members.front())].layer;
        int high = low;
        for (int v : members) {
            low = std::min(low, ctx.nodes[static_cast<size_t>(v)].layer);
            high = std::max(high, ctx.nodes[static_cast<size_t>(v)].layer);
        }
        std::vector<std::vector<int>> layers(static_cast<size_t>(high - low + 1));
        for (int v : members) {
            auto &list = layers[static_cast<size_t>(ctx.nodes[static_cast<size_t>(v)].layer - low)];
            ctx.nodes[static_cast<size_t>(v)].order = static_cast<int>(list.size());
            list.push_back(v);
        }

        // 7.2 to 7.4.
        reduceCrossings(ctx, layers);
        placeX(ctx, layers);

        // 7.5 y coordinates and placements.
        std::vector<ErdPlacement> placements;
        // Every component starts its y at 0. A layer is as tall as its tallest box, and layers are
        // layerGap apart.
        std::vector<double> layerHeight(layers.size(), 0);
        double y = 0;
        for (size_t k = 0; k < layers.size(); ++k) {
            double height = 0;
            for (int v : layers[k]) {
                LayerNode &node = ctx.nodes[static_cast<size_t>(v)];
                node.y = y;
                if (node.oid != 0)
                    placements.push_back({node.oid, QRectF(node.x, y, node.width, node.height)});
                height = std::max(height, node.height);
            }
            layerHeight[k] = height;
            y += height + metrics.layerGap;
        }

        // 7.6 Routes, upwards from the referencing table.
        std::vector<ErdRoute> routes;
        // Only edges with dummies get a route, and the first dummy's component tells which
        // component the edge belongs to. Points run from the referencing box upwards, at each
        // dummy's x and at the middle of its layer's height. Lines between adjacent layers have no
        // route, so ErdLayout::route returns empty for them.
        for (const LayerEdge &e : ctx.edges) {
            if (e.dummies.empty() || component[static_cast<size_t>(e.dummies.front())] != static_cast<int>(c))
                continue;
            ErdRoute route;
            route.from = ctx.nodes[static_cast<size_t>(e.lower)].oid;
            route.to = ctx.nodes[static_cast<size_t>(e.upper)].oid;
            for (auto it = e.dummies.rbegin(); it != e.dummies.rend(); ++it) {
                const LayerNode &d = ctx.nodes[static_cast<size_t>(*it)];
                route.points.emplace_back(d.x, d.y + layerHeight[static_cast<size_t>(d.layer - low)] / 2);
            }
            routes.push_back(std::move(route));
        }

        // 7.7 Shift so that no box starts left of 0; 7.8 append.
        double least = placements.empty() ? 0 : placements.front().rect.x();
        for (const ErdPlacement &p : placements)
            least = std::min(least, p.rect.x());
        const double shift = least > 0 ? 0 : least;
        QRectF box;
        for (ErdPlacement &p : placements) {
            p.rect.translate(offset - shift, 0);
            box = box.isNull() ? p.rect : box.united(p.rect);
            layout.placements.push_back(p);
        }
        for (ErdRoute &r : routes) {
            for (QPointF &pt : r.points)
                pt.rx() += offset - shift;
            layout.routes.push_back(std::move(r));
        }
        // The next component starts after this one's width plus two column gaps.
        offset += box.width() + 2 * metrics.columnGap;
    }

    // 8. Finish.
    std::sort(layout.placements.begin(), layout.placements.end(),
              [](const ErdPlacement &a, const ErdPlacement &b) { return a.oid < b.oid; });
    for (const ErdPlacement &p : layout.placements)
        layout.bounds = layout.bounds.isNull() ? p.rect : layout.bounds.united(p.rect);
    return layout;
}

// Boxes go row by row in case-insensitive name order, ceil(sqrt(n)) to a row; for example, 200
// tables give 15 per row. Each box starts columnGap after the previous box in its row, so the
// columns are not aligned. Each row is as tall as its tallest box. No routes are made.
ErdLayout gridLayout(const ErdGraph &graph, const ErdMetrics &metrics)
{
    std::vector<const ErdNode *> tables;
    tables.reserve(graph.nodes.size());
    for (const ErdNode &n : graph.nodes)
        tables.push_back(&n);
    // Names equal but for letter case keep their graph order.
    std::stable_sort(tables.begin(), tables.end(), [](const ErdNode *a, const ErdNode *b) {
        return qualifiedName(*a).compare(qualifiedName(*b), Qt::CaseInsensitive) < 0;
    });
    const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tables.size()))));
    ErdLayout layout;
    double x = 0;
    double y = 0;
    double rowHeight = 0;
    int k = 0;
    for (const ErdNode *t : tables) {
        ++k;
        const QSizeF size = metrics.sizeOf(*t);
        const QRectF rect(x, y, size.width(), size.height());
        layout.placements.push_back({t->oid, rect});
        layout.bounds = layout.bounds.isNull() ? rect : layout.bounds.united(rect);
        rowHeight = std::max(rowHeight, size.height());
        if (k % columns == 0) {
            y += rowHeight + metrics.layerGap;
            x = 0;
            rowHeight = 0;
        } else {
            x += size.width() + metrics.columnGap;
        }
    }
    return layout;
}

} // namespace

// An empty graph gives an empty layout with null bounds.
ErdLayout layeredLayout(const ErdGraph &graph, const ErdMetrics &metrics)
{
    if (graph.nodes.empty())
        return {};
    if (graph.nodes.size() >= gridThreshold)
        return gridLayout(graph, metrics);
    // All the containers start empty. layeredCoreLayout fills them, and they live only for this
    // call.
    LayeredContext ctx{graph, metrics, {}, {}, {}, {}, {}};
    return layeredCoreLayout(ctx);
}

} // namespace tellmora::catalog
