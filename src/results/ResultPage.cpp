#include "results/ResultPage.h"

#include "pg/Connection.h"
#include "pg/QueryRunner.h"
#include "results/ResultView.h"

#include <QVBoxLayout>

namespace tellmora {

ResultPage::ResultPage(Session *session, const QString &title, const QByteArray &sql, QWidget *parent)
    : WorkspacePage(parent)
    , m_session(session)
    , m_title(title)
    , m_sql(sql)
    , m_view(new ResultView(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->setSortable(true);
    if (m_session) {
        setToolTip(m_session->profile().displayName());
        connect(m_session, &Session::stateChanged, this, &ResultPage::onSessionState);
        if (m_session->state() == Session::Connected)
            openConnection();
    }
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

void ResultPage::openConnection()
{
    if (!m_session)
        return;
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
    if (m_session && connection && connection->state() != pg::Connection::Disconnected
        && connection->state() != pg::Connection::Failed)
        use = runner;
    const QString label =
        m_session ? m_session->profile().displayName() + QLatin1String(": ") + m_title : m_title;
    m_view->run(use, label, m_sql);
}

void ResultPage::onSessionState(Session::State state)
{
    if (state == Session::Connected) {
        openConnection();
        refresh();
    } else if (connection) {
        connection->close();
    }
    emit titleChanged();
}

} // namespace tellmora
