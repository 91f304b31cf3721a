// XML state and configuration files come back from disk: every text must end in a result code
// or a storage whose every value reads as every tag, and leave nothing allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxa/serialization/xml_storage.h"
#include "storage_walk.h"
#include "testing/oxa/plain_host.h"

namespace {

struct Fuzzer {
    Fuzzer() {
        if (oxa::CreateXmlStorageLoader(&host, oxa::IXmlStorageLoader::iid, loader.OutVoid()) < 0) std::abort();
    }
    vextest::oxa::PlainHost host;
    oxa::RefPtr<oxa::IXmlStorageLoader> loader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fuzzer fuzzer;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int64_t live = fuzzer.host.live_blocks();
    {
        oxa::RefPtr<oxa::IStorage> storage;
        if (fuzzer.loader->LoadText(text.c_str(), storage.Out()) == 0) {
            storage_fuzz::Walk(storage.get(), 0);
        } else if (storage) {
            __builtin_trap();  // a failed load hands out nothing
        }
    }
    if (fuzzer.host.live_blocks() != live) __builtin_trap();
    return 0;
}
