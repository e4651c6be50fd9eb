// The password store where no keychain can be used: a store told not to use one, and a store
// that tries one while no D-Bus session bus is reachable. Every secret then lives in the
// settings file, which must be readable by its owner only.
#include "Wait.h"
#include "config/PasswordStore.h"
#include "config/ProfileStore.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tellmora::config::ConnectionProfile;
using tellmora::config::PasswordStore;
using tellmora::config::ProfileStore;
using Secret = PasswordStore::Secret;

namespace {

const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QFileDevice::Permissions modeOf(const QString& path)
{
    // Only the bits chmod sets; Qt adds the User flags of the current user on top.
    return QFile::permissions(path)
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
           | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
           | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

struct ReadResult {
    int calls = 0;
    std::optional<QString> value;
};

struct WriteResult {
    int calls = 0;
    bool stored = true;
};

} // namespace

class TestPasswordStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fallbackReadAndWrite();
    void secretsKeptApart();
    void removeIsImmediate();
    void sshSecretAnswersItsLogin();
    void deletedContextGetsNoCall();
    void settingsFileBecomesOwnerOnly_data();
    void settingsFileBecomesOwnerOnly();

    void unreachableKeychainStaysInUse();
    void unreachableKeychainFallsBack();
    void unreachableKeychainWithDeletedContext();
    void failedWriteAfterDeleteLeavesNoGhost_data();
    void failedWriteAfterDeleteLeavesNoGhost();
    void storeDestroyedWhileJobRuns();

private:
    QSettings& reopen();
    QString path() const { return dir->filePath("settings.ini"); }

    QTemporaryDir busDir;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QSettings> settings;
};

void TestPasswordStore::initTestCase()
{
    // Never reach the user's own keychain: the session bus points at a socket nobody serves.
    QVERIFY(busDir.isValid());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(busDir.filePath("no-bus")));
}

void TestPasswordStore::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    settings = std::make_unique<QSettings>(path(), QSettings::IniFormat);
}

void TestPasswordStore::cleanup()
{
    settings.reset();
    dir.reset();
}

QSettings& TestPasswordStore::reopen()
{
    settings->sync();
    settings = std::make_unique<QSettings>(path(), QSettings::IniFormat);
    return *settings;
}

void TestPasswordStore::fallbackReadAndWrite()
{
    PasswordStore store(*settings, false);
    QVERIFY(!store.usesKeychain());
    QVERIFY(PasswordStore::keychainCompiledIn());
    const QUuid id = QUuid::createUuid();

    ReadResult missing;
    store.read(id, Secret::Database, this, [&](std::optional<QString> v) {
        ++missing.calls;
        missing.value = v;
    });
    QCOMPARE(missing.calls, 0); // never inside the call, even from the settings
    WAIT_COMPARE(missing.calls, 1);
    QVERIFY(!missing.value.has_value());

    WriteResult written;
    store.write(id, Secret::Database, QString(), this, [&](bool stored) {
        ++written.calls;
        written.stored = stored;
    });
    QCOMPARE(written.calls, 0);
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::Database)), QVariant(QString()));
    WAIT_COMPARE(written.calls, 1);
    QVERIFY(!written.stored);

    ReadResult empty;
    store.read(id, Secret::Database, this, [&](std::optional<QString> v) {
        ++empty.calls;
        empty.value = v;
    });
    WAIT_COMPARE(empty.calls, 1);
    QVERIFY(empty.value.has_value());
    QVERIFY(empty.value->isEmpty());

    // An empty callback and a missing context are allowed.
    store.write(id, Secret::SshPassword, QStringLiteral("x"), nullptr, {});
    store.read(id, Secret::SshPassword, nullptr, [](std::optional<QString>) { QFAIL("no context, no call"); });
    tellmora::test::drainPosted();
    QCOMPARE(missing.calls + written.calls + empty.calls, 3);
}

