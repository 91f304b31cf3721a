/*
 * Gathers the statistics of one HTML document. Bytes are decoded to characters and fed to a
 * parser, whose events pass through TwinHtmlHandler to a text handler that counts lexemes and then
 * to Helper, which judges tags, links, images, forms and frames. HtmlStatsCollector is a thin
 * handle over one Helper; HTML found in scripts, refreshes and frames gets further helpers that
 * write into the same HtmlStats record. Handlers must be set before content is fed, because tags
 * are acted on as they are parsed, and the statistics are to be read after EndOfData.
 */
#include "html_stats_collector.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <list>
#include <vector>

#include "ap/cfg_file_system.h"
#include "ap/error.h"
#include "ap/html/css_parser.h"
#include "ap/html/html_entities.h"
#include "ap/html/js_parser.h"
#include "ap/readers.h"
#include "ap/trace.h"
#include "collector_limits.h"
#include "internal/html/html_detector.h"
#include "internal/html/html_parser.h"
#include "internal/html/lazy_data.h"
#include "internal/html/lex_counter.h"
#include "internal/html/lex_substring_matcher.h"
#include "internal/html/strip_handlers.h"
#include "internal/html/url_splitter.h"
#include "internal/html/utf8_accumulator.h"
#include "internal/url/url_host.h"
#include "internal/url/url_stream_search.h"
#include "strip_text_handler.h"

namespace ap {
namespace {

// Organisations of this type are recognised but not counted; CountOrganisation makes the
// exception.
constexpr uint32_t kBannerCategory = 6;
// Divisor for the size fields, whose quotient is rounded: 599 characters give 0 and 600 already
// give 1.
constexpr double kCharsPerKilo = 1200.0;

std::wstring Lowered(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = AsciiToLower(c);
    return out;
}

// Only the first argument is folded, so the second must be in lower case already or it cannot
// match.
bool EqualsIgnoringCase(std::wstring_view text, std::wstring_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (AsciiToLower(text[i]) != lower[i]) return false;
    return true;
}

bool StartsIgnoringCase(std::wstring_view text, std::wstring_view lower) {
    return text.size() >= lower.size() && EqualsIgnoringCase(text.substr(0, lower.size()), lower);
}

size_t FindIgnoringCase(std::wstring_view text, std::wstring_view lower) {
    if (lower.size() > text.size()) return std::wstring_view::npos;
    for (size_t i = 0; i + lower.size() <= text.size(); ++i)
        if (EqualsIgnoringCase(text.substr(i, lower.size()), lower)) return i;
    return std::wstring_view::npos;
}

using Attributes = HtmlParser_ParserImpl::Attributes;

// Null means the attribute is absent; one that is present but empty gives a valid pointer. The
// pointer leads into the given attributes and lives no longer than they do. The value may still
// carry its quotes, which callers strip with UnquoteValue.
const std::wstring* Attribute(const Attributes& attributes, std::wstring_view name) {
    const auto it = HtmlParser_ParserImpl::FindAttribute(attributes, name);
    return it == attributes.end() ? nullptr : &it->second;
}

// Reports the literal text of a script to a counter and, when asked, to a URL search.
class ScriptStringCounter {
public:
    // To be called once after the last character, so that the state the scanner stopped in gets
    // its Flush.
    static void FlushScanner(JSParser& scanner) {
        static_cast<JSParser::ParserImpl::state_t*>(scanner.impl().current())->Flush();
    }
};

}  // namespace

// Every parser event goes to the text handler first, then to the helper.
template <typename First, typename Second>
class TwinHtmlHandler : public HtmlParser_ParserImpl::Handler {
public:
    // Neither handler is owned; both must outlive the parser that calls this object.
    TwinHtmlHandler(First* first, Second* second) : first_(first), second_(second) {
        if (!first_) ThrowError("TwinHtmlHandler: first handler is invalid");
    }
    void OnOpenTag(const std::wstring& name, const Attributes& attributes) override {
        // The order matters: while handling a tag the helper reads the text handler's current
        // block, for instance to see whether a lexeme lies close by, so that block must already
        // reflect this event.
        first_->OnOpenTag(name, attributes);
        second_->OnOpenTag(name, attributes);
    }
    void OnCloseTag(const std::wstring& name) override {
        first_->OnCloseTag(name);
        second_->OnCloseTag(name);
    }
    void OnText(const wchar_t* chars, uint32_t count) override {
        first_->OnText(chars, count);
        second_->OnText(chars, count);
    }
    void OnScriptString(const wchar_t* chars, uint32_t count) override {
        first_->OnScriptString(chars, count);
        second_->OnScriptString(chars, count);
    }

private:
    First* first_;
    Second* second_;
};

class HtmlStatsCollector::Helper : public HtmlParser_ParserImpl::Handler {
public:
    class LexStatsProviderI {
    public:
        virtual const UrlStats& GetStats() = 0;
        virtual ~LexStatsProviderI() = default;
    };
    class JsEaterCreator;
    class JsTextStats;
    class LexCntEater;
    class LexCntEater2;
    class LexCntEater3;
    class LexCntEater4;
    class HtmlEater;
    class JSAttrsHandler;
    class StylesUrlExtract;
    class StylesHndlFactory;
    class PositionCounter;
    class FrameHandlerImpl;
    class ImageOcrHandlerImpl;
    // The first text handler of a helper without a script side: script text is dropped.
    class MyHtmlStripHandler : public HtmlStripHandler {
    public:
        using HtmlStripHandler::HtmlStripHandler;
        void OnScriptString(const wchar_t*, uint32_t) override {}
    };

    // Top is the page itself and the only kind with a base address. Nested is HTML from a script
    // or a frame, and its own script strings are dropped. Refresh is an inline page from a meta
    // tag: it has no base address but counts its script strings.
    enum class Kind { Top, Nested, Refresh };

    Helper(const CollectorBases& bases, const std::string& page_url, const WebCollectorOptions& options, Kind kind,
           HtmlStats* record, uint32_t depth);
    ~Helper() override;

    void AppendByte(uint8_t byte) { decoder_.Push(byte); }
    void AppendChar(wchar_t ch);
    void EndOfData() { parser_->Flush(); }
    const HtmlStats& GetStats();
    const UrlStats& GetTextStats() { return text_handler_.CurrentBlock(); }
    const UrlStats& GetTextUrlStats() {
        AddScriptStatsOnce();
        return embedded_;
    }
    const UrlStats& GetHtmlUrlStats() const { return html_url_lex_; }

    void OnOpenTag(const std::wstring& name, const Attributes& attributes) override;
    void OnCloseTag(const std::wstring& name) override;
    void OnText(const wchar_t* chars, uint32_t count) override;
    void OnScriptString(const wchar_t*, uint32_t) override {}

