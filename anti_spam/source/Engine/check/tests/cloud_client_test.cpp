// The cloud transport client on the real check context, against the cloud emulator through the
// loopback host, and its fills read back from the packet where no exchange is needed.

#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VEXCloudTransportClient.h"
#include "context_harness.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/loopback_host.h"
#include "testing/engine/log_capture.h"

namespace {

using msgtest::Harness;
using msgtest::Session;

// A context whose URLs and worked-term sums a test chooses.
class SeamContext : public VEXMsgCheckContext {
public:
    using VEXMsgCheckContext::VEXMsgCheckContext;

    // GetMsgUrl hands out pointers into these strings, so the vector must stay unchanged while a
    // walk over it is under way.
    std::vector<std::string> urls;
    // Not owned: the text must outlive the calls that read it. Null leaves the sums to the real
    // context.
    const char* recent_sums = nullptr;

    // Starting over lets several clients be filled from one context, each seeing the whole list.
    void MsgUrlsIteratorStart(bool) override { next_ = 0; }
    const char* GetMsgUrl(size_t* length) override {
        // Only null ends the walk. An empty URL still comes back as a non-null pointer with length
        // 0, so a test can feed one in.
        if (next_ >= urls.size()) return nullptr;
        *length = urls[next_].size();
        return urls[next_++].c_str();
    }
    const char* GetMD5OfWorkedTermsByCategory(const char* category) override {
        return recent_sums != nullptr ? recent_sums : VEXMsgCheckContext::GetMD5OfWorkedTermsByCategory(category);
    }

private:
    size_t next_ = 0;
};

// A failed ASSERT_EQ leaves only this function, so after a Lua error the calling test is marked as
// failed but goes on.
void RunLua(lua_State* L, const std::string& code) {
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
}

// A check with the cloud in use and the rules of cloud_rules.lua.
struct CloudCheck {
    // The default endpoint serves tests that exchange nothing; the others pass the emulator's. The
    // body replaces the transport and the client factory that Harness set up for its fake client.
    explicit CloudCheck(const std::string& endpoint = "127.0.0.1:1") : host(endpoint) {
        h.lua = rules.L();
        h.settings.cloud_transport_type = 1;
        h.settings.use_cloud_verdict = 1;
        h.settings.use_cloud_notification = 1;
        h.environment.cloud_transport = host.callbacks();
        h.environment.make_cloud_client = VEXCloudTransportClient::Create;
    }
    // Building again destroys the previous context, so a reference from an earlier call is dead
    // from then on.
    SeamContext& Build() { return h.BuildAs<SeamContext>(); }

