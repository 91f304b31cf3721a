// The scan session over the dist folder's engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "session_fixture.h"
#include "parsing_params.h"
#include "testing/oxa/fake_environment.h"

namespace {

using namespace vex_engine;
using namespace wrappertest;

// Rule body that writes what it sees into headers, which the tests compare as text. The expected
// strings lack the X-Quorix- prefix, as the headers come back without it. OxaEnvironment is tested
// first because it exists only when the host offers that service; otherwise the header is left
// out.
constexpr char kEcho[] = R"(
local h = ctx:GetHeaders(0)
local e = ctx:GetEnvelope()
if e then
  local ip = e.client_address
  local v6 = {}
  for i = 1, 16 do v6[#v6 + 1] = string.format('%02x', math.floor(e.client_address_v6.p[i])) end
  h:AddHeader('X-Quorix-Client', string.format('%d.%d.%d.%d/%d %s', ip.p1, ip.p2, ip.p3, ip.p4, ip.mask,
                                                table.concat(v6)))
  h:AddHeader('X-Quorix-Helo', tostring(e.helo_name))
  h:AddHeader('X-Quorix-From', tostring(e.mail_from))
else
  h:AddHeader('X-Quorix-Envelope', 'none')
end
if OxaEnvironment then
  h:AddHeader('X-Quorix-Env', tostring(OxaEnvironment:GetEnvironmentVar('%DataFolder%/x')))
end
)";

// The address may be null for any family other than IPv4 and IPv6, since it is then never read.
// The names point to string literals, so they stay valid in the returned copy.
CheckEnvelope Envelope(uint8_t family, const char* address) {
    CheckEnvelope envelope{};
    envelope.family = family;
    if (family == kAddressV4)
        inet_pton(AF_INET, address, envelope.address);
    if (family == kAddressV6)
        inet_pton(AF_INET6, address, envelope.address);
    envelope.helo_name = "helo.example";
    envelope.mail_from = "a@example.org";
    return envelope;
}

class Sessions : public SessionTest {};

// An IPv4 address fills only the dotted form and an IPv6 address only the 16-byte form; the other
// form stays zero. The mask arrives as 0 in every row with an envelope.
TEST_F(Sessions, TheRulesSeeTheEnvelopeAsGiven) {
    DataBase590 database = OpenRules(kEcho);
    Session550 session = NewSession(database.get());
    // Sixteen zero bytes, written as two hex digits each.
    const std::string zeros(32, '0');
    const struct {
        const char* name;
        uint8_t family;
        const char* address;
        bool given;
        std::string expected;
    } rows[] = {
        {"IPv4", kAddressV4, "192.0.2.1", true,
         "Client: 192.0.2.1/0 " + zeros + "\nHelo: helo.example\nFrom: a@example.org\n"},
        {"IPv6", kAddressV6, "2001:db8::1", true,
         "Client: 0.0.0.0/0 20010db8000000000000000000000001\nHelo: helo.example\nFrom: a@example.org\n"},
        {"no address", kNoAddress, nullptr, true,
         "Client: 0.0.0.0/0 " + zeros + "\nHelo: helo.example\nFrom: a@example.org\n"},
        {"no envelope", kNoAddress, nullptr, false, "Envelope: none\n"},
    };
    // The rows share one session, so an address left over from the IPv4 row would show up in the
    // IPv6 row.
    for (const auto& row : rows) {
        const CheckEnvelope envelope = Envelope(row.family, row.address);
        SessionCheckResult result;
        ASSERT_EQ(CheckText(session.get(), kMessage, row.given ? &envelope : nullptr, CheckParams{}, &result), kOk)
            << row.name;
        EXPECT_EQ(Headers(result), row.expected) << row.name;
    }
    // Family 5 is none of the known kinds. Check must refuse it instead of treating it as an
    // envelope without an address.
    const CheckEnvelope bad = Envelope(5, nullptr);
    SessionCheckResult result;
    EXPECT_EQ(CheckText(session.get(), kMessage, &bad, CheckParams{}, &result), kInvalidArgument);
}

// The session looks the service up in its constructor, not the database: two sessions of the same
// base differ because the service is removed between them.
TEST_F(Sessions, TheRulesReachTheHostsEnvironmentWhenItHasOne) {
    vextest::oxa::FakeEnvironment environment;
    host_.locator.Provide(vextest::oxa::IEnvironmentService::iid, &environment);
    DataBase590 database = OpenRules(kEcho);
    {
        // The inner block ends this session before the service is taken away.
        Session550 session = NewSession(database.get());
        SessionCheckResult result;
        ASSERT_EQ(CheckText(session.get(), kMessage, nullptr, CheckParams{}, &result), kOk);
        EXPECT_EQ(Headers(result), "Envelope: none\nEnv: /data/x\n");
    }
    host_.locator.Remove(vextest::oxa::IEnvironmentService::iid);
    Session550 session = NewSession(database.get());
    SessionCheckResult result;
    ASSERT_EQ(CheckText(session.get(), kMessage, nullptr, CheckParams{}, &result), kOk);
    EXPECT_EQ(Headers(result), "Envelope: none\n");
    // A missing service does not stop the session from working; the constructor only traces it, as
    // the last line here shows.
    EXPECT_EQ(Lines(700).back(), "CVEXSession::CVEXSession() GetInterface IEnvironment failed");
}

// The rule sets its verdict register to 7. With mass_mail_off at 0, as in a zeroed record, that
// comes back as result 6; with 1 the same verdict comes back as 0. A host that sets nothing
// therefore has mass mail on.
TEST_F(Sessions, MassMailIsOnOnlyWhenTheHostSwitchesItOn) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 7)");
    Session550 session = NewSession(database.get());
    for (const auto& [off, expected] : {std::pair{0u, 6}, std::pair{1u, 0}}) {
        CheckParams params{};
        params.options.mass_mail_off = off;
        SessionCheckResult result;
        ASSERT_EQ(CheckText(session.get(), kMessage, nullptr, params, &result), kOk);
        EXPECT_EQ(result.result, expected) << off;
    }
}

