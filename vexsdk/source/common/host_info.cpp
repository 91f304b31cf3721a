/*
 * Creates missing directories and writes trace lines about the host and the process environment.
 * CreateDirectory accepts a path that exists and otherwise hands over to CreateDirectories, which
 * works through the parents by recursion and reports codes instead of throwing. TraceEnvironment
 * collects the OS and glibc names first, with fallbacks when a lookup fails, and then writes
 * through Line. The current directory comes last, since reading it can throw and would cut off
 * whatever followed.
 */
#include "common/host_info.h"

#include <clocale>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "oxa/system/file_names.h"
#include "oxa/system/system_info.h"

namespace vexsdk {
namespace {

constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kDirectoryType = 0x4000;

bool IsDirectory(const struct stat& status) { return (status.st_mode & kFileTypeMask) == kDirectoryType; }

std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

const char* OsName(uint32_t kind) {
    switch (kind) {
        case oxa::OsLinux: return "Linux";
        case oxa::OsFreeBsd: return "FreeBSD";
        case oxa::OsOpenBsd: return "OpenBSD";
        case oxa::OsDarwin: return "Mac OS X";
        default: return nullptr;
    }
}

const char* ArchitectureName(uint32_t architecture) {
    switch (architecture) {
        case oxa::ArchX86: return "x86";
        case oxa::ArchX64: return "x64";
        case oxa::ArchItanium: return "ia64";
        default: return "unknown";
    }
}

// Both names empty when uname fails or the system is not one of the table's.
void HostNames(std::string& os, std::string& architecture) {
    try {
        oxa::OsInformation info;
        oxa::ProcessorInformation processor;
        // The OS name is checked before either output is set, so a failure in either query leaves
        // both strings empty.
        if (oxa::Failed(oxa::SystemInfo::GetOsInformation(info)) || !OsName(info.kind) ||
            oxa::Failed(oxa::SystemInfo::GetProcessorInformation(processor))) {
            return;
        }
        os = OsName(info.kind);
        architecture = ArchitectureName(processor.architecture);
    } catch (const oxa::Exception&) {
    }
}

// Looks the function up at run time in the program's own global scope, so a C library without
// gnu_get_libc_version gives the fallback text instead of a link error.
std::string GlibcVersion() {
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (!self) return "can't determine";
    ::dlerror();
    using VersionFunction = const char* (*)();
    const auto version = reinterpret_cast<VersionFunction>(::dlsym(self, "gnu_get_libc_version"));
    const bool found = ::dlerror() == nullptr && version != nullptr;
    std::string text = found ? version() : "can't determine";
    ::dlclose(self);
    return text;
}

template <typename Write>
void Line(oxa::ITracer* tracer, int32_t level, Write write) {
    // The record is tested before write runs, so a rejected level costs no formatting and no
    // getenv or setlocale call. The stream is declared after the record and so is destroyed before
    // it.
    oxa::TraceRecord record(tracer, level);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    write(stream);
}

std::string CurrentDirectory() {
    char buffer[4096];
    // Fails with ERANGE when the path and its terminator need more than 4096 bytes.
    if (!::getcwd(buffer, sizeof buffer)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::ErrnoToPlatformResult(errno));
    }
    const std::string text(buffer);
    // Taken as UTF-8 and checked by a round trip.
    oxa::u16string_t wide;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), wide);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return Utf8(wide);
}

}  // namespace

