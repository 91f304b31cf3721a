/*
 * Turns parser callbacks into plain text for a sink. HtmlStripHandler passes text and a few
 * attribute values through EntitiesTextHandler, which decodes entities, and ends a text run at
 * tags that are not inline. JsUnstripHandler adds script strings, undoing their escapes one
 * character at a time. Both decoders keep their state between calls, so an entity or escape may be
 * split over several of them.
 */
#include "strip_handlers.h"

#include <array>
#include <string_view>

#include "ap/error.h"
#include "ap/html/html_entities.h"

namespace ap {

// Decodes "&name;" on the way to the consumer; what it does not know passes through as written.
class EntitiesTextHandler : public HtmlStripHandler::TextHandlerI {
public:
    explicit EntitiesTextHandler(HtmlStripHandler::TextHandlerI& sink) : sink_(sink) { name_.reserve(16); }

    void OnChar(wchar_t ch) override {
        if (ch == L'&') {
            inEntity_ = true;
        } else if (!inEntity_) {
            sink_.OnChar(ch);
        } else if (ch == L';') {
            if (const uint32_t code = LookupHtmlEntity(name_)) {
                inEntity_ = false;
                name_.clear();
                // Goes straight to the sink and is not read again, so "&amp;lt;" comes out as
                // "&lt;" and is not decoded twice.
                sink_.OnChar(static_cast<wchar_t>(code));
            } else {
                GiveUp();
                sink_.OnChar(L';');
            }
        } else {
            name_.push_back(ch);
            // The character is stored before this test, so GiveUp writes it back too: "a & b"
            // passes unchanged. An eleventh character without a semicolon also ends the attempt.
            if ((ch != L'#' && !IsAsciiAlnum(ch)) || name_.size() > 10) GiveUp();
        }
    }

    void End() override {
        // An unfinished entity is written out before the sink hears of the end, or its characters
        // would fall into the next run.
        if (inEntity_) GiveUp();
        sink_.End();
    }

    // suppress stops running text here but not OnChar, through which FeedValue sends attribute
    // values.
    void OnText(const wchar_t* chars, uint32_t count) {
        if (suppress) return;
        for (uint32_t i = 0; i < count; ++i) OnChar(chars[i]);
    }

    bool suppress = false;

private:
    void GiveUp() {
        sink_.OnChar(L'&');
        for (const wchar_t c : name_) sink_.OnChar(c);
        name_.clear();
        inEntity_ = false;
    }

