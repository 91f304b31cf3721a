/*
 * Fills a resolver state from the environment and a resolv.conf style file, sets its time limits,
 * closes its sockets, prints it and supplies its 16-bit query ids. rsv_init comes first, because
 * it marks the sockets as closed, seeds the ids and sets the configured flag that rsv_settimeout
 * checks. Ids come in blocks of eight, each an MD5 over a running digest and a counter, while
 * stirring folds clock values into the pool behind that digest. The clock and the wait call are
 * one replaceable, process-wide set.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "DIdavo/ip_utils.h"
#include "older_engine/md5.h"
#include "rsv/rsv.h"

namespace {

constexpr char kDefaultPath[] = "/etc/resolv.conf";

void SystemNow(timeval* out) { gettimeofday(out, nullptr); }

int SystemWaitReadable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms);
}

const rsv_seams kSystem = {SystemNow, SystemWaitReadable};
rsv_seams current = kSystem;

// A newline is not a blank here, so the scanning loops have to test for the end of the line
// themselves.
bool Blank(char c) { return c == ' ' || c == '\t'; }

// Takes the first word that fits and ignores the rest of the line. If no word fits, the state
// stays as it was, so a later search line can still supply the domain.
void ReadSearchDomain(rsv_state* state, const char* text) {
    const char* p = text;
    for (;;) {
        while (Blank(*p)) ++p;
        if (*p == '\0' || *p == '\n') return;
        const char* word = p;
        while (*p != '\0' && !Blank(*p) && *p != '\n') ++p;
        const size_t length = static_cast<size_t>(p - word);
        // The limit leaves room for the terminator: 126 characters take 127 bytes. A longer word
        // is skipped, not cut.
        if (length <= 126) {
            memcpy(state->search, word, length);
            state->search[length] = '\0';
            state->search_num = 1;
            return;
        }
    }
}

// Changes the caller's line in place. Servers beyond RSV_MAX_SERVERS are ignored, which keeps
// ns_num a valid bound for the servers array.
void ReadNameServer(rsv_state* state, char* text) {
    if (state->ns_num >= RSV_MAX_SERVERS) return;
    while (Blank(*text)) ++text;
    text[strcspn(text, ";# \t\n")] = '\0';
    if (*text == '\0') return;
    in_addr address{};
    if (vex_inet_pton(AF_INET, text, &address) != 1) return;
    // The count grows only after the address has parsed, so a bad line does not use up an entry.
    sockaddr_in& server = state->servers[state->ns_num++];
    server.sin_family = AF_INET;
    server.sin_port = htons(RSV_PORT);
    server.sin_addr = address;
}

bool Keyword(const char* line, const char* word) {
    const size_t length = strlen(word);
    // The blank after the word is required, so "searching" does not count as "search".
    return strncmp(line, word, length) == 0 && Blank(line[length]);
}

void Digest(const void* bytes, size_t length, unsigned char* digest) { md5_buffer(bytes, length, digest); }

// Hashes 16 digest bytes followed by the 4-byte counter, and the 16-byte result serves as eight
// ids. The counter makes the input differ from one block to the next even while the digest stays
// the same.
void DrawBlock(rsv_idgen* idgen) {
    ++idgen->block_counter;
    unsigned char input[20];
    memcpy(input, idgen->digest, 16);
    memcpy(input + 16, &idgen->block_counter, 4);
    unsigned char block[16];
    Digest(input, sizeof input, block);
    memcpy(idgen->block, block, sizeof block);
}

bool PairwiseDifferent(const uint16_t* ids) {
    for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8; ++j) {
            if (ids[i] == ids[j]) return false;
        }
    }
    return true;
}

void InitIds(rsv_idgen* idgen) {
    timeval now;
    gettimeofday(&now, nullptr);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t word = (static_cast<uint32_t>(now.tv_sec) ^ static_cast<uint32_t>(now.tv_usec)) ^ pid;
    // Sixteen copies of the 4-byte word fill 64 bytes, which are the 32 positions that rsv_stir
    // walks through.
    for (int i = 0; i < 16; ++i) memcpy(reinterpret_cast<unsigned char*>(idgen->pool) + 4 * i, &word, 4);
    idgen->stir_position = 0;
    idgen->round = 1;
    // The loop below runs last + 1 times, two to four in all. A pid of 1000 gives 1000 % 3 + 1 =
    // 2, so three rounds add 0, 1000 and 2000 to the first pool entry.
    const uint32_t last = pid % 3 + 1;
    for (uint32_t i = 0; i <= last; ++i) {
        idgen->pool[0] = static_cast<uint16_t>(idgen->pool[0] + pid * i);
        unsigned char digest[16];
        Digest(idgen->pool, sizeof idgen->pool, digest);
        // Round 0 sets the digest and later rounds are XORed onto it, so the result depends on
        // every round.
        for (int k = 0; k < 16; ++k) idgen->digest[k] = i == 0 ? digest[k] : idgen->digest[k] ^ digest[k];
    }
    DrawBlock(idgen);
    idgen->next = 0;
}

}  // namespace

// Copies the given set, so the caller need not keep it. Null goes back to the system clock and
// poll.
void rsv_set_seams(const rsv_seams* seams) { current = seams != nullptr ? *seams : kSystem; }

const rsv_seams& rsv_get_seams() { return current; }

int rsv_init(rsv_state* state, const char* path) {
    // This forgets any descriptors the state held, so a state with open sockets needs rsv_close
    // before it is initialised again.
    memset(state, 0, sizeof *state);
    state->retrans = 5000;
    state->retry = 2;
    state->options = RSV_OPT_DEFAULT;
    for (rsv_slot& slot : state->slots) {
        // Zero is a valid descriptor, so the cleared fields must be set to -1 to read as closed.
        slot.sd = -1;
        slot.vc_sd = -1;
        slot.ns_index = -1;
        slot.num_sent = 0;
    }
    InitIds(&state->idgen);
    // Read before the file, so that a domain from the environment wins: search_num is then 1 and
    // search lines are passed over.
    if (const char* local = getenv("LOCALDOMAIN")) ReadSearchDomain(state, local);

    FILE* file = fopen(path != nullptr ? path : kDefaultPath, "r");
    if (file == nullptr) return RSV_NO_CONFIG_FILE;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '#' || line[0] == ';') continue;
        if (Keyword(line, "search")) {
            if (state->search_num != 1) ReadSearchDomain(state, line + 6);
        } else if (Keyword(line, "nameserver")) {
            ReadNameServer(state, line + 10);
        }
    }
    state->rsvdebug = 1;
    state->ndots = 1;
    fclose(file);
    // Set only once the file has been read. If it cannot be opened, the flag stays clear and
    // rsv_query_list refuses to run.
    state->options |= RSV_OPT_CONFIGURED;
    return 0;
}

// Splits the total time into at most two passes and returns their number. 5000 gives a first wait
// of 2000 and two passes, the second getting the remaining 3000, while 3000 is not above 2 * 2000
// and gives one pass.
int rsv_settimeout(rsv_state* state, int timeout_ms) {
    state->timeout = timeout_ms;
    if (timeout_ms < 1) return RSV_BAD_TIMEOUT;
    const int wait = timeout_ms < 2000 ? timeout_ms : 2000;
    if ((state->options & RSV_OPT_CONFIGURED) == 0) return RSV_NOT_CONFIGURED;
    if (state->ns_num == 0) return RSV_NO_SERVERS;
    state->retrans = wait;
    state->retry = timeout_ms > 2 * wait ? 2 : 1;
    return state->retry;
}

// The descriptors go back to -1, so a second call closes nothing twice. Servers and search domain
// remain, but the state must be initialised again before it can send queries.
int rsv_close(rsv_state* state) {
    for (rsv_slot& slot : state->slots) {
        if (slot.sd >= 0) close(slot.sd);
        if (slot.vc_sd >= 0) close(slot.vc_sd);
        slot.sd = -1;
        slot.vc_sd = -1;
    }
    state->options &= ~static_cast<uint32_t>(RSV_OPT_CONFIGURED);
    return 0;
}

void rsv_dump_state(const rsv_state* state, FILE* stream) {
    fprintf(stream, " ------- Resolver state -------\n");
    fprintf(stream, "retrans     = %d\nretry       = %d\noptions     = 0x%X\nh_errno     = %d\n", state->retrans,
            state->retry, state->options, state->h_errno_value);
    for (int i = 0; i < RSV_MAX_SERVERS; ++i) {
        const rsv_slot& slot = state->slots[i];
        fprintf(stream, "sd[%d]      = %d\nvc_sd[%d]   = %d\nns_index[%d]= %d\nnum_sent[%d]= %d\n", i, slot.sd, i,
                slot.vc_sd, i, slot.ns_index, i, slot.num_sent);
    }
    fprintf(stream, " --- Resolver configuration ---\nns_num      = %d\n", state->ns_num);
    for (int i = 0; i < state->ns_num && i < RSV_MAX_SERVERS; ++i) {
        char text[INET_ADDRSTRLEN + 1];
        if (vex_inet_ntop(AF_INET, &state->servers[i].sin_addr, text, sizeof text) != nullptr) {
            fprintf(stream, "ns%d:          %s\n", i, text);
        }
    }
    fprintf(stream, "search_num = %d\n", state->search_num);
    if (state->search_num > 0) fprintf(stream, "search%d:     %s\n", 0, state->search);
    fprintf(stream, "rsvdebug   = %u\nndots      = %u\nno_tld_q   = %u\n", state->rsvdebug, state->ndots,
            state->no_tld_q);
}

// Uses up the current block first. After that it draws until the eight ids all differ, but at most
// four times, and then takes the last block as it is.
uint16_t rsv_next_id(rsv_idgen* idgen) {
    if (idgen->next < 8) return idgen->block[idgen->next++];
    for (int draw = 0; draw < 4; ++draw) {
        DrawBlock(idgen);
        if (PairwiseDifferent(idgen->block)) break;
    }
    // Entry 0 is returned right here, so the next call continues at entry 1.
    idgen->next = 1;
    return idgen->block[0];
}

// Mixes a value into one pool entry and moves on. The digest is first renewed on the 96th call,
// when the third trip through the 32 entries lifts round from 1 to 4. Ids already in the block do
// not change.
void rsv_stir(rsv_idgen* idgen, uint16_t value) {
    idgen->pool[idgen->stir_position] ^= value;
    if (++idgen->stir_position > 31) {
        idgen->stir_position = 0;
        ++idgen->round;
    }
    if (idgen->round % 4 == 0) {
        Digest(idgen->pool, sizeof idgen->pool, idgen->digest);
        idgen->round = 0;
    }
}

void rsv_stir_time(rsv_state* state, const timeval* start) {
    timeval now;
    current.now(&now);
    const int64_t elapsed = (int64_t{now.tv_sec} - start->tv_sec) * 1000000 + (now.tv_usec - start->tv_usec);
    // The unsigned cast keeps the remainder within 0 to 255 even if the clock was set back. With
    // 1000 microseconds elapsed and tv_usec at 300, low is 232 and the stirred value is 232 + 256
    // * 44 = 11496.
    const uint64_t low = static_cast<uint64_t>(elapsed) % 256;
    rsv_stir(&state->idgen, static_cast<uint16_t>(low + 256 * (static_cast<uint64_t>(now.tv_usec) % 256)));
}
