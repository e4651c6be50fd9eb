/*
 * Turns SQL name tokens into the form the server stores, and stored names back into text for
 * generated SQL. normalize lower-cases unquoted words and cuts them with keptNameBytes; for quoted
 * words it strips the quotes, decodes U& escapes with decodeUnicodeEscapes and cuts the result
 * through truncatedName. quoted goes the other way, adding quotes only when sql::needsQuoting asks
 * for them.
 */
#include "catalog/names/Names.h"

#include "sql/Bytes.h"
#include "sql/Keywords.h"

namespace tellmora::catalog::scope {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads count hex digits at at; -1 when they are not all there.
qint64 hexRun(const QByteArray &text, qsizetype at, int count)
{
    // The length is checked before any digit is read, so a short run such as "\12" at the end of
    // the text yields -1 instead of reading past the end.
    if (at + count > text.size())
        return -1;
    qint64 value = 0;
    for (int i = 0; i < count; ++i) {
        const int digit = hexValue(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool validCodePoint(qint64 code)
{
    // Zero, values past U+10FFFF, UTF-16 surrogate halves and hexRun's -1 all fail, so the escape
    // is kept as written.
    return code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

// \XXXX, \+XXXXXX and \\ with the default escape character. A sequence the
// parser would reject stays as written: such a name never parses anyway.
QString decodeUnicodeEscapes(const QByteArray &text)
{
    QString out;
    QByteArray plain;
    // Plain bytes collect as UTF-8 and are converted only before a decoded character is appended,
    // so a multibyte character is always converted whole.
    auto flush = [&] {
        out += QString::fromUtf8(plain);
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            plain += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            plain += '\\';
            ++i;
            continue;
        }
        // For \+01F600 six digits are read from i+2 and i moves on by 7; for \0041 four are read
        // from i+1 and i moves on by 4; the loop's ++i then steps past the last digit.
        const bool six = i + 1 < text.size() && text[i + 1] == '+';
        const qint64 code = six ? hexRun(text, i + 2, 6) : hexRun(text, i + 1, 4);
        if (!validCodePoint(code)) {
            plain += text[i];
            continue;
        }
        flush();
        const char32_t point = char32_t(code);
        out += QString::fromUcs4(&point, 1);
        i += six ? 7 : 4;
    }
    flush();
    return out;
}


} // namespace

qsizetype keptNameBytes(QByteArrayView utf8)
{
    if (utf8.size() <= maxNameBytes)
        return utf8.size();
    // Example: with 64 bytes where byte 63 continues a two-byte character that starts at 62, n
    // steps back to 62, so that character is dropped whole.
    qsizetype n = maxNameBytes;
    // A continuation byte at the cut means its character began before it.
    while (n > 0 && (uchar(utf8[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

QString normalize(QByteArrayView text, sql::TokenKind kind)
{
    if (kind != sql::TokenKind::QuotedIdentifier) {
        QByteArray folded = text.first(keptNameBytes(text)).toByteArray();
        for (char &c : folded)
            c = sql::toLowerAscii(c);
        return QString::fromUtf8(folded);
    }
    QByteArrayView body = text;
    // The U& prefix (either case) is stripped, then one quote at each end, and only after that do
    // doubled quotes collapse.
    const bool unicode = body.size() >= 2 && (body[0] == 'U' || body[0] == 'u') && body[1] == '&';
    if (unicode)
        body = body.sliced(2);
    if (body.startsWith('"'))
        body = body.sliced(1);
    if (body.endsWith('"'))
        body = body.chopped(1);
    QByteArray name = body.toByteArray();
    name.replace("\"\"", "\"");
    // Decoding changes the byte length, so the decoded string is cut, not the raw text.
    if (unicode)
        return truncatedName(decodeUnicodeEscapes(name));
    return QString::fromUtf8(name.first(keptNameBytes(name)));
}

QString truncatedName(const QString &name)
{
    // At most 21 UTF-16 units fit in 63 bytes, so shorter names skip the UTF-8 encoding.
    if (name.size() * 3 <= maxNameBytes) // no UTF-16 unit takes more than three bytes
        return name;
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= maxNameBytes)
        return name;
    return QString::fromUtf8(utf8.first(keptNameBytes(utf8)));
}

bool isName(sql::TokenKind kind)
{
    return kind == sql::TokenKind::Keyword || kind == sql::TokenKind::Identifier
        || kind == sql::TokenKind::QuotedIdentifier;
}

QString quoted(const QString &name)
{
    if (!sql::needsQuoting(name.toUtf8()))
        return name;
    QString inner = name;
    inner.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

} // namespace tellmora::catalog::scope
