#pragma once

// Lists of hosts: the categorised hosts and paths base read from the binary "HPDB" sections, and
// the plain host and path pairs of "share_links.txt" and "skip_links.txt".
//
// Trust: the HPDB data comes from outside. Every section length is checked against what the
// section needs before anything is read into it, skipped sections are read in bounded pieces, and
// a short read is an error, never a partial record.

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ap/readable.h"

namespace ap {

// The look-up of a host and path; its implementation lives with the checkers.
class CategorizedHostsPathesDB {
public:
    virtual bool Find(const std::string& host, const std::string& path, uint16_t& category, uint64_t& mask,
                      bool& noPaths) const = 0;
    virtual ~CategorizedHostsPathesDB() = default;
};

// Host and path texts exactly as read; a host without a path at the end is dropped.
class HostsPathesDB {
public:
    explicit HostsPathesDB(std::istream& text);

    bool Contains(const std::string& host, const std::string& path) const;
    const std::map<std::string, std::set<std::string>>& hosts() const { return hosts_; }

private:
    std::map<std::string, std::set<std::string>> hosts_;
};

}  // namespace ap

// Host keys are the MD5 digests of the lower-cased host names.
class HashedCatHostsPathes {
public:
    using Key = std::array<uint8_t, 16>;

    struct PathEntry {
        std::string path;
        uint16_t category = 0;
    };

    struct HostRecord {
        Key key{};
        uint16_t category = 0;
        uint64_t mask = 0;
        std::vector<PathEntry> paths;  // file order
    };

    // A null source gives an empty base (with a warning); ap::Error on damaged data.
    explicit HashedCatHostsPathes(const std::shared_ptr<ap::ReadableFileI>& source);

    // The record of a digest, or null.
    const HostRecord* Record(const Key& key) const;
    size_t size() const { return hosts_.size(); }

private:
    using MapKey = std::pair<uint64_t, uint64_t>;

    void Load(ap::ReadableFileI& source);

    std::map<MapKey, HostRecord> hosts_;
    HostRecord* current_ = nullptr;  // while loading
};
