#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// Byte classes of SQL text as the server's lexer sees them. Bytes from 0x80 up
// are letters (parts of UTF-8 sequences); ASCII case folding only, as the
// server folds unquoted names.
namespace tellmora::sql {

inline bool isSpace(char c) { return (c >= 9 && c <= 13) || c == ' '; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// First byte of an unquoted name: never '$', which starts a parameter or a
// dollar quote.
inline bool isWordStart(char c) { return isAsciiLetter(c) || c == '_' || quint8(c) >= 0x80; }

// A byte after the first of an unquoted name: '$' is allowed there.
inline bool isWordByte(char c) { return isWordStart(c) || isDigit(c) || c == '$'; }

// A byte of a name that takes no '$': psql variable names, and the names of
// the embedded languages (a sigil in Perl and Tcl, not part of the name).
inline bool isNameByte(char c) { return isWordStart(c) || isDigit(c); }

inline bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Where a string constant that ended just before p goes on: the quote after
// blanks and "--" comments holding a line break (none but spaces, tabs and
// form feeds before the first break), as the server's scanner joins
// 'a'<newline>'b'. -1 when no string follows that way.
inline qint64 continuationQuote(const char *d, qint64 p, qint64 n)
{
    bool lineBreak = false;
    while (p < n) {
        const char c = d[p];
        if (isLineBreak(c)) {
            lineBreak = true;
            ++p;
        } else if (c == ' ' || c == '\t' || c == '\f' || (lineBreak && isSpace(c))) {
            ++p;
        } else if (c == '-' && p + 1 < n && d[p + 1] == '-') {
            while (p < n && !isLineBreak(d[p]))
                ++p;
        } else {
            break;
        }
    }
    return lineBreak && p < n && d[p] == '\'' ? p : -1;
}

inline char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The n bytes at d equal the lower-case ASCII word, ASCII case ignored.
inline bool equalsFolded(const char *d, qint64 n, const char *lower)
{
    for (qint64 i = 0; i < n; ++i) {
        if (lower[i] == '\0' || toLowerAscii(d[i]) != lower[i])
            return false;
    }
    return lower[n] == '\0';
}

inline bool equalsFolded(QByteArrayView text, const char *lower)
{
    return equalsFolded(text.data(), text.size(), lower);
}

} // namespace tellmora::sql
