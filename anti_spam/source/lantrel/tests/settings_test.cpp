// The transport settings: binary configuration applied only when complete and different, the
// XML file in force over it, and the reload interval on an injected clock.

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_records/BaseItem.h"
#include "lantrel/transport/Settings.h"
#include "sys_api/sys_factory.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"

namespace lantrel {
namespace {

namespace fs = std::filesystem;

// Drives the transport settings through their two sources, binary configuration and an XML file,
// and checks which of them is in force. TryApplyBinSettings and ReloadXmlSettings both report
// success and, separately, whether anything changed; the log tells why. Time comes from this
// variable through TestClock, so the reload interval can be crossed without waiting. The variable
// is shared by the tests and only moves forward, and each test that depends on it installs the
// clock first.
int64_t g_now = 1000000;
int64_t TestClock() {
    return g_now;
}

// Wraps the given items in a single configuration record, so callers join several items with
// commas.
std::string Config(const std::string& items) {
    return vextest::RtEncode("internal", "[{\"config\":[" + items + "]}]");
}

// The servers are spread over two items to show that the lists are joined. Port 65979 is 65536 +
// 443, so it does not fit in 16 bits and comes out as 443.
const std::string kServers = R"({"servers":[["a.test",443],["b.test",65979]]},{"servers":[["c.test",1],["d.test",2]]})";
const std::string kRest = R"({"cacert":"CERT"},{"timeout":7})";

// The order of the settings is kept, so a comparison with this result also checks the order of the
// servers.
std::vector<std::string> Servers(const Settings& s) {
    std::vector<std::string> out;
    for (const SrvItemPtr& item : s.GetTransportValues().servers) {
        out.push_back(std::string(item->m_host) + ":" + std::to_string(item->m_port));
    }
    return out;
}

class TransportSettings : public ::testing::Test {
protected:
    int Apply(const std::string& bytes, bool* changed) {
        return settings.TryApplyBinSettings(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), changed);
    }

    vextest::CountingAllocator alloc;
    sys_api::SysFactoryImpl factory{alloc};
    // Settings holds on to the factory, and both use alloc, so the three must stay declared in
    // this order.
    Settings settings{alloc, &factory};
    vextest::TempDir dir;
    vextest::LogCapture log;
};

TEST_F(TransportSettings, BinaryConfigurationIsAppliedWhenCompleteAndDifferent) {
    bool changed = false;
    ASSERT_EQ(Apply(Config(kServers + "," + kRest), &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Servers(settings), (std::vector<std::string>{"a.test:443", "b.test:443", "c.test:1", "d.test:2"}));
    EXPECT_EQ(settings.GetTransportValues().timeout, 7u);
    EXPECT_EQ(std::string(settings.GetTransportValues().caCert), "CERT");

    struct Case {
        std::string items;
        int result;
        bool changed;
        const char* message;
    };
    // The cases build on each other, as each meets the settings left by the one before. The third
    // lists the same servers in another order and one of them twice, and is still equal to the
    // current settings. The fourth differs only by its keep-alive interval, which is enough to be
    // applied.
    const Case cases[] = {
        {kRest, 1, false, "Lantrel: bin config error -- no transport servers"},
        {R"({"servers":[["a.test",1]]},{"timeout":7})", 1, false, "Lantrel: bin config error -- no ca certificate"},
        {R"({"servers":[["d.test",2],["c.test",1],["b.test",443]]},{"servers":[["a.test",443],["a.test",443]]},)" + kRest,
         0, false, "Lantrel Settings: new bin settings are equal to current, nothing to do."},
        {kServers + "," + kRest + R"(,{"keepalive":90})", 0, true, "Lantrel Settings: new bin settings applied"},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(Apply(Config(c.items), &changed), c.result) << c.items;
        EXPECT_EQ(changed, c.changed) << c.items;
        EXPECT_TRUE(log.Contains(c.message)) << c.items;
        // The rejected configurations must leave the earlier four servers in place.
        EXPECT_EQ(Servers(settings).size(), 4u);
    }
    EXPECT_EQ(settings.GetKeepAliveInterval(), 90u);
    EXPECT_EQ(Apply("\x07", &changed), 1);
    EXPECT_TRUE(log.Contains("Lantrel: bin config error -- no config items"));
}

// Produces the file content by decoding a Python-encoded item and writing it with WriteXml, so the
// XML has the form that the records themselves define. The callback has no captures and therefore
// converts to a plain function pointer; the string travels as the context.
std::string XmlOf(const VEXAllocator* alloc, const std::string& base_item) {
    const std::string bytes = vextest::RtEncode("base", base_item);
    dwc::BaseItem item(alloc);
    EXPECT_EQ(item.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).status, 0);
    std::string xml;
    auto sink = [](const void* data, int64_t count, void* context) -> int64_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), count);
        return count;
    };
    EXPECT_EQ(item.WriteXml(sink, &xml, 0, nullptr).status, 0);
    return xml;
}

