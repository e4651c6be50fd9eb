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

// The first tokens of a long statement, none cut by the limit.
Tokens leadingTokens(QByteArrayView statement, qsizetype limit);

// The type of a column definition from k to end, written as format_type would
// for the common forms: lower case, one blank between words.
QString typeText(const Tokens &t, int k, int end);

} // namespace tellmora::catalog::scriptstate
