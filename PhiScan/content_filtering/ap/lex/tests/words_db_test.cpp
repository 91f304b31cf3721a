/*
 * Packs small lexicons into a container, loads them through the real loader and checks what can be
 * looked up afterwards: term records, phrase variants, search kinds, node blocks and size limits.
 * Load hands back a database for inspection, while LoadError turns a failed load into its message.
 * Expected type flags follow line order, since every line read takes the next number of the types
 * entry.
 */
#include "ap/lex/words_db.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ap/error.h"
#include "lexicon_fixture.h"
#include "trace_recorder.h"

namespace {

using lextest::Find;
using lextest::Fixture;
using DB = lex::WordsDB<wchar_t>;

// Errors are not caught here, so a lexicon that unexpectedly fails to load fails the test that
// asked for it.
std::unique_ptr<DB> Load(const Fixture& f) {
    auto db = std::make_unique<DB>();
    db->Load(lextest::Container(f), f.number);
    return db;
}

// The limits are set before loading because they are checked as each record is added. Callers that
// pass none get the real ones.
std::string LoadError(const Fixture& f, uint32_t max_terms = lex::kMaxTermRecords,
                      uint32_t max_phrases = lex::kMaxPhraseEntries) {
    DB db;
    db.SetLimitsForTest(max_terms, max_phrases);
    try {
        db.Load(lextest::Container(f), f.number);
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "loaded";
}

// weight, group, type flags of the term a word ends on; nullopt when it is no term.
using Record = std::optional<std::tuple<int, int, int>>;

// Gives nullopt both for a word that is not in the trie and for a mere prefix, such as "mai" of
// "mail". The fields are widened to int so that they compare with plain literals.
Record Term(const DB& db, std::wstring_view word) {
    const lex::TrieEntry* e = Find(db, word);
    if (!e || !e->HasTerm()) return std::nullopt;
    const lex::TermData& t = db.TermRecord(e->TermIndex());
    return std::make_tuple(int{t.weight}, int{t.group}, int{t.type_flags});
}

TEST(WordsDBLoad, ReadsTermsWeightsGroupsAndTypes) {
    struct Case {
        const char* what;
        Fixture fixture;
        std::string lines_line;
        std::vector<std::pair<std::wstring, Record>> terms;
    };
    // In the first case the empty third line uses up type 3 and stops the reading, so "later" is
    // never loaded. With types "7 x 9" the second line fails on x, and the 9 is never reached, not
    // even by the third line.
    const std::vector<Case> cases = {
        {"types by line, the ending empty line counted",
         {"mail 10 5\nbank\t20  7 trailing words\n\nlater 1 1\n", "1 2 3 4"},
         "3 lines loaded during lex load",
         {{L"mail", std::tuple{10, 5, 1}}, {L"bank", std::tuple{20, 7, 2}}, {L"later", std::nullopt},
          {L"mai", std::nullopt}}},
        {"a first empty line ends the lexicon", {"\nmail 1 1\n"}, "1 lines loaded during lex load",
         {{L"mail", std::nullopt}}},
        {"ASCII capitals fold, the later line wins", {"Mail 10 1\nmAIL 20 2\n\u00c4BC 5 6\n\n"},
         "4 lines loaded during lex load",
         {{L"mail", std::tuple{20, 2, 0}}, {L"\u00c4bc", std::tuple{5, 6, 0}}, {L"\u00e4bc", std::nullopt}}},
        {"a last line without a line feed is absent", {"one 1 1\ntwo 2 2"}, "1 lines loaded during lex load",
         {{L"one", std::tuple{1, 1, 0}}, {L"two", std::nullopt}}},
        {"bytes short of a unit are ignored", {"one 1 1\n", std::nullopt, std::string("\0\0\0", 3)},
         "1 lines loaded during lex load", {{L"one", std::tuple{1, 1, 0}}}},
        {"a clamped weight leaves the group 0", {"big 40000 9\nlow -40000 9\nnone x 9\nbare\n\n"},
         "5 lines loaded during lex load",
         {{L"big", std::tuple{32767, 0, 0}}, {L"low", std::tuple{-32768, 0, 0}}, {L"none", std::tuple{0, 0, 0}},
          {L"bare", std::tuple{0, 0, 0}}}},
        {"a short types entry gives 0 after its end", {"a 1 1\nb 2 2\nc 3 3\n", "4 5"}, "3 lines loaded during lex load",
         {{L"a", std::tuple{1, 1, 4}}, {L"b", std::tuple{2, 2, 5}}, {L"c", std::tuple{3, 3, 0}}}},
        {"an unreadable type number gives 0 from there", {"a 1 1\nb 2 2\nc 3 3\n", "7 x 9"},
         "3 lines loaded during lex load",
         {{L"a", std::tuple{1, 1, 7}}, {L"b", std::tuple{2, 2, 0}}, {L"c", std::tuple{3, 3, 0}}}},
        {"the web lexicon's entry", {"web 3 4\n", "2", "", false, 1}, "1 lines loaded during lex load",
         {{L"web", std::tuple{3, 4, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aptest::TraceRecorder trace;
        const auto db = Load(c.fixture);
        // Compares the whole list, so a second trace line from the load would fail too.
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"0" + c.lines_line});
        for (const auto& [word, record] : c.terms) EXPECT_EQ(Term(*db, word), record) << word.size();
    }
}

TEST(WordsDBLoad, NeedsTheLexiconEntryButNotItsTypes) {
    Fixture missing;
    missing.no_lexicon = true;
    EXPECT_EQ(LoadError(missing), "null readable file");
    EXPECT_EQ(LoadError({"a 1 1\n"}), "loaded");
    // The only line is empty, which ends the lexicon before anything is inserted.
    const auto db = Load({"\n"});
    EXPECT_EQ(db->TermRecordCountForTest(), 1u);  // the zero record alone
    EXPECT_TRUE(db->Root().entries.empty());
}

TEST(WordsDBPhrases, BuildsVariantsOnlyFromWellFormedLines) {
    struct Case {
        const char* lexicon;
        const wchar_t* head;  // null: no phrase entry expected
        size_t variants;
        std::vector<std::pair<std::wstring, Record>> terms;
    };
    // Dropping a phrase leaves traces: its head already got a phrase entry during reading, and its
    // later words became terms with a zero record before the phrase was judged. In "a(0)b" the gap
    // 0 is refused, yet "b" can be found. "(3)b" has nothing before the parenthesis, so no phrase
    // entry is made.
    const std::vector<Case> cases = {
        {"a(0)b 5 1\n", L"a", 0, {{L"b", std::tuple{0, 0, 0}}}},
        {"a(3) 5 1\n", L"a", 0, {}},
        {"(3)b 5 1\n", nullptr, 0, {{L"b", std::tuple{0, 0, 0}}}},
        {"a(3b 5 1\n", L"a", 0, {{L"3b", std::nullopt}}},
        {"a(2)b(3)c 5 1\n", L"a", 1, {{L"b", std::tuple{0, 0, 0}}, {L"c", std::tuple{0, 0, 0}}}},
        {"a(2)b(3c 5 1\n", L"a", 1, {{L"c", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lexicon);
        const auto db = Load({c.lexicon});
        if (c.head) {
            const lex::TrieEntry* head = Find(*db, c.head);
            ASSERT_TRUE(head && head->HasTerm());
            ASSERT_TRUE(head->TermIndex() & lex::kPhraseIndexFlag);
            EXPECT_EQ(db->PhraseVariants(head->TermIndex()).size(), c.variants);
            // No plain line gives the head a record, so it keeps the zero one it was inserted
            // with.
            EXPECT_EQ(db->TermRecord(head->TermIndex()).weight, 0);
        } else {
            EXPECT_EQ(db->PhraseEntryCountForTest(), 0u);
        }
        for (const auto& [word, record] : c.terms) EXPECT_EQ(Term(*db, word), record);
    }
    // A gap that is no number fails the whole load, unlike the malformed lines above, which only
    // lose their variant.
    EXPECT_EQ(LoadError({"a(x)b 5 1\n"}), "bad lexical cast: source type value could not be interpreted as target");
    // A plus sign is accepted, and the lowest 32-bit value still parses; one above the highest,
    // below, does not.
    EXPECT_EQ(LoadError({"a(+4)b 5 1\na(-2147483648)c 1 1\n"}), "loaded");
    EXPECT_EQ(LoadError({"a(2147483648)b 5 1\n"}),
              "bad lexical cast: source type value could not be interpreted as target");
}

TEST(WordsDBPhrases, KeepsVariantsInFileOrderAndAHeadsOwnRecord) {
    const auto db = Load({"Buy(1)now 10 1\nbuy(-2)cheap(3)meds 20 2\nbuy 7 8\nnow 4 4\n\n", "1 2 3 4"});
    const lex::TrieEntry* buy = Find(*db, L"buy");
    ASSERT_TRUE(buy && buy->HasTerm());
    ASSERT_TRUE(buy->TermIndex() & lex::kPhraseIndexFlag);
    EXPECT_EQ(Term(*db, L"buy"), (std::tuple{7, 8, 3}));
    // Plain terms go in before phrase words, and a phrase word that is already a term keeps its
    // record.
    EXPECT_EQ(Term(*db, L"now"), (std::tuple{4, 4, 4}));
    const auto& variants = db->PhraseVariants(buy->TermIndex());
    ASSERT_EQ(variants.size(), 2u);
    ASSERT_EQ(variants[0].words.size(), 1u);
    EXPECT_EQ(variants[0].words[0].gap, 1);
    EXPECT_EQ(variants[0].words[0].length, 3);
    // Compares addresses: a phrase word points at the very trie entry that a lookup finds.
    EXPECT_EQ(variants[0].words[0].entry, Find(*db, L"now"));
    EXPECT_EQ(variants[0].record.weight, 10);
    EXPECT_EQ(variants[0].record.type_flags, 1);
    ASSERT_EQ(variants[1].words.size(), 2u);
    EXPECT_EQ(variants[1].words[0].gap, -2);
    EXPECT_EQ(variants[1].words[0].entry, Find(*db, L"cheap"));
    EXPECT_EQ(variants[1].words[1].gap, 3);
    EXPECT_EQ(variants[1].words[1].entry, Find(*db, L"meds"));
    EXPECT_EQ(variants[1].record.group, 2);
}

// One line for each suffix character, so the prefix's last character gets exactly these children.
std::string Terms(const std::string& prefix, const std::string& suffixes) {
    std::string text;
    for (const char c : suffixes) text += prefix + c + " 1 1\n";
    return text;
}

TEST(WordsDBTrie, ChoosesEachEntrysSearchKindFromItsChildren) {
    // "x" has a, b, c without a gap: Range. "z" has 8 children with gaps, still Linear, and "w"
    // has 9, so Binary. "r" has 20 neighbours in a row, and Range wins over the count.
    const auto db = Load({Terms("x", "cab") + Terms("y", "a") + Terms("z", "acegikmo") + Terms("w", "acegikmoq") +
                          Terms("r", "abcdefghijklmnopqrst") + Terms("v", "acegikmoqsuw")});
    const std::vector<std::pair<std::wstring, lex::SearchKind>> kinds = {
        {L"x", lex::SearchKind::Range},  {L"y", lex::SearchKind::Single}, {L"z", lex::SearchKind::Linear},
        {L"w", lex::SearchKind::Binary}, {L"r", lex::SearchKind::Range},  {L"xa", lex::SearchKind::Binary},
        {L"v", lex::SearchKind::Binary},
    };
    for (const auto& [word, kind] : kinds) {
        const lex::TrieEntry* e = Find(*db, word);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Kind(), kind) << static_cast<char>(word[0]);
        EXPECT_EQ(e->info & 0xFF, static_cast<uint32_t>(kind));
    }
    // Binary has the value 0, which is also what an entry without children keeps, as no kind is
    // ever computed for it.
    EXPECT_EQ(Find(*db, L"xa")->info & 0xFF, 0u);  // no child
    // Every search kind finds what is there and nothing else.
    for (const char* word : {"xa", "xb", "xc", "ya", "zo", "wq", "rt", "ra", "vw"}) EXPECT_TRUE(Term(*db, std::wstring(word, word + 2)));
    // Misses just below, just above and between the children. The backquote is the character
    // before 'a', the case where the Range subtraction wraps around.
    for (const char* word : {"xd", "x`", "yb", "zb", "wb", "ru", "r`", "vv"}) EXPECT_EQ(Find(*db, std::wstring(word, word + 2)), nullptr);
}

TEST(WordsDBTrie, TakesNodesFromDoublingBlocksUpToTheCap) {
    std::string text;
    // Each of the 40000 first characters needs a node for its 'a'; with the root that makes 40001
    // nodes.
    for (int i = 0; i < 40000; ++i) {
        const uint32_t c = 0x20000 + static_cast<uint32_t>(i);
        // UTF-8 of a four-byte character, then 'a': every line makes one node.
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
        text += "a 1 1\n";
    }
    const auto db = Load({text});
    // The blocks from 10 to 10240 hold 20470 nodes. One block of 12000 brings that to 32470, still
    // too few, so a second is opened.
    EXPECT_EQ(db->NodePoolBlockSizesForTest(),
              (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 12000, 12000}));
    // The last term is reachable through the newest block, while the root still sits in the first.
    EXPECT_TRUE(Term(*db, std::wstring{static_cast<wchar_t>(0x20000 + 39999), L'a'}));
    EXPECT_EQ(DB().NodePoolBlockSizesForTest(), std::vector<uint32_t>{10});
}

TEST(WordsDBLimits, RefusesALexiconTheTermIndexCannotAddress) {
    // Both kinds end at index 0x7FFFFF. Terms have one fewer to give because index 0 is the zero
    // record.
    EXPECT_EQ(lex::kMaxTermRecords, 0x7FFFFFu);
    EXPECT_EQ(lex::kMaxPhraseEntries, 0x800000u);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "t" + std::to_string(i) + " 1 1\n";
    // The zero record is not counted against the limit, so 100 terms fit and the next one fails.
    EXPECT_EQ(LoadError({hundred}, 100), "loaded");
    EXPECT_EQ(LoadError({hundred + "one_more 1 1\n"}, 100), "lexicon: too many terms");
    // A phrase's later word is a term too.
    EXPECT_EQ(LoadError({hundred + "zz(1)new 1 1\n"}, 100), "lexicon: too many terms");
    // Each head takes one phrase entry. Their later words are heads as well and add no term, so
    // only the phrase limit is tested.
    EXPECT_EQ(LoadError({"a(1)b 1 1\nb(1)a 1 1\n"}, 100, 2), "loaded");
    EXPECT_EQ(LoadError({"a(1)b 1 1\nb(1)a 1 1\nc(1)a 1 1\n"}, 100, 2), "lexicon: too many phrases");
}

}  // namespace
