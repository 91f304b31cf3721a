/*
 * Sends DNS questions through c-ares in batches and hands the answers to a handler. AddRequest
 * encodes a question into a packet and queues it; Resolve opens a channel for one pass, wraps each
 * queued query in an answer object, sends them through a limited window and polls until all have
 * ended or the budget is spent. The completion callback lets the answer parse its packet into
 * records, while the status in the shared AresQuery carries the outcome from step to step.
 * Handlers run only after the network work has ended. The queues have no lock of their own; the
 * test server list and the library set-up do.
 */
#include "resolver_impl.h"

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/time.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include "DIdavo/VEXError.h"
#include "DIdavo/ip_utils.h"
#include "DIdavo/vex_log.h"
#include "dns_limits.h"

namespace DnsResolver {

namespace {

// DNS's own type numbers, so a query's type goes into the packet unchanged.
constexpr int kTypeA = 1;
constexpr int kTypePtr = 12;
constexpr int kTypeMx = 15;
constexpr int kTypeTxt = 16;

std::mutex g_servers_mutex;
std::string g_test_servers;

// Returns a copy, so the lock is not held while a channel is being set up from the list.
std::string TestServers() {
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    return g_test_servers;
}

int64_t NowMicros() {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) throw std::runtime_error("gettimeofday call failed");
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Closes the channel on every way out of RunResolver, exceptions included. The pointer stays null
// when no channel was made.
struct ChannelGuard {
    ares_channel channel = nullptr;
    ~ChannelGuard() {
        if (channel != nullptr) ares_destroy(channel);
    }
};

// What c-ares hands back to a completion: the answer, and the pass's count of queries in flight.
struct SentQuery {
    // Borrowed: the resolver's answers_ queue owns the answer for as long as the channel can
    // complete a query.
    AnswerExtractor* answer;
    int* in_flight;
};

// Runs inside calls into c-ares, be it ares_send, ares_process_fd, ares_cancel or ares_destroy,
// and so on the thread that runs the pass.
void ares_response_callback(void* arg, int status, int timeouts, unsigned char* packet, int length) {
    auto* sent = static_cast<SentQuery*>(arg);
    // Counted down before any early return, so a failed query frees its place in the window just
    // as an answered one does.
    --*sent->in_flight;
    if (status == ARES_EDESTRUCTION) return;
    AnswerExtractor* answer = sent->answer;
    AresQuery& query = answer->query();
    // The transport's status goes in first; a parser that fails later overwrites it with its own.
    query.status = status;
    if (status == ARES_ETIMEOUT) {
        vex_log_warning("%hs request timedout : (%hs), retransmissions: %d", "ares_response_callback",
                        query.domain.c_str(), timeouts);
    }
    if (status != ARES_SUCCESS) return;
    // c-ares is C: nothing may unwind through it.
    try {
        answer->ParseDnsResponse(packet, length);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs failed, error: %hs", "ares_response_callback", e.what());
    } catch (const std::exception& e) {
        vex_log_error("%hs failed, error: %hs", "ares_response_callback", e.what());
    } catch (...) {
        vex_log_error("%hs failed, error: %hs", "ares_response_callback", "unknown");
    }
}

}  // namespace

// Ignores letter case, so "mx" gives 15. The result 0 stands for null or an unknown name, and
// DoAddRequest refuses the request on it.
unsigned TypeFromText(const char* type) {
    if (type == nullptr) return 0;
    if (strcasecmp(type, "A") == 0) return kTypeA;
    if (strcasecmp(type, "PTR") == 0) return kTypePtr;
    if (strcasecmp(type, "MX") == 0) return kTypeMx;
    if (strcasecmp(type, "TXT") == 0) return kTypeTxt;
    return 0;
}

// Returns string literals, which is why a record can keep the bare pointer without owning it.
const char* TypeToText(unsigned type) {
    switch (type) {
        case kTypeA: return "A";
        case kTypePtr: return "PTR";
        case kTypeMx: return "MX";
        case kTypeTxt: return "TXT";
        default: return "UNKNOWN";
    }
}

// Splits the caller's budget into tries of at most 2000 ms. A budget of 1500 gives one try of 1500
// ms, 3000 gives one try of 2000 ms, and 5000 gives two tries of 2000 ms; exactly 4000 still gives
// one.
ChannelPlan PlanChannel(unsigned timeoutMs) {
    ChannelPlan plan{};
    if (timeoutMs < 2000) {
        plan.timeout_ms = static_cast<int>(timeoutMs);
        plan.tries = 1;
    } else {
        plan.timeout_ms = 2000;
        plan.tries = timeoutMs > 4000 ? 2 : 1;
    }
    plan.flags = ARES_FLAG_EDNS;
    // c-ares reads only the option fields whose bit is set here, so a new field in the plan needs
    // its bit as well. ARES_OPT_ROTATE has no field: the bit itself spreads the queries over the
    // servers.
    plan.optmask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_ROTATE;
    return plan;
}

void EnsureAresLibrary() {
    static std::mutex mutex;
    static bool done = false;
    // Held during the initialisation too, so a second thread waits until the library is ready.
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) throw VEXErrorException(VEX_ERROR_HOSTLOOKUP);
    // A static's destructor, not atexit: it runs when this module is unloaded, also under
    // sanitizers that rewrite atexit and would call into an unloaded module at exit.
    struct Cleanup {
        ~Cleanup() { ares_library_cleanup(); }
    };
    // Constructed only once the initialisation has succeeded, so the clean-up is always paired
    // with it. After a failure done stays false and the next call tries again.
    static Cleanup cleanup;
    done = true;
}

