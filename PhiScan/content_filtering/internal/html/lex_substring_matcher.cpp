/*
 * Finds lexicon terms at every position of a character stream by running several trie cursors side
 * by side. Feed moves the live cursors one character on, counts the terms they reach, then starts
 * a new cursor if the character begins a term. Phrases pass from waiting_ to the cursor that
 * starts next and return to the list when it reaches the word they await.
 */
#include "lex_substring_matcher.h"

#include "internal/url/url_stream_search.h"

namespace lex {
namespace {

// Shorter terms are too common inside host names and paths to mean anything.
constexpr int32_t kMinSubstringTerm = 4;

}  // namespace

void LexSubstringMatcher::CountWord(const TermData& record) {
    const int b = ap::WeightBucket(record.weight);
    ap::AddWrapping(words_->total, 1);
    ap::AddWrapping(words_->word_weight[b], record.weight);
    words_->word_count[b] += 1;
    if (record.group != 0) {
        words_->orgs.insert(record.group);
        ap::AddWrapping(words_->orgs_lex, 1);
    }
}

void LexSubstringMatcher::CountPhrase(const PhraseVariant& phrase) {
    const TermData& record = phrase.record;
    const int b = ap::WeightBucket(record.weight);
    ap::AddWrapping(phrases_->phrase_weight[b], record.weight);
    phrases_->phrase_count[b] += 1;
    ap::AddWrapping(phrases_->phrase_words, static_cast<int32_t>(phrase.words.size() + 1));
    if (record.group != 0) {
        phrases_->orgs.insert(record.group);
        ap::AddWrapping(phrases_->orgs_lex, 1);
    }
}

void LexSubstringMatcher::Feed(wchar_t ch) {
    // Phrases listed during this character must wait for the next one, so the older ones are set
    // apart first; a phrase's next word then cannot overlap the word before it.
    taken_.swap(waiting_);
    waiting_.clear();
    advanced_.clear();
    size_t kept = 0;
    for (size_t i = 0; i < active_.size(); ++i) {
        Cursor& c = active_[i];
        const TrieEntry& current = c.node->entries[static_cast<size_t>(c.entry)];
        const int32_t next = FindChild(current, ch);
        // A cursor with no child for this character is dropped, and the phrases attached to it go
        // with it.
        if (next < 0) continue;
        c.node = current.child;
        c.entry = next;
        ++c.length;
        const TrieEntry& reached = c.node->entries[static_cast<size_t>(next)];
        if (reached.HasTerm()) {
            const uint32_t index = reached.TermIndex();
            const TermData& record = db_->TermRecord(index);
            // A term of weight zero is not counted as a word, but it can still start phrases
            // below.
            if (record.weight != 0 && c.length >= kMinSubstringTerm) CountWord(record);
            if (index & kPhraseIndexFlag)
                for (const PhraseVariant& p : db_->PhraseVariants(index))
                    if (!p.words.empty()) waiting_.push_back({&p, 0, static_cast<uint16_t>(p.words.size())});
            size_t stay = 0;
            for (PhraseCursor& pc : c.attached) {
                // Entries are compared by address. With two words to follow, the first match
                // leaves remaining at 1 and the second counts the phrase.
                if (pc.phrase->words[pc.element].entry != &reached) {
                    c.attached[stay++] = pc;
                } else if (pc.remaining <= 1) {
                    CountPhrase(*pc.phrase);
                } else {
                    advanced_.push_back({pc.phrase, pc.element + 1, static_cast<uint16_t>(pc.remaining - 1)});
                }
            }
            c.attached.resize(stay);
        }
        // Guarded because moving a cursor onto itself could empty its attached list.
        if (kept != i) active_[kept] = std::move(c);
        ++kept;
    }
    active_.resize(kept);

    const int32_t start = FindByKey(db_->Root(), ch);
    if (start >= 0) {
        active_.push_back({start, 1, &db_->Root(), {}});
        // If no term starts with this character, the phrases stay in taken_ and go back to the
        // list, so characters between the words are passed over.
        active_.back().attached.assign(taken_.begin(), taken_.end());
        taken_.clear();
    }
    // Front of the waiting list: the phrases still looking for a word start, then the advanced ones.
    advanced_.insert(advanced_.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    waiting_.insert(waiting_.end(), taken_.begin(), taken_.end());
    waiting_.insert(waiting_.end(), advanced_.begin(), advanced_.end());
    taken_.clear();
}

}  // namespace lex
