#include <gtest/gtest.h>

#include <string>

#include "DIdavo/DynamicContext.h"
#include "ExtractUrlHost.h"
#include "domain_suffixes.h"
#include "plugin/PluginInterface.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/module.h"
#include "testing/paths.h"
#include "transcode_interface.h"

namespace {

struct Result {
    uint64_t length;
    std::string domain;
    std::string host;
};

Result Extract(const std::string& text, const dynamic_context_t* context = nullptr, uint64_t size = 64) {
    vextest::CountingAllocator allocator;
    std::string domain(size, '#'), host(size, '#');
    const uint64_t length =
        ExtractUrlHost(allocator.get(), context, text.data(), text.size(), domain.data(), size, host.data(), size);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    auto cut = [](const std::string& s) { return s.find('\0') == std::string::npos ? s : s.substr(0, s.find('\0')); };
    return {length, cut(domain), cut(host)};
}

TEST(ExtractUrlHost, LinkTexts) {
    const std::string untouched(64, '#');
    struct Case {
        std::string text;
        uint64_t length;
        std::string domain;
        std::string host;
    };
    const Case cases[] = {
        {"http://www.Example.COM/path", 11, "example.com", "example.com"},
        {"https://user:pass@mail.sub.example.co.uk:8080/inbox", 13, "example.co.uk", "mail.sub.example.co.uk"},
        {"3D\"http://1.2.3.4/", 7, "1.2.3.4", "1.2.3.4"},
        {"localhost:8080", 0, "", untouched},  // taken for an unknown scheme: only the domain emptied
        {"example.com:8080", 11, "example.com", "example.com"},
        {"javascript:alert(1)", 0, "", untouched},
        {"http//example.com", 11, "example.com", "example.com"},
        {"http://a..b.example.com", 11, "example.com", "b.example.com"},
        {"http://-x.example.com", 11, "example.com", "x.example.com"},
        {"http://%65xample.com", 11, "example.com", "example.com"},
        {"http://100%.example.com", 11, "example.com", "example.com"},
        {"photo.png", 0, "", ""},
        {"site.x", 0, "", ""},
        {"host.123", 0, "", ""},
        {"a.1.2.3", 0, "", ""},
        {"http://shop.lkd.co.im/", 9, "lkd.co.im", "shop.lkd.co.im"},  // ".co.im" comes first: three labels
        {"mailto:someone@post.example.ru", 10, "example.ru", "post.example.ru"},
        {"  \"3d3Dftp://files.example.org.", 11, "example.org", "files.example.org"},
        {"http://", 0, "", untouched},
        {"\"\" ", 0, "", untouched},
        {":@x", 0, "", untouched},
        {"http://www.", 0, "", ""},
        {std::string("example.com\0evil.ru", 19), 11, "example.com", "example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result r = Extract(c.text);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.domain, c.domain);
        EXPECT_EQ(r.host, c.host);
    }
}

TEST(ExtractUrlHost, SmallBuffers) {
    EXPECT_EQ(Extract("http://example.com", nullptr, 11).length, 0u);  // the host needs 12 bytes
    EXPECT_EQ(Extract("http://example.com", nullptr, 12).length, 11u);
    char domain[4] = "abc", host[4] = "abc";
    EXPECT_EQ(ExtractUrlHost(nullptr, nullptr, "example.com", 11, nullptr, 4, host, 4), 0u);
    EXPECT_EQ(ExtractUrlHost(nullptr, nullptr, "example.com", 0, domain, 4, host, 4), 0u);
    EXPECT_STREQ(domain, "abc");
}

// Every second-level suffix keeps one label in front of it, except where an earlier entry that
// also ends the host decides (".co.im" before ".lkd.co.im" and ".plc.co.im").
TEST(ExtractUrlHost, EverySecondLevelSuffix) {
    for (const char* suffix : kSecondLevelSuffixes) {
        SCOPED_TRACE(suffix);
        const std::string s = suffix;
        const std::string tld = s.substr(s.rfind('.'));
        bool known = false;
        for (const char* top : kTopLevelSuffixes) known = known || tld == top;
        std::string expected = known ? "name" + s : "";
        if (s == ".lkd.co.im" || s == ".plc.co.im") expected = s.substr(1);
        const Result r = Extract("http://www.name" + s + "/");
        EXPECT_EQ(r.domain, expected);
        EXPECT_EQ(r.length, expected.size());
    }
}

TEST(ExtractUrlHost, KnownTopLevelSuffix) {
    EXPECT_EQ(EndsWithKnownTld("a.com", 5), 1);
    EXPECT_EQ(EndsWithKnownTld(".com", 4), 0);
    EXPECT_EQ(EndsWithKnownTld("a.COM", 5), 0);
    EXPECT_EQ(EndsWithKnownTld("a.com/x", 5), 1);
}

TEST(ExtractUrlHost, ContextWithoutTheInterfaceTouchesNothing) {
    vextest::ContextBuilder builder;
    const Result r = Extract("http://www.example.com/", builder.get());
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.domain, std::string(64, '#'));
    EXPECT_EQ(r.host, std::string(64, '#'));
}

// International names through the shipped code-page library.
TEST(ExtractUrlHost, InternationalNamesThroughTheLibrary) {
    using Init = int (*)(dynamic_context_t*, const VEXAllocator*, PluginLocation*, uint32_t);
    vextest::Module library(vextest::DistPath("transcode-6-1-1-27"));
    vextest::CountingAllocator allocator;
    dynamic_context_t context{};
    context.allocator = allocator.get();
    ASSERT_TRUE(library.Get<Init>("InitLibrary")(&context, allocator.get(), nullptr, 0) & 0xFF);

    const Result r = Extract("http://почта.пример.рф/", &context);
    EXPECT_EQ(r.length, 21u);
    EXPECT_EQ(r.domain, "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(r.host, "xn--80a1acny.xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(Extract("http://WWW.Example.COM", &context).host, "example.com");
    EXPECT_EQ(Extract("http://a..b.com", &context).length, 0u);  // an empty label fails the conversion

    for (uint32_t i = 0; i < context.interface_count; ++i) {
        auto* object = reinterpret_cast<transcode_interface*>(context.interfaces[i]->object);
        object->~transcode_interface();
        VEXFree(allocator.get(), object);
        VEXFree(allocator.get(), context.interfaces[i]);
    }
    VEXFree(allocator.get(), context.interfaces);
    for (uint32_t i = 0; i < context.library_count; ++i) VEXFree(allocator.get(), context.libraries[i]);
    VEXFree(allocator.get(), context.libraries);
}

}  // namespace
