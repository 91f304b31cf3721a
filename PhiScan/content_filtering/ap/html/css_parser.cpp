/*
 * Reads style text with a stack of states, where each state takes one character and returns the
 * transition to make, or null to stay. Going deeper into a rule pushes a state, and the end of a
 * value, declaration or rule pops several at once, back to the state that waits for the next one.
 * The fixed pop counts rely on each state being pushed from just one other, so inserting a state
 * means recounting them.
 */
#include "css_parser.h"

#include "html_entities.h"

namespace ap {

namespace {

using Impl = CSSParser::ParserImpl;
using Transition = Impl::Transition;
using State = Impl::State;

// A character reference gives up after this many characters without its ';'.
constexpr int32_t kEntityGiveUp = 7;

// A state returns this function instead of popping itself, so it is not destroyed while its
// Process still runs. With kReprocess the same character goes to the state now on top.
template <uint32_t kCount, bool kReprocess>
void Pop(Impl& m) {
    m.StateMachinePop(kCount);
    if (kReprocess) m.SetReprocess();
}

template <typename S, bool kReprocess>
void Push(Impl& m) {
    m.StateMachinePush<S>();
    if (kReprocess) m.SetReprocess();
}

}  // namespace

// Keeps the ';' of a reference such as &quot; from ending the property value. Characters are
// appended undecoded.
class CSSParser::ParserImpl::EntityReading : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override {
        if (std::wstring* value = machine().entity_target()) value->push_back(c);
        if (c == L';') return Pop<1, false>;
        // The seventh character without a ';' is still appended; the value's own state takes over
        // from the eighth.
        return ++count_ == kEntityGiveUp ? Pop<1, false> : nullptr;
    }

private:
    int32_t count_ = 0;
};

class CSSParser::ParserImpl::PropValReading : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override {
        if (c == L'}') {
            machine().handler().PropertyValue(value_);
            // Drops value, delimiter, name, PropBegin and rule name, leaving InitialState for the
            // next rule.
            return Pop<5, false>;
        }
        if (c == L';') {
            machine().handler().PropertyValue(value_);
            // Drops value, delimiter and name, so PropBegin awaits the next declaration of the
            // same rule.
            return Pop<3, false>;
        }
        value_.push_back(c);
        if (c != L'&') return nullptr;
        // Points into this state, which stays on the stack beneath EntityReading for as long as
        // the pointer is used.
        machine().set_entity_target(&value_);
        return Push<Impl::EntityReading, false>;
    }

private:
    std::wstring value_;
};

class CSSParser::ParserImpl::DelimReading : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override { return c == L':' ? Push<Impl::PropValReading, false> : nullptr; }
};

class CSSParser::ParserImpl::PropNameReading : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override {
        if (c == L'}') {
            machine().handler().PropertyName(name_);
            // The brace is handed on to PropBegin, which closes the rule.
            return Pop<1, true>;
        }
        if (c == L':') {
            machine().handler().PropertyName(name_);
            // The colon is read again because DelimReading is what waits for it.
            return Push<Impl::DelimReading, true>;
        }
        if (IsHtmlSpace(c)) {
            machine().handler().PropertyName(name_);
            return Push<Impl::DelimReading, false>;
        }
        name_.push_back(c);
        return nullptr;
    }

private:
    std::wstring name_;
};

class CSSParser::ParserImpl::PropBegin : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override {
        if (c == L'}') return Pop<2, false>;
        if (IsHtmlSpace(c)) return nullptr;
        return Push<Impl::PropNameReading, true>;
    }
};

class CSSParser::ParserImpl::RuleNameReading : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override {
        if (c != L'{') {
            name_.push_back(c);
            return nullptr;
        }
        while (!name_.empty() && IsHtmlSpace(name_.back())) name_.pop_back();
        machine().handler().RuleName(name_);
        return Push<Impl::PropBegin, false>;
    }

private:
    std::wstring name_;
};

class CSSParser::ParserImpl::InitialState : public State {
public:
    using State::State;
    Transition Process(wchar_t c) override { return IsHtmlSpace(c) ? nullptr : Push<Impl::RuleNameReading, true>; }
};

// No pop count reaches this bottom state, so there is always one to take the next character.
CSSParser::ParserImpl::ParserImpl(Handler& handler) : handler_(handler) { StateMachinePush<InitialState>(); }

CSSParser::CSSParser(Handler& handler) : impl_(std::make_unique<ParserImpl>(handler)) {}

CSSParser::~CSSParser() = default;

void CSSParser::StateMachineFeed(uint32_t c) { impl_->StateMachineFeed(static_cast<wchar_t>(c)); }

}  // namespace ap
