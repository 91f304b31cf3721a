/*
 * Checks the reference table, its lookup and the ASCII character tests against outside data and
 * hand-picked edge cases. The names come from a list file and their code points from a Python
 * child process, so the table is not compared with a copy of itself. The run therefore needs
 * python3 on the path and ENTITY_NAMES_FILE defined as a string literal.
 */
#include "ap/html/html_entities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Python's own table of HTML 4 references is the oracle for the names the map must hold.
std::map<std::string, uint32_t> PythonCodePoints() {
    // The path is pasted between single quotes for the shell, so it must not contain one itself. A
    // name Python does not know raises an error there and gives a nonzero exit status.
    const std::string command =
        "python3 -c 'import html.entities as h, sys\n"
        "for n in open(sys.argv[1]).read().split(): print(n, h.name2codepoint[n])' '" ENTITY_NAMES_FILE "'";
    std::map<std::string, uint32_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    // The empty map then fails the caller's size assertion, so a pipe that cannot be opened is not
    // passed over.
    if (!pipe) return out;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::istringstream lines(text);
    std::string name;
    for (uint32_t code; lines >> name >> code;) out[name] = code;
    return out;
}

TEST(HtmlEntityMap, HoldsExactlyTheListedNamesWithPythonsCodePointsButNbspIsASpace) {
    std::ifstream list(ENTITY_NAMES_FILE);
    std::vector<std::wstring> golden;
    for (std::string name; list >> name;) golden.push_back(Wide(name));
    ASSERT_EQ(golden.size(), 124u);
    std::vector<std::wstring> table;
    for (const auto& e : ap::HtmlEntityMap) table.emplace_back(e.name);
    EXPECT_EQ(table, golden);  // in table order, which is the search order
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));

    const auto python = PythonCodePoints();
    ASSERT_EQ(python.size(), 124u);
    // Python gives 160 for nbsp, the one name where the table differs on purpose.
    for (const auto& [name, code] : python)
        EXPECT_EQ(ap::LookupHtmlEntity(Wide(name)), name == "nbsp" ? 32u : code) << name;
}

TEST(LookupHtmlEntity, RefusesOtherNamesAndMalformedNumbers) {
    // The number cases sit on both sides of the length limits: #9999 and #xfff pass, #12345 and
    // #x1000 are one digit too long. Names are case-sensitive, so amp is found and AMP is not.
    const std::vector<std::pair<std::wstring, uint32_t>> cases = {
        {L"amp", 38},     {L"Auml", 196},   {L"auml", 228},  {L"quot", 0},  {L"copy", 0},  {L"AMP", 0},
        {L"Amp", 0},      {L"", 0},         {L"#65", 65},    {L"#x41", 65}, {L"#x4F", 79}, {L"#x4f", 79},
        {L"#9999", 9999}, {L"#xfff", 4095}, {L"#X41", 0},    {L"#12345", 0}, {L"#x1000", 0}, {L"#6a", 0},
        {L"#", 0},        {L"#x", 0},       {L"#-1", 0},     {L"amp;", 0},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(ap::LookupHtmlEntity(name), code) << std::string(name.begin(), name.end());
}

TEST(AsciiHelpers, FoldAndClassifyOnlyAscii) {
    EXPECT_EQ(ap::AsciiToLower(90), 122);
    EXPECT_EQ(ap::AsciiToLower(65), 97);
    for (wchar_t c : {196, 91, 64, 97, 0x130}) EXPECT_EQ(ap::AsciiToLower(c), c) << int{c};
    for (wchar_t c : {32, 9, 10, 13}) EXPECT_TRUE(ap::IsHtmlSpace(c)) << int{c};
    for (wchar_t c : {11, 12, 160, 0}) EXPECT_FALSE(ap::IsHtmlSpace(c)) << int{c};
    EXPECT_TRUE(ap::IsAsciiAlnum(L'z') && ap::IsAsciiAlnum(L'A') && ap::IsAsciiAlnum(L'9'));
    // The first six are the direct neighbours of the ranges A-Z, a-z and 0-9, where an off-by-one
    // bound would show.
    for (wchar_t c : {L'@', L'[', L'`', L'{', L'/', L':', wchar_t(0xE4)}) EXPECT_FALSE(ap::IsAsciiAlnum(c)) << int{c};
    EXPECT_FALSE(ap::IsAsciiLetter(L'5'));
    EXPECT_FALSE(ap::IsAsciiDigit(L'a'));
}

}  // namespace
