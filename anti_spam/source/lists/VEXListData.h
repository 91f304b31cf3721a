#pragma once

// The common part of the user lists: one growable block that holds a 40-byte header and the
// list's data, so a finished list is handed out and loaded back as plain bytes. A block given to
// SetData comes from the host and is not trusted: its header and digest are checked here, its data
// area by each list kind, and no offset in it is followed before it is compared with the size.

#include <cstddef>
#include <cstdint>

#include "ByteBuffer.h"
#include "DIdavo/VEXAllocator.h"

enum : uint32_t {
    kIPListTag = 0x306C7375,
    kDNSBLListTag = 0x306C7376,
    kRegexListTag = 0x306C7377,
    kEMailListTag = 0x306C7378,
};

class VEXListData {
public:
    static constexpr uint32_t kHeaderSize = 40;

    explicit VEXListData(const VEXAllocator* allocator);
    virtual ~VEXListData();
    VEXListData(const VEXListData&) = delete;
    VEXListData& operator=(const VEXListData&) = delete;

    virtual bool CanSetData() { return true; }
    virtual uint32_t GetListType() = 0;
    virtual int BeforeGetSolidData() { return 0; }
    virtual int AfterSetSolidData() { return 0; }

    // The block stays the list's own: valid until the list is destroyed. The list is read-only
    // afterwards.
    [[nodiscard]] int GetData(const uint8_t** block, size_t* size);
    // Copies the block; the caller keeps its own.
    [[nodiscard]] int SetData(const void* block, size_t size, bool check);

    bool IsReadOnly() const { return readOnly_; }
    const VEXAllocator* GetAllocator() const { return allocator_; }

protected:
    // Appends length bytes (zeros for a null source), writing the header first into an empty block.
    [[nodiscard]] int Append(const void* bytes, size_t length, uint32_t* offset);
    [[nodiscard]] int Alloc(size_t length, uint32_t* offset);
    [[nodiscard]] int AppendBytes(const void* bytes, size_t length, uint32_t* offset);
    void Reset();

    uint8_t* Data() const { return block_.data; }
    // The end of the list's bytes: what the header says, never more than the block holds.
    uint32_t TotalSize() const { return header_.totalSize; }
    uint32_t DataOffset() const { return header_.dataOffset; }
    uint32_t PieceCount() const { return header_.pieceCount; }
    bool HasBlock() const { return block_.data != nullptr && block_.size != 0; }

    uint32_t ReadU32(uint32_t offset) const;
    void WriteU32(uint32_t offset, uint32_t value);
    // True when [offset, offset + length) lies within the list's bytes.
    bool Within(uint64_t offset, uint64_t length) const { return offset + length <= header_.totalSize; }

    // The digest of the data area, when SetData checked it against the bytes; else null.
    const uint8_t* CheckedDigest() const { return digestChecked_ ? header_.digest : nullptr; }

    const VEXAllocator* allocator_;

private:
    struct Header {
        uint32_t tag;
        uint8_t version;
        uint32_t totalSize;
        uint32_t dataOffset;
        uint32_t pieceCount;
        uint8_t flags[2];
        uint8_t digest[16];
    };

    int InitHeader();
    void StoreHeader();
    void ZeroHeader();

    bool readOnly_ = false;
    bool digestChecked_ = false;
    ByteBuffer block_;
    Header header_{};
};
