// The checksums, the two cutting methods against an independent Python computation over a word
// normaliser the test controls, the builder over a parsed message and the distance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PQMShingles.h"
#include "content_interpreter.h"
#include "testing/codepage/codepage_context.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/transcode/word_normaliser.h"

namespace {

// Compares the checksums and the cut shingles with results computed in Python, then tests the
// builder and the distance on inputs with known answers. RunWithInput hands a text to a command
// through a temporary file, and Describe prints a record in the layout of the reference script, so
// the two sides compare as plain strings. Fixture supplies a normaliser the tests control,
// including its failure; the parsed messages and the replaced-word test use the shared codepage
// context instead.
std::string RunWithInput(const std::string& command, const std::string& input) {
    vextest::TempDir dir;
    const std::string path = (dir.path() / "input").string();
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), file);
    std::fclose(file);
    std::string out;
    FILE* pipe = popen((command + " < " + path).c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The generator is taken by reference, so each call continues its sequence. Adding a call or a
// case therefore changes the texts of those after it. Words are separated by one space with none
// at the end, and about a third of them get a number from 0 to 99 attached.
std::string RandomWords(std::mt19937& random, int count) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "offer", "cheap", "now", "click",
                                         "free",  "win",  "money", "today", "best",  "deal",  "x",   "you"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ' ';
        text += kWords[random() % 16];
        if (random() % 3 == 0) text += std::to_string(random() % 100);
    }
    return text;
}

struct Fixture {
    // Registers the controlled normaliser under the codepage interface id. A context built without
    // this step makes MakeShinglesFromText return -1, which the refusal cases use.
    Fixture() { builder.Interface(kCodepageInterfaceId, normaliser.as_registered()); }
    vextest::CountingAllocator allocator;
    vextest::WordNormaliser normaliser;
    vextest::ContextBuilder builder;
    const dynamic_context_t* context() { return builder.get(); }
};

// Presets what MakeShinglesFromText takes as input: the mode goes into type, the table row into
// version and the limit into num_max. Row 0 selects row 3.
shingles Record(int32_t mode, uint16_t row, int32_t limit) {
    shingles record{};
    record.type = mode;
    record.version = row;
    record.num_max = limit;
    return record;
}

// Checksums and pieces as the reference prints them.
std::string Describe(const shingles& record) {
    std::ostringstream out;
    for (int32_t i = 0; i < record.num; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x ", record.sarr[i].hv);
        out << hex;
        // A shingle may cover several separate pieces of the text, kept as a linked list; two of
        // them print as 0:5,9:14.
        for (const chunk_ref* piece = record.sarr[i].chunk; piece != nullptr; piece = piece->next)
            out << piece->s_pos << ":" << piece->e_pos << (piece->next != nullptr ? "," : "");
        out << "\n";
    }
    // Bit 1 marks a record that was cut short by its limit. Bit 0 is a different flag, refused on
    // input.
    out << ((record.flags & 2) != 0 ? "limited" : "whole") << "\n";
    return out.str();
}

TEST(ShinglesChecksums, MatchTheStandardCrcs) {
    EXPECT_EQ(Crc16("123456789", 9), 0x29B1);
    // With no bytes to process the initial value comes back unchanged.
    EXPECT_EQ(Crc16("", 0), 0xFFFF);
    // The complement of the usual CRC-32 check value 0xCBF43926, because the final XOR is left
    // out.
    EXPECT_EQ(Crc32(0xFFFFFFFFu, "123456789", 9), 0x340BC6D9u);

    std::mt19937 random(7);
    std::string input;
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) {
        // Lengths run from 0 to 63, so an empty text is possible; it becomes an empty line, which
        // Python turns into zero bytes.
        std::string text(random() % 64, '\0');
        for (char& c : text) c = static_cast<char>(random());
        texts.push_back(text);
        // Hex keeps newlines and zero bytes from breaking the line-based input. The unsigned type
        // matters: a signed 0xff would widen to ffffffff and not fit the two digits.
        for (unsigned char c : text) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            input += hex;
        }
        input += "\n";
    }
    // crc_hqx uses the same polynomial and accepts the initial value. zlib.crc32 applies the final
    // XOR, so the complement undoes it and the mask brings the result back to 32 unsigned bits.
    const std::string expected = RunWithInput(
        "python3 -c 'import sys,binascii,zlib\n"
        "for l in sys.stdin:\n"
        " b=bytes.fromhex(l.strip()); print(\"%04x %08x\" % (binascii.crc_hqx(b,0xFFFF), ~zlib.crc32(b)&0xFFFFFFFF))'",
        input);
    std::string got;
    for (const std::string& text : texts) {
        char line[32];
        std::snprintf(line, sizeof line, "%04x %08x\n", Crc16(text.data(), text.size()),
                      Crc32(0xFFFFFFFFu, text.data(), text.size()));
        got += line;
    }
    EXPECT_EQ(got, expected);
}

