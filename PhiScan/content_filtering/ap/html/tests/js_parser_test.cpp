/*
 * Feeds scripts to the parser one character at a time and compares the pieces its handler
 * receives, which carry a string literal's text with its closing quote but without the opening
 * one. A literal cut off by the end of input shows up only in the recorded trace lines. The
 * remaining tests look at the state machine underneath: how its arena of states grows and shrinks,
 * and that its bottom state cannot be popped.
 */
#include "ap/html/js_parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trace_recorder.h"

namespace {

// Copies each piece out of the pointer and count, so the result does not depend on the parser's
// buffer after the call.
struct Pieces : ap::JSParser::Handler {
    void Text(const wchar_t* text, uint32_t count) override { pieces.emplace_back(text, count); }
    std::vector<std::wstring> pieces;
};

// The inner scope ends the parser before the pieces are returned, so whatever its destructor
// reports is already in the trace when the caller looks.
std::vector<std::wstring> Feed(const std::wstring& script) {
    Pieces handler;
    {
        ap::JSParser parser(handler);
        for (const wchar_t c : script) parser.StateMachineFeed(static_cast<uint32_t>(c));
    }
    return handler.pieces;
}

TEST(JSParser, SendsOnlyStringLiteralText) {
    using P = std::vector<std::wstring>;
    // An escape splits a literal: "ab\"c" arrives as ab with the backslash, then the escaped quote
    // alone, then c with the closing quote.
    const std::vector<std::pair<std::wstring, P>> cases = {
        {L"a = b / c / d;", {}},
        // The regular expression's quote opens nothing.
        {L"r = /a\"b/; s = \"q\"", {L"q\""}},
        {L"// \"hidden\"\nx = 1;", {}},
        {L"/* \"x\" */ \"y\"", {L"y\""}},
        // '!' ends an operand: the slash divides, and the quote after it opens a string.
        {L"x = !/\"/; \"y\"", {L"/; \""}},
        {L"\"ab\\\"c\"", {L"ab\\", L"\"", L"c\""}},
        {L"'it''s'", {L"it'", L"s'"}},
        // The character after the opening slash is never examined.
        {L"/a/\"z\"", {L"z\""}},
        {L"/\\//\"z\"", {}},
        {L"a = /[\\/\"]/; \"k\"", {L"k\""}},
    };
    for (const auto& [script, pieces] : cases) EXPECT_EQ(Feed(script), pieces) << std::string(script.begin(), script.end());
}

TEST(JSParser, CutsLongLiteralsIntoPiecesOfTheBuffer) {
    // The closing quote counts as text: 2501 characters make 1024 + 1024 + 453.
    const auto pieces = Feed(L"\"" + std::wstring(2500, L'w') + L"\"");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], std::wstring(1024, L'w'));
    EXPECT_EQ(pieces[1], std::wstring(1024, L'w'));
    EXPECT_EQ(pieces[2], std::wstring(452, L'w') + L"\"");
}

TEST(JSParser, DropsALiteralCutOffByTheEndWithAWarning) {
    aptest::TraceRecorder trace;
    EXPECT_TRUE(Feed(L"s = 'open text").empty());
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"1SCRIPT STRING 9 chars unflushed"});
    EXPECT_TRUE(Feed(L"x = !/\"/; \"y\"").size() == 1);  // ends in an empty literal: no line
    // Still the one line of the first script, so the second one added none.
    EXPECT_EQ(trace.lines().size(), 1u);
}

// A machine of two state sizes, to show the arena's growth and the stack's floor.
struct TestMachine : util::StateMachine<wchar_t, TestMachine> {
    // The padding alone sets the two sizes apart; no character is ever fed to this machine, so
    // Process has nothing to decide.
    template <size_t kPad>
    struct Padded : State {
        using State::State;
        Transition Process(wchar_t) override { return nullptr; }
        void* pad[kPad];
    };
    using Small = Padded<2>;
    using Big = Padded<60>;
    // Clears the states while the derived machine still exists; the base destructor would run too
    // late for that.
    ~TestMachine() { StateMachineClear(); }
};

TEST(StateMachine, GrowsItsArenaByTheStateSizeAndRefusesToPopTheBottom) {
    TestMachine m;
    const uint32_t small = sizeof(TestMachine::Small), big = sizeof(TestMachine::Big);
    for (int i = 0; i < 50; ++i) m.StateMachinePush<TestMachine::Small>();
    EXPECT_EQ(m.ArenaBlockSizesForTest(), std::vector<uint32_t>{50 * small});
    // State 51 no longer fits, and twice the block of 50 gives room for 100.
    m.StateMachinePush<TestMachine::Small>();
    EXPECT_EQ(m.ArenaBlockSizesForTest(), (std::vector<uint32_t>{50 * small, 100 * small}));
    // With the one above, these fill the second block exactly, so the next push must open a third.
    for (int i = 0; i < 99; ++i) m.StateMachinePush<TestMachine::Small>();
    m.StateMachinePush<TestMachine::Big>();  // twice the previous block is less than 100 big states
    EXPECT_EQ(m.ArenaBlockSizesForTest(), (std::vector<uint32_t>{50 * small, 100 * small, 100 * big}));
    m.StateMachinePop(1);
    m.StateMachinePush<TestMachine::Big>();  // the emptied block is reused
    EXPECT_EQ(m.ArenaBlockSizesForTest().size(), 3u);
    // A block is freed by the pop after the one that emptied it.
    m.StateMachinePop(101);
    // 101 states are one big and 100 small ones: the third block is gone, the second is empty but
    // kept.
    EXPECT_EQ(m.ArenaBlockSizesForTest(), (std::vector<uint32_t>{50 * small, 100 * small}));
    m.StateMachinePop(1);
    EXPECT_EQ(m.ArenaBlockSizesForTest(), std::vector<uint32_t>{50 * small});
    // 49 states are left before this pop and one after it.
    m.StateMachinePop(48);
    try {
        m.StateMachinePop(1);
        FAIL() << "popped the bottom state";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "StateMachine: trying to pop state in depth over the stack");
    }
    // The refused pop left the bottom state in place.
    ASSERT_NE(m.current(), nullptr);
}

TEST(JSParser, KeepsStringStatesInOneGrownBlock) {
    Pieces handler;
    ap::JSParser parser(handler);
    auto& impl = parser.impl();
    const auto first = impl.ArenaBlockSizesForTest();
    ASSERT_EQ(first.size(), 1u);
    for (const wchar_t c : std::wstring(L"'a' 'b' \"c\\d\"")) parser.StateMachineFeed(static_cast<uint32_t>(c));
    const auto grown = impl.ArenaBlockSizesForTest();
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[0], first[0]);
    EXPECT_EQ(grown[1] % 100, 0u);
    // 100 states of this size each have room for more than 1024 characters, so a string state
    // carries its buffer inside itself.
    EXPECT_GT(grown[1], 100 * 1024 * sizeof(wchar_t));
}

}  // namespace
