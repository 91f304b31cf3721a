/*
 * Parses an INI file into a property tree and looks nodes up by dotted key.
 */
#include "ConfigReader.h"

#include <boost/property_tree/ini_parser.hpp>

namespace {

boost::property_tree::ptree::path_type DottedPath(const std::string& key) {
    return boost::property_tree::ptree::path_type(key, '.');
}

}  // namespace

bool ConfigReader::load(const std::filesystem::path& path) {
    boost::property_tree::ptree loaded;
    try {
        boost::property_tree::ini_parser::read_ini(path.string(), loaded);
    } catch (const std::exception&) {
        return false;
    }
    // Reached only after a complete parse, since read_ini throws on failure and fills the local
    // tree, never tree_.
    tree_.swap(loaded);
    return true;
}

bool ConfigReader::find(const std::string& key) const {
    // Tests for the node, not its text, so an empty value is found too.
    return static_cast<bool>(tree_.get_child_optional(DottedPath(key)));
}

const std::string* ConfigReader::value(const std::string& key) const {
    const auto node = tree_.get_child_optional(DottedPath(key));
    return node ? &node->data() : nullptr;
}
