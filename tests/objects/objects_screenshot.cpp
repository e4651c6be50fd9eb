// Loads the diagram of a fixture database from the test server, shows it in
// the diagram view in the light and the dark palette and saves screenshots,
// plus the SVG, PNG and PDF exports, in the folder given as the only argument.
// Not a test: scripts/screenshot-objects starts a server and runs it under Xvfb.
#include "PgTestServer.h"
#include "../support/Screenshot.h"

#include "catalog/diagram/Erd.h"
#include "objects/ErdView.h"
#include "objects/ObjectPage.h"
#include "session/Session.h"
#include "pg/Result.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

#include <libpq-fe.h>

#include <cstdio>

using namespace tellmora;

namespace {

// A fixture for the diagram: two schemas, composite primary keys (shop.orders is keyed by id and
// region), two-column foreign keys to that key, a self-reference on shop.categories, a link table
// keyed by both of its references, a partitioned table, a SQL function, a table comment, an index
// and a quoted table name with angle brackets, an ampersand, doubled quotes and non-ASCII letters.
const char fixture[] = R"sql(
CREATE SCHEMA crm;
CREATE SCHEMA shop;
CREATE TABLE crm.customers (id integer PRIMARY KEY, name text NOT NULL, email text, created_at timestamptz);
CREATE TABLE crm.addresses (id integer PRIMARY KEY, customer_id integer NOT NULL REFERENCES crm.customers,
  street text, city text, country character(2));
CREATE TABLE shop.products (id integer PRIMARY KEY, sku character varying(32) NOT NULL, title text, price numeric(12,2));
CREATE TABLE shop.orders (id integer, region text, customer_id integer NOT NULL REFERENCES crm.customers,
  ship_to integer REFERENCES crm.addresses, placed date, PRIMARY KEY (id, region));
CREATE TABLE shop.order_lines (id serial PRIMARY KEY, order_id integer NOT NULL, region text,
  product_id integer NOT NULL REFERENCES shop.products, qty integer,
  CONSTRAINT order_lines_order_fk FOREIGN KEY (order_id, region) REFERENCES shop.orders);
CREATE TABLE shop.categories (id integer PRIMARY KEY, parent_id integer REFERENCES shop.categories, title text);
CREATE TABLE shop.product_categories (product_id integer REFERENCES shop.products,
  category_id integer REFERENCES shop.categories, PRIMARY KEY (product_id, category_id));
CREATE TABLE shop.events (id integer, at date, customer_id integer REFERENCES crm.customers,
  PRIMARY KEY (id, at)) PARTITION BY RANGE (at);
CREATE FUNCTION shop.order_total(p_order integer, p_region text) RETURNS numeric LANGUAGE sql STABLE AS $$
  SELECT sum(l.qty * p.price) FROM shop.order_lines l JOIN shop.products p ON p.id = l.product_id
   WHERE l.order_id = p_order AND l.region = p_region
$$;
COMMENT ON TABLE shop.orders IS 'One row per order; lines in shop.order_lines';
CREATE INDEX orders_placed_idx ON shop.orders (placed);
CREATE TABLE shop."Odd <name> & ""quotes"" ünï" (id integer PRIMARY KEY, order_id integer, order_region text,
  FOREIGN KEY (order_id, order_region) REFERENCES shop.orders);
)sql";

// Runs one statement synchronously on the given connection and hands the libpq result to
// pg::Result.
pg::Result runOne(PGconn *conn, const QByteArray &sql)
{
    return pg::Result(PQexec(conn, sql.constData()));
}

// Opens a connection of its own for each graph, runs every query that erdQueries yields for the
// scope and oid in order, and passes all results to parseErd in that same order. A failed query is
// printed but its result is still kept, so parseErd always gets one result per query. The
// connection is closed before parsing.
catalog::ErdGraph loadGraph(const QString &database, catalog::ErdScope scope, quint32 oid, quint32 focus)
{
    const auto &server = test::PgTestServer::instance();
    PGconn *conn = PQconnectdb(server.conninfo(database, false).constData());
    std::vector<pg::Result> results;
    for (const QByteArray &sql : catalog::erdQueries(scope, oid)) {
        results.push_back(runOne(conn, sql));
        if (results.back().isError())
            std::fprintf(stderr, "%s\n", qPrintable(results.back().errorMessage()));
    }
    PQfinish(conn);
    return catalog::parseErd(focus, results);
}

// Shows the tab with that text and waits until the page has loaded (and its diagram, if shown).
bool showPage(ObjectPage &page, const QString &tab)
{
    // The same size as the diagram view in main, so page and diagram screenshots line up.
    page.resize(1100, 760);
    page.show();
    if (!tellmora::test::waitForExposed(&page))
        return false;
    // The tab widget is found by its object name; it has no tabs until the page has loaded, hence
    // the wait for a count above zero.
    auto *tabs = page.findChild<QTabWidget *>(QStringLiteral("tabs"));
    if (!tellmora::test::waitUntil([&] { return tabs->count() > 0; }))
        return false;
    // Every tab whose text starts with the given text becomes current in turn, so the last such
    // tab wins.
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i).startsWith(tab))
            tabs->setCurrentIndex(i);
    }
    // The diagram tab fills later than the tabs do: wait until the page's graph has nodes before
    // the screenshot.
    if (tab == QLatin1String("Diagram"))
        return tellmora::test::waitUntil([&] { return !page.graph().nodes.empty(); });
    return true;
}

