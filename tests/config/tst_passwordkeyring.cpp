// The password store on a real Secret Service keyring. Run through tests/harness/keyring-run,
// which gives the test a private D-Bus session with its own unlocked gnome-keyring-daemon.
#include "SecretService.h"
#include "Wait.h"
#include "config/PasswordStore.h"
#include "config/ProfileStore.h"

#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <qt6keychain/keychain.h>

#include <memory>

using tellmora::config::ConnectionProfile;
using tellmora::config::PasswordStore;
using tellmora::config::ProfileStore;
using Secret = PasswordStore::Secret;

namespace {

struct Entry {
    QKeychain::Error error = QKeychain::NoError;
    QString text;
};

// The keychain entry as any other client of the keychain sees it.
Entry keychainEntry(const QUuid& id, Secret secret)
{
    auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("tellmora"));
    job->setKey(PasswordStore::keychainKey(id, secret));
    std::optional<Entry> entry;
    QObject::connect(job, &QKeychain::Job::finished, job, [&entry](QKeychain::Job* done) {
        entry = Entry{done->error(), static_cast<QKeychain::ReadPasswordJob*>(done)->textData()};
    });
    job->start();
    if (!tellmora::test::waitUntil([&] { return entry.has_value(); }))
        return Entry{QKeychain::OtherError, QStringLiteral("<timed out>")};
    return *entry;
}

std::optional<QString> readSecret(PasswordStore& store, const QUuid& id, Secret secret, QObject* context)
{
    bool done = false;
    std::optional<QString> value;
    store.read(id, secret, context, [&](std::optional<QString> v) {
        done = true;
        value = std::move(v);
    });
    if (done)
        qFatal("read answered inside the call");
    if (!tellmora::test::waitUntil([&] { return done; }))
        return QStringLiteral("<timed out>");
    return value;
}

// Returns what the callback got; -1 when it was not called in time.
int writeSecret(PasswordStore& store, const QUuid& id, Secret secret, const QString& text, QObject* context)
{
    int result = -1;
    store.write(id, secret, text, context, [&](bool stored) { result = stored ? 1 : 0; });
    (void)tellmora::test::waitUntil([&] { return result != -1; });
    return result;
}

// Returns what the removal's callback got: 1 removed, 0 kept; -1 when it was not called in time.
int removeSecret(PasswordStore& store, const QUuid& id, Secret secret, QObject* context)
{
    int result = -1;
    store.remove(id, secret, context, [&](bool removed) { result = removed ? 1 : 0; });
    if (result != -1)
        qFatal("remove answered inside the call");
    (void)tellmora::test::waitUntil([&] { return result != -1; });
    return result;
}

// What holds() says; nothing when it did not answer in time.
std::optional<bool> heldSecret(PasswordStore& store, const QUuid& id, Secret secret, QObject* context)
{
    std::optional<bool> held;
    store.holds(id, secret, context, [&](bool answer) { held = answer; });
    if (held)
        qFatal("holds answered inside the call");
    (void)tellmora::test::waitUntil([&] { return held.has_value(); });
    return held;
}

using tellmora::test::keyringHolds;

} // namespace

class TestPasswordKeyring : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keychainIsUsed();
    void writeReadRemove_data();
    void writeReadRemove();
    void successfulWriteRemovesPlainText();
    void missingEntryFallsBackToPlainText();
    void otherLoginsPlainTextNeverAnswers();
    void deletedContextStillClearsPlainText();
    void removedProfileLeavesNothing();
    void storeWithoutKeychainCreatesNoEntry();
    void refusalCountsForOneWrite();
    void removalSaysWhetherKept();
    void holdsSaysWhatIsSaved();
    void lockedKeyringKeepsRemovedSecret();
    void entryAttributesForSecretTool();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<PasswordStore> store;
};

void TestPasswordKeyring::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("TELLMORA_KEYRING_SESSION"))
        QSKIP("needs the private keyring of tests/harness/keyring-run (run it through ctest)");
}

