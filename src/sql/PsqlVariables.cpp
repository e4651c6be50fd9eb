#include "sql/PsqlVariables.h"

#include "sql/Bytes.h"
#include "sql/Tokenizer.h"

namespace tellmora::sql {

QString PsqlVariables::quoteLiteral(const QString &value)
{
    QString text = value;
    // Quotes are doubled before the backslash check, so it's\x becomes " E'it''s\\x'" with a
    // leading blank; arguments and the \set listing trim that blank, and substitute keeps it.
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    if (text.contains(QLatin1Char('\\'))) {
        // Backslashes doubled in an E'' literal mean the same whatever
        // standard_conforming_strings says.
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        return QLatin1String(" E'") + text + QLatin1Char('\'');
    }
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString PsqlVariables::quoteIdentifier(const QString &value)
{
    QString text = value;
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// An argument is a run of non-space bytes with quoted sections included, so a'b c'd is one
// argument. Bytes are collected raw and decoded as UTF-8 only when an argument ends, so multibyte
// characters stay whole.
QStringList PsqlVariables::arguments(QByteArrayView text) const
{
    const char *d = text.data();
    const qsizetype n = text.size();
    QStringList result;
    QByteArray current;
    bool inArgument = false;
    qsizetype i = 0;
    while (i < n) {
        const char c = d[i];
        if (isSpace(c)) {
            if (inArgument) {
                result << QString::fromUtf8(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\'') {
            ++i;
            while (i < n) {
                const char q = d[i];
                if (q == '\\') {
                    // A backslash as the very last byte is kept as written.
                    if (i + 1 >= n) {
                        current += '\\';
                        ++i;
                        continue;
                    }
                    const char e = d[i + 1];
                    // Only \n, \t and \r are translated; any other escaped byte stands for itself,
                    // so \' yields a quote. An unclosed string runs to the end of the text.
                    current += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    i += 2;
                } else if (q == '\'') {
                    // Inside a single-quoted section, two quotes in a row stand for one quote.
                    if (i + 1 < n && d[i + 1] == '\'') {
                        current += '\'';
                        i += 2;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    current += q;
                    ++i;
                }
            }
        } else if (c == '"') {
            // Double-quoted text is copied verbatim, with its quotes and without interpolation; an
            // unclosed one runs to the end.
            qsizetype close = i + 1;
            while (close < n && d[close] != '"')
                ++close;
            const qsizetype end = close < n ? close + 1 : n;
            current.append(d + i, end - i);
            i = end;
        } else if (c == ':' && i + 1 < n && isNameByte(d[i + 1])) {
            qsizetype end = i + 1;
            while (end < n && isNameByte(d[end]))
                ++end;
            const QString name = QString::fromUtf8(d + i + 1, end - i - 1);
            const auto it = variables.constFind(name);
            // An unknown name is left as written, colon included.
            if (it != variables.constEnd())
                current += it->toUtf8();
            else
                current.append(d + i, end - i);
            i = end;
        } else if (c == ':' && i + 1 < n && (d[i + 1] == '\'' || d[i + 1] == '"')) {
            const char quote = d[i + 1];
            qsizetype close = i + 2;
            while (close < n && d[close] != quote)
                ++close;
            if (close < n) {
                const QString name = QString::fromUtf8(d + i + 2, close - i - 2);
                const auto it = variables.constFind(name);
                if (it == variables.constEnd())
                    current.append(d + i, close + 1 - i);
                else if (quote == '\'')
                    current += quoteLiteral(*it).trimmed().toUtf8();
                else
                    current += quoteIdentifier(*it).toUtf8();
                i = close + 1;
            } else {
                // Unclosed: the rest, opening quote included, is the name.
                const QString name = QString::fromUtf8(d + i + 1, n - i - 1);
                const auto it = variables.constFind(name);
                if (it != variables.constEnd())
                    current += it->toUtf8();
                else
                    current.append(d + i, n - i);
                i = n;
            }
        } else {
            current += c;
            ++i;
        }
    }
    if (inArgument)
        result << QString::fromUtf8(current);
    return result;
}

bool PsqlVariables::apply(const QByteArray &metaCommand, QString *output)
{
    // The command needs a backslash and at least one more byte.
    if (metaCommand.size() < 2 || metaCommand.at(0) != '\\')
        return false;
    qsizetype nameEnd = 1;
    while (nameEnd < metaCommand.size() && !isSpace(metaCommand.at(nameEnd)))
        ++nameEnd;
    const QByteArrayView name(metaCommand.constData() + 1, nameEnd - 1);
    const bool isSet = name == "set", isUnset = name == "unset", isEcho = name == "echo";
    if (!isSet && !isUnset && !isEcho)
        return false;

    QStringList args = arguments(QByteArrayView(metaCommand).sliced(nameEnd));
    if (isUnset) {
        for (const QString &arg : std::as_const(args))
            variables.remove(arg);
    } else if (isEcho) {
        // A leading -n is dropped only as the first argument; the rest are joined with single
        // spaces.
        if (!args.isEmpty() && args.first() == QLatin1String("-n"))
            args.removeFirst();
        if (output)
            *output = args.join(QLatin1Char(' '));
    } else if (!args.isEmpty()) {
        const QString variable = args.takeFirst();
        // The remaining arguments are concatenated without separators: \set x a b stores ab, and
        // \set x alone stores an empty value.
        variables.insert(variable, args.join(QString()));
    } else if (output) {
        QStringList lines;
        for (auto it = variables.constBegin(); it != variables.constEnd(); ++it)
            lines << it.key() + QLatin1String(" = ") + quoteLiteral(it.value()).trimmed();
        *output = lines.join(QLatin1Char('\n'));
    }
    return true;
}

// References come from the tokenizer, so those inside strings and comments are never seen, and the
// inBody check skips those in routine bodies. result stays empty until the first known reference;
// if there is none, the input is returned as it is. Each unknown name is appended to missing once.
QByteArray PsqlVariables::substitute(const QByteArray &sql, std::vector<Replacement> *replacements,
                                     QStringList *missing, PlainStrings strings) const
{
    LexState state;
    state.plainStrings = strings;
    const std::vector<Token> tokens = tokenize(sql, state);
    QByteArray result;
    qint64 copied = 0; // end of the last replaced reference
    for (const Token &token : tokens) {
        if (token.kind != TokenKind::PsqlVariable || token.inBody)
            continue;
        const char *ref = sql.constData() + token.start;
        char quote = 0;
        QByteArrayView nameBytes(ref + 1, token.length - 1);
        // The quoted form needs at least three bytes and a closing quote that matches the opening
        // one. Otherwise everything after the colon is the name, so :'abc looks up 'abc.
        if (token.length >= 3 && (ref[1] == '\'' || ref[1] == '"') && ref[token.length - 1] == ref[1]) {
            quote = ref[1];
            nameBytes = QByteArrayView(ref + 2, token.length - 3);
        }
        const QString name = QString::fromUtf8(nameBytes);
        const auto it = variables.constFind(name);
        if (it == variables.constEnd()) {
            if (missing && !missing->contains(name))
                missing->append(name);
            continue;
        }
        const QByteArray inserted = (quote == '\'' ? quoteLiteral(*it)
                                     : quote == '"' ? quoteIdentifier(*it)
                                                    : *it)
                                        .toUtf8();
        if (result.isEmpty())
            result.reserve(sql.size() + inserted.size());
        result.append(sql.constData() + copied, token.start - copied);
        result.append(inserted);
        copied = token.start + token.length;
        if (replacements)
            replacements->push_back(Replacement{token.start, token.length, inserted.size()});
    }
    // Every replacement leaves copied positive, so 0 means nothing was replaced.
    if (copied == 0)
        return sql;
    result.append(sql.constData() + copied, sql.size() - copied);
    return result;
}

// The replacements must be in ascending offset order, which is how substitute appends them. shift
// sums the growth of the earlier ones. For example, a 2-byte :x at 5 replaced by 4 bytes maps
// position 7, which lies inside the value, to 5. Position 12 maps to 12 - 2 = 10.
qint64 PsqlVariables::originalOffset(qint64 position, const std::vector<Replacement> &replacements)
{
    qint64 shift = 0;
    for (const Replacement &r : replacements) {
        if (r.offset + shift > position)
            break;
        if (position < r.offset + shift + r.replacementLength)
            return r.offset;
        shift += r.replacementLength - r.length;
    }
    return position - shift;
}

} // namespace tellmora::sql
