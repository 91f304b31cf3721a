// The scan exports: synchronous scans, asynchronous scans with their waits and cancels.

#include <memory>
#include <mutex>

#include "api/frame.h"
#include "async_scan.h"
#include "message.h"
#include "result_table.h"
#include "vex_export.h"

using vexsdk::AsyncScanTable;
using vexsdk::AsyncScanTask;
using vexsdk::CheckResult;
using vexsdk::Engine;
using vexsdk::EngineTable;
using vexsdk::Message;
using vexsdk::MessageTable;
using vexsdk::api::LockMode;
using vexsdk::api::TableLock;

namespace {

// Formats only when the record is active, but the caller has built the text by then, whatever the
// trace level.
void TraceCall(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    oxa::TraceRecord record(tracer, level);
    if (record.active()) oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

// Sets both fields together: callers see the status, while the result getters decide by `error`
// alone whether there is anything to read.
void Fail(CheckResult& result, int32_t error) {
    result.status = VEX_STATUS_ERROR;
    result.error = static_cast<uint32_t>(error);
}

// Runs the scan under the shared engine lock; failures end up in the result.
void ScanUnderEngine(VexEngineHandle engine_handle, VexMessageHandle message_handle, CheckResult& result) {
    try {
        // Held for the whole scan, not just the lookup, because `engine` is a reference into the
        // engine table and is used to the end of the block.
        TableLock lock(LockMode::Shared);
        Engine& engine = EngineTable::Instance().Get(engine_handle);
        oxa::ITracer* tracer = engine.GetTracer();
        TraceCall(tracer, 700, "API CALL: VEX_ScanMessage");
        // Declared outside the inner try so that the Drop below can tell whether Hold succeeded;
        // it stays null when the message handle was invalid.
        Message* message = nullptr;
        try {
            message = MessageTable::Instance().Hold(message_handle);
            engine.GetInprocEngine().ScanMessage(*message, result);
        } catch (const vexsdk::XInvalidHandle&) {
            // Caught here rather than by the outer handler of the same type, since the engine is
            // known at this point and its tracer can record the bad handle.
            TraceCall(tracer, 300, "VEX_ScanMessage: invalid message handle: " + std::to_string(message_handle));
            Fail(result, VEX_E_BAD_PARAMETER);
        } catch (const std::exception&) {
            Fail(result, qv_sdk::ToApiResultCode(engine.TraceCurrentException("VEX_ScanMessage: ")));
        }
        TraceCall(tracer, 700, std::string("API CALL: VEX_ScanMessage returned status: ") +
                                   qv_sdk::GetStatusName(result.status));
        if (message != nullptr) MessageTable::Instance().Drop(message);
    } catch (const vexsdk::XInvalidHandle&) {
        // Only the engine lookup is meant to end here; without an engine there is no tracer, so
        // the result alone carries the failure.
        Fail(result, VEX_E_BAD_PARAMETER);
    } catch (...) {
        Fail(result, qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode()));
    }
}

// The engine and pool task of a registered scan id; throws XInvalidHandle.
vexsdk::AsyncScanEntry FindScan(VexScanId scan_id) {
    AsyncScanTable& table = AsyncScanTable::Instance();
    std::lock_guard lock(table.lock);
    // Returns a copy so that the table lock is free again before the caller starts to wait.
    // ~AsyncScanTask takes this lock, and a wait that kept it would block the task from leaving
    // the table.
    return *table.entries.Get(scan_id);
}

// Shared body of the calls that take a scan id: the id leads to the engine, so the caller passes
// no engine handle. A failure inside `work` is traced by that engine and returned as its API code;
// a failed lookup has no tracer and is only returned.
template <typename Work>
VexResultCode ScanIdCall(VexScanId scan_id, const char* name, Work&& work) noexcept {
    try {
        TableLock lock(LockMode::Shared);
        // A finished scan whose message was not held has already left the table, so a late wait or
        // cancel gets VEX_E_BAD_PARAMETER, just like an id that never existed.
        const vexsdk::AsyncScanEntry entry = FindScan(scan_id);
        oxa::ITracer* tracer = entry.engine->GetTracer();
        TraceCall(tracer, 700, std::string("API CALL: ") + name);
        int32_t result = VEX_S_OK;
        try {
            work(entry.engine->GetInprocEngine(), entry.task);
        } catch (const std::exception&) {
            result = qv_sdk::ToApiResultCode(entry.engine->TraceCurrentException((std::string(name) + ": ").c_str()));
        }
        vexsdk::api::TraceResult(tracer, name, result);
        return result;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

// Shared body of the calls that cover all scans of one engine. Unlike in ScanIdCall, a failure of
// `work` goes straight to the outer handlers: it is returned as a code, and no closing trace line
// is written.
template <typename Work>
VexResultCode AllScansCall(VexEngineHandle engine_handle, const char* name, Work&& work) noexcept {
    try {
        TableLock lock(LockMode::Shared);
        Engine& engine = EngineTable::Instance().Get(engine_handle);
        TraceCall(engine.GetTracer(), 700, std::string("API CALL: ") + name);
        work(engine.GetInprocEngine());
        vexsdk::api::TraceResult(engine.GetTracer(), name, VEX_S_OK);
        return VEX_S_OK;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

// The result's status; the result goes to the result table when the caller wants its handle.
VexScanStatus HandOut(std::unique_ptr<CheckResult> result, VexCheckResultHandle* out) {
    // Read first, because `result` is null after the release below.
    const auto status = static_cast<VexScanStatus>(result->status);
    if (out) {
        vexsdk::ResultTable& table = vexsdk::ResultTable::Instance();
        std::lock_guard lock(table.lock);
        *out = table.results.Insert(result.get());
        // Given up only once Insert has succeeded; if Insert throws, the unique_ptr still frees
        // the result. From here on VEX_DestroyCheckResult has to free it. When `out` is null the
        // result dies on return.
        result.release();
    }
    return status;
}

}  // namespace

VEX_EXPORT_C VexScanStatus VEX_ScanMessage(VexEngineHandle engine, VexMessageHandle message,
                                           VexCheckResultHandle* outResult) {
    try {
        // Created before any lookup, so that a bad engine or message handle still yields a result
        // whose error the caller can read.
        auto result = std::make_unique<CheckResult>(CheckResult::kSync);
        ScanUnderEngine(engine, message, *result);
        return HandOut(std::move(result), outResult);
    } catch (...) {
        // Reached when the result cannot be allocated or entered in the table; `outResult` is then
        // left unwritten.
        return VEX_STATUS_ERROR;
    }
}

VEX_EXPORT_C VexResultCode VEX_ScanMessageAsync(VexEngineHandle engine_handle, VexMessageHandle message_handle,
                                                VexScanCompletionCallback callback, VexScanId* outScanId,
                                                void* userData) {
    // Released after the locks: the last reference may end the task, which takes the message lock.
    oxa::RefPtr<oxa::IObject> keep;
    try {
        TableLock lock(LockMode::Shared);
        MessageTable& messages = MessageTable::Instance();
        // Held until the task is queued: the AsyncScanTask constructor raises the message's
        // reference count, and a refused Schedule lowers it, both without locking for themselves.
        std::lock_guard message_lock(messages.lock);
        Engine& engine = EngineTable::Instance().Get(engine_handle);
        oxa::ITracer* tracer = engine.GetTracer();
        TraceCall(tracer, 700, "API CALL: VEX_ScanMessageAsync");
        int32_t result = VEX_S_OK;
        try {
            // Checked inside the inner try so that the refusal is traced like other failures.
            // DeliverAsyncScanResult calls the callback without testing it, so a null one must not
            // get as far as a task.
            if (!callback) {
                throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::InvalidArgument)
                    << "callback is NULL";
            }
            // A plain Get is enough under the message lock; the task adds its own reference, which
            // keeps the message after the lock is gone.
            Message* message = messages.messages.Get(message_handle);
            const uint64_t scan_id = engine.GetInprocEngine().ScanMessageAsync(
                engine, *message, vexsdk::ScanHandler{callback, userData}, keep);
            // The task is already queued by now and may be running on a pool thread, so code in
            // the callback should use the id passed to it rather than rely on this variable being
            // set.
            if (outScanId) *outScanId = scan_id;
            TraceCall(tracer, 700, "API CALL: VEX_ScanMessageAsync: scheduled scan id=" + std::to_string(scan_id));
        } catch (const vexsdk::XInvalidHandle&) {
            TraceCall(tracer, 300, "VEX_ScanMessageAsync: invalid message handle: " + std::to_string(message_handle));
            result = VEX_E_BAD_PARAMETER;
        } catch (const std::exception&) {
            result = qv_sdk::ToApiResultCode(engine.TraceCurrentException("VEX_ScanMessageAsync: "));
        }
        vexsdk::api::TraceResult(tracer, "VEX_ScanMessageAsync", result);
        return result;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

VEX_EXPORT_C VexResultCode VEX_CancelAllAsyncScans(VexEngineHandle engine) {
    return AllScansCall(engine, "VEX_CancelAllAsyncScans",
                        [](vexsdk::InprocEngine& inproc) { inproc.CancelAllAsyncScans(true); });
}

VEX_EXPORT_C VexResultCode VEX_WaitAllAsyncScans(VexEngineHandle engine) {
    return AllScansCall(engine, "VEX_WaitAllAsyncScans",
                        [](vexsdk::InprocEngine& inproc) { inproc.WaitAllAsyncScans(); });
}

VEX_EXPORT_C VexResultCode VEX_CancelAsyncScan(VexScanId scanId) {
    return ScanIdCall(scanId, "VEX_CancelAsyncScan", [&](vexsdk::InprocEngine& inproc, AsyncScanTask* task) {
        // `task` is null when the task has ended but the store still holds the message; the id is
        // passed along because it is what the store knows the scan by.
        inproc.CancelAsyncScan(scanId, task);
    });
}

VEX_EXPORT_C VexResultCode VEX_WaitAsyncScan(VexScanId scanId) {
    return ScanIdCall(scanId, "VEX_WaitAsyncScan", [&](vexsdk::InprocEngine& inproc, AsyncScanTask* task) {
        // The shared table lock stays held for as long as the wait lasts.
        inproc.WaitAsyncScan(scanId, task);
    });
}

VEX_EXPORT_C VexScanStatus VEX_CheckIpReputation(VexEngineHandle engine_handle, const char* address,
                                                 VexCheckResultHandle* outResult) {
    try {
        auto result = std::make_unique<CheckResult>(CheckResult::kSync);
        try {
            TableLock lock(LockMode::Shared);
            Engine& engine = EngineTable::Instance().Get(engine_handle);
            TraceCall(engine.GetTracer(), 700, "API CALL: VEX_CheckIpReputation");
            try {
                if (address == nullptr)
                    throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::InvalidArgument)
                        << "IP address should be specified";
                const auto& options = engine.settings().options;
                // Both options must be on. With either one off the address is not looked up, and
                // the result carries VEX_E_SERVICE_DISABLED with an error status.
                if (options[vexsdk::kIpReputationOption] && options[vexsdk::kCloudOption]) {
                    engine.GetInprocEngine().CheckIpReputation(address, *result);
                } else {
                    Fail(*result, VEX_E_SERVICE_DISABLED);
                }
            } catch (const std::exception&) {
                Fail(*result, qv_sdk::ToApiResultCode(engine.TraceCurrentException("VEX_CheckIpReputation: ")));
            }
        } catch (const vexsdk::XInvalidHandle&) {
            Fail(*result, VEX_E_BAD_PARAMETER);
        }
        // Runs after the table lock's scope has closed, so the engine lock and the result table's
        // lock are not held together here.
        return HandOut(std::move(result), outResult);
    } catch (...) {
        return VEX_STATUS_ERROR;
    }
}
