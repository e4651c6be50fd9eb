/*
 * Exercises BrowserModel, the tree of connection profiles whose children appear once a Session is
 * attached and connected. Under a connection sit database rows, two groups, folders, catalog
 * objects and message rows for loading or errors. The first tests need no server and check profile
 * ordering, removal and each role's value on a bare connection row. The rest run against the
 * shared PgTestServer. Harness owns a model watched by a QAbstractItemModelTester through
 * NoFetchProxy, and ends its sessions before the model. Blocker and queueMarker rely on a
 * session's runner answering jobs one at a time in order, so tests can hold a query pending or
 * know that every earlier query has been answered.
 */
#include "Wait.h"
#include "browser/BrowserModel.h"
#include "browser/Icons.h"
#include "catalog/Monitoring.h"
#include "pg/QueryRunner.h"
#include "session/Session.h"

#include "PgTestServer.h"

#include <QAbstractItemModelTester>
#include <QFont>
#include <QGuiApplication>
#include <QIdentityProxyModel>
#include <QPalette>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace tellmora;
using test::PgTestServer;
using NodeType = BrowserModel::NodeType;

namespace {

// The model tester walks and fetches every row it can. Through this proxy it checks
// the model's structure and signals while the tests alone decide what gets loaded:
// fetching everything would load the whole catalog and open connections to every
// database on the shared test server.
class NoFetchProxy : public QIdentityProxyModel
{
public:
    // Reports nothing to fetch, so the tester never triggers loading. Tests still load by calling
    // fetchMore on the source model directly.
    bool canFetchMore(const QModelIndex &) const override { return false; }
    void fetchMore(const QModelIndex &) override {}
};

// Points at the shared test server's database with SSL disabled. The name defaults to the
// database, and each call gets a fresh uuid, so profiles never share an id.
config::ConnectionProfile testProfile(const QString &database, const QString &name = QString())
{
    const PgTestServer &server = PgTestServer::instance();
    config::ConnectionProfile p;
    p.id = QUuid::createUuid();
    p.name = name.isEmpty() ? database : name;
    p.color = QStringLiteral("#2e7d32");
    p.host = server.host;
    p.port = server.port;
    p.database = database;
    p.user = server.user;
    p.sslMode = QStringLiteral("disable");
    return p;
}

// Only the id and name are set, enough for tests that never connect. The remaining fields keep
// their defaults, which the tunnelled profile's tooltip shows.
config::ConnectionProfile namedProfile(const QString &name)
{
    config::ConnectionProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    return p;
}

// Display texts of the parent's children in row order.
QStringList labels(const QAbstractItemModel &model, const QModelIndex &parent)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(parent); ++row)
        result.append(model.index(row, 0, parent).data().toString());
    return result;
}

// First child whose display text equals the label, or an invalid index when none does.
QModelIndex child(const QAbstractItemModel &model, const QModelIndex &parent, const QString &label)
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex at = model.index(row, 0, parent);
        if (at.data().toString() == label)
            return at;
    }
    return {};
}

NodeType typeOf(const QModelIndex &index)
{
    // NodeTypeRole carries the node's kind as a NodeType enum inside the QVariant.
    return index.data(BrowserModel::NodeTypeRole).value<NodeType>();
}

QColor disabledText()
{
    // The colour the model is expected to use for built-in objects and loading messages.
    return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
}

// A model with its tester, and sessions that end before the model does.
struct Harness
{
    // Members are destroyed in reverse order, so the tester and proxy go before the model they
    // watch.
    BrowserModel model;
    NoFetchProxy proxy;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::vector<std::unique_ptr<Session>> sessions;

    Harness()
    {
        proxy.setSourceModel(&model);
        tester = std::make_unique<QAbstractItemModelTester>(
            &proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    // Clearing in the body ends every session before any member, the model included, is destroyed.
    ~Harness() { sessions.clear(); }

    // Registers the session with the model before open(), so the model sees the very first state
    // change to Connecting.
    Session *open(const config::ConnectionProfile &profile)
    {
        sessions.push_back(std::make_unique<Session>(
            profile, Session::Credentials{PgTestServer::instance().password, QString()}));
        Session *s = sessions.back().get();
        model.setSession(profile.id, s);
        s->open();
        return s;
    }

    // Shows the profile, opens its session and waits until it is Connected; null on timeout.
    Session *connectProfile(const config::ConnectionProfile &profile)
    {
        // Replaces the whole profile list with just this profile.
        model.setProfiles({profile});
        Session *s = open(profile);
        return tellmora::test::waitUntil([s] { return s->state() == Session::Connected; }) ? s : nullptr;
    }

    // The profile's database row with its four folders in place; invalid on timeout.
    QPersistentModelIndex databaseRow(const config::ConnectionProfile &profile)
    {
        // Row 0 under the profile is the profile's own database when showAllDatabases is off. Its
        // four folders arrive from the event loop, not inside fetchMore.
        const QPersistentModelIndex database = model.index(0, 0, model.profileIndex(profile.id));
        model.fetchMore(database);
        if (!tellmora::test::waitUntil([&] { return model.rowCount(database) == 4; }))
            return {};
        return database;
    }
};

// Keeps a session's runner of its profile database busy until released: a job on it
// waits for an advisory lock that a second session holds. Jobs queued behind it are
// thereby surely still pending while a test acts.
struct Blocker
{
    // A second session that takes the lock first, so the blocked session's lock request waits on
    // the server.
    std::unique_ptr<Session> holder;
    // Set once the blocked session's lock job is answered, i.e. only after release().
    bool blockedDone = false;

    // Returns false if the holder does not connect or does not obtain the lock in time. It returns
    // as soon as the blocked job is queued and does not wait for it.
    bool hold(const config::ConnectionProfile &profile, Session *blocked)
    {
        holder = std::make_unique<Session>(
            profile, Session::Credentials{PgTestServer::instance().password, QString()});
        holder->open();
        if (!tellmora::test::waitUntil([&] { return holder->state() == Session::Connected; }))
            return false;
        bool locked = false;
        holder->runner(QString())->run("SELECT pg_advisory_lock(4242)", holder.get(),
                                       [&locked](const pg::QueryOutcome &o) { locked = o.error.isEmpty(); });
        if (!tellmora::test::waitUntil([&] { return locked; }))
            return false;
        blocked->runner(QString())->run("SELECT pg_advisory_lock(4242)", blocked,
                                        [this](const pg::QueryOutcome &) { blockedDone = true; });
        return true;
    }

    void release()
    {
        // No callback is needed. Unlocking lets the blocked session's lock request succeed, and
        // its queued jobs then follow.
        holder->runner(QString())->run("SELECT pg_advisory_unlock(4242)", holder.get(), {});
    }
};

// Queues a marker job on the session's runner of its profile database. Jobs run one
// at a time in order, so once the marker is answered every job queued before it has
// been answered too.
std::shared_ptr<bool> queueMarker(Session *s)
{
    // Shared so the flag outlives the caller's wait if the answer comes late. With no runner for
    // the profile database, nothing is queued and the flag stays false.
    auto done = std::make_shared<bool>(false);
    if (pg::QueryRunner *runner = s->runner(QString()))
        runner->run("SELECT 1", s, [done](const pg::QueryOutcome &) { *done = true; });
    return done;
}

bool drain(Session *s)
{
    // True once the marker and so every job queued before it has been answered; false on timeout.
    const std::shared_ptr<bool> done = queueMarker(s);
    return tellmora::test::waitUntil([&] { return *done; });
}

} // namespace

class TestBrowserModel : public QObject
{
    Q_OBJECT

private slots:
    void emptyModel();
    void profilesSortedOnInsertAndKeptOnRename();
    void setProfilesAndRemove();
    void disconnectedConnectionRow();
    void toolTipsShowMarkupAsText();

