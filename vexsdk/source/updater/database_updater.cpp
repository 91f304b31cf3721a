/*
 * Collects what a task reports and keeps it for the caller to read afterwards: a status translated
 * into a result code, and a release date in ticks. The visitor holds two small member objects as
 * its base and status faces; they forward their calls to it, so one count governs the lifetime of
 * all three. The reported values and the count are atomics, so a reader on another thread sees
 * whole values. A caller creates the visitor, hands out its base face, and reads the results once
 * the task has reported.
 */
#include "updater/database_updater.h"

#include <atomic>
#include <string>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/module_lock.h"
#include "updater/updater_text.h"

namespace vexsdk::updater_impl {
namespace {

using ::updater::StatusRecord;

class Visitor;

// The further faces share the visitor's count.
template <typename Face>
struct SharedFace : Face {
    // The owner is held uncounted: the face is a member of the visitor, so a counted reference
    // would keep the visitor alive for ever.
    explicit SharedFace(Visitor& owner) : owner(owner) {}
    uint32_t AddRef() override;
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;
    Visitor& owner;
};

struct BaseFace : SharedFace<oxa::IObject> {
    using SharedFace::SharedFace;
};

struct StatusFace : SharedFace<::updater::IUpdateStatusSink> {
    using SharedFace::SharedFace;
    oxa::result_t OnStatus(const StatusRecord* status) override;
};

class Visitor final : public DatabaseUpdater {
public:
    // The faces only store the reference to the unfinished visitor here and must not call through
    // it yet. Missing services throw, so a finished visitor has both pointers set.
    explicit Visitor(oxa::IServiceLocator* locator) : locator_(locator), base_(*this), status_(*this) {
        oxa::result_t rc = oxa::GetService(locator, allocator_);
        if (oxa::Failed(rc) || !allocator_) throw oxa::GetInterfaceException(oxa::IAllocator::iid, __FILE__, __LINE__, rc);
        rc = oxa::GetService(locator, tracer_);
        if (oxa::Failed(rc) || !tracer_) throw oxa::GetInterfaceException(oxa::ITracer::iid, __FILE__, __LINE__, rc);
    }

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override {
        // fetch_sub returns the count before the decrement, so the last holder sees 1, computes 0
        // and deletes.
        const uint32_t now = references_.fetch_sub(1) - 1;
        if (now == 0) delete this;
        return now;
    }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        oxa::IObject* face = nullptr;
        // Both ids answer the same base_ pointer, so a caller gets one identity whichever it asks
        // for.
        if (id == 0 || id == ::updater::kVisitorBaseInterface) face = &base_;
        else if (id == ::updater::IReleaseDateVisitor::iid) face = static_cast<::updater::IReleaseDateVisitor*>(this);
        else if (id == ::updater::IUpdateStatusSink::iid) face = &status_;
        *out = face;
        // For an unknown id *out is already null and no reference has been taken.
        if (!face) return oxa::result::InterfaceNotSupported;
        face->AddRef();
        return oxa::result::NoError;
    }

    oxa::result_t VisitReleaseDate(const int64_t* ticks) override {
        oxa::RefPtr<oxa::ITracer> tracer;
        // The tracer is looked up afresh on each visit; the one kept since construction serves to
        // report that this lookup failed. On failure the release date stays as it was.
        const oxa::result_t rc = oxa::GetService(locator_.get(), tracer);
        if (oxa::Failed(rc) || !tracer) {
            const oxa::result_t failure = oxa::Failed(rc) ? rc : oxa::result::Unexpected;
            TraceLine(tracer_.get(), oxa::trace_level::Error,
                      TraceFailedCall(__FILE__, __LINE__, "oxa::GetInterface(GetServiceLocator(), tracer.Ref())",
                                      "OXA_SUCCEEDED(_result)", failure));
            return failure;
        }
        TraceLine(tracer.get(), 800,
                  "DatabaseUpdater: VisitReleaseDate: datetime is " + std::to_string(static_cast<uint64_t>(*ticks)));
        release_date_.store(*ticks);
        return oxa::result::NoError;
    }

    oxa::result_t OnStatus(const StatusRecord* status) override {
        // Several statuses fold into one code: 1 and 2 both give False, -5 to -3 all give
        // UnspecifiedError. A status not listed leaves the earlier result standing, and the last
        // listed one wins.
        switch (status->status) {
            case 0: result_.store(oxa::result::NoError); break;
            case 1:
            case 2: result_.store(oxa::result::False); break;
            case -6: result_.store(oxa::result::BasesCorrupted); break;
            case -5:
            case -4:
            case -3: result_.store(oxa::result::UnspecifiedError); break;
            default: break;
        }
        return oxa::result::NoError;
    }

    oxa::result_t result() const override { return result_.load(); }
    int64_t release_date() const override { return release_date_.load(); }
    oxa::IObject* base_face() override { return &base_; }

private:
    // Private, so that the object ends only through Release.
    ~Visitor() = default;

    // Declared first and therefore destroyed last, after the service references below have been
    // released.
    oxa::detail::ObjectModuleAutoLock live_;
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    BaseFace base_;
    StatusFace status_;
    std::atomic<oxa::result_t> result_{oxa::result::UnspecifiedError};
    std::atomic<int64_t> release_date_{0};
    std::atomic<uint32_t> references_{1};
};

template <typename Face>
uint32_t SharedFace<Face>::AddRef() {
    return owner.AddRef();
}
template <typename Face>
uint32_t SharedFace<Face>::Release() {
    return owner.Release();
}
template <typename Face>
oxa::result_t SharedFace<Face>::QueryInterface(oxa::iid_t id, void** out) {
    return owner.QueryInterface(id, out);
}
oxa::result_t StatusFace::OnStatus(const StatusRecord* status) { return owner.OnStatus(status); }

}  // namespace

oxa::RefPtr<DatabaseUpdater> CreateDatabaseUpdater(oxa::IServiceLocator* locator) {
    // The count starts at 1, and Adopt takes over that reference without adding another.
    return oxa::RefPtr<DatabaseUpdater>::Adopt(new Visitor(locator));
}

}  // namespace vexsdk::updater_impl
