// The quarantine's files byte for byte, its Received line against Python's zlib and email
// modules, and the envelope and name parsers on their own.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "quarantine_fixture.h"

namespace {

using namespace quarantinetest;

// The script stands in single quotes for the shell, so it must contain none itself; double quotes
// pass through. Trailing line ends are cut so that the result compares directly with a number's
// text. If popen fails, the result is empty.
std::string Python(const std::string& script) {
    const std::string command = "python3 -c '" + script + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Applying the same key twice gives the bytes back, so this one function mirrors both encoding and
// decoding.
std::string Xor(std::string bytes, uint8_t key) {
    for (char& c : bytes)
        c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
    return bytes;
}

TEST_F(QuarantineTest, FilesHoldTheMessageAndTheEnvelopeLines) {
    // The first three lines each stand behind a "#" and end with a line end. A fourth "#" opens
    // the further lines, which have no mark of their own: "x", "" and "y" become "#x", an empty
    // line and "y".
    const struct {
        QuarantineEnvelope envelope;
        std::string file;
        std::vector<std::string> more;
    } cases[] = {
        {Envelope("l1", "l2", "l3"), "#l1\n#l2\n#l3\n#", {}},
        {Envelope("", "", ""), "#\n#\n#\n#", {}},
        {Envelope("a", "b", "c", {"x", "", "y"}), "#a\n#b\n#c\n#x\n\ny\n", {"x", "", "y"}},
    };
    for (bool identity : {true, false}) {
        if (identity)
            UseIdentityEncoder();
        else
            host_.locator.Provide(IQuarantineEncoder::iid, &encoder_);
        CVEXQuarantine& store = Ready();
        int n = 0;
        for (const auto& c : cases) {
            // The last letter differs between the two rounds, "m0i" and then "m0x". Both rounds
            // share the folder and the clock stands still, so equal ids would give equal file
            // names and the second Put would be refused.
            const std::string id = "m" + std::to_string(n++) + (identity ? "i" : "x");
            const std::string message = "Subject: " + id + "\r\n\r\nbody\r\n";
            ASSERT_EQ(store.Put(Entry(id, message, c.envelope)), kOk);
            const std::string key = identity ? std::string() : std::string(1, static_cast<char>(encoder_.key()));
            // The identity round expects plain bytes in the files; the other expects them under
            // the encoder's key.
            const auto on_disk = [&](const std::string& bytes) { return identity ? bytes : Xor(bytes, encoder_.key()); };
            EXPECT_EQ(vextest::ReadFile(folder_ / (Stem(id) + ".mime")), on_disk(message));
            EXPECT_EQ(vextest::ReadFile(folder_ / (Stem(id) + ".envelope")), on_disk(c.file));
            QuarantineEntryRecord back;
            ASSERT_EQ(store.Get2(oxa::string_t(id.c_str()), back), kOk);
            EXPECT_EQ(Text(back.content), message);
            EXPECT_EQ(Text(back.envelope.line1), Text(c.envelope.line1));
            EXPECT_EQ(Text(back.envelope.line3), Text(c.envelope.line3));
            EXPECT_EQ(Texts(back.envelope.moreLines), c.more);
        }
        Drop();
    }
}

TEST(QuarantineEnvelope, ParsingIsBoundedByTheBuffer) {
    // Three marked lines are the minimum, and the third may lack its line end. A missing third
    // line, a second line without its "#", an empty buffer and a buffer with no mark at all are
    // refused.
    const struct {
        std::string bytes;
        method_result_t result;
        std::vector<std::string> more;
    } cases[] = {
        {"#a\n#b\n#c\n#x\ny\n", kOk, {"x", "y"}},  // no empty text after the last line end
        {"#a\n#b\n#c\n#x\ny", kOk, {"x", "y"}},
        {"#a\n#b\n#c\n#", kOk, {}},
        {"#a\n#b\n#c", kOk, {}},
        {"#a\n#b\n", 0xA0000004, {}},
        {"#a\n\n#c\n#", 0xA0000004, {}},
        {"", 0xA0000004, {}},
        {std::string(65536, 'x'), 0xA0000004, {}},
    };
    for (const auto& c : cases) {
        // An exactly sized heap block, so that a read past it is caught.
        std::unique_ptr<char[]> bytes(new char[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        // Starts with old contents, so that a successful parse must also replace them: where no
        // further lines are expected, "old" has to be gone from the list.
        QuarantineEnvelope envelope = Envelope("old", "old", "old", {"old"});
        EXPECT_EQ(ParseEnvelope(bytes.get(), c.bytes.size(), envelope), c.result) << c.bytes.substr(0, 20);
        if (c.result == kOk) {
            EXPECT_EQ(Text(envelope.line1), "a");
            EXPECT_EQ(Texts(envelope.moreLines), c.more) << c.bytes;
        }
    }
}

TEST(QuarantineNames, OnlyTheStoresOwnNamesParse) {
    // The counter is what stands before the first "_", so "5_a_b.mime" has the id "a_b". It must
    // be the plain decimal form of a 64-bit number: "0" passes, "007" does not, and one above
    // UINT64_MAX is refused instead of wrapping round.
    const struct {
        const char* name;
        bool parsed;
        uint64_t counter;
        const char* id;
    } cases[] = {
        {"1700000000_abc.def@example.com.mime", true, 1700000000, "abc.def@example.com"},
        {"0_x.mime", true, 0, "x"},
        {"5_a_b.mime", true, 5, "a_b"},
        {"18446744073709551615_x.mime", true, UINT64_MAX, "x"},
        {"18446744073709551616_x.mime", false, 0, ""},
        {"007_x.mime", false, 0, ""},
        {"a.b_c.mime", false, 0, ""},
        {"_x.mime", false, 0, ""},
        {"5_.mime", false, 0, ""},
        {"5x.mime", false, 0, ""},
        {"5_x.envelope", false, 0, ""},
    };
    for (const auto& c : cases) {
        StoredName name;
        EXPECT_EQ(ParseMessageFileName(c.name, name), c.parsed) << c.name;
        if (c.parsed) {
            EXPECT_EQ(name.counter, c.counter) << c.name;
            EXPECT_EQ(name.id, c.id) << c.name;
        }
    }
}

// The size check at the end adds up as follows: "ab", "c" and "" give 3, the four "#" and three
// line ends give 7, and "xy" and "z" give 3. The line ends of the further lines are not counted.
TEST_F(QuarantineTest, TheReceivedLineCarriesTheCrcOfTheHostAndLineThree) {
    // POSIX zone strings count westwards, so "XYZ-2" lies two hours east of UTC, which the line
    // must show as +0200. tzset makes the C library take up the change.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    const time_t when = 1700000000;
    const std::string host = HostDescription();
    const std::string line = MakeReceivedLine(host, Envelope("mx.example", "to", "sender@example.com"), when);
    // The checksum covers the first four uname fields joined by spaces, with line three attached
    // directly, without a space.
    const std::string expected_crc = Python(
        "import os, zlib; print(zlib.crc32((\" \".join(os.uname()[:4]) + \"sender@example.com\").encode()))");
    const std::string head = "Received: from mx.example by VEXQuarantine crc=" + expected_crc + "; ";
    // rfind with position 0 is a prefix test. It is an ASSERT because the date is cut out by the
    // length of head just below.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with("\n"));
    const std::string date = line.substr(head.size(), line.size() - head.size() - 1);
    // Python reads the date back to seconds since the epoch, which checks date, time and offset
    // together.
    EXPECT_EQ(Python("import email.utils; print(int(email.utils.parsedate_to_datetime(\"" + date +
                     "\").timestamp()))"),
              std::to_string(when))
        << date;
    EXPECT_TRUE(date.ends_with("+0200")) << date;
    EXPECT_EQ(MakeReceivedLine(host, Envelope("", "", ""), when).rfind("Received: from  by VEXQuarantine crc=", 0),
              0u);
    unsetenv("TZ");
    tzset();
    // Counted into the size the limits see.
    EXPECT_EQ(MetaInfoSize(line, Envelope("ab", "c", "", {"xy", "z"})), line.size() + 3 + 7 + 3);
}

}  // namespace
