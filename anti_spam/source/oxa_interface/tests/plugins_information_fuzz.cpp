// Arbitrary bytes as a base's plug-in information section, read and turned into the location
// array the engine libraries are bound from.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"
#include "fstorage.h"

namespace {

// One scratch base per process, removed when it ends.
struct ScratchBase {
    ScratchBase() {
        char name[] = "/tmp/plugins_information_fuzz.XXXXXX";
        // mkstemp writes the chosen name into the array and creates the file. The descriptor is
        // closed at once, because the storage opens the file by its path.
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
    }
    ~ScratchBase() { unlink(path.c_str()); }
    std::string path;
};

const std::string& BasePath() {
    // Built at the first call and destroyed at process exit, so the runs share one file and the
    // unlink happens once.
    static const ScratchBase base;
    return base.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* allocator = vex_default_allocator();
    const std::string& path = BasePath();
    fstorage* storage = fstorage_create(allocator);
    fstorage_connect(storage, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
    fstorage_section_set_data(fstorage_get_section(storage, kPluginsInformationSection), data, size);
    fstorage_append(storage);
    fstorage_close(storage);
    fstorage_destroy(storage);
    // The same section is read twice, without a directory from the caller and with one.
    for (const char* dir : {static_cast<const char*>(nullptr), "/opt/w"}) {
        PluginLocation* locations = nullptr;
        uint32_t count = 0;
        try {
            PreparePluginsInformationForContext(allocator, path.c_str(), dir, &locations, &count);
        } catch (const VEXErrorException&) {
            // A thrown error is an accepted answer to a malformed section; the loop goes on with
            // the next directory.
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // An entry that has a path must sit at the index equal to its library id. Entries
            // without a path are not held to this.
            if (locations[i].path != nullptr && locations[i].library_id != i)
                abort();
            // Paths are freed before the array, which holds the pointers to them.
            VEXFree(allocator, locations[i].path);
        }
        VEXFree(allocator, locations);
    }
    return 0;
}