    // The declaration order matters: members are destroyed in reverse, so the context inside h
    // goes before the host and the Lua session it was given.
    Session rules{"cloud_rules.lua"};
    vextest::LoopbackCloudHost host;
    Harness h;
};

// A client of its own over a built context: its packet can be read back.
struct Client {
    explicit Client(const VEXAllocator* allocator) : client(allocator) {}
    const dwc::SequenceOF<dwc::CC_Request2Item>& request() const { return *client.GetPacket().Get_request2(); }
    // The first item of the alternative wins, and null means the packet has none. Urls() does not
    // check for null, so it needs a RequestFill that has put the URL item in.
    const dwc::CC_Request2Item* Item(int32_t alternative) const {
        for (const auto& item : request())
            if (item.Selector() == alternative) return &item;
        return nullptr;
    }
    std::vector<std::string> Urls() const {
        std::vector<std::string> out;
        for (const auto& url : *Item(4)->Get_urls()) out.emplace_back(url.Text());
        return out;
    }
    VEXCloudTransportClient client;
};

// The value ends at the next quote, with no handling of escapes, which suits a hex payload. A
// missing key gives "", the same as an empty value.
std::string Field(const std::string& line, const std::string& key) {
    const std::string head = "\"" + key + "\": \"";
    const size_t at = line.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return line.substr(from, line.find('"', from) - from);
}

// Each item name appears, in this order, as an item of the logged packet.
void ExpectItemsInOrder(const std::string& line, const std::vector<std::string>& names) {
    size_t at = 0;
    for (const std::string& name : names) {
        // The search starts at the previous match, so other items may stand between the named
        // ones, but a name that occurs only before its predecessor is not found. The start is not
        // moved past the match: a name listed twice in a row would match one item twice.
        const size_t found = line.find("{\"" + name + "\": ", at);
        ASSERT_NE(found, std::string::npos) << name << " in order in " << line;
        at = found;
    }
}

// The argument is the text of zero or more JSON objects joined by commas; "" gives a response2
// list without items.
std::string Response(const std::string& items) {
    return R"({"rules": [{"service": "vex", "action": {"response2": [)" + items + "]}}]}";
}

TEST(CloudClient, RequestGoesOutFramedWithItsItemsInOrder) {
    vextest::CloudEmulator emulator;
    CloudCheck check(emulator.endpoint());
    SeamContext& c = check.Build();
    ASSERT_EQ(c.CloudSetRequestString("k", "first"), 0u);
    // Setting a key again replaces its value: only "second" is expected in lua_strings below.
    ASSERT_EQ(c.CloudSetRequestString("k", "second"), 0u);
    ASSERT_EQ(c.SendToCloud(2), 0u);
    const auto log = emulator.LogLines();
    ASSERT_EQ(log.size(), 1u);
    const std::string payload = Field(log[0], "payload");
    // The harness leaves the time-out at 1500 ms, more than one byte can hold, and the fourth byte
    // is expected as ff. The 100 ms set further down gives 64, which is 100 in hex.
    EXPECT_EQ(payload.substr(0, 8), "060101ff");
    ExpectItemsInOrder(log[0], {"sender_ip", "b_sender_ip", "sender_email_md5", "urls", "categories",
                                "attachments_names_md5_summs", "pqm2requests_as_blobs", "pqm2protocol_version",
                                "lua_strings"});
    // The harness passes a null IVHBase, and the item is then expected to be absent rather than
    // empty.
    EXPECT_EQ(log[0].find("ivh_signatures"), std::string::npos);
    // No envelope and no relay: two zero addresses and the MD5 of "".
    EXPECT_NE(payload.find("0105040000000002050400000000" "0310d41d8cd98f00b204e9800998ecf8427e"), std::string::npos)
        << payload;
    EXPECT_NE(log[0].find(R"({"lua_strings": {"k": "second"}})"), std::string::npos) << log[0];

    check.h.settings.cloud_verdict_timeout_in_ms = 100;
    SeamContext& again = check.Build();
    ASSERT_EQ(again.SendToCloud(0), 0u);
    ASSERT_EQ(emulator.LogLines().size(), 2u);
    EXPECT_EQ(Field(emulator.LogLines()[1], "payload").substr(0, 8), "06010164");
}

TEST(CloudClient, SenderAddressesAreSentUnlessPrivate) {
    const struct {
        const char* client;  // null: no envelope
        const char* route;   // null: no relay
        const char* sender_ip;
        const char* b_sender_ip;
    } cases[] = {
        {nullptr, nullptr, "01050400000000", "02050400000000"},
        {"10.1.2.3", nullptr, "01050400000000", "02050400000000"},
        {"172.20.0.1", "192.168.1.1", "01050400000000", "02050400000000"},
        {"192.0.2.1", "198.51.100.7", "010604c001000201", "020604c601336407"},
        {"255.255.255.255", "127.0.0.1", "01050400000000", "02050400000000"},
    };
    for (const auto& row : cases) {
        CloudCheck check;
        if (row.client != nullptr) {
            // UseEnvelope sets a client address of its own, so SetClient has to come after it.
            check.h.UseEnvelope();
            check.h.SetClient(row.client);
        }
        if (row.route != nullptr) {
            unsigned a, b, c, d;
            std::sscanf(row.route, "%u.%u.%u.%u", &a, &b, &c, &d);
            // The relay is not part of the envelope: it reaches the check through the Lua global
            // that the rules work with.
            RunLua(check.rules.L(), "routes = {{" + std::to_string(a) + "," + std::to_string(b) + "," +
                                        std::to_string(c) + "," + std::to_string(d) + "}}");
        }
        SeamContext& c = check.Build();
        Client client(check.h.allocator);
        // Filling and serializing are enough to get the bytes, so nothing has to listen at the
        // host's endpoint.
        ASSERT_EQ(client.client.RequestFill(&c), 0);
        ASSERT_EQ(client.client.RequestSerialize(), 0);
        std::string hex;
        const auto& bytes = client.client.GetRequestBytes();
        for (int64_t i = 0; i < bytes.Length(); ++i) {
            char two[3];
            // Without the cast a byte from 0x80 up could be sign-extended where char is signed: c0
            // would print as ffffffc0 and be cut to "ff".
            std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(bytes.Data()[i]));
            hex += two;
        }
        EXPECT_NE(hex.find(row.sender_ip), std::string::npos) << (row.client ? row.client : "none") << " " << hex;
        EXPECT_NE(hex.find(row.b_sender_ip), std::string::npos) << (row.route ? row.route : "none") << " " << hex;
    }
}