TEST(ShinglesParams, TableRowsAndRefusals) {
    const struct {
        uint16_t row;
        int32_t mode;
        bool found;
        uint16_t row_used;
        char method;
        int32_t first, second;
    } cases[] = {{1, 1, true, 1, 'D', 3, 3}, {2, 1, true, 2, 'E', 4, 8}, {3, 2, true, 3, 'D', 3, 3},
                 {0, 1, true, 3, 'E', 4, 8}, {0, 3, false, 0, 0, 0, 0},  {4, 1, false, 4, 0, 0, 0}};
    for (const auto& row : cases) {
        // A copy, because the call may rewrite the row: 0 comes back as 3.
        uint16_t used = row.row;
        ShinglesParams params{};
        ASSERT_EQ(GetShinglesParams(&used, row.mode, &params), row.found) << row.row << "/" << row.mode;
        // A refused lookup has no parameters to compare.
        if (!row.found) continue;
        EXPECT_EQ(used, row.row_used);
        EXPECT_EQ(params.method, row.method);
        EXPECT_EQ(params.first, row.first);
        EXPECT_EQ(params.second, row.second);
    }
}

TEST(ShinglesFromText, RefusesBadParametersAndAFailingNormaliser) {
    Fixture f;
    vextest::ContextBuilder without;
    // In order: an unknown mode, a row past the table, flag bit 0 already set, and a context
    // without a normaliser.
    const struct {
        int32_t mode;
        uint16_t row;
        uint32_t flags;
        bool with_normaliser;
        int result;
    } cases[] = {{3, 0, 0, true, -1}, {1, 4, 0, true, -1}, {1, 0, 1, true, -1}, {1, 0, 0, false, -1}};
    for (const auto& row : cases) {
        shingles record = Record(row.mode, row.row, 100);
        record.flags = row.flags;
        EXPECT_EQ(MakeShinglesFromText(f.allocator, row.with_normaliser ? f.context() : without.get(), "a b", 3, 0,
                                       &record),
                  row.result);
        FreeShinglesData(f.allocator, &record);
    }
    // A failing normaliser gives 0 instead of -1. The record is not freed here, so the zero live
    // blocks show that the call itself left nothing allocated.
    f.normaliser.fail = true;
    shingles record = Record(1, 0, 100);
    EXPECT_EQ(MakeShinglesFromText(f.allocator, f.context(), "a b", 3, 0, &record), 0);
    EXPECT_EQ(record.nt.ntxt, nullptr);
    EXPECT_EQ(f.allocator.live_blocks(), 0u);
}

