/*
 * Drives the stub searcher through its factory and through CreateShinglesWriter, on success and
 * with a locator that refuses a service. The fixture supplies a counting allocator, a recording
 * tracer and a locator, and after each test it compares live objects and references with the
 * starting state. A leaked reference on an error path therefore fails a test even where the
 * returned code is right.
 */
#include "oxa_engine_rt/shingles_searcher.h"

#include <gtest/gtest.h>

#include <string>

#include "oxa/rtl/module_lock.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace darod {
namespace {

// The report of a refused tracer request: 0x8000004c is the answer LateTracerLocator gives, and
// the iid is that of the interface it withheld.
constexpr char kObjclientReport[] =
    "component/oxa/include/component/oxa/rtl/error_handling/../../rtl/objclient(103): Can't get interface. "
    "Properties:\noxa.iid=0x6ef3329b\noxa.serviceKey=0x00000000\noxa.result=0x8000004c\nCall stack:\n";

// The count covers the whole module and not one test, so expectations compare it with a baseline
// and never with zero.
int32_t LiveObjects() {
    return oxa::detail::ModuleLiveObjectCount().load();
}

// Answers the tracer only from the second request on, as a host whose tracer comes up late.
class LateTracerLocator : public vextest::oxa::HostObject<oxa::IServiceLocator> {
public:
    explicit LateTracerLocator(vextest::oxa::TestServiceLocator& inner) : inner_(inner) {}
    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t clsid, void** out) override {
        // The && stops at any other interface id, so only tracer requests advance the counter. The
        // first sees 0 and is refused; later ones go to the inner locator, which must outlive this
        // object.
        if (id == oxa::ITracer::iid && tracer_requests_++ == 0) {
            *out = nullptr;
            return static_cast<oxa::result_t>(0x8000004C);
        }
        return inner_.GetInterface(id, clsid, out);
    }

private:
    vextest::oxa::TestServiceLocator& inner_;
    int tracer_requests_ = 0;
};

class ShinglesSearcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        baseline_ = LiveObjects();
        locator_.Provide(oxa::IAllocator::iid, &allocator_);
        locator_.Provide(oxa::ITracer::iid, &tracer_);
    }
    // Runs after the test body, so each test must have released its interfaces by then. A positive
    // difference from the baseline means that an object is still alive.
    void TearDown() override {
        EXPECT_EQ(LiveObjects(), baseline_);
        EXPECT_TRUE(allocator_.balanced());
        EXPECT_EQ(tracer_.references(), 0);
        EXPECT_EQ(locator_.references(), 0);
    }

    // Releases the factory whatever the outcome, so a failed creation leaves nothing behind and a
    // successful one leaves only the instance for the caller to release.
    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, iid_t iid, void** out) {
        oxa::IObjectFactory* factory = nullptr;
        EXPECT_EQ(ShinglesSearcherModule::GetObjectFactory(locator, kShinglesSearcherClassId,
                                                           reinterpret_cast<void**>(&factory)),
                  0);
        const oxa::result_t rc = factory->CreateInstance(locator, iid, out);
        factory->Release();
        return rc;
    }

    int32_t baseline_ = 0;
    vextest::oxa::CountingAllocator allocator_;
    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::TestServiceLocator locator_;
};

TEST_F(ShinglesSearcherTest, WriterAcceptsEverythingAndStoresNothing) {
    // CreateShinglesWriter builds its path string with the engine-wide allocator, so this one is
    // installed before the call. It is a local object and is uninstalled again before the test
    // ends.
    vextest::CountingAllocator engine_allocator;
    vex_set_allocator(engine_allocator);
    ISearchWriter* writer = nullptr;
    ASSERT_EQ(CreateShinglesWriter({&locator_, "/var/bases", true}, &writer), 0);
    ASSERT_NE(writer, nullptr);
    ShingleVector shingles;
    shingles.push_back(17u);
    EXPECT_EQ(writer->AddData(shingles, 5), kSearchOk);
    EXPECT_EQ(writer->RemoveData(5), kSearchOk);
    EXPECT_EQ(writer->Commit(), kSearchOk);
    // The factory and the storage interface used during creation must be gone by now; either one
    // still held as an extra object would raise the count.
    EXPECT_EQ(LiveObjects(), baseline_ + 1) << "only the writer is left";
    EXPECT_GT(allocator_.live_blocks(), 0u) << "the object lives in the host's allocator";
    writer->Release();
    vex_set_allocator(nullptr);
    EXPECT_EQ(engine_allocator.live_blocks(), 0u);
}

