/*
 * Cuts SQL and psql script text into contiguous tokens with a one-pass lexer whose resumable state
 * lives in a caller-owned LexState, so a string, comment, quoted name or dollar string left open
 * at the end of one call goes on in the next. Lexer::run dispatches on the state's mode: mode
 * Normal reads one token per step and may switch mode when a quoted construct opens, and every
 * handler returns the position just past what it consumed. Inside a function or DO body the body
 * tag kept in the state caps every construct, through limit(), at the closing delimiter.
 * tokenizeStatement and hasBackslashInPlainString both run this lexer from a fresh state.
 */
#include "sql/Tokenizer.h"

#include "sql/Bytes.h"
#include "sql/Keywords.h"

#include <algorithm>
#include <cstring>

namespace tellmora::sql {

namespace {

// Bit flags kept together in one table per byte, so a test such as is(c, CWordStart | CDigit)
// matches a byte of either class.
enum : quint8 {
    CSpace = 1,     // bytes 9 to 13 and 32
    CWordStart = 2, // a-z A-Z _ and 0x80-0xFF
    CDigit = 4,
    COperator = 8,  // +-*/<>=~!@#%^&|`?
    CPunct = 16,    // ()[],;. and NUL
};

struct ByteClasses
{
    quint8 c[256] = {};
    // Runs at compile time; bytes given no flag keep 0 and end up as Unknown tokens in normal().
    // Bytes 0x80 to 0xFF count as word bytes, so a multibyte UTF-8 name stays one word.
    constexpr ByteClasses()
    {
        for (int b = 9; b <= 13; ++b)
            c[b] |= CSpace;
        c[quint8(' ')] |= CSpace;
        for (int b = 'a'; b <= 'z'; ++b)
            c[b] |= CWordStart;
        for (int b = 'A'; b <= 'Z'; ++b)
            c[b] |= CWordStart;
        c[quint8('_')] |= CWordStart;
        for (int b = 0x80; b <= 0xFF; ++b)
            c[b] |= CWordStart;
        for (int b = '0'; b <= '9'; ++b)
            c[b] |= CDigit;
        for (const char *o = "+-*/<>=~!@#%^&|`?"; *o; ++o)
            c[quint8(*o)] |= COperator;
        for (const char *o = "()[],;."; *o; ++o)
            c[quint8(*o)] |= CPunct;
        c[0] |= CPunct;
    }
};
constexpr ByteClasses Classes;

inline bool is(char ch, quint8 cls) { return Classes.c[quint8(ch)] & cls; }
inline bool isHexOrUnderscore(char ch)
{
    // The same set serves the 0x, 0o and 0b prefixes in number(), so the token runs over every hex
    // digit and underscore that follows any of them.
    return is(ch, CDigit) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '_';
}
inline bool isDigitOrUnderscore(char ch) { return is(ch, CDigit) || ch == '_'; }

class Lexer
{
public:
    // Keeps references to state and out; both must outlive run(), which updates the state in place
    // as it goes.
    Lexer(QByteArrayView text, LexState &state, std::vector<Token> &out, bool typing = false)
        : d(text.data()), n(text.size()), st(state), out(out), typing(typing)
    {
    }

    void run()
    {
        qint64 p = 0;
        while (p < n) {
            switch (st.mode) {
            case LexState::Mode::Normal:
                p = normal(p);
                break;
            case LexState::Mode::BlockComment:
                if (st.commentDepth < 1)
                    st.commentDepth = 1;
                p = blockComment(p, p);
                break;
            case LexState::Mode::String:
                p = quoted(p, p, '\'', TokenKind::String);
                break;
            case LexState::Mode::EscapeString:
                p = escapeString(p, p);
                break;
            case LexState::Mode::QuotedIdentifier:
                p = quoted(p, p, '"', TokenKind::QuotedIdentifier);
                break;
            case LexState::Mode::DollarString:
                p = dollarString(p);
                break;
            default:
                // A state from elsewhere with a mode we do not know: start afresh.
                st.mode = LexState::Mode::Normal;
                break;
            }
        }
    }

private:
    const char *d;
    const qint64 n;
    LexState &st;
    std::vector<Token> &out;
    // The text is a whole statement being typed (tokenizeStatement).
    const bool typing;
    // First body-tag occurrence found so far (n when none); -1 when unknown.
    qint64 tagPos = -1;
    // Where the token being scanned in mode Normal must end at the latest:
    // inside a body the closing tag ends the body wherever it stands, as the
    // server's scanner has it, so no word or command runs over it.
    qint64 stop = 0;
    // First ' or line feed, first " or line feed, at or after the last lookup.
    qint64 nextSingle = -1;
    qint64 nextDouble = -1;