void SetTestServers(const char* csv) {
    std::lock_guard<std::mutex> lock(g_servers_mutex);
    g_test_servers = csv == nullptr ? "" : csv;
}

// Folds the c-ares statuses into the public ones. A missing name, a name without records of the
// type and a malformed question all count as host not found; a status not listed here, such as
// ARES_ECONNREFUSED, becomes DnsError.
unsigned AnswerExtractor::GetStatus() const {
    switch (query_->status) {
        case ARES_SUCCESS: return DnsOk;
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
        case ARES_EBADQUERY:
        case ARES_EBADNAME:
        case ARES_EBADFAMILY: return DnsHostNotFound;
        case ARES_ETIMEOUT: return DnsTimeoutExpired;
        default: return DnsError;
    }
}

// The pointer returned belongs to this answer and is valid only as long as the answer lives.
const IResourceRecord* AnswerExtractor::GetRecord(uint64_t index) const {
    if (index >= records_.size()) {
        vex_log_error("%hs out of index", "GetRecord");
        return nullptr;
    }
    return records_[index].get();
}

// Reached only for a type without a parser of its own; DoAddRequest refuses such types before they
// are queued. It leaves records and status as they were.
void AnswerExtractor::ParseDnsResponse(const unsigned char*, int) {
    vex_log_error("%hs NOT IMPLEMENTED", "ParseDnsResponse");
}

// Labels the record with the type that was asked for, so all records of one answer share it.
void AnswerExtractor::AddResourceRecord(std::string data) {
    const char* type = TypeToText(query_->type);
    vex_log_debug("%hs %hs : (%hs)", "AddResourceRecord", type, data.c_str());
    records_.push_back(std::make_shared<ResourceRecordBase>(type, std::move(data)));
}

void AnswerExtractorA::ParseDnsResponse(const unsigned char* answer, int length) {
    hostent* host = nullptr;
    const int status = ares_parse_a_reply(answer, length, &host, nullptr, nullptr);
    if (status != ARES_SUCCESS) {
        query_->status = status;
        return;
    }
    // c-ares allocated the hostent, so its own function must free it; the owner does so even when
    // adding a record throws.
    std::unique_ptr<hostent, void (*)(hostent*)> owned(host, ares_free_hostent);
    for (char** address = host->h_addr_list; address != nullptr && *address != nullptr; ++address) {
        // Holds the longest IPv6 text, 45 characters, and its terminator.
        char text[47];
        if (vex_inet_ntop(host->h_addrtype, *address, text, sizeof text) == nullptr) {
            vex_log_warning("%hs vex_inet_ntop failed for resource from domain : (%hs)", "ParseDnsResponse",
                            query_->domain.c_str());
            break;
        }
        AddResourceRecord(text);
    }
    // A reply that parsed but gave no address must not pass for a success: this status reaches the
    // caller as DnsError.
    if (records_.empty()) query_->status = ARES_ECONNREFUSED;
}

