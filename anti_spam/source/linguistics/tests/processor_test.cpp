/*
 * Exercises CLingProc as a whole: creating, saving, reopening and copying linguistic bases, then
 * cutting text into tokens and lemmas. A processor must be created or opened first; Process then
 * reads LingProcBuffers and fills LingProcResult, whose ids the same processor turns back into
 * text. Comparing ids before and after storage shows that the dictionaries keep their numbering.
 * Where a base is reopened, the processor that wrote it has already left its block.
 */
#include "LingProc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "LingCodes.h"
#include "ling_test_support.h"
#include "testing/engine/counting_allocator.h"

namespace {

LingProcConfig Config(int charset_mode = 0, bool utf8 = false, bool cjk = false) {
    LingProcConfig c{};
    // Of the modes tried in this file, 2 is the one that works with languages; 0 and 3 answer
    // LP_NO_OPERATION when a language is asked for.
    c.mode = 2;
    c.charset_mode = charset_mode;
    c.utf8 = utf8 ? 1 : 0;
    c.cjk_split = cjk ? 1 : 0;
    return c;
}

// A fixed list of made-up words: Latin syllables and, in windows-1251, Cyrillic ones.
std::vector<std::string> Words(size_t n) {
    const char* latin[] = {"ka", "ro", "mi", "te", "sun", "lo", "ver", "pa", "din", "gos"};
    const char* cyrillic[] = {"\xEA\xE0", "\xF0\xEE", "\xEC\xE8", "\xF2\xE5", "\xEB\xEE",
                              "\xE2\xE5\xF0", "\xEF\xE0", "\xE4\xE8\xED", "\xE3\xEE", "\xF1\xF3"};
    std::vector<std::string> words;
    for (size_t i = 0; words.size() < n; ++i) {
        const char** syllables = i % 2 == 0 ? latin : cyrillic;
        std::string w;
        // The decimal digits of i / 2 + 1 choose the syllables, lowest digit first. For i = 18 the
        // number is 10, giving "ka", then "ro", and the ending "s" because 18 divides by 3:
        // "karos". No randomness is involved, so the ids can be compared between runs of the list.
        for (size_t k = i / 2 + 1; k > 0; k /= 10) {
            w += syllables[k % 10];
        }
        words.push_back(w + (i % 3 == 0 ? (i % 2 == 0 ? "s" : "\xE0\xEC") : ""));
    }
    return words;
}

std::vector<uint32_t> Lemmas(CLingProc& proc, const std::vector<std::string>& words) {
    std::vector<uint32_t> ids;
    for (const std::string& w : words) {
        uint32_t id[4] = {};
        const int n = proc.LemmatizeWord(id, 4, w.data(), w.size(), -1);
        // A word without a lemma still takes a place, so two lists stay aligned word for word.
        ids.push_back(n > 0 ? id[0] : 0xdead);
    }
    return ids;
}

TEST(LingProc, SaveAndReopenKeepLemmaIds) {
    lingtest::Base base;
    const std::vector<std::string> words = Words(2000);
    std::vector<uint32_t> created;
    {
        CLingProc proc(vex_default_allocator(), nullptr);
        const LingProcConfig config = Config();
        // The list of languages ends with 0, or is just -1 for all of them.
        ASSERT_EQ(proc.Create(&config, -1), 0);
        EXPECT_EQ(proc.SlotCount(), 6);
        created = Lemmas(proc, words);
        ASSERT_EQ(proc.Save(base, false, false), 0);
    }
    EXPECT_EQ(lingtest::Hex(base.Get(0x15a0000).substr(0, 12)), "b0 01 38 96 00 00 00 02 00 00 00 01");
    // The header has 50 fixed bytes and two more for each of the six slots.
    EXPECT_EQ(base.Get(0x15a0000).size(), 50u + 2 * 6);
    // Reopen destroys the handle that was saved to, so the processors below depend on the file
    // alone. They are scoped to the loop and end before base does.
    fstorage* stored = base.Reopen(false);
    for (const int type : {LP_OPEN_READ_ONLY, LP_OPEN_WRITE}) {
        CLingProc proc(vex_default_allocator(), nullptr);
        ASSERT_EQ(proc.Open(type, stored, -1), 0) << type;
        EXPECT_EQ(Lemmas(proc, words), created) << type;
        char text[64];
        ASSERT_GT(proc.GetLemmaText(created[0], text, sizeof text), 0);
        EXPECT_EQ(text, words[0]);
    }
    CLingProc read_only(vex_default_allocator(), nullptr);
    ASSERT_EQ(read_only.Open(LP_OPEN_READ_ONLY, stored, -1), 0);
    // Saving is refused because of the open mode, before it matters that the storage itself is
    // read-only.
    EXPECT_EQ(read_only.Save(stored, false, false), LP_WRONG_STATE);
}

TEST(LingProc, CreateFromAnotherBase) {
    lingtest::Base base;
    const std::vector<std::string> words = Words(100);
    std::vector<uint32_t> created;
    {
        CLingProc proc(vex_default_allocator(), nullptr);
        LingProcConfig config = Config(1);
        config.default_language = 1033;
        ASSERT_EQ(proc.Create(&config, 1033, 1049, 0), 0);
        created = Lemmas(proc, words);
        ASSERT_EQ(proc.Save(base, false, false), 0);
    }
    fstorage* source = base.Reopen(false);
    CLingProc proc(vex_default_allocator(), nullptr);
    EXPECT_EQ(proc.CreateFrom(nullptr, -1), LP_BAD_ARGUMENT);
    ASSERT_EQ(proc.CreateFrom(source, 1033, 1049, 0), 0);
    EXPECT_EQ(proc.OpenMode(), LP_OPEN_CREATED);
    // The dictionaries' contents come over with their numbering, not just the settings.
    EXPECT_EQ(Lemmas(proc, words), created);
    EXPECT_EQ(proc.Slot(0)->charset->language(), 1033);  // the stored default language
    EXPECT_EQ(proc.Slot(1)->charset->mode(), 1u);
    EXPECT_EQ(proc.CreateFrom(source, 1031, 0), LP_NO_SECTION);  // German is not in the source
}

TEST(LingProc, StoredBasesAndHeaders) {
    lingtest::Base base;
    {
        CLingProc proc(vex_default_allocator(), nullptr);
        const LingProcConfig config = Config();
        ASSERT_EQ(proc.Create(&config, 1033, 1049, 0), 0);
        ASSERT_EQ(proc.Save(base, false, false), 0);
    }
    for (const int type : {LP_OPEN_READ_ONLY, LP_OPEN_WRITE}) {
        CLingProc proc(vex_default_allocator(), nullptr);
        // -1 asks for all languages and this base has two, so both modes fail and leave the
        // processor closed.
        EXPECT_EQ(proc.Open(type, base, -1), LP_ABSENT) << type;
        EXPECT_EQ(proc.OpenMode(), LP_OPEN_CLOSED);
    }
    CLingProc check(vex_default_allocator(), nullptr);
    // Check mode accepts the partial base and shows what it has: slot 0, then the languages in the
    // order given to Create. It is for inspection; Process is refused below.
    ASSERT_EQ(check.Open(LP_OPEN_CHECK, base, -1), 0);
    ASSERT_EQ(check.SlotCount(), 3);
    EXPECT_EQ(check.Slot(0)->lcid, 0);
    EXPECT_EQ(check.Slot(1)->lcid, 1033);
    EXPECT_EQ(check.Slot(2)->lcid, 1049);
    LingProcBuffers buffers(vex_default_allocator());
    LingProcResult result(vex_default_allocator());
    EXPECT_EQ(check.Process(&buffers, &result, 0x80000000u), LP_WRONG_STATE);

    const std::string header = base.Get(0x15a0000);
    std::string limit = header;
    // Bytes 42 and 43 are a big-endian number. 0x0400 is 1024 and one too many; 0x03ff, tried
    // next, is 1023 and the largest accepted.
    limit[42] = 0x04;  // max token length 1024
    limit[43] = 0x00;
    base.Put(0x15a0000, limit);
    CLingProc proc(vex_default_allocator(), nullptr);
    EXPECT_EQ(proc.Open(LP_OPEN_WRITE, base, 1033, 0), LP_BAD_FORMAT);
    limit[42] = 0x03;
    limit[43] = static_cast<char>(0xff);
    base.Put(0x15a0000, limit);
    EXPECT_EQ(proc.Open(LP_OPEN_WRITE, base, 1033, 0), 0);
    base.Put(0x15a0000, header.substr(0, 49));
    EXPECT_EQ(proc.Open(LP_OPEN_WRITE, base, 1033, 0), LP_NO_SECTION);
    std::string three = header.substr(0, 50 + 4);
    // Byte 49 announces three slots, but 54 bytes hold two entries of two bytes after the fixed
    // 50, so the section counts as incomplete.
    three[49] = 3;
    base.Put(0x15a0000, three);
    EXPECT_EQ(proc.Open(LP_OPEN_WRITE, base, 1033, 0), LP_NO_SECTION);
    EXPECT_EQ(proc.Open(LP_OPEN_WRITE, nullptr, 1033, 0), LP_BAD_ARGUMENT);
    char text[8] = "x";
    EXPECT_EQ(proc.GetLemmaText(0, text, sizeof text), LP_WRONG_STATE);
    // A processor that is not open leaves the caller's buffer alone, whereas an open one writes an
    // empty string for lemma 0.
    EXPECT_STREQ(text, "x");
}

TEST(LingProc, ModesAndUsedOnlySaving) {
    CLingProc proc(vex_default_allocator(), nullptr);
    EXPECT_EQ(proc.Create(nullptr, 0), 0);  // mode 0: slot 0 alone works
    EXPECT_EQ(proc.Create(nullptr, 1033, 0), LP_NO_OPERATION);
    LingProcConfig config = Config();
    config.mode = 3;
    EXPECT_EQ(proc.Create(&config, 1049, 0), LP_NO_OPERATION);
    config = Config();
    ASSERT_EQ(proc.Create(&config, 1033, 1049, 0), 0);
    char text[8];
    EXPECT_EQ(proc.GetLemmaText(0, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    // The top four bits name the module's position. Here they are 14, where this processor has no
    // module.
    EXPECT_EQ(proc.GetLemmaText(0xE0000001, text, sizeof text), LP_ABSENT);
    // Languages take positions in the order given, so English is at 3, the position used in the
    // lookups below, and Russian at 4.
    EXPECT_EQ(proc.ModulePosition(1049, LM_KIND_LANGUAGE), 4u);
    EXPECT_EQ(proc.DictionaryKindOf(1049), LM_KIND_LANGUAGE);
    EXPECT_EQ(proc.DictionaryKindOf(0), LM_KIND_NEUTRAL);
    uint32_t id = 0;
    EXPECT_EQ(proc.LookupWordIds(3, &id, 1, "never", 5), 0);  // a lookup never learns
    ASSERT_EQ(proc.LemmatizeAt(3, &id, 1, "never", 5), 1);
    EXPECT_EQ(proc.LookupWordIds(3, &id, 1, "never", 5), 1);
    EXPECT_EQ(proc.LemmaDictionaryType(id), LM_KIND_LANGUAGE);
    EXPECT_EQ(proc.GetLemmaModuleKind(0x2000002A), static_cast<uint32_t>(LM_KIND_NUMBER));
    // With no language marked as used, the used-only Save keeps slot 0 alone: 50 + 2 = 52 bytes of
    // header.
    proc.SetLanguagesUsed(0);
    lingtest::Base base;
    ASSERT_EQ(proc.Save(base, false, true), 0);
    EXPECT_EQ(base.Get(0x15a0000).size(), 52u);
}

int Tokens(CLingProc& proc, const std::string& text, std::vector<std::string>* out = nullptr) {
    LingProcBuffers buffers(vex_default_allocator());
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(buffers.SetText(text.data(), text.size(), true), 0);
    EXPECT_EQ(proc.Tokenize(&buffers), 0);
    for (int64_t i = 0; out != nullptr && i < buffers.tokens.size(); ++i) {
        // Copies the token, since the buffers are gone when the function returns.
        out->emplace_back(buffers.tokens.data()[i].start, buffers.tokens.data()[i].length);
    }
    return static_cast<int>(buffers.tokens.size());
}

TEST(LingProc, Tokens) {
    CLingProc proc(vex_default_allocator(), nullptr);
    // The word limit is set before Create, and it holds for tokens, result words and marks alike:
    // 6000 words go in, and the mark over the whole text also reports 5000.
    proc.SetMaxWords(5000);
    LingProcConfig config = Config();
    ASSERT_EQ(proc.Create(&config, 1033, 0), 0);
    std::string many;
    for (int i = 0; i < 6000; ++i) {
        many += "w ";
    }
    LingProcBuffers buffers(vex_default_allocator());
    ASSERT_EQ(buffers.SetText(many.data(), many.size(), true), 0);
    ASSERT_EQ(buffers.AddMark(9, 0, many.size()), 0);
    LingProcResult result(vex_default_allocator());
    ASSERT_EQ(proc.Process(&buffers, &result, 0x80000000u), 0);
    EXPECT_EQ(buffers.tokens.size(), 5000);
    EXPECT_EQ(result.WordCount(), 5000u);
    ASSERT_EQ(result.mark_ranges.size(), 1);
    EXPECT_EQ(result.mark_ranges.data()[0].word_count, 5000u);

    std::vector<std::string> cut;
    // A run longer than the token limit is cut, not dropped: 2500 = 1023 + 1023 + 454.
    EXPECT_EQ(Tokens(proc, std::string(2500, 'a'), &cut), 3);
    EXPECT_EQ(cut[0].size(), 1023u);
    EXPECT_EQ(cut[1].size(), 1023u);
    EXPECT_EQ(cut[2].size(), 454u);
    EXPECT_EQ(Tokens(proc, "don't"), 1);
    EXPECT_EQ(Tokens(proc, "   \t  "), 0);

    CLingProc split(vex_default_allocator(), nullptr);
    // Character-set mode 1 stops the apostrophe from joining letters, so "don't" becomes three
    // tokens instead of one.
    config = Config(1);
    ASSERT_EQ(split.Create(&config, 1033, 0), 0);
    cut.clear();
    EXPECT_EQ(Tokens(split, "don't", &cut), 3);
    EXPECT_EQ(cut, (std::vector<std::string>{"don", "'", "t"}));
}

TEST(LingProc, Utf8TokensAndCjk) {
    lingtest::Codepage codepage;
    for (const bool cjk : {true, false}) {
        CLingProc proc(vex_default_allocator(), codepage.context());
        const LingProcConfig config = Config(0, true, cjk);
        ASSERT_EQ(proc.Create(&config, 1033, 0), 0);
        // With splitting on, each of the three Chinese characters is a token of its own, which
        // makes 4 with "abc"; otherwise they form one token, which makes 2.
        EXPECT_EQ(Tokens(proc, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 abc"), cjk ? 4 : 2);
    }
}

std::pair<int, int> Languages(CLingProc& proc, const std::string& text) {
    LingProcBuffers buffers(vex_default_allocator());
    LingProcResult result(vex_default_allocator());
    EXPECT_EQ(buffers.SetText(text.data(), text.size(), true), 0);
    EXPECT_EQ(proc.Process(&buffers, &result, 0x80000000u), 0);
    return {result.language1, result.language2};
}

TEST(LingProc, LanguagesByStopWords) {
    CLingProc proc(vex_default_allocator(), nullptr);
    LingProcConfig config = Config(1);
    ASSERT_EQ(proc.Create(&config, -1), 0);
    proc.AddFlags(LP_FLAG_CHOOSE_LANGUAGES);
    EXPECT_EQ(Languages(proc, "Ich habe dich und sie nicht gesehen"), std::make_pair(1031, 0));
    // No word here is a stop word, and the answer is the pair Russian and English. The German and
    // English sentences give their one language, with 0 in second place.
    EXPECT_EQ(Languages(proc, "zzz qqq xxx"), std::make_pair(1049, 1033));
    EXPECT_EQ(Languages(proc, "\xF1\xEF\xE0\xEC \xE8 \xE4\xE0"), std::make_pair(1049, 1033));
    EXPECT_EQ(Languages(proc, "the cat and the dog were never seen"), std::make_pair(1033, 0));
}

TEST(LingProc, Cp1251AndUtf8GiveTheSameLemmaTexts) {
    lingtest::Codepage codepage;
    const std::string utf8 = "Привет, друзья! Большие скидки на новые товары. Ёлки и ПАЛКИ 2024";
    const std::string cp1251 =
        lingtest::Python("import sys\nsys.stdout.buffer.write('" + utf8 + "'.encode('cp1251'))\n");
    std::vector<std::string> texts[2];
    for (int u = 0; u < 2; ++u) {
        CLingProc proc(vex_default_allocator(), codepage.context());
        const LingProcConfig config = Config(1, u == 1);
        ASSERT_EQ(proc.Create(&config, 1049, 1033, 0), 0);
        proc.AddFlags(LP_FLAG_LOOK_ALIKE | LP_FLAG_CHOOSE_LANGUAGES);
        const std::string& text = u == 1 ? utf8 : cp1251;
        LingProcBuffers buffers(vex_default_allocator());
        LingProcResult result(vex_default_allocator());
        ASSERT_EQ(buffers.SetText(text.data(), text.size(), true), 0);
        ASSERT_EQ(proc.Process(&buffers, &result, 0x80000000u), 0);
        for (uint64_t w = 0; w < result.WordCount(); ++w) {
            char lemma[256];
            // Zero is accepted because a word may have no lemma text; the empty entry keeps the
            // two lists in step.
            ASSERT_GE(proc.GetLemmaText(result.GetLemma(w, 0), lemma, sizeof lemma), 0);
            texts[u].push_back(lemma);
        }
    }
    std::string joined;
    // One lemma to a line, so a single iconv run converts the whole list and boundaries still
    // count in the comparison.
    for (const std::string& t : texts[0]) {
        joined += t + "\n";
    }
    // iconv converts independently of the code under test.
    char name[] = "/tmp/ling_iconv_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, joined.data(), joined.size()), static_cast<ssize_t>(joined.size()));
    // Closed before iconv opens the file by name.
    close(fd);
    FILE* pipe = popen((std::string("iconv -f cp1251 -t utf-8 ") + name).c_str(), "r");
    std::string converted;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        converted.append(buffer, n);
    }
    pclose(pipe);
    std::remove(name);
    std::string expected;
    for (const std::string& t : texts[1]) {
        expected += t + "\n";
    }
    EXPECT_EQ(converted, expected);
    // Two empty lists would also be equal, so this makes sure that words really went through.
    EXPECT_GT(texts[1].size(), 10u);
}

TEST(LingProc, ByteSwappedTablesReopen) {
    lingtest::Base base;
    const std::vector<std::string> words = Words(200);
    std::vector<uint32_t> created;
    {
        CLingProc proc(vex_default_allocator(), nullptr);
        const LingProcConfig config = Config();
        ASSERT_EQ(proc.Create(&config, 1033, 1049, 0), 0);
        created = Lemmas(proc, words);
        ASSERT_EQ(proc.Save(base, true, false), 0);
    }
    EXPECT_EQ(static_cast<uint8_t>(base.Get(0x15a0000)[22]), 0x80);  // the byte-swapped bit
    fstorage* stored = base.Reopen(false);
    CLingProc proc(vex_default_allocator(), nullptr);
    ASSERT_EQ(proc.Open(LP_OPEN_READ_ONLY, stored, 1033, 1049, 0), 0);
    EXPECT_EQ(Lemmas(proc, words), created);
    // The class reads as its normal value and not as 0x81000400, so stored words are turned back
    // on loading.
    EXPECT_EQ(proc.Slot(1)->charset->Class('A'), 0x40081u);
}

TEST(LingProc, MarksAndTheWordCache) {
    CLingProc proc(vex_default_allocator(), nullptr);
    const LingProcConfig config = Config();
    ASSERT_EQ(proc.Create(&config, 1033, 0), 0);
    const std::string text = "alpha beta alpha gamma";  // tokens at 0, 6, 11, 17
    LingProcBuffers buffers(vex_default_allocator());
    ASSERT_EQ(buffers.SetText(text.data(), text.size(), false), 0);
    // A mark owns the tokens that start at or after its start and before start + length. Mark 3
    // spans 2 up to 11: "beta" at 6 is inside, the second "alpha" at 11 is just outside, and the
    // first began at 0. Mark 5 runs past the text and still gets "gamma".
    const struct {
        int32_t id;
        uint64_t start, length, first, count;
    } marks[] = {
        {1, 0, 22, 0, 4}, {2, 0, 22, 0, 4},  // the same range twice
        {3, 2, 9, 1, 1},                     // a token reaching into the range does not belong to it
        {4, 7, 3, 0, 0},                     // no token starts inside
        {5, 17, 100, 3, 1},
    };
    for (const auto& m : marks) {
        ASSERT_EQ(buffers.AddMark(m.id, m.start, m.length), 0);
    }
    // Runs with a cache size of zero and with a non-zero one, since the cache must not change ids,
    // counts or ranges. The repeated "alpha" is the word that can be answered from it.
    for (const uint64_t cache : {uint64_t{0}, uint64_t{24 * 64}}) {
        LingProcResult result(vex_default_allocator(), 4096, 20480, 2048, 10240, cache);
        ASSERT_EQ(proc.Process(&buffers, &result, 0x80000000u), 0);
        ASSERT_EQ(result.WordCount(), 4u);
        EXPECT_EQ(result.GetLemma(2, 0), result.GetLemma(0, 0));
        EXPECT_EQ(result.GetLemmaCount(2), result.GetLemmaCount(0));
        EXPECT_NE(result.GetLemma(1, 0), result.GetLemma(0, 0));
        std::vector<std::vector<uint64_t>> ranges;
        for (int64_t i = 0; i < result.mark_ranges.size(); ++i) {
            const LingProcMarkRange r = result.mark_ranges.data()[i];
            ranges.push_back({static_cast<uint64_t>(r.mark_id), r.first_word, r.word_count});
        }
        std::vector<std::vector<uint64_t>> expected;
        for (const auto& m : marks) {
            // Marks without words do not appear in the result; the others keep the order in which
            // they were added.
            if (m.count != 0) {
                expected.push_back({static_cast<uint64_t>(m.id), m.first, m.count});
            }
        }
        EXPECT_EQ(ranges, expected) << cache;
    }
}

TEST(LingProc, LookAlikeFolding) {
    CLingProc proc(vex_default_allocator(), nullptr);
    const LingProcConfig config = Config();
    ASSERT_EQ(proc.Create(&config, 1033, 1049, 0), 0);
    proc.AddFlags(LP_FLAG_LOOK_ALIKE);
    uint32_t plain = 0, digits = 0, cyrillic = 0;
    // Learnt first, so the two disguised spellings must find this id and not get ids of their own.
    ASSERT_EQ(proc.LemmatizeWord(&plain, 1, "good", 4, -1), 1);
    ASSERT_EQ(proc.LemmatizeWord(&digits, 1, "g00d", 4, -1), 1);  // rewritten as gOOd, then lower-cased
    // The literal is split because "\xEEd" would be read as one longer hex escape.
    ASSERT_EQ(proc.LemmatizeWord(&cyrillic, 1, "go\xEE" "d", 4, -1), 1);  // a Cyrillic o
    EXPECT_EQ(digits, plain);
    EXPECT_EQ(cyrillic, plain);
    char text[32];
    ASSERT_GT(proc.GetLemmaText(cyrillic, text, sizeof text), 0);
    EXPECT_STREQ(text, "good");
}

TEST(LingProc, ReadOnlyProcessorForgetsWhatItLearntFromMail) {
    lingtest::Base base;
    {
        CLingProc proc(vex_default_allocator(), nullptr);
        const LingProcConfig config = Config();
        ASSERT_EQ(proc.Create(&config, 1033, 0), 0);
        uint32_t id;
        ASSERT_EQ(proc.LemmatizeWord(&id, 1, "stored", 6, -1), 1);
        ASSERT_EQ(proc.Save(base, false, false), 0);
    }
    fstorage* stored = base.Reopen(false);
    // Given to the processor, the buffers and the result alike, so live_bytes counts the memory of
    // all three.
    vextest::CountingAllocator allocator;
    CLingProc proc(allocator, nullptr);
    ASSERT_EQ(proc.Open(LP_OPEN_READ_ONLY, stored, 1033, 0), 0);
    proc.SetLearnLimit(20000);
    // Taken before any text is processed. The same word ends each text below and has to keep this
    // id, however many learnt words are forgotten.
    uint32_t stored_id = 0;
    ASSERT_EQ(proc.LemmatizeWord(&stored_id, 1, "stored", 6, -1), 1);
    LingProcBuffers buffers(allocator);
    LingProcResult result(allocator);
    // The fixed seed gives the same words in each run, so a failure can be repeated.
    std::mt19937 random(7);
    size_t peak = 0;
    for (int round = 0; round < 60; ++round) {
        std::string text;
        for (int i = 0; i < 5000; ++i) {
            for (int k = 0; k < 8; ++k) {
                text += static_cast<char>('a' + random() % 26);
            }
            text += ' ';
        }
        text += "stored";
        ASSERT_EQ(buffers.SetText(text.data(), text.size(), false), 0);
        ASSERT_EQ(proc.Process(&buffers, &result, 0x80000000u), 0);
        // "stored" is the last token, so its index is one less than the word count.
        const uint64_t last = result.WordCount() - 1;
        EXPECT_EQ(result.GetLemma(last, 0), stored_id);
        char lemma[16];
        // Asked for before the next Process call, while the words learnt from this text can still
        // be resolved.
        ASSERT_GT(proc.GetLemmaText(result.GetLemma(0, 0), lemma, sizeof lemma), 0);
        EXPECT_EQ(std::string(lemma), text.substr(0, 8));
        peak = std::max(peak, allocator.live_bytes());
    }
    // 300,000 new words went through; what stays is bounded by the limit, not by the mail.
    EXPECT_LT(peak, size_t{8} << 20);
}

}  // namespace
