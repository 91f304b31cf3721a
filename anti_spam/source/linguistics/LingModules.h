#pragma once

// The lemmatising modules behind one table of 20 operations: the word dictionary (kind 1
// language-neutral, kind 2 one language with suffix stripping), the number dictionary (kind 5),
// the character dictionary (kind 4) and the null module (kind 3, every operation absent).
// A lemma id's top four bits are the registry position of the module that made it.

#include <cstddef>
#include <cstdint>

#include "CharSet.h"
#include "DIdavo/VEXAllocator.h"
#include "fstorage.h"

enum : int32_t {
    LM_KIND_NEUTRAL = 1,
    LM_KIND_LANGUAGE = 2,
    LM_KIND_NULL = 3,
    LM_KIND_CHARACTER = 4,
    LM_KIND_NUMBER = 5,
};

// Call option of lemmatise: never learn a new word.
inline constexpr uint32_t kLemmatizeLookupOnly = 0x1000000;

struct LingModuleConfig {
    int32_t kind;
    int32_t lcid;
    int32_t code_page;
    int32_t code;  // the registry position the module takes
    uint64_t max_token_length;
    int32_t options;  // negative: the kind's default
    int32_t reserved;
};

struct LingModuleInfo {
    uint32_t kind;
    uint32_t word1;
    uint32_t word2;
    uint32_t lcid;
    uint32_t code_page;
    uint32_t combined;  // kind * 2^24 + LCID
    uint32_t position;
    uint64_t max_token_length;
    uint64_t min_stem_length;
    uint32_t options;
};

using LingPassThrough = int (*)(void* instance, void* argument);
using LingEnumerateCallback = int (*)(uint32_t lemma_id, void* user);

struct LingModuleOps {
    void* (*create)(const VEXAllocator* allocator);                                              // 0
    void (*destroy)(void** instance);                                                            // 1
    int (*init)(const VEXAllocator* allocator, void** instance, CCharSet* const* charset,
                const LingModuleConfig* config);                                                 // 2
    LingPassThrough reserved[5];                                                                 // 3-7
    int (*open)(void** instance, CCharSet* const* charset, fstorage* storage, uint32_t section);  // 8
    int (*open_copy)(void** instance, CCharSet* const* charset, fstorage* storage, uint32_t section);      // 9
    int (*open_in_place)(void** instance, CCharSet* const* charset, fstorage* storage, uint32_t section);  // 10
    int (*open_check)(void** instance, CCharSet* const* charset, fstorage* storage, uint32_t section);     // 11
    int (*save)(void* instance, fstorage* storage, uint32_t section, uint8_t big_endian, int64_t slot);   // 12
    int (*drop)(void* instance);                                                                 // 13
    int (*close)(void** instance);                                                               // 14
    int (*lemmatize)(void* instance, uint32_t* out, uint64_t capacity, const char* word, size_t length,
                     uint32_t options);                                                          // 15
    int (*lemma_text)(void* instance, uint32_t id, char* buffer, size_t size);                   // 16
    int (*enumerate)(void* instance, LingEnumerateCallback callback, void* user);                // 17
    const LingModuleInfo* (*info)(void* instance);                                               // 18
    uint64_t (*count)(void* instance);                                                           // 19
};

extern const LingModuleOps kWordDictionaryOps;
extern const LingModuleOps kNumberDictionaryOps;
extern const LingModuleOps kCharacterDictionaryOps;
extern const LingModuleOps kNullModuleOps;

struct LingModule {
    const VEXAllocator* allocator;
    const LingModuleOps* ops;
    void* instance;
};

// Destroys the holder's instance through slot 1 when it has one.
void LingModuleDestroyInstance(LingModule* module);

// Words a word dictionary learnt since it was opened or initialised, and forgetting them: the
// stored words keep their ids. Only for instances of kWordDictionaryOps.
uint64_t WordDictionaryLearnt(void* instance);
void WordDictionaryForgetLearnt(void* instance);