    UrlParts AnalyzeUrlAndCount(const std::wstring& url, CountMap& orgs, CountMap* fake_orgs);
    void ImgSrc(const std::wstring& value);

    std::shared_ptr<Helper> MakeNested(Kind kind);

    const CollectorBases bases_;
    const WebCollectorOptions options_;
    const Kind kind_;
    const uint32_t depth_;
    // These three stay null unless set through the handle, and MakeNested does not pass them on.
    // Nested content therefore requests no frames or images and reports no form addresses.
    std::shared_ptr<FormUrlHandlerI> form_handler_;
    std::shared_ptr<frame_handler_t> frame_handler_;
    std::shared_ptr<OcrHandlerI> ocr_handler_;
    // Points at own_stats_ in a top helper and at the parent's record in a nested one, so a nested
    // helper must not be fed after the parent is gone.
    HtmlStats* stats_;  // the record in use

private:
    void CountOrgsInPageUrl(const std::string& page_url);
    UrlParts CountOrganisation(const std::string& url, CountMap& orgs, CountMap* fake_orgs);
    void AddScriptStatsOnce();
    template <typename F>
    bool FindStyledAttribute(const Attributes& attributes, std::wstring_view name, uint32_t HtmlStats::*mark,
                             F&& handler);
    void CountPositions(const std::wstring& style, uint32_t HtmlStats::*mark);
    void CountEventAttributes(const Attributes& attributes);
    void EventScript(const std::wstring& value);
    void AHref(const std::wstring& value, bool keep_link);
    void FrameSrc(const std::wstring& value);
    void ScriptSrc(const std::wstring& value);
    void LinkRel(const std::wstring& rel, const std::wstring& href);
    void InputType(const std::wstring& value);
    void FormAction(const std::wstring& value);
    void AppletRef(const char* which, const std::wstring& value);
    void MetaRefresh(const std::wstring& equiv, const std::wstring& content);
    void LinkTextCheck();
    void RequestFrame(const std::string& url);
    bool Resolve(const std::wstring& value, std::string& url) const;

    // The order of the members from here to parser_ matters: later ones keep plain pointers to
    // earlier ones, and destruction runs in reverse, so the parser goes before the handlers it
    // calls.
    StripTextHandler text_handler_;
    std::shared_ptr<JsEaterCreator> creator_;
    std::unique_ptr<JsTextStats> js_text_;
    std::unique_ptr<HtmlStripHandler> first_handler_;
    JsUnstripHandler* unstrip_ = nullptr;  // the first handler of a helper with a script side
    std::unique_ptr<TwinHtmlHandler<HtmlStripHandler, Helper>> twin_;
    std::unique_ptr<StylesHndlFactory> styles_factory_;
    std::unique_ptr<HtmlParser> parser_;
    std::string base_url_;
    std::string base_host_;
    UrlStats html_url_lex_;
    bool in_link_ = false;
    std::wstring link_text_;
    // What the analysis of the link's address found, kept until the closing tag so that the
    // visible text can be compared with it.
    UrlParts link_parts_;
    uint64_t char_count_ = 0;
    bool text_seen_ = false;
    // Set while the latest open tag was an image, or only tags that keep the mark have followed
    // it.
    bool after_img_ = false;
    uint32_t longest_lf_run_ = 0;
    uint32_t current_lf_run_ = 0;
    Utf8Accumulator decoder_;
    HtmlStats own_stats_;
    // A copy of the tag's attributes, because InputType receives just the type and may also need
    // the src.
    Attributes input_attrs_;
    std::vector<std::shared_ptr<ImageOcrHandlerImpl>> ocr_receivers_;
    std::shared_ptr<FrameHandlerImpl> last_frame_;
    std::list<std::shared_ptr<FrameHandlerImpl>> loading_frames_;
    // Lexemes from outside the visible text: scripts, event attributes, text recognised in images
    // and inline refresh pages.
    UrlStats embedded_;
    bool script_stats_added_ = false;

    friend class FrameHandlerImpl;
};

using Helper = HtmlStatsCollector::Helper;

// ---- script text -------------------------------------------------------------------------------

class Helper::LexCntEater : public lex::HtmlDetector::Eater, public LexStatsProviderI, public UrlStreamSearch::Handler {
public:
    // The base swallows its text and leaves the block empty, which suits the case where nothing is
    // to be counted but the creator still needs a provider. block_ is declared before counter_
    // because the counter keeps a pointer to it.
    explicit LexCntEater(Helper& helper) : helper_(helper), counter_(*helper.bases_.lexicon, {&block_, 0}) {}
    void Eat(wchar_t) override {}
    const UrlStats& GetStats() override { return block_; }
    void OnUrl(const std::wstring& url) override {
        helper_.AnalyzeUrlAndCount(url, helper_.stats_->orgs_in_js_urls, nullptr);
    }

protected:
    Helper& helper_;
    UrlStats block_;
    lex::LexCounter counter_;
    bool in_word_ = false;
};

// Counts lexemes only; addresses in the text are not looked for.
class Helper::LexCntEater2 : public LexCntEater {
public:
    using LexCntEater::LexCntEater;
    void Eat(wchar_t ch) override { lex::WordFeed(counter_, in_word_, ch); }
};

class Helper::LexCntEater3 : public LexCntEater {
public:
    explicit LexCntEater3(Helper& helper) : LexCntEater(helper), search_(this) {}
    // Each character goes to both the address search and the lexeme counter. Addresses come back
    // through OnUrl and are counted in orgs_in_js_urls.
    void Eat(wchar_t ch) override {
        search_.Feed(ch);
        lex::WordFeed(counter_, in_word_, ch);
    }

protected:
    UrlStreamSearch search_;
};

class Helper::LexCntEater4 : public LexCntEater3 {
public:
    using LexCntEater3::LexCntEater3;
    // Overrides the parent to search for addresses only, so the block of this eater stays empty.
    void Eat(wchar_t ch) override { search_.Feed(ch); }
};

class Helper::HtmlEater : public lex::HtmlDetector::Eater, public LexStatsProviderI {
public:
    explicit HtmlEater(std::shared_ptr<Helper> nested) : nested_(std::move(nested)) {}
    // The nested helper marks tags directly in the shared record, but its lexemes stay in its own
    // text block, which is why GetStats hands that block out separately.
    void Eat(wchar_t ch) override { nested_->AppendChar(ch); }
    const UrlStats& GetStats() override { return nested_->GetTextStats(); }

private:
    std::shared_ptr<Helper> nested_;
};

class Helper::JsEaterCreator : public lex::HtmlDetector::EaterCreator {
public:
    explicit JsEaterCreator(Helper& helper) : helper_(helper), provider_(&empty_) {}

