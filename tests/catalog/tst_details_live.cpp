// Every kind's detail queries against the real server, as superuser and as the ordinary role.
#include "PgTestServer.h"

#include "catalog/details/Details.h"
#include "pg/Result.h"

#include <QtTest>

#include <libpq-fe.h>

#include <memory>

using namespace tellmora;
using catalog::ObjectKind;
using test::PgTestServer;


namespace {

// Each statement creates one object of a kind that everyKind looks up by name. The sequence is
// advanced once so its last value reads 1. app.items gets a primary key, a CHECK, an expression
// index, one trigger and one policy, which gives the Indexes:2, Constraints:2, Triggers:1 and
// Policies:1 counts that tableSections expects.
const char fixture[] = R"sql(
CREATE SCHEMA app;
CREATE TABLE app.items (id integer PRIMARY KEY, name text NOT NULL DEFAULT 'x', qty integer CHECK (qty >= 0));
COMMENT ON TABLE app.items IS 'Things we sell';
CREATE TABLE app.events (id integer, at date) PARTITION BY RANGE (at);
CREATE VIEW app.item_names AS SELECT name FROM app.items;
CREATE MATERIALIZED VIEW app.item_counts AS SELECT count(*) AS n FROM app.items;
CREATE FOREIGN DATA WRAPPER detail_fdw;
CREATE SERVER detail_server FOREIGN DATA WRAPPER detail_fdw;
CREATE FOREIGN TABLE app.remote (id integer) SERVER detail_server;
CREATE SEQUENCE app.counter;
SELECT nextval('app.counter');
CREATE FUNCTION app.double_it(x integer) RETURNS integer LANGUAGE sql IMMUTABLE AS 'SELECT x * 2';
CREATE PROCEDURE app.touch() LANGUAGE sql AS 'SELECT 1';
CREATE AGGREGATE app.total(integer) (SFUNC = int4pl, STYPE = integer, FINALFUNC = int4abs);
CREATE TYPE app.mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN app.positive AS integer NOT NULL CHECK (VALUE > 0);
CREATE INDEX items_name_idx ON app.items (lower(name));
CREATE FUNCTION app.trg() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';
CREATE TRIGGER items_touch BEFORE INSERT OR UPDATE ON app.items FOR EACH ROW EXECUTE FUNCTION app.trg();
ALTER TABLE app.items ENABLE ROW LEVEL SECURITY;
CREATE POLICY items_own ON app.items FOR SELECT USING (qty > 0);
CREATE PUBLICATION detail_pub FOR TABLE app.items;
CREATE FUNCTION app.evt() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END';
CREATE EVENT TRIGGER detail_evt ON ddl_command_start EXECUTE FUNCTION app.evt();
)sql";

// Lets std::unique_ptr close each connection that load opens, with PQfinish, when load returns.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};

} // namespace

class TestDetailsLive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyKind_data();
    void everyKind();
    void tableSections();
    void droppedObjectHasNoTitle();

private:
    // Reads the first value of the query's first column as an unsigned oid. When the query finds
    // no row, the empty value converts to 0, which everyKind rejects for every kind except
    // Database.
    unsigned oidOf(const char *sql) const
    {
        return PgTestServer::instance().column(m_db, sql).value(0).toUInt();
    }
    catalog::ObjectDetail load(ObjectKind kind, unsigned oid, bool superuser, QString *error) const;

    // Name of the database created for this run. It stays empty unless initTestCase got as far as
    // createDatabase, and cleanupTestCase uses that to decide whether there is anything to drop.
    QString m_db;
};

void TestDetailsLive::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    m_db = PgTestServer::instance().createDatabase(QStringLiteral("details"));
    QString error;
    // The whole fixture goes to the server in one exec call. If it fails, its error message
    // becomes the failure text, and a failing initTestCase stops the remaining test functions from
    // running.
    QVERIFY2(PgTestServer::instance().exec(m_db, fixture, &error), qPrintable(error));
}

void TestDetailsLive::cleanupTestCase()
{
    if (!m_db.isEmpty()) {
        PgTestServer::instance().exec(m_db, "DROP EVENT TRIGGER IF EXISTS detail_evt");
        PgTestServer::instance().dropDatabase(m_db);
    }
}

