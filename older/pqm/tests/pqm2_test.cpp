// The second-generation client: state file, request building, server choice, sending and
// receiving against the emulator on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pqm/pqm2_client.h"
#include "pqm/pqm_seams.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/engine/counting_allocator.h"
#include "testing/own_network.h"
#include "testing/temp_dir.h"

namespace {

// Owns a zeroed client record and closes it on destruction, also when Init failed or was never
// called. The destructor body runs before the unique_ptr releases the memory, so Pqm2_close still
// sees a live record.
struct Record {
    Record() : record(std::make_unique<pqm2_client_t>()) { std::memset(record.get(), 0, sizeof(pqm2_client_t)); }
    ~Record() { Pqm2_close(record.get()); }
    int Init(const std::string& path, uint32_t flags = 0) {
        // The path and flags have to be in the record before Pqm2_init, which takes nothing but
        // the record.
        std::snprintf(record->path, sizeof record->path, "%s", path.c_str());
        record->flags = flags;
        return Pqm2_init(record.get());
    }
    pqm2_client_t* operator->() { return record.get(); }
    pqm2_client_t* get() { return record.get(); }
    std::unique_ptr<pqm2_client_t> record;
};

// Builds a major and an expanding set with hashes in host byte order. The count nh keeps the size
// asked for even when fewer major hashes are copied, so a set of 101 still claims 101 and the
// request builder has to reject it. Expanding hashes are copied without such a cap, so callers
// must keep them within the array.
Pqm2SetPair Pair(std::vector<uint32_t> major, uint8_t flags = 0, std::vector<uint32_t> expanding = {},
                 uint8_t expanding_flags = 0) {
    Pqm2SetPair pair{};
    pair.major.hh.nh = static_cast<uint8_t>(major.size());
    pair.major.hh.flags = flags;
    pair.major.sh_ver = 0x0102;
    std::copy(major.begin(), major.begin() + std::min<size_t>(major.size(), MAX_HASHES), pair.major.hashes);
    pair.expanding.hh.nh = static_cast<uint8_t>(expanding.size());
    pair.expanding.hh.flags = expanding_flags;
    std::copy(expanding.begin(), expanding.end(), pair.expanding.hashes);
    return pair;
}

std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// Python's MD5 of the key and the packet without its trailer, as an independent reference.
std::string PythonTrailer(const std::string& key_hex, const uint8_t* packet, size_t length) {
    // Key and packet travel as hex digits, so zero bytes and shell characters cannot upset the
    // command line. The packet loses its last 16 bytes because the trailer cannot be part of its
    // own digest.
    const std::string command = "python3 -c \"import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1]) + "
                                "bytes.fromhex(sys.argv[2])).hexdigest())\" " +
                                key_hex + " " + Hex(packet, length - 16);
    FILE* pipe = popen(command.c_str(), "r");
    char out[64] = {};
    // A failure to start Python or to read from it gives an empty string, which cannot match the
    // 32 digits of a real trailer.
    if (pipe == nullptr || fgets(out, sizeof out, pipe) == nullptr) out[0] = '\0';
    if (pipe != nullptr) pclose(pipe);
    std::string text = out;
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
}

// Each test gets a clock at a known start, an empty directory and a counting allocator. Tests
// declared with plain TEST do not have this clock and run on real time unless they install one.
class Pqm2Test : public ::testing::Test {
protected:
    // Calling this again with the same name applies the new text to the existing file, which is
    // how tests observe what survives a new configuration. Only a negative result counts as a
    // failure.
    std::string Map(const std::string& config, const std::string& name = "pqm2.map") {
        const std::string path = (dir / name).string();
        EXPECT_GE(PqmMakeMap2FromText(alloc.get(), config.data(), config.size(), path.c_str()), 0);
        return path;
    }
    // A file of its own per port: an entry of an address already in the table keeps its old port.
    std::string MapFor(uint16_t port, const std::string& more = "") {
        return Map("Pqm2Server 127.0.0.1:" + std::to_string(port) + "\nPqm2SenderID 9\n" + more,
                   "pqm2-" + std::to_string(port) + ".map");
    }
    // Points straight into the mapped file, so writes through it steer the client's next choice of
    // server. It is usable only between a successful Init and the closing of the record.
    Pqm2MapHeader* Table(Record& r) { return static_cast<Pqm2MapHeader*>(r->mapping); }

