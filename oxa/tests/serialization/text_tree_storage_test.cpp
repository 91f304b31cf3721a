/*
 * Checks the text forms of single values first, then the storage that prints and parses whole
 * trees of them. The value tests call the conversion functions directly and use Python as an
 * independent reference for floating point and calendar results. The storage tests place an
 * in-memory io under the factory's storages and look at the printed bytes, the result codes and
 * the references left on the io. Written values stay in the tree until a flush, so bytes are
 * compared after Flush or after the destruction of a storage created to write itself then.
 */
#include "oxa/serialization/text_tree_storage.h"

#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"
#include "oxa/serialization/text_values.h"
#include "oxa/system/datetime.h"
#include "storage_fixture.h"
#include "testing/oxa/memory_io.h"

namespace {

using oxa::RefPtr;
using oxa::Value;
namespace vt = oxa::value_type;

std::string Text(const Value& v, bool* quoted = nullptr) {
    oxa::string_t text;
    bool q = false;
    EXPECT_EQ(oxa::ValueToText(v, text, q), 0);
    if (quoted) *quoted = q;
    return text.str();
}

// The Value is input as well as output: an empty one lets the text decide the type, while one that
// already holds a type has the text read as that type.
oxa::result_t Read(const std::string& text, Value& v, bool quoted = false) {
    return oxa::TextToValue(text.data(), text.size(), quoted, v);
}

// Gives ticks of 100 nanoseconds, 10000000 to a second, moved from the POSIX epoch by
// kUtcEpochOffset. The tm structure counts years from 1900 and months from 0, hence the two
// subtractions.
int64_t UtcOf(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return oxa::CalendarToPosixTicks(fields) + oxa::datetime::kUtcEpochOffset;
}

TEST(TextValues, InfersTypesOfUntypedTexts) {
    struct Case {
        const char* text;
        bool quoted;
        uint32_t type;
    };
    // The integers sit on both sides of a limit: 4294967295 still fits 32 unsigned bits and
    // 4294967296 needs 64. A minus sign selects the signed types, and a number past 64 bits
    // becomes a double. Quoted text stays a string even when it is a number.
    const Case cases[] = {
        {"5", false, vt::UInt32},           {"-5", false, vt::Int32},
        {"4294967295", false, vt::UInt32},  {"4294967296", false, vt::UInt64},
        {"-2147483648", false, vt::Int32},  {"-2147483649", false, vt::Int64},
        {"18446744073709551615", false, vt::UInt64}, {"18446744073709551616", false, vt::Double},
        {"1e3", false, vt::Double},         {"true", false, vt::Bool},
        {"5", true, vt::WString},
    };
    for (const Case& c : cases) {
        Value v;
        EXPECT_EQ(Read(c.text, v, c.quoted), 0) << c.text;
        EXPECT_EQ(v.type, c.type) << c.text;
    }
    Value v;
    ASSERT_EQ(Read("1e3", v), 0);
    EXPECT_EQ(v.As<double>(), 1000.0);
    // The assignment clears the double left by the previous read; otherwise -5 would be read as a
    // double too.
    ASSERT_EQ(Read("-5", v = Value()), 0);
    EXPECT_EQ(v.As<int32_t>(), -5);
}

TEST(TextValues, NumbersAndFailures) {
    Value u8;
    oxa::AssignUInt8(u8, 0);
    ASSERT_EQ(Read("300", u8), 0);
    // A number too large for the type wraps instead of failing: 300 - 256 = 44.
    EXPECT_EQ(u8.As<uint8_t>(), 44);
    EXPECT_EQ(Read("12a", u8), oxa::result::Unexpected);
    EXPECT_EQ(Read("", u8), oxa::result::Unexpected);
    Value i32;
    oxa::AssignInt32(i32, -5);
    EXPECT_EQ(Text(i32), "-5");
    // The lowest value has no positive counterpart in 64 bits, so a conversion that simply negated
    // it would overflow.
    oxa::AssignInt64(i32, INT64_MIN);
    EXPECT_EQ(Text(i32), "-9223372036854775808");

    Value d;
    oxa::AssignDouble(d, 0.1);
    // One digit before the point and sixteen after make 17 significant digits, enough to restore a
    // double exactly.
    const std::string python = storage_test::RunPython("print('%.16e' % 0.1, end='')");
    EXPECT_EQ(Text(d), python);
    EXPECT_EQ(Text(d), "1.0000000000000001e-01");
    // Text after a double is ignored, whereas the integer 12a was refused above. Some number must
    // still come first, so xyz fails.
    ASSERT_EQ(Read("2.5xyz", d), 0);
    EXPECT_EQ(d.As<double>(), 2.5);
    EXPECT_EQ(Read("xyz", d), oxa::result::Unexpected);

    Value b;
    oxa::AssignBool(b, false);
    EXPECT_EQ(Read("True", b), oxa::result::Unexpected);
    Value object;
    oxa::AssignNull(object);
    oxa::string_t text;
    bool quoted = false;
    EXPECT_EQ(oxa::ValueToText(object, text, quoted), oxa::result::NotInitialized);
}

TEST(TextValues, DatesAndBytes) {
    Value when;
    // 7890 ticks of 100 nanoseconds are 789 microseconds, printed as .000789.
    oxa::AssignDateTime(when, static_cast<uint64_t>(UtcOf(2000, 2, 29, 12, 34, 56) + 7890));
    bool quoted = false;
    EXPECT_EQ(Text(when, &quoted), "2000-02-29 12:34:56.000789");
    EXPECT_TRUE(quoted);
    ASSERT_EQ(Read("2000-2-9 1:2:3.4", when), 0);
    // Digits after the point are a count of microseconds and not a decimal fraction: .4 is 4
    // microseconds, or 40 ticks, and not 400 milliseconds.
    EXPECT_EQ(when.As<uint64_t>(), static_cast<uint64_t>(UtcOf(2000, 2, 9, 1, 2, 3) + 40));
    oxa::AssignDateTime(when, static_cast<uint64_t>(-1));
    EXPECT_EQ(Text(when), "");
    // Each text breaks one rule: the fraction is required, months start at 1, a space separates
    // date and time, and nothing may follow the fraction.
    for (const char* bad : {"2000-02-29 12:34:56", "2000-00-29 12:34:56.0", "2000-02-29T12:34:56.0",
                            "2000-02-29 12:34:56.0x"}) {
        EXPECT_EQ(Read(bad, when), oxa::result::Unexpected) << bad;
    }
    // A well-formed date in 1600 throws, while malformed text gives a result code, so callers have
    // two kinds of failure to handle.
    EXPECT_THROW(Read("1600-01-01 00:00:00.0", when), oxa::datetime::TimeSystemError);

    uint8_t bytes[3] = {0x00, 0xAB, 0x10};
    Value range;
    // The range points into the local array, so reading into it overwrites these bytes and its
    // length is the limit: three bytes fit, and the four further down give OutOfSpace.
    oxa::AssignBytes(range, bytes, bytes + 3);
    EXPECT_EQ(Text(range), "00 ab 10");
    ASSERT_EQ(Read("0 ab 1", range), 0);
    EXPECT_EQ(range.As<oxa::BytesRange>().end - bytes, 2 + 1);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xAB);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(Read("01 02 03 04", range), oxa::result::OutOfSpace);
    Value vector;
    ASSERT_EQ(oxa::CreateEmptyValue(vt::ByteVector, vector), 0);
    // Digits are taken in pairs and a space is not required: ab gives 0xAB, and the single c left
    // over gives 0x0C.
    ASSERT_EQ(Read("abc", vector), 0);
    ASSERT_EQ(vector.As<oxa::byte_vector_t>().size(), 2u);
    EXPECT_EQ(vector.As<oxa::byte_vector_t>()[1], 0x0C);
}

