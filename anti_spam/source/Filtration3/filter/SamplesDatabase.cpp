/*
 * Keeps sample texts in a chained hash table keyed by a 16-bit id and moves them to and from one
 * storage section. Added texts are copied and owned by their entries, while a table opened from
 * storage points straight into the section data, which must therefore outlive it. Both routes go
 * through Insert, which keeps at most one entry per id. Saving walks the buckets into a growing
 * buffer, and opening checks each entry's bounds before using it.
 */
#include "SamplesDatabase.h"

#include <string.h>

#include "DIdavo/VexMemory.h"
#include "fstorage.h"

namespace {

constexpr uint64_t kBuckets = 16;

void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Finds the allocator through the owning table, so entries must be freed before the table itself.
void FreeEntry(SampleEntry* entry) {
    const VEXAllocator* allocator = entry->table->allocator;
    if (entry->owns_text) VEXFree(allocator, const_cast<char*>(entry->text));
    VEXFree(allocator, entry);
}

// Takes the text over only on success.
int Insert(SamplesDatabase* samples, uint16_t id, const char* text, bool owns_text) {
    // The bucket is the id modulo 16: ids 3, 19 and 35 all share bucket 3.
    uint64_t bucket = id % kBuckets;
    if (samples->buckets == nullptr) {
        samples->buckets = vex::NewZeroedArray<SampleEntry*>(samples->allocator, kBuckets);
        if (samples->buckets == nullptr) return 3;
    }
    // The new entry is allocated before the old one is removed, so running out of memory leaves
    // the existing text for this id in place.
    auto* entry = static_cast<SampleEntry*>(VEXMalloc(samples->allocator, sizeof(SampleEntry)));
    if (entry == nullptr) return 3;
    // Walks by the address of each link, so the first entry of a chain is unlinked the same way as
    // a later one. The search can stop at the first match because an id never occurs twice.
    for (SampleEntry** link = &samples->buckets[bucket]; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id == id) {
            SampleEntry* old = *link;
            *link = old->next;
            FreeEntry(old);
            --samples->count;
            break;
        }
    }
    *entry = SampleEntry{id, text, bucket, samples->buckets[bucket], samples, owns_text};
    samples->buckets[bucket] = entry;
    ++samples->count;
    return 0;
}

}  // namespace

SamplesDatabase* samples_db_create(const VEXAllocator* allocator) {
    auto* samples = static_cast<SamplesDatabase*>(VEXCalloc(allocator, sizeof(SamplesDatabase)));
    if (samples == nullptr) return nullptr;
    samples->bucket_count = kBuckets;
    samples->allocator = allocator;
    return samples;
}

int samples_db_add(SamplesDatabase* samples, uint16_t id, const char* text, size_t length) {
    if (samples == nullptr || text == nullptr || length == 0) return 1;
    // One extra byte holds the terminator, which samples_db_save_fs needs to measure the text.
    auto* copy = static_cast<char*>(VEXMalloc(samples->allocator, length + 1));
    if (copy == nullptr) return 3;
    memcpy(copy, text, length);
    copy[length] = 0;
    int rc = Insert(samples, id, copy, true);
    if (rc != 0) VEXFree(samples->allocator, copy);
    return rc;
}

// The text handed out still belongs to the table and is valid until its id is replaced or the
// table is closed. The out pointer is written only when the id is found.
int samples_db_lookup(const SamplesDatabase* samples, uint16_t id, const char** text) {
    if (samples == nullptr || text == nullptr) return 1;
    if (samples->buckets == nullptr) return 2;
    for (const SampleEntry* e = samples->buckets[id % kBuckets]; e != nullptr; e = e->next) {
        if (e->id == id) {
            *text = e->text;
            return 0;
        }
    }
    return 2;
}

