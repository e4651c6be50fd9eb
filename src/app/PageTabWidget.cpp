/*
 * Holds workspace pages as tabs. addPage adds and selects a page and labels it through updatePage;
 * takePage removes it and leaves it parentless. Removing the last tab emits emptied. A right-click
 * on a tab offers moving its page to a new window, and on tabs not marked isMain also back to the
 * main window. Both choices only emit a request signal, so the listener performs the move.
 */
#include "app/PageTabWidget.h"

#include "app/WorkspacePage.h"
#include "browser/Icons.h"

#include <QMenu>
#include <QPointer>
#include <QTabBar>
#include <QTextDocument>

namespace tellmora {

PageTabWidget::PageTabWidget(QWidget *parent)
    : QTabWidget(parent)
{
    // Lets the page signals travel through queued connections and signal spies.
    qRegisterMetaType<WorkspacePage *>();
    setDocumentMode(true);
    setTabsClosable(true);
    setMovable(true);
    tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabBar(), &QWidget::customContextMenuRequested, this, &PageTabWidget::showContextMenu);
}

void PageTabWidget::addPage(WorkspacePage *page)
{
    // The empty label is filled at once by updatePage. The tab must exist first, because
    // updatePage looks the page up by index and does nothing for a page not in these tabs.
    addTab(page, QString());
    updatePage(page);
    setCurrentWidget(page);
}

void PageTabWidget::updatePage(WorkspacePage *page)
{
    const int index = indexOf(page);
    if (index < 0)
        return;
    // Titles and paths hold names from outside: no mnemonic, no markup.
    QString text = page->title();
    // Doubling each ampersand shows a title such as "A&B" literally instead of making B a shortcut
    // key.
    text.replace(QLatin1Char('&'), QLatin1String("&&"));
    setTabText(index, text);
    const QString tip = page->toolTip();
    // An empty tip stays empty so no tooltip appears. Any other tip is turned into escaped rich
    // text so markup in it shows as typed.
    setTabToolTip(index, tip.isEmpty() ? tip : Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal));
    const QColor color = page->color();
    // A page whose color is invalid gets no icon.
    setTabIcon(index, color.isValid() ? Icons::connection(color.name(), true) : QIcon());
}

void PageTabWidget::takePage(WorkspacePage *page)
{
    const int index = indexOf(page);
    if (index >= 0)
        removeTab(index);
    // The page loses its parent even when it was not in these tabs.
    page->setParent(nullptr);
}

QList<WorkspacePage *> PageTabWidget::pages() const
{
    QList<WorkspacePage *> list;
    for (int i = 0; i < count(); ++i) {
        if (auto *page = qobject_cast<WorkspacePage *>(widget(i)))
            list.append(page);
    }
    return list;
}

WorkspacePage *PageTabWidget::currentPage() const
{
    return qobject_cast<WorkspacePage *>(currentWidget());
}

void PageTabWidget::tabRemoved(int index)
{
    QTabWidget::tabRemoved(index);
    // This runs after the tab is gone, so a count of zero means the last page just left.
    if (count() == 0)
        emit emptied();
}

void PageTabWidget::showContextMenu(const QPoint &pos)
{
    // Off any tab, tabAt gives -1, widget(-1) gives null, and no menu is shown.
    auto *page = qobject_cast<WorkspacePage *>(widget(tabBar()->tabAt(pos)));
    if (!page)
        return;
    QMenu menu(this);
    // The page may be gone by the time a queued action runs: guard it.
    QPointer<WorkspacePage> guard(page);
    connect(menu.addAction(tr("Move to New Window")), &QAction::triggered, this, [this, guard] {
        if (guard)
            emit detachRequested(guard);
    });
    if (!isMain) {
        connect(menu.addAction(tr("Move to Main Window")), &QAction::triggered, this, [this, guard] {
            if (guard)
                emit moveToMainRequested(guard);
        });
    }
    // exec blocks until the menu closes, so the local menu and its actions live long enough.
    menu.exec(tabBar()->mapToGlobal(pos));
}

} // namespace tellmora
