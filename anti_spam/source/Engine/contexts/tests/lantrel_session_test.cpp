
/*
 * Runs a session through refreshes in which a test proxy hands it bases, and checks what it keeps,
 * logs, returns and sends out. A base passes from the proxy into RefreshBases; one built for
 * another engine version is refused and answered with a datagram carrying our version, which the
 * sink receives and a small decoder unpacks. In the getters, index 0 stands for the proxy's
 * positive base and index 1 for its negative one.
 */
#include <string>

#include <gtest/gtest.h>

#include "FilterDbConfig.h"
#include "LantrelSessionContext.h"
#include "cloud_records/VersionInfo.h"
#include "dwc/encoding.h"
#include "media_fixture.h"
#include "testing/bases/base_builder.h"

namespace {

using mediatest::DatagramSink;
using mediatest::MediaContext;
using mediatest::MemoryBase;
using mediatest::TestProxy;

std::string FilterBase(uint32_t build) {
    return vextest::BaseBuilder().Version(6, 1, 1, build).Section(kSectionFilterConfig, "cfg").Image();
}

// The version carried by a configuration datagram: a ClientInternalItem of alternative "Config"
// (1) whose list holds exactly one ClientConfigItem of alternative 17; empty when it is not one.
std::vector<uint32_t> DecodeConfiguration(const std::string& datagram) {
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
    int64_t left = static_cast<int64_t>(datagram.size());
    // Reads one varint and moves p and left past it, so left is the number of bytes behind the
    // last value read. The length checks below rely on that and on && running left to right.
    auto next = [&](uint64_t* value) {
        const dwc::CodecResult r = dwc::varint_read(value, p, left);
        p += r.count;
        left -= r.count;
        return r.status == 0;
    };
    uint64_t alternative = 0, length = 0, count = 0, item = 0, item_length = 0;
    if (!next(&alternative) || alternative != dwc::ClientInternalItem::kConfig || !next(&length) ||
        length != static_cast<uint64_t>(left) || !next(&count) || count != 1 || !next(&item) ||
        item != dwc::ClientConfigItem::kEngineVersionWithBuild || !next(&item_length) ||
        item_length != static_cast<uint64_t>(left))
        return {};
    dwc::VersionInfoWithBuild version;
    const dwc::CodecResult r = version.Decode(p, left);
    if (r.status != 0 || r.count != left)
        return {};
    return {version.VersionMajor, version.VersionMinor, version.VersionCrFix, version.VersionBuild};
}

size_t CountLines(const vextest::LogCapture& capture, const std::string& fragment) {
    size_t n = 0;
    for (const std::string& text : capture.texts())
        n += text.find(fragment) != std::string::npos;
    return n;
}

TEST(LantrelSessionContext, RefusesAnotherEnginesBaseAndTellsTheDeliveryLibraryOurVersion) {
    MediaContext media;
    DatagramSink sink;
    TestProxy proxy(sink.port());
    vextest::LogCapture capture;
    {
        // The inner scope ends the session before the counts of closed filters and destroyed image
        // bases are compared.
        LantrelSessionContext session(media.context(), media.alloc(), &proxy);
        MemoryBase old_base(media.alloc(), FilterBase(26));
        proxy.positive = {old_base.get(), 5};

        EXPECT_EQ(session.RefreshBases(), 2);
        EXPECT_TRUE(
            capture.Contains("CheckVersions: incompatible versions: versionFromContext:6.1.1.27, "
                             "versionFromLantrel: 6.1.1.26"));
        const std::string datagram = sink.Next();
        EXPECT_EQ(DecodeConfiguration(datagram), (std::vector<uint32_t>{6, 1, 1, 27}));
        EXPECT_EQ(session.GetFilter(0), nullptr);

        // Refused again: sent again, warned once.
        EXPECT_EQ(session.RefreshBases(), 2);
        EXPECT_EQ(sink.Next(), datagram);
        EXPECT_EQ(CountLines(capture, "Reload: inconsistent lantrel bases"), 1u);

        MemoryBase good(media.alloc(), FilterBase(27));
        proxy.positive = {good.get(), 9};
        ASSERT_EQ(session.RefreshBases(), 0);
        // An accepted base sends nothing; the datagrams of the two refusals have already been
        // taken by Next.
        EXPECT_TRUE(sink.Empty());
        EXPECT_NE(session.GetFilter(0), nullptr);
        EXPECT_NE(session.GetIvhBase(0), nullptr);
        EXPECT_EQ(session.GetFilter(1), nullptr);
        uint64_t positive = 0, negative = 0;
        session.GetBaseStamps(&positive, &negative);
        EXPECT_EQ(positive, 9u);

        // The flag was cleared: the next refusal warns again. The stamps held are passed on.
        MemoryBase other(media.alloc(), FilterBase(28));
        proxy.positive = {other.get(), 10};
        EXPECT_EQ(session.RefreshBases(), 2);
        EXPECT_EQ(proxy.asked_stamps.first, 9u);
        EXPECT_EQ(CountLines(capture, "Reload: inconsistent lantrel bases"), 2u);
        // Three refused refreshes opened no filter; the single open belongs to build 27.
        EXPECT_EQ(media.cf()->opened, 1);
    }
    EXPECT_EQ(media.cf()->closed, 1);
    EXPECT_EQ(media.ivh()->bases_made, media.ivh()->bases_destroyed);
}

TEST(LantrelSessionContext, BaseWithoutFilterDatabaseStillLoadsItsImageSignatures) {
    MediaContext media;
    DatagramSink sink;
    TestProxy proxy(sink.port());
    vextest::LogCapture capture;
    LantrelSessionContext session(media.context(), media.alloc(), &proxy);
    // Sets neither a version nor a filter section, and the refresh still succeeds: the session
    // goes without a filter handle but keeps the image base and the Lua chunk.
    MemoryBase base(media.alloc(), vextest::BaseBuilder().Section(kSectionDaroDChunk, "return 1").Image());
    proxy.negative = {base.get(), 3};

    ASSERT_EQ(session.RefreshBases(), 0);
    EXPECT_TRUE(capture.Contains("Reload: no cflib"));
    EXPECT_EQ(session.GetFilter(1), nullptr);
    EXPECT_NE(session.GetIvhBase(1), nullptr);

    EXPECT_TRUE(session.HasLuaBuffer(1));
    EXPECT_FALSE(session.HasLuaBuffer(0));
    // Filled with stale values to show that GetLuaBuffer overwrites the buffer even with nothing
    // to give. It returns 0 for type 0 and for the unsupported type 2 too, so a caller must look
    // at the buffer, not the code.
    LuaBuffer buffer{"stale", 5};
    EXPECT_EQ(session.GetLuaBuffer(1, &buffer), 0);
    EXPECT_EQ(std::string(buffer.data, buffer.length), "return 1");
    EXPECT_EQ(session.GetLuaBuffer(0, &buffer), 0);
    EXPECT_EQ(buffer.data, nullptr);

    EXPECT_FALSE(session.HasLuaBuffer(2));
    EXPECT_TRUE(capture.Contains("HasLuaBuffer. Unsupported lantrel base type:2"));
    buffer = {"stale", 5};
    EXPECT_EQ(session.GetLuaBuffer(2, &buffer), 0);
    EXPECT_EQ(buffer.length, 0u);
}

TEST(LantrelSessionContext, FailuresOfTheProxyAndTheLibraries) {
    MediaContext media;
    DatagramSink sink;
    TestProxy proxy(sink.port());
    vextest::LogCapture capture;
    LantrelSessionContext session(media.context(), media.alloc(), &proxy);

    // Nothing published yet, and the proxy's own failures.
    for (const auto& [answer, expected] :
         std::vector<std::pair<int, int>>{{0, 31}, {1, 31}, {2, 34}, {3, 35}}) {
        // With answer 0 the proxy succeeds but both its bases are null, which gives 31, the same
        // as its answer 1.
        proxy.result = answer;
        EXPECT_EQ(session.RefreshBases(), expected) << answer;
    }
    proxy.result = 0;

    MemoryBase base(media.alloc(), FilterBase(27));
    proxy.positive = {base.get(), 1};
    media.cf()->open_fails = true;
    EXPECT_EQ(session.RefreshBases(), 12);
    EXPECT_TRUE(capture.Contains("Reload: can't open cf library from lantrel"));

    // Starts at 1 so that 77 must have been written by the call.
    uint64_t stamp = 1;
    proxy.offline = 77;
    EXPECT_EQ(session.GetOfflineDbTimestamp(&stamp), 0);
    EXPECT_EQ(stamp, 77u);
    session.SetProxy(nullptr);
    EXPECT_EQ(session.GetOfflineDbTimestamp(&stamp), 28);
    EXPECT_TRUE(capture.Contains("Lantrel session context has no proxy specified"));
}

TEST(LantrelSessionContext, ConstructionNeedsBothLibraries) {
    for (const bool with_cf : {false, true}) {
        // Leaves out exactly one library a pass: false gives a context without filtration, true
        // one without image signatures. The proxy is null in both, and a missing proxy also
        // answers 28 elsewhere, so the log text is what shows which lack stopped construction.
        MediaContext media(with_cf, !with_cf);
        vextest::LogCapture capture;
        try {
            LantrelSessionContext session(media.context(), media.alloc(), nullptr);
            ADD_FAILURE() << "constructed";
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, 28);
        }
        EXPECT_TRUE(
            capture.Contains(with_cf ? "lantrel_base_t: No ivh library" : "lantrel_base_t: No cf library"));
    }
}

}  // namespace
