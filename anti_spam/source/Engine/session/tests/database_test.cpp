/*
 * Builds small bases, opens them through the engine and compares what the database reports: its
 * timestamp, rule options, zone lists and reputation lookups, and what Lua sees of it. The fixture
 * keeps one database cell that each new open frees and fills again, so a test can go through many
 * bases. Expected values come partly from outside tools, date and Python, to keep them independent
 * of the code under test. Bases with missing or malformed content must give error codes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "Database.h"
#include "engine_fixture.h"
#include "testing/bases/base_builder.h"
#include "tolua/tolua.h"

#include <lua.hpp>

namespace {

using enginetest::EngineFixture;
using vextest::BaseBuilder;

// Returns the command's output byte for byte, so it can carry binary blocks as well as text. If
// the command cannot be started, the result is empty.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class DatabaseTest : public ::testing::Test {
protected:
    // Writes the base and opens it; the code of the open.
    int Open(const BaseBuilder& base) {
        // The cell and the file path are used again, so the earlier database has to go before its
        // file is overwritten.
        Free();
        const auto path = f_.dir() / "base.fs";
        base.Write(path);
        return f_.engine()->DataBaseOpen(f_.alloc(), path.c_str(), &cell_);
    }
    void Free() { f_.engine()->DataBaseFree(&cell_); }
    Database* db() { return static_cast<Database*>(cell_); }
    void TearDown() override { Free(); }

    EngineFixture f_;
    void* cell_ = nullptr;
};

// The base info is split at blanks, and a run of blanks counts as one: field seven is the date as
// day, month and year, field eight the time and field ten an optional timestamp. A usable number
// wins over the date. One out of range is logged and the date is used, but a malformed date or
// time fails the open even beside a good number.
TEST_F(DatabaseTest, BaseTimestampFromTheNumberOrTheLocalDate) {
    const char* previous = getenv("TZ");
    // Copied, because the setenv below may replace the storage that getenv points into.
    std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // The date tool works out the expected seconds in the same zone, so the test holds no
    // hand-computed offset.
    const uint64_t berlin = std::stoull(Shell("TZ=Europe/Berlin date -d '2024-02-01 03:04:05' +%s"));

    // The value 2147483648 is one above the largest signed 32-bit number, and 0 is refused in the
    // same way.
    struct Case {
        const char* info;
        int code;
        uint64_t timestamp;
        const char* line;
    } cases[] = {
        {"a b c d e f 01.02.24 03:04:05", 0, berlin, nullptr},
        {"a b c d e f 01.02.24 03:04:05 x 1700000000", 0, 1700000000, nullptr},
        {"a b  c d e f 01.02.24 03:04:05 x 1700000000 y", 0, 1700000000, nullptr},
        {"a b c d e f 01.02.24 03:04:05 x 0", 0, berlin,
         "Overflow error parsing timestamp from db string. String to parse: 0"},
        {"a b c d e f 01.02.24 03:04:05 x 2147483648", 0, berlin,
         "Overflow error parsing timestamp from db string. String to parse: 2147483648"},
        {"a b c d e f 1.2 03:04:05 x 1700000000", 2, 0, "Error parsing date from db string. String to parse: 1.2"},
        {"a b c d e f 01.02.24 3:4 x 1700000000", 2, 0, "Error parsing time from db string. String to parse: 3:4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        vextest::LogCapture capture;
        ASSERT_EQ(Open(BaseBuilder().BaseInfo(c.info)), c.code);
        if (c.line != nullptr) {
            EXPECT_THAT(capture.texts(), ::testing::Contains(std::string(c.line)));
        }
        // A failed open leaves no database to ask.
        if (c.code != 0) continue;
        uint64_t timestamp = 0;
        EXPECT_EQ(f_.engine()->GetDBInfo(&cell_, &timestamp), 0);
        EXPECT_EQ(timestamp, c.timestamp);
        EXPECT_EQ(db()->GetTimestamp(), std::to_string(c.timestamp));
        EXPECT_EQ(db()->GetDBInfo(nullptr), 1);
    }
    // Other tests in the process would otherwise keep running in the Berlin zone.
    if (previous != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// The index announces three chunks while two are there, which gives 7. With the third added the
// count is right, but its options stand in the wrong chunk and the open gives 2 until the first
// chunk defines them.
TEST_F(DatabaseTest, RuleChunksMustAllBePresent) {
    BaseBuilder base;
    base.Section(0x15e0010, "x = 1").Section(0x15e0011, "y = 2").RuleIndex(3);
    EXPECT_EQ(Open(base), 7);
    base.Section(0x15e0012, "OptionsDefault = {{key = 'k', id = 1}}");
    // The first chunk defines no options: the base can't open.
    EXPECT_EQ(Open(base), 2);
    base.Section(0x15e0010, "OptionsDefault = {{key = 'k', id = 1}}");
    EXPECT_EQ(Open(base), 0);
    // An index of 65536 chunks is refused with the same code as one with missing chunks.
    EXPECT_EQ(Open(BaseBuilder().RuleIndex(0x10000)), 7);
    // No chunks at all: opens, without options.
    EXPECT_EQ(Open(BaseBuilder().RuleChunks({})), 0);
    DatabaseOptionList options;
    EXPECT_EQ(f_.engine()->GetFilterOptions(&cell_, &options), 2);
}

// The entries cover the special cases: an option without default_str, a default of 2.5, weights
// with fractions of both signs, two list types that count as SURBL, and type 7, which belongs to
// neither list.
const char kConfig[] = R"(
OptionsDefault = {
  {key = "first", id = 1, default = 5, min = 0, max = 10, default_str = "five"},
  {key = "second", id = 2, default = 7, min = 1, max = 9},
  {key = "third", id = 3, default = 2.5, default_str = "x"},
}
RBLS = {
  {list_type = 1, {zone = "bl.example", weight = 2.9}, {zone = "bl2.example", weight = 1}},
  {list_type = 3, {zone = "uri.example", weight = -2.9}},
  {list_type = 2, {zone = "surbl.example", weight = 4}},
  {list_type = 7, {zone = "other.example", weight = 4}},
}
)";

TEST_F(DatabaseTest, OptionsAndZonesFromTheFirstChunk) {
    ASSERT_EQ(Open(BaseBuilder().RuleChunks({kConfig})), 0);
    DatabaseOptionList options{};
    ASSERT_EQ(f_.engine()->GetFilterOptions(&cell_, &options), 0);
    ASSERT_EQ(options.count, 3u);
    EXPECT_STREQ(options.entries[0].key, "first");
    EXPECT_EQ(options.entries[0].default_value, 5);
    EXPECT_EQ(options.entries[0].max, 10);
    EXPECT_STREQ(options.entries[0].default_text, "five");
    EXPECT_STREQ(options.entries[1].default_text, "");
    EXPECT_EQ(options.entries[1].min, 1);
    EXPECT_EQ(options.entries[2].default_value, 0);  // no integral value

    int32_t count = -1, weight = 0;
    const char* zone = nullptr;
    ASSERT_EQ(f_.engine()->GetDNSBLCount(&cell_, &count), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(f_.engine()->GetDNSBL(&cell_, 0, &zone, &weight), 0);
    EXPECT_STREQ(zone, "bl.example");
    // Weights lose their fraction toward zero, so 2.9 becomes 2 and -2.9 below becomes -2 rather
    // than -3. A fractional option default is not cut in this way but reads as 0.
    EXPECT_EQ(weight, 2);
    // The valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(f_.engine()->GetDNSBL(&cell_, 2, &zone, &weight), 1);
    ASSERT_EQ(f_.engine()->GetSURBLCount(&cell_, &count), 0);
    // Types 3 and 2 both count here and keep the order of the table, so the type 3 zone comes
    // first; type 7 is left out.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(f_.engine()->GetSURBL(&cell_, 0, &zone, &weight), 0);
    EXPECT_STREQ(zone, "uri.example");
    EXPECT_EQ(weight, -2);
    ASSERT_EQ(f_.engine()->GetSURBL(&cell_, 1, &zone, &weight), 0);
    EXPECT_STREQ(zone, "surbl.example");
    EXPECT_EQ(db()->GetDNSBLCount(nullptr), 1);
}

// Base content of the wrong shape gives codes; it never reaches Lua's panic handler.
TEST_F(DatabaseTest, TablesOfTheWrongShapeGiveCodes) {
    // Here zones is the code expected from GetDNSBLCount, and dnsbl is the count, compared when
    // that code is 0. A 5 in place of an option table still takes a slot, with an empty key,
    // whereas a 5 or 7 among the zone lists is skipped.
    struct Case {
        const char* chunk;
        int open;
        uint32_t options;
        int zones;
        int32_t dnsbl;
        const char* first_key;
    } cases[] = {
        {"OptionsDefault = {5, {key = 'k'}} RBLS = 'text'", 0, 2, 2, 0, ""},
        {"OptionsDefault = 'text'", 2, 0, 0, 0, ""},
        {"OptionsDefault = {{key = 'k'}} RBLS = {5, {list_type = 1, 7, {zone = 'z'}}}", 0, 1, 0, 1, "k"},
        {"OptionsDefault = {{key = {}}} setmetatable(_G, {__index = function() error('no') end})", 0, 1, 2, 0, ""},
        {"error('broken')", 2, 0, 0, 0, ""},
        {"\x1bLua garbage", 2, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        // The last two chunks fail while they run or load, and the option table that is a string
        // fails as well; all three end the open with 2.
        ASSERT_EQ(Open(BaseBuilder().RuleChunks({c.chunk})), c.open);
        if (c.open != 0) continue;
        DatabaseOptionList options{};
        ASSERT_EQ(f_.engine()->GetFilterOptions(&cell_, &options), 0);
        EXPECT_EQ(options.count, c.options);
        EXPECT_STREQ(options.entries[0].key, c.first_key);
        int32_t count = -1;
        EXPECT_EQ(f_.engine()->GetDNSBLCount(&cell_, &count), c.zones);
        if (c.zones == 0) {
            EXPECT_EQ(count, c.dnsbl);
        }
    }
}

TEST_F(DatabaseTest, ZoneLoadFailuresFollowTheirRules) {
    // No "RBLS": a count load stays unloaded and fails again; a get load marks the type loaded.
    ASSERT_EQ(Open(BaseBuilder().RuleChunks({"OptionsDefault = {{key = 'k'}}"})), 0);
    int32_t count = 0, weight = 0;
    const char* zone = nullptr;
    EXPECT_EQ(f_.engine()->GetDNSBLCount(&cell_, &count), 2);
    EXPECT_EQ(f_.engine()->GetDNSBLCount(&cell_, &count), 2);
    // The first call tries to load and fails with 2. The second finds the type marked as loaded
    // but empty, so index 0 is out of range and gives 1, and the count then succeeds with 0.
    EXPECT_EQ(f_.engine()->GetSURBL(&cell_, 0, &zone, &weight), 2);
    EXPECT_EQ(f_.engine()->GetSURBL(&cell_, 0, &zone, &weight), 1);
    EXPECT_EQ(f_.engine()->GetSURBLCount(&cell_, &count), 0);
    EXPECT_EQ(count, 0);
}

// Blocks written by an independent writer: Python's struct module.
std::string PythonBlock(const std::string& script) { return Shell("python3 -c '" + script + "'"); }

TEST_F(DatabaseTest, ReputationListsFromIndependentlyWrittenBlocks) {
    // PythonBlock puts the script in single quotes for the shell, so the script itself must use
    // double quotes throughout.
    const std::string addresses = PythonBlock(
        "import struct,sys\n"
        "ip=lambda s: struct.unpack(\">I\", bytes(int(x) for x in s.split(\".\")))[0]\n"
        "singles=sorted([ip(\"10.0.0.1\"), ip(\"192.168.1.1\")])\n"
        "ranges=[(ip(\"172.16.0.0\"), 12)]\n"
        "b=struct.pack(\"<QQ\", len(singles), len(ranges))+b\"\".join(struct.pack(\"<I\", a) for a in singles)"
        "+b\"\".join(struct.pack(\"<IB\", a, p) for a, p in ranges)\n"
        "sys.stdout.buffer.write(b)");
    // Two 8-byte counts make 16 bytes, two single addresses 8, and one range 5: four for the
    // address and one for the prefix length.
    ASSERT_EQ(addresses.size(), 16u + 8 + 5);
    const std::string names = PythonBlock(
        "import sys\nsys.stdout.buffer.write(b\"\".join(t + b\"\\0\" for t in sorted([b\"good.example\", b\"10.0.0.2\"])))");
    const std::string black = PythonBlock("import sys\nsys.stdout.buffer.write(b\"spam.example\\0\")");

    BaseBuilder base;
    base.Section(0x900000, addresses).Section(0x900010, names).Section(0x900011, black);
    ASSERT_EQ(Open(base), 0);
    vextest::LogCapture capture;
    struct Case {
        const char* text;
        int32_t type;
        bool found;
    } cases[] = {
        {"10.0.0.1", 0, true},        {"10.0.0.1", 1, false},     {"10.0.0.2", 0, true},
        {"172.20.1.1", 0, true},      {"172.32.0.1", 0, false},   {"good.example", 0, true},
        {"good.exampl", 0, false},    {"spam.example", 1, true},  {"spam.example", 0, false},
        {"10.0.0.1", 2, false},       {"192.168.1.1/32", 0, true}, {"", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db()->CheckReputation(c.text, c.type), c.found) << c.text << " " << c.type;
    }
    EXPECT_FALSE(db()->CheckReputation(nullptr, 0));
    EXPECT_THAT(capture.texts(), ::testing::Contains(std::string("CheckReputation: invalid type")));
    EXPECT_THAT(capture.texts(), ::testing::Contains(std::string("CheckReputation: invalid address")));

    // A block whose size disagrees with its counts.
    capture.Clear();
    EXPECT_EQ(Open(BaseBuilder().Section(0x900001, addresses.substr(0, addresses.size() - 1))), 7);
    EXPECT_THAT(capture.texts(), ::testing::Contains(std::string("Open: invalid data size")));
    // Byte 7 is the top byte of the little-endian count, which turns 2 into 2 to the power of 62
    // plus 2. Four times that wraps to 8, the size of the two real addresses, so without an
    // overflow check the block would look consistent.
    std::string huge = addresses;
    huge[7] = '\x40';  // n near 2^62: 4n wraps 64 bits
    EXPECT_EQ(Open(BaseBuilder().Section(0x900001, huge)), 7);
    // Without reputation sections every look-up answers false.
    ASSERT_EQ(Open(BaseBuilder()), 0);
    EXPECT_FALSE(db()->CheckReputation("10.0.0.1", 0));
}

TEST_F(DatabaseTest, TheRulesSeeTheDatabaseModule) {
    ASSERT_EQ(Open(BaseBuilder().Section(0x900011, BaseBuilder::NameBlock({"spam.example"}))), 0);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(OpenDatabaseLuaModule(L), 1);
    // The pointer is cast to the interface first so that it matches the type name it is pushed
    // under.
    tolua::push_usertype(L, static_cast<IDatabaseToLua*>(db()), "IDatabaseToLua");
    lua_setglobal(L, "Database");
    // Gives the value of an expression, or the error message if it fails, as text. Each path
    // copies the string before the pop, after which Lua may collect it, and leaves the stack as it
    // was.
    auto eval = [&](const std::string& code) {
        if (luaL_dostring(L, ("return tostring(" + code + ")").c_str()) != LUA_OK) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        std::string value = lua_tostring(L, -1);
        lua_pop(L, 1);
        return value;
    };
    EXPECT_EQ(eval("Database:GetTimestamp()"), "1700000000");
    // Since eval turns its result into text, a timestamp returned as a number would pass the line
    // above; asking for the type inside Lua tells them apart.
    EXPECT_EQ(eval("type(Database:GetTimestamp())"), "string");
    EXPECT_EQ(eval("Database:CheckReputation('spam.example', IDatabaseToLua.REPUTATION_BLACK)"), "true");
    // The name is on the black list, type 1, so false shows that 0.9 is accepted as a type and not
    // rounded up.
    EXPECT_EQ(eval("Database:CheckReputation('spam.example', 0.9)"), "false");
    EXPECT_EQ(eval("IDatabaseToLua.REPUTATION_WHITE == 0 and IDatabaseToLua.REPUTATION_BLACK == 1"), "true");
    EXPECT_THAT(eval("Database:CheckReputation('x')"), ::testing::StartsWith("error in function 'CheckReputation'."));
    EXPECT_THAT(eval("Database.GetTimestamp(5)"), ::testing::StartsWith("error in function 'GetTimestamp'."));
    // A nil self gets past the type check that stops the number 5 and is refused by a message of
    // its own.
    EXPECT_EQ(eval("Database.GetTimestamp(nil)"), "invalid 'self' in function 'GetTimestamp'");
    EXPECT_EQ(eval("Database.CheckReputation(nil, 'x', 1)"), "invalid 'self' in function 'CheckReputation'");
    // Closed here, before TearDown frees the database that the state's global still points to.
    lua_close(L);
}

}  // namespace
