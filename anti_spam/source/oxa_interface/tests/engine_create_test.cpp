/*
 * Covers the process-wide creation of the engine's settings and the binding of libraries to a
 * context. VEXEngineCreate keeps one allocator and one service directory until VEXEngineDestroy,
 * contexts made in between take their paths from them, and a repeated creation must agree with
 * them. The later tests bind libraries to a context, once from plug-in information built in memory
 * and once from a base file. Since the settings are shared by the whole process, each test that
 * creates them also destroys them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineBinding.h"
#include "fake_engine_fixture.h"
#include "testing/temp_dir.h"

namespace {

using wrappertest::CodeOf;
using wrappertest::ErrorLines;
using wrappertest::FakeInformation;

// This text and the two below are compared with the whole logged line, so their wording and
// spelling have to match exactly.
const char kAgain[] =
    "VEX Engine has already been created. To re-create it cancel all pending VEX engine's job and call "
    "VEXEngineDestroy method";
const char kOtherAllocator[] =
    "VEX Engine has already been created. Given allocator must be identifing with allocator given at "
    "previous "
    "VEXEngineCreate";
const char kOtherDir[] =
    "VEX Engine has already been created with different service dir directory. To re-create it cancel all "
    "pending "
    "VEX engine's job and call VEXEngineDestroy method";

TEST(EngineCreate, KeepsOneSetOfSettingsAndRefusesAnother) {
    vextest::CountingAllocator allocator;
    // A second allocator of the same type: it differs from the first only in being another object,
    // which is enough to be refused.
    vextest::CountingAllocator other;
    {
        // The capture ends with this block, so the lines of the first creation stay apart from
        // those of the repeats.
        vextest::LogCapture log;
        EXPECT_EQ(VEXEngineCreate(allocator, nullptr, ""), VEX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(VEXEngineCreate(allocator, nullptr, nullptr), VEX_ERROR_INVALID_ARGUMENT);
        // A missing or empty directory is refused silently and creates nothing, so the next call
        // still counts as the first.
        EXPECT_TRUE(log.lines().empty());
        ASSERT_EQ(VEXEngineCreate(allocator, nullptr, "/var/vex"), VEX_OK);
        EXPECT_TRUE(log.Contains("VEXEngineCreate succeeded"));
    }
    dynamic_context_t* context = CreateDynamicContext(allocator);
    ASSERT_NE(context, nullptr);
    // The directory was given without a closing slash. It is stored with one, and the two file
    // names are appended to that form.
    EXPECT_STREQ(context->service_directory, "/var/vex/");
    EXPECT_STREQ(context->map_file_path_v1, "/var/vex/pqm.map");
    EXPECT_STREQ(context->map_file_path_v2, "/var/vex/pqm2.map");
    DestroyDynamicContext(context);

    // The directory matches with or without its closing slash. "/var/vex2" and "/var/ve" are one
    // character longer and shorter, which would catch a comparison of the common beginning only.
    struct Repeat {
        const VEXAllocator* allocator;
        const char* dir;
        int code;
        const char* line;
    } repeats[] = {
        {allocator, "/var/vex/", VEX_OK, nullptr},
        {allocator, "/var/vex", VEX_OK, nullptr},
        {allocator, "/var/vex2", VEX_ERROR_ENGINE_INIT, kOtherDir},
        {allocator, "/var/ve", VEX_ERROR_ENGINE_INIT, kOtherDir},
        {other, "/var/vex", VEX_ERROR_ENGINE_INIT, kOtherAllocator},
        {nullptr, "/var/vex", VEX_ERROR_ENGINE_INIT, kAgain},
        {allocator, "", VEX_ERROR_INVALID_ARGUMENT, nullptr},
    };
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.dir);
        vextest::LogCapture log;
        EXPECT_EQ(VEXEngineCreate(r.allocator, nullptr, r.dir), r.code);
        EXPECT_EQ(ErrorLines(log),
                  r.line != nullptr ? std::vector<std::string>{r.line} : std::vector<std::string>{});
    }
    EXPECT_EQ(VEXEngineDestroy(), VEX_OK);
    // Destroying when nothing is left is a success too, not an error.
    EXPECT_EQ(VEXEngineDestroy(), VEX_OK);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    // After the destruction a context can still be made, but it has no service directory.
    context = CreateDynamicContext(vex_default_allocator());
    EXPECT_EQ(context->service_directory, nullptr);
    DestroyDynamicContext(context);
}

TEST(EngineCreate, TheFirstCreationTakesTheDefaultAllocatorAndTheLogSink) {
    // Static because the callback is a plain function pointer, so the lambda cannot capture a
    // local variable.
    static int lines = 0;
    // Creation replaces the callback for the whole process. The earlier one is put back below so
    // that later tests do not log into this counter.
    const VEXLogCallback previous = vex_get_log_callback();
    ASSERT_EQ(VEXEngineCreate(
                  nullptr, [](int, const char*, int) { ++lines; }, "/var/vex"),
              VEX_OK);
    // No allocator at the first creation means the default one. Naming that default in a repeated
    // creation then counts as the same settings.
    EXPECT_EQ(vex_get_allocator(), vex_default_allocator());
    EXPECT_EQ(VEXEngineCreate(vex_default_allocator(), nullptr, "/var/vex"), VEX_OK);
    vex_log_error("counted");
    // At least one, not exactly one, since creation may have written lines of its own to the same
    // callback.
    EXPECT_GE(lines, 1);
    vex_set_log_callback(previous);
    EXPECT_EQ(VEXEngineDestroy(), VEX_OK);
}

class LibraryBinding : public wrappertest::FakeEngineTest {};

TEST_F(LibraryBinding, InitVEXEngineBindsTheEngineFromItsInformation) {
    context_ = CreateDynamicContext(allocator_);
    // The fake library takes its instructions from the control block, so this has to be set before
    // the binding.
    context_->host_data = &control_;
    dwc::VexPluginsInformation info = FakeInformation();
    wrappertest::AddLibrary(info, {5, "wrapper.sqz", "wrapper.so"});
    ASSERT_TRUE(InitVEXEngine(context_, allocator_, info));
    // The table is indexed by library id and reaches up to the highest one: id 16 needs 17 places.
    // Ids without a library, such as 8, keep a null path.
    ASSERT_EQ(context_->plugin_location_count, 17);
    EXPECT_EQ(context_->plugin_locations[16].path, std::string(VEX_TEST_MODULE_DIR) + "/fake_engine.so");
    EXPECT_EQ(context_->plugin_locations[5].path, std::string(VEX_TEST_MODULE_DIR) + "/wrapper.so");
    EXPECT_EQ(context_->plugin_locations[8].path, nullptr);
    int engines = 0;
    // The interfaces come in no promised order, so the whole list is searched by id, and exactly
    // one must be the engine.
    for (uint32_t i = 0; i < context_->interface_count; ++i) {
        engines += context_->interfaces[i]->interface_id == kEngineInterfaceId ? 1 : 0;
    }
    EXPECT_EQ(engines, 1);
}

TEST_F(LibraryBinding, InitVEXEngineRefusesBadInformation) {
    context_ = CreateDynamicContext(allocator_);
    struct Case {
        // Each case spoils one entry: extra data in its last field, a negative id, or a file name
        // that leads out of its directory.
        wrappertest::Library library;
        int code;
        const char* line;
    } cases[] = {
        {{16, "e.sqz", "fake_engine.so", 6, 1, 1, 27, {7}},
         VEX_ERROR_INVALID_DATA,
         "Incorrect data in dll info array"},
        {{-1, "e.sqz", "fake_engine.so"},
         VEX_ERROR_SHARED_LOADER,
         "InitVEXEngine. No library id item in dll info. Data corrupted"},
        {{16, "e.sqz", "../fake_engine.so"}, VEX_ERROR_INVALID_DATA, "Incorrect data in dll info array"},
    };
    for (const Case& c : cases) {
        // Fresh information with a single library in each pass, so the code can only be due to
        // that library.
        dwc::VexPluginsInformation info(allocator_);
        wrappertest::AddLibrary(info, c.library);
        log_.Clear();
        EXPECT_EQ(CodeOf([&] { InitVEXEngine(context_, allocator_, info); }), c.code);
        EXPECT_EQ(Errors(), std::vector<std::string>{c.line});
    }
    dwc::VexPluginsInformation empty(allocator_);
    log_.Clear();
    // Having no libraries at all is reported by a false return and a log line, not by an
    // exception.
    EXPECT_FALSE(InitVEXEngine(context_, allocator_, empty));
    EXPECT_TRUE(log_.Contains("No information about plugins location specified"));
}

TEST_F(LibraryBinding, BindLantrelLibraryBindsTheRealTimeLibraryOfTheBase) {
    vextest::TempDir dir;
    const std::string bare = (dir / "bare.base").string();
    const std::string base = (dir / "vex.base").string();
    wrappertest::WriteStorage(bare, {{7, "abc"}});
    // Stored under library id 9, which decides the size of the location table checked at the end.
    wrappertest::WriteFakeEngineBase(base, "fake_lantrel", 9);
    context_ = CreateDynamicContext(allocator_);
    context_->host_data = &control_;

    EXPECT_EQ(CodeOf([&] { BindLantrelLibrary(allocator_, nullptr, base.c_str(), nullptr); }),
              VEX_ERROR_ENGINE_INIT);
    EXPECT_EQ(CodeOf([&] { BindLantrelLibrary(allocator_, context_, bare.c_str(), nullptr); }),
              VEX_ERROR_BASE_READ);
    control_.init_result = 0;
    // Written out instead of using CodeOf, because the exception's text is checked as well as its
    // code. Reaching the next statement without an exception counts as a failure.
    try {
        BindLantrelLibrary(allocator_, context_, base.c_str(), nullptr);
        ADD_FAILURE() << "bound although InitLibrary failed";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, 32);
        // The code 32 has no name in the error texts, so the text falls back to question marks.
        EXPECT_STREQ(e.what(), "VEX_ERROR_???");
    }
    // The successful binding starts from a new context, free of anything the failed attempts left
    // in the old one. The host data belongs to the context and has to be set again.
    DestroyDynamicContext(context_);
    context_ = CreateDynamicContext(allocator_);
    context_->host_data = &control_;
    control_.init_result = 1;
    BindLantrelLibrary(allocator_, context_, base.c_str(), nullptr);
    EXPECT_STREQ(context_->base_path, base.c_str());
    // The highest id is 9, so the table has 10 places.
    EXPECT_EQ(context_->plugin_location_count, 10);
    EXPECT_NE(engine_binding::FindEngine(context_), nullptr);
}

}  // namespace
