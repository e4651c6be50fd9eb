#pragma once

#include "PgTestServer.h"
#include "Wait.h"

#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#include "editor/SqlEditor.h"
#include "results/EditorPage.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "session/Session.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace tellmora::test {

// A connection browser over settings of its own with one profile on a fresh
// database of the test server; the password comes from a private pgpass file.
struct EditorPageFixture
{
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<ConnectionBrowser> browser;
    QString database;
    config::ConnectionProfile profile;

    explicit EditorPageFixture(const QString &prefix)
    {
        const PgTestServer &pg = PgTestServer::instance();
        database = pg.createDatabase(prefix);
        pg.exec(database, "GRANT ALL ON SCHEMA public TO " + pg.user.toUtf8());
        const QString passFile = dir.filePath(QStringLiteral("pgpass"));
        QFile file(passFile);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("no pgpass file");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(pg.port).arg(pg.user, pg.password).toUtf8());
        file.close();
        qputenv("PGPASSFILE", QFile::encodeName(passFile));

        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        profile.name = QStringLiteral("test server");
        profile.host = pg.host;
        profile.port = pg.port;
        profile.database = database;
        profile.user = pg.user;
        profile.sslMode = QStringLiteral("disable");
        profile.color = QStringLiteral("#2e7d32");
        profile.passwordMode = config::PasswordMode::None;
        profile.applicationName = QStringLiteral("tellmora-editor-test");
        config::ProfileStore(*settings).save(profile);
        browser = std::make_unique<ConnectionBrowser>(*settings, false, nullptr);
    }

    ~EditorPageFixture()
    {
        browser.reset();
        PgTestServer::instance().dropDatabase(database);
    }

    // Points the profile at a forwarder in front of the server, listening on
    // port, under a browser that reads the profile anew.
    void connectThrough(quint16 port)
    {
        const PgTestServer &pg = PgTestServer::instance();
        QFile pass(dir.filePath(QStringLiteral("pgpass")));
        if (!pass.open(QIODevice::Append))
            qFatal("no pgpass file");
        pass.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(port).arg(pg.user, pg.password).toUtf8());
        pass.close();
        profile.port = port;
        config::ProfileStore(*settings).save(profile);
        browser = std::make_unique<ConnectionBrowser>(*settings, false, nullptr);
    }

    // Ends the test at once, with the server's reason, when the session fails.
    Session *connect()
    {
        browser->connectProfile(profile.id);
        const Session *failed = nullptr;
        const bool ended = waitUntil([&] {
            for (const Session *session : browser->findChildren<Session *>(Qt::FindDirectChildrenOnly)) {
                if (session->state() == Session::Failed)
                    failed = session;
            }
            return failed || !browser->connectedSessions().empty();
        });
        if (failed)
            qFatal("the session failed to connect: %s", qPrintable(failed->lastError()));
        if (!ended)
            qFatal("the session did not connect");
        return browser->connectedSessions().front();
    }

    // A page on the session, its own connection ready; a failed one ends the test at once.
    std::unique_ptr<EditorPage> page(Session *session, const QString &title = QStringLiteral("Script 1"))
    {
        auto result = std::make_unique<EditorPage>(browser.get(), title, nullptr);
        result->setSession(session, QString());
        const auto state = [&] { return result->connection()->state(); };
        const bool ended =
            waitUntil([&] { return state() == pg::Connection::Ready || state() == pg::Connection::Failed; });
        if (state() == pg::Connection::Failed)
            qFatal("the page failed to connect: %s", qPrintable(result->connection()->lastError()));
        if (!ended)
            qFatal("the page did not connect");
        return result;
    }

    // As the ordinary role, which the page connects as.
    bool exec(const QByteArray &sql) const
    {
        QString error;
        const bool ok = PgTestServer::instance().exec(database, sql, &error, false);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }
    QStringList column(const QByteArray &sql) const { return PgTestServer::instance().column(database, sql, false); }

    // Whether the server still has that backend.
    bool backendGone(int pid) const
    {
        return column("SELECT count(*) FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid))
            == QStringList{QStringLiteral("0")};
    }

    // Waits until that backend waits on the server for event (its wait_event: SyncRep, PgSleep, advisory…).
    bool waitForWaitEvent(int pid, const QString &event) const
    {
        return waitForExternal([&] {
            return column("SELECT wait_event FROM pg_stat_activity WHERE pid = " + QByteArray::number(pid))
                == QStringList{event};
        });
    }

    // Waits until that backend waits for a lock.
    bool waitForLock(int pid) const
    {
        return waitForExternal([&] {
            return column("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = "
                          + QByteArray::number(pid))
                == QStringList{QStringLiteral("1")};
        });
    }
};

inline QString messagesOf(const EditorPage &page)
{
    page.resultPanel()->flushLog();
    return page.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->toPlainText();
}

inline ResultView &viewOf(const EditorPage &page)
{
    return *page.resultPanel()->resultView();
}

inline ResultModel &modelOf(const EditorPage &page)
{
    return *viewOf(page).model();
}

// The message the grid shows in place of rows.
inline QString shownMessage(const EditorPage &page)
{
    return viewOf(page).findChild<QLabel *>(QStringLiteral("messageLabel"))->text();
}

// Waits until the lookup has said whether the rows shown are editable.
inline bool waitTargetDecided(const ResultModel &model)
{
    return waitUntil([&] { return !model.editTarget().keyColumns.empty() || !model.editTarget().error.isEmpty(); });
}

inline bool waitTargetDecided(const EditorPage &page)
{
    return waitTargetDecided(modelOf(page));
}

// Waits until the page runs nothing and its connection is ready: not only
// no longer busy, as waitIdle asks, but connected again.
inline bool waitReady(const EditorPage &page)
{
    return waitUntil([&] { return page.connection()->state() == pg::Connection::Ready && !page.isRunning(); });
}

// Waits until the page runs nothing and its connection is ready again.
inline bool waitIdle(EditorPage &page, int safetyNetMs = SafetyNetMs)
{
    return waitUntil([&] { return !page.isRunning() && page.connection()->state() != pg::Connection::Busy; },
                     safetyNetMs);
}

// Puts the script in the editor, selects all of it and starts it.
inline void startScript(EditorPage &page, const QString &script)
{
    page.editor()->setText(script);
    page.editor()->setModified(false); // the close question is not about the script
    page.editor()->selectAll();
    page.run();
}

// The same, run to the end.
inline bool runScript(EditorPage &page, const QString &script, int safetyNetMs = SafetyNetMs)
{
    startScript(page, script);
    return waitIdle(page, safetyNetMs);
}

// Runs the query and waits until its rows are editable.
inline bool readEditable(EditorPage &page, const QString &sql)
{
    return runScript(page, sql) && waitTargetDecided(page) && !modelOf(page).editTarget().keyColumns.empty();
}

// Runs a step as a user would: the toolbar's Begin or Commit, else the text.
inline bool runStep(EditorPage &page, const QString &step)
{
    if (step == QLatin1String("begin"))
        page.beginAction->trigger();
    else if (step == QLatin1String("commit"))
        page.commitAction->trigger();
    else
        return runScript(page, step);
    return waitIdle(page);
}

} // namespace tellmora::test
