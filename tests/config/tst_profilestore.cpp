/*
 * Tests ProfileStore, which keeps connection profiles as subgroups of "connections" in an INI
 * settings file, one subgroup per profile id. init gives each test a new temporary directory and
 * settings file. reopen syncs the file and builds a fresh QSettings on it, so a check sees what a
 * later run of the program would read from disk. The tests cover the stored layout, lenient
 * parsing with defaults, ids written in other spellings, files the store must not rewrite, failed
 * writes, removal and ordering. A few tests also drive PasswordStore without a keychain to check
 * that plain-text secrets under a profile's "passwords" subgroup stay put or move with the
 * profile.
 */
#include "config/PasswordStore.h"
#include "config/ProfileStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tellmora::config::ConnectionProfile;
using tellmora::config::PasswordMode;
using tellmora::config::ProfileStore;
using tellmora::config::SshTunnelSettings;

using KeyValues = QMap<QString, QVariant>;

// QtTest runs the private slots in declaration order, wraps each one in init and cleanup, and
// feeds the rows of a slot's _data twin to that slot one row at a time.
class TestProfileStore : public QObject {
    Q_OBJECT

private slots:
    // A directory per test keeps keys from leaking between tests; a failed QVERIFY here skips the
    // test that would have followed.
    void init();
    // The settings object goes first, so its final write to the file happens while the directory
    // still exists; removing the directory then takes the file with it.
    void cleanup();

    void emptyStore();
    void roundTripOfEveryField_data();
    void roundTripOfEveryField();
    void lenientLoad_data();
    void lenientLoad();
    void saveAssignsIdOnce();
    void saveReplacesOwnKeysOnly();
    void otherGroupsAreSkippedAndKept();
    void otherSpellingOfIdMovesOnSave_data();
    void otherSpellingOfIdMovesOnSave();
    void twinSpellingsAreSeparateProfiles();
    void damagedFileIsNeverRewritten_data();
    void damagedFileIsNeverRewritten();
    void oddButCleanFileIsWritten();
    void fallbackFileDoesNotBlockSaves();
    void unwritableFileFailsSave();
    void secretSavedForOtherSpellingKeepsProfile();
    void removal();
    void ordering();

private:
    // A fresh settings object on the same file, as a later run of the program would see it.
    QSettings& reopen();
    // The canonical spelling: QUuid prints lowercase hex without braces, which is the subgroup
    // name the store is expected to write to.
    QString groupOf(const QUuid& id) const
    {
        return QStringLiteral("connections/") + id.toString(QUuid::WithoutBraces);
    }

    // Both are held by pointer because reopen and several tests replace the settings object, or
    // point it at a hand-written file, partway through a test.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QSettings> settings;
};

void TestProfileStore::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    settings = std::make_unique<QSettings>(dir->filePath("settings.ini"), QSettings::IniFormat);
}

void TestProfileStore::cleanup()
{
    settings.reset();
    dir.reset();
}

// Without the sync, changes still pending in the old object would be missing from what the new one
// reads. A reference returned by an earlier call points at a destroyed object once this runs
// again.
QSettings& TestProfileStore::reopen()
{
    settings->sync();
    const QString path = settings->fileName();
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    return *settings;
}

void TestProfileStore::emptyStore()
{
    QVERIFY(ProfileStore(*settings).load().empty());
    // The group "backup" is not an id; once it is removed, "connections" exists but holds nothing,
    // and the store must still load nothing.
    settings->setValue("connections/backup/name", "x");
    settings->beginGroup("connections");
    settings->remove("backup");
    settings->endGroup();
    QVERIFY(ProfileStore(*settings).load().empty());
}