TEST(CloudClient, UrlsLoseTheirUserInfoAndAreCountedOnce) {
    CloudCheck check;
    SeamContext& c = check.Build();
    // User info is removed only from the first URL. An @ in the path, a second colon before the @,
    // and an @ with nothing after it leave the text as it is. The repeated URL is taken once and
    // the empty one is dropped.
    c.urls = {"http://user:pw@host/x", "http://host/p@x", "http://host/p@x", "ftp://a:b:c@h/", "http://x@",
              "mailto:@", ""};
    Client client(check.h.allocator);
    ASSERT_EQ(client.client.RequestFill(&c), 0);
    auto urls = client.Urls();
    // Sorting keeps the test independent of the order in which the client stores the URLs.
    std::sort(urls.begin(), urls.end());
    const std::vector<std::string> expected = {"ftp://a:b:c@h/", "http://host/p@x", "http://host/x", "http://x@",
                                               "mailto:@"};
    EXPECT_EQ(urls, expected);

    // 40 distinct URLs, each twice, give the limit of 30; a URL size limit cuts each one.
    c.urls.clear();
    for (int i = 0; i < 40; ++i) {
        c.urls.push_back("http://u" + std::to_string(i) + ".test/");
        c.urls.push_back("http://u" + std::to_string(i) + ".test/");
    }
    // A new client for each case starts from an empty packet, so no URLs of an earlier fill are
    // counted.
    Client limited(check.h.allocator);
    ASSERT_EQ(limited.client.RequestFill(&c), 0);
    EXPECT_EQ(limited.Urls().size(), 30u);
    // The new limits take effect without building the context again, because each new client gets
    // them from the rules. A negative number limit means no URLs at all, not an unlimited number.
    RunLua(check.rules.L(), "limits.CloudURLSizeLimit = 8; limits.CloudURLsNumberLimit = -3");
    Client cut(check.h.allocator);
    ASSERT_EQ(cut.client.RequestFill(&c), 0);
    EXPECT_TRUE(cut.Urls().empty());
    EXPECT_EQ(cut.client.GetLimit(VEXCloudTransportClientBase::kUrlSize), 8);
    RunLua(check.rules.L(), "limits.CloudURLsNumberLimit = 100");
    Client cut_all(check.h.allocator);
    ASSERT_EQ(cut_all.client.RequestFill(&c), 0);
    EXPECT_EQ(cut_all.Urls(), std::vector<std::string>{"http://u"});
}

