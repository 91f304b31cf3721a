/*
 * Holds in one struct what the units of a linguistic processor share: its allocator and context,
 * two dictionary modules, the look-alike tables, the language slots and the settings.
 */
#pragma once

// The shared state of linguistic processors, for the processor's own units.

#include "LingProc.h"
#include "LingModules.h"
#include "LookAlikeTables.h"

struct RegistryEntry {
    LingModule* holder;
    int64_t slot;
};

struct LingProcCore {
    const VEXAllocator* allocator;
    const dynamic_context_t* context;
    int32_t references;
    int32_t open_mode;
    LingModule character{nullptr, &kCharacterDictionaryOps, nullptr};
    LingModule number{nullptr, &kNumberDictionaryOps, nullptr};
    LookAlikeTables look_alike;
    uint64_t slot_count = 0;
    LanguageSlot* slots[CLingProc::kMaxSlots] = {};
    RegistryEntry registry[16] = {};
    uint32_t magic = 0;
    uint32_t versions[4] = {};
    uint8_t byte_swapped = 0;
    uint8_t utf8 = 0;
    uint8_t cjk = 0;
    int32_t mode = 0;
    int32_t module_options = static_cast<int32_t>(0x80000000u);
    int32_t default_language = 1049;
    int32_t charset_mode = 0;
    uint64_t max_token_length = 1023;
    // All ones is the largest uint64_t, so no word count can exceed the limit until it is set
    // lower.
    uint64_t max_words = ~uint64_t{0};
    int32_t lcids[CLingProc::kMaxSlots] = {};
    int32_t lcid_count = 0;

    // look_alike selects its built-in tables in its own constructor, so they are usable before
    // anything is loaded. Both dictionary modules are given the same allocator.
    LingProcCore(const VEXAllocator* a, const dynamic_context_t* c)
        : allocator(a), context(c), references(1), open_mode(LP_OPEN_CLOSED), look_alike(a, c) {
        character.allocator = number.allocator = a;
    }
};
