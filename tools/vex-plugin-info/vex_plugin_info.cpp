// vex-plugin-info [--working-dir DIR] (--base BASE_FILE | --out FILE) [--build N] LIBRARY[=SQUEEZED]...
// Writes the plug-in information of the given engine libraries: the versions each one's exports
// report, its file name in the working directory and its squeezed name in an update (the file
// name and ".sqz" unless given). With --base it becomes section 0x300001 of the base (which is
// created when missing); with --out the encoded record is the whole file, as an update's plug-in
// list carries it. A base needs the working directory; an update's list may leave it out, since
// its compilation sets it.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"
#include "dwc/encoding.h"
#include "plugin/PluginLoader.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vex-plugin-info [--working-dir DIR] (--base BASE_FILE | --out FILE) [--build N] "
                 "LIBRARY[=SQUEEZED]...\n");
    return 2;
}

void AddItem(dwc::SequenceOF<dwc::VexDllInfoItem>& items, int32_t alternative, uint32_t number,
             const std::string& text = "") {
    dwc::VexDllInfoItem& item = items.EmplaceBack(items.allocator());
    item.Select(alternative);
    if (dwc::OctetString* name = item.ValueAs<dwc::OctetString>()) {
        if (name->Assign(text.data(), static_cast<int64_t>(text.size())) != VEX_OK)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    } else if (dwc::VexDllInfoId* id = item.Get_p_libraryId()) {
        id->Select(static_cast<int32_t>(number));
    } else {
        *item.ValueAs<uint32_t>() = number;
    }
}

// The library's element, or an error text.
std::string AddLibrary(dwc::VexPluginsInformation& info, const std::string& argument, uint32_t build) {
    const size_t equals = argument.find('=');
    const std::string path = argument.substr(0, equals);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string squeezed = equals == std::string::npos ? name + ".sqz" : argument.substr(equals + 1);
    if (!IsPlainLibraryName(name.c_str(), static_cast<int64_t>(name.size())) ||
        !IsPlainLibraryName(squeezed.c_str(), static_cast<int64_t>(squeezed.size())))
        return argument + ": a file name may not hold a folder";
    // Kept mapped: unloading the code-page library would leave its caches behind.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr)
        return std::string("can't load ") + path + ": " + dlerror();
    LibraryVersionInfo version{};
    const int missing = read_library_version_exports(handle, &version);
    dlclose(handle);
    if (missing != 0)
        return path + ": not an engine library (a version export is missing)";
    if (!dwc::VexDllInfoId::IsLibraryId(static_cast<int32_t>(version.library_id)))
        return path + ": unknown library id " + std::to_string(version.library_id);
    dwc::VexDllInfoFull& element = info.EmplaceBack(info.allocator());
    element.Select(dwc::VexDllInfoFull::kDllInfo);
    dwc::SequenceOF<dwc::VexDllInfoItem>& items = *element.Get_p_dllInfo();
    AddItem(items, dwc::VexDllInfoItem::kSqueezeName, 0, squeezed);
    AddItem(items, dwc::VexDllInfoItem::kUnsqueezeName, 0, name);
    AddItem(items, dwc::VexDllInfoItem::kLibraryId, version.library_id);
    AddItem(items, dwc::VexDllInfoItem::kMajor, version.major);
    AddItem(items, dwc::VexDllInfoItem::kMinor, version.minor);
    AddItem(items, dwc::VexDllInfoItem::kCrFix, version.crfix);
    AddItem(items, dwc::VexDllInfoItem::kBuild, build);
    return "";
}

bool WriteWhole(const std::string& path, const TEString<char>& bytes) {
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return false;
    const size_t n = static_cast<size_t>(bytes.Length());
    const bool written = std::fwrite(bytes.Data(), 1, n, file) == n;
    return std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string working_dir;
    std::string base;
    std::string out;
    uint32_t build = 27;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--working-dir" && has_value) {
            working_dir = argv[++i];
        } else if (arg == "--base" && has_value) {
            base = argv[++i];
        } else if (arg == "--out" && has_value) {
            out = argv[++i];
        } else if (arg == "--build" && has_value) {
            build = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!arg.empty() && arg[0] != '-') {
            libraries.push_back(arg);
        } else {
            return Usage();
        }
    }
    if ((working_dir.empty() && !base.empty()) || base.empty() == out.empty() || libraries.empty())
        return Usage();
    vex_set_log_level(VEX_LOG_ERROR);
    const VEXAllocator* allocator = vex_default_allocator();
    try {
        dwc::VexPluginsInformation info(allocator);
        for (const std::string& library : libraries) {
            const std::string fault = AddLibrary(info, library, build);
            if (!fault.empty()) {
                std::fprintf(stderr, "vex-plugin-info: %s\n", fault.c_str());
                return 1;
            }
        }
        if (!working_dir.empty())
            ReplaceWorkingDirInDllInfo(allocator, &info, working_dir.c_str());
        if (!base.empty()) {
            SavePluginsInformationToFStorage(allocator, base.c_str(), info);
            return 0;
        }
        TEString<char> bytes(allocator);
        if (info.Encode(dwc::AppendToEStringSink, &bytes).status != 0 || !WriteWhole(out, bytes)) {
            std::fprintf(stderr, "vex-plugin-info: can't write %s\n", out.c_str());
            return 1;
        }
    } catch (const VEXErrorException& e) {
        std::fprintf(stderr, "vex-plugin-info: %s\n", e.what());
        return 1;
    }
    return 0;
}
