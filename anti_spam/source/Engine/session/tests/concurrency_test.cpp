/*
 * Opens one database and lets eight threads make the first use of its zones, options, timestamp
 * and reputation list at about the same time. Each thread joins its return codes and outputs into
 * one string, and all strings must equal a known answer. The same threads and one more also hand
 * sender statistics from their own analyzers to the shared database, which is freed after all have
 * been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Database.h"
#include "IpAnalyzer.h"
#include "engine_fixture.h"
#include "testing/bases/base_builder.h"

namespace {

// One database serves the sessions of every scan thread: the first uses of its lazy loads may come
// from several threads at once, and sessions end while the base closes.
TEST(DatabaseConcurrency, FirstUsesFromManyThreadsAgree) {
    enginetest::EngineFixture f;
    const char config[] =
        "OptionsDefault = {{key = 'a', default = 1}, {key = 'b', default = 2}}\n"
        "RBLS = {{list_type = 1, {zone = 'bl.example', weight = 3}}, {list_type = 2, {zone = 'u.example', weight = 1}}}";
    vextest::BaseBuilder base;
    base.RuleChunks({config}).Section(0x900000, vextest::BaseBuilder::AddressBlock({0x0a000001}, {}));
    base.Write(f.dir() / "base.fs");
    void* cell = nullptr;
    ASSERT_EQ(f.engine()->DataBaseOpen(f.alloc(), (f.dir() / "base.fs").c_str(), &cell), 0);
    auto* db = static_cast<Database*>(cell);

    constexpr int kThreads = 8;
    std::vector<std::string> answers(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // Spins until all eight threads have arrived, so that their first calls fall close
            // together instead of being spread out by thread start-up.
            while (ready.load() < kThreads) {
            }
            int32_t dnsbl = -1, weight = 0;
            const char* zone = nullptr;
            const char* surbl_zone = nullptr;
            DatabaseOptionList options{};
            // Each call before its outputs are read.
            const int r1 = db->GetDNSBLCount(&dnsbl);
            const int r2 = db->GetDNSBL(0, &zone, &weight);
            const int r3 = db->GetSURBL(0, &surbl_zone, &weight);
            const int r4 = db->GetFilterOptions(&options);
            const char* timestamp = db->GetTimestamp();
            const bool white = db->CheckReputation("10.0.0.1", 0);
            std::string answer = std::to_string(r1) + ":" + std::to_string(dnsbl) + ";";
            answer += std::to_string(r2) + ":" + (zone ? zone : "") + ";";
            answer += std::to_string(r3) + ":" + (surbl_zone ? surbl_zone : "") + ";";
            answer += std::to_string(r4) + ":" + std::to_string(options.count) + ";";
            answer += std::string(timestamp ? timestamp : "null") + ";" + std::to_string(white);
            IpAnalyzer::IpAnalyzer session(f.alloc());
            session.Set(0x0a000001 + t, t + 1);
            db->AddSessionIpStatistics(&session);
            // Each thread writes just its own element of a vector sized beforehand, so no lock is
            // needed.
            answers[t] = answer;
        });
    }
    // Sessions still ending while the base closes.
    std::thread late([&] {
        // Waits for the same moment as the others but does not raise the counter, which counts the
        // eight alone.
        while (ready.load() < kThreads) {
        }
        IpAnalyzer::IpAnalyzer session(f.alloc());
        session.Set(0x0b000001, 1);
        db->AddSessionIpStatistics(&session);
    });
    for (auto& thread : threads) thread.join();
    // Both joins must come before DataBaseFree, because the threads use the database through a
    // plain pointer.
    late.join();
    // The fields are code and value pairs for the DNSBL count, the first zone of each kind and the
    // two options, then the timestamp and a 1 for the address found.
    EXPECT_EQ(answers[0], "0:1;0:bl.example;0:u.example;0:2;1700000000;1");
    for (const std::string& answer : answers) EXPECT_EQ(answer, answers[0]);
    f.engine()->DataBaseFree(&cell);
}

}  // namespace
