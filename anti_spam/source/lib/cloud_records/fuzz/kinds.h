#pragma once

// The record kinds the fuzz targets choose from by their first byte, and a walk that tells
// whether a decoded value holds an alternative its table does not know.

#include <cstdlib>
#include <tuple>
#include <type_traits>

#include "cloud_records/BaseItem.h"
#include "cloud_records/Packet.h"

namespace dwc::fuzzing {

using Kinds = std::tuple<CC_Packet, BaseItem, ClientInternalItem, DaroDSignature, ClientConfigList, CC_Request2Item,
                         CC_Response2Item, CC_Notify2Item, CC_Request, CC_Notify, CC_Response, CC_PQM2Response,
                         StringMap, VersionInfoWithBuild, SequenceOF<RAW_MD5Signature>, SequenceOF<uint32_t>>;

template <typename T>
bool Known(const T& value) {
    if constexpr (!std::is_base_of_v<Atom, T> || std::is_base_of_v<String, T> || std::is_same_v<T, StringMap>) {
        return true;
    } else if constexpr (requires { T::kAlternatives; }) {
        if (value.IsEmpty()) {
            return true;
        }
        bool known = false;
        value.ForValue([&](const auto& chosen) { known = Known(chosen); });
        return known;
    } else if constexpr (requires { T::Fields(); }) {
        bool known = true;
        std::apply([&](const auto&... fields) { ((known = known && Known(value.*(fields.member))), ...); },
                   T::Fields());
        return known;
    } else {
        for (const auto& item : value) {
            if (!Known(item)) {
                return false;
            }
        }
        return true;
    }
}

// Calls f with a value of the kind numbered `index` (modulo the number of kinds).
template <typename F, size_t I = 0>
void WithKind(size_t index, const VEXAllocator* allocator, F&& f) {
    if constexpr (I < std::tuple_size_v<Kinds>) {
        if (index % std::tuple_size_v<Kinds> == I) {
            using T = std::tuple_element_t<I, Kinds>;
            f(static_cast<T*>(nullptr), allocator);
            return;
        }
        WithKind<F, I + 1>(index, allocator, std::forward<F>(f));
    }
}

}  // namespace dwc::fuzzing
