/*
 * Tests the results panel's message log and the result pages that run a query on a session and
 * show its rows. The log tests write lines to one or two ResultPanel objects, call flushLog or
 * wait for delivery, and then read back each block's text, time stamp and foreground colour. The
 * page tests need PostgreSQL: a ResultPage runs its SQL once its Session connects, and the tests
 * then reconnect the session, delete it, or route it through an SSH tunnel and watch the page's
 * model and labels. The Top Statements rows without a preloaded library run on a second cluster
 * started by ServerWithoutPreload. Each data-driven test is fed by the `_data` slot of the same
 * name.
 */
#include "AskpassTestMain.h"
#include "PgTestServer.h"
#include "SshTestServer.h"
#include "Wait.h"

#include "catalog/Monitoring.h"
#include "results/PlanView.h"
#include "results/ResultPage.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

using namespace tellmora;
using test::PgTestServer;

namespace {

// A cluster of this test's own, started by the suite's script with no library
// preloaded; stopped and removed when it goes.
struct ServerWithoutPreload
{
    // Declared before envFile because members are initialised in declaration order, and envFile's
    // initialiser asks dir for a path.
    QTemporaryDir dir;
    // The script's third argument: start fills it with KEY=VALUE lines, and stop is given the same
    // file.
    QString envFile = dir.filePath(QStringLiteral("env"));
    // Holds nothing usable until start() returns true, since start() copies the host, port and
    // credentials into it from the env file.
    PgTestServer server;

    // Returns true only when the script finishes, exits normally and exits with code 0; a failed
    // wait returns false before the exit status is checked.
    bool script(const QString &command)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty value replaces whatever the inherited environment sets, so this cluster comes
        // up with nothing preloaded.
        env.insert(QStringLiteral("TELLMORA_PG_PRELOAD"), QString());
        process.setProcessEnvironment(env);
        // The script's error output reaches the test log; its standard output is captured and
        // never read.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("bash"), {QStringLiteral(TELLMORA_PG_SERVER_SCRIPT), command, envFile});
        return test::waitForFinished(process) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    bool start()
    {
        QFile file(envFile);
        // The short-circuit order matters: the env file is opened only after the start script has
        // succeeded and written it.
        if (!dir.isValid() || !script(QStringLiteral("start")) || !file.open(QIODevice::ReadOnly))
            return false;
        QHash<QString, QString> v;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // For example, "TELLMORA_PG_PORT=5433" gives eq 16, key "TELLMORA_PG_PORT" and value
            // "5433".
            const qsizetype eq = line.indexOf('=');
            // This skips lines with no '=' (indexOf gives -1), including the empty piece after the
            // final newline, and lines that begin with '=' (empty key).
            if (eq > 0)
                v.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        server.host = v.value(QStringLiteral("TELLMORA_PG_HOST"));
        server.port = v.value(QStringLiteral("TELLMORA_PG_PORT")).toInt();
        server.superUser = v.value(QStringLiteral("TELLMORA_PG_SUPERUSER"));
        server.superPassword = v.value(QStringLiteral("TELLMORA_PG_SUPERPASSWORD"));
        // toInt() returns 0 for a missing or non-numeric port, so a file without a usable port
        // counts as a failed start.
        return server.port != 0;
    }

    ~ServerWithoutPreload()
    {
        // In the preloaded rows the object is built but never started, so no env file exists and
        // the stop script is not run; its result is ignored because a destructor cannot fail the
        // test.
        if (QFile::exists(envFile))
            (void)script(QStringLiteral("stop"));
    }
};

} // namespace

class TestResultPanel : public QObject
{
    Q_OBJECT

