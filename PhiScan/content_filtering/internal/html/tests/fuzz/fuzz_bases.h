#pragma once

// Small bases for the fuzz targets, built in memory: a lexicon written as UTF-32BE here, the URL
// analyser over two names and two brands, and two organisations.

#include <memory>
#include <sstream>
#include <string>

#include "ap/html/collector/html_stats_collector.h"
#include "memory_entries.h"
#include "memory_file.h"

namespace fuzzbases {

inline const char kLexicon[] = "bank 40 7\nsecure 20 0\nwarn 20 0\nsecret 70 0\na(1)b 60 9\nbank(2)secure 35 0\n\n";

// ASCII only, so each byte widens to one big-endian unit.
inline std::string Utf32(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) out += std::string(3, '\0') + c;
    return out;
}

inline const ap::CollectorBases& Bases() {
    static const ap::CollectorBases bases = [] {
        auto entries = std::make_shared<aptest::MemoryEntries>();
        entries->Put("tlds_v5", "xq\nqq\n");
        entries->Put("pats_v5", "brandx:5:xq\nbanner:6:xq\n");
        entries->Put("lex_db_w", Utf32(kLexicon));
        entries->Put("lex_db_w.types", "4 0 32 256");
        ap::CollectorBases b;
        b.url_analyzer = ap::CreateUrlAnalyzer(*entries);
        b.orgs = std::make_shared<ap::SimpleOrgDB>(
            std::make_shared<aptest::MemoryFile>(std::string("5 1 BrandX\nbrandx.xq\n6 6 Banner\nbanner.xq\n")));
        std::istringstream share("share.qq /s\n");
        b.share_links = std::make_shared<ap::HostsPathesDB>(share);
        auto lexicon = std::make_shared<lex::WordsDB<wchar_t>>();
        lexicon->Load(entries, 0);
        b.lexicon = lexicon;
        return b;
    }();
    return bases;
}

}  // namespace fuzzbases
