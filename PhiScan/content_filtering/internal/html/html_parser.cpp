/*
 * Splits markup into text, tag and script events with a stack of states. TextState stays at the
 * bottom and pushes TagState on '<', which pushes states for attributes, comments or the content
 * of script and style elements. A state ends by popping itself, often with the same character fed
 * again to the state below. The attribute list, the token and the self-closing flag live in the
 * machine and are shared; TextState resets the list and the flag before each tag. Flush reaches
 * only the state on top.
 */
#include "html_parser.h"

#include <type_traits>

#include "ap/error.h"
#include "ap/html/html_entities.h"

namespace ap {

namespace {

using Impl = HtmlParser_ParserImpl;
using Transition = Impl::Transition;
using StateBase = Impl::state_t;

constexpr bool IsSpace(wchar_t c) { return (c >= 9 && c <= 13) || c == 32; }

// Hostile markup can hold a quote that never closes or thousands of "=": past these a value stops
// growing and further pairs are not added (the closing quote is still found).
constexpr size_t kMaxToken = 64 * 1024;
constexpr size_t kMaxAttributes = 1024;

void Append(Impl& m, wchar_t c) {
    if (m.token.size() < kMaxToken) m.token.push_back(c);
}

void AddPair(Impl& m) {
    if (m.attributes.size() < kMaxAttributes) m.attributes.emplace_back(m.token, std::wstring());
    m.token.clear();
}

template <typename S>
void Push(Impl& m) { m.StateMachinePush<S>(); }
template <typename S>
void PushRefeed(Impl& m) {
    m.StateMachinePush<S>();
    m.SetReprocess();
}
// Ends a state and gives the character to the one below, which still has to act on it. In "<a
// b=c>" the '>' passes this way from AttrValState through AttrValStartState, AttrNameState and
// AttributeState to TagState.
void Pop(Impl& m) {
    m.StateMachinePop(1);
    m.SetReprocess();
}
void PopQuietly(Impl& m) { m.StateMachinePop(1); }
// Takes off two value states, which leaves AttrNameState ready for the next name, or a comment and
// its TagState, which leaves TextState.
void Pop2(Impl& m) { m.StateMachinePop(2); }
// Takes off SpecificCloseState, ContentInState, ElementState and TagState, so reading goes on in
// TextState after the end tag.
void Pop4(Impl& m) { m.StateMachinePop(4); }

void SetLastValue(Impl& m) {
    if (!m.attributes.empty()) m.attributes.back().second = m.token;
    m.token.clear();
}

// A slash right before the '>' marks the tag as self-closing and is not kept in the attribute name
// or unquoted value. "<br />" leaves an empty token, so AttrNameState adds no pair for it.
void DropSlash(Impl& m) {
    if (!m.token.empty() && m.token.back() == L'/') {
        m.token.pop_back();
        m.selfClosing = true;
    }
}

class AttrValStrState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        Impl& m = machine();
        // The token begins with the opening quote, put there by AttrValStartState, so the other
        // kind of quote is ordinary content.
        if (c == m.token.front()) {
            // Added without Append's limit, so a value cut at kMaxToken still ends in its quote
            // and UnquoteValue can strip the pair.
            m.token.push_back(c);
            SetLastValue(m);
            return Pop2;
        }
        Append(m, c);
        return nullptr;
    }
};

class AttrValState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        Impl& m = machine();
        if (IsSpace(c)) {
            SetLastValue(m);
            return Pop2;
        }
        if (c == L'>') {
            DropSlash(m);
            SetLastValue(m);
            return Pop;
        }
        Append(m, c);
        return nullptr;
    }
};

class AttrValStartState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (c == L'"' || c == L'\'') {
            machine().token.push_back(c);
            return Push<AttrValStrState>;
        }
        if (IsSpace(c)) return nullptr;
        if (c == L'>') return Pop;
        return PushRefeed<AttrValState>;
    }
};

class AttrSkipSpacesState : public StateBase {
public:
    using StateBase::StateBase;
    // Any other character goes back to AttrNameState, so the '=' in "a = b" still finds the name
    // in the token.
    Transition Process(wchar_t c) override { return IsSpace(c) ? nullptr : Pop; }
};

class AttrNameState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        Impl& m = machine();
        if (c == L'=') {
            AddPair(m);
            return Push<AttrValStartState>;
        }
        if (c == L'>') {
            DropSlash(m);
            if (!m.token.empty()) AddPair(m);
            return Pop;
        }
        if (IsSpace(c)) return Push<AttrSkipSpacesState>;
        Append(m, AsciiToLower(c));
        return nullptr;
    }
};

class AttributeState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (c == L'>') return Pop;
        if (IsSpace(c)) return nullptr;
        machine().token.clear();
        return PushRefeed<AttrNameState>;
    }
};

