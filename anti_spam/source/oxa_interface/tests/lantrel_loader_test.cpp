// The real-time delivery object as the SDK gets it: made by the loader from the default base,
// in the dist wrapper, over the dist engine libraries and, where the base names it, the stand-in
// real-time library.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "LantrelStartParams.h"
#include "VexLoader.h"
#include "fstorage.h"
#include "realtime_fixture.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"
#include "plugin/CallSlot.h"

namespace {

namespace fs = std::filesystem;
using namespace wrappertest;
using vex_engine::LantrelStartParams;

// The object is the wrapper module's: it is called by position.
enum : int { kStart = 3, kStop = 4, kNeedRestart = 5 };

// Reads a section straight from the base, to compare with what the library was handed. Gives an
// empty string if the base can't be opened or has no such section, so callers check for that
// first. The bytes are copied before the storage is closed.
std::string Section(const fs::path& base, uint32_t id) {
    fstorage* storage = fstorage_create(vex_default_allocator());
    std::string bytes;
    if (fstorage_connect(storage, base.c_str(), O_RDONLY, 0644, FSTORAGE_MODE_READ, nullptr) == 0) {
        fstorage_section* section = fstorage_find_section(storage, id);
        const void* data = section != nullptr ? fstorage_section_get_data(section) : nullptr;
        if (data != nullptr)
            bytes.assign(static_cast<const char*>(data), fstorage_section_get_size(section));
    }
    fstorage_close(storage);
    fstorage_destroy(storage);
    return bytes;
}

// What the code under it writes to standard error.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        // Text still buffered belongs to the old target, so it is flushed before the switch. The
        // redirection is made on descriptor 2 itself and so also catches what loaded libraries
        // write.
        fflush(stderr);
        saved_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    // Call it exactly once: it puts the saved descriptor back and closes it, and nothing else
    // does. The flush comes first, so that buffered text still lands in the file that is then
    // read.
    std::string Finish() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    fs::path file_;
    int saved_ = -1;
};

class LantrelFromLoader : public testing::Test {
protected:
    void SetUp() override {
        ResetRealtime();
        locator_.Provide(oxa::IAllocator::iid, &allocator_);
        locator_.Provide(oxa::ITracer::iid, &Tracer());
        fs::create_directories(libs_);
        fs::create_directories(work_);
        // Works on a copy, since GiveInformation hands the base to the plug-in information tool
        // and each test wants different libraries in it.
        fs::copy_file(VEX_DEFAULT_BASE, base_);
    }