    config::ConnectionProfile profile() const
    {
        // The page tests check this profile's name and colour ("panel test", #3366cc) in the
        // page's tooltip, colour and title label.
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
        // Three tabs are expected, with Messages third, and the tabs sit at the bottom.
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
        WAIT_VERIFY(!messages->toPlainText().isEmpty());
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
        // Either the first block's character format or the document's HTML may carry the error
        // colour.
        QVERIFY(messages->document()->firstBlock().charFormat().foreground().color() == QColor("#c62828")
                || messages->document()->toHtml().contains(QStringLiteral("#c62828")));

        // Plain runs and red lines mixed in one batch keep their order and colour.
        for (int i = 0; i < 5003; ++i)
            panel.log(QStringLiteral("line %1").arg(i), i == 5001);
        // Forces the pending lines into the view now, so the checks below need no waiting.
        panel.flushLog();
        QCOMPARE(messages->document()->blockCount(), 5000);
        QVERIFY(messages->document()->firstBlock().text().endsWith(QStringLiteral("line 3")));
        const QTextBlock last = messages->document()->lastBlock();
        QVERIFY(last.text().endsWith(QStringLiteral("  line 5002")));
        QVERIFY(last.previous().text().endsWith(QStringLiteral("line 5001")));
        QVERIFY(last.previous().previous().text().endsWith(QStringLiteral("  line 5000")));
        // Reads the colour of a block's first fragment only, which is enough for these
        // one-fragment lines.
        const auto colourOf = [](const QTextBlock &block) {
            return block.begin().fragment().charFormat().foreground().color();
        };
        QCOMPARE(colourOf(last.previous()), QColor("#c62828"));
        QVERIFY(colourOf(last.previous().previous()) != QColor("#c62828"));
        // The plain line after a red one is not red.
        QVERIFY(colourOf(last) != QColor("#c62828"));

        panel.showPlan();
        // showPlan and showResults switch the panel's current tab to the plan view and the result
        // view.
        QCOMPARE(panel.currentWidget(), panel.planView());
        panel.showResults();
        QCOMPARE(panel.currentWidget(), panel.resultView());
    }

    // Past the cap the log keeps its newest blocks: the same blocks, text and
    // colours as the tail of a log without a cap, however the lines come in.
    void logCapKeepsTheNewestBlocks_data()
    {
        QTest::addColumn<int>("cap");
        // Flushes; each a list of entries, "!" in front for an error line.
        QTest::addColumn<QList<QStringList>>("flushes");
        auto lines = [](int from, int count, const QString &prefix = QStringLiteral("line")) {
            QStringList out;
            for (int i = from; i < from + count; ++i)
                out << QStringLiteral("%1 %2").arg(prefix).arg(i);
            return out;
        };
        QTest::newRow("under the cap") << 10 << QList<QStringList>{lines(0, 3), lines(3, 4)};
        QTest::newRow("exactly the cap, then one more") << 10 << QList<QStringList>{lines(0, 10), lines(10, 1)};
        QTest::newRow("one flush past the cap") << 10 << QList<QStringList>{lines(0, 27)};
        QTest::newRow("many flushes past the cap")
            << 10 << QList<QStringList>{lines(0, 4), lines(4, 9), lines(13, 1), lines(14, 10), lines(24, 3)};
        // After the second flush there are 15 lines (a to o); cap 10 keeps f to o, so the cut
        // falls inside the "e..h" entry.
        QTest::newRow("multi-line entries cut inside")
            << 10
            << QList<QStringList>{{QStringLiteral("a\nb\nc"), QStringLiteral("d")},
                                  {QStringLiteral("e\nf\ng\nh"), QStringLiteral("i\nj\nk\nl\nm\nn\no")},
                                  {QStringLiteral("p\nq\nr")}};
        // Error entries, including multi-line ones, fall on both sides of a cut at cap 6, which
        // checks that a kept fragment keeps its red and a following plain line does not turn red.
        QTest::newRow("red lines where the cut falls")
            << 6
            << QList<QStringList>{{QStringLiteral("!first error"), QStringLiteral("after it"), QStringLiteral("x")},
                                  {QStringLiteral("y"), QStringLiteral("!error\n  ^"), QStringLiteral("z"),
                                   QStringLiteral("!last\nerror"), QStringLiteral("tail 1\ntail 2")},
                                  {QStringLiteral("!red again"), QStringLiteral("plain 1"), QStringLiteral("plain 2")}};
        QTest::newRow("red first, then more than the cap at once")
            << 5 << QList<QStringList>{{QStringLiteral("!red")}, lines(0, 12), {QStringLiteral("!end")}};
        // With every line red, the comparison checks that colour survives trimming and not only
        // text.
        QTest::newRow("only red lines past the cap")
            << 4 << QList<QStringList>{lines(0, 7, QStringLiteral("!e")), lines(7, 2, QStringLiteral("!e"))};
    }

