#pragma once

// Lexicon counting of one text, HTML or plain, with a lexicon of its own: HTML is stripped by a
// small lexer (tags dropped, inline formatting tags joining words, entities decoded, script,
// style and meta content skipped); plain text is split at the separators. Analyses share only the
// read-only lexicon.

#include <memory>
#include <string>

#include "ap/cfg_file_system.h"
#include "ap/lex/words_db.h"
#include "ap/readable.h"
#include "internal/html/html_detector.h"
#include "internal/html/lex_counter.h"
#include "internal/html/url_stats.h"

namespace lex {

// Word characters reach the counter unlowered; a word break ends the counter's word in progress.
class HtmlStrip {
public:
    explicit HtmlStrip(LexCounter& counter) : counter_(counter) {}
    void OnChar(wchar_t ch);
    // A tag or entity name being read is dropped.
    void End() { Break(); }

    // A tag name holds at most this many characters; an entity name gives up past its limit.
    static constexpr size_t kMaxTagName = 15;
    static constexpr size_t kMaxEntityName = 10;

private:
    enum class State { ReadWord, ReadTag, ReadEntity, SkipTagContent, ReadSkipTag, SkipToTagEnd };

    void Break() {
        if (counter_.InWord()) counter_.EndWord();
    }
    void Enter(State state);
    void TagEnd();

    LexCounter& counter_;
    State state_ = State::ReadWord;
    std::wstring name_;
    std::wstring skip_tag_;
    bool saw_less_ = false;
    bool collecting_ = false;
};

template <typename Lexer>
class EaterForDetector;

template <>
class EaterForDetector<HtmlStrip> : public HtmlDetector::Eater {
public:
    explicit EaterForDetector(LexCounter& counter) : lexer_(counter) {}
    ~EaterForDetector() override { lexer_.End(); }
    void Eat(wchar_t ch) override { lexer_.OnChar(ch); }

private:
    HtmlStrip lexer_;
};

}  // namespace lex

namespace ap {

class MailTextAnalyzer {
public:
    using DB = lex::WordsDB<wchar_t>;

    // Loads "lex_db_w" (and its ".types"); the load's ap::Error passes and no analyser is made.
    explicit MailTextAnalyzer(const std::shared_ptr<CfgFileSystemI>& settings);

    // Every field of `result` is overwritten, only once the text is read through.
    void Analyze(const std::shared_ptr<ReadableFileI>& readable, UrlStats& result) const;

private:
    std::shared_ptr<const DB> db_;
};

}  // namespace ap
