// The quarantine as a host gets it: made by the loader from the default base, in the dist
// wrapper, and called by the positions of its operations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QuarantineInterfaces.h"
#include "quarantine_loader_side.h"
#include "plugin/CallSlot.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/quarantine_encoders.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vex_engine::quarantine;

// The numbers must follow the order of the operations in the interface. A call by position has no
// name the compiler could check, so a wrong number would reach another operation.
enum : int { kInitQ = 3, kPut = 4, kGet2 = 7, kDelete = 9, kStatistics = 10 };
constexpr uint32_t kOk = 0x20000000;

// Each test gets its own copy of the default base, rewritten by the plug-in tool to point at
// libraries in a temporary folder.
class QuarantineFromLoader : public testing::Test {
protected:
    void SetUp() override {
        // The locator is the one way by which the wrapper receives the host's allocator, tracer
        // and encoder in these tests.
        locator_.Provide(oxa::IAllocator::iid, &allocator_);
        locator_.Provide(oxa::ITracer::iid, &tracer_);
        locator_.Provide(IQuarantineEncoder::iid, &encoder_);
        fs::create_directories(libs_);
        fs::create_directories(folder_);
        // The tool works on a copy, which keeps the default base unchanged for other tests.
        fs::copy_file(VEX_DEFAULT_BASE, base_);
        std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + libs_.string() + " --base " +
                              base_.string();
        const std::string dist = VEX_DIST_DIR;
        // The version in these names has to match the files in the dist directory, since each link
        // is made to a file of exactly that name.
        for (const char* name : {"vex_engine_oxa-6-1-1-27.so", "engine-6-1-1-27", "transcode-6-1-1-27"}) {
            fs::create_symlink(dist + "/" + name, libs_ / name);
            command += " " + (libs_ / name).string();
        }
        // Without a rewritten base no test can go on, so a failing tool stops here and shows its
        // command.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    vextest::oxa::CountingAllocator allocator_;
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::XorEncoder encoder_;
    vextest::oxa::TestServiceLocator locator_;
    vextest::TempDir dir_;
    fs::path libs_ = dir_ / "libs";
    fs::path folder_ = dir_ / "quarantine";
    fs::path base_ = dir_ / "vex.base";
};

TEST_F(QuarantineFromLoader, StoresFindsAndDeletesThroughTheDistWrapper) {
    // Held by pointer so that it can be deleted before the leak checks at the end. The object it
    // made has to be destroyed through it before that.
    auto* loader = new quarantinetest::LoaderSide(&allocator_, &locator_);
    oxa::IObject* object = nullptr;
    ASSERT_EQ(loader->Create(base_.u16string(), &object), kOk);
    ASSERT_NE(object, nullptr);

    QuarantineParams params;
    params.folder = oxa::u16string_t(folder_.u16string().c_str());
    params.countLimit = 10;
    // Only the result type is named in the call; the argument types come from the arguments
    // themselves. The casts therefore spell the const pointers the operation is to receive.
    EXPECT_EQ(CallSlot<uint32_t>(object, kInitQ, static_cast<const QuarantineParams*>(&params)), kOk);
    QuarantineEntryRecord entry;
    entry.content = oxa::string_t("Subject: held\r\n\r\nbody");
    entry.mimeId = oxa::string_t("held@example.com");
    entry.envelope.line1 = oxa::string_t("mx.example");
    EXPECT_EQ(CallSlot<uint32_t>(object, kPut, static_cast<const QuarantineEntryRecord*>(&entry)), kOk);
    // Shows that the wrapper found the test's encoder through the locator and used it.
    EXPECT_GT(encoder_.calls(), 0u);
    QuarantineEntryRecord back;
    EXPECT_EQ(CallSlot<uint32_t>(object, kGet2, static_cast<const oxa::string_t*>(&entry.mimeId), &back), kOk);
    EXPECT_EQ(std::string(back.content.c_str()), "Subject: held\r\n\r\nbody");
    EXPECT_EQ(std::string(back.envelope.line1.c_str()), "mx.example");
    uint32_t count = 0;
    uint32_t size = 0;
    EXPECT_EQ(CallSlot<uint32_t>(object, kStatistics, &count, &size), kOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(CallSlot<uint32_t>(object, kDelete, static_cast<const oxa::string_t*>(&entry.mimeId)), kOk);

    EXPECT_EQ(loader->Destroy(object), kOk);
    delete loader;
    // Delete removed the files themselves, and the two checks below show that memory and encoder
    // references were given back as well.
    EXPECT_TRUE(fs::is_empty(folder_));
    EXPECT_EQ(allocator_.live_blocks(), 0u);
    EXPECT_EQ(encoder_.references(), 0);
}

TEST_F(QuarantineFromLoader, DestroyingLeavesTheFolderAsItWas) {
    auto* loader = new quarantinetest::LoaderSide(&allocator_, &locator_);
    oxa::IObject* object = nullptr;
    ASSERT_EQ(loader->Create(base_.u16string(), &object), kOk);
    QuarantineParams params;
    params.folder = oxa::u16string_t(folder_.u16string().c_str());
    // This store is limited by size, 1048576 bytes, where the test above limits the number of
    // messages.
    params.sizeLimit = 1 << 20;
    EXPECT_EQ(CallSlot<uint32_t>(object, kInitQ, static_cast<const QuarantineParams*>(&params)), kOk);
    QuarantineEntryRecord entry;
    entry.content = oxa::string_t("kept");
    entry.mimeId = oxa::string_t("kept");
    EXPECT_EQ(CallSlot<uint32_t>(object, kPut, static_cast<const QuarantineEntryRecord*>(&entry)), kOk);
    EXPECT_EQ(loader->Destroy(object), kOk);
    delete loader;
    size_t files = 0;
    for (const auto& file : fs::directory_iterator(folder_))
        files += file.is_regular_file();
    // One message is two files, the message and its envelope. Destroying the store frees its
    // memory but leaves both in place.
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(allocator_.live_blocks(), 0u);
}

}  // namespace
