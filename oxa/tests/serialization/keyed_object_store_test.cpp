/*
 * Runs one set of tests over two storage backends, a text tree and XML, for a store that keeps
 * records under UTF-16 keys. The fixture's constructor builds the chain in the order its parts
 * need each other: registry, storage serializer, store factory, root node from the test parameter,
 * then the store on that node. Tests write with Put and read back through LoadObject or an
 * enumerator. They also count the node's children directly, which shows what the store really left
 * in the storage.
 */
#include "oxa/serialization/keyed_object_store.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/serialization/sdk_class_table.h"
#include "oxa/serialization/serializer_services.h"
#include "oxa/serialization/storage_serializer.h"
#include "oxa/serialization/text_tree_storage.h"
#include "oxa/serialization/xml_storage.h"
#include "storage_fixture.h"
#include "testing/oxa/memory_io.h"
#include "testing/oxa/test_records.h"

namespace {

using oxa::RefPtr;
namespace tr = vextest::oxa;

// Makes a storage root node over which the store works.
using NodeMaker = std::function<RefPtr<oxa::IStorage>(oxa::IServiceLocator*, vextest::oxa::MemoryIo*)>;

// The checks here and in XmlNode are EXPECT ones because the ASSERT macros return void and cannot
// stand in a function that returns a value.
RefPtr<oxa::IStorage> TextTreeNode(oxa::IServiceLocator* locator, vextest::oxa::MemoryIo* io) {
    RefPtr<oxa::ITextTreeStorageFactory> factory;
    EXPECT_EQ(oxa::CreateTextTreeStorageFactory(locator, oxa::ITextTreeStorageFactory::iid, factory.OutVoid()), 0);
    RefPtr<oxa::IStorage> storage;
    EXPECT_EQ(factory->CreateStorage(io, nullptr, storage.Out()), 0);
    return storage;
}

RefPtr<oxa::IStorage> XmlNode(oxa::IServiceLocator* locator, vextest::oxa::MemoryIo* io) {
    RefPtr<oxa::IXmlStorageLoader> loader;
    EXPECT_EQ(oxa::CreateXmlStorageLoader(locator, oxa::IXmlStorageLoader::iid, loader.OutVoid()), 0);
    RefPtr<oxa::IStorage> storage;
    EXPECT_EQ(loader->LoadOrCreate(io, false, storage.Out()), 0);
    return storage;
}

class KeyedObjectStoreTest : public storage_test::StorageFixture, public ::testing::WithParamInterface<NodeMaker> {
protected:
    KeyedObjectStoreTest() {
        // The registry goes in before the serializer is made, because the serializer finds its
        // class descriptions through the locator.
        locator.Provide(oxa::IClassDescriptionRegistry::iid, &registry);
        RefPtr<oxa::IObjectFactory> row;
        EXPECT_EQ(oxa::GetSdkObjectFactory(&locator, oxa::kStorageSerializerClassId, row.Out()), 0u);
        EXPECT_EQ(row->CreateInstance(&locator, oxa::IStorageSerializer::iid, serializer.OutVoid()), 0);
        // The store factory is given nothing but the locator, so the serializer is offered there
        // under both its interface and its class id. Removing it takes the same pair.
        locator.Provide(oxa::IStorageSerializer::iid, serializer.get(), oxa::kStorageSerializerClassId);
        EXPECT_EQ(oxa::CreateKeyedObjectStoreFactory(&locator, oxa::IKeyedObjectStoreFactory::iid,
                                                     factory.OutVoid()),
                  0);
        node = GetParam()(&locator, &io);
        EXPECT_EQ(factory->CreateStore(node.get(), store.Out()), 0);
    }
    // A destructor's body runs before the members are released, so the locator's entry is gone
    // before the fixture drops its own reference to the serializer.
    ~KeyedObjectStoreTest() override { locator.Remove(oxa::IStorageSerializer::iid, oxa::kStorageSerializerClassId); }

    // The class can be one that does not fit the record: with kBadType the write has to fail,
    // which is how the tests get a failed store over an existing key.
    oxa::result_t Put(const char16_t* key, int32_t a, const oxa::ClassDescription* cls = &tr::classes::kOrientation3) {
        tr::Orientation record;
        record.a = a;
        record.s = oxa::string_t("s");
        const oxa::ObjectRef ref{&record, cls};
        const oxa::u16string_t k(key);
        return store->StoreObject(&k, &ref);
    }
    oxa::result_t Has(const char16_t* key) {
        const oxa::u16string_t k(key);
        return store->HasObject(&k);
    }
    uint32_t Children() {
        // 99 matches no count the tests expect, so a call that succeeds without setting n still
        // fails the check.
        uint32_t n = 99;
        EXPECT_EQ(node->GetNodeCount(&n), 0);
        return n;
    }

