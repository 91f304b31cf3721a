// Builds a check context over each input message and reads what hostile headers and Received
// fields reach: every header value at three code pages, the attachment names and the sender data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VEXMsgCheckContext.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "dns-checker.h"

// Feeds the input as one complete message and drives the context with a fixed envelope and DNS
// switched on, so that the sender and URL collection runs and not just the header parsing. The
// interpreter, envelope, settings and template checker are created before the context and outlive
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const VEXAllocator* allocator = vex_default_allocator();
    ContentInterpreter interpreter(allocator, vextest::SharedCodepageContext(), nullptr);
    interpreter.put_data(reinterpret_cast<const char*>(data), size, true);

    VEXCheckSettings settings{};
    settings.use_DNS = 1;
    settings.received_headers_limit = 50;
    // Varies the offset from 0 to 3 with the input length, so a 10-byte input uses 2 and the
    // different choices in GetIPS can be reached.
    settings.ips_offset = size % 4;
    settings.cloud_transport_type = -1;
    VEXEnvelope envelope{};
    envelope.client_address = {192, 0, 2, 1, 32};
    envelope.helo_name = "mx.example.test";
    envelope.mail_from = "s@z.test";
    int resolver = 0;
    // The resolver is just the address of a local int, a non-null pointer with no real object
    // behind it, so nothing called here may use it for a lookup.
    VEXCheckEnvironment environment{allocator, reinterpret_cast<VEXDNSResolver*>(&resolver), nullptr, nullptr};
    int err = 0;
    dns_checker* template_checker = dns_checker_create(allocator, &err, 1);
    {
        VEXMsgCheckContext context(&interpreter, &envelope, &settings, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                   nullptr, &environment, template_checker, nullptr, nullptr,
                                   const_cast<dynamic_context_t*>(vextest::SharedCodepageContext()), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; VEXHeaders* set = context.GetHeaders(i); ++i) {
            // Names are copied first because the lookups below restart the iterator that supplied
            // them.
            std::vector<std::string> names;
            set->SetIteratorStart();
            const char* name = nullptr;
            const char* value = nullptr;
            while (set->GetHeaderFull(&name, &value)) names.emplace_back(name);
            for (int page : {0, 4, 22}) {
                set->SetIteratorStart();
                for (const std::string& n : names) (void)set->GetHeaderValue(n.c_str(), page);
            }
        }
        for (int i = 0; i < context.GetAttachmentNamesCount(); ++i) (void)context.GetAttachmentName(i);
        (void)context.GetIPS();
        (void)context.FillDNSCheckerRuntimeInfo();
    }
    // The inner scope has ended, so the context is destroyed before the checker it was given.
    dns_checker_destroy(template_checker);
    return 0;
}