    pqmtest::FakeClock clock;
    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
};

// Runs once with a password and once without, because the trailer key is formed differently in the
// two cases.
TEST_F(Pqm2Test, ARequestCarriesHeaderAttributesHashesAndTrailer) {
    for (const std::string password : {"secret", ""}) {
        SCOPED_TRACE(password);
        Record r;
        ASSERT_EQ(r.Init(MapFor(7, password.empty() ? "" : "Pqm2SenderPsw " + password + "\n"), kPqm2NoSocket), 0);
        const Pqm2SetPair pair = Pair({0x01020304, 5, 0xA0000000});
        const Pqm2RequestAttributes attributes{{11, 12, 13, 14, 15}, 41};
        uint8_t packet[512];
        const int length = Pqm2_build_request(r.get(), 1, &pair, 1, &attributes, packet, sizeof packet);
        // One set of three hashes: 48 bytes of header and attributes, 8 of set header, 3 * 4 of
        // hashes and 16 of trailer make 84. The same 84 appears below in bytes 4 and 5, after the
        // sender id 9, both in big-endian order.
        ASSERT_EQ(length, 48 + 8 + 12 + 16);
        const uint8_t header[] = {0, 0, 0, 9, 0, 84, 2, 0, 0, 0, 0, 0};
        EXPECT_EQ(Hex(packet, 12), Hex(header, 12));
        // The host id and the attribute words are compared as raw memory, since they go into the
        // packet without a change of byte order, unlike the hashes.
        EXPECT_EQ(std::memcmp(packet + 12, &r->host_id, 4), 0);
        EXPECT_EQ(packet[16], 1);
        EXPECT_EQ(packet[17], 1);
        EXPECT_EQ(Hex(packet + 18, 2), "0102");
        EXPECT_EQ(std::memcmp(packet + 20, attributes.words, 20), 0);
        // The packet carries the attribute one higher than given: 41 becomes 42.
        EXPECT_EQ(packet[40], 42);
        EXPECT_EQ(Hex(packet + 48, 20), "0300000300000001" "01020304" "00000005" "a0000000");
        // A password is filled up with zero bytes to 32, so "secret" gives 12 hex digits followed
        // by 52 zeros. Without a password the first 16 bytes of the packet itself are the key.
        std::string key = password.empty() ? Hex(packet, 16) : Hex(reinterpret_cast<const uint8_t*>(password.data()),
                                                                    password.size()) +
                                                                    std::string(2 * (32 - password.size()), '0');
        EXPECT_EQ(Hex(packet + length - 16, 16), PythonTrailer(key, packet, static_cast<size_t>(length)));
    }
}

// The major set has flags 0 and the expanding set has flags 32; both hold 9, 1, 5. Only the major
// set may come out sorted, as 1, 5, 9, and its flags byte then reads 4.
TEST_F(Pqm2Test, SortHashesOrdersMajorSetsOnlyWhenTheyLeaveTheOrderOpen) {
    Record r;
    ASSERT_EQ(r.Init(MapFor(7, "Pqm2Flags SORT_HASHES\n"), kPqm2NoSocket), 0);
    const Pqm2SetPair pair = Pair({9, 1, 5}, 0, {9, 1, 5}, 32);
    uint8_t packet[512];
    ASSERT_GT(Pqm2_build_request(r.get(), 1, &pair, 1, nullptr, packet, sizeof packet), 0);
    EXPECT_EQ(packet[17], 2);
    EXPECT_EQ(packet[49], 4);
    EXPECT_EQ(Hex(packet + 56, 12), "000000010000000500000009");
    // The first set header is at 48 and its hashes at 56. Three hashes end at 68, where the second
    // header begins, so its flags are at 69 and its hashes at 76.
    EXPECT_EQ(packet[69], 32);
    EXPECT_EQ(Hex(packet + 76, 12), "000000090000000100000005");
}

TEST_F(Pqm2Test, BuildFailuresNameTheirCause) {
    Record r;
    ASSERT_EQ(r.Init(MapFor(7), kPqm2NoSocket), 0);
    // Eleven sets are one more than the limit allows. The second is then replaced by an overlong
    // one, so the first case also shows that the number of sets is reported before the fault in
    // that set.
    std::vector<Pqm2SetPair> pairs(11, Pair({1, 2, 3}));
    std::vector<uint32_t> many(101, 3);
    pairs[1] = Pair(many);
    const Pqm2SetPair empty = Pair({});
    // The overlong set is passed alone through pairs.data() + 1, which makes it set 0 in the
    // message. Its pkt_len is 48 + 8 + 101 * 4 = 460; even with the 16-byte trailer it would fit
    // in 512, so it is the hash count that is refused. The 40-byte buffer cannot hold even the 48
    // bytes before the first set. Each failure returns 0 and leaves its cause in the record.
    struct Case {
        const Pqm2SetPair* pairs;
        int count;
        size_t size;
        const char* error;
    } cases[] = {
        {pairs.data(), 11, 512, "sets number limit has been reached, 11"},
        {pairs.data(), 1, 40, "buffer is too small"},
        {pairs.data() + 1, 1, 512, "too many hashes, set=0, pkt_len=460, (major) nh=101"},
        {&empty, 1, 512, "no hashes"},
    };
    for (const Case& c : cases) {
        uint8_t packet[512];
        EXPECT_EQ(Pqm2_build_request(r.get(), 1, c.pairs, c.count, nullptr, packet, c.size), 0);
        EXPECT_STREQ(r->error, c.error);
    }
}

// The first set also brings the fixed parts: 48 + 8 + 400 + 16 = 472. Another 10 hashes would need
// 8 + 40 more, 520 in all, which no longer fits. A refusal clears the size, so the next call
// starts counting a new packet.
TEST(Pqm2SetSize, ASetFitsUntilThePacketIsFull) {
    int size = 0;
    EXPECT_EQ(Pqm2_add_set_size(&size, 100), 1);
    EXPECT_EQ(size, 472);
    EXPECT_EQ(Pqm2_add_set_size(&size, 10), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(Pqm2Test, ResendsFollowTheTimeOut) {
    vextest::ChecksumEmulator emulator(R"({"generation": 2, "silent": true})");
    // In each case the waits add up to the whole time-out: 3500 + 5000 + 11500 = 20000, with a
    // resend after each of the first two. A time-out of 7000 is a single wait without a resend.
    struct Case {
        int timeout;
        std::vector<int> waits;
        std::vector<std::string> attempts;
    } cases[] = {
        {7000, {7000}, {"0"}},
        {20000, {3500, 5000, 11500}, {"0", "1", "2"}},
    };
    // The emulator serves both cases and keeps the datagrams of the first, so the second case
    // reads on from this index.
    size_t seen = 0;
    for (const Case& c : cases) {
        Record r;
        ASSERT_EQ(r.Init(MapFor(emulator.port())), 0);
        const Pqm2SetPair pair = Pair({1, 2, 3});
        ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), 1);
        // Leaves only the waits of the receive in the list.
        clock.waits().clear();
        query_res_t results[MAX_QUERIES];
        EXPECT_EQ(Pqm2_receive(r.get(), results, MAX_QUERIES, c.timeout), 0);
        EXPECT_EQ(clock.waits(), c.waits);
        EXPECT_EQ(r->in_flight, 0);
        const auto datagrams = emulator.Datagrams(seen + c.attempts.size());
        std::vector<std::string> attempts;
        for (size_t i = seen; i < datagrams.size(); ++i) attempts.push_back(datagrams[i].at("attempt"));
        EXPECT_EQ(attempts, c.attempts);
        seen = datagrams.size();
        EXPECT_EQ(Table(r)->servers[0].rtt, kPqm2RttSilent);
        // Both cases use one port and so one map file. The case without resends comes first, so
        // the count after the second is its own 2 even if counters are carried over.
        EXPECT_EQ(Table(r)->servers[0].resends, c.attempts.size() - 1);
    }
}

// Uses real time on purpose of the check: a fake clock moves on by whatever it is asked to wait,
// so it cannot show a receive that returns too early or waits in the wrong unit.
TEST(Pqm2RealClock, AShortReceiveWaitsItsTime) {
    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
    vextest::ChecksumEmulator emulator(R"({"generation": 2, "silent": true})");
    const std::string config = "Pqm2Server 127.0.0.1:" + std::to_string(emulator.port()) + "\n";
    const std::string path = (dir / "pqm2.map").string();
    ASSERT_EQ(PqmMakeMap2FromText(alloc.get(), config.data(), config.size(), path.c_str()), 1);
    Record r;
    ASSERT_EQ(r.Init(path), 0);
    const Pqm2SetPair pair = Pair({1});
    ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), 1);
    query_res_t results[1];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Pqm2_receive(r.get(), results, 1, 300), 0);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A receive of 300 ms must not end early, with 10 ms left for rounding, nor run on to 900 ms.
    EXPECT_GE(waited.count(), 290);
    EXPECT_LT(waited.count(), 900);
}

