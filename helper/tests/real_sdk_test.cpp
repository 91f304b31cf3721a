// The scan service over the dist folder's libvexsdk.so and a copy of its default bases: the demo's
// spam and clean samples as queue files with their envelope.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scan_test_support.h"
#include "testing/own_network.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace scantest;

// Whether the process sees no interface but loopback, so that the engine's DNS lookups cannot
// leave the machine.
bool OnlyLoopback() {
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed the answer is no, so the test is skipped instead of
    // risking lookups.
    if (::getifaddrs(&list) != 0) return false;
    bool only = true;
    // One name other than lo turns the answer to false for good.
    for (const ifaddrs* i = list; i; i = i->ifa_next) only = only && std::strcmp(i->ifa_name, "lo") == 0;
    ::freeifaddrs(list);
    return only;
}

std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(RealSdk, ScansTheDemoSamples) {
    // The own network must be entered first; the interface check then confirms what the process
    // really sees.
    if (!vextest::EnterOwnNetwork() || !OnlyLoopback()) GTEST_SKIP() << "needs a network namespace of its own";
    vextest::TempDir dir;
    // Standard output is the mail server's protocol stream: nothing of the service may reach it.
    std::fflush(stdout);
    // Keeps the real standard output, so that descriptor 1 can point at a file while the service
    // lives and be put back afterwards. Stdio was flushed just before, or older buffered text
    // would land in that file.
    const int saved_stdout = ::dup(1);
    const fs::path captured = dir / "stdout";
    const int capture = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    ::dup2(capture, 1);
    ::close(capture);
    fs::copy(fs::path(VEX_DIST_DIR) / "bases", dir / "bases", fs::copy_options::recursive);
    // Turns off the lookups and, with no update path given, leaves base updates without a source,
    // so the copied bases stay as they are.
    MapConfig config({{"as.use_cloud", "false"},
                      {"as.use_ip_reputation", "false"},
                      {"as.use_dns_heuristic", "false"},
                      {"as.custom_update_only", "true"}});
    VexServiceSeams seams;
    // The service finds its bases next to the program, so the path names a file in the folder that
    // received the copy; the file itself is not created.
    seams.settings.executablePath = [&](std::error_code&) { return dir / "BRT-VEX"; };
    boost::asio::thread_pool pool{4};
    auto service = std::make_unique<VexAPI>(config, pool.get_executor(), std::move(seams));
    LogRecorder log;
    ASSERT_TRUE(service->init(log.sink()));

    const struct {
        const char* sample;
        const char* envelope;
        const char* header;
    } cases[] = {
        {"spam-terms.eml", "S SMTP [198.51.100.7]\nP <info@example.org>\nR <bob@example.com>\n",
         "X-Junk-Score: 95 [XXXX]\\eX-VEX-Status: VEX_STATUS_SPAM\\eX-VEX-Method: terms"},
        {"clean.eml", "S SMTP [198.51.100.7]\nP <colleague@example.org>\nR <bob@example.com>\n",
         "X-Junk-Score: 0 []\\eX-VEX-Status: VEX_STATUS_NOT_SPAM\\eX-VEX-Method: none"},
    };
    ResultBox box;
    size_t scanned = 0;
    for (const auto& c : cases) {
        // The added line break makes the empty line that ends the envelope; the sample follows
        // unchanged.
        const std::string queue = std::string(c.envelope) + "\n" + ReadText(fs::path(VEX_DEMO_DIR) / c.sample);
        service->scanFile(dir.Write(c.sample, queue), box.callback());
        // Waiting for each scan before sending the next makes the last result in the box belong to
        // this sample.
        ASSERT_TRUE(box.waitFor(++scanned)) << c.sample;
        const ScanResult result = box.results().back();
        const auto* status = std::get_if<AntiSpamAPI::Status>(&result);
        ASSERT_NE(status, nullptr) << c.sample << ": " << Describe(result);
        EXPECT_EQ(status->headerText, c.header) << c.sample;
    }
    // The service is stopped and destroyed, the pool joined and stdio flushed before descriptor 1
    // is restored, so that late output is still caught.
    service->shutdown();
    service.reset();
    pool.join();
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    EXPECT_EQ(ReadText(captured), "");
}

}  // namespace
