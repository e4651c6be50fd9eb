// An editor page: how it is built (actions, layout, signals), the questions
// it asks, and its log.

#include "results/EditorPage.h"

#include "browser/ConnectionBrowser.h"
#include "browser/Icons.h"
#include "editor/SqlEditor.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QSaveFile>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tellmora {

EditorPage::Job::Sink::Sink() = default;
EditorPage::Job::Sink::~Sink() = default;

EditorPage::EditorPage(ConnectionBrowser *browser, const QString &title, QWidget *parent)
    : WorkspacePage(parent)
    , m_browser(browser)
    , m_baseTitle(title)
    , m_editor(new SqlEditor(this))
    , m_resultPanel(new ResultPanel(this))
    , m_connectionBox(new QComboBox(this))
    , m_statusLabel(new QLabel(this))
    , m_transactionLabel(new QLabel(this))
    , m_connection(new pg::Connection(this))
{
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setObjectName(QStringLiteral("pageStatusLabel"));
    m_transactionLabel->setObjectName(QStringLiteral("transactionLabel"));

    createActions();
    buildLayout();
    connectSignals();

    updateSessions();
    updateActions();
    updateStatus();
}

void EditorPage::createActions()
{
    auto makeAction = [this](const QString &text, const QIcon &icon, const QKeySequence &shortcut,
                             const QString &toolTip) {
        auto *action = new QAction(icon, text, this);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        if (!shortcut.isEmpty())
            action->setShortcut(shortcut);
        QString tip = toolTip;
        if (tip.isEmpty()) {
            tip = QString(text).remove(QLatin1Char('&'));
            if (!shortcut.isEmpty())
                tip = tr("%1 (%2)").arg(tip, shortcut.toString(QKeySequence::NativeText));
        }
        action->setToolTip(tip);
        addAction(action);
        return action;
    };
    runAction = makeAction(tr("&Run Statement"), Icons::themed(QStringLiteral("media-playback-start")),
                           QKeySequence(Qt::CTRL | Qt::Key_Return), {});
    explainAction = makeAction(tr("&Explain"), Icons::themed(QStringLiteral("view-list-tree")),
                               QKeySequence(Qt::CTRL | Qt::Key_E), {});
    explainAnalyzeAction = makeAction(tr("Explain &Analyze"), Icons::themed(QStringLiteral("chronometer")),
                                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), {});
    cancelAction = makeAction(tr("&Cancel"), Icons::themed(QStringLiteral("process-stop")),
                              QKeySequence(Qt::CTRL | Qt::Key_Period), {});
    beginAction = makeAction(tr("&Begin"), {}, {}, tr("Begin a transaction"));
    commitAction = makeAction(tr("C&ommit"), {}, {}, tr("Commit the transaction"));
    rollbackAction = makeAction(tr("Ro&llback"), {}, {}, tr("Roll the transaction back"));
    reconnectAction = makeAction(tr("Reco&nnect"), Icons::reconnect(), {},
                                 tr("Close the connection to this server and open it again, e.g. when the "
                                    "network left a statement hanging"));
    disconnectAction = makeAction(tr("&Disconnect"), Icons::disconnect(), {}, tr("Disconnect from this server"));
    connect(runAction, &QAction::triggered, this, &EditorPage::run);
    connect(explainAction, &QAction::triggered, this, [this] { explain(false); });
    connect(explainAnalyzeAction, &QAction::triggered, this, [this] { explain(true); });
    connect(cancelAction, &QAction::triggered, this, &EditorPage::cancel);
    connect(beginAction, &QAction::triggered, this, &EditorPage::begin);
    connect(commitAction, &QAction::triggered, this, &EditorPage::commit);
    connect(rollbackAction, &QAction::triggered, this, &EditorPage::rollback);
    connect(reconnectAction, &QAction::triggered, this, [this] {
        // A copy: the browser may delete the session while its question is open.
        if (m_session && this->m_browser) {
            const QUuid id = m_session->profile().id;
            this->m_browser->reconnectProfile(id, true);
        }
    });
    connect(disconnectAction, &QAction::triggered, this, [this] {
        if (m_session && this->m_browser) {
            const QUuid id = m_session->profile().id;
            this->m_browser->disconnectProfile(id, true);
        }
    });
    // Ctrl with the keypad's Enter runs as well.
    auto *enterRun = new QAction(this);
    enterRun->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter)));
    enterRun->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(enterRun);
    connect(enterRun, &QAction::triggered, this, &EditorPage::run);
}

void EditorPage::buildLayout()
{
    m_connectionBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_connectionBox->setToolTip(tr("Connection this editor runs statements on"));
    connect(m_connectionBox, &QComboBox::activated, this, &EditorPage::onConnectionChosen);

    auto *toolBar = new QToolBar(this);
    toolBar->setIconSize(QSize(16, 16));
    toolBar->addWidget(m_connectionBox);
    toolBar->addAction(reconnectAction);
    toolBar->addAction(disconnectAction);
    toolBar->addSeparator();
    toolBar->addAction(runAction);
    toolBar->addAction(explainAction);
    toolBar->addAction(explainAnalyzeAction);
    toolBar->addAction(cancelAction);
    toolBar->addSeparator();
    toolBar->addWidget(m_transactionLabel);
    toolBar->addWidget(m_statusLabel);
    for (QAction *action : {beginAction, commitAction, rollbackAction}) {
        toolBar->addAction(action);
        if (auto *button = qobject_cast<QToolButton *>(toolBar->widgetForAction(action)))
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(m_editor);
    splitter->addWidget(m_resultPanel);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter);
}

