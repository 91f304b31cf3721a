// Link texts from messages and rule scripts. The first byte chooses the buffer sizes and whether
// international names go through the code-page interface.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ExtractUrlHost.h"
#include "transcode_object.h"

namespace {

dynamic_context_t* context_with_codepages() {
    static TranscodeInterface* object = new TranscodeInterface(vex_default_allocator(), nullptr);
    // The inner static_cast selects the interface base of the object first, because
    // reinterpret_cast does not adjust the address.
    static InterfaceEntry entry{reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(object)),
                                TRANSCODE_INTERFACE_ID};
    static InterfaceEntry* table[] = {&entry};
    static dynamic_context_t context = [] {
        dynamic_context_t c{};
        c.interfaces = table;
        c.interface_count = 1;
        c.allocator = vex_default_allocator();
        return c;
    }();
    return &context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The low four bits give 0 to 120 bytes, the next three 0 to 112, the top bit the context. A
    // first byte of 0x95 means 40, 16 and a context.
    const size_t domain_size = (data[0] & 0x0F) * 8;
    const size_t host_size = ((data[0] >> 4) & 0x07) * 16;
    const dynamic_context_t* context = (data[0] & 0x80) ? context_with_codepages() : nullptr;
    // Copied without a closing NUL, so the length alone bounds the text.
    std::vector<char> text(data + 1, data + size);
    std::vector<char> domain(domain_size), host(host_size);
    const uint64_t length = ExtractUrlHost(vex_default_allocator(), context, text.data(), text.size(),
                                           domain_size ? domain.data() : nullptr, domain_size,
                                           host_size ? host.data() : nullptr, host_size);
    if (length != 0) {
        // The size test comes first, so strlen never runs on an empty buffer.
        if (length >= domain_size || strlen(domain.data()) != length) std::abort();
        // With a host size of 0 this finds no NUL, so success without room for a host aborts too.
        if (memchr(host.data(), '\0', host_size) == nullptr) std::abort();
    }
    return 0;
}