void TestPasswordKeyring::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    settings = std::make_unique<QSettings>(dir->filePath("settings.ini"), QSettings::IniFormat);
    store = std::make_unique<PasswordStore>(*settings, true);
}

void TestPasswordKeyring::cleanup()
{
    store.reset();
    settings.reset();
    dir.reset();
}

void TestPasswordKeyring::keychainIsUsed()
{
    QVERIFY(store->usesKeychain());
    // A lookup of an entry that does not exist is not a keychain failure.
    QCOMPARE(readSecret(*store, QUuid::createUuid(), Secret::Database, this), std::nullopt);
    QVERIFY(store->usesKeychain());
}

void TestPasswordKeyring::writeReadRemove_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("ssh");
    QTest::newRow("plain") << "db secret" << "ssh secret";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("quotes, backslashes, non-ASCII") << QString::fromUtf8("p'w \\ \"ö\" 名前") << "x";
}

void TestPasswordKeyring::writeReadRemove()
{
    QFETCH(QString, database);
    QFETCH(QString, ssh);
    const QUuid id = QUuid::createUuid();

    QCOMPARE(writeSecret(*store, id, Secret::Database, database, this), 1);
    QCOMPARE(writeSecret(*store, id, Secret::SshPassphrase, ssh, this), 1);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::SshPassphrase)));
    // Beside the keychain's entry, the settings file holds the SSH secret's login, no secret.
    QCOMPARE(settings->allKeys(), QStringList{PasswordStore::sshLoginKey(id)});
    QCOMPARE(readSecret(*store, id, Secret::SshPassword, this), std::nullopt);

    const Entry entry = keychainEntry(id, Secret::Database);
    QCOMPARE(entry.error, QKeychain::NoError);
    QCOMPARE(entry.text, database);
    QCOMPARE(readSecret(*store, id, Secret::Database, this), std::optional<QString>(database));
    QCOMPARE(readSecret(*store, id, Secret::SshPassphrase, this), std::optional<QString>(ssh));

    // Overwrite, then remove one secret; the other stays.
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("second"), this), 1);
    QCOMPARE(readSecret(*store, id, Secret::Database, this), std::optional<QString>(QStringLiteral("second")));
    store->remove(id, Secret::Database);
    WAIT_EXTERNAL_COMPARE(keychainEntry(id, Secret::Database).error, QKeychain::EntryNotFound);
    QCOMPARE(readSecret(*store, id, Secret::Database, this), std::nullopt);
    QCOMPARE(readSecret(*store, id, Secret::SshPassphrase, this), std::optional<QString>(ssh));
    store->remove(id, Secret::SshPassphrase);
    WAIT_EXTERNAL_COMPARE(keychainEntry(id, Secret::SshPassphrase).error, QKeychain::EntryNotFound);
    QVERIFY(settings->allKeys().isEmpty());
    QVERIFY(store->usesKeychain());
}

void TestPasswordKeyring::successfulWriteRemovesPlainText()
{
    const QUuid id = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(id, Secret::Database), "old plain text");
    settings->setValue(PasswordStore::fallbackKey(id, Secret::SshPassword), "other secret");

    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("new"), this), 1);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::SshPassword)).toString(), QStringLiteral("other secret"));
    QCOMPARE(keychainEntry(id, Secret::Database).text, QStringLiteral("new"));

    // Also gone from the file, not only from the settings object.
    settings->sync();
    QSettings fresh(settings->fileName(), QSettings::IniFormat);
    QVERIFY(!fresh.contains(PasswordStore::fallbackKey(id, Secret::Database)));
    store->remove(id, Secret::Database);
}

void TestPasswordKeyring::missingEntryFallsBackToPlainText()
{
    const QUuid id = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(id, Secret::SshPassword), "from the settings");
    settings->setValue(PasswordStore::sshLoginKey(id), "password");
    QCOMPARE(readSecret(*store, id, Secret::SshPassword, this), std::optional<QString>(QStringLiteral("from the settings")));
    QCOMPARE(keychainEntry(id, Secret::SshPassword).error, QKeychain::EntryNotFound);
}

