// The diagram queries against the real server, as superuser and as an ordinary role.
#include "CatalogTexts.h"
#include "PgTestServer.h"

#include "catalog/diagram/Erd.h"
#include "pg/Result.h"

#include <QFile>
#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using catalog::ErdScope;
using test::PgTestServer;

namespace {

// One line per table and per foreign key, oids replaced by qualified names.
QString describe(const catalog::ErdGraph &graph)
{
    QStringList lines;
    // A key may point at an oid that is not among the graph's nodes, for example a table outside
    // the drawn schema; its name then prints as "?" instead of failing.
    auto nameOf = [&graph](quint32 oid) {
        const catalog::ErdNode *n = graph.node(oid);
        return n ? catalog::qualifiedName(*n) : QStringLiteral("?");
    };
    // A focus of 0 means no focus (schema and database scopes pass 0 to parseErd), so no focus
    // line is written.
    if (graph.focus)
        lines << QStringLiteral("focus %1").arg(nameOf(graph.focus));
    for (const auto &n : graph.nodes) {
        QStringList columns;
        for (const auto &c : n.columns) {
            columns << QStringLiteral("%1 %2%3%4%5")
                           .arg(c.name, c.type, c.primaryKey ? QStringLiteral(" pk") : QString(),
                                c.foreignKey ? QStringLiteral(" fk") : QString(),
                                c.notNull ? QStringLiteral(" not null") : QString());
        }
        // The trailing "+N" is the node's omittedColumns count, so the expected files also record
        // how many columns were left out.
        lines << QStringLiteral("table %1 [%2] +%3").arg(catalog::qualifiedName(n), columns.join(QStringLiteral(", ")))
                     .arg(n.omittedColumns);
    }
    for (const auto &e : graph.edges) {
        lines << QStringLiteral("key %1: %2 (%3) -> %4 (%5)%6")
                     .arg(e.name, nameOf(e.fromOid), e.fromColumns.join(','), nameOf(e.toOid), e.toColumns.join(','),
                          e.mandatory ? QStringLiteral(" mandatory") : QString());
    }
    // The joined text always ends with a newline, even for an empty graph, so it can be compared
    // with a whole file.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// TELLMORA_WRITE_EXPECTED=1 rewrites the file from the actual text (to review with git diff).
QString expected(const QString &name, const QString &actual)
{
    QFile file(QStringLiteral(TELLMORA_TEST_DATA "/erd/") + name);
    // Only when TELLMORA_WRITE_EXPECTED is set and the file opens for writing is it overwritten
    // with the actual text; the read below then returns that same text, so the comparison passes
    // and the change shows up in the diff.
    if (qEnvironmentVariableIsSet("TELLMORA_WRITE_EXPECTED") && file.open(QIODevice::WriteOnly))
        file.write(actual.toUtf8());
    // Closing first lets the same QFile be reopened read-only whether or not it was just written.
    file.close();
    // The placeholder has no trailing newline, while describe's output always has one, so a
    // missing expected file always fails the comparison and names the file.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing %1>").arg(name);
}

// The fixture covers a cross-schema key, a composite primary key with a composite key pointing at
// it, a self-reference, a partitioned table with one partition, a foreign table, a table without a
// key and with a dropped column, a quoted mixed-case name and a view.
const char fixture[] = R"sql(
CREATE SCHEMA crm;
CREATE SCHEMA shop;
CREATE TABLE crm.customers (id integer PRIMARY KEY, name text, note text);
CREATE TABLE shop.orders (id integer, region text, customer_id integer NOT NULL REFERENCES crm.customers,
  placed date, PRIMARY KEY (id, region));
CREATE TABLE shop.lines (id serial PRIMARY KEY, order_id integer NOT NULL, region text, qty integer,
  CONSTRAINT lines_order_fk FOREIGN KEY (order_id, region) REFERENCES shop.orders);
CREATE TABLE shop.categories (id integer PRIMARY KEY, parent_id integer REFERENCES shop.categories, title text);
CREATE TABLE shop.events (id integer, at date, customer_id integer REFERENCES crm.customers,
  PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
CREATE TABLE shop.events_2026 PARTITION OF shop.events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
CREATE FOREIGN DATA WRAPPER erd_fdw;
CREATE SERVER erd_server FOREIGN DATA WRAPPER erd_fdw;
CREATE FOREIGN TABLE shop.remote (id integer, label text) SERVER erd_server;
CREATE TABLE shop.plain (a integer, b character varying(20));
CREATE TABLE shop."Mixed Case" (id integer PRIMARY KEY, order_id integer NOT NULL, order_region text NOT NULL,
  CONSTRAINT "Mixed_order_fk" FOREIGN KEY (order_id, order_region) REFERENCES shop.orders);
ALTER TABLE shop.plain DROP COLUMN a;
CREATE VIEW shop.a_view AS SELECT 1 AS x;
)sql";

} // namespace

class TestErdLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scopes_data();
    void scopes();
    void droppedTableGivesEmptyGraph();

private:
    QString m_db;
    quint32 m_shop = 0;
    quint32 m_orders = 0;
};

