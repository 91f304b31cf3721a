/*
 * Runs the UDP socket over loopback, then the dotted-address parser, the resolver, the
 * elapsed-time measure and the factory. Results are judged by return codes and by captured log
 * lines, so a LogCapture is set up before the call it watches. The factory tests create objects
 * through a counting allocator, destroy them through the same factory and expect no live block at
 * the end. They also make the allocator refuse memory, to check that creation throws and leaves
 * the caller's pointer null.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "sys_api/sys_factory.h"
#include "sys_api/udp_socket.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/local_server.h"

namespace lantrel::sys_api {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the socket's own descriptors, which nothing outside the class exposes.
class ProbeSocket : public UdpSocket {
public:
    using UdpSocket::UdpSocket;
    int fd() const { return fd_; }
    // Counts the bytes lying unread in the socket's stop pipe. A failed ioctl leaves -1, which
    // cannot be taken for an empty pipe.
    int PendingStopBytes() const {
        int pending = -1;
        ioctl(pipe_read_, FIONREAD, &pending);
        return pending;
    }
};

class SocketTest : public ::testing::Test {
protected:
    vextest::CountingAllocator allocator_;
};

TEST_F(SocketTest, ExchangesADatagramAndReportsTheSenderInHostOrder) {
    UdpSocket sender(allocator_);
    UdpSocket receiver(allocator_);
    uint16_t receiver_port = vextest::FreePort(vextest::Protocol::kUdp);
    uint16_t sender_port = vextest::FreePort(vextest::Protocol::kUdp);
    // Bind takes the address in network order, hence htonl, while SendTo below takes it in host
    // order. The ports are in host order for both.
    ASSERT_EQ(receiver.Bind(receiver_port, htonl(INADDR_LOOPBACK)), 0);
    ASSERT_EQ(sender.Bind(sender_port, htonl(INADDR_LOOPBACK)), 0);

    uint8_t message[] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(sender.SendTo({message, sizeof(message)}, 0x7F000001, receiver_port), 0);

    uint8_t storage[64] = {};
    // The size goes in as the capacity, 64, and comes back as the length of the datagram, 4.
    ByteBuffer buffer{storage, sizeof(storage)};
    uint32_t address = 0;
    uint16_t port = 0;
    vextest::LogCapture log;
    ASSERT_EQ(receiver.RecvFrom(1000, buffer, &address, &port), 0);
    EXPECT_EQ(buffer.size, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), 4), "ping");
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(port, sender_port);
    // The capture began after SendTo, so these lines come from RecvFrom. What they call dst is the
    // sender.
    EXPECT_TRUE(log.Contains("Lantrel Socket: dst addr: 127.0.0.1"));
    EXPECT_TRUE(log.Contains("Lantrel Socket: dst port: " + std::to_string(sender_port)));
}

TEST_F(SocketTest, EmptyDatagramIsAPeerShutdown) {
    UdpSocket sender(allocator_);
    UdpSocket receiver(allocator_);
    uint16_t receiver_port = vextest::FreePort(vextest::Protocol::kUdp);
    ASSERT_EQ(receiver.Bind(receiver_port, htonl(INADDR_LOOPBACK)), 0);
    // UDP can carry an empty datagram, and it reaches the receiver as a read of zero bytes.
    // RecvFrom reports that as an error and returns 1, not 0 with an empty buffer.
    ASSERT_EQ(sender.SendTo({nullptr, 0}, 0x7F000001, receiver_port), 0);

    uint8_t storage[16];
    ByteBuffer buffer{storage, sizeof(storage)};
    vextest::LogCapture log;
    // Both output pointers may be null when the caller does not need the sender.
    EXPECT_EQ(receiver.RecvFrom(1000, buffer, nullptr, nullptr), 1);
    EXPECT_EQ(buffer.size, 0u);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().text, "Lantrel Socket: recv failed: peer shutdown");
    EXPECT_EQ(log.lines().back().level, VEX_LOG_ERROR);
}

TEST_F(SocketTest, FailedCallsAreReportedWithTheSystemError) {
    UdpSocket socket(allocator_);
    vextest::LogCapture log;
    // 192.0.2.1 is a documentation address no interface of the machine has.
    EXPECT_EQ(socket.Bind(vextest::FreePort(vextest::Protocol::kUdp), htonl(0xC0000201)), 1);
    ASSERT_FALSE(log.lines().empty());
    // 99 is EADDRNOTAVAIL on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(log.lines().back().text, "bind failed:Cannot assign requested address(code:99).");
    EXPECT_EQ(log.lines().back().level, VEX_LOG_ERROR);
}

TEST_F(SocketTest, IdleSocketTimesOutAtOnce) {
    UdpSocket socket(allocator_);
    auto start = Clock::now();
    // 2 means that the time ran out, as opposed to 1 for a closed socket. With a timeout of 0 the
    // call only looks and does not wait.
    EXPECT_EQ(socket.WaitReadable(0), 2);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(SocketTest, CloseFromAnotherThreadEndsTheWait) {
    UdpSocket socket(allocator_);
    ASSERT_EQ(socket.Bind(vextest::FreePort(vextest::Protocol::kUdp), htonl(INADDR_LOOPBACK)), 0);
    int result = -1;
    Clock::duration waited{};
    // The thread writes result and waited, and the test reads them only after join, so they need
    // no lock.
    std::thread waiter([&] {
        auto start = Clock::now();
        result = socket.WaitReadable(10000);
        waited = Clock::now() - start;
    });
    // Gives the waiter time to enter its wait. Should it be late, the result is still 1, because a
    // closed socket refuses the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    socket.Close();
    waiter.join();
    EXPECT_EQ(result, 1);
    // Allows 100 ms beyond the 20 ms pause, far below the 10 second timeout, so only the Close can
    // have ended the wait.
    EXPECT_LT(waited, std::chrono::milliseconds(120));
    EXPECT_EQ(socket.WaitReadable(0), 1) << "a closed socket is not waited on";
}

TEST_F(SocketTest, SecondCloseDoesNothing) {
    ProbeSocket socket(allocator_);
    // Read before closing, because the expected log line names this number.
    int fd = socket.fd();
    vextest::LogCapture log;
    socket.Close();
    socket.Close();
    // Close puts a byte in the stop pipe to wake a waiter. One pending byte shows that the second
    // call wrote none, and the single log line below shows that it reported nothing either.
    EXPECT_EQ(socket.PendingStopBytes(), 1);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0], "Lantrel Socket: socket close fd='" + std::to_string(fd) + "'");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_FLOOD);
}

TEST_F(SocketTest, NeverHoldsDescriptorZero) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The system hands out the lowest free descriptor, so after this the next one opened would
        // be 0 and the socket has to move off it. Done in a child, so the test process keeps its
        // standard input.
        close(0);
        ProbeSocket socket(vex_default_allocator());
        _exit(socket.fd() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ParseDottedIPv4Test, AcceptsFourDecimalNumbers) {
    struct Case {
        const char* text;
        int result;
        uint32_t address;
    };
    const Case cases[] = {
        {"10.0.0.1", 0, 0x0A000001},
        {"255.255.255.255", 0, 0xFFFFFFFF},
        {"1.2.3.4.5", 0, 0x01020304},
        {"10.0.0", 1, 0},
        {"256.1.1.1", 1, 0},
        {"1..2.3", 1, 0},
        {"1.2.3.4x", 1, 0},
        {"1234.1.1.1", 1, 0},
        {"", 1, 0},
    };
    for (const Case& c : cases) {
        // Starts from zero for each case because the parser ORs its result in, and bits of an
        // earlier address would mix with the new one. A refused text must leave it at zero.
        uint32_t address = 0;
        EXPECT_EQ(ParseDottedIPv4(c.text, c.text + std::strlen(c.text), &address), c.result) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

TEST(ResolverTest, ResolvesLocalhostFromManyThreadsAtOnce) {
    vextest::CountingAllocator allocator;
    ResolverImpl resolver(allocator);
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock. The elements are read after the joins.
    std::vector<uint32_t> answers(8, 0);
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value, since the loop changes it while earlier threads still
        // run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                results[i] = resolver.ResolveName2Ip("localhost", &answers[i], 1000);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(answers[i], 0x7F000001u);
    }
}

TEST(ResolverTest, FailureIsLoggedWithTheName) {
    vextest::CountingAllocator allocator;
    ResolverImpl resolver(allocator);
    uint32_t address = 0xDEADBEEF;
    vextest::LogCapture log;
    EXPECT_EQ(resolver.ResolveName2Ip("", &address, 0), 1);
    // The start value is not zero, so this shows that a failed lookup clears the output.
    EXPECT_EQ(address, 0u);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0], "ResolveName2Ip failed: name='',result=1");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_ERROR);

    EXPECT_EQ(resolver.ResolveName2Ip("192.168.7.9", &address, 0), 0);
    EXPECT_EQ(address, 0xC0A80709u);
}

TEST(MeasureTest, ElapsedRightAfterStartIsZero) {
    MeasureImpl measure;
    ASSERT_EQ(measure.Start(), 0);
    // The result is in whole milliseconds, so the test counts on the two calls being less than one
    // apart.
    EXPECT_EQ(measure.ElapsedMs(), 0u);
}

TEST(SysFactoryTest, CreatesAndDestroysEveryObjectThroughItsAllocator) {
    vextest::CountingAllocator allocator;
    {
        // Regions and semaphores are not created here, as they are visible to the whole machine;
        // the IPC tests cover them.
        ISysFactory* factory = CreateSysFactory(allocator);
        IResolver* resolver = nullptr;
        IHostResolver* host = nullptr;
        IProxyResolver* proxy = nullptr;
        IUdpSocket* socket = nullptr;
        IMeasure* measure = nullptr;
        ILock* lock = nullptr;
        IEvent* event = nullptr;
        ISleep* sleep = nullptr;
        factory->CreateResolver(resolver);
        factory->CreateHostResolver(host);
        factory->CreateProxyResolver(proxy);
        factory->CreateUdpSocket(socket);
        factory->CreateMeasure(measure);
        factory->CreateLock(lock);
        factory->CreateEvent(event);
        factory->CreateSleep(sleep);
        ASSERT_TRUE(resolver && host && proxy && socket && measure && lock && event && sleep);
        // The base resolvers report success without an answer, so a null consumer is accepted.
        EXPECT_EQ(host->Resolve("mail.example", 100, nullptr), 0);
        EXPECT_EQ(proxy->Resolve("mail.example:443", 100, nullptr), 0);
        // The factory and the eight objects take at least one block each, which makes nine or
        // more.
        EXPECT_GT(allocator.live_blocks(), 8u);

        factory->DestroyResolver(resolver);
        factory->DestroyHostResolver(host);
        factory->DestroyProxyResolver(proxy);
        factory->DestroyUdpSocket(socket);
        factory->DestroyMeasure(measure);
        factory->DestroyLock(lock);
        factory->DestroyEvent(event);
        factory->DestroySleep(sleep);
        // The Destroy methods take the pointer by reference and reset it to null, so destroying
        // the same variable twice does no harm.
        EXPECT_FALSE(resolver || host || proxy || socket || measure || lock || event || sleep);
        factory->DestroyLock(lock);  // a null object is ignored
        // The deleter its owners give their shared pointer.
        DestroyAndFreeObjects<ISysFactory>(allocator, factory, 1);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

TEST(SysFactoryTest, RefusedMemoryThrowsNoMemory) {
    vextest::CountingAllocator allocator;
    allocator.FailAll();
    try {
        CreateSysFactory(allocator);
        FAIL() << "no exception";
    } catch (const VEXErrorException& error) {
        EXPECT_EQ(error.code, 3);
    }
    allocator.FailNone();
    // The factory itself is made while memory is available, so that the next refusal hits
    // CreateEvent alone.
    ISysFactory* factory = CreateSysFactory(allocator);
    allocator.FailAll();
    IEvent* event = nullptr;
    EXPECT_THROW(factory->CreateEvent(event), VEXErrorException);
    EXPECT_EQ(event, nullptr);
    allocator.FailNone();
    DestroyAndFreeObjects<ISysFactory>(allocator, factory, 1);
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

}  // namespace
}  // namespace lantrel::sys_api
