/*
 * Stores messages and their envelopes as pairs of encoded files in one folder and reads them back.
 * MakeEntryFileNames builds both paths from a counter and an id, and ParseMessageFileName recovers
 * the two from a listed name. On the way out, bytes gather in a QuarantineFile, are encoded in
 * place and written; on the way back, ReadOxaFile fills a buffer that the encoder decodes.
 * Envelopes also pass through FormatEnvelope and ParseEnvelope, which must agree on one text
 * layout. The file class works with oxa result codes, which the message and envelope functions
 * reduce to kFileFailed.
 */
#include "QuarantineFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <typeinfo>

#include "LongPath.h"
#include "MethodResult.h"
#include "PathConversion.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/trace.h"
#include "oxa_engine_rt/wrapper_edition.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

namespace {

constexpr int32_t kErrorLevel = 300;

// "<head><text of code>(0x........)" and whatever `tail` adds, through the module's tracer.
template <typename Tail>
void TraceFileError(const char* head, oxa::result_t code, Tail&& tail) noexcept {
    // The function is noexcept and runs while a caller is already returning an error, so an
    // exception from formatting has to end here or it would terminate the process.
    try {
        oxa::TraceRecord record(GetProcessTracer(), kErrorLevel);
        if (!record.active())
            return;
        const oxa::u16string_t text = oxa::ResultCodeToText(code);
        // The text takes 13 bytes: "(0x", eight digits, ")" and the terminator.
        char hex[16];
        std::snprintf(hex, sizeof hex, "(0x%08x)", static_cast<uint32_t>(code));
        oxa::TextFormatStream stream(record);
        stream << head << text << hex;
        tail(stream);
    } catch (...) {
        // A line that cannot be written is dropped.
    }
}
void TraceFileError(const char* head, oxa::result_t code) noexcept {
    TraceFileError(head, code, [](oxa::TextFormatStream&) {});
}

// Call it right after the failing system call and before any tracing or close, since those may
// overwrite errno.
oxa::result_t FromErrno() noexcept { return oxa::PlatformResultFromErrno(errno); }

bool ToUtf8(const oxa::u16string_t& text, std::string& out) {
    return Utf16PathToUtf8(text.c_str(), out) == oxa::result::NoError;
}

}  // namespace

// The id becomes part of a file name: a "/" would point into another folder, and a NUL would cut
// the path short once it is passed as a C string. The length limit counts bytes, not characters.
bool IsAcceptableId(std::string_view id) {
    return id.size() <= kMaxIdLength && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Lines "a", "b", "c" with moreLines {"d", "e"} give "#a\n#b\n#c\n#d\ne\n": one "#" opens the
// whole list, not each of its lines. The values must hold no line end, because ParseEnvelope
// splits on them.
std::string FormatEnvelope(const QuarantineEnvelope& envelope) {
    std::string out;
    out.reserve(MetaInfoSize(std::string(), envelope));
    out.append("#").append(envelope.line1.data(), envelope.line1.size());
    out.append("\n#").append(envelope.line2.data(), envelope.line2.size());
    out.append("\n#").append(envelope.line3.data(), envelope.line3.size());
    out.append("\n#");
    for (const oxa::string_t& line : envelope.moreLines)
        out.append(line.data(), line.size()).push_back('\n');
    return out;
}

// Reverses FormatEnvelope. For "#a\n#b\n#c\n#d\ne\n" the three fixed lines start at 0, 3 and 6,
// pos then stands at 9 on the list's "#", and the loop takes "d" from 10 and "e" from 12. The
// envelope is not touched until all three fixed lines have been found.
method_result_t ParseEnvelope(const char* data, size_t size, QuarantineEnvelope& envelope) {
    std::string_view text(data, size);
    std::string_view lines[3];
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = text.find('\n', pos);
        // The last of the three may end with the file; the first two need their line end.
        if (end == std::string_view::npos && i < 2)
            return kFileFailed;
        const size_t stop = end == std::string_view::npos ? size : end;
        // A fixed line needs at least its opening character; "#" alone is a valid empty value,
        // while a line with nothing in it fails the parse.
        if (stop == pos)
            return kFileFailed;
        lines[i] = text.substr(pos + 1, stop - pos - 1);
        pos = end == std::string_view::npos ? size : end + 1;
    }
    envelope.line1 = oxa::string_t(lines[0].data(), lines[0].size());
    envelope.line2 = oxa::string_t(lines[1].data(), lines[1].size());
    envelope.line3 = oxa::string_t(lines[2].data(), lines[2].size());
    envelope.moreLines.clear();
    if (pos < size)
        ++pos;  // the "#" that opens the list
    // An empty line inside the list is kept as an empty entry. A line end that closes the text
    // adds none, because pos then equals size; a last line without one is still taken.
    while (pos < size) {
        const size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            envelope.moreLines.push_back(oxa::string_t(data + pos, size - pos));
            break;
        }
        envelope.moreLines.push_back(oxa::string_t(data + pos, end - pos));
        pos = end + 1;
    }
    return kOk;
}