TEST(TextValues, CalendarMatchesPythonTimegm) {
    // The fixed seed makes a failing date come up again on the next run. Days stop at 28 so that
    // each date exists in its month.
    const std::string out = storage_test::RunPython(
        "import calendar, random\n"
        "r = random.Random(7)\n"
        "for _ in range(10000):\n"
        "    t = (r.randint(1601, 9999), r.randint(1, 12), r.randint(1, 28), r.randint(0, 23),"
        " r.randint(0, 59), r.randint(0, 59))\n"
        "    print(*t, calendar.timegm(t + (0, 0, 0)))\n");
    std::istringstream lines(out);
    int y, mo, d, h, mi, s;
    long long expected;
    int checked = 0;
    while (lines >> y >> mo >> d >> h >> mi >> s >> expected) {
        // UtcOf adds the epoch offset, so it is taken off again before comparing with Python's
        // seconds, scaled to ticks.
        ASSERT_EQ(UtcOf(y, mo, d, h, mi, s) - oxa::datetime::kUtcEpochOffset, expected * 10000000)
            << y << "-" << mo << "-" << d;
        ++checked;
    }
    // The loop ends at the first line that does not parse, so without this count a failed script
    // would pass with nothing compared.
    EXPECT_EQ(checked, 10000);
}

class TextTreeStorageTest : public storage_test::StorageFixture {
protected:
    TextTreeStorageTest() {
        EXPECT_EQ(oxa::CreateTextTreeStorageFactory(&locator, oxa::ITextTreeStorageFactory::iid, factory.OutVoid()),
                  0);
    }