// Each row pairs the enumerator values with the exact text the store must write for them; the last
// three columns are checked through QTEST.
void TestProfileStore::roundTripOfEveryField_data()
{
    QTest::addColumn<PasswordMode>("mode");
    QTest::addColumn<PasswordMode>("sshMode");
    QTest::addColumn<SshTunnelSettings::Auth>("auth");
    QTest::addColumn<QString>("modeText");
    QTest::addColumn<QString>("sshModeText");
    QTest::addColumn<QString>("authText");

    QTest::newRow("ask/none/key") << PasswordMode::Ask << PasswordMode::None << SshTunnelSettings::Auth::Key
                                  << "ask" << "none" << "key";
    QTest::newRow("none/ask/password") << PasswordMode::None << PasswordMode::Ask
                                       << SshTunnelSettings::Auth::Password << "none" << "ask" << "password";
    QTest::newRow("save/save/agent") << PasswordMode::Save << PasswordMode::Save
                                     << SshTunnelSettings::Auth::Agent << "save" << "save" << "agent";
}

// The name mixes non-ASCII letters, quotes and a backslash so that any escaping done by the store
// or by Qt's INI writer must read back exactly.
void TestProfileStore::roundTripOfEveryField()
{
    QFETCH(PasswordMode, mode);
    QFETCH(PasswordMode, sshMode);
    QFETCH(SshTunnelSettings::Auth, auth);

    ConnectionProfile p;
    p.name = QString::fromUtf8("Prod – ünïcode 'x' \\ y");
    p.color = "#12ab9f";
    p.host = "db.example.org";
    p.port = 6543;
    p.database = "app db";
    p.user = "alice";
    p.passwordMode = mode;
    p.showAllDatabases = true;
    p.sslMode = "verify-full";
    p.sslRootCert = "/etc/ssl/root.pem";
    p.sslCert = "/home/a/c.pem";
    p.sslKey = "/home/a/k.pem";
    // An empty application name and a timeout of 0 differ from the defaults a missing key gets
    // (lenientLoad expects 10 for the timeout), so they survive only if they are actually written.
    p.applicationName = "";
    p.connectTimeout = 0;
    p.extraParameters = "keepalives=0 options='-c a=b'";
    p.ssh.enabled = true;
    p.ssh.host = "bastion";
    p.ssh.port = 2222;
    p.ssh.user = "ops";
    p.ssh.auth = auth;
    p.ssh.keyFile = "/home/a/.ssh/id_ed25519";
    p.ssh.passwordMode = sshMode;

    // save takes the profile by reference and gives it a new id, which the next line checks.
    ProfileStore(*settings).save(p);
    QVERIFY(!p.id.isNull());

    QSettings& s = reopen();
    const auto loaded = ProfileStore(s).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    // The comparison runs after reopen, so it holds only for what reached the file, not for values
    // cached in memory.
    QVERIFY(loaded.front() == p);

    // The persistent layout: 22 keys, enumerations as text, numbers as numbers.
    s.beginGroup(groupOf(p.id));
    // 15 top-level fields plus 7 under ssh make 22; no secret was written, so there is no
    // passwords subgroup. A field added to the profile must raise this count.
    QCOMPARE(s.allKeys().size(), 22);
    QTEST(s.value("passwordMode").toString(), "modeText");
    QTEST(s.value("ssh/passwordMode").toString(), "sshModeText");
    QTEST(s.value("ssh/auth").toString(), "authText");
    QCOMPARE(s.value("port").toInt(), 6543);
    QCOMPARE(s.value("ssh/port").toInt(), 2222);
    QCOMPARE(s.value("showAllDatabases").toBool(), true);
    QVERIFY(s.contains("applicationName")); // an empty value is written, and reads back empty
    s.endGroup();
}

