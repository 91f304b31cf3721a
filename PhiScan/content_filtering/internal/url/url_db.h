#pragma once

// The URL pattern base: the top-level-domain names of "tlds_v5" and the brand patterns of
// "pats_v5", loaded once into flat automata and record tables, then only read (by any number of
// threads at once).
//
// Trust: both entries come from the database container and are treated as hostile. Lines are
// bounded by their entry; the automata are built without recursion and refused past the limits of
// their image; record numbers taken from an image are checked against the record table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap/readable.h"
#include "internal/url/aho_corasick.h"
#include "internal/url/parsed_url.h"
#include "internal/url/url_exception.h"

namespace ap::url {

constexpr uint32_t kStrictTld = 0x01000000;

enum PatternFlag : uint32_t {
    kNeedsExactText = 0x01000000,
    kStrict = 0x02000000,
    kTolerant = 0x08000000,
    kNeverScored = 0x10000000,
    kWhiteAtHostStart = 0x20000000,
    kIgnored = 0x80000000,
};

struct PatternRecord {
    uint32_t poolBegin = 0;
    uint32_t poolEnd = 0;
    uint32_t linksBegin = 0;
    uint32_t linksEnd = 0;
    uint32_t id = 0;
};

struct TldLink {
    uint32_t tldValue = 0;
    uint32_t itemValue = 0;
};

struct AnalyzeResult {
    std::vector<std::pair<float, int32_t>> scores;
    float rating = 0.0f;
    float hostMix = 0.0f;
    uint8_t imageLink = 0;
    int32_t whiteId = 0;
};

class RecCompleter {
public:
    virtual void Complete(const char* begin, const char* end, uint32_t flags, uint32_t id) = 0;
    virtual void Finish() = 0;
    virtual ~RecCompleter() = default;
};

class UrlDB {
public:
    // The general mode (white false) or the white-list mode. ap::url::Exception on a format
    // error; the container's errors pass through. The previous contents go first.
    void LoadPatsV5(FileSystemI& container, bool white);
    void LoadTldsV5(FileSystemI& container, bool white);

    // ap::url::Exception in the white-list mode.
    AnalyzeResult analyze(const ParsedUrl& parsed) const;
    AnalyzeResult analyzeWhite(const ParsedUrl& parsed) const;

    const FlatImage& tldImage() const { return tldImage_; }
    const std::optional<FlatImage>& patternImage() const { return patternImage_; }
    const std::vector<PatternRecord>& records() const { return records_; }
    const std::string& pool() const { return pool_; }
    const std::vector<TldLink>& links() const { return links_; }

private:
    friend class WhiteRecCompleter;
    friend class APRecCompleter;

    FlatImage tldImage_;
    std::optional<FlatImage> patternImage_;
    std::vector<PatternRecord> records_;
    std::string pool_;
    std::vector<TldLink> links_;
};

// The value of a name in a top-level-domain image, 0 when it is not an entry.
uint32_t FindTld(const FlatImage& image, const char* begin, const char* end);
uint32_t FindTldReversed(const FlatImage& image, const char* begin, const char* end);

}  // namespace ap::url