    // With the option off, HTML in a script is treated as plain script text. Otherwise the record
    // is marked first, so html_in_js is set even when the depth limit then stops the parsing.
    lex::HtmlDetector::Eater* CreateHtmlEater() override {
        if (!helper_.options_.html_in_js_eater) return CreateTextEater();
        helper_.stats_->html_in_js = 1;
        // The page has depth 0 and a helper at depth 15 may nest no further, since 15 + 1 reaches
        // the limit of 16. The plain eater returned here discards the text.
        if (helper_.depth_ + 1 >= kMaxNestedHelpers) {
            AP_TRACE(Info) << "html in script nested too deep, not parsed";
            return Remember(new LexCntEater(helper_));
        }
        return Remember(new HtmlEater(helper_.MakeNested(Kind::Nested)));
    }

    lex::HtmlDetector::Eater* CreateTextEater() override {
        const WebCollectorOptions& o = helper_.options_;
        if (o.js_lexemes && o.js_urls) return Remember(new LexCntEater3(helper_));
        if (o.js_lexemes) return Remember(new LexCntEater2(helper_));
        if (o.js_urls) return Remember(new LexCntEater4(helper_));
        return Remember(new LexCntEater(helper_));
    }

    const UrlStats& GetStats() { return provider_->GetStats(); }

private:
    struct EmptyProvider : LexStatsProviderI {
        const UrlStats& GetStats() override { return block; }
        UrlStats block;
    };

    template <typename T>
    lex::HtmlDetector::Eater* Remember(T* eater) {
        // GetStats answers from the eater made last. Until one is made, provider_ points at
        // empty_, so a document without script text adds zeros.
        provider_ = eater;
        return eater;
    }

    Helper& helper_;
    EmptyProvider empty_;
    LexStatsProviderI* provider_;  // owned by the detector, which lives as long as this creator's use
};

class Helper::JsTextStats : public JsUnstripHandler::JsTextHandlerI {
public:
    explicit JsTextStats(std::shared_ptr<JsEaterCreator> creator) : detector_(std::move(creator), false) {}
    void OnChar(wchar_t ch) override { detector_.Eat(ch); }

private:
    lex::HtmlDetector detector_;
};

// Event attributes: their string literals, counted like any other script text.
class Helper::JSAttrsHandler : public JSParser::Handler, public UrlStreamSearch::Handler {
public:
    JSAttrsHandler(Helper& helper, bool urls)
        : helper_(helper), counter_(*helper.bases_.lexicon, {&block_, 0}), search_(this), urls_(urls) {}

    void Text(const wchar_t* text, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            // Lexemes are counted in any case, addresses only when the options ask for them.
            lex::WordFeed(counter_, in_word_, text[i]);
            if (urls_) search_.Feed(text[i]);
        }
    }
    void OnUrl(const std::wstring& url) override {
        helper_.AnalyzeUrlAndCount(url, helper_.stats_->orgs_in_js_urls, nullptr);
    }
    void End() {
        // The extra blank gives an address that runs up to the last character a delimiter, so the
        // search need not wait for more text.
        if (urls_) search_.Feed(L' ');
    }
    const UrlStats& block() const { return block_; }

private:
    Helper& helper_;
    UrlStats block_;
    lex::LexCounter counter_;
    bool in_word_ = false;
    UrlStreamSearch search_;
    bool urls_;
};

// ---- styles ------------------------------------------------------------------------------------

class Helper::PositionCounter : public CSSParser::Handler {
public:
    explicit PositionCounter(uint32_t& counter) : counter_(counter) {}
    void RuleName(const std::wstring&) override {}
    void PropertyName(const std::wstring& name) override {
        // Counts the property by its name alone; its value plays no part.
        if (EqualsIgnoringCase(name, L"position")) ++counter_;
    }
    void PropertyValue(const std::wstring&) override {}

private:
    uint32_t& counter_;
};

class Helper::StylesUrlExtract : public HtmlParser_ParserImpl::StylesHandler, public CSSParser::Handler {
public:
    explicit StylesUrlExtract(Helper& helper) : helper_(helper), parser_(*this) {}
    void OnChar(wchar_t ch) override { parser_.StateMachineFeed(static_cast<uint32_t>(ch)); }
    void End() override {}
    void RuleName(const std::wstring&) override {}
    void PropertyName(const std::wstring& name) override {
        // The name arrives before the value, so the verdict is stored for PropertyValue. The tests
        // take in shorthand and longer forms alike: `background`, `border-image` and
        // `list-style-image` all count as images.
        image_ = StartsIgnoringCase(name, L"background") || StartsIgnoringCase(name, L"border") ||
                 FindIgnoringCase(name, L"image") != std::wstring_view::npos;
    }
    void PropertyValue(const std::wstring& value) override {
        std::wstring text = value;
        // Styles in attributes may carry quotes as entities, which would hide the address from
        // ExtractCssUrls. Each round replaces six characters by one, so the loop ends.
        for (size_t at; (at = text.find(L"&quot;")) != std::wstring::npos;) text.replace(at, 6, 1, L'"');
        const std::wstring url = ExtractCssUrls(text);
        if (url.empty()) return;
        // Image addresses go to ImgSrc even when relative, because it can resolve them for
        // recognition. Others are counted only with a web scheme.
        if (image_)
            helper_.ImgSrc(url);
        else if (HasWebScheme(url))
            helper_.AnalyzeUrlAndCount(url, helper_.stats_->refs_orgs, nullptr);
    }

private:
    Helper& helper_;
    CSSParser parser_;
    bool image_ = false;
};

class Helper::StylesHndlFactory : public HtmlParser_ParserImpl::StylesHandlerCreator {
public:
    explicit StylesHndlFactory(Helper& helper) : helper_(helper) {}
    // The factory keeps the extractor alive, and the next call releases it. The returned pointer
    // is therefore good only until then.
    HtmlParser_ParserImpl::StylesHandler* Create() override {
        current_ = std::make_shared<StylesUrlExtract>(helper_);
        return current_.get();
    }

private:
    Helper& helper_;
    std::shared_ptr<StylesUrlExtract> current_;
};

// ---- fetched content ---------------------------------------------------------------------------

