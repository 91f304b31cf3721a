/*
 * Finds the file a loaded address belongs to through dladdr, failing with path untouched when
 * there is no name or an empty one.
 */
#include "oxa/system/module_path.h"

#include <dlfcn.h>

namespace oxa {

result_t GetModulePath(const void* address, std::string& path) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return result::UnspecifiedPlatformError;
    }
    path = info.dli_fname;
    return result::NoError;
}

}  // namespace oxa
