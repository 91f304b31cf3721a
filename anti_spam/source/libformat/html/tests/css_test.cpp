/*
 * Checks the style engine from declarations up to whole elements: which colours, flags and sizes a
 * text sets, how rules merge into a sheet, which rule wins for an element, and how far apart two
 * colours are. The sheet tests share a fixture that blanks comments before parsing, as the parser
 * is given text without them. That fixture allocates through a counting allocator and expects no
 * live block once the sheet is released, so each sheet test is also a leak test. The colour
 * difference is held against published pairs, then against black, white and near greys.
 */
#include <gtest/gtest.h>

#include <string>

#include "DIdavo/VEXError.h"
#include "css/CssReader.h"
#include "testing/engine/counting_allocator.h"

namespace {

using zel::CssStyle;

// Starts from a default style, so a field the text does not set comes back as kCssUnsetColor or 0.
// The explicit length means the parser must stop at the end of the string, not at a NUL.
CssStyle Declarations(const std::string& text) {
    CssStyle s;
    zel::ParseCssDeclarations(text.data(), static_cast<int64_t>(text.size()), &s);
    return s;
}

TEST(CssDeclarations, ColoursFlagsAndSizes) {
    // Sizes are values of one two-bit field (kCssSizeMask), not separate flags: 0x10 tiny, 0x20
    // small, 0x30 normal, and 0 when no size was declared. Units matter: 1.5mm is about 4.25pt and
    // counts as tiny, 0.3cm is about 8.5pt and counts as small. Out-of-range channels clamp, so
    // rgb(300, 0, 0) gives 0xFF0000, and a percent sign is passed over, so 10% gives 0x0A. The
    // 0x0000E0 for "grey" is what the digits 0, 0, e, 0 give.
    const struct {
        std::string text;
        uint32_t color, background, flags;
    } cases[] = {
        {"color:#FFF", 0xFFFFFF, zel::kCssUnsetColor, 0},
        {"color:#fff;display:none", 0xFFFFFF, zel::kCssUnsetColor, 0x2},
        {"COLOR: Red", 0xFF0000, zel::kCssUnsetColor, 0},
        {"color: rgb(300, 0, 0)", 0xFF0000, zel::kCssUnsetColor, 0},
        {"color: RGB(1,2,3)", 0x010203, zel::kCssUnsetColor, 0},
        {"color: rgb(10%, 0 x, 5)", 0x0A0005, zel::kCssUnsetColor, 0},
        {"color: grey", 0x0000E0, zel::kCssUnsetColor, 0},
        {"color: lightgrey", 0xD3D3D3, zel::kCssUnsetColor, 0},
        {"color: feldspar", 0xD19275, zel::kCssUnsetColor, 0},
        {"color: lightgray", 0x000000, zel::kCssUnsetColor, 0},  // not a name: no hex digit in it
        {"background: none repeat", zel::kCssUnsetColor, 0xFFFFFF, 0},
        {"background-color : #123456 ; visibility: collapse", zel::kCssUnsetColor, 0x123456, 0x1},
        {"visibility:hidden", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x1},
        {"visibility:hidden !important", zel::kCssUnsetColor, zel::kCssUnsetColor, 0},
        {"display: NONE", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x2},
        {"color red; display:none", zel::kCssUnsetColor, zel::kCssUnsetColor, 0},  // stops at the bad name
        {"display:none; color", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x2},
        {"z-index:1;position:absolute;overflow:hidden", zel::kCssUnsetColor, zel::kCssUnsetColor, 0},
        {"font-size:0", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x10},
        {"font-size:0em", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x10},
        {"font-size:5px", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x10},
        {"font-size:8pt", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x20},
        {"font-size:11px", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
        {"font-size:.5pt", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
        {"font-size:x-small", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x20},
        {"font-size:1.5mm", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x10},
        {"font-size:0.3cm", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x20},
        {"font-size:3em", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
        {"font-size:3p", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
        {"font-size:", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
        {"font-size:1px;font-size:20px", zel::kCssUnsetColor, zel::kCssUnsetColor, 0x30},
    };
    for (const auto& c : cases) {
        const CssStyle s = Declarations(c.text);
        EXPECT_EQ(s.color, c.color) << c.text;
        EXPECT_EQ(s.background, c.background) << c.text;
        EXPECT_EQ(s.flags, c.flags) << c.text;
    }
}

TEST(CssColors, NameTableIsSortedAndHoldsItsRows) {
    // Asserted, because a wrong count makes the walk below meaningless. Adding or removing a
    // colour name means changing this number too.
    ASSERT_EQ(zel::CssColorNameCount(), 143);
    uint32_t v = 0;
    for (int64_t i = 1; i < zel::CssColorNameCount(); ++i) {
        // Strictly less, so a duplicate name fails as well as one out of order. The value written
        // to v is not looked at here.
        EXPECT_LT(std::string(zel::CssColorName(i - 1, &v)), std::string(zel::CssColorName(i, &v)));
    }
    EXPECT_EQ(zel::LookupCssColor("AliceBlue", -1), 0xF0F8FFu);
    EXPECT_EQ(zel::LookupCssColor("yellowgreen", -1), 0x9ACD32u);
    EXPECT_EQ(zel::LookupCssColor("lightslateblue", -1), 0x8470FFu);
    EXPECT_EQ(zel::LookupCssColor("violetred", -1), 0xD02090u);
    // Blanks alone count as an empty text and give the unset colour, while a lone "#" further down
    // gives black (0). The two must stay apart, since unset means that no colour was declared.
    EXPECT_EQ(zel::LookupCssColor("   ", -1), zel::kCssUnsetColor);
    // Three digits are doubled one by one: a, b, c become AA, BB, CC. Leading blanks are skipped
    // first.
    EXPECT_EQ(zel::LookupCssColor("  #abc", -1), 0xAABBCCu);
    // Only the first six digits count; the seventh is dropped rather than shifting the others.
    EXPECT_EQ(zel::LookupCssColor("#1234567", -1), 0x123456u);
    EXPECT_EQ(zel::LookupCssColor("#", -1), 0u);
}

// Gives each test an empty sheet on its own allocator. The sheet keeps a pointer to that
// allocator, so the allocator has to outlive it.
class CssSheetTest : public ::testing::Test {
protected:
    void SetUp() override { sheet_ = zel::CssStyleSheet::Create(allocator_.get()); }
    // The release comes first; otherwise the sheet's own blocks would be reported as leaks.
    void TearDown() override {
        zel::CssStyleSheet::Release(sheet_);
        EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport();
    }
    // Takes the text by value because BlankStyleComments overwrites it in place. The length stays
    // the same, as comments turn into spaces and are not cut out.
    void Parse(std::string text) {
        zel::BlankStyleComments(text.data(), static_cast<int64_t>(text.size()));
        EXPECT_EQ(zel::ParseCssStyleSheet(sheet_, text.data(), static_cast<int64_t>(text.size())), 0);
    }

    vextest::CountingAllocator allocator_;
    zel::CssStyleSheet* sheet_ = nullptr;
};

TEST_F(CssSheetTest, LaterRulesMergeIntoEqualSelectors) {
    Parse("p, .x {color: red} a:hover {color: blue}");
    // The comma list makes two rules, "p" and ".x", and the "a:hover" rule is not kept.
    ASSERT_EQ(sheet_->size(), 2);
    Parse(".X { display: none } q {}");
    // ".X" lands in the existing ".x" because selectors ignore case, and the empty "q {}" adds no
    // rule.
    ASSERT_EQ(sheet_->size(), 2);
    const zel::CssRule* x = sheet_->Find(".x", 2);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->color, 0xFF0000u);
    // The colour from the first text survives next to the flag from the second: merging overwrites
    // only what the later rule sets.
    EXPECT_EQ(x->flags, 0x2u);
    EXPECT_EQ(sheet_->Find("a:hover", 7), nullptr);
    // Equal selectors within one sheet text, and again against the earlier rules.
    Parse("b {color:#010101} .x {background:#020202} B {display:none} a {color:#030303} b {color:#040404}");
    // The rules are now ".x", "a", "b" and "p": three blocks for "b" became one, and ".x" joined
    // the rule from the earlier texts.
    ASSERT_EQ(sheet_->size(), 4);
    const zel::CssRule* b = sheet_->Find("b", 1);
    ASSERT_NE(b, nullptr);
    // The last of the two colours given for "b" wins, while the display:none between them stays.
    // This depends on equal selectors keeping the order in which they were met.
    EXPECT_EQ(b->color, 0x040404u);
    EXPECT_EQ(b->flags, 0x2u);
    x = sheet_->Find(".x", 2);
    EXPECT_EQ(x->color, 0xFF0000u);
    EXPECT_EQ(x->background, 0x020202u);
    // Strict order shows both that the sheet is sorted and that no selector is left twice.
    for (int64_t i = 1; i < sheet_->size(); ++i) {
        EXPECT_LT(std::string(sheet_->rule(i - 1).selector), std::string(sheet_->rule(i).selector));
    }
}

TEST_F(CssSheetTest, CommentsAndUnfinishedRules) {
    Parse("/* p {color:red} */ // b {color:red}\n<!-- i {display:none} --> u {color:#00f} s {color:red");
    // Only "u" is left: the three comment forms hide the rules for p, b and i, and "s" has no
    // closing brace, so it is dropped.
    ASSERT_EQ(sheet_->size(), 1);
    EXPECT_STREQ(sheet_->rule(0).selector, "u");
    // A comment that is never closed is blanked to the end of the text: eight characters become
    // eight spaces.
    std::string t = "a /* open";
    zel::BlankStyleComments(t.data(), static_cast<int64_t>(t.size()));
    EXPECT_EQ(t, "a        ");
}

TEST_F(CssSheetTest, ElementStyleOrder) {
    Parse("div {color:#010101} .x {color:#020202; visibility:hidden} div.z {color:#030303} #y {color:#040404}"
          " *#w {background:#050505}");
    // Returns the whole style, not only the colour, so the checks below can read flags and
    // background from it too.
    auto color = [&](const char* cls, const char* style, const char* id) {
        return zel::ComputeElementStyle(sheet_, "div", cls, style, id);
    };
    EXPECT_EQ(color(nullptr, nullptr, nullptr).color, 0x010101u);
    EXPECT_EQ(color("x", nullptr, nullptr).color, 0x020202u);
    EXPECT_EQ(color("z", nullptr, nullptr).color, 0x030303u);
    EXPECT_EQ(color("x z", nullptr, nullptr).color, zel::kCssUnsetColor);  // the class value is used whole
    const CssStyle inline_over_class = color("x", "color:#0a0a0a;display:none", nullptr);
    EXPECT_EQ(inline_over_class.color, 0x0A0A0Au);
    // 0x3 is kCssHidden from the class rule plus kCssDisplayNone from the inline text: inline
    // declarations are laid over the class rule and do not replace it.
    EXPECT_EQ(inline_over_class.flags, 0x3u);
    const CssStyle id_wins = color("x", "color:#0a0a0a", "y");
    EXPECT_EQ(id_wins.color, 0x040404u);
    // Unlike the inline text, an id rule replaces the whole style: the hidden flag set by ".x" is
    // gone, although "#y" says nothing about visibility.
    EXPECT_EQ(id_wins.flags, 0u);
    const CssStyle star = color(nullptr, nullptr, "w");
    EXPECT_EQ(star.color, zel::kCssUnsetColor);  // the id rule's unset colour clears the tag's
    EXPECT_EQ(star.background, 0x050505u);
}

TEST_F(CssSheetTest, ManyRulesGrowTheSheet) {
    std::string text;
    // 300 distinct selectors exceed the initial capacity of 128, so the rules must survive growth.
    // The decimal digits are read as hex, so .c299 gets "#100299", which is 0x100299.
    for (int i = 0; i < 300; ++i) text += ".c" + std::to_string(i) + " {color:#" + std::to_string(100000 + i) + "}\n";
    Parse(text);
    EXPECT_EQ(sheet_->size(), 300);
    EXPECT_EQ(zel::ComputeElementStyle(sheet_, "p", "c299", nullptr, nullptr).color, 0x100299u);
}

TEST(CssSheet, RefusedMemory) {
    vextest::CountingAllocator allocator;
    allocator.FailAll();
    EXPECT_EQ(zel::CssStyleSheet::Create(allocator.get()), nullptr);
    // The second allocation is refused after the first has succeeded, so Create has to give the
    // first block back before returning null.
    allocator.FailNth(2);
    EXPECT_EQ(zel::CssStyleSheet::Create(allocator.get()), nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Sharma, Wu and Dalal (2005), Table 1: L1 a1 b1, L2 a2 b2, difference.
TEST(ColorDifference, PublishedCiede2000Pairs) {
    const double pairs[][7] = {
        {50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425},
        {50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615},
        {50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412},
        {50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000},
        {50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000},
        {50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000},
        {50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669},
        {50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669},
        {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792},
        {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792},
        {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195},
        {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195},
        {50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045},
        {50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045},
        {50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461},
        {50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065},
        {50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492},
        {50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977},
        {50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030},
        {50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535},
        {50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000},
        {50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000},
        {50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000},
        {50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000},
        {60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644},
        {63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630},
        {61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731},
        {35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645},
        {22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373},
        {36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146},
        {90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441},
        {90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381},
        {6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377},
        {2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082},
    };
    int n = 0;
    for (const auto& p : pairs) {
        ++n;
        // p is the first colour, p + 3 the second and p[6] the expected difference. The tolerance
        // is half a unit of the table's fourth decimal. The reversed call checks that the order of
        // the colours does not matter.
        EXPECT_NEAR(zel::Ciede2000(p, p + 3), p[6], 0.00005) << "pair " << n;
        EXPECT_NEAR(zel::Ciede2000(p + 3, p), p[6], 0.00005) << "pair " << n << " reversed";
    }
    EXPECT_EQ(n, 34);
}

TEST(ColorDifference, RgbInputsAndModes) {
    // Black and white differ only in lightness, 0 against 100, so the plain distance of CIE76 is
    // 100.
    EXPECT_NEAR(zel::ColorDifference(0x000000, 0xFFFFFF, 0), 100.0, 0.01);
    for (uint32_t c : {0x000000u, 0xFFFFFFu, 0x7F3A10u}) {
        EXPECT_EQ(zel::ColorDifference(c, c, 0), 0.0);
        EXPECT_EQ(zel::ColorDifference(c, c, 1), 0.0);
    }
    // Near greys: CIEDE2000 weighs the lightness step more gently than CIE76 here.
    EXPECT_LT(zel::ColorDifference(0xFFFFFF, 0xF0F0F0, 1), zel::ColorDifference(0xFFFFFF, 0xF0F0F0, 0));
    // Caught by hand because the error code is checked as well as the throw; FAIL is reached only
    // if nothing is thrown.
    try {
        zel::ColorDifference(0, 0, 2);
        FAIL();
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_INVALID_ARGUMENT);
    }
}

}  // namespace