// Holds its helper only while that helper lives: a host may deliver after the document is gone.
class Helper::FrameHandlerImpl : public FrameHandlerI, public std::enable_shared_from_this<FrameHandlerImpl> {
public:
    FrameHandlerImpl(Helper& owner, std::shared_ptr<Helper> nested) : owner_(&owner), nested_(std::move(nested)) {}
    void OnStream(const std::shared_ptr<ReadableFileI>& readable) override {
        if (!nested_ || !readable) return;
        uint8_t block[kCollectorReadBlock];
        // nested_ is tested again for each byte, since handling a byte may lead to a Detach that
        // clears it.
        for (int64_t n; (n = readable->file_read(block, sizeof block)) > 0;)
            for (int64_t i = 0; i < n && nested_; ++i) nested_->AppendByte(block[i]);
    }
    void OnBytes(const void* bytes, size_t length) override {
        if (!nested_) return;
        const auto* b = static_cast<const uint8_t*>(bytes);
        for (size_t i = 0; i < length; ++i) nested_->AppendByte(b[i]);
    }
    void OnEnd() override {
        // Holds a reference for the whole call: the owner's list may have the last one, and
        // removing it there would destroy this object before the final line runs.
        const auto self = shared_from_this();
        if (owner_) {
            owner_->last_frame_ = self;
            owner_->loading_frames_.remove(self);
        }
        if (nested_) nested_->EndOfData();
    }
    void Detach() {
        // The nested helper writes into the owner's record, so it has to go together with the
        // owner pointer; content delivered afterwards is ignored.
        owner_ = nullptr;
        nested_.reset();
    }

private:
    Helper* owner_;
    std::shared_ptr<Helper> nested_;
};

class Helper::ImageOcrHandlerImpl : public FrameHandlerI {
public:
    explicit ImageOcrHandlerImpl(Helper& owner)
        : owner_(&owner), counter_(*owner.bases_.lexicon, {&block_, 0x100}) {
        // The decoder calls back into this object by address, so it must not be moved or copied
        // once built.
        decoder_.SetConsumer<&ImageOcrHandlerImpl::Feed>(this);
    }
    void OnStream(const std::shared_ptr<ReadableFileI>& readable) override {
        if (readable) decoder_.PushStream(*readable);
    }
    void OnBytes(const void* bytes, size_t length) override { decoder_.PushRange(bytes, length); }
    // Recognised words reach the owner only here, in one step. Clearing the owner makes a second
    // OnEnd add nothing, and after Detach the words stay in this object's block.
    void OnEnd() override {
        if (owner_) owner_->embedded_.Add(block_);
        owner_ = nullptr;
    }
    void Detach() { owner_ = nullptr; }

private:
    void Feed(uint32_t cp) { lex::WordFeed(counter_, in_word_, static_cast<wchar_t>(cp)); }

    Helper* owner_;
    UrlStats block_;
    lex::LexCounter counter_;
    bool in_word_ = false;
    Utf8Accumulator decoder_;
};

// ---- the helper --------------------------------------------------------------------------------

Helper::Helper(const CollectorBases& bases, const std::string& page_url, const WebCollectorOptions& options,
               Kind kind, HtmlStats* record, uint32_t depth)
    : bases_(bases),
      options_(options),
      kind_(kind),
      depth_(depth),
      stats_(record ? record : &own_stats_),
      text_handler_(*bases.lexicon) {
    // A Nested helper gets no script side, so a script inside HTML that came from a script is not
    // examined for yet more HTML.
    const bool script_side = kind != Kind::Nested;
    if (script_side) {
        creator_ = std::make_shared<JsEaterCreator>(*this);
        js_text_ = std::make_unique<JsTextStats>(creator_);
        auto unstrip = std::make_unique<JsUnstripHandler>(js_text_.get(), &text_handler_);
        // The typed pointer is taken before ownership moves to the base-class pointer, because
        // GetCounts and the data scripts need the derived type.
        unstrip_ = unstrip.get();
        first_handler_ = std::move(unstrip);
    } else {
        first_handler_ = std::make_unique<MyHtmlStripHandler>(&text_handler_);
    }
    twin_ = std::make_unique<TwinHtmlHandler<HtmlStripHandler, Helper>>(first_handler_.get(), this);
    // For Top at least one script option must be on; the other kinds pass true whatever the
    // options say.
    const bool scripts =
        kind != Kind::Top || options.html_in_js_eater || options.js_lexemes || options.js_urls;
    parser_ = std::make_unique<HtmlParser>(twin_.get(), scripts);
    if (options.style_urls) {
        styles_factory_ = std::make_unique<StylesHndlFactory>(*this);
        parser_->SetStylesHandlerCreator(styles_factory_.get());
    }
    decoder_.SetConsumer<&Helper::AppendChar>(this);
    // Other kinds keep an empty base address and host, which affects how Resolve and FormAction
    // treat their content.
    if (kind == Kind::Top) {
        base_url_ = page_url;
        base_host_ = UrlHost(page_url);
        CountOrgsInPageUrl(page_url);
    }
}

Helper::~Helper() {
    // Receivers are shared with the host and may outlive this object, so they must drop their
    // plain pointer to it now. For frames this also releases the nested helpers that write through
    // it.
    for (const auto& frame : loading_frames_) frame->Detach();
    if (last_frame_) last_frame_->Detach();
    for (const auto& receiver : ocr_receivers_) receiver->Detach();
}

void Helper::CountOrgsInPageUrl(const std::string& page_url) {
    UrlStats block;
    lex::LexCounter counter(*bases_.lexicon, {&block, 0});
    bool in_word = false;
    // The address is not decoded: each byte is widened with its sign, so 0xE9 becomes -23 and not
    // 233.
    for (const char c : page_url) lex::WordFeed(counter, in_word, static_cast<wchar_t>(static_cast<int8_t>(c)));
    for (const int32_t org : block.orgs)
        CountMapIncrement(stats_->org_lex_in_base_url, static_cast<uint64_t>(static_cast<int64_t>(org)));
}

// Passing stats_ makes the new helper write into this helper's record, and the raised depth is
// what the nesting limit is checked against. Lexeme blocks are not shared and need merging by the
// caller.
std::shared_ptr<Helper> Helper::MakeNested(Kind kind) {
    return std::make_shared<Helper>(bases_, std::string(), options_, kind, stats_, depth_ + 1);
}

void Helper::AppendChar(wchar_t ch) {
    ++char_count_;
    if (ch == L'\n') {
        ++current_lf_run_;
    } else if (ch != L'\t' && ch != L'\r' && ch != L' ') {
        // A run of line feeds is measured only when visible content follows it, so blank lines at
        // the end do not count. Spaces, tabs and returns do not break a run: two feeds, a space
        // and another feed before a letter make 3.
        longest_lf_run_ = std::max(longest_lf_run_, current_lf_run_);
        current_lf_run_ = 0;
    }
    parser_->Feed(ch);
}

void Helper::OnText(const wchar_t* chars, uint32_t count) {
    ++stats_->text_segments;
    // Link text is set aside for LinkTextCheck and takes no part in the count of leading blanks.
    if (in_link_) {
        link_text_.append(chars, count);
        return;
    }
    // Counts the blanks before the first visible character outside a link: two spaces, a line feed
    // and "Hi" add 3, then text_seen_ ends the count for the rest of the document.
    for (uint32_t i = 0; i < count && !text_seen_; ++i) {
        const wchar_t c = chars[i];
        if (c == L'\t' || c == L'\n' || c == L'\r' || c == L' ')
            ++stats_->start_spaces;
        else
            text_seen_ = true;
    }
}