    void connectShowsDatabaseAndGroups();
    void groupsListMonitoringEntriesAndFolders();
    void showAllDatabasesListsServerDatabases();
    void databaseListPendingWhileRowRebuilt_data();
    void databaseListPendingWhileRowRebuilt();
    void expandingFolderTwiceSendsOneQuery();
    void folderObjectsCarryTheirRoles();
    void refreshDuringQueryShowsOnlySecondAnswer();
    void failedFolderQueryShowsErrorRow();
    void rowRemovedWhileFolderFills();
    void destroyedSessionReadsAsNone();
    void failedConnectionRow();
    void failedDatabaseListShowsErrorRow();
};

// ---------------------------------------------------------------- no server needed

void TestBrowserModel::emptyModel()
{
    // The tester is attached directly, since nothing here can load.
    BrowserModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.hasChildren());
    // An empty profile list keeps the model empty.
    model.setProfiles({});
    QVERIFY(!model.hasChildren());
    // Unknown ids give an invalid index and a null profile.
    QVERIFY(!model.profileIndex(QUuid::createUuid()).isValid());
    QVERIFY(!model.profile(QUuid::createUuid()));
}

void TestBrowserModel::profilesSortedOnInsertAndKeptOnRename()
{
    BrowserModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const auto beta = namedProfile(QStringLiteral("beta"));
    auto upper = namedProfile(QStringLiteral("Alpha"));
    const auto lower = namedProfile(QStringLiteral("alpha"));
    // addProfile inserts in sorted position. The expected order places "Alpha" before "alpha"
    // before "beta".
    model.addProfile(beta);
    model.addProfile(upper);
    model.addProfile(lower);
    QCOMPARE(labels(model, {}), (QStringList{"Alpha", "alpha", "beta"}));
    QCOMPARE(model.profileIndex(lower.id).row(), 1);
    QCOMPARE(model.profileIndex(beta.id).data(BrowserModel::ProfileIdRole).toUuid(), beta.id);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    upper.name = QStringLiteral("zeta");
    // A rename updates the row in place. "zeta" stays at row 0 with one dataChanged for it, and
    // nothing is resorted.
    model.updateProfile(upper);
    QCOMPARE(labels(model, {}), (QStringList{"zeta", "alpha", "beta"}));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex(), model.index(0, 0));
    QCOMPARE(model.profile(upper.id)->name, QStringLiteral("zeta"));

    // An unknown id changes nothing and emits no signal.
    model.updateProfile(namedProfile(QStringLiteral("unknown")));
    QCOMPARE(changed.count(), 1);
}

void TestBrowserModel::setProfilesAndRemove()
{
    BrowserModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const auto a = namedProfile(QStringLiteral("zz"));
    const auto b = namedProfile(QStringLiteral("aa"));
    model.setProfiles({a, b});
    // Unlike addProfile, setProfiles keeps the order it is given.
    QCOMPARE(labels(model, {}), (QStringList{"zz", "aa"})); // given order, no sorting
    // Removing an unknown id is ignored.
    model.removeProfile(QUuid::createUuid());
    QCOMPARE(model.rowCount(), 2);
    model.removeProfile(a.id);
    QCOMPARE(labels(model, {}), (QStringList{"aa"}));
    QVERIFY(!model.profile(a.id));
    // The remaining profile moves up to row 0.
    QCOMPARE(model.profileIndex(b.id).row(), 0);
}

