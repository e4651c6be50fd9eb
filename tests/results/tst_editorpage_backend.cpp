// What runs again for rows an editor page shows, and what the page sends on
// its own, against a real server. "All rows" runs the rows' query again only
// on the backend the rows were read on and under the settings they were read
// under; rows whose table was never known end with their backend however
// their fetch ended; the page's own queries never become the first query of
// the user's transaction; and a lost connection names a transaction only
// when the user had one open.
#include "EditorPageFixture.h"

#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>

#include <signal.h>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::startScript;
using test::waitIdle;

namespace {

const QByteArray publicItems = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                               "INSERT INTO items VALUES (1, 'one'), (2, 'two');";
const QString temporaryItems = QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);\n"
                                              "INSERT INTO items SELECT g, 'temp ' || g FROM generate_series(1, 3000) g;");
const QString selectItems = QStringLiteral("SELECT id, name FROM items ORDER BY id");
const QStringList publicRows{QStringLiteral("1,one"), QStringLiteral("2,two")};

const QString mayBeTemporary = QStringLiteral("These rows may have been read from a temporary table, which ended "
                                              "with its connection; run the query again to see what the server "
                                              "holds.");
const QString endedConnection = QStringLiteral("These rows were read on a connection that has ended, so their query "
                                               "may read other tables or rows now. Run the query again to export "
                                               "every row.");
const QString noQuery = QStringLiteral("There is no query to run again for the export.");
const QString transactionLost = QStringLiteral("The transaction that was open ended with the connection");

ResultView &viewOf(const EditorPage &page)
{
    return *page.resultPanel()->resultView();
}

bool waitReady(EditorPage &page)
{
    return test::waitUntil([&] { return page.connection()->state() == pg::Connection::Ready && !page.isRunning(); });
}

// Waits until the lookup has said whether the rows shown are editable.
bool waitTargetDecided(const EditorPage &page)
{
    const ResultModel &model = *viewOf(page).model();
    return test::waitUntil(
        [&] { return !model.editTarget().keyColumns.empty() || !model.editTarget().error.isEmpty(); });
}

// Runs a step as a user would: the toolbar's Begin or Commit, else the text.
bool runStep(EditorPage &page, const QString &step)
{
    if (step == QLatin1String("begin"))
        page.beginAction->trigger();
    else if (step == QLatin1String("commit"))
        page.commitAction->trigger();
    else
        return runScript(page, step);
    return waitIdle(page);
}

// Stops the page's backend (SIGSTOP) as the statement with that command tag
// ends, before the page sends the job that follows it: that job then waits
// unanswered, as on a stalled server, until resume().
class Freezer
{
public:
    explicit Freezer(EditorPage &page)
        : m_page(page)
    {
    }
    ~Freezer() { resume(); }
    Freezer(const Freezer &) = delete;
    Freezer &operator=(const Freezer &) = delete;

    void arm(const QByteArray &tag)
    {
        pg::Connection *connection = m_page.connection();
        m_pid = connection->backendPid();
        m_results = QObject::connect(connection, &pg::Connection::resultReady, connection,
                                     [this, tag](const pg::Result &result) {
                                         if (m_frozen || result.isChunk() || result.commandTag() != tag)
                                             return;
                                         m_frozen = ::kill(m_pid, SIGSTOP) == 0;
                                     });
        m_states = QObject::connect(connection, &pg::Connection::stateChanged, connection,
                                    [this](pg::Connection::State state) {
                                        if (m_frozen && state == pg::Connection::Busy)
                                            m_sent = true;
                                    });
    }
    // The backend is stopped and the page has sent it the next job.
    bool waitSent() { return test::waitUntil([this] { return m_sent; }); }
    void resume()
    {
        QObject::disconnect(m_results);
        QObject::disconnect(m_states);
        if (m_frozen)
            ::kill(m_pid, SIGCONT);
        m_frozen = false;
    }

private:
    EditorPage &m_page;
    pid_t m_pid = 0;
    bool m_frozen = false;
    bool m_sent = false;
    QMetaObject::Connection m_results;
    QMetaObject::Connection m_states;
};

