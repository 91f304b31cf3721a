/*
 * Tests an XML config reader on files written to a temporary directory and parsed by the XML
 * storage factory, which it finds through a test locator. The tests go from loading, with absent,
 * unopenable and malformed files, to walking child nodes and converting values. Exact messages are
 * compared, since they can carry the row and column of the node concerned; moving a line in the
 * fixture text therefore changes the expected results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include "oem/helpers/qv_sdk/utils.h"
#include "oem/helpers/qv_sdk/xml_config.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/system/file_io.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string MessageOf(const oxa::Exception& e) { return qv_sdk::U16StringToStdString(e.message); }

// Where `body` throws E: its code (0 for exceptions without one) and message.
template <typename E>
std::optional<std::pair<uint32_t, std::string>> Thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& e) {
        uint32_t code = 0;
        // CheckFailedException is used here without a code, so e.code is compiled just for types
        // derived from ResultCodeException. An exception that is not an E passes through and fails
        // the test.
        if constexpr (std::is_base_of_v<oxa::ResultCodeException, E>) code = static_cast<uint32_t>(e.code);
        return std::make_pair(code, MessageOf(e));
    }
    return std::nullopt;
}

// The settings-like fixture: line numbers matter to the position texts.
constexpr char kConfig[] =
    "<?xml version=\"1.0\"?>\n"  // 1
    "<Logging>\n"                // 2
    "  <Level>dbg</Level>\n"     // 3
    "  <Mask>0x1F</Mask>\n"      // 4
    "  <CleanOld>maybe</CleanOld>\n"  // 5
    "  <Word>abc</Word>\n"            // 6
    "  <Keep>yes</Keep>\n"            // 7
    "</Logging>\n";

class XmlConfigTest : public ::testing::Test {
protected:
    // Allocator and tracer go in before the factory is created, because the factory is given this
    // locator. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // constructor.
    XmlConfigTest() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
        EXPECT_EQ(oxa::CreateXmlStorageFactory(&locator, oxa::IXmlStorageFactory::iid, factory.OutVoid()), 0);
        locator.Provide(oxa::IXmlStorageFactory::iid, factory.get());
    }

    qv_sdk::XmlConfig Loaded(const char* text) {
        return qv_sdk::XmlConfig(&locator, dir.Write("vexlog.conf", text).string());
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    // Declared after the locator and so released first, while locator, tracer and allocator still
    // exist.
    oxa::RefPtr<oxa::IXmlStorageFactory> factory;
    vextest::TempDir dir;
};

TEST_F(XmlConfigTest, MissingAndUnopenableFiles) {
    // A missing directory must look just like a missing file: TryLoad reports false and Load
    // throws, with the same code and text.
    for (const fs::path& path : {dir / "absent.conf", dir / "no-such-dir" / "absent.conf"}) {
        qv_sdk::XmlConfig config;
        EXPECT_FALSE(config.TryLoad(&locator, path.string())) << path;
        const auto thrown = Thrown<oxa::ResultCodeException>([&] { config.Load(&locator, path.string()); });
        ASSERT_TRUE(thrown) << path;
        EXPECT_EQ(thrown->first, 0x8000004Cu);
        EXPECT_EQ(thrown->second, "File '" + path.string() + "' not found");
    }

    // Tests run as root, where no permission bit refuses a read: a symbolic-link loop is the
    // open failure that is neither "file" nor "path not found".
    const fs::path loop = dir / "loop.conf";
    fs::create_symlink(loop, loop);
    const auto thrown = Thrown<oxa::CheckResultFailedException>([&] { qv_sdk::XmlConfig config(&locator, loop.string()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->first, 0x8000006Au);
    EXPECT_EQ(thrown->second, "Error opening config file: '" + loop.string() + "'");
}

TEST_F(XmlConfigTest, ParseErrorCarriesParserPosition) {
    const fs::path path = dir.Write("bad.conf", "<Logging>\n  <Level>dbg</Level>\n  <Dir>x</Level>\n</Logging>\n");
    // The same file is first parsed directly, to learn the column and message the parser gives.
    // The reader's text is then compared with these; just the row is fixed in the test, 3, where
    // Dir is closed by Level.
    oxa::RefPtr<oxa::IIO> io;
    ASSERT_EQ(oxa::OpenFileIO(oxa::StdStringToU16String(path.string()), oxa::file_access::Read,
                              oxa::file_mode::OpenExisting, io),
              0);
    oxa::RefPtr<oxa::IStorage> none;
    oxa::XmlStorageErrorInfo error;
    ASSERT_LT(factory->OpenDocumentWithErrorInfo(io.get(), true, none.Out(), &error), 0);
    ASSERT_EQ(error.line, 3);

    const auto thrown =
        Thrown<oxa::CheckResultFailedException>([&] { qv_sdk::XmlConfig config(&locator, path.string()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->second, "Error parsing config file '" + path.string() + "' at row 3, column " +
                                  std::to_string(error.column) + ": " + qv_sdk::U16StringToStdString(error.message));

    // A failed load keeps the root it had.
    qv_sdk::XmlConfig config = Loaded(kConfig);
    // TryLoad answers false for an absent file, but a file that is there and does not parse still
    // throws.
    EXPECT_THROW(config.TryLoad(&locator, path.string()), oxa::CheckResultFailedException);
    EXPECT_EQ(config.GetNodeName(), "Logging");
}

TEST_F(XmlConfigTest, NavigationAndPositions) {
    qv_sdk::XmlConfig config = Loaded(kConfig);
    EXPECT_EQ(config.GetNodesCount(), 5u);
    // Indexes start at 0, so Mask, the second of five child elements, is 1, and 5 is the first
    // index beyond the end. Whitespace between elements is not counted.
    EXPECT_EQ(config.GetNode(1).GetNodeName(), "Mask");
    // Rows and columns count from 1: the two spaces before Word put its tag in column 3.
    EXPECT_EQ(config.GetSection("Word").GetPositionText(), "at node 'Word', row 6, column 3");
    const auto beyond = Thrown<oxa::ResultCodeException>([&] { config.GetNode(5); });
    ASSERT_TRUE(beyond);
    // There is no child to point at, so the message gives the parent's position.
    EXPECT_EQ(beyond->second, "m_node->GetNode(idx, node.Ref()) at node 'Logging', row 2, column 1: ");

    qv_sdk::XmlConfig out = config.GetSection("Level");
    // A failed search must leave out as it was, still on Level.
    EXPECT_FALSE(config.FindChild("Missing", out));
    EXPECT_EQ(out.GetNodeName(), "Level");
    const auto missing = Thrown<oxa::CheckFailedException>([&] { config.GetSection("Missing"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->second, " 'Missing' section is missing");
}

TEST_F(XmlConfigTest, Values) {
    qv_sdk::XmlConfig config = Loaded(kConfig);
    // 0x1F is read as hexadecimal: 1 * 16 + 15 = 31.
    EXPECT_EQ(config.GetSection("Mask").GetUInt32(), 31u);
    EXPECT_EQ(config.GetChildString("Level"), oxa::ToU16String("dbg"));
    EXPECT_EQ(config.GetSection("Level").GetValue(qv_sdk::ParseLogLevel), 800);
    EXPECT_TRUE(config.GetSection("Keep").GetValue(qv_sdk::ParseBool));

    const auto word = Thrown<oxa::ResultCodeException>([&] { config.GetSection("Word").GetUInt32(); });
    ASSERT_TRUE(word);
    EXPECT_NE(word->first, 0u);
    EXPECT_EQ(word->second, "Invalid node value at node 'Word', row 6, column 3: ");

    const auto maybe = Thrown<oxa::CheckFailedException>([&] { config.GetSection("CleanOld").GetValue(qv_sdk::ParseBool); });
    ASSERT_TRUE(maybe);
    // The text about the bad value comes first, and the position of its node follows.
    EXPECT_EQ(maybe->second, "Invalid boolean value: 'maybe' at node 'CleanOld', row 5, column 3");

    // Standard exceptions of the converters are not rewrapped.
    EXPECT_THROW(config.GetSection("Word").GetValue(qv_sdk::ParseSize), std::runtime_error);
}

TEST_F(XmlConfigTest, SectionOutlivesReader) {
    // Assigned in the inner block and used after it, so the section itself must keep the parsed
    // document alive.
    qv_sdk::XmlConfig section;
    {
        qv_sdk::XmlConfig config = Loaded(kConfig);
        section = config.GetSection("Level");
    }
    EXPECT_EQ(section.GetString(), oxa::ToU16String("dbg"));
}

TEST_F(XmlConfigTest, LocatorWithoutParser) {
    vextest::oxa::TestServiceLocator bare;
    bare.Provide(oxa::IAllocator::iid, &allocator);
    bare.Provide(oxa::ITracer::iid, &tracer);
    // The file exists and is well formed, so the XML factory absent from this locator is what
    // makes the load fail.
    const std::string path = dir.Write("vexlog.conf", kConfig).string();
    try {
        qv_sdk::XmlConfig config(&bare, path);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::GetInterfaceException& e) {
        EXPECT_EQ(e.iid, 0x47EAA67Du);
    }
}

}  // namespace
