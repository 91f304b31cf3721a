#pragma once

// The stand-in's settings: "updater.conf" in the self-update folder, one "key=value" a line.
//   servers=<folder or http(s) URL>   repeatable; the sources of kind 2, tried in order
//   public_key=<PEM file>             the index must then carry a valid signature
//   ca_file=<PEM file>                trusted beside the system's certificates
//   target=<text>                     the target filter value
//   low_speed_seconds=<n>             an http(s) transfer slower than one byte a second for this
//                                     long is given up (default 30)
// Unknown keys, blank lines and lines starting with '#' are ignored.

#include <string>
#include <vector>

#include "oxa/rtl/object.h"

namespace ufacade {

struct FacadeConfig {
    std::vector<std::string> servers;
    std::string public_key;
    std::string ca_file;
    std::string target;
    long low_speed_seconds = 30;
};

FacadeConfig ParseConfig(const std::string& text);

// "%SelfUpdateFolder%" through the SDK's environment service; empty when it cannot be expanded.
std::string SelfUpdateFolder(oxa::IServiceLocator* locator);
// The settings of the self-update folder; a missing file gives the defaults.
FacadeConfig LoadConfig(oxa::IServiceLocator* locator);

}  // namespace ufacade
