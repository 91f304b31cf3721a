/*
 * Gives the terms base tests their storage files and sample bases without going through the handle
 * functions. Raw sections can be read from a file into a map and written from a map into a new
 * file, so a test can change a saved base and load it again. Sample bases are built by the writer
 * class directly, and an enumeration can be gathered into a vector for comparison.
 */
#pragma once

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FltTermsBaseRO.h"
#include "FltTermsBaseWR.h"
#include "fstorage.h"
#include "testing/engine/counting_allocator.h"
#include "testing/lemmatiser/test_lemmatiser.h"
#include "testing/temp_dir.h"

namespace termstest {

// The struct takes language before the zero field and weight last, unlike the parameters: Attr(1)
// gives {1, 0x0F30, 1033, 0, 10}.
inline TermAttributes Attr(uint16_t category, uint16_t flags = 0x0F30, uint8_t weight = 10, uint16_t language = 1033) {
    return TermAttributes{category, flags, language, 0, weight};
}

// A storage file opened for writing or reading, closed (and so saved) by the destructor.
class Storage {
public:
    Storage(const VEXAllocator* allocator, const std::filesystem::path& path, bool write) {
        fs_ = fstorage_create(allocator);
        const int flags = write ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY;
        // A failed connect is only remembered for ok(); the storage object stays and is still
        // closed and destroyed later.
        ok_ = fstorage_connect(fs_, path.c_str(), flags, 0644, write ? 2 : 1, nullptr) == 0;
    }
    ~Storage() { Close(); }
    // May be called early to finish the file while the object lives on. The null check turns the
    // destructor's later call into a no-op, and get() returns null from then on.
    void Close() {
        if (fs_ != nullptr) {
            fstorage_close(fs_);
            fstorage_destroy(fs_);
            fs_ = nullptr;
        }
    }
    fstorage* get() const { return fs_; }
    bool ok() const { return ok_; }
    // Returns a copy that outlives the storage. An empty vector can mean a missing section, a
    // failed load or a section of no bytes.
    std::vector<uint8_t> Section(uint32_t id) const {
        fstorage_section* s = fstorage_find_section(fs_, id);
        if (s == nullptr || fstorage_section_load(s) != 0) {
            return {};
        }
        const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(s));
        return std::vector<uint8_t>(d, d + fstorage_section_get_size(s));
    }

private:
    fstorage* fs_ = nullptr;
    bool ok_ = false;
};

// Writes the given sections as a new storage file.
inline void WriteSections(const VEXAllocator* allocator, const std::filesystem::path& path,
                          const std::map<uint32_t, std::vector<uint8_t>>& sections) {
    Storage out(allocator, path, true);
    for (const auto& [id, bytes] : sections) {
        fstorage_section* s = fstorage_get_section(out.get(), id);
        // The bytes belong to the caller's map, which outlives the storage, so they are still
        // valid when the destructor saves the file.
        fstorage_section_set_data(s, bytes.data(), bytes.size());
    }
}

inline std::map<uint32_t, std::vector<uint8_t>> ReadSections(const VEXAllocator* allocator,
                                                             const std::filesystem::path& path,
                                                             const std::vector<uint32_t>& ids) {
    Storage in(allocator, path, false);
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (uint32_t id : ids) {
        fstorage_section* s = fstorage_find_section(in.get(), id);
        if (s != nullptr) {
            // Only sections that were found get a key, which keeps a missing section apart from an
            // empty one.
            out[id] = in.Section(id);
        }
    }
    return out;
}

inline const std::vector<uint32_t> kTermSections = {0x1400020, 0x1400021, 0x1400022, 0x1400023, 0x1400024, 0x1400025};

struct EnumeratedTerm {
    TermAttributes attributes;
    std::string text;
    bool operator==(const EnumeratedTerm& o) const {
        // Attributes are compared as 8 raw bytes, and the text with regard to case.
        return std::memcmp(&attributes, &o.attributes, 8) == 0 && text == o.text;
    }
};

// The context must point to a vector of EnumeratedTerm. Returning 0 keeps the enumeration going.
inline int Collect(const TermAttributes* a, const char* text, void* context) {
    static_cast<std::vector<EnumeratedTerm>*>(context)->push_back({*a, text});
    return 0;
}

// Builds and saves a base of terms into path; returns the writer's last Add results.
inline std::vector<int> BuildBase(const VEXAllocator* allocator, vextest::TestLemmatiser* lemmatiser,
                                  const std::filesystem::path& path,
                                  const std::vector<std::pair<TermAttributes, std::string>>& terms,
                                  uint32_t transfer = 0, int* saveResult = nullptr) {
    FltTermsBaseWR wr(allocator);
    std::vector<int> results;
    if (wr.Init(nullptr, lemmatiser) != 0) {
        return results;
    }
    for (const auto& [attributes, text] : terms) {
        results.push_back(wr.Add(&attributes, text.c_str()));
    }
    Storage out(allocator, path, true);
    TermsBaseSaveOptions options{transfer, 0, 0, 0, 512000};
    const int code = wr.PrepareSave(out.get(), &options);
    if (saveResult != nullptr) {
        *saveResult = code;
    }
    return results;
}

}  // namespace termstest
