/*
 * Decides which server gets a request and keeps the measured round trip times that the choice
 * rests on. Server list, chosen index and reshuffle progress live in the map file shared with
 * other processes, so they are touched under its lock. A send counts the packet, checks the
 * service level, picks or is given a target and runs the exchange, which gives up the lock while
 * waiting; slots are therefore checked again afterwards. Measuring is spread over ordinary
 * requests or done for the whole list by Reshuffle, and each of the two notices the other through
 * flags in the file.
 */
#include <arpa/inet.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pqm/pqm_client.h"
#include "pqm/pqm_seams.h"
#include "pqm/pqm_vocabulary.h"

namespace {

// The largest time that still means an answer came; kPqmRttSilent itself marks a server that did
// not answer.
constexpr uint32_t kRttUsable = kPqmRttSilent - 1;
constexpr uint8_t kNopReply = PQM_OP_NOP + kPqmReplyOffset;
const PqmRequest kNop = {PQM_OP_NOP, nullptr, 0, 0};

int64_t ElapsedMs(const timeval& since) {
    timeval now;
    PqmGetSeams().now(&now);
    // Signed 64-bit arithmetic lets the microsecond part go negative: from 1.900 s to 2.100 s is
    // 1000 + (-800000) / 1000 = 200 ms.
    return (int64_t{now.tv_sec} - since.tv_sec) * 1000 + (int64_t{now.tv_usec} - since.tv_usec) / 1000;
}

// Continues at the terminator already in the buffer, so the buffer must start out as a valid
// string. Text that does not fit is cut, and a full buffer is left alone.
void Append(char* text, size_t size, const char* format, ...) {
    if (text == nullptr || size == 0) return;
    const size_t used = strnlen(text, size);
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, size - used, format, args);
    va_end(args);
}

}  // namespace

// A lock already held is kept, which lets Reshuffle call SendTo while holding it.
bool PqmClient::Begin() { return map_.locked() || map_.Lock(2); }

// Releases the lock whoever took it. After a method that ends through here returns, its caller no
// longer holds the lock and must take it again before touching the file.
int PqmClient::Done(int result) {
    if (map_.locked()) map_.Unlock();
    return result;
}

// Counts packets in a window kept in the file, so the rate covers every process using it. The very
// first packet only opens the window.
void PqmClient::UpdatePacketRate() {
    PqmMapHeader* h = map_.header();
    const uint32_t now = static_cast<uint32_t>(PqmNowSeconds());
    ++h->packets_counter;
    if (h->counter_start == 0) {
        h->counter_start = now;
        return;
    }
    const uint32_t passed = now - h->counter_start;
    // A clock set back leaves the window open, and the unsigned difference in passed is not used.
    if (now < h->counter_start || passed < kPqmRateSeconds) return;
    if (h->thoroughness == PQM_AUTO) {
        const uint32_t rate = h->packets_counter / passed;
        // The division drops fractions: in a closed 60-second window 119 packets give rate 1 and
        // PQM_HIGH, 120 give 2 and PQM_MEDIUM, 3060 give 51 and PQM_LOW. Busier senders thus probe
        // and repeat less.
        level_ = rate < 2 ? PQM_HIGH : rate <= 50 ? PQM_MEDIUM : PQM_LOW;
    }
    h->packets_counter = 0;
    h->counter_start = now;
}

// Steps shared by both ways of sending: a usable file with servers, the rate counted, the level
// known and not OFF. 0 to go on, else the code.
int PqmClient::RunChecked() {
    if (!map_.IsValid()) return Fail(-3, "invalid map file");
    if (ServersNumber() == 0) return Fail(-4, "PQM servers not found");
    UpdatePacketRate();
    const uint8_t thoroughness = map_.header()->thoroughness;
    if (thoroughness == PQM_OFF) return Fail(-16, "service turned off");
    // A value above PQM_HIGH is treated as PQM_LOW. Under PQM_AUTO level_ keeps what the last
    // closed window gave it.
    if (thoroughness != PQM_AUTO) level_ = thoroughness <= PQM_HIGH ? thoroughness : uint8_t{PQM_LOW};
    return 0;
}

