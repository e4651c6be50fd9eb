// A monitoring entry's result page, and an object page, through Disconnect,
// Connect and Reconnect of their profile, on real windows against the test
// server: the tree's entries double-clicked, the browser's actions triggered,
// Run Again, Refresh and Stop pressed.
#include "AppTestEnv.h"
#include "PgTestServer.h"
#include "Wait.h"
#include "app/MainWindow.h"
#include "app/PageTabWidget.h"
#include "browser/BrowserModel.h"
#include "browser/ConnectionBrowser.h"
#include "config/ProfileStore.h"
#include "objects/ObjectPage.h"
#include "results/ResultModel.h"
#include "results/ResultPage.h"
#include "results/ResultView.h"
#include "session/Session.h"

#include <QLabel>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>

using namespace tellmora;
using tellmora::test::PgTestServer;

namespace {

bool activate(QWidget *top)
{
    top->activateWindow();
    return test::waitForActive(top);
}

QString labelText(const ResultPage &page, const char *name)
{
    return page.view()->findChild<QLabel *>(QLatin1String(name))->text();
}

QToolButton *runAgainButton(const ResultPage &page)
{
    for (QToolButton *button : page.view()->findChildren<QToolButton *>()) {
        if (button->defaultAction() && button->defaultAction()->objectName() == QLatin1String("runAgainAction"))
            return button;
    }
    return nullptr;
}

QToolButton *stopButton(const ResultPage &page)
{
    return page.view()->findChild<QToolButton *>(QStringLiteral("stopButton"));
}

} // namespace

class TestResultPageSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void disconnectThenConnectAgain();
    void runAgainAndStopAroundReconnect();
    void queryRunningAtDisconnect();
    void objectPageThroughDisconnectAndConnect();

private:
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;
    QUuid profileId;
    // The application name of this test's connections, and only of them.
    QString application;

    ConnectionBrowser *browser() const { return window->connections(); }
    QTreeView *tree() const { return browser()->findChild<QTreeView *>(); }
    BrowserModel *model() const { return qobject_cast<BrowserModel *>(tree()->model()); }
    Session *session() const
    {
        const std::vector<Session *> connected = browser()->connectedSessions();
        return connected.empty() ? nullptr : connected.front();
    }
    // The browser's command, as its context menu triggers it on the profile's row.
    void trigger(const QString &text);
    // Double-clicks the entry of System Info in the tree.
    void doubleClickEntry(const QString &entry);
    // Double-clicks a row of the tree, found by its labels below the profile's row.
    void doubleClickRow(const QStringList &path);
    QList<ResultPage *> resultPages() const;
    // The backends of this test's connections, as the server counts them.
    int backends() const;
    // Presses Ctrl+R with the focus in the page's rows, in the active window.
    void pressRunAgain(ResultPage &page);
};

void TestResultPageSession::init()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &pg = PgTestServer::instance();
    const QString passFile = dir.filePath(QStringLiteral("pgpass"));
    {
        QFile file(passFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QStringLiteral("%1:%2:*:%3:%4\n").arg(pg.host).arg(pg.port).arg(pg.user, pg.password).toUtf8());
    }
    qputenv("PGPASSFILE", QFile::encodeName(passFile));

    application = QStringLiteral("tellmora-result-page-%1").arg(QCoreApplication::applicationPid());
    config::ConnectionProfile profile;
    profile.name = QStringLiteral("pages");
    profile.color = QStringLiteral("#3366cc");
    profile.host = pg.host;
    profile.port = pg.port;
    profile.database = QStringLiteral("postgres");
    profile.user = pg.user;
    profile.sslMode = QStringLiteral("disable");
    profile.passwordMode = config::PasswordMode::None;
    profile.applicationName = application;
    {
        QSettings settings;
        QVERIFY(config::ProfileStore(settings).save(profile));
    }
    profileId = profile.id;
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(test::waitForExposed(window.get()));
    QVERIFY(activate(window.get()));
    trigger(QStringLiteral("&Connect"));
    WAIT_VERIFY(session());
}

