/*
 * Shows one catalog object of a session's database as a header, a message line and tabs. refresh
 * sends the kind's detail queries through the session's runner, collects every answer in a shared
 * batch, and hands the parsed detail to showDetail, which rebuilds the tabs as read-only tables,
 * an optional definition and, for kinds with a diagram, a diagram tab. The diagram is loaded only
 * when its tab is current: loadDiagram parses tables on a worker while the other answers arrive,
 * and placeDiagram adds keys and lays out off this thread before the view builds its scene. A
 * generation counter shared by all these callbacks drops answers of any request a later refresh or
 * session change has superseded. Export copies Mermaid or Graphviz text, or saves a file through a
 * dialog that remembers the last directory.
 */
#include "objects/ObjectPage.h"
#include "config/SettingsFile.h"

#include "browser/Icons.h"
#include "catalog/diagram/ErdText.h"
#include "catalog/diagram/Layout.h"
#include "objects/ErdItems.h"
#include "objects/ErdView.h"
#include "pg/QueryRunner.h"
#include "results/ResultTextView.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <memory>

namespace tellmora {

namespace {

// Settings key shared by exportDiagram: it proposes files in this directory and writes back the
// directory of each path it saves to.
const char lastDirectoryKey[] = "files/lastDirectory";

// One detail section as a read-only table.
class DetailModel : public QAbstractTableModel
{
public:
    // The section is held by value, so the model keeps its rows after the detail it came from is
    // replaced.
    DetailModel(const catalog::DetailSection &section, QObject *parent)
        : QAbstractTableModel(parent), m_section(section)
    {
    }

    int rowCount(const QModelIndex &parent) const override
    {
        // A flat table: only the invalid root index has rows, so no index has children.
        return parent.isValid() ? 0 : static_cast<int>(m_section.rows.size());
    }
    int columnCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_section.columns.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        // Any role other than display and tool tip gives an empty QVariant, leaving the view's
        // defaults.
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
            return {};
        // A row may hold fewer values than there are columns; the missing cells show empty text,
        // e.g. a two-value row under three columns leaves column 2 blank.
        const QStringList &row = m_section.rows[static_cast<size_t>(index.row())];
        const QString text = index.column() < row.size() ? row[index.column()] : QString();
        // Names and definitions from the server are plain text, also in tool tips.
        return role == Qt::ToolTipRole ? plainTextToolTip(text) : text;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        // Column names label the top; a section past the names gets an empty label.
        if (orientation == Qt::Horizontal)
            return section < m_section.columns.size() ? m_section.columns[section] : QString();
        // Rows are numbered from 1, so row 0 shows "1"; makeDetailTable hides this header anyway.
        return section + 1;
    }

private:
    catalog::DetailSection m_section;
};

// A plain function so it can be stored in m_askSaveFile, through which exportDiagram asks for the
// target path.
QString saveFileWithDialog(QWidget *parent, const QString &title, const QString &path, const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, title, path, filter);
}

} // namespace

