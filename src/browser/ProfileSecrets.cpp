#include "browser/ProfileSecrets.h"

#include "browser/PlainBoxes.h"
#include "config/ProfileStore.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace tellmora {

namespace {

using config::PasswordMode;
using config::PasswordStore;
using Secret = PasswordStore::Secret;
using Auth = config::SshTunnelSettings::Auth;

// Either SSH secret names the profile's one SSH entry when it is removed, whatever login it answers.
constexpr Secret sshEntry = Secret::SshPassword;

} // namespace

ProfileSecrets::ProfileSecrets(QSettings &settings, bool useKeychain, ProfileLookup profile,
                               QWidget *browser)
    : QObject(browser)
    , settings(settings)
    , profileOf(std::move(profile))
    , browser(browser)
    , passwordStore(new config::PasswordStore(settings, useKeychain, this))
{
}

// ---------------------------------------------------------------- connect flow

void ProfileSecrets::collect(const config::ConnectionProfile &profile, CollectedCallback callback)
{
    auto collected = std::make_shared<Collected>();
    auto sshStep = [this, id = profile.id, ssh = profile.ssh, collected, callback] {
        askSshSecret(id, ssh, collected, callback);
    };
    if (profile.passwordMode == PasswordMode::None) {
        sshStep();
        return;
    }
    secret(profile, Secret::Database, profile.passwordMode,
           tr("Password for %1:").arg(profile.displayName()),
           [collected, sshStep, callback](std::optional<QString> value, bool typed) {
               if (!value) {
                   callback(std::nullopt);
                   return;
               }
               collected->credentials.password = *value;
               collected->savePassword = typed;
               sshStep();
           });
}

void ProfileSecrets::askSshSecret(const QUuid &id, const config::SshTunnelSettings &ssh,
                                  const std::shared_ptr<Collected> &collected,
                                  const CollectedCallback &callback)
{
    const config::ConnectionProfile *profile = profileOf(id);
    if (!profile || !ssh.enabled || ssh.auth == Auth::Agent
        || (ssh.auth == Auth::Key && ssh.passwordMode != PasswordMode::Save)) {
        callback(*collected);
        return;
    }
    const QString prompt = ssh.auth == Auth::Password
        ? tr("SSH password for %1@%2:").arg(ssh.user, ssh.host)
        : tr("Passphrase for %1:").arg(ssh.keyFile);
    const Secret which = PasswordStore::sshSecret(ssh.auth);
    secret(*profile, which, ssh.passwordMode, prompt,
           [collected, callback, which](std::optional<QString> value, bool typed) {
               if (!value) {
                   callback(std::nullopt);
                   return;
               }
               collected->credentials.sshSecret = *value;
               collected->saveSshSecret = typed;
               collected->sshSecret = which;
               callback(*collected);
           });
}

void ProfileSecrets::secret(const config::ConnectionProfile &profile, Secret which,
                            PasswordMode mode, const QString &prompt, SecretCallback done)
{
    if (mode != PasswordMode::Save) {
        promptSecret(mode, prompt, done);
        return;
    }
    passwordStore->read(profile.id, which, this,
                        [this, mode, prompt, done = std::move(done)](std::optional<QString> value) {
                            // A saved empty secret is used as it is, without asking.
                            if (value)
                                done(value, false);
                            else
                                promptSecret(mode, prompt, done);
                        });
}

void ProfileSecrets::promptSecret(PasswordMode mode, const QString &prompt,
                                  const SecretCallback &done)
{
    QPointer<QInputDialog> dialog = new QInputDialog(browser);
    dialog->setWindowTitle(tr("Password"));
    // The label is the line edit's buddy: a '&' in a name would become a shortcut.
    dialog->setLabelText(QString(prompt).replace(QLatin1Char('&'), QStringLiteral("&&")));
    dialog->setTextValue(QString());
    dialog->setTextEchoMode(QLineEdit::Password);
    showLabelsAsPlainText(dialog);
    const int result = dialog->exec();
    // The browser, and the dialog with it, went away while the prompt was open.
    if (!dialog)
        return;
    const QString text = dialog->textValue();
    delete dialog.data();
    if (result != QDialog::Accepted) {
        done(std::nullopt, false);
        return;
    }
    // Typed under mode Save: kept once the session has proved it right.
    done(text, mode == PasswordMode::Save);
}

void ProfileSecrets::keepTyped(const QUuid &id, const Collected &collected)
{
    if (collected.savePassword || collected.saveSshSecret)
        unsavedSecrets[id] = collected;
}

void ProfileSecrets::forgetTyped(const QUuid &id)
{
    unsavedSecrets.erase(id);
}

// Secrets typed at a prompt under mode Save, now that the server took them.
void ProfileSecrets::saveTyped(const QUuid &id)
{
    const auto found = unsavedSecrets.find(id);
    if (found == unsavedSecrets.end())
        return;
    const Collected typed = found->second;
    unsavedSecrets.erase(found);
    const config::ConnectionProfile *profile = profileOf(id);
    if (!profile)
        return;
    if (typed.savePassword && profile->passwordMode == PasswordMode::Save)
        save(id, Secret::Database, typed.credentials.password);
    // Typed for the login the profile still uses: an edit meanwhile may have changed it.
    const config::SshTunnelSettings &ssh = profile->ssh;
    if (typed.saveSshSecret && ssh.enabled && ssh.auth != Auth::Agent
        && ssh.passwordMode == PasswordMode::Save && typed.sshSecret == PasswordStore::sshSecret(ssh.auth))
        save(id, typed.sshSecret, typed.credentials.sshSecret);
}

// ---------------------------------------------------------------- saved secrets

