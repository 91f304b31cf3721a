/*
 * Tests an adapter that lets numbered children live in XML, where an element name cannot start
 * with a digit. Calls go from the adapter to an XML storage, whose Flush writes the document into
 * the fixture's string for comparison. Numbered values and nodes become repeated item elements,
 * and their numbers are worked out again from position when read. For the caching test, SpyStorage
 * sits between adapter and storage and counts the calls that get through.
 */
#include "oxa/serialization/values_free_storage_adapter.h"

#include <string>

#include <gtest/gtest.h>

#include "oxa/rtl/conversion.h"
#include "oxa/serialization/xml_storage.h"
#include "storage_fixture.h"
#include "testing/oxa/host_object.h"

namespace {

using oxa::RefPtr;
using oxa::Value;

// Forwards to a storage node and counts the calls it passes on.
class SpyStorage : public vextest::oxa::HostObject<oxa::IStorage> {
public:
    // Holds a plain pointer without a reference, so the inner storage must outlive the spy.
    explicit SpyStorage(oxa::IStorage* inner) : inner_(inner) {}
    // The comma operator counts first and then returns the inner result, so failed calls count as
    // well. The node handed out belongs to the inner storage, so calls on it bypass the counter.
    oxa::result_t CreateNode(const char* n, oxa::IStorage** o) override { return ++calls, inner_->CreateNode(n, o); }
    oxa::result_t DeleteNode(const char* n) override { return ++calls, inner_->DeleteNode(n); }
    oxa::result_t OpenNode(const char* n, oxa::IStorage** o) override { return ++calls, inner_->OpenNode(n, o); }
    oxa::result_t GetName(char* b, uint32_t* l) override { return ++calls, inner_->GetName(b, l); }
    oxa::result_t GetNodeCount(uint32_t* c) override { return ++calls, inner_->GetNodeCount(c); }
    oxa::result_t GetNodeName(uint32_t i, char* b, uint32_t* l) override {
        return ++calls, inner_->GetNodeName(i, b, l);
    }
    oxa::result_t OpenNodeByIndex(uint32_t i, oxa::IStorage** o) override {
        return ++calls, inner_->OpenNodeByIndex(i, o);
    }
    oxa::result_t GetValueCount(uint32_t* c) override { return ++calls, inner_->GetValueCount(c); }
    oxa::result_t GetValueName(uint32_t i, char* b, uint32_t* l) override {
        return ++calls, inner_->GetValueName(i, b, l);
    }
    oxa::result_t WriteValue(const char* n, const Value* v, oxa::IValueTextConverter* c) override {
        return ++calls, inner_->WriteValue(n, v, c);
    }
    oxa::result_t ReadValue(const char* n, Value* v, oxa::IValueTextConverter* c) override {
        return ++calls, inner_->ReadValue(n, v, c);
    }
    oxa::result_t ReadValueByIndex(uint32_t i, Value* v, oxa::IValueTextConverter* c) override {
        return ++calls, inner_->ReadValueByIndex(i, v, c);
    }
    oxa::result_t Flush() override { return ++calls, inner_->Flush(); }

    int calls = 0;

private:
    oxa::IStorage* inner_;
};

class ValuesFreeAdapterTest : public storage_test::StorageFixture {
protected:
    ValuesFreeAdapterTest() {
        EXPECT_EQ(oxa::CreateXmlStorageLoader(&locator, oxa::IXmlStorageLoader::iid, loader.OutVoid()), 0);
        EXPECT_EQ(oxa::CreateValuesFreeStorageAdapterFactory(&locator, oxa::IValuesFreeStorageAdapterFactory::iid,
                                                             factory.OutVoid()),
                  0);
        // Ties xml to the fixture's string: Flush later writes the document there.
        EXPECT_EQ(loader->LoadString(&text, false, xml.Out()), 0);
    }
    RefPtr<oxa::IStorage> Adapter(oxa::IStorage* inner) {
        RefPtr<oxa::IStorage> adapter;
        EXPECT_EQ(factory->CreateAdapter(inner, adapter.Out()), 0);
        return adapter;
    }
    std::string Print() {
        // The string receives the document at Flush, so without this the conversion would see old
        // text.
        EXPECT_EQ(xml->Flush(), 0);
        std::string utf8;
        oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), utf8);
        return utf8;
    }
    static void Write(oxa::IStorage* node, const char* name, uint32_t number) {
        Value v;
        oxa::AssignUInt32(v, number);
        // A failed ASSERT leaves just this helper and the test runs on, so the name in the message
        // tells which write failed.
        ASSERT_EQ(node->WriteValue(name, &v, nullptr), 0) << name;
    }

    RefPtr<oxa::IXmlStorageLoader> loader;
    RefPtr<oxa::IValuesFreeStorageAdapterFactory> factory;
    // Declared before xml and therefore destroyed after it, since the storage writes into this
    // string.
    oxa::u16string_t text;
    RefPtr<oxa::IStorage> xml;
};

