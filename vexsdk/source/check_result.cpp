/*
 * Records a spam verdict and keeps the service header lines and URLs of a check result up to date.
 * Each setter edits the std::string lists first and then calls MirrorHeaders or MirrorUrls, so any
 * new code that changes these lists needs the same closing call. Framework lists are copied into
 * std::string on the way in.
 */
#include "sdk/check_result.h"

#include <cctype>

namespace vexsdk {
namespace {

std::vector<std::string> Copy(const oxa::vector_t<oxa::string_t>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const oxa::string_t& text : list)
        out.emplace_back(text.c_str(), text.size());
    return out;
}

}  // namespace

void CheckResult::SetSpam(const std::string& new_method, uint16_t new_rating) {
    status = 2;
    error = 0;
    rating = new_rating;
    method = new_method;
    ReplaceServiceHeader("Status", "spam");
    ReplaceServiceHeader("Method", new_method);
    ReplaceServiceHeader("Rate", std::to_string(new_rating));
}

// Compares the "name: " prefix without regard to case and rewrites every line that has it, so
// "status: ok" becomes "Status: spam". A header that is absent is not added.
void CheckResult::ReplaceServiceHeader(const std::string& name, const std::string& value) {
    const std::string prefix = name + ": ";
    for (std::string& line : service_headers) {
        if (line.size() < prefix.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < prefix.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(line[i])) ==
                   std::tolower(static_cast<unsigned char>(prefix[i]));
        }
        if (same)
            line = prefix + value;
    }
    MirrorHeaders();
}

void CheckResult::AddServiceHeader(const std::string& line) {
    service_headers.push_back(line);
    MirrorHeaders();
}

void CheckResult::SetServiceHeaders(const oxa::vector_t<oxa::string_t>& lines) {
    SetServiceHeaders(Copy(lines));
}

void CheckResult::SetServiceHeaders(std::vector<std::string> lines) {
    service_headers = std::move(lines);
    MirrorHeaders();
}

void CheckResult::SetUrls(const oxa::vector_t<oxa::string_t>& list) {
    urls_ = Copy(list);
    MirrorUrls();
}

}  // namespace vexsdk
