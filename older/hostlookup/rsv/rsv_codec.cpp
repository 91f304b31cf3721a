/*
 * Writes DNS queries and reads DNS messages in buffers the caller owns, reporting failures as
 * codes or, for comparison, as 0. A message is read in two steps: rsv_initparse walks its four
 * sections and notes where each begins, then rsv_parserr reads single records through the cursor
 * kept in rsv_msg. That structure and the records' data point into the message, so the buffer must
 * outlive them. Walking steps over compressed names, while rsv_dn_expand follows their pointers.
 * rsv_same_questions builds on the expansion to match an answer to its query.
 */
#include <string.h>

#include "rsv/rsv.h"

namespace {

// Id and flags take two bytes each and the four counts two each: 2 + 2 + 8 = 12.
constexpr int kHeader = 12;

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Read32(const unsigned char* p) {
    // Each byte is widened to unsigned before shifting, since a first byte of 0x80 or more would
    // not fit a signed int after a shift by 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void Write16(unsigned char* p, unsigned value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

// ASCII only, so that the process locale cannot widen what a query name may hold.
bool NameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of the label at p (its type byte included), or -1 when it is malformed or runs past end.
int LabelSize(const unsigned char* p, const unsigned char* end) {
    // The top two bits select the kind: 00 is a plain label whose byte is its length, 01 an
    // extended one. Pointers, 11, give -1 here, so callers handle them beforehand.
    const unsigned char type = *p & 0xC0;
    if (type == 0) return 1 + *p;
    if (type != 0x40 || *p != 0x41 || end - p < 2) return -1;
    return 1 + rsv_labellen(p);
}

}  // namespace

int rsv_mkquery(rsv_state* state, int op, const char* name, int rr_class, int type, unsigned char* buffer,
                int size) {
    if (buffer == nullptr || size < kHeader) return RSV_BUFFER_TOO_SMALL;
    if ((rr_class < 1 || rr_class > 4) && rr_class != 255) return RSV_UNSUPPORTED;
    if ((type < 1 || type > 16) && (type < 252 || type > 255)) return RSV_UNSUPPORTED;
    memset(buffer, 0, kHeader);
    // The id is drawn before the name is checked, so a refused name still uses one up.
    Write16(buffer, rsv_next_id(&state->idgen));
    if ((state->options & RSV_OPT_RECURSE) != 0) buffer[2] |= 0x01;
    if (op != 0) return RSV_UNSUPPORTED;
    if (name == nullptr) return RSV_BAD_NAME;
    const size_t length = strlen(name);
    if (length > 255) return RSV_NAME_TOO_LONG;
    if (length >= static_cast<size_t>(size - kHeader)) return RSV_BUFFER_TOO_SMALL;

    int at = kHeader;
    const char* p = name;
    // A single trailing dot leaves p at the terminator and ends the loop, so "example.com."
    // encodes like "example.com". An empty name skips the loop and encodes the root, while "a..b"
    // is refused for its empty label.
    while (*p != '\0') {
        const char* dot = strchr(p, '.');
        const size_t label = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        if (label == 0) return RSV_BAD_NAME;
        if (label >= 64) return RSV_LABEL_TOO_LONG;
        for (size_t i = 0; i < label; ++i) {
            if (!NameCharacter(p[i])) return RSV_BAD_NAME;
        }
        if (at + 1 + static_cast<int>(label) > size) return RSV_BUFFER_TOO_SMALL;
        buffer[at] = static_cast<unsigned char>(label);
        memcpy(buffer + at + 1, p, label);
        at += 1 + static_cast<int>(label);
        if (dot == nullptr) break;
        p = dot + 1;
    }
    // Room for the closing zero byte, the type and the class.
    if (at + 1 + 4 > size) return RSV_BUFFER_TOO_SMALL;
    buffer[at++] = 0;
    Write16(buffer + at, static_cast<unsigned>(type));
    Write16(buffer + at + 2, static_cast<unsigned>(rr_class));
    Write16(buffer + 4, 1);
    // For "example.com" the name takes 8 + 4 + 1 = 13 bytes, so the result is 12 + 13 + 4 = 29.
    return at + 4;
}

int rsv_labellen(const unsigned char* label) {
    const unsigned char first = label[0];
    if ((first & 0xC0) == 0) return first;
    if (first != 0x41) return -1;
    // The second byte counts bits, with 0 standing for 256. Ten bits need two bytes, plus the
    // count byte itself, giving 3; a zero gives 33.
    const int bits = label[1] == 0 ? 256 : label[1];
    return (bits + 7) / 8 + 1;
}

int rsv_skiprr(const unsigned char* start, const unsigned char* end, int section, int count) {
    const unsigned char* p = start;
    for (int record = 0; record < count; ++record) {
        for (;;) {
            if (p >= end) return RSV_MALFORMED;
            // A pointer ends the name and is not followed, so this walk only moves forward and
            // cannot loop.
            if ((*p & 0xC0) == 0xC0) {
                if (end - p < 2) return RSV_MALFORMED;
                p += 2;
                break;
            }
            if (*p == 0) {
                ++p;
                break;
            }
            const int size = LabelSize(p, end);
            if (size < 0 || end - p < size) return RSV_MALFORMED;
            p += size;
        }
        // A question has only type and class after its name; other records add a four-byte ttl and
        // a two-byte data length.
        const long fixed = section == 0 ? 4 : 10;
        if (end - p < fixed) return RSV_MALFORMED;
        if (section != 0) {
            const uint16_t rdlength = Read16(p + 8);
            if (end - p - fixed < rdlength) return RSV_MALFORMED;
            p += rdlength;
        }
        p += fixed;
    }
    return static_cast<int>(p - start);
}

int rsv_dn_expand(const unsigned char* message, const unsigned char* end, const unsigned char* source, char* text,
                  int size) {
    if (source < message || source >= end) return RSV_MALFORMED;
    const long message_length = end - message;
    long followed = 0;
    // Set once, at the first pointer or at the closing zero, because the caller advances by the
    // bytes used at source. A name that is just a pointer gives 2, however long its expansion.
    int occupied = -1;
    int out = 0;
    const unsigned char* p = source;
    for (;;) {
        if (p >= end) return RSV_MALFORMED;
        const unsigned char first = *p;
        if (first == 0) {
            if (occupied < 0) occupied = static_cast<int>(p + 1 - source);
            break;
        }
        if ((first & 0xC0) == 0xC0) {
            if (end - p < 2) return RSV_MALFORMED;
            if (occupied < 0) occupied = static_cast<int>(p + 2 - source);
            followed += 2;
            // The offset is the low six bits and the next byte: C0 0C gives 12, the first byte
            // after the header.
            const unsigned offset = static_cast<unsigned>(first & 0x3F) << 8 | p[1];
            // Labels and pointers both add to followed, so a pointer cycle runs out. In a 30-byte
            // message, a pointer aimed at itself is refused on its 15th visit, when followed
            // reaches 30.
            if (followed >= message_length || offset >= static_cast<unsigned long>(message_length)) {
                return RSV_MALFORMED;
            }
            p = message + offset;
            continue;
        }
        const int label = LabelSize(p, end);
        if (label < 0 || end - p < label) return RSV_MALFORMED;
        const int bytes = label - 1;
        // Counts the separating dot, the label and the terminator: after "example", adding "com"
        // needs 7 + 1 + 3 + 1 = 12.
        const int needed = out + (out > 0 ? 1 : 0) + bytes + 1;
        if (needed > size) return RSV_BUFFER_TOO_SMALL;
        if (out > 0) text[out++] = '.';
        memcpy(text + out, p + 1, static_cast<size_t>(bytes));
        out += bytes;
        followed += label;
        p += label;
    }
    // The root name arrives here without passing the size test in the loop, yet still needs room
    // for its terminator.
    if (size < 1) return RSV_BUFFER_TOO_SMALL;
    text[out] = '\0';
    return occupied;
}

int rsv_initparse(const unsigned char* message, int length, rsv_msg* msg) {
    if (message == nullptr || length < kHeader) return RSV_MALFORMED;
    const unsigned char* end = message + length;
    msg->start = message;
    msg->end = end;
    msg->id = Read16(message);
    msg->flags = Read16(message + 2);
    const unsigned char* p = message + kHeader;
    for (int s = 0; s < 4; ++s) {
        msg->counts[s] = Read16(message + 4 + 2 * s);
        msg->sections[s] = nullptr;
        if (msg->counts[s] == 0) continue;
        msg->sections[s] = p;
        const int skipped = rsv_skiprr(p, end, s, msg->counts[s]);
        if (skipped < 0) return RSV_MALFORMED;
        p += skipped;
    }
    // The sections must fill the message exactly; leftover bytes make it malformed.
    if (p != end) return RSV_MALFORMED;
    // Section 4 matches no real section, so the first rsv_parserr call places the cursor itself.
    msg->section = 4;
    msg->record = -1;
    msg->cursor = nullptr;
    return 0;
}

int rsv_parserr(rsv_msg* msg, int section, int index, rsv_rr* rr) {
    if (section < 0 || section > 3) return RSV_MALFORMED;
    if (section != msg->section) {
        msg->section = section;
        msg->record = 0;
        msg->cursor = msg->sections[section];
    }
    if (index == -1) index = msg->record;
    if (index < 0 || index >= msg->counts[section]) return RSV_BAD_INDEX;
    // The cursor can only skip forward, so an earlier index restarts from the section's first
    // record. Reading in ascending order avoids that.
    if (index < msg->record) {
        msg->record = 0;
        msg->cursor = msg->sections[section];
    }
    if (index > msg->record) {
        const int skipped = rsv_skiprr(msg->cursor, msg->end, section, index - msg->record);
        if (skipped < 0) return RSV_MALFORMED;
        msg->cursor += skipped;
        msg->record = index;
    }
    // The reduced size limits the text to 254 characters, the longest that rsv_canon_name accepts.
    const int name = rsv_dn_expand(msg->start, msg->end, msg->cursor, rr->name, RSV_NAME - 1);
    if (name < 0) return name;
    const unsigned char* p = msg->cursor + name;
    const long fixed = section == 0 ? 4 : 10;
    if (msg->end - p < fixed) return RSV_MALFORMED;
    rr->type = Read16(p);
    rr->rr_class = Read16(p + 2);
    if (section == 0) {
        rr->ttl = 0;
        rr->rdlength = 0;
        rr->rdata = nullptr;
        p += 4;
    } else {
        rr->ttl = Read32(p + 4);
        rr->rdlength = Read16(p + 8);
        if (msg->end - p - fixed < rr->rdlength) return RSV_MALFORMED;
        rr->rdata = p + fixed;
        p = rr->rdata + rr->rdlength;
    }
    msg->cursor = p;
    if (++msg->record >= msg->counts[section]) {
        // Past the last record the cursor moves to the next section. If that one is empty its
        // start is null, but the index check refuses any read before the cursor is used.
        if (++msg->section < 4) {
            msg->record = 0;
            msg->cursor = msg->sections[msg->section];
        } else {
            msg->record = -1;
            msg->cursor = nullptr;
        }
    }
    return 0;
}

int rsv_canon_name(const char* name, char* out) {
    size_t length = strlen(name);
    if (length > 254) return -1;
    memcpy(out, name, length);
    // Trailing dots are dropped and one is put back, so "a.com" and "a.com.." both become
    // "a.com.". A dot after a single backslash belongs to the label and stays. The output needs up
    // to 256 bytes: 254, the dot and the terminator.
    while (length > 0 && name[length - 1] == '.') {
        const bool escaped = length >= 2 && name[length - 2] == '\\' && (length < 3 || name[length - 3] != '\\');
        if (escaped) break;
        --length;
    }
    out[length] = '.';
    out[length + 1] = '\0';
    return 0;
}

int rsv_same_questions(const unsigned char* query, int query_length, const unsigned char* answer,
                       int answer_length) {
    if (query == nullptr || answer == nullptr || query_length < kHeader || answer_length < kHeader) return 0;
    const int count = Read16(query + 4);
    if (count != Read16(answer + 4)) return 0;
    const unsigned char* query_end = query + query_length;
    const unsigned char* answer_end = answer + answer_length;
    const unsigned char* q = query + kHeader;
    const unsigned char* a = answer + kHeader;
    // Questions are paired by position, so the same ones in another order do not match.
    for (int i = 0; i < count; ++i) {
        char query_name[RSV_NAME];
        char answer_name[RSV_NAME];
        const int q_size = rsv_dn_expand(query, query_end, q, query_name, sizeof query_name);
        if (q_size < 0) return 0;
        const int a_size = rsv_dn_expand(answer, answer_end, a, answer_name, sizeof answer_name);
        if (a_size < 0) return 0;
        q += q_size;
        a += a_size;
        // Type and class are compared together as four raw bytes.
        if (query_end - q < 4 || answer_end - a < 4 || memcmp(q, a, 4) != 0) return 0;
        q += 4;
        a += 4;
        char query_canon[RSV_NAME + 1];
        char answer_canon[RSV_NAME + 1];
        if (rsv_canon_name(query_name, query_canon) < 0 || rsv_canon_name(answer_name, answer_canon) < 0) return 0;
        size_t k = 0;
        for (; query_canon[k] != '\0' && answer_canon[k] != '\0'; ++k) {
            if (Lower(query_canon[k]) != Lower(answer_canon[k])) return 0;
        }
        // The loop stops when either name ends; the names match only if both ended there.
        if (query_canon[k] != answer_canon[k]) return 0;
    }
    return 1;
}
