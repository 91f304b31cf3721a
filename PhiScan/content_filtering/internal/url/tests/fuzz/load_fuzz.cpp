// The URL base loader over "tlds_v5" and "pats_v5" made of the input's two halves: it loads and
// analyses a few links, or refuses with ap::url::Exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/url/url_db.h"
#include "memory_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    aptest::MemoryEntries entries;
    entries.Put("tlds_v5", input.substr(0, size / 2));
    entries.Put("pats_v5", input.substr(size / 2));
    for (const bool white : {false, true}) {
        ap::url::UrlDB db;
        try {
            db.LoadPatsV5(entries, white);
        } catch (const ap::url::Exception&) {
            continue;
        }
        for (const std::string& link : {std::string("http://a.b-c.com/x.png"), input.substr(0, 64),
                                       "http://" + input.substr(size / 2, 32) + "/"}) {
            ap::url::ParsedUrl parsed = ap::url::ParseUrl(link);
            ap::url::CheckIpv4Host(parsed);
            if (white) {
                db.analyzeWhite(parsed);
            } else {
                db.analyze(parsed);
            }
        }
    }
    return 0;
}
