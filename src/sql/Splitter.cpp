#include "sql/Splitter.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>

namespace tellmora::sql {

namespace {

inline bool isSpace(char c) { return (c >= 9 && c <= 13) || c == ' '; }
inline bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
inline bool isWordStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || quint8(c) >= 0x80;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isWordByte(char c) { return isWordStart(c) || isDigit(c) || c == '$'; }

bool equalsFolded(const char *d, qint64 n, const char *lower)
{
    for (qint64 i = 0; i < n; ++i) {
        char c = d[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
        if (lower[i] == '\0' || c != lower[i])
            return false;
    }
    return lower[n] == '\0';
}

bool equalsExact(const char *d, qint64 n, const char *word)
{
    return qint64(std::strlen(word)) == n && std::memcmp(d, word, size_t(n)) == 0;
}

template<size_t N>
bool oneOf(const char *d, qint64 n, const char *const (&words)[N])
{
    for (const char *w : words)
        if (equalsExact(d, n, w))
            return true;
    return false;
}

constexpr const char *WholeLineCommands[] = {"!", "?", "h", "ef", "ev", "sf", "sv", "sf+",
                                             "sv+", "copy", "help", "unrestrict"};
constexpr const char *SendingCommands[] = {"g", "gx", "gset", "gdesc", "gexec", "watch",
                                           "parse", "crosstabview", "sendpipeline"};

qint64 findByte(const char *d, qint64 from, qint64 n, char c)
{
    if (from >= n)
        return n;
    const void *hit = std::memchr(d + from, c, size_t(n - from));
    return hit ? static_cast<const char *>(hit) - d : n;
}

qint64 nextLineBreak(const char *d, qint64 from, qint64 n)
{
    while (from < n && !isLineBreak(d[from]))
        ++from;
    return from;
}

// Past one line ending (CR, LF or CRLF) at p.
qint64 skipLineEnding(const char *d, qint64 p, qint64 n)
{
    if (p < n && d[p] == '\r')
        return (p + 1 < n && d[p + 1] == '\n') ? p + 2 : p + 1;
    if (p < n && d[p] == '\n')
        return p + 1;
    return p;
}

// Just past a nested block comment whose "/*" is at p, or the end.
qint64 skipBlockComment(const char *d, qint64 p, qint64 n)
{
    int depth = 1;
    qint64 i = p + 2;
    while (i < n) {
        if (d[i] == '*' && i + 1 < n && d[i + 1] == '/') {
            i += 2;
            if (--depth == 0)
                return i;
        } else if (d[i] == '/' && i + 1 < n && d[i + 1] == '*') {
            i += 2;
            ++depth;
        } else {
            ++i;
        }
    }
    return n;
}

// Just past a quoted section opened at p where a doubled quote stands for one.
qint64 skipQuoted(const char *d, qint64 p, qint64 n, char q)
{
    qint64 i = p + 1;
    for (;;) {
        i = findByte(d, i, n, q);
        if (i >= n)
            return n;
        if (i + 1 < n && d[i + 1] == q) {
            i += 2;
            continue;
        }
        return i + 1;
    }
}

class Splitter
{
public:
    explicit Splitter(const QByteArray &text) : d(text.constData()), n(text.size()) {}

    std::vector<StatementSpan> run()
    {
        qint64 p = 0;
        while (p < n)
            p = step(p);
        flush(false);
        return std::move(spans);
    }

private:
    const char *d;
    const qint64 n;
    std::vector<StatementSpan> spans;

    qint64 pendingStart = -1;
    qint64 lastEnd = 0;
    int parenDepth = 0;
    int atomicDepth = 0;
    qint64 prevWord = -1; // start of the previous word, -1 when none
    qint64 prevWordLength = 0;
    bool isCopy = false;
    bool fromStdin = false;

    void extend(qint64 p, qint64 q)
    {
        if (pendingStart < 0)
            pendingStart = p;
        lastEnd = q;
    }

    void extendAndClear(qint64 p, qint64 q)
    {
        extend(p, q);
        prevWord = -1;
    }

    bool prevWordIs(const char *lower) const
    {
        return prevWord >= 0 && equalsFolded(d + prevWord, prevWordLength, lower);
    }

    // Ends the pending statement; true when it was a COPY ... FROM STDIN that
    // was sent (so data lines follow).
    bool flush(bool terminated)
    {
        bool copy = false;
        if (pendingStart >= 0) {
            spans.push_back(StatementSpan{pendingStart, lastEnd - pendingStart,
                                          StatementSpan::Kind::Sql, terminated});
            copy = terminated && isCopy && fromStdin;
        }
        pendingStart = -1;
        lastEnd = 0;
        parenDepth = 0;
        atomicDepth = 0;
        prevWord = -1;
        prevWordLength = 0;
        isCopy = false;
        fromStdin = false;
        return copy;
    }

    qint64 step(qint64 p)
    {
        const char c = d[p];
        if (isSpace(c))
            return p + 1;
        if (c == '-' && p + 1 < n && d[p + 1] == '-')
            return nextLineBreak(d, p + 2, n);
        if (c == '/' && p + 1 < n && d[p + 1] == '*')
            return skipBlockComment(d, p, n);
        if (c == ';') {
            if (parenDepth == 0 && atomicDepth == 0) {
                if (flush(true))
                    return copyData(p + 1);
                return p + 1;
            }
            extendAndClear(p, p + 1);
            return p + 1;
        }
        if (c == '\\') {
            if (p + 1 < n && d[p + 1] == ';') {
                extendAndClear(p, p + 2);
                return p + 2;
            }
            if (p + 1 < n && d[p + 1] == '\\')
                return p + 2;
            return metaCommand(p);
        }
        if (c == '"' || c == '\'') {
            const qint64 e = skipQuoted(d, p, n, c);
            extendAndClear(p, e);
            return e;
        }
        if (c == '$') {
            const qint64 tagEnd = delimiterEnd(p);
            if (tagEnd > 0) {
                const QByteArrayView tag(d + p, tagEnd - p);
                const qsizetype at = QByteArrayView(d, n).indexOf(tag, tagEnd);
                const qint64 e = at < 0 ? n : at + tag.size();
                extendAndClear(p, e);
                return e;
            }
            extendAndClear(p, p + 1);
            return p + 1;
        }
        if (isWordStart(c))
            return word(p);
        if (isDigit(c)) {
            qint64 q = p + 1;
            while (q < n && (isWordByte(d[q]) || d[q] == '.'))
                ++q;
            extendAndClear(p, q);
            return q;
        }
        if (c == '(')
            ++parenDepth;
        else if (c == ')' && parenDepth > 0)
            --parenDepth;
        extendAndClear(p, p + 1);
        return p + 1;
    }

    // End of the dollar-quote delimiter starting at p, or -1.
    qint64 delimiterEnd(qint64 p) const
    {
        if (p + 1 >= n)
            return -1;
        if (d[p + 1] == '$')
            return p + 2;
        if (!isWordStart(d[p + 1]))
            return -1;
        qint64 q = p + 2;
        while (q < n && (isWordStart(d[q]) || isDigit(d[q])))
            ++q;
        return (q < n && d[q] == '$') ? q + 1 : -1;
    }

    qint64 word(qint64 p)
    {
        qint64 q = p + 1;
        while (q < n && isWordByte(d[q]))
            ++q;
        const qint64 len = q - p;
        if (len == 1 && (d[p] == 'e' || d[p] == 'E') && q < n && d[q] == '\'') {
            qint64 i = q + 1;
            qint64 e = n;
            while (i < n) {
                if (d[i] == '\\') {
                    i += 2;
                } else if (d[i] == '\'') {
                    if (i + 1 < n && d[i + 1] == '\'') {
                        i += 2;
                    } else {
                        e = i + 1;
                        break;
                    }
                } else {
                    ++i;
                }
            }
            extendAndClear(p, e);
            return e;
        }
        if (parenDepth == 0) {
            const char *w = d + p;
            if (pendingStart < 0)
                isCopy = equalsFolded(w, len, "copy");
            else if (isCopy && prevWordIs("from") && equalsFolded(w, len, "stdin"))
                fromStdin = true;
            if (prevWordIs("begin") && equalsFolded(w, len, "atomic"))
                ++atomicDepth;
            else if (atomicDepth >= 1 && equalsFolded(w, len, "case"))
                ++atomicDepth;
            else if (atomicDepth >= 1 && equalsFolded(w, len, "end"))
                --atomicDepth;
        }
        extend(p, q);
        prevWord = p;
        prevWordLength = len;
        return q;
    }

    qint64 metaCommand(qint64 b)
    {
        qint64 nameEnd = b + 1;
        while (nameEnd < n && !isSpace(d[nameEnd]) && d[nameEnd] != '\\')
            ++nameEnd;
        const char *name = d + b + 1;
        const qint64 nameLength = nameEnd - b - 1;

        qint64 end = nameEnd;  // end of the span
        qint64 next = nameEnd; // where scanning goes on
        if (oneOf(name, nameLength, WholeLineCommands)) {
            next = nextLineBreak(d, nameEnd, n);
            end = next;
            while (end > nameEnd && isSpace(d[end - 1]))
                --end;
        } else {
            qint64 i = nameEnd;
            next = n;
            while (i < n) {
                const char c = d[i];
                if (isLineBreak(c)) {
                    next = i;
                    break;
                }
                if (c == '\\') {
                    next = (i + 1 < n && d[i + 1] == '\\') ? i + 2 : i;
                    break;
                }
                if (isSpace(c)) {
                    ++i;
                    continue;
                }
                if (c == '\'' || c == '"' || c == '`') {
                    i = quotedArgument(i, c);
                } else {
                    ++i;
                }
                end = i;
            }
        }

        const bool sends = oneOf(name, nameLength, SendingCommands);
        bool copy = flush(sends);
        spans.push_back(StatementSpan{b, end - b, StatementSpan::Kind::MetaCommand, true});
        if (!copy && equalsFolded(name, nameLength, "copy"))
            copy = argumentsReadStdin(nameEnd, end);
        return copy ? copyData(next) : next;
    }

    // Just past a quoted argument of a meta-command opened at p: doubled quotes
    // stay inside, and in '...' a backslash escapes the next byte. An unclosed
    // one stops before the line break.
    qint64 quotedArgument(qint64 p, char q) const
    {
        qint64 i = p + 1;
        while (i < n) {
            const char c = d[i];
            if (c == '\\' && q == '\'') {
                i += (i + 1 < n && !isLineBreak(d[i + 1])) ? 2 : 1;
            } else if (c == q) {
                if (i + 1 < n && d[i + 1] == q)
                    i += 2;
                else
                    return i + 1;
            } else if (isLineBreak(c)) {
                return i;
            } else {
                ++i;
            }
        }
        return n;
    }

    // The arguments of \copy hold the word "from" and, after whitespace
    // only, the word "stdin".
    bool argumentsReadStdin(qint64 from, qint64 to) const
    {
        bool afterFrom = false; // the last word was "from" and only whitespace followed
        qint64 i = from;
        while (i < to) {
            const char c = d[i];
            if (isWordStart(c)) {
                qint64 q = i + 1;
                while (q < to && isWordByte(d[q]))
                    ++q;
                if (afterFrom && equalsFolded(d + i, q - i, "stdin"))
                    return true;
                afterFrom = equalsFolded(d + i, q - i, "from");
                i = q;
            } else if (isSpace(c)) {
                ++i;
            } else if (c == '\'' || c == '"') {
                const qint64 close = findByte(d, i + 1, to, c);
                i = close < to ? close + 1 : to;
                afterFrom = false;
            } else {
                ++i;
                afterFrom = false;
            }
        }
        return false;
    }

    qint64 copyData(qint64 s)
    {
        s = skipLineEnding(d, nextLineBreak(d, s, n), n);
        if (s >= n) {
            spans.push_back(StatementSpan{n, 0, StatementSpan::Kind::CopyData, false});
            return n;
        }
        const qint64 dataStart = s;
        qint64 line = s;
        while (line < n) {
            const qint64 lineEnd = nextLineBreak(d, line, n);
            if (lineEnd - line == 2 && d[line] == '\\' && d[line + 1] == '.') {
                spans.push_back(StatementSpan{dataStart, line - dataStart,
                                              StatementSpan::Kind::CopyData, true});
                return skipLineEnding(d, lineEnd, n);
            }
            line = skipLineEnding(d, lineEnd, n);
        }
        spans.push_back(StatementSpan{dataStart, n - dataStart, StatementSpan::Kind::CopyData, false});
        return n;
    }
};

// Position of the ';' that ended a Sql span: only whitespace and comments lie
// between the span and it. -1 when something else comes first (a \g-family
// command ended the statement).
qint64 endingSemicolon(const char *d, qint64 n, qint64 from)
{
    qint64 i = from;
    while (i < n) {
        const char c = d[i];
        if (isSpace(c))
            ++i;
        else if (c == '-' && i + 1 < n && d[i + 1] == '-')
            i = nextLineBreak(d, i + 2, n);
        else if (c == '/' && i + 1 < n && d[i + 1] == '*')
            i = skipBlockComment(d, i, n);
        else
            return c == ';' ? i : -1;
    }
    return -1;
}

bool hasLineFeed(const char *d, qint64 n, qint64 a, qint64 b)
{
    qint64 lo = std::max<qint64>(0, std::min(a, b));
    qint64 hi = std::min(n, std::max(a, b));
    return lo < hi && std::memchr(d + lo, '\n', size_t(hi - lo)) != nullptr;
}

} // namespace

std::vector<StatementSpan> splitStatements(const QByteArray &text)
{
    return Splitter(text).run();
}

int statementAt(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position)
{
    const char *d = text.constData();
    const qint64 n = text.size();
    const int count = int(spans.size());
    using Kind = StatementSpan::Kind;

    // The span a caret in span i belongs to: COPY data to what sent it, a
    // \g-family command to the statement it sent.
    auto owner = [&](int i) {
        if (i > 0 && spans[size_t(i)].kind == Kind::CopyData)
            --i;
        const StatementSpan &s = spans[size_t(i)];
        if (i > 0 && s.kind == Kind::MetaCommand) {
            const StatementSpan &prev = spans[size_t(i - 1)];
            if (prev.kind == Kind::Sql && prev.terminated
                && endingSemicolon(d, n, prev.start + prev.length) < 0)
                return i - 1;
        }
        return i;
    };
    auto effectiveEnd = [&](int i) -> qint64 {
        const StatementSpan &s = spans[size_t(i)];
        const qint64 end = s.start + s.length;
        if (s.kind != Kind::Sql || !s.terminated)
            return end;
        const qint64 semicolon = endingSemicolon(d, n, end);
        if (semicolon >= 0)
            return semicolon + 1;
        // Sent by the \g-family command that follows: that command belongs to it.
        if (i + 1 < count && spans[size_t(i + 1)].kind == Kind::MetaCommand)
            return spans[size_t(i + 1)].start + spans[size_t(i + 1)].length;
        return end;
    };

    int previous = -1; // last span ending before the position
    for (int i = 0; i < count; ++i) {
        const StatementSpan &s = spans[size_t(i)];
        if (s.start > position)
            break;
        const qint64 e = effectiveEnd(i);
        if (position <= e)
            return owner(i);
        previous = i;
    }
    if (previous >= 0) {
        const StatementSpan &p = spans[size_t(previous)];
        if (!hasLineFeed(d, n, p.start + p.length, position))
            return owner(previous);
    }
    const int next = previous + 1;
    if (next >= count)
        return -1;
    if (!hasLineFeed(d, n, position, spans[size_t(next)].start)) {
        if (spans[size_t(next)].kind == Kind::CopyData && previous >= 0)
            return owner(previous);
        return owner(next);
    }
    return -1;
}

} // namespace tellmora::sql
