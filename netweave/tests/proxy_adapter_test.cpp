/*
 * Checks the adapter that stands between two interfaces of the HTTP client, one for proxy settings
 * and one for credentials, and a proxy provider supplied by the host. A URL goes in and becomes a
 * host and port key for the provider; its entries come back converted, and its failure codes come
 * back unchanged. The fixture replaces the host's allocator with a watching one before the adapter
 * is made, so that a test can inspect freed copies of passwords. Both interface pointers belong to
 * one adapter and must be released before the provider's references are counted.
 */
#include "http_client/http_proxy_adapter.h"

#include <gtest/gtest.h>

#include <string>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "testing/netweave/host.h"

namespace netweave {
namespace {

using vextest::netweave::Entry;
using vextest::netweave::HostEntry;
using vextest::netweave::FakeHostProxyProvider;
using vextest::netweave::Host;
using vextest::netweave::WatchingAllocator;
using Key = FakeHostProxyProvider::Key;

oxa::u16string_t U(const char16_t* text) { return oxa::u16string_t(text); }

class ProxyAdapterTest : public ::testing::Test {
protected:
    // The allocator is swapped here, ahead of Make, so the adapter finds the watcher from its
    // first lookup on.
    ProxyAdapterTest() {
        host_.locator.Remove(oxa::IAllocator::iid);
        host_.locator.Provide(oxa::IAllocator::iid, &watcher_);
    }
    // The two pointers hold the adapter alive, so both are reset before the counts are read. The
    // provider is null in a test that did not call Make.
    ~ProxyAdapterTest() override {
        adapter_.Reset();
        credentials_.Reset();
        if (provider_) EXPECT_EQ(provider_->references(), 0);
        EXPECT_EQ(oxa::CanUnloadModule(), 0u);
    }

    // The provider has to exist first because the adapter is built on it. The credentials pointer
    // is a second interface queried from the same object, with a reference of its own.
    void Make(bool with_sink = true) {
        provider_ = std::make_unique<FakeHostProxyProvider>(with_sink, &watcher_);
        adapter_ = MakeHttpProxyAdapter(&host_.locator, provider_.get());
        ASSERT_EQ(oxa::Query(adapter_.get(), credentials_), 0);
    }

    // The watcher and the host come first so that they outlive the provider and the adapter, which
    // use them.
    WatchingAllocator watcher_;
    Host host_;
    std::unique_ptr<FakeHostProxyProvider> provider_;
    oxa::RefPtr<IProxySettingsProvider> adapter_;
    oxa::RefPtr<IProxyCredentialsProvider> credentials_;
};

TEST_F(ProxyAdapterTest, LooksUpTheHostAndThePortOfTheUrl) {
    Make();
    // A leading "url:" is dropped whatever its case, an explicit port beats the scheme's, and
    // without either the port is 80. The port is kept to sixteen bits, so 65617 - 65536 gives 81,
    // and reading stops at the first character that is no digit, so "12ab" gives 12. The unknown
    // scheme "s" passes because its port is written out.
    const struct {
        const char16_t* url;
        Key key;
    } rows[] = {
        {u"url:https://h/x", {u"h", 443}},
        {u"URL:http://h:8080", {u"h", 8080}},
        {u"http://h:8080", {u"h", 8080}},
        {u"h", {u"h", 80}},
        {u"http://h/", {u"h", 80}},
        {u"url:", {u"", 80}},
        {u"h:65617", {u"h", 81}},
        {u"s://h:12ab/", {u"h", 12}},
    };
    for (const auto& row : rows) {
        ProxyServerEntryVector list;
        EXPECT_EQ(adapter_->GetProxy(U(row.url), 1, 0, &list), 0);
        ASSERT_FALSE(provider_->resolved.empty());
        EXPECT_TRUE(provider_->resolved.back() == row.key) << std::string(row.url, row.url + 6).c_str();
    }
    EXPECT_TRUE(host_.tracer.lines().empty());
}

TEST_F(ProxyAdapterTest, RefusesBadInputBeforeTheHostIsCalled) {
    Make();
    ProxyServerEntryVector list;
    // ftp has no known default port and the URL names none, so the lookup of the port fails. This
    // refusal is traced.
    EXPECT_EQ(adapter_->GetProxy(U(u"ftp://h/"), 1, 0, &list), oxa::result::InvalidArgument);
    ASSERT_EQ(host_.tracer.lines().size(), 1u);
    EXPECT_EQ(host_.tracer.lines()[0].level, 300);
    EXPECT_NE(host_.tracer.lines()[0].text.find("unknown portname"), std::string::npos)
        << host_.tracer.lines()[0].text;
    EXPECT_EQ(adapter_->GetProxy(U(u"http://h/"), 2, 0, &list), oxa::result::UnknownException);
    // The port is given, so what is refused here is the empty host name.
    EXPECT_EQ(adapter_->GetProxy(U(u"s://:80/"), 1, 0, &list), oxa::result::UnknownException);
    ProxyServerEntry kind3 = Entry(u"p", 8080, 3, u"u", u"pw");
    EXPECT_EQ(credentials_->CompleteCredentials(0, &kind3), oxa::result::InvalidArgument);
    // A refused entry keeps its old password; the method must not clear it before it has checked
    // the authentication kind.
    EXPECT_EQ(std::u16string(kind3.password.c_str()), u"pw");
    ProxyServerEntry ftp = Entry(u"p", 21, 1, u"u", u"pw", 2);
    EXPECT_EQ(adapter_->UpdateProxy(U(u"http://h/"), ftp), oxa::result::UnknownException);
    // None of the five refused calls above may have reached the provider.
    EXPECT_EQ(provider_->calls(), 0);
}

TEST_F(ProxyAdapterTest, HandsBackTheHostListInOrderAndItsFailures) {
    Make();
    provider_->entries = {HostEntry(u"a", 1, 0, u"", u""), HostEntry(u"b", 2, 1, u"ub", u"pb"),
                          HostEntry(u"c", 3, 2, u"uc", u"pc")};
    ProxyServerEntryVector list;
    // The stale entry has to disappear: GetProxy replaces the contents, so the size is 3 and not
    // 4.
    list.push_back(Entry(u"stale", 9, 0, u"", u""));
    ASSERT_EQ(adapter_->GetProxy(U(u"http://h/"), 1, 0, &list), 0);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Index i stands for the letter, the port and the kind at once: 0 gives "a", port 1 and
        // kind 0, while 2 gives "c", port 3 and kind 2.
        EXPECT_EQ(std::u16string(list[i].address.c_str()), std::u16string(1, u'a' + i));
        EXPECT_EQ(list[i].port, i + 1);
        EXPECT_EQ(list[i].authKind, static_cast<int32_t>(i));
        EXPECT_EQ(list[i].proxyType, 1);
    }
    EXPECT_EQ(std::u16string(list[2].userName.c_str()), u"uc");
    EXPECT_EQ(std::u16string(list[2].password.c_str()), u"pc");

