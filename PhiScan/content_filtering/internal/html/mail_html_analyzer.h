#pragma once

// One text part of a mail: read as UTF-8, sent to the HTML statistics collector when its first
// visible character is "<", counted word by word otherwise. Also the fifteen classifier features
// of any lexeme block. The part is streamed; nothing keeps it whole.

#include <memory>
#include <string>
#include <vector>

#include "ap/html/collector/html_stats_collector.h"
#include "ap/html/html_stats.h"
#include "ap/readable.h"
#include "internal/html/url_stats.h"

namespace ap {

class MailHtmlAnalyzer {
public:
    class Helper;

    // The URL handler receives the form actions of every HTML content; it may be null.
    MailHtmlAnalyzer(const CollectorBases& context, std::shared_ptr<HtmlStatsCollector::FormUrlHandlerI> url_handler);
    ~MailHtmlAnalyzer();

    // A later call keeps the other kind's result; exceptions of the readable pass.
    void Analyze(const std::shared_ptr<ReadableFileI>& readable);
    // Plain text's block first, then the HTML's visible text, else the empty block.
    const UrlStats& GetUrlStatsBlock() const;
    const HtmlStats& GetHtmlStats() const;

    static void AppendFeatureValues(const UrlStats& block, std::vector<double>& values);
    static void FeatureNames(const std::string& prefix, std::vector<std::string>& names);

private:
    std::shared_ptr<Helper> helper_;
};

}  // namespace ap
