#pragma once

// The parsed INI file: sections are children of the root, keys children of their section. A file
// is taken whole or not at all. Keys compare with letter case; a key name cannot hold a dot.

#include <filesystem>
#include <string>

#include <boost/property_tree/ptree.hpp>

class ConfigReader {
public:
    virtual ~ConfigReader() = default;

    // False, with the tree unchanged, when the file cannot be opened or is no valid INI file
    // (a line without "=", an unclosed section name, a section or key twice). Writes nothing.
    bool load(const std::filesystem::path& path);
    bool find(const std::string& key) const;
    // The node's value at the dotted key; null when there is no node. Valid until the next load.
    const std::string* value(const std::string& key) const;

private:
    boost::property_tree::ptree tree_;
};
