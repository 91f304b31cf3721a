/*
 * Stores input texts with their tokens and marks, and the words and lemma ids of a result. Texts
 * live as records in a chain of blocks that never move, so record pointers stay valid while more
 * texts are added, until Clear lets the space be reused. The untyped array is filled in two steps,
 * Reserve for room and Commit for the count. A result ties a word to a run of ids, and its hash is
 * a lossy cache in which a miss is normal.
 */
#include "LingProcBuffers.h"

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "LingCodes.h"

namespace {

constexpr uint64_t kDefaultBlock = 4096;
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr size_t kRecord = sizeof(LingProcString);

uint8_t* BlockData(LingProcBuffers::Block* block) { return reinterpret_cast<uint8_t*>(block + 1); }

}  // namespace

// Folds every array error into LP_NO_MEMORY; codes other than a plain memory shortage are logged
// first, because the caller can no longer tell them apart.
int LingGrowFailure(int code) {
    if (code != VEX_OK && code != VEX_ERROR_NO_MEMORY) {
        vex_log_error_indication(wobl::kArraySourcePath, 384);
    }
    return code == VEX_OK ? LP_OK : LP_NO_MEMORY;
}

LingProcBuffers::LingProcBuffers(const VEXAllocator* alloc, uint64_t block)
    : strings(alloc), tokens(alloc), marks(alloc), block_size(block), allocator(alloc) {}

LingProcBuffers::~LingProcBuffers() {
    Block* block = blocks;
    while (block != nullptr) {
        Block* next = block->next;
        VEXFree(block->allocator, block);
        block = next;
    }
}

// Blocks stay allocated and only their fill marks go back to zero, so records handed out earlier
// get overwritten by later texts.
void LingProcBuffers::Clear() {
    strings.Clear();
    tokens.Clear();
    marks.Clear();
    for (Block* block = blocks; block != nullptr; block = block->next) {
        block->used = 0;
    }
    language1 = language2 = 0;
    tokenised = detected = 0;
}

uint8_t* LingProcBuffers::AllocString(const char* bytes, uint64_t n) {
    if (bytes == nullptr && n > kAllOnes - kRecord - 1) {
        return nullptr;
    }
    // A borrowed text needs only the record; a text to be copied also needs its n bytes and a
    // terminating zero right behind the record.
    const uint64_t b = bytes != nullptr ? kRecord : n + kRecord + 1;
    Block* block = blocks;
    Block* last = nullptr;
    for (; block != nullptr; last = block, block = block->next) {
        if (block->capacity - block->used >= b) {
            break;
        }
    }
    if (block == nullptr) {
        // Keeps a single request and the summed block capacity below 4 GiB. Clear does not lower
        // that sum, since the blocks remain.
        if (b >= (uint64_t{1} << 32) || total_capacity + b + 16 >= (uint64_t{1} << 32)) {
            return nullptr;
        }
        const uint64_t l = block_size == 0 ? kDefaultBlock : block_size;
        // Rounds b + 39 up to a multiple of l; the 39 bytes held back leave room for the block
        // header. With l = 4096, b = 100 gives 4096 bytes and capacity 4057, while b = 4058 gives
        // 8192 and 8153.
        const uint64_t size = l * ((l + b + 38) / l);
        block = static_cast<Block*>(VEXMalloc(allocator, static_cast<size_t>(size)));
        if (block == nullptr) {
            return nullptr;
        }
        block->next = nullptr;
        block->capacity = size - 39;
        block->used = 0;
        block->allocator = allocator;
        (last != nullptr ? last->next : blocks) = block;
        total_capacity += block->capacity;
    }
    uint8_t* record = BlockData(block) + block->used;
    block->used += b;
    const LingProcString s{n, bytes != nullptr ? bytes : reinterpret_cast<const char*>(record + kRecord)};
    // Records are packed without padding and may start at an odd address, hence the byte copy
    // instead of an assignment.
    std::memcpy(record, &s, kRecord);
    return record;
}

