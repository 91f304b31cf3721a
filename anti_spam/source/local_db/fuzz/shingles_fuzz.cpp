// Shingles of arbitrary text through the real normaliser, both methods, then their distance.

#include <cstddef>
#include <cstdint>

#include "PQMShingles.h"
#include "testing/codepage/codepage_context.h"

// Runs mode 1 and then mode 2 over the same bytes. The checksums of the first record are copied to
// a stack array, so it can be freed before the second is compared with it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const VEXAllocator* allocator = vex_default_allocator();
    uint32_t previous[kMaxShingles];
    int32_t previous_count = 0;
    for (int32_t mode = 1; mode <= 2; ++mode) {
        shingles record{};
        record.type = mode;
        // The first byte picks a limit from 0 to 119: 250 gives 10, 110 goes above kMaxShingles.
        record.num_max = size > 0 ? data[0] % 120 : 0;
        MakeShinglesFromText(allocator, vextest::SharedCodepageContext(), reinterpret_cast<const char*>(data), size,
                             0, &record);
        if (previous_count > 0) ShortShinglesDistance(&record, previous, static_cast<size_t>(previous_count));
        previous_count = record.num < kMaxShingles ? record.num : kMaxShingles;
        for (int32_t i = 0; i < previous_count; ++i) previous[i] = record.sarr[i].hv;
        FreeShinglesData(allocator, &record);
    }
    return 0;
}
