/*
 * Chooses the consumer for a text and hands the characters to it. The detector forwards to its
 * current eater, which starts as a detecting one and replaces itself through SetEater once it
 * knows enough. In data mode that first eater stays in place for a real URL: characters go through
 * the URL machine, its bytes through the UTF-8 decoder, and the code points to a content consumer
 * it owns.
 */
#include "html_detector.h"

#include "data_url_machine.h"
#include "utf8_accumulator.h"

namespace lex {

namespace {

constexpr bool IsBlank(wchar_t c) { return (c >= 9 && c <= 13) || c == 32; }

HtmlDetector::Eater* CreateFor(HtmlDetector& detector, wchar_t first) {
    return first == L'<' ? detector.creator().CreateHtmlEater() : detector.creator().CreateTextEater();
}

}  // namespace

class HtmlDetector::DetectEater : public Eater {
public:
    explicit DetectEater(HtmlDetector& detector) : detector_(detector) {}
    void Eat(wchar_t ch) override {
        if (IsBlank(ch)) return;
        Eater* next = CreateFor(detector_, ch);
        // SetEater retires this object and a further switch inside Eat would delete it, so the
        // detector is taken from the member first and the object is not touched afterwards.
        HtmlDetector& detector = detector_;
        detector.SetEater(next);
        detector.Eat(ch);
    }

private:
    HtmlDetector& detector_;
};

class HtmlDetector::DataDetectEater : public Eater, public utils::DataUrlMachine::Handler {
public:
    explicit DataDetectEater(HtmlDetector& detector) : detector_(detector), machine_(this) {
        decoder_.SetConsumer<&DataDetectEater::Decoded>(this);
    }

    void Eat(wchar_t ch) override {
        // Only the prefix can be refused, so only it has to be kept for the replay.
        const bool inPrefix = machine_.InPrefix();
        if (inPrefix) seen_.push_back(ch);
        try {
            machine_.Feed(static_cast<char>(ch & 0xFF));
        } catch (...) {
            FallBack();
        }
    }

    void OnByte(char b) override {
        // Created at the first decoded byte, so a URL without content never makes a consumer.
        if (!content_) content_.reset(detector_.creator().CreateHtmlEater());
        decoder_.Push(static_cast<uint8_t>(b));
    }

    const std::string& mediaType() const { return machine_.mediaType; }

private:
    void Decoded(uint32_t codePoint) {
        if (content_) content_->Eat(static_cast<wchar_t>(codePoint));
    }

    // Replays the characters in full width, though the machine got only their low 8 bits. For
    // "dab" the text consumer receives all three, the refused 'b' included, as Eat stores it
    // before feeding.
    void FallBack() {
        HtmlDetector& detector = detector_;
        size_t first = 0;
        while (first < seen_.size() && IsBlank(seen_[first])) ++first;
        // Happens when the text opens with a blank, which is refused at once; the choice then
        // waits for the first visible character.
        if (first == seen_.size()) {
            detector.SetEater(new DetectEater(detector));
            return;
        }
        Eater* next = CreateFor(detector, seen_[first]);
        detector.SetEater(next);
        // This object is retired now but stays alive until the next switch.
        for (size_t i = first; i < seen_.size(); ++i) next->Eat(seen_[i]);
    }

    HtmlDetector& detector_;
    utils::DataUrlMachine machine_;
    std::wstring seen_;
    std::unique_ptr<Eater> content_;
    Utf8Accumulator decoder_;
};

HtmlDetector::HtmlDetector(std::shared_ptr<EaterCreator> creator, bool dataMode) : creator_(std::move(creator)) {
    if (dataMode)
        current_ = std::make_unique<DataDetectEater>(*this);
    else
        current_ = std::make_unique<DetectEater>(*this);
}

HtmlDetector::~HtmlDetector() = default;

void HtmlDetector::SetEater(Eater* e) {
    retired_ = std::move(current_);
    current_.reset(e);
}

std::string HtmlDetector::MediaType() const {
    if (const auto* data = dynamic_cast<const DataDetectEater*>(current_.get())) return data->mediaType();
    return {};
}

}  // namespace lex
