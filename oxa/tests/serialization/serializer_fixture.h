#pragma once

// A host with counting services, a test registry and provider, and serializers made through the
// services, for the serializer tests.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/serialization/serializer_services.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/oxa/test_records.h"

namespace serialization_test {

using Bytes = std::vector<uint8_t>;

// "01 0a ff" form, upper case.
std::string Hex(const Bytes& bytes);
Bytes FromHex(const std::string& text);

class SerializerFixture : public ::testing::Test {
protected:
    SerializerFixture();

    // Through the binary service; a null provider with use_registry 0 makes one without a source.
    oxa::RefPtr<oxa::IBinarySerializerEx> Binary(oxa::IClassDescriptionProvider* provider, uint8_t use_registry = 0);
    oxa::RefPtr<oxa::IBinarySerializerEx> Binary() { return Binary(&provider); }
    oxa::RefPtr<oxa::IStorageSerializerEx> Storage(oxa::IClassDescriptionProvider* provider, uint32_t use_registry = 0);
    oxa::RefPtr<oxa::IStorageSerializerEx> Storage() { return Storage(&provider); }

    // The stream of a record, or the failure code in *rc.
    Bytes Write(const void* record, const oxa::ClassDescription* cls, uint32_t flags = 0,
                oxa::result_t* rc = nullptr);
    // Reads into `record` (in place); returns the result.
    oxa::result_t Read(const Bytes& stream, void* record, const oxa::ClassDescription* cls, uint32_t flags = 0,
                       uint32_t* consumed = nullptr);

    // A record made by the class, filled by the sample; freed by FreeRecord.
    void* MakeRecord(const vextest::oxa::SampleRecord& sample);
    void FreeRecord(void* record, const oxa::ClassDescription* cls, oxa::IAllocator* allocator);

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    vextest::oxa::LookupLog log;
    vextest::oxa::TestClassProvider provider{true, &log};
    vextest::oxa::TestClassRegistry registry{true, &log};
};

}  // namespace serialization_test
