/*
 * Lets tests set a page's title, colour and whether it may close, then read how often it was asked
 * to close; onAsk lets a test act during the asking.
 */
#pragma once

#include "app/WorkspacePage.h"

#include <functional>

// A page with settable title, colour and close answer, recording when it was asked.
class StubPage : public tellmora::WorkspacePage
{
public:
    explicit StubPage(const QString &title, QWidget *parent = nullptr)
        : WorkspacePage(parent)
        , m_title(title)
    {
    }

    QString title() const override { return m_title; }
    QColor color() const override { return m_color; }
    bool maybeClose() override
    {
        // Counted before onAsk runs, so the callback already sees this call in the count.
        ++asked;
        if (onAsk)
            onAsk(this);
        return allowClose;
    }

    void setTitle(const QString &title)
    {
        m_title = title;
        emit titleChanged();
    }
    void setColor(const QColor &color)
    {
        m_color = color;
        emit titleChanged();
    }

    bool allowClose = true;
    int asked = 0;
    std::function<void(StubPage *)> onAsk;

private:
    QString m_title;
    QColor m_color;
};
