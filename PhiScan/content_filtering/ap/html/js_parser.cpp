/*
 * Pulls string literals out of script text with a stack of small states. ScriptState stays at the
 * bottom and tracks whether a slash would divide; a quote pushes a string state, and a slash
 * pushes ScriptDiv, which picks a comment, a regular expression or a division. Process only
 * returns a transition, which the machine runs afterwards, because a pop destroys the very state
 * that asked for it. States are defined before the code that pushes them, since a push needs the
 * complete type.
 */
#include "js_parser.h"

#include "ap/trace.h"

namespace ap {

namespace {

using Impl = JSParser::ParserImpl;
using Transition = Impl::Transition;
using StateBase = Impl::state_t;

constexpr wchar_t kBackslash = L'\\';

void Pop1(Impl& m) { m.StateMachinePop(1); }
void Pop2(Impl& m) { m.StateMachinePop(2); }
// Gives the current character to the state below as well: in a/"x" the quote reaches ScriptDiv
// first, and without the second pass the string would be missed.
void Pop1Reprocess(Impl& m) {
    m.StateMachinePop(1);
    m.SetReprocess();
}

}  // namespace

class JSParser::ParserImpl::ScriptOLComment : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override { return c == L'\n' ? Pop2 : nullptr; }
};

class JSParser::ParserImpl::ScriptMLComment : public StateBase {
public:
    using StateBase::StateBase;
    // The opening star was consumed by ScriptDiv, so a slash right after it does not close the
    // comment; a run of stars keeps the flag set until the slash.
    Transition Process(wchar_t c) override {
        if (c == L'/' && star_) return Pop2;
        star_ = c == L'*';
        return nullptr;
    }

private:
    bool star_ = false;
};

class JSParser::ParserImpl::RegexpState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (escape_) {
            escape_ = false;
            return nullptr;
        }
        if (c == L'/' || c == L'\n') return Pop2;
        if (c == kBackslash) escape_ = true;
        return nullptr;
    }

private:
    bool escape_ = false;
};

class JSParser::ParserImpl::EscScriptStringState : public StateBase {
public:
    using StateBase::StateBase;
    // Sends the character without testing it, so an escaped quote cannot end the string. The
    // pointer is to a parameter, valid only during the call.
    Transition Process(wchar_t c) override {
        machine().handler().Text(&c, 1);
        return Pop1;
    }
};

namespace {
void PushEscape(Impl& m) { m.StateMachinePush<Impl::EscScriptStringState>(); }
}  // namespace

template <wchar_t kQuote>
class JSParser::ParserImpl::ScriptStringState : public StateBase {
public:
    using StateBase::StateBase;
    ~ScriptStringState() override {
        if (count_) {
            AP_TRACE(Warning) << "SCRIPT STRING " << count_ << " chars unflushed";
        }
    }

    Transition Process(wchar_t c) override {
        text_[count_++] = c;
        if (c == kBackslash) {
            Flush();
            return PushEscape;
        }
        if (c == kQuote) {
            Flush();
            return Pop1;
        }
        if (count_ == kScriptStringPiece) Flush();
        return nullptr;
    }

    void Flush() override {
        machine().handler().Text(text_, count_);
        count_ = 0;
    }

private:
    wchar_t text_[kScriptStringPiece];
    uint32_t count_ = 0;
};

class JSParser::ParserImpl::ScriptDiv : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (c == L'/') return [](Impl& m) { m.StateMachinePush<Impl::ScriptOLComment>(); };
        if (c == L'*') return [](Impl& m) { m.StateMachinePush<Impl::ScriptMLComment>(); };
        if (machine().division()) return Pop1Reprocess;
        // The character after the opening slash is taken as the expression's first, unexamined.
        return [](Impl& m) { m.StateMachinePush<Impl::RegexpState>(); };
    }
};

class JSParser::ParserImpl::ScriptState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        switch (c) {
            case L'"':
                return [](Impl& m) { m.StateMachinePush<Impl::ScriptStringState<L'"'>>(); };
            case L'\'':
                return [](Impl& m) { m.StateMachinePush<Impl::ScriptStringState<L'\''>>(); };
            case L'(':
            case L',':
            case L';':
            case L'=':
                operand_ = false;
                return nullptr;
            case L'\t':
            case L'\n':
            case L'\r':
            case L' ':
                return nullptr;
            case L'/':
                // Kept in the machine because ScriptDiv needs it one character later. White space
                // leaves operand_ alone, so the slash in b / 2 divides, while the one in x = /re/
                // opens an expression.
                machine().set_division(operand_);
                operand_ = false;
                return [](Impl& m) { m.StateMachinePush<Impl::ScriptDiv>(); };
            default:
                operand_ = true;
                return nullptr;
        }
    }

private:
    bool operand_ = false;
};

// This bottom state is never popped, as StateMachinePop throws first, so a feed finds a current
// state.
JSParser::ParserImpl::ParserImpl(Handler& handler) : handler_(handler) { StateMachinePush<ScriptState>(); }

JSParser::JSParser(Handler& handler) : impl_(std::make_unique<ParserImpl>(handler)) {}

JSParser::~JSParser() = default;

void JSParser::StateMachineFeed(uint32_t c) { impl_->StateMachineFeed(static_cast<wchar_t>(c)); }

}  // namespace ap
