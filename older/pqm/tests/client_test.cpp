/*
 * Runs the client against an emulated checksum server and checks both what the caller gets back
 * and what went over the wire. Each test gives the emulator a small JSON script that shapes its
 * replies, calls the client, then compares the datagrams the emulator recorded with the client's
 * counters and with the server slots in the map file. Tests of long time spans swap in a fake
 * clock, while those of retransmission measure real time. In the results, 1 stands for an answered
 * request, 0 for a timeout and negative numbers for errors.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "pqm/pqm_client.h"
#include "pqm/pqm_vocabulary.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A state file configured for the emulator and a client on it.
struct ClientOnEmulator {
    // The order matters: the configuration must be in the map file before the client is
    // constructed on it, and the emulator must already have a port to put in that text. Extra
    // servers get their own loopback addresses but share that port.
    explicit ClientOnEmulator(const std::string& script = "{}", const char* thoroughness = "MEDIUM", const char* password = "",
                   bool measured = true, int servers = 1)
        : emulator(script) {
        std::string text = pqmtest::ConfigFor(emulator.port(), thoroughness, password);
        for (int i = 1; i < servers; ++i) text += "PqmServers 127.0.0." + std::to_string(i + 1) + ":" + std::to_string(emulator.port()) + "\n";
        EXPECT_TRUE(pqmtest::ApplyText(path, text, resolver));
        EXPECT_TRUE(client.Construct(&resolver.context, vex_get_allocator(), path.c_str())) << client.LastError();
        if (measured) pqmtest::MarkMeasured(client.map_file());
    }
    PqmMapHeader* header() { return client.map_file().header(); }
    int Query(int count = 2, uint16_t* verdict = nullptr, int timeout = 2000) {
        uint16_t ignored = 0;
        // The records are kept in a member so that the pointer handed to the client stays valid
        // for the whole call.
        return client.Query(Bytes(records = pqmtest::Records(count)), count, verdict ? verdict : &ignored, timeout);
    }
    static const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

    // Members are built in this order and destroyed in reverse: path needs dir, and the client
    // goes away before the resolver, the folder and the emulator it works with.
    vextest::ChecksumEmulator emulator;
    vextest::TempDir dir;
    std::string path = (dir / "pqm.map").string();
    pqmtest::FakeResolver resolver;
    PqmClient client;
    std::string records;
};

// Runs once with a shared password and once with an empty one; the emulator has to accept the
// authentication both times.
TEST(PqmTransport, QueryIsAuthenticatedWithThePasswordOrTheHeader) {
    for (const char* password : {"s3cret", ""}) {
        SCOPED_TRACE(password);
        // 769 is 0x0301, SPAM at level 1.
        const std::string script = std::string("{\"verdict\": 769, \"password\": \"") + password + "\"}";
        ClientOnEmulator s(script, "MEDIUM", password);
        uint16_t verdict = 0;
        EXPECT_EQ(s.Query(2, &verdict), 1) << s.client.LastError();
        EXPECT_EQ(verdict, 0x0301);
        const auto datagrams = s.emulator.Datagrams();
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0].at("auth"), "1");
        EXPECT_EQ(datagrams[0].at("op"), "2");
        EXPECT_EQ(datagrams[0].at("kinds"), "2,2");
        EXPECT_EQ(datagrams[0].at("length"), std::to_string(24 + 4 + 32 + 16));
        PqmCounters counters{};
        s.client.GetCounters(&counters);
        EXPECT_EQ(counters.sent, 1u);
        EXPECT_EQ(counters.received, 1u);
        // The slot lives in the map file, so the measured time and the reply count are recorded
        // there as well as in the client's own counters.
        EXPECT_GT(s.header()->slots[0].rtt, 0u);
        EXPECT_EQ(s.header()->slots[0].received, 1u);
    }
}

// A reply that fails these checks must not end the wait. The call therefore lasts the full 300 ms
// and reports a timeout, with the reply counted as dropped.
TEST(PqmTransport, RepliesThatAreNotOursAreDroppedAndTheClientWaitsOn) {
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"wrong authenticator", R"({"bad_auth": true})"},
        {"attempt 0", R"({"attempt_byte": 0})"},
        {"attempt above those sent", R"({"attempt_byte": 2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LOW sends a single attempt, which makes attempt 2 one that was never sent.
        ClientOnEmulator s(c.script, "LOW");
        const auto start = Clock::now();
        EXPECT_EQ(s.Query(2, nullptr, 300), 0);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // The lower bound proves that the client kept waiting after the bad reply; it leaves 10 ms
        // for timer rounding.
        EXPECT_GE(waited, 290);
        EXPECT_LT(waited, 1000);
        PqmCounters counters{};
        s.client.GetCounters(&counters);
        EXPECT_EQ(counters.dropped, 1u);
        EXPECT_EQ(counters.timeouts, 1u);
        EXPECT_EQ(s.header()->slots[0].dropped, 1u);
        EXPECT_EQ(s.header()->slots[0].rtt, kPqmRttSilent) << "a server without an answer is marked";
    }
}

// MEDIUM splits the time into waits of m, 2m and 4m. With 700 ms, m is 100, so attempts leave at
// 0, 100 and 300 ms and the last wait ends at 700. LOW spends all of it on one attempt.
TEST(PqmTransport, AttemptsOfASilentServerFollowTheLevel) {
    for (const char* level : {"MEDIUM", "LOW"}) {
        SCOPED_TRACE(level);
        ClientOnEmulator s(R"({"silent": true})", level);
        const auto start = Clock::now();
        EXPECT_EQ(s.Query(1, nullptr, 700), 0);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_NEAR(took, 0.7, 0.1);
        const auto datagrams = s.emulator.Datagrams();
        if (std::string(level) == "LOW") {
            ASSERT_EQ(datagrams.size(), 1u);
            continue;
        }
        ASSERT_EQ(datagrams.size(), 3u);
        const double first = std::stod(datagrams[0].at("time"));
        const double offsets[] = {0.0, 0.1, 0.3};  // attempt k goes out at deadline k-1: 0, m, 3m
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(datagrams[k].at("attempt"), std::to_string(k + 1));
            // A retransmission keeps the operation number and changes only the attempt, so the
            // server can see that it is the same request.
            EXPECT_EQ(datagrams[k].at("opnum"), datagrams[0].at("opnum"));
            EXPECT_NEAR(std::stod(datagrams[k].at("time")) - first, offsets[k], 0.05);
        }
        PqmCounters counters{};
        s.client.GetCounters(&counters);
        // Three attempts mean two retransmissions, but each of the three waits counts as a
        // timeout.
        EXPECT_EQ(counters.retransmissions, 2u);
        EXPECT_EQ(counters.timeouts, 3u);
    }
}

// Zero and negative values select 3000 ms, and larger ones are capped at 12000000 ms. The fake
// clock lets those hours pass without real waiting.
TEST(PqmTransport, TimeOutsAreClampedOnTheClock) {
    const struct {
        int given;
        int64_t waited_ms;
    } cases[] = {{0, 3000}, {-5, 3000}, {20000000, 12000000}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        pqmtest::FakeClock clock;
        ClientOnEmulator s(R"({"silent": true})", "LOW");
        const int64_t before = clock.micros();
        EXPECT_EQ(s.Query(1, nullptr, c.given), 0);
        EXPECT_EQ((clock.micros() - before) / 1000, c.waited_ms);
    }
}

// Found by fuzzing: the fuzzer's own alarm interrupted the wait, which ended the transaction as a
// select error.
TEST(PqmTransport, ASignalDuringTheWaitIsNoFailure) {
    // The replacement wait has to be a plain function pointer, so its lambda cannot capture and
    // works on statics instead. A static is initialised only once, hence the separate reset below.
    static int interrupted = 0;
    PqmSeams seams = PqmGetSeams();
    static int (*system_wait)(int, short, int) = seams.wait;
    interrupted = 0;
    seams.wait = [](int fd, short events, int timeout_ms) {
        // The first two waits fail with EINTR and the third reaches the real one, so the client
        // has to resume more than once.
        if (interrupted++ < 2) {
            errno = EINTR;
            return -1;
        }
        return system_wait(fd, events, timeout_ms);
    };
    PqmSetSeams(&seams);
    ClientOnEmulator s(R"({"verdict": 770})");
    uint16_t verdict = 0;
    EXPECT_EQ(s.Query(1, &verdict), 1) << s.client.LastError();
    EXPECT_EQ(verdict, 770);
    PqmSetSeams(nullptr);
}

// Unlike a reply with a bad authenticator, one that names another operation ends the call at once
// with an error.
TEST(PqmTransport, AReplyOfAnotherOperationIsAMismatch) {
    ClientOnEmulator s(R"({"opcode": 130})");
    EXPECT_EQ(s.Query(), -2);
    EXPECT_STREQ(s.client.LastError(), "response operation mismatch");
}

// The four operations share one table through lambdas of the same shape. REPORT and NOTIFY get the
// valid value 0x0364, so only the count, the kind or the pointer can be what fails.
TEST(PqmOperations, InputIsCheckedBeforeAnythingIsSent) {
    ClientOnEmulator s;
    // Kinds run from 1 to 16, so 17 is the first one past the end.
    const std::string good = pqmtest::Records(1), bad_kind = pqmtest::Records(1, 17);
    using Operation = int (*)(PqmClient&, const uint8_t*, int);
    const struct {
        const char* name;
        Operation run;
    } operations[] = {
        {"QUERY", [](PqmClient& c, const uint8_t* r, int n) { uint16_t v = 0; return c.Query(r, n, &v, 100); }},
        {"REPORT", [](PqmClient& c, const uint8_t* r, int n) { uint16_t v = 0x0364; return c.Report(r, n, &v, 100); }},
        {"DEL", [](PqmClient& c, const uint8_t* r, int n) { uint16_t v = 0; return c.Delete(r, n, &v, 100); }},
        {"NOTIFY", [](PqmClient& c, const uint8_t* r, int n) { uint16_t v = 0x0364; return c.Notify(r, n, &v, 100); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.run(s.client, ClientOnEmulator::Bytes(good), 0), -14);
        EXPECT_STREQ(s.client.LastError(), "checksums not found");
        EXPECT_EQ(op.run(s.client, ClientOnEmulator::Bytes(bad_kind), 1), -15);
        EXPECT_EQ(op.run(s.client, nullptr, 1), -1);
        EXPECT_STREQ(s.client.LastError(), "invalid pointer to checksums");
    }
    // 0x0165 is 357: class UNKNOWN, which cannot be reported. 0x0365 below has a proper class, but
    // its level of 101 is one too high.
    uint16_t value = 0x0165;
    EXPECT_EQ(s.client.Report(ClientOnEmulator::Bytes(good), 1, &value, 100), -13);
    EXPECT_STREQ(s.client.LastError(), "bad reported value, 357");
    value = 0x0365;
    EXPECT_EQ(s.client.Notify(ClientOnEmulator::Bytes(good), 1, &value, 100), -13);
    // Covers all the calls above: a refused request must not reach the network.
    EXPECT_TRUE(s.emulator.Datagrams().empty());
}

// The value goes both ways for REPORT: 0x0350 is sent, and the server's verdict 612, which is
// 0x0264 or NOT_SPAM at level 100, replaces it.
TEST(PqmOperations, ReportDeleteAndNotify) {
    ClientOnEmulator s(R"({"verdict": 612})");
    const std::string records = pqmtest::Records(3);
    uint16_t value = 0x0350;
    EXPECT_EQ(s.client.Report(ClientOnEmulator::Bytes(records), 3, &value, 1000), 1);
    EXPECT_EQ(value, 612);
    EXPECT_EQ(s.client.Delete(ClientOnEmulator::Bytes(records), 3, &value, 1000), 1);
    const uint32_t noreply = s.header()->noreply_pkts;
    value = 0x0201;
    // NOTIFY expects no answer, but the emulator sends one. The client returns -21 and counts the
    // packet in noreply_pkts, although the datagram itself did arrive.
    EXPECT_EQ(s.client.Notify(ClientOnEmulator::Bytes(records), 3, &value, 1000), -21);
    EXPECT_STREQ(s.client.LastError(), "response not foreseen for this operation");
    EXPECT_EQ(s.header()->noreply_pkts, noreply + 1);
    const auto datagrams = s.emulator.Datagrams(3);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].at("value"), std::to_string(0x0350));
    EXPECT_EQ(datagrams[0].at("kinds"), "2,2,2");
    EXPECT_EQ(datagrams[1].at("op"), "4");
    EXPECT_EQ(datagrams[2].at("op"), "5");
    EXPECT_EQ(datagrams[2].at("value"), std::to_string(0x0201));
    PqmCounters counters{};
    s.client.GetCounters(&counters);
    EXPECT_EQ(counters.sent, 2u) << "NOTIFY's datagram is not counted as sent";
}

// Eight servers are configured, but only six records go out. Each slot gets its own numbers, so a
// record filled from the wrong slot would show.
TEST(PqmOperations, SendInfoCarriesTheFirstSixServers) {
    ClientOnEmulator s("{}", "MEDIUM", "", true, 8);
    ASSERT_EQ(s.header()->servers_number, 8);
    for (int i = 0; i < 8; ++i) {
        s.header()->slots[i].sent = 100 + i;
        s.header()->slots[i].retransmissions = i;
        s.header()->slots[i].stat_start = 1000 + i;
    }
    EXPECT_EQ(s.client.SendInfo(0x0507, 1000), -21);
    const auto datagrams = s.emulator.Datagrams(1);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].at("kinds"), "15,15,15,15,15,15");
    // 1287 is the 0x0507 passed to SendInfo. The last three numbers of each record are stat_start,
    // sent and retransmissions.
    EXPECT_EQ(datagrams[0].at("info"),
              "1287:127:1:1000:100:0;1287:127:2:1001:101:1;1287:127:3:1002:102:2;1287:127:4:1003:103:3;"
              "1287:127:5:1004:104:4;1287:127:6:1005:105:5");
}

// Tests the exact limit: at 4500000 the current server is kept, and one more moves the client to
// the faster slot 1.
TEST(PqmServerChoice, ASlowCurrentServerIsReplaced) {
    for (uint32_t rtt : {4500000u, 4500001u}) {
        SCOPED_TRACE(rtt);
        ClientOnEmulator s("{}", "MEDIUM", "", true, 2);
        s.header()->slots[0].rtt = rtt;
        s.header()->slots[1].rtt = 2000;
        // Both slots name the emulator, so the request is answered either way.
        s.header()->slots[1].address = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(s.Query(), 1) << s.client.LastError();
        EXPECT_EQ(s.header()->server_index, rtt == 4500000u ? 0 : 1);
    }
}

// With all slots silent, the client probes with NOPs before it sends the request. LOW probes once
// and gives up with -17, MEDIUM probes once and goes on, and HIGH probes all three, after which
// the reshuffle flag is clear.
TEST(PqmServerChoice, SilentSlotsStartAClientReshuffle) {
    const struct {
        const char* level;
        int result;
        size_t nops;
    } cases[] = {{"LOW", -17, 1}, {"MEDIUM", 1, 1}, {"HIGH", 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ClientOnEmulator s("{}", c.level, "", true, 3);
        for (int i = 0; i < 3; ++i) {
            s.header()->slots[i].rtt = kPqmRttSilent;
            s.header()->slots[i].address = htonl(INADDR_LOOPBACK);
        }
        EXPECT_EQ(s.Query(), c.result) << s.client.LastError();
        const auto datagrams = s.emulator.Datagrams();
        size_t nops = 0;
        // Operation 1 is NOP; the comparison adds 1 for each such datagram.
        for (const auto& d : datagrams) nops += d.at("op") == "1";
        EXPECT_EQ(nops, c.nops);
        EXPECT_EQ(datagrams.size() - nops, c.result == 1 ? 1u : 0u) << "the request itself";
        EXPECT_EQ(s.header()->state_flags & kPqmFlagClientReshuffle, c.nops == 3 ? 0u : kPqmFlagClientReshuffle);
    }
}

TEST(PqmServerChoice, OffAndReshuffles) {
    ClientOnEmulator off("{}", "OFF");
    EXPECT_EQ(off.Query(), -16);
    EXPECT_STREQ(off.client.LastError(), "service turned off");

    ClientOnEmulator s("{}", "MEDIUM", "", true, 2);
    s.header()->slots[1].address = 0;  // resolved on the way, probed next time
    char text[256];
    // The unresolved slot shares the measured server's port, so it takes that server's address too.
    EXPECT_EQ(s.client.Reshuffle(1000, text, sizeof text, &s.resolver.context), 2);
    EXPECT_THAT(text, ::testing::MatchesRegex("127\\.0\\.0\\.1 available rtt=[0-9]+"));
    EXPECT_EQ(s.header()->slots[1].address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s.header()->server_index, 0);
    EXPECT_EQ(s.header()->state_flags, 0u);
    // The flags were just seen to be 0, so the refusal that follows comes from this flag alone;
    // its value 2 shows up in the message.
    s.header()->state_flags = kPqmFlagExternalReshuffle;
    EXPECT_EQ(s.client.Reshuffle(1000, text, sizeof text, &s.resolver.context), -20);
    EXPECT_STREQ(s.client.LastError(), "reshuffling process is already in progress, flags=2");
}

// Thoroughness falls as traffic rises: one update a second for 15 minutes leads to HIGH, and 60 a
// second for as long leads to LOW.
TEST(PqmServerChoice, AutoFollowsThePacketRate) {
    pqmtest::FakeClock clock;
    ClientOnEmulator s("{}", "AUTO");
    // Held across both loops, because UpdatePacketRate is called directly here and not as part of
    // a request.
    s.client.map_file().Lock(2);
    for (int second = 0; second <= 900; ++second) {
        s.client.UpdatePacketRate();
        clock.Advance(1000000);
    }
    EXPECT_EQ(s.client.effective_level(), PQM_HIGH);
    for (int second = 0; second <= 900; ++second) {
        for (int i = 0; i < 60; ++i) s.client.UpdatePacketRate();
        clock.Advance(1000000);
    }
    EXPECT_EQ(s.client.effective_level(), PQM_LOW);
    s.client.map_file().Unlock();
}

}  // namespace
