/*
 * Checks message handles: how they are prepared from memory or from files, which arguments the
 * setters refuse, and what a scan passes on. The MessageExports tests need no engine. The ScanTest
 * ones run real scan calls and then read from LastCheck() what the fake loader's session received.
 * Handles are destroyed explicitly, and a destroyed handle is expected to be refused afterwards.
 */
#include <sys/stat.h>

#include <thread>

#include "scan_fixture.h"

namespace sdk_test {
namespace {

TEST(MessageExports, PreparingChecksItsArguments) {
    VexMessageHandle first = 0;
    VexMessageHandle second = 0;
    ASSERT_EQ(VEX_PrepareMessage(&first, "a", 1), VEX_S_OK);
    // Empty text is a valid message as long as the pointer is not null; a null pointer is refused
    // even with length 0.
    ASSERT_EQ(VEX_PrepareMessage(&second, "", 0), VEX_S_OK);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(VEX_PrepareMessage(&first, nullptr, 0), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_PrepareMessage(nullptr, "a", 1), VEX_E_BAD_PARAMETER);

    vextest::TempDir temp;
    const std::string file = temp.Write("m.eml", "x").string();
    const std::string missing = (temp / "missing").string();
    const std::string dir = temp.path().string();
    const std::string link = (temp / "link").string();
    const std::string dangling = (temp / "dangling").string();
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
    // A null transcript means there is none, whereas an empty one counts as a file not found. For
    // the message path it differs: null and empty are both bad parameters. A link to a regular
    // file is accepted, but a dangling link is a bad parameter and not a missing file.
    const struct {
        const char* message;
        const char* transcript;
        int32_t code;
    } cases[] = {
        {missing.c_str(), missing.c_str(), VEX_E_FILE_NOT_FOUND},  // the message file is not examined
        {file.c_str(), "", VEX_E_FILE_NOT_FOUND},
        {file.c_str(), missing.c_str(), VEX_E_FILE_NOT_FOUND},
        {missing.c_str(), nullptr, VEX_E_FILE_NOT_FOUND},
        {dir.c_str(), nullptr, VEX_E_BAD_PARAMETER},
        {file.c_str(), dir.c_str(), VEX_E_BAD_PARAMETER},
        {dangling.c_str(), nullptr, VEX_E_BAD_PARAMETER},
        {"", nullptr, VEX_E_BAD_PARAMETER},
        {nullptr, nullptr, VEX_E_BAD_PARAMETER},
        {link.c_str(), link.c_str(), VEX_S_OK},
        {file.c_str(), nullptr, VEX_S_OK},
    };
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, so null paths are shown as NULL.
        SCOPED_TRACE(std::string(c.message ? c.message : "NULL") + " / " + (c.transcript ? c.transcript : "NULL"));
        VexMessageHandle message = 0;
        EXPECT_EQ(VEX_PrepareFile(&message, c.message, c.transcript), c.code);
        // The handle starts at 0 and must become non-zero exactly when the call succeeds.
        EXPECT_EQ(message != 0, c.code == VEX_S_OK);
        if (message) EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
    }
    EXPECT_EQ(VEX_DestroyMessage(first), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(first), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_DestroyMessage(second), VEX_S_OK);
}

TEST(MessageExports, SettersRefuseEmptyArgumentsAndUnknownHandles) {
    VexMessageHandle message = 0;
    ASSERT_EQ(VEX_PrepareMessage(&message, "a", 1), VEX_S_OK);
    using Setter = VexResultCode (*)(VexMessageHandle, const char*);
    // Naming the type in each element converts the four functions to one pointer type, so that a
    // single loop can hold them all to the same rules.
    for (Setter set : {Setter{VEX_MessageAddRecipient}, Setter{VEX_MessageSetMailFrom},
                       Setter{VEX_MessageSetHeloName}, Setter{VEX_MessageSetClientName}}) {
        EXPECT_EQ(set(message, nullptr), VEX_E_BAD_PARAMETER);
        EXPECT_EQ(set(message, ""), VEX_E_BAD_PARAMETER);
        EXPECT_EQ(set(message + 1000, ""), VEX_E_BAD_PARAMETER);
        // The text "x" is accepted with the real handle below, so here the unknown handle alone
        // causes the refusal.
        EXPECT_EQ(set(message + 1000, "x"), VEX_E_BAD_PARAMETER);
        EXPECT_EQ(set(message, "x"), VEX_S_OK);
    }
    const uint8_t bytes[16] = {};
    EXPECT_EQ(VEX_MessageSetIp4Address(message, nullptr), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_MessageSetIp6Address(message, nullptr), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_MessageSetIp4Address(message + 1000, bytes), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST_F(ScanTest, TheEnvelopeReachesTheSessionInNetworkOrder) {
    const VexMessageHandle message = Prepare("Subject: x\r\n\r\nbody");
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    vextest::fake_loader::SeenCheck seen = LastCheck();
    EXPECT_EQ(seen.address_length, 0u);
    // The session's address buffer is 16 bytes long even when no address is set; address_length
    // tells how many of them count.
    EXPECT_EQ(seen.address, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(seen.content, "Subject: x\r\n\r\nbody");
    EXPECT_EQ(seen.flag, 1u);

    const uint8_t v4[4] = {192, 0, 2, 1};
    ASSERT_EQ(VEX_MessageSetIp4Address(message, v4), VEX_S_OK);
    ASSERT_EQ(VEX_MessageAddRecipient(message, "<bob>"), VEX_S_OK);
    // The same recipient is added twice on purpose: duplicates are kept, in the order they were
    // added.
    ASSERT_EQ(VEX_MessageAddRecipient(message, "<bob>"), VEX_S_OK);
    ASSERT_EQ(VEX_MessageSetMailFrom(message, "<alice>"), VEX_S_OK);
    ASSERT_EQ(VEX_MessageSetHeloName(message, "relay"), VEX_S_OK);
    ASSERT_EQ(VEX_MessageSetClientName(message, "mx.example"), VEX_S_OK);
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    seen = LastCheck();
    EXPECT_EQ(seen.address_length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(seen.address.begin(), seen.address.begin() + 4),
              (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01}));
    EXPECT_EQ(seen.recipients, (std::vector<std::string>{"<bob>", "<bob>"}));
    EXPECT_EQ(seen.mail_from, "<alice>");
    EXPECT_EQ(seen.helo_name, "relay");
    EXPECT_EQ(seen.client_name, "mx.example");

    const std::vector<uint8_t> v6 = Address(AF_INET6, "2001:db8::5");
    ASSERT_EQ(VEX_MessageSetIp6Address(message, v6.data()), VEX_S_OK);
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(LastCheck().address_length, 16u);
    EXPECT_EQ(LastCheck().address, v6);
    // The last address set wins whatever its family, so the length goes from 4 to 16 and back to
    // 4.
    ASSERT_EQ(VEX_MessageSetIp4Address(message, v4), VEX_S_OK);
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(LastCheck().address_length, 4u);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);

    const VexMessageHandle empty = Prepare("");
    ASSERT_EQ(Scan(empty), VEX_STATUS_NOT_SPAM);
    // An empty message reaches the session as a null pointer with size 0, and the scan still
    // succeeds.
    EXPECT_TRUE(LastCheck().data_null);
    EXPECT_EQ(LastCheck().size, 0u);
    EXPECT_EQ(LastCheck().flag, 1u);
    EXPECT_EQ(VEX_DestroyMessage(empty), VEX_S_OK);
}

TEST_F(ScanTest, AMessageHeldByAScanRefusesChangesAndOutlivesItsHandle) {
    const VexMessageHandle message = Prepare("body");
    HoldChecks();
    int32_t status = -1;
    std::thread scan([&] { status = Scan(message); });
    // Without this wait the setter below could run before the scan has taken the message, and
    // would then succeed.
    WaitForHeldChecks(1);
    EXPECT_EQ(VEX_MessageSetMailFrom(message, "<a>"), VEX_E_ALREADY_STARTED);
    // Destroying only gives up the handle. The running scan keeps the message and still ends with
    // a normal status.
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
    ReleaseChecks();
    // The scan thread writes status, so it may be read only after the join.
    scan.join();
    EXPECT_EQ(status, VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_E_BAD_PARAMETER);

    const VexMessageHandle other = Prepare("body");
    HoldChecks();
    std::thread second([&] { status = Scan(other); });
    WaitForHeldChecks(1);
    EXPECT_EQ(VEX_MessageAddRecipient(other, "<b>"), VEX_E_ALREADY_STARTED);
    ReleaseChecks();
    second.join();
    // The refusal lasts only as long as the scan: the same call succeeds once the scan has ended.
    EXPECT_EQ(VEX_MessageAddRecipient(other, "<b>"), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(other), VEX_S_OK);
}

TEST_F(ScanTest, AFileMessageIsReadAtEveryScan) {
    const fs::path file = temp_.Write("m.eml", "first");
    VexMessageHandle message = 0;
    ASSERT_EQ(VEX_PrepareFile(&message, file.c_str(), nullptr), VEX_S_OK);
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(LastCheck().content, "first");
    // The handle stays the same while the file under its path is replaced, so the new content
    // shows that nothing was kept from the first scan.
    temp_.Write("m.eml", "second");
    ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
    EXPECT_EQ(LastCheck().content, "second");

    fs::remove(file);
    const size_t mark = Mark();
    VexCheckResultHandle result = 0;
    // Preparing succeeded while the file existed, so its absence shows only now. A failed scan
    // still yields a result handle, which carries the error code and has to be destroyed.
    EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_ERROR);
    EXPECT_EQ(VEX_GetResultError(result), VEX_E_FILE_NOT_FOUND);
    EXPECT_TRUE(AnyContains(Since(mark), "error opening file: '" + file.string() + "'"));
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

TEST_F(ScanTest, ATranscriptAmendsEachScanOnly) {
    const fs::path file = temp_.Write("m.eml", "body");
    const fs::path transcript = temp_.Write("t.txt", "EHLO relay\r\nRCPT TO:<carol>\r\n");
    VexMessageHandle message = 0;
    ASSERT_EQ(VEX_PrepareFile(&message, file.c_str(), transcript.c_str()), VEX_S_OK);
    ASSERT_EQ(VEX_MessageAddRecipient(message, "<bob>"), VEX_S_OK);
    // The second pass would see "<bob>", "<carol>", "<carol>" if the transcript's recipients were
    // added to the message itself and not just to the one scan.
    for (int scan = 0; scan < 2; ++scan) {
        ASSERT_EQ(Scan(message), VEX_STATUS_NOT_SPAM);
        EXPECT_EQ(LastCheck().recipients, (std::vector<std::string>{"<bob>", "<carol>"}));
        EXPECT_EQ(LastCheck().helo_name, "relay");
    }
    // The message file is still there, so the error below can only come from the transcript, which
    // is also read anew at each scan.
    fs::remove(transcript);
    VexCheckResultHandle result = 0;
    EXPECT_EQ(VEX_ScanMessage(engine_, message, &result), VEX_STATUS_ERROR);
    EXPECT_EQ(VEX_GetResultError(result), VEX_E_FILE_NOT_FOUND);
    EXPECT_EQ(VEX_DestroyCheckResult(result), VEX_S_OK);
    EXPECT_EQ(VEX_DestroyMessage(message), VEX_S_OK);
}

}  // namespace
}  // namespace sdk_test
