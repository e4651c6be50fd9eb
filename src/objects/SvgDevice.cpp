/*
 * Turns QPainter calls into an SVG document held in memory. SvgDevice reports its size and
 * resolution to the painter and hands it its one SvgPaintEngine, which it owns and deletes. The
 * engine keeps the pen, brush, transform and opacity from each state update and appends one
 * element per drawing call to a byte buffer. Rectangles, lines, ellipses, polygons and paths all
 * go through writePath; images and pixmaps become inlined PNG data; text items become text
 * elements. begin clears the buffer, so svg() wraps only what was painted since the last painter
 * opened.
 */
#include "objects/SvgDevice.h"

#include "catalog/diagram/Erd.h"

#include <QBuffer>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QVarLengthArray>

#include <cmath>
#include <limits>

namespace tellmora {

namespace {

// Attribute and text values go through printableText: a control character or
// a lone surrogate in a name would make the document ill-formed XML.
QString attribute(const QString &name, const QString &value)
{
    // The leading space lets attributes be joined one after another, and toHtmlEscaped keeps a
    // quote or ampersand in the value from ending the attribute early.
    return QStringLiteral(" %1=\"%2\"").arg(name, catalog::printableText(value).toHtmlEscaped());
}

QString colorAttribute(const QString &name, const QColor &color)
{
    QString out = attribute(name, color.name(QColor::HexRgb));
    // Only a colour with some transparency gets an opacity attribute; alpha 255 writes none, and
    // alpha 128 gives alphaF of about 0.502, written as "0.5".
    if (color.alpha() <= 254)
        out += attribute(name + QStringLiteral("-opacity"), svgNumber(color.alphaF()));
    return out;
}

} // namespace

QString svgNumber(double value)
{
    QString text = QString::number(value, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text;
}

SvgDevice::SvgDevice(const QSizeF &size, int dpi)
    : m_size(size), m_dpi(dpi), m_engine(new SvgPaintEngine(dpi))
{
}

SvgDevice::~SvgDevice()
{
    delete m_engine;
}

int SvgDevice::devType() const
{
    return QInternal::UnknownDevice;
}

QPaintEngine *SvgDevice::paintEngine() const
{
    return m_engine;
}

int SvgDevice::metric(PaintDeviceMetric metric) const
{
    switch (metric) {
    case PdmWidth:
        // Rounded up so the painter's device rectangle covers a fractional size; 100.2 wide
        // reports 101.
        return static_cast<int>(std::ceil(m_size.width()));
    case PdmHeight:
        return static_cast<int>(std::ceil(m_size.height()));
    case PdmWidthMM:
        // Millimetres follow from the dpi: 254 pixels at 96 dpi is 67.2 mm, reported as 67.
        return static_cast<int>(std::lround(m_size.width() * 25.4 / m_dpi));
    case PdmHeightMM:
        return static_cast<int>(std::lround(m_size.height() * 25.4 / m_dpi));
    case PdmNumColors:
        return std::numeric_limits<qint32>::max();
    case PdmDepth:
        return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY:
        return m_dpi;
    case PdmDevicePixelRatio:
        return 1; // the base's answers, without its warning for devices it does not know
    case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
    default:
        return QPaintDevice::metric(metric);
    }
}

QByteArray SvgDevice::svg() const
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const QString w = svgNumber(m_size.width());
    const QString h = svgNumber(m_size.height());
    // The same numbers serve as size and viewBox, so one user unit in the document is one painted
    // pixel.
    out += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\""
                          " width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\">\n")
               .arg(w, h)
               .toUtf8();
    out += m_engine->buffer();
    out += "</svg>\n";
    return out;
}

// Claiming every feature leaves paths, transforms and alpha to this engine rather than having
// QPainter emulate them.
SvgPaintEngine::SvgPaintEngine(int dpi) : QPaintEngine(QPaintEngine::AllFeatures), m_dpi(dpi) {}

SvgPaintEngine::~SvgPaintEngine() = default;

bool SvgPaintEngine::begin(QPaintDevice *)
{
    // A second painter on the same device starts a fresh document instead of appending to the
    // first.
    m_buffer.clear();
    return true;
}

bool SvgPaintEngine::end()
{
    return true;
}

QPaintEngine::Type SvgPaintEngine::type() const
{
    return QPaintEngine::User;
}

void SvgPaintEngine::updateState(const QPaintEngineState &state)
{
    // Only the parts marked dirty are replaced; the rest keep their last values. Clipping, hints
    // and composition changes are not recorded.
    const DirtyFlags flags = state.state();
    if (flags & DirtyPen)
        m_pen = state.pen();
    if (flags & DirtyBrush)
        m_brush = state.brush();
    if (flags & DirtyTransform)
        m_transform = state.transform();
    if (flags & DirtyOpacity)
        m_opacity = state.opacity();
}

