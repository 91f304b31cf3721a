/*
 * Keeps objects that each have their own heap block: a 32-bit little-endian element count, a
 * header, the elements and a 16-byte trailing guard. Objects are added and filled first, then
 * ComputeOffsets gives each its place in the stored section, and Serialize writes them in that
 * order and refuses when the places no longer match. Changing a count moves the guard, so inserts
 * end in SetCount. An insert may move an object's block and AddObject may move the descriptor
 * table, so pointers from the accessors do not outlive such calls. OffsetList is a simpler
 * growable array beside it.
 */
#include "FltTermsArray.h"

#include <cstring>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"

namespace {

constexpr const char* kSource = "Filtration3/terms/FltTermsArray";
constexpr uint64_t kGuardMagic = 0x46545241;
constexpr uint64_t kGuardSize = 16;

void LogCondition(int line, const char* condition) {
    vex_log_false_condition(kSource, line, condition);
}

// Collects bytes for the sink; a write larger than the whole buffer goes directly.
struct BufferedWriter {
    FltTermsArray::WriteFn write;
    void* sink;
    uint8_t* buffer;
    uint64_t size;
    uint64_t used = 0;

    int Flush() {
        if (used != 0) {
            // A short write counts as a failure, and used is cleared only after the sink has taken
            // everything.
            if (write(sink, buffer, used) != static_cast<int64_t>(used)) {
                return CF_ERR_FSTORAGE;
            }
            used = 0;
        }
        return 0;
    }
    int Put(const void* bytes, uint64_t n) {
        if (n == 0) {
            return 0;
        }
        if (buffer == nullptr || size == 0) {
            return write(sink, bytes, n) == static_cast<int64_t>(n) ? 0 : CF_ERR_FSTORAGE;
        }
        // Buffered bytes go out before the new ones to keep their order. With size 16, used 10 and
        // n 8, the sum 18 exceeds 16, so 10 bytes are flushed and the 8 are then buffered.
        if (used + n > size) {
            if (const int code = Flush(); code != 0) {
                return code;
            }
            if (n > size) {
                return write(sink, bytes, n) == static_cast<int64_t>(n) ? 0 : CF_ERR_FSTORAGE;
            }
        }
        std::memcpy(buffer + used, bytes, n);
        used += n;
        return 0;
    }
};

}  // namespace

void FltTermsArray::Init(const VEXAllocator* allocator, uint64_t headerSize, uint64_t elementSize) {
    // The old blocks must be freed while allocator_ still names the allocator they came from.
    Clear();
    allocator_ = allocator;
    m_obj_header_size = headerSize;
    elementSize_ = elementSize;
    elementTotal_ = 0;
    insertions_ = 0;
}

void FltTermsArray::Clear() {
    for (uint64_t i = 0; i < m_used; ++i) {
        if (m_objs[i].obj == nullptr) {
            LogCondition(108, "m_objs[i].obj");
            continue;
        }
        VEXFree(allocator_, m_objs[i].obj);
    }
    if (m_objs != nullptr) {
        VEXFree(allocator_, m_objs);
    }
    m_objs = nullptr;
    capacity_ = 0;
    m_used = 0;
}

// Callers turn a false result into a null pointer, a zero or an error code, so a bad index is
// logged and never dereferenced.
bool FltTermsArray::Check(uint64_t n, int line) const {
    if (n < m_used) {
        return true;
    }
    LogCondition(line, "n < m_used");
    return false;
}

uint64_t FltTermsArray::LastIndex() const {
    if (m_used == 0) {
        LogCondition(467, "m_used");
        // An empty array gives the same 0 as an array of one object; Count tells them apart.
        return 0;
    }
    return m_used - 1;
}

uint8_t* FltTermsArray::ObjectAt(uint64_t n) const { return Check(n, 212) ? m_objs[n].obj : nullptr; }

uint8_t* FltTermsArray::LastObject() const {
    if (m_used == 0) {
        LogCondition(218, "m_used");
        return nullptr;
    }
    return m_objs[m_used - 1].obj;
}

uint8_t* FltTermsArray::HeaderAt(uint64_t n) const { return Check(n, 224) ? m_objs[n].obj + 4 : nullptr; }

uint8_t* FltTermsArray::ElementsAt(uint64_t n) const {
    return Check(n, 230) ? m_objs[n].obj + 4 + m_obj_header_size : nullptr;
}

uint32_t FltTermsArray::CountAt(uint64_t n) const { return Check(n, 236) ? flt::LoadLe32(m_objs[n].obj) : 0; }

// Does not allocate: the count must fit the capacity in the descriptor, or the guard would land
// beyond the block.
void FltTermsArray::SetCount(uint64_t n, uint32_t count) {
    if (!Check(n, 244)) {
        return;
    }
    flt::StoreLe32(m_objs[n].obj, count);
    WriteGuard(n);
}