// Each row stores the given raw keys, names one field, and gives the value that field must load
// as. Text that fails to parse as a number gives 0, while a missing key gets a default.
// Enumerations are compared as ints: text is matched case-sensitively, so "Ask" and "never" both
// load as the enumerator whose value is 0, like an unknown word.
void TestProfileStore::lenientLoad_data()
{
    QTest::addColumn<KeyValues>("keys");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("port letters") << KeyValues{{"port", "abc"}} << "port" << QVariant(0);
    QTest::newRow("port missing") << KeyValues{} << "port" << QVariant(5432);
    QTest::newRow("timeout letters") << KeyValues{{"connectTimeout", "x"}} << "connectTimeout" << QVariant(0);
    QTest::newRow("timeout missing") << KeyValues{} << "connectTimeout" << QVariant(10);
    // A stored empty host is kept as empty; only a missing key gets the default "localhost" from
    // the next row.
    QTest::newRow("host empty kept") << KeyValues{{"host", ""}} << "host" << QVariant(QString());
    QTest::newRow("host missing") << KeyValues{} << "host" << QVariant("localhost");
    QTest::newRow("database missing") << KeyValues{} << "database" << QVariant("postgres");
    QTest::newRow("sslMode missing") << KeyValues{} << "sslMode" << QVariant("prefer");
    QTest::newRow("applicationName missing") << KeyValues{} << "applicationName" << QVariant("Tellmora");
    QTest::newRow("mode Ask") << KeyValues{{"passwordMode", "Ask"}} << "passwordMode" << QVariant(0);
    QTest::newRow("mode ask") << KeyValues{{"passwordMode", "ask"}} << "passwordMode" << QVariant(1);
    QTest::newRow("mode none") << KeyValues{{"passwordMode", "none"}} << "passwordMode" << QVariant(2);
    QTest::newRow("mode junk") << KeyValues{{"passwordMode", "never"}} << "passwordMode" << QVariant(0);
    QTest::newRow("ssh mode none") << KeyValues{{"ssh/passwordMode", "none"}} << "ssh/passwordMode" << QVariant(2);
    QTest::newRow("auth KEY") << KeyValues{{"ssh/auth", "KEY"}} << "ssh/auth" << QVariant(0);
    QTest::newRow("auth key") << KeyValues{{"ssh/auth", "key"}} << "ssh/auth" << QVariant(1);
    QTest::newRow("auth password") << KeyValues{{"ssh/auth", "password"}} << "ssh/auth" << QVariant(2);
    QTest::newRow("ssh port missing") << KeyValues{} << "ssh/port" << QVariant(22);
    QTest::newRow("bool text") << KeyValues{{"showAllDatabases", "true"}} << "showAllDatabases" << QVariant(true);
    QTest::newRow("ssh enabled missing") << KeyValues{} << "ssh/enabled" << QVariant(false);
}

// Raw keys go into the subgroup of a new id, and the profile is then loaded through reopen so the
// store parses the values from the file's text, as a later run would.
void TestProfileStore::lenientLoad()
{
    QFETCH(KeyValues, keys);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    const QUuid id = QUuid::createUuid();
    settings->beginGroup(groupOf(id));
    settings->setValue("name", "n"); // keeps the subgroup present when no other key is
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        settings->setValue(it.key(), it.value());
    settings->endGroup();

    const auto loaded = ProfileStore(reopen()).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    const ConnectionProfile& p = loaded.front();
    QCOMPARE(p.id, id);
    // The map turns each member a row can name into a QVariant, so a single row checks a single
    // field and the rest of the profile is ignored.
    const QHash<QString, QVariant> fields = {
        {"port", p.port},
        {"connectTimeout", p.connectTimeout},
        {"host", p.host},
        {"database", p.database},
        {"sslMode", p.sslMode},
        {"applicationName", p.applicationName},
        {"passwordMode", int(p.passwordMode)},
        {"ssh/passwordMode", int(p.ssh.passwordMode)},
        {"ssh/auth", int(p.ssh.auth)},
        {"ssh/port", p.ssh.port},
        {"showAllDatabases", p.showAllDatabases},
        {"ssh/enabled", p.ssh.enabled},
    };
    // Guards against a misspelled field in a row, which would otherwise compare an empty QVariant
    // against the expected value.
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
}

