#pragma once

#include "catalog/language/Scope.h"
#include "sql/Bytes.h"

// Word and mark tests over significant tokens, shared by the scope scan,
// analysis and completion.
namespace tellmora::catalog::scope {

// text equals the lower-case word, ASCII letters compared without case.
inline bool equalsWord(QByteArrayView text, const char *word)
{
    return sql::equalsFolded(text, word);
}

// The statement starts with the lower-case word, ASCII case ignored.
inline bool startsWithWord(QByteArrayView statement, const char *word)
{
    const qsizetype n = qsizetype(qstrlen(word));
    if (statement.size() < n || !equalsWord(statement.first(n), word))
        return false;
    return statement.size() == n || !sql::isWordByte(statement[n]);
}

inline bool isWordAt(const Tokens &t, int j, const char *word)
{
    if (j < 0 || j >= t.count())
        return false;
    const sql::TokenKind kind = t.tokens[size_t(j)].kind;
    return (kind == sql::TokenKind::Keyword || kind == sql::TokenKind::Identifier)
        && equalsWord(t.text(j), word);
}

inline bool isMarkAt(const Tokens &t, int j, char c)
{
    if (j < 0 || j >= t.count())
        return false;
    const sql::Token &token = t.tokens[size_t(j)];
    return token.kind == sql::TokenKind::Punctuation && token.length == 1 && t.data[token.start] == c;
}

inline bool isNameAt(const Tokens &t, int j)
{
    return j >= 0 && j < t.count() && isName(t.tokens[size_t(j)].kind);
}

inline QString normalizeAt(const Tokens &t, int j)
{
    return normalize(t.text(j), t.tokens[size_t(j)].kind);
}

} // namespace tellmora::catalog::scope
