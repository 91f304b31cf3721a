/*
 * Gives trace tests their surroundings: a temporary directory tree, a program link that points
 * into it, a locator with an allocator, a tracer and an XML parser, and a writer for the settings
 * file. Because the program link is overridden, a relative settings path resolves to the temporary
 * bin directory and not to that of the test executable. A test calls WriteConf with the entries it
 * wants changed and passes the returned path on.
 */
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_paths.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/serialization/xml_storage.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"
#include "testing/trace/control_tracer.h"

namespace trace_test {

// "vexlog.conf" entries by name; an empty optional leaves the entry out.
using Entries = std::map<std::string, std::optional<std::string>>;

inline std::string Utf8(const oxa::u16string_t& text) { return qv_sdk::U16StringToStdString(text); }

// A locator with the XML parser and a configurable tracer, and a program that lies in
// <tmp>/opt/x/bin.
class TraceFixture : public ::testing::Test {
protected:
    // `program_dir` is built from `dir`, and `program` from `program_dir`, so the members must
    // stay declared in this order. The file "prog" is never created; only its path is used.
    TraceFixture() : program_dir(dir.path() / "opt/x/bin"), program(ProgramReader(program_dir / "prog")) {
        std::filesystem::create_directories(program_dir);
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, static_cast<oxa::ITracer*>(&tracer));
        // The parser factory is created from the locator, so the allocator and the tracer are
        // provided before it.
        EXPECT_EQ(oxa::CreateXmlStorageFactory(&locator, oxa::IXmlStorageFactory::iid, parser.OutVoid()), 0);
        locator.Provide(oxa::IXmlStorageFactory::iid, parser.get());
    }

    static vexsdk::ProgramLinkReader ProgramReader(const std::filesystem::path& file) {
        return [path = file.string()](char* buffer, size_t size) -> ssize_t {
            const size_t n = std::min(path.size(), size);
            path.copy(buffer, n);
            return static_cast<ssize_t>(n);
        };
    }

    // A complete file destination in <tmp>/logs unless `changes` say otherwise.
    std::string WriteConf(const Entries& changes = {}, const std::string& extra = "") {
        Entries entries = {{"Dir", (dir.path() / "logs").string()}, {"Level", "inf"}, {"SizeLimit", "0"},
                           {"CleanOld", "no"},  {"WriteToSyslog", "no"}};
        // Changes are merged by name: {"Level", "dbg"} replaces "inf" and leaves the other four
        // entries, an unknown name adds an element, and an empty optional drops one. The map keeps
        // names sorted, so the elements are written in alphabetical order.
        for (const auto& [name, value] : changes) entries[name] = value;
        std::string xml = "<?xml version=\"1.0\"?>\n<Logging>\n";
        for (const auto& [name, value] : entries) {
            if (value) xml += "  <" + name + ">" + *value + "</" + name + ">\n";
        }
        // `extra` goes in as raw markup, the last content inside the Logging element.
        xml += extra + "</Logging>\n";
        return dir.Write("opt/x/bin/vexlog.conf", xml).string();
    }

    // Declared first and so destroyed last: the directory tree outlives the members that refer to
    // it.
    vextest::TempDir dir;
    std::filesystem::path program_dir;
    vexsdk::ScopedProgramLinkReader program;
    vextest::oxa::CountingAllocator allocator;
    vextest::trace::ControlTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    oxa::RefPtr<oxa::IXmlStorageFactory> parser;
};

}  // namespace trace_test
