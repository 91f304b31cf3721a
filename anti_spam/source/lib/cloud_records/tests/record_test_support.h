/*
 * Turns compact test inputs into byte vectors and captures what an Atom writes. Encoded, Xml and
 * Json each create a fresh Sink, pass Sink::Write with the sink as its context, and hand back the
 * collected text or bytes. Nothing is shared between calls, and the status of the write is not
 * reported.
 */
#pragma once

// Helpers shared by the record tests: bytes from hex, encoding into bytes, and text writers that
// collect what they receive.

#include <cstdint>
#include <string>
#include <vector>

#include "DIdavo/EString.h"
#include "dwc/atom.h"
#include "dwc/encoding.h"

namespace dwc::testing {

using Bytes = std::vector<uint8_t>;

// Pairs digits in order and skips any other character without dropping a pending half, so "4 1"
// gives the one byte 0x41. A last unpaired digit adds nothing.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Collects what a writer receives; refuses from the given call on.
struct Sink {
    // Holds the bytes of the accepted calls only; the default fail_from of -1 refuses none, and 0
    // refuses from the first call.
    std::string text;
    int calls = 0;
    int fail_from = -1;

    static int64_t Write(const void* bytes, int64_t count, void* context) {
        auto* sink = static_cast<Sink*>(context);
        if (sink->fail_from >= 0 && sink->calls >= sink->fail_from) {
            return -1;
        }
        ++sink->calls;
        sink->text.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
        return count;
    }
};

inline Bytes Encoded(const Atom& value) {
    Sink sink;
    value.Encode(&Sink::Write, &sink);
    return Bytes(sink.text.begin(), sink.text.end());
}

// The optional count receives what the writer method reported, so a test can compare it with the
// length of the text really collected.
inline std::string Xml(const Atom& value, int level = 0, const char* name = nullptr, int64_t* count = nullptr) {
    Sink sink;
    CodecResult r = value.WriteXml(&Sink::Write, &sink, level, name);
    if (count != nullptr) {
        *count = r.count;
    }
    return sink.text;
}

inline std::string Json(const Atom& value, int level = 0, const char* name = nullptr, int64_t* count = nullptr) {
    Sink sink;
    CodecResult r = value.WriteJson(&Sink::Write, &sink, level, name);
    if (count != nullptr) {
        *count = r.count;
    }
    return sink.text;
}

}  // namespace dwc::testing