    // The expected result is a parameter, so refused texts go through the same helper as accepted
    // ones.
    RefPtr<oxa::IStorage> Open(vextest::oxa::MemoryIo& io, bool read_only = false, oxa::result_t expect = 0,
                               const oxa::TextTreeLayout* layout = nullptr) {
        RefPtr<oxa::IStorage> storage;
        EXPECT_EQ(factory->OpenStorage(&io, read_only, layout, storage.Out()), expect);
        return storage;
    }

    RefPtr<oxa::ITextTreeStorageFactory> factory;
};

TEST_F(TextTreeStorageTest, OpensArraysAndRefusesValueRoots) {
    vextest::oxa::MemoryIo list("[1, 2]");
    RefPtr<oxa::IStorage> storage = Open(list);
    // Starts at a number that is not expected, so a call that left it untouched would be noticed.
    uint32_t count = 9;
    ASSERT_EQ(storage->GetValueCount(&count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(storage_test::ValueName(storage.get(), 0), "0000");
    EXPECT_EQ(storage_test::ValueName(storage.get(), 1), "0001");
    ASSERT_EQ(storage->GetNodeCount(&count), 0);
    EXPECT_EQ(count, 0u);
    Value v;
    ASSERT_EQ(storage->ReadValue("0001", &v, nullptr), 0);
    EXPECT_EQ(v.As<uint32_t>(), 2u);
    RefPtr<oxa::IStorage> missing;
    EXPECT_EQ(storage->OpenNode("0005", missing.Out()), oxa::result::NotFound);

    for (const char* text : {"\"just text\"", "null", "5"}) {
        vextest::oxa::MemoryIo io(text);
        Open(io, false, oxa::result::Unexpected);
        // A refused open must also give back the references it took on the io.
        EXPECT_EQ(io.references(), 0) << text;
    }
}

TEST_F(TextTreeStorageTest, NodesNamesAndFlush) {
    vextest::oxa::MemoryIo io;
    RefPtr<oxa::IStorage> storage;
    ASSERT_EQ(factory->CreateStorage(&io, nullptr, storage.Out()), 0);
    {
        RefPtr<oxa::IStorage> first, bad;
        ASSERT_EQ(storage->CreateNode("0000", first.Out()), 0);
        // After a child named 0000 the numbering has to go on without gaps; 0002 skips 0001 and is
        // refused.
        EXPECT_EQ(storage->CreateNode("0002", bad.Out()), oxa::result::InvalidArgument);
    }
    vextest::oxa::MemoryIo empty_io;
    RefPtr<oxa::IStorage> empty;
    ASSERT_EQ(factory->CreateStorage(&empty_io, nullptr, empty.Out()), 0);
    ASSERT_EQ(empty->Flush(), 0);
    EXPECT_EQ(empty_io.bytes(), "{\n\n}");
    EXPECT_EQ(empty_io.flushes(), 1);

    RefPtr<oxa::IStorage> node, again, second;
    ASSERT_EQ(empty->CreateNode("node", node.Out()), 0);
    // A second node of the same name is added, not merged with the first. Nothing is written into
    // it, so it is printed as null below.
    ASSERT_EQ(empty->CreateNode("node", second.Out()), 0);
    char name[8];
    uint32_t length = 4;
    // The length counts the terminator, so "node" needs 5. The failed call stores that size, and
    // the next call can use it directly.
    EXPECT_EQ(node->GetName(name, &length), oxa::result::BufferTooSmall);
    EXPECT_EQ(length, 5u);
    ASSERT_EQ(node->GetName(name, &length), 0);
    EXPECT_STREQ(name, "node");
    Value one;
    oxa::AssignInt32(one, 1);
    ASSERT_EQ(node->WriteValue("v", &one, nullptr), 0);
    oxa::AssignInt32(one, 2);
    // Writing an existing name appends another value. Reading finds the first one, so 1 comes
    // back, and both are counted and printed.
    ASSERT_EQ(node->WriteValue("v", &one, nullptr), 0);
    ASSERT_EQ(empty->OpenNode("node", again.Out()), 0);
    Value read;
    ASSERT_EQ(again->ReadValue("v", &read, nullptr), 0);
    // It was written as a signed 1, but the text keeps no type, and a number without a minus sign
    // is read as unsigned.
    EXPECT_EQ(read.As<uint32_t>(), 1u);
    Value object;
    oxa::AssignNull(object);
    EXPECT_EQ(again->WriteValue("w", &object, nullptr), oxa::result::NotInitialized);
    uint32_t count = 0;
    ASSERT_EQ(again->GetValueCount(&count), 0);
    // Still the two values of v: the refused write of w left no entry behind.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(empty->Flush(), 0);
    // The new text replaces the one from the first flush instead of following it.
    EXPECT_EQ(empty_io.bytes(), "{\n  \"node\": {\n        \"v\": 1,\n        \"v\": 2\n      },\n  \"node\": null\n}");

    // With this layout a write of unique_id succeeds but stores nothing. The whole name has to
    // match, so unique_idx is kept.
    oxa::TextTreeLayout omit{4, 2, 1, 0};
    vextest::oxa::MemoryIo omit_io;
    RefPtr<oxa::IStorage> omitting;
    ASSERT_EQ(factory->CreateStorage(&omit_io, &omit, omitting.Out()), 0);
    ASSERT_EQ(omitting->WriteValue("unique_id", &one, nullptr), 0);
    ASSERT_EQ(omitting->WriteValue("unique_idx", &one, nullptr), 0);
    ASSERT_EQ(omitting->GetValueCount(&count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(storage_test::ValueName(omitting.get(), 0), "unique_idx");

    vextest::oxa::MemoryIo read_only_io("{}");
    EXPECT_EQ(Open(read_only_io, true)->Flush(), oxa::result::InvalidState);
}

TEST_F(TextTreeStorageTest, FlushFailuresKeepTheStorageModified) {
    vextest::oxa::MemoryIo io;
    RefPtr<oxa::IStorage> storage;
    ASSERT_EQ(factory->CreateStorageEx(&io, nullptr, true, storage.Out()), 0);
    // A write that takes fewer bytes than asked is reported as OutOfMemory, while an error from
    // the io itself is passed on unchanged.
    io.ShortWrites(1);
    EXPECT_EQ(storage->Flush(), oxa::result::OutOfMemory);
    io.ShortWrites(0);
    io.FailWrites(oxa::result::AccessDenied);
    EXPECT_EQ(storage->Flush(), oxa::result::AccessDenied);
    io.FailWrites(0);
    storage.Reset();  // still modified: written at destruction
    EXPECT_EQ(io.bytes(), "{\n\n}");
    EXPECT_EQ(io.references(), 0);
}

TEST_F(TextTreeStorageTest, ChildOutlivesItsRoot) {
    vextest::oxa::MemoryIo io("{\"a\": {\"b\": [1, 2, 3]}}");
    RefPtr<oxa::IStorage> root = Open(io, true);
    RefPtr<oxa::IStorage> a, b;
    ASSERT_EQ(root->OpenNode("a", a.Out()), 0);
    // A child keeps what it needs of the tree alive, so it can still open nodes and read values
    // when its parents are released.
    root.Reset();
    ASSERT_EQ(a->OpenNode("b", b.Out()), 0);
    a.Reset();
    uint32_t count = 0;
    ASSERT_EQ(b->GetValueCount(&count), 0);
    EXPECT_EQ(count, 3u);
    Value v;
    ASSERT_EQ(b->ReadValue("0002", &v, nullptr), 0);
    EXPECT_EQ(v.As<uint32_t>(), 3u);
    b.Reset();
    // The factory has to go before the allocator is checked, because its own memory would still be
    // counted.
    factory.Reset();
    EXPECT_TRUE(allocator.balanced());
    EXPECT_EQ(io.references(), 0);
}

}  // namespace

namespace {

TEST_F(TextTreeStorageTest, LoadsFromMemoryAndFlushesIntoText) {
    struct Case {
        const char* text;
        oxa::result_t rc;
    };
    // Whitespace after the tree is accepted, other text is not. A bare value cannot be a root, and
    // an unfinished array has a result code of its own.
    const Case cases[] = {{"{\"a\": 1}  \n", 0}, {"{\"a\": 1} x", oxa::result::InvalidArgument},
                          {"5", oxa::result::Unexpected}, {"[1,", oxa::result::InvalidState}};
    for (const Case& c : cases) {
        oxa::string_t target;
        RefPtr<oxa::IStorage> storage;
        const std::string text = c.text;
        EXPECT_EQ(oxa::LoadTextTreeStorage(&locator, text.data(), text.data() + text.size(), &target, storage.Out()),
                  c.rc)
            << c.text;
        if (c.rc != 0) continue;
        Value two;
        oxa::AssignUInt8(two, 2);
        ASSERT_EQ(storage->WriteValue("b", &two, nullptr), 0);
        ASSERT_EQ(storage->Flush(), 0);
        // The flush prints the whole tree into the target, the parsed member first and the added
        // one after it; the source text is const and stays as it was.
        EXPECT_EQ(target.str(), "{\n  \"a\": 1,\n  \"b\": 2\n}");
    }
}

}  // namespace