TEST_F(Pqm2Test, RepliesNameTheClusterOfEverySet) {
    vextest::ChecksumEmulator emulator(
        R"({"generation": 2, "expand": true, "clusters": [{"clid": 77, "dist": 3, "clnum": 9, "status": 2}]})");
    Record r;
    ASSERT_EQ(r.Init(MapFor(emulator.port())), 0);
    // The queries are sent apart and collected by one receive, whose results must come in the
    // order of sending.
    const Pqm2SetPair pairs[] = {Pair({5, 6}, 0, {7}), Pair({8})};
    ASSERT_EQ(Pqm2_send(r.get(), 1, &pairs[0], 1, nullptr), 1);
    ASSERT_EQ(Pqm2_send(r.get(), 1, &pairs[1], 1, nullptr), 2);
    query_res_t results[MAX_QUERIES];
    ASSERT_EQ(Pqm2_receive(r.get(), results, MAX_QUERIES, 1000), 2) << r->error;
    EXPECT_EQ(results[0].status, 1);
    EXPECT_EQ(results[0].sh_ver, 0x0102);
    EXPECT_EQ(results[0].hres[0].clid, 77u);
    EXPECT_EQ(results[0].hres[0].dist, 3u);
    EXPECT_EQ(results[0].hres[0].clnum, 9u);
    EXPECT_EQ(results[0].hres[0].status, CL_STAT_SPAM);
    // Entry 0 of a result belongs to the major set and entry 1 to the expanding set. The expanding
    // set gets its own hash 7 back as the cluster id, not the scripted 77.
    EXPECT_EQ(results[0].hres[1].clid, 7u);
    EXPECT_EQ(results[0].hset[0].hh.nh, 2);
    // Hashes are handed back in network byte order, although Pair took them in host order.
    EXPECT_EQ(results[0].hset[0].hashes[1], htonl(6));
    EXPECT_EQ(results[1].hres[0].clid, 77u);
    const Pqm2ServerEntry& entry = Table(r)->servers[0];
    EXPECT_EQ(entry.sent, 2u);
    EXPECT_EQ(entry.answers, 2u);
    EXPECT_EQ(entry.resends, 0u);
    EXPECT_LT(entry.rtt, kPqm2RttSilent);
    EXPECT_EQ(entry.unanswered, 0u);
}

