// libFuzzer target: any bytes through the tokenizer, splitter, psql variable
// substitution and the routine-body tokenizer, checking their invariants.
#include "sql/Embedded.h"
#include "sql/Keywords.h"
#include "sql/ScanKeywords.h"
#include "sql/PsqlVariables.h"
#include "sql/Splitter.h"
#include "sql/Tokenizer.h"

#include <cstdio>
#include <cstdlib>

using namespace tellmora::sql;

namespace {

// Aborts rather than returning, so libFuzzer records the input as a crash; the text on stderr
// names the invariant that failed.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Tokens are contiguous, non-empty and cover [0, n).
void checkCover(const std::vector<Token> &tokens, qint64 n)
{
    // at is where the next token must begin; any gap or overlap between tokens shows up as a
    // mismatch here.
    qint64 at = 0;
    for (const Token &t : tokens) {
        check(t.start == at, "tokens contiguous");
        check(t.length >= 1, "token non-empty");
        check(!(t.inBody && t.kind == TokenKind::DollarQuote), "delimiter never in body");
        at += t.length;
    }
    check(at == n, "tokens cover the text");
}

// Tokenizes the text in one pass, then again line by line with the state carried over, and
// compares the two results byte for byte and in their end states.
void tokenizerChecks(const QByteArray &text)
{
    const qint64 n = text.size();
    LexState whole;
    const std::vector<Token> tokens = tokenize(text, whole);
    checkCover(tokens, n);

    // Word kinds agree with the parser's own keyword lookup.
    for (const Token &t : tokens) {
        if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Identifier)
            continue;
        const QByteArray word = text.mid(t.start, t.length);
        // Words longer than 63 bytes never reach the lookup and count as not listed, so such a
        // word must be scanned as an identifier.
        const bool listed = word.size() <= 63 && ScanKeywordLookup(word.constData(), &ScanKeywords) >= 0;
        check(listed == (t.kind == TokenKind::Keyword), "keyword kind matches the parser's list");
        check(listed == keywordCategory(word).has_value(), "keyword category matches the parser's list");
    }

    // Line by line with the state carried over gives the same per-byte result.
    std::vector<quint16> perByte(static_cast<size_t>(n));
    // Each byte stores the kind shifted left by one with inBody in the low bit, so one 16-bit
    // compare checks both; kind 3 inside a body gives 7.
    for (const Token &t : tokens)
        for (qint64 i = t.start; i < t.start + t.length; ++i)
            perByte[size_t(i)] = quint16(quint16(t.kind) << 1 | quint16(t.inBody));
    LexState lines;
    qint64 lineStart = 0;
    while (lineStart < n) {
        qint64 lineEnd = text.indexOf('\n', lineStart);
        // The line's end includes its newline, so the lines cover the text with no gap; a last
        // line without a newline ends at n.
        lineEnd = lineEnd < 0 ? n : lineEnd + 1;
        const QByteArrayView line(text.constData() + lineStart, lineEnd - lineStart);
        const std::vector<Token> part = tokenize(line, lines);
        // Offsets in part start at zero for each line, so coverage is checked against the line's
        // size and lineStart is added before indexing perByte.
        checkCover(part, line.size());
        for (const Token &t : part)
            for (qint64 i = t.start; i < t.start + t.length; ++i)
                check(perByte[size_t(lineStart + i)] == quint16(quint16(t.kind) << 1 | quint16(t.inBody)),
                      "line-by-line tokens equal whole-text tokens");
        lineStart = lineEnd;
    }
    // Feeding the lines with one carried LexState must leave the same state as the whole text, or
    // scanning an edited line would drift.
    check(lines == whole, "line-by-line end state equals whole-text end state");

    // A statement being typed is covered the same way.
    checkCover(tokenizeStatement(text), n);

    // Resuming from an arbitrary state never breaks coverage.
    for (int mode = 0; mode <= 6; ++mode) {
        // Every field is set from the loop counter, so the seven runs mix modes, empty and set
        // tags, and comment depths from -3 to 3.
        LexState odd;
        odd.mode = LexState::Mode(mode);
        odd.commentDepth = mode - 3;
        odd.dollarTag = mode % 2 ? QByteArray() : QByteArray("$x$");
        odd.bodyTag = mode % 3 ? QByteArray() : QByteArray("$$");
        odd.bodyContext = quint8(mode);
        checkCover(tokenize(text, odd), n);
    }
}