    void logCapKeepsTheNewestBlocks()
    {
        QFETCH(int, cap);
        QFETCH(QList<QStringList>, flushes);
        // `whole` is a reference with no cap, since a maximum block count of 0 means no limit for
        // QPlainTextEdit; `capped` must end up equal to its tail.
        ResultPanel capped;
        ResultPanel whole;
        capped.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->setMaximumBlockCount(cap);
        whole.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->setMaximumBlockCount(0);
        for (const QStringList &flush : flushes) {
            for (const QString &entry : flush) {
                // A leading "!" marks an error entry and is removed before logging.
                const bool error = entry.startsWith(QLatin1Char('!'));
                const QString text = error ? entry.mid(1) : entry;
                capped.log(text, error);
                whole.log(text, error);
            }
            // Flushing after each group makes the batch boundaries follow the data row, which
            // decides where each trim happens.
            capped.flushLog();
            whole.flushLog();
        }
        // Each block's text, stamp left out, and the colour of each fragment.
        // The two panels may log in different seconds; what follows a stamp
        // (two blanks, or a blank and a no-break space in a red line) stays.
        auto blocks = [](const ResultPanel &panel) {
            // Each block becomes its text without the stamp, followed by "|colour" for every
            // fragment, so the comparison covers both text and colour.
            const QTextDocument *document = panel.findChild<QPlainTextEdit *>(QStringLiteral("messages"))->document();
            // The lookahead leaves the blank after the stamp in place, so plain and red separators
            // stay apart in the comparison.
            const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d(?= )"));
            QStringList out;
            for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
                QString line = block.text().remove(stamp);
                for (auto it = block.begin(); !it.atEnd(); ++it)
                    line += QLatin1Char('|') + it.fragment().charFormat().foreground().color().name();
                out << line;
            }
            return out;
        };
        const QStringList all = blocks(whole);
        const QStringList kept = blocks(capped);
        // The capped log holds min(total, cap) blocks; for example, 27 lines with cap 10 give 10.
        QCOMPARE(kept.size(), std::min<qsizetype>(all.size(), cap));
        // The kept blocks must match the last blocks of the uncapped log, in order.
        QCOMPARE(kept, all.mid(all.size() - kept.size()));
    }

    void pageFollowsItsSession()
    {
        TELLMORA_REQUIRE_PG();
        // The session is on the heap so the test can delete it while the page still exists and
        // check how the page reacts.
        auto *session = new Session(profile(), {PgTestServer::instance().superPassword, QString()});
        session->open();
        // open() does not block: the session is still Connecting here, so the page has not run its
        // query yet.
        QCOMPARE(session->state(), Session::Connecting);
        ResultPage page(session, QStringLiteral("Backend"), "SELECT pg_backend_pid() AS pid");
        QCOMPARE(page.title(), QStringLiteral("Backend"));
        QCOMPARE(page.color(), QColor("#3366cc"));
        QCOMPARE(page.toolTip(), QStringLiteral("panel test"));
        auto *message = page.view()->findChild<QLabel *>(QStringLiteral("messageLabel"));
        // Before the session connects, the view shows "Not connected" instead of rows.
        QCOMPARE(message->text(), QStringLiteral("Not connected"));

        QSignalSpy finished(page.view(), &ResultView::finished);
        QSignalSpy titles(&page, &WorkspacePage::titleChanged);
        WAIT_COMPARE(finished.count(), 1);
        QCOMPARE(page.view()->model()->rowCount(), 1);
        // The first backend pid is kept so the rerun can be shown to use a different connection.
        const QByteArray firstPid = *page.view()->model()->value(0, 0);
        QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(),
                 QStringLiteral("panel test: Backend"));
        QVERIFY(page.view()->model()->headerData(0, Qt::Horizontal).toString() == QStringLiteral("pid"));

        // A reconnect closes the page's connection; Connected again opens a new one and runs again.
        finished.clear();
        session->reconnect();
        WAIT_STATE(*session, Session::Connected);
        // A changed pid, not only a finished run, shows that the query ran again on a new backend.
        WAIT_VERIFY(page.view()->model()->rowCount() == 1 && finished.count() >= 1
                    && *page.view()->model()->value(0, 0) != firstPid);
        // The title changes at least twice across a reconnect.
        QVERIFY(titles.count() >= 2);

        // The session goes away: no colour, the title alone, no runner, and the
        // page's own backend ends with it.
        const QByteArray pid = *page.view()->model()->value(0, 0);
        titles.clear();
        // Deleting the session while the page lives must clear the colour and drop the profile
        // name from the title, with exactly one titleChanged.
        delete session;
        QVERIFY(!page.color().isValid());
        QCOMPARE(titles.count(), 1);
        QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Not connected"));
        // Polls the server until the page's old backend no longer appears in pg_stat_activity.
        WAIT_EXTERNAL_COMPARE(PgTestServer::instance().column(QStringLiteral("postgres"),
                                                              "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid),
                              QStringList{QStringLiteral("0")});
        // With no session left, a refresh runs nothing and the view still says "Not connected".
        page.refresh();
        QCOMPARE(message->text(), QStringLiteral("Not connected"));
        QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(), QStringLiteral("Backend"));
    }

    // Largest Tables on the real server: a table never vacuumed or analysed has
    // no row estimate (reltuples -1), shown as NULL rather than as -1 rows.
    void largestTablesLeavesAnUnknownCountNull()
    {
        TELLMORA_REQUIRE_PG();
        const auto &server = PgTestServer::instance();
        const QString db = server.createDatabase(QStringLiteral("panel_largest"));
        QString error;
        // `never` gets 3 rows but is never analysed, so it has no row estimate; `counted` is
        // analysed, so its estimate is 5.
        QVERIFY2(server.exec(db,
                             "CREATE TABLE never (x int); INSERT INTO never SELECT generate_series(1, 3);"
                             "CREATE TABLE counted (x int); INSERT INTO counted SELECT generate_series(1, 5);"
                             "ANALYZE counted;",
                             &error),
                 qPrintable(error));
        config::ConnectionProfile p = profile();
        p.database = db;
        {
            // The scope ends the session and page before dropDatabase, which needs their
            // connections closed.
            Session session(p, {server.superPassword, QString()});
            session.open();
            WAIT_COMPARE(session.state(), Session::Connected);
            const auto &queries = catalog::monitoringQueries();
            const auto query = std::find_if(queries.begin(), queries.end(),
                                            [](const auto &q) { return q.id == QLatin1String("largest-tables"); });
            QVERIFY(query != queries.end());
            // The monitoring entry picks its SQL for the connected server's version, which is
            // known only after Connected.
            ResultPage page(&session, query->title, query->sql(session.serverVersion()));
            QSignalSpy finished(page.view(), &ResultView::finished);
            WAIT_COMPARE(finished.count(), 1);
            QCOMPARE(page.view()->findChild<QLabel *>(QStringLiteral("titleLabel"))->text(),
                     QStringLiteral("panel test: Largest Tables"));
            const ResultModel *model = page.view()->model();
            // Column 5 holds the estimate and column 1 the table name, which the loop below uses
            // as the map key.
            QCOMPARE(model->headerData(5, Qt::Horizontal).toString(), QStringLiteral("estimated_rows"));
            // Table name -> what the grid shows for its estimate.
            QMap<QString, QString> shown;
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex cell = model->index(row, 5);
                // A cell shows "NULL" exactly when the model has no value for it.
                QCOMPARE(model->value(row, 5).has_value(), cell.data().toString() != QLatin1String("NULL"));
                shown.insert(model->index(row, 1).data().toString(), cell.data().toString());
            }
            QCOMPARE(shown, (QMap<QString, QString>{{QStringLiteral("counted"), QStringLiteral("5")},
                                                     {QStringLiteral("never"), QStringLiteral("NULL")}}));
        }
        server.dropDatabase(db);
    }

    // Top Statements as the page of its monitoring entry shows it: where the
    // extension is missing from the database, or its library from the server,
    // one message row says which, as a too old server gets; with both, the
    // statistics, wherever the extension was created.
    void topStatementsSaysWhatIsMissing_data()
    {
        QTest::addColumn<bool>("preloaded");
        QTest::addColumn<bool>("created");
        QTest::addColumn<QString>("schema"); // the extension's, when not the default
        QTest::addColumn<QString>("message"); // empty: the statistics
        QTest::newRow("created, preloaded") << true << true << QString() << QString();
        // The schema name has a blank and capitals, so the extension is found only through a
        // quoted, schema-qualified name.
        QTest::newRow("created in a schema off the search path") << true << true << QStringLiteral("Mon itor")
                                                                 << QString();
        QTest::newRow("not created")
            << true << false << QString()
            << QStringLiteral("Requires the pg_stat_statements extension: CREATE EXTENSION pg_stat_statements in "
                              "this database, and pg_stat_statements in the server's shared_preload_libraries");
        QTest::newRow("created, not preloaded")
            << false << true << QString()
            << QStringLiteral("Requires pg_stat_statements in the server's shared_preload_libraries, then a "
                              "server restart");
        QTest::newRow("created in a schema off the search path, not preloaded")
            << false << true << QStringLiteral("Mon itor")
            << QStringLiteral("Requires pg_stat_statements in the server's shared_preload_libraries, then a "
                              "server restart");
    }

    void topStatementsSaysWhatIsMissing()
    {
        TELLMORA_REQUIRE_PG();
        QFETCH(bool, preloaded);
        QFETCH(bool, created);
        QFETCH(QString, schema);
        QFETCH(QString, message);
        // Built in every row but started only when the row needs a server without the preloaded
        // library.
        ServerWithoutPreload own;
        if (!preloaded)
            QVERIFY2(own.start(), "the server without preloaded libraries did not start");
        const PgTestServer &server = preloaded ? PgTestServer::instance() : own.server;
        const QString db = server.createDatabase(QStringLiteral("panel_top"));
        QString error;
        if (created) {
            // For "Mon itor" this gives CREATE SCHEMA "Mon itor"; CREATE EXTENSION
            // pg_stat_statements SCHEMA "Mon itor".
            const QByteArray sql = schema.isEmpty() ? QByteArray("CREATE EXTENSION pg_stat_statements")
                                                    : "CREATE SCHEMA \"" + schema.toUtf8()
                                                          + "\"; CREATE EXTENSION pg_stat_statements SCHEMA \""
                                                          + schema.toUtf8() + '"';
            QVERIFY2(server.exec(db, sql, &error), qPrintable(error));
        }
        config::ConnectionProfile p = profile();
        // The shared profile points at the shared server, so host, port and user are replaced with
        // those of the server chosen above.
        p.host = server.host;
        p.port = server.port;
        p.user = server.superUser;
        p.database = db;
        {
            Session session(p, {server.superPassword, QString()});
            session.open();
            WAIT_STATE(session, Session::Connected);
            const auto &queries = catalog::monitoringQueries();
            const auto query = std::find_if(queries.begin(), queries.end(),
                                            [](const auto &q) { return q.id == QLatin1String("top-statements"); });
            QVERIFY(query != queries.end());
            ResultPage page(&session, query->title, query->sql(session.serverVersion()));
            QSignalSpy finished(page.view(), &ResultView::finished);
            WAIT_COMPARE(finished.count(), 1);
            const ResultModel *model = page.view()->model();
            const auto *shown = page.view()->findChild<QLabel *>(QStringLiteral("messageLabel"));
            // If the page shows no columns, the message label's text becomes the failure message.
            QVERIFY2(model->columnCount() > 0, qPrintable(shown->text()));
            if (message.isEmpty()) {
                // With both extension and library present, the page shows six statistic columns,
                // from total_ms to query.
                QCOMPARE(model->columnCount(), 6);
                QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("total_ms"));
                QCOMPARE(model->headerData(5, Qt::Horizontal).toString(), QStringLiteral("query"));
            } else {
                // A missing extension or library gives a single "message" column with one row
                // holding the expected text.
                QCOMPARE(model->columnCount(), 1);
                QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("message"));
                QCOMPARE(model->rowCount(), 1);
                QCOMPARE(model->index(0, 0).data().toString(), message);
            }
        }
        server.dropDatabase(db);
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
        // The wrapper's directory is put first so the session's "ssh" resolves to the fixture's
        // wrapper.
        qputenv("PATH", QFile::encodeName(wrapper.absolutePath()) + ':' + oldPath);
        config::ConnectionProfile p = profile();
        // The tunnel's start limit is a safety net here, not something a loaded machine may reach.
        p.connectTimeout = test::SafetyNetMs / 1000;
        p.ssh.enabled = true;
        p.ssh.host = ssh.host();
        p.ssh.port = ssh.port();
        p.ssh.user = ssh.user();
        p.ssh.auth = config::SshTunnelSettings::Auth::Key;
        p.ssh.keyFile = ssh.keyFile();
        // The second credential is the passphrase for the SSH key.
        Session session(p, {PgTestServer::instance().superPassword, ssh.passphrase()});
        session.open();
        ResultPage page(&session, QStringLiteral("Backend"), "SELECT pg_backend_pid() AS pid");
        WAIT_VERIFY(page.view()->model()->rowCount() == 1);
        const QByteArray firstPid = *page.view()->model()->value(0, 0);
        // The tunnel's local port before the reconnect, compared after it.
        const int firstPort = session.endpoint().port;

        session.reconnect();
        WAIT_STATE(session, Session::Connected);
        WAIT_VERIFY(page.view()->model()->rowCount() == 1
                    && *page.view()->model()->value(0, 0) != firstPid);
        // Getting the same port back only logs a warning; the changed backend pid is what the test
        // relies on.
        if (session.endpoint().port == firstPort)
            qWarning("the tunnel got the same local port again");
        qputenv("PATH", oldPath);
        session.close();
    }
};

TELLMORA_TEST_MAIN_WITH_ASKPASS(TestResultPanel)
#include "tst_resultpanel.moc"
