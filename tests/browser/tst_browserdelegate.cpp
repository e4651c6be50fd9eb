/*
 * Checks BrowserDelegate by painting single rows into images and comparing pixels, either against
 * what a plain QStyledItemDelegate paints or against a second row that differs only in its detail
 * text. Fixture builds the rows in a QStandardItemModel. Its option() gives every test the same 20
 * px font, a 30 px tall rect and fixed palette colours, and paint() renders onto a white image.
 * firstDifferentColumn finds the leftmost column where two such images differ, which marks where
 * the detail starts. colours() then samples the name part or the detail part of an image.
 */
#include "browser/BrowserDelegate.h"
#include "browser/BrowserModel.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QtTest>

using namespace tellmora;

namespace {

// Four pure, distinct colours, so a pixel can be told apart as text, selected text, highlight or
// untouched background. option() writes the first three into every palette colour group.
const QColor TextColour(0, 0, 255);
const QColor HighlightedTextColour(0, 255, 0);
const QColor HighlightColour(0, 0, 0);
const QColor Background(255, 255, 255);

// One model row. add() stores detail only when it is not a null string and foreground only when it
// is a valid QVariant.
struct Row
{
    QString name;
    QString detail;
    QVariant foreground;
};

class Fixture
{
public:
    QStandardItemModel model;

    // An empty but non-null detail is still stored under DetailRole, which the "empty detail" case
    // relies on. The returned index is that of the new top-level row.
    QModelIndex add(const Row &row)
    {
        auto *item = new QStandardItem(row.name);
        if (!row.detail.isNull())
            item->setData(row.detail, BrowserModel::DetailRole);
        if (row.foreground.isValid())
            item->setData(row.foreground, Qt::ForegroundRole);
        model.appendRow(item);
        return item->index();
    }

    // The font pixel size and the 30 px height are fixed, so fontMetrics-based expectations in the
    // tests match what the delegate measures. Only the width and the selection state vary.
    static QStyleOptionViewItem option(int width, bool selected)
    {
        QStyleOptionViewItem option;
        QFont font = QApplication::font();
        font.setPixelSize(20);
        option.font = font;
        option.fontMetrics = QFontMetrics(font);
        option.rect = QRect(0, 0, width, 30);
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        // As a tree view selecting whole rows sets it: the text takes the rest of the row.
        option.showDecorationSelected = true;
        if (selected)
            option.state |= QStyle::State_Selected;
        QPalette palette = QApplication::palette();
        // Setting the colours in all three groups keeps them in force whichever group the style
        // picks for the given state flags.
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Text, TextColour);
            palette.setColor(group, QPalette::HighlightedText, HighlightedTextColour);
            palette.setColor(group, QPalette::Highlight, HighlightColour);
        }
        option.palette = palette;
        return option;
    }

    // Filling with Background first lets tests count untouched pixels by comparing against that
    // colour.
    static QImage paint(const QStyledItemDelegate &delegate, const QStyleOptionViewItem &option,
                        const QModelIndex &index)
    {
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(Background);
        QPainter painter(&image);
        delegate.paint(&painter, option, index);
        return image;
    }
};

// Columns [from, to) of the image, as colours.
QList<QColor> colours(const QImage &image, int from, int to)
{
    // Collects row by row across the given columns, so the list holds height × (to − from)
    // entries, e.g. 30 × 300 = 9000 for a whole 300 px row.
    QList<QColor> result;
    for (int y = 0; y < image.height(); ++y)
        for (int x = from; x < to; ++x)
            result.append(image.pixelColor(x, y));
    return result;
}

// Scans column by column, so the first mismatch found is the leftmost differing column. It returns
// -1 when the images are identical and assumes both are the same size.
int firstDifferentColumn(const QImage &a, const QImage &b)
{
    for (int x = 0; x < a.width(); ++x)
        for (int y = 0; y < a.height(); ++y)
            if (a.pixel(x, y) != b.pixel(x, y))
                return x;
    return -1;
}

} // namespace

class TestBrowserDelegate : public QObject
{
    Q_OBJECT

private slots:
    void rowWithoutDetailPaintsLikeStandard_data();
    void rowWithoutDetailPaintsLikeStandard();
    void detailFollowsNameAfterGap();
    void detailLeftOutWhenNameFillsRow();
    void rowColours_data();
    void rowColours();
    void sizeHint();
};

