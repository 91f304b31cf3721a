#pragma once

// The numbered sections of a compiled base and the tags of an update's type list.

#include <cstdint>

#define VEX_BASE_SECTION(name, id) inline constexpr uint32_t name = id;
#define VEX_TYPE_LIST_TAG(name, tag) inline constexpr char name[] = tag;
#include "BaseLayout.def"
#undef VEX_BASE_SECTION
#undef VEX_TYPE_LIST_TAG