// One query against a scripted server. An error status is an answer; a reply that is not the
// query's own is dropped and the wait goes on to its end; a reply that fails the parse ends the
// receive. Every receive leaves no query in flight.
TEST_F(Pqm2Test, OneQueryMeetsTheRepliesOfItsServer) {
    // The dropped replies use a time-out of 7000, the longest wait known here to pass without a
    // resend. The fake clock makes it short in real time.
    struct Case {
        const char* script;
        int timeout;
        int taken;
        int status;
        uint32_t answers;
    } cases[] = {
        {R"({"generation": 2, "status": 130})", 1000, 1, -130, 1},
        {R"({"generation": 2, "host_id": 1})", 7000, 0, 0, 0},
        {R"({"generation": 2, "attempt_add": 1})", 7000, 0, 0, 0},
        {R"({"generation": 2, "other_port": true})", 7000, 0, 0, 0},
        {R"({"generation": 2, "cut": 4})", 1000, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        vextest::ChecksumEmulator emulator(c.script);
        Record r;
        ASSERT_EQ(r.Init(MapFor(emulator.port())), 0);
        const Pqm2SetPair pair = Pair({1, 2});
        ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), 1);
        query_res_t results[1];
        EXPECT_EQ(Pqm2_receive(r.get(), results, 1, c.timeout), c.taken);
        EXPECT_EQ(r->in_flight, 0);
        // After a failed receive the results are not looked at. When nothing was taken, the slot
        // of the unanswered query must still read as status 0.
        if (c.taken >= 0) {
            EXPECT_EQ(results[0].status, c.status);
            EXPECT_EQ(Table(r)->servers[0].answers, c.answers);
        }
        // Exactly one datagram means that a reply which is dropped or fails to parse does not
        // cause a resend.
        EXPECT_EQ(emulator.Datagrams(1).size(), 1u);
    }
}