void FltTermsArray::SetHeader(uint64_t n, const void* header) {
    if (!Check(n, 253)) {
        return;
    }
    if (header == nullptr) {
        if (m_obj_header_size != 0) {
            LogCondition(254, "hdr != 0 || m_obj_header_size == 0");
        }
        return;
    }
    std::memcpy(m_objs[n].obj + 4, header, m_obj_header_size);
}

// The guard follows the last counted element, not the end of the capacity. For an object with a
// 12-byte header and three 4-byte elements it starts at 4 + 12 + 12 = 28.
uint8_t* FltTermsArray::WriteGuard(uint64_t n) const {
    if (!Check(n, 262)) {
        return nullptr;
    }
    uint8_t* guard = m_objs[n].obj + 4 + m_obj_header_size + flt::LoadLe32(m_objs[n].obj) * elementSize_;
    flt::StoreLe64(guard, kGuardMagic);
    flt::StoreLe64(guard + 8, n);
    return guard;
}

uint8_t* FltTermsArray::ElementsEnd(uint64_t n) const {
    return Check(n, 271) ? m_objs[n].obj + 4 + m_obj_header_size + flt::LoadLe32(m_objs[n].obj) * elementSize_
                         : nullptr;
}

FltTermsArray::Descriptor* FltTermsArray::DescriptorAt(uint64_t n) const {
    return Check(n, 473) ? &m_objs[n] : nullptr;
}

int FltTermsArray::AddObject(const void* header) {
    if (m_used == capacity_) {
        const uint64_t grown = capacity_ == 0 ? 1 : capacity_ * 2;
        auto* objs = vex::ResizeArray(allocator_, m_objs, grown);
        if (objs == nullptr) {
            return CF_ERR_NO_MEMORY;
        }
        // Only the new tail is cleared; the descriptors before it are in use.
        std::memset(objs + capacity_, 0, (grown - capacity_) * sizeof(Descriptor));
        m_objs = objs;
        capacity_ = grown;
    }
    // The first capacity is the average object size seen after each insertion, plus one. Three
    // single appends to one object leave counts 1, 2 and 3, so the next object gets 6 / 3 + 1 = 3
    // elements.
    const uint64_t c = insertions_ == 0 ? 1 : elementTotal_ / insertions_ + 1;
    auto* block =
        static_cast<uint8_t*>(vex::NewBlock(allocator_, c, elementSize_, m_obj_header_size + 4 + kGuardSize));
    if (block == nullptr) {
        return CF_ERR_NO_MEMORY;
    }
    // Offset 0 marks a place not computed yet, which ComputeOffsets accepts at any position.
    m_objs[m_used] = {block, c, 0};
    const uint64_t n = m_used++;
    flt::StoreLe32(block, 0);
    std::memset(block + 4, 0, m_obj_header_size);
    WriteGuard(n);
    // A null header is passed on only when headers are empty; otherwise the zeroed header stands
    // and SetHeader would log a failed condition.
    if (header != nullptr || m_obj_header_size == 0) {
        SetHeader(n, header);
    }
    return 0;
}

int FltTermsArray::AddObjectWithElements(const void* elements, uint64_t n, const void* header) {
    if (const int code = AddObject(header); code != 0) {
        return code;
    }
    // When the append fails, the new object stays in the array with no elements.
    return AppendElements(m_used - 1, elements, n);
}

int FltTermsArray::InsertElements(uint64_t object, uint64_t position, const void* elements, uint64_t n) {
    if (!Check(object, 158)) {
        return CF_ERR_INVALID_ARG;
    }
    Descriptor& d = m_objs[object];
    const uint64_t count = flt::LoadLe32(d.obj);
    if (position > count) {
        return CF_ERR_INVALID_ARG;
    }
    const uint64_t newCount = count + n;
    // The stored count has 32 bits, so a larger total cannot be represented.
    if (newCount > 0xFFFFFFFFu) {
        return CF_ERR_RANGE;
    }
    if (d.capacity < newCount) {
        // Doubles until the new count fits: capacity 3 with 10 elements needed goes to 6 and then
        // 12. The source elements must not lie in this object's block, since resizing may move it.
        uint64_t capacity = d.capacity == 0 ? 1 : d.capacity;
        while (capacity < newCount) {
            capacity *= 2;
        }
        auto* block =
            vex::ResizeBlock(allocator_, d.obj, capacity, elementSize_, m_obj_header_size + 4 + kGuardSize);
        if (block == nullptr) {
            return CF_ERR_NO_MEMORY;
        }
        d.obj = block;
        d.capacity = capacity;
    }
    uint8_t* base = d.obj + 4 + m_obj_header_size;
    // The tail moves up before the gap is filled, and the ranges may overlap. This may overwrite
    // the old guard; SetCount below writes a new one behind the last element.
    std::memmove(base + (position + n) * elementSize_, base + position * elementSize_,
                 (count - position) * elementSize_);
    std::memcpy(base + position * elementSize_, elements, n * elementSize_);
    elementTotal_ += newCount;
    ++insertions_;
    SetCount(object, static_cast<uint32_t>(newCount));
    return 0;
}