void TestBrowserModel::disconnectedConnectionRow()
{
    BrowserModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    config::ConnectionProfile p = namedProfile(QStringLiteral("local"));
    p.user = QStringLiteral("bob");
    p.host = QStringLiteral("db1");
    p.port = 5433;
    p.database = QStringLiteral("app");
    p.color = QStringLiteral("#123456");
    config::ConnectionProfile tunnelled = namedProfile(QStringLiteral("remote"));
    tunnelled.ssh.enabled = true;
    tunnelled.ssh.host = QStringLiteral("jump.example");
    // The tunnelled profile keeps default connection fields. Its tooltip shows them as
    // "@localhost:5432/postgres" with a second line naming the SSH host.
    model.setProfiles({p, tunnelled});

    const QModelIndex row = model.index(0, 0);
    // Without a session, a connection row neither has children nor offers to fetch.
    QVERIFY(!model.hasChildren(row));
    QVERIFY(!model.canFetchMore(row));
    QCOMPARE(typeOf(row), NodeType::Connection);
    QCOMPARE(row.data(Qt::ToolTipRole).toString(), QStringLiteral("bob@db1:5433/app"));
    QCOMPARE(model.index(1, 0).data(Qt::ToolTipRole).toString(),
             QStringLiteral("@localhost:5432/postgres\nvia SSH jump.example"));
    // Comparing cache keys checks that the model hands out the same icon Icons::connection builds
    // for a disconnected row of this colour.
    QCOMPARE(row.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
             Icons::connection(QStringLiteral("#123456"), false).cacheKey());
    QVERIFY(!row.data(Qt::FontRole).isValid());
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    QVERIFY(!row.data(BrowserModel::DetailRole).isValid());
    QVERIFY(!row.data(BrowserModel::KindRole).isValid());
    // Defaults on a connection row: oid 0, monitoring index -1, not loaded.
    QCOMPARE(row.data(BrowserModel::OidRole).toUInt(), 0u);
    QCOMPARE(row.data(BrowserModel::MonitoringIndexRole).toInt(), -1);
    QCOMPARE(row.data(BrowserModel::LoadedRole).toBool(), false);
    // Connection rows are selectable, unlike the message rows tested below.
    QCOMPARE(model.flags(row), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QVERIFY(!model.sessionOf(row));
}

void TestBrowserModel::toolTipsShowMarkupAsText()
{
    BrowserModel model;
    config::ConnectionProfile p = namedProfile(QStringLiteral("x"));
    p.user = QStringLiteral("<b>bob</b>");
    model.setProfiles({p});
    const QString tip = model.index(0, 0).data(Qt::ToolTipRole).toString();
    // Shown as rich text, the markup must come out literally.
    QVERIFY(tip.contains(QStringLiteral("&lt;b&gt;bob&lt;/b&gt;")));
    QVERIFY(!tip.contains(QStringLiteral("<b>bob")));
}

// ---------------------------------------------------------------- against the server

void TestBrowserModel::connectShowsDatabaseAndGroups()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    h.model.setProfiles({p});
    const QModelIndex row = h.model.profileIndex(p.id);

    Session *s = h.open(p);
    // Right after open() the session is still Connecting, and the row says so in its detail
    // without children yet.
    QCOMPARE(s->state(), Session::Connecting);
    QCOMPARE(row.data(BrowserModel::DetailRole).toString(), QStringLiteral("connecting…"));
    QVERIFY(!h.model.hasChildren(row));
    WAIT_STATE(*s, Session::Connected);

    QCOMPARE(h.model.sessionOf(row), s);
    // With showAllDatabases off, the row holds just the profile's database followed by the two
    // groups.
    QCOMPARE(labels(h.model, row), (QStringList{db, "DBA Tools", "System Info"}));
    QVERIFY(row.data(BrowserModel::LoadedRole).toBool());
    QVERIFY(row.data(Qt::FontRole).value<QFont>().bold());
    QVERIFY(!row.data(BrowserModel::DetailRole).isValid());
    QCOMPARE(row.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
             Icons::connection(p.color, true).cacheKey());
    // The version as the server itself writes it ("15.18", not "150018").
    const QString version
        = PgTestServer::instance().column(db, "SHOW server_version").value(0).section(QLatin1Char(' '), 0, 0);
    QVERIFY(version.contains(QLatin1Char('.')));
    QCOMPARE(row.data(Qt::ToolTipRole).toString(),
             QStringLiteral("%1@%2:%3/%4\nConnected, server version %5")
                 .arg(p.user, p.host, QString::number(p.port), db, version));

    const QModelIndex database = h.model.index(0, 0, row);
    QCOMPARE(typeOf(database), NodeType::Database);
    QCOMPARE(database.data(BrowserModel::DatabaseRole).toString(), db);
    QCOMPARE(database.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Database);
    // The single database row has oid 0, unlike rows from the full database list.
    QCOMPARE(database.data(BrowserModel::OidRole).toUInt(), 0u);
    QCOMPARE(database.data(BrowserModel::ProfileIdRole).toUuid(), p.id);
    QVERIFY(h.model.hasChildren(database));
    // The database row shows an expander but its folders are not loaded yet.
    QVERIFY(h.model.canFetchMore(database));

    const QModelIndex tools = h.model.index(1, 0, row);
    QCOMPARE(typeOf(tools), NodeType::Group);
    QVERIFY(!tools.data(BrowserModel::KindRole).isValid());
    QCOMPARE(tools.data(BrowserModel::DatabaseRole).toString(), QString());
    QCOMPARE(tools.data(BrowserModel::ProfileIdRole).toUuid(), p.id);

    // The database row's folders, loaded from the event loop, never inside fetchMore.
    QPersistentModelIndex persistent(database);
    // fetchMore inserts nothing itself and clears canFetchMore at once, so the load is only asked
    // for once. The persistent index tracks the row while waiting.
    h.model.fetchMore(database);
    QCOMPARE(h.model.rowCount(database), 0);
    QVERIFY(!h.model.canFetchMore(database));
    WAIT_COMPARE(h.model.rowCount(persistent), 4);
    QCOMPARE(labels(h.model, persistent),
             (QStringList{"Schemas", "Extensions", "Publications", "Event Triggers"}));
    const QModelIndex schemas = h.model.index(0, 0, persistent);
    QCOMPARE(typeOf(schemas), NodeType::Folder);
    QCOMPARE(schemas.data(BrowserModel::DatabaseRole).toString(), db);
    QVERIFY(!schemas.data(BrowserModel::KindRole).isValid());
    QCOMPARE(schemas.data(Qt::DecorationRole).value<QIcon>().isNull(), false);
    QVERIFY(persistent.data(BrowserModel::LoadedRole).toBool());

    // Closing the session empties the row again.
    s->close();
    // close() empties the row synchronously, with no wait needed.
    QCOMPARE(h.model.rowCount(row), 0);
    QVERIFY(!h.model.hasChildren(row));
    QVERIFY(!row.data(Qt::FontRole).isValid());
}

