/*
 * Writes the SDK's logging settings as XML to vexlog.conf in the program directory.
 * WriteSdkLogConfig settles the level, builds the whole text in memory and passes it to
 * ReplaceFile, which puts it in place by way of a temporary file.
 */
#include <algorithm>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "VexSettings.h"
#include "SyncedFile.h"
#include "WordCompare.h"

namespace {

void ReplaceFile(const std::filesystem::path& path, const std::string& bytes) {
    using boost::property_tree::xml_parser::xml_parser_error;
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const SyncedWrite outcome = WriteFileSynced(temporary, bytes);
    if (outcome == SyncedWrite::cannotOpen) {
        throw xml_parser_error("cannot open file", path.string(), 0);
    }
    std::error_code error;
    if (outcome == SyncedWrite::written) {
        // The temporary file lies in the same directory, so the rename replaces the old file in
        // one step and a reader does not meet a half-written one.
        std::filesystem::rename(temporary, path, error);
    }
    // A failed write or rename leaves the old file as it was. The exception names the final path
    // and has the type write_xml throws too.
    if (outcome != SyncedWrite::written || error) {
        std::filesystem::remove(temporary, error);
        throw xml_parser_error("write error", path.string(), 0);
    }
}

}  // namespace

void WriteSdkLogConfig(VexSettings& settings, const Config& config) {
    const std::string level = config.getString("as.log_level", "");
    static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
        {"debug", "dbg"}, {"info", "inf"}, {"warn", "wrn"}, {"error", "err"}};
    // "WARN" gives "wrn"; a word not in the table leaves settings.sdkLogLevel at its earlier
    // value, which is then written below.
    for (const auto& [word, sdkLevel] : kLevels) {
        if (SameWordIgnoringCase(level, word)) {
            settings.sdkLogLevel = sdkLevel;
            break;
        }
    }

    boost::property_tree::ptree tree;
    tree.put("Logging.Dir", settings.programDir.string());
    tree.put("Logging.Level", settings.sdkLogLevel);
    tree.put("Logging.CleanOld", "no");
    tree.put("Logging.WriteToSyslog", "no");
    tree.put("Logging.SizeLimit", 0);
    tree.put("Logging.SaveMIMEs.Enable", false);
    tree.put("Logging.SaveMIMEs.MIMEFolder", "./MIME");
    std::ostringstream text;
    boost::property_tree::write_xml(text, tree);
    ReplaceFile(settings.programDir / "vexlog.conf", text.str());
}
