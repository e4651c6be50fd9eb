/*
 * Runs one fixed query on a connection the page owns, tied to a session's lifecycle. The
 * constructor attaches the session if there is one and runs the query at once. attach() hooks the
 * session's state and destruction signals. onSessionState() opens the connection and reruns on
 * Connected, closes it on Connecting or a real failure, and drops the session on Disconnected.
 * follow() later attaches a new session of the same profile.
 */
#include "results/ResultPage.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "results/ResultView.h"

#include <QVBoxLayout>

namespace tellmora {

// Without a session the profile id stays null, so follow() will never take up any session for this
// page.
ResultPage::ResultPage(Session *session, const QString &title, const QByteArray &sql, QWidget *parent)
    : WorkspacePage(parent)
    , m_profileId(session ? session->profile().id : QUuid())
    , m_title(title)
    , m_sql(sql)
    , m_view(new ResultView(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->setSortable(true);
    if (session)
        attach(session);
    // This runs even before a connection is open; refresh() then hands the view a null runner.
    refresh();
}

QString ResultPage::title() const
{
    return m_title;
}

QColor ResultPage::color() const
{
    if (!m_session)
        return {};
    return QColor::fromString(m_session->profile().color);
}

void ResultPage::attach(Session *session)
{
    m_session = session;
    setToolTip(session->profile().displayName());
    connect(session, &Session::stateChanged, this, &ResultPage::onSessionState);
    connect(session, &QObject::destroyed, this, &ResultPage::onSessionGone);
    if (session->state() == Session::Connected)
        openConnection();
}

void ResultPage::follow(Session *session)
{
    // Skipped when the page still has a session, the argument is null, the page was made without a
    // profile, or the profile differs.
    if (m_session || !session || m_profileId.isNull() || session->profile().id != m_profileId)
        return;
    attach(session);
    if (session->state() == Session::Connected)
        refresh();
    emit titleChanged();
}

void ResultPage::openConnection()
{
    if (!m_session)
        return;
    // The connection and runner are made on the first open only; later opens reuse them.
    if (!connection) {
        connection = new pg::Connection(this);
        runner = new pg::QueryRunner(connection, this);
    }
    connection->open(m_session->profile().conninfo(m_session->credentials().password, QString(),
                                                   m_session->endpoint()));
}

void ResultPage::refresh()
{
    pg::QueryRunner *use = nullptr;
    // Only a connection that is neither Disconnected nor Failed gets the runner; otherwise the
    // view runs with null.
    if (m_session && connection && connection->state() != pg::Connection::Disconnected
        && connection->state() != pg::Connection::Failed)
        use = runner;
    // For example, a profile shown as "db1" and the title "Locks" give "db1: Locks".
    const QString label =
        m_session ? m_session->profile().displayName() + QLatin1String(": ") + m_title : m_title;
    m_view->run(use, label, m_sql);
}

// The page's connection ends with its session's: a query still on it fails
// with "Disconnected", and the view then waits for nothing.
void ResultPage::closeConnection(const QString &status)
{
    if (connection)
        connection->close();
    m_view->detachRunner(status);
}

void ResultPage::onSessionState(Session::State state)
{
    switch (state) {
    case Session::Connected:
        openConnection();
        refresh();
        break;
    case Session::Connecting:
        closeConnection(tr("Connecting…"));
        break;
    case Session::Failed:
        // Only the profile's own connection ended: this page's lives on
        // (through the same tunnel) until Reconnect.
        if (!m_session || !m_session->connectionEnded())
            closeConnection(tr("Connection failed"));
        break;
    case Session::Disconnected:
        // A Disconnect ends this session for good: a later Connect makes another.
        closeConnection(tr("Not connected"));
        // All of the old session's signals are cut before the pointer is cleared, so its later
        // state changes never reach this page.
        QObject::disconnect(m_session, nullptr, this, nullptr);
        m_session = nullptr;
        break;
    }
    emit titleChanged();
}

void ResultPage::onSessionGone()
{
    closeConnection(tr("Not connected"));
    emit titleChanged();
}

} // namespace tellmora