// A length of all ones means zero-terminated input. Without copy the record points at the caller's
// bytes, which must outlive its use.
int LingProcBuffers::AddString(const char* bytes, uint64_t n, bool copy) {
    if (bytes == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (n == kAllOnes) {
        n = std::strlen(bytes);
    }
    uint8_t* record = AllocString(copy ? nullptr : bytes, n);
    if (record == nullptr) {
        return LP_NO_MEMORY;
    }
    if (copy) {
        char* target = reinterpret_cast<char*>(record + kRecord);
        std::memcpy(target, bytes, n);
        target[n] = '\0';
    }
    if (const int rc = LingGrowFailure(strings.Append(&record, 1)); rc != LP_OK) {
        return rc;
    }
    // A new text makes earlier tokenising and language detection stale.
    tokenised = detected = 0;
    return LP_OK;
}

// The previous texts are dropped first, so they are gone even when adding the new one fails.
int LingProcBuffers::SetText(const char* bytes, uint64_t n, bool copy) {
    Clear();
    return AddString(bytes, n, copy);
}

int LingProcBuffers::AddMark(int32_t id, uint64_t start, uint64_t length) {
    const LingProcMark mark{id, start, length};
    return LingGrowFailure(marks.Append(&mark, 1));
}

const LingProcToken& LingProcBuffers::Token(int64_t i) const {
    if (!(i < tokens.size() && i >= 0)) {
        vex_log_false_condition(wobl::kArraySourcePath, 834, "nindex < ncount && nindex >= 0");
    }
    return tokens.data()[i];
}

// Returns the place for the next n items but leaves the count alone until Commit. Growth may move
// the array, so older item pointers must not be kept.
void* CLingProcArray::Reserve(uint64_t n) {
    if (n > kAllOnes - count_) {
        return nullptr;
    }
    const uint64_t need = count_ + n;
    if (need > capacity_) {
        const uint64_t e = growth_step_ == 0 ? 0 : (need - capacity_) % growth_step_;
        if (e != 0 && need > kAllOnes - (growth_step_ - e)) {
            return nullptr;
        }
        // Capacity grows by whole steps: from 10 with step 8, a need of 13 gives e = 3 and a
        // capacity of 18. A step of 0 grows to exactly the need.
        const uint64_t capacity = e != 0 ? need + growth_step_ - e : need;
        if (capacity > kAllOnes / item_size_) {
            return nullptr;
        }
        void* block = vex::ResizeBlock(allocator_, items_, capacity, item_size_);
        if (block == nullptr) {
            return nullptr;
        }
        items_ = static_cast<uint8_t*>(block);
        capacity_ = capacity;
    }
    return items_ + count_ * item_size_;
}

int CLingProcArray::Commit(uint64_t n) {
    if (n > capacity_ - count_) {
        return LP_BAD_ARGUMENT;
    }
    count_ += n;
    return LP_OK;
}

void CLingProcArray::Clear() {
    count_ = 0;
    // A keep limit of 0 retains the memory whatever its size.
    if (keep_limit_ != 0 && capacity_ > keep_limit_) {
        Free();
    }
}

void CLingProcArray::Free() {
    VEXFree(allocator_, items_);
    items_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

void ByteKeyHash::Init(const VEXAllocator* allocator, uint64_t bytes) {
    // Must precede the new allocator, because the old slots are released through the old one.
    Free();
    allocator_ = allocator;
    if (bytes / sizeof(Slot) == 0) {
        return;
    }
    slots_ = static_cast<Slot*>(VEXCalloc(allocator, static_cast<size_t>(bytes)));
    count_ = slots_ == nullptr ? 0 : bytes / sizeof(Slot);
}

uint64_t ByteKeyHash::SlotOf(const char* key, uint64_t length) const {
    uint64_t h = 0;
    for (uint64_t i = 0; i < length; ++i) {
        h = h * 33 + static_cast<uint8_t>(key[i]);
    }
    // Needs a nonzero count_. For "ab", 97 * 33 + 98 = 3299, which lands in slot 99 of 100.
    return h % count_;
}

void ByteKeyHash::Insert(const char* key, uint64_t length, uint64_t value) {
    if (slots_ == nullptr) {
        return;
    }
    Slot& slot = slots_[SlotOf(key, length)];
    // The first key keeps its slot until Clear; a colliding or repeated key is dropped. Only the
    // key pointer is stored, so its bytes must outlive the entry.
    if (slot.key == nullptr) {
        slot = Slot{key, length, value};
    }
}

int64_t ByteKeyHash::Find(const char* key, uint64_t length) const {
    if (slots_ == nullptr) {
        return -1;
    }
    const Slot& slot = slots_[SlotOf(key, length)];
    if (slot.key != nullptr && slot.length == length && std::memcmp(slot.key, key, length) == 0) {
        return static_cast<int64_t>(slot.value);
    }
    return -1;
}

void ByteKeyHash::Clear() {
    if (slots_ != nullptr) {
        std::memset(static_cast<void*>(slots_), 0, count_ * sizeof(Slot));
    }
}

void ByteKeyHash::Free() {
    if (slots_ != nullptr) {
        VEXFree(allocator_, slots_);
    }
    slots_ = nullptr;
    count_ = 0;
}

LingProcResult::LingProcResult(const VEXAllocator* alloc, uint64_t id_step, uint64_t id_keep, uint64_t word_step,
                               uint64_t word_keep, uint64_t cache_bytes)
    : allocator(alloc),
      ids(alloc, sizeof(uint32_t), id_step, id_keep),
      words(alloc, sizeof(LingProcWord), word_step, word_keep),
      mark_ranges(alloc) {
    cache.Init(alloc, cache_bytes);
}

void LingProcResult::Reset() {
    ids.Clear();
    words.Clear();
    cache.Clear();
    mark_ranges.Clear();
    language1 = language2 = 0;
}

uint32_t LingProcResult::GetLemma(uint64_t word, uint64_t n) const {
    if (word >= words.Count()) {
        return ~uint32_t{0};
    }
    const LingProcWord& w = Word(word);
    // With first_lemma 5 and lemma_count 2, n = 1 reads id 6 of the array and n = 2 yields all
    // ones.
    if (n >= w.lemma_count) {
        return ~uint32_t{0};
    }
    return *static_cast<const uint32_t*>(ids.At(w.first_lemma + n));
}

uint32_t LingProcResult::GetLemmaCount(uint64_t word) const {
    return word >= words.Count() ? ~uint32_t{0} : Word(word).lemma_count;
}