// The first save turns the null id into a new one; the second must reuse it, leaving exactly one
// subgroup that holds the renamed profile.
void TestProfileStore::saveAssignsIdOnce()
{
    ProfileStore store(*settings);
    ConnectionProfile p;
    p.name = "one";
    store.save(p);
    const QUuid id = p.id;
    QVERIFY(!id.isNull());
    p.name = "renamed";
    store.save(p);
    QCOMPARE(p.id, id);

    settings->beginGroup("connections");
    QCOMPARE(settings->childGroups(), QStringList{id.toString(QUuid::WithoutBraces)});
    settings->endGroup();
    const auto loaded = store.load();
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(loaded.front().name, QStringLiteral("renamed"));
}

// A save rewrites the profile's own keys: keys it does not know, at the top or under ssh, are
// dropped, while the passwords subgroup and other subgroups such as notes stay.
void TestProfileStore::saveReplacesOwnKeysOnly()
{
    ConnectionProfile p;
    p.name = "p";
    ProfileStore store(*settings);
    store.save(p);
    const QString g = groupOf(p.id);
    settings->setValue(g + "/legacy", "old");
    settings->setValue(g + "/ssh/legacyOption", "old");
    settings->setValue(g + "/passwords/postgres", "fallback secret");
    settings->setValue(g + "/notes/text", "kept");

    p.user = "u";
    store.save(p);
    QSettings& s = reopen();
    QVERIFY(!s.contains(g + "/legacy"));
    QVERIFY(!s.contains(g + "/ssh/legacyOption"));
    QCOMPARE(s.value(g + "/passwords/postgres").toString(), QStringLiteral("fallback secret"));
    QCOMPARE(s.value(g + "/notes/text").toString(), QStringLiteral("kept"));
    QCOMPARE(s.value(g + "/user").toString(), QStringLiteral("u"));
    QCOMPARE(ProfileStore(s).load().size(), std::size_t(1));
}

// Subgroups that do not name a usable profile id load nothing, and saving or removing a real
// profile leaves them untouched.
void TestProfileStore::otherGroupsAreSkippedAndKept()
{
    settings->setValue("connections/backup/name", "not a profile");
    settings->setValue("connections/00000000-0000-0000-0000-000000000000/name", "null id");
    ProfileStore store(*settings);
    QVERIFY(store.load().empty());

    ConnectionProfile p;
    // Saving twice and then removing must leave the file with only the foreign subgroups it began
    // with.
    store.save(p);
    store.save(p);
    store.remove(p.id);
    QSettings& s = reopen();
    QCOMPARE(s.value("connections/backup/name").toString(), QStringLiteral("not a profile"));
    QVERIFY(s.contains("connections/00000000-0000-0000-0000-000000000000/name"));
    QVERIFY(ProfileStore(s).load().empty());
}

// A subgroup named by another spelling of the id (braces, capitals) loads; its next save
// moves it to the canonical subgroup, fallback secrets included, and the id never loads twice.
void TestProfileStore::otherSpellingOfIdMovesOnSave_data()
{
    // One id per run of the data slot; both spellings parse back to that same id with
    // QUuid::fromString.
    QTest::addColumn<QString>("spelling");
    const QUuid id = QUuid::createUuid();
    QTest::newRow("braces") << id.toString(QUuid::WithBraces);
    QTest::newRow("capitals") << id.toString(QUuid::WithoutBraces).toUpper();
}

