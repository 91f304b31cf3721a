/*
 * Turns a subject and body into at most two MD5 records. NormalizeText runs the language processor
 * over the texts and collects the kept lemmas into an array owned by the signature database;
 * TextDigest hashes that array in text order, then WordListDigest ranks the same array and hashes
 * selected entries. The text digest must therefore come first. As the array is shared through the
 * database, calls on one database must not overlap.
 */
#include "ContentDigests.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "ContentFilter.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "filter_limits.h"

namespace {

// Also sets where long lemma texts are cut, so changing it can change the digests of such texts.
constexpr size_t kChunk = 5120;

// MD5 fed through a buffer of kChunk bytes.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(context_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Makes room for n more bytes, handing the buffer on first when they would not fit.
    void Reserve(size_t n) {
        // With 5000 bytes held, 120 more still fit in 5120, while 121 cause a flush first.
        if (length_ + n > kChunk) Flush();
    }
    void Append(const char* bytes, size_t n) {
        // Cuts the input rather than writing past the buffer, so bytes are lost unless Reserve was
        // called for them.
        if (n > kChunk - length_) n = kChunk - length_;
        memcpy(buffer_ + length_, bytes, n);
        length_ += n;
    }
    size_t length() const { return length_; }
    bool Finish(uint8_t out[16]) {
        Flush();
        unsigned int size = 0;
        return ok_ && EVP_DigestFinal_ex(context_, out, &size) == 1 && size == 16;
    }

private:
    void Flush() {
        // A failure sticks in ok_ and later updates are skipped; Finish then reports it. This also
        // keeps a null context away from the update call.
        if (length_ != 0) ok_ = ok_ && EVP_DigestUpdate(context_, buffer_, length_) == 1;
        length_ = 0;
    }

    EVP_MD_CTX* context_;
    bool ok_ = false;
    char buffer_[kChunk];
    size_t length_ = 0;
};

int Text(LingPort* processor, uint32_t id, char* buffer) {
    // A lemma without a text counts as empty, so it still adds its blank to the text digest.
    if (processor->LemmaText(id, buffer, kChunk) < 0) buffer[0] = 0;
    return static_cast<int>(strnlen(buffer, kChunk - 1));
}

// The kept words' lemma texts in text order, each followed by a blank, then a line feed.
bool TextDigest(LingPort* processor, const CollectedLemma* kept, uint64_t count, uint8_t out[16]) {
    Digest digest;
    char text[kChunk];
    for (uint64_t i = 0; i < count; ++i) {
        const size_t n = static_cast<size_t>(Text(processor, kept[i].id, text));
        digest.Reserve(n + 1);
        digest.Append(text, n);
        digest.Append(" ", 1);
    }
    // With no kept words this line feed is the whole input, so the text digest is still made.
    digest.Reserve(1);
    digest.Append("\n", 1);
    return digest.Finish(out);
}

