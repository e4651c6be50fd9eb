// Catalog queries against the real server: snapshot, folders and monitoring.
#include "PgTestServer.h"

#include "catalog/Folders.h"
#include "catalog/Monitoring.h"
#include "catalog/ObjectKind.h"
#include "catalog/Snapshot.h"
#include "pg/Result.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QtTest>

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

using namespace tellmora;
using catalog::Folder;
using catalog::ObjectKind;
using test::PgTestServer;

// Lets Folder values sit in QTest data columns, as folders_data uses them.
Q_DECLARE_METATYPE(catalog::Folder)

namespace {

// Closes the connection with PQfinish when a Conn goes out of scope.
struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// Connects as the superuser or as the ordinary test role. A failed connection is still returned,
// with a warning, so callers check PQstatus themselves.
Conn openConn(const QString &database, bool superuser)
{
    Conn conn(PQconnectdb(PgTestServer::instance().conninfo(database, superuser).constData()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        qWarning("connect failed: %s", PQerrorMessage(conn.get()));
    return conn;
}

// Every result of a simple query, in order, as the connection would hand them on.
std::vector<pg::Result> runAll(PGconn *conn, const QByteArray &sql)
{
    std::vector<pg::Result> results;
    // PQsendQuery returns 0 when the query cannot be sent, and the list is then empty.
    if (!PQsendQuery(conn, sql.constData()))
        return results;
    // PQgetResult yields one result per statement and then null, which ends the loop. A text with
    // three statements gives three results.
    while (PGresult *result = PQgetResult(conn))
        results.emplace_back(result);
    return results;
}

pg::Result runOne(PGconn *conn, const QByteArray &sql)
{
    auto results = runAll(conn, sql);
    // Anything other than exactly one result, such as a text with two statements or a failed send,
    // gives a default pg::Result.
    return results.size() == 1 ? results.front() : pg::Result();
}

// Returns the message of the first failed result, or an empty string when none failed, so it
// serves both as the success check and as the failure text.
QString errorText(const std::vector<pg::Result> &results)
{
    for (const auto &result : results) {
        if (result.isError())
            return result.errorMessage();
    }
    return {};
}

QString describe(const catalog::FolderItem &item)
{
    // Joins name, detail and kind with '|', adding '|system' for system objects. A system role
    // with no detail reads "pg_monitor||role|system".
    return QStringLiteral("%1|%2|%3%4")
        .arg(item.name, item.detail, catalog::kindName(item.kind),
             item.system ? QStringLiteral("|system") : QString());
}

QStringList describe(const std::vector<catalog::FolderItem> &items)
{
    QStringList out;
    for (const auto &item : items)
        out << describe(item);
    return out;
}

// True when every entry of wanted appears in list, in the same order.
bool inOrder(const QStringList &list, const QStringList &wanted)
{
    // Each search starts just past the previous match. For list [a, b, c, d] and wanted [b, d], b
    // is found at 1, the search resumes at 2 and d is found at 3, giving true. With wanted [d, b],
    // d is at 3, the search resumes at 4 and b is not found, giving false.
    qsizetype from = 0;
    for (const QString &entry : wanted) {
        from = list.indexOf(entry, from);
        if (from < 0)
            return false;
        ++from;
    }
    return true;
}

QString pgDirectory()
{
    // Reads the file named by TELLMORA_PG_ENV line by line and returns what follows the
    // 16-character prefix TELLMORA_PG_DIR=. An unset variable, an unreadable file or a missing
    // line gives an empty string.
    QFile file(QString::fromLocal8Bit(qgetenv("TELLMORA_PG_ENV")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("TELLMORA_PG_DIR="))
            return QString::fromLocal8Bit(line.mid(16));
    }
    return {};
}

// Builds one object of each kind the folders list, in schema app. It includes a dropped column so
// column numbers skip 2, a policy for every command, a constraint trigger, an exclusion
// constraint, and a partition tree with a foreign partition. A handler-less foreign data wrapper
// serves the foreign tables. client_min_messages = error keeps notices out of the output.
const char *folderFixture = R"SQL(
SET client_min_messages = error;
CREATE SCHEMA app;
CREATE FUNCTION app.trg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
CREATE FUNCTION app.add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b';
CREATE PROCEDURE app.reset(n integer) LANGUAGE sql AS 'SELECT 1';
CREATE AGGREGATE app.total(integer) (SFUNC = int4pl, STYPE = integer);
CREATE TYPE app.mood AS ENUM ('sad', 'happy');
CREATE TYPE app.floatrange AS RANGE (SUBTYPE = float8);
CREATE TYPE app.pair AS (x integer, y integer);
CREATE DOMAIN app.posint AS integer CHECK (VALUE > 0);
CREATE DOMAIN app.code AS varchar(10);
CREATE SEQUENCE app.counter;
CREATE TABLE app.ref (id integer PRIMARY KEY);
CREATE TABLE app.things (id integer PRIMARY KEY, junk integer, code text UNIQUE,
    ref_id integer REFERENCES app.ref, qty integer NOT NULL CHECK (qty >= 0), during tsrange,
    EXCLUDE USING gist (during WITH &&));
ALTER TABLE app.things DROP COLUMN junk;
CREATE INDEX things_qty_idx ON app.things (qty);
CREATE TRIGGER things_audit BEFORE UPDATE ON app.things FOR EACH ROW EXECUTE FUNCTION app.trg();
CREATE CONSTRAINT TRIGGER things_deferred AFTER INSERT ON app.things
    FOR EACH ROW EXECUTE FUNCTION app.trg();
ALTER TABLE app.things ENABLE ROW LEVEL SECURITY;
CREATE POLICY p1_all ON app.things USING (true);
CREATE POLICY p2_select ON app.things FOR SELECT USING (true);
CREATE POLICY p3_insert ON app.things FOR INSERT WITH CHECK (true);
CREATE POLICY p4_update ON app.things FOR UPDATE USING (true);
CREATE POLICY p5_delete ON app.things FOR DELETE USING (true);
CREATE VIEW app.things_view AS SELECT id, code FROM app.things;
CREATE TRIGGER things_view_insert INSTEAD OF INSERT ON app.things_view
    FOR EACH ROW EXECUTE FUNCTION app.trg();
CREATE MATERIALIZED VIEW app.totals AS SELECT 1 AS one;
CREATE UNIQUE INDEX totals_one ON app.totals (one);
CREATE FOREIGN DATA WRAPPER nowhere;
CREATE SERVER nowhere_server FOREIGN DATA WRAPPER nowhere;
CREATE TABLE app.sales (id integer NOT NULL, region text, amount numeric(10,2))
    PARTITION BY LIST (region);
CREATE TABLE app.sales_eu PARTITION OF app.sales FOR VALUES IN ('eu');
CREATE TABLE app.sales_asia PARTITION OF app.sales FOR VALUES IN ('asia') PARTITION BY RANGE (id);
CREATE FOREIGN TABLE app.sales_us PARTITION OF app.sales FOR VALUES IN ('us') SERVER nowhere_server;
CREATE FOREIGN TABLE app.remote (x integer CHECK (x > 0)) SERVER nowhere_server;
CREATE TRIGGER remote_audit BEFORE INSERT ON app.remote FOR EACH ROW EXECUTE FUNCTION app.trg();
CREATE PUBLICATION things_pub FOR TABLE app.things;
CREATE FUNCTION app.on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;
CREATE EVENT TRIGGER note_ddl ON ddl_command_start EXECUTE FUNCTION app.on_ddl();
)SQL";

} // namespace

// Runs catalog queries against the test server, several of them both as superuser and as an
// ordinary role. The other slots rely on the databases that initTestCase creates.
class CatalogLiveTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void snapshotOfDatabase_data();
    void snapshotOfDatabase();
    void snapshotCompositeFields();

