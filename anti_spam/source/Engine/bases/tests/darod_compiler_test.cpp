/*
 * Tests DaroDCompiler directly, without a whole update compile. Signatures are encoded by a test
 * helper, decoded again and added between Init and CompileTo, after which the storage sections,
 * the rule text and the return codes are checked. A fake search writer supplies failures on
 * demand, and the fixture gives each test its own storage file. The last two tests cover the
 * section mapping and the refusal of damaged signature blobs.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "DaroDCompiler.h"
#include "compiler_fixture.h"
#include "testing/oxa/host_object.h"

namespace {

using darod::DaroDCompiler;

// A search writer whose commit answers what the test says.
class FakeWriter : public vextest::oxa::HostObject<darod::ISearchWriter> {
public:
    // Counts the shingles even when the answer is a failure, so added tells what was offered and
    // not what was accepted.
    oxa::result_t AddData(const darod::ShingleVector& shingles, uint32_t id) override {
        added += static_cast<int>(shingles.size());
        return add_result;
    }
    oxa::result_t RemoveData(uint32_t) override { return darod::kSearchOk; }
    oxa::result_t Commit() override {
        ++commits;
        return commit_result;
    }
    int added = 0;
    int commits = 0;
    oxa::result_t add_result = darod::kSearchOk;
    oxa::result_t commit_result = darod::kSearchOk;
};

// Uses EXPECT because the fatal ASSERT macros need a function returning void; a failed decode is
// reported and the test goes on.
dwc::DaroDSignature Decode(const VEXAllocator* alloc, uint32_t id,
                           const std::vector<vextest::DaroDPart>& parts) {
    const std::string blob = vextest::EncodeDaroDSignature(id, parts);
    dwc::DaroDSignature signature(alloc);
    EXPECT_EQ(signature.Decode(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()).status, 0);
    return signature;
}

class DaroDCompilerTest : public ::testing::Test {
protected:
    DaroDCompilerTest() {
        storage_ = fstorage_create(f_.alloc);
        path_ = (f_.dir / "d.fs").string();
        fstorage_connect(storage_, path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
        ivh_ = static_cast<IVHLibraryInterface*>(context_find_interface(f_.context, kIVHLibraryInterfaceId));
    }
    // The destructor body runs before the members are destroyed, so the storage goes while the
    // fixture's allocator and folder still exist.
    ~DaroDCompilerTest() override { fstorage_destroy(storage_); }

    std::string Section(uint32_t id) {
        fstorage_section* s = fstorage_find_section(storage_, id);
        // Sets an absent section apart from an empty one in the comparisons.
        if (s == nullptr)
            return "<none>";
        return std::string(static_cast<const char*>(fstorage_section_get_data(s)),
                           fstorage_section_get_size(s));
    }

    compilertest::CompilerFixture f_;
    fstorage* storage_;
    std::string path_;
    IVHLibraryInterface* ivh_;
};

// Each part is followed by a comma, which Lua allows before the closing brace. The second part is
// 10 bytes long but is cut at its NUL, so only {b=2} is used and the table has 2 entries.
TEST_F(DaroDCompilerTest, JoinsLuaPartsIntoOneRuleTable) {
    DaroDCompiler compiler(ivh_, f_.alloc);
    const char* name = "R";
    ASSERT_EQ(compiler.Init(&name, {nullptr, darod::kShinglesAdd}), 0);
    ASSERT_EQ(compiler.AddFeature(Decode(f_.alloc, 1, {{1, "{a=1}"}, {1, std::string("{b=2}\0junk", 10)}})),
              0);
    ASSERT_EQ(compiler.CompileTo(storage_), 0);
    EXPECT_EQ(std::string(compiler.RulesText().Data(), compiler.RulesText().Length()),
              "R={\r\n{a=1},{b=2},}");
    darod::DaroDRules rules{};
    ASSERT_EQ(DaroDCompiler::GetDaroDRules(storage_, &rules), 0);
    ASSERT_NE(rules.data, nullptr);
    lua_State* L = luaL_newstate();
    // Mode "b" accepts only precompiled chunks, so this also proves that the section holds
    // bytecode and not the text.
    ASSERT_EQ(luaL_loadbufferx(L, static_cast<const char*>(rules.data), rules.size, "r", "b"), LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    lua_getglobal(L, "R");
    EXPECT_EQ(lua_rawlen(L, -1), 2u);
    lua_close(L);
}

TEST_F(DaroDCompilerTest, WritesNoRuleTableWithoutLuaParts) {
    DaroDCompiler compiler(ivh_, f_.alloc);
    const char* name = "R";
    ASSERT_EQ(compiler.Init(&name, {nullptr, darod::kShinglesAdd}), 0);
    ASSERT_EQ(compiler.CompileTo(storage_), 0);
    EXPECT_EQ(std::string(compiler.RulesText().Data(), compiler.RulesText().Length()), "R={\r\n}");
    EXPECT_FALSE(DaroDCompiler::HasDaroDRules(storage_));
    // Filled with a non-null pointer and size 7 beforehand, to show that both fields are cleared
    // when there are no rules while the call still returns 0.
    darod::DaroDRules rules{&rules, 7};
    EXPECT_EQ(DaroDCompiler::GetDaroDRules(storage_, &rules), 0);
    EXPECT_EQ(rules.data, nullptr);
    EXPECT_EQ(rules.size, 0u);
    const char* none = nullptr;
    EXPECT_EQ(compiler.Init(&none, {nullptr, darod::kShinglesAdd}), 1);
}

TEST_F(DaroDCompilerTest, ReportsShingleWriterFailures) {
    {
        DaroDCompiler compiler(ivh_, f_.alloc);
        FakeWriter writer;
        const char* name = "R";
        ASSERT_EQ(compiler.Init(&name, {&writer, darod::kShinglesAdd}), 0);
        ASSERT_EQ(compiler.AddFeature(Decode(f_.alloc, 4, {{2, "", {1, 2}}})), 0);
        // Shingles reach the writer during AddFeature; CompileTo only has the commit left to do.
        EXPECT_EQ(writer.added, 2);
        writer.commit_result = -1;
        EXPECT_EQ(compiler.CompileTo(storage_), 255);
        writer.add_result = -1;
        EXPECT_EQ(compiler.AddFeature(Decode(f_.alloc, 4, {{2, "", {1}}})), 255);
        const char* other = "S";
        // The writer is declared after the compiler and so is destroyed first. Init must therefore
        // drop its reference here, before the block ends.
        ASSERT_EQ(compiler.Init(&other, {nullptr, 3}), 0);
        EXPECT_EQ(writer.references(), 0) << "Init gives up the old writer";
    }
    DaroDCompiler compiler(ivh_, f_.alloc);
    const char* name = "R";
    FakeWriter writer;
    ASSERT_EQ(compiler.Init(&name, {&writer, darod::kShinglesAdd}), 0);
    ASSERT_EQ(compiler.AddFeature(Decode(f_.alloc, 4, {{2, "", {1, 2}}})), 0);
    // The second Init takes the writer away but not the record that shingles were added. That is
    // why this compile fails with 28, while a compiler without a writer or shingles returns 0 in
    // the test above.
    ASSERT_EQ(compiler.Init(&name, {nullptr, darod::kShinglesAdd}), 0);
    EXPECT_EQ(compiler.CompileTo(storage_), 28);
    EXPECT_TRUE(
        f_.log.Contains("CompileShingles: No search writer interface provided. Can't compile shingles"));
}

// The Lua part makes the joined table unparsable, giving 29, but the image signature of type 13 is
// still written to its section. A failed compile can thus leave a partly filled storage.
TEST_F(DaroDCompilerTest, MalformedLuaPartFailsAfterTheOtherSections) {
    DaroDCompiler compiler(ivh_, f_.alloc);
    const char* name = "R";
    ASSERT_EQ(compiler.Init(&name, {nullptr, darod::kShinglesAdd}), 0);
    ASSERT_EQ(compiler.AddFeature(Decode(f_.alloc, 5, {{1, "{a="}, {3, "sig", {}, 13}})), 0);
    EXPECT_EQ(compiler.CompileTo(storage_), 29);
    EXPECT_TRUE(f_.log.Contains("luaL_loadbuffer failed"));
    EXPECT_EQ(Section(0x5b0017), "sig");
    EXPECT_FALSE(DaroDCompiler::HasDaroDRules(storage_));
}

// Several types can share a section, as 1, 4 and 7 do, and a type without a section maps to
// 0xffffffff.
TEST(DaroDCompilerSections, MapsImageSignatureKinds) {
    const std::pair<uint32_t, uint32_t> table[] = {
        {1, 0x5b0000},  {4, 0x5b0000},   {7, 0x5b0000},   {8, 0x5b0004},  {9, 0x5b0007},
        {10, 0x5b0019}, {11, 0x5b0011},  {12, 0x5b0020},  {13, 0x5b0017}, {21, 0x5b0030},
        {29, 0x5b0038}, {5, 0xffffffff}, {30, 0xffffffff}};
    for (auto [type, section] : table)
        EXPECT_EQ(DaroDCompiler::GetBaseSection(type), section) << type;
}

TEST(DaroDSignatureRecord, RefusesTruncatedAndOversizedBlobs) {
    vextest::CountingAllocator alloc;
    const std::string blob = vextest::EncodeDaroDSignature(9, {{1, "{x=1}"}, {2, "", {1, 70000}}});
    // Tries every proper prefix of a valid blob, starting with the empty one, so that a cut at any
    // field must be noticed.
    for (size_t n = 0; n < blob.size(); ++n) {
        dwc::DaroDSignature signature(alloc);
        EXPECT_NE(signature.Decode(reinterpret_cast<const uint8_t*>(blob.data()), n).status, 0) << n;
    }
    // A count or length far beyond the bytes given is refused before anything is sized by it.
    const std::string huge("\x01\xff\xff\xff\xff\x0f", 6);
    dwc::DaroDSignature signature(alloc);
    EXPECT_NE(signature.Decode(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()).status, 0);
}

}  // namespace
