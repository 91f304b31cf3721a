/*
 * Collects section bytes by id in a sorted map and has Write hand them to fstorage in ascending id
 * order. The typed setters only encode their values and pass them to Section, so setting an id
 * again replaces its bytes and the last call wins, also over the constructor's defaults. Image
 * goes through Write and a temporary file, so both give the same container. The static block
 * builders only return bytes and leave the map alone.
 */
#include "testing/bases/base_builder.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BaseLayout.h"
#include "fstorage.h"
#include "testing/temp_dir.h"

namespace vextest {

namespace {

// Emits seven bits at a time, lowest first, with the top bit set on each byte but the last: 300
// becomes AC 02. The loop tests at its end so that zero still yields one byte.
void Varint(std::string& out, uint64_t value) {
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
}

// Copies the value in the machine's own byte order with no padding. Callers spell out T because it
// fixes the width written, whatever the argument's type.
template <class T>
void Put(std::string& out, T value) {
    char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

}  // namespace

BaseBuilder::BaseBuilder() {
    Version(6, 1, 1, 27);
    BaseInfo("a b c d e f 01.02.24 03:04:05 x 1700000000");
}

BaseBuilder& BaseBuilder::Version(uint32_t major, uint32_t minor, uint32_t crfix, uint32_t build) {
    std::string bytes;
    for (uint32_t v : {major, minor, crfix, build}) Varint(bytes, v);
    return Section(kSectionVersionInfo, bytes);
}

BaseBuilder& BaseBuilder::BaseInfo(const std::string& text) { return Section(kSectionBaseInfo, text); }

// Three chunks take the ids 0x15e0010 to 0x15e0012. A later RuleIndex call changes the count alone
// and leaves the chunks in place.
BaseBuilder& BaseBuilder::RuleChunks(const std::vector<std::string>& chunks) {
    RuleIndex(static_cast<uint32_t>(chunks.size()));
    for (size_t i = 0; i < chunks.size(); ++i) Section(0x15e0010 + static_cast<uint32_t>(i), chunks[i]);
    return *this;
}

BaseBuilder& BaseBuilder::RuleIndex(uint32_t count) {
    std::string index;
    Put<uint32_t>(index, 1);
    Put<uint32_t>(index, count);
    return Section(0x15e0000, index);
}

BaseBuilder& BaseBuilder::RealtimeTimestamp(uint64_t timestamp) {
    std::string bytes;
    Put<uint64_t>(bytes, timestamp);
    return Section(0x5f0000, bytes);
}

BaseBuilder& BaseBuilder::Section(uint32_t id, const std::string& bytes) {
    sections_[id] = bytes;
    return *this;
}

BaseBuilder& BaseBuilder::Remove(uint32_t id) {
    sections_.erase(id);
    return *this;
}

void BaseBuilder::Write(const std::filesystem::path& path) const {
    fstorage* storage = fstorage_create(vex_default_allocator());
    if (storage == nullptr) throw std::runtime_error("fstorage_create failed");
    bool ok = fstorage_connect(storage, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0;
    // The first failure ends the loop and also skips the close, but the storage is still destroyed
    // before the exception is thrown.
    for (auto it = sections_.begin(); ok && it != sections_.end(); ++it) {
        fstorage_section* section = fstorage_get_section(storage, it->first);
        ok = section != nullptr && fstorage_section_set_data(section, it->second.data(), it->second.size()) >= 0;
    }
    if (ok) ok = fstorage_close(storage) == 0;
    fstorage_destroy(storage);
    if (!ok) throw std::runtime_error("cannot write base " + path.string());
}

std::string BaseBuilder::Image() const {
    TempDir dir;
    Write(dir / "base");
    return ReadFile(dir / "base");
}

// Two 64-bit counts come first, then 4 bytes per single and 5 per range, so one of each makes 25
// bytes. Singles are sorted here, while ranges keep the caller's order.
std::string BaseBuilder::AddressBlock(std::vector<uint32_t> singles, std::vector<std::pair<uint32_t, uint8_t>> ranges) {
    std::sort(singles.begin(), singles.end());
    std::string block;
    Put<uint64_t>(block, singles.size());
    Put<uint64_t>(block, ranges.size());
    for (uint32_t a : singles) Put<uint32_t>(block, a);
    for (auto [a, p] : ranges) {
        Put<uint32_t>(block, a);
        block.push_back(static_cast<char>(p));
    }
    return block;
}

// Duplicates are kept, and {"b", "a"} becomes a, NUL, b, NUL.
std::string BaseBuilder::NameBlock(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    std::string block;
    for (const std::string& t : texts) {
        block += t;
        block.push_back('\0');
    }
    return block;
}

}  // namespace vextest
