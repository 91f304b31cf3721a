/*
 * Checks the engine's UDP announcement of an offline base, its mapping of published online bases,
 * and its reading and writing of the version number. The announcement test plays the receiver: it
 * binds the port first, then drives one proxy after another and compares the raw bytes that
 * arrive. The mapping test replaces published files by renaming new ones over them, asks the
 * updater again, and looks at return codes, timestamps and storage pointers. The version test goes
 * from a context to a base image in memory and then to a file it writes itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "EngineVersion.h"
#include "ProviderProxy.h"
#include "engine_fixture.h"
#include "testing/bases/base_builder.h"
#include "testing/own_network.h"

namespace {

// The delivery library's command port, bound by the test the way the delivery library binds it.
class CommandPortListener {
public:
    // A failed bind is kept in bound_ instead of being reported here, so the test must assert
    // bound() before it trusts any silence on the port. The address is loopback, so only datagrams
    // sent to this host's own loopback address arrive.
    CommandPortListener() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(12345);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CommandPortListener() { close(fd_); }
    bool bound() const { return bound_; }

    // The next datagram within the time, or "" (with `got` false) when none came.
    std::string Receive(int timeout_ms, bool* got) {
        // poll gives 1 when the socket is readable, 0 on timeout and -1 on error; the last two
        // both count as nothing received.
        pollfd p{fd_, POLLIN, 0};
        *got = poll(&p, 1, timeout_ms) == 1;
        if (!*got) return "";
        char buffer[256];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // recv gives -1 on failure, which must not become a huge unsigned length, so it turns into
        // an empty string. In that case `got` is still true.
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    int fd_;
    bool bound_ = false;
};

// Every case that sends to port 12345 lives in this one test, which listens in a network of its
// own: the sessions of other tests, and any process of the machine, send to the host's port.
TEST(ProviderProxy, AnnouncesTheOfflineTimestampOnceOnTheCommandPort) {
    // This has to come before the listener is built, because a socket stays in the network in
    // which it was created.
    ASSERT_TRUE(vextest::EnterOwnNetwork());
    CommandPortListener listener;
    ASSERT_TRUE(listener.bound()) << "port 12345 is in use";
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    bool got = false;
    {
        lantrel::ProviderProxy proxy(alloc);
        ASSERT_EQ(proxy.Init(dir.path().c_str()), 0);
        EXPECT_EQ(proxy.RegisterOfflineDb(300), 0);
        // 300 is 2 * 128 + 44. The low seven bits, 44 or 0x2C, go first with 0x80 added as the
        // sign that more follows, giving AC, and then comes 02. The 02 before them equals the
        // number of these bytes; timestamp 1 further down needs one byte and gives 01 01.
        EXPECT_EQ(listener.Receive(2000, &got), std::string("\x03\x02\xac\x02", 4));
        EXPECT_EQ(proxy.GetOfflineDbTimestamp(), 300u);
        // The second registration also returns 0, so only the quiet port shows that nothing was
        // sent.
        EXPECT_EQ(proxy.RegisterOfflineDb(301), 0);
        listener.Receive(100, &got);
        EXPECT_FALSE(got);
    }
    {
        // A new proxy over the same directory announces again, so the limit of one announcement
        // belongs to the object and is not stored on disk.
        lantrel::ProviderProxy proxy(alloc);
        ASSERT_EQ(proxy.Init(dir.path().c_str()), 0);
        EXPECT_EQ(proxy.RegisterOfflineDb(1), 0);
        EXPECT_EQ(listener.Receive(2000, &got), std::string("\x03\x01\x01", 3));
    }
    {
        vextest::LogCapture capture;
        lantrel::ProviderProxy proxy(alloc);
        EXPECT_EQ(proxy.RegisterOfflineDb(300), 0);  // before Init: kept, not sent
        listener.Receive(100, &got);
        EXPECT_FALSE(got);
        EXPECT_EQ(proxy.GetOfflineDbTimestamp(), 0u);
        EXPECT_TRUE(capture.Contains("GetOfflineDbTimestamp:No oflline db was registered yet"));
        ASSERT_EQ(proxy.Init(dir.path().c_str()), 0);
        // The argument 0 brings no timestamp of its own: the 300 kept from before Init is what
        // goes out now.
        EXPECT_EQ(proxy.RegisterOfflineDb(0), 0);
        EXPECT_EQ(listener.Receive(2000, &got), std::string("\x03\x02\xac\x02", 4));
    }
    {
        lantrel::ProviderProxy proxy(alloc);
        ASSERT_EQ(proxy.Init(dir.path().c_str()), 0);
        // With nothing kept from earlier, 0 has nothing to announce and the port stays quiet.
        EXPECT_EQ(proxy.RegisterOfflineDb(0), 0);
        listener.Receive(100, &got);
        EXPECT_FALSE(got);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

// Writes the layout of a published base: eight bytes of timestamp in the machine's byte order,
// then the container image from offset 8. The stream closes on return, so the file is complete
// before the caller renames it.
void WritePublished(const std::filesystem::path& path, uint64_t timestamp, const std::string& image) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&timestamp), 8);
    out << image;
}

TEST(ProviderProxy, MapsThePublishedBasesAndNoticesAReplacement) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    vextest::LogCapture capture;
    const std::string image = vextest::BaseBuilder().Section(0x123, "abc").Image();
    {
        // The updater sits in an inner scope because it owns the storages it hands out. The test
        // frees none of them, and the leak count after the scope only reaches zero once the
        // updater is gone.
        lantrel::UpdaterProxyImpl updater(alloc);
        ASSERT_EQ(updater.Init(dir.path().c_str()), 0);
        lantrel::OnlineDb positive{}, negative{};
        EXPECT_EQ(updater.GetNewOnlineDb(nullptr, &negative), 1);

        // Missing files are not an error: the call returns 0 with a null storage and a zero
        // timestamp, and only the log tells of it.
        ASSERT_EQ(updater.GetNewOnlineDb(&positive, &negative), 0);
        EXPECT_EQ(positive.storage, nullptr);
        EXPECT_EQ(negative.timestamp, 0u);
        EXPECT_TRUE(capture.Contains("GetLatestBase. Can't get info about " + (dir / "positive.base").string() +
                                     ". No base will be loaded"));

        WritePublished(dir / "positive.base", 1234, image);
        ASSERT_EQ(updater.GetNewOnlineDb(&positive, &negative), 0);
        EXPECT_EQ(positive.timestamp, 1234u);
        ASSERT_NE(positive.storage, nullptr);
        EXPECT_NE(fstorage_find_section(positive.storage, 0x123), nullptr);
        fstorage* first = positive.storage;
        // With the file unchanged the same storage pointer comes back, so a caller can tell from
        // the pointer whether the base is new.
        ASSERT_EQ(updater.GetNewOnlineDb(&positive, &negative), 0);
        EXPECT_EQ(positive.storage, first);

        WritePublished(dir / "new.base", 5678, image);
        // The rename puts a different file in place in one step. Writing into the old file would
        // change bytes that may still be mapped.
        std::filesystem::rename(dir / "new.base", dir / "positive.base");
        ASSERT_EQ(updater.GetNewOnlineDb(&positive, &negative), 0);
        EXPECT_EQ(positive.timestamp, 5678u);
        EXPECT_NE(positive.storage, first);

        // Shorter than its timestamp: refused before anything is read from it.
        dir.Write("short.base", "12345");
        std::filesystem::rename(dir / "short.base", dir / "positive.base");
        EXPECT_EQ(updater.GetNewOnlineDb(&positive, &negative), 1);
        EXPECT_EQ(positive.storage, nullptr);
        // The same broken file is not read again.
        EXPECT_EQ(updater.GetNewOnlineDb(&positive, &negative), 0);
        EXPECT_EQ(positive.storage, nullptr);

        // The negative file has a full timestamp followed by 15 bytes that are no container, so it
        // passes the length check and fails on connecting. The positive file has a proper image
        // under timestamp 0.
        WritePublished(dir / "n.base", 9, "not a container");
        std::filesystem::rename(dir / "n.base", dir / "negative.base");
        dir.Write("p.base", std::string(8, '\0') + image);
        std::filesystem::rename(dir / "p.base", dir / "positive.base");
        EXPECT_EQ(updater.GetNewOnlineDb(&positive, &negative), 1);
        EXPECT_TRUE(capture.Contains("GetLatestBase:Error during fstorage connect:"));
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(EngineVersion, ReadsTheContextsAndTheBasesVersion) {
    enginetest::EngineFixture f;
    dwc::VersionInfoWithBuild version;
    // 99 is a marker: the call without the build must leave this field alone, while the full call
    // below overwrites it with 27.
    version.VersionBuild = 99;
    ASSERT_EQ(GetVEXEngineVersionWithoutBuild(f.context(), &version), 0);
    EXPECT_EQ(version.VersionMajor, 6u);
    EXPECT_EQ(version.VersionBuild, 99u);
    ASSERT_EQ(GetVEXEngineVersion(f.context(), &version), 0);
    EXPECT_EQ(version.VersionBuild, 27u);
    EXPECT_EQ(GetVEXEngineVersion(nullptr, &version), 1);

    vextest::LogCapture capture;
    dynamic_context_t* empty = CreateDynamicContext(f.alloc());
    EXPECT_EQ(GetVEXEngineVersion(empty, &version), 1);
    EXPECT_TRUE(capture.Contains("GetVEXEngineVersion. Engine is not initialized correctly"));
    DestroyDynamicContext(empty);

    EXPECT_EQ(ReadEngineVersionFromBase(nullptr, &version), 1);
    // 300 does not fit in one byte, so this shows that the reader does not cut a field to eight
    // bits.
    const std::string image = vextest::BaseBuilder().Version(6, 1, 300, 27).Image();
    fstorage* storage = fstorage_create(f.alloc());
    ASSERT_EQ(fstorage_connect_memory_shared(storage, image.data(), image.size(), nullptr), 0);
    ASSERT_EQ(ReadEngineVersionFromBase(storage, &version), 0);
    EXPECT_EQ(version.VersionCrFix, 300u);
    fstorage_destroy(storage);

    // Written back by the base compiler's helper, read by the reader: 6.1.1.27 is 06 01 01 1B.
    vextest::TempDir dir;
    fstorage* writable = fstorage_create(f.alloc());
    ASSERT_EQ(fstorage_connect(writable, (dir / "b").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE,
                               nullptr),
              0);
    dwc::VersionInfoWithBuild ours;
    ours.VersionMajor = 6, ours.VersionMinor = 1, ours.VersionCrFix = 1, ours.VersionBuild = 27;
    // Without an allocator the write is refused, and the same storage still takes the version in
    // the next call.
    EXPECT_EQ(SetVEXEngineVersion(nullptr, writable, ours), 1);
    ASSERT_EQ(SetVEXEngineVersion(f.alloc(), writable, ours), 0);
    fstorage_section* section = fstorage_find_section(writable, 0x400041);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(fstorage_section_get_data(section)), fstorage_section_get_size(section)),
              std::string("\x06\x01\x01\x1b", 4));
    fstorage_close(writable);
    fstorage_destroy(writable);
}

}  // namespace
