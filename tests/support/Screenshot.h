// Palettes and saving for the screenshot programs (scripts/screenshot-*), so
// every picture of the system is taken in the same light and dark looks.
#pragma once

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include "Wait.h"

#include <cstdio>

namespace tellmora::test {

// Fusion, whatever the desktop, and its own light palette (returned, not set).
inline QPalette useFusion()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return QApplication::style()->standardPalette();
}

// The dark palette's common roles; a program adds the roles its widgets show.
inline QPalette darkPalette()
{
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 30), text(220, 220, 220), highlight(38, 79, 120);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

// Writes the picture and prints its path, or says on stderr that it could not.
inline bool savePicture(const QPixmap &picture, const QString &path)
{
    if (!picture.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Waits until the widget is on screen and has nothing left to do: no queued work, no
// single-shot timer of its own still due (delayed highlighting, batched log lines), no
// worker of the global pool still running.
inline void settle(QWidget &widget)
{
    (void)waitForExposed(&widget);
    const auto pending = [&widget] {
        const QList<QTimer *> timers = widget.findChildren<QTimer *>();
        for (const QTimer *timer : timers) {
            if (timer->isActive() && timer->isSingleShot())
                return true;
        }
        return QThreadPool::globalInstance()->activeThreadCount() > 0;
    };
    do {
        drainPosted();
        (void)waitForExternal([&pending] { return !pending(); });
        drainPosted();
    } while (pending());
}

// Grabs the widget once it has settled.
inline bool saveWidget(QWidget &widget, const QString &path)
{
    settle(widget);
    return savePicture(widget.grab(), path);
}

} // namespace tellmora::test
