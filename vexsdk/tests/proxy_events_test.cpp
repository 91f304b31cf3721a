/*
 * Drives the engine's proxy provider from both sides. Settings go in through VEX_SetProxySettings
 * and come back out of ResolveProxy and PromptProxyAuth, while StoreFailedConnect and
 * PromptProxyAuth raise events that reach the user's callback. The fixture takes the provider from
 * the engine's service locator and holds a reference to it for the length of a test. The last test
 * changes the settings while several threads read them.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include "api/engine_table.h"
#include "events.h"
#include "proxy_provider.h"
#include "sdk_fixture.h"

namespace sdk_test {
namespace {

std::u16string Units(const oxa::u16string_t& text) { return std::u16string(text.data(), text.size()); }

const ps::ProxyRequestKey kCloud{oxa::u16string_t(u"cloud"), 443};

class ProxyEvents : public SdkTest {
protected:
    void SetUp() override {
        Create();
        oxa::IServiceLocator* locator = vexsdk::EngineTable::Instance().Get(engine_).locator();
        ASSERT_EQ(locator->GetInterface(ps::IProxySettingsProvider::iid, 0, provider_.OutVoid()), 0);
        ASSERT_TRUE(provider_);
    }
    // The provider must not be called, nor released, once the engine is gone.
    void TearDown() override {
        provider_.Reset();
        SdkTest::TearDown();
    }

    oxa::RefPtr<ps::IProxySettingsProvider> provider_;
};

// What the callback saw last. Code and severity start at -1 because 0 is a value the getters do
// return, for instance for an event handle that is no longer valid.
struct Seen {
    VexEngineHandle engine = 0;
    void* user_data = nullptr;
    VexEventHandle event = 0;
    int32_t code = -1, severity = -1;
    std::string message;
    int calls = 0;
    bool fail = false;
};

void Record(VexEngineHandle engine, VexEventHandle event, void* user_data) {
    // The user data is the address of a pointer to Seen, hence the double indirection. The test
    // can then check that this very address came back.
    Seen& seen = **static_cast<Seen**>(user_data);
    seen.engine = engine;
    seen.user_data = user_data;
    seen.event = event;
    seen.code = VEX_GetEventCode(event);
    seen.severity = VEX_GetEventSeverity(event);
    // The event handle is valid only during the callback, so the text is copied here.
    const char* message = VEX_GetEventMessage(event);
    seen.message = message ? message : "(null)";
    // Counted before the throw, so that a failing call is included.
    ++seen.calls;
    if (seen.fail) throw std::runtime_error("callback made to fail");
}

TEST_F(ProxyEvents, ResolveProxy) {
    ps::ProxyServerEntryVector list;
    EXPECT_EQ(provider_->ResolveProxy(kCloud, 1, &list), 0);
    EXPECT_EQ(list.size(), 0u) << "not configured: connect directly";

    const size_t mark = Mark();
    ASSERT_EQ(VEX_SetProxySettings(engine_, "proxy", 3128, "u", "s3cr3tPw", VEX_PROXY_AUTH_BASIC), VEX_S_OK);
    // Basic authentication is proxy type 1, and a mask of 0 does not contain it. The call fails
    // and leaves the list empty.
    EXPECT_EQ(provider_->ResolveProxy(kCloud, 0, &list), oxa::result::Unexpected);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(LevelOf("ResolveProxy: supported proxy types 0 not contain proxy type 1", mark), "ERR");
    EXPECT_EQ(provider_->ResolveProxy(kCloud, 1, &list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Units(list[0].host), u"proxy");
    EXPECT_EQ(list[0].port, 3128);
    EXPECT_EQ(Units(list[0].login), u"u");
    EXPECT_EQ(Units(list[0].password), u"s3cr3tPw");
    EXPECT_EQ(list[0].auth_kind, 1);
    EXPECT_EQ(list[0].proxy_type, 1);

    // The byte 0xE9 alone is not valid UTF-8, yet it must be accepted and become the single unit
    // 0x00E9.
    ASSERT_EQ(VEX_SetProxySettings(engine_, "h\xe9", 1, nullptr, nullptr, VEX_PROXY_AUTH_AUTO), VEX_S_OK);
    EXPECT_EQ(provider_->ResolveProxy(kCloud, 0, &list), 0) << "automatic: offered for any mask";
    // ResolveProxy appends and does not clear: the list still holds the entry from the call
    // before, so the new one is at index 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Units(list[1].host), (std::u16string{u'h', char16_t{0xe9}})) << "widened byte by byte";
    EXPECT_TRUE(list[1].login.empty());

    const auto lines = Since(mark);
    EXPECT_TRUE(Contains(lines, "API CALL: VEX_SetProxySettings; host: proxy port: 3128 login: u password: <hidden> "
                                "authType: VEX_PROXY_AUTH_BASIC"));
    EXPECT_TRUE(AnyStartsWith(lines, "API CALL: VEX_SetProxySettings; host: h\xe9 port: 1 login: <not set> password: "
                                     "<not set> authType: VEX_PROXY_AUTH_AUTO"));
    // The password must not appear in any line logged so far, not just in the line for the call
    // that set it.
    for (const auto& line : Log()) EXPECT_EQ(line.find("s3cr3tPw"), std::string::npos) << line;
    EXPECT_EQ(VEX_SetProxySettings(engine_, "", 1, nullptr, nullptr, 0), VEX_E_BAD_PARAMETER);
    EXPECT_EQ(VEX_SetProxySettings(engine_, nullptr, 1, nullptr, nullptr, 0), VEX_E_BAD_PARAMETER);
}

TEST_F(ProxyEvents, UnknownAuthTypeAsFirstCallOffersNoProxy) {
    // 5 is not a known authentication type. The call is still traced, as UNKNOWN, but fails. As
    // nothing was configured earlier, the provider goes on reporting success with an empty list.
    EXPECT_EQ(VEX_SetProxySettings(engine_, "proxy", 3128, "u", "p", 5), VEX_E_FAILED);
    EXPECT_TRUE(AnyStartsWith(Log(), "API CALL: VEX_SetProxySettings; host: proxy port: 3128 login: u password: "
                                     "<hidden> authType: UNKNOWN"));
    ps::ProxyServerEntryVector list;
    EXPECT_EQ(provider_->ResolveProxy(kCloud, 1, &list), 0);
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(ProxyEvents, EventsReachTheCallback) {
    Seen seen;
    Seen* cell = &seen;
    // The engine keeps the address of a local variable, so the callback has to be unregistered
    // before the test ends, as is done further down.
    ASSERT_EQ(VEX_SetEventCallback(engine_, Record, &cell), VEX_S_OK);

    oxa::RefPtr<vexsdk::IProxyConnectStore> store;
    ASSERT_EQ(provider_->QueryInterface(vexsdk::IProxyConnectStore::iid, store.OutVoid()), 0);
    void* unknown = nullptr;
    // An unknown interface id gives an error and leaves the out pointer null.
    EXPECT_EQ(provider_->QueryInterface(0x12345678, &unknown), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(store->StoreFailedConnect(), 0);
    EXPECT_EQ(seen.code, 8);
    EXPECT_EQ(seen.severity, 2);
    EXPECT_EQ(seen.message, "Proxy connection failed");

    ASSERT_EQ(VEX_SetProxySettings(engine_, "proxy", 3128, "u", "pw", VEX_PROXY_AUTH_NTLM), VEX_S_OK);
    ps::ProxyServerEntry entry;
    // One call does two things: it fills the entry with the stored credentials and raises event 9.
    EXPECT_EQ(provider_->PromptProxyAuth(&entry), 0);
    EXPECT_EQ(seen.engine, engine_);
    EXPECT_EQ(seen.user_data, &cell);
    EXPECT_EQ(seen.code, 9);
    EXPECT_EQ(seen.severity, 2);
    EXPECT_EQ(seen.message, "Proxy authorization failed");
    EXPECT_EQ(Units(entry.password), u"pw");
    EXPECT_EQ(entry.auth_kind, 2);
    EXPECT_EQ(VEX_GetEventCode(seen.event), 0) << "the handle is gone after the callback";
    EXPECT_EQ(VEX_GetEventSeverity(seen.event), 0);
    EXPECT_EQ(VEX_GetEventMessage(seen.event), nullptr);

    // An exception from the user's callback must not reach the network code: it is traced as an
    // error and StoreFailedConnect still returns 0.
    seen.fail = true;
    size_t mark = Mark();
    EXPECT_EQ(store->StoreFailedConnect(), 0);
    EXPECT_EQ(LevelOf("Exception from event callback: callback made to fail", mark), "ERR");
    seen.fail = false;
    EXPECT_EQ(store->StoreFailedConnect(), 0);
    // The four calls are the first failed connect, the authorization prompt, the call that threw
    // and the one after it.
    EXPECT_EQ(seen.calls, 4) << "the next event is still delivered";

    ASSERT_EQ(VEX_SetEventCallback(engine_, nullptr, nullptr), VEX_S_OK);
    mark = Mark();
    EXPECT_EQ(store->StoreFailedConnect(), 0);
    // Without a callback the event is still formatted and traced. The whole list is compared, so
    // an extra line would fail the test too.
    EXPECT_EQ(Since(mark), (std::vector<std::string>{
                               "Calling user event callback, event: [ERROR][PROXY_CONNECTION_FAILED] Proxy connection failed",
                               "Skipping call - user callback not registered", "Calling event callback: done"}));
    EXPECT_EQ(seen.calls, 4);
}

TEST(EventSeverity, FollowsTheMasks) {
    // The table goes past both ends of the known codes: -1, 0 and 10 to 12 must give 0. Codes 8
    // and 9, with severity 2, are the two proxy events raised above.
    const std::pair<int32_t, uint32_t> table[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 2}, {6, 2},
                                                  {7, 1}, {8, 2}, {9, 2}, {10, 0}, {11, 0}, {12, 0}};
    for (const auto& [code, severity] : table) EXPECT_EQ(vexsdk::EventSeverity(code), severity) << code;
}

// The settings change while network threads read them: every entry handed out is one whole setting.
TEST_F(ProxyEvents, SettingsChangeWhileReadersCopyThem) {
    // Set before the readers start, since an empty list would count as torn.
    ASSERT_EQ(VEX_SetProxySettings(engine_, "first-proxy", 1111, "first", "first-secret", 1), VEX_S_OK);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // All four fields must belong to the same setting; "first-proxy" with port 2222, say, is a mix
    // of two. The strings differ in length as well as in content.
    const auto whole = [](const ps::ProxyServerEntry& e) {
        const std::u16string host = Units(e.host), login = Units(e.login), password = Units(e.password);
        return (host == u"first-proxy" && e.port == 1111 && login == u"first" && password == u"first-secret") ||
               (host == u"second-proxy-with-a-longer-name" && e.port == 2222 && login == u"second-login-name" &&
                password == u"second-secret-that-is-longer");
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // A fresh list for every round, because entries are appended and the size is
                // expected to be 1.
                ps::ProxyServerEntryVector list;
                provider_->ResolveProxy(kCloud, 1, &list);
                ps::ProxyServerEntry entry;
                provider_->PromptProxyAuth(&entry);
                if (list.size() != 1 || !whole(list[0]) || !whole(entry)) ++torn;
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        // Round 0 writes the second setting, as the first is already in place, so every round
        // changes all the fields the readers compare.
        const bool first = i % 2 == 0;
        VEX_SetProxySettings(engine_, first ? "second-proxy-with-a-longer-name" : "first-proxy", first ? 2222 : 1111,
                             first ? "second-login-name" : "first",
                             first ? "second-secret-that-is-longer" : "first-secret", 1);
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace sdk_test
