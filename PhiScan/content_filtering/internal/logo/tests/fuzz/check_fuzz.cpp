// The outline check over arbitrary image bytes: decode, size limits, scaling and the outline stage.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ap/cfg_file_system.h"
#include "internal/logo/logo_finder.h"
#include "memory_entries.h"
#include "memory_image_data.h"

namespace {

const ap::LogoFinder& Finder() {
    static const auto finder = [] {
        auto files = std::make_shared<aptest::MemoryEntries>();
        files->Put("neurobase.neur", logotest::SmallestNetwork());
        files->Put("l2o", "1 1\n");
        files->Put("sums_db", "1 0 0 0 0\n");
        return ap::CreateLogoFinder(*ap::CreateCfgFileSystem(files));
    }();
    return *finder;
}

}  // namespace

// Defined by libFuzzer only; the seed replay of the tests has no flags to take.
extern "C" __attribute__((weak)) void __libfuzzer_is_present();

// A decode sized from a forged header must fail the run, not pass under the default 2 GB.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (!__libfuzzer_is_present) return 0;
    static std::string limit = "-malloc_limit_mb=256";
    static char** extended = new char*[*argc + 2];
    for (int i = 0; i < *argc; ++i) extended[i] = (*argv)[i];
    extended[*argc] = limit.data();
    extended[*argc + 1] = nullptr;
    ++*argc;
    *argv = extended;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ap::LogoCheckResult result;
    ap::OutlineAvgChecker::Check(
        Finder(), std::make_shared<logotest::MemoryImageData>(std::string(reinterpret_cast<const char*>(data), size)),
        result);
    return 0;
}