void TestResultPageSession::cleanup()
{
    window.reset();
    test::drainPosted();
    QSettings().clear();
}

void TestResultPageSession::trigger(const QString &text)
{
    tree()->setCurrentIndex(model()->profileIndex(profileId));
    for (QAction *action : browser()->actions()) {
        if (action->text() == text) {
            QVERIFY2(action->isEnabled(), qPrintable(text));
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no action ") + text));
}

void TestResultPageSession::doubleClickEntry(const QString &entry)
{
    doubleClickRow({QStringLiteral("System Info"), entry});
}

void TestResultPageSession::doubleClickRow(const QStringList &path)
{
    QTreeView &view = *tree();
    QModelIndex at = model()->profileIndex(profileId);
    for (const QString &label : path) {
        at = test::expandTo(view, at, label);
        QVERIFY2(at.isValid(), qPrintable(label));
    }
    view.scrollTo(at);
    const QPoint point = view.visualRect(at).center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, point);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, point);
    test::drainPosted();
}

QList<ResultPage *> TestResultPageSession::resultPages() const
{
    QList<ResultPage *> found;
    for (WorkspacePage *page : window->pages()) {
        if (auto *result = qobject_cast<ResultPage *>(page))
            found << result;
    }
    return found;
}

int TestResultPageSession::backends() const
{
    return PgTestServer::instance()
        .column(QStringLiteral("postgres"),
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application.toUtf8() + "'")
        .value(0)
        .toInt();
}

void TestResultPageSession::pressRunAgain(ResultPage &page)
{
    QVERIFY(activate(window.get()));
    page.view()->findChild<QTableView *>(QStringLiteral("grid"))->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier);
    test::drainPosted();
}

// After Disconnect the page says it is not connected, and Run Again says so
// too instead of waiting for ever; Connect brings the page back, and the entry
// finds it again instead of opening a second one.
void TestResultPageSession::disconnectThenConnectAgain()
{
    doubleClickEntry(QStringLiteral("Database Sizes"));
    QCOMPARE(resultPages().size(), 1);
    ResultPage *page = resultPages().first();
    PageTabWidget *tabs = window->mainTabWidget();
    QCOMPARE(tabs->currentPage(), page);
    const ResultModel *rows = page->view()->model();
    WAIT_VERIFY(rows->rowCount() > 0);
    QVERIFY(!tabs->tabIcon(tabs->indexOf(page)).isNull());
    // The session's own connection and the page's.
    WAIT_EXTERNAL_COMPARE(backends(), 2);

    trigger(QStringLiteral("Dis&connect"));
    QVERIFY(!session());
    QCOMPARE(page->session(), nullptr);
    QVERIFY(!page->color().isValid());
    QVERIFY(tabs->tabIcon(tabs->indexOf(page)).isNull());
    QCOMPARE(labelText(*page, "statusLabel"), QStringLiteral("Not connected"));
    // The last rows stay to be read.
    QVERIFY(rows->rowCount() > 0);
    WAIT_EXTERNAL_COMPARE(backends(), 0);

    // Run Again, by its key and by its button: not connected, nothing waits.
    QToolButton *runAgain = runAgainButton(*page);
    QVERIFY(runAgain);
    for (int press = 0; press < 2; ++press) {
        if (press == 0)
            pressRunAgain(*page);
        else
            QTest::mouseClick(runAgain, Qt::LeftButton);
        QCOMPARE(labelText(*page, "messageLabel"), QStringLiteral("Not connected"));
        QVERIFY(labelText(*page, "statusLabel") != QStringLiteral("Running…"));
        QVERIFY(stopButton(*page)->isHidden());
        QVERIFY(runAgain->isEnabled());
    }

    // Connect: the page takes up the profile's new session and runs its query.
    QSignalSpy finished(page->view(), &ResultView::finished);
    trigger(QStringLiteral("&Connect"));
    WAIT_VERIFY(session());
    Session *again = session();
    QCOMPARE(page->session(), again);
    QVERIFY(!tabs->tabIcon(tabs->indexOf(page)).isNull());
    QVERIFY(test::waitForCount(finished, 1));
    QVERIFY(rows->rowCount() > 0);
    QCOMPARE(labelText(*page, "titleLabel"), QStringLiteral("pages: Database Sizes"));

    // The entry brings this page to the front and runs it again.
    window->newEditor(again, QString());
    QVERIFY(tabs->currentPage() != page);
    doubleClickEntry(QStringLiteral("Database Sizes"));
    QCOMPARE(resultPages(), QList<ResultPage *>{page});
    QCOMPARE(tabs->currentPage(), page);
    QVERIFY(test::waitForCount(finished, 2));
    pressRunAgain(*page);
    QVERIFY(test::waitForCount(finished, 3));
    QVERIFY(rows->rowCount() > 0);
}

