#include "AskpassTestMain.h"
#include "PgTestServer.h"
#include "SshTestServer.h"

#include "results/PlanView.h"
#include "results/ResultPage.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextBlock>
#include <QtTest>

using namespace tellmora;
using test::PgTestServer;

class TestResultPanel : public QObject
{
    Q_OBJECT

    config::ConnectionProfile profile() const
    {
        const auto &pg = PgTestServer::instance();
        config::ConnectionProfile p;
        p.name = QStringLiteral("panel test");
        p.host = pg.host;
        p.port = pg.port;
        p.database = QStringLiteral("postgres");
        p.user = pg.superUser;
        p.sslMode = QStringLiteral("disable");
        p.color = QStringLiteral("#3366cc");
        return p;
    }

private slots:
    void panelLog()
    {
        ResultPanel panel;
        QCOMPARE(panel.count(), 3);
        QCOMPARE(panel.tabText(2), QStringLiteral("Messages"));
        QCOMPARE(panel.tabPosition(), QTabWidget::South);
        auto *messages = panel.findChild<QPlainTextEdit *>(QStringLiteral("messages"));
        QVERIFY(messages && messages->isReadOnly());

        panel.log(QStringLiteral("ERROR: type <b>int</b> & \"x\"\nLINE 1: select\n          ^"), true);
        panel.log(QStringLiteral("plain\nsecond"), false);
        panel.log(QStringLiteral("third"), false);
        // The lines reach the view on their own, together.
        QVERIFY(messages->toPlainText().isEmpty());
        QTRY_VERIFY(!messages->toPlainText().isEmpty());
        QStringList lines = messages->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 6);
        const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  "));
        QVERIFY(stamp.match(lines[5]).hasMatch() && lines[5].endsWith(QStringLiteral("  third")));
        QVERIFY(stamp.match(lines[0]).hasMatch());
        QVERIFY(lines[0].endsWith(QStringLiteral("ERROR: type <b>int</b> & \"x\"")));
        QCOMPARE(lines[1], QStringLiteral("LINE 1: select"));
        QCOMPARE(QString(lines[2]).replace(QChar(0xa0), QLatin1Char(0x20)), QStringLiteral("          ^"));
        QVERIFY(stamp.match(lines[3]).hasMatch());
        QCOMPARE(lines[4], QStringLiteral("second"));
        QVERIFY(messages->document()->firstBlock().charFormat().foreground().color() == QColor("#c62828")
                || messages->document()->toHtml().contains(QStringLiteral("#c62828")));

        // Plain runs and red lines mixed in one batch keep their order and colour.
        for (int i = 0; i < 5003; ++i)
            panel.log(QStringLiteral("line %1").arg(i), i == 5001);
        panel.flushLog();
        QCOMPARE(messages->document()->blockCount(), 5000);
        QVERIFY(messages->document()->firstBlock().text().endsWith(QStringLiteral("line 3")));
        const QTextBlock last = messages->document()->lastBlock();
        QVERIFY(last.text().endsWith(QStringLiteral("  line 5002")));
        QVERIFY(last.previous().text().endsWith(QStringLiteral("line 5001")));
        QVERIFY(last.previous().previous().text().endsWith(QStringLiteral("  line 5000")));
        const auto colourOf = [](const QTextBlock &block) {
            return block.begin().fragment().charFormat().foreground().color();
        };
        QCOMPARE(colourOf(last.previous()), QColor("#c62828"));
        QVERIFY(colourOf(last.previous().previous()) != QColor("#c62828"));
        // The plain line after a red one is not red.
        QVERIFY(colourOf(last) != QColor("#c62828"));