// Works in stages: keep or pick the current server, start a reshuffle if one is due, probe servers
// for it, then send the request in the time left. A failed probe ends the call with the probe's
// result and the request is not sent.
int PqmClient::SendToChosen(const PqmRequest& request, PqmReply* reply, int timeout_ms) {
    if (!Begin()) return -1;
    const int checked = RunChecked();
    if (checked != 0) return Done(checked);
    const int timeout = ClampTimeout(timeout_ms);
    PqmMapHeader* h = map_.header();
    const int n = ServersNumber();
    const auto in_use = [n](int i) { return i >= 0 && i < n; };

    int current = h->server_index;
    // The current server is kept while it is fast enough or a client reshuffle is running.
    // Otherwise the lowest measured time wins, and 0 means not measured: times of 900, 0 and 400
    // select index 2. The list ends at the first slot without a port or name.
    if (!(in_use(current) && h->slots[current].rtt <= kPqmRttStays) && (h->state_flags & kPqmFlagClientReshuffle) == 0) {
        current = -1;
        for (int i = 0; i < n && h->slots[i].port != 0 && h->slots[i].name[0] != '\0'; ++i) {
            const uint32_t rtt = h->slots[i].rtt;
            if (rtt != 0 && (current < 0 || rtt < h->slots[current].rtt)) current = i;
        }
        h->server_index = static_cast<int16_t>(current);
    }
    const bool usable = in_use(h->server_index) && h->slots[h->server_index].rtt < kPqmRttSilent;
    // With no server that answers, a full round from slot 0 starts and takes over from an external
    // reshuffle, whose owner sees its flag gone and stops.
    if (!usable && (h->state_flags & kPqmFlagClientReshuffle) == 0) {
        h->reshuffle_index = 0;
        h->state_flags = (h->state_flags & ~kPqmFlagExternalReshuffle) | kPqmFlagClientReshuffle;
        h->reshuffle_number = static_cast<uint16_t>(n);
    }
    const int64_t now = static_cast<int64_t>(PqmNowSeconds());
    if ((h->state_flags & (kPqmFlagClientReshuffle | kPqmFlagExternalReshuffle)) == 0 &&
        int64_t{h->last_reshuffled} < now - int64_t{ntohl(h->rtt_update)}) {
        h->state_flags |= kPqmFlagClientReshuffle;
        // A periodic round starts after the current server, so that one is measured last: with n =
        // 3 and index 2 the order is 0, 1, 2.
        h->reshuffle_index = static_cast<int16_t>(in_use(h->server_index) ? (h->server_index + 1) % n : 0);
        h->reshuffle_number = static_cast<uint16_t>(n);
    }

    bool probed = false;
    while ((h->state_flags & kPqmFlagClientReshuffle) != 0) {
        const int i = in_use(h->reshuffle_index) ? h->reshuffle_index : 0;
        const int number = h->reshuffle_number != 0 && h->reshuffle_number <= n ? h->reshuffle_number : n;
        TargetSlot(h->slots[i]);
        // Progress is written before the probe because the exchange gives up the lock. Another
        // process then goes on with the next slot and does not repeat this one.
        if (number <= 1) {
            h->state_flags &= ~kPqmFlagClientReshuffle;
            h->reshuffle_index = -1;
            h->reshuffle_number = 0;
            h->last_reshuffled = static_cast<uint32_t>(PqmNowSeconds());
        } else {
            h->reshuffle_number = static_cast<uint16_t>(number - 1);
            h->reshuffle_index = static_cast<int16_t>((i + 1) % n);
        }
        PqmReply probe{};
        // Deadlines count from operation_start_, so the probes and the request share one timeout.
        int result = Transact(i, kNop, &probe, timeout, nullptr);
        h = map_.header();
        probed = true;
        if (result > 0 && probe.operation != kNopReply) result = Fail(-2, "response operation mismatch");
        if (result <= 0) {
            // Slot i may have been rewritten while the lock was away. Only if it still holds the
            // probed address and port is it marked silent and dropped as current.
            if (HoldsTarget(h->slots[i])) {
                h->slots[i].rtt = kPqmRttSilent;
                if (h->server_index == i) h->server_index = -1;
            }
            return Done(result);
        }
        // The exchange has just stored the new time in the slot, so this compares fresh figures,
        // and the faster server takes over at once.
        if (HoldsTarget(h->slots[i]) &&
            (!in_use(h->server_index) || h->slots[i].rtt < h->slots[h->server_index].rtt)) {
            h->server_index = static_cast<int16_t>(i);
        }
        // Only PQM_HIGH finishes the round in one call. At other levels each call probes one
        // server and the rest is left to later calls.
        if (level_ != PQM_HIGH) break;
    }

    current = h->server_index;
    if (!in_use(current) || h->slots[current].rtt > kRttUsable) {
        if ((h->state_flags & kPqmFlagClientReshuffle) != 0) return Done(Fail(-17, "service temporary unavailable"));
        return Done(n != 0 ? Fail(-18, "PQM servers not available") : Fail(-4, "PQM servers not found"));
    }
    // At PQM_LOW a call sends either a probe or the request, not both.
    if (probed && level_ == PQM_LOW) return Done(Fail(-17, "service temporary unavailable"));
    TargetSlot(h->slots[current]);
    if (target_.sin_addr.s_addr == 0 || target_.sin_port == 0) {
        return Done(Fail(-5, "invalid server address or index"));
    }
    const int64_t left = timeout - ElapsedMs(operation_start_);
    // Goes on if a fifth of the timeout is left, or at least half the server's usual round trip.
    // With 150 of 1000 ms left the first test fails, but for a time of 200000 microseconds the
    // second needs only 100 ms and passes.
    if (!(5 * left >= timeout || left >= int64_t{h->slots[current].rtt} / 2000)) {
        return Done(Fail(-17, "service temporary unavailable"));
    }
    const int result = Transact(current, request, reply, timeout, nullptr);
    h = map_.header();
    // Only silence marks the server; a local error says nothing about it and leaves its time
    // alone.
    if (result == 0 && HoldsTarget(h->slots[current])) h->slots[current].rtt = kPqmRttSilent;
    return Done(result);
}

