#include "pg/Connection.h"

#include <QFutureWatcher>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <cerrno>
#include <poll.h>

namespace tellmora::pg {

namespace {

// COPY data goes to libpq in pieces of this size, each after a complete flush.
constexpr qsizetype copyPiece = 65536;
// Results still taken from libpq once the connection is found lost.
constexpr int drainLimit = 16;
// Time limit when the connection string sets none.
constexpr int defaultTimeLimit = 30000;
// The client encoding of every connection, as the server names it; on a
// SQL_ASCII database the connection talks SQL_ASCII instead (see pollConnect).
constexpr char utf8[] = "UTF8";
constexpr char sqlAscii[] = "SQL_ASCII";
// Pauses before a cancel request is sent again while its statement runs on.
constexpr int firstCancelRepeat = 500;
constexpr int longestCancelRepeat = 4000;

// Milliseconds from connect_timeout (or PGCONNECT_TIMEOUT, as libpq reads it);
// 0 means no limit: "0", a negative value or a value that is not a number.
int timeLimitOf(const PQconninfoOption *options)
{
    QByteArray text;
    for (const PQconninfoOption *option = options; option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, "connect_timeout") == 0 && option->val && *option->val) {
            text = option->val;
            break;
        }
    }
    if (text.isEmpty())
        text = qgetenv("PGCONNECT_TIMEOUT");
    if (text.isEmpty())
        return defaultTimeLimit;
    bool ok = false;
    const qint64 seconds = text.trimmed().toLongLong(&ok, 10);
    if (!ok || seconds < 1)
        return 0;
    return int(qMin<qint64>(seconds, INT_MAX / 1000) * 1000);
}

// The time a cancel request gets for its answer: the connection's time limit;
// a connection without one still gives up on a silent request.
int cancelLimit(int timeLimit)
{
    return timeLimit >= 1 ? timeLimit : defaultTimeLimit;
}

// Closed connections whose cancelled statement a pool thread is seeing to its end.
std::atomic<int> endingStatements{0};
// The latest time (ms since the epoch) at which one of them gives up.
std::atomic<qint64> endingUntil{0};

// Cancel requests run here, never on the global pool that the editor's jobs
// use. The pool is never destroyed: destroying a pool waits for its threads,
// and a request stuck on a frozen network must not hold up the program's exit.
QThreadPool *cancelPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(64);
        return created;
    }();
    return pool;
}

#ifdef LIBPQ_HAS_ASYNC_CANCEL
// Completes a cancel request whose connection was closed meanwhile, so that it
// still reaches the server. Runs on a pool thread and may block there.
void finishCancel(PGcancelConn *request, PostgresPollingStatusType last, int timeLimit)
{
    const QDeadlineTimer deadline(timeLimit);
    while (last == PGRES_POLLING_READING || last == PGRES_POLLING_WRITING) {
        pollfd descriptor{};
        descriptor.fd = PQcancelSocket(request);
        descriptor.events = last == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (descriptor.fd < 0 || deadline.hasExpired())
            break;
        if (::poll(&descriptor, 1, int(qMax<qint64>(1, deadline.remainingTime()))) <= 0)
            break;
        last = PQcancelPoll(request);
    }
    PQcancelFinish(request);
}
#else
struct CancelOutcome
{
    bool sent = false;
    QString error;
};
#endif

// One blocking cancel request for the statement running on the connection.
void sendCancel(PGconn *connection)
{
#ifdef LIBPQ_HAS_ASYNC_CANCEL
    if (PGcancelConn *request = PQcancelCreate(connection)) {
        PQcancelBlocking(request);
        PQcancelFinish(request);
    }
#else
    if (PGcancel *request = PQgetCancel(connection)) {
        char buffer[256] = {};
        PQcancel(request, buffer, int(sizeof buffer));
        PQfreeCancel(request);
    }
#endif
}

void ignoreNotice(void *, const PGresult *) {}

