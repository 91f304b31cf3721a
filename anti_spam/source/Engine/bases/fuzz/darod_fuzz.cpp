// The DaroD path over arbitrary bytes: with a first byte below 128 the rest is a blob decoded and
// added as a signature; otherwise the rest is a rule file (XML, base64, blob) compiled as an update.

#include <cstddef>
#include <cstdint>
#include <string>

#include "DaroDCompiler.h"
#include "testing/update/compile_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vextest::CompileHarness harness;
    if (size == 0)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] < 128) {
        auto* ivh = static_cast<IVHLibraryInterface*>(
            context_find_interface(harness.context, kIVHLibraryInterfaceId));
        darod::DaroDCompiler compiler(ivh, vex_default_allocator());
        const char* name = "TorvikRules";
        compiler.Init(&name, {nullptr, darod::kShinglesAdd});
        dwc::DaroDSignature signature(vex_default_allocator());
        if (signature.Decode(reinterpret_cast<const uint8_t*>(rest.data()), static_cast<int64_t>(rest.size()))
                .status == 0)
            compiler.AddFeature(signature);
        return 0;
    }
    harness.Squeeze("rules.sqz", rest);
    const std::string list = "torvik_rules rules.sqz\n";
    harness.Write("data.set.keb", list);
    harness.Squeeze("data.set.idn.keb", "VEX anti-spam bases 6.1.1.27 core release 01.01.26 00:00:00 UTC 0");
    harness.WriteChecksums({"data.set.keb", "data.set.idn.keb", "rules.sqz"});
    harness.Compile();
    return 0;
}
