/*
 * Drives ConnectionDialog through its widgets, found by object name, and checks what it reads
 * back, shows and allows. Most tests build a dialog from a ConnectionProfile, sometimes with a
 * PasswordStore kept in a throwaway INI file. They then change widgets or call setProfile and
 * compare profile(), placeholder texts, enabled states or the status label. Store reads and writes
 * answer later, so checks that depend on them first wait with WAIT_COMPARE, WAIT_VERIFY or
 * test::drainPosted. The connection tests reach the shared PgTestServer, and initTestCase must run
 * first, since its libpq password file is what mode None relies on.
 */
#include "Wait.h"
#include "browser/ConnectionDialog.h"
#include "config/PasswordStore.h"
#include "session/Session.h"

#include "DialogRobot.h"
#include "PgTestServer.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <utility>

using namespace tellmora;
using config::ConnectionProfile;
using config::PasswordMode;
using Auth = config::SshTunnelSettings::Auth;
using test::DialogRobot;
using test::PgTestServer;

namespace {

// Looks a widget up by object name and type. A missing or differently typed widget aborts the
// whole run through qFatal instead of returning null, so callers dereference the result without
// checking it.
template<typename T>
T *field(const QDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("the dialog has no %s", name);
    return widget;
}

// Points at the test server's postgres database with SSL off and sets no password, so each caller
// decides how the password reaches libpq.
ConnectionProfile serverProfile()
{
    const PgTestServer &server = PgTestServer::instance();
    ConnectionProfile p;
    p.host = server.host;
    p.port = server.port;
    p.database = QStringLiteral("postgres");
    p.user = server.user;
    p.sslMode = QStringLiteral("disable");
    return p;
}

// A settings file of its own with the plain-text secret store on it.
struct Store
{
    // Declared before settings because members initialise in declaration order and settings takes
    // its path from this directory.
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    // Built last and destroyed first, so the store never outlives the settings object it is given.
    config::PasswordStore store{settings, false};
};

} // namespace