bool identifierByte(char c)
{
    const auto u = uchar(c);
    return u >= 0x80 || u == '_' || u == '$' || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

// The word of the text at [at, at + word.size()) is word, in any case, and
// stands alone (no identifier byte on either side).
bool wordAt(QByteArrayView text, qsizetype at, QByteArrayView word)
{
    if (at < 0 || at + word.size() > text.size())
        return false;
    if (qstrnicmp(text.data() + at, word.size(), word.data(), word.size()) != 0)
        return false;
    const qsizetype end = at + word.size();
    return (at == 0 || !identifierByte(text[at - 1])) && (end == text.size() || !identifierByte(text[end]));
}

// The word that ends before at, white space skipped: [start, end).
std::pair<qsizetype, qsizetype> wordBefore(QByteArrayView text, qsizetype at)
{
    qsizetype end = at;
    while (end > 0 && QByteArrayView(" \t\r\n\f").contains(text[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && identifierByte(text[start - 1]))
        --start;
    return {start, end};
}

bool isWordBefore(QByteArrayView text, qsizetype at, const char *word)
{
    const auto [start, end] = wordBefore(text, at);
    return end - start == qsizetype(qstrlen(word)) && wordAt(text, start, word);
}

// The query text may change the client encoding for a while: it names the
// setting (SET, set_config(), a function's SET clause, RESET, pg_settings)
// or says SET NAMES. Servers report only the encoding in force when a query
// text ends, so a change undone within the text shows nowhere else. Only
// SHOW and current_setting() are known to read it; any other mention counts,
// in strings and comments too: a false alarm costs a warning and rows that
// cannot be edited, a missed one wrong text that an edit would write back.
bool mayChangeEncoding(QByteArrayView sql)
{
    static constexpr QByteArrayView setting("client_encoding");
    static constexpr QByteArrayView names("names");
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const char c = char(sql[i] | 0x20);
        if (c == 'c' && wordAt(sql, i, setting)) {
            if (isWordBefore(sql, i, "show"))
                continue;
            // current_setting('client_encoding')
            qsizetype at = i;
            if (at > 0 && sql[at - 1] == '\'') {
                at = wordBefore(sql, at - 1).second;
                if (at > 0 && sql[at - 1] == '(' && isWordBefore(sql, at - 1, "current_setting"))
                    continue;
            }
            return true;
        }
        if (c == 'n' && wordAt(sql, i, names)) {
            // SET NAMES, SET SESSION NAMES, SET LOCAL NAMES; never followed
            // by "=", which makes it an UPDATE's SET of a column "names".
            qsizetype next = i + names.size();
            while (next < sql.size() && QByteArrayView(" \t\r\n\f").contains(sql[next]))
                ++next;
            if (next < sql.size() && sql[next] == '=')
                continue;
            for (const char *before : {"set", "session", "local"}) {
                if (isWordBefore(sql, i, before))
                    return true;
            }
        }
    }
    return false;
}

// Owns a connection that was closed while a cancel was asked for its
// statement, on a pool thread: waits for the statement to end, sending the
// request again while it runs on, then finishes the connection. The server
// then rolls back whatever the statement's transaction did. Gives up after the
// time limit, as closing at once would.
void endCancelledStatement(PGconn *connection, int timeLimit)
{
    const QDeadlineTimer deadline(timeLimit);
    int pause = firstCancelRepeat;
    QDeadlineTimer repeat(pause);
    while (!deadline.hasExpired()) {
        const int flushed = PQflush(connection);
        if (flushed < 0)
            break;
        pollfd descriptor{};
        descriptor.fd = PQsocket(connection);
        descriptor.events = short(POLLIN | (flushed == 1 ? POLLOUT : 0));
        if (descriptor.fd < 0)
            break;
        const qint64 wait = qMin(repeat.remainingTime(), deadline.remainingTime());
        const int ready = ::poll(&descriptor, 1, int(std::clamp<qint64>(wait, 0, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (descriptor.revents & ~POLLOUT)) {
            if (!PQconsumeInput(connection))
                break;
            bool ended = false;
            while (!ended && !PQisBusy(connection)) {
                PGresult *result = PQgetResult(connection);
                if (!result) {
                    ended = true;
                    break;
                }
                const ExecStatusType status = PQresultStatus(result);
                PQclear(result);
                // A COPY ends with the connection.
                ended = status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
            }
            if (ended)
                break;
        }
        if (ready == 0 && repeat.hasExpired()) {
            sendCancel(connection);
            pause = qMin(pause * 2, longestCancelRepeat);
            repeat.setRemainingTime(pause);
        }
    }
    PQfinish(connection);
}

} // namespace

Connection::Connection(QObject *parent)
    : QObject(parent)
    , m_socketWatcher(this)
    , m_connectTimer(this)
    , m_cancelTimer(this)
    , m_cancelRepeatTimer(this)
    , m_cancelWatcher(this)
{
    m_connectTimer.setObjectName(QStringLiteral("connectTimer"));
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_state == Connecting)
            fail(withLookupErrors(tr("Timed out connecting to the server")));
    });
    m_cancelTimer.setObjectName(QStringLiteral("cancelTimer"));
    m_cancelTimer.setSingleShot(true);
    connect(&m_cancelTimer, &QTimer::timeout, this, [this] {
        if (cancelUnderWay())
            failCancel(tr("The server did not answer the cancel request within %1 s")
                           .arg(m_cancelTimer.interval() / 1000));
    });
    m_cancelRepeatTimer.setObjectName(QStringLiteral("cancelRepeatTimer"));
    m_cancelRepeatTimer.setSingleShot(true);
    connect(&m_cancelRepeatTimer, &QTimer::timeout, this, &Connection::repeatCancel);
    connect(&m_socketWatcher, &SocketWatcher::activated, this, &Connection::onSocketActivity);
    connect(&m_cancelWatcher, &SocketWatcher::activated, this, &Connection::pollCancel);
}

Connection::~Connection()
{
    cleanUp(true);
}

void Connection::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

QString Connection::connectionError() const
{
    return m_connection ? QString::fromUtf8(PQerrorMessage(m_connection)).trimmed() : QString();
}

void Connection::watch(bool read, bool write)
{
    const int fd = m_connection ? PQsocket(m_connection) : -1;
    if (fd < 0) {
        fail(tr("Connection has no socket"));
        return;
    }
    m_socketWatcher.watch(fd, read, write);
}

