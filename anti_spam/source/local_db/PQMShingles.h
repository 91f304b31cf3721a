#pragma once

// Checksum shingles of a message's text parts: 32-bit checksums of word runs of the normalised
// text, cut so that a small edit changes few of them. Full shingles (runs of four words and more)
// serve the checksum service; short shingles (runs cut more often) fill the rest of the hundred
// and serve the local shingle base and the text comparisons.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "plugin/PluginInterface.h"
#include "pqm/pqm_types.h"

class ContentEntity;
class ContentInterpreter;

// The most shingles one text part gives.
inline constexpr int32_t kMaxShingles = 100;

// CRC-16/CCITT-FALSE (0x1021, initial 0xFFFF, no final XOR): the word hash.
uint16_t Crc16(const char* data, size_t length);
// The reflected CRC-32 register (initial 0xFFFFFFFF, no final XOR) continued over the bytes.
uint32_t Crc32(uint32_t crc, const char* data, size_t length);
// The two over the pieces of one text, stopping at the first empty piece.
uint16_t Crc16Pieces(const char* text, const chunk_ref* pieces);
uint32_t Crc32Pieces(const char* text, const chunk_ref* pieces);

// One entry of the parameter table.
struct ShinglesParams {
    char method;  // 'D' or 'E'
    int32_t first;
    int32_t second;
};
// The entry of the row (0: row 3, written back) and mode; false for a mode other than 1 or 2 or a
// row above 3.
bool GetShinglesParams(uint16_t* row, int32_t mode, ShinglesParams* out);

// Frees the normaliser's three buffers and zeroes them.
void FreeNormalizedText(const VEXAllocator* allocator, normalized_text* text);
// Frees the shingle array and the normaliser's buffers, then zeroes the record.
void FreeShinglesData(const VEXAllocator* allocator, shingles* record);
// Fills the record (its num_max, type and version preset) from the text: the number of shingles,
// 0 when the normaliser fails, -1 on bad parameters, a set flag bit 0, no normaliser or no text.
int MakeShinglesFromText(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                         size_t length, int unused, shingles* record);
// 0 for the same shingles .. 100000 for none in common; the second side counts its first 100.
uint32_t ShinglesDistance(const uint32_t* first, size_t first_count, const uint32_t* second, size_t second_count);
uint32_t ShortShinglesDistance(const shingles* short_shingles, const uint32_t* checksums, size_t count);

class PQMShinglesBuilder : public AbstractInterfaceImpl {
public:
    PQMShinglesBuilder(const VEXAllocator* allocator, const dynamic_context_t* context);
    ~PQMShinglesBuilder() override;
    PQMShinglesBuilder(const PQMShinglesBuilder&) = delete;
    PQMShinglesBuilder& operator=(const PQMShinglesBuilder&) = delete;

    void SetContentInterpreter(ContentInterpreter* interpreter) { interpreter_ = interpreter; }
    // Threshold -1: short shingles only; 0: full shingles only. 0, or 22 without an interpreter.
    int PQMMakeShinglesFromMIME(unsigned row, int64_t threshold);
    // 0, 2 for an entity without text, 3 without memory, 22 for a result out of range.
    int PQMMakeShinglesFromCE(bool primary, ContentEntity* entity, int64_t threshold);
    // Still the builder's.
    ShinglesArr GetShingles() const { return {items_, count_}; }
    void SetFlag(uint8_t flag) { flag_ = flag; }
    uint16_t GetRow() const { return row_; }

    // Takes records made elsewhere (the checksum context's tests), freed with the builder.
    void Adopt(PQM2_shingles* records, size_t count);
    const VEXAllocator* allocator() const { return allocator_; }
    ContentInterpreter* interpreter() const { return interpreter_; }

private:
    void FreeItems();
    int Append(const PQM2_shingles& item);

    ContentInterpreter* interpreter_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
    uint16_t row_ = 0;
    uint8_t flag_ = 0;
    PQM2_shingles* items_ = nullptr;
};