// The plain text of an SSH secret saved for the other login (the keychain refused it once) is
// not this login's secret, not even while the keychain is still taking the new one: a read
// right after the write gets the new secret, never a passphrase as the SSH password.
void TestPasswordKeyring::otherLoginsPlainTextNeverAnswers()
{
    const QUuid id = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(id, Secret::SshPassphrase), "key passphrase");
    settings->setValue(PasswordStore::sshLoginKey(id), "passphrase");
    int stored = -1;
    store->write(id, Secret::SshPassword, QStringLiteral("ssh password"), this,
                 [&](bool inKeychain) { stored = inKeychain ? 1 : 0; });
    QCOMPARE(readSecret(*store, id, Secret::SshPassword, this), std::optional<QString>(QStringLiteral("ssh password")));
    QVERIFY(tellmora::test::waitUntil([&] { return stored != -1; }));
    QCOMPARE(stored, 1);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::SshPassword)));
    QCOMPARE(removeSecret(*store, id, Secret::SshPassword, this), 1);
}

void TestPasswordKeyring::deletedContextStillClearsPlainText()
{
    const QUuid id = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(id, Secret::Database), "plain");
    auto context = std::make_unique<QObject>();
    int calls = 0;
    store->write(id, Secret::Database, QStringLiteral("kept"), context.get(), [&](bool) { ++calls; });
    context.reset();
    WAIT_VERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QCOMPARE(calls, 0);
    QCOMPARE(keychainEntry(id, Secret::Database).text, QStringLiteral("kept"));
    store->remove(id, Secret::Database);
}

// Deleting a profile while its secret is still being written leaves neither a keychain entry
// nor anything in the settings.
void TestPasswordKeyring::removedProfileLeavesNothing()
{
    ProfileStore profiles(*settings);
    ConnectionProfile p;
    profiles.save(p);
    int result = -1;
    store->write(p.id, Secret::Database, QStringLiteral("pw"), this, [&](bool stored) { result = stored; });
    store->remove(p.id, Secret::Database);
    store->remove(p.id, Secret::SshPassword);
    profiles.remove(p.id);
    WAIT_VERIFY(result != -1);
    WAIT_EXTERNAL_COMPARE(keychainEntry(p.id, Secret::Database).error, QKeychain::EntryNotFound);
    QVERIFY(profiles.load().empty());
    for (const QString& key : settings->allKeys())
        QVERIFY2(!key.contains(p.id.toString(QUuid::WithoutBraces)), qPrintable(key));
}

void TestPasswordKeyring::storeWithoutKeychainCreatesNoEntry()
{
    PasswordStore plain(*settings, false);
    QVERIFY(!plain.usesKeychain());
    const QUuid id = QUuid::createUuid();
    QCOMPARE(writeSecret(plain, id, Secret::Database, QStringLiteral("pw"), this), 0);
    QCOMPARE(settings->value(PasswordStore::fallbackKey(id, Secret::Database)).toString(), QStringLiteral("pw"));
    QCOMPARE(keychainEntry(id, Secret::Database).error, QKeychain::EntryNotFound);
    plain.remove(id, Secret::Database);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
}

