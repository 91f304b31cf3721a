#pragma once

// How a host drives the real-time library: the interface object that InitLibrary registers in the
// library context, reached by slot (it is another library's object), and the records passed to it.

#include <stddef.h>
#include <stdint.h>

namespace lantrel {

inline constexpr uint32_t kLantrelLibraryId = 9;
inline constexpr uint64_t kLantrelInterfaceId = 905020000;

// Slots of the interface's main table, after the two destructors, GetAllocator and SetLogLevel.
enum LantrelSlot : int {
    kLantrelStartSlot = 4,
    kLantrelStopSlot = 5,
    kLantrelNeedRestartSlot = 6,
    kLantrelIsStartedSlot = 7,
    kLantrelVerifyDataSlot = 8,
};

// {function, object}: a host hook the library calls back.
struct ResolverHook {
    void* function;
    void* object;
};

// The host's hooks, owned by the host for as long as the instance runs.
struct LantrelCallbacks {
    void* log;
    ResolverHook* dns;  // not used by the library
    ResolverHook* host_resolver;
    ResolverHook* proxy_resolver;
};

struct LantrelConfigBlob {
    const void* data;
    size_t size;
};

// The operations, with the interface object first. A started instance's context is a record whose
// first field is the library context the interface lives in.
//   Start(owner, factory or null, out context, callbacks or null, working directory,
//         configuration or null, offline base time stamp or null) -> code; 38 when another
//         instance holds the working directory's lock
//   Stop(context) -> code, frees the context
//   NeedRestart(context, bases path, out answer) -> code
//   IsStarted(working directory, out answer) -> code
//   VerifyData(data, size, out) -> code
using LantrelStartFunction = int (*)(void* self, void* owner, void* factory, void** context,
                                     const LantrelCallbacks* callbacks, const char* working_dir,
                                     const LantrelConfigBlob* config, const uint64_t* stamp);
using LantrelStopFunction = int (*)(void* self, void* context);
using LantrelNeedRestartFunction = int (*)(void* self, void* context, const char* base_path, uint8_t* answer);
using LantrelIsStartedFunction = int (*)(void* self, const char* working_dir, uint8_t* answer);
using LantrelVerifyDataFunction = int (*)(void* self, const void* data, size_t size, void* out);

}  // namespace lantrel
