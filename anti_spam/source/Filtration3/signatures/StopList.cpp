/*
 * Keeps a set of lemma ids that other ids can be tested against, and moves it to and from a
 * storage section. Ids are appended unsorted, either from an array or from words run through the
 * language processor, and stop_list_sort then orders them and drops duplicates. StopListContains
 * is a binary search, so a sort has to come between the last add and the first lookup. Reading a
 * list sorts it, and so does writing one that owns its ids.
 */
#include "StopList.h"

#include <algorithm>
#include <cstring>

#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "LingPort.h"
#include "TextLoading.h"
#include "fstorage.h"

namespace {

// Descending by (k(id), id & 0xF3FFFFFF, id).
bool Before(uint32_t a, uint32_t b) {
    // The folded id has to lead, because StopListContains searches on it alone. The full id
    // decides last, so only identical ids tie and duplicates end up side by side for std::unique.
    const uint32_t ka = flt::FoldLemma(a), kb = flt::FoldLemma(b);
    if (ka != kb) {
        return ka > kb;
    }
    const uint32_t ca = a & 0xF3FFFFFFu, cb = b & 0xF3FFFFFFu;
    if (ca != cb) {
        return ca > cb;
    }
    return a > b;
}

bool IsAscii(const char* word) {
    for (; *word != 0; ++word) {
        if (static_cast<unsigned char>(*word) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

StopList* stop_list_create(const VEXAllocator* allocator) {
    auto* list = static_cast<StopList*>(VEXCalloc(allocator, sizeof(StopList)));
    if (list != nullptr) {
        list->allocator = allocator;
    }
    return list;
}

void stop_list_free(StopList* list) {
    if (list == nullptr) {
        return;
    }
    // Mapped ids are not the list's own memory, so in that case only the struct is released.
    if ((list->flags & 1) == 0 && list->ids != nullptr) {
        VEXFree(list->allocator, list->ids);
    }
    VEXFree(list->allocator, list);
}

int stop_list_add(StopList* list, const uint32_t* ids, uint64_t n) {
    if (list == nullptr || (list->flags & 1) != 0) {
        return -1;
    }
    if (list->count + n >= list->capacity) {
        // Rounds up to a multiple of 128 above the old capacity plus n. With a capacity of 128,
        // 112 ids held and 16 more to add, this gives (144 / 128 + 1) * 128 = 256.
        const uint64_t capacity = ((n + list->capacity) / 128 + 1) * 128;
        auto* grown = vex::ResizeArray(list->allocator, list->ids, capacity);
        if (grown == nullptr) {
            return -1;
        }
        list->ids = grown;
        list->capacity = capacity;
    }
    std::memcpy(list->ids + list->count, ids, n * 4);
    // sortedCount stays behind on purpose: the difference from count is what tells stop_list_sort
    // that there is work to do.
    list->count += n;
    return 0;
}

int stop_list_sort(StopList* list) {
    if (list == nullptr || (list->flags & 1) != 0) {
        return -1;
    }
    if (list->count != list->sortedCount) {
        std::sort(list->ids, list->ids + list->count, Before);
        list->count = static_cast<uint64_t>(std::unique(list->ids, list->ids + list->count) - list->ids);
        list->sortedCount = list->count;
    }
    return 0;
}

int StopListContains(const StopList* list, uint32_t id, int mode) {
    if (list == nullptr || list->count == 0) {
        return 0;
    }
    // The order is by folded id first: find the run of equal folded ids, then test each.
    const uint32_t key = flt::FoldLemma(id);
    uint64_t low = 0, high = list->count;
    // Finds the first index whose folded id is not above the key, in descending order. For folded
    // ids 9, 7, 7, 3 and key 7 it ends at index 1, the start of the run of sevens.
    while (low < high) {
        const uint64_t mid = (low + high) / 2;
        if (flt::FoldLemma(list->ids[mid]) > key) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    for (uint64_t i = low; i < list->count && flt::FoldLemma(list->ids[i]) == key; ++i) {
        const uint32_t s = list->ids[i];
        // With mode 0 an equal folded id is enough. Bit 1 of mode also requires equality in
        // everything but bits 26 and 27.
        if ((mode & 2) != 0 && (s & 0xF3FFFFFFu) != (id & 0xF3FFFFFFu)) {
            continue;
        }
        if ((mode & 1) != 0) {
            // Bit 0 of mode alone ignores bits 18 to 25 when the top four bits are above 2, so
            // 0x30040005 and 0x30080005 compare equal. Together with bit 1 the whole ids must
            // match.
            const uint32_t a = (mode & 2) != 0 ? s : ((s >> 28) > 2 ? (s & 0xFC03FFFFu) : s);
            const uint32_t b = (mode & 2) != 0 ? id : ((id >> 28) > 2 ? (id & 0xFC03FFFFu) : id);
            if (a != b) {
                continue;
            }
        }
        return 1;
    }
    return 0;
}

int stop_list_write(StopList* list, fstorage_section* section, int bigEndian) {
    if (list == nullptr || section == nullptr) {
        return -1;
    }
    if ((list->flags & 1) == 0 && stop_list_sort(list) != 0) {
        return -1;
    }
    // Three tag bytes, one byte-order flag and a 32-bit count, then four bytes per id: three ids
    // take 20 bytes.
    const uint64_t size = 8 + 4 * list->count;
    uint8_t* bytes = static_cast<uint8_t*>(VEXMalloc(list->allocator, size));
    if (bytes == nullptr) {
        return -1;
    }
    std::memcpy(bytes, "SD1", 3);
    bytes[3] = bigEndian != 0 ? 1 : 0;
    auto put = bigEndian != 0 ? flt::StoreBe32 : flt::StoreLe32;
    put(bytes + 4, static_cast<uint32_t>(list->count));
    for (uint64_t i = 0; i < list->count; ++i) {
        put(bytes + 8 + 4 * i, list->ids[i]);
    }
    const int rc = fstorage_section_set_data(section, bytes, size);
    VEXFree(list->allocator, bytes);
    return rc == 0 ? 0 : -1;
}

StopList* stop_list_read(const VEXAllocator* allocator, fstorage_section* section) {
    if (section == nullptr || fstorage_section_load(section) != 0) {
        return nullptr;
    }
    const uint64_t size = fstorage_section_get_size(section);
    const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    if (d == nullptr || size < 8 || std::memcmp(d, "SD1", 3) != 0 || d[3] > 1) {
        return nullptr;
    }
    auto get = d[3] != 0 ? flt::LoadBe32 : flt::LoadLe32;
    const uint64_t n = get(d + 4);
    // Dividing keeps a huge stored count from overflowing the check. A section of 20 bytes can
    // hold at most (20 - 8) / 4 = 3 ids.
    if (n > (size - 8) / 4) {
        return nullptr;
    }
    StopList* list = stop_list_create(allocator);
    if (list == nullptr) {
        return nullptr;
    }
    if (n != 0) {
        list->ids = vex::NewArray<uint32_t>(allocator, n);
        if (list->ids == nullptr) {
            stop_list_free(list);
            return nullptr;
        }
        for (uint64_t i = 0; i < n; ++i) {
            list->ids[i] = get(d + 8 + 4 * i);
        }
    }
    list->capacity = list->count = n;
    // Zero makes stop_list_sort treat the ids as unsorted, so the lookup does not depend on the
    // order found in the section.
    list->sortedCount = 0;
    if (stop_list_sort(list) != 0) {
        stop_list_free(list);
        return nullptr;
    }
    return list;
}

int stop_list_load_builtin(const VEXAllocator* allocator, LingPort* processor, const dynamic_context_t* context,
                           StopList* list, const char* const* words, int count) {
    if (processor == nullptr || list == nullptr) {
        return -1;
    }
    LingFlagsGuard restore(processor);
    processor->AddFlags(0x800);
    processor->ClearFlags(0x400);
    const bool utf8 = processor->IsUtf8Mode();
    for (int i = 0; i < count; ++i) {
        const char* word = words[i];
        char* converted = nullptr;
        if (utf8) {
            converted = cf_convert_text(allocator, context, word, 4, 22);
            if (converted != nullptr) {
                word = converted;
            } else if (!IsAscii(word)) {
                continue;  // without the code-page interface only ASCII words stay usable
            }
        }
        uint32_t ids[16];
        const int n = processor->LemmatizeWord(ids, 16, word, std::strlen(word));
        if (converted != nullptr) {
            VEXFree(allocator, converted);
        }
        // The clamp keeps the add within the 16 slots of ids whatever count comes back. Words that
        // yield no id are skipped without an error.
        if (n > 0 && stop_list_add(list, ids, static_cast<uint64_t>(std::min(n, 16))) != 0) {
            return -1;
        }
    }
    return stop_list_sort(list);
}