void TestPasswordStore::secretsKeptApart()
{
    PasswordStore store(*settings, false);
    const QUuid id = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    store.write(id, Secret::Database, QString::fromUtf8("db 'pässwörd' \\"), nullptr, {});
    store.write(id, Secret::SshPassword, QStringLiteral("ssh secret"), nullptr, {});
    store.write(other, Secret::Database, QStringLiteral("other"), nullptr, {});

    const QString group = "connections/" + id.toString(QUuid::WithoutBraces) + "/passwords/";
    QSettings& s = reopen();
    QCOMPARE(s.value(group + "postgres").toString(), QString::fromUtf8("db 'pässwörd' \\"));
    QCOMPARE(s.value(group + "ssh").toString(), QStringLiteral("ssh secret"));
    QCOMPARE(PasswordStore::keychainKey(id, Secret::SshPassword), id.toString(QUuid::WithoutBraces) + "/ssh");
    QCOMPARE(PasswordStore::keychainKey(id, Secret::Database), id.toString(QUuid::WithoutBraces) + "/postgres");
    QCOMPARE(PasswordStore::keychainService, QStringLiteral("tellmora"));

    PasswordStore reopened(s, false);
    QMap<QString, QString> got;
    auto keep = [&](const QString& name) {
        return [&got, name](std::optional<QString> v) { got.insert(name, v.value_or("<none>")); };
    };
    reopened.read(id, Secret::Database, this, keep("db"));
    reopened.read(id, Secret::SshPassword, this, keep("ssh"));
    reopened.read(other, Secret::SshPassword, this, keep("other ssh"));
    WAIT_COMPARE(got.size(), 3);
    QCOMPARE(got.value("db"), QString::fromUtf8("db 'pässwörd' \\"));
    QCOMPARE(got.value("ssh"), QStringLiteral("ssh secret"));
    QCOMPARE(got.value("other ssh"), QStringLiteral("<none>"));
}

void TestPasswordStore::removeIsImmediate()
{
    PasswordStore store(*settings, false);
    const QUuid id = QUuid::createUuid();
    store.write(id, Secret::Database, QStringLiteral("a"), nullptr, {});
    store.write(id, Secret::SshPassphrase, QStringLiteral("b"), nullptr, {});
    store.remove(id, Secret::Database);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::SshPassphrase)).toString(), QStringLiteral("b"));
    store.remove(QUuid::createUuid(), Secret::SshPassphrase); // nothing stored: nothing happens
}

// One SSH secret per profile, in one entry, answering only the login it was written for: a key's
// passphrase is no SSH password, and one written without its login (by an older build) is neither.
void TestPasswordStore::sshSecretAnswersItsLogin()
{
    PasswordStore store(*settings, false);
    ProfileStore profiles(*settings);
    ConnectionProfile p;
    p.name = "tunnel";
    QVERIFY(profiles.save(p));
    const QUuid id = p.id;
    QCOMPARE(PasswordStore::keychainKey(id, Secret::SshPassphrase), PasswordStore::keychainKey(id, Secret::SshPassword));
    QCOMPARE(PasswordStore::fallbackKey(id, Secret::SshPassphrase), PasswordStore::fallbackKey(id, Secret::SshPassword));
    QCOMPARE(PasswordStore::sshSecret(tellmora::config::SshTunnelSettings::Auth::Key), Secret::SshPassphrase);
    QCOMPARE(PasswordStore::sshSecret(tellmora::config::SshTunnelSettings::Auth::Password), Secret::SshPassword);

    using Both = std::pair<QString, QString>; // password, passphrase
    auto readBoth = [&](PasswordStore& from) -> Both {
        QMap<Secret, QString> got;
        for (const Secret which : {Secret::SshPassword, Secret::SshPassphrase})
            from.read(id, which, this, [&got, which](std::optional<QString> v) { got.insert(which, v.value_or("<none>")); });
        if (!tellmora::test::waitUntil([&] { return got.size() == 2; }))
            return Both("<timed out>", "<timed out>");
        return Both(got.value(Secret::SshPassword), got.value(Secret::SshPassphrase));
    };

    // As an older build left it: the entry, and no login beside it.
    settings->setValue(PasswordStore::fallbackKey(id, Secret::SshPassword), "unknown login");
    QVERIFY(!store.savedSsh(id));
    QCOMPARE(readBoth(store), Both("<none>", "<none>"));

    store.write(id, Secret::SshPassphrase, QStringLiteral("phrase"), nullptr, {});
    QCOMPARE(store.savedSsh(id), std::optional(Secret::SshPassphrase));
    QCOMPARE(readBoth(store), Both("<none>", "phrase"));
    // Saving the profile keeps both; a new store reads the login back.
    p.name = "renamed";
    QVERIFY(profiles.save(p));
    settings->sync();
    {
        QSettings file(path(), QSettings::IniFormat);
        PasswordStore reopened(file, false);
        QCOMPARE(reopened.savedSsh(id), std::optional(Secret::SshPassphrase));
        QCOMPARE(readBoth(reopened), Both("<none>", "phrase"));
    }

    // A password replaces the passphrase; removing either removes the one there is.
    store.write(id, Secret::SshPassword, QStringLiteral("word"), nullptr, {});
    QCOMPARE(readBoth(store), Both("word", "<none>"));
    store.remove(id, Secret::SshPassphrase);
    QVERIFY(!store.savedSsh(id));
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::SshPassword)));
    QCOMPARE(readBoth(store), Both("<none>", "<none>"));

    // Deleting the profile takes the record with it.
    store.write(id, Secret::SshPassphrase, QStringLiteral("phrase"), nullptr, {});
    QVERIFY(profiles.remove(id));
    QVERIFY(!store.savedSsh(id));
    QVERIFY(settings->allKeys().isEmpty());
}