// The profile id is kept apart from the session so follow can recognise a later session of the
// same profile after this one is dropped; without a name the title reads "Loading…" until the
// detail arrives.
ObjectPage::ObjectPage(Session *session, const QString &database, catalog::ObjectKind kind, unsigned oid,
                       const QString &name, QWidget *parent)
    : WorkspacePage(parent), m_profileId(session ? session->profile().id : QUuid()), m_database(database),
      m_kind(kind), m_oid(oid),
      m_title(name.isEmpty() ? tr("Loading…") : name), m_headerLabel(new QLabel(this)),
      m_messageLabel(new QLabel(this)), m_tabs(new QTabWidget(this)), m_definitionView(new ResultTextView(this)),
      m_askSaveFile(saveFileWithDialog)
{
    QFont bold = m_headerLabel->font();
    bold.setWeight(QFont::Bold);
    m_headerLabel->setFont(bold);
    m_headerLabel->setMargin(4);
    // Object names come from the server, so the header never interprets them as rich text.
    m_headerLabel->setTextFormat(Qt::PlainText);
    m_headerLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_headerLabel->setObjectName(QStringLiteral("headerLabel"));
    m_messageLabel->setMargin(8);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    m_tabs->setDocumentMode(true);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    // Hidden until showDetail puts it in a tab; takeOutOfTabs hides it again.
    m_definitionView->hide();

    // Only kinds with a diagram get the diagram page, view and message; the rest of the page tests
    // these pointers before using them.
    if (catalog::hasDiagram(kind)) {
        m_diagramPage = new QWidget(this);
        m_diagramPage->setObjectName(QStringLiteral("diagramPage"));
        m_erdView = new ErdView(m_diagramPage);
        m_diagramMessage = new QLabel(m_diagramPage);
        m_diagramMessage->setTextFormat(Qt::PlainText);
        m_diagramMessage->setWordWrap(true);
        m_diagramMessage->setMargin(8);
        m_diagramMessage->setStyleSheet(QStringLiteral("color: #c62828;"));
        m_diagramMessage->setObjectName(QStringLiteral("diagramMessage"));
        m_diagramMessage->hide();
        auto *bar = new QToolBar(m_diagramPage);
        bar->setIconSize(QSize(16, 16));
        bar->addAction(Icons::themed(QStringLiteral("zoom-fit-best")), tr("Fit"), m_erdView, &ErdView::fitDiagram);
        bar->addAction(Icons::themed(QStringLiteral("zoom-in")), tr("Zoom In"), m_erdView, &ErdView::zoomIn);
        bar->addAction(Icons::themed(QStringLiteral("zoom-out")), tr("Zoom Out"), m_erdView, &ErdView::zoomOut);
        bar->addAction(Icons::themed(QStringLiteral("zoom-original")), tr("Actual Size"), m_erdView,
                       &ErdView::resetZoom);
        bar->addSeparator();

        auto *menu = new QMenu(bar);
        menu->setObjectName(QStringLiteral("diagramExportMenu"));
        // copyDiagram takes true for Mermaid and false for Graphviz DOT text.
        QAction *copyMermaid = menu->addAction(tr("Copy as Mermaid"), this, [this] { copyDiagram(true); });
        copyMermaid->setObjectName(QStringLiteral("copyMermaid"));
        QAction *copyGraphviz = menu->addAction(tr("Copy as Graphviz"), this, [this] { copyDiagram(false); });
        copyGraphviz->setObjectName(QStringLiteral("copyGraphviz"));
        menu->addSeparator();
        // Labels pair with the view's file filters by position; a filter beyond the labels is
        // shown under its own filter text.
        const QStringList labels{tr("Save as SVG…"), tr("Save as PNG…"), tr("Save as PDF…"), tr("Save as Graphviz…"),
                                 tr("Save as Mermaid…")};
        const QStringList filters = ErdView::fileFilters();
        for (qsizetype i = 0; i < filters.size(); ++i) {
            const QString filter = filters[i];
            menu->addAction(i < labels.size() ? labels[i] : filter, this, [this, filter] { exportDiagram(filter); });
        }
        // Enabled state is set each time the menu opens: with no nodes in the graph every entry is
        // disabled, as copyDiagram and exportDiagram would do nothing.
        connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            const bool any = !m_erdView->graph().nodes.empty();
            for (QAction *action : menu->actions())
                action->setEnabled(any);
        });
        auto *exportButton = new QToolButton(bar);
        exportButton->setIcon(Icons::themed(QStringLiteral("document-export"), QStringLiteral("document-save-as")));
        exportButton->setText(tr("Export"));
        exportButton->setToolTip(tr("Copy the diagram as Mermaid or Graphviz, or save it to a file"));
        exportButton->setMenu(menu);
        exportButton->setPopupMode(QToolButton::InstantPopup);
        exportButton->setToolButtonStyle(bar->toolButtonStyle());
        bar->addWidget(exportButton);
        auto *hint = new QLabel(tr("Drag to move a table, Ctrl+wheel to zoom, double-click a neighbour to open it."), bar);
        hint->setEnabled(false);
        bar->addWidget(hint);

        auto *layout = new QVBoxLayout(m_diagramPage);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(bar, 0);
        layout->addWidget(m_diagramMessage, 0);
        layout->addWidget(m_erdView, 1);
        // Hidden until showDetail adds it as the last tab.
        m_diagramPage->hide();

        // The diagram is loaded the first time its tab becomes current; showMessage clears
        // m_diagramLoaded, so it loads again after a message has replaced the detail.
        connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
            if (m_tabs->currentWidget() == m_diagramPage && !m_diagramLoaded)
                loadDiagram();
        });
        // A double-clicked neighbour opens as a Table page in this page's database.
        connect(m_erdView, &ErdView::tableActivated, this, [this](unsigned table) {
            emit objectRequested(m_session.data(), m_database, catalog::ObjectKind::Table, table);
        });
    }

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(m_headerLabel, 1);
    auto *headerBar = new QToolBar(this);
    headerBar->setIconSize(QSize(16, 16));
    // Both lambdas test m_session because onSessionState clears it on Disconnect while the actions
    // remain.
    m_reconnectAction = headerBar->addAction(Icons::reconnect(), tr("Reconnect"), this, [this] {
        if (m_session)
            emit reconnectRequested(m_session.data());
    });
    m_reconnectAction->setToolTip(tr("Close the connection to this server and open it again, e.g. when the network "
                                     "left it hanging"));
    m_disconnectAction = headerBar->addAction(Icons::disconnect(), tr("Disconnect"), this, [this] {
        if (m_session)
            emit disconnectRequested(m_session.data());
    });
    m_disconnectAction->setToolTip(tr("Disconnect from this server"));
    header->addWidget(headerBar);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(m_messageLabel, 0);
    layout->addWidget(m_tabs, 1);

    auto *refreshAction = new QAction(Icons::themed(QStringLiteral("view-refresh")), tr("Refresh"), this);
    refreshAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // Ctrl+R refreshes only while focus is within this page, so several open pages do not claim
    // the same shortcut.
    refreshAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(refreshAction, &QAction::triggered, this, &ObjectPage::refresh);
    addAction(refreshAction);

    if (session)
        attach(session);
    // Without a session both actions start disabled; onSessionState later sets them by the
    // session's state.
    m_reconnectAction->setEnabled(m_session);
    m_disconnectAction->setEnabled(m_session);
    // Runs the first load; without a session it shows "Not connected." at once.
    refresh();
}

