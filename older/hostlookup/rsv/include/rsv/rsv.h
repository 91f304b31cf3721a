#pragma once

// The older resolver library's own stub resolver: configuration, query ids, the DNS message codec
// and the batch transport over UDP. C-style: no allocation, no log lines, one rsv_state per
// resolver owned by the caller, every failure a negative code below. One thread at a time per state.

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

enum {
    RSV_PENDING = -1,
    RSV_UNSUPPORTED = -2,
    RSV_NO_CONFIG_FILE = -4,
    RSV_NAME_TOO_LONG = -5,
    RSV_BAD_NAME = -6,
    RSV_LABEL_TOO_LONG = -7,
    RSV_BUFFER_TOO_SMALL = -8,
    RSV_MALFORMED = -9,
    RSV_BAD_INDEX = -10,
    RSV_NOT_CONFIGURED = -11,
    RSV_NO_SERVERS = -12,
    RSV_TRUNCATED = -13,
    RSV_BAD_SERVER = -14,
    RSV_SOCKET_FAILED = -15,
    RSV_CONNECT_FAILED = -16,
    RSV_SOCKET_OPEN = -17,
    RSV_SOCKET_CLOSED = -18,
    RSV_WAIT_FAILED = -19,
    RSV_SEND_FAILED = -20,
    RSV_RECV_FAILED = -21,
    RSV_BAD_TIMEOUT = -22,
    RSV_HOST_NOT_FOUND = -23,
    RSV_SERVER_FAILURE = -24,
    RSV_FORMAT_ERROR = -25,
    RSV_NOT_IMPLEMENTED = -26,
    RSV_REFUSED = -27,
    RSV_CANCELLED = -29,
};

enum : uint32_t {
    RSV_OPT_CONFIGURED = 0x1,
    RSV_OPT_ACCEPT_TRUNCATED = 0x20,
    RSV_OPT_RECURSE = 0x40,
    RSV_OPT_ANY_SOURCE = 0x400,
    RSV_OPT_ANY_QUESTION = 0x800,
    RSV_OPT_DEFAULT = 0x800002c0,
};

enum { RSV_MAX_SERVERS = 3, RSV_PACKET = 512, RSV_NAME = 256, RSV_PORT = 53 };

struct rsv_idgen {
    uint16_t pool[32];
    int32_t stir_position;
    int32_t round;
    unsigned char digest[16];
    uint32_t block_counter;
    uint16_t block[8];
    int32_t next;
};

struct rsv_slot {
    int32_t sd;
    int32_t vc_sd;
    int32_t num_sent;
    int16_t ns_index;
};

struct rsv_state {
    int32_t retrans;
    int32_t retry;
    int32_t timeout;
    uint32_t options;
    int32_t h_errno_value;
    rsv_slot slots[RSV_MAX_SERVERS];
    rsv_idgen idgen;
    sockaddr_in servers[RSV_MAX_SERVERS];
    int32_t ns_num;
    char search[128];
    int32_t search_num;
    uint8_t rsvdebug;
    uint8_t ndots;
    uint8_t no_tld_q;
};

// Configuration and ids. A null path reads "/etc/resolv.conf".
int rsv_init(rsv_state* state, const char* path);
int rsv_settimeout(rsv_state* state, int timeout_ms);
int rsv_close(rsv_state* state);
void rsv_dump_state(const rsv_state* state, FILE* stream);
uint16_t rsv_next_id(rsv_idgen* idgen);
void rsv_stir(rsv_idgen* idgen, uint16_t value);
void rsv_stir_time(rsv_state* state, const timeval* start);

// The message codec.
struct rsv_msg {
    const unsigned char* start;
    const unsigned char* end;
    uint16_t id;
    uint16_t flags;
    uint16_t counts[4];
    const unsigned char* sections[4];
    int32_t section;
    int32_t record;
    const unsigned char* cursor;
};

struct rsv_rr {
    char name[RSV_NAME];
    uint16_t type;
    uint16_t rr_class;
    uint32_t ttl;
    uint16_t rdlength;
    const unsigned char* rdata;
};

int rsv_mkquery(rsv_state* state, int op, const char* name, int rr_class, int type, unsigned char* buffer,
                int size);
int rsv_initparse(const unsigned char* message, int length, rsv_msg* msg);
int rsv_parserr(rsv_msg* msg, int section, int index, rsv_rr* rr);
int rsv_skiprr(const unsigned char* start, const unsigned char* end, int section, int count);
int rsv_labellen(const unsigned char* label);
int rsv_dn_expand(const unsigned char* message, const unsigned char* end, const unsigned char* source, char* text,
                  int size);
int rsv_canon_name(const char* name, char* out);
int rsv_same_questions(const unsigned char* query, int query_length, const unsigned char* answer,
                       int answer_length);

// The transport.
struct rsv_query_entry {
    const char* name;
    int32_t type;
    int32_t status;
    unsigned char answer[RSV_PACKET];
    unsigned char query[RSV_PACKET];
    int32_t answer_length;
    int32_t query_length;
    uint16_t ids[RSV_MAX_SERVERS];
    int32_t server;
    int32_t pass;
};

struct rsv_handler {
    int32_t (*function)(int32_t index, void* user);
    void* user;
};

int rsv_query_list(rsv_state* state, int rr_class, rsv_query_entry* queries, int count, const rsv_handler* handler);
int rsv_open_udp(rsv_state* state, int slot);
int rsv_close_udp(rsv_state* state, int slot);
int rsv_recv_wait(int socket, const timeval* start, int share_ms, unsigned char* buffer, int size,
                  sockaddr* source, socklen_t* source_length);

// The transport's view of time and of its wait on a socket; tests put their own in place.
struct rsv_seams {
    void (*now)(timeval* out);
    // As poll on one descriptor for readability: > 0 ready, 0 when the time passed, < 0 with errno.
    int (*wait_readable)(int fd, int timeout_ms);
};
// Null puts the system's back. Not for use while a batch runs.
void rsv_set_seams(const rsv_seams* seams);
const rsv_seams& rsv_get_seams();