TEST(CloudClient, ManyUrlsNeedMemoryForWhatIsTakenOnly) {
    CloudCheck check;
    SeamContext& c = check.Build();
    for (int i = 0; i < 100000; ++i) {
        char url[21];
        std::snprintf(url, sizeof url, "http://h.test/%06d", i);
        c.urls.emplace_back(url, 20);
    }
    check.h.allocator.ResetPeak();
    // Measured after Build, so only the client's memory counts. The URL list itself lives in
    // ordinary std containers, outside the counting allocator.
    const size_t before = check.h.allocator.live_bytes();
    Client client(check.h.allocator);
    ASSERT_EQ(client.client.RequestFill(&c), 0);
    // 16 MiB over 100000 URLs is about 167 bytes for each, so keeping much more than that per URL
    // offered would fail here.
    EXPECT_LT(check.h.allocator.peak_bytes() - before, 16u * 1024 * 1024);
    EXPECT_EQ(client.Urls().size(), 30u);
}

TEST(CloudClient, OversizedRequestIsNotSent) {
    vextest::CloudEmulator emulator;
    CloudCheck check(emulator.endpoint());
    RunLua(check.rules.L(), "limits.CloudRequestSizeLimit = 100");
    SeamContext& c = check.Build();
    // The value alone is twice the limit of 100, whatever else the packet holds.
    ASSERT_EQ(c.CloudSetRequestString("k", std::string(200, 'v').c_str()), 0u);
    vextest::LogCapture log(VEX_LOG_DEBUG);
    // The context reports success although nothing goes out. Only the log line and the emulator's
    // empty log show the skip, while the client itself, used directly below, returns 30.
    EXPECT_EQ(c.SendToCloud(2), 0u);
    EXPECT_TRUE(log.Contains("RequestSerialize: too big request, skipping it"));
    EXPECT_TRUE(emulator.LogLines().empty());

    Client client(check.h.allocator);
    ASSERT_EQ(client.client.SetRequestString("k", std::string(200, 'v').c_str()), 0);
    ASSERT_EQ(client.client.RequestFill(&c), 0);
    EXPECT_EQ(client.client.RequestSerialize(), 30);
}

TEST(CloudClient, AnswersAreReadAsTheRulesAsk) {
    // The prefix picks the base: 0x for hex, a leading 0 for octal. Leading spaces and a sign are
    // accepted, reading stops at the first character that does not fit, and text without a number
    // gives 0. Values outside the int range are clamped to its ends. The lowest int is written as
    // a difference because 2147483648 does not fit an int.
    const struct {
        const char* text;
        int value;
    } numbers[] = {{"0x1F", 31},   {"010", 8},           {"-4", -4},          {"abc", 0},
                   {"0x", 0},      {" +7z", 7},          {"99999999999", 2147483647},
                   {"-99999999999", -2147483647 - 1}};
    for (const auto& row : numbers) EXPECT_EQ(ReadAnswerNumber(row.text), row.value) << row.text;

    // Two answer_strings items in one answer: the later one replaces the earlier as a whole. So
    // answer1 is 0x1F, or 31, and "x" is gone rather than merged in.
    vextest::CloudEmulator emulator(Response(
        R"({"answer_strings": {"answer1": "5", "x": "old"}}, {"blobs": ["6162"]}, {"answer_strings": {"answer1": "0x1F", "e": ""}})"));
    CloudCheck check(emulator.endpoint());
    SeamContext& c = check.Build();
    ASSERT_EQ(c.SendToCloud(2), 0u);
    int value = 0;
    EXPECT_EQ(c.CloudGetAnswer1(&value), 0u);
    EXPECT_EQ(value, 31);
    // An empty answer string is a real answer and differs from a missing one, which is null.
    EXPECT_STREQ(c.CloudGetAnswerString("e"), "");
    EXPECT_EQ(c.CloudGetAnswerString("x"), nullptr);
    EXPECT_EQ(c.CloudGetPQM2Result(), 0u);

    // The exchange succeeds but carries no items: SendToCloud still gives 0, and the readers give
    // 2 for no answer.
    ASSERT_TRUE(emulator.ReplaceScript(Response("")));
    SeamContext& none = check.Build();
    ASSERT_EQ(none.SendToCloud(2), 0u);
    EXPECT_EQ(none.CloudGetAnswer1(&value), 2u);
    EXPECT_EQ(none.CloudGetPQM2Result(), 2u);

    // A notification string discards the answer.
    ASSERT_TRUE(emulator.ReplaceScript(Response(R"({"answer_strings": {"answer1": "3"}})")));
    SeamContext& later = check.Build();
    ASSERT_EQ(later.SendToCloud(2), 0u);
    EXPECT_EQ(later.CloudGetAnswer1(&value), 0u);
    ASSERT_EQ(later.CloudSetNotifyString("n", "v"), 0u);
    // The same call gave 0 before the notification string was set, so the rules have to read their
    // answer first.
    EXPECT_EQ(later.CloudGetAnswer1(&value), 2u);
}