// A named server is looked up in the list and its slot statistics stay untouched; without a name
// the current server is used. A non-null rtt receives the measured time in place of the slot.
int PqmClient::SendTo(const char* name, uint16_t port, const PqmRequest& request, PqmReply* reply, int timeout_ms,
                      uint32_t* rtt) {
    if (!Begin()) return -1;
    const int checked = RunChecked();
    if (checked != 0) return Done(checked);
    PqmMapHeader* h = map_.header();
    const int n = ServersNumber();
    int stats = -1;
    int current = -1;
    if (name != nullptr) {
        if (name[0] == '\0' || port == 0) return Done(Fail(-5, "invalid host address"));
        int found = -1;
        for (int i = 0; i < n && found < 0; ++i) {
            // The comparison ignores case. The length test stops an overlong name from matching on
            // its first bytes alone.
            if (h->slots[i].port == port && strncasecmp(h->slots[i].name, name, sizeof h->slots[i].name - 1) == 0 &&
                std::strlen(name) < sizeof h->slots[i].name) {
                found = i;
            }
        }
        if (found < 0) return Done(Fail(-12, "host not found"));
        if (h->slots[found].address == 0) {
            char text[128];
            std::memcpy(text, h->slots[found].name, sizeof text - 1);
            text[sizeof text - 1] = '\0';
            // The address found is stored in the file, so later calls need no lookup. The local
            // copy gives the resolver a terminated string even if the slot's name fills its field.
            h->slots[found].address = PqmResolveServer(context_, text);
            if (h->slots[found].address == 0) return Done(Fail(-19, "host not resolved"));
        }
        TargetSlot(h->slots[found]);
    } else {
        current = h->server_index;
        if (current >= 0 && current < n && h->slots[current].rtt <= kRttUsable) {
            TargetSlot(h->slots[current]);
            if (rtt == nullptr) stats = current;
        } else {
            current = -1;
            target_ = sockaddr_in{};
            target_.sin_family = AF_INET;
        }
        if (target_.sin_addr.s_addr == 0 || target_.sin_port == 0) return Done(Fail(-5, "invalid server address"));
    }
    const int result = Transact(stats, request, reply, timeout_ms, rtt);
    h = map_.header();
    if (result == 0 && rtt == nullptr && current >= 0 && HoldsTarget(h->slots[current])) {
        h->slots[current].rtt = kPqmRttSilent;
    }
    return Done(result);
}