void TestProfileStore::otherSpellingOfIdMovesOnSave()
{
    QFETCH(QString, spelling);
    // The id the loaded profile must carry, although its subgroup is not spelled canonically.
    const QUuid id = QUuid::fromString(spelling);
    settings->setValue("connections/" + spelling + "/name", "old layout");
    settings->setValue("connections/" + spelling + "/port", 5433);
    settings->setValue("connections/" + spelling + "/ssh/host", "jump");
    settings->setValue("connections/" + spelling + "/passwords/postgres", "pw");

    auto loaded = ProfileStore(reopen()).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    ConnectionProfile p = loaded.front();
    QCOMPARE(p.id, id);
    QCOMPARE(p.port, 5433);
    QCOMPARE(p.ssh.host, QStringLiteral("jump"));

    p.name = "new layout";
    ProfileStore(*settings).save(p);
    QSettings& s = reopen();
    s.beginGroup("connections");
    // The old subgroup is gone rather than copied, so the id cannot load twice.
    QCOMPARE(s.childGroups(), QStringList{id.toString(QUuid::WithoutBraces)});
    s.endGroup();
    // The plain-text secret moved with the profile to the canonical subgroup.
    QCOMPARE(s.value(groupOf(id) + "/passwords/postgres").toString(), QStringLiteral("pw"));

    loaded = ProfileStore(s).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    QVERIFY(loaded.front() == p);
}

// Two spellings of one id that both hold profile settings are two profiles: the canonical one
// keeps the id, the other loads under an id of its own. Saving either loses nothing of the
// other; saving the twin moves it, with its fallback secret, to a subgroup of its own.
void TestProfileStore::twinSpellingsAreSeparateProfiles()
{
    // Both subgroups hold profile settings, unlike secretSavedForOtherSpellingKeepsProfile where
    // the canonical one holds only a secret.
    const QUuid id = QUuid::createUuid();
    const QString braced = "connections/" + id.toString(QUuid::WithBraces);
    settings->setValue(braced + "/name", "braced");
    settings->setValue(braced + "/host", "other.example.org");
    settings->setValue(braced + "/passwords/ssh", "braced ssh");
    settings->setValue(groupOf(id) + "/name", "current");
    settings->setValue(groupOf(id) + "/host", "db.example.org");
    settings->setValue(groupOf(id) + "/passwords/ssh", "current ssh");

    ProfileStore store(reopen());
    auto loaded = store.load();
    QCOMPARE(loaded.size(), std::size_t(2));
    // Profiles load sorted by name, so "braced" comes before "current".
    QCOMPARE(loaded.at(0).name, QStringLiteral("braced"));
    QCOMPARE(loaded.at(1).name, QStringLiteral("current"));
    QCOMPARE(loaded.at(1).id, id);
    // The braced twin gets a new id of its own; the later checks show it keeps that id across
    // reopens even before it is saved.
    const QUuid twin = loaded.at(0).id;
    QVERIFY(!twin.isNull() && twin != id);
    QCOMPARE(loaded.at(0).host, QStringLiteral("other.example.org"));

    // Saving the canonical profile leaves the twin as it was.
    ConnectionProfile current = loaded.at(1);
    current.port = 5440;
    // Saving the canonical profile must not clear or absorb the braced subgroup, which still holds
    // its own settings and secret.
    QVERIFY(store.save(current));
    loaded = ProfileStore(reopen()).load();
    QCOMPARE(loaded.size(), std::size_t(2));
    QCOMPARE(loaded.at(0).id, twin);
    QCOMPARE(loaded.at(0).host, QStringLiteral("other.example.org"));
    // settings is the object reopen just created, so this reads the braced secret back from disk.
    QCOMPARE(settings->value(braced + "/passwords/ssh").toString(), QStringLiteral("braced ssh"));
    QCOMPARE(loaded.at(1).port, 5440);

    // Saving the twin moves it under its own id, secret included; the other stays.
    ConnectionProfile moved = loaded.at(0);
    moved.name = "braced, moved";
    // Saving the twin writes it under groupOf(twin) and removes the braced subgroup, leaving two
    // canonical subgroups.
    QVERIFY(ProfileStore(*settings).save(moved));
    QCOMPARE(moved.id, twin);
    QSettings& s = reopen();
    s.beginGroup("connections");
    QCOMPARE(s.childGroups().size(), 2);
    QVERIFY(!s.childGroups().contains(id.toString(QUuid::WithBraces)));
    s.endGroup();
    QCOMPARE(s.value(groupOf(twin) + "/passwords/ssh").toString(), QStringLiteral("braced ssh"));
    QCOMPARE(s.value(groupOf(id) + "/passwords/ssh").toString(), QStringLiteral("current ssh"));
    loaded = ProfileStore(s).load();
    QCOMPARE(loaded.size(), std::size_t(2));
    QCOMPARE(loaded.at(0).id, twin);
    QCOMPARE(loaded.at(0).host, QStringLiteral("other.example.org"));
    QCOMPARE(loaded.at(1).id, id);
    QCOMPARE(loaded.at(1).host, QStringLiteral("db.example.org"));

    // Removing one leaves the other.
    QVERIFY(ProfileStore(s).remove(twin));
    loaded = ProfileStore(reopen()).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(loaded.front().id, id);
}

