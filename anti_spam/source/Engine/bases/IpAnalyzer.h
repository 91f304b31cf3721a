#pragma once

// The IP analyzer: which sender addresses the site sees often and which rarely. The rules add the
// addresses of each message and ask whether one is external (its count below a threshold taken
// from the distribution of all counts). The stored form of the address map: u32 n, then n pairs
// {u32 address, u32 count}, ascending by address, in the machine's byte order (4 + 8n bytes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/ip_utils.h"
#include "plugin/INonCopyable.h"

struct lua_State;

namespace IpAnalyzer {

class ISerialize {
public:
    virtual ~ISerialize() = default;
    virtual size_t Serialize(uint32_t* out) const = 0;
    virtual size_t Deserialize(const uint32_t* data, size_t length) = 0;
    virtual size_t GetSerializedSize() const = 0;
    virtual bool HasData() const = 0;
};

class IIpAnalyzer : public ISerialize, public INonCopyable {
public:
    virtual void SetStatThreshold(unsigned percent) = 0;
    virtual bool IsExternal(VEXIPAddress address) = 0;
    // An engine code.
    virtual int AddNewIp(VEXIPAddress address) = 0;
    virtual void SetMaxCountThreshold(unsigned count) = 0;
    virtual void SetMinCountThreshold(unsigned count) = 0;
    // Merges a stored map, keeping the larger count per address; malformed data throws
    // VEXErrorException (2).
    virtual void Update(const uint32_t* data, size_t length) = 0;
};

class IpAnalyzer final : public IIpAnalyzer {
public:
    static constexpr uint32_t kMaxMapSize = 10000;

    explicit IpAnalyzer(const VEXAllocator* allocator);

    size_t GetSerializedSize() const override { return 4 + 8 * addresses_.size(); }
    // Writes GetSerializedSize() bytes and returns that size; an empty map writes nothing, 0.
    size_t Serialize(uint32_t* out) const override;
    // Replaces the map; data of the wrong length leaves it empty and gives 0, else 4 + 8n.
    size_t Deserialize(const uint32_t* data, size_t length) override;
    bool HasData() const override { return !addresses_.empty(); }
    void SetStatThreshold(unsigned percent) override { stat_threshold_ = percent; }
    bool IsExternal(VEXIPAddress address) override;
    int AddNewIp(VEXIPAddress address) override;
    void SetMaxCountThreshold(unsigned count) override { max_count_threshold_ = count; }
    void SetMinCountThreshold(unsigned count) override { min_count_threshold_ = count; }
    void Update(const uint32_t* data, size_t length) override;
    // Halves the map at the median count once it holds more than kMaxMapSize addresses; 0 or 3.
    int CheckLimits();

    // Sets the count of an address (for tests).
    void Set(uint32_t address, uint32_t count) { addresses_[address] = count; }
    // The count, or 0 when absent.
    uint32_t Count(uint32_t address) const;
    uint32_t Threshold() const;

private:
    using Map = std::map<uint32_t, uint32_t, std::less<uint32_t>,
                         VexStdAllocator<std::pair<const uint32_t, uint32_t>>>;
    // Number of entries stored data of that length holds, or -1 when the length is wrong.
    static int64_t Entries(const uint32_t* data, size_t length);

    Map addresses_;
    uint32_t max_map_size_ = kMaxMapSize;
    uint32_t stat_threshold_ = 100;
    uint32_t max_count_threshold_ = 1000;
    uint32_t min_count_threshold_ = 10;
    Map frequencies_;
};

class DisabledIpAnalyzer final : public IIpAnalyzer {
public:
    size_t Serialize(uint32_t*) const override { return 0; }
    size_t Deserialize(const uint32_t*, size_t) override { return 0; }
    size_t GetSerializedSize() const override { return 0; }
    bool HasData() const override { return false; }
    void SetStatThreshold(unsigned) override {}
    bool IsExternal(VEXIPAddress) override { return false; }
    int AddNewIp(VEXIPAddress) override { return 0; }
    void SetMaxCountThreshold(unsigned) override {}
    void SetMinCountThreshold(unsigned) override {}
    void Update(const uint32_t*, size_t) override {}
};

// The answer of the rules' "IsIpAnalyzerEnabled"; false on any failure, with its log line.
bool IsIpAnalyzerEnabled(lua_State* lua);
// The real analyzer or the disabled one, by the rules' choice, on `allocator` and published under
// globalName; 0, 3 or 16.
int CreateIpAnalyzer(IIpAnalyzer** out, lua_State* lua, const VEXAllocator* allocator, const char* globalName);
void DestroyIpAnalyzer(IIpAnalyzer* analyzer, const VEXAllocator* allocator);
int tolua_ip_analyzer_register(lua_State* L);

}  // namespace IpAnalyzer
