#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_harness.h"
#include "mime_limits.h"

namespace sessiontest {
namespace {

// A rule that walks the text of every part, as the default bases do, and reports whether it got
// to the innermost text and whether the parse says it stopped at the parts cap.
const char kWalkRules[] =
    "function Interpret(ctx)\n"
    "  ctx:MsgPartsIteratorStart(2)\n"
    "  local innermost = false\n"
    "  while true do\n"
    "    local data = ctx:GetMsgPartData(0)\n"
    "    if not data then break end\n"
    "    if data:find('the innermost text', 1, true) then innermost = true end\n"
    "  end\n"
    "  local issues = ctx:GetAttribute('mime_issues') or ''\n"
    "  ctx:SetRegister(16, issues:find('too many entities', 1, true) and 3 or 6)\n"
    "  ctx:GetHeaders(0):AddHeader('X-Quorix-Method', innermost and 'innermost' or 'cut')\n"
    "end\n";

std::string Hostile(const vextest::TempDir& dir, const std::string& kind, int count) {
    const auto out = dir / (kind + ".eml");
    const std::string command = "/usr/bin/python3 " + vextest::FixturePath("make_hostile.py").string() + " " + kind +
                                " " + std::to_string(count) + " " + out.string();
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How long these take is shown by bench_engine_check's hostile figures; here they must be
// checked through and say what they are.
TEST(Hostile, NestingFieldsAndPartsAreCheckedAndTheCapIsReadable) {
    const struct {
        const char* kind;
        int count;
        int code;  // 1: the rule saw the cap's issue
        const char* method;
    } cases[] = {
        // Parts to the cap itself: the nesting and the text inside.
        {"rfc822", kMaxMimeEntities - 1, 0, "innermost"},
        {"multipart", 2000, 0, "innermost"},
        {"headers", 200000, 0, "innermost"},
        {"parts", 100000, 1, "cut"},
    };
    EngineHarness h;
    ASSERT_EQ(h.OpenBase(kWalkRules), 0);
    Session s(h);
    ASSERT_EQ(s.code(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string message = Hostile(h.dir(), c.kind, c.count);
        ASSERT_FALSE(message.empty());
        ASSERT_EQ(s.Check(message), 0);
        EXPECT_EQ(s.Result()->code, c.code);
        EXPECT_STREQ(s.Result()->method, c.method);
    }
}

}  // namespace
}  // namespace sessiontest
