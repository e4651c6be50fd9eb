// The diagram view: scene building, line geometry, zoom, double-click and the
// files it saves, read back by the tools people open them with.
#include "ErdFixtures.h"
#include "FullFileSystem.h"
#include "Wait.h"

#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"
#include "objects/ErdItems.h"
#include "objects/ErdView.h"
#include "objects/SvgDevice.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <cmath>

using namespace tellmora;
using catalog::ErdGraph;
using test::erdKey;
using test::erdTable;

namespace {

// A focus of 0 means no focus table: the view then has no focus box.
ErdGraph graphOf(std::vector<catalog::ErdNode> nodes, std::vector<catalog::ErdEdge> edges = {}, quint32 focus = 0)
{
    ErdGraph g;
    g.focus = focus;
    g.nodes = std::move(nodes);
    g.edges = std::move(edges);
    return g;
}

// Sorted by key name as strings, so "k10" comes before "k2"; tests index the result in that order.
std::vector<ErdEdgeItem *> lines(const ErdView &view)
{
    std::vector<ErdEdgeItem *> out;
    for (QGraphicsItem *item : view.scene()->items(Qt::AscendingOrder)) {
        if (auto *line = qgraphicsitem_cast<ErdEdgeItem *>(item))
            out.push_back(line);
    }
    // Name order makes indexes stable whatever order the scene keeps its items in.
    std::sort(out.begin(), out.end(), [](auto *a, auto *b) { return a->edge().name < b->edge().name; });
    return out;
}

// A small shop: orders in the middle with a composite key, a self-reference and odd names.
ErdGraph shop()
{
    // The last argument of erdTable is the number of further columns that are not keys: orders'
    // tool tip reports "and 2 columns that are not keys". The fifth table's name mixes HTML
    // markup, a double quote, the control character U+0001 and non-ASCII letters.
    return graphOf({erdTable(1, "shop", "customers", {"id:integer:pn"}, 3),
                    erdTable(2, "shop", "orders", {"id:integer:pn", "customer_id:integer:fn"}, 2),
                    erdTable(3, "shop", "lines", {"order_id:integer:pfn", "no:integer:pn"}, 1),
                    erdTable(4, "shop", "categories", {"id:integer:pn", "parent_id:integer:f"}, 1),
                    erdTable(5, "shop", QStringLiteral("Odd <b>&\"name\"</b> ") + QChar(0x01) + QStringLiteral("ünï"),
                             {"id:integer:pn", "order_id:integer:f"})},
                   {erdKey("orders_customer_fk", 2, 1, {"customer_id"}, {"id"}, true),
                    erdKey("lines_order_fk", 3, 2, {"order_id"}, {"id"}, true),
                    erdKey("categories_parent_fk", 4, 4, {"parent_id"}, {"id"}, false),
                    erdKey("odd_order_fk", 5, 2, {"order_id"}, {"id"}, false)});
}

// Pixels drawn dark (text and lines) in an image of a diagram on white.
int darkPixels(const QImage &image)
{
    // Lightness below 128 counts as dark, so on a white background this counts text and lines.
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            dark += image.pixelColor(x, y).lightness() < 128 ? 1 : 0;
    }
    return dark;
}

// Waits at most the test safety net. On a timeout it returns a marker text and leaves *exitCode as
// it was, so a caller that set it to -1 sees a failure; a crash gives -1. Output and errors are
// returned together for failure messages.
QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(test::SafetyNetMs))
        return QStringLiteral("<%1 did not finish>").arg(program);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// Counts the paints a widget gets.
class PaintCounter : public QObject
{
public:
    // Only counts: the filter is installed on the widget for the counter's lifetime.
    PaintCounter(QWidget *widget, int *paints) : m_paints(paints) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++*m_paints;
        // Returning false lets every paint through to the widget.
        return false;
    }

private:
    int *m_paints;
};

// Every item of the scene in stacking order, with what it shows and where.
QStringList sceneItems(const ErdView &view)
{
    const auto rect = [](const QRectF &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    // The first entry is the scene rectangle, then one line per item in ascending stacking order
    // with its z value, scene bounds, tool tip and flags, plus what each kind of item holds. Two
    // scenes compare equal only if all of this matches item by item.
    QStringList out{rect(view.scene()->sceneRect())};
    for (QGraphicsItem *item : view.scene()->items(Qt::AscendingOrder)) {
        QString line = QStringLiteral("z%1 %2 %3 %4 | ")
                           .arg(item->zValue())
                           .arg(rect(item->sceneBoundingRect()))
                           .arg(toolTipOf(item))
                           .arg(item->flags());
        if (auto *box = qgraphicsitem_cast<ErdTableItem *>(item)) {
            line += QStringLiteral("table %1 focus %2").arg(box->node().oid).arg(box->isFocus());
        } else if (auto *edge = qgraphicsitem_cast<ErdEdgeItem *>(item)) {
            line += QStringLiteral("key %1 %2->%3 slots %4 %5 left %6 route")
                        .arg(edge->edge().name)
                        .arg(edge->fromBox()->node().oid)
                        .arg(edge->toBox()->node().oid)
                        .arg(edge->fromSlot())
                        .arg(edge->toSlot())
                        .arg(edge->loopOnLeft());
            // Every point of the line's route is listed, so two layouts that bend a line
            // differently compare unequal.
            for (const QPointF &p : edge->route())
                line += QStringLiteral(" %1,%2").arg(p.x()).arg(p.y());
        } else if (auto *frame = qgraphicsitem_cast<ErdClusterItem *>(item)) {
            line += QStringLiteral("frame %1").arg(frame->title());
        }
        out << line;
    }
    return out;
}

} // namespace

class TestErdView : public QObject
{
    Q_OBJECT

private slots:
    void buildsBoxesLinesAndSlots();
    void lineGeometry();
    void loopSide();
    void deletingABoxDeletesItsLines();
    void plainTextToolTips();
    void zoom();
    void focusAndUserMoves();
    void doubleClick();
    void boxRowsAndDetail();
    void saveErrors();
    void savesToAFullDiskKeepTheOldFile();
    void savedFilesOpenInRealTools();
    void hostileNamesStayWellFormed();
    void pngSizeAndResolution();
    void exportLooksLightAndKeepsSelection();
    void boxesFollowPaletteChanges();
    void sceneBuiltInSlicesEqualsSceneBuiltAtOnce();
    void thinLinesPlainOnScreenOnly();
    void farOutPaintMatchesTheItems();
    void farOutRepaintsWhatChanges();
};