    // Empty ranges are dropped, so a construct cut off at zero width by the body tag leaves no
    // token. inBody is set for every token while a body is open, except for the dollar quotes that
    // delimit it.
    void push(TokenKind kind, qint64 from, qint64 to)
    {
        if (to > from)
            out.push_back(Token{kind, from, to - from,
                                !st.bodyTag.isEmpty() && kind != TokenKind::DollarQuote});
    }

    // Where a construct starting at s must stop at the latest: the open
    // body's closing delimiter, else the end of the text.
    qint64 limit(qint64 s)
    {
        if (st.bodyTag.isEmpty())
            return n;
        // The cached position is reused while it still lies at or after s; the text never changes
        // during a run, so only a search start past it forces a new search.
        if (tagPos < s) {
            const qsizetype at = QByteArrayView(d, n).indexOf(st.bodyTag, s);
            tagPos = at < 0 ? n : at;
        }
        return tagPos;
    }

    void setBodyTag(QByteArrayView tag)
    {
        st.bodyTag = tag.toByteArray();
        // Forces the next limit() to search for the new tag instead of reusing a position found
        // for the old one.
        tagPos = -1;
    }

    qint64 normal(qint64 p)
    {
        const char c = d[p];

        // 1. The end of the open body.
        if (!st.bodyTag.isEmpty() && c == st.bodyTag.front() && n - p >= st.bodyTag.size()
            && std::memcmp(d + p, st.bodyTag.constData(), size_t(st.bodyTag.size())) == 0) {
            const qint64 e = p + st.bodyTag.size();
            push(TokenKind::DollarQuote, p, e);
            st.continuation = 0;
            st.bodyTag.clear();
            tagPos = -1;
            st.bodyContext = 0;
            return e;
        }
        // Computed only after step 1: at the closing tag itself limit(p) would be p, and every
        // token scanned there would come out empty.
        stop = limit(p);
        // 2. Whitespace.
        if (is(c, CSpace)) {
            qint64 q = p + 1;
            while (q < stop && is(d[q], CSpace))
                ++q;
            push(TokenKind::Whitespace, p, q);
            // Tracks the gap after a string constant: a line break sets continuationBreak, while
            // any other byte but space, tab or form feed before the break means no continuation.
            // For 'a'<newline>'b' the break is seen here and the second quote goes on with the
            // string.
            for (qint64 i = p; i < q && st.continuation != 0; ++i) {
                if (isLineBreak(d[i]))
                    st.continuationBreak = true;
                else if (!st.continuationBreak && d[i] != ' ' && d[i] != '\t' && d[i] != '\f')
                    st.continuation = 0; // only spaces, tabs and form feeds before the break
            }
            return q;
        }
        // 3. Block comment.
        if (c == '/' && p + 1 < n && d[p + 1] == '*') {
            st.continuation = 0;
            st.mode = LexState::Mode::BlockComment;
            st.commentDepth = 1;
            return blockComment(p, p + 2);
        }
        // 4. Line comment.
        if (c == '-' && p + 1 < n && d[p + 1] == '-') {
            // Leaves the continuation untouched, so a "--" comment between two string parts keeps
            // them joined, whereas a block comment (step 3) ends it.
            qint64 q = p + 2;
            while (q < stop && !isLineBreak(d[q]))
                ++q;
            push(TokenKind::Comment, p, q);
            return q;
        }

        // 5. Everything from here on ends the body context.
        const quint8 context = st.bodyContext;
        st.bodyContext = 0;
        // Nonzero only when a line break came since the string ended; for 'a' 'b' on one line
        // continued is 0 and the second quote opens a new plain string.
        const quint8 continued = st.continuationBreak ? st.continuation : 0;
        st.continuation = 0;
        st.continuationBreak = false;

        switch (c) {
        case '"':
            st.mode = LexState::Mode::QuotedIdentifier;
            return quoted(p, p + 1, '"', TokenKind::QuotedIdentifier);
        case '$':
            return dollar(p, context);
        case '\'':
            // The continued part is read with the escape rule of the string it continues (1
            // escapes, 2 none), whatever the plainStrings setting says.
            if (continued == 1) {
                st.mode = LexState::Mode::EscapeString;
                return escapeString(p, p + 1);
            }
            if (continued == 2) {
                st.mode = LexState::Mode::String;
                return quoted(p, p + 1, '\'', TokenKind::String);
            }
            return plainString(p, p + 1);
        case ':':
            return colon(p);
        case '\\': {
            // "\;" is psql's way to put a ';' into the query without ending
            // it: the two bytes stand alone and SQL goes on after them.
            if (p + 1 < stop && d[p + 1] == ';') {
                push(TokenKind::PsqlCommand, p, p + 2);
                return p + 2;
            }
            qint64 q = p + 1;
            while (q < stop && !isLineBreak(d[q]))
                ++q;
            push(TokenKind::PsqlCommand, p, q);
            return q;
        }
        default:
            break;
        }
        if (is(c, CWordStart))
            return word(p, context);
        if (is(c, CDigit))
            return number(p);
        if (c == '\0') {
            push(TokenKind::Punctuation, p, p + 1);
            return p + 1;
        }
        // ".5" starts a number, but in "1..5" the second dot, which follows a dot, stays
        // punctuation and 5 becomes its own number.
        if (c == '.' && p + 1 < stop && is(d[p + 1], CDigit) && (p == 0 || d[p - 1] != '.'))
            return number(p);
        if (is(c, COperator)) {
            qint64 q = p + 1;
            while (q < stop && is(d[q], COperator)) {
                if (q + 1 < n && ((d[q] == '/' && d[q + 1] == '*') || (d[q] == '-' && d[q + 1] == '-')))
                    break;
                ++q;
            }
            push(TokenKind::Operator, p, q);
            return q;
        }
        push(is(c, CPunct) ? TokenKind::Punctuation : TokenKind::Unknown, p, p + 1);
        return p + 1;
    }

