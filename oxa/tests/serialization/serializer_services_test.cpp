/*
 * Tests the ways to get a serializer: through the service objects, with a provider or with no
 * class source, and through the functions that rely on the locator's registry alone. Besides round
 * trips they check the edges of creation: which interface comes out, how many references the
 * provider is left with, and that failures come back as codes with a null output. The fixture's
 * log and tracer show which lookups were made and what was reported.
 */
#include "oxa/serialization/serializer_services.h"

#include <gtest/gtest.h>

#include "serializer_fixture.h"
#include "testing/oxa/memory_storage.h"

namespace serialization_test {
namespace {

namespace tr = vextest::oxa;

using SerializerServicesTest = SerializerFixture;

TEST_F(SerializerServicesTest, StorageSerializerWithoutAClassSource) {
    // With no provider and the registry off, creation still succeeds. Serialize and Deserialize
    // are what return NotInitialized.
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
    // Two interface pointers are held, yet the provider is referenced once: they belong to one
    // serializer, which takes a single reference.
    EXPECT_EQ(provider.references(), 1);
}

// The class-table path finds descriptions through the locator's registry alone.
TEST_F(SerializerServicesTest, RegistrySerializersOfTheClassTable) {
    locator.Provide(oxa::IClassDescriptionRegistry::iid, &registry);
    oxa::RefPtr<oxa::IStorageSerializer> storage;
    ASSERT_EQ(oxa::CreateRegistryStorageSerializer(&locator, oxa::IStorageSerializer::iid, storage.OutVoid()), 0);
    oxa::RefPtr<oxa::IBinarySerializer> binary;
    ASSERT_EQ(oxa::CreateRegistryBinarySerializer(&locator, oxa::IBinarySerializer::iid, binary.OutVoid()), 0);

    tr::Derived d;
    tr::FillDerived(d);
    auto root = vextest::oxa::NewMemoryStorage();
    ASSERT_EQ(storage->Serialize(root.get(), &d, &tr::classes::kDerived), 0);
    // A null object and a null class ask the reader to find the class by the stored unique_id and
    // create the record. The caller then owns it.
    void* object = nullptr;
    ASSERT_EQ(storage->Deserialize(root.get(), &object, nullptr), 0);
    EXPECT_EQ(static_cast<tr::Derived*>(object)->label, "derived");
    // The reader was given no allocator, so it used the one in the locator, which is the
    // fixture's.
    FreeRecord(object, &tr::classes::kDerived, &allocator);

    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(binary->Serialize(&d, &tr::classes::kDerived, &allocator, &buffer, &size), 0);
    // Cleared because it still holds the address of the record just freed, and a non-null object
    // would be filled in place.
    object = nullptr;
    ASSERT_EQ(binary->Deserialize(buffer, size, &object, nullptr), 0);
    EXPECT_EQ(static_cast<tr::Derived*>(object)->base.base_value, 77u);
    FreeRecord(object, &tr::classes::kDerived, &allocator);
    // The buffer came from the allocator passed to Serialize and is the caller's to free.
    allocator.Free(buffer);
    // The base part's class on writing; the root's by its unique_id, then the base part's, on reading.
    const std::vector<std::string> one_trip = {"registry 65", "registry 64", "registry 65"};
    // The storage trip and the binary trip make the same three lookups, six in all. Writing does
    // not look up the root's class, since the caller passes it in.
    std::vector<std::string> both = one_trip;
    both.insert(both.end(), one_trip.begin(), one_trip.end());
    EXPECT_EQ(log.entries(), both);

    // Null buffer and data addresses are contract failures answered as codes.
    EXPECT_EQ(binary->SerializeRef(nullptr, nullptr, nullptr, &size, 0), oxa::result::UnknownException);
    EXPECT_EQ(binary->Deserialize(nullptr, 0, &object, nullptr), oxa::result::UnknownException);
}

TEST_F(SerializerServicesTest, BadBinarySettingIsTracedWithItsSource) {
    oxa::RefPtr<oxa::IBinarySerializerService> service;
    ASSERT_EQ(oxa::CreateBinarySerializerService(&locator, oxa::IBinarySerializerService::iid, service.OutVoid()), 0);
    oxa::IBinarySerializerEx* out = nullptr;
    // The 2 is a setting that creation refuses. The failure must leave the output null, trace one
    // line and keep no reference to the provider.
    EXPECT_EQ(service->CreateBinarySerializer(&provider, 2, 0, &out), oxa::result::UnknownException);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(tracer.lines().size(), 1u);
    EXPECT_EQ(tracer.lines()[0].level, 300);
    // Only the source part of the message is compared, so the rest of its wording is free to
    // change.
    EXPECT_NE(tracer.lines()[0].text.find("oxa/source/serialization/source/binary_serializer(29)"), std::string::npos)
        << tracer.lines()[0].text;
    EXPECT_EQ(provider.references(), 0);
}

TEST_F(SerializerServicesTest, MissingServiceIsTracedAndReturned) {
    oxa::RefPtr<oxa::IStorageSerializerService> service;
    ASSERT_EQ(oxa::CreateStorageSerializerService(&locator, oxa::IStorageSerializerService::iid, service.OutVoid()),
              0);
    // Removed only after the service exists, so that what fails is making the serializer and not
    // making the service.
    locator.Remove(oxa::IAllocator::iid);
    oxa::IStorageSerializerEx* out = nullptr;
    EXPECT_LT(service->CreateStorageSerializer(&provider, 0, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tracer.lines().size(), 1u);
}

}  // namespace
}  // namespace serialization_test
