/*
 * Builds update folders on disk and encodes signatures for them. Archive and Plain write their
 * files at once, while the type list, base information and checksum overrides gather in the
 * builder until Write stores them. Write takes digests from the files as they are at that moment,
 * so a listed file without an override has to exist by then, and later changes to it make its
 * checksum stale. The signature and Base64 encoders use no builder state.
 */
#include "testing/update/update_folder.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/squeeze.h"
#include "testing/temp_dir.h"

namespace vextest {

namespace {

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failed open leaves the stream in a failed state that write does not clear, so the single
    // test below covers both steps.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. The loop runs at least once, so zero still takes one byte.
void Varint(std::string& out, uint64_t value) {
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
}

void Bytes(std::string& out, const std::string& bytes) {
    Varint(out, bytes.size());
    out += bytes;
}

}  // namespace

UpdateFolderBuilder::UpdateFolderBuilder(std::filesystem::path folder) : folder_(std::move(folder)) {
    base_info_ = DefaultBaseInfo(1700000000);
}

// Only the last token follows release_time; the date in the text is fixed. The constructor's
// 1700000000 is 14.11.23 22:13:20 UTC, so the two agree in the default.
std::string UpdateFolderBuilder::DefaultBaseInfo(uint64_t release_time) {
    return "VEX anti-spam bases 6.1.1.27 core update 14.11.23 22:13:20 UTC " + std::to_string(release_time);
}

UpdateFolderBuilder& UpdateFolderBuilder::Archive(const std::string& tag, const std::string& name,
                                                  const NamedFiles& files, const std::string& suffix) {
    std::filesystem::create_directories(folder_);
    Squeeze(folder_ / name, files);
    // The suffix goes into the type list alone. With tag "t ", name "a.keb" and suffix ":1" the
    // line is "t a.keb:1", while the file and its checksum line use "a.keb".
    type_list_ += tag + name + suffix + "\n";
    listed_.push_back(name);
    return *this;
}

UpdateFolderBuilder& UpdateFolderBuilder::Plain(const std::string& tag, const std::string& name,
                                                const std::string& bytes) {
    std::filesystem::create_directories(folder_);
    WriteFile(folder_ / name, bytes);
    type_list_ += tag + name + "\n";
    listed_.push_back(name);
    return *this;
}

// Touches nothing on disk; the file is first read when Write computes its digest.
UpdateFolderBuilder& UpdateFolderBuilder::Existing(const std::string& tag, const std::string& name) {
    type_list_ += tag + name + "\n";
    listed_.push_back(name);
    return *this;
}

// Skips listed_, so the line brings no checksum with it.
UpdateFolderBuilder& UpdateFolderBuilder::Line(const std::string& line) {
    type_list_ += line + "\n";
    return *this;
}

UpdateFolderBuilder& UpdateFolderBuilder::BaseInfo(const std::string& text) {
    base_info_ = text;
    return *this;
}

// Wins over BaseInfo in whichever order they are called, since nothing resets the flag.
UpdateFolderBuilder& UpdateFolderBuilder::EmptyBaseInfo() {
    empty_base_info_ = true;
    return *this;
}

// A later call for the same name replaces the earlier one. Names that are neither listed nor one
// of the two fixed files have no effect, because Write looks up only those.
UpdateFolderBuilder& UpdateFolderBuilder::Checksum(const std::string& name, const std::string& digest) {
    checksums_[name] = digest;
    return *this;
}

UpdateFolderBuilder& UpdateFolderBuilder::NoFinalNewline() {
    final_newline_ = false;
    return *this;
}

void UpdateFolderBuilder::Squeeze(const std::filesystem::path& path, const NamedFiles& files) {
    TempDir staging;
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); ++i) {
        // Each entry is named after its file, so same-named entries get folders of their own.
        const std::filesystem::path dir = staging / std::to_string(i);
        std::filesystem::create_directories(dir);
        WriteFile(dir / files[i].first, files[i].second);
        paths.push_back((dir / files[i].first).string());
    }
    // Filled only after paths has stopped growing, since a reallocation could move the strings and
    // leave these pointers dangling.
    std::vector<const char*> pointers;
    for (const std::string& p : paths)
        pointers.push_back(p.c_str());
    vex_sqz::PrintfTracer tracer;
    if (vex_sqz::squeeze_files_to_file(vex_default_allocator(), pointers.data(), pointers.size(),
                                       path.c_str(), &tracer) != 0)
        throw std::runtime_error("cannot squeeze " + path.string());
}

std::string UpdateFolderBuilder::Md5Hex(const std::string& bytes) {
    char hex[33];
    md5_buffer_hex(bytes.data(), bytes.size(), hex);
    return hex;
}

void UpdateFolderBuilder::Write() const {
    std::filesystem::create_directories(folder_);
    // Works on a copy, so dropping the final newline does not alter the builder and Write can run
    // again.
    std::string list = type_list_;
    if (!final_newline_ && !list.empty())
        list.pop_back();
    WriteFile(folder_ / "data.set.keb", list);
    if (empty_base_info_) {
        // An archive with no entries at all, unlike BaseInfo(""), which gives an archive holding
        // one empty file.
        Squeeze(folder_ / "data.set.idn.keb", {});
    } else {
        Squeeze(folder_ / "data.set.idn.keb", {{"data.set.idn", base_info_}});
    }
    // Both fixed files are already written here, so their digests match what is on disk.
    std::vector<std::string> names = {"data.set.keb", "data.set.idn.keb"};
    names.insert(names.end(), listed_.begin(), listed_.end());
    std::string sums;
    for (const std::string& name : names) {
        std::string digest;
        auto found = checksums_.find(name);
        if (found != checksums_.end()) {
            digest = found->second;
        } else {
            digest = Md5Hex(ReadFile(folder_ / name));
        }
        // An empty override drops the line, leaving the file present but without a checksum.
        if (!digest.empty())
            sums += digest + "  " + name + "\n";
    }
    WriteFile(folder_ / "data.check.keb", sums);
}

// Writes the id and the part count, then for each part its alternative, the byte length of its
// value and the value. Id 7 with one shingle part holding 300 gives 07 01 02 03 01 AC 02: the
// value is 01 AC 02, a count of one and the shingle, and 03 is its length.
std::string EncodeDaroDSignature(uint32_t id, const std::vector<DaroDPart>& parts) {
    std::string out;
    Varint(out, id);
    Varint(out, parts.size());
    for (const DaroDPart& part : parts) {
        // Built apart from the output because its length has to be written ahead of it.
        std::string value;
        if (part.alternative == 1) {
            Bytes(value, part.octets);
        } else if (part.alternative == 2) {
            Varint(value, part.shingles.size());
            for (uint32_t s : part.shingles)
                Varint(value, s);
        } else if (part.alternative == 3) {
            Varint(value, part.ivh_type);
            Bytes(value, part.octets);
        } else {
            // An unknown alternative gets its octets without a length of their own; the length
            // written around the value still lets a reader step over it.
            value = part.octets;
        }
        Varint(out, static_cast<uint64_t>(part.alternative));
        Bytes(out, value);
    }
    return out;
}

std::string Base64(const std::string& bytes) {
    static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i avoids computing size minus two, which would wrap round for inputs shorter than
    // two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes of 0x80 and above from being sign-extended into the other bits.
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kTable[(v >> s) & 63]);
    }
    // One byte left over gives two digits and two pads, "M" becoming "TQ=="; two bytes give three
    // digits and one pad, "Ma" becoming "TWE=". Input whose length is a multiple of three needs
    // neither branch.
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace vextest
