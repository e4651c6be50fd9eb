#pragma once

#include "app/WorkspacePage.h"
#include "session/Session.h"

#include <QByteArray>
#include <QPointer>
#include <QUuid>

namespace tellmora {

namespace pg {
class Connection;
class QueryRunner;
}

class ResultView;

// A page that runs one query (a monitoring entry) on a connection of its own
// and follows its session through reconnects. A Disconnect leaves it without
// a session; the profile's next session, once connected, takes its place
// through follow().
class ResultPage : public WorkspacePage
{
    Q_OBJECT

public:
    ResultPage(Session *session, const QString &title, const QByteArray &sql, QWidget *parent = nullptr);

    Session *session() const { return m_session; }
    // The profile of the session the page was made for, also while it has none.
    const QUuid &profileId() const { return m_profileId; }
    const QByteArray &sql() const { return m_sql; }
    ResultView *view() const { return m_view; }

    QString title() const override;
    QColor color() const override;

    void openConnection();
    void refresh();
    // Takes up a session of the page's profile while the page has none, and
    // runs the query once that session is connected; any other session, or
    // one while the page still has its own, changes nothing.
    void follow(Session *session);

private:
    void attach(Session *session);
    void onSessionState(tellmora::Session::State state);
    void onSessionGone();
    void closeConnection(const QString &status);

    QPointer<Session> m_session;
    QUuid m_profileId;
    QString m_title;
    QByteArray m_sql;
    ResultView *m_view;
    pg::Connection *connection = nullptr;
    pg::QueryRunner *runner = nullptr;
};

} // namespace tellmora
