/*
 * Turns message text into shingles, hashed runs of normalised words, and measures how far apart
 * two shingle sets are. The message walk prepares the entities, picks the textual ones and hands
 * each to the per-entity step, which has the text normalised, cut into word runs by method D or E
 * and hashed with CRC-32. The word records are cut in place, so shingles point into the
 * normaliser's buffers and live only as long as these. An interpreter must be set before building.
 * Finished items pile up in one array owned by the builder, and repeated builds add to it.
 */
#include "PQMShingles.h"

#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "content_entity.h"
#include "content_interpreter.h"
#include "mime_codes.h"
#include "mime_entity.h"
#include "transcode_interface.h"
#include "transcode_records.h"

// The normaliser fills the record's text part in place, and its word records become the pieces.
static_assert(sizeof(normalized_text) == sizeof(norm_text_t));
// The record is handed to the normaliser through a cast to norm_text_t, so a field moved in either
// struct has to stop the build here, not misplace pointers at run time.
static_assert(offsetof(normalized_text, ntxt) == offsetof(norm_text_t, text));
static_assert(offsetof(normalized_text, len) == offsetof(norm_text_t, text_length));
static_assert(offsetof(normalized_text, utxt) == offsetof(norm_text_t, normalized));
static_assert(offsetof(normalized_text, chunks_pool) == offsetof(norm_text_t, words));
static_assert(offsetof(normalized_text, chunks_used) == offsetof(norm_text_t, words_count));
static_assert(sizeof(chunk_ref) == sizeof(norm_word_t));
static_assert(offsetof(chunk_ref, e_pos) == offsetof(norm_word_t, out_end));
// The link between words overlays a reserved field of the normaliser's record; it holds nothing
// usable until MakeShinglesFromText fills it.
static_assert(offsetof(chunk_ref, next) == offsetof(norm_word_t, reserved));

namespace {

constexpr uint32_t kPrepareText = CE_PREP_KEPT_BODY;
constexpr uint32_t kPrepareRoot = CE_PREP_KEPT_BODY | CE_PREP_PARSE;
constexpr size_t kItemsStep = 5;
// A record carrying this flag is refused with -1 before its text is normalised.
constexpr uint32_t kFlagNoBuild = 1;
// Set on a record when num_max stopped the cutting, so its shingles cover only part of the text.
constexpr uint32_t kFlagLimited = 2;

// Indexed by row - 1, then mode - 1; each entry is the method letter and its two numbers. Method D
// takes only the first number, as its divisor; method E takes both, as its minimum run and the end
// of its divisors.
constexpr ShinglesParams kParams[3][2] = {
    {{'D', 3, 3}, {'D', 3, 3}},
    {{'E', 4, 8}, {'D', 3, 3}},
    {{'E', 4, 8}, {'D', 3, 3}},
};

// Built at compile time, most significant bit first with polynomial 0x1021. The byte loops in
// Crc16 and Crc16Pieces depend on that bit order.
struct Crc16Table {
    uint16_t values[256];
    constexpr Crc16Table() : values() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
            values[i] = crc;
        }
    }
};
constexpr Crc16Table kCrc16;

// Hashes the normalised bytes from s_pos up to but not including e_pos, so it must run before a
// word's bounds are widened.
uint16_t WordHash(const char* text, const chunk_ref& word) {
    return Crc16(text + word.s_pos, static_cast<size_t>(word.e_pos - word.s_pos));
}

// Builds the shingles of the linked words into the record's array; a limit above 0 bounds them.
class Cutter {
public:
    // Both pointers are borrowed. The record's sarr must already have room for every shingle the
    // chosen method can produce, since Push does not check it.
    Cutter(shingles* record, const char* text) : record_(record), text_(text) {}

