/*
 * Turns SDK numbers into the names of their constants by array lookup. Three tables, indexed
 * directly by the number, share the Lookup template; each public function supplies its table and
 * the text for a number without a name.
 */
#include "SdkCodeNames.h"

#include <array>
#include <string_view>

namespace {

// The position is the code, so entries cannot be moved or dropped: the four empty ones hold 12 to
// 15 and keep VEX_E_TIMEOUT at 16.
constexpr std::array<std::string_view, 25> kResultNames = {
    "VEX_S_OK", "VEX_S_TRUE", "VEX_S_FALSE", "VEX_S_NOTHING_TO_UPDATE", "VEX_E_FAILED",
    "VEX_E_NOT_SUPPORTED", "VEX_E_BAD_PARAMETER", "VEX_E_NOT_INITIALIZED", "VEX_E_NO_MEMORY", "VEX_E_IO",
    "VEX_E_BASES_CORRUPTED", "VEX_E_CANCELED", "", "", "", "",
    "VEX_E_TIMEOUT", "VEX_E_ALREADY_INITIALIZED", "VEX_E_FILE_NOT_FOUND", "VEX_E_ACCESS_DENIED",
    "VEX_E_SCANNING_QUEUE_FULL", "VEX_E_SERVICE_DISABLED", "VEX_E_ALREADY_STARTED",
    "VEX_E_BASES_INVALID_SIGNATURE", "VEX_E_UPDATE_FAILED"};

constexpr std::array<std::string_view, 9> kStatusNames = {
    "VEX_STATUS_NOT_SPAM", "VEX_STATUS_ERROR", "VEX_STATUS_SPAM", "VEX_STATUS_PROBABLE",
    "VEX_STATUS_AUTO_RESPONDER", "VEX_STATUS_BLACKLISTED", "VEX_STATUS_TRUSTED_SOURCE",
    "VEX_STATUS_MASS_MAIL", "VEX_STATUS_QUARANTINED"};

// Positions 4 to 7 are empty, which keeps VEX_EVENT_PROXY_CONNECTION_FAILED at 8.
constexpr std::array<std::string_view, 10> kEventNames = {
    "VEX_EVENT_INVALID", "VEX_EVENT_DATABASES_UPDATED", "VEX_EVENT_DATABASES_UPDATE_FAILED",
    "VEX_EVENT_NOTHING_TO_UPDATE", "", "", "", "", "VEX_EVENT_PROXY_CONNECTION_FAILED",
    "VEX_EVENT_PROXY_AUTHORIZATION_FAILED"};

// Empty entries are the numbers the SDK reserves.
template <std::size_t N>
std::string Lookup(const std::array<std::string_view, N>& names, uint32_t value, std::string_view fallback) {
    // The range test must come first, as indexing past the array is undefined. Result code 14 is
    // in range but empty, so it gets the fallback just as 25 does.
    if (value < names.size() && !names[value].empty()) {
        return std::string(names[value]);
    }
    return std::string(fallback);
}

}  // namespace

std::string ResultCodeName(uint32_t code) { return Lookup(kResultNames, code, "Unknown result"); }

std::string StatusName(uint32_t status) { return Lookup(kStatusNames, status, "Unknown status"); }

std::string EventCodeName(uint32_t code) { return Lookup(kEventNames, code, "Unknown event"); }