// A settings file Qt cannot read cleanly would be written back with values changed or lost:
// the store reports it and refuses to write, so every byte of the file stays.
void TestProfileStore::damagedFileIsNeverRewritten_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::addColumn<QString>("reason");
    QTest::newRow("line without =") << QByteArray("this line has no equals sign\n")
                                    << "line 4 is not a key=value pair";
    QTest::newRow("hash comment") << QByteArray("# not a comment here\n") << "line 4 is not a key=value pair";
    QTest::newRow("not UTF-8") << QByteArray("abc\\note=caf\xe9\n") << "it is not valid UTF-8 text";
    QTest::newRow("broken variant") << QByteArray("abc\\note=@Variant(\\0\\0\\0\\x7f\\0\\0\\0)\n")
                                    << "the value of connections/abc/note cannot be decoded";
}

// Writes a file holding two profiles with one damaged line between them, then checks that the
// store loads what it can, reports the fault, and refuses to save, to add or to remove;
// PasswordStore changes made through the same settings must not reach the file either.
void TestProfileStore::damagedFileIsNeverRewritten()
{
    QFETCH(QByteArray, damage);
    QFETCH(QString, reason);
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    const QByteArray a = first.toString(QUuid::WithoutBraces).toLatin1();
    const QByteArray b = second.toString(QUuid::WithoutBraces).toLatin1();
    const QByteArray content = "[connections]\n" + a + "\\name=first\n" + a + "\\host=h1\n" + damage + b
        + "\\name=second\n" + b + "\\host=h2\n" + b + "\\passwords\\postgres=pw\n";
    const QString path = settings->fileName();
    // The settings object is dropped first, so that it cannot write its own content over the
    // hand-made file and so that the new object reads the raw bytes.
    settings.reset();
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);

    ProfileStore store(*settings);
    const auto loaded = store.load();
    // The file is read leniently: the profiles around the damage still load.
    QVERIFY(!loaded.empty());
    // The message names the file with native separators and ends with the row's reason.
    const QString expected = "The settings file " + QDir::toNativeSeparators(path) + " could not be read cleanly: "
        + reason + ". It is left untouched, and changes to connections are not saved until it is repaired.";
    QCOMPARE(store.error(), expected);

    ConnectionProfile edited = loaded.front();
    edited.host = "changed";
    QVERIFY(!store.save(edited));
    QCOMPARE(store.error(), expected);
    ConnectionProfile fresh;
    QVERIFY(!store.save(fresh));
    QVERIFY(!store.remove(second));
    QCOMPARE(store.error(), expected);
    // false keeps this store off the keychain, so its write and remove would go to these same
    // settings.
    tellmora::config::PasswordStore passwords(*settings, false);
    passwords.write(first, tellmora::config::PasswordStore::Secret::Database, "new pw", nullptr, {});
    passwords.remove(second, tellmora::config::PasswordStore::Secret::Database);

    // Destroying the settings object writes out anything pending, so the byte comparison that
    // follows catches any change that got through.
    settings.reset();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

