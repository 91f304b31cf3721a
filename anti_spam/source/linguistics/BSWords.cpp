/*
 * Two sets share an open-addressing hash index from word to id and a table from id back to word.
 * The reader validates a whole image before swapping it in, and its pointers go into that image.
 * The builder allocates a copy of each new word, numbers it from 1, and serialises the set. Both
 * find words through Probe, which needs a power-of-two index with a free slot, so the index is
 * sized to stay at most half full.
 */
#include "BSWords.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zel {

namespace {

constexpr char kMagic[4] = {'B', 'S', 'W', '1'};
// Four magic bytes followed by the 8-byte little-endian entry count.
constexpr size_t kHeaderSize = 12;

[[noreturn]] void OutOfRange() { throw std::out_of_range("out-of-range error"); }
[[noreturn]] void Corrupted() { throw std::runtime_error("data corrupted"); }

// Little-endian whatever the host order: bytes 01 02 followed by six zeros give 0x0201, or 513.
// Works bytewise, so p needs no alignment.
uint64_t ReadU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void WriteU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// 64-bit FNV-1a, with the high half folded into the low one before truncation so that both halves
// affect the low bits Probe uses to pick a slot.
uint32_t BSWords::Hash(std::string_view word) noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : word) {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

BSWords::BSWords(const VEXAllocator* allocator)
    : allocator_(allocator), table_(StdAllocator<const char*>(allocator)), index_(StdAllocator<Slot>(allocator)) {}

BSWords::~BSWords() = default;

// Doubles from 16 until at least half the slots stay free: a count of 8 gives 16 slots, 9 gives
// 32. The power of two is what lets Probe use a mask instead of a division.
BSWords::Index BSWords::Sized(uint64_t count) const {
    size_t slots = 16;
    while (slots < 2 * count) {
        slots *= 2;
    }
    return Index(slots, Slot{nullptr, 0, 0, 0}, StdAllocator<Slot>(allocator_));
}

// Linear probing that wraps at the end. The loop has no other exit than a match or a free slot, so
// the index must be neither empty nor full. Hash and length are compared first, and memcmp settles
// equal hashes.
const BSWords::Slot& BSWords::Probe(const Index& index, std::string_view word, uint32_t hash) noexcept {
    const size_t mask = index.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = index[i];
        if (slot.word == nullptr ||
            (slot.hash == hash && slot.length == word.size() && std::memcmp(slot.word, word.data(), word.size()) == 0)) {
            return slot;
        }
    }
}

// Casting away const is sound because index itself is not const here. The word pointer is stored
// as given, so it must live as long as the slot.
void BSWords::Put(Index& index, const char* word, uint32_t length, uint32_t hash, uint64_t id) {
    Slot& slot = const_cast<Slot&>(Probe(index, std::string_view(word, length), hash));
    slot = Slot{word, id, hash, length};
}

void BSWords::Load(const void* image, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(image);
    if (size < 4) {
        OutOfRange();
    }
    if (std::memcmp(bytes, kMagic, 4) != 0) {
        throw std::runtime_error("unsupported format");
    }
    if (size < kHeaderSize) {
        OutOfRange();
    }
    const uint64_t count = ReadU64(bytes + 4);
    if (count > (uint64_t{1} << 60) - 1) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    // Every entry takes at least its NUL and its id: a larger count cannot be in the image.
    if (count > (size - kHeaderSize) / 9) {
        OutOfRange();
    }
    Table table(static_cast<size_t>(count), nullptr, StdAllocator<const char*>(allocator_));
    Index index = Sized(count);
    uint64_t entries = 0;
    size_t at = kHeaderSize;
    for (uint64_t i = 0; i < count; ++i) {
        const auto* word = reinterpret_cast<const char*>(bytes + at);
        // The search stops at the end of the image, so a word without its NUL is rejected. When
        // nothing is left, the length is 0 and memchr finds nothing.
        const void* nul = std::memchr(word, 0, size - at);
        if (nul == nullptr) {
            OutOfRange();
        }
        const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - word);
        // The NUL lies inside the image, so the subtraction cannot wrap; what remains must hold
        // the 8-byte id.
        if (size - at - length - 1 < 8) {
            OutOfRange();
        }
        const uint64_t id = ReadU64(bytes + at + length + 1);
        // Ids run from 1 to count, because 0 means "not found" in FindId and id - 1 indexes the
        // table.
        if (id == 0 || id > count) {
            Corrupted();
        }
        if (length > UINT32_MAX) {
            OutOfRange();
        }
        table[id - 1] = word;
        const std::string_view key(word, length);
        const uint32_t hash = Hash(key);
        const Slot& slot = Probe(index, key, hash);
        if (slot.word == nullptr) {
            Put(index, word, static_cast<uint32_t>(length), hash, id);
            ++entries;
        } else if (slot.id != id) {
            Corrupted();
        }
        at += length + 9;
    }
    // Everything that can throw is behind us, so the old contents are replaced only by a fully
    // checked image.
    table_.swap(table);
    index_.swap(index);
    entries_ = entries;
}

