/*
 * Collects DNS questions and resolves them as one batch, handing the answers to a handler.
 * CreateDNSResolver builds and initialises the object; AddRequest only queues, and Resolve sends
 * the queue, reports through OnAnswer and Answer, and then empties it. The query array points into
 * strings held by a separate linked list, so the two are filled and dropped together.
 */
#include "hostlookup/dns_resolver.h"

#include <strings.h>

#include <new>
#include <stdexcept>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "hostlookup/answer_records.h"

namespace {

// Case is ignored. 0 stands for an unknown type; the other values are the ones RsvTypeName turns
// back into text.
int TypeOf(const char* text) {
    if (strcasecmp(text, "A") == 0) return 1;
    if (strcasecmp(text, "PTR") == 0) return 12;
    if (strcasecmp(text, "MX") == 0) return 15;
    if (strcasecmp(text, "TXT") == 0) return 16;
    return 0;
}

}  // namespace

DNSResolver::DNSResolver(const VEXAllocator* allocator)
    : allocator_(allocator), requests_{allocator, nullptr, 0, 0} {}

DNSResolver::~DNSResolver() {
    rsv_close(&state_);
    VEXFree(requests_.allocator, requests_.items);
    while (names_ != nullptr) {
        Name* next = names_->next;
        vex::Delete(allocator_, names_);
        names_ = next;
    }
}

DnsResolver::DNSResult DNSResolver::AddRequest(const char* domain, const char* type) {
    if (domain == nullptr || type == nullptr) {
        vex_log_error("%hs invalid parameters", "AddRequest");
        return DnsResolver::InvalidArgument;
    }
    const int dns_type = TypeOf(type);
    if (dns_type == 0) {
        vex_log_error("%hs unknown request type", "AddRequest");
        return DnsResolver::InvalidArgument;
    }
    return DoAddRequest(domain, dns_type);
}

DnsResolver::DNSResult DNSResolver::DoAddRequest(const char* domain, int type) {
    try {
        if (requests_.count == requests_.capacity) {
            const size_t capacity = requests_.capacity == 0 ? 1 : requests_.capacity * 2;
            // Resolve passes the count as an int, so the capacity must stay within that range.
            if (capacity > static_cast<size_t>(INT32_MAX)) {
                throw std::length_error("get_next_capacity, allocator's max_size reached");
            }
            auto* items = vex::ResizeArray(requests_.allocator, requests_.items, capacity);
            if (items == nullptr) throw std::bad_alloc();
            requests_.items = items;
            requests_.capacity = capacity;
        }
        // The domain is kept in a list node, which stays where it is when the query array grows,
        // so the entries can point at its text.
        Name* name = vex::New<Name>(allocator_, nullptr, TEString<char>(allocator_, domain, -1));
        if (name == nullptr || name->text.Data() == nullptr) {
            vex::Delete(allocator_, name);
            throw std::bad_alloc();
        }
        *last_name_ = name;
        // Holds the address of the empty link at the end, so the next node is attached without
        // walking the list.
        last_name_ = &name->next;
        // Counted only after the node is linked, so a refused allocation leaves no entry without a
        // name.
        rsv_query_entry& entry = requests_.items[requests_.count++];
        entry = rsv_query_entry{};
        entry.name = name->text.Data();
        entry.type = type;
        return DnsResolver::Good;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "DoAddRequest");
    } catch (const VEXErrorException&) {
        vex_log_error("%hs out of memory", "DoAddRequest");
    }
    return DnsResolver::InternalError;
}

int32_t DNSResolver::OnAnswer(int32_t index, void* user) {
    auto* context = static_cast<Context*>(user);
    return context->resolver->Answer(index, context->handler);
}

