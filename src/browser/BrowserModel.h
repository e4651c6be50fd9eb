/*
 * Declares the tree model of the connections panel and its Node. Each Node owns its children
 * through unique_ptr and keeps a plain pointer to its parent. The model keeps the top nodes in
 * `roots`, parallel to `profiles`, and a flat id-to-node map that asynchronous answers use to find
 * their row. Most Node fields matter only for some NodeTypes, and the Role values expose them to
 * views and to the delegate.
 */
#pragma once

#include "catalog/Folders.h"
#include "catalog/ObjectKind.h"
#include "config/ConnectionProfile.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QPointer>
#include <QUuid>

#include <memory>
#include <vector>

namespace tellmora {

class Session;

namespace pg {
struct QueryOutcome;
}

// The tree of the connections panel: profiles, their databases, catalog folders,
// objects and monitoring entries, filled lazily. Asynchronous answers find their
// row by node id only, so answers for rows that are gone are simply dropped.
class BrowserModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    // Connection rows are the top level; Folder rows load objects by query; Group rows hold fixed
    // monitoring entries and folders; Message rows are unselectable placeholders or errors.
    enum class NodeType {
        Connection,
        Database,
        Folder,
        Group,
        Object,
        Monitoring,
        Message,
    };
    Q_ENUM(NodeType)

    enum Role {
        NodeTypeRole = Qt::UserRole + 1, // 257
        ProfileIdRole,                   // 258
        DatabaseRole,                    // 259
        KindRole,                        // 260
        OidRole,                         // 261
        MonitoringIndexRole,             // 262
        DetailRole,                      // 263
        ErrorRole,                       // 264
        LoadedRole,                      // 265
    };

    struct Node
    {
        NodeType type = NodeType::Connection;
        Node *parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        // Changes on refresh, so answers for the old id are dropped.
        quint64 id = 0;
        QString label;
        // The faint text after the name, also shown in the object's tool tip.
        QString detail;
        // System objects are drawn in grey.
        bool system = false;
        bool error = false;
        // Set only on connection nodes; other rows reach it through their top ancestor.
        QUuid profileId;
        QString database;
        catalog::Folder folder = catalog::Folder::Schemas;
        catalog::ObjectKind kind = catalog::ObjectKind::Table;
        // Parent key for folder queries on objects; 0 for a database row built from the profile.
        quint32 oid = 0;
        // 0 or 1 on group rows, matched against each monitoring query's group.
        int group = 0;
        int monitoringIndex = -1;
        // loaded: children built, even when there are none. loading: a fetch is queued or a query
        // is out.
        bool loaded = false;
        bool loading = false;
        // Connection rows: bumped whenever the row's children are rebuilt, so a
        // database list asked for by an earlier build is recognised and dropped.
        quint64 generation = 0;
    };

    explicit BrowserModel(QObject *parent = nullptr);
    ~BrowserModel() override;

    void setProfiles(const std::vector<config::ConnectionProfile> &profiles);
    void addProfile(const config::ConnectionProfile &profile);
    void updateProfile(const config::ConnectionProfile &profile);
    void removeProfile(const QUuid &id);
    QModelIndex profileIndex(const QUuid &id) const;
    const config::ConnectionProfile *profile(const QUuid &id) const;

    void setSession(const QUuid &id, Session *session);
    Session *session(const QUuid &id) const;
    Session *sessionOf(const QModelIndex &index) const;

    void refresh(const QModelIndex &index);

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    void fetchMore(const QModelIndex &parent) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void onSessionStateChanged(const QUuid &id);
    void populateConnection(Node *node);
    void databasesLoaded(quint64 id, quint64 generation, const pg::QueryOutcome &outcome);
    void runFetch(quint64 id);
    void addStaticChildren(Node *node);
    void loadFolder(Node *node);
    void folderLoaded(quint64 id, const pg::QueryOutcome &outcome);
    void clearChildren(Node *node);
    void append(Node *parent, std::vector<std::unique_ptr<Node>> rows);
    void forget(Node *node);

    static bool fetchesChildren(const Node *node);
    std::unique_ptr<Node> makeNode(NodeType type, Node *parent, const QString &label);
    std::unique_ptr<Node> addFolder(Node *parent, catalog::Folder folder);
    Node *nodeOf(const QModelIndex &index) const;
    QModelIndex indexOf(const Node *node) const;
    Node *connectionOf(Node *node) const;
    std::unique_ptr<Node> message(Node *parent, const QString &text, bool error);
    int profilePosition(const QUuid &id) const;

    // Row i here belongs to profiles[i].
    std::vector<std::unique_ptr<Node>> roots;
    std::vector<config::ConnectionProfile> profiles;
    // QPointer, so a deleted session reads as none.
    QHash<QUuid, QPointer<Session>> sessions;
    // Plain pointers into the tree; forget removes the entries before the nodes are freed.
    QHash<quint64, Node *> nodes;
    // Starts at 1 and only grows, so no id is given twice.
    quint64 nextId = 1;
};

} // namespace tellmora
