#pragma once

// Routes one text to an HTML or a plain-text consumer by its first visible character. In data-URL
// mode it first reads the text as a "data:" URL and gives the decoded content, as UTF-8, to an HTML
// consumer; a text that is not one falls back to the plain routing, blanks at the start skipped.

#include <memory>
#include <string>

namespace lex {

class HtmlDetector {
public:
    class Eater {
    public:
        virtual void Eat(wchar_t ch) = 0;
        virtual ~Eater() = default;
    };

    class EaterCreator {
    public:
        // The detector owns what these return.
        virtual Eater* CreateHtmlEater() = 0;
        virtual Eater* CreateTextEater() = 0;
        virtual ~EaterCreator() = default;
    };

    class DetectEater;
    class DataDetectEater;

    HtmlDetector(std::shared_ptr<EaterCreator> creator, bool dataMode);
    ~HtmlDetector();
    HtmlDetector(const HtmlDetector&) = delete;
    HtmlDetector& operator=(const HtmlDetector&) = delete;

    void Eat(wchar_t ch) {
        if (current_) current_->Eat(ch);
    }
    // Deletes the retired eater, retires the current one (it may be running), makes e current.
    void SetEater(Eater* e);
    // The media type read from a data URL's header; "text/plain" when it named none, empty outside
    // data-URL mode or after a fall-back.
    std::string MediaType() const;

    EaterCreator& creator() const { return *creator_; }

private:
    std::unique_ptr<Eater> current_;
    std::unique_ptr<Eater> retired_;
    std::shared_ptr<EaterCreator> creator_;
};

}  // namespace lex
