// The process-wide engine settings and the binding of engine libraries from plug-in information.

#include <string.h>

#include <exception>

#include "EngineBinding.h"
#include "PluginsInformation.h"
#include "plugin/PluginLoader.h"

namespace {

constexpr char kMapFileV1[] = "pqm.map";
constexpr char kMapFileV2[] = "pqm2.map";
// Thrown by BindLantrelLibrary when the loader reports that the library was not bound.
constexpr int kLantrelBindFailure = 32;

// Set up by the first VEXEngineCreate, from one thread, before any base is loaded.
struct EngineState {
    // Turns true only after all the texts below are built, so a failed creation can simply be
    // tried again.
    bool created = false;
    const VEXAllocator* allocator = nullptr;
    char* service_dir = nullptr;
    char* map_file_v1 = nullptr;
    char* map_file_v2 = nullptr;
};
EngineState g_state;

// Before the first creation, and after a destroy, there is no stored allocator and the
// library-wide one is used.
const VEXAllocator* ProcessAllocator() {
    return g_state.allocator != nullptr ? g_state.allocator : vex_get_allocator();
}

void FreeStateTexts() {
    // The shared paths are withdrawn before their texts are freed, so that nothing set from these
    // strings can refer to released memory.
    SetDynamicContextPaths(nullptr, nullptr, nullptr);
    const VEXAllocator* allocator = ProcessAllocator();
    // Each pointer is reset after its release, which makes repeated calls harmless. That matters
    // because creation calls this at its start and again when it fails.
    for (char** text : {&g_state.service_dir, &g_state.map_file_v1, &g_state.map_file_v2}) {
        if (*text != nullptr) {
            VEXFree(allocator, *text);
            *text = nullptr;
        }
    }
}

// Compares the members, not the addresses, so a caller may pass a fresh copy of the same allocator
// structure.
bool SameAllocator(const VEXAllocator* a, const VEXAllocator* b) {
    return a->alloc == b->alloc && a->realloc == b->realloc && a->free == b->free && a->user == b->user;
}

// The directory given again: equal to the stored one, or to it without its trailing "/".
bool SameServiceDir(const char* given) {
    const char* stored = g_state.service_dir;
    const size_t n = strlen(stored);
    // The stored text ends with a separator. With /opt/vex/ stored, n is 9; a given /opt/vex has
    // length 8, and 8 + 1 equals 9 while the first 8 characters match, so it is accepted.
    return strcmp(given, stored) == 0 || (strlen(given) + 1 == n && strncmp(given, stored, n - 1) == 0);
}

// Reached only while the engine is created; it changes no state. A null allocator is refused here
// even though the first creation accepts one and takes the default.
int CheckRepeatedCreate(const VEXAllocator* allocator, const char* service_dir) {
    if (allocator == nullptr) {
        vex_log_error(
            "VEX Engine has already been created. To re-create it cancel all pending VEX engine's job and "
            "call "
            "VEXEngineDestroy method");
        return VEX_ERROR_ENGINE_INIT;
    }
    if (!SameAllocator(allocator, ProcessAllocator())) {
        vex_log_error(
            "VEX Engine has already been created. Given allocator must be identifing with allocator given at "
            "previous VEXEngineCreate");
        return VEX_ERROR_ENGINE_INIT;
    }
    if (SameServiceDir(service_dir)) {
        return VEX_OK;
    }
    vex_log_error(
        "VEX Engine has already been created with different service dir directory. To re-create it cancel "
        "all "
        "pending VEX engine's job and call VEXEngineDestroy method");
    return VEX_ERROR_ENGINE_INIT;
}

// A fresh location array of `count` entries, stored in the context at once so that the context
// frees it whatever happens next.
PluginLocation* NewContextLocations(dynamic_context_t* context, const VEXAllocator* allocator,
                                    uint32_t count) {
    auto* array = static_cast<PluginLocation*>(VEXCalloc(allocator, count * sizeof(PluginLocation)));
    // A null result is an error only when entries were asked for.
    if (array == nullptr && count > 0) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    context->plugin_locations = array;
    context->plugin_location_count = static_cast<int32_t>(count);
    return array;
}

// Frees the path of each entry before the array that holds them. The null pointer and zero count
// left behind keep a later call or the context's own cleanup from freeing them again.
void ClearContextLocations(dynamic_context_t* context) {
    if (context->plugin_locations != nullptr) {
        for (int32_t i = 0; i < context->plugin_location_count; ++i) {
            VEXFree(context->allocator, context->plugin_locations[i].path);
        }
        VEXFree(context->allocator, context->plugin_locations);
    }
    context->plugin_locations = nullptr;
    context->plugin_location_count = 0;
}

}  // namespace