uint64_t BSWords::FindId(std::string_view word) const { return entries_ == 0 ? 0 : FindId(word, Hash(word)); }

uint64_t BSWords::FindId(std::string_view word, uint32_t hash) const {
    // Before anything is loaded index_ has no slots, and the mask in Probe would wrap around.
    if (entries_ == 0) {
        return 0;
    }
    const Slot& slot = Probe(index_, word, hash);
    return slot.word == nullptr ? 0 : slot.id;
}

uint64_t BSWords::FindId(const char* word) const { return FindId(std::string_view(word)); }

const char* BSWords::GetWord(uint64_t id) const {
    if (id == 0 || id > table_.size()) {
        return nullptr;
    }
    return table_[id - 1];
}

// The base destructor does not free words, since a reader's words belong to its image; here they
// are the builder's own allocations.
BSWordsBuilder::~BSWordsBuilder() { Clear(); }

// Words taken from an image would be pointers into it, and Clear would pass them to VEXFree.
void BSWordsBuilder::Load(const void*, size_t) { throw std::runtime_error("unsupported method"); }

void BSWordsBuilder::Clear() {
    for (const char* word : table_) {
        VEXFree(allocator_, const_cast<char*>(word));
    }
    table_.clear();
    Index empty{StdAllocator<Slot>(allocator_)};
    // Swapping with an empty index releases the slots too; AddWord then sees size 0 and builds a
    // new index.
    index_.swap(empty);
    entries_ = 0;
}

// Returns the existing id for a word already present, otherwise the next one. The steps that can
// fail come before the first change to the word list.
uint64_t BSWordsBuilder::AddWord(const char* word) {
    const std::string_view key(word);
    if (key.size() > UINT32_MAX) {
        OutOfRange();
    }
    const uint32_t hash = Hash(key);
    if (entries_ != 0) {
        const Slot& slot = Probe(index_, key, hash);
        if (slot.word != nullptr) {
            return slot.id;
        }
    }
    // Grow before adding, so that a failure leaves the words as they were.
    if (2 * (entries_ + 1) > index_.size()) {
        Index grown = Sized(entries_ + 1 < 8 ? 8 : 2 * (entries_ + 1));
        for (const Slot& slot : index_) {
            if (slot.word != nullptr) {
                Put(grown, slot.word, slot.length, slot.hash, slot.id);
            }
        }
        index_.swap(grown);
    }
    // With room reserved beforehand, push_back cannot throw after the copy is allocated and so
    // cannot leak it.
    if (table_.size() == table_.capacity()) {
        table_.reserve(table_.capacity() < 8 ? 8 : 2 * table_.capacity());
    }
    auto* copy = static_cast<char*>(VEXMalloc(allocator_, key.size() + 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, word, key.size() + 1);
    table_.push_back(copy);
    // The id is the table size after the push, so the first word gets 1. The index points at the
    // copy, not at the caller's string.
    Put(index_, copy, static_cast<uint32_t>(key.size()), hash, table_.size());
    ++entries_;
    return table_.size();
}

// Must match what Save writes: each word costs its length plus a NUL and an 8-byte id, so a set
// holding only "ab" takes 12 + 11 = 23 bytes.
size_t BSWordsBuilder::GetDataSize() const {
    size_t size = kHeaderSize;
    for (const char* word : table_) {
        size += std::strlen(word) + 9;
    }
    return size;
}

// A buffer of GetDataSize bytes is enough. When it is too small this throws, possibly after
// writing part of the image.
void BSWordsBuilder::Save(void* buffer, size_t size) const {
    auto* out = static_cast<uint8_t*>(buffer);
    if (size < 4) {
        OutOfRange();
    }
    std::memcpy(out, kMagic, 4);
    if (size < kHeaderSize) {
        OutOfRange();
    }
    WriteU64(out + 4, GetCount());
    // The image lists the words in byte order, whatever order they were added in.
    using Entry = std::pair<std::string_view, uint64_t>;
    std::vector<Entry, StdAllocator<Entry>> entries{StdAllocator<Entry>(allocator_)};
    entries.reserve(table_.size());
    for (size_t i = 0; i < table_.size(); ++i) {
        // Each id travels with its word through the sort, so ids survive the reordering.
        entries.emplace_back(table_[i], i + 1);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.first.compare(b.first) < 0;  // char_traits<char> compares as unsigned bytes
    });
    size_t at = kHeaderSize;
    for (const auto& [word, id] : entries) {
        // at never passes size, so the subtraction cannot wrap.
        if (size - at < word.size() + 9) {
            OutOfRange();
        }
        std::memcpy(out + at, word.data(), word.size());
        out[at + word.size()] = 0;
        WriteU64(out + at + word.size() + 1, id);
        at += word.size() + 9;
    }
}

}  // namespace zel
