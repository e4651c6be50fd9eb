#pragma once

#include "app/WorkspacePage.h"
#include "catalog/ObjectKind.h"
#include "catalog/rows/Export.h"
#include "editor/SqlEditor.h"
#include "pg/Connection.h"
#include "pg/Result.h"
#include "results/ResultPanel.h"
#include "results/ResultView.h"
#include "session/Session.h"
#include "sql/PsqlVariables.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QAction;
class QComboBox;
class QDialog;
class QLabel;
class QMessageBox;
class QSaveFile;
class QTimer;
class QTextStream;

namespace tellmora {

class ConnectionBrowser;

namespace catalog {
struct EditTarget;
}

// The page where a script is written and run: the SQL editor over the result
// panel, and a connection of its own to the session's server, on which every
// statement runs as a job of one queue.
//
// Split over several files: EditorPage.cpp (widgets, questions, the log),
// EditorPageConnection.cpp (sessions, the connection, status and title),
// EditorPageFiles.cpp (script files), EditorPageJobs.cpp (the job queue),
// EditorPageResults.cpp (what a statement returns: to the grid, held, or
// into an export's file),
// EditorPageRows.cpp (where the rows shown were read: their connection,
// transaction and table, the table lookup and the temporary-table check) and
// EditorPageTransactions.cpp (transactions, saving edited rows, exporting
// every row).
class EditorPage : public WorkspacePage
{
    Q_OBJECT

public:
    // One thing sent to the server. Copied into lastQuery and into the result
    // view's re-run function; moved through the queue.
    struct Job
    {
        enum class Kind : int {
            Statement = 0,        // a statement of the user's script; rows go to the grid
            Explain = 1,          // EXPLAIN (FORMAT JSON) of one statement; plan to the Plan tab
            Transaction = 2,      // transaction control or savepoints the page generates
            EditTargetLookup = 3, // the catalog query for the table behind the shown rows
            SaveChange = 4,       // one generated statement that must change exactly one row
            ExportAll = 5,        // the last query again, its rows streamed into a file
            RoleCheck = 6,        // a save's first step: the role its rows were read as is still current
            TemporaryCheck = 7,   // whether the backend holds temporary tables, for rows whose table is not known
            SettingsRecord = 8,   // what the server says of the settings the rows shown were read under
            SettingsCheck = 9,    // a re-run's first step: the settings the rows were read under still hold
        };

        // One setting as the server has it, and as a new connection of the
        // profile would get it.
        struct Setting
        {
            QByteArray name;
            QByteArray value;
            QByteArray reset;
        };

        // The export target of an ExportAll job, shared by copies of the job.
        // Released without a commit, the temporary file is discarded and an
        // existing file at path stays as it was.
        struct Sink
        {
            Sink();
            ~Sink();
            catalog::ExportOptions options;
            QString path;
            std::unique_ptr<QSaveFile> file;
            std::unique_ptr<QTextStream> stream; // destroyed before file
            int rowsWritten = 0;
        };

        Kind kind = Kind::Statement;
        QByteArray sql;                        // as sent: substituted, with any EXPLAIN prefix
        std::optional<QByteArray> copyData;    // COPY FROM STDIN data
        qint64 offset = -1;                    // of the user's statement in the document; -1: generated
        int prefixLength = 0;                  // bytes put in front of the user's statement
        std::vector<sql::PsqlVariables::Replacement> replacements; // text order
        bool runAfterFailure = false;
        bool onlyAfterFailure = false;
        QString doneMessage;                   // logged when it ends and the batch has not failed
        bool reloadsSnapshot = false;
        bool endsSave = false;                 // the COMMIT or RELEASE that makes saved edits final
        bool sentAsFinal = false;              // counted as commitInFlight when sent
        std::shared_ptr<Sink> sink;            // ExportAll only
        // How the server read its plain strings when it was sent.
        sql::PlainStrings strings = sql::PlainStrings::Standard;
        // SaveChange: the key settings (keySettings()) its rows were read under.
        QList<QByteArray> keySettings;
        // RoleCheck: the role (current_user) the rows were read as.
        QString readAs;
        // SettingsCheck: the settings the rows were read under.
        std::vector<Setting> settings;
        // EditTargetLookup: its text also reads the settings of the rows.
        bool readsSettings = false;
        // The last query run again read-only (rerunBatch): a save's refresh of
        // the grid; in a read-only transaction of the page's own, not the user's.
        bool refresh = false;
        bool ownTransaction = false;
        // Open and end the read-only wrapper of a re-run: the ends run after a
        // failure too, but only once the opening job has run.
        bool opensRerun = false;
        bool endsRerun = false;
    };

