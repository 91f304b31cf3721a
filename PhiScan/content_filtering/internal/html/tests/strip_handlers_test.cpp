/*
 * Checks how a parsed page is divided into visible text and script text. Characters are fed one at
 * a time to an HtmlParser, which drives a JsUnstripHandler; that handler passes readable text to
 * one consumer and unescaped script literals to another. Recording consumers keep what arrives, so
 * each table compares plain strings. Some tests call the handler directly to leave the parser out.
 */
#include "strip_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/error.h"

namespace {

// Word breaks shown as '|'.
struct Text : ap::HtmlStripHandler::TextHandlerI {
    void OnChar(wchar_t ch) override { text.push_back(ch); }
    void End() override { text.push_back(L'|'); }
    std::wstring text;
};

struct Script : ap::JsUnstripHandler::JsTextHandlerI {
    void OnChar(wchar_t ch) override { text.push_back(ch); }
    std::wstring text;
};

// Runs a whole page through parser and handler and returns the visible text. Flush is needed at
// the end, because input held back until more characters arrive would otherwise be missing.
std::wstring Strip(const std::wstring& html, std::wstring* script = nullptr) {
    Text text;
    Script js;
    ap::JsUnstripHandler handler(&js, &text);
    ap::HtmlParser parser(&handler, true);
    for (const wchar_t c : html) parser.Feed(c);
    parser.Flush();
    if (script) *script = js.text;
    return text.text;
}

TEST(HtmlStripHandler, VisibleTextTable) {
    // An entity is decoded only with its semicolon; otherwise its letters come out as written, and
    // a lone ampersand right before another is dropped. Attribute text such as alt is set between
    // breaks with its quotes kept. Script and style contents vanish, leaving one break for each
    // tag.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"AT&amp;T", L"AT&T"},
        {L"&amp x", L"&amp x"},
        {L"&#65;", L"A"},
        {L"&nosuch;", L"&nosuch;"},
        {L"&abcdefghijk;", L"&abcdefghijk;"},
        {L"&&amp;", L"&"},
        {L"x<b>y</b>z", L"xyz"},
        {L"x<SPAN>y</Font>z", L"xyz"},
        {L"x<br>y", L"x|y"},
        {L"x</p>y", L"x|y"},
        {L"<img src=a.gif alt='Log in'>", L"|'Log in'|"},
        {L"<input type=text>", L"|"},
        {L"<input value=&lt;ok>", L"|<ok|"},
        {L"<meta name='DESCRIPTION' content='Your bank'>", L"|'Your bank'|"},
        {L"<meta name=keywords content=x>", L"|"},
        {L"a<script>document.write('hidden')</script>b", L"a||b"},
        {L"a<style>p{}</style>b", L"a||b"},
        {L"x&amp<p>", L"x&amp|"},
    };
    for (const auto& [html, expected] : cases)
        EXPECT_EQ(Strip(html), expected) << std::string(html.begin(), html.end());
}

TEST(HtmlStripHandler, EleventhEntityLetterGivesUp) {
    // Given up at the eleventh letter, so the ';' after it is plain text and "&amp;" later still works.
    EXPECT_EQ(Strip(L"&abcdefghijkl&amp;"), L"&abcdefghijkl&");
}

TEST(JsUnstripHandler, UnescapeTable) {
    // A percent escape with a bad digit is copied as it stands, but a second percent sign drops
    // the first. A backslash before x is simply removed, since that form is not decoded, and an
    // escape cut off by the end of the run yields nothing.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"%41\\u0042\\tC", L"AB\tC"},
        {L"%4G", L"%4G"},
        {L"%%", L"%"},
        {L"%4%", L"4%"},
        {L"\\x41", L"x41"},
        {L"\\u12'", L"\\u12'"},
        {L"\\b\\n\\r", L"\b\n\r"},
        {L"%4", L""},
    };
    for (const auto& [run, expected] : cases) {
        // New consumers and a new handler for each row, so a half-read escape cannot run into the
        // next one.
        Text text;
        Script js;
        ap::JsUnstripHandler handler(&js, &text);
        handler.OnScriptString(run.data(), static_cast<uint32_t>(run.size()));
        EXPECT_EQ(js.text, expected) << std::string(run.begin(), run.end());
        EXPECT_TRUE(text.text.empty());
    }
}

TEST(JsUnstripHandler, CountsEscapesAcrossScripts) {
    Text text;
    Script js;
    ap::JsUnstripHandler handler(&js, &text);
    const std::wstring run = L"%41\\u0042\\tC";
    handler.OnScriptString(run.data(), static_cast<uint32_t>(run.size()));
    // Four characters come out, A, B, tab and C, and three of them were written as escapes.
    EXPECT_EQ(handler.GetCounts(), (std::pair<uint32_t, uint32_t>{4, 3}));
    // Attached straight to the scanner, through the parser's literals.
    std::wstring script;
    EXPECT_EQ(Strip(L"<script>s='%41';</script>", &script), L"||");
    // The literal arrives with its closing quote but without the opening one, and the code around
    // it is not passed on.
    EXPECT_EQ(script, L"A'");
}

TEST(HtmlStripHandler, RefusesNullConsumer) {
    try {
        ap::JsUnstripHandler handler(nullptr, nullptr);
        FAIL();
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "HtmlSplitHandler: Invalid TextHandlerI ptr");
    }
}

}  // namespace