void ProfileSecrets::storeDecided(const config::ConnectionProfile &profile,
                                  const std::optional<QString> &password,
                                  const std::optional<QString> &sshSecret)
{
    // A secret decided here replaces one typed at a prompt that still waits for
    // its session to connect.
    const auto unsaved = unsavedSecrets.find(profile.id);
    QList<Secret> removed;
    if (profile.passwordMode != PasswordMode::Save) {
        removed << Secret::Database;
        if (unsaved != unsavedSecrets.end())
            unsaved->second.savePassword = false;
    } else if (password) {
        save(profile.id, Secret::Database, *password);
        if (unsaved != unsavedSecrets.end())
            unsaved->second.savePassword = false;
    }

    const config::SshTunnelSettings &ssh = profile.ssh;
    if (!ssh.enabled || ssh.auth == Auth::Agent || ssh.passwordMode != PasswordMode::Save) {
        removed << sshEntry;
        if (unsaved != unsavedSecrets.end())
            unsaved->second.saveSshSecret = false;
    } else if (sshSecret) {
        save(profile.id, PasswordStore::sshSecret(ssh.auth), *sshSecret);
        if (unsaved != unsavedSecrets.end())
            unsaved->second.saveSshSecret = false;
    } else if (passwordStore->savedSsh(profile.id) != PasswordStore::sshSecret(ssh.auth)) {
        // Saved for the other login (the authentication changed), or for none known: it
        // answers nothing now, and is not kept. A secret typed at a prompt for this very
        // login is still saved once its session connects.
        removed << sshEntry;
    }
    remove(profile.id, profile.displayName(), removed);
}

// Saves a secret; when the keychain refuses it (a locked keyring whose unlock
// was cancelled, say), it goes to the settings file in plain text, and the
// user is told so, as the connection dialog tells when no keychain answers.
void ProfileSecrets::save(const QUuid &id, Secret which, const QString &text)
{
    const bool keychain = passwordStore->usesKeychain();
    passwordStore->write(id, which, text, this, [this, id, which, keychain](bool inKeychain) {
        // Without a keychain from the start the dialog has said where secrets go;
        // a profile deleted meanwhile kept nothing.
        const config::ConnectionProfile *profile = profileOf(id);
        if (inKeychain || !keychain || !profile)
            return;
        const QString name = profile->displayName();
        QString text;
        if (!config::ProfileStore::settingsProblem(settings).isEmpty())
            text = PasswordStore::isSsh(which)
                ? tr("The keychain did not store the SSH password or key passphrase for %1, and the settings "
                     "file could not be read cleanly, so it is not saved.")
                : tr("The keychain did not store the password for %1, and the settings file could not be "
                     "read cleanly, so it is not saved.");
        else
            text = PasswordStore::isSsh(which)
                ? tr("The keychain did not store the SSH password or key passphrase for %1: it is stored in "
                     "plain text in the settings file, which only you can read and write.")
                : tr("The keychain did not store the password for %1: it is stored in plain text in the "
                     "settings file, which only you can read and write.");
        QMessageBox *box = plainMessageBox(QMessageBox::Warning, tr("Password Not in Keychain"),
                                           text.arg(name), QMessageBox::Ok, browser);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

// Removes saved secrets of a profile. A keychain that keeps any of them (a locked
// keyring keeps its entries) would keep them silently: the user is told, once for
// the profile, which entries to remove there.
void ProfileSecrets::remove(const QUuid &id, const QString &name, const QList<Secret> &which)
{
    if (which.isEmpty())
        return;
    struct Outcome
    {
        qsizetype pending = 0;
        QList<Secret> kept;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->pending = which.size();
    for (const Secret secret : which) {
        passwordStore->remove(id, secret, this, [this, id, name, secret, outcome](bool removed) {
            if (!removed)
                outcome->kept << secret;
            if (--outcome->pending > 0 || outcome->kept.isEmpty())
                return;
            std::sort(outcome->kept.begin(), outcome->kept.end());
            // The entries as the Secret Service names them: QtKeychain gives each the attribute
            // "server" (the service) and "user" (the key).
            const QString service = PasswordStore::keychainService;
            QStringList entries;
            QStringList commands;
            for (const Secret kept : std::as_const(outcome->kept)) {
                const QString key = PasswordStore::keychainKey(id, kept);
                entries << (PasswordStore::isSsh(kept) ? tr("%1 (the SSH password or key passphrase)")
                                                       : tr("%1 (the password)"))
                               .arg(key);
                commands << QStringLiteral("secret-tool clear server %1 user %2").arg(service, key);
            }
            const QString text =
                tr("The keychain did not remove the saved secrets of %1 (it may be locked). It still holds "
                   "these entries, each with the attribute server \"%2\" and the attribute user:\n%3\n"
                   "Unlock the keychain and remove them there, e.g. in the desktop's password manager or "
                   "with:")
                    .arg(name, service, entries.join(QLatin1Char('\n')));
            QMessageBox *box = plainMessageBox(QMessageBox::Warning, tr("Password Still in Keychain"),
                                               text, QMessageBox::Ok, browser);
            // The commands are to be copied: each on a line of its own, never
            // broken inside (the box widens instead), and all of it selectable.
            box->setInformativeText(commands.join(QLatin1Char('\n')));
            showLabelsAsPlainText(box);
            const QList<QLabel *> labels = box->findChildren<QLabel *>();
            for (QLabel *label : labels)
                label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            if (auto *shown = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
                shown->setWordWrap(false);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
    }
}

void ProfileSecrets::removeAll(const QUuid &id, const QString &name)
{
    remove(id, name, {Secret::Database, sshEntry});
}

} // namespace tellmora