TEST_F(Pqm2Test, ANinthQueryIsRefusedAndASilentServerIsMarked) {
    vextest::ChecksumEmulator answering(R"({"generation": 2})");
    vextest::ChecksumEmulator silent(R"({"generation": 2, "silent": true})");
    Record r;
    ASSERT_EQ(r.Init(Map("Pqm2Server 127.0.0.1:" + std::to_string(answering.port()) + "\nPqm2Server 127.0.0.1:" +
                         std::to_string(silent.port()) + "\n")),
              0);
    Pqm2MapHeader* table = Table(r);
    // Both measured, the silent one faster: the first queries go to it.
    table->servers[0].rtt = 5000;
    table->servers[1].rtt = 1000;
    // The current index has to be set along with the times, so that the first send starts from the
    // faster server.
    table->current = 1;
    const Pqm2SetPair pair = Pair({1, 2});
    // Pqm2_send returns the number of queries now in flight, so the results run from 1 to 8. The
    // ninth is refused with -1 and the eight before it stay in flight.
    for (int i = 1; i <= 8; ++i) ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), i);
    EXPECT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), -1);
    EXPECT_STREQ(r->error, "queries number limit has been reached");
    query_res_t results[MAX_QUERIES];
    EXPECT_EQ(Pqm2_receive(r.get(), results, MAX_QUERIES, 100), 0);
    EXPECT_EQ(table->servers[1].rtt, kPqm2RttSilent);
    EXPECT_EQ(table->servers[1].unanswered, 8u);
    // The refused ninth query is not counted as sent.
    EXPECT_EQ(table->servers[1].sent, 8u);
    // The failed server hands over to the measured one, which answers.
    ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), 1);
    EXPECT_EQ(table->current, 0);
    EXPECT_EQ(Pqm2_receive(r.get(), results, MAX_QUERIES, 1000), 1);
    EXPECT_EQ(table->servers[0].answers, 1u);
    EXPECT_LT(table->servers[0].rtt, kPqm2RttSilent);
}

