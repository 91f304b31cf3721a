#pragma once

// The HTML reader: wide characters in, tag, text and script-string events out. It builds no tree and
// rejects nothing; every character extends a token or changes state. The state stack is at most six
// states deep, so the machine never leaves its first arena block; text and tag names are collected
// in fixed 1024-character buffers, and the token and attribute list are reused across tags.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ap/html/js_parser.h"
#include "ap/html/state_machine.h"

namespace ap {

constexpr uint32_t kHtmlRun = 1024;

class HtmlParser_ParserImpl : public util::StateMachine<wchar_t, HtmlParser_ParserImpl> {
public:
    // Names lower-cased ASCII, values as written (a quoted value keeps its quotes); duplicates stay.
    using Attributes = std::vector<std::pair<std::wstring, std::wstring>>;

    class Handler {
    public:
        // The name as typed.
        virtual void OnOpenTag(const std::wstring& name, const Attributes& attributes) = 0;
        virtual void OnCloseTag(const std::wstring& name) = 0;
        // 1 to kHtmlRun characters, entities undecoded.
        virtual void OnText(const wchar_t* chars, uint32_t count) = 0;
        virtual void OnScriptString(const wchar_t* chars, uint32_t count) = 0;
        virtual ~Handler() = default;
    };
    class JSHandler {
    public:
        virtual void OnChar(wchar_t ch) = 0;
        virtual void End() = 0;
        virtual ~JSHandler() = default;
    };
    class JSHandlerCreator {
    public:
        // Null for none; the creator owns what it returns.
        virtual JSHandler* Create() = 0;
        virtual ~JSHandlerCreator() = default;
    };
    class StylesHandler {
    public:
        virtual void OnChar(wchar_t ch) = 0;
        virtual void End() = 0;
        virtual ~StylesHandler() = default;
    };
    class StylesHandlerCreator {
    public:
        virtual StylesHandler* Create() = 0;
        virtual ~StylesHandlerCreator() = default;
    };

    class state_t : public util::StateMachine<wchar_t, HtmlParser_ParserImpl>::State {
    public:
        using State::State;
        virtual void Flush() {}
    };

    // The first pair of that exact name, or end().
    static Attributes::const_iterator FindAttribute(const Attributes& attributes, std::wstring_view name);
    // The text between one pair of matching quotes, else the value itself.
    static std::wstring_view UnquoteValue(std::wstring_view value);

    HtmlParser_ParserImpl(Handler& handler, JSHandlerCreator* scriptCreator);
    ~HtmlParser_ParserImpl() { StateMachineClear(); }

    Attributes attributes;
    std::wstring token;
    std::wstring name;
    bool selfClosing = false;
    Handler& handler;
    StylesHandlerCreator* stylesCreator = nullptr;
    StylesHandler* stylesHandler = nullptr;
    JSHandlerCreator* scriptCreator;
    JSHandler* scriptHandler = nullptr;
};

class HtmlParser {
public:
    using Handler = HtmlParser_ParserImpl::Handler;

    // The handler is not owned; null throws ap::Error. With parseScripts, string literals of inline
    // scripts reach OnScriptString; without, script content is swallowed.
    HtmlParser(Handler* handler, bool parseScripts);
    ~HtmlParser();
    HtmlParser(const HtmlParser&) = delete;
    HtmlParser& operator=(const HtmlParser&) = delete;

    // Not owned; must outlive the parser.
    void SetStylesHandlerCreator(HtmlParser_ParserImpl::StylesHandlerCreator* creator);
    void Feed(wchar_t ch) { impl_->StateMachineFeed(ch); }
    // End of input: the pending text run, or the end of an open script. A partial tag is dropped.
    void Flush();

    // Test hook: arena blocks in use.
    size_t ArenaBlockCountForTest() const { return impl_->ArenaBlockSizesForTest().size(); }

private:
    // Runs a fresh script reader per script element and hands its literals to the handler.
    class JsFactory : public HtmlParser_ParserImpl::JSHandlerCreator,
                      public HtmlParser_ParserImpl::JSHandler,
                      public JSParser::Handler {
    public:
        explicit JsFactory(HtmlParser_ParserImpl::Handler& handler) : handler_(handler) {}
        HtmlParser_ParserImpl::JSHandler* Create() override;
        void OnChar(wchar_t ch) override { scanner_->StateMachineFeed(static_cast<uint32_t>(ch)); }
        void End() override;
        void Text(const wchar_t* text, uint32_t count) override { handler_.OnScriptString(text, count); }

    private:
        HtmlParser_ParserImpl::Handler& handler_;
        std::unique_ptr<JSParser> scanner_;
    };

    std::unique_ptr<JsFactory> factory_;
    // Declared after the factory: its states are destroyed before the scanner they may feed.
    std::unique_ptr<HtmlParser_ParserImpl> impl_;
};

}  // namespace ap
