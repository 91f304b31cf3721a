/*
 * Reads the settings file from the self-update folder into a FacadeConfig. LoadConfig asks the
 * environment service for the folder, reads a bounded part of the file and hands the text to
 * ParseConfig, which needs no locator or file. Nothing here reports an error: what cannot be found
 * or understood leaves the defaults in place.
 */
#include "facade_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/string.h"
#include "updater/updater_interfaces.h"

namespace ufacade {
namespace {

using IEnvironment = ::updater::IUpdaterEnvironment;

constexpr size_t kMaxConfigSize = 64 * 1024;

}  // namespace

FacadeConfig ParseConfig(const std::string& text) {
    FacadeConfig config;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Files with CRLF line ends would otherwise leave a '\r' at the end of each value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits, so a value may contain more of them: "target=a=b" gives
        // "a=b". Blanks are not trimmed, so "target =a" has an unknown key.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Each "servers" line adds an entry in file order; for the other keys a later line
        // replaces an earlier one.
        if (key == "servers") {
            if (!value.empty()) config.servers.push_back(value);
        } else if (key == "public_key") {
            config.public_key = value;
        } else if (key == "ca_file") {
            config.ca_file = value;
        } else if (key == "target") {
            config.target = value;
        } else if (key == "low_speed_seconds") {
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // The whole value must be a number from 1 to 3600. "30s", "0" and "4000" all leave the
            // previous setting.
            if (end != value.c_str() && *end == '\0' && seconds > 0 && seconds <= 3600) config.low_speed_seconds = seconds;
        }
    }
    return config;
}

std::string SelfUpdateFolder(oxa::IServiceLocator* locator) {
    oxa::RefPtr<IEnvironment> environment;
    if (!locator || oxa::Failed(oxa::GetService(locator, environment)) || !environment) return {};
    oxa::u16string_t expanded;
    if (oxa::Failed(environment->Expand(u"%SelfUpdateFolder%", &expanded))) return {};
    std::string folder;
    if (oxa::Failed(oxa::Utf16ToUtf8Converter::Convert(expanded.begin(), expanded.end(), folder))) return {};
    return folder;
}

FacadeConfig LoadConfig(oxa::IServiceLocator* locator) {
    const std::string folder = SelfUpdateFolder(locator);
    // Without this return, an empty folder would make the path below "/updater.conf" in the root.
    if (folder.empty()) return {};
    std::ifstream file(folder + "/updater.conf", std::ios::binary);
    if (!file) return {};
    std::string text(kMaxConfigSize + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    // An oversized file is read no further than the limit: the settings are a few lines.
    if (text.size() > kMaxConfigSize) text.resize(kMaxConfigSize);
    return ParseConfig(text);
}

}  // namespace ufacade
