/*
 * Checks the mapped state file through its life: creation, text configuration, conversion from
 * version 1, dumping and use by several processes. Most tests write a configuration with ApplyText
 * and then open the same path with PqmMapFile, whose header() gives direct access to the shared
 * bytes. Names are answered by a FakeResolver instead of DNS. The raw file is also read or written
 * through Python scripts, so the byte layout is pinned apart from the C++ structures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "pqm/pqm_client.h"
#include "pqm/pqm_map_file.h"
#include "pqm_test_support.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using pqmtest::ApplyText;
using pqmtest::FakeResolver;

// Runs the command through the shell and collects its standard output until fread returns 0. The
// exit status is dropped, so a command that fails shows up only as unexpected text in the caller's
// comparison.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// The stream must be closed before the string is built, because open_memstream makes text and size
// final only on a flush or close. The buffer then belongs to the caller, hence the free.
std::string Dump(const PqmMapFile& map) {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    map.Dump(stream);
    std::fclose(stream);
    std::string dump(text, size);
    free(text);
    return dump;
}

TEST(PqmMapFile, NewFileIsPrivateAndGetsAValidHeader) {
    vextest::TempDir dir;
    const std::string path = (dir / "pqm.map").string();
    {
        // Construct alone creates the file at its full 4096 bytes, all zero, and a zeroed header
        // does not count as valid. ApplyText below is what fills it in.
        PqmMapFile map;
        map.Construct(vex_get_allocator(), path.c_str());
        ASSERT_TRUE(map.mapped_ok()) << map.error();
        EXPECT_FALSE(map.IsValid());
        const std::string bytes = vextest::ReadFile(path);
        EXPECT_EQ(bytes, std::string(4096, '\0'));
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FakeResolver resolver;
    ASSERT_TRUE(ApplyText(path, "PqmServers 127.0.0.1:4000\nPqmSenderPsw secret\n", resolver));
    // Offsets are read from the raw bytes: a little-endian 16-bit 2 at 0, a 32-bit 0x77777777 at
    // 2504 and the six password bytes at 12 to 17. Moving a header field breaks this check even if
    // the C++ code still agrees with itself.
    EXPECT_EQ(Output("python3 -c \"import struct; d = open('" + path +
                     "', 'rb').read(); print(len(d), struct.unpack_from('<H', d, 0)[0], hex(struct.unpack_from('<I', "
                     "d, 2504)[0]), d[12:18])\""),
              "4096 2 0x77777777 b'secret'\n");
    // Checked a second time because writing the configuration must not widen the permissions of a
    // file that now holds a password.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PqmMapFile, ReapplyingKeepsStatisticsAndAnotherOrderStopsTheReshuffle) {
    vextest::TempDir dir;
    const std::string path = (dir / "pqm.map").string();
    FakeResolver resolver;
    const std::string text = "PqmServers a.example:1,b.example:2,c.example:3\n";
    ASSERT_TRUE(ApplyText(path, text, resolver));
    PqmMapFile map;
    // This mapping stays open across both later ApplyText calls, and h is read after each of them.
    // The test therefore needs the file to be updated in place; a new file put under the same name
    // would leave h on the old contents.
    map.Construct(vex_get_allocator(), path.c_str());
    PqmMapHeader* h = map.header();
    // Each slot gets values of its own, such as rtt 100, 200 and 300, so that swapped or cleared
    // slots can be told apart.
    for (int i = 0; i < 3; ++i) {
        h->slots[i].rtt = 100 * (i + 1);
        h->slots[i].sent = 10 + i;
        h->slots[i].timeouts = 20 + i;
    }
    h->server_index = 1;
    h->state_flags = kPqmFlagClientReshuffle;
    h->reshuffle_index = 2;
    h->reshuffle_number = 2;
    ASSERT_TRUE(ApplyText(path, text, resolver));
    EXPECT_EQ(h->server_index, 1);
    EXPECT_EQ(h->state_flags, kPqmFlagClientReshuffle);
    EXPECT_EQ(h->reshuffle_index, 2);
    EXPECT_EQ(h->reshuffle_number, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h->slots[i].rtt, 100u * (i + 1));
        EXPECT_EQ(h->slots[i].sent, 10u + i);
        EXPECT_EQ(h->slots[i].timeouts, 20u + i);
    }
    // The old third server now comes first and is spelled with a capital C. Slot 0 must still
    // receive rtt 300, so names are matched without regard to case. The current server b.example
    // moves from index 1 to 2, while the reshuffle in progress is dropped, since its indexes refer
    // to the old order.
    ASSERT_TRUE(ApplyText(path, "PqmServers C.example:3,a.example:1,b.example:2\n", resolver));
    EXPECT_EQ(h->state_flags, 0u);
    EXPECT_EQ(h->reshuffle_index, -1);
    EXPECT_EQ(h->reshuffle_number, 0);
    EXPECT_EQ(h->server_index, 2) << "the current server follows its name";
    EXPECT_EQ(h->slots[0].rtt, 300u);
    EXPECT_EQ(h->servers_number, 3);
}

TEST(PqmMapFile, WrongSizesAndTheFirstVersion) {
    vextest::TempDir dir;
    // A file of 100 bytes is refused and its contents are left as they were.
    const std::string small = dir.Write("small.map", std::string(100, 'x')).string();
    PqmMapFile refused;
    refused.Construct(vex_get_allocator(), small.c_str());
    EXPECT_FALSE(refused.mapped_ok());
    EXPECT_STREQ(refused.error(), "wrong file size 100, must be 4096");
    EXPECT_EQ(vextest::ReadFile(small), std::string(100, 'x'));

    // An empty file, unlike one of another wrong size, is accepted and grown to 4096 bytes.
    const std::string empty = dir.Write("empty.map", "").string();
    PqmMapFile replaced;
    replaced.Construct(vex_get_allocator(), empty.c_str());
    EXPECT_TRUE(replaced.mapped_ok()) << replaced.error();
    EXPECT_EQ(vextest::ReadFile(empty).size(), 4096u);

    // A path of 300 characters is reported as a missing name, not cut to fit.
    PqmMapFile unnamed;
    unnamed.Construct(vex_get_allocator(), std::string(300, 'p').c_str());
    EXPECT_STREQ(unnamed.error(), "map file name not set");

    // A version-1 file as the older writers left it: header of 56 bytes, slots from 56.
    const std::string old = (dir / "v1.map").string();
    // The quoted END keeps the shell from expanding anything in the script. Slots lie 172 bytes
    // apart, so the second starts at 56 + 172 = 228, with port 901 at 230 and the name srv1.ex
    // from 232.
    Output("python3 - <<'END'\n"
           "import struct\n"
           "d = bytearray(4096)\n"
           "struct.pack_into('<H', d, 0, 1)\n"
           "struct.pack_into('>I', d, 8, 77)\n"
           "d[12:16] = b'psw1'\n"
           "struct.pack_into('>I', d, 44, 120)\n"
           "for i in range(2):\n"
           "    slot = 56 + 172 * i\n"
           "    struct.pack_into('>H', d, slot + 2, 900 + i)\n"
           "    d[slot + 4:slot + 11] = b'srv%d.ex' % i\n"
           "open('" + old + "', 'wb').write(d)\n"
           "END\n");
    PqmMapFile converted;
    converted.Construct(vex_get_allocator(), old.c_str());
    ASSERT_TRUE(converted.mapped_ok()) << converted.error();
    ASSERT_TRUE(converted.IsValid());
    const PqmMapHeader* h = converted.header();
    // The count comes out as 0 although the names and ports of both slots survive the conversion.
    // That is why the client below can be constructed on this file, yet its query ends with -4 and
    // no servers found.
    EXPECT_EQ(h->servers_number, 0);
    EXPECT_EQ(ntohl(h->sender_id), 77u);
    EXPECT_STREQ(h->password, "psw1");
    EXPECT_STREQ(h->slots[1].name, "srv1.ex");
    EXPECT_EQ(ntohs(h->slots[1].port), 901);
    EXPECT_EQ(h->server_index, -1);
    converted.Close();

    FakeResolver resolver;
    PqmClient client;
    ASSERT_TRUE(client.Construct(&resolver.context, vex_get_allocator(), old.c_str()));
    const std::string records = pqmtest::Records(1);
    uint16_t verdict = 0;
    EXPECT_EQ(client.Query(reinterpret_cast<const uint8_t*>(records.data()), 1, &verdict, 100), -4);
    EXPECT_STREQ(client.LastError(), "PQM servers not found");
}

// The result tells the stages apart: -10 when the map file cannot be used, -11 when the text does
// not parse, 1 on success. The lengths 14 and 13 leave out the terminating zero.
TEST(PqmMapFile, MakeMapCodes) {
    vextest::TempDir dir;
    FakeResolver resolver;
    const std::string small = dir.Write("small.map", std::string(100, 'x')).string();
    const std::string good = (dir / "pqm.map").string();
    const std::string config = dir.Write("pqm.conf", "PqmServers a:1\n").string();
    char error[128];
    EXPECT_EQ(PqmMakeMapFromText(&resolver.context, "PqmServers a:1", 14, small.c_str(), error, sizeof error), -10);
    EXPECT_STREQ(error, "wrong file size 100, must be 4096");
    EXPECT_EQ(PqmMakeMapFromText(&resolver.context, "PqmServers :1", 13, good.c_str(), error, sizeof error), -11);
    EXPECT_STREQ(error, "failed to parse file: invalid server string format");
    EXPECT_EQ(PqmMakeMapFromFile(&resolver.context, config.c_str(), good.c_str(), error, sizeof error), 1);
    // The counter covers all three calls, so the two that failed never asked for a name.
    EXPECT_EQ(resolver.calls, 1);

    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    // A failed create returns only a null pointer; its cause has to be looked for in the log. The
    // block count at the end covers this attempt too, so it must not leave memory behind.
    EXPECT_EQ(pqm_client_create(&resolver.context, alloc, small.c_str()), nullptr);
    EXPECT_TRUE(capture.Contains("pqm_client_create: failed to map file " + small + ": wrong file size 100, must be 4096"));
    PqmClient* client = pqm_client_create(&resolver.context, alloc, good.c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(pqm_client_free(client), 0);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(PqmMapFile, DumpHidesThePassword) {
    vextest::TempDir dir;
    const std::string path = (dir / "pqm.map").string();
    FakeResolver resolver;
    ASSERT_TRUE(ApplyText(path, "PqmSenderPsw hush-hush\nPqmServers 10.0.0.1:53:2\nPqmSenderID 9\n", resolver));
    PqmMapFile map;
    map.Construct(vex_get_allocator(), path.c_str());
    const std::string dump = Dump(map);
    EXPECT_THAT(dump, ::testing::HasSubstr("password:          * * *\n"));
    // Half of the password is searched for, which also catches a dump that shows only part of it.
    EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("hush")));
    EXPECT_THAT(dump, ::testing::HasSubstr("sender id:         9\n"));
    EXPECT_THAT(dump, ::testing::HasSubstr("address:           10.0.0.1:53\nrtt:               0 (microseconds)\n"
                                           "statistic start:\n"));
    EXPECT_THAT(dump, ::testing::HasSubstr("proto version:     2\n"));
    // The configuration has no PqmThoroughness line, so LOW is the default.
    EXPECT_THAT(dump, ::testing::HasSubstr("thoroughness       LOW\n"));
}

// Two children each run 1000 queries on one map file, and the operation numbers of all datagrams
// received by the emulator are compared.
TEST(PqmMapFile, ProcessesSharingTheFileNeverReuseAnOperationNumber) {
    vextest::ChecksumEmulator emulator;
    vextest::TempDir dir;
    const std::string path = (dir / "pqm.map").string();
    FakeResolver resolver;
    ASSERT_TRUE(ApplyText(path, pqmtest::ConfigFor(emulator.port(), "MEDIUM"), resolver));
    constexpr int kTransactions = 1000;
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int accepted = 0;
            {
                PqmClient client;
                if (client.Construct(&resolver.context, vex_get_allocator(), path.c_str())) {
                    const std::string records = pqmtest::Records(2);
                    for (int i = 0; i < kTransactions; ++i) {
                        uint16_t verdict = 0;
                        accepted += client.Query(reinterpret_cast<const uint8_t*>(records.data()), 2, &verdict, 3000) == 1;
                    }
                }
            }
            // The inner scope has destroyed the client by now. _exit then skips the destructors of
            // the emulator and the directory, which the child only holds as copies and which the
            // parent still needs.
            _exit(accepted == kTransactions ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> numbers;
    const auto datagrams = emulator.Datagrams();
    for (const auto& d : datagrams) numbers.insert(d.at("opnum"));
    // More than 2000 datagrams are allowed, since a resend adds one. Resends need fresh numbers as
    // well: a single repeat makes the set smaller than the list.
    EXPECT_GE(datagrams.size(), 2u * kTransactions);
    EXPECT_EQ(numbers.size(), datagrams.size());
}

}  // namespace