ObjectPage::~ObjectPage() = default;

QColor ObjectPage::color() const
{
    // The profile's colour while a session is attached, an invalid colour otherwise.
    return m_session ? QColor::fromString(m_session->profile().color) : QColor();
}

void ObjectPage::attach(Session *session)
{
    m_session = session;
    // Only stores and connects; the caller updates the page, the constructor through refresh and
    // follow through onSessionState.
    connect(session, &Session::stateChanged, this, &ObjectPage::onSessionState);
}

void ObjectPage::follow(Session *session)
{
    // Accepts a session only while the page has none and only when it belongs to the remembered
    // profile; a page made without a session has a null id and never follows any.
    if (m_session || !session || m_profileId.isNull() || session->profile().id != m_profileId)
        return;
    attach(session);
    onSessionState();
    emit titleChanged();
}

void ObjectPage::refresh()
{
    pg::QueryRunner *runner = m_session ? m_session->runner(m_database) : nullptr;
    // The query texts depend only on the kind and oid, so the same list is sent on every refresh.
    const std::vector<QByteArray> texts = catalog::detailQueries(m_kind, m_oid);
    if (!runner) {
        showMessage(tr("Not connected."), false);
        return;
    }
    if (texts.empty()) {
        showMessage(tr("Nothing is shown for this kind of object."), false);
        return;
    }
    // Each refresh takes a new generation; answers of an earlier batch see a mismatch and are
    // dropped.
    const quint64 generation = ++m_generation;
    struct Batch
    {
        std::vector<pg::Result> results;
        QString firstError;
    };
    // One batch shared by every callback of this refresh; results are appended in the order the
    // answers arrive and passed to parseDetail in that order.
    auto batch = std::make_shared<Batch>();
    const size_t expected = texts.size();
    for (const QByteArray &sql : texts) {
        runner->run(sql, this, [this, generation, batch, expected](const pg::QueryOutcome &outcome) {
            if (generation != m_generation)
                return;
            // Only the first error is kept, but failed answers still count toward the total: with
            // three queries of which the second fails, the message shows that error after the
            // third answer.
            if (!outcome.error.isEmpty() && batch->firstError.isEmpty())
                batch->firstError = outcome.error;
            // An outcome without results adds an empty Result so the count still reaches the
            // expected size.
            batch->results.push_back(outcome.results.empty() ? pg::Result() : outcome.results.back());
            if (batch->results.size() < expected)
                return;
            if (!batch->firstError.isEmpty()) {
                showMessage(batch->firstError, true);
                return;
            }
            showDetail(catalog::parseDetail(m_kind, batch->results));
            // When the diagram tab is already current, currentChanged will not fire, so the
            // diagram is reloaded here.
            if (m_diagramPage && m_tabs->currentWidget() == m_diagramPage)
                loadDiagram();
        });
    }
}

