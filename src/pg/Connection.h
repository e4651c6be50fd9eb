#pragma once

#include "pg/Result.h"
#include "pg/SocketWatcher.h"

#include <QByteArray>
#include <QList>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <libpq-fe.h>

#include <optional>
#include <utility>
#include <vector>

namespace tellmora::pg {

// One libpq connection, driven without blocking from the thread that owns it:
// all progress comes from socket activity and one timer. One query text (which
// may hold several statements) runs at a time; every result is emitted in
// arrival order, then the state returns to Ready and queryFinished() follows.
//
// Listeners may close, reopen or delete the connection from any signal; the
// connection re-checks itself after every emission.
class Connection : public QObject
{
    Q_OBJECT

public:
    enum State {
        Disconnected = 0,
        Connecting = 1,
        Ready = 2,
        Busy = 3,
        Failed = 4,
    };
    Q_ENUM(State)

    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Closes whatever was open and starts connecting. The outcome arrives as
    // stateChanged: Ready, or Failed with lastError(). Host names are looked up
    // first without blocking and handed to libpq as addresses beside the names.
    void open(const QByteArray &conninfo);
    void close();
    // Reads now what the server has sent already, as the socket's notice
    // would later: a connection the server has ended fails here and now.
    void readArrived();

    // Sends one query text. chunkRows > 0 delivers rows in results of at most
    // that many rows each. copyData answers one COPY FROM STDIN of the text.
    // False when not Ready or when sending failed. A text with a NUL byte is
    // refused: false, the connection stays Ready and lastError() says why.
    bool execute(const QByteArray &sql, int chunkRows = 0,
                 std::optional<QByteArray> copyData = std::nullopt);
    // As execute, but through the extended query protocol, where the server
    // itself refuses a text that holds more than one statement: for texts
    // that must be exactly one, whatever our reading of them says.
    bool executeOneStatement(const QByteArray &sql, int chunkRows = 0);

    // Starts a non-blocking cancel request for the running query. True when
    // it was started; false when not Busy or a request is already under way.
    // A request without an answer within the connection's time limit ends with
    // cancelFailed. Closing never waits for it; quitting waits, up to that
    // limit, for requests still under way (cancelledStatementsEnding).
    bool cancel();

    // The rest of the current row set is counted, not handed out: its rows are neither
    // copied nor emitted, and the result that ends the row set tells how many there were
    // (Result::skippedRows). For rows nobody will look at: after a cancel, past a cap.
    // Works on rows that come in chunks or single rows; does nothing while not Busy.
    void skipRows();

    // How many closed connections are still having their cancelled statement
    // seen to its end (each for at most its time limit; see close()). A
    // program that ends before then can leave a statement that waits on a
    // lock to run on, and commit, once the lock is free.
    static int cancelledStatementsEnding();
    // When the last of them gives up at the latest.
    static QDeadlineTimer cancelledStatementsDeadline();

    // Results are handed out for about this long in one go (4 ms unless
    // set); then the event loop gets its turn before the rest follow. Tests
    // set 0 to pause after every result.
    void setResultSlice(int microseconds) { m_sliceNs = qint64(microseconds) * 1000; }

    // Whether text of the query text that ended last (rows, notices, error
    // messages) may have been decoded under another client encoding than the
    // connection's own: the text changed the encoding, or may have changed it
    // and set it back, or the server sent text that was not UTF-8 (a row, a
    // column name, a notice or an error message) to a UTF8 session. A notice
    // has then said so. Read from the last result until the next execute.
    bool textMayBeMisread() const { return m_textMisread; }
    // The client encoding the connection talks: UTF8, or SQL_ASCII on a
    // SQL_ASCII database, whose bytes then come and go as stored (a UTF8
    // client would have the server refuse every value that is not UTF-8).
    QByteArray clientEncoding() const { return m_clientEncoding; }
    // The warnings the server sent with the query text that ended last, as
    // their notices read, told apart by the severity the server does not
    // translate: a COMMIT whose wait for a synchronous standby was cut short
    // says so only this way. A warning that no transaction was open is left
    // out. Read until the next execute.
    const QStringList &warnings() const { return m_warnings; }

    // PQtransactionStatus, or 4 (unknown) without a libpq connection.
    int transactionStatus() const;
    // A setting the server reports (PQparameterStatus), as it stands after the
    // last statement that changed it; empty when unknown or not connected.
    QByteArray parameterStatus(const char *name) const;
    int serverVersion() const;
    int backendPid() const;

