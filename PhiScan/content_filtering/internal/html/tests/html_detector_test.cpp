/*
 * Checks which eater the detector picks for a text and what reaches it, and that data URLs decode
 * to the same bytes whole or streamed. Route feeds a text one character at a time and returns the
 * logs its Creator kept, one for each eater made, with the media type. The logs belong to the
 * Creator, so they outlive the detector and can be read after it is gone. The blob test also needs
 * a shell and the base64 tool on the machine.
 */
#include "html_detector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lazy_data.h"

namespace {

// Records which eaters were made and what each received, as "H:..." or "T:...".
struct Creator : lex::HtmlDetector::EaterCreator {
    struct Eater : lex::HtmlDetector::Eater {
        // Holds a reference only, so the log has to outlive the eater.
        explicit Eater(std::wstring& log) : log_(log) {}
        void Eat(wchar_t ch) override { log_.push_back(ch); }
        std::wstring& log_;
    };
    lex::HtmlDetector::Eater* CreateHtmlEater() override { return Make(L"H:"); }
    lex::HtmlDetector::Eater* CreateTextEater() override { return Make(L"T:"); }
    Eater* Make(const wchar_t* kind) {
        // Each log sits in its own heap string, so the references held by earlier eaters stay
        // valid when the vector grows.
        logs.push_back(std::make_unique<std::wstring>(kind));
        return new Eater(*logs.back());
    }
    std::vector<std::unique_ptr<std::wstring>> logs;
};

struct Routed {
    std::vector<std::wstring> eaters;
    std::string mediaType;
};

Routed Route(const std::wstring& text, bool dataMode) {
    auto creator = std::make_shared<Creator>();
    Routed out;
    {
        // The detector ends with this scope, so anything it passes on while being destroyed is in
        // the logs before they are copied. The media type has to be read while it is still alive.
        lex::HtmlDetector detector(creator, dataMode);
        for (const wchar_t c : text) detector.Eat(c);
        out.mediaType = detector.MediaType();
    }
    for (const auto& log : creator->logs) out.eaters.push_back(*log);
    return out;
}

using Eaters = std::vector<std::wstring>;

// Leading blanks are dropped, and a text of blanks alone makes no eater. A data URL's body goes to
// the HTML eater even when it does not start with a tag. Broken percent escapes pass unchanged, as
// in %zz. In base64, blanks are skipped and padding is optional: Q Q is 010000 010000, whose first
// eight bits are 0x41, an A.
TEST(HtmlDetector, RoutesByFirstVisibleCharacter) {
    const std::vector<std::tuple<std::wstring, bool, Eaters>> cases = {
        {L" \t\r\n<p>", false, {L"H:<p>"}},
        {L"Hello", false, {L"T:Hello"}},
        {L" \n ", false, {}},
        {L"data:text/plain;base64,PGI+aGk8L2I+", true, {L"H:<b>hi</b>"}},
        {L"data:,%41%4a", true, {L"H:AJ"}},
        {L"data:,%4,", true, {L"H:%4,"}},
        {L"data:,%zz", true, {L"H:%zz"}},
        {L"data:,%%41", true, {L"H:%%41"}},
        {L"data:;base64,QQ==", true, {L"H:A"}},
        {L"data:;base64,Q Q", true, {L"H:A"}},
        {L"data:;base64,w6k=", true, {L"H:\u00e9"}},
        {L" <b>", true, {L"H:<b>"}},
        {L"Data:,x", true, {L"T:Data:,x"}},
        {L"  ", true, {}},
        {L"  x", true, {L"T:x"}},
    };
    for (const auto& [text, dataMode, expected] : cases)
        EXPECT_EQ(Route(text, dataMode).eaters, expected) << std::string(text.begin(), text.end());
}

TEST(HtmlDetector, MediaTypeIsTakenOnlyBeforeASemicolon) {
    EXPECT_EQ(Route(L"data:text/plain;base64,PGI+aGk8L2I+", true).mediaType, "text/plain");
    EXPECT_EQ(Route(L"data:image/gif;charset=x;base64,QQ==", true).mediaType, "image/gif");
    // With no semicolon the written type is ignored and the default is reported.
    EXPECT_EQ(Route(L"data:text/html,x", true).mediaType, "text/plain");
}

struct Bytes : utils::LazyData::Handler {
    void OnByte(char b) override { bytes.push_back(b); }
    std::string bytes;
};

TEST(LazyData, DecodesOnDemandOrRefuses) {
    std::wstring url = L"data:,A";
    std::string type = "unset";
    auto data = utils::LazyData::Create(url.data(), url.data() + url.size(), type);
    ASSERT_TRUE(data);
    EXPECT_EQ(type, "text/plain");
    EXPECT_EQ(data->GetData(), "A");

    // A refusal returns null and leaves the caller's type string as it was.
    for (const std::wstring bad : {L"data:", L"data:text/plain,", L"DATA:,A", L"http://x", L""}) {
        std::string kept = "unset";
        EXPECT_FALSE(utils::LazyData::Create(bad.data(), bad.data() + bad.size(), kept));
        EXPECT_EQ(kept, "unset");
    }

    // Only the low 8 bits of a wide character count.
    url = L"data:,";
    // 0x141 keeps 0x41, an A, and 0x2442 keeps 0x42, a B.
    url.push_back(static_cast<wchar_t>(0x141));
    url.push_back(static_cast<wchar_t>(0x2442));
    data = utils::LazyData::Create(url.data(), url.data() + url.size(), type);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->GetData(), "AB");
}

// The blobs are written by the test and encoded by coreutils, independent of the decoder.
TEST(LazyData, Base64BlobsMatchCoreutils) {
    std::mt19937 rng(99);
    const std::string path = ::testing::TempDir() + "lazy_blob.bin";
    for (int i = 0; i < 200; ++i) {
        // At least one byte, since a URL with an empty body is refused. The varied lengths bring
        // in all three base64 padding cases.
        std::string blob(std::uniform_int_distribution<size_t>(1, 3000)(rng), '\0');
        for (char& c : blob) c = static_cast<char>(rng());
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(blob.data(), 1, blob.size(), f);
        std::fclose(f);
        // Without -w0 the tool would break its output into lines.
        FILE* pipe = popen(("base64 -w0 " + path).c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string encoded;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) encoded.append(chunk, n);
        // A failed command stops the test here, before partial output is compared.
        ASSERT_EQ(pclose(pipe), 0);
        const std::string text = "data:application/x;base64," + encoded;
        const std::wstring url(text.begin(), text.end());
        std::string type;
        auto whole = utils::LazyData::Create(url.data(), url.data() + url.size(), type);
        // A second object, so that streaming is tested without a whole decode having run on it
        // first.
        auto streamed = utils::LazyData::Create(url.data(), url.data() + url.size(), type);
        ASSERT_TRUE(whole && streamed);
        EXPECT_EQ(type, "application/x");
        ASSERT_EQ(whole->GetData(), blob) << i;
        Bytes bytes;
        streamed->Stream(bytes);
        ASSERT_EQ(bytes.bytes, blob) << i;
    }
}

}  // namespace
