/*
 * Carries one request to the server and back over UDP, and holds the client's set-up, error text
 * and counters. A datagram is built with a header that identifies process and host and an
 * authenticator over header and body, then sent up to three times with growing waits until a
 * matching answer arrives. The start time and target must be set beforehand, and the caller must
 * hold the map file's lock. That lock is given up during each wait for an answer, after which
 * pointers into the file are taken afresh.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "DIdavo/vex_log.h"
#include "older_engine/md5.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_seams.h"
#include "pqm/pqm_vocabulary.h"

namespace {

constexpr int kMaxAttempts = 3;

int64_t Micros(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

int64_t NowMicros() {
    timeval now;
    PqmGetSeams().now(&now);
    return Micros(now);
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Weights run from 2 - n up to 1, so the order of letters counts: for "ab" the sum is 97 * 0 + 98
// * 1 = 98, added to the scaled host id. The signed cast gives bytes above 127 the same value on
// every platform, and overflow wraps. Without a host name the scaled id stands alone.
uint32_t ComputeHostId() {
    const PqmSeams& seams = PqmGetSeams();
    uint32_t id = static_cast<uint32_t>(seams.host_id()) * 319u;
    char name[256];
    if (seams.host_name(name, sizeof name) == 0) {
        const int n = static_cast<int>(strnlen(name, sizeof name));
        for (int i = 0; i < n; ++i) id += static_cast<uint32_t>(static_cast<signed char>(name[i]) * (i - n + 2));
    }
    return id;
}

}  // namespace

// Zero and negative values select the default, so a caller cannot ask for an endless wait.
int PqmClient::ClampTimeout(int timeout_ms) {
    if (timeout_ms <= 0) return kPqmDefaultTimeoutMs;
    return timeout_ms >= kPqmMaxTimeoutMs ? kPqmMaxTimeoutMs : timeout_ms;
}

// Returns the code it was given, so a failure can be recorded and returned in one statement. Each
// call replaces the previous text, cut to the size of error_.
int PqmClient::Fail(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_, sizeof error_, format, args);
    va_end(args);
    return code;
}

bool PqmClient::Construct(const PqmResolverContext* context, const VEXAllocator* allocator, const char* path) {
    allocator_ = allocator;
    context_ = context;
    map_.Construct(allocator, path);
    target_ = sockaddr_in{};
    target_.sin_family = AF_INET;
    target_version_ = 1;
    counters_ = PqmCounters{};
    error_[0] = '\0';
    host_id_ = ComputeHostId();
    // Non-blocking because waiting is left to the wait seam: a read that finds nothing after all
    // must return at once and not hang past the deadline.
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        Fail(-1, "PqmClient: socket return -1, errno=%d", errno);
        return false;
    }
    return map_.mapped_ok();
}

PqmClient::~PqmClient() {
    if (socket_ >= 0) close(socket_);
    map_.Close();
}

// Text from the map comes first, since a failed Lock makes the methods return -1 without writing
// to error_.
const char* PqmClient::LastError() const { return map_.error()[0] != '\0' ? map_.error() : error_; }

void PqmClient::PrintCounters(FILE* stream) const {
    std::fprintf(stream, "sent            = %u\n", counters_.sent);
    std::fprintf(stream, "received        = %u\n", counters_.received);
    std::fprintf(stream, "retransmissions = %u\n", counters_.retransmissions);
    std::fprintf(stream, "dropped         = %u\n", counters_.dropped);
    std::fprintf(stream, "broken          = %u\n", counters_.broken);
    std::fprintf(stream, "timeouts        = %u\n", counters_.timeouts);
    std::fprintf(stream, "errors          = %u\n", counters_.errors);
}

void PqmClient::StartOperation() { PqmGetSeams().now(&operation_start_); }

int PqmClient::ServersNumber() const {
    const PqmMapHeader* h = map_.header();
    if (h == nullptr) return 0;
    // The count comes from the file, so it is capped to keep every loop over slots inside the
    // array.
    return h->servers_number < kPqmMaxServerRecords ? h->servers_number : kPqmMaxServerRecords;
}

// Tells whether a slot still describes the server last targeted. Both sides are in network order,
// so no conversion is needed.
bool PqmClient::HoldsTarget(const PqmServerSlot& slot) const {
    return slot.address == target_.sin_addr.s_addr && slot.port == target_.sin_port;
}

void PqmClient::TargetSlot(const PqmServerSlot& slot) {
    target_ = sockaddr_in{};
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = slot.address;
    target_.sin_port = slot.port;
    target_version_ = slot.version;
}

// Null means there is nothing to count for: index -1, or a slot that now holds another server. The
// first use also stamps the start of its statistics.
PqmServerSlot* PqmClient::StatsSlot(int s) {
    if (s < 0 || s >= ServersNumber()) return nullptr;
    PqmServerSlot* slot = &map_.header()->slots[s];
    if (!HoldsTarget(*slot)) return nullptr;
    if (slot->stat_start == 0) slot->stat_start = static_cast<uint32_t>(PqmNowSeconds());
    return slot;
}

void PqmClient::Authenticator(const uint8_t* datagram, size_t length, uint8_t* out) const {
    uint8_t key[32] = {};
    const PqmMapHeader* h = map_.header();
    // With a password, the key is its first 32 bytes. Without one, it is the datagram's first 8
    // bytes, which hold sender id, length and version, followed by zeroes.
    if (h->password[0] != '\0') {
        std::memcpy(key, h->password, sizeof key);
    } else {
        std::memcpy(key, datagram, 8);
    }
    Md5::Context context;
    Md5::Init(&context);
    Md5::Update(&context, key, sizeof key);
    Md5::Update(&context, datagram, static_cast<uint32_t>(length));
    Md5::Final(out, &context);
}

// The length must be at least the authenticator's size or the subtraction wraps; Transact tests
// the size first.
bool PqmClient::Authentic(const uint8_t* datagram, size_t length) const {
    uint8_t expected[kPqmAuthenticatorSize];
    Authenticator(datagram, length - kPqmAuthenticatorSize, expected);
    return std::memcmp(expected, datagram + length - kPqmAuthenticatorSize, sizeof expected) == 0;
}

size_t PqmClient::BuildDatagram(const PqmRequest& request, uint32_t operation, uint8_t attempt, uint8_t* out) const {
    const size_t total = kPqmHeaderSize + request.body_length + kPqmAuthenticatorSize;
    Store32(out, map_.header()->sender_id);
    out[4] = static_cast<uint8_t>(total >> 8);
    out[5] = static_cast<uint8_t>(total);
    out[6] = target_version_;
    out[7] = 0;
    // The ids are stored in the machine's byte order. They are only compared with what Load32
    // reads back from the answer, so both must keep the same order.
    Store32(out + 8, operation);
    Store32(out + 12, static_cast<uint32_t>(PqmGetSeams().process_id()));
    Store32(out + 16, host_id_);
    out[20] = attempt;
    out[21] = request.operation;
    out[22] = 0;
    out[23] = 0;
    if (request.body_length > 0) std::memcpy(out + kPqmHeaderSize, request.body, request.body_length);
    // Comes last because it covers every byte before it, including the attempt number, so each
    // repeat needs a new one.
    Authenticator(out, total - kPqmAuthenticatorSize, out + total - kPqmAuthenticatorSize);
    return total;
}

// Returns 1 with the reply filled in, 0 when no attempt was answered, or a negative code. The lock
// is held again on return unless retaking it failed. s is the slot to keep statistics for, or -1
// for none.
int PqmClient::Transact(int s, const PqmRequest& request, PqmReply* reply, int timeout_ms, uint32_t* rtt) {
    if (socket_ < 0) return -1;
    if (kPqmHeaderSize + request.body_length + kPqmAuthenticatorSize > kPqmMaxDatagram) {
        return Fail(-1, "cannot pack checksums into the packet");
    }
    const int timeout = ClampTimeout(timeout_ms);
    PqmMapHeader* h = map_.header();
    // The number comes from the shared file under the lock, and all attempts of one request carry
    // the same one.
    const uint32_t operation = h->operation_number++;
    const uint32_t pid = static_cast<uint32_t>(PqmGetSeams().process_id());

    int attempts = 1;
    int64_t step_ms = timeout;
    // Three attempts need at least 14 ms in total, so that the first wait is 2 ms or more.
    // Otherwise a single attempt gets the whole timeout.
    if (level_ != PQM_LOW && timeout / 7 >= 2) {
        attempts = kMaxAttempts;
        step_ms = timeout / 7;
    }
    // The extra byte makes an oversized datagram show up as longer than the maximum; without it,
    // it would be cut to a length that looks valid.
    uint8_t* datagram = static_cast<uint8_t*>(VEXMalloc(allocator_, kPqmMaxDatagram + 1));
    if (datagram == nullptr) return Fail(-1, "cannot pack checksums into the packet");
    int result = 0;
    int64_t sent_at[kMaxAttempts + 1] = {};
    const int64_t start = Micros(operation_start_);
    int sent = 0;
    for (int k = 1; k <= attempts && result == 0; ++k) {
        // Deadlines are 1, 3 and 7 steps after the start: a timeout of 700 ms gives 100, 300 and
        // 700 ms. Attempts whose deadline has passed, because probes used the time, are skipped.
        const int64_t deadline = start + step_ms * ((int64_t{1} << k) - 1) * 1000;
        if (NowMicros() >= deadline) continue;
        const size_t length = BuildDatagram(request, operation, static_cast<uint8_t>(k), datagram);
        int writable;
        do {
            // Rounded up, so that a remainder under a millisecond waits 1 ms and does not spin
            // with 0.
            const int64_t left_ms = (deadline - NowMicros() + 999) / 1000;
            writable = PqmGetSeams().wait(socket_, POLLOUT, static_cast<int>(left_ms > 0 ? left_ms : 0));
        } while (writable < 0 && errno == EINTR);  // a signal is not a failure of the socket
        if (writable < 0) {
            ++counters_.errors;
            result = Fail(-8, "select (OUT) error, errno=%d", errno);
            break;
        }
        if (writable == 0) continue;
        sent_at[k] = NowMicros();
        if (sendto(socket_, datagram, length, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) < 0) {
            ++counters_.errors;
            result = Fail(-1, "sendmsg failed, errno=%d", errno);
            break;
        }
        // The request is out and nothing will come back, so this ends without repeats and without
        // touching the sent counters.
        if (no_reply_) {
            ++h->noreply_pkts;
            result = Fail(-21, "response not foreseen for this operation");
            break;
        }
        sent = k;
        PqmServerSlot* slot = StatsSlot(s);
        ++counters_.sent;
        if (slot != nullptr) ++slot->sent;
        if (k > 1) {
            ++counters_.retransmissions;
            if (slot != nullptr) ++slot->retransmissions;
        }
        while (result == 0) {
            const int64_t left = deadline - NowMicros();
            if (left <= 0) break;
            // Other processes use the file while this one waits.
            map_.Unlock();
            const int readable = PqmGetSeams().wait(socket_, POLLIN, static_cast<int>((left + 999) / 1000));
            // Saved at once, because taking the lock may change errno.
            const int wait_errno = errno;
            if (!map_.Lock(2)) {
                ++counters_.errors;
                result = -1;
                break;
            }
            // The file may have changed during the wait, so both pointers are taken again.
            h = map_.header();
            slot = StatsSlot(s);
            // Tested only after relocking, since each round of the loop starts by unlocking.
            if (readable < 0 && wait_errno == EINTR) continue;
            if (readable < 0) {
                ++counters_.errors;
                result = Fail(-8, "select (IN) error, errno=%d", wait_errno);
                break;
            }
            if (readable == 0) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = recvfrom(socket_, datagram, kPqmMaxDatagram + 1, 0, reinterpret_cast<sockaddr*>(&from),
                                         &from_length);
            if (got < 0) {
                // A refused port or a datagram gone since the wait counts as nothing received, and
                // waiting goes on until the deadline.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
                ++counters_.errors;
                result = Fail(-1, "recvmsg failed, errno=%d", errno);
                break;
            }
            const size_t length = static_cast<size_t>(got);
            // Sender and size are checked before the digest, which relies on the minimum length.
            bool ours = from.sin_addr.s_addr == target_.sin_addr.s_addr && from.sin_port == target_.sin_port &&
                        length <= kPqmMaxDatagram &&
                        length >= kPqmHeaderSize + request.reply_body_minimum + kPqmAuthenticatorSize;
            if (ours && !Authentic(datagram, length)) {
                // Code 0 only records the text. The packet is dropped below and the wait
                // continues.
                Fail(0, "broken packet, size=%d", static_cast<int>(length));
                ours = false;
            }
            if (ours) {
                // Ties the answer to this request, process and host, so a late answer to an
                // earlier operation is dropped. One to an earlier attempt of this operation is
                // still accepted.
                ours = Load32(datagram + 8) == operation && Load32(datagram + 12) == pid &&
                       Load32(datagram + 16) == host_id_ && datagram[20] >= 1 && datagram[20] <= sent;
            }
            if (!ours) {
                ++counters_.dropped;
                if (slot != nullptr) ++slot->dropped;
                continue;
            }
            // Measured from the attempt the answer names: if attempt 1 left at 0 ms, attempt 2 at
            // 100 ms and the answer to the first comes at 130 ms, the trip is 130 ms, not 30.
            int64_t measured = NowMicros() - sent_at[datagram[20]];
            // A clock set back during the exchange would give a negative time.
            if (measured < 0) measured = 0;
            const uint32_t trip = measured > kPqmRttSilent ? kPqmRttSilent : static_cast<uint32_t>(measured);
            if (rtt != nullptr) {
                *rtt = trip;
            } else if (slot != nullptr) {
                slot->rtt = trip;
                ++slot->received;
            }
            ++counters_.received;
            reply->operation = datagram[21];
            reply->body_length = length - kPqmHeaderSize - kPqmAuthenticatorSize;
            std::memcpy(reply->body, datagram + kPqmHeaderSize, std::min(reply->body_length, sizeof reply->body));
            result = 1;
        }
        if (result == 0) {
            // Counted for each sent attempt that got no answer, so one request can add up to
            // three.
            ++counters_.timeouts;
            if (slot != nullptr) ++slot->timeouts;
        }
    }
    VEXFree(allocator_, datagram);
    return result;
}