// Three ways a row can lack visible detail: no detail unselected, no detail selected, and an empty
// detail string.
void TestBrowserDelegate::rowWithoutDetailPaintsLikeStandard_data()
{
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("emptyDetail");
    QTest::newRow("plain") << false << false;
    QTest::newRow("selected") << true << false;
    QTest::newRow("empty detail") << false << true;
}

void TestBrowserDelegate::rowWithoutDetailPaintsLikeStandard()
{
    QFETCH(bool, selected);
    QFETCH(bool, emptyDetail);
    Fixture f;
    // A null QString makes add() store no DetailRole at all. The red foreground checks that the
    // item's own colour reaches the standard painting unchanged.
    const QModelIndex index =
        f.add({QStringLiteral("public"), emptyDetail ? QStringLiteral("") : QString(), QColor(Qt::red)});
    const QStyleOptionViewItem option = Fixture::option(300, selected);

    BrowserDelegate delegate;
    QStyledItemDelegate standard;
    const QImage ours = Fixture::paint(delegate, option, index);
    // The images must be pixel-identical, not merely similar.
    QCOMPARE(ours, Fixture::paint(standard, option, index));
    // Guards against both delegates painting nothing: at least one of the 9000 pixels must differ
    // from the background.
    QVERIFY(colours(ours, 0, 300).count(Background) < 300 * 30); // something was drawn
}

void TestBrowserDelegate::detailFollowsNameAfterGap()
{
    Fixture f;
    const QString name = QStringLiteral("length");
    // Same name on both rows, different detail, so the first differing column is where the detail
    // starts.
    const QModelIndex a = f.add({name, QStringLiteral("integer"), {}});
    const QModelIndex b = f.add({name, QStringLiteral("text not null"), {}});
    const QStyleOptionViewItem option = Fixture::option(400, false);

    BrowserDelegate delegate;
    const QImage first = Fixture::paint(delegate, option, a);
    const QImage second = Fixture::paint(delegate, option, b);

    // Only the detail differs, and it begins at least the name's advance plus 8 px in.
    const int split = firstDifferentColumn(first, second);
    // split > 0 means the images do differ and that the difference does not start at the row's
    // left edge.
    QVERIFY(split > 0);
    // E.g. if "length" advances 60 px, the detail must start at column 68 or later. The actual
    // split is printed on failure.
    QVERIFY2(split >= option.fontMetrics.horizontalAdvance(name) + 8, qPrintable(QString::number(split)));
    // The name is drawn left of the detail.
    QVERIFY(colours(first, 0, split).count(Background) < split * 30);
}

void TestBrowserDelegate::detailLeftOutWhenNameFillsRow()
{
    Fixture f;
    const QString name = QStringLiteral("a_rather_long_relation_name");
    const QModelIndex a = f.add({name, QStringLiteral("x"), {}});
    const QModelIndex b = f.add({name, QStringLiteral("something else entirely"), {}});
    BrowserDelegate delegate;

    // The name fits, with less than the 8 px gap left after it: no detail at all.
    QStyleOptionViewItem probe = Fixture::option(400, false);
    // Giving the probe its text and HasDisplay makes the style lay out the text rect as it would
    // for a real row.
    probe.text = name;
    probe.features |= QStyleOptionViewItem::HasDisplay;
    // Everything in the row not available to the text, plus 4. E.g. a 392 px text rect gives 400 −
    // 392 + 4 = 12.
    const int margins =
        400 - QApplication::style()->subElementRect(QStyle::SE_ItemViewItemText, &probe).width() + 4;
    const int advance = probe.fontMetrics.horizontalAdvance(name);
    // Width leaves the name with only 4 spare pixels, less than the 8 px gap, so the two rows must
    // paint identically.
    const QStyleOptionViewItem tight = Fixture::option(advance + margins + 4, false);
    QCOMPARE(Fixture::paint(delegate, tight, a), Fixture::paint(delegate, tight, b));
    // Eight pixels more and the detail begins to show.
    const QStyleOptionViewItem room = Fixture::option(advance + margins + 12, false);
    QVERIFY(Fixture::paint(delegate, room, a) != Fixture::paint(delegate, room, b));

    // Room for a few characters of detail: it is elided, not drawn past the row.
    const int roomy = Fixture::option(0, false).fontMetrics.horizontalAdvance(name) + 60;
    const QStyleOptionViewItem wider = Fixture::option(roomy, false);
    const QImage shortDetail = Fixture::paint(delegate, wider, a);
    const QImage longDetail = Fixture::paint(delegate, wider, b);
    // The two details still differ within those 60 px.
    QVERIFY(shortDetail != longDetail);
    // The last columns stay clear of text (the 2 px inset on the right).
    QCOMPARE(colours(longDetail, roomy - 2, roomy).count(Background), 2 * 30);
}