// A running keychain that refuses one write (here it has no default collection for a
// moment) is asked again for the next secret. The refused secret, kept in the settings
// file, is the one read back, not the older one the keychain still holds; removing the
// secret takes the plain text away.
void TestPasswordKeyring::refusalCountsForOneWrite()
{
    if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty())
        QSKIP("gdbus is not installed");
    using tellmora::test::callSecretService;
    const QString collection = tellmora::test::defaultCollection();
    QVERIFY2(collection.startsWith(QStringLiteral("/org/freedesktop/secrets/collection/")), qPrintable(collection));
    auto restore = qScopeGuard([&] { callSecretService(QStringLiteral("SetAlias"), {QStringLiteral("default"), collection}); });
    const auto refuse = [&](bool on) {
        return callSecretService(QStringLiteral("SetAlias"),
                                 {QStringLiteral("default"), on ? QStringLiteral("/") : collection})
            .has_value();
    };
    const QUuid id = QUuid::createUuid();
    const QString fallback = PasswordStore::fallbackKey(id, Secret::Database);
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("before"), this), 1);

    QVERIFY(refuse(true));
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("refused"), this), 0);
    QCOMPARE(settings->value(fallback).toString(), QStringLiteral("refused"));
    QCOMPARE(QFileInfo(settings->fileName()).permissions() & 0x0077, QFileDevice::Permissions());
    QVERIFY(store->usesKeychain());

    QVERIFY(refuse(false));
    QCOMPARE(keychainEntry(id, Secret::Database).text, QStringLiteral("before"));
    QCOMPARE(readSecret(*store, id, Secret::Database, this), std::optional<QString>(QStringLiteral("refused")));
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("stored"), this), 1);
    QCOMPARE(keychainEntry(id, Secret::Database).text, QStringLiteral("stored"));
    QVERIFY(!settings->contains(fallback));
    QCOMPARE(readSecret(*store, id, Secret::Database, this), std::optional<QString>(QStringLiteral("stored")));

    QVERIFY(refuse(true));
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("again"), this), 0);
    QVERIFY(refuse(false));
    store->remove(id, Secret::Database);
    QVERIFY(!QSettings(settings->fileName(), QSettings::IniFormat).contains(fallback));
    WAIT_EXTERNAL_COMPARE(keychainEntry(id, Secret::Database).error, QKeychain::EntryNotFound);
    restore.dismiss();
}

// A removal answers whether the keychain still holds the secret: an entry that was there
// and went, and one that never was, are both removed.
void TestPasswordKeyring::removalSaysWhetherKept()
{
    const QUuid id = QUuid::createUuid();
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("pw"), this), 1);
    QCOMPARE(removeSecret(*store, id, Secret::Database, this), 1);
    QCOMPARE(keychainEntry(id, Secret::Database).error, QKeychain::EntryNotFound);
    QCOMPARE(removeSecret(*store, id, Secret::SshPassword, this), 1);
    QCOMPARE(removeSecret(*store, QUuid::createUuid(), Secret::Database, this), 1);
    PasswordStore plain(*settings, false);
    settings->setValue(PasswordStore::fallbackKey(id, Secret::Database), "plain");
    QCOMPARE(removeSecret(plain, id, Secret::Database, this), 1);
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QVERIFY(store->usesKeychain());
}

// Whether a secret is saved, as the store would answer a read of it: in the keychain, or in
// the settings file only, but not an SSH secret saved for the other login.
void TestPasswordKeyring::holdsSaysWhatIsSaved()
{
    const QUuid id = QUuid::createUuid();
    QCOMPARE(heldSecret(*store, id, Secret::Database, this), std::optional<bool>(false));
    QCOMPARE(writeSecret(*store, id, Secret::Database, QString(), this), 1);
    QCOMPARE(heldSecret(*store, id, Secret::Database, this), std::optional<bool>(true));
    QCOMPARE(writeSecret(*store, id, Secret::SshPassphrase, QStringLiteral("pass"), this), 1);
    QCOMPARE(heldSecret(*store, id, Secret::SshPassphrase, this), std::optional<bool>(true));
    QCOMPARE(heldSecret(*store, id, Secret::SshPassword, this), std::optional<bool>(false));

    const QUuid plain = QUuid::createUuid();
    settings->setValue(PasswordStore::fallbackKey(plain, Secret::Database), "plain");
    QCOMPARE(heldSecret(*store, plain, Secret::Database, this), std::optional<bool>(true));
    QCOMPARE(keychainEntry(plain, Secret::Database).error, QKeychain::EntryNotFound);

    // A context gone before the answer gets none.
    auto context = std::make_unique<QObject>();
    bool called = false;
    store->holds(id, Secret::Database, context.get(), [&](bool) { called = true; });
    context.reset();
    QCOMPARE(heldSecret(*store, id, Secret::Database, this), std::optional<bool>(true));
    QVERIFY(!called);
    store->remove(id, Secret::Database);
    store->remove(id, Secret::SshPassphrase);
    QVERIFY(store->usesKeychain());
}

