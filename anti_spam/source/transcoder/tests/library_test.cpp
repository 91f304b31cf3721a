/*
 * Checks the built transcode library through its exported functions and the interface that
 * InitLibrary registers. The plain tests build their own context, so that they can vary its
 * allocator and log settings before the call. The fixture tests start from a context that
 * InitLibrary has already filled. ReadFixture sits outside the unnamed namespace, because the
 * shared header declares it for other test sources.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "pcommon/convert.h"
#include "testing/engine/log_capture.h"
#include "transcode_fixture.h"

namespace transcode_test {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(vextest::FixturePath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

TEST(TranscodeLibrary, ExportsExactlyTheFiveEntryPoints) {
    auto symbols = vextest::ExportedSymbols(vextest::DistPath("transcode-6-1-1-27"));
    // Sorting makes the comparison independent of symbol table order, so one extra or missing
    // export fails the test.
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, (std::vector<std::string>{"InitLibrary", "LibraryId", "LoaderVersionCrFix",
                                                 "LoaderVersionMajor", "LoaderVersionMinor"}));
    using Fn = int (*)();
    EXPECT_EQ(library().Get<Fn>("LibraryId")(), 8);
    EXPECT_EQ(library().Get<Fn>("LoaderVersionMajor")(), 6);
    EXPECT_EQ(library().Get<Fn>("LoaderVersionMinor")(), 1);
    EXPECT_EQ(library().Get<Fn>("LoaderVersionCrFix")(), 1);
}

TEST(TranscodeLibrary, RegistersOneInterfaceAndLibrarySlot) {
    vextest::CountingAllocator allocator;
    OwnedContext context(allocator.get());
    auto init = library().Get<InitLibraryFn>("InitLibrary");
    vextest::LogCapture log;
    context.get()->log_level = VEX_LOG_FLOOD;
    context.get()->log_callback = &vextest::LogCapture::Sink;

    // Only the low byte of the returned int is compared. The log sink must be in place before this
    // call, since the messages checked below come from it.
    ASSERT_EQ(init(context.get(), allocator.get(), nullptr, 0) & 0xFF, 1);
    ASSERT_EQ(context.get()->interface_count, 1u);
    EXPECT_EQ(context.get()->interfaces[0]->interface_id, 805020000u);
    EXPECT_NE(context.get()->interfaces[0]->object, nullptr);
    ASSERT_EQ(context.get()->library_count, 1u);
    EXPECT_EQ(context.get()->libraries[0]->library_id, 8u);
    EXPECT_TRUE(log.Contains("Internal variables inited"));
    EXPECT_FALSE(log.Contains("Interface already created"));

    // A repeated call on the same context succeeds but adds nothing: both counts stay at 1.
    ASSERT_EQ(init(context.get(), allocator.get(), nullptr, 0) & 0xFF, 1);
    EXPECT_TRUE(log.Contains("Interface already created"));
    EXPECT_EQ(context.get()->interface_count, 1u);
    EXPECT_EQ(context.get()->library_count, 1u);
}

TEST(TranscodeLibrary, ContextWithoutAllocatorGivesFalse) {
    vextest::CountingAllocator allocator;
    // This context has a null allocator of its own, and the valid one passed as the second
    // argument does not replace it.
    dynamic_context_t context{};
    auto init = library().Get<InitLibraryFn>("InitLibrary");
    EXPECT_EQ(init(&context, allocator.get(), nullptr, 0) & 0xFF, 0);
    EXPECT_EQ(init(nullptr, allocator.get(), nullptr, 0) & 0xFF, 0);
    EXPECT_EQ(context.interface_count, 0u);
}

TEST(TranscodeLibrary, AllocationFailures) {
    auto init = library().Get<InitLibraryFn>("InitLibrary");
    // Calls in order: library table, library entry, interface list, interface entry, object.
    for (uint64_t failing : {1, 2, 3, 4}) {
        SCOPED_TRACE(failing);
        vextest::CountingAllocator allocator;
        OwnedContext context(allocator.get());
        vextest::LogCapture log(VEX_LOG_ERROR);
        context.get()->log_level = VEX_LOG_ERROR;
        context.get()->log_callback = &vextest::LogCapture::Sink;
        // OwnedContext allocates nothing when constructed, so the count starts with InitLibrary's
        // own requests. With failing = 4, the interface entry cannot be made and interface_count
        // must stay 0.
        allocator.FailNth(failing);
        EXPECT_EQ(init(context.get(), allocator.get(), nullptr, 0) & 0xFF, 0);
        EXPECT_TRUE(log.Contains("Not enough memory"));
        EXPECT_EQ(context.get()->interface_count, 0u);
    }
    vextest::CountingAllocator allocator;
    OwnedContext context(allocator.get());
    // The fifth request, for the object itself, fails by an exception instead of a false result.
    // The count must still be 0, or Destroy would walk an unfinished entry.
    allocator.FailNth(5);
    try {
        init(context.get(), allocator.get(), nullptr, 0);
        FAIL() << "no exception";
    } catch (const VEXErrorException& error) {
        EXPECT_EQ(error.code, VEX_ERROR_NO_MEMORY);
    }
    EXPECT_EQ(context.get()->interface_count, 0u);
}

TEST_F(TranscodeTest, VersionSlots) {
    EXPECT_EQ(iface_->VersionMajor(), 6);
    EXPECT_EQ(iface_->VersionMinor(), 1);
    EXPECT_EQ(iface_->VersionCrFix(), 1);
    EXPECT_EQ(iface_->VersionBuild(), 27);
    EXPECT_STREQ(iface_->VersionString(), "6.1.1.27");
    auto* object = static_cast<TranscodeInterface*>(iface_);
    VersionInterface* version = object;
    EXPECT_EQ(version->Major(), 6u);
    EXPECT_EQ(version->Build(), 27u);
    EXPECT_STREQ(version->Text(), "6.1.1.27");
    EXPECT_EQ(iface_->GetAllocator(), allocator_.get());
    EXPECT_EQ(object->GetContext(), context_.get());

    // Hosts read the bases by position: operations table and allocator, then the context base
    // (table and context), then the version base.
    auto* words = reinterpret_cast<void**>(iface_);
    // With 8-byte pointers the allocator is at offset 8, the context base at 16, its context at 24
    // and the version base at 32. Reordering the bases or adding a field before them breaks this
    // layout.
    EXPECT_EQ(words[1], allocator_.get());
    EXPECT_EQ(static_cast<void*>(static_cast<ContextHolder*>(object)), static_cast<void*>(&words[2]));
    EXPECT_EQ(words[3], context_.get());
    EXPECT_EQ(static_cast<void*>(version), static_cast<void*>(&words[4]));
}

}  // namespace
}  // namespace transcode_test

namespace transcode_test {
namespace {

// The engine helpers reach the library through the context as every engine library does.
TEST_F(TranscodeTest, ServesTheEngineHelpers) {
    EXPECT_EQ(CPname2i(context_.get(), "KOI8-R"), 13u);
    TEString<char> text(allocator_.get());
    // Uses the number 13 that the name lookup above returned; the six KOI8-R bytes become twelve
    // bytes of UTF-8.
    ASSERT_TRUE(cp_convert(context_.get(), "\xf0\xd2\xc9\xd7\xc5\xd4", -1, 13, &text, 22, true));
    EXPECT_EQ(std::string(text.Data(), static_cast<size_t>(text.Length())), "Привет");
}

}  // namespace
}  // namespace transcode_test