void Helper::AddScriptStatsOnce() {
    // GetStats and GetTextUrlStats both come here, and adding the script block twice would double
    // its hits. Since the flag stays set, script text that arrives after the first such call is no
    // longer merged.
    if (script_stats_added_ || !creator_) return;
    script_stats_added_ = true;
    embedded_.Add(creator_->GetStats());
}

// Fills in the fields that depend on the whole document. They are assigned, not added to, so
// calling it again does not inflate them.
const HtmlStats& Helper::GetStats() {
    HtmlStats& s = *stats_;
    s.size_in_kchars = static_cast<uint32_t>(std::round(static_cast<double>(char_count_) / kCharsPerKilo));
    if (unstrip_) {
        const auto [seen, introducers] = unstrip_->GetCounts();
        const uint32_t plain = seen - introducers;
        // Marks scripts where the plain part is small beside the introducers, in whole tenths: 69
        // plain to 100 introducers gives 690 / 100 = 6 and is marked, while 70 gives 7 and is not.
        // The test for zero guards the division.
        if (introducers != 0 && (plain * 10u) / introducers <= 6) s.obfuscated_js = 1;
        s.js_size_in_kchars = static_cast<uint32_t>(std::round(seen / kCharsPerKilo));
        // Each quotient is computed only when its divisor is not zero; otherwise the field keeps
        // the value it had.
        if (seen != 0) s.html_vs_js = s.text_segments / seen;
        if (s.text_segments != 0) s.js_vs_html = seen / s.text_segments;
    }
    uint32_t flags = text_handler_.CurrentBlock().type_flags;
    // Must come before embedded_ is read, or the type flags of script text would be missing below.
    AddScriptStatsOnce();
    flags |= embedded_.type_flags;
    // Bit 0x02 gets no field here; InputType tests it together with 0x01 on the lexeme before a
    // field.
    s.lex_personal = (flags & 0x01) != 0;
    s.lex_bank = (flags & 0x04) != 0;
    s.lex_pay = (flags & 0x08) != 0;
    s.lex_notify = (flags & 0x10) != 0;
    s.lex_warn = (flags & 0x20) != 0;
    s.lex_recommend = (flags & 0x40) != 0;
    s.lex_pity = (flags & 0x80) != 0;
    s.empty_lines = longest_lf_run_;
    return s;
}

UrlParts Helper::CountOrganisation(const std::string& url, CountMap& orgs, CountMap* fake_orgs) {
    UrlParts parts;
    try {
        bases_.url_analyzer->Analyze(url, parts);
    } catch (const Error&) {
        // The analysis may have filled some of parts before it failed, so a fresh value is
        // returned, not a half-filled one.
        return UrlParts();  // content never fails the document
    }
    // Comes before the organisation check: an address on the share list is returned with its
    // analysis but credited to no one.
    if (bases_.share_links && bases_.share_links->Contains(parts.host, parts.path)) {
        AP_TRACE(Info) << "it is share link " << url;
        return parts;
    }
    if (parts.whiteListed) {
        OrgInfo info;
        // Only the organisation table can tell a banner. Without the table or without a matching
        // row, a non-zero id is counted as usual.
        const bool banner = bases_.orgs && bases_.orgs->Find(static_cast<uint64_t>(parts.whiteId), info) &&
                            info.type == kBannerCategory;
        if (parts.whiteId != 0 && !banner)
            CountMapIncrement(orgs, static_cast<uint64_t>(parts.whiteId));
        else
            AP_TRACE(Info) << "it is banners org " << url;
    } else if (fake_orgs && parts.patternMatched) {
        // Reached only for addresses that are not white-listed, and only when the caller passed a
        // map; an address that matches patterns of several organisations counts for each of them.
        for (const int64_t id : parts.patternIds) CountMapIncrement(*fake_orgs, static_cast<uint64_t>(id));
    }
    return parts;
}

UrlParts Helper::AnalyzeUrlAndCount(const std::wstring& url, CountMap& orgs, CountMap* fake_orgs) {
    const std::string text = WideToUtf8(url);
    UrlParts parts = CountOrganisation(text, orgs, fake_orgs);
    // CountOrganisation does not report that it stopped at a share link, so the list is asked
    // again to keep such addresses out of the lexeme search.
    if (bases_.share_links && bases_.share_links->Contains(parts.host, parts.path)) return parts;
    // Only addresses that neither a white list nor a pattern recognised are searched for lexemes.
    if (!parts.patternMatched && !parts.whiteListed && options_.url_lexemes) {
        UrlStats block;
        lex::LexSubstringMatcher matcher(*bases_.lexicon, block, block);
        for (const wchar_t ch : url) matcher.Feed(ch);
        html_url_lex_.Add(block);
    }
    return parts;
}

template <typename F>
bool Helper::FindStyledAttribute(const Attributes& attributes, std::wstring_view name, uint32_t HtmlStats::*mark,
                                 F&& handler) {
    // Without extended statistics one lookup is enough. Otherwise all attributes are walked,
    // because a style may stand before or after the wanted one, so the loop does not stop at the
    // first find.
    if (!options_.extended_stats) {
        const std::wstring* value = Attribute(attributes, name);
        if (value) handler(std::wstring(HtmlParser_ParserImpl::UnquoteValue(*value)));
        return value != nullptr;
    }
    bool found = false;
    for (const auto& [attribute, value] : attributes) {
        // Only the first attribute of that name is handled; a repeated one is passed over.
        if (!found && attribute == name) {
            found = true;
            handler(std::wstring(HtmlParser_ParserImpl::UnquoteValue(value)));
        }
        if (attribute == L"style") CountPositions(value, mark);
    }
    return found;
}

void Helper::CountPositions(const std::wstring& style, uint32_t HtmlStats::*mark) {
    PositionCounter counter(stats_->*mark);
    CSSParser parser(counter);
    // A style attribute holds bare declarations, while the parser expects a rule. The two
    // characters fed first open a made-up rule, so `position:absolute` is read as a property
    // inside it.
    parser.StateMachineFeed('a');
    parser.StateMachineFeed('{');
    size_t i = !style.empty() && (style[0] == L'"' || style[0] == L'\'') ? 1 : 0;
    for (; i < style.size(); ++i) parser.StateMachineFeed(static_cast<uint32_t>(style[i]));
}

void Helper::CountEventAttributes(const Attributes& attributes) {
    for (const auto& [name, value] : attributes) {
        // The first three handlers are only counted; onload is the one whose script is examined.
        if (name == L"oncontextmenu")
            ++stats_->attr_oncontext;
        else if (name == L"ondragstart")
            ++stats_->attr_ondragstart;
        else if (name == L"onselectstart")
            ++stats_->attr_onselectstart;
        else if (name == L"onload")
            EventScript(std::wstring(HtmlParser_ParserImpl::UnquoteValue(value)));
    }
}

