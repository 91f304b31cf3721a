/*
 * Turns a configured location into an UpdateSource: http and https go to the HTTP source, ftp is
 * refused, and an existing folder is served by FolderSource. Callers then fetch files by relative
 * path under a size limit, without knowing which kind they hold. RedactedLocation gives a form of
 * a location with its credentials masked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "http_source.h"
#include "update_index.h"
#include "update_source.h"
#include "updater/updater_interfaces.h"

namespace ufacade {
namespace {

// Only `text` is lowered, so `prefix` must be given in lower case. A text shorter than the prefix
// does not match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

class FolderSource final : public UpdateSource {
public:
    explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

    std::string Fetch(const std::string& relative, uint64_t limit) override {
        const std::string path = folder_ + "/" + relative;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw SourceError{updater::code::NoSourceFile, "cannot open " + path};
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                throw SourceError{updater::code::NoSourceFile, "cannot read " + path};
            }
            if (n == 0) break;
            // Tested before appending, so the result never grows past the limit. A file of exactly
            // `limit` bytes passes; with a limit of 100, a 150-byte file throws.
            if (bytes.size() + static_cast<size_t>(n) > limit) {
                ::close(fd);
                throw SourceError{oxa::result::BasesCorrupted, path + " is longer than listed"};
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return bytes;
    }

    // A local folder counts as authentic, so ReadVerifiedIndex accepts its index without a
    // configured key.
    bool authentic_transport() const override { return true; }

private:
    std::string folder_;
};

}  // namespace

std::string RedactedLocation(const std::string& location) {
    const size_t scheme = location.find("://");
    if (scheme == std::string::npos) return location;
    const size_t from = scheme + 3;
    const size_t end = location.find_first_of("/?#", from);
    const size_t at = location.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < from) return location;
    return location.substr(0, from) + "***" + location.substr(at);
}

std::unique_ptr<UpdateSource> OpenSource(const std::string& location, const FacadeConfig& config,
                                         oxa::IServiceLocator* locator) {
    if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://")) {
        return MakeHttpSource(location, config, locator);
    }
    if (StartsWithNoCase(location, "ftp:")) throw SourceError{oxa::result::NotSupported, "ftp sources are not served"};
    struct stat status {};
    // stat follows links, so a link to a folder is accepted as a source.
    if (location.empty() || ::stat(location.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw SourceError{updater::code::NoSourceFile, "no source folder " + location};
    }
    return std::make_unique<FolderSource>(location);
}

}  // namespace ufacade