    qint64 dollar(qint64 p, quint8 context)
    {
        qint64 e = -1; // end of a delimiter, when one starts here
        // "$1" is a parameter; "$$" or "$name$" is a delimiter, e.g. "$fn$" gives e = p + 4; a
        // lone '$' or "$name" without a closing '$' becomes a one-byte Unknown token.
        if (p + 1 < stop) {
            const char next = d[p + 1];
            if (is(next, CDigit)) {
                qint64 q = p + 2;
                while (q < stop && is(d[q], CDigit))
                    ++q;
                push(TokenKind::Parameter, p, q);
                return q;
            }
            if (next == '$') {
                e = p + 2;
            } else if (is(next, CWordStart)) {
                qint64 q = p + 2;
                while (q < stop && is(d[q], CWordStart | CDigit))
                    ++q;
                if (q < stop && d[q] == '$')
                    e = q + 1;
            }
        }
        if (e < 0) {
            push(TokenKind::Unknown, p, p + 1);
            return p + 1;
        }
        push(TokenKind::DollarQuote, p, e);
        const QByteArrayView tag(d + p, e - p);
        // Only a delimiter met while a body is expected, and with no body open, starts a body
        // lexed as SQL; any other, including one nested inside a body, opens a dollar string whose
        // contents are one token.
        if (context == 1 && st.bodyTag.isEmpty()) {
            setBodyTag(tag);
        } else {
            st.mode = LexState::Mode::DollarString;
            st.dollarTag = tag.toByteArray();
        }
        return e;
    }

