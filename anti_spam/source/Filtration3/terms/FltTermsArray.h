#pragma once

// Variable-length objects (a 32-bit element count, a fixed header, growable fixed-size
// elements), each in its own heap block, from which the writable terms base builds its four
// collections and which it writes out in the stored section layout.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"

class FltTermsArray {
public:
    struct Descriptor {
        uint8_t* obj;
        uint64_t capacity;
        uint64_t offset;  // in the stored section; all ones when not stored
    };
    // Returns the bytes written, or another value for a failure.
    using WriteFn = int64_t (*)(void* sink, const void* bytes, size_t length);

    static constexpr uint64_t kNotStored = ~uint64_t{0};

    FltTermsArray() = default;
    ~FltTermsArray() { Clear(); }
    FltTermsArray(const FltTermsArray&) = delete;
    FltTermsArray& operator=(const FltTermsArray&) = delete;

    void InitIndexes(const VEXAllocator* allocator) { Init(allocator, 8, 8); }
    void InitSets(const VEXAllocator* allocator) { Init(allocator, 0, 4); }
    void InitTerms(const VEXAllocator* allocator) { Init(allocator, 12, 4); }
    void Clear();

    uint64_t Count() const { return m_used; }
    uint64_t LastIndex() const;
    int AddObject(const void* header);
    int AddObjectWithElements(const void* elements, uint64_t n, const void* header);
    int InsertElements(uint64_t object, uint64_t position, const void* elements, uint64_t n);
    int InsertElement(uint64_t object, uint64_t position, const void* element) {
        return InsertElements(object, position, element, 1);
    }
    int AppendElements(uint64_t object, const void* elements, uint64_t n);
    int AppendElement(uint64_t object, uint32_t value) { return AppendElements(object, &value, 1); }

    // Rounded total size, or -14 when an offset was computed before with other settings.
    int64_t ComputeOffsets(uint64_t start, uint64_t alignment, uint64_t width, bool skipVariants);
    int Serialize(WriteFn write, void* sink, uint64_t alignment, uint8_t* buffer, uint64_t bufferSize,
                  int countForm) const;

    uint8_t* ObjectAt(uint64_t n) const;
    uint8_t* LastObject() const;
    uint8_t* HeaderAt(uint64_t n) const;
    uint8_t* ElementsAt(uint64_t n) const;
    uint32_t CountAt(uint64_t n) const;
    void SetCount(uint64_t n, uint32_t count);
    void SetHeader(uint64_t n, const void* header);
    uint8_t* ElementsEnd(uint64_t n) const;
    Descriptor* DescriptorAt(uint64_t n) const;

    uint64_t headerSize() const { return m_obj_header_size; }
    uint64_t elementSize() const { return elementSize_; }

private:
    void Init(const VEXAllocator* allocator, uint64_t headerSize, uint64_t elementSize);
    bool Check(uint64_t n, int line) const;
    uint8_t* WriteGuard(uint64_t n) const;

    const VEXAllocator* allocator_ = nullptr;
    Descriptor* m_objs = nullptr;
    uint64_t capacity_ = 0;
    uint64_t m_used = 0;
    uint64_t m_obj_header_size = 0;
    uint64_t elementSize_ = 0;
    uint64_t elementTotal_ = 0;
    uint64_t insertions_ = 0;
};

// A plain growable array of fixed-size items (node numbers while cross links are built).
class OffsetList {
public:
    ~OffsetList() { Free(); }
    void Init(const VEXAllocator* allocator, uint64_t itemSize);
    void Free();
    void Clear() { Free(); }
    void* Push();
    void* At(uint64_t i) const { return items_ + i * itemSize_; }
    uint64_t Count() const { return count_; }
    void Truncate(uint64_t n) { count_ = n < count_ ? n : count_; }

private:
    const VEXAllocator* allocator_ = nullptr;
    uint8_t* items_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t count_ = 0;
    uint64_t itemSize_ = 8;
};
