#pragma once

// Bases for the URL tests: entries in memory, the public suffix names as a "tlds_v5", and the
// text of the error a call throws.

#include <functional>
#include <memory>
#include <string>

#include "ap/error.h"
#include "internal/url/url_analyzer.h"
#include "internal/url/url_db.h"
#include "memory_entries.h"
#include "pack.h"

namespace urltest {

inline std::shared_ptr<aptest::MemoryEntries> Entries(const std::string& tlds, const std::string& pats) {
    auto entries = std::make_shared<aptest::MemoryEntries>();
    entries->Put("tlds_v5", tlds);
    entries->Put("pats_v5", pats);
    return entries;
}

inline ap::url::UrlDB Load(const std::string& tlds, const std::string& pats, bool white = false) {
    ap::url::UrlDB db;
    db.LoadPatsV5(*Entries(tlds, pats), white);
    return db;
}

inline std::string Failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Built once per test program: the conversion runs a Python script.
inline const std::string& PublicSuffixTlds() {
    static const std::string text = aptest::CommandOutput("python3 '" TLDS_SCRIPT "'");
    return text;
}

// The worked example: "xq" and "qq", one brand pattern under "xq".
inline const char kExampleTlds[] = "xq\nqq\n";
inline const char kExamplePats[] = "brandx:5:xq\n";

inline ap::UrlParts Analyze(const ap::UrlAnalyzer& analyzer, const std::string& url) {
    ap::UrlParts parts;
    analyzer.Analyze(url, parts);
    return parts;
}

}  // namespace urltest