void Connection::cleanUp(bool closing)
{
    m_connectTimer.stop();
    m_cancelTimer.stop();
    m_cancelRepeatTimer.stop();
    m_socketWatcher.stop();
    m_cancelWatcher.stop();
    releaseCancel();
    for (const int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
    m_lookupIds.clear();
    ++m_lookupGeneration;
    m_hosts.clear();
    m_parameters.clear();
    m_ports.clear();
    m_lookupErrors.clear();
    if (m_connection) {
        PGconn *connection = std::exchange(m_connection, nullptr);
        if (closing && m_state == Busy && m_cancelRequested && !m_deferredSql) {
            // The cancel may have reached the server before the statement
            // began, and a closed connection alone does not stop a statement
            // that waits (on a lock, say): a pool thread sees it to its end.
            PQsetNoticeReceiver(connection, &ignoreNotice, nullptr);
            const int timeLimit = cancelLimit(m_timeLimit);
            const qint64 until = QDateTime::currentMSecsSinceEpoch() + timeLimit;
            qint64 latest = endingUntil.load();
            while (latest < until && !endingUntil.compare_exchange_weak(latest, until)) {
            }
            ++endingStatements;
            cancelPool()->start([connection, timeLimit] {
                endCancelledStatement(connection, timeLimit);
                --endingStatements;
            });
        } else {
            PQfinish(connection);
        }
    }
    m_cancelRequested = false;
    m_cancelRepeating = false;
    m_copyOutActive = false;
    m_copyInActive = false;
    m_copyOffset = 0;
    m_copyData.reset();
    m_fatalNotice.clear();
    m_deferredSql.reset();
    m_oneStatement = false;
    m_encodingChangedTo.reset();
    m_encodingResetError.clear();
    m_settingEncoding = false;
    m_clientEncoding.clear();
#ifdef LIBPQ_HAS_CHUNK_MODE
    if (m_taggedFinal) {
        PQclear(m_taggedFinal);
        m_taggedFinal = nullptr;
    }
#else
    m_chunkRows = 0;
    if (m_chunk) {
        PQclear(m_chunk);
        m_chunk = nullptr;
    }
#endif
}

void Connection::fail(const QString &text)
{
    cleanUp();
    m_lastError = text;
    setState(Failed);
}

void Connection::close()
{
    cleanUp(true);
    m_lastError.clear();
    setState(Disconnected);
}

void Connection::open(const QByteArray &conninfo)
{
    QPointer<Connection> self(this);
    close();
    if (!self)
        return;
    m_lastError.clear();

    // libpq resolves host names inside its connect calls, blocking this thread;
    // names are looked up here first and handed over as hostaddr beside them.
    PQconninfoOption *options = PQconninfoParse(conninfo.constData(), nullptr);
    m_timeLimit = timeLimitOf(options);
    const bool lookup = options && planLookups(options);
    const bool parsed = options != nullptr;
    if (options)
        PQconninfoFree(options);

    // libpq leaves connect_timeout to the caller in non-blocking mode.
    if (m_timeLimit >= 1)
        m_connectTimer.start(m_timeLimit);
    if (!lookup) {
        // A text libpq cannot parse goes to it as it is, so that it reports why.
        if (parsed)
            startConnect(std::exchange(m_parameters, {}));
        else
            startConnect(conninfo);
        return;
    }

    setState(Connecting);
    if (!self || m_state != Connecting)
        return;
    const quint64 generation = ++m_lookupGeneration;
    QStringList names;
    for (const HostEntry &host : m_hosts) {
        if (host.lookup && !names.contains(host.name))
            names << host.name;
    }
    for (const QString &name : names) {
        m_lookupIds << QHostInfo::lookupHost(name, this, [this, generation, name](const QHostInfo &info) {
            QStringList addresses;
            for (const QHostAddress &address : info.addresses()) {
                if (address.protocol() == QAbstractSocket::IPv4Protocol
                    || address.protocol() == QAbstractSocket::IPv6Protocol)
                    addresses << address.toString();
            }
            QString error;
            if (info.error() != QHostInfo::NoError)
                error = info.errorString();
            else if (addresses.isEmpty())
                error = tr("No address found");
            lookupDone(generation, name, addresses, error);
        });
    }
}

bool Connection::planLookups(const PQconninfoOption *options)
{
    m_parameters.clear();
    m_hosts.clear();
    m_ports.clear();
    QByteArray host;
    QByteArray hostaddr;
    QByteArray port;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        m_parameters.emplace_back(option->keyword, option->val);
        if (qstrcmp(option->keyword, "host") == 0)
            host = option->val;
        else if (qstrcmp(option->keyword, "hostaddr") == 0)
            hostaddr = option->val;
        else if (qstrcmp(option->keyword, "port") == 0)
            port = option->val;
    }
    // The environment fills what the string leaves out, as in libpq.
    if (host.isNull())
        host = qgetenv("PGHOST");
    if (hostaddr.isNull())
        hostaddr = qgetenv("PGHOSTADDR");
    if (port.isNull())
        port = qgetenv("PGPORT");
    if (!hostaddr.isEmpty() || host.isEmpty())
        return false;

    const QStringList names = QString::fromUtf8(host).split(QLatin1Char(','));
    const QStringList ports = port.isEmpty() ? QStringList() : QString::fromUtf8(port).split(QLatin1Char(','));
    if (ports.size() > 1 && ports.size() != names.size())
        return false;  // libpq reports the mismatch itself
    bool any = false;
    for (const QString &name : names) {
        HostEntry entry;
        entry.name = name;
        const QHostAddress literal(name);
        if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('@'))) {
            entry.addresses << QString();  // a socket folder: libpq needs no address
        } else if (!literal.isNull()) {
            entry.addresses << literal.toString();
        } else {
            entry.lookup = true;
            any = true;
        }
        m_hosts.push_back(entry);
    }
    m_ports = ports;
    return any;
}

void Connection::lookupDone(quint64 generation, const QString &name, const QStringList &addresses,
                            const QString &error)
{
    if (generation != m_lookupGeneration || m_state != Connecting || m_connection)
        return;
    bool pending = false;
    for (HostEntry &host : m_hosts) {
        if (host.lookup && host.name == name) {
            host.done = true;
            host.addresses = addresses;
            host.error = error;
        }
        pending = pending || (host.lookup && !host.done);
    }
    if (pending)
        return;
    m_lookupIds.clear();

    // Every address of a name becomes an entry of its own, so that libpq still
    // tries them in turn; a name that did not resolve is left out, as libpq
    // would skip it.
    QStringList hosts;
    QStringList hostaddrs;
    QStringList ports;
    for (size_t i = 0; i < m_hosts.size(); ++i) {
        const HostEntry &host = m_hosts[i];
        if (!host.error.isEmpty()) {
            m_lookupErrors << tr("Could not look up the host name \"%1\": %2").arg(host.name, host.error);
            continue;
        }
        for (const QString &address : host.addresses) {
            hosts << host.name;
            hostaddrs << address;
            if (m_ports.size() > 1)
                ports << m_ports.at(qsizetype(i));
        }
    }
    if (hosts.isEmpty()) {
        fail(m_lookupErrors.join(QLatin1Char('\n')));
        return;
    }

    auto parameters = std::exchange(m_parameters, {});
    const auto set = [&parameters](const char *keyword, const QString &value) {
        for (auto &parameter : parameters) {
            if (parameter.first == keyword) {
                parameter.second = value.toUtf8();
                return;
            }
        }
        parameters.emplace_back(keyword, value.toUtf8());
    };
    set("host", hosts.join(QLatin1Char(',')));
    set("hostaddr", hostaddrs.join(QLatin1Char(',')));
    if (!ports.isEmpty())
        set("port", ports.join(QLatin1Char(',')));
    startConnect(parameters);
}

QString Connection::withLookupErrors(const QString &text) const
{
    if (m_lookupErrors.isEmpty())
        return text;
    return (m_lookupErrors + QStringList{text}).join(QLatin1Char('\n'));
}

void Connection::startConnect(const QByteArray &conninfo)
{
    m_connection = PQconnectStart(conninfo.constData());
    connectStarted();
}

