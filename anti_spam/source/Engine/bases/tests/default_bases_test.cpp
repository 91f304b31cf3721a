/*
 * Checks the built default base, the command-line compiler and the filtration library's own
 * compile against real engine code. The base tests open VEX_DEFAULT_BASE through the engine
 * interface or read its sections by number and compare them with each other or with fixed values.
 * The tool tests lay out an update folder in a temporary directory, run the executable through a
 * shell, and judge it by its output, its exit status and, in one case, a system-call trace.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "CFLibraryInterface.h"
#include "Database.h"
#include "LuaSession.h"
#include "compiler_fixture.h"

namespace {

// Returns the command's standard output; standard error is included only where the command line
// itself adds 2>&1. The status becomes the exit code, or -1 when the shell did not end by a normal
// exit, for example after a signal.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // The pipe is read to its end first: closing it early could end a child that is still writing
    // with SIGPIPE and so change the status reported.
    const int rc = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(DefaultBases, OpenWithTheirOptionsZonesAndReleaseTime) {
    compilertest::CompilerFixture f;
    auto* engine = static_cast<EngineInterface*>(context_find_interface(f.context, kEngineInterfaceId));
    void* database = nullptr;
    ASSERT_EQ(engine->DataBaseOpen(f.alloc, VEX_DEFAULT_BASE, &database), 0);
    DatabaseOptionList options{};
    ASSERT_EQ(engine->GetFilterOptions(&database, &options), 0);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < options.count; ++i)
        ids.push_back(options.entries[i].id);
    // Vectors compare element by element, so the order of the options is checked as well as the
    // set.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1000, 20, 16, 17, 18, 19, 29}));
    int32_t count = 0;
    const char* zone = nullptr;
    int32_t weight = 0;
    ASSERT_EQ(engine->GetDNSBLCount(&database, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(engine->GetDNSBL(&database, 0, &zone, &weight), 0);
    EXPECT_STREQ(zone, "dnsbl.vex.test");
    ASSERT_EQ(engine->GetSURBLCount(&database, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(engine->GetSURBL(&database, 0, &zone, &weight), 0);
    EXPECT_STREQ(zone, "surbl.vex.test");
    engine->DataBaseFree(&database);

    // Ten tokens, the date and time 7th and 8th, the release time last and equal to the real-time file's.
    std::istringstream info(compilertest::SectionOf(VEX_DEFAULT_BASE, 0x400040));
    std::vector<std::string> tokens;
    for (std::string token; info >> token;)
        tokens.push_back(token);
    ASSERT_EQ(tokens.size(), 10u);
    EXPECT_EQ(tokens[6].size(), 8u);
    EXPECT_EQ(tokens[7].size(), 8u);
    const std::string release = compilertest::SectionOf(VEX_DEFAULT_BASE, 0x5f0000);
    // The size must be settled before the copy below, which reads exactly eight bytes from the
    // section.
    ASSERT_EQ(release.size(), 8u);
    uint64_t seconds = 0;
    memcpy(&seconds, release.data(), 8);
    // The section holds the time as a binary number and the token holds it as decimal text. On a
    // little-endian machine the bytes 10 27 followed by six zeros would have to match "10000".
    EXPECT_EQ(tokens[9], std::to_string(seconds));
}

// The tool through the engine library: a name reaching outside the folder fails with 17, and
// the file it names is never opened.
TEST(CompileTool, NeverOpensFilesOutsideTheUpdate) {
    // "command -v" prints a path when the program exists and nothing otherwise, so empty output
    // means there is no tracer to run.
    if (Shell("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    // One line climbs out with "..", one points into a subfolder, and one carries an option after
    // the name. The files behind them are really created below, so a file that is merely absent
    // cannot explain why it was not opened.
    for (const char* line : {"qrx ../canary", "lua a/b", "ivh ../canary, full"}) {
        SCOPED_TRACE(line);
        vextest::TempDir dir;
        dir.Write("canary", "secret");
        dir.Write("update/a/b", "x = 1");
        vextest::UpdateFolderBuilder update(dir / "update");
        update.Line(line).Write();
        // The trace goes to its own file, which keeps strace's lines out of the tool output that
        // is checked.
        const std::string trace = (dir / "trace").string();
        int status = 0;
        // LeakSanitizer cannot run under ptrace.
        const std::string out =
            Shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o " + trace +
                      " " VEX_COMPILE_TOOL " " + (dir / "update").string() + " " + (dir / "out").string() +
                      " " + (dir / "out" / "base").string() + " 2>&1",
                  &status);
        EXPECT_NE(out.find("DataBaseCompile: 17"), std::string::npos) << out;
        EXPECT_EQ(status, 1);
        const std::string opened = vextest::ReadFile(trace);
        // Without this positive check an empty trace would satisfy the two negative checks that
        // follow.
        EXPECT_NE(opened.find("data.check.keb"), std::string::npos) << "the trace sees the update's files";
        EXPECT_EQ(opened.find("canary"), std::string::npos);
        EXPECT_EQ(opened.find("update/a/b"), std::string::npos);
    }
}

TEST(CompileTool, CompilesAndPrintsTheCode) {
    vextest::TempDir dir;
    vextest::UpdateFolderBuilder update(dir / "update");
    update.Archive("lua ", "r.sqz", {{"r.lua", "OptionsDefault = {} RBLS = {}"}}).Write();
    int status = -1;
    const std::string out = Shell(VEX_COMPILE_TOOL " " + (dir / "update").string() + " " +
                                      (dir / "out").string() + " " + (dir / "out" / "base").string(),
                                  &status);
    // Whole-string equality: one extra line on standard output fails the test.
    EXPECT_EQ(out, "DataBaseCompile: 0\n");
    EXPECT_EQ(status, 0);
    // None of the four bytes is zero, so the comparison with a C literal covers them all.
    EXPECT_EQ(compilertest::SectionOf((dir / "out" / "base").string(), 0x400041), "\x06\x01\x01\x1b");
    // With no arguments the usage text must be the very start of the output, and the exit code is
    // 2 rather than the 1 of a failed compile.
    EXPECT_EQ(Shell(VEX_COMPILE_TOOL " 2>&1", &status).find("usage:"), 0u);
    EXPECT_EQ(status, 2);
}

}  // namespace

namespace {

// A factory in the form context_register_interface takes. The object is constructed in memory from
// the given allocator, so it must be released through that allocator and not with a plain delete.
PluginInterface* MakeFiltrationLibrary(const VEXAllocator* allocator, dynamic_context_t* context) {
    return new (VEXMalloc(allocator, sizeof(CFLibraryInterface))) CFLibraryInterface(allocator, context);
}

// The term documents of the default bases through the filtration library's own compile.
TEST(DefaultBases, TermDocumentsCompile) {
    compilertest::CompilerFixture f;
    context_get_library_slot(f.context, kFiltrationLibraryId);
    ASSERT_EQ(context_register_interface(f.context, kFiltrationInterfaceId, kFiltrationLibraryId,
                                         MakeFiltrationLibrary),
              1);
    vextest::NamedFiles documents;
    for (const char* name : {"spam.xml", "phishing.xml"})
        documents.push_back({name, vextest::ReadFile(std::string(VEX_BASES_SOURCE_DIR "/terms/") + name)});
    f.update.Archive("cfb ", "terms.sqz", documents);
    // Texts stay UTF-8 (flag1), as the engine reads them.
    ASSERT_EQ(f.Compile(true, false), 0) << testing::PrintToString(f.log.texts());
}

}  // namespace

namespace {

// The compiled rule chunks of the default base in a real rule session: they load under the
// session's restrictions and "PreprocessDNS" hands the zones to the DNS checker.
TEST(DefaultBases, RuleChunksRunInARuleSession) {
    vextest::CountingAllocator alloc;
    const std::string index = compilertest::SectionOf(VEX_DEFAULT_BASE, 0x15e0000);
    // The index is two 32-bit words: the first must be 1, the second is the number of chunks.
    // Chunk i lies in section 0x15e0010 + i, so a count of 3 means sections 0x15e0010 to
    // 0x15e0012.
    ASSERT_EQ(index.size(), 8u);
    uint32_t words[2];
    memcpy(words, index.data(), sizeof words);
    ASSERT_EQ(words[0], 1u);
    std::vector<std::string> bytes;
    for (uint32_t i = 0; i < words[1]; ++i)
        bytes.push_back(compilertest::SectionOf(VEX_DEFAULT_BASE, 0x15e0010 + i));
    // These entries are only pointers and lengths into bytes, so they are taken after that vector
    // is complete; growing it later could move the strings and leave the pointers dangling.
    std::vector<LuaChunkBuffer> chunks;
    for (const std::string& chunk : bytes)
        chunks.push_back({chunk.data(), chunk.size()});
    LuaSession* session = nullptr;
    ASSERT_EQ(CreateLuaSession(&session, alloc, chunks.data(), chunks.size()), 0);
    EXPECT_EQ(session->GetDNSPreprocessContext().GetPendingCount(), 0u) << "every zone list was handed over";
    EXPECT_NE(session->GetDNSPreprocessContext().GetChecker(), nullptr);
    lua_State* L = session->GetLuaState();
    for (const char* name : {"Interpret", "GetDmarcAuthResult", "ext_SafeUrl", "nextReceivedIpForPqm"}) {
        lua_getglobal(L, name);
        EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION) << name;
        lua_pop(L, 1);
    }
    lua_getglobal(L, "DNSBL_LIST_INDEX");
    // This pushes the list's first element on top of the table, which is why two values are popped
    // afterwards.
    lua_rawgeti(L, -1, 1);
    EXPECT_GE(lua_tointeger(L, -1), 0) << "the DNSBL list has the checker's index";
    lua_pop(L, 2);
    LuaSession::Destroy(session);
}

}  // namespace
