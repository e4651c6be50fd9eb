#pragma once

#include "catalog/diagram/Erd.h"
#include "objects/ErdItems.h"

#include <QGraphicsView>
#include <QHash>
#include <QTimer>

#include <memory>

namespace tellmora {

// The diagram tab's view: a graph laid out by catalog::layoutFor, boxes that
// the user can move, pan and zoom, and saving as SVG, PNG, PDF, DOT or Mermaid.
class ErdView : public QGraphicsView
{
    Q_OBJECT

public:
    explicit ErdView(QWidget *parent = nullptr);
    ~ErdView() override;

    // Lays the graph out and builds the whole scene now.
    void setGraph(const catalog::ErdGraph &graph);
    // Shows a graph laid out elsewhere (off this thread, with metrics()):
    // the scene is built in slices between events, so a diagram of many
    // thousand tables does not hold up the window; sceneBuilt() follows.
    void setPlacedGraph(catalog::ErdGraph graph, catalog::ErdLayout layout);
    // Whether a scene is still being built in slices.
    bool isBuilding() const { return m_build != nullptr; }
    // How long one slice may take; tests shorten it.
    void setSliceNanoseconds(qint64 ns) { m_sliceNs = ns; }
    void clear();
    const catalog::ErdGraph &graph() const { return m_graph; }
    // The box of each placed table.
    const QHash<quint32, ErdTableItem *> &tableItems() const { return m_tables; }
    bool userMoved() const { return m_userMoved; }

    void rebuild();
    // Box metrics measured from the view's font.
    catalog::ErdMetrics metrics() const;

    void focusDiagram();
    // The focus table's box in scene coordinates; null without one.
    QRectF focusBox() const;
    void fitDiagram();
    void resetZoom();
    void zoomBy(double factor);
    void zoomIn();
    void zoomOut();

    static QStringList fileFilters();
    // The file suffixes saveDiagram writes, in lower case; it matches them case-insensitively.
    static QStringList fileSuffixes();
    // Every item's bounds grown by 20: what export renders and saves.
    QRectF exportRect() const;
    // Renders the whole scene, finishing a build still under way first.
    void renderForExport(QPainter *painter, const QRectF &target);
    // Writes the diagram in the format of the path's suffix; false with the
    // message in *error on failure. Every format is written beside the target
    // and renamed, so a failed save leaves an existing file untouched.
    bool saveDiagram(const QString &path, QString *error);

signals:
    void tableActivated(unsigned oid);
    void sceneBuilt();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Build;
    void clearScene();
    void startBuild(catalog::ErdLayout layout);
    // Adds items until the build is done (true) or, with a budget, until it is spent.
    bool buildStep(qint64 budgetNs);
    void finishBuild(bool sliced);
    // Builds what is left of the scene now.
    void completeBuild();
    void restoreUpdates();
    void setScale(double scale);

    ErdScene *m_scene;
    catalog::ErdGraph m_graph;
    QHash<quint32, ErdTableItem *> m_tables;
    ErdFarOut m_farOut;
    std::unique_ptr<Build> m_build;
    QTimer m_buildTimer;
    qint64 m_sliceNs = 30'000'000;
    bool m_userMoved = false;
};

} // namespace tellmora