// Comments, continued lines and stored empty values are Qt's own syntax: such a file is written
// as usual (Qt drops the comments then; no value is lost).
void TestProfileStore::oddButCleanFileIsWritten()
{
    // A leading comment, a blank line, a stored empty value and a list continued on the next line
    // are all valid for Qt's INI parser, so the store must report no error and save normally.
    const QString path = settings->fileName();
    settings.reset();
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("; a comment\n\n[General]\nempty=@Invalid()\nlist=a, \\\n  b\n[connections]\n");
    }
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    ProfileStore store(*settings);
    QVERIFY(store.load().empty());
    QVERIFY2(store.error().isEmpty(), qPrintable(store.error()));
    ConnectionProfile p;
    p.name = "p";
    QVERIFY2(store.save(p), qPrintable(store.error()));
    QCOMPARE(ProfileStore(reopen()).load().size(), std::size_t(1));
}

// A fallback file (organisation-wide here) is read, never written: an empty value stored there,
// which reads back invalid, is not a fault of the store's own file and blocks no save.
void TestProfileStore::fallbackFileDoesNotBlockSaves()
{
    // setPath changes state for the whole process; the other tests here open their files by
    // explicit path, so they do not depend on it.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir->path());
    {
        // As Qt writes an empty list, left by another program or an earlier run.
        QFile organisation(dir->filePath("tellmora-test.org.ini"));
        QVERIFY(organisation.open(QIODevice::WriteOnly));
        organisation.write("[General]\nrecent=@Invalid()\n");
    }
    // The organisation-wide file is a fallback of this object; the application's own file does not
    // exist yet, and the first save creates it.
    QSettings own(QSettings::IniFormat, QSettings::UserScope, "tellmora-test.org", "tellmora");
    // The key is visible only through the fallback, whose stored empty value reads back invalid.
    QVERIFY(own.contains("recent"));
    ProfileStore store(own);
    ConnectionProfile first;
    first.name = "first";
    QVERIFY2(store.save(first), qPrintable(store.error()));
    // The store's own file exists from here on.
    ConnectionProfile second;
    second.name = "second";
    QVERIFY2(store.save(second), qPrintable(store.error()));
    QCOMPARE(store.load().size(), std::size_t(2));
    QVERIFY2(store.error().isEmpty(), qPrintable(store.error()));
    // The store must not switch fallbacks off to get past the invalid value; the fallback key is
    // still seen afterwards.
    QVERIFY(own.fallbacksEnabled());
    QVERIFY(own.contains("recent"));
}

