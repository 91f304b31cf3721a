/*
 * Tests word normalization, domain name conversion and the spoof check through the interface that
 * the fixture obtains from the built library. The helpers copy results into standard strings and
 * vectors and free the library's blocks at once, so the cases compare plain values. Expected
 * values are written out by hand except in one test, which asks a Python process for them. The
 * last test manages its contexts itself, because it needs an interface to be destroyed halfway
 * through.
 */
#include <stdio.h>
#include <string.h>

#include <unicode/uloc.h>

#include "transcode_fixture.h"

namespace transcode_test {
namespace {

class TextServicesTest : public TranscodeTest {
protected:
    void SetUp() override {
        // The base class goes first, as it creates the interface that the tests call.
        TranscodeTest::SetUp();
        // Word breaking follows the default locale; pin it.
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
    }

    struct Words {
        int count;
        std::string text;
        std::vector<norm_word_t> records;
        std::string normalized;
    };

    // Returns copies of all the outputs. The record starts zeroed because some early returns, such
    // as the one for empty input, leave it untouched. The blocks are freed whatever the count,
    // since a call that returns 0 may already have allocated some of them.
    Words Normalize(const std::string& input) {
        norm_text_t result{};
        Words words;
        words.count = iface_->TextNormalize(allocator_.get(), input.data(), static_cast<int>(input.size()), nullptr,
                                            &result);
        if (result.text != nullptr) words.text.assign(result.text, static_cast<size_t>(result.text_length));
        if (result.words != nullptr) words.records.assign(result.words, result.words + result.words_count);
        if (result.normalized != nullptr)
            words.normalized.assign(result.normalized, static_cast<size_t>(result.normalized_length));
        VEXFree(allocator_.get(), result.text);
        VEXFree(allocator_.get(), result.words);
        VEXFree(allocator_.get(), result.normalized);
        return words;
    }