void AnswerExtractorPtr::ParseDnsResponse(const unsigned char* answer, int length) {
    hostent* host = nullptr;
    // c-ares would merely copy the queried address into the hostent, and only the name is read
    // here, so none is passed.
    const int status = ares_parse_ptr_reply(answer, length, nullptr, 0, AF_INET, &host);
    if (status != ARES_SUCCESS) {
        query_->status = status;
        return;
    }
    std::unique_ptr<hostent, void (*)(hostent*)> owned(host, ares_free_hostent);
    // Gives at most one record, the main name; aliases in the hostent are not added.
    if (host->h_name != nullptr) AddResourceRecord(host->h_name);
    if (records_.empty()) query_->status = ARES_ECONNREFUSED;
}

void AnswerExtractorMx::ParseDnsResponse(const unsigned char* answer, int length) {
    ares_mx_reply* reply = nullptr;
    const int status = ares_parse_mx_reply(answer, length, &reply);
    if (status != ARES_SUCCESS) {
        query_->status = status;
        return;
    }
    std::unique_ptr<ares_mx_reply, void (*)(void*)> owned(reply, ares_free_data);
    // Keeps the order of the reply's list and drops the preference values, so a handler cannot
    // sort the hosts by priority. An entry without a host still counts, as an empty record.
    for (const ares_mx_reply* entry = reply; entry != nullptr; entry = entry->next) {
        AddResourceRecord(entry->host != nullptr ? entry->host : "");
    }
    if (records_.empty()) query_->status = ARES_ECONNREFUSED;
}

// A TXT record may come as several strings, which c-ares lists as chunks, marking the first chunk
// of each record. They are joined with nothing between them: the chunks "ab" (start), "cd", "ef"
// (start) give the records "abcd" and "ef".
void AnswerExtractorTxt::ParseDnsResponse(const unsigned char* answer, int length) {
    ares_txt_ext* reply = nullptr;
    const int status = ares_parse_txt_reply_ext(answer, length, &reply);
    if (status != ARES_SUCCESS) {
        query_->status = status;
        return;
    }
    std::unique_ptr<ares_txt_ext, void (*)(void*)> owned(reply, ares_free_data);
    std::string record;
    // Tells whether a record has been begun. Testing the text for emptiness would not do, since a
    // record can be made of empty strings and must still be added.
    bool open = false;
    for (const ares_txt_ext* chunk = reply; chunk != nullptr; chunk = chunk->next) {
        if (chunk->record_start && open) {
            AddResourceRecord(std::move(record));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // record is gathered.
            record.clear();
        }
        // Appended by length, as a chunk may contain zero bytes; GetData's reader still stops at
        // the first of them.
        record.append(reinterpret_cast<const char*>(chunk->txt), chunk->length);
        open = true;
    }
    // The loop adds a record only when the next one starts, so the last is added here.
    if (open) AddResourceRecord(std::move(record));
    // Unlike the other parsers, an answer without records ends as ARES_ENODATA, which the caller
    // sees as host not found.
    if (records_.empty()) query_->status = ARES_ENODATA;
}

// The answer shares ownership of the query, so domain, packet and status stay valid for as long as
// the answer does.
std::shared_ptr<AnswerExtractor> MakeAnswerExtractor(std::shared_ptr<AresQuery> query) {
    switch (query->type) {
        case kTypeA: return std::make_shared<AnswerExtractorA>(std::move(query));
        case kTypePtr: return std::make_shared<AnswerExtractorPtr>(std::move(query));
        case kTypeMx: return std::make_shared<AnswerExtractorMx>(std::move(query));
        case kTypeTxt: return std::make_shared<AnswerExtractorTxt>(std::move(query));
        default: return std::make_shared<AnswerExtractor>(std::move(query));
    }
}

DNSResolver::~DNSResolver() = default;

