#pragma once

// The checksum configuration that comes with an update: the older compiler hands the texts of the
// update files its type list tags "pqm " and "pqm2 " to the checksum library, which writes the two
// state files. The tags are this system's own names; they are kept here and nowhere else.

#include <cstddef>

#include "DIdavo/DynamicContext.h"
#include "pqm/pqm_map_file.h"

inline constexpr char kPqmConfigTag[] = "pqm ";
inline constexpr char kPqm2ConfigTag[] = "pqm2 ";

struct ChecksumConfigTexts {
    const char* pqm = nullptr;  // null: the update carries none
    size_t pqm_length = 0;
    const char* pqm2 = nullptr;
    size_t pqm2_length = 0;
};

// 0 when the compilation goes on; the first generation's negative result stops it, the second
// generation's is only logged. A text that is absent is not handed on.
int ApplyChecksumConfiguration(const dynamic_context_t* context, const PqmResolverContext* resolver,
                               const ChecksumConfigTexts& texts);