TEST(CloudClient, FailedExchangesGiveTheirCodesAndLines) {
    // Garbage: a varint longer than any number; a request2 packet: 04 01 00 (alternative 4, no
    // items); silence: the callback's own failure after the time-out (send -1: any failure).
    const struct {
        const char* action;
        unsigned timeout_ms;
        int send;
        // Expected result of ResponseDeserialize; -1 skips the call, as there is no response to
        // read.
        int deserialize;
        // Null where no log line is checked.
        const char* line;
    } cases[] = {
        {R"({"answer": "05ffffffffffffffffffffff"})", 2000, 0, 16, "ResponseDeserialize: libdwc deserializing failed"},
        {R"({"cut_answer": 5, "response2": [{"answer_strings": {"answer1": "5"}}]})", 2000, 0, 16,
         "ResponseDeserialize: libdwc deserializing failed"},
        {R"({"empty": true})", 2000, 2, -1, "Send: no response"},
        {R"({"answer": "040100"})", 2000, 0, 0, nullptr},
        {R"({"silence": true})", 100, -1, -1, "Send: sending callback failed"},
    };
    for (const auto& row : cases) {
        vextest::CloudEmulator emulator(std::string(R"({"rules": [{"service": "vex", "action": )") + row.action +
                                        "}]}");
        CloudCheck check(emulator.endpoint());
        SeamContext& c = check.Build();
        Client client(check.h.allocator);
        ASSERT_EQ(client.client.RequestFill(&c), 0);
        ASSERT_EQ(client.client.RequestSerialize(), 0);
        // Opened only after filling and serializing, so the lines looked for come from the
        // exchange.
        vextest::LogCapture log(VEX_LOG_ERROR);
        const auto start = std::chrono::steady_clock::now();
        const int sent = client.client.Send(check.host.callbacks(), row.timeout_ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The gtest macro expands to a complete if/else of its own, so the else below pairs with
        // this test of row.send.
        if (row.send >= 0) EXPECT_EQ(sent, row.send) << row.action;
        else EXPECT_NE(sent, 0) << row.action;
        if (row.send < 0) {
            // With a time-out of 100 ms, the lower bound shows that Send really waited and the
            // upper one that it did not hang.
            EXPECT_GE(waited, std::chrono::milliseconds(90));
            EXPECT_LT(waited, std::chrono::milliseconds(3000));
        }
        if (row.deserialize >= 0) EXPECT_EQ(client.client.ResponseDeserialize(), row.deserialize) << row.action;
        if (row.line != nullptr) EXPECT_TRUE(log.Contains(row.line)) << row.action;
        int value = 0;
        // However the exchange ended, the reader gives 2, even where deserializing succeeded
        // without answer items.
        EXPECT_EQ(client.client.ReadAnswer(&value), 2) << row.action;
        EXPECT_EQ(client.client.Send(nullptr, 100), 1);
        EXPECT_TRUE(log.Contains("Send: there is no callback to request"));
    }
}

TEST(CloudClient, RetryAfterAFailedExchangeKeepsOnlyTheNewAnswer) {
    vextest::CloudEmulator emulator(R"({"rules": [
        {"service": "vex", "times": 1, "action": {"answer": "05ffffffffffffffffffffff"}},
        {"service": "vex", "action": {"response2": [{"answer_strings": {"answer1": "6"}}]}}]})");
    CloudCheck check(emulator.endpoint());
    // Loaded here so that the interpreter's blocks are part of the count taken next. Otherwise
    // Build would load a message itself and the final comparison would be off.
    check.h.Load("Subject: s\r\n\r\nbody\r\n");
    const size_t before = check.h.allocator.live_blocks();
    SeamContext& c = check.Build();
    // The client's own code for unreadable data is 16; the context reports the failed exchange as
    // 30.
    EXPECT_EQ(c.SendToCloud(2), 30u);
    int value = 0;
    EXPECT_EQ(c.CloudGetAnswer1(&value), 2u);
    // The first script rule applies once, so this second try on the same context gets the good
    // answer.
    ASSERT_EQ(c.SendToCloud(2), 0u);
    EXPECT_EQ(c.CloudGetAnswer1(&value), 0u);
    EXPECT_EQ(value, 6);
    check.h.context.reset();
    // With the context gone, any block still held from the failed response would show up as a
    // difference.
    EXPECT_EQ(check.h.allocator.live_blocks(), before);
}