void ObjectPage::takeOutOfTabs(QWidget *widget)
{
    // removeTab leaves the widget alive; reparenting it to the page keeps it owned while it is out
    // of the tabs.
    const int index = m_tabs->indexOf(widget);
    if (index >= 0)
        m_tabs->removeTab(index);
    widget->setParent(this);
    widget->hide();
}

void ObjectPage::clearTabs()
{
    // Tables of an earlier detail go at once; the definition and the diagram stay.
    while (m_tabs->count() > 0) {
        QWidget *widget = m_tabs->widget(0);
        m_tabs->removeTab(0);
        // Everything other than the two kept widgets is deleted later; the definition view and
        // diagram page are reused by the next showDetail.
        if (widget != m_definitionView && widget != m_diagramPage)
            widget->deleteLater();
    }
    // Called even when the widget is in no tab, where indexOf gives -1 and only the reparent and
    // hide happen.
    takeOutOfTabs(m_definitionView);
    if (m_diagramPage)
        takeOutOfTabs(m_diagramPage);
}

void ObjectPage::showMessage(const QString &text, bool error)
{
    // A message replaces the whole detail: tabs go, the diagram is emptied and marked unloaded, so
    // opening its tab later queries again.
    clearTabs();
    if (m_erdView)
        m_erdView->clear();
    if (m_diagramMessage)
        m_diagramMessage->hide();
    m_diagramLoaded = false;
    m_tabs->hide();
    m_definitionView->setText(QString());
    m_messageLabel->setStyleSheet(error ? QStringLiteral("color: #c62828;") : QString());
    m_messageLabel->setText(text);
    m_messageLabel->show();
}

