/*
 * Checks the codec from both sides: hand-built byte streams pin the exact code layout for Unpack,
 * and a varied corpus is packed and unpacked again to compare the bytes. Further tests damage one
 * header field, entry head or stream at a time and expect the matching refusal. PackAll and
 * UnpackTo wrap the codec calls for the stream tests, with VectorSink collecting what Pack writes.
 */
#include "squeeze_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends each call's bytes, because Pack may deliver its output in several pieces.
struct VectorSink final : squeeze::PackSink {
    Bytes bytes;
    bool Write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

Bytes PackAll(const Bytes& input) {
    VectorSink sink;
    EXPECT_TRUE(squeeze::Pack(input.data(), input.size(), sink));
    return sink.bytes;
}

// Unpack succeeds only if the stream yields exactly size bytes, so the caller must know the
// unpacked length.
bool UnpackTo(const Bytes& packed, size_t size, Bytes* out) {
    out->assign(size, 0);
    return squeeze::Unpack(packed.data(), packed.size(), out->data(), size);
}

TEST(SqueezeCodec, CrcIsTheStandardOne) {
    const char* check = "123456789";
    EXPECT_EQ(squeeze::Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    // With size 0 the loop in Crc32 never runs, so the null pointer is not touched and the
    // starting value 0 comes back.
    EXPECT_EQ(squeeze::Crc32(nullptr, 0), 0u);
}

TEST(SqueezeCodec, HandBuiltStreams) {
    struct Case {
        const char* what;
        Bytes packed;
        Bytes expected;
    };
    // The two bytes form the word 0x3FFF, whose lowest 14 bits are ones.
    Bytes straddle = {0xFF, 0x3F};  // 14 literals, then "0 0" as the last two bits of the word
    for (char c = 'a'; c <= 'n'; ++c) {
        straddle.push_back(static_cast<uint8_t>(c));
    }
    // x and y come from the next word, read before the distance byte: length 4, distance 1.
    straddle.insert(straddle.end(), {0x09, 0x00, 0xFF, 0xFF, 0x00, 0x00});
    Bytes straddle_out(reinterpret_cast<const uint8_t*>("abcdefghijklmnnnnn"),
                       reinterpret_cast<const uint8_t*>("abcdefghijklmnnnnn") + 18);
    // Control bits read from the lowest up. In the 256-byte case 0x15 gives 1 (literal), 0 1 (long
    // match), 0 1 (end); FF F8 is distance 8192 - 8191 = 1, and the extra byte FF is length 256.
    const Case cases[] = {
        {"literal then end", {0x05, 0x00, 0x41, 0xFF, 0x00, 0x00}, {0x41}},
        {"256-byte match at distance 1", {0x15, 0x00, 0x41, 0xFF, 0xF8, 0xFF, 0xFF, 0x00, 0x00}, Bytes(257, 0x41)},
        // 1 (B), 0 1 with c = 1 (no effect), 1 (C), 0 1 end: bits 1,0,1,1,0,1 = 0x2D
        {"code with no effect", {0x2D, 0x00, 0x42, 0x00, 0x00, 0x01, 0x43, 0xFF, 0x00, 0x00}, {0x42, 0x43}},
        {"short match straddling two words", straddle, straddle_out},
        // 1 1 (A B), 0 1 with hi & 7 = 1: length 3 at distance 8192 - (256 * 31 + 254) = 2, then end.
        {"long match of 3 repeating", {0x2B, 0x00, 0x41, 0x42, 0xFE, 0xF9, 0xFF, 0x00, 0x00},
         {0x41, 0x42, 0x41, 0x42, 0x41}},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(UnpackTo(c.packed, c.expected.size(), &out)) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// Each stream must fail for the size given with it. With room for 100 bytes, the literal leaves 99
// and the 256-byte match does not fit; with a claimed size of 2, the end code arrives after only
// one byte.
TEST(SqueezeCodec, UnpackRefusesBadCode) {
    struct Case {
        const char* what;
        Bytes packed;
        size_t size;
    } cases[] = {
        {"more output than room", {0x15, 0x00, 0x41, 0xFF, 0xF8, 0xFF, 0xFF, 0x00, 0x00}, 100},
        {"less output than claimed", {0x05, 0x00, 0x41, 0xFF, 0x00, 0x00}, 2},
        {"match before the start", {0x02, 0x00, 0xFF, 0xF8, 0x04}, 5},
        {"short match before the start", {0x00, 0x00, 0xFF}, 2},
        {"no end code", {0x01, 0x00, 0x41}, 1},
        {"data byte missing", {0x05, 0x00, 0x41, 0xFF, 0x00}, 1},
        {"single byte", {0x01}, 1},
    };
    // In "no end code" the zero bits after the literal read as a short match whose distance byte
    // is absent. In "data byte missing" the output is already complete, so only the failed() check
    // before the extra byte is used keeps the absent byte from counting as the end code.
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_FALSE(UnpackTo(c.packed, c.size, &out)) << c.what;
    }
}

TEST(SqueezeCodec, EndCodeAndLastWordLayout) {
    // An empty stream is the end code alone: bits 0 1 in the first word, then FF 00 00.
    EXPECT_EQ(PackAll({}), (Bytes{0x02, 0x00, 0xFF, 0x00, 0x00}));
    // One byte: a literal and the end code.
    EXPECT_EQ(PackAll({0x41}), (Bytes{0x05, 0x00, 0x41, 0xFF, 0x00, 0x00}));
}

// A file that cannot be opened yields an empty vector, not an error.
Bytes ReadWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SqueezeCodec, RoundTripsAreByteExact) {
    // The fixed seed makes the random inputs the same on every run.
    std::mt19937 rng(17);
    std::vector<std::pair<std::string, Bytes>> corpus;
    for (const char* program : {"/usr/bin/true", "/usr/bin/env", "/usr/bin/cmp"}) {
        Bytes bytes = ReadWholeFile(program);
        // Programs absent from this machine are left out, so the corpus can differ between hosts.
        if (!bytes.empty()) {
            corpus.emplace_back(program, bytes);
        }
    }
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) {
        text += "line " + std::to_string(i * 7919 % 1000) + ": the quick brown fox jumps over the lazy dog\n";
    }
    corpus.emplace_back("text", Bytes(text.begin(), text.end()));
    corpus.emplace_back("empty", Bytes());
    // One byte below, at and above the packer's block size, then two blocks and a byte. A last
    // block of one byte is too short for a match and must become a literal.
    for (size_t size : {size_t{17663}, size_t{17664}, size_t{17665}, size_t{2 * 17664 + 1}}) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>((i % 251) ^ (i / 300));  // matches that cross block edges
        }
        corpus.emplace_back("block edge " + std::to_string(size), bytes);
    }
    // Nearly all 256-byte matches, the densest code the packer makes, so it comes closest to the
    // UnpackedLengthPossible bound. The packed form also exceeds 65536 bytes, which makes
    // CodeWriter flush midway.
    corpus.emplace_back("10 MB of zeros", Bytes(10u << 20, 0));
    Bytes random(1u << 20);
    for (auto& b : random) {
        // Mostly literals, so the packed form is larger than the input.
        b = static_cast<uint8_t>(rng());
    }
    corpus.emplace_back("1 MB random", random);
    Bytes runs;  // long matches at every distance up to the window
    for (int i = 0; i < 40000; ++i) {
        runs.push_back(static_cast<uint8_t>(rng() % 4));
    }
    corpus.emplace_back("small alphabet", runs);

    for (const auto& [name, input] : corpus) {
        Bytes packed = PackAll(input);
        EXPECT_TRUE(squeeze::UnpackedLengthPossible(input.size(), packed.size())) << name;
        Bytes out;
        // Stops the test on failure, since out would then hold only part of the data.
        ASSERT_TRUE(UnpackTo(packed, input.size(), &out)) << name;
        EXPECT_TRUE(out == input) << name;
    }
}

