#pragma once

#include "config/ConnectionProfile.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QSettings;

namespace QKeychain {
class Job;
}

namespace tellmora::config {

// The database password and the SSH secret of each profile: in the system keychain,
// or in plain text inside the profile's settings subgroup when the keychain cannot be used.
// Results always arrive later, on the GUI thread, and only while the context object lives.
class PasswordStore : public QObject {
    Q_OBJECT

public:
    // A profile keeps one SSH secret, in one entry (suffix "ssh"), and beside it which login it
    // was written for: the SSH password or the key's passphrase. A read for the other login, or of
    // an SSH secret with no login recorded (as older builds wrote them), finds none, so that a
    // key's passphrase never answers a server's password prompt, nor the reverse. Removing either
    // removes the entry, whatever login it answers.
    enum class Secret {
        Database = 0,
        SshPassword = 1,
        SshPassphrase = 2,
    };

    static bool isSsh(Secret secret) { return secret != Secret::Database; }
    // The SSH secret a tunnel's login uses: the passphrase for a key, else the password.
    static Secret sshSecret(SshTunnelSettings::Auth auth);

    static const QString keychainService;

    // With useKeychain, a QtKeychain that can say whether a keychain answers (0.14 and newer)
    // is asked here, and the answer holds for the store's life. Older versions cannot say:
    // the store then starts one read job of an entry that never exists (the only keychain
    // job it makes on its own), and usesKeychain() turns false once that job, or any later
    // one, finds no backend; a missing entry means the keychain works. Any other failure
    // of a job (a refusal, a cancelled unlock) counts for that job alone. Without
    // useKeychain no keychain job is ever made.
    PasswordStore(QSettings& settings, bool useKeychain, QObject* parent = nullptr);
    ~PasswordStore() override;

    // Whether secrets go to the keychain; see the constructor for when it changes.
    bool usesKeychain() const { return keychain; }
    static bool keychainCompiledIn();

    static QString keychainKey(const QUuid& id, Secret secret);
    static QString fallbackKey(const QUuid& id, Secret secret);
    // Where the login of the SSH secret is recorded: beside the fallback secrets, also when the
    // secret itself is in the keychain.
    static QString sshLoginKey(const QUuid& id);
    // Which SSH secret the profile has saved, by its recorded login; nothing without a record.
    // Says nothing about whether the keychain still holds it.
    std::optional<Secret> savedSsh(const QUuid& id) const;

    // A secret kept in the settings file is read from there without asking the keychain: it
    // is newer than any the keychain holds for it (unless that file did not read cleanly).
    void read(const QUuid& id, Secret secret, QObject* context,
              std::function<void(std::optional<QString>)> callback);
    // Whether the store holds the secret, without reading it and without making the keychain
    // ask the user anything: a secret in the settings file is held; a keychain entry is looked
    // up in the Secret Service, which lists a locked collection's items without unlocking it.
    // Only a keychain that is not the Secret Service is asked by a read, as read() asks it.
    void holds(const QUuid& id, Secret secret, QObject* context, std::function<void(bool)> callback);
    // The callback (may be empty) gets true only when the secret ended up in the keychain;
    // a keychain that refused this one secret is asked again for the next. An SSH secret whose
    // login cannot be recorded (the settings file did not read cleanly) is not written at all.
    // A settings file that did not read cleanly gets no plain-text fallback written into it
    // (nor removed from it): see ProfileStore::settingsProblem.
    void write(const QUuid& id, Secret secret, const QString& text, QObject* context,
               std::function<void(bool)> callback);
    // Removes the secret from the settings file at once and from the keychain in a job. The
    // callback (may be empty) gets false when the keychain still holds the secret afterwards,
    // under keychainService and keychainKey(): a failed job (other than a missing entry) counts
    // as kept, and since a locked keyring keeps its entries while this QtKeychain reports them
    // removed, the entry is also looked up in the Secret Service where there is one.
    // A secret written again meanwhile is that write's concern: the callback then gets true.
    void remove(const QUuid& id, Secret secret, QObject* context = nullptr,
                std::function<void(bool)> callback = {});

private:
    std::optional<QString> readFallback(const QUuid& id, Secret secret) const;
    void writeFallback(const QUuid& id, Secret secret, const QString& text);
    void removeFallback(const QUuid& id, Secret secret);

    bool profileStored(const QUuid& id) const;
    void restrictSettingsFile();
    void noteJobError(const QKeychain::Job* job);
    void confirmRemoval(const QString& key, bool jobFailed, quint64 writesAtStart, QObject* context,
                        std::function<void(bool)> callback);
    // Whether the Secret Service has the keychain entry, locked or not; nothing when no
    // Secret Service answers (the keychain is another one). Always answered later.
    void searchSecretService(const QString& key, std::function<void(std::optional<bool>)> answer);

    QSettings& settings;
    bool keychain = false;
    // Bumped by remove(): a keychain write that began before it must not bring the secret back.
    QHash<QString, quint64> removals;
    // Bumped by write(), keyed by keychain key: a removal's late answer about a secret
    // written again meanwhile would be about the new one.
    QHash<QString, quint64> writes;
};

} // namespace tellmora::config
