/*
 * A top-level window holding one PageTabWidget and titled after its current page. Closing asks
 * each page in turn through maybeClose. The first refusal keeps the window open and calls
 * closeCancelled on the pages that had already agreed.
 */
#include "app/PageWindow.h"

#include "app/PageTabWidget.h"
#include "app/WorkspacePage.h"

#include <QCloseEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace tellmora {

PageWindow::PageWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_tabs(new PageTabWidget(this))
{
    // An accepted close deletes the window, and with it the pages its tabs still hold.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabs);
    connect(m_tabs, &QTabWidget::currentChanged, this, &PageWindow::updateTitle);
}

void PageWindow::updateTitle()
{
    WorkspacePage *page = m_tabs->currentPage();
    setWindowTitle(page ? page->title() : QString());
}

void PageWindow::closeEvent(QCloseEvent *event)
{
    // The list is taken once: a page's question may run a nested event loop in
    // which other pages go away; those are skipped.
    QList<QPointer<WorkspacePage>> pages;
    for (WorkspacePage *page : m_tabs->pages())
        pages.append(page);
    QList<QPointer<WorkspacePage>> agreed;
    for (const QPointer<WorkspacePage> &page : pages) {
        if (!page || m_tabs->indexOf(page) < 0)
            continue;
        // Brings the page being asked to the front, so its question is seen over the right tab.
        m_tabs->setCurrentWidget(page);
        // Pages after the refusing one are never asked.
        if (!page->maybeClose()) {
            for (const QPointer<WorkspacePage> &stays : std::as_const(agreed)) {
                if (stays)
                    stays->closeCancelled();
            }
            event->ignore();
            return;
        }
        agreed.append(page);
    }
    event->accept();
}

} // namespace tellmora
