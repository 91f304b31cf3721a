/*
 * Builds, opens, saves and queries a set of lemmatising modules: a neutral slot 0 plus one slot
 * for each loaded language, kept in a core. The create and open calls turn their LCID lists into
 * an array and go through OpenWith, which empties the core, settles the settings, then loads the
 * neutral slot, the character and number modules, the look-alike tables and the listed languages,
 * in that order. Loaded modules enter a registry indexed by position. Queries take a position, or
 * get it by shifting a lemma id right by 28, and call through the holder's operation table.
 * Enabled positions and flags belong to the CLingProc, slots and registry to the core.
 */
#include "LingProc.h"

#include "LingProcCore.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "LingCodes.h"
#include "Sections.h"
#include "transcode_interface.h"
#include "BaseLayout.h"

namespace {

constexpr uint32_t kHeaderMagic = 0xb0013896;
constexpr size_t kHeaderSize = 50;
// Bits of the 32-bit flags word at byte 20 of the header section; ReadHeader tests them and Save
// writes them.
constexpr uint32_t kUtf8Bit = 1u << 14, kSwappedBit = 1u << 15, kCjkBit = 1u << 16;
constexpr int kMaxListed = 16;

// One row ties an LCID to its fixed registry positions and to the offset added to each section
// base. LCID 1033 has its dictionary at position 3, its null module at 8 and its charset at
// kSectionLingCharset + 0x200. Positions end up in the top bits of lemma ids, so changing a row
// changes what stored ids refer to.
struct Language {
    int lcid;
    int dictionary_position;
    int null_position;
    uint32_t offset;
};

// Positions 1 and 2 are left out because InitShared gives them to the character and number
// modules, and no row uses 15, the mark for a module not loaded. The neutral row's null position
// is not used, as a neutral slot gets no null module.
constexpr Language kLanguages[] = {
    {0, 0, 0, 0x100}, {1033, 3, 8, 0x200}, {1049, 4, 9, 0x300}, {1031, 5, 10, 0x400}, {1036, 6, 11, 0x500},
    {1034, 7, 12, 0x600},
};
constexpr int kAllLanguages[] = {1033, 1049, 1031, 1036, 1034};

const Language* FindLanguage(int lcid) {
    for (const Language& l : kLanguages) {
        if (l.lcid == lcid) {
            return &l;
        }
    }
    return nullptr;
}

// Collects a variadic LCID list: up to the terminating 0, or the single -1 for all languages.
int CollectLcids(int first, va_list args, int* out) {
    if (first == -1) {
        for (int i = 0; i < 5; ++i) {
            out[i] = kAllLanguages[i];
        }
        return 5;
    }
    int n = 0;
    for (int lcid = first; lcid != 0 && n < kMaxListed; lcid = va_arg(args, int)) {
        out[n++] = lcid;
    }
    return n;
}

}  // namespace

namespace {

// Takes the holder down in the one workable order: close needs the instance, the destroy call
// needs the holder's operation table, and the holder's own memory goes last. A null holder is
// accepted because neutral slots have no null module and a half-built slot may lack either one.
void FreeHolder(const VEXAllocator* allocator, LingModule* holder) {
    if (holder == nullptr) {
        return;
    }
    if (holder->instance != nullptr && holder->ops->close != nullptr) {
        holder->ops->close(&holder->instance);
    }
    LingModuleDestroyInstance(holder);
    VEXFree(allocator, holder);
}

LingModule* NewHolder(const VEXAllocator* allocator, const LingModuleOps* ops) {
    auto* holder = static_cast<LingModule*>(VEXCalloc(allocator, sizeof(LingModule)));
    if (holder != nullptr) {
        holder->allocator = allocator;
        holder->ops = ops;
    }
    return holder;
}

void FreeSlot(const VEXAllocator* allocator, LanguageSlot* slot) {
    if (slot == nullptr) {
        return;
    }
    vex::Delete(allocator, slot->charset);
    vex::Delete(allocator, slot->stop_words);
    FreeHolder(allocator, slot->dictionary);
    FreeHolder(allocator, slot->null_module);
    VEXFree(allocator, slot);
}

// Returns the core to the closed state without freeing it, so it can be opened again. Registry
// entries only borrow the holders that the slots own, so they must be cleared together with the
// slots. The character and number instances are members of the core and stay; only their registry
// entries go.
void CloseCore(LingProcCore* core) {
    for (uint64_t i = 0; i < core->slot_count; ++i) {
        FreeSlot(core->allocator, core->slots[i]);
        core->slots[i] = nullptr;
    }
    core->slot_count = 0;
    for (RegistryEntry& e : core->registry) {
        e = RegistryEntry{};
    }
    core->magic = 0;
    std::memset(core->versions, 0, sizeof core->versions);
    core->mode = 0;
    core->lcid_count = 0;
    core->open_mode = LP_OPEN_CLOSED;
    core->look_alike.Reset();
}

}  // namespace

