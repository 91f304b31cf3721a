/*
 * Starts, stops and questions the real-time library through the function table of an interface
 * object held in a library context. The probe and the data check build a context for one call and
 * drop it, while a start builds one that then lives on with the running instance. A start first
 * probes for another instance, reads the configuration and stamp sections from the base file,
 * binds the library and calls its start slot. Stop and the restart question find the context again
 * through the first pointer in the instance. Exceptions in these calls become integer codes at one
 * shared boundary.
 */
#include "VEXLantrel.h"

#include <fcntl.h>

#include <exception>
#include <memory>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "EngineBinding.h"
#include "fstorage/fstorage.h"
#include "lantrel/LantrelException.h"
#include "lantrel/LantrelInterface.h"
#include "plugin/PluginLoader.h"

// The host's environment reaches the library's start by a plain pointer cast, so both structures
// need the same layout. The size check catches an added or removed member, but not two members of
// equal size changing places.
static_assert(sizeof(LantrelHostEnvironment) == sizeof(lantrel::LantrelCallbacks));
static_assert(sizeof(HostCallback) == sizeof(lantrel::ResolverHook));

namespace {

constexpr uint32_t kConfigSection = 0x5f0001;
constexpr uint32_t kStampSection = 0x5f0000;
constexpr int kAlreadyStarted = 38;
constexpr int kNoInterface = 32;

struct ContextDeleter {
    void operator()(dynamic_context_t* context) const { DestroyDynamicContext(context); }
};
using ContextPtr = std::unique_ptr<dynamic_context_t, ContextDeleter>;

// The close still works on the storage object, so it comes before the destruction. A unique_ptr
// skips its deleter for null, so a failed creation reaches neither call.
struct StorageDeleter {
    void operator()(fstorage* storage) const {
        fstorage_close(storage);
        fstorage_destroy(storage);
    }
};
using StoragePtr = std::unique_ptr<fstorage, StorageDeleter>;

// The library's interface object is called by slot: it is another module's object.
template <typename F, typename... A>
__attribute__((no_sanitize("vptr"))) int CallSlot(PluginInterface* object, int slot, A... args) {
    // The object's first word points to its function table, and slots count from zero: slot 3 is
    // the fourth entry. Nothing checks F against the entry, so a wrong slot or signature still
    // compiles and fails only at run time.
    auto** table = *reinterpret_cast<void***>(object);
    return reinterpret_cast<F>(table[slot])(object, args...);
}

// A null context gives the same answer as a missing interface, which leaves callers a single case
// to test.
PluginInterface* FindLantrel(const dynamic_context_t* context) {
    return context != nullptr ? context_find_interface(context, lantrel::kLantrelInterfaceId) : nullptr;
}

// The instance begins with the address of the library context it was started with. The start
// compares that address with its own context to learn who owns it. Callers refuse a null instance
// beforehand, since it is dereferenced here.
dynamic_context_t* ContextOf(void* lantrel_context) {
    return *static_cast<dynamic_context_t**>(lantrel_context);
}

// A new library context for the working directory, logging where the host's environment says.
ContextPtr NewContext(const char* working_dir, const LantrelHostEnvironment* environment) {
    ContextPtr context(CreateDynamicContext(vex_get_allocator()));
    if (context == nullptr)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    // The copy is made before the old directory is freed, so a failed copy leaves the context
    // whole for its deleter. A null result is an error only when there was a text to copy; a null
    // working_dir simply gives a null directory.
    char* dir = VEXStrdupOrNull(context->allocator, working_dir);
    if (dir == nullptr && working_dir != nullptr)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    VEXFree(context->allocator, context->service_directory);
    context->service_directory = dir;
    context->log_callback = environment != nullptr && environment->log != nullptr
                                ? reinterpret_cast<VEXLogCallback>(environment->log)
                                : vex_get_log_callback();
    return context;
}

// The throwing form of FindLantrel, for use inside LantrelBoundary, which turns the exception into
// a code. Stop and the restart question test for null themselves and return 32.
PluginInterface* RequireLantrel(const dynamic_context_t* context, const char* name) {
    PluginInterface* object = FindLantrel(context);
    if (object == nullptr) {
        vex_log_error("%hs: Can't query Lantrel interface", name);
        throw VEXErrorException(kNoInterface);
    }
    return object;
}

// The boundary of every function: the real-time library's exception first, then the engine's,
// then everything else as an unexpected one.
template <typename F>
int LantrelBoundary(const char* name, F&& body) noexcept {
    try {
        return body();
    } catch (const lantrel::LantrelException& e) {
        vex_log_error("%hs: LantrelException: %hs", name, e.what());
        return 31;
    } catch (...) {
        // VEXExceptionCode is given no exception object, so it has to be called inside the
        // handler, while the exception is still the current one.
        return VEXExceptionCode(name, VEX_ERROR_INTERNAL);
    }
}

// The data of a section that holds at least `least` bytes, else null.
const void* SectionData(fstorage* storage, uint32_t id, size_t least, size_t* size) {
    fstorage_section* section = fstorage_find_section(storage, id);
    if (section == nullptr)
        return nullptr;
    const void* data = fstorage_section_get_data(section);
    const uint64_t length = fstorage_section_get_size(section);
    // With a least size of 8, a 4-byte section gives null and a 12-byte one passes; an empty
    // section fails whatever the least size. The caller's size is written only on success.
    if (data == nullptr || length == 0 || length < least)
        return nullptr;
    *size = static_cast<size_t>(length);
    // Nothing is copied here, so the caller keeps the storage open for as long as it uses the
    // pointer.
    return data;
}

}  // namespace