// The checksum runs over the host text and then line3, as if the two were one string, so a change
// in either changes the number. The closing line end lets the result stand directly in front of a
// message.
std::string MakeReceivedLine(const std::string& host, const QuarantineEnvelope& envelope, time_t now) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(host.data()), host.size());
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(envelope.line3.data()), envelope.line3.size());
    // Zero-filled so that the date is simply empty when the local time cannot be worked out.
    char date[64] = {};
    struct tm local{};
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
    char number[32];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(crc));
    std::string line = "Received: from ";
    line.append(envelope.line1.data(), envelope.line1.size());
    line.append(" by VEXQuarantine crc=").append(number).append("; ").append(date).append("\n");
    return line;
}

// The 7 stands for the four "#" and three line ends that FormatEnvelope puts around the fixed
// lines.
size_t MetaInfoSize(const std::string& received, const QuarantineEnvelope& envelope) {
    size_t size = received.size() + envelope.line1.size() + envelope.line2.size() + envelope.line3.size() + 7;
    for (const oxa::string_t& line : envelope.moreLines)
        size += line.size();
    return size;
}

// Joins system name, node name, release and version with single spaces; an empty string means
// uname failed.
std::string HostDescription() {
    struct utsname names{};
    if (uname(&names) != 0)
        return std::string();
    std::string text = names.sysname;
    for (const char* field : {names.nodename, names.release, names.version})
        text.append(" ").append(field);
    return text;
}

// Folder "/q/", counter 12 and id "AB" give "/q/12_AB.mime" and "/q/12_AB.envelope". No separator
// is added, so the folder must already end with one. An id that cannot be converted is reported by
// exception, bad_alloc for memory and bad_cast for the rest.
EntryPaths MakeEntryFileNames(const oxa::u16string_t& folder, uint64_t counter, std::string_view id) {
    char number[32];
    std::snprintf(number, sizeof number, "%llu_", static_cast<unsigned long long>(counter));
    oxa::u16string_t stem = folder;
    for (const char* p = number; *p != 0; ++p)
        stem.push_back(static_cast<char16_t>(*p));
    const oxa::result_t converted = oxa::MultibyteToUtf16Converter::AppendTo(id.data(), id.data() + id.size(), stem);
    if (converted == oxa::result::OutOfMemory)
        throw std::bad_alloc();
    if (converted != oxa::result::NoError)
        throw std::bad_cast();
    EntryPaths paths{stem, stem};
    paths.message.append(u".mime");
    paths.envelope.append(u".envelope");
    return paths;
}

// Splits at the first "_", so the id may hold further ones. "12_AB.mime" gives counter 12 and id
// "AB"; "12_.mime" is refused because nothing is left for the id. `out` is written only on
// success.
bool ParseMessageFileName(std::string_view name, StoredName& out) {
    constexpr std::string_view kSuffix = ".mime";
    const size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || name.size() < kSuffix.size() ||
        name.substr(name.size() - kSuffix.size()) != kSuffix || underscore + 1 + kSuffix.size() >= name.size())
        return false;
    const std::string_view number = name.substr(0, underscore);
    // Only the counter's own decimal form names the envelope file beside it.
    if (number.empty() || number.size() > 20 || (number.size() > 1 && number[0] == '0'))
        return false;
    uint64_t counter = 0;
    for (const char c : number) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the counter cannot wrap: after 1844674407370955161 a final
        // 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (counter > (UINT64_MAX - digit) / 10)
            return false;
        counter = counter * 10 + digit;
    }
    out.counter = counter;
    out.id.assign(name.substr(underscore + 1, name.size() - kSuffix.size() - underscore - 1));
    return true;
}