    // Method D: a word whose hash the divisor divides closes the run since the last close.
    void MethodD(chunk_ref* words, int32_t divisor) {
        // Zero selects the default and also keeps the modulo below from dividing by zero.
        if (divisor == 0) divisor = 3;
        chunk_ref* first = nullptr;
        int32_t source_length = 0;
        for (chunk_ref* word = words; word != nullptr;) {
            // Read first, because Add clears the link of the run's first word, which may be this
            // very word.
            chunk_ref* next = word->next;
            if (first == nullptr) {
                first = word;
                source_length = 0;
            }
            source_length += word->olen;
            // With divisor 3 and word hashes 6, 7, 9, 5 the shingles are word 1, words 2 to 3, and
            // word 4 as the unclosed tail.
            if (WordHash(text_, *word) % divisor == 0) {
                if (!Add(first, word, source_length)) return;
                first = nullptr;
            }
            word = next;
        }
        // Words after the last close still form a shingle, so the end of the text is not lost.
        if (first != nullptr) {
            chunk_ref* last = first;
            while (last->next != nullptr) last = last->next;
            Add(first, last, source_length);
        }
    }

    // Method E: runs of at least `minimum` words, cut at words the divisors minimum .. end - 1
    // divide in turn, leave the list; what remains is the last shingle.
    void MethodE(chunk_ref* words, int32_t minimum, int32_t end) {
        if (minimum == 0) minimum = 4;
        if (end == 0) end = 8;
        chunk_ref* remaining = words;
        // With 4 and 8 the passes use divisors 4, 5, 6 and 7. Each pass walks only what earlier
        // ones left, where words once far apart may now be neighbours.
        for (int32_t divisor = minimum; divisor < end && remaining != nullptr; ++divisor) {
            chunk_ref** link = &remaining;  // where the run being walked hangs
            chunk_ref* first = remaining;
            int32_t run = 0;
            for (chunk_ref* word = remaining; word != nullptr;) {
                chunk_ref* next = word->next;
                ++run;
                // The end of the list closes a run too. Take ten words with divisor 4 hitting
                // words 3 and 8: words 1 to 3 are too few and stay, 4 to 8 leave as a shingle, 9
                // and 10 stay. The next pass sees 1, 2, 3, 9, 10 as one list.
                if (WordHash(text_, *word) % divisor == 0 || next == nullptr) {
                    if (run >= minimum) {
                        if (Full()) {
                            record_->flags |= kFlagLimited;
                            return;
                        }
                        *link = next;
                        AddRun(first, word);
                    } else {
                        // A short run stays, so the next run hangs from its last word. After a
                        // removal the link stays put, because the next run then hangs from the
                        // same place.
                        link = &word->next;
                    }
                    first = next;
                    run = 0;
                }
                word = next;
            }
        }
        if (remaining == nullptr) return;
        if (Full()) {
            record_->flags |= kFlagLimited;
            return;
        }
        // Taking in the byte before each word lets the CRC cover separators. Words at 0 to 3 and 4
        // to 7 become 0 to 3 and 3 to 7, which hashes the same as one piece from 0 to 7.
        for (chunk_ref* word = remaining->next; word != nullptr; word = word->next)
            if (word->s_pos > 0) --word->s_pos;
        Push(remaining);
    }

private:
    // A num_max of zero or less means no limit; then only the size of sarr bounds the count.
    bool Full() const { return record_->num_max > 0 && record_->num >= record_->num_max; }

    // The hash stays 0 here and is filled in once cutting is over, when the pieces have their
    // final bounds.
    void Push(chunk_ref* pieces) {
        record_->sarr[record_->num].hv = 0;
        record_->sarr[record_->num].chunk = pieces;
        ++record_->num;
    }

    // One piece from the first word's start to the last word's end.
    bool Add(chunk_ref* first, chunk_ref* last, int32_t source_length) {
        if (Full()) {
            record_->flags |= kFlagLimited;
            return false;
        }
        // The first word's record is reused as the piece, so the text between the words is covered
        // as well. The later words of the run stay in the pool but are no longer reachable from
        // the shingle.
        first->e_pos = last->e_pos;
        first->olen = source_length;
        first->next = nullptr;
        Push(first);
        return true;
    }

