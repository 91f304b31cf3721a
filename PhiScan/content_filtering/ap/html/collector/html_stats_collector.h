#pragma once

// Reads one HTML document (a mail's HTML part, a web page, a frame's content) into its HTML
// features and three lexeme blocks: the visible text, the texts of its URLs, and the embedded text
// of scripts, script attributes and images. A collector and its helpers belong to one thread.

#include <cstdint>
#include <memory>
#include <string>

#include "ap/html/html_stats.h"
#include "ap/lex/words_db.h"
#include "ap/readable.h"
#include "internal/html/url_stats.h"
#include "internal/url/hosts_pathes_db.h"
#include "internal/url/org_db.h"
#include "internal/url/url_analyzer.h"

namespace ap {

class CfgFileSystemI;

// What a collector reads: shared with the checker's bases, read-only.
struct CollectorBases {
    std::shared_ptr<const UrlAnalyzer> url_analyzer;
    std::shared_ptr<const OrgDBI> orgs;  // may be null
    std::shared_ptr<const HostsPathesDB> share_links;  // may be null
    std::shared_ptr<const lex::WordsDB<wchar_t>> lexicon;
};

struct WebCollectorOptions {
    uint8_t html_in_js_eater = 0;
    uint8_t url_lexemes = 0;
    uint8_t style_urls = 0;
    uint8_t js_lexemes = 0;
    uint8_t js_urls = 0;
    uint8_t link_text_lexemes = 0;
    uint8_t extended_stats = 0;
};

class HtmlStatsCollector {
public:
    class Helper;

    class FormUrlHandlerI {
    public:
        virtual void OnFormUrl(const std::string& url) = 0;
        virtual ~FormUrlHandlerI() = default;
    };

    // Receives fetched content: a frame's document, or the UTF-8 text recognised in an image.
    class FrameHandlerI {
    public:
        virtual void OnStream(const std::shared_ptr<ReadableFileI>& readable) = 0;
        virtual void OnBytes(const void* bytes, size_t length) = 0;
        virtual void OnEnd() = 0;
        virtual ~FrameHandlerI() = default;
    };

    // Expected to deliver the content of the URL to the receiver, then its end.
    class frame_handler_t {
    public:
        virtual void Load(const std::string& url, const std::shared_ptr<FrameHandlerI>& receiver) = 0;
        virtual ~frame_handler_t() = default;
    };
    using OcrHandlerI = frame_handler_t;

    // Throws ap::Error for bases without a URL analyser or a lexicon.
    static void CreateHelper(HtmlStatsCollector& handle, const CollectorBases& bases, const std::string& page_url,
                             const WebCollectorOptions& options);
    // A handle over a new nested helper of `existing`: same bases, options and record.
    static void CreateNested(HtmlStatsCollector& handle, Helper& existing);

    void AppendStream(ReadableFileI& readable);
    void AppendBytes(const void* bytes, size_t length);
    void AppendChar(wchar_t ch);
    void EndOfData();

    const HtmlStats& GetStats();
    const UrlStats& GetTextStats();
    const UrlStats& GetTextUrlStats();
    const UrlStats& GetHtmlUrlStats();

    void SetFormUrlHandler(std::shared_ptr<FormUrlHandlerI> handler);
    void SetFrameHandler(std::shared_ptr<frame_handler_t> handler);
    void SetOcrHandler(std::shared_ptr<OcrHandlerI> handler);

    Helper* helper() const { return helper_.get(); }

private:
    std::shared_ptr<Helper> helper_;
};

// Hosts with their paths, from "share_links.txt" and "skip_links.txt"; ap::Error "null readable for
// tell" without the entry.
std::shared_ptr<const HostsPathesDB> LoadShareLinks(CfgFileSystemI& settings);
std::shared_ptr<const HostsPathesDB> LoadSkipLinks(CfgFileSystemI& settings);

}  // namespace ap
