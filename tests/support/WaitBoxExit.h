#pragma once

#include "Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <functional>

namespace tellmora::test {

// Acts when the box with that title shows, as someone tired of waiting
// would: a stray Escape first, which must not end the wait, then a click on
// the button with that text. whenShown, if set, sees the box before either.
class WaitBoxExit : public QObject
{
public:
    WaitBoxExit(const QString &title, const QString &button) : m_title(title), m_button(button)
    {
        qApp->installEventFilter(this);
    }
    ~WaitBoxExit() override { qApp->removeEventFilter(this); }

    int shown = 0;
    bool stillShownAfterEscape = false;
    QString text;
    std::function<void(QMessageBox &)> whenShown;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(object);
        if (event->type() != QEvent::Show || !box || box->windowTitle() != m_title)
            return false;
        ++shown;
        text = box->text();
        QMetaObject::invokeMethod(
            this,
            [this, box = QPointer<QMessageBox>(box)] {
                if (!box)
                    return;
                if (whenShown)
                    whenShown(*box);
                QTest::keyClick(box, Qt::Key_Escape);
                drainPosted();
                stillShownAfterEscape = box && box->isVisible();
                for (QAbstractButton *button : box ? box->buttons() : QList<QAbstractButton *>()) {
                    if (button->text() == m_button)
                        button->click();
                }
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    QString m_title;
    QString m_button;
};

} // namespace tellmora::test