TEST(CloudClient, NotificationCarriesTheCheckAndTheRulesStrings) {
    vextest::CloudEmulator emulator;
    CloudCheck check(emulator.endpoint());
    check.h.UseEnvelope();
    check.h.settings.application_id = 7;
    SeamContext& c = check.Build();
    std::string sums;
    // 12 sums of 32 characters, "aaa..." to "lll...", with 11 spaces between them: 395 characters.
    for (int i = 0; i < 12; ++i) sums += (sums.empty() ? "" : " ") + std::string(32, static_cast<char>('a' + i));
    // The context keeps only this pointer, so sums must not change or go away before the last
    // NotifyFill.
    c.recent_sums = sums.c_str();
    ASSERT_EQ(c.CloudSetNotifyString("k", "v"), 0u);
    ASSERT_EQ(c.CloudSendNotify(2, 5, -1), 0u);
    const auto log = emulator.LogLines();
    ASSERT_EQ(log.size(), 1u);
    const std::string payload = Field(log[0], "payload");
    EXPECT_EQ(payload.substr(0, 8), "06010100");
    ExpectItemsInOrder(log[0], {"status", "method", "rate", "sender_ip", "b_sender_ip", "rules", "application_id",
                                "application_version_build", "application_version_maj", "application_version_min",
                                "system_os", "lua_notify_strings"});
    // The rate of -1 goes out as a 64-bit varint: nine groups of seven set bits and one last bit,
    // so nine ff bytes and 01, ten (0a) in all.
    EXPECT_NE(payload.find("050affffffffffffffffff01"), std::string::npos) << payload;
    EXPECT_NE(payload.find("0b0100"), std::string::npos) << payload;
    EXPECT_NE(log[0].find(R"({"system_os": "Linux"})"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(R"({"application_id": 7})"), std::string::npos) << log[0];

    Client client(check.h.allocator);
    ASSERT_EQ(client.client.NotifyFill(&c, 2, 5, -1), 0);
    ASSERT_NE(client.client.GetNotifyString("recent_terms_md5"), nullptr);
    // Ten of the twelve sums are kept: 10 * 32 characters and 9 spaces make 329.
    EXPECT_EQ(std::strlen(client.client.GetNotifyString("recent_terms_md5")), 329u);
    RunLua(check.rules.L(), "limits.CloudMD5TermsLimit = 0");
    ASSERT_EQ(client.client.NotifyFill(&c, 2, 5, -1), 0);
    // A limit of 0 means no limit here, unlike a URL number limit below zero. The second fill on
    // the same client replaces the string of the first.
    EXPECT_EQ(client.client.GetNotifyString("recent_terms_md5"), sums);
    EXPECT_EQ(client.client.SendNotify(nullptr), 1);
}

}  // namespace