TEST_F(ShinglesSearcherTest, SearcherAnswersEveryInterfaceAndFindsNothing) {
    ISearcher* searcher = nullptr;
    ASSERT_EQ(CreateInstance(&locator_, ISearcher::iid, reinterpret_cast<void**>(&searcher)), 0);
    ShingleVector query;
    ShingleVector results;
    // The vector is filled beforehand, since an empty one would stay empty even if MatchAny did
    // not touch it. The push before MatchAtLeast serves the same purpose.
    results.push_back(1u);
    results.push_back(2u);
    results.push_back(3u);
    EXPECT_EQ(searcher->MatchAny(query, results), kSearchOk);
    EXPECT_TRUE(results.empty());
    results.push_back(4u);
    EXPECT_EQ(searcher->MatchAtLeast(query, 2, results), kSearchOk);
    EXPECT_TRUE(results.empty());

    ISerializable* serializable = nullptr;
    ASSERT_EQ(searcher->QueryInterface(ISerializable::iid, reinterpret_cast<void**>(&serializable)), 0);
    EXPECT_EQ(serializable->OpenReader(u"/var/bases/lucene"), kSearchOk);
    EXPECT_EQ(serializable->Close(), kSearchOk);
    void* primary = nullptr;
    // The class inherits IObject through several interfaces, so one object has several IObject
    // addresses. A query for id 0 must give the same one whichever interface it starts from, here
    // the one reached through ISearcher.
    ASSERT_EQ(serializable->QueryInterface(0, &primary), 0);
    EXPECT_EQ(primary, static_cast<oxa::IObject*>(searcher));
    // Starts as a non-null address, so the later null check proves that the failed query wrote to
    // it.
    void* unknown = &primary;
    EXPECT_EQ(static_cast<uint32_t>(searcher->QueryInterface(0x12345678, &unknown)), 0x80000001u);
    EXPECT_EQ(unknown, nullptr);
    // The creation and the two successful queries each gave a reference to the same object, so
    // three releases are needed to destroy it.
    static_cast<oxa::IObject*>(primary)->Release();
    serializable->Release();
    searcher->Release();
}

TEST_F(ShinglesSearcherTest, UnknownClassesAndInterfaces) {
    void* out = &out;
    EXPECT_EQ(static_cast<uint32_t>(ShinglesSearcherModule::GetObjectFactory(&locator_, 0x12345678, &out)),
              0x80000043u);
    EXPECT_EQ(out, nullptr);
    out = &out;
    EXPECT_EQ(static_cast<uint32_t>(ShinglesSearcherModule::CreateFactory(&locator_, 0x12345678, &out)),
              0x80000001u);
    EXPECT_EQ(out, nullptr);
    // No pointer was handed out, so the test could not release the factory itself; the count shows
    // that CreateFactory did.
    EXPECT_EQ(LiveObjects(), baseline_) << "the factory died at once";
    out = &out;
    EXPECT_EQ(static_cast<uint32_t>(CreateInstance(&locator_, 0x12345678, &out)), 0x80000001u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ShinglesSearcherTest, RefusedTracerFailsTheCreationWithTheLocatorsAnswer) {
    vextest::oxa::TestServiceLocator refusing;
    refusing.Provide(oxa::IAllocator::iid, &allocator_);
    // Creation needs both services. The allocator is available here and the tracer is not, and the
    // locator's own code must reach the caller unchanged.
    refusing.Fail(oxa::ITracer::iid, static_cast<oxa::result_t>(0x8000004C));
    void* out = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(CreateInstance(&refusing, ISearcher::iid, &out)), 0x8000004Cu);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LiveObjects(), baseline_);
    EXPECT_EQ(allocator_.references(), 0) << "the references taken are given back";

    vextest::oxa::TestServiceLocator no_allocator;
    no_allocator.Fail(oxa::IAllocator::iid, static_cast<oxa::result_t>(0x80000043));
    no_allocator.Provide(oxa::ITracer::iid, &tracer_);
    EXPECT_EQ(static_cast<uint32_t>(CreateInstance(&no_allocator, ISearcher::iid, &out)), 0x80000043u);
    EXPECT_TRUE(tracer_.lines().empty()) << "a missing allocator is not traced";
}