int VEXEngineCreate(const VEXAllocator* allocator, VEXLogCallback log_callback, const char* service_dir) {
    static const char kName[] = "VEXEngineCreate";
    if (service_dir == nullptr || service_dir[0] == '\0') {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    // A repeat is only checked against the stored settings. The log callback given with it is not
    // installed.
    if (g_state.created) {
        return CheckRepeatedCreate(allocator, service_dir);
    }
    const int result = CatchToCode(kName, VEX_ERROR_INTERNAL, [&] {
        // Texts go before the allocator is switched, because they must be freed by the one that
        // allocated them.
        FreeStateTexts();
        g_state.allocator = allocator != nullptr ? allocator : vex_default_allocator();
        vex_set_allocator(g_state.allocator);
        if (log_callback != nullptr) {
            vex_set_log_callback(log_callback);
        }
        // Joined with nothing, the directory gains its trailing "/".
        g_state.service_dir = JoinLibraryPath(g_state.allocator, service_dir, nullptr, 0);
        // The length passed leaves out the terminating zero: sizeof is 8 for pqm.map, so 7
        // characters are joined.
        g_state.map_file_v1 =
            JoinLibraryPath(g_state.allocator, g_state.service_dir, kMapFileV1, -1 + sizeof kMapFileV1);
        g_state.map_file_v2 =
            JoinLibraryPath(g_state.allocator, g_state.service_dir, kMapFileV2, -1 + sizeof kMapFileV2);
        SetDynamicContextPaths(g_state.map_file_v1, g_state.map_file_v2, g_state.service_dir);
        g_state.created = true;
        vex_log_info("%hs succeeded", kName);
        return static_cast<int>(VEX_OK);
    });
    // Drops whatever texts were built before the failure. The created flag is still false, so the
    // next call runs the full setup.
    if (result != VEX_OK) {
        FreeStateTexts();
    }
    return result;
}

int VEXEngineDestroy() {
    // Has to precede the reset of the stored allocator, which is needed to free the texts.
    FreeStateTexts();
    g_state.allocator = nullptr;
    vex_set_allocator(nullptr);
    vex_reset_default_allocator();
    vex_log_info("VEXEngineDestroy");
    g_state.created = false;
    return VEX_OK;
}

bool InitVEXEngine(dynamic_context_t* context, const VEXAllocator* allocator,
                   const dwc::VexPluginsInformation& information) {
    static const char kName[] = "InitVEXEngine";
    ClearContextLocations(context);
    TEString<char> working_dir(allocator);
    bool has_working_dir = false;
    uint32_t count = 0;
    // The first pass only collects the working folder and the array size. Finishing it before any
    // path is built lets a folder given in a late element apply to the libraries of earlier ones;
    // if several are given, the last one counts.
    for (const dwc::VexDllInfoFull& element : information) {
        if (const dwc::OctetString* dir = element.Get_p_workingDir()) {
            if (working_dir.Assign(dir->Data() != nullptr ? dir->Data() : "", dir->Length()) != VEX_OK) {
                vex_log_error("%hs: can't convert to utf-8 - invalid unicode characters", kName);
                throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
            }
            has_working_dir = true;
        }
        const dwc::SequenceOF<dwc::VexDllInfoItem>* items = element.Get_p_dllInfo();
        if (items == nullptr) {
            continue;
        }
        // Stays at -1 when the element names no library, and the check below then rejects it.
        int32_t id = -1;
        for (const dwc::VexDllInfoItem& item : *items) {
            if (const dwc::VexDllInfoId* library = item.Get_p_libraryId()) {
                id = library->Selector();
            }
        }
        // An id outside the table would place the entry outside the array.
        if (!dwc::VexDllInfoId::IsLibraryId(id)) {
            vex_log_error("%hs. No library id item in dll info. Data corrupted", kName);
            throw VEXErrorException(VEX_ERROR_SHARED_LOADER);
        }
        // The array is indexed by library id, so it needs the highest id plus one: ids 9 and 16
        // give 17 entries, with the unnamed ones left empty.
        count = count > static_cast<uint32_t>(id) + 1 ? count : static_cast<uint32_t>(id) + 1;
    }
    // A count of 0 means that no element has library items, so the second pass skips them all and
    // never touches the null array.
    PluginLocation* locations = count > 0 ? NewContextLocations(context, allocator, count) : nullptr;
    for (const dwc::VexDllInfoFull& element : information) {
        const dwc::SequenceOF<dwc::VexDllInfoItem>* items = element.Get_p_dllInfo();
        if (items == nullptr) {
            continue;
        }
        DllLibraryRecord library(allocator);
        ParseDllInfoItems(allocator, *items, &library);
        PluginLocation& entry = locations[library.library_id];
        // Frees the path of an earlier element with the same id, so a library listed twice ends
        // with its last description.
        VEXFree(allocator, entry.path);
        // The path is null until the join succeeds. If the join throws, the context's cleanup
        // finds null here and not the pointer just freed.
        entry = PluginLocation{static_cast<uint32_t>(library.library_id), nullptr, library.major,
                               library.minor, library.crfix};
        entry.path = JoinLibraryPath(allocator, has_working_dir ? working_dir.Data() : nullptr,
                                     library.unsqueezed_name.Data(), library.unsqueezed_name.Length());
    }
    // Only the low byte of the loader's result tells whether the library was bound; the higher
    // bits are masked off.
    return (load_plugin_library(context, allocator, kEngineLibraryId, "InitLibrary", locations, count) &
            0xff) != 0;
}

void BindLantrelLibrary(const VEXAllocator* allocator, dynamic_context_t* context, const char* base_path,
                        const char* working_dir) {
    constexpr uint32_t kLantrelLibraryId = 9;
    if (context == nullptr || context->allocator == nullptr) {
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
    // Copied before the old path is freed, so running out of memory leaves the context as it was.
    // A null base path is allowed and is stored as null.
    char* copy = VEXStrdupOrNull(context->allocator, base_path);
    if (copy == nullptr && base_path != nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    VEXFree(context->allocator, context->base_path);
    context->base_path = copy;
    PluginLocation* locations = nullptr;
    uint32_t count = 0;
    // The new locations are prepared before the old ones are cleared, so a failure in reading the
    // base's plug-in information keeps the context's previous array.
    PreparePluginsInformationForContext(allocator, base_path, working_dir, &locations, &count);
    ClearContextLocations(context);
    // From here the context owns the array, also when the binding below fails and throws.
    context->plugin_locations = locations;
    context->plugin_location_count = static_cast<int32_t>(count);
    if ((load_plugin_library(context, allocator, kLantrelLibraryId, "InitLibrary", locations, count) &
         0xff) == 0) {
        throw VEXErrorException(kLantrelBindFailure);
    }
}
