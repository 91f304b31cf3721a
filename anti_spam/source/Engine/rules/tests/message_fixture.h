#pragma once

// Messages parsed by the real content interpreter, and the rule-side view of their entities, for
// the binding tests of the MIME and HTML classes.

#include <memory>
#include <string>

#include "content_interpreter.h"
#include "testing/engine/counting_calls.h"

namespace bindingtest {

class ParsedMessage {
public:
    explicit ParsedMessage(const std::string& message);
    ContentInterpreter& interpreter() { return *interpreter_; }
    // The entities in walk order.
    ContentEntity* Entity(int index);

private:
    CountingCalls calls_;
    std::unique_ptr<ContentInterpreter> interpreter_;
};

// Runs a shell command; its standard output.
std::string Shell(const std::string& command);
std::string Base64Lines(const std::string& bytes);

}  // namespace bindingtest