TEST(SqueezeCodec, HeaderChecksInReaderOrder) {
    Bytes payload = PackAll({1, 2, 3});
    squeeze::Header header;
    header.unpacked_length = 3;
    header.packed_length = static_cast<uint32_t>(payload.size());
    header.checksum = squeeze::Crc32(payload.data(), payload.size());
    Bytes file(squeeze::kHeaderSize);
    squeeze::WriteHeader(header, file.data());
    file.insert(file.end(), payload.begin(), payload.end());

    squeeze::Header read;
    EXPECT_EQ(squeeze::ReadHeader(file.data(), file.size(), &read), squeeze::HeaderStatus::kOk);
    EXPECT_EQ(read.unpacked_length, 3u);
    EXPECT_EQ(read.header_length, 24u);
    EXPECT_EQ(squeeze::ReadHeader(file.data(), 23, &read), squeeze::HeaderStatus::kNotSqueezed);

    // Overwrites one header field in a copy and leaves the payload intact. The value is copied in
    // host byte order, which matches the format on a little-endian machine.
    auto with = [&](size_t offset, uint32_t value) {
        Bytes copy = file;
        std::memcpy(copy.data() + offset, &value, 4);
        return squeeze::ReadHeader(copy.data(), copy.size(), &read);
    };
    EXPECT_EQ(with(0, 0x454C4946), squeeze::HeaderStatus::kNotSqueezed);  // "FILE"
    EXPECT_EQ(with(4, 2), squeeze::HeaderStatus::kBadVersion);
    // Claims one byte more than the file holds, which is refused before the checksum is computed.
    EXPECT_EQ(with(16, header.packed_length + 1), squeeze::HeaderStatus::kBroken);
    EXPECT_EQ(with(20, header.checksum ^ 1), squeeze::HeaderStatus::kBadChecksum);
    // The checksum covers only the payload, so it still matches and the length bound decides: 8
    // packed bytes allow at most (8 / 3 + 1) * 256 = 768.
    EXPECT_EQ(with(12, 0xFFFFFFFF), squeeze::HeaderStatus::kBroken);
}

