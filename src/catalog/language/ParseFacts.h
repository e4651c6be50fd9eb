#pragma once

#include "catalog/language/Scope.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// What semantic analysis checks against the catalog, gathered from one parse
// tree in a single depth-first walk.
namespace tellmora::catalog {

namespace tree {
class Object;
class Value;
} // namespace tree

struct RelationMention
{
    QString schema;
    QString name;
    qint64 location = -1;
    bool definition = false; // the statement creates or defines it
    int scope = -1;          // the query it stands in, as for ColumnMention
    bool temporary = false;  // written TEMP or TEMPORARY (for a definition)

    friend bool operator==(const RelationMention &, const RelationMention &) = default;
};

struct ColumnMention
{
    QStringList fields;
    bool star = false; // ends in *
    qint64 location = -1;
    int scope = -1; // the query it stands in (index in ParseFacts::scopeParents), -1: the statement

    friend bool operator==(const ColumnMention &, const ColumnMention &) = default;
};

// What the tree tells of one argument of a call.
struct CallArgument
{
    QString type;        // of a literal or a cast, as format_type writes it; empty: not known
    qint64 column = -1;  // the location of a column reference, whose type the catalog may tell

    friend bool operator==(const CallArgument &, const CallArgument &) = default;
};

struct CallMention
{
    QStringList name; // the parts of a possibly qualified name
    qint64 location = -1;
    std::vector<CallArgument> arguments = {};
    bool star = false; // count(*)

    friend bool operator==(const CallMention &, const CallMention &) = default;
};

struct ParseFacts
{
    QString statementType;
    std::vector<RelationMention> relations;
    std::vector<ColumnMention> columns;
    std::vector<CallMention> calls;
    std::vector<scope::Source> sources;
    std::vector<scope::Source> ctes;
    std::vector<int> cteScopes; // the level whose WITH holds each entry of ctes
    QString language; // of the last LANGUAGE clause

    // Query levels: each SELECT, INSERT, UPDATE, DELETE or MERGE opens one
    // inside the level it stands in; a column is looked up innermost first.
    std::vector<int> sourceScopes; // the level of each entry of sources
    std::vector<int> scopeParents; // the enclosing level of each level, -1: none
    struct OpenScope
    {
        int scope = -1;
        size_t depth = 0; // its node's index on the walk's path

        friend bool operator==(const OpenScope &, const OpenScope &) = default;
    };
    std::vector<OpenScope> openScopes; // the walk's current levels, innermost last

    friend bool operator==(const ParseFacts &, const ParseFacts &) = default;
};

struct PathEntry
{
    QString nodeType;
    QString key;
};

// Walks value and everything below it in key order, filling facts.
void walkParseTree(ParseFacts &facts, std::vector<PathEntry> &path, const QJsonValue &value);
void walkParseTree(ParseFacts &facts, std::vector<PathEntry> &path, const tree::Value &value);

// The facts of one node, whose entry is already on top of path.
void visitNode(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType,
               const QJsonObject &node);
void visitNode(ParseFacts &facts, const std::vector<PathEntry> &path, const QString &nodeType,
               const tree::Object &node);

// How parseFacts reads the parser's JSON: straight from the text (fastest),
// into a compact tree, or into a QJsonDocument; all give the same facts.
enum class FactsReader { Text, Compact, JsonDocument };

// The facts of the first statement of libpg_query's JSON parse result; none
// when the reader refuses the text (QJsonDocument never does).
std::optional<ParseFacts> readFacts(QByteArrayView json, FactsReader reader);

// Parses one statement and walks the tree of its first statement; none when
// it does not parse. Text a fast reader refuses is read through QJsonDocument.
std::optional<ParseFacts> parseFacts(const QByteArray &sql, FactsReader reader = FactsReader::Text);

} // namespace tellmora::catalog