    // Answers the page's modal questions in place of a person when set (tests
    // and automation). Each gets the prepared box or dialog and returns what a
    // click would have: the clicked button (null: closed), the dialog's result,
    // or the chosen file name (empty: cancelled).
    struct Prompts
    {
        std::function<QAbstractButton *(QMessageBox &box)> box;
        std::function<int(QDialog &dialog)> dialog;
        std::function<QString(const QString &startPath)> saveFileName;
    };

    EditorPage(ConnectionBrowser *browser, const QString &title, QWidget *parent = nullptr);
    ~EditorPage() override;

    QString title() const override;
    QColor color() const override;
    bool maybeClose() override;
    bool maybeQuit() override;
    void closeCancelled() override;

    void setSession(Session *session, const QString &database);
    bool changeConnection(Session *session, const QString &database);
    bool isBlank() const;
    bool isModified() const;
    bool openFile(const QString &path, QString *error);
    bool saveFile(const QString &path, QString *error);
    bool save();
    bool saveAs();
    bool maybeSave();

    // Running (EditorPageJobs.cpp).
    void run();
    void explain(bool analyze);
    void cancel();
    void start(std::deque<Job> jobs);
    static QString preview(const QByteArray &sql);
    static Job transactionJob(const QByteArray &sql, const QString &doneMessage);

    // Transactions, saving and export (EditorPageTransactions.cpp).
    void begin();
    void commit();
    void rollback();
    // Asks what becomes of an open transaction or a running statement before
    // what (closing, switching) and carries the answer out at once: true once
    // it is done, false for Cancel or when it could not be done. A page about
    // to close (closing) stays when its COMMIT is answered with a warning.
    bool maybeEndTransaction(const QString &what, bool closing);
    void saveChanges(bool confirm);
    void exportAll(const catalog::ExportOptions &options, const QString &path);

    Session *session() const { return m_session; }
    QString database() const { return m_database; }
    QString filePath() const { return m_filePath; }
    SqlEditor *editor() const { return m_editor; }
    ResultPanel *resultPanel() const { return m_resultPanel; }
    pg::Connection *connection() const { return m_connection; }
    bool isRunning() const { return m_current.has_value(); }
    const std::optional<Job> &lastQueryJob() const { return m_lastQuery; }

    QAction *runAction = nullptr;
    QAction *explainAction = nullptr;
    QAction *explainAnalyzeAction = nullptr;
    QAction *cancelAction = nullptr;
    QAction *beginAction = nullptr;
    QAction *commitAction = nullptr;
    QAction *rollbackAction = nullptr;
    QAction *reconnectAction = nullptr;
    QAction *disconnectAction = nullptr;

    Prompts prompts;

signals:
    void runningChanged(bool running);
    void objectRequested(tellmora::Session *session, const QString &database, tellmora::catalog::ObjectKind kind,
                         uint oid);

private:
    // The connection's transaction status, as PQtransactionStatus reports it.
    static constexpr int TransactionIdle = 0;
    static constexpr int TransactionActive = 1;  // a text still running
    static constexpr int TransactionOpen = 2;
    static constexpr int TransactionFailed = 3;
    static constexpr int TransactionUnknown = 4; // no connection to ask
    static bool holdsTransaction(int status)
    {
        return status == TransactionActive || status == TransactionOpen || status == TransactionFailed;
    }

