#include "ap/html/css_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Reports : ap::CSSParser::Handler {
    void RuleName(const std::wstring& s) override { out.push_back(L"rule " + s); }
    void PropertyName(const std::wstring& s) override { out.push_back(L"name " + s); }
    void PropertyValue(const std::wstring& s) override { out.push_back(L"value " + s); }
    std::vector<std::wstring> out;
};

std::vector<std::wstring> Feed(const std::wstring& text) {
    Reports handler;
    ap::CSSParser parser(handler);
    for (const wchar_t c : text) parser.StateMachineFeed(static_cast<uint32_t>(c));
    return handler.out;
}

TEST(CSSParser, ReportsSelectorsNamesAndValuesAsWritten) {
    using R = std::vector<std::wstring>;
    const std::vector<std::pair<std::wstring, R>> cases = {
        {L"p { color : red ; margin:0}", {L"rule p", L"name color", L"value  red ", L"name margin", L"value 0"}},
        {L".x{a:b}", {L"rule .x", L"name a", L"value b"}},
        {L"div {}", {L"rule div"}},
        // The ';' of a character reference does not end the value.
        {L"a{b:c&amp;d;e:f}", {L"rule a", L"name b", L"value c&amp;d", L"name e", L"value f"}},
        // After seven characters the reference is given up and ';' ends the declaration.
        {L"a{b:&abcdefgh;c}", {L"rule a", L"name b", L"value &abcdefgh", L"name c"}},
        {L"a{:x}", {L"rule a", L"name ", L"value x"}},
        // A style attribute, fed as the body of a rule named a: its value is never ended.
        {L"a{color:red", {L"rule a", L"name color"}},
        {L"h1  {", {L"rule h1"}},
        {L"  h1 h2\t{x y:1}\n.b{c:d}", {L"rule h1 h2", L"name x", L"value 1", L"rule .b", L"name c", L"value d"}},
    };
    for (const auto& [text, reports] : cases) EXPECT_EQ(Feed(text), reports) << std::string(text.begin(), text.end());
}

TEST(CSSParser, HoldsItsDeepestStackInTheFirstBlock) {
    Reports handler;
    ap::CSSParser parser(handler);
    for (const wchar_t c : std::wstring(L"a { b : &c")) parser.StateMachineFeed(static_cast<uint32_t>(c));
    EXPECT_EQ(parser.impl().ArenaBlockSizesForTest().size(), 1u);
}

}  // namespace
