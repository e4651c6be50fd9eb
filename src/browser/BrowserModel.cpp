/*
 * Backs the connections panel tree. Profiles form the top rows, and each connection row's children
 * are rebuilt from its session's state. Deeper rows are filled on demand: canFetchMore and
 * fetchMore queue runFetch, which either builds fixed children or starts a catalog query. Each
 * node gets a new id registered in `nodes`, and query answers carry only that id (plus a
 * generation for connections), so they look the node up again and drop themselves if it was
 * removed or re-identified. Model signals can run listener code that rebuilds rows, so most steps
 * re-check the node after each insert or remove.
 */
#include "browser/BrowserModel.h"
#include "browser/ConnectionDialog.h"

#include "browser/Icons.h"
#include "catalog/Monitoring.h"
#include "pg/QueryRunner.h"
#include "pg/Result.h"
#include "session/Session.h"
#include "sql/Check.h"

#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QTextDocument>

#include <algorithm>
#include <iterator>

namespace tellmora {

namespace {

// Grey used for system objects and informational messages.
QColor disabledTextColor()
{
    return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
}

// Tool tips are shown as rich text when they look like markup; names and
// messages from the server must always read as the literal text.
QString plainToolTip(const QString &text)
{
    // Example: an object named "<b>x" would otherwise show in bold. Conversion escapes the markup,
    // and WhiteSpacePre keeps the line breaks of multi-line server errors.
    if (Qt::mightBeRichText(text))
        return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
    return text;
}

} // namespace

BrowserModel::BrowserModel(QObject *parent) : QAbstractItemModel(parent) {}

BrowserModel::~BrowserModel() = default;

// ---------------------------------------------------------------- profiles

void BrowserModel::setProfiles(const std::vector<config::ConnectionProfile> &list)
{
    // Rows are rebuilt in list order and every node id is dropped; nextId keeps growing, so
    // answers still on their way for old ids find nothing.
    beginResetModel();
    roots.clear();
    nodes.clear();
    profiles = list;
    for (const config::ConnectionProfile &p : profiles) {
        std::unique_ptr<Node> node = makeNode(NodeType::Connection, nullptr, p.displayName());
        node->profileId = p.id;
        roots.push_back(std::move(node));
    }
    endResetModel();

    // For each listed profile, a live session fills its new connection row again; an entry whose
    // session pointer reads as none is removed.
    for (const config::ConnectionProfile &p : list) {
        if (session(p.id))
            onSessionStateChanged(p.id);
        else
            sessions.remove(p.id);
    }
}

void BrowserModel::addProfile(const config::ConnectionProfile &p)
{
    const QString name = p.displayName();
    // The new row goes after every profile whose name compares case-insensitively less than or
    // equal. Example: "alpha", "Beta", "delta" plus "beta" gives row 2, after the equal "Beta".
    int row = 0;
    while (row < int(profiles.size())
           && QString::compare(profiles[size_t(row)].displayName(), name, Qt::CaseInsensitive) <= 0)
        ++row;

    std::unique_ptr<Node> node = makeNode(NodeType::Connection, nullptr, name);
    node->profileId = p.id;
    beginInsertRows(QModelIndex(), row, row);
    profiles.insert(profiles.begin() + row, p);
    roots.insert(roots.begin() + row, std::move(node));
    endInsertRows();
}

void BrowserModel::updateProfile(const config::ConnectionProfile &p)
{
    // The row keeps its position even when the display name changes. An empty roles list in
    // dataChanged means every role may have changed.
    const int row = profilePosition(p.id);
    if (row < 0)
        return;
    profiles[size_t(row)] = p;
    roots[size_t(row)]->label = p.displayName();
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {});
}

void BrowserModel::removeProfile(const QUuid &id)
{
    if (profilePosition(id) < 0)
        return;
    // Detaching the session first clears the connection's children while its row still exists.
    setSession(id, nullptr);
    // setSession may have changed rows; look the position up again.
    const int row = profilePosition(id);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    // The ids of the whole subtree leave `nodes` before erase frees the nodes, so pending answers
    // for them are dropped.
    forget(roots[size_t(row)].get());
    roots.erase(roots.begin() + row);
    profiles.erase(profiles.begin() + row);
    endRemoveRows();
}

QModelIndex BrowserModel::profileIndex(const QUuid &id) const
{
    const int row = profilePosition(id);
    return row < 0 ? QModelIndex() : index(row, 0);
}