    void folders_data();
    void folders();
    void folderOidsMatchCatalog();

    void monitoringQueriesRun_data();
    void monitoringQueriesRun();

private:
    // Names of the created databases. Each stays empty when not created, and cleanupTestCase skips
    // empty ones.
    QString m_snapshotDb;
    QString m_folderDb;
    QString m_monitorDb;
    // Set only when CREATE TABLESPACE succeeded. folders_data then expects this tablespace in the
    // Tablespaces folder.
    QString m_tablespace;
    // Set as soon as the directory exists, even when the tablespace could not be made, so cleanup
    // still removes the directory.
    QString m_tablespaceDir;
};

void CatalogLiveTest::initTestCase()
{
    TELLMORA_REQUIRE_PG();
    const auto &server = PgTestServer::instance();
    QString error;

    // The fixture has a dropped column, a table name shared by two schemas, non-ASCII names, and a
    // composite type with a dropped attribute that nests another. It also grants USAGE on schema
    // other to PUBLIC so the ordinary role sees that schema too.
    m_snapshotDb = server.createDatabase(QStringLiteral("catalog_snapshot"));
    QVERIFY2(server.exec(m_snapshotDb, R"SQL(
        CREATE TABLE public.t (id integer PRIMARY KEY, gone integer, name varchar(10));
        ALTER TABLE public.t DROP COLUMN gone;
        CREATE SCHEMA other;
        CREATE TABLE other.t (x integer);
        CREATE VIEW public.v AS SELECT id FROM public.t;
        CREATE MATERIALIZED VIEW public.mv AS SELECT 1 AS one;
        CREATE TYPE public.pair AS (x integer, y text);
        CREATE DOMAIN public.posint AS integer CHECK (VALUE > 0);
        CREATE FUNCTION public.twice(a integer) RETURNS integer LANGUAGE sql AS 'SELECT a * 2';
        CREATE PROCEDURE public.noop() LANGUAGE sql AS 'SELECT 1';
        CREATE SEQUENCE public.s;
        CREATE INDEX t_name ON public.t (name);
        CREATE TABLE public."Tästä" ("Ä" text);
        GRANT USAGE ON SCHEMA other TO PUBLIC;
        CREATE TYPE other."Box" AS ("Width" integer, gone text, depth numeric(8,2), inner_pair public.pair);
        ALTER TYPE other."Box" DROP ATTRIBUTE gone;
        CREATE TABLE public.homes (id integer, box other."Box", p public.pair);
    )SQL", &error), qPrintable(error));

    m_folderDb = server.createDatabase(QStringLiteral("catalog_folders"));
    QVERIFY2(server.exec(m_folderDb, folderFixture, &error), qPrintable(error));

    // A tablespace needs an empty directory owned by the server's account; without
    // one the Tablespaces folder is still checked against the built-in ones.
    const QString pgDir = pgDirectory();
    const QFileInfo data(pgDir + QStringLiteral("/data"));
    // Id128 gives the UUID as 32 hex digits without braces. Twelve of them keep the directory and
    // tablespace names distinct between runs.
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString directory = pgDir + QStringLiteral("/ts_") + suffix;
    // Any missing piece skips the tablespace with a warning rather than failing the test.
    if (pgDir.isEmpty() || !data.exists() || !QDir().mkpath(directory)) {
        qWarning("no tablespace: the server's directory is not at hand");
    } else {
        // Recorded before the chown so the directory is removed in cleanup even if the later steps
        // fail.
        m_tablespaceDir = directory;
        const QString name = QStringLiteral("catalog_ts_") + suffix;
        // The server uses a location only if its own account owns it, so the directory takes the
        // owner and group of the data directory.
        if (::chown(QFile::encodeName(directory).constData(), data.ownerId(), data.groupId()) != 0)
            qWarning("no tablespace: cannot hand %s to the server", qPrintable(directory));
        else if (!server.exec(QStringLiteral("postgres"),
                              "CREATE TABLESPACE " + name.toUtf8() + " LOCATION '"
                                  + directory.toUtf8() + "'",
                              &error))
            qWarning("no tablespace: %s", qPrintable(error));
        else
            m_tablespace = name;
    }

    // This database gets no fixture; monitoringQueriesRun creates pg_stat_statements in it when it
    // reaches that query.
    m_monitorDb = server.createDatabase(QStringLiteral("catalog_monitoring"));
}

void CatalogLiveTest::cleanupTestCase()
{
    // Returns early when no server is available, before instance() is reached.
    if (!PgTestServer::available())
        return;
    const auto &server = PgTestServer::instance();
    // The tablespace is dropped through the server before its directory is removed.
    if (!m_tablespace.isEmpty())
        server.exec(QStringLiteral("postgres"), "DROP TABLESPACE " + m_tablespace.toUtf8());
    if (!m_tablespaceDir.isEmpty())
        QDir(m_tablespaceDir).removeRecursively();
    for (const QString &db : {m_snapshotDb, m_folderDb, m_monitorDb}) {
        if (!db.isEmpty())
            server.dropDatabase(db);
    }
}

// Runs the snapshot test once as superuser and once as an ordinary role.
void CatalogLiveTest::snapshotOfDatabase_data()
{
    QTest::addColumn<bool>("superuser");
    QTest::newRow("superuser") << true;
    QTest::newRow("ordinary role") << false;
}

void CatalogLiveTest::snapshotOfDatabase()
{
    QFETCH(bool, superuser);
    Conn conn = openConn(m_snapshotDb, superuser);
    QVERIFY(PQstatus(conn.get()) == CONNECTION_OK);
    // The session's own temporary objects never show up.
    QVERIFY(runOne(conn.get(), "CREATE TEMP TABLE scratch (a integer)").status() == PGRES_COMMAND_OK);

    // The snapshot text holds several statements. runAll keeps every result, and a working query
    // gives six.
    const auto results = runAll(conn.get(), catalog::snapshotQuery());
    QVERIFY2(errorText(results).isEmpty(), qPrintable(errorText(results)));
    QCOMPARE(results.size(), size_t(6));
    const int version = PQserverVersion(conn.get());
    const auto snapshot = catalog::parseSnapshot(results, version);
    QVERIFY(snapshot);
    // The version passed in is echoed back as serverVersion.
    QCOMPARE(snapshot->serverVersion, version);

    // pg_catalog has to appear, and ahead of public, which is the order in which names resolve.
    const qsizetype catalogAt = snapshot->searchPath.indexOf(QStringLiteral("pg_catalog"));
    QVERIFY(catalogAt >= 0);
    QVERIFY(snapshot->searchPath.indexOf(QStringLiteral("public")) > catalogAt);

    for (const char *schema : {"information_schema", "other", "pg_catalog", "public"})
        QVERIFY2(snapshot->schemas.contains(QLatin1String(schema)), schema);
    // Toast and temporary schemas, including this session's own pg_temp, stay out.
    for (const QString &schema : snapshot->schemas)
        QVERIFY2(!schema.startsWith(QLatin1String("pg_toast")) && !schema.startsWith(QLatin1String("pg_temp")),
                 qPrintable(schema));

    // Ordered by schema and name, as the server's C collation orders them.
    QVERIFY(std::is_sorted(snapshot->relations.begin(), snapshot->relations.end(),
                           [](const auto &a, const auto &b) {
                               // Each side compares schema first, then name, as UTF-8 bytes.
                               return std::pair(a.schema.toUtf8(), a.name.toUtf8())
                                   < std::pair(b.schema.toUtf8(), b.name.toUtf8());
                           }));
    // An empty schema resolves along the search path, which finds public.t and not other.t.
    const auto *t = snapshot->findRelation(QString(), QStringLiteral("t"));
    QVERIFY(t);
    QCOMPARE(t->schema, QStringLiteral("public"));
    QCOMPARE(t->relkind, 'r');
    // Two columns remain because the dropped one is left out, and varchar(10) comes back as
    // format_type spells it.
    QCOMPARE(t->columns.size(), size_t(2));
    QCOMPARE(t->columns[0].name, QStringLiteral("id"));
    QCOMPARE(t->columns[0].type, QStringLiteral("integer"));
    QCOMPARE(t->columns[1].name, QStringLiteral("name"));
    QCOMPARE(t->columns[1].type, QStringLiteral("character varying(10)"));
    // The oid is checked against regclass in a separate query through the test server.
    QCOMPARE(t->oid, PgTestServer::instance()
                         .column(m_snapshotDb, "SELECT 'public.t'::regclass::oid")
                         .value(0)
                         .toUInt());

    const auto *otherT = snapshot->findRelation(QStringLiteral("other"), QStringLiteral("t"));
    QVERIFY(otherT && otherT != t);
    QCOMPARE(otherT->columns.size(), size_t(1));
    // Lookup is case-sensitive, so "T" does not match t.
    QVERIFY(!snapshot->findRelation(QString(), QStringLiteral("T")));

    const auto *view = snapshot->findRelation(QStringLiteral("public"), QStringLiteral("v"));
    QVERIFY(view);
    QCOMPARE(view->relkind, 'v');
    QCOMPARE(view->columns.size(), size_t(1));
    QCOMPARE(snapshot->findRelation(QString(), QStringLiteral("mv"))->relkind, 'm');
    const auto *unicode = snapshot->findRelation(QString(), QString::fromUtf8("Tästä"));
    QVERIFY(unicode);
    QCOMPARE(unicode->columns.at(0).name, QString::fromUtf8("Ä"));
    QVERIFY(snapshot->findRelation(QStringLiteral("pg_catalog"), QStringLiteral("pg_class")));

    // Composite types, sequences, indexes and temporary tables are no relations here.
    for (const char *name : {"pair", "s", "t_name", "t_pkey", "scratch"})
        QVERIFY2(!snapshot->findRelation(QString(), QLatin1String(name)), name);
    // Only tables, partitioned tables, views, materialized views and foreign tables appear, by
    // their relkind codes.
    for (const auto &relation : snapshot->relations)
        QVERIFY(QByteArrayView("rpvmf").contains(relation.relkind));

    // Returns the first function with this schema and name, or null if there is none. For an
    // overloaded name such as count, it returns whichever overload comes first.
    const auto function = [&](const char *schema, const char *name) -> const catalog::Snapshot::Function * {
        for (const auto &f : snapshot->functions) {
            if (f.schema == QLatin1String(schema) && f.name == QLatin1String(name))
                return &f;
        }
        return nullptr;
    };
    const auto *twice = function("public", "twice");
    QVERIFY(twice);
    // Arguments keep their parameter names. A procedure has kind 'p' and no result text. outputs
    // holds the OUT column names and is empty for twice.
    QCOMPARE(twice->arguments, QStringLiteral("a integer"));
    QCOMPARE(twice->result, QStringLiteral("integer"));
    QCOMPARE(twice->kind, 'f');
    const auto *noop = function("public", "noop");
    QVERIFY(noop);
    QCOMPARE(noop->kind, 'p');
    QVERIFY(noop->result.isEmpty());
    // Aggregates and window functions get their own kinds, 'a' and 'w'.
    QCOMPARE(function("pg_catalog", "count")->kind, 'a');
    QCOMPARE(function("pg_catalog", "jsonb_each")->outputs, (QStringList{"key", "value"}));
    QVERIFY(twice->outputs.isEmpty());
    QCOMPARE(function("pg_catalog", "row_number")->kind, 'w');

    QStringList types;
    for (const auto &type : snapshot->types)
        types << type.schema + QLatin1Char('.') + type.name;
    // Base, range, multirange, domain and composite types are all listed.
    for (const char *present : {"public.pair", "public.posint", "pg_catalog.integer",
                                "pg_catalog.character varying", "pg_catalog.int4range",
                                "pg_catalog.int4multirange", "pg_catalog.text"})
        QVERIFY2(types.contains(QLatin1String(present)), present);
    // Array types, the row types of tables and views, and pseudo-types such as record and
    // anyelement are not listed; pg_class appears only as a relation.
    for (const char *absent : {"public.t", "public.v", "public.pair[]", "public.posint[]",
                               "pg_catalog.integer[]", "pg_catalog.pg_class", "pg_catalog.record",
                               "pg_catalog.anyelement"})
        QVERIFY2(!types.contains(QLatin1String(absent)), absent);
}

void CatalogLiveTest::snapshotCompositeFields()
{
    Conn conn = openConn(m_snapshotDb, false);
    QVERIFY(PQstatus(conn.get()) == CONNECTION_OK);
    // Uses the ordinary role, with 150000 passed as the version instead of the server's own.
    const auto snapshot = catalog::parseSnapshot(runAll(conn.get(), catalog::snapshotQuery()), 150000);
    QVERIFY(snapshot);
    // Looks up a type by schema and by its full name text, which may carry a qualifier.
    const auto type = [&](const char *schema, const QString &name) -> const catalog::Snapshot::Type * {
        for (const auto &t : snapshot->types) {
            if (t.schema == QLatin1String(schema) && t.name == name)
                return &t;
        }
        return nullptr;
    };
    const auto fields = [](const catalog::Snapshot::Type *t) {
        QStringList out;
        for (const auto &field : t->fields)
            out << field.name + QLatin1Char(' ') + field.type;
        return out;
    };

    // Fields in attribute order, a dropped one left out, each type as format_type writes it.
    const auto *box = type("other", QStringLiteral("other.\"Box\""));
    // The name is qualified and quoted because schema other is not searched and Box needs quotes.
    // The nested public.pair shows plainly as pair.
    QVERIFY(box);
    QCOMPARE(fields(box), (QStringList{"Width integer", "depth numeric(8,2)", "inner_pair pair"}));
    const auto *pair = type("public", QStringLiteral("pair"));
    QVERIFY(pair);
    QCOMPARE(fields(pair), (QStringList{"x integer", "y text"}));
    // Base types and domains carry no fields.
    QVERIFY(type("pg_catalog", QStringLiteral("integer"))->fields.empty());
    QVERIFY(type("public", QStringLiteral("posint"))->fields.empty());

    // A column of a composite type carries the text of the type's own name.
    const auto *homes = snapshot->findRelation(QString(), QStringLiteral("homes"));
    QVERIFY(homes);
    QCOMPARE(homes->columns.at(1).type, box->name);
    QCOMPARE(homes->columns.at(2).type, pair->name);
    // The composite type Box is not listed as a relation, even though the server keeps a pg_class
    // row for it.
    QVERIFY(!snapshot->findRelation(QStringLiteral("other"), QStringLiteral("Box")));
}

void CatalogLiveTest::folders_data()
{
    // Each row names a folder, the SQL that yields its parent oid, the expected
    // "name|detail|kind[|system]" entries, and whether the list must match exactly.
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<QByteArray>("parent"); // SQL giving the parent oid, empty for none
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("exact"); // otherwise the entries appear in this order among others

    const auto &server = PgTestServer::instance();
    // Other databases exist on the server, so only the order of these two is checked.
    QTest::newRow("databases") << Folder::Databases << QByteArray()
                               << QStringList{m_folderDb + "||database", "postgres||database"}
                               << false;
    QTest::newRow("roles") << Folder::Roles << QByteArray()
                           << QStringList{server.superUser + "|superuser, login|role",
                                          server.user + "|login|role",
                                          "pg_monitor||role|system"}
                           << false;
    // The two built-in tablespaces always exist. A tablespace made by initTestCase is listed
    // first, with its directory as detail.
    QStringList tablespaces{"pg_default||tablespace|system", "pg_global||tablespace|system"};
    if (!m_tablespace.isEmpty())
        tablespaces.prepend(m_tablespace + "|" + m_tablespaceDir + "|tablespace");
    QTest::newRow("tablespaces") << Folder::Tablespaces << QByteArray() << tablespaces << true;
    // User schemas come before system ones, each group in name order.
    QTest::newRow("schemas") << Folder::Schemas << QByteArray()
                             << QStringList{"app||schema", "public||schema",
                                            "information_schema||schema|system",
                                            "pg_catalog||schema|system"}
                             << true;
    QTest::newRow("extensions") << Folder::Extensions << QByteArray()
                                << QStringList{"plpgsql|1.0|extension"} << true;
    QTest::newRow("publications") << Folder::Publications << QByteArray()
                                  << QStringList{"things_pub||publication"} << true;
    QTest::newRow("event triggers") << Folder::EventTriggers << QByteArray()
                                    << QStringList{"note_ddl|ddl_command_start|event trigger"} << true;

    const QByteArray app = "SELECT 'app'::regnamespace::oid";
    // Partitions and foreign tables are not listed among tables, and sales shows as partitioned.
    QTest::newRow("tables") << Folder::Tables << app
                            << QStringList{"ref||table", "sales||partitioned table", "things||table"}
                            << true;
    QTest::newRow("views") << Folder::Views << app << QStringList{"things_view||view"} << true;
    QTest::newRow("materialized views") << Folder::MaterializedViews << app
                                        << QStringList{"totals||materialized view"} << true;
    QTest::newRow("foreign tables") << Folder::ForeignTables << app
                                    << QStringList{"remote||foreign table"} << true;
    QTest::newRow("sequences") << Folder::Sequences << app << QStringList{"counter||sequence"} << true;
    // The range type's constructor functions belong to the type and are not listed.
    QTest::newRow("functions") << Folder::Functions << app
                               << QStringList{"add(a integer, b integer)|integer|function",
                                              "on_ddl()|event_trigger|function",
                                              "trg()|trigger|function"}
                               << true;
    // Procedure arguments are written with their mode, IN here.
    QTest::newRow("procedures") << Folder::Procedures << app
                                << QStringList{"reset(IN n integer)||procedure"} << true;
    QTest::newRow("aggregates") << Folder::Aggregates << app
                                << QStringList{"total(integer)|integer|aggregate"} << true;
    QTest::newRow("types") << Folder::Types << app
                           << QStringList{"floatrange|range|type", "mood|enum|type",
                                          "pair|composite|type"}
                           << true;
    QTest::newRow("domains") << Folder::Domains << app
                             << QStringList{"code|character varying(10)|domain",
                                            "posint|integer|domain"}
                             << true;
    // pg_catalog holds many types, so only the order of these three is checked.
    QTest::newRow("base types") << Folder::Types << QByteArray("SELECT 'pg_catalog'::regnamespace::oid")
                                << QStringList{"int4|base|type", "int4range|range|type",
                                               "record|pseudo|type"}
                                << false;

    const QByteArray things = "SELECT 'app.things'::regclass::oid";
    // The dropped column junk is absent, and NOT NULL is appended to the type.
    QTest::newRow("columns") << Folder::Columns << things
                             << QStringList{"id|integer not null|column", "code|text|column",
                                            "ref_id|integer|column", "qty|integer not null|column",
                                            "during|tsrange|column"}
                             << true;
    // The constraint trigger shows as a constraint of kind trigger, and constraints come in name
    // order.
    QTest::newRow("constraints") << Folder::Constraints << things
                                 << QStringList{"things_code_key|unique|constraint",
                                                "things_deferred|trigger|constraint",
                                                "things_during_excl|exclusion|constraint",
                                                "things_pkey|primary key|constraint",
                                                "things_qty_check|check|constraint",
                                                "things_ref_id_fkey|foreign key|constraint"}
                                 << true;
    // The exclusion constraint's index and a plain index have an empty detail.
    QTest::newRow("indexes") << Folder::Indexes << things
                             << QStringList{"things_code_key|unique|index",
                                            "things_during_excl||index",
                                            "things_pkey|primary key|index",
                                            "things_qty_idx||index"}
                             << true;
    // Only user triggers are listed, so the foreign key's internal triggers do not appear. The
    // next row checks that the referenced table lists none.
    QTest::newRow("triggers") << Folder::Triggers << things
                              << QStringList{"things_audit||trigger", "things_deferred||trigger"}
                              << true;
    QTest::newRow("policies") << Folder::Policies << things
                              << QStringList{"p1_all|all|policy", "p2_select|select|policy",
                                             "p3_insert|insert|policy", "p4_update|update|policy",
                                             "p5_delete|delete|policy"}
                              << true;
    QTest::newRow("referenced table triggers")
        << Folder::Triggers << QByteArray("SELECT 'app.ref'::regclass::oid") << QStringList{}
        << true;

    const QByteArray sales = "SELECT 'app.sales'::regclass::oid";
    // Each partition shows its bound as detail and its own kind, the foreign partition included.
    QTest::newRow("partitions") << Folder::Partitions << sales
                                << QStringList{"sales_asia|FOR VALUES IN ('asia')|partitioned table",
                                               "sales_eu|FOR VALUES IN ('eu')|table",
                                               "sales_us|FOR VALUES IN ('us')|foreign table"}
                                << true;
    // A partitioned table lists its columns like a plain table.
    QTest::newRow("partitioned columns")
        << Folder::Columns << sales
        << QStringList{"id|integer not null|column", "region|text|column",
                       "amount|numeric(10,2)|column"}
        << true;

    const QByteArray remote = "SELECT 'app.remote'::regclass::oid";
    // A foreign table keeps its check constraint and its trigger.
    QTest::newRow("foreign constraints") << Folder::Constraints << remote
                                         << QStringList{"remote_x_check|check|constraint"} << true;
    QTest::newRow("foreign triggers") << Folder::Triggers << remote
                                      << QStringList{"remote_audit||trigger"} << true;

    const QByteArray view = "SELECT 'app.things_view'::regclass::oid";
    QTest::newRow("view columns") << Folder::Columns << view
                                  << QStringList{"id|integer|column", "code|text|column"} << true;
    // An INSTEAD OF trigger on a view is listed like a table's trigger.
    QTest::newRow("view triggers") << Folder::Triggers << view
                                   << QStringList{"things_view_insert||trigger"} << true;
    QTest::newRow("matview indexes") << Folder::Indexes
                                     << QByteArray("SELECT 'app.totals'::regclass::oid")
                                     << QStringList{"totals_one|unique|index"} << true;
}

void CatalogLiveTest::folders()
{
    QFETCH(Folder, folder);
    QFETCH(QByteArray, parent);
    QFETCH(QStringList, expected);
    QFETCH(bool, exact);

    // 0 stands for no parent, as for the top-level folders.
    quint32 parentOid = 0;
    if (!parent.isEmpty()) {
        bool ok = false;
        // The parent oid is resolved through the test server, not through the connection under
        // test.
        parentOid = PgTestServer::instance().column(m_folderDb, parent).value(0).toUInt(&ok);
        QVERIFY(ok && parentOid != 0);
    }
    // The same text is run as superuser and as the ordinary role, and both must give the same
    // items.
    const QByteArray sql = catalog::folderQuery(folder, parentOid);
    for (bool superuser : {true, false}) {
        Conn conn = openConn(m_folderDb, superuser);
        QVERIFY(PQstatus(conn.get()) == CONNECTION_OK);
        const pg::Result result = runOne(conn.get(), sql);
        QVERIFY2(result.status() == PGRES_TUPLES_OK, qPrintable(result.errorMessage()));
        // Each folder query must return five columns, whatever the folder.
        QCOMPARE(result.columnCount(), 5);
        const QStringList items = describe(catalog::parseFolder(folder, result));
        if (exact)
            QCOMPARE(items, expected);
        else
            QVERIFY2(inOrder(items, expected), qPrintable(items.join(QLatin1String("; "))));
    }
}

// Checks that items carry the right oid: relation oids for tables and indexes, attribute numbers
// for columns, and schema and database oids.
void CatalogLiveTest::folderOidsMatchCatalog()
{
    const auto &server = PgTestServer::instance();
    const auto oid = [&](const QByteArray &sql) {
        return server.column(m_folderDb, sql).value(0).toUInt();
    };
    Conn conn = openConn(m_folderDb, false);
    QVERIFY(PQstatus(conn.get()) == CONNECTION_OK);
    const auto load = [&](Folder folder, quint32 parent) {
        return catalog::parseFolder(folder, runOne(conn.get(), catalog::folderQuery(folder, parent)));
    };

    const auto tables = load(Folder::Tables, oid("SELECT 'app'::regnamespace::oid"));
    QCOMPARE(tables.size(), size_t(3));
    // Tables come in name order ref, sales, things, so sales is at index 1.
    QCOMPARE(tables[1].oid, oid("SELECT 'app.sales'::regclass::oid"));

    const quint32 things = oid("SELECT 'app.things'::regclass::oid");
    std::vector<quint32> attnums;
    for (const auto &item : load(Folder::Columns, things))
        attnums.push_back(item.oid);
    QCOMPARE(attnums, (std::vector<quint32>{1, 3, 4, 5, 6})); // 2 was dropped

    const auto indexes = load(Folder::Indexes, things);
    // Indexes come in the order things_code_key, things_during_excl, things_pkey, so things_pkey
    // is third.
    QCOMPARE(indexes.at(2).name, QStringLiteral("things_pkey"));
    QCOMPARE(indexes.at(2).oid, oid("SELECT 'app.things_pkey'::regclass::oid"));

    // app is the first schema, ahead of public and the system schemas.
    const auto schemas = load(Folder::Schemas, 0);
    QCOMPARE(schemas.at(0).oid, oid("SELECT 'app'::regnamespace::oid"));
    const auto databases = load(Folder::Databases, 0);
    // Other databases may exist, so this one is found by name.
    const auto self = std::find_if(databases.begin(), databases.end(),
                                   [&](const auto &d) { return d.name == m_folderDb; });
    QVERIFY(self != databases.end());
    QCOMPARE(self->oid, oid("SELECT oid FROM pg_database WHERE datname = current_database()"));
}

void CatalogLiveTest::monitoringQueriesRun_data()
{
    // Adds one data row per monitoring query, named by its id. The test fetches the query again by
    // index.
    QTest::addColumn<int>("index");
    const auto &queries = catalog::monitoringQueries();
    for (int i = 0; i < static_cast<int>(queries.size()); ++i)
        QTest::addRow("%s", qPrintable(queries[static_cast<size_t>(i)].id)) << i;
}

void CatalogLiveTest::monitoringQueriesRun()
{
    QFETCH(int, index);
    const auto &query = catalog::monitoringQueries()[static_cast<size_t>(index)];
    // Only this query depends on pg_stat_statements, which this database lacks until the end of
    // this test creates it.
    const bool needsExtension = query.id == QLatin1String("top-statements");

    for (bool superuser : {true, false}) {
        Conn conn = openConn(m_monitorDb, superuser);
        QVERIFY(PQstatus(conn.get()) == CONNECTION_OK);
        // The version read here picks the text for this server in the loop below.
        const int version = PQserverVersion(conn.get());

        // The text for this server, then the text an old or unknown server gets;
        // the page shows the last result.
        for (int asked : {version, 0}) {
            const auto results = runAll(conn.get(), query.sql(asked));
            QVERIFY2(!results.empty() && errorText(results).isEmpty(),
                     qPrintable(QStringLiteral("%1 for %2: %3").arg(query.id).arg(asked).arg(errorText(results))));
            // When the text holds several statements, only the last result is checked.
            const pg::Result &result = results.back();
            QCOMPARE(result.status(), PGRES_TUPLES_OK);
            // 130000 is the PQserverVersion form of version 13.
            if (needsExtension && asked >= 130000) {
                // Preloaded but not created: the view is missing until the extension exists.
                QCOMPARE(result.columnName(0), QStringLiteral("message"));
                QCOMPARE(result.rowCount(), 1);
                QVERIFY(result.value(0, 0).startsWith("Requires the pg_stat_statements extension"));
            }
            // When asking with 0 gives a different text than the current version, that text must
            // yield one message row in one column. The text that reads pg_stat_bgwriter is exempt
            // and is only required to run.
            if (asked == 0 && query.sql(0) != query.sql(version)
                && !query.sql(0).contains("pg_stat_bgwriter")) {
                QCOMPARE(result.columnCount(), 1);
                QCOMPARE(result.columnName(0), QStringLiteral("message"));
                QCOMPARE(result.rowCount(), 1);
            }
        }
    }

    // Once the extension is created, the real view answers for both roles, with total_ms as its
    // first column.
    if (needsExtension) {
        const auto &server = PgTestServer::instance();
        QString error;
        QVERIFY2(server.exec(m_monitorDb, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements", &error),
                 qPrintable(error));
        for (bool superuser : {true, false}) {
            Conn conn = openConn(m_monitorDb, superuser);
            const auto results = runAll(conn.get(), query.sql(PQserverVersion(conn.get())));
            QVERIFY2(!results.empty() && errorText(results).isEmpty(), qPrintable(errorText(results)));
            QCOMPARE(results.back().columnName(0), QStringLiteral("total_ms"));
        }
    }
}

QTEST_GUILESS_MAIN(CatalogLiveTest)
#include "tst_catalog_live.moc"