TEST(ShinglesFromText, BothMethodsCutAsTheReferenceDoes) {
    Fixture f;
    std::mt19937 random(11);
    const std::string script = "python3 " + vextest::FixturePath("shingles_reference.py").string();
    // The args must repeat for the script what mode and row select in the table, followed by the
    // limit: mode 2 with row 0 is D 3 3, mode 1 with row 0 is E 4 8. If they disagree, two
    // different cuts are compared. The three-word text is shorter than the shortest full shingle,
    // which takes four words.
    const struct {
        int32_t mode;
        uint16_t row;
        const char* args;
        int words;
        int32_t limit;
    } cases[] = {{2, 0, "D 3 3 100", 80, 100}, {1, 0, "E 4 8 100", 80, 100}, {1, 1, "D 3 3 0", 30, 0},
                 {1, 0, "E 4 8 100", 3, 100},  {2, 0, "D 3 3 100", 400, 100}, {1, 0, "E 4 8 5", 200, 5},
                 {2, 0, "D 3 3 7", 60, 7}};
    for (const auto& row : cases) {
        const std::string text = RandomWords(random, row.words);
        shingles record = Record(row.mode, row.row, row.limit);
        const int made = MakeShinglesFromText(f.allocator, f.context(), text.data(), text.size(), 0, &record);
        EXPECT_EQ(made, record.num);
        // One string comparison covers the checksums, their order, the piece positions and the
        // limit flag.
        EXPECT_EQ(Describe(record), RunWithInput(script + " " + row.args, text)) << row.args << " over " << text;
        // 400 words give more shingles than the limit admits, so the count must stop at exactly
        // 100 and the flag must be set.
        if (row.limit == 100 && row.words == 400) {
            EXPECT_EQ(record.num, 100);
            EXPECT_NE(record.flags & 2, 0u);
        }
        FreeShinglesData(f.allocator, &record);
    }
    EXPECT_EQ(f.allocator.live_blocks(), 0u);
}

TEST(ShinglesFromText, OneReplacedWordChangesAtMostTwoShortShingles) {
    vextest::CountingAllocator allocator;
    std::mt19937 random(3);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::string> words;
        std::istringstream split(RandomWords(random, 120));
        for (std::string w; split >> w;) words.push_back(w);
        // Gives the sorted checksums of the list's short shingles, copied out before the record
        // that holds them is freed.
        auto shingles_of = [&](const std::vector<std::string>& list) {
            std::string text;
            for (const auto& w : list) text += w + " ";
            shingles record = Record(2, 0, 100);
            MakeShinglesFromText(allocator, vextest::SharedCodepageContext(), text.data(), text.size(), 0, &record);
            std::vector<uint32_t> out;
            for (int32_t i = 0; i < record.num; ++i) out.push_back(record.sarr[i].hv);
            FreeShinglesData(allocator, &record);
            // set_difference below needs both of its ranges sorted.
            std::sort(out.begin(), out.end());
            return out;
        };
        const std::vector<uint32_t> before = shingles_of(words);
        ASSERT_FALSE(before.empty());
        words[random() % words.size()] = "replaced";
        const std::vector<uint32_t> after = shingles_of(words);
        std::vector<uint32_t> changed;
        // Collects the checksums that appear only after the change. Those that disappeared are not
        // counted.
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(changed));
        EXPECT_LE(changed.size(), 2u) << trial;
    }
}

TEST(ShinglesDistance, CountsCommonShinglesOnTheFirstHundred) {
    std::vector<uint32_t> twenty, other, fifteen, hundred_twenty;
    for (uint32_t i = 1; i <= 20; ++i) {
        twenty.push_back(i);
        other.push_back(1000 + i);
        // Shares 1 to 15 with twenty and differs in the last five, 2016 to 2020. A quarter of the
        // shingles is unmatched, hence the distance 25000.
        fifteen.push_back(i <= 15 ? i : 2000 + i);
    }
    for (uint32_t i = 1; i <= 120; ++i) hundred_twenty.push_back(i);
    // These values do occur in hundred_twenty, but after its first hundred, so they must not count
    // as common.
    std::vector<uint32_t> beyond = {101, 102, 103};
    // A zero checksum matches nothing, so even two equal sets of zeros are as far apart as
    // possible.
    std::vector<uint32_t> zeros(20, 0);
    const struct {
        const std::vector<uint32_t>* given;
        const std::vector<uint32_t>* stored;
        uint32_t distance;
    } cases[] = {{&twenty, &twenty, 0},          {&twenty, &other, 100000},   {&fifteen, &twenty, 25000},
                 {&beyond, &hundred_twenty, 100000}, {&zeros, &zeros, 100000}};
    for (const auto& row : cases) {
        std::vector<shingle> items;
        for (uint32_t v : *row.stored) items.push_back({v, nullptr});
        shingles record{};
        // The record only borrows the vector's storage, so it must not go to FreeShinglesData.
        record.sarr = items.data();
        record.num = static_cast<int32_t>(items.size());
        EXPECT_EQ(ShortShinglesDistance(&record, row.given->data(), row.given->size()), row.distance);
    }
    // An empty side gives the greatest distance, whichever side it is.
    shingles empty{};
    EXPECT_EQ(ShortShinglesDistance(&empty, twenty.data(), twenty.size()), 100000u);
    EXPECT_EQ(ShinglesDistance(nullptr, 0, twenty.data(), twenty.size()), 100000u);
}