void TestPasswordStore::deletedContextGetsNoCall()
{
    PasswordStore store(*settings, false);
    const QUuid id = QUuid::createUuid();
    auto context = std::make_unique<QObject>();
    int calls = 0;
    store.write(id, Secret::Database, QStringLiteral("kept"), context.get(), [&](bool) { ++calls; });
    store.read(id, Secret::Database, context.get(), [&](std::optional<QString>) { ++calls; });
    context.reset();
    tellmora::test::drainPosted();
    QCOMPARE(calls, 0);
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::Database)).toString(), QStringLiteral("kept"));
}

void TestPasswordStore::settingsFileBecomesOwnerOnly_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("new file") << false;
    QTest::newRow("readable by all") << true;
}

void TestPasswordStore::settingsFileBecomesOwnerOnly()
{
    QFETCH(bool, fileExists);
    ProfileStore profiles(*settings);
    ConnectionProfile p;
    if (fileExists) {
        profiles.save(p);
        settings->sync();
        QVERIFY(QFile::setPermissions(path(), ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    QCOMPARE(QFile::exists(path()), fileExists);

    PasswordStore store(*settings, false);
    store.write(p.id.isNull() ? QUuid::createUuid() : p.id, Secret::Database, QStringLiteral("pw"), nullptr, {});
    QVERIFY(QFile::exists(path()));
    QCOMPARE(modeOf(path()), ownerOnly);

    // Later rewrites of the file keep it private.
    p.name = "changed";
    profiles.save(p);
    settings->sync();
    QCOMPARE(modeOf(path()), ownerOnly);
    QVERIFY(QFile(path()).size() > 0);
}

// An unreachable Secret Service is a failure of each job here, not a missing backend: the
// store's own first look leaves it using the keychain, and nothing is written.
void TestPasswordStore::unreachableKeychainStaysInUse()
{
    PasswordStore store(*settings, true);
    QVERIFY(store.usesKeychain());
    // Keychain jobs run one after another: once this read has answered, the store's own one has.
    bool done = false;
    store.read(QUuid::createUuid(), Secret::Database, this, [&](std::optional<QString>) { done = true; });
    WAIT_VERIFY(done);
    QVERIFY(store.usesKeychain());
    QVERIFY(settings->allKeys().isEmpty());
}

// A store asked to use the keychain finds that none answers: each operation still tries it and
// falls back, and a failed write counts for that write only.
void TestPasswordStore::unreachableKeychainFallsBack()
{
    const QUuid id = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(id, Secret::SshPassword), "stored before");
    settings->setValue(PasswordStore::sshLoginKey(id), "password");
    PasswordStore store(*settings, true);
    QVERIFY(store.usesKeychain());

    WriteResult written;
    store.write(id, Secret::Database, QStringLiteral("pw"), this, [&](bool stored) {
        ++written.calls;
        written.stored = stored;
    });
    ReadResult read;
    store.read(id, Secret::SshPassword, this, [&](std::optional<QString> v) {
        ++read.calls;
        read.value = v;
    });
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    WAIT_COMPARE(written.calls, 1);
    QVERIFY(!written.stored);
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::Database)).toString(), QStringLiteral("pw"));
    QCOMPARE(modeOf(path()), ownerOnly);
    WAIT_COMPARE(read.calls, 1);
    QCOMPARE(read.value, std::optional<QString>(QStringLiteral("stored before")));
    QVERIFY(store.usesKeychain());

    // The next secret asks the keychain again before it lands in the settings.
    WriteResult again;
    store.write(id, Secret::SshPassword, QStringLiteral("next"), this, [&](bool stored) {
        ++again.calls;
        again.stored = stored;
    });
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::SshPassword)).toString(), QStringLiteral("stored before"));
    WAIT_COMPARE(again.calls, 1);
    QVERIFY(!again.stored);
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::SshPassword)).toString(), QStringLiteral("next"));
    QVERIFY(store.usesKeychain());
}

