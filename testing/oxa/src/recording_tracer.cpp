/*
 * Lends out heap buffers for trace records and stores their text as lines when they are committed.
 * From OpenRecord to CommitRecord a buffer is tracked in open_ with its level; calling OpenRecord
 * again with a tracked pointer enlarges it. One mutex guards the state, and the accessors return
 * copies that can be read without it.
 */
#include "testing/oxa/recording_tracer.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace vextest::oxa {

RecordingTracer::~RecordingTracer() {
    std::lock_guard lock(mutex_);
    // Frees buffers that were not committed; the check after it reports them as a test failure.
    for (const auto& entry : open_) std::free(entry.first);
    if (!open_.empty()) ADD_FAILURE() << "RecordingTracer destroyed with " << open_.size() << " uncommitted record(s)";
    if (references() != 0) ADD_FAILURE() << "RecordingTracer destroyed with " << references() << " reference(s) held";
}

::oxa::result_t RecordingTracer::OpenRecord(int32_t level, char** buffer, size_t size) {
    std::lock_guard lock(mutex_);
    // *buffer is an input too. Only a pointer found in open_ asks for an enlargement; an unknown
    // one is treated as a fresh request.
    auto open = *buffer ? open_.find(*buffer) : open_.end();
    const bool enlargement = open != open_.end();
    calls_.push_back({level, size, enlargement});
    if (enlargement) {
        // The old buffer stays open after a refusal and can still be committed.
        if (refuse_enlargements_) return ::oxa::result::OutOfMemory;
        char* grown = static_cast<char*>(std::realloc(*buffer, size));
        if (!grown) return ::oxa::result::OutOfMemory;
        // realloc may move the block, so the entry is rekeyed. The record keeps its first level,
        // and the level passed with an enlargement is only logged.
        const int32_t record_level = open->second;
        open_.erase(open);
        open_[grown] = record_level;
        *buffer = grown;
        return ::oxa::result::NoError;
    }
    if (level > threshold_) return ::oxa::result::False;
    char* fresh = static_cast<char*>(std::malloc(size ? size : 1));
    if (!fresh) return ::oxa::result::OutOfMemory;
    open_[fresh] = level;
    *buffer = fresh;
    return ::oxa::result::NoError;
}

void RecordingTracer::CommitRecord(char* buffer, size_t length) {
    std::lock_guard lock(mutex_);
    auto open = open_.find(buffer);
    if (open == open_.end()) {
        ADD_FAILURE() << "RecordingTracer: CommitRecord of a buffer it did not lend";
        return;
    }
    // The text is taken by length, so it needs no terminator, and it is copied before the free.
    lines_.push_back({open->second, std::string(buffer, length)});
    open_.erase(open);
    std::free(buffer);
}

void RecordingTracer::set_threshold(int32_t level) {
    std::lock_guard lock(mutex_);
    threshold_ = level;
}

void RecordingTracer::set_refuse_enlargements(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_enlargements_ = refuse;
}

std::vector<RecordingTracer::Line> RecordingTracer::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<RecordingTracer::OpenCall> RecordingTracer::open_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> RecordingTracer::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.text);
    return out;
}

size_t RecordingTracer::open_records() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

// Leaves open_ alone, so buffers still lent out can be committed afterwards.
void RecordingTracer::Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    lines_.clear();
}

}  // namespace vextest::oxa
