#include "app/WaitBox.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace tellmora {

WaitBox::WaitBox(const QString &title, const QString &text, QWidget *parent)
    : QMessageBox(QMessageBox::Information, title, text, QMessageBox::NoButton, parent)
{
    setTextFormat(Qt::PlainText);
}

void WaitBox::keyPressEvent(QKeyEvent *event)
{
    // A box with one button would take Escape for it.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

void WaitBox::closeEvent(QCloseEvent *event)
{
    event->ignore();
}

} // namespace tellmora
