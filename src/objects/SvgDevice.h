#pragma once

#include <QByteArray>
#include <QBrush>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPen>
#include <QSizeF>
#include <QTransform>

namespace tellmora {

class SvgPaintEngine;

// A paint device whose engine writes every painting call as one SVG element
// (path, text or image) with presentation attributes; no SVG library involved.
// Open a QPainter on it, paint, end the painter, then take svg().
class SvgDevice : public QPaintDevice
{
public:
    SvgDevice(const QSizeF &size, int dpi);
    ~SvgDevice() override;
    SvgDevice(const SvgDevice &) = delete;
    SvgDevice &operator=(const SvgDevice &) = delete;

    int devType() const override;
    QPaintEngine *paintEngine() const override;

    // The whole document: XML declaration, root element and what was painted.
    QByteArray svg() const;

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSizeF m_size;
    int m_dpi;
    SvgPaintEngine *m_engine;
};

class SvgPaintEngine : public QPaintEngine
{
public:
    explicit SvgPaintEngine(int dpi);
    ~SvgPaintEngine() override;

    bool begin(QPaintDevice *device) override;
    bool end() override;
    void updateState(const QPaintEngineState &state) override;
    using QPaintEngine::drawRects;
    void drawRects(const QRectF *rects, int count) override;
    using QPaintEngine::drawLines;
    void drawLines(const QLineF *lines, int count) override;
    using QPaintEngine::drawEllipse;
    void drawEllipse(const QRectF &rect) override;
    void drawPath(const QPainterPath &path) override;
    using QPaintEngine::drawPolygon;
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode mode) override;
    void drawPixmap(const QRectF &target, const QPixmap &pixmap, const QRectF &source) override;
    void drawTextItem(const QPointF &position, const QTextItem &item) override;
    void drawImage(const QRectF &target, const QImage &image, const QRectF &source,
                   Qt::ImageConversionFlags flags = Qt::AutoColor) override;
    Type type() const override;

    // The elements written since the last begin.
    const QByteArray &buffer() const { return m_buffer; }

private:
    void writePath(const QPainterPath &path, bool fillable);
    QString strokeAttributes() const;
    QString transformAttributes() const;

    int m_dpi;
    QByteArray m_buffer;
    QPen m_pen;
    QBrush m_brush;
    QTransform m_transform;
    double m_opacity = 1.0;
};

// A number as the document writes it: two decimals at most, no trailing zeros, "-0" as "0".
QString svgNumber(double value);

} // namespace tellmora