// Skips the rest of a tag name that has filled the buffer. It hands back only a blank or '>',
// which TagState does not store, so name_ cannot overflow.
class LongTagState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override { return IsSpace(c) || c == L'>' ? Pop : nullptr; }
};

class CommentState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        static constexpr wchar_t kPattern[3] = {L'-', L'-', L'>'};
        // A further '-' after two keeps the index at 2, so "--->" closes the comment too; any
        // other mismatch starts the match over.
        if (c == kPattern[index_]) {
            if (index_ == 2) return Pop2;
            ++index_;
        } else if (c != L'-') {
            index_ = 0;
        }
        return nullptr;
    }

private:
    // Starts at the '>': "<!-->" and "<!--->" end at once.
    uint32_t index_ = 2;
};

// Script and style elements share their states; the descriptor names the two spellings of the end
// tag, the element's handler and what to do with content.
struct ScriptCloseDescr {
    static constexpr std::wstring_view kLower = L"/script>";
    static constexpr std::wstring_view kUpper = L"/SCRIPT>";
    struct EmptyHndl : Impl::JSHandler {
        void OnChar(wchar_t) override {}
        void End() override {}
    };
    // The pointer to the empty handler stays good while content is read, because the object
    // belongs to the ElementState that lies below the content states.
    static void Obtain(Impl& m, EmptyHndl& empty) {
        m.scriptHandler = m.scriptCreator ? m.scriptCreator->Create() : nullptr;
        if (!m.scriptHandler) m.scriptHandler = &empty;
    }
    static void PassThrough(Impl& m, wchar_t c) { m.scriptHandler->OnChar(c); }
    static void OnClosed(Impl& m) {
        static const std::wstring kName = L"script";
        // The close tag is reported first, in lower case however it was typed; whatever End still
        // sends comes after it.
        m.handler.OnCloseTag(kName);
        m.scriptHandler->End();
    }
};

struct StyleCloseDescr {
    static constexpr std::wstring_view kLower = L"/style>";
    static constexpr std::wstring_view kUpper = L"/STYLE>";
    struct EmptyHndl : Impl::StylesHandler {
        void OnChar(wchar_t) override {}
        void End() override {}
    };
    static void Obtain(Impl& m, EmptyHndl& empty) {
        m.stylesHandler = m.stylesCreator ? m.stylesCreator->Create() : nullptr;
        if (!m.stylesHandler) m.stylesHandler = &empty;
    }
    static void PassThrough(Impl& m, wchar_t c) { m.stylesHandler->OnChar(c); }
    static void OnClosed(Impl& m) {
        static const std::wstring kName = L"style";
        m.handler.OnCloseTag(kName);
        m.stylesHandler->End();
        m.stylesHandler = nullptr;
    }
};

// Matches the end tag after a '<' in script or style content. On a mismatch the '<' and the held
// characters go to the handler and the current one is fed again, so in "<</script>" the second '<'
// starts a new match.
template <typename Descr>
class SpecificCloseState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        Impl& m = machine();
        if (c == Descr::kLower[count_] || c == Descr::kUpper[count_]) {
            if (count_ + 1 == Descr::kLower.size()) {
                Descr::OnClosed(m);
                return Pop4;
            }
            held_[count_++] = c;
            return nullptr;
        }
        Descr::PassThrough(m, L'<');
        for (uint32_t i = 0; i < count_; ++i) Descr::PassThrough(m, held_[i]);
        return Pop;
    }

private:
    // At most 7 are held: the last character of "/script>", the longer tag, ends the match without
    // being stored.
    wchar_t held_[10];
    uint32_t count_ = 0;
};

template <typename Descr>
class ContentInState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (c == L'<') return Push<SpecificCloseState<Descr>>;
        Descr::PassThrough(machine(), c);
        return nullptr;
    }
    void Flush() override {
        if constexpr (std::is_same_v<Descr, ScriptCloseDescr>) machine().scriptHandler->End();
    }
};

// The first character of the content picks the element's handler, then the content state takes over.
template <typename Descr>
class ElementState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t) override {
        Descr::Obtain(machine(), empty_);
        return PushRefeed<ContentInState<Descr>>;
    }

private:
    typename Descr::EmptyHndl empty_;
};

using ScriptState = ElementState<ScriptCloseDescr>;
using StyleTagState = ElementState<StyleCloseDescr>;

// Each spelling compared position by position, so mixed case counts.
bool NameIs(const wchar_t* name, uint32_t length, std::wstring_view lower, std::wstring_view upper) {
    if (length != lower.size()) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (name[i] != lower[i] && name[i] != upper[i]) return false;
    return true;
}

