/*
 * Loads an update's compressed plug-in list into a record in three steps, each needing the one
 * before: join the path, unsqueeze the file into memory, decode the first entry's bytes.
 */
#include <string.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/squeeze.h"
#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"

namespace {

constexpr char kPluginListName[] = "qdrlist_nix.set.keb";

}  // namespace

int ReadPluginsInformationFromUpdate(const VEXAllocator* allocator, const char* update_dir,
                                     dwc::VexPluginsInformation* record) {
    char* path = JoinLibraryPath(allocator, update_dir, kPluginListName, sizeof kPluginListName - 1);
    SharedEStringArray files(allocator);
    vex_sqz::VEXSqueezeTracer tracer;
    const int unsqueezed = vex_sqz::unsqueeze_file(allocator, path, files, &tracer);
    if (unsqueezed != 0) {
        vex_log_error("Error when try unsqueeze (%s)", path);
    }
    // Freed only after the log line that prints it and before the first return, so both outcomes
    // release it.
    VEXFree(allocator, path);
    if (unsqueezed != 0 || files.Count() == 0) {
        return VEX_ERROR_NO_MEMORY;
    }
    const SqueezeEntry& list = files[0];
    static const uint8_t kNothing = 0;
    // An empty entry still hands Decode a valid pointer, with length 0.
    const auto* bytes = list.data.size() > 0 ? reinterpret_cast<const uint8_t*>(list.data.data()) : &kNothing;
    const dwc::CodecResult decoded = record->Decode(bytes, static_cast<int64_t>(list.data.size()));
    if (decoded.status != dwc::kCodecDone) {
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}
