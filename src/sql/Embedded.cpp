/*
 * Finds the keywords, strings, comments and numbers in the body of a routine written in a language
 * other than SQL. embeddedLanguage maps the name after LANGUAGE to a family. tokenizeEmbedded runs
 * a BodyLexer for every family but Sql and Other. The lexer walks the body by byte offset, and
 * each step consumes at least one byte and appends at most one token, so the tokens come out in
 * order and never overlap. Bytes that fit no rule are passed over without a token. The keyword
 * sets are static and are shared by every lexer.
 */
#include "sql/Embedded.h"

#include "sql/Bytes.h"

#include <QByteArray>
#include <QSet>

namespace tellmora::sql {

namespace {

using Kind = EmbeddedToken::Kind;

QSet<QByteArray> setOf(std::initializer_list<const char *> words)
{
    QSet<QByteArray> set;
    set.reserve(qsizetype(words.size()));
    for (const char *w : words)
        set.insert(QByteArray(w));
    return set;
}

// All sets are built together on the first call, then only read.
const QSet<QByteArray> &keywordSet(EmbeddedLanguage language)
{
    // Lookups compare bytes exactly, so case matters: Python's "True" is found, but "true" is not.
    static const QSet<QByteArray> python = setOf(
        {"False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
         "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
         "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise",
         "return", "try", "while", "with", "yield"});
    static const QSet<QByteArray> perl = setOf(
        {"my", "our", "local", "sub", "if", "elsif", "else", "unless", "while", "until",
         "for", "foreach", "return", "last", "next", "redo", "die", "warn", "print", "use",
         "package", "require", "ne", "eq", "lt", "gt", "le", "ge", "and", "or",
         "not", "undef", "shift"});
    static const QSet<QByteArray> tcl = setOf(
        {"proc", "set", "if", "else", "elseif", "while", "for", "foreach", "return", "expr",
         "puts", "break", "continue", "switch", "catch", "error", "global", "upvar", "incr", "list"});
    static const QSet<QByteArray> javaScript = setOf(
        {"var", "let", "const", "function", "return", "if", "else", "for", "while", "do",
         "switch", "case", "default", "break", "continue", "new", "this", "null", "undefined", "true",
         "false", "typeof", "instanceof", "try", "catch", "finally", "throw", "class", "of", "in",
         "yield", "async", "await", "delete", "void"});
    static const QSet<QByteArray> lua = setOf(
        {"and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto",
         "if", "in", "local", "nil", "not", "or", "repeat", "return", "then", "true",
         "until", "while"});
    static const QSet<QByteArray> r = setOf(
        {"if", "else", "repeat", "while", "function", "for", "in", "next", "break", "TRUE",
         "FALSE", "NULL", "Inf", "NaN", "NA", "return"});
    static const QSet<QByteArray> shell = setOf(
        {"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done",
         "case", "esac", "in", "function", "return", "local", "export", "echo"});
    // Returned for Sql and Other; tokenizeEmbedded never lexes those families, so a lexer never
    // reads this set.
    static const QSet<QByteArray> none;
    switch (language) {
    case EmbeddedLanguage::Python: return python;
    case EmbeddedLanguage::Perl: return perl;
    case EmbeddedLanguage::Tcl: return tcl;
    case EmbeddedLanguage::JavaScript: return javaScript;
    case EmbeddedLanguage::Lua: return lua;
    case EmbeddedLanguage::R: return r;
    case EmbeddedLanguage::Shell: return shell;
    case EmbeddedLanguage::Sql:
    case EmbeddedLanguage::Other:
        break;
    }
    return none;
}

class BodyLexer
{
public:
    // keywords refers to one of the static sets, so it outlives the lexer.
    BodyLexer(QByteArrayView body, EmbeddedLanguage language)
        : d(body.data()), n(body.size()), lang(language), keywords(keywordSet(language))
    {
    }

    std::vector<EmbeddedToken> run()
    {
        qint64 u = 0;
        // step always returns an offset past u, so the loop ends; that offset may be exactly n.
        while (u < n)
            u = step(u);
        return std::move(out);
    }

private:
    const char *d;
    const qint64 n;
    const EmbeddedLanguage lang;
    const QSet<QByteArray> &keywords;
    std::vector<EmbeddedToken> out;

    bool at(qint64 u, const char *s) const
    {
        // Matches s byte for byte at u; false when s would run past the end of the body.
        for (qint64 i = 0; s[i]; ++i)
            if (u + i >= n || d[u + i] != s[i])
                return false;
        return true;
    }

    // Just past the next closer at or after from, or the end.
    qint64 pastNext(qint64 from, QByteArrayView closer) const
    {
        const qsizetype i = QByteArrayView(d, n).indexOf(closer, from);
        // With no closer, the token runs to the end of the body: Lua "--[[ x" with no "]]" becomes
        // one Comment reaching n.
        return i < 0 ? n : i + closer.size();
    }

    qint64 add(Kind kind, qint64 from, qint64 to)
    {
        out.push_back(EmbeddedToken{kind, from, to - from});
        return to;
    }