void TestBrowserModel::groupsListMonitoringEntriesAndFolders()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QModelIndex row = h.model.profileIndex(p.id);
    // DBA Tools is row 1 and System Info row 2, after the database at row 0.
    const QPersistentModelIndex tools = h.model.index(1, 0, row);
    const QPersistentModelIndex info = h.model.index(2, 0, row);

    h.model.fetchMore(tools);
    h.model.fetchMore(info);
    WAIT_VERIFY(tools.data(BrowserModel::LoadedRole).toBool() && info.data(BrowserModel::LoadedRole).toBool());
    QCOMPARE(labels(h.model, tools), (QStringList{"Sessions", "Locks", "Blocked Sessions",
                                                 "Long-Running Queries", "Roles", "Tablespaces"}));
    const auto &queries = catalog::monitoringQueries();
    // System Info lists 14 monitoring entries, which map to monitoring queries 4 to 17. So entry i
    // shows queries[i + 4].
    QCOMPARE(h.model.rowCount(info), 14);
    for (int i = 0; i < 14; ++i) {
        const QModelIndex entry = h.model.index(i, 0, info);
        QCOMPARE(typeOf(entry), NodeType::Monitoring);
        QCOMPARE(entry.data(BrowserModel::MonitoringIndexRole).toInt(), i + 4);
        QCOMPARE(entry.data().toString(), queries[size_t(i + 4)].title);
        QCOMPARE(entry.data(Qt::ToolTipRole).toString(), queries[size_t(i + 4)].description);
        QVERIFY(!h.model.hasChildren(entry));
        QVERIFY(!entry.data(BrowserModel::KindRole).isValid());
    }
    QCOMPARE(h.model.index(0, 0, info).data().toString(), QStringLiteral("Server Overview"));
    QCOMPARE(h.model.index(13, 0, info).data().toString(), QStringLiteral("Top Statements"));

    // Roles under "DBA Tools" is queried with parent oid 0 on the profile's database.
    const QPersistentModelIndex roles = h.model.index(4, 0, tools);
    // Roles is the fifth entry of DBA Tools and is a folder loaded like any other.
    QCOMPARE(typeOf(roles), NodeType::Folder);
    h.model.fetchMore(roles);
    WAIT_VERIFY(roles.data(BrowserModel::LoadedRole).toBool());
    const QModelIndex user = child(h.model, roles, PgTestServer::instance().user);
    QVERIFY(user.isValid());
    QCOMPARE(user.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Role);
    QCOMPARE(user.data(Qt::ToolTipRole).toString(), QStringLiteral("role: login"));
    // The test login role keeps the normal colour, while the built-in pg_monitor role is greyed.
    QVERIFY(!user.data(Qt::ForegroundRole).isValid());
    QVERIFY(!h.model.hasChildren(user)); // roles have no folders
    const QModelIndex builtin = child(h.model, roles, QStringLiteral("pg_monitor"));
    QVERIFY(builtin.isValid());
    QCOMPARE(builtin.data(Qt::ForegroundRole).value<QColor>(), disabledText());
}

void TestBrowserModel::showAllDatabasesListsServerDatabases()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &server = PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("browser"));
    // The real oid of the test database, to compare with the row listed for it.
    const uint oid = server.column(db, "SELECT oid FROM pg_database WHERE datname = current_database()")
                         .value(0).toUInt();
    QVERIFY(oid > 0);
    Harness h;
    config::ConnectionProfile p = testProfile(db);
    p.showAllDatabases = true;
    h.model.setProfiles({p});
    const QModelIndex row = h.model.profileIndex(p.id);

    // Catch the rows as they stand when Connected is announced: the list is still on its way.
    Session *s = nullptr;
    QStringList atConnect;
    QModelIndex loading;
    // The session is built by hand instead of through Harness::open, so the handler below can
    // connect before open().
    h.sessions.push_back(std::make_unique<Session>(p, Session::Credentials{server.password, QString()}));
    s = h.sessions.back().get();
    h.model.setSession(p.id, s);
    // The model connected to stateChanged first in setSession, so by the time this runs the model
    // has already filled the row with its placeholder.
    connect(s, &Session::stateChanged, this, [&](Session::State state) {
        if (state != Session::Connected)
            return;
        atConnect = labels(h.model, row);
        loading = h.model.index(0, 0, row);
        QCOMPARE(typeOf(loading), NodeType::Message);
        QVERIFY(loading.data(Qt::FontRole).value<QFont>().italic());
        QCOMPARE(loading.data(Qt::ForegroundRole).value<QColor>(), disabledText());
        QVERIFY(!loading.data(BrowserModel::ErrorRole).toBool());
        // Message rows are enabled but not selectable.
        QCOMPARE(h.model.flags(loading), Qt::ItemIsEnabled);
        QVERIFY(!h.model.hasChildren(loading));
    });
    s->open();
    WAIT_STATE(*s, Session::Connected);
    // The placeholder takes the first row while the list is pending, and the groups follow it.
    QCOMPARE(atConnect, (QStringList{"Loading…", "DBA Tools", "System Info"}));

    // Wait until the list's answer has replaced the placeholder.
    WAIT_VERIFY(typeOf(h.model.index(0, 0, row)) == NodeType::Database);
    const QStringList names = labels(h.model, row);
    QCOMPARE(names.mid(names.size() - 2), (QStringList{"DBA Tools", "System Info"}));
    QVERIFY(!names.contains(QStringLiteral("Loading…")));
    QVERIFY(names.contains(QStringLiteral("postgres")));
    // template0 is not listed, and the test database appears exactly once.
    QVERIFY(!names.contains(QStringLiteral("template0")));
    QCOMPARE(names.count(db), 1);
    for (int i = 0; i < names.size() - 2; ++i)
        QCOMPARE(typeOf(h.model.index(i, 0, row)), NodeType::Database);

    const QModelIndex mine = child(h.model, row, db);
    // Databases from the list carry their real oid.
    QCOMPARE(mine.data(BrowserModel::OidRole).toUInt(), oid);
    QCOMPARE(mine.data(BrowserModel::DatabaseRole).toString(), db);
    QCOMPARE(mine.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Database);
}