void TestBrowserDelegate::rowColours_data()
{
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QVariant>("foreground");
    QTest::addColumn<QColor>("nameColour");
    QTest::addColumn<QColor>("detailColour");

    // Without a foreground role, name and detail both use the palette's Text colour.
    QTest::newRow("unselected") << false << QVariant() << TextColour << TextColour;
    // An item foreground, as given to system objects, replaces Text for both name and detail.
    QTest::newRow("unselected system object") << false << QVariant(QColor(255, 0, 0))
                                              << QColor(255, 0, 0) << QColor(255, 0, 0);
    // When selected, HighlightedText wins over the item's foreground.
    QTest::newRow("selected ignores foreground") << true << QVariant(QColor(255, 0, 0))
                                                 << HighlightedTextColour << HighlightedTextColour;
}

void TestBrowserDelegate::rowColours()
{
    QFETCH(bool, selected);
    QFETCH(QVariant, foreground);
    QFETCH(QColor, nameColour);
    QFETCH(QColor, detailColour);

    Fixture f;
    // Identical names with details that differ from the first letter, so the split falls at the
    // detail's start. "H" has vertical stems, which render some pixels at full colour.
    const QModelIndex a = f.add({QStringLiteral("HHHH"), QStringLiteral("HHHH"), foreground});
    const QModelIndex b = f.add({QStringLiteral("HHHH"), QStringLiteral("IIII"), foreground});
    const QStyleOptionViewItem option = Fixture::option(400, selected);
    BrowserDelegate delegate;
    const QImage image = Fixture::paint(delegate, option, a);
    const int split = firstDifferentColumn(image, Fixture::paint(delegate, option, b));
    QVERIFY(split > 0);

    // The name's stems are drawn at full strength in the name colour.
    const QList<QColor> name = colours(image, 0, split);
    QVERIFY(name.contains(nameColour));
    // When selected, the red foreground must not appear anywhere in the name.
    if (foreground.isValid() && selected)
        QVERIFY(!name.contains(foreground.value<QColor>()));

    // The detail uses the same colour at 0.55 opacity: never full strength, but clearly tinted.
    const QList<QColor> detail = colours(image, split, image.width());
    // The detail is never painted at full strength.
    QVERIFY(!detail.contains(detailColour));
    // The detail blends over the highlight when selected, otherwise over the white background.
    const QColor background = selected ? HighlightColour : Background;
    QColor expected = detailColour;
    // Blend of 55 % text and 45 % background per channel. E.g. unselected blue (0,0,255) over
    // white gives about (115,115,255).
    expected.setRedF(0.55 * detailColour.redF() + 0.45 * background.redF());
    expected.setGreenF(0.55 * detailColour.greenF() + 0.45 * background.greenF());
    expected.setBlueF(0.55 * detailColour.blueF() + 0.45 * background.blueF());
    // A tolerance of 3 per channel absorbs rounding in the blend; only one pixel needs to match.
    const bool tinted = std::any_of(detail.begin(), detail.end(), [&](const QColor &c) {
        return qAbs(c.red() - expected.red()) <= 3 && qAbs(c.green() - expected.green()) <= 3
            && qAbs(c.blue() - expected.blue()) <= 3;
    });
    QVERIFY2(tinted, qPrintable(expected.name()));
}

void TestBrowserDelegate::sizeHint()
{
    Fixture f;
    const QModelIndex plain = f.add({QStringLiteral("public"), QString(), {}});
    const QModelIndex detailed = f.add({QStringLiteral("public"), QStringLiteral("owner: postgres"), {}});
    const QStyleOptionViewItem option = Fixture::option(300, false);

    BrowserDelegate delegate;
    QStyledItemDelegate standard;
    // With no detail, the size hint equals the standard one.
    QCOMPARE(delegate.sizeHint(option, plain), standard.sizeHint(option, plain));
    // With detail, the width grows by the detail's advance plus the 8 px gap, and the height stays
    // the same.
    const QSize expected = standard.sizeHint(option, detailed)
        + QSize(option.fontMetrics.horizontalAdvance(QStringLiteral("owner: postgres")) + 8, 0);
    QCOMPARE(delegate.sizeHint(option, detailed), expected);
}

// QTEST_MAIN creates the application object that QApplication::font(), palette() and style() above
// depend on.
QTEST_MAIN(TestBrowserDelegate)
#include "tst_browserdelegate.moc"
