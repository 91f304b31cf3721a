// Every sample record written by the storage serializer into each text storage, printed, parsed
// again and read back must give the record it was: the tree of the read-back record, written to
// an in-memory storage, equals the original's.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "oxa/serialization/text_tree_storage.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"
#include "serializer_fixture.h"
#include "testing/oxa/memory_io.h"
#include "testing/oxa/memory_storage.h"

namespace {

using oxa::RefPtr;
namespace tr = vextest::oxa;

// Holds the factories and the write-and-read loop shared by the text formats. A test supplies two
// functions: one gives an empty node to write into, the other reopens what was written.
class StorageRoundTripTest : public serialization_test::SerializerFixture {
protected:
    StorageRoundTripTest() {
        EXPECT_EQ(oxa::CreateTextTreeStorageFactory(&locator, oxa::ITextTreeStorageFactory::iid, text_trees.OutVoid()),
                  0);
        EXPECT_EQ(oxa::CreateXmlStorageLoader(&locator, oxa::IXmlStorageLoader::iid, xml.OutVoid()), 0);
        EXPECT_EQ(oxa::CreateValuesFreeStorageAdapterFactory(&locator, oxa::IValuesFreeStorageAdapterFactory::iid,
                                                             adapters.OutVoid()),
                  0);
    }

    // Puts the record into a fresh in-memory storage and returns its tree as text, so two records
    // can be compared without knowing their fields.
    std::string Dump(const void* record, const oxa::ClassDescription* cls) {
        auto memory = tr::NewMemoryStorage();
        const oxa::ObjectRef ref{record, cls};
        EXPECT_EQ(Storage()->Serialize(&ref, memory.get(), 0, nullptr), 0);
        return tr::DumpStorage(memory.get());
    }

    // Writes the sample through `write_node`, then reads it back through `read_node`.
    void RoundTrip(const std::function<RefPtr<oxa::IStorage>()>& write_node,
                   const std::function<RefPtr<oxa::IStorage>()>& read_node) {
        for (const tr::SampleRecord& sample : tr::SampleRecords()) {
            void* record = MakeRecord(sample);
            {
                // The node lives in this block alone, so the reference is gone before read_node
                // opens the same text.
                RefPtr<oxa::IStorage> node = write_node();
                const oxa::ObjectRef ref{record, sample.cls};
                ASSERT_EQ(Storage()->Serialize(&ref, node.get(), 0, nullptr), 0) << sample.name;
                ASSERT_EQ(node->Flush(), 0) << sample.name;
            }
            RefPtr<oxa::IStorage> node = read_node();
            ASSERT_TRUE(node) << sample.name << "\n" << printed;
            // An empty reference leaves it to the serializer to choose the class and create the
            // object.
            oxa::OwnedObjectRef back{nullptr, nullptr, nullptr};
            ASSERT_EQ(Storage()->Deserialize(&back, node.get(), 0, nullptr), 0) << sample.name << "\n" << printed;
            EXPECT_EQ(Dump(back.object, back.cls), Dump(record, sample.cls)) << sample.name << "\n" << printed;
            // The record read back is freed with the allocator that came with it, and the
            // reference to that allocator is released afterwards because FreeRecord still needs
            // it.
            FreeRecord(back.object, back.cls, back.allocator);
            back.allocator->Release();
            FreeRecord(record, sample.cls, &allocator);
        }
    }

    RefPtr<oxa::ITextTreeStorageFactory> text_trees;
    RefPtr<oxa::IXmlStorageLoader> xml;
    RefPtr<oxa::IValuesFreeStorageAdapterFactory> adapters;
    // Text of the current sample, set by the reading function and shown in failure messages.
    std::string printed;
};

TEST_F(StorageRoundTripTest, TextTreeStorage) {
    vextest::oxa::MemoryIo io;
    RoundTrip(
        [&] {
            // One io serves all samples. Without the cut and the rewind, a short text could keep
            // the tail of a longer one before it.
            io.SetSize(0);
            io.Seek(0, 0, nullptr);
            RefPtr<oxa::IStorage> storage;
            EXPECT_EQ(text_trees->CreateStorage(&io, nullptr, storage.Out()), 0);
            return storage;
        },
        [&] {
            printed = io.bytes();
            // Parsing has to start at the first byte, wherever the flush left the position.
            io.Seek(0, 0, nullptr);
            RefPtr<oxa::IStorage> storage;
            EXPECT_EQ(text_trees->OpenStorage(&io, true, nullptr, storage.Out()), 0);
            return storage;
        });
}

TEST_F(StorageRoundTripTest, XmlThroughTheValuesFreeAdapter) {
    oxa::u16string_t text;
    RefPtr<oxa::IStorage> document;
    // The adapter stands between the serializer and the XML storage in both directions, so
    // whatever it changes on writing it has to undo on reading.
    auto adapt = [&](oxa::IStorage* inner) {
        RefPtr<oxa::IStorage> adapter;
        EXPECT_EQ(adapters->CreateAdapter(inner, adapter.Out()), 0);
        return adapter;
    };
    RoundTrip(
        [&] {
            // The string is both source and target: the document starts from an empty one, and the
            // flush leaves the printed XML in it.
            text = oxa::u16string_t();
            EXPECT_EQ(xml->LoadString(&text, false, document.Out()), 0);
            return adapt(document.get());
        },
        [&] {
            document.Reset();
            // Narrows each UTF-16 unit to one char, which is enough for messages; the comparison
            // does not use it.
            printed = std::string(text.begin(), text.end());
            EXPECT_EQ(xml->LoadString(&text, true, document.Out()), 0);
            return adapt(document.get());
        });
}

}  // namespace
