// Giving up an editor page's connection (closing the page, switching it, or
// Reconnect of its profile) against a real server: a server that does not
// answer never keeps the page waiting for good, and Reconnect asks before it
// ends rows whose changes are not saved yet.
#include "EditorPageFixture.h"

#include "pg/Connection.h"
#include "results/ResultModel.h"
#include "results/ResultView.h"

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

using namespace tellmora;
using test::EditorPageFixture;
using test::messagesOf;
using test::runScript;
using test::waitIdle;

namespace {

const QByteArray itemsTable = "CREATE TABLE items (id int PRIMARY KEY, name text);"
                              "INSERT INTO items VALUES (1, 'one'), (2, 'two');";
const QStringList unchanged{QStringLiteral("one"), QStringLiteral("two")};

// Answers the page's questions by role (Commit: accept; Roll Back and Stop
// and Roll Back: destructive; anything else: Cancel), or by a standard
// button; notes each text.
struct Answers
{
    QList<QMessageBox::ButtonRole> roles;
    QList<QMessageBox::StandardButton> buttons;
    QStringList texts;

    QAbstractButton *operator()(QMessageBox &box)
    {
        texts << box.text();
        if (!buttons.isEmpty())
            return box.button(buttons.takeFirst());
        const QMessageBox::ButtonRole role = roles.isEmpty() ? QMessageBox::RejectRole : roles.takeFirst();
        for (QAbstractButton *button : box.buttons()) {
            if (box.buttonRole(button) == role)
                return button;
        }
        return box.button(QMessageBox::Cancel);
    }
};

bool waitReady(const EditorPage &page)
{
    return test::waitUntil([&] { return page.connection()->state() == pg::Connection::Ready && !page.isRunning(); });
}

ResultModel &modelOf(const EditorPage &page)
{
    return *page.resultPanel()->resultView()->model();
}

} // namespace

class TestEditorPageClose : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TELLMORA_REQUIRE_PG(); }
    void reconnectAsksAboutRowEdits_data();
    void reconnectAsksAboutRowEdits();
};

void TestEditorPageClose::reconnectAsksAboutRowEdits_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<bool>("fromPage");
    QTest::newRow("temporary table, the page's Reconnect") << QStringLiteral("temporary") << true;
    QTest::newRow("temporary table, the tree's Reconnect") << QStringLiteral("temporary") << false;
    QTest::newRow("in a transaction, the page's Reconnect") << QStringLiteral("transaction") << true;
    QTest::newRow("in a transaction, the tree's Reconnect") << QStringLiteral("transaction") << false;
    QTest::newRow("permanent table, the page's Reconnect") << QStringLiteral("permanent") << true;
    QTest::newRow("permanent table, the tree's Reconnect") << QStringLiteral("permanent") << false;
}

// Reconnect ends rows of a temporary table and rows read in a transaction:
// with changes not saved yet it asks first, as Disconnect does. Cancel
// keeps the connection, the transaction and the change; Discard then waits
// for the busy editors' question, whose No keeps everything too; Yes
// reconnects, and Messages says the change was discarded. Rows that outlive
// the reconnect keep their change without a question, and it still saves.
void TestEditorPageClose::reconnectAsksAboutRowEdits()
{
    QFETCH(QString, rows);
    QFETCH(bool, fromPage);
    EditorPageFixture f(QStringLiteral("close_reconnect"));
    QVERIFY(f.exec(itemsTable));
    Session *session = f.connect();
    auto page = f.page(session);
    // A second page on the profile, without changes, is not asked.
    auto quiet = f.page(session, QStringLiteral("Script 2"));
    Answers answers;
    page->prompts.box = std::ref(answers);
    quiet->prompts.box = std::ref(answers);
    QStringList busyAsked;
    bool busyAnswer = true;
    f.browser->confirmHook = [&](const QString &question) {
        busyAsked << question;
        return busyAnswer;
    };
    QString query = QStringLiteral("SELECT id, name FROM items ORDER BY id");
    if (rows == QLatin1String("temporary")) {
        QVERIFY(runScript(*page, QStringLiteral("CREATE TEMP TABLE items (id int PRIMARY KEY, name text);"
                                                "INSERT INTO items VALUES (1, 'temp one'), (2, 'temp two');")));
    } else if (rows == QLatin1String("transaction")) {
        QVERIFY(runScript(*page, QStringLiteral("BEGIN")));
    }
    ResultModel &model = modelOf(*page);
    QVERIFY(runScript(*page, query));
    QVERIFY(test::waitUntil([&] { return !model.editTarget().keyColumns.empty() || !model.editTarget().error.isEmpty(); }));
    QVERIFY2(!model.editTarget().keyColumns.empty(), qPrintable(model.editTarget().error));
    model.setValue(0, 1, QByteArray("EDITED"));
    QVERIFY(model.hasChanges());
    const int pid = page->connection()->backendPid();
    const auto reconnect = [&] {
        if (fromPage)
            page->reconnectAction->trigger();
        else
            f.browser->reconnectProfile(f.profile.id, true);
    };
    const auto kept = [&] {
        QCOMPARE(session->state(), Session::Connected);
        QCOMPARE(page->connection()->state(), pg::Connection::Ready);
        QCOMPARE(page->connection()->backendPid(), pid);
        QCOMPARE(page->connection()->transactionStatus(), rows == QLatin1String("transaction") ? 2 : 0);
        QVERIFY(model.hasChanges());
        QCOMPARE(model.data(model.index(0, 1)).toString(), QStringLiteral("EDITED"));
    };

    if (rows == QLatin1String("permanent")) {
        reconnect();
        QVERIFY(answers.texts.isEmpty());
        QVERIFY(test::waitUntil([&] { return page->connection()->backendPid() != pid; }));
        QVERIFY(waitReady(*page));
        QVERIFY(model.hasChanges());
        page->saveChanges(false);
        QVERIFY(waitIdle(*page));
        QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), (QStringList{QStringLiteral("EDITED"), QStringLiteral("two")}));
        return;
    }

    const QString question = QStringLiteral("Reconnecting discards the row changes not saved yet in Script 1 · test "
                                            "server, whose rows end with the connection they were read on.");
    answers.buttons = {QMessageBox::Cancel};
    reconnect();
    QCOMPARE(answers.texts, QStringList{question});
    QVERIFY(busyAsked.isEmpty());
    test::drainPosted();
    kept();
    if (QTest::currentTestFailed())
        return;

    const bool busy = rows == QLatin1String("transaction");
    busyAnswer = false;
    answers.buttons = {QMessageBox::Discard};
    reconnect();
    QCOMPARE(answers.texts.size(), 2);
    QCOMPARE(busyAsked.size(), busy ? 1 : 0);
    if (busy) {
        test::drainPosted();
        kept();
        if (QTest::currentTestFailed())
            return;
        busyAnswer = true;
        answers.buttons = {QMessageBox::Discard};
        reconnect();
        QCOMPARE(answers.texts.size(), 3);
        QCOMPARE(busyAsked.size(), 2);
    }
    QVERIFY(test::waitUntil([&] { return page->connection()->backendPid() != pid; }));
    QVERIFY(waitReady(*page));
    QVERIFY(!model.hasChanges());
    QCOMPARE(model.rowCount(), 0);
    QVERIFY2(messagesOf(*page).contains(QStringLiteral("The row changes not saved yet were discarded.")),
             qPrintable(messagesOf(*page)));
    QCOMPARE(f.column("SELECT name FROM items ORDER BY id"), unchanged);
}

QTEST_MAIN(TestEditorPageClose)
#include "tst_editorpage_close.moc"
