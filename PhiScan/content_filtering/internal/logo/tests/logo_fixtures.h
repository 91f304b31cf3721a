#pragma once

// Image bytes for the logo tests: images drawn by ImageMagick, hostile
// headers written here with the formats' own checksums, and logo bases from make_logo_bases.py.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <zlib.h>

#include "internal/logo/image_provider.h"
#include "internal/logo/logo_types.h"
#include "memory_image_data.h"
#include "pack.h"
#include "testing/temp_dir.h"

namespace logotest {

inline std::shared_ptr<ap::logo::ImageDataProviderI> Data(std::string bytes) {
    return std::make_shared<MemoryImageData>(std::move(bytes));
}

// Readers that note their letter in `calls` before decoding, to show which of them ran.
inline std::string& ReaderCalls() {
    static std::string calls;
    return calls;
}
inline gdImagePtr CountGif(gdIOCtxPtr io) { return ReaderCalls() += 'G', gdImageCreateFromGifCtx(io); }
inline gdImagePtr CountPng(gdIOCtxPtr io) { return ReaderCalls() += 'P', gdImageCreateFromPngCtx(io); }
inline gdImagePtr CountJpeg(gdIOCtxPtr io) { return ReaderCalls() += 'J', gdImageCreateFromJpegCtx(io); }
inline const ap::logo::ImageReaders kCountingReaders{CountGif, CountPng, CountJpeg};

// `convert` with `arguments`, written as `output` (a format prefix such as "gif:" allowed); cached.
inline const std::string& Convert(const std::string& arguments, const std::string& output) {
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = arguments + "|" + output;
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    vextest::TempDir dir;
    const auto colon = output.find(':');
    const std::string file = (dir / "image").string();
    const std::string target = colon == std::string::npos ? file + "." + output : output + file;
    aptest::CommandOutput("convert " + arguments + " '" + target + "' 2>&1");
    return made.emplace(key, vextest::ReadFile(file + (colon == std::string::npos ? "." + output : ""))).first->second;
}

// The 100 x 80 fixture: a #102030 rectangle from (30, 20) to (50, 40) on white.
inline const std::string& Rectangle(const std::string& output) {
    return Convert("-size 100x80 xc:white +antialias -fill '#102030' -draw 'rectangle 30,20 50,40'", output);
}
inline const std::string& Plain(uint32_t width, uint32_t height, const std::string& output) {
    return Convert("-size " + std::to_string(width) + "x" + std::to_string(height) + " xc:white", output);
}

inline std::string Big32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string Chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return Big32(static_cast<uint32_t>(data.size())) + body +
           Big32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Headers that declare a size and carry a little pixel data after them.
inline std::string PngHeader(uint32_t width, uint32_t height) {
    std::string ihdr = Big32(width) + Big32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    std::string raw(64, '\0');
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", packed) + Chunk("IEND", "");
}
inline std::string GifHeader(uint32_t width, uint32_t height) {
    auto le = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    return "GIF89a" + le(width) + le(height) + std::string("\x80\x00\x00", 3) + std::string(6, '\0') + "," +
           le(0) + le(0) + le(width) + le(height) + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}
// An Exif segment first, so that only a marker walk finds the frame header; `junk` goes between
// the segments, where the JPEG library passes over it.
inline std::string JpegHeader(uint32_t width, uint32_t height, const std::string& junk = "") {
    auto be = [](uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
    return std::string("\xFF\xD8\xFF\xE1", 4) + be(8) + std::string("Exif\0\0", 6) + junk + std::string("\xFF\xC0", 2) + be(11) + "\x08" +
           be(height) + be(width) + std::string("\x01\x01\x11\x00", 4) + std::string("\xFF\xD9", 2);
}

// The default logo bases, or one network from a JSON description.
inline std::string LogoBase(const std::string& name) {
    vextest::TempDir dir;
    aptest::CommandOutput("python3 '" MAKE_LOGO_BASES "' -o '" + dir.path().string() + "'");
    return vextest::ReadFile(dir / name);
}
inline std::string Network(const std::string& json, bool final_space = true) {
    vextest::TempDir dir;
    const auto network = dir.Write("network.json", json);
    aptest::CommandOutput("python3 '" MAKE_LOGO_BASES "' --network '" + network.string() + "' -o '" +
                          (dir / "net").string() + "'" + (final_space ? "" : " --no-final-space"));
    return vextest::ReadFile(dir / "net");
}

}  // namespace logotest