TEST_F(Sessions, AMessageInTwoPieces) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 3) ctx:SetRate(90)");
    Session550 session = NewSession(database.get());
    const std::string text = kMessage;
    // The message has 53 bytes, so the first piece has 26 and ends after "Subje", inside a header
    // name. The session has to join the pieces before the headers can be read.
    const size_t half = text.size() / 2;
    CheckParams params{};
    // The 0 announces that more follows, which is why IsCheckNextNeeded answers true until the
    // piece marked 1 has arrived.
    const CheckMessageData first{text.data(), static_cast<uint32_t>(half), 0};
    ASSERT_EQ(session->Check(nullptr, &first, &params), kOk);
    bool needed = false;
    ASSERT_EQ(session->IsCheckNextNeeded(&needed), kOk);
    EXPECT_TRUE(needed);
    const CheckMessageData rest{text.data() + half, static_cast<uint32_t>(text.size() - half), 1};
    ASSERT_EQ(session->CheckNext(&rest), kOk);
    SessionCheckResult result;
    ASSERT_EQ(session->GetResult(&result), kOk);
    EXPECT_EQ(result.result, 1);
    EXPECT_EQ(result.rate, 90u);
    // The message is complete by now, so a further piece is an error with the engine code 0x28,
    // and the session still reports that it needs nothing more.
    EXPECT_EQ(session->CheckNext(&rest), 0xA0000028u);
    ASSERT_EQ(session->IsCheckNextNeeded(&needed), kOk);
    EXPECT_FALSE(needed);
}

// The rate comes from the first option pair, so it shows which parameters the rules ran with: 40
// after the check and 55 after the recheck, although the message was not given again.
TEST_F(Sessions, RecheckRunsTheRulesAgainWithOtherPairs) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 3) ctx:SetRate(Options[1] and Options[1].opt_value or 1)");
    Session550 session = NewSession(database.get());
    CheckParams params{};
    // There is no message in the session yet, so there is nothing to check again.
    EXPECT_EQ(session->Recheck(&params), kInvalidArgument);
    params.pairs.push_back(OptionPair{7, 40});
    SessionCheckResult result;
    ASSERT_EQ(CheckText(session.get(), kMessage, nullptr, params, &result), kOk);
    EXPECT_EQ(result.rate, 40u);
    params.pairs[0].value = 55;
    ASSERT_EQ(session->Recheck(&params), kOk);
    ASSERT_EQ(session->GetResult(&result), kOk);
    EXPECT_EQ(result.rate, 55u);
}