// A store whose file cannot be written says so.
void TestProfileStore::unwritableFileFailsSave()
{
    {
        // A regular file named blocker means no directory of that name can be created, so the
        // settings file below it cannot be written.
        QFile blocker(dir->filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString path = dir->filePath("blocker/settings.ini");
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    ProfileStore store(*settings);
    ConnectionProfile p;
    // save reports the failure by returning false and by setting error to the message checked
    // next.
    QVERIFY(!store.save(p));
    QCOMPARE(store.error(), "The settings file " + QDir::toNativeSeparators(path) + " could not be written.");
}

// A secret saved (in plain text) for a profile that still lives under a braced subgroup goes
// to the canonical subgroup; that lone "passwords" group must not hide the profile's own keys.
void TestProfileStore::secretSavedForOtherSpellingKeepsProfile()
{
    // PasswordStore writes the secret to the canonical subgroup even though the profile still
    // lives under the braced spelling.
    const QUuid id = QUuid::createUuid();
    const QString braced = "connections/" + id.toString(QUuid::WithBraces);
    settings->setValue(braced + "/name", "old layout");
    settings->setValue(braced + "/host", "db.example.org");
    settings->setValue(braced + "/passwords/ssh", "ssh pw");
    tellmora::config::PasswordStore passwords(*settings, false);
    passwords.write(id, tellmora::config::PasswordStore::Secret::Database, "db pw", nullptr, {});
    // The canonical subgroup now holds only a passwords group.
    QVERIFY(settings->contains(groupOf(id) + "/passwords/postgres"));

    ProfileStore store(reopen());
    auto loaded = store.load();
    // A canonical subgroup holding only secrets does not count as a second profile, so the id
    // loads once, with the braced subgroup's name and host.
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(loaded.front().id, id);
    QCOMPARE(loaded.front().name, QStringLiteral("old layout"));
    QCOMPARE(loaded.front().host, QStringLiteral("db.example.org"));

    // The next save brings profile and both secrets together under the canonical name.
    store.save(loaded.front());
    QSettings& s = reopen();
    s.beginGroup("connections");
    QCOMPARE(s.childGroups(), QStringList{id.toString(QUuid::WithoutBraces)});
    s.endGroup();
    QCOMPARE(s.value(groupOf(id) + "/passwords/postgres").toString(), QStringLiteral("db pw"));
    QCOMPARE(s.value(groupOf(id) + "/passwords/ssh").toString(), QStringLiteral("ssh pw"));
    loaded = ProfileStore(s).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(loaded.front().name, QStringLiteral("old layout"));
}

// Removing ids that hold nothing changes no key; removing a saved profile removes its canonical
// subgroup, its secrets and a braced copy holding only secrets.
void TestProfileStore::removal()
{
    ProfileStore store(*settings);
    ConnectionProfile keep;
    keep.name = "keep";
    store.save(keep);
    ConnectionProfile gone;
    gone.name = "gone";
    gone.ssh.enabled = true;
    store.save(gone);
    settings->setValue(groupOf(gone.id) + "/passwords/postgres", "pw");
    settings->setValue(groupOf(gone.id) + "/passwords/ssh", "pw2");
    // A braced copy holding only its secrets goes too, or it would come back on load.
    settings->setValue("connections/" + gone.id.toString(QUuid::WithBraces) + "/passwords/ssh", "pw3");

    // Snapshot of every key, compared after the two removals of ids that have no profile.
    const QStringList before = settings->allKeys();
    store.remove(QUuid::createUuid());
    store.remove(QUuid());
    QCOMPARE(settings->allKeys(), before);

    store.remove(gone.id);
    QSettings& s = reopen();
    // The unbraced, lowercase id is a substring of the braced spelling too, so this one check
    // covers keys under both subgroups.
    for (const QString& key : s.allKeys())
        QVERIFY2(!key.contains(gone.id.toString(QUuid::WithoutBraces)), qPrintable(key));
    const auto loaded = ProfileStore(s).load();
    QCOMPARE(loaded.size(), std::size_t(1));
    QCOMPARE(loaded.front().id, keep.id);
}

// Profiles load sorted by display name, case-insensitively ("Alpha" comes before "beta") and with
// surrounding spaces trimmed ("  zeta  " shows as "zeta").
void TestProfileStore::ordering()
{
    ProfileStore store(*settings);
    for (const char* name : {"gamma", "beta", "Alpha", "  zeta  "}) {
        ConnectionProfile p;
        p.name = QString::fromLatin1(name);
        store.save(p);
    }
    ConnectionProfile unnamed;
    unnamed.user = "bob";
    unnamed.host = "m";
    // Without a name, the display name is user@host/database; the database defaults to postgres,
    // so this profile sorts between "beta" and "gamma".
    store.save(unnamed);

    QStringList names;
    for (const ConnectionProfile& p : ProfileStore(reopen()).load())
        names << p.displayName();
    QCOMPARE(names, (QStringList{"Alpha", "beta", "bob@m/postgres", "gamma", "zeta"}));
}

// Builds a QCoreApplication with no GUI and runs every private slot of the test class.
QTEST_GUILESS_MAIN(TestProfileStore)
#include "tst_profilestore.moc"
