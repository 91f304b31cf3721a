/*
 * Gives an engine library a network connection through four static operations built on the host's
 * transport provider. Connect places a context in memory from the caller's allocator, creates its
 * lock, then opens a connection and a raw transport on it. Read and Write go through that
 * transport under the shared lock, so one of each can run together, while opening and releasing
 * take the lock exclusively. Close ends the transport and returns the memory to the same
 * allocator. Host results are reduced to the class's few codes, and the details of failures go to
 * the trace.
 */
#include "ConnectionContext.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include "OxaBridges.h"
#include "oxa/rtl/result.h"

namespace vex_engine {

namespace {

constexpr uint32_t kErrorLevel = 2;
constexpr uint32_t kInfoLevel = 5;
constexpr uint32_t kDebugLevel = 6;
// The raw transport's time-outs are in milliseconds; a write always waits this long.
constexpr uint32_t kWriteTimeout = 10000;

// The format may use at most one unsigned value; a text without a conversion ignores the code.
// snprintf returns the length the whole text needed, so a 1200-character line is passed on as the
// 999 characters that fit before the terminator.
void Log(uint32_t level, const char* format, uint32_t code) noexcept {
    char line[1000];
    const int n = std::snprintf(line, sizeof line, format, code);
    if (n > 0)
        OxaTraceWrite(level, line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

// Values up to 75 are converted as errno numbers; a larger one, such as 110, gets one fixed
// result.
oxa::result_t LockResult(int error) {
    return error > 75 ? static_cast<oxa::result_t>(0x80010100) : oxa::ErrnoToPlatformResult(error);
}

// The outcome of a transfer: cancelled and timed out have their own answers.
int TransferResult(oxa::result_t rc, const char* format, bool read) noexcept {
    // Any non-negative result is a success, so the tests below see failures only. Just the last
    // case is logged as an error; a timed-out read, for example, logs at level 6 and gives
    // kTimeout.
    if (rc >= 0)
        return ConnectionContext::kOk;
    const uint32_t code = static_cast<uint32_t>(rc);
    if (rc == oxa::result::OperationCancelled) {
        if (read)
            Log(kInfoLevel, "IRawTransport::Read was canceled", code);
        else
            Log(kInfoLevel, format, code);
        return ConnectionContext::kCancelled;
    }
    if (rc == oxa::result::OperationTimeout) {
        if (read)
            Log(kDebugLevel, "IRawTransport::Read timeout", code);
        else
            Log(kDebugLevel, format, code);
        return ConnectionContext::kTimeout;
    }
    Log(kErrorLevel, format, code);
    return ConnectionContext::kFailed;
}

}  // namespace

// Keeps a reference to the lock for its whole lifetime, so the context must not be destroyed while
// such a scope is open.
class ScopeRLock : oxa::NonCopyable {
public:
    explicit ScopeRLock(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_rdlock(&lock_); }
    virtual ~ScopeRLock() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t& lock_;
};

class ScopeWLock : oxa::NonCopyable {
public:
    explicit ScopeWLock(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_wrlock(&lock_); }
    virtual ~ScopeWLock() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t& lock_;
};

ConnectionContext::ConnectionContext(const ConnectionCallerRecord& record) {
    provider_.Reset(record.provider);
    allocator_.Reset(record.allocator);
}

ConnectionContext::~ConnectionContext() {
    // The flag is still 0 when CreateLock failed, and destroying a lock that was never initialised
    // is undefined.
    if (lock_created_ != 0) {
        const int error = pthread_rwlock_destroy(&lock_);
        if (error != 0) {
            Log(kErrorLevel, "OXA TransportConnectionContext: close lock error: %x",
                static_cast<uint32_t>(LockResult(error)));
            if (pthread_rwlock_destroy(&lock_) == 0)
                lock_created_ = 0;
        } else {
            lock_created_ = 0;
        }
    }
    transport_.Reset();
    connection_.Reset();
}

oxa::result_t ConnectionContext::CreateLock() {
    pthread_rwlockattr_t attributes;
    int error = pthread_rwlockattr_init(&attributes);
    if (error == 0) {
        // With this kind a waiting writer holds back new readers, so a steady run of transfers
        // cannot keep Close waiting. In return, no thread may take the read lock twice: a writer
        // arriving in between would deadlock it.
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        error = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    if (error != 0) {
        const oxa::result_t code = LockResult(error);
        Log(kErrorLevel, "OXA TransportConnectionContext: create lock error: %x", static_cast<uint32_t>(code));
        return code;
    }
    lock_created_ = 1;
    return oxa::result::NoError;
}

int ConnectionContext::Open(uint32_t timeout, const uint8_t address[4], uint32_t port) {
    ScopeWLock lock(lock_);
    char host[16];
    char service[16];
    // Four three-digit numbers and three dots make 15 characters, which with the terminator fill
    // the buffer exactly.
    std::snprintf(host, sizeof host, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    std::snprintf(service, sizeof service, "%u", port);
    TransportAddress target{oxa::string_t(host), oxa::string_t(service)};
    // Connect does not check the provider, so a null one ends here as Unexpected and reaches the
    // caller as kFailed.
    oxa::result_t rc = provider_ ? provider_->CreateConnection(target, connection_.Out())
                                 : static_cast<oxa::result_t>(oxa::result::Unexpected);
    if (rc < 0) {
        connection_.Reset();
        Log(kErrorLevel, "Failed transport provider connection creation, error code: %x", static_cast<uint32_t>(rc));
        return kFailed;
    }
    rc = connection_ ? connection_->CreateRawTransport(timeout, transport_.Out())
                     : static_cast<oxa::result_t>(oxa::result::Unexpected);
    // The connection is kept when only the transport fails. Read and Write then find no transport
    // and answer kNullArgument, and Close releases the connection.
    if (rc < 0) {
        transport_.Reset();
        Log(kErrorLevel, "Failed transport provider raw transport creation, error code: %x",
            static_cast<uint32_t>(rc));
        return kFailed;
    }
    return kOk;
}

int ConnectionContext::Connect(const ConnectionCallerRecord* record, ConnectionContext** out, uint32_t timeout,
                               const uint8_t address[4], uint32_t port) noexcept {
    if (record == nullptr || out == nullptr || address == nullptr || record->allocator == nullptr)
        return kNullArgument;
    try {
        void* memory = record->allocator->Allocate(sizeof(ConnectionContext));
        if (memory == nullptr)
            throw std::bad_alloc();
        // Built inside allocator memory, so it has to end with an explicit destructor call and
        // Free, never with delete.
        ConnectionContext* context = new (memory) ConnectionContext(*record);
        if (context->CreateLock() != oxa::result::NoError) {
            oxa::IAllocator* allocator = record->allocator;
            context->~ConnectionContext();
            allocator->Free(memory);
            return kNoLock;
        }
        *out = context;
        // The context is already stored, so kFailed, or kNoMemory for an exception while opening,
        // still leaves one to close. Earlier failures do not touch the caller's pointer; setting
        // it to null beforehand tells the two apart.
        return context->Open(timeout, address, port);
    } catch (const std::exception& e) {
        OxaTraceException("Connect", e.what());
        return kNoMemory;
    } catch (...) {
        OxaTraceException("Connect", "unknown exception");
        return kNoMemory;
    }
}

int ConnectionContext::Read(ConnectionContext* context, uint32_t timeout, void* buffer, uint32_t* size) noexcept {
    if (context == nullptr || buffer == nullptr || size == nullptr)
        return kNullArgument;
    ScopeRLock lock(context->lock_);
    if (!context->transport_)
        return kNullArgument;
    const oxa::result_t rc = context->transport_->Read(buffer, size, timeout);
    return TransferResult(rc, "Failed IRawTransport::Read method, result: %x", true);
}

int ConnectionContext::Write(ConnectionContext* context, const void* buffer, uint32_t size) noexcept {
    if (context == nullptr)
        return kNullArgument;
    ScopeRLock lock(context->lock_);
    if (!context->transport_)
        return kNullArgument;
    // The caller chooses the waiting time for a read but not for a write, which may hold the
    // shared lock for the fixed 10 seconds.
    const oxa::result_t rc = context->transport_->Write(buffer, size, kWriteTimeout);
    return TransferResult(rc, "Failed IRawTransport::Write method, error code: %x", false);
}

int ConnectionContext::Close(ConnectionContext** slot) noexcept {
    if (slot == nullptr || *slot == nullptr)
        return kNullArgument;
    ConnectionContext* context = *slot;
    // Closed before the lock is taken, so that a read waiting in the transport returns and lets go.
    if (context->transport_) {
        const oxa::result_t rc = context->transport_->Close();
        if (rc < 0)
            Log(kErrorLevel, "Failed IRawTransport::Close method, result: %x", static_cast<uint32_t>(rc));
    }
    {
        // The write lock is granted once the running transfers have let go. The block ends before
        // the destructor runs, because a lock must not be destroyed while held. Callers have to
        // stop issuing transfers on this context before closing it.
        ScopeWLock lock(context->lock_);
        context->transport_.Reset();
        context->connection_.Reset();
    }
    // The destructor drops the context's own reference to the allocator, so this one keeps it
    // alive for the Free that follows.
    oxa::RefPtr<oxa::IAllocator> allocator = context->allocator_;
    context->~ConnectionContext();
    allocator->Free(context);
    *slot = nullptr;
    return kOk;
}

}  // namespace vex_engine
