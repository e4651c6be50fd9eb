#pragma once

// What the files of ScriptState share: the token tests they read statements
// with, and readers of statement tokens that the effects of more than one kind
// of statement use.

#include "catalog/language/Scope.h"
#include "catalog/language/TokenWords.h"

#include <QByteArrayView>
#include <QString>

namespace tellmora::catalog::scriptstate {

using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using scope::normalizeAt;
using sql::TokenKind;

// A dotted name at k: its last part and the part before it; k moves past it.
bool readName(const Tokens &t, int &k, QString &schema, QString &name);

// A schema in which a table is created temporary: pg_temp, the session's own,
// or pg_temp_N, which a CREATE can only name when it is the session's own.
bool isTemporarySchema(const QString &schema);

// A table constraint starts at k (in CREATE TABLE or after ALTER TABLE ... ADD),
// not a column definition. EXCLUDE is not reserved: a column may be named so,
// and then a type follows it rather than USING or "(".
bool startsTableConstraint(const Tokens &t, int k);

// The first tokens of a long statement, none cut by the limit.
Tokens leadingTokens(QByteArrayView statement, qsizetype limit);

// The type of a column definition from k to end, written as format_type would
// for the common forms: lower case, one blank between words.
QString typeText(const Tokens &t, int k, int end);

} // namespace tellmora::catalog::scriptstate