// Measures the listed servers one by one and returns how many slots were updated. The lock is free
// between servers, so all work is done on a copy and merged at the end.
int PqmClient::Reshuffle(int timeout_ms, char* text, size_t size, const PqmResolverContext* context) {
    const int timeout = ClampTimeout(timeout_ms);
    if (text != nullptr && size > 0) text[0] = '\0';
    if (!map_.Lock(2)) return -1;
    PqmMapHeader* h = map_.header();
    if (!map_.IsValid()) return Done(Fail(-3, "invalid map file"));
    const uint32_t both = kPqmFlagClientReshuffle | kPqmFlagExternalReshuffle;
    if ((h->state_flags & both) != 0) {
        return Done(Fail(-20, "%s, flags=%u", "reshuffling process is already in progress", h->state_flags));
    }
    PqmServerSlot copy[kPqmMaxServerRecords];
    std::memcpy(copy, h->slots, sizeof copy);
    const int n = ServersNumber();
    if (n == 0) return Done(Fail(-4, "PQM servers not found"));
    h->state_flags |= kPqmFlagExternalReshuffle;
    map_.Unlock();

    // Needs the lock. True means a client reshuffle has started or the external flag was cleared
    // meanwhile; the flag is then dropped and the measurements are abandoned.
    const auto interrupted = [this]() {
        PqmMapHeader* header = map_.header();
        if ((header->state_flags & kPqmFlagClientReshuffle) != 0 ||
            (header->state_flags & kPqmFlagExternalReshuffle) == 0) {
            header->state_flags &= ~kPqmFlagExternalReshuffle;
            return true;
        }
        return false;
    };
    int best = -1;
    bool measured = false;
    bool first_line = true;
    for (int i = 0; i < n; ++i) {
        // Each server gets the full timeout, unlike the probes in SendToChosen.
        StartOperation();
        PqmServerSlot& server = copy[i];
        server.name[sizeof server.name - 1] = '\0';
        // 0 stands for not measured, and the merge below passes such entries over.
        server.rtt = 0;
        if (server.address == 0) {
            server.address = PqmResolveServer(context != nullptr ? context : context_, server.name);
            continue;
        }
        // Taken anew for each server, because SendTo releases it on return.
        if (!map_.Lock(2)) return -1;
        if (interrupted()) {
            return Done(Fail(-20, "%s, flags=%u", "reshuffling process is in progress", map_.header()->state_flags));
        }
        PqmReply reply{};
        uint32_t rtt = 0;
        const int result = SendTo(server.name, server.port, kNop, &reply, timeout, &rtt);
        if (result == 1 && reply.operation == kNopReply && rtt != 0) {
            server.rtt = rtt > kPqmRttSilent ? kPqmRttSilent : rtt;
            if (best < 0 || server.rtt < copy[best].rtt) best = i;
            Append(text, size, first_line ? "%s %s rtt=%d" : "\n%s %s rtt=%d", server.name,
                   server.rtt == kPqmRttSilent ? "not available" : "available", static_cast<int>(server.rtt));
            first_line = false;
            measured = true;
        } else if (result == 0) {
            server.rtt = kPqmRttSilent;
            Append(text, size, first_line ? "%s not available rtt=%d" : "\n%s not available rtt=%d", server.name,
                   static_cast<int>(kPqmRttSilent));
            first_line = false;
            measured = true;
        }
    }
    if (!map_.Lock(2)) return -1;
    h = map_.header();
    int updated = 0;
    bool best_placed = false;
    if (measured) {
        if (interrupted()) {
            return Done(Fail(-20, "%s, flags=%u", "reshuffling process is in progress", h->state_flags));
        }
        const int slots = ServersNumber();
        for (int s = 0; s < slots; ++s) {
            PqmServerSlot& slot = h->slots[s];
            for (int i = 0; i < n; ++i) {
                const PqmServerSlot& entry = copy[i];
                // Entries are matched by port and address, as the list may have changed meanwhile.
                // A slot without an address matches on port alone and takes over the measured
                // address.
                if (entry.rtt == 0 || entry.port != slot.port) continue;
                if (slot.address != 0 && entry.address != slot.address) continue;
                slot.address = entry.address;
                slot.rtt = entry.rtt;
                // If several slots match the fastest server, the first one becomes current.
                if (i == best && !best_placed) {
                    h->server_index = static_cast<int16_t>(s);
                    best_placed = true;
                }
                ++updated;
                break;
            }
        }
    }
    // Stamped even when nothing was measured, which puts off the next periodic round as well.
    h->last_reshuffled = static_cast<uint32_t>(PqmNowSeconds());
    h->state_flags &= ~kPqmFlagExternalReshuffle;
    return Done(updated);
}