void TestErdView::buildsBoxesLinesAndSlots()
{
    ErdView view;
    view.setGraph(graphOf({erdTable(1, "s", "a"), erdTable(2, "s", "b"), erdTable(3, "s", "c"), erdTable(4, "s", "d")},
                          {erdKey("k1", 1, 2), erdKey("k2", 1, 3), erdKey("k3", 1, 4), erdKey("k4", 1, 99)}));
    QCOMPARE(view.tableItems().size(), 4);
    const auto edges = lines(view);
    QCOMPARE(edges.size(), size_t(3)); // the key to a table outside the graph is skipped
    // k4 counts as an end of a although it is not drawn: four ends, slots n/5.
    QCOMPARE(edges[0]->fromSlot(), 0.2);
    QCOMPARE(edges[1]->fromSlot(), 0.4);
    QCOMPARE(edges[2]->fromSlot(), 0.6);
    // b, c and d have one end each.
    QCOMPARE(edges[0]->toSlot(), 0.5);
    // Boxes sit at z 1 and lines at z 0, so lines run beneath the boxes they meet.
    for (QGraphicsItem *item : view.scene()->items()) {
        if (item->type() == ErdTableItem::Type)
            QCOMPARE(item->zValue(), 1.0);
        else if (item->type() == ErdEdgeItem::Type)
            QCOMPARE(item->zValue(), 0.0);
    }
    // Clearing empties both the scene and the map of table items.
    view.clear();
    QVERIFY(view.scene()->items().isEmpty());
    QVERIFY(view.tableItems().isEmpty());

    // Two schemas: frames behind the boxes.
    view.setGraph(graphOf({erdTable(1, "a", "x"), erdTable(2, "b", "y")}));
    int frames = 0;
    for (QGraphicsItem *item : view.scene()->items()) {
        if (item->type() == ErdClusterItem::Type) {
            ++frames;
            // Schema frames sit at z -1, behind lines and boxes.
            QCOMPARE(item->zValue(), -1.0);
        }
    }
    QCOMPARE(frames, 2);
}

void TestErdView::lineGeometry()
{
    ErdView view;
    std::vector<catalog::ErdEdge> keys;
    std::vector<catalog::ErdNode> tables{erdTable(1, "s", "hub", {"id:integer:pn", "x:integer:f", "ref:integer:fn"})};
    // The hub gets nine outgoing keys, so its slots run from 1/10 to 9/10.
    for (quint32 i = 2; i <= 10; ++i) {
        tables.push_back(erdTable(i, "s", QStringLiteral("t%1").arg(i), {"id:integer:pn"}));
        keys.push_back(erdKey(QStringLiteral("k%1").arg(i), 1, i, {"ref"}, {"id"}));
    }
    view.setGraph(graphOf(tables, keys));
    ErdTableItem *hub = view.tableItems().value(1);
    ErdTableItem *target = view.tableItems().value(2);
    const auto edges = lines(view);
    ErdEdgeItem *first = edges[0]; // k10 sorts first by name: the ninth end
    ErdEdgeItem *k2 = *std::find_if(edges.begin(), edges.end(), [](auto *e) { return e->edge().name == "k2"; });
    // k2 is the hub's first end, 1/10.
    QCOMPARE(k2->fromSlot(), 0.1);
    QCOMPARE(first->fromSlot(), 0.9);

    // Above each other: from the top edge at the clamped slot, handles at least 24 long.
    hub->setPos(0, 300);
    target->setPos(0, 0);
    QPainterPath path = k2->edgePath();
    const QRectF f = hub->sceneBox();
    const QRectF t = target->sceneBox();
    // The slot 0.1 is below the 0.15 bound, so the line starts 15% along the top edge rather than
    // 10%.
    QCOMPARE(path.elementAt(0).x, f.left() + f.width() * 0.15);
    QCOMPARE(path.elementAt(0).y, f.top());
    // A cubic path has four elements: the start, two handles and the end; the end sits on the
    // target's bottom edge.
    QCOMPARE(path.elementAt(3).y, t.bottom());
    QVERIFY(path.elementAt(0).y - path.elementAt(1).y >= 24);

    // Side by side: from the row of the first referencing column (index 2) to the
    // row of the referenced column, handles at least 30 long.
    target->setPos(f.right() + 20, 300);
    path = k2->edgePath();
    const catalog::ErdMetrics &m = hub->metrics();
    QCOMPARE(path.elementAt(0).x, f.right());
    // ref is the third column (row index 2): its row centre is 2.5 rows below the header.
    QCOMPARE(path.elementAt(0).y, f.top() + m.headerHeight + m.rowHeight * 2.5);
    QCOMPARE(path.elementAt(3).x, target->sceneBox().left());
    // The referenced column id is the first row, whose centre is half a row below the header.
    QCOMPARE(path.elementAt(3).y, 300 + m.headerHeight + m.rowHeight * 0.5);
    QCOMPARE(path.elementAt(1).x - path.elementAt(0).x, 30.0);
    QVERIFY(view.scene()->sceneRect().isValid());

    // A route from the layered layout: a polyline through its points; the ends follow a moved box.
    view.setGraph(graphOf({erdTable(1, "s", "a"), erdTable(2, "s", "b"), erdTable(3, "s", "c")},
                          {erdKey("ab", 1, 2), erdKey("ac", 1, 3), erdKey("bc", 2, 3)}));
    // In name order ab, ac, bc the second line is ac; with one route point its path is a move and
    // two line segments, three elements.
    ErdEdgeItem *ac = lines(view)[1];
    QCOMPARE(ac->route().size(), size_t(1));
    path = ac->edgePath();
    QCOMPARE(path.elementCount(), 3);
    QCOMPARE(QPointF(path.elementAt(1)), ac->route()[0]);
    const QRectF before = ac->boundingRect();
    view.tableItems().value(1)->moveBy(15, 0);
    // The route point stays where the layout put it while the start follows the box: a move of 15
    // shifts the start by 15.
    QCOMPARE(QPointF(ac->edgePath().elementAt(1)), ac->route()[0]);
    QCOMPARE(ac->edgePath().elementAt(0).x, path.elementAt(0).x + 15);
    // The bounds the view culls and finds lines by follow a move too.
    view.tableItems().value(1)->moveBy(-1000, 0);
    // The bounds are the path's control-point rectangle grown by 8 on each side, recomputed after
    // a move.
    QCOMPARE(ac->boundingRect(), ac->edgePath().controlPointRect().adjusted(-8, -8, 8, 8));
    QVERIFY(ac->boundingRect().left() < before.left() - 900);
    // The scene index is updated too: the line is found at its new start point.
    QVERIFY(view.scene()->items(ac->edgePath().elementAt(0)).contains(ac));
}

