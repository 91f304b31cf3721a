/*
 * Bridges the plugin loader and the MD5 unit: the installed step hashes the library file, logs the
 * outcome and passes the result code back.
 */
#include "older_engine/library_checksum.h"

#include "DIdavo/vex_log.h"
#include "older_engine/md5.h"
#include "plugin/PluginLoader.h"

// The path goes into both log lines as it was received.
int LibraryChecksumStep(const VEXAllocator* allocator, const char* path) {
    char text[33] = {};
    const int result = calcmd5(allocator, path, text);
    if (result != 0) {
        vex_log_error("Can't calculate md5 checksum for library:%s. Error code = %d", path, result);
        return result;
    }
    vex_log_debug("Loaded library: %s(md5:%hs)", path, text);
    return 0;
}

void InstallLibraryChecksumStep() { set_plugin_opened_step(LibraryChecksumStep); }
