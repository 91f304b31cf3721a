/*
 * Follows a text from raw sample to lemmas: it is split into subject and body, the parts are
 * joined and cut to a maximum with their spans moved along, charsets are converted through a
 * transcoder, and the processor turns the result into words and regions. The transcoder and the
 * lemmatiser are test doubles whose failures can be scripted. Counting allocators show that
 * failing paths give back the memory they took.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CFLingProc.h"
#include "FltCommon.h"
#include "TextLoading.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/lemmatiser/test_lemmatiser.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// Several codes share a name, such as 3 and 4, and a code without a name of its own, such as 77,
// gives "unknown" rather than null.
TEST(ResultNames, CodesHaveTheirNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {{0, "unknown"}, {3, "duplicate term"}, {4, "duplicate term"}, {2, "invalid morph results"},
                 {-102, "invalid morph results"}, {-101, "invalid data format"}, {-104, "error using fstorage"},
                 {77, "unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(cf_result_name(c.code), c.name) << c.code;
    }
}

TEST(SplitSampleText, HeaderLinesGiveSubjectAndBody) {
    const char* text = "From: a@b\nSubject:   Hello  \nX: y\nbody\n";
    SampleParts parts{};
    ASSERT_NE(split_sample_text(text, 0, &parts), nullptr);
    EXPECT_EQ(std::string(parts.subject, parts.subjectLength), "Hello");
    // The header ends at the first line that is not a recognised field, with no blank line needed.
    // "X: y" only looks like a header and so already belongs to the body.
    EXPECT_EQ(std::string(parts.body, parts.bodyLength), "X: y\nbody\n");

    ASSERT_NE(split_sample_text("just text\nmore", 0, &parts), nullptr);
    EXPECT_EQ(parts.subjectLength, 0u);
    EXPECT_EQ(std::string(parts.body, parts.bodyLength), "just text\nmore");

    ASSERT_NE(split_sample_text("Subject: s\nTo: t", 0, &parts), nullptr);
    // A text made up of header lines alone has an empty body.
    EXPECT_EQ(parts.bodyLength, 0u);

    // With 5 as the second argument header lines are not taken out: all 15 bytes, "Subject: s"
    // included, are body.
    ASSERT_NE(split_sample_text("Subject: s\nbody", 5, &parts), nullptr);
    EXPECT_EQ(parts.subjectLength, 0u);
    EXPECT_EQ(parts.bodyLength, 15u);

    // An unsupported second argument gives null, even for a text that was split before.
    EXPECT_EQ(split_sample_text(text, 3, &parts), nullptr);
}

TEST(LingTextInput, PartsAreCutToTheMaximumAndSpansShifted) {
    vextest::CountingAllocator allocator;
    {
        // The inner scope destroys the input before the live blocks are counted.
        LingTextInput input(allocator, 100);
        const std::string subject(60, 's');
        const std::string body(70, 'b');
        const TextSpan bodySpan{9, 5, 3};
        const TextPart s{subject.data(), subject.size(), nullptr, 0};
        const TextPart b{body.data(), body.size(), &bodySpan, 1};
        ASSERT_EQ(input.LoadParts(&s, &b, 1), 0);
        // The subject's 60 bytes fit whole, which leaves 40 of the body's 70.
        EXPECT_EQ(input.length(), 100u);
        ASSERT_EQ(input.spanCount(), 3u);
        // The parts' own spans come first, id 2 for the subject and id 1 for the body, then the
        // caller's spans. Those are moved by the subject's length, so start 5 in the body becomes
        // 65 in the joined text.
        EXPECT_EQ(input.spans()[0].id, 2);
        EXPECT_EQ(input.spans()[0].start, 0u);
        EXPECT_EQ(input.spans()[0].length, 60u);
        EXPECT_EQ(input.spans()[1].id, 1);
        EXPECT_EQ(input.spans()[1].start, 60u);
        EXPECT_EQ(input.spans()[1].length, 40u);
        EXPECT_EQ(input.spans()[2].id, 9);
        EXPECT_EQ(input.spans()[2].start, 65u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(CodepageServices, AFailedConversionGivesNullAndLeaksNothing) {
    vextest::CountingAllocator allocator;
    vextest::FakeTranscoder codepages;
    vextest::ContextBuilder builder(allocator);
    builder.Interface(805020000, codepages.as_registered());
    {
        char* out = cf_convert_text(allocator, builder.get(), "abc", 5, 22);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, "abc");
        VEXFree(allocator, out);
    }
    codepages.Script({2, 1, true});  // out of memory half-way, with a cut output
    EXPECT_EQ(cf_convert_text(allocator, builder.get(), "abc", 5, 22), nullptr);
    codepages.Script({2, 1, true});
    // Starts at a value that is neither true nor false, so the check below proves that the failed
    // call wrote 0.
    int flag = 7;
    EXPECT_EQ(cf_text_to_utf8(allocator, builder.get(), "abc", "iso-8859-1", &flag), nullptr);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    // Without a context there is no transcoder to be found, so even plain ASCII is not converted.
    EXPECT_EQ(cf_convert_text(allocator, nullptr, "abc", 5, 22), nullptr);
}

TEST(CFLingProc, DefaultsAndNullSafety) {
    CFLingProcConfig config;
    lp_init_default_config(&config);
    EXPECT_EQ(config.settingA, 2u);
    EXPECT_EQ(config.settingB, 1u);
    EXPECT_EQ(config.maxWords, 5000u);
    EXPECT_EQ(config.flags, 0x7900u);
    EXPECT_EQ(lp_save(nullptr, nullptr, 0), 1);
    // Closing null must simply return; reaching the end of the test is the check.
    lp_close(nullptr);
}

TEST(CFLingProc, ProcessesTextThroughTheProcessor) {
    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    const LingEnvironment environment = vextest::TestLemmatiser::Environment(&lemmatiser);
    CFLingProcConfig config;
    lp_init_default_config(&config);
    CFLingProc* wrapper = lp_create(allocator, &environment, &config);
    ASSERT_NE(wrapper, nullptr);
    // The defaults must arrive in the lemmatiser itself, not just in the config.
    EXPECT_EQ(lemmatiser.GetFlags(), 0x7900u);
    EXPECT_EQ(lemmatiser.maxWords(), 5000u);
    LingResultHolder* holder = lp_process_parts(wrapper, 1000, "Cheap pills", 11, "buy now, 42", 11);
    ASSERT_NE(holder, nullptr);
    const LingResult& r = *holder->result;
    // Words are numbered across both parts: cheap, pills, buy, now, the comma and 42. The comma is
    // 0x10000000 plus its character code 0x2C, and the number is 0x20000000 plus 42, or 0x2A.
    // Asking for word 9, past the end, gives all ones instead of failing.
    ASSERT_EQ(r.WordCount(), 6u);
    EXPECT_EQ(r.GetLemma(0, 0), lemmatiser.IdOf("cheap") | (3u << 26));
    EXPECT_EQ(r.GetLemma(4, 0), 0x1000002Cu);
    EXPECT_EQ(r.GetLemma(5, 0), 0x2000002Au);
    EXPECT_EQ(r.GetLemma(9, 0), 0xFFFFFFFFu);
    ASSERT_EQ(r.regions.size(), 2);
    // The subject is region 0 and covers words 0 and 1, so the body's region begins at word 2.
    EXPECT_EQ(r.regions.data()[0].type, 2);
    EXPECT_EQ(r.regions.data()[0].wordCount, 2u);
    EXPECT_EQ(r.regions.data()[1].firstWord, 2u);
    lp_free_result(wrapper, holder);

    // A failing lemmatiser gives a null holder. The caller then has nothing to free, and the final
    // count shows that nothing was left behind.
    lemmatiser.FailNextProcess(5);
    EXPECT_EQ(lp_process_text(wrapper, "x", -1), nullptr);
    EXPECT_EQ(lp_open(allocator, &environment, nullptr, 2), nullptr);
    lp_close(wrapper);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
