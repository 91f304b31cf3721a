/*
 * Passes shingle making and comparison to a replaceable table of functions, with fixed results
 * where an entry is absent. PQMShinglesBuilder owns the record array that such a function hands it
 * through Adopt, and frees it on replacement or destruction.
 */
#include "PQMShingles.h"

#include <cstring>

namespace {

// Only the pointer is kept, so the table must outlive its use.
const PQMShinglesHooks* g_hooks = nullptr;

}  // namespace

void SetPQMShinglesHooks(const PQMShinglesHooks* hooks) { g_hooks = hooks; }

// The record itself is not freed, as it may be an element of an array.
void FreeShinglesData(const VEXAllocator* allocator, shingles* record) {
    if (record == nullptr) return;
    VEXFree(allocator, record->sarr);
    VEXFree(allocator, record->nt.ntxt);
    VEXFree(allocator, record->nt.utxt);
    VEXFree(allocator, record->nt.chunks_pool);
    std::memset(record, 0, sizeof(*record));
}

int MakeShinglesFromText(const VEXAllocator* allocator, const dynamic_context_t*, const char* text, size_t length,
                         int mode, shingles* record) {
    if (g_hooks != nullptr && g_hooks->make_from_text != nullptr)
        return g_hooks->make_from_text(allocator, text, length, mode, record);
    return 0;
}

uint32_t ShortShinglesDistance(const shingles* short_shingles, const uint32_t* hashes, size_t count) {
    if (g_hooks != nullptr && g_hooks->distance != nullptr) return g_hooks->distance(short_shingles, hashes, count);
    return 100000;
}

PQMShinglesBuilder::PQMShinglesBuilder(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context) {}

PQMShinglesBuilder::~PQMShinglesBuilder() { FreeRecords(); }

int PQMShinglesBuilder::PQMMakeShinglesFromMIME(unsigned mode, uint64_t minimum_long_count) {
    if (interpreter_ == nullptr) return 22;
    if (g_hooks != nullptr && g_hooks->make_from_mime != nullptr)
        return g_hooks->make_from_mime(this, mode, minimum_long_count);
    return 0;
}

// The old records are freed first, so the array passed in must be a different one, allocated from
// the builder's allocator.
void PQMShinglesBuilder::Adopt(PQM2_shingles* records, size_t count) {
    FreeRecords();
    records_ = records;
    count_ = count;
}

void PQMShinglesBuilder::FreeRecords() {
    if (records_ == nullptr) return;
    // Each record's buffers must go before the array that holds their pointers.
    for (size_t i = 0; i < count_; ++i) {
        FreeShinglesData(allocator_, &records_[i].sh);
        FreeShinglesData(allocator_, &records_[i].shs);
    }
    VEXFree(allocator_, records_);
    records_ = nullptr;
    count_ = 0;
}
