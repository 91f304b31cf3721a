/*
 * Stores name and value pairs as zero-terminated strings in one text buffer, with offsets in a
 * separate index. Each string takes two index slots, so a field takes four: name offset, an unused
 * 0, value offset and the decoded number. Append can build a string from several pieces, while
 * AppendField adds a whole pair or nothing. Lookups return pointers into the text buffer, which
 * hold only until it grows or is cleared.
 */
#include "header_field_list.h"

#include <algorithm>
#include <cstring>
#include "DIdavo/VexMemory.h"
#include "mime_char_class.h"
#include <utility>

// The buffers are taken on the first append: most parameter lists of a message stay empty.
HeaderFieldList::HeaderFieldList(const VEXAllocator* allocator, int32_t text_capacity)
    : allocator_(allocator), text_capacity_(0), initial_text_capacity_(text_capacity), index_capacity_(0) {}

// Each buffer is taken once; a later call finds it in place and returns true.
bool HeaderFieldList::Allocate() {
    if (!text_) {
        text_ = static_cast<char*>(VEXMalloc(allocator_, initial_text_capacity_));
        if (!text_) return false;
        std::memset(text_, 0, initial_text_capacity_);
        text_capacity_ = initial_text_capacity_;
    }
    if (!index_) {
        index_ = vex::NewArray<uint32_t>(allocator_, 64);
        if (!index_) return false;
        std::memset(index_, 0, 64 * sizeof(uint32_t));
        index_capacity_ = 64;
    }
    return true;
}

HeaderFieldList::~HeaderFieldList() {
    VEXFree(allocator_, text_);
    VEXFree(allocator_, index_);
}

// Capacity 4096 with 4100 needed: the step of 512 is less than half the capacity, so the new size
// is 6144. The added bytes are zeroed.
bool HeaderFieldList::GrowText(int32_t needed) {
    if (needed <= text_capacity_) return true;
    const int64_t missing = int64_t(needed) - text_capacity_;
    // At least half again: fixed steps would make a header block of many fields quadratic.
    const int64_t capacity = text_capacity_ + std::max<int64_t>((missing + 512) / 512 * 512, text_capacity_ / 2);
    if (capacity > INT32_MAX) return false;
    auto* text = static_cast<char*>(VEXRealloc(allocator_, text_, capacity));
    if (!text) return false;
    std::memset(text + text_capacity_, 0, capacity - text_capacity_);
    text_ = text;
    text_capacity_ = static_cast<int32_t>(capacity);
    return true;
}

// Repeats the step until the need is met: 64 becomes 96, then 144.
bool HeaderFieldList::GrowIndex(int32_t needed) {
    if (needed <= index_capacity_) return true;
    int32_t capacity = index_capacity_;
    while (capacity < needed) capacity += std::max(32, capacity / 2);
    auto* index = vex::ResizeArray(allocator_, index_, capacity);
    if (!index) return false;
    std::memset(index + index_capacity_, 0, (capacity - index_capacity_) * sizeof(uint32_t));
    index_ = index;
    index_capacity_ = capacity;
    return true;
}

// Adds bytes to the open string or starts a new one; close ends it. "Sub" left open and then
// "ject" with close give the single string "Subject". A negative length means bytes is terminated.
// Returns the field number when the index ends on a full pair, 0 when it ends on a name, and -1 on
// failure.
int HeaderFieldList::Append(const char* bytes, int32_t length, bool close) {
    if (length < 0) length = bytes ? static_cast<int32_t>(std::strlen(bytes)) : 0;
    if (!Allocate()) return -1;
    // An open string has its terminator just past text_length_, a closed one includes it, so a
    // zero as the last counted byte means that a new string begins.
    const bool fresh = text_length_ == 0 || text_[text_length_ - 1] == 0;
    if (int64_t(text_length_) + length + 1 > INT32_MAX) return -1;
    if (!GrowText(text_length_ + length + 1)) return -1;
    if (fresh) {
        if (!GrowIndex(index_count_ + 2)) return -1;
        index_[index_count_++] = static_cast<uint32_t>(text_length_);
        index_[index_count_++] = 0;
    }
    if (length) std::memcpy(text_ + text_length_, bytes, length);
    text_length_ += length;
    text_[text_length_] = 0;
    if (close) ++text_length_;
    return index_count_ % 4 == 0 ? (index_count_ - 4) / 4 : 0;
}

