#pragma once

#include "config/ConnectionProfile.h"
#include "config/PasswordStore.h"
#include "session/Session.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSettings;
class QWidget;

namespace tellmora {

// The secrets of the connection browser's profiles: collects what a connect
// needs (from the store, or typed at a prompt), keeps what was typed under mode
// Save until its session has proved it right, and saves and removes saved
// secrets, telling the user whenever the keychain does not do as asked. Its
// prompts and message boxes belong to the browser widget it is made for.
class ProfileSecrets : public QObject
{
    // Its prompts and boxes are the browser's, and speak in its words.
    Q_DECLARE_TR_FUNCTIONS(tellmora::ConnectionBrowser)

public:
    // What one connect flow collected: the secrets for the session, and which of
    // them were typed at a prompt under mode Save. Those are written to the
    // store only once the session is Connected, so a refused one is never kept.
    struct Collected
    {
        Session::Credentials credentials;
        bool savePassword = false;
        bool saveSshSecret = false;
        // The login the SSH secret was asked for.
        config::PasswordStore::Secret sshSecret = config::PasswordStore::Secret::SshPassword;
    };
    using CollectedCallback = std::function<void(std::optional<Collected>)>;
    // The browser's current copy of a profile; null once it is deleted.
    using ProfileLookup = std::function<const config::ConnectionProfile *(const QUuid &id)>;

    // The settings object must outlive this; browser is the parent of every box.
    ProfileSecrets(QSettings &settings, bool useKeychain, ProfileLookup profile, QWidget *browser);

    config::PasswordStore *store() const { return passwordStore; }

    // Asks for the profile's database password and SSH secret in turn, each read
    // from the store under mode Save or else prompted for; nothing when a prompt
    // is cancelled. Never called back once the browser is gone.
    void collect(const config::ConnectionProfile &profile, CollectedCallback callback);
    // Keeps the secrets typed under mode Save until saveTyped or forgetTyped.
    void keepTyped(const QUuid &id, const Collected &collected);
    void forgetTyped(const QUuid &id);
    // The session connected: the secrets typed for it are saved, where the
    // profile still asks for them to be.
    void saveTyped(const QUuid &id);

    // The secrets the connection dialog decided on for a saved profile.
    void storeDecided(const config::ConnectionProfile &profile, const std::optional<QString> &password,
                      const std::optional<QString> &sshSecret);
    void save(const QUuid &id, config::PasswordStore::Secret which, const QString &text);
    void remove(const QUuid &id, const QString &name, const QList<config::PasswordStore::Secret> &which);
    // Every secret the profile may have saved.
    void removeAll(const QUuid &id, const QString &name);

private:
    // A secret and whether it was typed at a prompt (rather than read from the store).
    using SecretCallback = std::function<void(std::optional<QString> value, bool typed)>;

    void askSshSecret(const QUuid &id, const config::SshTunnelSettings &ssh,
                      const std::shared_ptr<Collected> &collected, const CollectedCallback &callback);
    void secret(const config::ConnectionProfile &profile, config::PasswordStore::Secret which,
                config::PasswordMode mode, const QString &prompt, SecretCallback done);
    void promptSecret(config::PasswordMode mode, const QString &prompt, const SecretCallback &done);

    QSettings &settings;
    ProfileLookup profileOf;
    QWidget *browser = nullptr;
    config::PasswordStore *passwordStore = nullptr;
    // Secrets typed for a session that has not yet reached Connected.
    std::map<QUuid, Collected> unsavedSecrets;
};

} // namespace tellmora
