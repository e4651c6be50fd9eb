#include "sql/Splitter.h"

#include "sql/Bytes.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstring>
#include <optional>

namespace tellmora::sql {

namespace {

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

// Just past an escape string whose quote is at p: a backslash skips itself
// and the next byte, a doubled quote stands for one.
qint64 skipEscapeString(const char *d, qint64 p, qint64 n)
{
    qint64 i = p + 1;
    while (i < n) {
        if (d[i] == '\\') {
            i += 2;
        } else if (d[i] == '\'') {
            if (i + 1 < n && d[i + 1] == '\'')
                i += 2;
            else
                return i + 1;
        } else {
            ++i;
        }
    }
    return n;
}

// Just past a string constant whose quote is at p and the strings that
// continue it, which the server reads the same way: with backslash escapes
// or without.
qint64 skipString(const char *d, qint64 p, qint64 n, bool escapes)
{
    for (;;) {
        const qint64 e = escapes ? skipEscapeString(d, p, n) : skipQuoted(d, p, n, '\'');
        p = continuationQuote(d, e, n);
        if (p < 0)
            return e;
    }
}

// Just past a double-quoted name opened at p. One that is never closed is a
// name being typed: it ends with its word, so that the rest of its statement
// and the statements after it stay as they are.
qint64 skipQuotedName(const char *d, qint64 p, qint64 n)
{
    qint64 i = p + 1;
    for (;;) {
        i = findByte(d, i, n, '"');
        if (i >= n) {
            qint64 e = p + 1;
            while (e < n && isWordByte(d[e]))
                ++e;
            return e;
        }
        if (i + 1 < n && d[i + 1] == '"') {
            i += 2;
            continue;
        }
        return i + 1;
    }
}

class Splitter
{
public:
    Splitter(const QByteArray &text, PlainStrings strings)
        : d(text.constData()), size(text.size()), n(size), escapes(strings == PlainStrings::BackslashEscapes)
    {
    }

    // Reads only [from, to), the text of one statement, and ends a part at
    // every "\;" that would end it were it a ';'; no COPY data is read.
    Splitter(const QByteArray &text, qint64 from, qint64 to, PlainStrings strings)
        : d(text.constData()), size(to), n(to), escapes(strings == PlainStrings::BackslashEscapes), begin(from),
          chainParts(true)
    {
    }

    std::vector<StatementSpan> run()
    {
        qint64 p = begin;
        for (;;) {
            while (p < n)
                p = step(p);
            if (resume < 0)
                break;
            // The rest of a COPY's line is done; a statement still open there
            // cannot reach over the data, so it ends with the line.
            flush(false);
            p = resume;
            n = size;
            resume = -1;
        }
        flush(false);
        return std::move(spans);
    }

private:
    const char *d;
    const qint64 size;
    qint64 n; // where scanning stops: the text's end, or the end of a COPY's line
    const bool escapes; // plain strings take backslash escapes
    // While the rest of a COPY's line is scanned: where its data ended, so
    // scanning goes on there; -1 otherwise.
    qint64 resume = -1;
    const qint64 begin = 0;
    const bool chainParts = false;
    std::vector<StatementSpan> spans;