// Adding "To" and "a" to an empty list gives the text "To", 0, "a", 0 and the index 0, 0, 3, 0.
// The lengths must be real byte counts, because the space is computed from them directly.
int HeaderFieldList::AppendField(const char* name, int32_t name_length, const char* value, int32_t value_length) {
    // Both strings or none: a lost value must not pair the name with the next field's name.
    if (!Allocate()) return -1;
    const bool open = text_length_ != 0 && text_[text_length_ - 1] != 0;
    const int64_t needed = int64_t(text_length_) + open + name_length + value_length + 2;
    // All space is reserved before the first byte is written, so neither Append below can run out
    // of room.
    if (needed > INT32_MAX || !GrowText(static_cast<int32_t>(needed)) || !GrowIndex(index_count_ + 4)) return -1;
    if (open) ++text_length_;  // close an open string
    Append(name, name_length, true);
    return Append(value, value_length, true);
}

// Compares names without regard to case and returns the value of match n, counted from 0, so n = 1
// is the second field of that name. A last name without a value is not considered.
const char* HeaderFieldList::Find(const char* name, uint32_t* decoded, int n) const {
    if (!name || !text_) return nullptr;
    for (int i = 0; i + 3 < index_count_; i += 4) {
        // n is reduced only when the name matches, because && skips the right side otherwise.
        if (MimeEqualNoCase(text_ + index_[i], name) && n-- == 0) {
            if (decoded) *decoded = index_[i + 3];
            return text_ + index_[i + 2];
        }
    }
    return nullptr;
}

const char* HeaderFieldList::GetAt(const char** value, uint32_t* decoded, int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    const int i = index * 4;
    if (value) *value = text_ + index_[i + 2];
    if (decoded) *decoded = index_[i + 3];
    return text_ + index_[i];
}

// The number stays 0 until it is set here; Find and GetAt report it with the field.
bool HeaderFieldList::SetDecodedIndex(int field, uint32_t number) {
    if (field < 0 || field >= Count()) return false;
    index_[field * 4 + 3] = number;
    return true;
}

// Keeps the buffers for reuse and ends a walk in progress.
void HeaderFieldList::Clear() {
    if (text_) std::memset(text_, 0, text_capacity_);
    if (index_) std::memset(index_, 0, index_capacity_ * sizeof(uint32_t));
    text_length_ = 0;
    index_count_ = 0;
    cursor_ = -2;
}

void HeaderFieldList::Swap(HeaderFieldList& other) {
    // The allocators change places too, because each buffer must be freed through the one it came
    // from.
    std::swap(allocator_, other.allocator_);
    std::swap(text_capacity_, other.text_capacity_);
    std::swap(initial_text_capacity_, other.initial_text_capacity_);
    std::swap(text_length_, other.text_length_);
    std::swap(text_, other.text_);
    std::swap(index_capacity_, other.index_capacity_);
    std::swap(index_count_, other.index_count_);
    std::swap(index_, other.index_);
    std::swap(cursor_, other.cursor_);
}

const char* HeaderFieldList::First(const char** value) {
    // Next adds 4 first, so starting at -4 lands on field 0.
    cursor_ = -4;
    return Next(value);
}

const char* HeaderFieldList::Next(const char** value) {
    // -2 marks a finished walk: further calls keep returning null until First is called.
    if (cursor_ == -2) return nullptr;
    cursor_ += 4;
    if (cursor_ + 3 >= index_count_) {
        cursor_ = -2;
        return nullptr;
    }
    if (value) *value = text_ + index_[cursor_ + 2];
    return text_ + index_[cursor_];
}
