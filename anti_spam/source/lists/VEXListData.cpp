/*
 * Builds and loads the byte block behind a user list. While a list is being built, appends grow
 * the block and update header fields held in memory; the header's place in the block stays zero
 * until GetData has let the list kind finish its data, digested the data area and written the
 * header out. SetData goes the other way: it copies a block in, parses and checks the header, then
 * hands over to AfterSetSolidData. Success in either makes the list read-only, and loading needs
 * an empty block to start from.
 */
#include "VEXListData.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"

namespace {

constexpr uint8_t kVersion = 3;

// Header words are big-endian whatever the host's order: 40 is stored as 00 00 00 28.
void PutBE(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

uint32_t GetBE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

VEXListData::VEXListData(const VEXAllocator* allocator) : allocator_(allocator) {
    ByteBuffer::Init(&block_, allocator, 4096, 4096, 4096);
}

VEXListData::~VEXListData() { ByteBuffer::Free(&block_); }

// Runs on the first append or in GetData, not in the constructor, where the pure virtual
// GetListType could not be called. The header is the first piece, so a piece count below 2 means a
// list without data.
int VEXListData::InitHeader() {
    if (block_.size != 0) return VEX_ERROR_INTERNAL;
    ZeroHeader();
    header_.tag = GetListType();
    header_.version = kVersion;
    header_.flags[0] = header_.flags[1] = 1;
    if (ByteBuffer::AppendZeros(&block_, kHeaderSize) == ByteBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;
    header_.totalSize = header_.dataOffset = kHeaderSize;
    header_.pieceCount = 1;
    return VEX_OK;
}

// Does not test readOnly_ itself: Alloc and AppendBytes do, and a direct caller must.
int VEXListData::Append(const void* bytes, size_t length, uint32_t* offset) {
    if (block_.size == 0) {
        int rc = InitHeader();
        if (rc != VEX_OK) return rc;
    }
    // Offsets inside the block are 32-bit.
    if (length > UINT32_MAX - block_.size) return VEX_ERROR_NO_MEMORY;
    uint64_t at = ByteBuffer::Append(&block_, bytes, length);
    if (at == ByteBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;
    header_.totalSize = static_cast<uint32_t>(block_.size);
    header_.pieceCount = static_cast<uint32_t>(block_.itemCount);
    if (offset != nullptr) *offset = static_cast<uint32_t>(at);
    return VEX_OK;
}

int VEXListData::Alloc(size_t length, uint32_t* offset) {
    if (readOnly_) return VEX_ERROR_WRITE;
    return Append(nullptr, length, offset);
}

int VEXListData::AppendBytes(const void* bytes, size_t length, uint32_t* offset) {
    if (readOnly_) return VEX_ERROR_WRITE;
    return Append(bytes, length, offset);
}

void VEXListData::Reset() {
    ByteBuffer::Reset(&block_);
    ZeroHeader();
    digestChecked_ = false;
}

void VEXListData::ZeroHeader() { header_ = Header{}; }

// Offsets need not be aligned, hence memcpy. The value is in host order, unlike the header, and
// the caller checks the range first.
uint32_t VEXListData::ReadU32(uint32_t offset) const {
    uint32_t value;
    memcpy(&value, block_.data + offset, sizeof value);
    return value;
}

void VEXListData::WriteU32(uint32_t offset, uint32_t value) { memcpy(block_.data + offset, &value, sizeof value); }

void VEXListData::StoreHeader() {
    uint8_t* p = block_.data;
    PutBE(p, header_.tag);
    p[4] = header_.version;
    PutBE(p + 5, header_.totalSize);
    PutBE(p + 9, header_.dataOffset);
    PutBE(p + 13, header_.pieceCount);
    p[17] = header_.flags[0];
    p[18] = header_.flags[1];
    memcpy(p + 19, header_.digest, 16);
    // The digest fills bytes 19 to 34; five zero bytes complete the 40.
    memset(p + 35, 0, 5);
}

int VEXListData::GetData(const uint8_t** block, size_t* size) {
    int rc = BeforeGetSolidData();
    if (rc != VEX_OK) return rc;
    if (block_.size == 0) {
        rc = InitHeader();
        if (rc != VEX_OK) return rc;
    }
    // Must come after BeforeGetSolidData, which may still append to the data area or change it.
    md5_buffer(block_.data + header_.dataOffset, header_.totalSize - header_.dataOffset, header_.digest);
    StoreHeader();
    // Appends are refused from here on, so the pointer handed out stays good.
    readOnly_ = true;
    *block = block_.data;
    *size = header_.totalSize;
    return VEX_OK;
}

int VEXListData::SetData(const void* block, size_t size, bool check) {
    if (block == nullptr || size < kHeaderSize) return VEX_ERROR_INVALID_ARGUMENT;
    if (readOnly_) return VEX_ERROR_WRITE;
    if (!CanSetData()) return VEX_ERROR_INTERNAL;
    if (block_.size != 0) return VEX_ERROR_WRITE;
    if (size > UINT32_MAX) return VEX_ERROR_INVALID_DATA;
    if (ByteBuffer::Append(&block_, block, size) == ByteBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;

    const uint8_t* p = block_.data;
    header_.tag = GetBE(p);
    header_.version = p[4];
    header_.totalSize = GetBE(p + 5);
    header_.dataOffset = GetBE(p + 9);
    header_.pieceCount = GetBE(p + 13);
    header_.flags[0] = p[17];
    header_.flags[1] = p[18];
    memcpy(header_.digest, p + 19, 16);

    int rc = VEX_OK;
    if (header_.tag != GetListType()) {
        rc = VEX_ERROR_INVALID_DATA;
    } else if (header_.version != kVersion || header_.totalSize < kHeaderSize || header_.totalSize < header_.dataOffset ||
               header_.dataOffset < kHeaderSize || header_.flags[0] != 1 || header_.totalSize > size) {
        // A total beyond the bytes given would send every later read past them.
        rc = VEX_ERROR_INVALID_DATA;
    } else if (check) {
        uint8_t digest[16];
        // The data offset is at most the total here, so the subtraction cannot wrap.
        md5_buffer(p + header_.dataOffset, header_.totalSize - header_.dataOffset, digest);
        if (memcmp(digest, header_.digest, 16) != 0) rc = VEX_ERROR_INVALID_DATA;
        // Set before AfterSetSolidData runs, because the list kind reads it there through
        // CheckedDigest.
        digestChecked_ = rc == VEX_OK;
    }
    if (rc == VEX_OK) rc = AfterSetSolidData();
    if (rc != VEX_OK) {
        // readOnly_ is not set yet, so a failed load leaves the list writable.
        Reset();
        return rc;
    }
    readOnly_ = true;
    return VEX_OK;
}