const config::ConnectionProfile *BrowserModel::profile(const QUuid &id) const
{
    const int row = profilePosition(id);
    return row < 0 ? nullptr : &profiles[size_t(row)];
}

// Linear search by id. `profiles` and `roots` are parallel: row i of one is row i of the other.
int BrowserModel::profilePosition(const QUuid &id) const
{
    for (size_t i = 0; i < profiles.size(); ++i) {
        if (profiles[i].id == id)
            return int(i);
    }
    return -1;
}

// ---------------------------------------------------------------- sessions

void BrowserModel::setSession(const QUuid &id, Session *newSession)
{
    // Removes every connection from the old session to this model, including both lambdas below,
    // so its state changes and its destruction no longer touch the row.
    if (Session *old = session(id))
        QObject::disconnect(old, nullptr, this, nullptr);
    if (newSession) {
        sessions.insert(id, QPointer<Session>(newSession));
        connect(newSession, &Session::stateChanged, this, [this, id] { onSessionStateChanged(id); });
        // A session destroyed while registered reads as none: its rows go at once.
        connect(newSession, &QObject::destroyed, this, [this, id] {
            // The entry is cleared and the row rebuilt only while this id's registered pointer
            // reads as none.
            if (sessions.contains(id) && !session(id)) {
                sessions.remove(id);
                onSessionStateChanged(id);
            }
        });
    } else {
        sessions.remove(id);
    }
    // The row is rebuilt in every case, with children for a connected session and none otherwise.
    onSessionStateChanged(id);
}

Session *BrowserModel::session(const QUuid &id) const
{
    const auto found = sessions.constFind(id);
    return found == sessions.constEnd() ? nullptr : found->data();
}

Session *BrowserModel::sessionOf(const QModelIndex &at) const
{
    Node *node = nodeOf(at);
    if (!node)
        return nullptr;
    // Any row resolves to its top connection node's profile.
    return session(connectionOf(node)->profileId);
}

void BrowserModel::onSessionStateChanged(const QUuid &id)
{
    const int row = profilePosition(id);
    if (row < 0)
        return;
    const QModelIndex at = index(row, 0);
    if (!at.isValid())
        return;
    Node *node = roots[size_t(row)].get();
    // Children are removed, loaded is reset and the generation is bumped before repopulating, so a
    // database list from the previous build fails the check in databasesLoaded.
    clearChildren(node);
    node->loaded = false;
    // Answers to a database list asked for by an earlier build no longer apply.
    ++node->generation;
    Session *s = session(id);
    // A session that is not connected leaves the row empty; connection rows never fetch, so no
    // expand arrow appears.
    if (s && s->state() == Session::Connected)
        populateConnection(node);
    // Refreshes the icon, tool tip, font and detail, which all depend on the session state.
    emit dataChanged(at, at, {});
}

void BrowserModel::populateConnection(Node *node)
{
    const config::ConnectionProfile *p = profile(node->profileId);
    Session *s = session(node->profileId);
    if (!p || !s)
        return;

    std::vector<std::unique_ptr<Node>> rows;
    pg::QueryRunner *runner = nullptr;
    // With showAllDatabases the children are a placeholder and two groups, and the databases come
    // later from a query. Without it, there is one Database row for the profile's database, with
    // oid 0.
    if (p->showAllDatabases) {
        runner = s->runner(QString());
        // A null runner gives an error row instead of a query.
        rows.push_back(runner ? message(node, tr("Loading…"), false)
                              : message(node, tr("Not connected"), true));
    } else {
        std::unique_ptr<Node> database = makeNode(NodeType::Database, node, p->database);
        database->database = p->database;
        database->kind = catalog::ObjectKind::Database;
        database->oid = 0;
        rows.push_back(std::move(database));
    }
    std::unique_ptr<Node> tools = makeNode(NodeType::Group, node, tr("DBA Tools"));
    // Group 0 also gets the Roles and Tablespaces folders in addStaticChildren; group 1 holds only
    // its monitoring entries.
    tools->group = 0;
    rows.push_back(std::move(tools));
    std::unique_ptr<Node> info = makeNode(NodeType::Group, node, tr("System Info"));
    info->group = 1;
    rows.push_back(std::move(info));

    // Captured before append, because append emits signals whose listeners may rebuild or remove
    // this node.
    const quint64 id = node->id;
    const quint64 generation = node->generation;
    node->loaded = true;
    append(node, std::move(rows));

    // Queued only once the rows stand, so even an answer given at once finds them;
    // not at all when a listener rebuilt or removed the row meanwhile.
    if (runner && nodes.value(id) == node && node->generation == generation) {
        // The query is keyed by parent oid 0; the answer is matched by id and generation only.
        runner->run(catalog::folderQuery(catalog::Folder::Databases, 0), this,
                    [this, id, generation](const pg::QueryOutcome &outcome) {
                        databasesLoaded(id, generation, outcome);
                    });
    }
}