void EditorPage::connectSignals()
{
    connect(m_connection, &pg::Connection::resultReady, this, &EditorPage::onResult);
    connect(m_connection, &pg::Connection::queryFinished, this, &EditorPage::onFinished);
    connect(m_connection, &pg::Connection::stateChanged, this, &EditorPage::onConnectionState);
    connect(m_connection, &pg::Connection::notice, this, [this](const QString &text) {
        // A FATAL notice ends the connection and becomes its failure's text,
        // which is logged (in red) when the failure arrives.
        if (failureLogged(text) || text.startsWith(QLatin1String("FATAL:"))
            || text.startsWith(QLatin1String("PANIC:")) || m_warningsLogged.removeOne(text))
            return;
        // The server sends a COMMIT's warning (a standby that did not confirm
        // it) as soon as it is raised, and may answer much later: the warning
        // is said once, with the outcome, whichever is read first. A wait for
        // that outcome also knows it once later jobs (what the page asks of
        // the rows shown) have sent warnings() of their own.
        const bool commitWarning = m_connection->warnings().contains(text)
            || (m_commitOutcomeAwaited && m_lastFinalWarnings.contains(text));
        if (commitWarning && (m_commitOutcomeAwaited || commitInFlight())) {
            m_warningsHeld << text;
            return;
        }
        log(text);
    });
    connect(m_connection, &pg::Connection::cancelFailed, this, [this](const QString &message) {
        log(tr("The cancel request failed: %1. The statement was not cancelled and may still be running.")
                .arg(message),
            true);
    });
    if (m_browser)
        connect(m_browser, &ConnectionBrowser::sessionsChanged, this, &EditorPage::updateSessions);
    connect(m_editor, &QsciScintilla::modificationChanged, this, &WorkspacePage::titleChanged);
    ResultView *view = m_resultPanel->resultView();
    connect(view, &ResultView::saveRequested, this, [this] { saveChanges(true); });
    connect(view, &ResultView::exportAllRequested, this, &EditorPage::exportAll);
    view->discardQuestion = [this](const QString &title, const QString &text) {
        return askDiscardRowEdits(title, text);
    };
    connect(m_editor, &SqlEditor::objectActivated, this,
            [this](quint32 oid, catalog::ObjectKind kind, const QString &) {
                if (m_session)
                    emit objectRequested(m_session, m_database, kind, oid);
            });

    m_editor->snapshotProvider = [page = QPointer<EditorPage>(this)]() -> std::shared_ptr<const catalog::Snapshot> {
        if (!page || !page->m_session)
            return {};
        return page->m_session->snapshot(page->m_database);
    };
}

EditorPage::~EditorPage()
{
    // No result, end-of-job or state slot may run while the members go.
    disconnect(m_connection, nullptr, this, nullptr);
    m_onBatchEnd = nullptr;
}

// Questions ------------------------------------------------------------------

QAbstractButton *EditorPage::ask(QMessageBox *box)
{
    // The box is a child of the page: when the page goes while it is open,
    // the box goes with it and the guard reads null.
    QPointer<QMessageBox> guard(box);
    if (prompts.box)
        return prompts.box(*box);
    box->exec();
    return guard ? guard->clickedButton() : nullptr;
}

int EditorPage::runDialog(QDialog *dialog)
{
    if (prompts.dialog)
        return prompts.dialog(*dialog);
    return dialog->exec();
}

bool EditorPage::maybeClose()
{
    return closeFor(tr("closing it"));
}

bool EditorPage::maybeQuit()
{
    return closeFor(tr("quitting"));
}

bool EditorPage::closeFor(const QString &what)
{
    // A close or switch already waiting for the server decides.
    if (m_endingTransaction)
        return false;
    m_endedAtQuestion = Ended::Nothing;
    m_closingFor = what;
    // A cell still being typed in is a row change too.
    ResultView *view = m_resultPanel->resultView();
    view->commitTypedCell();
    QPointer<EditorPage> self(this);
    if (!maybeSave() || !self)
        return false;
    // A COMMIT on its way first: a save's own may make the row edits final.
    if (!awaitCommitBefore(what, true) || !self)
        return false;
    // Row edits not saved yet are dropped with the page: asked as Run Again
    // asks, after the script's question so that each is named in turn.
    if (view->model()->hasChanges()
        && !askDiscardRowEdits(tr("Unsaved Row Changes"),
                               tr("Closing %1 discards the row changes not saved yet.").arg(titleText(false)), what))
        return false;
    const bool agreed = self && maybeEndTransaction(what, true);
    return self && agreed;
}

void EditorPage::log(const QString &text, bool error)
{
    m_resultPanel->log(text, error);
}

void EditorPage::logCommitWarnings(const QString &text, const QStringList &warnings)
{
    for (const QString &warning : warnings) {
        if (!m_warningsHeld.removeOne(warning))
            m_warningsLogged.append(warning);
    }
    log(text.arg(warnings.join(QLatin1Char('\n'))), true);
}

void EditorPage::releaseHeldWarnings()
{
    if (m_commitOutcomeAwaited)
        return;
    for (const QString &warning : std::exchange(m_warningsHeld, QStringList()))
        log(warning);
}

} // namespace tellmora
