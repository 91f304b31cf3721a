/*
 * Checks two wrappers: a tracer that puts a prefix before its lines, and a locator that gives its
 * own answer for one interface and hands other requests to the locator it wraps. Both come from
 * static Create functions that reject missing arguments before they ask the locator for anything.
 * The wrappers live in inner blocks, so that the reference counts of the wrapped objects can be
 * compared with 0 once they are gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <boost/exception/get_error_info.hpp>

#include "oem/helpers/logic_error.h"
#include "oxa/rtl/exceptions.h"
#include "oem/helpers/service_locator/service_locator_socks.h"
#include "oem/helpers/tracer/tracer_socks.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace {

class SocksTest : public ::testing::Test {
protected:
    SocksTest() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
};

TEST_F(SocksTest, PrefixedLinesReachTheInnerTracer) {
    {
        const oxa::RefPtr<oxa::ITracer> socks = oem::helpers::TracerSocks::Create(&locator, "VEX_ENGINE:", ' ');
        const std::string line = "engine loaded";
        // A null buffer opens a new record. The second OpenRecord passes back the buffer it was
        // given, which asks for the same record to be enlarged.
        char* buffer = nullptr;
        ASSERT_EQ(socks->OpenRecord(700, &buffer, 64), 0);
        ASSERT_NE(buffer, nullptr);
        // An enlargement keeps what was written after the room for the prefix.
        std::memcpy(buffer, line.data(), 6);
        ASSERT_EQ(socks->OpenRecord(1000, &buffer, 128), 0);
        // The enlargement may have moved the record, so the rest goes through the updated pointer.
        // Only " loaded" is written here; "engine" has to be carried over from the smaller buffer.
        std::memcpy(buffer + 6, line.data() + 6, line.size() - 6);
        // The length is that of the caller's text, 13 characters, without the prefix.
        socks->CommitRecord(buffer, line.size());

        const auto calls = tracer.open_calls();
        ASSERT_EQ(calls.size(), 2u);
        // "VEX_ENGINE:" has 11 characters and the separator adds one, so the inner tracer is asked
        // for 12 more than the caller wanted: 76 here and 140 after the enlargement.
        EXPECT_EQ(calls[0].size, 64u + 12);
        EXPECT_EQ(calls[1].size, 128u + 12);
        EXPECT_TRUE(calls[1].enlargement);
        EXPECT_EQ(tracer.texts(), (std::vector<std::string>{"VEX_ENGINE: engine loaded"}));

        // With the threshold at 500 a record of level 700 is refused, and the caller's pointer has
        // to stay null.
        tracer.set_threshold(500);
        buffer = nullptr;
        EXPECT_NE(socks->OpenRecord(700, &buffer, 64), 0);
        EXPECT_EQ(buffer, nullptr);
    }
    EXPECT_EQ(tracer.references(), 0);
    EXPECT_EQ(locator.references(), 0);
}

TEST_F(SocksTest, WrappingLocatorAnswers) {
    // Returns itself for whatever id it is asked, with a reference added that the receiver has to
    // release.
    struct Service : vextest::oxa::HostObject<oxa::IObject> {
        oxa::result_t QueryInterface(oxa::iid_t, void** out) override {
            AddRef();
            *out = this;
            return 0;
        }
    } service;
    locator.Provide(0x12345678, &service, 0x77);
    // A different object from the tracer that the fixture's locator provides, so the address
    // returned shows which of the two was chosen.
    vextest::oxa::RecordingTracer replacement;
    {
        const oxa::RefPtr<oxa::IServiceLocator> socks = oem::helpers::ServiceLocatorSocks::Create(&locator, &replacement);
        // The first id gives the wrapped locator itself, not the wrapper. The second gives the
        // replacement, even with a key of 5. The third is answered by the wrapped locator, where
        // the service is found under the key 0x77.
        const std::pair<oxa::iid_t, oxa::clsid_t> requests[] = {{0x84b5bc07, 0}, {0x6ef3329b, 5}, {0x12345678, 0x77}};
        const oxa::IObject* answers[] = {&locator, &replacement, &service};
        for (size_t i = 0; i < 3; ++i) {
            void* out = nullptr;
            EXPECT_EQ(socks->GetInterface(requests[i].first, requests[i].second, &out), 0);
            EXPECT_EQ(out, answers[i]) << std::hex << requests[i].first;
            // An answer carries a reference for the caller; without this release the counts below
            // would not return to 0.
            if (out) static_cast<oxa::IObject*>(out)->Release();
        }
        void* out = nullptr;
        EXPECT_NE(socks->GetInterface(0x12345678, 0, &out), 0) << "the key goes along";
        // A null output is refused even for the interface that the wrapper answers itself.
        EXPECT_EQ(socks->GetInterface(0x6ef3329b, 0, nullptr), oxa::result::InvalidArgument);
    }
    EXPECT_EQ(replacement.references(), 0);
    EXPECT_EQ(service.references(), 0);
}

TEST_F(SocksTest, ArgumentsAreRequired) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { oem::helpers::TracerSocks::Create(&locator, "", ' '); },
         "What do you need these socks for without prefix?"},
        {[&] { oem::helpers::TracerSocks::Create(&locator, nullptr, ' '); },
         "What do you need these socks for without prefix?"},
        {[&] { oem::helpers::ServiceLocatorSocks::Create(nullptr, &tracer); },
         "ServiceLocatorSocks::Create(): service locator requiered"},
        {[&] { oem::helpers::ServiceLocatorSocks::Create(&locator, nullptr); },
         "ServiceLocatorSocks::Create(): what is these socks about without interface?"},
    };
    for (const auto& [create, description] : cases) {
        try {
            create();
            ADD_FAILURE() << description;
        } catch (const oem::helpers::LogicError& e) {
            EXPECT_EQ(e.what(), description);
            // The result code travels as information attached to the exception, not in its text.
            // The pointer is null when none is attached, so it is asserted before it is read.
            const auto* code = boost::get_error_info<oem::helpers::except_info::ResultT_>(e);
            ASSERT_NE(code, nullptr);
            EXPECT_EQ(*code, 0x80000046u);
        }
    }
    EXPECT_EQ(locator.handed_out(), 0u) << "nothing is created before the arguments are checked";

    // The arguments are complete here, but this locator provides neither an allocator nor a
    // tracer, so creation fails later and with another exception type.
    vextest::oxa::TestServiceLocator bare;
    EXPECT_THROW(oem::helpers::TracerSocks::Create(&bare, "P", ' '), oxa::SystemException);
}

}  // namespace
