// ResultView's rows as they arrive, the runs that bring them and what they
// end with: status, messages and errors.

#include "results/ResultView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace tellmora {

namespace {
constexpr int FlushIntervalMs = 100;
}

ResultModel *ResultView::model() const
{
    flushPending();
    return m_model;
}

void ResultView::append(const pg::Result &result)
{
    // Rows are copied at once; the grid learns of them at most about ten
    // times a second, so a fast stream does not relayout and repaint the
    // grid for every chunk. The first rows are shown at once.
    const bool first = m_model->rowCount() == 0;
    m_model->appendDeferred(result);
    if (!m_sinceFlush.isValid() || m_sinceFlush.elapsed() >= FlushIntervalMs) {
        flushPending();
        m_sinceFlush.start();
        // Paint the first rows now rather than after the chunks queued behind them.
        if (first && m_model->rowCount() > 0 && m_grid->isVisible())
            m_grid->viewport()->repaint();
        return;
    }
    if (!m_flushTimer->isActive())
        m_flushTimer->start(int(std::max<qint64>(0, FlushIntervalMs - m_sinceFlush.elapsed())));
}

void ResultView::flushPending() const
{
    m_flushTimer->stop();
    if (m_model->announceRows())
        m_sinceFlush.start();
}

void ResultView::finish(const QString &status)
{
    flushPending();
    m_running = false;
    m_stopButton->hide();
    updateView(false);
    m_runAgainAction->setEnabled(bool(m_rerun));
    m_statusLabel->setText(status);
    emit finished();
}

void ResultView::showMessage(const QString &text)
{
    setMessage(text, false);
}

void ResultView::showError(const QString &text)
{
    m_stopButton->hide();
    setMessage(text, true);
}

void ResultView::setMessage(const QString &text, bool error)
{
    m_messageLabel->setText(text);
    // A style sheet repolishes the label even when it is the same.
    const QString style = error ? QStringLiteral("color: #c62828;") : QString();
    if (m_messageLabel->styleSheet() != style)
        m_messageLabel->setStyleSheet(style);
    m_stack->setCurrentWidget(m_messageLabel);
}

void ResultView::setHint(const QString &text)
{
    const bool shown = m_stack->currentWidget() == m_messageLabel && m_messageLabel->text() == m_hint;
    m_hint = text;
    if (shown)
        setMessage(m_hint, false);
}

void ResultView::setRerun(std::function<void()> function)
{
    m_rerun = std::move(function);
    m_runAgainAction->setEnabled(bool(m_rerun) && !m_running);
}

void ResultView::run(pg::QueryRunner *queryRunner, const QString &title, const QByteArray &query)
{
    m_runner = queryRunner;
    m_sql = query;
    m_titleLabel->setText(title);
    m_rerun = [this] { rerunQuery(); };
    m_runAgainAction->setEnabled(!m_running);
    rerunQuery();
}

void ResultView::detachRunner(const QString &status)
{
    m_runner = nullptr;
    // An answer still on its way is not this view's any more.
    ++m_generation;
    m_running = false;
    m_stopButton->hide();
    m_runAgainAction->setEnabled(bool(m_rerun));
    m_statusLabel->setText(status);
}

void ResultView::rerunQuery()
{
    // A closed connection would keep the job until someone opens it again.
    if (!m_runner || !m_runner->connection
        || m_runner->connection->state() == pg::Connection::State::Disconnected) {
        detachRunner(QString());
        setMessage(tr("Not connected"), true);
        return;
    }
    const qint64 mine = ++m_generation;
    m_running = true;
    m_runAgainAction->setEnabled(false);
    m_statusLabel->setText(tr("Running…"));
    m_stopButton->show();
    updateView(true);
    QElapsedTimer timer;
    timer.start();
    m_runner->run(m_sql, this, [this, mine, timer](const pg::QueryOutcome &outcome) {
        if (mine != m_generation)
            return;
        showOutcome(outcome, timer.elapsed());
    });
}

void ResultView::refresh()
{
    if (!m_rerun || m_running)
        return;
    if (m_model->hasChanges()) {
        const QString title = tr("Run Again");
        const QString text = tr("Running the query again discards the changes not saved yet.");
        const bool discard = discardQuestion
            ? discardQuestion(title, text)
            : QMessageBox::question(this, title, text, QMessageBox::Discard | QMessageBox::Cancel,
                                    QMessageBox::NoButton)
                == QMessageBox::Discard;
        if (!discard)
            return;
    }
    m_rerun();
}

void ResultView::commitTypedCell()
{
    // Moving the focus from the cell's editor to its grid closes the editor,
    // which hands the typed value to the model.
    QWidget *focus = QApplication::focusWidget();
    if (!focus || !isAncestorOf(focus))
        return;
    for (QWidget *widget = focus->parentWidget(); widget && widget != this; widget = widget->parentWidget()) {
        if (auto *items = qobject_cast<QAbstractItemView *>(widget)) {
            items->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void ResultView::stop()
{
    if (m_running && m_runner && m_runner->connection)
        m_runner->connection->cancel();
}

void ResultView::showOutcome(const pg::QueryOutcome &outcome, qint64 elapsedMs)
{
    QString status;
    if (!outcome.error.isEmpty()) {
        m_model->clear();
        m_stopButton->hide();
        setMessage(outcome.error, true);
        status = tr("%1 ms").arg(elapsedMs);
    } else {
        begin(m_titleLabel->text());
        if (!outcome.results.empty())
            m_model->append(outcome.results.back());
        status = tr("%n row(s), %1 ms", nullptr, m_model->rowCount()).arg(elapsedMs);
    }
    m_running = false;
    m_stopButton->hide();
    updateView(false);
    m_runAgainAction->setEnabled(bool(m_rerun));
    m_statusLabel->setText(status);
    emit finished();
}

void ResultView::setViewMode(ViewMode mode)
{
    if (mode == m_viewMode)
        return;
    m_viewMode = mode;
    if (m_viewTabs->currentIndex() != int(mode))
        m_viewTabs->setCurrentIndex(int(mode));
    updateView(false);
}

void ResultView::setSortable(bool sortable)
{
    m_grid->horizontalHeader()->setSortIndicatorClearable(true);
    m_grid->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    m_grid->setSortingEnabled(sortable);
}

void ResultView::setAllRowsFetched(bool fetched)
{
    m_allRowsFetched = fetched;
}

} // namespace tellmora
