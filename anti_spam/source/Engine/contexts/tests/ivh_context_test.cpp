/*
 * Drives IVHCheckContext over small hand-built mail messages, with a fake image library that
 * records its calls. The fixture keeps the current base, the interpreter and the context; Load()
 * parses a message and builds a fresh context on it, and the tests then run a pass and look at the
 * image records, the recorded calls and the captured log. Signature checks run against a current
 * base and, through a session, positive and negative updates. QR tests make real PNGs with the
 * external qrencode program, so it must be installed.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/digest_utils.h"
#include "DataURL.h"
#include "Features.h"
#include "IVHCheckContext.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "media_fixture.h"
#include "testing/bases/base_builder.h"
#include "testing/rules/null_rule_ops.h"
#include "testing/temp_dir.h"

namespace {

using mediatest::DatagramSink;
using mediatest::MediaContext;
using mediatest::MemoryBase;
using mediatest::TestProxy;

// An image context with the message check's real-time hook answered by the test.
class TestIVH : public vextest::NullRuleOps<IVHCheckContext> {
public:
    using NullRuleOps::NullRuleOps;
    // Returning 0 tells the check that the real-time bases are ready; otherwise the base class
    // decides.
    int GetNewLantrelBase() override { return lantrel_ready ? 0 : IVHCheckContext::GetNewLantrelBase(); }
    // Takes the QR scanner away in mid-life, so a test can reach the paths that need one and find
    // none.
    void DropScanner() { scanner_.reset(); }
    bool lantrel_ready = false;
};

std::string Base64(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Stops while fewer than three bytes are left, so the tail of one or two bytes is padded
    // below.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts matter: a byte such as 0x89 in a signed char would otherwise spread
        // its sign bit over the whole value. The bytes 89 50 4E make 0x89504E, whose 6-bit groups
        // 34, 21, 1 and 14 give "iVBO".
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    // One byte left fills two characters, the second with four zero bits at its end: "A" is 0x41,
    // giving the indexes 16 and 16, so "QQ==".
    if (i + 1 == bytes.size()) {
        const uint32_t v = uint8_t(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// One body part of a test message. An empty encoding leaves the transfer-encoding header out, and
// the body must already be encoded to match the header.
struct Part {
    std::string type;
    std::string encoding;
    std::string body;  // as sent
};

std::string Message(const std::vector<Part>& parts) {
    std::string m = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n";
    for (const Part& p : parts) {
        m += "--BB\r\nContent-Type: " + p.type + "\r\n";
        if (!p.encoding.empty()) m += "Content-Transfer-Encoding: " + p.encoding + "\r\n";
        // The line break after the body belongs to the next boundary line under MIME rules, not to
        // the part.
        m += "\r\n" + p.body + "\r\n";
    }
    return m + "--BB--\r\n";
}

// PNG-looking bytes that do not decode: the library makes only their kind-1 digest.
std::string FakePng(int i) { return std::string("\x89PNG\r\n\x1a\n", 8) + "image-" + std::to_string(i); }

// The kind-1 signature of bytes as the fake bases list it.
std::string Md5Hex(const std::string& bytes) {
    // Room for 32 hex digits and the closing NUL. The returned std::string holds its own copy, so
    // the local array may go away.
    char text[33];
    return md5_buffer_hex(bytes.data(), bytes.size(), text);
}

// Wraps raw image bytes as a part that the interpreter has to decode before the library can see
// the image.
Part PngPart(const std::string& bytes) { return Part{"image/png", "base64", Base64(bytes)}; }

class ImageTest : public ::testing::Test {
protected:
    // Builds the base from current_image_ as it stands now, so a test that changes the image must
    // call this again. The context goes first because it was given a raw pointer to the base.
    void SetUp() override {
        context_.reset();
        current_.reset();
        current_storage_ = std::make_unique<MemoryBase>(media_.alloc(), current_image_);
        current_ = std::make_unique<ivhtest::FakeIVHBase>(current_storage_->get(), media_.alloc());
    }

    // Feeds the whole message in one final chunk, then builds a context that borrows the
    // interpreter and the base from the fixture. The returned reference holds only until the next
    // Load() or until context_ is reset.
    TestIVH& Load(const std::string& message, bool enabled = true, LantrelSessionContext* lantrel = nullptr) {
        interpreter_ = std::make_unique<ContentInterpreter>(media_.alloc(), vextest::SharedCodepageContext(), nullptr);
        EXPECT_EQ(interpreter_->put_data(message.data(), message.size(), true), 0);
        context_ = std::make_unique<TestIVH>(current_.get(), interpreter_.get(), media_.context(), media_.alloc(),
                                             enabled, 0, lantrel, nullptr);
        return *context_;
    }

    // The calls the library got for images (by their first bytes).
    std::vector<ivhtest::FakeIVHLibrary::Call> ImageCalls() const {
        std::vector<ivhtest::FakeIVHLibrary::Call> out;
        for (const auto& call : media_.ivh()->calls)
            if (call.copy.rfind("\x89PNG", 0) == 0) out.push_back(call);
        return out;
    }

    // Members are destroyed in reverse order, so this order matters: the context goes before the
    // interpreter and the base it was given, and media_, which supplies their allocator, goes
    // last.
    MediaContext media_;
    std::string current_image_ = vextest::BaseBuilder().Image();
    std::unique_ptr<vextest::LogCapture> capture_ = std::make_unique<vextest::LogCapture>();
    std::unique_ptr<MemoryBase> current_storage_;
    std::unique_ptr<ivhtest::FakeIVHBase> current_;
    std::unique_ptr<ContentInterpreter> interpreter_;
    std::unique_ptr<TestIVH> context_;
};

TEST_F(ImageTest, LinesOfABodyAreJoinedOrKept) {
    TestIVH& ivh = Load(Message({{"text/plain", "quoted-printable", "A\r\nB"}}));
    // Lines end at LF, lose one CR before it and are dropped when empty. The first input splits
    // into "", "A", "" and "B", which leaves "A\nB", or "AB" when joined.
    struct Case {
        std::string input;
        bool join;
        std::string expected;
    } cases[] = {
        {"\nA\r\n\r\nB\r\n", false, "A\nB"},
        {"\nA\r\n\r\nB\r\n", true, "AB"},
        {"A\n\nB\r", false, "A\nB\r"},  // a last line keeps its CR
        {"\r\n\n", false, ""},
    };
    for (const Case& c : cases) {
        const char* out = nullptr;
        uint64_t length = 0;
        bool owned = false;
        ASSERT_EQ(ivh.IVHMakeSignaturesFromMIMEPart(nullptr, c.input.data(), c.input.size(), c.join, &out, &length,
                                                    &owned),
                  0);
        EXPECT_EQ(out != nullptr ? std::string(out, length) : "", c.expected) << c.input;
        // When nothing is left there is no buffer at all, so the caller has nothing to free.
        // Otherwise the buffer belongs to the caller and goes back to the same allocator.
        EXPECT_EQ(owned, out != nullptr);
        if (owned) VEXFree(media_.alloc(), const_cast<char*>(out));
    }

    // Quoted-printable keeps its CRs.
    ContentEntity* part = nullptr;
    // Walks the entity tree and keeps the last entity whose type code is 2.
    for (ContentEntity* e = interpreter_->GetRootEntity(); e; e = interpreter_->NextEntity(e))
        if (*e->GetTypeCode() == 2) part = e;
    ASSERT_NE(part, nullptr);
    const char* out = nullptr;
    uint64_t length = 0;
    bool owned = false;
    ASSERT_EQ(ivh.IVHMakeSignaturesFromMIMEPart(part, nullptr, 0, false, &out, &length, &owned), 0);
    ASSERT_NE(out, nullptr);
    // Only the first four bytes are compared, so the test does not fix what may follow the body
    // text.
    EXPECT_EQ(std::string(out, length).substr(0, 4), "A\r\nB");
    if (owned) VEXFree(media_.alloc(), const_cast<char*>(out));
}

TEST_F(ImageTest, Base64ImagesGoToTheLibraryUncopiedAndOnce) {
    TestIVH& ivh = Load(Message({{"text/plain", "", "hello"}, PngPart(FakePng(1))}));
    ASSERT_EQ(ivh.IVHProcessMessageImages(false), 0);
    ASSERT_EQ(ImageCalls().size(), 1u);

    const IVHImageRecord* image = nullptr;
    uint64_t length = 0;
    for (int64_t i = 0; i < ivh.GetImageRecords().size(); ++i) {
        const IVHImageRecord& record = ivh.GetImageRecords().data()[i];
        // Compares addresses, not contents: a match proves that the library was handed the
        // entity's own decoded body rather than a copy.
        if (record.entity->GetBody(&length) == reinterpret_cast<const char*>(ImageCalls()[0].bytes)) image = &record;
    }
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->data->count, 1u);
    EXPECT_EQ(image->data->entries[0].kind, 1u);
    EXPECT_EQ(image->data->corrupted, 1u);
    EXPECT_EQ(image->kind, IVHImageRecord::kPartBody);
    EXPECT_TRUE(ivh.AreIVHSignaturesMade());

    // A second pass does nothing.
    const size_t calls = media_.ivh()->calls.size();
    const int64_t records = ivh.GetImageRecords().size();
    EXPECT_EQ(ivh.IVHProcessMessageImages(false), 0);
    EXPECT_EQ(media_.ivh()->calls.size(), calls);
    EXPECT_EQ(ivh.GetImageRecords().size(), records);

    IVHCheckContext::ImageRecordList kind0(media_.alloc()), kind1(media_.alloc());
    // The record found above holds a kind-1 digest and still lands in the kind-0 list, so these
    // two lists are not split by the kind of the digests.
    ivh.GetImageRecordsKind0(kind0);
    ivh.GetImageRecordsKind1(kind1);
    EXPECT_EQ(kind0.size(), records);
    EXPECT_EQ(kind1.size(), 0);
}

TEST_F(ImageTest, BigImagesPastTheLimitLoseTextRecognition) {
    // Each FakePng here is 15 bytes long, 8 of signature and 7 of text, so with a threshold of 8
    // all five images count as big.
    current_->big_image_size = 8;
    current_->big_image_limit = 2;
    const std::string message =
        Message({PngPart(FakePng(1)), PngPart(FakePng(2)), PngPart(FakePng(3)), PngPart(FakePng(4)), PngPart(FakePng(5))});
    for (const bool no_limit : {false, true}) {
        // The library and the log outlive a context, so both are emptied to let each pass be
        // judged alone.
        media_.ivh()->calls.clear();
        capture_->Clear();
        TestIVH& ivh = Load(message);
        ASSERT_EQ(ivh.IVHProcessMessageImages(no_limit), 0);
        const auto calls = ImageCalls();
        ASSERT_EQ(calls.size(), 5u);
        for (size_t i = 0; i < calls.size(); ++i) {
            // With a limit of 2 the first three images still get the full configuration, and the
            // cut starts with the fourth. With no_limit all five get it.
            const bool full = no_limit || i < 3;
            EXPECT_EQ(calls[i].config.kind_switch_a, full ? 1 : 0) << i << " " << no_limit;
            EXPECT_EQ(calls[i].config.kind13_enabled, full ? 1 : 0) << i << " " << no_limit;
        }
        // The count goes on past the limit to 5, while a pass without a limit does not count at
        // all.
        EXPECT_EQ(ivh.GetBigImageCount(), no_limit ? 0u : 5u);
        EXPECT_EQ(capture_->Contains("Number of big images(size >= 8) in mime exceeds permitted limit of files(2)"),
                  !no_limit);
    }
}

TEST_F(ImageTest, DataUrlsWithAPayloadBecomeRecords) {
    TestIVH& ivh = Load(Message({{"text/plain", "", "x"}}));
    ContentEntity entity(media_.alloc(), nullptr, nullptr);
    auto features = AllocatedObject<Features::DataUrlFeatures>::Make(media_.alloc(), media_.alloc());
    auto parser = zel::DataURL_Parser::Create(media_.alloc());
    // The second URL has a header and no payload. It parses and is added to the features, yet must
    // give no image record and no library call.
    for (const std::string url : {"data:image/png;base64," + Base64(FakePng(7)), std::string("data:image/png;base64,")}) {
        auto record = parser->Parse(url.data(), url.data() + url.size());
        ASSERT_TRUE(record) << url;
        ASSERT_EQ(features->AddDataUrl(record), 0);
    }
    // release() passes the features to the entity, together with the allocator they were made
    // from.
    entity.SetDataUrlFeatures(features.release(), media_.alloc());

    ASSERT_EQ(ivh.IVHMakeSignaturesFromDataUrls(&entity, false), 0);
    ASSERT_EQ(ivh.GetImageRecords().size(), 1);
    const IVHImageRecord& record = ivh.GetImageRecords().data()[0];
    EXPECT_EQ(record.kind, IVHImageRecord::kDataUrl);
    // The record refers to the entity's own data URL object, so it is compared by address.
    EXPECT_EQ(record.data_url, entity.GetDataUrlFeatures()->GetDataUrlAt(0));
    EXPECT_EQ(ImageCalls().size(), 1u);
    EXPECT_EQ(ivh.IVHMakeSignaturesFromDataUrls(nullptr, false), 1);
}

TEST_F(ImageTest, FailuresOfTheLibraryEndThePassUntilReconfigured) {
    // Makes the fake library fail with 9. The pass reports its own code, 13, and the library's
    // code is kept for GetLastError().
    media_.ivh()->data_code = 9;
    TestIVH& ivh = Load(Message({PngPart(FakePng(1))}));
    EXPECT_EQ(ivh.IVHProcessMessageImages(false), 13);
    EXPECT_TRUE(capture_->Contains("IVHMakeData. Something happened in IVHDataCreate. Error code = 9"));
    EXPECT_EQ(ivh.GetLastError(), 9);
    EXPECT_FALSE(ivh.AreIVHSignaturesMade());
    // The library works again, but the stored error still stops the next pass; only
    // IVHReconfigure() clears it.
    media_.ivh()->data_code = 0;
    EXPECT_EQ(ivh.IVHProcessMessageImages(false), 13);

    VEXCheckSettings settings{};
    settings.use_IVH = 1;
    ivh.IVHReconfigure(&settings);
    EXPECT_EQ(ivh.GetLastError(), 0);
    EXPECT_EQ(ivh.IVHProcessMessageImages(false), 0);
    settings.use_IVH = 0;
    // Switching the check off does not forget that signatures were made by the earlier successful
    // pass.
    ivh.IVHReconfigure(&settings);
    EXPECT_FALSE(ivh.IsIVHEnabled());
    EXPECT_TRUE(ivh.AreIVHSignaturesMade());  // kept across reconfiguring
}

TEST(ImageContext, WithoutTheLibraryNothingRuns) {
    MediaContext media(true, false);
    vextest::LogCapture capture;
    // The base and the interpreter are null here, so the calls below have to give up before using
    // either.
    vextest::NullRuleOps<IVHCheckContext> ivh(nullptr, nullptr, media.context(), media.alloc(), true, 0, nullptr,
                                              nullptr);
    EXPECT_TRUE(capture.Contains("IVHCheckContext: No ivh library"));
    EXPECT_EQ(ivh.GetLastError(), -120);
    EXPECT_FALSE(ivh.IsIVHEnabled());
    EXPECT_EQ(ivh.IVHProcessMessageImages(false), 13);
    EXPECT_FALSE(ivh.IVHCheck(1, nullptr));
    EXPECT_EQ(ivh.SetQRCodeEnabled(true), 37u);
}

TEST(ImageContext, SignatureKindsMapToTheirSections) {
    std::vector<uint32_t> sections;
    for (int kind = 0; kind <= 30; ++kind) sections.push_back(IvhSectionOfKind(kind));
    // The position is the kind: entry 8 is 0x5B0004 and entry 29 is 0x5B0038. Kinds 1 to 4 and 7
    // share 0x5B0000, and 0 marks a kind without a section, such as 5. The loop runs from 0 to 30,
    // so the table needs 31 entries.
    const std::vector<uint32_t> expected = {
        0,        0x5B0000, 0x5B0000, 0x5B0000, 0x5B0000, 0,        0,        0x5B0000, 0x5B0004, 0x5B0007, 0x5B0019,
        0x5B0011, 0x5B0020, 0x5B0017, 0,        0,        0,        0,        0,        0,        0,        0x5B0030,
        0x5B0031, 0x5B0032, 0x5B0033, 0x5B0034, 0x5B0035, 0x5B0036, 0x5B0037, 0x5B0038, 0};
    EXPECT_EQ(sections, expected);
}

// ---- signature checks against the current and the real-time bases ----

class SignatureTest : public ImageTest {
protected:
    // Left empty because Run() calls ImageTest::SetUp() itself, once it has chosen the image of
    // the current base.
    void SetUp() override {}

    // Runs one check with the image's kind-1 digest and the custom "SIG" listed in the bases named.
    void Run(bool in_current, bool in_positive, bool in_negative, bool* found, bool* flag, bool custom = false) {
        auto with = [](bool listed) {
            vextest::BaseBuilder b;
            // Signatures are listed as hex, one to a line: the bytes of "SIG" are 53, 49 and 47,
            // hence 534947. An unlisted base gets no section at all.
            if (listed) b.Section(0x5B0000, "4f54484552\n" + Md5Hex(FakePng(1)) + "\n534947\n");
            return b.Image();
        };
        current_image_ = with(in_current);
        // Must come after the new current_image_, or the check would search the base of the
        // previous run.
        ImageTest::SetUp();
        DatagramSink sink;
        TestProxy proxy(sink.port());
        LantrelSessionContext session(media_.context(), media_.alloc(), &proxy);
        MemoryBase positive(media_.alloc(), with(in_positive));
        MemoryBase negative(media_.alloc(), with(in_negative));
        proxy.positive = {positive.get(), 1};
        proxy.negative = {negative.get(), 2};
        // The session has to take both bases from the proxy before the check starts, since the
        // test's hook only reports readiness and loads nothing.
        ASSERT_EQ(session.RefreshBases(), 0);

        TestIVH& ivh = Load(Message({PngPart(FakePng(1))}), true, &session);
        ivh.lantrel_ready = true;
        *flag = false;
        *found = custom ? ivh.IvhCheckCustomSignature("SIG", 1, flag) : ivh.IVHCheck(1, flag);
        // Only the image check is followed by a printout, which must name the digest that was
        // matched.
        if (*found && !custom) {
            char* text = nullptr;
            ASSERT_EQ(ivh.PrintFoundSignature(media_.alloc(), &text), 0);
            EXPECT_EQ(std::string(text), "sig:" + Md5Hex(FakePng(1)));
            VEXFree(media_.alloc(), text);
        }
        // The context was given a pointer to the session, a local here, so it must go before the
        // session and the update bases do.
        context_.reset();
    }
};

TEST_F(SignatureTest, NegativeUpdateOverridesAndRealTimeFindsRaiseTheFlag) {
    // The columns are the listings in the current, positive and negative bases, then the expected
    // result and flag. A negative listing turns a find in the current base into no find but raises
    // the flag; a positive listing alone gives a find with the flag raised.
    struct Case {
        bool current, positive, negative;
        bool found, flag;
    } cases[] = {
        {true, false, false, true, false},
        {true, false, true, false, true},
        {false, true, false, true, true},
        {false, false, false, false, false},
    };
    // Image digests and custom strings must follow the same table.
    for (const bool custom : {false, true}) {
        for (const Case& c : cases) {
            bool found = false, flag = false;
            Run(c.current, c.positive, c.negative, &found, &flag, custom);
            EXPECT_EQ(found, c.found) << c.current << c.positive << c.negative << custom;
            EXPECT_EQ(flag, c.flag) << c.current << c.positive << c.negative << custom;
        }
    }
    // The log is not cleared between runs, so these lines may come from any of them. Lengths are
    // in bytes, not hex digits: 3 for "SIG" and 16 for an MD5 digest.
    EXPECT_TRUE(capture_->Contains("IVH signature found in big update (ivh type 1 ). BuildLength=3, FoundLength=3, "
                                   "Found (sig:534947)"));
    EXPECT_TRUE(capture_->Contains("IVH signature found in big update (ivh type 1 ). BuildLength=16, FoundLength=16, "
                                   "Found (sig:" + Md5Hex(FakePng(1)) + ")"));
    EXPECT_TRUE(capture_->Contains("IVH signature found in lantrel negative update"));
}

TEST_F(ImageTest, OnlyTheCurrentBaseWithoutARealTimeSession) {
    current_image_ = vextest::BaseBuilder().Section(0x5B0000, Md5Hex(FakePng(1))).Image();
    // Rebuilds the base, because the fixture had already made one from the empty image.
    SetUp();
    TestIVH& ivh = Load(Message({PngPart(FakePng(1))}));
    ivh.lantrel_ready = true;  // ready, but there is no session
    // Starts as true so that the false expected below shows the check writes the flag even when it
    // has nothing to raise.
    bool flag = true;
    EXPECT_TRUE(ivh.IVHCheck(1, &flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(current_->searched, std::vector<uint32_t>{0x5B0000});

    EXPECT_FALSE(ivh.IvhCheckCustomSignature("FIVE", 5, &flag));
    EXPECT_TRUE(capture_->Contains("FindSignature. Unknown ivh type specified:5"));
    current_->searched.clear();
    // Kind 8 has a section of its own, yet the base is not searched when no image offers a
    // signature of that kind.
    EXPECT_FALSE(ivh.IVHCheck(8, &flag));  // no image has a kind-8 signature
    EXPECT_TRUE(current_->searched.empty());

    EXPECT_FALSE(ivh.IvhCheckCustomSignature("", 1, &flag));
    EXPECT_TRUE(capture_->Contains("IvhCheckCustomSignature: can't convert str to ivh sig. Error code = 2"));
}

// ---- QR codes ----

std::string QrPng(const vextest::TempDir& dir, const std::string& text) {
    // The path and the text go into a shell command in single quotes, so neither may contain one.
    // A failed command gives an empty string, which callers must check before using the image.
    const std::string path = (dir / "q.png").string();
    const std::string command = "qrencode -o '" + path + "' '" + text + "'";
    if (std::system(command.c_str()) != 0) return "";
    // Binary mode keeps the PNG bytes free of line-end translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST_F(ImageTest, QRCodesOfPngPartsGiveTextsAndUrls) {
    vextest::TempDir dir;
    const std::string png = QrPng(dir, "https://example.test/q?x=1");
    ASSERT_FALSE(png.empty()) << "qrencode failed";
    // QR reading has to work with the signature check off as well; then the texts and URLs are
    // still found, but no image records are kept.
    for (const bool signatures : {true, false}) {
        TestIVH& ivh = Load(Message({{"text/plain", "", "see the picture"}, PngPart(png)}), signatures);
        ASSERT_EQ(ivh.SetQRCodeEnabled(true), 0u);
        ASSERT_EQ(ivh.IVHProcessMessageImages(false), 0);
        ASSERT_EQ(ivh.GetQRCodeTextsCount(), 1u);
        size_t length = 0;
        const char* text = ivh.GetQRCodeText(0, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, length), "https://example.test/q?x=1");
        ASSERT_EQ(ivh.GetQRCodeUrlsCount(), 1u);
        const char* url = ivh.GetQRCodeUrl(0, &length);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(std::string(url, length), "https://example.test/q?x=1");
        // An index past the end gives null and also resets the length, which still held the size
        // of the URL before.
        EXPECT_EQ(ivh.GetQRCodeUrl(1, &length), nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(capture_->Contains("CollectQRUrls. QR URL found: https://example.test/q?x=1"));
        EXPECT_EQ(ivh.AreIVHSignaturesMade(), signatures);
        EXPECT_EQ(ivh.GetImageRecords().size() > 0, signatures);
        // The library's own configuration keeps qr_disabled set even while QR reading is switched
        // on in the context.
        EXPECT_EQ(ivh.GetConfig()->qr_disabled, 1u);

        // Switching QR reading off also throws away the texts and URLs already collected.
        EXPECT_EQ(ivh.SetQRCodeEnabled(false), 0u);
        EXPECT_EQ(ivh.GetQRCodeTextsCount(), 0u);
        EXPECT_EQ(ivh.GetQRCodeUrlsCount(), 0u);
    }

    TestIVH& ivh = Load(Message({PngPart(png)}));
    EXPECT_EQ(ivh.SetPdfQRCodeEnabled(true), 0u);
    // Without a scanner, enabling either kind of QR reading fails with 37, while disabling still
    // succeeds.
    ivh.DropScanner();
    EXPECT_EQ(ivh.SetQRCodeEnabled(true), 37u);
    EXPECT_EQ(ivh.SetPdfQRCodeEnabled(true), 37u);
    EXPECT_EQ(ivh.SetPdfQRCodeEnabled(false), 0u);
    EXPECT_EQ(ivh.GetQRCodeTextsCount(), 0u);
}

// A PDF attachment's features whose images are the frames of one PNG.
class PngPdf : public Features::IPdfFeatures {
public:
    explicit PngPdf(const std::string& png) : png_(png) {}
    std::shared_ptr<IImageContainer> GetImages() override {
        // An empty PNG stands for features that have no image container; the null result drives
        // the failure path of the PDF pass.
        return png_.empty() ? nullptr
                            : png::CreateImageContainerFactory()->Create(
                                  reinterpret_cast<const uint8_t*>(png_.data()), png_.size());
    }
    const Features::UrlList& GetUrls() override { return urls_; }

private:
    std::string png_;
    Features::UrlList urls_;
};

TEST_F(ImageTest, ImagesOfPdfAttachmentsOnlyFeedQRReading) {
    vextest::TempDir dir;
    const std::string png = QrPng(dir, "https://example.test/pdf");
    ASSERT_FALSE(png.empty()) << "qrencode failed";
    TestIVH& ivh = Load(Message({{"text/plain", "", "x"}}));
    ASSERT_EQ(ivh.SetQRCodeEnabled(true), 0u);
    ContentEntity entity(media_.alloc(), nullptr, nullptr);
    EXPECT_EQ(ivh.IVHProcessPdfImages(&entity), 0);  // no PDF features

    entity.SetPdfFeatures(new PngPdf(png));
    ASSERT_EQ(ivh.IVHProcessPdfImages(&entity), 0);
    // The library got the frames through the image container rather than as a plain byte buffer.
    EXPECT_TRUE(media_.ivh()->calls.back().from_container);
    // No image records means that PDF images take no part in signature checks, although their QR
    // codes are read.
    EXPECT_EQ(ivh.GetImageRecords().size(), 0);
    ASSERT_EQ(ivh.GetQRCodeUrlsCount(), 1u);
    size_t length = 0;
    const char* url = ivh.GetQRCodeUrl(0, &length);
    EXPECT_EQ(std::string(url, length), "https://example.test/pdf");

    entity.SetPdfFeatures(new PngPdf(""));
    // Three outcomes are told apart: an entity without PDF features is a plain success, features
    // with a null container fail with 13, and a null entity gives 1.
    EXPECT_EQ(ivh.IVHProcessPdfImages(&entity), 13);
    EXPECT_TRUE(capture_->Contains("IVHMakeData. Null IImageContainerPtr passed"));
    EXPECT_EQ(ivh.IVHProcessPdfImages(nullptr), 1);
}

}  // namespace