// Run Again while the profile reconnects says the page is not connected, and the
// page runs its query once connected; Stop then ends a query that runs.
void TestResultPageSession::runAgainAndStopAroundReconnect()
{
    Session *current = session();
    window->showResult(current, QStringLiteral("Sleep"), "SELECT pg_sleep(30) AS slept");
    ResultPage *page = resultPages().value(0);
    QVERIFY(page);
    WAIT_COMPARE(labelText(*page, "statusLabel"), QStringLiteral("Running…"));
    QSignalSpy finished(page->view(), &ResultView::finished);

    trigger(QStringLiteral("Reco&nnect"));
    QCOMPARE(current->state(), Session::Connecting);
    QCOMPARE(page->session(), current);
    // The query that ran is answered; Stop has nothing to stop.
    QCOMPARE(labelText(*page, "messageLabel"), QStringLiteral("Disconnected"));
    QCOMPARE(labelText(*page, "statusLabel"), QStringLiteral("Connecting…"));
    QVERIFY(stopButton(*page)->isHidden());
    pressRunAgain(*page);
    QCOMPARE(labelText(*page, "messageLabel"), QStringLiteral("Not connected"));

    // Connected again: the page runs once more, and Stop cancels that query.
    WAIT_STATE(*current, Session::Connected);
    WAIT_COMPARE(labelText(*page, "statusLabel"), QStringLiteral("Running…"));
    QVERIFY(!stopButton(*page)->isHidden());
    WAIT_EXTERNAL_COMPARE(PgTestServer::instance()
                              .column(QStringLiteral("postgres"),
                                      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '"
                                          + application.toUtf8() + "' AND query LIKE 'SELECT pg_sleep(30)%'")
                              .value(0),
                          QStringLiteral("1"));
    finished.clear();
    QTest::mouseClick(stopButton(*page), Qt::LeftButton);
    QVERIFY(test::waitForCount(finished, 1));
    QVERIFY2(labelText(*page, "messageLabel").contains(QStringLiteral("canceling statement")),
             qPrintable(labelText(*page, "messageLabel")));
    QVERIFY(labelText(*page, "statusLabel") != QStringLiteral("Running…"));
    QVERIFY(runAgainButton(*page)->isEnabled());
}

