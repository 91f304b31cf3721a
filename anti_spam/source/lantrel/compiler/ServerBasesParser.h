#pragma once

// Received base items turned into compiler entries: terms get their attribute record, DaroD items
// are decoded into a signature, image signatures pass as they are.

#include <cstdint>
#include <memory>

#include "cloud_records/BaseItem.h"
#include "cloud_records/DaroDSignature.h"

struct dynamic_context_t;

namespace lantrel {

// The 8-byte record the filtration library takes with a term; 16-bit fields little-endian.
struct TermAttributeRecord {
    uint16_t category_id = 0;  // set when the term is inserted
    uint16_t flags = 0;
    uint16_t language_id = 0;
    uint8_t zero = 0;
    uint8_t weight = 0;
};
static_assert(sizeof(TermAttributeRecord) == 8);

enum TermFlag : uint16_t {
    kCapsMask = 0x0007,
    kMorphMask = 0x0030,
    kWhereShift = 8,
    kWhereMask = 0x0F00,
    kStrictBit = 0x1000,
    kSupplBit = 0x2000,
};

// One queued item. Copies share the attribute record; the item and the signature are deep.
class CompilerQueueEntry {
public:
    explicit CompilerQueueEntry(const VEXAllocator* allocator)
        : item(allocator), signature(allocator), allocator_(allocator) {}

    // Gives the entry a fresh record box, leaving copies with the old one. Throws
    // VEXErrorException 3 when memory runs out.
    void SetAttributes(const TermAttributeRecord& record);
    // An all-zero record when none was set.
    TermAttributeRecord Attributes() const { return attributes_ ? *attributes_ : TermAttributeRecord{}; }
    const TermAttributeRecord* AttributesBox() const { return attributes_.get(); }

    dwc::BaseItem item;
    uint64_t timestamp = 0;
    dwc::DaroDSignature signature;

private:
    const VEXAllocator* allocator_;
    std::shared_ptr<const TermAttributeRecord> attributes_;
};

class ServerBasesParser {
public:
    explicit ServerBasesParser(const VEXAllocator* allocator) : allocator_(allocator) {}
    virtual ~ServerBasesParser() = default;

    // Finds both engine interfaces in the library context; false when either is missing.
    bool Bind(dynamic_context_t* context);
    void Bind(void* filtration, void* codepage) {
        filtration_ = filtration;
        codepage_ = codepage;
    }
    bool Bound() const { return filtration_ != nullptr && codepage_ != nullptr; }

    // 0 on success, non-zero on failure; never throws.
    int ParseSignature(uint64_t timestamp, const dwc::BaseItem& item, CompilerQueueEntry& entry);
    // Fails only when the parser is not bound.
    int ParseTerm(const dwc::PlainTermItem& term, TermAttributeRecord& attributes);

protected:
    const VEXAllocator* allocator_;
    void* filtration_ = nullptr;
    void* codepage_ = nullptr;

private:
    int ParseDaroD(const dwc::DaroDItem& item, dwc::DaroDSignature& signature);
};

// Whether a received item duplicates a queued one.
bool SameBaseItem(const dwc::BaseItem& queued, const dwc::BaseItem& received);

}  // namespace lantrel
