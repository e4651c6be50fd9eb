// Catalog work on big databases, at 1,000 / 10,000 / 50,000 tables (one schema,
// each table a key, a foreign key to an earlier table and three more columns):
//   - the database and the schema diagram as a user opens them: from showing
//     the Diagram tab of a connected object page until the view has painted
//     the whole diagram, with the longest event-loop stall meanwhile, against
//     a connected psql -At running the same two texts (the anchor), and how
//     long closing that page takes; and the
//     plain form that counts the other columns of every table with a
//     correlated subquery, where that finishes in time;
//   - the time of every other catalog text the program sends (snapshot, folder,
//     detail and edit-target queries) on the same catalog, to read its growth;
//   - the longest event-loop stall while a session loads the catalog snapshot,
//     and how long parsing that snapshot alone takes;
//   - the longest stall while the browser expands the Tables folder of that
//     schema and scrolls to its end;
// each stall beside the same figure of an idle loop.
//
//   bench_catalog [--sizes 1000,10000,50000] [--old-timeout SECONDS] [--no-diagrams] [--keep NAME]
//
// --keep NAME works in database NAME, creating it if missing, grows it from the
// tables it already has and leaves it there: setting up 50,000 tables takes minutes.
//
// Needs the environment file of a running test server in TELLMORA_PG_ENV (bench/run-catalog starts one).

#include "BenchSupport.h"
#include "PgTestServer.h"
#include "Wait.h"

#include "browser/BrowserDelegate.h"
#include "browser/BrowserModel.h"
#include "catalog/Folders.h"
#include "catalog/Snapshot.h"
#include "catalog/details/Details.h"
#include "catalog/diagram/Erd.h"
#include "catalog/rows/EditTarget.h"
#include "objects/ErdView.h"
#include "objects/ObjectPage.h"
#include "pg/Result.h"
#include "session/Session.h"
#include "Wait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <libpq-fe.h>

#include <cstdio>
#include <functional>
#include <memory>

using namespace tellmora;
using test::PgTestServer;
using tellmora::bench::idleStallMs;

namespace {

struct ConnDeleter
{
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// The longest gap between the ticks of a 1 ms timer while it runs.
class StallMeter
{
public:
    StallMeter()
    {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            worst = std::max(worst, since.nsecsElapsed() / 1e6);
            since.restart();
        });
    }
    void start()
    {
        worst = 0;
        since.start();
        ticker.start();
    }
    double stop()
    {
        worst = std::max(worst, since.nsecsElapsed() / 1e6);
        ticker.stop();
        return worst;
    }

private:
    QTimer ticker;
    QElapsedTimer since;
    double worst = 0;
};

// Lets the event loop run for a while (paints, queued calls), blocking in it between
// events so the measured stalls are the program's own.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Grows schema s to `tables` tables, a thousand per transaction.
bool growTo(const QString &db, int from, int tables, QString *error)
{
    const PgTestServer &pg = PgTestServer::instance();
    if (from == 0 && !pg.exec(db, "CREATE SCHEMA s", error))
        return false;
    for (int first = from + 1; first <= tables; first += 1000) {
        const int last = std::min(first + 999, tables);
        const QByteArray sql =
            "DO $$ BEGIN FOR i IN " + QByteArray::number(first) + ".." + QByteArray::number(last)
            + " LOOP EXECUTE format('CREATE TABLE s.t%s (id int PRIMARY KEY, ref int %s, a text, b int NOT NULL, "
              "c date)', i, CASE WHEN i > 1 THEN format('REFERENCES s.t%s', (i::bigint * 7919) % (i - 1) + 1) "
              "ELSE '' END); END LOOP; END $$";
        if (!pg.exec(db, sql, error))
            return false;
    }
    return pg.exec(db, "VACUUM ANALYZE", error);
}

// The plain form of the tables query: the other columns counted per table by a
// correlated subquery over all columns.
QByteArray plainTablesQuery(const QByteArray &ours)
{
    const QByteArray grouped = "), others AS (  SELECT reloid, count(*) AS others FROM cols "
                               "  WHERE NOT (primary_key OR foreign_key) GROUP BY reloid) ";
    QByteArray plain = ours;
    plain.replace(grouped, ") ");
    plain.replace("coalesce(o.others, 0) AS others ",
                  "(SELECT count(*) FROM cols o WHERE o.reloid = t.oid AND NOT (o.primary_key OR o.foreign_key)) "
                  "AS others ");
    plain.replace("LEFT JOIN others o ON o.reloid = t.oid ", "");
    return plain;
}

