/*
 * Tests the loaders and their object holders against wrapper libraries copied into a temporary
 * folder, with bases and updates built on the spot. A test writes a plug-in list, lets a loader
 * create an object from it and then checks the result code, the traces, the number of recorded
 * instances and whether the library is still mapped. The mapping is read from the process itself,
 * so helpers that open a wrapper must close it before such a check. Allocator and tracer count
 * their blocks and references, which shows whether a loader returned all it took. The last test of
 * the first part opens the built module and checks its exports and its unload answer.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"
#include "VexLoader.h"
#include "dwc/encoding.h"
#include "testing/bases/base_builder.h"
#include "testing/module.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "testing/update/update_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace vex_engine::loader;
using vextest::oxa::CountingAllocator;
using vextest::oxa::RecordingTracer;
using vextest::oxa::TestServiceLocator;

// Used both for the copied file and for the name in the lists; the loader finds the copy only if
// the two agree.
constexpr char kWrapperName[] = "vex_engine_oxa-6-1-1-27.so";
// The answer of a loader or holder asked for an interface it does not have.
constexpr oxa::result_t kNotSupportedByLoader = oxa::result::Code(0x80000001);

template <typename Loader>
using Shell = oxa::Object<Loader, oxa::LocatorObjectFactory>;

// The plug-in information a base records: library `id` named `name`, and a working directory.
std::string PluginInfo(const std::optional<std::string>& name, const std::optional<std::string>& dir, int32_t id = 5) {
    // An absent name or folder leaves its entry out entirely, while an empty string writes an
    // entry with empty text. The two take different paths through CreateFromBase.
    dwc::VexPluginsInformation info(vex_default_allocator());
    dwc::VexDllInfoFull& element = info.EmplaceBack(info.allocator());
    element.Select(dwc::VexDllInfoFull::kDllInfo);
    auto& items = *element.Get_p_dllInfo();
    // The name goes in before the id, so the lookup has to walk past an item that is not an id.
    if (name) {
        dwc::VexDllInfoItem& item = items.EmplaceBack(info.allocator());
        item.Select(dwc::VexDllInfoItem::kUnsqueezeName);
        item.Get_p_unsqueezeName()->Assign(name->data(), static_cast<int64_t>(name->size()));
    }
    dwc::VexDllInfoItem& library = items.EmplaceBack(info.allocator());
    library.Select(dwc::VexDllInfoItem::kLibraryId);
    library.Get_p_libraryId()->Select(id);
    if (dir) {
        dwc::VexDllInfoFull& working = info.EmplaceBack(info.allocator());
        working.Select(dwc::VexDllInfoFull::kWorkingDir);
        working.Get_p_workingDir()->Assign(dir->data(), static_cast<int64_t>(dir->size()));
    }
    TEString<char> out(vex_default_allocator());
    info.Encode(dwc::AppendToEStringSink, &out);
    // An empty encoding may have a null data pointer, from which std::string must not be built.
    return std::string(out.Data() != nullptr ? out.Data() : "", static_cast<size_t>(out.Length()));
}

// Without a section value the base is still written, only without the plug-in section, which gives
// the read error and not a missing file.
void WriteBase(const fs::path& path, const std::optional<std::string>& section) {
    vextest::BaseBuilder builder;
    if (section) builder.Section(kPluginsInformationSection, *section);
    builder.Write(path);
}

// Tells whether this process has the file mapped. The kernel puts the path at the end of a line in
// the maps file, so a comparison with the line's end is enough. A file deleted while mapped gets a
// suffix there and would read as not mapped.
bool Mapped(const fs::path& library) {
    std::ifstream maps("/proc/self/maps");
    const std::string needle = library.string();
    for (std::string line; std::getline(maps, line);) {
        // The length test must come first: for a shorter line the unsigned subtraction would wrap
        // and compare() would throw.
        if (line.size() >= needle.size() && line.compare(line.size() - needle.size(), needle.size(), needle) == 0)
            return true;
    }
    return false;
}

// A control export of a wrapper copy the loader has open.
template <typename F>
struct Control {
    // RTLD_NOLOAD gives a handle only when the library is already open, so the helper cannot load
    // what the loader failed to load. A handle it does get counts as one more open.
    Control(const fs::path& library, const char* name) : handle(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        function = handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
    }
    // Without this close the library would stay mapped after the loader let go, and later Mapped
    // checks would fail.
    ~Control() {
        if (handle) dlclose(handle);
    }
    void* handle;
    F function;
};

// Sets what the wrapper copy will answer when asked whether it may be unloaded. The setting lives
// in that copy, so it must already be loaded. The assertion leaves just this helper, not the
// calling test.
void SetUnloadAnswer(const fs::path& library, int answer) {
    Control<void (*)(int)> control(library, "test_wrapper_set_unload_answer");
    ASSERT_NE(control.function, nullptr);
    control.function(answer);
}

oxa::IObject* LastParent(const fs::path& library) {
    Control<oxa::IObject* (*)()> control(library, "test_wrapper_last_parent");
    // Null also when the copy is not loaded, so comparing with a loader fails instead of crashing.
    return control.function ? control.function() : nullptr;
}

// The first data field of the object's globals initialiser.
void* GlobalsField(oxa::IObject* object) {
    // Reads the same place that CreateDllInstance writes, one pointer behind the start of the
    // interface. Null means that the object has no such interface or that the field is still
    // empty.
    void* initializer = nullptr;
    if (object->QueryInterface(vex_engine::vex_engine554::kGlobalsInitializerIid, &initializer) != 0) return nullptr;
    auto* sub = static_cast<oxa::IObject*>(initializer);
    void* field = *reinterpret_cast<void**>(reinterpret_cast<char*>(sub) + sizeof(void*));
    sub->Release();
    return field;
}

// Gives each test fresh services and a temporary folder. Tests must release their loaders
// themselves, because the checks on mappings and counts depend on the moment of the last release.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaders take both services from the locator when constructed, so they must be registered
        // before the first loader is made.
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }

    // The loader's memory comes from the allocator of its own locator, where its shell frees it.
    template <typename Loader>
    Shell<Loader>* NewLoader(TestServiceLocator& services, CountingAllocator& memory) {
        // The first argument is where the loader's memory comes from, the second is what it asks
        // for services. Tests with two locators pass a matching pair.
        return oxa::NewLocatorObject<Loader>(&memory, &services);
    }
    template <typename Loader>
    Shell<Loader>* NewLoader(TestServiceLocator& services) {
        return NewLoader<Loader>(services, allocator);
    }
    // The first loader version serves most tests; those that need holders or the trace level ask
    // for CVexLoaderV2.
    Shell<CVexLoaderV1>* NewLoader() { return NewLoader<CVexLoaderV1>(locator); }

    // A wrapper copy under its shipped name in `dir` below the temporary folder.
    fs::path InstallWrapper(const std::string& dir = "opt/bases", const char* variant = "loader_test_wrapper") {
        // Different folders give different files, which the dynamic linker loads as separate
        // libraries with their own state. Two installs into the same folder replace each other.
        const fs::path folder = tmp / dir;
        fs::create_directories(folder);
        fs::copy_file(vextest::ModulePath(variant), folder / kWrapperName, fs::copy_options::overwrite_existing);
        return folder / kWrapperName;
    }

    // The default name is reused, so a later call overwrites the earlier base. A test that needs
    // two at a time passes its own name.
    fs::path Base(const std::optional<std::string>& section, const std::string& name = "vex.base") {
        const fs::path path = tmp / name;
        WriteBase(path, section);
        return path;
    }

    // Compares the whole text, including a tail such as a path.
    bool Traced(int32_t level, const std::string& text) const {
        for (const auto& line : tracer.lines()) {
            if (line.level == level && line.text == text) return true;
        }
        return false;
    }

    // Members end in reverse order: the locator goes before the tracer and the allocator it hands
    // out.
    CountingAllocator allocator;
    RecordingTracer tracer;
    TestServiceLocator locator;
    vextest::TempDir tmp;
};

TEST_F(LoaderTest, CreatesFromTheRecordedWorkingDirAndGivesBack) {
    // The recorded folder ends once without and once with a slash; both must lead to the same
    // library path, which the trace check compares in full.
    for (const char* suffix : {"", "/"}) {
        const fs::path wrapper = InstallWrapper();
        const fs::path base = Base(PluginInfo(kWrapperName, (tmp / "opt/bases").string() + suffix));
        auto* loader = NewLoader();
        oxa::IObject* engine = nullptr;
        const std::u16string path = base.u16string();
        ASSERT_EQ(loader->CreateEngine({path.c_str(), nullptr}, &engine), code::Ok) << suffix;
        EXPECT_TRUE(Mapped(wrapper));
        // Level 800 is what the loader's debug traces arrive with, level 300 its errors.
        EXPECT_TRUE(Traced(800, "Loading library: " + wrapper.string()));
        EXPECT_EQ(GlobalsField(engine), loader->context());
        // The parent is stored as an interface pointer, so the loader is cast to that interface
        // before the addresses are compared.
        EXPECT_EQ(LastParent(wrapper), static_cast<IVexLoader*>(loader));
        EXPECT_EQ(loader->instance_count(), 1u);

        // Consumes the reference received from CreateEngine; `engine` must not be used after this.
        EXPECT_EQ(loader->DestroyEngine(engine), code::Ok);
        EXPECT_EQ(loader->instance_count(), 0u);
        EXPECT_FALSE(Mapped(wrapper));
        loader->Release();
        // Otherwise the trace of the first round would satisfy the check in the second.
        tracer.Clear();
    }
}

// Three builds of the wrapper: a complete one, one without the optional globals interface, which
// still loads, and one without the parent entry, which is refused.
TEST_F(LoaderTest, LocationWorkingDirWinsAndVariantsLoad) {
    const struct {
        const char* variant;
        oxa::result_t result;
        bool globals;
    } cases[] = {
        {"loader_test_wrapper", code::Ok, true},
        {"loader_test_wrapper_no_globals", code::Ok, false},
        {"loader_test_wrapper_no_parent", code::EntryMissing, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // One folder per variant, "given0" to "given2", so that no case can meet the library of
        // another.
        const std::string dir = "given" + std::to_string(n++);
        const fs::path wrapper = InstallWrapper(dir, c.variant);
        // The recorded directory does not exist: only the given one can be opened.
        const std::u16string base = Base(PluginInfo(kWrapperName, "/nowhere")).u16string();
        const std::u16string working = (tmp / dir).u16string();
        auto* loader = NewLoader();
        oxa::IObject* object = nullptr;
        // The caller's folder is the second field; it must win over the recorded "/nowhere".
        EXPECT_EQ(loader->CreateQuarantine({base.c_str(), working.c_str()}, &object), c.result) << c.variant;
        if (c.result == code::Ok) {
            EXPECT_EQ(GlobalsField(object) != nullptr, c.globals) << c.variant;
            EXPECT_EQ(loader->instance_count(), 1u);
            EXPECT_EQ(loader->DestroyQuarantine(object), code::Ok);
        }
        // Holds for the refused variant as well: it was opened to look for its entries and must be
        // closed again without an object to give back.
        EXPECT_FALSE(Mapped(wrapper)) << c.variant;
        loader->Release();
    }
}

// Pairs each broken list with its result code and its exact error text. The wrapper is installed,
// so a case that slipped through would really load it.
TEST_F(LoaderTest, FailuresGiveTheirCodesAndTexts) {
    const std::string dir = (tmp / "opt/bases").string();
    InstallWrapper();
    // The rows follow the order of doubt in CreateFromBase: "no id 5" records library 16 instead,
    // the folder rows reach the later folder steps, and the section rows fail while the base is
    // read. Absent data gives Engine(7), present but undecodable data Engine(2).
    const struct {
        const char* what;
        std::optional<std::string> section;
        oxa::result_t result;
        const char* text;  // at level 300
    } cases[] = {
        {"no id 5", PluginInfo(kWrapperName, dir, 16), code::NoPluginInfo, "No information about VEX-Engine plugin"},
        {"no working dir", PluginInfo(kWrapperName, std::nullopt), code::NoPluginInfo,
         "No information about VEX-Engine plugin working dir"},
        {"empty working dir", PluginInfo(kWrapperName, ""), code::StdException,
         "Exception in (CreateFromBase), content (oxa::basic_string_t::at())"},
        {"no section", std::nullopt, code::Engine(7), "Error while extract plugin info from base"},
        {"undecodable", std::string("\xff\xff\xff", 3), code::Engine(2), "Error while extract plugin info from base"},
        {"truncated", PluginInfo(kWrapperName, dir).substr(0, 5), code::Engine(2),
         "Error while extract plugin info from base"},
        {"leaves the folder", PluginInfo("../x.so", dir), code::NoPluginInfo,
         "VEX-Engine plugin file name leaves the working dir: ../x.so"},
    };
    // One loader runs all rows, so a failure must not leave anything behind that disturbs the
    // next.
    auto* loader = NewLoader();
    for (const auto& c : cases) {
        tracer.Clear();
        const std::u16string base = Base(c.section).u16string();
        oxa::IObject* object = nullptr;
        EXPECT_EQ(loader->CreateEngine({base.c_str(), nullptr}, &object), c.result) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_TRUE(Traced(300, c.text)) << c.what;
        // The single trace is the error itself. An attempt to open the library would have written
        // "Loading library" as a second one.
        EXPECT_EQ(tracer.open_calls().size(), 1u) << c.what << ": nothing was loaded";
    }
    const std::u16string missing = (tmp / "none.base").u16string();
    oxa::IObject* object = nullptr;
    // A file that does not exist gives the same code as a base without the section.
    EXPECT_EQ(loader->CreateEngine({missing.c_str(), nullptr}, &object), code::Engine(7));
    // The missing result pointer is noticed before the base is read, so the code is EmptyArgument
    // although this base does not exist either.
    EXPECT_EQ(loader->CreateEngine({missing.c_str(), nullptr}, nullptr), code::EmptyArgument);

    tracer.Clear();
    const std::u16string base = Base(PluginInfo("absent.so", dir)).u16string();
    // The name is acceptable and the list complete, so the failure comes from dlopen. The path
    // must be traced all the same.
    EXPECT_EQ(loader->CreateEngine({base.c_str(), nullptr}, &object), oxa::result::UnspecifiedPlatformError);
    EXPECT_TRUE(Traced(800, "Loading library: " + dir + "/absent.so"));
    loader->Release();
}

// U+1F600 is the pair D83D DE00 in UTF-16 and the four bytes F0 9F 98 80 in UTF-8. The base is
// written under the byte name and asked for by the pair, so it opens only if the pair is joined
// into one character.
TEST_F(LoaderTest, BasePathsConvertWithPairsJoined) {
    const fs::path wrapper = InstallWrapper();
    const fs::path base = Base(PluginInfo(kWrapperName, (tmp / "opt/bases").string()), "\xF0\x9F\x98\x80.base");
    auto* loader = NewLoader();
    oxa::IObject* engine = nullptr;
    const std::u16string path = (tmp.path().u16string() + u"/\U0001F600.base");
    ASSERT_EQ(loader->CreateEngine({path.c_str(), nullptr}, &engine), code::Ok);
    EXPECT_EQ(loader->DestroyEngine(engine), code::Ok);

    // D800 is the first half of a pair with nothing to complete it, so the path has no UTF-8 form.
    const std::u16string broken = tmp.path().u16string() + u"/\xD800.base";
    EXPECT_EQ(loader->CreateEngine({broken.c_str(), nullptr}, &engine), code::EmptyArgument);
    EXPECT_TRUE(Traced(300, "Error during basePath string conversion"));
    const std::u16string good = base.u16string();
    // A lone second half, this time in the working folder. The converter's own code comes through
    // here, while the base path above gives EmptyArgument.
    const std::u16string broken_dir = u"/tmp/\xDC00";
    EXPECT_EQ(loader->CreateEngine({good.c_str(), broken_dir.c_str()}, &engine), oxa::result::InvalidArgument);
    EXPECT_TRUE(Traced(300, "Error during string converstion"));
    loader->Release();
    EXPECT_FALSE(Mapped(wrapper));
}

// Covers a library that has to outlive its object, and an object returned to a loader that did not
// make it.
TEST_F(LoaderTest, GivingBackKeepsWhatTheWrapperStillNeeds) {
    const fs::path wrapper = InstallWrapper();
    const std::u16string base = Base(PluginInfo(kWrapperName, (tmp / "opt/bases").string())).u16string();
    auto* loader = NewLoader();
    auto* other = NewLoader();
    oxa::IObject* engine = nullptr;
    ASSERT_EQ(loader->CreateEngine({base.c_str(), nullptr}, &engine), code::Ok);
    // Makes the wrapper refuse to be unloaded. Giving the engine back still succeeds, but the
    // record and the mapping remain.
    SetUnloadAnswer(wrapper, 1);
    EXPECT_EQ(loader->DestroyEngine(engine), code::Ok);
    EXPECT_EQ(loader->instance_count(), 1u);
    EXPECT_TRUE(Mapped(wrapper));

    // With this setting the wrapper lets itself be unloaded again once the object below is gone.
    // The library is still mapped from the first loader, so the second one opens the same copy and
    // adds its own count.
    SetUnloadAnswer(wrapper, -1);
    ASSERT_EQ(other->CreateEngine({base.c_str(), nullptr}, &engine), code::Ok);
    // The refused call below consumes a reference too, so one more is taken for it; the original
    // is left for the right loader.
    engine->AddRef();
    EXPECT_EQ(loader->DestroyLantrel(engine), code::NotCreatedHere);
    EXPECT_EQ(loader->DestroyLantrel(nullptr), code::EmptyArgument);
    // The second loader closes its own handle and drops its record. The first loader's handle
    // still keeps the library mapped.
    EXPECT_EQ(other->DestroyEngine(engine), code::Ok);
    EXPECT_EQ(other->instance_count(), 0u);
    other->Release();
    // The first loader still has a record without an object. Its destructor asks the wrapper
    // again, now gets permission and closes the last handle.
    loader->Release();
    EXPECT_FALSE(Mapped(wrapper));
}

// Two objects from two separate copies are left with the loader, so its destructor has to release
// both and decide for each library on its own.
TEST_F(LoaderTest, EndingTheLoaderUnmapsOnlyWhatMayGo) {
    const fs::path first = InstallWrapper("first");
    const fs::path second = InstallWrapper("second");
    const std::u16string base = Base(PluginInfo(kWrapperName, "/nowhere")).u16string();
    const std::u16string dir1 = (tmp / "first").u16string(), dir2 = (tmp / "second").u16string();
    auto* loader = NewLoader();
    oxa::IObject* a = nullptr;
    oxa::IObject* b = nullptr;
    ASSERT_EQ(loader->CreateEngine({base.c_str(), dir1.c_str()}, &a), code::Ok);
    ASSERT_EQ(loader->CreateLantrel({base.c_str(), dir2.c_str()}, &b), code::Ok);
    // Something made from the second one is still in use somewhere.
    SetUnloadAnswer(second, 1);
    // The loader releases `a` and `b` itself, so neither pointer may be used afterwards.
    loader->Release();
    EXPECT_FALSE(Mapped(first));
    EXPECT_TRUE(Mapped(second));
    // The loader's own memory must be returned even though one library stays mapped.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// A V2 loader with one engine object and an empty holder, as the creating operation finds them.
class HolderTest : public LoaderTest {
protected:
    void SetUp() override {
        // The services must be registered before the loader is made, so the base fixture runs
        // first.
        LoaderTest::SetUp();
        wrapper = InstallWrapper();
        const std::u16string base = Base(PluginInfo(kWrapperName, (tmp / "opt/bases").string())).u16string();
        loader = NewLoader<CVexLoaderV2>(locator);
        // `created` carries one reference that belongs to the test. Each test must pass it on or
        // give it back, or the library stays mapped.
        ASSERT_EQ(loader->CreateFromBase({base.c_str(), nullptr}, vex_engine::kEngineClass, &created), code::Ok);
        ASSERT_EQ(CreateObjectHolder(&locator, &holder), 0);
    }

    fs::path wrapper;
    Shell<CVexLoaderV2>* loader = nullptr;
    oxa::IObject* created = nullptr;
    oxa::Object<CVexObjectHolder<vex_engine::IVEXEngine>, oxa::LocatorObjectFactory>* holder = nullptr;
};

TEST_F(HolderTest, GivesItsObjectBackOnTheLastRelease) {
    void* out = nullptr;
    // Id 0 and the holder's own id must both lead to the holder itself. Each successful query adds
    // a reference, which is released at once to keep the count at one.
    for (oxa::iid_t id : {0u, 0x413c5333u}) {
        EXPECT_EQ(holder->QueryInterface(id, &out), 0);
        EXPECT_EQ(out, static_cast<IVexObjectHolder<vex_engine::IVEXEngine>*>(holder));
        holder->Release();
    }
    // A refused query must also clear `out`, which still holds the pointer of the last successful
    // one.
    EXPECT_EQ(holder->QueryInterface(vex_engine::IVEXEngine::iid, &out), kNotSupportedByLoader);
    EXPECT_EQ(out, nullptr);

    // Filled as the creating operation will: its own references, the caller's dropped.
    void* engine = nullptr;
    ASSERT_EQ(created->QueryInterface(vex_engine::IVEXEngine::iid, &engine), 0);
    // The holder takes its own references to the loader and the engine. The three releases below
    // drop the test's, so from there on the holder alone keeps both alive.
    holder->Fill(loader, static_cast<vex_engine::IVEXEngine*>(engine));
    static_cast<vex_engine::IVEXEngine*>(engine)->Release();
    created->Release();
    loader->Release();

    EXPECT_EQ(holder->GetObject(), engine);
    EXPECT_EQ(holder->AccessObject(), engine);
    // Two means the holder had exactly one reference before this call.
    EXPECT_EQ(holder->AddRef(), 2u);
    holder->Release();
    EXPECT_TRUE(Mapped(wrapper));
    // The last release gives the engine back and ends the loader with it.
    EXPECT_EQ(holder->Release(), 0u);
    EXPECT_FALSE(Mapped(wrapper));
    // Holder and loader are both gone and have returned their memory; the tracer check below shows
    // that no reference was forgotten.
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(tracer.references(), 0);
}

TEST_F(HolderTest, WithoutLoaderReleasesItsObject) {
    // The cast passes through void, so the pointer value stays as it is. Without a loader the
    // holder has nobody to give the object back to and must simply release its reference.
    holder->Fill(nullptr, static_cast<vex_engine::IVEXEngine*>(static_cast<void*>(created)));
    holder->Release();
    // The holder's reference is gone: the caller's is the only one left.
    EXPECT_EQ(created->AddRef(), 2u);
    created->Release();
    // The loader still has the object recorded, because the holder's release did not go through
    // it. Giving it back here also closes the library.
    EXPECT_EQ(loader->DestroyObject(created), code::Ok);
    EXPECT_EQ(loader->instance_count(), 0u);
    EXPECT_FALSE(Mapped(wrapper));
    loader->Release();
}

// Two loaders with different services must end up with one context, which keeps the services of
// the first for as long as a loader uses it.
TEST_F(LoaderTest, LoadersShareOneContextFilledByTheFirst) {
    CountingAllocator allocator2;
    RecordingTracer tracer2;
    TestServiceLocator locator2;
    locator2.Provide(oxa::IAllocator::iid, &allocator2);
    locator2.Provide(oxa::ITracer::iid, &tracer2);

    auto* first = NewLoader();
    // A plain log call names no loader; it reaches this tracer only through the shared context.
    vex_log_error("reaches %hs", "the tracer");
    EXPECT_TRUE(Traced(300, "reaches the tracer"));
    auto* second = NewLoader<CVexLoaderV1>(locator2, allocator2);
    GContext* context = first->context();
    ASSERT_EQ(second->context(), context);
    // The second loader came with its own allocator and tracer, but the context must not switch
    // while it is in use.
    EXPECT_EQ(context->allocator->user, static_cast<oxa::IAllocator*>(&allocator));
    EXPECT_EQ(context->tracer, &tracer);
    EXPECT_EQ(context->tracer2, &tracer);

    first->Release();
    // The first loader is gone, yet one reference to each of its services remains, held for the
    // second loader that still uses the context.
    EXPECT_EQ(tracer.references(), 1);
    EXPECT_EQ(allocator.references(), 1);
    second->Release();
    EXPECT_EQ(tracer.references(), 0);
    // The context itself outlives the loaders, so it may still be read here; only its services
    // have been taken out.
    EXPECT_EQ(context->tracer, nullptr);
    EXPECT_EQ(context->tracer2, nullptr);
    // Logging through an emptied context must be harmless and must not reach the old tracer.
    context->log(2, "late", 4);
    EXPECT_FALSE(Traced(300, "late"));

    auto* third = NewLoader<CVexLoaderV1>(locator2, allocator2);
    // Same address, new content: after the last user left, the next loader fills the context with
    // its own services.
    EXPECT_EQ(third->context(), context);
    EXPECT_EQ(context->tracer, &tracer2);
    EXPECT_EQ(context->allocator->user, static_cast<oxa::IAllocator*>(&allocator2));
    third->Release();
    EXPECT_EQ(tracer2.references(), 0);
    EXPECT_EQ(allocator2.references(), 0);
}

// A line reaches the tracer when its level is not above the threshold: 3 lets levels 1 to 3
// through, 0 lets none through and 7 all seven. The ring buffer must receive the seven lines in
// each case.
TEST_F(LoaderTest, TraceLevelFiltersTheTracerNotTheRingBuffer) {
    auto* loader = NewLoader<CVexLoaderV2>(locator);
    const struct {
        int32_t threshold;
        size_t reaching;
    } cases[] = {{7, 7}, {0, 0}, {3, 3}};
    for (const auto& c : cases) {
        tracer.Clear();
        EXPECT_EQ(loader->SetTraceLevel(c.threshold), code::Ok);
        // The threshold is part of the text, so a line left in the ring buffer by an earlier case
        // cannot satisfy the search for this one.
        for (int level = 1; level <= 7; ++level) vex_log(level, "line %d of %d", level, c.threshold);
        EXPECT_EQ(tracer.lines().size(), c.reaching) << c.threshold;
        const std::string ring = LogRingBufferContents();
        for (int level = 1; level <= 7; ++level) {
            const std::string line = "line " + std::to_string(level) + " of " + std::to_string(c.threshold) + "\n";
            EXPECT_NE(ring.find(line), std::string::npos) << line;
        }
    }
    loader->Release();
}

// The built module, opened as the SDK opens it.
TEST(LoaderModule, EntriesAndUnloadAnswer) {
    const fs::path module_path = vextest::DistPath("libvex-loader-5-7-0.x.so");
    std::vector<std::string> symbols = vextest::ExportedSymbols(module_path);
    // The order of the symbol table carries no promise, so the names are sorted before the
    // comparison. The list must match exactly: an additional export fails as well.
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));

    vextest::Module module(module_path);
    auto get_factory = module.Get<oxa::GetObjectFactoryFunction>("oxaGetObjectFactory");
    auto can_unload = module.Get<oxa::CanUnloadModuleFunction>("oxaCanUnloadModule");
    CountingAllocator allocator;
    RecordingTracer tracer;
    TestServiceLocator locator;
    locator.Provide(oxa::IAllocator::iid, &allocator);
    locator.Provide(oxa::ITracer::iid, &tracer);

    // Starts from a value that is not null, so the check below shows that a refused class id
    // really clears the pointer.
    oxa::IObjectFactory* factory = reinterpret_cast<oxa::IObjectFactory*>(1);
    EXPECT_EQ(get_factory(&locator, 0x12345678, &factory), 0x80000043u);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(can_unload(), 0u);

    ASSERT_EQ(get_factory(&locator, kLoaderV2Class, &factory), 0u);
    // The factory alone already keeps the module loaded.
    EXPECT_EQ(can_unload(), 1u);
    void* out = reinterpret_cast<void*>(1);
    // The second loader class does not answer the first interface, neither when created nor,
    // further down, when queried.
    EXPECT_EQ(factory->CreateInstance(&locator, IVexLoader::iid, &out), kNotSupportedByLoader);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->CreateInstance(&locator, IVexLoaderV2::iid, &out), 0);
    factory->Release();
    // The factory is gone, so this answer comes from the loader alone.
    EXPECT_EQ(can_unload(), 1u);
    auto* loader = static_cast<IVexLoaderV2*>(out);
    EXPECT_EQ(loader->QueryInterface(IVexLoader::iid, &out), kNotSupportedByLoader);
    EXPECT_EQ(loader->SetTraceLevel(6), code::Ok);
    loader->Release();
    EXPECT_EQ(can_unload(), 0u);

    // A locator without a tracer: the construction fails and takes back what it took.
    TestServiceLocator no_tracer;
    // Only an allocator is provided. The factory can still be had, and the failure shows when the
    // loader is constructed.
    no_tracer.Provide(oxa::IAllocator::iid, &allocator);
    ASSERT_EQ(get_factory(&no_tracer, kLoaderV1Class, &factory), 0u);
    out = reinterpret_cast<void*>(1);
    EXPECT_TRUE(oxa::Failed(factory->CreateInstance(&no_tracer, IVexLoader::iid, &out)));
    factory->Release();
    // The failed construction must not leave the module counted as in use, nor keep memory or
    // references.
    EXPECT_EQ(can_unload(), 0u);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(tracer.references(), 0);
    EXPECT_EQ(allocator.references(), 0);
}

}  // namespace

namespace {

// An update's plug-in list: one library element per item list, each item (kind, text or number).
using ListItem = std::pair<int32_t, std::string>;
std::string PluginList(const std::vector<std::vector<ListItem>>& libraries) {
    // Unlike PluginInfo this takes several libraries and leaves kinds and order of the items to
    // the caller, so incomplete and misleading lists can be written.
    dwc::VexPluginsInformation info(vex_default_allocator());
    for (const auto& library : libraries) {
        dwc::VexDllInfoFull& element = info.EmplaceBack(info.allocator());
        element.Select(dwc::VexDllInfoFull::kDllInfo);
        for (const auto& [kind, value] : library) {
            dwc::VexDllInfoItem& item = element.Get_p_dllInfo()->EmplaceBack(info.allocator());
            item.Select(kind);
            // The value is text or a number depending on the selected kind. For the id kind there
            // is no text, so the string is read as a number: "5" selects library 5.
            if (dwc::OctetString* text = item.ValueAs<dwc::OctetString>())
                text->Assign(value.data(), static_cast<int64_t>(value.size()));
            else
                item.Get_p_libraryId()->Select(std::stoi(value));
        }
    }
    TEString<char> out(vex_default_allocator());
    info.Encode(dwc::AppendToEStringSink, &out);
    return std::string(out.Data() != nullptr ? out.Data() : "", static_cast<size_t>(out.Length()));
}

std::vector<ListItem> WrapperItems(const std::string& squeezed, const std::string& unsqueezed) {
    // A complete wrapper entry under library id 5, the one the loader looks for. Broken lists are
    // made by changing one of the names or leaving out an item.
    return {{dwc::VexDllInfoItem::kSqueezeName, squeezed},
            {dwc::VexDllInfoItem::kUnsqueezeName, unsqueezed},
            {dwc::VexDllInfoItem::kLibraryId, "5"}};
}

// A file that cannot be opened gives an empty string, so comparing it with real content fails
// without a separate check.
std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateTest : public LoaderTest {
protected:
    // An update folder holding the wrapper squeezed as "w.sqz" and the given plug-in list.
    fs::path Update(const std::optional<std::string>& list, const char* variant = "loader_test_wrapper",
                    const std::string& name = "update") {
        // The name inside the archive is "w.so", while tests expect the file under the name from
        // the list. The list's name must therefore decide what is written.
        const fs::path folder = tmp / name;
        fs::create_directories(folder);
        vextest::UpdateFolderBuilder::Squeeze(folder / "w.sqz",
                                              {{"w.so", Bytes(vextest::ModulePath(variant))}});
        // Without a list the folder has no list file at all, which is a different failure from a
        // list that does not decode.
        if (list) vextest::UpdateFolderBuilder::Squeeze(folder / "qdrlist_nix.set.keb", {{"qdrlist", *list}});
        return folder;
    }

    bool TracedPrefix(int32_t level, const std::string& prefix) const {
        for (const auto& line : tracer.lines()) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

// The whole way of an update: read the list, unpack the wrapper over an existing file, load it and
// create the compiler.
TEST_F(UpdateTest, ExtractsTheUpdatesWrapperOverAnOlderOneAndCreatesTheCompiler) {
    const fs::path update = Update(PluginList({WrapperItems("w.sqz", kWrapperName)}));
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    // This text is not a loadable library, so the creation can succeed only if the file was really
    // replaced.
    std::ofstream(temp / kWrapperName) << "an older wrapper";
    const std::u16string upd = update.u16string(), dir = temp.u16string();
    auto* loader = NewLoader();
    oxa::IObject* compiler = nullptr;
    ASSERT_EQ(loader->CreateEngineCompiler({upd.c_str(), dir.c_str()}, &compiler), code::Ok);
    EXPECT_EQ(Bytes(temp / kWrapperName), Bytes(vextest::ModulePath("loader_test_wrapper")));
    EXPECT_TRUE(Mapped(temp / kWrapperName));
    {
        // In its own block, because the helper holds the library open until it ends and the
        // mapping is checked further down.
        Control<uint32_t (*)()> last_class(temp / kWrapperName, "test_wrapper_last_class");
        ASSERT_NE(last_class.function, nullptr);
        // The update route takes no class from the caller, so the wrapper is asked which one it
        // was told to create.
        EXPECT_EQ(last_class.function(), vex_engine::kEngineCompilerClass);
    }
    void* answered = nullptr;
    EXPECT_EQ(compiler->QueryInterface(vex_engine::IVEXEngineCompiler::iid, &answered), 0);
    // Only the answer matters; the reference that came with it is dropped before the object goes
    // back.
    static_cast<oxa::IObject*>(answered)->Release();
    EXPECT_EQ(loader->DestroyEngineCompiler(compiler), code::Ok);
    loader->Release();
    EXPECT_FALSE(Mapped(temp / kWrapperName));
    // The intermediate file of the unpacking must not be left behind.
    EXPECT_FALSE(fs::exists(temp / "usqeezed.file.tmp"));
}

// Hostile and broken updates: nothing is loaded, and nothing leaves the update and temporary folders.
TEST_F(UpdateTest, BrokenUpdatesGiveTheirCodesAndTexts) {
    // Despite its name this is a valid list; the row "list cut short" uses its first half.
    const std::string garbage_list = PluginList({WrapperItems("w.sqz", kWrapperName)});
    // The last two fields have defaults, so only rows that need another temporary folder or a
    // damaged archive name them.
    const struct {
        const char* what;
        std::optional<std::string> list;
        oxa::result_t result;
        std::vector<std::string> texts;  // level 300, in order, each a prefix
        const char* temp = "temp";
        bool flip = false;  // a byte of the squeezed wrapper changed
    } cases[] = {
        {"no squeezed name", PluginList({{{dwc::VexDllInfoItem::kUnsqueezeName, kWrapperName},
                                          {dwc::VexDllInfoItem::kLibraryId, "5"}}}),
         code::NoPluginInfo,
         {"Incorrect data in archive with plugins information", "Error while extracting loader library from update"}},
        {"no wrapper", PluginList({{{dwc::VexDllInfoItem::kLibraryId, "16"}}}), code::NoPluginInfo,
         {"No information about VEX-Engine plugin", "Error while extracting loader library from update"}},
        {"no plug-in list", std::nullopt, code::StdException,
         {"Error while extract plugin info from update", "Error while extracting information from update"}},
        {"list cut short", garbage_list.substr(0, garbage_list.size() / 2), code::StdException,
         {"Error while extract plugin info from update"}},
        {"list of garbage", std::string("\xff\xff\xff\xff", 4), code::StdException,
         {"Error while extract plugin info from update"}},
        {"unsqueezed name leaves", PluginList({WrapperItems("w.sqz", "../evil.so")}), code::NoPluginInfo,
         {"VEX-Engine plugin file name leaves the update folders: ../evil.so"}},
        {"squeezed name leaves", PluginList({WrapperItems("../w.sqz", kWrapperName)}), code::NoPluginInfo,
         {"VEX-Engine plugin file name leaves the update folders: ../w.sqz"}},
        {"64 KiB name", PluginList({WrapperItems("w.sqz", std::string(65536, 'n'))}), code::Engine(5),
         {"Something happened while unsqueezing data from update"}},
        {"temp below a file", PluginList({WrapperItems("w.sqz", kWrapperName)}), code::Engine(5),
         {"Something happened while unsqueezing data from update",
          "Error while extracting loader library from update"},
         "a-file/temp"},
        {"flipped byte", PluginList({WrapperItems("w.sqz", kWrapperName)}), code::Engine(5),
         {"Something happened while unsqueezing data from update"}, "flipped", true},
        {"not a library", PluginList({WrapperItems("qdrlist_nix.set.keb", kWrapperName)}),
         oxa::result::UnspecifiedPlatformError,
         {"Vex engine loader interface creation failed", "Error while extracting loader library from update"}},
    };
    // A folder below a regular file cannot be created, so the row with "a-file/temp" fails while
    // unpacking.
    std::ofstream(tmp / "a-file") << "a regular file";
    // From the temporary folder "../evil.so" leads exactly here. The content is compared after all
    // rows to show that it was neither removed nor overwritten.
    std::ofstream(tmp / "evil.so") << "canary";
    auto* loader = NewLoader();
    int n = 0;
    for (const auto& c : cases) {
        tracer.Clear();
        // Each row has its own folder, "update0" onwards, so a missing list cannot be replaced by
        // the list of an earlier row.
        const fs::path update = Update(c.list, "loader_test_wrapper", "update" + std::to_string(n++));
        if (c.flip) {
            std::string bytes = Bytes(update / "w.sqz");
            // Changes a single bit in the middle of the archive; the size stays the same, so the
            // damage has to be noticed while unpacking.
            bytes[bytes.size() / 2] ^= 0x40;
            std::ofstream(update / "w.sqz", std::ios::binary | std::ios::trunc) << bytes;
        }
        const std::u16string upd = update.u16string(), dir = (tmp / c.temp).u16string();
        oxa::IObject* object = nullptr;
        // In the rows that fail while reading the list, both texts are traced before the return.
        // StdException there is the value code::Engine gives for the reader's code, not an
        // exception caught at the end.
        EXPECT_EQ(loader->CreateEngineCompiler({upd.c_str(), dir.c_str()}, &object), c.result) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
        // The traces come in this order, among the log lines of the steps.
        size_t next = 0;
        // Moves on only when the next expected text appears, so other errors may stand in between
        // but the order must hold.
        for (const auto& line : tracer.lines())
            if (next < c.texts.size() && line.level == 300 && line.text.rfind(c.texts[next], 0) == 0) ++next;
        EXPECT_EQ(next, c.texts.size()) << c.what << ": " << (next < c.texts.size() ? c.texts[next] : "");
        // Also covers the row "not a library": it unpacks the plug-in list under the wrapper's
        // name, and opening that file fails before anything is recorded.
        EXPECT_EQ(loader->instance_count(), 0u) << c.what;
    }
    EXPECT_EQ(Bytes(tmp / "evil.so"), "canary");
    // The damaged archive has a temporary folder of its own, so a file found here could only come
    // from that row.
    EXPECT_FALSE(fs::exists(tmp / "flipped" / kWrapperName));
    const std::u16string broken = tmp.path().u16string() + u"/\xD800";
    const std::u16string good = (tmp / "temp").u16string();
    oxa::IObject* object = nullptr;
    EXPECT_EQ(loader->CreateEngineCompiler({broken.c_str(), good.c_str()}, &object), code::EmptyArgument);
    EXPECT_TRUE(Traced(300, "Error during tPath string conversion"));
    // The missing result pointer is refused before the folders are looked at.
    EXPECT_EQ(loader->CreateEngineCompiler({good.c_str(), good.c_str()}, nullptr), code::EmptyArgument);
    loader->Release();
}

// Positions 4 to 10 of the second interface, one row each.
TEST_F(UpdateTest, EveryHolderOperationHandsOutItsInterface) {
    // Base rows load this copy, update rows the one unpacked into "temp"; both must be gone at the
    // end.
    const fs::path wrapper = InstallWrapper();
    const std::u16string base = Base(PluginInfo(kWrapperName, (tmp / "opt/bases").string())).u16string();
    const fs::path update = Update(PluginList({WrapperItems("w.sqz", kWrapperName)}));
    const std::u16string upd = update.u16string(), temp = (tmp / "temp").u16string();
    const BaseLocation from_base{base.c_str(), nullptr};
    const UpdateLocation from_update{upd.c_str(), temp.c_str()};
    auto* loader = NewLoader<CVexLoaderV2>(locator);
    // The operations are called through the interface, as a host would call them, while the loader
    // itself is needed for its instance count.
    IVexLoaderV2* v2 = loader;

    // Each row hands out its holder; what it holds answers the row's interface, and the holder's
    // last release gives the object back.
    auto row = [&]<typename T, typename L>(oxa::result_t (IVexLoaderV2::*operation)(const L&, IVexObjectHolder<T>**),
                                          const L& location, const char* name) {
        IVexObjectHolder<T>* holder = nullptr;
        // The interface type is deduced from the operation, so one body serves all rows and asks
        // each held object for exactly the interface its holder promises.
        ASSERT_EQ((v2->*operation)(location, &holder), code::Ok) << name;
        ASSERT_NE(holder, nullptr) << name;
        void* answered = nullptr;
        EXPECT_EQ(holder->GetObject()->QueryInterface(T::iid, &answered), 0) << name;
        static_cast<oxa::IObject*>(answered)->Release();
        // One record per row: the holder keeps the object, and the count falls to 0 only when the
        // holder ends.
        EXPECT_EQ(loader->instance_count(), 1u) << name;
        EXPECT_EQ(holder->Release(), 0u) << name;
        EXPECT_EQ(loader->instance_count(), 0u) << name;
    };
    row(&IVexLoaderV2::CreateEngineObjectHolder, from_base, "4");
    row(&IVexLoaderV2::CreateVexEngineObjectHolderEx, from_update, "5");
    row(&IVexLoaderV2::CreateQuarantineObjectHolder, from_base, "6");
    row(&IVexLoaderV2::CreateLantrelObjectHolder, from_base, "7");
    row(&IVexLoaderV2::CreateEngine531ObjectHolder, from_base, "8");
    row(&IVexLoaderV2::CreateEngine550ObjectHolder, from_base, "9");
    row(&IVexLoaderV2::CreateLantrel554ObjectHolder, from_base, "10");
    EXPECT_FALSE(Mapped(wrapper));
    EXPECT_FALSE(Mapped(tmp / "temp" / kWrapperName));

    // A wrapper whose engine lacks the older interface: the engine goes back and its library goes.
    const fs::path older = InstallWrapper("older", "loader_test_wrapper_no_531");
    // Its own file name keeps the first base intact, and its own folder keeps the two wrappers
    // apart.
    const std::u16string older_base = Base(PluginInfo(kWrapperName, (tmp / "older").string()), "older.base").u16string();
    IVexObjectHolder<vex_engine::vex_engine531::IVEXEngine>* holder = nullptr;
    // The engine is created before it turns out that it lacks the interface. The failure must
    // therefore undo a finished creation: no holder, no record and no mapped library may remain.
    EXPECT_EQ(v2->CreateEngine531ObjectHolder({older_base.c_str(), nullptr}, &holder), kNotSupportedByLoader);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(loader->instance_count(), 0u);
    EXPECT_FALSE(Mapped(older));
    loader->Release();
    // Checked after the loader ended, so it covers the holders of all rows as well as the failed
    // one.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