// Qt Test runs each private slot as one test, in declaration order after initTestCase; a slot
// ending in _data supplies the rows for the slot of the same name.
class ConnectionDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Mode "No password" leaves the password to libpq's password file.
        const PgTestServer &server = PgTestServer::instance();
        // m_dir is a member, so the password file written into it lasts for every test, not just
        // this slot.
        QVERIFY(m_dir.isValid());
        QFile passfile(m_dir.filePath(QStringLiteral("pgpass")));
        QVERIFY(passfile.open(QIODevice::WriteOnly));
        // A libpq password file line, host:port:database:user:password, with host and database as
        // wildcards; the two-argument arg fills %2 with the user and %3 with the password.
        passfile.write(QStringLiteral("*:%1:*:%2:%3\n")
                           .arg(server.port)
                           .arg(server.user, server.password)
                           .toUtf8());
        passfile.close();
        // libpq on Unix-like systems ignores a password file that group or others can read, so
        // access is narrowed to the owner.
        passfile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // Set in the process environment, so every later libpq connection in this run, including
        // the dialog's test sessions, finds the file.
        qputenv("PGPASSFILE", QFile::encodeName(passfile.fileName()));
    }

    // Rows cover both integer layouts: from 10 on the number is major times 10000 plus minor, so
    // 170002 gives 17.2; below 10 it is three two-digit parts, so 90624 gives 9.6.24 and 90600
    // keeps its trailing .0.
    void formatServerVersion_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("17.2") << 170002 << "17.2";
        QTest::newRow("10.15") << 100015 << "10.15";
        QTest::newRow("16.4") << 160004 << "16.4";
        QTest::newRow("10.0") << 100000 << "10.0";
        QTest::newRow("9.6.24") << 90624 << "9.6.24";
        QTest::newRow("9.2.24") << 90224 << "9.2.24";
        QTest::newRow("9.6.0") << 90600 << "9.6.0";
        QTest::newRow("8.4.1") << 80401 << "8.4.1";
    }

    void formatServerVersion()
    {
        QFETCH(int, version);
        QFETCH(QString, text);
        // Qualified because this slot is also named formatServerVersion, and an unqualified call
        // inside the class would find the slot.
        QCOMPARE(tellmora::formatServerVersion(version), text);
    }

    // Each row pairs the profile loaded into the dialog with the profile expected back from
    // profile().
    void profileRoundTrip_data()
    {
        QTest::addColumn<ConnectionProfile>("in");
        QTest::addColumn<ConnectionProfile>("out");

        ConnectionProfile full;
        full.id = QUuid::createUuid();
        full.name = QStringLiteral("prod");
        full.color = QStringLiteral("#336699");
        full.host = QStringLiteral("db.example.com");
        full.port = 6432;
        full.database = QStringLiteral("sales");
        full.user = QStringLiteral("alice");
        full.passwordMode = PasswordMode::Ask;
        full.showAllDatabases = true;
        full.sslMode = QStringLiteral("verify-full");
        full.sslRootCert = QStringLiteral("/etc/ssl/root.crt");
        full.sslCert = QStringLiteral("/home/alice/client.crt");
        full.sslKey = QStringLiteral("/home/alice/client.key");
        full.applicationName = QStringLiteral("reports");
        // A timeout of 0 is kept as is; titleAndPlaceholders shows the spin box displays it as
        // None.
        full.connectTimeout = 0;
        full.extraParameters = QStringLiteral("keepalives_idle=60");
        full.ssh.enabled = true;
        full.ssh.host = QStringLiteral("bastion");
        full.ssh.port = 2222;
        full.ssh.user = QStringLiteral("ops");
        full.ssh.auth = Auth::Key;
        full.ssh.keyFile = QStringLiteral("/home/alice/.ssh/id_ed25519");
        full.ssh.passwordMode = PasswordMode::Save;
        QTest::newRow("every field") << full << full;

        // Only the name, the host and the SSH key file get spaces. Trimming turns the name and
        // host back into full's values, so the expected profile differs from full only in the key
        // file, "/k".
        ConnectionProfile spaced = full;
        spaced.name = QStringLiteral("  prod  ");
        spaced.host = QStringLiteral(" db.example.com\t");
        spaced.ssh.keyFile = QStringLiteral(" /k ");
        ConnectionProfile trimmed = full;
        trimmed.ssh.keyFile = QStringLiteral("/k");
        QTest::newRow("texts trimmed") << spaced << trimmed;

        // The SSH password mode is one check box: ticked means Save; otherwise
        // Ask for a password login and None for a key or the agent.
        const struct
        {
            const char *name;
            Auth auth;
            PasswordMode in;
            PasswordMode out;
        } sshModes[] = {
            {"key, passphrase saved", Auth::Key, PasswordMode::Save, PasswordMode::Save},
            {"key without passphrase", Auth::Key, PasswordMode::None, PasswordMode::None},
            {"key, ask read back as none", Auth::Key, PasswordMode::Ask, PasswordMode::None},
            {"password saved", Auth::Password, PasswordMode::Save, PasswordMode::Save},
            {"password asked", Auth::Password, PasswordMode::Ask, PasswordMode::Ask},
            {"password none read back as ask", Auth::Password, PasswordMode::None, PasswordMode::Ask},
            {"agent", Auth::Agent, PasswordMode::None, PasswordMode::None},
        };
        // Each row starts from full, so only the SSH login and its password mode differ from the
        // every-field row.
        for (const auto &row : sshModes) {
            ConnectionProfile in = full;
            in.ssh.auth = row.auth;
            in.ssh.passwordMode = row.in;
            ConnectionProfile out = in;
            out.ssh.passwordMode = row.out;
            QTest::newRow(row.name) << in << out;
        }

        // A new profile with sslMode prefer must come back unchanged, with no field filled in by
        // the dialog.
        ConnectionProfile fresh;
        fresh.sslMode = QStringLiteral("prefer");
        QTest::newRow("new profile defaults") << fresh << fresh;

        // A colour name goes out as hex: "red" gives "#ff0000".
        ConnectionProfile colours = fresh;
        colours.color = QStringLiteral("red");
        ConnectionProfile hex = fresh;
        hex.color = QStringLiteral("#ff0000");
        QTest::newRow("colour name becomes hex") << colours << hex;
        // Reusing colours and hex is fine because newRow has already stored copies of their
        // earlier values; text QColor cannot parse comes back as an empty colour.
        colours.color = QStringLiteral("no such colour");
        hex.color.clear();
        QTest::newRow("no colour") << colours << hex;
    }

    void profileRoundTrip()
    {
        QFETCH(ConnectionProfile, in);
        QFETCH(ConnectionProfile, out);
        // Both pointer arguments are null, so no store is read and the result depends on the
        // widgets alone.
        ConnectionDialog dialog(in, nullptr, nullptr);
        QCOMPARE(dialog.profile(), out);
        // Loading the result again changes nothing.
        dialog.setProfile(dialog.profile());
        QCOMPARE(dialog.profile(), out);
    }

    void titleAndPlaceholders()
    {
        // A default profile gets the new-connection title, empty placeholders, the first tab and a
        // 10 s timeout; with no store passed, the keychain warning is visible.
        ConnectionProfile fresh;
        ConnectionDialog created(fresh, nullptr, nullptr);
        QCOMPARE(created.windowTitle(), QStringLiteral("New Connection"));
        QCOMPARE(field<QLineEdit>(created, "password")->placeholderText(), QString());
        QCOMPARE(field<QLineEdit>(created, "sshSecret")->placeholderText(), QString());
        QVERIFY(field<QLabel>(created, "keychainWarning")->isVisibleTo(&created));
        QCOMPARE(field<QTabWidget>(created, "tabs")->currentIndex(), 0);
        QCOMPARE(field<QSpinBox>(created, "connectTimeout")->text(), QStringLiteral("10 s"));

        // The profile needs an id because the store keys every secret by it.
        ConnectionProfile saved = fresh;
        saved.id = QUuid::createUuid();
        saved.connectTimeout = 0;
        saved.ssh.auth = Auth::Password;
        Store store;
        store.store.write(saved.id, config::PasswordStore::Secret::SshPassword, QStringLiteral("x"), nullptr, {});
        store.store.write(saved.id, config::PasswordStore::Secret::Database, QString(), nullptr, {});
        ConnectionDialog edited(saved, &store.store, nullptr);
        QCOMPARE(edited.windowTitle(), QStringLiteral("Edit Connection"));
        const QString placeholder = QStringLiteral("Saved (type to change)");
        // A saved empty password is saved too; the store answers later.
        WAIT_COMPARE(field<QLineEdit>(edited, "password")->placeholderText(), placeholder);
        // Compared straight after the wait, with no second wait for the SSH answer.
        QCOMPARE(field<QLineEdit>(edited, "sshSecret")->placeholderText(), placeholder);

        // Only a profile with an open or a failed session gets a note about its next Connect.
        auto *note = field<QLabel>(edited, "openSessionNote");
        QVERIFY(!note->isVisibleTo(&edited));
        QVERIFY(!field<QLabel>(created, "openSessionNote")->isVisibleTo(&created));
        const QString open = QStringLiteral(
            "This connection is open: the changes apply at the next Connect (Disconnect, then Connect). Until then "
            "the open connection, its editor pages and Reconnect keep the settings it was opened with.");
        const QString failed = QStringLiteral("This connection failed: the changes apply at the next Connect, which "
                                              "replaces it. Reconnect tries again with the settings it was opened "
                                              "with.");
        // Connecting and Connected share one note and Failed has its own. Disconnected carries
        // empty text, meaning the note must be hidden.
        for (const auto &[state, text] : {std::pair{Session::Connecting, open}, std::pair{Session::Connected, open},
                                          std::pair{Session::Failed, failed}, std::pair{Session::Disconnected, QString()}}) {
            edited.setSessionState(state);
            QCOMPARE(note->isVisibleTo(&edited), !text.isEmpty());
            if (!text.isEmpty())
                QCOMPARE(note->text(), text);
        }
        // Plain text keeps the note from being interpreted as rich text.
        QCOMPARE(note->textFormat(), Qt::PlainText);

        // The profile's 0 timeout shows as None, not "0 s".
        QCOMPARE(field<QSpinBox>(edited, "connectTimeout")->text(), QStringLiteral("None"));

        // The store still holds both secrets; switching the modes to Ask and None alone must clear
        // both placeholders.
        saved.passwordMode = PasswordMode::Ask;
        saved.ssh.passwordMode = PasswordMode::None;
        edited.setProfile(saved);
        QCOMPARE(field<QLineEdit>(edited, "password")->placeholderText(), QString());
        QCOMPARE(field<QLineEdit>(edited, "sshSecret")->placeholderText(), QString());

        // No tool tip meant for developers reaches the user.
        const QList<QWidget *> widgets = edited.findChildren<QWidget *>();
        for (const QWidget *widget : widgets)
            QVERIFY2(!widget->toolTip().contains(QStringLiteral("must match")),
                     qPrintable(widget->objectName()));
    }

    // Save password chosen with the field left empty saves nothing: the field says
    // "Saved" only for a password the store holds, and only while Save is chosen.
    void passwordPlaceholderOnlyForASavedPassword()
    {
        Store store;
        ConnectionProfile p;
        p.id = QUuid::createUuid();
        p.passwordMode = PasswordMode::Save;
        ConnectionDialog dialog(p, &store.store, nullptr);
        auto *password = field<QLineEdit>(dialog, "password");
        auto *mode = field<QComboBox>(dialog, "passwordMode");
        // Everything the store had to say has arrived.
        test::drainPosted();
        QCOMPARE(password->placeholderText(), QString());

        bool written = false;
        // The dialog is the callback's context, and written turns true once the write has
        // finished.
        store.store.write(p.id, config::PasswordStore::Secret::Database, QStringLiteral("pw"), &dialog,
                          [&](bool) { written = true; });
        WAIT_VERIFY(written);
        // Loading the same profile again makes the dialog ask the store anew, now that it holds a
        // password.
        dialog.setProfile(p);
        const QString placeholder = QStringLiteral("Saved (type to change)");
        WAIT_COMPARE(password->placeholderText(), placeholder);
        // The combo box index is set from the enum value, so the test relies on the items being in
        // PasswordMode order.
        mode->setCurrentIndex(int(PasswordMode::Ask));
        QCOMPARE(password->placeholderText(), QString());
        mode->setCurrentIndex(int(PasswordMode::Save));
        QCOMPARE(password->placeholderText(), placeholder);

        // Another profile's answer never reaches this one.
        ConnectionProfile other = p;
        other.id = QUuid::createUuid();
        dialog.setProfile(p);
        dialog.setProfile(other);
        test::drainPosted();
        QCOMPARE(password->placeholderText(), QString());
    }

    // The saved SSH secret shows as saved only for the login it was saved for, and only
    // while it is kept; one of unknown login (saved by an older build) never does.
    void sshPlaceholderFollowsLogin()
    {
        Store store;
        ConnectionProfile p;
        p.id = QUuid::createUuid();
        p.ssh.enabled = true;
        p.ssh.auth = Auth::Key;
        p.ssh.keyFile = QStringLiteral("/k");
        p.ssh.passwordMode = PasswordMode::Save;
        // The passphrase is written while the profile uses key login; the store also records that
        // login under sshLoginKey, which is removed further down.
        store.store.write(p.id, config::PasswordStore::Secret::SshPassphrase, QStringLiteral("x"), nullptr, {});
        ConnectionDialog dialog(p, &store.store, nullptr);
        auto *secret = field<QLineEdit>(dialog, "sshSecret");
        auto *auth = field<QComboBox>(dialog, "sshAuth");
        auto *save = field<QCheckBox>(dialog, "sshSaveSecret");
        const QString placeholder = QStringLiteral("Saved (type to change)");
        QCOMPARE(secret->placeholderText(), placeholder);
        // The saved secret belongs to key login, so password and agent logins show no placeholder.
        auth->setCurrentIndex(int(Auth::Password));
        QCOMPARE(secret->placeholderText(), QString());
        auth->setCurrentIndex(int(Auth::Agent));
        QCOMPARE(secret->placeholderText(), QString());
        auth->setCurrentIndex(int(Auth::Key));
        QCOMPARE(secret->placeholderText(), placeholder);
        // Unticking Save hides the placeholder even though the secret stays in the store.
        save->setChecked(false);
        QCOMPARE(secret->placeholderText(), QString());
        save->setChecked(true);
        QCOMPARE(secret->placeholderText(), placeholder);

        // Only the recorded login is removed; the secret itself stays, and after reloading no
        // login may claim it.
        store.settings.remove(config::PasswordStore::sshLoginKey(p.id));
        dialog.setProfile(p);
        QCOMPARE(secret->placeholderText(), QString());
        auth->setCurrentIndex(int(Auth::Password));
        QCOMPARE(secret->placeholderText(), QString());
    }

    // A secret counts as typed once the user edited its field, even when it
    // ends up empty; setProfile forgets it again.
    void typedSecrets()
    {
        ConnectionProfile p;
        p.id = QUuid::createUuid();
        p.ssh.enabled = true;
        p.ssh.auth = Auth::Password;
        ConnectionDialog dialog(p, nullptr, nullptr);
        // password() and sshSecret() return an empty optional until the user edits the field.
        QVERIFY(!dialog.password());
        QVERIFY(!dialog.sshSecret());

        QLineEdit *password = field<QLineEdit>(dialog, "password");
        QTest::keyClicks(password, QStringLiteral("ab"));
        QCOMPARE(dialog.password().value_or(QStringLiteral("<none>")), QStringLiteral("ab"));
        QTest::keyClick(password, Qt::Key_Backspace);
        QTest::keyClick(password, Qt::Key_Backspace);
        QCOMPARE(dialog.password().value_or(QStringLiteral("<none>")), QString());
        // Editing one secret field leaves the other untyped.
        QVERIFY(!dialog.sshSecret());

        QTest::keyClicks(field<QLineEdit>(dialog, "sshSecret"), QStringLiteral("s3"));
        QCOMPARE(dialog.sshSecret().value_or(QStringLiteral("<none>")), QStringLiteral("s3"));

        // Reloading forgets both typed secrets and clears the field text.
        dialog.setProfile(p);
        QVERIFY(!dialog.password());
        QVERIFY(!dialog.sshSecret());
        QCOMPARE(password->text(), QString());
    }

    void enableRules()
    {
        ConnectionProfile p;
        p.ssh.enabled = true;
        p.ssh.auth = Auth::Key;
        p.ssh.passwordMode = PasswordMode::None;
        // Key login with mode None starts with Save unticked, so the passphrase field is disabled
        // until Save is ticked.
        ConnectionDialog dialog(p, nullptr, nullptr);
        auto *secret = field<QLineEdit>(dialog, "sshSecret");
        auto *save = field<QCheckBox>(dialog, "sshSaveSecret");
        auto *label = field<QLabel>(dialog, "sshSecretLabel");
        auto *keyField = field<QWidget>(dialog, "sshKeyField");
        auto *auth = field<QComboBox>(dialog, "sshAuth");
        auto *group = field<QGroupBox>(dialog, "ssh");

        QVERIFY(keyField->isEnabled());
        QVERIFY(label->isEnabled());
        QCOMPARE(label->text(), QStringLiteral("Key pass&phrase:"));
        QCOMPARE(save->text(), QStringLiteral("The key has a passphrase; save it"));
        QVERIFY(!secret->isEnabled());
        save->setChecked(true);
        QVERIFY(secret->isEnabled());

        // For password login the field stays enabled with Save unticked, because an unsaved
        // password is then Ask, not None.
        auth->setCurrentIndex(int(Auth::Password));
        QVERIFY(!keyField->isEnabled());
        QCOMPARE(label->text(), QStringLiteral("SSH pass&word:"));
        QCOMPARE(save->text(), QStringLiteral("Save the password"));
        save->setChecked(false);
        QVERIFY(secret->isEnabled());

        // Agent login needs no secret, so the field, its label and Save are all disabled.
        auth->setCurrentIndex(int(Auth::Agent));
        QVERIFY(!secret->isEnabled());
        QVERIFY(!label->isEnabled());
        QVERIFY(!save->isEnabled());

        // Off, the group disables everything in it; on again, the rules hold.
        auth->setCurrentIndex(int(Auth::Password));
        group->setChecked(false);
        // The five widgets are cast to a common type so they fit one initializer list.
        for (QWidget *child : {static_cast<QWidget *>(secret), static_cast<QWidget *>(save),
                               static_cast<QWidget *>(label), keyField,
                               static_cast<QWidget *>(auth)})
            QVERIFY2(!child->isEnabled(), qPrintable(child->objectName()));
        group->setChecked(true);
        // Re-enabling the group brings back the password-login rules: the secret is enabled and
        // the key field is not.
        QVERIFY(secret->isEnabled());
        QVERIFY(!keyField->isEnabled());
        QVERIFY(!field<QLabel>(dialog, "sshNote")->isEnabled());

        auto *mode = field<QComboBox>(dialog, "passwordMode");
        auto *password = field<QLineEdit>(dialog, "password");
        // Under Ask the database password field stays enabled, and its tool tip explains it only
        // serves Test Connection.
        mode->setCurrentIndex(int(PasswordMode::Ask));
        QVERIFY(password->isEnabled());
        QCOMPARE(password->toolTip(),
                 QStringLiteral("Only used by Test Connection; you are asked when connecting"));
        // Under None the field is disabled and has no tool tip.
        mode->setCurrentIndex(int(PasswordMode::None));
        QVERIFY(!password->isEnabled());
        QCOMPARE(password->toolTip(), QString());
    }

    void colour()
    {
        ConnectionProfile p;
        p.color = QStringLiteral("#123456");
        ConnectionDialog dialog(p, nullptr, nullptr);
        // onDialog receives each dialog the colour button opens; rejecting it must leave the
        // colour as it was.
        DialogRobot robot;

        robot.onDialog = [](QDialog *d) { d->reject(); };
        field<QPushButton>(dialog, "colorButton")->click();
        QCOMPARE(dialog.profile().color, QStringLiteral("#123456"));

        robot.onDialog = [](QDialog *d) {
            auto *colours = qobject_cast<QColorDialog *>(d);
            QVERIFY(colours);
            QCOMPARE(colours->windowTitle(), QStringLiteral("Connection Color"));
            QCOMPARE(colours->currentColor(), QColor(QStringLiteral("#123456")));
            // Green 0,128,0 is expected back as "#008000".
            colours->setCurrentColor(QColor(0, 128, 0));
            colours->accept();
        };
        field<QPushButton>(dialog, "colorButton")->click();
        QCOMPARE(dialog.profile().color, QStringLiteral("#008000"));
        // The button's icon is a swatch of the chosen colour; its centre pixel is checked at 16
        // px.
        QImage swatch = field<QPushButton>(dialog, "colorButton")->icon().pixmap(16, 16).toImage();
        QCOMPARE(swatch.pixelColor(8, 8), QColor(0, 128, 0));

        // Clearing gives an empty colour, and the swatch becomes an empty, crossed-out, framed
        // square, as the three pixel checks show.
        field<QToolButton>(dialog, "clearColorButton")->click();
        QCOMPARE(dialog.profile().color, QString());
        swatch = field<QPushButton>(dialog, "colorButton")->icon().pixmap(16, 16).toImage();
        QCOMPARE(swatch.pixelColor(6, 6).alpha(), 0);   // empty inside
        QVERIFY(swatch.pixelColor(8, 8).alpha() > 0);   // crossed out
        QVERIFY(swatch.pixelColor(0, 8).alpha() > 0);   // framed
    }

    void validation_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("ssh");
        QTest::addColumn<QString>("sshHost");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<QString>("message");
        // A host of only a space counts as missing once trimmed.
        QTest::newRow("no host") << " " << false << "" << 0 << "" << "Enter the server's host name or address.";
        QTest::newRow("no ssh host") << "db" << true << "" << 0 << ""
                                     << "Enter the SSH host, or turn the SSH tunnel off.";
        QTest::newRow("no key file") << "db" << true << "bastion" << int(Auth::Key) << " "
                                     << "Choose the SSH private key file.";
        // The SSH host is checked only while the tunnel is on.
        QTest::newRow("ssh host ignored while off") << "db" << false << "" << 0 << "" << "";
        // A key file is demanded only for key login.
        QTest::newRow("key file only for keys") << "db" << true << "bastion" << int(Auth::Password)
                                                << "" << "";
    }

    void validation()
    {
        QFETCH(QString, host);
        QFETCH(bool, ssh);
        QFETCH(QString, sshHost);
        QFETCH(int, auth);
        QFETCH(QString, keyFile);
        QFETCH(QString, message);
        ConnectionProfile p;
        p.host = host;
        p.ssh.enabled = ssh;
        p.ssh.host = sshHost;
        p.ssh.auth = Auth(auth);
        p.ssh.keyFile = keyFile;
        // Name, database and user are cleared, so the rows that pass show these three are not
        // required to accept.
        p.name.clear();
        p.database.clear();
        p.user.clear();
        ConnectionDialog dialog(p, nullptr, nullptr);
        // The dialog is shown so isVisible tells whether accept closed it; a failed check keeps it
        // open.
        dialog.show();
        dialog.accept();
        if (message.isEmpty()) {
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(!dialog.isVisible());
            return;
        }
        QVERIFY(dialog.isVisible());
        // The result stays Rejected and the reason shows in the status label in red.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.testStatus(), message);
        QCOMPARE(field<QLabel>(dialog, "status")->styleSheet(), QStringLiteral("color: #c62828;"));
        // The host typed so far is kept, trimmed.
        QCOMPARE(dialog.profile().host, host.trimmed());
    }

    void testConnection_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("typed");   // "-": leave the field untouched
        QTest::addColumn<QString>("stored");  // "-": nothing stored
        QTest::addColumn<bool>("ok");
        const QString good = PgTestServer::instance().password;
        // "wrong" is a password the server rejects; a row with "-" in typed relies on the stored
        // password alone.
        QTest::newRow("typed") << int(PasswordMode::Save) << good << "-" << true;
        QTest::newRow("typed wrong") << int(PasswordMode::Save) << "wrong" << "-" << false;
        QTest::newRow("saved one used") << int(PasswordMode::Save) << "-" << good << true;
        QTest::newRow("typed beats saved") << int(PasswordMode::Save) << "wrong" << good << false;
        QTest::newRow("ask uses typed") << int(PasswordMode::Ask) << good << "-" << true;
        // The password file answers; the text left in the field must not be sent.
        QTest::newRow("none ignores field") << int(PasswordMode::None) << "wrong" << "-" << true;
    }

    void testConnection()
    {
        QFETCH(int, mode);
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, ok);
        Store store;
        ConnectionProfile p = serverProfile();
        p.id = QUuid::createUuid();
        p.passwordMode = PasswordMode(mode);
        // "-" means nothing is written to the store.
        if (stored != QLatin1String("-"))
            store.store.write(p.id, config::PasswordStore::Secret::Database, stored, nullptr, {});
        ConnectionDialog dialog(p, &store.store, nullptr);
        if (typed != QLatin1String("-")) {
            // The field is switched to Save for typing and then back to the row's mode; under None
            // the field is disabled and would ignore the key clicks.
            field<QComboBox>(dialog, "passwordMode")->setCurrentIndex(int(PasswordMode::Save));
            QTest::keyClicks(field<QLineEdit>(dialog, "password"), typed);
            field<QComboBox>(dialog, "passwordMode")->setCurrentIndex(mode);
        }
        auto *button = field<QPushButton>(dialog, "testButton");
        button->click();
        // While a test runs the button is disabled and the status reads Connecting…; the button
        // comes back when the answer arrives.
        QVERIFY(!button->isEnabled());
        QCOMPARE(dialog.testStatus(), QStringLiteral("Connecting…"));
        WAIT_VERIFY(button->isEnabled());
        const QString status = dialog.testStatus();
        const QString style = field<QLabel>(dialog, "status")->styleSheet();
        if (ok) {
            // A success names the server version; the test server is PostgreSQL 15, and the
            // message ends with a full stop.
            QVERIFY2(status.startsWith(QStringLiteral("Connected to PostgreSQL 15.")), qPrintable(status));
            QVERIFY(status.endsWith(QLatin1Char('.')));
            QCOMPARE(style, QStringLiteral("color: #2e7d32;"));
        } else {
            // The failure text carries the server's error, in red.
            QVERIFY2(status.contains(QStringLiteral("password authentication failed")),
                     qPrintable(status));
            QCOMPARE(style, QStringLiteral("color: #c62828;"));
        }
        QCOMPARE(field<QLabel>(dialog, "status")->textFormat(), Qt::PlainText);
        // The test's session goes once the test is over.
        WAIT_VERIFY(dialog.findChildren<Session *>().isEmpty());
    }

    // OK with a missing host during a running test ends the test: its session
    // goes and its late answer cannot overwrite the message.
    void validationEndsRunningTest()
    {
        ConnectionProfile p = serverProfile();
        ConnectionDialog dialog(p, nullptr, nullptr);
        dialog.show();
        QTest::keyClicks(field<QLineEdit>(dialog, "password"), PgTestServer::instance().password);
        auto *button = field<QPushButton>(dialog, "testButton");
        button->click();
        // With no store there is no read to wait for, so the session starts at the click.
        QCOMPARE(dialog.findChildren<Session *>().size(), 1);
        field<QLineEdit>(dialog, "host")->clear();
        // Accepting with an empty host fails validation and must also stop the running test,
        // enabling the button again.
        dialog.accept();
        QVERIFY(dialog.isVisible());
        QVERIFY(button->isEnabled());
        QCOMPARE(dialog.testStatus(), QStringLiteral("Enter the server's host name or address."));
        WAIT_VERIFY(dialog.findChildren<Session *>().isEmpty());
        // After the session is gone the status still shows the validation message, so the late
        // connection answer was dropped.
        QCOMPARE(dialog.testStatus(), QStringLiteral("Enter the server's host name or address."));
    }

    // A saved secret still being read when the test ends starts no session.
    void validationDuringSecretRead()
    {
        Store store;
        ConnectionProfile p = serverProfile();
        p.id = QUuid::createUuid();
        store.store.write(p.id, config::PasswordStore::Secret::Database,
                          PgTestServer::instance().password, nullptr, {});
        ConnectionDialog dialog(p, &store.store, nullptr);
        dialog.show();
        field<QPushButton>(dialog, "testButton")->click();
        // With a store given, the session waits for the saved password's read, so none exists yet.
        QCOMPARE(dialog.findChildren<Session *>().size(), 0); // the read answers later
        field<QLineEdit>(dialog, "host")->clear();
        dialog.accept();
        // A marker queued behind the read: once it ran, so did the read's answer.
        bool marker = false;
        store.store.read(p.id, config::PasswordStore::Secret::Database, &dialog,
                         [&](std::optional<QString>) { marker = true; });
        WAIT_VERIFY(marker);
        // Once the read has answered, it must still start no session and leave the validation
        // message.
        QCOMPARE(dialog.findChildren<Session *>().size(), 0);
        QCOMPARE(dialog.testStatus(), QStringLiteral("Enter the server's host name or address."));
    }

private:
    // Owns the directory of the libpq password file for as long as the test object lives.
    QTemporaryDir m_dir;
};

// QTEST_MAIN creates the application and runs the slots; the moc include is needed because a
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(ConnectionDialogTest)
#include "tst_connectiondialog.moc"