void Connection::startConnect(const std::vector<std::pair<QByteArray, QByteArray>> &parameters)
{
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const auto &parameter : parameters) {
        if (parameter.first == "client_encoding")
            continue;
        keywords.push_back(parameter.first.constData());
        values.push_back(parameter.second.constData());
    }
    // Every text is read and written as UTF-8, so every connection talks
    // UTF-8, whatever the connection string, PGCLIENTENCODING or the role's
    // settings say; the server converts from the database's encoding. (A
    // SQL_ASCII database is the exception, once connected: see pollConnect.)
    keywords.push_back("client_encoding");
    values.push_back(utf8);
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    m_connection = PQconnectStartParams(keywords.data(), values.data(), 0);
    connectStarted();
}

void Connection::connectStarted()
{
    if (!m_connection) {
        fail(tr("Could not allocate connection"));
        return;
    }
    PQsetNoticeReceiver(m_connection, &Connection::receiveNotice, this);
    if (PQstatus(m_connection) == CONNECTION_BAD) {
        fail(withLookupErrors(connectionError()));
        return;
    }
    if (m_state != Connecting) {
        QPointer<Connection> self(this);
        setState(Connecting);
        if (!self || m_state != Connecting)
            return;
    }
    watch(false, true);
}

void Connection::onSocketActivity()
{
    switch (m_state) {
    case Connecting:
        if (m_settingEncoding)
            readEncodingSetup();
        else
            pollConnect();
        break;
    case Ready:
    case Busy:
        readInput();
        break;
    default:
        break;
    }
}

void Connection::pollConnect()
{
    switch (PQconnectPoll(m_connection)) {
    case PGRES_POLLING_FAILED:
        fail(withLookupErrors(connectionError()));
        break;
    case PGRES_POLLING_READING:
        watch(true, false);
        break;
    case PGRES_POLLING_WRITING:
        watch(false, true);
        break;
    case PGRES_POLLING_OK: {
        if (PQsetnonblocking(m_connection, 1) != 0) {
            fail(connectionError());
            return;
        }
        // A SQL_ASCII database stores bytes without knowing their encoding,
        // and a UTF8 client makes the server refuse to send any value that is
        // not UTF-8: the data could be neither read nor exported. There the
        // connection talks SQL_ASCII, and bytes come and go as stored.
        const char *server = PQparameterStatus(m_connection, "server_encoding");
        m_clientEncoding = server && qstrcmp(server, sqlAscii) == 0 ? sqlAscii : utf8;
        if (!talksOwnEncoding()) {
            if (m_clientEncoding == sqlAscii) {
                startEncodingSetup();
                return;
            }
            fail(tr("The server did not accept UTF8 as the client encoding (it uses %1)")
                     .arg(QString::fromUtf8(PQparameterStatus(m_connection, "client_encoding"))));
            return;
        }
        connected();
        break;
    }
    default:
        break;
    }
}

void Connection::connected()
{
    m_connectTimer.stop();
    watch(true, false);
    if (m_state == Connecting)
        setState(Ready);
}

void Connection::startEncodingSetup()
{
    // Still Connecting, so nothing else is sent meanwhile; the connect time
    // limit covers this step too.
    m_settingEncoding = true;
    m_encodingResetError.clear();
    const QByteArray sql = "SET client_encoding TO '" + m_clientEncoding + "'";
    if (!PQsendQuery(m_connection, sql.constData())) {
        fail(withLookupErrors(connectionError()));
        return;
    }
    const int flushed = PQflush(m_connection);
    if (flushed < 0) {
        fail(withLookupErrors(connectionError()));
        return;
    }
    watch(true, flushed == 1);
}

void Connection::readEncodingSetup()
{
    const int flushed = PQflush(m_connection);
    if (flushed < 0 || !PQconsumeInput(m_connection)) {
        fail(m_fatalNotice.isEmpty() ? connectionError() : m_fatalNotice);
        return;
    }
    while (!PQisBusy(m_connection)) {
        PGresult *raw = PQgetResult(m_connection);
        if (!raw) {
            m_settingEncoding = false;
            if (!talksOwnEncoding()) {
                fail(tr("The client encoding could not be set to %1 for this %1 database: %2")
                         .arg(QString::fromLatin1(m_clientEncoding), m_encodingResetError));
                return;
            }
            m_encodingResetError.clear();
            connected();
            return;
        }
        if (PQresultStatus(raw) == PGRES_FATAL_ERROR && m_encodingResetError.isEmpty())
            m_encodingResetError = QString::fromUtf8(PQresultErrorMessage(raw)).trimmed();
        PQclear(raw);
    }
    if (PQstatus(m_connection) == CONNECTION_BAD) {
        fail(m_fatalNotice.isEmpty() ? connectionError() : m_fatalNotice);
        return;
    }
    watch(true, flushed == 1);
}

bool Connection::execute(const QByteArray &sql, int chunkRows, std::optional<QByteArray> copyData)
{
    if (m_state != Ready)
        return false;
    // libpq sends a text only up to its first NUL byte: the server would run a
    // shorter statement than the one given.
    if (const qsizetype nul = sql.indexOf('\0'); nul >= 0) {
        m_lastError = tr("The query text contains a NUL byte (at character %1); nothing was sent")
                          .arg(QString::fromUtf8(sql.left(nul)).size() + 1);
        return false;
    }
    m_lastError.clear();
    m_copyData = std::move(copyData);
    m_textCameBack = false;
    m_textNotUtf8 = false;
    m_textMisread = false;
    m_textMayChangeEncoding = mayChangeEncoding(sql);
    if (cancelUnderWay()) {
        // The cancel request could still arrive while this text runs: hold it
        // back until the request has completed.
        m_deferredSql = sql;
        m_deferredChunkRows = chunkRows;
    } else {
        if (!sendQuery(sql, chunkRows)) {
            connectionLost();
            return false;
        }
        watch(true, PQflush(m_connection) == 1);
        if (m_state != Ready)
            return false;
    }
    setState(Busy);
    return true;
}