    bool hasHashComments() const
    {
        return lang == EmbeddedLanguage::Python || lang == EmbeddedLanguage::Perl
            || lang == EmbeddedLanguage::Tcl || lang == EmbeddedLanguage::R
            || lang == EmbeddedLanguage::Shell;
    }

    qint64 step(qint64 u)
    {
        const char c = d[u];
        // Language openers are tried before the general rules that share their first bytes: Lua
        // "--[[" before the "--" line comment, and Python "'''" before a one-quote string.
        switch (lang) {
        case EmbeddedLanguage::Lua:
            if (at(u, "--[["))
                return add(Kind::Comment, u, pastNext(u + 4, "]]"));
            if (at(u, "[["))
                return add(Kind::String, u, pastNext(u + 2, "]]"));
            break;
        case EmbeddedLanguage::JavaScript:
            if (at(u, "/*"))
                return add(Kind::Comment, u, pastNext(u + 2, "*/"));
            break;
        case EmbeddedLanguage::Python:
            if (at(u, "'''") || at(u, "\"\"\""))
                return add(Kind::String, u, pastNext(u + 3, QByteArrayView(d + u, 3)));
            break;
        case EmbeddedLanguage::Sql:
        case EmbeddedLanguage::Perl:
        case EmbeddedLanguage::Tcl:
        case EmbeddedLanguage::R:
        case EmbeddedLanguage::Shell:
        case EmbeddedLanguage::Other:
            break;
        }

        if (c == '"' || c == '\'' || (c == '`' && lang == EmbeddedLanguage::JavaScript)) {
            // Perl and Tcl strings and JavaScript backquotes may span lines; other strings stop
            // before a newline, leaving it outside the token.
            const bool multiLine = lang == EmbeddedLanguage::Perl || lang == EmbeddedLanguage::Tcl
                || c == '`';
            qint64 i = u + 1;
            while (i < n) {
                if (d[i] == '\\') {
                    i += 2;
                } else if (d[i] == c) {
                    ++i;
                    break;
                } else if (d[i] == '\n' && !multiLine) {
                    break;
                } else {
                    ++i;
                }
            }
            return add(Kind::String, u, std::min(i, n));
        }

        // '#' starts a comment only for the hash-comment languages. The comment stops before the
        // newline, so the newline itself is not part of the token.
        if ((c == '#' && hasHashComments()) || (lang == EmbeddedLanguage::JavaScript && at(u, "//"))
            || (lang == EmbeddedLanguage::Lua && at(u, "--"))) {
            qint64 i = u + 1;
            while (i < n && d[i] != '\n')
                ++i;
            return add(Kind::Comment, u, i);
        }

        // A digit right after a name byte belongs to that name, so in x1 the 1 is no number. A
        // number runs on over name bytes and dots, so 3.14 and 0x1F each make one token.
        if (isDigit(c) && (u == 0 || !isNameByte(d[u - 1]))) {
            qint64 i = u + 1;
            while (i < n && (isNameByte(d[i]) || d[i] == '.'))
                ++i;
            return add(Kind::Number, u, i);
        }

        // A whole name is consumed even when it is no keyword, so "format" never yields the
        // keyword "for" from its first letters.
        if (isNameByte(c)) {
            // A digit right after a word byte continues a name, like x1.
            qint64 i = u + 1;
            while (i < n && isNameByte(d[i]))
                ++i;
            // fromRawData wraps the bytes without copying them for the lookup. A run that starts
            // with a digit is never looked up as a keyword.
            if (!isDigit(c) && keywords.contains(QByteArray::fromRawData(d + u, i - u)))
                add(Kind::Keyword, u, i);
            return i;
        }
        // Spaces, operators, '$' and other bytes are skipped one at a time and produce no token.
        return u + 1;
    }
};

} // namespace

EmbeddedLanguage embeddedLanguage(const QString &language)
{
    // Names are compared lower-cased. The prefix tests also take variants, so plpython3u is Python
    // and plperlu is Perl, while the other families must match exactly.
    const QString name = language.toLower();
    if (name == QLatin1String("plpgsql") || name == QLatin1String("sql"))
        return EmbeddedLanguage::Sql;
    if (name.startsWith(QLatin1String("plpython")))
        return EmbeddedLanguage::Python;
    if (name.startsWith(QLatin1String("plperl")))
        return EmbeddedLanguage::Perl;
    if (name.startsWith(QLatin1String("pltcl")))
        return EmbeddedLanguage::Tcl;
    if (name == QLatin1String("plv8") || name == QLatin1String("plls") || name == QLatin1String("pljs"))
        return EmbeddedLanguage::JavaScript;
    if (name.startsWith(QLatin1String("pllua")))
        return EmbeddedLanguage::Lua;
    if (name == QLatin1String("plr"))
        return EmbeddedLanguage::R;
    if (name == QLatin1String("plsh"))
        return EmbeddedLanguage::Shell;
    return EmbeddedLanguage::Other;
}

std::vector<EmbeddedToken> tokenizeEmbedded(QByteArrayView body, EmbeddedLanguage language)
{
    // Sql and Other bodies and empty bodies return at once with no tokens.
    if (language == EmbeddedLanguage::Sql || language == EmbeddedLanguage::Other || body.isEmpty())
        return {};
    return BodyLexer(body, language).run();
}

} // namespace tellmora::sql
