/*
 * Converts client addresses between network bytes and integers, builds the self-contained input of
 * a scan, and counts the users of each message. Hold finds a message by handle and adds a
 * reference, MakeScanInfo copies or reads what the scan needs, and Drop gives the reference back.
 * The counting happens under the table's lock, while MakeScanInfo takes no lock itself.
 */
#include "message.h"

#include <cstring>
#include <mutex>

#include "antispam_engine/engine_paths.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "smtp_transcript.h"

namespace vexsdk {
namespace {

uint64_t Load64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Fills from the last byte backwards, taking the low byte each time, so the result is big-endian
// whatever the host's order.
void Store64(uint64_t value, uint8_t* bytes) {
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

void MessageData::SetIp4(const void* bytes) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    // Each byte is widened before its shift; as an int, a first byte of 128 or more would overflow
    // into the sign. Bytes 1, 2, 3, 4 give 0x01020304.
    address.low = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    address.high = 0;
    family = 4;
}

void MessageData::SetIp6(const void* bytes) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    address.high = Load64(b);
    address.low = Load64(b + 8);
    family = 6;
}

std::vector<uint8_t> MessageData::NetworkBytes() const {
    if (family == 4) {
        const auto v = static_cast<uint32_t>(address.low);
        return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v)};
    }
    if (family == 6) {
        std::vector<uint8_t> bytes(16);
        Store64(address.high, bytes.data());
        Store64(address.low, bytes.data() + 8);
        return bytes;
    }
    return {};
}

ScanMessageInfo MemoryMessage::MakeScanInfo(oxa::ITracer*) {
    ScanMessageInfo info;
    info.envelope = envelope;
    info.content = content_;
    info.md5 = qv_sdk::ComputeMd5Hex(info.content);
    return info;
}

ScanMessageInfo FileMessage::MakeScanInfo(oxa::ITracer* tracer) {
    ScanMessageInfo info;
    info.envelope = envelope;
    info.content = qv_sdk::ReadFileToString(ToU16(message_path_));
    info.md5 = qv_sdk::ComputeMd5Hex(info.content);
    // Runs after the envelope was copied, so what the transcript supplies changes this scan's copy
    // and not the stored message.
    if (!transcript_path_.empty())
        ReadSmtpTranscript(tracer, transcript_path_, info.envelope);
    return info;
}

MessageTable& MessageTable::Instance() {
    static MessageTable table;
    return table;
}

Message* MessageTable::Hold(uint64_t handle) {
    std::lock_guard locked(lock);
    // Get comes first: if it throws on a bad handle, no count has changed.
    Message* message = messages.Get(handle);
    ++message->references;
    return message;
}

void MessageTable::Drop(Message* message) {
    std::lock_guard locked(lock);
    // The table's own reference is part of the count, so a message still in the table survives its
    // last scan.
    if (--message->references == 0)
        delete message;
}

}  // namespace vexsdk