DNSResult DNSResolver::AddRequest(const char* domain, const char* type) {
    try {
        return DoAddRequest(domain, type);
    } catch (const std::bad_alloc& e) {
        vex_log_error("%hs out of memory, error: %hs", "AddRequest", e.what());
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs failed, error: %hs", "AddRequest", e.what());
    } catch (const std::exception& e) {
        vex_log_error("%hs failed, error: %hs", "AddRequest", e.what());
    }
    return InternalError;
}

// Queues the query as its last step, so a refused or failed request leaves the queue unchanged.
DNSResult DNSResolver::DoAddRequest(const char* domain, const char* type) {
    if (domain == nullptr || type == nullptr) {
        vex_log_error("%hs invalid parameters", "AddRequest");
        return InvalidArgument;
    }
    const unsigned number = TypeFromText(type);
    if (number == 0) {
        vex_log_error("%hs unknown request type", "AddRequest");
        return InvalidArgument;
    }
    auto query = std::make_shared<AresQuery>();
    query->type = number;
    query->id = ++query_id_;
    query->domain = domain;
    unsigned char* packet = nullptr;
    int length = 0;
    // The first 1 is the Internet class, the second asks for recursion, and the last argument adds
    // the EDNS record with the offered answer size. A name that cannot be encoded, for example
    // with a label over 63 characters, fails here and not during the pass.
    query->status = ares_create_query(domain, 1, static_cast<int>(number), query->id, 1, &packet, &length, kDnsUdpAnswerBytes);
    if (query->status != ARES_SUCCESS) {
        if (packet != nullptr) ares_free_string(packet);
        return InvalidArgument;
    }
    query->packet.reset(packet, ares_free_string);
    query->length = length;
    pending_.push_back(std::move(query));
    return Good;
}

// With nothing queued it returns Good without opening a channel or calling the handler. After an
// exception both queues are emptied, so the next pass starts afresh; when the channel cannot be
// set up, the queued queries stay for the next call.
DNSResult DNSResolver::Resolve(unsigned timeoutMs, IResolverHandler* handler) {
    if (pending_.empty()) return Good;
    try {
        return RunResolver(timeoutMs, handler);
    } catch (const std::bad_alloc& e) {
        vex_log_error("%hs out of memory, error: %hs", "Resolve", e.what());
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs failed, error: %hs", "Resolve", e.what());
    } catch (const std::exception& e) {
        vex_log_error("%hs failed, error: %hs", "Resolve", e.what());
    }
    // The channel is gone by now, so no callback can reach a dropped answer.
    answers_.clear();
    pending_.clear();
    return InternalError;
}