    qint64 word(qint64 p, quint8 context)
    {
        qint64 q = p + 1;
        while (q < stop && (is(d[q], CWordStart | CDigit) || d[q] == '$'))
            ++q;
        const qint64 len = q - p;
        const char c = d[p];
        // A one-letter word directly followed by a quote is a string prefix: E for escapes, N for
        // a plain string, B and X for bit strings; U& prefixes either a string or a quoted name.
        if (len == 1 && q < stop) {
            const char next = d[q];
            if (next == '\'') {
                if (c == 'e' || c == 'E') {
                    st.mode = LexState::Mode::EscapeString;
                    return escapeString(p, p + 2);
                }
                if (c == 'n' || c == 'N')
                    return plainString(p, p + 2);
                if (c == 'b' || c == 'B' || c == 'x' || c == 'X') {
                    st.mode = LexState::Mode::String;
                    return quoted(p, p + 2, '\'', TokenKind::String);
                }
            }
            if ((c == 'u' || c == 'U') && next == '&' && q + 1 < stop && (d[q + 1] == '\'' || d[q + 1] == '"')) {
                if (d[q + 1] == '\'') {
                    st.mode = LexState::Mode::String;
                    return quoted(p, p + 3, '\'', TokenKind::String);
                }
                st.mode = LexState::Mode::QuotedIdentifier;
                return quoted(p, p + 3, '"', TokenKind::QuotedIdentifier);
            }
        }
        const bool keyword = keywordCategory(QByteArrayView(d + p, len)).has_value();
        push(keyword ? TokenKind::Keyword : TokenKind::Identifier, p, q);

        // bodyContext lets a following dollar quote open a body. For DO LANGUAGE plpgsql $$: DO
        // sets 1, LANGUAGE under 1 sets 2, plpgsql under 2 sets 1, and $$ then opens the body;
        // whitespace and comments leave bodyContext as it is.
        if (len == 2 && (equalsFolded(d + p, len, "as") || equalsFolded(d + p, len, "do")))
            st.bodyContext = 1;
        else if (context == 2)
            st.bodyContext = 1;
        else if (context == 1 && len == 8 && equalsFolded(d + p, len, "language"))
            st.bodyContext = 2;
        else
            st.bodyContext = 0;
        return q;
    }

    qint64 number(qint64 p)
    {
        qint64 q = p;
        if (d[p] == '0' && p + 1 < stop
            && (d[p + 1] == 'x' || d[p + 1] == 'X' || d[p + 1] == 'o' || d[p + 1] == 'O'
                || d[p + 1] == 'b' || d[p + 1] == 'B')) {
            q = p + 2;
            while (q < stop && isHexOrUnderscore(d[q]))
                ++q;
            push(TokenKind::Number, p, q);
            return q;
        }
        while (q < stop && isDigitOrUnderscore(d[q]))
            ++q;
        // A dot followed by another dot is left alone, so "1..5" gives the number 1 without taking
        // a decimal point.
        if (q < stop && d[q] == '.' && !(q + 1 < stop && d[q + 1] == '.')) {
            ++q;
            while (q < stop && isDigitOrUnderscore(d[q]))
                ++q;
        }
        // The exponent is taken only when digits follow the e and its optional sign: "1e+5" is one
        // number, while in "1ex" the number ends at 1 and "ex" becomes a word.
        if (q < stop && (d[q] == 'e' || d[q] == 'E')) {
            qint64 r = q + 1;
            if (r < n && (d[r] == '+' || d[r] == '-'))
                ++r;
            if (r < n && is(d[r], CDigit)) {
                while (r < n && is(d[r], CDigit))
                    ++r;
                q = r;
            }
        }
        push(TokenKind::Number, p, q);
        return q;
    }

