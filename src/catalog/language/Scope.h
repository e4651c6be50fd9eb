#pragma once

#include "catalog/names/Names.h"
#include "sql/Tokenizer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <vector>

// Which names one SQL statement brings into scope, from its tokens or from its
// parse tree. Pure functions, safe on any thread.
namespace tellmora::catalog::scope {

// One statement's significant tokens (no whitespace, no comments).
struct Tokens
{
    qint64 size = 0;
    const char *data = nullptr; // not owned; must outlive the value
    std::vector<sql::Token> tokens;

    QByteArrayView text(int index) const
    {
        const sql::Token &t = tokens[size_t(index)];
        return QByteArrayView(data + t.start, t.length);
    }
    int count() const { return int(tokens.size()); }
};

// One row source of a statement; every name in it is normalized.
struct Source
{
    QString alias;
    QString schema;
    QString name; // empty for sub-selects and WITH entries
    QStringList columns;
    bool derived = false; // sub-select, function or WITH entry: columns are all that is known
    qint64 location = -1;
    qint64 length = 0;

    friend bool operator==(const Source &, const Source &) = default;
};

struct Scope
{
    std::vector<Source> sources;
    std::vector<Source> ctes;
};

// The significant tokens of a statement. data must outlive the result.
Tokens makeTokens(QByteArrayView text);

bool endsFromItem(const Tokens &tokens, int index);
bool canBeAlias(const Tokens &tokens, int index);

// The sources and WITH entries found by scanning the tokens; works on any text.
Scope tokenScope(const Tokens &tokens);

// The entries of a list the catalog writes, such as an argument list: the
// text split at the commas outside parentheses and double quotes, trimmed.
QList<QStringView> splitTopLevel(QStringView text);

// The name format_type gives a type written with that spelling (int, int4 and
// serial are integer), or the spelling itself.
QString serverTypeName(const QString &spelling);

// The parse tree's top-level object, or none when the text does not parse.
std::optional<QJsonObject> parse(const QByteArray &sql);

QStringList stringList(const QJsonArray &list);
QStringList targetNames(const QJsonObject &selectStmt);
Source rangeVarSource(const QJsonObject &rangeVar);
QJsonObject unwrap(const QJsonObject &node, const char *key);

} // namespace tellmora::catalog::scope
