#include "AskpassTestMain.h"
#include "SshTestServer.h"
#include "Wait.h"
#include "pg/AskpassServer.h"
#include "pg/SshTunnel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <memory>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using tellmora::pg::AskpassServer;
using tellmora::pg::SshTunnel;

namespace {

QByteArray passphrasePrompt(const QByteArray &shownFile)
{
    return "Enter passphrase for key '" + shownFile + "': ";
}

// A HOME that is not the account's home, and longer than ssh shows: ssh reads
// "~" from the account's entry in the password database all the same.
const QByteArray otherHome = "/nonexistent/" + QByteArray(120, 'h');

// The name and home of an account whose home is not the given one; empty when there is none.
std::pair<QByteArray, QByteArray> anotherAccount(const QByteArray &home)
{
    std::pair<QByteArray, QByteArray> found;
    ::setpwent();
    while (const passwd *entry = ::getpwent()) {
        const QByteArray dir(entry->pw_dir);
        if (dir.startsWith('/') && !dir.endsWith('/') && dir != home) {
            found = {QByteArray(entry->pw_name), dir};
            break;
        }
    }
    ::endpwent();
    return found;
}

} // namespace

// Which of ssh's prompts the askpass server answers, and for which process.
class AskpassServerTest : public QObject
{
    Q_OBJECT

private slots:
    void promptMatches_data()
    {
        QTest::addColumn<QByteArray>("prompt");
        QTest::addColumn<bool>("passphrase");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<bool>("expected");

        const QString alice = QStringLiteral("alice");
        // The host is the one ssh resolved (a Hostname or HostKeyAlias of the
        // user's configuration, an IPv6 address; never the port).
        QTest::newRow("password") << QByteArray("alice@db.example.org's password: ") << false << alice << QString() << true;
        QTest::newRow("password, resolved address") << QByteArray("alice@10.0.0.7's password: ") << false << alice << QString() << true;
        QTest::newRow("password, IPv6") << QByteArray("alice@fe80::1%eth0's password: ") << false << alice << QString() << true;
        QTest::newRow("keyboard-interactive password") << QByteArray("(alice@db) Password: ") << false << alice << QString() << true;
        QTest::newRow("no user set: ssh's choice") << QByteArray("bob@db's password: ") << false << QString() << QString() << true;
        QTest::newRow("another user") << QByteArray("bob@db.example.org's password: ") << false << alice << QString() << false;
        QTest::newRow("user is a prefix") << QByteArray("alice2@db's password: ") << false << alice << QString() << false;
        QTest::newRow("no host") << QByteArray("alice@'s password: ") << false << alice << QString() << false;
        QTest::newRow("no user") << QByteArray("@db's password: ") << false << QString() << QString() << false;
        QTest::newRow("without the final space") << QByteArray("alice@db's password:") << false << alice << QString() << false;
        QTest::newRow("old password on expiry") << QByteArray("Enter alice@db's old password: ") << false << alice << QString() << false;
        QTest::newRow("other keyboard-interactive question")
            << QByteArray("(alice@db) Verification code: ") << false << alice << QString() << false;
        QTest::newRow("host key question")
            << QByteArray("Are you sure you want to continue connecting (yes/no/[fingerprint])? ")
            << false << alice << QString() << false;
        QTest::newRow("passphrase prompt for a password")
            << QByteArray("Enter passphrase for key '/home/alice/.ssh/id_ed25519': ") << false << alice << QString() << false;
        QTest::newRow("empty") << QByteArray() << false << QString() << QString() << false;

        const QString key = QStringLiteral("/home/alice/.ssh/id_ed25519");
        QTest::newRow("passphrase") << QByteArray("Enter passphrase for key '/home/alice/.ssh/id_ed25519': ")
                                    << true << alice << key << true;
        QTest::newRow("another key's passphrase") << QByteArray("Enter passphrase for key '/home/alice/.ssh/id_rsa': ")
                                                  << true << alice << key << false;
        QTest::newRow("password prompt for a passphrase") << QByteArray("alice@db's password: ") << true << alice << key << false;
        QTest::newRow("no key file") << QByteArray("Enter passphrase for key '': ") << true << alice << QString() << false;
        // ssh shows only the first 100 bytes of the file name.
        const QString longKey = QStringLiteral("/keys/") + QString(120, QLatin1Char('k'));
        QTest::newRow("long key file, as ssh cuts it")
            << passphrasePrompt(longKey.toUtf8().left(100)) << true << alice << longKey << true;
        QTest::newRow("long key file, uncut") << passphrasePrompt(longKey.toUtf8()) << true << alice << longKey << false;
        // Seven bytes, then two-byte characters: byte 100 is the first half of one.
        const QString wideKey = QStringLiteral("/keys/k") + QString(60, QChar(0xfc));
        QTest::newRow("long key file, cut inside a character")
            << passphrasePrompt(wideKey.toUtf8().left(100)) << true << alice << wideKey << true;

        // ssh takes "~" and "~user" from the account's entry, whatever HOME says.
        const passwd *account = ::getpwuid(::getuid());
        QVERIFY(account != nullptr);
        const QByteArray accountHome(account->pw_dir);
        const QString accountName = QString::fromLocal8Bit(account->pw_name);
        QTest::newRow("key file under ~") << passphrasePrompt(accountHome + "/.ssh/k") << true << alice
                                          << QStringLiteral("~/.ssh/k") << true;
        QTest::newRow("key file under ~, read from HOME")
            << passphrasePrompt((otherHome + "/.ssh/k").left(100)) << true << alice << QStringLiteral("~/.ssh/k")
            << false;
        QTest::newRow("key file under ~user") << passphrasePrompt(accountHome + "/.ssh/k") << true << alice
                                              << QLatin1Char('~') + accountName + QStringLiteral("/.ssh/k") << true;
        QTest::newRow("key file under ~, slashes after it") << passphrasePrompt(accountHome + "/.ssh/k") << true
                                                            << alice << QStringLiteral("~//.ssh/k") << true;
        QTest::newRow("key file under ~ of a missing user")
            << passphrasePrompt(accountHome + "/.ssh/k") << true << alice << QStringLiteral("~tellmora-no-such-user/.ssh/k")
            << false;
        const auto [otherName, otherDir] = anotherAccount(accountHome);
        if (!otherName.isEmpty()) {
            const QString otherKey = QLatin1Char('~') + QString::fromLocal8Bit(otherName) + QStringLiteral("/.ssh/k");
            const QByteArray otherPrompt = passphrasePrompt(otherDir + "/.ssh/k");
            QTest::newRow("key file under another user's ~") << otherPrompt << true << alice << otherKey << true;
            QTest::newRow("key file under another user's ~, prompt for one's own")
                << passphrasePrompt(accountHome + "/.ssh/k") << true << alice << otherKey << false;
        }
        const QString longHomeKey = QStringLiteral("~/") + QString(120, QLatin1Char('k'));
        QTest::newRow("long key file under ~, cut after ~ is read")
            << passphrasePrompt((accountHome + '/' + QByteArray(120, 'k')).left(100)) << true << alice << longHomeKey
            << true;
    }

