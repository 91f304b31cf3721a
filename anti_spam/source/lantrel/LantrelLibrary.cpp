// The real-time library's entry: its exports, InitLibrary and the interface object a host reaches
// by slot.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "lantrel/DeliveryRecords.h"
#include "lantrel/LantrelException.h"
#include "lantrel/LantrelInterface.h"
#include "lantrel/LantrelText.h"
#include "plugin/INonCopyable.h"
#include "plugin/PluginInterface.h"
#include "plugin/PluginLoader.h"
#include "vex_export.h"

namespace lantrel {
namespace {

constexpr uint32_t kEngineLibraryId = 16;
constexpr uint32_t kCodePageLibraryId = 8;
// Must stay equal to the name LantrelDataProvider::Init locks, or LantrelIsStarted would look at
// the wrong file.
constexpr char kLockFileName[] = "lantrel.lock";

// What an exception at the interface answers, logged with the operation's name.
int CaughtAtInterface(const char* operation) {
    try {
        // Raises the current exception again, so this may be called only from a catch block.
        // LantrelException derives from VEXErrorException, so its handler has to come first to be
        // reached.
        throw;
    } catch (const LantrelException& e) {
        vex_log_error("%hs: LantrelException: %hs", operation, e.what());
        return 31;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: LantrelException: %hs. Code: %d", operation, e.what(), e.code);
        // The exception's own code is kept here: a refused allocation, for example, answers 3.
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Std exception %hs", operation, e.what());
        return 31;
    } catch (...) {
        vex_log_error("%hs. unknown exception", operation);
        return 31;
    }
}

// The host calls these operations by slot number, and the order in which the new virtual methods
// are declared decides the slots. It must match LantrelSlot, with LantrelStart at 4 and
// LantrelVerifyData at 8, so inserting or moving one would make hosts call the wrong method.
class LantrelInterfaceImpl : public PluginInterface, public INonCopyable {
public:
    LantrelInterfaceImpl(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}

    // Slots 4 to 8. The instance's modules are not part of this library yet: the operations that
    // need them answer 31, as for a context without modules.
    virtual int LantrelStart(void*, void*, void** context, const LantrelCallbacks*, const char*,
                             const LantrelConfigBlob*, const uint64_t*) {
        // Cleared so that the caller is not left with an old pointer beside the error code.
        if (context != nullptr) *context = nullptr;
        return NoModules("LantrelStart");
    }
    virtual int LantrelStop(void*) { return NoModules("LantrelStop"); }
    virtual int LantrelNeedRestart(void*, const char*, uint8_t* restart) {
        if (restart != nullptr) *restart = 0;
        return NoModules("LantrelNeedRestart");
    }
    virtual int LantrelIsStarted(const char* working_dir, uint8_t* started);
    virtual int LantrelVerifyData(const void* data, size_t size, uint8_t* valid);
    virtual uint32_t VersionMajor() { return 6; }
    virtual uint32_t VersionMinor() { return 1; }
    virtual uint32_t VersionCrFix() { return 1; }
    virtual uint32_t VersionBuild() { return 27; }
    // Spells out the four numbers above, so they must change together. The overrides below forward
    // to these methods, which keeps both sets of answers the same.
    virtual const char* VersionString() { return "6.1.1.27"; }

