// The stand-in real-time library: library id 9, one interface object with the five operations a
// host calls, the instance lock as a non-blocking exclusive flock on the working directory's lock
// file, and a record of what it was given.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "DIdavo/VEXError.h"
#include "fake_realtime/control.h"
#include "lantrel/LantrelException.h"
#include "plugin/INonCopyable.h"
#include "plugin/PluginInterface.h"
#include "vex_export.h"

namespace {

// Static storage starts zeroed, so an unscripted library starts with code 0, throws nothing and
// answers that no restart is needed.
FakeRealtimeControl g_control;

// LantrelStart builds this in memory from the library's allocator and LantrelStop frees it there.
// It owns the descriptor in lock: the flock lasts until that descriptor is closed.
struct InstanceContext {
    dynamic_context_t* context;  // first, as a host reads it
    int lock;
};

// Both "/tmp/a" and "/tmp/a/" give "/tmp/a/lantrel.lock", while an empty dir gives the bare name,
// relative to the current directory. dir must not be null, so callers check it first.
std::string LockPath(const char* dir) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + kFakeRealtimeLockName;
}

class FakeLantrel : public PluginInterface, public INonCopyable {
public:
    FakeLantrel(const VEXAllocator* allocator, dynamic_context_t* context) : PluginInterface(allocator, context) {}

    virtual int LantrelStart(void* owner, void* factory, void** out, const lantrel::LantrelCallbacks* callbacks,
                             const char* working_dir, const lantrel::LantrelConfigBlob* config,
                             const uint64_t* stamp) {
        if (out == nullptr || working_dir == nullptr)
            return 1;
        const int lock = open(LockPath(working_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0)
            return 3;
        // A flock belongs to the open file description, so a second start on the same directory
        // gets 38 even from within the same process. Nothing is recorded before this point, which
        // keeps refused starts out of start_calls.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            return 38;
        }
        FakeRealtimeControl& c = g_control;
        ++c.start_calls;
        c.locator = owner;
        c.caller_data = factory;
        c.had_callbacks = callbacks != nullptr;
        c.callbacks = callbacks != nullptr ? *callbacks : lantrel::LantrelCallbacks{};
        snprintf(c.working_dir, sizeof c.working_dir, "%s", working_dir);
        c.had_config = config != nullptr;
        c.config_size = config != nullptr ? config->size : 0;
        // config_size keeps the full length while the copy stops at the block's 65536 bytes: a
        // config of 70000 bytes records 70000 and its first 65536 bytes.
        if (config != nullptr)
            memcpy(c.config, config->data, std::min(config->size, sizeof c.config));
        c.had_stamp = stamp != nullptr;
        if (stamp != nullptr)
            memcpy(c.stamp, stamp, sizeof c.stamp);
        c.log_level = GetContext()->log_level;
        void* memory = VEXMalloc(allocator_, sizeof(InstanceContext));
        if (memory == nullptr) {
            close(lock);
            return 3;
        }
        *out = new (memory) InstanceContext{GetContext(), lock};
        // By now *out is set and the lock is held, so a caller that catches the exception, or gets
        // a nonzero start_code, still has a context that LantrelStop must release.
        if (c.throw_on_start != 0)
            throw lantrel::LantrelException(c.throw_text);
        return c.start_code;
    }

    virtual int LantrelStop(void* context) {
        if (context == nullptr)
            return 31;
        ++g_control.stop_calls;
        auto* instance = static_cast<InstanceContext*>(context);
        // Closing the only descriptor gives up the flock, so the directory can be started again.
        close(instance->lock);
        VEXFree(allocator_, instance);
        return 0;
    }

    virtual int LantrelNeedRestart(void* context, const char*, uint8_t* answer) {
        ++g_control.need_restart_calls;
        if (context == nullptr || answer == nullptr)
            return 31;
        *answer = g_control.need_restart_answer;
        return g_control.need_restart_code;
    }

    virtual int LantrelIsStarted(const char* working_dir, uint8_t* answer) {
        ++g_control.is_started_calls;
        *answer = 0;
        if (working_dir == nullptr)
            return 1;
        // Without O_CREAT the probe leaves no lock file behind, and a missing file simply means
        // not started. If the probe does get the lock, the close below drops it again at once.
        const int file = open(LockPath(working_dir).c_str(), O_RDWR | O_CLOEXEC);
        if (file < 0)
            return errno == ENOENT ? 0 : 3;
        *answer = flock(file, LOCK_EX | LOCK_NB) != 0 ? 1 : 0;
        close(file);
        return 0;
    }

    virtual int LantrelVerifyData(const void*, size_t, void*) { return 0; }

    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

// Runs as the factory registered by InitLibrary. A failed allocation is reported by exception, not
// by a null object.
PluginInterface* CreateLantrel(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(FakeLantrel));
    if (memory == nullptr)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) FakeLantrel(allocator, context);
}

}  // namespace

VEX_EXPORT_C FakeRealtimeControl* FakeRealtimeControlBlock() {
    return &g_control;
}

VEX_EXPORT_C int LibraryId() {
    return 9;
}
VEX_EXPORT_C int LoaderVersionMajor() {
    return 6;
}
VEX_EXPORT_C int LoaderVersionMinor() {
    return 1;
}
VEX_EXPORT_C int LoaderVersionCrFix() {
    return 1;
}

// Answers 1 on success and 0 on failure. The VEXErrorException is turned into 0 here so that it
// does not cross the C interface.
VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation*, uint32_t) {
    if (!init_library_globals(context, allocator))
        return 0;
    ++g_control.init_calls;
    try {
        return context_register_interface(context, lantrel::kLantrelInterfaceId, lantrel::kLantrelLibraryId,
                                          CreateLantrel) != 0
                   ? 1
                   : 0;
    } catch (const VEXErrorException&) {
        return 0;
    }
}
