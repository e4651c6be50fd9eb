// Our diagram layouts next to Graphviz `dot -Tsvg` on the DOT text we write for
// the same graph: a generated schema of 150 tables and 300 foreign keys, and
// one of 1,000 tables. Prints times, the ratio, the worst single layout time
// of the 150-table schema (the GUI thread's block) and the edge crossings of
// our layered layout.
// Usage: bench_erd [rounds]
#include "catalog/diagram/Erd.h"
#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace tellmora::catalog;

namespace {

// Tables in a few schemas; each key mostly points to an earlier table, as real
// schemas grow, with some keys back and some self-references.
ErdGraph generate(int tables, int keys, int schemas, quint32 seed)
{
    QRandomGenerator rng(seed);
    ErdGraph g;
    for (int i = 0; i < tables; ++i) {
        ErdNode n;
        n.oid = static_cast<quint32>(16384 + i);
        n.schema = QStringLiteral("schema_%1").arg(i % schemas);
        n.name = QStringLiteral("table_%1_%2").arg(i).arg(rng.bounded(1000));
        n.columns.push_back({QStringLiteral("id"), QStringLiteral("bigint"), true, false, true});
        n.omittedColumns = rng.bounded(12);
        g.nodes.push_back(n);
    }
    for (int k = 0; k < keys; ++k) {
        const int from = rng.bounded(tables);
        int to = rng.bounded(10) == 0 ? rng.bounded(tables) : rng.bounded(std::max(from, 1));
        ErdNode &n = g.nodes[static_cast<size_t>(from)];
        const QString column = QStringLiteral("ref_%1_id").arg(k);
        n.columns.push_back({column, QStringLiteral("bigint"), false, true, rng.bounded(2) == 0});
        ErdEdge e;
        e.name = QStringLiteral("fk_%1").arg(k);
        e.fromOid = n.oid;
        e.toOid = g.nodes[static_cast<size_t>(to)].oid;
        e.fromColumns = {column};
        e.toColumns = {QStringLiteral("id")};
        e.mandatory = n.columns.back().notNull;
        g.edges.push_back(e);
    }
    return g;
}

double medianMs(int rounds, const std::function<void()> &work, double *worst = nullptr)
{
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        work();
        times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    if (worst)
        *worst = times.back();
    return times[times.size() / 2];
}

bool segmentsCross(QPointF a, QPointF b, QPointF c, QPointF d)
{
    auto cross = [](QPointF o, QPointF p, QPointF q) {
        return (p.x() - o.x()) * (q.y() - o.y()) - (p.y() - o.y()) * (q.x() - o.x());
    };
    const double d1 = cross(c, d, a);
    const double d2 = cross(c, d, b);
    const double d3 = cross(a, b, c);
    const double d4 = cross(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Lines drawn as the view draws routed lines: from the referencing box's top
// or bottom middle through the bend points to the referenced box; lines that
// share a table do not count.
int crossings(const ErdGraph &g, const ErdLayout &layout)
{
    struct Line
    {
        quint32 a, b;
        std::vector<QPointF> points;
    };
    std::vector<Line> lines;
    for (const ErdEdge &e : g.edges) {
        const ErdPlacement *f = layout.placement(e.fromOid);
        const ErdPlacement *t = layout.placement(e.toOid);
        if (!f || !t || e.fromOid == e.toOid)
            continue;
        const bool up = t->rect.center().y() < f->rect.center().y();
        Line line{e.fromOid, e.toOid, {}};
        line.points.emplace_back(f->rect.center().x(), up ? f->rect.top() : f->rect.bottom());
        for (const QPointF &p : layout.route(e.fromOid, e.toOid))
            line.points.push_back(p);
        line.points.emplace_back(t->rect.center().x(), up ? t->rect.bottom() : t->rect.top());
        lines.push_back(std::move(line));
    }
    int count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const Line &x = lines[i];
            const Line &y = lines[j];
            if (x.a == y.a || x.a == y.b || x.b == y.a || x.b == y.b)
                continue;
            bool crossed = false;
            for (size_t p = 1; p < x.points.size() && !crossed; ++p) {
                for (size_t q = 1; q < y.points.size() && !crossed; ++q)
                    crossed = segmentsCross(x.points[p - 1], x.points[p], y.points[q - 1], y.points[q]);
            }
            count += crossed ? 1 : 0;
        }
    }
    return count;
}

double dotMs(const ErdGraph &g, int rounds, const QString &dir)
{
    const QString path = dir + QStringLiteral("/graph.dot");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.write(erdToDot(g).toUtf8());
    file.close();
    bool ok = true;
    const double ms = medianMs(rounds, [&] {
        QProcess dot;
        dot.start(QStringLiteral("dot"), {QStringLiteral("-Tsvg"), QStringLiteral("-o"), dir + QStringLiteral("/out.svg"), path});
        ok = dot.waitForFinished(-1) && dot.exitStatus() == QProcess::NormalExit && dot.exitCode() == 0 && ok;
    });
    return ok ? ms : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir dir;
    struct Case
    {
        const char *label;
        int tables, keys, schemas;
    };
    for (const Case &c : {Case{"150 tables, 300 keys", 150, 300, 1}, Case{"1000 tables, 2000 keys", 1000, 2000, 1}}) {
        const ErdGraph g = generate(c.tables, c.keys, c.schemas, 4711);
        const double ours = medianMs(rounds, [&] { (void)layeredLayout(g, ErdMetrics()); });
        const double dot = dotMs(g, std::min(rounds, 3), dir.path());
        std::printf("%-24s layered %9.2f ms   dot -Tsvg %9.2f ms   ratio %.3f\n", c.label, ours, dot,
                    dot > 0 ? ours / dot : 0.0);
    }

    // The worst single layout of a 150-table schema on the GUI thread, over
    // the three layouts the view can choose.
    ErdGraph one = generate(150, 300, 1, 4711);
    ErdGraph several = generate(150, 300, 6, 4711);
    ErdGraph star = one;
    star.focus = star.nodes[0].oid;
    for (const auto &[label, graph] : {std::pair{"layered", &one}, std::pair{"clustered", &several}, std::pair{"star", &star}}) {
        double worst = 0;
        const double median = medianMs(rounds, [graph = graph] { (void)layoutFor(*graph, ErdMetrics()); }, &worst);
        std::printf("150 tables, layoutFor %-10s median %7.2f ms, worst %7.2f ms (limit 100)\n", label, median, worst);
    }
    std::printf("edge crossings, layered layout of 150 tables / 300 keys: %d\n",
                crossings(one, layeredLayout(one, ErdMetrics())));
    return 0;
}
