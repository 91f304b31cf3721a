#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vextest {

// Writes compiled bases for tests straight as section containers, without the base compiler:
// engine version, base information, rule-script index and chunks, reputation blocks and any raw
// section. Starts with the version 6.1.1.27 and a base information text that opens.
class BaseBuilder {
public:
    BaseBuilder();

    // Section 0x400041 as four varints.
    BaseBuilder& Version(uint32_t major, uint32_t minor, uint32_t crfix, uint32_t build);
    // Section 0x400040.
    BaseBuilder& BaseInfo(const std::string& text);
    // The index 0x15e0000 {1, count} and chunk i in 0x15e0010 + i (Lua text or byte code).
    BaseBuilder& RuleChunks(const std::vector<std::string>& chunks);
    // An index that counts `count` chunks, whatever chunks there are.
    BaseBuilder& RuleIndex(uint32_t count);
    // The u64 offline timestamp that sessions announce (0x5f0000).
    BaseBuilder& RealtimeTimestamp(uint64_t timestamp);
    BaseBuilder& Section(uint32_t id, const std::string& bytes);
    BaseBuilder& Remove(uint32_t id);

    // Writes the container; throws std::runtime_error when the container cannot be written.
    void Write(const std::filesystem::path& path) const;
    // The bytes of the container as Write leaves them.
    std::string Image() const;

    // Address block of exact addresses and ranges {address, prefix} (host-order numbers).
    static std::string AddressBlock(std::vector<uint32_t> singles, std::vector<std::pair<uint32_t, uint8_t>> ranges);
    // Name block: the texts sorted, each followed by a NUL.
    static std::string NameBlock(std::vector<std::string> texts);

    const std::map<uint32_t, std::string>& sections() const { return sections_; }

private:
    std::map<uint32_t, std::string> sections_;
};

}  // namespace vextest
