/*
 * Streams a mail part through a UTF-8 decoder into a detector, which asks Creator for an HTML or a
 * plain-text eater. Creator puts the collector or counter behind that eater into the shared
 * Helper, so the results outlive the detector and the getters read them from there. The static
 * functions turn a lexeme block into numbers and into the names that go with them.
 */
#include "mail_html_analyzer.h"

#include "internal/html/html_detector.h"
#include "internal/html/lex_counter.h"
#include "internal/html/utf8_accumulator.h"
#include "internal/html/word_split_eater.h"

namespace ap {
namespace {

// The switches of a mail part: everything but the extended statistics.
constexpr WebCollectorOptions kMailOptions = {1, 1, 1, 1, 1, 1, 0};
constexpr uint32_t kVisibleTextMask = 0x100;

}  // namespace

class MailHtmlAnalyzer::Helper {
public:
    class Creator;
    class HtmlEater;

    // counter keeps the address of block in the same object, so a TextCounter must not be copied
    // or moved; the helper holds it by pointer.
    struct TextCounter {
        explicit TextCounter(const lex::WordsDB<wchar_t>& db) : counter(db, {&block, kVisibleTextMask}) {}
        UrlStats block;
        lex::LexCounter counter;
    };

    Helper(const CollectorBases& context, std::shared_ptr<HtmlStatsCollector::FormUrlHandlerI> url_handler)
        : context(context), url_handler(std::move(url_handler)) {}

    const CollectorBases context;
    const std::shared_ptr<HtmlStatsCollector::FormUrlHandlerI> url_handler;
    std::unique_ptr<HtmlStatsCollector> collector;
    std::unique_ptr<TextCounter> text_counter;
    // The getters return references, so they need lasting empty objects to refer to when there is
    // no result.
    const HtmlStats empty_html_stats;
    const UrlStats empty_lex_stats;
};

class MailHtmlAnalyzer::Helper::HtmlEater : public lex::HtmlDetector::Eater {
public:
    explicit HtmlEater(HtmlStatsCollector& collector) : collector_(collector) {}
    void Eat(wchar_t ch) override { collector_.AppendChar(ch); }

private:
    HtmlStatsCollector& collector_;
};

class MailHtmlAnalyzer::Helper::Creator : public lex::HtmlDetector::EaterCreator {
public:
    explicit Creator(std::shared_ptr<Helper> helper) : helper_(std::move(helper)) {}

    // The new collector replaces that of an earlier HTML part, so a reference taken from
    // GetHtmlStats must not be used after another Analyze.
    lex::HtmlDetector::Eater* CreateHtmlEater() override {
        auto collector = std::make_unique<HtmlStatsCollector>();
        HtmlStatsCollector::CreateHelper(*collector, helper_->context, std::string(), kMailOptions);
        collector->SetFormUrlHandler(helper_->url_handler);
        helper_->collector = std::move(collector);
        return new HtmlEater(*helper_->collector);
    }

    lex::HtmlDetector::Eater* CreateTextEater() override {
        helper_->text_counter = std::make_unique<TextCounter>(*helper_->context.lexicon);
        return new lex::WordSplitEater(helper_->text_counter->counter);
    }

private:
    std::shared_ptr<Helper> helper_;
};

MailHtmlAnalyzer::MailHtmlAnalyzer(const CollectorBases& context,
                                   std::shared_ptr<HtmlStatsCollector::FormUrlHandlerI> url_handler)
    : helper_(std::make_shared<Helper>(context, std::move(url_handler))) {}

MailHtmlAnalyzer::~MailHtmlAnalyzer() = default;

void MailHtmlAnalyzer::Analyze(const std::shared_ptr<ReadableFileI>& readable) {
    lex::HtmlDetector detector(std::make_shared<Helper::Creator>(helper_), false);
    Utf8Accumulator decoder;
    decoder.SetConsumer<&lex::HtmlDetector::Eat>(&detector);
    decoder.PushStream(*readable);
}

const UrlStats& MailHtmlAnalyzer::GetUrlStatsBlock() const {
    if (helper_->text_counter) return helper_->text_counter->block;
    if (helper_->collector) return helper_->collector->GetTextStats();
    return helper_->empty_lex_stats;
}

const HtmlStats& MailHtmlAnalyzer::GetHtmlStats() const {
    if (!helper_->collector) return helper_->empty_html_stats;
    // Ends the data on each call, although the method is const, because the collector is reached
    // through the helper's pointer. GetUrlStatsBlock reads the text block without this step.
    helper_->collector->EndOfData();
    return helper_->collector->GetStats();
}

// Adds fifteen values: six for words, six for phrases and three for the whole block. The order
// must stay that of FeatureNames, since nothing but the position ties a value to its name.
void MailHtmlAnalyzer::AppendFeatureValues(const UrlStats& b, std::vector<double>& values) {
    // A bucket without hits gives 0 instead of a division by zero; a weight of 30 over 4 hits
    // gives 7.5.
    auto mean = [](int32_t sum, uint64_t count) { return count == 0 ? 0.0 : sum / static_cast<double>(count); };
    for (int i = 0; i < 3; ++i) {
        values.push_back(b.word_weight[i]);
        values.push_back(mean(b.word_weight[i], b.word_count[i]));
    }
    for (int i = 0; i < 3; ++i) {
        values.push_back(b.phrase_weight[i]);
        values.push_back(mean(b.phrase_weight[i], b.phrase_count[i]));
    }
    values.push_back(static_cast<double>(b.orgs.size()));
    uint32_t words = 0;
    uint32_t phrases = 0;
    for (int i = 0; i < 3; ++i) {
        words += static_cast<uint32_t>(b.word_count[i]);
        phrases += static_cast<uint32_t>(b.phrase_count[i]);
    }
    // The added 1 keeps an empty block from dividing by zero: 2 lexicon words with a total of 9
    // give 2/10 = 0.2.
    values.push_back(words / static_cast<double>(static_cast<uint32_t>(b.total) + 1u));
    const uint32_t hits = words + phrases;
    values.push_back(hits == 0 ? 0.0 : b.orgs_lex / static_cast<double>(hits));
}

// With the prefix "text" the first two names are "text words low weight" and "text words low
// weight/cnt".
void MailHtmlAnalyzer::FeatureNames(const std::string& prefix, std::vector<std::string>& names) {
    const std::string p = prefix + " ";
    for (const char* kind : {"words ", "phrases "})
        for (const char* bucket : {"low", "mid", "hi"}) {
            names.push_back(p + kind + bucket + " weight");
            names.push_back(p + kind + bucket + " weight/cnt");
        }
    names.push_back(p + "orgs");
    names.push_back(p + "lex_words/total");
    names.push_back(p + "orgs_lex/(phrases+lex_words)");
}

}  // namespace ap
