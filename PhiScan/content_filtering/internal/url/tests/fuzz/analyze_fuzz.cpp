// The URL analyser over arbitrary links, with the worked-example base: every range of the parse
// lies inside the link, and only "url parse error" may leave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ap/error.h"
#include "internal/url/parsed_url.h"
#include "internal/url/url_analyzer.h"
#include "memory_entries.h"

namespace {

// The static builds the analyser on the first input and keeps it for later ones. `entries` is gone
// once the lambda returns, so the analyser must not refer to it afterwards.
const ap::UrlAnalyzer& Analyzer() {
    static const std::shared_ptr<ap::UrlAnalyzer> analyzer = [] {
        aptest::MemoryEntries entries;
        entries.Put("tlds_v5", "xq\nqq\nco.xq:1\n");
        entries.Put("pats_v5", "brandx:5:xq\nbr-and:6:qq,co.xq+7:08000000\nab:8:xq:20000000\n");
        return ap::CreateUrlAnalyzer(entries);
    }();
    return *analyzer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parsed ranges point into this copy, which has to live as long as they are used.
    const std::string link(reinterpret_cast<const char*>(data), size);
    ap::url::ParsedUrl parsed = ap::url::ParseUrl(link);
    ap::url::CheckIpv4Host(parsed);
    const char* begin = link.data();
    const char* end = begin + link.size();
    // An empty range may lie anywhere, the end of the link included; a reversed or outside one
    // aborts.
    for (const ap::url::Range* r : {&parsed.scheme, &parsed.authority, &parsed.userInfo, &parsed.host, &parsed.port,
                                    &parsed.rest})
        if (r->begin < begin || r->end > end || r->begin > r->end) std::abort();
    try {
        ap::UrlParts parts;
        Analyzer().Analyze(link, parts);
    } catch (const ap::Error& e) {
        // Exceptions not derived from ap::Error are not caught here and end the run too.
        if (std::strcmp(e.what(), "url parse error") != 0) std::abort();
    }
    return 0;
}
