#include "results/StatementText.h"

#include "sql/Tokenizer.h"

#include <QList>

#include <algorithm>

namespace tellmora::statement {

using sql::PsqlVariables;
using sql::Token;
using sql::TokenKind;

QByteArray unescapeSemicolons(const QByteArray &sql, std::vector<PsqlVariables::Replacement> *replacements,
                              sql::PlainStrings strings)
{
    QByteArray out;
    qint64 from = 0; // start of the part not yet copied
    qint64 scan = 0; // where tokenizing resumes, in Normal mode
    while (scan < sql.size()) {
        sql::LexState state;
        state.plainStrings = strings;
        const std::vector<Token> tokens = sql::tokenize(QByteArrayView(sql).sliced(scan), state);
        qint64 found = -1;
        for (const Token &token : tokens) {
            // The tokenizer reads a backslash and the rest of its line as one
            // meta-command; "\;" is the only one a statement may hold.
            if (token.kind == TokenKind::PsqlCommand && !token.inBody && token.length >= 2
                && sql.at(scan + token.start + 1) == ';') {
                found = scan + token.start;
                break;
            }
        }
        if (found < 0)
            break;
        out += QByteArrayView(sql).sliced(from, found - from);
        out += ';';
        if (replacements)
            replacements->push_back({found, 2, 1});
        from = found + 2;
        scan = from;
    }
    if (from == 0)
        return sql;
    out += QByteArrayView(sql).sliced(from);
    return out;
}

qint64 characterBytes(QByteArrayView utf8, qint64 characters)
{
    qint64 at = 0;
    for (; characters > 0 && at < utf8.size(); --characters) {
        ++at;
        while (at < utf8.size() && (quint8(utf8[at]) & 0xc0) == 0x80)
            ++at; // the continuation bytes of one character
    }
    return at;
}

std::vector<PsqlVariables::Replacement> composeReplacements(const std::vector<PsqlVariables::Replacement> &first,
                                                            const std::vector<PsqlVariables::Replacement> &second)
{
    std::vector<PsqlVariables::Replacement> merged = first;
    for (PsqlVariables::Replacement r : second) {
        r.offset = PsqlVariables::originalOffset(r.offset, first);
        merged.push_back(r);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const PsqlVariables::Replacement &a, const PsqlVariables::Replacement &b) {
                         return a.offset < b.offset;
                     });
    return merged;
}

namespace {

QByteArray lowerWord(QByteArrayView sql, const Token &token)
{
    return sql.sliced(token.start, token.length).toByteArray().toLower();
}

} // namespace

bool isReadOnly(QByteArrayView sql, sql::PlainStrings strings)
{
    sql::LexState state;
    state.plainStrings = strings;
    const std::vector<Token> tokens = sql::tokenize(sql, state);
    bool first = true;
    for (const Token &token : tokens) {
        if (token.kind == TokenKind::Whitespace || token.kind == TokenKind::Comment)
            continue;
        if (token.kind == TokenKind::Punctuation && first && sql.at(token.start) == '(')
            continue; // (SELECT ...) UNION ...
        const bool word = token.kind == TokenKind::Keyword || token.kind == TokenKind::Identifier;
        const QByteArray text = word ? lowerWord(sql, token) : QByteArray();
        if (first) {
            if (text != "select" && text != "table" && text != "values" && text != "show" && text != "with")
                return false;
            first = false;
            continue;
        }
        if (token.kind == TokenKind::PsqlCommand)
            return false; // "\;" joins another statement
        if (token.kind == TokenKind::Punctuation && sql.at(token.start) == ';')
            return false;
        if (!word)
            continue;
        if (text == "insert" || text == "update" || text == "delete" || text == "merge" || text == "into"
            || text == "nextval" || text == "setval" || text == "lock")
            return false;
    }
    return !first;
}

