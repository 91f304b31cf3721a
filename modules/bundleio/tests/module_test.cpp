// libbundleio as the SDK meets it: opened from dist under "lib" + "bundleio" + ".so", fed files
// packed by the host tool and read back through the framework's file object.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/factory.h"
#include "oxa/system/file_io.h"
#include "packed.h"
#include "testing/oxa_module.h"
#include "testing/temp_dir.h"

namespace bundleio {
namespace {

using namespace bundleio::testing;

// Reads a little-endian value. The uint8_t casts matter because char may be signed: a byte 0xff
// would otherwise widen to 0xffffffff and fill the upper bytes.
uint32_t Load32(const std::string& s, size_t at) {
    return uint32_t{uint8_t(s[at])} | uint32_t{uint8_t(s[at + 1])} << 8 | uint32_t{uint8_t(s[at + 2])} << 16 |
           uint32_t{uint8_t(s[at + 3])} << 24;
}

// Returns what the command prints, its final newline included, or an empty string if the pipe
// cannot be opened.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char piece[256];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, pipe)) > 0) out.append(piece, n);
        pclose(pipe);
    }
    return out;
}

class ModuleTest : public ::testing::Test, protected vextest::OxaModule {
protected:
    ModuleTest() : OxaModule(std::string(VEX_DIST_DIR) + "/libbundleio.so") {}

    oxa::RefPtr<IBundleIo> Reader() { return Create<IBundleIo>(&host_.locator, kBundleIoClass); }

    // As a member of the derived class it is destroyed before the OxaModule base, so the host goes
    // away ahead of the module's own state.
    Host host_;
};

TEST_F(ModuleTest, ExportsOnlyItsEntryPoints) {
    EXPECT_EQ(vextest::ExportedSymbols(module_.path()),
              (std::vector<std::string>{"oxaCanUnloadModule", "oxaGetObjectFactory"}));
}

TEST_F(ModuleTest, FactoriesAndViews) {
    oxa::IObjectFactory* first = nullptr;
    oxa::IObjectFactory* second = nullptr;
    ASSERT_EQ(get_factory_(&host_.locator, kBundleIoClass, &first), 0u);
    ASSERT_EQ(get_factory_(&host_.locator, kBundleIoClass, &second), 0u);
    // Every request builds a new factory, so each pointer carries its own reference to release.
    EXPECT_NE(first, second);
    second->Release();
    // Starts out non-null so that the check after the failed call proves the out pointer was
    // cleared; `none` below does the same with the value 1.
    oxa::IObjectFactory* other = first;
    EXPECT_EQ(get_factory_(&host_.locator, 0x12345678, &other), 0x80000043u);
    EXPECT_EQ(other, nullptr);
    void* view = nullptr;
    EXPECT_EQ(first->QueryInterface(0, &view), 0);
    static_cast<oxa::IObject*>(view)->Release();
    // A successful query adds a reference, which is why each view is released straight away.
    EXPECT_EQ(first->QueryInterface(0x80077a33, &view), 0);
    static_cast<oxa::IObject*>(view)->Release();
    EXPECT_EQ(first->QueryInterface(0x5fd84aff, &view), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(view, nullptr);

    void* main_view = nullptr;
    void* unpacker_view = nullptr;
    ASSERT_EQ(first->CreateInstance(&host_.locator, IBundleIo::iid, &main_view), 0);
    ASSERT_EQ(first->CreateInstance(&host_.locator, IBundleUnpacker::iid, &unpacker_view), 0);
    auto* reader = static_cast<IBundleIo*>(main_view);
    ASSERT_EQ(reader->QueryInterface(IBundleUnpacker::iid, &view), 0);
    auto* unpacker = static_cast<IBundleUnpacker*>(view);
    // CreateInstance gave one reference, the query a second and this AddRef a third. Releasing
    // through the reader view then leaves 2, which the two unpacker releases bring to 0.
    EXPECT_EQ(unpacker->AddRef(), 3u) << "one count for both views";
    EXPECT_EQ(reader->Release(), 2u);
    unpacker->Release();
    unpacker->Release();
    static_cast<IBundleUnpacker*>(unpacker_view)->Release();

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->CreateInstance(&host_.locator, 0x12345678, &none), oxa::result::InterfaceNotSupported);
    EXPECT_EQ(none, nullptr);
    // 1 means objects are still alive, here just the factory; once it is released the answer turns
    // to 0.
    EXPECT_EQ(can_unload_(), 1u);
    first->Release();
    EXPECT_EQ(can_unload_(), 0u);
}

