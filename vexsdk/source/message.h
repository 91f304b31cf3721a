#pragma once

// What a caller hands to a scan: the bytes of a message (or the files to read them from) and its
// SMTP envelope, named by a process-wide handle. A scan works on a self-contained copy.

#include <cstdint>
#include <string>
#include <vector>

#include "handle_table.h"
#include "oem/helpers/qv_sdk/rwlock.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

// The client address as one host-order 128-bit integer: `low` holds an IPv4 address in its low 32
// bits, or the low half of an IPv6 address.
struct ClientAddress {
    uint64_t low = 0;
    uint64_t high = 0;
};

struct MessageData {
    ClientAddress address;
    uint32_t family = 0;  // 0 none, 4 IPv4, 6 IPv6
    std::string client_name;
    std::string helo_name;
    std::string mail_from;
    std::vector<std::string> recipients;

    // From the network-order bytes inet_pton writes.
    void SetIp4(const void* bytes);
    void SetIp6(const void* bytes);
    // The network-order bytes (4 or 16) of the address; empty without one.
    std::vector<uint8_t> NetworkBytes() const;
};

struct ScanMessageInfo {
    std::string content;
    std::string md5;
    MessageData envelope;
};

class Message {
public:
    virtual ~Message() = default;
    // Throws when the content cannot be read.
    virtual ScanMessageInfo MakeScanInfo(oxa::ITracer* tracer) = 0;

    // Changed only under the message table's write lock: 1 for the table, one more per scan.
    uint32_t references = 1;
    MessageData envelope;
};

class MemoryMessage final : public Message {
public:
    explicit MemoryMessage(std::string content) : content_(std::move(content)) {}
    ScanMessageInfo MakeScanInfo(oxa::ITracer* tracer) override;

private:
    std::string content_;
};

// Both files are read again at every scan.
class FileMessage final : public Message {
public:
    FileMessage(std::string message_path, std::string transcript_path)
        : message_path_(std::move(message_path)), transcript_path_(std::move(transcript_path)) {}
    ScanMessageInfo MakeScanInfo(oxa::ITracer* tracer) override;

private:
    std::string message_path_;
    std::string transcript_path_;
};

// The process-wide table of messages and its lock.
struct MessageTable {
    qv_sdk::RwLock lock;
    HandleTable<Message> messages;

    static MessageTable& Instance();

    // Under the write lock: the message with one more scan reference; throws XInvalidHandle.
    Message* Hold(uint64_t handle);
    // Under the write lock: gives a scan reference back, destroying the message on the last one.
    void Drop(Message* message);
};

}  // namespace vexsdk
