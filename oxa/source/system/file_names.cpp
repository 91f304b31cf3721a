/*
 * Matches UTF-16 path names against wildcard masks, and holds small helpers for file status and
 * path building. A match cuts both name and mask at their last slash, tests the file part first,
 * then compares the directories component by component, so a wildcard never crosses a slash. The
 * pieces are views into the caller's strings, which must outlive the match.
 */
#include "oxa/system/file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "oxa/rtl/conversion.h"

namespace oxa {
namespace {

// The mask byte is sign extended, so a byte from 0x80 up becomes negative and equals no UTF-16
// unit. Literal matches are therefore ASCII only and case sensitive; other characters need a
// wildcard.
bool SameCharacter(char mask, char16_t unit) {
    return static_cast<int>(static_cast<signed char>(mask)) == static_cast<int>(unit);
}

// The wildcard walk with one backtracking point: a mismatch after a "*" lets that "*" take one more
// character and resumes after it.
bool MatchComponent(std::u16string_view name, std::string_view mask) {
    size_t n = 0;
    size_t m = 0;
    size_t star = std::string_view::npos;
    size_t mark = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            star = m++;
            mark = n;
        } else if (m < mask.size() && (mask[m] == '?' || SameCharacter(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (star != std::string_view::npos) {
            m = star + 1;
            // With name "aab" and mask "*ab", the second "a" fails against "b"; the star then
            // takes the first "a" and the match restarts at index 1 and succeeds.
            n = ++mark;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

bool MatchFilePart(std::u16string_view name, std::string_view mask) {
    if (name.empty()) return mask.empty();
    // The shortcut makes "*.*" accept names without a dot, such as "Makefile", which
    // MatchComponent would reject.
    if (mask == "*" || mask == "*.*") return true;
    return MatchComponent(name, mask);
}

// Components of a directory portion that ends in "/"; an absolute one starts with an empty one.
template <typename View>
std::vector<View> SplitDirectory(View directory) {
    std::vector<View> components;
    size_t start = 0;
    for (size_t i = 0; i < directory.size(); ++i) {
        if (directory[i] == '/') {
            components.push_back(directory.substr(start, i - start));
            start = i + 1;
        }
    }
    return components;
}

// The caller must ensure that at + mask.size() does not exceed name.size(), as the index is not
// checked here.
bool MatchRunAt(const std::vector<std::u16string_view>& name, size_t at,
                const std::vector<std::string_view>& mask) {
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!MatchComponent(name[at + i], mask[i])) return false;
    }
    return true;
}

bool MatchDirectory(std::u16string_view name_directory, std::string_view mask_directory,
                    uint32_t flags) {
    const auto name = SplitDirectory(name_directory);
    const auto mask = SplitDirectory(mask_directory);
    const bool prefix = (flags & MaskDirectoryPrefix) != 0;
    // This also keeps the unsigned subtraction for last from wrapping.
    if (mask.size() > name.size()) return false;
    if (mask_directory.front() == '/') {
        if (!prefix && mask.size() != name.size()) return false;
        return MatchRunAt(name, 0, mask);
    }
    // A relative mask never matches the empty root component of an absolute name.
    const size_t first = (!name.empty() && name_directory.front() == u'/') ? 1 : 0;
    if (first + mask.size() > name.size()) return false;
    const size_t last = name.size() - mask.size();
    // Without the prefix flag a relative mask must match the final components: "b/" fits "/a/b/"
    // but not "/b/a/".
    if (!prefix) return MatchRunAt(name, last, mask);
    // The test happens before the decrement, so at runs from last down to first inclusive and
    // cannot wrap below zero when first is 0.
    for (size_t at = last + 1; at-- > first;) {
        if (MatchRunAt(name, at, mask)) return true;
    }
    return false;
}

}  // namespace

bool MatchesMask(std::u16string_view name, std::string_view mask, uint32_t flags) {
    if (name.empty()) return false;
    const size_t name_slash = name.rfind(u'/');
    const std::u16string_view name_directory =
        name_slash == std::u16string_view::npos ? std::u16string_view() : name.substr(0, name_slash + 1);
    const std::u16string_view file = name.substr(name_directory.size());

    std::string_view mask_directory;
    std::string_view mask_file = mask;
    // Here "src/lib" names a directory in full, not a file "lib" inside "src". A mask that already
    // ends in a slash gets the same split from the branch below.
    if ((flags & MaskWholeDirectory) && !mask.empty() && mask.back() != '/') {
        mask_directory = mask;
        mask_file = {};
    } else if (const size_t slash = mask.rfind('/'); slash != std::string_view::npos) {
        mask_directory = mask.substr(0, slash + 1);
        mask_file = mask.substr(slash + 1);
    }
    if (mask_directory.empty()) return MatchFilePart(file, mask_file);
    // An empty file mask after a directory, as in "src/", accepts every file there.
    if (!mask_file.empty() && !MatchFilePart(file, mask_file)) return false;
    if (mask_directory.back() != '/') {
        // The whole-directory form: match it as if it ended in "/".
        std::string whole(mask_directory);
        whole.push_back('/');
        return MatchDirectory(name_directory, whole, flags);
    }
    return MatchDirectory(name_directory, mask_directory, flags);
}

// Returns the full st_mode, permission bits included, or 0 if there is no entry or lstat fails. A
// symbolic link reports itself, not its target. The path and name are joined as they are, so the
// path must bring its own trailing slash.
uint32_t EntryType(const DirectoryPosition& position) {
    if (position.entry == nullptr) return 0;
    string_t full(position.path);
    full.append(position.entry->d_name);
    struct stat status;
    if (lstat(full.c_str(), &status) != 0) return 0;
    return status.st_mode;
}

result_t PathLstat(const u16string_t& path, struct stat& status) {
    std::string utf8;
    const result_t converted = Utf16ToUtf8Converter::Convert(path.data(), path.data() + path.size(), utf8);
    if (Failed(converted)) return converted;
    if (lstat(utf8.c_str(), &status) != 0) return ErrnoToPlatformResult(errno);
    return result::NoError;
}

// The length limit allows a name field that fills its buffer with no terminator. An empty name
// adds nothing, not even a slash, and an empty path gains no leading slash.
void AppendPathName(std::string& path, const char* name, size_t max_length) {
    const size_t length = strnlen(name, max_length);
    if (length == 0) return;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name, length);
}

}  // namespace oxa