    // Construction (EditorPage.cpp); sessions, the connection, status and
    // title (EditorPageConnection.cpp).
    void createActions();
    void buildLayout();
    void connectSignals();
    void updateSessions();
    void onConnectionState(tellmora::pg::Connection::State state);
    void updateActions();
    void updateStatus();
    void updateTargetColor();
    // shown, when given, is what the running statement's view shows instead.
    void dropConnection(const QString &message, const QString &shown = QString());
    void noteLostTransaction(int status);
    // Whether a transaction was open on the connection just before it ended:
    // while a text runs the server reports none, and the status before it,
    // or a text that may have opened one of its own, decides.
    int statusAtLoss(int status) const;
    // Whether the text says what was logged already as the last failure,
    // or as a statement's FATAL error: libpq's own tail aside.
    bool failureLogged(const QString &text) const;
    // The line that tells what brings the page back when only it lost its
    // connection, and the text of a failed session.
    QString notConnectedText(const QString &name) const;
    QString connectionFailedText(const QString &name, const QString &reason) const;
    // Tells why the page still has its connection when the profile's ended.
    void logProfileConnectionEnded(const QString &name);
    // The running job's text may commit a transaction: a COMMIT, END or
    // COMMIT AND CHAIN of the open one (the toolbar's, a save's own, or
    // typed), a COMMIT PREPARED or a PREPARE TRANSACTION; once sent, nothing
    // can roll it back, and a connection ending before its answer leaves the
    // outcome unknown.
    bool commitInFlight() const;
    // The job on its way is a PREPARE TRANSACTION, and no COMMIT: the
    // transaction is made to outlive the session rather than committed.
    bool prepareInFlight() const;
    QString lostCommitText() const;
    void onConnectionChosen(int index);
    void onSnapshotChanged(const QString &database);
    void openConnection();
    // The database as connected: the profile's own when the page names none.
    static QString databaseOf(const Session &session, const QString &database);
    QString effectiveDatabase() const;
    sql::PlainStrings plainStrings() const;
    QString displayName() const;
    static QString connectionName(const Session &session, const QString &database);
    QString titleText(bool modifiedMark) const;
    QAbstractButton *ask(QMessageBox *box);
    // What the page was sending as a question was asked: the answer is to
    // that, and the queue runs on while the question is open.
    struct Asked
    {
        quint64 finalsSent = 0;
    };
    Asked asking() const { return {m_finalsSent}; }
    // After an answer that lets what go on: true when it still holds. A
    // COMMIT or a save's end sent meanwhile, or a COMMIT on its way, cannot
    // be rolled back or discarded: the COMMIT is waited for (the Committing
    // box), Messages says what became of it and that what is called off, and
    // the answer is false.
    bool answerHolds(const Asked &asked, const QString &what);
    // maybeClose and maybeQuit: what names the close in the page's words.
    bool closeFor(const QString &what);
    // Transactions (EditorPageTransactions.cpp).
    bool rollBackBefore(const QString &what);
    // A COMMIT on its way (commitInFlight) cannot be rolled back: waits for
    // its answer in the box of the commit wait, where Stop Waiting closes
    // the connection. True when it was answered and what may go on: with a
    // warning or without an answer a page about to close stays, so that its
    // Messages can be read. True at once without such a COMMIT.
    bool awaitCommitBefore(const QString &what, bool closing);
    // Runs the jobs and waits for them as waitForBatchEnd does: false when
    // the page went meanwhile; completed as m_onBatchEnd gets it, sent when
    // the first job went out. A job still current afterwards got no answer.
    bool runAndWait(std::deque<Job> jobs, bool *completed, bool *sent, const QDeadlineTimer &deadline,
                    const QString &waiting = QString());
    // Serves events until the running batch ends; gives up earlier, the job
    // still current, at the deadline, at a failed cancel (when cancelFailed
    // is given) or when the user stops waiting in the box that shows the
    // waiting text (when given). False when the page went meanwhile.
    bool waitForBatchEnd(const QDeadlineTimer &deadline, const QString &waiting, bool *cancelFailed);
    // Closes the connection in place of an answer that did not come, and
    // connects anew. The message's placeholder left takes the connection's name.
    void giveUpConnection(const QString &message);
    int runDialog(QDialog *dialog);

