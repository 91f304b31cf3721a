// Arbitrary answer messages through every reading of the older resolver library: the codec's
// reader at every offset and section, the question comparison, the answer extractor's records
// and the default resolver's three readings.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DIdavo/VEXAllocator.h"
#include "hostlookup/answer_records.h"
#include "hostlookup/default_resolver.h"
#include "rsv/rsv.h"

namespace {

void ReadCodec(const uint8_t* data, size_t size) {
    const int length = static_cast<int>(size);
    static unsigned char query[RSV_PACKET];
    // The static initialiser runs on the first input only, so each later input is compared with
    // the same stored query. Passing "/dev/null" gives rsv_init an empty file in place of the
    // host's own configuration.
    static const int query_length = [] {
        static rsv_state state;
        rsv_init(&state, "/dev/null");
        return rsv_mkquery(&state, 0, "example.com", 1, 1, query, sizeof query);
    }();
    rsv_same_questions(query, query_length, data, length);

    char text[RSV_NAME];
    for (int at = 0; at < length; ++at) {
        const int used = rsv_dn_expand(data, data + size, data + at, text, sizeof text);
        // The result counts the bytes the name occupies at this offset, with a pointer as two, so
        // it cannot exceed what is left of the message.
        if (used > length - at) abort();
    }
    rsv_msg msg;
    if (rsv_initparse(data, length, &msg) != 0) return;
    for (int section = 0; section < 4; ++section) {
        for (int index = 0; index < msg.counts[section]; ++index) {
            rsv_rr rr;
            // Walking skips a compressed name's pointer; reading follows it, and may refuse it.
            if (rsv_parserr(&msg, section, index, &rr) != 0) break;
            // Question entries carry a null rdata and are exempt; other records must have their
            // data wholly inside the input.
            if (rr.rdata != nullptr && (rr.rdata < data || rr.rdata + rr.rdlength > data + size)) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    ReadCodec(data, size);
    // The entry's answer array holds RSV_PACKET bytes, so a longer input ends here, before the
    // memcpy below.
    if (size > RSV_PACKET) return 0;

    rsv_query_entry entry{};
    entry.name = "example.com";
    entry.answer_length = static_cast<int>(size);
    memcpy(entry.answer, data, size);
    for (int type : {1, 12, 15, 16}) {
        entry.type = type;
        AnswerExtractor extractor(vex_get_allocator(), entry);
        extractor.ParseResourceRecords();
        for (uint64_t i = 0; i < extractor.GetRecordsCount(); ++i) {
            // TXT collection stops only after passing 511 bytes, so one last string of up to 255
            // may follow: 511 + 255 = 766.
            if (strlen(extractor.GetRecord(i)->GetData()) > 511 + 255) abort();
        }
    }
    DefaultResolverRequest row{};
    entry.type = 1;
    DefaultReadAddress(entry, &row);
    for (int type : {12, 15}) {
        entry.type = type;
        DefaultReadName(entry, &row);
        if (strnlen(row.name, sizeof row.name) == sizeof row.name) abort();
    }
    entry.type = 16;
    DefaultReadSpfText(entry, &row);
    // The length is tested first, which keeps the index inside the 512-byte text.
    if (row.text_length > 511 || row.text[row.text_length] != 0) abort();
    return 0;
}
