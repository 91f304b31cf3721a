/*
 * Checks rex_pcre against results that Python's re gave for the same inputs. The Lua function
 * run_case performs one operation and joins its results into one string. The test reads the case
 * table and the expected lines through Lines, pairs them by position, calls run_case for each row
 * and compares the two strings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LuaSession.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"

using namespace enginetest;

namespace {

// The calls of rex_pcre that the rules use, printed the way data/make_rex_expected.py prints
// Python's re results for the same rows.
const char kRunner[] = R"(
local function join(t, n)
  local out = {}
  for i = 1, n do out[i] = tostring(t[i]) end
  return table.concat(out, "|")
end
function run_case(op, pattern, flags, subject, extra)
  subject = subject:gsub("\\n", "\n")
  local cf = flags ~= "-" and flags or nil
  if op == "find" or op == "match" then
    local r = table.pack(rex_pcre[op](subject, pattern, 1, cf))
    if r[1] == nil then return "nil" end
    return join(r, r.n)
  elseif op == "gmatch" then
    local out = {}
    for a, b, c in rex_pcre.gmatch(subject, pattern, cf) do
      out[#out + 1] = join({a, b, c}, (c and 3) or (b and 2) or 1)
    end
    return table.concat(out, ",")
  elseif op == "gsub" then
    local s, n = rex_pcre.gsub(subject, pattern, extra, nil, cf)
    return s .. "|" .. n
  elseif op == "split" then
    local out = {}
    for piece in rex_pcre.split(subject, pattern, cf) do out[#out + 1] = piece end
    return table.concat(out, ",")
  elseif op == "count" then
    return tostring(rex_pcre.count(subject, pattern, cf))
  elseif op == "exec" then
    local s, e, t = rex_pcre.new(pattern, cf):exec(subject)
    return s .. "|" .. e .. "|" .. tostring(t[extra])
  end
end
)";

// Empty lines are dropped, so a case whose expected result is an empty string cannot be written in
// these files: its line would vanish and the counts would differ. A file that cannot be opened
// gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

class RexPcreTest : public LuaSessionTest {};

TEST_F(RexPcreTest, MatchesAgreeWithPythonRe) {
    // Defines run_case as a global, which the loop below looks up for every row.
    ASSERT_EQ(RunLua(L, kRunner), "");
    const std::string data = VEX_TEST_DATA_DIR;
    const auto cases = Lines(data + "/rex_cases.tsv");
    const auto expected = Lines(data + "/rex_expected.txt");
    ASSERT_EQ(cases.size(), expected.size());
    // Catches unreadable data files, which would otherwise agree at zero lines each.
    ASSERT_GE(cases.size(), 20u);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> fields;
        std::istringstream row(cases[i]);
        for (std::string field; std::getline(row, field, '\t');) {
            fields.push_back(field);
        }
        // The fields are the operation, pattern, flags, subject and extra. getline yields nothing
        // after a final tab, so the last field needs some text even where the operation ignores
        // it.
        ASSERT_EQ(fields.size(), 5u) << cases[i];
        lua_settop(L, 0);
        lua_getglobal(L, "run_case");
        for (const std::string& field : fields) {
            // Fields are passed as strings, extra included, so for exec it looks up a named group
            // and not a numbered one.
            lua_pushlstring(L, field.data(), field.size());
        }
        ASSERT_EQ(lua_pcall(L, 5, 1, 0), LUA_OK) << cases[i] << ": " << lua_tostring(L, -1);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), expected[i]) << cases[i];
        // Clears the result so that the next row starts on an empty stack.
        lua_settop(L, 0);
    }
}

}  // namespace