        panel.showPlan();
        QCOMPARE(panel.currentWidget(), panel.planView());
        panel.showResults();
        QCOMPARE(panel.currentWidget(), panel.resultView());
    }

    void pageFollowsItsSession()
    {
        TELLMORA_REQUIRE_PG();
        auto *session = new Session(profile(), {PgTestServer::instance().superPassword, QString()});
        session->open();
        QCOMPARE(session->state(), Session::Connecting);
        ResultPage page(session, QStringLiteral("Backend"), "SELECT pg_backend_pid() AS pid");
        QCOMPARE(page.title(), QStringLiteral("Backend"));
        QCOMPARE(page.color(), QColor("#3366cc"));
        QCOMPARE(page.toolTip(), QStringLiteral("panel test"));
        auto *message = page.view()->findChild<QLabel *>(QStringLiteral("messageLabel"));
        QCOMPARE(message->text(), QStringLiteral("Not connected"));

        QSignalSpy finished(page.view(), &ResultView::finished);
        QSignalSpy titles(&page, &WorkspacePage::titleChanged);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(page.view()->model()->rowCount(), 1);
        const QByteArray firstPid = *page.view()->model()->value(0, 0);
        QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(),
                 QStringLiteral("panel test: Backend"));
        QVERIFY(page.view()->model()->headerData(0, Qt::Horizontal).toString() == QStringLiteral("pid"));

        // A reconnect closes the page's connection; Connected again opens a new one and runs again.
        finished.clear();
        session->reconnect();
        QTRY_COMPARE_WITH_TIMEOUT(session->state(), Session::Connected, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(page.view()->model()->rowCount() == 1 && finished.count() >= 1
                                     && *page.view()->model()->value(0, 0) != firstPid,
                                 30000);
        QVERIFY(titles.count() >= 2);

        // The session goes away: no colour, the title alone, no runner.
        delete session;
        QVERIFY(!page.color().isValid());
        page.refresh();
        QCOMPARE(message->text(), QStringLiteral("Not connected"));
        QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(), QStringLiteral("Backend"));
    }

    // Through an SSH tunnel: after a reconnect the tunnel listens on a new local
    // port and the old one is gone, so the page's new rows prove it used the
    // session's current endpoint.
    void pageFollowsTheTunnelsNewEndpoint()
    {
        TELLMORA_REQUIRE_PG();
        test::SshTestServer ssh;
        if (!ssh.start())
            QFAIL(qPrintable(QStringLiteral("sshd did not start: ") + ssh.errorString()));
        // The session runs "ssh" from the search path: the fixture's wrapper goes first.
        const QByteArray oldPath = qgetenv("PATH");
        const QFileInfo wrapper(ssh.sshProgram());
        qputenv("PATH", QFile::encodeName(wrapper.absolutePath()) + ':' + oldPath);
        config::ConnectionProfile p = profile();
        p.ssh.enabled = true;
        p.ssh.host = ssh.host();
        p.ssh.port = ssh.port();
        p.ssh.user = ssh.user();
        p.ssh.auth = config::SshTunnelSettings::Auth::Key;
        p.ssh.keyFile = ssh.keyFile();
        Session session(p, {PgTestServer::instance().superPassword, ssh.passphrase()});
        session.open();
        ResultPage page(&session, QStringLiteral("Backend"), "SELECT pg_backend_pid() AS pid");
        QTRY_VERIFY_WITH_TIMEOUT(page.view()->model()->rowCount() == 1, 30000);
        const QByteArray firstPid = *page.view()->model()->value(0, 0);
        const int firstPort = session.endpoint().port;

        session.reconnect();
        QTRY_COMPARE_WITH_TIMEOUT(session.state(), Session::Connected, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(page.view()->model()->rowCount() == 1
                                     && *page.view()->model()->value(0, 0) != firstPid,
                                 30000);
        if (session.endpoint().port == firstPort)
            qWarning("the tunnel got the same local port again");
        qputenv("PATH", oldPath);
        session.close();
    }
};

TELLMORA_TEST_MAIN_WITH_ASKPASS(TestResultPanel)
#include "tst_resultpanel.moc"