bool Connection::executeOneStatement(const QByteArray &sql, int chunkRows)
{
    m_oneStatement = true;
    const bool accepted = execute(sql, chunkRows);
    // Sent or refused, the flag is spent; a text held back behind a cancel
    // request keeps it until it goes out.
    m_oneStatement = accepted && m_deferredSql.has_value();
    return accepted;
}

bool Connection::sendQuery(const QByteArray &sql, int chunkRows)
{
    // Without parameters the extended protocol sends the same text, but the
    // server parses it as one statement and refuses a second.
    const bool sent = std::exchange(m_oneStatement, false)
        ? PQsendQueryParams(m_connection, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
        : PQsendQuery(m_connection, sql.constData());
    if (!sent)
        return false;
    m_queryResults = 0;
    m_queryRows = false;
    m_skipRows = false;
    m_skippedRows = 0;
    // A cancel asked for the text before concerns this one no more.
    m_cancelRequested = false;
    m_cancelRepeatTimer.stop();
#ifdef LIBPQ_HAS_CHUNK_MODE
    if (chunkRows > 0)
        PQsetChunkedRowsMode(m_connection, chunkRows);
#else
    m_chunkRows = chunkRows > 0 && PQsetSingleRowMode(m_connection) ? chunkRows : 0;
#endif
    return true;
}

void Connection::readInput()
{
    const bool deferred = m_deferredSql.has_value();
    bool pending = false;
    if (m_state == Busy && !deferred) {
        const int flushed = PQflush(m_connection);
        if (flushed < 0) {
            connectionLost();
            return;
        }
        pending = flushed == 1;
    }
    if (!PQconsumeInput(m_connection)) {
        connectionLost();
        return;
    }
    while (PGnotify *notification = PQnotifies(m_connection))
        PQfreemem(notification);

    if (m_state == Busy && !deferred) {
        watch(true, pending);
        processResults();
    } else if (PQstatus(m_connection) == CONNECTION_BAD) {
        connectionLost();
    }
}

bool Connection::emitResult(const Result &result)
{
    ++m_queryResults;
    m_queryRows = m_queryRows || result.rowCount() > 0;
    m_textCameBack = m_textCameBack || m_queryResults > 1 || m_queryRows || result.isError();
    QPointer<Connection> self(this);
    emit resultReady(result);
    return self && m_state == Busy;
}

void Connection::resumeLater()
{
    if (m_resumeQueued)
        return;
    m_resumeQueued = true;
    // Dropped with the connection; a connection closed meanwhile has nothing to resume.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_resumeQueued = false;
            if (m_state == Busy)
                processResults();
        },
        Qt::QueuedConnection);
}

void Connection::processResults()
{
    QPointer<Connection> self(this);
    // One socket read can bring thousands of rows: they are handed out in
    // slices so that the window is never held up for long.
    QElapsedTimer slice;
    slice.start();
    while (self && m_state == Busy && !m_deferredSql) {
        if (m_copyOutActive) {
            char *buffer = nullptr;
            int length = 0;
            while ((length = PQgetCopyData(m_connection, &buffer, 1)) > 0) {
                PQfreemem(buffer);
                buffer = nullptr;
            }
            if (length == 0)
                return;
            m_copyOutActive = false;
        }
        if (m_copyInActive && !sendCopyData())
            return;
        if (m_state != Busy || PQisBusy(m_connection))
            return;

        PGresult *raw = PQgetResult(m_connection);
        if (!raw) {
#ifndef LIBPQ_HAS_CHUNK_MODE
            if (m_chunk) {
                emitResult(takeChunk());
                continue;
            }
#endif
            if (!m_encodingChangedTo && !talksOwnEncoding()) {
                if (!resetEncoding())
                    return;
                continue;
            }
            reportEncoding();
            setState(Ready);
            if (self)
                emit queryFinished();
            return;
        }
        if (m_encodingChangedTo) {
            // The results of the connection's own SET are not the caller's.
            if (PQresultStatus(raw) == PGRES_FATAL_ERROR && m_encodingResetError.isEmpty())
                m_encodingResetError = QString::fromUtf8(PQresultErrorMessage(raw)).trimmed();
            PQclear(raw);
            continue;
        }
        const int emitted = m_queryResults;
        if (!takeResult(raw))
            return;
        if (m_queryResults != emitted && slice.nsecsElapsed() >= m_sliceNs) {
            resumeLater();
            return;
        }
    }
}

bool Connection::talksOwnEncoding() const
{
    // Servers report their client encoding at start and when a query text
    // ends with another one than before.
    const char *encoding = m_connection ? PQparameterStatus(m_connection, "client_encoding") : nullptr;
    return !encoding || m_clientEncoding.isEmpty() || m_clientEncoding == encoding;
}

QString Connection::ownEncodingReason() const
{
    if (m_clientEncoding == sqlAscii)
        return tr("in a SQL_ASCII database this program reads and writes the bytes as stored.");
    return tr("this program reads and writes all text as UTF-8.");
}

void Connection::noteText(const PGresult *raw, bool notice)
{
    if (m_state != Busy || m_encodingChangedTo)
        return;
    if (notice) {
        m_textCameBack = true;
    } else {
        const ExecStatusType status = PQresultStatus(raw);
        if (status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR && status != PGRES_BAD_RESPONSE)
            return;
    }
    // A UTF8 session's server sends nothing but UTF-8: a message that is not
    // was made under another client encoding, set for a while by the text or
    // by a function's SET clause, which no report announces.
    if (m_clientEncoding == utf8 && !QByteArrayView(PQresultErrorMessage(raw)).isValidUtf8())
        m_textNotUtf8 = true;
}

bool Connection::resetEncoding()
{
    // A statement changed the client encoding (SET client_encoding, or
    // set_config): from now on the server would send text that is not UTF-8,
    // which would be shown wrongly and written back corrupted. Servers report
    // the change only when the query text ends, so the change is undone
    // before the caller hears that it ended and can send anything more.
    m_encodingChangedTo = QString::fromUtf8(PQparameterStatus(m_connection, "client_encoding"));
    m_textMisread = m_textCameBack || m_textNotUtf8;
    m_encodingResetError.clear();
    const QByteArray reset = "SET client_encoding TO '" + m_clientEncoding + "'";
    if (cancelUnderWay()) {
        m_deferredSql = reset;
        m_deferredChunkRows = 0;
        return false;
    }
    if (!sendQuery(reset, 0)) {
        connectionLost();
        return false;
    }
    watch(true, PQflush(m_connection) == 1);
    return m_state == Busy;
}

