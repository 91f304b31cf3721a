/*
 * Runs one message scan on a pool thread and hands the result to the caller's callback.
 * AsyncScanTask::Schedule enters the task in the scan table, then queues it; Execute scans, may
 * pass the message to the HeldScanStore, and calls DeliverAsyncScanResult, which keeps the result
 * in the result table only while the callback runs. The task carries one message reference until
 * Execute, the destructor or a refused Schedule gives it back. Both tables are process-wide, each
 * behind its own lock.
 */
#include "async_scan.h"

#include <mutex>

#include "antispam_engine/lantrel.h"
#include "message.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "result_table.h"
#include "scanner.h"

namespace vexsdk {

ResultTable& ResultTable::Instance() {
    static ResultTable table;
    return table;
}

AsyncScanTable& AsyncScanTable::Instance() {
    static AsyncScanTable table;
    return table;
}

AsyncScanTask::AsyncScanTask(oxa::IServiceLocator* locator, Scanner* scanner, HeldScanStore* store,
                             Message* message, const ScanHandler& handler)
    : Task(locator), scanner_(scanner), store_(store), message_(message), handler_(handler) {
    ++message_->references;
}

AsyncScanTask::~AsyncScanTask() {
    try {
        AsyncScanTable& table = AsyncScanTable::Instance();
        std::lock_guard lock(table.lock);
        // Zero means the scan was never registered or Schedule has withdrawn it. For a held
        // message the entry stays, so that its id can still be waited on or cancelled through the
        // store.
        if (scan_id_ != 0) {
            if (held_) {
                table.entries.Get(scan_id_)->task = nullptr;
            } else {
                delete table.entries.Remove(scan_id_);
            }
        }
    } catch (const std::exception&) {
        oxa::TraceCurrentException(GetTracer(), 300, "Exception got in AsyncScanTask destructor, ");
    }
    // A task the pool dropped before it ran still holds the message.
    if (message_ != nullptr && !started_) {
        // A try of its own, so that a failure in the table cleanup above does not skip giving the
        // message back.
        try {
            MessageTable::Instance().Drop(message_);
        } catch (const std::exception&) {
            oxa::TraceCurrentException(GetTracer(), 300, "Exception got in AsyncScanTask destructor, ");
        }
    }
    TraceText(GetTracer(), 800, prefix_ + ": deregistered");
}

uint64_t AsyncScanTask::Schedule(AsyncScanTask* task, Engine& engine, qv_sdk::ThreadPool& pool) {
    AsyncScanTable& table = AsyncScanTable::Instance();
    {
        // Scoped to the insertion: the withdrawal below locks the same table again.
        std::lock_guard lock(table.lock);
        auto entry = std::make_unique<AsyncScanEntry>(AsyncScanEntry{&engine, task});
        task->scan_id_ = table.entries.Insert(entry.get());
        entry.release();
    }
    // Set before AddTask, since a pool thread may read it as soon as the task is queued.
    task->prefix_ = "Async scan #" + std::to_string(task->scan_id_);
    try {
        pool.AddTask(task, 0);
    } catch (...) {
        // The caller never learns this id: withdraw it and give the message back now, under the
        // message lock the caller holds.
        {
            std::lock_guard lock(table.lock);
            delete table.entries.Remove(task->scan_id_);
            task->scan_id_ = 0;
        }
        --task->message_->references;
        task->message_ = nullptr;
        throw;
    }
    // The task may have finished by now, so the caller must own a reference to it, as `keep` does
    // in VEX_ScanMessageAsync.
    return task->scan_id_;
}

void AsyncScanTask::Execute() {
    started_ = true;
    oxa::ITracer* tracer = GetTracer();
    TraceText(tracer, 700, prefix_ + ": starting");
    CheckResult result(CheckResult::kAsync);
    try {
        const ScanMessageInfo info = message_->MakeScanInfo(tracer);
        TraceText(tracer, 700, prefix_ + ": scanning message, md5=" + info.md5);
        bool rescan = false;
        scanner_->Scan(info, result, rescan, store_ != nullptr);
        // Only a result with status 0 that asks for a rescan is offered to the store. If the store
        // has no room, status 0 stands and is delivered as final.
        if (result.status == 0 && rescan && store_ != nullptr && store_->Store(scan_id_, info, handler_)) {
            result.status = 8;
            held_ = true;
        }
    } catch (const std::exception&) {
        // A failed scan is still delivered, with status 1 and the API code, so the callback hears
        // of it.
        const oxa::result_t code = oxa::TraceCurrentException(tracer, 300, (prefix_ + ": ").c_str());
        result.status = 1;
        result.error = static_cast<uint32_t>(qv_sdk::ToApiResultCode(code));
        TraceText(tracer, 500,
                  prefix_ + ": error: " + qv_sdk::GetApiResultCodeText(static_cast<int32_t>(result.error)));
    }
    qv_sdk::DumpScanResult(scan_id_, tracer, result);
    DeliverAsyncScanResult(handler_, tracer, prefix_, scan_id_, result);
    Message* message = message_;
    message_ = nullptr;
    MessageTable::Instance().Drop(message);
}

void DeliverAsyncScanResult(const ScanHandler& handler, oxa::ITracer* tracer, const std::string& prefix,
                            uint64_t scan_id, CheckResult& result) {
    ResultTable& table = ResultTable::Instance();
    uint64_t handle = 0;
    {
        // Released before the callback, whose calls to the result getters take this lock and would
        // otherwise deadlock.
        std::lock_guard lock(table.lock);
        handle = table.results.Insert(&result);
    }
    TraceText(tracer, 800, prefix + ": calling user async callback, status: " + qv_sdk::GetStatusName(result.status));
    try {
        handler.callback(scan_id, static_cast<int32_t>(result.status), handle, handler.user_data);
    } catch (...) {
        oxa::TraceCurrentException(tracer, 300, (prefix + ": exception from async callback: ").c_str());
    }
    TraceText(tracer, 800, prefix + ": calling async callback: done");
    std::lock_guard lock(table.lock);
    // Only unregisters: the result belongs to the caller. Skipping this would leave the table
    // pointing at a dead stack object.
    table.results.Remove(handle);
}

}  // namespace vexsdk
