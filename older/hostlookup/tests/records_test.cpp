/*
 * Hand-builds DNS answers and checks how they come out as record texts, status codes and filled
 * resolver rows. Answer and Strings make the message, Entry wraps it as a finished query, and
 * ReadRecords runs it through an AnswerExtractor. The Records tests share a fixture that counts
 * allocations and captures log lines. DefaultReadings passes such entries to the DefaultRead
 * functions and reuses one row between calls, so the order of its steps matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostlookup/answer_records.h"
#include "hostlookup/default_resolver.h"
#include "DIdavo/VEXError.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An answer to "example.com" with the given answer-section records (owner compressed to the question).
Bytes Answer(const std::vector<std::pair<int, Bytes>>& records) {
    // The header takes 12 bytes, so the question name starts at offset 12, the target of the
    // pointer 0xc0, 12 in record owners and in the tests' rdata. The question stays type A
    // whatever type Entry is given.
    Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(records.size()), 0, 0, 0, 0,
               7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    for (const auto& [type, rdata] : records) {
        // Only the low byte of the type is written, so a type above 255 can't be expressed. The
        // rdata length is big-endian.
        const Bytes head = {0xc0, 12, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60,
                            static_cast<unsigned char>(rdata.size() >> 8), static_cast<unsigned char>(rdata.size())};
        m.insert(m.end(), head.begin(), head.end());
        m.insert(m.end(), rdata.begin(), rdata.end());
    }
    return m;
}

// Length-prefixed strings as in TXT rdata: "ab", "cd" becomes 2 a b 2 c d. The one-byte prefix
// limits each string to 255 characters.
Bytes Strings(const std::vector<std::string>& strings) {
    Bytes out;
    for (const std::string& s : strings) {
        out.push_back(static_cast<unsigned char>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

rsv_query_entry Entry(int type, int status, const Bytes& answer) {
    EXPECT_LE(answer.size(), size_t{RSV_PACKET});
    rsv_query_entry entry{};
    entry.name = "example.com";
    entry.type = type;
    entry.status = status;
    entry.answer_length = static_cast<int>(answer.size());
    std::copy(answer.begin(), answer.end(), entry.answer);
    return entry;
}

struct Read {
    std::vector<std::string> types;
    std::vector<std::string> data;
};

Read ReadRecords(const VEXAllocator* allocator, const rsv_query_entry& entry) {
    AnswerExtractor extractor(allocator, entry);
    extractor.ParseResourceRecords();
    Read read;
    for (uint64_t i = 0; i < extractor.GetRecordsCount(); ++i) {
        read.types.push_back(extractor.GetRecord(i)->GetType());
        read.data.push_back(extractor.GetRecord(i)->GetData());
    }
    return read;
}

class Records : public ::testing::Test {
protected:
    // Extractors are locals of the test bodies, so they are gone by now and a block still live is
    // a leak.
    void TearDown() override { EXPECT_EQ(alloc.live_blocks(), 0u); }
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
};

TEST_F(Records, TypedTextsInAnswerOrder) {
    const Bytes cname = {3, 'w', 'w', 'w', 0xc0, 12};
    const Read a = ReadRecords(alloc, Entry(1, 0, Answer({{5, cname}, {1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}})));
    // The CNAME is not dropped: it keeps its place as UNKNOWN with empty data.
    EXPECT_EQ(a.types, (std::vector<std::string>{"UNKNOWN", "A", "A"}));
    EXPECT_EQ(a.data, (std::vector<std::string>{"", "192.0.2.1", "192.0.2.2"}));

    const Bytes mx20 = {0, 20, 2, 'm', '2', 0xc0, 12};
    const Bytes mx10 = {0, 10, 2, 'm', '1', 0xc0, 12};
    const Read mx = ReadRecords(alloc, Entry(15, 0, Answer({{15, mx20}, {15, mx10}})));
    // Arrival order is kept whatever the preference: 20 stays ahead of 10.
    EXPECT_EQ(mx.data, (std::vector<std::string>{"m2.example.com", "m1.example.com"}));

    // This message is 61 bytes long, so the pointer to offset 99 leads past its end. That record
    // stays in the list with empty data and a log line, and the one before it is still read.
    const Read ptr = ReadRecords(alloc, Entry(12, 0, Answer({{12, {4, 'h', 'o', 's', 't', 0}}, {12, {0xc0, 99}}})));
    EXPECT_EQ(ptr.types, (std::vector<std::string>{"PTR", "PTR"}));
    EXPECT_EQ(ptr.data, (std::vector<std::string>{"host", ""}));
    EXPECT_TRUE(capture.Contains("ResourceRecordPtr can't parse ptr resource for domain : (example.com)"));

    const Read short_a = ReadRecords(alloc, Entry(1, 0, Answer({{1, {192, 0}}})));
    EXPECT_EQ(short_a.data, std::vector<std::string>{""});
}

TEST_F(Records, TxtStringsJoinWithinTheirLimit) {
    const std::string s255(255, 'x');
    struct Case {
        Bytes rdata;
        size_t length;
    };
    // The second string claims nine bytes where one is left, so the join stops at "ab" and still
    // returns 0.
    Bytes overrun = Strings({"ab"});
    overrun.insert(overrun.end(), {9, 'c'});
    // A string that would pass the limit is left out whole: four of 255 give 765, not 1020. An
    // empty string ends the join, so the "ab" after it is lost.
    const Case cases[] = {
        {Strings({"ab", "cd"}), 4},
        {overrun, 2},
        {Strings({s255, s255}), 510},
        {Strings({s255, s255, s255}), 765},
        {Strings({s255, s255, s255, s255}), 765},
        {{}, 0},
        {Strings({"", "ab"}), 0},
    };
    // Joined directly: an answer is at most 512 bytes, so the longest cases never come in one.
    for (const Case& c : cases) {
        TEString<char> joined(alloc);
        ASSERT_EQ(AppendTxtStrings(c.rdata.data(), static_cast<uint16_t>(c.rdata.size()), &joined), 0);
        EXPECT_EQ(static_cast<size_t>(joined.Length()), c.length);
    }
    EXPECT_EQ(ReadRecords(alloc, Entry(16, 0, Answer({{16, Strings({"ab", "cd"})}}))).data[0], "abcd");
}

TEST_F(Records, RefusedAllocationIsRaisedWithoutLeaks) {
    const Bytes answer = Answer({{1, {192, 0, 2, 1}}, {1, {192, 0, 2, 2}}, {16, Strings({"ab"})}});
    for (uint64_t nth = 1; nth <= 6; ++nth) {
        AnswerExtractor extractor(alloc, Entry(1, 0, answer));
        // Armed only once the extractor is built, so that the refusal falls in the parse.
        alloc.FailNth(nth);
        bool raised = false;
        try {
            extractor.ParseResourceRecords();
        } catch (const VEXErrorException& error) {
            raised = error.code == 3;
        } catch (const std::bad_alloc&) {
            raised = true;
        }
        alloc.FailNone();
        // When nth lies beyond the parse's last allocation nothing is refused, and all three
        // records must be there. A refusal that was swallowed would show here as a short list.
        if (!raised) EXPECT_EQ(extractor.GetRecordsCount(), 3u) << nth;
    }
}

TEST_F(Records, StatusesAndBadAnswers) {
    struct Case {
        int status;
        unsigned expected;
    };
    const Case cases[] = {{0, 0}, {3, 0}, {RSV_HOST_NOT_FOUND, 1}, {RSV_PENDING, 2}, {RSV_SERVER_FAILURE, 3},
                          {RSV_TRUNCATED, 3}};
    for (const Case& c : cases) {
        AnswerExtractor extractor(alloc, Entry(1, c.status, {}));
        EXPECT_EQ(extractor.GetStatus(), c.expected) << c.status;
        EXPECT_STREQ(extractor.GetDomain(), "example.com");
    }
    const char* names[] = {"A", "PTR", "MX", "TXT", "UNKNOWN"};
    const int types[] = {1, 12, 15, 16, 28};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(AnswerExtractor(alloc, Entry(types[i], 0, {})).GetRequestType(), names[i]);

    // One byte after the last record is enough to reject the whole answer, even its well-formed A
    // record. The status stays 0 because a failed parse does not change it.
    Bytes trailing = Answer({{1, {192, 0, 2, 1}}});
    trailing.push_back(0);
    AnswerExtractor extractor(alloc, Entry(1, 0, trailing));
    extractor.ParseResourceRecords();
    EXPECT_EQ(extractor.GetRecordsCount(), 0u);
    EXPECT_EQ(extractor.GetStatus(), 0u);
    EXPECT_TRUE(capture.Contains(
        "ParseResourceRecords can't parse dns answer for domain : (example.com) request type : (A)"));
    // Cleared so that the next check can only match what GetRecord logs.
    capture.Clear();
    EXPECT_EQ(extractor.GetRecord(0), nullptr);
    EXPECT_THAT(capture.texts(), ::testing::Contains("GetRecord out of index"));
}

// The default resolver's readings of one answered query into its row.
TEST(DefaultReadings, FirstFittingRecordFillsTheRow) {
    const Bytes cname = {3, 'w', 'w', 'w', 0xc0, 12};
    DefaultResolverRequest row{};
    // A marker value: an answer without an A record resets the address to 0, while a failed query
    // further down leaves the 9 in place.
    row.address.p1 = 9;
    DefaultReadAddress(Entry(1, 0, Answer({{5, cname}})), &row);
    EXPECT_EQ(row.status, VEX_DNS_RESP_ERROR);
    EXPECT_EQ(row.address.p1, 0);
    DefaultReadAddress(Entry(1, 0, Answer({{5, cname}, {1, {192, 0, 2, 5}}})), &row);
    EXPECT_EQ(row.status, VEX_DNS_RESP_OK);
    EXPECT_EQ(row.address.p4, 5);
    row.address.p1 = 9;
    DefaultReadAddress(Entry(1, RSV_HOST_NOT_FOUND, {}), &row);
    EXPECT_EQ(row.status, VEX_DNS_RESP_HOST_NOT_FOUND);
    EXPECT_EQ(row.address.p1, 9);

    // Unlike the address, the name survives an answer that holds no fitting record.
    std::strcpy(row.name, "kept.example");
    DefaultReadName(Entry(15, 0, Answer({{16, Strings({"x"})}})), &row);
    EXPECT_EQ(row.status, VEX_DNS_RESP_ERROR);
    EXPECT_STREQ(row.name, "kept.example");
    const Bytes mx20 = {0, 20, 2, 'm', '2', 0xc0, 12};
    const Bytes mx10 = {0, 10, 2, 'm', '1', 0xc0, 12};
    DefaultReadName(Entry(15, 0, Answer({{15, mx20}, {15, mx10}})), &row);
    EXPECT_EQ(row.status, VEX_DNS_RESP_OK);
    EXPECT_STREQ(row.name, "m2.example.com");

    struct Case {
        Bytes rdata;
        int32_t status;
        std::string text;
    };
    const std::string long_part(200, 'y');
    // Each case follows a TXT record "other", which has to be skipped. Text that doesn't qualify
    // gives OK with an empty text, not an error. In the last case the empty string ends the join,
    // so 207 characters remain and "z" is dropped.
    const Case spf[] = {
        {Strings({"v=spf1 a", " -all"}), VEX_DNS_RESP_OK, "v=spf1 a -all"},
        {Strings({"v=spf1"}), VEX_DNS_RESP_OK, ""},            // not longer than 7 bytes
        {Strings({"V=SPF1 a -all"}), VEX_DNS_RESP_OK, ""},     // letter case counts
        {Strings({"v=spf1 " + long_part, "", "z"}), VEX_DNS_RESP_OK, "v=spf1 " + long_part},
    };
    for (const Case& c : spf) {
        DefaultResolverRequest txt{};
        DefaultReadSpfText(Entry(16, 0, Answer({{16, Strings({"other"})}, {16, c.rdata}})), &txt);
        EXPECT_EQ(txt.status, c.status);
        EXPECT_EQ(std::string(txt.text), c.text);
        EXPECT_EQ(txt.text_length, c.text.size());
    }
    // Here a server failure counts as host not found, though AnswerExtractor reports it apart from
    // RSV_HOST_NOT_FOUND; a refused query is an error.
    const int32_t not_found[] = {RSV_HOST_NOT_FOUND, RSV_SERVER_FAILURE, RSV_BAD_NAME};
    for (int32_t status : not_found) {
        DefaultResolverRequest txt{};
        DefaultReadSpfText(Entry(16, status, {}), &txt);
        EXPECT_EQ(txt.status, VEX_DNS_RESP_HOST_NOT_FOUND) << status;
    }
    DefaultResolverRequest refused{};
    DefaultReadSpfText(Entry(16, RSV_REFUSED, {}), &refused);
    EXPECT_EQ(refused.status, VEX_DNS_RESP_ERROR);
}

}  // namespace
