// Arbitrary answer messages through every reading of the stub resolver's codec.
#include <cstdint>
#include <cstdlib>

#include "rsv/rsv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    const int length = static_cast<int>(size);
    static unsigned char query[RSV_PACKET];
    // Built once into the static buffer, so inputs after the first reuse the same question for
    // example.com.
    static int query_length = [] {
        static rsv_state state;
        rsv_init(&state, "/dev/null");
        return rsv_mkquery(&state, 0, "example.com", 1, 1, query, sizeof query);
    }();
    rsv_same_questions(query, query_length, data, length);

    char text[RSV_NAME];
    for (int at = 0; at < length; ++at) {
        const int used = rsv_dn_expand(data, data + size, data + at, text, sizeof text);
        // A name's size is measured where it starts, not where its pointers lead, so it must fit
        // in the bytes left from this offset.
        if (used > length - at) abort();
    }
    rsv_msg msg;
    if (rsv_initparse(data, length, &msg) != 0) return 0;
    for (int section = 0; section < 4; ++section) {
        for (int index = 0; index < msg.counts[section]; ++index) {
            rsv_rr rr;
            if (rsv_parserr(&msg, section, index, &rr) != 0) abort();  // initparse walked them all
            // Checks both ends of the data against the input; a null rdata marks a question, which
            // has none.
            if (rr.rdata != nullptr && (rr.rdata < data || rr.rdata + rr.rdlength > data + size)) abort();
        }
    }
    return 0;
}
