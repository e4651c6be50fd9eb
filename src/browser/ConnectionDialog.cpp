/*
 * Edits one connection profile in a generated form: setProfile fills the widgets, profile() reads
 * them back, and password() and sshSecret() report a secret only when the user typed in its field,
 * so an untouched field leaves the stored one alone. updateEnabled keeps field states, labels and
 * placeholders in step with the password mode, the SSH switch, SSH authentication and the SSH save
 * box, and runs again whenever one of these changes. Test Connection resolves secrets in two
 * asynchronous steps, reading saved ones from the PasswordStore, then opens a throwaway Session
 * and reports its outcome in the status label; testGeneration drops callbacks that arrive after
 * finishTest has run. accept() refuses incomplete profiles and shows the reason in the same label.
 */
#include "browser/ConnectionDialog.h"

#include "config/PasswordStore.h"
#include "session/Session.h"

#include "ui_ConnectionDialog.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QPainter>
#include <QPixmap>

#include <memory>

namespace tellmora {

namespace {

using Auth = config::SshTunnelSettings::Auth;
using config::PasswordMode;

} // namespace

ConnectionDialog::ConnectionDialog(const config::ConnectionProfile &profile,
                                   config::PasswordStore *store, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::ConnectionDialog>()), passwordStore(store)
{
    ui->setupUi(this);
    setWindowTitle(profile.id.isNull() ? tr("New Connection") : tr("Edit Connection"));
    // store may be null; the warning shows then as well as when the store does not use the
    // keychain.
    ui->keychainWarning->setVisible(!store || !store->usesKeychain());

    connect(ui->colorButton, &QPushButton::clicked, this, &ConnectionDialog::chooseColor);
    connect(ui->clearColorButton, &QToolButton::clicked, this, [this] { setColor(QString()); });
    connect(ui->passwordMode, &QComboBox::currentIndexChanged, this,
            &ConnectionDialog::updateEnabled);
    // textEdited fires only for user typing, not for setText or clear, so setProfile's own changes
    // never count as edits.
    connect(ui->password, &QLineEdit::textEdited, this, [this] { passwordEdited = true; });
    connect(ui->ssh, &QGroupBox::toggled, this, &ConnectionDialog::updateEnabled);
    connect(ui->sshAuth, &QComboBox::currentIndexChanged, this, &ConnectionDialog::updateEnabled);
    // A secret typed for one login is not the other's: a passphrase must not reach the
    // server as its password, nor the reverse.
    connect(ui->sshAuth, &QComboBox::currentIndexChanged, this, [this] {
        ui->sshSecret->clear();
        sshSecretEdited = false;
    });
    connect(ui->sshSaveSecret, &QCheckBox::toggled, this, &ConnectionDialog::updateEnabled);
    connect(ui->sshSecret, &QLineEdit::textEdited, this, [this] { sshSecretEdited = true; });
    connect(ui->sslRootCertBrowse, &QToolButton::clicked, this,
            [this] { browseFile(ui->sslRootCert, tr("Root Certificate")); });
    connect(ui->sslCertBrowse, &QToolButton::clicked, this,
            [this] { browseFile(ui->sslCert, tr("Client Certificate")); });
    connect(ui->sslKeyBrowse, &QToolButton::clicked, this,
            [this] { browseFile(ui->sslKey, tr("Client Key")); });
    connect(ui->sshKeyFileBrowse, &QToolButton::clicked, this,
            [this] { browseFile(ui->sshKeyFile, tr("Private Key")); });
    connect(ui->testButton, &QPushButton::clicked, this, &ConnectionDialog::testConnection);
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &ConnectionDialog::accept);
    connect(ui->buttons, &QDialogButtonBox::rejected, this, &ConnectionDialog::reject);

    // Called after the connections, so the index changes it makes run their handlers; it then
    // resets both edited flags itself.
    setProfile(profile);
}

// The test session is a child of the dialog and goes with it; its signals must
// not reach the half-destroyed dialog.
ConnectionDialog::~ConnectionDialog()
{
    if (testSession)
        QObject::disconnect(testSession, nullptr, this, nullptr);
}