// A locked keyring keeps an entry it is asked to remove (QtKeychain calls the removal
// done): the removal says so, while the plain-text copy is gone all the same. A missing
// entry is not a kept one. Runs in a keyring run of its own: it leaves the keyring locked.
void TestPasswordKeyring::lockedKeyringKeepsRemovedSecret()
{
    if (!qEnvironmentVariableIsSet("TELLMORA_TEST_KEYRING_LOCK"))
        QSKIP("runs in the keyring run made for it");
    if (QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("gdbus or secret-tool is not installed");
    const QUuid id = QUuid::createUuid();
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("pw"), this), 1);
    QVERIFY(tellmora::test::callSecretService(QStringLiteral("Lock"),
                                              {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")}));
    settings->setValue(PasswordStore::fallbackKey(id, Secret::Database), "plain");

    QCOMPARE(removeSecret(*store, id, Secret::Database, this), 0);
    QVERIFY(keyringHolds(id, Secret::Database));
    QVERIFY(!settings->contains(PasswordStore::fallbackKey(id, Secret::Database)));
    QCOMPARE(removeSecret(*store, id, Secret::SshPassphrase, this), 1);
    QVERIFY(store->usesKeychain());

    // Without a context, or with one gone, nobody is called.
    store->remove(id, Secret::Database);
    auto context = std::make_unique<QObject>();
    bool called = false;
    store->remove(id, Secret::Database, context.get(), [&](bool) { called = true; });
    context.reset();
    QCOMPARE(removeSecret(*store, id, Secret::Database, this), 0);
    QVERIFY(!called);
}

// The keychain's entries as another Secret Service client names them: QtKeychain gives each the
// attribute "server" (the service) and "user" (the key), never "service". The command the
// manual and the "Password Still in Keychain" message give removes the entry.
void TestPasswordKeyring::entryAttributesForSecretTool()
{
    if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
        QSKIP("secret-tool is not installed");
    const QUuid id = QUuid::createUuid();
    const QString key = PasswordStore::keychainKey(id, Secret::Database);
    QCOMPARE(writeSecret(*store, id, Secret::Database, QStringLiteral("pw"), this), 1);
    const auto secretTool = [](const QStringList& arguments) {
        QProcess tool;
        // It prints the attributes to its error output.
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("secret-tool"), arguments);
        if (!tellmora::test::waitForFinished(tool))
            qFatal("secret-tool did not finish");
        return QString::fromUtf8(tool.readAll());
    };
    const QString found = secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"),
                                      QStringLiteral("tellmora"), QStringLiteral("user"), key});
    QVERIFY2(found.contains(QStringLiteral("attribute.server = tellmora\n")), qPrintable(found));
    QVERIFY2(found.contains(QStringLiteral("attribute.user = ") + key + QLatin1Char('\n')), qPrintable(found));
    QVERIFY2(!found.contains(QStringLiteral("attribute.service")), qPrintable(found));
    QCOMPARE(secretTool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"),
                         QStringLiteral("tellmora")}),
             QString());

    secretTool({QStringLiteral("clear"), QStringLiteral("server"), QStringLiteral("tellmora"), QStringLiteral("user"), key});
    QCOMPARE(keychainEntry(id, Secret::Database).error, QKeychain::EntryNotFound);
}

QTEST_GUILESS_MAIN(TestPasswordKeyring)
#include "tst_passwordkeyring.moc"
