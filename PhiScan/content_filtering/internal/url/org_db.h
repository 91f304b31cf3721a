#pragma once

// Organisation ids to names and home URLs, loaded once from "orgs_db.txt" into two byte pools and
// a sorted table of 12-byte entries, answered by binary search; read-only afterwards.
//
// Trust: the entry comes from the database container. A record the 24-bit entry layout cannot hold
// (an id above 16,777,215, a pool past 16,777,215 bytes) ends the loading there, as a record out of
// order does; the records before it stay.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/cfg_file_system.h"
#include "ap/readable.h"

namespace ap {

struct OrgInfo {
    uint32_t id = 0;
    uint32_t type = 0;
    std::string name;
    std::string url;
};

class OrgDBI {
public:
    // False, and `info` untouched, for an absent id.
    virtual bool Find(uint64_t id, OrgInfo& info) const = 0;
    virtual ~OrgDBI() = default;
};

class SimpleOrgDB : public OrgDBI {
public:
    // ap::Error "Failed to load orgs db - null file" without a source, "Failed to load orgs db"
    // when its stream fails before the first read.
    explicit SimpleOrgDB(const std::shared_ptr<ReadableFileI>& source);

    bool Find(uint64_t id, OrgInfo& info) const override;

    static constexpr uint32_t kMaxField = 0xFFFFFF;

private:
    struct Entry {
        uint32_t head;      // id, type << 24, secure << 31
        uint32_t name_end;  // low 24 bits
        uint32_t url_end;   // low 24 bits
    };

    std::vector<char> names_;
    std::vector<char> urls_;
    std::vector<Entry> entries_;
};

std::shared_ptr<OrgDBI> LoadOrgsDb(CfgFileSystemI& settings);

}  // namespace ap
