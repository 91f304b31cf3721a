// The reader's opens and the memory stream it hands out, over the core library.

#include <gtest/gtest.h>

#include <clocale>
#include <thread>

#include "oxa/rtl/conversion.h"
#include "packed.h"
#include "testing/oxa/memory_io.h"
#include "testing/temp_dir.h"

namespace bundleio {
namespace {

using namespace bundleio::testing;
using vextest::oxa::MemoryIo;

// Expected for a file that does not open or unpack, for an empty record on open, and for reads and
// seeks the stream refuses.
constexpr oxa::result_t kUnspecified = oxa::result::Code(0x8000004b);
constexpr oxa::result_t kInvalidArgument = oxa::result::Code(0x80000046);

// Copies the converted text into a std::u16string, whose c_str() gives the terminated pointer that
// openByName takes.
std::u16string U16(const std::string& utf8) {
    const oxa::u16string_t s = oxa::StdStringToU16String(utf8);
    return std::u16string(s.data(), s.size());
}

class BundleIoTest : public ::testing::Test {
protected:
    BundleIoTest() : reader_(NewReader(&host_.locator)) {}

    oxa::result_t OpenByName(const std::string& path, oxa::RefPtr<oxa::IIO>& out) {
        const std::u16string name = U16(path);
        return reader_->openByName(name.c_str(), 1, 0, out.Out());
    }

