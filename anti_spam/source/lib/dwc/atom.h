#pragma once

// Base atom of the cloud and real-time records. Decoders read bytes from the network: every read
// is bounded by the size it was given, and input that ends early asks for more rather than failing.

#include <cstdint>

namespace dwc {

// Receives encoded bytes; a negative return is a write failure. Encoders accept a null writer
// and then only count what they would write.
using Writer = int64_t (*)(const void* bytes, int64_t count, void* context);

// The status of a CodecResult.
inline constexpr int32_t kCodecDone = 0;
inline constexpr int32_t kCodecInputEnded = 1;  // before the value was complete: more bytes may finish it
inline constexpr int32_t kCodecFailed = -1;     // invalid data or a writer failure

// The count is the number of bytes written or consumed.
struct CodecResult {
    int32_t status;
    int64_t count;

    friend bool operator==(const CodecResult&, const CodecResult&) = default;
};

class Atom {
public:
    Atom() = default;
    Atom(const Atom&) = default;
    Atom& operator=(const Atom&) = default;
    virtual ~Atom() = default;

    virtual CodecResult Encode(Writer writer, void* context) const;
    virtual CodecResult Decode(const uint8_t* bytes, int64_t size);
    virtual CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const;
    virtual CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const;
    // One implementation for every value type: a decode may be abandoned half-way.
    virtual void Clear();
    virtual const char* TypeName() const;

    uint16_t decode_stage() const { return decode_stage_; }

protected:
    // Resumable decoding state; a composite value uses the stage as the index of the field being decoded.
    uint16_t decode_stage_ = 0;
    uint64_t decode_count_ = 0;
    uint64_t decode_remaining_ = 0;
    void* decode_slot_ = nullptr;
};

}  // namespace dwc