TEST_F(ModuleTest, ConstructionFailures) {
    oxa::RefPtr<oxa::IObjectFactory> factory;
    ASSERT_EQ(get_factory_(&host_.locator, kBundleIoClass, factory.Out()), 0u);
    vextest::oxa::RecordingTracer tracer;
    // This locator offers a tracer but no allocator, and the code it is built with comes back from
    // CreateInstance unchanged. Nothing is traced, unlike the failed allocation below.
    vextest::oxa::TestServiceLocator no_allocator(oxa::result::Code(0x80004005));
    no_allocator.Provide(oxa::ITracer::iid, &tracer);
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(&no_allocator, IBundleIo::iid, &object), oxa::result::Code(0x80004005));
    EXPECT_TRUE(tracer.lines().empty());

    host_.allocator.FailAll(true);
    EXPECT_EQ(factory->CreateInstance(&host_.locator, IBundleIo::iid, &object), oxa::result::Code(0x80000041));
    host_.allocator.FailAll(false);
    ASSERT_EQ(host_.tracer.lines().size(), 1u);
    EXPECT_EQ(host_.tracer.lines()[0].level, 300);
    EXPECT_EQ(host_.tracer.lines()[0].text.rfind("Exception during object construction: ", 0), 0u);
    factory.Reset();
    EXPECT_EQ(can_unload_(), 0u) << "nothing left alive";
}

// The stream must own its bytes and keep the module loaded: the reader and the temporary directory
// end with the inner block, before anything is read.
TEST_F(ModuleTest, StreamOutlivesTheReader) {
    oxa::RefPtr<oxa::IIO> io;
    {
        auto reader = Reader();
        vextest::TempDir dir;
        const std::u16string name = [&] {
            const auto s = oxa::StdStringToU16String(dir.Write("b.bin", Packed("kept")).string());
            return std::u16string(s.data(), s.size());
        }();
        ASSERT_EQ(reader->openByName(name.c_str(), 1, 0, io.Out()), 0);
    }
    // The reader is gone by now, so the stream alone is what holds off unloading.
    EXPECT_EQ(can_unload_(), 1u);
    EXPECT_EQ(Drain(io.get()), "kept");
    io.Reset();
    EXPECT_EQ(can_unload_(), 0u);
}

// Packs with the host tool, compares the stored checksum with Python's zlib as an independent
// measure, then reads the file back through openFromIo, openByName and unpackIo.
TEST_F(ModuleTest, RoundTripWithTheHostPacker) {
    vextest::TempDir dir;
    std::string big(1 << 20, '\0');
    // The fixed seed makes every run pack the same mebibyte. Random bytes hardly compress, so the
    // packed code is long too; the one-byte "z" is the other extreme.
    std::mt19937 random(51);
    for (char& c : big) c = static_cast<char>(random());
    auto reader = Reader();
    for (const std::string& data : {big, std::string("z")}) {
        SCOPED_TRACE(data.size());
        const auto original = dir.Write("original.bin", data);
        const auto packed_path = dir / "packed.sqz";
        ASSERT_EQ(std::system((std::string(VEX_SQUEEZE_TOOL) + " " + packed_path.string() + " " + original.string())
                                  .c_str()),
                  0);
        const std::string packed = vextest::ReadFile(packed_path);
        ASSERT_GE(packed.size(), 24u);
        // The script reads the packed length from bytes 16 to 19, little-endian, and sums that
        // many bytes from offset 24. print ends its output with a newline, hence the "\n" in the
        // comparison.
        const std::string crc = CommandOutput("python3 -c \"import sys,zlib; d=open(sys.argv[1],'rb').read(); "
                                              "print(zlib.crc32(d[24:24+int.from_bytes(d[16:20],'little')]))\" " +
                                              packed_path.string());
        EXPECT_EQ(std::to_string(Load32(packed, 20)) + "\n", crc);

        const oxa::u16string_t name = oxa::StdStringToU16String(packed_path.string());
        oxa::RefPtr<oxa::IIO> file;
        ASSERT_EQ(oxa::OpenFileIO(name, oxa::file_access::Read, oxa::file_mode::OpenExisting, file), 0);
        oxa::RefPtr<oxa::IIO> io;
        ASSERT_EQ(reader->openFromIo(file.get(), io.Out()), 0);
        uint64_t size = 0;
        io->GetSize(&size);
        EXPECT_EQ(size, data.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of binary data.
        EXPECT_TRUE(Drain(io.get()) == data);

        ASSERT_EQ(reader->openByName(name.data(), 1, 0, io.Out()), 0);
        EXPECT_TRUE(Drain(io.get()) == data);
        // The first file object has already been read, so unpackIo gets a newly opened one
        // standing at offset 0.
        ASSERT_EQ(oxa::OpenFileIO(name, oxa::file_access::Read, oxa::file_mode::OpenExisting, file), 0);
        ASSERT_EQ(reader->unpackIo(file.get(), io.Out()), 0);
        EXPECT_TRUE(Drain(io.get()) == data);
    }
}

}  // namespace
}  // namespace bundleio