    // The base names the dist wrapper and libraries, and the stand-in as library 9 when asked.
    void GiveInformation(bool with_realtime) {
        std::string command = std::string(VEX_PLUGIN_INFO_TOOL) + " --working-dir " + libs_.string() + " --base " +
                              base_.string();
        const std::string dist = VEX_DIST_DIR;
        std::vector<fs::path> libraries = {dist + "/vex_engine_oxa-6-1-1-27.so", dist + "/engine-6-1-1-27",
                                           dist + "/transcode-6-1-1-27"};
        if (with_realtime)
            libraries.push_back(fs::path(VEX_TEST_MODULE_DIR) / "fake_realtime.so");
        // Links, so that the stand-in bound here is the one this test reads.
        for (const fs::path& library : libraries) {
            // The link keeps the library's file name and is itself what the command names, so the
            // wrapper and the libraries are found together in one directory.
            fs::create_symlink(library, libs_ / library.filename());
            command += " " + (libs_ / library.filename()).string();
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    void* Create() {
        // The loader is kept in the fixture because the object has to be destroyed through it. The
        // caller must hand the returned object to Destroy.
        loader_ = oxa::NewLocatorObject<vex_engine::loader::CVexLoaderV1>(&allocator_, &locator_);
        const std::u16string base = base_.u16string();
        oxa::IObject* object = nullptr;
        EXPECT_EQ(loader_->CreateFromBase({base.c_str(), nullptr}, vex_engine::kLantrelClass, &object), 0x20000000u);
        return object;
    }
    // The order matters: the object goes first, then the loader that made it, and the allocator is
    // checked for live blocks once both are gone.
    void Destroy(void* object) {
        EXPECT_EQ(loader_->DestroyLantrel(static_cast<oxa::IObject*>(object)), 0x20000000u);
        loader_->Release();
        EXPECT_EQ(allocator_.live_blocks(), 0u);
    }

    LantrelStartParams Params() {
        LantrelStartParams params;
        params.base_path = oxa::u16string_t(base_.u16string().c_str());
        params.working_dir = oxa::u16string_t(work_.u16string().c_str());
        return params;
    }

    // The wrapper keeps its process tracer for late lines, past every object: it lives as long.
    static vextest::oxa::RecordingTracer& Tracer() {
        // Held by pointer, so that no destructor runs for it at process exit.
        static auto* tracer = new vextest::oxa::RecordingTracer;
        return *tracer;
    }

    vextest::oxa::CountingAllocator allocator_;
    vextest::oxa::TestServiceLocator locator_;
    // Must stay above the three paths: members are initialised in order of declaration, and the
    // paths are built from it.
    vextest::TempDir dir_;
    fs::path libs_ = dir_ / "libs";
    fs::path work_ = dir_ / "work";
    fs::path base_ = dir_ / "vex.base";
    oxa::Object<vex_engine::loader::CVexLoaderV1, oxa::LocatorObjectFactory>* loader_ = nullptr;
};

TEST_F(LantrelFromLoader, WithoutTheRealTimeLibraryStartFailsAndNothingIsLeft) {
    GiveInformation(false);
    void* object = Create();
    ASSERT_NE(object, nullptr);
    const LantrelStartParams params = Params();
    // Starts after Create, so the text holds just what Start writes.
    StderrCapture capture(dir_ / "stderr");
    // The method is called by position without its declaration, so the null argument is cast to
    // give it a pointer type.
    const uint32_t started = CallSlot<uint32_t>(object, kStart, &params, static_cast<const void*>(nullptr));
    const std::string log = capture.Finish();
    EXPECT_EQ(started, 0xA0000020u);
    EXPECT_NE(log.find("Not specified path to Library with ID = 9"), std::string::npos) << log;
    // Preset to 0, so that the 1 must have been written by the call. An object whose start failed
    // asks for a restart, and stopping it still succeeds.
    uint8_t answer = 0;
    EXPECT_EQ(CallSlot<uint32_t>(object, kNeedRestart, &answer), 0x20000000u);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(CallSlot<uint32_t>(object, kStop), 0x20000000u);
    Destroy(object);
}

TEST_F(LantrelFromLoader, WithTheStandInItReceivesTheBasesSectionsAndIsStoppedOnDestruction) {
    GiveInformation(true);
    const std::string config = Section(base_, kRealtimeConfigSection);
    const std::string stamp = Section(base_, kRealtimeStampSection);
    ASSERT_FALSE(config.empty());
    // The stamp is compared over its first eight bytes, so it must have at least that many.
    ASSERT_GE(stamp.size(), 8u);
    void* object = Create();
    ASSERT_NE(object, nullptr);
    const LantrelStartParams params = Params();
    EXPECT_EQ(CallSlot<uint32_t>(object, kStart, &params, static_cast<const void*>(nullptr)), 0x20000000u);
    const FakeRealtimeControl& fake = Realtime();
    ASSERT_TRUE(fake.had_config);
    EXPECT_EQ(fake.config_size, config.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.config), std::min(config.size(), sizeof fake.config)),
              config.substr(0, sizeof fake.config));
    ASSERT_TRUE(fake.had_stamp);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.stamp), 8), stamp.substr(0, 8));
    Destroy(object);
    // The test makes no stop call itself, so this one came from the destruction.
    EXPECT_EQ(fake.stop_calls, 1);
}

}  // namespace
