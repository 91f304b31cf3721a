/*
 * Counts words, listed terms and phrases in a text given character by character. AddChar walks a
 * trie as the word grows; EndWord looks at the entry reached, books the term and moves the phrases
 * on. heads_ holds the phrases the previous word may begin, pending_ those waiting for a further
 * word, and fresh_ those opened by the current word until Settle merges them. The results go into
 * sink_.block.
 */
#include "lex_counter.h"

#include "ap/trace.h"
#include "internal/url/url_stream_search.h"

namespace lex {

void LexCounter::AddChar(wchar_t ch) {
    const bool cjk = IsCjkIdeograph(ch);
    // An ideograph is a word of its own: "ab", an ideograph and "cd" make three words. Other word
    // ends have to come through EndWord.
    if (cjk && in_word_) EndWord();
    if (node_ && entry_ >= 0) {
        const TrieEntry& current = node_->entries[static_cast<size_t>(entry_)];
        const int32_t next = FindChild(current, ch);
        if (next >= 0) {
            node_ = current.child;
            entry_ = next;
            ++length_;
        } else {
            // No entry continues this word; in_word_ stays set, so its remaining characters are
            // ignored until EndWord.
            node_ = nullptr;
            entry_ = -1;
        }
    } else if (!in_word_) {
        node_ = &db_->Root();
        entry_ = FindByKey(*node_, ch);
        length_ = 1;
        in_word_ = true;
    }
    if (cjk && in_word_) EndWord();
}

void LexCounter::EndWord() {
    ap::UrlStats& block = *sink_.block;
    ap::AddWrapping(block.total, 1);
    ap::AddWrapping(block.since_lexeme, 1);
    const TrieEntry* entry = node_ && entry_ >= 0 ? &node_->entries[static_cast<size_t>(entry_)] : nullptr;
    if (entry && entry->HasTerm()) {
        const uint32_t index = entry->TermIndex();
        // Must come before the phrase calls: it sets last_flags anew, and phrases completed by the
        // same word then add their flags to it.
        AddLexeme(db_->TermRecord(index));
        for (Occurrence& o : pending_) AdvancePhrase(o, entry);
        StartPhrases(entry);
        Settle();
        heads_ = (index & kPhraseIndexFlag) ? &db_->PhraseVariants(index) : nullptr;
    } else {
        StartPhrases(nullptr);
        Settle();
    }
    node_ = nullptr;
    entry_ = -1;
    length_ = 0;
    in_word_ = false;
}

void LexCounter::Settle() {
    heads_ = nullptr;
    RemoveSpent();
    // Added after RemoveSpent, so an occurrence opened by this word does not lose one of the words
    // it may wait.
    pending_.insert(pending_.end(), fresh_.begin(), fresh_.end());
    fresh_.clear();
}

void LexCounter::AddLexeme(const TermData& record) {
    if (record.weight == 0 || (record.type_flags & sink_.mask) != 0) return;
    ap::UrlStats& block = *sink_.block;
    block.since_lexeme = 0;
    block.last_flags = 0;
    AP_TRACE(ap::Info) << "lexeme weight = " << record.weight << " type_flags = " << record.type_flags;
    const int b = ap::WeightBucket(record.weight);
    ap::AddWrapping(block.word_weight[b], record.weight);
    block.word_count[b] += 1;
    block.type_flags |= record.type_flags;
    block.last_flags |= record.type_flags;
    if (record.group != 0) {
        block.orgs.insert(record.group);
        ap::AddWrapping(block.orgs_lex, 1);
    }
}

void LexCounter::AddPhrase(const PhraseVariant& phrase) {
    const TermData& record = phrase.record;
    if ((record.type_flags & sink_.mask) != 0) return;
    ap::UrlStats& block = *sink_.block;
    AP_TRACE(ap::Info) << "phrase weight = " << record.weight << " type_flags = " << record.type_flags;
    const int b = ap::WeightBucket(record.weight);
    ap::AddWrapping(block.phrase_weight[b], record.weight);
    block.phrase_count[b] += 1;
    block.type_flags |= record.type_flags;
    block.last_flags |= record.type_flags;
    ap::AddWrapping(block.phrase_words, static_cast<int32_t>(phrase.words.size()));
    if (record.group != 0) {
        block.orgs.insert(record.group);
        ap::AddWrapping(block.orgs_lex, 1);
    }
}

void LexCounter::StartPhrases(const TrieEntry* entry) {
    if (!heads_) return;
    for (const PhraseVariant& p : *heads_) {
        if (p.words.empty()) continue;
        const PhraseWord& first = p.words[0];
        const auto n = static_cast<int16_t>(p.words.size());
        if (entry && entry == first.entry) {
            if (n == 1) {
                AddPhrase(p);
                continue;
            }
            // The third value is how many further words may still match. With a gap of 3 the first
            // was tested just now and two are left, hence gap - 1. This entry is kept despite the
            // match, since a later word may match too.
            if (first.gap > 1) fresh_.push_back({&p, 0, static_cast<int16_t>(first.gap - 1), n});
            fresh_.push_back({&p, 1, p.words[1].gap, static_cast<int16_t>(n - 1)});
        } else if (first.gap > 1) {
            fresh_.push_back({&p, 0, static_cast<int16_t>(first.gap - 1), n});
        }
    }
}

void LexCounter::AdvancePhrase(Occurrence& o, const TrieEntry* entry) {
    if (o.remaining <= 0 || o.element >= o.phrase->words.size() || o.phrase->words[o.element].entry != entry) return;
    if (o.remaining == 1) {
        AddPhrase(*o.phrase);
        // Makes RemoveSpent drop the finished occurrence.
        o.wait = 1;
        return;
    }
    const uint32_t next = o.element + 1;
    if (next >= o.phrase->words.size()) return;
    const int16_t gap = o.phrase->words[next].gap;
    // On its last chance the occurrence itself moves on, and RemoveSpent takes the extra 1 off for
    // this same word: a gap of 2 is stored as 3 and becomes 2. Otherwise it goes on waiting and a
    // new one follows the match.
    if (o.wait < 2) {
        o.remaining = static_cast<int16_t>(o.remaining - 1);
        o.element = next;
        o.wait = static_cast<int16_t>(gap + 1);
    } else {
        fresh_.push_back({o.phrase, next, gap, static_cast<int16_t>(o.remaining - 1)});
    }
}

void LexCounter::RemoveSpent() {
    size_t kept = 0;
    for (Occurrence& o : pending_) {
        if (o.remaining == 0 || o.wait <= 1) continue;
        o.wait = static_cast<int16_t>(o.wait - 1);
        pending_[kept++] = o;
    }
    pending_.resize(kept);
}

}  // namespace lex