// Opens a new connection as superuser or as the ordinary role and runs the queries from
// detailQueries one by one, in their order. Every result, failed ones included, goes to
// parseDetail, so each query keeps its position. Only the first error message is stored, and an
// error already in *error is never overwritten, so callers can share one error string over several
// loads. error must not be null.
catalog::ObjectDetail TestDetailsLive::load(ObjectKind kind, unsigned oid, bool superuser, QString *error) const
{
    std::unique_ptr<PGconn, ConnDeleter> conn(
        PQconnectdb(PgTestServer::instance().conninfo(m_db, superuser).constData()));
    std::vector<pg::Result> results;
    for (const QByteArray &sql : catalog::detailQueries(kind, oid)) {
        pg::Result result(PQexec(conn.get(), sql.constData()));
        // A later failure leaves an error that is already stored untouched.
        if (result.isError() && error->isEmpty())
            *error = result.errorMessage();
        results.push_back(result);
    }
    return catalog::parseDetail(kind, results);
}

void TestDetailsLive::everyKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("oidQuery");
    QTest::addColumn<QString>("title");
    // Database uses the placeholder query "SELECT 0" because everyKind passes oid 0 for it.
    // Database and Role expect an empty title because their names differ per run or per role.
    // pg_default and pg_global are both listed so that two tablespaces are covered.
    const QList<std::tuple<ObjectKind, QByteArray, QString>> objects{
        {ObjectKind::Database, "SELECT 0", ""},
        {ObjectKind::Schema, "SELECT oid FROM pg_namespace WHERE nspname = 'app'", "app"},
        {ObjectKind::Table, "SELECT 'app.items'::regclass::oid", "app.items"},
        {ObjectKind::PartitionedTable, "SELECT 'app.events'::regclass::oid", "app.events"},
        {ObjectKind::View, "SELECT 'app.item_names'::regclass::oid", "app.item_names"},
        {ObjectKind::MaterializedView, "SELECT 'app.item_counts'::regclass::oid", "app.item_counts"},
        {ObjectKind::ForeignTable, "SELECT 'app.remote'::regclass::oid", "app.remote"},
        {ObjectKind::Sequence, "SELECT 'app.counter'::regclass::oid", "app.counter"},
        {ObjectKind::Function, "SELECT 'app.double_it'::regproc::oid", "app.double_it"},
        {ObjectKind::Procedure, "SELECT 'app.touch'::regproc::oid", "app.touch"},
        {ObjectKind::Aggregate, "SELECT 'app.total'::regproc::oid", "app.total"},
        {ObjectKind::Type, "SELECT 'app.mood'::regtype::oid", "app.mood"},
        {ObjectKind::Domain, "SELECT 'app.positive'::regtype::oid", "app.positive"},
        {ObjectKind::Constraint, "SELECT oid FROM pg_constraint WHERE conname = 'items_pkey'", "items_pkey"},
        {ObjectKind::Index, "SELECT 'app.items_name_idx'::regclass::oid", "app.items_name_idx"},
        {ObjectKind::Trigger, "SELECT oid FROM pg_trigger WHERE tgname = 'items_touch'", "items_touch"},
        {ObjectKind::Policy, "SELECT oid FROM pg_policy WHERE polname = 'items_own'", "items_own"},
        {ObjectKind::Extension, "SELECT oid FROM pg_extension WHERE extname = 'plpgsql'", "plpgsql"},
        {ObjectKind::Publication, "SELECT oid FROM pg_publication WHERE pubname = 'detail_pub'", "detail_pub"},
        {ObjectKind::EventTrigger, "SELECT oid FROM pg_event_trigger WHERE evtname = 'detail_evt'", "detail_evt"},
        {ObjectKind::Role, "SELECT oid FROM pg_roles WHERE rolname = current_user", ""},
        {ObjectKind::Tablespace, "SELECT oid FROM pg_tablespace WHERE spcname = 'pg_default'", "pg_default"},
        {ObjectKind::Tablespace, "SELECT oid FROM pg_tablespace WHERE spcname = 'pg_global'", "pg_global"},
    };
    // Every object gets two rows, with all superuser rows first. The tag ends in "superuser" or
    // "ordinary role", as in "<kind name> app.items, ordinary role", and everyKind reads that
    // suffix back because the role is not a data column.
    for (bool superuser : {true, false}) {
        for (const auto &[kind, sql, title] : objects) {
            QTest::addRow("%s %s, %s", qPrintable(catalog::kindName(kind)), qPrintable(title),
                          superuser ? "superuser" : "ordinary role")
                << int(kind) << sql << title;
        }
    }
}

