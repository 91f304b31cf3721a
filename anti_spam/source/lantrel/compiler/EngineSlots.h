#pragma once

// The engine libraries' interfaces are other libraries' objects: this library reaches them only
// by the positions of their operations.

#include <cstdint>

#include "plugin/CallSlot.h"

namespace lantrel {

inline constexpr uint64_t kFiltrationInterfaceId = 105020000;
inline constexpr uint64_t kCodePageInterfaceId = 805020000;

// Operations of the filtration interface.
enum FiltrationSlot : int {
    kFilterdbSaveSlot = 26,
    kFindSameLevelCategorySlot = 32,
    kInitCategoryInfoSlot = 36,
    kLanguageCodeToLcidSlot = 61,
};


}  // namespace lantrel
