/*
 * Counts the lexicon terms of one text, HTML or plain, into a fresh block. The detector picks the
 * eater; for HTML, HtmlStrip runs as a state machine fed one character at a time and passes word
 * characters to the counter, breaking words at separators and at tags that are not inline. Its
 * state changes go through Enter, which also clears the name being read.
 */
#include "mail_text_analyzer.h"

#include "ap/html/html_entities.h"
#include "internal/html/utf8_accumulator.h"
#include "internal/html/word_split_eater.h"

namespace lex {
namespace {

constexpr uint32_t kVisibleTextMask = 0x100;

// The hyphen is not listed, so a hyphenated word reaches the counter as one, unlike with
// IsWordSeparator.
bool IsStripSeparator(wchar_t ch) {
    switch (ch) {
    case 0x0D: case 0x0A: case 0x09: case 0x20: case L'!': case L'@': case L'#': case L'$': case L'%':
    case L'^': case L'&': case L'*': case L'(': case L')': case L'_': case L'+': case L'=': case L';':
    case L':': case L'~': case L'.': case L',': case L'\'': case L'"': case L'<': case L'>': case L'?':
    case L'/': case L'\\': case L'[': case L']': case L'{': case L'}': case L'`': case L'|':
        return true;
    default:
        return false;
    }
}

// HtmlStrip reads the slash as part of the name, so closing tags need entries of their own.
bool IsInlineTag(const std::wstring& name) {
    for (const wchar_t* inline_name :
         {L"i", L"/i", L"b", L"/b", L"u", L"/u", L"span", L"/span", L"font", L"/font", L"sub", L"/sub"})
        if (name == inline_name) return true;
    return false;
}

}  // namespace

// Clears name_, so a caller that still needs the name must use or copy it first; that is why
// skip_tag_ is set ahead of the call.
void HtmlStrip::Enter(State state) {
    state_ = state;
    name_.clear();
    saw_less_ = false;
    collecting_ = true;
}

void HtmlStrip::TagEnd() {
    // After an inline tag the counter's word stays open: "pass", a b tag and "word" are counted as
    // the one word "password".
    if (!IsInlineTag(name_)) Break();
}

void HtmlStrip::OnChar(wchar_t ch) {
    switch (state_) {
    case State::ReadWord:
        if (ch == L'<')
            Enter(State::ReadTag);
        else if (ch == L'&')
            Enter(State::ReadEntity);
        else if (IsStripSeparator(ch))
            Break();
        else
            counter_.AddChar(ch);
        return;
    case State::ReadTag:
        if (ch == L'>') {
            TagEnd();
            if (name_ == L"script" || name_ == L"style" || name_ == L"meta") {
                skip_tag_ = name_;
                Enter(State::SkipTagContent);
            } else {
                Enter(State::ReadWord);
            }
        } else if (ap::IsHtmlSpace(ch) || name_.size() >= kMaxTagName) {
            TagEnd();
            Enter(State::SkipToTagEnd);
        } else {
            name_ += ap::AsciiToLower(ch);
        }
        return;
    case State::SkipToTagEnd:
        if (ch == L'>') Enter(State::ReadWord);
        return;
    case State::SkipTagContent:
        if (ch == L'<' && !saw_less_)
            saw_less_ = true;
        else if (ch == L'/' && saw_less_)
            Enter(State::ReadSkipTag);
        else
            saw_less_ = false;
        return;
    case State::ReadSkipTag:
        if (ch == L'>') {
            // Another tag's name sends the lexer back to skipping; Enter leaves skip_tag_ alone,
            // so it still holds the awaited name.
            Enter(name_ == skip_tag_ ? State::ReadWord : State::SkipTagContent);
        } else if (ap::IsHtmlSpace(ch)) {
            collecting_ = false;
        } else if (collecting_ && name_.size() <= skip_tag_.size()) {
            // One character past the skipped name already decides the comparison.
            name_ += ap::AsciiToLower(ch);
        }
        return;
    case State::ReadEntity:
        if (ch == L';') {
            const uint32_t cp = ap::LookupHtmlEntity(name_);
            // The decoded character bypasses the separator test and joins the word in progress; an
            // unknown name breaks the word and is dropped.
            if (cp != 0)
                counter_.AddChar(static_cast<wchar_t>(cp));
            else
                Break();
            Enter(State::ReadWord);
            return;
        }
        name_ += ch;
        if ((ch == L'#' || ap::IsAsciiAlnum(ch)) && name_.size() <= kMaxEntityName) return;
        // An eleventh character without a semicolon ends the attempt: the ampersand acts as a
        // break and the characters read so far start a new word.
        Break();
        for (const wchar_t c : name_) counter_.AddChar(c);
        Enter(State::ReadWord);
        return;
    }
}

}  // namespace lex

namespace ap {
namespace {

class Creator : public lex::HtmlDetector::EaterCreator {
public:
    explicit Creator(lex::LexCounter& counter) : counter_(counter) {}
    lex::HtmlDetector::Eater* CreateHtmlEater() override { return new lex::EaterForDetector<lex::HtmlStrip>(counter_); }
    lex::HtmlDetector::Eater* CreateTextEater() override { return new lex::WordSplitEater(counter_); }

private:
    lex::LexCounter& counter_;
};

}  // namespace

MailTextAnalyzer::MailTextAnalyzer(const std::shared_ptr<CfgFileSystemI>& settings) {
    auto db = std::make_shared<DB>();
    db->Load(settings, 0);
    db_ = std::move(db);
}

void MailTextAnalyzer::Analyze(const std::shared_ptr<ReadableFileI>& readable, UrlStats& result) const {
    UrlStats block;
    lex::LexCounter counter(*db_, {&block, lex::kVisibleTextMask});
    {
        // The scope destroys the detector before the block is copied: the HTML eater ends the
        // text's last word in its destructor, and that word would otherwise be missing from the
        // result.
        lex::HtmlDetector detector(std::make_shared<Creator>(counter), false);
        Utf8Accumulator decoder;
        decoder.SetConsumer<&lex::HtmlDetector::Eat>(&detector);
        decoder.PushStream(*readable);
    }
    result = block;
}

}  // namespace ap
