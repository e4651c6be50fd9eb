#pragma once

// How a person drives the windows in these tests: keys pressed where the
// focus is, buttons clicked, message boxes answered with keys.

#include "Wait.h"

#include "app/MainWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QToolButton>

namespace tellmora::test {

// Presses a key of the platform's standard set where a person would: on the
// window's focus widget.
inline void press(QWidget *top, QKeySequence::StandardKey key)
{
    const QKeySequence sequence(key);
    QVERIFY(!sequence.isEmpty());
    QWidget *target = top->focusWidget() ? top->focusWidget() : top;
    const QKeyCombination combination = sequence[0];
    QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
    drainPosted();
}

// Quit: its key where the platform has one (Ctrl+Q on X11), else File > Quit,
// as on the offscreen platform, which has no key for it.
inline void quit(MainWindow *window)
{
    if (!QKeySequence(QKeySequence::Quit).isEmpty()) {
        press(window, QKeySequence::Quit);
        return;
    }
    for (QAction *menu : window->menuBar()->actions()) {
        for (QAction *action : menu->menu() ? menu->menu()->actions() : QList<QAction *>()) {
            if (action->text() == QStringLiteral("&Quit")) {
                action->trigger();
                drainPosted();
                return;
            }
        }
    }
    QFAIL("no Quit entry");
}

// Asks the window system for the focus, as a click on the window would: with
// no window manager (a bare X server) no shown window gets it by itself, and
// Qt's own idea of the active window alone does not make the window active.
inline bool activate(QWidget *top)
{
    top->activateWindow();
    return waitForActive(top);
}

// Answers the message boxes shown, in turn, with real key presses: Escape,
// or a button named by its text: Alt with its mnemonic where it has one,
// else Tab to it and Space. A box beyond the answers gets Escape.
class KeyAnswers : public QObject
{
public:
    QStringList answers;
    QStringList texts;
    QStringList titles;

    KeyAnswers() { qApp->installEventFilter(this); }
    ~KeyAnswers() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (event->type() != QEvent::Show || !box)
            return false;
        QMetaObject::invokeMethod(
            this, [this, guard = QPointer<QMessageBox>(box)] { if (guard && guard->isVisible()) answer(guard); },
            Qt::QueuedConnection);
        return false;
    }

private:
    void answer(QMessageBox *box)
    {
        texts << box->text();
        titles << box->windowTitle();
        const QString wanted = answers.isEmpty() ? QStringLiteral("Escape") : answers.takeFirst();
        if (wanted == QLatin1String("Escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        QAbstractButton *button = nullptr;
        for (QAbstractButton *candidate : box->buttons()) {
            if (candidate->text().remove(QLatin1Char('&')) == wanted)
                button = candidate;
        }
        // Keys go to the active window, as a person's would.
        box->activateWindow();
        if (!button || !waitForActive(box)) {
            qWarning("no button %s, or the box is not active", qPrintable(wanted));
            box->reject();
            return;
        }
        const qsizetype mnemonic = button->text().indexOf(QLatin1Char('&'));
        if (mnemonic >= 0) {
            const QChar letter = button->text().at(mnemonic + 1).toUpper();
            QTest::keyClick(box, Qt::Key(letter.unicode()), Qt::AltModifier);
            return;
        }
        for (int i = 0; i < box->buttons().size() && QApplication::focusWidget() != button; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : box, Qt::Key_Tab);
        if (QApplication::focusWidget() != button) {
            qWarning("Tab never reached %s", qPrintable(wanted));
            box->reject();
            return;
        }
        QTest::keyClick(button, Qt::Key_Space);
    }
};

// Clicks the tool button that shows the action, as a person would.
inline void clickButtonOf(QWidget *within, QAction *action)
{
    for (QToolButton *button : within->findChildren<QToolButton *>()) {
        if (button->defaultAction() == action && button->isVisible()) {
            QTest::mouseClick(button, Qt::LeftButton);
            drainPosted();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no button for %1").arg(action->text())));
}

} // namespace tellmora::test
