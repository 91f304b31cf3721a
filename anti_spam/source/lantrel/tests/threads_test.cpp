// The thread class's start hand-shake and the instance's system factory with the host's
// resolver hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DIdavo/VexMemory.h"
#include "lantrel/LantrelException.h"
#include "lantrel/RunnableThread.h"
#include "lantrel/VexSysFactory.h"
#include "testing/engine/counting_allocator.h"

namespace lantrel {
namespace {

using Clock = std::chrono::steady_clock;

// Run signals (or not) and then waits for release; it touches nothing of the object after
// signalling, so the object may be destroyed while the thread still runs.
class Worker : public RunnableThread {
public:
    // The flags belong to the test and not to the worker. They must outlive the thread, which may
    // go on longer than this object.
    Worker(const VEXAllocator* alloc, bool signal, std::atomic<bool>* release, std::atomic<bool>* done)
        : RunnableThread(alloc), signal_(signal), release_(release), done_(done) {}
    // Does nothing to end the thread; the tests do that by setting the release flag.
    int Stop() override { return 0; }
    void Run() override {
        // The pointers are copied to the thread's own stack before the signal, because Start can
        // return right after it and the members may then be gone.
        std::atomic<bool>* release = release_;
        std::atomic<bool>* done = done_;
        if (signal_) SignalStarted();
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *done = true;
    }

private:
    bool signal_;
    std::atomic<bool>* release_;
    std::atomic<bool>* done_;
};

TEST(RunnableThread, StartAnswersTheHandShake) {
    vextest::CountingAllocator alloc;
    std::atomic<bool> release{false}, done{false};
    {
        Worker quick(alloc, true, &release, &done);
        const auto begin = Clock::now();
        EXPECT_EQ(quick.Start(), 0);
        // The bound shows that Start returns on the signal and does not sit out a fixed wait.
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
        release = true;
        quick.Join();
        EXPECT_TRUE(done);
    }
    // The flags can be used again because Join has already waited for the first thread to end.
    release = false;
    done = false;
    Worker silent(alloc, false, &release, &done);
    // This worker never signals, so Start gives up after 50 ms and returns 2. The thread is
    // running all the same, so it still has to be released and joined before the flags go out of
    // scope.
    silent.SetStartWaitMs(50);
    EXPECT_EQ(silent.Start(), 2);
    release = true;
    silent.Join();
    EXPECT_TRUE(done);
}

TEST(RunnableThread, JoinWithoutStartReturnsAndAnUnjoinedThreadRunsOn) {
    vextest::CountingAllocator alloc;
    std::atomic<bool> release{false}, done{false};
    {
        Worker never(alloc, true, &release, &done);
        // With no thread to wait for, Join returns 0 at once.
        EXPECT_EQ(never.Join(), 0);
    }
    {
        Worker left(alloc, true, &release, &done);
        ASSERT_EQ(left.Start(), 0);
    }  // destroyed without a join: its thread is detached
    release = true;
    // The detached thread can no longer be joined, so its end is polled for, in up to 1000 steps
    // of at least 1 ms. Waiting for it here also keeps it from touching the flags after the test
    // has returned.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done);
}

TEST(LantrelException, CarriesCode31AndItsValue) {
    const LantrelException plain("Lantrel: broken", -5);
    // The value is appended to the message text, so what() alone is enough for a log line.
    EXPECT_STREQ(plain.what(), "Lantrel: broken,value=-5");
    EXPECT_EQ(plain.code, 31);
    EXPECT_EQ(plain.Kind(), 1);
    try {
        LANTREL_THROW_INTERRUPT();
    } catch (const LantrelException& e) {
        EXPECT_EQ(e.Kind(), 3);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Lantrel interrupted: ", 0), 0u);
    }
}

// Records the addresses it is given and answers each with a value the test can choose, so that a
// refusal can be tried as well.
class Addresses : public sys_api::IHostConsumer {
public:
    int OnAddress(const char* address) override {
        seen.push_back(address);
        return answer;
    }
    std::vector<std::string> seen;
    int answer = 0;
};

// Joins the fields of a proxy with colons, so that a single comparison covers all of them: host,
// port, user, password and type.
class Proxies : public sys_api::IProxyConsumer {
public:
    int OnProxy(const sys_api::ProxyInfo& proxy) override {
        seen.push_back(std::string(proxy.host) + ":" + std::to_string(proxy.port) + ":" + proxy.user + ":" +
                       proxy.password + ":" + std::to_string(proxy.auth_type));
        return 0;
    }
    std::vector<std::string> seen;
};

// Reaches the hooks as their untyped object pointer. It holds both the answers to give and a
// record of what was asked and what the sink returned.
struct HookState {
    std::vector<std::string> answers;
    bool null_answer = false;
    std::vector<int> forwarded;
    std::string asked;
    uint32_t parameter = 0;
};

int HostHook(void* object, const char* name, uint32_t parameter, const ResolverAnswerSink* sink) {
    auto* state = static_cast<HookState*>(object);
    state->asked = name;
    state->parameter = parameter;
    // The loop goes on after a refusal and notes every result, so the test can see how each single
    // answer was received.
    for (const std::string& a : state->answers) {
        state->forwarded.push_back(sink->function(sink->consumer, a.c_str()));
    }
    return 0;
}

int ProxyHook(void* object, const char* name, uint32_t, const ResolverAnswerSink* sink) {
    auto* state = static_cast<HookState*>(object);
    state->asked = name;
    const sys_api::ProxyInfo proxy{"proxy.test", 3128, "u", "p", 1};
    // The sink takes an untyped answer: a string for hosts, a ProxyInfo for proxies. The local
    // proxy exists only during this call, so a consumer has to copy what it wants to keep, as
    // Proxies does.
    const int r = sink->function(sink->consumer, state->null_answer ? nullptr : &proxy);
    state->forwarded.push_back(r);
    // Unlike HostHook, this one passes the sink's result on, which is how a refused answer reaches
    // the caller of Resolve.
    return r;
}

TEST(VexSysFactory, WithoutHooksThePlaceholdersAnswerNothing) {
    vextest::CountingAllocator alloc;
    const LantrelCallbacks none{};
    // A null pointer and a structure full of null hooks must behave alike, so both go through the
    // same checks.
    for (const LantrelCallbacks* callbacks : {static_cast<const LantrelCallbacks*>(nullptr), &none}) {
        sys_api::ISysFactory* factory = CreateVexSysFactory(alloc, nullptr, callbacks);
        sys_api::IHostResolver* host = nullptr;
        sys_api::IProxyResolver* proxy = nullptr;
        factory->CreateHostResolver(host);
        factory->CreateProxyResolver(proxy);
        Addresses addresses;
        Proxies proxies;
        // Finding nothing is a success here: the result is 0 and the consumer is not called.
        EXPECT_EQ(host->Resolve("rt.test", 1000, &addresses), 0);
        EXPECT_EQ(proxy->Resolve("rt.test:443", 1000, &proxies), 0);
        EXPECT_TRUE(addresses.seen.empty());
        EXPECT_TRUE(proxies.seen.empty());
        // The factory that made a resolver also destroys it, and clears the caller's pointer. This
        // has to come before the factory itself is deleted.
        factory->DestroyHostResolver(host);
        factory->DestroyProxyResolver(proxy);
        EXPECT_EQ(host, nullptr);
        // The factory is released with the allocator it was created from.
        vex::Delete(static_cast<const VEXAllocator*>(alloc), factory);
    }
}

TEST(VexSysFactory, HookAnswersReachTheConsumer) {
    vextest::CountingAllocator alloc;
    HookState host_state{{"127.0.0.1", "127.0.0.2"}};
    HookState proxy_state;
    ResolverHook host_hook{&HostHook, &host_state};
    ResolverHook proxy_hook{&ProxyHook, &proxy_state};
    // The host hook stands third and the proxy hook fourth; the first two callbacks are not needed
    // here.
    const LantrelCallbacks callbacks{nullptr, nullptr, &host_hook, &proxy_hook};
    sys_api::ISysFactory* factory = CreateVexSysFactory(alloc, nullptr, &callbacks);
    sys_api::IHostResolver* host = nullptr;
    sys_api::IProxyResolver* proxy = nullptr;
    factory->CreateHostResolver(host);
    factory->CreateProxyResolver(proxy);

    Addresses addresses;
    EXPECT_EQ(host->Resolve("rt.test", 7000, &addresses), 0);
    EXPECT_EQ(host_state.asked, "rt.test");
    // The timeout given to Resolve arrives in the hook unchanged.
    EXPECT_EQ(host_state.parameter, 7000u);
    EXPECT_EQ(addresses.seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    // The consumer now refuses with 5, but the hook is told 31 for both addresses, so the
    // consumer's own code does not get through to the host's side.
    addresses.answer = 5;
    host_state.forwarded.clear();
    host->Resolve("rt.test", 7000, &addresses);
    EXPECT_EQ(host_state.forwarded, (std::vector<int>{31, 31}));

    Proxies proxies;
    EXPECT_EQ(proxy->Resolve("rt.test:443", 0, &proxies), 0);
    EXPECT_EQ(proxies.seen, std::vector<std::string>{"proxy.test:3128:u:p:1"});
    // A null answer is turned down with 1 before it gets to the consumer, whose list still holds
    // only the proxy from the first call.
    proxy_state.null_answer = true;
    EXPECT_EQ(proxy->Resolve("rt.test:443", 0, &proxies), 1);
    EXPECT_EQ(proxy_state.forwarded.back(), 1);
    EXPECT_EQ(proxies.seen.size(), 1u);

    factory->DestroyHostResolver(host);
    factory->DestroyProxyResolver(proxy);
    vex::Delete(static_cast<const VEXAllocator*>(alloc), factory);
}

}  // namespace
}  // namespace lantrel
