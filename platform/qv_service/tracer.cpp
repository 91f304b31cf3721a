/*
 * Lends heap buffers for trace lines and writes each committed line to the installed sink. A line
 * starts in OpenRecord, which tests channel and level without taking the mutex, is filled by the
 * caller, and ends in CommitRecord, which frees it whether or not a sink is left. Level and
 * capacity sit in a header just before the text, so both calls need the exact pointer OpenRecord
 * gave.
 */
#include "tracer.h"

#include <cstdlib>
#include <cstring>

namespace qv_service {
namespace {

// Each lent buffer is preceded by its record's header.
struct RecordHeader {
    size_t capacity;
    int32_t level;
};
// Rounded up so the text keeps malloc's alignment: with 16-byte alignment a 16-byte header stays
// 16, and a 20-byte one would take 32.
constexpr size_t kHeaderSize = (sizeof(RecordHeader) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

RecordHeader* HeaderOf(char* buffer) { return reinterpret_cast<RecordHeader*>(buffer - kHeaderSize); }

char* NewRecord(int32_t level, size_t size) {
    if (size > SIZE_MAX - kHeaderSize) return nullptr;
    auto* memory = static_cast<char*>(std::malloc(kHeaderSize + size));
    if (!memory) return nullptr;
    auto* header = reinterpret_cast<RecordHeader*>(memory);
    header->capacity = size;
    header->level = level;
    return memory + kHeaderSize;
}

}  // namespace

ITraceSink* SinkOf(tracer::ITraceChannel* channel) {
    oxa::RefPtr<ITraceSink> sink;
    if (!channel || oxa::Failed(oxa::Query(channel, sink))) return nullptr;
    return sink.Detach();
}

Tracer::~Tracer() = default;

oxa::result_t Tracer::OpenRecord(int32_t level, char** buffer, size_t size) {
    if (!buffer) return oxa::result::InvalidArgument;
    if (*buffer) {
        RecordHeader* old = HeaderOf(*buffer);
        if (size <= old->capacity) return oxa::result::NoError;
        char* grown = NewRecord(old->level, size);
        if (!grown) return oxa::result::OutOfMemory;
        // The length used so far is unknown here, so the full old capacity is copied. If the
        // allocation above fails, the old record stays with the caller.
        std::memcpy(grown, *buffer, old->capacity);
        std::free(old);
        *buffer = grown;
        return oxa::result::NoError;
    }
    if (!has_channel_.load(std::memory_order_acquire) || level > level_.load(std::memory_order_relaxed)) {
        return oxa::result::False;
    }
    *buffer = NewRecord(level, size);
    return *buffer ? oxa::result::NoError : oxa::result::OutOfMemory;
}

void Tracer::CommitRecord(char* buffer, size_t length) {
    if (!buffer) return;
    RecordHeader* header = HeaderOf(buffer);
    if (length > header->capacity) length = header->capacity;
    oxa::RefPtr<ITraceSink> sink;
    {
        // The lock covers only taking a reference. The write runs outside it, so a slow sink does
        // not hold up SetChannel, and a sink replaced meanwhile lives until the write ends.
        std::lock_guard<std::mutex> lock(channel_mutex_);
        sink = sink_;
    }
    if (sink) sink->Write(header->level, buffer, length);
    std::free(header);
}

oxa::result_t Tracer::SetChannel(tracer::ITraceChannel* channel) {
    oxa::RefPtr<ITraceSink> sink;
    if (channel) {
        sink = oxa::RefPtr<ITraceSink>::Adopt(SinkOf(channel));
        if (!sink) return oxa::result::InvalidArgument;
    }
    {
        std::lock_guard<std::mutex> lock(channel_mutex_);
        // The old sink moves into the local, which outlives the lock, so its release runs with the
        // mutex free.
        std::swap(sink, sink_);
        has_channel_.store(static_cast<bool>(sink_), std::memory_order_release);
    }
    return oxa::result::NoError;
}

oxa::result_t Tracer::GetChannel(tracer::ITraceChannel** out) {
    if (!out) return oxa::result::InvalidArgument;
    std::lock_guard<std::mutex> lock(channel_mutex_);
    *out = sink_.get();
    if (*out) (*out)->AddRef();
    return oxa::result::NoError;
}

oxa::result_t Tracer::SetLevel(int32_t level) {
    level_.store(level, std::memory_order_relaxed);
    return oxa::result::NoError;
}

oxa::result_t Tracer::GetLevel(int32_t* level) {
    if (!level) return oxa::result::InvalidArgument;
    *level = level_.load(std::memory_order_relaxed);
    return oxa::result::NoError;
}

}  // namespace qv_service
