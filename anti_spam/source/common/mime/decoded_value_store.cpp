/*
 * Packs decoded values into one growing byte buffer, with a second array holding the start offset
 * of each block. Add builds or extends the last block in place, while Builder gathers text, word
 * table and charset names in three separate buffers that AddBuilt copies out in one go. Both
 * return the new block count, so the block just written is that result minus 1 for Get. Get hands
 * out pointers into the buffer, which hold only until the store next grows or is cleared.
 * DecWordsIterator walks the word list that Get returns.
 */
#include "decoded_value_store.h"

#include <algorithm>
#include <cstring>

#include "DIdavo/VexMemory.h"

namespace {
// Copying through memcpy lets the integers be read from a char buffer without aliasing or
// alignment trouble.
int32_t ReadInt(const char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void WriteInt(char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
// Rounds up to a multiple of 4: 27 becomes 28, and 28 stays 28.
int32_t Align4(int32_t n) { return (n + 3) & ~3; }
}  // namespace

// The buffers are taken on the first value: most stores of a message stay empty.
DecodedValueStore::DecodedValueStore(const VEXAllocator* allocator) : allocator_(allocator) {}

// Can be called before every write: a buffer that already exists is kept, and after a partial
// failure the next call takes only what is still absent.
bool DecodedValueStore::Allocate() {
    if (!buffer_) {
        buffer_ = static_cast<char*>(VEXMalloc(allocator_, 256));
        if (!buffer_) return false;
        std::memset(buffer_, 0, 256);
        capacity_ = 256;
    }
    if (!offsets_) {
        offsets_ = vex::NewArray<int32_t>(allocator_, 32);
        if (!offsets_) return false;
        // -1 marks an unused slot, which Get refuses.
        std::fill(offsets_, offsets_ + 32, -1);
        offsets_capacity_ = 32;
    }
    return true;
}

DecodedValueStore::~DecodedValueStore() {
    VEXFree(allocator_, buffer_);
    VEXFree(allocator_, offsets_);
}

// Finds the offset just past a block's text. The length of the names is not stored, so they have
// to be walked one by one. A block at 0 with one word, charset "utf-8" and 5 text bytes ends at 8
// + 8 + 6 + 5 = 27, and the next block starts at 28. The block must be complete, as nothing is
// checked here.
int32_t DecodedValueStore::BlockEnd(int block) const {
    const char* p = buffer_ + offsets_[block];
    const int32_t text = ReadInt(p);
    const int32_t words = ReadInt(p + 4);
    const char* names = p + 8 + 8 * int64_t(words);
    for (int32_t i = 0; i < words; ++i) names += std::strlen(names) + 1;
    return static_cast<int32_t>(names - buffer_) + text;
}

// Makes the buffer hold at least the needed bytes and zeroes the added part. With capacity 1024
// and 1100 needed, the 76 missing bytes round up to 256, but half the capacity is more, so the
// result is 1536. On failure the old buffer and capacity stay in force.
bool DecodedValueStore::Grow(int64_t needed) {
    if (needed <= capacity_) return true;
    // At least half again, so that many decoded values cost linear time.
    const int64_t capacity = capacity_ + std::max<int64_t>((needed - capacity_ + 255) / 256 * 256, capacity_ / 2);
    if (capacity > INT32_MAX) return false;
    auto* buffer = static_cast<char*>(VEXRealloc(allocator_, buffer_, capacity));
    if (!buffer) return false;
    std::memset(buffer + capacity_, 0, capacity - capacity_);
    buffer_ = buffer;
    capacity_ = static_cast<int32_t>(capacity);
    return true;
}

// Ensures one free slot for the next block. The steps are at least 32 slots: 32 grows to 64, then
// 96, then 144.
bool DecodedValueStore::GrowOffsets() {
    if (count_ < offsets_capacity_) return true;
    const int32_t capacity = offsets_capacity_ + std::max(32, offsets_capacity_ / 2);
    auto* offsets = vex::ResizeArray(allocator_, offsets_, capacity);
    if (!offsets) return false;
    std::fill(offsets + offsets_capacity_, offsets + capacity, -1);
    offsets_ = offsets;
    offsets_capacity_ = capacity;
    return true;
}

// With open set, or in an empty store, the bytes start a new block; otherwise they are appended to
// the last block's text. A charset marks the bytes as an encoded word, null as plain text. Returns
// the block count, or 0 for a negative length or when memory runs out, in which case no block has
// been changed.
int DecodedValueStore::Add(const char* bytes, int32_t length, const char* charset, bool open) {
    if (length < 0 || !Allocate()) return 0;
    if (open || count_ == 0) {
        const int32_t start = count_ ? Align4(BlockEnd(count_ - 1)) : 0;
        const int64_t name = charset ? int64_t(std::strlen(charset)) + 1 : 0;
        const int64_t size = 8 + (charset ? 8 : 0) + name + length;
        // Both arrays are grown before anything is written, so a failure leaves no half-written
        // block.
        if (!GrowOffsets() || !Grow(start + size)) return 0;
        char* p = buffer_ + start;
        WriteInt(p, length);
        WriteInt(p + 4, charset ? 1 : 0);
        char* q = p + 8;
        if (charset) {
            // The first word of a new block begins at text offset 0.
            WriteInt(q, 0);
            WriteInt(q + 4, length);
            std::memcpy(q + 8, charset, name);
            q += 8 + name;
        }
        if (length) std::memcpy(q, bytes, length);
        offsets_[count_++] = start;
        return count_;
    }
    const int32_t start = offsets_[count_ - 1];
    const int32_t end = BlockEnd(count_ - 1);
    const int64_t name = charset ? int64_t(std::strlen(charset)) + 1 : 0;
    if (!Grow(int64_t(end) + (charset ? 8 + name : 0) + length)) return 0;
    // Pointers are formed only after Grow, which may have moved the buffer; start and end are
    // offsets and stay valid.
    char* p = buffer_ + start;
    const int32_t text_length = ReadInt(p);
    const int32_t words = ReadInt(p + 4);
    char* text = buffer_ + end - text_length;
    if (charset) {
        char* table_end = p + 8 + 8 * int64_t(words);
        // Room for one table entry before the names and one name before the text.
        std::memmove(text + 8 + name, text, text_length);
        // The text had to move first, or the names shifted by 8 would overwrite its beginning.
        // Take a block at 0 with one word, charset "x" and text "ab": the names start at 16 and
        // the text at 18. Adding charset "y" moves the text to 28 and the names to 24, which
        // leaves 16 for the table entry and 26 for "y".
        std::memmove(table_end + 8, table_end, text - table_end);
        // The new word starts where the text ended so far, and offsets count from the start of the
        // text, so older entries need no change.
        WriteInt(table_end, text_length);
        WriteInt(table_end + 4, length);
        std::memcpy(text + 8, charset, name);
        text += 8 + name;
        WriteInt(p + 4, words + 1);
    }
    if (length) std::memcpy(text + text_length, bytes, length);
    WriteInt(p, text_length + length);
    return count_;
}

// Copies the parts in block order: lengths, word table, names, text. A builder that has failed is
// refused as a whole, so a value cut short by lack of memory is never stored. An empty builder
// still makes a block, with length 0.
int DecodedValueStore::AddBuilt(const Builder& b) {
    if (b.failed_ || !Allocate()) return 0;
    const int32_t start = count_ ? Align4(BlockEnd(count_ - 1)) : 0;
    const int64_t size = 8 + 8 * int64_t(b.word_count_) + b.names_length_ + b.text_length_;
    if (b.text_length_ > INT32_MAX || !GrowOffsets() || !Grow(start + size)) return 0;
    char* p = buffer_ + start;
    WriteInt(p, static_cast<int32_t>(b.text_length_));
    WriteInt(p + 4, b.word_count_);
    p += 8;
    if (b.word_count_) std::memcpy(p, b.words_, 8 * size_t(b.word_count_));
    p += 8 * int64_t(b.word_count_);
    if (b.names_length_) std::memcpy(p, b.names_, b.names_length_);
    p += b.names_length_;
    if (b.text_length_) std::memcpy(p, b.text_, b.text_length_);
    offsets_[count_++] = start;
    return count_;
}

// Checks each length against the buffer before using it and leaves the outputs untouched when it
// returns false. Every output pointer may be null. A block without encoded words gives a null word
// list, which DecWordsIterator accepts.
bool DecodedValueStore::Get(int block, const char** text, int32_t* length, const int32_t** words) const {
    if (block < 0 || block >= count_ || !buffer_) return false;
    const int32_t start = offsets_[block];
    if (start < 0 || int64_t(start) + 8 > capacity_) return false;
    const char* p = buffer_ + start;
    const int32_t text_length = ReadInt(p);
    const int32_t count = ReadInt(p + 4);
    if (text_length < 0 || count < 0 || int64_t(start) + 8 + 8 * int64_t(count) > capacity_) return false;
    const char* names = p + 8 + 8 * int64_t(count);
    const char* limit = buffer_ + capacity_;
    for (int32_t i = 0; i < count; ++i) {
        // The search for the terminator stops at the end of the buffer, where strlen could run
        // past it.
        const void* nul = std::memchr(names, 0, limit - names);
        if (!nul) return false;
        names = static_cast<const char*>(nul) + 1;
    }
    if (text_length > limit - names) return false;
    if (text) *text = names;
    if (length) *length = text_length;
    // The word list is read in place; blocks start at multiples of 4 in a malloc'ed buffer.
    if (words) *words = count ? reinterpret_cast<const int32_t*>(p + 4) : nullptr;
    return true;
}

// Zeroes the last block and frees its slot, so the next block reuses the space. Does nothing on an
// empty store.
void DecodedValueStore::RemoveLast() {
    if (count_ == 0) return;
    const int32_t start = offsets_[count_ - 1];
    const int32_t end = BlockEnd(count_ - 1);
    std::memset(buffer_ + start, 0, end - start);
    offsets_[--count_] = -1;
}

// Keeps both buffers and their capacity for the next values.
void DecodedValueStore::Clear() {
    if (buffer_) std::memset(buffer_, 0, capacity_);
    if (offsets_) std::fill(offsets_, offsets_ + offsets_capacity_, -1);
    count_ = 0;
}

void DecodedValueStore::Dump(FILE* file) const {
    for (int b = 0; b < count_; ++b) {
        const char* text;
        int32_t length;
        const int32_t* words;
        if (!Get(b, &text, &length, &words)) continue;
        const int32_t n = words ? words[0] : 0;
        std::fprintf(file, "---- Header %d, len=%d, words=%d\n", b, length, n);
        DecWordsIterator it;
        it.Attach(words);
        int32_t wlen;
        const char* cs;
        for (int off = it.First(&wlen, &cs); off >= 0; off = it.Next(&wlen, &cs))
            std::fprintf(file, "word offset: %d, length: %d, enc: %s\n", off, wlen, cs);
        std::fprintf(file, "HEADER: %.*s\n", static_cast<int>(std::min<int32_t>(length, 4094)), text);
        // First restarts the walk, so the same iterator serves for a second pass.
        for (int off = it.First(&wlen, &cs); off >= 0; off = it.Next(&wlen, &cs))
            std::fprintf(file, "word: %.*s\n", static_cast<int>(std::min<int32_t>(wlen, 1022)), text + off);
    }
}

DecodedValueStore::Builder::~Builder() {
    VEXFree(allocator_, text_);
    VEXFree(allocator_, words_);
    VEXFree(allocator_, names_);
}

// Keeps the memory for the next value and also lifts an earlier failure.
void DecodedValueStore::Builder::Reset() {
    text_length_ = 0;
    word_count_ = 0;
    names_length_ = 0;
    failed_ = false;
}

// Doubles the capacity from 256 until the need is met: 600 bytes give 1024. A failure sets
// failed_, which makes all later additions fail until Reset, so callers may ignore single results
// and rely on AddBuilt.
bool DecodedValueStore::Builder::Reserve(char*& data, int64_t& capacity, int64_t needed) {
    if (needed <= capacity) return true;
    if (needed > INT32_MAX) return !(failed_ = true);
    int64_t c = capacity ? capacity : 256;
    while (c < needed) c *= 2;
    auto* grown = static_cast<char*>(VEXRealloc(allocator_, data, c));
    if (!grown) return !(failed_ = true);
    data = grown;
    capacity = c;
    return true;
}

bool DecodedValueStore::Builder::AddPlain(const char* bytes, int32_t length) {
    if (failed_ || length <= 0) return !failed_;
    if (!Reserve(text_, text_capacity_, text_length_ + length)) return false;
    std::memcpy(text_ + text_length_, bytes, length);
    text_length_ += length;
    return true;
}

bool DecodedValueStore::Builder::AddBlanks(int32_t count) {
    if (failed_ || count <= 0) return !failed_;
    if (!Reserve(text_, text_capacity_, text_length_ + count)) return false;
    std::memset(text_ + text_length_, ' ', count);
    text_length_ += count;
    return true;
}

// Adds the bytes to the text and records where they lie. An empty word is recorded too, with
// length 0. The charset must be a terminated string, not null.
bool DecodedValueStore::Builder::AddWord(const char* bytes, int32_t length, const char* charset) {
    if (failed_) return false;
    const int64_t name = std::strlen(charset) + 1;
    char* words = reinterpret_cast<char*>(words_);
    if (!Reserve(words, words_capacity_, 8 * int64_t(word_count_ + 1))) return false;
    // Reserve works on a char pointer and may have moved the block, so the result is stored back
    // before anything else can fail.
    words_ = reinterpret_cast<int32_t*>(words);
    if (!Reserve(names_, names_capacity_, names_length_ + name)) return false;
    // The word's offset is the text length before its bytes are added.
    const int64_t offset = text_length_;
    if (!AddPlain(bytes, length)) return false;
    words_[2 * word_count_] = static_cast<int32_t>(offset);
    words_[2 * word_count_ + 1] = length;
    ++word_count_;
    std::memcpy(names_ + names_length_, charset, name);
    names_length_ += name;
    return true;
}

int DecWordsIterator::Count() const { return words_ ? words_[0] : 0; }

int DecWordsIterator::First(int32_t* length, const char** charset) {
    if (!words_) return -1;
    index_ = 0;
    return Next(length, charset);
}

// Returns the word's offset in the text, or -1 at the end with the outputs untouched. In a forward
// walk name_ moves along with index_, so each name is passed once.
int DecWordsIterator::Next(int32_t* length, const char** charset) {
    if (!words_ || index_ < 0 || index_ >= words_[0]) return -1;
    const int32_t n = words_[0];
    if (name_index_ != index_) {
        // Names follow the table; walk from the first when the cursor lost its place.
        const char* name = reinterpret_cast<const char*>(words_ + 1 + 2 * n);
        for (int32_t i = 0; i < index_; ++i) name += std::strlen(name) + 1;
        name_ = name;
    }
    const int32_t offset = words_[1 + 2 * index_];
    if (length) *length = words_[2 + 2 * index_];
    if (charset) *charset = name_;
    name_ += std::strlen(name_) + 1;
    name_index_ = ++index_;
    return offset;
}

// Drops the remembered name, which points into the previous list. The position is kept, so a walk
// over the new list begins with First.
void DecWordsIterator::Attach(const int32_t* words) {
    words_ = words;
    name_index_ = -1;
}
