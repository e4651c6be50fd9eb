#pragma once

#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

namespace tellmora::sql {

// The psql variables of one editor page: \set, \unset, \echo and the
// substitution of :name, :'name' and :"name" into SQL.
class PsqlVariables
{
public:
    struct Replacement
    {
        qint64 offset = 0;            // of the reference (its colon) before substitution
        qint64 length = 0;            // bytes of the reference
        qint64 replacementLength = 0; // bytes inserted in its place

        friend bool operator==(const Replacement &, const Replacement &) = default;
    };

    // Name to value; names are case-sensitive.
    QMap<QString, QString> variables;

    // Runs \set, \unset or \echo; false (and no effect) for anything else.
    bool apply(const QByteArray &metaCommand, QString *output);

    // The statement with every set variable substituted outside strings,
    // comments and routine bodies, plain strings read as strings says.
    // Appends to both lists when given.
    QByteArray substitute(const QByteArray &sql, std::vector<Replacement> *replacements,
                          QStringList *missing, PlainStrings strings = PlainStrings::Standard) const;

    // Offset before substitution for an offset in the substituted text.
    static qint64 originalOffset(qint64 position, const std::vector<Replacement> &replacements);

    // A meta-command's arguments after its name, split and interpolated.
    QStringList arguments(QByteArrayView text) const;

    // A value as a string literal; " E'...'" (leading blank) when it holds a backslash.
    static QString quoteLiteral(const QString &value);
    // A value as a double-quoted identifier.
    static QString quoteIdentifier(const QString &value);
};

} // namespace tellmora::sql