void ConnectionDialog::setProfile(const config::ConnectionProfile &p)
{
    // Set first: the asynchronous holds answer compares against it to drop replies meant for an
    // earlier profile.
    profileId = p.id;
    ui->name->setText(p.name);
    ui->host->setText(p.host);
    ui->port->setValue(p.port);
    ui->database->setText(p.database);
    ui->user->setText(p.user);
    // The combo boxes' entries follow the order of the enums they are cast to and from, here and
    // in profile().
    ui->passwordMode->setCurrentIndex(static_cast<int>(p.passwordMode));
    ui->showAllDatabases->setChecked(p.showAllDatabases);
    // An SSL mode not found in the list leaves the combo's current choice as it was.
    const int sslIndex = ui->sslMode->findText(p.sslMode);
    if (sslIndex >= 0)
        ui->sslMode->setCurrentIndex(sslIndex);
    ui->sslRootCert->setText(p.sslRootCert);
    ui->sslCert->setText(p.sslCert);
    ui->sslKey->setText(p.sslKey);
    ui->applicationName->setText(p.applicationName);
    ui->connectTimeout->setValue(p.connectTimeout);
    ui->extraParameters->setText(p.extraParameters);
    ui->ssh->setChecked(p.ssh.enabled);
    ui->sshHost->setText(p.ssh.host);
    ui->sshPort->setValue(p.ssh.port);
    ui->sshUser->setText(p.ssh.user);
    ui->sshAuth->setCurrentIndex(static_cast<int>(p.ssh.auth));
    ui->sshKeyFile->setText(p.ssh.keyFile);
    ui->sshSaveSecret->setChecked(p.ssh.passwordMode == PasswordMode::Save);
    setColor(p.color);

    ui->password->clear();
    ui->sshSecret->clear();
    const bool stored = !p.id.isNull();
    // Save password chosen does not mean one was saved: left empty, it is asked at
    // Connect. The field says "Saved" only once the store has said it holds one; asking
    // it reads no secret and never brings up the keychain's unlock prompt.
    passwordSaved = false;
    if (stored && passwordStore && p.passwordMode == PasswordMode::Save) {
        passwordStore->holds(p.id, config::PasswordStore::Secret::Database, this, [this, id = p.id](bool held) {
            if (id != profileId)
                return;
            passwordSaved = held;
            updateEnabled();
        });
    }
    // Records which SSH secret the store holds for this profile; it stays empty for a new profile,
    // a missing store or a mode other than Save.
    savedSshSecret.reset();
    if (stored && passwordStore && p.ssh.passwordMode == PasswordMode::Save)
        savedSshSecret = passwordStore->savedSsh(p.id);
    passwordEdited = false;
    sshSecretEdited = false;
    updateEnabled();
}

config::ConnectionProfile ConnectionDialog::profile() const
{
    config::ConnectionProfile p;
    p.id = profileId;
    p.name = ui->name->text().trimmed();
    p.color = color;
    p.host = ui->host->text().trimmed();
    p.port = ui->port->value();
    p.database = ui->database->text().trimmed();
    p.user = ui->user->text().trimmed();
    p.passwordMode = static_cast<PasswordMode>(ui->passwordMode->currentIndex());
    p.showAllDatabases = ui->showAllDatabases->isChecked();
    p.sslMode = ui->sslMode->currentText();
    p.sslRootCert = ui->sslRootCert->text().trimmed();
    p.sslCert = ui->sslCert->text().trimmed();
    p.sslKey = ui->sslKey->text().trimmed();
    p.applicationName = ui->applicationName->text().trimmed();
    p.connectTimeout = ui->connectTimeout->value();
    p.extraParameters = ui->extraParameters->text().trimmed();
    p.ssh.enabled = ui->ssh->isChecked();
    p.ssh.host = ui->sshHost->text().trimmed();
    p.ssh.port = ui->sshPort->value();
    p.ssh.user = ui->sshUser->text().trimmed();
    p.ssh.auth = static_cast<Auth>(ui->sshAuth->currentIndex());
    p.ssh.keyFile = ui->sshKeyFile->text().trimmed();
    // The save box wins; without it, password logins ask at connect and key or agent logins need
    // nothing. Example: Key with the box unchecked gives PasswordMode::None.
    if (ui->sshSaveSecret->isChecked())
        p.ssh.passwordMode = PasswordMode::Save;
    else if (p.ssh.auth == Auth::Password)
        p.ssh.passwordMode = PasswordMode::Ask;
    else
        p.ssh.passwordMode = PasswordMode::None;
    return p;
}

std::optional<QString> ConnectionDialog::password() const
{
    // nullopt means untouched; typing and then erasing everything yields an empty string, which is
    // a decision of its own.
    if (!passwordEdited)
        return std::nullopt;
    return ui->password->text();
}

std::optional<QString> ConnectionDialog::sshSecret() const
{
    if (!sshSecretEdited)
        return std::nullopt;
    return ui->sshSecret->text();
}

