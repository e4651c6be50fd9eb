// The SVG paint device: painter calls against the exact elements they write.
#include "Wait.h"

#include "objects/SvgDevice.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace tellmora;

using Paint = std::function<void(QPainter &)>;
// Registers the std::function type so it can be used as a QTest data column.
Q_DECLARE_METATYPE(Paint)

namespace {

// The elements a painting writes (the document without head and tail).
QString elements(const Paint &paint)
{
    // Paints on a 100 by 100 device at 96 dpi and returns the document's body. A painting that
    // writes nothing gives an empty string.
    SvgDevice device(QSizeF(100, 100), 96);
    QPainter painter(&device);
    paint(painter);
    painter.end();
    const QString doc = QString::fromUtf8(device.svg());
    // The first ">\n" after "<svg" ends the opening tag, and the +2 skips it.
    const qsizetype start = doc.indexOf(QLatin1String(">\n"), doc.indexOf(QLatin1String("<svg"))) + 2;
    // Drops the closing "</svg>\n" tag. sizeof counts the terminating NUL, hence the -1, which
    // leaves 7 characters.
    return doc.mid(start, doc.size() - start - int(sizeof("</svg>\n") - 1));
}

// Fixes a square cap and a bevel join, which is why every stroked expectation ends with tail.
QPen pen(const QColor &colour, double width, Qt::PenStyle style = Qt::SolidLine)
{
    QPen p(colour, width, style, Qt::SquareCap, Qt::BevelJoin);
    return p;
}

} // namespace

class TestSvgDevice : public QObject
{
    Q_OBJECT

private slots:
    void numbers_data();
    void numbers();
    void elements_data();
    void elements();
    void documentAndMetrics();
    void textAndImage();
    void secondPainterStartsAgain();
};

void TestSvgDevice::numbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("integer") << 12.0 << "12";
    QTest::newRow("quarter") << 0.25 << "0.25";
    QTest::newRow("one decimal") << 3.1 << "3.1";
    // Numbers keep at most two decimals, with trailing zeros removed. So -0.001 becomes "0"
    // without a minus sign, and 2.005, stored in binary just below 2.005, becomes "2".
    QTest::newRow("tiny negative") << -0.001 << "0";
    QTest::newRow("half") << 100.5 << "100.5";
    QTest::newRow("rounded") << 2.005 << "2";
    QTest::newRow("negative") << -7.5 << "-7.5";
}

void TestSvgDevice::numbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(svgNumber(value), text);
}

