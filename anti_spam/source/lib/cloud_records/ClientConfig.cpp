#include "cloud_records/ClientConfig.h"

#include <initializer_list>

#include "dwc/encoding.h"

namespace dwc {

namespace {

CodecResult WriteBytes(const void* bytes, int64_t n, Writer writer, void* context) {
    CodecResult length = varint_write(static_cast<uint64_t>(n), writer, context);
    if (length.status != kCodecDone)
        return length;
    CodecResult body = raw_write(bytes, n, writer, context);
    return {body.status, length.count + body.count};
}

// The count, then each item.
template <typename Items>
CodecResult WriteList(const Items& items, Writer writer, void* context) {
    CodecResult count = varint_write(items.size(), writer, context);
    if (count.status != kCodecDone)
        return count;
    int64_t written = count.count;
    for (const auto& item : items) {
        CodecResult r = item.Encode(writer, context);
        if (r.status != kCodecDone)
            return {r.status, written};
        written += r.count;
    }
    return {kCodecDone, written};
}

// Alternative number, the value's length from a dry run, then the value.
template <typename Value>
CodecResult WriteChoice(int32_t alternative, const Value& value, Writer writer, void* context) {
    CodecResult dry = value(nullptr, nullptr);
    if (dry.status != kCodecDone)
        return {dry.status, 0};
    int64_t written = 0;
    for (uint64_t n :
         {static_cast<uint64_t>(static_cast<int64_t>(alternative)), static_cast<uint64_t>(dry.count)}) {
        CodecResult r = varint_write(n, writer, context);
        if (r.status != kCodecDone)
            return {r.status, written};
        written += r.count;
    }
    CodecResult r = value(writer, context);
    return {r.status, written + r.count};
}

}  // namespace

NetworkAddress::NetworkAddress(const VEXAllocator* allocator, const char* address, int64_t length,
                               uint32_t port)
    : Address(allocator, address, length), Port(port) {}

CodecResult NetworkAddress::Encode(Writer writer, void* context) const {
    CodecResult text = WriteBytes(Address.Data(), Address.Length(), writer, context);
    if (text.status != kCodecDone)
        return text;
    CodecResult port = varint_write(Port, writer, context);
    return {port.status, text.count + port.count};
}

ClientConfigItem::ClientConfigItem(const VEXAllocator* allocator)
    : Text(allocator), Servers(VexStdAllocator<NetworkAddress>(allocator)) {}

void ClientConfigItem::Select(int32_t alternative) {
    Number = 0;
    Text.Assign(nullptr, 0);
    Servers.clear();
    Version.Clear();
    selected_ = alternative;
}

CodecResult ClientConfigItem::EncodeValue(Writer writer, void* context) const {
    switch (selected_) {
        case kTransportServers:
            return WriteList(Servers, writer, context);
        case kTransportCACert:
            return WriteBytes(Text.Data(), Text.Length(), writer, context);
        case kEngineVersion: {
            int64_t written = 0;
            for (uint32_t value : {Version.VersionMajor, Version.VersionMinor, Version.VersionCrFix}) {
                CodecResult r = varint_write(value, writer, context);
                if (r.status != kCodecDone)
                    return {r.status, written};
                written += r.count;
            }
            return {kCodecDone, written};
        }
        case kEngineVersionWithBuild:
            return Version.Encode(writer, context);
        default:
            return varint_write(Number, writer, context);
    }
}

CodecResult ClientConfigItem::Encode(Writer writer, void* context) const {
    if (selected_ < 1 || selected_ > kLast)
        return varint_write(static_cast<uint64_t>(static_cast<int64_t>(selected_)), writer, context);
    return WriteChoice(
        selected_, [this](Writer w, void* c) { return EncodeValue(w, c); }, writer, context);
}

void ClientInternalItem::ChooseOfflineBasesTimestamp(uint64_t timestamp) {
    Clear();
    selected_ = kOfflineBasesTimestamp;
    timestamp_ = timestamp;
}

void ClientInternalItem::ChooseConfig() {
    Clear();
    selected_ = kConfig;
}

void ClientInternalItem::Clear() {
    selected_ = kNone;
    timestamp_ = 0;
    config_.clear();
    Atom::Clear();
}

CodecResult ClientInternalItem::EncodeValue(Writer writer, void* context) const {
    if (selected_ == kOfflineBasesTimestamp)
        return varint_write(timestamp_, writer, context);
    return WriteList(config_, writer, context);
}

CodecResult ClientInternalItem::Encode(Writer writer, void* context) const {
    if (selected_ == kNone)
        return {kCodecFailed, 0};
    return WriteChoice(
        static_cast<int32_t>(selected_), [this](Writer w, void* c) { return EncodeValue(w, c); }, writer,
        context);
}

}  // namespace dwc
