/*
 * Drives the wrapper's engine, compiler, database and list objects through their interfaces, made
 * the way a loader makes them. The usual path is Init on an engine, a load of a base written into
 * the temporary folder, then reads of zones, options or lists from the resulting database. Engine
 * and compiler share state inside the process, so the order in which objects are initialised and
 * released is part of what is tested. References must be gone before the base TearDown runs,
 * because it expects an unloadable module and no live allocator blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "DataBase.h"
#include "Lists.h"
#include "VEXEngineCalls.h"
#include "wrapper_fixture.h"

namespace {

using namespace vex_engine;
namespace fs = std::filesystem;
using wrappertest::Host;
using wrappertest::WrapperTest;

// The assertions on the database depend on this order and these weights: list_type 1 is read back
// through GetDNSBL and list_type 2 through GetSURBL, with indexes starting at 0. The third option
// leaves out min and max, so optional keys are covered as well.
constexpr char kConfig[] = R"(
OptionsDefault = {
  {key = "first", id = 1, default = 5, min = 0, max = 10, default_str = "five"},
  {key = "second", id = 2, default = 7, min = 1, max = 9},
  {key = "third", id = 3, default = 2, default_str = "x"},
}
RBLS = {
  {list_type = 1, {zone = "bl.example", weight = 3}, {zone = "bl2.example", weight = 1}},
  {list_type = 2, {zone = "surbl.example", weight = 4}},
}
)";

// The address block holds 0x0A000001, which is 10.0.0.1. CheckReputation is later expected to find
// that address and to miss its neighbour 10.0.0.2.
vextest::BaseBuilder ListsBase() {
    vextest::BaseBuilder base;
    base.RuleChunks({kConfig}).Section(0x900000, vextest::BaseBuilder::AddressBlock({0x0A000001}, {}));
    return base;
}

using Engine590 = oxa::RefPtr<vex_engine590::IVEXEngine>;
using DataBase590 = oxa::RefPtr<vex_engine590::IVEXDataBase>;

class EngineObjects : public WrapperTest {
protected:
    // A failed load is recorded but does not stop the test, and the returned pointer may then be
    // empty. A caller that goes on to use the database should assert on it first, as
    // DataBaseObject::SetUp does.
    DataBase590 Load(vex_engine590::IVEXEngine* engine, const std::u16string& base) {
        DataBaseLoadPaths paths{base.c_str(), nullptr};
        DataBase590 database;
        EXPECT_EQ(engine->LoadDataBaseEx(nullptr, &paths, database.Out()), 0u);
        return database;
    }

    // Matches a substring in lines of whatever level, whereas the fixture's Lines() returns whole
    // texts of one level.
    bool Traced(const std::string& text) const {
        for (const auto& line : host_.tracer.lines())
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(EngineObjects, InitSharesTheStateOnOneFolderAndAllocator) {
    const std::u16string s = Dir("s");
    const std::u16string t = Dir("t");
    Engine590 engine = Engine(host_);
    EXPECT_EQ(engine->Init(s.c_str()), kOk);
    // A trailing slash still names the same folder, so a repeated Init succeeds. The different
    // folder t is refused below, while the state for s is in use.
    EXPECT_EQ(engine->Init((s + u"/").c_str()), kOk);
    auto compiler = Compiler(host_);
    EXPECT_EQ(compiler->Init(s.c_str()), kOk);
    EXPECT_EQ(compiler->Init(t.c_str()), kEngineInit);
    EXPECT_TRUE(Traced("VEX Engine has already been created with different service dir directory"));

    Host other;
    Engine590 second = Engine(other);
    EXPECT_EQ(second->Init(nullptr), kInvalidArgument);
    // The failed Init on the second host must not take over process-wide tracing, so the first
    // host's tracer is still the one in place.
    EXPECT_EQ(GetProcessTracer(), &host_.tracer);
    // Out-of-range levels are accepted too: even 0xFFFFFFFF returns kOk. The fixture's TearDown
    // puts the level back for the next test.
    for (uint32_t level : {0u, 7u, 0xFFFFFFFFu})
        EXPECT_EQ(engine->SetLogLevel(level), kOk);
    EXPECT_EQ(compiler->SetLogLevel(3), kOk);
}

TEST_F(EngineObjects, TheDefaultBaseOpensThroughTheLoadersRecord) {
    const fs::path copy = dir_ / "vex-default.base";
    // The plug-in information is given to a copy, so the shared default base stays as it is for
    // other tests.
    fs::copy_file(VEX_DEFAULT_BASE, copy);
    wrappertest::GivePluginInformation(copy);
    // The allocator record and the globals that point to it are declared before the engine, so
    // they are destroyed after it and stay valid for its whole life.
    VEXAllocator record = MakeOxaAllocatorRecord(&host_.allocator);
    const EngineGlobalsRecord globals{&record, OxaTraceWrite, &host_.tracer};
    auto engine = Make<vex_engine550::IVEXEngine>(kEngineClassId, host_, &globals);
    EXPECT_EQ(engine->SetLogLevel(VEX_LOG_ERROR), kOk);
    EXPECT_EQ(engine->Init(Dir("s").c_str()), kOk);
    const std::u16string path = copy.u16string();
    DataBaseLoadPaths paths{path.c_str(), nullptr};
    oxa::RefPtr<vex_engine550::IVEXDataBase> database;
    ASSERT_EQ(engine->LoadDataBaseEx(nullptr, &paths, database.Out()), 0u);
    oxa::RefPtr<vex_engine550::IVEXDataBase> asked;
    EXPECT_EQ(database->QueryInterface(0x9e3c0aa6, asked.OutVoid()), 0);
    oxa::string_t zone;
    int32_t weight = 0;
    EXPECT_EQ(database->GetDNSBL(0, &zone, &weight), kOk);
    EXPECT_EQ(zone.str(), "dnsbl.vex.test");
    EXPECT_EQ(weight, 95);
}

TEST_F(EngineObjects, LoadingGivesTheSlotsInterfaceOrTheEngineCode) {
    Engine590 engine = Engine(host_);
    ASSERT_EQ(engine->Init(Dir("s").c_str()), kOk);
    const std::u16string base = Base(vextest::BaseBuilder());
    DataBaseLoadPaths paths{base.c_str(), nullptr};
    {
        oxa::RefPtr<vex_engine531::IVEXDataBase> database;
        ASSERT_EQ(engine->LoadDataBaseEx(nullptr, &paths, database.Out()), 0u);
        oxa::RefPtr<vex_engine531::IVEXDataBase> asked;
        EXPECT_EQ(database->QueryInterface(0x21c93f22, asked.OutVoid()), 0);
        EXPECT_EQ(asked.get(), database.get());
    }
    // Taken after the inner database is released but with the engine still alive. The value need
    // not be zero; the failed loads below only have to leave it unchanged, which shows that they
    // left no object behind.
    const uint32_t unload = oxa::CanUnloadModule();
    const std::u16string old = Base(vextest::BaseBuilder().Version(6, 1, 1, 26), "old.base");
    DataBaseLoadPaths old_paths{old.c_str(), nullptr};
    oxa::RefPtr<IVEXDataBase> none;
    EXPECT_EQ(engine->LoadDataBaseEx(nullptr, &old_paths, none.Out()), kInvalidData);
    EXPECT_FALSE(none);
    EXPECT_EQ(oxa::CanUnloadModule(), unload);

    // Cleared first, so the empty check below proves that refused arguments are reported by return
    // code alone, without a trace line.
    host_.tracer.Clear();
    DataBaseLoadPaths no_path{nullptr, nullptr};
    EXPECT_EQ(engine->LoadDataBaseEx(nullptr, &no_path, none.Out()), kInvalidArgument);
    EXPECT_EQ(engine->LoadDataBaseEx(nullptr, nullptr, none.Out()), kInvalidArgument);
    EXPECT_TRUE(host_.tracer.lines().empty());
    // Makes an allocation fail inside the load. The std::bad_alloc must not cross the interface:
    // it comes back as kNoMemory with exactly one line at level 300, the default level of Lines().
    host_.allocator.FailAt(1);
    EXPECT_EQ(engine->LoadDataBaseEx(nullptr, &paths, none.Out()), kNoMemory);
    EXPECT_EQ(Lines(), std::vector<std::string>{"Exception in (LoadDataBaseEx), content (std::bad_alloc)"});
    EXPECT_EQ(oxa::CanUnloadModule(), unload);
}

TEST_F(EngineObjects, FileInformationGivesTheBaseTimestampOnlyOnSuccess) {
    Engine590 engine = Engine(host_);
    ASSERT_EQ(engine->Init(Dir("s").c_str()), kOk);
    const std::u16string base = Base(vextest::BaseBuilder());
    uint64_t time = 0;
    EXPECT_EQ(engine->GetDBFileInfo(base.c_str(), &time), kOk);
    EXPECT_EQ(time, 1700000000u);
    // A marker value: after the failed call it must still be 42, so a caller may keep an earlier
    // timestamp when the file cannot be read.
    time = 42;
    const std::u16string missing = (dir_ / "missing.base").u16string();
    EXPECT_TRUE(Failed(engine->GetDBFileInfo(missing.c_str(), &time)));
    EXPECT_EQ(time, 42u);
    EXPECT_EQ(engine->GetDBFileInfo(nullptr, &time), kInvalidArgument);
    // 0xD800 is a high surrogate with no low surrogate after it, so the path is not valid UTF-16.
    // The framework's own InvalidArgument code is expected here, cast to the wrapper's result
    // type.
    const char16_t broken[] = {u'/', char16_t(0xD800), 0};
    EXPECT_EQ(engine->GetDBFileInfo(broken, &time),
              static_cast<method_result_t>(oxa::result::InvalidArgument));
}

TEST_F(EngineObjects, CompilingWithoutLibraryFolderIsRefused) {
    auto compiler = Compiler(host_);
    ASSERT_EQ(compiler->Init(Dir("s").c_str()), kOk);
    const std::u16string dir = Dir("update");
    // The null second entry is the library folder that the trace message calls out_dll_dir_path.
    // The first flag is 1, and the message ties the refusal to shared mode.
    const CompilePaths paths{dir.c_str(), nullptr, dir.c_str(), dir.c_str(), u""};
    const CompileFlags flags{1, 0};
    EXPECT_EQ(compiler->CompileDataBase(nullptr, &paths, &flags), kInvalidArgument);
    EXPECT_TRUE(Traced("Argument out_dll_dir_path == NULL. It is not valid when shared mode"));
    EXPECT_EQ(compiler->CompileDataBase(nullptr, nullptr, &flags), kInvalidArgument);
    EXPECT_EQ(compiler->CompileDataBase(nullptr, &paths, nullptr), kInvalidArgument);
}

TEST_F(EngineObjects, ReleasingTheCompilerLeavesTheEnginesState) {
    const std::u16string s = Dir("s");
    Engine590 engine = Engine(host_);
    auto compiler = Compiler(host_);
    ASSERT_EQ(engine->Init(s.c_str()), kOk);
    ASSERT_EQ(compiler->Init(s.c_str()), kOk);
    // The compiler is the last to join the shared state and the first to leave. The load that
    // follows shows that its release did not close what the engine still uses.
    compiler.Reset();
    engine->SetLogLevel(VEX_LOG_DEBUG);
    const std::u16string base = Base(vextest::BaseBuilder());
    DataBase590 database = Load(engine.get(), base);
    // The traced path is the Init folder followed by "/.", so the comparison has to include that
    // ending.
    EXPECT_TRUE(Traced("Database params, saved in object. Service path: " + (dir_ / "s").string() + "/."));
    database.Reset();
    engine.Reset();

    // With the database and both earlier objects gone, the shared state is gone too. A new engine
    // can therefore take folder t, which would be refused while folder s was in use.
    Engine590 next = Engine(host_);
    EXPECT_EQ(next->Init(Dir("t").c_str()), kOk);
}

// A tracer that frees itself with its last reference, so that a line reaching it afterwards is a
// use after free.
class OwnTracer : public oxa::ITracer {
public:
    explicit OwnTracer(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
        // The count is copied to a local because the member no longer exists once the object has
        // deleted itself.
        const uint32_t now = --references_;
        if (now == 0)
            delete this;
        return now;
    }
    // Answers the base id 0 and its own id. A successful query adds a reference that the caller
    // must release; a failed one clears the output and adds none.
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        *out = id == 0 || id == iid ? this : nullptr;
        if (*out == nullptr)
            return oxa::result::InterfaceNotSupported;
        AddRef();
        return 0;
    }
    // The extra zeroed byte keeps the text terminated even if all size bytes are written, because
    // CommitRecord reads the buffer as a C string. The buffer belongs to the writer until
    // CommitRecord frees it.
    oxa::result_t OpenRecord(int32_t, char** buffer, size_t size) override {
        *buffer = static_cast<char*>(calloc(size + 1, 1));
        return 0;
    }
    void CommitRecord(char* buffer, size_t) override {
        lines_->push_back(buffer);
        free(buffer);
    }

private:
    // Private, so outside code cannot delete the tracer or put it on the stack; it goes away only
    // through Release.
    virtual ~OwnTracer() = default;
    // Shared with the test, so the lines can still be read after the tracer has deleted itself.
    std::shared_ptr<std::vector<std::string>> lines_;
    // The initial reference belongs to the creator, and the test gives it up with own->Release().
    uint32_t references_ = 1;
};

TEST_F(EngineObjects, TheProcessTracerOutlivesTheObjectThatGaveIt) {
    auto lines = std::make_shared<std::vector<std::string>>();
    OwnTracer* own = new OwnTracer(lines);
    // Pairs the other engine's allocator with a different tracer. The same allocator and folder
    // let the second engine join the existing state, while its tracer becomes the one the process
    // writes to.
    vextest::oxa::TestServiceLocator locator;
    locator.Provide(oxa::IAllocator::iid, &host_.allocator);
    locator.Provide(oxa::ITracer::iid, own);

    const std::u16string s = Dir("s");
    Engine590 staying = Engine(host_);
    ASSERT_EQ(staying->Init(s.c_str()), kOk);
    {
        uint32_t rc = 0;
        oxa::RefPtr<oxa::IObject> object = vextest::oxa::CreateAsLoader(
            GetObjectFactory, SetParent, &locator, kEngineClassId, nullptr, nullptr, &rc);
        ASSERT_TRUE(object);
        oxa::RefPtr<vex_engine590::IVEXEngine> giving;
        ASSERT_EQ(oxa::Query(object.get(), giving), 0);
        object.Reset();
        ASSERT_EQ(giving->Init(s.c_str()), kOk);
        own->Release();  // from here the engine's and the process's references keep it
    }
    const std::u16string missing = (dir_ / "missing.base").u16string();
    DataBaseLoadPaths paths{missing.c_str(), nullptr};
    DataBase590 none;
    // The engine that supplied the tracer is already released. The failed load on the remaining
    // engine must still write a line, and that line has to arrive in the supplied tracer, not in
    // the host's own.
    EXPECT_TRUE(Failed(staying->LoadDataBaseEx(nullptr, &paths, none.Out())));
    EXPECT_FALSE(lines->empty());
}

class DataBaseObject : public EngineObjects {
protected:
    void SetUp() override {
        engine_ = Engine(host_);
        ASSERT_EQ(engine_->Init(Dir("s").c_str()), kOk);
        database_ = Load(engine_.get(), Base(ListsBase()));
        ASSERT_TRUE(database_);
    }
    // The members would otherwise live until the fixture is destroyed, which is after the base
    // TearDown has checked for live blocks and an unloadable module. They must be released before
    // that call.
    void TearDown() override {
        database_.Reset();
        engine_.Reset();
        EngineObjects::TearDown();
    }

    Engine590 engine_;
    DataBase590 database_;
};

TEST_F(DataBaseObject, AnswersEveryVersionWithOnePointer) {
    for (oxa::iid_t id : {0u, 0xc96f951bu, 0x21c93f22u, 0x9e3c0aa6u, 0x623278aau, 0xdbc9a342u}) {
        void* out = nullptr;
        EXPECT_EQ(database_->QueryInterface(id, &out), 0) << std::hex << id;
        EXPECT_EQ(out, static_cast<void*>(database_.get()));
        // Balances the reference taken by the successful query, so the loop leaves the count as it
        // found it.
        database_->Release();
    }
    // Starts non-null, so the check below proves that a failed query clears the output.
    void* out = &out;
    EXPECT_EQ(database_->QueryInterface(0x6794ad3, &out), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SetParent(database_.get(), nullptr), kEngineFailure);
}

TEST_F(DataBaseObject, ZonesOptionsVersionsAndReputation) {
    int32_t count = 0, weight = 0;
    ASSERT_EQ(database_->GetDNSBLCount(&count), kOk);
    EXPECT_EQ(count, 2);
    oxa::string_t zone;
    ASSERT_EQ(database_->GetDNSBL(1, &zone, &weight), kOk);
    EXPECT_EQ(zone.str(), "bl2.example");
    EXPECT_EQ(weight, 1);
    ASSERT_EQ(database_->GetSURBLCount(&count), kOk);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(database_->GetSURBL(0, &zone, &weight), kOk);
    EXPECT_EQ(zone.str(), "surbl.example");
    EXPECT_EQ(weight, 4);
    // Index 2 is one past the two configured zones. The result is kEngineFailure with a non-zero
    // low byte, so callers must compare with that byte masked off. The zone text keeps its earlier
    // value.
    const method_result_t beyond = database_->GetDNSBL(2, &zone, &weight);
    EXPECT_EQ(beyond & 0xFFFFFF00u, kEngineFailure);
    EXPECT_NE(beyond, kEngineFailure);
    EXPECT_EQ(zone.str(), "surbl.example");

    oxa::vector_t<FilterOption> options;
    // Five entries, one of them filled, go in and three come out: the call replaces the vector's
    // content and does not append to it.
    options.resize(5);
    options[4].key.assign("surplus", 7);
    ASSERT_EQ(database_->GetFilterOptions(&options), kOk);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].key.str(), "first");
    EXPECT_EQ(options[0].default_str.str(), "five");
    EXPECT_EQ(options[0].max, 10);
    EXPECT_EQ(options[1].min, 1);
    EXPECT_EQ(options[2].id, 3);

    EngineVersionInfo version;
    ASSERT_EQ(database_->GetVersion(&version), kOk);
    // Version 6.1.1 gives 6 * 100 + 1 * 10 + 1 = 611.
    EXPECT_EQ(version.major * 100 + version.minor * 10 + version.crfix, 611u);
    oxa::string_t plugins;
    ASSERT_EQ(database_->GetPluginsVersion(&plugins), kOk);
    EXPECT_NE(plugins.str().find("6.1.1.27"), std::string::npos);
    uint64_t timestamp = 0;
    EXPECT_EQ(database_->GetDBInfo(&timestamp), kOk);
    EXPECT_EQ(timestamp, 1700000000u);

    // Starts at -1, a value neither answer uses, so an output left unwritten would show.
    int32_t listed = -1;
    EXPECT_EQ(database_->CheckReputation("10.0.0.1", 0, &listed), kOk);
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(database_->CheckReputation("10.0.0.2", 0, &listed), kOk);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(database_->GetDBInfo(nullptr), kInvalidArgument);
}

TEST_F(DataBaseObject, OutlivesTheEngineThatOpenedIt) {
    engine_.Reset();
    int32_t count = 0;
    EXPECT_EQ(database_->GetDNSBLCount(&count), kOk);
    // The database alone keeps the module loaded after the engine is released; dropping it brings
    // the value to 0.
    EXPECT_EQ(oxa::CanUnloadModule(), 1u);
    database_.Reset();
    EXPECT_EQ(oxa::CanUnloadModule(), 0u);
}

// A host list that hands out another list's block with its last byte flipped.
class FlippedList : public vextest::oxa::HostObject<IVexOxaList> {
public:
    // Flips the lowest bit of the last byte, so the size stays right and only the content is
    // wrong. The block must not be empty.
    explicit FlippedList(std::string block) : block_(std::move(block)) { block_.back() ^= 1; }
    method_result_t GetListData(const void** data, uint64_t* size) override {
        *data = block_.data();
        *size = block_.size();
        return kOk;
    }

private:
    std::string block_;
};

TEST_F(DataBaseObject, IPListsMoveTheirBlocks) {
    oxa::RefPtr<ISimpleVEXList> list;
    ASSERT_EQ(database_->CreateIPList(nullptr, list.Out()), kOk);
    ASSERT_EQ(list->Add("10.0.0.0/8"), kOk);
    void* copy = nullptr;
    uint64_t size = 0;
    // GetData hands out a copy that the caller frees, here through the host's allocator although
    // null was passed. GetListData below lends the list's own block instead, hence the two
    // different pointers of equal size.
    ASSERT_EQ(list->GetData(nullptr, &copy, &size), kOk);
    ASSERT_GE(size, 40u);
    const std::string block(static_cast<const char*>(copy), size);
    oxa::RefPtr<IVexOxaList> common;
    ASSERT_EQ(oxa::Query(list.get(), common), 0);
    const void* kept = nullptr;
    uint64_t kept_size = 0;
    ASSERT_EQ(common->GetListData(&kept, &kept_size), kOk);
    EXPECT_NE(kept, copy);
    EXPECT_EQ(kept_size, size);
    host_.allocator.Free(copy);
    // Once its data has been handed out, the list refuses additions. The lent block therefore
    // keeps its address and size.
    EXPECT_TRUE(Failed(list->Add("192.168.0.0/16")));
    const void* again = nullptr;
    ASSERT_EQ(common->GetListData(&again, &kept_size), kOk);
    EXPECT_EQ(again, kept);
    EXPECT_EQ(kept_size, size);
    EXPECT_EQ(list->GetData(nullptr, nullptr, &size), kInvalidArgument);

    oxa::RefPtr<ISimpleVEXList> fresh;
    ASSERT_EQ(database_->CreateIPList(&host_.allocator, fresh.Out()), kOk);
    EXPECT_EQ(fresh->SetData(block.data(), block.size()), kOk);
    // A list takes a block only once; the second SetData is refused even with identical bytes.
    EXPECT_EQ(fresh->SetData(block.data(), block.size()), 0xA0000005u);
    oxa::RefPtr<ISimpleVEXList> short_one;
    ASSERT_EQ(database_->CreateIPList(nullptr, short_one.Out()), kOk);
    // One byte below the 40 that an exported block is expected to have at least, so the size alone
    // gets it refused.
    EXPECT_EQ(short_one->SetData(block.data(), 39), kInvalidArgument);

    void* out = &out;
    EXPECT_EQ(list->QueryInterface(IWeightBasedVEXList::iid, &out), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
    oxa::RefPtr<ISimpleVEXList> simple;
    ASSERT_EQ(oxa::Query(common.get(), simple), 0);
    EXPECT_EQ(simple.get(), list.get());
    oxa::RefPtr<IWeightBasedVEXList> zones;
    ASSERT_EQ(database_->CreateDNSBLList(nullptr, zones.Out()), kOk);
    EXPECT_EQ(zones->Add("zone.example", 3), kOk);
    EXPECT_EQ(database_->CreateIPList(nullptr, nullptr), kInvalidArgument);

    // A check's engine list: none for no host list; a refused block stops the check.
    auto* db = static_cast<CVEXDataBase*>(static_cast<vex_engine590::IVEXDataBase*>(database_.get()));
    VEXAllocator record = MakeOxaAllocatorRecord(&host_.allocator);
    // The handle starts as its own address, a recognisable non-null value. Without a host list the
    // import succeeds and must leave it untouched.
    void* handle = &handle;
    EXPECT_EQ(ImportIPList(&record, db->GetHandle(), nullptr, &handle), kOk);
    EXPECT_EQ(handle, &handle);
    FlippedList flipped(block);
    EXPECT_EQ(ImportIPList(&record, db->GetHandle(), &flipped, &handle), kInvalidData);
    // A refused block still leaves a list in the handle, so the caller has to destroy it on this
    // failure as well as on success.
    ASSERT_NE(handle, nullptr);
    VEXIPListDestroy(handle);
    // Shows that the import gave back whatever references it took on the host's list, even though
    // it failed.
    EXPECT_EQ(flipped.references(), 0);
    EXPECT_EQ(ImportIPList(&record, db->GetHandle(), common.get(), &handle), kOk);
    VEXIPListDestroy(handle);
}

}  // namespace