// The ranked word list as "<text> <count>" lines; false when more lines were needed than six.
bool WordListDigest(SignatureDatabase* sigdb, LingPort* processor, const LingResult& lemmatised, uint64_t kept,
                    uint8_t out[16], bool* made) {
    CollectedLemma* e = sigdb->collected;
    uint64_t nd = 0, nt = 0, last = 0;
    if (sigdb_rank_lemmas(sigdb, e, &lemmatised, kept, &nd, &nt, &last) != 0) return false;
    // In unsigned 32-bit arithmetic, as the digest has always been computed.
    const uint32_t K = static_cast<uint32_t>(kept), ND = static_cast<uint32_t>(nd), NT = static_cast<uint32_t>(nt);
    const uint32_t DC = static_cast<uint32_t>(last + 1);
    const uint32_t H = 2 * sigdb->config.featureHalf;
    const uint32_t R = DC - ND;
    // With NT 20, DC 80, a factor of 1 and H 20 the share is 0.75 * 20 = 15. Then L is 16 and NB
    // is 4, provided R is above 16.
    const double share = (1.0 - static_cast<double>(NT) / DC) * sigdb->config.shareFactor * H;
    // A base's factors can push the share past 32 bits, where the conversion is undefined: saturate.
    const uint32_t idx = share <= 0 ? 0 : share >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(share);
    uint32_t L, NB;
    if (idx < H) {
        L = idx + 1;
        NB = H - L;
        if (L >= R) L = K - ND;
    } else {
        // The unsigned subtraction wraps when idx exceeds H: 20 - 25 gives 4294967291, and the
        // minimum taken below then yields ND.
        NB = H - idx;
        L = idx >= R ? K - ND : idx;
    }
    Digest digest;
    char text[kChunk];
    uint64_t lines = 0;
    auto line = [&](const CollectedLemma& entry) {
        const int n = Text(processor, flt::FoldLemma(entry.id), text);
        digest.Reserve(static_cast<size_t>(n) + 20);
        // A text has at most 5119 bytes and the blank, count and line feed add at most 12, so the
        // row always fits.
        char row[kChunk + 24];
        const int m = snprintf(row, sizeof row, "%.*s %u\n", n, text, static_cast<unsigned>(entry.count));
        digest.Append(row, static_cast<size_t>(m));
        ++lines;
    };
    // Adding in 64 bits keeps the bounds test valid even for an L near the 32-bit limit.
    if (L > 0 && static_cast<uint64_t>(ND) + L - 1 < kept) {
        const uint64_t M = e[ND + L - 1].count;
        // Stops at the first entry tied with the L-th one. Counts 9, 9, 7, 5, 5 with L 4 give M 5
        // and three lines.
        for (uint64_t i = ND; i < kept && lines < L && e[i].count != M; ++i) line(e[i]);
    }
    const uint32_t N = ND < NB ? ND : NB;
    if (N > 0) {
        const uint64_t M2 = e[N - 1].count;
        const uint64_t start = lines;
        for (uint64_t i = 0; i < N && e[i].count != M2 && lines < start + N; ++i) line(e[i]);
    }
    *made = lines > 6;
    return digest.Finish(out);
}

}  // namespace

int NormalizeText(ContentFilter* filter, const char* subject, size_t subjectLength, const char* body,
                  size_t bodyLength, uint32_t outputs, ContentDigest* records, size_t capacity) {
    if (filter == nullptr || records == nullptr || outputs == 0 || filter->tag != kContentFilterTag) return -1;
    // Counts requested bits, not records made: outputs 6 needs room for two even if only one
    // results.
    if (static_cast<size_t>(__builtin_popcount(outputs & 0xF)) > capacity) return -1;
    FilterDatabase* db = filter->database;
    LingPort* processor = db->lingproc->processor;
    SignatureDatabase* sigdb = db->sigdb;
    try {
        LingTextInput input(filter->allocator, kMaxLemmatisedText);
        LingResult lemmatised(filter->allocator);
        if (input.LoadTexts(subject != nullptr ? subject : "", subject != nullptr ? subjectLength : 0,
                            body != nullptr ? body : "", body != nullptr ? bodyLength : 0, 0) != 0 ||
            processor->Process(input, &lemmatised, 0x80000000u) != 0)
            return -1;
        const uint64_t words = lemmatised.WordCount();
        // The array only grows and stays with the database for later calls; one entry per word
        // covers the case where every word is kept.
        if (words > sigdb->collectedCapacity) {
            void* grown = vex::ResizeArray(sigdb->allocator, sigdb->collected, words);
            if (grown == nullptr) return -1;
            sigdb->collected = static_cast<CollectedLemma*>(grown);
            sigdb->collectedCapacity = words;
        }
        uint64_t kept = 0, considered = 0, wildcards = 0;
        if (words == 0 || sigdb_collect_lemmas(sigdb, sigdb->collected, &lemmatised, &kept, &considered,
                                               &wildcards) != 0)
            return -1;
        ContentDigest made[2];
        int count = 0;
        if ((outputs & 2) != 0) {
            made[count].type = 4;
            if (!TextDigest(processor, sigdb->collected, kept, made[count].md5)) return -1;
            ++count;
        }
        if ((outputs & 4) != 0 && kept != 0) {
            bool wanted = false;
            made[count].type = 5;
            if (!WordListDigest(sigdb, processor, lemmatised, kept, made[count].md5, &wanted)) return -1;
            if (wanted) ++count;
        }
        // Copied only after both digests succeeded, so a failure in the second leaves the caller's
        // records untouched.
        memcpy(records, made, static_cast<size_t>(count) * sizeof(ContentDigest));
        return count;
    } catch (...) {
        return -1;
    }
}
