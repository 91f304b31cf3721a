#pragma once

// The three heartbeat files of a running instance: each thread touches its own, and the
// restart question asks whether any has gone untouched for longer than the time-out.

#include <cstdint>
#include "lantrel/LantrelText.h"

struct VEXAllocator;

namespace lantrel {

enum HeartBeatType : int { kTransportBeat = 1, kCompilerBeat = 2, kProviderBeat = 3 };

class IHeartBeat {
public:
    virtual ~IHeartBeat() = default;
    virtual int Init(const char* directory) = 0;
    virtual int SetConfig(const uint8_t* bytes, int64_t length) = 0;
    virtual int BeatByType(int type) = 0;
    virtual int AreBeatsOld() = 0;
    virtual int IsStopRequested() = 0;
};

namespace sys_api {

class HeartBeat : public IHeartBeat {
public:
    static constexpr uint64_t kDefaultTimeout = 300;

    explicit HeartBeat(const VEXAllocator* allocator)
        : allocator_(allocator), directory_(MakeText(allocator)), transport_file_(MakeText(allocator)),
          compiler_file_(MakeText(allocator)), provider_file_(MakeText(allocator)) {}

    int Init(const char* directory) override;
    int SetConfig(const uint8_t* bytes, int64_t length) override;
    int BeatByType(int type) override;
    // 1 when some file is old or cannot be examined.
    int AreBeatsOld() override;
    int IsStopRequested() override { return 0; }

    uint64_t timeout() const { return timeout_; }

private:
    int BeatIsOld(const Text& path, int* old);
    int Beat(const Text& path);
    const Text* HeartBeatTypeToFilename(int type) const;

    const VEXAllocator* allocator_;
    uint64_t timeout_ = kDefaultTimeout;
    Text directory_;
    Text transport_file_;
    Text compiler_file_;
    Text provider_file_;
};

}  // namespace sys_api
}  // namespace lantrel