void Helper::EventScript(const std::wstring& value) {
    // Event scripts need js_lexemes; with js_urls alone they are skipped, addresses included.
    if (!options_.js_lexemes) return;
    JSAttrsHandler handler(*this, options_.js_urls != 0);
    {
        // The inner block destroys the scanner before End is called, so anything it still reports
        // comes ahead of the closing blank.
        JSParser scanner(handler);
        for (const wchar_t ch : value) scanner.StateMachineFeed(static_cast<uint32_t>(ch));
        ScriptStringCounter::FlushScanner(scanner);
    }
    handler.End();
    // A script without hits leaves embedded_ as it was.
    if (handler.block().HitCount() != 0) embedded_.Add(handler.block());
}

void Helper::OnOpenTag(const std::wstring& typed, const Attributes& attributes) {
    const std::wstring name = Lowered(typed);
    HtmlStats& s = *stats_;
    auto single = [&](std::wstring_view attribute, auto&& handler) {
        const std::wstring* value = Attribute(attributes, attribute);
        if (value) handler(std::wstring(HtmlParser_ParserImpl::UnquoteValue(*value)));
        return value != nullptr;
    };
    // A tag clears the image mark unless its branch says otherwise. So `<img><script><form>`
    // counts as an image before a form, while `<img><p><form>` does not; div and body keep the
    // mark only with extended statistics.
    bool next_after_img = false;
    if (name == L"a") {
        in_link_ = true;
        single(L"href", [&](const std::wstring& v) { AHref(v, true); });
        single(L"onclick", [&](const std::wstring& v) { EventScript(v); });
        // since_lexeme equal to 0 is the test for a lexeme right beside the tag; frames and input
        // fields use it too.
        if (text_handler_.CurrentBlock().since_lexeme == 0) ++s.lex_near_a_left;
    } else if (name == L"area") {
        single(L"href", [&](const std::wstring& v) { AHref(v, false); });
        next_after_img = after_img_;
    } else if (name == L"img") {
        FindStyledAttribute(attributes, L"src", &HtmlStats::img_position, [&](const std::wstring& v) { ImgSrc(v); });
        if (options_.extended_stats) CountEventAttributes(attributes);
        next_after_img = true;
    } else if (name == L"button") {
        single(L"onclick", [&](const std::wstring& v) { EventScript(v); });
    } else if (name == L"input") {
        // Has to be stored before the type is looked up, because InputType is called from inside
        // that lookup and reads the src from this copy.
        input_attrs_ = attributes;
        // A field without a type is a text field in HTML, so it counts as visible.
        if (!FindStyledAttribute(attributes, L"type", &HtmlStats::input_position,
                                 [&](const std::wstring& v) { InputType(v); }))
            ++s.input_visible;
    } else if (name == L"form") {
        FindStyledAttribute(attributes, L"action", &HtmlStats::form_position,
                            [&](const std::wstring& v) { FormAction(v); });
        if (after_img_) ++s.img_before_form;
    } else if (name == L"script") {
        ++s.scripts_blocks;
        single(L"src", [&](const std::wstring& v) { ScriptSrc(v); });
        next_after_img = after_img_;
    } else if (name == L"link") {
        const std::wstring* rel = Attribute(attributes, L"rel");
        const std::wstring* href = Attribute(attributes, L"href");
        if (rel && href) LinkRel(*rel, *href);
    } else if (name == L"iframe" || name == L"frame") {
        single(L"src", [&](const std::wstring& v) { FrameSrc(v); });
    } else if (name == L"embed" || name == L"object") {
        single(L"src", [&](const std::wstring& v) { ImgSrc(v); });
    } else if (name == L"select") {
        // Text of the options goes into a block of its own until the closing tag takes it off
        // again, which keeps long lists of names out of the counts for the running text.
        text_handler_.PushBlock();
    } else if (name == L"applet") {
        single(L"archive", [&](const std::wstring& v) { AppletRef("archive", v); });
        single(L"codebase", [&](const std::wstring& v) { AppletRef("codebase", v); });
    } else if (name == L"meta") {
        const std::wstring* equiv = Attribute(attributes, L"http-equiv");
        const std::wstring* content = Attribute(attributes, L"content");
        if (equiv && content) MetaRefresh(*equiv, *content);
    } else if (name == L"map" && options_.extended_stats) {
        s.img_map = 1;
        next_after_img = true;
    } else if ((name == L"div" || name == L"body") && options_.extended_stats) {
        CountEventAttributes(attributes);
        next_after_img = after_img_;
    }
    after_img_ = next_after_img;
}

void Helper::OnCloseTag(const std::wstring& name) {
    HtmlStats& s = *stats_;
    if (name == L"a" || name == L"A") {
        in_link_ = false;
        // A link to a known organisation may carry any text; for the rest the text is checked for
        // naming somebody else.
        if (!link_parts_.whiteListed) LinkTextCheck();
        link_text_.clear();
    } else if (name == L"title") {
        // Takes what the current block has gathered by the end of the title, including text that
        // came before it.
        s.orgs_in_title = static_cast<uint32_t>(text_handler_.CurrentBlock().orgs.size());
    } else if (name == L"select") {
        const UrlStats block = text_handler_.PopBlock();
        s.orgs_lex_in_select += static_cast<uint32_t>(block.orgs_lex);
        // HitCount includes the organisation lexemes, so they are subtracted here: 5 hits with 2
        // organisations add 2 to one field and 3 to the other.
        s.lexemes_in_select += static_cast<uint32_t>(block.HitCount() - block.orgs_lex);
        for (const int32_t org : block.orgs)
            CountMapIncrement(s.select_orgs, static_cast<uint64_t>(static_cast<int64_t>(org)));
    }
}

void Helper::AHref(const std::wstring& v, bool keep_link) {
    AP_TRACE(Info) << (keep_link ? "<a href> found" : "<area href> found");
    HtmlStats& s = *stats_;
    UrlParts parts;
    // An anchor within the page is only counted. Addresses that are neither an anchor nor on the
    // web, such as relative ones, leave parts empty.
    if (!v.empty() && v[0] == L'#') {
        ++s.a_href_self;
    } else if (HasWebScheme(v)) {
        parts = AnalyzeUrlAndCount(v, s.a_href_orgs, nullptr);
        if (parts.patternMatched) ++s.a_href_phish;
        if (parts.ipHost) ++s.a_href_ips;
        if (parts.hostMix != 0.0f) ++s.a_href_garbage;
    }
    // Stored even when empty, so the result of an earlier link does not carry over to this one. An
    // area has no text to compare and leaves the stored value alone.
    if (keep_link) link_parts_ = std::move(parts);
}

