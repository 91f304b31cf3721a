/*
 * Wraps a linguistic processor in a handle that plain functions can use. cf_lingproc_create
 * allocates the handle and has the caller's LingEnvironment make the processor; lp_create or
 * lp_open then brings it up, and lp_close undoes both steps. The two text calls share Process,
 * which returns a separately owned result. The mode-specific open calls, lp_save and the
 * processing step of Process turn exceptions into a null or an error code.
 */
#include "CFLingProc.h"

#include <new>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"

// The default flags have bit 0x4000 set and bit 0x10000 clear, so lp_create with this record
// passes true and then false as the last two arguments of Create.
void lp_init_default_config(CFLingProcConfig* config) {
    config->settingA = 2;
    config->settingB = 1;
    config->maxWords = 5000;
    config->flags = 0x7900;
}

// Returns a handle whose processor is configured but neither created nor opened yet; lp_create and
// lp_open do that next. The config is read without a null check, so callers must pass one.
CFLingProc* cf_lingproc_create(const VEXAllocator* allocator, const LingEnvironment* environment,
                               const CFLingProcConfig* config) {
    static const char kName[] = "cf_lingproc_create";
    auto* wrapper = static_cast<CFLingProc*>(VEXCalloc(allocator, sizeof(CFLingProc)));
    if (wrapper == nullptr) {
        vex_log_error("%hs: VEXCalloc failed to allocate memory", kName);
        return nullptr;
    }
    wrapper->allocator = allocator;
    LingPort* port = nullptr;
    if (environment != nullptr && environment->make != nullptr) {
        // An exception from make is treated like a null result, so both reach the branch below
        // that frees the wrapper.
        try {
            port = environment->make(allocator, environment->environment);
        } catch (...) {
            port = nullptr;
        }
    }
    if (port == nullptr) {
        vex_log_error("%hs: placement new failed to allocate memory for CLingProc object", kName);
        VEXFree(allocator, wrapper);
        return nullptr;
    }
    wrapper->processor = port;
    // The record is copied because lp_close needs its destroy function later, when the caller's
    // own record may be gone. The pointer is not null here, since a port exists only if the
    // environment was there to make it.
    wrapper->environment = *environment;
    port->SetMaxWords(config->maxWords);
    vex_log_debug("%hs: SetMaxWords ok", kName);
    port->SetFlags(config->flags);
    vex_log_debug("%hs: SetFlags ok", kName);
    return wrapper;
}

CFLingProc* lp_create(const VEXAllocator* allocator, const LingEnvironment* environment,
                      const CFLingProcConfig* config) {
    CFLingProc* wrapper = cf_lingproc_create(allocator, environment, config);
    if (wrapper == nullptr) {
        return nullptr;
    }
    // A nonzero code means failure. lp_close then calls Close on a processor that was never fully
    // created, so a LingPort must accept that.
    if (wrapper->processor->Create(config->settingA, config->settingB, (config->flags & 0x4000) != 0,
                                   (config->flags & 0x10000) != 0) != 0) {
        lp_close(wrapper);
        return nullptr;
    }
    return wrapper;
}

// Opens with the default settings, not with settings from the caller. Exceptions pass through to
// the caller; the mode-specific functions below are the ones that catch them.
CFLingProc* lp_open(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage, int mode) {
    static const char kName[] = "lp_open";
    CFLingProcConfig config;
    lp_init_default_config(&config);
    vex_log_debug("%hs: lp_init_default_config ok", kName);
    CFLingProc* wrapper = cf_lingproc_create(allocator, environment, &config);
    vex_log_debug("%hs: cf_lingproc_create ok", kName);
    if (wrapper == nullptr) {
        return nullptr;
    }
    const int code = wrapper->processor->Open(mode, storage);
    if (code != 0) {
        lp_close(wrapper);
        vex_log_error("%hs: lp failed to open. Open mode was: %d. Error code: %d", kName, mode, code);
        return nullptr;
    }
    return wrapper;
}

CFLingProc* lp_open_ro(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage) {
    try {
        return lp_open(allocator, environment, storage, 2);
    } catch (...) {
        vex_log_error("%hs: lp_open failed due to internal exception", "lp_open_ro");
        return nullptr;
    }
}