// Appends to `files` without clearing it, in whatever order the directory yields. Names are stored
// without the folder, and an empty suffix accepts every name.
method_result_t ListFolderFiles(const oxa::u16string_t& folder, std::string_view suffix,
                                std::vector<ListedFile>& files) {
    std::string path;
    if (!ToUtf8(folder, path))
        return kBadArgument;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return kFileFailed;
    // Lets fstatat look names up relative to the open folder, with no path to build. The
    // descriptor belongs to `dir` and goes away with closedir, so it must not be closed
    // separately.
    const int fd = dirfd(dir);
    try {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (!suffix.empty() && (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix))
                continue;
            // Symbolic links are examined themselves rather than followed, so they are left out
            // along with folders and devices. An entry that vanished after readdir is skipped too.
            struct stat status{};
            if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
                continue;
            files.push_back({std::string(name), static_cast<uint64_t>(status.st_size)});
        }
    } catch (...) {
        closedir(dir);
        throw;
    }
    closedir(dir);
    return kOk;
}

// Reads the whole file as stored, without decoding. The buffer is resized before the read, so
// after a failure its contents mean nothing.
template <typename Buffer>
oxa::result_t ReadOxaFile(const oxa::u16string_t& path, Buffer& buffer) {
    std::string utf8;
    const oxa::result_t converted = Utf16PathToUtf8(path.c_str(), utf8);
    int32_t fd = -1;
    const oxa::result_t opened =
        converted != oxa::result::NoError ? converted : OpenFileAt(fd, utf8.c_str(), O_RDONLY | O_CLOEXEC, 0);
    // A path that cannot be converted skips the open and is reported through the same log line.
    if (opened != oxa::result::NoError) {
        TraceFileError("ReadOxaFile Open error:", opened, [&](oxa::TextFormatStream& s) { s << ",file:" << path; });
        return opened;
    }
    // Closes the descriptor on every later return, and also when resizing the buffer throws.
    struct Closer {
        int32_t fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat status{};
    if (fstat(fd, &status) != 0) {
        const oxa::result_t code = FromErrno();
        TraceFileError("ReadOxaFile GetSize error:", code);
        return code;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    buffer.resize(size);
    const ssize_t got = size == 0 ? 0 : read(fd, buffer.data(), size);
    if (got < 0 || static_cast<size_t>(got) != size) {
        // A short read sets no errno, so it gets kFileFailed instead.
        const oxa::result_t code = got < 0 ? FromErrno() : static_cast<oxa::result_t>(kFileFailed);
        TraceFileError("ReadOxaFile Read error:", code, [&](oxa::TextFormatStream& s) {
            s << ",bytesToRead=" << static_cast<uint64_t>(size) << ",read=" << static_cast<uint64_t>(got < 0 ? 0 : got);
        });
        return code;
    }
    return oxa::result::NoError;
}
// The template's body lives in this source file, so other sources can link only against the buffer
// types instantiated here.
template oxa::result_t ReadOxaFile<std::string>(const oxa::u16string_t&, std::string&);
template oxa::result_t ReadOxaFile<oxa::string_t>(const oxa::u16string_t&, oxa::string_t&);

QuarantineFile::QuarantineFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path) : path_(path) {
    encoder_.Reset(encoder);
}

QuarantineFile::~QuarantineFile() {
    if (descriptor_ != -1)
        close(descriptor_);
}

// Only collects bytes in memory; nothing reaches the disk before Write. Any standard exception
// from growing the buffer comes back as OutOfMemory.
oxa::result_t QuarantineFile::Append(const char* bytes, size_t length) {
    try {
        content_.append(bytes, length);
    } catch (const std::exception& e) {
        oxa::TraceRecord record(GetProcessTracer(), kErrorLevel);
        if (record.active()) {
            oxa::TextFormatStream stream(record);
            stream << "QuarantineFile append error:" << e.what();
        }
        return oxa::result::OutOfMemory;
    }
    return oxa::result::NoError;
}

// O_EXCL makes an existing file an error, so an entry already stored under this name is never
// overwritten.
oxa::result_t QuarantineFile::Create() {
    std::string utf8;
    oxa::result_t rc = Utf16PathToUtf8(path_.c_str(), utf8);
    if (rc == oxa::result::NoError)
        rc = OpenFileAt(descriptor_, utf8.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (rc != oxa::result::NoError)
        TraceFileError("QuarantineFile Create error:", rc, [&](oxa::TextFormatStream& s) { s << ",file:" << path_; });
    return rc;
}

// Meant to be called once per object: content_ is encoded in place, and a second call would encode
// it again and add it to the still open file. The size check keeps the cast to 32 bits from
// cutting the length.
oxa::result_t QuarantineFile::Write() {
    if (!encoder_ || content_.size() > UINT32_MAX)
        return static_cast<oxa::result_t>(kFileFailed);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(content_.data());
    const uint32_t length = static_cast<uint32_t>(content_.size());
    // Encoding comes before Create, so a failure here leaves no file behind.
    const oxa::result_t encoded = encoder_->Encode(bytes, length);
    if (encoded < 0) {
        TraceFileError("QuarantineFile Encode error:", encoded,
                       [&](oxa::TextFormatStream& s) { s << ",size=" << length; });
        return encoded;
    }
    if (descriptor_ == -1) {
        const oxa::result_t created = Create();
        if (created != oxa::result::NoError)
            return created;
    }
    const ssize_t written = length == 0 ? 0 : write(descriptor_, bytes, length);
    if (written >= 0 && static_cast<size_t>(written) == length)
        return oxa::result::NoError;
    // The code is taken before tracing and close can change errno.
    const oxa::result_t code = written < 0 ? FromErrno() : static_cast<oxa::result_t>(kFileFailed);
    TraceFileError("QuarantineFile Write error:", code, [&](oxa::TextFormatStream& s) {
        s << ",bytesToWrite=" << length << ",written=" << static_cast<uint64_t>(written < 0 ? 0 : written);
    });
    // A half-written file would read back as a damaged message and stay in the folder for good.
    close(descriptor_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    descriptor_ = -1;
    RemoveFile(path_.c_str());
    return code;
}

// Decodes in the caller's buffer, so that buffer is usable only when NoError is returned.
template <typename Buffer>
oxa::result_t QuarantineFile::Read(Buffer& buffer) {
    if (!encoder_)
        return static_cast<oxa::result_t>(kFileFailed);
    const oxa::result_t rc = ReadOxaFile(path_, buffer);
    if (rc != oxa::result::NoError)
        return rc;
    if (buffer.size() > UINT32_MAX)
        return static_cast<oxa::result_t>(kFileFailed);
    const uint32_t length = static_cast<uint32_t>(buffer.size());
    const oxa::result_t decoded = encoder_->Decode(reinterpret_cast<uint8_t*>(buffer.data()), length);
    if (decoded < 0) {
        TraceFileError("QuarantineFile Decode error:", decoded,
                       [&](oxa::TextFormatStream& s) { s << ",size=" << length; });
        return decoded;
    }
    return oxa::result::NoError;
}

// The received line and the message are encoded together as one block, so ReadMessageFile returns
// the line at the head of the content.
method_result_t WriteMessageFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path, const char* bytes,
                                 size_t length, const std::string& received) {
    QuarantineFile file(encoder, path);
    if (!received.empty() && file.Append(received) != oxa::result::NoError)
        return kFileFailed;
    if (file.Append(bytes, length) != oxa::result::NoError || file.Write() != oxa::result::NoError)
        return kFileFailed;
    return kOk;
}

method_result_t ReadMessageFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path, oxa::string_t& content) {
    QuarantineFile file(encoder, path);
    return file.Read(content) == oxa::result::NoError ? kOk : kFileFailed;
}

method_result_t WriteEnvelopeFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path,
                                  const QuarantineEnvelope& envelope) {
    QuarantineFile file(encoder, path);
    if (file.Append(FormatEnvelope(envelope)) != oxa::result::NoError || file.Write() != oxa::result::NoError)
        return kFileFailed;
    return kOk;
}

// When reading, decoding or parsing fails, the caller's envelope keeps its earlier values.
method_result_t ReadEnvelopeFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path,
                                 QuarantineEnvelope& envelope) {
    QuarantineFile file(encoder, path);
    std::string bytes;
    if (file.Read(bytes) != oxa::result::NoError)
        return kFileFailed;
    return ParseEnvelope(bytes.data(), bytes.size(), envelope);
}

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
