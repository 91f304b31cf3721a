/*
 * Checks the HTML reader by the events it sends. Parse feeds a text one character at a time to
 * ap::HtmlParser, flushes it and returns a Log with one line for each event, which most tests
 * compare with a fixed list. The script scanner and arena tests drive ap::HtmlParser_ParserImpl
 * directly, because they need its states and block sizes. The arena tests depend on the size of a
 * text state, so a change to that state or to the run length shows up in them.
 */
#include "html_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ap/error.h"

namespace {

using Attributes = ap::HtmlParser_ParserImpl::Attributes;

// Every event as one line of text.
struct Log : ap::HtmlParser::Handler {
    void OnOpenTag(const std::wstring& name, const Attributes& attributes) override {
        std::wstring line = L"open " + name + L" [";
        // Values are logged as received, with their quotes, so the expected lines show that the
        // reader does not strip them.
        for (const auto& [n, v] : attributes) line += L"(" + n + L"," + v + L")";
        events.push_back(line + L"]");
    }
    void OnCloseTag(const std::wstring& name) override { events.push_back(L"close " + name); }
    void OnText(const wchar_t* chars, uint32_t count) override {
        // The count sets the length; the run is not taken to end at a null character.
        events.push_back(L"text " + std::wstring(chars, count));
        runs.push_back(count);
    }
    void OnScriptString(const wchar_t* chars, uint32_t count) override {
        events.push_back(L"js " + std::wstring(chars, count));
    }
    std::vector<std::wstring> events;
    std::vector<uint32_t> runs;
};

// Script content as one event per element, to check what the scanner receives.
struct RawScript : ap::HtmlParser_ParserImpl::JSHandlerCreator, ap::HtmlParser_ParserImpl::JSHandler {
    // One object serves all script elements, with a new string for each. It lives on the test's
    // stack, so the parser must not delete what it gets from here.
    JSHandler* Create() override {
        texts.emplace_back();
        return this;
    }
    void OnChar(wchar_t ch) override { texts.back().push_back(ch); }
    // The mark tells a closed script element from one cut off by the end of input.
    void End() override { texts.back() += L"|end"; }
    std::vector<std::wstring> texts;
};

Log Parse(const std::wstring& html, bool scripts = false) {
    Log log;
    ap::HtmlParser parser(&log, scripts);
    for (const wchar_t c : html) parser.Feed(c);
    // Text is held until its run is full or something ends it, so a short text at the end of the
    // input comes out only here.
    parser.Flush();
    return log;
}

using Events = std::vector<std::wstring>;

// Attribute names are lowered, while tag names keep their case. A name without a value runs into
// the next one, so b c=d becomes bc with value d. A slash before the closing bracket adds a close
// event. A tag cut off by the end of input gives no event.
TEST(HtmlParser, EventTable) {
    // A script string is logged with its closing quote. The end of a script is matched in either
    // case but reported as script in lower case, and a blank before the bracket, as in </script >,
    // does not end it. Style content and comment text give no events.
    const std::vector<std::pair<std::wstring, Events>> cases = {
        {L"a<b>c</b>", {L"text a", L"open b []", L"text c", L"close b"}},
        {L"<A HREF='x' Target=_top>", {L"open A [(href,'x')(target,_top)]"}},
        {L"<a b c=d>", {L"open a [(bc,d)]"}},
        {L"<input readonly disabled>", {L"open input [(readonlydisabled,)]"}},
        {L"<br/>", {L"open br []", L"close br"}},
        {L"<br />", {L"open br []", L"close br"}},
        {L"<a href=x/>", {L"open a [(href,x)]", L"close a"}},
        {L"<a t=\"1>2\">", {L"open a [(t,\"1>2\")]"}},
        {L"</>", {L"close "}},
        {L"<>", {L"open  []"}},
        {L"<!-- x -->y", {L"open !-- []", L"text y"}},
        {L"<!-->y", {L"open !-- []", L"text y"}},
        {L"<!--->y", {L"open !-- []", L"text y"}},
        {L"<!-- a -- b --->y", {L"open !-- []", L"text y"}},
        {L"<script>var s='a<b';</script>x", {L"open script []", L"js a<b'", L"close script", L"text x"}},
        {L"<script>'q'</SCRIPT>", {L"open script []", L"js q'", L"close script"}},
        {L"<ScRiPt>'q'</ScRiPt>", {L"open ScRiPt []", L"js q'", L"close script"}},
        {L"<script>'q'</script >", {L"open script []", L"js q'"}},
        {L"<script/>x", {L"open script []", L"close script", L"text x"}},
        {L"<style>p{color:red}<b></style>z", {L"open style []", L"close style", L"text z"}},
        {L"x<a href", {L"text x"}},
        {L"x<a href='y", {L"text x"}},
        {L"x<!-- y", {L"text x", L"open !-- []"}},
        {L"<style>a</sty", {L"open style []"}},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(Parse(html, true).events, expected) << std::string(html.begin(), html.end());
}

TEST(HtmlParser, TextRunsAndNamesAreCutAt1024) {
    const Log text = Parse(std::wstring(1025, L'x'));
    // 1025 characters fill one run of 1024, and the flush sends the one left over.
    EXPECT_EQ(text.runs, (std::vector<uint32_t>{1024, 1}));
    const Log tag = Parse(L"<" + std::wstring(1100, L'n') + L" a=b>");
    ASSERT_EQ(tag.events.size(), 1u);
    // The last 76 characters of the name are dropped, and the attribute after it is still read.
    EXPECT_EQ(tag.events[0], L"open " + std::wstring(1024, L'n') + L" [(a,b)]");
}

TEST(HtmlParser, ScriptScannerSeesContentWithFailedCloseSequence) {
    Log log;
    RawScript scripts;
    ap::HtmlParser_ParserImpl impl(log, &scripts);
    // The < in a<b starts a possible close sequence that fails at b, and both characters must
    // still reach the scanner. In the second script the input ends inside such a sequence, so
    // </scrip is not passed on and no end is reported.
    for (const wchar_t c : std::wstring(L"<script>var s='a<b';</script><script>x</scrip")) impl.StateMachineFeed(c);
    static_cast<ap::HtmlParser_ParserImpl::state_t*>(impl.current())->Flush();
    EXPECT_EQ(scripts.texts, (std::vector<std::wstring>{L"var s='a<b';|end", L"x"}));
}

TEST(HtmlParser, RefusesNullHandler) {
    try {
        ap::HtmlParser parser(nullptr, true);
        // Without this the test would pass if nothing were thrown.
        FAIL();
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "HtmlParser(): null handler");
    }
}

TEST(HtmlParser, ArenaStaysInItsFirstBlock) {
    struct Null : ap::HtmlParser::Handler {
        void OnOpenTag(const std::wstring&, const Attributes&) override {}
        void OnCloseTag(const std::wstring&) override {}
        void OnText(const wchar_t*, uint32_t) override {}
        void OnScriptString(const wchar_t*, uint32_t) override {}
    } null;
    ap::HtmlParser parser(&null, true);
    // Mixes nested quotes, a tag inside a comment, a false close in style, and stray brackets that
    // run into the next copy, so states that are pushed and not popped would pile up.
    const std::wstring unit = L"<div a='<b c=\"<i>\"' d=e f><!-- <p> --><script>'<'</script><style><</style><<<=";
    size_t most = 0;
    for (size_t fed = 0; fed < (1u << 20);) {
        for (const wchar_t c : unit) parser.Feed(c);
        fed += unit.size();
        // The peak is kept because the arena can shrink back, and a single reading at the end
        // could miss growth.
        most = std::max(most, parser.ArenaBlockCountForTest());
    }
    parser.Flush();
    EXPECT_EQ(most, 1u);
}

TEST(HtmlParser, FirstArenaBlockHoldsFiftyTextStates) {
    Log log;
    ap::HtmlParser_ParserImpl impl(log, nullptr);
    const auto sizes = impl.ArenaBlockSizesForTest();
    ASSERT_EQ(sizes.size(), 1u);
    // A text state is its 1024-character buffer and a little more.
    EXPECT_EQ(sizes[0] % 50, 0u);
    EXPECT_GT(sizes[0] / 50, 1024 * sizeof(wchar_t));
    // With a 4-byte wchar_t a state takes more than 4096 and less than 4160 bytes, which leaves
    // under 64 for everything but the buffer.
    EXPECT_LT(sizes[0] / 50, 1024 * sizeof(wchar_t) + 64);
}

// A state the grammar never pushes, to drive the arena past its first block.
struct Filler : ap::HtmlParser_ParserImpl::state_t {
    using state_t::state_t;
    // The test only pushes and pops fillers and feeds no characters, so this is not reached.
    ap::HtmlParser_ParserImpl::Transition Process(wchar_t) override { return nullptr; }
};

TEST(HtmlParser, ArenaGrowsByTheRuleAndShrinksBack) {
    Log log;
    ap::HtmlParser_ParserImpl impl(log, nullptr);
    const uint32_t first = impl.ArenaBlockSizesForTest()[0];
    uint32_t pushed = 0;
    // The count includes the filler that opened the second block, so popping that many leaves the
    // stack as the constructor made it.
    while (impl.ArenaBlockSizesForTest().size() == 1) {
        impl.StateMachinePush<Filler>();
        ++pushed;
    }
    // The next block is twice the first, which is more than 100 fillers.
    EXPECT_EQ(impl.ArenaBlockSizesForTest(), (std::vector<uint32_t>{first, 2 * first}));
    impl.StateMachinePop(pushed);
    EXPECT_EQ(impl.ArenaBlockSizesForTest().size(), 1u);
    // One more pop would go below the state the constructor left, and it is refused.
    EXPECT_THROW(impl.StateMachinePop(1), std::runtime_error);
}

TEST(HtmlParser, AttributeHelpers) {
    const Attributes attributes = {{L"alt", L"1"}, {L"src", L"2"}, {L"alt", L"3"}};
    EXPECT_EQ(ap::HtmlParser_ParserImpl::FindAttribute(attributes, L"alt")->second, L"1");
    // Names match whole, so al does not find alt; for a repeated name the first one wins.
    EXPECT_EQ(ap::HtmlParser_ParserImpl::FindAttribute(attributes, L"al"), attributes.end());
    using U = std::pair<std::wstring, std::wstring>;
    // Quotes go only as a matching pair. A lone quote is its own first and last character, so it
    // needs the length check to stay.
    for (const auto& [in, out] : {U{L"'x'", L"x"}, U{L"\"x\"", L"x"}, U{L"'x\"", L"'x\""}, U{L"'", L"'"}, U{L"''", L""}})
        EXPECT_EQ(ap::HtmlParser_ParserImpl::UnquoteValue(in), out);
}

}  // namespace
