// The loopback client against the cloud emulator that vextest::CloudEmulator starts.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cloud_loopback/cloud_loopback.h"
#include "cloud_records/Packet.h"
#include "dwc/encoding.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/engine/counting_allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The largest answer Send accepts. The announce case below goes over it on purpose: 2097152 is
// twice this value.
constexpr size_t kLimit = 1024 * 1024;

// Passes a byte vector on as pointer and length. The default of 5 seconds is far above what a
// local exchange needs, so a test that wants to see a time-out passes its own value.
oxa::result_t Send(const std::string& endpoint, const char* service, const Bytes& payload, Bytes* answer,
                   uint32_t timeout_ms = 5000) {
    return cloud_loopback::Exchange(endpoint.c_str(), service, payload.data(), payload.size(), timeout_ms, kLimit,
                                    answer);
}

// The engine's framing of a packet: 06 01 01 and the time-out byte, then the packet.
Bytes Framed(const dwc::CC_Packet& packet, uint8_t timeout) {
    // The time-out byte is the caller's choice: the request test passes 0x64, which is 100, and
    // the notify test passes 0.
    Bytes bytes = {0x06, 0x01, 0x01, timeout};
    TEString<char> encoded(packet.GetAllocator());
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function has
    // to return one.
    EXPECT_EQ(packet.Encode(dwc::AppendToEStringSink, &encoded).status, 0);
    // The encoded packet is binary and may hold zero bytes, so its end comes from Length and not
    // from a terminator.
    bytes.insert(bytes.end(), encoded.Data(), encoded.Data() + encoded.Length());
    return bytes;
}

// A request2 packet in the order the transport client builds it.
dwc::CC_Packet Request(const VEXAllocator* alloc) {
    dwc::CC_Packet packet(alloc);
    packet.Select(dwc::CC_Packet::kRequest2);
    auto& items = *packet.Get_request2();
    dwc::CC_Request2Item item(alloc);
    // The item numbers are not ascending at the end (11, 10, 9), and the expected array in the
    // test below lists the logged items in this same order. Reordering one without the other fails
    // the test.
    for (int32_t number : {1, 2, 3, 4, 6, 7, 11, 10, 9}) {
        item.Select(number);
        switch (number) {
            case 1:
                for (uint64_t octet : {198, 51, 100, 7}) item.Get_sender_ip()->PushBack(octet);
                break;
            case 2:
                for (int i = 0; i < 4; ++i) item.Get_b_sender_ip()->PushBack(0);
                break;
            case 3:
                // Only the first of the 16 bytes is set. The log is expected to show d4 followed
                // by thirty zeros, so this also relies on the rest being zero after Select.
                item.Get_sender_email_md5()->bytes[0] = 0xD4;
                break;
            case 4:
                item.Get_urls()->PushBack(dwc::String(alloc, "http://a.test/"));
                break;
            case 6:
                item.Get_categories()->Assign("news", -1);
                break;
            // Items 7 and 11 are selected and left unfilled, to show that an empty list still
            // travels and is logged as [].
            case 7:
                break;
            case 11:
                break;
            case 10:
                *item.Get_pqm2protocol_version() = 2;
                break;
            case 9:
                item.Get_lua_strings()->FindOrInsert(dwc::String(alloc, "k"), dwc::String(alloc, "v"));
                break;
        }
        // One item object serves the whole loop, so it has to be put into the list before the next
        // Select changes it.
        items.PushBack(item);
    }
    return packet;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Covers both directions of the packet protocol: a request2 that gets a scripted response2, then a
// notify2 that gets an empty answer. The emulator's log is checked last, because it shows what
// arrived and not just what was sent.
TEST(CloudLoopback, VexPacketsAreDecodedLoggedAndAnswered) {
    vextest::CountingAllocator alloc;
    // The rule matches on the service and on the presence of a urls item. Blobs are written in
    // hex: 6162 stands for the bytes 0x61 0x62, which the check below reads as "ab".
    vextest::CloudEmulator emulator(R"({"rules": [{"service": "vex", "item": "urls", "action": {"response2": [
        {"answer_strings": {"answer1": "5"}}, {"blobs": ["6162"]}]}}]})");
    Bytes answer;
    ASSERT_EQ(Send(emulator.endpoint(), "vex", Framed(Request(alloc), 0x64), &answer), 0);

    dwc::CC_Packet response(alloc);
    ASSERT_EQ(response.Decode(answer.data(), static_cast<int64_t>(answer.size())).status, 0);
    ASSERT_EQ(response.Selector(), dwc::CC_Packet::kResponse2);
    const auto& items = *response.Get_response2();
    // The size is asserted before indexing, so a short list ends the test instead of reading past
    // its end.
    ASSERT_EQ(items.size(), 2);
    const auto* value = items[0].Get_answer_strings()->Find(dwc::String(alloc, "answer1"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value->second.Text()), "5");
    ASSERT_EQ(items[1].Get_pqm2responses_as_blobs()->size(), 1);
    EXPECT_EQ(std::string((*items[1].Get_pqm2responses_as_blobs())[0].Text()), "ab");

    dwc::CC_Packet notify(alloc);
    notify.Select(dwc::CC_Packet::kNotify2);
    dwc::CC_Notify2Item& status = notify.Get_notify2()->EmplaceBack(alloc.get());
    status.Select(3);
    *status.Get_status() = 2;
    // The answer vector still holds the response from the first exchange, so finding it empty
    // afterwards proves that the exchange replaced it.
    ASSERT_EQ(Send(emulator.endpoint(), "vex", Framed(notify, 0), &answer), 0);
    EXPECT_TRUE(answer.empty());

    const auto log = emulator.LogLines();
    // One log line per exchange, in the order they were made: the request is log[0] and the notify
    // is log[1].
    ASSERT_EQ(log.size(), 2u);
    const char* expected[] = {R"({"sender_ip": [198, 51, 100, 7]})", R"({"b_sender_ip": [0, 0, 0, 0]})",
                              R"({"sender_email_md5": "d4000000000000000000000000000000"})",
                              R"({"urls": ["http://a.test/"]})", R"({"categories": "news"})",
                              R"({"attachments_names_md5_summs": []})", R"({"pqm2requests_as_blobs": []})",
                              R"({"pqm2protocol_version": 2})", R"({"lua_strings": {"k": "v"}})"};
    size_t at = 0;
    for (const char* item : expected) {
        // Each search starts where the last item was found, so an item that is present but too
        // early counts as missing. After a miss the position stays put, and the later items are
        // still checked and reported on their own.
        const size_t found = log[0].find(item, at);
        EXPECT_NE(found, std::string::npos) << item << " in order in " << log[0];
        at = found == std::string::npos ? at : found;
    }
    EXPECT_TRUE(Contains(log[1], R"({"notify2": [{"status": 2}]})")) << log[1];
}