    // The run's words as pieces: a word right after the piece's end (one separator between)
    // extends it, any other starts a new piece with the separator in front of it.
    void AddRun(chunk_ref* first, chunk_ref* last) {
        // Words at 0 to 3, 4 to 7 and 12 to 15 give two pieces, 0 to 7 and 11 to 15.
        chunk_ref* piece = first;
        chunk_ref* word = first == last ? nullptr : first->next;
        while (word != nullptr) {
            chunk_ref* next = word == last ? nullptr : word->next;
            if (word->s_pos == piece->e_pos + 1) {
                // Measured from the piece's start to this word's end, so any source bytes between
                // the words count, unlike the plain sum kept by method D.
                piece->olen = word->opos + word->olen - piece->opos;
                piece->e_pos = word->e_pos;
            } else {
                // The run has already left the list, so no later pass hashes this word with its
                // widened start.
                if (word->s_pos > 0) --word->s_pos;
                piece->next = word;
                piece = word;
            }
            word = next;
        }
        piece->next = nullptr;
        Push(first);
    }

    shingles* record_;
    const char* text_;
};

}  // namespace

// Starts at 0xFFFF with no final inversion, so an empty word hashes to 65535, which divisors 3 and
// 5 both divide.
uint16_t Crc16(const char* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16.values[((crc >> 8) ^ static_cast<uint8_t>(data[i])) & 0xFF]);
    return crc;
}

// Takes and returns the raw register, so calls can be chained over split data. Starting from
// 0xFFFFFFFF, "123456789" gives 0x340BC6D9, the complement of the usual 0xCBF43926.
uint32_t Crc32(uint32_t crc, const char* data, size_t length) {
    // zlib's CRC-32 is the complement of this register at both ends.
    return ~static_cast<uint32_t>(crc32_z(~crc, reinterpret_cast<const Bytef*>(data), length));
}

// The register runs on from piece to piece as if the bytes were contiguous. An empty piece ends
// the walk, and no pieces at all give 0xFFFF.
uint16_t Crc16Pieces(const char* text, const chunk_ref* pieces) {
    uint16_t crc = 0xFFFF;
    for (const chunk_ref* piece = pieces; piece != nullptr && piece->e_pos > piece->s_pos; piece = piece->next)
        for (int32_t i = piece->s_pos; i < piece->e_pos; ++i)
            crc = static_cast<uint16_t>((crc << 8) ^ kCrc16.values[((crc >> 8) ^ static_cast<uint8_t>(text[i])) & 0xFF]);
    return crc;
}

// Same walk as Crc16Pieces, including the stop at an empty piece; no pieces give 0xFFFFFFFF.
uint32_t Crc32Pieces(const char* text, const chunk_ref* pieces) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const chunk_ref* piece = pieces; piece != nullptr && piece->e_pos > piece->s_pos; piece = piece->next)
        crc = Crc32(crc, text + piece->s_pos, static_cast<size_t>(piece->e_pos - piece->s_pos));
    return crc;
}

// Accepts rows 0 to 3 and modes 1 and 2. Row 0 is replaced by 3 in the caller's variable, so a
// record's version tells which row was really used. On failure neither output changes.
bool GetShinglesParams(uint16_t* row, int32_t mode, ShinglesParams* out) {
    if (mode != 1 && mode != 2) return false;
    if (*row > 3) return false;
    if (*row == 0) *row = 3;
    *out = kParams[*row - 1][mode - 1];
    return true;
}

// Nulls the pointers so that a second call does not free the same blocks again; the lengths and
// counts keep their old values.
void FreeNormalizedText(const VEXAllocator* allocator, normalized_text* text) {
    VEXFree(allocator, text->ntxt);
    VEXFree(allocator, text->utxt);
    VEXFree(allocator, text->chunks_pool);
    text->ntxt = nullptr;
    text->utxt = nullptr;
    text->chunks_pool = nullptr;
}

// Clears the whole record, including version, flags and limits, so anything still needed has to be
// copied out first. The pieces need no freeing of their own, as they lie in the word pool.
void FreeShinglesData(const VEXAllocator* allocator, shingles* record) {
    if (record == nullptr) return;
    VEXFree(allocator, record->sarr);
    FreeNormalizedText(allocator, &record->nt);
    std::memset(record, 0, sizeof(*record));
}

