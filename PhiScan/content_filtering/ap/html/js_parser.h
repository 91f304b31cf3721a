#pragma once

// The script reader: takes script text one character at a time and hands on only the contents of
// its string literals, where pages hide URLs and words; code, comments and regular-expression
// literals are skipped. Trusts nothing of its input: any character sequence is accepted, the state
// stack is at most three states deep, and text reaches the handler in pieces of at most
// kScriptStringPiece characters, straight from a fixed buffer.
//
// Not handled: template literals, and a '/' after a keyword such as return (read as a division
// when the keyword ends an operand). A literal cut off by the end of the script is dropped with a
// warning line, not sent.

#include <cstdint>
#include <memory>

#include "state_machine.h"

namespace ap {

class JSParser {
public:
    class Handler {
    public:
        // A piece of string text: the characters in file order, with the closing quote and any
        // backslash; an escaped character comes alone, after the piece that ends with its backslash.
        virtual void Text(const wchar_t* text, uint32_t count) = 0;
        virtual ~Handler() = default;
    };

    class ParserImpl;

    // The handler is not owned and must outlive the parser.
    explicit JSParser(Handler& handler);
    ~JSParser();
    JSParser(const JSParser&) = delete;
    JSParser& operator=(const JSParser&) = delete;

    // One code point; the UTF-8 decoder calls this for every character it completes.
    void StateMachineFeed(uint32_t c);

    // Test hook: the machine under the reader.
    ParserImpl& impl() { return *impl_; }

private:
    std::unique_ptr<ParserImpl> impl_;
};

constexpr uint32_t kScriptStringPiece = 1024;

class JSParser::ParserImpl : public util::StateMachine<wchar_t, ParserImpl> {
public:
    class state_t;
    class ScriptState;
    class ScriptDiv;
    class RegexpState;
    class ScriptMLComment;
    class ScriptOLComment;
    template <wchar_t kQuote>
    class ScriptStringState;
    class EscScriptStringState;

    // Start-up: a ScriptState at the bottom, the division flag clear.
    explicit ParserImpl(Handler& handler);
    ~ParserImpl() { StateMachineClear(); }

    Handler& handler() const { return handler_; }
    bool division() const { return division_; }
    void set_division(bool division) { division_ = division; }

private:
    Handler& handler_;
    bool division_ = false;
};

// The states of the script reader add a flush of pending text, done only by the string states.
class JSParser::ParserImpl::state_t : public util::StateMachine<wchar_t, ParserImpl>::State {
public:
    using State::State;
    virtual void Flush() {}
};

}  // namespace ap
