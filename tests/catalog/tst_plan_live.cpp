// EXPLAIN plans from the real server, parsed; with TELLMORA_WRITE_PLAN_FIXTURES=dir the JSON is saved
// there as the fixtures of the plan view tests.
#include "PgTestServer.h"

#include "catalog/plan/Plan.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <libpq-fe.h>

#include <functional>
#include <memory>

using namespace tellmora;
using namespace tellmora::catalog;
using test::PgTestServer;

namespace {

// Lets the unique_ptr close the libpq connection with PQfinish.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};

// Walks the tree depth-first, calling f on each node before its children.
void visit(const PlanNode &node, const std::function<void(const PlanNode &)> &f)
{
    f(node);
    for (const PlanNode &child : node.children)
        visit(child, f);
}

} // namespace

class TestPlanLive : public QObject
{
    Q_OBJECT

    QString database;
    // Reset in cleanupTestCase before the database is dropped, since a database cannot be dropped
    // while a connection to it is still open.
    std::unique_ptr<PGconn, ConnDeleter> conn;

    QByteArray explain(const QByteArray &settings, const QByteArray &query)
    {
        // RESET ALL clears the previous row's SET commands, so one row's planner settings never
        // reach the next row's plan.
        PQclear(PQexec(conn.get(), "RESET ALL"));
        // settings may hold several statements separated by semicolons. Their results are not
        // checked.
        PQclear(PQexec(conn.get(), settings.constData()));
        // ANALYZE makes the server actually run the query, and BUFFERS and FORMAT JSON ask for
        // buffer counts and a single JSON document.
        PGresult *r = PQexec(conn.get(), ("EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + query).constData());
        QByteArray json;
        // The JSON plan is the one row the server returns. Anything else is logged, and an empty
        // array is returned, which plans() rejects.
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
            json = PQgetvalue(r, 0, 0);
        else
            qWarning("%s", PQresultErrorMessage(r));
        PQclear(r);
        return json;
    }

private slots:
    void initTestCase()
    {
        TELLMORA_REQUIRE_PG();
        database = PgTestServer::instance().createDatabase(QStringLiteral("plan"));
        conn.reset(PQconnectdb(PgTestServer::instance().conninfo(database).constData()));
        QCOMPARE(PQstatus(conn.get()), CONNECTION_OK);
        // a has 2000 rows. Each b row points at a through g % 2000 + 1, for example g = 1999 gives
        // 2000 and g = 2000 gives 1. ANALYZE gives the planner statistics, so the chosen plans
        // follow from the costs.
        QVERIFY(PgTestServer::instance().exec(
            database, "CREATE TABLE a (id int PRIMARY KEY, v text);"
                      "CREATE TABLE b (id int PRIMARY KEY, aid int, w text);"
                      "INSERT INTO a SELECT g, 'v' || g FROM generate_series(1, 2000) g;"
                      "INSERT INTO b SELECT g, g % 2000 + 1, 'w' || g FROM generate_series(1, 20000) g;"
                      "CREATE INDEX b_aid ON b (aid);"
                      "ANALYZE a; ANALYZE b;"));
    }

    void cleanupTestCase()
    {
        conn.reset();
        if (!database.isEmpty())
            PgTestServer::instance().dropDatabase(database);
    }

    void plans_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("operation"); // some node must have this operation
        // Each row turns off the other join methods, so the plan must use the one that is wanted.
        QTest::newRow("hash") << QByteArray("SET enable_mergejoin = off; SET enable_nestloop = off")
                              << QByteArray("SELECT a.v, b.w FROM a JOIN b ON b.aid = a.id WHERE a.id > 10")
                              << "Hash Join";
        QTest::newRow("merge") << QByteArray("SET enable_hashjoin = off; SET enable_nestloop = off")
                               << QByteArray("SELECT a.v, b.w FROM a LEFT JOIN b ON b.aid = a.id") << "Merge Left Join";
        QTest::newRow("nestloop") << QByteArray("SET enable_hashjoin = off; SET enable_mergejoin = off")
                                  << QByteArray("SELECT a.v FROM a WHERE EXISTS (SELECT FROM b WHERE b.aid = a.id "
                                                "AND b.id < 100)")
                                  << "Nested Loop";
        // Here the settings are just a harmless statement. The row also checks that some node has
        // InitPlan as its parent relationship.
        QTest::newRow("initplan") << QByteArray("SELECT 1")
                                  << QByteArray("SELECT * FROM b WHERE aid = (SELECT max(id) FROM a)") << "Limit";
        // Zero setup and tuple costs make a parallel scan look cheap enough to be chosen.
        QTest::newRow("parallel") << QByteArray("SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; "
                                                "SET min_parallel_table_scan_size = 0; "
                                                "SET max_parallel_workers_per_gather = 2")
                                  << QByteArray("SELECT count(*) FROM b WHERE w LIKE 'w1%'") << "Parallel Seq Scan";
        // id < 0 matches no rows in b, so the other side of the join never runs and some node ends
        // up with zero loops.
        QTest::newRow("never-executed") << QByteArray("SET enable_mergejoin = off; SET enable_hashjoin = off")
                                        << QByteArray("SELECT * FROM (SELECT * FROM b WHERE id < 0) x JOIN a ON "
                                                      "a.id = x.aid")
                                        << "Nested Loop";
    }
    void plans()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, query);
        QFETCH(QString, operation);
        const QByteArray json = explain(settings, query);
        QVERIFY(!json.isEmpty());
        QString error;
        const std::optional<Plan> plan = parsePlan(json, &error);
        QVERIFY2(plan, qPrintable(error));
        QVERIFY(plan->analyzed);
        QVERIFY(plan->planningTime && plan->executionTime);
        bool found = false;
        bool neverExecuted = false;
        bool initPlan = false;
        visit(plan->root, [&](const PlanNode &node) {
            // Each node's share must lie between 0 and 1, and its self value must not be negative.
            QVERIFY(node.share >= 0 && node.share <= 1);
            QVERIFY(node.selfValue >= 0);
            found = found || node.operation == operation;
            // A node that never ran must have a share of exactly zero.
            if (node.actualLoops && *node.actualLoops == 0) {
                neverExecuted = true;
                QCOMPARE(node.share, 0.0);
            }
            initPlan = initPlan || node.properties.value("Parent Relationship").toString() == "InitPlan";
        });
        // On failure, the message shows the whole plan as text.
        QVERIFY2(found, qPrintable(planText(*plan)));
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        if (tag == QLatin1String("never-executed"))
            QVERIFY(neverExecuted);
        if (tag == QLatin1String("initplan"))
            QVERIFY(initPlan);
        QVERIFY(planText(*plan).endsWith(QStringLiteral(" ms\n")));

        // When the variable is set, each row's JSON is written to that directory under the row's
        // data tag, e.g. hash.json.
        const QByteArray dir = qgetenv("TELLMORA_WRITE_PLAN_FIXTURES");
        if (!dir.isEmpty()) {
            QFile file(QDir(QString::fromLocal8Bit(dir)).filePath(tag + QStringLiteral(".json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(json);
        }
    }
};

QTEST_GUILESS_MAIN(TestPlanLive)
#include "tst_plan_live.moc"