void BrowserModel::databasesLoaded(quint64 id, quint64 generation, const pg::QueryOutcome &outcome)
{
    Node *node = nodes.value(id);
    if (!node || node->generation != generation)
        return;

    // The first Message child is the placeholder; it is removed before the results are inserted.
    const auto loadingRow = std::find_if(node->children.begin(), node->children.end(),
                                         [](const std::unique_ptr<Node> &child) {
                                             return child->type == NodeType::Message;
                                         });
    if (loadingRow != node->children.end()) {
        const int row = int(std::distance(node->children.begin(), loadingRow));
        beginRemoveRows(indexOf(node), row, row);
        forget(loadingRow->get());
        node->children.erase(loadingRow);
        endRemoveRows();
        if (nodes.value(id) != node || node->generation != generation)
            return; // a listener rebuilt the row
    }

    std::vector<std::unique_ptr<Node>> rows;
    if (!outcome.error.isEmpty()) {
        rows.push_back(message(node, outcome.error, true));
    } else if (!outcome.results.empty()) {
        for (const catalog::FolderItem &item :
             catalog::parseFolder(catalog::Folder::Databases, outcome.results.back())) {
            std::unique_ptr<Node> database = makeNode(NodeType::Database, node, item.name);
            database->database = item.name;
            database->kind = catalog::ObjectKind::Database;
            database->oid = item.oid;
            rows.push_back(std::move(database));
        }
    }
    // With neither an error nor results, nothing is inserted; the placeholder is already gone and
    // only the groups remain.
    if (rows.empty())
        return;

    // Databases go in front. Example: with the groups at rows 0–1, three databases take rows 0–2
    // and the groups move to rows 3–4.
    beginInsertRows(indexOf(node), 0, int(rows.size()) - 1);
    node->children.insert(node->children.begin(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
    endInsertRows();
}

// ---------------------------------------------------------------- lazy loading

bool BrowserModel::canFetchMore(const QModelIndex &parent) const
{
    const Node *node = nodeOf(parent);
    // A row that is loaded, or whose fetch is queued or running, is never fetched twice.
    if (!node || node->loaded || node->loading)
        return false;
    return fetchesChildren(node);
}

// Connection rows are filled by the session's state, never by fetching.
bool BrowserModel::fetchesChildren(const Node *node)
{
    switch (node->type) {
    case NodeType::Database:
    case NodeType::Folder:
    case NodeType::Group:
        return true;
    case NodeType::Object:
        // An object expands only when its kind has catalog folders.
        return !catalog::foldersOf(node->kind).empty();
    case NodeType::Connection:
    case NodeType::Monitoring:
    case NodeType::Message:
        return false;
    }
    TELLMORA_CHECK(false, return false);
}

void BrowserModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    Node *node = nodeOf(parent);
    // Set now so canFetchMore stays false until the queued runFetch runs; the lambda holds only
    // the id.
    node->loading = true;
    // Rows never change inside fetchMore: the view is still expanding the row.
    const quint64 id = node->id;
    // Queued so rows are inserted after the view's expand call returns.
    QMetaObject::invokeMethod(this, [this, id] { runFetch(id); }, Qt::QueuedConnection);
}

void BrowserModel::runFetch(quint64 id)
{
    Node *node = nodes.value(id);
    // refresh clears loading and re-identifies the node, so a runFetch still queued for it finds
    // no node or a cleared flag.
    if (!node || !node->loading)
        return;
    // Cleared here; loadFolder sets it again while its query is out.
    node->loading = false;
    if (node->type == NodeType::Folder)
        loadFolder(node);
    else
        addStaticChildren(node);
}

void BrowserModel::addStaticChildren(Node *node)
{
    std::vector<std::unique_ptr<Node>> rows;
    if (node->type == NodeType::Group) {
        const std::vector<catalog::MonitoringQuery> &queries = catalog::monitoringQueries();
        // Monitoring entries are the queries whose group matches. The stored index is what the
        // tool tip and MonitoringIndexRole read.
        for (size_t i = 0; i < queries.size(); ++i) {
            if (queries[i].group != node->group)
                continue;
            std::unique_ptr<Node> entry = makeNode(NodeType::Monitoring, node, queries[i].title);
            entry->monitoringIndex = int(i);
            rows.push_back(std::move(entry));
        }
        if (node->group == 0) {
            rows.push_back(addFolder(node, catalog::Folder::Roles));
            rows.push_back(addFolder(node, catalog::Folder::Tablespaces));
        }
    } else {
        for (const catalog::Folder folder : catalog::foldersOf(node->kind))
            rows.push_back(addFolder(node, folder));
    }
    node->loaded = true;
    append(node, std::move(rows));
}

void BrowserModel::loadFolder(Node *node)
{
    pg::QueryRunner *runner = nullptr;
    // The runner comes from the top connection's session, for this node's database.
    if (Session *s = session(connectionOf(node)->profileId))
        runner = s->runner(node->database);

    if (!runner) {
        node->loaded = true;
        std::vector<std::unique_ptr<Node>> rows;
        rows.push_back(message(node, tr("Not connected"), true));
        append(node, std::move(rows));
        return;
    }

    const quint64 id = node->id;
    // A folder under an object lists that object's children by oid; folders under a database or
    // group pass 0.
    const quint32 parentOid =
        node->parent && node->parent->type == NodeType::Object ? node->parent->oid : 0;
    // Stays true while the query is out, so canFetchMore stays false and LoadedRole reads false.
    node->loading = true;
    std::vector<std::unique_ptr<Node>> rows;
    rows.push_back(message(node, tr("Loading…"), false));
    append(node, std::move(rows));

    // A listener may have refreshed or removed the row while it was inserted.
    if (nodes.value(id) != node || !node->loading)
        return;
    runner->run(catalog::folderQuery(node->folder, parentOid), this,
                [this, id](const pg::QueryOutcome &outcome) { folderLoaded(id, outcome); });
}

void BrowserModel::folderLoaded(quint64 id, const pg::QueryOutcome &outcome)
{
    Node *node = nodes.value(id);
    if (!node)
        return;
    // Removes the placeholder; listeners of the removal may refresh or remove this node, which the
    // next check catches.
    clearChildren(node);
    if (nodes.value(id) != node)
        return; // a listener refreshed or removed the row
    node->loaded = true;
    node->loading = false;

    std::vector<std::unique_ptr<Node>> rows;
    if (!outcome.error.isEmpty()) {
        rows.push_back(message(node, outcome.error, true));
    } else if (!outcome.results.empty()) {
        // Object rows inherit the folder's database, which is what their own folders and runners
        // use later.
        for (const catalog::FolderItem &item : catalog::parseFolder(node->folder, outcome.results.back())) {
            std::unique_ptr<Node> object = makeNode(NodeType::Object, node, item.name);
            object->kind = item.kind;
            object->oid = item.oid;
            object->system = item.system;
            object->detail = item.detail;
            object->database = node->database;
            rows.push_back(std::move(object));
        }
    }
    append(node, std::move(rows));
    if (nodes.value(id) != node)
        return; // a listener refreshed or removed the row while it was filled
    const QModelIndex at = indexOf(node);
    // LoadedRole has just turned true, so the row is announced as changed.
    emit dataChanged(at, at, {});
}

void BrowserModel::refresh(const QModelIndex &at)
{
    Node *node = nodeOf(at);
    // Monitoring and message rows have nothing to reload; connection rows are rebuilt from their
    // session.
    if (!node || node->type == NodeType::Monitoring || node->type == NodeType::Message)
        return;
    if (node->type == NodeType::Connection) {
        onSessionStateChanged(node->profileId);
        return;
    }
    // Only a row that was expanded or loading fetches again; an unopened row stays lazy.
    const bool wasActive = node->loaded || node->loading;
    clearChildren(node);
    node->loaded = false;
    node->loading = false;
    // A new id drops every answer still on its way for the old one.
    nodes.remove(node->id);
    node->id = nextId++;
    nodes.insert(node->id, node);
    // `at` still points at this node in the same row, because only its children and id changed.
    if (wasActive)
        fetchMore(at);
}

// ---------------------------------------------------------------- tree plumbing

std::unique_ptr<BrowserModel::Node> BrowserModel::makeNode(NodeType type, Node *parent,
                                                           const QString &label)
{
    auto node = std::make_unique<Node>();
    node->type = type;
    node->parent = parent;
    node->id = nextId++;
    node->label = label;
    // Registered at creation, before the node is in the tree; ids are never reused, since nextId
    // only grows.
    nodes.insert(node->id, node.get());
    return node;
}

std::unique_ptr<BrowserModel::Node> BrowserModel::addFolder(Node *parent, catalog::Folder folder)
{
    std::unique_ptr<Node> node = makeNode(NodeType::Folder, parent, catalog::folderTitle(folder));
    node->folder = folder;
    // The database is inherited. Nodes made without one, such as groups, keep an empty string.
    node->database = parent->database;
    return node;
}

std::unique_ptr<BrowserModel::Node> BrowserModel::message(Node *parent, const QString &text, bool error)
{
    std::unique_ptr<Node> node = makeNode(NodeType::Message, parent, text);
    node->error = error;
    return node;
}

void BrowserModel::clearChildren(Node *node)
{
    if (node->children.empty())
        return;
    // All children go in one removal range.
    beginRemoveRows(indexOf(node), 0, int(node->children.size()) - 1);
    for (const std::unique_ptr<Node> &child : node->children)
        forget(child.get());
    node->children.clear();
    endRemoveRows();
}

void BrowserModel::append(Node *parent, std::vector<std::unique_ptr<Node>> rows)
{
    if (rows.empty())
        return;
    // New rows go after the existing children.
    const int first = int(parent->children.size());
    beginInsertRows(indexOf(parent), first, first + int(rows.size()) - 1);
    for (std::unique_ptr<Node> &row : rows)
        parent->children.push_back(std::move(row));
    endInsertRows();
}

void BrowserModel::forget(Node *node)
{
    // Recursive. It only unregisters ids; the unique_ptrs still own and free the nodes.
    nodes.remove(node->id);
    for (const std::unique_ptr<Node> &child : node->children)
        forget(child.get());
}

BrowserModel::Node *BrowserModel::nodeOf(const QModelIndex &at) const
{
    if (!at.isValid() || at.model() != this)
        return nullptr;
    // The internal pointer is the Node* that index() and indexOf() put there.
    return static_cast<Node *>(at.internalPointer());
}

QModelIndex BrowserModel::indexOf(const Node *node) const
{
    if (!node)
        return {};
    // The row number is the node's position among its siblings, found by linear search.
    const std::vector<std::unique_ptr<Node>> &siblings = node->parent ? node->parent->children : roots;
    for (size_t row = 0; row < siblings.size(); ++row) {
        if (siblings[row].get() == node)
            return createIndex(int(row), 0, const_cast<Node *>(node));
    }
    TELLMORA_CHECK(false, return {}); // every node is among its parent's children
}

BrowserModel::Node *BrowserModel::connectionOf(Node *node) const
{
    // The topmost ancestor is the connection node.
    while (node && node->parent)
        node = node->parent;
    return node;
}

// ---------------------------------------------------------------- model overrides

QModelIndex BrowserModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    const std::vector<std::unique_ptr<Node>> *children = &roots;
    if (parent.isValid()) {
        Node *node = nodeOf(parent);
        if (!node || parent.column() != 0)
            return {};
        children = &node->children;
    }
    if (row >= int(children->size()))
        return {};
    return createIndex(row, 0, (*children)[size_t(row)].get());
}

