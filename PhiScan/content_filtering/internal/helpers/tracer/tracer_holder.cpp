/*
 * Shares one logger installation among all who ask for it. Get returns the living holder or builds
 * one, whose constructor installs the logger and whose destructor removes it when the last shared
 * pointer goes.
 */
#include "internal/helpers/tracer/tracer_holder.h"

#include <exception>
#include <mutex>

#include "ap/trace.h"
#include "internal/helpers/tracer/ap_trace_logger.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "oxa/rtl/trace_control.h"

namespace cf::services::anti_phishing::heuristic {

namespace {
std::mutex holder_mutex;
// Weak, so that this global does not itself keep the logger installed.
std::weak_ptr<TracerHolder> living_holder;
}  // namespace

std::shared_ptr<TracerHolder> TracerHolder::Get(oxa::ITracer* tracer) {
    // Covers both lookup and creation, so two simultaneous callers cannot each build a holder.
    std::lock_guard lock(holder_mutex);
    if (std::shared_ptr<TracerHolder> living = living_holder.lock()) return living;
    auto fresh = std::make_shared<TracerHolder>(tracer);
    living_holder = fresh;
    return fresh;
}

TracerHolder::TracerHolder(oxa::ITracer* tracer) : tracer_(tracer) {
    if (!tracer) throw oxa::CheckFailedException(__FILE__, __LINE__);
    oxa::RefPtr<tracer::ITraceControl> level;
    // The level stays null if the tracer lacks that interface, and the logger then enables
    // nothing.
    oxa::Query(tracer, level);
    ap::set_trace_logger(std::make_shared<ApTraceLogger>(tracer, level.get()));
}

TracerHolder::~TracerHolder() {
    // An exception leaving a destructor would end the process, so it is traced instead.
    try {
        ap::reset_trace_logger();
    } catch (const std::exception& e) {
        oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Error);
        oxa::TextFormatStream stream(record);
        stream << "~TracerHolder" << ", ap::set_trace_logger exception: " << e.what();
    }
}

}  // namespace cf::services::anti_phishing::heuristic