class Builder : public ::testing::Test {
protected:
    // Replaces the interpreter with one that has parsed a single-part message. A failing ASSERT in
    // here leaves only this function, not the test that called it.
    void Load(const std::string& body, const char* type = "text/plain") {
        const std::string message =
            std::string("Subject: s\r\nContent-Type: ") + type + "\r\n\r\n" + body + "\r\n";
        interpreter_ = std::make_unique<ContentInterpreter>(f_.allocator.get(), vextest::SharedCodepageContext(),
                                                            nullptr);
        ASSERT_EQ(interpreter_->put_data(message.data(), message.size(), true), 0);
    }
    // Declared before interpreter_, so the allocator is still there when the interpreter is
    // destroyed.
    Fixture f_;
    std::unique_ptr<ContentInterpreter> interpreter_;
};

TEST_F(Builder, ThresholdChoosesTheKindsOfShingles) {
    std::mt19937 random(5);
    Load(RandomWords(random, 300));
    const struct {
        int64_t threshold;
        bool full, short_ones;
    } cases[] = {{-1, false, true}, {0, true, false}, {1000, true, true}};
    for (const auto& row : cases) {
        // A new builder for each threshold, so no case sees records or a row left by the one
        // before.
        PQMShinglesBuilder builder(f_.allocator, f_.context());
        builder.SetContentInterpreter(interpreter_.get());
        ASSERT_EQ(builder.PQMMakeShinglesFromMIME(0, row.threshold), 0);
        const ShinglesArr made = builder.GetShingles();
        ASSERT_EQ(made.mShinglesCount, 1u) << row.threshold;
        const PQM2_shingles& item = made.mPqm2Shingles[0];
        EXPECT_EQ(item.sh.num > 0, row.full) << row.threshold;
        EXPECT_EQ(item.shs.num > 0, row.short_ones) << row.threshold;
        // Full and short shingles share one limit of a hundred; they don't get a hundred each.
        EXPECT_LE(item.sh.num + item.shs.num, 100);
        EXPECT_TRUE(item.visible);
        // The record's cks is the XOR of its full checksums, which is 0 for threshold -1, where
        // there are none.
        uint32_t checksum = 0;
        for (int32_t i = 0; i < item.sh.num; ++i) checksum ^= item.sh.sarr[i].hv;
        EXPECT_EQ(item.sh.cks, checksum);
        // Row 0 was passed in, and the builder reports the row actually used.
        if (row.threshold == 0) EXPECT_EQ(builder.GetRow(), 3);
    }
}

TEST_F(Builder, EntitiesWithoutTextAndMissingInterpretersAreRefused) {
    PQMShinglesBuilder builder(f_.allocator, f_.context());
    vextest::LogCapture log(VEX_LOG_DEBUG);
    EXPECT_EQ(builder.PQMMakeShinglesFromMIME(0, 0), 22);
    EXPECT_TRUE(log.Contains("PQMMakeShinglesFromMIME: CI wasn't initialized"));
    Load("", "application/octet-stream");
    // The builder keeps a plain pointer. The interpreter belongs to the test fixture and so
    // outlives the builder, which is local to the test.
    builder.SetContentInterpreter(interpreter_.get());
    // Asked for directly, an entity without text is refused with 2. The call over the whole
    // message passes over it and succeeds with no records.
    EXPECT_EQ(builder.PQMMakeShinglesFromCE(true, interpreter_->GetRootEntity(), 0), 2);
    EXPECT_EQ(builder.PQMMakeShinglesFromMIME(0, 0), 0);
    EXPECT_EQ(builder.GetShingles().mShinglesCount, 0u);
}

}  // namespace
