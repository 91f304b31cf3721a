/*
 * Turns the numbers used around the engine into readable names and maps result codes, trace levels
 * and errno values from one numbering to another. Contiguous numberings are looked up in arrays
 * where the position is the code; numberings with gaps go through a switch or a searched table. A
 * number outside its table gets a fallback text or code, except in ToEventSeverity, which throws.
 * DumpScanResult draws on these lookups to write one scan's outcome to a tracer, line by line.
 */
#include "oem/helpers/qv_sdk/to_string.h"

#include <openssl/evp.h>

#include <iterator>
#include <typeinfo>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace qv_sdk {
namespace {

// N is deduced from the array, so appending a name widens the accepted range with no other change.
// With the three severity names, 2 yields "ERROR" and 3 yields the fallback.
template <size_t N>
const char* NameOf(const char* const (&names)[N], uint32_t value, const char* unknown) {
    return value < N ? names[value] : unknown;
}

constexpr char kUnknownName[] = "[UNKNOWN]";

// Indexed directly by errno number in ErrnoToResultCode, so the position of a row in the include
// is its meaning.
constexpr uint32_t kErrnoTable[] = {
#include "errno_table.inc"
};
// Pins the table to errno 0 through 131. A dropped or added row stops the build, but two swapped
// rows would still pass.
static_assert(std::size(kErrnoTable) == 132);

}  // namespace

// The numbering jumps from 11 to 16, so 12 to 15 end in the default text. The result is a string
// literal that callers must not free.
const char* GetApiResultCodeText(int32_t code) {
    switch (code) {
        case 0: return "[VEX_S_OK] Operation completed successfully";
        case 1: return "[VEX_S_TRUE] Operation result value is true";
        case 2: return "[VEX_S_FALSE] Operation result value is false";
        case 3: return "[VEX_S_NOTHING_TO_UPDATE] There are no changes, nothing to update";
        case 4: return "[VEX_E_FAILED] Operation has failed. See SDK traces for more details";
        case 5: return "[VEX_E_NOT_SUPPORTED] Operation is not supported in this mode";
        case 6: return "[VEX_E_BAD_PARAMETER] Invalid argument is provided. See SDK traces for more details";
        case 7: return "[VEX_E_NOT_INITIALIZED] SDK has not been initialized";
        case 8: return "[VEX_E_NO_MEMORY] No enough of RAM";
        case 9: return "[VEX_E_IO] I/O error occured. See SDK traces for more details";
        case 10: return "[VEX_E_BASES_CORRUPTED] Bases are corrupted";
        case 11: return "[VEX_E_CANCELED] Operation has been canceled";
        case 16: return "[VEX_E_TIMEOUT] Operation is timed out";
        case 17: return "[VEX_E_ALREADY_INITIALIZED] SDK has been already initialized";
        case 18: return "[VEX_E_FILE_NOT_FOUND] File specified does not exist";
        case 19: return "[VEX_E_ACCESS_DENIED] Access to file is denied";
        case 20: return "[VEX_E_SCANNING_QUEUE_FULL] Async scanning queue is full";
        case 21: return "[VEX_E_SERVICE_DISABLED] Required service is disabled in engine options";
        case 22: return "[VEX_E_ALREADY_STARTED] This operation has already started";
        case 23: return "[VEX_E_BASES_INVALID_SIGNATURE] Bases have invalid signature";
        case 24: return "[VEX_E_UPDATE_FAILED] Bases update failed";
        default: return "[Unknown] Unknown VEX SDK error code";
    }
}

// Folds many internal codes into few API codes, so the original cannot be recovered from the
// result. The cast to unsigned lets codes with the top bit set match the hex labels.
int32_t ToApiResultCode(oxa::result_t code) {
    switch (static_cast<uint32_t>(code)) {
        case 0x00000000: return 0;
        case 0x00000001:
        // Shares its answer with code 1, while its neighbour 0x20420001 becomes 24.
        // GetUpdaterResultText describes the two as a partial update and a rejected component.
        case 0x20420002: return 2;
        case 0x20420001: return 24;
        case 0x80000042: return 5;
        case 0x80000045: return 19;
        case 0x80000046: return 6;
        case 0x8000005A: return 23;
        case 0x80000067: return 17;
        case 0x80000069:
        case 0xA00000C9:
        case 0xA00000CB: return 10;
        case 0x8000006A: return 21;
        case 0x8000006B: return 7;
        case 0x8000006C: return 20;
        case 0x80000221: return 16;
        case 0x80010102: return 18;
        case 0x80020223:
        case 0x80020224:
        case 0x80020225:
        case 0x80020226:
        case 0xA0100002: return 9;
        case 0xA0100001: return 22;
        // Codes without a case become the general failure 4, even when their top bit is clear as
        // in 0x20420003.
        default: return 4;
    }
}

