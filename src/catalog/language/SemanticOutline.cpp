// A script's outline: its statements, and the relations each one creates,
// read from a statement's first tokens without the parser.

#include "catalog/language/Semantic.h"

#include "catalog/language/Scope.h"
#include "catalog/language/ScriptState.h"
#include "catalog/language/TokenWords.h"
#include "sql/Bytes.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <QSet>

#include <array>
#include <optional>

namespace tellmora::catalog {

namespace {

using scope::Tokens;
using scope::isMarkAt;
using scope::isNameAt;
using scope::isWordAt;
using scope::normalizeAt;
using sql::TokenKind;

constexpr std::array<const char *, 10> createModifiers = {
    "or", "replace", "temp", "temporary", "unlogged", "global", "local", "materialized", "recursive", "foreign",
};

// Follows a dotted name from index i; the index of its last part.
int dottedEnd(const Tokens &t, int i)
{
    while (isMarkAt(t, i + 1, '.') && i + 2 < t.count())
        i += 2;
    return i;
}

// The relation a CREATE TABLE/VIEW/SEQUENCE or SELECT INTO statement makes.
// nullopt in needMore when the tokens seen so far cannot decide.
std::optional<QString> createdName(const Tokens &t, bool whole, bool &needMore)
{
    needMore = false;
    auto reached = [&](int index) {
        if (!whole && index + 2 >= t.count())
            needMore = true;
    };
    int name = -1;
    if (isWordAt(t, 0, "create")) {
        int k = 1;
        auto isModifier = [&](int i) {
            for (const char *word : createModifiers) {
                if (isWordAt(t, i, word))
                    return true;
            }
            return false;
        };
        while (isModifier(k))
            ++k;
        reached(k);
        if (isWordAt(t, k, "table") || isWordAt(t, k, "view") || isWordAt(t, k, "sequence")) {
            const int start = isWordAt(t, k + 1, "if") ? k + 4 : k + 1;
            name = dottedEnd(t, start);
            reached(name);
        }
    } else if (isWordAt(t, 0, "select")) {
        int k = 1;
        while (k < t.count() && !isWordAt(t, k, "into") && !isWordAt(t, k, "from"))
            ++k;
        reached(k);
        if (isWordAt(t, k, "into")) {
            ++k;
            while (isWordAt(t, k, "temp") || isWordAt(t, k, "temporary") || isWordAt(t, k, "unlogged")
                   || isWordAt(t, k, "table"))
                ++k;
            name = dottedEnd(t, k);
            reached(name);
        }
    }
    if (needMore || !isNameAt(t, name))
        return std::nullopt;
    return normalizeAt(t, name);
}

// The first significant tokens of a statement made only of plain words, the
// marks . ( ) , ; * and comments, as the tokenizer would give them. False when
// anything else comes first (strings, quoted names, numbers, operators,
// variables): then only the tokenizer can tell.
bool scanPlainTokens(QByteArrayView s, int maxTokens, Tokens &out, bool &whole)
{
    const qsizetype n = s.size();
    out.size = n;
    out.data = s.data();
    qsizetype i = 0;
    // Tokens before a construct that is not plain are still exact.
    auto partial = [&whole] {
        whole = false;
        return true;
    };
    while (i < n && out.count() < maxTokens) {
        const char c = s[i];
        if (sql::isSpace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    i += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++i;
                }
            }
            if (depth != 0) {
                whole = true; // the comment runs to the end
                return true;
            }
        } else if (sql::isWordStart(c)) {
            qsizetype j = i + 1;
            while (j < n && sql::isWordByte(s[j]))
                ++j;
            // E'..', B'..', X'..', N'..' and U&'..' / U&".." are not plain words.
            if (j < n && (s[j] == '\'' || s[j] == '&'))
                return partial();
            out.tokens.push_back({TokenKind::Identifier, i, j - i, false});
            i = j;
        } else if (c == '.' || c == '(' || c == ')' || c == ',' || c == ';' || c == '*') {
            if (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')
                return partial();
            out.tokens.push_back({TokenKind::Punctuation, i, 1, false});
            ++i;
        } else {
            return partial();
        }
    }
    whole = i >= n;
    return true;
}

// Only a statement's first tokens decide what it creates, so long statements
// are read in growing prefixes rather than whole, and only CREATE and SELECT
// statements are read at all.
std::optional<QString> collectCreatedName(QByteArrayView statement)
{
    if (!scope::startsWithWord(statement, "create") && !scope::startsWithWord(statement, "select"))
        return std::nullopt;
    {
        Tokens plain;
        bool whole = false;
        bool needMore = false;
        if (scanPlainTokens(statement, 48, plain, whole)) {
            const std::optional<QString> name = createdName(plain, whole, needMore);
            if (!needMore)
                return name;
        }
    }
    for (qint64 limit = 64;; limit *= 2) {
        const bool whole = limit >= statement.size();
        const QByteArrayView part = whole ? statement : statement.first(limit);
        Tokens tokens = scope::makeTokens(part);
        if (!whole) {
            // A token cut by the limit (or read with too little lookahead) is not trusted.
            while (!tokens.tokens.empty() && tokens.tokens.back().start + tokens.tokens.back().length > limit - 8)
                tokens.tokens.pop_back();
        }
        bool needMore = false;
        const std::optional<QString> name = createdName(tokens, whole, needMore);
        if (name || !needMore)
            return name;
    }
}

// CREATE SCHEMA s CREATE TABLE t ... creates t too.
void addSchemaElementNames(QByteArrayView statement, QSet<QString> &names)
{
    if (!ScriptState::mayCreateSchema(statement))
        return;
    for (const QString &name : ScriptState::schemaElementNames(statement))
        names.insert(name);
}

} // namespace

ScriptOutline outlineScript(const QByteArray &script, bool withCreatedNames)
{
    ScriptOutline outline;
    outline.statements = sql::splitChains(script, sql::splitStatements(script));
    const std::vector<sql::StatementSpan> &statements = outline.statements;
    auto textOf = [&](const sql::StatementSpan &span) {
        return QByteArrayView(script.constData() + span.start, span.length);
    };

    // Relations created anywhere in the script are never reported missing.
    QSet<QString> &createdNames = outline.createdNames;
    std::vector<std::optional<QString>> &created = outline.created;
    if (withCreatedNames) {
        created.resize(statements.size());
        for (size_t i = 0; i < statements.size(); ++i) {
            if (statements[i].kind != sql::StatementSpan::Kind::Sql)
                continue;
            created[i] = collectCreatedName(textOf(statements[i]));
            if (created[i])
                createdNames.insert(*created[i]);
            else
                addSchemaElementNames(textOf(statements[i]), createdNames);
        }
    }
    return outline;
}

} // namespace tellmora::catalog