    // Members are destroyed in reverse order: the store goes before its node, the node before the
    // io it was made over, and the registry after the serializer that may look into it.
    tr::TestClassRegistry registry;
    vextest::oxa::MemoryIo io;
    RefPtr<oxa::IStorageSerializer> serializer;
    RefPtr<oxa::IKeyedObjectStoreFactory> factory;
    RefPtr<oxa::IStorage> node;
    RefPtr<oxa::IKeyedObjectStore> store;
};

TEST_P(KeyedObjectStoreTest, StoresLoadsAndRemoves) {
    ASSERT_EQ(Put(u"alpha", 5), 0);
    EXPECT_EQ(Has(u"alpha"), 0);
    tr::Orientation back;
    // The record is given, so loading fills it in place and no allocator is needed. The same
    // reference serves again for the second load.
    oxa::OwnedObjectRef ref{&back, &tr::classes::kOrientation3, nullptr};
    const oxa::u16string_t alpha(u"alpha");
    ASSERT_EQ(store->LoadObject(&alpha, &ref), 0);
    EXPECT_EQ(back.a, 5);
    // Storing under a key in use replaces the entry: the value goes from 5 to 6 and the child
    // count stays 1.
    ASSERT_EQ(Put(u"alpha", 6), 0);
    EXPECT_EQ(Children(), 1u);
    ASSERT_EQ(store->LoadObject(&alpha, &ref), 0);
    EXPECT_EQ(back.a, 6);
    ASSERT_EQ(store->RemoveObject(&alpha), 0);
    EXPECT_EQ(Has(u"alpha"), oxa::result::False);

    // A record that cannot be written leaves no entry, also over an older one.
    ASSERT_EQ(Put(u"beta", 1), 0);
    EXPECT_LT(Put(u"beta", 2, &tr::classes::kBadType), 0);
    EXPECT_EQ(Has(u"beta"), oxa::result::False);
    EXPECT_EQ(Children(), 0u);
}

TEST_P(KeyedObjectStoreTest, EnumeratesAndClears) {
    for (const char16_t* key : {u"k1", u"k2", u"k3"}) ASSERT_EQ(Put(key, 1), 0);
    RefPtr<oxa::IKeyedObjectStoreEnumerator> e;
    ASSERT_EQ(store->CreateEnumerator(e.Out()), 0);
    oxa::u16string_t key;
    // A new enumerator stands before the first entry, so there is no key until MoveNext has
    // succeeded once.
    EXPECT_EQ(e->GetKey(&key), oxa::result::InvalidIndex);
    std::vector<oxa::result_t> steps;
    std::vector<std::u16string> keys;
    // Four steps over three keys: the first three return 0 and the fourth returns 1, which marks
    // the end and is not a failure, since failures are negative.
    for (int i = 0; i < 4; ++i) {
        steps.push_back(e->MoveNext());
        if (steps.back() == 0 && e->GetKey(&key) == 0) keys.emplace_back(key.data(), key.size());
    }
    EXPECT_EQ(steps, (std::vector<oxa::result_t>{0, 0, 0, 1}));
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"k1", u"k2", u"k3"}));

    // The enumerator keeps the store it locks.
    store.Reset();
    // This rewinds the enumerator to before the first entry, so a MoveNext is needed again and
    // lands on k1.
    ASSERT_EQ(e->Reset(), 0);
    ASSERT_EQ(e->MoveNext(), 0);
    tr::Orientation back;
    oxa::OwnedObjectRef ref{&back, &tr::classes::kOrientation3, nullptr};
    ASSERT_EQ(e->GetCurrent(&key, &ref), 0);
    EXPECT_EQ(std::u16string(key.data(), key.size()), u"k1");
    EXPECT_EQ(back.a, 1);
    // Unlike e->Reset() above, this drops the reference, and with it the lock on the first store,
    // before a second store is made on the same node.
    e.Reset();

    ASSERT_EQ(factory->CreateStore(node.get(), store.Out()), 0);
    for (const char16_t* key5 : {u"k4", u"k5"}) ASSERT_EQ(Put(key5, 1), 0);
    // The new store sees what the first one left in the node: three old entries and two new ones
    // make 5, and Clear removes them all.
    EXPECT_EQ(Children(), 5u);
    ASSERT_EQ(store->Clear(), 0);
    EXPECT_EQ(Children(), 0u);
}

// In test names the suffix /0 is the text tree and /1 is XML, following the order of the values.
INSTANTIATE_TEST_SUITE_P(Storages, KeyedObjectStoreTest, ::testing::Values(NodeMaker(TextTreeNode), NodeMaker(XmlNode)));

// A fixture class of its own gives its tests their own parameter list. The tests of the base
// fixture are not run again for it.
class KeyedObjectStoreTextTest : public KeyedObjectStoreTest {};

TEST_P(KeyedObjectStoreTextTest, KeysOutsideAsciiComeBack) {
    // Six UTF-16 units: four Cyrillic letters, an ASCII hyphen and one CJK character. Reading the
    // key back through the enumerator shows that its text survives, which HasObject alone would
    // not prove.
    const char16_t* wide = u"\u041a\u043b\u044e\u0447-\u952e";
    ASSERT_EQ(Put(wide, 3), 0);
    RefPtr<oxa::IKeyedObjectStoreEnumerator> e;
    ASSERT_EQ(store->CreateEnumerator(e.Out()), 0);
    ASSERT_EQ(e->MoveNext(), 0);
    oxa::u16string_t key;
    ASSERT_EQ(e->GetKey(&key), 0);
    EXPECT_EQ(std::u16string(key.data(), key.size()), std::u16string(wide));
    EXPECT_EQ(Has(wide), 0);
}

INSTANTIATE_TEST_SUITE_P(TextTree, KeyedObjectStoreTextTest, ::testing::Values(NodeMaker(TextTreeNode)));

}  // namespace
