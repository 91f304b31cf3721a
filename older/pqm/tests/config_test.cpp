/*
 * Checks how configuration text becomes settings, for both generations of the format. The first
 * part feeds the same cases to the parser as memory and as a file and expects equal results. The
 * second part shows where the two readers of the newer key and value format differ on purpose-made
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pqm/pqm_config.h"
#include "pqm/pqm_vocabulary.h"
#include "testing/temp_dir.h"

namespace {

// Builds one line of the form "PqmServers s0.example:1000,s1.example:1001", with the port counting
// up so that each entry is distinct.
std::string Servers(int count) {
    std::string list = "PqmServers ";
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string("s") + std::to_string(i) + ".example:" + std::to_string(1000 + i);
    return list + "\n";
}

// An empty error text means that the parse must succeed. An rtt of 0 means that the interval is
// not checked, not that it should be 0.
TEST(PqmConfig, ParsesTextAndFileAlike) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
        uint32_t sender_id;
        int servers;
        int rtt;
        int thoroughness;
    } cases[] = {
        {"comment then id", "# the sender\nPqmSenderID 5\n", "", 5, 0, 600, PQM_LOW},
        {"fourteen servers", Servers(14), "", 0, 13, 600, PQM_LOW},
        {"server value begins with a colon", "PqmServers :1000\n", "invalid server string format", 0, 0, 0, PQM_LOW},
        {"bad token keeps the others", "PqmServers a:1,b:2:3:4,c:3\n", "invalid server string format, 1", 0, 2, 0,
         PQM_LOW},
        {"rtt 10", "PqmRttUpdate 10\n", "", 0, 0, 30, PQM_LOW},
        {"second id", "PqmSenderID 5\nPqmSenderID 6\n", "duplicate PqmSenderID parameter found", 5, 0, 0, PQM_LOW},
        {"continuation", "PqmServers a:1,\\\n   b:2:3\nPqmThoroughness OFF\n", "", 0, 2, 600, PQM_OFF},
        {"LOWER is LOW and may be repeated", "PqmThoroughness LOWER\nPqmThoroughness HIGH\n", "", 0, 0, 600, PQM_HIGH},
        {"port missing", "PqmServers a:x\n", "server's port not set, a", 0, 1, 600, PQM_LOW},
        {"value missing is skipped", "PqmSenderID\nPqmSenderID   \r\nPqmSenderID 9\r\n", "", 9, 0, 600, PQM_LOW},
    };
    vextest::TempDir dir;
    for (const Case& c : cases) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? " (file)" : " (text)"));
            // A fresh object for each run, so nothing carries over from the previous case.
            PqmConfig config(vex_get_allocator());
            const bool ok = from_file ? config.ParseFile(dir.Write("pqm.conf", c.text).c_str())
                                      : config.Parse(c.text.data(), c.text.size());
            EXPECT_EQ(ok, c.error.empty());
            EXPECT_EQ(std::string(config.error), c.error);
            EXPECT_EQ(config.sender_id, c.sender_id);
            EXPECT_EQ(config.server_count, c.servers);
            if (c.rtt != 0) {
                EXPECT_EQ(config.rtt_update, c.rtt);
            }
            EXPECT_EQ(config.thoroughness, c.thoroughness);
        }
    }
    // The backslash joins the lines and the leading tab is dropped. An entry reads
    // name:port:version, and the version is 1 when left out.
    PqmConfig joined(vex_get_allocator());
    const std::string text = "PqmServers a:1,\\\n\tb:2:3\n";
    ASSERT_TRUE(joined.Parse(text.data(), text.size()));
    EXPECT_STREQ(joined.servers[1].name, "b");
    EXPECT_EQ(joined.servers[0].version, 1);
    EXPECT_EQ(joined.servers[1].version, 3);
    EXPECT_EQ(joined.servers[1].port, 2);

    PqmConfig missing(vex_get_allocator());
    EXPECT_FALSE(missing.ParseFile((dir / "absent.conf").c_str()));
    // Error 2 is ENOENT, no such file.
    EXPECT_EQ(std::string(missing.error), "failed to open file: " + (dir / "absent.conf").string() + ", err=2");
}

// The text reader treats # as a comment only at the very start of a line, so the indented one
// becomes a key, and a key without a value gets a null value. The file reader returns just the
// first pair here.
TEST(PqmConfig, SecondGenerationTextLosesBlanksAroundAColonTheFileKeepsThem) {
    const std::string text = "# comment\nPqm2Server  host : 8080 \n  # not a comment\nPqm2Empty\n";
    vextest::TempDir dir;
    const std::string path = dir.Write("pqm2.conf", text).string();
    Pqm2Pair* pairs = nullptr;
    int count = 0;
    ASSERT_EQ(Pqm2Config::ReadPairs(vex_get_allocator(), text.data(), text.size(), &pairs, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(pairs[0].key, "Pqm2Server");
    EXPECT_STREQ(pairs[0].value, "host:8080");
    EXPECT_STREQ(pairs[1].key, "#");
    EXPECT_STREQ(pairs[2].key, "Pqm2Empty");
    EXPECT_EQ(pairs[2].value, nullptr);
    // The pairs belong to the caller and go back through the allocator that made them, before the
    // pointer is reused.
    Pqm2Config::FreePairs(vex_get_allocator(), pairs, count);

    ASSERT_EQ(Pqm2Config::ReadPairs(vex_get_allocator(), path.c_str(), &pairs, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(pairs[0].value, "host : 8080");
    Pqm2Config::FreePairs(vex_get_allocator(), pairs, count);
    // Input that holds only comments gives the same -2 as a file that cannot be found.
    EXPECT_EQ(Pqm2Config::ReadPairs(vex_get_allocator(), "# only\n", 7, &pairs, &count), -2);
    EXPECT_EQ(Pqm2Config::ReadPairs(vex_get_allocator(), (dir / "absent").c_str(), &pairs, &count), -2);
}

}  // namespace
