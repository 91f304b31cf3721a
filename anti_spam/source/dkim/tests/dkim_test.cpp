/*
 * Tests the signature parser and verifier directly, without Lua or DNS. One group uses messages,
 * key records and verdicts that an external signer command writes to disk, and checks them intact,
 * altered and cut into chunks; the other uses handwritten fields and records under a fixed clock
 * to pin down each parse status. Most tests feed a whole message through Parse and then read a
 * signature's parse status or call Verify with the record text. A signature verifies only once, so
 * each fresh check needs a new parser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "SignatureInfo.h"
#include "SignaturesParser.h"

namespace {

using namespace Dkim;

// Binary mode keeps the line ends exactly as signed. A missing file yields an empty string, not an
// error, so it shows up only in the comparison that follows.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string SignedDir() {
    return std::string(VEX_TEST_BINARY_DIR) + "/signed";
}

// Feeds the message in chunks of `chunk` bytes and returns the parser, results taken.
std::unique_ptr<SignaturesParser> Parse(const std::string& message, size_t chunk = 4096) {
    auto parser = std::make_unique<SignaturesParser>();
    // Only the chunk that reaches the end carries the last flag: 10 bytes in chunks of 4 go in as
    // 4, 4 and 2, with the flag on the third. An empty message makes no Process call.
    for (size_t at = 0; at < message.size(); at += chunk) {
        const size_t n = std::min(chunk, message.size() - at);
        parser->Process(message.data() + at, static_cast<int>(n), at + n == message.size());
    }
    parser->GetResults();
    return parser;
}

int32_t VerifyFirst(const std::string& message, const std::string& record, size_t chunk = 4096) {
    auto parser = Parse(message, chunk);
    if (parser->GetSignaturesCount() == 0) {
        // 99 is not a status that a test here expects, so a message in which no signature was
        // found fails the comparison instead of dereferencing null.
        return 99;
    }
    return parser->GetSignature(0)->Verify(record.c_str());
}

class SignedMessages : public ::testing::Test {
protected:
    // Runs once per suite rather than per test, since signing is slow compared with reading the
    // files. HandMade inherits it, so its tests can use Record too.
    static void SetUpTestSuite() {
        const std::string command =
            std::string(VEX_SYSTEM_PYTHON) + " " + VEX_DKIM_SIGNER + " " + SignedDir();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static std::string Message(const std::string& name) { return Read(SignedDir() + "/" + name + ".eml"); }
    static std::string Record(const std::string& name) { return Read(SignedDir() + "/" + name + ".txt"); }
    static std::string Verdict(const std::string& name) { return Read(SignedDir() + "/" + name + ".verdict"); }
};

TEST_F(SignedMessages, IndependentSignaturesVerifyInAnyChunking) {
    for (const char* h : {"simple", "relaxed"}) {
        for (const char* b : {"simple", "relaxed"}) {
            for (const char* bits : {"1024", "2048", "4096"}) {
                const std::string name = std::string(h) + "_" + b + "_" + bits;
                // The stored verdict is checked first, so that a later mismatch points at this
                // verifier and not at a badly signed message.
                ASSERT_EQ(Verdict(name), "1") << name;
                // A chunk of 1 splits every CRLF and every field name between calls, 7 cuts at
                // shifting places, and 4096 takes large pieces. Together with the outer loops this
                // makes 2 * 2 * 3 * 3 = 36 verifications.
                for (const size_t chunk : {1, 7, 4096}) {
                    EXPECT_EQ(VerifyFirst(Message(name), Record(name), chunk), DKIM_SUCCESS) << name << " " << chunk;
                }
            }
        }
    }
    // A relaxed body whose last line has no line end is hashed with one, as the signer did.
    EXPECT_EQ(Verdict("no_final_crlf"), "1");
    EXPECT_EQ(VerifyFirst(Message("no_final_crlf"), Record("no_final_crlf"), 7), DKIM_SUCCESS);
}

TEST_F(SignedMessages, MutationsAndRefusals) {
    const std::string name = "relaxed_relaxed_1024";
    const std::string message = Message(name);
    const std::string record = Record(name);

    std::string body_changed = message;
    // The last "test" lies in the body, so the header and its signature stay as they were and only
    // the body hash differs.
    body_changed[body_changed.rfind("test")] = 'b';
    EXPECT_EQ(VerifyFirst(body_changed, record), DKIM_BODY_HASH_MISMATCH);

    std::string header_changed = message;
    // Three characters are swapped for three and the body is untouched, so the body hash still
    // matches and the failure comes from the signature itself.
    header_changed.replace(header_changed.find("bob@"), 3, "eve");
    EXPECT_EQ(VerifyFirst(header_changed, record), DKIM_SIGNATURE_BAD);

    EXPECT_EQ(VerifyFirst(Message("length"), Record("length")), DKIM_SUCCESS);
    // Text after the signed length does not enter the hash, so the signature holds, but a separate
    // status tells the caller about the unsigned tail.
    EXPECT_EQ(VerifyFirst(Message("length") + "appended\r\n", Record("length")), DKIM_SUCCESS_BUT_EXTRA);

    std::string testing_changed = Message("testing");
    // The same kind of body change gave DKIM_BODY_HASH_MISMATCH above; with this key record the
    // failure is reported as a testing one instead.
    testing_changed[testing_changed.rfind("test")] = 'b';
    EXPECT_EQ(VerifyFirst(testing_changed, Record("testing")), DKIM_SIGNATURE_BAD_BUT_TESTING);

    // Takes everything after "p=", so the key has to be the record's last tag. The key is still
    // the right one; only the h= list, which leaves out the signature's SHA-256, causes the
    // refusal.
    const std::string sha1_only = "v=DKIM1; h=sha1; p=" + record.substr(record.find("p=") + 2);
    EXPECT_EQ(VerifyFirst(message, sha1_only), DKIM_SELECTOR_ALGORITHM_MISMATCH);

    auto parser = Parse(message);
    // The second call is refused even though the first succeeded with the same record.
    EXPECT_EQ(parser->GetSignature(0)->Verify(record.c_str()), DKIM_SUCCESS);
    EXPECT_EQ(parser->GetSignature(0)->Verify(record.c_str()), DKIM_SIGNATURE_VERIFIED_ALREADY);

    // SHA-1 signatures and short keys are refused though their signer made them validly.
    EXPECT_EQ(Verdict("sha1"), "1");
    EXPECT_EQ(VerifyFirst(Message("sha1"), Record("sha1")), DKIM_SELECTOR_ALGORITHM_MISMATCH);
    // The parser is kept in a variable because the parsed key record is inspected after Verify;
    // its own status must agree with the returned one.
    auto short_key = Parse(Message("short_key"));
    EXPECT_EQ(short_key->GetSignature(0)->Verify(Record("short_key").c_str()), DKIM_SELECTOR_PUBLIC_KEY_INVALID);
    EXPECT_EQ(short_key->GetSignature(0)->GetParsedSelector()->GetStatus(), DKIM_SELECTOR_PUBLIC_KEY_INVALID);
}

// RFC 8463's example: one message signed with Ed25519 and with RSA, both keys from the RFC.
TEST_F(SignedMessages, Rfc8463Example) {
    const std::string data = std::string(VEX_DKIM_DATA) + "/";
    const std::string message = Read(data + "rfc8463.eml");
    const std::string rsa_record = Read(data + "rfc8463_test.txt");
    const std::string ed25519_record = Read(data + "rfc8463_brisbane.txt");
    ASSERT_EQ(Verdict("rfc8463_rsa"), "1");
    for (const size_t chunk : {1, 7, 4096}) {
        auto parser = Parse(message, chunk);
        ASSERT_EQ(parser->GetSignaturesCount(), 2u);
        // Signatures are indexed in the order of their fields in the message. The first one is
        // still counted although its algorithm is refused, so the RSA one stays at index 1.
        const auto* ed25519 = parser->GetSignature(0);
        auto* rsa = parser->GetSignature(1);
        EXPECT_STREQ(rsa->GetBodyHashSource(), "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=");
        EXPECT_EQ(rsa->Verify(rsa_record.c_str()), DKIM_SUCCESS) << chunk;  // the body hash matched too
        EXPECT_EQ(ed25519->GetParseStatus(), DKIM_BAD_SYNTAX);  // an algorithm this verifier does not have
    }
    auto parser = Parse(message);
    // The key record itself is rejected for its key type, before the signature is compared with
    // it.
    EXPECT_EQ(parser->GetSignature(1)->Verify(ed25519_record.c_str()), DKIM_SELECTOR_INVALID);
}

// ---- hand-made fields -----------------------------------------------------------------------

uint32_t FixedNow() {
    // Lies between the two expiry times used below: x=1600000000 is past and x=1800000000 is still
    // to come.
    return 1700000000;
}

class HandMade : public SignedMessages {
protected:
    void SetUp() override { SetClock(FixedNow); }
    // The clock is not held by the fixture, so the fixed one would otherwise stay in force for
    // later tests.
    void TearDown() override { SetClock(nullptr); }
};

std::string Field(const std::string& tags) {
    return "DKIM-Signature: " + tags;
}

// A complete field with no trailing semicolon, so rows can append "; tag=value". AAAA is
// well-formed base64 and passes parsing, though it could not verify.
constexpr const char* kBase = "v=1; a=rsa-sha256; d=example.org; s=sel; h=from:to; bh=AAAA; b=AAAA";

TEST_F(HandMade, SignatureFieldStatus) {
    // Rows that need a second look: one closing semicolon is allowed but an empty tag is not. With
    // v=1 the bh tag is required and c=nowsp is refused, while a field without v may omit bh and
    // use nowsp. The domain of i= must equal d= or be below it at a dot, so mail.example.org
    // passes and badexample.org does not, despite its ending. =2B decodes to a plus sign and is
    // accepted; =40 would put a second @ into the identity. An expiry equal to t= is an error, not
    // an expired signature.
    struct Case {
        std::string tags;
        int32_t status;
    } cases[] = {
        {kBase, DKIM_SUCCESS},
        {std::string(kBase) + ";", DKIM_SUCCESS},
        {std::string(kBase) + ";;", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; d=other.org", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; unknown=1", DKIM_SUCCESS},
        {std::string(kBase) + "; 1x=1", DKIM_BAD_SYNTAX},
        {"v=2; a=rsa-sha256; d=example.org; s=sel; h=from; bh=AAAA; b=AAAA", DKIM_STAT_INCOMPAT},
        {"v=1; a=rsa-md5; d=example.org; s=sel; h=from; bh=AAAA; b=AAAA", DKIM_BAD_SYNTAX},
        {"v=1; a=rsa-sha256; d=example.org; s=sel; h=from; b=AAAA", DKIM_BAD_SYNTAX},
        {"a=rsa-sha256; d=example.org; s=sel; h=from; b=AAAA", DKIM_SUCCESS},
        {"v=1; a=rsa-sha256; d=example.org; s=sel; h=to; bh=AAAA; b=AAAA", DKIM_BAD_SYNTAX},
        {"v=1; a=rsa-sha256; d=example.org; s=sel; h=From : To; bh=AAAA; b==", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; i=joe@mail.example.org", DKIM_SUCCESS},
        {std::string(kBase) + "; i=joe@badexample.org", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; i=joe", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; i=jo=2Be@example.org", DKIM_SUCCESS},
        {std::string(kBase) + "; i=jo=40e@example.org", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; l=12x", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; q=dns/txt", DKIM_SUCCESS},
        {std::string(kBase) + "; q=http", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; t=1600000000; x=1600000000", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; x=1600000000", DKIM_SIGNATURE_EXPIRED},
        {std::string(kBase) + "; x=1800000000", DKIM_SUCCESS},
        {std::string(kBase) + "; c=relaxed/fancy", DKIM_BAD_SYNTAX},
        {std::string(kBase) + "; c=nowsp", DKIM_BAD_SYNTAX},
        {"a=rsa-sha256; d=example.org; s=sel; h=from; b=AAAA; c=nowsp", DKIM_SUCCESS},
    };
    for (const Case& c : cases) {
        SignatureInfo signature(Field(c.tags));
        EXPECT_EQ(signature.GetParseStatus(), c.status) << c.tags;
    }
    // A lone c=relaxed applies to the header only, and the body falls back to simple. The length
    // 99999999999 exceeds 32 bits and is clamped to 4294967295 instead of wrapping.
    SignatureInfo relaxed(Field(std::string(kBase) + "; c=relaxed; i=jo=2Be@example.org; l=99999999999"));
    EXPECT_EQ(relaxed.GetHeaderCanonicalization(), DKIM_CANON_RELAXED);
    EXPECT_EQ(relaxed.GetBodyCanonicalization(), DKIM_CANON_SIMPLE);
    EXPECT_STREQ(relaxed.GetIdentityLocal(), "jo+e");
    EXPECT_EQ(relaxed.GetBodyLength(), 0xFFFFFFFFu);
}

TEST_F(HandMade, KeyRecordStatus) {
    // A 1024-bit key's SubjectPublicKeyInfo is needed only for the success rows.
    const std::string key = Record("relaxed_relaxed_1024");
    const std::string p = key.substr(key.find("p=") + 2);
    // The v tag is optional but must come first, so the row with k=rsa ahead of it fails. An
    // absent p makes the record invalid, whereas an empty p means a revoked key. An s= list is
    // accepted when email is among its entries: web alone fails, web:email passes.
    struct Case {
        std::string record;
        int32_t status;
    } cases[] = {
        {"p=" + p, DKIM_SUCCESS},
        {"v=DKIM1; p=" + p, DKIM_SUCCESS},
        {"k=rsa; v=DKIM1; p=" + p, DKIM_SELECTOR_INVALID},
        {"v=DKIM2; p=" + p, DKIM_SELECTOR_INVALID},
        {"v=DKIM1", DKIM_SELECTOR_INVALID},
        {"v=DKIM1; p=", DKIM_SELECTOR_KEY_REVOKED},
        {"v=DKIM1; p=bm90IGEga2V5", DKIM_SELECTOR_PUBLIC_KEY_INVALID},
        {"v=DKIM1; k=ed25519; p=" + p, DKIM_SELECTOR_INVALID},
        {"v=DKIM1; h=md5; p=" + p, DKIM_SELECTOR_INVALID},
        {"v=DKIM1; s=web; p=" + p, DKIM_SELECTOR_INVALID},
        {"v=DKIM1; s=web:email; p=" + p, DKIM_SUCCESS},
        {"v=DKIM1; p=" + p + ";;", DKIM_SELECTOR_INVALID},
    };
    for (const Case& c : cases) {
        SelectorInfo selector;
        EXPECT_EQ(selector.ParseKeyRecord(c.record.c_str()), c.status) << c.record;
    }
    // With only p= given, the defaults apply: both hashes are allowed and the granularity matches
    // any local part.
    SelectorInfo both;
    ASSERT_EQ(both.ParseKeyRecord(("p=" + p).c_str()), DKIM_SUCCESS);
    EXPECT_TRUE(both.IsSHA1Allowed());
    EXPECT_TRUE(both.IsSHA256Allowed());
    EXPECT_STREQ(both.GetGranularity(), "*");

    SelectorInfo g;
    ASSERT_EQ(g.ParseKeyRecord(("g=jo*; t=y:s; p=" + p).c_str()), DKIM_SUCCESS);
    EXPECT_TRUE(g.IsTesting());
    EXPECT_TRUE(g.IsSameDomain());
    // The pattern "jo*" needs the whole prefix: "john" has it, "ann" does not, and "j" is shorter
    // than the prefix.
    EXPECT_TRUE(g.MatchesGranularity("john"));
    EXPECT_FALSE(g.MatchesGranularity("ann"));
    EXPECT_FALSE(g.MatchesGranularity("j"));
}

TEST_F(HandMade, CollectingSignatures) {
    std::string eleven;
    // One more than the parser keeps: ten are stored and index 10, the eleventh, gives null.
    for (int i = 0; i < 11; ++i) {
        eleven += Field(kBase) + "\r\n";
    }
    auto parser = Parse(eleven + "From: a@example.org\r\nTo: b\r\n\r\nbody\r\n", 5);
    EXPECT_EQ(parser->GetSignaturesCount(), 10u);
    EXPECT_EQ(parser->GetSignature(10), nullptr);

    SignaturesParser unsigned_parser;
    const std::string plain = "From: a@example.org\r\n\r\nbody\r\n";
    // The result is 1 although more data was announced: the headers have ended without a
    // signature.
    EXPECT_EQ(unsigned_parser.Process(plain.data(), static_cast<int>(plain.size()), false), 1);
    EXPECT_EQ(unsigned_parser.GetResults().GetNext(), nullptr);

    const std::string two_from = "From: a@example.org\r\nFrom: c@example.org\r\n\r\nbody\r\n";
    // Naming from once covers a single From field, so the second is unsigned and the signature is
    // refused at parse time. Listing it twice covers both.
    auto once = Parse(Field(kBase) + "\r\n" + two_from);
    EXPECT_EQ(once->GetSignature(0)->GetParseStatus(), DKIM_UNSIGNED_FROM);
    auto twice = Parse(Field("v=1; a=rsa-sha256; d=example.org; s=sel; h=from:from; bh=AAAA; b=AAAA") + "\r\n" +
                       two_from);
    EXPECT_EQ(twice->GetSignature(0)->GetParseStatus(), DKIM_SUCCESS);

    SignaturesParser disabled_after_last;
    // The last flag closes the parser even in the middle of a field. From then on it reports
    // itself disabled and answers further data with -2.
    EXPECT_EQ(disabled_after_last.Process(plain.data(), 3, true), 0);
    EXPECT_TRUE(disabled_after_last.IsDisabled());
    EXPECT_EQ(disabled_after_last.Process(plain.data(), 3, false), -2);
}

// The body hashes of RFC 6376 for an empty body, in both forms, and the canonical forms of its
// section 3.4.5 example.
TEST_F(HandMade, RfcBodyHashesAndCanonicalForms) {
    // An empty body, blank trailing lines and a missing header separator must hash alike. Simple
    // form reduces them to a single CRLF and relaxed form to nothing, hence just two different
    // hashes among the rows. In the last row the lines hold only blanks, which the relaxed form
    // strips first.
    struct Hashed {
        std::string message;
        const char* canon;
        const char* bh;
    } cases[] = {
        {"From: a@example.org\r\n\r\n", "simple/simple", "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY="},
        {"From: a@example.org\r\n\r\n", "simple/relaxed", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"From: a@example.org\r\n", "simple/simple", "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY="},
        {"From: a@example.org\r\n\r\n\r\n\r\n", "simple/simple", "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY="},
        {"From: a@example.org\r\n\r\n \r\n\t\r\n", "simple/relaxed", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
    };
    for (const Hashed& c : cases) {
        const std::string field = Field(std::string("v=1; a=rsa-sha256; d=example.org; s=sel; h=from; c=") + c.canon +
                                        "; bh=" + c.bh + "; b=AAAA");
        auto parser = Parse(field + "\r\n" + c.message);
        // The body hash matches, so verification gets as far as the made-up signature.
        EXPECT_EQ(parser->GetSignature(0)->Verify(Record("relaxed_relaxed_1024").c_str()), DKIM_SIGNATURE_BAD)
            << c.message;
    }
    // Relaxed form lowercases the name, drops blanks around the colon and at the end, and turns
    // the folded line break into one space. Simple form returns the input unchanged.
    EXPECT_EQ(CanonicalHeader("B : Y\t\r\n\tZ  ", DKIM_CANON_RELAXED), "b:Y Z");
    EXPECT_EQ(CanonicalHeader("A: X", DKIM_CANON_RELAXED), "a:X");
    EXPECT_EQ(CanonicalHeader("B : Y\t\r\n\tZ  ", DKIM_CANON_SIMPLE), "B : Y\t\r\n\tZ  ");
    // Blanks at the end vanish, but a leading run stays as one space.
    EXPECT_EQ(ReduceWhitespace(" C \t"), " C");
    EXPECT_EQ(ReduceWhitespace("D \t E"), "D E");
}

// A hostile header block costs linear time: the signed fields are found through an index.
TEST_F(HandMade, LargeHeaderBlocksScaleLinearly) {
    // Builds a block in which fields / 10 distinct names occur ten times each, and signs every
    // name once: 10000 fields give 1000 names. Scanning the whole block for each signed name would
    // therefore grow with the square of the size.
    const auto run = [](int fields) {
        std::string names = "from";
        std::string block;
        for (int i = 0; i < fields; ++i) {
            block += "X-F" + std::to_string(i % (fields / 10)) + ": v\r\n";
            if (i < fields / 10) {
                names += ":x-f" + std::to_string(i);
            }
        }
        const std::string message = Field("v=1; a=rsa-sha256; d=example.org; s=sel; h=" + names + "; bh=AAAA; b=AAAA") +
                                    "\r\n" + block + "From: a@example.org\r\n\r\nbody\r\n";
        const auto start = std::chrono::steady_clock::now();
        Parse(message);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double small = run(10000);
    const double large = run(100000);
    // Ten times the input should take about ten times as long, and a quadratic search about a
    // hundred times. The factor 30 separates the two with room for noise, and the 0.05 seconds
    // cover a very small first timing.
    EXPECT_LT(large, 30 * small + 0.05) << small << " " << large;
}

}  // namespace
