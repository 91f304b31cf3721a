/*
 * Exercises a built VEXMsgCheckContext through its public calls: part iterators, header sets, the
 * address book, URL lists, image statistics and QR code results. A test fills a Harness with a
 * message and settings, calls Build and then queries the returned context, so inputs are set
 * before Build. Bytes and Parts turn pointer-and-length results into strings that can be compared.
 * Image tests go through ImageCheck, which adds a media context and an image base, and they run
 * CallIVH before reading statistics or QR results. Messages come from fixtures, from literals or
 * from files that command line tools make during the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WorkList.h"
#include "media_fixture.h"
#include "mime_decoders.h"
#include "testing/bases/base_builder.h"
#include "testing/ivh/fake_ivh.h"
#include "testing/codepage/codepage_context.h"
#include "context_harness.h"
#include "streams.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using msgtest::Harness;

std::string Fixture(const char* name) { return vextest::ReadFile(vextest::FixturePath(name)); }

// Calls first, then reads the length the call stored.
template <class F>
std::string Bytes(F&& call) {
    size_t n = 0;
    const char* data = call(&n);
    // A null result becomes the text "<null>", so the end of a list compares like a value and
    // stays distinct from an empty but present string.
    return data != nullptr ? std::string(data, n) : "<null>";
}

// Starts the iterator itself and drains it, so the result does not depend on what was read before.
// Only a null pointer ends the loop; a part of length 0 with a non-null pointer would still be
// added.
std::vector<std::string> Parts(VEXMsgCheckContext& c, int type) {
    std::vector<std::string> out;
    c.MsgPartsIteratorStart(type);
    size_t n = 0;
    for (const char* data = c.GetMsgPartData(&n); data != nullptr; data = c.GetMsgPartData(&n))
        out.emplace_back(data, n);
    return out;
}

TEST(MsgContextParts, AttachmentsGiveTheirDecodedBytes) {
    Harness h;
    h.Load(Fixture("attachments.eml"));
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    size_t n = 0;
    EXPECT_EQ(c.GetMsgPartData(&n), nullptr);  // before any start
    EXPECT_EQ(Parts(c, VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT),
              (std::vector<std::string>{Fixture("first.bin"), Fixture("second.txt")}));

    // Parts left the iterator at its end, so it is started again. GetMsgPartAttachment then walks
    // the same two attachments as objects instead of bytes, and gives null after the second.
    c.MsgPartsIteratorStart(VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT);
    const mime::Attachment* first = c.GetMsgPartAttachment();
    const mime::Attachment* second = c.GetMsgPartAttachment();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(first->GetData(), first->GetSize()), Fixture("first.bin"));
    EXPECT_EQ(std::string(second->GetData(), second->GetSize()), Fixture("second.txt"));
    EXPECT_EQ(c.GetMsgPartAttachment(), nullptr);

    // Application parts have no text view; the text part gives its UTF-8 text.
    const std::vector<std::string> texts = Parts(c, VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_TEXT_RAW);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("see attached"), std::string::npos);
    // These two type numbers are expected to yield an empty list, not an error.
    for (int type : {0, 6}) EXPECT_TRUE(Parts(c, type).empty()) << type;

    // Names come from the MIME tree, part sizes from the bodies before decoding.
    EXPECT_STREQ(c.GetAttachmentName(0), "first.bin");
    EXPECT_STREQ(c.GetAttachmentName(1), "second.txt");
    EXPECT_EQ(c.GetAttachmentName(2), nullptr);
    EXPECT_EQ(c.GetAttachmentName(-1), nullptr);
    EXPECT_EQ(c.GetPartSize(-1), 0xFFFFFFFFu);
    // This fixture has four entities, as the entity iterator test counts, and index 4 already
    // gives the all-bits-set size, the same answer as -1.
    EXPECT_EQ(c.GetPartSize(4), 0xFFFFFFFFu);
    // The attribute says 3 although the attachment iterator yields two parts and there are two
    // names, so these counts are not interchangeable.
    EXPECT_STREQ(c.GetAttribute("att_number"), "3");
}

TEST(MsgContextParts, AttachmentWithoutAttachmentsEndsAtOnce) {
    Harness h;
    // Nothing is loaded here: the harness then supplies a message of its own, whose single raw
    // part is the line expected below.
    VEXMsgCheckContext& c = h.Build();
    EXPECT_TRUE(Parts(c, VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT).empty());
    EXPECT_EQ(Parts(c, VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_RAW), (std::vector<std::string>{"body\r\n"}));
}

// Shows who owns the entities by counting live allocator blocks. The context has one iterator;
// asking for it again rewinds it and frees the entities handed out so far, so a RuleContentEntity
// pointer must not be used after the next GetCEIterator call.
TEST(MsgContextParts, EntityIteratorIsResetAndFreesWhatItHandedOut) {
    Harness h;
    h.Load(Fixture("attachments.eml"));
    VEXMsgCheckContext& c = h.Build();
    c.MsgPartsIteratorStart(VEXMsgCheckContext::MSG_PARTS_ITERATOR_TYPE_RAW);  // every entity exists
    ContentEntityIterator* it = c.GetCEIterator();
    // Taken after the raw start has made the context create its own entities, so the later
    // difference comes only from what the iterator hands out.
    const size_t before = h.allocator.live_blocks();
    const RuleContentEntity* root = it->GetNext();
    ASSERT_NE(root, nullptr);
    size_t n = 0;
    const char* headers = root->get_original_headers_str(&n);
    ASSERT_NE(headers, nullptr);
    // rfind with position 0 can match only at the start of the string, so a result of 0 makes this
    // a prefix test.
    EXPECT_EQ(std::string(headers, n).rfind("Subject: attachments", 0), 0u);
    // Starts at 1 because root was already taken; three more calls succeed, which gives 4 entities
    // and, below, 4 extra live blocks. The final call that returns null adds none.
    int count = 1;
    while (it->GetNext() != nullptr) ++count;
    EXPECT_EQ(count, 4);
    EXPECT_EQ(h.allocator.live_blocks(), before + 4);
    EXPECT_EQ(c.GetCEIterator(), it);
    EXPECT_EQ(h.allocator.live_blocks(), before);
    const RuleContentEntity* again = it->GetNext();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->get_original_headers_str(&n), n).rfind("Subject: attachments", 0), 0u);
}

TEST(MsgContextParts, WithoutARootNothingIsGiven) {
    Harness h;
    // The interpreter has to be swapped before Build, which makes the context the queries below
    // run on.
    h.interpreter = std::make_unique<ContentInterpreter>(h.allocator.get(), vextest::SharedCodepageContext(), nullptr);
    VEXMsgCheckContext& c = h.Build();
    // Starts at a value no call would leave by chance, so the 0 seen afterwards proves that
    // GetHeadersRAW writes the length even when it returns null.
    size_t n = 99;
    EXPECT_EQ(c.GetHeadersRAW(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(c.GetPrologRAW(&n), nullptr);
    EXPECT_EQ(c.GetSubjectUTF8(&n), nullptr);
}

TEST(MsgContextParts, MessageTexts) {
    Harness h;
    h.Load("Subject: =?utf-8?b?w7xiZXI=?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\nprologue\r\n"
           "--b\r\n\r\none\r\n--b--\r\nepilogue\r\n");
    VEXMsgCheckContext& c = h.Build();
    size_t n = 0;
    const char* subject = c.GetSubjectUTF8(&n);
    ASSERT_NE(subject, nullptr);
    // The encoded word w7xiZXI= is base64 for the bytes C3 BC 62 65 72. The literal is split in
    // two because a hex escape swallows every hex digit that follows, and the b of "ber" is one.
    EXPECT_EQ(std::string(subject, n), "\xc3\xbc" "ber");
    const char* prologue = c.GetPrologRAW(&n);
    ASSERT_NE(prologue, nullptr);
    // Only containment is checked for the prologue and epilogue, so this test leaves open which
    // line ends belong to them.
    EXPECT_NE(std::string(prologue, n).find("prologue"), std::string::npos);
    const char* epilogue = c.GetEpilogRAW(&n);
    ASSERT_NE(epilogue, nullptr);
    EXPECT_NE(std::string(epilogue, n).find("epilogue"), std::string::npos);
    const char* headers = c.GetHeadersRAW(&n);
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(std::string(headers, n).rfind("Subject:", 0), 0u);
}

TEST(MsgContextParts, CategoryIdOfAFilterResult) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    // Opened before the call with a null result, so that the error which that call logs is
    // captured.
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_EQ(c.GetCategoryIDFromMsgPartData(nullptr, 0), 0);
    EXPECT_TRUE(log.Contains("VEXMsgCheckContext::GetCategoryIDFromMsgPartData: cf_result is NULL"));
    ContentFilterResultItem items[2] = {};
    items[0].categoryId = 41;
    items[1].categoryId = 42;
    ContentFilterResult result{};
    result.items = items;
    result.count = 2;
    EXPECT_EQ(c.GetCategoryIDFromMsgPartData(&result, 0), 41);
    EXPECT_EQ(c.GetCategoryIDFromMsgPartData(&result, 1), 42);
    // Index 2 equals the count and -1 lies below it; both give 0, as a null result does, so a
    // caller cannot tell these cases apart by the return value.
    EXPECT_EQ(c.GetCategoryIDFromMsgPartData(&result, 2), 0);
    EXPECT_EQ(c.GetCategoryIDFromMsgPartData(&result, -1), 0);
}

TEST(MsgContextParts, AddressBookAndHeaderSets) {
    Harness h;
    const char* emails[] = {"a@x.test", "b@y.test"};
    const VEXAddressBook book = {emails, 2};
    h.address_book = &book;
    h.Load(Fixture("nested.eml"));
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.AddressBookSize(), 2u);
    auto next = [&] { return Bytes([&](size_t* n) { return c.GetAddressBookEmail(n); }); };
    // The first read needs no start call, since a new context stands at the first address. Once
    // the end is reached, AddressBookIteratorStart is needed to read again.
    EXPECT_EQ(next(), "a@x.test");
    EXPECT_EQ(next(), "b@y.test");
    EXPECT_EQ(next(), "<null>");
    c.AddressBookIteratorStart();
    EXPECT_EQ(next(), "a@x.test");
    // The fixture gives four header sets, numbered root, A, B, A1, so 3 is the last valid index
    // and 4 the first invalid one.
    ASSERT_NE(c.GetHeaders(3), nullptr);
    EXPECT_EQ(c.GetHeaders(4), nullptr);
    EXPECT_EQ(c.GetHeaders(-1), nullptr);
    c.GetHeaders(3)->SetIteratorStart();
    EXPECT_STREQ(c.GetHeaders(3)->GetHeaderValue("X-Part", 0), "A1");
}

TEST(MsgContextUrls, MessageAndAllUrlLists) {
    Harness h;
    h.Load(Fixture("urls.eml"));
    VEXMsgCheckContext& c = h.Build();
    // Three occurrences in the body but two distinct strings; the combined list below holds just
    // the distinct ones.
    EXPECT_EQ(c.GetMsgUrlsCount(), 3u);
    EXPECT_EQ(c.GetMsgUrlsCountWithoutDups(), 2u);
    // A URL in another letter case is another URL.
    ASSERT_EQ(c.GetAllUrlsCount(), 2u);
    EXPECT_EQ(Bytes([&](size_t* n) { return c.GetAllUrl(0, n); }), "http://dup.example.test/a");
    EXPECT_EQ(Bytes([&](size_t* n) { return c.GetAllUrl(1, n); }), "http://DUP.example.test/a");
    size_t n = 0;
    EXPECT_EQ(c.GetAllUrl(2, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // The collection left the message iterator at its end.
    EXPECT_EQ(c.GetMsgUrl(&n), nullptr);
    c.MsgUrlsIteratorStart(false);
    EXPECT_NE(c.GetMsgUrl(&n), nullptr);
}

// A check context over a message, with the image library registered and an image base of its own.
struct ImageCheck {
    // The signatures flag only drives use_IVH. QR codes are read with it off as well, as the tests
    // that leave it at its default show.
    explicit ImageCheck(const std::string& message, bool signatures = false) {
        h.settings.use_IVH = signatures ? 1 : 0;
        h.library_context = media.context();
        h.ivh_base = &base;
        h.Load(message);
    }
    // Releases the context while every object it was built over still exists.
    ~ImageCheck() { h.context.reset(); }
    // The order of these members matters. storage allocates through media and base takes its data
    // from storage, so each is constructed after what it uses; h comes last and is destroyed
    // first, while the base and library context it points to are still alive.
    mediatest::MediaContext media;
    mediatest::MemoryBase storage{media.alloc(), vextest::BaseBuilder().Image()};
    ivhtest::FakeIVHBase base{storage.get(), media.alloc()};
    Harness h;
};

TEST(MsgContextUrls, QrCodeUrlJoinsTheDistinctMessageUrls) {
    ImageCheck check(Fixture("qr.eml"), true);
    VEXMsgCheckContext& c = check.h.Build();
    // The switch is set before CallIVH because that call does the reading; the counts and URLs
    // below are its results.
    ASSERT_EQ(c.SetQRCodeEnabled(true), 0u);
    ASSERT_EQ(c.CallIVH(), 0u);
    ASSERT_EQ(c.GetQRCodeUrlsCount(), 1u);
    EXPECT_EQ(Bytes([&](size_t* n) { return c.GetQRCodeUrl(0, n); }), "http://qr.example.test/a");
    EXPECT_EQ(c.GetMsgUrlsCount(), 2u);
    EXPECT_EQ(c.GetMsgUrlsCountWithoutDups(), 1u);
    // Two occurrences of one URL in the text plus one URL from the QR code still make a list of
    // one, so the QR code adds no second entry here.
    EXPECT_EQ(c.GetAllUrlsCount(), 1u);
    size_t n = 0;
    EXPECT_EQ(c.GetMsgUrl(&n), nullptr);
}

// A message with one base64 attachment per file, made by ImageMagick or qrencode in the test.
std::string ImageMessage(const vextest::TempDir& dir, const std::vector<std::string>& commands) {
    std::string m = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
                    "Content-Type: text/plain\r\n\r\nsee the pictures\r\n";
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string path = (dir / ("f" + std::to_string(i))).string();
        // Each command must leave one file matching out.* in the directory. Moving it to f0, f1
        // and so on keeps the next command's out.* from matching an earlier result, and the &&
        // chain makes a failing tool fail the whole line.
        const std::string command = "cd '" + dir.path().string() + "' && " + commands[i] + " && mv out.* '" + path + "'";
        // An empty message tells the caller that a tool failed; the tests assert on it before
        // going further.
        if (std::system(command.c_str()) != 0) return "";
        const std::string bytes = vextest::ReadFile(path);
        std::string encoded(Base64EncodedLength(bytes.size()), '\0');
        // The buffer is allocated at the computed length and then cut to the count Base64Encode
        // returns, so no leftover null bytes can get into the message.
        encoded.resize(Base64Encode(bytes.data(), bytes.size(), encoded.data()));
        // The part is declared as plain octet-stream without a file name, so nothing in its
        // headers gives away the image format.
        m += "--BB\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             encoded + "\r\n";
    }
    return m + "--BB--\r\n";
}

TEST(MsgContextImages, StatisticsOfDecodedImagesReachTheRules) {
    vextest::TempDir dir;
    const std::string message = ImageMessage(
        dir, {"convert -size 200x50 gradient: out.png", "convert -size 300x60 gradient:red-blue out.jpg"});
    ASSERT_FALSE(message.empty()) << "ImageMagick failed";
    ImageCheck check(message, true);
    VEXMsgCheckContext& c = check.h.Build();
    ASSERT_EQ(c.CallIVH(), 0u);
    EXPECT_STREQ(c.GetAttribute("png_count"), "1");
    EXPECT_STREQ(c.GetAttribute("jpg_count"), "1");
    EXPECT_STREQ(c.GetAttribute("gif_count"), "0");
    // Width and height come from the same picture: the JPEG is wider, 300 against 200, so the
    // height is its 60 and not the PNG's 50.
    EXPECT_STREQ(c.GetAttribute("most_wide_img_width"), "300");
    EXPECT_STREQ(c.GetAttribute("most_wide_img_height"), "60");
}

TEST(MsgContextImages, QrCodesAreReadFromEveryFormat) {
    // ImageMessage only picks up out.*, so the PNG case renames q.png. The other two leave q.png
    // behind, which does no harm because the pattern does not match it.
    const char* const conversions[] = {"mv q.png out.png", "convert q.png out.jpg", "convert q.png out.gif"};
    for (const char* conversion : conversions) {
        vextest::TempDir dir;
        const std::string message =
            ImageMessage(dir, {std::string("qrencode -o q.png 'http://qr.example.test/b' && ") + conversion});
        ASSERT_FALSE(message.empty()) << conversion;
        ImageCheck check(message);
        VEXMsgCheckContext& c = check.h.Build();
        ASSERT_EQ(c.SetQRCodeEnabled(true), 0u);
        ASSERT_EQ(c.CallIVH(), 0u);
        ASSERT_EQ(c.GetQRCodeUrlsCount(), 1u) << conversion;
        EXPECT_EQ(Bytes([&](size_t* n) { return c.GetQRCodeUrl(0, n); }), "http://qr.example.test/b") << conversion;
    }
}

// A one-page PDF showing a grey raster as an unfiltered image, with its cross-reference table.
std::string PdfOfGreyImage(const std::string& pixels, int width, int height) {
    const std::string stream_head = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                    std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                                    std::to_string(pixels.size()) + " >>\nstream\n";
    // PDF draws an image into a unit square. The cm matrix scales that square to width by height,
    // the same size as the page's MediaBox, so the image fills the page exactly.
    const std::string content = "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im0 Do Q";
    // The position in this list fixes the object number: index 0 is written as object 1, and so
    // on. References such as 4 0 R rely on that, so inserting or moving an entry means renumbering
    // them.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
        stream_head + pixels + "\nendstream",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Recorded before the object is appended, because the cross-reference table needs the
        // position of its first byte.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Five objects give a count of 6, since entry 0, the head of the free list, is counted too.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        // A cross-reference entry has to be exactly 20 bytes: 10 digits, a space, 5 digits, a
        // space, the n and a two-character line end, here space and newline. With the terminating
        // null that makes 21, which fits in 24.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

TEST(MsgContextImages, QrCodeOfAPdfPageImageWithPdfReadingOn) {
    vextest::TempDir dir;
    const std::string make = "cd '" + dir.path().string() +
                             "' && qrencode -s 4 -o q.png 'http://pdf.example.test/q' && convert q.png -depth 8 gray:q.raw"
                             " && identify -format '%w' q.png > q.width";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string pixels = vextest::ReadFile((dir / "q.raw").string());
    const int side = std::stoi(vextest::ReadFile((dir / "q.width").string()));
    // One byte per pixel in a square image: this confirms the depth and the equal sides before
    // side is passed as both width and height. The cast makes the product a size_t.
    ASSERT_EQ(pixels.size(), static_cast<size_t>(side) * side);
    const std::string pdf = PdfOfGreyImage(pixels, side, side);
    std::string encoded(Base64EncodedLength(pdf.size()), '\0');
    encoded.resize(Base64Encode(pdf.data(), pdf.size(), encoded.data()));
    const std::string message = "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
                                "Content-Type: text/plain\r\n\r\nthe invoice\r\n--BB\r\n"
                                "Content-Type: application/pdf; name=\"invoice.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n--BB--\r\n";
    // The pass with PDF reading off shows that the general QR switch alone does not reach images
    // inside a PDF. Each pass builds a new context, so no result carries over.
    for (const bool pdf_on : {false, true}) {
        ImageCheck check(message);
        VEXMsgCheckContext& c = check.h.Build();
        ASSERT_EQ(c.SetQRCodeEnabled(true), 0u);
        ASSERT_EQ(c.SetPdfQRCodeEnabled(pdf_on), 0u);
        ASSERT_EQ(c.CallIVH(), 0u);
        ASSERT_EQ(c.GetQRCodeTextsCount(), pdf_on ? 1u : 0u);
        if (pdf_on) EXPECT_EQ(Bytes([&](size_t* n) { return c.GetQRCodeText(0, n); }), "http://pdf.example.test/q");
    }
}

TEST(MsgContextUrls, PdfLinkAnnotation) {
    Harness h;
    h.Load(Fixture("pdf.eml"));
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetPdfUrlsCount(), 1u);
    size_t n = 0;
    const char* url = c.GetPdfUrl(0, &n);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url, n), "http://pdf.example.test/landing");
    EXPECT_EQ(c.GetPdfUrl(1, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // An unchanged sum of allocations and reallocations shows that the second count reuses the
    // list already collected.
    const uint64_t calls = h.allocator.alloc_calls() + h.allocator.realloc_calls();
    EXPECT_EQ(c.GetPdfUrlsCount(), 1u);
    EXPECT_EQ(h.allocator.alloc_calls() + h.allocator.realloc_calls(), calls);
}

TEST(MsgContextUrls, RecheckCollectsAgain) {
    Harness h;
    h.Load(Fixture("urls.eml"));
    VEXMsgCheckContext& c = h.Build();
    // Asking for both counts makes the context collect before the recheck, so the last expectation
    // covers a context that had already been used. A count of 0 there would mean the list was
    // cleared and not filled again.
    EXPECT_EQ(c.GetPdfUrlsCount(), 0u);
    EXPECT_EQ(c.GetAllUrlsCount(), 2u);
    EXPECT_EQ(c.PrepareRecheck(nullptr, &h.settings, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(c.GetAllUrlsCount(), 2u);
}

}  // namespace