TEST_F(Sessions, SpamProbabilityOncePerSessionAndAtMostHundred) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 0)");
    Session550 session = NewSession(database.get());
    auto* service = static_cast<vex_engine558::IVEXServiceSession*>(session.get());
    EXPECT_EQ(service->SetSpamProbability(50, nullptr, 0), kOk);
    EXPECT_EQ(service->SetSpamProbability(50, nullptr, 0), kInvalidArgument);
    // The first session would refuse any further call, whatever the value. A new one is needed to
    // show that 101 is refused for being above 100.
    Session550 fresh = NewSession(database.get());
    EXPECT_EQ(static_cast<vex_engine558::IVEXServiceSession*>(fresh.get())->SetSpamProbability(101, nullptr, 0),
              kInvalidArgument);
}

// The rule never ends by itself, so the test finishes only because the engine breaks it off. The
// result is the engine's code 0x24 on top of 0xA0000000.
TEST_F(Sessions, ARuleBusyBeyondTheCheckTimeOut) {
    DataBase590 database = OpenRules("while true do end");
    Session550 session = NewSession(database.get());
    CheckParams params{};
    params.options.check_timeout = 50;
    SessionCheckResult result;
    EXPECT_EQ(CheckText(session.get(), kMessage, nullptr, params, &result), 0xA0000024u);
}

TEST_F(Sessions, HostileMessagesGiveAResultCode) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 0)");
    Session550 session = NewSession(database.get());
    std::string binary(64 * 1024, '\0');
    // 7919 is odd, so every run of 256 bytes contains each byte value once, zero included. The
    // data starts with 13, 252, 235 and is the same on every run.
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
    // A message cut between the carriage return and the line feed of its first header, a subject
    // of 10 MiB, and bytes that form no message at all.
    const std::string messages[] = {
        std::string(kMessage).substr(0, 20),
        "Subject: " + std::string(10 * 1024 * 1024, 'x') + "\r\n\r\nbody\r\n",
        binary,
    };
    for (const std::string& message : messages) {
        SessionCheckResult result;
        const method_result_t rc = CheckText(session.get(), message, nullptr, CheckParams{}, &result);
        // Which code comes back is left open: the mask removes the low byte, so any engine code
        // passes. What counts is that the call returns with success or an engine failure.
        EXPECT_TRUE(rc == kOk || (rc & 0xFFFFFF00u) == kEngineFailure) << std::hex << rc;
    }
}

// The same clean message gets its verdict from a list both times: a listed sender gives result 5
// and a listed address gives result 4.
TEST_F(Sessions, UserListsDecideWithTheDefaultBase) {
    DataBase590 database = OpenDefault();
    Session550 session = NewSession(database.get());
    oxa::RefPtr<ISimpleVEXList> white;
    oxa::RefPtr<ISimpleVEXList> black;
    ASSERT_EQ(database->CreateEMailList(nullptr, white.Out()), kOk);
    ASSERT_EQ(database->CreateIPList(nullptr, black.Out()), kOk);
    ASSERT_EQ(white->Add("colleague@example.org"), kOk);
    ASSERT_EQ(black->Add("192.0.2.1"), kOk);
    const std::string clean = ReadFile(fs::path(VEX_DEMO_DIR) / "clean.eml");
    CheckEnvelope envelope = Envelope(kAddressV4, "198.51.100.7");
    envelope.mail_from = "colleague@example.org";

    UserLists lists{};
    lists.white_email = white.get();
    CheckParams params{};
    params.lists = &lists;
    SessionCheckResult result;
    ASSERT_EQ(CheckText(session.get(), clean, &envelope, params, &result), kOk);
    EXPECT_EQ(result.result, 5);
    EXPECT_EQ(std::string(result.method.c_str()), "white list");

    // Resetting the record drops the white list, so the black list decides alone. params still
    // points to this record and needs no change.
    lists = UserLists{};
    lists.black_ip = black.get();
    envelope = Envelope(kAddressV4, "192.0.2.1");
    envelope.mail_from = "someone@example.net";
    ASSERT_EQ(CheckText(session.get(), clean, &envelope, params, &result), kOk);
    EXPECT_EQ(result.result, 4);
    EXPECT_EQ(std::string(result.method.c_str()), "black list");
}

