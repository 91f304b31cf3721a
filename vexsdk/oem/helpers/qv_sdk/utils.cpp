/*
 * Gathers process, text, file and locale helpers over POSIX calls and the oxa library. ReadFile
 * sizes its buffer from fstat and loops until that many bytes have arrived; ReadFileToString
 * builds on it. The file and text conversion helpers throw on failure, while IsProcessAlive and
 * GetCTypeLocale answer through their return value.
 */
#include "oem/helpers/qv_sdk/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <sstream>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/system/file_io.h"
#include "system_error.h"

namespace qv_sdk {
namespace {

const oxa::u16string_t& LinuxText() {
    static const oxa::u16string_t text(u"Linux-50");
    return text;
}

const oxa::u16string_t& X64Text() {
    static const oxa::u16string_t text(u"x64");
    return text;
}

// Owns an open descriptor and closes it on every way out of the scope, exceptions included.
// Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

pid_t GetProcessId() { return ::getpid(); }

// Signal 0 delivers nothing and runs only the existence and permission checks, so true means the
// process exists and this one may signal it.
bool IsProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string U16StringToStdString(const oxa::u16string_t& text) {
    const char16_t* p = text.data();
    const char16_t* end = p + text.size();
    for (const char16_t* q = p; q != end; ++q) {
        // A high surrogate followed by a low one is skipped as a pair, as in D83D DE00. A
        // surrogate without its partner throws before any conversion starts.
        if (*q >= 0xD800 && *q <= 0xDBFF && q + 1 != end && q[1] >= 0xDC00 && q[1] <= 0xDFFF) {
            ++q;
        } else if (*q >= 0xD800 && *q <= 0xDFFF) {
            throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::InvalidArgument);
        }
    }
    std::string out;
    const oxa::result_t rc = oxa::Utf16ToUtf8Converter::Convert(p, end, out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

PlatformInfo::PlatformInfo() : os(LinuxText()), arch(X64Text()), sysarch(X64Text()) {}

void ReadFile(const oxa::u16string_t& path, std::vector<char>& out, const FileReader& reader) {
    int32_t fd = -1;
    const oxa::result_t opened = oxa::OpenFileByMode(&fd, path, oxa::file_access::Read, oxa::file_mode::OpenExisting);
    if (oxa::Failed(opened)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, opened) << "error opening file: '" << path << "'";
    }
    Descriptor file(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) detail::ThrowErrno(errno, __FILE__, __LINE__);
    const auto size = static_cast<uint64_t>(status.st_size);
    if (size == 0) return;
    if (size > kMaxReadFileSize) {
        throw oxa::CheckFailedException(__FILE__, __LINE__) << "file '" << path << "' is too large";
    }
    out.assign(size, '\0');
    // One read(2) delivers at most about 2 GiB, and any read may come back short: keep reading
    // until the whole size is there.
    size_t done = 0;
    while (done < size) {
        // A supplied reader replaces read(2) and must follow its contract: a byte count, 0 at the
        // end, or a negative value with errno set.
        const ssize_t got = reader ? reader(fd, out.data() + done, size - done)
                                   : ::read(fd, out.data() + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            detail::ThrowErrno(errno, __FILE__, __LINE__);
        }
        // End of file before the recorded size means the file shrank after fstat; without this
        // throw the loop would never finish.
        if (got == 0) detail::ThrowErrno(EIO, __FILE__, __LINE__);
        done += static_cast<size_t>(got);
    }
}

std::string ReadFileToString(const oxa::u16string_t& path) {
    std::vector<char> bytes;
    ReadFile(path, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string ToHexString(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        // High half first: byte 0xAF becomes "af".
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string ToHexString(const std::vector<char>& bytes) {
    // Plain char may be signed, and a negative byte would index outside the digit table.
    return ToHexString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string FormatInt(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

const char* GetCTypeLocale() {
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    // "C" is the locale a program starts with, so the environment's choice is adopted here. This
    // changes the whole process, and the result is null if that locale cannot be set.
    if (current != nullptr && std::strcmp(current, "C") == 0) return std::setlocale(LC_CTYPE, "");
    return current;
}

}  // namespace qv_sdk
