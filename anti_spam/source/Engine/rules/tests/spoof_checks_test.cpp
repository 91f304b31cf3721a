// The uspoofing module: its constants are ICU's, and the overloaded members of Checks read with
// no argument and write with one.

#include <gtest/gtest.h>
#include <unicode/uspoof.h>

#include "binding_fixture.h"
#include "rule_bindings_types.h"
#include "uspoofing.h"

namespace bindingtest {
namespace {

class SpoofCheckTest : public BindingTest {
protected:
    // The base fixture runs first, because SetGlobal needs the state it prepares. The checker is a
    // member of the fixture, so a test can read in C++ what a script did to it through the global.
    void SetUp() override {
        BindingTest::SetUp();
        SetGlobal("checker", &checker_, "Checker");
    }
    uspoofing::Checker checker_;
};

TEST_F(SpoofCheckTest, ConstantsAndBitsAreIcus) {
    const struct {
        const char* name;
        double value;
    } levels[] = {
        {"uspoofing.CHECK_ASCII", USPOOF_ASCII},
        {"uspoofing.SINGLE_SCRIPT_RESTRICTIVE", USPOOF_SINGLE_SCRIPT_RESTRICTIVE},
        {"uspoofing.HIGHLY_RESTRICTIVE", USPOOF_HIGHLY_RESTRICTIVE},
        {"uspoofing.MODERATELY_RESTRICTIVE", USPOOF_MODERATELY_RESTRICTIVE},
        {"uspoofing.MINIMALLY_RESTRICTIVE", USPOOF_MINIMALLY_RESTRICTIVE},
        {"uspoofing.UNRESTRICTIVE", USPOOF_UNRESTRICTIVE},
    };
    for (const auto& level : levels) {
        lua_getglobal(L, "uspoofing");
        // The prefix "uspoofing." is 10 characters long, so substr(10) leaves the bare field name,
        // such as CHECK_ASCII. The full name is kept for the failure message.
        lua_getfield(L, -1, std::string(level.name).substr(10).c_str());
        // lua_tonumber gives 0 for a field that does not exist, and ICU has no level of 0 in this
        // table, so a missing constant fails here too.
        EXPECT_EQ(lua_tonumber(L, -1), level.value) << level.name;
        // Two values go: the field and the module table under it.
        lua_pop(L, 2);
    }
    // Each member set alone on an empty set gives ICU's value of that check.
    const struct {
        const char* member;
        uint32_t bits;
    } checks[] = {
        {"SingleScriptConfusable", USPOOF_SINGLE_SCRIPT_CONFUSABLE},
        {"MixedScriptConfusable", USPOOF_MIXED_SCRIPT_CONFUSABLE},
        {"WholeScriptConfusable", USPOOF_WHOLE_SCRIPT_CONFUSABLE},
        {"Confusable", USPOOF_CONFUSABLE},
        {"AnyCase", USPOOF_ANY_CASE},
        {"RestrictionLevel", USPOOF_RESTRICTION_LEVEL},
        {"Invisible", USPOOF_INVISIBLE},
        {"CharLimit", USPOOF_CHAR_LIMIT},
        {"MixedNumbers", USPOOF_MIXED_NUMBERS},
        {"All", USPOOF_ALL_CHECKS},
    };
    // The set is emptied in each round, so the bits read afterwards come from one member alone.
    for (const auto& check : checks) {
        *checker_.GetChecks() = uspoofing::Checks();
        ASSERT_EQ(Run(std::string("checker:GetChecks():") + check.member + "(true)"), "") << check.member;
        // The write is checked on the C++ object and the read form through Lua, so an error shared
        // by both forms would still show.
        EXPECT_EQ(checker_.GetChecks()->bits(), check.bits) << check.member;
        EXPECT_EQ(Eval(std::string("checker:GetChecks():") + check.member + "()"), "true");
    }
}

TEST_F(SpoofCheckTest, ReadAndWriteForms) {
    *checker_.GetChecks() = uspoofing::Checks(0x30000 | 3);
    ASSERT_EQ(Run("checks = checker:GetChecks()"), "");
    // Confusable stands for the bits 1, 2 and 4, and the set holds only 1 and 2. A member of
    // several bits reads true only when all of them are set.
    EXPECT_EQ(Eval("checks:Confusable()"), "false");
    EXPECT_EQ(Eval("checks:SingleScriptConfusable()"), "true");
    // The write form returns the set it was called on, which lets scripts chain calls.
    EXPECT_EQ(Eval("checks:Confusable(true) == checks"), "true");
    EXPECT_EQ(Eval("checks:WholeScriptConfusable()"), "true");
    ASSERT_EQ(Run("checks:All(false)"), "");
    // All covers the low 16 bits: 0x30007 becomes 0x30000, and the bits above stay.
    EXPECT_EQ(checker_.GetChecks()->bits(), 0x30000u);
    // A nil that is passed counts as a write of false, not as a read without an argument, so it
    // clears the bit just set.
    ASSERT_EQ(Run("checks:AnyCase(true) checks:AnyCase(nil)"), "");
    EXPECT_EQ(checker_.GetChecks()->bits(), 0x30000u);
    EXPECT_EQ(Run("checks:All(5)").rfind("error in function 'All'.", 0), 0u);
    // Called with a dot, the function gets 5 in the place of the object.
    EXPECT_EQ(Run("uspoofing.Checks.Confusable(5)").rfind("error in function 'Confusable'.", 0), 0u);
    // The checker's own set stays the checker's.
    EXPECT_EQ(Eval("tolua.takeownership(checks)"), "false");
    ASSERT_EQ(Run("checker:SetRestrictionLevel(uspoofing.HIGHLY_RESTRICTIVE)"), "");
    // 0x30000000 is 805306368, and the ".0" shows that Lua holds the level as a float.
    EXPECT_EQ(Eval("checker:GetRestrictionLevel()"), "805306368.0");
}

// Check hands the checker's set, level and text to the spoof check and gives its own result.
TEST_F(SpoofCheckTest, CheckGivesAnIndependentResult) {
    checker_.canned_result = USPOOF_MIXED_SCRIPT_CONFUSABLE | USPOOF_INVISIBLE;
    *checker_.GetChecks() = uspoofing::Checks(USPOOF_ALL_CHECKS);
    checker_.SetRestrictionLevel(USPOOF_MODERATELY_RESTRICTIVE);
    ASSERT_EQ(Run("found = checker:Check('paypa\\208\\134')"), "");
    // The length is in bytes: five letters plus the two bytes 208 and 134 of one UTF-8 character.
    EXPECT_EQ(checker_.last_length, 7u);
    EXPECT_EQ(checker_.last_checks, static_cast<uint32_t>(USPOOF_ALL_CHECKS));
    EXPECT_EQ(checker_.last_level, USPOOF_MODERATELY_RESTRICTIVE);
    EXPECT_EQ(Eval("found:MixedScriptConfusable() and found:Invisible() and not found:AnyCase()"), "true");
    ASSERT_EQ(Run("found:All(false)"), "");
    // Clearing the result leaves the checker's own set as it was.
    EXPECT_EQ(checker_.GetChecks()->bits(), static_cast<uint32_t>(USPOOF_ALL_CHECKS));
    ASSERT_EQ(Run("checker:Check(nil)"), "");
    // A nil text is passed on as an empty one and raises no error.
    EXPECT_EQ(checker_.last_length, 0u);
    // The result is a value: it stays usable after its check.
    NextCheck();
    // All(false) cleared the bit above, so false is the value the result still holds.
    EXPECT_EQ(Eval("found:Invisible()"), "false");
}

}  // namespace
}  // namespace bindingtest
