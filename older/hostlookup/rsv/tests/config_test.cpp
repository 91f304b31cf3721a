/*
 * Writes small resolv.conf texts to a temporary directory, runs rsv_init on them and compares the
 * fields of the resulting rsv_state with what the text should give. Config pairs the file with the
 * state made from it, so a test builds one per text and then reads or changes that state directly.
 * Time-out, id and dump calls all work on a state that rsv_init has filled first. No query is sent
 * here, so no name server has to run.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "rsv/rsv.h"
#include "testing/temp_dir.h"

namespace {

struct Config {
    vextest::TempDir dir;
    rsv_state state;
    int result;
    explicit Config(const std::string& text) {
        // The result is stored because a gtest ASSERT cannot be used in a constructor; a test that
        // depends on success checks it itself.
        result = rsv_init(&state, dir.Write("resolv.conf", text).c_str());
    }
    std::string Server(int i) const {
        char text[INET_ADDRSTRLEN];
        // INET_ADDRSTRLEN has room for the longest dotted IPv4 address and its terminator, so the
        // conversion cannot run out of space.
        inet_ntop(AF_INET, &state.servers[i].sin_addr, text, sizeof text);
        return text;
    }
};

TEST(RsvConfig, NameServerLines) {
    Config four("# comment\nnameserver 127.0.0.1\n;nameserver 127.0.0.9\nnameserver ::1\n"
                "nameserver\t127.0.0.2 # second\nnameserver \nnameserver host.example\n"
                "nameserver 127.0.0.3;x\nnameserver 127.0.0.4\n");
    ASSERT_EQ(four.result, 0);
    EXPECT_EQ(four.state.options, RSV_OPT_DEFAULT | RSV_OPT_CONFIGURED);
    ASSERT_EQ(four.state.ns_num, 3);
    EXPECT_EQ(four.Server(0), "127.0.0.1");
    EXPECT_EQ(four.Server(1), "127.0.0.2");
    EXPECT_EQ(four.Server(2), "127.0.0.3");
    EXPECT_EQ(ntohs(four.state.servers[2].sin_port), 53);
    EXPECT_EQ(four.state.slots[0].sd, -1);
    EXPECT_EQ(four.state.slots[0].ns_index, -1);

    // The carriage return stays after the address, which then does not convert.
    Config crlf("nameserver 127.0.0.1\r\n");
    EXPECT_EQ(crlf.state.ns_num, 0);
    EXPECT_EQ(rsv_settimeout(&crlf.state, 1000), RSV_NO_SERVERS);

    rsv_state missing;
    EXPECT_EQ(rsv_init(&missing, "/nonexistent/resolv.conf"), RSV_NO_CONFIG_FILE);
    EXPECT_EQ(missing.options & RSV_OPT_CONFIGURED, 0u);
}

TEST(RsvConfig, SearchDomain) {
    // A word of 127 characters is passed over and the next one is taken; a later search line does
    // not replace the first.
    const std::string long_word(127, 'x');
    // LOCALDOMAIN overrides the file, so a value inherited from the shell would spoil the first
    // case.
    unsetenv("LOCALDOMAIN");
    Config first("search " + long_word + " first.example second.example\nsearch later.example\n");
    EXPECT_EQ(first.state.search_num, 1);
    EXPECT_STREQ(first.state.search, "first.example");

    setenv("LOCALDOMAIN", "  local.example", 1);
    Config local("search first.example\n");
    // The variable is read while Config is constructed, so it can go before the checks and does
    // not reach the next case.
    unsetenv("LOCALDOMAIN");
    EXPECT_STREQ(local.state.search, "local.example");

    Config none("search " + long_word + "\n");
    EXPECT_EQ(none.state.search_num, 0);
}

TEST(RsvConfig, TimeoutBecomesPasses) {
    Config config("nameserver 127.0.0.1\n");
    struct Case {
        int timeout;
        int result;
        int retrans;
    };
    // With one server, 4000 ms still fits one pass and is capped at 2000, while 4001 needs a
    // second pass. The rows share one state: the 2000 in the last row is left over from the row
    // before, because a refused time-out does not change retrans.
    const Case cases[] = {{1500, 1, 1500}, {4000, 1, 2000}, {4001, 2, 2000}, {0, RSV_BAD_TIMEOUT, 2000}};
    for (const Case& c : cases) {
        EXPECT_EQ(rsv_settimeout(&config.state, c.timeout), c.result) << c.timeout;
        EXPECT_EQ(config.state.retrans, c.retrans) << c.timeout;
        EXPECT_EQ(config.state.timeout, c.timeout);
    }
    rsv_close(&config.state);
    EXPECT_EQ(rsv_settimeout(&config.state, 3000), RSV_NOT_CONFIGURED);
    // The time-out is stored even when the call fails, here as for the 0 above.
    EXPECT_EQ(config.state.timeout, 3000);
}

TEST(RsvIds, BlocksOfDifferentIds) {
    Config config("nameserver 127.0.0.1\n");
    std::set<uint16_t> ids;
    for (int i = 0; i < 8; ++i) ids.insert(rsv_next_id(&config.state.idgen));
    EXPECT_EQ(ids.size(), 8u);
    const uint32_t counter = config.state.idgen.block_counter;
    // The ninth id starts a new block: the counter moves on and next is 1, one id of the new block
    // being used.
    rsv_next_id(&config.state.idgen);
    EXPECT_GT(config.state.idgen.block_counter, counter);
    EXPECT_EQ(config.state.idgen.next, 1);

    // A stir that completes the fourth round refreshes the digest.
    unsigned char before[16];
    memcpy(before, config.state.idgen.digest, sizeof before);
    // These 95 stirs leave the digest alone; the 96th, below, changes it and sets round back to 0.
    for (int i = 0; i < 3 * 32 - 1; ++i) rsv_stir(&config.state.idgen, static_cast<uint16_t>(i));
    EXPECT_EQ(memcmp(before, config.state.idgen.digest, sizeof before), 0);
    rsv_stir(&config.state.idgen, 7);
    EXPECT_NE(memcmp(before, config.state.idgen.digest, sizeof before), 0);
    EXPECT_EQ(config.state.idgen.round, 0);
}

TEST(RsvConfig, DumpListsStateAndConfiguration) {
    Config config("nameserver 127.0.0.5\nsearch example.org\n");
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    rsv_dump_state(&config.state, stream);
    fclose(stream);
    // The stream's buffer and size are final only after fclose, and the buffer belongs to the
    // caller, so it is copied before free.
    const std::string dump(text, size);
    free(text);
    EXPECT_NE(dump.find(" ------- Resolver state -------\nretrans     = 5000\nretry       = 2\n"
                        "options     = 0x800002C1\nh_errno     = 0\nsd[0]      = -1\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("ns_num      = 1\nns0:          127.0.0.5\nsearch_num = 1\nsearch0:     example.org\n"
                        "rsvdebug   = 1\nndots      = 1\nno_tld_q   = 0\n"),
              std::string::npos)
        << dump;
}

}  // namespace