void Connection::reportEncoding()
{
    if (m_encodingChangedTo) {
        reportEncodingReset();
        return;
    }
    m_textMisread = (m_textMayChangeEncoding && m_textCameBack) || m_textNotUtf8;
    if (!m_textMisread)
        return;
    if (m_textNotUtf8)
        postNotice(tr("The server sent text that is not valid UTF-8: it was made under another client encoding, "
                      "set for a while by the statement or by a function's SET clause. Text of this query text "
                      "(rows, notices, errors) may have been decoded under that encoding and may be shown wrongly."));
    else
        postNotice(tr("The query text may have changed the client encoding for a while (it names client_encoding "
                      "or says SET NAMES): text it returned (rows, notices, errors) may have been decoded under "
                      "another encoding and may be shown wrongly."));
}

void Connection::reportEncodingReset()
{
    const QString encoding = *std::exchange(m_encodingChangedTo, std::nullopt);
    const QString own = QString::fromLatin1(m_clientEncoding);
    QString text;
    if (m_encodingResetError.isEmpty() && talksOwnEncoding())
        text = tr("The client encoding was changed to %1 and has been set back to %2: %3")
                   .arg(encoding, own, ownEncodingReason());
    else
        text = tr("The client encoding was changed to %1 and could not be set back to %2 (%3). Until it is %2 "
                  "again, text from the server may be shown wrongly: roll the transaction back or reconnect.")
                   .arg(encoding, own, m_encodingResetError);
    if (m_textMisread)
        text += QLatin1Char(' ')
            + tr("Text that the same query text returned (rows, notices, errors) may have been decoded under "
                 "another encoding and may be shown wrongly.");
    m_encodingResetError.clear();
    postNotice(text);
}

bool Connection::takeResult(PGresult *raw)
{
    noteText(raw, false);
#ifdef LIBPQ_HAS_CHUNK_MODE
    raw = carryCommandTag(raw);
    if (emptyChunk(raw))
        return true;
#endif
    if (skipped(raw))
        return true;
#ifndef LIBPQ_HAS_CHUNK_MODE
    if (m_chunkRows > 0 && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
        addToChunk(raw);
        if (m_chunk && PQntuples(m_chunk) >= m_chunkRows)
            return emitResult(takeChunk());
        return true;
    }
#endif
    Result result(raw);
#ifndef LIBPQ_HAS_CHUNK_MODE
    // A partial chunk goes out before the result that ends its row set.
    if (m_chunk && !emitResult(takeChunk()))
        return false;
#endif
    // The row set ends here: so does skipping its rows.
    result.skipped = std::exchange(m_skippedRows, 0);
    m_skipRows = false;
    switch (result.status()) {
    case PGRES_COPY_IN: {
        QString refusal;
        if (!m_copyData) {
            refusal = tr("No data for COPY FROM STDIN");
        } else if (!PQbinaryTuples(raw) && m_copyData->contains('\0')) {
            // The text and CSV formats have no way to carry a NUL byte.
            refusal = tr("The COPY data contains a NUL byte, which the text and CSV formats do not allow");
            m_copyData.reset();
        }
        if (refusal.isEmpty()) {
            m_copyInActive = true;
            m_copyOffset = 0;
        } else {
            const QByteArray reason = refusal.toUtf8();
            int flushed = PQputCopyEnd(m_connection, reason.constData());
            if (flushed >= 0)
                flushed = PQflush(m_connection);
            if (flushed < 0) {
                connectionLost();
                return false;
            }
            if (flushed == 1)
                watch(true, true);
        }
        break;
    }
    case PGRES_COPY_OUT:
        m_copyOutActive = true;
        break;
    default:
        break;
    }
    return emitResult(result);
}

void Connection::skipRows()
{
    if (m_state != Busy)
        return;
    m_skipRows = true;
#ifndef LIBPQ_HAS_CHUNK_MODE
    // Rows gathered but not handed out yet are skipped too, like the rows of the
    // chunk libpq is still filling on the chunked path.
    if (m_chunk) {
        m_skippedRows += PQntuples(m_chunk);
        PQclear(std::exchange(m_chunk, nullptr));
    }
#endif
}

// While skipping, a result of rows is counted and freed without being copied or emitted.
bool Connection::skipped(PGresult *raw)
{
#ifdef LIBPQ_HAS_CHUNK_MODE
    const bool rows = PQresultStatus(raw) == PGRES_TUPLES_CHUNK;
#else
    const bool rows = PQresultStatus(raw) == PGRES_SINGLE_TUPLE;
#endif
    if (!m_skipRows || !rows)
        return false;
    m_skippedRows += PQntuples(raw);
    PQclear(raw);
    return true;
}

bool Connection::sendCopyData()
{
    const QByteArray &data = *m_copyData;
    while (m_copyOffset < data.size()) {
        const int flushed = PQflush(m_connection);
        if (flushed < 0) {
            connectionLost();
            return false;
        }
        if (flushed == 1) {
            watch(true, true);
            return false;
        }
        const int piece = int(qMin<qint64>(copyPiece, data.size() - m_copyOffset));
        const int put = PQputCopyData(m_connection, data.constData() + m_copyOffset, piece);
        if (put == 0) {
            watch(true, true);
            return false;
        }
        if (put < 0)
            return copyInEnded();
        m_copyOffset += piece;
    }

    const int ended = PQputCopyEnd(m_connection, nullptr);
    if (ended == 0) {
        watch(true, true);
        return false;
    }
    if (ended < 0)
        return copyInEnded();
    const int flushed = PQflush(m_connection);
    if (flushed < 0) {
        connectionLost();
        return false;
    }
    m_copyInActive = false;
    m_copyData.reset();
    watch(true, flushed == 1);
    return m_state == Busy;
}

