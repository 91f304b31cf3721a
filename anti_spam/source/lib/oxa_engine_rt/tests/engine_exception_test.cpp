/*
 * Checks how an engine exception stores its properties, turns them into a result code and prints
 * them as a report. The helpers box raw values under a chosen type tag, the tests attach them
 * through GetData(), and the expectations then read the property vector, ResultCodeFromProperties
 * or what(). Since what() keeps its first report, a test completes an exception's data before
 * asking for the text.
 */
#include "oxa_engine_rt/engine_exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace oxa {
namespace {

constexpr char kObjclient[] = "component/oxa/include/component/oxa/rtl/error_handling/../../rtl/objclient";

// Constructs the string in place in a malloc block of exactly its size and hands the block to the
// BoxedValue; nothing here frees it. The tag 7 appears twice, in the descriptor body and as the
// last argument, and the two must agree.
BoxedValue BoxString(const char* text) {
    const uint8_t body[] = {1, 7};
    void* block = std::malloc(sizeof(string_t));
    new (block) string_t(text);
    return BoxedValue(MakeTypeDescriptor(nullptr, 0, sizeof(string_t), body, 2), block, 7);
}

BoxedValue BoxU16String(const char16_t* text) {
    const uint8_t body[] = {1, 8};
    void* block = std::malloc(sizeof(u16string_t));
    new (block) u16string_t(text);
    return BoxedValue(MakeTypeDescriptor(nullptr, 0, sizeof(u16string_t), body, 2), block, 8);
}

// Copies the value byte by byte, so T must be trivially copyable. The tag is narrowed to one byte
// for the descriptor body and must therefore fit in 8 bits.
template <typename T>
BoxedValue BoxBytes(T value, int32_t tag) {
    const uint8_t body[] = {1, static_cast<uint8_t>(tag)};
    void* block = std::malloc(sizeof(T));
    std::memcpy(block, &value, sizeof(T));
    return BoxedValue(MakeTypeDescriptor(nullptr, 0x1E, sizeof(T), body, 2), block, tag);
}

exception WithMessage(const char* message) {
    exception e("file", 7);
    e.GetData().message = message;
    return e;
}

TEST(EngineExceptionTest, GetInterfaceExceptionReportsItsProperties) {
    GetInterfaceException e(kObjclient, 103, 0x6EF3329B, 0, static_cast<result_t>(0x8000004C));
    const char* report = e.what();
    EXPECT_STREQ(report, std::string(kObjclient)
                             .append("(103): Can't get interface. Properties:\noxa.iid=0x6ef3329b\n"
                                     "oxa.serviceKey=0x00000000\noxa.result=0x8000004c\nCall stack:\n")
                             .c_str());
    // Both sides are const char*, so this compares addresses and not texts: the second call must
    // return the very same buffer.
    EXPECT_EQ(e.what(), report) << "the report is built once";

    const auto& properties = e.GetData().properties;
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_STREQ(properties.at(0).key, "oxa.iid");
    EXPECT_STREQ(properties.at(1).key, "oxa.serviceKey");
    EXPECT_STREQ(properties.at(2).key, "oxa.result");
    // The tag depends on the kind of value and not on its width: 21 marks a plain 32-bit number,
    // 20 a result code. ResultCodeFromProperties relies on the difference.
    EXPECT_EQ(properties.at(0).value.tag(), 21);
    EXPECT_EQ(properties.at(2).value.tag(), 20);
    EXPECT_EQ(properties.at(1).id, kServiceKeyPropertyId);
    EXPECT_EQ(ResultCodeFromProperties(e), static_cast<result_t>(0x8000004C));

    GetInterfaceException copy = e;
    // Equal addresses again: the copy refers to the original's data and report instead of
    // duplicating them.
    EXPECT_EQ(copy.what(), report) << "copies share the block";
}

TEST(EngineExceptionTest, SettingAKeyAgainKeepsItsPlace) {
    GetInterfaceException e(kObjclient, 103, 0x9CCA5603, 0, static_cast<result_t>(0x80000043));
    auto& properties = e.GetData().properties;
    // Read before the overwrite, because the entry must keep this id although the call below
    // passes 99 along with the new value.
    const uint32_t id = properties.at(0).id;
    SetUInt32Property(properties, "oxa.iid", 5, 99);
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_STREQ(properties.at(0).key, "oxa.iid");
    EXPECT_EQ(*static_cast<uint32_t*>(properties.at(0).value.data()), 5u);
    EXPECT_EQ(properties.at(0).id, id);
    EXPECT_EQ(ResultCodeFromProperties(e), static_cast<result_t>(0x80000043));

    // Six new keys after the three existing ones make nine entries, so "extra.5" lands at index 8
    // while "oxa.result" stays at index 2.
    for (int i = 0; i < 6; ++i) {
        SetUInt32Property(properties, ("extra." + std::to_string(i)).c_str(), static_cast<uint32_t>(i), 0);
    }
    ASSERT_EQ(properties.size(), 9u);
    EXPECT_STREQ(properties.at(2).key, "oxa.result");
    EXPECT_STREQ(properties.at(8).key, "extra.5");
    // A key may have at most 31 characters. The refused one of 32 adds nothing, so the next call
    // takes the size from 9 to 10.
    EXPECT_THROW(SetUInt32Property(properties, std::string(32, 'k').c_str(), 1, 0), std::bad_alloc);
    SetUInt32Property(properties, std::string(31, 'k').c_str(), 1, 0);
    EXPECT_EQ(properties.size(), 10u);
}

// Each row sets properties on a fresh exception and names the code expected from them. The rows
// around 0xFFFF and 0x10000 pin a boundary: the first gives 0x80010107, the second 0x80010100, as
// does -1. With tag 21 "oxa.result" is not taken as a result code, and the row gives 0x80000151,
// the same as no properties at all.
TEST(EngineExceptionTest, ResultCodeFromTheProperties) {
    struct Case {
        const char* what;
        void (*set)(vector_t<ExceptionProperty>&);
        uint32_t code;
    };
    const Case cases[] = {
        {"oxa.result",
         [](auto& p) { SetResultCodeProperty(p, "oxa.result", static_cast<result_t>(0x80000043), 0); },
         0x80000043},
        {"oxa.result with tag 21", [](auto& p) { SetUInt32Property(p, "oxa.result", 0x80000043, 0); },
         0x80000151},
        {"os.result 11", [](auto& p) { SetUInt32Property(p, "os.result", 11, 0); }, 0x8006000B},
        {"os.result 8", [](auto& p) { SetUInt32Property(p, "os.result", 8, 0); }, 0x80010117},
        {"os.result 27", [](auto& p) { SetUInt32Property(p, "os.result", 27, 0); }, 0x80000078},
        {"os.result 2", [](auto& p) { SetUInt32Property(p, "os.result", 2, 0); }, 0x80010102},
        {"os.result 0", [](auto& p) { SetUInt32Property(p, "os.result", 0, 0); }, 0},
        {"os.result 0xFFFF", [](auto& p) { SetUInt32Property(p, "os.result", 0xFFFF, 0); }, 0x80010107},
        {"os.result 0x10000", [](auto& p) { SetUInt32Property(p, "os.result", 0x10000, 0); }, 0x80010100},
        {"os.result -1", [](auto& p) { SetUInt32Property(p, "os.result", 0xFFFFFFFF, 0); }, 0x80010100},
        {"undefined symbol",
         [](auto& p) { SetProperty(p, "os.module_result", BoxString("undefined symbol: foo"), 0); },
         0x80010107},
        {"cut symbol text",
         [](auto& p) { SetProperty(p, "os.module_result", BoxString("undefined symbo"), 0); }, 0x80010100},
        {"empty module text", [](auto& p) { SetProperty(p, "os.module_result", BoxString(""), 0); }, 0},
        {"oxa.result wins",
         [](auto& p) {
             // Set first on purpose: alone it would give 0x8006000B, so the expected 0x80000046
             // shows that precedence goes by key and not by insertion order.
             SetUInt32Property(p, "os.result", 11, 0);
             SetResultCodeProperty(p, "oxa.result", static_cast<result_t>(0x80000046), 0);
         },
         0x80000046},
        {"none", [](auto&) {}, 0x80000151},
    };
    for (const Case& c : cases) {
        exception e("file", 1);
        c.set(e.GetData().properties);
        EXPECT_EQ(static_cast<uint32_t>(ResultCodeFromProperties(e)), c.code) << c.what;
    }
    // GetData() is never called on this exception, so it has no data block to search, and the
    // default code must come out all the same.
    EXPECT_EQ(static_cast<uint32_t>(ResultCodeFromProperties(exception("file", 1))), 0x80000151u)
        << "no block";
}

TEST(EngineExceptionTest, ReportForms) {
    EXPECT_STREQ(exception("file", 7).what(), "Unknown exception");
    EXPECT_STREQ(WithMessage("msg").what(), "file(7): msg. Call stack:\n");

    // A null file name prints as nothing, and the line number is printed as a signed value.
    exception negative(nullptr, -3);
    negative.GetData().message = "m";
    EXPECT_STREQ(negative.what(), "(-3): m. Call stack:\n");

    exception typed = WithMessage("msg");
    auto& properties = typed.GetData().properties;
    // Tag 9 has no printer, so the report falls back to "<typeid=9>" and never needs the null data
    // pointer.
    const uint8_t unknown_body[] = {1, 9};
    SetProperty(properties, "key",
                BoxedValue(MakeTypeDescriptor(nullptr, 0x1F, 0, unknown_body, 2), nullptr, 9), 0);
    // 64-bit values are padded to 16 digits, so 0x1234 gains twelve leading zeros. The signed -1
    // below is printed as its two's complement bits, sixteen f digits.
    SetProperty(properties, "big", BoxBytes<uint64_t>(0x1234, 23), 0);
    SetProperty(properties, "neg", BoxBytes<int64_t>(-1, 22), 0);
    SetProperty(properties, "name", BoxString("narrow"), 0);
    SetProperty(properties, "wide", BoxU16String(u"wide"), 0);
    EXPECT_STREQ(typed.what(),
                 "file(7): msg. Properties:\nkey=<typeid=9>\nbig=0x0000000000001234\nneg=0xffffffffffffffff\n"
                 "name=narrow\nwide=wide\nCall stack:\n");
}

TEST(EngineExceptionTest, ReportListsTheCallStackWhenThereIsOne) {
    exception e = WithMessage("m");
    ExceptionData& data = e.GetData();
    // The module starts at 0x1000 and spans 0x100 bytes. Address 0x1010 falls inside and is
    // printed with the module's names and the offset 0x10; 0x5000 lies outside and is printed as
    // the bare address.
    data.modules.push_back(ExceptionModuleRecord{string_t("libvex"), string_t("vex"), 0x1000, 0x100});
    data.call_stack.push_back(0x1010);
    data.call_stack.push_back(0x5000);
    EXPECT_STREQ(e.what(), "file(7): m. Call stack:\n 0# libvex!vex!10\n 1# 5000\n");
}

}  // namespace
}  // namespace oxa