// Checks the statement spans, their text order, the parts of "\;" chains and statementAt at
// positions spread over the text.
void splitterChecks(const QByteArray &text)
{
    const qint64 n = text.size();
    const std::vector<StatementSpan> spans = splitStatements(text);
    for (size_t i = 0; i < spans.size(); ++i) {
        const StatementSpan &s = spans[i];
        // Run order is text order except where the rest of a COPY's line follows its data.
        check(i == 0 || s.start >= spans[i - 1].start + spans[i - 1].length
                  || spans[i - 1].kind == StatementSpan::Kind::CopyData,
              "spans in run order");
        // An empty span is allowed by the length test only for copy data, as the check two lines
        // further down requires.
        check(s.length >= 0 && s.start + s.length <= n, "span inside the text");
        check(s.kind != StatementSpan::Kind::CopyData || i > 0, "copy data follows a span");
        check(s.kind == StatementSpan::Kind::CopyData || s.length > 0, "only copy data may be empty");
        check(s.kind != StatementSpan::Kind::CopyData || copyDataOwner(text, spans, i) >= 0,
              "copy data has an owner");
    }
    // textOrder gives the spans sorted by position; each must start at or after the end of the one
    // before it.
    qint64 previousEnd = 0;
    for (const size_t i : textOrder(spans)) {
        check(spans[i].start >= previousEnd, "spans disjoint");
        previousEnd = spans[i].start + spans[i].length;
    }
    // The parts of "\;" chains lie inside their statements, in order, and leave
    // every other span as it is.
    const std::vector<StatementSpan> parts = splitChains(text, spans);
    // k walks parts alongside spans: each span that is not Sql must reappear unchanged, and each
    // Sql span takes zero or more parts lying inside it.
    size_t k = 0;
    for (const StatementSpan &s : spans) {
        if (s.kind != StatementSpan::Kind::Sql) {
            check(k < parts.size() && parts[k] == s, "chain parts keep other spans");
            ++k;
            continue;
        }
        // at moves to the end of each part taken, so parts of one statement cannot overlap or go
        // backwards.
        qint64 at = s.start;
        while (k < parts.size() && parts[k].kind == StatementSpan::Kind::Sql && parts[k].start >= at
               && parts[k].start + parts[k].length <= s.start + s.length) {
            check(parts[k].length > 0, "chain part non-empty");
            at = parts[k].start + parts[k].length;
            ++k;
        }
    }
    // Every part must have been matched to a span; a leftover part lies outside its statement or
    // out of order.
    check(k == parts.size(), "chain parts in order");
    const int count = int(spans.size());
    // The step 1 + n / 16 gives about 17 probes and the range runs past both ends; for n = 32 they
    // are -1, 2, 5, …, 32.
    for (qint64 pos = -1; pos <= n + 1; pos += 1 + n / 16) {
        const int at = statementAt(text, spans, pos);
        check(at >= -1 && at < count, "statementAt in range");
        check(at < 0 || spans[size_t(at)].kind != StatementSpan::Kind::CopyData || at == 0,
              "statementAt never a data span");
    }
}

// Substitutes with a fixed set of variables, checks the replacement records and the mapping back
// to input offsets, then runs the script's meta-commands through apply.
void variableChecks(const QByteArray &text)
{
    PsqlVariables vars;
    // The values hold a single quote, backslashes and double quotes; one variable is empty and one
    // has a non-ASCII name and a long value.
    vars.variables.insert(QStringLiteral("x"), QStringLiteral("it's a \\ \"value\""));
    vars.variables.insert(QStringLiteral("a"), QString());
    vars.variables.insert(QStringLiteral("ß"), QStringLiteral("long value ").repeated(3));
    std::vector<PsqlVariables::Replacement> replacements;
    QStringList missing;
    const QByteArray out = vars.substitute(text, &replacements, &missing);
    qint64 previous = -1;
    for (const auto &r : replacements) {
        // previous is the last byte of the prior replacement, so the next one may start right
        // after it but never overlap it.
        check(r.offset > previous && r.length > 0 && r.offset + r.length <= text.size(), "replacements ordered");
        previous = r.offset + r.length - 1;
    }
    // pos also takes out.size() itself, so the end of the output must map into the input as well.
    for (qint64 pos = 0; pos <= out.size(); pos += 1 + out.size() / 32) {
        const qint64 back = PsqlVariables::originalOffset(pos, replacements);
        check(back >= 0 && back <= text.size(), "original offset inside the text");
    }
    PsqlVariables empty;
    // With no variables set, substitution must hand back the input unchanged.
    check(empty.substitute(text, nullptr, nullptr) == text, "nothing set leaves the text alone");

    // Every meta-command of the script through apply.
    for (const StatementSpan &s : splitStatements(text)) {
        if (s.kind != StatementSpan::Kind::MetaCommand)
            continue;
        QString output;
        // The output and the state apply leaves are not checked; only a crash or a failed check
        // here counts.
        vars.apply(text.mid(s.start, s.length), &output);
    }
    // The whole input becomes the arguments of one \set, to reach argument parsing with any bytes.
    vars.apply(QByteArray("\\set ") + text, nullptr);
    vars.arguments(text);
}

// Runs the routine-body tokenizer for each language value from 0 through Other.
void embeddedChecks(const QByteArray &text)
{
    for (int l = 0; l <= int(EmbeddedLanguage::Other); ++l) {
        qint64 at = 0;
        for (const EmbeddedToken &t : tokenizeEmbedded(text, EmbeddedLanguage(l))) {
            // Unlike checkCover, gaps between embedded tokens are allowed; tokens only need to be
            // ordered, non-empty and inside the text.
            check(t.start >= at && t.length >= 1 && t.start + t.length <= text.size(),
                  "embedded tokens ordered and inside the body");
            at = t.start + t.length;
        }
    }
}

} // namespace

// libFuzzer's entry point: each input runs through all four groups of checks, and 0 lets the run
// continue.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes are copied as they are, NUL bytes and invalid UTF-8 included.
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    tokenizerChecks(text);
    splitterChecks(text);
    variableChecks(text);
    embeddedChecks(text);
    return 0;
}
