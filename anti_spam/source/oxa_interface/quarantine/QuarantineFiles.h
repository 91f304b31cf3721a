#pragma once

// The quarantine's files: the message and envelope files of one entry, their names, the Received
// line put in front of a stored message, and the listing of the folder. Everything a file holds
// passes through the host's encoder, in place.

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MethodResult.h"
#include "QuarantineInterfaces.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "vex_generation.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

inline constexpr method_result_t kNotFound = 0xA0000001;
inline constexpr method_result_t kCaught = 0xA0000002;
inline constexpr method_result_t kOverLimit = 0xA0000003;
inline constexpr method_result_t kFileFailed = 0xA0000004;
inline constexpr method_result_t kBadArgument = 0xA0000006;
inline constexpr method_result_t kNotInited = 0xA0000007;
inline constexpr method_result_t kNoEncoder = 0xA0000008;

// Ids the index can hold: 1 to 65535 bytes.
inline constexpr size_t kMaxIdLength = 0xFFFF;

// A caller's id may be empty (one is made), but never leads out of the folder's own file names.
bool IsAcceptableId(std::string_view id);

// "#" line1 "\n#" line2 "\n#" line3 "\n#", then every further text followed by "\n".
std::string FormatEnvelope(const QuarantineEnvelope& envelope);
// kFileFailed for fewer than three lines; reads no byte past `size`.
method_result_t ParseEnvelope(const char* data, size_t size, QuarantineEnvelope& envelope);

// "Received: from <line1> by VEXQuarantine crc=<crc32(host + line3)>; <local date>\n".
std::string MakeReceivedLine(const std::string& host, const QuarantineEnvelope& envelope, time_t now);
size_t MetaInfoSize(const std::string& received, const QuarantineEnvelope& envelope);
// System name, node name, release and version, joined by blanks.
std::string HostDescription();

struct EntryPaths {
    oxa::u16string_t message;
    oxa::u16string_t envelope;
};
// folder + "<counter>_<id>.mime" and ".envelope". The id is in the locale's encoding: one that
// does not convert throws std::bad_cast (std::bad_alloc when memory runs out).
EntryPaths MakeEntryFileNames(const oxa::u16string_t& folder, uint64_t counter, std::string_view id);

struct StoredName {
    uint64_t counter = 0;
    std::string id;
};
// "<counter>_<id>.mime" with the counter in plain decimal, as the store writes it; the id runs up
// to the suffix, so that one holding "." comes back whole.
bool ParseMessageFileName(std::string_view name, StoredName& out);

struct ListedFile {
    std::string name;
    uint64_t size = 0;
};
// The regular files of the folder whose names end in `suffix` (links are not followed). kBadArgument
// for a folder that does not convert, kFileFailed when it cannot be listed.
method_result_t ListFolderFiles(const oxa::u16string_t& folder, std::string_view suffix,
                                std::vector<ListedFile>& files);

// Reads the whole file into `buffer` (std::string or oxa::string_t) with one read.
template <typename Buffer>
oxa::result_t ReadOxaFile(const oxa::u16string_t& path, Buffer& buffer);

// One write or read of one file through the encoder.
class QuarantineFile : oxa::NonCopyable {
public:
    QuarantineFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path);
    ~QuarantineFile();

    // 0x80000041 when the buffer cannot grow.
    oxa::result_t Append(const char* bytes, size_t length);
    oxa::result_t Append(const std::string& text) { return Append(text.data(), text.size()); }
    // Encodes the buffer and writes it to a file this call creates; a file it created and could
    // not fill is removed again, one that was there already is left alone.
    oxa::result_t Write();
    template <typename Buffer>
    oxa::result_t Read(Buffer& buffer);

private:
    oxa::result_t Create();

    oxa::RefPtr<IQuarantineEncoder> encoder_;
    std::string content_;
    const oxa::u16string_t& path_;
    int32_t descriptor_ = -1;
};

// kFileFailed on any failure.
method_result_t WriteMessageFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path, const char* bytes,
                                 size_t length, const std::string& received);
method_result_t ReadMessageFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path, oxa::string_t& content);
method_result_t WriteEnvelopeFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path,
                                  const QuarantineEnvelope& envelope);
method_result_t ReadEnvelopeFile(IQuarantineEncoder* encoder, const oxa::u16string_t& path,
                                 QuarantineEnvelope& envelope);

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
