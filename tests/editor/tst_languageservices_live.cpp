// A snapshot loaded by a real Session feeds the editor's completion.
#include "PgTestServer.h"
#include "Wait.h"

#include "editor/CompletionPopup.h"
#include "editor/LanguageServices.h"
#include "editor/SqlEditor.h"
#include "session/Session.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tellmora;
using test::PgTestServer;

class TestLanguageServicesLive : public QObject
{
    Q_OBJECT

private slots:
    // Every test here needs the PostgreSQL test server, so the check runs once, before any test
    // function.
    void initTestCase() { TELLMORA_REQUIRE_PG(); }

    void completesRealTablesAndColumns()
    {
        const PgTestServer &pg = PgTestServer::instance();
        // A fresh database holds two tables whose names both start with "invo"; one column name
        // has a space and capitals, so completion has to quote it.
        const QString database = pg.createDatabase(QStringLiteral("completion"));
        QString error;
        QVERIFY2(pg.exec(database,
                         "CREATE TABLE invoices (invoice_id bigint, \"Due Date\" date);"
                         "CREATE TABLE invoice_lines (line_no int, amount numeric(12,2));",
                         &error),
                 qPrintable(error));
        {
            // The profile points the session at the fresh database as the server's superuser, with
            // SSL turned off.
            config::ConnectionProfile profile;
            profile.host = pg.host;
            profile.port = pg.port;
            profile.database = database;
            profile.user = pg.superUser;
            profile.sslMode = QStringLiteral("disable");
            Session session(profile, Session::Credentials{pg.superPassword, QString()});
            session.open();
            WAIT_STATE(session, Session::Connected);
            // The spy is made before the first check so a snapshot that arrives right after
            // connecting cannot be missed; at Connected no snapshot is there yet, and it is loaded
            // later.
            QSignalSpy changed(&session, &Session::snapshotChanged);
            QVERIFY(!session.snapshot(QString()));
            QVERIFY(changed.wait(tellmora::test::SafetyNetMs));
            QVERIFY(session.snapshot(QString()));

            SqlEditor editor;
            // The editor reads the catalog through this lambda, which holds the session by
            // reference; this is why both live in the same block.
            editor.snapshotProvider = [&session] { return session.snapshot(QString()); };
            editor.resize(600, 300);
            editor.show();
            QVERIFY(tellmora::test::waitForExposed(&editor));
            LanguageServices &services = *editor.languageServices();

            // Completion runs as a future, and the spy on its watcher tells when the results for
            // the typed prefix are ready.
            QSignalSpy finished(&services.completionWatcher, &QFutureWatcherBase::finished);
            QTest::keyClicks(&editor, QStringLiteral("SELECT * FROM invo"));
            QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
            WAIT_VERIFY(services.popup->isVisible());
            QStringList labels;
            for (const catalog::CompletionItem &item : services.popup->model->items)
                labels << item.label;
            QCOMPARE(labels.mid(0, 2), (QStringList{"invoices", "invoice_lines"}));

            // Return takes the first item, which replaces the prefix "invo" with "invoices".
            QTest::keyClick(&editor, Qt::Key_Return);
            QCOMPARE(editor.text(), QStringLiteral("SELECT * FROM invoices"));
            // With the alias i, the dot asks for that table's columns; each item is checked as
            // label, insert text and detail, the detail being the type and the alias joined by a
            // middle dot.
            QTest::keyClicks(&editor, QStringLiteral(" i WHERE i."));
            QVERIFY(finished.wait(tellmora::test::SafetyNetMs));
            WAIT_VERIFY(services.popup->isVisible());
            labels.clear();
            for (const catalog::CompletionItem &item : services.popup->model->items)
                labels << item.label + QLatin1Char('|') + item.insertText + QLatin1Char('|') + item.detail;
            QCOMPARE(labels, (QStringList{QString::fromUtf8("Due Date|\"Due Date\"|date \u00b7 i"),
                                          QString::fromUtf8("invoice_id|invoice_id|bigint \u00b7 i")}));
        }
        // The database is dropped only after the block has destroyed the editor and the session,
        // since PostgreSQL refuses to drop a database that still has connections.
        pg.dropDatabase(database);
    }
};

QTEST_MAIN(TestLanguageServicesLive)
#include "tst_languageservices_live.moc"