// Saves a light and then a dark screenshot of the widget. If the light one fails it stops there,
// with no dark shot; after the dark one the light palette is set again whatever the result.
bool shoot(QWidget &view, const QDir &out, const QString &name, const QPalette &light)
{
    QApplication::setPalette(light);
    if (!test::saveWidget(view, out.filePath(name + QStringLiteral("-light.png"))))
        return false;
    QApplication::setPalette(test::darkPalette());
    const bool ok = test::saveWidget(view, out.filePath(name + QStringLiteral("-dark.png")));
    QApplication::setPalette(light);
    return ok;
}

} // namespace

// Exits with 2 on a wrong argument count and 1 when setup fails; otherwise each failed screenshot
// or export sets the status to 1 while the rest still run.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // useFusion returns the light palette that every screenshot is restored to.
    const QPalette light = test::useFusion();
    QApplication::setPalette(light);

    const auto &server = test::PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("screens"));
    QString error;
    if (!server.exec(db, fixture, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // The oids come from the catalog of the new database and feed the schema and table scopes
    // below.
    const quint32 shop = server.column(db, "SELECT oid FROM pg_namespace WHERE nspname = 'shop'").value(0).toUInt();
    const quint32 orders = server.column(db, "SELECT 'shop.orders'::regclass::oid").value(0).toUInt();

    ErdView view;
    view.resize(1100, 760);
    view.show();
    if (!tellmora::test::waitForExposed(&view))
        return 1;
    int status = 0;
    // Database scope takes neither an oid nor a focus table.
    view.setGraph(loadGraph(db, catalog::ErdScope::Database, 0, 0));
    status |= !shoot(view, out, QStringLiteral("diagram-database"), light);
    // One export per format; the path of each saved file is printed, a failed one is reported with
    // its error.
    for (const char *suffix : {"svg", "png", "pdf", "dot", "mmd"}) {
        const QString path = out.filePath(QStringLiteral("diagram-database.") + QLatin1String(suffix));
        if (!view.saveDiagram(path, &error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(error));
            status = 1;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
    }
    view.setGraph(loadGraph(db, catalog::ErdScope::Schema, shop, 0));
    status |= !shoot(view, out, QStringLiteral("diagram-schema"), light);
    // Table scope with shop.orders both as the object shown and as the focus box.
    view.setGraph(loadGraph(db, catalog::ErdScope::Table, orders, orders));
    status |= !shoot(view, out, QStringLiteral("diagram-table"), light);
    view.fitDiagram();
    status |= !shoot(view, out, QStringLiteral("diagram-table-fit"), light);
    // A database of many tables opens far out: boxes without text, lines a pixel wide.
    {
        catalog::ErdGraph many;
        // 900 tables, each with a key to an earlier one: (t * 7919) % (t - 1) + 1 lies between 1
        // and t - 1; for t = 3 it is 23757 % 2 + 1 = 2.
        for (quint32 t = 1; t <= 900; ++t) {
            catalog::ErdNode node;
            node.oid = t;
            node.schema = QStringLiteral("s");
            node.name = QStringLiteral("t%1").arg(t);
            node.columns.push_back({QStringLiteral("id"), QStringLiteral("integer"), true, false, true});
            many.nodes.push_back(node);
            if (t > 1)
                many.edges.push_back({QStringLiteral("t%1_ref").arg(t), t, (t * 7919) % (t - 1) + 1, {}, {}, false});
        }
        view.setGraph(many);
        status |= !shoot(view, out, QStringLiteral("diagram-far-out"), light);
    }

    // Object pages on a session of the ordinary role.
    config::ConnectionProfile profile;
    profile.host = server.host;
    profile.port = server.port;
    profile.database = db;
    profile.user = server.user;
    profile.sslMode = QStringLiteral("disable");
    profile.color = QStringLiteral("#2e7d32");
    {
        // The ordinary role's password, with an empty second credential.
        Session session(profile, Session::Credentials{server.password, QString()});
        session.open();
        // A session that never connects ends the run with 1 before the database is dropped.
        if (!tellmora::test::waitUntil([&] { return session.state() == Session::Connected; }))
            return 1;
        const quint32 function = server.column(db, "SELECT 'shop.order_total'::regproc::oid").value(0).toUInt();
        ObjectPage table(&session, QString(), catalog::ObjectKind::Table, orders, QString());
        // When showPage fails the short-circuit skips the screenshot, and the status is set either
        // way.
        status |= !showPage(table, QStringLiteral("Columns")) || !shoot(table, out, QStringLiteral("page-table"), light);
        ObjectPage routine(&session, QString(), catalog::ObjectKind::Function, function, QString());
        status |= !showPage(routine, QStringLiteral("Definition"))
                  || !shoot(routine, out, QStringLiteral("page-function"), light);
        ObjectPage schema(&session, QString(), catalog::ObjectKind::Schema, shop, QString());
        status |= !showPage(schema, QStringLiteral("Diagram"))
                  || !shoot(schema, out, QStringLiteral("page-schema-diagram"), light);
    }
    // Dropped only on this path; the early returns above leave the database behind.
    server.dropDatabase(db);
    return status;
}
