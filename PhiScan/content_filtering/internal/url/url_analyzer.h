#pragma once

// The analyser of one link: its pieces, whether its host is an IPv4 address, whether it points to
// an image, and the verdict of the URL pattern base. One analyser per check factory serves every
// scan thread: Analyze only reads the base.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ap/readable.h"

namespace ap {

struct UrlParts {
    uint8_t imageLink = 0;
    uint8_t whiteListed = 0;
    uint8_t ipHost = 0;
    int64_t whiteId = 0;
    uint8_t patternMatched = 0;
    float rating = 0.0f;
    float hostMix = 0.0f;
    std::set<int64_t> patternIds;
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
};

class UrlAnalyzer {
public:
    // Fills a fresh record; ap::Error "url parse error" for a link the grammar cannot take.
    virtual void Analyze(std::string_view url, UrlParts& parts) const = 0;
    virtual ~UrlAnalyzer() = default;
};

// Loads "tlds_v5" and "pats_v5" of the container in the general mode; every load error passes.
std::shared_ptr<UrlAnalyzer> CreateUrlAnalyzer(FileSystemI& container);

}  // namespace ap
