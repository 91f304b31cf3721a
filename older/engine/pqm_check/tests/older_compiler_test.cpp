// The base compiler in the older generation's form: the update's checksum configuration texts,
// named by the type list, become the checksum library's state files of the library context.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ChecksumConfiguration.h"
#include "compiler_fixture.h"
#include "pqm/pqm_map_file.h"
#include "pqm_library_context.h"
#include "pqm_test_support.h"

namespace {

// The compiler's context with the checksum library of dist bound as library id 3.
void BindChecksumLibrary(compilertest::CompilerFixture& f) {
    f.context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(f.alloc, 4 * sizeof(PluginLocation)));
    f.context->plugin_location_count = 4;
    f.context->plugin_locations[3] =
        PluginLocation{3, VEXStrdup(f.alloc, pqmtest::LibraryPath().c_str()), 5, 7, 0};
    ASSERT_NE(pqmtest::LoadLibrary(f.context, f.alloc) & 0xff, 0);
    f.context->map_file_path_v1 = VEXStrdup(f.alloc, (f.dir / "pqm.map").c_str());
    f.context->map_file_path_v2 = VEXStrdup(f.alloc, (f.dir / "pqm2.map").c_str());
}

TEST(OlderCompiler, WritesTheStateFilesFromTheUpdatesChecksumTexts) {
    const std::string good1 = pqmtest::ConfigFor(7, "LOW");
    const std::string good2 = "Pqm2Server 127.0.0.1:7\n";
    const std::string bad1 = "PqmServers :7\n";
    const std::string none2 = "# none\n";
    const struct Case {
        const char* what;
        const std::string* pqm;
        const std::string* pqm2;
        int code;
        bool pqm_written;
        bool pqm2_written;
    } cases[] = {
        {"neither", nullptr, nullptr, 0, false, false},
        {"both", &good1, &good2, 0, true, true},
        {"second only", nullptr, &good2, 0, false, true},
        // Only the first generation's refusal stops the compilation, before the second's text.
        {"first refused", &bad1, &good2, VEX_ERROR_DB_COMPILER, false, false},
        {"second refused", &good1, &none2, 0, true, false},
    };
    for (const Case& c : cases) {
        compilertest::CompilerFixture f;
        BindChecksumLibrary(f);
        f.update.Plain("qrx ", "r.qrx", "12345678");  // a type list may not be empty
        if (c.pqm != nullptr) f.update.Plain(kPqmConfigTag, "checksum.cfg", *c.pqm);
        if (c.pqm2 != nullptr) f.update.Plain(kPqm2ConfigTag, "checksum2.cfg", *c.pqm2);
        EXPECT_EQ(f.Compile(), c.code) << c.what;
        if (c.pqm == nullptr) EXPECT_FALSE(std::filesystem::exists(f.context->map_file_path_v1)) << c.what;
        PqmMapFile map;
        map.Construct(f.alloc, f.context->map_file_path_v1);
        EXPECT_EQ(map.mapped_ok() && map.IsValid() && map.header()->servers_number == 1, c.pqm_written) << c.what;
        EXPECT_EQ(pqmtest::SecondGenerationUsable(f.context->map_file_path_v2), c.pqm2_written) << c.what;
    }
}

// An update without the checksum library bound compiles as the newer compiler does.
TEST(OlderCompiler, WithoutTheLibraryTheTextsAreLeft) {
    compilertest::CompilerFixture f;
    f.update.Plain(kPqmConfigTag, "checksum.cfg", "PqmServers :7\n");
    EXPECT_EQ(f.Compile(), 0);
    EXPECT_TRUE(f.log.Contains("no checksum library"));
}

}  // namespace