    State state() const { return m_state; }
    QString lastError() const { return m_lastError; }

signals:
    void stateChanged(tellmora::pg::Connection::State state);
    void resultReady(const tellmora::pg::Result &result);
    void queryFinished();
    void cancelFailed(const QString &message);
    // Server notices, and the connection's own word when a statement changed
    // the client encoding (the connection sets it back to its own before the
    // query text is reported finished) or text may have been decoded under
    // another encoding. Always delivered through the event queue.
    void notice(const QString &message);

private:
    void onSocketActivity();
    bool planLookups(const PQconninfoOption *options);
    void lookupDone(quint64 generation, const QString &name, const QStringList &addresses,
                    const QString &error);
    QString withLookupErrors(const QString &text) const;
    void startConnect(const QByteArray &conninfo);
    void startConnect(const std::vector<std::pair<QByteArray, QByteArray>> &parameters);
    void connectStarted();
    void pollConnect();
    void connected();
    void startEncodingSetup();
    void readEncodingSetup();
    void readInput();
    void processResults();
    void resumeLater();
    bool takeResult(PGresult *raw);
    bool skipped(PGresult *raw);
    bool emitResult(const Result &result);
    bool sendCopyData();
    bool copyInEnded();
    void connectionLost();
    bool talksOwnEncoding() const;
    QString ownEncodingReason() const;
    void noteText(const PGresult *raw, bool notice);
    bool checksRows() const;
    void noteRows(const PGresult *raw);
    bool resetEncoding();
    void reportEncoding();
    void reportEncodingReset();
    void postNotice(const QString &text);
    void pollCancel();
    void startCancelTimer();
    bool startCancelRequest();
    void cancelSent();
    void repeatCancel();
    void failCancel(const QString &text);
    void cancelCompleted();
    bool sendQuery(const QByteArray &sql, int chunkRows);
    bool cancelUnderWay() const;
    void releaseCancel();
    void watch(bool read, bool write);
    void fail(const QString &text);
    void setState(State state);
    void cleanUp(bool closing = false);
    QString connectionError() const;
    static void receiveNotice(void *arg, const PGresult *result);

    PGconn *m_connection = nullptr;
    State m_state = Disconnected;
    QString m_lastError;
    SocketWatcher m_socketWatcher;
    QTimer m_connectTimer;
    // The connect time limit; a cancel request gets the same time for its answer.
    int m_timeLimit = 30000;
    QTimer m_cancelTimer;
    // A cancel was asked for the query text on the wire. A request that reaches
    // the server before the backend has begun the statement is dropped there,
    // so while the statement runs on, the request is sent again (with growing
    // pauses); closing the connection hands the statement to a pool thread that
    // does the same until it ends. Nothing new is sent meanwhile, so a repeat
    // can only hit the statement it was meant for.
    bool m_cancelRequested = false;
    bool m_cancelRepeating = false;
    int m_cancelRepeatDelay = 0;
    QTimer m_cancelRepeatTimer;

    // Host names of the connection string being looked up before libpq starts.
    struct HostEntry
    {
        QString name;
        bool lookup = false;  // a name, not an address, a socket folder or empty
        bool done = false;
        QStringList addresses;  // for hostaddr; one empty entry for a socket folder
        QString error;
    };
    std::vector<std::pair<QByteArray, QByteArray>> m_parameters;
    std::vector<HostEntry> m_hosts;
    QStringList m_ports;
    QList<int> m_lookupIds;
    quint64 m_lookupGeneration = 0;
    QStringList m_lookupErrors;
    // A queued call will carry on handing out results (see processResults).
    bool m_resumeQueued = false;
    qint64 m_sliceNs = 4'000'000;
    bool m_copyOutActive = false;
    std::optional<QByteArray> m_copyData;
    bool m_copyInActive = false;
    qint64 m_copyOffset = 0;
    QString m_fatalNotice;
    SocketWatcher m_cancelWatcher;

    // Results of the query text on the wire, for the encoding message.
    int m_queryResults = 0;
    bool m_queryRows = false;
    // The client encoding this connection talks (see clientEncoding()); the
    // SET that makes it SQL_ASCII runs while the state is still Connecting.
    QByteArray m_clientEncoding;
    bool m_settingEncoding = false;
    bool m_skipRows = false;    // rows of the current row set are counted, not handed out
    qint64 m_skippedRows = 0;   // rows counted so far; reported with the row set's end
    // Set while the connection's own SET puts the client encoding back.
    std::optional<QString> m_encodingChangedTo;
    QString m_encodingResetError;
    // What the user's query text on the wire brought, for textMayBeMisread:
    // text beyond a single plain result, text (rows, column names, messages)
    // that was not UTF-8, and whether the query text may change the client
    // encoding for a while.
    bool m_textCameBack = false;
    bool m_textNotUtf8 = false;
    bool m_textMayChangeEncoding = false;
    bool m_textMisread = false;
    QStringList m_warnings;

    // A query accepted while a cancel request was under way; it is sent once
    // the request completes, so the cancel cannot hit it.
    std::optional<QByteArray> m_deferredSql;
    int m_deferredChunkRows = 0;
    // The next text sent goes through the extended protocol (executeOneStatement).
    bool m_oneStatement = false;

#ifdef LIBPQ_HAS_ASYNC_CANCEL
    PGcancelConn *m_cancelConnection = nullptr;
    PostgresPollingStatusType m_cancelPoll = PGRES_POLLING_WRITING;
#else
    // The blocking cancel runs on a pool thread; its outcome is matched to the
    // request by serial, so one that belongs to a closed connection is ignored.
    bool m_cancelPending = false;
    quint64 m_cancelSerial = 0;
#endif

#ifdef LIBPQ_HAS_CHUNK_MODE
    // libpq files the command tag under the last chunk when that chunk is not
    // full, and the final result then has none: a copy of that chunk's
    // columns and tag stands in for the final result.
    PGresult *m_taggedFinal = nullptr;
    PGresult *carryCommandTag(PGresult *raw);
    static bool emptyChunk(PGresult *raw);
#else
    // Single-row mode stands in for chunked rows: rows are gathered here and
    // handed out chunkRows at a time.
    int m_chunkRows = 0;
    PGresult *m_chunk = nullptr;
    void addToChunk(PGresult *row);
    Result takeChunk();
#endif
};

} // namespace tellmora::pg