void TestSvgDevice::elements_data()
{
    QTest::addColumn<Paint>("paint");
    QTest::addColumn<QString>("expected");
    const QString tail = QStringLiteral(" stroke-linecap=\"square\" stroke-linejoin=\"bevel\"");
    // These three rows write nothing: no pen and no brush, an empty path, and a gradient brush
    // without a pen. Gradients are not written as fills, so with a pen the path gets fill="none".
    QTest::newRow("no pen, no brush") << Paint([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(1, 2, 3, 4));
    }) << "";
    QTest::newRow("empty path") << Paint([](QPainter &p) { p.drawPath(QPainterPath()); }) << "";
    QTest::newRow("gradient, no pen") << Paint([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QLinearGradient(0, 0, 1, 1));
        p.drawRect(QRectF(1, 2, 3, 4));
    }) << "";
    QTest::newRow("gradient with pen") << Paint([](QPainter &p) {
        p.setPen(pen(Qt::red, 2));
        p.setBrush(QLinearGradient(0, 0, 1, 1));
        p.drawRect(QRectF(1, 2, 3, 4));
    }) << "<path d=\"M1 2L4 2L4 6L1 6L1 2\" fill=\"none\" stroke=\"#ff0000\" stroke-width=\"2\"" + tail + "/>\n";
    // Alpha 128 gives 128/255 = 0.502, which prints as "0.5". A rectangle is written with
    // fill-rule evenodd, while the winding polygon below has no fill-rule attribute.
    QTest::newRow("half transparent fill") << Paint([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 255, 128));
        p.drawRect(QRectF(0, 0, 2, 2));
    }) << "<path d=\"M0 0L2 0L2 2L0 2L0 0\" fill=\"#0000ff\" fill-opacity=\"0.5\" fill-rule=\"evenodd\" stroke=\"none\"/>\n";
    // A width-0 pen is written as a one-unit, non-scaling stroke, the same treatment the cosmetic
    // pen below gets at its own width.
    QTest::newRow("width 0") << Paint([](QPainter &p) {
        p.setPen(pen(QColor(0, 0, 0, 128), 0));
        p.drawLine(QPointF(0, 0), QPointF(1, 1));
    }) << "<path d=\"M0 0L1 1\" fill=\"none\" stroke=\"#000000\" stroke-opacity=\"0.5\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\""
              + tail + "/>\n";
    QTest::newRow("cosmetic 3") << Paint([](QPainter &p) {
        QPen c = pen(Qt::black, 3);
        c.setCosmetic(true);
        p.setPen(c);
        p.drawLine(QPointF(0, 0), QPointF(1, 1));
    }) << "<path d=\"M0 0L1 1\" fill=\"none\" stroke=\"#000000\" stroke-width=\"3\" vector-effect=\"non-scaling-stroke\"" + tail
              + "/>\n";
    // Dash lengths are multiples of the pen width: 4 2 at width 2 become "8 4". At width 0.5 they
    // stay "4 2", so widths under 1 count as 1.
    QTest::newRow("dashes on width 2") << Paint([](QPainter &p) {
        QPen d = pen(Qt::black, 2);
        d.setDashPattern({4, 2});
        p.setPen(d);
        p.drawLine(QPointF(0, 0), QPointF(1, 1));
    }) << "<path d=\"M0 0L1 1\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2\" stroke-dasharray=\"8 4\"" + tail + "/>\n";
    QTest::newRow("dashes on width 0.5") << Paint([](QPainter &p) {
        QPen d = pen(Qt::black, 0.5);
        d.setDashPattern({4, 2});
        p.setPen(d);
        p.drawLine(QPointF(0, 0), QPointF(1, 1));
    }) << "<path d=\"M0 0L1 1\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.5\" stroke-dasharray=\"4 2\"" + tail + "/>\n";
    QTest::newRow("winding polygon") << Paint([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::green);
        const QPointF points[] = {{0, 0}, {4, 0}, {4, 4}};
        p.drawPolygon(points, 3, Qt::WindingFill);
    }) << "<path d=\"M0 0L4 0L4 4L0 0\" fill=\"#00ff00\" stroke=\"none\"/>\n";
    // A polyline ignores the brush and gets no closing segment, unlike the polygon above.
    QTest::newRow("polyline") << Paint([](QPainter &p) {
        p.setPen(pen(Qt::black, 1));
        p.setBrush(Qt::green);
        const QPointF points[] = {{0, 0}, {4, 0}, {4, 4}};
        p.drawPolyline(points, 3);
    }) << "<path d=\"M0 0L4 0L4 4\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1\"" + tail + "/>\n";
    QTest::newRow("translated, half opaque") << Paint([](QPainter &p) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.translate(10, 20);
        p.setOpacity(0.5);
        p.drawRect(QRectF(0, 0, 1, 1));
    }) << "<path d=\"M0 0L1 0L1 1L0 1L0 0\" fill=\"#000000\" fill-rule=\"evenodd\" stroke=\"none\" transform=\"matrix(1 0 0 1 10 20)\" opacity=\"0.5\"/>\n";
    QTest::newRow("curve") << Paint([](QPainter &p) {
        p.setPen(pen(Qt::black, 1));
        QPainterPath path(QPointF(0, 0));
        path.cubicTo(QPointF(1, 2), QPointF(3, 4), QPointF(5, 6));
        p.drawPath(path);
    }) << "<path d=\"M0 0C1 2 3 4 5 6\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1\"" + tail + "/>\n";
}

