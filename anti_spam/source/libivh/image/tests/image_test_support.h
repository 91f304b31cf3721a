#pragma once

// Fixture reading and the outside tools the image tests compare against.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace ivhtest {

inline std::string DataPath(const std::string& name) {
    return std::string(VEX_TEST_DATA_DIR) + "/" + name;
}

inline std::vector<uint8_t> ReadPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("no file " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> ReadFixture(const std::string& name) {
    return ReadPath(DataPath(name));
}

// The standard output of a shell command.
inline std::vector<uint8_t> RunTool(const std::string& command) {
    std::vector<uint8_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    pclose(pipe);
    return out;
}

// ImageMagick's RGB pixels turned grey with the containers' weights.
inline std::vector<uint8_t> MagickGrey(const std::string& path_and_options) {
    const std::vector<uint8_t> rgb = RunTool("convert " + path_and_options + " -depth 8 rgb:-");
    std::vector<uint8_t> grey(rgb.size() / 3);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<uint8_t>((77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2]) >> 8);
    return grey;
}

// An image made by ImageMagick's convert with the arguments given, written to the output name.
inline std::vector<uint8_t> MakeImage(const std::string& arguments, const std::string& name);

inline std::string TempPath(const std::string& name) {
    return std::string(VEX_TEST_BINARY_DIR) + "/" + name;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> MakeImage(const std::string& arguments, const std::string& name) {
    const std::string path = TempPath(name);
    RunTool("convert " + arguments + " " + path);
    return ReadPath(path);
}

// A GIF of the given screen with one frame placed by the caller; the frame's pixels are all 0.
inline std::vector<uint8_t> CraftedGif(uint16_t screen_w, uint16_t screen_h, uint16_t left, uint16_t top, uint16_t w,
                                uint16_t h) {
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    const auto u16 = [&](uint16_t v) {
        g.push_back(v & 0xFF);
        g.push_back(v >> 8);
    };
    u16(screen_w);
    u16(screen_h);
    g.insert(g.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C});
    u16(left);
    u16(top);
    u16(w);
    u16(h);
    g.insert(g.end(), {0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    return g;
}

}  // namespace ivhtest
