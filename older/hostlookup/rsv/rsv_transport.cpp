/*
 * Sends a list of DNS queries over UDP and collects the answers, one server at a time, in up to
 * two passes. Each turn opens the server's socket if needed, sends the queries that still want an
 * answer, then reads datagrams until the turn's share of time is gone or nothing is pending.
 * Datagrams are paired with queries by id, source and question, and the outcome is written into
 * the query entry. The state must have been configured by rsv_init and hold at least one server,
 * and its sockets stay open between calls.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "rsv/rsv.h"

namespace {

int64_t MicrosBetween(const timeval& from, const timeval& to) {
    return (int64_t{to.tv_sec} - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

// These results leave a query open to another attempt, so it is sent again if a further turn
// comes. Any other result is final.
bool Retried(int status) {
    return status == RSV_PENDING || status == RSV_SERVER_FAILURE || status == RSV_NOT_IMPLEMENTED ||
           status == RSV_REFUSED;
}

int StatusOf(const unsigned char* datagram, uint32_t options) {
    // The low four bits of byte 3 are the response code. Flag bytes 0x81 0x83 give code 3, which
    // falls to the default and reads as host not found.
    const int code = datagram[3] & 0x0F;
    const uint16_t answers = static_cast<uint16_t>(datagram[6] << 8 | datagram[7]);
    switch (code) {
        case 0:
            if (answers == 0) return RSV_HOST_NOT_FOUND;
            // Bit 0x02 of byte 2 marks a truncated reply, as in 0x83. It counts as an error unless
            // the options accept such replies.
            if ((datagram[2] & 0x02) != 0 && (options & RSV_OPT_ACCEPT_TRUNCATED) == 0) return RSV_TRUNCATED;
            return 0;
        case 1: return RSV_FORMAT_ERROR;
        case 2: return RSV_SERVER_FAILURE;
        case 4: return RSV_NOT_IMPLEMENTED;
        case 5: return RSV_REFUSED;
        default: return RSV_HOST_NOT_FOUND;
    }
}

bool FromServer(const sockaddr_in& server, const sockaddr_in& source) {
    if (source.sin_family != server.sin_family || source.sin_port != server.sin_port) return false;
    return server.sin_addr.s_addr == INADDR_ANY || server.sin_addr.s_addr == source.sin_addr.s_addr;
}

int Pending(const rsv_query_entry* queries, int count) {
    int pending = 0;
    for (int i = 0; i < count; ++i) pending += queries[i].status == RSV_PENDING ? 1 : 0;
    return pending;
}

// 1 matched and reported, 0 dropped, or the handler's cancellation.
int Match(rsv_state* state, int slot, int pass, rsv_query_entry* queries, int count, const rsv_handler* handler,
          const unsigned char* datagram, int length, const sockaddr_in& source) {
    // The header bytes are read with no length check, because rsv_recv_wait hands on only
    // datagrams of at least 12 bytes.
    const uint16_t id = static_cast<uint16_t>(datagram[0] << 8 | datagram[1]);
    for (int i = 0; i < count; ++i) {
        rsv_query_entry& query = queries[i];
        // Each query keeps one id per server, so an answer counts only on the slot whose id it
        // carries. A query that already has its result is passed over, which drops duplicate
        // answers.
        if (query.status != RSV_PENDING || query.ids[slot] != id) continue;
        if ((state->options & RSV_OPT_ANY_SOURCE) == 0 && !FromServer(state->servers[slot], source)) continue;
        if ((state->options & RSV_OPT_ANY_QUESTION) == 0 &&
            (length < 12 || !rsv_same_questions(query.query, query.query_length, datagram, length))) {
            continue;
        }
        query.status = StatusOf(datagram, state->options);
        // The answer bytes are stored only on success; for other results the caller has just the
        // status.
        if (query.status == 0) {
            query.answer_length = length < RSV_PACKET ? length : RSV_PACKET;
            memcpy(query.answer, datagram, static_cast<size_t>(query.answer_length));
        }
        query.server = slot;
        query.pass = pass;
        // Called after status, server and pass are set, so the handler can look at the finished
        // entry by its index. A return of -1 stops the whole list.
        if (handler != nullptr && handler->function != nullptr && handler->function(i, handler->user) == -1) {
            return RSV_CANCELLED;
        }
        return 1;
    }
    return 0;
}

}  // namespace

// The slot number picks both the server and the socket entry. The descriptor is stored only after
// connect has worked, so a failure leaves the slot closed and it can be tried again.
int rsv_open_udp(rsv_state* state, int slot) {
    if (slot < 0 || slot >= state->ns_num || slot >= RSV_MAX_SERVERS) return RSV_BAD_SERVER;
    rsv_slot& entry = state->slots[slot];
    if (entry.sd >= 0) return RSV_SOCKET_OPEN;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RSV_SOCKET_FAILED;
    // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address, and it
    // lets ICMP errors come back as ECONNREFUSED.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&state->servers[slot]), sizeof state->servers[slot]) != 0) {
        close(fd);
        return RSV_CONNECT_FAILED;
    }
    // poll can report a datagram that is gone by the time it is read. Without this flag recvfrom
    // could then block past the time limit.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    entry.sd = fd;
    entry.num_sent = 0;
    entry.ns_index = static_cast<int16_t>(slot);
    return 0;
}

int rsv_close_udp(rsv_state* state, int slot) {
    if (slot < 0 || slot >= state->ns_num || slot >= RSV_MAX_SERVERS) return RSV_BAD_SERVER;
    rsv_slot& entry = state->slots[slot];
    if (entry.sd < 0) return RSV_SOCKET_CLOSED;
    close(entry.sd);
    entry.sd = -1;
    return 0;
}

// Waits for one usable datagram and returns its length, 0 when the time is up or the server
// refuses, or a negative code. The time runs from start and not from the call, so repeated calls
// within a turn share one limit.
int rsv_recv_wait(int socket, const timeval* start, int share_ms, unsigned char* buffer, int size,
                  sockaddr* source, socklen_t* source_length) {
    const rsv_seams& seams = rsv_get_seams();
    // recvfrom overwrites the length with the size of the address it stored, so the full capacity
    // is kept and put back before each read.
    const socklen_t capacity = *source_length;
    for (;;) {
        timeval now;
        seams.now(&now);
        int64_t remaining_us = int64_t{share_ms} * 1000 - MicrosBetween(*start, now);
        // Less than a whole millisecond counts as used up: with a share of 1000 and 999.5 ms gone,
        // 500 / 1000 is 0. It also keeps a negative timeout from poll, which would mean waiting
        // without end.
        if (remaining_us / 1000 <= 0) return 0;
        // An interrupted wait goes on for what is left of the same time.
        int64_t waited_us = 0;
        int ready;
        for (;;) {
            timeval before;
            seams.now(&before);
            ready = seams.wait_readable(socket, static_cast<int>((remaining_us - waited_us) / 1000));
            if (ready >= 0 || errno != EINTR) break;
            timeval after;
            seams.now(&after);
            waited_us += MicrosBetween(before, after);
            if ((remaining_us - waited_us) / 1000 <= 0) return 0;
        }
        if (ready < 0) return RSV_WAIT_FAILED;
        if (ready == 0) return 0;
        *source_length = capacity;
        const ssize_t got = recvfrom(socket, buffer, static_cast<size_t>(size), 0, source, source_length);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // A server that is not listening answers with an ICMP error on the connected socket;
            // it has simply not answered, and the other servers' answers must still count.
            if (errno == ECONNREFUSED) return 0;
            return RSV_RECV_FAILED;
        }
        // Too short for a DNS header, so it is dropped and the wait goes on with what time is
        // left.
        if (got < 12) continue;
        return static_cast<int>(got);
    }
}

// Returns 0 when the exchange has run its course, even if some queries got no answer, so callers
// must look at each entry's status.
int rsv_query_list(rsv_state* state, int rr_class, rsv_query_entry* queries, int count,
                   const rsv_handler* handler) {
    if ((state->options & RSV_OPT_CONFIGURED) == 0) return RSV_NOT_CONFIGURED;
    if (state->ns_num == 0) return RSV_NO_SERVERS;
    const bool has_handler = handler != nullptr && handler->function != nullptr;
    for (int i = 0; i < count; ++i) {
        rsv_query_entry& query = queries[i];
        query.status = RSV_PENDING;
        query.query_length = rsv_mkquery(state, 0, query.name, rr_class, query.type, query.query, RSV_PACKET);
        if (query.query_length < 0) {
            // A name that cannot be encoded ends only its own query. The negative length also
            // keeps it out of every later send.
            query.status = query.query_length;
            if (has_handler && handler->function(i, handler->user) == -1) return RSV_CANCELLED;
        } else {
            // The first server uses the id that was built into the query; the other servers get
            // theirs when they are first asked.
            query.ids[0] = static_cast<uint16_t>(query.query[0] << 8 | query.query[1]);
        }
    }
    if (state->retry < 1) return 0;

    const rsv_seams& seams = rsv_get_seams();
    int sent = 0;
    timeval turn{};
    const int servers = state->ns_num < RSV_MAX_SERVERS ? state->ns_num : RSV_MAX_SERVERS;
    for (int pass = 0; pass < 2 && pass < state->retry; ++pass) {
        for (int slot = 0; slot < servers; ++slot) {
            rsv_slot& entry = state->slots[slot];
            // A socket that has sent 25 or more datagrams is replaced at the start of a turn.
            // Opening it again sets the count to zero.
            if (entry.num_sent > 24 && entry.sd >= 0) rsv_close_udp(state, slot);
            // A server whose socket cannot be opened loses its turn, and the others are still
            // asked.
            if (entry.sd < 0 && rsv_open_udp(state, slot) != 0) continue;
            seams.now(&turn);
            for (int i = 0; i < count; ++i) {
                rsv_query_entry& query = queries[i];
                if (query.query_length < 0 || !Retried(query.status)) continue;
                // A query that failed at an earlier server must be pending again, or Match would
                // ignore the new answer.
                query.status = RSV_PENDING;
                uint16_t id = query.ids[slot];
                // Ids are drawn in the first pass only. The second pass sends the same ones, so a
                // late answer to the first pass still matches.
                if (pass == 0 && slot > 0) {
                    id = rsv_next_id(&state->idgen);
                    query.ids[slot] = id;
                }
                query.query[0] = static_cast<unsigned char>(id >> 8);
                query.query[1] = static_cast<unsigned char>(id);
                ssize_t written = send(entry.sd, query.query, static_cast<size_t>(query.query_length), 0);
                // An earlier datagram's ICMP error is reported by this call and cleared by it.
                if (written < 0 && errno == ECONNREFUSED) {
                    written = send(entry.sd, query.query, static_cast<size_t>(query.query_length), 0);
                }
                if (written < query.query_length) return RSV_SEND_FAILED;
                ++entry.num_sent;
                ++sent;
            }
            // A state with its timeout never set has 0 - 5000 in the second pass, which the next
            // line turns into 1000. The share is then split between the servers: 2000 among two
            // leaves 1000 each.
            int share = pass == 0 ? state->retrans : state->timeout - state->retrans;
            if (share <= 0) share = 1000;
            share /= state->ns_num;
            // The count runs over all turns, so this is true only while no query could be sent at
            // all, and there is nothing to wait for.
            if (sent == 0) {
                rsv_stir_time(state, &turn);
                return 0;
            }
            for (;;) {
                unsigned char datagram[RSV_PACKET];
                sockaddr_storage source{};
                socklen_t source_length = sizeof source;
                const int length = rsv_recv_wait(entry.sd, &turn, share, datagram, sizeof datagram,
                                                 reinterpret_cast<sockaddr*>(&source), &source_length);
                if (length == 0) break;
                if (length < 0) return length;
                if (source_length != sizeof(sockaddr_in)) return RSV_PENDING;
                sockaddr_in from;
                memcpy(&from, &source, sizeof from);
                const int matched =
                    Match(state, slot, pass, queries, count, handler, datagram, length, from);
                if (matched == RSV_CANCELLED) return RSV_CANCELLED;
                // Checked after dropped datagrams too. While a query is pending, the loop reads on
                // until the turn's time ends.
                if (Pending(queries, count) == 0) {
                    rsv_stir_time(state, &turn);
                    return 0;
                }
            }
        }
    }
    rsv_stir_time(state, &turn);
    return 0;
}
