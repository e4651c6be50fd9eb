#pragma once

#include "sql/Tokenizer.h"

#include <QByteArrayView>
#include <QString>

// How names from SQL text are compared and how generated SQL writes them.
// Kept apart from the language library so that writers of generated SQL
// (row edits, exports) never link the parser.
namespace tellmora::catalog::scope {

// The name as the server would store it: unquoted words have their ASCII
// letters folded to lower case (the server folds nothing else); quoted ones
// lose their quotes, "" becomes ", and U& escapes are decoded as the parser
// does; a name longer than maxNameBytes is cut as the server cuts it.
QString normalize(QByteArrayView text, sql::TokenKind kind);

// The longest name the server keeps, in bytes.
constexpr qsizetype maxNameBytes = 63;

// How many bytes of a UTF-8 name the server keeps: at most maxNameBytes, cut
// before a character that would not fit whole.
qsizetype keptNameBytes(QByteArrayView utf8);

// The name as the server keeps it: names longer than maxNameBytes (UTF-8) are
// cut at the last character boundary within them, as the parser cuts every
// identifier it reads. Shorter names are returned unchanged.
QString truncatedName(const QString &name);

// Keyword, identifier or quoted identifier.
bool isName(sql::TokenKind kind);

// The name as written into generated SQL: bare when the server would read it
// back unchanged, else double-quoted with inner quotes doubled.
QString quoted(const QString &name);

} // namespace tellmora::catalog::scope