// Asks a freshly bound library about the working directory. The temporary context is destroyed on
// every way out, so nothing of the probe is left for a start to reuse. A null working_dir is let
// through here, unlike in VEXLantrelStartEx, and the answer counts only when the result is 0.
int VEXLantrelIsStarted(const LantrelStartConfig* config, const LantrelHostEnvironment* environment,
                        uint8_t* answer) {
    static const char kName[] = "VEXLantrelIsStarted";
    if (config == nullptr || config->base_path == nullptr || answer == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    return LantrelBoundary(kName, [&] {
        const ContextPtr context = NewContext(config->working_dir, environment);
        BindLantrelLibrary(vex_get_allocator(), context.get(), config->base_path, config->library_dir);
        PluginInterface* object = RequireLantrel(context.get(), kName);
        const int rc = CallSlot<lantrel::LantrelIsStartedFunction>(object, lantrel::kLantrelIsStartedSlot,
                                                                   config->working_dir, answer);
        if (rc != 0)
            throw VEXErrorException(rc);
        return 0;
    });
}

// The cell behind lantrel_context is read back here as well as filled, also after some failures.
// The caller therefore has to set it to null before the call.
int VEXLantrelStartEx(void* locator, void* caller_data, const LantrelStartConfig* config,
                      const LantrelHostEnvironment* environment, void** lantrel_context) {
    static const char kName[] = "VEXLantrelStartEx";
    if (lantrel_context == nullptr || config == nullptr || config->base_path == nullptr ||
        config->working_dir == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    // Declared outside the boundary so that it survives an exception in the body; the code after
    // the boundary can then tell whether the library had already stored this context.
    ContextPtr context;
    const int result = LantrelBoundary(kName, [&] {
        uint8_t running = 0;
        // The probe runs before anything is built here. When it fails or finds an instance, the
        // context is still null and the function returns without any clean-up.
        const int checked = VEXLantrelIsStarted(config, environment, &running);
        if (checked != 0) {
            vex_log_error("%hs. VEXLantrelIsStarted failed. Error code:%d", kName, checked);
            return checked;
        }
        if (running != 0) {
            vex_log_info("%hs. Lantrel already started. Only one instance of lantrel should be started", kName);
            return kAlreadyStarted;
        }
        context = NewContext(config->working_dir, environment);
        // The storage is local to the body, so it is gone before the context whose allocator it
        // uses. It also stays open across the start call, which receives pointers to its section
        // data.
        const StoragePtr storage(fstorage_create(context->allocator));
        if (storage == nullptr) {
            vex_log_error("%hs: fstorage_create failed", kName);
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        lantrel::LantrelConfigBlob blob{nullptr, 0};
        // These two stay null unless the base opens, and a missing section throws, so the library
        // is called with both the configuration and the stamp or with neither.
        const lantrel::LantrelConfigBlob* config_blob = nullptr;
        const uint64_t* stamp = nullptr;
        // Two sections are only read: a base the process may not write must still configure it.
        if (fstorage_connect(storage.get(), config->base_path, O_RDONLY, 0644, FSTORAGE_MODE_READ, nullptr) == 0) {
            blob.data = SectionData(storage.get(), kConfigSection, 1, &blob.size);
            if (blob.data == nullptr) {
                vex_log_error("%hs: no section with lantrel config in db. Error:%hs", kName,
                              fstorage_strerror(storage.get()));
                throw VEXErrorException(kNoInterface);
            }
            size_t stamp_size = 0;
            // The library reads a 64-bit stamp: a shorter section is none.
            stamp = static_cast<const uint64_t*>(SectionData(storage.get(), kStampSection, sizeof *stamp, &stamp_size));
            if (stamp == nullptr) {
                vex_log_error("%hs: no section with lantrel stamp in db. Error:%hs", kName,
                              fstorage_strerror(storage.get()));
                throw VEXErrorException(kNoInterface);
            }
            config_blob = &blob;
        } else {
            // A base that cannot be opened does not stop the start, which goes on without
            // configuration and stamp. A base that opens but lacks one of the sections ends it
            // with 32.
            vex_log_warning("%hs: can't open db with config. Error: %hs", kName, fstorage_strerror(storage.get()));
        }
        BindLantrelLibrary(vex_get_allocator(), context.get(), config->base_path, config->library_dir);
        PluginInterface* object = RequireLantrel(context.get(), kName);
        const int rc = CallSlot<lantrel::LantrelStartFunction>(object, lantrel::kLantrelStartSlot, locator,
                                                                caller_data, lantrel_context, reinterpret_cast<const lantrel::LantrelCallbacks*>(environment),
                                                                config->working_dir, config_blob, stamp);
        vex_log_info("%hs (%d)", kName, rc);
        // The instance's context holds the library context from now on; its stop releases it.
        if (*lantrel_context != nullptr && ContextOf(*lantrel_context) == context.get())
            context.release();
        // The library's code is returned as it is, without a throw. If the instance took the
        // context over, the pointer is empty by now, so the instance stays with the caller
        // whatever the code.
        return rc;
    });
    if (result == 0 || result == kAlreadyStarted || context == nullptr)
        return result;
    // An exception after the library took the library context over: stop what it stored. A
    // failure before that releases the context here.
    if (*lantrel_context != nullptr && ContextOf(*lantrel_context) == context.get()) {
        // Ownership is dropped before the stop because VEXLantrelStop destroys this same context;
        // otherwise the unique_ptr would destroy it a second time on return.
        context.release();
        VEXLantrelStop(*lantrel_context);
        *lantrel_context = nullptr;
    }
    return result;
}

int VEXLantrelStart(void* locator, const LantrelStartConfig* config, const LantrelHostEnvironment* environment,
                    void** context) {
    return VEXLantrelStartEx(locator, nullptr, config, environment, context);
}

int VEXLantrelStop(void* lantrel_context) {
    static const char kName[] = "VEXLantrelStop";
    if (lantrel_context == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    return LantrelBoundary(kName, [&] {
        dynamic_context_t* context = ContextOf(lantrel_context);
        if (context == nullptr) {
            vex_log_error("VEXLantrelStop: Invalid lantrel context. Multiple stop calling is possible");
            return kNoInterface;
        }
        PluginInterface* object = FindLantrel(context);
        if (object == nullptr) {
            vex_log_error("VEXLantrelStop: Can't query Lantrel interface");
            return kNoInterface;
        }
        // The interface object was found in the library context, so that context has to outlive
        // this call. It is then destroyed whatever the code, which means a stop that reports
        // failure cannot be repeated on the same instance.
        const int rc = CallSlot<lantrel::LantrelStopFunction>(object, lantrel::kLantrelStopSlot, lantrel_context);
        if (context->allocator != nullptr)
            DestroyDynamicContext(context);
        vex_log_info("VEXLantrelStop (%d)", rc);
        return rc;
    });
}

// Uses the library context the instance already holds, so nothing is created or released. The base
// path is passed on unchecked, null included.
int VEXLantrelNeedRestart(void* lantrel_context, const char* base_path, uint8_t* answer) {
    static const char kName[] = "VEXLantrelNeedRestart";
    if (lantrel_context == nullptr || answer == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    return LantrelBoundary(kName, [&] {
        PluginInterface* object = FindLantrel(ContextOf(lantrel_context));
        if (object == nullptr) {
            vex_log_error("Can't query Lantrel interface");
            return kNoInterface;
        }
        const int rc = CallSlot<lantrel::LantrelNeedRestartFunction>(object, lantrel::kLantrelNeedRestartSlot,
                                                                      lantrel_context, base_path, answer);
        vex_log_info("VEXLantrelNeedRestart (%d) %hs", rc, *answer != 0 ? "yes" : "no");
        return rc;
    });
}

int VEXLantrelVerifyData(const void* data, size_t size, void* out) {
    static const char kName[] = "VEXLantrelVerifyData";
    if (data == nullptr || size == 0 || out == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    return LantrelBoundary(kName, [&] {
        const ContextPtr context(CreateDynamicContext(vex_get_allocator()));
        if (context == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        // Only the low byte of the loader's answer is tested: 0x0100 counts as a failure, 0x0001
        // as a success.
        if ((load_plugin_library(context.get(), vex_get_allocator(), lantrel::kLantrelLibraryId, "InitLibrary",
                                 nullptr, 0) &
             0xff) == 0) {
            vex_log_error("Error during lantrel initialization");
            throw VEXErrorException(kNoInterface);
        }
        PluginInterface* object = FindLantrel(context.get());
        if (object == nullptr) {
            vex_log_error("Can't query Lantrel interface");
            throw VEXErrorException(kNoInterface);
        }
        return CallSlot<lantrel::LantrelVerifyDataFunction>(object, lantrel::kLantrelVerifyDataSlot, data, size,
                                                             out);
    });
}
