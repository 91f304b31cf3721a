#pragma once

// The engine's loaded bases and its idle sessions, as the anti-spam engine driver keeps them. The
// driver holds the current context and every lease holds it too, so a context replaced by a base
// reload lives on until its last lease ends.

#include <deque>
#include <memory>
#include <mutex>

#include "oxa/rtl/object.h"
#include "oxa/rtl/service_strategy.h"

namespace qv_sdk {

class EngineContext : oxa::NonCopyable {
public:
    explicit EngineContext(oxa::IServiceLocator* locator) : locator_(locator) {}

    oxa::IServiceLocator* GetServiceLocator() const { return locator_.get(); }
    // Asked of the locator on first use.
    oxa::ITracer* GetTracer() { return tracer_.GetTracer(locator_.get()); }

    // Appends to the end of the idle list, taking a reference; the caller holds the pool mutex.
    void ReturnSession(oxa::IObject* session) { idle_sessions.emplace_back(session); }

    oxa::RefPtr<oxa::IObject> database;
    oxa::RefPtr<oxa::IObject> further;
    // Oldest first.
    std::deque<oxa::RefPtr<oxa::IObject>> idle_sessions;

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::TracerProvider tracer_;
};

// One session lent out of a context; its end gives the session back under the pool mutex.
class EngineContextLease : oxa::NonCopyable {
public:
    EngineContextLease(std::shared_ptr<EngineContext> context, std::mutex& pool_mutex,
                       oxa::RefPtr<oxa::IObject> session)
        : context_(context.get()), shared_(std::move(context)), pool_mutex_(pool_mutex), session_(std::move(session)) {}

    ~EngineContextLease() {
        {
            std::lock_guard<std::mutex> locked(pool_mutex_);
            context_->ReturnSession(session_.get());
        }
        session_.Reset();
        shared_.reset();
    }

    EngineContext& context() const { return *context_; }
    oxa::IObject* session() const { return session_.get(); }

private:
    EngineContext* context_;
    std::shared_ptr<EngineContext> shared_;
    std::mutex& pool_mutex_;
    oxa::RefPtr<oxa::IObject> session_;
};

}  // namespace qv_sdk
