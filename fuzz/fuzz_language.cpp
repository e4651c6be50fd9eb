// libFuzzer target: any bytes through the token scan, semantic analysis and
// completion, with and without a catalog, checking their invariants.
#include "catalog/Snapshot.h"
#include "catalog/language/Completion.h"
#include "catalog/language/Scope.h"
#include "catalog/language/Semantic.h"

#include <cstdio>
#include <cstdlib>

using namespace tellmora;
using namespace tellmora::catalog;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

const Snapshot &fuzzSnapshot()
{
    static const Snapshot snapshot = [] {
        Snapshot s;
        s.searchPath = {"public", "pg_catalog"};
        s.schemas = {"public", "pg_catalog", "s"};
        s.relations.push_back({1, "public", "t", 'r', {{"id", "integer"}, {"a", "text"}, {"p", "pt"}}});
        s.relations.push_back({2, "s", "u", 'v', {{"id", "integer"}}});
        s.relations.push_back({3, "pg_catalog", "pg_class", 'r', {{"relname", "name"}}});
        s.functions.push_back({"pg_catalog", "count", "\"any\"", "bigint", 'a'});
        s.functions.push_back({"public", "f", "integer", "integer", 'f'});
        // A composite type that holds itself: selecting fields must end.
        s.types.push_back({"public", "pt", {{"x", "integer"}, {"q", "pt"}, {"r", "t"}}});
        return s;
    }();
    return snapshot;
}

void checkSources(const std::vector<scope::Source> &sources, qint64 size, bool located)
{
    for (const scope::Source &s : sources) {
        if (!located) {
            check(s.location == -1 && s.length == 0, "WITH entries have no location");
            continue;
        }
        check(s.location >= -1, "location not below -1");
        if (s.location >= 0)
            check(s.length >= 1 && s.location + s.length <= size, "source token inside the text");
        check(!s.alias.isEmpty(), "kept sources have an alias");
    }
}

void checkSpans(const std::vector<SemanticSpan> &spans, qint64 size)
{
    qint64 last = -1;
    for (const SemanticSpan &span : spans) {
        check(span.start >= last, "spans sorted by start");
        last = span.start;
        check(span.length >= 1 && span.start >= 0 && span.start + span.length <= size, "span inside the script");
        check(int(span.kind) >= 0 && int(span.kind) <= 10, "span kind in range");
        // A table the script creates is marked where it is created, but has no oid yet.
        check(span.oid == 0 || span.kind == SemanticSpan::Relation, "only relation spans carry an oid");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));

    const scope::Tokens tokens = scope::makeTokens(text);
    const scope::Scope found = scope::tokenScope(tokens);
    checkSources(found.sources, text.size(), true);
    checkSources(found.ctes, text.size(), false);

    // Every name quoted for generated SQL reads back as itself.
    for (int i = 0; i < tokens.count() && i < 64; ++i) {
        if (!scope::isName(tokens.tokens[size_t(i)].kind))
            continue;
        const QString name = scope::normalize(tokens.text(i), tokens.tokens[size_t(i)].kind);
        if (name.isEmpty() || name.contains(QChar(0)) || name.toUtf8().contains('\0')
            || QString::fromUtf8(name.toUtf8()) != name)
            continue;
        const QByteArray written = scope::quoted(name).toUtf8();
        const scope::Tokens back = scope::makeTokens(written);
        check(back.tokens.size() == 1, "a quoted name is one token");
        // Bytes that are not UTF-8 come back as U+FFFD, three bytes each, which may take the
        // written name past what the server keeps.
        check(scope::normalize(back.text(0), back.tokens[0].kind) == scope::truncatedName(name),
              "a quoted name reads back");
    }

    checkSpans(analyzeScript(text, nullptr, 0, -1), text.size());
    checkSpans(analyzeScript(text, &fuzzSnapshot(), 0, -1), text.size());
    if (size > 2) {
        const qint64 from = qint64(data[0]) * qint64(size) / 256;
        const qint64 to = qint64(data[1]) * qint64(size) / 256;
        checkSpans(analyzeScript(text, &fuzzSnapshot(), from, to), text.size());

        // Completion at a caret chosen by the input: the replaced range holds the caret.
        const qint64 caret = qint64(data[2]) * qint64(size) / 255;
        const Completion c = complete(text, caret, fuzzSnapshot());
        check(c.replaceFrom >= 0 && c.replaceFrom <= c.replaceTo && c.replaceTo <= text.size(), "range inside the text");
        check(c.replaceFrom <= caret && caret <= c.replaceTo, "range holds the caret");
        check(c.items.size() <= 200, "at most 200 items");
        check(c.context != Completion::Context::None || c.items.empty(), "no items without a context");
    }
    return 0;
}
