#pragma once

// The linguistic processor: turns texts and term texts into words with 32-bit lemma ids through
// up to six language slots (slot 0 language-neutral) and two shared modules, and keeps all of it
// in the linguistic sections of a filter database.

#include <cstddef>
#include <cstdint>

#include "CharSet.h"
#include "DIdavo/DynamicContext.h"
#include "LingModules.h"
#include "LingProcBuffers.h"
#include "LookAlikeTables.h"
#include "StopWordList.h"
#include "fstorage.h"

enum : uint32_t {
    LP_FLAG_CHOOSE_LANGUAGES = 0x100,
    LP_FLAG_NAMED_LANGUAGES = 0x200,
    LP_FLAG_FIRST_LANGUAGE = 0x400,
    LP_FLAG_ALSO_NEUTRAL = 0x800,
    LP_FLAG_LOOK_ALIKE = 0x1000,
    LP_FLAG_LOOK_ALIKE_LATIN = 0x2000,
    LP_FLAG_UTF8 = 0x4000,
    LP_FLAG_CJK_SPLIT = 0x10000,
};

enum : int32_t {
    LP_OPEN_CLOSED = 0,
    LP_OPEN_CREATED = 1,
    LP_OPEN_READ_ONLY = 2,
    LP_OPEN_WRITE = 3,
    LP_OPEN_CHECK = 4,
};

struct LingProcConfig {
    int32_t mode;
    int32_t module_options;
    uint8_t module_options_given;
    int32_t default_language;
    int32_t charset_mode;
    uint64_t max_token_length;
    uint8_t utf8;
    uint8_t cjk_split;
};

struct LanguageSlot {
    int32_t lcid;
    CCharSetFS* charset;
    StopWordList* stop_words;
    LingModule* dictionary;
    int32_t dictionary_position;
    LingModule* null_module;
    int32_t null_position;
    uint8_t used;
};

struct LingProcCore;

class CLingProc {
public:
    static constexpr int kMaxSlots = 6;
    static constexpr uint64_t kDefaultLearnLimit = 1000000;

    // Throws VEXErrorException(VEX_ERROR_NO_MEMORY) when the core cannot be made.
    CLingProc(const VEXAllocator* allocator, const dynamic_context_t* context);
    ~CLingProc();
    CLingProc(const CLingProc&) = delete;
    CLingProc& operator=(const CLingProc&) = delete;

    uint32_t SetFlags(uint32_t flags);
    uint32_t AddFlags(uint32_t flags);
    void ClearFlags(uint32_t flags) { flags_ &= ~flags; }
    uint32_t GetFlags() const { return flags_; }
    int IsUtf8() const { return (flags_ & LP_FLAG_UTF8) != 0 ? 1 : 0; }
    void SetMaxWords(uint64_t n) { max_words_ = n; }
    uint64_t GetMaxWords() const { return max_words_; }
    const dynamic_context_t* GetContext() const { return context_; }
    // Words a read-only processor may learn from texts before it forgets them again.
    void SetLearnLimit(uint64_t words) { learn_limit_ = words; }

    // The LCIDs follow as a list ended by 0, or the single value -1 for all five languages.
    int Create(const LingProcConfig* config, int lcid, ...);
    int CreateFrom(fstorage* source, int lcid, ...);
    int Open(int type, fstorage* storage, int lcid, ...);
    int Save(fstorage* storage, bool byte_swapped, bool used_only);
    void Close();
    void SetLanguagesUsed(uint8_t value);

    int LanguageIndex(int lcid) const;
    uint32_t ModulePosition(int lcid, int kind) const;
    int GetLemmaText(uint32_t id, char* buffer, size_t size) const;
    int LemmatizeAt(int position, uint32_t* out, uint64_t capacity, const char* word, size_t length);
    uint32_t GetLemmaModuleKind(uint32_t id) const;
    // Lemma ids of the module at a registry position without ever learning a word.
    int LookupWordIds(int position, uint32_t* out, uint64_t capacity, const char* word, size_t length) const;
    // The kind in the information of the module that made the id; -34 when there is none.
    int LemmaDictionaryType(uint32_t id) const;
    // The kind of the word dictionary of the language's slot; -34 when there is none.
    int DictionaryKindOf(int lcid) const;

    int Tokenize(LingProcBuffers* buffers) const;
    int DetectLanguage(LingProcBuffers* buffers) const;
    int Process(LingProcBuffers* buffers, LingProcResult* result, uint32_t options);
    int LemmatizeWord(uint32_t* out, uint64_t capacity, const char* word, size_t length, int lcid, ...);
    int WordLemmas(uint32_t* out, uint64_t capacity, const char* word, size_t length, uint32_t options,
                   const int8_t* language_set);
    int LanguageLemmas(int slot, uint32_t* out, uint64_t capacity, const char* word, size_t length,
                       uint32_t options);

    // For tests and diagnostics.
    int OpenMode() const;
    int SlotCount() const;
    const LanguageSlot* Slot(int index) const;
    bool Enabled(int position) const { return position >= 0 && position < 16 && enabled_[position] != 0; }

private:
    int OpenWith(int type, fstorage* storage, fstorage* source, const LingProcConfig* config, const int* lcids,
                 int count);
    int LoadLanguage(int type, int lcid, fstorage* storage, fstorage* source);
    int Register(LingModule* holder, int64_t slot, int32_t* position_out);
    int InitShared();
    int ReadHeader(fstorage* storage);
    int TextState() const;
    void ForgetLearntWhenFull();
    int SetFromSet(int8_t* set, const int* lcids, int count) const;

    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    LingProcCore* core_;
    uint32_t flags_;
    uint64_t max_words_;
    uint8_t enabled_[16];
    uint64_t learn_limit_ = kDefaultLearnLimit;
};
