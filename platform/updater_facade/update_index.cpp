/*
 * Turns the text of an update index into checked entries. ParseIndex first applies cheap checks to
 * the raw text, then lets TinyXML build the document and tests each file element with
 * IsInstallablePath, ParseSize and IsDigest. One bad element refuses the whole index.
 */
#include "update_index.h"

#include <tinyxml.h>

#include <set>

namespace ufacade {
namespace {

bool ParseSize(const char* text, uint64_t& out) {
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so value never exceeds 2^32 before the next multiplication and
        // cannot overflow 64 bits. The limit itself is accepted.
        if (value > kMaxFileSize) return false;
    }
    out = value;
    return true;
}

bool IsDigest(const char* text) {
    if (!text) return false;
    size_t n = 0;
    for (const char* p = text; *p; ++p, ++n) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    }
    return n == 64;
}

// TinyXML parses recursively: deep nesting is refused before it can exhaust the stack. Counts
// start and end tags only roughly, which is enough for an index two levels deep.
bool NestsTooDeep(std::string_view text) {
    int depth = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '<') {
            const char next = text[i + 1];
            if (next == '/') --depth;
            else if (next != '?' && next != '!' && ++depth > 8) return true;
        } else if (text[i] == '/' && text[i + 1] == '>') {
            --depth;
        }
    }
    return false;
}

}  // namespace

bool IsInstallablePath(std::string_view path) {
    if (!(path.starts_with("core/") || path.starts_with("data/"))) return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    size_t at = 0;
    // The "<=" matters for a trailing slash: in "core/" the position reaches 5, the length, and
    // the empty last component is refused. With "<" the loop would end and accept it.
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const std::string_view component = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return true;
}

oxa::result_t ParseIndex(std::string_view text, std::vector<IndexEntry>& out) {
    constexpr oxa::result_t kBad = oxa::result::BasesCorrupted;
    // Entries read before a bad one stay in out, so callers may use it only after NoError.
    out.clear();
    if (text.size() > kMaxIndexSize || text.find('\0') != std::string_view::npos || NestsTooDeep(text)) return kBad;
    // TinyXML needs terminated text, which a string_view does not promise.
    const std::string copy(text);
    TiXmlDocument document;
    document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error()) return kBad;
    const TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "index") return kBad;
    std::set<std::string> seen;
    for (const TiXmlElement* file = root->FirstChildElement(); file; file = file->NextSiblingElement()) {
        if (file->ValueStr() != "file") return kBad;
        IndexEntry entry;
        const char* path = file->Attribute("path");
        if (!path || !IsInstallablePath(path) || !ParseSize(file->Attribute("size"), entry.size) ||
            !IsDigest(file->Attribute("sha256"))) {
            return kBad;
        }
        entry.path = path;
        entry.sha256 = file->Attribute("sha256");
        // Compares exact bytes, so "core/a" and "core/A" count as different paths.
        if (!seen.insert(entry.path).second) return kBad;
        out.push_back(std::move(entry));
    }
    return oxa::result::NoError;
}

}  // namespace ufacade