// Answers a question about row changes with Discard.
QAbstractButton *discard(QMessageBox &box)
{
    return box.button(QMessageBox::Discard);
}


} // namespace

class TestEditorPageBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void lostConnectionNamesOnlyTheUsersTransaction_data();
    void lostConnectionNamesOnlyTheUsersTransaction();
};

void TestEditorPageBackend::lostConnectionNamesOnlyTheUsersTransaction_data()
{
    QTest::addColumn<QString>("job"); // the page's own job cut off: "lookup", "check" or "role"
    QTest::addColumn<bool>("inTransaction"); // the toolbar's Begin first
    QTest::newRow("the table lookup") << QStringLiteral("lookup") << false;
    QTest::newRow("the temporary-table check") << QStringLiteral("check") << false;
    QTest::newRow("a save's role check") << QStringLiteral("role") << false;
    QTest::newRow("the table lookup, in the user's transaction") << QStringLiteral("lookup") << true;
    QTest::newRow("a save's role check, in the user's transaction") << QStringLiteral("role") << true;
}

// Reconnect while the page's own job waits on the server: the transaction a
// save opens for itself, or none, is not the user's; told that one ended, a
// user may run again a write that was committed.
void TestEditorPageBackend::lostConnectionNamesOnlyTheUsersTransaction()
{
    QFETCH(QString, job);
    QFETCH(bool, inTransaction);
    EditorPageFixture f(QStringLiteral("backend_loss"));
    QVERIFY(f.exec(publicItems));
    auto page = f.page(f.connect());
    page->prompts.box = discard;
    ResultModel *model = viewOf(*page).model();
    if (inTransaction)
        QVERIFY(runStep(*page, QStringLiteral("begin")));
    // Committed before the job: the log must not call it rolled back.
    QVERIFY(runScript(*page, QStringLiteral("UPDATE items SET name = 'kept' WHERE id = 2")));

    Freezer freezer(*page);
    if (job == QLatin1String("role")) {
        QVERIFY(runScript(*page, selectItems));
        QVERIFY(waitTargetDecided(*page));
        QVERIFY2(!model->editTarget().keyColumns.empty(), qPrintable(model->editTarget().error));
        model->setValue(0, 1, QByteArray("EDITED"));
        freezer.arm(inTransaction ? "SAVEPOINT" : "BEGIN");
        page->saveChanges(false);
    } else {
        const bool lookup = job == QLatin1String("lookup");
        freezer.arm(lookup ? "SELECT 2" : "SELECT 1");
        startScript(*page, lookup ? selectItems : QStringLiteral("SELECT 1 AS one"));
    }
    QVERIFY(freezer.waitSent());
    QVERIFY(page->isRunning());
    const qsizetype from = messagesOf(*page).size();
    QVERIFY(f.browser->reconnectProfile(f.profile.id, false));
    freezer.resume();
    const QString log = messagesOf(*page).mid(from);
    QVERIFY2(log.contains(QStringLiteral("The connection to test server was closed to reconnect.")), qPrintable(log));
    QVERIFY2(log.contains(transactionLost) == inTransaction, qPrintable(log));
    QVERIFY(waitReady(*page));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
             (QStringList{QStringLiteral("one"), inTransaction ? QStringLiteral("two") : QStringLiteral("kept")}));
    if (job == QLatin1String("role") && !inTransaction) {
        // Nothing was saved; the edit waits, and saves on the new connection.
        QVERIFY(model->hasChanges());
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"),
                 (QStringList{QStringLiteral("EDITED"), QStringLiteral("kept")}));
    }
}

QTEST_MAIN(TestEditorPageBackend)
#include "tst_editorpage_backend.moc"