void TestErdView::loopSide()
{
    // Schema a holds the self-referencing table; schema b's frame lies below,
    // its first box straight under it (counts as left) and the rest to the right.
    ErdView view;
    ErdGraph g = graphOf({erdTable(1, "a", "t", {"id:integer:pn", "parent:integer:f"}), erdTable(2, "b", "u1"),
                          erdTable(3, "b", "u2")},
                         {erdKey("self", 1, 1, {"parent"}, {"id"}), erdKey("u1t", 2, 1), erdKey("u2t", 3, 1)});
    view.setGraph(g);
    auto self = [&view] {
        for (ErdEdgeItem *line : lines(view)) {
            if (line->edge().name == "self")
                return line;
        }
        return static_cast<ErdEdgeItem *>(nullptr);
    };
    // A self-reference leaves and returns at the same slot.
    QCOMPARE(self()->fromSlot(), self()->toSlot());
    QVERIFY(!self()->loopOnLeft()); // as many left as right
    g.nodes.push_back(erdTable(4, "b", "u3"));
    g.edges.push_back(erdKey("u3t", 4, 1));
    // With u3 there are more boxes of schema b to the right than to the left, and the loop now
    // turns to the left.
    view.setGraph(g);
    QVERIFY(self()->loopOnLeft());
    const QPainterPath path = self()->edgePath();
    const QRectF box = view.tableItems().value(1)->sceneBox();
    // The loop leaves the left edge at 35% of the box's height, reaches 40 beyond it and returns
    // at 65%.
    QCOMPARE(path.elementAt(0).x, box.left());
    QCOMPARE(path.elementAt(0).y, box.top() + 0.35 * box.height());
    QCOMPARE(path.elementAt(1).x, box.left() - 40);
    QCOMPARE(path.elementAt(3).y, box.top() + 0.65 * box.height());
}

void TestErdView::deletingABoxDeletesItsLines()
{
    ErdView view;
    view.setGraph(shop());
    QCOMPARE(lines(view).size(), size_t(4));
    delete view.tableItems().value(2); // orders: three lines end there
    // Three lines touch orders (orders_customer_fk, lines_order_fk and odd_order_fk); only the
    // categories self-reference remains.
    QCOMPARE(lines(view).size(), size_t(1));
    QCOMPARE(lines(view)[0]->edge().name, QStringLiteral("categories_parent_fk"));
    QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    view.scene()->render(&painter); // nothing left points to the deleted box
    painter.end();
    view.resize(400, 300);
    // A factor of 0.01 is clamped to the lowest scale, 0.15, where the view paints the diagram
    // itself.
    view.zoomBy(0.01); // painted far out, by the view
    view.viewport()->grab();
    QCOMPARE(view.transform().m11(), 0.15);
    view.setGraph(shop()); // rebuilding skips nothing it already deleted
    QCOMPARE(lines(view).size(), size_t(4));
}

void TestErdView::plainTextToolTips()
{
    ErdView view;
    view.setGraph(shop());
    const ErdTableItem *odd = view.tableItems().value(5);
    // The plain tool tip keeps the name as it is, markup and all.
    QVERIFY(odd->plainToolTip().startsWith(QStringLiteral("shop.Odd <b>&\"name\"</b> ")));
    // The rich-text tool tip escapes the same name for HTML.
    QVERIFY(odd->toolTipText().contains(QStringLiteral("&lt;b&gt;&amp;&quot;name&quot;&lt;/b&gt;")));
    // Key columns are listed with their roles; the count of the other columns is the number given
    // to erdTable.
    QCOMPARE(view.tableItems().value(2)->toolTipText(),
             QStringLiteral("shop.orders\nid  integer  (primary key)\ncustomer_id  integer  (foreign key)\n"
                            "and 2 columns that are not keys"));
    for (ErdEdgeItem *line : lines(view)) {
        if (line->edge().name == "orders_customer_fk")
            QCOMPARE(line->toolTipText(), QStringLiteral("orders_customer_fk\nshop.orders (customer_id) → shop.customers (id)"));
    }

    // Where the pointer rests the view shows the tool tip of the box under it.
    view.resize(900, 700);
    view.show();
    QVERIFY(tellmora::test::waitForExposed(&view));
    // At scale 1 the box centre maps straight onto the viewport.
    view.resetZoom();
    const ErdTableItem *orders = view.tableItems().value(2);
    const QPoint at = view.mapFromScene(orders->sceneBox().center());
    // A synthetic tool-tip event at the box centre, sent to the viewport as the pointer resting
    // there would.
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view.viewport(), &help);
    QCOMPARE(QToolTip::text(), orders->toolTipText());
    QToolTip::hideText();
}

void TestErdView::zoom()
{
    ErdView view;
    view.resize(400, 300);
    view.setGraph(shop());
    view.resetZoom();
    QCOMPARE(view.transform().m11(), 1.0);
    // Each step multiplies by 1.25 and stops at 3.0: 1.25^5 = 3.05 becomes 3.0, and a further step
    // stays there.
    for (double expected : {1.25, 1.5625, 1.953125, 2.44140625, 3.0, 3.0}) {
        view.zoomIn();
        QCOMPARE(view.transform().m11(), expected);
    }
    // Twenty steps of 1/1.25 from 3.0 would reach about 0.035; the scale stops at 0.15.
    for (int i = 0; i < 20; ++i)
        view.zoomOut();
    QCOMPARE(view.transform().m11(), 0.15);
    view.zoomOut();
    QCOMPARE(view.transform().m11(), 0.15);
    // Zooming counts as the user moving the view.
    QVERIFY(view.userMoved());
    view.fitDiagram();
    // Fitting never enlarges beyond scale 1.
    QVERIFY(view.transform().m11() <= 1.0);
}

void TestErdView::focusAndUserMoves()
{
    std::vector<catalog::ErdNode> tables;
    std::vector<catalog::ErdEdge> keys;
    for (quint32 i = 1; i <= 30; ++i) {
        tables.push_back(erdTable(i, "s", QStringLiteral("table_%1").arg(i), {"id:integer:pn"}));
        // Every key points at table 2, 3 or 1, chosen by i % 3, so three tables take all the
        // lines.
        if (i > 1)
            keys.push_back(erdKey(QStringLiteral("k%1").arg(i), i, 1 + (i % 3)));
    }
    ErdView view;
    view.resize(200, 150);
    view.show();
    QVERIFY(tellmora::test::waitForExposed(&view));
    view.setGraph(graphOf(tables, keys, 1));
    // With a focus table the view opens at 0.7, centred on the focus box.
    QCOMPARE(view.transform().m11(), 0.7);
    // The centring is posted, so pending events run before the centre is measured.
    tellmora::test::drainPosted();
    const QPointF centre = view.mapToScene(view.viewport()->rect().center());
    QVERIFY2(QLineF(centre, view.focusBox().center()).length() < 5, // scroll bars move by whole pixels
             qPrintable(QStringLiteral("%1,%2 vs %3,%4").arg(centre.x()).arg(centre.y()).arg(view.focusBox().center().x()).arg(view.focusBox().center().y())));

    // Without a focus the view fits the diagram at a scale between 0.15 and 0.7.
    view.setGraph(graphOf(tables, keys));
    QVERIFY(view.focusBox().isNull());
    QVERIFY(view.transform().m11() < 0.7);
    QVERIFY(view.transform().m11() >= 0.15);

    // After a press the user owns the view: a resize no longer rescales it.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(view.userMoved());
    // A factor of 1 keeps the scale; it only fixes the value compared after the resize.
    view.zoomBy(1.0);
    const double scale = view.transform().m11();
    view.resize(800, 600);
    tellmora::test::drainPosted();
    QCOMPARE(view.transform().m11(), scale);
    // A new graph hands the view back: it may rescale again.
    view.setGraph(graphOf(tables, keys));
    QVERIFY(!view.userMoved());
}