double timeTexts(PGconn *conn, const std::vector<QByteArray> &texts, std::vector<pg::Result> *results,
                 QString *error)
{
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &sql : texts) {
        pg::Result result(PQexec(conn, sql.constData()));
        if (result.status() != PGRES_TUPLES_OK && error->isEmpty())
            *error = result.errorMessage();
        if (results)
            results->push_back(result);
    }
    return clock.nsecsElapsed() / 1e6;
}

config::ConnectionProfile profileFor(const QString &db)
{
    const PgTestServer &pg = PgTestServer::instance();
    config::ConnectionProfile p;
    p.id = QUuid::createUuid();
    p.name = QStringLiteral("bench");
    p.host = pg.host;
    p.port = pg.port;
    p.database = db;
    p.user = pg.superUser;
    p.sslMode = QStringLiteral("disable");
    return p;
}

// Calls done() once a paint of the widget has ended that began after ready() held.
class PaintWatch : public QObject
{
public:
    PaintWatch(QWidget *widget, std::function<bool()> ready) : widget(widget), ready(std::move(ready))
    {
        widget->installEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || painted)
            return false;
        const bool after = ready();
        widget->removeEventFilter(this);
        QCoreApplication::sendEvent(widget, event);
        widget->installEventFilter(this);
        painted = after;
        return true;
    }

private:
    QWidget *widget;
    std::function<bool()> ready;
};

struct DiagramTiming
{
    double ms = -1;    // until the whole diagram was painted
    double placed = -1; // until the view had the laid-out graph (queries, reading, layout)
    double built = -1;  // until its scene was built
    double stall = 0;  // longest event-loop stall meanwhile
    size_t tables = 0;
    size_t keys = 0;
    double closed = -1; // closing the page afterwards
};

// An object page of the database or the schema, connected and showing its
// details; then its Diagram tab is shown and timed until painted.
DiagramTiming timeDiagram(Session &session, catalog::ObjectKind kind, unsigned oid, const QString &name)
{
    DiagramTiming timing;
    auto page = std::make_unique<ObjectPage>(&session, QString(), kind, oid, name);
    page->resize(1200, 900);
    page->show();
    auto *tabs = page->findChild<QTabWidget *>(QStringLiteral("tabs"));
    if (!test::waitUntil([&] { return !page->detail().title.isEmpty() && !tabs->isHidden() && tabs->count() > 0; }))
        return timing;
    // The details (a table of every table, on a database's page) are laid
    // out and painted before the clock starts.
    test::drainPosted();
    page->repaint();
    ErdView *view = page->erdView();
    PaintWatch watch(view->viewport(), [view] { return !view->graph().nodes.empty() && !view->isBuilding(); });
    StallMeter meter;
    QElapsedTimer clock;
    // Where the time goes, looked at every millisecond as the stall meter does.
    QTimer phases;
    phases.setTimerType(Qt::PreciseTimer);
    phases.setInterval(1);
    QObject::connect(&phases, &QTimer::timeout, [&] {
        const double now = clock.nsecsElapsed() / 1e6;
        if (timing.placed < 0 && !view->graph().nodes.empty())
            timing.placed = now;
        if (timing.placed >= 0 && timing.built < 0 && !view->isBuilding())
            timing.built = now;
    });
    clock.start();
    meter.start();
    phases.start();
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QLatin1String("Diagram"))
            tabs->setCurrentIndex(i);
    }
    if (!test::waitUntil([&] { return watch.painted; }, 1200000))
        return timing;
    timing.ms = clock.nsecsElapsed() / 1e6;
    timing.stall = meter.stop();
    timing.tables = view->graph().nodes.size();
    timing.keys = view->graph().edges.size();
    // Closing the page, diagram and all, holds up the window as long as it takes.
    clock.restart();
    page.reset();
    timing.closed = clock.nsecsElapsed() / 1e6;
    return timing;
}

QModelIndex childNamed(const QAbstractItemModel &model, const QModelIndex &parent, const QString &text)
{
    for (int r = 0; r < model.rowCount(parent); ++r) {
        const QModelIndex at = model.index(r, 0, parent);
        if (at.data().toString() == text)
            return at;
    }
    return {};
}