void TestSvgDevice::elements()
{
    QFETCH(Paint, paint);
    QFETCH(QString, expected);
    QCOMPARE(::elements(paint), expected);
}

void TestSvgDevice::documentAndMetrics()
{
    SvgDevice device(QSizeF(100.5, 40), 96);
    // The device's pixel width rounds 100.5 up to 101, while the document keeps 100.5 in its width
    // and viewBox.
    QCOMPARE(device.width(), 101);
    QCOMPARE(device.height(), 40);
    QCOMPARE(device.logicalDpiX(), 96);
    QCOMPARE(device.widthMM(), 27); // 100.5 * 25.4 / 96 = 26.6
    QCOMPARE(device.depth(), 32);
    QCOMPARE(device.devType(), 0);
    QCOMPARE(device.paintEngine()->type(), QPaintEngine::User);
    QCOMPARE(device.svg(), QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\""
                                      " width=\"100.5\" height=\"40\" viewBox=\"0 0 100.5 40\">\n</svg>\n"));
}

void TestSvgDevice::textAndImage()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    font.setBold(true);
    font.setItalic(true);
    const QString text = ::elements([&](QPainter &p) {
        p.setFont(font);
        p.setPen(Qt::blue);
        // The second drawText, with an empty string, writes no element, so exactly one <text>
        // appears. The control character 0x07 and the lone surrogate 0xDC00 are each written as
        // U+FFFD, and the markup characters are escaped.
        p.drawText(QPointF(5, 15), QStringLiteral("a < b & \"c\"  d") + QChar(0x07) + QChar(0xDC00));
        p.drawText(QPointF(5, 30), QString());
        QImage image(3, 2, QImage::Format_ARGB32);
        image.fill(Qt::red);
        p.drawImage(QRectF(1, 2, 3, 2), image);
    });
    QVERIFY2(text.startsWith(QStringLiteral("<text x=\"5\" y=\"15\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"12\""
                                            " font-weight=\"700\" font-style=\"italic\" fill=\"#0000ff\" textLength=\"")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral(" xml:space=\"preserve\">a &lt; b &amp; &quot;c&quot;  d\uFFFD\uFFFD</text>\n")));
    QCOMPARE(text.count(QStringLiteral("<text")), 1);
    // The image is written as a base64 PNG data link placed at its target rectangle.
    QVERIFY(text.contains(QStringLiteral("<image x=\"1\" y=\"2\" width=\"3\" height=\"2\" xlink:href=\"data:image/png;base64,")));

    // The whole document is well-formed XML that a real renderer draws.
    QTemporaryDir dir;
    SvgDevice device(QSizeF(60, 40), 96);
    QPainter painter(&device);
    painter.setFont(font);
    // Control characters, a lone surrogate and markup in one string. xmllint has to be on the
    // PATH, and a non-zero exit prints its error output.
    painter.drawText(QPointF(5, 15), QStringLiteral("x") + QChar(0x01) + QChar(0xD800) + QStringLiteral("<&>"));
    painter.end();
    QFile file(dir.filePath(QStringLiteral("t.svg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(device.svg());
    file.close();
    QProcess xmllint;
    xmllint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), file.fileName()});
    QVERIFY(xmllint.waitForFinished(test::SafetyNetMs));
    QVERIFY2(xmllint.exitCode() == 0, xmllint.readAllStandardError().constData());
}

void TestSvgDevice::secondPainterStartsAgain()
{
    SvgDevice device(QSizeF(10, 10), 72);
    QPainter painter(&device);
    painter.drawLine(QPointF(0, 0), QPointF(1, 1));
    painter.end();
    QVERIFY(device.svg().contains("<path"));
    // A second begin() starts a new document, so the earlier path is gone from the output.
    painter.begin(&device);
    painter.end();
    QVERIFY(!device.svg().contains("<path"));
}

QTEST_MAIN(TestSvgDevice)
#include "tst_svgdevice.moc"