void TestErdView::doubleClick()
{
    ErdView view;
    view.resize(900, 700);
    view.show();
    QVERIFY(tellmora::test::waitForExposed(&view));
    view.setGraph(graphOf({erdTable(1, "s", "centre"), erdTable(2, "s", "other")}, {erdKey("k", 2, 1)}, 1));
    QSignalSpy spy(&view, &ErdView::tableActivated);
    auto clickOn = [&view](quint32 oid) {
        const QRectF box = view.tableItems().value(oid)->sceneBox();
        const QPoint at = view.mapFromScene(box.center());
        QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, at);
    };
    // Double-clicking the focus box emits nothing; another box emits its oid.
    clickOn(1);
    QCOMPARE(spy.count(), 0);
    clickOn(2);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toUInt(), 2u);
}

void TestErdView::boxRowsAndDetail()
{
    std::vector<QByteArray> texts;
    for (int i = 0; i < 20; ++i)
        texts.push_back(QStringLiteral("key_%1:integer:p").arg(i).toUtf8());
    catalog::ErdNode wide = erdTable(1, "s", "wide", {}, 5);
    for (const QByteArray &text : texts)
        wide.columns.push_back(erdTable(0, "", "", {text.constData()}).columns.front());
    ErdView view;
    view.setGraph(graphOf({wide, erdTable(2, "s", "one", {}, 1)}));

    auto paintedTexts = [&view](double scale) {
        const QRectF source = view.scene()->itemsBoundingRect();
        SvgDevice device(source.size() * scale, 96);
        QPainter painter(&device);
        view.scene()->render(&painter, QRectF(QPointF(0, 0), source.size() * scale), source);
        painter.end();
        return QString::fromUtf8(device.svg());
    };
    // Caching is off so the boxes paint straight onto the SVG device, where their texts can be
    // found.
    for (ErdTableItem *box : view.tableItems())
        box->setCacheMode(QGraphicsItem::NoCache);
    const QString full = paintedTexts(1);
    // Eighteen rows fit: key_0 to key_17. The remaining two keys and five other columns make "+ 7
    // columns".
    QVERIFY(full.contains(QStringLiteral(">key_17</text>")));
    QVERIFY(!full.contains(QStringLiteral(">key_18</text>")));
    QVERIFY(full.contains(QStringLiteral(">+ 7 columns</text>")));
    // The box "one" has a single further column, in the singular.
    QVERIFY(full.contains(QStringLiteral(">+ 1 column</text>")));
    // At 0.4 the box shows its title but none of its rows.
    const QString small = paintedTexts(0.4);
    QVERIFY(small.contains(QStringLiteral(">wide</text>")));
    QVERIFY(!small.contains(QStringLiteral("key_0")));
}

void TestErdView::saveErrors()
{
    QTemporaryDir dir;
    ErdView view;
    QString error;
    // An empty view refuses to save before any file is touched.
    QVERIFY(!view.saveDiagram(dir.filePath("empty.svg"), &error));
    QCOMPARE(error, QStringLiteral("There is no diagram to save."));
    view.setGraph(shop());
    // The suffix chooses the format; an unknown suffix or none is refused.
    for (const QString &name : {QStringLiteral("diagram.txt"), QStringLiteral("diagram")}) {
        QVERIFY(!view.saveDiagram(dir.filePath(name), &error));
        QCOMPARE(error, QStringLiteral("Unknown file type: choose .svg, .png, .pdf, .dot, .gv or .mmd."));
    }
    // A write that cannot happen is reported, for every format, PDF included.
    for (const char *suffix : {"svg", "png", "pdf", "dot", "mmd"}) {
        error.clear();
        // A missing parent folder makes the save fail for each format with a message.
        QVERIFY(!view.saveDiagram(dir.filePath("missing/diagram.") + suffix, &error));
        QVERIFY2(!error.isEmpty(), qPrintable(suffix));
        // The target is a folder: nothing replaces it.
        QDir(dir.path()).mkpath(QStringLiteral("folder.") + suffix);
        // A null error pointer is accepted; the folder in the target's place stays a folder.
        QVERIFY(!view.saveDiagram(dir.filePath("folder.") + suffix, nullptr));
        QVERIFY(QFileInfo(dir.filePath("folder.") + suffix).isDir());
    }
    // One filter per format, in this order, with .dot and .gv sharing one.
    QCOMPARE(ErdView::fileFilters(), (QStringList{"SVG image (*.svg)", "PNG image (*.png)", "PDF document (*.pdf)",
                                                   "Graphviz (*.dot *.gv)", "Mermaid (*.mmd)"}));
}

void TestErdView::savesToAFullDiskKeepTheOldFile()
{
    const test::FullFileSystem disk;
    // The test needs a small file system it can fill; without one it is skipped with the reason.
    if (!disk.mounted())
        QSKIP(qPrintable(disk.reason));
    ErdView view;
    view.setGraph(shop());
    const QByteArray old("the diagram saved before\n");
    for (const char *suffix : {"svg", "png", "pdf", "dot", "mmd"})
        QVERIFY(disk.put(QStringLiteral("diagram.") + suffix, old));
    // The old files are written first, then the disk is filled so every new save runs out of
    // space.
    QVERIFY(disk.fill());
    for (const char *suffix : {"svg", "png", "pdf", "dot", "mmd"}) {
        const QString path = disk.filePath(QStringLiteral("diagram.") + suffix);
        QString error;
        QVERIFY2(!view.saveDiagram(path, &error), suffix);
        // The message carries the system's text for a full disk.
        QVERIFY2(error.contains(QStringLiteral("No space left on device")), qPrintable(suffix + (": " + error)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), old);
        // No temporary file is left behind.
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files).size(), 5);
    }
}

