/*
 * Exercises the adapter between a host stream and the checking library's file interface, with an
 * in-memory host that can fail on request. The tests go from bounds and positions to clones
 * sharing one host, then to failures and refused operations, and end with a real container read
 * through the adapter. Several also check that the host's reference count returns to zero once the
 * adapters are gone.
 */
#include "internal/helpers/io_adapters/antiphishing_io_adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ap/error.h"
#include "ap/packed_file.h"
#include "memory_file.h"
#include "oxa/rtl/exceptions.h"
#include "pack.h"
#include "testing/oxa/memory_io.h"

namespace {

using cf::adapters::AntiphishingIOAdapter;

// The memory stream with failures on demand and a count of the reads it served.
class HostIo : public vextest::oxa::MemoryIo {
public:
    using MemoryIo::MemoryIo;
    // A non-zero failure is returned at once and leaves the stream untouched; zero means normal
    // service.
    oxa::result_t Seek(int32_t origin, uint64_t offset, uint64_t* position) override {
        return seek_failure ? seek_failure : MemoryIo::Seek(origin, offset, position);
    }
    oxa::result_t GetSize(uint64_t* size) override { return size_failure ? size_failure : MemoryIo::GetSize(size); }
    oxa::result_t Read(void* buffer, uint32_t size, int32_t* read) override {
        // Counts calls, including those that the base class then fails, so an unchanged count
        // proves that the host was not asked.
        ++reads;
        return MemoryIo::Read(buffer, size, read);
    }
    oxa::result_t seek_failure = 0;
    oxa::result_t size_failure = 0;
    int reads = 0;
};

TEST(AntiphishingIOAdapter, BoundsEverySeekAndReadBySize) {
    HostIo host("0123456789");
    {
        AntiphishingIOAdapter adapter(&host);
        char buffer[16];
        EXPECT_EQ(adapter.file_seek(9), 9);
        // With 10 bytes the valid offsets are 0 to 9, so 10 is already out of range.
        EXPECT_THROW(adapter.file_seek(10), oxa::CheckFailedException);
        EXPECT_THROW(adapter.file_seek(-1), oxa::CheckFailedException);
        // The two refused seeks must leave the position at 9.
        EXPECT_EQ(adapter.file_tell(), 9);
        EXPECT_EQ(adapter.file_seek(7), 7);
        const int reads = host.reads;
        // From 7, four bytes would end at 11, past the size of 10. The refusal comes before any
        // host read and does not move the position.
        EXPECT_THROW(adapter.file_read(buffer, 4), oxa::CheckFailedException);  // k + 1
        EXPECT_EQ(host.reads, reads);
        EXPECT_EQ(adapter.file_tell(), 7);
        // 7 + 3 = 10 is exactly the size, so this passes and leaves the position at the end, where
        // file_seek could not put it.
        EXPECT_EQ(adapter.file_read(buffer, 3), 3);  // the last k
        EXPECT_EQ(std::string(buffer, 3), "789");
        EXPECT_EQ(adapter.file_read(buffer, 0), 0);  // at the end
        // The buffer is checked even when no bytes are wanted.
        EXPECT_THROW(adapter.file_read(nullptr, 0), oxa::CheckFailedException);
    }
    HostIo empty("");
    {
        AntiphishingIOAdapter adapter(&empty);
        EXPECT_EQ(adapter.file_size(), 0u);
        // An empty stream has no valid offset, not even 0.
        EXPECT_THROW(adapter.file_seek(0), oxa::CheckFailedException);
    }
    // The host lives on the stack and is not freed by its count; zero here shows that the adapter
    // gave back its reference when the scope closed.
    EXPECT_EQ(host.references(), 0);
    EXPECT_THROW(AntiphishingIOAdapter(nullptr), oxa::CheckFailedException);
}

// Reads are interleaved so that each one finds the host where the other adapter left it. The clone
// goes 2, 6, 10 and the original 0, 4, 8; an adapter that trusted the host's position would return
// the wrong letters.
TEST(AntiphishingIOAdapter, ClonesReadTheSameBytesInAnyOrder) {
    HostIo host("abcdefghij");
    AntiphishingIOAdapter adapter(&host);
    const auto clone = adapter.file_clone();
    char a[4], b[4];
    ASSERT_EQ(clone->file_seek(2), 2);
    ASSERT_EQ(adapter.file_read(a, 4), 4);  // from 0, though the host was left at 2
    ASSERT_EQ(clone->file_read(b, 4), 4);
    EXPECT_EQ(std::string(a, 4), "abcd");
    EXPECT_EQ(std::string(b, 4), "cdef");
    ASSERT_EQ(clone->file_read(b, 4), 4);
    ASSERT_EQ(adapter.file_read(a, 4), 4);
    EXPECT_EQ(std::string(a, 4), "efgh");
    EXPECT_EQ(std::string(b, 4), "ghij");
}

TEST(AntiphishingIOAdapter, HostFailuresAndRefusedOperationsThrowTheirExceptions) {
    const struct {
        const char* name;
        std::function<void(HostIo&)> arm;
        std::function<void(AntiphishingIOAdapter&)> call;  // null: construction itself fails
    } cases[] = {
        {"GetSize", [](HostIo& h) { h.size_failure = oxa::result::MediaError; }, nullptr},
        {"Seek at construction", [](HostIo& h) { h.seek_failure = oxa::result::MediaError; }, nullptr},
        {"Seek", [](HostIo& h) { h.seek_failure = oxa::result::MediaError; },
         [](AntiphishingIOAdapter& a) { a.file_seek(1); }},
        {"Read", [](HostIo& h) { h.FailReads(oxa::result::MediaError); },
         [](AntiphishingIOAdapter& a) {
             char c;
             a.file_read(&c, 1);
         }},
    };
    for (const auto& c : cases) {
        HostIo host("0123");
        try {
            // The constructor itself asks for the size and seeks. Cases with a call therefore arm
            // the failure after construction, and those without one arm it before.
            if (c.call) {
                AntiphishingIOAdapter adapter(&host);
                c.arm(host);
                c.call(adapter);
            } else {
                c.arm(host);
                AntiphishingIOAdapter adapter(&host);
            }
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const oxa::CheckResultFailedException& e) {
            EXPECT_EQ(e.code, oxa::result::MediaError) << c.name;
            // The expected file is a fixed path without an extension.
            EXPECT_STREQ(e.file, "PhiScan/content_filtering/internal/helpers/io_adapters/antiphishing_io_adapter");
        }
        // Holds for a constructor that threw as well: its reference to the host must be released.
        EXPECT_EQ(host.references(), 0) << c.name;
    }

    HostIo host("0123");
    AntiphishingIOAdapter adapter(&host);
    const struct {
        std::function<void()> call;
        const char* message;
    } refused[] = {
        {[&] { adapter.open_for_reading("zpf14.dat"); }, "AntiphishingIOAdapter::open_for_reading must not be called"},
        {[&] { adapter.file_write("x", 1); }, "AntiphishingIOAdapter::file_write must not be called"},
        {[&] { adapter.file_truncate(0); }, "AntiphishingIOAdapter::file_truncate must not be called"},
    };
    // These operations fail whatever their arguments, with a std::runtime_error that names the
    // method.
    for (const auto& r : refused) {
        try {
            r.call();
            ADD_FAILURE() << r.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

// The 9000-byte entry must come back in one read. Cutting the container to 10 bytes then shows
// which layer reports the shortage: the adapter throws its own exception before the library sees a
// short read, while the plain memory file lets the library raise ap::Error.
TEST(AntiphishingIOAdapter, CarriesTheContainerAndStopsACutOneWithACheckFailure) {
    const std::string bytes = aptest::Pack({{"cfg.txt", "k=1;"}, {"lex_db_w", std::string(9000, 'l')}});
    HostIo host(bytes);
    {
        const auto container = ap::PackedFile::Open(std::make_shared<AntiphishingIOAdapter>(&host));
        const auto entry = container->OpenEntry("lex_db_w");
        ASSERT_TRUE(entry);
        std::string read(9000, '\0');
        EXPECT_EQ(entry->file_read(read.data(), read.size()), 9000);
        EXPECT_EQ(read, std::string(9000, 'l'));
    }
    HostIo cut(bytes.substr(0, 10));
    EXPECT_THROW(ap::PackedFile::Open(std::make_shared<AntiphishingIOAdapter>(&cut)), oxa::CheckFailedException);
    try {
        ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(bytes.substr(0, 10)));
        ADD_FAILURE() << "opened";
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "Failed to read type");
    }
    // Container, entry and adapter ended with the inner scope, so no reference to the host may
    // remain.
    EXPECT_EQ(host.references(), 0);
}

}  // namespace
