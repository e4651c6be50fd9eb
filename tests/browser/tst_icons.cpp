#include "browser/Icons.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QtTest>

using namespace tellmora;

namespace {

QImage imageOf(const QIcon &icon, int size)
{
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool near(QColor a, QColor b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

QList<int> sizesOf(const QIcon &icon)
{
    QList<int> sizes;
    for (const QSize &size : icon.availableSizes()) {
        if (size.width() == size.height())
            sizes.append(size.width());
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Bounding box of the pixels in which two images of one size differ.
QRect differences(const QImage &a, const QImage &b)
{
    QRect box;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                box = box.united(QRect(x, y, 1, 1));
        }
    }
    return box;
}

} // namespace

class TestIcons : public QObject
{
    Q_OBJECT

private slots:
    void connectionDot_data();
    void connectionDot();
    void connectionSizesAndPixelsAtEverySize();
    void connectionCachedPerTextAndState();
    void objectIconsForEveryKind();
    void themedIconsAreKept();
    void transactionCylinder_data();
    void transactionCylinder();
    void transactionCachedPerFlag();
    void reconnectBadge_data();
    void reconnectBadge();
    void reconnectFollowsPalette();
};

void TestIcons::connectionDot_data()
{
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QColor>("fill");

    QTest::newRow("hex, connected") << "#1e88e5" << true << QColor(0x1e, 0x88, 0xe5);
    QTest::newRow("hex, hollow") << "#1e88e5" << false << QColor(0x1e, 0x88, 0xe5);
    QTest::newRow("name, connected") << "red" << true << QColor(Qt::red);
    QTest::newRow("empty, connected") << "" << true << QColor(Qt::gray);
    QTest::newRow("empty, hollow") << "" << false << QColor(Qt::gray);
    QTest::newRow("garbage, connected") << "not a colour" << true << QColor(Qt::gray);
    QTest::newRow("garbage, hollow") << "#12" << false << QColor(Qt::gray);
}

void TestIcons::connectionDot()
{
    QFETCH(QString, color);
    QFETCH(bool, connected);
    QFETCH(QColor, fill);

    const QImage image = imageOf(Icons::connection(color, connected), 16);
    QCOMPARE(image.size(), QSize(16, 16));

    const QColor centre = image.pixelColor(8, 8);
    if (connected)
        QVERIFY2(near(centre, fill), qPrintable(centre.name(QColor::HexArgb)));
    else
        QCOMPARE(centre.alpha(), 0); // a ring: the inside stays transparent

    // The outline, 2 px wide around x = 3.2, covers pixel 3 fully in the darker colour.
    const QColor edge = image.pixelColor(3, 8);
    QVERIFY2(near(edge, fill.darker(130)), qPrintable(edge.name(QColor::HexArgb)));
    // Outside the dot nothing is painted.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(15, 15).alpha(), 0);
}

void TestIcons::connectionSizesAndPixelsAtEverySize()
{
    const QIcon icon = Icons::connection(QStringLiteral("#00ff00"), true);
    QCOMPARE(sizesOf(icon), (QList<int>{16, 22, 32}));
    for (const int s : {16, 22, 32}) {
        const QImage image = imageOf(icon, s);
        QCOMPARE(image.width(), s);
        QVERIFY(near(image.pixelColor(s / 2, s / 2), QColor(0, 255, 0)));
        // The dot spans 0.2 s to 0.8 s: the 0.1 s margin stays empty.
        QCOMPARE(image.pixelColor(s / 10 - 1 < 0 ? 0 : s / 10 - 1, s / 2).alpha(), 0);
    }
}

void TestIcons::connectionCachedPerTextAndState()
{
    const QIcon first = Icons::connection(QStringLiteral("#ff0000"), true);
    const QIcon again = Icons::connection(QStringLiteral("#ff0000"), true);
    QCOMPARE(again.cacheKey(), first.cacheKey());

    const QIcon hollow = Icons::connection(QStringLiteral("#ff0000"), false);
    QVERIFY(hollow.cacheKey() != first.cacheKey());
    QCOMPARE(Icons::connection(QStringLiteral("#ff0000"), false).cacheKey(), hollow.cacheKey());

    // Another text for the same colour is its own entry with the same look.
    const QIcon named = Icons::connection(QStringLiteral("red"), true);
    QVERIFY(named.cacheKey() != first.cacheKey());
    QCOMPARE(imageOf(named, 22), imageOf(first, 22));

    // An unparsable text is cached under that very text.
    const QIcon bad = Icons::connection(QStringLiteral("bogus"), true);
    QCOMPARE(Icons::connection(QStringLiteral("bogus"), true).cacheKey(), bad.cacheKey());
    QVERIFY(Icons::connection(QString(), true).cacheKey() != bad.cacheKey());
}

void TestIcons::objectIconsForEveryKind()
{
    // Without an icon theme every kind falls back to a style icon; none may be empty,
    // and a value outside the enumeration gets the plain-text icon.
    for (int k = 0; k <= 22; ++k)
        QVERIFY2(!Icons::object(catalog::ObjectKind(k)).isNull(), qPrintable(QString::number(k)));
    const QImage outside = imageOf(Icons::object(catalog::ObjectKind(99)), 16);
    QCOMPARE(outside, imageOf(Icons::object(catalog::ObjectKind::Sequence), 16));
    QCOMPARE(imageOf(Icons::object(catalog::ObjectKind::Table), 16),
             imageOf(Icons::object(catalog::ObjectKind::ForeignTable), 16));
    QVERIFY(!Icons::folder().isNull());
    QVERIFY(!Icons::monitoring().isNull());
    QVERIFY(!Icons::disconnect().isNull());
    QVERIFY(!Icons::error().isNull());
}

void TestIcons::themedIconsAreKept()
{
    // The tree asks for a row's icon whenever it paints the row: the icon is built
    // once, so its pixmaps come from the pixmap cache instead of a new decoding.
    for (int k = 0; k <= 22; ++k) {
        const auto kind = catalog::ObjectKind(k);
        QCOMPARE(Icons::object(kind).cacheKey(), Icons::object(kind).cacheKey());
    }
    QCOMPARE(Icons::object(catalog::ObjectKind(99)).cacheKey(), Icons::object(catalog::ObjectKind(99)).cacheKey());
    QCOMPARE(Icons::folder().cacheKey(), Icons::folder().cacheKey());
    QCOMPARE(Icons::monitoring().cacheKey(), Icons::monitoring().cacheKey());
    QCOMPARE(Icons::disconnect().cacheKey(), Icons::disconnect().cacheKey());
    QCOMPARE(Icons::error().cacheKey(), Icons::error().cacheKey());
    // Kinds that share a look share the icon; others do not.
    QCOMPARE(Icons::object(catalog::ObjectKind::Table).cacheKey(),
             Icons::object(catalog::ObjectKind::PartitionedTable).cacheKey());
    QVERIFY(Icons::object(catalog::ObjectKind::Table).cacheKey() != Icons::object(catalog::ObjectKind::View).cacheKey());
    // Database and tablespace share the fallback but not the theme name.
    QVERIFY(Icons::object(catalog::ObjectKind::Database).cacheKey()
            != Icons::object(catalog::ObjectKind::Tablespace).cacheKey());
}

void TestIcons::transactionCylinder_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QColor>("body");
    QTest::newRow("open") << false << QColor(224, 138, 0);
    QTest::newRow("failed") << true << QColor(198, 40, 40);
}

void TestIcons::transactionCylinder()
{
    QFETCH(bool, failed);
    QFETCH(QColor, body);

    const QIcon icon = Icons::transaction(failed);
    QCOMPARE(sizesOf(icon), (QList<int>{16, 22, 32, 48}));

    const QImage image = imageOf(icon, 32);
    // Lower body, below the middle band.
    QVERIFY2(near(image.pixelColor(16, 24), body), qPrintable(image.pixelColor(16, 24).name()));
    // Middle of the lid.
    QVERIFY2(near(image.pixelColor(16, 7), body.lighter(140)),
             qPrintable(image.pixelColor(16, 7).name()));
    // Left side of the body: the 2 px outline at x = 5.76 covers pixel 5.
    QVERIFY2(near(image.pixelColor(5, 20), body.darker(150), 40),
             qPrintable(image.pixelColor(5, 20).name()));
    // Beside the cylinder nothing is painted.
    QCOMPARE(image.pixelColor(1, 16).alpha(), 0);
    QCOMPARE(image.pixelColor(30, 16).alpha(), 0);

    // At 16 px the outline is still 1 px wide: some pixel of the left edge is covered.
    const QImage small = imageOf(icon, 16);
    QVERIFY(small.pixelColor(2, 8).alpha() > 0 || small.pixelColor(3, 8).alpha() > 0);
}

void TestIcons::transactionCachedPerFlag()
{
    const qint64 open = Icons::transaction(false).cacheKey();
    const qint64 failed = Icons::transaction(true).cacheKey();
    QVERIFY(open != failed);
    QCOMPARE(Icons::transaction(false).cacheKey(), open);
    QCOMPARE(Icons::transaction(true).cacheKey(), failed);
}

void TestIcons::reconnectBadge_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("badge");
    QTest::newRow("16") << 16 << 10;
    QTest::newRow("22") << 22 << 13;
    QTest::newRow("32") << 32 << 20;
}