void ConnectionDialog::setSessionState(Session::State state)
{
    switch (state) {
    case Session::Connecting:
    case Session::Connected:
        ui->openSessionNote->setText(
            tr("This connection is open: the changes apply at the next Connect (Disconnect, then Connect). Until "
               "then the open connection, its editor pages and Reconnect keep the settings it was opened with."));
        break;
    case Session::Failed:
        ui->openSessionNote->setText(tr("This connection failed: the changes apply at the next Connect, which "
                                        "replaces it. Reconnect tries again with the settings it was opened with."));
        break;
    case Session::Disconnected:
        break;
    }
    // The note is hidden for a Disconnected session, so no stale text from an earlier state shows.
    ui->openSessionNote->setVisible(state != Session::Disconnected);
}

QString ConnectionDialog::testStatus() const
{
    return ui->status->text();
}

// Checks run in order and only the first failure is shown: an empty host with SSH on reports the
// host, not the SSH host. finishTest also ends any running test and re-enables the Test button.
void ConnectionDialog::accept()
{
    const config::ConnectionProfile p = profile();
    QString message;
    if (p.host.isEmpty())
        message = tr("Enter the server's host name or address.");
    else if (p.ssh.enabled && p.ssh.host.isEmpty())
        message = tr("Enter the SSH host, or turn the SSH tunnel off.");
    else if (p.ssh.enabled && p.ssh.auth == Auth::Key && p.ssh.keyFile.isEmpty())
        message = tr("Choose the SSH private key file.");
    if (!message.isEmpty()) {
        finishTest(false, message);
        return;
    }
    QDialog::accept();
}

void ConnectionDialog::chooseColor()
{
    // With no color chosen yet the picker opens at white.
    const QColor chosen = QColorDialog::getColor(color.isEmpty() ? QColor(Qt::white) : QColor(color),
                                                 this, tr("Connection Color"));
    if (chosen.isValid())
        setColor(chosen.name());
}

void ConnectionDialog::setColor(const QString &text)
{
    // Normalises any accepted color text to #rrggbb; empty or unparsable text clears the color and
    // draws a crossed-out swatch.
    const QColor parsed = QColor::fromString(text);
    color = parsed.isValid() ? parsed.name(QColor::HexRgb) : QString();

    QPixmap swatch(16, 16);
    swatch.fill(Qt::transparent);
    QPainter painter(&swatch);
    painter.setPen(QColor(Qt::gray));
    if (parsed.isValid()) {
        painter.setBrush(parsed);
        painter.drawRect(0, 0, 15, 15);
    } else {
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(1, 15, 15, 1);
        painter.drawRect(0, 0, 15, 15);
    }
    painter.end();
    ui->colorButton->setIcon(QIcon(swatch));
}

void ConnectionDialog::browseFile(QLineEdit *edit, const QString &title)
{
    const QString chosen = QFileDialog::getOpenFileName(this, title, edit->text());
    if (!chosen.isEmpty())
        edit->setText(chosen);
}

void ConnectionDialog::updateEnabled()
{
    const auto mode = static_cast<PasswordMode>(ui->passwordMode->currentIndex());
    ui->password->setEnabled(mode != PasswordMode::None);
    ui->password->setToolTip(mode == PasswordMode::Ask
                                 ? tr("Only used by Test Connection; you are asked when connecting")
                                 : QString());
    // "Saved" shows only when the store confirmed a password and the mode is still Save.
    ui->password->setPlaceholderText(passwordSaved && mode == PasswordMode::Save ? tr("Saved (type to change)")
                                                                                 : QString());

    const auto auth = static_cast<Auth>(ui->sshAuth->currentIndex());
    const bool password = auth == Auth::Password;
    ui->sshSecretLabel->setText(password ? tr("SSH pass&word:") : tr("Key pass&phrase:"));
    ui->sshSaveSecret->setText(password ? tr("Save the password")
                                        : tr("The key has a passphrase; save it"));

    // The group turns its children off while it is unchecked; enabling one
    // here would override that, so the rules only ever narrow it.
    const bool on = ui->ssh->isChecked();
    ui->sshKeyField->setEnabled(on && auth == Auth::Key);
    ui->sshSecretLabel->setEnabled(on && auth != Auth::Agent);
    ui->sshSaveSecret->setEnabled(on && auth != Auth::Agent);
    ui->sshSecret->setEnabled(on && sshSecretUsable());
    ui->sshSecret->setPlaceholderText(sshSecretSaved() ? tr("Saved (type to change)") : QString());
}

// Whether a saved SSH secret answers the chosen authentication and is kept.
bool ConnectionDialog::sshSecretSaved() const
{
    const auto auth = static_cast<Auth>(ui->sshAuth->currentIndex());
    // Example: a saved key passphrase with authentication switched to Password does not match
    // sshSecret(Password), so no "Saved" placeholder appears.
    return auth != Auth::Agent && ui->sshSaveSecret->isChecked()
        && savedSshSecret == config::PasswordStore::sshSecret(auth);
}

