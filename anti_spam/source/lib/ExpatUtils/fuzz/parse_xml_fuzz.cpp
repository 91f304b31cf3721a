// Hostile XML into an XMLTag tree: every failure must be a code, with nothing left behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ParsXMLFile.h"
#include "transcode_object.h"

namespace {

struct Codepages {
    TranscodeInterface object{vex_default_allocator(), nullptr};
    InterfaceEntry entry{};
    InterfaceEntry* table[1];
    dynamic_context_t context{};
    Codepages() {
        entry.object = reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&object));
        entry.interface_id = kCodepageInterfaceId;
        table[0] = &entry;
        context.interfaces = table;
        context.interface_count = 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Codepages* codepages = new Codepages;
    if (size < 1) return 0;
    const int32_t target = (data[0] & 1) ? 13 : 0;
    std::vector<char> copy(data + 1, data + size);  // exact size, so over-reads are caught
    XMLTag root(vex_default_allocator());
    TEString<char> error(vex_default_allocator());
    ParseXmlBuffer(vex_default_allocator(), &codepages->context, copy.data(), static_cast<int64_t>(copy.size()),
                   &root, &error, target);
    return 0;
}
