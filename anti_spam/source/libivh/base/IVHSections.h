#pragma once

// The image-signature sections of a base. Every section starts with a 24-byte header: the magic,
// an entry count (big-endian; digest sections only) and the MD5 digest of everything after the
// header, so a damaged or foreign section is refused when it is loaded.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "IVHConfig.h"
#include "IVHData.h"
#include "fstorage.h"

namespace ivh {

inline constexpr uint32_t kSectionMagic = 0x191476AF;
inline constexpr uint32_t kSectionHeaderSize = 24;
inline constexpr uint32_t kDigestSize = 16;

// Access flags of a base and of its sections.
enum : uint32_t { kAccessRead = 1, kAccessWrite = 2 };

// The library's own codes.
enum : int {
    kSectionInvalidArgument = -1,
    kSectionDamaged = -2,
    kSectionNoMemory = -4,
    kSectionStorageFailed = -9,
    kSectionNotReadable = -10,
    kSectionNotWritable = -11,
    kSectionNotFound = -12,
    kSectionAbsent = -14,
    kSectionSearchFailed = -120,
};

// The section of a signature kind; 0 for a kind no section holds.
uint32_t SectionOfKind(uint32_t kind);

// Writes magic, count (big-endian) and the digest of the payload into a 24-byte header.
void WriteSectionHeader(uint8_t* header, uint32_t count, const uint8_t* payload, uint64_t payload_size);

class IVHAbstractSection {
public:
    IVHAbstractSection(const VEXAllocator* allocator, fstorage* storage, uint32_t id, uint32_t access)
        : allocator_(allocator), storage_(storage), id_(id), access_(access) {}
    virtual ~IVHAbstractSection() = default;
    IVHAbstractSection(const IVHAbstractSection&) = delete;
    IVHAbstractSection& operator=(const IVHAbstractSection&) = delete;

    // Checks the stored section and sets the data view.
    virtual int Load(bool build);
    virtual int WriteHeader() { return 0; }
    // Creates the section empty (a bare header) and loads it.
    virtual int Create();
    // On a find with a result given, the result's data is the section allocator's and the caller's.
    virtual int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) = 0;
    // Replaces this section's data with what the same kind of update section compiles to.
    virtual int CompileFromSection(IVHAbstractSection* source) = 0;
    virtual bool IsLoaded() const;
    virtual int GetId(uint32_t* id) const;
    virtual int SetConfig(const IVHConfig* config) { return 0; }

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    // The data an update section gives a compile: 0 with the bytes after the header, 1 when it has
    // none, -9 (logged) when it is too short for its header or did not load intact.
    int UpdateData(const uint8_t** bytes, uint64_t* size) const;

protected:
    // Sets the view over the stored section's bytes after the header.
    void RefreshView();

    const VEXAllocator* allocator_;
    fstorage* storage_;
    uint32_t id_;
    fstorage_section* section_ = nullptr;
    uint32_t access_;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// A sorted array of 16-byte digests, searched by bisection.
class IVHBaseMD5Section : public IVHAbstractSection {
public:
    using IVHAbstractSection::IVHAbstractSection;

    int Load(bool build) override;
    int WriteHeader() override;
    int Search(const IVHSignatureEntry* request, bool* found, IVHSignatureEntry* result, bool sorted) override;
    int CompileFromSection(IVHAbstractSection* source) override;
    bool IsLoaded() const override;

    // Adds entries after the stored ones; the header is left as it is.
    virtual int Append(const uint8_t* entries, uint32_t count);
    virtual int Sort();
    // Entries at or after the position of their last addition are left out by the remove lists.
    virtual int Merge(IVHBaseMD5Section* const* remove, uint32_t remove_count, IVHBaseMD5Section* const* add,
                      uint32_t add_count);
    virtual int IsSorted(bool* sorted) const;
    virtual int Find(const uint8_t* key, bool* found, bool sorted) const;

    uint32_t count() const { return count_; }
    const uint8_t* entry(uint32_t index) const { return entries_ + static_cast<size_t>(index) * kDigestSize; }

private:
    uint8_t* entries_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace ivh
