#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace tellmora::sql {

// Family of a routine body's language.
enum class EmbeddedLanguage : quint8 {
    Sql = 0,
    Python = 1,
    Perl = 2,
    Tcl = 3,
    JavaScript = 4,
    Lua = 5,
    R = 6,
    Shell = 7,
    Other = 8,
};

struct EmbeddedToken
{
    enum class Kind : int {
        Keyword = 0,
        String = 1,
        Comment = 2,
        Number = 3,
    };

    Kind kind = Kind::Keyword;
    qint64 start = 0; // byte offset in the body
    qint64 length = 0;

    friend bool operator==(const EmbeddedToken &, const EmbeddedToken &) = default;
};

// Family of a language name as written after LANGUAGE.
EmbeddedLanguage embeddedLanguage(const QString &language);

// Keywords, strings, comments and numbers of a body; empty for Sql and Other.
std::vector<EmbeddedToken> tokenizeEmbedded(QByteArrayView body, EmbeddedLanguage language);

} // namespace tellmora::sql
