/*
 * Turns each library message into one host record: open at the level of its kind, enlarge if
 * needed, copy, commit. Filtering is separate, as IsEnabled only answers the question and Log
 * writes regardless.
 */
#include "internal/helpers/tracer/ap_trace_logger.h"

#include <algorithm>
#include <cstring>

namespace cf::services {

ApTraceLogger::ApTraceLogger(oxa::ITracer* tracer, tracer::ITraceControl* level) : tracer_(tracer), level_(level) {}

int32_t ApTraceLogger::HostLevel(ap::TraceKind kind) {
    switch (kind) {
        case ap::Info: return oxa::trace_level::Info;
        case ap::Warning: return oxa::trace_level::Warning;
        case ap::Debug: return oxa::trace_level::Debug;
        default: return oxa::trace_level::Error;
    }
}

void ApTraceLogger::Log(const std::string& text, ap::TraceKind kind) {
    char* record = nullptr;
    if (tracer_->OpenRecord(HostLevel(kind), &record, kRecordSize) != 0 || !record) return;
    size_t copied = 0;
    if (text.size() > kRecordSize) {
        char* grown = record;
        // Works on a copy of the pointer, so a refused enlargement leaves the first record valid
        // to commit, with length 0.
        if (tracer_->OpenRecord(oxa::trace_level::Any, &grown, std::max(kGrownSize, text.size())) == 0 && grown) {
            record = grown;
            copied = text.size();
        }
    } else {
        copied = text.size();
    }
    if (copied) std::memcpy(record, text.data(), copied);
    tracer_->CommitRecord(record, copied);
}

bool ApTraceLogger::IsEnabled(ap::TraceKind kind) {
    int32_t level = 0;
    // Level stays 0 without a level interface, below the lowest host level of 300, so nothing is
    // enabled.
    if (level_) level_->GetLevel(&level);
    return level >= HostLevel(kind);
}

}  // namespace cf::services