TEST_F(ValuesFreeAdapterTest, ValuesBecomeItemElements) {
    RefPtr<oxa::IStorage> adapter = Adapter(xml.get());
    // An ordinary name becomes an attribute. The numbered names leave no trace in the XML except
    // the order of the items.
    Write(adapter.get(), "unique_id", 96);
    Write(adapter.get(), "0000", 10);
    Write(adapter.get(), "0001", 20);
    EXPECT_EQ(Print(), "<root unique_id=\"96\">\n    <item>10</item>\n    <item>20</item>\n</root>\n");
    uint32_t count = 0;
    ASSERT_EQ(adapter->GetValueCount(&count), 0);
    EXPECT_EQ(count, 3u);
    // Attributes come first in the index order. Index 1 is therefore item "0000" with 10, while
    // the name "0001" reads the second item, 20.
    EXPECT_EQ(storage_test::ValueName(adapter.get(), 0), "unique_id");
    EXPECT_EQ(storage_test::ValueName(adapter.get(), 1), "0000");
    EXPECT_EQ(storage_test::ValueName(adapter.get(), 2), "0001");
    Value v;
    // The type set beforehand asks for a number; the XML itself holds text.
    oxa::AssignUInt32(v, 0);
    ASSERT_EQ(adapter->ReadValue("0001", &v, nullptr), 0);
    EXPECT_EQ(v.As<uint32_t>(), 20u);
    ASSERT_EQ(adapter->ReadValueByIndex(1, &v, nullptr), 0);
    EXPECT_EQ(v.As<uint32_t>(), 10u);
    EXPECT_EQ(adapter->ReadValueByIndex(3, &v, nullptr), oxa::result::FileNotFound);
    // Items that hold plain text count as values, not as nodes.
    ASSERT_EQ(adapter->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(ValuesFreeAdapterTest, EmptyMarkerAndSubNodes) {
    RefPtr<oxa::IStorage> adapter = Adapter(xml.get());
    RefPtr<oxa::IStorage> child;
    ASSERT_EQ(adapter->CreateNode("0000", child.Out()), 0);
    // The marker keeps an empty node apart from an empty value. It disappears with the first real
    // content, as the next print shows.
    EXPECT_EQ(Print(), "<root>\n    <item empty=\"1\" />\n</root>\n");
    EXPECT_EQ(storage_test::NodeName(child.get()), "0000");
    Write(child.get(), "weight", 3);
    EXPECT_EQ(Print(), "<root>\n    <item>\n        <weight>3</weight>\n    </item>\n</root>\n");
    uint32_t count = 0;
    ASSERT_EQ(adapter->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 1u);
    RefPtr<oxa::IStorage> again;
    ASSERT_EQ(adapter->OpenNode("0000", again.Out()), 0);
    EXPECT_EQ(adapter->OpenNode("0001", again.Out()), oxa::result::PathNotFound);

    RefPtr<oxa::IValuesFreeAdapterOptions> options;
    ASSERT_EQ(oxa::Query(adapter.get(), options), 0);
    // Without the marker, the new "bare" element looks like an empty value. The node count stays
    // at 1 for "0000", and "bare" turns up among the values.
    options->SetOptions(oxa::values_free_options::NoEmptyMarker);
    RefPtr<oxa::IStorage> bare;
    ASSERT_EQ(adapter->CreateNode("bare", bare.Out()), 0);
    ASSERT_EQ(adapter->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(adapter->GetValueCount(&count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(storage_test::ValueName(adapter.get(), 0), "bare");

    RefPtr<oxa::IStoragePosition> position;
    EXPECT_EQ(oxa::Query(adapter.get(), position), 0);
}

TEST_F(ValuesFreeAdapterTest, LargeNodesAreCached) {
    RefPtr<oxa::IStorage> adapter = Adapter(xml.get());
    // Created through a separate adapter, so the spied one starts with nothing cached.
    for (int i = 0; i < 40; ++i) {
        RefPtr<oxa::IStorage> child;
        ASSERT_EQ(adapter->CreateNode(("n" + std::to_string(i)).c_str(), child.Out()), 0);
    }
    SpyStorage spy(xml.get());
    RefPtr<oxa::IStorage> spied = Adapter(&spy);
    uint32_t count = 0;
    ASSERT_EQ(spied->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 40u);
    const int first = spy.calls;
    // The first count has to look at the children one by one, hence more than 40 calls for 40
    // nodes.
    EXPECT_GT(first, 40);
    ASSERT_EQ(spied->GetNodeCount(&count), 0);
    EXPECT_EQ(spy.calls, first);
    EXPECT_EQ(storage_test::ChildNodeName(spied.get(), 39), "n39");
    RefPtr<oxa::IStorage> found;
    ASSERT_EQ(spied->OpenNode("n17", found.Out()), 0);
    // The name at index 39 and the lookup of "n17" were both answered from the cache, as the call
    // count has not moved.
    EXPECT_EQ(spy.calls, first);
    EXPECT_EQ(spied->OpenNode("n99", found.Out()), oxa::result::PathNotFound);

    RefPtr<oxa::IStorage> more;
    // Adding a node makes the cached list stale. The next count must scan again, with more than 40
    // further calls, or it would still report 40.
    ASSERT_EQ(spied->CreateNode("n40", more.Out()), 0);
    const int after_create = spy.calls;
    ASSERT_EQ(spied->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 41u);
    EXPECT_GT(spy.calls, after_create + 40);
    // The adapter and the nodes obtained through it are let go first, since the spy must end with
    // no references.
    spied.Reset();
    more.Reset();
    found.Reset();
    EXPECT_EQ(spy.references(), 0);
}

}  // namespace