void TestIcons::reconnectBadge()
{
    QFETCH(int, size);
    QFETCH(int, badge);

    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    QGuiApplication::setPalette(palette);

    const QIcon icon = Icons::reconnect();
    QCOMPARE(sizesOf(icon), (QList<int>{16, 22, 32}));

    // The same base icon alone, as the icon paints it before the badge.
    const QIcon base = QIcon::fromTheme(
        QStringLiteral("network-connect"),
        QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon, nullptr, nullptr));
    QImage plain(size, size, QImage::Format_ARGB32_Premultiplied);
    plain.fill(Qt::transparent);
    {
        QPainter painter(&plain);
        painter.drawPixmap(QPoint(0, 0), base.pixmap(QSize(size, size)));
    }

    // Everything the badge adds lies in a badge-sized square on the lower right corner.
    const QRect changed = differences(imageOf(icon, size), plain.convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(changed, QRect(size - badge, size - badge, badge, badge));
}

void TestIcons::reconnectFollowsPalette()
{
    const auto hasColour = [](const QImage &image, QColor colour) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == colour)
                    return true;
        return false;
    };

    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    QGuiApplication::setPalette(palette);
    const QIcon magenta = Icons::reconnect();
    QVERIFY(hasColour(imageOf(magenta, 32), QColor(255, 0, 255)));

    palette.setColor(QPalette::Window, QColor(0, 255, 255));
    QGuiApplication::setPalette(palette);
    const QIcon cyan = Icons::reconnect();
    QVERIFY(cyan.cacheKey() != magenta.cacheKey());
    const QImage image = imageOf(cyan, 32);
    QVERIFY(hasColour(image, QColor(0, 255, 255)));
    QVERIFY(!hasColour(image, QColor(255, 0, 255)));
}

QTEST_MAIN(TestIcons)
#include "tst_icons.moc"
