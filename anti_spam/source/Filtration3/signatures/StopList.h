#pragma once

// Lemma ids left out of signatures, kept in descending order of (k(id), id & 0xF3FFFFFF, id).

#include <cstdint>

#include "DIdavo/VEXAllocator.h"

class LingPort;
struct dynamic_context_t;
typedef struct fstorage_section fstorage_section;

inline constexpr int kBuiltinStopWordCount = 442;
extern const char* const kBuiltinStopWords[kBuiltinStopWordCount];

struct StopList {
    uint32_t flags;  // bit 0: the ids lie in a mapped section
    uint32_t* ids;
    uint64_t capacity;
    uint64_t count;
    uint64_t sortedCount;
    const VEXAllocator* allocator;
};

StopList* stop_list_create(const VEXAllocator* allocator);
StopList* stop_list_read(const VEXAllocator* allocator, fstorage_section* section);
int stop_list_write(StopList* list, fstorage_section* section, int bigEndian);
int stop_list_add(StopList* list, const uint32_t* ids, uint64_t n);
int stop_list_sort(StopList* list);
void stop_list_free(StopList* list);
int StopListContains(const StopList* list, uint32_t id, int mode);
// The words are windows-1251; a UTF-8 processor gets them converted through the context.
int stop_list_load_builtin(const VEXAllocator* allocator, LingPort* processor, const dynamic_context_t* context,
                           StopList* list, const char* const* words, int count);