void TestBrowserModel::databaseListPendingWhileRowRebuilt_data()
{
    // Each action is taken on the first Connected. connectedAfter says whether the session ends up
    // connected.
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("connectedAfter");
    QTest::newRow("unregister, then close") << "unregister" << false;
    QTest::newRow("close") << "close" << false;
    QTest::newRow("refresh the connection row") << "refresh" << true;
    QTest::newRow("reconnect") << "reconnect" << true;
}

void TestBrowserModel::databaseListPendingWhileRowRebuilt()
{
    TELLMORA_REQUIRE_PG();
    QFETCH(QString, action);
    QFETCH(bool, connectedAfter);
    const PgTestServer &server = PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("browser"));
    Harness h;
    config::ConnectionProfile p = testProfile(db);
    p.showAllDatabases = true;
    h.model.setProfiles({p});
    const QPersistentModelIndex row = h.model.profileIndex(p.id);

    h.sessions.push_back(std::make_unique<Session>(p, Session::Credentials{server.password, QString()}));
    Session *s = h.sessions.back().get();
    h.model.setSession(p.id, s);
    // Counts Connected announcements; only "reconnect" produces a second one.
    int connects = 0;
    std::shared_ptr<bool> answered;
    // Acts right after the model filled the row, while its database list is surely pending
    // (this handler runs after the model's). The marker queued behind the last list tells
    // when every list asked for has been answered.
    connect(s, &Session::stateChanged, this, [&](Session::State state) {
        if (state != Session::Connected)
            return;
        // After a reconnect, the marker goes behind the database list requested for the new
        // connection.
        if (++connects > 1) {
            answered = queueMarker(s);
            return;
        }
        // The session is unregistered from the model first, then closed.
        if (action == QLatin1String("unregister")) {
            h.model.setSession(p.id, nullptr);
            s->close();
        } else if (action == QLatin1String("close")) {
            s->close();
        } else if (action == QLatin1String("refresh")) {
            // Asks for a second list while the first is still pending. The marker is queued behind
            // both.
            h.model.refresh(row);
            answered = queueMarker(s);
        } else {
            // Reconnects while the first list is still pending.
            s->reconnect();
        }
    });
    s->open();
    // Only the first Connected is awaited. The close actions finish synchronously inside the
    // handler.
    WAIT_VERIFY(connects >= 1);

    if (!connectedAfter) {
        // The pending list was answered "Disconnected" inside close().
        QCOMPARE(s->state(), Session::Disconnected);
        // The connection row stays empty, so nothing from the pending list refilled it.
        QCOMPARE(h.model.rowCount(row), 0);
        QVERIFY(!h.model.hasChildren(row));
        return;
    }

    // answered is set immediately for "refresh" and at the second Connected for "reconnect".
    WAIT_VERIFY(answered && *answered);
    QCOMPARE(s->state(), Session::Connected);
    const QStringList names = labels(h.model, row);
    // One copy of each database and no placeholder or error rows left, so a stale answer was not
    // added on top of the current one.
    QCOMPARE(names.count(db), 1);
    QCOMPARE(names.count(QStringLiteral("postgres")), 1);
    for (int i = 0; i < h.model.rowCount(row); ++i) {
        const QModelIndex at = h.model.index(i, 0, row);
        QVERIFY2(typeOf(at) != NodeType::Message, qPrintable(at.data().toString()));
    }
    QCOMPARE(names.mid(names.size() - 2), (QStringList{"DBA Tools", "System Info"}));
}

void TestBrowserModel::expandingFolderTwiceSendsOneQuery()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QPersistentModelIndex database = h.databaseRow(p);
    QVERIFY(database.isValid());
    const QPersistentModelIndex schemas = h.model.index(0, 0, database);

    int loadingRows = 0;
    int objectBatches = 0;
    // Classifies inserts under Schemas by the first new row's type: a Message is the loading
    // placeholder, anything else a batch of objects.
    connect(&h.model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex &parent, int first, int) {
                if (parent != schemas)
                    return;
                if (typeOf(h.model.index(first, 0, parent)) == NodeType::Message)
                    ++loadingRows;
                else
                    ++objectBatches;
            });

    Blocker blocker;
    // From here the session's runner is stuck behind the lock, so any query it is given stays
    // pending.
    QVERIFY(blocker.hold(p, s));
    h.model.fetchMore(schemas);
    h.model.fetchMore(schemas); // still posted
    // canFetchMore turns false at the first call, before the posted load has run.
    QVERIFY(!h.model.canFetchMore(schemas));
    QVERIFY(!schemas.data(BrowserModel::LoadedRole).toBool());
    // The placeholder appears once the posted load runs and sends its query.
    WAIT_COMPARE(loadingRows, 1);
    h.model.fetchMore(schemas); // the query waits behind the blocker
    tellmora::test::drainPosted(); // runs anything the last call may have posted
    // The lock is still held, so neither the blocked job nor the folder query behind it has been
    // answered.
    QVERIFY(!blocker.blockedDone);
    QCOMPARE(loadingRows, 1);
    blocker.release();
    WAIT_VERIFY(schemas.data(BrowserModel::LoadedRole).toBool());
    // The marker queued after the load is answered after any query the extra fetchMore calls could
    // have queued. A duplicate would already show as a second batch.
    QVERIFY(drain(s)); // a second query would have been answered by now
    QCOMPARE(loadingRows, 1);
    QCOMPARE(objectBatches, 1);
    QVERIFY(child(h.model, schemas, QStringLiteral("public")).isValid());
}

