// The checksum library as the older engine sees it: the file in dist, bound by id 3 through the
// plug-in loader and reached by the slots of its interface object.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "plugin/PluginLoader.h"
#include "pqm/pqm_library_interface.h"
#include "pqm_library_context.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

const std::string kLibrary = pqmtest::LibraryPath();

// Counts matches instead of stopping at the first, so that a double registration would be noticed.
int CountEntries(const dynamic_context_t* context, uint64_t id) {
    int n = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) n += context->interfaces[i]->interface_id == id ? 1 : 0;
    return n;
}

// Each test gets its own context with the library loaded into it. The allocator and the log
// capture are members, so they outlive the context destroyed in TearDown.
class PqmLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        context = pqmtest::MakeLibraryContext(alloc, VEX_LOG_FLOOD);
        // Only the low byte of the loader's result is judged. A failed ASSERT in SetUp keeps the
        // test body from running with a null object.
        ASSERT_NE(pqmtest::LoadLibrary(context, alloc) & 0xff, 0);
        object = context_find_interface(context, kPqmLibraryInterfaceId);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override { DestroyDynamicContext(context); }

    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = nullptr;
    PluginInterface* object = nullptr;
};

// An additional exported symbol fails this test as surely as a missing one, so helpers must stay
// hidden in the library.
TEST(PqmLibraryFile, ExportsExactlyTheLoaderEntries) {
    FILE* pipe = popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        const size_t space = text.find_last_of(' ');
        // A line of nm ends with a space, the name and a newline. Subtracting 2 drops that space
        // and the newline from the count, leaving the length of the name.
        names.push_back(text.substr(space + 1, text.size() - space - 2));
    }
    pclose(pipe);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("LibraryId", "LoaderVersionMajor", "LoaderVersionMinor",
                                                       "LoaderVersionCrFix", "InitLibrary"));
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr);
    int answers[4];
    const char* exports[] = {"LibraryId", "LoaderVersionMajor", "LoaderVersionMinor", "LoaderVersionCrFix"};
    for (int i = 0; i < 4; ++i) answers[i] = reinterpret_cast<int (*)()>(dlsym(handle, exports[i]))();
    // The library id 3 comes first, then the loader version 5.7.0.
    EXPECT_THAT(answers, ::testing::ElementsAre(3, 5, 7, 0));
    dlclose(handle);
}

// A repeated InitLibrary on the same context must succeed without adding a second entry.
TEST_F(PqmLibrary, ASecondInitFindsTheInterface) {
    // Empties the log first, so that the message below can only come from the second call.
    capture.Clear();
    // RTLD_NOLOAD gives a handle only if the library is already loaded, which shows that the
    // fixture loaded this very file. It still adds a reference, so it needs its own dlclose.
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto init = reinterpret_cast<InitLibraryFunction>(dlsym(handle, "InitLibrary"));
    EXPECT_EQ(init(context, alloc, nullptr, 0), 1);
    EXPECT_TRUE(capture.Contains("Interface already created"));
    EXPECT_EQ(CountEntries(context, kPqmLibraryInterfaceId), 1);
    dlclose(handle);
}

// The build and the version text are read twice, through the numbered slots and through the
// separate version interface, and have to agree.
TEST_F(PqmLibrary, VersionsAnswerThroughBothTables) {
    EXPECT_EQ(CallSlot<int>(object, kPqmVersionMajor), 5);
    EXPECT_EQ(CallSlot<int>(object, kPqmVersionMinor), 7);
    EXPECT_EQ(CallSlot<int>(object, kPqmVersionCrFix), 0);
    EXPECT_EQ(CallSlot<int>(object, kPqmVersionBuild), 39);
    EXPECT_STREQ(CallSlot<const char*>(object, kPqmVersionString), "5.7.0.39");
    EXPECT_EQ(CallSlot<int>(object, kPqmGetPqm2ProtocolVersion), 2);
    VersionInterface* version = PluginVersionPart(object);
    EXPECT_EQ(version->Build(), 39u);
    EXPECT_STREQ(version->Text(), "5.7.0.39");
    EXPECT_EQ(CallSlot<const VEXAllocator*>(object, kPqmGetAllocator), static_cast<const VEXAllocator*>(alloc));
}

TEST_F(PqmLibrary, VerdictsAndClientsGoThroughTheirSlots) {
    EXPECT_EQ(CallSlot<int>(object, kPqmIsValidVerdict, uint16_t{0x0364}), 1);
    // Class 5 lies just past VIRUS, the last valid class.
    EXPECT_EQ(CallSlot<int>(object, kPqmIsValidVerdict, uint16_t{0x0500}), 0);
    char text[100] = {};
    CallSlot<char*>(object, kPqmVerdictText, uint16_t{0x0364}, text, sizeof text);
    EXPECT_STREQ(text, "SPAM, lev=100");

    // The folder does not exist, so the map file cannot be created. The caller sees only a null
    // client, and the reason goes to the log.
    const char* path = "/nonexistent-folder/pqm.map";
    PqmResolverContext resolver{alloc, nullptr};
    const VEXAllocator* host = alloc;
    EXPECT_EQ(CallSlot<PqmClient*>(object, kPqmClientCreate, &resolver, host, path), nullptr);
    EXPECT_TRUE(capture.Contains(std::string("pqm_client_create: failed. ap file ") + path + ": "));

    vextest::TempDir dir;
    const std::string map = (dir / "pqm2.map").string();
    // The map file must be made from the text first, because kPqm2Init opens the file named in the
    // record.
    const std::string config = "Pqm2Server 127.0.0.1:7\n";
    EXPECT_EQ(CallSlot<int>(object, kPqmMakeMap2FromText, host, config.c_str(), config.size(), map.c_str()), 1);
    pqm2_client_t record{};
    std::snprintf(record.path, sizeof record.path, "%s", map.c_str());
    // No server is contacted in this test, so the record is opened without a socket.
    record.flags = kPqm2NoSocket;
    ASSERT_EQ(CallSlot<int>(object, kPqm2Init, &record), 0);
    int size = 0;
    EXPECT_EQ(CallSlot<int>(object, kPqm2AddSetSize, &size, 3), 1);
    EXPECT_EQ(size, 84);
    CallSlot<void>(object, kPqm2Close, &record);
    // Closing clears the mapping in the caller's record.
    EXPECT_EQ(record.mapping, nullptr);

    pqm2_client_t missing{};
    std::snprintf(missing.path, sizeof missing.path, "%s", path);
    // The caller gets a plain -1, while the more exact status -2 appears only in the log.
    EXPECT_EQ(CallSlot<int>(object, kPqm2Init, &missing), -1);
    EXPECT_TRUE(capture.Contains("Pqm2_init returned error: cannot map configuration file, status=-2"));
}

}  // namespace