    // First occurrence of quote or a line feed at or after from (n when none).
    qint64 nextQuoteOrLineFeed(qint64 from, char quote)
    {
        qint64 &cache = quote == '\'' ? nextSingle : nextDouble;
        // The cached hit is reused while it lies at or after from; the search runs to the end of
        // the text, so callers compare the result with stop themselves.
        if (cache < from) {
            qint64 i = from;
            while (i < n && d[i] != quote && d[i] != '\n')
                ++i;
            cache = i;
        }
        return cache;
    }

    qint64 colon(qint64 p)
    {
        // "::" and ":=" are operators, ":name" a psql variable, ":'name'" and ":\"name\""
        // variables only when the closing quote comes on the same line before stop; anything else
        // leaves ':' as punctuation.
        if (p + 1 < stop) {
            const char next = d[p + 1];
            if (next == ':' || next == '=') {
                push(TokenKind::Operator, p, p + 2);
                return p + 2;
            }
            if (is(next, CWordStart)) {
                qint64 q = p + 2;
                while (q < stop && (is(d[q], CWordStart | CDigit) || d[q] == '$'))
                    ++q;
                push(TokenKind::PsqlVariable, p, q);
                return q;
            }
            if (next == '\'' || next == '"') {
                const qint64 j = nextQuoteOrLineFeed(p + 2, next);
                if (j < stop && d[j] == next) {
                    push(TokenKind::PsqlVariable, p, j + 1);
                    return j + 1;
                }
            }
        }
        push(TokenKind::Punctuation, p, p + 1);
        return p + 1;
    }

    // A string constant ended: one after a line break goes on with it.
    void closeString(quint8 continuation)
    {
        // A new string always starts with no line break seen, so only a break after this string
        // lets the next quote continue it.
        st.continuation = continuation;
        st.continuationBreak = false;
    }

    // A plain string opened before s, read as the session reads it.
    qint64 plainString(qint64 start, qint64 s)
    {
        if (st.plainStrings == PlainStrings::BackslashEscapes) {
            st.mode = LexState::Mode::EscapeString;
            return escapeString(start, s);
        }
        st.mode = LexState::Mode::String;
        return quoted(start, s, '\'', TokenKind::String);
    }

    // '...' and "..." with doubled quotes; the mode is already set.
    qint64 quoted(qint64 start, qint64 s, char q, TokenKind kind)
    {
        const qint64 lim = limit(s);
        qint64 i = s;
        while (i < lim) {
            const void *hit = std::memchr(d + i, q, size_t(lim - i));
            if (!hit)
                break;
            i = static_cast<const char *>(hit) - d;
            // A doubled quote is part of the text, e.g. 'it''s' stays one token; a quote as the
            // last byte before the limit closes the construct.
            if (i + 1 < lim && d[i + 1] == q) {
                i += 2;
                continue;
            }
            st.mode = LexState::Mode::Normal;
            push(kind, start, i + 1);
            if (kind == TokenKind::String)
                closeString(2);
            return i + 1;
        }
        // Only when the text ends the name (lim == n) and the lexer runs for a typed statement:
        // for select "ta the token is "ta, and the mode goes back to Normal.
        if (typing && kind == TokenKind::QuotedIdentifier && lim == n) {
            // Never closed: a name being typed, which ends with its word.
            qint64 e = s;
            while (e < n && (is(d[e], CWordStart | CDigit) || d[e] == '$'))
                ++e;
            st.mode = LexState::Mode::Normal;
            push(kind, start, e);
            return e;
        }
        return stopAt(start, lim, kind);
    }

