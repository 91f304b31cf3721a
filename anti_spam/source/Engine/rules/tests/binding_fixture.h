#pragma once

// A rule session with the module "InterpreterAPI" open inside a check scope, and helpers to hand
// native objects to scripts.

#include <string>

#include "test_bases.h"
#include "tolua/tolua.h"

namespace bindingtest {

class BindingTest : public enginetest::LuaSessionTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Ends the current check scope and starts the next one, as the engine does between checks.
    void NextCheck();
    void SetGlobal(const char* name, const void* object, const char* type);
    std::string Run(const std::string& code) { return enginetest::RunLua(L, code); }
    std::string Eval(const std::string& expression) { return enginetest::EvalLua(L, expression); }

    bool in_scope_ = false;
};

}  // namespace bindingtest
