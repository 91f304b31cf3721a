/*
 * Turns trace records into text lines and delivers them to standard error, a file, a pair of
 * rotating files or the system log. The formatter expands its format into a prefix, appends the
 * record's text and hands the line to its target sink. The file channels are factories: Open
 * creates a sink that owns the descriptor and closes it when destroyed. Formatter, syslog channel
 * and rotating sink each guard their state with a mutex of their own, while the plain file and
 * console writers rely on one system call per line.
 */
#include "trace_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "oxa/rtl/conversion.h"

namespace qv_service {
namespace {

// One writev, so that a line of a file opened for appending is never split by another writer.
void WriteLine(int fd, const char* text, size_t length) {
    iovec parts[2] = {{const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
    ssize_t written;
    // A writev that fails with EINTR has written nothing, so repeating it cannot duplicate text.
    do {
        written = ::writev(fd, parts, 2);
    } while (written < 0 && errno == EINTR);
}

int OpenForAppend(const std::string& path) {
    // O_APPEND moves each write to the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs started later.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

std::string Utf8(const char16_t* first, const char16_t* last) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(first, last, out);
    return out;
}

class FileSink : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ITraceSink {
public:
    using Interfaces = oxa::Interfaces<ITraceSink>;
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() { ::close(fd_); }
    void Write(int32_t, const char* text, size_t length) override { WriteLine(fd_, text, length); }

private:
    int fd_;
};

// Keeps a current file and one older file. The mutex covers the size check, the rotation and the
// write, so that size_ and fd_ always describe the same file.
class RotatingSink : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public ITraceSink {
public:
    using Interfaces = oxa::Interfaces<ITraceSink>;
    RotatingSink(int fd, std::string path, std::string older, int64_t limit, int64_t size)
        : fd_(fd), path_(std::move(path)), older_(std::move(older)), limit_(limit), size_(size) {}
    ~RotatingSink() {
        if (fd_ >= 0) ::close(fd_);
    }

    void Write(int32_t, const char* text, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t line = static_cast<int64_t>(length) + 1;
        // A limit of 0 or less turns rotation off. An empty file is never rotated, so a line
        // longer than the limit is written whole. With limit 1048576 and size 1048000, a 600 byte
        // text counts 601 with its newline and rotates first.
        if (limit_ > 0 && size_ > 0 && size_ + line > limit_) Rotate();
        if (fd_ < 0) return;
        WriteLine(fd_, text, length);
        size_ += line;
    }

private:
    void Rotate() {
        ::close(fd_);
        ::rename(path_.c_str(), older_.c_str());
        // The rename before this replaced any previous older file. If the open fails, fd_ is
        // negative and Write drops its lines.
        fd_ = OpenForAppend(path_);
        size_ = 0;
    }

    std::mutex mutex_;
    int fd_;
    std::string path_;
    std::string older_;
    int64_t limit_;
    int64_t size_;
};

// Writes the last two decimal digits with a leading zero: 7 gives "07".
void Append2(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

// Only exact levels have a name; a value between them is printed as its number.
std::string LevelName(int32_t level) {
    switch (level) {
        case oxa::trace_level::Error: return "ERR";
        case oxa::trace_level::Warning: return "WRN";
        case oxa::trace_level::Info: return "INF";
        case oxa::trace_level::Debug: return "DBG";
        case oxa::trace_level::Any: return "ANY";
        default: return std::to_string(level);
    }
}

void ConsoleChannel::Write(int32_t, const char* text, size_t length) { WriteLine(STDERR_FILENO, text, length); }

oxa::result_t FileChannel::Open(const char16_t* path, tracer::ITraceChannel** out) {
    if (!path || !out) return oxa::result::InvalidArgument;
    *out = nullptr;
    const int fd = OpenForAppend(Utf8(path, path + oxa::u16string_t::Length(path)));
    if (fd < 0) return oxa::ErrnoToPlatformResult(errno);
    *out = new oxa::Object<FileSink>(fd);
    return oxa::result::NoError;
}

oxa::result_t RotatingFileChannel::Open(const tracer::RotatingChannelParams* params, tracer::ITraceChannel** out) {
    if (!params || !out) return oxa::result::InvalidArgument;
    *out = nullptr;
    // Directory "/tmp/t" and base name "a" give "/tmp/t/a.log" and the older "/tmp/t/a.1.log". An
    // empty directory leaves the path relative to the working directory.
    std::string base = Utf8(params->directory.data(), params->directory.data() + params->directory.size());
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base += Utf8(params->base_name.data(), params->base_name.data() + params->base_name.size());
    const std::string path = base + ".log";
    const int fd = OpenForAppend(path);
    if (fd < 0) return oxa::ErrnoToPlatformResult(errno);
    struct stat status {};
    // The file may already hold lines from an earlier run; its present size counts towards the
    // limit.
    const int64_t size = ::fstat(fd, &status) == 0 ? status.st_size : 0;
    *out = new oxa::Object<RotatingSink>(fd, path, base + ".1.log", params->max_file_size, size);
    return oxa::result::NoError;
}

SyslogChannel::~SyslogChannel() {
    if (open_) ::closelog();
}

oxa::result_t SyslogChannel::SetIdent(const char* ident) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning may move the string's buffer, so Reopen must follow under the same lock to give
    // openlog the new address.
    ident_ = ident ? ident : "";
    Reopen();
    return oxa::result::NoError;
}

oxa::result_t SyslogChannel::SetOptions(int32_t options) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
    Reopen();
    return oxa::result::NoError;
}

oxa::result_t SyslogChannel::SetFacility(int32_t facility) {
    std::lock_guard<std::mutex> lock(mutex_);
    facility_ = facility;
    Reopen();
    return oxa::result::NoError;
}

// openlog keeps the ident's address: ident_ lives as long as the channel, which closes the log.
void SyslogChannel::Reopen() {
    ::openlog(ident_.empty() ? nullptr : ident_.c_str(), options_, facility_);
    open_ = true;
}

void SyslogChannel::Write(int32_t level, const char* text, size_t length) {
    // Levels between two named ones take the less severe priority: anything above Warning and up
    // to Info becomes LOG_INFO.
    const int priority = level <= oxa::trace_level::Error     ? LOG_ERR
                         : level <= oxa::trace_level::Warning ? LOG_WARNING
                         : level <= oxa::trace_level::Info    ? LOG_INFO
                                                              : LOG_DEBUG;
    std::lock_guard<std::mutex> lock(mutex_);
    // Opens the log on first use if no setter has done so. The text goes through "%.*s" so that
    // percent signs in it are not taken as a format and no terminating zero is needed.
    if (!open_) Reopen();
    ::syslog(facility_ | priority, "%.*s", static_cast<int>(length), text);
}

oxa::result_t Formatter::GetFormat(oxa::string_t* format) {
    if (!format) return oxa::result::InvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    *format = oxa::string_t(format_.c_str(), format_.size());
    return oxa::result::NoError;
}

oxa::result_t Formatter::SetFormat(const char* format) {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format ? format : "";
    return oxa::result::NoError;
}

oxa::result_t Formatter::GetTarget(tracer::ITraceChannel** out) {
    if (!out) return oxa::result::InvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = target_.get();
    if (*out) (*out)->AddRef();
    return oxa::result::NoError;
}

// A null target detaches the formatter. A channel that offers no sink is refused, and the previous
// target stays.
oxa::result_t Formatter::SetTarget(tracer::ITraceChannel* target) {
    oxa::RefPtr<ITraceSink> sink;
    if (target) {
        sink = oxa::RefPtr<ITraceSink>::Adopt(SinkOf(target));
        if (!sink) return oxa::result::InvalidArgument;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The old sink ends up in the local, which is destroyed after the lock, so its release happens
    // with the mutex free.
    std::swap(sink, target_);
    return oxa::result::NoError;
}

// Builds the line under the lock but writes it after unlocking, so a slow sink does not block the
// setters. The local reference keeps the sink alive if SetTarget replaces it meanwhile.
void Formatter::Write(int32_t level, const char* text, size_t length) {
    oxa::RefPtr<ITraceSink> target;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = target_;
        if (!target) return;
        line.reserve(format_.size() + length + 16);
        bool have_time = false;
        std::tm local{};
        for (size_t i = 0; i < format_.size(); ++i) {
            const char c = format_[i];
            // A lone percent sign at the end of the format is copied as it is, which also keeps
            // the next index in range.
            if (c != '%' || i + 1 == format_.size()) {
                line.push_back(c);
                continue;
            }
            const char field = format_[++i];
            // The clock is read once, at the first time field, so that all fields of a line show
            // the same moment.
            if (!have_time && std::string_view("YmdHMSX").find(field) != std::string_view::npos) {
                const std::time_t now = std::time(nullptr);
                ::localtime_r(&now, &local);
                have_time = true;
            }
            switch (field) {
                case 'Y': line += std::to_string(local.tm_year + 1900); break;
                case 'm': Append2(line, local.tm_mon + 1); break;
                case 'd': Append2(line, local.tm_mday); break;
                case 'H': Append2(line, local.tm_hour); break;
                case 'M': Append2(line, local.tm_min); break;
                case 'S': Append2(line, local.tm_sec); break;
                case 'X':
                    Append2(line, local.tm_hour);
                    line.push_back(':');
                    Append2(line, local.tm_min);
                    line.push_back(':');
                    Append2(line, local.tm_sec);
                    break;
                // This is the kernel's id of the calling thread, not of the process.
                case 'p': line += std::to_string(static_cast<long>(::syscall(SYS_gettid))); break;
                case 'I': line += LevelName(level); break;
                case '%': line.push_back('%'); break;
                default:
                    // An unknown field stays visible: "%q" comes out as "%q".
                    line.push_back('%');
                    line.push_back(field);
            }
        }
    }
    line.append(text, length);
    target->Write(level, line.data(), line.size());
}

}  // namespace qv_service