// Whether the SSH secret field means anything for the chosen authentication.
bool ConnectionDialog::sshSecretUsable() const
{
    switch (static_cast<Auth>(ui->sshAuth->currentIndex())) {
    case Auth::Agent:
        return false;
    case Auth::Key:
        // For key logins the field is used only when the key is marked as having a passphrase to
        // save.
        return ui->sshSaveSecret->isChecked();
    case Auth::Password:
        return true;
    }
    // Reached only for an index outside the enum, such as -1 from an empty combo box.
    return false;
}

void ConnectionDialog::testConnection()
{
    const config::ConnectionProfile p = profile();
    ui->testButton->setEnabled(false);
    ui->status->setStyleSheet(QString());
    ui->status->setText(tr("Connecting…"));

    QString typedPassword = ui->password->text();
    // A secret the connect flow would not pass on is not passed by the test either.
    QString typedSshSecret = sshSecretUsable() ? ui->sshSecret->text() : QString();
    const bool stored = !profileId.isNull() && passwordStore;
    const bool savedPassword = !passwordEdited && stored && p.passwordMode == PasswordMode::Save;
    // Only a secret saved for this login: the store finds none for the other.
    const bool savedSsh = !sshSecretEdited && stored && p.ssh.enabled && p.ssh.auth != Auth::Agent
        && p.ssh.passwordMode == PasswordMode::Save;
    const config::PasswordStore::Secret sshWhich = config::PasswordStore::sshSecret(p.ssh.auth);
    if (!savedPassword && p.passwordMode == PasswordMode::None)
        typedPassword.clear();

    // Captured so replies that arrive after finishTest raised the counter are ignored.
    const quint64 generation = testGeneration;
    const QUuid id = profileId;
    // Step two: the SSH secret, saved or typed, then the test itself.
    auto withSsh = [this, savedSsh, sshWhich, typedSshSecret, generation, id](const QString &password) {
        if (generation != testGeneration)
            return;
        if (!savedSsh) {
            startTest(password, typedSshSecret);
            return;
        }
        passwordStore->read(id, sshWhich, this,
                            [this, password, generation](std::optional<QString> value) {
                                if (generation == testGeneration)
                                    startTest(password, value.value_or(QString()));
                            });
    };
    // The database password is resolved first, then the SSH secret, then startTest runs with both.
    if (savedPassword) {
        passwordStore->read(id, config::PasswordStore::Secret::Database, this,
                            [withSsh](std::optional<QString> value) {
                                withSsh(value.value_or(QString()));
                            });
    } else {
        withSsh(typedPassword);
    }
}

void ConnectionDialog::startTest(const QString &password, const QString &sshSecret)
{
    // A test still running is cut off and deleted before the new one starts, so only one test
    // session exists at a time.
    if (testSession) {
        QObject::disconnect(testSession, nullptr, this, nullptr);
        delete testSession.data();
    }
    auto *session = new Session(profile(), Session::Credentials{password, sshSecret}, this);
    testSession = session;
    // The session is captured so a state change from a session that is no longer testSession is
    // ignored.
    connect(session, &Session::stateChanged, this, [this, session] { onTestStateChanged(session); });
    session->open();
}

void ConnectionDialog::onTestStateChanged(Session *session)
{
    if (session != testSession)
        return;
    switch (session->state()) {
    case Session::Connected:
        finishTest(true, tr("Connected to PostgreSQL %1.")
                             .arg(formatServerVersion(session->serverVersion())));
        break;
    case Session::Failed:
        finishTest(false, session->lastError());
        break;
    case Session::Disconnected:
    case Session::Connecting:
        break;
    }
}

void ConnectionDialog::finishTest(bool ok, const QString &message)
{
    // Raising the counter makes pending secret reads and earlier test callbacks give up.
    ++testGeneration;
    ui->testButton->setEnabled(true);
    ui->status->setStyleSheet(ok ? QStringLiteral("color: #2e7d32;")
                                 : QStringLiteral("color: #c62828;"));
    ui->status->setText(message);
    if (testSession) {
        QObject::disconnect(testSession, nullptr, this, nullptr);
        // deleteLater because this is reached from inside the session's own stateChanged signal.
        testSession->deleteLater();
        testSession.clear();
    }
}

// Versions from 100000 up use two parts, lower ones three: 150004 gives "15.4", 90624 gives
// "9.6.24".
QString formatServerVersion(int version)
{
    if (version >= 100000)
        return QStringLiteral("%1.%2").arg(version / 10000).arg(version % 10000);
    return QStringLiteral("%1.%2.%3").arg(version / 10000).arg((version / 100) % 100).arg(version % 100);
}

} // namespace tellmora