// Disconnect while the page's query runs: the query ends with its connection,
// the page says so and waits for nothing; after Connect it runs again.
void TestResultPageSession::queryRunningAtDisconnect()
{
    window->showResult(session(), QStringLiteral("Sleep"), "SELECT pg_sleep(30) AS slept");
    ResultPage *page = resultPages().value(0);
    QVERIFY(page);
    WAIT_COMPARE(labelText(*page, "statusLabel"), QStringLiteral("Running…"));
    QVERIFY(!stopButton(*page)->isHidden());

    trigger(QStringLiteral("Dis&connect"));
    QCOMPARE(labelText(*page, "messageLabel"), QStringLiteral("Disconnected"));
    QCOMPARE(labelText(*page, "statusLabel"), QStringLiteral("Not connected"));
    QVERIFY(stopButton(*page)->isHidden());
    QVERIFY(runAgainButton(*page)->isEnabled());
    WAIT_EXTERNAL_COMPARE(backends(), 0);

    pressRunAgain(*page);
    QCOMPARE(labelText(*page, "messageLabel"), QStringLiteral("Not connected"));
    QVERIFY(stopButton(*page)->isHidden());

    trigger(QStringLiteral("&Connect"));
    WAIT_VERIFY(session());
    QCOMPARE(page->session(), session());
    WAIT_COMPARE(labelText(*page, "statusLabel"), QStringLiteral("Running…"));
    WAIT_EXTERNAL_COMPARE(backends(), 2);
    // A second Disconnect ends this run too.
    trigger(QStringLiteral("Dis&connect"));
    QCOMPARE(labelText(*page, "statusLabel"), QStringLiteral("Not connected"));
    WAIT_EXTERNAL_COMPARE(backends(), 0);
}

// An object page after Disconnect: no colour, Refresh says it is not connected, and
// a page whose object had not been read yet keeps no "Loading…" for good. Connect
// brings the page back on the new session, and the tree finds it again.
void TestResultPageSession::objectPageThroughDisconnectAndConnect()
{
    const unsigned publicOid = PgTestServer::instance()
                                   .column(QStringLiteral("postgres"), "SELECT 'public'::regnamespace::oid")
                                   .value(0)
                                   .toUInt();
    QVERIFY(publicOid != 0);
    // Disconnected before anything was answered: the page has only its placeholder title.
    window->showObject(session(), QString(), catalog::ObjectKind::Schema, publicOid, QString());
    ObjectPage *page = nullptr;
    for (WorkspacePage *shown : window->pages())
        page = page ? page : qobject_cast<ObjectPage *>(shown);
    QVERIFY(page);
    PageTabWidget *tabs = window->mainTabWidget();
    QCOMPARE(page->title(), QStringLiteral("Loading…"));
    QVERIFY(!tabs->tabIcon(tabs->indexOf(page)).isNull());
    const auto message = [page] { return page->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); };

    trigger(QStringLiteral("Dis&connect"));
    test::drainPosted();
    QCOMPARE(page->session(), nullptr);
    QVERIFY(tabs->tabIcon(tabs->indexOf(page)).isNull());
    QCOMPARE(message(), QStringLiteral("Not connected."));
    QVERIFY(activate(window.get()));
    page->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(message(), QStringLiteral("Not connected."));

    // Connect: the page reads its object on the new session, and gets its name.
    trigger(QStringLiteral("&Connect"));
    WAIT_VERIFY(session());
    QCOMPARE(page->session(), session());
    QVERIFY(!tabs->tabIcon(tabs->indexOf(page)).isNull());
    auto *detailTabs = page->findChild<QTabWidget *>(QStringLiteral("tabs"));
    WAIT_VERIFY(!page->detail().title.isEmpty() && !detailTabs->isHidden());
    QCOMPARE(page->title(), QStringLiteral("public"));

    // The schema's row in the tree brings this page to the front.
    window->newEditor(session(), QString());
    QVERIFY(tabs->currentPage() != page);
    doubleClickRow({QStringLiteral("postgres"), QStringLiteral("Schemas"), QStringLiteral("public")});
    QCOMPARE(tabs->currentPage(), page);
    int objectPages = 0;
    for (WorkspacePage *shown : window->pages())
        objectPages += qobject_cast<ObjectPage *>(shown) ? 1 : 0;
    QCOMPARE(objectPages, 1);
}

TELLMORA_APP_TEST_MAIN(TestResultPageSession)
#include "tst_resultpagesession.moc"
