#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vextest {

using NamedFiles = std::vector<std::pair<std::string, std::string>>;

// Writes an update folder: every file it is given, the type list in the order of the calls, a
// checksum file of md5sum lines for every listed file and both fixed files, and a squeezed base
// information file. Lines and checksums can be spoiled on purpose.
class UpdateFolderBuilder {
public:
    explicit UpdateFolderBuilder(std::filesystem::path folder);

    // A squeezed archive `name` holding the files in order, listed as "<tag><name><suffix>".
    UpdateFolderBuilder& Archive(const std::string& tag, const std::string& name, const NamedFiles& files,
                                 const std::string& suffix = "");
    // A plain file listed as "<tag><name>".
    UpdateFolderBuilder& Plain(const std::string& tag, const std::string& name, const std::string& bytes);
    // A file already in the folder, listed as "<tag><name>" and checksummed.
    UpdateFolderBuilder& Existing(const std::string& tag, const std::string& name);
    // A type-list line as given (without its "\n"), naming no file of its own.
    UpdateFolderBuilder& Line(const std::string& line);
    // The first file of "data.set.idn.keb"; the default has ten tokens ending in the release time.
    UpdateFolderBuilder& BaseInfo(const std::string& text);
    UpdateFolderBuilder& EmptyBaseInfo();
    // Overrides (or, with an empty digest, drops) the checksum line of a file.
    UpdateFolderBuilder& Checksum(const std::string& name, const std::string& digest);
    // Leaves the type list's final "\n" out.
    UpdateFolderBuilder& NoFinalNewline();

    void Write() const;

    const std::filesystem::path& folder() const { return folder_; }

    // A squeezed archive of the files, written at path.
    static void Squeeze(const std::filesystem::path& path, const NamedFiles& files);
    static std::string Md5Hex(const std::string& bytes);
    static std::string DefaultBaseInfo(uint64_t release_time);

private:
    std::filesystem::path folder_;
    std::string type_list_;
    std::vector<std::string> listed_;
    std::string base_info_;
    bool empty_base_info_ = false;
    bool final_newline_ = true;
    std::map<std::string, std::string> checksums_;
};

// Binary forms of DaroD signatures, written independently of the compiler's decoder.
struct DaroDPart {
    int alternative;          // 1 Lua code, 2 shingles, 3 image signature, other: unknown
    std::string octets = {};  // Lua code, or the image signature's value
    std::vector<uint32_t> shingles = {};
    uint32_t ivh_type = 0;
};
std::string EncodeDaroDSignature(uint32_t id, const std::vector<DaroDPart>& parts);
std::string Base64(const std::string& bytes);

}  // namespace vextest
