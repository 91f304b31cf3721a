#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/oxa/host_object.h"

namespace vextest::oxa {

// An ITracer that keeps every committed line with its level and every OpenRecord call. Levels up
// to the threshold are accepted (300 error ... 1000 any).
class RecordingTracer : public HostObject<::oxa::ITracer> {
public:
    struct OpenCall {
        int32_t level;
        size_t size;
        bool enlargement;  // called on a record that was already open
    };
    struct Line {
        int32_t level;
        std::string text;
    };

    explicit RecordingTracer(int32_t threshold = 1000) : threshold_(threshold) {}
    ~RecordingTracer();
    RecordingTracer(const RecordingTracer&) = delete;
    RecordingTracer& operator=(const RecordingTracer&) = delete;

    ::oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override;
    void CommitRecord(char* buffer, size_t length) override;

    void set_threshold(int32_t level);
    void set_refuse_enlargements(bool refuse);

    std::vector<Line> lines() const;
    std::vector<OpenCall> open_calls() const;
    // The committed texts alone, in order.
    std::vector<std::string> texts() const;
    size_t open_records() const;  // opened and not yet committed
    void Clear();

private:
    mutable std::mutex mutex_;
    int32_t threshold_;
    bool refuse_enlargements_ = false;
    std::map<char*, int32_t> open_;  // buffer -> level of its record
    std::vector<OpenCall> calls_;
    std::vector<Line> lines_;
};

}  // namespace vextest::oxa