void TestDetailsLive::everyKind()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, oidQuery);
    QFETCH(QString, title);
    const bool superuser = !QString::fromUtf8(QTest::currentDataTag()).endsWith(QLatin1String("ordinary role"));
    // The placeholder "SELECT 0" is compared as text and never sent to the server.
    const unsigned oid = oidQuery == "SELECT 0" ? 0 : oidOf(oidQuery.constData());
    QVERIFY(oid != 0 || kind == int(ObjectKind::Database));
    QString error;
    const catalog::ObjectDetail d = load(ObjectKind(kind), oid, superuser, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Kinds whose expected title is empty still need some title. For Database it must equal the
    // generated database name.
    QVERIFY(!d.title.isEmpty());
    if (!title.isEmpty())
        QCOMPARE(d.title, title);
    if (ObjectKind(kind) == ObjectKind::Database)
        QCOMPARE(d.title, m_db);
    QCOMPARE(d.subtitle, catalog::kindName(ObjectKind(kind)));
    QVERIFY(!d.overview.rows.empty());
}

void TestDetailsLive::tableSections()
{
    // Loads as the ordinary role, so the counts below hold without superuser rights. Columns:3 are
    // id, name and qty. The two indexes are the primary key's and items_name_idx, and the two
    // constraints are items_pkey and the CHECK on qty.
    QString error;
    catalog::ObjectDetail d = load(ObjectKind::Table, oidOf("SELECT 'app.items'::regclass::oid"), false, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList titles;
    for (const auto &s : d.sections)
        titles << QStringLiteral("%1:%2").arg(s.title).arg(s.rows.size());
    QCOMPARE(titles, (QStringList{"Columns:3", "Indexes:2", "Constraints:2", "Triggers:1", "Policies:1"}));
    QCOMPARE(d.sections[0].columns, (QStringList{"#", "name", "type", "nullable", "default", "identity", "comment"}));
    // The comment row is found by its first cell, not by its position in the overview.
    bool comment = false;
    for (const auto &row : d.overview.rows)
        comment = comment || (row.value(0) == "comment" && row.value(1) == "Things we sell");
    QVERIFY(comment);

    // The ordinary role sees the sequence without its last value, the superuser with it.
    const unsigned sequence = oidOf("SELECT 'app.counter'::regclass::oid");
    // Returns the second cell of the "last value" row, or a null QString when the overview has no
    // such row.
    auto lastValue = [](const catalog::ObjectDetail &detail) {
        for (const auto &row : detail.overview.rows) {
            if (row.value(0) == "last value")
                return row.value(1);
        }
        return QString();
    };
    // The superuser reads 1 because the fixture called nextval once. Both loads share error, so
    // the check after them covers both.
    QCOMPARE(lastValue(load(ObjectKind::Sequence, sequence, true, &error)), QStringLiteral("1"));
    QCOMPARE(lastValue(load(ObjectKind::Sequence, sequence, false, &error)), QString());
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // Views, functions and triggers carry their definitions.
    d = load(ObjectKind::View, oidOf("SELECT 'app.item_names'::regclass::oid"), false, &error);
    QVERIFY(d.definition.contains(QLatin1String("items")));
    QCOMPARE(d.sections.size(), size_t(1)); // no indexes: hidden
    d = load(ObjectKind::Function, oidOf("SELECT 'app.double_it'::regproc::oid"), false, &error);
    QVERIFY(d.definition.startsWith(QLatin1String("CREATE OR REPLACE FUNCTION app.double_it")));
    d = load(ObjectKind::Type, oidOf("SELECT 'app.mood'::regtype::oid"), false, &error);
    QCOMPARE(d.sections.size(), size_t(1));
    // The three rows are the enum labels sad, ok and happy.
    QCOMPARE(d.sections[0].rows.size(), size_t(3));
    d = load(ObjectKind::Aggregate, oidOf("SELECT 'app.total'::regproc::oid"), false, &error);
    QCOMPARE(d.sections.size(), size_t(1));
    // Because load never overwrites a stored error, this one check covers the view, function, type
    // and aggregate loads above it.
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestDetailsLive::droppedObjectHasNoTitle()
{
    QString error;
    // An oid with no table behind it still runs every query without error. The parsed detail then
    // has neither a title nor sections.
    const catalog::ObjectDetail d = load(ObjectKind::Table, 4000000000u, false, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(d.title.isEmpty());
    QVERIFY(d.sections.empty());
}

QTEST_GUILESS_MAIN(TestDetailsLive)
#include "tst_details_live.moc"