// Gives the handler the status and, for a successful query, the parsed records. The extractor is
// local, so the handler must not keep it or its records after returning. A handler result of 1
// becomes -1, which asks the batch to stop; Resolve does not treat a cancelled batch as an error.
int32_t DNSResolver::Answer(int32_t index, DnsResolver::IResolverHandler* handler) {
    AnswerExtractor extractor(allocator_, requests_.items[index]);
    if (requests_.items[index].status >= 0) extractor.ParseResourceRecords();
    return handler != nullptr && handler->OnResponse(&extractor) == 1 ? -1 : 0;
}

DnsResolver::DNSResult DNSResolver::Resolve(unsigned timeout_ms, DnsResolver::IResolverHandler* handler) {
    // Nothing is sent here, and with a zero timeout the queued requests stay for a later call.
    if (requests_.count == 0 || timeout_ms == 0) return DnsResolver::Good;
    DnsResolver::DNSResult result = DnsResolver::Good;
    const int retry = rsv_settimeout(&state_, static_cast<int>(timeout_ms));
    if (retry < 0) {
        vex_log_error("%hs: rsv_settimeout returned (%i)", "RunResolver", retry);
        result = DnsResolver::InternalError;
    } else {
        try {
            Context context{this, handler};
            const rsv_handler answer{OnAnswer, &context};
            const int listed =
                rsv_query_list(&state_, 1, requests_.items, static_cast<int>(requests_.count), &answer);
            if (listed == RSV_CANCELLED) {
                vex_log_warning("%hs: rsv_query_list was canceled", "RunResolver");
            } else if (listed != 0) {
                vex_log_error("%hs rsv_query_list returned (%i)", "RunResolver", listed);
                result = DnsResolver::InternalError;
            } else {
                for (size_t i = 0; i < requests_.count; ++i) {
                    const rsv_query_entry& entry = requests_.items[i];
                    const char* type = RsvTypeName(entry.type);
                    // Pending rows had no answer to report during the batch, so the handler hears
                    // of the timeout here, and its return value is not used. The other failures
                    // are only logged in this loop.
                    if (entry.status == RSV_PENDING) {
                        Answer(static_cast<int32_t>(i), handler);
                        vex_log_error("%hs no response for query(%hs) type(%hs) due timeout_ms", "RunResolver",
                                      entry.name, type);
                    } else if (entry.status == RSV_HOST_NOT_FOUND) {
                        vex_log_info("%hs host not found for query(%hs) type(%hs)", "RunResolver", entry.name, type);
                    } else if (entry.status < 0) {
                        vex_log_error("%hs dns error for query(%hs) type(%hs) code: (%i)", "RunResolver", entry.name,
                                      type, entry.status);
                    }
                }
            }
        } catch (...) {
            // No exception may reach the engine, whose exception types are another module's.
            result = DnsResolver::InternalError;
        }
    }
    // Reached after failures too, so a retry needs its requests added again.
    Drop();
    return result;
}

void DNSResolver::Drop() {
    // The array and its capacity are kept for the next batch; only the count and the names go.
    requests_.count = 0;
    while (names_ != nullptr) {
        Name* next = names_->next;
        vex::Delete(allocator_, names_);
        names_ = next;
    }
    // Without this the next request would be linked through a freed node.
    last_name_ = &names_;
}

int CreateDNSResolver(const VEXAllocator* allocator, DnsResolver::IResolver** out) {
    try {
        auto* resolver = vex::NewOrThrow<DNSResolver>(allocator, allocator);
        const int result = resolver->Init();
        if (result != 0) {
            vex_log_error("%hs rsv_init returned (%i)", "DNSResolver", result);
            // The object is deleted before the throw, which the handler below turns into the
            // returned code; out is written only on success.
            vex::Delete(allocator, resolver);
            throw VEXErrorException(VEX_ERROR_DNS_INIT);
        }
        *out = resolver;
        return 0;
    } catch (const VEXErrorException& error) {
        vex_log_error("%hs VEXErrorException:%hs", "CreateDNSResolver", vex_error_name(error.code));
        return error.code;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "CreateDNSResolver");
        return 3;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateDNSResolver");
        return 16;
    }
}
