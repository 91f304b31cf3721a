/*
 * Follows trace text from its writers to the host's tracer. The first tests cover the wrapper that
 * puts a prefix before each record and the locator that hands it out, including their construction
 * errors. The rest cover the holder that installs a logger in the checking library's global
 * channel and the logger itself. Recording tracers keep the sizes, levels and texts they receive,
 * and most checks read those.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <boost/exception/get_error_info.hpp>

#include "ap/trace.h"
#include "internal/helpers/exception/logic_error.h"
#include "internal/helpers/service_locator/service_locator_socks.h"
#include "internal/helpers/tracer/ap_trace_logger.h"
#include "internal/helpers/tracer/tracer_holder.h"
#include "internal/helpers/tracer/tracer_socks.h"
#include "oxa/rtl/exceptions.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/trace/control_tracer.h"

namespace {

using cf::services::ApTraceLogger;
using cf::services::anti_phishing::heuristic::TracerHolder;

// The host a module object is made in: an allocator and a tracer behind a locator.
struct Host {
    // The locator is declared last and so destroyed first, while the allocator it provides still
    // exists. The tracer is borrowed and must outlive this object.
    explicit Host(oxa::ITracer* t) : tracer(t) {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, tracer);
    }
    vextest::oxa::CountingAllocator allocator;
    oxa::ITracer* tracer;
    vextest::oxa::TestServiceLocator locator;
};

// Opens, fills and commits one record. It never enlarges, so the text must fit in 512 bytes; no
// terminator is written, as the length goes to the commit. A failed assertion leaves only this
// helper, not the calling test.
void Write(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    char* record = nullptr;
    ASSERT_EQ(tracer->OpenRecord(level, &record, 512), 0);
    std::memcpy(record, text.data(), text.size());
    tracer->CommitRecord(record, text.size());
}

// The prefix is 21 characters plus a tab, 22 in all, so requests for 512 and 1024 bytes reach the
// host as 534 and 1046.
TEST(TracerSocks, ReservesRoomForThePrefixAndWritesItBeforeEveryLine) {
    vextest::oxa::RecordingTracer host_tracer;
    {
        Host host(&host_tracer);
        const oxa::RefPtr<oxa::ITracer> socks = cf::TracerSocks::Create(&host.locator, "anti_phishing_service", '\t');
        char* record = nullptr;
        ASSERT_EQ(socks->OpenRecord(700, &record, 512), 0);
        std::memcpy(record, "grown ", 6);
        // Growing finds the host's record 22 bytes before ours.
        ASSERT_EQ(socks->OpenRecord(1000, &record, 1024), 0);
        // Written after the six bytes of "grown ", which must have survived the enlargement. The
        // caller's length is 6 + 4 = 10, without the prefix.
        std::memcpy(record + 6, "line", 4);
        socks->CommitRecord(record, 10);
        const auto calls = host_tracer.open_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].size, 534u);
        EXPECT_TRUE(calls[1].enlargement);
        EXPECT_EQ(calls[1].size, 1046u);
        EXPECT_EQ(host_tracer.texts(), std::vector<std::string>{"anti_phishing_service\tgrown line"});

        // Starts as a non-null value so that the check below proves a failed query clears it.
        void* other = reinterpret_cast<void*>(1);
        EXPECT_EQ(static_cast<uint32_t>(socks->QueryInterface(0x12345678, &other)), 0x80000001u);
        EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(host_tracer.references(), 0);
}

class CommitSpy : public vextest::oxa::HostObject<oxa::ITracer> {
public:
    MOCK_METHOD(oxa::result_t, OpenRecord, (int32_t, char**, size_t), (override));
    MOCK_METHOD(void, CommitRecord, (char*, size_t), (override));
};

// The prefix "p" and tab would add 2 to the length. With no record to write into, the length must
// stay 7, and the strict argument match shows that it does.
TEST(TracerSocks, ForwardsACommitOfANullRecordUnchanged) {
    CommitSpy spy;
    Host host(&spy);
    const auto socks = cf::TracerSocks::Create(&host.locator, "p", '\t');
    EXPECT_CALL(spy, CommitRecord(nullptr, 7u));
    socks->CommitRecord(nullptr, 7);
}

TEST(FactoryLocator, HandsOutThePrefixingTracerAndTheHostForTheRest) {
    vextest::oxa::RecordingTracer host_tracer;
    {
        Host host(&host_tracer);
        const auto locator = cf::CreateFactoryLocator(&host.locator);
        // The null output is refused before the id is looked at, even for the tracer that the
        // locator could supply.
        EXPECT_EQ(static_cast<uint32_t>(locator->GetInterface(oxa::ITracer::iid, 0, nullptr)), 0x80000046u);

        oxa::RefPtr<oxa::IServiceLocator> self;
        ASSERT_EQ(oxa::GetService(locator.get(), self), 0);
        // The locator interface yields the host, not the wrapper that was asked.
        EXPECT_EQ(self.get(), &host.locator);
        oxa::RefPtr<oxa::IAllocator> allocator;
        ASSERT_EQ(oxa::GetService(locator.get(), allocator), 0);
        EXPECT_EQ(allocator.get(), &host.allocator);
        oxa::RefPtr<oxa::ITracer> tracer;
        ASSERT_EQ(oxa::GetService(locator.get(), tracer), 0);
        Write(tracer.get(), 700, "hello");
        EXPECT_EQ(host_tracer.texts(), std::vector<std::string>{"anti_phishing_service\thello"});

        void* other = reinterpret_cast<void*>(1);
        // The tracer is a service obtained through GetInterface, not an interface of the locator
        // object, so querying the object for it fails.
        EXPECT_EQ(static_cast<uint32_t>(locator->QueryInterface(oxa::ITracer::iid, &other)), 0x80000001u);
        EXPECT_EQ(other, nullptr);
        EXPECT_THROW(cf::CreateFactoryLocator(nullptr), oxa::CheckFailedException);
    }
    EXPECT_EQ(host_tracer.references(), 0);
}

// An empty and a null prefix give the same error. Each case must carry its description, the
// InvalidArgument result and the function name "Create".
TEST(Socks, MissingPartsAreLogicErrors) {
    vextest::oxa::RecordingTracer host_tracer;
    Host host(&host_tracer);
    const struct {
        std::function<void()> create;
        const char* description;
    } cases[] = {
        {[&] { cf::TracerSocks::Create(&host.locator, "", '\t'); }, "What do you need these socks for without prefix?"},
        {[&] { cf::TracerSocks::Create(&host.locator, nullptr, '\t'); }, "What do you need these socks for without prefix?"},
        {[&] { cf::ServiceLocatorSocks<oxa::ITracer>::Create(nullptr, &host_tracer); },
         "ServiceLocatorSocks::Create(): service locator requiered"},
        {[&] { cf::ServiceLocatorSocks<oxa::ITracer>::Create(&host.locator, nullptr); },
         "ServiceLocatorSocks::Create(): what is these socks about without interface?"},
    };
    for (const auto& c : cases) {
        try {
            c.create();
            ADD_FAILURE() << "created: " << c.description;
        } catch (const cf::helpers::LogicError& e) {
            EXPECT_EQ(*boost::get_error_info<cf::helpers::except_info::Description_>(e), c.description);
            EXPECT_EQ(static_cast<uint32_t>(*boost::get_error_info<cf::helpers::except_info::ResultT_>(e)), 0x80000046u);
            EXPECT_STREQ(*boost::get_error_info<boost::throw_function>(e), "Create");
        }
    }

    // A host without an allocator: the construction failure is traced and thrown as a system exception.
    vextest::oxa::TestServiceLocator bare;
    // The tracer is present so that the failure can still be reported; only the allocator is
    // lacking.
    bare.Provide(oxa::ITracer::iid, &host_tracer);
    EXPECT_THROW(cf::TracerSocks::Create(&bare, "p", '\t'), oxa::SystemException);
    ASSERT_FALSE(host_tracer.texts().empty());
    // rfind with position 0 can match only at the start, so this tests for a leading prefix.
    EXPECT_EQ(host_tracer.texts().back().rfind("Exception during object construction: ", 0), 0u);
}

// The level is 700, so Info at 700 is enabled and Debug at 800 is not.
TEST(TracerHolder, OneHolderLivesAndInstallsTheLoggerWhileItDoes) {
    vextest::trace::ControlTracer first(700);
    vextest::oxa::RecordingTracer second;
    {
        const auto holder = TracerHolder::Get(&first);
        // While a holder lives, the second tracer is ignored; its reference count is still 0 at
        // the end.
        EXPECT_EQ(TracerHolder::Get(&second), holder);
        EXPECT_TRUE(ap::trace_channel().IsEnabled(ap::Info));
        EXPECT_FALSE(ap::trace_channel().IsEnabled(ap::Debug));
        AP_TRACE(ap::Warning) << "lexicon " << 3;
        EXPECT_EQ(first.texts(), std::vector<std::string>{"lexicon 3"});
    }
    // The last shared pointer went with the scope, and the logger with it.
    EXPECT_FALSE(ap::trace_channel().IsEnabled(ap::Info));
    EXPECT_EQ(first.references(), 0);
    EXPECT_EQ(second.references(), 0);
    // Comes after the holder has died: with one alive, Get would return it without looking at the
    // argument.
    EXPECT_THROW(TracerHolder::Get(nullptr), oxa::CheckFailedException);
}

TEST(ApTraceLogger, WritesEachKindAtItsLevelAndGrowsLongTexts) {
    vextest::oxa::RecordingTracer tracer;
    {
        ApTraceLogger logger(&tracer, nullptr);
        // Kind 7 is no known kind and falls to the error level, 300.
        for (int kind : {0, 1, 2, 7}) logger.Log("k" + std::to_string(kind), static_cast<ap::TraceKind>(kind));
        // Without a level interface nothing is enabled, yet the four lines above were written: Log
        // does not consult IsEnabled.
        for (int kind : {0, 1, 2, 7}) EXPECT_FALSE(logger.IsEnabled(static_cast<ap::TraceKind>(kind)));
        const auto lines = tracer.lines();
        ASSERT_EQ(lines.size(), 4u);
        const int32_t levels[] = {700, 500, 800, 300};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].level, levels[i]) << lines[i].text;

        tracer.Clear();
        logger.Log(std::string(600, 'a'), ap::Info);
        logger.Log(std::string(2000, 'b'), ap::Info);
        // Each long text takes two calls: 512 first, then the larger of 1024 and its length. That
        // gives 1024 for 600 characters and 2000 for 2000.
        const auto calls = tracer.open_calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].size, 512u);
        EXPECT_EQ(calls[1].size, 1024u);
        EXPECT_EQ(calls[3].size, 2000u);
        EXPECT_EQ(tracer.texts(), (std::vector<std::string>{std::string(600, 'a'), std::string(2000, 'b')}));

        tracer.Clear();
        tracer.set_refuse_enlargements(true);
        logger.Log(std::string(600, 'c'), ap::Info);
        // A text that cannot get its room is dropped whole, not cut to 512, but the opened record
        // is still committed, empty.
        EXPECT_EQ(tracer.texts(), std::vector<std::string>{""});
    }
    vextest::trace::ControlTracer levelled(700);
    {
        // One object serves as both tracer and level source.
        ApTraceLogger logger(&levelled, &levelled);
        EXPECT_TRUE(logger.IsEnabled(ap::Info));
        EXPECT_TRUE(logger.IsEnabled(ap::Warning));
        EXPECT_FALSE(logger.IsEnabled(ap::Debug));
    }
}

}  // namespace