    // Must stay ahead of reader_: the constructor passes its locator to NewReader, and reverse
    // destruction releases the reader while the allocator and tracer still exist.
    Host host_;
    vextest::TempDir dir_;
    oxa::RefPtr<IBundleIo> reader_;
};

TEST_F(BundleIoTest, OpenByNameArgumentsAndFiles) {
    oxa::RefPtr<oxa::IIO> io;
    // The name is null here as well, so getting 0x80000040 instead of kInvalidArgument shows that
    // the mode is checked before the name.
    EXPECT_EQ(reader_->openByName(nullptr, 2, 0, io.Out()), oxa::result::Code(0x80000040)) << "mode first";
    EXPECT_EQ(reader_->openByName(u"", 1, 0, io.Out()), kInvalidArgument);
    EXPECT_EQ(reader_->openByName(nullptr, 1, 0, io.Out()), kInvalidArgument);
    EXPECT_EQ(reader_->openByName(u"x", 1, 0, nullptr), kInvalidArgument);
    EXPECT_TRUE(host_.tracer.lines().empty());

    const std::string missing = (dir_ / "missing.bin").string();
    EXPECT_EQ(OpenByName(missing, io), kUnspecified);
    EXPECT_EQ(host_.tracer.lines().size(), 1u);
    EXPECT_EQ(host_.tracer.lines()[0].level, 500);
    EXPECT_EQ(host_.tracer.lines()[0].text, "bndio\tfailed to open via fopen file " + missing);

    EXPECT_EQ(OpenByName(dir_.Write("plain.txt", "plain file").string(), io), kUnspecified);
    // The container itself is valid, but opening by name refuses a record without data; unpackIo
    // accepts the same bytes in OpenFromIoAndUnpackIo.
    EXPECT_EQ(OpenByName(dir_.Write("empty.bin", Packed("")).string(), io), kUnspecified);
    EXPECT_FALSE(io);

    ASSERT_EQ(OpenByName(dir_.Write("base.bin", Packed("the base")).string(), io), 0);
    EXPECT_EQ(Drain(io.get()), "the base");
    const std::u16string name = U16((dir_ / "base.bin").string());
    ASSERT_EQ(reader_->openByName2(name.c_str(), 1, 7, io.Out()), 0);
    EXPECT_EQ(Drain(io.get()), "the base");
}

TEST_F(BundleIoTest, NamesGoThroughTheLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // A copy is needed because the string setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string saved = old ? old : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    oxa::RefPtr<oxa::IIO> io;
    EXPECT_EQ(OpenByName(dir_.Write("файл.bin", Packed("cyrillic")).string(), io), 0);
    if (io) EXPECT_EQ(Drain(io.get()), "cyrillic");
    // 0xD800 is a high surrogate with no low one after it, so the name has no valid conversion and
    // counts as a bad argument.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(reader_->openByName(lone, 1, 0, io.Out()), kInvalidArgument);
    std::setlocale(LC_ALL, saved.c_str());
}

// Runs the same bytes through openFromIo and unpackIo, which differ in two rows: plain input opens
// with result 1 and its own bytes but does not unpack, while an empty record unpacks to an empty
// stream but does not open.
TEST_F(BundleIoTest, OpenFromIoAndUnpackIo) {
    struct Row {
        const char* what;
        std::string input;
        oxa::result_t from_io;
        std::string from_io_bytes;
        oxa::result_t unpack;
        std::vector<std::string> records;
    } rows[] = {
        {"packed", Packed("inside"), 0, "inside", 0, {}},
        {"plain", "a plain base file of some length", 1, "a plain base file of some length", kUnspecified,
         {"bndio\tSqueezed file's signature is wrong"}},
        {"empty input", "", kUnspecified, "", kUnspecified, {"bndio\tSize of a file is less than required"}},
        {"empty record", Packed(""), kUnspecified, "", 0, {}},
        {"wrong CRC", [] { std::string s = Packed("inside, inside"); s[20] ^= 1; return s; }(), kUnspecified, "",
         kUnspecified, {"bndio\tCRC check failed", "bndio\tInput IO is corrupted"}},
        {"SQZEx", "SQZEx", kUnspecified, "", kUnspecified,
         {"bndio\tSize of a file is less than required", "bndio\tInput IO is corrupted"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        host_.tracer.Clear();
        MemoryIo input(row.input);
        oxa::RefPtr<oxa::IIO> io;
        EXPECT_EQ(reader_->openFromIo(&input, io.Out()), row.from_io);
        // These are the records of openFromIo alone: the tracer is cleared at the top of the row,
        // and unpackIo runs only after this comparison.
        EXPECT_EQ(host_.tracer.texts(), row.records);
        // Failure codes have the top bit set and are negative, so both 0 and 1 must come with a
        // stream and a failure must leave `io` empty.
        EXPECT_EQ(static_cast<bool>(io), row.from_io >= 0);
        if (io) EXPECT_EQ(Drain(io.get()), row.from_io_bytes);

        MemoryIo again(row.input);
        oxa::RefPtr<IBundleUnpacker> unpacker;
        ASSERT_EQ(oxa::Query(reader_.get(), unpacker), 0);
        EXPECT_EQ(unpacker->unpackIo(&again, io.Out()), row.unpack);
        if (row.unpack == 0) {
            // Starts at 99, a size no row has, so a GetSize that wrote nothing would fail the
            // comparison, even for the empty record.
            uint64_t size = 99;
            io->GetSize(&size);
            EXPECT_EQ(size, row.from_io_bytes.size());
        }
    }

    MemoryIo moved(Packed("inside"));
    uint64_t at = 0;
    // Stands the input at offset 3; the bytes are a valid container, so only the position can
    // cause the refusal.
    moved.Seek(0, 3, &at);
    oxa::RefPtr<oxa::IIO> io;
    EXPECT_EQ(reader_->openFromIo(&moved, io.Out()), kUnspecified) << "an input not at its start";
    EXPECT_EQ(reader_->openFromIo(nullptr, io.Out()), kInvalidArgument);
    EXPECT_EQ(reader_->openFromIo(&moved, nullptr), kInvalidArgument);
    EXPECT_EQ(reader_->unpackIo(nullptr, io.Out()), kInvalidArgument);
}

void* NoMemory(void*, size_t) { return nullptr; }

// Memory comes from two places, the hook behind ByteBuffer and the host's allocator for the stream
// object. Each is made to fail alone, with a fresh input, since both give 0x80000041.
TEST_F(BundleIoTest, OutOfMemoryEndsTheOpen) {
    MemoryIo input(Packed("inside"));
    oxa::RefPtr<oxa::IIO> io;
    SetBufferRealloc(NoMemory);
    EXPECT_EQ(reader_->openFromIo(&input, io.Out()), oxa::result::Code(0x80000041)) << "the byte buffers";
    // The hook is not tied to one buffer or reader, so it has to be put back before anything else
    // grows a buffer.
    SetBufferRealloc(nullptr);
    MemoryIo again(Packed("inside"));
    host_.allocator.FailAll(true);
    EXPECT_EQ(reader_->openFromIo(&again, io.Out()), oxa::result::Code(0x80000041)) << "the stream object";
    host_.allocator.FailAll(false);
    EXPECT_FALSE(io);
    // One record after two failures: running out in the byte buffers is silent, and only the
    // failed object construction is traced.
    ASSERT_EQ(host_.tracer.lines().size(), 1u);
    EXPECT_EQ(host_.tracer.lines()[0].text.rfind("Exception during object construction: ", 0), 0u);
}

// The slots callers outside the tree use: 5 openFromIo, 6 unpackIo.
TEST_F(BundleIoTest, RawTableSlots) {
    using Call = oxa::result_t (*)(void* self, oxa::IIO* input, oxa::IIO** out);
    // Takes the first word of the object as its table of virtual functions, as the platform's C++
    // ABI lays it out. Inserting or reordering virtual methods in the interface shifts the slots
    // and breaks this test.
    void** table = *reinterpret_cast<void***>(reader_.get());
    MemoryIo plain("plain");
    oxa::IIO* io = nullptr;
    EXPECT_EQ(reinterpret_cast<Call>(table[5])(reader_.get(), &plain, &io), 1);
    ASSERT_NE(io, nullptr);
    io->Release();
    // An empty record tells the slots apart: openFromIo would refuse it, so a result of 0 means
    // slot 6 really is unpackIo.
    MemoryIo packed(Packed(""));
    EXPECT_EQ(reinterpret_cast<Call>(table[6])(reader_.get(), &packed, &io), 0);
    ASSERT_NE(io, nullptr);
    io->Release();
}

TEST_F(BundleIoTest, MemoryIoOverTenBytes) {
    ByteBuffer bytes = Buffer("0123456789");
    oxa::IIO* raw = nullptr;
    ASSERT_EQ(BundleMemoryIo::Create(&host_.locator, bytes, &raw), 0);
    EXPECT_TRUE(bytes.empty()) << "taken over";
    // Create hands back a reference the caller owns; Adopt takes it without adding another.
    auto io = oxa::RefPtr<oxa::IIO>::Adopt(raw);
    uint64_t at = 0;
    char buffer[32];
    int32_t got = -1;
    EXPECT_EQ(io->Seek(2, 0, &at), 0);
    EXPECT_EQ(at, 10u);
    // At the end a read fails with a count of 0, not with success; Drain relies on either to stop.
    EXPECT_EQ(io->Read(buffer, 5, &got), kUnspecified);
    EXPECT_EQ(got, 0);
    // 10, just past the last byte, is a valid position but 11 is not, and the refused seek leaves
    // the position at 10.
    EXPECT_EQ(io->Seek(0, 11, &at), kUnspecified);
    io->Tell(&at);
    EXPECT_EQ(at, 10u);
    // Offsets are unsigned, so a step back is passed as a wrapped value: 10 plus (2^64 - 4) wraps
    // to 6.
    EXPECT_EQ(io->Seek(1, static_cast<uint64_t>(-4), &at), 0);
    EXPECT_EQ(at, 6u);
    // An unknown origin reports success yet moves nothing, and the position pointer may be null.
    EXPECT_EQ(io->Seek(7, 5, nullptr), 0);
    io->Tell(&at);
    EXPECT_EQ(at, 6u);
    // A request for no bytes fails even though four remain; the next one asks for 20 and gets just
    // those four.
    EXPECT_EQ(io->Read(buffer, 0, &got), kUnspecified);
    EXPECT_EQ(io->Read(buffer, 20, &got), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "6789");
    int32_t written = 0;
    EXPECT_EQ(io->Write("x", 1, &written), oxa::result::Code(0x80000042));
    EXPECT_EQ(io->SetSize(1), oxa::result::Code(0x80000042));
    EXPECT_EQ(io->Flush(), oxa::result::Code(0x80000042));
    oxa::RefPtr<oxa::IIO> same;
    EXPECT_EQ(io->QueryInterface(0, same.OutVoid()), 0);
    EXPECT_EQ(io->QueryInterface(10, same.OutVoid()), 0);
    EXPECT_EQ(same.get(), io.get());
    EXPECT_EQ(io->QueryInterface(11, same.OutVoid()), oxa::result::InterfaceNotSupported);
}

// Only the reader is shared; each open has its own input and stream. Eight threads with four opens
// each must give 32 exact copies, counted atomically.
TEST_F(BundleIoTest, EightThreadsShareOneReader) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
    const std::string packed = Packed(data);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                MemoryIo input(packed);
                oxa::RefPtr<oxa::IIO> io;
                if (reader_->openFromIo(&input, io.Out()) == 0 && Drain(io.get()) == data) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 32);
}

}  // namespace
}  // namespace bundleio