    HtmlStripHandler::TextHandlerI& sink_;
    bool inEntity_ = false;
    std::wstring name_;
};

namespace {

HtmlStripHandler::TextHandlerI& CheckSink(HtmlStripHandler::TextHandlerI* sink) {
    if (!sink) ThrowError("HtmlSplitHandler: Invalid TextHandlerI ptr");
    return *sink;
}

bool IsInline(std::wstring_view name) {
    static constexpr std::array<std::wstring_view, 8> kInline = {L"a", L"b", L"i", L"s", L"u", L"span", L"font", L"sub"};
    for (const auto tag : kInline)
        if (tag == name) return true;
    return false;
}

}  // namespace

HtmlStripHandler::HtmlStripHandler(TextHandlerI* sink)
    : entities_(std::make_unique<EntitiesTextHandler>(CheckSink(sink))),
      ctype_(std::use_facet<std::ctype<wchar_t>>(std::locale())) {
    lowered_.reserve(32);
}

HtmlStripHandler::~HtmlStripHandler() = default;

// Returns a reference to a buffer that the next call overwrites; OnOpenTag keeps using it, so
// nothing it calls may come back here.
const std::wstring& HtmlStripHandler::Lower(const std::wstring& name) {
    lowered_ = name;
    if (!lowered_.empty()) ctype_.tolower(lowered_.data(), lowered_.data() + lowered_.size());
    return lowered_;
}

void HtmlStripHandler::FeedValue(const std::wstring& value) {
    for (const wchar_t c : value) entities_->OnChar(c);
    entities_->End();
}

bool HtmlStripHandler::IsDescription(std::wstring_view value) const {
    static constexpr std::wstring_view kDescription = L"description";
    if (value.size() != kDescription.size()) return false;
    for (size_t i = 0; i < value.size(); ++i)
        if (ctype_.tolower(value[i]) != kDescription[i]) return false;
    return true;
}

void HtmlStripHandler::OnOpenTag(const std::wstring& name, const HtmlParser_ParserImpl::Attributes& attributes) {
    const std::wstring& lower = Lower(name);
    if (lower == L"script" || lower == L"style") entities_->suppress = true;
    if (IsInline(lower)) return;
    // Closes the text before the tag first, so that an attribute value does not continue its last
    // word.
    entities_->End();
    using Impl = HtmlParser_ParserImpl;
    auto feed = [&](std::wstring_view attribute) {
        const auto it = Impl::FindAttribute(attributes, attribute);
        if (it != attributes.end()) FeedValue(it->second);
    };
    if (lower == L"img") {
        feed(L"alt");
    } else if (lower == L"input") {
        feed(L"value");
    } else if (lower == L"meta") {
        const auto it = Impl::FindAttribute(attributes, L"name");
        if (it != attributes.end() && IsDescription(Impl::UnquoteValue(it->second))) feed(L"content");
    }
}

void HtmlStripHandler::OnCloseTag(const std::wstring& name) {
    entities_->suppress = false;
    if (!IsInline(Lower(name))) entities_->End();
}

void HtmlStripHandler::OnText(const wchar_t* chars, uint32_t count) { entities_->OnText(chars, count); }

JsUnstripHandler::JsUnstripHandler(JsTextHandlerI* scriptSink, TextHandlerI* sink)
    : HtmlStripHandler(sink), unescaper_(scriptSink) {}

void JsUnstripHandler::OnScriptString(const wchar_t* chars, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) unescaper_.Feed(chars[i]);
}

namespace {

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

// Normal looks for the start of an escape; the other states finish it and return to Normal.
void JsUnstripHandler::Unescaper::Feed(wchar_t ch) {
    switch (state_) {
    case State::Normal:
        // seen_ counts the characters read in Normal, plain_ those that open no escape: "ab%41"
        // gives 3 and 2.
        ++seen_;
        if (ch == L'%') {
            state_ = State::Percent;
        } else if (ch == L'\\') {
            state_ = State::Backslash;
        } else {
            ++plain_;
            Pass(ch);
        }
        return;
    case State::Backslash:
        // Set first because the u case alone moves on to another state; an unlisted character is
        // passed without its backslash.
        state_ = State::Normal;
        switch (ch) {
        case L'b': Pass(8); return;
        case L'n': Pass(10); return;
        case L'r': Pass(13); return;
        case L't': Pass(9); return;
        case L'u': state_ = State::Unicode; return;
        default: Pass(ch); return;
        }
    case State::Percent:
    case State::Unicode: {
        const bool percent = state_ == State::Percent;
        const uint32_t width = percent ? 2 : 4;
        if (HexValue(ch) >= 0) {
            digits_[count_++] = ch;
            if (count_ == width) {
                // "%41" gives 4 * 16 + 1 = 65, the letter A.
                uint32_t value = 0;
                for (uint32_t i = 0; i < width; ++i) value = value * 16 + static_cast<uint32_t>(HexValue(digits_[i]));
                Pass(static_cast<wchar_t>(value));
                count_ = 0;
                state_ = State::Normal;
            }
            return;
        }
        // "%%" gives one percent sign and opens no new escape, so "%%41" comes out as "%41".
        if (percent && ch == L'%') {
            PassDigits();
            Pass(L'%');
        } else {
            // The broken escape is written back with its opening: "%4z" stays "%4z". The character
            // that broke it is passed as text and does not start another escape.
            if (percent) {
                Pass(L'%');
            } else {
                Pass(L'\\');
                Pass(L'u');
            }
            PassDigits();
            Pass(ch);
        }
        count_ = 0;
        state_ = State::Normal;
        return;
    }
    }
}

}  // namespace ap
