/*
 * Checks the holder of a factory's proxy settings and proxy handler under concurrent use, over its
 * lifetime and when its lock cannot be made. One writer replaces the settings while four threads
 * copy them out, and each copy must come from a single write. A handler is expected to be
 * referenced while it is held and released when cleared or when the holder goes. If initialising
 * the lock fails, the constructor must throw.
 */
#include "http_client/factory_settings_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "testing/oxa/host_object.h"

namespace netweave {
namespace {

class Handler : public vextest::oxa::HostObject<IProxyRequiredHandler> {
public:
    oxa::result_t OnProxyRequired(IHttpClient*, uint32_t, const HttpRequestInfo&, HttpProxySettings*) override {
        return 0;
    }
};

oxa::RefPtr<FactorySettingsHolder> NewHolder() { return oxa::RefPtr<FactorySettingsHolder>(new FactorySettingsHolder()); }

TEST(FactorySettingsHolder, ReadersAlwaysSeeAWholeRecord) {
    auto holder = NewHolder();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                HttpProxySettings read;
                holder->GetProxySettings(read);
                const std::string host(read.Host.c_str(), read.Host.size());
                // The writer derives both fields from one number, so h7 belongs with port 7, and
                // h7 with port 8 would be a mix of two records. An empty host is the state before
                // the first write.
                if (!host.empty() && host != "h" + std::to_string(read.Port)) ++torn;
                ++reads;
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (uint32_t n = 1; std::chrono::steady_clock::now() < until; ++n) {
        HttpProxySettings settings;
        settings.Host = oxa::string_t(("h" + std::to_string(n)).c_str());
        settings.Port = n;
        holder->SetProxySettings(settings);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Without a single read the zero above would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

TEST(FactorySettingsHolder, AHandlerIsReferencedAndANullOneClearsIt) {
    Handler handler;
    {
        auto holder = NewHolder();
        EXPECT_FALSE(holder->GetProxyRequiredHandler());
        holder->SetProxyRequiredHandler(&handler);
        EXPECT_EQ(holder->GetProxyRequiredHandler().get(), &handler);
        EXPECT_EQ(handler.references(), 1);
        holder->SetProxyRequiredHandler(nullptr);
        EXPECT_FALSE(holder->GetProxyRequiredHandler());
        EXPECT_EQ(handler.references(), 0);
        // Set once more so that the holder's destruction, not a clearing call, has to drop the
        // reference.
        holder->SetProxyRequiredHandler(&handler);
    }
    EXPECT_EQ(handler.references(), 0);
}

// Takes the place of pthread_rwlock_init, which returns its error code directly.
int FailWithAgain(pthread_rwlock_t*, const pthread_rwlockattr_t*) { return EAGAIN; }
int FailWithBusy(pthread_rwlock_t*, const pthread_rwlockattr_t*) { return EBUSY; }

TEST(FactorySettingsHolder, NoHolderIsMadeWithoutALock) {
    for (auto init : {FailWithAgain, FailWithBusy}) {
        try {
            FactorySettingsHolder holder(init);
            ADD_FAILURE() << "constructed without a lock";
        } catch (const oxa::CheckResultFailedException& e) {
            EXPECT_STREQ(e.file, "http_client/factory_settings_holder");
            EXPECT_EQ(e.line, 27);
            EXPECT_TRUE(oxa::Failed(e.code));
        }
    }
    // Neither failed construction may leave the module counted as in use.
    EXPECT_EQ(oxa::CanUnloadModule(), 0u);
}

}  // namespace
}  // namespace netweave
