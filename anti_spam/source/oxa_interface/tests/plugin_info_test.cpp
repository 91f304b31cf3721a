/*
 * Checks how plug-in information is encoded, stored in a base, read back and turned into library
 * locations. Records are built with the fixture's helpers, encoded and written to bases in a
 * temporary folder. A Python reader gives a view of the stored result that does not depend on the
 * tested decoder. For failures, CodeOf yields the thrown code and LogCapture the logged lines, and
 * both are compared, so a changed log text breaks these tests too.
 */
#include "PluginsInformation.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "plugins_fixture.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using wrappertest::AddLibrary;
using wrappertest::AddWorkingDir;
using wrappertest::CodeOf;
using wrappertest::Encode;
using wrappertest::ErrorLines;
using wrappertest::WriteStorage;

// One allocator serves all calls, which matters where a test frees memory that the tested function
// allocated.
const VEXAllocator* A() {
    return vex_default_allocator();
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    // The unsigned type keeps a byte above 7F from being sign-extended, which would print more
    // than two digits.
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    // Moves three characters at a time, two digits and one separator: "02 01 " is read at 0 and 3.
    // The separator must be there after each pair, but its value is not looked at.
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The literals are joined by the compiler, so each ends with a space to keep the three-character
// step of Unhex aligned.
const std::string kOneLibrary = Unhex(
    "02 01 2B 07 01 0B 0A 65 6E 67 69 6E 65 2E 73 71 7A 02 0A 09 65 6E 67 69 6E 65 2E 73 6F 03 03 10 01 01 "
    "04 01 "
    "06 05 01 01 06 01 01 07 01 1B 02 07 06 2F 6F 70 74 2F 77 ");

// Builds in memory the record that kOneLibrary holds as bytes; the two have to be changed
// together. It has two entries, the library at index 0 and the working directory at index 1.
dwc::VexPluginsInformation OneLibrary() {
    dwc::VexPluginsInformation info(A());
    AddLibrary(info, {16, "engine.sqz", "engine.so"});
    AddWorkingDir(info, "/opt/w");
    return info;
}

std::string RunReader(const std::string& base) {
    // Error output is merged in, so a Python failure shows up in the text that the test compares.
    const std::string command =
        "python3 " + vextest::FixturePath("read_plugins_information.py").string() + " " + base + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    pclose(pipe);
    return out;
}

// The code a call throws, 0 when it returns.

TEST(PluginsInformation, OneLibraryEncodesToItsBytesAndDecodesBack) {
    EXPECT_EQ(Hex(Encode(OneLibrary())), Hex(kOneLibrary));
    dwc::VexPluginsInformation decoded(A());
    const auto r = decoded.Decode(reinterpret_cast<const uint8_t*>(kOneLibrary.data()), kOneLibrary.size());
    ASSERT_EQ(r.status, 0);
    // The count equals the size of the input, so the decoder must have used the whole record.
    EXPECT_EQ(r.count, 55);
    EXPECT_EQ(Hex(Encode(decoded)), Hex(kOneLibrary));
    dwc::VexDllInfoItem item(A());
    ASSERT_TRUE(GetDllInfoItem(*decoded[0].Get_p_dllInfo(), &item, dwc::VexDllInfoItem::kUnsqueezeName));
    EXPECT_STREQ(item.Get_p_unsqueezeName()->Text(), "engine.so");
    // Asking for an item kind that the record does not hold returns false and does not throw.
    EXPECT_FALSE(GetDllInfoItem(*decoded[0].Get_p_dllInfo(), &item, 9));
}

TEST(PluginsInformation, SavingKeepsTheOtherSectionsAndCreatesAMissingBase) {
    vextest::TempDir dir;
    const std::string base = (dir / "vex.base").string();
    // Two unrelated sections are stored first. They must come back unchanged after the save, the
    // second printed in decimal: 0x400041 is 4194369.
    WriteStorage(base, {{7, "abc"}, {0x400041, "xyz"}});
    SavePluginsInformationToFStorage(A(), base.c_str(), OneLibrary());
    EXPECT_EQ(RunReader(base),
              "section 7 616263\nsection 4194369 78797a\nlibrary 16 engine.sqz engine.so 6.1.1 build 27\n"
              "workdir /opt/w\n");

    const std::string fresh = (dir / "fresh.base").string();
    // No file exists at this path yet, so the save has to create the base itself.
    SavePluginsInformationToFStorage(A(), fresh.c_str(), OneLibrary());
    EXPECT_EQ(RunReader(fresh), "library 16 engine.sqz engine.so 6.1.1 build 27\nworkdir /opt/w\n");

    dwc::VexPluginsInformation read(A());
    ReadPluginsInformationFromFStorage(A(), base.c_str(), &read);
    EXPECT_EQ(Hex(Encode(read)), Hex(kOneLibrary));
}

TEST(PluginsInformation, ASectionShorterThanItsCountFailsAsABaseReadError) {
    vextest::TempDir dir;
    const std::string base = (dir / "short.base").string();
    std::string bytes = kOneLibrary;
    // The first byte is the number of entries. Raising it from 2 to 3 promises an entry that the
    // bytes do not contain, so decoding runs out of data.
    bytes[0] = 3;
    WriteStorage(base, {{kPluginsInformationSection, bytes}});
    // Must exist before the call, since it can only collect lines logged during its life.
    vextest::LogCapture log;
    dwc::VexPluginsInformation read(A());
    EXPECT_EQ(CodeOf([&] { ReadPluginsInformationFromFStorage(A(), base.c_str(), &read); }),
              VEX_ERROR_BASE_READ);
    EXPECT_EQ(ErrorLines(log),
              std::vector<std::string>{"ReadPluginsInformationFromFStorage.DWC decode error. Error code:1"});
}

// One combination of stored and caller folder, with the folder the resulting paths must use.
struct PrepareCase {
    const char* stored_dir;  // null: none stored
    const char* caller_dir;
    const char* folder;  // the folder the paths lie in
};

class PrepareLocations : public testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareLocations, EachLibraryLandsAtItsId) {
    const PrepareCase& c = GetParam();
    dwc::VexPluginsInformation info(A());
    // The identifiers are out of order and have gaps, so the position in the record cannot be
    // mistaken for the slot in the result.
    for (int32_t id : {16, 5, 9, 8})
        AddLibrary(info, {id, "lib.sqz", "lib" + std::to_string(id) + ".so"});
    if (c.stored_dir != nullptr)
        AddWorkingDir(info, c.stored_dir);
    vextest::TempDir dir;
    const std::string base = (dir / "vex.base").string();
    WriteStorage(base, {{kPluginsInformationSection, Encode(info)}});

