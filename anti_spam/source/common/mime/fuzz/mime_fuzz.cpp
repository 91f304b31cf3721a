// Feeds a message through the parser in chunks whose sizes come from the input itself, then
// reads back everything a caller can read of the tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mime_parser.h"
#include "received_ips.h"

namespace {
// Volatile, so the compiler must keep the final store and with it the reads that feed the sum.
volatile unsigned g_sink;

// Samples every 61st byte: for a length of 100 it reads bytes 0 and 61. A length of 0 reads
// nothing.
void Touch(const char* p, int32_t n, unsigned& sink) {
    if (!p) return;
    for (int32_t i = 0; i < n; i += 61) sink += static_cast<unsigned char>(p[i]);
}

void ReadTree(MimeParser& parser, FILE* null_file) {
    unsigned sink = 0;
    // An explicit stack instead of recursion, so deeply nested messages do not use up the call
    // stack.
    std::vector<MimeEntity*> stack{parser.GetRootEntity()};
    while (!stack.empty()) {
        MimeEntity* e = stack.back();
        stack.pop_back();
        for (MimeEntity* c = e->FirstChild(); c; c = c->NextSibling()) stack.push_back(c);
        DecWordsIterator it;
        const char* value;
        int32_t length = 0;
        for (int i = 0; e->GetHeaderFieldAt(&length, &value, &it, i); ++i) {
            Touch(value, length, sink);
            int32_t wlen;
            const char* charset;
            for (int off = it.First(&wlen, &charset); off >= 0; off = it.Next(&wlen, &charset)) {
                // Each decoded word must lie inside its value; the trap turns a violation into a
                // crash the fuzzer records.
                if (off + wlen > length) __builtin_trap();
                Touch(value + off, wlen, sink);
                sink += charset[0];
            }
            // Detaches the list, so that First gives -1 until another list is attached.
            it.Attach(nullptr);
        }
        MimeContentType* ct = e->GetContentType();
        for (int i = 0; ct->GetParamAt(&length, &value, &it, i); ++i) Touch(value, length, sink);
        Touch(ct->GetCharset(&length), length, sink);
        for (int i = 0; MimeReceivedField* r = e->GetReceivedField(i); ++i) {
            int32_t flag;
            // A field may be null, so it is tested before its first character is read.
            for (int k = 0; k < 8; ++k)
                if (const char* t = r->Get(k, &flag)) sink += t[0];
        }
        Touch(e->GetBody(&length), length, sink);
        Touch(e->GetPreamble(&length), length, sink);
        Touch(e->GetEpilogue(&length), length, sink);
    }
    ReceivedIPRecord records[64];
    sink += static_cast<unsigned>(GetReceivedIPs(parser, records, 64));
    uint32_t route[16];
    sink += static_cast<unsigned>(GetRouteIPv4s(nullptr, parser, route, 16, 1));
    sink += parser.CountEntities(0, 0) + parser.CountIssues(0);
    g_sink = sink;
    if (null_file) {
        // The dumps run over the same tree for their reads alone; the output is discarded.
        parser.Dump(null_file);
        parser.DumpIssues(null_file);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the file is opened once for all inputs of the process.
    static FILE* null_file = std::fopen("/dev/null", "w");
    // Two bytes are needed for the seed. An input of exactly two gives an empty message, which is
    // still ended and read.
    if (size < 2) return 0;
    // The first two bytes choose the chunk sizes; the rest is the message.
    uint32_t state = (uint32_t(data[0]) << 8 | data[1]) * 2654435761u + 1;
    const char* message = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    try {
        MimeParser parser(vex_get_allocator());
        for (size_t at = 0; at < length;) {
            // The generator depends only on the input, so a crashing input splits the same way
            // when it is run again.
            state = state * 1103515245u + 12345u;
            // Of the four remainders, 0 gives single bytes, 1 gives chunks of up to 7 and the
            // other two up to 300. Small chunks put the borders inside line ends and boundaries,
            // large ones pass over several lines.
            const size_t max = (state >> 16) % 4 == 0 ? 1 : (state >> 16) % 4 == 1 ? 7 : 300;
            const size_t n = 1 + (state >> 8) % max;
            // The last chunk is cut to what is left.
            const size_t take = n < length - at ? n : length - at;
            // The parser wants no more input; the closing call below is made all the same.
            if (parser.Put(message + at, take, false) == MimeParser::kPutInputEnded) break;
            at += take;
        }
        // An empty call with the last argument set ends the input before the tree is read.
        parser.Put(nullptr, 0, true);
        ReadTree(parser, null_file);
    } catch (const VEXErrorException&) {
        // Only memory exhaustion throws; the default allocator does not run out here.
        __builtin_trap();
    }
    return 0;
}
