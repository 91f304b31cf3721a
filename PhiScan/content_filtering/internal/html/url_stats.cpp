/*
 * Merges the statistics of one text into another, field by field and bucket by bucket, and sums
 * the hits over the three buckets.
 */
#include "url_stats.h"

namespace ap {

UrlStats& UrlStats::Add(const UrlStats& o) {
    AddWrapping(total, o.total);
    AddWrapping(phrase_words, o.phrase_words);
    for (int b = 0; b < 3; ++b) {
        AddWrapping(word_weight[b], o.word_weight[b]);
        word_count[b] += o.word_count[b];
        AddWrapping(phrase_weight[b], o.phrase_weight[b]);
        phrase_count[b] += o.phrase_count[b];
    }
    AddWrapping(orgs_lex, o.orgs_lex);
    // A set must not be given its own range to insert, and adding it to itself would change
    // nothing.
    if (&o != this) orgs.insert(o.orgs.begin(), o.orgs.end());
    type_flags |= o.type_flags;
    return *this;
}

int64_t UrlStats::HitCount() const {
    int64_t hits = 0;
    for (int b = 0; b < 3; ++b)
        hits += static_cast<uint32_t>(word_count[b]) + static_cast<int64_t>(static_cast<uint32_t>(phrase_count[b]));
    return hits;
}

}  // namespace ap