// The first payload byte selects the rule, so one emulator serves the whole table. Each row gives
// the result code and the answer size that the scripted action must lead to.
TEST(CloudLoopback, EachScriptedActionGivesItsResult) {
    vextest::CloudEmulator emulator(R"({"rules": [
        {"prefix": "01", "action": {"empty": true}},
        {"prefix": "02", "action": {"garbage": 100}},
        {"prefix": "03", "action": {"cut_answer": 5, "response2": [{"answer_strings": {"answer1": "5"}}]}},
        {"prefix": "04", "action": {"cut_frame": true}},
        {"prefix": "05", "action": {"close": true}},
        {"prefix": "06", "action": {"delay_ms": 50, "answer": "0a0b"}},
        {"prefix": "07", "action": {"silence": true}},
        {"prefix": "08", "action": {"announce": 2097152}}]})");
    // Row 6 waits 50 ms under a limit of 500 and succeeds with the two bytes 0a 0b. Row 7 never
    // gets an answer and runs into its limit of 200. Row 8 fails on the announced length, 2097152
    // against a limit of 1048576.
    const struct {
        uint8_t prefix;
        uint32_t timeout_ms;
        oxa::result_t code;
        size_t answer;
    } cases[] = {{1, 5000, 0, 0},
                 {2, 5000, 0, 100},
                 {3, 5000, 0, 5},
                 {4, 5000, oxa::result::UnspecifiedError, 0},
                 {5, 5000, oxa::result::UnspecifiedError, 0},
                 {6, 500, 0, 2},
                 {7, 200, oxa::result::OperationTimeout, 0},
                 {8, 5000, oxa::result::InvalidSize, 0}};
    for (const auto& c : cases) {
        // The vector starts with one byte, so an expected size of 0 shows that it was emptied, in
        // the failing rows as well as in the successful empty one.
        Bytes answer = {0xEE};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(emulator.endpoint(), "url-reputation", {c.prefix, 0xFF}, &answer, c.timeout_ms), c.code)
            << int(c.prefix);
        EXPECT_EQ(answer.size(), c.answer) << int(c.prefix);
        if (c.prefix == 7) {
            // A limit of 200 ms has to end the call before 400 ms, which also catches a time-out
            // that starts again somewhere along the way.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        }
        if (c.prefix == 3) {
            vextest::CountingAllocator alloc;
            dwc::CC_Packet cut(alloc);
            // The transport reports success for a shortened answer, since the frame around the 5
            // bytes is intact. Noticing that the packet is incomplete is left to the decoder.
            EXPECT_NE(cut.Decode(answer.data(), static_cast<int64_t>(answer.size())).status, 0);
        }
    }
}