void ObjectPage::showDetail(const catalog::ObjectDetail &detail)
{
    m_detail = detail;
    // An empty title means the object no longer exists; the message names it by the last known
    // title.
    if (detail.title.isEmpty()) {
        showMessage(tr("%1 is not there any more.").arg(m_title), true);
        return;
    }
    // The current tab is found again by its text after the rebuild; a count in the text that
    // changed, e.g. "Columns (5)" becoming "Columns (6)", does not match and the first tab stays
    // current.
    const QString current = m_tabs->currentIndex() >= 0 ? m_tabs->tabText(m_tabs->currentIndex()) : QString();
    clearTabs();
    m_headerLabel->setText(detail.title + QStringLiteral("  \u00b7  ") + detail.subtitle);
    m_messageLabel->hide();
    m_tabs->show();

    m_tabs->addTab(makeDetailTable(detail.overview, m_tabs), detail.overview.title);
    for (const catalog::DetailSection &section : detail.sections) {
        // An empty section shows its bare title, a filled one adds its row count, e.g. "Indexes
        // (3)".
        const QString text = section.rows.empty()
                                 ? section.title
                                 : QStringLiteral("%1 (%2)").arg(section.title).arg(section.rows.size());
        m_tabs->addTab(makeDetailTable(section, m_tabs), text);
    }
    if (!detail.definition.isEmpty()) {
        m_definitionView->setText(detail.definition);
        m_tabs->addTab(m_definitionView, tr("Definition"));
    }
    // The diagram page is always added last, after the detail tabs.
    if (m_diagramPage)
        m_tabs->addTab(m_diagramPage, tr("Diagram"));
    for (int i = 0; i < m_tabs->count(); ++i) {
        if (m_tabs->tabText(i) == current) {
            m_tabs->setCurrentIndex(i);
            break;
        }
    }
    // titleChanged is emitted only when the title actually differs.
    if (detail.title != m_title) {
        m_title = detail.title;
        emit titleChanged();
    }
}

QTableView *ObjectPage::makeDetailTable(const catalog::DetailSection &section, QWidget *parent)
{
    auto *view = new QTableView(parent);
    view->setModel(new DetailModel(section, view));
    view->setAlternatingRowColors(true);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    // Rows are sized from the font: its height plus 6 pixels.
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setStretchLastSection(true);
    // Columns are fitted to their contents once, when the table is made.
    view->resizeColumnsToContents();
    return view;
}

const catalog::ErdGraph &ObjectPage::graph() const
{
    // A static empty graph keeps the returned reference valid on pages without a diagram.
    static const catalog::ErdGraph none;
    return m_erdView ? m_erdView->graph() : none;
}

void ObjectPage::showDiagramError(const QString &text)
{
    // Shown above the view inside the diagram tab; the next loadDiagram hides it again.
    m_diagramMessage->setText(tr("Could not load the diagram: %1").arg(text));
    m_diagramMessage->show();
}

void ObjectPage::loadDiagram()
{
    // Returning here leaves m_diagramLoaded false, so the next switch to the tab tries again.
    if (!m_session || !m_erdView)
        return;
    pg::QueryRunner *runner = m_session->runner(m_database);
    if (!runner)
        return;
    // Marked before any answer arrives, so leaving the tab and coming back does not send a second
    // batch.
    m_diagramLoaded = true;
    m_diagramMessage->hide();
    // The current generation is taken, not advanced: a refresh or session change that advances it
    // drops this batch's answers.
    const quint64 generation = m_generation;
    // Database and Schema pages map to their own scopes; every other kind with a diagram uses the
    // Table scope.
    const catalog::ErdScope scope = m_kind == catalog::ObjectKind::Database ? catalog::ErdScope::Database
                                    : m_kind == catalog::ObjectKind::Schema ? catalog::ErdScope::Schema
                                                                            : catalog::ErdScope::Table;
    const std::vector<QByteArray> texts = catalog::erdQueries(scope, m_oid);
    // The page's own table is the diagram's focus, whatever kind of table it is.
    const quint32 focus = scope == catalog::ErdScope::Table ? m_oid : 0;
    // The tables are read on a worker while the keys are still on their way.
    auto tables = std::make_shared<QFuture<catalog::ErdGraph>>();
    // Shared across the batch so that after one error the later answers are ignored.
    auto failed = std::make_shared<bool>(false);
    auto answered = std::make_shared<size_t>(0);
    const size_t expected = texts.size();
    for (const QByteArray &sql : texts) {
        runner->run(sql, this, [this, generation, tables, failed, answered, expected,
                                focus](const pg::QueryOutcome &outcome) {
            if (generation != m_generation || *failed)
                return;
            if (!outcome.error.isEmpty()) {
                // Shown in the diagram tab; the rest of the batch is dropped.
                *failed = true;
                showDiagramError(outcome.error);
                return;
            }
            const pg::Result result = outcome.results.empty() ? pg::Result() : outcome.results.back();
            // at is the number of earlier answers. With two queries the first answer starts
            // parsing the tables and the second, as keys, places the diagram; with one query that
            // single answer both starts parsing and places it with an empty keys result.
            const size_t at = (*answered)++;
            if (at == 0)
                *tables = QtConcurrent::run([focus, result] { return catalog::parseErdTables(focus, result); });
            if (*answered == expected)
                placeDiagram(generation, *tables, at > 0 ? result : pg::Result());
        });
    }
}

