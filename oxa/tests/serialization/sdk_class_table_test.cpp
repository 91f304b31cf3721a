/*
 * Checks a table of class ids against the SDK object factories: each id must give a factory whose
 * instance answers the interface ids listed beside it. An unknown interface id or class id must be
 * refused with the output left null, and at the end the allocator must have everything back.
 */
#include "oxa/serialization/sdk_class_table.h"

#include <gtest/gtest.h>

#include "oxa/serialization/keyed_object_store.h"
#include "oxa/serialization/serializer_services.h"
#include "oxa/serialization/text_tree_storage.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"
#include "storage_fixture.h"
#include "testing/oxa/test_records.h"

namespace {

using oxa::RefPtr;

class SdkClassTableTest : public storage_test::StorageFixture {
protected:
    SdkClassTableTest() { locator.Provide(oxa::IClassDescriptionRegistry::iid, &registry); }
    vextest::oxa::TestClassRegistry registry;
};

TEST_F(SdkClassTableTest, EveryRowMakesItsInterfaces) {
    struct Row {
        oxa::clsid_t clsid;
        // A zero in the second place means that the row has one interface to check, and the loop
        // below passes over it.
        oxa::iid_t interfaces[2];
    };
    const Row rows[] = {
        {0x7bbedf0d, {0x239fc1db, 0x08c25a9c}}, {0x79131e29, {0x16fb48d6, 0x7cc64bff}},
        {0xa5fd79b7, {0xed899ba4, 0}},          {0x66053a85, {0xe2f30fb9, 0}},
        {0x0d08a85c, {0x2d52630a, 0xfa2d0570}}, {0x624d978f, {0x570372fa, 0}},
        {0x6332d8fd, {0x47eaa67d, 0}},          {0x3138f78d, {0x6e70fd8a, 0}},
        {0x51efb850, {0xcfd465f9, 0}},
    };
    for (const Row& row : rows) {
        RefPtr<oxa::IObjectFactory> factory;
        ASSERT_EQ(oxa::GetSdkObjectFactory(&locator, row.clsid, factory.Out()), 0u) << std::hex << row.clsid;
        // The instance is held as IObject whichever interface was asked for, since the test only
        // queries and releases it.
        RefPtr<oxa::IObject> instance;
        ASSERT_EQ(factory->CreateInstance(&locator, row.interfaces[0], instance.OutVoid()), 0) << std::hex << row.clsid;
        for (oxa::iid_t id : row.interfaces) {
            if (!id) continue;
            RefPtr<oxa::IObject> other;
            EXPECT_EQ(instance->QueryInterface(id, other.OutVoid()), 0) << std::hex << row.clsid << " " << id;
        }
        // Starting from a non-null address makes the null check below prove that a refused
        // CreateInstance clears its output.
        void* missing = &instance;
        EXPECT_EQ(factory->CreateInstance(&locator, 0x12345678, &missing), oxa::result::InterfaceNotSupported);
        EXPECT_EQ(missing, nullptr);
    }
    RefPtr<oxa::IObjectFactory> none;
    // The function returns an unsigned value, hence the cast before comparing with a result code.
    EXPECT_EQ(static_cast<oxa::result_t>(oxa::GetSdkObjectFactory(&locator, 0x11111111, none.Out())),
              oxa::result::NotImplemented);
    EXPECT_FALSE(none);
    // The factories and instances are local to the loop body, so each has been released by now.
    EXPECT_TRUE(allocator.balanced());
}

}  // namespace
