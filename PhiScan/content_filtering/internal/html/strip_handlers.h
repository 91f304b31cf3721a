#pragma once

// The text a reader sees, from the HTML reader's events: entities decoded, a word break at every
// tag but the inline formatting ones, the visible text of images, input fields and the page
// description, nothing of script or style content. JsUnstripHandler adds the unescaped text of
// script string literals on a second channel.

#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <utility>

#include "ap/html/js_parser.h"
#include "html_parser.h"

namespace ap {

class EntitiesTextHandler;

class HtmlStripHandler : public HtmlParser_ParserImpl::Handler {
public:
    class TextHandlerI {
    public:
        virtual void OnChar(wchar_t ch) = 0;
        // A word break, or the end of a block of text.
        virtual void End() = 0;
        virtual ~TextHandlerI() = default;
    };

    // The sink is not owned; null throws ap::Error.
    explicit HtmlStripHandler(TextHandlerI* sink);
    ~HtmlStripHandler() override;

    void OnOpenTag(const std::wstring& name, const HtmlParser_ParserImpl::Attributes& attributes) override;
    void OnCloseTag(const std::wstring& name) override;
    void OnText(const wchar_t* chars, uint32_t count) override;

private:
    // Lower-cased through the global locale's facet into lowered_.
    const std::wstring& Lower(const std::wstring& name);
    void FeedValue(const std::wstring& value);
    bool IsDescription(std::wstring_view value) const;

    std::unique_ptr<EntitiesTextHandler> entities_;
    const std::ctype<wchar_t>& ctype_;
    std::wstring lowered_;
};

class JsUnstripHandler : public HtmlStripHandler, public JSParser::Handler {
public:
    class JsTextHandlerI {
    public:
        virtual void OnChar(wchar_t ch) = 0;
        virtual ~JsTextHandlerI() = default;
    };

    class Unescaper {
    public:
        explicit Unescaper(JsTextHandlerI* sink) : sink_(sink) {}
        void Feed(wchar_t ch);
        // (characters read outside an escape, how many of them opened one)
        std::pair<uint32_t, uint32_t> GetCounts() const { return {seen_, seen_ - plain_}; }

    private:
        enum class State { Normal, Backslash, Percent, Unicode };
        void Pass(wchar_t ch) { if (sink_) sink_->OnChar(ch); }
        void PassDigits() { for (uint32_t i = 0; i < count_; ++i) Pass(digits_[i]); }

        JsTextHandlerI* sink_;
        State state_ = State::Normal;
        wchar_t digits_[4] = {};
        uint32_t count_ = 0;
        uint32_t seen_ = 0;
        uint32_t plain_ = 0;
    };

    // Neither consumer is owned; a null text consumer throws ap::Error, a null script consumer
    // drops the script text (its counts still run).
    JsUnstripHandler(JsTextHandlerI* scriptSink, TextHandlerI* sink);

    void OnScriptString(const wchar_t* chars, uint32_t count) override;
    void Text(const wchar_t* text, uint32_t count) override { OnScriptString(text, count); }
    std::pair<uint32_t, uint32_t> GetCounts() const { return unescaper_.GetCounts(); }

private:
    Unescaper unescaper_;
};

}  // namespace ap