TEST(SqueezeCodec, EntryWalk) {
    Bytes stream(12);
    // The data length comes first in the head, but the name's bytes come first in the stream.
    squeeze::WriteEntryHead(3, 2, stream.data());
    stream.insert(stream.end(), {'a', 'b', 'x', 'y', 'z'});
    size_t offset = 0;
    squeeze::EntryView entry;
    ASSERT_EQ(squeeze::NextEntry(stream.data(), stream.size(), &offset, &entry), squeeze::EntryStatus::kEntry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.name), entry.name_length), "ab");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data), entry.data_length), "xyz");
    // The first call moved offset to 12 + 2 + 3 = 17, exactly the stream size, which is the only
    // position reported as the end.
    EXPECT_EQ(squeeze::NextEntry(stream.data(), stream.size(), &offset, &entry), squeeze::EntryStatus::kEnd);

    auto broken = [&](Bytes s) {
        size_t at = 0;
        return squeeze::NextEntry(s.data(), s.size(), &at, &entry) == squeeze::EntryStatus::kBroken;
    };
    // 16 bytes leave 4 after the head; the name takes 2, so 3 data bytes do not fit.
    EXPECT_TRUE(broken(Bytes(stream.begin(), stream.end() - 1)));  // data runs past the end
    EXPECT_TRUE(broken(Bytes(stream.begin(), stream.begin() + 11)));  // head cut
    Bytes bad_magic = stream;
    bad_magic[0] = 'f';
    EXPECT_TRUE(broken(bad_magic));
    Bytes huge_name = stream;
    // A name length this close to 2^32 would wrap if added to the head size in 32 bits; comparing
    // it with the 5 bytes left refuses it.
    squeeze::WriteEntryHead(0, 0xFFFFFFF0u, huge_name.data());
    EXPECT_TRUE(broken(huge_name));
}

TEST(SqueezeCodec, ScrambleIsAnInvolution) {
    Bytes bytes = {0, 1, 2, 0xFF};
    squeeze::Scramble(bytes.data(), bytes.size());
    // The first byte is 0, and 0 XOR the scramble byte is the scramble byte itself.
    EXPECT_EQ(bytes[0], squeeze::kScrambleByte);
    squeeze::Scramble(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (Bytes{0, 1, 2, 0xFF}));
}

}  // namespace
