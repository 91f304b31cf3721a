#pragma once

// Where an update comes from: a local folder or an http(s) base address. Every read is bounded
// by the size the caller expects; failures throw SourceError with the updater's code.

#include <cstdint>
#include <memory>
#include <string>

#include "facade_config.h"
#include "oxa/rtl/object.h"

namespace ufacade {

struct SourceError {
    oxa::result_t code;
    std::string text;
};

class UpdateSource {
public:
    virtual ~UpdateSource() = default;
    // The bytes of `relative` below the source, at most `limit` of them (more is a failure).
    virtual std::string Fetch(const std::string& relative, uint64_t limit) = 0;
    // False for plain http, whose bytes anyone on the way may have changed.
    virtual bool authentic_transport() const = 0;
};

// The location as traces and records show it: the user and password of an address become "***".
std::string RedactedLocation(const std::string& location);

// A location with "http://" or "https://" is an address, "ftp:" is refused (0x80000042), anything
// else a folder.
std::unique_ptr<UpdateSource> OpenSource(const std::string& location, const FacadeConfig& config,
                                         oxa::IServiceLocator* locator);

}  // namespace ufacade