    qint64 escapeString(qint64 start, qint64 s)
    {
        const qint64 lim = limit(s);
        qint64 i = s;
        while (i < lim) {
            const char c = d[i];
            if (c == '\\') {
                // A backslash takes the next byte with it, so in E'a\'b' the escaped quote does
                // not close the string; the step is capped at lim so it never passes the body's
                // closing tag.
                i = std::min(i + 2, lim);
            } else if (c == '\'') {
                if (i + 1 < lim && d[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                st.mode = LexState::Mode::Normal;
                push(TokenKind::String, start, i + 1);
                closeString(1);
                return i + 1;
            } else {
                ++i;
            }
        }
        return stopAt(start, lim, TokenKind::String);
    }

    // A string-like construct reached its limit: the body tag closes it, the
    // end of the text leaves it open for the next call.
    qint64 stopAt(qint64 start, qint64 lim, TokenKind kind)
    {
        // When the body tag cut the construct it ends there and lexing goes back to Normal; at the
        // end of the text the mode stays for the next call to resume.
        if (lim < n)
            st.mode = LexState::Mode::Normal;
        push(kind, start, lim);
        return lim;
    }

    qint64 blockComment(qint64 start, qint64 s)
    {
        const qint64 lim = limit(s);
        qint64 i = s;
        while (i < lim) {
            const char c = d[i];
            if (c == '*' && i + 1 < n && d[i + 1] == '/') {
                i += 2;
                if (--st.commentDepth <= 0) {
                    st.commentDepth = 0;
                    st.mode = LexState::Mode::Normal;
                    push(TokenKind::Comment, start, i);
                    return i;
                }
            } else if (c == '/' && i + 1 < n && d[i + 1] == '*') {
                i += 2;
                ++st.commentDepth;
            } else {
                ++i;
            }
        }
        if (lim < n) {
            st.mode = LexState::Mode::Normal;
            st.commentDepth = 0;
        }
        push(TokenKind::Comment, start, lim);
        return lim;
    }

    qint64 dollarString(qint64 s)
    {
        const qint64 lim = limit(s);
        // The search stops at the limit, so an open body's closing tag also ends a dollar string
        // opened inside it.
        const qsizetype at = QByteArrayView(d + s, lim - s).indexOf(st.dollarTag);
        if (at >= 0) {
            const qint64 g = s + at;
            // The contents and the closing delimiter are separate tokens; empty contents, as in
            // $$$$, leave only the delimiter.
            push(TokenKind::DollarString, s, g);
            push(TokenKind::DollarQuote, g, g + st.dollarTag.size());
            const qint64 e = g + st.dollarTag.size();
            st.mode = LexState::Mode::Normal;
            st.dollarTag.clear();
            return e;
        }
        if (lim < n) {
            st.mode = LexState::Mode::Normal;
            st.dollarTag.clear();
        }
        push(TokenKind::DollarString, s, lim);
        return lim;
    }
};

} // namespace

std::vector<Token> tokenizeStatement(QByteArrayView text)
{
    std::vector<Token> tokens;
    if (text.isEmpty())
        return tokens;
    LexState state;
    // The reserve is a guess of one token per two bytes plus a few, to limit reallocations on
    // typical text.
    tokens.reserve(size_t(text.size() / 2 + 4));
    Lexer(text, state, tokens, true).run();
    return tokens;
}

bool hasBackslashInPlainString(QByteArrayView text)
{
    // Text without any backslash is answered without lexing.
    if (!text.contains('\\'))
        return false;
    LexState state;
    // A default state reads plain strings the standard way, so a plain '...' or N'...' string
    // comes out as a String token that starts with ', n or N, while E, B, X and U& strings start
    // with other bytes.
    for (const Token &token : tokenize(text, state)) {
        if (token.kind != TokenKind::String)
            continue;
        const QByteArrayView string = text.sliced(token.start, token.length);
        const char first = string.front();
        if ((first == '\'' || first == 'n' || first == 'N') && string.contains('\\'))
            return true;
    }
    return false;
}

// The state is read at the start and left describing the end of the text, so consecutive calls
// over consecutive pieces continue one another.
std::vector<Token> tokenize(QByteArrayView text, LexState &state)
{
    std::vector<Token> tokens;
    if (text.isEmpty())
        return tokens;
    tokens.reserve(size_t(text.size() / 2 + 4));
    Lexer(text, state, tokens).run();
    return tokens;
}

} // namespace tellmora::sql
