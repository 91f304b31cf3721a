#pragma once

// The style-sheet reader: takes style text one character at a time and reports each rule's selector,
// each property name and each property value, as written. A style attribute is read as the body of a
// rule named "a" (the caller feeds "a{" first). Any character sequence is accepted; the stack is at
// most seven states deep, so the first arena block holds it.
//
// Not handled: comments, strings, at-rules and nested blocks; a declaration cut off by the end of
// the text is lost without a report. Names and values grow with the text they come from.

#include <cstdint>
#include <memory>
#include <string>

#include "state_machine.h"

namespace ap {

class CSSParser {
public:
    class Handler {
    public:
        virtual void RuleName(const std::wstring& selector) = 0;
        virtual void PropertyName(const std::wstring& name) = 0;
        virtual void PropertyValue(const std::wstring& value) = 0;
        virtual ~Handler() = default;
    };

    class ParserImpl;

    // The handler is not owned and must outlive the parser.
    explicit CSSParser(Handler& handler);
    ~CSSParser();
    CSSParser(const CSSParser&) = delete;
    CSSParser& operator=(const CSSParser&) = delete;

    void StateMachineFeed(uint32_t c);

    ParserImpl& impl() { return *impl_; }

private:
    std::unique_ptr<ParserImpl> impl_;
};

class CSSParser::ParserImpl : public util::StateMachine<wchar_t, ParserImpl> {
public:
    class InitialState;
    class RuleNameReading;
    class PropBegin;
    class PropNameReading;
    class DelimReading;
    class PropValReading;
    class EntityReading;

    // Start-up: an InitialState at the bottom.
    explicit ParserImpl(Handler& handler);
    ~ParserImpl() { StateMachineClear(); }

    Handler& handler() const { return handler_; }

    // The value a character reference inside it is appended to.
    std::wstring* entity_target() const { return entity_target_; }
    void set_entity_target(std::wstring* value) { entity_target_ = value; }

private:
    Handler& handler_;
    std::wstring* entity_target_ = nullptr;
};

}  // namespace ap
