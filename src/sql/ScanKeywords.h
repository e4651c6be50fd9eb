#pragma once

// The parser's keyword table, exported by libpg_query without a public header.
// Layout as in PostgreSQL 15's common/kwlookup.h.

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int (*ScanKeywordHashFunc)(const void *key, size_t keylen);

struct ScanKeywordList
{
    const char *kw_string;        // all keywords, NUL-separated, in order
    const uint16_t *kw_offsets;   // offset of each keyword in kw_string
    ScanKeywordHashFunc hash;
    int num_keywords;
    int max_kw_len;
};

extern const ScanKeywordList ScanKeywords;
extern const uint8_t ScanKeywordCategories[];

// Index of a lower-case, NUL-terminated word in the list, or -1.
int ScanKeywordLookup(const char *text, const ScanKeywordList *keywords);

} // extern "C"
