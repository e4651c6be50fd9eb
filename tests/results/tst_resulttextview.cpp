#include "results/ResultTextView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QtTest>

using namespace tellmora;

class TestResultTextView : public QObject
{
    Q_OBJECT

private slots:
    void readOnlyFixedFontNoMargins()
    {
        ResultTextView view;
        QVERIFY(view.isReadOnly());
        QVERIFY(view.isUtf8());
        QCOMPARE(view.marginWidth(0), 0);
        QCOMPARE(view.marginWidth(1), 0);
        QCOMPARE(view.font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        view.setText(QStringLiteral("abc"));
        view.setText(QStringLiteral("abc"));
        view.setCursorPosition(0, 1);
        QTest::keyClicks(&view, QStringLiteral("zz"));
        QCOMPARE(view.text(), QStringLiteral("abc"));
    }

    void emptySelection()
    {
        ResultTextView view;
        QCOMPARE(view.selection(), QString());
        view.setText(QStringLiteral("abc\n"));
        QCOMPARE(view.selection(), QString());
    }

    void blockSelectionCoversOneColumn()
    {
        ResultTextView view;
        // Byte positions: the second line is short, so the block reaches into virtual space.
        view.setText(QStringLiteral("id | näme\n1  | x\n22 | yyyy\n"));
        const QByteArray text = view.text().toUtf8();
        const qint64 anchor = text.indexOf("näme");
        const qint64 caret = text.indexOf("yyyy") + 4;
        view.selectBlock(anchor, caret);
        const QString selected = view.selection();
        QVERIFY2(selected.contains(QStringLiteral("näme")), qPrintable(selected));
        QVERIFY(selected.contains(QStringLiteral("yyyy")));
        QVERIFY(!selected.contains(QStringLiteral("id")));
        QVERIFY(!selected.contains(QStringLiteral("22")));
    }

    void paletteChangeRecolours()
    {
        ResultTextView view;
        QPalette dark;
        dark.setColor(QPalette::Base, QColor(30, 30, 30));
        dark.setColor(QPalette::Text, QColor(220, 220, 220));
        dark.setColor(QPalette::Highlight, QColor(0, 90, 200));
        view.setPalette(dark);
        QCOMPARE(view.paper(), QColor(30, 30, 30));
        QCOMPARE(view.color(), QColor(220, 220, 220));

        QPalette light = dark;
        light.setColor(QPalette::Base, Qt::white);
        QApplication::setPalette(light);
        ResultTextView follower;
        QCOMPARE(follower.paper(), QColor(Qt::white));
        light.setColor(QPalette::Base, QColor(250, 240, 230));
        QApplication::setPalette(light);
        QTRY_COMPARE(follower.paper(), QColor(250, 240, 230));
    }
};

QTEST_MAIN(TestResultTextView)
#include "tst_resulttextview.moc"