    void promptMatches()
    {
        QFETCH(QByteArray, prompt);
        QFETCH(bool, passphrase);
        QFETCH(QString, user);
        QFETCH(QString, keyFile);
        QFETCH(bool, expected);
        const auto kind = passphrase ? AskpassServer::Secret::Passphrase : AskpassServer::Secret::Password;
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", otherHome);
        const bool matches = AskpassServer::promptMatches(prompt, kind, user, keyFile);
        qputenv("HOME", home);
        QCOMPARE(matches, expected);
    }

    // Where the asking process cannot be told, the host must be the profile's.
    void promptMatchesGivenHost_data()
    {
        QTest::addColumn<QByteArray>("prompt");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("expected");
        QTest::newRow("same host") << QByteArray("alice@db.example.org's password: ") << QStringLiteral("alice")
                                   << QStringLiteral("db.example.org") << true;
        QTest::newRow("host in another case") << QByteArray("alice@db.example.org's password: ")
                                              << QStringLiteral("alice") << QStringLiteral("DB.Example.org") << true;
        QTest::newRow("keyboard-interactive") << QByteArray("(alice@db) Password: ") << QStringLiteral("alice")
                                              << QStringLiteral("db") << true;
        QTest::newRow("IPv6 in brackets") << QByteArray("alice@fe80::1%eth0's password: ") << QStringLiteral("alice")
                                          << QStringLiteral("[fe80::1%eth0]") << true;
        QTest::newRow("user holding @") << QByteArray("a@b@db's password: ") << QStringLiteral("a@b")
                                        << QStringLiteral("db") << true;
        QTest::newRow("jump host, same user") << QByteArray("alice@bastion's password: ") << QStringLiteral("alice")
                                              << QStringLiteral("db") << false;
        QTest::newRow("jump host, no user set") << QByteArray("bob@bastion's password: ") << QString()
                                                << QStringLiteral("db") << false;
        QTest::newRow("host is a prefix") << QByteArray("alice@db2's password: ") << QStringLiteral("alice")
                                          << QStringLiteral("db") << false;
    }

