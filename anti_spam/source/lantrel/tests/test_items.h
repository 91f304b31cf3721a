/*
 * Builds base items with the given values for the tests that parse, queue and compare them.
 * MakeTerm turns each Attr into an attribute item through MakeAttribute and keeps their order,
 * while the other two builders fill a DaroD blob or an image signature. In each builder the
 * alternative is selected first, because the getters are dereferenced without a check. The
 * caller's allocator has to outlive the items.
 */
#pragma once

// Base items built in memory for the compiler's tests.

#include <type_traits>
#include <string>
#include <vector>

#include "cloud_records/BaseItem.h"

namespace lantrel {

// When text is set it is used and value is ignored; a null text means a numeric attribute.
struct Attr {
    int32_t kind;
    uint32_t value;
    const char* text;
};

inline dwc::TermAttributeItem MakeAttribute(const VEXAllocator* alloc, const Attr& a) {
    dwc::TermAttributeItem item(alloc);
    item.Select(a.kind);
    // Text goes to the language for kind 2 and to the encoding otherwise, so a text must come with
    // kind 1 or 2.
    if (a.text != nullptr) {
        (a.kind == 2 ? item.Get_Lang() : item.Get_Encoding())->Assign(a.text, -1);
    } else {
        uint32_t* value = nullptr;
        // Finds the number inside whichever alternative was selected. The kind must be one that
        // holds a uint32_t, since the pointer is set only for that type.
        item.ForValue([&](auto& held) {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, uint32_t>) value = &held;
        });
        *value = a.value;
    }
    return item;
}

inline dwc::BaseItem MakeTerm(const VEXAllocator* alloc, const char* text, std::vector<Attr> attrs, uint32_t ttl = 0) {
    dwc::BaseItem item(alloc);
    item.Select(dwc::BaseItem::kPlainTerm);
    dwc::PlainTermItem& term = *item.Get_PlainTerm();
    // A length of -1 takes the text up to its terminating zero.
    term.TermValue.Assign(text, -1);
    for (const Attr& a : attrs) term.TermAttributes.EmplaceBack(MakeAttribute(alloc, a));
    term.TTL = ttl;
    return item;
}

inline dwc::BaseItem MakeDaroD(const VEXAllocator* alloc, const std::string& blob) {
    dwc::BaseItem item(alloc);
    item.Select(dwc::BaseItem::kDaroD);
    // The size is passed explicitly, so a blob may contain zero bytes and an empty one has length
    // 0.
    item.Get_DaroD()->Blob.Assign(blob.data(), static_cast<int64_t>(blob.size()));
    return item;
}

// The value may be left out where only the type matters. It is read as a C string, so it cannot
// carry zero bytes.
inline dwc::BaseItem MakeIvh(const VEXAllocator* alloc, uint32_t type, const char* value = "") {
    dwc::BaseItem item(alloc);
    item.Select(dwc::BaseItem::kPlainIVH);
    item.Get_PlainIVH()->IVHType = type;
    item.Get_PlainIVH()->Value.Assign(value, -1);
    return item;
}

}  // namespace lantrel
