#pragma once

// Runs the independent Python writer and reader of the list blocks (tests/data/list_blocks.py).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace listtest {

std::string Hex(const void* bytes, size_t size);
std::vector<uint8_t> Unhex(const std::string& hex);
// The script's output for the mode, arguments and standard input.
std::string RunBlocks(const std::string& arguments, const std::string& input);
// The header fields the script reads from a user-list block.
std::map<std::string, std::string> ReadHeader(const void* block, size_t size);

}  // namespace listtest