bool Connection::copyInEnded()
{
    m_copyInActive = false;
    m_copyData.reset();
    if (PQstatus(m_connection) == CONNECTION_BAD) {
        connectionLost();
        return false;
    }
    return true;
}

void Connection::connectionLost()
{
    // Asked for more results once the socket is gone, libpq makes up an error
    // result that repeats the loss and adds a line about the invalid socket to
    // its message. Neither is news: the loss text ends where that line starts.
    qsizetype lossLength = -1;
    // Nothing was sent for a held-back text, so there is nothing to drain;
    // the results of the connection's own SET are nobody's.
    if (m_state == Busy && !m_deferredSql && !m_encodingChangedTo) {
        int emitted = 0;
        while (emitted < drainLimit) {
            const auto known = qsizetype(qstrlen(PQerrorMessage(m_connection)));
            PGresult *raw = PQgetResult(m_connection);
            if (!raw)
                break;
            if (PQsocket(m_connection) < 0 && PQresultStatus(raw) == PGRES_FATAL_ERROR
                && !PQresultErrorField(raw, PG_DIAG_SQLSTATE)
                && qsizetype(qstrlen(PQerrorMessage(m_connection))) > known) {
                PQclear(raw);
                lossLength = known;
                break;
            }
#ifndef LIBPQ_HAS_CHUNK_MODE
            if (m_chunkRows > 0 && PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
                addToChunk(raw);
                if (m_chunk && PQntuples(m_chunk) >= m_chunkRows) {
                    ++emitted;
                    if (!emitResult(takeChunk()))
                        return;
                }
                continue;
            }
            const Result result(raw);
            if (m_chunk) {
                ++emitted;
                if (!emitResult(takeChunk()))
                    return;
            }
#else
            raw = carryCommandTag(raw);
            if (emptyChunk(raw))
                continue;
            const Result result(raw);
#endif
            ++emitted;
            if (!emitResult(result))
                return;
        }
#ifndef LIBPQ_HAS_CHUNK_MODE
        if (m_chunk && !emitResult(takeChunk()))
            return;
#endif
    }
    if (!m_fatalNotice.isEmpty()) {
        fail(QString(m_fatalNotice));  // a copy: fail() clears the member
        return;
    }
    QByteArray text(PQerrorMessage(m_connection));
    if (lossLength >= 0)
        text.truncate(lossLength);
    fail(QString::fromUtf8(text).trimmed());
}

int Connection::transactionStatus() const
{
    return m_connection ? int(PQtransactionStatus(m_connection)) : int(PQTRANS_UNKNOWN);
}

QByteArray Connection::parameterStatus(const char *name) const
{
    return m_connection ? QByteArray(PQparameterStatus(m_connection, name)) : QByteArray();
}

int Connection::serverVersion() const
{
    return m_connection ? PQserverVersion(m_connection) : 0;
}

int Connection::backendPid() const
{
    return m_connection ? PQbackendPID(m_connection) : 0;
}

void Connection::receiveNotice(void *arg, const PGresult *result)
{
    auto *self = static_cast<Connection *>(arg);
    const QString text = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (qstrcmp(severity, "FATAL") == 0 || qstrcmp(severity, "PANIC") == 0))
        self->m_fatalNotice = text;
    self->noteText(result, true);
    // libpq calls this from inside its own calls: never reach listeners from here.
    self->postNotice(text);
}

void Connection::postNotice(const QString &text)
{
    // The queued call is dropped with the connection if it is deleted first.
    QMetaObject::invokeMethod(this, [this, text] { emit notice(text); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Cancel requests

void Connection::startCancelTimer()
{
    m_cancelTimer.start(cancelLimit(m_timeLimit));
}

int Connection::cancelledStatementsEnding()
{
    return endingStatements.load();
}

QDeadlineTimer Connection::cancelledStatementsDeadline()
{
    return QDeadlineTimer(qMax<qint64>(0, endingUntil.load() - QDateTime::currentMSecsSinceEpoch()));
}

bool Connection::cancel()
{
    if (m_state != Busy || cancelUnderWay())
        return false;
    if (!m_cancelRequested)
        m_cancelRepeatDelay = firstCancelRepeat;
    m_cancelRepeating = false;
    m_cancelRepeatTimer.stop();
    if (!startCancelRequest())
        return false;
    m_cancelRequested = true;
    return true;
}

void Connection::cancelSent()
{
    // The statement ends with the server's cancellation error; should it run
    // on, the request came too early and is sent again.
    m_cancelRepeating = false;
    if (m_state == Busy && m_cancelRequested && !m_deferredSql) {
        m_cancelRepeatTimer.start(m_cancelRepeatDelay);
        m_cancelRepeatDelay = qMin(m_cancelRepeatDelay * 2, longestCancelRepeat);
    }
    cancelCompleted();
}

void Connection::repeatCancel()
{
    if (m_state != Busy || !m_cancelRequested || m_deferredSql || cancelUnderWay())
        return;
    m_cancelRepeating = true;
    startCancelRequest();
}

void Connection::cancelCompleted()
{
    if (!m_deferredSql || m_state != Busy)
        return;
    const QByteArray sql = *std::exchange(m_deferredSql, std::nullopt);
    if (!sendQuery(sql, m_deferredChunkRows)) {
        // Nothing of this text reached the server, so there is nothing to drain.
        fail(m_fatalNotice.isEmpty() ? connectionError() : m_fatalNotice);
        return;
    }
    watch(true, PQflush(m_connection) == 1);
}

#ifdef LIBPQ_HAS_ASYNC_CANCEL

bool Connection::cancelUnderWay() const
{
    return m_cancelConnection != nullptr;
}

bool Connection::startCancelRequest()
{
    m_cancelConnection = PQcancelCreate(m_connection);
    if (!m_cancelConnection) {
        failCancel(tr("Could not allocate cancel request"));
        return false;
    }
    if (!PQcancelStart(m_cancelConnection)) {
        failCancel(QString::fromUtf8(PQcancelErrorMessage(m_cancelConnection)).trimmed());
        return false;
    }
    m_cancelPoll = PGRES_POLLING_WRITING;
    m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), false, true);
    startCancelTimer();
    return true;
}

void Connection::pollCancel()
{
    if (!m_cancelConnection)
        return;
    m_cancelPoll = PQcancelPoll(m_cancelConnection);
    switch (m_cancelPoll) {
    case PGRES_POLLING_FAILED:
        failCancel(QString::fromUtf8(PQcancelErrorMessage(m_cancelConnection)).trimmed());
        break;
    case PGRES_POLLING_READING:
        m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), true, false);
        break;
    case PGRES_POLLING_WRITING:
        m_cancelWatcher.watch(PQcancelSocket(m_cancelConnection), false, true);
        break;
    case PGRES_POLLING_OK:
        m_cancelWatcher.stop();
        m_cancelTimer.stop();
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
        cancelSent();
        break;
    default:
        break;
    }
}

