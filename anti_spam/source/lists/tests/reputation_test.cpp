/*
 * Checks the two reputation block formats, IPv4 addresses with prefixes and NUL-terminated names,
 * from builder to index. Entries go into a builder, SortAndUnique gives the byte size, Serialize
 * fills a buffer of that size, and an index attached to the buffer answers Contains. The bytes and
 * many of the answers are compared with what the Python script makes of the same entries. Misuse
 * and impossible sizes must end in std::invalid_argument with an exact message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ReputationLists.h"
#include "python_blocks.h"
#include "testing/temp_dir.h"

namespace {

std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

// SortAndUnique has to come first because its result sizes the buffer. An entry the builder
// refuses fails the test by name but does not stop the build.
std::vector<uint8_t> Build(const std::vector<std::string>& entries) {
    IPListBuilder builder;
    for (const auto& entry : entries) EXPECT_TRUE(builder.AddEntry(entry.c_str())) << entry;
    std::vector<uint8_t> block(builder.SortAndUnique());
    builder.Serialize(block.data(), block.size());
    return block;
}

// Takes just std::invalid_argument with exactly this message; another exception type passes
// through and fails the calling test.
void ExpectThrows(const std::function<void()>& call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(ParseIPv4Prefix, ReadsAddressesAndPrefixes) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address, prefix;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001, 32},   {"10.0.0.1/32", true, 0x0A000001, 32},
        {"1.2.3.4/24", true, 0x01020304, 24}, {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255", true, 0xFFFFFFFF, 32},
        {"256.1.1.1", false, 0, 0},           {"1.2.3", false, 0, 0},
        {"1.2.3.4/33", false, 0, 0},          {"-1.2.3.4", false, 0, 0},
        {"1.2.3.4/-1", false, 0, 0},          {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t address = 0, prefix = 0;
        EXPECT_EQ(ParseIPv4Prefix(c.text, &address, &prefix), c.ok) << c.text;
        // After a refusal the two outputs carry no promise, so they are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(IPListBlock, EmptyBlockAndAttachMisuse) {
    auto block = Build({});
    // The header alone takes 16 bytes, and a single address adds 4.
    EXPECT_EQ(block.size(), 16u);
    EXPECT_EQ(listtest::Hex(block.data(), block.size()), listtest::RunBlocks("ipblock", ""));
    IPListIndex index;
    index.Attach(block.data(), 16);
    EXPECT_FALSE(index.Contains("1.2.3.4"));
    ExpectThrows([&] { index.Attach(block.data(), 15); }, "invalid data size");
    ExpectThrows([&] { index.Attach(nullptr, 16); }, "invalid data");
    // The size must fit exactly: one byte more is refused just as one byte less is.
    ExpectThrows([&] { index.Attach(block.data(), 17); }, "invalid data size");

    IPListBuilder builder;
    builder.AddEntry("1.2.3.4");
    std::vector<uint8_t> out(20);
    ExpectThrows([&] { builder.Serialize(nullptr, 20); }, "invalid data");
    // One address needs 16 + 4 = 20 bytes, so a buffer of 16 is refused before anything could be
    // written past it.
    ExpectThrows([&] { builder.Serialize(out.data(), 16); }, "invalid data size");
    EXPECT_FALSE(builder.AddEntry("1.2.3"));
}

TEST(IPListBlock, CountsThatOverflowAreRefused) {
    std::vector<uint8_t> block(16 + 4, 0);
    // 4n is 2^64 + 4, which wraps to 4. A plain comparison of sizes would accept this 20-byte
    // block and let searches run far beyond it.
    uint64_t n = (uint64_t{1} << 62) + 1;  // 16 + 4n wraps to 20
    memcpy(block.data(), &n, 8);
    IPListIndex index;
    ExpectThrows([&] { index.Attach(block.data(), block.size()); }, "invalid data size");
}

TEST(IPListBlock, BuilderMatchesTheIndependentWriter) {
    // Holds one address in three spellings and places (plain, /32 and again at the end), and two
    // /24 entries that name the same network with different host bits, so that sorting and removal
    // of duplicates both matter.
    std::vector<std::string> entries = {"10.0.0.1",     "10.0.0.1/32", "1.2.3.4/24",  "1.2.3.5/24", "9.9.9.9",
                                        "10.0.0.0/8",   "10.1.0.0/16", "192.168.1.0/24", "0.0.0.0/0",
                                        "172.16.5.5/12", "3.3.3.3",    "10.0.0.1"};
    // Drop the /0 for a second, less trivial comparison.
    for (bool all : {true, false}) {
        std::vector<std::string> used;
        std::string input;
        for (const auto& e : entries) {
            if (!all && e == "0.0.0.0/0") continue;
            used.push_back(e);
            input += e + "\n";
        }
        auto block = Build(used);
        EXPECT_EQ(listtest::Hex(block.data(), block.size()), listtest::RunBlocks("ipblock", input));
    }
}

TEST(IPListBlock, ContainsAgreesWithPythonOnRandomQueries) {
    std::vector<std::string> entries = {"10.0.0.0/8", "10.1.0.0/16", "1.2.3.4/24", "1.2.3.5/24", "192.168.7.7",
                                        "200.0.0.0/5", "203.0.113.9", "64.0.0.0/3"};
    // A fixed seed gives the same entries and queries in each run, so a mismatch can be repeated.
    std::mt19937 random(23);
    for (int i = 0; i < 40; ++i) {
        uint32_t a = random();
        // Odd rounds add a prefix of 8 to 31 (8 plus 0 to 23); even rounds add a single address.
        entries.push_back(Dotted(a) + (i % 2 ? "/" + std::to_string(8 + random() % 24) : ""));
    }
    auto block = Build(entries);
    IPListIndex index;
    index.Attach(block.data(), block.size());

    std::vector<std::string> queries = {"10.2.0.1", "10.1.5.5", "1.2.3.0", "1.2.3.255", "1.2.4.0", "192.168.7.7"};
    std::string entry_text, query_text;
    for (const auto& e : entries) entry_text += e + "\n";
    while (queries.size() < 10000) {
        uint32_t a = random();
        // Half the queries near an entry, so covered addresses are common.
        if (queries.size() % 2) {
            uint32_t base, prefix;
            ParseIPv4Prefix(entries[random() % entries.size()].c_str(), &base, &prefix);
            // Flips up to nine low bits. Around a /24 entry the low eight stay inside the range
            // and the ninth leaves it, so both sides of the edge are tried.
            a = base ^ (random() & 0x1FF);
        }
        queries.push_back(Dotted(a));
    }
    std::string got;
    for (const auto& q : queries) {
        got += index.Contains(q.c_str()) ? '1' : '0';
        query_text += q + "\n";
    }
    vextest::TempDir dir;
    auto e = dir.Write("entries", entry_text), q = dir.Write("queries", query_text);
    std::string expected = listtest::RunBlocks("ipcontains " + e.string() + " " + q.string(), "");
    // Checked first because the loop below indexes both strings by the same position.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << queries[i];
    // Agreement alone would also hold if both sides gave the same wrong answer, so one answer is
    // fixed by hand.
    EXPECT_EQ(got[0], '1');  // 10.2.0.1, through 10.0.0.0/8 alone
}

TEST(IPListBlock, PrefixZeroAndSingles) {
    IPListIndex index;
    auto all = Build({"0.0.0.0/0"});
    index.Attach(all.data(), all.size());
    EXPECT_TRUE(index.Contains("255.1.2.3"));
    EXPECT_TRUE(index.Contains("0.0.0.0"));

    auto single = Build({"1.2.3.4"});
    index.Attach(single.data(), single.size());
    EXPECT_TRUE(index.Contains("1.2.3.4"));
    EXPECT_FALSE(index.Contains("1.2.3.7"));
    // Text that does not parse counts as not listed; it raises no exception.
    EXPECT_FALSE(index.Contains("not an address"));
    auto range = Build({"1.2.3.0/24"});
    index.Attach(range.data(), range.size());
    EXPECT_TRUE(index.Contains("1.2.3.7"));
    // A query may carry a prefix of its own, here one narrower than the entry.
    EXPECT_TRUE(index.Contains("1.2.3.0/25"));
    EXPECT_FALSE(index.Contains("1.2.4.7"));
}

TEST(NameBlock, SortedUniqueTexts) {
    StringListBuilder builder;
    for (const char* text : {"b", "a", "b", ""}) EXPECT_TRUE(builder.AddString(text));
    // The second "b" is dropped, and each text takes its length plus a NUL: 1 + 2 + 2 = 5.
    ASSERT_EQ(builder.SortAndUnique(), 5u);
    // Filled with 'x' so that a byte Serialize skipped would differ from the expected text.
    std::string block(5, 'x');
    builder.Serialize(block.data(), block.size());
    EXPECT_EQ(block, std::string("\0a\0b\0", 5));
    // The script reads one hex text per line, and "-" stands for the empty one.
    EXPECT_EQ(listtest::Hex(block.data(), 5), listtest::RunBlocks("nameblock", "62\n61\n62\n-\n"));
    ExpectThrows([&] { builder.Serialize(nullptr, 5); }, "invalid data");
    ExpectThrows([&] { builder.Serialize(block.data(), 4); }, "invalid data size");

    StringListIndex index;
    index.Attach(block.data(), block.size());
    EXPECT_TRUE(index.Contains(""));
    EXPECT_TRUE(index.Contains("a"));
    EXPECT_TRUE(index.Contains("b"));
    EXPECT_FALSE(index.Contains("c"));
    ExpectThrows([&] { index.Attach(nullptr, 1); }, "invalid data");
}

TEST(NameBlock, MatchesThePythonOrderAndFindsOnlyWholeTexts) {
    // Bytes above 0x7f sort after ASCII, as unsigned bytes do.
    std::vector<std::string> texts = {"example.test", "ab", "\xC3\xA9t\xC3\xA9.test", "Zed", "a", "example.test"};
    StringListBuilder builder;
    std::string input;
    for (const auto& t : texts) {
        builder.AddString(t.c_str());
        input += listtest::Hex(t.data(), t.size()) + "\n";
    }
    std::string block(builder.SortAndUnique(), '\0');
    builder.Serialize(block.data(), block.size());
    EXPECT_EQ(listtest::Hex(block.data(), block.size()), listtest::RunBlocks("nameblock", input));

    StringListIndex index;
    // The length is given because the text holds a NUL; without it the string would end before
    // that byte and the name would lack its terminator.
    std::string only_ab("ab\0", 3);
    index.Attach(only_ab.data(), only_ab.size());
    EXPECT_FALSE(index.Contains("a"));
    EXPECT_TRUE(index.Contains("ab"));
    // A final text without its NUL is not taken.
    std::string unterminated("ab\0cd", 5);
    // Taking "cd" would mean reading on past the fifth byte in search of a NUL.
    index.Attach(unterminated.data(), unterminated.size());
    EXPECT_FALSE(index.Contains("cd"));
}

}  // namespace