void TestErdLive::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &server = PgTestServer::instance();
    m_db = server.createDatabase(QStringLiteral("erd"));
    QString error;
    QVERIFY2(server.exec(m_db, fixture, &error), qPrintable(error));
    // If the query gives no row, value(0) yields an empty QVariant and toUInt gives 0, which the
    // check below rejects.
    m_shop = server.column(m_db, "SELECT oid FROM pg_namespace WHERE nspname = 'shop'").value(0).toUInt();
    m_orders = server.column(m_db, "SELECT 'shop.orders'::regclass::oid").value(0).toUInt();
    QVERIFY(m_shop != 0 && m_orders != 0);
}

void TestErdLive::cleanupTestCase()
{
    // m_db stays empty when initTestCase stopped before creating the database, so nothing is
    // dropped then.
    if (!m_db.isEmpty())
        PgTestServer::instance().dropDatabase(m_db);
}

void TestErdLive::scopes_data()
{
    QTest::addColumn<int>("scope");
    QTest::addColumn<bool>("superuser");
    QTest::addColumn<QString>("file");
    // Both roles share one expected file per scope, so the ordinary role must see exactly the text
    // the superuser sees.
    for (bool superuser : {true, false}) {
        const char *who = superuser ? "superuser" : "ordinary role";
        QTest::addRow("table, %s", who) << int(ErdScope::Table) << superuser << "live-table.txt";
        QTest::addRow("schema, %s", who) << int(ErdScope::Schema) << superuser << "live-schema.txt";
        QTest::addRow("database, %s", who) << int(ErdScope::Database) << superuser << "live-database.txt";
    }
}

void TestErdLive::scopes()
{
    QFETCH(int, scope);
    QFETCH(bool, superuser);
    QFETCH(QString, file);
    const auto s = static_cast<ErdScope>(scope);
    // Table scope queries around shop.orders, Schema scope around the shop namespace, and Database
    // scope takes 0.
    const quint32 oid = s == ErdScope::Table ? m_orders : s == ErdScope::Schema ? m_shop : 0;
    QString error;
    const auto results = test::runCatalogTexts(m_db, superuser, catalog::erdQueries(s, oid), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Only Table scope has a focus; passing m_orders elsewhere would add a focus line to the text.
    const catalog::ErdGraph graph = catalog::parseErd(s == ErdScope::Table ? m_orders : 0, results);
    const QString actual = describe(graph);
    QCOMPARE(actual, expected(file, actual));
}

void TestErdLive::droppedTableGivesEmptyGraph()
{
    QString error;
    // The ordinary role asks for a table oid that no fixture relation is expected to hold; the
    // queries must still succeed, and the graph keeps that focus with no nodes or edges.
    const auto results = test::runCatalogTexts(m_db, false, catalog::erdQueries(ErdScope::Table, 4000000000u), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const catalog::ErdGraph graph = catalog::parseErd(4000000000u, results);
    QCOMPARE(graph.focus, 4000000000u);
    QVERIFY(graph.nodes.empty() && graph.edges.empty());
}

QTEST_GUILESS_MAIN(TestErdLive)
#include "tst_erd_live.moc"
