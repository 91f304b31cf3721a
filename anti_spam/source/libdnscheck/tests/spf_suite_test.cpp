// The sampled RFC 7208 test suite cases (tests/data/rfc7208_sample.txt, written by
// make_rfc7208_sample.py), each section served by its own dnsmasq.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SpfChecker.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"
#include "testing/paths.h"

namespace {

struct SuiteCase {
    std::string id;
    std::string host;
    std::string mail_from;
    std::string helo;
    std::vector<std::string> results;
};

struct Section {
    std::string name;
    vextest::DnsZoneData zone;
    std::vector<SuiteCase> cases;
};

// Splits on one character and keeps empty fields. getline yields nothing after a final separator,
// so that last empty field is added by hand: "a,b," gives "a", "b" and "". An empty line gives no
// fields at all, which LoadSuite uses to skip it.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// Routes each line by its first field and adds it to the section opened last. The file must
// therefore begin with a section line, since back() on an empty vector is undefined. at() throws
// when a line has too few fields, and a line with an unknown tag is ignored.
std::vector<Section> LoadSuite() {
    std::ifstream in(vextest::FixturePath("rfc7208_sample.txt"));
    std::vector<Section> sections;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = Split(line, '\t');
        if (f.empty()) continue;
        if (f[0] == "section") {
            sections.push_back(Section{f.at(1), {}, {}});
            continue;
        }
        Section& section = sections.back();
        if (f[0] == "zone") {
            section.zone.zones.push_back(f.at(1));
        } else if (f[0] == "a") {
            section.zone.hosts.push_back({f.at(1), f.at(2)});
        } else if (f[0] == "txt") {
            // The fields from the third on are the strings of a single TXT record, so a policy cut
            // into several strings stays cut in the zone.
            section.zone.txts.push_back({f.at(1), std::vector<std::string>(f.begin() + 2, f.end())});
        } else if (f[0] == "mx") {
            section.zone.mxs.push_back({f.at(1), f.at(2), std::stoi(f.at(3))});
        } else if (f[0] == "ptr") {
            section.zone.ptrs.push_back({f.at(1), f.at(2)});
        } else if (f[0] == "case") {
            section.cases.push_back(SuiteCase{f.at(1), f.at(2), f.at(3), f.at(4), Split(f.at(5), ',')});
        }
    }
    return sections;
}

// Gives the text that is compared with the data files. A value outside the seven named results
// becomes "invalid" and so shows up as an ordinary mismatch.
const char* ResultName(int verdict) {
    switch (verdict) {
        case Spf::SPF_RESULT_NONE: return "none";
        case Spf::SPF_RESULT_PASS: return "pass";
        case Spf::SPF_RESULT_FAIL: return "fail";
        case Spf::SPF_RESULT_SOFTFAIL: return "softfail";
        case Spf::SPF_RESULT_NEUTRAL: return "neutral";
        case Spf::SPF_RESULT_TEMPERROR: return "temperror";
        case Spf::SPF_RESULT_PERMERROR: return "permerror";
        default: return "invalid";
    }
}

// Cases where the check's answer differs from the suite's: id, the answer it gives, and why
// (tests/data/rfc7208_disagreements.txt).
std::map<std::string, std::pair<std::string, std::string>> LoadDisagreements() {
    std::ifstream in(vextest::FixturePath("rfc7208_disagreements.txt"));
    std::map<std::string, std::pair<std::string, std::string>> table;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = Split(line, '\t');
        // Lines without exactly three fields are passed over, and a repeated id keeps its last
        // entry.
        if (f.size() == 3) table[f[0]] = {f[1], f[2]};
    }
    return table;
}

TEST(SpfSuite, SampledCasesGiveAnExpectedResult) {
    const std::vector<Section> sections = LoadSuite();
    const auto kDisagreements = LoadDisagreements();
    // An unreadable sample file ends here too, because LoadSuite then returns no sections.
    ASSERT_FALSE(sections.empty());
    size_t checked = 0;
    for (const Section& section : sections) {
        vextest::DnsZoneData zone = section.zone;
        zone.zones.push_back("#");  // every other name is unknown, as the suite takes it
        // Declared ahead of the resolver, so the server outlives it in each round of the loop.
        vextest::DnsServer server(zone);
        DnsResolver::SetTestServers(server.ServerCsv().c_str());
        DnsResolver::DNSResolver resolver;
        SpfCallWrapper* checker = nullptr;
        ASSERT_EQ(CreateSpfChecker(&checker, &resolver, vex_get_allocator()), 0);
        for (const SuiteCase& c : section.cases) {
            const std::string got = ResultName(checker->CallSPF(c.host.c_str(), c.mail_from.c_str(), c.helo.c_str(), 5000));
            auto listed = kDisagreements.find(c.id);
            if (listed != kDisagreements.end()) {
                EXPECT_EQ(got, listed->second.first) << section.name << ": " << c.id << " (" << listed->second.second << ")";
                // A listed case is held to its recorded answer alone and does not count towards
                // checked.
                continue;
            }
            bool expected = false;
            // A case may accept several results, so one match is enough: with "fail,softfail"
            // either answer passes.
            for (const auto& result : c.results) expected = expected || result == got;
            EXPECT_TRUE(expected) << section.name << ": " << c.id << " gave " << got;
            ++checked;
        }
        DestroySpfChecker(checker);
    }
    DnsResolver::SetTestServers(nullptr);
    // At least 71 cases must have been judged by the suite's own results, so a truncated sample
    // cannot pass unnoticed.
    EXPECT_GT(checked, 70u);
}

}  // namespace