    void promptMatchesGivenHost()
    {
        QFETCH(QByteArray, prompt);
        QFETCH(QString, user);
        QFETCH(QString, host);
        QFETCH(bool, expected);
        QCOMPARE(AskpassServer::promptMatches(prompt, AskpassServer::Secret::Password, user, QString(), host), expected);
    }

    // The built program in its askpass mode asks the running program, which
    // answers the configured login's prompt of its own ssh's child, once.
    void askpassAnswersOnlyItsOwnSshOnce()
    {
        const QString binary = qEnvironmentVariable("TELLMORA_BINARY");
        QVERIFY2(!binary.isEmpty() && QFile::exists(binary), "TELLMORA_BINARY does not name the built program");

        auto owned = std::make_unique<AskpassServer>();
        AskpassServer &server = *owned;
        QVERIFY2(server.listen(), qPrintable(server.errorString()));
        struct stat folder{};
        QCOMPARE(::stat(QFileInfo(server.socketPath()).path().toLocal8Bit().constData(), &folder), 0);
        QCOMPARE(folder.st_mode & 0777, mode_t(0700));
        const QByteArray secret("s3cr'et \"x\" $HOME `id` \xc3\xbc\xe2\x82\xac");
        server.setSecret(secret, AskpassServer::Secret::Password, QStringLiteral("alice"), QString(),
                         QStringLiteral("db.example.org"));
        // This test stands in for ssh: the programs it starts are its askpass children.
        server.setSshProcessId(QCoreApplication::applicationPid());

        server.setAskpassProgram(binary);

        const QByteArray prompt("alice@db.example.org's password: ");
        // How the asking process is started by this stand-in ssh.
        enum class Runner { Program, ThroughShell, OtherProgram };
        struct Ask
        {
            const char *what;
            QByteArray prompt;
            bool rightToken;
            Runner runner;
            bool answered;
        };
        const Ask asks[] = {
            {"another login's prompt", "bastionuser@bastion's password: ", true, Runner::Program, false},
            {"a host key question", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", true,
             Runner::Program, false},
            {"a wrong token", prompt, false, Runner::Program, false},
            // A jump host's ssh runs the program as a grandchild.
            {"a child of another process", prompt, true, Runner::ThroughShell, false},
            // A ProxyCommand or the local command's shell: a child running another program.
            {"a child running another program", prompt, true, Runner::OtherProgram, false},
            // Odd requests end with a refusal, and the server takes the next one.
            {"no prompt at all", QByteArray(), true, Runner::Program, false},
            {"a huge prompt", prompt + QByteArray(100000, 'x'), true, Runner::Program, false},
            {"the login's prompt", prompt, true, Runner::Program, true},
            {"the same prompt again", prompt, true, Runner::Program, false},
        };
        for (const Ask &ask : asks) {
            // Where the system does not tell who asks, only the prompt and the token count.
            if (!AskpassServer::knowsAskingProcess() && ask.runner != Runner::Program)
                continue;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // No display of any kind: the answer must come before any window could.
            for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TELLMORA_TEST_ASKPASS_LOG"})
                env.remove(QString::fromLatin1(name));
            env.insert(QStringLiteral("TELLMORA_ASKPASS"), server.socketPath());
            env.insert(QStringLiteral("TELLMORA_ASKPASS_TOKEN"),
                       ask.rightToken ? QString::fromLatin1(server.token()) : QStringLiteral("0123abcd"));
            // The former channel is dead: a secret there is never printed.
            env.insert(QStringLiteral("TELLMORA_ASKPASS_SECRET"), QStringLiteral("env-secret"));
            QProcess process;
            process.setProcessEnvironment(env);
            process.setStandardInputFile(QProcess::nullDevice());
            const QString promptText = QString::fromLocal8Bit(ask.prompt);
            switch (ask.runner) {
            case Runner::Program:
                process.start(binary, ask.prompt.isNull() ? QStringList() : QStringList{promptText});
                break;
            case Runner::ThroughShell:
                process.start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$1\"; exit $?"), binary, promptText});
                break;
            // This test program has the same askpass mode, in another executable.
            case Runner::OtherProgram: process.start(QCoreApplication::applicationFilePath(), {promptText}); break;
            }
            QVERIFY2(tellmora::test::waitForFinished(process), ask.what);
            QVERIFY2(process.exitStatus() == QProcess::NormalExit, ask.what);
            QVERIFY2(process.exitCode() == (ask.answered ? 0 : 1), ask.what);
            const QByteArray out = process.readAllStandardOutput();
            // Compared without printing: the values are secrets.
            QVERIFY2(out == (ask.answered ? secret + '\n' : QByteArray()), ask.what);
        }
        QVERIFY(server.answered());

        // The socket's folder goes with the server.
        const QString folderPath = QFileInfo(server.socketPath()).path();
        QVERIFY(QFileInfo::exists(folderPath));
        owned.reset();
        QVERIFY(!QFileInfo::exists(folderPath));
    }

    // The real ssh cuts a deep key file's name in its prompt, here inside a
    // character: the tunnel's passphrase answers that prompt all the same.
    void deepKeyFileThroughSsh()
    {
        tellmora::test::SshTestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // 99 bytes, then two-byte characters: the 100th byte is the first half of one.
        QString folder = scratch.path() + QLatin1Char('/');
        folder += QString(99 - QFile::encodeName(folder).size(), QLatin1Char('d')) + QString(20, QChar(0xfc));
        QVERIFY(QDir().mkpath(folder));
        const QString key = folder + QStringLiteral("/id_ed25519");
        const QString pub = QStringLiteral(".pub");
        QVERIFY(QFile::copy(server.keyFile(), key) && QFile::copy(server.keyFile() + pub, key + pub));
        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));
        QTemporaryFile log;
        QVERIFY(log.open());

        SshTunnel::Options options;
        options.host = server.host();
        options.port = server.port();
        options.user = server.user();
        options.auth = SshTunnel::Auth::Key;
        options.keyFile = key;
        options.password = server.passphrase();
        options.targetHost = QStringLiteral("127.0.0.1");
        options.program = server.sshProgram();
        options.askpassProgram = QCoreApplication::applicationFilePath();
        SshTunnel tunnel;
        // The askpass child notes the prompt ssh gave it.
        qputenv("TELLMORA_TEST_ASKPASS_LOG", QFile::encodeName(log.fileName()));
        tunnel.start(options);
        qunsetenv("TELLMORA_TEST_ASKPASS_LOG");
        QVERIFY(tellmora::test::waitUntil([&] { return tunnel.state() != SshTunnel::State::Starting; }));
        QVERIFY2(tunnel.state() == SshTunnel::State::Ready,
                 qPrintable(tunnel.lastError() + QStringLiteral("\nsshd log:\n") + server.log()));

        // One prompt, answered, cut by ssh itself: the test reaches the cut.
        const QList<QByteArray> records = log.readAll().split('\n');
        QCOMPARE(records.size(), 2);
        const QList<QByteArray> fields = records.first().split('\t');
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields.at(0), QByteArray("0"));
        QCOMPARE(fields.at(1), passphrasePrompt(QFile::encodeName(key).left(100)));
        tunnel.stop();
    }
};

TELLMORA_TEST_GUILESS_MAIN_WITH_ASKPASS(AskpassServerTest)

#include "tst_askpassserver.moc"
