#pragma once

#include "PgTestServer.h"
#include "Wait.h"

#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#include "editor/SqlEditor.h"
#include "results/EditorPage.h"
#include "results/ResultPanel.h"
#include "session/Session.h"

#include <QApplication>
#include <QFile>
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
};

inline QString messagesOf(const EditorPage &page)
{
    page.resultPanel()->flushLog();
    return page.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->toPlainText();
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

} // namespace tellmora::test
