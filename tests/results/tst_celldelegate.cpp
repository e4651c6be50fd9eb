// The grid's cell delegate draws one-line text cells itself. These tests hold
// its picture to the style's own, pixel for pixel, over the cells the grid
// shows, and check that every other cell is left to the style.

#include "../catalog/TypedResult.h"
#include "../support/Screenshot.h"

#include "results/CellDelegate.h"
#include "results/ResultView.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStyleFactory>
#include <QTableView>
#include <QtTest>

#include <memory>

using namespace tellmora;

namespace {

struct Cell
{
    const char *name;
    QString text;
    int width = 120;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    Qt::TextElideMode elide = Qt::ElideRight;
    bool italic = false;
    bool struck = false;
    qreal pointSize = 0; // the widget's
    QStyle::State state = QStyle::State_Enabled | QStyle::State_Active;
    QBrush background = {};
    // As the grid has them: words wrap, which only changes a text too wide for its cell.
    QStyleOptionViewItem::ViewItemFeatures features = QStyleOptionViewItem::HasDisplay
        | QStyleOptionViewItem::WrapText;
    int height = 24;
    bool fast = true; // drawn by the delegate rather than by the style
};

QStyleOptionViewItem optionFor(const Cell &cell, const QWidget *widget)
{
    QStyleOptionViewItem option;
    option.initFrom(widget);
    // Away from the image's edges, so a text drawn past its cell shows.
    option.rect = QRect(7, 5, cell.width, cell.height);
    option.state = cell.state;
    option.direction = cell.direction;
    option.displayAlignment = cell.alignment;
    option.textElideMode = cell.elide;
    option.font.setItalic(cell.italic);
    option.font.setStrikeOut(cell.struck);
    if (cell.pointSize > 0)
        option.font.setPointSizeF(cell.pointSize);
    option.fontMetrics = QFontMetrics(option.font);
    option.text = cell.text;
    option.features = cell.features;
    option.backgroundBrush = cell.background;
    option.showDecorationSelected = true;
    option.widget = widget;
    return option;
}

QImage blank(const Cell &cell, const QPalette &palette)
{
    QImage image(cell.width + 14, cell.height + 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(palette.color(QPalette::Base));
    return image;
}

// Where two pictures first differ, for the failure message.
QString firstDifference(const QImage &a, const QImage &b)
{
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return QStringLiteral("first at (%1, %2): %3 against %4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16)
                    .arg(b.pixel(x, y), 8, 16);
    return QString();
}

QPalette darkPalette()
{
    QPalette p = test::darkPalette();
    p.setColor(QPalette::AlternateBase, QColor(38, 38, 40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    return p;
}

} // namespace

class TestCellDelegate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { test::useFusion(); }

    void sameAsTheStyle_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("dark");
        for (const char *style : {"Fusion", "Windows"})
            for (const bool dark : {false, true})
                QTest::addRow("%s %s", style, dark ? "dark" : "light") << QString::fromLatin1(style) << dark;
    }

    // Every cell the delegate draws itself looks as the style draws it, and
    // the cells it must not draw are left to the style.
    void sameAsTheStyle()
    {
        QFETCH(QString, style);
        QFETCH(bool, dark);
        const std::unique_ptr<QStyle> owned(QStyleFactory::create(style));
        QVERIFY(owned);
        const QStyle *drawer = owned.get();
        QTableView widget;
        widget.setStyle(owned.get());
        const QPalette palette = dark ? darkPalette() : drawer->standardPalette();
        widget.setPalette(palette);

        const auto right = Qt::AlignRight | Qt::AlignVCenter;
        const auto active = QStyle::State_Enabled | QStyle::State_Active;
        const QString longText = QStringLiteral("The quick brown fox jumps over the lazy dog, twice");
        const QString longWord = QString::fromUtf8("Donaudampfschifffahrtsgesellschaftskapitänsmütze");
        const Cell cells[] = {
            {.name = "plain", .text = QStringLiteral("Ada Lovelace")},
            {.name = "number on the right", .text = QStringLiteral("1234.50"), .alignment = right},
            {.name = "centred", .text = QStringLiteral("x"), .width = 40, .alignment = Qt::AlignCenter},
            {.name = "top", .text = QStringLiteral("top"), .width = 60, .alignment = Qt::AlignLeft | Qt::AlignTop},
            {.name = "bottom right", .text = QStringLiteral("low"), .width = 60,
             .alignment = Qt::AlignRight | Qt::AlignBottom},
            {.name = "spaces around", .text = QStringLiteral("  padded  "), .alignment = right},
            {.name = "tab", .text = QStringLiteral("a\tb")},
            {.name = "font of 10.5 points", .text = QStringLiteral("Ada Lovelace"), .pointSize = 10.5},
            {.name = "font of 13 points, on the right", .text = QStringLiteral("1234.50"), .alignment = right,
             .pointSize = 13},
            {.name = "font of 7.3 points, elided", .text = longWord, .width = 60, .pointSize = 7.3},
            {.name = "elided right", .text = longWord, .width = 90},
            {.name = "elided on the left", .text = longWord, .width = 90, .elide = Qt::ElideLeft},
            {.name = "elided in the middle", .text = longWord, .width = 90, .elide = Qt::ElideMiddle},
            {.name = "elided number", .text = QStringLiteral("123456789012345678901234567890.5"), .width = 70,
             .alignment = right},
            {.name = "just too wide", .text = QStringLiteral("NULL"), .width = 32, .italic = true},
            {.name = "narrower than its margins", .text = QStringLiteral("abc"), .width = 4},
            {.name = "italic NULL", .text = QStringLiteral("NULL"), .width = 60, .italic = true},
            {.name = "italic on the right edge", .text = QStringLiteral("ff"), .width = 40, .alignment = right,
             .italic = true},
            {.name = "struck out", .text = QStringLiteral("deleted row"), .struck = true},
            {.name = "struck out and elided", .text = longWord, .width = 80, .struck = true},
            {.name = "selected", .text = QStringLiteral("chosen"), .state = active | QStyle::State_Selected},
            {.name = "selected, window inactive", .text = QStringLiteral("chosen"),
             .state = QStyle::State_Enabled | QStyle::State_Selected},
            {.name = "disabled", .text = QStringLiteral("greyed"), .state = QStyle::State_Active},
            {.name = "edited background", .text = QStringLiteral("changed"), .background = QColor("#fff3be")},
            {.name = "right to left", .text = QString::fromUtf8("שלום עולם"), .direction = Qt::RightToLeft},
            {.name = "right to left, on the right", .text = QStringLiteral("42"), .alignment = right,
             .direction = Qt::RightToLeft},
            {.name = "Arabic in a left to right cell", .text = QString::fromUtf8("مرحبا بالعالم")},
            {.name = "mixed directions", .text = QString::fromUtf8("abc שלום def مرحبا 123"), .width = 200},
            {.name = "mixed directions, elided", .text = QString::fromUtf8("abc שלום עולם def مرحبا 123 xyz"),
             .width = 80, .features = QStyleOptionViewItem::HasDisplay},
            {.name = "combining marks", .text = QString::fromUtf8("e\u0301te\u0301 Zu\u0308rich")},
            {.name = "no glyph in the font", .text = QString::fromUtf8("\U0001F600 smile")},
            {.name = "arrow for a line break", .text = QString::fromUtf8("two\u21B5lines")},
            {.name = "one word too wide to wrap", .text = QStringLiteral("0123456789abcdef0123456789abcdef"),
             .width = 90},
            {.name = "one line, not wrapped", .text = QStringLiteral("Ada Lovelace"),
             .features = QStyleOptionViewItem::HasDisplay},
            {.name = "elided, not wrapped", .text = longText, .width = 90,
             .features = QStyleOptionViewItem::HasDisplay},
            {.name = "spaces around, not wrapped", .text = QStringLiteral("  padded  "), .alignment = right,
             .features = QStyleOptionViewItem::HasDisplay},
            // Left to the style:
            {.name = "line separator", .text = QString::fromUtf8("two\u2028lines"), .fast = false},
            {.name = "length variants", .text = QStringLiteral("long") + QChar(0x9c) + QStringLiteral("l"),
             .fast = false},
            {.name = "words wrapped to a second line", .text = longText, .width = 90, .fast = false},
            {.name = "wrapped in a tall row", .text = longText, .height = 60, .fast = false},
            {.name = "too wide, not to be elided", .text = longText, .width = 80, .elide = Qt::ElideNone,
             .fast = false},
            {.name = "has focus", .text = QStringLiteral("current"), .state = active | QStyle::State_HasFocus,
             .fast = false},
            {.name = "check box", .text = QStringLiteral("checked"), .state = active | QStyle::State_On,
             .features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasCheckIndicator,
             .fast = false},
            {.name = "row lower than the text", .text = QStringLiteral("squeezed"), .height = 6, .fast = false},
            {.name = "empty", .text = QString(), .fast = false},
        };
        // Each cell twice: laid out, then from the delegate's kept layouts.
        const CellDelegate delegate;
        for (const int pass : {1, 2}) {
            for (const Cell &cell : cells) {
                const QStyleOptionViewItem option = optionFor(cell, &widget);
                QImage ours = blank(cell, palette);
                bool fast = false;
                {
                    QPainter painter(&ours);
                    fast = delegate.paintPlainText(&painter, option, drawer);
                    if (!fast)
                        drawer->drawControl(QStyle::CE_ItemViewItem, &option, &painter, &widget);
                }
                QImage theirs = blank(cell, palette);
                {
                    QPainter painter(&theirs);
                    drawer->drawControl(QStyle::CE_ItemViewItem, &option, &painter, &widget);
                }
                const QString name = QStringLiteral("%1, pass %2").arg(QLatin1String(cell.name)).arg(pass);
                QVERIFY2(fast == cell.fast, qPrintable(name));
                QVERIFY2(ours == theirs, qPrintable(name + QStringLiteral(": ") + firstDifference(ours, theirs)));
            }
        }
    }

    // A style that may draw items its own way gets every cell.
    void otherStylesDrawTheirOwn()
    {
        QTableView widget;
        widget.setStyleSheet(QStringLiteral("QTableView::item { padding: 4px; }"));
        const Cell cell{"plain", QStringLiteral("Ada Lovelace")};
        const QStyleOptionViewItem option = optionFor(cell, &widget);
        QImage image = blank(cell, widget.palette());
        QPainter painter(&image);
        const CellDelegate delegate;
        QVERIFY(!delegate.paintPlainText(&painter, option, widget.style()));
    }

    // The whole grid as the user sees it: NULL and DEFAULT marks, numbers on
    // the right, edited, deleted and added rows, long values, a selection
    // and the current cell, in both palettes.
    void gridLooksAsTheStyleDrawsIt()
    {
        ResultView view;
        view.resize(900, 400);
        view.show();
        QVERIFY(tellmora::test::waitForExposed(&view));
        view.begin(QStringLiteral("t"));
        std::vector<std::vector<test::TypedCell>> rows;
        for (int i = 1; i <= 12; ++i)
            rows.push_back({QByteArray::number(i * 1234.5, 'f', 2),
                            i % 4 == 0 ? test::TypedCell() : QByteArray("name ") + QByteArray::number(i),
                            QByteArray("a value long enough to be cut in its column, row ") + QByteArray::number(i),
                            QByteArray(i % 2 ? "t" : "f")});
        view.append(test::typedResult({{"amount", 1700, 900, 1}, {"name", 25, 900, 2}, {"note", 25, 900, 3},
                                       {"flag", 16, 900, 4}},
                                      rows));
        view.finish(QString());
        auto *grid = view.findChild<QTableView *>(QStringLiteral("grid"));
        grid->setColumnWidth(2, 150);
        catalog::EditTarget target;
        target.schema = QStringLiteral("public");
        target.table = QStringLiteral("t");
        target.columnNames = {"amount", "name", "note", "flag"};
        target.readOnly = {false, false, false, false};
        target.keyColumns = {0};
        ResultModel *model = view.model();
        model->setEditTarget(target);
        model->setValue(1, 1, QByteArray("edited"));
        model->toggleDeleted({2});
        model->setValue(model->addRow(), 1, QByteArray("added"));
        grid->selectionModel()->select(QItemSelection(model->index(4, 0), model->index(5, 2)),
                                       QItemSelectionModel::Select);
        grid->setCurrentIndex(model->index(6, 1));

        auto *delegate = grid->itemDelegate();
        PlainToolTipDelegate styled;
        for (const QPalette &palette : {QApplication::style()->standardPalette(), darkPalette()}) {
            QApplication::setPalette(palette);
            const QImage ours = grid->viewport()->grab().toImage();
            grid->setItemDelegate(&styled);
            const QImage theirs = grid->viewport()->grab().toImage();
            grid->setItemDelegate(delegate);
            QVERIFY2(ours == theirs, qPrintable(firstDifference(ours, theirs)));
        }
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
};

QTEST_MAIN(TestCellDelegate)
#include "tst_celldelegate.moc"