void TestPasswordStore::unreachableKeychainWithDeletedContext()
{
    PasswordStore store(*settings, true);
    const QUuid id = QUuid::createUuid();
    auto context = std::make_unique<QObject>();
    int calls = 0;
    store.write(id, Secret::Database, QStringLiteral("pw"), context.get(), [&](bool) { ++calls; });
    context.reset();
    WAIT_VERIFY(settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    tellmora::test::drainPosted();
    QCOMPARE(calls, 0);
}

// The keychain write fails only after the profile was deleted, or its secret removed: the
// secret must not come back in plain text, which would also make a deleted profile load again
// as a blank one.
void TestPasswordStore::failedWriteAfterDeleteLeavesNoGhost_data()
{
    QTest::addColumn<bool>("removeSecrets");
    QTest::addColumn<bool>("removeProfile");
    QTest::newRow("secrets and profile removed") << true << true;
    QTest::newRow("only the profile removed") << false << true;
    QTest::newRow("only the secret removed") << true << false;
}

void TestPasswordStore::failedWriteAfterDeleteLeavesNoGhost()
{
    QFETCH(bool, removeSecrets);
    QFETCH(bool, removeProfile);
    ProfileStore profiles(*settings);
    ConnectionProfile p;
    p.name = "short-lived";
    profiles.save(p);

    PasswordStore store(*settings, true);
    WriteResult written;
    store.write(p.id, Secret::Database, QStringLiteral("pw"), this, [&](bool stored) {
        ++written.calls;
        written.stored = stored;
    });
    if (removeSecrets) {
        store.remove(p.id, Secret::Database);
        store.remove(p.id, Secret::SshPassword);
    }
    if (removeProfile)
        profiles.remove(p.id);
    WAIT_COMPARE(written.calls, 1);
    QVERIFY(!written.stored);

    QSettings& s = reopen();
    QVERIFY(!s.contains(PasswordStore::fallbackKey(p.id, Secret::Database)));
    QCOMPARE(ProfileStore(s).load().size(), std::size_t(removeProfile ? 0 : 1));
    if (removeProfile) {
        for (const QString& key : s.allKeys())
            QVERIFY2(!key.contains(p.id.toString(QUuid::WithoutBraces)), qPrintable(key));
    }
}

void TestPasswordStore::storeDestroyedWhileJobRuns()
{
    const QUuid id = QUuid::createUuid();
    int calls = 0;
    {
        PasswordStore store(*settings, true);
        store.write(id, Secret::Database, QStringLiteral("pw"), this, [&](bool) { ++calls; });
        store.read(id, Secret::Database, this, [&](std::optional<QString>) { ++calls; });
        // Let the first job get under way in the backend before the store goes.
        QCoreApplication::processEvents();
    }
    // Keychain jobs run one after another: once a later job has answered, the earlier ones ended.
    PasswordStore barrier(*settings, true);
    bool done = false;
    barrier.read(id, Secret::Database, this, [&](std::optional<QString>) { done = true; });
    WAIT_VERIFY(done);
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestPasswordStore)
#include "tst_passwordstore.moc"