// Returns the number of shingles, -1 for refused input or missing normalised text, and 0 also when
// normalising or allocation fails or the word bounds are bad. The caller sets version, type, flags
// and num_max; the record must not own buffers yet, as they are overwritten without being freed.
int MakeShinglesFromText(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                         size_t length, int, shingles* record) {
    if (record == nullptr) return -1;
    std::memset(&record->nt, 0, sizeof(record->nt));
    ShinglesParams params{};
    if (!GetShinglesParams(&record->version, record->type, &params)) return -1;
    if ((record->flags & kFlagNoBuild) != 0 || context == nullptr) return -1;
    auto* codepages = reinterpret_cast<transcode_interface*>(context_find_interface(context, kCodepageInterfaceId));
    if (codepages == nullptr || text == nullptr || length > INT_MAX) return -1;
    norm_text_t* normalized = reinterpret_cast<norm_text_t*>(&record->nt);
    if (codepages->TextNormalize(allocator, text, static_cast<int>(length), nullptr, normalized) == 0) {
        FreeNormalizedText(allocator, &record->nt);
        std::memset(&record->nt, 0, sizeof(record->nt));
        return 0;
    }
    normalized_text& nt = record->nt;
    if (nt.ntxt == nullptr) {
        FreeNormalizedText(allocator, &nt);
        return -1;
    }
    // The words must lie inside the text they index.
    const int32_t words = nt.chunks_pool != nullptr && nt.chunks_used > 0 ? nt.chunks_used : 0;
    // One word out of bounds rejects the whole text, because the hash loops read at these offsets
    // without checks. The same pass links the words in array order for the cutter.
    for (int32_t i = 0; i < words; ++i) {
        chunk_ref& word = nt.chunks_pool[i];
        if (word.s_pos < 0 || word.e_pos < word.s_pos || word.e_pos > nt.len) {
            FreeNormalizedText(allocator, &nt);
            return 0;
        }
        word.next = i + 1 < words ? &nt.chunks_pool[i + 1] : nullptr;
    }
    if (params.method != 'D' && params.method != 'E') return record->num;
    // Method D can close at every word. Method E removes at least 4 words per run with the table's
    // minimum, plus one shingle for the remainder: 10 words need at most 3 slots, against 11
    // reserved for D.
    const size_t room = params.method == 'D' ? static_cast<size_t>(words) + 1 : static_cast<size_t>(words) / 4 + 1;
    record->sarr = vex::NewZeroedArray<shingle>(allocator, room);
    if (record->sarr == nullptr) {
        FreeNormalizedText(allocator, &nt);
        return 0;
    }
    record->num_alloc = static_cast<int32_t>(room);
    record->num = 0;
    Cutter cutter(record, nt.ntxt);
    chunk_ref* first = words > 0 ? nt.chunks_pool : nullptr;
    if (params.method == 'D')
        cutter.MethodD(first, params.first);
    else
        cutter.MethodE(first, params.first, params.second);
    for (int32_t i = 0; i < record->num; ++i) record->sarr[i].hv = Crc32Pieces(nt.ntxt, record->sarr[i].chunk);
    return record->num;
}

// Ranges from 0 for equal sets to 100000 for nothing in common or an empty side. Order does not
// matter. For 5, 7, 9 against 7, 9, 9, 4 two values match and the larger count is 4, so the result
// is 50000.
uint32_t ShinglesDistance(const uint32_t* first, size_t first_count, const uint32_t* second, size_t second_count) {
    uint32_t copy[kMaxShingles];
    // Only the second set is cut to kMaxShingles, since it is the one copied to the stack.
    const size_t kept = second_count < static_cast<size_t>(kMaxShingles) ? second_count : kMaxShingles;
    if (kept == 0 || first_count == 0 || first == nullptr || second == nullptr) return 100000;
    std::memcpy(copy, second, kept * sizeof(uint32_t));
    const uint64_t most = kept > first_count ? kept : first_count;
    uint64_t matched = 0;
    for (size_t i = 0; i < first_count; ++i) {
        if (first[i] == 0) continue;
        for (size_t k = 0; k < kept; ++k) {
            if (copy[k] == first[i]) {
                // Zero marks a used slot so that a repeated value matches only as often as it
                // occurs in both sets. That is why zero values in the first set are skipped,
                // though they still count in its size.
                copy[k] = 0;
                ++matched;
                break;
            }
        }
    }
    if (matched > most) matched = most;
    return static_cast<uint32_t>((most - matched) * 100000 / most);
}