void TestBrowserModel::folderObjectsCarryTheirRoles()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &server = PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("browser"));
    QString error;
    // A schema holding a table, a partitioned table, a view and a function, so several folder
    // kinds have content.
    QVERIFY2(server.exec(db,
                         "CREATE SCHEMA app;"
                         "CREATE TABLE app.item (id integer PRIMARY KEY, name text NOT NULL);"
                         "CREATE TABLE app.measure (t date) PARTITION BY RANGE (t);"
                         "CREATE VIEW app.item_names AS SELECT name FROM app.item;"
                         "CREATE FUNCTION app.add(a integer, b integer) RETURNS integer "
                         "LANGUAGE sql AS 'SELECT a + b';"
                         "GRANT USAGE ON SCHEMA app TO PUBLIC;",
                         &error),
             qPrintable(error));
    // Real oids of the schema and table, to compare with OidRole.
    const uint appOid = server.column(db, "SELECT oid FROM pg_namespace WHERE nspname = 'app'").value(0).toUInt();
    const uint itemOid = server.column(db, "SELECT 'app.item'::regclass::oid").value(0).toUInt();

    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);

    // Fetches, then waits for LoadedRole; false on timeout. The persistent index keeps the row
    // valid while rows change around it.
    const auto expand = [&](const QModelIndex &index) {
        const QPersistentModelIndex at(index);
        h.model.fetchMore(at);
        return tellmora::test::waitUntil([&] { return at.data(BrowserModel::LoadedRole).toBool(); });
    };

    const QPersistentModelIndex database = h.model.index(0, 0, h.model.profileIndex(p.id));
    QVERIFY(expand(database));
    const QPersistentModelIndex schemas = child(h.model, database, QStringLiteral("Schemas"));
    QVERIFY(expand(schemas));
    // The Schemas folder loaded without error.
    QCOMPARE(schemas.data(BrowserModel::ErrorRole).toBool(), false);

    const QPersistentModelIndex app = child(h.model, schemas, QStringLiteral("app"));
    QVERIFY(app.isValid());
    QCOMPARE(typeOf(app), NodeType::Object);
    QCOMPARE(app.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Schema);
    QCOMPARE(app.data(BrowserModel::OidRole).toUInt(), appOid);
    QCOMPARE(app.data(BrowserModel::DatabaseRole).toString(), db);
    QCOMPARE(app.data(Qt::ToolTipRole).toString(), QStringLiteral("schema"));
    QVERIFY(!app.data(Qt::ForegroundRole).isValid());
    QVERIFY(h.model.hasChildren(app));
    // The system schema pg_catalog is greyed like other built-in objects.
    QCOMPARE(child(h.model, schemas, QStringLiteral("pg_catalog")).data(Qt::ForegroundRole).value<QColor>(),
             disabledText());

    QVERIFY(expand(app));
    // Ten folders under a schema.
    QCOMPARE(h.model.rowCount(app), 10);
    const QPersistentModelIndex tables = child(h.model, app, QStringLiteral("Tables"));
    QVERIFY(expand(tables)); // queried with the schema's oid
    // Only the two tables, so the view is not listed under Tables.
    QCOMPARE(labels(h.model, tables), (QStringList{"item", "measure"}));
    const QPersistentModelIndex item = h.model.index(0, 0, tables);
    QCOMPARE(item.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Table);
    QCOMPARE(item.data(BrowserModel::OidRole).toUInt(), itemOid);
    QCOMPARE(h.model.index(1, 0, tables).data(BrowserModel::KindRole).value<catalog::ObjectKind>(),
             catalog::ObjectKind::PartitionedTable);
    // Tables carry an empty detail.
    QCOMPARE(item.data(BrowserModel::DetailRole).toString(), QString());

    QVERIFY(expand(item));
    QCOMPARE(labels(h.model, item),
             (QStringList{"Columns", "Constraints", "Indexes", "Triggers", "Policies"}));
    const QPersistentModelIndex columns = h.model.index(0, 0, item);
    QVERIFY(expand(columns)); // queried with the table's oid
    QCOMPARE(labels(h.model, columns), (QStringList{"id", "name"}));
    const QModelIndex name = h.model.index(1, 0, columns);
    QCOMPARE(name.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Column);
    // For a column, OidRole holds its position in the table: name is the second column, so 2.
    QCOMPARE(name.data(BrowserModel::OidRole).toUInt(), 2u);
    // A column's detail is its type with "not null", and the tooltip prefixes the kind.
    QCOMPARE(name.data(BrowserModel::DetailRole).toString(), QStringLiteral("text not null"));
    QCOMPARE(name.data(Qt::ToolTipRole).toString(), QStringLiteral("column: text not null"));
    // Columns are leaves: no children and nothing to fetch.
    QVERIFY(!h.model.hasChildren(name));
    QVERIFY(!h.model.canFetchMore(name));

    const QPersistentModelIndex functions = child(h.model, app, QStringLiteral("Functions"));
    QVERIFY(expand(functions));
    // Functions are labelled with their argument list, and the tooltip gives the return type.
    const QModelIndex add = child(h.model, functions, QStringLiteral("add(a integer, b integer)"));
    QVERIFY(add.isValid());
    QCOMPARE(add.data(BrowserModel::KindRole).value<catalog::ObjectKind>(), catalog::ObjectKind::Function);
    QCOMPARE(add.data(Qt::ToolTipRole).toString(), QStringLiteral("function: integer"));

    // An empty folder: loaded, no children, no expander.
    const QPersistentModelIndex sequences = child(h.model, app, QStringLiteral("Sequences"));
    QVERIFY(expand(sequences));
    QCOMPARE(h.model.rowCount(sequences), 0);
    QVERIFY(!h.model.hasChildren(sequences));
    QVERIFY(!h.model.canFetchMore(sequences));
}