CFLingProc* lp_open_rw(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage) {
    try {
        return lp_open(allocator, environment, storage, 3);
    } catch (...) {
        return nullptr;
    }
}

// In place, read-only: a type-4 opening only checks a base, and its processor lemmatises nothing.
CFLingProc* lp_open_shared(const VEXAllocator* allocator, const LingEnvironment* environment, fstorage* storage) {
    try {
        // Uses the same mode as lp_open_ro, but logs nothing when an exception is caught.
        return lp_open(allocator, environment, storage, 2);
    } catch (...) {
        return nullptr;
    }
}

void lp_set_languages_used(CFLingProc* wrapper, int flag) {
    if (wrapper != nullptr && wrapper->processor != nullptr) {
        wrapper->processor->SetLanguagesUsed(flag != 0);
    }
}

// Each failure gives 1, whatever code or exception the processor produced, and compact sets both
// flags of Save.
int lp_save(CFLingProc* wrapper, fstorage* storage, int compact) {
    if (wrapper == nullptr || wrapper->processor == nullptr) {
        return 1;
    }
    try {
        return wrapper->processor->Save(storage, compact != 0, compact != 0) == 0 ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void lp_close(CFLingProc* wrapper) {
    if (wrapper == nullptr) {
        return;
    }
    // The order matters: the processor is closed before it is destroyed, and the wrapper goes last
    // because it holds the allocator and the destroy function used here. An environment that
    // supplies make must therefore supply destroy too.
    if (wrapper->processor != nullptr) {
        wrapper->processor->Close();
        wrapper->environment.destroy(wrapper->allocator, wrapper->processor);
    }
    VEXFree(wrapper->allocator, wrapper);
}

namespace {

// The caller owns the returned holder and must release it with lp_free_result before closing the
// wrapper, whose allocator is needed for that. Null means bad arguments or any failure on the way.
LingResultHolder* Process(CFLingProc* wrapper, uint64_t maximum, const char* text, int64_t length,
                          const char* second, uint64_t secondLength, bool parts) {
    if (wrapper == nullptr || wrapper->processor == nullptr || text == nullptr) {
        return nullptr;
    }
    auto* holder = static_cast<LingResultHolder*>(VEXCalloc(wrapper->allocator, sizeof(LingResultHolder)));
    if (holder == nullptr) {
        return nullptr;
    }
    holder->result = vex::New<LingResult>(wrapper->allocator, wrapper->allocator);
    if (holder->result == nullptr) {
        VEXFree(wrapper->allocator, holder);
        return nullptr;
    }
    int code;
    try {
        // The maximum counts only for the two-part call; the single text call gets the largest
        // 64-bit value in its place.
        LingTextInput input(wrapper->allocator, parts ? maximum : UINT64_MAX);
        code = parts ? input.LoadTexts(text, static_cast<uint64_t>(length), second, secondLength, 0)
                     : input.SetText(text, length, 0);
        if (code == 0) {
            code = wrapper->processor->Process(input, holder->result, 0x80000000u);
        }
    } catch (...) {
        // Mapping the exception to a code lets the check below release the holder and its result
        // on each failure path.
        code = 1;
    }
    if (code != 0) {
        lp_free_result(wrapper, holder);
        return nullptr;
    }
    return holder;
}

}  // namespace

LingResultHolder* lp_process_text(CFLingProc* wrapper, const char* text, int64_t length) {
    return Process(wrapper, 0, text, length, nullptr, 0, false);
}

LingResultHolder* lp_process_parts(CFLingProc* wrapper, uint64_t maximum, const char* text, uint64_t length,
                                   const char* second, uint64_t secondLength) {
    // The length travels as a signed value and is cast back in Process, which leaves it unchanged.
    return Process(wrapper, maximum, text, static_cast<int64_t>(length), second, secondLength, true);
}

void lp_free_result(CFLingProc* wrapper, LingResultHolder* holder) {
    if (wrapper == nullptr || holder == nullptr) {
        return;
    }
    vex::Delete(wrapper->allocator, holder->result);
    VEXFree(wrapper->allocator, holder);
}