    PluginLocation* locations = nullptr;
    uint32_t count = 0;
    PreparePluginsInformationForContext(A(), base.c_str(), c.caller_dir, &locations, &count);
    // The array is indexed by library identifier, so its size is the largest identifier plus one:
    // 16 + 1 = 17.
    ASSERT_EQ(count, 17u);
    for (uint32_t id = 0; id < count; ++id) {
        const PluginLocation& entry = locations[id];
        if (id == 5 || id == 8 || id == 9 || id == 16) {
            EXPECT_EQ(entry.library_id, id);
            EXPECT_STREQ(entry.path, (std::string(c.folder) + "/lib" + std::to_string(id) + ".so").c_str());
            // Packs version 6.1.1 into one number: 600 + 10 + 1 = 611.
            EXPECT_EQ(entry.major * 100 + entry.minor * 10 + entry.crfix, 611u);
        } else {
            EXPECT_EQ(entry.library_id, 0u);
            EXPECT_EQ(entry.path, nullptr);
            // The OR is zero only when all three parts are, so an unused slot must be fully
            // cleared.
            EXPECT_EQ(entry.major | entry.minor | entry.crfix, 0u);
        }
        // The caller owns each path as well as the array. The paths go first, because the array
        // that holds their pointers is freed after the loop; for unused slots the pointer is null.
        VEXFree(A(), entry.path);
    }
    VEXFree(A(), locations);
}

// A folder from the caller wins over the stored one and also serves when none is stored. A
// trailing slash does not lead to a double slash in the path.
INSTANTIATE_TEST_SUITE_P(Folders, PrepareLocations,
                         testing::Values(PrepareCase{"/opt/w", nullptr, "/opt/w"},
                                         PrepareCase{"/opt/w/", nullptr, "/opt/w"},
                                         PrepareCase{"/opt/w", "/srv/x", "/srv/x"},
                                         PrepareCase{nullptr, "/srv/x/", "/srv/x"}));

// The one-library record with its identifier item replaced.
std::string WithIdItem(const std::string& item) {
    std::string bytes = kOneLibrary;
    const std::string old = Unhex("03 03 10 01 01 ");
    // The old item must be present: if find failed, replace would throw out_of_range.
    bytes.replace(bytes.find(old), old.size(), item);
    // The third byte follows the change in size. The replacement used below is five bytes for
    // five, so there it stays as it was.
    bytes[2] = static_cast<char>(bytes[2] + item.size() - old.size());
    return bytes;
}

// A null `dir` leaves the working directory out of the record, which is how the case without a
// folder is made.
std::string EncodedWith(const wrappertest::Library& library, const char* dir = "/opt/w") {
    dwc::VexPluginsInformation info(A());
    AddLibrary(info, library);
    if (dir != nullptr)
        AddWorkingDir(info, dir);
    return Encode(info);
}

struct PrepareFailure {
    const char* name;
    std::string section;  // empty: the base has no plug-in information section
    int code;
    std::string line;  // the one error line, or "" for none
};