    // The queue (EditorPageJobs.cpp).
    void startNext();
    void finishAll();
    void onResult(const tellmora::pg::Result &result);
    void onFinished();
    void finishStatement(const Job &job, qint64 elapsed);
    void finishExport(const Job &job, qint64 elapsed);
    QByteArray substitute(const QByteArray &sql, Job &job);
    void markError(const Job &job, int position, const QString &message);
    bool refuseUndecodedBytes(const std::vector<SqlEditor::Piece> &pieces);
    void reloadSnapshot();
    void beginRows(const Job &job);
    struct HeldRows;
    void hold(HeldRows next);
    void showWithoutRows(const Job &job, const QString &text, bool error);
    void showCurrentFailure(const QString &message);
    void finishStatementAtLoss();
    void showHeld();
    void dropHeld();
    void log(const QString &text, bool error = false);
    // Logs, as an error, text with the warnings of the COMMIT that just
    // ended for its placeholder; their notices, still on their way, are
    // then not logged again.
    void logCommitWarnings(const QString &text, const QStringList &warnings);
    // Logs the warnings held for a COMMIT's outcome that no line said,
    // unless a wait for that outcome is still to say them.
    void releaseHeldWarnings();
    // The settings the server reports that decide how a key's text reads
    // back, as they stand: DateStyle, IntervalStyle, TimeZone,
    // client_encoding and standard_conforming_strings.
    QList<QByteArray> keySettings() const;
    // Why keys of rows read between the settings sent and ended may name
    // other rows now; empty when no setting changed.
    QString keySettingsChanged(const QList<QByteArray> &sent, const QList<QByteArray> &ended) const;
    // Running the last query again ("All rows", a save's refresh): why it may
    // not run now (empty when it may), and the read-only batch that runs it.
    QString rerunRefusal(bool exporting) const;
    // Reads the settings of the rows' record (EditorPageRows.cpp).
    static QByteArray settingsQuery();
    std::deque<Job> rerunBatch(Job job, bool exporting) const;
    void noteSavedRowsLeftOut();

    // Where the rows shown were read (EditorPageRows.cpp). Rows whose
    // connection or transaction has ended are ended as a statement without
    // rows ends them: the grid shows why, and nothing runs again for them.
    struct RowsContext
    {
        QPointer<Session> session;
        QString database; // as connected: the profile's own when the page names none
        QString name;     // the connection as the user knows it
        // The page's backend they were read on (m_backendSerial then).
        quint64 backend = 0;
        bool inTransaction = false; // read, or saved to, in a transaction not committed yet
        // A statement later in their text ended their transaction: the one
        // open now, if any, is not theirs.
        bool transactionChangedAfter = false;
        // Returned by a FETCH, which never says which rows of its cursor's
        // table they are.
        bool fetched = false;
        // What the server said of the settings their names and rows depend
        // on, read after their text ended; while not known, why not.
        std::optional<std::vector<Job::Setting>> settings;
        QString settingsUnknown;
        // That end came while their table was, or may have been, a temporary
        // one, which may have ended with it (ON COMMIT DROP).
        bool temporaryMayHaveEnded = false;
        // Read from a temporary table, or, their table not known, on a backend
        // holding some: either ends with that backend. Unknown until the
        // lookup or the check answers, and ending with the backend as well.
        enum class Temporary { Unknown, No, Maybe, Yes };
        Temporary temporary = Temporary::Unknown;
    };
    void noteRowsRead();
    bool rowsReadHere() const;
    // The page's connection is Ready on the backend the rows were read on,
    // whose temporary tables and settings their query's names resolve under.
    bool rowsOnTheirBackend() const;
    // The rows' settings: read with the table lookup, or on their own.
    bool maySendSettingsQuery();
    void readRowsSettings();
    void finishSettingsRecord(const Job &job);
    std::optional<std::vector<Job::Setting>> settingsOf(const std::vector<pg::Result> &results) const;
    QString settingsChanged(const std::vector<Job::Setting> &read, const std::vector<Job::Setting> &now) const;
    void finishSettingsCheck(const Job &job);
    // The first setting (or the role) the rows were read under that a new
    // connection would not have, so their edits could not be saved on it;
    // empty when none, or when the rows have no edits and can get none.
    // Unknown settings count as such.
    QString notSaveableElsewhere() const;
    bool rowsEndWith(const Session *session, const QString &database) const;
    bool maybeDiscardEdits(const Session *session, const QString &database);
    // Asked before the page's session closes (Disconnect, Delete Connection)
    // or reconnects, on the session's behalf: at a reconnect only rows that
    // end with the connection are asked about.
    bool maybeDiscardEditsAtSessionClose(Session::Closing closing, const QString &what);
    bool savingEdits() const;
    // The question asked before row edits not saved yet are dropped (Run
    // Again, closing, switching, disconnecting): true for Discard; false for
    // Cancel, a closed box, or a page gone meanwhile. With what (the action
    // asked for), the answer is looked at again (answerHolds).
    bool askDiscardRowEdits(const QString &title, const QString &text, const QString &what = QString());
    void endRows(const QString &reason);
    void endRowsOfOtherConnection(const Session *session, const QString &database);
    void endRowsOfLostTransaction();
    void noteTransactionJob(const Job &job);
    void noteTextRows();
    void noteTextTag(const QByteArray &tag);
    void noteTextEnded(const Job &job);
    bool endRowsRolledBackInText();
    void noteRowsTable(catalog::EditTarget &target);
    // The rows' table looked up, and the temporary-table check.
    void lookUpEditTarget();
    void checkTemporaryTables();
    void noteLookupResult(const tellmora::pg::Result &result);
    void restoreLookupSavepoint(const Job &job);
    void finishLookup(const Job &job);
    void finishTemporaryCheck();

