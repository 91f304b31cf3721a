/*
 * Checks the message check context by itself: how it is constructed, the attributes, registers and
 * rate that rules read and change, and what a recheck keeps. Each test sets up a Harness first and
 * then calls Build, since the context takes its envelope, settings and environment at that point.
 * Building again replaces the context, so references to the old one must not be used. Results are
 * numeric codes, with 0 for success. Allocation failures are injected through the harness's
 * counting allocator, which also shows whether blocks are left over.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/codepage/codepage_context.h"
#include "context_harness.h"
#include "testing/engine/log_capture.h"

namespace {

using msgtest::Harness;

// A std::string must not be made from null, and the marker keeps a missing attribute apart from an
// empty one.
std::string Attr(VEXMsgCheckContext& c, const char* name) {
    const char* value = c.GetAttribute(name);
    return value != nullptr ? value : "<null>";
}

TEST(MsgContextConstruction, EnvelopeAndEngineAttributes) {
    Harness h;
    // The envelope has no client_name, which is why "unknown" is expected below. The sender
    // appears under two names, mail_from and FROM.
    h.UseEnvelope();
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    const std::pair<const char*, std::string> expected[] = {
        {"helo_name", "mx.example.test"},
        {"mail_from", "s@z.test"},
        {"FROM", "s@z.test"},
        {"client_name", "unknown"},
        {"client_address", "192.0.2.1"},
        {"rcpts_to", "a@x.test;b@y.test"},
        {"os", "linux"},
        {"VEX_VERSION", "6.1.1.27"},
        {"system_name", msgtest::RunCommand("uname -s -n -r -v")},
        {"att_number", "1"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(Attr(c, name), value) << name;
}

TEST(MsgContextConstruction, WithoutEnvelopeOnlyEngineAttributes) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    for (const char* name : {"helo_name", "mail_from", "FROM", "client_name", "client_address", "rcpts_to"})
        EXPECT_EQ(c.GetAttribute(name), nullptr) << name;
    for (const char* name : {"os", "VEX_VERSION", "system_name"}) EXPECT_NE(c.GetAttribute(name), nullptr) << name;
}

TEST(MsgContextConstruction, OneRecipientHasNoSeparator) {
    Harness h;
    h.UseEnvelope();
    // The buffer still holds two names; the count alone decides how many are read.
    h.envelope.recipients_count = 1;
    h.envelope.client_name = "relay.example.test";
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(Attr(c, "rcpts_to"), "a@x.test");
    EXPECT_EQ(Attr(c, "client_name"), "relay.example.test");
}

TEST(MsgContextConstruction, SettingsAndInternalAttributesAreDecimalTexts) {
    Harness h;
    // Above the largest signed 32-bit number, so a signed conversion would show up as a negative
    // text.
    h.settings.application_id = 4000000000u;
    h.settings.ips_offset = 3;
    h.settings.cloud_transport_type = -1;
    const VEXInternalAttribute items[] = {{7, -3}, {1234567890, 5}};
    const VEXInternalAttributes internal = {items, 2};
    h.internal_attributes = &internal;
    msgtest::FakeCloudClient::Record record;
    msgtest::FakeCloudClient::next_record = &record;
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    EXPECT_EQ(Attr(c, "application_id"), "4000000000");
    EXPECT_EQ(Attr(c, "ips_offset"), "3");
    EXPECT_EQ(Attr(c, "cloud_transport_type"), "-1");
    EXPECT_EQ(Attr(c, "INTERNAL_ATTRIBUTE_7"), "-3");
    // The name keeps its first 28 characters.
    EXPECT_EQ(Attr(c, "INTERNAL_ATTRIBUTE_123456789"), "5");
    // No client for a transport type other than 1.
    EXPECT_EQ(c.CloudSetNotifyString("k", "v"), 0u);
    EXPECT_TRUE(record.notify_strings.empty());
}

TEST(MsgContextConstruction, SettingsAttributesFailWhenAnySetFails) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    ASSERT_EQ(c.GetConstructionResult(), 0);
    VEXCheckSettings fresh{};
    // Equal values share one stored text, so a value already present could be set without any
    // allocation and the call would not fail.
    fresh.application_id = 987654321;  // a value text not stored yet
    h.allocator.FailAll();
    // Fill the attribute stores until not even one more character fits.
    int n = 0;
    // Sizes halve from 512 down to 1, so ever smaller gaps in the memory already held get used up.
    // Each value starts with its own number, so none is shared with an earlier one.
    for (size_t size = 512; size > 0; size /= 2) {
        while (n < 100000 && c.SetAttribute(("f" + std::to_string(n)).c_str(),
                                            (std::to_string(n) + std::string(size, 'x')).c_str()))
            ++n;
        // Moves on from the refused name, so that the next size starts with a fresh one.
        ++n;
    }
    EXPECT_FALSE(c.SetSettingsAttributes(&fresh));
    h.allocator.FailNone();
    // The failure leaves nothing behind that blocks a second try once memory is available.
    EXPECT_TRUE(c.SetSettingsAttributes(&fresh));
    EXPECT_EQ(Attr(c, "application_id"), "987654321");
}

TEST(MsgContextConstruction, EveryAllocationFailureEndsCleanly) {
    // Refusing each allocation of the construction in turn gives a usable context, 3 or a header
    // failure (16, logged), and never a leak or crash.
    bool saw_header_failure = false;
    for (uint64_t n = 1; n < 400; ++n) {
        Harness h;
        h.UseEnvelope();
        // Loaded before the counts are reset, so that the nth allocation is counted from the start
        // of the context's construction.
        h.Load("Subject: s\r\nX-A: 1\r\n\r\nbody\r\n");
        vextest::LogCapture log(VEX_LOG_ERROR);
        h.allocator.ResetCounts();
        h.allocator.FailNth(n);
        // Not among the accepted results, so a run that sets nothing fails.
        int result = -1;
        try {
            // A failure can come back as a construction result or as an exception; both end up in
            // the same variable.
            result = h.Build().GetConstructionResult();
        } catch (const VEXErrorException& e) {
            result = e.code;
        }
        h.allocator.FailNone();
        EXPECT_TRUE(result == 0 || result == 3 || result == 16) << n << " " << result;
        if (result == 16) {
            EXPECT_TRUE(log.Contains("VEXMsgCheckContext: AddOldHeaders error")) << n;
            saw_header_failure = true;
        }
        h.context.reset();
        h.interpreter.reset();
        // The interpreter is gone as well by now, so the count must be zero, not merely unchanged.
        EXPECT_EQ(h.allocator.live_blocks(), 0u) << n;
        // Nothing was refused, so n is past the last allocation and each earlier one has had its
        // turn. The bound of 400 only stops a loop that never gets there.
        if (h.allocator.refused() == 0) break;  // the whole construction ran
    }
    EXPECT_TRUE(saw_header_failure);
}

TEST(MsgContextAttributes, SetGetDelete) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    // A null value is accepted but leaves no attribute, so there is nothing to delete afterwards.
    EXPECT_TRUE(c.SetAttribute("x", nullptr));
    EXPECT_FALSE(c.DelAttribute("x"));
    EXPECT_FALSE(c.SetAttribute(nullptr, "v"));
    EXPECT_EQ(c.GetAttribute(nullptr), nullptr);
    EXPECT_TRUE(c.SetAttribute("a", "same"));
    EXPECT_TRUE(c.SetAttribute("b", "same"));
    // Compares the pointers, not the texts. Because the text is shared, changing "a" next must not
    // alter what "b" shows.
    EXPECT_EQ(c.GetAttribute("a"), c.GetAttribute("b"));  // one stored value
    EXPECT_TRUE(c.SetAttribute("a", "other"));
    EXPECT_EQ(Attr(c, "a"), "other");
    EXPECT_EQ(Attr(c, "b"), "same");
    EXPECT_TRUE(c.DelAttribute("a"));
    EXPECT_EQ(c.GetAttribute("a"), nullptr);
    c.DelAllAttributes();
    EXPECT_EQ(c.GetAttribute("b"), nullptr);
    // The engine's own attributes are removed too, not just those set by rules.
    EXPECT_EQ(c.GetAttribute("os"), nullptr);
}

TEST(MsgContextAttributes, MessageSizesAppearOnceTheMessageIsComplete) {
    Harness h;
    const std::string message = "Subject: s\r\n\r\n0123456789\r\n";
    h.context.reset();
    h.interpreter = std::make_unique<ContentInterpreter>(h.allocator.get(), vextest::SharedCodepageContext(), nullptr);
    // Fed directly because Load would mark the message as complete. The context is built while the
    // end is still open, and the same context must show the sizes once the end arrives.
    ASSERT_EQ(h.interpreter->put_data(message.data(), message.size(), false), 0);
    VEXMsgCheckContext& c = h.Build();
    EXPECT_EQ(c.GetAttribute("message_size"), nullptr);
    ASSERT_EQ(h.interpreter->put_data(nullptr, 0, true), 0);
    EXPECT_EQ(Attr(c, "message_size"), std::to_string(c.GetMsgSize()));
    EXPECT_EQ(Attr(c, "msg_body_size"), std::to_string(c.GetMsgBodySize()));
    EXPECT_GT(c.GetMsgSize(), 0u);
}

TEST(MsgContextAttributes, RegistersAndRate) {
    Harness h;
    VEXMsgCheckContext& c = h.Build();
    // Registers run from 0 to 1023. Outside that range a read gives 0 and a write is refused.
    EXPECT_EQ(c.GetRegister(1024), 0);
    EXPECT_FALSE(c.SetRegister(1024, 5));
    EXPECT_FALSE(c.AddRegister(1024, 5));
    EXPECT_TRUE(c.SetRegister(1023, -7));
    EXPECT_EQ(c.GetRegister(1023), -7);
    EXPECT_TRUE(c.SetRegister(0, INT32_MAX));
    EXPECT_TRUE(c.AddRegister(0, 1));
    // Adding wraps around instead of stopping at the largest value.
    EXPECT_EQ(c.GetRegister(0), INT32_MIN);

    struct Step {
        char op;  // s: SetRate, a: AddRate
        int value;
        bool result;
        int rate;
    };
    // The steps share one context, so each starts from the rate the previous one left. SetRate
    // refuses values beyond 1000 either way and keeps the old rate, while AddRate clamps the sum:
    // 1000 - 3000 = -2000 becomes -1000.
    const Step steps[] = {{'s', 1001, false, 0}, {'s', -1000, true, -1000}, {'s', 0, true, 0},
                          {'a', 5000, true, 1000}, {'a', -3000, true, -1000}, {'s', -1001, false, -1000},
                          {'a', INT32_MAX, true, 1000}};
    for (const Step& s : steps) {
        EXPECT_EQ(s.op == 's' ? c.SetRate(s.value) : c.AddRate(s.value), s.result) << s.op << s.value;
        EXPECT_EQ(c.GetRate(), s.rate) << s.op << s.value;
    }
}

TEST(MsgContextAttributes, StatisticsQuarantineAndExecutedRules) {
    Harness h;
    h.Build();
    VEXMsgCheckContext& c = *h.context;
    EXPECT_STREQ(c.GetInQuarantineContext(), "");
    EXPECT_EQ(c.SaveDocumentStatistics("stats"), 0u);
    EXPECT_STREQ(c.GetLuaStatisticsInfo(), "stats");
    // Null empties the text and still counts as success; the getters give "" rather than null.
    EXPECT_EQ(c.SaveDocumentStatistics(nullptr), 0u);
    EXPECT_STREQ(c.GetLuaStatisticsInfo(), "");
    EXPECT_EQ(c.SetOutQuarantineContext("out"), 0u);
    EXPECT_STREQ(c.GetOutQuarantineContext(), "out");
    EXPECT_EQ(c.SetOutQuarantineContext(nullptr), 0u);
    EXPECT_STREQ(c.GetOutQuarantineContext(), "");
    EXPECT_EQ(c.AddExecutedRule(nullptr, 1), 1u);
    EXPECT_EQ(c.AddExecutedRule("R1", 7), 0u);
    // Still one: the call with a null name was refused and not counted.
    EXPECT_EQ(c.GetServiceContext().GetExecutedRulesCount(), 1u);
}

TEST(MsgContextAttributes, QuarantineCrcIsZlibOfSystemNameAndSender) {
    Harness h;
    EXPECT_EQ(h.Build().CheckQuarantineCRC(0), 2u);  // no envelope
    h.UseEnvelope();
    VEXMsgCheckContext& c = h.Build();
    const std::string text = c.GetSystemName() + std::string("s@z.test");
    // The single quotes make the text one argument, as the system name contains spaces.
    const std::string crc = msgtest::RunCommand(
        "python3 -c 'import sys, zlib; print(zlib.crc32(sys.argv[1].encode()))' '" + text + "'");
    // A CRC can exceed the signed range, so it is read as unsigned. If the command printed
    // nothing, stoul would throw.
    const unsigned value = static_cast<unsigned>(std::stoul(crc));
    EXPECT_EQ(c.CheckQuarantineCRC(value), 0u);
    EXPECT_EQ(c.CheckQuarantineCRC(value + 1), 2u);
}

TEST(MsgContextRecheck, KeepsRulesStateAndEmptiesStatistics) {
    Harness h;
    h.UseEnvelope();
    VEXMsgCheckContext& c = h.Build();
    c.SetRegister(16, 3);
    c.SetRate(250);
    c.SetAttribute("rule_state", "kept");
    c.SaveDocumentStatistics("stats");
    c.AddExecutedRule("R1", 1);
    VEXCheckSettings next = h.settings;
    next.application_id = 77;
    // The new settings replace the attributes made from the old ones, while registers, rate and
    // the rules' own attributes stay. Statistics and executed rules start empty, since they
    // describe a single run.
    EXPECT_EQ(c.PrepareRecheck(nullptr, &next, nullptr, nullptr, "in"), 0u);
    EXPECT_EQ(c.GetRegister(16), 3);
    EXPECT_EQ(c.GetRate(), 250);
    EXPECT_EQ(Attr(c, "rule_state"), "kept");
    EXPECT_EQ(Attr(c, "application_id"), "77");
    EXPECT_STREQ(c.GetLuaStatisticsInfo(), "");
    EXPECT_STREQ(c.GetInQuarantineContext(), "in");
    EXPECT_EQ(c.GetServiceContext().GetExecutedRulesCount(), 0u);
}

}  // namespace

namespace {

TEST(MsgContextConstruction, TransportTypeOneNeedsAClient) {
    msgtest::FakeCloudClient::Record record;
    // Must be set before Build, because the factory reads it when the client is made.
    msgtest::FakeCloudClient::next_record = &record;
    Harness h;
    h.settings.cloud_transport_type = 1;
    EXPECT_EQ(h.Build().GetConstructionResult(), 0);
    h.environment.make_cloud_client = nullptr;
    // The same code as for a refused allocation, since either way there is no client.
    EXPECT_EQ(h.Build().GetConstructionResult(), 3);
}

}  // namespace