    qint64 pendingStart = -1;
    qint64 lastEnd = 0;
    int parenDepth = 0;
    int atomicDepth = 0;
    qint64 prevWord = -1; // start of the previous word, -1 when none
    qint64 prevWordLength = 0;
    bool isCopy = false;   // the current part of the statement starts with COPY
    bool fromStdin = false; // some part of it is a COPY ... FROM STDIN
    // A "\;" just ended a part: the next word starts one. psql sends the
    // parts as one query, and the data of a COPY among them follows it all.
    bool partStart = false;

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
        partStart = false;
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
            copy = terminated && fromStdin;
        }
        pendingStart = -1;
        lastEnd = 0;
        parenDepth = 0;
        atomicDepth = 0;
        prevWord = -1;
        prevWordLength = 0;
        isCopy = false;
        fromStdin = false;
        partStart = false;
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
                if (flush(true) && !chainParts)
                    return sentCopy(p + 1);
                return p + 1;
            }
            extendAndClear(p, p + 1);
            return p + 1;
        }
        if (c == '\\') {
            if (p + 1 < n && d[p + 1] == ';') {
                const bool endsPart = parenDepth == 0 && atomicDepth == 0;
                if (chainParts && endsPart) {
                    flush(true);
                    return p + 2;
                }
                extendAndClear(p, p + 2);
                partStart = endsPart;
                return p + 2;
            }
            if (p + 1 < n && d[p + 1] == '\\')
                return p + 2;
            return metaCommand(p);
        }
        if (c == '"' || c == '\'') {
            const qint64 e = c == '"' ? skipQuotedName(d, p, n) : skipString(d, p, n, escapes && !afterUnicodePrefix(p));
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

    // The quote at p follows U& (a string with Unicode escapes, where a
    // backslash never escapes a quote).
    bool afterUnicodePrefix(qint64 p) const
    {
        return p >= 2 && d[p - 1] == '&' && (d[p - 2] == 'u' || d[p - 2] == 'U')
            && (p == 2 || !isWordByte(d[p - 3]));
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
        if (len == 1 && q < n && d[q] == '\'') {
            // E'...' always takes escapes; B'...' and X'...' never do.
            const char prefix = d[p];
            const bool escape = prefix == 'e' || prefix == 'E';
            if (escape || prefix == 'b' || prefix == 'B' || prefix == 'x' || prefix == 'X') {
                const qint64 e = skipString(d, q, n, escape);
                extendAndClear(p, e);
                return e;
            }
        }
        if (parenDepth == 0) {
            const char *w = d + p;
            if (pendingStart < 0 || partStart)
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
        partStart = false;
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
        return copy && !chainParts ? sentCopy(next) : next;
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

    // A COPY ... FROM STDIN was sent and scanning would go on at next. Its
    // data are the lines after the current one, or after the data of a COPY
    // sent earlier on the same line. As in psql, the rest of the line runs
    // after the data: it is scanned now, up to the line's end, so its spans
    // follow the data span.
    qint64 sentCopy(qint64 next)
    {
        if (resume < 0) {
            const qint64 lineEnd = nextLineBreak(d, next, size);
            resume = skipLineEnding(d, lineEnd, size);
            n = lineEnd;
        }
        resume = copyData(resume);
        return next;
    }

    // Appends the data span that starts at the line start s; returns where
    // scanning goes on after its terminating line.
    qint64 copyData(qint64 s)
    {
        if (s >= size) {
            spans.push_back(StatementSpan{size, 0, StatementSpan::Kind::CopyData, false});
            return size;
        }
        const qint64 dataStart = s;
        qint64 line = s;
        while (line < size) {
            const qint64 lineEnd = nextLineBreak(d, line, size);
            if (lineEnd - line == 2 && d[line] == '\\' && d[line + 1] == '.') {
                spans.push_back(StatementSpan{dataStart, line - dataStart,
                                              StatementSpan::Kind::CopyData, true});
                return skipLineEnding(d, lineEnd, size);
            }
            line = skipLineEnding(d, lineEnd, size);
        }
        spans.push_back(StatementSpan{dataStart, size - dataStart, StatementSpan::Kind::CopyData, false});
        return size;
    }
};

// Where what ended a Sql span stands: the first byte after from that is not
// whitespace, a comment or a "\\" pair (the splitter skips all three).
qint64 terminatorAt(const char *d, qint64 n, qint64 from)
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
        else if (c == '\\' && i + 1 < n && d[i + 1] == '\\')
            i += 2;
        else
            return i;
    }
    return n;
}

// A meta-command span sends the statement before it: its name is one of the
// \g family.
bool sendsStatement(const char *d, const StatementSpan &command)
{
    const char *name = d + command.start + 1;
    qint64 length = 0;
    while (length < command.length - 1 && !isSpace(name[length]) && name[length] != '\\')
        ++length;
    return oneOf(name, length, SendingCommands);
}

bool hasLineFeed(const char *d, qint64 n, qint64 a, qint64 b)
{
    qint64 lo = std::max<qint64>(0, std::min(a, b));
    qint64 hi = std::min(n, std::max(a, b));
    return lo < hi && std::memchr(d + lo, '\n', size_t(hi - lo)) != nullptr;
}

// [from, to) holds the bytes "\;" (backslashes are rare in SQL: memchr finds them fast).
bool hasChainSeparator(const char *d, qint64 from, qint64 to)
{
    for (qint64 i = findByte(d, from, to, '\\'); i < to; i = findByte(d, i + 1, to, '\\')) {
        if (i + 1 < to && d[i + 1] == ';')
            return true;
    }
    return false;
}

class SpanReader
{
public:
    SpanReader(const QByteArray &text, const std::vector<StatementSpan> &spans)
        : d(text.constData()), n(text.size()), spans(spans)
    {
    }

    const StatementSpan &at(size_t i) const { return spans[i]; }

