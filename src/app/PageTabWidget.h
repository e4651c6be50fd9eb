#pragma once

#include <QList>
#include <QTabWidget>

namespace tellmora {

class WorkspacePage;

// A tab widget of pages: in the main window, or in a detached PageWindow.
// Adding a page reparents it into the tab stack; takePage() hands it back parentless.
class PageTabWidget : public QTabWidget
{
    Q_OBJECT
public:
    explicit PageTabWidget(QWidget *parent = nullptr);

    // Set by the main window on its own tabs only; hides "Move to Main Window".
    bool isMain = false;

    void addPage(WorkspacePage *page);
    void updatePage(WorkspacePage *page);
    void takePage(WorkspacePage *page);
    QList<WorkspacePage *> pages() const;
    WorkspacePage *currentPage() const;

signals:
    void detachRequested(tellmora::WorkspacePage *page);
    void moveToMainRequested(tellmora::WorkspacePage *page);
    void emptied();

public slots:
    void showContextMenu(const QPoint &pos);

protected:
    void tabRemoved(int index) override;
};

} // namespace tellmora