    // Kind 5 is outside the three kinds accepted above, so converting the list fails although the
    // host's call succeeded.
    provider_->entries = {HostEntry(u"x", 1, 5, u"", u"")};
    host_.tracer.Clear();
    EXPECT_EQ(adapter_->GetProxy(U(u"http://h/"), 1, 0, &list), oxa::result::InvalidArgument);
    ASSERT_EQ(host_.tracer.texts().size(), 1u);
    EXPECT_NE(host_.tracer.texts()[0].find("Unknown authentication method"), std::string::npos);

    // The entry with kind 5 is still in place, yet AccessDenied comes back, so the host's failure
    // is answered before its list is converted. The prompt and the update below pass their codes
    // through in the same way.
    provider_->resolve_result = oxa::result::AccessDenied;
    EXPECT_EQ(adapter_->GetProxy(U(u"http://h/"), 1, 0, &list), oxa::result::AccessDenied);
    provider_->prompt_result = oxa::result::OperationCancelled;
    ProxyServerEntry entry = Entry(u"p", 3128, 1, u"u", u"pw");
    EXPECT_EQ(credentials_->CompleteCredentials(0, &entry), oxa::result::OperationCancelled);
    provider_->used_result = oxa::result::NotFound;
    EXPECT_EQ(adapter_->UpdateProxy(U(u"http://h/"), entry), oxa::result::NotFound);
}

TEST_F(ProxyAdapterTest, CompletesCredentialsAndScrubsEveryHostCopy) {
    Make();
    ProxyServerEntry entry = Entry(u"p", 3128, 2, u"u", u"a-long-old-password");
    // The entry is both input and output: user name and password are overwritten with the host's
    // answer, while the authentication kind stays 2.
    ASSERT_EQ(credentials_->CompleteCredentials(7, &entry), 0);
    EXPECT_EQ(std::u16string(entry.userName.c_str()), u"user");
    EXPECT_EQ(std::u16string(entry.password.c_str()), u"completed-password");
    EXPECT_EQ(entry.authKind, 2);
    ASSERT_EQ(adapter_->UpdateProxy(U(u"url:https://h/x"), entry), 0);
    EXPECT_TRUE(provider_->used.back() == (Key{u"h", 443}));
    // No watched block may still be allocated once both calls have returned.
    EXPECT_EQ(watcher_.watched(), 0u);
    const auto freed = watcher_.freed();
    ASSERT_EQ(freed.size(), 2u);
    // A freed block has to consist of 'z' from end to end, whatever its length. Any other
    // character would mean that the text was still there, in whole or in part, when the memory was
    // given back.
    for (const auto& text : freed) EXPECT_EQ(text, std::u16string(text.size(), u'z'));
}

// A provider without an update sink is valid. UpdateProxy then answers False instead of an error
// and makes no call to the host.
TEST_F(ProxyAdapterTest, WithoutAnUpdateSinkUpdateProxyAnswersFalse) {
    Make(false);
    EXPECT_EQ(adapter_->UpdateProxy(U(u"http://h/"), Entry(u"p", 1, 0, u"", u"")), oxa::result::False);
    EXPECT_EQ(provider_->calls(), 0);
}

TEST(ProxyAdapter, IsNotMadeWithoutItsServices) {
    Host host;
    EXPECT_THROW(MakeHttpProxyAdapter(&host.locator, nullptr), oxa::CheckFailedException);
    FakeHostProxyProvider provider;
    host.locator.Remove(oxa::ITracer::iid);
    EXPECT_THROW(MakeHttpProxyAdapter(&host.locator, &provider), oxa::GetInterfaceException);
    // Construction failed after a provider was passed in, so a reference taken on the way must
    // have been released, and no half-made adapter may stay counted.
    EXPECT_EQ(provider.references(), 0);
    EXPECT_EQ(oxa::CanUnloadModule(), 0u);
}

}  // namespace
}  // namespace netweave
