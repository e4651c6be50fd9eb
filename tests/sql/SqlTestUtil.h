/*
 * Helpers shared by the SQL tests. They turn token lists and statement spans into one-line strings
 * that case tables compare against, with control bytes spelled out, and they build random scripts
 * for the fuzz rounds. Both describe overloads slice the source with each item's start and length,
 * so those must lie inside the text.
 */
#pragma once

// Compact text forms of tokens and spans, so tables of cases stay readable.

#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace tellmora::sql::test {

// Spells newline, carriage return, tab and NUL as two-character escapes so an expected string
// stays on one line; for example the bytes 1, LF, 2 become the text 1\n2. Other bytes pass
// through, and the result is read as UTF-8.
inline QString visible(QByteArrayView bytes)
{
    QByteArray out;
    for (char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += c; break;
        }
    }
    return QString::fromUtf8(out);
}

inline const char *kindCode(TokenKind kind)
{
    // Indexed by the enum's integer value, so the order of these 15 codes must follow the
    // TokenKind enumerators.
    static const char *const codes[] = {"ws", "com", "kw", "id", "qid", "str", "dq", "ds",
                                        "num", "op", "pun", "par", "var", "cmd", "unk"};
    return codes[int(kind)];
}

// "kw:select|ws:' '|num:1"; a "+" after the code marks a token in a body.
inline QString describe(QByteArrayView text, const std::vector<Token> &tokens)
{
    QStringList parts;
    for (const Token &t : tokens) {
        QString part = QLatin1String(kindCode(t.kind));
        if (t.inBody)
            part += QLatin1Char('+');
        const QString body = visible(text.sliced(t.start, t.length));
        // Only whitespace bodies are quoted, so a blank token still shows, as in ws:' '.
        part += QLatin1Char(':') + (t.kind == TokenKind::Whitespace ? QLatin1Char('\'') + body + QLatin1Char('\'') : body);
        parts << part;
    }
    return parts.join(QLatin1Char('|'));
}

// "S+[select 1] M+[\g] D-[1\n]": kind, terminated, text.
inline QString describe(const QByteArray &text, const std::vector<StatementSpan> &spans)
{
    QStringList parts;
    for (const StatementSpan &s : spans) {
        // Anything that is neither Sql nor MetaCommand prints as D.
        const char kind = s.kind == StatementSpan::Kind::Sql ? 'S'
            : s.kind == StatementSpan::Kind::MetaCommand     ? 'M'
                                                             : 'D';
        parts << QString(QLatin1Char(kind)) + QLatin1Char(s.terminated ? '+' : '-') + QLatin1Char('[')
                + visible(QByteArrayView(text).sliced(s.start, s.length)) + QLatin1Char(']');
    }
    return parts.join(QLatin1Char(' '));
}

// Random bytes biased towards the characters that start or end constructs.
inline QByteArray randomScript(QRandomGenerator &rng, int length)
{
    // The fragments open or close quotes, dollar quotes, comments, COPY and backslash commands,
    // and line ends, and some are high bytes. NUL is built with QByteArray(1, '\0') because a
    // char-pointer literal would stop at the NUL.
    static const QByteArray pieces[] = {
        "$", "$$", "$a$", "'", "\"", "E'", "U&'", "U&\"", "\\", "\\\\", "\\g", "\\.", "\\copy t from stdin",
        "/*", "*/", "--", "\n", "\r\n", "\r", ";", ":", "::", ":'", ":\"", "(", ")", "0x", "1e", ".",
        " ", "as ", "do ", "language x ", "begin atomic ", "case ", "end", "copy t from stdin;",
        QByteArray(1, '\0'), "\xc3\xa9", "\xff", "\x80", "select ", "x", "e", "'''", "--[[", "]]", "`",
    };
    QByteArray out;
    // Stops once the size reaches length, so the result can overrun it by up to one piece. Each
    // pass has one chance in four of adding a single raw byte instead of a piece.
    while (out.size() < length) {
        if (rng.bounded(4) == 0)
            out += char(rng.bounded(256));
        else
            out += pieces[rng.bounded(int(std::size(pieces)))];
    }
    return out;
}

} // namespace tellmora::sql::test