QString SvgPaintEngine::strokeAttributes() const
{
    const double width = m_pen.widthF();
    QString out = colorAttribute(QStringLiteral("stroke"), m_pen.color());
    // A width of 0 is written as 1 with non-scaling-stroke, so the line keeps one unit whatever
    // transform applies; cosmetic pens get the same effect.
    out += attribute(QStringLiteral("stroke-width"), svgNumber(width > 0 ? width : 1));
    if (width <= 0 || m_pen.isCosmetic())
        out += attribute(QStringLiteral("vector-effect"), QStringLiteral("non-scaling-stroke"));
    if (m_pen.style() != Qt::SolidLine) {
        const QList<qreal> pattern = m_pen.dashPattern();
        if (!pattern.isEmpty()) {
            QStringList parts;
            for (qreal entry : pattern)
                parts << svgNumber(entry * (width < 1 ? 1 : width));
            out += attribute(QStringLiteral("stroke-dasharray"), parts.join(QLatin1Char(' ')));
        }
    }
    // Square is the fallback for any cap style other than round and flat; likewise miter below for
    // joins other than bevel and round.
    QString cap = QStringLiteral("square");
    if (m_pen.capStyle() == Qt::RoundCap)
        cap = QStringLiteral("round");
    else if (m_pen.capStyle() == Qt::FlatCap)
        cap = QStringLiteral("butt");
    out += attribute(QStringLiteral("stroke-linecap"), cap);
    QString join = QStringLiteral("miter");
    if (m_pen.joinStyle() == Qt::BevelJoin)
        join = QStringLiteral("bevel");
    else if (m_pen.joinStyle() == Qt::RoundJoin)
        join = QStringLiteral("round");
    out += attribute(QStringLiteral("stroke-linejoin"), join);
    return out;
}

QString SvgPaintEngine::transformAttributes() const
{
    QString out;
    if (m_transform.type() != QTransform::TxNone) {
        const QTransform &t = m_transform;
        // SVG's matrix(a b c d e f) takes the same six values in this order; an identity transform
        // writes no attribute.
        out += attribute(QStringLiteral("transform"),
                         QStringLiteral("matrix(%1 %2 %3 %4 %5 %6)")
                             .arg(svgNumber(t.m11()), svgNumber(t.m12()), svgNumber(t.m21()), svgNumber(t.m22()),
                                  svgNumber(t.dx()), svgNumber(t.dy())));
    }
    // Opacity from the painter is written on each element, apart from any alpha in the stroke or
    // fill colour.
    if (m_opacity < 1)
        out += attribute(QStringLiteral("opacity"), svgNumber(m_opacity));
    return out;
}

void SvgPaintEngine::writePath(const QPainterPath &path, bool fillable)
{
    if (path.isEmpty())
        return;
    // Stroked only when the pen has a style and its brush paints; filled only for a solid brush,
    // so other brush styles leave the shape unfilled.
    const bool stroked = m_pen.style() != Qt::NoPen && m_pen.brush().style() != Qt::NoBrush;
    const bool filled = fillable && m_brush.style() == Qt::SolidPattern;
    if (!stroked && !filled)
        return;
    QString data;
    const int count = path.elementCount();
    for (int i = 0; i < count; ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            data += QStringLiteral("M%1 %2").arg(svgNumber(e.x), svgNumber(e.y));
            break;
        case QPainterPath::LineToElement:
            data += QStringLiteral("L%1 %2").arg(svgNumber(e.x), svgNumber(e.y));
            break;
        case QPainterPath::CurveToElement:
            // Qt stores a cubic curve as this element (first control point) and two data elements
            // after it; all three are written together and skipped over, and a curve cut short at
            // the end of the path is dropped.
            if (i + 2 < count) {
                const QPainterPath::Element c2 = path.elementAt(i + 1);
                const QPainterPath::Element end = path.elementAt(i + 2);
                data += QStringLiteral("C%1 %2 %3 %4 %5 %6")
                            .arg(svgNumber(e.x), svgNumber(e.y), svgNumber(c2.x), svgNumber(c2.y), svgNumber(end.x),
                                 svgNumber(end.y));
                i += 2;
            }
            break;
        // Data elements reached here belong to no curve and add nothing.
        case QPainterPath::CurveToDataElement:
            break;
        }
    }
    QString element = QStringLiteral("<path") + attribute(QStringLiteral("d"), data);
    if (filled) {
        element += colorAttribute(QStringLiteral("fill"), m_brush.color());
        // Winding fill needs no attribute, since it matches SVG's default nonzero rule.
        if (path.fillRule() == Qt::OddEvenFill)
            element += attribute(QStringLiteral("fill-rule"), QStringLiteral("evenodd"));
    } else {
        // Stated explicitly because SVG fills a path black when no fill is given.
        element += attribute(QStringLiteral("fill"), QStringLiteral("none"));
    }
    element += stroked ? strokeAttributes() : attribute(QStringLiteral("stroke"), QStringLiteral("none"));
    element += transformAttributes() + QStringLiteral("/>\n");
    m_buffer += element.toUtf8();
}