int samples_db_save_fs(const SamplesDatabase* samples, fstorage* storage) {
    if (samples == nullptr || storage == nullptr) return 1;
    if (fstorage_get_mode(storage) == 0) return 9;
    fstorage_section* section = fstorage_get_section(storage, kSectionSampleTexts);
    if (section == nullptr) return 9;
    size_t capacity = 1000;
    auto* image = static_cast<uint8_t*>(VEXMalloc(samples->allocator, capacity));
    if (image == nullptr) return 3;
    PutLE16(image, 1);
    // The header takes 6 bytes: a 16-bit version and a 32-bit count, which is filled in after the
    // loop once it is known.
    size_t used = 6;
    uint32_t count = 0;
    for (uint64_t b = 0; samples->buckets != nullptr && b < kBuckets; ++b) {
        for (const SampleEntry* e = samples->buckets[b]; e != nullptr; e = e->next) {
            size_t length = strlen(e->text);
            // Two 32-bit fields, the text and its terminator: "abc" takes 8 + 3 + 1 = 12 bytes.
            size_t entry_size = 8 + length + 1;
            if (used + entry_size > capacity) {
                // Adding the entry's size guarantees room for it however long it is, and the spare
                // 1000 bytes save a reallocation for each small entry. With 990 bytes used of
                // 1000, a 12-byte entry grows the buffer to 2012.
                size_t grown = capacity + entry_size + 1000;
                auto* bigger = static_cast<uint8_t*>(VEXRealloc(samples->allocator, image, grown));
                if (bigger == nullptr) {
                    // A failed reallocation leaves the old block alive, so it is freed here.
                    VEXFree(samples->allocator, image);
                    return 3;
                }
                image = bigger;
                capacity = grown;
            }
            PutLE32(image + used, e->id);
            PutLE32(image + used + 4, static_cast<uint32_t>(length));
            memcpy(image + used + 8, e->text, length + 1);
            used += entry_size;
            ++count;
        }
    }
    PutLE32(image + 2, count);
    int rc = fstorage_section_set_data(section, image, used);
    VEXFree(samples->allocator, image);
    return rc == 0 ? 0 : 9;
}

SamplesDatabase* samples_db_open_fs(const VEXAllocator* allocator, fstorage* storage) {
    if (storage == nullptr || fstorage_get_mode(storage) == 0) return nullptr;
    fstorage_section* section = fstorage_find_section(storage, kSectionSampleTexts);
    if (section == nullptr || fstorage_section_load(section) != 0) return nullptr;
    auto* data = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    uint64_t size = fstorage_section_get_size(section);
    // The size test comes before the version is read, and it also makes the first subtraction from
    // size in the loop valid.
    if (data == nullptr || size < 6 || GetLE16(data) != 1) return nullptr;
    SamplesDatabase* samples = samples_db_create(allocator);
    if (samples == nullptr) return nullptr;
    uint32_t count = GetLE32(data + 2);
    uint64_t at = 6;
    for (uint32_t i = 0; i < count; ++i) {
        // Every entry, terminator included, must lie inside the section.
        if (size - at < 8) break;
        uint32_t id = GetLE32(data + at);
        // Held in 64 bits so that adding 1 to the largest stored length cannot wrap round and pass
        // the bounds test.
        uint64_t length = GetLE32(data + at + 4);
        if (size - at - 8 < length + 1 || data[at + 8 + length] != 0) break;
        // The entry does not own its text, so closing the table leaves the section data alone. A
        // repeated id replaces the earlier entry, and the table may then hold fewer entries than
        // the stored count.
        if (Insert(samples, static_cast<uint16_t>(id), reinterpret_cast<const char*>(data + at + 8), false) != 0) break;
        at += 8 + length + 1;
        // Success returns from inside the loop, so leaving it by a break means a bad entry or no
        // memory, and the partial table is discarded below. Bytes after the last entry are
        // ignored.
        if (i + 1 == count) return samples;
    }
    // An empty table is valid, but the loop never runs for it and so cannot return it.
    if (count == 0) return samples;
    samples_db_close(samples);
    return nullptr;
}

int samples_db_close(SamplesDatabase* samples) {
    if (samples == nullptr) return 1;
    for (uint64_t b = 0; samples->buckets != nullptr && b < kBuckets; ++b) {
        SampleEntry* e = samples->buckets[b];
        while (e != nullptr) {
            // The next pointer is read first, because freeing the entry destroys it.
            SampleEntry* next = e->next;
            FreeEntry(e);
            e = next;
        }
    }
    VEXFree(samples->allocator, samples->buckets);
    VEXFree(samples->allocator, samples);
    return 0;
}