    ConnectionBrowser *m_browser;
    QString m_baseTitle;
    QString m_filePath;
    SqlEditor *m_editor;
    ResultPanel *m_resultPanel;
    QComboBox *m_connectionBox;
    QLabel *m_statusLabel;
    QLabel *m_transactionLabel;
    QPointer<Session> m_session;
    QString m_database;
    pg::Connection *m_connection;
    bool m_reconnecting = false;
    // The session failed because only its own connection ended, and this
    // page kept its connection: told once, dropped at Reconnect.
    bool m_keptConnection = false;
    // The transaction status when the connection was last Ready, and the text
    // its last failure, or a statement's FATAL error, was logged with: a
    // FATAL notice, or the failure after that error, repeats it.
    int m_knownTransactionStatus = 0;
    QString m_failureLogged;
    QStringList m_warningsLogged;
    // Warnings of a COMMIT read before its answer, and whether a wait for
    // that answer will say them.
    QStringList m_warningsHeld;
    bool m_commitOutcomeAwaited = false;

    // The bytes of a script file that is not valid UTF-8, as read: saved back
    // unchanged while the text is unmodified, never replaced unasked.
    std::optional<QByteArray> m_undecodedFile;
    // That file held NUL bytes, which the editor shows as U+FFFD.
    bool m_fileHadNul = false;