// Reading the rows and laying the diagram out take seconds on a database of
// tens of thousands of tables: both run off this thread, then the view builds
// its scene in slices.
void ObjectPage::placeDiagram(quint64 generation, QFuture<catalog::ErdGraph> tables, pg::Result keys)
{
    // Carries the graph and its layout back from the worker in one result.
    struct Placed
    {
        catalog::ErdGraph graph;
        catalog::ErdLayout layout;
    };
    // Measured here, from the view's font, and copied into the worker's capture.
    const catalog::ErdMetrics metrics = m_erdView->metrics();
    auto *watcher = new QFutureWatcher<Placed>(this);
    // The watcher deletes itself once finished; a layout from an older generation is discarded
    // instead of shown.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_generation)
            return;
        Placed placed = watcher->future().takeResult();
        m_erdView->setPlacedGraph(std::move(placed.graph), std::move(placed.layout));
    });
    watcher->setFuture(QtConcurrent::run([metrics, tables, keys = std::move(keys)]() mutable {
        Placed placed;
        // Waiting here runs the tables' reading itself if no thread has begun it.
        placed.graph = tables.takeResult();
        catalog::addErdKeys(placed.graph, keys);
        // An empty graph is not laid out and keeps a default-constructed layout.
        if (!placed.graph.nodes.empty())
            placed.layout = catalog::layoutFor(placed.graph, metrics);
        return placed;
    }));
}

void ObjectPage::onSessionState()
{
    // Having no session is treated as Disconnected.
    const Session::State state = m_session ? m_session->state() : Session::Disconnected;
    const bool enabled = m_session && state != Session::Disconnected;
    m_reconnectAction->setEnabled(enabled);
    m_disconnectAction->setEnabled(enabled);
    switch (state) {
    case Session::Disconnected:
        // Answers still on their way (they fail with "Disconnected") must not
        // replace the message.
        ++m_generation;
        showMessage(tr("Not connected."), false);
        // A Disconnect ends this session for good: a later Connect makes another,
        // which the page follows.
        if (m_session) {
            // Every connection from the session to this page is cut, so no further state changes
            // reach it and follow can attach a new session.
            QObject::disconnect(m_session, nullptr, this, nullptr);
            m_session = nullptr;
            emit titleChanged();
        }
        break;
    case Session::Connecting:
        ++m_generation;
        showMessage(tr("Reconnecting…"), false);
        break;
    case Session::Connected:
        // refresh advances the generation itself and reloads the detail.
        refresh();
        break;
    case Session::Failed:
        ++m_generation;
        // The page reads through the profile's own connection, which may have
        // ended after it was made rather than failed to reconnect.
        if (m_session && m_session->connectionEnded())
            showMessage(tr("The connection ended: %1\nReconnect connects again.").arg(m_session->lastError().trimmed()),
                        true);
        else
            showMessage(tr("Could not reconnect: %1").arg(m_session ? m_session->lastError() : QString()), true);
        break;
    }
}