TEST_F(ShinglesSearcherTest, LateTracerTracesTheConstructionFailure) {
    // The constructor makes the first tracer request and fails on the refusal. Reporting that
    // failure makes a second request, which is granted, so this is the setup in which the
    // construction error leaves a trace line.
    LateTracerLocator late(locator_);
    void* out = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(CreateInstance(&late, ISearcher::iid, &out)), 0x8000004Cu);
    ASSERT_EQ(tracer_.lines().size(), 1u);
    // One of the two spaces after the colon belongs to the prefix, the other is the separator put
    // between prefix and text.
    EXPECT_EQ(tracer_.lines()[0].text,
              std::string("Exception during object construction:  ") + kObjclientReport);
    EXPECT_EQ(late.references(), 0);
}

TEST_F(ShinglesSearcherTest, FailuresOfTheWriterAreLogged) {
    vextest::oxa::TestServiceLocator no_allocator;
    no_allocator.Fail(oxa::IAllocator::iid, static_cast<oxa::result_t>(0x80000043));
    vextest::LogCapture log;
    ISearchWriter* writer = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(CreateShinglesWriter({&no_allocator, "/var/bases", true}, &writer)),
              0x80000043u);
    EXPECT_EQ(writer, nullptr);
    // The log prints the code as a signed decimal: 0x80000043 is -2147483648 + 67, which gives
    // -2147483581.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "CreateShinglesWriter: can't create shingles searcher instance,result = -2147483581"});

    log.Clear();
    // The byte 0xFF never occurs in UTF-8, so the conversion fails after the object and its
    // storage interface already exist. TearDown then confirms that both were released on this
    // path.
    EXPECT_EQ(static_cast<uint32_t>(CreateShinglesWriter({&locator_, "/var/\xFF", true}, &writer)),
              0x80000046u);
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"CreateShinglesWriter: can't convert string,result = -2147483578"});
}

// A separator is added only where one is needed: none after a slash or a backslash, and none for
// an empty directory. The bytes C3 A9 show real decoding, two UTF-8 bytes becoming the single unit
// U+00E9.
TEST(ShinglesIndexPathTest, JoinsTheBasesDirectoryWithLucene) {
    vextest::CountingAllocator allocator;
    struct Case {
        const char* directory;
        oxa::result_t result;
        std::u16string path;
    };
    const Case cases[] = {
        {"/var/bases/", 0, u"/var/bases/lucene"},
        {"/var/bases", 0, u"/var/bases/lucene"},
        {"c:\\bases\\", 0, u"c:\\bases\\lucene"},
        {"", 0, u"lucene"},
        {"/var/caf\xC3\xA9", 0, u"/var/caf\u00E9/lucene"},
        {"/var/\xFF", static_cast<oxa::result_t>(0x80000046), u"unchanged"},
    };
    for (const Case& c : cases) {
        // The preset text makes a failed conversion visible: the row with the invalid byte expects
        // it back untouched, while the successful rows expect it replaced and not extended.
        oxa::u16string_t path(u"unchanged");
        EXPECT_EQ(MakeShinglesIndexPath(TEString<char>(allocator, c.directory, -1), path), c.result)
            << c.directory;
        EXPECT_EQ(std::u16string(path.data(), path.size()), c.path) << c.directory;
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
}  // namespace darod
