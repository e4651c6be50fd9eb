// pg::Connection: its life from opening (host lookups, the connection's start,
// polling until it is ready) to closing, and what it reports of the session.

#include "pg/Connection.h"
#include "pg/ConnectionPrivate.h"

#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>

#include <climits>
#include <utility>
#include <vector>

namespace tellmora::pg {

using namespace detail;

namespace {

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

void ignoreNotice(void *, const PGresult *) {}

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
    m_warnings.clear();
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
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (severity && qstrcmp(severity, "WARNING") == 0 && !(state && qstrncmp(state, "25", 2) == 0))
        self->m_warnings << text;
    self->noteText(result, true);
    // libpq calls this from inside its own calls: never reach listeners from here.
    self->postNotice(text);
}

void Connection::postNotice(const QString &text)
{
    // The queued call is dropped with the connection if it is deleted first.
    QMetaObject::invokeMethod(this, [this, text] { emit notice(text); }, Qt::QueuedConnection);
}

} // namespace tellmora::pg
