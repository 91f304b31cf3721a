/*
 * Pins down the lookups that turn codes into texts, names or other codes, the MD5 helper, and the
 * dump of a scan result to a tracer. The lookups are driven by tables that lean on the edges: the
 * last known value, the first unknown one, gaps and negatives. MD5 is compared with fixed digests
 * and with the md5sum tool on the same bytes. The dump goes to a recording tracer, whose lines and
 * levels are then compared.
 */
#include "oem/helpers/qv_sdk/to_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "oem/helpers/qv_sdk/utils.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/temp_dir.h"

namespace {

TEST(CodeNamesTest, ApiResultCodeTexts) {
    EXPECT_STREQ(qv_sdk::GetApiResultCodeText(0), "[VEX_S_OK] Operation completed successfully");
    EXPECT_STREQ(qv_sdk::GetApiResultCodeText(9), "[VEX_E_IO] I/O error occured. See SDK traces for more details");
    EXPECT_STREQ(qv_sdk::GetApiResultCodeText(24), "[VEX_E_UPDATE_FAILED] Bases update failed");
    // 12 and 15 are gaps below the known 24, while 25 and -1 lie outside; each must give the
    // fallback text and not a null pointer.
    for (int32_t unknown : {12, 15, 25, -1}) {
        EXPECT_STREQ(qv_sdk::GetApiResultCodeText(unknown), "[Unknown] Unknown VEX SDK error code") << unknown;
    }
}

// Several framework codes share an API code: 0x80000040, 0x80000041, 0x80010100 and 0x80020227 all
// give 4, so the mapping cannot be reversed. 0x20420001 lacks the top bit that is set in those
// four, yet must still come out as 24.
TEST(CodeNamesTest, FrameworkCodesToApiCodes) {
    const std::pair<uint32_t, int32_t> cases[] = {
        {0, 0},           {1, 2},           {0x20420002, 2},  {0x20420001, 24}, {0x80000041, 4},
        {0x8000005A, 23}, {0xA00000CB, 10}, {0x80020225, 9},  {0xA0100001, 22}, {0x80010100, 4},
        {0x80000042, 5},  {0x80000045, 19}, {0x80000046, 6},  {0x80000067, 17}, {0x80000069, 10},
        {0xA00000C9, 10}, {0x8000006A, 21}, {0x8000006B, 7},  {0x8000006C, 20}, {0x80000221, 16},
        {0x80010102, 18}, {0x80020223, 9},  {0x80020226, 9},  {0x80020227, 4},  {0xA0100002, 9},
        {0x80000040, 4},
    };
    for (const auto& [framework, api] : cases) {
        EXPECT_EQ(qv_sdk::ToApiResultCode(static_cast<oxa::result_t>(framework)), api) << std::hex << framework;
    }
}

TEST(CodeNamesTest, NamesAndTheirUnknowns) {
    struct Case {
        const char* (*name)(uint32_t);
        uint32_t value;
        const char* text;
    };
    // Tables are probed on both sides of their end, such as method 15 with a name and 16 without.
    // Event code 4 is a gap, since 9 has a name.
    const Case cases[] = {
        {qv_sdk::GetDetectionMethodName, 0, "HEURISTIC"},
        {qv_sdk::GetDetectionMethodName, 15, "CYRILLIC_FILTRATION"},
        {qv_sdk::GetDetectionMethodName, 16, "[UNKNOWN]"},
        {qv_sdk::GetListTypeName, 7, "BLACK_DNS"},
        {qv_sdk::GetListTypeName, 8, "[UNKNOWN]"},
        {qv_sdk::GetStatusName, 8, "QUARANTINED"},
        {qv_sdk::GetStatusName, 9, "[UNKNOWN]"},
        {qv_sdk::GetEventSeverityName, 2, "ERROR"},
        {qv_sdk::GetEventSeverityName, 3, "[UNKNOWN]"},
        {qv_sdk::GetEventCodeName, 9, "PROXY_AUTHORIZATION_FAILED"},
        {qv_sdk::GetEventCodeName, 4, "[UNKNOWN]"},
        {qv_sdk::GetEngineLogLevelName, 7, "VEX_LOG_LEVEL_FLOOD"},
        {qv_sdk::GetEngineLogLevelName, 8, "[Unknown engine log level]"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.name(c.value), c.text) << c.text;
    EXPECT_EQ(qv_sdk::ToEventSeverity(2), 2u);
    // Unlike the name lookups, this conversion has no fallback value: 3 and -1 throw.
    EXPECT_THROW(qv_sdk::ToEventSeverity(3), std::bad_cast);
    EXPECT_THROW(qv_sdk::ToEventSeverity(-1), std::bad_cast);
}

TEST(CodeNamesTest, TraceLevelsToEngineLogLevels) {
    // Bands include their upper limit: 200 still gives 1 and 201 gives 2; 800 gives 6 and 801
    // gives 7. The largest 32-bit value must land in the last band too.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0}, {1, 1}, {200, 1}, {201, 2}, {300, 2}, {500, 3}, {600, 4}, {700, 5},
        {750, 6}, {800, 6}, {801, 7}, {0xFFFFFFFF, 7},
    };
    for (const auto& [trace, engine] : cases) EXPECT_EQ(qv_sdk::TraceLevelToEngineLogLevel(trace), engine) << trace;
}

TEST(CodeNamesTest, UpdaterTextsFallBackToTheFrameworkText) {
    EXPECT_EQ(qv_sdk::U16StringToStdString(qv_sdk::GetUpdaterResultText(oxa::result::Code(0xA0420008))),
              "Urls is exhausted");
    EXPECT_EQ(qv_sdk::U16StringToStdString(qv_sdk::GetUpdaterResultText(oxa::result::Code(0x20420001))),
              "Component rejected by product");
    EXPECT_EQ(qv_sdk::U16StringToStdString(qv_sdk::GetUpdaterResultText(oxa::result::FileNotFound)), "File not found");
}

// The handed-out errno table, written from <cerrno>'s names rather than the generator's.
TEST(CodeNamesTest, ErrnoTableFollowsTheLinuxNames) {
    // Lists just the numbers with a code of their own; the rest, apart from 0, are expected to
    // give 0x8000004B.
    const std::map<uint32_t, std::vector<int>> named = {
        {0x80000041, {ENOMEM}},
        {0x80000042, {EPROTONOSUPPORT, ENOTSUP}},
        {0x80000043, {ENOSYS}},
        {0x80000044, {ERANGE}},
        {0x80000045, {EPERM, EACCES, EROFS}},
        {0x80000046, {E2BIG, ENOEXEC, EBADF, EFAULT, EXDEV, ENOTDIR, EISDIR, EINVAL, ENOTTY, EFBIG, ESPIPE, EDOM,
                      ENAMETOOLONG, ENOTEMPTY, EIDRM, ENOSTR, EBADMSG, EOVERFLOW, EILSEQ, ENOTSOCK, EDESTADDRREQ,
                      EMSGSIZE, EPROTOTYPE, EAFNOSUPPORT, EADDRINUSE, EADDRNOTAVAIL}},
        {0x8000004C, {ESRCH, ENXIO, ENODEV}},
        {0x8000004D, {EEXIST}},
        {0x80000051, {ECANCELED}},
        {0x80000059, {EIO, EPIPE, EPROTO, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET, ENOTCONN,
                      ECONNREFUSED, EHOSTUNREACH, EALREADY}},
        {0x80000062, {ENOSPC}},
        {0x80000063, {EAGAIN, EBUSY, ETXTBSY, EINPROGRESS}},
        {0x80000067, {EISCONN}},
        {0x8000006A, {ENOTRECOVERABLE}},
        {0x8000006C, {ENFILE, EMLINK, ELOOP, ENOSR, ENOBUFS}},
        {0x80000221, {ETIME, ETIMEDOUT}},
    };
    // Indexes 0 to 131 are covered, and ENOTRECOVERABLE, 131 on common Linux platforms, is the
    // highest number named above. ENOMEM, 12, for instance, puts 0x80000041 into expected[12].
    std::vector<uint32_t> expected(132, 0x8000004B);
    expected[0] = 0;
    for (const auto& [code, numbers] : named) {
        for (int number : numbers) expected[number] = code;
    }
    for (int number = 0; number < 132; ++number) {
        EXPECT_EQ(static_cast<uint32_t>(qv_sdk::ErrnoToResultCode(number)), expected[number]) << "errno " << number;
    }
    EXPECT_EQ(static_cast<uint32_t>(qv_sdk::ErrnoToResultCode(ENOENT)), 0x8000004Bu);
    // One past the table and one before it: neither may be used as an index.
    EXPECT_EQ(static_cast<uint32_t>(qv_sdk::ErrnoToResultCode(132)), 0x8000004Bu);
    EXPECT_EQ(static_cast<uint32_t>(qv_sdk::ErrnoToResultCode(-1)), 0x8000004Bu);
}

// md5sum prints the 32 hex digits first and the file name after them, so reading 32 bytes gives
// the digest alone. If the tool cannot be run, the result is empty and the caller's comparison
// fails.
std::string Md5sumOf(const std::filesystem::path& path) {
    const std::string command = "md5sum '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char digest[33] = {};
    const size_t got = fread(digest, 1, 32, pipe);
    pclose(pipe);
    return std::string(digest, got);
}

TEST(Md5Test, Rfc1321ValuesAndMd5sum) {
    EXPECT_EQ(qv_sdk::ComputeMd5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(qv_sdk::ComputeMd5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(qv_sdk::ComputeMd5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

    vextest::TempDir dir;
    std::mt19937 random(35);
    // 64 bytes fill one MD5 block exactly, which pushes the padding into a second; 100000 bytes
    // make 1562 full blocks and leave 32 bytes over.
    for (size_t size : {size_t{1}, size_t{64}, size_t{100000}}) {
        std::string bytes(size, '\0');
        // The fixed seed gives the same bytes in each run. Zero bytes can occur among them, so the
        // digest has to go by size and not stop at a terminator.
        for (char& c : bytes) c = static_cast<char>(random());
        const auto path = dir.Write("message" + std::to_string(size), bytes);
        EXPECT_EQ(qv_sdk::ComputeMd5Hex(bytes), Md5sumOf(path)) << size;
    }
}

vexsdk::CheckResult SpamResult() {
    vexsdk::CheckResult result;
    result.message_md5 = "900150983cd24fb0d6963f7d28e17f72";
    result.status = 2;
    result.rating = 65535;
    result.method = "heuristic";
    result.service_headers = {"Status: spam", "Method: heuristic", "Rate: 100"};
    return result;
}

TEST(DumpScanResultTest, WritesTheResultLineByLine) {
    struct Case {
        const char* name;
        // 0 prints as "Sync", while 7 prints as "Async scan #7".
        uint64_t scan_id;
        vexsdk::CheckResult result;
        std::vector<std::string> lines;
    };
    // An error replaces the verdict: the dump prints ERROR and the error text, and leaves out
    // rating, technology and headers.
    vexsdk::CheckResult failed;
    failed.message_md5 = "d41d8cd98f00b204e9800998ecf8427e";
    failed.error = 9;
    // Digest and method stay unset here; the dump must print a placeholder for each and not skip
    // the line.
    vexsdk::CheckResult bare;
    bare.status = 0;
    const Case cases[] = {
        {"sync spam", 0, SpamResult(),
         {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: 900150983cd24fb0d6963f7d28e17f72",
          "\tcheck_status: SPAM", "\tspam_rating: 65535", "\tdetection_technology: heuristic",
          "\theaders (3 total):", "\t\t'Status: spam'", "\t\t'Method: heuristic'", "\t\t'Rate: 100'"}},
        {"error", 0, failed,
         {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: d41d8cd98f00b204e9800998ecf8427e",
          "\tcheck_status: ERROR", "\terror: [VEX_E_IO] I/O error occured. See SDK traces for more details"}},
        {"async, nothing known", 7, bare,
         {"MESSAGE SCAN RESULTS", "\tscan task: Async scan #7", "\tMD5: <Unknown>", "\tcheck_status: NOT_SPAM",
          "\tspam_rating: 0", "\tdetection_technology: (null)", "\theaders (0 total):"}},
    };
    for (const Case& c : cases) {
        vextest::oxa::RecordingTracer tracer;
        qv_sdk::DumpScanResult(c.scan_id, &tracer, c.result);
        EXPECT_EQ(tracer.texts(), c.lines) << c.name;
        for (const auto& line : tracer.lines()) EXPECT_EQ(line.level, 700) << c.name;
    }
}

TEST(DumpScanResultTest, RefusedLevelWritesNothing) {
    // The dump writes at level 700, which a tracer limited to 500 refuses. No record may stay open
    // after that.
    vextest::oxa::RecordingTracer tracer(500);
    qv_sdk::DumpScanResult(3, &tracer, SpamResult());
    EXPECT_TRUE(tracer.texts().empty());
    EXPECT_EQ(tracer.open_records(), 0u);
    // A null tracer is accepted too; the call has to return without using it.
    qv_sdk::DumpScanResult(3, nullptr, SpamResult());
}

}  // namespace
