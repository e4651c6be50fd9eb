#pragma once

#include "app/WorkspacePage.h"
#include "session/Session.h"

#include <QByteArray>
#include <QPointer>

namespace tellmora {

namespace pg {
class Connection;
class QueryRunner;
}

class ResultView;

// A page that runs one query (a monitoring entry) on a connection of its own
// and follows its session through reconnects.
class ResultPage : public WorkspacePage
{
    Q_OBJECT

public:
    ResultPage(Session *session, const QString &title, const QByteArray &sql, QWidget *parent = nullptr);

    Session *session() const { return m_session; }
    const QByteArray &sql() const { return m_sql; }
    ResultView *view() const { return m_view; }

    QString title() const override;
    QColor color() const override;

    void openConnection();
    void refresh();

private:
    void onSessionState(tellmora::Session::State state);

    QPointer<Session> m_session;
    QString m_title;
    QByteArray m_sql;
    ResultView *m_view;
    pg::Connection *connection = nullptr;
    pg::QueryRunner *runner = nullptr;
};

} // namespace tellmora
