/*
 * Stores zones as packed records in the list block and walks them in order. Add scans the existing
 * records through GetFirst and GetNext before appending, so a zone is stored once. The iterator
 * belongs to the caller, so GetNext checks its position and the record's lengths against the block
 * before using them.
 */
#include "VEXDNSBLListImpl.h"

#include <cstring>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

int VEXDNSBLListImpl::Add(const char* zone, uint32_t weight) {
    if (zone == nullptr || weight == 0) return VEX_ERROR_INVALID_ARGUMENT;
    if (zone[0] == '\0') {
        vex_log_error("DNSBLList Add method is ignoring empty zone");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (IsReadOnly()) return VEX_ERROR_WRITE;
    size_t length = strlen(zone);
    // Keeps length + 9 within 32 bits.
    if (length > UINT32_MAX - 9) return VEX_ERROR_INVALID_ARGUMENT;

    // A list without a block makes GetFirst fail, so the duplicate scan runs only when there is a
    // zone to compare. A repeated zone succeeds but keeps its first weight.
    if (PieceCount() >= 2) {
        DNSBLIterator it{};
        bool found = false;
        int rc = GetFirst(&it, &found);
        while (rc == VEX_OK && found) {
            // Whole zones only: "bl.example.test" is not "bl.example.test.x".
            if (strlen(it.zone) == length && memcmp(it.zone, zone, length) == 0) return VEX_OK;
            rc = GetNext(&it, &found);
        }
        if (rc != VEX_OK) return rc;
    }

    uint32_t offset = 0;
    int rc = Alloc(length + 9, &offset);
    if (rc != VEX_OK) return rc;
    // Data is asked for after Alloc, since growing may move the block.
    uint8_t* p = Data() + offset;
    uint32_t word = static_cast<uint32_t>(length);
    memcpy(p, &weight, 4);
    memcpy(p + 4, &word, 4);
    memcpy(p + 8, zone, length + 1);
    return VEX_OK;
}

int VEXDNSBLListImpl::GetFirst(DNSBLIterator* iterator, bool* found) {
    if (iterator == nullptr || found == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    iterator->index = 0;
    iterator->cursor = HasBlock() ? Data() + DataOffset() : nullptr;
    return GetNext(iterator, found);
}

int VEXDNSBLListImpl::GetNext(DNSBLIterator* iterator, bool* found) {
    if (iterator == nullptr || found == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    if (!HasBlock() || DataOffset() >= TotalSize()) return VEX_ERROR_INVALID_DATA;
    *found = false;
    if (PieceCount() == 0) return iterator->index != 0 ? VEX_ERROR_INVALID_ARGUMENT : VEX_OK;
    // One piece is not a zone, so three pieces mean two zones.
    uint64_t zones = PieceCount() - 1;
    if (iterator->index == zones) return VEX_OK;
    if (iterator->index > zones) return VEX_ERROR_INVALID_ARGUMENT;

    // The cursor is the caller's record: compare it as a number before it is followed.
    uintptr_t start = reinterpret_cast<uintptr_t>(Data());
    uintptr_t cursor = reinterpret_cast<uintptr_t>(iterator->cursor);
    if (cursor < start + DataOffset() || cursor > start + TotalSize()) return VEX_ERROR_INVALID_DATA;
    uint64_t at = cursor - start;
    if (!Within(at, 8)) return VEX_ERROR_INVALID_DATA;
    uint32_t weight = ReadU32(static_cast<uint32_t>(at));
    uint32_t length = ReadU32(static_cast<uint32_t>(at + 4));
    // The length comes from the block, so the text and its NUL must both fit before the pointer is
    // handed out.
    if (!Within(at + 8, static_cast<uint64_t>(length) + 1) || Data()[at + 8 + length] != '\0') {
        return VEX_ERROR_INVALID_DATA;
    }
    const char* zone = reinterpret_cast<const char*>(Data() + at + 8);
    if (length == 0 || zone[0] == '\0') {
        vex_log_error("DNSBLList GetNext method met empty zone");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    iterator->weight = weight;
    iterator->zone = zone;
    // Nine is two 4-byte words and the NUL: a 7-letter zone at 40 has its text at 48, and the next
    // record starts at 56.
    iterator->cursor = Data() + at + 9 + length;
    ++iterator->index;
    *found = true;
    return VEX_OK;
}
