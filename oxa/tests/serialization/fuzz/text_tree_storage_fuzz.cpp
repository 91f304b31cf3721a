// Text tree storage files come back from disk: every text must end in a result code or a
// storage whose every value reads as every tag, and leave nothing allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxa/serialization/text_tree_storage.h"
#include "storage_walk.h"
#include "testing/oxa/memory_io.h"
#include "testing/oxa/plain_host.h"

namespace {

struct Fuzzer {
    Fuzzer() {
        if (oxa::CreateTextTreeStorageFactory(&host, oxa::ITextTreeStorageFactoryEx::iid, factory.OutVoid()) < 0) {
            std::abort();
        }
    }
    vextest::oxa::PlainHost host;
    oxa::RefPtr<oxa::ITextTreeStorageFactoryEx> factory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fuzzer fuzzer;
    vextest::oxa::MemoryIo io(std::string(reinterpret_cast<const char*>(data), size));
    io.set_chunk(size % 7 + 1 < 7 ? 512 : 3);
    const int64_t live = fuzzer.host.live_blocks();
    {
        oxa::RefPtr<oxa::IStorage> storage;
        if (fuzzer.factory->OpenStorageEx(&io, true, nullptr, false, storage.Out()) == 0) {
            storage_fuzz::Walk(storage.get(), 0);
        } else if (storage) {
            __builtin_trap();
        }
    }
    if (fuzzer.host.live_blocks() != live || io.references() != 0) __builtin_trap();
    return 0;
}
