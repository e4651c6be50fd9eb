#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace tellmora::sql {

enum class TokenKind : quint8 {
    Whitespace = 0,
    Comment = 1,
    Keyword = 2,
    Identifier = 3,
    QuotedIdentifier = 4,
    String = 5,
    DollarQuote = 6,
    DollarString = 7,
    Number = 8,
    Operator = 9,
    Punctuation = 10,
    Parameter = 11,
    PsqlVariable = 12,
    PsqlCommand = 13, // a backslash and the rest of its line; a \; pair alone
    Unknown = 14,
};

struct Token
{
    TokenKind kind = TokenKind::Unknown;
    qint64 start = 0;  // byte offset in the tokenized text
    qint64 length = 0; // bytes, at least 1
    bool inBody = false; // inside a function or DO body lexed as SQL

    friend bool operator==(const Token &, const Token &) = default;
};

// How the server reads a backslash in a plain '...' string (also N'...'):
// as an ordinary byte while the session's standard_conforming_strings is on,
// as the start of an escape, as in E'...', while it is off.
enum class PlainStrings : quint8 {
    Standard = 0,
    BackslashEscapes = 1,
};

// Where an earlier call stopped; a default value is the start of a script.
struct LexState
{
    enum class Mode : quint8 {
        Normal = 0,
        BlockComment = 1,
        String = 2,           // '...', also B, X, N and U& strings
        EscapeString = 3,     // E'...'
        QuotedIdentifier = 4,
        DollarString = 5,
    };

    Mode mode = Mode::Normal;
    int commentDepth = 0;   // open block comment nesting, in BlockComment
    QByteArray dollarTag;   // open dollar string delimiter, both '$' included
    QByteArray bodyTag;     // delimiter of the open body lexed as SQL; empty when none
    quint8 bodyContext = 0; // 0 nothing, 1 a dollar quote opens a body, 2 after LANGUAGE
    // After a string constant, until anything but blanks and "--" comments:
    // how a quote after a line break there goes on with the string, as the
    // server reads 'a'<newline>'b': 1 with backslash escapes, 2 without; 0
    // when nothing would go on with it.
    quint8 continuation = 0;
    bool continuationBreak = false; // a line break came since the string ended
    // A setting, not a position: kept as it is by every call. A plain string
    // read with backslash escapes is in mode EscapeString while it is open.
    PlainStrings plainStrings = PlainStrings::Standard;

    friend bool operator==(const LexState &, const LexState &) = default;
};

// Cuts text into contiguous tokens covering every byte; reads state at the
// start and leaves it describing the end. Pure and reentrant.
std::vector<Token> tokenize(QByteArrayView text, LexState &state);

// tokenize from a fresh state over a whole statement that may be half typed:
// a double-quoted name that is never closed ends with its word, as the
// splitter reads it, rather than taking in the rest of the statement. The
// same tokens as tokenize for any text without such a name.
std::vector<Token> tokenizeStatement(QByteArrayView text);

// Whether the text, read the standard way, holds a plain '...' or N'...'
// string with a backslash in it. Only such a text reads differently with
// backslash escapes.
bool hasBackslashInPlainString(QByteArrayView text);

} // namespace tellmora::sql
