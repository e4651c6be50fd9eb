// pg::Connection's client encoding: setting it up after connecting, and
// noticing, undoing and reporting a change that a query text makes.

#include "pg/Connection.h"
#include "pg/ConnectionPrivate.h"

#include <utility>

namespace tellmora::pg {

using namespace detail;

namespace {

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

} // namespace

namespace detail {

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

} // namespace detail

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

bool Connection::checksRows() const
{
    // As with messages (see noteText): rows or column names that are not
    // UTF-8 were made under another client encoding, though no word of the
    // text names it and the encoding may be back to UTF8 when the text ends.
    // Rows can be many: once one is found the rest go unchecked.
    return m_state == Busy && !m_encodingChangedTo && !m_textNotUtf8 && m_clientEncoding == utf8;
}

void Connection::noteRows(const PGresult *raw)
{
    if (!checksRows())
        return;
    const int columns = PQnfields(raw);
    // Names come with every piece of a row set: an error may end the rows
    // before the result that closes it.
    for (int c = 0; c < columns; ++c) {
        const char *name = PQfname(raw, c);
        if (name && !validUtf8(name, qsizetype(qstrlen(name)))) {
            m_textNotUtf8 = true;
            return;
        }
    }
    const int rows = PQntuples(raw);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // A binary cursor's values are not text.
            if (!validUtf8(PQgetvalue(raw, r, c), PQgetlength(raw, r, c)) && PQfformat(raw, c) == 0) {
                m_textNotUtf8 = true;
                return;
            }
        }
    }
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

} // namespace tellmora::pg
