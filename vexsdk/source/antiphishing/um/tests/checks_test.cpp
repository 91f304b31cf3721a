/*
 * Runs URL checkers and keyword matchers through the public factory interface, from written bases
 * to verdicts and matches. The order is fixed: create a factory for a kind and a mask store, load
 * streams, call Build, then create checkers or matchers. In the verdicts 1 comes from a white
 * item, 2 from a black one and 0 from neither. Many tests repeat their cases for both mask stores,
 * and the tables say where kinds or stores differ. Checkers and matchers reuse their result
 * between calls, so the tests read or copy it before the next call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/urlmasks/ufdb.h"
#include "um/easy.h"
#include "um/error.h"

namespace {

using um::easy::CategoryMatch;
using um::easy::CheckFactoryI;
using um::easy::KeywordMatch;
using vextest::urlmasks::Stream;
using vextest::urlmasks::WriteBase;

// Files are loaded in the given order, all before Build. A failed step is reported, yet the
// factory is still returned and the test goes on.
std::shared_ptr<CheckFactoryI> Built(int kind, int masks, const std::vector<std::string>& files) {
    auto factory = um::easy::CreateCheckFactory(kind, masks);
    for (const auto& f : files) EXPECT_EQ(factory->Load(Stream(f)), 0);
    EXPECT_EQ(factory->Build(), 0);
    return factory;
}

// Category records: 0 one entry, 1 two entries, 2 and 3 one entry. White items carry no set.
const std::string& UrlBase() {
    // Written once and shared by the tests. Links go by position: "nocat.test" is the third hash
    // and takes record 2, "n1.test" and "n2.test" take record 1 and "n3.test" record 3.
    // "both.test" is in the white and the black list, which lets a test see which one wins.
    static const std::string bytes = WriteBase(R"({
        "categories": [[[1,2]], [[3,4],[5,6]], [[9,9]], [[7,8]]],
        "white_hashes": ["both.test", "white.test"],
        "black_hashes": ["both.test", "a.b/x?y", "nocat.test", "192.0.2.7", "black.test", "n1.test", "n2.test",
                         "n3.test"],
        "black_hash_links": [0, 0, 2, 0, 0, 1, 1, 3],
        "black_urls": ["xx.aa.bb"],
        "black_url_links": [1]})");
    return bytes;
}

// Gives the same names for any host and keeps the number of calls and the last host asked, so a
// test can tell whether a checker asked at all.
class Names : public um::easy::HostNameSource {
public:
    explicit Names(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> NamesFor(const std::string& host) override {
        ++calls;
        asked = host;
        return names_;
    }
    int calls = 0;
    std::string asked;

private:
    std::vector<std::string> names_;
};

// The first two bits stand for kinds 0 and 1, the last two for mask stores 0 and 1.
constexpr int kDap = 1, kParCtl = 2, kLegacy = 4, kJoint = 8;
constexpr int kAll = kDap | kParCtl | kLegacy | kJoint;

TEST(UrlCheckers, VerdictsAndCategories) {
    struct Case {
        int variants;  // the kinds and stores it holds for
        std::string url;
        std::vector<std::string> names;
        int verdict;
        std::vector<CategoryMatch> matches;
    };
    // The mask links to a record with two entries, so one hit gives two matches with the same
    // text.
    const std::vector<CategoryMatch> two = {{3, 4, "xx.aa.bb"}, {5, 6, "xx.aa.bb"}};
    // White wins over black and leaves no matches, also when the white item is only the last name
    // of a black IP address. Names are looked up without their final dot. The last two rows show
    // how the kinds differ: kind 0 reports just the address once that is black, while kind 1 goes
    // on through all names and adds the entries of each. The rows for "a.b/x?y" differ too: kind 0
    // finds the entry, kind 1 does not.
    const std::vector<Case> cases = {
        {kAll, "http://both.test/", {}, 1, {}},
        {kAll, "http://yy.aa.bb/", {}, 0, {}},
        {kDap | kParCtl | kLegacy, "http://xx.aa.bb/any/path", {}, 2, two},
        {kDap | kParCtl | kLegacy, "http://www.xx.aa.bb/", {}, 2, two},
        {kDap | kLegacy | kJoint, "s://a.b/x?y", {}, 2, {{1, 2, "a.b/x?y"}}},
        {kParCtl | kLegacy | kJoint, "s://a.b/x?y", {}, 0, {}},
        {kAll, "http://nocat.test/p", {}, 2, {{9, 9, "nocat.test"}}},
        {kAll, "http://192.0.2.7/", {"black.test", "white.test"}, 1, {}},
        {kAll, "http://192.0.2.7/", {"nothing.test"}, 2, {{1, 2, "192.0.2.7"}}},
        {kAll, "http://10.0.0.1/", {"nothing.test", "black.test."}, 2, {{1, 2, "black.test"}}},
        {kDap | kLegacy | kJoint, "http://192.0.2.7/", {"n1.test", "n2.test", "n3.test"}, 2, {{1, 2, "192.0.2.7"}}},
        {kParCtl | kLegacy | kJoint, "http://192.0.2.7/", {"n1.test", "n2.test", "n3.test"}, 2,
         {{1, 2, "192.0.2.7"}, {3, 4, "n1.test"}, {5, 6, "n1.test"}, {3, 4, "n2.test"}, {5, 6, "n2.test"},
          {7, 8, "n3.test"}}},
    };
    for (int kind : {0, 1}) {
        for (int masks : {0, 1}) {
            const int variant = (kind ? kParCtl : kDap) | (masks ? kJoint : kLegacy);
            auto factory = Built(kind, masks, {UrlBase()});
            // One checker serves all rows, so a match left over from one row would show up in the
            // next.
            auto checker = factory->CreateUrlChecker();
            for (const auto& c : cases) {
                // A row runs only if it has both the kind bit and the store bit. Kind 0 with store
                // 1 is 1 | 8 = 9; a row marked 2 | 4 | 8 = 14 shares only 8 with it and is
                // skipped.
                if ((c.variants & variant) != variant) continue;
                Names source(c.names);
                const auto& r = checker->Check(c.url, c.names.empty() ? nullptr : &source);
                EXPECT_EQ(r.verdict, c.verdict) << c.url << " variant " << variant;
                EXPECT_EQ(*r.matches, c.matches) << c.url << " variant " << variant;
            }
        }
    }
}

TEST(UrlCheckers, NamesAreAskedOnlyForIpLiterals) {
    auto factory = Built(1, 0, {UrlBase()});
    auto checker = factory->CreateUrlChecker();
    Names source({"white.test"});
    // A host name is not asked about, nor is a dotted address with a dot at its end. The short
    // hexadecimal form does count as an address, and the source gets it as written, without the
    // port.
    EXPECT_EQ(checker->Check("http://host.test/", &source).verdict, 0);
    EXPECT_EQ(checker->Check("http://1.2.3.4./", &source).verdict, 0);
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(checker->Check("http://0x7f.1:80/a", &source).verdict, 1);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(source.asked, "0x7f.1");
}

TEST(UrlCheckers, SecondCheckStartsEmpty) {
    auto factory = Built(0, 0, {UrlBase()});
    auto checker = factory->CreateUrlChecker();
    // The size is taken before the next call, because the second check empties the list this
    // result points to.
    EXPECT_EQ(checker->Check("http://xx.aa.bb/").matches->size(), 2u);
    const auto& r = checker->Check("http://else.test/");
    EXPECT_EQ(r.verdict, 0);
    EXPECT_TRUE(r.matches->empty());
}

TEST(CheckFactories, KindsAndKeywordMatchers) {
    // Each pair has one value outside 0 and 1, which is enough for the factory to be refused.
    for (auto [kind, masks] : {std::pair{2, 0}, std::pair{0, 2}, std::pair{-1, 1}}) {
        try {
            um::easy::CreateCheckFactory(kind, masks);
            ADD_FAILURE() << kind << " " << masks;
        } catch (const um::Error& e) {
            EXPECT_STREQ(e.what(), "Not implemented yet");
        }
    }
    for (int masks : {0, 1}) {
        auto dap = um::easy::CreateCheckFactory(0, masks);
        try {
            // Kind 0 can be created with either store and throws only when a matcher is asked for.
            // Kind 1 gives a matcher even before anything was loaded or built.
            dap->CreateKeywordMatcher();
            ADD_FAILURE() << masks;
        } catch (const um::Error& e) {
            EXPECT_STREQ(e.what(), "Not supported");
        }
        EXPECT_NE(um::easy::CreateCheckFactory(1, masks)->CreateKeywordMatcher(), nullptr);
    }
}

TEST(CheckFactories, LoadsWhatTheirKindTakes) {
    // A words section of odd size fails only a load that takes the keywords in.
    const std::string bad_words = WriteBase(R"({"words": ["k"], "raw": {"words": "6b0000"}, "black_hashes": ["b.test"]})");
    const std::string bad_magic = WriteBase(R"({"magic": 1, "black_hashes": ["m.test"]})");
    for (int masks : {0, 1}) {
        auto dap = um::easy::CreateCheckFactory(0, masks);
        // Kind 0 leaves the words section unread, so its three bytes do no harm and "b.test" is
        // taken in. The same file gives 2 for kind 1 below.
        EXPECT_EQ(dap->Load(Stream(bad_words)), 0);
        // A file refused for its magic adds nothing, as "m.test" shows later, and the factory can
        // go on loading.
        EXPECT_EQ(dap->Load(Stream(bad_magic)), 1);
        EXPECT_EQ(dap->Load(Stream(UrlBase())), 0);
        EXPECT_EQ(dap->Build(), 0);
        auto checker = dap->CreateUrlChecker();
        EXPECT_EQ(checker->Check("b.test").verdict, 2);
        EXPECT_EQ(checker->Check("m.test").verdict, 0);
        EXPECT_EQ(checker->Check("nocat.test").verdict, 2);
        EXPECT_EQ(um::easy::CreateCheckFactory(1, masks)->Load(Stream(bad_words)), 2);

        // Building without any file is allowed: URLs then get verdict 0 and texts have no matches.
        auto empty = um::easy::CreateCheckFactory(1, masks);
        EXPECT_EQ(empty->Build(), 0);
        EXPECT_EQ(empty->CreateUrlChecker()->Check("http://xx.aa.bb/").verdict, 0);
        const std::string text = "a bet";
        EXPECT_TRUE(empty->CreateKeywordMatcher()->Match(reinterpret_cast<const uint8_t*>(text.data()), 5).empty());
    }
}

TEST(CheckFactories, CheckersOfOneFactoryRunOnManyThreads) {
    auto factory = Built(0, 0, {UrlBase()});
    const std::vector<std::string> urls = {"http://both.test/", "http://xx.aa.bb/p", "s://a.b/x?y", "http://q.test/",
                                           "http://www.xx.aa.bb/"};
    std::vector<int> expected;
    auto single = factory->CreateUrlChecker();
    for (const auto& u : urls) expected.push_back(single->Check(u).verdict);
    // Sized before the threads start, so each thread adds to its own element without a lock and
    // the vector never moves. The main thread reads it after the joins.
    std::vector<int> mismatches(15, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t) {
        // The thread number is captured by value, because the loop changes it while earlier
        // threads still run. Each thread makes its own checker, as a checker keeps its last
        // result; only the built factory is shared.
        threads.emplace_back([&, t] {
            auto checker = factory->CreateUrlChecker();
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < urls.size(); ++i) mismatches[t] += checker->Check(urls[i]).verdict != expected[i];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(15, 0));
}

// Returns a copy, so the matches stay valid when the matcher runs again.
std::vector<KeywordMatch> Find(um::easy::KeywordMatcherI& m, const std::string& text) {
    return m.Match(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(KeywordMatcher, BoundariesStarsAndSets) {
    struct Case {
        std::string layout;
        std::string text;
        std::vector<KeywordMatch> matches;
    };
    const std::string bet = R"("categories": [[[1,2]]], "words": ["bet"])";
    const std::string star = R"("categories": [[[1,2]]], "words": ["*bet"])";
    const std::string both = R"("categories": [[[1,2]], [[3,4],[5,6]]], "words": ["bet", "*bet"], "word_links": [0, 1])";
    // A plain word must have a boundary on both sides. A star in front lifts the left one only:
    // "*bet" is found in "abet b" but not in "a betb". The last field is the offset of the word
    // without its star, so "*abc*", "*bc*" and "*c*" in "zabcd" give 1, 2 and 3. Without leading
    // stars only "abc*" is found in "abcd", since the others would start inside a word. Case is
    // not folded.
    const std::vector<Case> cases = {
        {bet, "a bet b", {{1, 2, "bet", 2}}},
        {bet, "abetb", {}},
        {bet, "bet", {{1, 2, "bet", 0}}},
        {bet, "bet b bet", {{1, 2, "bet", 0}, {1, 2, "bet", 6}}},
        {bet, "BET", {}},
        {star, "abet b", {{1, 2, "*bet", 1}}},
        {star, "a betb", {}},
        {both, "abet", {{3, 4, "*bet", 1}, {5, 6, "*bet", 1}}},
        {both, "bet", {{1, 2, "bet", 0}, {3, 4, "*bet", 0}, {5, 6, "*bet", 0}}},
        {R"("categories": [[[1,2]]], "words": ["abc*", "bc*", "c*"])", "abcd",
         {{1, 2, "abc*", 0}}},
        {R"("categories": [[[1,2]]], "words": ["*abc*", "*bc*", "*c*", "b", "x", "y", "z"])", "zabcd",
         {{1, 2, "*abc*", 1}, {1, 2, "*bc*", 2}, {1, 2, "*c*", 3}}},
    };
    std::string list = "[";
    for (const auto& c : cases) list += (list.size() > 1 ? ", {" : "{") + c.layout + "}";
    const auto files = vextest::urlmasks::WriteBases(list + "]");
    for (size_t i = 0; i < cases.size(); ++i) {
        // Keywords do not depend on the mask store, so both must give the same matches.
        for (int masks : {0, 1}) {
            auto factory = Built(1, masks, {files[i]});
            auto matcher = factory->CreateKeywordMatcher();
            EXPECT_EQ(Find(*matcher, cases[i].text), cases[i].matches) << cases[i].layout << " in " << cases[i].text;
        }
    }
}

TEST(KeywordMatcher, EachMatchReplacesTheList) {
    auto factory = Built(1, 0, {WriteBase(R"({"categories": [[[1,2]]], "words": ["bet"]})")});
    auto matcher = factory->CreateKeywordMatcher();
    const std::string text = "bet bet";
    const auto& first = matcher->Match(reinterpret_cast<const uint8_t*>(text.data()), 7);
    // The returned reference is to the matcher's own list, so it is copied before the second call.
    // That call must give the two hits at 0 and 4 again, not four in all.
    const auto copy = first;
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(matcher->Match(reinterpret_cast<const uint8_t*>(text.data()), 7), copy);
    EXPECT_TRUE(Find(*matcher, "none").empty());
}

}  // namespace

namespace {

TEST(MaskStages, HostBitsAndJointRules) {
    struct Case {
        int masks;
        std::string base;
        std::string url;
        std::vector<std::string> reported;  // mask texts in report order
    };
    const std::string legacy = R"("black_urls": ["a.b", "*.aa.bb", "xx.aa.bb"])";
    const std::string joint = R"("black_urls": ["x.t/a", "x.t/b", "x.t/*", "x.t/d"])";
    const std::string any_host = R"("black_urls": ["*/q", "*/r"])";
    // A host mask must not match inside a path, as "q.t/x.aa.bb" shows. In store 1 a mask counts
    // only when both of its parts match: "y.t/a" has a known path under the wrong host, and
    // "z.t/s" fits the host "*" but no path. Masks that share a host are still reported one by
    // one.
    const std::vector<Case> cases = {
        {0, legacy, "a.b", {"a.b"}},
        {0, legacy, "q.t/x.aa.bb", {}},
        {0, legacy, "xx.aa.bb/p", {"*.aa.bb", "xx.aa.bb"}},
        {1, joint, "x.t/a", {"x.t/*", "x.t/a"}},
        {1, joint, "x.t/c", {"x.t/*"}},
        {1, joint, "y.t/a", {}},
        {1, any_host, "z.t/q", {"*/q"}},
        {1, any_host, "z.t/s", {}},
    };
    std::string list = "[";
    for (const auto& c : cases) list += (list.size() > 1 ? ", {" : "{") + c.base + "}";
    const auto files = vextest::urlmasks::WriteBases(list + "]");
    for (size_t i = 0; i < cases.size(); ++i) {
        auto factory = Built(0, cases[i].masks, {files[i]});
        auto checker = factory->CreateUrlChecker();
        const auto& r = checker->Check(cases[i].url);
        std::vector<std::string> reported;
        for (const auto& m : *r.matches) reported.push_back(m.text);
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, cases[i].reported) << cases[i].url;
        EXPECT_EQ(r.verdict, cases[i].reported.empty() ? 0 : 2) << cases[i].url;
    }
}

}  // namespace
