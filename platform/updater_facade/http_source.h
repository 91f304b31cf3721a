#pragma once

#include <memory>
#include <string>

#include "update_source.h"

namespace ufacade {

// Over libcurl: http and https only (redirects too), certificates always verified against the
// system's trust and the configured CA file, status 200 only, the proxy from the SDK's provider.
std::unique_ptr<UpdateSource> MakeHttpSource(const std::string& base, const FacadeConfig& config,
                                             oxa::IServiceLocator* locator);

}  // namespace ufacade