void SvgPaintEngine::drawRects(const QRectF *rects, int count)
{
    QPainterPath path;
    for (int i = 0; i < count; ++i)
        path.addRect(rects[i]);
    writePath(path, true);
}

void SvgPaintEngine::drawLines(const QLineF *lines, int count)
{
    QPainterPath path;
    for (int i = 0; i < count; ++i) {
        path.moveTo(lines[i].p1());
        path.lineTo(lines[i].p2());
    }
    // Lines are never fillable, so a brush set for other shapes does not fill the open strokes.
    writePath(path, false);
}

void SvgPaintEngine::drawEllipse(const QRectF &rect)
{
    QPainterPath path;
    path.addEllipse(rect);
    writePath(path, true);
}

void SvgPaintEngine::drawPath(const QPainterPath &path)
{
    writePath(path, true);
}

void SvgPaintEngine::drawPolygon(const QPointF *points, int count, PolygonDrawMode mode)
{
    // No points draws nothing; points[0] below needs at least one.
    if (count < 1)
        return;
    QPainterPath path;
    path.setFillRule(mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
    path.moveTo(points[0]);
    for (int i = 1; i < count; ++i)
        path.lineTo(points[i]);
    // Polyline mode leaves the path open and unfilled; the other modes close it and fill with the
    // rule the mode names.
    if (mode != PolylineMode)
        path.closeSubpath();
    writePath(path, mode != PolylineMode);
}

void SvgPaintEngine::drawPixmap(const QRectF &target, const QPixmap &pixmap, const QRectF &source)
{
    // Pixmaps take the image route, so both end as inlined PNG.
    drawImage(target, pixmap.toImage(), source, Qt::AutoColor);
}

void SvgPaintEngine::drawImage(const QRectF &target, const QImage &image, const QRectF &source,
                               Qt::ImageConversionFlags)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The source rectangle is widened to whole pixels, cut out, and encoded as PNG into the byte
    // array that becomes the data URI; conversion flags are not used.
    image.copy(source.toAlignedRect()).save(&buffer, "PNG");
    const QString element = QStringLiteral("<image") + attribute(QStringLiteral("x"), svgNumber(target.x()))
                            + attribute(QStringLiteral("y"), svgNumber(target.y()))
                            + attribute(QStringLiteral("width"), svgNumber(target.width()))
                            + attribute(QStringLiteral("height"), svgNumber(target.height()))
                            + attribute(QStringLiteral("xlink:href"),
                                        QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()))
                            + transformAttributes() + QStringLiteral("/>\n");
    m_buffer += element.toUtf8();
}

void SvgPaintEngine::drawTextItem(const QPointF &position, const QTextItem &item)
{
    const QString text = item.text();
    if (text.isEmpty())
        return;
    const QFont font = item.font();
    // Pixel size when the font has one, else points converted at the device dpi: 10 pt at 96 dpi
    // is 13.33.
    const double size = font.pixelSize() >= 1 ? font.pixelSize() : font.pointSizeF() * m_dpi / 72;
    QString element = QStringLiteral("<text") + attribute(QStringLiteral("x"), svgNumber(position.x()))
                      + attribute(QStringLiteral("y"), svgNumber(position.y()))
                      + attribute(QStringLiteral("font-family"), font.family() + QStringLiteral(", sans-serif"))
                      + attribute(QStringLiteral("font-size"), svgNumber(size));
    // The weight is written as the number QFont gives, only when it differs from Normal.
    if (font.weight() != QFont::Normal)
        element += attribute(QStringLiteral("font-weight"), QString::number(font.weight()));
    // Any non-normal style, oblique included, is written as italic.
    if (font.style() != QFont::StyleNormal)
        element += attribute(QStringLiteral("font-style"), QStringLiteral("italic"));
    // Text takes its colour from the pen, as QPainter draws text with the pen.
    element += colorAttribute(QStringLiteral("fill"), m_pen.color());
    // The width Qt measured is imposed on the run, so a viewer using another font stretches or
    // squeezes it to the same length.
    if (item.width() > 0) {
        element += attribute(QStringLiteral("textLength"), svgNumber(item.width()));
        element += attribute(QStringLiteral("lengthAdjust"), QStringLiteral("spacingAndGlyphs"));
    }
    // xml:space keeps runs of spaces in the text as painted instead of collapsing them.
    element += transformAttributes() + QStringLiteral(" xml:space=\"preserve\">")
               + catalog::printableText(text).toHtmlEscaped() + QStringLiteral("</text>\n");
    m_buffer += element.toUtf8();
}

} // namespace tellmora
