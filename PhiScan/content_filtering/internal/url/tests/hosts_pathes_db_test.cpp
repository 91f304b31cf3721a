/*
 * Runs the hosts and paths base over bytes that a Python script writes section by section, so the
 * reader is checked against a separate writer. Look-ups need a host's digest, which the same
 * script supplies. A trace recorder created before each load captures its messages, which tell
 * damage that is skipped from damage that throws. The word-pair base and the borrowed-memory
 * buffer are checked on in-memory text alone.
 */
#include "internal/url/hosts_pathes_db.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/url/readable_buffer.h"
#include "memory_file.h"
#include "pack.h"
#include "trace_recorder.h"
#include "url_fixtures.h"

namespace {

// HPDB bytes written by the Python writer from its section arguments.
std::string Hpdb(const std::vector<std::string>& sections) {
    vextest::TempDir dir;
    // The quotes keep the shell from splitting or expanding a section, which therefore must not
    // hold a single quote itself.
    std::string command = "python3 '" HPDB_SCRIPT "' '" + (dir / "db").string() + "'";
    for (const auto& s : sections) command += " '" + s + "'";
    aptest::CommandOutput(command);
    return vextest::ReadFile(dir / "db");
}

HashedCatHostsPathes::Key Digest(const std::string& host) {
    const std::string hex = aptest::CommandOutput("python3 '" HPDB_SCRIPT "' --digest '" + host + "'");
    HashedCatHostsPathes::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

std::unique_ptr<HashedCatHostsPathes> LoadHpdb(const std::string& bytes) {
    return std::make_unique<HashedCatHostsPathes>(std::make_shared<aptest::MemoryFile>(bytes));
}

TEST(Hpdb, LoadsHostsMasksAndPaths) {
    aptest::TraceRecorder trace;
    // Paths and masks belong to the host section before them. The repeated host differs only in
    // case and shares one record: its category goes from 3 to 4 and its mask is replaced, but
    // "/secure" is added after "/login/". The kinds 0x41 and 0x42 are passed over.
    const auto db = LoadHpdb(Hpdb({"h:3:Bank.Example", "p:7:/login/", "m:0x10", "x:41:0102", "x:42:",
                                   "h:1:other.example", "h:4:bank.example", "p:8:/secure", "m:0x0102030405060708"}));
    EXPECT_EQ(db->size(), 2u);
    const HashedCatHostsPathes::HostRecord* bank = db->Record(Digest("bank.example"));
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->category, 4) << "the second host section replaces the category";
    EXPECT_EQ(bank->mask, 0x0102030405060708u) << "the second mask wins";
    ASSERT_EQ(bank->paths.size(), 2u);
    EXPECT_EQ(bank->paths[0].path, "/login/");
    EXPECT_EQ(bank->paths[0].category, 7);
    EXPECT_EQ(bank->paths[1].path, "/secure");
    const auto* other = db->Record(Digest("other.example"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->mask, 0u);
    EXPECT_TRUE(other->paths.empty());
    EXPECT_EQ(db->Record(Digest("absent.example")), nullptr);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"0HPDB: 2 hosts loaded"});
}

TEST(Hpdb, DamagedData) {
    // A section begins with its kind byte and a 16-bit little-endian size. Kind 0x68 with size
    // 0x12 has the 18 bytes of a host, so its body is read and runs out. Size 0x11 is a mismatch
    // to be skipped, and skipping 17 bytes with two left throws. The x:68 case does bring its 17
    // bytes, so it is skipped and loading goes on.
    const struct {
        std::vector<std::string> sections;
        const char* error;  // null: loads
        std::vector<std::string> trace;
    } cases[] = {
        {{}, nullptr, {"0HPDB: 0 hosts loaded"}},
        {{"h:1:a.example", "raw:68"}, "HPDB: Invalid db format", {}},
        {{"raw:6801"}, "HPDB: Invalid db format", {}},
        {{"raw:681200010203"}, "HDBP: Can't read", {}},
        {{"h:1:a.example", "raw:6d0800010203"}, "HDBP: Can't read", {}},
        {{"h:1:a.example", "raw:700500010061"}, "HDBP: Can't read", {}},
        {{"raw:41050001"}, "HPDB: invalid section size", {}},
        {{"raw:6811000102"}, "HPDB: invalid section size", {"1HPDB: host section size mismatch"}},
        {{"x:68:" + std::string(34, '0'), "h:1:a.example"},
         nullptr,
         {"1HPDB: host section size mismatch", "0HPDB: 1 hosts loaded"}},
        {{"x:6d:0001", "m:5", "p:1:/x"},
         nullptr,
         {"1HPDB: mask section size mismatch", "1HDBP: mask without host", "1HDBP: path without host",
          "0HPDB: 0 hosts loaded"}},
        {{"h:1:a.example", "x:70:0100"}, nullptr, {"1HPDB: path section too small", "0HPDB: 1 hosts loaded"}},
    };
    for (const auto& c : cases) {
        aptest::TraceRecorder trace;
        const std::string bytes = Hpdb(c.sections);
        const std::string error = urltest::Failure([&] { LoadHpdb(bytes); });
        EXPECT_EQ(error, c.error ? c.error : "(no error)") << c.sections.size() << " " << bytes.size();
        EXPECT_EQ(trace.lines(), c.trace) << error;
    }
}

TEST(Hpdb, NullSourceGivesAnEmptyBase) {
    aptest::TraceRecorder trace;
    const HashedCatHostsPathes db(nullptr);
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"1HPDB: null source results empty DB!"});
}

TEST(HostsPathesDB, PairsOfWords) {
    // Line breaks count as any other space, so the second line holds two pairs. The repeated pair
    // is stored once, and lone.example, with no word after it, is dropped.
    std::istringstream text("a.example /x\n  b.example\t/y a.example /z\na.example /x\nlone.example");
    const ap::HostsPathesDB db(text);
    EXPECT_EQ(db.hosts().size(), 2u);
    EXPECT_TRUE(db.Contains("a.example", "/z"));
    EXPECT_TRUE(db.Contains("b.example", "/y"));
    EXPECT_FALSE(db.Contains("a.example", "/y"));
    EXPECT_FALSE(db.Contains("lone.example", ""));
    EXPECT_EQ(db.hosts().at("a.example").size(), 2u);
}

TEST(ReadableBuffer, BoundedReadsAndSeeks) {
    // Size 10 leaves out the terminating zero. From offset 4 six bytes remain, so a request for 20
    // gives 6 and the next gives 0.
    const char data[] = "0123456789";
    util::ReadableBuffer buffer(data, 10);
    EXPECT_EQ(buffer.file_size(), 10u);
    EXPECT_EQ(buffer.file_seek(10), -1);
    EXPECT_EQ(buffer.file_seek(-1), -1);
    EXPECT_EQ(buffer.file_seek(4), 4);
    char out[20] = {};
    EXPECT_EQ(buffer.file_read(out, 20), 6);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_EQ(buffer.file_read(out, 20), 0);
    EXPECT_EQ(urltest::Failure([] { util::ReadableBuffer none(nullptr, 3); }), "ReadableBuffer: inited with nullptr");
    util::ReadableBuffer negative(data, -5);
    EXPECT_EQ(negative.file_read(out, 20), 0);
}

}  // namespace
