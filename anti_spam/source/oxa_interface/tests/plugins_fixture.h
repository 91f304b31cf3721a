/*
 * Builds plug-in information in memory and writes it into base files on disk, so that a test can
 * hand the wrapper a base with chosen contents. A record travels from AddLibrary and
 * AddWorkingDir, which append elements to one information object, through Encode, which flattens
 * the finished object to bytes, to WriteStorage, which puts those bytes in a numbered section of a
 * new file. WriteFakeEngineBase runs that whole path in one call. CodeOf and ErrorLines serve the
 * other end, reducing a thrown exception or a captured log to values a test can compare.
 */
#pragma once

// Builders of plug-in information and of bases that carry it, for the wrapper's tests.

#include <fcntl.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "PluginsInformation.h"
#include "dwc/encoding.h"
#include "fstorage.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace wrappertest {

struct Library {
    int32_t id;
    std::string squeezed;
    std::string unsqueezed;
    uint32_t major = 6;
    uint32_t minor = 1;
    uint32_t crfix = 1;
    uint32_t build = 27;
    // Items left out, by alternative number.
    std::initializer_list<int32_t> omit = {};
};

inline bool Omitted(const Library& library, int32_t alternative) {
    for (int32_t n : library.omit) {
        if (n == alternative)
            return true;
    }
    return false;
}

// The library's items in alternative order.
inline void AddLibrary(dwc::VexPluginsInformation& info, const Library& library) {
    const VEXAllocator* a = info.allocator();
    // The element belongs to info and is filled in place, so nothing has to be added to info
    // afterwards.
    dwc::VexDllInfoFull& element = info.EmplaceBack(a);
    element.Select(dwc::VexDllInfoFull::kDllInfo);
    auto& items = *element.Get_p_dllInfo();
    for (int32_t n = 1; n <= 7; ++n) {
        if (Omitted(library, n))
            continue;
        dwc::VexDllInfoItem& item = items.EmplaceBack(a);
        item.Select(n);
        if (n == 1)
            item.Get_p_squeezeName()->Assign(library.squeezed.data(), library.squeezed.size());
        if (n == 2)
            item.Get_p_unsqueezeName()->Assign(library.unsqueezed.data(), library.unsqueezed.size());
        // An id of -1 still leaves item 3 in the list, but with no library chosen inside it.
        // Leaving the item out altogether takes omit = {3}.
        if (n == 3 && library.id != -1)
            item.Get_p_libraryId()->Select(library.id);
        if (n == 4)
            *item.Get_p_loaderMajorVersion() = library.major;
        if (n == 5)
            *item.Get_p_loaderMinorVersion() = library.minor;
        if (n == 6)
            *item.Get_p_loaderCrFixVersion() = library.crfix;
        if (n == 7)
            *item.Get_p_loaderBuildVersion() = library.build;
    }
}

inline void AddWorkingDir(dwc::VexPluginsInformation& info, const std::string& dir) {
    dwc::VexDllInfoFull& element = info.EmplaceBack(info.allocator());
    element.Select(dwc::VexDllInfoFull::kWorkingDir);
    element.Get_p_workingDir()->Assign(dir.data(), dir.size());
}

inline std::string Encode(const dwc::Atom& record) {
    // The sink appends to out piece by piece. Data() is tested for null so that std::string gets a
    // real pointer even when nothing was written.
    TEString<char> out(vex_default_allocator());
    record.Encode(dwc::AppendToEStringSink, &out);
    return std::string(out.Data() != nullptr ? out.Data() : "", out.Length());
}

// A base file holding the given sections only.
inline void WriteStorage(const std::string& path,
                         std::initializer_list<std::pair<uint32_t, std::string>> sections) {
    fstorage* storage = fstorage_create(vex_default_allocator());
    // O_TRUNC drops whatever the file held, so one path can be written again with other sections.
    fstorage_connect(storage, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr);
    for (const auto& [id, bytes] : sections) {
        fstorage_section_set_data(fstorage_get_section(storage, id), bytes.data(), bytes.size());
    }
    fstorage_append(storage);
    fstorage_close(storage);
    fstorage_destroy(storage);
}

// A base whose plug-in information names the fake engine library of the test modules.
inline void WriteFakeEngineBase(const std::string& path, const char* module = "fake_engine",
                                int32_t id = 16) {
    dwc::VexPluginsInformation info(vex_default_allocator());
    AddLibrary(info, {id, std::string(module) + ".sqz", std::string(module) + ".so"});
    AddWorkingDir(info, VEX_TEST_MODULE_DIR);
    WriteStorage(path, {{kPluginsInformationSection, Encode(info)}});
}

// The code a call throws, 0 when it returns.
template <typename F>
int CodeOf(F&& call) {
    // Other exception types pass through and fail the test by themselves.
    try {
        call();
    } catch (const VEXErrorException& e) {
        return e.code;
    }
    return 0;
}

// The captured lines at error level and above.
inline std::vector<std::string> ErrorLines(const vextest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        // A smaller number is a more severe level, hence the comparison downwards.
        if (line.level <= VEX_LOG_ERROR)
            out.push_back(line.text);
    }
    return out;
}

}  // namespace wrappertest