bool holdsSeveralStatements(QByteArrayView sql, sql::PlainStrings strings)
{
    sql::LexState state;
    state.plainStrings = strings;
    bool separated = false;
    for (const Token &token : sql::tokenize(sql, state)) {
        if (token.kind == TokenKind::Whitespace || token.kind == TokenKind::Comment)
            continue;
        if (token.kind == TokenKind::Punctuation && !token.inBody && sql.at(token.start) == ';') {
            separated = true;
            continue;
        }
        if (separated)
            return true;
    }
    return false;
}

namespace {

// The COMMITs of a text: COMMIT or END of the open transaction, COMMIT
// PREPARED of a prepared one, and PREPARE TRANSACTION, after which the open
// transaction outlives the session.
struct Commits
{
    bool open = false;
    bool prepared = false;
    bool prepares = false;
};

Commits findCommits(QByteArrayView sql, sql::PlainStrings strings)
{
    Commits found;
    sql::LexState state;
    state.plainStrings = strings;
    bool first = true;
    bool commitWord = false;  // the statement so far is COMMIT
    bool prepareWord = false; // the statement so far is PREPARE
    int atomicDepth = 0;      // inside BEGIN ATOMIC ... END, whose ';' end no statement
    QByteArray previous;
    for (const Token &token : sql::tokenize(sql, state)) {
        if (token.kind == TokenKind::Whitespace || token.kind == TokenKind::Comment || token.inBody)
            continue;
        const bool word = token.kind == TokenKind::Keyword || token.kind == TokenKind::Identifier;
        const QByteArray text = word ? lowerWord(sql, token) : QByteArray();
        if (atomicDepth == 0
            && ((token.kind == TokenKind::Punctuation && sql.at(token.start) == ';')
                || token.kind == TokenKind::PsqlCommand)) {
            found.open = found.open || commitWord;
            commitWord = false;
            prepareWord = false;
            first = true;
            previous.clear();
            continue;
        }
        if (commitWord) {
            // COMMIT PREPARED ends a prepared transaction, not the open one.
            (text == "prepared" ? found.prepared : found.open) = true;
            commitWord = false;
        } else if (prepareWord) {
            // PREPARE name AS ... prepares a statement.
            found.prepares = found.prepares || text == "transaction";
            prepareWord = false;
        } else if (first && (text == "commit" || text == "end")) {
            commitWord = true;
        } else if (first && text == "prepare") {
            prepareWord = true;
        } else if (previous == "begin" && text == "atomic") {
            ++atomicDepth;
        } else if (atomicDepth > 0 && text == "case") {
            ++atomicDepth;
        } else if (atomicDepth > 0 && text == "end") {
            --atomicDepth;
        }
        first = false;
        previous = text;
    }
    found.open = found.open || commitWord;
    return found;
}

} // namespace

bool mayCommit(QByteArrayView sql, sql::PlainStrings strings)
{
    return findCommits(sql, strings).open;
}

bool commitsPrepared(QByteArrayView sql, sql::PlainStrings strings)
{
    return findCommits(sql, strings).prepared;
}

bool preparesTransaction(QByteArrayView sql, sql::PlainStrings strings)
{
    return findCommits(sql, strings).prepares;
}

