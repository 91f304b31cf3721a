/*
 * Loads two kinds of host lists into memory and answers look-ups in them. The plain one reads
 * pairs of words from a text stream. The binary one reads sections made of a type byte, a two-byte
 * length and a body, where a host section opens a record and the mask and path sections after it
 * fill that record in. The section order therefore carries meaning, and the current host is the
 * state that links one section to the next.
 */
#include "internal/url/hosts_pathes_db.h"

#include <algorithm>
#include <cstring>

#include "ap/error.h"
#include "ap/trace.h"

namespace ap {

// Extraction splits at white space, so line breaks do not matter, and the set absorbs repeated
// pairs.
HostsPathesDB::HostsPathesDB(std::istream& text) {
    std::string host, path;
    while (text >> host >> path) hosts_[host].insert(path);
}

bool HostsPathesDB::Contains(const std::string& host, const std::string& path) const {
    const auto it = hosts_.find(host);
    return it != hosts_.end() && it->second.count(path) != 0;
}

}  // namespace ap

namespace {

constexpr char kCantRead[] = "HDBP: Can't read";

// Starts from the highest byte, so {0x34, 0x12} gives 0x1234 on a host of either byte order; n may
// be at most 8.
uint64_t LittleEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

void ReadExactly(ap::ReadableFileI& source, void* buffer, uint64_t n) {
    // A short count and a negative error code both fail this comparison.
    if (source.file_read(buffer, n) != static_cast<int64_t>(n)) ap::ThrowError(kCantRead);
}

void Skip(ap::ReadableFileI& source, uint32_t n) {
    uint8_t piece[1024];
    while (n > 0) {
        const int64_t r = source.file_read(piece, std::min<uint32_t>(n, sizeof piece));
        if (r <= 0) ap::ThrowError("HPDB: invalid section size");
        // The cap keeps n from wrapping below zero if a read reports more than was asked for.
        n -= static_cast<uint32_t>(std::min<int64_t>(r, n));
    }
}

}  // namespace

HashedCatHostsPathes::HashedCatHostsPathes(const std::shared_ptr<ap::ReadableFileI>& source) {
    if (!source) {
        AP_TRACE(ap::Warning) << "HPDB: null source results empty DB!";
        return;
    }
    Load(*source);
    // Needed only during the load; the finished base is reached through the map.
    current_ = nullptr;
}

void HashedCatHostsPathes::Load(ap::ReadableFileI& source) {
    for (;;) {
        uint8_t type = 0;
        if (source.file_read(&type, 1) != 1) break;
        uint8_t length_bytes[2];
        if (source.file_read(length_bytes, 2) != 2) ap::ThrowError("HPDB: Invalid db format");
        const auto length = static_cast<uint32_t>(LittleEndian(length_bytes, 2));
        if (type == 'h') {
            // Two bytes of category and sixteen of digest.
            if (length != 18) {
                AP_TRACE(ap::Warning) << "HPDB: " << "host" << " section size mismatch";
                Skip(source, length);
                continue;
            }
            uint8_t category[2];
            Key key;
            ReadExactly(source, category, 2);
            ReadExactly(source, key.data(), 8);
            ReadExactly(source, key.data() + 8, 8);
            const MapKey map_key{LittleEndian(key.data(), 8), LittleEndian(key.data() + 8, 8)};
            // A host that appears again reuses its record: key and category are overwritten, while
            // the mask stays and further paths are appended.
            HostRecord& record = hosts_[map_key];
            record.key = key;
            record.category = static_cast<uint16_t>(LittleEndian(category, 2));
            // Stays valid while more hosts are added, since std::map does not move its elements.
            current_ = &record;
        } else if (type == 'm') {
            if (length != 8) {
                AP_TRACE(ap::Warning) << "HPDB: " << "mask" << " section size mismatch";
                Skip(source, length);
                continue;
            }
            uint8_t mask[8];
            // Read even without a host, so that the stream stands at the next section.
            ReadExactly(source, mask, 8);
            if (current_) {
                current_->mask = LittleEndian(mask, 8);
            } else {
                AP_TRACE(ap::Warning) << "HDBP: mask without host";
            }
        } else if (type == 'p') {
            // The category takes two bytes and the path needs at least one; this also keeps length
            // - 2 from wrapping. A length of 12 leaves a path of 10.
            if (length <= 2) {
                AP_TRACE(ap::Warning) << "HPDB: path section too small";
                Skip(source, length);
                continue;
            }
            uint8_t category[2];
            ReadExactly(source, category, 2);
            std::string path(length - 2, '\0');
            ReadExactly(source, path.data(), path.size());
            if (current_) {
                current_->paths.push_back({std::move(path), static_cast<uint16_t>(LittleEndian(category, 2))});
            } else {
                AP_TRACE(ap::Warning) << "HDBP: path without host";
            }
        } else {
            // Unknown types are passed over by their length.
            Skip(source, length);
        }
    }
    AP_TRACE(ap::Info) << "HPDB: " << hosts_.size() << " hosts loaded";
}

// Splits the digest into the same two numbers as Load, so both must change together. The pointer
// refers into this object's map.
const HashedCatHostsPathes::HostRecord* HashedCatHostsPathes::Record(const Key& key) const {
    const auto it = hosts_.find({LittleEndian(key.data(), 8), LittleEndian(key.data() + 8, 8)});
    return it == hosts_.end() ? nullptr : &it->second;
}
