// The network module's proxy adapter over the engine's real proxy provider: both sides compiled
// against the one declaration of the host's provider, so a field out of place shows here.

#include <string>

#include "api/engine_table.h"
#include "http_client/http_proxy_adapter.h"
#include "proxy_provider.h"
#include "sdk_fixture.h"

namespace sdk_test {
namespace {

// Built from pointer and length, which turns the host's string type into one that gtest can
// compare with a u"" literal.
std::u16string Units(const oxa::u16string_t& text) { return std::u16string(text.data(), text.size()); }

class HostProxyBoundary : public SdkTest {
protected:
    // The locator yields the engine's own provider, and the adapter is built over it. Query then
    // asks that same adapter object for its second interface, so adapter_ and credentials_ are two
    // references to one object and both have to go before the engine does.
    void SetUp() override {
        Create();
        oxa::IServiceLocator* locator = vexsdk::EngineTable::Instance().Get(engine_).locator();
        oxa::RefPtr<ps::IProxySettingsProvider> host;
        ASSERT_EQ(locator->GetInterface(ps::IProxySettingsProvider::iid, 0, host.OutVoid()), 0);
        adapter_ = netweave::MakeHttpProxyAdapter(locator, host.get());
        ASSERT_EQ(oxa::Query(adapter_.get(), credentials_), 0);
    }
    // The provider must not be called, nor released, once the engine is gone.
    void TearDown() override {
        credentials_.Reset();
        adapter_.Reset();
        SdkTest::TearDown();
    }

    oxa::RefPtr<netweave::IProxySettingsProvider> adapter_;
    oxa::RefPtr<netweave::IProxyCredentialsProvider> credentials_;
};

TEST_F(HostProxyBoundary, TheAdapterHandsOnTheEnginesProxyFieldForField) {
    netweave::ProxyServerEntryVector list;
    EXPECT_EQ(adapter_->GetProxy(oxa::u16string_t(u"url:https://cloud.test/x"), 1, 0, &list), 0);
    EXPECT_EQ(list.size(), 0u) << "not configured: connect directly";

    // The first password doubles as the text searched for in the log at the end. The null login
    // and password of the last row are expected back as empty strings.
    const struct {
        int32_t auth;
        const char* login;
        const char* password;
    } rows[] = {{VEX_PROXY_AUTH_BASIC, "proxy-user", "proxy-secret-long-enough-for-the-heap"},
                {VEX_PROXY_AUTH_NTLM, "u", "pw"},
                {VEX_PROXY_AUTH_AUTO, nullptr, nullptr}};
    for (const auto& row : rows) {
        ASSERT_EQ(VEX_SetProxySettings(engine_, "proxy.test", 3128, row.login, row.password, row.auth), VEX_S_OK);
        // Widening character by character is right for ASCII, which is what the rows hold.
        const std::string login = row.login ? row.login : "", password = row.password ? row.password : "";
        const std::u16string wide_login(login.begin(), login.end()), wide_password(password.begin(), password.end());

        // The list still holds the entry of the row before: a size of 1 in the second row shows
        // that GetProxy replaces the content, as appending would give 2.
        EXPECT_EQ(adapter_->GetProxy(oxa::u16string_t(u"http://cloud.test:8080/"), 1, 0, &list), 0);
        ASSERT_EQ(list.size(), 1u) << row.auth;
        EXPECT_EQ(Units(list[0].address), u"proxy.test");
        EXPECT_EQ(list[0].port, 3128);
        EXPECT_EQ(list[0].authKind, row.auth);
        EXPECT_EQ(Units(list[0].userName), wide_login);
        EXPECT_EQ(Units(list[0].password), wide_password);
        EXPECT_EQ(list[0].proxyType, 1);

        // The proxy refused them: the engine hands the same credentials out again.
        netweave::ProxyServerEntry refused = list[0];
        // Spoiling the two fields proves that CompleteCredentials writes them: in the second row
        // "someone-else" has to turn back into "u" and "wrong" into "pw", while address, port and
        // kinds stay as they were.
        refused.userName = oxa::u16string_t(u"someone-else");
        refused.password = oxa::u16string_t(u"wrong");
        EXPECT_EQ(credentials_->CompleteCredentials(0, &refused), 0);
        EXPECT_EQ(Units(refused.address), u"proxy.test");
        EXPECT_EQ(refused.port, 3128);
        EXPECT_EQ(refused.authKind, row.auth);
        EXPECT_EQ(Units(refused.userName), wide_login);
        EXPECT_EQ(Units(refused.password), wide_password);
        EXPECT_EQ(refused.proxyType, 1);
    }
    // Searched after the last row, so that the lines logged by setting, reading and completing the
    // proxy are covered for all the rows.
    for (const std::string& line : Log())
        EXPECT_EQ(line.find("proxy-secret-long-enough-for-the-heap"), std::string::npos) << line;
}

}  // namespace
}  // namespace sdk_test
