/*
 * Opens libcrypto and libssl from this module's folder and fills a table of function slots for
 * each. A holder's constructor runs Load, which opens the library once, has BindTable point each
 * slot at an export, a fallback or a trap, and then marks the library as loaded for other threads.
 * The slots and binding results are shared by the whole module, and CountBindings and BindingOf
 * report from them. A failed load throws and leaves the library unmarked, so the next holder tries
 * again.
 */
#include "library_holders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "fallbacks.h"
#include "openssl_api.h"
#include "oxa/rtl/spin_lock.h"
#include "oxa/system/module_path.h"
#include "ssl_entry_tables.h"

namespace netweave {

namespace {

// Below 1.1.0 OpenSSL needs locking callbacks on several threads, which nothing here installs.
constexpr unsigned long kLowestAcceptedVersion = 0x10100000UL;

// Parallel arrays for one library: index i means the same function in slots, traps, names and
// bindings, so these need count entries in the same order.
struct Table {
    void** slots;
    void* const* traps;
    const char* const* names;
    std::size_t count;
    SlotBinding* bindings;
    ssl_fallbacks::FallbackTable (*fallbacks)();
};

// Static storage starts as zero, which is SlotBinding::Trap, so Trap must stay the first value of
// the enum.
SlotBinding g_crypto_bindings[ssl_tables::kCryptoCount];
SlotBinding g_ssl_bindings[ssl_tables::kSslCount];

const Table kCryptoTable{netweave_crypto_slots, netweave_crypto_traps, netweave_crypto_names,
                         ssl_tables::kCryptoCount, g_crypto_bindings, ssl_fallbacks::CryptoFallbacks};
const Table kSslTable{netweave_ssl_slots, netweave_ssl_traps, netweave_ssl_names, ssl_tables::kSslCount,
                      g_ssl_bindings, ssl_fallbacks::SslFallbacks};

// The result is signed so that -1 can mean an unknown name.
std::ptrdiff_t IndexOf(const Table& table, const char* name) {
    for (std::size_t i = 0; i < table.count; ++i) {
        if (std::strcmp(table.names[i], name) == 0) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Exports are bound first and fallbacks fill what is still trapped, so a real export wins over a
// shim. Binding again starts from the traps, so no address of an earlier library stays in a slot.
void BindTable(void* handle, const Table& table) {
    for (std::size_t i = 0; i < table.count; ++i) {
        table.slots[i] = table.traps[i];
        table.bindings[i] = SlotBinding::Trap;
        if (void* address = dlsym(handle, table.names[i])) {
            table.slots[i] = address;
            table.bindings[i] = SlotBinding::Direct;
        }
    }
    const ssl_fallbacks::FallbackTable fallbacks = table.fallbacks();
    for (std::size_t f = 0; f < fallbacks.count; ++f) {
        const ssl_fallbacks::Fallback& row = fallbacks.rows[f];
        const std::ptrdiff_t i = IndexOf(table, row.name);
        // Skips a row whose name has no slot, or whose slot the library or an earlier row has
        // filled.
        if (i < 0 || table.bindings[i] != SlotBinding::Trap) continue;
        void* found[ssl_fallbacks::kMaxSuccessors] = {};
        bool complete = true;
        for (std::size_t s = 0; s < ssl_fallbacks::kMaxSuccessors && row.successors[s]; ++s) {
            found[s] = dlsym(handle, row.successors[s]);
            complete = complete && found[s];
        }
        // A shim lacking a successor would call a null pointer, while the trap names the function
        // before it aborts. ERR_put_error needs three successors, so two found are not enough.
        if (!complete) continue;
        if (row.shim) {
            if (row.successor_slots) {
                // Copies nulls past the last successor too, so a shim's array must have
                // kMaxSuccessors places.
                for (std::size_t s = 0; s < ssl_fallbacks::kMaxSuccessors; ++s) row.successor_slots[s] = found[s];
            }
            table.slots[i] = row.shim;
        } else {
            table.slots[i] = found[0];
        }
        table.bindings[i] = SlotBinding::Fallback;
    }
}

struct LibraryRecord {
    void* g_module = nullptr;
    std::atomic<uint32_t> loaded{0};
    std::recursive_mutex mutex;

    ~LibraryRecord() {
        if (g_module) dlclose(g_module);
    }
};

struct CryptoTraits {
    static constexpr const char* kBaseName = "crypto";
    static int32_t Bind(void* handle) { return LibeayGetSymbols(handle); }
    static constexpr const char* kBindingFailure = "Error in 'LibeayGetSymbols(staticData.g_module)'";
};
struct SslTraits {
    static constexpr const char* kBaseName = "ssl";
    static int32_t Bind(void* handle) { return SsleayGetSymbols(handle); }
    static constexpr const char* kBindingFailure = "Error in 'SsleayGetSymbols(staticData.g_module)'";
};

// Created once under the module's spin lock; destroyed when the module goes, in the reverse order
// of creation, so libssl is closed before libcrypto.
template <typename Traits>
LibraryRecord& Record() {
    // There is one record per Traits, built in raw storage so that no constructor runs at module
    // load. Relaxed order is enough here because the spin lock orders the accesses.
    static constinit std::atomic<LibraryRecord*> record{nullptr};
    alignas(LibraryRecord) static unsigned char storage[sizeof(LibraryRecord)];
    oxa::StaticInitSpinLock lock;
    LibraryRecord* p = record.load(std::memory_order_relaxed);
    if (!p) {
        p = new (storage) LibraryRecord();
        struct Destroyer {
            ~Destroyer() { record.load()->~LibraryRecord(); }
        };
        // Constructing this object registers the destructor call that an object made by placement
        // new does not get by itself.
        static Destroyer destroyer;
        record.store(p, std::memory_order_relaxed);
    }
    return *p;
}

template <typename Traits>
void Load() {
    LibraryRecord& staticData = Record<Traits>();
    // The first test spares the mutex once the library is loaded; the second catches a thread that
    // waited while another did the loading.
    if (staticData.loaded.load(std::memory_order_acquire) == 1) return;
    std::lock_guard<std::recursive_mutex> guard(staticData.mutex);
    if (staticData.loaded.load(std::memory_order_acquire) == 1) return;
    std::string moduleFullPath;
    // SSLeay is the module's own hidden forwarder, so its address identifies this module rather
    // than libcrypto, even before anything is bound.
    if (oxa::GetModulePath(reinterpret_cast<const void*>(&SSLeay), moduleFullPath) < 0) {
        throw std::runtime_error("Error in 'oxa::GetModulePath(&SSLeay, moduleFullPath)'");
    }
    moduleFullPath = LibraryPathBeside(moduleFullPath, Traits::kBaseName);
    // RTLD_NOW reports unresolved functions here instead of at a later call. RTLD_LOCAL keeps the
    // library's names out of global lookup.
    void* handle = dlopen(moduleFullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error("Error in 'staticData.g_module.Open(moduleFullPath.c_str())'");
    staticData.g_module = handle;
    if (Traits::Bind(handle) < 0) {
        // Cleared before dlclose so that the record's destructor does not close the handle a
        // second time.
        staticData.g_module = nullptr;
        dlclose(handle);
        throw std::runtime_error(Traits::kBindingFailure);
    }
    // Stored last: a thread that reads 1 with acquire order also sees the filled slots.
    staticData.loaded.store(1, std::memory_order_release);
}

}  // namespace

CryptoLibraryHolder::CryptoLibraryHolder() { Load<CryptoTraits>(); }
SslLibraryHolder::SslLibraryHolder() { Load<SslTraits>(); }

int32_t LibeayGetSymbols(void* handle) {
    BindTable(handle, kCryptoTable);
    const std::ptrdiff_t version = IndexOf(kCryptoTable, "SSLeay");
    if (kCryptoTable.bindings[version] == SlotBinding::Trap) return -1;
    // Compares packed version numbers: 1.0.2 reports 0x1000200f, below 0x10100000, and is refused,
    // while 3.0.0 reports 0x30000000 and passes.
    if (reinterpret_cast<unsigned long (*)()>(kCryptoTable.slots[version])() < kLowestAcceptedVersion) return -1;
    return 0;
}

// Has no version test and does not refuse a library; a name left unfilled shows up when it is
// called.
int32_t SsleayGetSymbols(void* handle) {
    BindTable(handle, kSslTable);
    return 0;
}

BindingCounts CountBindings(TlsLibrary library) {
    const Table& table = library == TlsLibrary::Crypto ? kCryptoTable : kSslTable;
    BindingCounts counts;
    for (std::size_t i = 0; i < table.count; ++i) {
        switch (table.bindings[i]) {
            case SlotBinding::Direct: ++counts.direct; break;
            case SlotBinding::Fallback: ++counts.fallback; break;
            case SlotBinding::Trap: ++counts.trapped; break;
        }
    }
    return counts;
}

std::optional<SlotBinding> BindingOf(const std::string& name) {
    for (const Table* table : {&kCryptoTable, &kSslTable}) {
        const std::ptrdiff_t i = IndexOf(*table, name.c_str());
        if (i >= 0) return table->bindings[i];
    }
    return std::nullopt;
}

// "/opt/app/libx.so" with "ssl" gives "/opt/app/libssl.so", and "/libx.so" gives "/libssl.so"
// without a doubled slash. A path with no slash gives the bare file name.
std::string LibraryPathBeside(const std::string& module_path, const std::string& base_name) {
    const std::size_t slash = module_path.rfind('/');
    std::string folder;
    if (slash == 0) {
        folder = "/";
    } else if (slash != std::string::npos) {
        folder = module_path.substr(0, slash);
    }
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "lib" + base_name + ".so";
}

}  // namespace netweave

// Reached through the slot of a name that neither the library nor a fallback could fill.
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void netweave_ssl_trap(const char* name) {
    // write needs no stdio buffer or allocation in a process about to abort. The - 1 leaves out
    // the terminating zero.
    static const char kPrefix[] = "libnetweave: OpenSSL function not bound: ";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof(kPrefix) - 1);
    ignored = write(STDERR_FILENO, name, std::strlen(name));
    ignored = write(STDERR_FILENO, "\n", 1);
    std::abort();
}