    // The converter returns the full length even when the output does not fit. That length goes to
    // *result, while the returned string is empty unless the whole name fitted.
    std::string ToAscii(const std::string& name, size_t capacity = 256, size_t* result = nullptr) {
        std::string output(capacity, '\0');
        const auto length = static_cast<size_t>(
            iface_->IdnToAscii(allocator_.get(), name.data(), static_cast<int>(name.size()), output.data(), capacity));
        if (result != nullptr) *result = length;
        if (length == 0 || length > capacity) return std::string();
        return output.substr(0, length);
    }
};

TEST_F(TextServicesTest, NormalizesIntoWords) {
    struct Case {
        std::string input;
        int count;
        std::string text;
    };
    // A space follows each word, the last one included. In "12 ab 34" the two-letter run is
    // dropped without breaking the number chain, so 34 joins 12. In "ok 42 日" the short Latin run
    // goes, but a single CJK character counts as a word.
    const Case cases[] = {
        {"Hello, World", 2, "hello world "},
        {"1 234 567", 1, "1234567 "},
        {"12 ab 34", 1, "1234 "},
        {"\xd0\xbco\xd1\x80" "e", 1, "море "},                 // Cyrillic м р with Latin o e
        {"\xd0\xb2oda", 1, "во" "d" "а "},                     // d has no look-alike: it stays
        {"voda вода", 2, "voda вода "},                      // single-script words stay
        {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3", 1, "abc "},  // fullwidth ABC
        {"ok 42 \xe6\x97\xa5", 2, "42 日 "},
        {"abcdefghijklmnopqrstuvwxy", 0, ""},  // 25 letters
        {"abcdefghijklmnopqrstuvwx", 1, "abcdefghijklmnopqrstuvwx "},
        {"...!?", 0, ""},
        {"", 0, ""},
    };
    // The count is checked apart from the text, because joined digit groups raise it only once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Words words = Normalize(c.input);
        EXPECT_EQ(words.count, c.count);
        EXPECT_EQ(words.text, c.text);
    }
}

TEST_F(TextServicesTest, WordRecordsPointIntoTheNormalizedText) {
    const Words words = Normalize("Hello, World");
    EXPECT_EQ(words.normalized, "hello, world");
    ASSERT_EQ(words.records.size(), 2u);
    EXPECT_EQ(words.records[0].out_start, 0);
    EXPECT_EQ(words.records[0].out_end, 5);
    EXPECT_EQ(words.records[0].src_start, 0);
    // The source length runs up to the start of the next word, so it takes in the comma and the
    // space: 7 - 0 = 7. The output range 0 to 5 leaves out the space that follows.
    EXPECT_EQ(words.records[0].src_length, 7);
    EXPECT_EQ(words.records[1].out_start, 6);
    EXPECT_EQ(words.records[1].out_end, 11);
    EXPECT_EQ(words.records[1].src_start, 7);

    // Byte offsets, not characters: two-byte letters before the second word.
    const Words cyrillic = Normalize("Привет мир");
    ASSERT_EQ(cyrillic.records.size(), 2u);
    // Six Cyrillic letters take 12 bytes and the space one more, which puts the second word at
    // byte 13.
    EXPECT_EQ(cyrillic.records[1].src_start, 13);
    EXPECT_EQ(cyrillic.records[0].src_length, 13);
}

TEST_F(TextServicesTest, NormalizeSurvivesFailingAllocations) {
    const std::string text = "Hello, World and some more words here";
    // On this input the requests are the normalized copy, the text block and the word table, in
    // that order. With n = 4 no request fails and all seven words come back.
    for (uint64_t n = 1; n <= 4; ++n) {
        vextest::CountingAllocator failing;
        failing.FailNth(n);
        norm_text_t result{};
        const int count = iface_->TextNormalize(failing.get(), text.data(), static_cast<int>(text.size()), nullptr, &result);
        EXPECT_TRUE(count == 0 || count == 7) << n;
        // After a failure the record still owns what was allocated before it, so the caller frees
        // the blocks in that case too.
        VEXFree(failing.get(), result.text);
        VEXFree(failing.get(), result.words);
        VEXFree(failing.get(), result.normalized);
    }
}

TEST_F(TextServicesTest, IdnToAsciiAndBack) {
    size_t length = 0;
    EXPECT_EQ(ToAscii("пример.рф", 256, &length), "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(length, 21u);
    // A buffer of 10 bytes is too small, yet the call reports the 21 bytes needed, so a caller can
    // size its buffer from the result.
    ToAscii("пример.рф", 10, &length);
    EXPECT_EQ(length, 21u);
    // A DNS label holds at most 63 characters, so 64 is an error and gives 0. The empty label in
    // "a..b" gives 0 as well.
    EXPECT_EQ(ToAscii(std::string(64, 'a') + ".com", 256, &length), "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ToAscii("a..b", 256, &length), "");
    EXPECT_EQ(length, 0u);

    char output[16] = {};
    // The result is counted in bytes: two Cyrillic letters make 4.
    EXPECT_EQ(iface_->AsciiToIdn(allocator_.get(), "xn--p1ai", 8, output, sizeof(output)), 4);
    EXPECT_STREQ(output, "рф");
}

// Python's idna package is the independent UTS 46 implementation.
TEST_F(TextServicesTest, IdnAgreesWithPythonIdna) {
    const char* const names[] = {"пример.рф",  "bücher.de",      "faß.de",          "ÉCOLE.fr",   "münchen.example",
                                 "παράδειγμα.gr", "例え.jp",        "中国.cn",          "xn--p1ai",   "straße.com",
                                 "EXAMPLE.COM", "ﬁnance.com",      "café.example",    "日本語.jp",   "한국.kr",
                                 "ação.br",     "ё.рф",            "ÅNGSTRÖM.se",     "ǆemal.hr",   "ⅷ.example"};
    // The names go unescaped into a single-quoted Python string inside a double-quoted shell
    // argument, so a new name must contain no quotes, dollar signs, backticks or backslashes.
    std::string script = "import idna, warnings\nwarnings.simplefilter('ignore')\nfor n in [";
    for (const char* name : names) script += std::string("'") + name + "',";
    // Transitional processing maps ß to ss, so faß.de becomes fass.de; the library has to give the
    // same form.
    script += "]:\n    print(idna.encode(n, uts46=True, transitional=True).decode())\n";
    FILE* python = popen(("python3 -c \"" + script + "\"").c_str(), "r");
    ASSERT_NE(python, nullptr);
    char line[512];
    for (const char* name : names) {
        // The script prints one line per name in array order, so both loops stay in step. If the
        // Python module is missing, no line arrives and the test stops here.
        ASSERT_NE(fgets(line, sizeof(line), python), nullptr) << name;
        line[strcspn(line, "\n")] = '\0';
        EXPECT_EQ(ToAscii(name), line) << name;
    }
    EXPECT_EQ(pclose(python), 0);
}

TEST_F(TextServicesTest, SpoofCheckFlagsMixedScripts) {
    // All three calls must accept a null job and do nothing.
    iface_->SpoofJobInit(nullptr);
    iface_->SpoofCheck(nullptr);
    iface_->SpoofJobRelease(nullptr);

    vex_spoof_check_job_t job;
    iface_->SpoofJobInit(&job);
    EXPECT_EQ(job.checks, 0xFFFFu);
    EXPECT_EQ(job.restriction_level, 0x30000000u);
    // The word looks like "paypal", but its second letter is Cyrillic, which mixes two scripts.
    job.text = "p\xd0\xb0ypal";  // Cyrillic а
    job.length = -1;
    iface_->SpoofCheck(&job);
    // ICU uses negative status values for warnings and positive ones for errors, so zero or less
    // means that the check ran.
    EXPECT_LE(job.status, 0);
    EXPECT_TRUE(job.result & 16);
    job.text = "paypal";
    // The second check reuses the checker opened by the first; only the text has changed.
    iface_->SpoofCheck(&job);
    EXPECT_FALSE(job.result & 16);
    iface_->SpoofJobRelease(&job);
    EXPECT_EQ(job.checker, nullptr);
}

// A checker may outlive every interface: the library must not tear ICU down under it.
TEST(TranscodeLifetime, SpoofJobOutlivesTheInterface) {
    auto init = library().Get<InitLibraryFn>("InitLibrary");
    vextest::CountingAllocator allocator;
    vex_spoof_check_job_t job;
    {
        // Leaving this scope destroys the interface and its context while the job keeps its open
        // checker. The allocator and the job are declared outside because both are used
        // afterwards.
        OwnedContext context(allocator.get());
        ASSERT_TRUE(init(context.get(), allocator.get(), nullptr, 0) & 0xFF);
        auto* iface = Find(context.get(), TRANSCODE_INTERFACE_ID);
        iface->SpoofJobInit(&job);
        job.text = "p\xd0\xb0ypal";
        job.length = -1;
        iface->SpoofCheck(&job);
        ASSERT_TRUE(job.result & 16);
    }
    OwnedContext context(allocator.get());
    ASSERT_TRUE(init(context.get(), allocator.get(), nullptr, 0) & 0xFF);
    auto* iface = Find(context.get(), TRANSCODE_INTERFACE_ID);
    // A new interface goes on with the checker that was opened through the destroyed one.
    iface->SpoofCheck(&job);
    EXPECT_TRUE(job.result & 16);
    iface->SpoofJobRelease(&job);

    // A conversion after the release shows that closing the checker leaves the rest of the library
    // working. The output comes from request.allocator and has to be freed with it.
    transcode_request_t request;
    iface->ConverterInit(&request);
    request.input = "\xcf\xf0\xe8";
    request.allocator = allocator.get();
    request.from_id = 4;
    request.to_id = 22;
    iface->Convert(&request);
    EXPECT_EQ(request.error, 0);
    EXPECT_STREQ(request.output, "При");
    VEXFree(allocator.get(), request.output);
}

}  // namespace
}  // namespace transcode_test