// Expands a row and waits until its children are in.
QModelIndex expandTo(QTreeView &view, const QModelIndex &parent, const QString &text)
{
    QModelIndex at;
    if (!test::waitUntil([&] { return (at = childNamed(*view.model(), parent, text)).isValid(); }))
        return {};
    view.expand(at);
    if (!test::waitUntil([&] { return at.data(BrowserModel::LoadedRole).toBool(); }))
        return {};
    return at;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QList<int> sizes{1000, 10000, 50000};
    int oldTimeout = 120;
    bool diagrams = true;
    QString kept;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--no-diagrams")
            diagrams = false;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--sizes") {
            sizes.clear();
            for (const QByteArray &n : QByteArray(argv[i + 1]).split(','))
                sizes << n.toInt();
        } else if (QByteArray(argv[i]) == "--old-timeout") {
            oldTimeout = QByteArray(argv[i + 1]).toInt();
        } else if (QByteArray(argv[i]) == "--keep") {
            kept = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    if (!PgTestServer::available()) {
        std::fprintf(stderr, "no test server: set TELLMORA_PG_ENV (bench/run-catalog does)\n");
        return 1;
    }
    const PgTestServer &pg = PgTestServer::instance();
    QString db = kept;
    int built = 0;
    if (kept.isEmpty()) {
        db = pg.createDatabase(QStringLiteral("bench_catalog"));
    } else {
        const QStringList found =
            pg.column(QStringLiteral("postgres"), "SELECT 1 FROM pg_database WHERE datname = '" + kept.toUtf8() + "'");
        QString error;
        if (found.isEmpty() && !pg.exec(QStringLiteral("postgres"), "CREATE DATABASE \"" + kept.toUtf8() + "\"", &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (!found.isEmpty())
            built = pg.column(db, "SELECT count(*) FROM pg_class WHERE relnamespace = "
                                  "(SELECT oid FROM pg_namespace WHERE nspname = 's') AND relkind = 'r'")
                        .value(0)
                        .toInt();
    }
    const auto dropUnlessKept = [&] {
        if (kept.isEmpty())
            pg.dropDatabase(db);
    };
    QTemporaryDir dir;
    std::printf("goal: every diagram query grows linearly with the tables; no event-loop stall over 200 ms\n");

    double firstPerTable = 0;
    for (const int tables : sizes) {
        QString error;
        QElapsedTimer setup;
        setup.start();
        if (built < tables && !growTo(db, built, tables, &error)) {
            std::fprintf(stderr, "setup failed: %s\n", qPrintable(error));
            dropUnlessKept();
            return 1;
        }
        built = std::max(built, tables);
        std::printf("\n== %d tables (set up in %.0f s)\n", built, setup.elapsed() / 1000.0);
        std::fflush(stdout);

        Conn conn(PQconnectdb(pg.conninfo(db).constData()));
        const quint32 schema = pg.column(db, "SELECT 's'::regnamespace::oid").value(0).toUInt();
        const quint32 database = pg.column(db, "SELECT oid FROM pg_database WHERE datname = current_database()")
                                     .value(0)
                                     .toUInt();
        if (diagrams) {
            Session session(profileFor(db), Session::Credentials{pg.superPassword, QString()});
            session.open();
            if (!test::waitUntil([&] { return session.state() == Session::Connected; })) {
                std::fprintf(stderr, "no session: %s\n", qPrintable(session.lastError()));
                return 1;
            }
            bench::ConnectedPsql psql;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PGPASSWORD"), pg.superPassword);
            if (!psql.start(pg.binDir + QStringLiteral("/psql"),
                            {QStringLiteral("-h"), pg.host, QStringLiteral("-p"), QString::number(pg.port),
                             QStringLiteral("-U"), pg.superUser, QStringLiteral("-d"), db},
                            env, &error)) {
                std::fprintf(stderr, "psql failed: %s\n", qPrintable(error));
                return 1;
            }
            for (const auto &[scope, kind, label, oid] :
                 {std::tuple{catalog::ErdScope::Database, catalog::ObjectKind::Database, "database", database},
                  std::tuple{catalog::ErdScope::Schema, catalog::ObjectKind::Schema, "schema", schema}}) {
                const std::vector<QByteArray> texts = catalog::erdQueries(scope, oid);
                const QString file = dir.filePath(QStringLiteral("%1.sql").arg(QLatin1String(label)));
                {
                    QFile out(file);
                    if (!out.open(QIODevice::WriteOnly))
                        return 1;
                    for (const QByteArray &sql : texts)
                        out.write(sql + ";\n");
                }
                const DiagramTiming ours = timeDiagram(session, kind, oid,
                                                       kind == catalog::ObjectKind::Schema ? QStringLiteral("s") : db);
                const double idle = idleStallMs(std::min(std::max(ours.ms, 100.0), 3000.0));
                const double psqlMs = psql.runFile(file, &error);
                if (ours.ms < 0 || psqlMs < 0) {
                    std::fprintf(stderr, "%s diagram failed: %s\n", label, qPrintable(error));
                    return 1;
                }
                const double ratio = ours.ms / psqlMs;
                std::printf("%s diagram: painted after %.0f ms (%zu tables, %zu keys), longest stall %.1f ms "
                            "(goal <= 200) %s, idle loop %.1f ms; psql -At, connected, %.0f ms; ratio %.2f "
                            "(goal <= 1.3) %s\n"
                            "  laid out at %.0f ms, scene built at %.0f ms; closing the page took %.0f ms (goal <= 200) %s\n",
                            label, ours.ms, ours.tables, ours.keys, ours.stall, ours.stall <= 200 ? "ok" : "MISSED",
                            idle, psqlMs, ratio, ratio <= 1.3 ? "ok" : "MISSED", ours.placed, ours.built, ours.closed,
                            ours.closed <= 200 ? "ok" : "MISSED");
                if (scope == catalog::ErdScope::Database) {
                    if (firstPerTable == 0)
                        firstPerTable = ours.ms / tables;
                    else
                        std::printf("  per table: %.2f x that of %d tables (linear: about 1)\n",
                                    ours.ms / tables / firstPerTable, sizes.first());
                }
                std::fflush(stdout);

                const QByteArray timeout = "SET statement_timeout = " + QByteArray::number(oldTimeout * 1000);
                PQclear(PQexec(conn.get(), timeout.constData()));
                const double old = timeTexts(conn.get(), {plainTablesQuery(texts[0])}, nullptr, &error);
                if (error.isEmpty())
                    std::printf("  plain form's tables query (a count per table): %.0f ms\n", old);
                else
                    std::printf("  plain form's tables query (a count per table): not done in %d s\n", oldTimeout);
                error.clear();
                PQclear(PQexec(conn.get(), "RESET statement_timeout"));
            }
        }

        // Every other catalog text on this catalog: each should grow no faster than the tables.
        {
            const quint32 t1 = pg.column(db, "SELECT 's.t1'::regclass::oid").value(0).toUInt();
            const quint32 catalogSchema = pg.column(db, "SELECT 'pg_catalog'::regnamespace::oid").value(0).toUInt();
            const std::vector<std::pair<const char *, std::vector<QByteArray>>> texts{
                {"snapshot", {catalog::snapshotQuery()}},
                {"folder Schemas", {catalog::folderQuery(catalog::Folder::Schemas, 0)}},
                {"folder Tables", {catalog::folderQuery(catalog::Folder::Tables, schema)}},
                {"folder Types", {catalog::folderQuery(catalog::Folder::Types, schema)}},
                {"folder Functions (pg_catalog)", {catalog::folderQuery(catalog::Folder::Functions, catalogSchema)}},
                {"folder Columns", {catalog::folderQuery(catalog::Folder::Columns, t1)}},
                {"folder Constraints", {catalog::folderQuery(catalog::Folder::Constraints, t1)}},
                {"details database", catalog::detailQueries(catalog::ObjectKind::Database, 0)},
                {"details schema", catalog::detailQueries(catalog::ObjectKind::Schema, schema)},
                {"details table", catalog::detailQueries(catalog::ObjectKind::Table, t1)},
                {"diagram of a table", catalog::erdQueries(catalog::ErdScope::Table, t1)},
                {"edit target", {catalog::editTargetQuery(t1)}},
            };
            QStringList line;
            for (const auto &[label, sql] : texts) {
                const double ms = timeTexts(conn.get(), sql, nullptr, &error);
                line << QStringLiteral("%1 %2").arg(QString::fromLatin1(label)).arg(ms, 0, 'f', 1);
            }
            std::printf("catalog texts (ms): %s\n", qPrintable(line.join(QStringLiteral(", "))));
            if (!error.isEmpty())
                std::printf("  error: %s\n", qPrintable(error));
            error.clear();
        }

        // The snapshot, loaded by a session while the loop's stalls are measured.
        {
            Session session(profileFor(db), Session::Credentials{pg.superPassword, QString()});
            session.open();
            if (!test::waitUntil([&] { return session.state() == Session::Connected; })) {
                std::fprintf(stderr, "no session: %s\n", qPrintable(session.lastError()));
                return 1;
            }
            bool changed = false;
            QObject::connect(&session, &Session::snapshotChanged, [&] { changed = true; });
            StallMeter meter;
            QElapsedTimer clock;
            clock.start();
            meter.start();
            session.reloadSnapshot(QString());
            test::waitUntil([&] { return changed; });
            const double loadMs = clock.nsecsElapsed() / 1e6;
            const double stall = meter.stop();
            const auto snapshot = session.snapshot(QString());
            // What parsing alone costs, wherever it runs.
            Conn raw(PQconnectdb(pg.conninfo(db).constData()));
            std::vector<pg::Result> results;
            PQsendQuery(raw.get(), catalog::snapshotQuery().constData());
            while (PGresult *r = PQgetResult(raw.get()))
                results.emplace_back(r);
            clock.restart();
            const auto parsed = catalog::parseSnapshot(results, 0);
            const double parseMs = clock.nsecsElapsed() / 1e6;
            const double idle = idleStallMs(std::min(loadMs, 3000.0));
            std::printf("snapshot: loaded in %.0f ms (%zu relations), longest stall %.1f ms (goal <= 200; idle "
                        "loop %.1f ms); parsing alone %.0f ms\n",
                        loadMs, snapshot ? snapshot->relations.size() : 0, stall, idle, parseMs);
            Q_UNUSED(parsed);
        }

        // The browser: expand the schema's Tables folder, then scroll to its end.
        {
            Session session(profileFor(db), Session::Credentials{pg.superPassword, QString()});
            const config::ConnectionProfile profile = profileFor(db);
            BrowserModel model;
            model.addProfile(profile);
            session.open();
            if (!test::waitUntil([&] { return session.state() == Session::Connected; }))
                return 1;
            model.setSession(profile.id, &session);
            // Set up as the connections panel sets up its tree.
            QTreeView view;
            view.setModel(&model);
            view.setItemDelegate(new BrowserDelegate(&view));
            view.setHeaderHidden(true);
            view.setUniformRowHeights(true);
            view.header()->setStretchLastSection(false);
            view.header()->setSectionResizeMode(QHeaderView::ResizeToContents);
            view.resize(400, 800);
            view.show();
            settle(100);
            const QModelIndex connection = model.profileIndex(profile.id);
            view.expand(connection);
            const QModelIndex database = expandTo(view, connection, db);
            const QModelIndex schemas = expandTo(view, database, QStringLiteral("Schemas"));
            const QModelIndex s = expandTo(view, schemas, QStringLiteral("s"));
            QModelIndex tablesFolder;
            test::waitUntil([&] { return (tablesFolder = childNamed(model, s, QStringLiteral("Tables"))).isValid(); });
            settle(200);

            StallMeter meter;
            QElapsedTimer clock;
            clock.start();
            meter.start();
            view.expand(tablesFolder);
            test::waitUntil([&] { return tablesFolder.data(BrowserModel::LoadedRole).toBool(); });
            settle(300);
            const double expandMs = clock.nsecsElapsed() / 1e6 - 300;
            const double expandStall = meter.stop();

            meter.start();
            clock.restart();
            view.scrollToBottom();
            settle(300);
            const double scrollStall = meter.stop();
            const double idle = idleStallMs(1000);
            std::printf("browser: %d rows in the Tables folder; expanding %.0f ms, longest stall %.1f ms; "
                        "scrolling to the end, longest stall %.1f ms (goal <= 200; idle loop %.1f ms)\n",
                        model.rowCount(tablesFolder), expandMs, expandStall, scrollStall, idle);
        }
        std::fflush(stdout);
    }
    dropUnlessKept();
    return 0;
}