    // Span i is a statement that the \g-family command right after it sent.
    bool sentByCommand(size_t i) const
    {
        const StatementSpan &s = spans[i];
        if (s.kind != Kind::Sql || !s.terminated || i + 1 >= spans.size())
            return false;
        const StatementSpan &command = spans[i + 1];
        return command.kind == Kind::MetaCommand && terminatorAt(d, n, s.start + s.length) == command.start
            && sendsStatement(d, command);
    }

    qint64 terminatorEnd(size_t i) const
    {
        const StatementSpan &s = spans[i];
        const qint64 end = s.start + s.length;
        if (s.kind != Kind::Sql || !s.terminated)
            return end;
        const qint64 t = terminatorAt(d, n, end);
        if (t < n && d[t] == ';')
            return t + 1;
        if (t + 1 < n && d[t] == '\\' && d[t + 1] == ';')
            return t + 2; // a part of a statement (splitChains)
        if (sentByCommand(i))
            return spans[i + 1].start + spans[i + 1].length;
        return end;
    }

    int copyDataOwner(size_t i) const
    {
        if (spans[i].kind != Kind::CopyData || i == 0)
            return -1;
        if (i >= 2 && spans[i - 1].kind == Kind::MetaCommand && sentByCommand(i - 2))
            return int(i - 2);
        return int(i - 1);
    }

    // The span a caret in span i belongs to: COPY data to what it belongs to,
    // a \g-family command to the statement it sent.
    int owner(size_t i) const
    {
        const int data = copyDataOwner(i);
        if (data >= 0)
            return data;
        if (i > 0 && spans[i].kind == Kind::MetaCommand && sentByCommand(i - 1))
            return int(i - 1);
        return int(i);
    }

private:
    using Kind = StatementSpan::Kind;
    const char *d;
    const qint64 n;
    const std::vector<StatementSpan> &spans;
};

} // namespace

std::vector<StatementSpan> splitStatements(const QByteArray &text, PlainStrings strings)
{
    return Splitter(text, strings).run();
}

std::vector<StatementSpan> splitChains(const QByteArray &text, std::vector<StatementSpan> spans,
                                       PlainStrings strings)
{
    if (!hasChainSeparator(text.constData(), 0, text.size()))
        return spans; // the common case costs one quick search
    std::vector<StatementSpan> out;
    out.reserve(spans.size());
    for (const StatementSpan &span : spans) {
        const qint64 end = span.start + span.length;
        const bool joins = span.kind == StatementSpan::Kind::Sql && hasChainSeparator(text.constData(), span.start, end);
        if (!joins) {
            out.push_back(span);
            continue;
        }
        std::vector<StatementSpan> parts = Splitter(text, span.start, end, strings).run();
        if (!parts.empty() && parts.back().start + parts.back().length == end)
            parts.back().terminated = span.terminated;
        out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
}

std::vector<size_t> textOrder(const std::vector<StatementSpan> &spans)
{
    std::vector<size_t> order(spans.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return spans[a].start < spans[b].start; });
    return order;
}

qint64 terminatorEnd(const QByteArray &text, const std::vector<StatementSpan> &spans, size_t index)
{
    return SpanReader(text, spans).terminatorEnd(index);
}

int copyDataOwner(const QByteArray &text, const std::vector<StatementSpan> &spans, size_t index)
{
    return SpanReader(text, spans).copyDataOwner(index);
}

int statementAt(const QByteArray &text, const std::vector<StatementSpan> &spans, qint64 position)
{
    const char *d = text.constData();
    const qint64 n = text.size();
    const SpanReader reader(text, spans);
    const std::vector<size_t> order = textOrder(spans);
    const size_t count = order.size();

    // Walks the spans in text order; previous is the last one ending before the position.
    std::optional<size_t> previous;
    for (size_t k = 0; k < count; ++k) {
        const StatementSpan &s = spans[order[k]];
        if (s.start > position)
            break;
        if (position <= reader.terminatorEnd(order[k]))
            return reader.owner(order[k]);
        previous = k;
    }
    if (previous) {
        const StatementSpan &p = spans[order[*previous]];
        if (!hasLineFeed(d, n, p.start + p.length, position))
            return reader.owner(order[*previous]);
    }
    const size_t next = previous ? *previous + 1 : 0;
    if (next >= count)
        return -1;
    if (!hasLineFeed(d, n, position, spans[order[next]].start)) {
        if (spans[order[next]].kind == StatementSpan::Kind::CopyData && previous)
            return reader.owner(order[*previous]);
        return reader.owner(order[next]);
    }
    return -1;
}

} // namespace tellmora::sql