TEST(CloudLoopback, UnknownServicesAndAbsentServersFail) {
    vextest::CloudEmulator emulator;
    Bytes answer;
    EXPECT_EQ(Send(emulator.endpoint(), "no-such-service", {1}, &answer), oxa::result::UnspecifiedError);
    const auto log = emulator.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(Contains(log[0], "unknown service")) << log[0];

    // A port that FreePort has just found unused has no listener, so the connection is refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(vextest::FreePort(vextest::Protocol::kTcp));
    EXPECT_EQ(Send(nobody, "vex", {1}, &answer), oxa::ErrnoToPlatformResult(ECONNREFUSED));
    // Pins the mapped value itself. The line above compares two uses of the same mapping and would
    // still pass if the mapping changed.
    EXPECT_EQ(oxa::ErrnoToPlatformResult(ECONNREFUSED), oxa::result::UnspecifiedPlatformError);
}

TEST(CloudLoopback, RefusesEverythingOutsideLoopbackBeforeASocket) {
    Bytes answer;
    // In order: an address outside loopback, a host name, port 0, no port, an IPv6 address other
    // than ::1, a port above 65535, and an octet with a leading zero.
    for (const char* endpoint : {"192.0.2.1:80", "example.test:80", "127.0.0.1:0", "127.0.0.1", "[::2]:80",
                                 "127.0.0.1:99999", "0127.0.0.1:80"}) {
        EXPECT_EQ(Send(endpoint, "vex", {1}, &answer), oxa::result::InvalidArgument) << endpoint;
    }
    for (const char* service : {"", "Vex", "a b", "x/y"}) {
        EXPECT_EQ(Send("127.0.0.1:9", service, {1}, &answer), oxa::result::InvalidArgument) << service;
    }
    // The size is one byte over the limit and the payload pointer is null, so the refusal has to
    // come before the payload is read.
    EXPECT_EQ(cloud_loopback::Exchange("127.0.0.1:9", "vex", nullptr, cloud_loopback::kMaxPayload + 1, 0, kLimit,
                                       &answer),
              oxa::result::InvalidArgument);
    // Set only in the child process started below. Without this return the child would start
    // another child, and so on.
    if (std::getenv("VEX_LOOPBACK_UNDER_STRACE") != nullptr) {
        return;
    }
    // Run the same calls again under strace: not one connect.
    const std::string command =
        "VEX_LOOPBACK_UNDER_STRACE=1 ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=connect -o /dev/stdout /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=CloudLoopback.RefusesEverythingOutsideLoopbackBeforeASocket 2>&1";
    // The path uses this process's id because /proc/self would name whichever program resolves it.
    // Leak detection is switched off because LeakSanitizer does not work under ptrace. The trace
    // and the test output share one pipe.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << output;
    // A filter that matched no test would also exit with 0 and show no connect, so the run of
    // exactly one test is checked too.
    EXPECT_TRUE(Contains(output, "[  PASSED  ] 1 test")) << output;
    EXPECT_FALSE(Contains(output, "connect(")) << output;
}

TEST(CloudLoopback, ConcurrentExchangesGetTheirOwnAnswers) {
    std::string rules;
    for (int t = 0; t < 16; ++t) {
        char rule[128];
        // For t = 10 this adds ,{"prefix": "0a", "action": {"answer": "0a0a"}} to the list, so
        // each thread has an answer no other thread can get.
        std::snprintf(rule, sizeof rule, R"(%s{"prefix": "%02x", "action": {"answer": "%02x%02x"}})",
                      t == 0 ? "" : ",", t, t, t);
        rules += rule;
    }
    vextest::CloudEmulator emulator(R"({"rules": [)" + rules + "]}");
    // Each thread counts in its own element and the vector is never resized, so no lock is needed.
    // The totals are read only after the joins.
    std::vector<int> wrong(16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Bytes answer;
                const Bytes expected = {static_cast<uint8_t>(t), static_cast<uint8_t>(t)};
                if (Send(emulator.endpoint(), "vex", {static_cast<uint8_t>(t), static_cast<uint8_t>(i)}, &answer) != 0 ||
                    answer != expected) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(16, 0));
    // 16 threads with 50 exchanges each make 800 lines, so no exchange was lost or logged twice.
    EXPECT_EQ(emulator.LogLines().size(), 16u * 50u);
}

TEST(CloudLoopback, AReplacedScriptActsFromTheNextExchange) {
    vextest::CloudEmulator emulator(R"({"rules": [{"action": {"answer": "01"}, "times": 1}]})");
    Bytes answer;
    ASSERT_EQ(Send(emulator.endpoint(), "url-reputation", {9}, &answer), 0);
    EXPECT_EQ(answer, Bytes{1});
    ASSERT_EQ(Send(emulator.endpoint(), "url-reputation", {9}, &answer), 0);
    // With its one match used up, the rule no longer applies, and an exchange that no rule matches
    // succeeds with an empty answer.
    EXPECT_TRUE(answer.empty()) << "a rule limited to one match";
    ASSERT_TRUE(emulator.ReplaceScript(R"({"rules": [{"service": "url-reputation", "action": {"answer": "02"}}]})"));
    ASSERT_EQ(Send(emulator.endpoint(), "url-reputation", {9}, &answer), 0);
    EXPECT_EQ(answer, Bytes{2});
}

}  // namespace