TEST(PluginsInformation, PreparingRefusesWhatCannotBeBound) {
    vextest::TempDir dir;
    const std::string base = (dir / "vex.base").string();
    const std::string kNoId =
        "PreparePluginsInformationForContext. No library id item in dll info. Data corrupted";
    // A missing, an empty and an unaccepted identifier all end in the same code and line. A
    // missing folder throws without logging. For a refused name the line shows the unsqueezed one,
    // even where the squeezed name is the cause, as with e.so for /tmp/e.sqz.
    const PrepareFailure cases[] = {
        {"no library id", EncodedWith({16, "e.sqz", "e.so", 6, 1, 1, 27, {3}}), VEX_ERROR_SHARED_LOADER,
         kNoId},
        {"no section", "", VEX_ERROR_BASE_READ,
         "ReadPluginsInformationFromFStorage. No section with id 3145729 in file " + base},
        {"no folder", EncodedWith({16, "e.sqz", "e.so"}, nullptr), VEX_ERROR_INVALID_DATA, ""},
        {"empty identifier", EncodedWith({-1, "e.sqz", "e.so"}), VEX_ERROR_SHARED_LOADER, kNoId},
        {"identifier 6", WithIdItem(Unhex("03 03 06 01 01 ")), VEX_ERROR_SHARED_LOADER, kNoId},
        {"name outside the folder", EncodedWith({16, "e.sqz", "../x.so"}), VEX_ERROR_INVALID_DATA,
         "PreparePluginsInformationForContext. Library name leaves the working directory: ../x.so"},
        {"squeezed name outside the folder", EncodedWith({16, "/tmp/e.sqz", "e.so"}), VEX_ERROR_INVALID_DATA,
         "PreparePluginsInformationForContext. Library name leaves the working directory: e.so"},
    };
    for (const PrepareFailure& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.section.empty()) {
            // The base is still a valid storage with another section in it, so the failure comes
            // from the absent section and not from an unreadable file.
            WriteStorage(base, {{7, "abc"}});
        } else {
            WriteStorage(base, {{kPluginsInformationSection, c.section}});
        }
        vextest::LogCapture log;
        PluginLocation* locations = nullptr;
        uint32_t count = 99;
        EXPECT_EQ(CodeOf([&] {
                      PreparePluginsInformationForContext(A(), base.c_str(), nullptr, &locations, &count);
                  }),
                  c.code);
        // A refusal must not hand out an array, so there is nothing for the caller to free.
        EXPECT_EQ(locations, nullptr);
        EXPECT_EQ(ErrorLines(log),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(PluginsInformation, StrictParserNeedsEveryItemAndPlainNames) {
    // The number in inner braces names an item left out of the record. Empty names pass, while a
    // parent folder, a backslash or a version part of UINT32_MAX is refused.
    struct Case {
        wrappertest::Library library;
        int code;
    } cases[] = {
        {{16, "e.sqz", "e.so"}, 0},
        {{16, "", "", 6, 1, 1, 27}, 0},
        {{16, "e.sqz", "e.so", 6, 1, 1, 27, {7}}, VEX_ERROR_INVALID_DATA},
        {{16, "e.sqz", "e.so", 6, 1, 1, 27, {1}}, VEX_ERROR_INVALID_DATA},
        {{16, "e.sqz", "e.so", 6, UINT32_MAX, 1, 27}, VEX_ERROR_INVALID_DATA},
        {{16, "e.sqz", "../x.so"}, VEX_ERROR_INVALID_DATA},
        {{16, "..", "e.so"}, VEX_ERROR_INVALID_DATA},
        {{16, "e.sqz", "dir\\e.so"}, VEX_ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library.unsqueezed + " " + c.library.squeezed);
        dwc::VexPluginsInformation info(A());
        AddLibrary(info, c.library);
        vextest::LogCapture log;
        DllLibraryRecord record(A());
        EXPECT_EQ(CodeOf([&] { ParseDllInfoItems(A(), *info[0].Get_p_dllInfo(), &record); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(record.library_id, 16);
            EXPECT_EQ(record.build, 27u);
            // Data() can be null for an empty name, and building a std::string from null is
            // undefined, so null is turned into "" first.
            EXPECT_EQ(std::string(record.unsqueezed_name.Data() ? record.unsqueezed_name.Data() : ""),
                      c.library.unsqueezed);
        } else {
            // The different causes share one log line, so the code and this text do not tell which
            // item was wrong.
            EXPECT_EQ(ErrorLines(log), std::vector<std::string>{"Incorrect data in dll info array"});
        }
    }
}

TEST(PluginsInformation, ReplacingTheWorkingDirChangesTheFirstOrAddsOne) {
    dwc::VexPluginsInformation info = OneLibrary();
    // The record now has a library at 0 and working directories at 1 and 2. Replacing must change
    // the one at 1, leave the one at 2 and keep the size at 3.
    AddWorkingDir(info, "/second");
    ReplaceWorkingDirInDllInfo(A(), &info, "/new");
    ASSERT_EQ(info.size(), 3);
    EXPECT_STREQ(info[1].Get_p_workingDir()->Text(), "/new");
    EXPECT_STREQ(info[2].Get_p_workingDir()->Text(), "/second");

    // With no working directory to replace, the call adds one, even to an empty record.
    dwc::VexPluginsInformation bare(A());
    ReplaceWorkingDirInDllInfo(A(), &bare, "/new");
    ASSERT_EQ(bare.size(), 1);
    EXPECT_STREQ(bare[0].Get_p_workingDir()->Text(), "/new");
}

}  // namespace
