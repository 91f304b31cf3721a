#pragma once

// The recogniser's bottom-up merge sort of contour handles: a merge takes the left head when the
// comparison is below 0 and the right head otherwise, which the callers' orders rely on. The
// handles move as they are, their counts untouched; when memory runs out the order stays as it is.

#include <new>
#include <utility>

#include "Contour.h"
#include "DIdavo/VexMemory.h"

namespace ZAR {

// False when memory ran out.
template <class Compare>
bool MergeSortHandles(const VEXAllocator* allocator, ContourList* list, Compare compare) {
    const int64_t n = list->size();
    if (n < 2) {
        return true;
    }
    ContourHandle* merged = vex::NewArray<ContourHandle>(allocator, static_cast<size_t>(n));
    if (merged == nullptr) {
        return false;
    }
    ContourHandle* items = list->data();
    for (int64_t width = 1; width < n; width *= 2) {
        for (int64_t lo = 0; lo + width < n; lo += 2 * width) {
            const int64_t mid = lo + width;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                ContourHandle& next = compare(*items[i], *items[j]) < 0 ? items[i++] : items[j++];
                new (&merged[k++]) ContourHandle(std::move(next));
            }
            while (i < mid) {
                new (&merged[k++]) ContourHandle(std::move(items[i++]));
            }
            while (j < hi) {
                new (&merged[k++]) ContourHandle(std::move(items[j++]));
            }
            for (int64_t m = lo; m < hi; ++m) {
                items[m] = std::move(merged[m]);
                merged[m].~ContourHandle();
            }
        }
    }
    VEXFree(allocator, merged);
    return true;
}

}  // namespace ZAR