void TestErdView::savedFilesOpenInRealTools()
{
    QTemporaryDir dir;
    ErdView view;
    view.setGraph(shop());
    QString error;
    // An upper-case suffix is accepted, and .gv saves as DOT just as .dot does.
    for (const char *name : {"shop.svg", "shop.PNG", "shop.pdf", "shop.dot", "shop.gv", "shop.mmd"})
        QVERIFY2(view.saveDiagram(dir.filePath(name), &error), qPrintable(QString::fromUtf8(name) + ": " + error));
    int code = -1;

    // SVG: well-formed, names escaped, drawn by a real renderer.
    QString out = run("xmllint", {"--noout", dir.filePath("shop.svg")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    QFile svg(dir.filePath("shop.svg"));
    QVERIFY(svg.open(QIODevice::ReadOnly));
    const QString svgText = QString::fromUtf8(svg.readAll());
    QVERIFY(svgText.contains(QStringLiteral(">customers</text>")));
    QVERIFY(svgText.contains(QStringLiteral("Odd &lt;b&gt;&amp;&quot;name&quot;")));
    QVERIFY(svgText.contains(QStringLiteral("ünï")));
    out = run("rsvg-convert", {"-o", dir.filePath("svg.png"), dir.filePath("shop.svg")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    const QImage rendered(dir.filePath("svg.png"));
    QVERIFY(!rendered.isNull());
    // The SVG's size is the export rectangle rounded up to whole pixels.
    QCOMPARE(rendered.width(), int(std::ceil(view.exportRect().width())));
    QCOMPARE(rendered.height(), int(std::ceil(view.exportRect().height())));
    QVERIFY(darkPixels(rendered) > 500);

    // PNG, in capitals: a PNG file all the same.
    QImage png;
    QVERIFY(png.load(dir.filePath("shop.PNG"), "PNG"));
    QVERIFY(darkPixels(png) > 2000);
    // The PNG background is opaque white, checked at its corner.
    QCOMPARE(png.pixelColor(0, 0), QColor(Qt::white));

    // PDF: a page of the export rectangle in points, title and creator set; it rasterises.
    out = run("pdfinfo", {dir.filePath("shop.pdf")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(out.contains(QRegularExpression(QStringLiteral("Title:\\s+shop\\n"))), qPrintable(out));
    QVERIFY(out.contains(QRegularExpression(QStringLiteral("Creator:\\s+Tellmora\\n"))));
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Page size:\\s+([\\d.]+) x ([\\d.]+) pts")).match(out);
    QVERIFY2(size.hasMatch(), qPrintable(out));
    // The PDF page is the export rectangle turned from pixels at the view's logical DPI into
    // points: 960 pixels at 96 DPI give 720 points, within one point.
    const int dpi = view.logicalDpiY();
    QVERIFY(std::abs(size.captured(1).toDouble() - view.exportRect().width() * 72 / dpi) <= 1);
    QVERIFY(std::abs(size.captured(2).toDouble() - view.exportRect().height() * 72 / dpi) <= 1);
    // At 36 DPI with -singlefile, pdftoppm writes pdf.png next to the given prefix.
    out = run("pdftoppm", {"-png", "-r", "36", "-singlefile", dir.filePath("shop.pdf"), dir.filePath("pdf")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    const QImage pdfImage(dir.filePath("pdf.png"));
    QVERIFY(!pdfImage.isNull());
    QVERIFY(darkPixels(pdfImage) > 100);

    // DOT and Mermaid: the texts of the graph; Graphviz accepts the DOT.
    for (const char *name : {"shop.dot", "shop.gv"}) {
        QFile dot(dir.filePath(name));
        QVERIFY(dot.open(QIODevice::ReadOnly));
        // Both files hold exactly the text erdToDot makes for the view's graph.
        QCOMPARE(QString::fromUtf8(dot.readAll()), catalog::erdToDot(view.graph()));
        out = run("dot", {"-Tsvg", "-o", dir.filePath("dot.svg"), dir.filePath(name)}, &code);
        QVERIFY2(code == 0, qPrintable(out));
        out = run("xmllint", {"--noout", dir.filePath("dot.svg")}, &code);
        QVERIFY2(code == 0, qPrintable(out));
    }
    QFile mmd(dir.filePath("shop.mmd"));
    QVERIFY(mmd.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(mmd.readAll()), catalog::erdToMermaid(view.graph()));
}

void TestErdView::hostileNamesStayWellFormed()
{
    // Names as odd as the server allows (and a lone surrogate as a broken
    // decoder might leave): every text file still opens in its tool.
    const QString odd = QStringLiteral("a\\b\"c'<d>&e]]>--%1\r\n\t") + QChar(0x7F) + QChar(0xFFFF) + QChar(0xDC00)
                        + QStringLiteral("\\") + QString::fromUtf8("\xF0\x9F\x98\x80 ü");
    ErdGraph g = graphOf({erdTable(1, odd, odd, {"id:integer:pn"}, 1), erdTable(2, "s", "t", {"id:integer:pn", "x:integer:f"})},
                         {erdKey(odd, 2, 1, {"x"}, {"id"}, false), erdKey("self", 1, 1, {"id"}, {"id"}, true)});
    // The odd text also goes into a column name, a column type and the columns of both keys.
    g.nodes[0].columns[0].name = odd;
    g.nodes[0].columns[0].type = odd;
    g.edges[0].toColumns = {odd};
    g.edges[1].fromColumns = {odd};
    g.edges[1].toColumns = {odd};
    ErdView view;
    view.setGraph(g);
    QTemporaryDir dir;
    QString error;
    int code = -1;
    for (const char *name : {"odd.svg", "odd.dot", "odd.mmd"})
        QVERIFY2(view.saveDiagram(dir.filePath(name), &error), qPrintable(error));

    QString out = run("xmllint", {"--noout", dir.filePath("odd.svg")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    out = run("rsvg-convert", {"-o", dir.filePath("svg.png"), dir.filePath("odd.svg")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    out = run("dot", {"-Tsvg", "-o", dir.filePath("dot.svg"), dir.filePath("odd.dot")}, &code);
    // Graphviz can report errors in its output while exiting with 0, so the output is checked too.
    QVERIFY2(code == 0 && !out.contains(QStringLiteral("Error")), qPrintable(out));
    out = run("xmllint", {"--noout", dir.filePath("dot.svg")}, &code);
    QVERIFY2(code == 0, qPrintable(out));
    QFile dotSvg(dir.filePath("dot.svg"));
    QVERIFY(dotSvg.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(dotSvg.readAll()).contains(QString::fromUtf8("\xF0\x9F\x98\x80 ü")));

    // Mermaid: one line per statement, titles without "%" or backslash.
    QFile mmd(dir.filePath("odd.mmd"));
    QVERIFY(mmd.open(QIODevice::ReadOnly));
    const QByteArray bytes = mmd.readAll();
    // A stateful decoder reports invalid UTF-8, which a lone surrogate written out as-is would
    // produce.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString mermaid = decoder.decode(bytes);
    QVERIFY(!decoder.hasError());
    // Ten line breaks: the count stays fixed although the names hold carriage returns and line
    // feeds.
    QCOMPARE(mermaid.count(QLatin1Char('\n')), 1 + 3 + 4 + 2);
    for (const QString &line : mermaid.split(QLatin1Char('\n'))) {
        // Lines ending in "{" open an entity; their titles must hold neither "%" nor a backslash.
        if (line.endsWith(QLatin1Char('{')))
            QVERIFY2(!line.contains(QLatin1Char('%')) && !line.contains(QLatin1Char('\\')), qPrintable(line));
        // No control character or DEL may remain on any line.
        for (QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(line));
    }
}

void TestErdView::pngSizeAndResolution()
{
    QTemporaryDir dir;
    ErdView view;
    view.setGraph(shop());
    QVERIFY(view.saveDiagram(dir.filePath("a.png"), nullptr));
    const QImage image(dir.filePath("a.png"));
    const QRectF r = view.exportRect();
    // The pixel scale is sqrt(64,000,000 / area) capped at 2; for an 800 by 600 rectangle that is
    // about 11.5, so the cap of 2 applies.
    const double l = std::min(std::sqrt(64000000.0 / (r.width() * r.height())), 2.0);
    QCOMPARE(l, 2.0);
    QCOMPARE(image.width(), int(std::lround(r.width() * 2)));
    QCOMPARE(image.height(), int(std::lround(r.height() * 2)));
    // The resolution follows the logical DPI, doubled with the pixel scale: 96 DPI gives 3780 dots
    // per metre, 7560 in the file.
    const int dpm = int(std::lround(view.logicalDpiY() / 0.0254));
    QCOMPARE(image.dotsPerMeterX(), 2 * dpm);

    // An existing file stays when the new one cannot be written.
    QFile keep(dir.filePath("keep.png"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("old");
    keep.close();
    // A cleared view cannot save, and the existing file keeps its content.
    view.clear();
    QVERIFY(!view.saveDiagram(keep.fileName(), nullptr));
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("old"));
}

void TestErdView::exportLooksLightAndKeepsSelection()
{
    const QPalette original = QApplication::palette();
    QPalette dark;
    // The dark colours are set in every colour group, so no group falls back to light ones.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Base, QColor(20, 20, 20));
        dark.setColor(group, QPalette::Text, QColor(230, 230, 230));
        dark.setColor(group, QPalette::Window, QColor(40, 40, 40));
    }
    // The same file in a light and in a dark desktop theme.
    QTemporaryDir dir;
    {
        ErdView light;
        light.setGraph(shop());
        QVERIFY(light.saveDiagram(dir.filePath("light.png"), nullptr));
    }
    QApplication::setPalette(dark);
    ErdView view;
    view.setGraph(shop());
    QVERIFY(view.saveDiagram(dir.filePath("dark.png"), nullptr));
    // The export ignores the desktop theme: the dark and light files are identical.
    QCOMPARE(QImage(dir.filePath("dark.png")), QImage(dir.filePath("light.png")));
    ErdTableItem *orders = view.tableItems().value(2);
    orders->setSelected(true);
    QImage image(view.exportRect().size().toSize(), QImage::Format_ARGB32_Premultiplied);
    // Black first, so any pixel the export leaves unpainted would show.
    image.fill(Qt::black);
    QPainter painter(&image);
    view.renderForExport(&painter, QRectF(QPointF(0, 0), image.size()));
    painter.end();
    QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));
    // The inside of a box is white too (Base of the export palette).
    const QPointF inside = orders->sceneBox().bottomLeft() - view.exportRect().topLeft() + QPointF(3, -3);
    QCOMPARE(image.pixelColor(inside.toPoint()), QColor(Qt::white));
    // After the export, the selection, the scene's dark palette and the box cache are as they
    // were.
    QVERIFY(orders->isSelected());
    QCOMPARE(view.scene()->palette().color(QPalette::Base), QColor(20, 20, 20));
    QCOMPARE(orders->cacheMode(), QGraphicsItem::DeviceCoordinateCache);
    QApplication::setPalette(original);
}

void TestErdView::boxesFollowPaletteChanges()
{
    const QPalette original = QApplication::palette();
    ErdView view;
    view.resize(600, 400);
    view.show();
    QVERIFY(tellmora::test::waitForExposed(&view));
    view.setGraph(graphOf({erdTable(1, "s", "a", {"id:integer:p"})}));
    auto insideBox = [&view] {
        const QRectF box = view.tableItems().value(1)->sceneBox();
        // A point four pixels above the bottom of the box, halfway across: inside the box, clear
        // of its rows.
        const QPoint at = view.mapFromScene(box.bottomLeft() + QPointF(box.width() / 2, -4));
        return view.viewport()->grab().toImage().pixelColor(at);
    };
    QCOMPARE(insideBox(), original.color(QPalette::Base));
    QPalette dark = original;
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    QApplication::setPalette(dark);
    WAIT_COMPARE(insideBox(), QColor(20, 20, 20)); // the box cache was dropped
    QApplication::setPalette(original);
}


// A scene built in slices between events (a layout made elsewhere) is the
// scene built at once: frames, boxes, lines with their slots, routes and
// loop sides, in the same stacking order.
void TestErdView::sceneBuiltInSlicesEqualsSceneBuiltAtOnce()
{
    std::vector<catalog::ErdNode> tables;
    std::vector<catalog::ErdEdge> keys;
    quint32 oid = 1;
    // Three schemas of 40 tables each; every table after the first in a schema has a key to an
    // earlier table of it, and every ninth table from the first has a self-reference.
    for (const char *schema : {"a", "b", "c"}) {
        const quint32 first = oid;
        for (int i = 0; i < 40; ++i, ++oid) {
            tables.push_back(erdTable(oid, schema, QStringLiteral("t%1").arg(i), {"id:integer:pn", "ref:integer:f"}));
            if (i > 0)
                keys.push_back(erdKey(QStringLiteral("k%1").arg(oid), oid, first + (oid * 7) % i, {"ref"}, {"id"}));
            if (i % 9 == 0)
                keys.push_back(erdKey(QStringLiteral("self%1").arg(oid), oid, oid, {"ref"}, {"id"}));
        }
    }
    // One key crosses schemas, and one points to oid 999, outside the graph, so it is skipped.
    keys.push_back(erdKey(QStringLiteral("across"), 45, 3, {"ref"}, {"id"}));
    keys.push_back(erdKey(QStringLiteral("outside"), 45, 999, {"ref"}, {"id"}));
    const ErdGraph graph = graphOf(tables, keys);

    ErdView atOnce;
    atOnce.resize(800, 600);
    atOnce.setGraph(graph);

    ErdView sliced;
    sliced.resize(800, 600);
    sliced.setSliceNanoseconds(1); // an item or so per slice
    QSignalSpy built(&sliced, &ErdView::sceneBuilt);
    // The layout is made outside the view and handed in with the graph.
    sliced.setPlacedGraph(graph, catalog::layoutFor(graph, sliced.metrics()));
    // The build is still running when the call returns, yet the graph is already set.
    QVERIFY(sliced.isBuilding());
    QCOMPARE(sliced.graph().nodes.size(), graph.nodes.size());
    QVERIFY(test::waitForCount(built, 1));
    QVERIFY(!sliced.isBuilding());
    QVERIFY(!atOnce.scene()->items().isEmpty());
    // The scene rectangle is the items' bounds with a margin of 40 on each side.
    QCOMPARE(atOnce.scene()->sceneRect(), atOnce.scene()->itemsBoundingRect().adjusted(-40, -40, 40, 40));
    QCOMPARE(sceneItems(sliced), sceneItems(atOnce));
    QCOMPARE(sliced.tableItems().size(), atOnce.tableItems().size());

    // A new graph while slices are pending replaces the old build.
    sliced.setPlacedGraph(graph, catalog::layoutFor(graph, sliced.metrics()));
    sliced.setPlacedGraph(shop(), catalog::layoutFor(shop(), sliced.metrics()));
    QVERIFY(test::waitUntil([&] { return !sliced.isBuilding(); }));
    ErdView shopView;
    shopView.resize(800, 600);
    shopView.setGraph(shop());
    QCOMPARE(sceneItems(sliced), sceneItems(shopView));
}

// Zoomed out below a pixel of detail, the view draws lines without
// antialiasing; a render without a widget (every export) keeps it.
void TestErdView::thinLinesPlainOnScreenOnly()
{
    ErdView view;
    view.resize(400, 300);
    view.setGraph(shop());
    ErdEdgeItem *line = nullptr;
    for (QGraphicsItem *item : view.scene()->items()) {
        if (!line)
            line = qgraphicsitem_cast<ErdEdgeItem *>(item);
    }
    QVERIFY(line);
    const QRectF bounds = line->boundingRect();
    // The colours other than the background in the line painted at this scale.
    const auto colours = [&](double scale, QWidget *widget) {
        QImage image((bounds.size() * scale).toSize() + QSize(2, 2), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.scale(scale, scale);
        painter.translate(-bounds.topLeft());
        QStyleOptionGraphicsItem option;
        option.exposedRect = bounds;
        line->paint(&painter, &option, widget);
        painter.end();
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                seen.insert(image.pixel(x, y));
        }
        seen.remove(QColor(Qt::white).rgb());
        return seen.size();
    };
    QCOMPARE(colours(0.15, view.viewport()), 1); // one solid colour: no antialiasing
    // Without a widget the same scale still antialiases.
    QVERIFY(colours(0.15, nullptr) > 1);
    QVERIFY(colours(1, view.viewport()) > 1);
}

// Far out the view paints the diagram itself, lines in bands on several
// threads: outside the boxes every pixel is the one the items paint
// themselves; inside, the title bands agree; selection, the focus box and a
// moved box show.
void TestErdView::farOutPaintMatchesTheItems()
{
    std::vector<catalog::ErdNode> tables;
    std::vector<catalog::ErdEdge> keys;
    const quint32 count = 2500; // enough lines for the bands
    for (quint32 oid = 1; oid <= count; ++oid) {
        tables.push_back(erdTable(oid, "s", QStringLiteral("t%1").arg(oid), {"id:integer:pn", "ref:integer:f"}));
        if (oid > 1)
            keys.push_back(erdKey(QStringLiteral("k%1").arg(oid), oid, (oid * 7919) % (oid - 1) + 1, {"ref"}, {"id"}));
    }
    keys.push_back(erdKey(QStringLiteral("self"), 5, 5, {"ref"}, {"id"}));
    // The same diagram painted item by item, as the view did before.
    class ItemByItemView : public ErdView
    {
    protected:
        // Skips ErdView's own painting and lets the base view paint the items one by one.
        void paintEvent(QPaintEvent *event) override { QGraphicsView::paintEvent(event); }
    };
    ErdView view;
    ItemByItemView reference;
    for (ErdView *v : {&view, static_cast<ErdView *>(&reference)}) {
        v->resize(700, 500);
        v->show();
        QVERIFY(tellmora::test::waitForExposed(v));
        // Table 40 is the focus table of both views.
        v->setGraph(graphOf(tables, keys, 40));
    }

    const QColor background = view.viewport()->palette().color(QPalette::Base);
    const auto grab = [](ErdView &v) { return v.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const auto farOut = [&] { return grab(view); };
    // The reference shows what the view shows, scrolled alike.
    const auto itemByItem = [&] {
        // The reference gets the view's transform, scroll position, box positions and selection
        // before each grab.
        reference.setTransform(view.transform());
        reference.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value());
        reference.verticalScrollBar()->setValue(view.verticalScrollBar()->value());
        for (ErdTableItem *box : view.tableItems()) {
            ErdTableItem *twin = reference.tableItems().value(box->node().oid);
            twin->setPos(box->pos());
            twin->setSelected(box->isSelected());
        }
        return grab(reference);
    };
    // The box's on-screen rectangle grown by two pixels to take in its edge.
    const auto boxOnScreen = [&](const ErdTableItem *box) {
        return view.mapFromScene(box->sceneBox()).boundingRect().adjusted(-2, -2, 2, 2);
    };
    // The middle of the box's title band, in viewport pixels.
    const auto bandCentre = [&](const ErdTableItem *box) {
        const QRectF r = box->sceneBox();
        return view.mapFromScene(QPointF(r.center().x(), r.top() + box->metrics().headerHeight / 2));
    };
    // Boxes' edges are drawn plainly: within a box, colours agree to a few steps.
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 12 && std::abs(qGreen(a) - qGreen(b)) <= 12
               && std::abs(qBlue(a) - qBlue(b)) <= 12;
    };
    // Masks out every box on screen, checks each visible title band, then compares the pixels
    // outside the boxes. Returns an empty text when they agree, otherwise a message.
    const auto compare = [&](const char *where) {
        const QImage ours = farOut();
        const QImage theirs = itemByItem();
        QImage boxes(ours.size(), QImage::Format_Grayscale8);
        boxes.fill(0);
        QPainter mask(&boxes);
        int shown = 0;
        for (const ErdTableItem *box : view.tableItems()) {
            const QRect r = boxOnScreen(box);
            if (!r.intersects(ours.rect()))
                continue;
            mask.fillRect(r, Qt::white);
            const QPoint band = bandCentre(box);
            // Only title bands at least three pixels tall at the current scale count as shown.
            if (ours.rect().contains(band) && box->metrics().headerHeight * view.transform().m11() >= 3) {
                ++shown;
                if (!near(ours.pixel(band), theirs.pixel(band)))
                    return QStringLiteral("%1: band of %2 differs").arg(where, box->node().name);
            }
        }
        mask.end();
        int lines = 0;
        int aside = 0;
        int unmatched = 0;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                if (qGray(boxes.pixel(x, y)) != 0)
                    continue;
                // A hairline may step a pixel aside where the two round
                // differently; a line left out or cut shows as pixels
                // with nothing like them beside.
                const auto besideIn = [&](const QImage &image, QRgb colour) {
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            if (image.rect().contains(x + dx, y + dy) && image.pixel(x + dx, y + dy) == colour)
                                return true;
                        }
                    }
                    return false;
                };
                if (ours.pixel(x, y) != theirs.pixel(x, y)) {
                    ++aside;
                    if (!besideIn(theirs, ours.pixel(x, y)) || !besideIn(ours, theirs.pixel(x, y)))
                        ++unmatched;
                }
                // Any pixel outside the boxes that is not background counts as a line pixel.
                lines += QColor(ours.pixel(x, y)) != background ? 1 : 0;
            }
        }
        // Up to 2% of the line pixels may differ and 0.1% may have no match nearby: of 50,000 line
        // pixels, 1,000 and 50.
        if (aside > lines / 50 || unmatched > lines / 1000)
            return QStringLiteral("%1: of %2 line pixels %3 aside, %4 unmatched").arg(where).arg(lines).arg(aside).arg(unmatched);
        // Too few boxes or line pixels would let the comparison pass on nearly nothing.
        if ((shown < 20 && view.transform().m11() >= 0.15) || lines < 1000)
            return QStringLiteral("%1: too little shown (%2 boxes, %3 line pixels)").arg(where).arg(shown).arg(lines);
        return QString();
    };

    view.setTransform(QTransform::fromScale(0.15, 0.15));
    view.centerOn(view.tableItems().value(40)->sceneBox().center());
    QCOMPARE(compare("at 0.15"), QString());
    view.fitDiagram();
    // With 2500 tables, fitting goes below the lowest zoom step.
    QVERIFY(view.transform().m11() < 0.15);
    QCOMPARE(compare("fit"), QString());
    // Between a fifth and 0.3 the lines' end marks show: lines paint themselves.
    view.setTransform(QTransform::fromScale(0.25, 0.25));
    view.centerOn(view.tableItems().value(40)->sceneBox().center());
    QCOMPARE(compare("at 0.25"), QString());

    // A selected box and the focus box are painted by their items.
    view.setTransform(QTransform::fromScale(0.15, 0.15));
    ErdTableItem *focus = view.tableItems().value(40);
    QVERIFY(focus->isFocus());
    view.centerOn(focus->sceneBox().center());
    // A box on screen, in table order, with a free place on screen to move it to.
    ErdTableItem *selected = nullptr;
    QPointF to;
    // The first box fully on screen, other than the focus box, with a place on screen that has no
    // other box within 40 of it.
    for (const catalog::ErdNode &node : tables) {
        ErdTableItem *box = view.tableItems().value(node.oid);
        if (selected || box == focus || !view.viewport()->rect().contains(boxOnScreen(box)))
            continue;
        for (const double dy : {200.0, -200.0, 400.0, -400.0, 800.0, -800.0}) {
            for (const double dx : {0.0, 300.0, -300.0, 600.0, -600.0}) {
                const QRectF place = box->sceneBox().translated(dx, dy);
                // Once a box is chosen, free stays false, so the first free place found is the one
                // kept.
                bool free = !selected && view.viewport()->rect().contains(view.mapFromScene(place).boundingRect());
                for (QGraphicsItem *item : view.scene()->items(place.adjusted(-40, -40, 40, 40)))
                    free = free && (item == box || !qgraphicsitem_cast<ErdTableItem *>(item));
                if (free) {
                    selected = box;
                    to = box->pos() + QPointF(dx, dy);
                }
            }
        }
    }
    QVERIFY(selected);
    const QImage before = farOut();
    selected->setSelected(true);
    const QImage after = farOut();
    // Selecting changes the box's pixels on screen.
    QVERIFY(before.copy(boxOnScreen(selected)) != after.copy(boxOnScreen(selected)));
    QVERIFY(near(after.pixel(bandCentre(focus)), itemByItem().pixel(bandCentre(focus))));
    // The focus box and the selected box look different.
    QVERIFY(after.pixel(bandCentre(focus)) != after.pixel(bandCentre(selected)));
    QCOMPARE(compare("selected"), QString());

    // A box moved, as by a drag, is painted where it went, and its lines follow.
    const QPoint from = bandCentre(selected);
    selected->setPos(to);
    const QImage moved = farOut();
    QVERIFY(near(moved.pixel(bandCentre(selected)), itemByItem().pixel(bandCentre(selected))));
    // The box's old place changes once it has moved.
    QVERIFY(moved.pixel(from) != after.pixel(from));
    QCOMPARE(compare("moved"), QString());
}

// Far out the view paints by itself what the scene would have: a box
// selected or moved, after a build in slices or at once, shows on screen
// without a full repaint being asked for. (A paint that never comes ends
// the wait at its safety net.)
void TestErdView::farOutRepaintsWhatChanges()
{
    std::vector<catalog::ErdNode> tables;
    std::vector<catalog::ErdEdge> keys;
    for (quint32 oid = 1; oid <= 300; ++oid) {
        tables.push_back(erdTable(oid, "s", QStringLiteral("t%1").arg(oid), {"id:integer:pn", "ref:integer:f"}));
        // Each key points to an earlier table: (oid * 7) % (oid - 1) + 1 lies between 1 and oid -
        // 1.
        if (oid > 1)
            keys.push_back(erdKey(QStringLiteral("k%1").arg(oid), oid, (oid * 7) % (oid - 1) + 1, {"ref"}, {"id"}));
    }
    const ErdGraph graph = graphOf(tables, keys);
    // Only the offscreen platform keeps the window's content whole for grabbing.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        QSKIP("reads the window's content, which only the offscreen platform keeps whole");
    for (const bool sliced : {true, false}) {
        ErdView view;
        view.resize(700, 500);
        view.show();
        QVERIFY(tellmora::test::waitForExposed(&view));
        int paints = 0;
        PaintCounter counter(view.viewport(), &paints);
        if (sliced) {
            QSignalSpy built(&view, &ErdView::sceneBuilt);
            view.setSliceNanoseconds(1); // an item or so per slice
            view.setPlacedGraph(graph, catalog::layoutFor(graph, view.metrics()));
            QVERIFY(test::waitForCount(built, 1));
        } else {
            view.setGraph(graph);
        }
        // The view shows a scene built in slices once it is whole.
        QVERIFY(test::waitUntil([&] { return view.viewport()->updatesEnabled(); }));
        paints = 0;
        // Clamped to 0.15, where the view paints the diagram itself; a paint must follow.
        view.zoomBy(0.01);
        QCOMPARE(view.transform().m11(), 0.15);
        QVERIFY(test::waitUntil([&] { return paints > 0; }));

        // What the window shows, against the view painted afresh.
        const auto shown = [&] {
            const QPoint at = view.viewport()->mapTo(view.window(), QPoint(0, 0));
            return view.screen()
                ->grabWindow(view.window()->winId(), at.x(), at.y(), view.viewport()->width(),
                             view.viewport()->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        const auto afresh = [&] { return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        // A hairline is clipped to its device before it is drawn: the two
        // agree to the pixel where the viewport is the whole window.
        QCOMPARE(view.viewport()->size(), view.window()->size());
        ErdTableItem *box = nullptr;
        for (const catalog::ErdNode &node : graph.nodes) {
            ErdTableItem *candidate = view.tableItems().value(node.oid);
            // The box lies at least 100 pixels inside the viewport, 200 at the bottom, which
            // leaves room for two moves of 150 scene units, 22.5 pixels each at 0.15.
            if (!box && view.viewport()->rect().adjusted(100, 100, -100, -200).contains(
                            view.mapFromScene(candidate->sceneBox()).boundingRect()))
                box = candidate;
        }
        QVERIFY(box);
        const QImage before = shown();
        // Before any change, the window and a fresh paint agree to the pixel.
        QCOMPARE(before, afresh());

        paints = 0;
        box->setSelected(true);
        QVERIFY2(test::waitUntil([&] { return paints > 0; }), sliced ? "sliced" : "at once");
        const QImage selected = shown();
        QVERIFY(selected != before);
        QCOMPARE(selected, afresh());

        for (int move = 0; move < 2; ++move) {
            paints = 0;
            // Each move must bring a paint on its own, and the window must then match a fresh
            // paint.
            box->setPos(box->pos() + QPointF(0, 150));
            QVERIFY2(test::waitUntil([&] { return paints > 0; }), sliced ? "sliced" : "at once");
            const QImage moved = shown();
            QCOMPARE(moved, afresh());
        }
    }
}

QTEST_MAIN(TestErdView)
#include "tst_erdview.moc"