const char* GetDetectionMethodName(uint32_t method) {
    // Rows read left to right, two names each: 0 is HEURISTIC, 1 DMARC, 2 DNS_HEURISTIC. Inserting
    // a name anywhere but at the end renumbers those after it.
    static const char* const kNames[] = {
        "HEURISTIC",          "DMARC",
        "DNS_HEURISTIC",      "LISTS",
        "ANTI_PHISHING",      "IP_REPUTATION",
        "CLOUD",              "OLMT",
        "REPUTATION_FILTERING", "GRAPHICAL_ANALYSIS",
        "ATTACHMENT_ANALYSIS", "OBSCENE_FILTRATION",
        "EASTERN_LANGUAGES_FILTRATION", "VEX_PROVIDE_STATISTICS",
        "ANTI_SPAM",          "CYRILLIC_FILTRATION",
    };
    return NameOf(kNames, method, kUnknownName);
}

const char* GetListTypeName(uint32_t type) {
    static const char* const kNames[] = {"WHITE_PHRASE", "BLACK_PHRASE", "WHITE_IP",  "BLACK_IP",
                                         "WHITE_EMAIL",  "BLACK_EMAIL",  "BLACK_SUR", "BLACK_DNS"};
    return NameOf(kNames, type, kUnknownName);
}

const char* GetStatusName(uint32_t status) {
    // Position 1 must stay "ERROR", because DumpScanResult tests for status 1 by number.
    static const char* const kNames[] = {"NOT_SPAM",       "ERROR",     "SPAM",       "PROBABLE",   "AUTO_RESPONDER",
                                         "BLACKLISTED",    "TRUSTED_SOURCE", "MASS_MAIL", "QUARANTINED"};
    return NameOf(kNames, status, kUnknownName);
}

const char* GetEventSeverityName(uint32_t severity) {
    static const char* const kNames[] = {"INVALID", "INFO", "ERROR"};
    return NameOf(kNames, severity, kUnknownName);
}

// Rejects a bad value instead of substituting one. The accepted range 0 to 2 matches the three
// names in GetEventSeverityName, so the two must grow together.
uint32_t ToEventSeverity(int32_t value) {
    if (value < 0 || value > 2) throw std::bad_cast();
    return static_cast<uint32_t>(value);
}

// Codes 4 to 7 have no name here and are reported as unknown, like anything above 9.
const char* GetEventCodeName(uint32_t code) {
    switch (code) {
        case 0: return "INVALID";
        case 1: return "DATABASES_UPDATED";
        case 2: return "DATABASES_UPDATE_FAILED";
        case 3: return "NOTHING_TO_UPDATE";
        case 8: return "PROXY_CONNECTION_FAILED";
        case 9: return "PROXY_AUTHORIZATION_FAILED";
        default: return kUnknownName;
    }
}

const char* GetEngineLogLevelName(uint32_t level) {
    static const char* const kNames[] = {"VEX_LOG_LEVEL_QUIET",   "VEX_LOG_LEVEL_CRIT",   "VEX_LOG_LEVEL_ERROR",
                                         "VEX_LOG_LEVEL_WARNING", "VEX_LOG_LEVEL_NOTICE", "VEX_LOG_LEVEL_INFO",
                                         "VEX_LOG_LEVEL_DEBUG",   "VEX_LOG_LEVEL_FLOOD"};
    return NameOf(kNames, level, "[Unknown engine log level]");
}

// The first matching bound wins, so the tests must stay in ascending order. Bounds are inclusive:
// 300 gives 2, 301 gives 3, and 801 or more gives 7. Results span 0 to 7, the positions of the
// names in GetEngineLogLevelName.
uint32_t TraceLevelToEngineLogLevel(uint32_t level) {
    if (level == 0) return 0;
    if (level <= 200) return 1;
    if (level <= 300) return 2;
    if (level <= 500) return 3;
    if (level <= 600) return 4;
    if (level <= 700) return 5;
    if (level <= 800) return 6;
    return 7;
}