// For "/a/b/c" with only "/a" present, the calls go down to "/a", which returns success, and mkdir
// then runs for "/a/b" and "/a/b/c" as the recursion unwinds. A failure on the way stops the rest;
// directories made by then stay.
oxa::result_t CreateDirectories(const oxa::u16string_t& path) {
    struct stat status {};
    const oxa::result_t found = oxa::PathLstat(path, status);
    if (oxa::Succeeded(found)) {
        if (IsDirectory(status)) return oxa::result::NoError;
        struct stat target {};
        // lstat described the link itself, so the target needs its own stat. A link whose target
        // is missing or is no directory ends in InvalidPathName.
        if (S_ISLNK(status.st_mode) && ::stat(Utf8(path).c_str(), &target) == 0 && IsDirectory(target)) {
            return oxa::result::NoError;
        }
        return oxa::result::InvalidPathName;
    }
    // Only a missing path leads on to creation; an error such as denied access goes straight back.
    if (found != oxa::result::FileNotFound && found != oxa::result::PathNotFound) return found;

    oxa::result_t parent_code = oxa::result::NoError;
    const std::u16string text = path.str();
    const size_t slash = text.rfind(u'/');
    if (slash != std::u16string::npos) {
        // The parent of "/a" is "/", not an empty string. A relative name without a slash skips
        // the parent step and is made in the current directory.
        const std::u16string parent = slash == 0 ? std::u16string(u"/") : text.substr(0, slash);
        parent_code = CreateDirectories(oxa::u16string_t(parent.data(), parent.size()));
        if (oxa::Failed(parent_code)) return parent_code;
    }
    // Asked again because the parent step may have made this very directory: for "/a/b/" the last
    // slash is at the end, the parent is "/a/b", and once that exists mkdir of "/a/b/" would fail
    // with EEXIST.
    if (oxa::Failed(oxa::PathLstat(path, status)) || !IsDirectory(status)) {
        if (::mkdir(Utf8(path).c_str(), 0777) != 0) return oxa::ErrnoToPlatformResult(errno);
        return oxa::result::NoError;
    }
    return parent_code;
}

void CreateDirectory(const oxa::u16string_t& path) {
    struct stat status {};
    if (oxa::Succeeded(oxa::PathLstat(path, status))) return;
    const oxa::result_t rc = CreateDirectories(path);
    if (oxa::Failed(rc)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc) << "Error creating directory '" << path << "'";
    }
}

void CreateDirectory(const std::string& path) {
    oxa::u16string_t wide;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(path.data(), path.data() + path.size(), wide);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    CreateDirectory(wide);
}

void TraceEnvironment(oxa::IServiceLocator* locator) {
    const oxa::RefPtr<oxa::ITracer> tracer = oxa::GetTracer(locator);
    std::string os;
    std::string architecture;
    HostNames(os, architecture);
    const std::string glibc = GlibcVersion();
    Line(tracer.get(), oxa::trace_level::Info, [&](oxa::TextFormatStream& s) {
        s << "HOST INFO: OS: " << os.c_str() << " " << architecture.c_str();
    });
    Line(tracer.get(), oxa::trace_level::Info,
         [&](oxa::TextFormatStream& s) { s << "HOST INFO: glibc version: " << glibc.c_str(); });
    Line(tracer.get(), oxa::trace_level::Debug, [](oxa::TextFormatStream& s) {
        const char* value = std::getenv("LD_LIBRARY_PATH");
        s << "LD_LIBRARY_PATH: " << (value ? value : "");
    });
    Line(tracer.get(), oxa::trace_level::Debug, [](oxa::TextFormatStream& s) {
        const char* value = std::getenv("TMPDIR");
        s << "TMPDIR: " << (value ? value : "");
    });
    Line(tracer.get(), oxa::trace_level::Debug, [](oxa::TextFormatStream& s) {
        // A null second argument only queries the locale and changes nothing.
        const char* locale = std::setlocale(LC_CTYPE, nullptr);
        s << "current locale: '" << (locale ? locale : "(null)") << "'";
    });
    // Read only for an admitted line; the stream owns the buffer first, so a failure leaks nothing.
    oxa::TraceRecord record(tracer.get(), oxa::trace_level::Debug);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    const std::string directory = CurrentDirectory();
    stream << "current directory: '" << directory.c_str() << "'";
}

}  // namespace vexsdk