    uint32_t Major() override { return VersionMajor(); }
    uint32_t Minor() override { return VersionMinor(); }
    uint32_t CrFix() override { return VersionCrFix(); }
    uint32_t Build() override { return VersionBuild(); }
    const char* Text() override { return VersionString(); }

private:
    static int NoModules(const char* operation) {
        vex_log_error("%hs: no modules, internal error", operation);
        return 31;
    }
};

// Tests the lock and not the mere presence of the file: the system drops a lock when its holder
// dies, so a file left by a crash still answers 0. The return code tells only whether the question
// could be answered; the answer itself is in started.
int LantrelInterfaceImpl::LantrelIsStarted(const char* working_dir, uint8_t* started) {
    if (started == nullptr) return 1;
    *started = 0;
    if (working_dir == nullptr) return 1;
    try {
        // Written as lantrel::Text because the inherited method Text hides the type's name inside
        // this class.
        const lantrel::Text path = AppendPathName(allocator_, working_dir, kLockFileName);
        // Without O_CREAT the question leaves no file behind. This open is separate from the
        // instance's own, so the lock conflicts even when that instance runs in the same process.
        const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0) {
            // No lock file means no instance, and the answer 0 is already stored.
            if (errno == ENOENT) return 0;
            vex_log_error("%hs:can't open %s(%hs)", "LantrelIsStarted", path.c_str(), strerror(errno));
            return 3;
        }
        // Closing gives a granted lock back at once.
        *started = flock(file, LOCK_EX | LOCK_NB) != 0 ? 1 : 0;
        close(file);
        return 0;
    } catch (...) {
        return CaughtAtInterface("LantrelIsStarted");
    }
}

int LantrelInterfaceImpl::LantrelVerifyData(const void* data, size_t size, uint8_t* valid) {
    if (data == nullptr || size == 0 || valid == nullptr) return 1;
    *valid = 0;
    try {
        dwc::ServerBasesOperation operation(allocator_);
        // The size is tested before the cast, since a value above INT64_MAX would turn negative.
        // Data that is merely cut short also answers 1, because only a finished decode is
        // accepted.
        if (size > static_cast<size_t>(INT64_MAX) ||
            operation.Decode(static_cast<const uint8_t*>(data), static_cast<int64_t>(size)).status != dwc::kCodecDone)
            return 1;
        // The verificator is not part of this library yet.
        vex_log_error("%hs: no verificator, internal error", "LantrelVerifyData");
        return 16;
    } catch (const VEXErrorException& e) {
        // Handled here and not by CaughtAtInterface because unexpected exceptions answer 16 in
        // this operation, not 31.
        vex_log_error("%hs: VEXErrorException: %hs", "LantrelVerifyData", e.what());
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std::exception: %hs", "LantrelVerifyData", e.what());
        return 16;
    } catch (...) {
        vex_log_error("%hs. unknown exception", "LantrelVerifyData");
        return 16;
    }
}

PluginInterface* CreateLantrelInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    // The first allocator provides the object's memory; the second is passed on to its
    // constructor.
    return vex::NewOrThrow<LantrelInterfaceImpl>(allocator, allocator, context);
}

}  // namespace
}  // namespace lantrel

VEX_EXPORT_C int LibraryId() { return static_cast<int>(lantrel::kLantrelLibraryId); }
// These three must agree with the first three numbers that the interface object reports.
VEX_EXPORT_C int LoaderVersionMajor() { return 6; }
VEX_EXPORT_C int LoaderVersionMinor() { return 1; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 1; }

// Answers 1 for success and 0 for failure, the reverse of the interface's operations. The steps
// depend on their order: the globals come first, then the two libraries, and the interface is
// registered only when all of that has worked. Only the low byte of a load result counts, so 0x100
// would be a failure.
VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                             uint32_t count) {
    // LantrelException takes its message's memory from the process allocator, so the globals must
    // be set before anything that may throw it.
    if (!init_library_globals(context, allocator)) return 0;
    // The compiler and the version checks find the engine's interfaces in this same context.
    if ((load_plugin_library(context, allocator, lantrel::kEngineLibraryId, "InitLibrary", locations, count) & 0xFF) ==
            0 ||
        (load_plugin_library(context, allocator, lantrel::kCodePageLibraryId, "InitLibrary", locations, count) &
         0xFF) == 0)
        return 0;
    // The interface is registered under this library's id, so the context must already have a slot
    // for it.
    if (context_get_library_slot(context, lantrel::kLantrelLibraryId) == nullptr) return 0;
    return context_register_interface(context, lantrel::kLantrelInterfaceId, lantrel::kLantrelLibraryId,
                                      lantrel::CreateLantrelInterface) != 0
               ? 1
               : 0;
}
