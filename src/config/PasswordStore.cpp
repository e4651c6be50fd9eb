#include "config/PasswordStore.h"

#include "config/ProfileStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>

#include <qt6keychain/keychain.h>

#if defined(TELLMORA_SECRET_SERVICE)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#endif

#include <utility>

namespace tellmora::config {

const QString PasswordStore::keychainService = QStringLiteral("tellmora");

namespace {

QString suffix(PasswordStore::Secret secret)
{
    return PasswordStore::isSsh(secret) ? QStringLiteral("ssh") : QStringLiteral("postgres");
}

// The recorded login of an SSH secret.
QString loginText(PasswordStore::Secret secret)
{
    return secret == PasswordStore::Secret::SshPassphrase ? QStringLiteral("passphrase")
                                                          : QStringLiteral("password");
}

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

} // namespace

PasswordStore::PasswordStore(QSettings& settings, bool useKeychain, QObject* parent)
    : QObject(parent)
    , settings(settings)
{
#if defined(TELLMORA_KEYCHAIN_HAS_IS_AVAILABLE)
    keychain = useKeychain && QKeychain::isAvailable();
#else
    // This QtKeychain cannot say whether a keychain answers; a read of an entry that never
    // exists finds out early, so that the connection dialog's plain-text warning is right
    // before the first secret is written.
    keychain = useKeychain;
    if (keychain) {
        auto* probe = new QKeychain::ReadPasswordJob(keychainService);
        probe->setKey(QStringLiteral("availability-probe"));
        connect(probe, &QKeychain::Job::finished, this,
                [this](QKeychain::Job* job) { noteJobError(job); });
        probe->start();
    }
#endif
}

PasswordStore::~PasswordStore() = default;

bool PasswordStore::keychainCompiledIn()
{
    return true;
}

QString PasswordStore::keychainKey(const QUuid& id, Secret secret)
{
    return idText(id) + QLatin1Char('/') + suffix(secret);
}

QString PasswordStore::fallbackKey(const QUuid& id, Secret secret)
{
    return ProfileStore::connectionsGroup + QLatin1Char('/') + idText(id)
        + QStringLiteral("/passwords/") + suffix(secret);
}

QString PasswordStore::sshLoginKey(const QUuid& id)
{
    return ProfileStore::connectionsGroup + QLatin1Char('/') + idText(id) + QStringLiteral("/passwords/sshLogin");
}

PasswordStore::Secret PasswordStore::sshSecret(SshTunnelSettings::Auth auth)
{
    return auth == SshTunnelSettings::Auth::Key ? Secret::SshPassphrase : Secret::SshPassword;
}

std::optional<PasswordStore::Secret> PasswordStore::savedSsh(const QUuid& id) const
{
    const QString login = settings.value(sshLoginKey(id)).toString();
    for (const Secret secret : {Secret::SshPassword, Secret::SshPassphrase}) {
        if (login == loginText(secret))
            return secret;
    }
    return std::nullopt;
}

// Keychain jobs get no parent: a job deleted while its backend call is under way would be
// written to after it is gone. They delete themselves when they finish, and connections to
// this store end with it, so a store destroyed meanwhile gets no call.

void PasswordStore::read(const QUuid& id, Secret secret, QObject* context,
                         std::function<void(std::optional<QString>)> callback)
{
    if (!context || !callback)
        return;
    // An SSH secret saved for another login, or for none known, is not this one.
    if (isSsh(secret) && savedSsh(id) != secret) {
        QMetaObject::invokeMethod(
            context, [callback = std::move(callback)] { callback(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    // A secret in the settings file is the newest: a write the keychain takes removes it, and
    // one the keychain refused leaves the older value there. A settings file that did not read
    // cleanly is neither written nor cleared, so there the keychain comes first.
    std::optional<QString> fallback = readFallback(id, secret);
    if (!keychain || (fallback && ProfileStore::settingsProblem(settings).isEmpty())) {
        QMetaObject::invokeMethod(
            context, [callback = std::move(callback), value = std::move(fallback)] { callback(value); },
            Qt::QueuedConnection);
        return;
    }
    auto* job = new QKeychain::ReadPasswordJob(keychainService);
    job->setKey(keychainKey(id, secret));
    connect(job, &QKeychain::Job::finished, this,
            [this, id, secret, guard = QPointer<QObject>(context),
             callback = std::move(callback)](QKeychain::Job* finished) {
                noteJobError(finished);
                if (!guard)
                    return;
                std::optional<QString> value;
                if (finished->error() == QKeychain::NoError)
                    value = static_cast<QKeychain::ReadPasswordJob*>(finished)->textData();
                else
                    value = readFallback(id, secret);
                callback(std::move(value));
            });
    job->start();
}

void PasswordStore::write(const QUuid& id, Secret secret, const QString& text, QObject* context,
                          std::function<void(bool)> callback)
{
    if (isSsh(secret)) {
        // Unrecorded, its login would be unknown and the secret of no use; an older record
        // would name the wrong one.
        if (!ProfileStore::settingsProblem(settings).isEmpty()) {
            if (callback && context)
                QMetaObject::invokeMethod(
                    context, [callback = std::move(callback)] { callback(false); }, Qt::QueuedConnection);
            return;
        }
        // Plain text left for the other login is not this one's: read before the keychain has
        // taken the new secret, it would answer this login's prompt.
        if (savedSsh(id) != secret)
            removeFallback(id, secret);
        settings.setValue(sshLoginKey(id), loginText(secret));
        settings.sync();
    }
    if (!keychain) {
        writeFallback(id, secret, text);
        if (callback && context)
            QMetaObject::invokeMethod(
                context, [callback = std::move(callback)] { callback(false); }, Qt::QueuedConnection);
        return;
    }
    ++writes[keychainKey(id, secret)];
    const quint64 removalsAtStart = removals.value(fallbackKey(id, secret));
    const bool profileAtStart = profileStored(id);
    auto* job = new QKeychain::WritePasswordJob(keychainService);
    job->setKey(keychainKey(id, secret));
    job->setTextData(text);
    connect(job, &QKeychain::Job::finished, this,
            [this, id, secret, text, removalsAtStart, profileAtStart,
             guard = QPointer<QObject>(context),
             callback = std::move(callback)](QKeychain::Job* finished) {
                noteJobError(finished);
                const bool stored = finished->error() == QKeychain::NoError;
                if (stored) {
                    removeFallback(id, secret);
                } else {
                    // A secret removed, or a profile deleted, while the job ran stays gone:
                    // writing it now would bring the profile back as a ghost entry.
                    const bool dropped = removals.value(fallbackKey(id, secret)) != removalsAtStart
                        || (profileAtStart && !profileStored(id));
                    if (!dropped)
                        writeFallback(id, secret, text);
                }
                if (callback && guard)
                    callback(stored);
            });
    job->start();
}

void PasswordStore::remove(const QUuid& id, Secret secret, QObject* context, std::function<void(bool)> callback)
{
    removeFallback(id, secret);
    if (isSsh(secret) && settings.contains(sshLoginKey(id)) && ProfileStore::settingsProblem(settings).isEmpty()) {
        settings.remove(sshLoginKey(id));
        settings.sync();
    }
    ++removals[fallbackKey(id, secret)];
    if (!keychain) {
        if (context && callback)
            QMetaObject::invokeMethod(
                context, [callback = std::move(callback)] { callback(true); }, Qt::QueuedConnection);
        return;
    }
    const QString key = keychainKey(id, secret);
    const quint64 writesAtStart = writes.value(key);
    auto* job = new QKeychain::DeletePasswordJob(keychainService);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this,
            [this, key, writesAtStart, guard = QPointer<QObject>(context),
             callback = std::move(callback)](QKeychain::Job* finished) mutable {
                noteJobError(finished);
                if (!guard || !callback)
                    return;
                // No such entry, or no keychain at all: nothing was left behind.
                const QKeychain::Error error = finished->error();
                if (error == QKeychain::EntryNotFound || error == QKeychain::NoBackendAvailable) {
                    callback(true);
                    return;
                }
                confirmRemoval(key, error != QKeychain::NoError, writesAtStart, guard, std::move(callback));
            });
    job->start();
}

void PasswordStore::holds(const QUuid& id, Secret secret, QObject* context, std::function<void(bool)> callback)
{
    if (!context || !callback)
        return;
    const auto answerNow = [context, &callback](bool held) {
        QMetaObject::invokeMethod(
            context, [callback = std::move(callback), held] { callback(held); }, Qt::QueuedConnection);
    };
    // As read() answers: an SSH secret of another login is none, the settings file's is the newest.
    if (isSsh(secret) && savedSsh(id) != secret) {
        answerNow(false);
        return;
    }
    const bool inFile = readFallback(id, secret).has_value();
    if (inFile || !keychain) {
        answerNow(inFile);
        return;
    }
    searchSecretService(keychainKey(id, secret),
                        [this, id, secret, guard = QPointer<QObject>(context),
                         callback = std::move(callback)](std::optional<bool> found) {
                            if (!guard)
                                return;
                            if (found) {
                                callback(*found);
                                return;
                            }
                            read(id, secret, guard,
                                 [callback](std::optional<QString> value) { callback(value.has_value()); });
                        });
}

// Whether the keychain kept the entry of a finished removal job. A failed job kept it. One that
// reports success may not have removed it either: the Secret Service, which lists the items of a
// locked collection without asking to unlock it, is asked. A keychain that is not the Secret
// Service (KWallet, say) has no such item there, so its job decides alone.
void PasswordStore::confirmRemoval(const QString& key, bool jobFailed, quint64 writesAtStart, QObject* context,
                                   std::function<void(bool)> callback)
{
    auto answer = [this, key, writesAtStart, guard = QPointer<QObject>(context),
                   callback = std::move(callback)](bool kept) {
        if (guard)
            callback(!kept || writes.value(key) != writesAtStart);
    };
    if (jobFailed) {
        QMetaObject::invokeMethod(this, [answer = std::move(answer)] { answer(true); }, Qt::QueuedConnection);
        return;
    }
    searchSecretService(key, [answer = std::move(answer)](std::optional<bool> found) { answer(found.value_or(false)); });
}

void PasswordStore::searchSecretService(const QString& key, std::function<void(std::optional<bool>)> answer)
{
#if defined(TELLMORA_SECRET_SERVICE)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
        Q_UNUSED(registered);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
        // Asking must not start a Secret Service: then the keychain is another one.
        call.setAutoStartService(false);
        // The attributes QtKeychain gives its Secret Service entries.
        const QMap<QString, QString> attributes{{QStringLiteral("server"), keychainService},
                                                {QStringLiteral("user"), key}};
        call << QVariant::fromValue(attributes);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [answer = std::move(answer)](QDBusPendingCallWatcher* done) {
                    done->deleteLater();
                    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = *done;
                    if (reply.isError()) {
                        answer(std::nullopt);
                        return;
                    }
                    // Unlocked and locked items.
                    answer(!reply.argumentAt<0>().isEmpty() || !reply.argumentAt<1>().isEmpty());
                });
        return;
    }
#else
    Q_UNUSED(key);
#endif
    QMetaObject::invokeMethod(this, [answer = std::move(answer)] { answer(std::nullopt); }, Qt::QueuedConnection);
}

std::optional<QString> PasswordStore::readFallback(const QUuid& id, Secret secret) const
{
    const QVariant value = settings.value(fallbackKey(id, secret));
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void PasswordStore::writeFallback(const QUuid& id, Secret secret, const QString& text)
{
    // A settings file Qt could not read cleanly would lose other values when written back.
    if (!ProfileStore::settingsProblem(settings).isEmpty())
        return;
    restrictSettingsFile();
    settings.setValue(fallbackKey(id, secret), text);
    settings.sync();
    // The settings file may have been replaced by the write; make sure it stayed private.
    restrictSettingsFile();
}

void PasswordStore::removeFallback(const QUuid& id, Secret secret)
{
    const QString key = fallbackKey(id, secret);
    if (!settings.contains(key) || !ProfileStore::settingsProblem(settings).isEmpty())
        return;
    settings.remove(key);
    // Take the plain text off the disk now rather than whenever the settings are next written.
    settings.sync();
}

bool PasswordStore::profileStored(const QUuid& id) const
{
    settings.beginGroup(ProfileStore::connectionsGroup + QLatin1Char('/') + idText(id));
    const bool any = !settings.allKeys().isEmpty();
    settings.endGroup();
    return any;
}

// A secret in the settings file makes the file readable and writable by its owner only.
void PasswordStore::restrictSettingsFile()
{
    bool iniFile = settings.format() == QSettings::IniFormat;
#if defined(Q_OS_WIN)
    if (settings.format() == QSettings::NativeFormat)
        return; // the registry, not a file
#elif !defined(Q_OS_DARWIN)
    iniFile = iniFile || settings.format() == QSettings::NativeFormat;
#endif
    const QString path = settings.fileName();
    if (path.isEmpty() || QDir::isRelativePath(path))
        return;
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (iniFile && !QFileInfo::exists(path)) {
        // Create it private before the first secret reaches it (an empty INI file is valid).
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
            file.close();
    }
    if (QFileInfo::exists(path))
        QFile::setPermissions(path, ownerOnly);
}

void PasswordStore::noteJobError(const QKeychain::Job* job)
{
#if defined(TELLMORA_KEYCHAIN_HAS_IS_AVAILABLE)
    Q_UNUSED(job);
#else
    // Only a missing backend means there is no keychain. Any other failure (a locked
    // keyring whose prompt was cancelled, a refused access, a keychain that failed this
    // once) counts for that one job: the next secret asks the keychain again.
    if (job->error() == QKeychain::NoBackendAvailable)
        keychain = false;
#endif
}

} // namespace tellmora::config
