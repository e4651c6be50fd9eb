// Shows the connections panel with a connected profile opened down to a table's
// columns, then with that profile's connection ended by the server and the
// message box that says so, and the connection dialog's four tabs, and saves
// them in the light and the dark palette in the folder given as the only
// argument. Needs the test server of tests/harness/pg-server (TELLMORA_PG_ENV).
// Run in a private keyring (tests/harness/keyring-run), it also shows the notice
// that a locked keychain still holds the password of a deleted profile.

#include "browser/BrowserModel.h"
#include "browser/ConnectionBrowser.h"
#include "browser/ConnectionDialog.h"
#include "config/PasswordStore.h"
#include "config/ProfileStore.h"
#include "pg/QueryRunner.h"
#include "session/Session.h"

#include "DialogRobot.h"
#include "PgTestServer.h"
#include "SecretService.h"

#include "../support/Screenshot.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <cstdio>
#include <utility>

using namespace tellmora;
using test::expandTo;

namespace {

// Tooltips, placeholders and disabled text show in the dialog.
QPalette darkPalette()
{
    // Starts from the shared dark palette and overrides only these roles; the three disabled roles
    // share one grey, so disabled text in fields, labels and buttons looks alike.
    QPalette p = test::darkPalette();
    const QColor window(45, 45, 48), text(220, 220, 220);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return p;
}

bool save(QWidget &widget, const QString &path)
{
    // Handles queued events first, such as the repaint after a palette change or a tab switch, so
    // the grabbed picture shows the widget's current state and not the previous one.
    QApplication::processEvents();
    return test::savePicture(widget.grab(), path);
}

// Every profile points at the test server's host, port and user, opens the postgres database
// without SSL, and keeps the default password mode; callers change the fields that differ after
// the call.
config::ConnectionProfile profile(const QString &name, const QString &color)
{
    const test::PgTestServer &server = test::PgTestServer::instance();
    config::ConnectionProfile p;
    p.name = name;
    p.color = color;
    p.host = server.host;
    p.port = server.port;
    p.database = QStringLiteral("postgres");
    p.user = server.user;
    p.sslMode = QStringLiteral("disable");
    return p;
}

// Deletes a profile whose password the keychain holds while the keychain is
// locked, and saves the notice that it still holds the entry.
bool saveKeychainNotice(const QDir &out, const QPalette &light, const config::ConnectionProfile &base)
{
    using Secret = config::PasswordStore::Secret;
    // A settings file of its own, removed when the function returns, so the profiles saved by main
    // do not show in this browser.
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("keychain.ini")), QSettings::IniFormat);
    config::ConnectionProfile billing = base;
    // The base is a copy of another profile, so billing gets a new id to be a profile of its own.
    billing.id = QUuid::createUuid();
    billing.name = QStringLiteral("billing");
    billing.passwordMode = config::PasswordMode::Save;
    // Saved with the Save password mode, so deleting it has a keychain entry to deal with.
    config::ProfileStore(settings).save(billing);
    {
        // The store lives only in this block; its write reports through the callback, bound to
        // context, whether the keychain took the password.
        config::PasswordStore store(settings, true);
        QObject context;
        std::optional<bool> written;
        store.write(billing.id, Secret::Database, QStringLiteral("not-a-real-password"), &context,
                    [&](bool inKeychain) { written = inKeychain; });
        // Fails when the callback never came or the password did not go into the keychain, since
        // the notice is only about a keychain entry.
        if (!test::waitUntil([&] { return written.has_value(); }) || !*written) {
            std::fprintf(stderr, "the keychain did not take the password\n");
            return false;
        }
    }
    // Locks the default collection over the Secret Service, so the delete below cannot remove the
    // password and must say that it is kept.
    if (!test::callSecretService(QStringLiteral("Lock"),
                                 {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")})) {
        std::fprintf(stderr, "could not lock the keychain\n");
        return false;
    }
    // Reads the temporary settings, which hold only billing.
    ConnectionBrowser browser(settings, true, nullptr);
    browser.resize(380, 620);
    browser.show();
    if (!test::waitForExposed(&browser))
        return false;
    auto *model = browser.findChild<BrowserModel *>();
    // Makes the billing row current, so Delete Connection acts on it.
    browser.findChild<QTreeView *>()->setCurrentIndex(model->profileIndex(billing.id));
    QAction *remove = nullptr;
    // Matched by the full text with its '&' mnemonic: renaming the action leaves remove null and
    // the function returns false.
    for (QAction *action : browser.actions()) {
        if (action->text() == QStringLiteral("&Delete Connection"))
            remove = action;
    }
    if (!remove)
        return false;
    {
        // Answers the confirmation with Yes; leaving the block removes the robot's event filter,
        // so the notice that follows stays open to be pictured instead of being closed or answered
        // No.
        test::DialogRobot robot;
        robot.questionAnswers << QMessageBox::Yes;
        remove->trigger();
        // Exactly one question must have shown, the confirmation.
        if (robot.questions.size() != 1)
            return false;
    }
    QMessageBox *notice = nullptr;
    (void)test::waitForExternal([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(top); box && box->isVisible())
                notice = box;
        }
        return notice != nullptr;
    });
    if (!notice) {
        std::fprintf(stderr, "no notice about the keychain\n");
        return false;
    }
    bool saved = true;
    // The light picture first, then the dark one; "&& saved" comes last so the second picture is
    // still tried after the first failed.
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        const QString file = QStringLiteral("keychain-kept-%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        saved = test::saveWidget(*notice, out.filePath(file)) && saved;
    }
    // Puts the light palette back so the rest of the run is unaffected.
    QApplication::setPalette(light);
    notice->close();
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Exactly one argument, the output folder; anything else exits with status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // The light palette comes from switching to the Fusion style, and every picture returns to it.
    const QPalette light = test::useFusion();
    QApplication::setPalette(light);

    const test::PgTestServer &server = test::PgTestServer::instance();
    // An empty name means the database could not be made.
    const QString database = server.createDatabase(QStringLiteral("shop"));
    if (database.isEmpty())
        return 1;
    // Tables, a view and a sequence give the tree several kinds of objects; orders, with its total
    // column, is the table opened down to its columns.
    server.exec(database, "CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL);"
                          "CREATE TABLE orders (id bigint PRIMARY KEY, customer_id int REFERENCES customers,"
                          " total numeric(12,2));"
                          "CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 1000;"
                          "CREATE SEQUENCE invoice_numbers;");

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    config::ProfileStore store(settings);
    config::ConnectionProfile production = profile(QStringLiteral("production"), QStringLiteral("#2e7d32"));
    production.database = database;
    production.passwordMode = config::PasswordMode::None;
    // These profiles supply no password, so libpq takes it from PGPASSWORD.
    qputenv("PGPASSWORD", server.password.toUtf8());
    store.save(production);
    config::ConnectionProfile staging = profile(QStringLiteral("staging"), QStringLiteral("#1565c0"));
    // Staging is never connected; it shows as a plain row.
    store.save(staging);
    config::ConnectionProfile broken = profile(QStringLiteral("reporting"), QStringLiteral("#c77c02"));
    // Port 1 makes the connect fail, so the panel shows a failed row beside the connected one.
    broken.port = 1; // nothing listens there: the row shows the failure
    broken.passwordMode = config::PasswordMode::None;
    store.save(broken);
    // No name and no colour, pointing at localhost:5432; it is never connected and shows as it is
    // listed.
    config::ConnectionProfile local = profile(QString(), QString());
    local.host = QStringLiteral("localhost");
    local.port = 5432;
    store.save(local);

    int status = 0;
    {
        ConnectionBrowser browser(settings, false, nullptr);
        browser.resize(380, 620);
        browser.show();
        if (!tellmora::test::waitForExposed(&browser))
            return 1;
        auto *model = browser.findChild<BrowserModel *>();
        auto *view = browser.findChild<QTreeView *>();
        // Both connects start together; only production can succeed, so the wait below is for
        // exactly one connected session.
        browser.connectProfile(broken.id);
        browser.connectProfile(production.id);
        if (!tellmora::test::waitUntil([&] { return browser.connectedSessions().size() == 1; })) {
            // Prints the session's last error, or "no session" when the model has no session for
            // the profile.
            std::fprintf(stderr, "could not connect: %s\n",
                         qPrintable(model->session(production.id)
                                        ? model->session(production.id)->lastError()
                                        : QStringLiteral("no session")));
            return 1;
        }
        const QModelIndex connection = model->profileIndex(production.id);
        // Each step waits for the server-loaded child of the step before: database, Schemas,
        // public, Tables, orders, Columns, then total.
        const QModelIndex db = expandTo(*view, connection, database);
        const QModelIndex schema = expandTo(*view, expandTo(*view, db, QStringLiteral("Schemas")),
                                            QStringLiteral("public"));
        const QModelIndex tables = expandTo(*view, schema, QStringLiteral("Tables"));
        const QModelIndex orders = expandTo(*view, tables, QStringLiteral("orders"));
        const QModelIndex columns = expandTo(*view, orders, QStringLiteral("Columns"));
        expandTo(*view, columns, QStringLiteral("total"));
        // DBA Tools is opened as well, directly under the connection.
        expandTo(*view, connection, QStringLiteral("DBA Tools"));
        // Selects orders so the picture shows a current row.
        view->setCurrentIndex(orders);
        (void)tellmora::test::waitUntil([&] { return model->session(broken.id)->state() == Session::Failed; });
        // The failure's message box is not part of the panel's picture.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            // Closes every other visible top-level window, which includes the failed connect's
            // message box.
            if (top != &browser && top->isVisible())
                top->close();
        }

        // A failed save marks the run failed but the remaining pictures are still taken.
        if (!save(browser, out.filePath(QStringLiteral("browser-light.png"))))
            status = 1;
        QApplication::setPalette(darkPalette());
        if (!save(browser, out.filePath(QStringLiteral("browser-dark.png"))))
            status = 1;
        QApplication::setPalette(light);

        // The server ends the profile's own connection after it was connected: the row
        // and a message box say so, beside the profile whose connect failed.
        Session *session = model->session(production.id);
        // The session's runner for an empty name gives the backend process id; pid stays 0 when
        // there is no runner or connection, and the run stops.
        const pg::QueryRunner *runner = session->runner(QString());
        const int pid = runner && runner->connection ? runner->connection->backendPid() : 0;
        QString why;
        // The backend is ended from a separate connection to the postgres database; the session
        // must then fail with connectionEnded set, which tells a dropped connection apart from a
        // failed connect.
        if (pid <= 0
            || !server.exec(QStringLiteral("postgres"), "SELECT pg_terminate_backend(" + QByteArray::number(pid) + ")")
            || !tellmora::test::waitForState(*session, Session::Failed, &why) || !session->connectionEnded()) {
            std::fprintf(stderr, "the profile's connection did not end: %s\n", qPrintable(why));
            return 1;
        }
        QMessageBox *ended = nullptr;
        (void)tellmora::test::waitUntil([&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (auto *box = qobject_cast<QMessageBox *>(top);
                    box && box->isVisible() && box->windowTitle() == QStringLiteral("Connection Ended"))
                    ended = box;
            }
            return ended != nullptr;
        });
        if (!ended) {
            std::fprintf(stderr, "no message box about the ended connection\n");
            return 1;
        }
        // The message box is saved in both palettes before it is closed.
        for (const bool dark : {false, true}) {
            QApplication::setPalette(dark ? darkPalette() : light);
            const QString file =
                QStringLiteral("connection-ended-%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
            if (!tellmora::test::saveWidget(*ended, out.filePath(file)))
                status = 1;
        }
        QApplication::setPalette(light);
        // With the box closed the panel is pictured again, now showing the ended row beside the
        // failed one.
        ended->close();
        if (!save(browser, out.filePath(QStringLiteral("browser-ended-light.png"))))
            status = 1;
        QApplication::setPalette(darkPalette());
        if (!save(browser, out.filePath(QStringLiteral("browser-ended-dark.png"))))
            status = 1;
        QApplication::setPalette(light);
    }

    // SSH with a key file, a saved password and an extra parameter fill the SSL, SSH and advanced
    // tabs with values.
    config::ConnectionProfile edited = production;
    edited.ssh.enabled = true;
    edited.ssh.host = QStringLiteral("bastion.example.com");
    edited.ssh.user = QStringLiteral("deploy");
    edited.ssh.auth = config::SshTunnelSettings::Auth::Key;
    edited.ssh.keyFile = QStringLiteral("/home/deploy/.ssh/id_ed25519");
    edited.passwordMode = config::PasswordMode::Save;
    edited.extraParameters = QStringLiteral("keepalives_idle=60");
    // A saved password, for the field to say so.
    config::PasswordStore secrets(settings, false);
    // Written with no context and no callback, so nothing waits for it here; the dialog's password
    // placeholder below shows when it is known.
    secrets.write(edited.id, config::PasswordStore::Secret::Database, QStringLiteral("not-a-real-password"), nullptr,
                  {});
    ConnectionDialog dialog(edited, &secrets, nullptr);
    dialog.show();
    // Stops unless the dialog showed and its password field got a placeholder, meaning the saved
    // password was found.
    if (!tellmora::test::waitForExposed(&dialog)
        || !tellmora::test::waitUntil([&] {
               return !dialog.findChild<QLineEdit *>(QStringLiteral("password"))->placeholderText().isEmpty();
           }))
        return 1;
    auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabs"));
    // One name per tab, in the tab widget's order; the loop below indexes this array by tab
    // number.
    const char *names[] = {"general", "ssl", "ssh", "advanced"};
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : light);
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            const QString file = QStringLiteral("dialog-%1-%2.png")
                                     .arg(QLatin1String(names[tab]),
                                          dark ? QStringLiteral("dark") : QStringLiteral("light"));
            if (!save(dialog, out.filePath(file)))
                status = 1;
        }
    }
    // Editing a profile that is connected, or whose connection failed: the note that the
    // changes apply at its next Connect.
    tabs->setCurrentIndex(0);
    // Each state is pictured on the first tab in both palettes, showing the note that changes
    // apply at the next Connect.
    for (const auto &[state, name] : {std::pair{Session::Connected, "connected"}, std::pair{Session::Failed, "failed"}}) {
        dialog.setSessionState(state);
        for (const bool dark : {false, true}) {
            QApplication::setPalette(dark ? darkPalette() : light);
            const QString file = QStringLiteral("dialog-%1-%2.png")
                                     .arg(QLatin1String(name), dark ? QStringLiteral("dark") : QStringLiteral("light"));
            if (!save(dialog, out.filePath(file)))
                status = 1;
        }
    }
    // Back to Disconnected so the note is gone from the picture of the test.
    dialog.setSessionState(Session::Disconnected);
    // The status line after a test of the connection.
    tabs->setCurrentIndex(0);
    QApplication::setPalette(light);
    // Production has the None password mode, so with PGPASSWORD set the test can reach the server.
    dialog.setProfile(production);
    dialog.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // The picture is taken only when the status left "Connecting…" within the wait; a wait that
    // ran out saves nothing and leaves status unchanged.
    if (tellmora::test::waitUntil([&] { return dialog.testStatus() != QStringLiteral("Connecting…"); })
        && !save(dialog, out.filePath(QStringLiteral("dialog-tested-light.png"))))
        status = 1;

    // Only inside the private keyring run, which sets this variable.
    if (qEnvironmentVariableIsSet("TELLMORA_KEYRING_SESSION") && !saveKeychainNotice(out, light, production))
        status = 1;

    // Removes the database made for this run before returning the status.
    server.dropDatabase(database);
    return status;
}
