/*
 * Saves records into in-memory storages, compares the dumped tree with the expected text and loads
 * it back, often after an edit that removes a value or a node. The edits show what a plain load
 * forgives and what a strict load reports. Error reports are examined in two ways: as the chain
 * that a failing strict load returns, and as single objects built directly to compare their texts.
 * Save and Load wrap the fixture's serializer, so the tests differ in records, flags and edits.
 */
#include "oxa/serialization/storage_serializer.h"

#include <gtest/gtest.h>

#include "../../source/serialization/source/error_reports.h"
#include "serializer_fixture.h"
#include "testing/oxa/memory_storage.h"

namespace serialization_test {
namespace {

namespace tr = vextest::oxa;
namespace classes = vextest::oxa::classes;
using oxa::storage_flags::SkipUniqueId;
using oxa::storage_flags::StrictRead;
using vextest::oxa::DumpStorage;
using vextest::oxa::NewMemoryStorage;

// A record holding a Derived inline, so that a missing base value is three levels deep.
struct Outer {
    tr::Derived d;
};
tr::RecordOperations<Outer> g_outer_ops;
// The class description below points to this table, and the entry flagged EndOfFields closes it,
// so a new field has to go before that entry.
const oxa::FieldDescription kOuterFields[] = {
    {tr::kDerivedId, 0, "d", 1u << 16, 0, sizeof(tr::Derived), 0, nullptr, nullptr, nullptr, nullptr},
    {0, 0, nullptr, oxa::field_flags::EndOfFields, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
const oxa::ClassDescription kOuter = {0xE0, "Outer", sizeof(Outer), kOuterFields, &g_outer_ops, {}};

class StorageSerializerTest : public SerializerFixture {
protected:
    // Runs when the locals of the test body are gone, so a node still counted here is held by a
    // reference that was not released.
    void TearDown() override { EXPECT_EQ(vextest::oxa::LiveMemoryNodes(), nodes_before_); }

    oxa::result_t Save(const void* record, const oxa::ClassDescription* cls, oxa::IStorage* node,
                       uint32_t flags = 0) {
        const oxa::ObjectRef ref{record, cls};
        return Storage()->Serialize(&ref, node, flags, nullptr);
    }
    oxa::result_t Load(void* record, const oxa::ClassDescription* cls, oxa::IStorage* node, uint32_t flags = 0,
                       oxa::RefPtr<oxa::IStorageSerializationError>* error = nullptr) {
        // The reference carries no allocator, since the caller's own object is filled. With a null
        // record and class, the serializer has to find the class by the stored id.
        oxa::OwnedObjectRef ref{record, cls, nullptr};
        return Storage()->Deserialize(&ref, node, flags, error ? error->Out() : nullptr);
    }
    oxa::RefPtr<oxa::IStorage> Child(oxa::IStorage* node, const char* name) {
        oxa::RefPtr<oxa::IStorage> child;
        EXPECT_EQ(node->OpenNode(name, child.Out()), 0) << name;
        return child;
    }
    // Writing an empty Value under a name removes that value. A failed ASSERT here leaves this
    // helper but not the test that called it.
    static void RemoveValue(oxa::IStorage* node, const char* name) {
        oxa::Value empty;
        ASSERT_EQ(node->WriteValue(name, &empty, nullptr), 0);
    }

    // Taken while the fixture is constructed, before the test body creates a storage.
    int64_t nodes_before_ = vextest::oxa::LiveMemoryNodes();
};

TEST_F(StorageSerializerTest, ContainersAndNames) {
    tr::Lists r;
    tr::FillLists(r, &allocator);
    r.numbers.clear();
    // Eleven numbers take the index past one digit: names are padded to four decimal digits, so
    // the last one is 0010 and not 00010.
    for (int32_t i = 0; i < 11; ++i) r.numbers.push_back(i * 10);
    auto root = NewMemoryStorage();
    ASSERT_EQ(Save(&r, &classes::kLists, root.get()), 0);
    // Elements of named are stored under their own names, the other elements under their index.
    // The null pointer at index 1 becomes an empty node, so the element after it keeps index 2.
    EXPECT_EQ(DumpStorage(root.get()),
              "root{unique_id=96;"
              "numbers{0000=0;0001=10;0002=20;0003=30;0004=40;0005=50;0006=60;0007=70;0008=80;0009=90;0010=100;}"
              "named{first{unique_id=80;weight=10;}second{unique_id=80;weight=20;}}"
              "smalls{0000{unique_id=32;v=7;}0001{unique_id=32;v=8;}}"
              "pointers{0000{unique_id=32;v=40;}0001{}0002{unique_id=32;v=42;}}"
              "by_id{0000{unique_id=32;v=99;}}}");

    tr::Lists back;
    ASSERT_EQ(Load(&back, &classes::kLists, root.get()), 0);
    ASSERT_EQ(back.numbers.size(), 11u);
    EXPECT_EQ(back.numbers[10], 100);
    ASSERT_EQ(back.named.size(), 2u);
    EXPECT_EQ(back.named[1].name, oxa::u16string_t(u"second"));
    EXPECT_EQ(back.named[1].weight, 20);
    ASSERT_EQ(back.pointers.size(), 3u);
    EXPECT_EQ(back.pointers[1].record, nullptr);
    ASSERT_NE(back.pointers[2].record, nullptr);
    EXPECT_EQ(static_cast<tr::Small*>(back.pointers[2].record)->v, 42);
    ASSERT_EQ(back.by_id.size(), 1u);
    EXPECT_EQ(static_cast<tr::Small*>(back.by_id[0].record)->v, 99);

    // A value container takes as many elements as the node has values.
    auto numbers = Child(root.get(), "numbers");
    for (const char* item : {"0003", "0004", "0005", "0006", "0007", "0008", "0009", "0010"}) {
        RemoveValue(numbers.get(), item);
    }
    // The target still holds eleven numbers from the first load, so this load must also shrink the
    // container: 11 values less 8 removed leave 3.
    ASSERT_EQ(Load(&back, &classes::kLists, root.get()), 0);
    EXPECT_EQ(back.numbers.size(), 3u);
}

TEST_F(StorageSerializerTest, RoundTripsOfEveryRecord) {
    for (const tr::SampleRecord& sample : tr::SampleRecords()) {
        void* record = MakeRecord(sample);
        auto first = NewMemoryStorage();
        ASSERT_EQ(Save(record, sample.cls, first.get()), 0) << sample.name;
        void* back = nullptr;
        // Nothing is given, so the class comes from the stored id, and the object is returned
        // together with the allocator that has to free it.
        oxa::OwnedObjectRef ref{nullptr, nullptr, nullptr};
        ASSERT_EQ(Storage()->Deserialize(&ref, first.get(), 0, nullptr), 0) << sample.name;
        back = ref.object;
        EXPECT_EQ(ref.cls->id, sample.cls->id);
        auto second = NewMemoryStorage();
        ASSERT_EQ(Save(back, ref.cls, second.get()), 0);
        EXPECT_EQ(DumpStorage(second.get()), DumpStorage(first.get())) << sample.name;
        // The binary form agrees too, down to the bytes.
        EXPECT_EQ(Write(back, sample.cls), Write(record, sample.cls)) << sample.name;
        // Each record goes back to the allocator it was made with: the loaded one to the allocator
        // in its reference, the sample to the fixture's.
        FreeRecord(back, ref.cls, ref.allocator);
        ref.allocator->Release();
        FreeRecord(record, sample.cls, &allocator);
    }
}

TEST_F(StorageSerializerTest, MissingDataIsForgivenUnlessStrict) {
    tr::Orientation r;
    tr::FillOrientation(r, &allocator);
    auto root = NewMemoryStorage();
    ASSERT_EQ(Save(&r, &classes::kOrientation5, root.get()), 0);
    RemoveValue(root.get(), "s");
    tr::Orientation back;
    // Set beforehand to show that a missing value leaves the field as it was instead of clearing
    // it.
    back.s = oxa::string_t("kept");
    ASSERT_EQ(Load(&back, &classes::kOrientation5, root.get()), 0);
    EXPECT_EQ(back.s, "kept");
    EXPECT_EQ(back.a, 1);

    oxa::RefPtr<oxa::IStorageSerializationError> error;
    // The same storage now fails, because StrictRead turns the missing value into an error.
    EXPECT_EQ(Load(&back, &classes::kOrientation5, root.get(), StrictRead, &error), oxa::result::FileNotFound);
    ASSERT_TRUE(error);
    oxa::SerializationErrorLocation where;
    ASSERT_EQ(error->GetLocation(&where), 0);
    EXPECT_EQ(where.class_name, "Orientation");
    EXPECT_EQ(where.field_name, "s");
    EXPECT_EQ(where.plain_field, 1);

    // The inline record comes before the missing value, and its node is missing now.
    ASSERT_EQ(root->DeleteNode("r"), 0);
    // Both r and s are missing now, and the strict load stops at the first gap: PathNotFound
    // stands for a node, FileNotFound for a value. Without the flag both gaps are passed over.
    EXPECT_EQ(Load(&back, &classes::kOrientation5, root.get(), StrictRead), oxa::result::PathNotFound);
    EXPECT_EQ(Load(&back, &classes::kOrientation5, root.get()), 0);
}

TEST_F(StorageSerializerTest, SkipUniqueIdOnBothSides) {
    tr::Derived d;
    tr::FillDerived(d);
    auto root = NewMemoryStorage();
    ASSERT_EQ(Save(&d, &classes::kDerived, root.get(), SkipUniqueId), 0);
    EXPECT_EQ(DumpStorage(root.get()), "root{base_value=77;label=derived;}");
    tr::Derived back;
    ASSERT_EQ(Load(&back, &classes::kDerived, root.get(), SkipUniqueId), 0);
    EXPECT_EQ(back.label, "derived");
    // No id was stored, so a load that must find the class itself fails. The next one names the
    // class but omits the flag, so it still looks for the id and fails too.
    EXPECT_EQ(Load(nullptr, nullptr, root.get(), SkipUniqueId), oxa::result::FileNotFound);
    EXPECT_EQ(Load(&back, &classes::kDerived, root.get()), oxa::result::FileNotFound);

    // Written with it, a class is found by its id; a wrong class is refused.
    auto with_id = NewMemoryStorage();
    ASSERT_EQ(Save(&d, &classes::kDerived, with_id.get()), 0);
    tr::Scalars other;
    EXPECT_EQ(Load(&other, &classes::kScalars, with_id.get()), oxa::result::NotMatched);
}

TEST_F(StorageSerializerTest, ReportChainOfANestedFailure) {
    Outer r;
    tr::FillDerived(r.d);
    auto root = NewMemoryStorage();
    ASSERT_EQ(Save(&r, &kOuter, root.get()), 0);
    // The value is removed inside the inline record, so the error has to travel from Derived out
    // to Outer.
    RemoveValue(Child(root.get(), "d").get(), "base_value");
    Outer back;
    oxa::RefPtr<oxa::IStorageSerializationError> first;
    ASSERT_EQ(Load(&back, &kOuter, root.get(), StrictRead, &first), oxa::result::FileNotFound);
    ASSERT_TRUE(first);

    std::vector<std::string> fields;
    oxa::RefPtr<oxa::IStorageSerializationError> report = first;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(report);
        oxa::SerializationErrorLocation where;
        report->GetLocation(&where);
        fields.push_back(std::string(where.class_name.c_str()) + "." + where.field_name.c_str());
        oxa::RefPtr<oxa::IStorageSerializationError> next;
        const oxa::result_t r = report->GetNext(next.Out());
        // The first two reports have a successor. The third, at i equal to 2, answers False and
        // leaves next null, which ends the chain.
        EXPECT_EQ(r, i < 2 ? 0 : oxa::result::False);
        report = next;
    }
    EXPECT_FALSE(report);
    // The chain runs from the inside out: the value that could not be read, an entry for Derived
    // without a field name, then the field of Outer that holds the record.
    EXPECT_EQ(fields, (std::vector<std::string>{"Derived.base_value", "Derived.", "Outer.d"}));
    // A null out pointer is an argument error, distinct from the False that marks the end of the
    // chain.
    EXPECT_EQ(first->GetNext(nullptr), oxa::result::InvalidArgument);

    oxa::RefPtr<oxa::ISerializationError> primary;
    // The description is read through a second interface of the same report object; location,
    // chain and node come from the storage interface.
    ASSERT_EQ(oxa::Query(first.get(), primary), 0);
    oxa::u16string_t text;
    primary->GetDescription(&text);
    EXPECT_EQ(text, oxa::u16string_t(u"Value not found"));
    oxa::RefPtr<oxa::IStorage> node;
    first->GetNode(node.Out());
    EXPECT_TRUE(node);
}

TEST_F(StorageSerializerTest, ReportTexts) {
    auto node = NewMemoryStorage();
    // The flag selects which function builds the report, because wording depends on it: 0x80010103
    // reads "Node not found" for a storage and "Path not found" for the binary form. For
    // 0x80000046 the binary report has a text of its own, while the storage report gives the
    // general text of InvalidArgument.
    struct Case {
        bool storage;
        uint32_t code;
        const char16_t* text;
    } cases[] = {
        {true, 0x80010103, u"Node not found"},
        {false, 0x80010103, u"Path not found"},
        {true, 0x80010102, u"Value not found"},
        {false, 0x80010102, u"File not found"},
        {true, 0x8000005D, u"Invalid type of the value"},
        {false, 0x80000046, u"Invalid descriptor or buffer pointer passed"},
        {false, 0x8000004B, u"Serializer can't deserialize specified object with specified descriptor"},
        {true, 0x80000046, oxa::GetResultCodeText(oxa::result::InvalidArgument)},
    };
    for (const Case& c : cases) {
        // The table keeps codes unsigned because they have the top bit set; failures are negative
        // as result_t.
        const auto code = static_cast<oxa::result_t>(c.code);
        oxa::SerializationErrorReport* report =
            c.storage ? oxa::NewStorageErrorReport(&locator, code, node.get(), nullptr, nullptr, -1)
                      : oxa::NewBinaryErrorReport(&locator, code, nullptr, nullptr, -1);
        oxa::u16string_t text;
        report->GetDescription(&text);
        EXPECT_EQ(text, oxa::u16string_t(c.text)) << std::hex << c.code;
        oxa::result_t stored = 0;
        report->GetResult(&stored);
        EXPECT_EQ(stored, code);
        // The report is held by a raw pointer, so this release is needed. The checks before it are
        // EXPECTs, which do not return early and skip it.
        report->Release();
    }
}

TEST_F(StorageSerializerTest, HandlersOfBothLevels) {
    tr::Custom r;
    tr::FillCustom(r);
    auto root = NewMemoryStorage();
    ASSERT_EQ(Save(&r, &classes::kCustom, root.get()), 0);
    // In hexadecimal the numbers are 0x01020304 and 0x0A0B0C0D. All their bytes differ, so a
    // swapped or lost byte would show. The order matters too: level2 is stored before level1.
    EXPECT_EQ(DumpStorage(root.get()), "root{unique_id=144;level2=16909060;level1=168496141;}");
    tr::Custom back;
    ASSERT_EQ(Load(&back, &classes::kCustom, root.get()), 0);
    EXPECT_EQ(back.level1, r.level1);
    EXPECT_EQ(back.level2, r.level2);
}

}  // namespace
}  // namespace serialization_test