DNSResult DNSResolver::RunResolver(unsigned timeoutMs, IResolverHandler* handler) {
    const ChannelPlan plan = PlanChannel(timeoutMs);
    ares_options options{};
    options.flags = plan.flags;
    options.timeout = plan.timeout_ms;
    options.tries = plan.tries;
    // Declared before the channel, so they outlive every completion it can still make.
    std::vector<SentQuery> sent;
    int in_flight = 0;
    ChannelGuard guard;
    int status = ares_init_options(&guard.channel, &options, plan.optmask);
    if (status == ARES_SUCCESS) {
        const std::string servers = TestServers();
        // Replaces the servers that the channel has just read from the system configuration.
        if (!servers.empty()) status = ares_set_servers_ports_csv(guard.channel, servers.c_str());
    }
    if (status != ARES_SUCCESS) {
        vex_log_error("%hs failed to create ares options, error: %d", "RunResolver", status);
        return InternalError;
    }

    sent.reserve(pending_.size());
    // The whole list is built before the first send, because c-ares holds the addresses of its
    // elements and a growing vector would move them.
    while (!pending_.empty()) {
        auto answer = MakeAnswerExtractor(pending_.front());
        pending_.pop_front();
        answers_.push_back(answer);
        sent.push_back(SentQuery{answer.get(), &in_flight});
    }
    // A burst of hundreds of datagrams overflows the socket buffers at either end, and every lost
    // answer then costs a whole per-try time-out; a window of queries in flight keeps the pass's
    // cost in line with its size.
    size_t next = 0;
    // Tops the window up from where the last call stopped. With 100 queries the first call sends
    // 64, and each later one sends as many as have ended since.
    auto send_more = [&] {
        for (; next < sent.size() && in_flight < kQueriesInFlight; ++next) {
            AresQuery& query = sent[next].answer->query();
            if (query.status != 0) continue;
            // Counted before the send, as c-ares may complete the query inside ares_send and the
            // callback then counts it down at once.
            ++in_flight;
            ares_send(guard.channel, query.packet.get(), query.length, ares_response_callback, &sent[next]);
        }
    };

    // poll, not select: a busy filter may hold descriptors beyond FD_SETSIZE.
    const int64_t deadline = NowMicros() + static_cast<int64_t>(timeoutMs) * 1000;
    // Becomes true after the first finished round of waiting and decides how cancelled queries are
    // reported.
    bool waited = false;
    for (;;) {
        // Comes first in each round, since the completions of the round before have made room in
        // the window.
        send_more();
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // The result packs a readable and a writable bit for each socket slot; only slots with a
        // bit set are filled in.
        const int bits = ares_getsock(guard.channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        int count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events == 0) continue;
            fds[count++] = pollfd{sockets[i], events, 0};
        }
        // With no socket to wait for, no query is open, and send_more has just had its chance to
        // send the rest: the pass ends before its deadline.
        if (count == 0) break;
        const int ready = poll(fds, static_cast<nfds_t>(count), plan.timeout_ms);
        if (ready < 0 && errno != EINTR) {
            vex_log_error("%hs failed waiting for sockets, error: %d", "HandleSocketWaitResult", errno);
            ares_process_fd(guard.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            // Queries cut off by a failed poll are reported as errors and not as time-outs.
            waited = false;
            break;
        }
        if (ready > 0) {
            for (int i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                // Errors and hang-ups are passed on as readable, so that c-ares reads the socket,
                // meets the failure and deals with it. Otherwise poll would keep returning at once
                // for the same socket.
                const ares_socket_t read_fd =
                    (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) ? fds[i].fd : ARES_SOCKET_BAD;
                const ares_socket_t write_fd = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
                ares_process_fd(guard.channel, read_fd, write_fd);
            }
        } else {
            // Reached when poll timed out or a signal interrupted it. Without a socket, c-ares
            // only handles tries whose time is up, sending them again or ending them.
            ares_process_fd(guard.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
        waited = true;
        // Tested after the processing, so answers that came in during the last wait still count.
        if (NowMicros() >= deadline) break;
    }

    // Ends each open query through the callback with ARES_ECANCELLED, so all statuses are settled
    // before they are read below.
    ares_cancel(guard.channel);
    // Queries the window never reached end as those still in flight do.
    for (; next < sent.size(); ++next) {
        if (sent[next].answer->query().status == 0) sent[next].answer->query().status = ARES_ECANCELLED;
    }
    for (const auto& answer : answers_) {
        // A query cancelled after at least one round of waiting becomes DnsTimeoutExpired for the
        // handler, otherwise DnsError.
        if (answer->query().status == ARES_ECANCELLED) answer->query().status = waited ? ARES_ETIMEOUT : ARES_ECONNREFUSED;
    }

    while (!answers_.empty()) {
        // The local pointer keeps the answer alive during the handler call, as it has already left
        // the queue.
        std::shared_ptr<AnswerExtractor> answer = answers_.front();
        answers_.pop_front();
        const unsigned answer_status = answer->GetStatus();
        if (answer_status == DnsHostNotFound) {
            vex_log_info("%hs host not found for query (%hs) type (%hs)", "RunResolver", answer->GetDomain(),
                         answer->GetRequestType());
        } else if (answer_status != DnsOk) {
            vex_log_error("%hs dns error for query (%hs) type (%hs) code: (%d)", "RunResolver", answer->GetDomain(),
                          answer->GetRequestType(), static_cast<int>(answer_status));
        }
        // A result of 1 stops the delivery, and the remaining answers are dropped, not kept for a
        // later pass.
        if (handler != nullptr && handler->OnResponse(answer.get()) == 1) {
            answers_.clear();
            break;
        }
    }
    // Says that the pass ran, not that names were found: each answer carries its own status.
    return Good;
}

}  // namespace DnsResolver