namespace {

// What a reading of the text looks for.
enum class Change {
    Role,               // the role, for the session or the transaction
    RoleForTransaction, // the role, for the transaction only
    SetConfig,          // a call of set_config
};

bool readsChange(QByteArrayView sql, sql::PlainStrings strings, Change change)
{
    sql::LexState state;
    state.plainStrings = strings;
    const bool forTransaction = change == Change::RoleForTransaction;
    QList<QByteArray> words; // the first words of the statement so far
    auto changingStatement = [&words, change, forTransaction] {
        if (words.isEmpty() || change == Change::SetConfig)
            return false;
        if (forTransaction && (words[0] != "set" || words.value(1) != "local"))
            return false;
        if (words[0] == "set") {
            // SET [SESSION | LOCAL] ROLE, SET [SESSION | LOCAL] SESSION AUTHORIZATION,
            // and the setting behind the latter by its own name
            qsizetype at = 1;
            if (at < words.size() && (words[at] == "session" || words[at] == "local"))
                ++at;
            if (at < words.size() && (words[at] == "role" || words[at] == "session_authorization"))
                return true;
            // SET SESSION AUTHORIZATION has just read SESSION as the scope.
            return words.value(at) == "authorization" ? words.value(at - 1) == "session"
                                                      : words.value(at) == "session"
                    && words.value(at + 1) == "authorization";
        }
        if (words[0] == "reset")
            return words.value(1) == "role" || words.value(1) == "all" || words.value(1) == "session_authorization"
                || (words.value(1) == "session" && words.value(2) == "authorization");
        return words[0] == "discard" && words.value(1) == "all";
    };
    // In a call of set_config: the depth of its parentheses, and its last word.
    int callDepth = -1;
    QByteArray lastWord;
    for (const Token &token : sql::tokenize(sql, state)) {
        if (token.kind == TokenKind::Whitespace || token.kind == TokenKind::Comment || token.inBody)
            continue;
        if ((token.kind == TokenKind::Punctuation && sql.at(token.start) == ';')
            || token.kind == TokenKind::PsqlCommand) {
            if (changingStatement() || callDepth >= 0)
                return true;
            words.clear();
            continue;
        }
        QByteArray text;
        if (token.kind == TokenKind::Keyword || token.kind == TokenKind::Identifier)
            text = lowerWord(sql, token);
        else if (token.kind == TokenKind::QuotedIdentifier && token.length >= 2 && sql.at(token.start) == '"')
            // Setting names are matched without regard to case, quoted or not.
            text = sql.sliced(token.start + 1, token.length - 2).toByteArray().toLower();
        if (callDepth >= 0) {
            // Whose setting is unknown: only a literal false as its last
            // argument says it lasts beyond the transaction.
            const char c = token.kind == TokenKind::Punctuation ? sql.at(token.start) : '\0';
            if (c == '(')
                ++callDepth;
            else if (c == ')' && --callDepth == 0) {
                if (lastWord != "false")
                    return true;
                callDepth = -1;
            }
            lastWord = text;
            continue;
        }
        if (text == "set_config") {
            if (!forTransaction)
                return true;
            callDepth = 0;
            lastWord.clear();
            continue;
        }
        if (words.size() < 4)
            words << text;
    }
    return changingStatement();
}

// Read for every statement of a script (run in a transaction, or after
// rows): a text without the letters of the words the reading looks for, in
// any case, is not tokenized at all.
bool mentions(QByteArrayView sql, QLatin1StringView word)
{
    return QLatin1StringView(sql.data(), sql.size()).contains(word, Qt::CaseInsensitive);
}

} // namespace

bool changesRole(QByteArrayView sql, sql::PlainStrings strings)
{
    // ROLE, SESSION AUTHORIZATION or session_authorization, RESET ALL,
    // DISCARD ALL, or a call of set_config.
    const bool mayChange = mentions(sql, QLatin1StringView("role"))
        || mentions(sql, QLatin1StringView("authorization")) || mentions(sql, QLatin1StringView("set_config"))
        || (mentions(sql, QLatin1StringView("all"))
            && (mentions(sql, QLatin1StringView("reset")) || mentions(sql, QLatin1StringView("discard"))));
    return mayChange && readsChange(sql, strings, Change::Role);
}

bool changesRoleForTransaction(QByteArrayView sql, sql::PlainStrings strings)
{
    // SET LOCAL, or a call of set_config.
    return (mentions(sql, QLatin1StringView("local")) || mentions(sql, QLatin1StringView("set_config")))
        && readsChange(sql, strings, Change::RoleForTransaction);
}

bool callsSetConfig(QByteArrayView sql, sql::PlainStrings strings)
{
    return mentions(sql, QLatin1StringView("set_config")) && readsChange(sql, strings, Change::SetConfig);
}

bool tagEndsTransaction(QByteArrayView tag)
{
    return tag == "COMMIT" || tag == "ROLLBACK" || tag == "PREPARE TRANSACTION";
}

} // namespace tellmora::statement