// Looks for updater-specific wording first and falls back to the library's general text for a code
// that is not in the table.
oxa::u16string_t GetUpdaterResultText(oxa::result_t code) {
    struct Entry {
        uint32_t code;
        const char16_t* text;
    };
    static constexpr Entry kEntries[] = {
        {0x20420001, u"Component rejected by product"}, {0x20420002, u"Not all components were updated"},
        {0xA0420001, u"Operation denied by policy"},    {0xA0420002, u"No source file"},
        {0xA0420003, u"Rollback description invalid"},  {0xA0420004, u"Network error"},
        {0xA0420005, u"DNS name resolve error"},        {0xA0420006, u"Proxy error"},
        {0xA0420007, u"Centrix network error"},         {0xA0420008, u"Urls is exhausted"},
        {0xA0420009, u"Proxy auth error"},
    };
    // Built once, on first use; a function-local static is safe to reach from any thread.
    static const struct Texts {
        Texts() {
            for (size_t i = 0; i < std::size(kEntries); ++i) texts[i] = oxa::u16string_t(kEntries[i].text);
        }
        // Runs parallel to kEntries: texts[i] belongs to kEntries[i].code, which is why the search
        // below can use one index for both.
        oxa::u16string_t texts[std::size(kEntries)];
    } kTexts;
    for (size_t i = 0; i < std::size(kEntries); ++i) {
        if (kEntries[i].code == static_cast<uint32_t>(code)) return kTexts.texts[i];
    }
    return oxa::u16string_t(oxa::GetResultCodeText(code));
}

// Takes a positive errno value. Negative numbers and those from 132 up give UnspecifiedError
// instead of reading outside the table.
oxa::result_t ErrnoToResultCode(int error) {
    if (error < 0 || static_cast<size_t>(error) >= std::size(kErrnoTable)) return oxa::result::UnspecifiedError;
    return static_cast<oxa::result_t>(kErrnoTable[error]);
}

std::string ComputeMd5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and stores the digest size in length. MD5 yields 16 bytes,
    // hence 32 hex characters, so length and not the larger buffer size is passed on.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::Unexpected);
    }
    return ToHexString(digest, length);
}

void DumpScanResult(uint64_t scan_id, oxa::ITracer* tracer, const vexsdk::CheckResult& result) {
    constexpr int32_t kLevel = oxa::trace_level::Info;
    // Wraps one output line in its own trace record. The writer runs only when the record is
    // active, so a disabled level costs no formatting.
    auto line = [&](auto&& write) {
        oxa::TraceRecord record(tracer, kLevel);
        if (!record.active()) return;
        oxa::TextFormatStream stream(record);
        write(stream);
    };
    line([](auto& s) { s << "MESSAGE SCAN RESULTS"; });
    line([&](auto& s) {
        // Zero stands for a synchronous scan, so asynchronous scans need nonzero ids to be told
        // apart.
        if (scan_id != 0) {
            s << "\tscan task: Async scan #" << scan_id;
        } else {
            s << "\tscan task: Sync";
        }
    });
    line([&](auto& s) {
        s << "\tMD5: ";
        if (result.message_md5.empty()) {
            s << "<Unknown>";
        } else {
            s.WriteText(result.message_md5.data(), result.message_md5.size());
        }
    });
    line([&](auto& s) { s << "\tcheck_status: " << GetStatusName(result.status); });
    // A failed scan ends the dump after its error text; rating, technology and headers are written
    // for the other statuses alone.
    if (result.status == 1) {
        line([&](auto& s) { s << "\terror: " << GetApiResultCodeText(static_cast<int32_t>(result.error)); });
        return;
    }
    line([&](auto& s) { s << "\tspam_rating: " << uint32_t{result.rating}; });
    line([&](auto& s) {
        s << "\tdetection_technology: ";
        if (result.method.empty()) {
            s.WriteCString(nullptr);
        } else {
            s.WriteText(result.method.data(), result.method.size());
        }
    });
    line([&](auto& s) { s << "\theaders (" << uint64_t{result.service_headers.size()} << " total):"; });
    for (const std::string& header : result.service_headers) {
        // The literal lengths are counted by hand: two tabs and a quote make 3. They must change
        // together with the text.
        line([&](auto& s) { s.WriteText("\t\t'", 3).WriteText(header.data(), header.size()).WriteText("'", 1); });
    }
}

}  // namespace qv_sdk
