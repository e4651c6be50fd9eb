#include "Wait.h"
#include "results/ResultTextView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QtTest>

#include <algorithm>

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

    // The view styles what it shows in short pieces so that wide lines lay out
    // fast; the pieces must look exactly like the text in one style.
    void piecesLookLikeOneStyle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("split"); // the first line is styled in pieces
        QString table = QStringLiteral("id  | name      | note\n----+-----------+------\n");
        for (int row = 0; row < 40; ++row) {
            QString line;
            for (int column = 0; column < 300; ++column)
                line += QStringLiteral("%1 | ").arg(row * 1000 + column * 7, 6);
            table += line + QLatin1Char('\n');
        }
        QTest::newRow("wide table") << table << true;
        QTest::newRow("accents and marks") << QStringLiteral(
            "caf\u00e9 | nai\u0308ve | e\u0301t\u00e9 | \u00c5ngstr\u00f6m | 1\ufe0f\u20e3 keycap\n"
            "plain ascii after them, and more: abcdefghijklmnopqrstuvwxyz 0123456789 !?\n") << true;
        QTest::newRow("wide characters") << QStringLiteral(
            "\u6f22\u5b57 | \u304b\u306a | \U0001F600\U0001F44D\U0001F3FD | x\u200dy | ok\n") << true;
        // Spaces, digits and punctuation take the font of the script before
        // them, or at the start of a line the script after them; a piece must
        // not draw them in another font than the whole line does.
        QTest::newRow("scripts around common characters") << QStringLiteral(
            "ok | \u304b\u306a | 12 | \u6f22\u5b57 | 34 | \uc548\ub155 | 56 | ok\n"
            "12 | 34 | \u304b\u306a | 56\n"
            "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 | 12 | \u03b1\u03b2\u03b3 \u03b4\u03b5 | ok\n"
            "\u304b\u306a 1\u0903 | 2\u0301 | x\n"
            "\u304b\u306a\t| 12 | ok\n") << true;
        QString kanaRow = QStringLiteral("\u304b\u306a");
        for (int column = 0; column < 40; ++column)
            kanaRow += QStringLiteral(" | %1").arg(column);
        // Every column takes the kana's font, so nothing splits them.
        QTest::newRow("kana before many columns") << kanaRow + QLatin1Char('\n') << false;
        // Scintilla lays out a long line in parts of its own; where they start
        // decides the font of the columns after the kana.
        QString longKanaRow = QStringLiteral("abc 12 | x \u304b\u306a");
        for (int column = 0; column < 150; ++column)
            longKanaRow += QStringLiteral(" | %1").arg(column);
        QTest::newRow("kana in a long line") << longKanaRow + QLatin1Char('\n') << false;
        QTest::newRow("right to left") << QStringLiteral(
            "\u05e9\u05dc\u05d5\u05dd 123 \u05e2\u05d5\u05dc\u05dd | \u0645\u0631\u062d\u0628\u0627 42\n"
            "mixed \u202bembedded\u202c text | after\n"
            "ltr only line | 1234 | abcd\n") << false;
        QTest::newRow("long runs") << QString(3000, QLatin1Char('x')) + QLatin1Char('\n') + QString(700, QLatin1Char('-'))
                + QStringLiteral("+") + QString(700, QLatin1Char(' ')) + QStringLiteral("|end\n") << true;
        QTest::newRow("tabs and controls") << QStringLiteral("a\tb\tc | \x01\x02 | ctl\r\nnext\rline\n") << true;
    }

    void piecesLookLikeOneStyle()
    {
        QFETCH(QString, text);
        QFETCH(bool, split);
        ResultTextView pieces;
        ResultTextView whole;
        // Nobody styles this one: every byte keeps the one style, as before.
        QObject::disconnect(&whole, &QsciScintillaBase::SCN_STYLENEEDED, nullptr, nullptr);
        QPalette dark;
        dark.setColor(QPalette::Base, QColor(30, 30, 30));
        dark.setColor(QPalette::Text, QColor(220, 200, 120));
        for (ResultTextView *view : {&pieces, &whole}) {
            view->setPalette(dark);
            view->resize(900, 500);
            view->setText(text);
            view->show();
        }
        QVERIFY(tellmora::test::waitForExposed(&pieces));
        QVERIFY(tellmora::test::waitForExposed(&whole));
        const long width = pieces.SendScintilla(QsciScintillaBase::SCI_GETSCROLLWIDTH);
        for (const long offset : {0L, 1000L, width / 2, std::max(0L, width - 800)}) {
            for (ResultTextView *view : {&pieces, &whole})
                view->SendScintilla(QsciScintillaBase::SCI_SETXOFFSET, static_cast<unsigned long>(offset));
            const QImage shown = pieces.grab().toImage();
            QCOMPARE(shown, whole.grab().toImage());
        }
        const QByteArray bytes = text.toUtf8();
        bool pieced = false;
        for (qsizetype i = 0; i < bytes.indexOf('\n'); ++i)
            pieced = pieced || pieces.SendScintilla(QsciScintillaBase::SCI_GETSTYLEAT, static_cast<unsigned long>(i)) != 0;
        QCOMPARE(pieced, split);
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
        WAIT_COMPARE(follower.paper(), QColor(250, 240, 230));
    }
};

QTEST_MAIN(TestResultTextView)
#include "tst_resulttextview.moc"