bool Helper::Resolve(const std::wstring& value, std::string& url) const {
    try {
        UrlSplitter split = UrlSplitter::Split(base_url_);
        split.Resolve(WideToUtf8(value));
        // Assigned last, so on failure the caller's string is unchanged.
        url = split.Compose();
        return true;
    } catch (const std::exception&) {
        return false;  // a base whose port the splitter cannot hold
    }
}

void Helper::ImgSrc(const std::wstring& v) {
    AP_TRACE(Info) << "<img src> found";
    const bool web = HasWebScheme(v);
    // Only web addresses are analysed and counted; a relative one matters just for recognition,
    // after it has been resolved against the page address.
    if (web) {
        const UrlParts parts = AnalyzeUrlAndCount(v, stats_->img_orgs, &stats_->img_fake_orgs);
        if (parts.ipHost) ++stats_->img_src_ips;
    }
    if (!ocr_handler_) return;
    std::string url;
    if (web)
        url = WideToUtf8(v);
    else if (!Resolve(v, url))
        return;
    auto receiver = std::make_shared<ImageOcrHandlerImpl>(*this);
    // Registered before the request, so the destructor can detach it however late the host
    // answers.
    ocr_receivers_.push_back(receiver);
    // The local copy keeps the handler alive through the call even if the member is replaced
    // meanwhile.
    const auto ocr = ocr_handler_;
    ocr->Load(url, receiver);
}

void Helper::FrameSrc(const std::wstring& v) {
    AP_TRACE(Info) << "<frame " << v << " found";
    if (HasWebScheme(v)) {
        const UrlParts parts = AnalyzeUrlAndCount(v, stats_->frames_orgs, nullptr);
        // A frame of a known organisation is neither fetched nor tested for a nearby lexeme.
        if (parts.whiteListed) return;
        const UrlStats& b = text_handler_.CurrentBlock();
        if (b.since_lexeme == 0) {
            stats_->lex_near_frame = 1;
            if (b.last_flags != 0) stats_->lex_near_frame_is_typed = 1;
        }
        RequestFrame(WideToUtf8(v));
        return;
    }
    std::string url;
    if (Resolve(v, url)) RequestFrame(url);
}

void Helper::RequestFrame(const std::string& url) {
    if (!frame_handler_) return;
    auto receiver = std::make_shared<FrameHandlerImpl>(*this, MakeNested(Kind::Nested));
    // The host may finish within Load itself, and OnEnd removes the receiver from this list; added
    // after the call, it would never be taken off.
    loading_frames_.push_back(receiver);
    const auto frames = frame_handler_;
    frames->Load(url, receiver);
}

void Helper::ScriptSrc(const std::wstring& v) {
    AP_TRACE(Info) << "<script " << v << " found";
    if (unstrip_) {
        std::string media;
        const auto data = utils::LazyData::Create(v.data(), v.data() + v.size(), media);
        // Inline data ends the method here whether or not it is used. Its media type must contain
        // "text"; accepted data is decoded from UTF-8 and scanned into the same handler as the
        // scripts of the page, so its strings are counted with theirs.
        if (data) {
            if (media.find("text") == std::string::npos) return;
            const std::string bytes = data->GetData();
            JSParser scanner(*unstrip_);
            Utf8Accumulator decoder;
            decoder.SetConsumer<&JSParser::StateMachineFeed>(&scanner);
            decoder.PushRange(bytes.data(), bytes.size());
            ScriptStringCounter::FlushScanner(scanner);
            return;
        }
    }
    // Reached for ordinary addresses, and for any address in a helper without a script side.
    if (HasWebScheme(v)) AnalyzeUrlAndCount(v, stats_->refs_orgs, nullptr);
}

void Helper::LinkRel(const std::wstring& rel_value, const std::wstring& href_value) {
    const std::wstring rel = Lowered(HtmlParser_ParserImpl::UnquoteValue(rel_value));
    const std::wstring href(HtmlParser_ParserImpl::UnquoteValue(href_value));
    // The relation must match as a whole, apart from case. An icon is treated as an image and so
    // may also be sent to recognition, while a style sheet is only counted.
    if (rel == L"shortcut icon") {
        AP_TRACE(Info) << "shortcut icon found";
        ImgSrc(href);
    } else if (rel == L"stylesheet") {
        AP_TRACE(Info) << "stylesheet found";
        if (HasWebScheme(href)) AnalyzeUrlAndCount(href, stats_->refs_orgs, nullptr);
    }
}

void Helper::InputType(const std::wstring& typed) {
    AP_TRACE(Info) << "<input type=" << typed << " found";
    const std::wstring v = Lowered(typed);
    HtmlStats& s = *stats_;
    // An image button is judged by its picture and not counted as a visible field.
    if (v == L"image") {
        const std::wstring* src = Attribute(input_attrs_, L"src");
        if (src) ImgSrc(std::wstring(HtmlParser_ParserImpl::UnquoteValue(*src)));
        return;
    }
    if (v == L"hidden" || v == L"checkbox" || v == L"submit") return;
    // A password field raises both counters, its own and the one for visible fields.
    if (v == L"password") ++s.input_password;
    ++s.input_visible;
    const UrlStats& b = text_handler_.CurrentBlock();
    if (b.since_lexeme == 0) {
        ++s.lex_near_input_left;
        // Tests whether the nearest lexeme carries flag 0x01 or 0x02.
        if (b.last_flags & 3) s.lex_near_input_is_request = 1;
    }
}

void Helper::FormAction(const std::wstring& v) {
    AP_TRACE(Info) << "<form action> found";
    if (!HasWebScheme(v)) {
        AP_TRACE(Info) << "non global url form";
        return;
    }
    const std::string url = WideToUtf8(v);
    // The host hears of each web address before the analysis, known organisations included.
    if (form_handler_) form_handler_->OnFormUrl(url);
    const UrlParts parts = CountOrganisation(url, stats_->forms_orgs, nullptr);
    if (parts.whiteListed) {
        AP_TRACE(Info) << "known org form found";
    } else if (UrlHost(url) != base_host_) {
        AP_TRACE(Info) << "remote form found";
        ++stats_->forms_remote;
    }
}

void Helper::AppletRef(const char* which, const std::wstring& v) {
    AP_TRACE(Info) << "<applet " << which << " " << v << " found";
    if (HasWebScheme(v)) {
        UrlParts parts;
        try {
            bases_.url_analyzer->Analyze(WideToUtf8(v), parts);
        } catch (const Error&) {
            parts = UrlParts();
        }
        // Known organisations are let through without being credited. Relative references and
        // addresses whose analysis failed are counted.
        if (parts.whiteListed) return;
    }
    ++stats_->applet_refs;
}

