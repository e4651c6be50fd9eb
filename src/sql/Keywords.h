#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

namespace tellmora::sql {

// The parser's own keyword category value.
using KeywordCategory = int;
inline constexpr KeywordCategory UnreservedKeyword = 0;
inline constexpr KeywordCategory ColumnNameKeyword = 1;   // usable as a column name
inline constexpr KeywordCategory TypeFuncNameKeyword = 2; // usable as a type or function name
inline constexpr KeywordCategory ReservedKeyword = 3;

// Category of a keyword (ASCII case ignored); none for other words, the empty
// word and words longer than 63 bytes.
std::optional<KeywordCategory> keywordCategory(QByteArrayView word);

// Every keyword of the parser's list, lower case, in the list's order.
std::vector<QByteArray> keywords();

// One of the built-in type names (ASCII case ignored).
bool isBuiltinTypeName(QByteArrayView word);

// The identifier must be double-quoted to keep exactly its bytes and case.
bool needsQuoting(QByteArrayView identifier);

} // namespace tellmora::sql
