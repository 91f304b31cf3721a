#pragma once

// The outcome of one scan, as the checks fill it and the result exports read it.

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace vexsdk {

struct CheckResult {
    enum Kind : uint32_t { kSync = 0, kAsync = 1 };

    explicit CheckResult(Kind result_kind = kSync) : kind(result_kind) {}
    // A copy mirrors its own lists.
    CheckResult(const CheckResult& other)
        : kind(other.kind),
          message_md5(other.message_md5),
          status(other.status),
          error(other.error),
          rating(other.rating),
          method(other.method),
          service_headers(other.service_headers),
          urls_(other.urls_) {
        MirrorHeaders();
        MirrorUrls();
    }
    CheckResult& operator=(const CheckResult&) = delete;

    // Status SPAM with the method and rating, and the "Status", "Method" and "Rate" lines updated.
    void SetSpam(const std::string& new_method, uint16_t new_rating);
    // Every line that starts with "<name>: " (any letter case) becomes "<name>: <value>".
    void ReplaceServiceHeader(const std::string& name, const std::string& value);
    void AddServiceHeader(const std::string& line);
    void SetServiceHeaders(const oxa::vector_t<oxa::string_t>& lines);
    void SetServiceHeaders(std::vector<std::string> lines);
    void SetUrls(const oxa::vector_t<oxa::string_t>& list);

    const std::vector<std::string>& urls() const { return urls_; }
    // Mirror the lists, for the C interface.
    const char* const* header_pointers() const { return header_pointers_.data(); }
    const char* const* url_pointers() const { return url_pointers_.data(); }

    Kind kind;
    // 32 lower-case hex digits; empty when unknown.
    std::string message_md5;
    uint32_t status = 1;  // ERROR until a check sets it
    // The C-interface code that explains an ERROR status.
    uint32_t error = 0;
    uint16_t rating = 0;
    // Empty when no method detected the verdict.
    std::string method;
    // Changed through the operations above, which keep the pointers in step.
    std::vector<std::string> service_headers;

private:
    static void Mirror(const std::vector<std::string>& lines, std::vector<const char*>& pointers) {
        pointers.clear();
        pointers.reserve(lines.size());
        for (const std::string& line : lines) pointers.push_back(line.c_str());
    }
    void MirrorHeaders() { Mirror(service_headers, header_pointers_); }
    void MirrorUrls() { Mirror(urls_, url_pointers_); }

    std::vector<const char*> header_pointers_;
    std::vector<std::string> urls_;
    std::vector<const char*> url_pointers_;
};

}  // namespace vexsdk