void TestBrowserModel::refreshDuringQueryShowsOnlySecondAnswer()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QPersistentModelIndex database = h.databaseRow(p);
    QVERIFY(database.isValid());
    const QPersistentModelIndex schemas = h.model.index(0, 0, database);

    int loadingRows = 0;
    int objectBatches = 0;
    connect(&h.model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex &parent, int first, int) {
                if (parent != schemas)
                    return;
                if (typeOf(h.model.index(first, 0, parent)) == NodeType::Message)
                    ++loadingRows;
                else
                    ++objectBatches;
            });
    // The session is blocked, so the first Schemas query stays pending until release.
    Blocker blocker;
    QVERIFY(blocker.hold(p, s));
    h.model.fetchMore(schemas);
    WAIT_COMPARE(loadingRows, 1);
    QVERIFY(!blocker.blockedDone);
    // Refresh clears the folder at once, dropping the first placeholder, and asks again. That adds
    // the second placeholder.
    h.model.refresh(schemas); // the first query is still waiting
    QCOMPARE(h.model.rowCount(schemas), 0);
    WAIT_COMPARE(loadingRows, 2);
    blocker.release();
    // Both queries are answered after release, in order.
    WAIT_VERIFY(schemas.data(BrowserModel::LoadedRole).toBool());
    QVERIFY(drain(s)); // both answers are in
    QCOMPARE(loadingRows, 2);
    // Only one batch and one "public", so the first, stale answer was dropped.
    QCOMPARE(objectBatches, 1);
    QCOMPARE(labels(h.model, schemas).count(QStringLiteral("public")), 1);

    // Refreshing a loaded folder loads it again; a monitoring row ignores refresh.
    h.model.refresh(schemas);
    // Refresh marks a loaded folder unloaded immediately.
    QVERIFY(!schemas.data(BrowserModel::LoadedRole).toBool());
    WAIT_VERIFY(schemas.data(BrowserModel::LoadedRole).toBool());
    // The reload inserts a second batch.
    QCOMPARE(objectBatches, 2);
}

void TestBrowserModel::failedFolderQueryShowsErrorRow()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &server = PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("browser"));
    QString error;
    // In this database only: extensions cannot be listed by ordinary roles.
    QVERIFY2(server.exec(db, "REVOKE SELECT ON pg_catalog.pg_extension FROM PUBLIC", &error),
             qPrintable(error));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QPersistentModelIndex database = h.databaseRow(p);
    QVERIFY(database.isValid());
    const QPersistentModelIndex extensions = child(h.model, database, QStringLiteral("Extensions"));
    h.model.fetchMore(extensions);
    WAIT_VERIFY(extensions.data(BrowserModel::LoadedRole).toBool());

    // A failed query leaves one error message row in place of objects, with the folder still
    // marked loaded.
    QCOMPARE(h.model.rowCount(extensions), 1);
    const QModelIndex message = h.model.index(0, 0, extensions);
    QCOMPARE(typeOf(message), NodeType::Message);
    QVERIFY(message.data(BrowserModel::ErrorRole).toBool());
    QVERIFY2(message.data().toString().contains(QStringLiteral("permission denied")),
             qPrintable(message.data().toString()));
    // The tooltip repeats the full error text.
    QCOMPARE(message.data(Qt::ToolTipRole).toString(), message.data().toString());
    // Error rows are red, carry an icon and are not selectable.
    QCOMPARE(message.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    QVERIFY(!message.data(Qt::FontRole).isValid());
    QCOMPARE(message.data(Qt::DecorationRole).value<QIcon>().cacheKey() != 0, true);
    QCOMPARE(h.model.flags(message), Qt::ItemIsEnabled);
    QVERIFY(!message.data(BrowserModel::KindRole).isValid());
    QCOMPARE(message.data(BrowserModel::ProfileIdRole).toUuid(), p.id);
}

void TestBrowserModel::rowRemovedWhileFolderFills()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    const config::ConnectionProfile p = testProfile(db);
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QPersistentModelIndex database = h.databaseRow(p);
    QVERIFY(database.isValid());
    const QPersistentModelIndex schemas = h.model.index(0, 0, database);

    // A listener that drops the whole profile as soon as the folder's objects arrive:
    // the folder row is gone before the model announces its new state.
    bool removed = false;
    connect(&h.model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex &parent, int first, int) {
                // The removed flag makes this run once. The Object check skips the loading
                // placeholder's insert.
                if (removed || parent != schemas
                    || typeOf(h.model.index(first, 0, parent)) != NodeType::Object)
                    return;
                removed = true;
                h.model.removeProfile(p.id);
            });
    h.model.fetchMore(schemas);
    WAIT_VERIFY(removed);
    // The model survives losing the folder mid-fill, and the persistent index is now invalid.
    QCOMPARE(h.model.rowCount(), 0);
    QVERIFY(!schemas.isValid());
}

