/*
 * Checks the MD5 code from several sides: the buffer and incremental calls, the Lua module, the
 * hashing of files, and the loader step that logs a library's checksum. Expected digests come from
 * a fixed table or from python3 and md5sum run through a shell, so both tools must be installed.
 * The loader tests depend on the step held by this module's loader: one installs it and clears it
 * again, and the next relies on the host having none. A last test covers the lookup of interfaces
 * in a context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "DIdavo/DynamicContext.h"
#include "older_engine/context_interface.h"
#include "older_engine/library_checksum.h"
#include "older_engine/lua_md5.h"
#include "older_engine/md5.h"
#include "plugin/PluginLoader.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

// The output of a command's standard output, trimmed of its line feed.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string Hex(const std::string& bytes) {
    unsigned char digest[16];
    md5_buffer(bytes.data(), static_cast<uint32_t>(bytes.size()), digest);
    char text[33];
    md5_to_hex(text, digest);
    return text;
}

// RFC 1321 A.5.
const std::array<std::pair<const char*, const char*>, 7> kSuite = {{
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
}};

TEST(Md5, BufferAndIncrementalContextGiveTheRfcDigests) {
    for (const auto& [text, digest] : kSuite) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Hex(text), digest);
        // The same in uneven pieces with empty updates between them.
        Md5::Context context;
        Md5::Init(&context);
        const size_t length = std::strlen(text);
        // Pieces of seven do not divide MD5's block of 64 bytes, so the 80-character text has a
        // piece, bytes 63 to 69, that crosses the block boundary, and a last piece of 3. The empty
        // text skips the loop and goes from Init straight to Final.
        for (size_t at = 0; at < length; at += 7) {
            Md5::Update(&context, text + at, static_cast<uint32_t>(std::min<size_t>(7, length - at)));
            Md5::Update(&context, text, 0);
        }
        unsigned char out[16];
        Md5::Final(out, &context);
        char hex[33];
        md5_to_hex(hex, out);
        EXPECT_STREQ(hex, digest);
        const Md5::Context zero{};
        EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0) << "Final leaves the context zeroed";
    }
}

TEST(Md5, LuaHashEqualsPythonsDigest) {
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), lua_close);
    lua_State* L = state.get();
    ASSERT_NE(L, nullptr);
    luaopen_base(L);
    // The opener is called with the module's name, as require would do, and its results are
    // dropped; the calls below reach the module through the global md5.
    lua_pushcfunction(L, luaopen_md5);
    lua_pushstring(L, "md5");
    lua_call(L, 1, 0);
    std::vector<std::string> texts;
    for (const auto& entry : kSuite) texts.emplace_back(entry.first);
    texts.push_back(std::string("ab\0cd", 5));
    texts.push_back("12");  // what md5.hash(12) hashes
    std::string hexes;
    for (const std::string& t : texts) {
        hexes += "x";  // so that the empty text stays an argument
        // Each text travels as hex, so no byte needs shell quoting: abc becomes x616263, and
        // Python drops the x before decoding.
        for (unsigned char c : t) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            hexes += pair;
        }
        hexes += " ";
    }
    const std::string python = Output(
        "python3 -c 'import hashlib,sys; print(\" \".join(hashlib.md5(bytes.fromhex(h[1:])).hexdigest() for h in "
        "sys.argv[1:]))' " + hexes);
    std::vector<std::string> expected;
    // Digests are 32 characters with one space between them, hence the step of 33. Nine texts give
    // 296 characters: the last digest starts at 264, and the next step to 297 ends the loop.
    for (size_t at = 0; at < python.size();) {
        expected.push_back(python.substr(at, 32));
        at += 33;
    }
    ASSERT_EQ(expected.size(), texts.size()) << python;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        lua_getglobal(L, "md5");
        lua_getfield(L, -1, "hash");
        // The last text is passed as a number, so the hash must equal that of its decimal form.
        if (i + 1 == texts.size()) {
            lua_pushnumber(L, 12);
        } else {
            lua_pushlstring(L, texts[i].data(), texts[i].size());
        }
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), expected[i]);
        // The call has replaced the function and its argument with one result, which lies above
        // the md5 table; both go, so the stack is level for the next text.
        lua_pop(L, 2);
    }
    // A table is refused with the interpreter's argument error, not hashed.
    ASSERT_EQ(luaL_dostring(L, "return md5.hash({})"), 1);
    EXPECT_THAT(lua_tostring(L, -1), ::testing::HasSubstr("bad argument #1"));
}

TEST(Md5, CalcMd5OfFiles) {
    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
    std::string random(1 << 20, '\0');
    std::mt19937 generator(1321);
    for (char& c : random) c = static_cast<char>(generator());
    const std::string big = dir.Write("random.bin", random).string();
    const std::string empty = dir.Write("empty", "").string();
    const std::string folder = (dir / "folder").string();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* path;
        int result;
        std::string digest;  // when 0
        bool error_line;
    } cases[] = {
        {"1 MiB of random bytes", big.c_str(), 0, Output("md5sum " + big).substr(0, 32), false},
        {"empty file", empty.c_str(), 0, "d41d8cd98f00b204e9800998ecf8427e", false},
        {"no path", nullptr, -1, "", false},
        {"a folder", folder.c_str(), -1, "", true},
        {"nothing there", "/nonexistent/older/lib.so", -1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vextest::LogCapture capture;
        char text[33] = {};
        EXPECT_EQ(calcmd5(alloc, c.path, text), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(text), c.digest);
        }
        // A null path must fail without a log line, while a folder or a missing file must also
        // leave an error.
        bool errors = false;
        for (const auto& line : capture.lines()) errors |= line.level == VEX_LOG_ERROR;
        EXPECT_EQ(errors, c.error_line);
        if (c.path == nullptr) {
            EXPECT_TRUE(capture.lines().empty());
        }
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
    // Root can read a file with mode 0, so the refusal shows only for other users.
    if (geteuid() != 0) {
        const std::string locked = dir.Write("locked", "x").string();
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        char text[33] = {};
        EXPECT_EQ(calcmd5(alloc, locked.c_str(), text), -1);
    }
}

TEST(Md5, LoaderStepLogsTheLibraryChecksumOrRefusesTheLoad) {
    const std::string path = vextest::ModulePath("older_checksum_fixture").string();
    const std::string expected = "Loaded library: " + path + "(md5:" + Output("md5sum " + path).substr(0, 32) + ")";
    InstallLibraryChecksumStep();
    for (bool allocator_fails : {false, true}) {
        SCOPED_TRACE(allocator_fails ? "the step's buffer is refused" : "the step succeeds");
        vextest::CountingAllocator alloc;
        // Kept apart from the context's allocator, so that creating the context still succeeds
        // when this one refuses everything.
        vextest::CountingAllocator step_alloc;
        if (allocator_fails) step_alloc.FailAll();
        vextest::LogCapture capture;
        dynamic_context_t* context = CreateDynamicContext(alloc);
        ASSERT_NE(context, nullptr);
        // The table is indexed by library id, so id 3 needs four entries.
        PluginLocation locations[4] = {};
        locations[3] = PluginLocation{3, const_cast<char*>(path.c_str()), 5, 7, 0};
        const int result = load_plugin_library(context, step_alloc, 3, "InitLibrary", locations, 4);
        if (allocator_fails) {
            // The verdict is in the low byte of the result. Zero is a failed load, so a checksum
            // that cannot be computed refuses the library.
            EXPECT_EQ(result & 0xff, 0);
            EXPECT_THAT(capture.texts(), ::testing::Contains("Can't calculate md5 checksum for library:" + path +
                                                             ". Error code = -1"));
        } else {
            EXPECT_NE(result & 0xff, 0);
            EXPECT_THAT(capture.texts(), ::testing::Contains(expected));
        }
        DestroyDynamicContext(context);
    }
    // The step is state of this module's loader and would otherwise act on loads in later tests.
    set_plugin_opened_step(nullptr);
}

// Each module has its own loader: the step that an older engine's InitLibrary installs checks what
// that engine loads and leaves the host's loader as it was.
TEST(Md5, TheStepBelongsToTheModuleThatInstallsIt) {
    const std::string engine = vextest::ModulePath("older_checksum_loader").string();
    const std::string library = vextest::ModulePath("older_checksum_fixture").string();
    vextest::CountingAllocator alloc;
    vextest::LogCapture capture;
    dynamic_context_t* context = CreateDynamicContext(alloc);
    ASSERT_NE(context, nullptr);
    context->log_level = VEX_LOG_FLOOD;
    context->log_callback = vextest::LogCapture::Sink;
    // Slot 16 is the engine, and slot 3 is the library that it loads in turn from the same table.
    // The engine's 5, 7, 0 equals what its LoaderVersion functions return.
    PluginLocation locations[17] = {};
    locations[3] = PluginLocation{3, const_cast<char*>(library.c_str()), 5, 7, 0};
    locations[16] = PluginLocation{16, const_cast<char*>(engine.c_str()), 5, 7, 0};
    EXPECT_NE(load_plugin_library(context, alloc, 16, "InitLibrary", locations, 17) & 0xff, 0);
    EXPECT_THAT(capture.texts(), ::testing::Contains("Loaded library: " + library + "(md5:" +
                                                     Output("md5sum " + library).substr(0, 32) + ")"));
    // The engine itself was loaded by the host's loader, which has no step, so no checksum line
    // may name it.
    EXPECT_FALSE(capture.Contains("Loaded library: " + engine));
    DestroyDynamicContext(context);
}

TEST(Md5, FindContextInterfaceGivesTheFirstEntryOfAnId) {
    // Made-up addresses: the test compares them and does not dereference them, so no real
    // interface is needed.
    auto* first = reinterpret_cast<PluginInterface*>(0x1000);
    auto* second = reinterpret_cast<PluginInterface*>(0x2000);
    InterfaceEntry other{second, 405020000}, a{first, 305020000}, b{second, 305020000};
    // Two entries share id 305020000, so the result shows which one wins; the entry before them
    // makes the search pass over another id.
    InterfaceEntry* table[] = {&other, &a, &b};
    dynamic_context_t context{};
    EXPECT_EQ(FindContextInterface(&context, 305020000), nullptr);
    EXPECT_EQ(FindContextInterface(nullptr, 305020000), nullptr);
    context.interfaces = table;
    context.interface_count = 3;
    EXPECT_EQ(FindContextInterface(&context, 305020000), first);
    EXPECT_EQ(FindContextInterface(&context, 405020000), second);
    // Adding 2 to the power of 32 keeps the low 32 bits equal, so a lookup that narrowed the id
    // would find the first entry here.
    EXPECT_EQ(FindContextInterface(&context, 305020000ull + (1ull << 32)), nullptr);
}

}  // namespace
