/*
 * Runs DBCompiler from end to end: each test builds an update folder in a temporary directory,
 * compiles it, and checks the return code, the captured log and the sections of the written base.
 * Where possible the results are compared with independent readers, so lua5.3, luac5.3 and python3
 * must be on the path. The filtration library is replaced by a recorder whose static fields hold
 * the last call. One test forks into a network of its own to catch a datagram.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>

#include "CFLibraryInterface.h"
#include "DIdavo/squeeze.h"
#include "LuaSession.h"
#include "compiler_fixture.h"
#include "testing/own_network.h"

namespace {

using compilertest::CompilerFixture;
using compilertest::SectionOf;

// Returns the command's standard output, or an empty string if it could not be started. The exit
// status is not looked at, so a tool that fails shows up as a mismatch in the output.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A storage image holding one section, as an image-signature update file carries it.
std::string UpdateStorage(const vextest::TempDir& dir, const std::string& name, uint32_t id,
                          const std::string& bytes) {
    const std::string path = (dir / name).string();
    fstorage* storage = fstorage_create(vex_default_allocator());
    fstorage_connect(storage, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr);
    fstorage_section_set_data(fstorage_get_section(storage, id), bytes.data(), bytes.size());
    // The storage is appended and destroyed before the file is read back, so the returned bytes
    // are the finished image.
    fstorage_append(storage);
    fstorage_destroy(storage);
    return vextest::ReadFile(path);
}

// The filtration library's compile, recording what it was handed.
struct RecordingFiltration : CFLibraryInterface {
    using CFLibraryInterface::CFLibraryInterface;
    int CompileDatabaseIntoStorage(const VEXAllocator*, void*, fstorage* storage, const void* options,
                                   CFDocReport*, const void* sources, size_t count) override {
        // The options arrive as an untyped block: the flags are its first 32 bits and a double
        // follows at offset 8. These reads must change together with the layout the compiler
        // passes.
        flags = *static_cast<const uint32_t*>(options);
        number = *reinterpret_cast<const double*>(static_cast<const char*>(options) + 8);
        // Mirrors the layout of one source entry, which the interface passes as void pointers. A
        // difference in field order or size would make the loop below read the wrong memory.
        struct Document {
            const void* data;
            uint64_t size;
            int32_t kind;
            const char* name;
        };
        // Cleared on each call, so the list describes the last compile only.
        names.clear();
        for (size_t i = 0; i < count; ++i) {
            const auto& d = static_cast<const Document*>(sources)[i];
            names.push_back(std::string(d.name) + "=" +
                            std::string(static_cast<const char*>(d.data), d.size));
        }
        // Leaves a marker in the storage, by which a test can tell that the library was given the
        // base being written.
        fstorage_section_set_data(fstorage_get_section(storage, 0x1400000), "cf", 2);
        return result;
    }
    // Static because the context creates the object through the factory and the tests hold no
    // pointer to it. The values outlive a test, so read them only after a compile that reached the
    // library.
    static inline uint32_t flags = 0;
    static inline double number = 0;
    static inline std::vector<std::string> names;
    static inline int result = 0;
};

// Constructs the plugin in memory from the given allocator, not with plain new, so that its memory
// belongs to the context's allocator.
PluginInterface* MakeFiltration(const VEXAllocator* allocator, dynamic_context_t* context) {
    return new (VEXMalloc(allocator, sizeof(RecordingFiltration))) RecordingFiltration(allocator, context);
}

// The library slot is requested first, then the interface is registered under that library id. A
// failed ASSERT leaves only this helper; the calling test continues.
void AddFiltration(CompilerFixture& f) {
    context_get_library_slot(f.context, kFiltrationLibraryId);
    ASSERT_EQ(
        context_register_interface(f.context, kFiltrationInterfaceId, kFiltrationLibraryId, MakeFiltration),
        1);
}

// Keeps the stage messages in the order they were logged, so a test can compare the whole
// sequence. A search with rfind at position 0 tests for a prefix.
std::vector<std::string> StageLines(const vextest::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& text : log.texts()) {
        if (text.rfind("Starting ", 0) == 0 || text.rfind("Finish ", 0) == 0 ||
            text.rfind("Writing ", 0) == 0)
            lines.push_back(text);
    }
    return lines;
}

// Declares one zone in each of two list types, and sets shared, which the second script needs.
const char kFirstScript[] =
    "OptionsDefault = { {key = 'dmarc', id = 1000, default = 1, min = 0, max = 1} }\n"
    "RBLS = { {list_type = 1, {zone = 'dnsbl.vex.test', weight = 95}}, {list_type = 2, {zone = "
    "'surbl.vex.test', weight = 95}} }\n"
    "shared = 41\n";
// Adding 1 to shared fails if it is nil, so this script runs only if the first one ran before it
// in the same Lua state.
const char kSecondScript[] = "answer = shared + 1\nfunction Interpret(ctx) return 6 end\n";

// One update uses every kind of line, and the checks then go through the base section by section.
TEST(DBCompiler, CompilesAnUpdateWithEveryTag) {
    CompilerFixture f;
    AddFiltration(f);
    const std::string ivh_a = UpdateStorage(f.dir, "a.fs", 0x5b0000, "A1");
    const std::string ivh_b = UpdateStorage(f.dir, "b.fs", 0x5b0000, "B2");
    const std::string ivh_c = UpdateStorage(f.dir, "c.fs", 0x5b0000, "C3");
    // The signature id 26 is written as hexadecimal 1A in the XML below. The second rule's id
    // carries a 0x prefix, which is accepted as well.
    const std::string rule = vextest::EncodeDaroDSignature(26, {{1, "{name='first'}"}});
    const std::string rule2 = vextest::EncodeDaroDSignature(7, {{1, "{name='second'}"}, {2, "", {1, 2, 3}}});
    // The second rule file also holds an unrelated element and a rule without content; neither
    // stops the compile.
    f.update.Archive("lua ", "rules.sqz", {{"first.lua", kFirstScript}, {"second.lua", kSecondScript}})
        .Archive("cfb ", "terms.sqz", {{"spam.xml", "<doc/>"}})
        .Archive("ivh ", "ivh1.sqz", {{"a", ivh_a}, {"b", ivh_b}})
        .Archive("ivh ", "ivh2.sqz", {{"c", ivh_c}}, ", full")
        .Archive("torvik_rules ", "darod.sqz",
                 {{"one.xml", "<rules><rule id=\"1A\">" + vextest::Base64(rule) + "</rule></rules>"},
                  {"two.xml",
                   "<rules><other/><rule/><rule id=\"0x7\">" + vextest::Base64(rule2) + "</rule></rules>"}})
        .Archive("wip ", "white.ip", {{"w", "192.0.2.1\n"}})
        .Archive("bip ", "black.ip", {{"b", "198.51.100.0/24\n"}})
        .Archive("wdn ", "white.dn", {{"w", "good.test\n"}})
        .Archive("bdn ", "black.dn", {{"b", "bad.test\n"}})
        .Plain("qrx ", "release.qrx", "abc");
    const int64_t before = time(nullptr);
    ASSERT_EQ(f.Compile(false, true), 0);

    // The order of the stages is part of the contract: scripts come first, and the database and
    // version information are written last.
    EXPECT_EQ(StageLines(f.log),
              (std::vector<std::string>{
                  "Starting LUA configuration", "Finish LUA configuration", "Starting LCF configuration",
                  "Finish LCF configuration", "Starting IVH configuration", "Finish IVH configuration",
                  "Starting DAROD_FEATURE configuration", "Finish DAROD_FEATURE configuration",
                  "Starting reputation configuration", "Finish reputation configuration",
                  "Starting lantrel configuration", "Finish lantrel configuration",
                  "Writing database information", "Writing version information"}));
    const std::string base = f.base();
    // Two little-endian 32-bit numbers, 1 and 2. The second is the number of scripts; it becomes 3
    // in the rule folder test further down.
    EXPECT_EQ(SectionOf(base, 0x15e0000), std::string("\1\0\0\0\2\0\0\0", 8));
    EXPECT_EQ(SectionOf(base, 0x400041), "\x06\x01\x01\x1b");
    const std::string stamp = SectionOf(base, 0x400042);
    ASSERT_EQ(stamp.size(), 8u);
    int64_t compiled = 0;
    memcpy(&compiled, stamp.data(), 8);
    // The stamp is taken during the compile, so it may lie a few seconds from the clock read
    // before it.
    EXPECT_LE(std::llabs(compiled - before), 5);
    EXPECT_EQ(SectionOf(base, 0x400040), vextest::UpdateFolderBuilder::DefaultBaseInfo(1700000000));
    // The three bytes of the file are padded with zeros to 8. The 8-byte contents used in other
    // tests are stored unchanged.
    EXPECT_EQ(SectionOf(base, 0x5f0000), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(SectionOf(base, 0x1400000), "cf");
    EXPECT_EQ(RecordingFiltration::names, (std::vector<std::string>{"spam.xml=<doc/>"}));
    // The second argument of Compile accounts for 0x20. The 0x40 is on unless the scripts clear
    // it, as the test of the filtration setting shows.
    EXPECT_EQ(RecordingFiltration::flags, 0x20u | 0x40u);
    EXPECT_EQ(RecordingFiltration::number, 10000.0);
    // Update bases are applied in archive order, after those of earlier lines, with flag2.
    EXPECT_EQ(SectionOf(base, 0x5b0000), "A1B2C3");
    EXPECT_EQ(IVHLibraryInterface::LastUpdateFlag(), 1);
    bool darod = false;
    SectionOf(base, 0x800000, &darod);
    EXPECT_TRUE(darod);

    // Opens the base through the engine interface as well, to show that the written base can be
    // loaded and not just read section by section.
    auto* engine = static_cast<EngineInterface*>(context_find_interface(f.context, kEngineInterfaceId));
    void* database = nullptr;
    ASSERT_EQ(engine->DataBaseOpen(f.alloc, base.c_str(), &database), 0);
    int32_t zones = 0;
    EXPECT_EQ(engine->GetDNSBLCount(&database, &zones), 0);
    // Only the zone of list type 1 is counted here; the type 2 zone of the same script is not.
    EXPECT_EQ(zones, 1);
    engine->DataBaseFree(&database);
}

TEST(DBCompiler, SectionsReadBackWithIndependentReaders) {
    CompilerFixture f;
    const std::string rule = vextest::EncodeDaroDSignature(1, {{1, "{name='first'}"}});
    const std::string rule2 = vextest::EncodeDaroDSignature(2, {{1, "{name='second'}"}});
    f.update.Archive("lua ", "rules.sqz", {{"first.lua", kFirstScript}, {"second.lua", kSecondScript}})
        .Archive("torvik_rules ", "a.sqz",
                 {{"a.xml", "<rules><rule id=\"1\">" + vextest::Base64(rule) + "</rule></rules>"}})
        .Archive("torvik_rules ", "b.sqz",
                 {{"b.xml", "<rules><rule id=\"2\">" + vextest::Base64(rule2) + "</rule></rules>"}});
    ASSERT_EQ(f.Compile(), 0);
    const std::string chunk = (f.dir / "chunk0.luac").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the shell command reads it.
    std::ofstream(chunk, std::ios::binary) << SectionOf(f.base(), 0x15e0010);
    const std::string source = f.dir.Write("first.lua", kFirstScript).string();
    // Prints the names of all globals, sorted because pairs visits them in no fixed order.
    const std::string globals =
        " -e 'local t = {} for k in pairs(_G) do t[#t + 1] = k end table.sort(t) print(table.concat(t, \" "
        "\"))'";
    // The stored chunk must define the same globals as the source script when each is run by a
    // separate interpreter. The search for OptionsDefault keeps two empty outputs from passing as
    // equal.
    const std::string from_chunk = Shell("lua5.3 -e 'dofile(\"" + chunk + "\")'" + globals);
    EXPECT_NE(from_chunk.find("OptionsDefault"), std::string::npos);
    EXPECT_EQ(from_chunk, Shell("lua5.3 -e 'dofile(\"" + source + "\")'" + globals));

    const std::string darod = (f.dir / "darod.luac").string();
    std::ofstream(darod, std::ios::binary) << SectionOf(f.base(), 0x800000);
    // Rules from two archives end up in one table, in the order of their lines in the type list.
    EXPECT_EQ(Shell("lua5.3 -e 'dofile(\"" + darod +
                    "\") print(#TorvikRules, TorvikRules[1].name, TorvikRules[2].name)'"),
              "2\tfirst\tsecond\n");
}

TEST(DBCompiler, BuildsReputationListsAsTheyAreStored) {
    CompilerFixture f;
    // The input mixes a network, an address given twice with different line ends, and a word that
    // is no address.
    f.update.Archive("wip ", "white.ip", {{"w", "10.0.0.0/8\n1.2.3.4\r\n1.2.3.4\nfoo\n"}})
        .Archive("wdn ", "white.dn", {{"w", "Mixed.Case \r\n\nb.test\n"}});
    ASSERT_EQ(f.Compile(), 0);
    const std::string expected = Shell(
        "python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack(\"<QQ\", 1, 1) + "
        "struct.pack(\"<I\", 0x01020304) + struct.pack(\"<IB\", 0x0A000000, 8))'");
    EXPECT_EQ(SectionOf(f.base(), 0x900000), expected);
    int warnings = 0;
    for (const auto& line : f.log.lines())
        if (line.level == VEX_LOG_WARNING && line.text.find("unexpected address") != std::string::npos)
            ++warnings;
    // One warning, for foo: the repeated address is dropped without one.
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(f.log.Contains("proceed_xip: unexpected address foo"));
    // Names are stored one after another, each ended by a NUL: 11 + 1 + 6 + 1 = 19 bytes. The
    // letter case and the trailing space are kept, while the carriage return and the empty line
    // are dropped.
    EXPECT_EQ(SectionOf(f.base(), 0x900010), std::string("Mixed.Case \0b.test\0", 19));
    bool present = false;
    EXPECT_EQ(SectionOf(f.base(), 0x900001, &present), std::string(16, '\0'));  // no line: an empty list
    EXPECT_TRUE(present);
}

// One failing update: setup changes a fresh fixture, code is the expected result, and line is a
// fragment that the log must contain.
struct ErrorCase {
    const char* name;
    std::function<void(CompilerFixture&)> setup;
    int code;
    const char* line;
};

// The codes group the failures: 2 for an unusable type list, 17 for names, checksums or files that
// do not fit together, 29 for scripts, 7 for an image-signature update and 8 for the base
// information.
TEST(DBCompiler, ReportsEachFailureWithItsCode) {
    const std::string luac = "luac5.3 -o ";
    const std::vector<ErrorCase> cases = {
        {"type list without its final line end",
         [](CompilerFixture& f) { f.update.Line("lua x").NoFinalNewline(); }, 2,
         "Wrong format of type list detected"},
        {"empty type list", [](CompilerFixture&) {}, 2, "LUA configuration: invalid data"},
        {"listed name without checksum",
         [](CompilerFixture& f) { f.update.Plain("qrx ", "r.qrx", "12345678").Checksum("r.qrx", ""); }, 17,
         "Update is not consistent. data.set.keb file contains entries with no specified checksum in "
         "data.check.keb."},
        {"wrong digest",
         [](CompilerFixture& f) {
             // Has the 32 digits of an MD5 sum, so the comparison is what fails and not the
             // format.
             f.update.Plain("qrx ", "r.qrx", "12345678").Checksum("r.qrx", std::string(32, '0'));
         },
         17, "Update is not consistent. Wrong checksum of r.qrx in data.check.keb."},
        {"file outside the folder", [](CompilerFixture& f) { f.update.Line("qrx ../x"); }, 17,
         "Wrong file name ../x in data.set.keb"},
        {"file in a subfolder", [](CompilerFixture& f) { f.update.Line("lua a/b"); }, 17,
         "Wrong file name a/b"},
        {"syntax error",
         [](CompilerFixture& f) {
             f.update.Archive("lua ", "r", {{"bad.lua", "x = = 1"}});
         },
         29, "compile_lua_to_fs: luaL_loadbuffer failed,error="},
        {"script raising an error",
         [](CompilerFixture& f) {
             f.update.Archive("lua ", "r", {{"e.lua", "error('no')"}});
         },
         29, "compile_lua_to_fs_with_pcall: load table of functions failed"},
        {"dofile",
         [](CompilerFixture& f) {
             // The script parses and fails only when it is run, as the message shows; the next two
             // cases fail in the same way.
             f.update.Archive("lua ", "r", {{"d.lua", "dofile('/etc/passwd')"}});
         },
         29, "load table of functions failed"},
        {"loadfile",
         [](CompilerFixture& f) {
             f.update.Archive("lua ", "r", {{"d.lua", "loadfile('/etc/passwd')"}});
         },
         29, "load table of functions failed"},
        {"debug.sethook",
         [](CompilerFixture& f) {
             f.update.Archive("lua ", "r", {{"d.lua", "debug.sethook(print, 'l')"}});
         },
         29, "load table of functions failed"},
        {"precompiled chunk",
         [luac](CompilerFixture& f) {
             // The source itself is valid, so the refusal is due to the binary form alone.
             const std::string source = f.dir.Write("p.lua", "x = 1").string();
             const std::string out = (f.dir / "p.luac").string();
             ASSERT_EQ(system((luac + out + " " + source).c_str()), 0);
             f.update.Archive("lua ", "r", {{"p.luac", vextest::ReadFile(out)}});
         },
         29, "attempt to load a binary chunk"},
        {"image-signature update that is no storage",
         [](CompilerFixture& f) {
             f.update.Archive("ivh ", "bad.sqz", {{"x", "not a storage at all"}});
         },
         7, "unsqueeze_ivh_file: couldn't create storage"},
        {"empty base information",
         [](CompilerFixture& f) { f.update.Plain("qrx ", "r.qrx", "1").EmptyBaseInfo(); }, 8,
         "Writing database information: unsqueeze failed"},
        {"squeezed type list holding no file",
         [](CompilerFixture& f) {
             f.update.Plain("qrx ", "r.qrx", "1");
             // The folder is written first, because the squeezed list has to replace the plain one
             // that Write puts there.
             f.update.Write();
             vextest::UpdateFolderBuilder::Squeeze(f.update.folder() / "data.set.keb", {});
         },
         17, "Loading file failed. File: data.set.keb"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        CompilerFixture f;
        c.setup(f);
        if (std::string(c.name) == "squeezed type list holding no file") {
            // Written by the setup itself; the checksum file then names the packed list.
            DBCompiler compiler(&f.locator, f.context, f.alloc);
            const std::string folder = f.update.folder().string(), out = (f.dir / "out").string(),
                              base = f.base();
            ASSERT_EQ(compiler.SetPaths({folder.c_str(), out.c_str(), nullptr, base.c_str()}), 0);
            EXPECT_EQ(compiler.Compile(false, false, 0), c.code);
        } else {
            EXPECT_EQ(f.Compile(), c.code);
        }
        EXPECT_TRUE(f.log.Contains(c.line)) << c.line;
        // Holds only for the first case, the one with "final" in its name: the list is refused
        // before the output folder is created.
        if (c.code == 2 && std::string(c.name).find("final") != std::string::npos) {
            EXPECT_FALSE(std::filesystem::exists(f.dir / "out"));
        }
    }
}

TEST(DBCompiler, RefusesTooManyChunksBeforeWritingAny) {
    CompilerFixture f;
    // 65520 scripts, one more than the sections allow; their names need not differ.
    const std::string script = f.dir.Write("x.lua", "x = 1").string();
    // Repeats one path, so a single small file on disk is enough to fill the archive.
    const std::vector<const char*> paths(65520, script.c_str());
    // Nothing has written the update yet, so the folder must be made before the archive can be
    // placed in it.
    std::filesystem::create_directories(f.update.folder());
    ASSERT_EQ(vex_sqz::squeeze_files_to_file(vex_default_allocator(), paths.data(), paths.size(),
                                             (f.update.folder() / "many.sqz").c_str(), nullptr),
              0);
    f.update.Existing("lua ", "many.sqz");
    EXPECT_EQ(f.Compile(), 29);
    // The stage logs its inner error 4, while the caller of Compile gets 29. No file is logged as
    // loaded, so the count is checked first.
    EXPECT_TRUE(f.log.Contains("proceed_lua: invalid number of lua files in update"));
    EXPECT_TRUE(f.log.Contains("proceed_lua: compilation error. Error code:4"));
    EXPECT_FALSE(f.log.Contains("LUA configuration: load file"));
}

// The scripts can switch off flag 0x40. An explicit false gives 0x10, which comes from the first
// argument of Compile. A table without that key leaves 0x50 and logs that the setting could not be
// read, yet the compile still succeeds.
TEST(DBCompiler, ReadsTheFiltrationSettingOfTheScripts) {
    for (const char* script :
         {"CFConfig = { break_words_on_hieroglyphs = false }", "CFConfig = { other = 1 }"}) {
        SCOPED_TRACE(script);
        CompilerFixture f;
        AddFiltration(f);
        f.update.Archive("lua ", "r", {{"c.lua", script}}).Archive("cfb ", "t", {{"t.xml", "<doc/>"}});
        ASSERT_EQ(f.Compile(true, false), 0);
        const bool cleared = std::string(script).find("false") != std::string::npos;
        EXPECT_EQ(RecordingFiltration::flags, cleared ? 0x10u : 0x50u);
        EXPECT_EQ(f.log.Contains("CF configuration: getting cf configuration from lua failed"), !cleared);
    }
}

// Neither item is usable: the first is a number and the second has a string as its id. The compile
// still returns 0, but the section is left out.
TEST(DBCompiler, DropsMalformedRealTimeSettings) {
    CompilerFixture f;
    f.update.Archive("lua ", "r", {{"l.lua", "LantrelConfig = {5, {id = 'x'}}"}});
    ASSERT_EQ(f.Compile(), 0);
    EXPECT_TRUE(f.log.Contains("item 1 of LantrelConfig is not a table"));
    EXPECT_TRUE(f.log.Contains("item 2 of LantrelConfig has no integer id"));
    EXPECT_TRUE(f.log.Contains("Lantrel configuration: getting lantrel configuration from lua failed"));
    // Starts as true, so the check below passes only if SectionOf really reported the section as
    // absent.
    bool present = true;
    SectionOf(f.base(), 0x5f0001, &present);
    EXPECT_FALSE(present);
}

// Later values replace earlier ones: id 2 ends as 7, and id 14 takes the 9 from the second table.
// Id 40 does not appear in the decoded result, while 17 is added with the version of the base.
TEST(DBCompiler, SendsAndStoresTheRealTimeConfiguration) {
    CompilerFixture f;
    f.update.Archive("lua ", "r",
                     {{"l.lua",
                       "LantrelConfig = {{id = 2, value = 5}, {id = 14, value = 1}, {id = 2, value = 7}, {id "
                       "= 40, value = 1}}\n"
                       "LantrelConfig2 = {{id = 14, value = 9}}\n"}});
    f.update.Write();
    const std::string received = (f.dir / "received").string();
    // The child enters a network of its own, so the fixed port 12345 cannot clash with other
    // programs. It shares the temporary folder with the parent, which reads the base and the
    // received bytes from there.
    const pid_t child = fork();
    if (child == 0) {
        int status = 1;
        if (vextest::EnterOwnNetwork()) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(12345);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The socket is bound before the compile, so the datagram waits in its queue until it
            // is read afterwards.
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && f.Compile() == 0) {
                pollfd p{fd, POLLIN, 0};
                char buffer[512];
                const ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
                if (n > 0) {
                    std::ofstream(received, std::ios::binary).write(buffer, n);
                    status = 0;
                }
            }
        }
        // _exit skips the destructors, so the child does not clean up the temporary folder that
        // the parent still needs.
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no datagram on 127.0.0.1:12345";
    const std::string section = SectionOf(f.base(), 0x5f0001);
    // The datagram and the stored section must be the same bytes.
    EXPECT_EQ(vextest::ReadFile(received), section);
    const std::string path = f.dir.Write("section", section).string();
    EXPECT_EQ(Shell("python3 " VEX_TEST_DATA_DIR "/decode_config.py " + path), "1:2=7,14=9,17=6.1.1.27\n");
}

// The id attribute is read as hexadecimal: "1A" is 26 and matches the signature, while "26" is 38
// and is refused as a mismatch. The shortened content is still valid base64, but its 3 bytes are
// too few for a signature, so that case fails in the decoder.
TEST(DBCompiler, ChecksDaroDRuleFiles) {
    const std::string blob = vextest::Base64(vextest::EncodeDaroDSignature(26, {{1, "{x=1}"}}));
    struct Case {
        std::string xml;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"<rules><rule id=\"1A\">" + blob + "</rule></rules>", 0, "compile_darod_feature finished"},
        {"<rules><rule id=\"26\">" + blob + "</rule></rules>", 2,
         "compile_darod_feature: Mismatch signature id in xml (38) and blob: (26)"},
        {"<features><rule id=\"1A\">" + blob + "</rule></features>", 2,
         "has wrong feature xml schema: expecting features tag on root."},
        {"<rules><rule>" + blob + "</rule></rules>", 2, "missing or empty id attribute in feature tag."},
        {"<rules><rule id=\"1A\">" + blob.substr(0, 4) + "</rule></rules>", 2, "can't decode darod buffer"},
        {"<rules><rule", 2, "DAROD configuration: d.xml parsing failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CompilerFixture f;
        f.update.Archive("torvik_rules ", "d.sqz", {{"d.xml", c.xml}});
        EXPECT_EQ(f.Compile(), c.code);
        EXPECT_TRUE(f.log.Contains(c.line)) << c.line;
    }
}

// The three image parts differ only in type. Types 1 and 7 go to the same section and are joined
// there in order, and type 8 has its own. The part of unknown kind 9 is logged and skipped without
// failing the compile, and with no Lua part there is no rule table.
TEST(DBCompiler, SendsImageSignaturePartsToOneCompilerPerKind) {
    CompilerFixture f;
    const std::string blob = vextest::EncodeDaroDSignature(
        3, {{3, "one", {}, 1}, {3, "seven", {}, 7}, {3, "eight", {}, 8}, {9, "skipped"}});
    f.update.Archive("torvik_rules ", "d.sqz",
                     {{"d.xml", "<rules><rule id=\"3\">" + vextest::Base64(blob) + "</rule></rules>"}});
    ASSERT_EQ(f.Compile(), 0);
    // Kinds 1 and 7 share a section; each compiler writes what it was given.
    EXPECT_EQ(SectionOf(f.base(), 0x5b0000), "oneseven");
    EXPECT_EQ(SectionOf(f.base(), 0x5b0004), "eight");
    EXPECT_TRUE(f.log.Contains("AddFeature: unknown element type(9),skipping"));
    bool present = true;
    SectionOf(f.base(), 0x800000, &present);
    EXPECT_FALSE(present);
}

}  // namespace

namespace {

// A folder file counts as a script if its name ends in "lua", with or without a dot. Together with
// the one from the archive that makes 3 scripts. Without a lua line in the type list the folder is
// ignored, and the compile succeeds with no script index.
TEST(DBCompiler, AddsTheRuleFolderOnlyToAnUpdateWithScripts) {
    for (bool with_scripts : {true, false}) {
        SCOPED_TRACE(with_scripts ? "with a lua line" : "without");
        CompilerFixture f;
        const std::string folder = (f.dir / "rules").string();
        f.dir.Write("rules/extra.lua", "extra = 1");
        f.dir.Write("rules/plainlua", "plain = 2");  // ends in the three letters, no dot
        f.dir.Write("rules/notes.txt", "not a script");
        if (with_scripts)
            f.update.Archive("lua ", "r.sqz", {{"r.lua", "first = 0"}});
        f.update.Plain("qrx ", "r.qrx", "12345678");
        ASSERT_EQ(f.Compile(false, false, folder), 0);
        bool present = false;
        const std::string index = SectionOf(f.base(), 0x15e0000, &present);
        EXPECT_EQ(present, with_scripts);
        if (with_scripts) {
            EXPECT_EQ(index, std::string("\1\0\0\0\3\0\0\0", 8));
        }
    }
}

TEST(DBCompiler, ReadsASqueezedTypeList) {
    CompilerFixture f;
    // Write is called here because the steps below need the plain files in place first.
    f.update.Plain("qrx ", "r.qrx", "12345678").Write();
    const std::filesystem::path folder = f.update.folder();
    // The plain list is read while the arguments are built, before the squeezed file replaces it
    // at the same path.
    vextest::UpdateFolderBuilder::Squeeze(folder / "data.set.keb",
                                          {{"data.set", vextest::ReadFile(folder / "data.set.keb")}});
    // The checksum file covers the files as they lie in the folder, the squeezed list included.
    std::string sums;
    for (const char* name : {"data.set.keb", "data.set.idn.keb", "r.qrx"})
        sums += vextest::UpdateFolderBuilder::Md5Hex(vextest::ReadFile(folder / name)) + "  " + name + "\n";
    // Replaces the checksum file made by Write, whose sum for the type list no longer fits.
    f.dir.Write("update/data.check.keb", sums);
    // The compiler is used directly, since the fixture's Compile would write the plain list again.
    DBCompiler compiler(&f.locator, f.context, f.alloc);
    const std::string update = folder.string(), out = (f.dir / "out").string(), base = f.base();
    ASSERT_EQ(compiler.SetPaths({update.c_str(), out.c_str(), nullptr, base.c_str()}), 0);
    ASSERT_EQ(compiler.Compile(false, false, 0), 0);
    EXPECT_EQ(SectionOf(base, 0x5f0000), "12345678");
}

// The fixture sets up no such library, so the call ends with 28; the paths are made up and need
// not exist.
TEST(DataBaseCompileSlot, NeedsTheCodePageLibrary) {
    CompilerFixture f;
    const int32_t flags[2] = {0, 0};
    EXPECT_EQ(CompileDataBase(f.context, nullptr, "/u", nullptr, "/o", "/b", flags, 0), 28);
}

}  // namespace
