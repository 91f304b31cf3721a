/*
 * Describes the items as records, which hold all their fields, and choices, which hold one
 * numbered alternative. Generic code reaches a record's members through the tuple from Fields(),
 * so that list, not the member declarations, decides what is visited. Nesting runs from BaseItem
 * down to terms, PlainIVHItem values, configuration lists or an undecoded DaroD blob; the parts of
 * a decoded signature may again hold a PlainIVHItem. A record built from an allocator alone passes
 * it to its members that need one and leaves its numbers at zero.
 */
#pragma once

// The real-time base items: terms with their attributes, image signatures, configuration lists
// and DaroD signatures, each a BaseItem; the base compiler decodes DaroD signature blobs into
// DaroDSignature records.

#include <cstdint>

#include "cloud_records/ClientConfig.h"
#include "dwc/choice.h"
#include "dwc/record.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

// A value longer than its announced length fails.
class TermAttributeItem
    : public Choice<TermAttributeItem, ChoiceRules{.checks_length = true}, Alt<1, "Encoding", String>,
                    Alt<2, "Lang", String>, Alt<3, "Strict", uint32_t>, Alt<4, "Suppl", uint32_t>,
                    Alt<5, "Morph", uint32_t>, Alt<6, "Caps", uint32_t>, Alt<7, "Weight", uint32_t>,
                    Alt<8, "Where", uint32_t>, Alt<9, "CategoryTextId", OctetString>,
                    Alt<10, "CategoryTitle", OctetString>> {
public:
    static constexpr const char* kTypeName = "TermAttributeItem";
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    String* Get_Encoding() const { return Get<1>(); }
    String* Get_Lang() const { return Get<2>(); }
    uint32_t* Get_Strict() const { return Get<3>(); }
    uint32_t* Get_Suppl() const { return Get<4>(); }
    uint32_t* Get_Morph() const { return Get<5>(); }
    uint32_t* Get_Caps() const { return Get<6>(); }
    uint32_t* Get_Weight() const { return Get<7>(); }
    uint32_t* Get_Where() const { return Get<8>(); }
    OctetString* Get_CategoryTextId() const { return Get<9>(); }
    OctetString* Get_CategoryTitle() const { return Get<10>(); }
};

// Known in the fuzz code descends from here into TermAttributes, so a single attribute with a
// number outside the TermAttributeItem table makes the whole term count as unknown. An empty
// attribute list counts as known.
class PlainTermItem : public Record<PlainTermItem> {
public:
    static constexpr const char* kTypeName = "PlainTermItem";
    explicit PlainTermItem(const VEXAllocator* allocator) : TermValue(allocator), TermAttributes(allocator) {}
    PlainTermItem(const OctetString& value, const SequenceOF<TermAttributeItem>& attributes, uint32_t ttl)
        : TermValue(value), TermAttributes(attributes), TTL(ttl) {}
    const char* TypeName() const override { return kTypeName; }
    // The return type is deduced, so this can be used only once the class is complete: the Record
    // base may call it inside member function bodies, but not in its own member declarations.
    static constexpr auto Fields() {
        return std::tuple{MakeField("TermValue", &PlainTermItem::TermValue),
                          MakeField("TermAttributes", &PlainTermItem::TermAttributes),
                          MakeField("TTL", &PlainTermItem::TTL)};
    }

    OctetString TermValue;
    SequenceOF<TermAttributeItem> TermAttributes;
    uint32_t TTL = 0;
};

// Used in two places, as alternative 2 of BaseItem and as alternative 3 of DaroDSignaturePart, so
// a change to its fields changes both formats.
class PlainIVHItem : public Record<PlainIVHItem> {
public:
    static constexpr const char* kTypeName = "PlainIVHItem";
    explicit PlainIVHItem(const VEXAllocator* allocator) : Value(allocator) {}
    PlainIVHItem(uint32_t type, const OctetString& value) : IVHType(type), Value(value) {}
    const char* TypeName() const override { return kTypeName; }
    // The signature decoder reads an IVHSignature part in this same order, the type and then the
    // length-prefixed value; swapping the two here would put them at odds.
    static constexpr auto Fields() {
        return std::tuple{MakeField("IVHType", &PlainIVHItem::IVHType), MakeField("Value", &PlainIVHItem::Value)};
    }

    uint32_t IVHType = 0;
    OctetString Value;
};

// Keeps the signature as raw octets, so a BaseItem can be handled without parsing it; the content
// is examined only when the blob is decoded separately.
class DaroDItem : public Record<DaroDItem> {
public:
    static constexpr const char* kTypeName = "DaroDItem";
    explicit DaroDItem(const VEXAllocator* allocator) : Blob(allocator) {}
    // Explicit, so that an OctetString does not silently convert where a DaroDItem is expected.
    explicit DaroDItem(const OctetString& blob) : Blob(blob) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() { return std::tuple{MakeField("Blob", &DaroDItem::Blob)}; }

    OctetString Blob;
};

// Does not test the announced length of its value.
class DaroDSignaturePart
    : public Choice<DaroDSignaturePart, ChoiceRules{}, Alt<1, "LuaCode", OctetString>,
                    Alt<2, "Shingles", SequenceOF<uint32_t>>, Alt<3, "IVHSignature", PlainIVHItem>> {
public:
    static constexpr const char* kTypeName = "DaroDSignaturePart";
    enum : int32_t { kLuaCode = 1, kShingles = 2, kIVHSignature = 3 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    OctetString* Get_LuaCode() const { return Get<1>(); }
    SequenceOF<uint32_t>* Get_Shingles() const { return Get<2>(); }
    PlainIVHItem* Get_IVHSignature() const { return Get<3>(); }
};

// The binary form is the id, the number of elements and then the elements, each starting with its
// alternative and announced length. An id of 7 with a count of 0 is complete: it decodes to an
// empty list, not to a failure.
class DaroDSignature : public Record<DaroDSignature> {
public:
    static constexpr const char* kTypeName = "DaroDSignature";
    explicit DaroDSignature(const VEXAllocator* allocator) : SignatureElements(allocator) {}
    DaroDSignature(uint32_t id, const SequenceOF<DaroDSignaturePart>& elements)
        : SignatureId(id), SignatureElements(elements) {}
    const char* TypeName() const override { return kTypeName; }
    static constexpr auto Fields() {
        return std::tuple{MakeField("SignatureId", &DaroDSignature::SignatureId),
                          MakeField("SignatureElements", &DaroDSignature::SignatureElements)};
    }

    uint32_t SignatureId = 0;
    SequenceOF<DaroDSignaturePart> SignatureElements;
};

// A value longer than its announced length fails; alternative 4 is not used.
class BaseItem
    : public Choice<BaseItem, ChoiceRules{.checks_length = true}, Alt<1, "PlainTerm", PlainTermItem>,
                    Alt<2, "PlainIVH", PlainIVHItem>, Alt<3, "ClientConfig", ClientConfigList>,
                    Alt<5, "DaroD", DaroDItem>> {
public:
    static constexpr const char* kTypeName = "BaseItem";
    enum : int32_t { kPlainTerm = 1, kPlainIVH = 2, kClientConfig = 3, kDaroD = 5 };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    PlainTermItem* Get_PlainTerm() const { return Get<1>(); }
    PlainIVHItem* Get_PlainIVH() const { return Get<2>(); }
    ClientConfigList* Get_ClientConfig() const { return Get<3>(); }
    DaroDItem* Get_DaroD() const { return Get<5>(); }
};

}  // namespace dwc
