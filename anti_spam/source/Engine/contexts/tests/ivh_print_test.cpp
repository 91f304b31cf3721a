/*
 * Drives PrintIvhSignature over base images assembled in memory and compares both the return code
 * and the text it hands back. A table pairs each image with a kind and found bytes, and one helper
 * opens the image, makes the call and frees the text. Records and the names they point to sit in
 * separate sections, so a case can break either one alone.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IVHCheckContext.h"
#include "media_fixture.h"
#include "testing/bases/base_builder.h"

namespace {

using mediatest::MediaContext;
using mediatest::MemoryBase;

// Appends the four bytes of each word as they lie in memory, zeros included. On a little-endian
// machine 2 becomes 02 00 00 00, the order the expected texts assume.
std::string U32(std::vector<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) out.append(reinterpret_cast<const char*>(&w), 4);
    return out;
}

const std::string kHeader(24, 'h');
// Names 1 "ab" and 2 "c".
const std::string kNames = kHeader + U32({2}) + "ab" + U32({1}) + "c";

struct Printed {
    int code;
    std::string text;
};

// Copies the text into the result before freeing it, and turns a null text into "<null>" because
// std::string can't be built from a null pointer. The fake base is declared after the storage it
// is given, so it is destroyed first.
Printed Print(MediaContext& media, const std::string& image, int kind, const std::string& found_bytes) {
    MemoryBase storage(media.alloc(), image);
    ivhtest::FakeIVHBase base(storage.get(), media.alloc());
    std::string bytes = found_bytes;
    IVHFoundSignature found;
    found.data = reinterpret_cast<uint8_t*>(bytes.data());
    found.length = static_cast<uint32_t>(bytes.size());
    char* text = nullptr;
    const int code = PrintIvhSignature(media.alloc(), media.context(), &base, kind, found, &text);
    Printed out{code, text != nullptr ? text : "<null>"};
    VEXFree(media.alloc(), text);
    return out;
}

TEST(PrintIvhSignature, RendersDescribedRecordsAndRefusesBrokenOnes) {
    MediaContext media;
    // Kind 10: record 1 of 3 nibbles, record 2 of 1 nibble.
    const std::string kind10 = kHeader + U32({3}) + "\x12\x30" + U32({1}) + "\x40";
    // A count, then name numbers: two names, number 2 and then number 1. Record 1 therefore prints
    // as 01000000 63 for "c" followed by 02000000 6162 for "ab".
    const std::string kind12 = kHeader + U32({2, 2, 1});
    // One triple of 7, 8 and name number 1. It prints the name first, with its length, and then
    // the two numbers: 02000000 6162 07000000 08000000.
    const std::string kind13 = kHeader + U32({1, 7, 8, 1});
    auto base = [](uint32_t id, const std::string& records, bool names = true) {
        vextest::BaseBuilder b;
        b.Section(id, records);
        if (names) b.Section(0x5B0025, kNames);
        return b.Image();
    };
    struct Case {
        const char* name;
        std::string image;
        int kind;
        std::string found;
        int code;
        std::string text;
    } cases[] = {
        {"kind 10, record 2", base(0x5B0022, kind10, false), 10, U32({2}), 0, "<40>"},
        {"kind 10, record 0 is 1", base(0x5B0022, kind10, false), 10, U32({0}), 0, "<1230>"},
        {"kind 12 joins names with their lengths", base(0x5B0023, kind12), 12, U32({1}),
         0, "<0100000063020000006162>"},
        {"kind 13 pairs", base(0x5B0024, kind13), 13, U32({1, 5, 1, static_cast<uint32_t>(-2)}), 0,
         "{<02000000616207000000" "08000000>,5}{<020000006162070000000800" "0000>,-2}"},
        {"kind 13 with no pairs", base(0x5B0024, kind13), 13, "", 0, ""},
        {"no description section", vextest::BaseBuilder().Image(), 10, U32({1}), 0, "sig:01000000"},
        {"kind 12 without names", base(0x5B0023, kind12, false), 12, U32({1}), 0, "sig:01000000"},
        {"other kinds render whole", base(0x5B0022, kind10), 1, "ab", 0, "sig:6162"},
        {"record past the end", base(0x5B0022, kind10, false), 10, U32({3}), 13, "<null>"},
        {"found data too short", base(0x5B0022, kind10, false), 10, "\x01", 13, "<null>"},
        {"count beyond the section", base(0x5B0022, kHeader + U32({1000})), 10, U32({1}), 13, "<null>"},
        {"header cut short", base(0x5B0022, std::string(10, 'h')), 10, U32({1}), 13, "<null>"},
        {"name number past the end", base(0x5B0023, kHeader + U32({1, 9})), 12, U32({1}), 13, "<null>"},
        {"name length beyond the section", vextest::BaseBuilder().Section(0x5B0023, kind12)
             .Section(0x5B0025, kHeader + U32({0xFFFFFFF0u}) + "x").Image(), 12, U32({1}), 13, "<null>"},
        {"triple cut short", base(0x5B0024, kHeader + U32({2, 7, 8, 1, 7})), 13, U32({1, 5}), 13, "<null>"},
    };
    for (const Case& c : cases) {
        const Printed printed = Print(media, c.image, c.kind, c.found);
        EXPECT_EQ(printed.code, c.code) << c.name;
        EXPECT_EQ(printed.text, c.text) << c.name;
    }

    // From here the library's own rendering fails with 4, yet the caller must see 13, both for a
    // described record and for the plain form.
    media.ivh()->render_code = 4;
    EXPECT_EQ(Print(media, base(0x5B0022, kind10, false), 10, U32({1})).code, 13);
    EXPECT_EQ(Print(media, vextest::BaseBuilder().Image(), 1, "ab").code, 13);
}

TEST(PrintIvhSignature, NeedsTheLibrary) {
    MediaContext media(true, false);
    vextest::LogCapture capture;
    IVHFoundSignature found;
    char* text = nullptr;
    EXPECT_EQ(PrintIvhSignature(media.alloc(), media.context(), nullptr, 10, found, &text), 28);
    EXPECT_TRUE(capture.Contains("VEX_ERROR_INDICATION at "));
}

}  // namespace