void Connection::failCancel(const QString &text)
{
    m_cancelWatcher.stop();
    m_cancelTimer.stop();
    if (m_cancelConnection)
        PQcancelFinish(std::exchange(m_cancelConnection, nullptr));
    // A repeat that fails is not news: the first request was sent.
    if (std::exchange(m_cancelRepeating, false)) {
        cancelCompleted();
        return;
    }
    QPointer<Connection> self(this);
    emit cancelFailed(text);
    if (self)
        cancelCompleted();
}

void Connection::releaseCancel()
{
    if (!m_cancelConnection)
        return;
    PGcancelConn *request = std::exchange(m_cancelConnection, nullptr);
    const PostgresPollingStatusType last = m_cancelPoll;
    const int timeLimit = cancelLimit(m_timeLimit);
    cancelPool()->start([request, last, timeLimit] { finishCancel(request, last, timeLimit); });
}

#else // blocking PQcancel on a pool thread

bool Connection::cancelUnderWay() const
{
    return m_cancelPending;
}

bool Connection::startCancelRequest()
{
    PGcancel *request = PQgetCancel(m_connection);
    if (!request) {
        failCancel(tr("Could not allocate cancel request"));
        return false;
    }
    m_cancelPending = true;
    const quint64 serial = ++m_cancelSerial;

    // The request owns its PGcancel and runs to its end even when this
    // connection is closed or deleted meanwhile: it still reaches the server.
    auto *watcher = new QFutureWatcher<CancelOutcome>(this);
    QPointer<Connection> self(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [self, watcher, serial] {
        const CancelOutcome outcome = watcher->result();
        watcher->deleteLater();
        if (!self || !self->m_cancelPending || self->m_cancelSerial != serial)
            return;
        if (outcome.sent) {
            self->m_cancelPending = false;
            self->m_cancelTimer.stop();
            self->cancelSent();
        } else {
            self->failCancel(outcome.error);
        }
    });
    startCancelTimer();
    watcher->setFuture(QtConcurrent::run(cancelPool(), [request] {
        char buffer[256] = {};
        CancelOutcome outcome;
        outcome.sent = PQcancel(request, buffer, int(sizeof buffer)) != 0;
        if (!outcome.sent)
            outcome.error = QString::fromUtf8(buffer).trimmed();
        PQfreeCancel(request);
        return outcome;
    }));
    return true;
}

void Connection::pollCancel()
{
    // The cancel socket is never watched here: the request runs on a pool thread.
}

void Connection::failCancel(const QString &text)
{
    m_cancelWatcher.stop();
    m_cancelTimer.stop();
    // An outcome that still comes for this request is ignored.
    m_cancelPending = false;
    ++m_cancelSerial;
    // A repeat that fails is not news: the first request was sent.
    if (std::exchange(m_cancelRepeating, false)) {
        cancelCompleted();
        return;
    }
    QPointer<Connection> self(this);
    emit cancelFailed(text);
    if (self)
        cancelCompleted();
}

void Connection::releaseCancel()
{
    // A running request is left to finish; its outcome no longer concerns us.
    if (m_cancelPending) {
        m_cancelPending = false;
        ++m_cancelSerial;
    }
}

#endif

// ---------------------------------------------------------------------------
// Chunked rows

#ifdef LIBPQ_HAS_CHUNK_MODE

PGresult *Connection::carryCommandTag(PGresult *raw)
{
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_CHUNK) {
        if (*PQcmdStatus(raw) && !m_taggedFinal)
            m_taggedFinal = PQcopyResult(raw, PG_COPYRES_ATTRS);  // status TUPLES_OK, no rows
        return raw;
    }
    PGresult *tagged = std::exchange(m_taggedFinal, nullptr);
    if (tagged && status == PGRES_TUPLES_OK && PQntuples(raw) == 0 && !*PQcmdStatus(raw)) {
        PQclear(raw);
        return tagged;
    }
    if (tagged)
        PQclear(tagged);
    return raw;
}

bool Connection::emptyChunk(PGresult *raw)
{
    // Rows without columns carry nothing to show, and single-row mode cannot
    // gather them into chunks: on both paths only the final result, with the
    // row count in its tag, goes out.
    if (PQresultStatus(raw) != PGRES_TUPLES_CHUNK || PQnfields(raw) != 0)
        return false;
    PQclear(raw);
    return true;
}

#else // single-row mode gathered into chunks

void Connection::addToChunk(PGresult *row)
{
    const int columns = PQnfields(row);
    if (columns == 0) {
        // A row without columns cannot be stored in a result of our own; such a
        // row set carries nothing to show, so only its final result goes out.
        PQclear(row);
        return;
    }
    if (!m_chunk) {
        // The first row's own result becomes the chunk and later rows are
        // copied into it: a row of hundreds of megabytes is then copied once,
        // by libpq, not a second time here. Like every result libpq makes, it
        // carries the connection's notice hooks; Result checks every index, so
        // they are never called once the chunk is handed out.
        m_chunk = row;
        return;
    }
    const int target = PQntuples(m_chunk);
    for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(row, 0, c))
            PQsetvalue(m_chunk, target, c, nullptr, -1);
        else
            PQsetvalue(m_chunk, target, c, PQgetvalue(row, 0, c), PQgetlength(row, 0, c));
    }
    PQclear(row);
}

Result Connection::takeChunk()
{
    return Result(std::exchange(m_chunk, nullptr));
}

#endif

} // namespace tellmora::pg
