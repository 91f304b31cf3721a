#pragma once

// Splits a URL into its eight parts by plain separator searches, resolves a relative reference
// against it, normalises the path and composes the text again. Not a validating parser: only an
// unreadable port fails. Used to make image and frame addresses absolute.
//
// The port is a signed 16-bit number (32768 fails; -1 composes as 65535), and a "../" reference is
// appended to the whole base path before normalising, so "../x.png" against "/dir/page.html" gives
// "/dir/x.png".

#include <cstdint>
#include <ostream>
#include <string>

namespace ap {

// The path rules of UrlSplitter::NormalizePath on any text: "/./" and "//" become "/", a leading
// "./" or "../" loses its dots, and each "/../" removes the segment before it.
void NormalizeUrlPath(std::string& path);

class UrlSplitter {
public:
    enum Index : uint32_t { SCHEME, USER, PASS, HOST, PORT, PATH, REQUEST, ANCHOR, kParts };

    // Throws std::runtime_error "Invalid port in url: <url>".
    static UrlSplitter Split(const std::string& url);

    std::string Compose() const;
    void Resolve(const std::string& ref);
    void NormalizePath();

    bool Has(uint32_t index) const { return index < kParts && (present_ & (1u << index)) != 0; }
    // The port as decimal digits.
    std::string Part(uint32_t index) const;
    uint16_t Port() const { return port_; }
    uint32_t Presence() const { return present_; }
    void Dump(std::ostream& out) const;

private:
    void Set(uint32_t index, std::string value);
    void SplitRest(const std::string& rest, size_t slash, size_t question, size_t hash, const std::string& url);
    void SetRequestAndAnchor(const std::string& text, size_t from);
    void ResolvePath(const std::string& ref);

    std::string parts_[kParts];
    uint16_t port_ = 0;
    uint32_t present_ = 0;
};

}  // namespace ap