    // Execution state.
    std::deque<Job> m_queue;
    std::optional<Job> m_current;
    QElapsedTimer m_timer;
    bool m_batchFailed = false;
    bool m_rowsShown = false;
    qint64 m_rowsFetched = 0;
    QByteArray m_lastTag;
    bool m_stoppedAtLimit = false;
    bool m_cancelledAtLimit = false; // the row cap's cancel really stopped the statement
    QByteArray m_failedState;        // SQLSTATE of the current job's error; empty while none
    int m_rowLimit = 100000;
    sql::PsqlVariables m_variables;
    std::optional<Job> m_lastQuery;  // the Statement whose rows the grid shows, partial ones included
    bool m_lastQueryMisread = false; // its rows' text may have been decoded under another encoding
    std::optional<RowsContext> m_rowsContext; // of the rows of lastQuery
    // Of the rows the running text shows: not committed yet by a later
    // statement of the text, and rolled back by one.
    bool m_textRowsOpen = false;
    bool m_textRowsRolledBack = false;
    // The rows' own statement has ended; a later one of the text may have
    // changed them unseen, or the role they were read as: why they are
    // read-only then. Whether the text may change the role, once read.
    bool m_textRowsEnded = false;
    QString m_textRowsChangedLater;
    // A later statement of that text ended the transaction; the rows' own
    // statement was a FETCH.
    bool m_textRowsTransactionChanged = false;
    bool m_textRowsFetched = false;
    // Counts the ends of the page's connection: one value per backend.
    quint64 m_backendSerial = 0;
    // After the rows' own statement: another statement of the text ran; the
    // rows' statement took a snapshot (so a query after it in the
    // transaction is not the first).
    bool m_textRowsFollowed = false;
    bool m_textRowsSnapshot = false;
    // Why the settings of the rows just shown cannot be read; empty when they can.
    QString m_rowsSettingsUnknown;
    // The opening job of the running batch's read-only wrapper has run.
    bool m_rerunOpen = false;
    // Rows the save added that are not shown as saved: the server filled in
    // some of their cells.
    int m_savedRowsLeftOut = 0;
    std::optional<bool> m_textChangesRole;
    QString m_lastQueryChangedLater; // of the rows of lastQuery
    // The key settings when the current job was sent, and when lastQuery was
    // sent and ended. Servers report a change only as the query text ends:
    // rows read after a change in the same text show as the two differing.
    QList<QByteArray> m_settingsSent;
    QList<QByteArray> m_lastQuerySettingsSent;
    QList<QByteArray> m_lastQuerySettings;
    std::vector<pg::Result> m_lookupResults;
    QString m_lookupError;
    bool m_lookupDeferred = false; // the rows shown get their lookup when the batch ends
    qint64 m_rowsKept = 0; // rows of the current result put in the grid; the rest of a capped result is dropped
    bool m_resultEnded = false; // the current job's last result set is complete: more rows begin a new grid
    bool m_failedAfterRows = false; // the current job's error came after its shown rows were complete
    // What a statement shows that a later statement of the same batch
    // replaces: its rows or its message reach the result view only when the
    // batch ends or dwells on them.
    struct HeldRows
    {
        Job job;
        std::vector<pg::Result> results;
        bool finished = false;
        QString status; // the footer, or the message
        bool allFetched = true;
        bool message = false;
    };
    std::optional<HeldRows> m_held;
    bool m_holding = false; // the current statement's rows go to `m_held`
    QTimer *m_heldTimer = nullptr;
    // The connection state and transaction status the status line and the
    // transaction mark last showed, to skip repeats.
    int m_statusShown = -1;
    // Likewise what the actions and the view's hint were last set for.
    int m_actionsShown = -1;
    int m_statusBeforeJob = 0; // transaction status when the current job was sent
    // The running batch began with a BEGIN of the page's own (a save or an
    // EXPLAIN ANALYZE outside a transaction): until it ends, any transaction
    // open is that batch's, not the user's.
    bool m_batchOwnsTransaction = false;
    // Called once when the running batch ends: true when every job that was
    // to run ran without failure.
    std::function<void(bool completed)> m_onBatchEnd;
    // A transaction question, or the wait after its answer, is under way:
    // another close or switch of the page meanwhile is refused.
    bool m_endingTransaction = false;
    // Counts the jobs sent that make a transaction's work final, by the
    // rule of commitInFlight (a COMMIT typed or joined, a save's own COMMIT;
    // not a save's RELEASE inside the user's transaction, which stays open);
    // the last of them was a save's, and how it ended.
    quint64 m_finalsSent = 0;
    bool m_lastFinalSaved = false;
    enum class FinalEnd { OnItsWay, Committed, Failed };
    FinalEnd m_lastFinalEnd = FinalEnd::OnItsWay;
    // The warnings it was answered with: the jobs that follow it (what the
    // page asks of the rows shown) have warnings() of their own. Whether
    // its own line in Messages said them (the toolbar's Commit, a save's):
    // a wait for it says them no more.
    QStringList m_lastFinalWarnings;
    bool m_lastFinalWarned = false;
    // What the page's close is called in its words (closing it, quitting).
    QString m_closingFor;
    // What the last transaction question carried out, told again should the
    // close it was asked for be called off.
    enum class Ended { Nothing, RolledBack, Committed };
    Ended m_endedAtQuestion = Ended::Nothing;
};

} // namespace tellmora