void TestBrowserModel::destroyedSessionReadsAsNone()
{
    TELLMORA_REQUIRE_PG();
    const QString db = PgTestServer::instance().createDatabase(QStringLiteral("browser"));
    Harness h;
    config::ConnectionProfile p = testProfile(db);
    p.showAllDatabases = true; // its list may still be on the way
    Session *s = h.connectProfile(p);
    QVERIFY(s);
    const QPersistentModelIndex row = h.model.profileIndex(p.id);
    const QPersistentModelIndex tools = child(h.model, row, QStringLiteral("DBA Tools"));
    h.model.fetchMore(tools);
    WAIT_VERIFY(tools.data(BrowserModel::LoadedRole).toBool());
    QSignalSpy repainted(&h.model, &QAbstractItemModel::dataChanged);

    // Destroying the session emits no state change, so the model has to notice the destruction
    // itself.
    h.sessions.clear(); // destroyed without a state change
    QVERIFY(!h.model.session(p.id));
    QVERIFY(!h.model.sessionOf(row));
    QCOMPARE(h.model.rowCount(row), 0);
    QVERIFY(!h.model.hasChildren(row));
    // The row's children are removed, so the persistent index to DBA Tools is invalid.
    QVERIFY(!tools.isValid());
    QVERIFY(!row.data(BrowserModel::LoadedRole).toBool());
    // A dataChanged for the connection row lets views repaint it as disconnected.
    QVERIFY(std::any_of(repainted.begin(), repainted.end(),
                        [&](const QList<QVariant> &args) { return args.at(0).toModelIndex() == row; }));
    QVERIFY(!row.data(Qt::FontRole).isValid());
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    QVERIFY(!row.data(BrowserModel::DetailRole).isValid());
    QCOMPARE(row.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
             Icons::connection(p.color, false).cacheKey());
    // The tooltip is back to the bare address, with no status line.
    QCOMPARE(row.data(Qt::ToolTipRole).toString(),
             QStringLiteral("%1@%2:%3/%4").arg(p.user, p.host, QString::number(p.port), p.database));

    // Whatever the ended session still had on its way changes nothing.
    tellmora::test::drainPosted();
    QCOMPARE(h.model.rowCount(row), 0);
    // Setting the same profile again still shows no rows from the ended session.
    h.model.setProfiles({p});
    QCOMPARE(h.model.rowCount(h.model.profileIndex(p.id)), 0);
}

void TestBrowserModel::failedConnectionRow()
{
    // A port nobody listens on: the connection is refused at once.
    QTcpServer probe;
    // Binding to port 0 picks a free port. Closing the listener right away leaves nothing
    // listening there, so no test server is needed.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    Harness h;
    config::ConnectionProfile p = namedProfile(QStringLiteral("down"));
    p.user = QStringLiteral("bob");
    p.host = QStringLiteral("127.0.0.1");
    p.port = port;
    p.database = QStringLiteral("app");
    p.color = QStringLiteral("#123456");
    p.sslMode = QStringLiteral("disable");
    h.model.setProfiles({p});
    Session *s = h.open(p);
    // A refused connection ends in Failed.
    WAIT_COMPARE(s->state(), Session::Failed);

    const QModelIndex row = h.model.profileIndex(p.id);
    QVERIFY(!s->lastError().isEmpty());
    QCOMPARE(row.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    QCOMPARE(row.data(BrowserModel::DetailRole).toString(), QStringLiteral("failed"));
    // The tooltip shows the address, then the session's error on the next line.
    QCOMPARE(row.data(Qt::ToolTipRole).toString(),
             QStringLiteral("bob@127.0.0.1:%1/app\n").arg(port) + s->lastError());
    QVERIFY(!row.data(Qt::FontRole).isValid());
    QCOMPARE(row.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
             Icons::connection(QStringLiteral("#123456"), false).cacheKey());
    QCOMPARE(h.model.rowCount(row), 0);
    QVERIFY(!h.model.hasChildren(row));
    // The failed session stays attached to the row.
    QCOMPARE(h.model.sessionOf(row), s);
}

void TestBrowserModel::failedDatabaseListShowsErrorRow()
{
    TELLMORA_REQUIRE_PG();
    const PgTestServer &server = PgTestServer::instance();
    const QString db = server.createDatabase(QStringLiteral("browser"));
    QString error;
    // Seen from this database only: ordinary roles cannot list the databases.
    QVERIFY2(server.exec(db, "REVOKE SELECT ON pg_catalog.pg_database FROM PUBLIC", &error), qPrintable(error));
    Harness h;
    config::ConnectionProfile p = testProfile(db);
    p.showAllDatabases = true;
    QVERIFY(h.connectProfile(p));
    const QModelIndex row = h.model.profileIndex(p.id);
    // Waits until the list's error row has replaced the placeholder.
    WAIT_VERIFY(h.model.index(0, 0, row).data(BrowserModel::ErrorRole).toBool());

    const QModelIndex message = h.model.index(0, 0, row);
    const QStringList rows = labels(h.model, row);
    // The error takes the databases' place at row 0, and the groups remain after it.
    QCOMPARE(rows.mid(1), (QStringList{"DBA Tools", "System Info"}));
    QVERIFY2(rows.first().contains(QStringLiteral("permission denied")), qPrintable(rows.first()));
    QCOMPARE(typeOf(message), NodeType::Message);
    QCOMPARE(message.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    QVERIFY(!message.data(Qt::DecorationRole).value<QIcon>().isNull());
    // As with folder errors, the tooltip repeats the full message and the row is red, with an
    // icon, and not selectable.
    QCOMPARE(message.data(Qt::ToolTipRole).toString(), rows.first());
    QVERIFY(!message.data(Qt::FontRole).isValid());
    QCOMPARE(h.model.flags(message), Qt::ItemIsEnabled);
    QCOMPARE(message.data(BrowserModel::ProfileIdRole).toUuid(), p.id);
    // The connection itself is fine.
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    // The connection row stays bold, as for any connected profile.
    QVERIFY(row.data(Qt::FontRole).value<QFont>().bold());
}

// QTEST_MAIN creates the application needed for the palette, fonts and event loop used above.
QTEST_MAIN(TestBrowserModel)
#include "tst_browsermodel.moc"
