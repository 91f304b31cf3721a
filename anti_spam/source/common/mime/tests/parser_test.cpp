/*
 * Feeds whole messages to the parser, in one piece or in chunks, and compares the resulting entity
 * tree, headers, bodies and issue list with expected text. Turning the tree into one string lets a
 * chunked parse be checked against an unchunked one, since chunk borders must not change the
 * result. Other tests cover limits on issues, entities and input, the states an entity passes
 * through, and refused allocations. A final Put with the end flag must come before the tree counts
 * as complete. Parsers are destroyed before the allocator's live blocks are checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime_codes.h"
#include "mime_limits.h"
#include "mime_parser.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

// The cast to unsigned char matters: where char is signed, a byte such as 0xC3 would otherwise be
// negative and index in front of the digit table.
std::string Hex(const char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[static_cast<unsigned char>(p[i]) >> 4];
        out += digits[static_cast<unsigned char>(p[i]) & 15];
    }
    return out;
}

// Feeds the message in chunks of the given size (0: one chunk) and a final empty chunk.
void Feed(MimeParser& parser, const std::string& message, size_t chunk = 0, int* last = nullptr) {
    int r = MimeParser::kPutAccepted;
    if (chunk == 0) {
        r = parser.Put(message.data(), message.size(), false);
    } else {
        for (size_t at = 0; at < message.size(); at += chunk)
            r = parser.Put(message.data() + at, std::min(chunk, message.size() - at), false);
    }
    const int f = parser.Put(nullptr, 0, true);
    // Only the result of the last data chunk is kept, and it takes precedence over that of the
    // closing call. A refusal is therefore reported even if the closing call returns something
    // else.
    if (last) *last = r == MimeParser::kPutAccepted ? f : r;
}

// Visits a parent before its children and siblings in message order, using a stack instead of
// recursion so that deep nesting costs no call depth.
std::vector<MimeEntity*> Walk(MimeParser& parser) {
    std::vector<MimeEntity*> out;
    std::vector<MimeEntity*> stack{parser.GetRootEntity()};
    while (!stack.empty()) {
        MimeEntity* e = stack.back();
        stack.pop_back();
        out.push_back(e);
        std::vector<MimeEntity*> children;
        for (MimeEntity* c = e->FirstChild(); c; c = c->NextSibling()) children.push_back(c);
        // Pushed in reverse, because the stack hands out the last one first and the first child
        // must be next.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

// Everything a caller can read of the tree, as one text.
std::string Summary(MimeParser& parser) {
    std::ostringstream s;
    for (MimeEntity* e : Walk(parser)) {
        // The number is the state of the entity, followed by its content type text, which is empty
        // when the field is absent.
        s << "[" << e->GetState() << " " << e->GetContentType()->GetText() << "]";
        const char* value;
        // GetHeaderAt sets the value and returns the name, and its null return behind the last
        // field ends the loop.
        for (int i = 0; const char* name = e->GetHeaderAt(&value, i); ++i) s << name << ":" << value << "|";
        int32_t n = 0;
        const char* body = e->GetBody(&n);
        // An absent body shows as "none", so it differs from one with zero bytes, which shows
        // nothing.
        s << " body=" << (body ? Hex(body, n) : "none");
        if (const char* p = e->GetPreamble(&n)) s << " pre=" << std::string(p, n);
        if (const char* p = e->GetEpilogue(&n)) s << " epi=" << std::string(p, n);
        s << "\n";
    }
    return s.str();
}

// Puts the level letter before the text, as in "E boundary parameter not found for multipart
// message", in the order of the list.
std::vector<std::string> IssueTexts(const MimeParser& parser) {
    std::vector<std::string> out;
    for (const MimeIssueList::Issue* i = parser.Issues().First(); i; i = i->next) out.push_back(std::string(1, i->level) + " " + i->text);
    return out;
}

TEST(MimeParser, TreeOfPythonsWriterMatchesWhatPythonReads) {
    const std::string message = vextest::ReadFile(vextest::FixturePath("email_tree.eml"));
    std::ifstream expected_file(vextest::FixturePath("email_tree.expected"));
    // Rows 0 to 6 describe the parts in the order Walk returns them: type, subtype and the body in
    // hex, or "-" for no body. Rows 7 and 8 carry the preamble and the epilogue in their second
    // column.
    std::vector<std::vector<std::string>> expected;
    for (std::string line; std::getline(expected_file, line);) {
        std::vector<std::string> cols;
        std::istringstream ls(line);
        for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
        expected.push_back(cols);
    }
    // Must stop the test on a mismatch, since the rows are indexed below without a further check.
    ASSERT_EQ(expected.size(), 9u);

    vextest::CountingAllocator alloc;
    std::string whole;
    // Size 0 has to come first: its summary is the reference for the one-byte and seven-byte runs.
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
        MimeParser parser(alloc);
        int last = 0;
        Feed(parser, message, chunk, &last);
        EXPECT_EQ(last, MimeParser::kPutAccepted);
        const std::vector<MimeEntity*> parts = Walk(parser);
        ASSERT_EQ(parts.size(), 7u);
        // Zero matches any type or subtype, so this counts the whole tree, the root included.
        EXPECT_EQ(parser.CountEntities(0, 0), 7);
        EXPECT_EQ(parser.CountEntities(MIME_TYPE_TEXT, 0), 3);
        for (size_t i = 0; i < parts.size(); ++i) {
            MimeContentType* ct = parts[i]->GetContentType();
            // Compared without regard to case, because the type text keeps the spelling of the
            // message.
            EXPECT_STRCASEEQ(ct->TypeText(), expected[i][0].c_str()) << i;
            EXPECT_STRCASEEQ(ct->SubtypeText(), expected[i][1].c_str()) << i;
            int32_t n = 0;
            const char* body = parts[i]->GetBody(&n);
            EXPECT_EQ(body ? Hex(body, n) : "-", expected[i][2]) << i;
        }
        MimeEntity* root = parser.GetRootEntity();
        int32_t n = 0;
        const char* pre = root->GetPreamble(&n);
        EXPECT_EQ(Hex(pre, n), expected[7][1]);
        const char* epi = root->GetEpilogue(&n);
        EXPECT_EQ(Hex(epi, n), expected[8][1]);
        EXPECT_EQ(parts[1]->GetPreamble(&n), nullptr);

        int32_t length = 0;
        DecWordsIterator it;
        const char* subject = root->GetHeaderValue(&length, "subject", &it, 0);
        ASSERT_NE(subject, nullptr);
        // Decoded values keep the blank that follows the colon.
        EXPECT_EQ(std::string(subject, length), " Caf\xC3\xA9 tree");
        EXPECT_EQ(it.Count(), 1);
        const char* from = root->GetHeaderValue(&length, "FROM", &it, 0);
        EXPECT_EQ(std::string(from, length), " sender@example.org");
        // The streamed part is evaluated only when the comparison fails, so front() does not run
        // on an empty list.
        EXPECT_EQ(parser.CountIssues(0), 0) << IssueTexts(parser).front();
        if (chunk == 0) whole = Summary(parser);
        else EXPECT_EQ(Summary(parser), whole) << "chunk " << chunk;
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

std::string Crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Holds plain copies, so it outlives the parsers and the allocator.
struct Parsed {
    std::string summary;
    std::vector<std::string> issues;
};

// Parses the message in one piece and again byte by byte, and expects equal trees and issues, so
// each message put through it also tests every chunk border. The inner scope ends both parsers
// before the leak check.
Parsed ParseBoth(const std::string& message) {
    vextest::CountingAllocator alloc;
    Parsed p;
    {
        MimeParser whole(alloc);
        Feed(whole, message);
        p.summary = Summary(whole);
        p.issues = IssueTexts(whole);
        MimeParser bytes(alloc);
        Feed(bytes, message, 1);
        EXPECT_EQ(Summary(bytes), p.summary);
        EXPECT_EQ(IssueTexts(bytes), p.issues);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
    return p;
}

TEST(MimeParser, StructureEdgeCases) {
    // The 3 in each expected summary is the state after the end of input. Bodies are in hex:
    // 780a2d2d62200a79 is "x", a line end, "--b ", a line end and "y". The line end before the
    // closing delimiter is absent because it belongs to the delimiter. A header block that never
    // ends leaves its fields unreadable, and a malformed field costs only itself, so "C: d" and
    // "G: h" survive around the bad ones.
    struct Case {
        const char* name;
        std::string message;
        std::string summary;
        std::vector<std::string> issues;
    } cases[] = {
        {"single part, body completes at end of input", "Subject: s\n\nbody\n",
         "[3 ]Subject: s| body=626f64790a\n", {}},
        {"delimiter with trailing blank is body text; terminator before a delimiter belongs to it",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b \ny\n--b--\n",
         "[3 multipart/mixed]Content-Type: multipart/mixed; boundary=b| body=none\n"
         "[3 ] body=780a2d2d62200a79\n",
         {}},
        {"two delimiters in a row give an empty part; close right after preamble gives no children",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n\nz\n--b--\n",
         "[3 multipart/mixed]Content-Type: multipart/mixed; boundary=b| body=none\n[3 ] body=none\n[3 ] body=7a\n",
         {}},
        {"close delimiter after the preamble",
         "Content-Type: multipart/mixed; boundary=b\n\npre\n--b--\nepi",
         "[3 multipart/mixed]Content-Type: multipart/mixed; boundary=b| body=none pre=pre epi=epi\n", {}},
        {"multipart without boundary keeps its content as preamble",
         "Content-Type: multipart/mixed\n\n--x\n\nbody\n",
         "[3 multipart/mixed]Content-Type: multipart/mixed| body=none pre=--x\n\nbody\n\n",
         {"E boundary parameter not found for multipart message"}},
        {"inner multipart left open before the outer delimiter",
         "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: multipart/alternative; boundary=b\n\n"
         "--b\n\ninner\n--a\n\nnext\n--a--\n",
         "[3 multipart/mixed]Content-Type: multipart/mixed; boundary=a| body=none\n"
         "[3 multipart/alternative]Content-Type: multipart/alternative; boundary=b| body=none\n"
         "[3 ] body=696e6e6572\n[3 ] body=6e657874\n",
         {"W outer level boundary found, boundary --b-- not found", "W outer level boundary found, boundary --b not found"}},
        {"message begins with one line terminator",
         "\nA: b\n\nbody",
         "[3 ] body=626f6479\n",
         {"E invalid symbol in field name [\n], at begin"}},
        {"header block that never ends", "A: b\nC: d",
         "[3 ] body=none\n", {}},
        {"encapsulated message",
         "Content-Type: message/rfc822\n\nSubject: in\n\ninside\n",
         "[3 message/rfc822]Content-Type: message/rfc822| body=none\n[3 ]Subject: in| body=696e736964650a\n", {}},
        {"header syntax errors",
         "A b\nC: d\nE\n : f\nG: h\n\n",
         "[3 ]C: d|G: h| body=none\n",
         {"E invalid symbol in field name [ ], current name: [A]", "E invalid symbol in field name [\n], current name: [E]",
          "E prohibited name folding in header, current name: [E]"}},
    };
    for (const Case& c : cases) {
        // Names the case in failures raised inside ParseBoth too, where the message is not
        // printed.
        SCOPED_TRACE(c.name);
        const Parsed p = ParseBoth(c.message);
        EXPECT_EQ(p.summary, c.summary);
        EXPECT_EQ(p.issues, c.issues);
        // Only the number of issues is compared, because bodies and preambles that keep their line
        // ends now contain CR bytes and the summaries differ.
        const Parsed crlf = ParseBoth(Crlf(c.message));
        EXPECT_EQ(crlf.issues.size(), c.issues.size());
    }
}

TEST(MimeParser, HeaderBlockCutByADelimiterLeavesNothingForTheNextEntity) {
    // The first part ends in the middle of its headers. "X-Cut" must show up neither there nor in
    // the part that follows, which has only its own Content-Type.
    const Parsed p = ParseBoth(
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-Cut: partial\n--b\nContent-Type: text/plain\n\nbody\n--b--\n");
    EXPECT_EQ(p.summary,
              "[3 multipart/mixed]Content-Type: multipart/mixed; boundary=b| body=none\n[3 ] body=none\n"
              "[3 text/plain]Content-Type: text/plain| body=626f6479\n");
}

TEST(MimeParser, LongBoundariesKeepTheirCloseDelimiter) {
    // The closing line has 204 characters, more than two chunks of 100, so the parser has to carry
    // a partial match over several calls.
    const std::string b(200, 'q');
    const std::string message = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\npre\r\n--" + b +
                                "\r\nContent-Type: text/plain\r\n\r\nbody\r\n--" + b + "--\r\nthe epilogue\r\n";
    vextest::CountingAllocator alloc;
    for (size_t chunk : {size_t(0), size_t(1), size_t(100)}) {
        MimeParser parser(alloc);
        Feed(parser, message, chunk);
        EXPECT_EQ(parser.CountIssues(0), 0);
        MimeEntity* root = parser.GetRootEntity();
        int32_t n;
        const char* epi = root->GetEpilogue(&n);
        ASSERT_NE(epi, nullptr) << chunk;
        EXPECT_EQ(std::string(epi, n), "the epilogue\r\n");
        ASSERT_NE(root->FirstChild(), nullptr);
        // If the closing delimiter were taken for an ordinary one, a second child would appear
        // here and the epilogue would be missing.
        EXPECT_EQ(root->FirstChild()->NextSibling(), nullptr);
        const char* body = root->FirstChild()->GetBody(&n);
        EXPECT_EQ(std::string(body, n), "body");
    }
}

TEST(MimeParser, IssueLimitsAndInputLimit) {
    vextest::CountingAllocator alloc;
    {
        MimeParser parser(alloc);
        std::string bad;
        for (int i = 0; i < 150; ++i) bad += "bad line\n";
        Feed(parser, bad + "\nbody");
        // The 150 bad lines exceed the limit, and issues past it are not added. Zero counts all
        // levels, and the lower-case letter finds the issues marked "E".
        EXPECT_EQ(parser.CountIssues(0), kMaxMimeIssues);
        EXPECT_EQ(parser.CountIssues('e'), kMaxMimeIssues);
    }
    {
        MimeParser parser(alloc);
        std::string chunk(1 << 20, 'x');
        // The header takes 16 bytes, so with 50 chunks of 1048576 bytes the accepted total is
        // 52428816. The single byte offered next is refused and does not count, and the tree is
        // already complete without a closing call.
        EXPECT_EQ(parser.Put("Subject: big\r\n\r\n", 16, false), MimeParser::kPutAccepted);
        int r = MimeParser::kPutAccepted;
        for (int i = 0; i < 50 && r == MimeParser::kPutAccepted; ++i)
            r = parser.Put(chunk.data(), chunk.size(), false);
        EXPECT_EQ(r, MimeParser::kPutAccepted);
        EXPECT_EQ(parser.Put("x", 1, false), MimeParser::kPutInputEnded);
        EXPECT_EQ(parser.GetRootEntity()->GetState(), MimeEntity::PARSED);
        EXPECT_EQ(parser.Total(), 50 * (1 << 20) + 16);
    }
    {
        // A message of nothing but delimiter lines stops growing the tree at the entity limit.
        MimeParser parser(alloc);
        std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
        // Each delimiter would open a part, 50 more than the limit even before the root is
        // counted.
        for (int i = 0; i < MimeParser::kMaxEntities + 50; ++i) m += "--b\n\n";
        int last = 0;
        Feed(parser, m, 4096, &last);
        EXPECT_EQ(last, MimeParser::kPutInputEnded);
        // The limit includes the root. The error is recorded once, not for each further delimiter.
        EXPECT_EQ(parser.CountEntities(0, 0), MimeParser::kMaxEntities);
        EXPECT_EQ(parser.CountIssues('e'), 1);
        EXPECT_EQ(IssueTexts(parser).back(), "E too many entities, the rest of the message is not parsed");
        EXPECT_EQ(parser.GetRootEntity()->GetState(), MimeEntity::PARSED);
    }
    {
        // Issues that filled the list first do not hide that the rest went unparsed.
        MimeParser parser(alloc);
        std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
        // The first 150 parts each contain a line without a colon, which is enough to fill the
        // list before the entity limit is reached. The count stays at its maximum, and the entity
        // error still becomes the last entry.
        for (int i = 0; i < MimeParser::kMaxEntities + 50; ++i) m += i < 150 ? "--b\nno colon\n\n" : "--b\n\n";
        Feed(parser, m, 4096, nullptr);
        EXPECT_EQ(parser.CountIssues(0), kMaxMimeIssues);
        EXPECT_EQ(IssueTexts(parser).back(), "E too many entities, the rest of the message is not parsed");
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(MimeParser, IssuesAreLoggedAtTheEndOfInput) {
    vextest::CountingAllocator alloc;
    vextest::LogCapture log(VEX_LOG_INFO);
    MimeParser parser(alloc);
    const std::string m = "Content-Type: multipart/mixed\n\nx";
    // The closing call writes the issues to the log by itself. After the log is cleared, an
    // explicit Log on the list writes them again in a different form.
    Feed(parser, m);
    EXPECT_TRUE(log.Contains("MimeParser issue: [ERR]: boundary parameter not found for multipart message"));
    log.Clear();
    parser.Issues().Log();
    EXPECT_TRUE(log.Contains("ERR : boundary parameter not found for multipart message"));
}

TEST(MimeEntity, BodiesHeadersAndStates) {
    vextest::CountingAllocator alloc;
    {
        // The last case announces more bytes than its line holds, so it cannot be decoded and must
        // come back unchanged. The 7bit case shows that "=3D" is left alone unless the encoding
        // calls for decoding.
        struct BodyCase {
            const char* cte;
            std::string encoded;
            std::string decoded;
        } parts[] = {
            {"7bit", "plain=3D", "plain=3D"},
            {"base64", "Zm9v\nYmFy", "foobar"},
            {"quoted-printable", "a=3Db=\n c", "a=b c"},
            {"x-uuencode", "begin 644 f\n#86)C\n`\nend", "abc"},
            {"uuencode", "begin 644 f\nM86)C\n`\nend", "begin 644 f\nM86)C\n`\nend"},  // the count says 45 bytes
        };
        std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
        for (const BodyCase& p : parts)
            m += std::string("--b\nContent-Transfer-Encoding: ") + p.cte + "\nSubject: one\nsubject: two\n\n" + p.encoded + "\n";
        m += "--b--\n";
        MimeParser parser(alloc);
        // Before its header block ends, nothing of an entity is readable.
        const size_t split = m.find("subject: two") + 5;
        EXPECT_EQ(parser.Put(m.data(), split, false), 1);
        MimeEntity* first = parser.GetRootEntity()->FirstChild();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->GetState(), MimeEntity::NONE);
        EXPECT_EQ(first->GetHeader("Content-Transfer-Encoding", 0), nullptr);
        const size_t body = m.find("plain=3D");
        EXPECT_EQ(parser.Put(m.data() + split, body - split, false), 1);
        // The blank line has now been read, so fields are available, while the body is still null
        // because the next delimiter has not been seen.
        EXPECT_EQ(first->GetState(), MimeEntity::HEADERS_PARSED);
        int32_t n = -1;
        EXPECT_EQ(first->GetBody(&n), nullptr);
        // The index picks among fields of the same name, and the name is matched without regard to
        // case.
        EXPECT_STREQ(first->GetHeader("SUBJECT", 1), " two");
        EXPECT_EQ(parser.Put(m.data() + body, m.size() - body, true), 1);

        MimeEntity* e = first;
        for (const BodyCase& p : parts) {
            ASSERT_NE(e, nullptr);
            const char* b = e->GetBody(&n);
            EXPECT_EQ(std::string(b, n), p.decoded) << p.cte;
            // Bodies are terminated behind their reported length, which lets callers treat a text
            // body as a C string.
            EXPECT_EQ(b[n], '\0');
            // The original length is that of the encoded body without the line end before the next
            // delimiter: 9 for the Base64 case, which decodes to 6 bytes.
            EXPECT_EQ(e->GetOriginalBodyLength(), p.encoded.size());
            b = e->GetBody(&n);
            EXPECT_EQ(std::string(b, n), p.decoded);  // decoded once
            e = e->NextSibling();
        }
        int32_t length;
        const char* raw = first->GetHeaderValue(&length, "Subject", nullptr, 0);
        EXPECT_EQ(std::string(raw, length), " one");
        DecWordsIterator* it = first->CreateDecWordsIterator(alloc);
        EXPECT_EQ(it->Count(), 0);
        // The iterator was allocated from the given allocator, so its owner runs the destructor
        // and then frees the memory there. Without this the live block count at the end would not
        // be zero.
        it->~DecWordsIterator();
        VEXFree(alloc, it);

        vextest::TempDir dir;
        const auto path = dir / "dump.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        parser.Dump(f);
        parser.DumpIssues(f);
        // Closing flushes the dump; it has to happen before the file is read back.
        std::fclose(f);
        const std::string dump = vextest::ReadFile(path);
        // The parts have no Content-Type field, hence NULL as the type of an entity at level 1.
        EXPECT_NE(dump.find("---> level = 1\n\n ******* ENTITY (state PARSED) *******\nTYPE:     NULL\n"), std::string::npos);
        EXPECT_NE(dump.find("CTE:      7bit\n"), std::string::npos);
        EXPECT_NE(dump.find("Body not decoded\n"), std::string::npos);
        EXPECT_NE(dump.find("BOUNDARY: b\n"), std::string::npos);
        EXPECT_NE(dump.find("Body decoded\nHEADERS SIZE:    "), std::string::npos);
        EXPECT_NE(dump.find("BODY LEN (ORIG): 9\nBODY LEN:        6\n"), std::string::npos);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(MimeEntity, AUuencodedBodyThatBreaksHalfwayIsReturnedAsReceived) {
    const std::string encoded = vextest::ReadFile(vextest::FixturePath("uu_sample.uu"));
    std::string broken = encoded;
    // Damages a symbol in the middle, so decoding can fail after a good part of the data has been
    // converted. The body must nevertheless come back with each byte as received. The intact
    // fixture follows as the counterpart.
    broken[encoded.size() / 2] = '~';
    const std::pair<std::string, std::string> cases[] = {
        {broken, broken}, {encoded, vextest::ReadFile(vextest::FixturePath("uu_sample.bin"))}};
    for (const auto& [body, expected] : cases) {
        vextest::CountingAllocator alloc;
        MimeParser parser(alloc);
        Feed(parser, "Content-Transfer-Encoding: x-uue\n\n" + body);
        int32_t n;
        const char* b = parser.GetRootEntity()->GetBody(&n);
        EXPECT_EQ(std::string(b, n), expected);
        // There is no delimiter in this message, so the original length covers the whole body with
        // its last line end, whether or not decoding succeeded.
        EXPECT_EQ(parser.GetRootEntity()->GetOriginalBodyLength(), body.size());
    }
}

TEST(MimeEntity, ReceivedFieldsAreParsedUpTo256) {
    std::string m;
    // The "<=" writes one field more than the limit; the surplus one must be neither counted nor
    // returned.
    for (int i = 0; i <= kMaxMimeReceivedFields; ++i) m += "Received: from h" + std::to_string(i) + ".example (x.y [192.0.2.1]) by z.example; d\n";
    m += "Subject: =?us-ascii?Q?a?= =?x?B?Yg==?=\n\n";
    vextest::CountingAllocator alloc;
    MimeParser parser(alloc);
    Feed(parser, m);
    MimeEntity* root = parser.GetRootEntity();
    EXPECT_EQ(root->ReceivedCount(), kMaxMimeReceivedFields);
    int32_t flag;
    const std::string last = "h" + std::to_string(kMaxMimeReceivedFields - 1) + ".example";
    EXPECT_STREQ(root->GetReceivedField(kMaxMimeReceivedFields - 1)->get_from_domain(&flag), last.c_str());
    EXPECT_STREQ(root->GetReceivedField(0)->get_from_tcp_info2(&flag), "192.0.2.1");
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(root->GetReceivedField(kMaxMimeReceivedFields), nullptr);
    int32_t length;
    const char* subject = root->GetHeaderValue(&length, "subject", nullptr, 0);
    // The two words join without the blank between them, and the unknown charset "x" does not
    // prevent the decoding.
    EXPECT_EQ(std::string(subject, length), " ab");
}

TEST(MimeParser, FoldedHeadersKeepTheirContinuationAndJoinEncodedWords) {
    vextest::CountingAllocator alloc;
    MimeParser parser(alloc);
    // Unfolding removes only the line break and keeps the blanks or the tab of the continuation.
    // The raw subject therefore has four blanks between the words, which then vanish on decoding
    // because both neighbors are encoded words.
    Feed(parser, "Subject: (=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)\r\nX-Long: one\r\n\ttwo\r\n\r\n");
    MimeEntity* root = parser.GetRootEntity();
    int32_t length = 0;
    DecWordsIterator it;
    const char* subject = root->GetHeaderValue(&length, "Subject", &it, 0);
    EXPECT_EQ(std::string(subject, length), " (ab)");
    EXPECT_EQ(it.Count(), 2);
    EXPECT_STREQ(root->GetHeader("Subject", 0), " (=?ISO-8859-1?Q?a?=    =?ISO-8859-1?Q?b?=)");
    EXPECT_STREQ(root->GetHeader("x-long", 0), " one\ttwo");
}

TEST(MimeParser, MemoryFailures) {
    vextest::CountingAllocator alloc;
    alloc.FailAll();
    try {
        // The constructor itself allocates, so with nothing available it must throw and not yield
        // a half-built parser.
        MimeParser parser(alloc);
        FAIL() << "no exception";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
    alloc.FailNone();
    {
        MimeParser parser(alloc);
        EXPECT_EQ(parser.Put("Subject: x\n\n", 12, false), 1);
        alloc.FailAll();
        // Running out of memory for body data is reported by the return value 0, whereas a part
        // that cannot be created raises an exception below.
        EXPECT_EQ(parser.Put("body", 4, false), 0);
        alloc.FailNone();
        // A multipart's part cannot be created without memory: the exception carries code 3.
        MimeParser multi(alloc);
        const std::string m = "Content-Type: multipart/mixed; boundary=b\n\n";
        EXPECT_EQ(multi.Put(m.data(), m.size(), false), 1);
        alloc.FailAll();
        try {
            multi.Put("--b\nx", 5, false);
            // Unlike FAIL, this does not return from the test, so the allocator is switched back
            // on afterwards.
            ADD_FAILURE() << "no exception";
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
        }
        alloc.FailNone();
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

// Counts the allocator calls of one undisturbed run, then repeats the run once per call with
// exactly that call refused. A run may throw the no-memory error or finish with a reduced result;
// the result itself is not compared. What must hold each time is that no block is left over.
TEST(MimeParser, AnyRefusedAllocationLeavesNoLeakAndNoCrash) {
    const std::string message = vextest::ReadFile(vextest::FixturePath("email_tree.eml"));
    uint64_t calls = 0;
    {
        vextest::CountingAllocator alloc;
        MimeParser parser(alloc);
        Feed(parser, message, 97);
        // Reading the tree is part of the measured run, so that allocations made by the getters
        // are counted and refused as well.
        Summary(parser);
        calls = alloc.alloc_calls() + alloc.realloc_calls();
    }
    // Guards against a count so low that the loop below would test next to nothing.
    ASSERT_GT(calls, 50u);
    for (uint64_t n = 1; n <= calls; ++n) {
        // A fresh allocator restarts the call count, so n refers to the same call as in the
        // measured run. Chunk size and reads have to match that run for this to hold.
        vextest::CountingAllocator alloc;
        alloc.FailNth(n);
        try {
            MimeParser parser(alloc);
            Feed(parser, message, 97);
            Summary(parser);
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
        }
        // Stops at the first leaking run, and the message names the refused call so that it can be
        // reproduced alone.
        ASSERT_EQ(alloc.live_blocks(), 0u) << "refusing call " << n << ": " << alloc.LeakReport();
    }
}

}  // namespace
