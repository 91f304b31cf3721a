/*
 * Checks the engine interface directly, without sessions: version reports, the codes for absent
 * handles, opening and refusing bases, and making compilers. Most tests take an EngineFixture,
 * write a base file with BaseBuilder, open it into a cell and look at the returned code and the
 * cell. The fixture's counting allocator ties them together: a test notes the number of live
 * blocks, does its work and expects the same number afterwards, so a leak on a failure path is
 * caught as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>

#include "DIdavo/VEXError.h"
#include "Database.h"
#include "engine_fixture.h"
#include "testing/bases/base_builder.h"

namespace {

using enginetest::EngineFixture;

class FakeInterface : public PluginInterface {
public:
    FakeInterface(const VEXAllocator* allocator, dynamic_context_t* context) : PluginInterface(allocator, context) {}
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 2; }
    uint32_t Build() override { return 0; }
    const char* Text() override { return "6.1.2.0"; }
};

PluginInterface* MakeFake(const VEXAllocator* allocator, dynamic_context_t* context) {
    // Placement new puts the object in memory from the allocator it is given, so the block belongs
    // to that allocator and not to the global heap.
    return new (VEXMalloc(allocator, sizeof(FakeInterface))) FakeInterface(allocator, context);
}

TEST(EngineInterface, ReportsTheHighestVersionInItsContext) {
    EngineFixture f;
    uint32_t v[4] = {};
    const char* text = nullptr;
    ASSERT_EQ(f.engine()->GetVersion(&v[0], &v[1], &v[2], &v[3], &text), 0);
    EXPECT_THAT(v, ::testing::ElementsAre(6, 1, 1, 27));
    EXPECT_NE(text, nullptr);
    EXPECT_EQ(f.engine()->VersionMajor(), 6u);
    EXPECT_EQ(f.engine()->VersionMinor(), 1u);
    EXPECT_EQ(f.engine()->VersionCrFix(), 1u);
    EXPECT_EQ(f.engine()->VersionBuild(), 27u);
    EXPECT_STREQ(f.engine()->VersionString(), "6.1.1.27");

    // After the second registration the engine's own GetVersion reports the other interface: the
    // third number decides, 2 against 1, before the builds 0 and 27 are compared. The null text
    // pointer shows that this output is optional.
    ASSERT_EQ(context_register_interface(f.context(), 905020000, 9, MakeFake), 1);
    ASSERT_EQ(f.engine()->GetVersion(&v[0], &v[1], &v[2], &v[3], nullptr), 0);
    EXPECT_THAT(v, ::testing::ElementsAre(6, 1, 2, 0));

    // A null output pointer gives code 2. The text itself is taken from the context's
    // version_text, which is set by hand here.
    EXPECT_EQ(f.engine()->GetPluginsVersion(nullptr), 2);
    f.context()->version_text = VEXStrdup(f.context()->allocator, "6.1.1.27;6.1.2.0");
    ASSERT_EQ(f.engine()->GetPluginsVersion(&text), 0);
    EXPECT_STREQ(text, "6.1.1.27;6.1.2.0");
}

TEST(EngineInterface, AbsentHandlesGiveTheirCodes) {
    EngineFixture f;
    void* empty = nullptr;
    // A handle can be absent in two ways, as a null pointer or as a pointer to a cell that holds
    // null, and both must give the same codes. The queries and UseMassMail answer 1, but the
    // LocalBase calls answer 0. The cast gives both list entries one type.
    for (void** handle : {static_cast<void**>(nullptr), &empty}) {
        uint64_t timestamp;
        DatabaseOptionList options;
        int32_t count, weight;
        const char* zone;
        EXPECT_EQ(f.engine()->GetDBInfo(handle, &timestamp), 1);
        EXPECT_EQ(f.engine()->GetFilterOptions(handle, &options), 1);
        EXPECT_EQ(f.engine()->GetDNSBLCount(handle, &count), 1);
        EXPECT_EQ(f.engine()->GetDNSBL(handle, 0, &zone, &weight), 1);
        EXPECT_EQ(f.engine()->GetSURBLCount(handle, &count), 1);
        EXPECT_EQ(f.engine()->GetSURBL(handle, 0, &zone, &weight), 1);
        uint64_t id;
        EXPECT_EQ(f.engine()->LocalBaseAddMime(handle, "x", 1, &id), 0);
        EXPECT_EQ(f.engine()->LocalBaseRemoveMime(handle, 1), 0);
        EXPECT_EQ(f.engine()->LocalBaseSetLimits(handle, 1, 2, 3), 0);
        EXPECT_EQ(f.engine()->UseMassMail(handle, 1), 1);
        // Nothing is returned to compare; the call must simply get through an absent handle.
        f.engine()->DataBaseFree(handle);
    }
}

TEST(EngineInterface, OpensABaseAndSetsTheLocalBaseLimits) {
    EngineFixture f;
    // Counted after the fixture is built, so the comparison at the end covers only what opening
    // and using the base allocated.
    const size_t before = f.alloc().live_blocks();
    const auto path = f.dir() / "base.fs";
    vextest::BaseBuilder().Write(path);
    void* cell = nullptr;
    ASSERT_EQ(f.engine()->DataBaseOpen(f.alloc(), path.c_str(), &cell), 0);
    ASSERT_NE(cell, nullptr);
    uint64_t timestamp = 0;
    EXPECT_EQ(f.engine()->GetDBInfo(&cell, &timestamp), 0);
    EXPECT_EQ(timestamp, 1700000000u);

    uint64_t id = 0;
    // With an open base, a zero length or null data gives 1, unlike the 0 an absent handle gives.
    EXPECT_EQ(f.engine()->LocalBaseAddMime(&cell, "x", 0, &id), 1);
    EXPECT_EQ(f.engine()->LocalBaseAddMime(&cell, nullptr, 5, &id), 1);
    // The age is passed in seconds and kept in microseconds: 3600 becomes 3,600,000,000. The other
    // two limits are kept as given.
    EXPECT_EQ(f.engine()->LocalBaseSetLimits(&cell, 500, 3600, 80), 0);
    auto* local = static_cast<Database*>(cell)->GetLocalBase();
    EXPECT_EQ(local->GetMaxMimes(), 500u);
    EXPECT_EQ(local->GetMaxAge(), 3600000000u);
    EXPECT_EQ(local->GetMatchThreshold(), 80u);

    // Freeing takes the address of the cell so that it can null it, which leaves no dangling
    // pointer with the caller.
    f.engine()->DataBaseFree(&cell);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(f.alloc().live_blocks(), before) << f.alloc().LeakReport();
}

TEST(EngineInterface, RefusesABaseOfAnotherVersionAndFreesTheHalfMadeDatabase) {
    EngineFixture f;
    const auto path = f.dir() / "old.fs";
    // The four bytes are the version numbers 6, 1, 1 and 26, as 0x1a is 26, one build below the
    // engine's 27.
    vextest::BaseBuilder().Section(0x400041, std::string("\x06\x01\x01\x1a", 4)).Write(path);
    const size_t before = f.alloc().live_blocks();
    vextest::LogCapture capture;
    // The cell starts with a value that isn't null, so finding null afterwards proves that a
    // failed open clears it.
    void* cell = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(f.engine()->DataBaseOpen(f.alloc(), path.c_str(), &cell), 2);
    EXPECT_EQ(cell, nullptr);
    EXPECT_THAT(capture.texts(), ::testing::Contains(std::string(
                                     "Incompatible versions: database compiler version:6.1.1.26, current engine "
                                     "version: 6.1.1.27")));
    EXPECT_TRUE(capture.Contains("DataBaseLoad: VEXErrorException: VEX_ERROR_INVALID_DATA"));
    EXPECT_EQ(f.alloc().live_blocks(), before) << f.alloc().LeakReport();

    // A version that is absent or can't be decoded gives 1, while a readable one that doesn't fit
    // gives 2. Build 28 is refused just as 26 was, so a newer base is no more welcome than an
    // older one. Base information that is absent gives 7, but when it is too short the code is 2.
    struct Case {
        const char* name;
        vextest::BaseBuilder base;
        int code;
    } cases[] = {
        {"no version section", vextest::BaseBuilder().Remove(0x400041), 1},
        {"undecodable version", vextest::BaseBuilder().Section(0x400041, "\x86"), 1},
        {"newer build", vextest::BaseBuilder().Version(6, 1, 1, 28), 2},
        {"no base information", vextest::BaseBuilder().Remove(0x400040), 7},
        {"short base information", vextest::BaseBuilder().BaseInfo("abc"), 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases write to the same path in turn, so each open sees its own base.
        c.base.Write(path);
        EXPECT_EQ(f.engine()->DataBaseOpen(f.alloc(), path.c_str(), &cell), c.code);
        EXPECT_EQ(cell, nullptr);
        EXPECT_EQ(f.alloc().live_blocks(), before);
    }
    // A path with no file behind it has a code of its own, 39, whereas a null cell or null path
    // gives 1.
    EXPECT_EQ(f.engine()->DataBaseOpen(f.alloc(), (f.dir() / "missing").c_str(), &cell), 39);
    EXPECT_EQ(f.engine()->DataBaseOpen(f.alloc(), path.c_str(), nullptr), 1);
    EXPECT_EQ(f.engine()->DataBaseOpen(f.alloc(), nullptr, &cell), 1);
}

}  // namespace

namespace {

TEST(EngineInterface, ABaseNeedsTheImageSignaturePart) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    vextest::LogCapture capture;
    // The context is built by hand, because EngineFixture would also call IVHLibraryInitCallback,
    // which registers the image-signature part. Without that part a valid base is refused with 25.
    dynamic_context_t* context = CreateDynamicContext(alloc);
    context->base_path = VEXStrdup(alloc, dir.path().c_str());
    ASSERT_EQ(RegisterEngineInterface(context), 1);
    auto* engine = static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
    vextest::BaseBuilder().Write(dir / "base.fs");
    void* cell = nullptr;
    EXPECT_EQ(engine->DataBaseOpen(alloc, (dir / "base.fs").c_str(), &cell), 25);
    EXPECT_EQ(cell, nullptr);
    // The context must be destroyed before the count is read, as it holds blocks itself. The
    // allocator was new, so the expected number is zero and not an earlier count.
    DestroyDynamicContext(context);
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(EngineInterface, MakesAndFreesDaroDCompilers) {
    EngineFixture f;
    const size_t before = f.alloc().live_blocks();
    void* compiler = f.engine()->CreateDaroDCompiler();
    ASSERT_NE(compiler, nullptr);
    // The count must rise, which shows that the compiler takes its memory from the engine's
    // allocator; otherwise the final comparison would prove nothing. Destroying null changes
    // nothing.
    EXPECT_GT(f.alloc().live_blocks(), before);
    f.engine()->DestroyDaroDCompiler(compiler);
    f.engine()->DestroyDaroDCompiler(nullptr);
    EXPECT_EQ(f.alloc().live_blocks(), before);
}

}  // namespace