int FltTermsArray::AppendElements(uint64_t object, const void* elements, uint64_t n) {
    if (!Check(object, 204)) {
        return CF_ERR_INVALID_ARG;
    }
    return InsertElements(object, flt::LoadLe32(m_objs[object].obj), elements, n);
}

int64_t FltTermsArray::ComputeOffsets(uint64_t start, uint64_t alignment, uint64_t width, bool skipVariants) {
    uint64_t position = start;
    if (width == 0) {
        width = 4;
    }
    for (uint64_t i = 0; i < m_used; ++i) {
        Descriptor& d = m_objs[i];
        // Byte 7 is the top byte of the first header word, so this tests its bit 29. Skipped
        // objects take no space and later offsets close up over them.
        if (skipVariants && m_obj_header_size >= 4 && (d.obj[7] & 0x20) != 0) {
            d.offset = kNotStored;
            continue;
        }
        // A repeated call must reach the same offsets, because references built from the earlier
        // ones would otherwise point elsewhere.
        if (d.offset != 0 && d.offset != position) {
            return CF_ERR_BAD_DATA;
        }
        d.offset = position;
        position += width + m_obj_header_size + flt::LoadLe32(d.obj) * elementSize_;
        if (alignment != 0) {
            position = (position + alignment - 1) / alignment * alignment;
        }
    }
    // Only the returned total is rounded to 32; an end position of 40 gives 64.
    return static_cast<int64_t>((position + 31) / 32 * 32);
}

int FltTermsArray::Serialize(WriteFn write, void* sink, uint64_t alignment, uint8_t* buffer, uint64_t bufferSize,
                             int countForm) const {
    // The padding comes from a 32-byte block of zeros, which bounds the alignment.
    if (alignment > 32) {
        return CF_ERR_INVALID_ARG;
    }
    static const uint8_t kZeros[32] = {};
    BufferedWriter out{write, sink, buffer, bufferSize};
    uint64_t position = 0;
    for (uint64_t i = 0; i < m_used; ++i) {
        const Descriptor& d = m_objs[i];
        if (d.offset == kNotStored) {
            continue;
        }
        // Positions count from 0 here, so the offsets must have been computed with start 0, the
        // same alignment and the width that countForm selects.
        if (d.offset != position) {
            return CF_ERR_BAD_DATA;
        }
        const uint32_t count = flt::LoadLe32(d.obj);
        uint8_t head[8];
        uint64_t width;
        // Only the count changes width and byte order; header and elements go out as they lie in
        // memory. Forms 1 to 3 keep just the low 8 or 16 bits of the count.
        switch (countForm) {
            case 1: head[0] = static_cast<uint8_t>(count); width = 1; break;
            case 2: flt::StoreBe16(head, static_cast<uint16_t>(count)); width = 2; break;
            case 3: flt::StoreLe16(head, static_cast<uint16_t>(count)); width = 2; break;
            case 4: flt::StoreBe32(head, count); width = 4; break;
            case 5: flt::StoreLe32(head, count); width = 4; break;
            default: flt::StoreLe64(head, count); width = 8; break;
        }
        const uint64_t body = m_obj_header_size + count * elementSize_;
        if (int code = out.Put(head, width); code != 0) {
            return code;
        }
        if (int code = out.Put(d.obj + 4, body); code != 0) {
            return code;
        }
        position += body + width;
        if (alignment != 0 && position % alignment != 0) {
            const uint64_t pad = alignment - position % alignment;
            if (int code = out.Put(kZeros, pad); code != 0) {
                return code;
            }
            position += pad;
        }
    }
    return out.Flush();
}

void OffsetList::Init(const VEXAllocator* allocator, uint64_t itemSize) {
    Free();
    allocator_ = allocator;
    itemSize_ = itemSize;
}

void OffsetList::Free() {
    if (items_ != nullptr) {
        VEXFree(allocator_, items_);
    }
    items_ = nullptr;
    capacity_ = 0;
    count_ = 0;
}

// Returns an uninitialised slot for the caller to fill, or null when memory runs out. The pointer
// holds until a later Push grows the array, at counts 1, 2, 4, 8 and so on.
void* OffsetList::Push() {
    if (count_ == capacity_) {
        const uint64_t grown = capacity_ == 0 ? 1 : capacity_ * 2;
        auto* items = vex::ResizeBlock(allocator_, items_, grown, itemSize_);
        if (items == nullptr) {
            return nullptr;
        }
        items_ = items;
        capacity_ = grown;
    }
    return items_ + itemSize_ * count_++;
}
