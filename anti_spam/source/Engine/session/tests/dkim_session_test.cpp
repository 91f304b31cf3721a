// DKIM on the message's road: the default bases look the signature's key up in the test DNS
// server and the session reports one result per signature.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_harness.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"

namespace sessiontest {
namespace {

// Binary mode keeps the CRLF line ends as they are on disk. A file that can't be opened gives an
// empty string, not an error.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

vextest::DnsZoneData KeyZone(const std::string& record) {
    vextest::DnsZoneData zone;
    zone.zones = {"example.org"};
    vextest::DnsZoneData::Txt txt{"sel._domainkey.example.org", {}};
    // One string inside a TXT record holds at most 255 bytes, so a long key is split: a record of
    // 400 bytes becomes strings of 255 and 145. An empty record gives no strings.
    for (size_t at = 0; at < record.size(); at += 255) txt.strings.push_back(record.substr(at, 255));
    zone.txts.push_back(txt);
    return zone;
}

TEST(DkimSession, TheDefaultBasesReportEachSignature) {
    EngineHarness h;
    const auto signed_dir = h.dir().path() / "signed";
    // The signer script writes its messages and key records into the signed folder, and the reads
    // below depend on them, so a failed run ends the test here.
    ASSERT_EQ(std::system((std::string(VEX_SYSTEM_PYTHON) + " " + VEX_DKIM_SIGNER + " " + signed_dir.string() +
                           " > /dev/null")
                              .c_str()),
              0);
    vextest::DnsServer server(KeyZone(Read(signed_dir / "relaxed_relaxed_2048.txt")));
    // The resolver must point at the local server before the checks run. The null at the end of
    // the test takes the setting back, as the server dies with this test.
    DnsResolver::SetTestServers(server.ServerCsv().c_str());
    ASSERT_EQ(h.engine()->DataBaseOpen(h.alloc(), VEX_DEFAULT_BASE, h.database()), 0);

    const std::string good = Read(signed_dir / "relaxed_relaxed_2048.eml");
    std::string changed = good;
    changed[changed.rfind("test")] = 'b';
    const std::string unsigned_message = "From: a@example.org\r\nSubject: plain\r\n\r\nno signature\r\n";
    auto results = [&](Session& s, const std::string& message, uint32_t dns) {
        EngineCheckOptions options{};
        options.use_DNS = dns;
        options.DNS_timeout_in_ms = 3000;
        EXPECT_EQ(s.Check(message, options), 0);
        // The list carries the harness allocator, and the texts and the array are freed through
        // that same allocator below.
        DkimAuthResults list{nullptr, 0, 0, h.alloc().get()};
        EXPECT_EQ(h.engine()->GetDkimAuthResults(s.handle(), &list), 0);
        std::vector<std::pair<int32_t, std::string>> out;
        for (uint32_t i = 0; i < list.count; ++i) {
            // The text comes with a length, so it is copied by that length and before its memory
            // is freed.
            out.emplace_back(list.items[i].status,
                             std::string(list.items[i].text.data, static_cast<size_t>(list.items[i].text.length)));
            VEXFree(h.alloc().get(), list.items[i].text.data);
        }
        VEXFree(h.alloc().get(), list.items);
        return out;
    };
    using Results = std::vector<std::pair<int32_t, std::string>>;
    {
        Session s(h);
        ASSERT_EQ(s.code(), 0);
        EXPECT_EQ(results(s, good, 1), (Results{{1, "example.org"}}));
        // One altered byte turns status 1 into 2, while the domain is still reported.
        EXPECT_EQ(results(s, changed, 1), (Results{{2, "example.org"}}));
        EXPECT_EQ(results(s, unsigned_message, 1), Results{});
        // The two signed messages cost one key query each and the unsigned one costs none, hence
        // 2. With DNS off there are no results, and the server's total over all names is still 2.
        const size_t asked = server.QueryCount("sel._domainkey.example.org");
        EXPECT_EQ(asked, 2u);
        EXPECT_EQ(results(s, good, 0), Results{});
        EXPECT_EQ(server.QueryCount(), asked);
    }
    DnsResolver::SetTestServers(nullptr);
}

}  // namespace
}  // namespace sessiontest
