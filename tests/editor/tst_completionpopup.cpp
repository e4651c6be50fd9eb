// The completion popup: keys, size, placement and accepting.
#include "Wait.h"
#include "editor/CompletionPopup.h"

#include <QListView>
#include <QScrollBar>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

using namespace tellmora;
using catalog::CompletionItem;

namespace {

// Builds n column items labelled col_0, col_1, and so on. Each uses its label as the text to
// insert, has detail integer, and shares the trailing values -1 and 100.
std::vector<CompletionItem> items(int n)
{
    std::vector<CompletionItem> out;
    for (int i = 0; i < n; ++i)
        out.push_back({CompletionItem::Kind::Column, QStringLiteral("col_%1").arg(i), QStringLiteral("col_%1").arg(i),
                       QStringLiteral("integer"), -1, 100});
    return out;
}

// Returns -1 when the view has no current index.
int currentRow(const CompletionPopup &popup)
{
    return popup.view->currentIndex().row();
}

} // namespace

class TestCompletionPopup : public QObject
{
    Q_OBJECT

private slots:
    // Eight items give rows 0 to 7. Up and Down wrap around the ends, while page keys stop at the
    // first or last row. Shift+Down still moves. Control or Alt with an arrow, and a plain letter,
    // are not used and leave the row unchanged.
    void keys_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("used");
        QTest::addColumn<int>("row");
        QTest::newRow("up wraps") << 0 << int(Qt::Key_Up) << 0 << true << 7;
        QTest::newRow("down wraps") << 7 << int(Qt::Key_Down) << 0 << true << 0;
        QTest::newRow("down") << 2 << int(Qt::Key_Down) << 0 << true << 3;
        QTest::newRow("shift down") << 2 << int(Qt::Key_Down) << int(Qt::ShiftModifier) << true << 3;
        QTest::newRow("page down stops") << 5 << int(Qt::Key_PageDown) << 0 << true << 7;
        QTest::newRow("page up stops") << 3 << int(Qt::Key_PageUp) << 0 << true << 0;
        QTest::newRow("control up") << 3 << int(Qt::Key_Up) << int(Qt::ControlModifier) << false << 3;
        QTest::newRow("alt down") << 3 << int(Qt::Key_Down) << int(Qt::AltModifier) << false << 3;
        QTest::newRow("letter") << 3 << int(Qt::Key_A) << 0 << false << 3;
    }
    void keys()
    {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, used);
        QFETCH(int, row);
        QWidget owner;
        CompletionPopup popup(&owner);
        popup.showItems(items(8), QString(), QPoint(10, 10));
        popup.view->setCurrentIndex(popup.model->index(start, 0));
        // Modifiers travel through the data table as an int and are cast back to flags here.
        QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(popup.handleKey(&event), used);
        QCOMPARE(currentRow(popup), row);
        // No key in the table hides the popup, whether it was used or not.
        QVERIFY(popup.isVisible());
    }

    // showItems makes row 0 current, so move(-1) wraps to 7 and move(-3) then gives 4. A step of
    // 20 stops at 7 instead of wrapping.
    void moveSteps()
    {
        QWidget owner;
        CompletionPopup popup(&owner);
        popup.move(1); // no rows: nothing
        popup.showItems(items(8), QString(), QPoint(10, 10));
        popup.move(-1);
        QCOMPARE(currentRow(popup), 7);
        popup.move(-3);
        QCOMPARE(currentRow(popup), 4);
        popup.move(20);
        QCOMPARE(currentRow(popup), 7);
    }

    void escapeAndAccept()
    {
        QWidget owner;
        CompletionPopup popup(&owner);
        popup.showItems(items(3), QStringLiteral("col"), QPoint(10, 10));
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QVERIFY(popup.handleKey(&escape));
        QVERIFY(!popup.isVisible());
        QKeyEvent hiddenKey(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QVERIFY(!popup.handleKey(&hiddenKey)); // a hidden popup uses no key

        popup.showItems(items(3), QStringLiteral("col"), QPoint(10, 10));
        // Row 0 is current after showItems, so one step selects col_1.
        popup.move(1);
        bool hiddenInSlot = false;
        QString label;
        // The slot reads visibility while accepted is being emitted, which shows the popup hides
        // before it signals.
        connect(&popup, &CompletionPopup::accepted, &popup, [&](const CompletionItem &item) {
            hiddenInSlot = !popup.isVisible();
            label = item.label;
        });
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QVERIFY(popup.handleKey(&enter));
        QVERIFY(hiddenInSlot);
        QCOMPARE(label, QStringLiteral("col_1"));
    }

    // One click on row 2 must emit accepted exactly once, carrying col_2, and must hide the popup.
    void clickAcceptsOnce()
    {
        QWidget owner;
        CompletionPopup popup(&owner);
        popup.showItems(items(5), QString(), QPoint(10, 10));
        QSignalSpy spy(&popup, &CompletionPopup::accepted);
        const QRect rect = popup.view->visualRect(popup.model->index(2, 0));
        QTest::mouseClick(popup.view->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<CompletionItem>().label, QStringLiteral("col_2"));
        QVERIFY(!popup.isVisible());
    }

    // Width is fixed at 420. Height is the row count times the row height plus 4, capped at 12
    // rows. For example, with a row height of 20, 3 items give 64 and 40 items give 244 plus a
    // scroll bar.
    void sizeAndPlace()
    {
        QWidget owner;
        CompletionPopup popup(&owner);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        popup.showItems(items(3), QString(), screen.topLeft() + QPoint(10, 10));
        // Row height is the larger of the font height plus 4 and the view's own size hint for a
        // row.
        const int rowHeight = std::max(popup.fontMetrics().height() + 4, popup.view->sizeHintForRow(0));
        QCOMPARE(popup.size(), QSize(420, rowHeight * 3 + 4));
        // Far from the screen edges the popup opens exactly at the requested point.
        QCOMPARE(popup.pos(), screen.topLeft() + QPoint(10, 10));

        popup.showItems(items(1), QString(), screen.topLeft() + QPoint(10, 10));
        QCOMPARE(popup.height(), rowHeight + 4);
        popup.showItems(items(40), QString(), screen.topLeft() + QPoint(10, 10));
        QCOMPARE(popup.height(), rowHeight * 12 + 4);
        // The scroll bar shows only after layout, so the check waits for it instead of testing
        // once.
        WAIT_VERIFY(popup.view->verticalScrollBar()->isVisible());

        // Near the bottom it opens above the line; near the right edge it moves left.
        const QPoint low(screen.right() - 50, screen.bottom() - 20);
        popup.showItems(items(5), QString(), low);
        // x is screen.right() minus the 420-pixel width, keeping the popup on screen.
        QCOMPARE(popup.pos().x(), screen.right() - 420);
        // Opening above means the point, minus one font height, the popup height and a 4-pixel
        // gap. For example, y 1000 with a font height of 16 and a height of 104 gives 876.
        QCOMPARE(popup.pos().y(), low.y() - popup.fontMetrics().height() - popup.height() - 4);
    }

    // Two columns and a keyword with prefix co cover the model's rows, its display and custom
    // roles, its escaped tool tip and its icons. An unknown role gives an invalid variant.
    void model()
    {
        CompletionModel model;
        std::vector<CompletionItem> list = items(2);
        list[0].detail = QStringLiteral("<b>x</b>");
        list.push_back({CompletionItem::Kind::Keyword, "SELECT", "SELECT", "", -1, 1});
        model.reset(list, QStringLiteral("co"));
        QCOMPARE(model.rowCount(), 3);
        // A row has no children, so the view shows a flat list.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
        QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("col_0"));
        QCOMPARE(model.data(model.index(0, 0), CompletionModel::ItemDetailRole).toString(), QStringLiteral("<b>x</b>"));
        QCOMPARE(model.data(model.index(1, 0), CompletionModel::PrefixRole).toString(), QStringLiteral("co"));
        // Catalog text in a tool tip is escaped, never rendered as markup.
        QVERIFY(model.data(model.index(0, 0), Qt::ToolTipRole).toString().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
        // The keyword row has no icon, while a column row does.
        QVERIFY(model.data(model.index(2, 0), Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
        QVERIFY(!model.data(model.index(0, 0), Qt::UserRole + 9).isValid());
    }
};

QTEST_MAIN(TestCompletionPopup)
#include "tst_completionpopup.moc"