QModelIndex BrowserModel::parent(const QModelIndex &at) const
{
    const Node *node = nodeOf(at);
    if (!node || !node->parent)
        return {};
    return indexOf(node->parent);
}

int BrowserModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    // The top row count is the profile count, which equals roots.size().
    if (!parent.isValid())
        return int(profiles.size());
    const Node *node = nodeOf(parent);
    return node ? int(node->children.size()) : 0;
}

int BrowserModel::columnCount(const QModelIndex &) const
{
    return 1;
}

bool BrowserModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return !profiles.empty();
    const Node *node = nodeOf(parent);
    if (!node || parent.column() > 0)
        return false;
    if (!node->children.empty())
        return true;
    // Loaded but empty, for example a folder with no objects: no expand arrow.
    if (node->loaded)
        return false;
    // Rows not loaded yet report children when they can fetch, so the view shows an expand arrow
    // before any query runs.
    return fetchesChildren(node);
}

Qt::ItemFlags BrowserModel::flags(const QModelIndex &at) const
{
    const Node *node = nodeOf(at);
    if (!node)
        return Qt::NoItemFlags;
    // Message rows can't be selected.
    if (node->type == NodeType::Message)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QVariant BrowserModel::data(const QModelIndex &at, int role) const
{
    Node *node = nodeOf(at);
    if (!node)
        return {};

    // Connection rows answer these roles from profile and session state; any other role falls
    // through to the shared switch below.
    if (node->type == NodeType::Connection) {
        const config::ConnectionProfile *p = profile(node->profileId);
        Session *s = session(node->profileId);
        const Session::State state = s ? s->state() : Session::Disconnected;
        switch (role) {
        case Qt::DecorationRole:
            return Icons::connection(p ? p->color : QString(), state == Session::Connected);
        case Qt::ToolTipRole: {
            QString text;
            if (p) {
                // Example: user postgres, host localhost, port 5432 and database app give
                // "postgres@localhost:5432/app".
                text = QStringLiteral("%1@%2:%3/%4")
                           .arg(p->user, p->host, QString::number(p->port), p->database);
                if (p->ssh.enabled)
                    text += tr("\nvia SSH %1").arg(p->ssh.host);
            }
            // In the Failed state a session exists, so `s` is used directly.
            if (state == Session::Failed && s->connectionEnded())
                text += tr("\nThe connection ended: %1\nReconnect connects again; open editor pages have "
                           "connections of their own.")
                            .arg(s->lastError().trimmed());
            else if (state == Session::Failed)
                text += QLatin1Char('\n') + s->lastError();
            else if (state == Session::Connected)
                text += tr("\nConnected, server version %1").arg(formatServerVersion(s->serverVersion()));
            return plainToolTip(text);
        }
        case Qt::FontRole:
            if (state == Session::Connected) {
                QFont font;
                font.setWeight(QFont::Bold);
                return font;
            }
            return {};
        case Qt::ForegroundRole:
            if (state == Session::Failed)
                return QColor(Qt::red);
            return {};
        case DetailRole:
            // Read by the delegate as the faint text after the name.
            if (state == Session::Failed)
                return s->connectionEnded() ? tr("connection ended") : tr("failed");
            if (state == Session::Connecting)
                return tr("connecting…");
            return {};
        default:
            break;
        }
    }

    switch (role) {
    case Qt::DisplayRole:
        return node->label;
    case Qt::DecorationRole:
        switch (node->type) {
        case NodeType::Database:
            return Icons::object(catalog::ObjectKind::Database);
        case NodeType::Folder:
        case NodeType::Group:
            return Icons::folder();
        case NodeType::Object:
            return Icons::object(node->kind);
        case NodeType::Monitoring:
            return Icons::monitoring();
        case NodeType::Message:
            // Informational messages have no icon.
            return node->error ? QVariant(Icons::error()) : QVariant();
        case NodeType::Connection:
            return {};
        }
        return {};
    case Qt::ToolTipRole:
        switch (node->type) {
        case NodeType::Object: {
            QString text = catalog::kindName(node->kind);
            if (!node->detail.isEmpty())
                text += QStringLiteral(": ") + node->detail;
            return plainToolTip(text);
        }
        case NodeType::Monitoring: {
            const std::vector<catalog::MonitoringQuery> &queries = catalog::monitoringQueries();
            if (node->monitoringIndex >= 0 && node->monitoringIndex < int(queries.size()))
                return queries[size_t(node->monitoringIndex)].description;
            return {};
        }
        case NodeType::Message:
            return plainToolTip(node->label);
        case NodeType::Connection:
        case NodeType::Database:
        case NodeType::Folder:
        case NodeType::Group:
            return {};
        }
        return {};
    case Qt::FontRole:
        if (node->type == NodeType::Message && !node->error) {
            QFont font;
            font.setStyle(QFont::StyleItalic);
            return font;
        }
        return {};
    case Qt::ForegroundRole:
        if (node->type == NodeType::Object && node->system)
            return disabledTextColor();
        if (node->type == NodeType::Message)
            return node->error ? QColor(Qt::red) : disabledTextColor();
        return {};
    case NodeTypeRole:
        return QVariant::fromValue(node->type);
    case ProfileIdRole:
        // Any row reports the profile of its top connection node.
        return connectionOf(node)->profileId;
    case DatabaseRole:
        return node->database;
    case KindRole:
        if (node->type == NodeType::Database || node->type == NodeType::Object)
            return QVariant::fromValue(node->kind);
        return {};
    case OidRole:
        return static_cast<unsigned int>(node->oid);
    case MonitoringIndexRole:
        return node->monitoringIndex;
    case DetailRole:
        return node->detail;
    case ErrorRole:
        return node->error;
    case LoadedRole:
        // True only once children are built and no query is out.
        return node->loaded && !node->loading;
    default:
        return {};
    }
}

} // namespace tellmora
