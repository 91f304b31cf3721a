#pragma once

// Packed files for the tests, made with the codec's own packer and header writers, and a host
// serving a counting allocator and a recording tracer.

#include <cstdint>
#include <string>

#include "bundle_io.h"
#include "squeeze_codec.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace bundleio::testing {

inline const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A header over `code`, with its right CRC unless told otherwise.
inline std::string Container(uint32_t unpacked, const std::string& code, uint32_t version = squeeze::kVersion) {
    squeeze::Header header;
    header.version = version;
    header.unpacked_length = unpacked;
    header.packed_length = static_cast<uint32_t>(code.size());
    header.checksum = squeeze::Crc32(Bytes(code), code.size());
    uint8_t head[squeeze::kHeaderSize];
    squeeze::WriteHeader(header, head);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + code;
}

inline std::string Code(std::string stream) {
    struct Sink : squeeze::PackSink {
        bool Write(const uint8_t* bytes, size_t size) override {
            out.append(reinterpret_cast<const char*>(bytes), size);
            return true;
        }
        std::string out;
    } sink;
    squeeze::Scramble(reinterpret_cast<uint8_t*>(stream.data()), stream.size());
    squeeze::Pack(Bytes(stream), stream.size(), sink);
    return sink.out;
}

// The record head with sizes as given, then the name and the data.
inline std::string Record(const std::string& name, const std::string& data, uint32_t data_size) {
    uint8_t head[squeeze::kEntryHeadSize];
    squeeze::WriteEntryHead(data_size, static_cast<uint32_t>(name.size()), head);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + name + data;
}
inline std::string Record(const std::string& name, const std::string& data) {
    return Record(name, data, static_cast<uint32_t>(data.size()));
}

// A packed file over an unpacked entry stream.
inline std::string Squeezed(const std::string& stream) {
    return Container(static_cast<uint32_t>(stream.size()), Code(stream));
}
inline std::string Packed(const std::string& data, const std::string& name = "base.dat") {
    return Squeezed(Record(name, data));
}

inline ByteBuffer Buffer(const std::string& s) {
    ByteBuffer b;
    b.Append(Bytes(s), s.size());
    return b;
}
inline std::string Text(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct Host {
    Host() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }
    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
};

inline oxa::RefPtr<IBundleIo> NewReader(oxa::IServiceLocator* locator) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    oxa::RefPtr<IBundleIo> reader;
    if (GetBundleIoFactory(locator, factory.Out()) == 0) {
        factory->CreateInstance(locator, IBundleIo::iid, reader.OutVoid());
    }
    return reader;
}

// Everything an IIO holds from its current position on.
inline std::string Drain(oxa::IIO* io) {
    std::string out;
    char piece[4096];
    int32_t got = 0;
    while (io->Read(piece, sizeof piece, &got) == 0 && got > 0) out.append(piece, static_cast<size_t>(got));
    return out;
}

}  // namespace bundleio::testing