TEST_F(Pqm2Test, AnUnacceptableStateFileIsEnlargedAndResetButRefusedBeforeThat) {
    const std::string path = (dir / "pqm2.map").string();
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        // One byte short of 4096 is enough for Init to refuse the file, and Init does not repair
        // it. PqmMakeMap2FromText does: it enlarges the file and replaces the contents.
        const std::string bytes(4095, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    Record refused;
    EXPECT_EQ(refused.Init(path), -1);
    EXPECT_STREQ(refused->error, "cannot map configuration file, status=-3, cause -- check_mapfile_size failed: -3, "
                                 "cause: size validation failed: 4095,2616");
    const std::string config = "Pqm2Server 127.0.0.1:7\n";
    EXPECT_EQ(PqmMakeMap2FromText(alloc.get(), config.data(), config.size(), path.c_str()), 1);
    EXPECT_EQ(std::filesystem::file_size(path), 4096u);
    Record r;
    ASSERT_EQ(r.Init(path, kPqm2NoSocket), 0);
    EXPECT_EQ(r->socket, -1);
    EXPECT_EQ(Table(r)->magic, kPqm2MapMagic);
    EXPECT_EQ(Table(r)->count, 1u);
    // A text without any server, here only a comment line, gives -2 instead of a count.
    EXPECT_EQ(PqmMakeMap2FromText(alloc.get(), "# nothing\n", 10, path.c_str()), -2);
}

TEST_F(Pqm2Test, ServerStatisticsFollowTheirAddressUntilAReset) {
    const std::string path = Map("Pqm2Server 127.0.0.1:7\nPqm2Server 127.0.0.2:8\n");
    {
        Record r;
        ASSERT_EQ(r.Init(path, kPqm2NoSocket), 0);
        Table(r)->servers[1].sent = 5;
        Table(r)->servers[1].rtt = 1234;
        Table(r)->current = 1;
    }
    Map("Pqm2Server 127.0.0.2:8\nPqm2Server 127.0.0.3:9\n");
    {
        Record r;
        ASSERT_EQ(r.Init(path, kPqm2NoSocket), 0);
        EXPECT_EQ(Table(r)->servers[0].sent, 5u);
        EXPECT_EQ(Table(r)->servers[0].rtt, 1234u);
        EXPECT_EQ(Table(r)->current, 0);
        EXPECT_EQ(Table(r)->servers[1].sent, 0u);
    }
    // The same server stays in the same slot, so only the reset line can explain the cleared
    // counters and the current index of -1.
    Map("Pqm2ConfReset 1\nPqm2Server 127.0.0.2:8\n");
    Record r;
    ASSERT_EQ(r.Init(path, kPqm2NoSocket), 0);
    EXPECT_EQ(Table(r)->servers[0].sent, 0u);
    EXPECT_EQ(Table(r)->servers[0].rtt, 0u);
    EXPECT_EQ(Table(r)->current, -1);
}

// The documented default port is usable: the entry is resolved and the query goes out over IPv4.
TEST(Pqm2DefaultPort, AServerWithoutPortGets7080AndReceivesQueries) {
    // Has to come before the socket is made: the port is fixed at 7080, and bind fails if another
    // socket in the same network already holds it.
    ASSERT_TRUE(vextest::EnterOwnNetwork());
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
    const std::string path = (dir / "pqm2.map").string();
    const std::string config = "Pqm2Server 127.0.0.1\n";
    ASSERT_EQ(PqmMakeMap2FromText(alloc.get(), config.data(), config.size(), path.c_str()), 1);
    Record r;
    ASSERT_EQ(r.Init(path), 0);
    const Pqm2ServerEntry& entry = static_cast<Pqm2MapHeader*>(r->mapping)->servers[0];
    // An IPv4 entry has family 0 here, not AF_INET; its port and address are stored in network
    // byte order.
    EXPECT_EQ(entry.family, 0);
    EXPECT_EQ(entry.port, htons(7080));
    EXPECT_EQ(entry.address, htonl(INADDR_LOOPBACK));
    const Pqm2SetPair pair = Pair({1});
    ASSERT_EQ(Pqm2_send(r.get(), 1, &pair, 1, nullptr), 1);
    pollfd ready{server, POLLIN, 0};
    // Waiting at most a second keeps recv from blocking forever when no query arrives.
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
    uint8_t packet[512];
    EXPECT_EQ(recv(server, packet, sizeof packet, 0), 48 + 8 + 4 + 16);
    close(server);
}

TEST(Pqm2Choice, TheServerFollowsHealthAndTheSeededDraw) {
    auto entry = [](uint32_t rtt, uint32_t sent = 0, uint32_t unanswered = 0) {
        Pqm2ServerEntry e{};
        e.rtt = rtt;
        e.sent = sent;
        e.unanswered = unanswered;
        return e;
    };
    const uint32_t kSilent = kPqm2RttSilent;
    // An expected value of -2 leaves the chosen index unchecked; the case then only requires that
    // the returned index was also stored as current. The last field says whether the old current
    // server must lose its sent count.
    struct Case {
        const char* name;
        int current;
        std::vector<Pqm2ServerEntry> table;
        int expected;
        bool current_reset;
    } cases[] = {
        {"one server stays", 0, {entry(kSilent, 9, 9)}, 0, false},
        {"failed current goes to the fastest", 0, {entry(kSilent, 10, 3), entry(900), entry(500)}, 2, true},
        {"level 2 keeps a faster current", 0, {entry(100, 5), entry(900)}, 0, false},
        {"level 2 takes a faster other", 0, {entry(1000, 5), entry(900)}, 1, true},
        {"level 1 takes a good other", 0, {entry(1000, 150), entry(900)}, 1, true},
        {"level 1 keeps when the other is bad", 0, {entry(1000, 150), entry(900, 10, 9)}, -2, false},
        {"no current: the fastest", -1, {entry(kSilent), entry(700), entry(600)}, 2, false},
        {"three bad draws take the first good", -1,
         {entry(kSilent, 10, 10), entry(kSilent, 10, 10), entry(kSilent, 10, 10), entry(kSilent, 0, 0)}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pqm2MapHeader map{};
        map.count = static_cast<uint32_t>(c.table.size());
        map.current = static_cast<int16_t>(c.current);
        std::copy(c.table.begin(), c.table.end(), map.servers);
        // The seed is set anew for each case, so the draws do not depend on the order of the
        // table.
        unsigned seed = 1;
        const int chosen = Pqm2ChooseServer(&map, &seed);
        if (c.expected >= 0) EXPECT_EQ(chosen, c.expected);
        EXPECT_EQ(map.current, chosen);
        // The sent count must be zero exactly when a reset is expected or it was zero from the
        // start. In the second case it falls from 10 to 0 as server 2 takes over; in the third it
        // stays at 5.
        if (c.current >= 0 && c.expected >= 0) EXPECT_EQ(map.servers[c.current].sent == 0, c.current_reset || c.table[c.current].sent == 0);
    }
}

}  // namespace