// The record's hashes go in as the second set, the one held to kMaxShingles, while the checksums
// are compared in full.
uint32_t ShortShinglesDistance(const shingles* short_shingles, const uint32_t* checksums, size_t count) {
    if (short_shingles == nullptr || short_shingles->sarr == nullptr || short_shingles->num <= 0) return 100000;
    uint32_t values[kMaxShingles];
    const int32_t kept = short_shingles->num < kMaxShingles ? short_shingles->num : kMaxShingles;
    for (int32_t i = 0; i < kept; ++i) values[i] = short_shingles->sarr[i].hv;
    return ShinglesDistance(checksums, count, values, static_cast<size_t>(kept));
}

PQMShinglesBuilder::PQMShinglesBuilder(const VEXAllocator* allocator, const dynamic_context_t* context)
    : AbstractInterfaceImpl(allocator, const_cast<dynamic_context_t*>(context)) {}

PQMShinglesBuilder::~PQMShinglesBuilder() { FreeItems(); }

// Frees the buffers inside each item before the array holding them. The entity pointers are
// borrowed and left alone.
void PQMShinglesBuilder::FreeItems() {
    if (items_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) {
        FreeShinglesData(allocator_, &items_[i].sh);
        FreeShinglesData(allocator_, &items_[i].shs);
    }
    VEXFree(allocator_, items_);
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

// Takes ownership: the array and the buffers in it must come from this builder's allocator, and it
// must not be the array already held, which is freed first. With capacity equal to count, the next
// Append grows it.
void PQMShinglesBuilder::Adopt(PQM2_shingles* records, size_t count) {
    FreeItems();
    items_ = records;
    count_ = count;
    capacity_ = count;
}

// Copies the item shallowly, so on success its buffers belong to the array and the caller must not
// free them. On failure they remain the caller's.
int PQMShinglesBuilder::Append(const PQM2_shingles& item) {
    if (count_ == capacity_) {
        PQM2_shingles* grown = vex::ResizeArray(allocator_, items_, capacity_ + kItemsStep);
        if (grown == nullptr) return VEX_ERROR_NO_MEMORY;
        std::memset(static_cast<void*>(grown + capacity_), 0, kItemsStep * sizeof(PQM2_shingles));
        items_ = grown;
        capacity_ += kItemsStep;
    }
    items_[count_++] = item;
    return VEX_OK;
}

// A threshold of -1 builds only short shingles, 0 only normal ones, and a larger value adds short
// ones when there are fewer normal ones than that. With 5, a text giving 3 normal shingles gets
// short ones too. A text that yields none returns VEX_OK without an item.
int PQMShinglesBuilder::PQMMakeShinglesFromCE(bool primary, ContentEntity* entity, int64_t threshold) {
    if (interpreter_ == nullptr || entity == nullptr) return VEX_ERROR_PQM;
    interpreter_->PrepareEntity(entity, kPrepareText);
    uint64_t size = 0;
    const char* text = entity->GetKeptFilterBody(&size);
    if (text == nullptr || size == 0) return VEX_ERROR_INVALID_DATA;

    PQM2_shingles item{};
    int full = 0;
    if (threshold != -1) {
        vex_log_debug("MakeShingles input: text_size=%d", static_cast<int>(size));
        item.sh.num_max = kMaxShingles;
        item.sh.type = NORMAL_CHUNKS;
        full = MakeShinglesFromText(allocator_, context_, text, size, 0, &item.sh);
        // Copied before the range check, because freeing the record would zero its version.
        row_ = item.sh.version;
        // As unsigned, -1 becomes a huge number, so one comparison catches both failure and too
        // many shingles.
        if (static_cast<unsigned>(full) > static_cast<unsigned>(kMaxShingles)) {
            vex_log_debug("MakeShingles: result is out of allowed range, res=%i", full);
            FreeShinglesData(allocator_, &item.sh);
            return VEX_ERROR_PQM;
        }
    }
    int short_count = 0;
    if (threshold == -1 || full < threshold) {
        // The short record is limited to the room the normal one left: after 30 normal shingles it
        // may hold kMaxShingles - 30.
        item.shs.num_max = kMaxShingles - full;
        item.shs.type = SHORT_CHUNKS;
        short_count = MakeShinglesFromText(allocator_, context_, text, size, 0, &item.shs);
        if (static_cast<unsigned>(short_count) > static_cast<unsigned>(kMaxShingles)) {
            vex_log_debug("MakeShortShingles: result is out of allowed range, short_res=%i", short_count);
            FreeShinglesData(allocator_, &item.sh);
            FreeShinglesData(allocator_, &item.shs);
            return VEX_ERROR_PQM;
        }
    }
    // A record with no shingles can still own its normalised text, so it is released here.
    if (short_count == 0) FreeShinglesData(allocator_, &item.shs);
    if (full + short_count == 0) {
        FreeShinglesData(allocator_, &item.sh);
        return VEX_OK;
    }
    for (int32_t i = 0; i < item.sh.num; ++i) {
        // XOR makes the checksum independent of shingle order; two equal hashes cancel out.
        item.sh.cks ^= item.sh.sarr[i].hv;
        vex_log_debug("MakeShingles item [%02u] %08X", static_cast<unsigned>(i), item.sh.sarr[i].hv);
    }
    vex_log_debug("MakeShingles: res=%i, checksum=%08X", full, item.sh.cks);
    if (short_count > 0) {
        for (int32_t i = 0; i < item.shs.num; ++i) {
            item.shs.cks ^= item.shs.sarr[i].hv;
            vex_log_debug("MakeShortShingles item [%02u] %08X", static_cast<unsigned>(i), item.shs.sarr[i].hv);
        }
        vex_log_debug("MakeShortShingles: res=%i, checksum=%08X", short_count, item.shs.cks);
    }
    item.visible = primary;
    item.entity = entity;
    if (Append(item) != VEX_OK) {
        vex_log_error("PQMShinglesBuilder::PQMMakeShinglesFromCE: No memory");
        FreeShinglesData(allocator_, &item.sh);
        FreeShinglesData(allocator_, &item.shs);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Works in two walks: the first parses what needs it, the second builds shingles, with the main
// text entity looked up in between. A message without a root entity is not an error and adds
// nothing.
int PQMShinglesBuilder::PQMMakeShinglesFromMIME(unsigned row, int64_t threshold) {
    if (interpreter_ == nullptr) {
        vex_log_debug("PQMMakeShinglesFromMIME: CI wasn't initialized");
        return VEX_ERROR_PQM;
    }
    if (row != 0) row_ = static_cast<uint16_t>(row);
    ContentEntity* root = interpreter_->GetRootEntity();
    if (root == nullptr) return VEX_OK;
    interpreter_->PrepareEntity(root, kPrepareRoot);
    for (ContentEntity* e = root; e != nullptr; e = interpreter_->NextEntity(e)) {
        const int32_t type = *e->GetTypeCode(), subtype = *e->GetSubtypeCode();
        if (!((type == 2 && subtype == 2) || (type == 0 && subtype == 0))) continue;
        MimeEntity* mime = e->GetMimeEntity();
        // Parsed when the entity has no MIME object or its transfer encoding code is below 4; the
        // rest are left as they are.
        if (mime == nullptr || LookupTransferEncodingCode(mime->Cte().GetText()) < 4)
            interpreter_->PrepareEntity(e, CE_PREP_PARSE);
    }
    ContentEntity* primary = interpreter_->GetMainTextEntity();
    for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr; e = interpreter_->NextEntity(e)) {
        const int32_t type = *e->GetTypeCode();
        // Types 0, 1, 2 and 10 pass, and of those an entity with either bit of 0x180 set is
        // skipped.
        if ((type < 0 || type > 2) && type != 10) continue;
        if ((e->GetPropertyFlags() & 0x180) != 0) continue;
        // The result is not looked at: an entity that has no text or fails adds no item, and the
        // walk goes on to the next.
        PQMMakeShinglesFromCE(e == primary, e, threshold);
    }
    return VEX_OK;
}
