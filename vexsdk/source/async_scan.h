#pragma once

// Asynchronous scans: the task a pool thread runs, the process-wide table of scan ids, and the
// delivery of a finished result to the caller's callback.

#include <cstdint>
#include <string>

#include "handle_table.h"
#include "oem/helpers/qv_sdk/rwlock.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

class Engine;
class Message;
class Scanner;
struct CheckResult;
struct ScanMessageInfo;

using ScanCallback = void (*)(uint64_t scan_id, int32_t status, uint64_t result, void* user_data);

struct ScanHandler {
    ScanCallback callback = nullptr;
    void* user_data = nullptr;
};

// Where a clean-looking message is held back and scanned again later; absent unless reputation
// filtering is on.
class HeldScanStore {
public:
    virtual ~HeldScanStore() = default;
    // False when the store has no room for the message.
    virtual bool Store(uint64_t scan_id, const ScanMessageInfo& info, const ScanHandler& handler) = 0;
    virtual void Wait(uint64_t scan_id) = 0;
    virtual void Cancel(uint64_t scan_id) = 0;
    virtual void WaitAll() = 0;
    virtual void CancelAll(bool remove_files) = 0;
};

class AsyncScanTask;

struct AsyncScanEntry {
    Engine* engine = nullptr;
    // Null once the task has ended while the store still holds the message.
    AsyncScanTask* task = nullptr;
};

struct AsyncScanTable {
    qv_sdk::RwLock lock;
    HandleTable<AsyncScanEntry> entries;

    static AsyncScanTable& Instance();
};

class AsyncScanTask final : public qv_sdk::ThreadPool::Task {
public:
    // The caller holds the message table's write lock: the task takes a scan reference.
    AsyncScanTask(oxa::IServiceLocator* locator, Scanner* scanner, HeldScanStore* store, Message* message,
                  const ScanHandler& handler);
    // Leaves the table unless the store holds the message; a task that never ran gives its
    // message back.
    ~AsyncScanTask() override;

    // Registers the scan and queues the task. The caller still holds the message table's write
    // lock; a refused task is withdrawn at once and the pool's failure thrown.
    static uint64_t Schedule(AsyncScanTask* task, Engine& engine, qv_sdk::ThreadPool& pool);

private:
    void Execute() override;

    Scanner* scanner_;
    HeldScanStore* store_;
    Message* message_;
    ScanHandler handler_;
    uint64_t scan_id_ = 0;
    bool held_ = false;
    bool started_ = false;
    std::string prefix_;
};

// Registers the result for the callback's duration and calls it; nothing it throws escapes.
void DeliverAsyncScanResult(const ScanHandler& handler, oxa::ITracer* tracer, const std::string& prefix,
                            uint64_t scan_id, CheckResult& result);

}  // namespace vexsdk
