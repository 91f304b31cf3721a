/*
 * Tests the DNS message code without any network: building queries, walking through messages,
 * expanding compressed names and comparing questions. The inputs are either hand-written byte
 * arrays behind a common header or queries that rsv_mkquery builds from a state with no servers.
 * Expected lengths are spelled out as sums of header, encoded name and the four bytes of type and
 * class. One test runs python3 through a pipe and compares the bytes it writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "rsv/rsv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// /dev/null opens and is empty, so the state counts as configured but has no servers. No socket is
// open, so it can be returned by value and dropped without rsv_close.
rsv_state Configured() {
    rsv_state state;
    rsv_init(&state, "/dev/null");
    return state;
}

// A header with the given counts, then the body.
Bytes Message(uint16_t qd, uint16_t an, const Bytes& body) {
    // The id is 0x1234 and the flags 0x8180 mark a reply. Counts go into the low byte only, so
    // they must stay below 256. The header takes 12 bytes, so the pointer 0xc0, 12 names the first
    // byte of the body.
    Bytes m = {0x12, 0x34, 0x81, 0x80, 0, static_cast<unsigned char>(qd), 0, static_cast<unsigned char>(an), 0, 0,
               0, 0};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The name takes 8 + 4 + 1 = 13 bytes, followed by type 1 and class 1.
const Bytes kExampleQuestion = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};

TEST(RsvMkquery, NameAndTypeChecks) {
    struct Case {
        const char* name;
        int rr_class;
        int type;
        int expected;  // the length, or the code
    };
    // One character over the DNS limit of 63 for a label; max_label sits right on it. These
    // strings must outlive the table, which holds only their c_str pointers.
    const std::string long_label(64, 'a');
    const std::string max_label(63, 'a');
    const std::string too_long = std::string(256, 'a');
    // A good name costs one length byte per label plus the closing zero. 63 characters become 65
    // bytes, the empty name becomes 1, and "a_b-1.example." becomes 6 + 8 + 1 = 15, since the
    // final dot adds nothing.
    const Case cases[] = {
        {"a..b", 1, 1, RSV_BAD_NAME},
        {long_label.c_str(), 1, 1, RSV_LABEL_TOO_LONG},
        {max_label.c_str(), 1, 1, 12 + 65 + 4},
        {"a b.com", 1, 1, RSV_BAD_NAME},
        {".a", 1, 1, RSV_BAD_NAME},
        {"a_b-1.example.", 1, 16, 12 + 15 + 4},
        {"example.com", 5, 1, RSV_UNSUPPORTED},
        {"example.com", 1, 17, RSV_UNSUPPORTED},
        {"example.com", 1, 255, 12 + 13 + 4},
        {"example.com", 255, 252, 12 + 13 + 4},
        {"", 1, 2, 12 + 1 + 4},
        {too_long.c_str(), 1, 1, RSV_NAME_TOO_LONG},
        {"\xc3\xa9t\xc3\xa9.fr", 1, 1, RSV_BAD_NAME},
    };
    for (const Case& c : cases) {
        rsv_state state = Configured();
        unsigned char buffer[RSV_PACKET];
        EXPECT_EQ(rsv_mkquery(&state, 0, c.name, c.rr_class, c.type, buffer, sizeof buffer), c.expected) << c.name;
    }
}

TEST(RsvMkquery, SmallBuffersAndOperationCodes) {
    rsv_state state = Configured();
    unsigned char buffer[RSV_PACKET];
    EXPECT_EQ(rsv_mkquery(&state, 0, "a.b", 1, 1, nullptr, 512), RSV_BUFFER_TOO_SMALL);
    // One byte less than the header needs.
    EXPECT_EQ(rsv_mkquery(&state, 0, "a.b", 1, 1, buffer, 11), RSV_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsv_mkquery(&state, 1, "a.b", 1, 1, buffer, 512), RSV_UNSUPPORTED);
    // The name itself fits behind the header, its encoding and question do not.
    EXPECT_EQ(rsv_mkquery(&state, 0, "abcd", 1, 1, buffer, 12 + 5), RSV_BUFFER_TOO_SMALL);
    // "abcd" is encoded in 1 + 4 + 1 = 6 bytes, so the whole query needs 12 + 6 + 4 = 22. This
    // buffer is one byte short and the next one fits exactly.
    EXPECT_EQ(rsv_mkquery(&state, 0, "abcd", 1, 1, buffer, 12 + 6 + 3), RSV_BUFFER_TOO_SMALL);
    EXPECT_EQ(rsv_mkquery(&state, 0, "abcd", 1, 1, buffer, 12 + 6 + 4), 22);
    EXPECT_EQ(rsv_mkquery(&state, 0, "abcd", 1, 1, buffer, 12 + 4), RSV_BUFFER_TOO_SMALL);
}

TEST(RsvMkquery, BytesEqualAnIndependentWriter) {
    rsv_state state = Configured();
    unsigned char buffer[RSV_PACKET];
    const int length = rsv_mkquery(&state, 0, "Mail_1.example-a.org.", 1, 15, buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    // The id comes from the generator and cannot be known beforehand, so it is read from the
    // finished query and handed to the script.
    const int id = buffer[0] << 8 | buffer[1];
    // The script packs the type before the class, as on the wire, while rsv_mkquery takes the
    // class first. Flags 0x0100 ask for recursion.
    const std::string script =
        "import struct,sys\n"
        "q=struct.pack('>HHHHHH'," + std::to_string(id) + ",0x0100,1,0,0,0)\n"
        "for l in 'Mail_1.example-a.org'.split('.'): q+=struct.pack('B',len(l))+l.encode()\n"
        "q+=b'\\0'+struct.pack('>HH',15,1)\n"
        "sys.stdout.write(q.hex())\n";
    FILE* pipe = popen(("python3 -c \"" + script + "\"").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char hex[1024] = {};
    const size_t got = fread(hex, 1, sizeof hex - 1, pipe);
    // A non-zero exit stops the test here, so python3 must be installed where it runs.
    ASSERT_EQ(pclose(pipe), 0);
    std::string ours;
    for (int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", buffer[i]);
        ours += two;
    }
    EXPECT_EQ(ours, std::string(hex, got));

    state.options &= ~static_cast<uint32_t>(RSV_OPT_RECURSE);
    ASSERT_GT(rsv_mkquery(&state, 0, "a", 1, 1, buffer, sizeof buffer), 0);
    // Recursion is the lowest bit of byte 2, the only one set there in the query above, so
    // clearing the option leaves zero.
    EXPECT_EQ(buffer[2], 0);
}

TEST(RsvMessage, WalksSectionsRecordByRecord) {
    // example.com A 192.0.2.1 and 192.0.2.2, the second owner compressed to the question's name.
    Bytes body = kExampleQuestion;
    // The data of this record is itself a pointer, two bytes long, which the test later expands.
    const Bytes first = {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12};  // a CNAME back to the question
    // The TTL bytes 0x0e, 0x10 are 14 * 256 + 16 = 3600.
    const Bytes second = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 2};
    body.insert(body.end(), first.begin(), first.end());
    body.insert(body.end(), second.begin(), second.end());
    const Bytes m = Message(1, 2, body);

    rsv_msg msg;
    ASSERT_EQ(rsv_initparse(m.data(), static_cast<int>(m.size()), &msg), 0);
    EXPECT_EQ(msg.id, 0x1234);
    EXPECT_EQ(msg.counts[1], 2);
    // A section with a count of zero has no start pointer.
    EXPECT_EQ(msg.sections[2], nullptr);

    rsv_rr rr;
    ASSERT_EQ(rsv_parserr(&msg, 0, 0, &rr), 0);
    EXPECT_STREQ(rr.name, "example.com");
    // A question has no TTL or data, so the data pointer must come back null.
    EXPECT_EQ(rr.rdata, nullptr);
    // Asks for record 1 without reading record 0 first, so the parser has to step over the CNAME
    // by itself.
    ASSERT_EQ(rsv_parserr(&msg, 1, 1, &rr), 0);
    EXPECT_EQ(rr.type, 1);
    EXPECT_EQ(rr.ttl, 3600u);
    ASSERT_EQ(rr.rdlength, 4);
    EXPECT_EQ(rr.rdata[3], 2);
    ASSERT_EQ(rsv_parserr(&msg, 1, 0, &rr), 0);  // rewinds
    EXPECT_EQ(rr.type, 5);
    char target[RSV_NAME];
    // The result is the number of bytes used at the starting point. A pointer uses 2, however long
    // the name it leads to.
    EXPECT_EQ(rsv_dn_expand(m.data(), m.data() + m.size(), rr.rdata, target, sizeof target), 2);
    EXPECT_STREQ(target, "example.com");
    ASSERT_EQ(rsv_parserr(&msg, 1, -1, &rr), 0);  // the next one
    EXPECT_EQ(rr.type, 1);
    EXPECT_EQ(rsv_parserr(&msg, 1, 2, &rr), RSV_BAD_INDEX);
    EXPECT_EQ(rsv_parserr(&msg, 1, -2, &rr), RSV_BAD_INDEX);
    // Sections run from 0 to 3, so 4 is no section at all. Section 3 below exists but is empty, so
    // there the index is what fails.
    EXPECT_EQ(rsv_parserr(&msg, 4, 0, &rr), RSV_MALFORMED);
    EXPECT_EQ(rsv_parserr(&msg, 3, 0, &rr), RSV_BAD_INDEX);
}

TEST(RsvMessage, HostileMessagesFailWithTheirCodes) {
    const Bytes answer = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
    // Takes the body by value, so the shared question constant is extended only as a copy.
    auto with = [](Bytes body, const Bytes& tail) {
        body.insert(body.end(), tail.begin(), tail.end());
        return body;
    };
    struct Case {
        const char* what;
        Bytes message;
    };
    // Each message breaks one rule. The rdata case, for example, announces 5 bytes and supplies 1,
    // and the 0x42 label has the extended type bits but is not the bit-string label 0x41.
    const Case cases[] = {
        {"shorter than a header", Bytes(11, 0)},
        {"trailing bytes", with(Message(1, 0, kExampleQuestion), {0})},
        {"question cut short", Message(1, 0, Bytes(kExampleQuestion.begin(), kExampleQuestion.end() - 1))},
        {"rdata past the end", Message(1, 1, with(kExampleQuestion, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1}))},
        {"label past the end", Message(1, 0, {9, 'a', 'b', 0, 0, 1, 0, 1})},
        {"label type 0x80", Message(1, 0, {0x80, 0, 0, 1, 0, 1})},
        {"unknown extended label", Message(1, 0, {0x42, 0, 0, 1, 0, 1})},
        {"more records than bytes", Message(2, 0, kExampleQuestion)},
    };
    for (const Case& c : cases) {
        rsv_msg msg;
        EXPECT_EQ(rsv_initparse(c.message.data(), static_cast<int>(c.message.size()), &msg), RSV_MALFORMED) << c.what;
    }
    // The same question with a well-formed answer must parse, which shows that the rows above fail
    // because of their damage and not because of the shared parts.
    const Bytes good = Message(1, 1, with(kExampleQuestion, answer));
    rsv_msg msg;
    EXPECT_EQ(rsv_initparse(good.data(), static_cast<int>(good.size()), &msg), 0);
}

TEST(RsvDnExpand, BoundsPointersAndBuffers) {
    // The pointer at 12 leads to 14 and the one at 14 leads back to 12, so the expansion must
    // notice that it makes no progress.
    const Bytes loop = Message(0, 0, {0xc0, 14, 0xc0, 12});
    // Here a label is read on each trip round, so the name would grow without end.
    const Bytes self = Message(0, 0, {1, 'a', 0xc0, 12});
    const Bytes outside = Message(0, 0, {1, 'a', 0xc0, 200});
    const Bytes root = Message(0, 0, {0});
    // The label www fills bytes 12 to 15 and the pointer bytes 16 and 17, so com starts at 18.
    const Bytes named = Message(0, 0, {3, 'w', 'w', 'w', 0xc0, 18, 3, 'c', 'o', 'm', 0});
    char text[RSV_NAME];
    // All calls write into the same text buffer, so it has to be checked before the next
    // expansion.
    auto expand = [&](const Bytes& m, size_t at, int size) {
        return rsv_dn_expand(m.data(), m.data() + m.size(), m.data() + at, text, size);
    };
    EXPECT_EQ(expand(loop, 12, sizeof text), RSV_MALFORMED);
    EXPECT_EQ(expand(self, 12, sizeof text), RSV_MALFORMED);
    EXPECT_EQ(expand(outside, 12, sizeof text), RSV_MALFORMED);
    EXPECT_EQ(expand(root, 13, sizeof text), RSV_MALFORMED);  // the end itself
    EXPECT_EQ(expand(root, 12, sizeof text), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(expand(named, 12, sizeof text), 6);
    EXPECT_STREQ(text, "www.com");
    EXPECT_EQ(expand(named, 12, 8), 6);
    EXPECT_EQ(expand(named, 12, 7), RSV_BUFFER_TOO_SMALL);
    EXPECT_EQ(expand(root, 12, 0), RSV_BUFFER_TOO_SMALL);

    // A bit-string label is as long as its bit count says, 0 counting as 256 bits.
    const unsigned char bits[] = {0x41, 0};
    const unsigned char nine[] = {0x41, 9};
    const unsigned char pointer[] = {0xc0, 0};
    // 256 bits take 32 bytes, and the count byte makes 33. Nine bits round up to 2 bytes, giving
    // 3.
    EXPECT_EQ(rsv_labellen(bits), 33);
    EXPECT_EQ(rsv_labellen(nine), 3);
    EXPECT_EQ(rsv_labellen(pointer), -1);
}

TEST(RsvQuestions, CanonicalComparison) {
    char out[RSV_NAME + 1];
    // Names end in exactly one dot. In the fourth pair the dot is escaped and belongs to the
    // label, so another is added; in the fifth the backslash is the escaped character and the dot
    // already ends the name.
    const std::array<std::pair<const char*, const char*>, 5> canon = {{
        {"", "."}, {"a.b", "a.b."}, {"a.b...", "a.b."}, {"a\\.", "a\\.."}, {"a\\\\.", "a\\\\."},
    }};
    for (const auto& [name, expected] : canon) {
        ASSERT_EQ(rsv_canon_name(name, out), 0);
        EXPECT_STREQ(out, expected) << name;
    }
    EXPECT_EQ(rsv_canon_name(std::string(255, 'a').c_str(), out), -1);

    rsv_state state = Configured();
    unsigned char query[RSV_PACKET];
    unsigned char answer[RSV_PACKET];
    const int query_length = rsv_mkquery(&state, 0, "Example.COM", 1, 1, query, sizeof query);
    struct Case {
        const char* name;
        int type;
        int rr_class;
        int same;
    };
    // The first two rows differ from the query only in letter case and a final dot, which must not
    // matter. The others change the type, the class or the name.
    const Case cases[] = {
        {"example.com", 1, 1, 1}, {"EXAMPLE.com.", 1, 1, 1}, {"example.com", 16, 1, 0},
        {"example.com", 1, 3, 0}, {"example.org", 1, 1, 0},  {"example.com.x", 1, 1, 0},
    };
    for (const Case& c : cases) {
        // Each message is built separately and draws its own id, so a match rests on the question
        // and not on the header.
        const int answer_length = rsv_mkquery(&state, 0, c.name, c.rr_class, c.type, answer, sizeof answer);
        EXPECT_EQ(rsv_same_questions(query, query_length, answer, answer_length), c.same) << c.name;
    }
    EXPECT_EQ(rsv_same_questions(query, query_length, answer, 11), 0);
    // Even against itself a query fails when its last byte, part of the class, is cut off.
    EXPECT_EQ(rsv_same_questions(query, query_length, query, query_length - 1), 0);
}

}  // namespace