void Helper::MetaRefresh(const std::wstring& equiv, const std::wstring& content) {
    if (!EqualsIgnoringCase(HtmlParser_ParserImpl::UnquoteValue(equiv), L"refresh")) return;
    // The address starts five characters after the match: in `0;url=data:` the match is at 1, so
    // begin points at index 6, the letter d.
    const size_t at = FindIgnoringCase(content, L";url=");
    if (at == std::wstring::npos) return;
    const wchar_t* begin = content.data() + at + 5;
    std::string media;
    const auto data = utils::LazyData::Create(begin, content.data() + content.size(), media);
    // Only inline text is followed. A refresh to an ordinary address has no content here to
    // examine and is not counted.
    if (!data || media.find("text") == std::string::npos) return;
    stats_->html_in_js = 1;
    if (depth_ + 1 >= kMaxNestedHelpers) {
        AP_TRACE(Info) << "refresh content nested too deep, not parsed";
        return;
    }
    const auto refresh = MakeNested(Kind::Refresh);
    const std::string bytes = data->GetData();
    for (const char b : bytes) refresh->AppendByte(static_cast<uint8_t>(b));
    refresh->EndOfData();
    // Tags of the refresh page are already in the shared record, but lexeme blocks belong to each
    // helper and have to be merged by hand. GetTextUrlStats comes after EndOfData so that it
    // includes the page's scripts.
    text_handler_.AddTo(refresh->GetTextStats());
    html_url_lex_.Add(refresh->html_url_lex_);
    embedded_.Add(refresh->GetTextUrlStats());
}

void Helper::LinkTextCheck() {
    size_t first = 0;
    size_t last = link_text_.size();
    while (first < last && std::iswspace(static_cast<wint_t>(link_text_[first]))) ++first;
    while (last > first && std::iswspace(static_cast<wint_t>(link_text_[last - 1]))) --last;
    if (first == last) return;
    if (link_text_[first] == L'"' || link_text_[first] == L'\'') ++first;
    const std::wstring text = link_text_.substr(first, last - first);
    const std::string utf8 = WideToUtf8(text);
    // Text that looks like a host is analysed as an address. Since this method runs only for links
    // whose target is not white-listed, a white-listed host in the text already means that text
    // and target disagree.
    if (IsHostLike(utf8)) {
        UrlParts parts;
        try {
            bases_.url_analyzer->Analyze(utf8, parts);
        } catch (const Error&) {
            return;
        }
        if (parts.whiteListed) CountMapIncrement(stats_->a_text_mismatch, static_cast<uint64_t>(parts.whiteId));
        return;
    }
    if (!options_.link_text_lexemes) return;
    UrlStats block;
    lex::LexCounter counter(*bases_.lexicon, {&block, 0x100});
    bool in_word = false;
    for (const wchar_t ch : text) lex::WordFeed(counter, in_word, ch);
    // Counts only when the text names exactly one organisation and the link does not lead to it;
    // with several names there is no single one to compare.
    if (block.orgs.size() == 1 && *block.orgs.begin() != link_parts_.whiteId)
        CountMapIncrement(stats_->a_text_mismatch, static_cast<uint64_t>(static_cast<int64_t>(*block.orgs.begin())));
    if (block.type_flags & 0x20) ++stats_->a_lex_warn;
    if (block.type_flags & 0x10) ++stats_->a_lex_notify;
}

// ---- the handle --------------------------------------------------------------------------------

void HtmlStatsCollector::CreateHelper(HtmlStatsCollector& handle, const CollectorBases& bases,
                                      const std::string& page_url, const WebCollectorOptions& options) {
    // These two are used later without a check, so they are required here. The share list and the
    // organisation table may be null and are tested where they are used.
    if (!bases.url_analyzer || !bases.lexicon) ThrowError("HtmlStatsCollector: missing bases");
    handle.helper_ = std::make_shared<Helper>(bases, page_url, options, Helper::Kind::Top, nullptr, 0);
}

void HtmlStatsCollector::CreateNested(HtmlStatsCollector& handle, Helper& existing) {
    // The new handle writes into the record of the existing helper, which therefore has to outlive
    // it.
    handle.helper_ = existing.MakeNested(Helper::Kind::Nested);
}

// Does not end the document, so several streams can follow one another. The decoder lives in the
// helper, so a character split between two blocks is still put together.
void HtmlStatsCollector::AppendStream(ReadableFileI& readable) {
    uint8_t block[kCollectorReadBlock];
    for (int64_t n; (n = readable.file_read(block, sizeof block)) > 0;) AppendBytes(block, static_cast<size_t>(n));
}

void HtmlStatsCollector::AppendBytes(const void* bytes, size_t length) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) helper_->AppendByte(b[i]);
}

// Takes a character that is already decoded and bypasses the UTF-8 decoder used for bytes.
void HtmlStatsCollector::AppendChar(wchar_t ch) { helper_->AppendChar(ch); }
void HtmlStatsCollector::EndOfData() { helper_->EndOfData(); }
const HtmlStats& HtmlStatsCollector::GetStats() { return helper_->GetStats(); }
const UrlStats& HtmlStatsCollector::GetTextStats() { return helper_->GetTextStats(); }
const UrlStats& HtmlStatsCollector::GetTextUrlStats() { return helper_->GetTextUrlStats(); }
const UrlStats& HtmlStatsCollector::GetHtmlUrlStats() { return helper_->GetHtmlUrlStats(); }

// Like the two setters below, this reaches only the helper behind this handle, and only tags
// parsed from now on use the new handler.
void HtmlStatsCollector::SetFormUrlHandler(std::shared_ptr<FormUrlHandlerI> handler) {
    helper_->form_handler_ = std::move(handler);
}
void HtmlStatsCollector::SetFrameHandler(std::shared_ptr<frame_handler_t> handler) {
    helper_->frame_handler_ = std::move(handler);
}
void HtmlStatsCollector::SetOcrHandler(std::shared_ptr<OcrHandlerI> handler) {
    helper_->ocr_handler_ = std::move(handler);
}

namespace {

// The settings store is itself a container, so the list is opened by name through it, like any
// other entry. The result is const and shared, so several users can hold one copy.
std::shared_ptr<const HostsPathesDB> LoadLinksList(CfgFileSystemI& settings, const std::string& name) {
    auto readable = std::make_shared<ReadableWTell>(settings.OpenEntry(name));
    ReadableStream stream(ReadableDevice_Tmpl<char>(readable), kReadableStreamBuffer, kReadableStreamPutback);
    return std::make_shared<const HostsPathesDB>(stream);
}

}  // namespace

std::shared_ptr<const HostsPathesDB> LoadShareLinks(CfgFileSystemI& settings) {
    return LoadLinksList(settings, "share_links.txt");
}
std::shared_ptr<const HostsPathesDB> LoadSkipLinks(CfgFileSystemI& settings) {
    return LoadLinksList(settings, "skip_links.txt");
}

}  // namespace ap