// The service result exists only after a check. Before that the call is refused, and the caller's
// category stays as it was.
TEST_F(Sessions, TheServiceResultOfAPhishingMessage) {
    DataBase590 database = OpenDefault();
    Session550 session = NewSession(database.get());
    auto* service = static_cast<IVEXServiceSession*>(session.get());
    SessionServiceResult before;
    before.category.assign("kept", 4);
    EXPECT_EQ(service->SrvGetResult(&before), kInvalidArgument);
    EXPECT_EQ(std::string(before.category.c_str()), "kept");

    const std::string phishing = ReadFile(fs::path(VEX_DEMO_DIR) / "phishing.eml");
    const CheckEnvelope envelope = Envelope(kAddressV4, "198.51.100.7");
    SessionCheckResult result;
    ASSERT_EQ(CheckText(session.get(), phishing, &envelope, wrappertest::ParsingCheckParams(), &result), kOk);
    EXPECT_EQ(std::string(result.method.c_str()), "phishing");
    SessionServiceResult found;
    ASSERT_EQ(service->SrvGetResult(&found), kOk);
    EXPECT_EQ(std::string(found.category.c_str()), "Phishing");
    // Exactly one rule must have fired, and its id and value must come through with it.
    ASSERT_EQ(found.executed_rules.size(), 1u);
    EXPECT_EQ(std::string(found.executed_rules[0].rule_id.c_str()), "phishing");
    EXPECT_EQ(found.executed_rules[0].value, 3);
}

// The engine session takes its memory from the allocator in the record: blocks are in use while
// the session lives, and none are left once the block has ended it.
TEST_F(Sessions, ACallersAllocatorCarriesTheEngineSession) {
    DataBase590 database = OpenRules("ctx:SetRegister(16, 0)");
    vextest::oxa::CountingAllocator caller;
    {
        const SessionInitRecord record{&caller, nullptr};
        Session550 session = NewSession(database.get(), &record);
        SessionCheckResult result;
        ASSERT_EQ(CheckText(session.get(), kMessage, nullptr, CheckParams{}, &result), kOk);
        EXPECT_GT(caller.live_blocks(), 0u);
    }
    EXPECT_EQ(caller.live_blocks(), 0u);
}

TEST_F(Sessions, MimeInformationOfAGivenMessage) {
    const fs::path red = dir_ / "red.png";
    const fs::path blue = dir_ / "blue.png";
    const fs::path message = dir_ / "images.eml";
    // Two real images of different colours give two different bodies to look for later. The
    // convert program has to be installed, or the test stops here.
    for (const auto& [colour, path] : {std::pair{"red", red}, std::pair{"blue", blue}}) {
        const std::string command = "convert -size 8x8 xc:" + std::string(colour) + " " + path.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The doubled backslashes leave the escapes for Python to read, so the script itself is plain
    // ASCII.
    const std::string script =
        "import sys\nfrom email.message import EmailMessage\nm = EmailMessage()\n"
        "m['Subject'] = 'Gr\\u00fc\\u00dfe'\nm['From'] = 'a@example.org'\nm.set_content('two images')\n"
        "for p in sys.argv[1:3]:\n    m.add_attachment(open(p, 'rb').read(), maintype='image', subtype='png', "
        "filename=p.rsplit('/', 1)[-1])\nopen(sys.argv[3], 'wb').write(m.as_bytes())\n";
    const fs::path writer = dir_ / "write.py";
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before Python starts.
    std::ofstream(writer) << script;
    const std::string command =
        "python3 " + writer.string() + " " + red.string() + " " + blue.string() + " " + message.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    DataBase590 database = OpenRules("ctx:SetRegister(16, 0)");
    Session550 session = NewSession(database.get());
    const std::string text = ReadFile(message);
    SessionMimeInfo info;
    // No check has run in this session: the message is passed in directly, and the call does not
    // depend on an earlier result.
    ASSERT_EQ(static_cast<IVEXServiceSession*>(session.get())
                  ->SrvGetMIMEInfoFromMIME(text.data(), static_cast<uint32_t>(text.size()), &info),
              kOk);
    EXPECT_EQ(std::string(info.subject.begin(), info.subject.end()), "Gr\u00fc\u00dfe");
    int images = 0;
    // Counts the parts whose bytes equal one of the files. The text part may be in the list as
    // well, and the order of the parts does not matter.
    for (const MimePartInfo& part : info.parts) {
        const std::string body(part.body.begin(), part.body.end());
        images += body == ReadFile(red) || body == ReadFile(blue) ? 1 : 0;
    }
    EXPECT_EQ(images, 2);
}

}  // namespace
