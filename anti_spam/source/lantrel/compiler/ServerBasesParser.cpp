/*
 * Turns a received item into an entry ready for the compiler's queue and decides whether two items
 * are the same. The item is copied into the entry, then its selector picks the work: a term's
 * attributes are folded into one small record, a DaroD blob goes through Base64 and then the
 * signature decoder, and an image signature needs nothing more. Terms need both engine interfaces
 * bound beforehand; the other kinds do not. A failed parse can leave the entry partly filled, so
 * it must not be queued.
 */
#include "lantrel/compiler/ServerBasesParser.h"

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VexStdAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/compiler/EngineSlots.h"
#include "mime_decoders.h"
#include "plugin/PluginInterface.h"

namespace lantrel {

void CompilerQueueEntry::SetAttributes(const TermAttributeRecord& record) {
    // The record and its reference count share one block from the entry's allocator. Copies of the
    // entry hold the same const record, so a change means a new block, never an edit in place.
    attributes_ = std::allocate_shared<const TermAttributeRecord>(VexStdAllocator<TermAttributeRecord>(allocator_),
                                                                  record);
}

bool ServerBasesParser::Bind(dynamic_context_t* context) {
    // Both pointers are stored even if one is null; Bound() then reports false and ParseTerm
    // refuses to work.
    Bind(context_find_interface(context, kFiltrationInterfaceId), context_find_interface(context, kCodePageInterfaceId));
    return Bound();
}

namespace {

uint16_t CapsMode(uint32_t value, uint16_t current) {
    static constexpr uint16_t kModes[] = {0, 4, 5, 1, 2, 3};
    // The values 1 to 6 map to the modes 0, 4, 5, 1, 2 and 3; 0 or anything above 6 keeps the mode
    // already set.
    return value >= 1 && value <= 6 ? kModes[value - 1] : current;
}

// Bits 8-11, or the current ones for a value without a mode.
int WhereMode(uint32_t value) {
    // 1 sets all four bits of the field, while 2, 3 and 4 set a single bit each. The result is not
    // yet shifted into place.
    switch (value) {
        case 1: return 15;
        case 2: return 1;
        case 3: return 2;
        case 4: return 4;
        default: return -1;
    }
}

uint16_t SetBit(uint16_t flags, uint16_t bit, bool on) {
    return on ? static_cast<uint16_t>(flags | bit) : static_cast<uint16_t>(flags & ~bit);
}

}  // namespace

int ServerBasesParser::ParseTerm(const dwc::PlainTermItem& term, TermAttributeRecord& attributes) {
    if (!Bound()) {
        vex_log_error("Class is not correctly initialized. %hs", "ParseTerm");
        return 1;
    }
    // Built in a local so the caller's record is replaced in one step, and not at all when the
    // parser is unbound.
    TermAttributeRecord record;
    const int64_t count = term.TermAttributes.size();
    if (count == 0) {
        vex_log_warning("Lantrel Termin not have attributes - (%hs)", term.TermValue.Text());
    } else {
        vex_log_flood("Lantrel Termin attributes number - (%d)", static_cast<int>(count));
    }
    // Attributes are applied in order to the same record, so a later one of the same kind
    // overrides an earlier one. An attribute that matches no branch is ignored.
    for (int64_t i = 0; i < count; ++i) {
        const dwc::TermAttributeItem& attribute = term.TermAttributes[i];
        if (const dwc::String* lang = attribute.Get_Lang()) {
            // The language code is translated by the filtration interface, called by slot
            // position, and the answer is kept in 16 bits.
            record.language_id =
                static_cast<uint16_t>(CallSlot<uint32_t>(filtration_, kLanguageCodeToLcidSlot, lang->Text()));
        } else if (const uint32_t* strict = attribute.Get_Strict()) {
            // Only the value 2 sets the bit; any other value clears it, so a later attribute can
            // undo an earlier one.
            record.flags = SetBit(record.flags, kStrictBit, *strict == 2);
        } else if (const uint32_t* suppl = attribute.Get_Suppl()) {
            record.flags = SetBit(record.flags, kSupplBit, *suppl == 2);
        } else if (attribute.Get_Morph() != nullptr) {
            // The attribute's presence alone clears the two morph bits; its value is not read.
            record.flags &= static_cast<uint16_t>(~kMorphMask);
        } else if (const uint32_t* caps = attribute.Get_Caps()) {
            // The other flag bits survive because only the masked field is replaced. A value of 3
            // gives mode 5, so the low three bits become 101.
            record.flags = static_cast<uint16_t>((record.flags & ~kCapsMask) | CapsMode(*caps, record.flags & kCapsMask));
        } else if (const uint32_t* weight = attribute.Get_Weight()) {
            record.weight = static_cast<uint8_t>(*weight);
        } else if (const uint32_t* where = attribute.Get_Where()) {
            const int mode = WhereMode(*where);
            // A value of 1 gives mode 15 and so 0x0F00; a value of 4 gives 0x0400. A negative mode
            // leaves the field as it was.
            if (mode >= 0) record.flags = static_cast<uint16_t>((record.flags & ~kWhereMask) | (mode << kWhereShift));
        }
    }
    attributes = record;
    return 0;
}

int ServerBasesParser::ParseDaroD(const dwc::DaroDItem& item, dwc::DaroDSignature& signature) {
    const size_t n = static_cast<size_t>(item.Blob.Length());
    if (n == 0) {
        vex_log_warning("%hs:Can't parse empty darod item.", "ParseSignature");
        return 1;
    }
    // Base64 never decodes to more bytes than it has characters.
    char* bytes = static_cast<char*>(VEXMalloc(allocator_, n));
    if (bytes == nullptr) {
        vex_log_error("%hs: no memory", "ParseSignature");
        return 1;
    }
    Base64State state{0, 0};
    size_t stop = 0;
    const size_t produced = Base64DecodeStream(bytes, n, item.Blob.Data(), n, &state, &stop);
    // Only the bytes actually produced are decoded, which is usually fewer than the n allocated.
    const dwc::CodecResult result = signature.Decode(reinterpret_cast<const uint8_t*>(bytes), static_cast<int64_t>(produced));
    VEXFree(allocator_, bytes);
    // Anything short of a complete signature is a failure, including a blob that ends too early.
    if (result.status != dwc::kCodecDone) {
        vex_log_warning("%hs:Can't parse darod item. Parse result = %d, consumed = %llu", "ParseSignature",
                        static_cast<int>(result.status), static_cast<unsigned long long>(result.count));
        return 1;
    }
    return 0;
}

int ServerBasesParser::ParseSignature(uint64_t timestamp, const dwc::BaseItem& item, CompilerQueueEntry& entry) {
    try {
        entry.item = item;
        switch (item.Selector()) {
            case dwc::BaseItem::kPlainTerm: {
                if (item.Get_PlainTerm() == nullptr) return 1;
                entry.timestamp = timestamp;
                TermAttributeRecord record;
                if (ParseTerm(*item.Get_PlainTerm(), record) != 0) return 1;
                entry.SetAttributes(record);
                return 0;
            }
            case dwc::BaseItem::kPlainIVH:
                // The image record is not checked for null here, so code that reads it from the
                // queue has to do so, as BudgetOf does.
                entry.timestamp = timestamp;
                return 0;
            case dwc::BaseItem::kDaroD:
                if (item.Get_DaroD() == nullptr) return 1;
                entry.timestamp = timestamp;
                return ParseDaroD(*item.Get_DaroD(), entry.signature);
            default:
                vex_log_debug("%hs.Parsing item of this type(%d) not supported", "ParseSignature",
                              static_cast<int>(item.Selector()));
                return 1;
        }
    } catch (const VEXErrorException&) {
        vex_log_error("%hs: no memory", "ParseSignature");
        return 1;
    }
}

bool SameBaseItem(const dwc::BaseItem& queued, const dwc::BaseItem& received) {
    if (queued.Selector() != received.Selector()) return false;
    // The records compare field by field, attributes in their order, texts byte for byte.
    switch (queued.Selector()) {
        case dwc::BaseItem::kPlainIVH:
            // A missing record on either side, or on both, means not equal, so such items never
            // count as duplicates.
            return queued.Get_PlainIVH() && received.Get_PlainIVH() && *queued.Get_PlainIVH() == *received.Get_PlainIVH();
        case dwc::BaseItem::kDaroD:
            return queued.Get_DaroD() && received.Get_DaroD() && *queued.Get_DaroD() == *received.Get_DaroD();
        case dwc::BaseItem::kPlainTerm:
            return queued.Get_PlainTerm() && received.Get_PlainTerm() &&
                   *queued.Get_PlainTerm() == *received.Get_PlainTerm();
        default:
            // Other kinds match only when both references name the same object; two copies with
            // equal contents are different.
            return &queued == &received;
    }
}

}  // namespace lantrel
