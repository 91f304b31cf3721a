/*
 * Lets the C++ tests compare blocks with a separate Python implementation: bytes travel as hex
 * text, the script runs through a shell pipe, and its output comes back as a string or as name and
 * value pairs.
 */
#include "python_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace listtest {

std::string Hex(const void* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<uint8_t> Unhex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Stops before an unpaired last digit, so "0a1" gives the single byte 10.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string RunBlocks(const std::string& arguments, const std::string& input) {
    vextest::TempDir dir;
    // A pipe opened for reading carries only the script's output, so its input has to come from a
    // file by redirection.
    auto in = dir.Write("input", input);
    std::string command =
        "python3 " + vextest::FixturePath("list_blocks.py").string() + " " + arguments + " < " + in.string();
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the script; a non-zero exit fails the test.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::map<std::string, std::string> ReadHeader(const void* block, size_t size) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(RunBlocks("header", Hex(block, size) + "\n"));
    std::string name, value;
    while (lines >> name >> value) fields[name] = value;
    return fields;
}

}  // namespace listtest
