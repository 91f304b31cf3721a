#include "oxa/serialization/serializer_services.h"

#include <gtest/gtest.h>

#include "serializer_fixture.h"
#include "testing/oxa/memory_storage.h"

namespace serialization_test {
namespace {

namespace tr = vextest::oxa;

using SerializerServicesTest = SerializerFixture;

TEST_F(SerializerServicesTest, StorageSerializerWithoutAClassSource) {
    auto serializer = Storage(nullptr, 0);
    ASSERT_TRUE(serializer);
    oxa::RefPtr<oxa::IStorageSerializer> primary;
    ASSERT_EQ(oxa::Query(serializer.get(), primary), 0);
    tr::Derived d;
    auto root = vextest::oxa::NewMemoryStorage();
    EXPECT_EQ(primary->Serialize(root.get(), &d, &tr::classes::kDerived), oxa::result::NotInitialized);
    void* object = nullptr;
    EXPECT_EQ(primary->Deserialize(root.get(), &object, nullptr), oxa::result::NotInitialized);
    // A null node is a contract failure answered as a code.
    EXPECT_LT(primary->Serialize(nullptr, &d, &tr::classes::kDerived), 0);
}

TEST_F(SerializerServicesTest, BinarySerializerComesAsItsSecondInterface) {
    auto serializer = Binary(&provider);
    ASSERT_TRUE(serializer);
    oxa::RefPtr<oxa::IBinarySerializerEx> asked;
    ASSERT_EQ(oxa::Query(serializer.get(), asked), 0);
    EXPECT_EQ(asked.get(), serializer.get());
    EXPECT_EQ(provider.references(), 1);
}

TEST_F(SerializerServicesTest, BadBinarySettingIsTracedWithItsSource) {
    oxa::RefPtr<oxa::IBinarySerializerService> service;
    ASSERT_EQ(oxa::CreateBinarySerializerService(&locator, oxa::IBinarySerializerService::iid, service.OutVoid()), 0);
    oxa::IBinarySerializerEx* out = nullptr;
    EXPECT_EQ(service->CreateBinarySerializer(&provider, 2, 0, &out), oxa::result::UnknownException);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(tracer.lines().size(), 1u);
    EXPECT_EQ(tracer.lines()[0].level, 300);
    EXPECT_NE(tracer.lines()[0].text.find("oxa/source/serialization/source/binary_serializer(29)"), std::string::npos)
        << tracer.lines()[0].text;
    EXPECT_EQ(provider.references(), 0);
}

TEST_F(SerializerServicesTest, MissingServiceIsTracedAndReturned) {
    oxa::RefPtr<oxa::IStorageSerializerService> service;
    ASSERT_EQ(oxa::CreateStorageSerializerService(&locator, oxa::IStorageSerializerService::iid, service.OutVoid()),
              0);
    locator.Remove(oxa::IAllocator::iid);
    oxa::IStorageSerializerEx* out = nullptr;
    EXPECT_LT(service->CreateStorageSerializer(&provider, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tracer.lines().size(), 1u);
}

}  // namespace
}  // namespace serialization_test
