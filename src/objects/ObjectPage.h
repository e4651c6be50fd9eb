#pragma once

#include "app/WorkspacePage.h"
#include "catalog/ObjectKind.h"
#include "catalog/details/Details.h"
#include "catalog/diagram/Erd.h"
#include "pg/Result.h"
#include "session/Session.h"

#include <QFuture>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <vector>

class QAction;
class QLabel;
class QTabWidget;
class QTableView;

namespace tellmora {

class ErdView;
class ResultTextView;

// The page that describes one database object: header, message line, and
// tabs with the overview, the detail sections, the definition and, for
// databases, schemas and tables, the diagram (loaded when first shown). All
// queries run on the session's runner for the object's database; answers of
// an earlier batch are told apart by a generation counter and ignored.
class ObjectPage : public WorkspacePage
{
    Q_OBJECT

public:
    // Asks for a file name to save the diagram to (title, proposed path, filter);
    // the standard save dialog unless replaced.
    using SaveFileAsker = std::function<QString(QWidget *parent, const QString &title, const QString &path,
                                                const QString &filter)>;

    ObjectPage(Session *session, const QString &database, catalog::ObjectKind kind, unsigned oid,
               const QString &name, QWidget *parent = nullptr);
    ~ObjectPage() override;

    QString title() const override { return m_title; }
    QColor color() const override;

    Session *session() const { return m_session; }
    QString database() const { return m_database; }
    catalog::ObjectKind kind() const { return m_kind; }
    unsigned oid() const { return m_oid; }
    const catalog::ObjectDetail &detail() const { return m_detail; }
    const catalog::ErdGraph &graph() const;
    ErdView *erdView() const { return m_erdView; }

    // Runs the detail queries anew (also Ctrl+R inside the page).
    void refresh();
    // The profile of the session the page was made for, also while it has none.
    const QUuid &profileId() const { return m_profileId; }
    // A Disconnect leaves the page without a session. A session of the page's profile then
    // takes its place, and the object is read again once that session is connected; any
    // other session, or one while the page still has its own, changes nothing.
    void follow(Session *session);

    // The file name proposed for saving the diagram: the title with characters
    // that file systems refuse replaced by "_", and the filter's first suffix.
    static QString proposedFileName(const QString &title, const QString &filter);
    void setSaveFileAsker(SaveFileAsker asker) { m_askSaveFile = std::move(asker); }
    // Asks for a file name, completes it with the filter's suffix where it has
    // none of a format, asks before replacing a completed name's file, writes.
    void exportDiagram(const QString &filter);
    void copyDiagram(bool mermaid);

signals:
    void objectRequested(tellmora::Session *session, const QString &database, tellmora::catalog::ObjectKind kind,
                         unsigned oid);
    void reconnectRequested(tellmora::Session *session);
    void disconnectRequested(tellmora::Session *session);

private:
    void attach(Session *session);
    void onSessionState();
    void showMessage(const QString &text, bool error);
    void showDetail(const catalog::ObjectDetail &detail);
    QTableView *makeDetailTable(const catalog::DetailSection &section, QWidget *parent);
    void loadDiagram();
    void placeDiagram(quint64 generation, QFuture<catalog::ErdGraph> tables, pg::Result keys);
    void showDiagramError(const QString &text);
    bool mayReplace(const QString &path);
    void takeOutOfTabs(QWidget *widget);
    void clearTabs();

    QPointer<Session> m_session;
    QUuid m_profileId;
    QString m_database;
    catalog::ObjectKind m_kind;
    unsigned m_oid;
    QString m_title;
    catalog::ObjectDetail m_detail;
    QLabel *m_headerLabel;
    QAction *m_reconnectAction;
    QAction *m_disconnectAction;
    QLabel *m_messageLabel;
    QTabWidget *m_tabs;
    ResultTextView *m_definitionView;
    ErdView *m_erdView = nullptr;
    QWidget *m_diagramPage = nullptr;
    QLabel *m_diagramMessage = nullptr;
    bool m_diagramLoaded = false;
    quint64 m_generation = 0;
    SaveFileAsker m_askSaveFile;
};

} // namespace tellmora
