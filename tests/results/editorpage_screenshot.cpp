// Shows an editor page with a script that has run (its result grid, an error
// mark and the Messages log), the questions asked for row edits not saved yet,
// rows that ended with their connection or transaction, the question about a
// running statement, a COMMIT waiting for a standby and one the server warned
// about, rows saved after a Reconnect, and rows cut short by a lost
// connection, and saves them in the light and the dark palette as
// editor-page-*.png in the folder given as the only argument. Needs the test
// server (TELLMORA_PG_ENV), whose COMMITs wait for a standby that never comes
// once a session turns synchronous_commit on.

#include "EditorPageFixture.h"
#include "../support/Screenshot.h"
#include "../support/WaitBoxExit.h"

#include "config/ProfileStore.h"
#include "results/ResultModel.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QSplitter>
#include <QStyle>

#include <cstdio>

using namespace tellmora;

namespace {

// Grid rows alternate in a shade of their own; disabled text and buttons grey out.
QPalette darkPalette()
{
    QPalette p = test::darkPalette();
    p.setColor(QPalette::AlternateBase, QColor(38, 38, 40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(110, 110, 110));
    return p;
}

// The session of the profile, once connected.
Session *sessionOf(ConnectionBrowser &browser, const QUuid &id)
{
    Session *found = nullptr;
    (void)test::waitUntil([&] {
        for (Session *session : browser.connectedSessions())
            if (session->profile().id == id)
                found = session;
        return found != nullptr;
    });
    return found;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: editorpage_screenshot FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QPalette light = QApplication::style()->standardPalette();
    test::EditorPageFixture f(QStringLiteral("screenshot"));
    f.exec("CREATE TABLE film (id int PRIMARY KEY, title text NOT NULL, released date, rating numeric(3,1));"
           "INSERT INTO film SELECT g, 'Film number ' || g, date '1990-01-01' + g * 37, (g % 90) / 10.0 "
           "FROM generate_series(1, 240) g;"
           "CREATE TABLE items (id int PRIMARY KEY, name text);");
    // A table of the same name in another schema, which a search path of the session picks.
    const test::PgTestServer &pg = test::PgTestServer::instance();
    pg.exec(f.database, "CREATE SCHEMA staging AUTHORIZATION " + pg.user.toUtf8());
    f.exec("CREATE TABLE staging.items (id int PRIMARY KEY, name text);");
    // A second profile on another database, for the page to switch to.
    const QString other = pg.createDatabase(QStringLiteral("screenshot_prod"));
    const auto dropOther = qScopeGuard([&] { pg.dropDatabase(other); });
    config::ConnectionProfile production = f.profile;
    production.id = QUuid::createUuid();
    production.name = QStringLiteral("production");
    production.database = other;
    production.color = QStringLiteral("#c62828");
    f.browser.reset();
    config::ProfileStore(*f.settings).save(production);
    f.browser = std::make_unique<ConnectionBrowser>(*f.settings, false, nullptr);
    Session *session = f.connect();
    f.browser->connectProfile(production.id);
    Session *productionSession = sessionOf(*f.browser, production.id);
    if (!productionSession)
        return 1;
    int failures = 0;
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        auto page = f.page(session);
        page->resize(1100, 760);
        page->show();
        if (!tellmora::test::waitForExposed(page.get()))
            return 1;
        const QString script = QStringLiteral("\\set minimum 7.5\n"
                                              "BEGIN;\n"
                                              "UPDATE film SET rating = rating + 0.1 WHERE id = 3;\n"
                                              "SELECT id, title, released, rating\n"
                                              "FROM film\n"
                                              "WHERE rating >= :minimum\n"
                                              "ORDER BY rating DESC, id;\n");
        test::runScript(*page, script);
        page->editor()->append(QStringLiteral("SELECT titel FROM film;\n"));
        page->editor()->setCursorPosition(qint64(0));
        page->resultPanel()->showResults();
        const QString name = dark ? QStringLiteral("dark") : QStringLiteral("light");
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-results-%1.png").arg(name))))
            ++failures;
        // A failing statement shows its mark and the red log line.
        page->editor()->setSelection(7, 0, 8, 0);
        page->run();
        test::waitIdle(*page);
        page->editor()->setCursorPosition(qint64(0));
        page->resultPanel()->showMessages();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-messages-%1.png").arg(name))))
            ++failures;
        page->rollback();
        test::waitIdle(*page);
        page->editor()->setText(QStringLiteral("SELECT * FROM film WHERE rating > 5 ORDER BY released"));
        page->explain(true);
        test::waitIdle(*page);
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-plan-%1.png").arg(name))))
            ++failures;

        // Closing the page, then switching its connection, with a row edit not saved yet.
        const auto shoot = [&](const QString &file, QMessageBox::StandardButton answer) {
            return [&, file, answer](QMessageBox &box) {
                box.show();
                if (!test::saveWidget(box, out.filePath(file.arg(name))))
                    ++failures;
                box.hide();
                return box.button(answer);
            };
        };
        const QString films = QStringLiteral("SELECT id, title, released, rating FROM film ORDER BY id LIMIT 30");
        ResultModel *model = page->resultPanel()->resultView()->model();
        if (!test::readEditable(*page, films))
            return 1;
        model->setValue(0, 1, QByteArray("Film number one, renamed"));
        page->prompts.box = shoot(QStringLiteral("editor-page-close-edits-%1.png"), QMessageBox::Cancel);
        if (page->maybeClose())
            return 1;
        page->prompts.box = shoot(QStringLiteral("editor-page-switch-edits-%1.png"), QMessageBox::Discard);
        if (!page->changeConnection(productionSession, QString()) || !test::waitReady(*page))
            return 1;
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-switched-%1.png").arg(name))))
            ++failures;
        page->prompts.box = [](QMessageBox &box) { return box.button(QMessageBox::Cancel); };
        if (!page->changeConnection(session, QString()) || !test::waitReady(*page))
            return 1;

        // Rows read in a transaction that the toolbar's Rollback then ends.
        test::runScript(*page, QStringLiteral("BEGIN"));
        if (!test::readEditable(*page, films))
            return 1;
        page->rollback();
        test::waitIdle(*page);
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-rolled-back-%1.png").arg(name))))
            ++failures;

        // A statement that fails after its first row.
        test::runScript(*page, QStringLiteral("SELECT g AS id, 10 / (2 - g) AS ratio FROM generate_series(1, 2) g"));
        page->resultPanel()->showResults();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-failed-row-%1.png").arg(name))))
            ++failures;

        // Closing the page while a statement that is no COMMIT runs.
        const int sleeper = page->connection()->backendPid();
        test::startScript(*page, QStringLiteral("SELECT pg_sleep(30)"));
        if (!f.waitForWaitEvent(sleeper, QStringLiteral("PgSleep")))
            return 1;
        page->prompts.box = shoot(QStringLiteral("editor-page-statement-running-%1.png"), QMessageBox::Cancel);
        if (page->maybeClose())
            return 1;
        page->cancel();
        if (!test::waitIdle(*page))
            return 1;
        page->prompts.box = [](QMessageBox &box) { return box.button(QMessageBox::Cancel); };

        // The toolbar's Commit waits for the standby, and closing the page waits for it in turn.
        f.exec("TRUNCATE items; INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');");
        const auto commitWaiting = [&](const QString &changed) {
            if (!test::runScript(*page, QStringLiteral("SET synchronous_commit = on")))
                return 0;
            page->beginAction->trigger();
            if (!test::waitIdle(*page) || !test::runScript(*page, changed))
                return 0;
            page->commitAction->trigger();
            const int pid = page->connection()->backendPid();
            return f.waitForWaitEvent(pid, QStringLiteral("SyncRep")) ? pid : 0;
        };
        const int waiting = commitWaiting(QStringLiteral("UPDATE items SET name = 'changed' WHERE id = 1"));
        if (waiting == 0)
            return 1;
        {
            // The page shows this box itself, without asking through its prompts.
            test::WaitBoxExit box(QStringLiteral("Committing"), QStringLiteral("&Stop Waiting"));
            bool saved = false;
            const QString path = out.filePath(QStringLiteral("editor-page-committing-%1.png").arg(name));
            box.whenShown = [&](QMessageBox &shown) { saved = test::saveWidget(shown, path); };
            if (page->maybeClose() || box.shown != 1)
                return 1;
            if (!saved)
                ++failures;
        }
        if (!test::waitReady(*page) || !test::waitForExternal([&] { return f.backendGone(waiting); }))
            return 1;

        // The same wait cut short from elsewhere: committed, with the server's warning.
        const int warned = commitWaiting(QStringLiteral("UPDATE items SET name = 'changed again' WHERE id = 2"));
        if (warned == 0 || f.column("SELECT pg_cancel_backend(" + QByteArray::number(warned) + ")")
                               != QStringList{QStringLiteral("t")})
            return 1;
        if (!test::waitIdle(*page) || !test::waitUntil([&] {
                return test::messagesOf(*page).contains(QStringLiteral("Committed, with the server's warning"));
            }))
            return 1;
        page->resultPanel()->showMessages();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-commit-warning-%1.png").arg(name))))
            ++failures;
        if (!test::runScript(*page, QStringLiteral("SET synchronous_commit = off")))
            return 1;

        // Rows of staging.items, read under the session's search path, saved after a Reconnect:
        // shown as saved, read-only, as the new backend would read public.items instead.
        f.exec("TRUNCATE staging.items; INSERT INTO staging.items "
               "SELECT g, 'staging item ' || g FROM generate_series(1, 6) g;");
        if (!test::runScript(*page, QStringLiteral("SET search_path = staging, public"))
            || !test::readEditable(*page, QStringLiteral("SELECT id, name FROM items")))
            return 1;
        model->setValue(1, 1, QByteArray("renamed"));
        if (!f.browser->reconnectProfile(f.profile.id, true))
            return 1;
        session = sessionOf(*f.browser, f.profile.id);
        if (!session || !test::waitReady(*page) || !model->hasChanges())
            return 1;
        page->saveChanges(false);
        if (!test::waitIdle(*page) || model->hasChanges())
            return 1;
        page->resultPanel()->showResults();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-saved-not-refreshed-%1.png").arg(name))))
            ++failures;
        page->resultPanel()->showMessages();
        if (!test::saveWidget(*page,
                              out.filePath(QStringLiteral("editor-page-saved-not-refreshed-messages-%1.png").arg(name))))
            ++failures;

        // A row, then the page's connection ends, then the profile's too.
        test::runScript(*page, QStringLiteral("SELECT 1 AS id, 'first row' AS label, "
                                              "pg_terminate_backend(pg_backend_pid()) AS ended"));
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-lost-row-%1.png").arg(name))))
            ++failures;
        (void)pg.exec(f.database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = current_database() AND pid <> pg_backend_pid()");
        if (!test::waitForExternal([&] { return session->state() == Session::Failed; })
            || !test::waitUntil([&] { return test::messagesOf(*page).contains(QStringLiteral("use Reconnect")); }))
            return 1;
        page->resultPanel()->showResults();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-lost-results-%1.png").arg(name))))
            ++failures;
        page->resultPanel()->showMessages();
        if (!test::saveWidget(*page, out.filePath(QStringLiteral("editor-page-lost-messages-%1.png").arg(name))))
            ++failures;
        page->editor()->setModified(false);
        page.reset();
        if (!f.browser->reconnectProfile(f.profile.id, false))
            return 1;
        session = sessionOf(*f.browser, f.profile.id);
        if (!session || !test::waitUntil([&] { return session->state() == Session::Connected; }))
            return 1;
    }
    return failures == 0 ? 0 : 1;
}