TEST_F(TransportSettings, TheXmlFileOverridesBinaryConfigurationWhileItLoads) {
    settings.SetClock(&TestClock);
    const fs::path path = dir / "lantrel_config.xml";
    dir.Write("lantrel_config.xml",
              XmlOf(alloc, R"({"config":[{"servers":[["x.test",8443]]},{"cacert":"XCERT"},{"timeout":3}]})"));
    bool changed = false;
    // The first call reads the file at once, without waiting for an interval to pass.
    ASSERT_EQ(settings.ReloadXmlSettings(path.c_str(), &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(log.Contains("Lantrel: new xml settings applied"));
    EXPECT_EQ(Servers(settings), std::vector<std::string>{"x.test:8443"});

    // A complete binary configuration is ignored while XML settings are in force. That is reported
    // as success with no change, so callers must look at the flag.
    EXPECT_EQ(Apply(Config(kServers + "," + kRest), &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log.Contains("Lantrel Settings: Have applied xml settings, ignore bin settings"));

    fs::remove(path);
    log.Clear();
    // After exactly 60 seconds the file is not read again, so its removal goes unnoticed and the
    // call returns 0. One second more crosses the interval, and the missing file becomes an error.
    g_now += 60;
    EXPECT_EQ(settings.ReloadXmlSettings(path.c_str(), &changed), 0);
    EXPECT_FALSE(log.Contains("cannot open"));
    g_now += 1;
    EXPECT_EQ(settings.ReloadXmlSettings(path.c_str(), &changed), 1);
    EXPECT_TRUE(log.Contains("Lantrel: xml config error -- cannot open " + path.string()));
    EXPECT_TRUE(log.Contains("Lantrel: LoadSettingsFromXml failed."));
    // The failed reload has ended the rule of the XML settings, so the binary configuration that
    // was ignored above now takes effect.
    EXPECT_EQ(Apply(Config(kServers + "," + kRest), &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Servers(settings).size(), 4u);
}

// Listing the directory opens a descriptor of its own, which is counted as well. It is there in
// every count, so it cancels out when two results are compared.
int OpenDescriptors() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(TransportSettings, UnusableFilesAreRejectedAndEveryReadClosesTheFile) {
    settings.SetClock(&TestClock);
    const fs::path path = dir / "lantrel_config.xml";
    // The first content is a valid base item but a term instead of a configuration, the second an
    // empty file. Both end in the same message.
    for (const std::string& content : {XmlOf(alloc, R"({"term":["spam",0]})"), std::string()}) {
        dir.Write("lantrel_config.xml", content);
        log.Clear();
        // Starts as true so that the check below proves that a failed reload resets it.
        bool changed = true;
        // 61 seconds pass the reload interval, otherwise the call could return without reading the
        // new content.
        g_now += 61;
        EXPECT_EQ(settings.ReloadXmlSettings(path.c_str(), &changed), 1);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(log.Contains("Lantrel: xml config error -- cannot decode content of " + path.string()));
    }
    const int before = OpenDescriptors();
    // The file is still the empty one, so it is the failing path that is repeated. A descriptor
    // left open on each read would raise the count by 50.
    for (int i = 0; i < 50; ++i) {
        bool changed = false;
        g_now += 61;
        settings.ReloadXmlSettings(path.c_str(), &changed);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace lantrel
