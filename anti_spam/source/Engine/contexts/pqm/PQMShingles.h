#pragma once

// The shingles of a message's texts, as the checksum sub-context builds and compares them.
// Stand-in until the shingle builder of the sender and network checks lands: the builder makes
// no shingles, text gives none and the distance is "no comparison". Tests put their own
// functions in through SetPQMShinglesHooks.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "pqm/pqm_types.h"

class ContentInterpreter;

// Frees the record's four buffers and zeroes it.
void FreeShinglesData(const VEXAllocator* allocator, shingles* record);
// The number of shingles made into the record (its num_max, type and version preset), or -1.
int MakeShinglesFromText(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                         size_t length, int mode, shingles* record);
// The similarity scaled by 100000 over at most 100 shingles.
uint32_t ShortShinglesDistance(const shingles* short_shingles, const uint32_t* hashes, size_t count);

class PQMShinglesBuilder {
public:
    PQMShinglesBuilder(const VEXAllocator* allocator, const dynamic_context_t* context);
    ~PQMShinglesBuilder();
    PQMShinglesBuilder(const PQMShinglesBuilder&) = delete;
    PQMShinglesBuilder& operator=(const PQMShinglesBuilder&) = delete;

    void SetContentInterpreter(ContentInterpreter* interpreter) { interpreter_ = interpreter; }
    // 0, 22 without a content interpreter, or the builder's code.
    int PQMMakeShinglesFromMIME(unsigned mode, uint64_t minimum_long_count);
    ShinglesArr GetShingles() const { return {records_, count_}; }

    // For the builder's functions: the records become the builder's, freed with it.
    void Adopt(PQM2_shingles* records, size_t count);
    const VEXAllocator* allocator() const { return allocator_; }
    const dynamic_context_t* context() const { return context_; }
    ContentInterpreter* interpreter() const { return interpreter_; }

private:
    void FreeRecords();

    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    ContentInterpreter* interpreter_ = nullptr;
    PQM2_shingles* records_ = nullptr;  // from allocator_
    size_t count_ = 0;
};

struct PQMShinglesHooks {
    int (*make_from_mime)(PQMShinglesBuilder* builder, unsigned mode, uint64_t minimum_long_count);
    int (*make_from_text)(const VEXAllocator* allocator, const char* text, size_t length, int mode, shingles* record);
    uint32_t (*distance)(const shingles* short_shingles, const uint32_t* hashes, size_t count);
};
// Null restores the stand-ins. Not synchronised: set before the checks run.
void SetPQMShinglesHooks(const PQMShinglesHooks* hooks);