class TagState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (IsSpace(c)) {
            attributesSeen_ = true;
            return Push<AttributeState>;
        }
        if (c == L'>') return Complete();
        if (length_ < kHtmlRun) name_[length_++] = c;
        // Checked as each character is stored, so "<!--x" begins a comment with no blank after the
        // dashes. The open event is the only one a comment gives.
        if (length_ == 3 && name_[0] == L'!' && name_[1] == L'-' && name_[2] == L'-') {
            Impl& m = machine();
            m.name.assign(name_, length_);
            m.handler.OnOpenTag(m.name, m.attributes);
            return Push<CommentState>;
        }
        if (length_ == kHtmlRun) return Push<LongTagState>;
        return nullptr;
    }

private:
    Transition Complete() {
        Impl& m = machine();
        // Removes the slash of "<br/>", which no attribute state has seen. The length test keeps
        // "</>" a close tag, with an empty name.
        if (!attributesSeen_ && length_ > 1 && name_[length_ - 1] == L'/') {
            --length_;
            m.selfClosing = true;
        }
        if (length_ > 0 && name_[0] == L'/') {
            m.name.assign(name_ + 1, length_ - 1);
            m.handler.OnCloseTag(m.name);
        } else {
            m.name.assign(name_, length_);
            m.handler.OnOpenTag(m.name, m.attributes);
            if (m.selfClosing) m.handler.OnCloseTag(m.name);
        }
        // A close tag still has its '/' in name_, so "/script" differs in length from "script" and
        // opens no content. A self-closed script or style opens none either.
        if (!m.selfClosing) {
            if (NameIs(name_, length_, L"script", L"SCRIPT")) return Push<ScriptState>;
            if (NameIs(name_, length_, L"style", L"STYLE")) return Push<StyleTagState>;
        }
        return PopQuietly;
    }

    wchar_t name_[kHtmlRun];
    uint32_t length_ = 0;
    bool attributesSeen_ = false;
};

class TextState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(wchar_t c) override {
        if (c == L'<') {
            // Text goes out before the tag that follows it, so the events keep the order of the
            // input.
            Deliver();
            Impl& m = machine();
            m.selfClosing = false;
            m.attributes.clear();
            return Push<TagState>;
        }
        buffer_[count_++] = c;
        if (count_ == kHtmlRun) Deliver();
        return nullptr;
    }
    void Flush() override { Deliver(); }

private:
    void Deliver() {
        if (count_ == 0) return;
        machine().handler.OnText(buffer_, count_);
        count_ = 0;
    }

    wchar_t buffer_[kHtmlRun];
    uint32_t count_ = 0;
};

// Runs while the first member is built, so null is caught before the constructor dereferences the
// handler for the second.
Impl::Handler& CheckHandler(Impl::Handler* handler) {
    if (!handler) ThrowError("HtmlParser(): null handler");
    return *handler;
}

}  // namespace

HtmlParser_ParserImpl::Attributes::const_iterator HtmlParser_ParserImpl::FindAttribute(
    const Attributes& attributes, std::wstring_view name) {
    auto it = attributes.begin();
    while (it != attributes.end() && it->first != name) ++it;
    return it;
}

// The result points into the argument's text and is good only as long as that is. A lone quote is
// returned as it is, since one character cannot be both ends.
std::wstring_view HtmlParser_ParserImpl::UnquoteValue(std::wstring_view value) {
    if (value.size() > 1 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

HtmlParser_ParserImpl::HtmlParser_ParserImpl(Handler& handler_, JSHandlerCreator* scriptCreator_)
    : handler(handler_), scriptCreator(scriptCreator_) {
    attributes.reserve(16);
    token.reserve(kHtmlRun);
    name.reserve(kHtmlRun);
    StateMachinePush<TextState>();
}

// The factory is built in both modes; without parseScripts the machine gets no creator, so the
// empty handler swallows script content.
HtmlParser::HtmlParser(Handler* handler, bool parseScripts)
    : factory_(std::make_unique<JsFactory>(CheckHandler(handler))),
      impl_(std::make_unique<HtmlParser_ParserImpl>(*handler, parseScripts ? factory_.get() : nullptr)) {}

HtmlParser::~HtmlParser() = default;

void HtmlParser::SetStylesHandlerCreator(HtmlParser_ParserImpl::StylesHandlerCreator* creator) {
    impl_->stylesCreator = creator;
}

void HtmlParser::Flush() { static_cast<HtmlParser_ParserImpl::state_t*>(impl_->current())->Flush(); }

HtmlParser_ParserImpl::JSHandler* HtmlParser::JsFactory::Create() {
    // Removes the old reader before the new one is built, so two never report to this handler at
    // the same time.
    scanner_.reset();
    scanner_ = std::make_unique<JSParser>(*this);
    return this;
}

void HtmlParser::JsFactory::End() {
    if (scanner_) static_cast<JSParser::ParserImpl::state_t*>(scanner_->impl().current())->Flush();
}

}  // namespace ap