// A failed core allocation throws, so a constructed object starts with a core. The word limit
// starts at the largest 64-bit value, in effect no limit, until an open replaces it.
CLingProc::CLingProc(const VEXAllocator* allocator, const dynamic_context_t* context)
    : allocator_(allocator), context_(context), flags_(LP_FLAG_FIRST_LANGUAGE), max_words_(~uint64_t{0}) {
    std::memset(enabled_, 0, sizeof enabled_);
    core_ = vex::New<LingProcCore>(allocator, allocator, context);
    if (core_ == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// The core is reference counted, and the last processor to let go tears it down. The character and
// number holders are embedded in the core, so their instances are destroyed here and their holders
// are not freed one by one.
CLingProc::~CLingProc() {
    if (core_ != nullptr && --core_->references == 0) {
        CloseCore(core_);
        LingModuleDestroyInstance(&core_->character);
        LingModuleDestroyInstance(&core_->number);
        vex::Delete(allocator_, core_);
    }
}

// Returns the previous set so that a caller can put it back later. LP_FLAG_UTF8 and
// LP_FLAG_CJK_SPLIT do not survive an open, since OpenWith sets or clears both from the config or
// the stored header.
uint32_t CLingProc::SetFlags(uint32_t flags) {
    const uint32_t old = flags_;
    flags_ = flags;
    return old;
}

uint32_t CLingProc::AddFlags(uint32_t flags) {
    const uint32_t old = flags_;
    flags_ |= flags;
    return old;
}

// With neither storage nor source, OpenWith builds everything from the built-in tables. A null
// config is allowed and gives the defaults chosen there.
int CLingProc::Create(const LingProcConfig* config, int lcid, ...) {
    int lcids[kMaxListed];
    va_list args;
    va_start(args, lcid);
    const int n = CollectLcids(lcid, args, lcids);
    va_end(args);
    return OpenWith(LP_OPEN_CREATED, nullptr, nullptr, config, lcids, n);
}

// Makes a new, savable processor from stored data: the settings come from the source's header, not
// from a config, and the sections are opened as copies. The LCID list is not compared with the
// header's list, a test that LoadLanguage makes only for the other open types.
int CLingProc::CreateFrom(fstorage* source, int lcid, ...) {
    if (source == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    int lcids[kMaxListed];
    va_list args;
    va_start(args, lcid);
    const int n = CollectLcids(lcid, args, lcids);
    va_end(args);
    return OpenWith(LP_OPEN_CREATED, nullptr, source, nullptr, lcids, n);
}

// LP_OPEN_CREATED falls outside the accepted range, as creation has its own entry points. For the
// types that are not a check, a listed language missing from the storage fails the whole open with
// LP_ABSENT, so -1 works only when all five languages are stored.
int CLingProc::Open(int type, fstorage* storage, int lcid, ...) {
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    int lcids[kMaxListed];
    va_list args;
    va_start(args, lcid);
    const int n = CollectLcids(lcid, args, lcids);
    va_end(args);
    if (type < LP_OPEN_READ_ONLY || type > LP_OPEN_CHECK) {
        return LP_BAD_ARGUMENT;
    }
    return OpenWith(type, storage, nullptr, nullptr, lcids, n);
}

// Fills the core's settings from a big-endian header: magic at 0, four version words at 4, flags
// at 20, six 32-bit settings from 24 to 47, the LCID count at 48 and 16-bit LCIDs from 50. The
// core is changed before the last checks are made, so OpenWith has to close it again on failure.
int CLingProc::ReadHeader(fstorage* storage) {
    size_t size = 0;
    const uint8_t* h = ling::SectionData(storage, kSectionLingHeader, kHeaderSize, &size);
    if (h == nullptr) {
        return LP_NO_SECTION;
    }
    LingProcCore& c = *core_;
    c.magic = ling::LoadBE32(h);
    for (int i = 0; i < 4; ++i) {
        c.versions[i] = ling::LoadBE32(h + 4 + 4 * i);
    }
    const uint32_t flags = ling::LoadBE32(h + 20);
    c.utf8 = (flags & kUtf8Bit) != 0;
    c.byte_swapped = (flags & kSwappedBit) != 0;
    c.cjk = (flags & kCjkBit) != 0;
    c.mode = static_cast<int32_t>(ling::LoadBE32(h + 24));
    c.module_options = static_cast<int32_t>(ling::LoadBE32(h + 28));
    c.default_language = static_cast<int32_t>(ling::LoadBE32(h + 32));
    c.charset_mode = static_cast<int32_t>(ling::LoadBE32(h + 36));
    c.max_token_length = ling::LoadBE32(h + 40);
    c.max_words = ling::LoadBE32(h + 44);
    const uint16_t n = ling::LoadBE16(h + 48);
    // This must precede the LCID loop: it keeps the reads inside the section and the writes inside
    // c.lcids. With three LCIDs the section needs at least 50 + 2 * 3 = 56 bytes.
    if (size < kHeaderSize + 2u * n || n > kMaxSlots) {
        return LP_NO_SECTION;
    }
    c.lcid_count = n;
    for (int i = 0; i < n; ++i) {
        c.lcids[i] = ling::LoadBE16(h + kHeaderSize + 2 * i);
    }
    // Save writes the version words 2, 1, 2, 1, so the first pair and the second pair both carry
    // the 2 expected here, whichever byte order was asked for. A token length of 1023 is the
    // largest accepted, which is also the default that OpenWith picks.
    const uint32_t version = c.byte_swapped ? c.versions[2] : c.versions[0];
    if (c.magic != kHeaderMagic || version != 2 || c.max_token_length >= 1024) {
        return LP_BAD_FORMAT;
    }
    return LP_OK;
}

// Common path of every create and open call. Whatever was open before is closed first, even if the
// new open then fails, so the old contents cannot be recovered after an error.
int CLingProc::OpenWith(int type, fstorage* storage, fstorage* source, const LingProcConfig* config, const int* lcids,
                        int count) {
    if (core_ == nullptr) {
        return LP_NO_MEMORY;
    }
    std::memset(enabled_, 0, sizeof enabled_);
    CloseCore(core_);
    LingProcCore& c = *core_;
    // Every failure after loading has begun goes through here. It frees the slots made so far and
    // clears the enabled positions, so the caller is left with a closed processor, not a partly
    // loaded one.
    const auto fail = [&](int rc) {
        CloseCore(core_);
        std::memset(enabled_, 0, sizeof enabled_);
        return rc;
    };
    if (type == LP_OPEN_CREATED && source == nullptr) {
        c.mode = config != nullptr ? config->mode : 0;
        // The given flag is separate from the value so that options of 0 can be asked for. Without
        // it the value is negative, which a module configuration reads as the kind's own default.
        c.module_options = config != nullptr && config->module_options_given != 0 ? config->module_options
                                                                                    : static_cast<int32_t>(0x80000000u);
        c.default_language = config != nullptr && config->default_language != 0 ? config->default_language : 1049;
        c.charset_mode = config != nullptr ? config->charset_mode : 0;
        // Lengths from 1 to 1022 are taken as they are; 0 and anything larger become 1023, which
        // still passes the header check when the processor is saved and opened again.
        c.max_token_length = config != nullptr && config->max_token_length >= 1 && config->max_token_length <= 1022
                                 ? config->max_token_length
                                 : 1023;
        c.utf8 = config != nullptr && config->utf8 != 0;
        c.cjk = config != nullptr && config->cjk_split != 0;
        c.max_words = max_words_;
    } else if (type >= LP_OPEN_CREATED && type <= LP_OPEN_CHECK) {
        if (const int rc = ReadHeader(source != nullptr ? source : storage); rc != LP_OK) {
            return fail(rc);
        }
    } else {
        return LP_BAD_ARGUMENT;
    }
    // The processor's own flags and word limit follow the settings just chosen or read, so a
    // stored header overrides what the caller had set before the open.
    flags_ = c.utf8 ? flags_ | LP_FLAG_UTF8 : flags_ & ~LP_FLAG_UTF8;
    flags_ = c.cjk ? flags_ | LP_FLAG_CJK_SPLIT : flags_ & ~LP_FLAG_CJK_SPLIT;
    max_words_ = c.max_words;

    // The neutral language must come first: it then takes slot 0, where InitShared and TextState
    // look for the charset and which Save keeps in every case. No caller can list it, because 0
    // ends the list.
    if (const int rc = LoadLanguage(type, 0, storage, source); rc != LP_OK) {
        return fail(rc);
    }
    if (const int rc = InitShared(); rc != LP_OK) {
        return fail(rc);
    }
    // Created and writable processors take a look-alike copy or the built-in tables, and a
    // read-only one uses the storage in place. LP_OPEN_CHECK loads none of them.
    int rc = LP_OK;
    if (type == LP_OPEN_CREATED) {
        if (source != nullptr) {
            rc = c.look_alike.LoadCopy(source, LookAlikeTables::kBaseId);
        } else {
            c.look_alike.UseBuiltIn();
        }
    } else if (type == LP_OPEN_WRITE) {
        rc = c.look_alike.LoadCopy(storage, LookAlikeTables::kBaseId);
    } else if (type == LP_OPEN_READ_ONLY) {
        rc = c.look_alike.LoadInPlace(storage, LookAlikeTables::kBaseId);
    }
    if (rc != LP_OK) {
        return fail(rc);
    }
    for (int i = 0; i < count; ++i) {
        if (const int lrc = LoadLanguage(type, lcids[i], storage, source); lrc != LP_OK) {
            return fail(lrc);
        }
    }
    c.open_mode = type;
    return LP_OK;
}

// Enters a loaded module at the position the module itself reports. A position that is already
// taken is refused, since ids with those top bits would otherwise lead to a different module. The
// slot index is kept so that LemmatizeAt can mark the language as used.
int CLingProc::Register(LingModule* holder, int64_t slot, int32_t* position_out) {
    if (holder->ops->info == nullptr) {
        return LP_INCONSISTENT;
    }
    const LingModuleInfo* info = holder->ops->info(holder->instance);
    if (info == nullptr || info->position > 15 || core_->registry[info->position].holder != nullptr) {
        return LP_INCONSISTENT;
    }
    core_->registry[info->position] = RegistryEntry{holder, slot};
    enabled_[info->position] = 1;
    *position_out = static_cast<int32_t>(info->position);
    return LP_OK;
}

// Finds or makes the slot for an LCID and then fills whatever it still lacks: charset, stop words,
// dictionary, null module. A repeated LCID therefore finds its positions already set and does not
// register a module twice. On an error the slot stays in the core, and OpenWith removes it by
// closing.
int CLingProc::LoadLanguage(int type, int lcid, fstorage* storage, fstorage* source) {
    if (core_ == nullptr) {
        return LP_NO_MEMORY;
    }
    const Language* language = FindLanguage(lcid);
    if (type < LP_OPEN_CREATED || type > LP_OPEN_CHECK || language == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    LingProcCore& c = *core_;
    if (type >= LP_OPEN_READ_ONLY) {
        bool stored = false;
        for (int i = 0; i < c.lcid_count; ++i) {
            stored = stored || c.lcids[i] == lcid;
        }
        // A check covers the languages that are there, so an absent one counts as success; every
        // other way of opening stored data needs it.
        if (!stored) {
            return type == LP_OPEN_CHECK ? LP_OK : LP_ABSENT;
        }
    }
    const bool neutral = lcid == 0;
    LanguageSlot* slot = nullptr;
    int64_t index = 0;
    for (; index < static_cast<int64_t>(c.slot_count); ++index) {
        if (c.slots[index]->lcid == lcid) {
            slot = c.slots[index];
            break;
        }
    }
    if (slot == nullptr) {
        if (c.slot_count >= kMaxSlots) {
            return LP_NO_MEMORY;
        }
        slot = static_cast<LanguageSlot*>(VEXCalloc(allocator_, sizeof(LanguageSlot)));
        if (slot == nullptr) {
            return LP_NO_MEMORY;
        }
        slot->lcid = lcid;
        // 15 means not loaded yet; Register's result replaces it. The load conditions further down
        // test for exactly this value.
        slot->dictionary_position = slot->null_position = 15;
        slot->charset = vex::New<CCharSetFS>(allocator_, allocator_, context_);
        slot->dictionary = NewHolder(allocator_, &kWordDictionaryOps);
        if (!neutral) {
            slot->null_module = NewHolder(allocator_, &kNullModuleOps);
            slot->stop_words = vex::New<StopWordList>(allocator_, allocator_);
        }
        // The slot joins c.slots only once all its parts exist, so the loops over the slots never
        // meet one without a charset or dictionary holder.
        if (slot->charset == nullptr || slot->dictionary == nullptr ||
            (!neutral && (slot->null_module == nullptr || slot->stop_words == nullptr || !slot->stop_words->Valid()))) {
            FreeSlot(allocator_, slot);
            return LP_NO_MEMORY;
        }
        c.slots[c.slot_count++] = slot;
    }
    const uint32_t off = language->offset;
    CCharSetFS* set = slot->charset;
    // A charset without a language has not been filled yet. On a later call for the same LCID this
    // block is skipped and the loaded charset is kept.
    if (set->language() == CCharSet::kNoLanguage) {
        int rc;
        if (type == LP_OPEN_CREATED && source == nullptr) {
            // LCID 0 has no alphabet to build from here, so the neutral charset is built for the
            // default language, 1049 unless the config names another.
            if (set->BuildBuiltIn(neutral ? c.default_language : lcid, true, c.utf8 != 0) != 0) {
                return LP_NO_MEMORY;
            }
            rc = set->SetCharsetMode(static_cast<uint32_t>(c.charset_mode)) != 0 ? LP_INCONSISTENT : LP_OK;
        } else if (type == LP_OPEN_CREATED) {
            rc = set->OpenCopy(source, kSectionLingCharset + off);
        } else if (type == LP_OPEN_WRITE) {
            rc = set->OpenCopy(storage, kSectionLingCharset + off);
        } else {
            rc = set->Open(storage, kSectionLingCharset + off);
        }
        if (rc != LP_OK) {
            return rc;
        }
        set->set_utf8(c.utf8 != 0);
    }
    // Stop words are loaded with the charset as an argument, so the charset has to be ready by
    // now. The neutral slot has no list.
    if (!neutral && type != LP_OPEN_CHECK) {
        const int rc = type == LP_OPEN_CREATED && source == nullptr
                           ? slot->stop_words->LoadBuiltIn(lcid, set)
                           : slot->stop_words->LoadStored(source != nullptr ? source : storage, kSectionLingStopWords + off, set);
        if (rc != LP_OK) {
            return rc;
        }
    }
    // The modules receive the address of this local, which is gone when LoadLanguage returns. Only
    // the charset it points to lives on, for as long as the slot does.
    CCharSet* const cell = set;
    // Picks the operation by open type, creates the instance if there is none, runs the operation
    // and registers the result. Creating from nothing uses init with a configuration; a source or
    // a writable open copies, a read-only open works in place and a check has its own operation.
    // Registration comes last, so a module that failed to load never becomes reachable through an
    // id.
    const auto load_module = [&](LingModule* holder, int kind, int position, uint32_t section,
                                 int32_t* position_out) -> int {
        const LingModuleOps* ops = holder->ops;
        int rc;
        using OpenFn = int (*)(void**, CCharSet* const*, fstorage*, uint32_t);
        OpenFn open = nullptr;
        fstorage* from = storage;
        if (type == LP_OPEN_CREATED && source != nullptr) {
            open = ops->open_copy;
            from = source;
        } else if (type == LP_OPEN_WRITE) {
            open = ops->open_copy;
        } else if (type == LP_OPEN_READ_ONLY) {
            open = ops->open_in_place;
        } else if (type == LP_OPEN_CHECK) {
            open = ops->open_check;
        }
        const bool init = type == LP_OPEN_CREATED && source == nullptr;
        if ((init ? ops->init == nullptr : open == nullptr)) {
            return LP_NO_OPERATION;
        }
        if (holder->instance == nullptr && ops->create != nullptr &&
            (holder->instance = ops->create(holder->allocator)) == nullptr) {
            return LP_NO_MEMORY;
        }
        if (init) {
            // Works on a local copy, so the adjusted bits reach the module while c.module_options,
            // which Save writes, keeps the value as given. With the default 0x80000000 and UTF-8
            // on, a dictionary gets 0x80000020, still negative.
            int32_t options = c.module_options;
            if (kind == LM_KIND_NEUTRAL || kind == LM_KIND_LANGUAGE) {
                if (c.utf8 != 0) {
                    options |= 0x20;
                }
                if (kind == LM_KIND_NEUTRAL) {
                    options &= ~0x10;
                }
            }
            const LingModuleConfig config{kind, set->language(), set->code_page(), position, c.max_token_length, options,
                                          0};
            rc = ops->init(holder->allocator, &holder->instance, &cell, &config);
        } else {
            rc = open(&holder->instance, &cell, from, section);
        }
        if (rc != LP_OK) {
            return rc;
        }
        return Register(holder, index, position_out);
    };
    // For the listed languages the mode picks the modules: 0 loads dictionary and null module, 2
    // only the dictionary, 3 only the null module, and any other value neither. The neutral
    // dictionary is loaded in every mode. Save repeats these conditions, and the two must agree or
    // an open will look for sections that were not written.
    if (neutral || c.mode == 0 || c.mode == 2) {
        if (slot->dictionary_position == 15) {
            const int rc = load_module(slot->dictionary, neutral ? LM_KIND_NEUTRAL : LM_KIND_LANGUAGE,
                                       language->dictionary_position, kSectionLingDictionary + off,
                                       &slot->dictionary_position);
            if (rc != LP_OK) {
                return rc;
            }
        }
    }
    if (!neutral && (c.mode == 0 || c.mode == 3) && slot->null_position == 15) {
        const int rc = load_module(slot->null_module, LM_KIND_NULL, language->null_position, kSectionLingNullModule + off,
                                   &slot->null_position);
        if (rc != LP_OK) {
            return rc;
        }
    }
    return LP_OK;
}

// Sets up the character module at position 1 and the number module at 2, both with the neutral
// slot's charset, hence the test for slot 0. They are initialised afresh on every open and have no
// section in the storage.
int CLingProc::InitShared() {
    LingProcCore& c = *core_;
    if (c.slot_count == 0 || c.slots[0]->charset == nullptr) {
        return LP_ABSENT;
    }
    CCharSet* const cell = c.slots[0]->charset;
    LingModule* holders[2] = {&c.character, &c.number};
    const int32_t kinds[2] = {LM_KIND_CHARACTER, LM_KIND_NUMBER};
    for (int i = 0; i < 2; ++i) {
        const LingModuleConfig config{kinds[i], cell->language(), cell->code_page(), i + 1, c.max_token_length,
                                      c.module_options, 0};
        if (const int rc = holders[i]->ops->init(allocator_, &holders[i]->instance, &cell, &config); rc != LP_OK) {
            return rc;
        }
        // Slot -1 says that the module belongs to no language, which keeps LemmatizeAt from using
        // it as an index into the slots.
        c.registry[i + 1] = RegistryEntry{holders[i], -1};
        enabled_[i + 1] = 1;
    }
    return LP_OK;
}

// Writes the header, the look-alike tables and then the sections of each kept language. Only
// created and writable processors qualify; others get LP_WRONG_STATE. The byte order choice goes
// to the charsets and modules, while the header's own fields stay big-endian.
int CLingProc::Save(fstorage* storage, bool byte_swapped, bool used_only) {
    if (storage == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (core_ == nullptr) {
        return LP_NO_MEMORY;
    }
    LingProcCore& c = *core_;
    if (c.open_mode != LP_OPEN_CREATED && c.open_mode != LP_OPEN_WRITE) {
        return LP_WRONG_STATE;
    }
    c.magic = kHeaderMagic;
    const uint32_t versions[4] = {2, 1, 2, 1};
    std::memcpy(c.versions, versions, sizeof versions);
    c.byte_swapped = byte_swapped ? 1 : 0;
    bool keep[kMaxSlots] = {};
    c.lcid_count = 0;
    for (uint64_t i = 0; i < c.slot_count; ++i) {
        // The neutral slot is kept even if unused, because every open loads it first. With slots
        // 0, 1033 and 1049 of which only 1049 was used, a used-only save lists 0 and 1049 and the
        // header takes 50 + 2 * 2 = 54 bytes.
        keep[i] = i == 0 || !used_only || c.slots[i]->used != 0;
        if (keep[i]) {
            c.lcids[c.lcid_count++] = c.slots[i]->lcid;
        }
    }
    const size_t size = kHeaderSize + 2 * static_cast<size_t>(c.lcid_count);
    uint8_t* h = ling::PrepareSection(storage, kSectionLingHeader, size);
    if (h == nullptr) {
        return LP_NO_SECTION;
    }
    std::memset(h, 0, size);
    ling::StoreBE32(h, c.magic);
    for (int i = 0; i < 4; ++i) {
        ling::StoreBE32(h + 4 + 4 * i, c.versions[i]);
    }
    ling::StoreBE32(h + 20, (c.utf8 ? kUtf8Bit : 0) | (c.byte_swapped ? kSwappedBit : 0) | (c.cjk ? kCjkBit : 0));
    ling::StoreBE32(h + 24, static_cast<uint32_t>(c.mode));
    ling::StoreBE32(h + 28, static_cast<uint32_t>(c.module_options));
    ling::StoreBE32(h + 32, static_cast<uint32_t>(c.default_language));
    ling::StoreBE32(h + 36, static_cast<uint32_t>(c.charset_mode));
    ling::StoreBE32(h + 40, static_cast<uint32_t>(c.max_token_length));
    // Taken from the processor's current limit, not from the core, and cut to 32 bits: the initial
    // all-ones value is stored as 0xffffffff.
    ling::StoreBE32(h + 44, static_cast<uint32_t>(max_words_));
    ling::StoreBE16(h + 48, static_cast<uint16_t>(c.lcid_count));
    for (int i = 0; i < c.lcid_count; ++i) {
        ling::StoreBE16(h + kHeaderSize + 2 * i, static_cast<uint16_t>(c.lcids[i]));
    }
    if (const int rc = c.look_alike.Save(storage, LookAlikeTables::kBaseId); rc != LP_OK) {
        return rc;
    }
    for (uint64_t i = 0; i < c.slot_count; ++i) {
        if (!keep[i]) {
            continue;
        }
        LanguageSlot* slot = c.slots[i];
        const Language* language = FindLanguage(slot->lcid);
        if (language == nullptr || slot->charset == nullptr) {
            return LP_INCONSISTENT;
        }
        const uint32_t off = language->offset;
        const bool neutral = slot->lcid == 0;
        if (const int rc = slot->charset->Save(storage, kSectionLingCharset + off, byte_swapped); rc != LP_OK) {
            return rc;
        }
        const auto save = [&](LingModule* holder, uint32_t section) -> int {
            if (holder == nullptr) {
                return LP_INCONSISTENT;
            }
            if (holder->ops->save == nullptr) {
                return LP_NO_OPERATION;
            }
            return holder->ops->save(holder->instance, storage, section, byte_swapped ? 1 : 0,
                                     static_cast<int64_t>(i));
        };
        if (neutral || c.mode == 0 || c.mode == 2) {
            if (const int rc = save(slot->dictionary, kSectionLingDictionary + off); rc != LP_OK) {
                return rc;
            }
        }
        if (!neutral && (c.mode == 0 || c.mode == 3)) {
            if (const int rc = save(slot->null_module, kSectionLingNullModule + off); rc != LP_OK) {
                return rc;
            }
        }
        if (!neutral) {
            if (slot->stop_words == nullptr) {
                return LP_INCONSISTENT;
            }
            if (const int rc = slot->stop_words->Save(storage, kSectionLingStopWords + off); rc != LP_OK) {
                return rc;
            }
        }
    }
    // The storage is appended only after every kept section has been written; any earlier error
    // returns before this step.
    return fstorage_append(storage) == FSTORAGE_OK ? LP_OK : LP_NO_SECTION;
}

void CLingProc::Close() {
    if (core_ != nullptr) {
        CloseCore(core_);
    }
    std::memset(enabled_, 0, sizeof enabled_);
}

// Sets the mark that a used-only Save looks at. Passing 0 starts a new round of counting, which
// LemmatizeAt then fills in, and any other value makes such a save keep all languages.
void CLingProc::SetLanguagesUsed(uint8_t value) {
    if (core_ == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < core_->slot_count; ++i) {
        core_->slots[i]->used = value;
    }
}

// LCID 0 gives -1 although the neutral slot exists, so callers reach only real languages through
// this index.
int CLingProc::LanguageIndex(int lcid) const {
    if (core_ == nullptr || lcid == 0) {
        return -1;
    }
    for (uint64_t i = 0; i < core_->slot_count; ++i) {
        if (core_->slots[i]->lcid == lcid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A loaded language whose module was left out by the mode gives 15, not the all-ones value, which
// stands for an unknown language or kind. In mode 2, for instance, the null module's position is
// 15.
uint32_t CLingProc::ModulePosition(int lcid, int kind) const {
    const int index = LanguageIndex(lcid);
    if (index < 0) {
        return ~uint32_t{0};
    }
    const LanguageSlot* slot = core_->slots[index];
    if (kind == LM_KIND_LANGUAGE) {
        return static_cast<uint32_t>(slot->dictionary_position);
    }
    if (kind == LM_KIND_NULL) {
        return static_cast<uint32_t>(slot->null_position);
    }
    return ~uint32_t{0};
}

// The buffer is emptied before the id is looked at, so the caller has an empty string when the id
// yields no text. That does not hold for the two state errors, which return earlier.
int CLingProc::GetLemmaText(uint32_t id, char* buffer, size_t size) const {
    if (core_ == nullptr) {
        return LP_NO_MEMORY;
    }
    if (core_->open_mode == LP_OPEN_CLOSED) {
        return LP_WRONG_STATE;
    }
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    // Both values mean no lemma. Without this test 0 would be passed to the neutral dictionary at
    // position 0, and all ones would look up position 15.
    if (id == 0 || id == ~uint32_t{0}) {
        return 0;
    }
    // An id of 0x30000005 gives 3, the dictionary of LCID 1033.
    LingModule* holder = core_->registry[id >> 28].holder;
    if (holder == nullptr) {
        return LP_ABSENT;
    }
    if (holder->ops->lemma_text == nullptr) {
        return LP_NO_OPERATION;
    }
    return holder->ops->lemma_text(holder->instance, id, buffer, size);
}

// Lemmatises with the module at one position. Options are 0, so a dictionary may learn the word,
// unlike in LookupWordIds. A disabled or empty position gives 0 results, not an error.
int CLingProc::LemmatizeAt(int position, uint32_t* out, uint64_t capacity, const char* word, size_t length) {
    if (!Enabled(position) || core_ == nullptr) {
        return 0;
    }
    // Done before the lookup, so that words learnt by this call are not forgotten before their ids
    // reach the caller.
    ForgetLearntWhenFull();
    const RegistryEntry& entry = core_->registry[position];
    LingModule* holder = entry.holder;
    if (holder == nullptr) {
        return 0;
    }
    const LingModuleInfo* info = holder->ops->info != nullptr ? holder->ops->info(holder->instance) : nullptr;
    // Only word dictionaries belong to a language, so only they mark a slot as used; a number or
    // single character says nothing about the language.
    if (info != nullptr && (info->kind == LM_KIND_NEUTRAL || info->kind == LM_KIND_LANGUAGE) && entry.slot >= 0) {
        core_->slots[entry.slot]->used = 1;
    }
    if (holder->ops->lemmatize == nullptr) {
        return LP_NO_OPERATION;
    }
    return holder->ops->lemmatize(holder->instance, out, capacity, word, length, 0);
}

// Returns 0 when no module stands behind the id. Id 0 is not singled out as in
// LemmaDictionaryType: it shifts to position 0 and gives the kind of the neutral dictionary.
uint32_t CLingProc::GetLemmaModuleKind(uint32_t id) const {
    if (core_ == nullptr) {
        return 0;
    }
    LingModule* holder = core_->registry[id >> 28].holder;
    if (holder == nullptr || holder->ops->info == nullptr) {
        return 0;
    }
    const LingModuleInfo* info = holder->ops->info(holder->instance);
    return info != nullptr ? info->kind : 0;
}

// Looks a word up without side effects on the processor: nothing is learnt, no language is marked
// as used and the learnt words are not counted. A missing module is LP_NO_OPERATION here, where
// LemmatizeAt returns 0.
int CLingProc::LookupWordIds(int position, uint32_t* out, uint64_t capacity, const char* word, size_t length) const {
    if (!Enabled(position) || core_ == nullptr) {
        return 0;
    }
    LingModule* holder = core_->registry[position].holder;
    if (holder == nullptr || holder->ops->lemmatize == nullptr) {
        return LP_NO_OPERATION;
    }
    return holder->ops->lemmatize(holder->instance, out, capacity, word, length, kLemmatizeLookupOnly);
}

int CLingProc::LemmaDictionaryType(uint32_t id) const {
    if (core_ == nullptr || id == 0 || id == ~uint32_t{0}) {
        return LP_ABSENT;
    }
    LingModule* holder = core_->registry[id >> 28].holder;
    if (holder == nullptr || holder->ops->info == nullptr) {
        return LP_ABSENT;
    }
    const LingModuleInfo* info = holder->ops->info(holder->instance);
    return info != nullptr ? static_cast<int>(info->kind) : LP_ABSENT;
}

// The neutral dictionary is always at position 0 and is handled apart, because ModulePosition
// refuses LCID 0. With no core the position is all ones, so the range test below returns before
// the registry is touched.
int CLingProc::DictionaryKindOf(int lcid) const {
    const uint32_t position = lcid == 0 ? (core_ != nullptr && core_->slot_count > 0 ? 0u : ~0u)
                                        : ModulePosition(lcid, LM_KIND_LANGUAGE);
    if (position > 15 || core_->registry[position].holder == nullptr) {
        return LP_ABSENT;
    }
    LingModule* holder = core_->registry[position].holder;
    const LingModuleInfo* info = holder->ops->info != nullptr ? holder->ops->info(holder->instance) : nullptr;
    return info != nullptr ? static_cast<int>(info->kind) : LP_ABSENT;
}

int CLingProc::OpenMode() const { return core_ != nullptr ? core_->open_mode : LP_OPEN_CLOSED; }
int CLingProc::SlotCount() const { return core_ != nullptr ? static_cast<int>(core_->slot_count) : 0; }
const LanguageSlot* CLingProc::Slot(int index) const {
    return core_ != nullptr && index >= 0 && static_cast<uint64_t>(index) < core_->slot_count ? core_->slots[index]
                                                                                               : nullptr;
}

// Tells whether text can be processed: the processor must be open in a mode other than a check,
// and the neutral charset must have its tables.
int CLingProc::TextState() const {
    if (core_ == nullptr) {
        return LP_NO_MEMORY;
    }
    const int mode = core_->open_mode;
    if (mode != LP_OPEN_CREATED && mode != LP_OPEN_READ_ONLY && mode != LP_OPEN_WRITE) {
        return LP_WRONG_STATE;
    }
    if (core_->slot_count == 0 || core_->slots[0]->charset == nullptr || !core_->slots[0]->charset->HasTables()) {
        return LP_WRONG_STATE;
    }
    return LP_OK;
}

// All word dictionaries, the neutral one included, share a single limit, and passing it empties
// every one of them, not just the largest. With a limit of 100, 60 and 41 learnt words make 101
// and both are forgotten, while exactly 100 is still accepted.
void CLingProc::ForgetLearntWhenFull() {
    // A read-only processor is never saved: what it learns from mail only grows, so past the
    // limit it goes back to the stored words, which keep their ids.
    if (core_ == nullptr || core_->open_mode != LP_OPEN_READ_ONLY) {
        return;
    }
    uint64_t learnt = 0;
    for (uint64_t i = 0; i < core_->slot_count; ++i) {
        LingModule* d = core_->slots[i]->dictionary;
        // The two learnt-word functions accept only instances of the word dictionary, so the
        // operation table is compared before each call.
        if (d != nullptr && d->ops == &kWordDictionaryOps) {
            learnt += WordDictionaryLearnt(d->instance);
        }
    }
    if (learnt <= learn_limit_) {
        return;
    }
    for (uint64_t i = 0; i < core_->slot_count; ++i) {
        LingModule* d = core_->slots[i]->dictionary;
        if (d != nullptr && d->ops == &kWordDictionaryOps) {
            WordDictionaryForgetLearnt(d->instance);
        }
    }
}
