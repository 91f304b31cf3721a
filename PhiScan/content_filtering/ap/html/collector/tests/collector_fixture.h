#pragma once

// Bases for the collector tests: the real URL analyser over a two-name "tlds_v5" with two brand
// patterns, organisations with a banner, one share link and a small lexicon packed as the bases are.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ap/html/collector/html_stats_collector.h"
#include "lexicon_fixture.h"
#include "memory_entries.h"
#include "memory_file.h"

namespace collectortest {

// brandx (0x5) is a known organisation, banner (0x6) one of category 6.
inline const char kTlds[] = "xq\nqq\n";
inline const char kPats[] = "brandx:5:xq\nbanner:6:xq\n";
inline const char kOrgs[] = "5 1 BrandX\nbrandx.xq\n6 6 Banner\nbanner.xq\n";
inline const char kShareLinks[] = "bankshare.qq /s\n";
// bank is typed 0x04, warn 0x20, req 0x02 and secret 0x100; brandx names organisation 5.
inline const char kLexicon[] =
    "bank 40 0\nwarn 20 0\nreq 10 0\nbrandx 30 5\nsecure 20 0\nsecret 50 0\nabc 10 0\n\xc3\xa9t\xc3\xa9 10 0\n\n";
inline const char kTypes[] = "4 32 2 0 0 256";

inline const ap::CollectorBases& Bases() {
    static const ap::CollectorBases bases = [] {
        aptest::MemoryEntries urls;
        urls.Put("tlds_v5", kTlds);
        urls.Put("pats_v5", kPats);
        ap::CollectorBases b;
        b.url_analyzer = ap::CreateUrlAnalyzer(urls);
        b.orgs = std::make_shared<ap::SimpleOrgDB>(std::make_shared<aptest::MemoryFile>(std::string(kOrgs)));
        std::istringstream share(kShareLinks);
        b.share_links = std::make_shared<ap::HostsPathesDB>(share);
        auto lexicon = std::make_shared<lex::WordsDB<wchar_t>>();
        lextest::Fixture f;
        f.lexicon = kLexicon;
        f.types = kTypes;
        lexicon->Load(lextest::Container(f), 0);
        b.lexicon = lexicon;
        return b;
    }();
    return bases;
}

inline ap::WebCollectorOptions AllOptions() { return {1, 1, 1, 1, 1, 1, 1}; }

// Answers every request at once with a fixed content, and remembers the URLs asked for.
class InstantHandler : public ap::HtmlStatsCollector::frame_handler_t {
public:
    explicit InstantHandler(std::string content = std::string(), bool as_stream = false)
        : content_(std::move(content)), as_stream_(as_stream) {}
    void Load(const std::string& url, const std::shared_ptr<ap::HtmlStatsCollector::FrameHandlerI>& receiver) override {
        urls.push_back(url);
        if (as_stream_)
            receiver->OnStream(std::make_shared<aptest::MemoryFile>(content_));
        else
            receiver->OnBytes(content_.data(), content_.size());
        receiver->OnEnd();
    }
    std::vector<std::string> urls;

private:
    std::string content_;
    bool as_stream_;
};

struct Result {
    ap::HtmlStats stats;
    ap::UrlStats text;
    ap::UrlStats embedded;
    ap::UrlStats urls;
};

inline Result Collect(const std::string& html, const ap::WebCollectorOptions& options = AllOptions(),
                      const std::string& page = "http://page.qq/dir/index.html",
                      const std::function<void(ap::HtmlStatsCollector&)>& setup = {}) {
    ap::HtmlStatsCollector collector;
    ap::HtmlStatsCollector::CreateHelper(collector, Bases(), page, options);
    if (setup) setup(collector);
    collector.AppendBytes(html.data(), html.size());
    collector.EndOfData();
    Result r;
    r.stats = collector.GetStats();
    r.text = collector.GetTextStats();
    r.embedded = collector.GetTextUrlStats();
    r.urls = collector.GetHtmlUrlStats();
    return r;
}

}  // namespace collectortest
