#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace tellmora {

// Base of every page shown in a page tab (editor, result and object pages).
// A holder re-reads title, colour and tool tip whenever titleChanged() fires.
class WorkspacePage : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Tab text, also the title of a detached window.
    virtual QString title() const = 0;
    // Colour of the page's connection profile; invalid means no tab icon.
    virtual QColor color() const { return {}; }
    // May the page close now? It may ask the user (and run a nested event loop).
    virtual bool maybeClose() { return true; }
    // The same, asked as the program quits.
    virtual bool maybeQuit() { return maybeClose(); }
    // The close this page agreed to was called off (a later page said no):
    // the page stays after all.
    virtual void closeCancelled() {}

signals:
    void titleChanged();
};

} // namespace tellmora
