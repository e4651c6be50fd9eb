#pragma once

#include <QWidget>

namespace tellmora {

class PageTabWidget;

// A detached top-level window of pages. Deletes itself on close; the main
// window deletes it when its tabs become empty.
class PageWindow : public QWidget
{
    Q_OBJECT
public:
    explicit PageWindow(QWidget *parent = nullptr);

    PageTabWidget *tabs() const { return m_tabs; }

public slots:
    void updateTitle();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    PageTabWidget *m_tabs;
};

} // namespace tellmora
