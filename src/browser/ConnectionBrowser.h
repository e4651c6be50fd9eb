#pragma once

#include "browser/ProfileSecrets.h"
#include "catalog/ObjectKind.h"
#include "config/ConnectionProfile.h"
#include "config/ProfileStore.h"
#include "session/Session.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QAction;
class QModelIndex;
class QPoint;
class QSettings;
class QTreeView;

namespace tellmora {

class BrowserModel;

// The "Connections" panel: the saved profiles with their databases, catalog
// folders, objects and monitoring entries. It owns every open Session (one per
// profile at most) and opens no pages itself: requests leave as signals.
class ConnectionBrowser : public QWidget
{
    Q_OBJECT

public:
    // The settings object must outlive the browser.
    ConnectionBrowser(QSettings &settings, bool useKeychain, QWidget *parent = nullptr);
    ~ConnectionBrowser() override;

    // Connected sessions in the order of their profiles' display names (ignoring case).
    std::vector<Session *> connectedSessions() const;
    // The current row's session when it is Connected; database then receives the
    // row's database (empty: the profile's own) and is left alone otherwise.
    Session *currentSession(QString *database = nullptr) const;

    void connectProfile(const QUuid &id);
    // False only when the user kept the session: a page's row changes not
    // saved yet, or busy editors not to be rolled back.
    bool disconnectProfile(const QUuid &id, bool confirm);
    bool reconnectProfile(const QUuid &id, bool confirm);

    QAction *newAction = nullptr;
    // When set, answers the busy-editors question instead of a message box.
    std::function<bool(const QString &question)> confirmHook;

signals:
    void sessionsChanged();
    void editorRequested(tellmora::Session *session, const QString &database);
    void monitoringRequested(tellmora::Session *session, const QString &title, const QByteArray &sql);
    void objectRequested(tellmora::Session *session, const QString &database,
                         tellmora::catalog::ObjectKind kind, unsigned oid, const QString &name);

private:
    void createActions();
    void updateActions();
    void showContextMenu(const QPoint &pos);
    void onActivated(const QModelIndex &index);
    void newConnection();
    void editConnection();
    void duplicateConnection();
    void deleteConnection();
    void refreshCurrent();
    void showDetails(const QModelIndex &index);
    QUuid currentProfile() const;
    bool editProfile(config::ConnectionProfile &profile, std::optional<QString> &password,
                     std::optional<QString> &sshSecret);
    void reportStoreError();

    void startConnect(const config::ConnectionProfile &profile);
    void openSession(const QUuid &id, const std::optional<ProfileSecrets::Collected> &collected);
    bool confirmBusy(const Session *session, Session::Closing closing);
    void onSessionStateChanged(const QUuid &id, Session::State state);

    QSettings &settings;
    config::ProfileStore profileStore;
    ProfileSecrets *secrets = nullptr;
    BrowserModel *model = nullptr;
    QTreeView *view = nullptr;
    std::map<QUuid, Session *> sessions;
    // Profiles whose connect flow is still collecting secrets: a second request
    // leaves it to that flow instead of stacking a second password prompt.
    std::set<QUuid> collecting;
    // What disconnectProfile closes the session for, in the questions it asks:
    // Delete Connection, and Connect of a failed profile, speak in their own words.
    Session::Closing closingFor = Session::Closing::Disconnect;
    QAction *editAction = nullptr;
    QAction *duplicateAction = nullptr;
    QAction *deleteAction = nullptr;
    QAction *connectAction = nullptr;
    QAction *disconnectAction = nullptr;
    QAction *reconnectAction = nullptr;
    QAction *refreshAction = nullptr;
    QAction *openEditorAction = nullptr;
    QAction *detailsAction = nullptr;
};

} // namespace tellmora