void ObjectPage::copyDiagram(bool mermaid)
{
    if (!m_erdView || m_erdView->graph().nodes.empty())
        return;
    const catalog::ErdGraph &graph = m_erdView->graph();
    QGuiApplication::clipboard()->setText(mermaid ? catalog::erdToMermaid(graph) : catalog::erdToDot(graph));
}

QString ObjectPage::proposedFileName(const QString &title, const QString &filter)
{
    // The first "*.ext" in the filter gives the suffix, and characters in the refused set become
    // underscores: title "a/b" with filter "PNG (*.png)" gives "a_b.png"; a filter without such a
    // pattern adds nothing.
    static const QRegularExpression suffixPattern(QStringLiteral("\\*(\\.\\w+)"));
    static const QRegularExpression refused(QStringLiteral("[\\\\/:*?\"<>|]"));
    QString name = title;
    name.replace(refused, QStringLiteral("_"));
    return name + suffixPattern.match(filter).captured(1);
}

// Asks before a file that exists is replaced; true also when there is none.
// False when the page went away while the question was open.
bool ObjectPage::mayReplace(const QString &path)
{
    const QFileInfo info(path);
    // A dangling symbolic link does not exist as a file but still counts as present, so replacing
    // it is asked about too.
    if (!info.exists() && !info.isSymLink())
        return true;
    // exec runs a nested event loop in which the page, and the box with it as a child, can be
    // deleted; the guarded pointers make the delete and the answer test harmless then.
    QPointer<ObjectPage> self(this);
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, tr("Export Diagram"),
                        tr("%1 already exists.\nDo you want to replace it?").arg(info.fileName()),
                        QMessageBox::Yes | QMessageBox::No, this);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    const int answer = box->exec();
    delete box;
    return self && answer == QMessageBox::Yes;
}

void ObjectPage::exportDiagram(const QString &filter)
{
    if (!m_erdView || m_erdView->graph().nodes.empty())
        return;
    static const QRegularExpression suffixPattern(QStringLiteral("\\*(\\.\\w+)"));
    // The filter's own suffix, e.g. ".svg", appended below when the chosen name lacks a known one.
    const QString suffix = suffixPattern.match(filter).captured(1);
    QSettings settings;
    const QString directory = settings.value(QLatin1String(lastDirectoryKey)).toString();
    const QString proposed = QDir(directory).filePath(proposedFileName(m_title, filter));
    QPointer<ObjectPage> self(this);
    // The dialog runs its own event loop, so the page may be gone when it returns.
    const QString chosen = m_askSaveFile(this, tr("Export Diagram"), proposed, filter);
    if (!self || chosen.isEmpty())
        return;
    // A name like "shop.customers" has a suffix, but not one of a format: it
    // gets the chosen filter's, like a name without any.
    QString path = chosen;
    // The test ignores case: "diagram.PNG" is kept as chosen and saved as PNG even under the SVG
    // filter, since saveDiagram follows the path's suffix.
    if (!ErdView::fileSuffixes().contains(QFileInfo(path).suffix().toLower()))
        path += suffix;
    // The directory is remembered before the replace question, so declining still keeps it for the
    // next export.
    config::rememberSetting(settings, QLatin1String(lastDirectoryKey), QFileInfo(path).absolutePath());
    // The file dialog asked about the name it returned, not about the one
    // completed here: a completed name that is taken gets the same question.
    if (path != chosen && !mayReplace(path))
        return;
    QString error;
    if (!m_erdView->saveDiagram(path, &error)) {
        // The error comes from saveDiagram and is shown as plain text, as the path may contain
        // markup characters.
        QMessageBox box(QMessageBox::Warning, tr("Export Diagram"), tr("Could not save %1:\n%2").arg(path, error),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

} // namespace tellmora
